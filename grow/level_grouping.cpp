#include "grow/level_grouping.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "grow/row_kernels.h"

namespace gx {
namespace {

// How a score code scores: the impurity codes sum a per-group impurity
// (smaller is better); the test codes build a statistic (larger is better).
enum class Scoring { entropy, gini, sse, chi_square, f_test };

constexpr bool is_test(Scoring s) { return s == Scoring::chi_square || s == Scoring::f_test; }
constexpr bool is_moment(Scoring s) { return s == Scoring::sse || s == Scoring::f_test; }

Scoring scoring_of(std::int32_t code) {
  switch (code) {
    case SCORE_GINI:
      return Scoring::gini;
    case SCORE_CHI_SQUARE:
      return Scoring::chi_square;
    case SCORE_SSE:
      return Scoring::sse;
    case SCORE_F_TEST:
      return Scoring::f_test;
    default:
      return Scoring::entropy;
  }
}

// Marker of a work row that is still a group of its own while merging.
constexpr double kActiveRow = -1.0;

// The arguments both methods share, checked against the contract.
struct GroupingArgs {
  std::int32_t n;
  std::int32_t h;
  std::size_t cells;
  std::size_t width;  // cells + 1
  double min_weight;
  const double* level_rows;
  double* work;
  std::uint8_t* map;
  std::uint8_t* radix;
  std::int32_t* level_counts;
  LevelGroupingTrace* trace;

  const double* level(std::int32_t r) const {
    return level_rows + static_cast<std::size_t>(r) * width;
  }
  double* row(std::int32_t r) const { return work + static_cast<std::size_t>(r) * width; }
};

// The impurity the code sums over groups (row_impurity without the switch).
template <Scoring S, std::size_t E>
inline double impurity(RowCells<E> cells, const double* second, double* out_total,
                       double known_total) {
  if constexpr (S == Scoring::gini) {
    return row_gini(cells, second, out_total, known_total);
  } else if constexpr (S == Scoring::sse) {
    return row_sse(cells, second, out_total, known_total);
  } else {
    return row_entropy(cells, second, out_total, known_total);
  }
}

// ---- merging ----

template <std::size_t E>
bool any_light_active_row(const GroupingArgs& a, bool moment_rows) {
  for (std::int32_t i = 0; i < a.n; ++i) {
    const double* row = a.row(i);
    if (row[0] == kActiveRow &&
        row_weight(row_cells<E>(row, a.cells), moment_rows) < a.min_weight) {
      return true;
    }
  }
  return false;
}

struct MergePair {
  std::int32_t i = -1;
  std::int32_t j = -1;
  double value = 0.0;
};

// The least significant pair of active rows (test codes): the smallest
// pair statistic, the first in (i outer, j inner) order among equals.
template <Scoring S, std::size_t E>
MergePair least_significant_pair(const GroupingArgs& a) {
  MergePair best;
  for (std::int32_t i = 0; i < a.n; ++i) {
    const double* row_i = a.row(i);
    if (row_i[0] != kActiveRow) continue;
    const RowCells<E> cells_i = row_cells<E>(row_i, a.cells);
    for (std::int32_t j = i + 1; j < a.n; ++j) {
      const double* row_j = a.row(j);
      if (row_j[0] != kActiveRow) continue;
      double s;
      if constexpr (S == Scoring::chi_square) {
        s = two_row_chisq(cells_i, row_cells<E>(row_j, a.cells));
      } else {
        s = two_group_f(cells_i, row_cells<E>(row_j, a.cells));
      }
      if (is_no_value(s)) continue;
      if (best.i < 0 || s < best.value) best = MergePair{i, j, s};
    }
  }
  return best;
}

// The impurity and weight of each level row while merging (each with its
// total computed). Kept on the stack for up to kCachedRows rows, since every
// pair search reads each row's value once per row before it and a merge
// changes one row; more rows are scored where they are read. Either way the
// values are the same numbers.
constexpr std::int32_t kCachedRows = 256;

template <Scoring S, std::size_t E>
class RowImpurities {
 public:
  explicit RowImpurities(const GroupingArgs& a) : a_(a), cached_(a.n <= kCachedRows) {}

  // Scores row i anew (after it was filled or merged into).
  double refresh(std::int32_t i) {
    double weight = 0.0;
    const double value = score(i, weight);
    if (cached_) {
      impurity_[i] = value;
      weight_[i] = weight;
    }
    return value;
  }

  double get(std::int32_t i, double& weight) const {
    if (cached_) {
      weight = weight_[i];
      return impurity_[i];
    }
    return score(i, weight);
  }

 private:
  double score(std::int32_t i, double& weight) const {
    return impurity<S>(row_cells<E>(a_.row(i), a_.cells), nullptr, &weight, -1.0);
  }

  const GroupingArgs& a_;
  bool cached_;
  double impurity_[kCachedRows];
  double weight_[kCachedRows];
};

// The pair of active rows whose merge raises the total impurity least
// (impurity codes), with the new total; pairs without weight together are
// skipped.
template <Scoring S, std::size_t E>
MergePair least_impurity_pair(const GroupingArgs& a, double total,
                              const RowImpurities<S, E>& rows) {
  MergePair best;
  for (std::int32_t i = 0; i < a.n; ++i) {
    const double* row_i = a.row(i);
    if (row_i[0] != kActiveRow) continue;
    const RowCells<E> cells_i = row_cells<E>(row_i, a.cells);
    double weight_i = 0.0;
    const double impurity_i = rows.get(i, weight_i);
    for (std::int32_t j = i + 1; j < a.n; ++j) {
      const double* row_j = a.row(j);
      if (row_j[0] != kActiveRow) continue;
      double weight_j = 0.0;
      const double impurity_j = rows.get(j, weight_j);
      if (!(weight_i + weight_j > 0.0)) continue;
      const double v =
          total - impurity_i - impurity_j + impurity<S>(cells_i, row_j + 1, nullptr, -1.0);
      if (is_no_value(v)) continue;
      if (best.i < 0 || v < best.value) best = MergePair{i, j, v};
    }
  }
  return best;
}

// Numbers the active rows 0, 1, ... in row order; every merged row takes
// the number of the row its chain of markers ends at. A row is only ever
// merged into an earlier one, so that row's number is already known.
void number_merged_groups(const GroupingArgs& a) {
  std::int32_t next = 0;
  for (std::int32_t i = 0; i < a.n; ++i) {
    const double marker = a.row(i)[0];
    if (marker == kActiveRow) {
      a.map[i] = static_cast<std::uint8_t>(next++);
    } else {
      a.map[i] = a.map[static_cast<std::int32_t>(marker)];
    }
  }
}

template <Scoring S, std::size_t E>
std::int32_t merge_levels(const GroupingArgs& args) {
  const GroupingArgs a = args;
  constexpr bool kMoment = is_moment(S);
  // The impurity codes keep the total impurity L of the groups.
  RowImpurities<S, E> impurities(a);
  double total = 0.0;
  for (std::int32_t i = 0; i < a.n; ++i) {
    double* row = a.row(i);
    row[0] = kActiveRow;
    std::copy_n(a.level(i) + 1, a.cells, row + 1);
    if constexpr (!is_test(S)) total += impurities.refresh(i);
  }
  std::int32_t count = a.n;
  for (;;) {
    // Within the limit, only a light group forces another merge; the pair
    // is still chosen among all pairs.
    if (count <= a.h && !any_light_active_row<E>(a, kMoment)) break;
    MergePair pair;
    if constexpr (is_test(S)) {
      pair = least_significant_pair<S, E>(a);
    } else {
      pair = least_impurity_pair<S, E>(a, total, impurities);
    }
    if (pair.i < 0) {
      if (count > a.h) return -1;
      break;
    }
    double* into = a.row(pair.i);
    double* from = a.row(pair.j);
    for (std::size_t k = 1; k <= a.cells; ++k) into[k] += from[k];
    from[0] = static_cast<double>(pair.i);
    --count;
    if constexpr (!is_test(S)) {
      total = pair.value;
      impurities.refresh(pair.i);
    }
    if (count == 1) return -1;
  }
  number_merged_groups(a);
  return count;
}

// ---- exhaustive search ----

// The running score of the test codes: N times the chi-square (code 4), or
// the between and within sums of squares (code 6).
struct TestSums {
  double chisq = 0.0;
  double between = 0.0;
  double within = 0.0;
};

// Adds the contributions of groups R and Q to the sums. A group without
// levels contributes nothing; one that holds levels but whose kernel fails
// (no weight) contributes nothing either, and makes the result false.
template <Scoring S, std::size_t E>
bool add_test_contributions(const GroupingArgs& a, std::int32_t r, std::int32_t q, TestSums& sums) {
  const RowCells<E> parent = row_cells<E>(a.row(a.n), a.cells);
  bool ok = true;
  for (const std::int32_t g : {r, q}) {
    if (a.level_counts[g] == 0) continue;
    const RowCells<E> cells = row_cells<E>(a.row(g), a.cells);
    std::int32_t failed;
    if constexpr (S == Scoring::chi_square) {
      double parent_total = a.row(a.n)[0];
      failed = add_chisq_contribution(cells, parent, sums.chisq, parent_total, nullptr);
    } else {
      failed = add_ftest_sums(cells, parent, sums.between, sums.within, nullptr);
    }
    ok = ok && failed == 0;
  }
  return ok;
}

template <Scoring S, std::size_t E>
double group_impurity(const GroupingArgs& a, std::int32_t g) {
  const double* row = a.row(g);
  return impurity<S>(row_cells<E>(row, a.cells), nullptr, nullptr, row[0]);
}

// Group 0 holds every level row, the other groups nothing; the labeling
// and the best labeling are all zeros; level row j may take min(h, n - j)
// group numbers, the last row staying in group 0.
template <std::size_t E>
void start_labelings(const GroupingArgs& a, bool moment_rows) {
  std::fill_n(a.work, static_cast<std::size_t>(a.h) * a.width, 0.0);
  double* first = a.row(0);
  for (std::int32_t r = 0; r < a.n; ++r) {
    const double* level = a.level(r);
    for (std::size_t k = 1; k <= a.cells; ++k) first[k] += level[k];
  }
  first[0] = row_weight(row_cells<E>(first, a.cells), moment_rows);
  std::fill_n(a.level_counts, a.h, 0);
  a.level_counts[0] = a.n;
  std::fill_n(a.map, 2 * static_cast<std::size_t>(a.n), std::uint8_t{0});
  for (std::int32_t j = 0; j < a.n; ++j) {
    a.radix[j] = static_cast<std::uint8_t>(std::min(a.h, a.n - j));
  }
}

struct LabelingCheck {
  bool acceptable = true;
  std::int32_t groups = 0;  // non-empty groups
};

// A labeling is acceptable when its non-empty groups (those holding
// levels) are 0 to Y - 1 and none weighs less than the minimum branch
// weight. The test codes also need weight in every non-empty group (their
// statistics have none for a group of weight 0), whatever the minimum.
// The search asks only about a labeling that scores better than the best
// so far, which is rare.
template <bool NeedWeight>
LabelingCheck check_labeling(const GroupingArgs& a) {
  LabelingCheck check;
  bool seen_empty = false;
  for (std::int32_t g = 0; g < a.h; ++g) {
    if (a.level_counts[g] > 0) {
      const double weight = a.row(g)[0];
      if (seen_empty || weight < a.min_weight) check.acceptable = false;
      if (NeedWeight && !(weight > 0.0)) check.acceptable = false;
      ++check.groups;
    } else {
      seen_empty = true;
    }
  }
  return check;
}

template <Scoring S, std::size_t E>
std::int32_t search_labelings(const GroupingArgs& args) {
  // A local copy: the level counts are integers like n and h, so stores to
  // them would otherwise reload every field in the loop.
  const GroupingArgs a = args;
  constexpr bool kMoment = is_moment(S);
  constexpr bool kTest = is_test(S);
  start_labelings<E>(a, kMoment);
  const double* first = a.row(0);
  const double node_weight = first[0];
  double score = 0.0;
  TestSums sums;
  if constexpr (kTest) {
    std::copy_n(first, a.width, a.row(a.n));
  } else {
    double ignored = 0.0;
    score = impurity<S>(row_cells<E>(first, a.cells), nullptr, &ignored, -1.0);
  }
  double best = score;
  std::int64_t visited = 1;
  std::int32_t best_count = 1;
  // Impurity codes: each group's impurity with its stored weight as the
  // total, as last computed. A group changes only when a move touches it,
  // so the value before a move is the one computed after the last.
  double group_scores[256];
  static_assert(std::size(group_scores) > std::numeric_limits<std::uint8_t>::max());
  if constexpr (!kTest) {
    for (std::int32_t g = 0; g < a.h; ++g) group_scores[g] = group_impurity<S, E>(a, g);
  }
  if (node_weight > 0.0) {
    const std::span<std::uint8_t> labels(a.map + a.n, static_cast<std::size_t>(a.n - 1));
    const std::span<const std::uint8_t> radix(a.radix, static_cast<std::size_t>(a.n));
    std::uint8_t direction = 0;
    std::uint8_t old_label = 0;
    std::int32_t groups = 1;  // non-empty groups of the labeling (test codes)
    for (std::int32_t p; (p = next_gray_labeling(labels, radix, direction, old_label)) >= 0;) {
      ++visited;
      const std::int32_t r = old_label;
      const std::int32_t q = labels[static_cast<std::size_t>(p)];
      double* from = a.row(r);
      double* to = a.row(q);
      double before = 0.0;
      TestSums before_sums;
      if constexpr (kTest) {
        if (groups > 1) add_test_contributions<S, E>(a, r, q, before_sums);
      } else {
        before = group_scores[r] + group_scores[q];
      }
      move_level_row<kMoment>(row_cells<E>(a.level(p), a.cells),
                              mutable_row_cells<E>(from, a.cells), from[0],
                              mutable_row_cells<E>(to, a.cells), to[0]);
      --a.level_counts[r];
      ++a.level_counts[q];
      bool rejected = false;
      if constexpr (kTest) {
        groups += (a.level_counts[q] == 1 ? 1 : 0) - (a.level_counts[r] == 0 ? 1 : 0);
        TestSums after_sums;
        if (groups > 1 && !add_test_contributions<S, E>(a, r, q, after_sums)) rejected = true;
        if constexpr (S == Scoring::chi_square) {
          score = score + after_sums.chisq - before_sums.chisq;
        } else {
          sums.within = sums.within + after_sums.within - before_sums.within;
          sums.between = sums.between + after_sums.between - before_sums.between;
          if (sums.within > 0.0) {
            score = sums.between / sums.within;
          } else {
            rejected = true;
          }
        }
      } else {
        group_scores[r] = group_impurity<S, E>(a, r);
        group_scores[q] = group_impurity<S, E>(a, q);
        score = score + (group_scores[r] + group_scores[q]) - before;
      }
      const bool better = kTest ? (!is_no_value(score) && score > best) : score < best;
      if (better && !rejected) {
        const LabelingCheck check = check_labeling<kTest>(a);
        if (check.acceptable) {
          best = score;
          best_count = check.groups;
          std::memcpy(a.map, a.map + a.n, static_cast<std::size_t>(a.n));
        }
      }
    }
  }
  if (a.trace != nullptr) {
    a.trace->kept_score = best;
    a.trace->labelings = visited;
  }
  if (!(node_weight > 0.0)) return -1;
  return best_count >= 2 ? best_count : -1;
}

template <Scoring S, std::size_t E>
std::int32_t run(const GroupingArgs& a, bool merging) {
  return merging ? merge_levels<S, E>(a) : search_labelings<S, E>(a);
}

// Fixed cell counts for the common tables (moment rows are 4 cells wide),
// any other count through the general form.
template <Scoring S>
std::int32_t run_for_width(const GroupingArgs& a, bool merging) {
  if constexpr (is_moment(S)) {
    if (a.cells == 4) return run<S, 4>(a, merging);
  } else {
    switch (a.cells) {
      case 2:
        return run<S, 2>(a, merging);
      case 3:
        return run<S, 3>(a, merging);
      case 4:
        return run<S, 4>(a, merging);
      default:
        break;
    }
  }
  return run<S, std::dynamic_extent>(a, merging);
}

bool buffers_fit(std::int32_t n, std::int32_t h, std::int32_t cells, bool exhaustive,
                 bool moment_rows, std::span<const double> level_rows, std::span<double> work_rows,
                 std::span<std::uint8_t> group_map, std::span<std::uint8_t> radix,
                 std::span<std::int32_t> group_level_counts) {
  if (cells < (moment_rows ? 3 : 1)) return false;
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t width = static_cast<std::size_t>(cells) + 1;
  if (level_rows.size() / width < rows || work_rows.size() / width < rows + 1) return false;
  if (group_map.size() / 2 < rows) return false;
  if (exhaustive) {
    if (radix.size() < rows || group_level_counts.size() < static_cast<std::size_t>(h)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::int32_t group_levels(const ModelContext& model, std::int32_t n, std::int32_t cells,
                          std::span<const double> level_rows, std::span<double> work_rows,
                          std::span<std::uint8_t> group_map, std::uint8_t branch_limit,
                          std::uint32_t method, std::int32_t score_code,
                          std::span<std::uint8_t> radix, std::span<std::int32_t> group_level_counts,
                          LevelGroupingTrace* trace) {
  const std::int32_t h = std::min<std::int32_t>(branch_limit, n);
  if (h < 2) return 0;
  const bool merging = method != SEARCH_EXHAUSTIVE;
  const Scoring scoring = scoring_of(score_code);
  const bool fits = buffers_fit(n, h, cells, !merging, is_moment(scoring), level_rows, work_rows,
                                group_map, radix, group_level_counts);
  GX_EXPECT(fits);
  if (!fits) return 0;
  const GroupingArgs args{n,
                          h,
                          static_cast<std::size_t>(cells),
                          static_cast<std::size_t>(cells) + 1,
                          model.params.min_branch_weight,
                          level_rows.data(),
                          work_rows.data(),
                          group_map.data(),
                          radix.data(),
                          group_level_counts.data(),
                          trace};
  switch (scoring) {
    case Scoring::gini:
      return run_for_width<Scoring::gini>(args, merging);
    case Scoring::sse:
      return run_for_width<Scoring::sse>(args, merging);
    case Scoring::chi_square:
      return run_for_width<Scoring::chi_square>(args, merging);
    case Scoring::f_test:
      return run_for_width<Scoring::f_test>(args, merging);
    case Scoring::entropy:
      break;
  }
  return run_for_width<Scoring::entropy>(args, merging);
}

}  // namespace gx
