/*
 * Builds a tally of a file's rows in one of three ways and turns it into the notes and refusals
 * the user reads. The flags set at the start decide what may be said later: exact counts allow the
 * notes, while an upper bound is enough to refuse too many folds. Notes and refusals come back as
 * text, empty where a check finds nothing to tell, and tell_row_notes prints the notes.
 */
#include "app/row_tally.h"

#include <cstdio>
#include <utility>

#include "app/names.h"
#include "host/host.h"

namespace app {

RowTally tally_rows(const host::CsvTable& table, std::int32_t target, std::int32_t weight,
                    std::int32_t role) {
  RowTally t;
  t.known = host::count_row_reasons(table, target, weight, role, t);
  if (t.known) t.rows = table.rows;
  return t;
}

RowTally counted_tally(std::int64_t rows, const host::RowReasons& counted, bool weighted) {
  RowTally t;
  // Fills the base part alone, so the flags and the row count still have to be set below.
  static_cast<host::RowReasons&>(t) = counted;
  t.known = true;
  t.weights_known = !weighted;
  t.rows = rows;
  return t;
}

RowTally bounded_tally(std::int64_t rows, std::int64_t target_missing, bool exact) {
  RowTally t;
  t.known = exact;
  t.bounded = !exact;
  t.rows = rows;
  t.target_missing = target_missing;
  // Rows lost to weight or role are not subtracted, so without `exact` this is a ceiling: 569 rows
  // with 30 targets missing give 539.
  t.kept = t.training = rows - target_missing;
  t.kept_weight = t.training_weight = static_cast<double>(t.kept);
  return t;
}

std::string left_out_note(const RowTally& tally) {
  if (!tally.known) return {};
  const std::pair<std::int64_t, const char*> reasons[] = {
      {tally.role_missing, "without a role"},
      {tally.role_other, "of a role other than 0, 1 and 2"},
      {tally.weight_missing, "without a weight"},
      {tally.weight_zero, "of weight 0"},
      {tally.weight_negative, "of a negative weight"},
      {tally.target_missing, "without a target value"},
  };
  std::int64_t left = 0;
  std::string why;
  for (const auto& [count, reason] : reasons) {
    if (count == 0) continue;
    // A row counts under one reason, so the sum counts no row twice.
    left += count;
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
  }
  if (left == 0) return {};
  return std::to_string(left) + " of " + std::to_string(tally.rows) + (tally.rows == 1 ? " row" : " rows") +
         (left == 1 ? " is" : " are") + " left out: " + why;
}

std::string light_training_note(const RowTally& tally, double min_branch_weight, bool drawn) {
  // The note prints 17 digits, so sums whose last digits may vary are not shown.
  if (!tally.known || !tally.weights_known) return {};
  const double weight = drawn ? tally.kept_weight : tally.training_weight;
  // With a minimum of 5, a weight of 9.5 gets the note and 10 does not.
  if (!(weight < 2.0 * min_branch_weight) || weight <= 0.0) return {};
  return "the training rows weigh " + host::format_double(weight, 17) + " in all, less than twice --min-branch-weight " +
         host::format_double(min_branch_weight, 17) + ": no split can be made, and the tree is its root";
}

std::string no_inputs_refusal(const std::string& target) {
  return "the file holds no column beside the target " + listed_name(target) +
         " (and --freq and --role): a tree needs an input to split on";
}

std::string no_training_role_refusal(const std::string& role) {
  return "--role " + listed_name(role) +
         ": no row has role 0, so no row trains (the roles are 0 training, 1 validation, 2 test)";
}

std::string folds_refusal(std::int32_t folds, std::int64_t rows) {
  return "--folds " + std::to_string(folds) + ": only " + std::to_string(rows) +
         (rows == 1 ? " row" : " rows") + " can train, and every fold needs one";
}

std::string too_many_folds(const RowTally& tally, std::int32_t folds, bool drawn) {
  // A bound suffices: folds above the ceiling also exceed the true count. Ten folds on 8 rows are
  // refused, 8 folds pass.
  if ((!tally.known && !tally.bounded) || folds <= 0) return {};
  const std::int64_t rows = drawn ? tally.kept : tally.training;
  return folds > rows ? folds_refusal(folds, rows) : std::string();
}

void tell_row_notes(const char* command, const RowTally& tally, double min_branch_weight, bool drawn) {
  for (const std::string& note : {left_out_note(tally), light_training_note(tally, min_branch_weight, drawn)}) {
    if (!note.empty()) std::fprintf(stderr, "gxgrove %s: note: %s\n", command, shown_name(note).c_str());
  }
}

}  // namespace app
