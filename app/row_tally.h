// The rows of a file that a model leaves out, counted before the model is
// made: rows whose role (--role) is missing or none of 0, 1 and 2, whose
// weight (--freq) is missing, 0 or negative, or whose target is missing.
// The count tells the user in one note what the engine drops without a
// word, and the rows that can train tell the slips that no model survives
// (no training row, fewer rows than folds) before any work.
#pragma once

#include <cstdint>
#include <string>

#include "host/csv.h"
#include "host/csv/row_reasons.h"

namespace app {

// Each row left out counts once, under its first reason in the order of
// host::RowReasons; the rows kept of role 0 (every kept row without a role
// column) and of any role, with their weight.
struct RowTally : host::RowReasons {
  // The counts are known (the table holds the rows, or a grid's ranks
  // counted them).
  bool known = false;
  // Without the counts (a grid's ranks that did not count them): `kept`
  // and `training` bound the rows from above.
  bool bounded = false;
  // The weights' sums are a read of the whole file's (a grid's ranks add
  // weights that are not counts in their shares' order, which may change
  // the sums' last digits).
  bool weights_known = true;
  std::int64_t rows = 0;
};

// The tally of the table's rows; the columns by their index, -1 when none.
RowTally tally_rows(const host::CsvTable& table, std::int32_t target, std::int32_t weight,
                    std::int32_t role);

// The tally of a grid's file from the ranks' counts of its rows;
// `weighted`: a frequency column gave the weights.
RowTally counted_tally(std::int64_t rows, const host::RowReasons& counted, bool weighted);

// The tally of a grid's file from the ranks' facts: its rows and the
// target's missing cells; `exact` when no weight or role leaves a row out.
RowTally bounded_tally(std::int64_t rows, std::int64_t target_missing, bool exact);

// The note on the rows left out, or empty when none is: "50 of 569 rows are
// left out: 20 of weight 0, 30 without a target value".
std::string left_out_note(const RowTally& tally);

// The note when the training rows weigh less than twice --min-branch-weight
// (no split can be made), or empty. `drawn`: --validation or --test draws
// the roles, so that the weight of every kept row bounds the training's.
std::string light_training_note(const RowTally& tally, double min_branch_weight, bool drawn);

// The refusals of requests no model survives, each one line: a file that
// gives the target no input; a --role column without a training row (0);
// more folds than rows that can train (`rows`, an upper bound when the
// roles are drawn).
std::string no_inputs_refusal(const std::string& target);
std::string no_training_role_refusal(const std::string& role);
std::string folds_refusal(std::int32_t folds, std::int64_t rows);

// The refusal of more folds than rows that can train, or empty (also when
// the rows are not known).
std::string too_many_folds(const RowTally& tally, std::int32_t folds, bool drawn);

// Tells the notes on the rows (left out, too light to split) on stderr,
// once the model is made.
void tell_row_notes(const char* command, const RowTally& tally, double min_branch_weight, bool drawn);

}  // namespace app
