// The distributions on scripted uniform numbers: values, the number of
// uniforms used, the caches and the screening of bad parameters; the array
// methods against repeated one-value calls.
#include <cmath>
#include <functional>

#include "frame/util/missing.h"
#include "rng_test_support.h"

namespace {

using rngtest::OpenStream;
using rngtest::Script;
using Draw = std::function<double(gx::RngStream*)>;

class VariatesTest : public rngtest::RngTest {};

// One draw and what it must give. A row fails on a wrong value or a wrong count of uniforms, so a
// method that reaches the right number by another path is still caught.
struct ScriptCase {
  const char* what;
  // Holds the parameters inside the lambda, so methods with different argument lists fit one
  // table.
  Draw draw;
  // The uniforms in the order the draw takes them; empty where the answer is known without one, as
  // for geometric(1) or erlang(0).
  std::vector<double> script;
  // Worked out from the script by the distribution's formula. Triangular with its peak at 0.5
  // gives 1 - sqrt(0.5 * 0.25) = 0.6464 for U = 0.75, right of the peak, and sqrt(0.5 * 0.18) =
  // 0.3 for U = 0.18, left of it.
  double value;
  // Rejected uniforms count too: the normal that first meets 0.99, 0.99 uses 4, not 2.
  std::size_t used;
};

TEST_F(VariatesTest, ScriptedUniforms) {
  // The exponent that inverts beta(1,3): 1 - 0.125^(1/3) = 0.5.
  const double third = 1.0 / 3.0;
  // The normal rows follow the polar method: 0.75 and 0.5 map to 0.5 and 0 on (-1, 1), the squared
  // radius is 0.25, and 0.5 * sqrt(-2 ln 0.25 / 0.25) = 1.6651. The pair 0.99, 0.99 maps to 0.98,
  // 0.98 with squared radius 1.92, outside the circle, so it is thrown away. Cauchy rejects the
  // same way, then returns the ratio -0.5 / 0.5 = -1. Bernoulli counts U equal to p as a hit,
  // which the rows with 0.3 and 0.31 pin down.
  const ScriptCase cases[] = {
      {"normal", [](gx::RngStream* s) { return s->slots.normal(s); }, {0.75, 0.5},
       1.6651092223153954, 2},
      {"normal rejects outside the circle", [](gx::RngStream* s) { return s->slots.normal(s); },
       {0.99, 0.99, 0.75, 0.5}, 1.6651092223153954, 4},
      {"lognormal", [](gx::RngStream* s) { return s->slots.lognormal(s); }, {0.75, 0.5},
       std::exp(1.6651092223153954), 2},
      {"triangular", [](gx::RngStream* s) { return s->slots.triangular(s, 0.5); }, {0.75},
       0.64644660940672627, 1},
      {"triangular left", [](gx::RngStream* s) { return s->slots.triangular(s, 0.5); }, {0.18},
       0.3, 1},
      {"beta(1,1) is U", [](gx::RngStream* s) { return s->slots.beta(s, 1, 1); }, {0.3}, 0.3, 1},
      {"beta(1,3) inverts", [](gx::RngStream* s) { return s->slots.beta(s, 1, 3); }, {0.125},
       1.0 - std::pow(0.125, third), 1},
      {"beta(2,1) inverts", [](gx::RngStream* s) { return s->slots.beta(s, 2, 1); }, {0.25}, 0.5,
       1},
      {"geometric(1)", [](gx::RngStream* s) { return s->slots.geometric(s, 1); }, {}, 1, 0},
      {"geometric counts trials", [](gx::RngStream* s) { return s->slots.geometric(s, 0.5); },
       {0.9, 0.7, 0.4}, 3, 3},
      {"negative binomial p = 1",
       [](gx::RngStream* s) { return s->slots.negative_binomial(s, 1, 2.5); }, {}, 0, 0},
      {"bernoulli hit", [](gx::RngStream* s) { return s->slots.bernoulli(s, 0.3); }, {0.3}, 1, 1},
      {"bernoulli miss", [](gx::RngStream* s) { return s->slots.bernoulli(s, 0.3); }, {0.31}, 0,
       1},
      {"exponential", [](gx::RngStream* s) { return s->slots.exponential(s); }, {0.25},
       2 * std::log(2.0), 1},
      {"cauchy", [](gx::RngStream* s) { return s->slots.cauchy(s); }, {0.99, 0.99, 0.75, 0.25},
       -1, 4},
      {"uniform", [](gx::RngStream* s) { return s->slots.uniform(s); }, {0.125}, 0.125, 1},
      {"gamma(1) is -ln U", [](gx::RngStream* s) { return s->slots.gamma(s, 1); }, {0.5},
       std::log(2.0), 1},
      {"erlang(0)", [](gx::RngStream* s) { return s->slots.erlang(s, 0); }, {}, 0, 0},
      {"chi-square(2)", [](gx::RngStream* s) { return s->slots.chi_square(s, 2); }, {0.5},
       2 * std::log(2.0), 1},
      {"F(2,2) from beta(1,1)", [](gx::RngStream* s) { return s->slots.f(s, 2, 2); }, {0.5}, 1,
       1},
      {"F gives 0 when its beta is 1", [](gx::RngStream* s) { return s->slots.f(s, 2, 2); },
       {1.0}, 0, 1},
      {"table", [](gx::RngStream* s) {
         // The running sums are 0.2, 0.5 and 1.0; U = 0.45 falls in the second step, and
         // categories count from 1, so the draw is 2.
         const double p[] = {0.2, 0.3, 0.5};
         return s->slots.table(s, 3, p);
       }, {0.45}, 2, 1},
      {"table short of U", [](gx::RngStream* s) {
         // These sum to 0.9 only, so U = 0.95 passes every category and the draw is one more than
         // the count, 4.
         const double p[] = {0.2, 0.3, 0.4};
         return s->slots.table(s, 3, p);
       }, {0.95}, 4, 1},
      {"table without categories", [](gx::RngStream* s) { return s->slots.table(s, 0, nullptr); },
       {0.5}, 1, 1},
      {"hypergeometric all successes",
       [](gx::RngStream* s) { return s->slots.hypergeometric(s, 10, 10, 3); }, {0.9, 0.9, 0.9}, 3,
       3},
      // Poisson: a whole mean splits at m and needs no second search; 84.9
      // searches twice; 85 is the normal approximation.
      {"poisson(3)", [](gx::RngStream* s) { return s->slots.poisson(s, 3); }, {0.5}, 3, 1},
      {"poisson(84.9)", [](gx::RngStream* s) { return s->slots.poisson(s, 84.9); }, {0.5, 0.5},
       85, 2},
      {"poisson(85)", [](gx::RngStream* s) { return s->slots.poisson(s, 85); }, {0.5, 0.25}, 85,
       2},
      {"poisson(2.5) from zero", [](gx::RngStream* s) { return s->slots.poisson(s, 2.5); },
       {0.5}, 2, 1},
      // Binomial: 300 searches, 301 is the normal approximation; p > 0.5 mirrors.
      {"binomial(300, 0.5)", [](gx::RngStream* s) { return s->slots.binomial(s, 300, 0.5); },
       {0.5}, 150, 1},
      {"binomial(301, 0.5)", [](gx::RngStream* s) { return s->slots.binomial(s, 301, 0.5); },
       {0.5, 0.25}, 151, 2},
      {"binomial(10, 0.8) mirrored", [](gx::RngStream* s) { return s->slots.binomial(s, 10, 0.8); },
       {0.5}, 8, 1},
      {"binomial(10, 0)", [](gx::RngStream* s) { return s->slots.binomial(s, 10, 0); }, {0.5}, 0,
       1},
      {"binomial(10, 1)", [](gx::RngStream* s) { return s->slots.binomial(s, 10, 1); }, {0.5}, 10,
       1},
  };
  for (const ScriptCase& c : cases) {
    // A new stream for each row, because a normal draw leaves its second value pending; on a
    // shared stream the next normal row would return that 0 and use no uniform.
    OpenStream s(11);
    Script script{c.script};
    // Must come before the draw, which otherwise would not read the scripted numbers.
    script.attach(s.stream);
    const double v = c.draw(&s.stream);
    // The tolerance is relative above 1 and absolute below it, so rows that expect 0 still have a
    // usable bound: 1e-15 for 0.3, 1.5e-13 for 150.
    EXPECT_NEAR(v, c.value, 1e-15 * std::max(1.0, std::fabs(c.value))) << c.what;
    EXPECT_EQ(script.used, c.used) << c.what;
  }
}

// First shows that another distribution consumes the pending normal, then that applying the seed
// again discards it.
TEST_F(VariatesTest, NormalCacheIsSharedAndClearedByReseeding) {
  OpenStream s(11);
  // Two numbers for the normal pair and one for the gamma inside t; nothing is left for a second
  // pair.
  Script script{{0.75, 0.5, 0.5}};
  script.attach(s.stream);
  EXPECT_EQ(s.stream.slots.normal(&s.stream), 1.6651092223153954);
  // The t draw takes the pending second value (0) and one uniform for gamma(1).
  EXPECT_EQ(s.stream.slots.t(&s.stream, 2), 0.0);
  // Three proves the cache was used: a t that made its own normal pair would have asked for two
  // more uniforms.
  EXPECT_EQ(script.used, 3u);

  // With the real generator: reseeding drops the pending value.
  OpenStream a(99);
  // A twin with the same seed that is never reseeded, as the reference for the undisturbed
  // sequence.
  OpenStream b(99);
  // Leaves the second value of the pair pending in a, the state that reseeding has to clear.
  const double first = a.stream.slots.normal(&a.stream);
  EXPECT_EQ(gx::rng_apply_seed(&a.stream), 0u);
  // Had the pending value survived, this call would return the second value of the pair instead of
  // the first.
  EXPECT_EQ(a.stream.slots.normal(&a.stream), first);
  EXPECT_EQ(b.stream.slots.normal(&b.stream), first);
  // Both streams now have one normal behind them, so this compares the pending second values:
  // after reseeding, the cache must fill and empty as on a new stream.
  EXPECT_EQ(a.stream.slots.normal(&a.stream), b.stream.slots.normal(&b.stream));
}

TEST_F(VariatesTest, BadParametersGiveTheMissingValueAndUseNoUniform) {
  // NaN needs rows of its own because each ordered comparison with it is false, so a test such as
  // p < 0 or p > 1 does not catch it.
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const double miss = gx::kMissing;
  // Some rows break a relation between parameters rather than one range: hypergeometric(5, 6, 1)
  // has more successes than items, and (5, 2, 6) draws more than there are. In beta(1e200, 1e200)
  // both values are finite, but their product overflows a double.
  const std::pair<const char*, Draw> cases[] = {
      {"bernoulli(1.5)", [](gx::RngStream* s) { return s->slots.bernoulli(s, 1.5); }},
      {"bernoulli(NaN)", [&](gx::RngStream* s) { return s->slots.bernoulli(s, nan); }},
      {"triangular(-0.1)", [](gx::RngStream* s) { return s->slots.triangular(s, -0.1); }},
      {"t(0.05)", [](gx::RngStream* s) { return s->slots.t(s, 0.05); }},
      {"beta(2, 0)", [](gx::RngStream* s) { return s->slots.beta(s, 2, 0); }},
      {"beta(0, 0)", [](gx::RngStream* s) { return s->slots.beta(s, 0, 0); }},
      {"beta(-1, 0.5)", [](gx::RngStream* s) { return s->slots.beta(s, -1, 0.5); }},
      {"beta(missing, 1)", [&](gx::RngStream* s) { return s->slots.beta(s, miss, 1); }},
      {"beta(inf, 2)", [&](gx::RngStream* s) { return s->slots.beta(s, inf, 2); }},
      {"beta(1e200, 1e200)", [](gx::RngStream* s) { return s->slots.beta(s, 1e200, 1e200); }},
      {"gamma(-1)", [](gx::RngStream* s) { return s->slots.gamma(s, -1); }},
      {"gamma(NaN)", [&](gx::RngStream* s) { return s->slots.gamma(s, nan); }},
      {"gamma(inf)", [&](gx::RngStream* s) { return s->slots.gamma(s, inf); }},
      {"erlang(-1)", [](gx::RngStream* s) { return s->slots.erlang(s, -1); }},
      {"chi-square(0)", [](gx::RngStream* s) { return s->slots.chi_square(s, 0); }},
      {"F(0, 1)", [](gx::RngStream* s) { return s->slots.f(s, 0, 1); }},
      {"F(1, -1)", [](gx::RngStream* s) { return s->slots.f(s, 1, -1); }},
      {"binomial(-1, 0.5)", [](gx::RngStream* s) { return s->slots.binomial(s, -1, 0.5); }},
      {"binomial(5, 1.5)", [](gx::RngStream* s) { return s->slots.binomial(s, 5, 1.5); }},
      {"binomial(5, NaN)", [&](gx::RngStream* s) { return s->slots.binomial(s, 5, nan); }},
      {"poisson(-1)", [](gx::RngStream* s) { return s->slots.poisson(s, -1); }},
      {"poisson(missing)", [&](gx::RngStream* s) { return s->slots.poisson(s, miss); }},
      {"geometric(0)", [](gx::RngStream* s) { return s->slots.geometric(s, 0); }},
      {"geometric(1.5)", [](gx::RngStream* s) { return s->slots.geometric(s, 1.5); }},
      {"geometric(NaN)", [&](gx::RngStream* s) { return s->slots.geometric(s, nan); }},
      {"negative binomial(0, 1)",
       [](gx::RngStream* s) { return s->slots.negative_binomial(s, 0, 1); }},
      {"negative binomial(0.5, 0)",
       [](gx::RngStream* s) { return s->slots.negative_binomial(s, 0.5, 0); }},
      {"hypergeometric(0, 0, 0)",
       [](gx::RngStream* s) { return s->slots.hypergeometric(s, 0, 0, 0); }},
      {"hypergeometric(5, 6, 1)",
       [](gx::RngStream* s) { return s->slots.hypergeometric(s, 5, 6, 1); }},
      {"hypergeometric(5, 2, 6)",
       [](gx::RngStream* s) { return s->slots.hypergeometric(s, 5, 2, 6); }},
      {"weibull(0, 1)", [](gx::RngStream* s) { return s->slots.weibull(s, 0, 1); }},
      {"weibull(1, -2)", [](gx::RngStream* s) { return s->slots.weibull(s, 1, -2); }},
      {"table(2, null)", [](gx::RngStream* s) { return s->slots.table(s, 2, nullptr); }},
  };
  for (const auto& [what, draw] : cases) {
    OpenStream s(11);
    // An empty script, since a rejected call has no business asking for a number.
    Script script{{}};
    script.attach(s.stream);
    EXPECT_TRUE(gx::is_missing(draw(&s.stream))) << what;
    // Screening happens before the first uniform, so a bad call does not shift the draws that
    // follow it on the stream.
    EXPECT_EQ(script.used, 0u) << what;
  }
  OpenStream s(11);
  // The accepted side of the limit: t takes 0.1 degrees of freedom, while 0.05 above is refused.
  EXPECT_FALSE(gx::is_missing(s.stream.slots.t(&s.stream, 0.1)));
}

TEST_F(VariatesTest, ArrayMethodsEqualRepeatedCalls) {
  // Long enough for the rejection loops and the pending normals to come into play many times
  // within one fill.
  constexpr int n = 200;
  const double table[] = {0.1, 0.2, 0.3, 0.4};
  // Both calls of a pair must carry the same parameters, or the comparison means nothing.
  struct Pair {
    const char* what;
    // Returns a status, 0 for success; the values go to the array set in the stream.
    std::function<std::int32_t(gx::RngStream*)> fill;
    Draw one;
  };
  const Pair pairs[] = {
      {"normal", [](gx::RngStream* s) { return s->slots.normal_fill(s); },
       [](gx::RngStream* s) { return s->slots.normal(s); }},
      {"gamma", [](gx::RngStream* s) { return s->slots.gamma_fill(s, 0.7); },
       [](gx::RngStream* s) { return s->slots.gamma(s, 0.7); }},
      {"beta", [](gx::RngStream* s) { return s->slots.beta_fill(s, 0.5, 2.5); },
       [](gx::RngStream* s) { return s->slots.beta(s, 0.5, 2.5); }},
      {"poisson", [](gx::RngStream* s) { return s->slots.poisson_fill(s, 12.5); },
       [](gx::RngStream* s) { return s->slots.poisson(s, 12.5); }},
      {"binomial", [](gx::RngStream* s) { return s->slots.binomial_fill(s, 40, 0.7); },
       [](gx::RngStream* s) { return s->slots.binomial(s, 40, 0.7); }},
      {"t", [](gx::RngStream* s) { return s->slots.t_fill(s, 3); },
       [](gx::RngStream* s) { return s->slots.t(s, 3); }},
      {"negative binomial",
       [](gx::RngStream* s) { return s->slots.negative_binomial_fill(s, 0.3, 2); },
       [](gx::RngStream* s) { return s->slots.negative_binomial(s, 0.3, 2); }},
      {"table", [&](gx::RngStream* s) { return s->slots.table_fill(s, 4, table); },
       [&](gx::RngStream* s) { return s->slots.table(s, 4, table); }},
      {"hypergeometric", [](gx::RngStream* s) { return s->slots.hypergeometric_fill(s, 30, 12, 7); },
       [](gx::RngStream* s) { return s->slots.hypergeometric(s, 30, 12, 7); }},
      {"uniform", [](gx::RngStream* s) { return s->slots.uniform_fill(s); },
       [](gx::RngStream* s) { return s->slots.uniform(s); }},
      {"cauchy", [](gx::RngStream* s) { return s->slots.cauchy_fill(s); },
       [](gx::RngStream* s) { return s->slots.cauchy(s); }},
      {"weibull", [](gx::RngStream* s) { return s->slots.weibull_fill(s, 1.5, 2); },
       [](gx::RngStream* s) { return s->slots.weibull(s, 1.5, 2); }},
  };
  for (const Pair& p : pairs) {
    // Two streams with one seed, new for each pair, so both sides start from the same state and
    // nothing carries over from the previous distribution.
    OpenStream a(4242);
    OpenStream b(4242);
    std::vector<double> out(n);
    // The fill methods take no array argument: target and length are read from the stream, so both
    // must be set before the call.
    a.stream.out_values = out.data();
    a.stream.out_count = n;
    EXPECT_EQ(p.fill(&a.stream), 0) << p.what;
    for (int i = 0; i < n; ++i) {
      // Compared exactly, as both sides must do the same arithmetic on the same uniforms. It stops
      // at the first difference because the streams may be out of step from there on.
      ASSERT_EQ(out[i], p.one(&b.stream)) << p.what << " " << i;
    }
  }
  OpenStream s(1);
  // Ordinary values to start with, so the last check can tell a written missing value from an
  // untouched element.
  double out[3] = {1, 2, 3};
  s.stream.out_values = out;
  // A zero count with a valid array, then a null array with a valid count: each alone must make
  // the fill return 1.
  s.stream.out_count = 0;
  EXPECT_EQ(s.stream.slots.normal_fill(&s.stream), 1);
  s.stream.out_count = 3;
  s.stream.out_values = nullptr;
  EXPECT_EQ(s.stream.slots.normal_fill(&s.stream), 1);
  s.stream.out_values = out;
  // A bad parameter is not a failed call: the status is 0 and each element receives the missing
  // value, just as the one-value method would return it.
  EXPECT_EQ(s.stream.slots.bernoulli_fill(&s.stream, 2.0), 0);
  for (double v : out) {
    EXPECT_TRUE(gx::is_missing(v));
  }
}

}  // namespace
