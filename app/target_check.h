// The target of a run as the file holds it, checked before the engine is
// made: a target the file cannot give a tree is refused in one line that
// says what is wrong with the data (no values, one level, more levels than
// a class target may have, numbers read as text for a few cells), and a
// numeric target of two values gets a note that --class grows a class tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/csv.h"
#include "host/csv/share_summary.h"

namespace app {

struct TargetFacts {
  std::string name;
  bool numeric = true;
  std::int64_t rows = 0;
  std::int64_t missing = 0;
  std::int64_t number_cells = 0;  // cells that hold (or, as text, read as) a number
  // As a class variable, its missing values aside: the levels (-1 when not
  // known) and the text of the one level when it has one.
  std::int64_t levels = -1;
  std::string only_level;
  // Numeric: the smallest and largest number, and whether they are its only
  // numbers.
  double low = 0;
  double high = 0;
  bool bounds_only = false;
  std::optional<host::CsvTextReason> reason;  // why a text column is text
};

// The facts of the target column `name` (spelled as the header spells it):
// from the file's table, or on a grid whose program read the header alone
// from what the ranks agreed on (`summary`). `as_class`: the target is read
// as a class variable (its levels are counted).
TargetFacts target_facts(const host::CsvTable& table, const std::string& name,
                         const host::FileSummary* summary, bool as_class);

// What makes the target no target of a model, as a refusal; empty when
// nothing. `as_class`: read as a class variable; `named`: --class or
// --interval names it.
std::string target_refusal(const TargetFacts& t, bool as_class, bool named);

// The note of an interval target of two values (a 0/1 column), or empty.
std::string two_value_note(const TargetFacts& t, bool as_class);

}  // namespace app
