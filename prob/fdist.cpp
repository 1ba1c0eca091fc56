// F distribution: the central law through the beta family; the noncentral law
// by a Poisson-weighted sum of beta tails, or by integrating the noncentral
// chi-square density of the numerator against the gamma tail of the
// denominator; quantiles from either tail.
#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"
#include "prob/solve_modes.h"

namespace gx {

namespace {

using detail::kIntLimit;
using detail::kMinTol;
using detail::kSeriesTol;

// The bound itself is refused: df_ok asks for strictly more than 2^-10.
constexpr double kMinDf = 0.0009765625;  // 2^-10
// Noncentralities up to and including this one try the beta series first; larger ones go straight
// to the integration.
constexpr double kSeriesLimit = 500.0;
constexpr double kTermEps = 1.110223024625157e-16;

bool finite(double v) noexcept { return std::isfinite(v); }

// A NaN fails both comparisons, so it is refused without a test of its own.
bool df_ok(double df) noexcept { return df > kMinDf && df <= kIntLimit; }

bool law_ok(const FProblem* f) noexcept {
    return df_ok(f->df1) && df_ok(f->df2) && f->ncp >= 0.0 && finite(f->ncp);
}

// log(e^u + s e^k) about the larger of the two.
double add_signed(double u, double s, double k) noexcept {
    // Factoring out the larger exponent leaves one of the two exponentials equal to 1, so very
    // negative logs do not both underflow. With s = -1 and k above u the log's argument is
    // negative and the result is NaN, which the caller has to catch.
    const double m = std::fmax(u, k);
    return m + std::log(std::exp(u - m) + s * std::exp(k - m));
}

std::int32_t central_tails(FProblem* f) noexcept {
    const double r = f->df2 / f->df1;
    const double s = f->x + r;
    BetaProblem b{};
    b.tol = f->tol;
    // The beta argument is kept at or below 1/2 by solving for 1 - y with the parameters
    // exchanged. With df1 = 4, df2 = 8 and x = 3, r is 2 and s is 5, so the call uses 2/5 with a =
    // 4 and b = 2, and the two tails swap on the way back.
    const bool exchanged = f->x > r;
    if (exchanged) {
        b.x = r / s;
        b.a = f->df2 / 2.0;
        b.b = f->df1 / 2.0;
    } else {
        b.x = f->x / s;
        b.a = f->df1 / 2.0;
        b.b = f->df2 / 2.0;
    }
    if (beta_solve(&b) != 0) return 1;
    f->log_lower = exchanged ? b.log_upper : b.log_lower;
    f->log_upper = exchanged ? b.log_lower : b.log_upper;
    // r / s^2 is the derivative of x / (x + r), which turns the beta density into the density of
    // x. The exchanged form has the same derivative in magnitude.
    f->log_density = b.log_density + std::log(r / (s * s));
    return 0;
}

// Integrates only the tail chosen by lower_small and takes the other as its complement. The fields
// set first are constants the integrand reads at each point, so they must be filled before the
// integral runs. It needs x > 0 and ncp > 0, because both are divided by or logged.
std::int32_t integrated_tails(FProblem* f) noexcept {
    f->sqrt_ncp = std::sqrt(f->ncp);
    f->log_ncp = std::log(f->ncp);
    f->bessel_order = f->df1 / 2.0 - 1.0;
    f->half_bessel_order = f->bessel_order / 2.0;
    f->half_df2 = f->df2 / 2.0;
    f->gamma_scale = f->half_df2 / (f->x * f->df1);
    Quadrature q = log_scaled_quadrature(2, f->df2 / 2.0, 0.5 / std::sqrt(f->df2 / 2.0), 10,
                                         1.110223024625157e-15, noncentral_f_integrand, f);
    f->quadrature = &q;
    double c = 0.0;
    const std::int32_t st = log_scaled_integral(&q, &c);
    // q lives on this stack frame, so the pointer must not outlast the call.
    f->quadrature = nullptr;
    // The negated test refuses NaN as well as a log above 0, which would be a probability above 1.
    if (st != 0 || !(c <= 0.0)) return 1;
    const double other = log_one_plus(-exp_trapping(c));
    f->log_lower = f->lower_small ? c : other;
    f->log_upper = f->lower_small ? other : c;
    return 0;
}

// Paulson's start for the point of lower-tail probability `lower`, with z
// the normal deviate of that probability.
double paulson_start(double df1, double df2, double ncp, double z, double lower) noexcept {
    // Works on w, the cube root of x * df1 / (df1 + ncp), as a root of w^2 - o w + (L^2 - A z^2 /
    // (1 - B)) = 0. For z = 0, o is 2L and d is 0, so w = L.
    const double B = 0.2222222222222222 / df2;
    const double A = 0.2222222222222222 * (df1 + 2.0 * ncp) / ((df1 + ncp) * (df1 + ncp));
    const double L = (1.0 - A) / (1.0 - B);
    const double o = B * z * z / ((1.0 - B) * (1.0 - B)) + 2.0 * L;
    const double d = o * o - 4.0 * (L * L - A * z * z / (1.0 - B));
    if (!(d >= 0.0)) return o / 2.0;
    double w = (o + std::sqrt(d)) / 2.0;
    const double small = (o - std::sqrt(d)) / 2.0;
    // The two roots belong to deviates of opposite sign; a probability up to one half takes the
    // smaller one, provided it is positive.
    if (lower <= 0.5 && small > 0.0) w = small;
    return (df1 + ncp) * w * w * w / df1;
}

}  // namespace

// Writes the lower tail as I_k0 + S, where I_k is the beta tail with first parameter a + k and S
// sums P_k (I_k - I_k0) over the Poisson weights P_k. This works because the weights sum to 1, and
// it needs just one beta solve, at k0. On failure it returns 1 with both log tails untouched, so
// fdist_tails can integrate instead.
std::int32_t noncentral_f_series(FProblem* f) noexcept {
    f->tol = std::fmax(f->tol, kSeriesTol);
    const double lambda = f->ncp / 2.0, a = f->df1 / 2.0, b = f->df2 / 2.0;
    const double x = f->x;
    if (!(x > 0.0) || !finite(x) || !(lambda > 0.0) || !finite(lambda)) return 1;
    double y, yc;
    // y and yc = 1 - y are each formed without subtracting from 1, so the smaller one keeps its
    // digits.
    if (f->df2 > f->df1) {
        yc = 1.0 / (1.0 + x * f->df1 / f->df2);
        y = x * (f->df1 / f->df2) * yc;
    } else {
        const double r = f->df2 / f->df1;
        yc = r / (x + r);
        y = x / (x + r);
    }
    // Checked before the cast, since converting a double outside the 32-bit range is undefined.
    // For lambda = 10 the start is 11.6 cut to 11.
    if (!(1.16 * lambda <= kIntLimit)) return 1;
    const std::int32_t k0 = static_cast<std::int32_t>(1.16 * lambda);
    const double ak = a + k0;
    double L;
    BetaProblem beta{};
    beta.tol = f->tol;
    beta.flags = PROB_TAILS;
    const bool swap = y > yc;
    if (swap) {
        // L is the log of E_k0, the step I_k0 - I_(k0+1), from which the loop gets its other steps
        // by ratios. Both branches give the same quantity; this one takes log y from yc, which is
        // the smaller here.
        L = ak * log_one_plus(-yc) + b * std::log(yc) - std::log(ak) - log_beta(b, ak);
        beta.x = yc;
        beta.a = b;
        beta.b = ak;
    } else {
        L = ak * std::log(y) + b * log_one_plus(-y) - std::log(ak) - log_beta(ak, b);
        beta.x = y;
        beta.a = ak;
        beta.b = b;
    }
    // Outside this range E would become 0 or overflow, and each later step is a multiple of it.
    if (!(L >= kExpUnderflow && L <= kLogDoubleMax)) return 1;
    if (beta_solve(&beta) != 0) return 1;
    const double i0 = swap ? beta.log_upper : beta.log_lower;
    const double u0 = swap ? beta.log_lower : beta.log_upper;

    const double w = k0 * std::log(lambda) - lambda - log_gamma(k0 + 1.0);
    if (!(w >= kExpUnderflow)) return 1;
    const double P = exp_trapping(w);
    const double E = exp_trapping(L);

    double S = 0.0;
    // Sd and Su hold I_k - I_k0 for the current index below and above k0. cd and cu start at 1
    // against a bound of 0 so that both directions get a first turn.
    double kd = k0, Ed = E, Sd = 0.0, Pd = P, cd = 1.0;
    double ku = k0, Eu = E, Su = 0.0, Pu = P, cu = 1.0;
    double bound = 0.0;
    int n = 0;
    for (;;) {
        if (kd > 0 && std::fabs(cd) > bound) {
            // The ratios use kd before it is decreased: they lead from index kd to kd - 1 for both
            // the step and the weight.
            Ed = Ed * (a + kd) / ((a + b + kd - 1.0) * y);
            Pd = Pd * kd / lambda;
            kd -= 1.0;
            Sd += Ed;
            cd = Sd * Pd;
            S += cd;
            ++n;
            bound = std::fabs(f->tol * S);
        } else {
            // A zero contribution cannot exceed the bound again, so a direction that has stopped
            // stays stopped.
            cd = 0.0;
        }
        if (std::fabs(cu) > bound) {
            // Su must take the current step before Eu moves on: the first pass gives -E_k0 =
            // I_(k0+1) - I_k0. Eu is then advanced with the index already raised.
            Su -= Eu;
            ku += 1.0;
            Pu = Pu * lambda / ku;
            cu = Su * Pu;
            Eu = Eu * (a + b + ku - 1.0) * y / (a + ku);
            S += cu;
            ++n;
            bound = std::fabs(f->tol * S);
        } else {
            cu = 0.0;
        }
        if (std::fabs(cd) + std::fabs(cu) <= bound) break;
        // n counts the terms of both directions together.
        if (n >= 1000 || !finite(S)) return 1;
    }
    if (S == 0.0 || !finite(S)) return 1;
    const double K = std::log(std::fabs(S));
    const double sign = S > 0.0 ? 1.0 : -1.0;
    // What S adds to the lower tail it takes from the upper one, hence the opposite signs.
    double lo = add_signed(i0, sign, K);
    double up = add_signed(u0, -sign, K);
    // The tail near 1 comes from the small one: formed from its own beta tail
    // and the sum, it would be 1 minus a tail below the rounding of 1.
    if (lo < up) {
        up = log_one_plus(-exp_trapping(lo));
    } else {
        lo = log_one_plus(-exp_trapping(up));
    }
    if (!(lo <= 0.0) || !(up <= 0.0)) return 1;
    f->log_lower = lo;
    f->log_upper = up;
    return 0;
}

// Value at t of the noncentral chi-square density times the gamma tail of the denominator. F <= x
// means that half the denominator's chi-square is at least gamma_scale * t, so the lower tail of F
// uses the upper gamma tail.
std::int32_t noncentral_f_integrand(double t, void* user, double* out) noexcept {
    auto* f = static_cast<FProblem*>(user);
    Quadrature* q = f->quadrature;
    q->stop_at_bound = 0;
    const double z = std::sqrt(f->ncp * t);
    double B = 0.0;
    if (const std::int32_t st = log_bessel_i_any_order(f->bessel_order, z, &B); st != 0) return st;
    GammaProblem g{};
    g.x = f->gamma_scale * t;
    g.shape = f->half_df2;
    g.tol = 1e-13;
    g.flags = PROB_TAILS;
    if (const std::int32_t st = gamma_solve(&g); st != 0) return st;
    const double h = f->lower_small ? g.log_upper : g.log_lower;
    // The exponent -(t + ncp)/2 + z is written as -r^2/2, and z is taken off the log Bessel value
    // B, so that large terms do not have to cancel.
    const double r = f->sqrt_ncp - std::sqrt(t);
    const double c = (std::log(t) - f->log_ncp) * f->half_bessel_order - 0.5 * r * r + (B - z) + h;
    // Keeps the cast below within 32 bits and refuses NaN.
    if (!(std::fabs(c) <= kIntLimit)) return 1;
    // The offset only grows here, and the value is returned divided by e^offset. With offset 0 and
    // c = 7.8 it becomes 7 and the value is 0.5 e^0.8.
    if (c > q->offset) q->offset = static_cast<std::int32_t>(c);
    *out = 0.5 * exp_trapping(c - q->offset);
    return 0;
}

std::int32_t fdist_tails(FProblem* f) noexcept {
    if (!law_ok(f) || !(f->x >= 0.0) || !finite(f->x)) return 1;
    if (f->x == 0.0) {
        // The log of zero is stored as a finite number, not as minus infinity.
        f->log_lower = -kDoubleMax;
        f->log_upper = 0.0;
        f->log_density = f->df1 < 2.0 ? kDoubleMax : (f->df1 == 2.0 ? 0.0 : -kDoubleMax);
        return 0;
    }
    if (f->ncp == 0.0) return central_tails(f);
    const double df1 = f->df1, df2 = f->df2, ncp = f->ncp;
    const double g = pow_trapping(f->x * df1 / (df1 + ncp), 0.3333333333333);
    const double B = 0.2222222222222222 / df2;
    const double A = (df1 + 2.0 * ncp) * 0.222222222222222 / ((df1 + ncp) * (df1 + ncp));
    // Paulson's approximate normal deviate of x decides which tail would be integrated. With df1 =
    // 4, df2 = 8, ncp = 4 and x = 2, g is 1 and the deviate about 0.05, so it is the upper one. It
    // must be set before integrated_tails runs.
    f->lower_small = ((1.0 - B) * g - 1.0 + A) / std::sqrt(A + B * g * g) <= -2.0;
    if (ncp <= kSeriesLimit && noncentral_f_series(f) == 0) return 0;
    return integrated_tails(f);
}

std::int32_t fdist_log_density(double x, double df1, double df2, double ncp, double* out) noexcept {
    if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(ncp >= 0.0)) return 1;
    if (!finite(x) || !finite(df1) || !finite(df2) || !finite(ncp)) return 1;
    const double e = x * df1 / df2;
    const double y = e / (1.0 + e);
    // Log of dy/dx for y = e / (1 + e). The two forms are equal, since (df1/df2) / (1 + e) is 1 /
    // (x + df2/df1).
    const double jac = df1 < df2 ? std::log(df1 / df2) - 2.0 * log_one_plus(e)
                                 : -log_one_plus(e) - std::log(x + df2 / df1);
    if (ncp == 0.0) {
        double d = 0.0;
        if (beta_log_density(y, df1 / 2.0, df2 / 2.0, &d) != 0) return 1;
        *out = is_missing(d) ? d : d + jac;
        return 0;
    }
    // The Poisson-weighted sum of beta densities, from the index r of about
    // the largest term outwards by the ratios of neighbouring terms.
    const double g = y * ncp / 2.0;
    const double nu = df1 / 2.0 - 1.0;
    const double hb = df2 / 2.0;
    const double l = (nu + g) / 2.0;
    const double m = (df1 / 2.0 + hb) * g - df1 / 2.0 + l * l;
    double rr = 0.0;
    if (m > 0.0) {
        const double v = std::sqrt(m) - l;
        if (!(v <= kIntLimit)) return 1;
        if (v >= 1.0) rr = std::trunc(v);
    }
    double T = 0.0, D = 0.0;
    // The Poisson weight of index rr equals the gamma density of shape rr + 1 at ncp/2: for rr = 2
    // both are (ncp/2)^2 e^(-ncp/2) / 2!.
    if (gamma_log_density(ncp / 2.0, rr + 1.0, &T) != 0) return 1;
    if (beta_log_density(y, df1 / 2.0 + rr, hb, &D) != 0) return 1;
    if (is_missing(D) || is_missing(T)) {
        *out = missing_value();
        return 0;
    }
    // Terms are relative to the starting one, which counts as 1 and is left out of sum; the final
    // log_one_plus puts it back.
    double sum = 0.0;
    int terms = 1;
    double v = 1.0;
    for (double n = rr; n >= 1.0; n -= 1.0) {
        v = v * (nu + n) * n / ((hb + nu + n) * g);
        if (v < kTermEps * (1.0 + sum)) break;
        sum += v;
        if (++terms > 1001) return 1;
    }
    double w = 1.0;
    for (double n = rr + 1.0;; n += 1.0) {
        w = w * g / n * (hb + nu + n) / (n + nu);
        // There is no last index upwards, so this is the way out once terms stop mattering;
        // written negated, it also ends on NaN.
        if (!(w > kTermEps * (1.0 + sum))) break;
        sum += w;
        if (++terms > 1001) return 1;
    }
    *out = jac + D + T + log_one_plus(sum);
    return 0;
}

std::int32_t fdist_quantile_from_lower(FProblem* f) noexcept {
    if (!law_ok(f) || !(f->p > 0.0) || !(f->p <= detail::kMaxProbTarget)) return 1;
    const double x0 = paulson_start(f->df1, f->df2, f->ncp, normal_quantile(f->p), f->p);
    f->up_factor = 1.5;
    f->down_factor = 0.7;
    // Each trial point is stored in the block, so the block's tails belong to the point tried
    // last.
    auto eval = [&](double x, double* lo, double* up) -> std::int32_t {
        f->x = x;
        if (fdist_tails(f) != 0) return 1;
        *lo = f->log_lower;
        *up = f->log_upper;
        return 0;
    };
    const detail::LogitSearch s{f->p, 1.5, 0.7, f->step_tol, f->x_floor, 0.0};
    double x = x0;
    const std::int32_t st = detail::logit_search(s, x0, eval, &x);
    f->x = x;
    return st;
}

std::int32_t fdist_root_setup(RootSearch* r) noexcept {
    auto* f = static_cast<FProblem*>(r->problem);
    // The deviate comes from q itself because 1 - q would round to 1 for a q such as 1e-20. The
    // rounded value only selects the root in paulson_start.
    r->start = paulson_start(f->df1, f->df2, f->ncp, -normal_quantile(f->q), 1.0 - f->q);
    f->up_factor = r->up_factor = 1.5;
    f->down_factor = r->down_factor = 0.7;
    return 0;
}

std::int32_t fdist_root_evaluate(RootSearch* r) noexcept {
    auto* f = static_cast<FProblem*>(r->problem);
    f->x = r->x;
    if (const std::int32_t st = fdist_tails(f); st != 0) return st;
    r->last_value = f->log_upper;
    return 0;
}

std::int32_t fdist_solve(FProblem* f) noexcept {
    if (f == nullptr || f->flags == 0 || f->flags > PROB_FLAGS_MAX) return 1;
    f->x_floor = 1.110223024625157e-16;
    f->tol = std::fmax(f->tol, kMinTol);
    f->step_tol = std::fmax(f->step_tol, detail::kRootTol);
    // When several flags are set, the upper-tail quantile wins over the lower-tail one, and either
    // one excludes the tail and density requests. Those last two can be combined.
    const std::uint32_t flags = f->flags;
    if (flags & PROB_FROM_UPPER) {
        double x = missing_value();
        std::int32_t st = 1;
        // The law is checked here because the setup routine divides by its parameters without
        // looking at them; a refused law leaves x missing.
        if (law_ok(f)) st = detail::solve_from_upper(f, &f->log_upper, f->q, fdist_root_setup, fdist_root_evaluate, &x);
        f->x = x;
        f->flags = flags;
        return st;
    }
    if (flags & PROB_FROM_LOWER) {
        const std::int32_t st = fdist_quantile_from_lower(f);
        f->flags = flags;
        return st;
    }
    if (flags & PROB_TAILS) {
        if (const std::int32_t st = fdist_tails(f); st != 0) return st;
    }
    if (flags & PROB_LOG_DENSITY) return fdist_log_density(f->x, f->df1, f->df2, f->ncp, &f->log_density);
    return 0;
}

// ------------------------------------------------ routine without callers

std::int32_t noncentral_f_cdf(double x, double df1, double df2, double ncp, double* out) noexcept {
    if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(ncp >= 0.0)) return 1;
    if (!finite(x) || !finite(df1) || !finite(df2) || !finite(ncp)) return 1;
    if (x == 0.0) {
        *out = 0.0;
        return 0;
    }
    const double a = df1 / 2.0, b = df2 / 2.0;
    double y, yc;
    if (df2 > df1) {
        yc = 1.0 / (1.0 + x * df1 / df2);
        y = x * (df1 / df2) * yc;
    } else {
        const double r = df2 / df1;
        yc = r / (x + r);
        y = x / (x + r);
    }
    double dens = 0.0;
    if (ncp == 0.0) {
        double p = 0.0;
        if (beta_cdf(y, a, b, &p, &dens) != 0) return 1;
        *out = p;
        return 0;
    }
    const double lambda = ncp / 2.0;
    if (!(1.16 * lambda <= kIntLimit)) return 1;
    const double k0 = std::trunc(1.16 * lambda);
    double i0 = 0.0;
    if (beta_cdf(y, a + k0, b, &i0, &dens) != 0) return 1;
    const double log_w = k0 * std::log(lambda) - lambda - log_gamma(k0 + 1.0);
    // An i0 of 0 has log minus infinity and fails the next test. As i0 is at most 1, passing it
    // also means that the weight w0 does not underflow.
    const double log_start = log_w + std::log(i0);
    if (!(log_start >= kExpUnderflow && log_start <= kLogDoubleMax)) return 1;
    // E_k = I_y(a + k, b) - I_y(a + k + 1, b) = y^(a+k) (1-y)^b / ((a + k) B(a + k, b)).
    const double log_e0 = (a + k0) * std::log(y) + b * std::log(yc) - std::log(a + k0) - log_beta(a + k0, b);
    const double w0 = std::exp(log_w);
    double sum = w0 * i0;
    // Downwards: I_(k-1) = I_k + E_(k-1).
    double ik = i0, wk = w0, e = std::exp(log_e0);
    for (double k = k0; k > 0.0;) {
        e = e * (a + k) / ((a + b + k - 1.0) * y);  // E_(k-1)
        ik += e;
        wk = wk * k / lambda;
        k -= 1.0;
        const double term = wk * ik;
        sum += term;
        if (term < kTermEps * sum) break;
        if (k0 - k > 1000.0) return 1;
    }
    // Upwards: I_(k+1) = I_k - E_k.
    ik = i0;
    // The upward pass restarts from k0, whose own term is already in sum.
    wk = w0;
    e = std::exp(log_e0);
    for (double k = k0;;) {
        ik -= e;
        k += 1.0;
        wk = wk * lambda / k;
        e = e * (a + b + k - 1.0) * y / (a + k);
        // Repeated subtraction can push ik slightly below 0 by rounding, so such a term counts as
        // 0.
        const double term = wk * std::fmax(ik, 0.0);
        sum += term;
        if (term < kTermEps * sum) break;
        if (k - k0 > 1000.0) return 1;
    }
    *out = std::fmin(std::fmax(sum, 0.0), 1.0);
    return 0;
}

}  // namespace gx
