// The rows of a file that a model leaves out, each counted once under its
// first reason: a role (the role column's value) missing or none of 0, 1
// and 2; a weight (the frequency column's value) missing, 0 or negative; a
// missing target. The rows kept are counted too, with their weight, those
// of role 0 (every kept row without a role column) apart. A grid's ranks
// count their shares so, and the sums tell the program what a read of the
// whole file would.
#pragma once

#include "host/csv.h"
#include "host/csv/share_wire.h"

#include <cstdint>

namespace host {

struct RowReasons {
  std::int64_t role_missing = 0;
  std::int64_t role_other = 0;
  std::int64_t weight_missing = 0;
  std::int64_t weight_zero = 0;
  std::int64_t weight_negative = 0;
  std::int64_t target_missing = 0;
  std::int64_t training = 0;
  double training_weight = 0.0;
  std::int64_t kept = 0;
  double kept_weight = 0.0;

  // The rows counted, left out or kept.
  std::int64_t counted() const {
    return role_missing + role_other + weight_missing + weight_zero + weight_negative + target_missing + kept;
  }
  // The counts of a later part of the file added to these.
  void add(const RowReasons& later);
};

// The rows of `table`; the columns by their index, -1 for none. False (and
// nothing counted) without the target's column, or when the weight or role
// column holds text, whose rows a model cannot take.
bool count_row_reasons(const CsvTable& table, std::int32_t target, std::int32_t weight, std::int32_t role,
                       RowReasons& out);

// The counts as the processes of a grid exchange them; get checks that
// they are counts of at most `rows` rows together (the kept rows' training
// part no more than they) and the weights numbers, and false otherwise.
void put_row_reasons(csv::WireWriter& w, const RowReasons& reasons);
bool get_row_reasons(csv::WireReader& r, std::int64_t rows, RowReasons& reasons);

}  // namespace host
