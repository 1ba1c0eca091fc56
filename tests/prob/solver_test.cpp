// The solvers' conventions, fixed answers, method choice and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prob/prob.h"

namespace gx {
namespace {

// NaN makes every ordered comparison false, so a range check such as x < 0 alone would let it
// through. That is why the bad input tests pass it separately from infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- flags

TEST(Solvers, FlagsZeroOrAbove15AnswerOne) {
    // 16 is the first value beyond the four low bits. The other fields are valid, so the status
    // can only come from the flags.
    for (std::uint32_t flags : {0u, 16u, 0xffffffffu}) {
        ChiSquareProblem c{};
        c.x = 3.0;
        c.df = 2.0;
        c.flags = flags;
        EXPECT_EQ(chisq_solve(&c), 1) << flags;
        FProblem f{};
        f.x = 3.0;
        f.df1 = 2.0;
        f.df2 = 5.0;
        f.flags = flags;
        EXPECT_EQ(fdist_solve(&f), 1) << flags;
        GammaProblem g{};
        g.x = 3.0;
        g.shape = 2.0;
        g.flags = flags;
        EXPECT_EQ(gamma_solve(&g), 1) << flags;
    }
    // Beta stands outside the loop because it accepts zero flags, as the next test shows; only the
    // value above 15 is refused.
    BetaProblem b{};
    b.x = 0.3;
    b.a = 2.0;
    b.b = 3.0;
    b.flags = 16;
    EXPECT_EQ(beta_solve(&b), 1);
}

TEST(Solvers, BetaTakesZeroAsTailsAndWritesItBack) {
    // flags and tol both start at zero and are replaced in the record, so a caller that reuses it
    // sees the values the solver worked with. For integer parameters the lower tail is a binomial
    // sum: P(Beta(2, 3) <= 0.3) = P(Bin(4, 0.3) >= 2) = 0.3483.
    BetaProblem b{};
    b.x = 0.3;
    b.a = 2.0;
    b.b = 3.0;
    ASSERT_EQ(beta_solve(&b), 0);
    EXPECT_EQ(b.flags, PROB_TAILS);
    EXPECT_NEAR(std::exp(b.log_lower), 0.3483, 1e-15);  // 1 - 0.7^4 - 4 * 0.3 * 0.7^3
    EXPECT_EQ(b.tol, 5.551115123125785e-16);
}

TEST(Solvers, BetaTailsTakePrecedenceOverSolving) {
    BetaProblem b{};
    b.x = 0.7;
    b.a = 2.0;
    b.b = 3.0;
    // If the solver honoured PROB_FROM_UPPER here, x would move to the point whose upper tail is
    // 0.25. It must stay at 0.7, whose upper tail is 0.0837.
    b.q = 0.25;
    b.flags = PROB_TAILS | PROB_FROM_UPPER;
    ASSERT_EQ(beta_solve(&b), 0);
    EXPECT_EQ(b.x, 0.7);
    EXPECT_NEAR(std::exp(b.log_upper), 0.0837, 1e-15);  // 0.3^4 + 4 * 0.7 * 0.3^3
}

TEST(Solvers, TolerancesAreRaisedAndWrittenBack) {
    ChiSquareProblem c{};
    c.x = 3.0;
    c.df = 2.0;
    c.flags = PROB_TAILS;
    ASSERT_EQ(chisq_solve(&c), 0);
    EXPECT_EQ(c.tol, 8.881784197001256e-16);
    // The floor is derived from the tolerance, so the tolerance has to be raised first. Dividing
    // by the zero stored at entry would give infinity instead of about 2.5e-293.
    EXPECT_EQ(c.magnitude_floor, 2.225073858507202e-308 / 8.881784197001256e-16);
    FProblem f{};
    f.x = 3.0;
    f.df1 = 2.0;
    f.df2 = 5.0;
    f.flags = PROB_TAILS;
    ASSERT_EQ(fdist_solve(&f), 0);
    EXPECT_EQ(f.tol, 8.881784197001256e-16);
    EXPECT_EQ(f.step_tol, 1.053671212772351e-08);
    EXPECT_EQ(f.x_floor, 1.110223024625157e-16);
    GammaProblem g{};
    g.x = 3.0;
    g.shape = 2.0;
    // Already above the minimum, so it is kept, and the floor below is computed from this value
    // and not from the minimum.
    g.tol = 1e-10;
    g.flags = PROB_TAILS;
    ASSERT_EQ(gamma_solve(&g), 0);
    EXPECT_EQ(g.tol, 1e-10);  // a larger tolerance stays
    EXPECT_EQ(g.magnitude_floor, 2.225073858507202e-305 / 1e-10);
}

// ---------------------------------------------------------------- x = 0

TEST(Solvers, ChiSquareAtZeroIsStatusOne) {
    // x stays 0 from the empty initializer. Chi-square refuses it, while the F and gamma solvers
    // answer with limits, as the next two tests show.
    ChiSquareProblem c{};
    c.df = 3.0;
    c.flags = PROB_TAILS;
    EXPECT_EQ(chisq_solve(&c), 1);
}

// Near zero the density behaves like x^(df1/2 - 1). It grows without bound for df1 = 1, equals 1
// for df1 = 2 (log 0), and vanishes for df1 = 3. Infinite logs are stored as plus or minus
// kDoubleMax, so the record holds finite numbers only.
TEST(Solvers, FAtZero) {
    struct Case {
        double df1, density;
    };
    for (const Case& k : {Case{1.0, kDoubleMax}, Case{2.0, 0.0}, Case{3.0, -kDoubleMax}}) {
        FProblem f{};
        f.df1 = k.df1;
        f.df2 = 10.0;
        f.flags = PROB_TAILS;
        ASSERT_EQ(fdist_solve(&f), 0);
        EXPECT_EQ(f.log_upper, 0.0);
        EXPECT_EQ(f.log_lower, -kDoubleMax);
        EXPECT_EQ(f.log_density, k.density) << k.df1;
    }
}

// The same three shapes of density, now x^(shape - 1). The two entry points differ in how they
// answer: gamma_solve writes plus or minus kDoubleMax, while gamma_log_density gives a missing
// value where the log is infinite. Both still return status 0.
TEST(Solvers, GammaAtZero) {
    struct Case {
        double shape, tails_density;
        bool density_missing;
    };
    for (const Case& k : {Case{2.0, -kDoubleMax, true}, Case{0.5, kDoubleMax, true}, Case{1.0, 0.0, false}}) {
        GammaProblem g{};
        g.shape = k.shape;
        g.flags = PROB_TAILS;
        ASSERT_EQ(gamma_solve(&g), 0);
        EXPECT_EQ(g.log_density, k.tails_density);
        EXPECT_EQ(g.log_upper, 0.0);
        EXPECT_EQ(g.log_lower, -kDoubleMax);
        // Starts at a value no case expects, so the call must have written its output to pass.
        double d = 1.0;
        ASSERT_EQ(gamma_log_density(0.0, k.shape, &d), 0);
        EXPECT_EQ(is_missing(d), k.density_missing);
        if (!k.density_missing) {
            EXPECT_EQ(d, 0.0);
        }
    }
}

// ---------------------------------------------------------------- methods

TEST(Gamma, MethodRegions) {
    struct Case {
        double shape, x;
        std::int32_t method;
    };
    // The cases pin down which algorithm handles which region. With shape 2e9, x equal to the
    // shape takes the normal method, x 10% below it the lower fraction, and x 10% above it the
    // upper one. Moving a boundary in the solver means revisiting this table.
    const Case cases[] = {
        {1.0, 99.0, GAMMA_FRACTION_UPPER}, {5.0, 3.0, GAMMA_POWER_SERIES}, {0.3, 0.2, GAMMA_POWER_SERIES},
        {0.3, 2.0, GAMMA_FRACTION_UPPER},  {1e6, 9.99e5, GAMMA_FRACTION_LOWER}, {2e9, 2e9, GAMMA_NORMAL},
        {2e9, 1.8e9, GAMMA_FRACTION_LOWER}, {2e9, 2.2e9, GAMMA_FRACTION_UPPER},
    };
    for (const Case& k : cases) {
        GammaProblem g{};
        g.shape = k.shape;
        g.x = k.x;
        // Set to a value that is none of the expected methods, so a method the solver leaves unset
        // is noticed.
        g.method = -1;
        g.flags = PROB_TAILS;
        ASSERT_EQ(gamma_solve(&g), 0) << k.shape << " " << k.x;
        EXPECT_EQ(g.method, k.method) << k.shape << " " << k.x;
    }
    // x / a = 100 takes the asymptotic series, which sets no method.
    GammaProblem g{};
    // Together with the first case above, at ratio 99, this brackets the switch between the two
    // methods. For shape 1 the upper tail is e^-x, so its log is exactly -100.
    g.shape = 1.0;
    g.x = 100.0;
    g.method = -1;
    g.flags = PROB_TAILS;
    ASSERT_EQ(gamma_solve(&g), 0);
    EXPECT_EQ(g.method, -1);
    EXPECT_NEAR(g.log_upper, -100.0, 1e-14);
}

TEST(Gamma, RaisedShapeIsRestoredAndMatchesTheIdentity) {
    // Q(a, x) = Q(a + 1, x) - x^a e^-x / Gamma(a + 1)
    GammaProblem g{};
    // A small shape is raised by one inside the solver. The caller must get back 0.3, not 1.3, and
    // the results must belong to 0.3.
    g.shape = 0.3;
    g.x = 2.0;
    g.flags = PROB_TAILS | PROB_LOG_DENSITY;
    ASSERT_EQ(gamma_solve(&g), 0);
    EXPECT_EQ(g.shape, 0.3);
    GammaProblem h{};
    h.shape = 1.3;
    h.x = 2.0;
    h.flags = PROB_TAILS;
    ASSERT_EQ(gamma_solve(&h), 0);
    // The subtracted term, formed through logs; for a = 0.3 and x = 2 it is about 0.186.
    const double term = std::exp(0.3 * std::log(2.0) - 2.0 - std::lgamma(1.3));
    EXPECT_NEAR(std::exp(g.log_upper), std::exp(h.log_upper) - term, 1e-15);
    // Uses a - 1 = -0.7 and lgamma(0.3), so a density computed for the raised shape would fail.
    EXPECT_NEAR(g.log_density, -0.7 * std::log(2.0) - 2.0 - std::lgamma(0.3), 1e-14);
}

TEST(Gamma, IntegrationAgreesWithTheSeries) {
    // Both tail routines are called directly and not through gamma_solve, so tol has to be filled
    // in here. The pairs cover x below and above the shape, and shapes from 0.3 to 1e4.
    for (const auto& [a, x] : {std::pair{5.0, 3.0}, std::pair{0.5, 1.0}, std::pair{1e4, 9900.0},
                               std::pair{300.0, 340.0}, std::pair{0.3, 2.0}}) {
        GammaProblem s{};
        s.shape = a;
        s.x = x;
        s.tol = 5.551115123125785e-16;
        ASSERT_EQ(gamma_tails_series(&s), 0);
        GammaProblem q{};
        q.shape = a;
        q.x = x;
        q.tol = 5.551115123125785e-16;
        ASSERT_EQ(gamma_tails_integral(&q), 0) << a << " " << x;
        // The bound is absolute while the log is smaller than 1 in size, and relative beyond that.
        EXPECT_NEAR(q.log_upper, s.log_upper, 1e-9 * std::fmax(1.0, std::fabs(s.log_upper)));
        EXPECT_NEAR(q.log_lower, s.log_lower, 1e-9 * std::fmax(1.0, std::fabs(s.log_lower)));
        EXPECT_EQ(q.shape, a);
        // The record must come back as it went in: the original shape, and no pointer left to
        // working storage.
        EXPECT_EQ(q.quadrature, nullptr);
    }
}

TEST(ChiSquare, SplitTestPathAndDensity) {
    ChiSquareProblem c{};
    // The 95% point of chi-square with one degree of freedom, so the upper tail is 0.05.
    c.x = 3.841458820694124;
    c.df = 1.0;
    c.flags = PROB_TAILS | PROB_LOG_DENSITY;
    ASSERT_EQ(chisq_solve(&c), 0);
    EXPECT_NEAR(c.log_upper, std::log(0.05), 1e-14);
    // chi-square(1) density: exp(-x/2) / sqrt(2 pi x)
    EXPECT_NEAR(c.log_density, -c.x / 2.0 - 0.5 * std::log(2.0 * M_PI * c.x), 1e-14);
}

// ---------------------------------------------------------------- F

TEST(F, BothSidesOfTheExchangeAgree) {
    for (const auto& [df1, df2] : {std::pair{5.0, 10.0}, std::pair{1.0, 30.0}, std::pair{49.0, 3.0}}) {
        const double r = df2 / df1;
        FProblem at{}, above{};
        at.df1 = above.df1 = df1;
        at.df2 = above.df2 = df2;
        at.flags = above.flags = PROB_TAILS;
        at.x = r;
        // The next double above r. The true tails at both points agree up to rounding, so a larger
        // gap would come from the solver treating the two sides differently. At r, df1 * x equals
        // df2; for (5, 10) that is x = 2.
        above.x = std::nextafter(r, 2.0 * r);
        ASSERT_EQ(fdist_solve(&at), 0);
        ASSERT_EQ(fdist_solve(&above), 0);
        EXPECT_NEAR(at.log_upper, above.log_upper, 1e-13);
        EXPECT_NEAR(at.log_lower, above.log_lower, 1e-13);
        EXPECT_NEAR(at.log_density, above.log_density, 1e-13);
    }
}

TEST(F, DensityAgreesWithTheTails) {
    FProblem f{};
    f.df1 = 5.0;
    f.df2 = 10.0;
    f.x = 3.0;
    f.flags = PROB_TAILS;
    ASSERT_EQ(fdist_solve(&f), 0);
    double d = 0;
    // The fourth argument is the noncentrality; zero gives the central density, which must match
    // the one fdist_solve fills in along with the tails.
    ASSERT_EQ(fdist_log_density(3.0, 5.0, 10.0, 0.0, &d), 0);
    EXPECT_NEAR(f.log_density, d, 1e-13);
    ASSERT_EQ(fdist_log_density(3.0, 10.0, 5.0, 0.0, &d), 0);  // the other Jacobian form
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_EQ(fdist_log_density(-1.0, 5.0, 10.0, 0.0, &d), 1);
}

TEST(F, DegreesOfFreedomLimits) {
    FProblem f{};
    f.x = 2.0;
    // Exactly 2^-10. This value is refused while 0.001, slightly larger, is accepted, which fixes
    // the lower limit to within 2.4%.
    f.df1 = 0.0009765625;
    f.df2 = 10.0;
    f.flags = PROB_TAILS;
    EXPECT_EQ(fdist_solve(&f), 1);
    f.df1 = 0.001;
    EXPECT_EQ(fdist_solve(&f), 0);
}

// ---------------------------------------------------------------- beta

TEST(Beta, SolveEdgesAndPessimisticRate) {
    // Probabilities of 0 and 1 have exact answers at the ends of the range. An upper tail of 0
    // means x = 1 and a lower tail of 0 means x = 0. Only the probability that belongs to the flag
    // counts; the other stays 0.
    struct Case {
        std::uint32_t flags;
        double p, q, expected;
    };
    for (const Case& k : {Case{PROB_FROM_UPPER, 0, 0.0, 1.0}, Case{PROB_FROM_UPPER, 0, 1.0, 0.0},
                          Case{PROB_FROM_LOWER, 0.0, 0, 0.0}, Case{PROB_FROM_LOWER, 1.0, 0, 1.0}}) {
        BetaProblem b{};
        b.a = 2.0;
        b.b = 3.0;
        b.p = k.p;
        b.q = k.q;
        // An interior value, so the solver must have replaced it for the test to pass.
        b.x = 0.5;
        b.flags = k.flags;
        ASSERT_EQ(beta_solve(&b), 0);
        EXPECT_EQ(b.x, k.expected);
    }
    BetaProblem b{};
    // Beta(1, 10) has the upper tail (1 - x)^10, so the answer is known in closed form, about
    // 0.1294. The solver also fills in the other probability, p = 1 - q.
    b.q = 0.25;
    b.a = 1.0;
    b.b = 10.0;
    b.tol = 1e-12;
    b.flags = PROB_FROM_UPPER;
    ASSERT_EQ(beta_solve(&b), 0);
    EXPECT_NEAR(b.x, 1.0 - std::pow(0.25, 0.1), 1e-12);
    EXPECT_EQ(b.p, 0.75);
}

TEST(Beta, QuantileFromLowerInvertsTheTails) {
    for (const auto& [a, bb, p] : {std::tuple{2.0, 3.0, 0.3}, std::tuple{0.5, 0.5, 0.9}, std::tuple{30.0, 2.0, 0.01},
                                   std::tuple{0.2, 7.0, 0.6}}) {
        BetaProblem b{};
        b.a = a;
        b.b = bb;
        b.p = p;
        b.tol = 1e-12;
        b.flags = PROB_FROM_LOWER;
        ASSERT_EQ(beta_solve(&b), 0) << a << " " << bb;
        // A fresh record with zero flags, which beta_solve reads as a request for tails. Nothing
        // from the quantile search carries over except x.
        BetaProblem t{};
        t.a = a;
        t.b = bb;
        t.x = b.x;
        ASSERT_EQ(beta_solve(&t), 0);
        // The bound is relative to p: for p = 0.01 it is 1e-11.
        EXPECT_NEAR(std::exp(t.log_lower), p, 1e-9 * p) << a << " " << bb;
    }
}

TEST(Beta, FallbackFindsTheQuantile) {
    BetaProblem b{};
    b.a = 3.0;
    b.b = 5.0;
    b.p = 0.4;
    b.tol = 1e-12;
    b.flags = PROB_FROM_LOWER;
    // Calling the fallback directly means the test supplies what it works from: the bracket, the
    // log of the target and a start inside the bracket. log_target has to match p, since both
    // describe the same probability.
    b.lo_x = 2.225073858507202e-293;
    b.hi_x = 0.999999999999889;
    b.log_target = std::log(0.4);
    b.start_x = 0.2;
    ASSERT_EQ(beta_quantile_fallback(&b), 0);
    BetaProblem t{};
    t.a = 3.0;
    t.b = 5.0;
    t.x = b.x;
    ASSERT_EQ(beta_solve(&t), 0);
    EXPECT_NEAR(std::exp(t.log_lower), 0.4, 1e-6);
}

TEST(Beta, TargetBeyondTheBracketsAnswersOne) {
    // P(X <= 2.2e-293) for a = 0.01 is about 0.0013: a lower target is out of reach.
    BetaProblem b{};
    // The lower tail of Beta(0.01, 1) is x^0.01, so reaching 1e-5 would take x = 1e-500, which no
    // double can hold. The solver has to report failure and not return the end of its bracket as
    // an answer.
    b.a = 0.01;
    b.b = 1.0;
    b.p = 1e-5;
    b.flags = PROB_FROM_LOWER;
    EXPECT_EQ(beta_solve(&b), 1);
}

TEST(Beta, LogDensity) {
    double d = 0;
    // The density of Beta(1, 3) is 3 (1 - x)^2, which is 3 at zero.
    ASSERT_EQ(beta_log_density(0.0, 1.0, 3.0, &d), 0);
    EXPECT_NEAR(d, std::log(3.0), 1e-15);
    // With a = 2 the density at zero is 0. Its log doesn't exist, so the result is missing
    // although the status is 0; status 1 is for arguments out of range, such as x = 1.5 below.
    ASSERT_EQ(beta_log_density(0.0, 2.0, 3.0, &d), 0);
    EXPECT_TRUE(is_missing(d));
    ASSERT_EQ(beta_log_density(1.0, 4.0, 1.0, &d), 0);
    EXPECT_NEAR(d, std::log(4.0), 1e-15);
    EXPECT_EQ(beta_log_density(1.5, 2.0, 3.0, &d), 1);
    ASSERT_EQ(beta_log_density(0.3, 2.0, 3.0, &d), 0);
    // 12 is 1 / B(2, 3), and 0.49 is (1 - x)^2.
    EXPECT_NEAR(d, std::log(12.0 * 0.3 * 0.49), 1e-14);
}

TEST(Beta, TailsAtTheBounds) {
    // The general formulas give NaN at a bound; the limits are exact.
    BetaProblem b{};
    b.x = 0.0;
    b.a = 1.0;
    b.b = 3.0;
    ASSERT_EQ(beta_solve(&b), 0);
    EXPECT_EQ(b.log_lower, -kDoubleMax);
    EXPECT_EQ(b.log_upper, 0.0);
    EXPECT_NEAR(b.log_density, std::log(3.0), 1e-15);
    BetaProblem c{};
    c.x = 1.0;
    c.a = 4.0;
    c.b = 1.0;
    ASSERT_EQ(beta_solve(&c), 0);
    EXPECT_EQ(c.log_lower, 0.0);
    EXPECT_EQ(c.log_upper, -kDoubleMax);
    EXPECT_NEAR(c.log_density, std::log(4.0), 1e-15);
    // Here the density at the bound is zero, and beta_solve answers 1, whereas beta_log_density
    // returns 0 with a missing value for the same arguments. The two successful cases above have a
    // finite, positive density at their bound.
    BetaProblem d{};
    d.x = 0.0;
    d.a = 2.0;
    d.b = 3.0;
    EXPECT_EQ(beta_solve(&d), 1);
}

TEST(Beta, HugeParametersConvergeOrFail) {
    // The fraction needs about 1200 steps here; 399 would leave it 2e-3 off.
    BetaProblem b{};
    b.x = 0.2;
    b.a = 1e7;
    b.b = 4e7;
    // Either outcome is accepted, but an answer given with status 0 must be accurate. x = 0.2 is
    // the mean a / (a + b), which is why the log of the lower tail lies close to log(0.5).
    const std::int32_t st = beta_solve(&b);
    if (st == 0) {
        // R 4.2.2: pbeta(0.2, 1e7, 4e7, log.p = TRUE), as in reference.csv
        EXPECT_NEAR(b.log_lower, -0.6930907631928946, 1e-7);
    }
    // I_0.5(a, a) = 1/2 exactly.
    BetaProblem c{};
    c.x = 0.5;
    c.a = c.b = 1e8;
    if (beta_solve(&c) == 0) {
        EXPECT_NEAR(c.log_lower, std::log(0.5), 1e-7);
    }
}

// ---------------------------------------------------------------- bad input

TEST(BadInput, ChiSquare) {
    // Each case spoils one field and keeps the others valid, so a check dropped from the solver
    // shows up in its own case. df must be finite and not too small: 1e-9 is refused although
    // positive.
    struct Case {
        double x, df, ncp;
    };
    for (const Case& k : {Case{-1, 2, 0}, Case{0, 2, 0}, Case{kNaN, 2, 0}, Case{kInf, 2, 0}, Case{3, 0, 0},
                          Case{3, 1e-9, 0}, Case{3, -1, 0}, Case{3, kNaN, 0}, Case{3, kInf, 0}, Case{3, 2, -1},
                          Case{3, 2, kNaN}}) {
        ChiSquareProblem c{};
        c.x = k.x;
        c.df = k.df;
        c.ncp = k.ncp;
        c.flags = PROB_TAILS;
        EXPECT_EQ(chisq_solve(&c), 1) << k.x << " " << k.df << " " << k.ncp;
    }
}

TEST(BadInput, Gamma) {
    // x = 0 isn't listed, because this solver accepts it; see GammaAtZero.
    struct Case {
        double x, shape;
    };
    for (const Case& k : {Case{-1, 2}, Case{kNaN, 2}, Case{kInf, 2}, Case{3, 0}, Case{3, 1e-10}, Case{3, -2},
                          Case{3, kNaN}, Case{3, kInf}}) {
        GammaProblem g{};
        g.x = k.x;
        g.shape = k.shape;
        g.flags = PROB_TAILS;
        EXPECT_EQ(gamma_solve(&g), 1) << k.x << " " << k.shape;
    }
}

TEST(BadInput, GammaLogDensity) {
    // The density function has to check both of its arguments itself, since it can be called
    // without gamma_solve.
    double d = 0;
    EXPECT_EQ(gamma_log_density(-1.0, 2.0, &d), 1);
    EXPECT_EQ(gamma_log_density(1.0, 0.0, &d), 1);
    EXPECT_EQ(gamma_log_density(kNaN, 2.0, &d), 1);
    EXPECT_EQ(gamma_log_density(1.0, kInf, &d), 1);
}

TEST(BadInput, F) {
    // Both degrees of freedom have an upper limit as well, so 3e9 is refused for either. x = 0
    // isn't listed because the solver answers it.
    struct Case {
        double x, df1, df2, ncp;
    };
    for (const Case& k : {Case{-1, 2, 5, 0}, Case{kNaN, 2, 5, 0}, Case{kInf, 2, 5, 0}, Case{3, 0, 5, 0},
                          Case{3, 2, 0, 0}, Case{3, 3e9, 5, 0}, Case{3, 2, 3e9, 0}, Case{3, kNaN, 5, 0},
                          Case{3, 2, kInf, 0}, Case{3, 2, 5, -1}, Case{3, 2, 5, kNaN}}) {
        FProblem f{};
        f.x = k.x;
        f.df1 = k.df1;
        f.df2 = k.df2;
        f.ncp = k.ncp;
        f.flags = PROB_TAILS;
        EXPECT_EQ(fdist_solve(&f), 1) << k.x << " " << k.df1 << " " << k.df2 << " " << k.ncp;
    }
}

TEST(BadInput, Beta) {
    // Covers the bounds on x and on the parameters, and probabilities outside 0 to 1. One case
    // sets PROB_TAILS together with PROB_FROM_LOWER and p = 1.5: the tails take precedence, yet
    // the invalid probability still has to be refused. Another requests only the log density,
    // which must check x as well.
    struct Case {
        std::uint32_t flags;
        double x, a, b, p, q;
    };
    for (const Case& k : {Case{PROB_TAILS, -0.1, 2, 3, 0, 0}, Case{PROB_TAILS, 1.1, 2, 3, 0, 0},
                          Case{PROB_TAILS, kNaN, 2, 3, 0, 0}, Case{PROB_TAILS, 0.5, 0, 3, 0, 0},
                          Case{PROB_TAILS, 0.5, 2, -3, 0, 0}, Case{PROB_TAILS, 0.5, kNaN, 3, 0, 0},
                          Case{PROB_TAILS, 0.5, 2, kInf, 0, 0}, Case{PROB_TAILS, 0.5, 3e9, 3, 0, 0},
                          Case{PROB_TAILS | PROB_FROM_LOWER, 0.5, 2, 3, 1.5, 0},
                          Case{PROB_FROM_LOWER, 0.5, 2, 3, -0.5, 0}, Case{PROB_FROM_LOWER, 0.5, 2, 3, kNaN, 0},
                          Case{PROB_FROM_UPPER, 0.5, 2, 3, 0, 1.5}, Case{PROB_FROM_UPPER, 0.5, 2, 3, 0, -0.5},
                          Case{PROB_FROM_UPPER, 0.5, 2, 3, 0, kNaN}, Case{PROB_LOG_DENSITY, 1.5, 2, 3, 0, 0},
                          Case{PROB_FROM_UPPER, 0.5, 0, 3, 0, 0.5}}) {
        // p and q are both filled from the case, but the one that isn't under test is 0, a valid
        // probability, so it can't cause the refusal.
        BetaProblem b{};
        b.flags = k.flags;
        b.x = k.x;
        b.a = k.a;
        b.b = k.b;
        b.p = k.p;
        b.q = k.q;
        EXPECT_EQ(beta_solve(&b), 1) << k.flags << " " << k.x << " " << k.a << " " << k.b << " " << k.p << " "
                                     << k.q;
    }
}

}  // namespace
}  // namespace gx
