#include "prune/cv_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "prune/status_ids.h"

namespace gx {
namespace {

// The seven statistics of the values present, into row[at] .. row[at + 6]
// in the order mean, median, std, mean + std, mean - std, max, min (the
// leaf-count block puts them in another order).
struct Spread {
  double mean = kMissing;
  double median = kMissing;
  double std = kMissing;
  double max = kMissing;
  double min = kMissing;
};

// The values of a per-fold column that are not missing, sorted, into
// `values`; returns how many.
std::int32_t present_values(const double* row, std::int32_t folds, std::int32_t offset,
                            double* values) {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < folds; ++i) {
    const double v = row[cv_row_width(i) + offset];
    if (!is_missing(v)) values[n++] = v;
  }
  return n;
}

// Mean and population standard deviation in fold order, median and
// extremes of the sorted values.
Spread spread_of(const double* row, std::int32_t folds, std::int32_t offset, double* values) {
  Spread s;
  const std::int32_t n = present_values(row, folds, offset, values);
  if (n == 0) return s;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum += values[i];
  s.mean = sum / n;
  double squares = 0.0;
  for (std::int32_t i = 0; i < n; ++i) squares += (values[i] - s.mean) * (values[i] - s.mean);
  s.std = std::sqrt(squares / n);
  std::sort(values, values + n);
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  s.min = values[0];
  s.max = values[n - 1];
  return s;
}

double plus(double a, double b) { return is_missing(a) ? kMissing : a + b; }
double minus(double a, double b) { return is_missing(a) ? kMissing : a - b; }

void put_measure(double* row, std::int32_t at, const Spread& s) {
  row[at] = s.mean;
  row[at + 1] = s.median;
  row[at + 2] = s.std;
  row[at + 3] = plus(s.mean, s.std);
  row[at + 4] = minus(s.mean, s.std);
  row[at + 5] = s.max;
  row[at + 6] = s.min;
}

}  // namespace

void fill_row_statistics(double* row, std::int32_t folds, double* scratch) {
  const Spread leaves = spread_of(row, folds, 0, scratch);
  row[CV_COL_LEAVES_FLOOR] = is_missing(leaves.median) ? kMissing : std::floor(leaves.median);
  row[CV_COL_LEAVES_MEDIAN] = leaves.median;
  row[CV_COL_LEAVES_STD] = leaves.std;
  row[CV_COL_LEAVES_UPPER] = plus(leaves.mean, leaves.std);
  row[CV_COL_LEAVES_LOWER] = minus(leaves.mean, leaves.std);
  row[CV_COL_LEAVES_MAX] = leaves.max;
  row[CV_COL_LEAVES_MIN] = leaves.min;
  put_measure(row, CV_COL_ASE, spread_of(row, folds, 1, scratch));
  put_measure(row, CV_COL_MISC, spread_of(row, folds, 2, scratch));
}

GxStatus candidate_grid(const CrossValidationItem& item, CandidateGrid* out) {
  *out = CandidateGrid{};
  if (!std::isfinite(item.first) || !std::isfinite(item.last)) return ST_CV_ITEM_NOT_FINITE;
  if (item.step_count < 0) return ST_CV_NEGATIVE_STEPS;
  const double range = item.last - item.first;
  if (!std::isfinite(range)) return ST_CV_ITEM_NOT_FINITE;
  double n = 0.0;
  double d = 0.0;
  if (item.step_count != 0) {
    if (item.step_count >= kMaxCandidates) return ST_CV_TOO_MANY_CANDIDATES;
    n = item.step_count;
    d = range / n;
  } else {
    d = item.step;
    if (d == 0.0) return ST_CV_NO_STEP;
    if (!std::isfinite(d)) return ST_CV_ITEM_NOT_FINITE;
    if (range != 0.0 && (range > 0.0) != (d > 0.0)) return ST_CV_STEP_SIGN;
    const double ratio = range / d;
    if (!(ratio < kMaxCandidates)) return ST_CV_TOO_MANY_CANDIDATES;
    n = std::floor(ratio);
    if (std::fabs(n * d - range) > std::fabs(1e-8 * d)) n += 1.0;
    if (n + 1.0 > kMaxCandidates) return ST_CV_TOO_MANY_CANDIDATES;
  }
  out->first = item.first;
  out->step = d;
  out->count = static_cast<std::int32_t>(n) + 1;
  return GX_OK;
}

std::int32_t drop_missing_entries(double* errors, std::int32_t* leaves, std::int32_t length) {
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (is_missing(errors[i])) continue;
    errors[kept] = errors[i];
    leaves[kept] = leaves[i];
    ++kept;
  }
  return kept;
}

namespace {

// A span of later entries summarised for critical_values: the least error
// (NaNs left out; their w is never taken) and the range of leaf counts.
struct EntrySpan {
  double low;
  std::int32_t fewest;
  std::int32_t most;

  void take(const EntrySpan& other) {
    low = std::min(low, other.low);
    fewest = std::min(fewest, other.fewest);
    most = std::max(most, other.most);
  }

  // Whether no w of the span from entry k (error e, leaf count l) can be
  // below `best`: every w counted is at least the last value h, and at
  // least the least error rise over the most leaves removed where that rise
  // is not negative and every leaf count is below l (rounding keeps the
  // order of differences and of quotients by a positive whole number).
  bool passed(double h, double e, std::int32_t l, double best) const {
    double bound = h;
    if (most < l) {
      const double rise = low - e;
      if (rise >= 0.0) bound = std::max(bound, rise / static_cast<double>(l - fewest));
    }
    return bound >= best;
  }
};

}  // namespace

std::int32_t critical_values(const double* errors, const std::int32_t* leaves,
                             std::int32_t length, double* out, MemoryPool* pool) {
  // Per block of later entries, and per group of blocks, a summary, so that
  // a span whose every w lies at or above the best so far is passed over.
  constexpr std::int32_t kBlock = 64;
  constexpr std::int32_t kGroup = 64 * kBlock;
  const std::int32_t block_count = length / kBlock + 1;
  const std::int32_t group_count = length / kGroup + 1;
  PoolBlock<EntrySpan> blocks;
  PoolBlock<EntrySpan> groups;
  const bool bounded = pool != nullptr && length > 2 * kBlock && blocks.make(pool, block_count, 0) &&
                       groups.make(pool, group_count, 0);
  for (std::int32_t b = 0; bounded && b * kBlock < length; ++b) {
    EntrySpan& block = blocks[b];
    block = {std::numeric_limits<double>::infinity(), leaves[b * kBlock], leaves[b * kBlock]};
    for (std::int32_t m = b * kBlock; m < std::min(length, (b + 1) * kBlock); ++m) {
      if (!std::isnan(errors[m])) block.low = std::min(block.low, errors[m]);
      block.fewest = std::min(block.fewest, leaves[m]);
      block.most = std::max(block.most, leaves[m]);
    }
    if (b % (kGroup / kBlock) == 0) {
      groups[b / (kGroup / kBlock)] = block;
    } else {
      groups[b / (kGroup / kBlock)].take(block);
    }
  }
  std::int32_t count = 0;
  out[count++] = 0.0;
  std::int32_t k = 0;
  while (k < length) {
    const double h = out[count - 1];
    std::int32_t next = -1;
    double best = 0.0;
    for (std::int32_t m = k + 1; m < length; ++m) {
      if (bounded && m % kBlock == 0 && next >= 0) {
        if (m % kGroup == 0 && groups[m / kGroup].passed(h, errors[k], leaves[k], best)) {
          m += kGroup - 1;
          continue;
        }
        if (blocks[m / kBlock].passed(h, errors[k], leaves[k], best)) {
          m += kBlock - 1;
          continue;
        }
      }
      if (leaves[m] == leaves[k]) continue;
      const double w = (errors[m] - errors[k]) / static_cast<double>(leaves[k] - leaves[m]);
      if (w >= h && (next < 0 || w < best)) {
        next = m;
        best = w;
      }
    }
    if (next < 0) break;
    if (std::fabs(best - h) > std::fabs(h) * 1e-8) out[count++] = best;
    k = next;
  }
  return count;
}

void candidates_from_critical_values(double* values, std::int32_t count) {
  if (count < 1) return;
  const double last = values[count - 1];
  for (std::int32_t j = 0; j + 1 < count; ++j) values[j] = std::sqrt(values[j] * values[j + 1]);
  values[count - 1] = 10000.0 * last;
}

}  // namespace gx
