// Normal distribution: fixed answers and branch edges.
#include <gtest/gtest.h>

#include <cmath>

#include "prob/normal.h"

namespace gx {
namespace {

TEST(Normal, CdfFixedPoints) {
    EXPECT_EQ(normal_cdf(0.0), 0.5);
    EXPECT_EQ(normal_cdf(-40.0), 0.0);  // exp(-800) underflows
    EXPECT_EQ(normal_cdf(1500.0), 1.0);
    EXPECT_EQ(normal_cdf(-1500.0), 0.0);
    // Both sides of the 0.46875 switch agree.
    const double phi = std::exp(-0.66295 * 0.66295 / 2.0) / std::sqrt(2.0 * M_PI);
    EXPECT_NEAR(normal_cdf(0.6630) - normal_cdf(0.6629), 1e-4 * phi, 1e-14);
}

TEST(Normal, LogTailsAtZeroAndSwitch) {
    double lo = 0, up = 0, d = 0;
    ASSERT_EQ(normal_log_tails(0.0, &lo, &up, &d), 0);
    EXPECT_NEAR(lo, std::log(0.5), 1e-16);
    EXPECT_NEAR(up, std::log(0.5), 1e-16);
    EXPECT_EQ(d, -0.9189385332046728);
    // 5 and -5 go through the Mills ratio and mirror each other.
    double lo5 = 0, up5 = 0, lom5 = 0, upm5 = 0;
    ASSERT_EQ(normal_log_tails(5.0, &lo5, &up5, &d), 0);
    ASSERT_EQ(normal_log_tails(-5.0, &lom5, &upm5, &d), 0);
    EXPECT_EQ(up5, lom5);
    EXPECT_EQ(lo5, upm5);
}

TEST(Normal, QuantileFixedAnswers) {
    EXPECT_EQ(normal_quantile(0.0), -37.64030867301702);
    EXPECT_EQ(normal_quantile(1.0), 7.941345326170997);
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    // The two rational forms meet at q = 0.01.
    EXPECT_NEAR(normal_quantile(0.01), normal_quantile(0.0100001) - 1e-7 / 0.02665, 1e-9);
    EXPECT_NEAR(normal_quantile(0.99), -normal_quantile(0.01), 1e-14);
}

TEST(Normal, QuantileInvertsCdf) {
    for (double p : {1e-15, 1e-8, 0.003, 0.2, 0.45, 0.55, 0.9, 0.999999}) {
        EXPECT_NEAR(normal_cdf(normal_quantile(p)), p, 2e-14 * p) << p;
    }
}

}  // namespace
}  // namespace gx
