/*
 * Tallies why rows of a table are left out and how many are kept, with the weights of the kept
 * ones. count_row_reasons fills a RowReasons from a table, add joins two of them, and
 * put_row_reasons and get_row_reasons carry one over the wire. Those two must go through the
 * fields in the same order.
 */
#include "host/csv/row_reasons.h"

#include <cmath>

namespace host {

void RowReasons::add(const RowReasons& later) {
  role_missing += later.role_missing;
  role_other += later.role_other;
  weight_missing += later.weight_missing;
  weight_zero += later.weight_zero;
  weight_negative += later.weight_negative;
  target_missing += later.target_missing;
  training += later.training;
  // The weights are floating-point sums, so joining parts in another order can change their last
  // bits.
  training_weight += later.training_weight;
  kept += later.kept;
  kept_weight += later.kept_weight;
}

bool count_row_reasons(const CsvTable& table, std::int32_t target, std::int32_t weight, std::int32_t role,
                       RowReasons& out) {
  out = RowReasons{};
  const auto column = [&](std::int32_t i) -> const CsvColumn* {
    return i >= 0 && static_cast<std::size_t>(i) < table.columns.size() ? &table.columns[static_cast<std::size_t>(i)]
                                                                        : nullptr;
  };
  const CsvColumn* y = column(target);
  const CsvColumn* w = column(weight);
  const CsvColumn* r = column(role);
  // The target must exist. A weight or role index outside the table means that there is no such
  // column, while one that exists must be numeric.
  if (y == nullptr || (w != nullptr && !w->numeric) || (r != nullptr && !r->numeric)) return false;
  // A row counts under the first reason that fits, in the order role, weight, target: one with a
  // missing role and a zero weight adds to role_missing alone.
  for (std::int64_t i = 0; i < table.rows; ++i) {
    double part = 0.0;
    if (r != nullptr) {
      if (r->is_missing(i)) {
        ++out.role_missing;
        continue;
      }
      part = r->number(i);
      if (part != 0.0 && part != 1.0 && part != 2.0) {
        ++out.role_other;
        continue;
      }
    }
    double weight_of = 1.0;
    if (w != nullptr) {
      if (w->is_missing(i)) {
        ++out.weight_missing;
        continue;
      }
      weight_of = w->number(i);
      if (weight_of == 0.0) {
        ++out.weight_zero;
        continue;
      }
      // Written as a negation so that a NaN weight lands here too and cannot spoil the sums.
      if (!(weight_of > 0.0)) {
        ++out.weight_negative;
        continue;
      }
    }
    if (y->is_missing(i)) {
      ++out.target_missing;
      continue;
    }
    ++out.kept;
    out.kept_weight += weight_of;
    // Without a role column part stays 0, so each kept row is a training row.
    if (part == 0.0) {
      ++out.training;
      out.training_weight += weight_of;
    }
  }
  return true;
}

void put_row_reasons(csv::WireWriter& w, const RowReasons& reasons) {
  for (const std::int64_t n : {reasons.role_missing, reasons.role_other, reasons.weight_missing, reasons.weight_zero,
                               reasons.weight_negative, reasons.target_missing, reasons.training, reasons.kept}) {
    w.put(n);
  }
  w.put(reasons.training_weight);
  w.put(reasons.kept_weight);
}

bool get_row_reasons(csv::WireReader& r, std::int64_t rows, RowReasons& reasons) {
  reasons = RowReasons{};
  std::int64_t* counts[] = {&reasons.role_missing, &reasons.role_other,     &reasons.weight_missing,
                            &reasons.weight_zero,  &reasons.weight_negative, &reasons.target_missing,
                            &reasons.training,     &reasons.kept};
  std::int64_t left = rows;
  for (std::int64_t* n : counts) {
    // Taking the counts off rows bounds their sum without a risk of overflow. With 10 rows and 4
    // left out, kept may be at most 6. The sum may also fall short of rows.
    if (!r.get(*n) || *n < 0 || *n > left) return false;
    // The training rows are a part of the kept ones, not rows of their own.
    if (n != &reasons.training) left -= *n;
  }
  // The weights are read in the order they were written. training is held against kept here
  // because kept arrives after it.
  return r.get(reasons.training_weight) && r.get(reasons.kept_weight) && reasons.training <= reasons.kept &&
         !std::isnan(reasons.training_weight) && !std::isnan(reasons.kept_weight);
}

}  // namespace host
