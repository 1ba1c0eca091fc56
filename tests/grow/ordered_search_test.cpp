// Contiguous grouping of ordered rows, against brute-force oracles that
// score every group from its own rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/score_code.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "grow/ordered_search.h"

namespace gx {
namespace {

using Cuts = std::vector<std::int32_t>;

// Rows as the search receives them: a key, then the cells.
struct Rows {
  std::int32_t count = 0;
  std::int32_t cells = 0;
  std::vector<double> data;

  double cell(std::int32_t row, std::int32_t j) const { return data[row * (cells + 1) + 1 + j]; }
};

Rows level_rows(std::initializer_list<std::vector<double>> list) {
  Rows r;
  for (const auto& row : list) {
    r.cells = static_cast<std::int32_t>(row.size());
    r.data.push_back(static_cast<double>(r.count++));
    r.data.insert(r.data.end(), row.begin(), row.end());
  }
  return r;
}

struct Result {
  std::int32_t count = 0;
  Cuts cuts;
};

Result search(const Rows& rows, std::int32_t most, std::int32_t method, std::int32_t code,
              double least, double threshold = 0.0) {
  std::vector<double> running(rows.data.size(), -7.0);
  std::vector<std::int32_t> cuts(static_cast<std::size_t>(2 * std::max(most, 1)), -9);
  Result r;
  r.count = group_ordered_levels(least, rows.count, rows.cells, rows.data.data(), running.data(),
                                 cuts.data(), most, threshold, method, code);
  r.cuts.assign(cuts.begin(), cuts.begin() + std::max(r.count, 0));
  // Nothing past the most cuts possible is written.
  for (std::size_t i = static_cast<std::size_t>(std::max(std::min(rows.count - 1, most), 0));
       i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i], -9) << "entry " << i;
  }
  return r;
}

std::string show(const Cuts& cuts) {
  std::string s = "(";
  for (std::size_t i = 0; i < cuts.size(); ++i) s += (i ? "," : "") + std::to_string(cuts[i]);
  return s + ")";
}

// ---------------------------------------------------------------- oracles

bool moment_code(std::int32_t code) { return code == SCORE_SSE || code == SCORE_F_TEST; }

// Cell j of the rows from .. to, summed from the rows themselves.
double group_cell(const Rows& r, std::int32_t from, std::int32_t to, std::int32_t j) {
  double s = 0;
  for (std::int32_t i = from; i <= to; ++i) s += r.cell(i, j);
  return s;
}

std::vector<double> group_cells(const Rows& r, std::int32_t from, std::int32_t to) {
  std::vector<double> g(static_cast<std::size_t>(r.cells));
  for (std::int32_t j = 0; j < r.cells; ++j) g[j] = group_cell(r, from, to, j);
  return g;
}

double weight_of(const std::vector<double>& g, bool moments) {
  if (moments) return g[0];
  double w = 0;
  for (double c : g) w += c;
  return w;
}

// The visiting order of the exhaustive enumeration, written from its rule:
// the lowest cut that can rise without meeting the next one rises, and the
// ones below it start again from 0, 1, ....
std::vector<Cuts> cut_sets_in_order(std::int32_t rows, std::int32_t l) {
  std::vector<Cuts> out;
  Cuts c(static_cast<std::size_t>(l));
  for (std::int32_t i = 0; i < l; ++i) c[i] = i;
  for (;;) {
    out.push_back(c);
    std::int32_t z = 0;
    while (z < l - 1 && !(c[z] + 1 < c[z + 1])) ++z;
    if (z == l - 1 && c[l - 1] == rows - 2) return out;
    ++c[z];
    for (std::int32_t i = 0; i < z; ++i) c[i] = i;
  }
}

// The score of one set of cuts: every group's term from its own rows, the
// terms added from the last group to the first (the routine's declared
// order of addition, which fixes the last bits of equal scores); false when
// a group rejects the set.
bool oracle_set_score(const Rows& r, const Cuts& set, std::int32_t code, double least,
                      double& score) {
  const bool moments = moment_code(code);
  const std::vector<double> all = group_cells(r, 0, r.count - 1);
  const double n_all = weight_of(all, moments);
  const std::int32_t l = static_cast<std::int32_t>(set.size());
  std::vector<double> terms, withins;
  for (std::int32_t g = 0; g <= l; ++g) {
    const std::int32_t from = g == 0 ? 0 : set[g - 1] + 1;
    const std::int32_t to = g == l ? r.count - 1 : set[g];
    const std::vector<double> n = group_cells(r, from, to);
    const double w = weight_of(n, moments);
    double term = 0, within = 0;
    switch (code) {
      case SCORE_CHI_SQUARE:
        if (!(w > 0) || !(n_all > 0)) return false;
        for (std::int32_t j = 0; j < r.cells; ++j) {
          if (!(all[j] > 0)) continue;
          const double d = all[j] * w - n_all * n[j];
          term += d * d / (all[j] * w);
        }
        break;
      case SCORE_F_TEST: {
        if (!(w > 0) || !(n_all > 0)) return false;
        const double m = n[1] / w;
        const double d = m - all[1] / all[0];
        term = w * d * d;
        within = n[2] - w * m * m;
        break;
      }
      case SCORE_SSE:
        if (w > 0) term = n[2] - n[1] * n[1] / w;
        break;
      case SCORE_GINI:
        if (w > 0) {
          double sq = 0;
          for (double c : n) sq += c * c;
          term = -sq / w;
        }
        break;
      default:
        if (w > 0) {
          double bits = 0;
          for (double c : n) {
            if (c > 0) bits += c * log2_exact(c / w);
          }
          term = -bits;
        }
    }
    if (w < least) return false;
    terms.push_back(term);
    withins.push_back(within);
  }
  double sum = 0, within = 0;
  for (std::int32_t g = l; g >= 0; --g) {
    sum = terms[g] + sum;
    within = withins[g] + within;
  }
  if (code == SCORE_F_TEST) {
    if (!(within > 0)) return false;
    score = sum / within;
  } else {
    score = sum;
  }
  return true;
}

bool larger_better(std::int32_t code) { return code == SCORE_CHI_SQUARE || code == SCORE_F_TEST; }

// The first best set over every set of 1 .. most cuts.
Result oracle_exhaustive(const Rows& r, std::int32_t most, std::int32_t code, double least) {
  Result best;
  bool found = false;
  double best_score = 0;
  for (std::int32_t l = 1; l <= std::min(most, r.count - 1); ++l) {
    for (const Cuts& set : cut_sets_in_order(r.count, l)) {
      double s = 0;
      if (!oracle_set_score(r, set, code, least, s)) continue;
      if (!found || (larger_better(code) ? s > best_score : s < best_score)) {
        found = true;
        best_score = s;
        best = {l, set};
      }
    }
  }
  return best;
}

// The value of cutting rows from .. to after row k, from the two parts'
// own rows; the missing value when there is none.
double oracle_cut_value(const Rows& r, std::int32_t from, std::int32_t k, std::int32_t to,
                        std::int32_t code, double u, double w_lo, double w_up) {
  const std::vector<double> lo = group_cells(r, from, k);
  const std::vector<double> up = group_cells(r, k + 1, to);
  switch (code) {
    case SCORE_GINI: {
      double a = 0, b = 0;
      for (std::int32_t j = 0; j < r.cells; ++j) {
        if (lo[j] > 0) a += lo[j] * lo[j];
        if (up[j] > 0) b += up[j] * up[j];
      }
      return 1.0 - (a / w_lo + b / w_up) / u;
    }
    case SCORE_SSE: {
      double sse = 0;
      if (w_lo > 0) sse += lo[2] - lo[1] * lo[1] / w_lo;
      if (w_up > 0) sse += up[2] - up[1] * up[1] / w_up;
      return sse / u;
    }
    case SCORE_CHI_SQUARE: {
      double z = 0, y = 0;
      for (std::int32_t j = 0; j < r.cells; ++j) {
        z += lo[j];
        y += up[j];
      }
      if (!(z > 0) || !(y > 0)) return kMissing;
      const double n = z + y;
      double s = 0;
      for (std::int32_t j = 0; j < r.cells; ++j) {
        const double q = lo[j] + up[j];
        if (!(q > 0)) continue;
        const double a = z * q - lo[j] * n;
        const double b = y * q - up[j] * n;
        s += a * a / (z * q) + b * b / (y * q);
      }
      return s / n;
    }
    case SCORE_F_TEST: {
      if (!(w_lo > 0) || !(w_up > 0)) return kMissing;
      const double m_lo = lo[1] / w_lo, m_up = up[1] / w_up;
      const double w = w_lo + w_up;
      const double m = (lo[1] + up[1]) / w;
      const double ssw = lo[2] + up[2] - w_lo * m_lo * m_lo - w_up * m_up * m_up;
      if (!(ssw > 0)) return kMissing;
      const double d_lo = m_lo - m, d_up = m_up - m;
      return (w - 1) * (w_lo * d_lo * d_lo + w_up * d_up * d_up) / ssw;
    }
    default: {
      double a = 0, b = 0;
      for (std::int32_t j = 0; j < r.cells; ++j) {
        if (lo[j] > 0) a += lo[j] * log2_exact(lo[j] / w_lo);
        if (up[j] > 0) b += up[j] * log2_exact(up[j] / w_up);
      }
      return (-a - b) / u;
    }
  }
}

// The best single cut of every pass, merged into the cuts, until `most`
// cuts or no candidate; `distance` scores positions by the largest gap
// between the levels' cumulative shares instead.
Result oracle_sequential(const Rows& r, std::int32_t most, std::int32_t code, double least,
                         bool distance, double threshold) {
  const bool moments = moment_code(code);
  Result out;
  most = std::min(most, r.count - 1);
  if (!distance && !(weight_of(group_cells(r, 0, r.count - 1), moments) > 0)) return out;
  for (;;) {
    std::int32_t chosen = -1;
    double best = 0;
    for (std::int32_t k = 0; k <= r.count - 2; ++k) {
      if (std::find(out.cuts.begin(), out.cuts.end(), k) != out.cuts.end()) continue;
      std::int32_t from = 0, to = r.count - 1;
      for (std::int32_t c : out.cuts) {
        if (c < k) from = std::max(from, c + 1);
        if (c > k) to = std::min(to, c);
      }
      const double u = weight_of(group_cells(r, from, to), moments);
      const double w_lo = weight_of(group_cells(r, from, k), moments);
      const double w_up = u - w_lo;
      if (w_lo < least || w_up < least) continue;
      double v = 0;
      if (distance) {
        const std::vector<double> x = group_cells(r, from, k), t = group_cells(r, from, to);
        bool any = false;
        double hi = 0, lo = 0;
        for (std::int32_t j = 0; j < r.cells; ++j) {
          if (!(t[j] > 0)) continue;
          const double share = x[j] / t[j];
          hi = any ? std::max(hi, share) : share;
          lo = any ? std::min(lo, share) : share;
          any = true;
        }
        if (!any || !(hi > 0)) continue;
        v = hi - lo;
      } else {
        v = oracle_cut_value(r, from, k, to, code, u, w_lo, w_up);
        if (is_missing(v)) continue;
      }
      const bool larger = distance || larger_better(code);
      if (chosen < 0 || (larger ? v > best : v < best)) {
        chosen = k;
        best = v;
      }
    }
    if (chosen < 0 || (distance && best < threshold)) return out;
    out.cuts.insert(std::upper_bound(out.cuts.begin(), out.cuts.end(), chosen), chosen);
    out.count = static_cast<std::int32_t>(out.cuts.size());
    if (out.count == most) return out;
  }
}

// Random rows with integer weights and integer targets, so that every sum
// of cells is exact: level rows of 2 to 4 cells, or moment rows of a few
// weighted observations.
// Level rows of 2 to 4 cells (or `cells` when above 0), or moment rows.
Rows random_rows(std::mt19937& rng, std::int32_t count, bool moments, std::int32_t cells = 0) {
  Rows r;
  r.count = count;
  if (moments) {
    r.cells = 4;
  } else {
    r.cells = cells > 0 ? cells : std::uniform_int_distribution<std::int32_t>(2, 4)(rng);
  }
  std::uniform_int_distribution<int> small(0, 4);
  for (std::int32_t i = 0; i < count; ++i) {
    r.data.push_back(static_cast<double>(i));
    const bool empty = small(rng) == 0 && small(rng) == 0;
    if (moments) {
      double w = 0, s = 0, q = 0, n = 0;
      const int obs = empty ? 0 : 1 + small(rng) % 3;
      for (int o = 0; o < obs; ++o) {
        const double wt = 1 + small(rng) % 3;
        const double y = small(rng) - 2 + (small(rng) == 4 ? 5 : 0);
        w += wt;
        s += wt * y;
        q += wt * y * y;
        n += 1;
      }
      r.data.insert(r.data.end(), {w, s, q, n});
    } else {
      for (std::int32_t j = 0; j < r.cells; ++j) r.data.push_back(empty ? 0.0 : small(rng));
    }
  }
  return r;
}

// ---------------------------------------------------------------- enumeration

TEST(OrderedSearch, VisitingOrderOfTheEnumeration) {
  const std::vector<Cuts> want = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}};
  EXPECT_EQ(cut_sets_in_order(5, 2), want);
  for (std::int32_t rows = 2; rows <= 9; ++rows) {
    std::size_t choose = 1;
    for (std::int32_t l = 1; l < rows; ++l) {
      choose = choose * static_cast<std::size_t>(rows - l) / static_cast<std::size_t>(l);
      EXPECT_EQ(cut_sets_in_order(rows, l).size(), choose) << rows << " " << l;
    }
  }
}

TEST(OrderedSearch, PureOneCutBeatsPureTwoCuts) {
  // Under entropy every division into pure groups scores 0; the one-cut set
  // is visited first.
  const Rows r = level_rows({{5, 0}, {5, 0}, {0, 5}, {0, 5}, {0, 5}});
  const Result got = search(r, 2, 0, SCORE_ENTROPY, 1.0);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.cuts, Cuts{1});
}

TEST(OrderedSearch, ExhaustiveMatchesTheOracle) {
  std::mt19937 rng(20240611);
  const std::int32_t codes[] = {SCORE_ENTROPY, SCORE_GINI, SCORE_FAST_CHAID, SCORE_CHI_SQUARE,
                                SCORE_SSE, SCORE_F_TEST, 9};
  const double leasts[] = {0.5, 1.0, 3.0, 6.0};
  int divided = 0;
  for (int trial = 0; trial < 400; ++trial) {
    for (std::int32_t code : codes) {
      const std::int32_t count = std::uniform_int_distribution<std::int32_t>(3, 9)(rng);
      const Rows r = random_rows(rng, count, moment_code(code));
      const std::int32_t most = std::uniform_int_distribution<std::int32_t>(2, 6)(rng);
      const double least = leasts[trial % 4];
      const Result want = oracle_exhaustive(r, most, code, least);
      const Result got = search(r, most, 0, code, least);
      ASSERT_EQ(got.count, want.count) << "code " << code << " trial " << trial;
      ASSERT_EQ(got.cuts, want.cuts) << "code " << code << " trial " << trial << " want "
                                     << show(want.cuts) << " got " << show(got.cuts);
      if (got.count > 1) ++divided;
    }
  }
  EXPECT_GT(divided, 200);  // the tables are not trivial
}

TEST(OrderedSearch, ExhaustiveOverManyRowsMatchesTheOracle) {
  // More rows than the routine forms every group's term in advance for.
  std::mt19937 rng(33);
  const std::int32_t codes[] = {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE, SCORE_SSE,
                                SCORE_F_TEST};
  for (int trial = 0; trial < 6; ++trial) {
    for (std::int32_t code : codes) {
      const std::int32_t count = std::uniform_int_distribution<std::int32_t>(31, 40)(rng);
      const Rows r = random_rows(rng, count, moment_code(code));
      const std::int32_t most = trial == 0 ? 3 : 2;
      const Result want = oracle_exhaustive(r, most, code, 2.0);
      const Result got = search(r, most, 0, code, 2.0);
      ASSERT_EQ(got.cuts, want.cuts) << "code " << code << " rows " << count;
      ASSERT_EQ(got.count, want.count);
    }
  }
}

TEST(OrderedSearch, ExhaustiveOverWideLevelRowsMatchesTheOracle) {
  // Level rows of many target levels, on both sides of the width up to
  // which the entropy terms are formed in batches.
  std::mt19937 rng(4242);
  const std::int32_t codes[] = {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE};
  for (std::int32_t cells : {5, 7, 8, 9, 12}) {
    for (int trial = 0; trial < 40; ++trial) {
      for (std::int32_t code : codes) {
        const std::int32_t count = std::uniform_int_distribution<std::int32_t>(3, 12)(rng);
        const Rows r = random_rows(rng, count, false, cells);
        const std::int32_t most = std::uniform_int_distribution<std::int32_t>(2, 4)(rng);
        const double least = trial % 2 == 0 ? 1.0 : 4.0;
        const Result want = oracle_exhaustive(r, most, code, least);
        const Result got = search(r, most, 0, code, least);
        ASSERT_EQ(got.count, want.count) << "code " << code << " cells " << cells;
        ASSERT_EQ(got.cuts, want.cuts) << "code " << code << " cells " << cells << " want "
                                       << show(want.cuts) << " got " << show(got.cuts);
      }
    }
  }
}

// ---------------------------------------------------------------- divisions

TEST(OrderedSearch, SequentialDivisionMatchesTheOracle) {
  std::mt19937 rng(77);
  const std::int32_t codes[] = {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE, SCORE_SSE,
                                SCORE_F_TEST, 9};
  int multi = 0;
  for (int trial = 0; trial < 400; ++trial) {
    for (std::int32_t code : codes) {
      const std::int32_t count = std::uniform_int_distribution<std::int32_t>(2, 9)(rng);
      const Rows r = random_rows(rng, count, moment_code(code));
      const std::int32_t most = std::uniform_int_distribution<std::int32_t>(1, 4)(rng);
      // With one cut the sequential division serves method 0 as well.
      const std::int32_t method = most == 1 ? trial % 2 : 1 + trial % 3;
      const double least = 1.0 + trial % 3;
      const Result want = oracle_sequential(r, most, code, least, false, 0.0);
      const Result got = search(r, most, method, code, least);
      ASSERT_EQ(got.cuts, want.cuts) << "code " << code << " trial " << trial;
      ASSERT_EQ(got.count, want.count);
      if (got.count > 1) ++multi;
    }
  }
  EXPECT_GT(multi, 100);
}

TEST(OrderedSearch, DistanceDivisionMatchesTheOracle) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 1000; ++trial) {
    const std::int32_t count = std::uniform_int_distribution<std::int32_t>(2, 9)(rng);
    const Rows r = random_rows(rng, count, false);
    const std::int32_t most = std::uniform_int_distribution<std::int32_t>(1, 5)(rng);
    const double threshold = (trial % 5) * 0.15;
    const double least = 1.0 + trial % 2;
    const std::int32_t code = trial % 3 == 0 ? 3 : SCORE_FAST_CHAID;
    const Result want = oracle_sequential(r, most, code, least, true, threshold);
    const Result got = search(r, most, most == 1 ? 0 : 2, code, least, threshold);
    ASSERT_EQ(got.cuts, want.cuts) << "trial " << trial;
  }
}

TEST(OrderedSearch, DistanceDivisionExamples) {
  const Rows r = level_rows({{10, 0}, {10, 0}, {0, 10}, {0, 10}});
  // The first pass cuts after row 1 (distance 1); then every segment holds
  // one level and every distance is 0.
  EXPECT_EQ(search(r, 3, 2, SCORE_FAST_CHAID, 1.0, 0.5).cuts, Cuts{1});
  // A threshold of 0 divides until no position qualifies or K' is reached;
  // of equal distances the lowest position wins.
  EXPECT_EQ(search(r, 3, 2, SCORE_FAST_CHAID, 1.0, 0.0).cuts, (Cuts{0, 1, 2}));
  EXPECT_EQ(search(r, 2, 2, SCORE_FAST_CHAID, 1.0, 0.0).cuts, (Cuts{0, 1}));
  EXPECT_EQ(search(r, 3, 2, SCORE_FAST_CHAID, 15.0, 0.0).cuts, Cuts{1});
  // Two rows: the only cut, made when its distance reaches the threshold.
  const Rows two = level_rows({{3, 1}, {1, 3}});
  EXPECT_EQ(search(two, 1, 2, SCORE_FAST_CHAID, 1.0, 0.5).cuts, Cuts{0});
  EXPECT_EQ(search(two, 1, 2, SCORE_FAST_CHAID, 1.0, 0.51).count, 0);
}

// ---------------------------------------------------------------- weights

TEST(OrderedSearch, LeastGroupWeight) {
  // Best under Gini: three pure-ish groups (0, 1), the middle one weighing 2.
  const Rows r = level_rows({{4, 0}, {1, 1}, {0, 4}});
  for (std::int32_t method : {0, 1}) {
    EXPECT_EQ(search(r, 2, method, SCORE_GINI, 2.0).cuts, (Cuts{0, 1})) << method;
    EXPECT_EQ(search(r, 2, method, SCORE_GINI, 2.5).count, 1) << method;
    EXPECT_EQ(search(r, 2, method, SCORE_GINI, 7.0).count, 0) << method;
  }
  // Of the one-cut sets (0) and (1), which tie, the first.
  EXPECT_EQ(search(r, 2, 0, SCORE_GINI, 2.5).cuts, Cuts{0});
}

TEST(OrderedSearch, EmptyGroupsAreRejected) {
  // A weightless middle row: a set that leaves it alone is never chosen,
  // also when the least weight is 0 or below.
  const Rows r = level_rows({{5, 0}, {0, 0}, {0, 5}});
  Rows m;
  m.count = 3;
  m.cells = 4;
  m.data = {0, 5, 5, 7, 5, 1, 0, 0, 0, 0, 2, 5, 25, 127, 5};  // spread within each
  for (double least : {1.0, 0.0, -3.0}) {
    EXPECT_EQ(search(r, 2, 0, SCORE_CHI_SQUARE, least).cuts, Cuts{0}) << least;
    EXPECT_EQ(search(m, 2, 0, SCORE_F_TEST, least).cuts, Cuts{0}) << least;
    for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI}) {
      EXPECT_EQ(search(r, 2, 0, code, least).cuts, Cuts{0}) << least;
      EXPECT_EQ(search(r, 2, 1, code, least).cuts, Cuts{0}) << least;
    }
  }
}

TEST(OrderedSearch, WeightlessRowsFallIntoTheUpperGroup) {
  const Rows r = level_rows({{5, 0}, {0, 0}, {0, 0}, {0, 5}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    for (std::int32_t method : {0, 1}) {
      EXPECT_EQ(search(r, 1, method, code, 1.0).cuts, Cuts{0}) << code;
      EXPECT_EQ(search(r, 3, method, code, 1.0).cuts, Cuts{0}) << code << " " << method;
    }
  }
  EXPECT_EQ(search(r, 3, 2, SCORE_FAST_CHAID, 1.0, 0.5).cuts, Cuts{0});
}

TEST(OrderedSearch, NothingWeighsNothingAtTheEdges) {
  // Weightless rows at both ends, least weight 0: a part of weight 0 is no
  // candidate (it would divide 0 by 0), so one cut between the classes.
  const Rows r = level_rows({{0, 0}, {5, 0}, {0, 5}, {0, 0}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE}) {
    EXPECT_EQ(search(r, 3, 1, code, 0.0).cuts, Cuts{1}) << code;
    EXPECT_EQ(search(r, 3, 0, code, 0.0).cuts, Cuts{1}) << code;
  }
  EXPECT_EQ(search(r, 3, 2, SCORE_FAST_CHAID, 0.0, 0.0).cuts, Cuts{1});
  // No weight at all: nothing to divide.
  const Rows none = level_rows({{0, 0}, {0, 0}, {0, 0}});
  for (std::int32_t method : {0, 1, 2}) {
    EXPECT_EQ(search(none, 2, method, SCORE_GINI, 0.0).count, 0);
    EXPECT_EQ(search(none, 2, method, SCORE_FAST_CHAID, 0.0).count, 0);
  }
}

TEST(OrderedSearch, SequentialDivisionKeepsCuttingUpToTheLimit) {
  // No improvement test: with pure groups the division still cuts, lowest
  // position first, until K' cuts.
  const Rows r = level_rows({{3, 0}, {3, 0}, {0, 3}, {0, 3}, {0, 3}});
  EXPECT_EQ(search(r, 3, 1, SCORE_GINI, 1.0).cuts, (Cuts{0, 1, 2}));
  EXPECT_EQ(search(r, 1, 1, SCORE_GINI, 1.0).cuts, Cuts{1});
}

// ---------------------------------------------------------------- bad input

TEST(OrderedSearch, NothingToDivideWritesNothing) {
  const Rows one = level_rows({{4, 1}});
  const Rows two = level_rows({{4, 1}, {1, 4}});
  std::vector<double> running(two.data.size(), -7.0);
  std::int32_t cuts[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
  struct Call {
    const Rows* rows;
    std::int32_t count;
    std::int32_t cells;
    std::int32_t most;
    std::int32_t code;
  };
  const Call calls[] = {
      {&one, 1, 2, 3, SCORE_GINI},  {&two, 2, 2, 0, SCORE_GINI}, {&two, 2, 2, -1, SCORE_GINI},
      {&two, 0, 2, 3, SCORE_GINI},  {&two, -5, 2, 3, SCORE_GINI}, {&two, 2, 0, 3, SCORE_GINI},
      {&two, 2, -1, 3, SCORE_GINI}, {&two, 2, 2, 3, SCORE_SSE},   {&two, 2, 2, 3, SCORE_F_TEST},
  };
  for (const Call& c : calls) {
    for (std::int32_t method : {0, 1}) {
      EXPECT_EQ(group_ordered_levels(1.0, c.count, c.cells, c.rows->data.data(), running.data(),
                                     cuts, c.most, 0.0, method, c.code),
                0);
    }
  }
  for (double v : running) EXPECT_EQ(v, -7.0);
  for (std::int32_t v : cuts) EXPECT_EQ(v, -9);
  EXPECT_EQ(group_ordered_levels(1.0, 2, 2, nullptr, running.data(), cuts, 1, 0, 1, 0), 0);
  EXPECT_EQ(group_ordered_levels(1.0, 2, 2, two.data.data(), nullptr, cuts, 1, 0, 1, 0), 0);
  EXPECT_EQ(group_ordered_levels(1.0, 2, 2, two.data.data(), running.data(), nullptr, 1, 0, 1, 0),
            0);
}

TEST(OrderedSearch, RunningSumsLeaveTheKeys) {
  const Rows r = level_rows({{1, 2}, {3, 4}, {5, 6}});
  std::vector<double> running(r.data.size(), -7.0);
  std::int32_t cuts[4];
  group_ordered_levels(1.0, 3, 2, r.data.data(), running.data(), cuts, 2, 0.0, 1, SCORE_GINI);
  EXPECT_EQ(running, (std::vector<double>{-7, 1, 2, -7, 4, 6, -7, 9, 12}));
}

TEST(OrderedSearch, CellsThatAreNotNumbersGiveNoCut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Rows r = level_rows({{5, 0}, {nan, 1}, {0, 5}, {0, 5}});
  for (std::int32_t code : {SCORE_ENTROPY, SCORE_GINI, SCORE_CHI_SQUARE, SCORE_FAST_CHAID}) {
    for (std::int32_t method : {0, 1}) {
      EXPECT_EQ(search(r, 2, method, code, 1.0).count, 0) << code << " " << method;
    }
  }
  Rows m;
  m.count = 2;
  m.cells = 4;
  m.data = {0, 2, 2, 4, 2, 1, 2, nan, 10, 2};
  for (std::int32_t code : {SCORE_SSE, SCORE_F_TEST}) {
    EXPECT_EQ(search(m, 1, 1, code, 1.0).count, 0) << code;
  }
}

// The cells read in place, planes of one cell each (counts) or entries of
// four cells side by side (moments), give the cuts and the running sums of
// the same cells as key-led rows, bit for bit, on weights that round.
TEST(OrderedSearchInPlace, SameCutsAndSumsAsKeyLedRows) {
  struct Case {
    std::int32_t code;
    std::int32_t cells;
  };
  const Case cases[] = {{SCORE_GINI, 2},       {SCORE_GINI, 3},   {SCORE_ENTROPY, 2},
                        {SCORE_CHI_SQUARE, 3}, {SCORE_SSE, 4},    {SCORE_F_TEST, 4},
                        {SCORE_FAST_CHAID, 2}};
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> weight(0.0, 3.0);
  for (const Case& c : cases) {
    const bool moments = moment_code(c.code);
    for (const std::int32_t count : {2, 7, 40}) {
      // The table: `count` entries after 3 that the search must not read.
      const std::int32_t skip = 3;
      const std::int32_t total = skip + count + 2;
      std::vector<double> table(static_cast<std::size_t>(total * c.cells));
      for (std::int32_t e = 0; e < total; ++e) {
        const double w = weight(gen);
        const double y = weight(gen) * 1.7;
        for (std::int32_t j = 0; j < c.cells; ++j) {
          const double v = moments ? (j == 0 ? w : j == 1 ? w * y : j == 2 ? w * y * y : 1.0)
                                   : weight(gen);
          table[static_cast<std::size_t>(moments ? e * 4 + j : j * total + e)] = v;
        }
      }
      Rows rows;
      rows.count = count;
      rows.cells = c.cells;
      for (std::int32_t r = 0; r < count; ++r) {
        rows.data.push_back(static_cast<double>(r));
        for (std::int32_t j = 0; j < c.cells; ++j) {
          const std::int32_t e = skip + r;
          rows.data.push_back(table[static_cast<std::size_t>(moments ? e * 4 + j : j * total + e)]);
        }
      }
      const OrderedCells view = moments ? OrderedCells{table.data() + skip * 4, 4, 1}
                                        : OrderedCells{table.data() + skip, 1, total};
      for (const std::int32_t method : {0, 1}) {
        for (const std::int32_t most : {1, 3}) {
          const std::string where = "code " + std::to_string(c.code) + " cells " +
                                    std::to_string(c.cells) + " rows " + std::to_string(count) +
                                    " method " + std::to_string(method) + " most " +
                                    std::to_string(most);
          std::vector<double> running_rows(rows.data.size(), 0.0);
          std::vector<double> running_cells(rows.data.size(), 0.0);
          std::vector<std::int32_t> cuts_rows(8, -1);
          std::vector<std::int32_t> cuts_cells(8, -1);
          const std::int32_t by_rows =
              group_ordered_levels(0.5, count, c.cells, rows.data.data(), running_rows.data(),
                                   cuts_rows.data(), most, 0.1, method, c.code);
          const std::int32_t by_cells =
              group_ordered_cells(0.5, count, c.cells, view, running_cells.data(),
                                  cuts_cells.data(), most, 0.1, method, c.code);
          EXPECT_EQ(by_cells, by_rows) << where;
          EXPECT_EQ(cuts_cells, cuts_rows) << where;
          EXPECT_EQ(running_cells, running_rows) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace gx
