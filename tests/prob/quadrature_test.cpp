// log_quadrature on integrals with closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "prob/prob.h"

namespace gx {
namespace {

// Mode 1 integrates over the whole real line, mode 2 over [lower, inf) and mode 3 over [lower,
// upper]. Value-initialisation leaves the bounds and the centre at 0, so a caller sets what its
// mode needs afterwards.
Quadrature make(int mode, QuadratureIntegrand f, void* user = nullptr) {
    Quadrature q{};
    q.mode = mode;
    q.tol = 1e-14;
    q.step = 0.5;
    q.max_halvings = 12;
    q.rule = 0;
    q.integrand = f;
    q.user_data = user;
    return q;
}

std::int32_t exp_minus(double x, void*, double* out) {
    *out = std::exp(-x);
    return 0;
}
std::int32_t poly(double x, void*, double* out) {
    *out = 3.0 * x * x - x + 2.0;
    return 0;
}
std::int32_t gauss(double x, void*, double* out) {
    *out = std::exp(-x * x / 2.0);
    return 0;
}

TEST(Quadrature, ClosedForms) {
    {
        Quadrature q = make(2, exp_minus);
        q.lower = 3.0;
        q.centre = 4.0;
        double r = 0;
        ASSERT_EQ(log_quadrature(&q, &r), 0);
        EXPECT_NEAR(r, std::exp(-3.0), 1e-12 * std::exp(-3.0));
    }
    {
        Quadrature q = make(3, poly);
        q.lower = 1.0;
        q.upper = 4.0;
        q.centre = 2.5;
        double r = 0;
        ASSERT_EQ(log_quadrature(&q, &r), 0);
        // x^3 - x^2/2 + 2x from 1 to 4
        const double exact = (64.0 - 8.0 + 8.0) - (1.0 - 0.5 + 2.0);
        // The antiderivative is 64 at 4 and 2.5 at 1, so exact is 61.5, the literal the
        // upper-bound test below expects too.
        EXPECT_NEAR(r, exact, 1e-12 * exact);
    }
    {
        Quadrature q = make(1, gauss);
        q.centre = 0.3;
        double r = 0;
        ASSERT_EQ(log_quadrature(&q, &r), 0);
        EXPECT_NEAR(r, std::sqrt(2.0 * M_PI), 1e-12);
    }
}

TEST(Quadrature, CentreAtOrBelowTheBoundStartsAtStep) {
    Quadrature q = make(2, exp_minus);
    q.lower = 1.0;
    // Lies outside [1, inf). The replacement is written back into the struct, so q.centre no
    // longer holds the caller's value after the call.
    q.centre = 0.5;
    q.step = 0.25;
    double r = 0;
    ASSERT_EQ(log_quadrature(&q, &r), 0);
    EXPECT_EQ(q.centre, 0.25);  // replaced by the step on the grid
    EXPECT_NEAR(r, std::exp(-1.0), 1e-12);
}

TEST(Quadrature, CentreAtTheUpperBoundUsesTheMidpoint) {
    Quadrature q = make(3, poly);
    q.lower = 1.0;
    q.upper = 4.0;
    q.centre = 4.0;
    double r = 0;
    ASSERT_EQ(log_quadrature(&q, &r), 0);
    // The midpoint in x is 2.5, but the stored centre is a grid coordinate: (2.5 - 1) / (4 - 2.5)
    // = 1.
    EXPECT_EQ(q.centre, 1.0);
    EXPECT_NEAR(r, 61.5, 1e-10);
}

// e^(-x) on [0, inf) on an offset scale (base e): the integrand returns
// e^(-x - k) * e^(big); with `raise_at` it raises the offset once x passes it.
struct OffsetData {
    Quadrature* q = nullptr;
    double big = 800.0;  // the true integrand is e^(800 - x): beyond the double range
    double raise_at = -1.0;
    bool fixed = false;
};

// The offset has to be raised before the exponential is taken: with the starting offset near -2^31
// the exponent would be huge and the result infinite.
std::int32_t offset_integrand(double x, void* user, double* out) {
    auto* d = static_cast<OffsetData*>(user);
    const double v = d->big - x;
    if (d->fixed) {
        if (d->q->offset < 800) d->q->offset = 800;
    } else {
        // The offset only rises. At x = 1 with offset 700 the value is e^99; once a point past
        // raise_at has set 800, the same x gives e^-1. Terms summed earlier must therefore be
        // scaled by e^-100 to match the later ones.
        const int want = x < d->raise_at ? 700 : 800;
        if (want > d->q->offset) d->q->offset = want;
    }
    *out = std::exp(v - d->q->offset);
    return 0;
}

TEST(Quadrature, OffsetRaisedMidwayChangesNothing) {
    auto run = [](OffsetData d, double* log_result) {
        Quadrature q = make(2, offset_integrand, &d);
        // d is the lambda's own copy, and q already holds its address; this closes the loop before
        // the first evaluation reads d->q.
        d.q = &q;
        q.lower = 0.0;
        q.centre = 1.0;
        q.base = 2.718281828459045;
        // Both start equal, so no rescaling is pending, and low enough that the first evaluation
        // raises the offset.
        q.offset = q.offset_applied = -2147483647;
        q.offset_on = 1;
        double r = 0;
        const std::int32_t st = log_quadrature(&q, &r);
        *log_result = std::log(r) + q.offset;
        return st;
    };
    OffsetData fixed;
    fixed.fixed = true;
    OffsetData midway;
    midway.raise_at = 1.5;  // points below 1.5 first see offset 700
    double a = 0, b = 0;
    ASSERT_EQ(run(fixed, &a), 0);
    ASSERT_EQ(run(midway, &b), 0);
    // The integral of e^(800 - x) over [0, inf) is e^800, so r comes out near 1 and the offset
    // supplies the 800.
    EXPECT_NEAR(a, 800.0, 1e-10);
    EXPECT_NEAR(b, a, 1e-12);
}

TEST(Quadrature, Failures) {
    double r = 0;
    {
        Quadrature q = make(1, [](double, void*, double* out) -> std::int32_t {
            *out = 0.0;
            return 0;
        });
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "zero centre term";
    }
    {
        Quadrature q = make(1, gauss);
        q.rule = 2;
        q.max_halvings = 6;  // below the point limit
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "rule 2 never converges";
        // The counter stops one past the cap, here at 7.
        EXPECT_EQ(q.halvings, q.max_halvings + 1);
    }
    {
        // The centre is 0, where the value is 1, so the failure comes from a later point and not
        // from the centre term.
        Quadrature q = make(1, [](double x, void*, double* out) -> std::int32_t {
            *out = x > 2.0 ? missing_value() : std::exp(-x * x);
            return 0;
        });
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "missing value off the centre";
    }
    {
        Quadrature q = make(1, [](double, void*, double*) -> std::int32_t { return 1; });
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "failing integrand";
    }
    {
        Quadrature q = make(1, gauss);
        q.rule = 2;
        q.max_halvings = 40;
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "point limit";
        // The limit on points ends the run before the 40 allowed halvings are used up.
        EXPECT_LT(q.halvings, 40);
    }
    {
        Quadrature q = make(4, gauss);
        EXPECT_EQ(log_quadrature(&q, &r), 1) << "unknown mode";
    }
}

// e^(height - x) on the log scale: the value is kept as an exponent offset
// the integrand raises, and e^(value - offset), as the tails do.
struct Shifted {
    Quadrature* q;
    double height;
    double upper;  // for [0, upper]
};
std::int32_t shifted_exp(double x, void* user, double* out) {
    auto* s = static_cast<Shifted*>(user);
    const double v = s->height - x;
    // The cast drops the fraction, so a positive v leaves an exponent below 1. For height 800, x =
    // 0.5 gives v = 799.5, offset 799 and a value of e^0.5; smaller v later keep that offset and
    // decay.
    if (v > s->q->offset) s->q->offset = static_cast<std::int32_t>(v);
    *out = std::exp(v - s->q->offset);
    return 0;
}

TEST(Quadrature, LogScaledIntegralOfValuesBeyondTheDoubleRange) {
    // The integral of e^(800 - x) over [0, inf) is e^800, over [0, 2] it is
    // e^800 (1 - e^-2): logs 800 and 800 + log(1 - e^-2).
    Shifted half{nullptr, 800.0, 0.0};
    Quadrature q = log_scaled_quadrature(2, 1.0, 1.0, 20, 1e-13, shifted_exp, &half);
    // The integrand dereferences this pointer, so it must be set before the integral runs.
    half.q = &q;
    double log_integral = 0.0;
    ASSERT_EQ(log_scaled_integral(&q, &log_integral), 0);
    EXPECT_NEAR(log_integral, 800.0, 1e-11);

    Shifted bounded{nullptr, 800.0, 2.0};
    q = log_scaled_quadrature(3, 1.0, 1.0, 20, 1e-13, shifted_exp, &bounded);
    q.upper = 2.0;
    bounded.q = &q;
    ASSERT_EQ(log_scaled_integral(&q, &log_integral), 0);
    // The bound takes off log(1 - e^-2), about -0.1454, so the expected log is near 799.8546.
    EXPECT_NEAR(log_integral, 800.0 + std::log1p(-std::exp(-2.0)), 1e-11);
}

TEST(Quadrature, LogScaledIntegralFailsOnAFailingOrEmptyIntegrand) {
    // A marker value: both failures below must leave the output untouched.
    double log_integral = 7.0;
    Quadrature q = log_scaled_quadrature(
        2, 1.0, 1.0, 10, 1e-13, [](double, void*, double*) -> std::int32_t { return 1; }, nullptr);
    EXPECT_EQ(log_scaled_integral(&q, &log_integral), 1);
    q = log_scaled_quadrature(
        2, 1.0, 1.0, 10, 1e-13,
        [](double, void*, double* out) -> std::int32_t {
            *out = 0.0;
            return 0;
        },
        nullptr);
    EXPECT_EQ(log_scaled_integral(&q, &log_integral), 1) << "an integral of zero has no log";
    EXPECT_EQ(log_integral, 7.0);
}

}  // namespace
}  // namespace gx
