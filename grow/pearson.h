// Pearson's chi-square of a two-row table, the kernel that the
// missing-value placement and the sequential division share. The rows are
// read through two callables (cell index -> weight) so that a caller can
// hand in stored rows or differences of running sums without copying them.
#pragma once

#include <cstdint>

#include "frame/util/missing.h"

namespace gx {

// (1/N) x the sum over the cells j with q = a(j) + b(j) above 0 of
// (Z q - a(j) N)^2 / (Z q) + (Y q - b(j) N)^2 / (Y q), with Z and Y the row
// totals and N = Z + Y: the statistic of the 2 x cells table, cells that are
// empty in both rows left out. The missing value when a row total is not
// above 0.
template <typename RowA, typename RowB>
inline double pearson_two_rows(RowA a, RowB b, std::int32_t cells) {
  double z = 0.0;
  double y = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) {
    z += a(j);
    y += b(j);
  }
  if (!(z > 0.0) || !(y > 0.0)) return kMissing;
  const double n = z + y;
  double sum = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) {
    const double aj = a(j);
    const double bj = b(j);
    const double q = aj + bj;
    if (!(q > 0.0)) continue;
    const double da = z * q - aj * n;
    const double db = y * q - bj * n;
    sum += da * da / (z * q) + db * db / (y * q);
  }
  return sum / n;
}

}  // namespace gx
