// What a best-subtree pruning of method 9 went through in one tree, and
// which of its subtrees the run would keep for any prune value.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/util/missing.h"

namespace gx {

// Iterations per block of a record's summary.
inline constexpr std::int32_t kRecordBlock = 64;

// Blocks per group of a record's summary.
inline constexpr std::int32_t kRecordGroup = 64;

// The blocks of a record of `capacity` iterations, and their groups.
constexpr std::int32_t subtree_record_blocks(std::int32_t capacity) {
  return capacity / kRecordBlock + 1;
}
constexpr std::int32_t subtree_record_groups(std::int32_t capacity) {
  return subtree_record_blocks(capacity) / kRecordGroup + 1;
}

// Iteration by iteration: the measure before the leaf penalty, the leaf
// count, and the split key of the twig collapsed after it (-1 when none
// was). The subtree of iteration i is the grown tree with the twigs of
// iterations 0 to i - 1 collapsed; the order of the collapses does not
// depend on the prune value, so the record answers for every prune value
// which subtree the run would keep (best_recorded_subtree). The caller
// gives the arrays, `capacity` entries each (the grown tree's leaf count +
// 1 holds every iteration), and for a summary (summarise_subtree_record)
// the block arrays, subtree_record_blocks(capacity) entries each, and where
// given the group arrays, subtree_record_groups(capacity) entries each.
struct SubtreeRecord {
  double* measures = nullptr;
  std::int32_t* leaves = nullptr;
  std::int32_t* twigs = nullptr;
  std::int32_t capacity = 0;
  std::int32_t length = 0;   // iterations recorded
  bool complete = false;     // every iteration fitted and the run was of a kind the record answers for
  bool penalised = false;    // the measure takes leaves x scale
  bool scale_is_value = false;  // the scale is the prune value (else `scale`)
  double scale = 0.0;
  // Per block: the least measure (NaNs left out), the least leaf count,
  // whether it holds no NaN, and the largest rise of the measure per leaf
  // removed between neighbours; per block the least measure from it on.
  double* block_low = nullptr;
  std::int32_t* block_leaves = nullptr;
  std::uint8_t* block_plain = nullptr;
  double* block_rise = nullptr;
  double* suffix_low = nullptr;
  // Per group of blocks: their least measure and least leaf count (both
  // null: no groups).
  double* group_low = nullptr;
  std::int32_t* group_leaves = nullptr;
  // Where given (`capacity` entries, subtree_record_groups(capacity) + 1
  // for the firsts and as many for the largest measures): per group, the
  // iterations of the lower convex hull of its points (leaf count,
  // measure), fewest leaves first, from hull[hull_first[g]] to
  // hull[hull_first[g + 1] - 1], and its largest measure; no hull for a
  // group with a measure that is NaN, negative or infinite or leaf counts
  // that do not fall.
  std::int32_t* hull = nullptr;
  std::int32_t* hull_first = nullptr;
  double* group_high = nullptr;
  // Where given (as many as the groups): per group the largest rise of the
  // measure per leaf removed between neighbours of the group, infinite
  // where it holds a NaN.
  double* group_rise = nullptr;
  std::int32_t least_leaves = 0;  // of the whole record
  bool summarised = false;
};

// A best-subtree measure with its penalty of `scale` per leaf.
inline double penalised_measure(double measure, std::int32_t leaves, double scale) {
  return measure + leaves * scale;
}

// Whether a subtree of this measure replaces the best so far (h, missing
// before the first): under a relative 1e-12 the later, smaller tree wins.
inline bool replaces_best_subtree(double h, double measure) {
  return is_missing(h) || h >= measure || std::fabs(measure - h) < std::fabs(1e-12 * measure);
}

// The block summary of a complete record (its block arrays given).
void summarise_subtree_record(SubtreeRecord& record);

// The iteration whose subtree a best-subtree run of prune value `value`
// keeps, by the run's own rule: the smallest penalised measure, a later one
// within a relative 1e-12 winning; without any measure the first
// iteration's tree. The record must be complete; a summary lets whole
// blocks (and groups of them) be passed over where no iteration of theirs
// can be kept (by their bounds, or a block by the least of its penalised
// measures), or blocks where every one would be in turn.
std::int32_t best_recorded_subtree(const SubtreeRecord& record, double value);

}  // namespace gx
