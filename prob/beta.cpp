// Beta distribution: log tails by one continued fraction for the incomplete
// beta ratio, the log density, and the quantile by Newton or Halley steps from
// the AS 109 start with a secant fallback.
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "prob/constants.h"
#include "prob/prob.h"

namespace gx {

namespace {

using detail::kIntLimit;
using detail::kMaxProbTarget;
using detail::kMinTol;
using detail::kSeriesTol;
using detail::kSmallestNormal;

constexpr int kFractionCap = 399;
// Huge parameters need more than 399 steps: the tail evaluation goes on to a
// cap that grows with sqrt(a + b) and reports failure beyond it.
constexpr double kLongCapPerRoot = 3.0;
constexpr int kLongCapMax = 300000;

bool finite(double v) noexcept { return std::isfinite(v); }
bool in_unit(double v) noexcept { return v >= 0.0 && v <= 1.0; }

struct FractionResult {
    double u;
    bool converged;
};

// The continued fraction for first parameter P, second Q at point x, with
// y = 1 - x passed in exactly (after an exchange, 1 - x recomputed from x
// would lose the digits of a small original point).
FractionResult beta_fraction(double P, double Q, double x, double y, double tol, int max_iter) noexcept {
    const double r = y / x;
    const double k = 2.0 * r;
    double J = 1.0, F = 1.0, D = 1.0, S = 0.0;
    double u = 1.0, prev = 0.0;
    double e = -P * (Q - 1.0), h = P - Q, v = P + Q, c = P + Q;
    double m = 2.0 * P * r, i = P * (P + 1.0) * r;
    for (int it = 0; it < max_iter; ++it) {
        if (tol * u > std::fabs(u - prev)) return {u, true};
        const double alpha = e / i;
        J = alpha * J + F;
        S = D + alpha * S;
        const double i1 = i + (m + k);
        const double beta = v / i1;
        F = beta * F + J;
        D = S + beta * D;
        prev = u;
        h += 2.0;
        e += h;
        c += 2.0;
        v += c;
        m += 2.0 * k;
        i = i1 + m;
        u = F != 0.0 ? D / F : kDoubleMax;
        // Rescale by F's power of two when its exponent passes +-354. The
        // exponent field is read directly (frexp's exponent is the field less
        // 1022 for normal numbers); frexp itself only runs when rescaling.
        const int field = static_cast<int>((std::bit_cast<std::uint64_t>(F) >> 52) & 0x7ff);
        if (F != 0.0 && (field - 1022 > 354 || field - 1022 < -354)) {
            int ex = 0;
            F = std::frexp(F, &ex);
            D = std::ldexp(D, -ex);
            J = std::ldexp(J, -ex);
            S = std::ldexp(S, -ex);
        }
    }
    return {u, tol * u > std::fabs(u - prev)};
}

// How a use of the fraction runs for parameters (a, b) at x.
struct Prepared {
    double P, P0, Q, point, comp;  // comp = 1 - point
    bool exchanged, raised;
};

Prepared prepare(double a, double b, double x) noexcept {
    Prepared p{};
    const double sigma = std::sqrt(a * b / (a + b + 1.0));
    p.exchanged = x * (a + b) > a + 2.0 * sigma || 6.0 * x + x * (a + b) > 3.0 + a;
    if (p.exchanged) {
        p.P = b;
        p.Q = a;
        p.point = 1.0 - x;
        p.comp = x;
    } else {
        p.P = a;
        p.Q = b;
        p.point = x;
        p.comp = 1.0 - x;
    }
    p.P0 = p.P;
    p.raised = p.P < 1.0;
    if (p.raised) p.P += 1.0;
    return p;
}

// log of the directly computed tail: ln point + ln factor + log density.
double log_direct_tail(const Prepared& p, double u, double a, double b, double log_density) noexcept {
    const double factor = p.raised ? (p.comp + p.point * u * (a + b) / p.P) / p.P0 : u / p.P;
    const double log_point = p.exchanged ? log_one_plus(-p.comp) : std::log(p.point);
    return log_point + std::log(factor) + log_density;
}

double complement_log(double log_tail) noexcept { return log_one_plus(-exp_trapping(log_tail)); }

// Beta(a, b) lower-tail probability and density at t for the Newton steps;
// false when the solver must hand over to the fallback.
bool newton_point(double g, double f, double t, double* pr, double* dens) noexcept {
    if (t == 0.0) {
        *pr = 0.0;
        *dens = 0.0;
        return true;
    }
    if (t == 1.0) {
        *pr = 1.0;
        *dens = 0.0;
        return true;
    }
    const double L = (g - 1.0) * std::log(t) + (f - 1.0) * log_one_plus(-t) - log_beta(g, f);
    if (L < kExpUnderflow) {
        *dens = 0.0;
        *pr = t > g / (g + f) ? 1.0 : 0.0;
        return true;
    }
    const double A = exp_trapping(L);
    *dens = A;
    const Prepared p = prepare(g, f, t);
    const FractionResult fr = beta_fraction(p.P, p.Q, p.point, p.comp, kMinTol, kFractionCap);
    if (fr.converged) {
        const double factor = p.raised ? (p.comp + p.point * fr.u * (g + f) / p.P) / p.P0 : fr.u / p.P;
        const double tail = p.point * A * factor;
        *pr = p.exchanged ? 1.0 - tail : tail;
        return true;
    }
    if ((g > 5000.0 && f > 100.0) || (f > 5000.0 && g > 100.0)) {
        // Paulson's normal approximation.
        const double ninth = 0.1111111111111111;
        const double V = std::cbrt(f * t / ((1.0 - t) * g));
        const double zeta = ((1.0 - ninth / f) * V - 1.0 + ninth / g) / std::sqrt(ninth / g + V * V * ninth / f);
        *pr = normal_cdf(zeta);
        return true;
    }
    return false;
}

// Evaluates the tails at a bracket point of the solver, keeping the block's x.
std::int32_t tails_at(BetaProblem* b, double x) noexcept {
    const double keep = b->x;
    b->x = x;
    const std::int32_t st = beta_log_tails(b);
    b->x = keep;
    return st;
}

std::int32_t newton(BetaProblem* b) noexcept {
    const double h = (b->flags & PROB_FROM_UPPER) ? 1.0 - b->q : b->p;
    double g = b->a, f = b->b, tau = h;
    b->solve_exchanged = 0;
    if (h > 0.5) {
        g = b->b;
        f = b->a;
        tau = 1.0 - h;
        b->solve_exchanged = 1;
    }
    // Start after AS 109 (Cran, Martin and Thomas).
    const double s = std::sqrt(-2.0 * std::log(tau));
    const double z = s - (2.30753 + 0.27061 * s) / (1.0 + (0.99229 + 0.04481 * s) * s);
    double t;
    if (g > 1.0 && f > 1.0) {
        const double rho = (z * z - 3.0) / 6.0;
        const double sg = 1.0 / (2.0 * g - 1.0);
        const double ph = 1.0 / (2.0 * f - 1.0);
        const double eta = 2.0 / (sg + ph);
        const double w = z * std::sqrt(rho + eta) / eta - (ph - sg) * (0.8333 + rho - 0.6666 / eta);
        t = g / (g + f * std::exp(2.0 * w));
        b->halley = 1;
    } else {
        t = g / (g + f) - z * std::sqrt(g * f / ((g + f) * (1.0 + g + f)));
        if (t < 1e-9) t = std::exp(std::log(tau) / g);
        b->halley = 0;
    }
    b->start_x = t;
    for (int iter = 1; iter <= 30; ++iter) {
        if (g > kIntLimit || f > kIntLimit || !(t >= 0.0) || t > 1.0 || g <= 0.0 || f <= 0.0) break;
        double pr = 0.0, dens = 0.0;
        if (!newton_point(g, f, t, &pr, &dens)) break;
        pr = std::fmin(std::fmax(pr, 0.0), 1.0);
        const double d = pr - tau;
        double next;
        if (dens < 5.562684646268004e-305) {
            next = pr > tau ? 0.0 : 1.0;
        } else if (b->halley) {
            next = t - d / (dens + ((g - 1.0) / t - (f - 1.0) / (1.0 - t)) * 0.5 * (-d));
        } else {
            next = t - d / dens;
        }
        if (next >= 1.0) next = (t + 1.0) / 2.0;
        if (next <= 0.0) next = t / 2.0;
        if (std::fabs(d) < 1e-7 * tau) {
            if (iter == 30) break;
            b->x = b->solve_exchanged ? 1.0 - next : next;
            return 0;
        }
        t = next;
    }
    return beta_quantile_fallback(b);
}

}  // namespace

std::int32_t beta_log_density(double x, double a, double b, double* out) noexcept {
    if (!in_unit(x) || !(a > 0.0) || !(b > 0.0) || !finite(a) || !finite(b)) return 1;
    if (x == 0.0) {
        *out = a == 1.0 ? std::log(b) : missing_value();
        return 0;
    }
    if (x == 1.0) {
        *out = b == 1.0 ? std::log(a) : missing_value();
        return 0;
    }
    *out = (a - 1.0) * std::log(x) + (b - 1.0) * log_one_plus(-x) - log_beta(a, b);
    return 0;
}

std::int32_t beta_log_tails(BetaProblem* blk) noexcept {
    blk->tol = std::fmax(blk->tol, kSeriesTol);
    const double x = blk->x, a = blk->a, b = blk->b;
    blk->saved_x = x;
    blk->saved_a = a;
    blk->saved_b = b;
    blk->a_minus_one = a - 1.0;
    if (!(a <= kIntLimit) || !(b <= kIntLimit) || !in_unit(x) || !(a > 0.0) || !(b > 0.0)) return 1;
    if ((x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0)) return 1;
    // At a bound the general formulas give NaN; the limits are exact.
    if (x == 0.0) {
        blk->log_lower = -kDoubleMax;
        blk->log_upper = 0.0;
        blk->log_density = std::log(b);
        return 0;
    }
    if (x == 1.0) {
        blk->log_lower = 0.0;
        blk->log_upper = -kDoubleMax;
        blk->log_density = std::log(a);
        return 0;
    }
    blk->log_density = (b - 1.0) * log_one_plus(-x) - log_beta(a, b) + std::log(x) * (a - 1.0);
    blk->ab_sum = a + b;
    const Prepared p = prepare(a, b, x);
    blk->exchanged = p.exchanged;
    blk->raised = p.raised;
    double u = 1.0;
    if (p.point > kSmallestNormal) {
        // 399 steps settle every parameter pair up to about 1e5; beyond that
        // the fraction continues, and an unconverged value is a failure.
        const int cap = kFractionCap + static_cast<int>(std::fmin(kLongCapPerRoot * std::sqrt(a + b), kLongCapMax));
        const FractionResult fr = beta_fraction(p.P, p.Q, p.point, p.comp, blk->tol, cap);
        if (!fr.converged) {
            blk->exchanged = blk->raised = 0;
            return 1;
        }
        u = fr.u;
    }
    const double direct = log_direct_tail(p, u, a, b, blk->log_density);
    if (p.exchanged) {
        blk->log_upper = direct;
        blk->log_lower = complement_log(direct);
    } else {
        blk->log_lower = direct;
        blk->log_upper = complement_log(direct);
    }
    blk->x = blk->saved_x;
    blk->a = blk->saved_a;
    blk->b = blk->saved_b;
    blk->exchanged = blk->raised = 0;
    return 0;
}

std::int32_t beta_quantile_fallback(BetaProblem* b) noexcept {
    if (!(b->a >= 1e-12) || !(b->b >= 0.001)) return 1;
    double M;
    if (b->flags & PROB_FROM_UPPER) {
        if (b->q == 0.0 || b->q > kMaxProbTarget) return 1;
        M = std::log((1.0 - b->q) / b->q);
    } else {
        if (b->p == 0.0 || b->p > kMaxProbTarget) return 1;
        M = std::log(b->p / (1.0 - b->p));
    }
    b->fallback_tol = 1e-7;

    // Evaluates at u = -ln(-ln x); the log odds of the point go to *odds.
    double last_x = 0.0;
    auto eval = [&](double u, double* odds) -> std::int32_t {
        double x = exp_trapping(-exp_trapping(-u));
        b->clamp = 0;
        if (x <= b->lo_x) {
            x = b->lo_x;
            b->clamp = 1;
        } else if (x >= b->hi_x) {
            x = b->hi_x;
            b->clamp = 2;
        }
        if (tails_at(b, x) != 0) return 1;
        if (b->clamp == 1 && b->log_lower > b->log_target) return 1;
        if (b->clamp == 2 && b->log_lower < b->log_target) return 1;
        last_x = x;
        *odds = b->log_lower - b->log_upper;
        return 0;
    };

    double u1 = -std::log(-std::log(b->start_x));
    if (!std::isfinite(u1)) u1 = 0.0;
    double o1 = 0.0;
    if (eval(u1, &o1) != 0) return 1;
    if (b->log_lower == b->log_target) {
        b->x = last_x;
        return 0;
    }
    // Bracketing by unit steps of u.
    double u0 = u1, o0 = o1;
    const bool above = b->log_lower > b->log_target;
    for (int n = 0; n < 30; ++n) {
        if (above ? !(b->log_lower > b->log_target) : !(b->log_lower < b->log_target)) break;
        u0 = u1;
        o0 = o1;
        u1 += above ? -1.0 : 1.0;
        if (eval(u1, &o1) != 0) return 1;
    }
    if (u0 == u1) {  // no step was made: make a second point for the secant
        u0 = u1 + (above ? -1.0 : 1.0);
        if (eval(u0, &o0) != 0) return 1;
        std::swap(u0, u1);
        std::swap(o0, o1);
    }
    // Secant on the log odds.
    for (int n = 0; n < 30; ++n) {
        if (std::fabs(M) * b->tol > std::fabs(o1 - o0)) {
            b->x = last_x;
            return 0;
        }
        const double un = u1 + (M - o1) * (u1 - u0) / (o1 - o0);
        double on = 0.0;
        if (!std::isfinite(un) || eval(un, &on) != 0) return 1;
        const double prev = u1;
        u0 = u1;
        o0 = o1;
        u1 = un;
        o1 = on;
        if (std::fabs(un) * 1e-7 > std::fabs(prev - un)) {
            b->x = last_x;
            return 0;
        }
    }
    return 1;
}

std::int32_t beta_cdf(double x, double a, double b, double* probability, double* density) noexcept {
    *probability = -1.0;
    *density = 0.0;
    if (a > kIntLimit || b > kIntLimit) return 1;
    if (!in_unit(x) || !(a > 0.0) || !(b > 0.0) || std::isinf(a) || std::isinf(b)) return -1;
    double pr = 0.0, dens = 0.0;
    if (!newton_point(a, b, x, &pr, &dens)) return -1;
    *probability = std::fmin(std::fmax(pr, 0.0), 1.0);
    *density = dens;
    return 0;
}

std::int32_t beta_solve(BetaProblem* b) noexcept {
    if (b == nullptr) return 1;
    if (b->flags == 0) b->flags = PROB_TAILS;
    if (b->flags > PROB_FLAGS_MAX) return 1;
    if (!(b->a > 0.0) || !(b->b > 0.0) || !finite(b->a) || !finite(b->b)) return 1;
    if (b->flags & PROB_TAILS) {
        if (!in_unit(b->x)) return 1;
        if ((b->flags & PROB_FROM_LOWER) && !in_unit(b->p)) return 1;
        return beta_log_tails(b);
    }
    if ((b->flags & PROB_FROM_LOWER) && !in_unit(b->p)) return 1;
    if (!(b->flags & (PROB_FROM_LOWER | PROB_FROM_UPPER))) {
        if (b->flags & PROB_LOG_DENSITY) return beta_log_density(b->x, b->a, b->b, &b->log_density);
        return 0;
    }
    b->tol = std::fmax(b->tol, kSeriesTol);
    b->lo_x = 2.225073858507202e-293;
    b->hi_x = 0.999999999999889;
    if (b->flags & PROB_FROM_UPPER) {
        if (!in_unit(b->q)) return 1;
        if (b->q == 0.0) {
            b->x = 1.0;
            return 0;
        }
        if (b->q == 1.0) {
            b->x = 0.0;
            return 0;
        }
        b->p = 1.0 - b->q;
        b->log_target = log_one_plus(-b->q);
    } else {
        if (b->p == 0.0) {
            b->x = 0.0;
            return 0;
        }
        if (b->p == 1.0) {
            b->x = 1.0;
            return 0;
        }
        b->log_target = std::log(b->p);
    }
    // The target must lie between the probabilities at the two brackets.
    if (tails_at(b, b->lo_x) != 0 || b->log_lower > b->log_target) return 1;
    if (tails_at(b, b->hi_x) != 0 || b->log_lower < b->log_target) return 1;
    return newton(b);
}

}  // namespace gx
