/*
 * Derives the linear map from an interval input's value range to bin numbers, which computed_bin
 * then applies to each row.
 */
#include "grow/node_kernels.h"

#include <limits>

namespace gx {

BinScale bin_scale(double min, double max, std::int64_t bins) {
  BinScale s{};
  s.limit = static_cast<double>(bins - 1);
  s.top = bins >= 2 ? static_cast<std::uint32_t>(bins - 2) : 0;
  s.missing = bins >= 1 ? static_cast<std::uint32_t>(bins - 1) : 0;
  const double range = max - min;
  if (!(range > 0.0)) return s;  // max = min, or NaN bounds: every value in bin 0
  s.scale = s.limit / range;
  // With min 10, max 20 and 6 bins, scale is 0.5 and offset -5, so 20 maps to 5, which
  // computed_bin caps at top, 4.
  s.offset = -(min * s.limit) / range;
  // Self-comparison rejects NaN; a tiny range can overflow scale to infinity.
  s.usable = s.scale == s.scale && s.offset == s.offset &&
             s.scale < std::numeric_limits<double>::infinity() &&
             s.offset < std::numeric_limits<double>::infinity() &&
             s.offset > -std::numeric_limits<double>::infinity();
  return s;
}

}  // namespace gx
