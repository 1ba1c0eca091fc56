#include "grow/ordered_search.h"

#include <algorithm>

#include "data/score_code.h"
#include "frame/util/missing.h"
#include "grow/pearson.h"
#include "tree/impurity.h"

namespace gx {
namespace {

using impurity_detail::log2_exact_inline;

// The running sums, cell 0 of row i being the first cell after the key.
// Every quantity of the rows a + 1 .. b is row(b) - row(a), with row(-1)
// all zeros. The routines below take kFromStart for a span that begins at
// row 0, whose lower row they do not read.
struct Running {
  const double* first = nullptr;
  std::int64_t stride = 0;
  std::int32_t cells = 0;
  std::int32_t count = 0;

  const double* row(std::int32_t i) const { return i < 0 ? nullptr : first + i * stride; }
  const double* last() const { return row(count - 1); }
};

// Cell j of the rows between two running rows.
template <bool kFromStart>
inline double between(const double* upper, const double* lower, std::int32_t j) {
  if constexpr (kFromStart) {
    return upper[j];
  } else {
    return upper[j] - lower[j];
  }
}

// The weight of the rows between two running rows: the sum of the cells of
// level rows, the first cell of moment rows.
template <bool kMoments, bool kFromStart>
inline double span_weight(const double* upper, const double* lower, std::int32_t cells) {
  if constexpr (kMoments) {
    return between<kFromStart>(upper, lower, 0);
  } else {
    double w = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) w += between<kFromStart>(upper, lower, j);
    return w;
  }
}

// A group or part takes part only when it weighs something and at least the
// least branch weight (a NaN least weight sets no bound beyond the first).
inline bool heavy_enough(double weight, double least) {
  return weight > 0.0 && !(weight < least);
}

constexpr bool larger_is_better(std::int32_t code) { return score_is_test(code); }

// The best of the values offered, the first of equal ones; no-value
// offers are passed over.
struct Best {
  bool larger = false;
  bool found = false;
  double value = 0.0;
  bool offer(double v) {
    if (is_no_value(v)) return false;
    if (found && !(larger ? v > value : v < value)) return false;
    found = true;
    value = v;
    return true;
  }
};

// Merges a cut into the ascending list of `count` cuts.
void insert_cut(std::int32_t* cuts, std::int32_t count, std::int32_t cut) {
  std::int32_t i = count;
  while (i > 0 && cuts[i - 1] > cut) {
    cuts[i] = cuts[i - 1];
    --i;
  }
  cuts[i] = cut;
}

// ---- exhaustive enumeration ----

// What one group adds to the score of a set: its term (for SCORE_F_TEST the
// between and within sums), or the missing value when it rejects the set.
// (No member initialisers: the table of terms is filled only where used.)
struct GroupTerm {
  double term;
  double within;
};

// The totals every group of a set is scored against.
struct SetTotals {
  const double* cells = nullptr;  // the last running row
  double weight = 0.0;
  double mean = 0.0;  // moment rows
};

template <std::int32_t kCode, bool kFromStart>
GroupTerm score_group(const double* lower, const double* upper, std::int32_t cells,
                      const SetTotals& totals, double least) {
  constexpr bool kMoments = score_reads_moments(kCode);
  GroupTerm g{kMissing, 0.0};
  const double weight = span_weight<kMoments, kFromStart>(upper, lower, cells);
  if (!heavy_enough(weight, least)) return g;
  if constexpr (kCode == SCORE_CHI_SQUARE) {
    if (!(totals.weight > 0.0)) return g;
    double sum = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double t = totals.cells[j];
      if (!(t > 0.0)) continue;
      const double d = t * weight - totals.weight * between<kFromStart>(upper, lower, j);
      sum += d * d / (t * weight);
    }
    g.term = sum;
  } else if constexpr (kCode == SCORE_F_TEST) {
    if (!(totals.weight > 0.0)) return g;
    const double mean = between<kFromStart>(upper, lower, 1) / weight;
    const double d = mean - totals.mean;
    g.term = weight * d * d;
    g.within = between<kFromStart>(upper, lower, 2) - weight * mean * mean;
  } else if constexpr (kCode == SCORE_SSE) {
    const double s = between<kFromStart>(upper, lower, 1);
    g.term = between<kFromStart>(upper, lower, 2) - s * s / weight;
  } else if constexpr (kCode == SCORE_GINI) {
    double squares = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double n = between<kFromStart>(upper, lower, j);
      squares += n * n;
    }
    g.term = -squares / weight;
  } else {
    double bits = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double n = between<kFromStart>(upper, lower, j);
      if (n > 0.0) bits += n * log2_exact_inline(n / weight);
    }
    g.term = -bits;
  }
  return g;
}

// Sets of more cuts than this are never reached: before them come at least
// C(64, 32), about 1.8e18, smaller sets.
inline constexpr std::int32_t kLongestSet = 63;

// Every strictly increasing set of l cuts from 0 to R - 2, for l = 1 ..
// K', in the order (0,1), (0,2), (1,2), (0,3), ...: the lowest cut that can
// rise without meeting the next one rises and the cuts below it start again
// from 0, 1, .... So the lowest cut sweeps up to just below the next one
// while the others stay, then a higher cut rises and the sweep starts again.
//
// A set's score is the sum of its groups' terms (for SCORE_F_TEST the
// between sum over the within sum), added from the last group to the first:
// the sums over the groups above the second are formed once while the
// second cut rises through its places, the second group's term is added
// once per sweep, and each set of the sweep adds the terms of its two
// lowest groups.
// A group's missing term makes the sum no value and rejects the set.
// term(first row, last row) gives a group's GroupTerm; sweep(first cut,
// next cut, Tail, best) offers the sets of one sweep to best and returns the
// lowest cut of the last set it took, or -1. The first best set lands in
// cuts[0 .. l - 1].
struct Tail {
  double sum;     // the terms of the groups above the lowest two
  double within;  // SCORE_F_TEST: their within sums
};

template <std::int32_t kCode, typename Term, typename Sweep>
std::int32_t enumerate_cut_sets(std::int32_t rows, std::int32_t most, std::int32_t* cuts,
                                Term term, Sweep sweep) {
  const std::int32_t longest = std::min(most, kLongestSet);
  // edge[0] = -1, the cuts in edge[1 .. l], edge[l + 1] = R - 1: group g is
  // rows edge[g] + 1 .. edge[g + 1]. sum[g] and within[g] hold the sums over
  // groups g .. l.
  std::int32_t edge[kLongestSet + 2];
  std::int32_t* set = edge + 1;
  double sum[kLongestSet + 2];
  double within[kLongestSet + 2];
  Best best{larger_is_better(kCode)};
  std::int32_t best_count = 0;
  edge[0] = -1;
  for (std::int32_t l = 1; l <= longest; ++l) {
    for (std::int32_t i = 0; i < l; ++i) set[i] = i;
    set[l] = rows - 1;
    sum[l + 1] = 0.0;
    within[l + 1] = 0.0;
    if (l == 1) {
      const std::int32_t taken = sweep(0, rows - 1, Tail{0.0, 0.0}, best);
      if (taken >= 0) {
        cuts[0] = taken;
        best_count = 1;
      }
      continue;
    }
    std::int32_t changed = l;  // groups 3 .. changed differ from the last pass
    for (;;) {
      // The running sums stay in registers down to group 3.
      Tail above{sum[changed + 1], within[changed + 1]};
      for (std::int32_t g = changed; g >= 3; --g) {
        const GroupTerm t = term(edge[g] + 1, edge[g + 1]);
        above.sum = t.term + above.sum;
        sum[g] = above.sum;
        if constexpr (kCode == SCORE_F_TEST) {
          above.within = t.within + above.within;
          within[g] = above.within;
        }
      }
      // The second cut rises to just below the third, a sweep of the
      // lowest cut at each of its places.
      const std::int32_t third = set[2];  // the third cut, or R - 1
      for (; set[1] < third; ++set[1]) {
        const GroupTerm second = term(set[1] + 1, third);
        Tail tail{second.term + above.sum, 0.0};
        if constexpr (kCode == SCORE_F_TEST) tail.within = second.within + above.within;
        const std::int32_t taken = sweep(0, set[1], tail, best);
        if (taken >= 0) {
          set[0] = taken;
          std::copy(set, set + l, cuts);
          best_count = l;
        }
      }
      if (l == 2) break;
      set[1] = third - 1;
      std::int32_t z = 2;
      while (z < l - 1 && set[z] + 1 >= set[z + 1]) ++z;
      if (z == l - 1 && set[z] >= rows - 2) break;
      ++set[z];
      for (std::int32_t i = 0; i < z; ++i) set[i] = i;
      changed = z + 1;
    }
  }
  return best_count;
}

// The sets of one sweep, lowest cut c from `first` to next - 1: the groups
// 0 .. c and c + 1 .. next under the tail.
template <std::int32_t kCode, typename Term>
std::int32_t sweep_by_terms(Term& term, std::int32_t first, std::int32_t next, const Tail& tail,
                            Best& best) {
  std::int32_t taken = -1;
  for (std::int32_t c = first; c < next; ++c) {
    const GroupTerm upper = term(c + 1, next);
    const GroupTerm lower = term(0, c);
    double score = lower.term + (upper.term + tail.sum);
    if constexpr (kCode == SCORE_F_TEST) {
      const double w = lower.within + (upper.within + tail.within);
      score = w > 0.0 ? score / w : kMissing;
    }
    if (best.offer(score)) taken = c;
  }
  return taken;
}

// Up to this many rows, the term of every group (rows a .. b) is formed
// once and kept; with more rows a group is scored when a set needs it.
inline constexpr std::int32_t kTableRows = 32;

// The kept terms, by last row and then first row, so that the groups that
// end where a sweep's upper group ends lie side by side.
struct TermTable {
  double term[kTableRows * kTableRows];
  double within[kTableRows * kTableRows];  // SCORE_F_TEST only
  double first[kTableRows];                // the groups 0 .. c, side by side

  double& at(std::int32_t a, std::int32_t b) { return term[b * kTableRows + a]; }
  double& within_at(std::int32_t a, std::int32_t b) { return within[b * kTableRows + a]; }
};

// sweep_by_terms over a table of terms (every code but SCORE_F_TEST): the
// lower and upper groups' terms read side by side, and each score held
// against the best in one comparison once there is a best (a score without
// a number fails it).
template <std::int32_t kCode>
std::int32_t sweep_table(const TermTable& table, std::int32_t first, std::int32_t next,
                         const Tail& tail, Best& best) {
  constexpr bool kLarger = larger_is_better(kCode);
  const double* lower = table.first;
  const double* upper = table.term + next * kTableRows + 1;  // upper[c]: c + 1 .. next
  std::int32_t taken = -1;
  for (std::int32_t c = first; c < next; ++c) {
    const double score = lower[c] + (upper[c] + tail.sum);
    if (best.found ? (kLarger ? score > best.value : score < best.value) : !is_no_value(score)) {
      best.found = true;
      best.value = score;
      taken = c;
    }
  }
  return taken;
}

// Level rows of up to this many cells have their entropy terms formed in
// batches.
inline constexpr std::int32_t kBatchCells = 8;

// The entropy terms of the groups a .. b for every b from a to the last
// row: the same operations as score_group's, grouped so that the divisions
// of every group come first and the logarithms follow in one run,
// overlapping each other instead of each waiting on its own division.
template <bool kFromStart>
void entropy_terms_from(const Running& run, std::int32_t a, double least, TermTable& table) {
  const std::int32_t cells = run.cells;
  const std::int32_t count = run.count - a;
  const double* lower = run.row(a - 1);
  double n[kTableRows][kBatchCells];
  double q[kTableRows][kBatchCells];
  double weight[kTableRows];
  for (std::int32_t i = 0; i < count; ++i) {
    const double* upper = run.row(a + i);
    double w = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      n[i][j] = between<kFromStart>(upper, lower, j);
      w += n[i][j];
    }
    weight[i] = w;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    for (std::int32_t j = 0; j < cells; ++j) q[i][j] = n[i][j] / weight[i];
  }
  for (std::int32_t i = 0; i < count; ++i) {
    if (!heavy_enough(weight[i], least)) continue;
    for (std::int32_t j = 0; j < cells; ++j) {
      if (n[i][j] > 0.0) q[i][j] = log2_exact_inline(q[i][j]);
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    double& term = table.at(a, a + i);
    if (!heavy_enough(weight[i], least)) {
      term = kMissing;
      continue;
    }
    double bits = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      if (n[i][j] > 0.0) bits += n[i][j] * q[i][j];
    }
    term = -bits;
  }
}

template <std::int32_t kCode>
std::int32_t exhaustive_search(const Running& run, std::int32_t most, double least,
                               std::int32_t* cuts) {
  constexpr bool kMoments = score_reads_moments(kCode);
  const std::int32_t cells = run.cells;
  const std::int32_t rows = run.count;
  SetTotals totals;
  totals.cells = run.last();
  totals.weight = span_weight<kMoments, true>(totals.cells, nullptr, cells);
  if constexpr (kMoments) totals.mean = totals.cells[1] / totals.cells[0];
  auto group = [&](std::int32_t first_row, std::int32_t last_row) {
    return first_row == 0
               ? score_group<kCode, true>(nullptr, run.row(last_row), cells, totals, least)
               : score_group<kCode, false>(run.row(first_row - 1), run.row(last_row), cells,
                                           totals, least);
  };
  if (rows > kTableRows) {
    return enumerate_cut_sets<kCode>(
        rows, most, cuts, group,
        [&](std::int32_t first, std::int32_t next, const Tail& tail, Best& best) {
          return sweep_by_terms<kCode>(group, first, next, tail, best);
        });
  }
  TermTable table;  // filled only where used
  for (std::int32_t a = 0; a < rows; ++a) {
    if constexpr (kCode == SCORE_ENTROPY) {
      if (cells <= kBatchCells) {
        if (a == 0) {
          entropy_terms_from<true>(run, a, least, table);
        } else {
          entropy_terms_from<false>(run, a, least, table);
        }
        continue;
      }
    }
    for (std::int32_t b = a; b < rows; ++b) {
      const GroupTerm g = group(a, b);
      table.at(a, b) = g.term;
      if constexpr (kCode == SCORE_F_TEST) table.within_at(a, b) = g.within;
    }
  }
  for (std::int32_t c = 0; c < rows; ++c) table.first[c] = table.at(0, c);
  auto kept = [&table](std::int32_t a, std::int32_t b) {
    return GroupTerm{table.at(a, b), kCode == SCORE_F_TEST ? table.within_at(a, b) : 0.0};
  };
  if constexpr (kCode == SCORE_F_TEST) {
    return enumerate_cut_sets<kCode>(
        rows, most, cuts, kept,
        [&](std::int32_t first, std::int32_t next, const Tail& tail, Best& best) {
          return sweep_by_terms<kCode>(kept, first, next, tail, best);
        });
  } else {
    return enumerate_cut_sets<kCode>(
        rows, most, cuts, kept,
        [&table](std::int32_t first, std::int32_t next, const Tail& tail, Best& best) {
          return sweep_table<kCode>(table, first, next, tail, best);
        });
  }
}

// ---- sequential divisions ----

// The value of the best-cut division for cutting the group lower+1 ..
// upper after `middle` (U the group's weight), or the missing value when
// the cut is no candidate: a part below the least weight, or no value.
template <std::int32_t kCode, std::int32_t kCells = 0>
struct CutValue {
  static constexpr bool kMoments = score_reads_moments(kCode);
  static constexpr bool kLarger = larger_is_better(kCode);
  std::int32_t cells = 0;
  double least = 0.0;

  bool enough(double) const { return true; }

  // The cell count, fixed at compile time when kCells is above 0 so that
  // the loops over the cells unroll.
  std::int32_t width() const { return kCells > 0 ? kCells : cells; }

  template <bool kFromStart>
  double at(const double* lower, const double* middle, const double* upper, double u) const {
    if constexpr (kCode == SCORE_GINI) {
      // One pass gives the lower weight and both parts' squares.
      double w_lo = 0.0;
      double lo = 0.0;
      double up = 0.0;
      for (std::int32_t j = 0; j < width(); ++j) {
        const double a = between<kFromStart>(middle, lower, j);
        const double b = upper[j] - middle[j];
        w_lo += a;
        if (a > 0.0) lo += a * a;
        if (b > 0.0) up += b * b;
      }
      const double w_up = u - w_lo;
      if (!heavy_enough(w_lo, least) || !heavy_enough(w_up, least)) return kMissing;
      return 1.0 - (lo / w_lo + up / w_up) / u;
    } else {
      const double w_lo = span_weight<kMoments, kFromStart>(middle, lower, width());
      const double w_up = u - w_lo;
      if (!heavy_enough(w_lo, least) || !heavy_enough(w_up, least)) return kMissing;
      return value<kFromStart>(lower, middle, upper, u, w_lo, w_up);
    }
  }

  template <bool kFromStart>
  double value(const double* lower, const double* middle, const double* upper, double u,
               double w_lo, double w_up) const {
    if constexpr (kCode == SCORE_CHI_SQUARE) {
      return pearson_two_rows(
          [=](std::int32_t j) { return between<kFromStart>(middle, lower, j); },
          [=](std::int32_t j) { return upper[j] - middle[j]; }, width());
    } else if constexpr (kCode == SCORE_F_TEST) {
      const double s_lo = between<kFromStart>(middle, lower, 1);
      const double s_up = upper[1] - middle[1];
      const double m_lo = s_lo / w_lo;
      const double m_up = s_up / w_up;
      const double w = w_lo + w_up;
      const double m = (s_lo + s_up) / w;
      const double ssw = between<kFromStart>(middle, lower, 2) + (upper[2] - middle[2]) -
                         w_lo * m_lo * m_lo - w_up * m_up * m_up;
      if (!(ssw > 0.0)) return kMissing;
      const double d_lo = m_lo - m;
      const double d_up = m_up - m;
      return (w - 1.0) * (w_lo * d_lo * d_lo + w_up * d_up * d_up) / ssw;
    } else if constexpr (kCode == SCORE_SSE) {
      const double s_lo = between<kFromStart>(middle, lower, 1);
      const double s_up = upper[1] - middle[1];
      const double sse_lo = between<kFromStart>(middle, lower, 2) - s_lo * s_lo / w_lo;
      const double sse_up = (upper[2] - middle[2]) - s_up * s_up / w_up;
      return (sse_lo + sse_up) / u;
    } else {
      double lo = 0.0;
      double up = 0.0;
      for (std::int32_t j = 0; j < width(); ++j) {
        const double a = between<kFromStart>(middle, lower, j);
        const double b = upper[j] - middle[j];
        if (a > 0.0) lo += a * log2_exact_inline(a / w_lo);
        if (b > 0.0) up += b * log2_exact_inline(b / w_up);
      }
      return (-lo - up) / u;
    }
  }
};

// The distance division (level rows): the largest distance between the
// cumulative shares of the target levels within the segment, while it
// reaches the threshold. A position qualifies when some level has weight in
// the segment and the largest share is above 0.
struct ShareDistance {
  static constexpr bool kMoments = false;
  static constexpr bool kLarger = true;
  std::int32_t cells = 0;
  double least = 0.0;
  double threshold = 0.0;

  bool enough(double distance) const { return !(distance < threshold); }

  template <bool kFromStart>
  double at(const double* lower, const double* middle, const double* upper, double u) const {
    const double w_lo = span_weight<false, kFromStart>(middle, lower, cells);
    if (!heavy_enough(w_lo, least) || !heavy_enough(u - w_lo, least)) return kMissing;
    bool any = false;
    double largest = 0.0;
    double smallest = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double t = between<kFromStart>(upper, lower, j);
      if (!(t > 0.0)) continue;
      const double share = between<kFromStart>(middle, lower, j) / t;
      if (!any || share > largest) largest = share;
      if (!any || share < smallest) smallest = share;
      any = true;
    }
    if (!any || !(largest > 0.0)) return kMissing;
    return largest - smallest;
  }
};

// The candidates of one group a+1 .. b offered to the pass's best.
template <bool kFromStart, typename Cut>
void offer_cuts_of_group(const Running& run, const Cut& cut, std::int32_t a, std::int32_t b,
                         double u, Best& best, std::int32_t& chosen) {
  const double* lower = run.row(a);
  const double* upper = run.row(b);
  for (std::int32_t k = a + 1; k < b; ++k) {
    if (best.offer(cut.template at<kFromStart>(lower, run.row(k), upper, u))) chosen = k;
  }
}

// Adds one cut per pass at the best position over every current group (of
// equal values the lowest position), until `most` cuts, a pass without a
// candidate, a first group without weight, or a best value that the cut's
// rule refuses. Values of different groups are compared as they stand.
template <typename Cut>
std::int32_t divide_one_cut_per_pass(const Running& run, std::int32_t most, const Cut& cut,
                                     std::int32_t* cuts) {
  const std::int32_t cells = run.cells;
  std::int32_t made = 0;
  for (;;) {
    Best best{Cut::kLarger};
    std::int32_t chosen = -1;
    const std::int32_t first_end = made == 0 ? run.count - 1 : cuts[0];
    const double first_weight =
        span_weight<Cut::kMoments, true>(run.row(first_end), nullptr, cells);
    if (!(first_weight > 0.0)) return made;
    offer_cuts_of_group<true>(run, cut, -1, first_end, first_weight, best, chosen);
    for (std::int32_t g = 1; g <= made; ++g) {
      const std::int32_t a = cuts[g - 1];
      const std::int32_t b = g == made ? run.count - 1 : cuts[g];
      const double u = span_weight<Cut::kMoments, false>(run.row(b), run.row(a), cells);
      offer_cuts_of_group<false>(run, cut, a, b, u, best, chosen);
    }
    if (chosen < 0 || !cut.enough(best.value)) return made;
    insert_cut(cuts, made, chosen);
    if (++made == most) return made;
  }
}

template <std::int32_t kCode>
std::int32_t search_with(const Running& run, std::int32_t most, double least, std::int32_t method,
                         std::int32_t* cuts) {
  if (most >= 2 && method == SEARCH_EXHAUSTIVE) return exhaustive_search<kCode>(run, most, least, cuts);
  if (run.cells == 2) {
    return divide_one_cut_per_pass(run, most, CutValue<kCode, 2>{run.cells, least}, cuts);
  }
  return divide_one_cut_per_pass(run, most, CutValue<kCode>{run.cells, least}, cuts);
}

// Running sums column by column, two columns a pass, so that each sum is
// carried in a register rather than read back from the row just written.
// Cell j of row i is read at in[i * row_stride + j * cell_stride].
void fill_running_sums(const OrderedCells& in, double* running, std::int32_t count,
                       std::int32_t cells) {
  const std::int64_t stride = static_cast<std::int64_t>(cells) + 1;
  const std::int64_t rs = in.row_stride;
  double* out = running + 1;
  std::int32_t j = 0;
  for (; j + 1 < cells; j += 2) {
    const double* a_in = in.first + j * in.cell_stride;
    const double* b_in = a_in + in.cell_stride;
    double a = 0.0;
    double b = 0.0;
    for (std::int32_t i = 0; i < count; ++i) {
      a += a_in[i * rs];
      b += b_in[i * rs];
      out[i * stride + j] = a;
      out[i * stride + j + 1] = b;
    }
  }
  if (j < cells) {
    const double* a_in = in.first + j * in.cell_stride;
    double a = 0.0;
    for (std::int32_t i = 0; i < count; ++i) {
      a += a_in[i * rs];
      out[i * stride + j] = a;
    }
  }
}

}  // namespace

std::int32_t group_ordered_cells(double min_branch_weight, std::int32_t row_count,
                                 std::int32_t cells, const OrderedCells& rows, double* running,
                                 std::int32_t* cuts, std::int32_t max_cuts,
                                 double distance_threshold, std::int32_t method,
                                 std::int32_t score_code) {
  const std::int32_t most = std::min(row_count - 1, max_cuts);
  if (most < 1 || cells < 1 || rows.first == nullptr || running == nullptr || cuts == nullptr) {
    return 0;
  }
  if (score_reads_moments(score_code) && cells < 3) return 0;
  fill_running_sums(rows, running, row_count, cells);
  const Running run{running + 1, static_cast<std::int64_t>(cells) + 1, cells, row_count};
  const double least = min_branch_weight;
  const bool fast_chaid = score_code == SCORE_FAST_CHAID || score_code == SCORE_FAST_CHAID_GLOBAL;
  if (fast_chaid && !(most >= 2 && method == SEARCH_EXHAUSTIVE)) {
    return divide_one_cut_per_pass(run, most,
                                   ShareDistance{cells, least, distance_threshold}, cuts);
  }
  switch (score_code) {
    case SCORE_GINI: return search_with<SCORE_GINI>(run, most, least, method, cuts);
    case SCORE_CHI_SQUARE: return search_with<SCORE_CHI_SQUARE>(run, most, least, method, cuts);
    case SCORE_SSE: return search_with<SCORE_SSE>(run, most, least, method, cuts);
    case SCORE_F_TEST: return search_with<SCORE_F_TEST>(run, most, least, method, cuts);
    default: return search_with<SCORE_ENTROPY>(run, most, least, method, cuts);
  }
}

std::int32_t group_ordered_levels(double min_branch_weight, std::int32_t row_count,
                                  std::int32_t cells, const double* rows, double* running,
                                  std::int32_t* cuts, std::int32_t max_cuts,
                                  double distance_threshold, std::int32_t method,
                                  std::int32_t score_code) {
  const OrderedCells view{rows == nullptr ? nullptr : rows + 1,
                          static_cast<std::int64_t>(cells) + 1, 1};
  return group_ordered_cells(min_branch_weight, row_count, cells, view, running, cuts, max_cuts,
                             distance_threshold, method, score_code);
}

}  // namespace gx
