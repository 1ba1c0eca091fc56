#include "prune/subtree_record.h"

#include <algorithm>
#include <limits>

namespace gx {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Below this a measure's last bits are no longer within the 1e-12 rule's
// reach of its neighbours: the summary is not used there.
constexpr double kLeastSummarised = 1e-280;

struct Scan {
  const SubtreeRecord& r;
  double scale;  // per leaf, 0 without the penalty
  double h = kMissing;
  std::int32_t best = -1;
  std::int32_t first_without = -1;

  double at(std::int32_t i) const {
    return r.penalised ? penalised_measure(r.measures[i], r.leaves[i], scale) : r.measures[i];
  }

  void take(std::int32_t i) {
    const double measure = at(i);
    if (is_missing(measure)) {
      if (best < 0 && first_without < 0) first_without = i;
      return;
    }
    if (replaces_best_subtree(h, measure)) {
      h = measure;
      best = i;
    }
  }

  // A bound under every measure of iterations whose measures are at least
  // `low` (NaNs aside) and leaf counts at least `leaves`: rounding keeps
  // the order of sums and products of numbers not below 0.
  double bound(double low, std::int32_t leaves) const {
    return r.penalised ? penalised_measure(low, leaves, scale) : low;
  }

  // Whether no measure of at least `bound` can replace h: one a relative
  // 4e-12 above it is beyond the 1e-12 rule and its rounding.
  bool beyond(double bound) const {
    return best >= 0 && h > kLeastSummarised && h < kInfinity && bound > h * (1.0 + 4e-12);
  }

  // A bound under every penalised measure of group g from its hull, or
  // minus infinity without one. The least over the hull's points is the
  // least over the group's in exact numbers; its search and the hull's
  // turns, made in doubles, may miss it by rounding far below the margin
  // taken off (a relative 1e-9 of the group's largest terms).
  double hull_bound(std::int32_t g) const {
    const std::int32_t first = r.hull_first[g];
    const std::int32_t n = r.hull_first[g + 1] - first;
    if (n < 1) return -kInfinity;
    const std::int32_t* h = r.hull + first;
    std::int32_t lo = 0;
    std::int32_t hi = n - 1;
    while (lo < hi) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      if (at(h[mid + 1]) < at(h[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const std::int32_t most = r.leaves[g * kRecordGroup * kRecordBlock];
    const double largest = r.group_high[g] + (r.penalised ? most * scale : 0.0);
    return at(h[lo]) - 1e-9 * largest;
  }

  // falling() for group g, whose last iteration is `last`.
  bool group_falling(std::int32_t g, std::int32_t last) const {
    if (!(r.group_low[g] >= 0.0) || !(at(last) > kLeastSummarised)) return false;
    const double rise = r.group_rise[g];
    return rise <= 0.0 || (r.penalised && scale >= rise * (1.0 + 1e-9));
  }

  // Whether every iteration of block b, in turn, replaces the one before
  // once its first does: no NaN, the measures not below the summary's
  // reach, and every measure (exactly) at most its predecessor's, so that
  // each rounded one lies within the 1e-12 rule of the one before.
  bool falling(std::int32_t b, std::int32_t last) const {
    if (r.block_plain[b] == 0 || !(r.block_low[b] >= 0.0) || !(at(last) > kLeastSummarised)) return false;
    const double rise = r.block_rise[b];
    return rise <= 0.0 || (r.penalised && scale >= rise * (1.0 + 1e-9));
  }

  // The least measure of iterations first to end - 1, as take() reads
  // them; NaN-free blocks only. No measure of the block can replace h
  // when it is beyond.
  double least(std::int32_t first, std::int32_t end) const {
    // Four lanes, so that the comparisons do not wait on each other.
    double low[4] = {at(first), at(first), at(first), at(first)};
    std::int32_t i = first + 1;
    for (; i + 4 <= end; i += 4) {
      for (std::int32_t k = 0; k < 4; ++k) {
        const double m = at(i + k);
        low[k] = m < low[k] ? m : low[k];
      }
    }
    for (; i < end; ++i) low[0] = at(i) < low[0] ? at(i) : low[0];
    return std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
  }
};

// The lower hulls of the record's groups (see SubtreeRecord::hull).
void make_group_hulls(SubtreeRecord& r, std::int32_t groups) {
  std::int32_t used = 0;
  for (std::int32_t g = 0; g < groups; ++g) {
    r.hull_first[g] = used;
    const std::int32_t first = g * kRecordGroup * kRecordBlock;
    const std::int32_t end = std::min(r.length, first + kRecordGroup * kRecordBlock);
    bool usable = true;
    double high = 0.0;
    for (std::int32_t i = first; i < end && usable; ++i) {
      const double m = r.measures[i];
      usable = m >= 0.0 && m < kInfinity && (i == first || r.leaves[i] < r.leaves[i - 1]);
      high = std::max(high, m);
    }
    r.group_high[g] = high;
    if (!usable) continue;
    // Fewest leaves first: the iterations backwards.
    std::int32_t* h = r.hull + used;
    std::int32_t n = 0;
    for (std::int32_t i = end - 1; i >= first; --i) {
      while (n >= 2) {
        const std::int32_t o = h[n - 2];
        const std::int32_t a = h[n - 1];
        const double turn = static_cast<double>(r.leaves[a] - r.leaves[o]) * (r.measures[i] - r.measures[o]) -
                            (r.measures[a] - r.measures[o]) * static_cast<double>(r.leaves[i] - r.leaves[o]);
        if (turn > 0.0) break;
        --n;
      }
      h[n++] = i;
    }
    used += n;
  }
  r.hull_first[groups] = used;
}

}  // namespace

void summarise_subtree_record(SubtreeRecord& r) {
  r.summarised = false;
  if (r.block_low == nullptr || r.block_leaves == nullptr || r.block_plain == nullptr ||
      r.block_rise == nullptr || r.suffix_low == nullptr || r.length < 1) {
    return;
  }
  const std::int32_t blocks = (r.length - 1) / kRecordBlock + 1;
  for (std::int32_t b = 0; b < blocks; ++b) {
    const std::int32_t first = b * kRecordBlock;
    const std::int32_t end = std::min(r.length, first + kRecordBlock);
    double low = kInfinity;
    double rise = -kInfinity;
    std::int32_t leaves = r.leaves[first];
    bool plain = true;
    for (std::int32_t i = first; i < end; ++i) {
      const double m = r.measures[i];
      plain = plain && !std::isnan(m);
      if (!std::isnan(m)) low = std::min(low, m);
      leaves = std::min(leaves, r.leaves[i]);
      if (i + 1 < end) {
        const std::int32_t removed = r.leaves[i] - r.leaves[i + 1];
        const double step = removed > 0 ? (r.measures[i + 1] - m) / removed : kInfinity;
        rise = std::isnan(step) ? kInfinity : std::max(rise, step);
      }
    }
    r.block_low[b] = low;
    r.block_leaves[b] = leaves;
    r.block_plain[b] = plain ? 1 : 0;
    // A rise computed in doubles may fall short of the exact one by its
    // rounding: the test against it keeps a margin.
    r.block_rise[b] = rise;
  }
  for (std::int32_t g = 0; r.group_low != nullptr && r.group_leaves != nullptr && g * kRecordGroup < blocks; ++g) {
    r.group_low[g] = kInfinity;
    r.group_leaves[g] = r.block_leaves[g * kRecordGroup];
    for (std::int32_t b = g * kRecordGroup; b < std::min(blocks, (g + 1) * kRecordGroup); ++b) {
      r.group_low[g] = std::min(r.group_low[g], r.block_low[b]);
      r.group_leaves[g] = std::min(r.group_leaves[g], r.block_leaves[b]);
    }
  }
  for (std::int32_t g = 0; r.group_rise != nullptr && g * kRecordGroup < blocks; ++g) {
    const std::int32_t first = g * kRecordGroup;
    const std::int32_t end = std::min(blocks, first + kRecordGroup);
    double rise = -kInfinity;
    for (std::int32_t b = first; b < end; ++b) {
      if (r.block_plain[b] == 0) {
        rise = kInfinity;
        break;
      }
      rise = std::max(rise, r.block_rise[b]);
      // The step from the block's last iteration to the next block's first.
      const std::int32_t i = (b + 1) * kRecordBlock - 1;
      if (b + 1 < end && i + 1 < r.length) {
        const std::int32_t removed = r.leaves[i] - r.leaves[i + 1];
        const double step = removed > 0 ? (r.measures[i + 1] - r.measures[i]) / removed : kInfinity;
        rise = std::isnan(step) ? kInfinity : std::max(rise, step);
      }
    }
    r.group_rise[g] = rise;
  }
  const bool hulls = r.group_low != nullptr && r.group_leaves != nullptr && r.hull != nullptr &&
                     r.hull_first != nullptr && r.group_high != nullptr;
  if (hulls) make_group_hulls(r, (blocks - 1) / kRecordGroup + 1);
  double low = kInfinity;
  r.least_leaves = r.block_leaves[blocks - 1];
  for (std::int32_t b = blocks - 1; b >= 0; --b) {
    low = std::min(low, r.block_low[b]);
    r.suffix_low[b] = low;
    r.least_leaves = std::min(r.least_leaves, r.block_leaves[b]);
  }
  r.summarised = true;
}

std::int32_t best_recorded_subtree(const SubtreeRecord& record, double value) {
  const double scale = record.scale_is_value ? value : record.scale;
  Scan s{record, scale};
  // The bounds hold for a penalty of a finite scale not below 0.
  const bool bounded = record.summarised && (!record.penalised || (scale >= 0.0 && scale < kInfinity));
  const bool grouped = record.group_low != nullptr && record.group_leaves != nullptr;
  const bool hulled = grouped && record.hull != nullptr && record.hull_first != nullptr &&
                      record.group_high != nullptr;
  for (std::int32_t first = 0; first < record.length; first += kRecordBlock) {
    const std::int32_t end = std::min(record.length, first + kRecordBlock);
    const std::int32_t b = first / kRecordBlock;
    if (bounded) {
      if (s.beyond(s.bound(record.suffix_low[b], record.least_leaves))) break;
      // A group none of whose blocks could give a replacement.
      if (grouped && b % kRecordGroup == 0 &&
          (s.beyond(s.bound(record.group_low[b / kRecordGroup], record.group_leaves[b / kRecordGroup])) ||
           (hulled && s.beyond(s.hull_bound(b / kRecordGroup))))) {
        first += (kRecordGroup - 1) * kRecordBlock;
        continue;
      }
      // A group whose every iteration, in turn, replaces the one before.
      const std::int32_t group_end = std::min(record.length, first + kRecordGroup * kRecordBlock);
      if (grouped && record.group_rise != nullptr && b % kRecordGroup == 0 &&
          s.group_falling(b / kRecordGroup, group_end - 1)) {
        s.take(first);
        if (s.best == first) {
          s.h = s.at(group_end - 1);
          s.best = group_end - 1;
          first += (kRecordGroup - 1) * kRecordBlock;
          continue;
        }
        for (std::int32_t i = first + 1; i < end; ++i) s.take(i);
        continue;
      }
      if (s.beyond(s.bound(record.block_low[b], record.block_leaves[b]))) continue;
      if (s.falling(b, end - 1)) {
        s.take(first);
        if (s.best == first) {
          s.h = s.at(end - 1);
          s.best = end - 1;
          continue;
        }
        for (std::int32_t i = first + 1; i < end; ++i) s.take(i);
        continue;
      }
      if (record.block_plain[b] != 0 && s.beyond(s.least(first, end))) continue;
    }
    for (std::int32_t i = first; i < end; ++i) s.take(i);
  }
  if (s.best >= 0) return s.best;
  return s.first_without >= 0 ? s.first_without : 0;
}

}  // namespace gx
