// Equal-width bins of interval inputs.
//
// After the load, the range [m, M] of each usable interval input over all
// rows of the model is cut into B - 1 bins of equal width; code B - 1 is the
// bin of missing values. B is the model's `ModelParams.bins` (the host's
// count plus one). Each worker writes, into every block it owns, one column of
// codes per binned input; the node-statistics pass counts rows by these codes.
#pragma once

#include <cmath>
#include <cstdint>

#include "data/status_ids.h"
#include "frame/engine_instance.h"
#include "frame/util/missing.h"

namespace gx {

struct ModelContext;
struct WorkerRecord;

// `RowBlock.bin_width` for B: 1 byte codes below 255, 2 (16-bit) up to
// 65534, 3 (32-bit) up to 0xFFFFFFFE; 0 when B is refused (below 2, or
// 0xFFFFFFFF).
constexpr std::int32_t bin_width_for(std::uint32_t bins) {
  if (bins < 2 || bins == 0xFFFFFFFFu) {
    return 0;
  }
  if (bins < 255) {
    return 1;
  }
  return bins <= 65534 ? 2 : 3;
}

// The code width of one block: bin_width_for(B), except that a block
// without missing rows never holds the missing code B - 1, so its codes
// 0 .. B - 2 fit one byte up to B = 257 (256 bins of values, the common
// choice) and its code columns take half the memory of 16-bit ones.
constexpr std::int32_t block_bin_width(std::uint32_t bins, bool with_missing) {
  const std::int32_t width = bin_width_for(bins);
  return width == 2 && !with_missing && bins <= 257 ? 1 : width;
}

constexpr std::uint32_t bin_code_bytes(std::int32_t width) {
  return width == 1 ? 1 : (width == 2 ? 2 : 4);
}

// Whether an input with smallest value m and largest value M can be binned:
// both finite numbers (no missing value, no NaN, no infinity) and m < M.
// Anything else would feed a non-finite quotient to the integer conversion.
inline bool bin_range_usable(double m, double M) {
  return !is_missing(m) && !is_missing(M) && std::isfinite(m) && std::isfinite(M) && m < M;
}

// The bin code of x over [m, M] with B codes (B >= 2, bin_range_usable(m, M)):
// B - 1 for a missing value (or any NaN), else
// min(B - 2, floor((B - 1) * ((x - m) / (M - m)))), the difference divided by
// the range first; values below m (or -inf) give 0, never a negative code.
inline std::uint32_t bin_code(double x, double m, double M, std::uint32_t bins) {
  if (x != x) {
    return bins - 1;  // every missing value is a NaN
  }
  const double p = static_cast<double>(bins - 1) * ((x - m) / (M - m));
  // Between 0 and B - 2 the floor of the non-negative p is its truncation,
  // so the conversion itself takes it down; outside, the clamps decide and
  // no out-of-range value is ever converted.
  if (p >= static_cast<double>(bins - 2)) {
    return bins - 2;
  }
  return p > 0.0 ? static_cast<std::uint32_t>(static_cast<std::int64_t>(p)) : 0u;
}

// The lower edge of bin k: the least double x with bin_code(x, m, M, B) >= k,
// for 1 <= k <= B - 2 (k below 1 gives m, k above B - 2 gives M). Cut
// points made from it route exactly as the codes bin: a value below edge k
// has a code below k, a value at or above it a code of k or more. It starts
// from m + k (M - m) / (B - 1), which rounding can leave a few ulps off, and
// settles on the edge by galloping and halving over the ordered doubles
// between m and M, so it ends after at most about 130 codes whatever the
// range. A bin narrower than an ulp holds no double; its edge is then the
// next bin's.
double bin_lower_edge(std::int64_t k, double m, double M, std::uint32_t bins);

// 1 when input i of the model gets bin codes: an interval input (storage
// code 0), not marked unusable, with a usable range in `input_stats`.
bool input_is_binned(const ModelContext* model, std::int32_t input);

// The worker task (context: the ModelContext): gives every block of the
// worker, in every role and chain, its bin width, its entry array and its
// bin columns. 0; ST_BAD_BIN_COUNT; GX_OUT_OF_MEMORY when an allocation
// fails (blocks visited before keep their columns, the failing block and
// later ones have none).
GxStatus bin_interval_inputs_task(WorkerRecord* worker, void* context);

}  // namespace gx
