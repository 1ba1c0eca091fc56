/*
 * Gathers what a file says about the target column and words the refusal or note that follows from
 * it. target_facts fills one record, either from the grid summary or by scanning the table's
 * column with count_levels and number_bounds. target_refusal and two_value_note read only that
 * record, so the wording is the same for both sources. Numeric cells come as 64-bit patterns and
 * are compared with the missing mark before they are used as doubles.
 */
#include "app/target_check.h"

#include <bit>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "host/csv/share_facts.h"
#include "host/data_levels.h"
#include "host/host.h"

namespace app {
namespace {

// The most levels a class target may have.
constexpr std::int64_t kMaxTargetLevels = 512;

// The levels a class target of this column makes, its missing values
// aside, and the text of the one level when it has one.
void count_levels(const host::CsvColumn& c, TargetFacts& t) {
  if (!c.numeric) {
    t.levels = c.distinct_count();
    if (t.levels == 1) t.only_level = std::string(c.distinct_view(0));
    return;
  }
  // Repeated numbers collapse to one key here, so number_level_count sees each key once.
  std::unordered_set<std::uint64_t> seen;
  c.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] != host::CsvColumn::kMissingBits) seen.insert(host::number_key(std::bit_cast<double>(cells[i])));
    }
  });
  const std::vector<std::uint64_t> keys(seen.begin(), seen.end());
  t.levels = host::number_level_count(keys);
  if (t.levels == 1) t.only_level = host::number_level_label(std::bit_cast<double>(keys[0]));
}

// The smallest and largest number of a numeric column, and whether every
// number is one of them.
void number_bounds(const host::CsvColumn& c, TargetFacts& t) {
  // A flag marks the first number, because the initial low and high of 0 could otherwise pass for
  // data: 5 and 7 would get a low of 0.
  bool any = false;
  c.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == host::CsvColumn::kMissingBits) continue;
      const double v = std::bit_cast<double>(cells[i]);
      t.low = any ? std::min(t.low, v) : v;
      t.high = any ? std::max(t.high, v) : v;
      any = true;
    }
  });
  // A second pass is needed because the bounds are final only after the first. Values 0, 1, 1 keep
  // this true; 0, 1, 2 clear it at the 1, which is neither 0 nor 2. A column without numbers
  // starts, and stays, false.
  t.bounds_only = any;
  c.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count && t.bounds_only; ++i) {
      if (cells[i] == host::CsvColumn::kMissingBits) continue;
      const double v = std::bit_cast<double>(cells[i]);
      t.bounds_only = v == t.low || v == t.high;
    }
  });
}

std::string number_text(double v) { return host::format_double(v, 12); }

}  // namespace

TargetFacts target_facts(const host::CsvTable& table, const std::string& name, const host::FileSummary* summary,
                         bool as_class) {
  TargetFacts t;
  t.name = name;
  // A summary takes precedence and the table is then not consulted. A name that matches no column
  // leaves the defaults, whose 0 rows target_refusal would report as a target without values.
  if (summary != nullptr) {
    for (const host::SummaryColumn& c : summary->columns) {
      if (c.name != name) continue;
      t.numeric = c.numeric;
      t.rows = summary->rows;
      t.missing = c.missing;
      t.number_cells = c.number_cells;
      // Without as_class the count is dropped to -1, just as the table path leaves it when
      // count_levels is skipped.
      t.levels = as_class ? c.levels : -1;
      t.only_level = c.only_level;
      t.low = c.low;
      t.high = c.high;
      t.bounds_only = c.bounds_only;
      t.reason = c.reason;
    }
    return t;
  }
  const host::CsvColumn* c = table.find(name);
  if (c == nullptr) return t;
  t.numeric = c->numeric;
  t.rows = table.rows;
  t.missing = c->missing_count;
  t.number_cells = c->number_cells;
  t.reason = c->text_reason;
  if (as_class) count_levels(*c, t);
  if (c->numeric) number_bounds(*c, t);
  return t;
}

std::string target_refusal(const TargetFacts& t, bool as_class, bool named) {
  // The checks run from the broadest cause to the narrowest, and the first that fits is reported.
  // The text check needs more than half the values to be numbers: of 10 values, 6 number cells
  // refuse (12 > 10) but 5 do not.
  const std::int64_t values = t.rows - t.missing;
  // Numbers but for a few cells: a cell the writer meant as missing, most
  // likely, unless the column holds classes (--class says so).
  if (!t.numeric && !named && t.reason && 2 * t.number_cells > values) {
    return "the target " + t.name + " is read as text: " + t.reason->describe() + " (line " +
           std::to_string(t.reason->line) + "), while " + std::to_string(t.number_cells) + " of its " +
           std::to_string(values) + " values are numbers; mend or blank that cell, or give --class " + t.name +
           " to grow a class tree of its values";
  }
  if (values <= 0) {
    return "the target " + t.name + " has no values: each of its cells is empty or missing";
  }
  if (values == 1) {
    return "the target " + t.name + " has one value" +
           (t.rows > 1 ? ": each of its other " + std::to_string(t.rows - 1) + " cells is empty or missing"
                       : std::string(": the file has one row"));
  }
  // An unknown count of -1 ends the checks here, so it never reaches the level limits.
  if (!as_class || t.levels < 0) return {};
  if (t.levels == 1) {
    return "the target " + t.name + " has one level, " + t.only_level +
           ": a class target needs two levels at least";
  }
  // The limit is inclusive: 512 levels pass and 513 are refused.
  if (t.levels > kMaxTargetLevels) {
    return "the target " + t.name + " has " + std::to_string(t.levels) + " levels; a class target may have at most " +
           std::to_string(kMaxTargetLevels) +
           (t.numeric ? " (without --class " + t.name + " its numbers grow a regression tree)" : std::string());
  }
  return {};
}

std::string two_value_note(const TargetFacts& t, bool as_class) {
  // A constant column also has bounds_only set, so low < high is what shows that there are two
  // values. A 0/1 column gets the note; one holding only 1 does not.
  if (as_class || !t.numeric || !t.bounds_only || !(t.low < t.high)) return {};
  return "the target " + t.name + " holds two values, " + number_text(t.low) + " and " + number_text(t.high) +
         ": it grows a regression tree of their mean; --class " + t.name + " grows a class tree";
}

}  // namespace app
