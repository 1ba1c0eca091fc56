#include "grow/ordered_search.h"

#include <algorithm>

#include "frame/util/missing.h"
#include "grow/pearson.h"
#include "grow/score_code.h"
#include "tree/impurity.h"

namespace gx {
namespace {

using impurity_detail::log2_exact_inline;

// The running sums, cell 0 of row i being the first cell after the key.
// Every quantity of the rows a + 1 .. b is row(b) - row(a), with row(-1)
// all zeros (a null pointer here).
struct Running {
  const double* first = nullptr;
  std::int64_t stride = 0;
  std::int32_t cells = 0;
  std::int32_t count = 0;

  const double* row(std::int32_t i) const { return i < 0 ? nullptr : first + i * stride; }
};

inline double diff(const double* upper, const double* lower, std::int32_t j) {
  return lower != nullptr ? upper[j] - lower[j] : upper[j];
}

// The weight of the rows between two running rows.
template <bool kMoments>
inline double span_weight(const double* upper, const double* lower, std::int32_t cells) {
  if constexpr (kMoments) {
    return diff(upper, lower, 0);
  } else {
    double w = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) w += diff(upper, lower, j);
    return w;
  }
}

// A group or part takes part only when it weighs something and at least the
// least branch weight (a NaN least weight sets no bound beyond the first).
inline bool heavy_enough(double weight, double least) {
  return weight > 0.0 && !(weight < least);
}

inline bool larger_is_better(std::int32_t code) {
  return code == SCORE_CHI_SQUARE || code == SCORE_F_TEST;
}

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
// between and within sums), and whether it lets the set stand.
struct GroupTerm {
  double term = 0.0;
  double within = 0.0;
  bool accepted = false;
};

// The totals every group of a set is scored against.
struct SetTotals {
  const double* cells = nullptr;  // the last running row
  double weight = 0.0;
  double mean = 0.0;  // moment rows
};

template <std::int32_t kCode>
GroupTerm score_group(const double* lower, const double* upper, std::int32_t cells,
                      const SetTotals& totals, double least) {
  constexpr bool kMoments = score_reads_moments(kCode);
  GroupTerm g;
  const double weight = span_weight<kMoments>(upper, lower, cells);
  if constexpr (kCode == SCORE_CHI_SQUARE) {
    if (!(weight > 0.0) || !(totals.weight > 0.0)) return g;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double t = totals.cells[j];
      if (!(t > 0.0)) continue;
      const double d = t * weight - totals.weight * diff(upper, lower, j);
      g.term += d * d / (t * weight);
    }
  } else if constexpr (kCode == SCORE_F_TEST) {
    if (!(weight > 0.0) || !(totals.weight > 0.0)) return g;
    const double mean = diff(upper, lower, 1) / weight;
    const double d = mean - totals.mean;
    g.term = weight * d * d;
    g.within = diff(upper, lower, 2) - weight * mean * mean;
  } else if constexpr (kCode == SCORE_SSE) {
    if (weight > 0.0) {
      const double s = diff(upper, lower, 1);
      g.term = diff(upper, lower, 2) - s * s / weight;
    }
  } else if constexpr (kCode == SCORE_GINI) {
    if (weight > 0.0) {
      double squares = 0.0;
      for (std::int32_t j = 0; j < cells; ++j) {
        const double n = diff(upper, lower, j);
        squares += n * n;
      }
      g.term = -squares / weight;
    }
  } else {
    if (weight > 0.0) {
      double bits = 0.0;
      for (std::int32_t j = 0; j < cells; ++j) {
        const double n = diff(upper, lower, j);
        if (n > 0.0) bits += n * log2_exact_inline(n / weight);
      }
      g.term = -bits;
    }
  }
  g.accepted = heavy_enough(weight, least);
  return g;
}

// The score of a set from its groups' terms, summed in group order; false
// when a group rejects the set.
template <std::int32_t kCode>
bool set_score(const GroupTerm* groups, std::int32_t count, double& score) {
  double sum = 0.0;
  double within = 0.0;
  for (std::int32_t g = 0; g < count; ++g) {
    if (!groups[g].accepted) return false;
    sum += groups[g].term;
    if constexpr (kCode == SCORE_F_TEST) within += groups[g].within;
  }
  if constexpr (kCode == SCORE_F_TEST) {
    if (!(within > 0.0)) return false;
    score = sum / within;
  } else {
    score = sum;
  }
  return true;
}

// Groups whose terms are kept between sets. Sets of more cuts are never
// reached: before them come at least C(64, 32), about 1.8e18, smaller sets.
inline constexpr std::int32_t kKeptGroups = 64;

// Every strictly increasing set of l cuts from 0 to R - 2, for l = 1 .. K',
// in the order (0,1), (0,2), (1,2), (0,3), ...: the lowest cut that can rise
// without meeting the next one rises and the cuts below it start again from
// 0, 1, .... Only the groups around the cuts that moved are scored again;
// the set's score still sums every group's term in group order.
// The first best set lands in cuts[0 .. l - 1]; the set being visited lives
// in cuts[K' .. 2K' - 1].
template <std::int32_t kCode>
std::int32_t enumerate_cut_sets(const Running& run, std::int32_t most, double least,
                                std::int32_t* cuts) {
  constexpr bool kMoments = score_reads_moments(kCode);
  const std::int32_t cells = run.cells;
  SetTotals totals;
  totals.cells = run.row(run.count - 1);
  totals.weight = span_weight<kMoments>(totals.cells, nullptr, cells);
  if constexpr (kMoments) totals.mean = totals.cells[1] / totals.cells[0];
  std::int32_t* set = cuts + most;
  const std::int32_t last_position = run.count - 2;
  GroupTerm kept[kKeptGroups];
  Best best{larger_is_better(kCode)};
  std::int32_t best_count = 0;
  const std::int32_t longest = std::min(most, kKeptGroups - 1);
  for (std::int32_t l = 1; l <= longest; ++l) {
    auto group = [&](std::int32_t g) {
      const double* lower = run.row(g == 0 ? -1 : set[g - 1]);
      const double* upper = run.row(g == l ? run.count - 1 : set[g]);
      return score_group<kCode>(lower, upper, cells, totals, least);
    };
    for (std::int32_t i = 0; i < l; ++i) set[i] = i;
    std::int32_t changed = l;  // groups 0 .. changed are scored again
    for (;;) {
      for (std::int32_t g = 0; g <= changed; ++g) kept[g] = group(g);
      double score = 0.0;
      const bool scored = set_score<kCode>(kept, l + 1, score);
      if (scored && best.offer(score)) {
        std::copy(set, set + l, cuts);
        best_count = l;
      }
      std::int32_t z = 0;
      while (z < l - 1 && set[z] + 1 >= set[z + 1]) ++z;
      if (z == l - 1 && set[z] >= last_position) break;
      ++set[z];
      for (std::int32_t i = 0; i < z; ++i) set[i] = i;
      changed = z + 1;
    }
  }
  return best_count;
}

// ---- sequential division ----

// The value of cutting the group lower+1 .. upper after `middle`, U being
// the group's weight and the parts weighing w_lo and w_up = U - w_lo.
template <std::int32_t kCode>
inline double cut_value(const double* lower, const double* middle, const double* upper,
                        std::int32_t cells, double group_weight, double w_lo, double w_up) {
  if constexpr (kCode == SCORE_CHI_SQUARE) {
    return pearson_two_rows([=](std::int32_t j) { return diff(middle, lower, j); },
                            [=](std::int32_t j) { return upper[j] - middle[j]; }, cells);
  } else if constexpr (kCode == SCORE_F_TEST) {
    if (!(w_lo > 0.0) || !(w_up > 0.0)) return kMissing;
    const double s_lo = diff(middle, lower, 1);
    const double s_up = upper[1] - middle[1];
    const double m_lo = s_lo / w_lo;
    const double m_up = s_up / w_up;
    const double w = w_lo + w_up;
    const double m = (s_lo + s_up) / w;
    const double ssw =
        diff(middle, lower, 2) + (upper[2] - middle[2]) - w_lo * m_lo * m_lo - w_up * m_up * m_up;
    if (!(ssw > 0.0)) return kMissing;
    const double d_lo = m_lo - m;
    const double d_up = m_up - m;
    return (w - 1.0) * (w_lo * d_lo * d_lo + w_up * d_up * d_up) / ssw;
  } else if constexpr (kCode == SCORE_SSE) {
    double sse = 0.0;
    if (w_lo > 0.0) {
      const double s = diff(middle, lower, 1);
      sse += diff(middle, lower, 2) - s * s / w_lo;
    }
    if (w_up > 0.0) {
      const double s = upper[1] - middle[1];
      sse += (upper[2] - middle[2]) - s * s / w_up;
    }
    return sse / group_weight;
  } else if constexpr (kCode == SCORE_GINI) {
    double lo = 0.0;
    double up = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double a = diff(middle, lower, j);
      const double b = upper[j] - middle[j];
      if (a > 0.0) lo += a * a;
      if (b > 0.0) up += b * b;
    }
    return 1.0 - (lo / w_lo + up / w_up) / group_weight;
  } else {
    double lo = 0.0;
    double up = 0.0;
    for (std::int32_t j = 0; j < cells; ++j) {
      const double a = diff(middle, lower, j);
      const double b = upper[j] - middle[j];
      if (a > 0.0) lo += a * log2_exact_inline(a / w_lo);
      if (b > 0.0) up += b * log2_exact_inline(b / w_up);
    }
    return (-lo - up) / group_weight;
  }
}

// Adds one cut per pass at the best position over every current group (of
// equal values the lowest position), until `most` cuts, a pass without a
// candidate, a first group without weight, or a best value that `enough`
// refuses. value(lower, middle, upper, group weight, w_lo, w_up) scores the
// cut after `middle` of the group lower+1 .. upper; both parts must pass the
// least weight. Values of different groups are compared as they stand.
template <bool kMoments, typename Value, typename Enough>
std::int32_t divide_one_cut_per_pass(const Running& run, std::int32_t most, double least,
                                     bool larger, std::int32_t* cuts, Value value,
                                     Enough enough) {
  const std::int32_t cells = run.cells;
  std::int32_t made = 0;
  for (;;) {
    Best best{larger};
    std::int32_t chosen = -1;
    for (std::int32_t g = 0; g <= made; ++g) {
      const std::int32_t a = g == 0 ? -1 : cuts[g - 1];
      const std::int32_t b = g == made ? run.count - 1 : cuts[g];
      const double* lower = run.row(a);
      const double* upper = run.row(b);
      const double group_weight = span_weight<kMoments>(upper, lower, cells);
      if (g == 0 && !(group_weight > 0.0)) return made;
      for (std::int32_t k = a + 1; k < b; ++k) {
        const double* middle = run.row(k);
        const double w_lo = span_weight<kMoments>(middle, lower, cells);
        const double w_up = group_weight - w_lo;
        if (!heavy_enough(w_lo, least) || !heavy_enough(w_up, least)) continue;
        if (best.offer(value(lower, middle, upper, group_weight, w_lo, w_up))) chosen = k;
      }
    }
    if (chosen < 0 || !enough(best.value)) return made;
    insert_cut(cuts, made, chosen);
    if (++made == most) return made;
  }
}

// The sequential division: the best single cut by the code's value.
template <std::int32_t kCode>
std::int32_t divide_by_best_cut(const Running& run, std::int32_t most, double least,
                                std::int32_t* cuts) {
  const std::int32_t cells = run.cells;
  return divide_one_cut_per_pass<score_reads_moments(kCode)>(
      run, most, least, larger_is_better(kCode), cuts,
      [cells](const double* lower, const double* middle, const double* upper, double u,
              double w_lo, double w_up) {
        return cut_value<kCode>(lower, middle, upper, cells, u, w_lo, w_up);
      },
      [](double) { return true; });
}

// ---- distance division ----

// The largest distance between the cumulative shares of the target levels
// at a position, or the missing value when the position does not qualify.
inline double share_distance(const double* lower, const double* middle, const double* upper,
                             std::int32_t cells) {
  bool any = false;
  double largest = 0.0;
  double smallest = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) {
    const double t = diff(upper, lower, j);
    if (!(t > 0.0)) continue;
    const double share = diff(middle, lower, j) / t;
    if (!any || share > largest) largest = share;
    if (!any || share < smallest) smallest = share;
    any = true;
  }
  if (!any || !(largest > 0.0)) return kMissing;
  return largest - smallest;
}

// The distance division (level rows): a cut where the largest distance
// reaches the threshold.
std::int32_t divide_by_distance(const Running& run, std::int32_t most, double least,
                                double threshold, std::int32_t* cuts) {
  const std::int32_t cells = run.cells;
  return divide_one_cut_per_pass<false>(
      run, most, least, true, cuts,
      [cells](const double* lower, const double* middle, const double* upper, double, double,
              double) { return share_distance(lower, middle, upper, cells); },
      [threshold](double distance) { return !(distance < threshold); });
}

template <std::int32_t kCode>
std::int32_t search_with(const Running& run, std::int32_t most, double least, std::int32_t method,
                         std::int32_t* cuts) {
  if (most >= 2 && method == 0) return enumerate_cut_sets<kCode>(run, most, least, cuts);
  return divide_by_best_cut<kCode>(run, most, least, cuts);
}

}  // namespace

std::int32_t group_ordered_levels(double min_branch_weight, std::int32_t row_count,
                                  std::int32_t cells, const double* rows, double* running,
                                  std::int32_t* cuts, std::int32_t max_cuts,
                                  double distance_threshold, std::int32_t method,
                                  std::int32_t score_code) {
  const std::int32_t most = std::min(row_count - 1, max_cuts);
  if (most < 1 || cells < 1 || rows == nullptr || running == nullptr || cuts == nullptr) return 0;
  if (score_reads_moments(score_code) && cells < 3) return 0;
  const std::int64_t stride = static_cast<std::int64_t>(cells) + 1;
  for (std::int32_t i = 0; i < row_count; ++i) {
    const double* row = rows + i * stride + 1;
    double* sums = running + i * stride + 1;
    const double* previous = i > 0 ? sums - stride : nullptr;
    for (std::int32_t j = 0; j < cells; ++j) sums[j] = previous != nullptr ? previous[j] + row[j] : row[j];
  }
  const Running run{running + 1, stride, cells, row_count};
  const double least = min_branch_weight;
  const bool fast_chaid = score_code == SCORE_FAST_CHAID || score_code == 3;
  if (fast_chaid && !(most >= 2 && method == 0)) {
    return divide_by_distance(run, most, least, distance_threshold, cuts);
  }
  switch (score_code) {
    case SCORE_GINI: return search_with<SCORE_GINI>(run, most, least, method, cuts);
    case SCORE_CHI_SQUARE: return search_with<SCORE_CHI_SQUARE>(run, most, least, method, cuts);
    case SCORE_SSE: return search_with<SCORE_SSE>(run, most, least, method, cuts);
    case SCORE_F_TEST: return search_with<SCORE_F_TEST>(run, most, least, method, cuts);
    default: return search_with<SCORE_ENTROPY>(run, most, least, method, cuts);
  }
}

}  // namespace gx
