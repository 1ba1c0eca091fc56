// Goodness of fit at fixed seeds, 10^5 draws, alpha 10^-3: Kolmogorov-Smirnov
// against closed forms; chi-square over SciPy's percentiles (continuous laws
// without a closed form) and over SciPy's probability cells (discrete laws),
// both saved by tools/rng_fit_reference.py. A failing seed is a finding.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "prob/normal.h"
#include "rng_test_support.h"

namespace {

using rngtest::OpenStream;
using rngtest::ks_statistic;
using Draw = std::function<double(gx::RngStream*)>;

// Sample size of every test here. The expected counts and tolerances below are computed from it,
// but the critical values come from the reference file or are written as constants, so they do not
// follow a change made here.
constexpr int kDraws = 100000;
constexpr double kPi = 3.14159265358979323846;

// The parsed reference file. Each label maps to a critical value paired with its cut points or
// cells. Iteration over these maps runs in label order, and that order decides which seed each law
// is given.
struct Reference {
  double ks_critical = 0;
  std::map<std::string, std::pair<double, std::vector<double>>> quantiles;
  struct Cell {
    // Both bounds are inclusive, and -1 in either marks an open end, which the discrete test
    // replaces with the smallest or largest value drawn.
    long lo, hi;
    double p;
  };
  std::map<std::string, std::pair<double, std::vector<Cell>>> cells;
};

// The file is read once, on the first call, and later calls share the same object. If it cannot be
// opened, the critical value stays 0 and both maps stay empty, which the tests catch with their
// first assertions instead of passing over nothing.
const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    std::ifstream in(rngtest::fixture_path("fit_reference.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string kind, label;
      f >> kind >> label;
      if (kind == "K") {
        f >> r.ks_critical;
      } else if (kind == "Q") {
        double crit = 0;
        f >> crit;
        // 99 cut points divide the line into 100 bins, so the count here, the 100 counters and the
        // expected share in the percentile test have to change together.
        std::vector<double> q(99);
        for (double& v : q) f >> v;
        r.quantiles[label] = {crit, q};
      } else if (kind == "P") {
        double crit = 0;
        int n = 0;
        f >> crit >> n;
        std::vector<Reference::Cell> c(static_cast<std::size_t>(n));
        for (auto& cell : c) f >> cell.lo >> cell.hi >> cell.p;
        r.cells[label] = {crit, c};
      }
    }
    return r;
  }();
  return ref;
}

// Opens a new stream for each call, so a sample depends on its seed and law alone and not on the
// cases that ran before it.
std::vector<double> sample(std::uint32_t seed, const Draw& draw) {
  OpenStream s(seed);
  std::vector<double> x(kDraws);
  for (double& v : x) v = draw(&s.stream);
  return x;
}

class FitTest : public rngtest::RngTest {};

TEST_F(FitTest, KolmogorovSmirnovAgainstClosedForms) {
  struct Case {
    const char* what;
    Draw draw;
    std::function<double(double)> cdf;
  };
  // Row order fixes the seeds: uniform draws from 101, exponential from 102, and so on to F(2, 2)
  // at 115, so a row inserted in the middle reseeds all the rows after it. Piecewise forms must
  // meet at the join: for triangular(0.3) at x = 0.3 the left branch gives 0.09 / 0.3 = 0.3 and
  // the right 1 - 0.49 / 0.7 = 0.3.
  const Case cases[] = {
      {"uniform", [](gx::RngStream* s) { return s->slots.uniform(s); },
       [](double x) { return x; }},
      {"exponential", [](gx::RngStream* s) { return s->slots.exponential(s); },
       [](double x) { return 1 - std::exp(-x); }},
      {"normal", [](gx::RngStream* s) { return s->slots.normal(s); },
       [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }},
      {"normal (library)", [](gx::RngStream* s) { return s->slots.normal(s); },
       [](double x) { return gx::normal_cdf(x); }},
      {"lognormal", [](gx::RngStream* s) { return s->slots.lognormal(s); },
       [](double x) { return 0.5 * std::erfc(-std::log(x) / std::sqrt(2.0)); }},
      {"cauchy", [](gx::RngStream* s) { return s->slots.cauchy(s); },
       [](double x) { return 0.5 + std::atan(x) / kPi; }},
      {"weibull(2, 3)", [](gx::RngStream* s) { return s->slots.weibull(s, 2, 3); },
       [](double x) { return 1 - std::exp(-(x / 3) * (x / 3)); }},
      {"triangular(0.3)", [](gx::RngStream* s) { return s->slots.triangular(s, 0.3); },
       [](double x) { return x <= 0.3 ? x * x / 0.3 : 1 - (1 - x) * (1 - x) / 0.7; }},
      {"gamma(1)", [](gx::RngStream* s) { return s->slots.gamma(s, 1); },
       [](double x) { return 1 - std::exp(-x); }},
      {"chi-square(2)", [](gx::RngStream* s) { return s->slots.chi_square(s, 2); },
       [](double x) { return 1 - std::exp(-x / 2); }},
      {"beta(1, 3)", [](gx::RngStream* s) { return s->slots.beta(s, 1, 3); },
       [](double x) { return 1 - std::pow(1 - x, 3); }},
      {"beta(0.5, 0.5)", [](gx::RngStream* s) { return s->slots.beta(s, 0.5, 0.5); },
       [](double x) { return 2 / kPi * std::asin(std::sqrt(x)); }},
      {"t(1)", [](gx::RngStream* s) { return s->slots.t(s, 1); },
       [](double x) { return 0.5 + std::atan(x) / kPi; }},
      {"t(2)", [](gx::RngStream* s) { return s->slots.t(s, 2); },
       [](double x) { return 0.5 + x / (2 * std::sqrt(2 + x * x)); }},
      {"F(2, 2)", [](gx::RngStream* s) { return s->slots.f(s, 2, 2); },
       [](double x) { return x / (1 + x); }},
  };
  const double critical = reference().ks_critical;
  // Stops here when no critical value was loaded; otherwise every comparison below would fail
  // against 0 and hide the cause.
  ASSERT_GT(critical, 0.0);
  std::uint32_t seed = 101;
  for (const Case& c : cases) {
    const double d = ks_statistic(sample(seed++, c.draw), c.cdf);
    EXPECT_LT(d, critical) << c.what;
  }
}

TEST_F(FitTest, ChiSquareOverPercentiles) {
  // The keys have to match the labels of the reference file character for character, since they
  // are looked up with at(), which throws for an unknown label.
  const std::map<std::string, Draw> draws = {
      {"gamma_0.5", [](gx::RngStream* s) { return s->slots.gamma(s, 0.5); }},
      {"gamma_1", [](gx::RngStream* s) { return s->slots.gamma(s, 1); }},
      {"gamma_2.5", [](gx::RngStream* s) { return s->slots.gamma(s, 2.5); }},
      {"gamma_7", [](gx::RngStream* s) { return s->slots.gamma(s, 7); }},
      {"gamma_0.05", [](gx::RngStream* s) { return s->slots.gamma(s, 0.05); }},
      {"erlang_3", [](gx::RngStream* s) { return s->slots.erlang(s, 3); }},
      {"beta_0.5_0.7", [](gx::RngStream* s) { return s->slots.beta(s, 0.5, 0.7); }},
      {"beta_2_3", [](gx::RngStream* s) { return s->slots.beta(s, 2, 3); }},
      {"beta_0.5_3", [](gx::RngStream* s) { return s->slots.beta(s, 0.5, 3); }},
      {"beta_4_0.6", [](gx::RngStream* s) { return s->slots.beta(s, 4, 0.6); }},
      {"beta_1_3", [](gx::RngStream* s) { return s->slots.beta(s, 1, 3); }},
      {"beta_2.5_1", [](gx::RngStream* s) { return s->slots.beta(s, 2.5, 1); }},
      {"chisq_3", [](gx::RngStream* s) { return s->slots.chi_square(s, 3); }},
      {"chisq_0.7", [](gx::RngStream* s) { return s->slots.chi_square(s, 0.7); }},
      {"f_3_7", [](gx::RngStream* s) { return s->slots.f(s, 3, 7); }},
      {"f_0.8_5", [](gx::RngStream* s) { return s->slots.f(s, 0.8, 5); }},
      {"t_5", [](gx::RngStream* s) { return s->slots.t(s, 5); }},
      {"t_1.5", [](gx::RngStream* s) { return s->slots.t(s, 1.5); }},
  };
  // Equal sizes, together with at() finding every reference label below, mean that the two label
  // sets are the same, so no law is left out on either side.
  ASSERT_EQ(reference().quantiles.size(), draws.size());
  // Seeds follow the sorted labels and not the order of the table above: beta_0.5_0.7 comes first
  // and takes 201. A new label moves the seed of every label sorted after it.
  std::uint32_t seed = 201;
  for (const auto& [label, qc] : reference().quantiles) {
    const auto& [critical, q] = qc;
    const std::vector<double> x = sample(seed++, draws.at(label));
    std::vector<double> counts(100, 0.0);
    for (double v : x) {
      // The bin index is the number of cut points not above v: 0 below the first, 99 from the last
      // upwards. A value equal to a cut point therefore counts in the bin above it.
      counts[static_cast<std::size_t>(std::upper_bound(q.begin(), q.end(), v) - q.begin())] += 1;
    }
    // 1000 draws per bin; a bin holding 1100 adds 100 * 100 / 1000 = 10 to the statistic.
    const double expected = kDraws / 100.0;
    double stat = 0;
    for (double c : counts) stat += (c - expected) * (c - expected) / expected;
    EXPECT_LT(stat, critical) << label;
  }
}

TEST_F(FitTest, ChiSquareOverDiscreteCells) {
  const std::map<std::string, Draw> draws = {
      {"poisson_3", [](gx::RngStream* s) { return s->slots.poisson(s, 3); }},
      {"poisson_5.5", [](gx::RngStream* s) { return s->slots.poisson(s, 5.5); }},
      {"poisson_20.3", [](gx::RngStream* s) { return s->slots.poisson(s, 20.3); }},
      {"poisson_84.9", [](gx::RngStream* s) { return s->slots.poisson(s, 84.9); }},
      {"binomial_20_0.3", [](gx::RngStream* s) { return s->slots.binomial(s, 20, 0.3); }},
      {"binomial_100_0.8", [](gx::RngStream* s) { return s->slots.binomial(s, 100, 0.8); }},
      {"binomial_300_0.5", [](gx::RngStream* s) { return s->slots.binomial(s, 300, 0.5); }},
      {"geometric_0.3", [](gx::RngStream* s) { return s->slots.geometric(s, 0.3); }},
      {"geometric_0.0005", [](gx::RngStream* s) { return s->slots.geometric(s, 0.0005); }},
      {"negbin_0.4_3", [](gx::RngStream* s) { return s->slots.negative_binomial(s, 0.4, 3); }},
      {"hyper_50_20_10", [](gx::RngStream* s) { return s->slots.hypergeometric(s, 50, 20, 10); }},
      {"bernoulli_0.3", [](gx::RngStream* s) { return s->slots.bernoulli(s, 0.3); }},
  };
  ASSERT_EQ(reference().cells.size(), draws.size());
  // Sorted text order again decides the seeds: bernoulli_0.3 takes 301, and binomial_100_0.8 comes
  // before binomial_20_0.3.
  std::uint32_t seed = 301;
  for (const auto& [label, cc] : reference().cells) {
    const auto& [critical, cells] = cc;
    const std::vector<double> x = sample(seed++, draws.at(label));
    // Each value's cell, found once for every value the draws took (the
    // first cell that holds it; cells.size() for none).
    const auto [least, most] = std::minmax_element(x.begin(), x.end());
    const auto first = static_cast<long>(*least);
    // Indexed by value minus the smallest draw, so draws from 2 to 9 need 8 entries. The size
    // follows the range drawn, which can be wide for a law such as geometric_0.0005.
    std::vector<std::size_t> cell_of(static_cast<std::size_t>(static_cast<long>(*most) - first + 1), cells.size());
    const long last = first + static_cast<long>(cell_of.size()) - 1;
    // Walks the cells backwards so that where two overlap the earlier one is written last and
    // wins. The decrement inside the condition lets the unsigned index reach 0 without wrapping in
    // the body.
    for (std::size_t i = cells.size(); i-- > 0;) {
      // Clamping to the drawn range keeps k - first inside the table. A cell wholly outside it
      // writes nothing: with draws from 4 to 9, a cell from 0 to 2 gives from = 4 and to = 2.
      const long from = cells[i].lo == -1 ? first : std::max(cells[i].lo, first);
      const long to = cells[i].hi == -1 ? last : std::min(cells[i].hi, last);
      for (long k = from; k <= to; ++k) cell_of[static_cast<std::size_t>(k - first)] = i;
    }
    // The extra last counter takes values that no cell holds. It has no term in the statistic, but
    // each draw that lands there is missing from the cells' counts.
    std::vector<double> counts(cells.size() + 1, 0.0);
    for (double v : x) {
      counts[cell_of[static_cast<std::size_t>(static_cast<long>(v) - first)]] += 1;
    }
    double stat = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const double e = kDraws * cells[i].p;
      stat += (counts[i] - e) * (counts[i] - e) / e;
    }
    EXPECT_LT(stat, critical) << label;
  }
}

TEST_F(FitTest, TableFrequencies) {
  const double p[] = {0.1, 0.25, 0.05, 0.6};
  OpenStream s(401);
  // Four categories and a fifth counter for a result of 5, one past the last category. The
  // probabilities sum to 1, so that counter has to stay at 0.
  std::vector<double> counts(5, 0.0);
  for (int i = 0; i < kDraws; ++i) {
    // The table draw returns a category counted from 1, hence the subtraction.
    counts[static_cast<std::size_t>(s.stream.slots.table(&s.stream, 4, p)) - 1] += 1;
  }
  double stat = 0;
  for (int i = 0; i < 4; ++i) {
    const double e = kDraws * p[i];
    stat += (counts[i] - e) * (counts[i] - e) / e;
  }
  EXPECT_EQ(counts[4], 0.0);
  EXPECT_LT(stat, 16.266);  // chi-square, 3 df, upper 10^-3 point (published tables)
}

TEST_F(FitTest, NormalApproximationsHaveTheirMeanAndVariance) {
  struct Case {
    const char* what;
    Draw draw;
    double mean, variance;
  };
  // Means and variances are n p and n p (1 - p) for the binomial, so 1000 * 0.3 * 0.7 = 210, and
  // the rate itself for both in the Poisson.
  const Case cases[] = {
      {"binomial(1000, 0.3)", [](gx::RngStream* s) { return s->slots.binomial(s, 1000, 0.3); },
       300, 210},
      {"binomial(301, 0.5)", [](gx::RngStream* s) { return s->slots.binomial(s, 301, 0.5); },
       150.5, 75.25},
      {"poisson(85)", [](gx::RngStream* s) { return s->slots.poisson(s, 85); }, 85, 85},
      {"poisson(400)", [](gx::RngStream* s) { return s->slots.poisson(s, 400); }, 400, 400},
  };
  std::uint32_t seed = 501;
  for (const Case& c : cases) {
    const std::vector<double> x = sample(seed++, c.draw);
    double m = 0;
    for (double v : x) m += v;
    m /= kDraws;
    double var = 0;
    for (double v : x) var += (v - m) * (v - m);
    // Divides by n - 1 because the mean was estimated from the same sample.
    var /= kDraws - 1;
    // Four standard errors; the rounding of the approximations adds 1/12 at most.
    EXPECT_NEAR(m, c.mean, 4 * std::sqrt(c.variance / kDraws) + 0.01) << c.what;
    // For a nearly normal law the standard error of the sample variance is the variance times
    // sqrt(2 / n). For poisson(85) this allows about 1.52 + 0.1, where the 0.1 covers the 1/12
    // from rounding.
    EXPECT_NEAR(var, c.variance, 4 * c.variance * std::sqrt(2.0 / kDraws) + 0.1) << c.what;
  }
}

}  // namespace
