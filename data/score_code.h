// How the split-search kernels score a candidate, and which search divides
// the rows of an input. Both arrive from the model as 32-bit numbers; values
// that name nothing are taken as the documented defaults by each kernel.
#pragma once

#include <cstdint>

namespace gx {

// SplitScoreCode. A global code (ModelParams.score_code) of
// SCORE_FAST_CHAID_GLOBAL counts as SCORE_FAST_CHAID; the driver maps it
// before any kernel sees it, and a global code above SCORE_LAST leaves the
// choice to each tree's criterion. Codes 5 and 6 read moment rows, the
// others level rows; any code not named here scores as entropy.
enum SplitScoreCode : std::int32_t {
  SCORE_ENTROPY = 0,
  SCORE_GINI = 1,
  SCORE_FAST_CHAID = 2,
  SCORE_FAST_CHAID_GLOBAL = 3,
  SCORE_CHI_SQUARE = 4,
  SCORE_SSE = 5,
  SCORE_F_TEST = 6,
  SCORE_LAST = SCORE_F_TEST,
};

// SearchMethod: how the rows of one input are grouped. Any value above
// SEARCH_ORDERED leaves the choice to the driver's cost limits.
enum SearchMethod : std::uint32_t {
  SEARCH_EXHAUSTIVE = 0,
  SEARCH_MERGING = 1,
  SEARCH_ORDERED = 2,
  SEARCH_AUTOMATIC = 3,
};

// Codes whose rows are moment rows (sum of weights, weighted sum, weighted
// sum of squares, count).
constexpr bool score_reads_moments(std::int32_t code) {
  return code == SCORE_SSE || code == SCORE_F_TEST;
}

// Codes that score a split by a test statistic (chi-square, F), whose
// larger value is better, rather than by an impurity.
constexpr bool score_is_test(std::int32_t code) {
  return code == SCORE_CHI_SQUARE || code == SCORE_F_TEST;
}

}  // namespace gx
