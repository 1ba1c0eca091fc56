// The noncentral chi-square and F laws and the Bessel function beneath them:
// branches, the series' start index, fixed answers and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "prob/prob.h"

namespace gx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BesselProblem bessel(double nu, double z, std::uint32_t mode) {
    BesselProblem b{};
    b.order = nu;
    b.z = z;
    b.mode = mode;
    b.status = log_bessel_i(&b);
    return b;
}

TEST(Bessel, ArgumentZeroAndInvalidInput) {
    EXPECT_EQ(bessel(0.0, 0.0, BESSEL_LOG).result, 0.0);
    EXPECT_EQ(bessel(2.5, 0.0, BESSEL_LOG).result, -1.3407807929943e154);
    EXPECT_EQ(bessel(0.0, 0.0, BESSEL_VALUE).result, 1.0);
    EXPECT_EQ(bessel(1.0, 0.0, BESSEL_VALUE).result, 0.0);
    for (const auto& [nu, z] : {std::pair{-0.5, 1.0}, std::pair{1.0, -1.0}, std::pair{kNaN, 1.0},
                                std::pair{1.0, kNaN}, std::pair{kInf, 1.0}, std::pair{1.0, kInf}}) {
        const BesselProblem b = bessel(nu, z, BESSEL_LOG);
        EXPECT_EQ(b.status, 1) << nu << " " << z;
        EXPECT_EQ(b.result, -kDoubleMax);
    }
}

TEST(Bessel, ValueBeyondTheDoubleRangeKeepsTheLog) {
    // I_0(1000) is about e^996: the value and the scaled value's log are fine
    // in log mode, the value itself leaves the range.
    const BesselProblem v = bessel(0.0, 1000.0, BESSEL_VALUE);
    EXPECT_EQ(v.status, 1);
    const BesselProblem l = bessel(0.0, 1000.0, BESSEL_LOG);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(v.result, l.result);
    EXPECT_NEAR(l.result, 995.62730888986946, 1e-12 * 995.6);  // mpmath: log(besseli(0, 1000))
    const BesselProblem s = bessel(0.0, 1000.0, BESSEL_SCALED);
    EXPECT_EQ(s.status, 0);
    EXPECT_NEAR(s.result, std::exp(l.result - 1000.0), 1e-15);
}

TEST(Bessel, NegativeOrdersThroughTheRecurrence) {
    // I_-1/2(z) = sqrt(2 / (pi z)) cosh z
    for (double z : {0.01, 0.7, 3.0, 20.0, 400.0}) {
        double l = 0.0;
        ASSERT_EQ(log_bessel_i_any_order(-0.5, z, &l), 0) << z;
        const double expected = 0.5 * std::log(2.0 / (M_PI * z)) + z + std::log1p(std::exp(-2.0 * z)) - std::log(2.0);
        EXPECT_NEAR(l, expected, 1e-13 * std::fmax(1.0, std::fabs(expected))) << z;
    }
    double l = 0.0;
    EXPECT_EQ(log_bessel_i_any_order(-1.0, 2.0, &l), 1);
    EXPECT_EQ(log_bessel_i_any_order(-0.5, 0.0, &l), 1);
}

TEST(Bessel, BoundedOnExtremeArguments) {
    // Every branch has a bounded loop; these answer at once, one way or the other.
    for (const auto& [nu, z] : {std::pair{0.0, 1e300}, std::pair{1e300, 1.0}, std::pair{1e300, 1e300},
                                std::pair{34.999, 1e5}, std::pair{35.5, 1e-300}, std::pair{3e9, 2e9}}) {
        const BesselProblem b = bessel(nu, z, BESSEL_LOG);
        EXPECT_TRUE(b.status == 0 || b.status == 1) << nu << " " << z;
        if (b.status == 0) {
            EXPECT_FALSE(std::isnan(b.result)) << nu << " " << z;
        }
    }
}

TEST(NoncentralChiSquare, SeriesCannotStartInTheFarUpperTail) {
    // Where the start index formula's denominator drops to zero or below the
    // series reports that it cannot finish and the integration takes over.
    for (const auto& [df, ncp, x] : {std::tuple{1.0, 200.0, 1e4}, std::tuple{400.0, 200.0, 3e4}}) {
        ChiSquareProblem b{};
        b.df = df;
        b.ncp = ncp;
        b.x = x;
        b.tol = 8.881784197001256e-16;
        EXPECT_NE(noncentral_chisq_series(&b), 0) << df << " " << x;
    }
    // mpmath's Poisson sum (reference.csv): log upper tail of chi-square(400, 200) at 3e4
    ChiSquareProblem b{};
    b.df = 400.0;
    b.ncp = 200.0;
    b.x = 3e4;
    b.flags = PROB_TAILS;
    const std::int32_t st = chisq_solve(&b);
    if (st == 0) {
        EXPECT_NEAR(b.log_upper, -12164.760780073779, 1e-7 * 12164.76);
    }
}

TEST(NoncentralChiSquare, UpperTailFallsAllTheWayOut) {
    // From the mean out to tails below 10^-300, in steps of 1%, for degrees
    // of freedom 0.5 to 80 and noncentralities 1 to 500 (the series' range):
    // the upper tail falls at every step and the lower tail never does.
    for (double df : {0.5, 2.0, 10.0, 80.0}) {
        for (double ncp : {1.0, 20.0, 150.0, 500.0}) {
            SCOPED_TRACE(std::to_string(df) + " " + std::to_string(ncp));
            double last_upper = 0.0, last_lower = -kDoubleMax;
            int steps = 0;
            for (double x = df + ncp; last_upper > -700.0; x *= 1.01, ++steps) {
                ChiSquareProblem b{};
                b.df = df;
                b.ncp = ncp;
                b.x = x;
                b.flags = PROB_TAILS;
                ASSERT_EQ(chisq_solve(&b), 0) << x;
                ASSERT_LT(b.log_upper, last_upper) << x;
                ASSERT_GE(b.log_lower, last_lower) << x;
                ASSERT_LE(b.log_lower, 0.0) << x;
                last_upper = b.log_upper;
                last_lower = b.log_lower;
            }
            EXPECT_GT(steps, 50);
        }
    }
}

TEST(NoncentralChiSquare, SeriesAndFarLowerFlag) {
    // ncp 500 sums, 500.5 integrates; the far-lower flag follows the normal
    // approximation's two deviations.
    struct Case {
        double df, ncp, x;
        std::uint32_t far_lower;
    };
    for (const Case& k : {Case{10, 1000, 700, 1}, Case{10, 1000, 1200, 0}, Case{10, 500, 420, 1},
                          Case{3, 5, 10, 0}, Case{3, 50, 10, 1}}) {
        ChiSquareProblem b{};
        b.df = k.df;
        b.ncp = k.ncp;
        b.x = k.x;
        b.flags = PROB_TAILS;
        ASSERT_EQ(chisq_solve(&b), 0) << k.ncp << " " << k.x;
        EXPECT_EQ(b.far_lower, k.far_lower) << k.ncp << " " << k.x;
        EXPECT_NEAR(std::exp(b.log_lower) + std::exp(b.log_upper), 1.0, 1e-12);
        EXPECT_EQ(b.quadrature, nullptr);
    }
}

TEST(NoncentralChiSquare, DensityAtZero) {
    ChiSquareProblem b{};
    b.df = 2.0;
    b.ncp = 3.0;
    b.flags = PROB_LOG_DENSITY;
    ASSERT_EQ(chisq_solve(&b), 0);
    EXPECT_NEAR(b.log_density, -std::log(2.0) - 1.5, 1e-15);  // e^(-ncp/2) / 2
    b.df = 5.0;
    ASSERT_EQ(chisq_solve(&b), 0);
    EXPECT_TRUE(is_missing(b.log_density));
}

TEST(NoncentralChiSquare, ProbabilityScaleDistributionFunction) {
    double p = 0, q = 0;
    ASSERT_EQ(noncentral_chisq_cdf(0.0, 3.0, 5.0, &p, &q), 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
    ASSERT_EQ(noncentral_chisq_cdf(10.0, 3.0, 0.0, &p, &q), 0);  // central: pchisq(10, 3) from R
    EXPECT_NEAR(p, 0.9814338645369568, 1e-14);
    for (const auto& [x, df, ncp] : {std::tuple{-1.0, 3.0, 5.0}, std::tuple{1.0, 0.0, 5.0}, std::tuple{1.0, 3.0, -5.0},
                                     std::tuple{kNaN, 3.0, 5.0}, std::tuple{1.0, kInf, 5.0},
                                     std::tuple{1.0, 3.0, kNaN}}) {
        p = q = 0.5;
        EXPECT_EQ(noncentral_chisq_cdf(x, df, ncp, &p, &q), 1);
        EXPECT_TRUE(is_missing(p));
        EXPECT_TRUE(is_missing(q));
    }
    // A start index beyond the 32-bit range.
    EXPECT_NE(noncentral_chisq_cdf(1.0, 3.0, 1e300, &p, &q), 0);
}

TEST(NoncentralF, DensityIndexRangeChecked) {
    double d = 0;
    // The index of the largest term overflows: answered 1, no conversion.
    EXPECT_EQ(fdist_log_density(1.0, 1e300, 1e300, 1e300, &d), 1);
    ASSERT_EQ(fdist_log_density(0.0, 2.0, 10.0, 3.0, &d), 0);
    EXPECT_NEAR(d, -1.5, 1e-15);  // e^(-ncp/2) times the central density 1 at 0 for df1 = 2
}

TEST(NoncentralF, SeriesAndIntegrationAgreeAcrossTheLimit) {
    // ncp 500 by the sum, 500 + 1e-9 by the integration: one law.
    FProblem s{}, i{};
    s.df1 = i.df1 = 5.0;
    s.df2 = i.df2 = 10.0;
    s.x = i.x = 100.0;
    s.ncp = 500.0;
    i.ncp = 500.0 + 1e-9;
    s.flags = i.flags = PROB_TAILS;
    ASSERT_EQ(fdist_solve(&s), 0);
    ASSERT_EQ(fdist_solve(&i), 0);
    EXPECT_NEAR(s.log_upper, i.log_upper, 1e-7);
    EXPECT_NEAR(s.log_lower, i.log_lower, 1e-7);
    EXPECT_EQ(i.quadrature, nullptr);
}

TEST(NoncentralF, ProbabilityScaleDistributionFunction) {
    double p = 0.5;
    ASSERT_EQ(noncentral_f_cdf(0.0, 5.0, 10.0, 2.0, &p), 0);
    EXPECT_EQ(p, 0.0);
    ASSERT_EQ(noncentral_f_cdf(3.0, 5.0, 10.0, 0.0, &p), 0);
    EXPECT_NEAR(p, 1.0 - std::exp(-2.7248267116758309), 1e-13);  // R: pf(3, 5, 10, lower.tail = FALSE, log.p = TRUE)
    for (const auto& [x, d1, d2, ncp] : {std::tuple{-1.0, 5.0, 10.0, 2.0}, std::tuple{1.0, 0.0, 10.0, 2.0},
                                         std::tuple{1.0, 5.0, -1.0, 2.0}, std::tuple{1.0, 5.0, 10.0, -2.0},
                                         std::tuple{kNaN, 5.0, 10.0, 2.0}, std::tuple{1.0, 5.0, 10.0, kInf},
                                         std::tuple{1.0, 5.0, 10.0, 1e300}}) {
        EXPECT_EQ(noncentral_f_cdf(x, d1, d2, ncp, &p), 1) << x << " " << d1 << " " << d2 << " " << ncp;
    }
}

TEST(BadInput, NoncentralTailsAndDensities) {
    struct Case {
        double x, df, ncp;
    };
    for (const Case& k : {Case{3, 2, -1}, Case{3, 2, kNaN}, Case{3, 2, kInf}, Case{kNaN, 2, 3}, Case{kInf, 2, 3},
                          Case{-1, 2, 3}, Case{3, kNaN, 3}, Case{3, -2, 3}, Case{3, 1e-9, 3}}) {
        for (std::uint32_t flags : {PROB_TAILS, PROB_LOG_DENSITY}) {
            ChiSquareProblem c{};
            c.x = k.x;
            c.df = k.df;
            c.ncp = k.ncp;
            c.flags = flags;
            EXPECT_EQ(chisq_solve(&c), 1) << k.x << " " << k.df << " " << k.ncp << " flags " << flags;
            if (k.df == 1e-9 && flags == PROB_LOG_DENSITY) continue;  // the F density takes any df1 > 0
            FProblem f{};
            f.x = k.x;
            f.df1 = k.df;
            f.df2 = 7.0;
            f.ncp = k.ncp;
            f.flags = flags;
            EXPECT_EQ(fdist_solve(&f), 1) << k.x << " " << k.df << " " << k.ncp << " flags " << flags;
        }
    }
}

TEST(BadInput, HugeNoncentralitiesEndOneWayOrTheOther) {
    // Above 500 the sums are skipped; the integration succeeds or answers 1,
    // in bounded time. Every loop under here has a cap.
    for (const auto& [df, ncp, x] : {std::tuple{3.0, 1e12, 1e12}, std::tuple{3.0, 1e300, 1.0}, std::tuple{0.5, 1e8, 2.0},
                                     std::tuple{2e9, 1e9, 3e9}, std::tuple{1.0, 1e6, 1e300}}) {
        ChiSquareProblem c{};
        c.df = df;
        c.ncp = ncp;
        c.x = x;
        c.flags = PROB_TAILS | PROB_LOG_DENSITY;
        const std::int32_t st = chisq_solve(&c);
        EXPECT_TRUE(st == 0 || st == 1);
        if (st == 0) {
            EXPECT_LE(c.log_upper, 0.0);
            EXPECT_LE(c.log_lower, 0.0);
        }
        FProblem f{};
        f.df1 = std::fmin(df, 1e6);
        f.df2 = 10.0;
        f.ncp = ncp;
        f.x = x;
        f.flags = PROB_TAILS | PROB_LOG_DENSITY;
        const std::int32_t fs = fdist_solve(&f);
        EXPECT_TRUE(fs == 0 || fs == 1);
        if (fs == 0) {
            EXPECT_LE(f.log_upper, 0.0);
            EXPECT_LE(f.log_lower, 0.0);
        }
    }
}

}  // namespace
}  // namespace gx
