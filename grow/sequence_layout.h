// Where a column lies in one tree's block of a subtree-sequence table (the
// growth history, the pruning sequence, the summary table): every reader and
// writer of those tables locates columns here.
//
// A block holds the training part, one column per set metric bit in bit
// order (bits 13 and 14 one column per branch), then, for each further data
// role the block has (validation, then test), one column per set bit whose
// metric exists per data role, in bit order. Bits above 21 carry nothing.
#pragma once

#include <cstdint>

#include "tree/metrics.h"

namespace gx {

struct SequenceLayout {
  MetricMask mask;           // the model's metric bits
  std::int32_t branches;     // columns of bits 13 and 14 in the training part
  bool validation;           // a validation part follows the training part
  bool test;                 // a test part follows (behind the validation part)
};

namespace sequence_layout_detail {

constexpr std::int64_t training_columns(const SequenceLayout& l, std::int32_t bit) {
  const std::int64_t branches = l.branches > 0 ? l.branches : 0;
  return metric_per_branch(bit) ? branches : 1;
}

constexpr bool selected(const SequenceLayout& l, std::int32_t bit) {
  return bit >= 0 && bit < kMetricCount && ((l.mask >> bit) & 1u) != 0;
}

}  // namespace sequence_layout_detail

// The training part's width (the model's metric columns).
constexpr std::int64_t sequence_training_width(const SequenceLayout& l) {
  std::int64_t width = 0;
  for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
    if (sequence_layout_detail::selected(l, bit)) {
      width += sequence_layout_detail::training_columns(l, bit);
    }
  }
  return width;
}

// The width of each further role's part (the metrics that exist per role).
constexpr std::int64_t sequence_role_width(const SequenceLayout& l) {
  std::int64_t width = 0;
  for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
    if (sequence_layout_detail::selected(l, bit) && metric_defined_per_role(bit) != 0) ++width;
  }
  return width;
}

// The offset of the role's part in the block, or -1 when the block has none.
constexpr std::int64_t sequence_role_start(const SequenceLayout& l, DataRole role) {
  switch (role) {
    case DataRole::ROLE_TRAINING:
      return 0;
    case DataRole::ROLE_VALIDATION:
      return l.validation ? sequence_training_width(l) : -1;
    case DataRole::ROLE_TEST:
      if (!l.test) return -1;
      return sequence_training_width(l) + (l.validation ? sequence_role_width(l) : 0);
  }
  return -1;
}

// The offset in the block of metric `bit`'s column for the role (for bits
// 13 and 14 in the training part, the column of branch `branch`), or -1
// when the block has no such column.
constexpr std::int64_t sequence_column(const SequenceLayout& l, std::int32_t bit, DataRole role,
                                       std::int32_t branch = 0) {
  using namespace sequence_layout_detail;
  const std::int64_t start = sequence_role_start(l, role);
  if (start < 0 || !selected(l, bit)) return -1;
  const bool training = role == DataRole::ROLE_TRAINING;
  if (!training && metric_defined_per_role(bit) == 0) return -1;
  if (branch < 0 || branch >= (training ? training_columns(l, bit) : 1)) return -1;
  std::int64_t at = start;
  for (std::int32_t below = 0; below < bit; ++below) {
    if (!selected(l, below)) continue;
    if (training) {
      at += training_columns(l, below);
    } else if (metric_defined_per_role(below) != 0) {
      ++at;
    }
  }
  return at + branch;
}

}  // namespace gx
