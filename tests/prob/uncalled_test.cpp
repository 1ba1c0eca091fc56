// Routines that nothing in the engine calls: the incomplete gamma ratio, the
// multivariate gamma, the beta distribution function, the normal mixture, the
// interval probability, the inverse Gaussian law and the quadrature's first
// pass. Values against references are in reference.csv.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "prob/prob.h"

namespace gx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(IncompleteGamma, BoundsAndInvalidInput) {
    // The first argument is the point x and the second the shape a; p and q are the lower and
    // upper ratios. At x = 0 with a = 1 the density x^0 e^0 / Gamma(1) is 1, so d is not zero at
    // the edge there.
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(incomplete_gamma(0.0, 1.0, &p, &q, &d), 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
    EXPECT_EQ(d, 1.0);
    ASSERT_EQ(incomplete_gamma(0.0, 3.0, &p, &q, &d), 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
    // With shape 0 all the mass sits at zero, so any x > 0 has p = 1.
    ASSERT_EQ(incomplete_gamma(2.0, 0.0, &p, &q, &d), 0);
    EXPECT_EQ(p, 1.0);
    EXPECT_EQ(q, 0.0);
    // An infinite x is refused like a NaN, not answered with the limit p = 1.
    for (const auto& [x, a] : {std::pair{-1.0, 2.0}, std::pair{1.0, -2.0}, std::pair{kNaN, 2.0}, std::pair{1.0, kNaN},
                               std::pair{kInf, 2.0}}) {
        // The nonzero start value shows that a refused call really writes 0 to d.
        d = 5.0;
        EXPECT_EQ(incomplete_gamma(x, a, &p, &q, &d), 1) << x << " " << a;
        EXPECT_EQ(p, -2.0);
        EXPECT_EQ(q, -2.0);
        EXPECT_EQ(d, 0.0);
    }
    // The density on the probability scale: x^(a-1) e^-x / Gamma(a).
    ASSERT_EQ(incomplete_gamma(3.0, 2.5, &p, &q, &d), 0);
    EXPECT_NEAR(d, std::exp(1.5 * std::log(3.0) - 3.0 - std::lgamma(2.5)), 1e-15);
    EXPECT_NEAR(p + q, 1.0, 1e-15);
}

TEST(MultivariateGamma, InvalidInput) {
    double v = 0;
    // The dimension must be at least 1, and x must exceed (d - 1)/2. A refusal returns 1 and
    // stores the missing value.
    EXPECT_EQ(log_multivariate_gamma(3.0, 0, &v), 1);
    EXPECT_TRUE(is_missing(v));
    EXPECT_EQ(log_multivariate_gamma(3.0, -2, &v), 1);
    EXPECT_EQ(log_multivariate_gamma(1.5, 4, &v), 1);  // x - (d - 1)/2 = 0
    EXPECT_TRUE(is_missing(v));
    EXPECT_EQ(log_multivariate_gamma(kNaN, 2, &v), 1);
    ASSERT_EQ(log_multivariate_gamma(2.5, 1, &v), 0);  // d = 1 is log Gamma
    EXPECT_NEAR(v, std::lgamma(2.5), 1e-15);
}

TEST(BetaCdf, OutsideTheDomainAnswersMinusOne) {
    double p = 0, d = 5;
    for (const auto& [x, a, b] : {std::tuple{-0.1, 2.0, 3.0}, std::tuple{1.1, 2.0, 3.0}, std::tuple{kNaN, 2.0, 3.0},
                                  std::tuple{0.5, 0.0, 3.0}, std::tuple{0.5, 2.0, -3.0}, std::tuple{0.5, kNaN, 3.0}}) {
        EXPECT_EQ(beta_cdf(x, a, b, &p, &d), -1) << x << " " << a << " " << b;
        EXPECT_EQ(p, -1.0);
        EXPECT_EQ(d, 0.0);
    }
    // A shape of 3e9 is mathematically valid, so it gets its own status 1 instead of the domain
    // status -1.
    EXPECT_EQ(beta_cdf(0.5, 3e9, 3.0, &p, &d), 1);
    ASSERT_EQ(beta_cdf(0.0, 2.0, 3.0, &p, &d), 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(d, 0.0);
    ASSERT_EQ(beta_cdf(1.0, 2.0, 3.0, &p, &d), 0);
    EXPECT_EQ(p, 1.0);
    ASSERT_EQ(beta_cdf(0.3, 2.0, 3.0, &p, &d), 0);
    // 1/B(2, 3) = 4!/(1! 2!) = 12, so the density is 12 x (1 - x)^2, which is 1.764 at 0.3.
    EXPECT_NEAR(d, 12.0 * 0.3 * 0.49, 1e-14);
}

// The record points into this object's own arrays. A copied Mixture gets its own array contents,
// but its m still points at the arrays of the object it was copied from. The arrays start unset
// and hold at most three components, so a test fills the first count entries before solving.
struct Mixture {
    double w[3], mu[3], sd[3];
    NormalMixtureProblem m{};
    explicit Mixture(std::int32_t count) {
        m.count = count;
        m.weights = w;
        m.means = mu;
        m.deviations = sd;
    }
};

TEST(NormalMixture, InverseRoundTrips) {
    for (double t : {1e-6, 0.01, 0.2, 0.5, 0.8, 0.99, 1 - 1e-7}) {
        for (std::int32_t mode : {MIXTURE_FROM_LOWER, MIXTURE_FROM_UPPER}) {
            Mixture k(3);
            // unsorted means: the inverse sorts them, weights and deviations along
            const double w[] = {2.0, 0.5, 1.0}, mu[] = {4.0, -3.0, 0.5}, sd[] = {0.5, 2.0, 1.0};
            // The solver reorders and rescales the arrays it is given, so the originals stay in
            // the locals for the check by hand.
            std::memcpy(k.w, w, sizeof w);
            std::memcpy(k.mu, mu, sizeof mu);
            std::memcpy(k.sd, sd, sizeof sd);
            k.m.mode = mode;
            (mode == MIXTURE_FROM_LOWER ? k.m.target_lower : k.m.target_upper) = t;
            ASSERT_EQ(normal_mixture_solve(&k.m), 0) << t << " mode " << mode;
            EXPECT_EQ(k.mu[0], -3.0);
            EXPECT_EQ(k.sd[0], 2.0);
            // The weights come back divided by their sum 2 + 0.5 + 1 = 3.5, and the component with
            // mean -3 brings its weight 0.5 to the front.
            EXPECT_NEAR(k.w[0], 0.5 / 3.5, 1e-16);
            // Evaluate at the answer: sums of Phi by hand.
            double lower = 0.0;
            // Phi(z) is 0.5 erfc(-z / sqrt 2), summed over the original, unsorted components.
            for (int i = 0; i < 3; ++i) lower += w[i] / 3.5 * 0.5 * std::erfc(-(k.m.x - mu[i]) / sd[i] / std::sqrt(2.0));
            const double got = mode == MIXTURE_FROM_LOWER ? lower : 1.0 - lower;
            // The tolerance is relative to t but stops shrinking below t = 1e-3: 5e-8 at t = 0.5,
            // 1e-10 at t = 1e-6.
            EXPECT_NEAR(got, t, 1e-7 * std::fmax(t, 1e-3)) << t << " mode " << mode;
        }
    }
}

TEST(NormalMixture, BadInputLeavesTheRecordUntouched) {
    struct Case {
        const char* what;
        double w0, sd0;
        std::int32_t count;
        double x;
    };
    // Only the first component takes the bad values; the second stays valid with weight 3. The
    // zero-sum case therefore needs count 1, since with two components the sum would be 3.
    for (const Case& c : {Case{"negative weight", -1.0, 1.0, 2, 0.0}, Case{"negative deviation", 1.0, -1.0, 2, 0.0},
                          Case{"weights sum to 0", 0.0, 1.0, 1, 0.0}, Case{"count 0", 1.0, 1.0, 0, 0.0},
                          Case{"count -3", 1.0, 1.0, -3, 0.0}, Case{"NaN weight", kNaN, 1.0, 2, 0.0},
                          Case{"NaN point", 1.0, 1.0, 2, kNaN}}) {
        Mixture k(c.count);
        k.w[0] = c.w0;
        k.w[1] = 3.0;
        k.mu[0] = 1.0;
        k.mu[1] = 0.0;
        k.sd[0] = c.sd0;
        k.sd[1] = 2.0;
        k.m.x = c.x;
        // A recognisable value in a result field, so that a write before the refusal shows up in
        // the byte comparison.
        k.m.log_lower = 7.0;
        const Mixture before = k;
        EXPECT_EQ(normal_mixture_solve(&k.m), 1) << c.what;
        // The bytes can match because the copy's pointers still refer to k's arrays; the weights
        // themselves are compared separately with the copy's own array.
        EXPECT_EQ(std::memcmp(&before.m, &k.m, sizeof k.m), 0) << c.what;
        EXPECT_EQ(std::memcmp(before.w, k.w, sizeof k.w), 0) << c.what;
    }
    Mixture k(2);
    k.m.weights = nullptr;
    EXPECT_EQ(normal_mixture_solve(&k.m), 1);
}

TEST(NormalMixture, HugeWeightsAreScaledFirst) {
    Mixture k(2);
    // The plain sum of these weights overflows to infinity, so dividing by it would give zeros.
    // Scaled by the largest they are 1 and 1/3, which gives 0.75 and 0.25.
    k.w[0] = kDoubleMax;
    k.w[1] = kDoubleMax / 3.0;
    k.mu[0] = 0.0;
    k.mu[1] = 1.0;
    k.sd[0] = k.sd[1] = 1.0;
    ASSERT_EQ(normal_mixture_solve(&k.m), 0);
    EXPECT_NEAR(k.w[0], 0.75, 1e-15);
    EXPECT_NEAR(k.w[1], 0.25, 1e-15);
    EXPECT_EQ(k.m.flags & MIXTURE_PREPARED, MIXTURE_PREPARED);
}

TEST(InverseGaussian, AtZeroAndBadInput) {
    EXPECT_EQ(inverse_gaussian_cdf(0.0, 2.0), 0.0);
    EXPECT_TRUE(is_missing(inverse_gaussian_cdf(-1.0, 2.0)));
    EXPECT_TRUE(is_missing(inverse_gaussian_cdf(1.0, 0.0)));
    EXPECT_TRUE(is_missing(inverse_gaussian_cdf(kNaN, 2.0)));
}

// The four-argument form receives its factor through extra, which must point to a double that
// outlives the call.
std::int32_t scaled_exp(double x, void*, double* out, void* extra) {
    *out = *static_cast<double*>(extra) * std::exp(-x);
    return 0;
}

std::int32_t plain_exp(double x, void*, double* out) {
    *out = std::exp(-x);
    return 0;
}

TEST(Quadrature, FirstPassOnAClosedForm) {
    // int_3^inf 5 e^-x dx = 5 e^-3; the first pass alone on a fine grid.
    for (std::int32_t map_centre : {1, 0}) {
        Quadrature q{};
        q.mode = 2;
        q.lower = 3.0;
        q.centre = map_centre ? 4.0 : 1.0;  // the same grid point either way
        q.tol = 1e-14;
        q.step = 0.05;
        // The counts go in as limits on the points to each side and come back as the numbers used,
        // so they must be set again before another pass.
        q.up_count = q.down_count = 10000;
        double five = 5.0;
        ASSERT_EQ(quadrature_first_pass(&q, map_centre, &five, scaled_exp), 0);
        EXPECT_NEAR(q.integral, 5.0 * std::exp(-3.0), 1e-12) << map_centre;
        EXPECT_EQ(q.centre, 1.0);
        EXPECT_LE(q.up_count, 10000);
        EXPECT_GT(q.down_count, 100);
    }
    // Without the four-argument integrand the record's own is used; the
    // point limits are the record's.
    Quadrature q{};
    q.mode = 2;
    q.lower = 3.0;
    q.centre = 4.0;
    q.tol = 1e-14;
    q.step = 0.05;
    q.integrand = plain_exp;
    q.up_count = q.down_count = 5;
    ASSERT_EQ(quadrature_first_pass(&q, 1, nullptr, nullptr), 0);
    // Both sides run into their limit of 5, so the positive integrand is cut off early and the sum
    // stays below the full integral e^-3, about 0.0498.
    EXPECT_EQ(q.up_count, 5);
    EXPECT_EQ(q.down_count, 5);
    EXPECT_LT(q.integral, std::exp(-3.0));
}

}  // namespace
}  // namespace gx
