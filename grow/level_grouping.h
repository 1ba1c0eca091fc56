// Nominal level grouping: which levels of a nominal input share a branch.
//
// The split search builds one row per level of the input that reaches a
// node (element 0 the level index, then the row's cells: one weighted count
// per target level, or a moment row for codes 5 and 6) and asks
// group_levels to partition the rows into at most a given number of groups,
// either by merging the closest groups or by an exhaustive walk over every
// labeling of the rows with group numbers, in reflected Gray-code order,
// scored incrementally. The caller turns the groups into branches and scores
// the split itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/model.h"
#include "data/score_code.h"

namespace gx {

// What an exhaustive search did, for tests and benchmarks: the best score it
// kept (the running sum it compared, not a fresh one) and how many labelings
// it visited, the first included.
struct LevelGroupingTrace {
  double kept_score = 0.0;
  std::int64_t labelings = 0;
};

// Partitions n level rows into at most h = min(branch_limit, n) groups.
//
// Buffers (all the caller's; nothing is allocated):
//   level_rows          n rows of cells + 1 doubles, read only;
//   work_rows           at least n + 1 rows of cells + 1 doubles;
//   group_map           at least 2n bytes; bytes 0 to n - 1 receive each
//                       row's group number;
//   radix               at least n bytes (exhaustive search only);
//   group_level_counts  at least h entries (exhaustive search only).
// Moment-row codes (5, 6) need cells >= 3, every code cells >= 1. A call
// that breaks this contract stops a debug build and gets 0 (nothing
// written) in a release build.
//
// Method SEARCH_EXHAUSTIVE (0) walks every labeling; any other value merges.
// Returns g (2 <= g <= h) with group numbers 0 to g - 1 in the group map,
// every one used; 0 when h < 2 (nothing written); -1 when no acceptable
// grouping of at least two groups exists (the map is then not meaningful).
// Reads model.params.min_branch_weight only. Codes other than 1, 4, 5 and 6
// score as entropy.
std::int32_t group_levels(const ModelContext& model, std::int32_t n, std::int32_t cells,
                          std::span<const double> level_rows, std::span<double> work_rows,
                          std::span<std::uint8_t> group_map, std::uint8_t branch_limit,
                          std::uint32_t method, std::int32_t score_code,
                          std::span<std::uint8_t> radix, std::span<std::int32_t> group_level_counts,
                          LevelGroupingTrace* trace = nullptr);

// Steps a labeling (one label per position, label i in 0 to radix[i] - 1)
// to the next in reflected mixed-radix Gray-code order. Started from all
// zeros with direction 0, each call changes exactly one label by one and
// every labeling is visited once. Returns the position that changed (its
// old label in `previous`), or -1, with nothing changed, when the
// enumeration is complete. `radix` holds at least as many entries as
// `labels`.
inline std::int32_t next_gray_labeling(std::span<std::uint8_t> labels,
                                       std::span<const std::uint8_t> radix, std::uint8_t& direction,
                                       std::uint8_t& previous) {
  const std::size_t m = labels.size();
  if (m == 0) return -1;
  const std::int32_t first = labels[0];
  const std::int32_t moved = direction == 0 ? first + 1 : first - 1;
  if (moved >= 0 && moved < radix[0]) {
    labels[0] = static_cast<std::uint8_t>(moved);
    previous = static_cast<std::uint8_t>(first);
    return 0;
  }
  // A later position moves in the direction given by the parity of the
  // direction bit and the labels up to it.
  std::uint32_t up_down = direction;
  for (std::size_t i = 1; i < m; ++i) {
    const std::int32_t label = labels[i];
    up_down ^= static_cast<std::uint32_t>(label) & 1u;
    const std::int32_t candidate = up_down == 0 ? label + 1 : label - 1;
    if (candidate >= 0 && candidate < radix[i]) {
      labels[i] = static_cast<std::uint8_t>(candidate);
      previous = static_cast<std::uint8_t>(label);
      direction ^= 1u;
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

}  // namespace gx
