// The quantile modes of the chi-square, gamma and F solvers: precedence of
// the two solve bits, agreement of the two modes, immediate failures and what
// a failure leaves in x.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "prob/prob.h"
#include "prob/solve_modes.h"

namespace gx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kBoth = PROB_FROM_LOWER | PROB_FROM_UPPER;

bool is_missing_bits(double x) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(missing_value()); }

// One law of each solver: how to set it up and to solve.
struct Law {
    const char* name;
    double a, b, ncp;  // chi-square: df, -, ncp; gamma: shape; F: df1, df2, ncp
    int family;        // 0 chi-square, 1 gamma, 2 F
};

// Solves with the given flags, p and upper-tail probability q; returns the
// status, x and the flags word afterwards.
struct Solved {
    std::int32_t status;
    double x;
    std::uint32_t flags;
};

Solved solve(const Law& l, std::uint32_t flags, double p, double q) {
    switch (l.family) {
        case 0: {
            ChiSquareProblem b{};
            b.df = l.a;
            b.ncp = l.ncp;
            b.p = p;
            b.target = q;
            b.flags = flags;
            const std::int32_t st = chisq_solve(&b);
            return {st, b.x, b.flags};
        }
        case 1: {
            GammaProblem b{};
            b.shape = l.a;
            b.p = p;
            b.target = q;
            b.flags = flags;
            const std::int32_t st = gamma_solve(&b);
            return {st, b.x, b.flags};
        }
        default: {
            FProblem b{};
            b.df1 = l.a;
            b.df2 = l.b;
            b.ncp = l.ncp;
            b.p = p;
            b.q = q;
            b.flags = flags;
            const std::int32_t st = fdist_solve(&b);
            return {st, b.x, b.flags};
        }
    }
}

const Law kLaws[] = {
    {"chi-square(3)", 3.0, 0.0, 0.0, 0},     {"chi-square(0.5)", 0.5, 0.0, 0.0, 0},
    {"chi-square(4, 10)", 4.0, 0.0, 10.0, 0}, {"chi-square(2, 600)", 2.0, 0.0, 600.0, 0},
    {"gamma(3)", 3.0, 0.0, 0.0, 1},           {"gamma(0.2)", 0.2, 0.0, 0.0, 1},
    {"gamma(5e4)", 5e4, 0.0, 0.0, 1},         {"F(5, 10)", 5.0, 10.0, 0.0, 2},
    {"F(3, 20, 10)", 3.0, 20.0, 10.0, 2},     {"F(1, 4, 0.5)", 1.0, 4.0, 0.5, 2},
};

TEST(Quantiles, UpperAndLowerModesAgree) {
    for (const Law& l : kLaws) {
        for (double q : {0.9, 0.5, 0.05, 1e-4}) {
            const Solved up = solve(l, PROB_FROM_UPPER, 0.0, q);
            const Solved lo = solve(l, PROB_FROM_LOWER, 1.0 - q, 0.0);
            ASSERT_EQ(up.status, 0) << l.name << " q " << q;
            ASSERT_EQ(lo.status, 0) << l.name << " p " << 1.0 - q;
            EXPECT_NEAR(up.x, lo.x, 1e-7 * up.x) << l.name << " q " << q;
            EXPECT_EQ(up.flags, PROB_FROM_UPPER);
            EXPECT_EQ(lo.flags, PROB_FROM_LOWER);
        }
    }
}

TEST(Quantiles, PrecedenceWithBothSolveBits) {
    // p and q point to different answers: chi-square and F serve the upper
    // tail, gamma the lower one. The flags word reads back unchanged.
    for (const Law& l : kLaws) {
        const double p = 0.2, q = 0.2;
        const Solved both = solve(l, kBoth, p, q);
        ASSERT_EQ(both.status, 0) << l.name;
        EXPECT_EQ(both.flags, kBoth) << l.name;
        const bool lower_first = l.family == 1;
        const Solved only = lower_first ? solve(l, PROB_FROM_LOWER, p, 0.0) : solve(l, PROB_FROM_UPPER, 0.0, q);
        EXPECT_EQ(both.x, only.x) << l.name;
        const Solved other = lower_first ? solve(l, PROB_FROM_UPPER, 0.0, q) : solve(l, PROB_FROM_LOWER, p, 0.0);
        EXPECT_GT(std::fabs(both.x - other.x), 1e-3 * both.x) << l.name;
    }
    // With the tails bit as well the solve mode still wins.
    ChiSquareProblem c{};
    c.df = 1.0;
    c.x = 100.0;
    c.target = 0.05;
    c.flags = PROB_TAILS | PROB_FROM_UPPER;
    ASSERT_EQ(chisq_solve(&c), 0);
    EXPECT_NEAR(c.x, 3.8414588206941258, 1e-7 * 3.84);  // R: qchisq(0.05, 1, lower.tail = FALSE)
    EXPECT_EQ(c.flags, PROB_TAILS | PROB_FROM_UPPER);
}

TEST(Quantiles, ImmediateFailures) {
    struct Case {
        const char* what;
        Law law;
        std::uint32_t flags;
        double p, q;
        std::int32_t status;
    };
    const Law chi{"chi-square(3)", 3.0, 0.0, 0.0, 0};
    const Law gam{"gamma(3)", 3.0, 0.0, 0.0, 1};
    const Law f{"F(5, 10)", 5.0, 10.0, 0.0, 2};
    const Case cases[] = {
        {"chi p = 0", chi, PROB_FROM_LOWER, 0.0, 0.0, 1},
        {"chi p = 0.99999999", chi, PROB_FROM_LOWER, 0.99999999, 0.0, 1},
        {"chi p = 0.9999999894632878", chi, PROB_FROM_LOWER, 0.9999999894632878, 0.0, 0},
        {"chi df = 1e-9", {"", 1e-9, 0.0, 0.0, 0}, PROB_FROM_LOWER, 0.5, 0.0, 1},
        {"chi df = 1e-9 upper", {"", 1e-9, 0.0, 0.0, 0}, PROB_FROM_UPPER, 0.0, 0.5, 1},
        {"gamma p = 0", gam, PROB_FROM_LOWER, 0.0, 0.0, 1},
        {"gamma p = 0.99999999", gam, PROB_FROM_LOWER, 0.99999999, 0.0, 1},
        {"gamma p = 0.9999999894632878", gam, PROB_FROM_LOWER, 0.9999999894632878, 0.0, 0},
        {"gamma shape 1e-9", {"", 1e-9, 0.0, 0.0, 1}, PROB_FROM_LOWER, 0.5, 0.0, 1},
        {"F p = 0", f, PROB_FROM_LOWER, 0.0, 0.0, 1},
        {"F p = 0.99999999", f, PROB_FROM_LOWER, 0.99999999, 0.0, 1},
        {"F p = 0.9999999894632878", f, PROB_FROM_LOWER, 0.9999999894632878, 0.0, 0},
        {"F df1 = 2^-10", {"", 0.0009765625, 10.0, 0.0, 2}, PROB_FROM_LOWER, 0.5, 0.0, 1},
        {"F df1 = 2^-10 upper", {"", 0.0009765625, 10.0, 0.0, 2}, PROB_FROM_UPPER, 0.0, 0.5, 1},
        {"F df2 above 2^31 - 1", {"", 3.0, 3e9, 0.0, 2}, PROB_FROM_LOWER, 0.5, 0.0, 1},
    };
    for (const Case& k : cases) {
        const Solved s = solve(k.law, k.flags, k.p, k.q);
        EXPECT_EQ(s.status, k.status) << k.what;
    }
    // df1 = 2^-10 is refused before any evaluation (x untouched); 0.001 is
    // taken and searched (Paulson's start falls below 0 for so small a df1,
    // so the search itself fails, having moved x).
    for (const auto& [df1, touched] : {std::pair{0.0009765625, false}, std::pair{0.001, true}}) {
        FProblem f{};
        f.df1 = df1;
        f.df2 = 10.0;
        f.p = 0.9;
        f.x = 42.0;
        f.flags = PROB_FROM_LOWER;
        fdist_solve(&f);
        EXPECT_EQ(f.x != 42.0, touched) << df1;
    }
}

TEST(Quantiles, FailedUpperLeavesTheMissingValueFailedLowerTheLastPoint) {
    // Upper: the root finder cannot start (df far below its limit).
    for (const Law& l : {Law{"", 1e-9, 0.0, 0.0, 0}, Law{"", 1e-12, 0.0, 0.0, 1}, Law{"", 1e-4, 7.0, 0.0, 2}}) {
        const Solved s = solve(l, PROB_FROM_UPPER, 0.0, 0.5);
        EXPECT_EQ(s.status, 1);
        EXPECT_TRUE(is_missing_bits(s.x)) << std::bit_cast<std::uint64_t>(s.x);
    }
    // Lower: for df1 = 0.001 Paulson's start lies below 0, where the first
    // evaluation fails; that point stays in x.
    FProblem f{};
    f.df1 = 0.001;
    f.df2 = 10.0;
    f.p = 0.9;
    f.x = 42.0;
    f.flags = PROB_FROM_LOWER;
    EXPECT_EQ(fdist_solve(&f), 1);
    EXPECT_FALSE(is_missing(f.x));
    EXPECT_LT(f.x, 0.0);
    // A search that moves before it fails: at df = 2e-8 the chi-square
    // median lies below the smallest double, and the search ends on a tiny
    // positive point.
    ChiSquareProblem c{};
    c.df = 2e-8;
    c.p = 0.5;
    c.x = 42.0;
    c.flags = PROB_FROM_LOWER;
    EXPECT_EQ(chisq_solve(&c), 1);
    EXPECT_FALSE(is_missing(c.x));
    EXPECT_GT(c.x, 0.0);
    EXPECT_LT(c.x, 1e-100);
}

TEST(Quantiles, BadProbabilities) {
    for (const Law& l : kLaws) {
        for (double v : {-0.1, 1.5, kNaN, kInf, -kInf, 0.0, 1.0}) {
            const Solved up = solve(l, PROB_FROM_UPPER, 0.0, v);
            EXPECT_EQ(up.status, 1) << l.name << " q " << v;
            EXPECT_TRUE(is_missing_bits(up.x)) << l.name << " q " << v;
            const Solved lo = solve(l, PROB_FROM_LOWER, v, 0.0);
            EXPECT_EQ(lo.status, 1) << l.name << " p " << v;
        }
    }
}

TEST(Quantiles, BadParametersAnswerOne) {
    const Law bad[] = {
        {"chi df NaN", kNaN, 0, 0, 0},   {"chi df inf", kInf, 0, 0, 0},      {"chi df -1", -1, 0, 0, 0},
        {"chi ncp -1", 3, 0, -1, 0},     {"chi ncp NaN", 3, 0, kNaN, 0},     {"chi ncp inf", 3, 0, kInf, 0},
        {"gamma NaN", kNaN, 0, 0, 1},    {"gamma inf", kInf, 0, 0, 1},       {"gamma -2", -2, 0, 0, 1},
        {"F df1 NaN", kNaN, 5, 0, 2},    {"F df2 inf", 3, kInf, 0, 2},       {"F ncp -1", 3, 5, -1, 2},
        {"F ncp NaN", 3, 5, kNaN, 2},    {"F ncp inf", 3, 5, kInf, 2},
    };
    for (const Law& l : bad) {
        for (std::uint32_t flags : {PROB_FROM_UPPER, PROB_FROM_LOWER}) {
            EXPECT_EQ(solve(l, flags, 0.5, 0.5).status, 1) << l.name << " flags " << flags;
        }
    }
}

TEST(Quantiles, EqualLogitsEndTheSecantOnlyWithinTolerance) {
    // An evaluator whose logit never moves: the secant has two equal logits.
    // It answers 0 only when that logit meets the target.
    for (const auto& [logit, expected] : {std::pair{0.0, 1}, std::pair{std::log(0.3 / 0.7), 0}}) {
        auto flat = [logit = logit](double, double* lo, double* up) -> std::int32_t {
            // log_lower - log_upper = logit, with lower = e^l / (1 + e^l)
            *lo = -std::log1p(std::exp(-logit));
            *up = -std::log1p(std::exp(logit));
            return 0;
        };
        // p = 0.3 (0.3 - 1e-9 for the matching case, so the exact-tie shortcut
        // at the start is not taken).
        const double p = expected == 0 ? 0.3 * (1.0 + 1e-9) : 0.3;
        const detail::LogitSearch s{p, 1.5, 0.7, detail::kRootTol, 1e-300, 0.0};
        double x = 0.0;
        EXPECT_EQ(detail::logit_search(s, 2.0, flat, &x), expected) << logit;
        EXPECT_GT(x, 0.0);
    }
}

TEST(Quantiles, GammaUpperPointOfALargeShape) {
    // R: qgamma(0.3, 1e4, lower.tail = FALSE); the root finder's step test on
    // the log scale is what brings this within 1e-9.
    GammaProblem g{};
    g.shape = 1e4;
    g.target = 0.3;
    g.flags = PROB_FROM_UPPER;
    ASSERT_EQ(gamma_solve(&g), 0);
    EXPECT_NEAR(g.x, 10052.197405331652, 1e-9 * 10052.197405331652);
}

}  // namespace
}  // namespace gx
