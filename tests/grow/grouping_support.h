// Level tables, exact-size buffers and a from-scratch scorer for the level
// grouping tests. Buffers are sized exactly to the routine's contract, so a
// write past one shows under the sanitizer build.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "data/model.h"
#include "data/score_code.h"
#include "grow/level_grouping.h"

namespace gx::grouping_test {

// n rows of cells + 1 doubles, element 0 the row's level index.
struct LevelTable {
  std::int32_t n = 0;
  std::int32_t cells = 0;
  std::vector<double> rows;

  const double* cells_of(std::int32_t r) const {
    return rows.data() + static_cast<std::size_t>(r) * (cells + 1) + 1;
  }
};

inline LevelTable make_table(const std::vector<std::vector<double>>& cells) {
  LevelTable t;
  t.n = static_cast<std::int32_t>(cells.size());
  t.cells = t.n > 0 ? static_cast<std::int32_t>(cells[0].size()) : 0;
  for (std::int32_t r = 0; r < t.n; ++r) {
    t.rows.push_back(static_cast<double>(r));
    t.rows.insert(t.rows.end(), cells[r].begin(), cells[r].end());
  }
  return t;
}

// One observation of an interval target: its weight and value.
struct Obs {
  double w;
  double y;
};

// Moment rows (sum of weights, weighted sum, weighted sum of squares, row
// count) of the observations of each level.
inline LevelTable make_moment_table(const std::vector<std::vector<Obs>>& levels) {
  std::vector<std::vector<double>> cells;
  for (const auto& obs : levels) {
    std::vector<double> m(4, 0.0);
    for (const Obs& o : obs) {
      m[0] += o.w;
      m[1] += o.w * o.y;
      m[2] += o.w * o.y * o.y;
      m[3] += 1.0;
    }
    cells.push_back(m);
  }
  return make_table(cells);
}

inline std::unique_ptr<ModelContext> model_with_min_weight(double min_weight) {
  auto model = std::make_unique<ModelContext>();
  model->params.min_branch_weight = min_weight;
  return model;
}

struct Grouping {
  std::int32_t result = 0;
  std::vector<std::uint8_t> groups;  // bytes 0 to n - 1 of the group map
  LevelGroupingTrace trace;
};

inline Grouping run_grouping(const LevelTable& t, int limit, std::uint32_t method,
                             std::int32_t code, double min_weight) {
  const auto model = model_with_min_weight(min_weight);
  const std::size_t width = static_cast<std::size_t>(t.cells) + 1;
  const std::size_t n = static_cast<std::size_t>(std::max(t.n, 0));
  const int h = std::max(1, std::min(limit, t.n));
  std::vector<double> work((n + 1) * width, -7.0);
  std::vector<std::uint8_t> map(2 * n, 0xEE);
  std::vector<std::uint8_t> radix(n, 0xEE);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(h), -7);
  Grouping g;
  g.result = group_levels(*model, t.n, t.cells, t.rows, work, map, static_cast<std::uint8_t>(limit),
                          method, code, radix, counts, &g.trace);
  g.groups.assign(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(n));
  return g;
}

// The group numbers in use are 0 to g - 1, every one of them used.
inline bool numbered_without_gap(std::span<const std::uint8_t> labels, std::int32_t g) {
  std::vector<bool> used(256, false);
  for (std::uint8_t l : labels) used[l] = true;
  for (int k = 0; k < 256; ++k) {
    if (used[k] != (k < g)) return false;
  }
  return true;
}

// ---- the from-scratch scorer ----

struct Scored {
  bool acceptable = true;
  double score = 0.0;
  std::int32_t groups = 0;
};

// Scores a labeling from its group sums, with the acceptance rules: no gap
// in the group numbers, no non-empty group below the minimum weight, and
// for the test codes weight in every non-empty group and (F) a positive
// within sum of squares. Impurity codes: the sum over groups of
// N_g x impurity (entropy in bits, Gini as -(sum x^2) / N_g, SSE);
// code 4: N times Pearson's X^2; code 6: between / within sum of squares.
inline Scored score_labeling(const LevelTable& t, std::span<const std::uint8_t> labels, int h,
                             std::int32_t code, double min_weight) {
  const bool moment = score_reads_moments(code);
  const std::size_t cells = static_cast<std::size_t>(t.cells);
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(h), std::vector<double>(cells));
  std::vector<int> count(static_cast<std::size_t>(h), 0);
  std::vector<double> parent(cells, 0.0);
  for (std::int32_t r = 0; r < t.n; ++r) {
    const std::size_t g = labels[static_cast<std::size_t>(r)];
    ++count[g];
    for (std::size_t k = 0; k < cells; ++k) {
      sums[g][k] += t.cells_of(r)[k];
      parent[k] += t.cells_of(r)[k];
    }
  }
  auto weight_of = [&](const std::vector<double>& c) {
    if (moment) return c[0];
    double w = 0.0;
    for (double x : c) w += x;
    return w;
  };
  const double total = weight_of(parent);
  const bool test = code == SCORE_CHI_SQUARE || code == SCORE_F_TEST;
  Scored s;
  bool seen_empty = false;
  for (int g = 0; g < h; ++g) {
    if (count[g] == 0) {
      seen_empty = true;
      continue;
    }
    const double w = weight_of(sums[g]);
    if (seen_empty || w < min_weight || (test && !(w > 0.0))) s.acceptable = false;
    ++s.groups;
  }
  double between = 0.0;
  double within = 0.0;
  for (int g = 0; g < h; ++g) {
    if (count[g] == 0) continue;
    const std::vector<double>& c = sums[g];
    const double w = weight_of(c);
    if (!(w > 0.0)) continue;
    switch (code) {
      case SCORE_GINI: {
        double sq = 0.0;
        for (double x : c) sq += x * x;
        s.score -= sq / w;
        break;
      }
      case SCORE_SSE:
        s.score += c[2] - c[1] * c[1] / w;
        break;
      case SCORE_CHI_SQUARE:
        for (std::size_t k = 0; k < cells; ++k) {
          if (parent[k] > 0.0) {
            const double expected = w * parent[k] / total;
            s.score += (c[k] - expected) * (c[k] - expected) / expected;
          }
        }
        break;
      case SCORE_F_TEST: {
        const double mean = c[1] / w;
        const double d = mean - parent[1] / parent[0];
        between += w * d * d;
        within += c[2] - w * mean * mean;
        break;
      }
      default:
        for (double x : c) {
          if (x > 0.0) s.score -= x * std::log2(x / w);
        }
        break;
    }
  }
  if (code == SCORE_CHI_SQUARE) s.score *= total;
  if (code == SCORE_F_TEST) {
    if (within > 0.0) {
      s.score = between / within;
    } else {
      s.acceptable = false;
      s.score = 0.0;
    }
  }
  return s;
}

inline bool test_code(std::int32_t code) {
  return code == SCORE_CHI_SQUARE || code == SCORE_F_TEST;
}

// The radix of the exhaustive search: row j takes min(h, n - j) values.
inline std::vector<std::uint8_t> search_radix(int n, int h) {
  std::vector<std::uint8_t> r;
  for (int j = 0; j < n; ++j) r.push_back(static_cast<std::uint8_t>(std::min(h, n - j)));
  return r;
}

// The best labeling by brute force: every labeling in the search's Gray
// order, each scored from scratch; strictly better replaces, so the first
// of equals is kept. The start (all in group 0) is the score to beat.
struct OracleBest {
  std::int32_t result = -1;
  double start = 0.0;
  double best = 0.0;
  std::vector<std::uint8_t> labels;
};

inline OracleBest brute_force_best(const LevelTable& t, int limit, std::int32_t code,
                                   double min_weight) {
  const int h = std::min(limit, t.n);
  std::vector<std::uint8_t> labels(static_cast<std::size_t>(t.n), 0);
  const std::vector<std::uint8_t> radix = search_radix(t.n, h);
  OracleBest o;
  o.start = test_code(code) ? 0.0 : score_labeling(t, labels, h, code, min_weight).score;
  o.best = o.start;
  o.labels = labels;
  std::uint8_t direction = 0;
  std::uint8_t previous = 0;
  const std::span<std::uint8_t> positions(labels.data(), labels.size() - 1);
  while (next_gray_labeling(positions, radix, direction, previous) >= 0) {
    const Scored s = score_labeling(t, labels, h, code, min_weight);
    const bool better = test_code(code) ? s.score > o.best : s.score < o.best;
    if (s.acceptable && better) {
      o.best = s.score;
      o.result = s.groups;
      o.labels = labels;
    }
  }
  return o;
}

// |a - b| within `rel` of the larger magnitude (at least 1).
inline bool close_relative(double a, double b, double rel) {
  return std::fabs(a - b) <= rel * std::max({1.0, std::fabs(a), std::fabs(b)});
}

}  // namespace gx::grouping_test
