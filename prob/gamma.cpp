// Gamma distribution with shape a and scale 1: log tails by an asymptotic
// series, a power series, two continued fractions or a normal approximation,
// with a numerical integration as the fallback; the log density.
#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"
#include "prob/solve_modes.h"

namespace gx {

namespace {

using detail::kHuge;
using detail::kIntLimit;
using detail::kMinTol;
using detail::kSeriesTol;

constexpr double kMinShape = 1e-9;
constexpr double kTinyScale = 1.491668147e-154;

bool finite(double v) noexcept { return std::isfinite(v); }

// log(1 + v) with -1.3407807929943e154 for v = -1.
double log_one_plus_or_floor(double v) noexcept { return v == -1.0 ? -kHuge : log_one_plus(v); }

// Log density of the gamma law with shape a at x > 0, in the direct form or
// (large shape near the centre) Stirling's form.
double gamma_log_density_positive(double x, double a) noexcept {
    if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3) return (a - 1.0) * std::log(x) - x - log_gamma(a);
    // log(x/a) through log1p of the exact difference keeps the large terms accurate.
    return (a - x) - kLogSqrt2Pi + (a - 1.0) * std::log1p((x - a) / a) - 0.5 * std::log(a) - stirling_correction(a);
}

// Evaluates N0 / (1 + d1 / (1 + d2 / (1 + ...))) forwards by the three-term
// recurrences; 0 on convergence before step 1000.
template <typename Partial>
std::int32_t continued_fraction(double n0, double tol, Partial partial, double* out) noexcept {
    double a_prev = 1.0, a_cur = 1.0;  // numerators of the tail fraction
    double b_prev = 0.0, b_cur = 1.0;  // denominators
    double d = n0;
    for (int j = 1; j <= 1000; ++j) {
        const double dj = partial(j);
        const double a_next = a_cur + dj * a_prev;
        const double b_next = b_cur + dj * b_prev;
        a_prev = a_cur;
        a_cur = a_next;
        b_prev = b_cur;
        b_cur = b_next;
        const double fa = std::fabs(a_cur);
        if (fa != 0.0 && (fa < kTinyScale || fa > kHuge)) {
            int e = 0;
            std::frexp(a_cur, &e);
            a_cur = std::ldexp(a_cur, -e);
            a_prev = std::ldexp(a_prev, -e);
            b_cur = std::ldexp(b_cur, -e);
            b_prev = std::ldexp(b_prev, -e);
        }
        const double next = n0 * b_cur / a_cur;
        const bool done = tol * next > std::fabs(next - d);
        d = next;
        if (done) {
            *out = d;
            return j < 1000 ? 0 : 1;
        }
    }
    *out = d;
    return 1;
}

// Writes the computed tail and its complement.
void set_tails(GammaProblem* b, double log_tail, bool tail_is_lower) noexcept {
    const double other = log_one_plus_or_floor(-std::exp(log_tail));
    if (tail_is_lower) {
        b->log_lower = log_tail;
        b->log_upper = other;
    } else {
        b->log_upper = log_tail;
        b->log_lower = other;
    }
}

// Asymptotic series of the upper tail; 1 when it needed too many terms.
std::int32_t asymptotic_upper(GammaProblem* b) noexcept {
    const double a = b->shape, x = b->x;
    double u = 1.0, s = 0.0;
    int i = 1;
    for (; i <= 100; ++i) {
        u *= (a - i) / x;
        s += u;
        if (std::fabs(u) <= 1e-12 * std::fabs(s)) break;
    }
    if (i >= 99) return 1;
    const double base = (a - 1.0) * std::log(x) - log_gamma(a) - x;
    b->log_density = base;
    b->log_upper = base + log_one_plus_or_floor(s);
    b->log_lower = log_one_plus_or_floor(-std::exp(b->log_upper));
    return 0;
}

// Tail evaluation shared by the solve modes.
std::int32_t gamma_tails(GammaProblem* b) noexcept {
    const double a = b->shape, x = b->x;
    if (!(x >= 0.0) || !(a > kMinShape) || !finite(x) || !finite(a)) return 1;
    if (x == 0.0) {
        b->log_lower = -kDoubleMax;
        b->log_upper = 0.0;
        b->log_density = a > 1.0 ? -kDoubleMax : (a < 1.0 ? kDoubleMax : 0.0);
        return 0;
    }
    b->tol = std::fmax(b->tol, kSeriesTol);
    std::int32_t st = 1;
    if (x / a >= 100.0 && a >= 0.5) {
        st = asymptotic_upper(b);
        if (st != 0) st = gamma_tails_integral(b);
    } else {
        st = gamma_tails_series(b);
        if (st != 0) st = gamma_tails_integral(b);
    }
    if (st != 0 || b->log_lower > 0.0 || b->log_upper > 0.0) return 1;
    return 0;
}

}  // namespace

std::int32_t gamma_log_density(double x, double a, double* out) noexcept {
    if (!(x >= 0.0) || !(a > 0.0) || !finite(x) || !finite(a)) return 1;
    if (x == 0.0) {
        *out = a == 1.0 ? 0.0 : missing_value();
        return 0;
    }
    *out = gamma_log_density_positive(x, a);
    return 0;
}

std::int32_t gamma_tails_series(GammaProblem* b) noexcept {
    const double a = b->shape, x = b->x;
    if (!(x > 0.0)) return 1;
    const bool raised = a < 1.0;
    const double c = raised ? a + 1.0 : a;
    const double f = gamma_log_density_positive(x, c);
    const bool lower_side = c >= x || x <= 1.0;
    const double tol = b->tol;

    if (c >= 1e9) {
        if (std::fabs(x - c) <= 0.7 * std::sqrt(c) + 0.02 * c) {
            b->method = GAMMA_NORMAL;
            const double z = (std::cbrt(x / c) - 1.0 + 1.0 / (9.0 * c)) * std::sqrt(9.0 * c);
            double dens = 0.0;
            const std::int32_t st = normal_log_tails(z, &b->log_lower, &b->log_upper, &dens);
            b->log_density = f;
            return st;
        }
        b->method = lower_side ? GAMMA_FRACTION_LOWER : GAMMA_FRACTION_UPPER;
    } else if (lower_side) {
        b->method = GAMMA_FRACTION_LOWER;
        // Power series of the lower tail.
        double t = 1.0 / c, m = t;
        for (int n = 1; n <= 1999; ++n) {
            t *= x / (c + n);
            m += t;
            if (t / m <= tol) {
                b->method = GAMMA_POWER_SERIES;
                break;
            }
        }
        if (b->method == GAMMA_POWER_SERIES) {
            b->cf_value = m * x;
            if (raised) {
                b->log_lower = log_one_plus(m * x) + f;
                b->log_upper = log_one_plus_or_floor(-std::exp(b->log_lower));
                b->log_density = std::log(a) - std::log(x) + f;
            } else {
                set_tails(b, std::log(m * x) + f, true);
                b->log_density = f;
            }
            return 0;
        }
    } else {
        b->method = GAMMA_FRACTION_UPPER;
    }

    double d = 0.0;
    std::int32_t st;
    if (b->method == GAMMA_FRACTION_LOWER) {
        st = continued_fraction(x / c, tol,
                                [&](int j) {
                                    const double k = j / 2;
                                    const double den = (c + j - 1.0) * (c + j);
                                    return (j % 2 == 0) ? x * k / den : -x * (c + k) / den;
                                },
                                &d);
    } else {
        const double inv_x = 1.0 / x;  // one division instead of one per step
        st = continued_fraction(1.0, tol,
                                [&](int j) {
                                    const double k = (j - 1) / 2;
                                    return ((j - 1) % 2 == 0) ? (k + 1.0 - c) * inv_x : (k + 1.0) * inv_x;
                                },
                                &d);
    }
    b->cf_value = d;
    if (st != 0) return 1;
    const bool lower = b->method == GAMMA_FRACTION_LOWER;
    if (!raised) {
        if (!(d > 0.0)) return 1;
        set_tails(b, std::log(d) + f, lower);
        b->log_density = f;
        return 0;
    }
    if (lower) {
        b->log_lower = log_one_plus(d) + f;
        b->log_upper = log_one_plus_or_floor(-std::exp(b->log_lower));
    } else {
        if (!(d > 1.0)) return 1;
        b->log_upper = std::log(d - 1.0) + f;
        b->log_lower = log_one_plus_or_floor(-std::exp(b->log_upper));
    }
    b->log_density = std::log(a) - std::log(x) + f;
    return 0;
}

std::int32_t log_gamma_integrand(double t, void* user, double* out) noexcept {
    auto* b = static_cast<GammaProblem*>(user);
    Quadrature* q = b->quadrature;
    // Taken relative to the integrand's value at its peak, so the offset stays
    // small and the quadrature's convergence test (on the log of the result)
    // measures the tail's own digits.
    // t is the distance above the block's x (see gamma_tails_integral). The
    // value is (c - 1) log s - s - log_peak, written so that the large terms
    // cancel exactly: (c - 1) log(s / c) - (s - c).
    const double c = b->shape_less_one + 1.0;
    const double excess = (b->x - c) + t;
    const double v = b->shape_less_one * std::log1p(excess / c) - excess;
    if (!(std::fabs(v) <= kIntLimit)) return 1;
    if (v > q->offset) q->offset = static_cast<std::int32_t>(v);
    *out = exp_trapping(v - q->offset);
    return 0;
}

std::int32_t gamma_tails_integral(GammaProblem* b) noexcept {
    const double a = b->shape, x = b->x;
    if (!(x > 0.0)) return 1;
    const bool raised = a < 1.0;
    const double c = raised ? a + 1.0 : a;
    b->shape_less_one = c - 1.0;
    b->log_peak = b->shape_less_one * std::log(c) - c;

    // The half-line [x, inf) is integrated in the distance t from x: the grid
    // is the same, but points closer to x than half its spacing are still
    // evaluated instead of landing on the bound (near the centre of a large
    // shape they carry most of the weight at that scale, and the bound test
    // would end the integration with a failure).
    const double mode_point = std::fmax(c - 1.0, 0.0);
    const double centre = (x > mode_point ? x * (1.0 + 1.0 / c) : mode_point) - x;
    Quadrature q = log_scaled_quadrature(2, centre, 1.0 / std::fmax(1.0, std::log(c)), 30, b->tol,
                                         log_gamma_integrand, b);
    q.small_ok = 1;
    b->quadrature = &q;
    double log_integral = 0.0;
    const std::int32_t st = log_scaled_integral(&q, &log_integral);
    b->quadrature = nullptr;
    if (st != 0) return 1;

    // log_peak - log Gamma(c), in Stirling's form for large c where the two
    // terms would cancel.
    const double peak_less_lgamma = c >= 15.0 ? -0.5 * std::log(c) - kLogSqrt2Pi - stirling_correction(c)
                                              : b->log_peak - log_gamma(c);
    const double log_q = log_integral + peak_less_lgamma;
    const double dens_c = gamma_log_density_positive(x, c);
    if (!raised) {
        b->log_density = dens_c;
        b->log_upper = std::fmin(log_q, 0.0);
        b->log_lower = log_one_plus_or_floor(-std::exp(b->log_upper));
        return 0;
    }
    // Q(a, x) = Q(a + 1, x) - x^a e^-x / Gamma(a + 1).
    const double f = a * std::log(x) - x - log_gamma(a + 1.0);
    if (!(log_q > f)) {
        b->log_upper = log_q;
        return 1;
    }
    b->log_upper = std::fmin(log_q + log_one_plus(-std::exp(f - log_q)), 0.0);
    b->log_lower = log_one_plus_or_floor(-std::exp(b->log_upper));
    b->log_density = f + std::log(a) - std::log(x);
    return 0;
}

namespace {

// x from the lower-tail probability p.
std::int32_t gamma_from_lower(GammaProblem* b) noexcept {
    const double a = b->shape, p = b->p;
    if (!(a > kMinShape) || !finite(a) || !(p > 0.0) || !(p <= detail::kMaxProbTarget)) return 1;
    const double z = normal_quantile(p);
    const double x0 = std::fmax(1.0, z * std::sqrt(a) + a);
    b->up_factor = std::fmin(std::fmax(1.0 + 1.0 / (a * x0), 1.5), 3.0);
    b->down_factor = std::fmin(0.9, 1.0 / b->up_factor);
    auto eval = [&](double x, double* lo, double* up) -> std::int32_t {
        b->x = x;
        if (gamma_tails(b) != 0) return 1;
        *lo = b->log_lower;
        *up = b->log_upper;
        return 0;
    };
    const detail::LogitSearch s{p, b->up_factor, b->down_factor, detail::kRootTol, b->magnitude_floor, 0.0};
    double x = x0;
    const std::int32_t st = detail::logit_search(s, x0, eval, &x);
    b->x = x;
    return st;
}

}  // namespace

std::int32_t gamma_root_setup(RootSearch* r) noexcept {
    auto* b = static_cast<GammaProblem*>(r->problem);
    const double a = b->shape;
    const double z = normal_quantile(b->target);
    const double start = std::fmax(1.0, a - z * std::sqrt(a));
    r->start = start;
    b->up_factor = r->up_factor = std::fmax(1.5, 1.0 + 1.0 / (a * start));
    b->down_factor = r->down_factor = std::fmin(0.9, 1.0 / r->up_factor);
    return 0;
}

std::int32_t gamma_root_evaluate(RootSearch* r) noexcept {
    auto* b = static_cast<GammaProblem*>(r->problem);
    b->x = r->x;
    return gamma_tails(b);
}

std::int32_t gamma_solve(GammaProblem* b) noexcept {
    if (b == nullptr || b->flags == 0 || b->flags > PROB_FLAGS_MAX) return 1;
    b->tol = std::fmax(b->tol, kMinTol);
    b->magnitude_floor = std::fmax(b->magnitude_floor, 2.225073858507202e-305 / b->tol);
    const std::uint32_t flags = b->flags;
    if (flags & PROB_FROM_LOWER) {
        const std::int32_t st = gamma_from_lower(b);
        b->flags = flags;
        return st;
    }
    if (flags & PROB_FROM_UPPER) {
        double x = 0.0;
        std::int32_t st = 1;
        if (b->shape > kMinShape && finite(b->shape)) {
            st = detail::solve_from_upper(b, &b->log_upper, b->target, gamma_root_setup, gamma_root_evaluate, &x);
        } else {
            x = missing_value();
        }
        b->x = x;
        b->flags = flags;
        return st;
    }
    if ((flags & PROB_TAILS) && gamma_tails(b) != 0) return 1;
    if (flags & PROB_LOG_DENSITY) return gamma_log_density(b->x, b->shape, &b->log_density);
    return 0;
}

// ------------------------------------------------ routines without callers

std::int32_t incomplete_gamma(double x, double a, double* lower, double* upper, double* density) noexcept {
    auto fail = [&]() -> std::int32_t {
        *lower = *upper = -2.0;
        *density = 0.0;
        return 1;
    };
    if (!(x >= 0.0) || !(a >= 0.0) || !finite(x) || !finite(a)) return fail();
    *density = 0.0;
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        *density = a == 1.0 ? 1.0 : (a < 1.0 ? kDoubleMax : 0.0);
        return 0;
    }
    if (a == 0.0) {
        *lower = 1.0;
        *upper = 0.0;
        return 0;
    }
    GammaProblem g{};
    g.x = x;
    g.shape = a;
    g.tol = kSeriesTol;
    double log_density = 0.0;
    if (a >= 1e9 && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a) {
        // Wilson and Hilferty with its first correction term.
        const double n9 = 9.0 * a;
        // cbrt(x/a) - 1 as expm1(log1p((x - a)/a)/3): near the centre the
        // difference would lose its digits to cancellation.
        const double z = (std::expm1(std::log1p((x - a) / a) / 3.0) + 1.0 / n9) * std::sqrt(n9);
        const double phi = std::exp(-z * z / 2.0 - kLogSqrt2Pi);
        const double corr = phi * ((z * z / 3.0 - 1.0) * z / 4.0 - (7.0 - z * z * (4.0 + z * z)) / (15.0 * std::sqrt(n9))) / n9;
        *lower = std::fmin(std::fmax(normal_cdf(z) + corr, 0.0), 1.0);
        *upper = std::fmin(std::fmax(normal_cdf(-z) - corr, 0.0), 1.0);
        log_density = gamma_log_density_positive(x, a);
    } else {
        std::int32_t st;
        if (x / a >= 100.0 && a >= 0.5) {
            st = asymptotic_upper(&g);
        } else {
            st = gamma_tails_series(&g);
        }
        if (st != 0) return fail();
        *lower = std::fmin(std::fmax(std::exp(g.log_lower), 0.0), 1.0);
        *upper = std::fmin(std::fmax(std::exp(g.log_upper), 0.0), 1.0);
        log_density = g.log_density;
    }
    *density = log_density < -kLogDoubleMax ? 0.0 : (log_density > kLogDoubleMax ? kDoubleMax : std::exp(log_density));
    return 0;
}

std::int32_t log_multivariate_gamma(double x, std::int32_t d, double* out) noexcept {
    *out = missing_value();
    if (d <= 0 || !finite(x)) return 1;
    const double y = x - (d - 1) / 2.0;
    if (!(y > 0.0)) return 1;
    double ladder[2] = {log_gamma(y), d > 1 ? log_gamma(y + 0.5) : 0.0};
    if (ladder[0] == -99.0 || ladder[1] == -99.0) return 1;
    double sum = static_cast<double>(d) * (d - 1) * 0.28618247146235004;
    // log Gamma(y + j/2): the even j on y's ladder, the odd j on y + 1/2's,
    // each step by log Gamma(z + 1) = log z + log Gamma(z).
    for (std::int32_t j = 0; j < d; ++j) {
        const int side = j & 1;
        if (j >= 2) {
            const double zprev = y + (j - 2) / 2.0;
            ladder[side] += std::log(zprev);
        }
        sum += ladder[side];
    }
    *out = sum;
    return 0;
}

}  // namespace gx
