// Chi-square distribution, central (the gamma law at (x/2, df/2)) and
// noncentral (a Poisson mixture of central laws, or the integral of the
// density written with the modified Bessel function); quantiles from either
// tail.
#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"
#include "prob/solve_modes.h"

namespace gx {

namespace {

using detail::kHuge;
using detail::kIntLimit;
using detail::kLn2;
using detail::kMinTol;
using detail::kSeriesTol;

constexpr double kMinDf = 1e-8;
constexpr double kSeriesLimit = 500.0;  // above this noncentrality the density is integrated
// The upper tail of the series, Q(b + k0, a) - C, keeps its digits while it
// lies within this factor (as a log) of the larger of the two; below, it is
// summed from its positive terms instead.
constexpr double kCancelGap = 2.302585092994046;  // log 10
constexpr std::int32_t kMaxDirectTerms = 100000;

bool finite(double v) noexcept { return std::isfinite(v); }

// log(e^E + s e^L): the log of a tail corrected by a signed term.
double add_signed(double e, double s, double l) noexcept {
    if (l < e) return e + log_one_plus(s * std::exp(l - e));
    return l + std::log(std::exp(e - l) + s);
}

// Start index of the Poisson sums about which the series is built, for
// a = x/2, b = df/2, c = ncp/2 > 0. In the far upper tail the formula's
// denominator drops to zero or below: no index then (false), and the
// caller integrates instead.
bool poisson_start(double a, double b, double c, std::int32_t* k0) noexcept {
    const double e = c + b;
    const double f = pow_trapping(a / e, 0.333333);
    const double g = (1.0 + c / e) * 0.11111111111 / e;
    const double h = (c / e) * -1.2 * (f - 1.0 + g) / std::sqrt(g);
    const double k = c / (1.0 + (0.5 / std::sqrt(c)) * std::fmin(1.0, h));
    if (!(k >= 0.0) || !(k <= kIntLimit)) return false;
    *k0 = static_cast<std::int32_t>(k);
    return true;
}

// The correction sum_k w_k (P(b + k, a) - P(b + k0, a)), built outwards from
// k0 by the differences g_s = a^s e^-a / Gamma(s + 1) of neighbouring gamma
// tails; log_g0 = log g_(b + k0). On 0 the correction is *corr * e^*scale.
// 1 when it cannot start, -1 after 1000 steps without an end.
std::int32_t poisson_gamma_correction(double a, double b, double c, std::int32_t k0, double log_g0, double tol,
                                      double* corr, double* scale) noexcept {
    if (!(std::fabs(log_g0) < kIntLimit)) return 1;
    double l = std::trunc(log_g0);
    const double log_w0 = k0 * std::log(c) - c - log_gamma(1.0 + k0);
    if (!(log_g0 - l + log_w0 > kExpUnderflow)) return 1;
    const double base = std::exp(log_g0 - l + log_w0);
    double gd = base, sd = 0.0, wd = 1.0;  // downwards: next difference, its running sum, weight ratio
    double gu = base, su = 0.0, wu = 1.0;  // upwards
    std::int32_t kd = k0, ku = k0;
    double sum = 0.0;
    for (int n = 1;; ++n) {
        if (ku >= 2147483646) return -1;
        double cd = 0.0;
        if (kd > 0) {
            gd *= (b + kd) / a;
            sd += gd;
            wd *= kd / c;
            --kd;
            cd = wd * sd;
        }
        su += gu;
        ++ku;
        wu *= c / ku;
        const double cu = -wu * su;
        gu *= a / (b + ku);
        sum += cd + cu;
        const double big = std::fmax(std::fmax(std::fabs(cd), std::fabs(cu)), std::fmax(sd, su));
        if (big > kHuge) {
            const double m = std::fmax(big, std::fabs(sum));
            gd /= m;
            sd /= m;
            gu /= m;
            su /= m;
            sum /= m;
            l += std::log(m);
        }
        if (std::fabs(cd) + std::fabs(cu) <= tol * std::fabs(sum)) break;
        if (n >= 1000) return -1;
    }
    if (!finite(sum)) return 1;
    *corr = sum;
    *scale = l;
    return 0;
}

// The upper tail as the mixture sum_k w_k Q(b + k, a) itself, every term
// positive, for where Q(b + k0, a) - C would cancel. The gamma tails rise
// with k by g_s = a^s e^-a / Gamma(s + 1), Q(s + 1, a) = Q(s, a) + g_s, so
// they are built upwards from k = 0 by additions only; everything is kept on
// a log scale. The terms rise to one peak and then fall ever faster: the sum
// stops past the peak at a term below tol of the sum and less than half of
// the term before it, since all the terms after it then add less than it.
// 1 when it cannot finish.
std::int32_t poisson_upper_direct(double a, double b, double c, double tol,
                                  double* log_upper) noexcept {
    GammaProblem g{};
    g.x = a;
    g.shape = b;
    g.tol = tol;
    g.flags = PROB_TAILS;
    if (gamma_solve(&g) != 0 || !finite(g.log_upper)) return 1;
    const double log_a = std::log(a), log_c = std::log(c), log_tol = std::log(tol);
    double log_q = g.log_upper;                          // log Q(b + k, a)
    double log_g = b * log_a - a - log_gamma(b + 1.0);  // log g_(b + k)
    double log_w = -c;                                   // log w_k
    double top = log_w + log_q;  // the largest term so far
    double sum = 1.0;            // the sum in units of e^top
    double last = top;
    for (std::int32_t k = 1; k <= kMaxDirectTerms; ++k) {
        log_q = log_add(log_q, log_g);
        log_g += log_a - std::log(b + k);
        log_w += log_c - std::log(static_cast<double>(k));
        const double t = log_w + log_q;
        if (t > top) {
            sum = sum * std::exp(top - t) + 1.0;
            top = t;
        } else {
            sum += std::exp(t - top);
        }
        if (k > c && t - last < -kLn2 && t < top + std::log(sum) + log_tol) {
            *log_upper = top + std::log(sum);
            return finite(*log_upper) ? 0 : 1;
        }
        last = t;
    }
    return 1;
}

// Log density of the noncentral law (ncp > 0) at x.
std::int32_t noncentral_log_density(double x, double df, double ncp, double* out) noexcept {
    if (!(x >= 0.0) || !finite(x)) return 1;
    const double nu = df / 2.0 - 1.0;
    if (x == 0.0) {
        // The limits: e^(-ncp/2) / 2 for two degrees of freedom; 0 or
        // infinity otherwise, given as the missing value like the central law.
        *out = nu == 0.0 ? -kLn2 - ncp / 2.0 : missing_value();
        return 0;
    }
    const double z = std::sqrt(x * ncp);
    double L = 0.0;
    if (const std::int32_t st = log_bessel_i_any_order(nu, z, &L); st != 0) return st;
    const double d = std::sqrt(ncp) - std::sqrt(x);
    *out = L - kLn2 - z - d * d / 2.0 + (nu / 2.0) * std::log(x / ncp);
    return 0;
}

// The noncentral density at the distance d above the block's x.
std::int32_t integrand_above_x(double d, void* user, double* out) noexcept {
    return noncentral_chisq_integrand(static_cast<ChiSquareProblem*>(user)->x + d, user, out);
}

// Integration of the noncentral density: the lower tail over [0, x] in the
// far lower tail, else the upper tail from x.
std::int32_t noncentral_integrated(ChiSquareProblem* b) noexcept {
    b->half_order = (b->df - 2.0) / 2.0;
    b->quarter_order = b->half_order / 2.0;
    b->root_ncp = std::sqrt(b->ncp);
    // The half-line [x, inf) is integrated in the distance above x: on the
    // grid about x itself the points below the centre come so close to x
    // that they land on the bound while the density there still matters,
    // which ends the integration with a failure.
    Quadrature q =
        b->far_lower
            ? log_scaled_quadrature(3, 0.999 * b->x, 1.0, 10, b->tol, noncentral_chisq_integrand, b)
            : log_scaled_quadrature(2, std::fmax(b->x + 1.0, b->ncp) - b->x, 1.0, 10, b->tol,
                                    integrand_above_x, b);
    if (b->far_lower) q.upper = b->x;
    b->quadrature = &q;
    double tail = 0.0;
    const std::int32_t st = log_scaled_integral(&q, &tail);
    b->quadrature = nullptr;
    if (st != 0 || !(tail <= 0.0)) return 1;
    const double other = log_one_plus(-std::exp(tail));
    b->log_lower = b->far_lower ? tail : other;
    b->log_upper = b->far_lower ? other : tail;
    return 0;
}

bool valid_law(double df, double ncp) noexcept {
    return df >= kMinDf && finite(df) && ncp >= 0.0 && finite(ncp);
}

// Patnaik's approximation: the noncentral law as c times a central law with
// nu' degrees of freedom.
void patnaik(double df, double ncp, double* c, double* nu) noexcept {
    *c = 1.0 + ncp / (df + ncp);
    *nu = (df + ncp) / *c;
}

std::int32_t from_upper(ChiSquareProblem* b) noexcept {
    if (!valid_law(b->df, b->ncp)) {
        b->x = missing_value();
        return 1;
    }
    if (b->ncp == 0.0) {
        ChiSquareProblem work{};
        work.df = b->df;
        work.tol = b->tol;
        work.target = b->target;
        work.magnitude_floor = b->magnitude_floor;
        return detail::solve_from_upper(&work, &work.log_upper, b->target, chisq_root_setup, chisq_root_evaluate,
                                        &b->x);
    }
    double x = 0.0;
    const std::int32_t st = detail::solve_from_upper(b, &b->log_upper, b->target, noncentral_chisq_root_setup,
                                                     chisq_root_evaluate, &x);
    b->x = x;
    return st;
}

// Abramowitz and Stegun 26.2.22: the normal deviate of p.
double deviate_26_2_22(double p) noexcept {
    const double t = std::sqrt(-2.0 * std::log(std::fmin(p, 1.0 - p)));
    const double z = t - (2.30753 + 0.27061 * t) / (1.0 + 0.99229 * t + 0.04481 * t * t);
    return p < 0.5 ? -z : z;
}

std::int32_t from_lower(ChiSquareProblem* b) noexcept {
    const double df = b->df, ncp = b->ncp, p = b->p;
    if (!(df > kMinDf) || !(df <= kIntLimit) || !(ncp >= 0.0) || !finite(ncp)) return 1;
    if (!(p > 0.0) || !(p <= detail::kMaxProbTarget)) return 1;
    double c = 0.0, nu = 0.0;
    patnaik(df, ncp, &c, &nu);

    // A start for the central quantile with nu' degrees of freedom.
    const double E = nu / 2.0;
    const double z = deviate_26_2_22(p);
    const double w = 1.0 - 1.0 / (9.0 * E) + z / std::sqrt(9.0 * E);
    double H = w > 0.0 ? E * w * w * w : std::exp((log_gamma(E) + std::log(p * E)) / E);
    if (!(H > 0.0)) H = E;

    // The central quantile itself (H is used as a chi-square value).
    GammaProblem g{};
    g.shape = nu / 2.0;
    g.tol = b->tol;
    g.flags = PROB_TAILS;
    auto central = [&](double h, double* lo, double* up) -> std::int32_t {
        g.x = h / 2.0;
        g.shape = nu / 2.0;
        if (gamma_solve(&g) != 0) return 1;
        *lo = g.log_lower;
        *up = g.log_upper;
        return 0;
    };
    const detail::LogitSearch inner{p, 1.5, 0.7, detail::kRootTol, b->magnitude_floor, 0.0};
    double h = H;
    double start;
    if (detail::logit_search(inner, H, central, &h) == 0) {
        start = c * h;
    } else {
        start = std::fabs(1.0 - 0.222222222222222 * c + std::sqrt(2.0 * c) * normal_quantile(p));
    }

    // The search on the true law.
    const double t = std::log(p) - log_one_plus(-p);
    b->up_factor = 1.5;
    b->down_factor = 0.7;
    auto exact = [&](double x, double* lo, double* up) -> std::int32_t {
        b->x = x;
        if (chisq_tails(b) != 0) return 1;
        *lo = b->log_lower;
        *up = b->log_upper;
        return 0;
    };
    const detail::LogitSearch outer{p, 1.5, 0.7, detail::kRootTol, b->magnitude_floor,
                                    std::fabs(t) * detail::kRootTol};
    double x = start;
    const std::int32_t st = detail::logit_search(outer, start, exact, &x);
    b->x = x;
    return st;
}

}  // namespace

std::int32_t noncentral_chisq_series(ChiSquareProblem* blk) noexcept {
    const double x = blk->x, df = blk->df, ncp = blk->ncp;
    if (!(x >= 0.0) || !(df > 0.0) || !(ncp >= 0.0) || !finite(x) || !finite(df) || !finite(ncp)) return 1;
    const double a = x / 2.0, b = df / 2.0, c = ncp / 2.0;
    std::int32_t k0 = 0;
    if (c > 0.0 && !poisson_start(a, b, c, &k0)) return 1;
    GammaProblem g{};
    g.x = a;
    g.shape = b + k0;
    g.tol = blk->tol;
    g.flags = PROB_TAILS;
    if (gamma_solve(&g) != 0) return 1;
    if (c == 0.0) {
        blk->log_lower = g.log_lower;
        blk->log_upper = g.log_upper;
        blk->log_density = g.log_density - kLn2;
        return 0;
    }
    if (!(a > 0.0)) return 1;
    double dens = 0.0;
    gamma_log_density(a, b + k0, &dens);
    const double log_g0 = std::log(a / (b + k0)) + dens;
    double corr = 0.0, scale = 0.0;
    if (const std::int32_t st = poisson_gamma_correction(a, b, c, k0, log_g0, blk->tol, &corr, &scale); st != 0) {
        return st;
    }
    double lo = g.log_lower, up = g.log_upper;
    if (corr != 0.0) {
        const double s = corr > 0.0 ? 1.0 : -1.0;
        const double l = scale + std::log(std::fabs(corr));
        lo = add_signed(g.log_lower, s, l);
        up = add_signed(g.log_upper, -s, l);
        if (s > 0.0 && !(up > std::fmax(g.log_upper, l) - kCancelGap)) {
            // Far in the upper tail: the difference kept too few digits.
            if (poisson_upper_direct(a, b, c, blk->tol, &up) != 0) return 1;
            lo = log_one_plus(-std::exp(up));
        }
    }
    // A sum that lost its digits to cancellation cannot finish.
    if (!(lo <= 0.0) || !(up <= 0.0)) return 1;
    blk->log_lower = lo;
    blk->log_upper = up;
    return 0;
}

std::int32_t noncentral_chisq_integrand(double t, void* user, double* out) noexcept {
    auto* b = static_cast<ChiSquareProblem*>(user);
    Quadrature* q = b->quadrature;
    const double z = std::sqrt(b->ncp * t);
    double L = 0.0;
    if (log_bessel_i_any_order(b->half_order, z, &L) != 0) return 1;
    const double r = b->root_ncp - std::sqrt(t);
    const double d = b->quarter_order * std::log(t / b->ncp) - r * r / 2.0 + L - z;
    if (!(std::fabs(d) <= 2147483646.0)) return 1;
    if (d > q->offset) q->offset = static_cast<std::int32_t>(d) + 1;
    *out = exp_trapping(d - q->offset) / 2.0;
    return 0;
}

std::int32_t chisq_tails(ChiSquareProblem* b) noexcept {
    if (!(b->x > 0.0) || !(b->df >= kMinDf) || !(b->ncp >= 0.0)) return 1;
    if (!finite(b->x) || !finite(b->df) || !finite(b->ncp)) return 1;
    b->tol = std::fmax(b->tol, kSeriesTol);
    if (b->ncp == 0.0) {
        GammaProblem g{};
        g.x = b->x / 2.0;
        g.shape = b->df / 2.0;
        g.tol = b->tol;
        g.flags = PROB_TAILS;
        if (gamma_solve(&g) != 0) return 1;
        b->log_lower = g.log_lower;
        b->log_upper = g.log_upper;
        b->log_density = g.log_density - kLn2;
        return 0;
    }
    const double bb = b->df + b->ncp;
    const double e = (2.0 / 9.0) * (b->ncp / bb + 1.0) / bb;
    b->far_lower = (std::sqrt(b->x / bb) - 1.0 + e) / std::sqrt(e) <= -2.0;
    if (b->ncp <= kSeriesLimit && noncentral_chisq_series(b) == 0) return 0;
    return noncentral_integrated(b);
}

std::int32_t chisq_root_setup(RootSearch* r) noexcept {
    auto* b = static_cast<ChiSquareProblem*>(r->problem);
    const double df = b->df;
    const double z = normal_quantile(b->target);
    const double k = 2.0 / (9.0 * df);
    const double w = 1.0 - k - z * std::sqrt(k);
    double start = w > 1e-8 ? df * w * w * w : std::exp(std::log(b->target) / (df / 2.0));
    if (!(start > 0.0)) start = df;
    r->start = start;
    b->up_factor = 1.5;
    b->down_factor = 0.7;
    r->up_factor = df >= 0.5 ? 1.5 : 5.0;
    r->down_factor = df >= 0.5 ? 0.7 : 0.2;
    return 0;
}

std::int32_t noncentral_chisq_root_setup(RootSearch* r) noexcept {
    auto* b = static_cast<ChiSquareProblem*>(r->problem);
    double c = 0.0, nu = 0.0;
    patnaik(b->df, b->ncp, &c, &nu);
    ChiSquareProblem work{};
    work.df = nu;
    work.tol = b->tol;
    work.target = b->target;
    double x = 0.0;
    if (detail::solve_from_upper(&work, &work.log_upper, b->target, chisq_root_setup, chisq_root_evaluate, &x) ==
        0) {
        b->x = x;
        r->start = c * x;
    } else {
        b->x = missing_value();
        r->start = std::fabs(1.0 - 0.222222222222222 * c + normal_quantile(b->target) * std::sqrt(2.0 * c));
    }
    b->up_factor = r->up_factor = 1.5;
    b->down_factor = r->down_factor = 0.7;
    return 0;
}

std::int32_t chisq_root_evaluate(RootSearch* r) noexcept {
    auto* b = static_cast<ChiSquareProblem*>(r->problem);
    b->x = r->x;
    return chisq_tails(b) != 0 ? 1 : 0;
}

std::int32_t chisq_solve(ChiSquareProblem* b) noexcept {
    if (b == nullptr || b->flags == 0 || b->flags > PROB_FLAGS_MAX) return 1;
    b->tol = std::fmax(b->tol, kMinTol);
    b->magnitude_floor = std::fmax(b->magnitude_floor, 2.225073858507202e-308 / b->tol);
    const std::uint32_t flags = b->flags;
    if (flags & PROB_FROM_UPPER) {
        const std::int32_t st = from_upper(b);
        b->flags = flags;
        return st;
    }
    if (flags & PROB_FROM_LOWER) {
        const std::int32_t st = from_lower(b);
        b->flags = flags;
        return st;
    }
    if (flags & PROB_TAILS) {
        if (const std::int32_t st = chisq_tails(b); st != 0) return st;
    }
    if (flags & PROB_LOG_DENSITY) {
        if (!valid_law(b->df, b->ncp) || !(b->x >= 0.0) || !finite(b->x)) return 1;
        double d = 0.0;
        if (b->ncp > 0.0) {
            if (noncentral_log_density(b->x, b->df, b->ncp, &d) != 0) return 1;
            b->log_density = d;
            return 0;
        }
        if (gamma_log_density(b->x / 2.0, b->df / 2.0, &d) != 0) return 1;
        b->log_density = is_missing(d) ? d : d - kLn2;
    }
    return 0;
}

// ------------------------------------------------ routines without callers

std::int32_t noncentral_chisq_cdf(double x, double df, double ncp, double* lower, double* upper) noexcept {
    *lower = *upper = missing_value();
    if (!(x >= 0.0) || !(df > 0.0) || !(ncp >= 0.0) || !finite(x) || !finite(df) || !finite(ncp)) return 1;
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        return 0;
    }
    const double a = x / 2.0, b = df / 2.0, c = ncp / 2.0;
    std::int32_t k0 = 0;
    if (c > 0.0 && !poisson_start(a, b, c, &k0)) return 1;
    double p0 = 0.0, q0 = 0.0, dens = 0.0;
    if (incomplete_gamma(a, b + k0, &p0, &q0, &dens) != 0) return 1;
    double corr = 0.0, scale = 0.0;
    if (c > 0.0) {
        double log_dens = 0.0;
        gamma_log_density(a, b + k0, &log_dens);
        const std::int32_t st = poisson_gamma_correction(a, b, c, k0, std::log(a / (b + k0)) + log_dens,
                                                         1.110223024625157e-16, &corr, &scale);
        if (st != 0) return st;
    }
    const double v = scale > kLogDoubleMax ? (corr > 0.0 ? 1.0 : -1.0) : corr * std::exp(scale);
    *lower = std::fmin(std::fmax(p0 + v, 0.0), 1.0);
    *upper = 1.0 - *lower;
    return 0;
}

}  // namespace gx
