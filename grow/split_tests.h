// The test criteria of the split search: Pearson's chi-square test of
// independence between branch and target level, the one-way F test of equal
// branch means, and the Bonferroni multiplier that counts the ways an
// input's categories could have been grouped into the branches.
//
// Both tests return the natural logarithm of the p-value (smaller is a
// better split), raised by ln m when the Bonferroni flag is set, or the
// missing value when the test cannot be formed. They allocate nothing, take
// no lock and write only the caller's scratch.
#pragma once

#include <cstdint>

namespace gx {

// The arguments that only the Bonferroni multiplier reads.
//   levels:  for a class input, its levels (other than the missing level)
//            that reach the node and were not set aside for being light;
//            for an interval input, the bins in the node's range.
//   nominal: 1 for a nominal class input, 0 for ordinal and interval inputs.
//   joined:  1 when the missing values joined a value branch, 0 when they
//            form a branch of their own.
struct BonferroniArgs {
  std::int32_t flag = 0;  // 0: the p-value is left unadjusted
  std::int32_t levels = 0;
  std::uint8_t nominal = 0;
  std::uint8_t joined = 0;
};

// Branch counts above this take no adjustment: a candidate's branches are
// counted in a byte.
inline constexpr std::int32_t kMaxBonferroniGroups = 256;

// ln m for a split into `branches` branches (the missing-value branch among
// them when it is one of its own): with c categories (the levels, plus one
// for the missing values when they joined a value branch) grouped into r
// groups (the branches, less the missing-value branch when it is one of its
// own), m is the Stirling number of the second kind S(c, r) for a nominal
// input and (r - 1 + r (c - r)) / (c - 1) x C(c - 1, r - 1) for an ordered
// one. 0 (no adjustment) when r < 1, c < r or r > kMaxBonferroniGroups.
// Finite for every 32-bit level count.
double bonferroni_log_multiplier(const BonferroniArgs& args, std::int32_t branches);

// ln S(c, r) for 1 <= r <= c, r <= kMaxBonferroniGroups; 0 outside.
double log_stirling_partitions(std::int64_t c, std::int32_t r);
// ln of the ordered multiplier for 1 <= r <= c; 0 outside.
double log_ordered_groupings(std::int64_t c, std::int32_t r);

// Chi-square test of a branch table of `branches` rows of `cells` weights
// (one per target level). scratch (at least `cells` doubles) receives the
// column totals. Rows and columns without weight are left out of the
// statistic and of its degrees of freedom.
double chisq_log_p(const double* table, std::int32_t cells, std::int32_t branches,
                   double* scratch, const BonferroniArgs& bonferroni);

// F test of a branch table of `branches` moment rows (sum of weights,
// weighted sum, weighted sum of squares, row count; cells is 4). scratch
// (at least `cells` doubles) receives the total row. With count_flag set the
// number of observations comes from the count cells, else from the weights.
double ftest_log_p(const double* table, std::int32_t cells, std::int32_t branches,
                   double* scratch, const BonferroniArgs& bonferroni,
                   std::uint8_t count_flag);

}  // namespace gx
