// Standard normal distribution on W. J. Cody's rational Chebyshev
// approximations of erf and erfc ("Rational Chebyshev approximations for the
// error function", Math. Comp. 23 (1969) 631-637; the coefficient sets of
// his routine CALERF).
#include "prob/normal.h"

#include <cmath>

#include "prob/elementary.h"
#include "prob/missing.h"

namespace gx {

namespace {

constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kErfcZero = 1003.7843389117924;  // beyond this erfc is 0

// erf(y) = y P(y^2) / Q(y^2) on |y| <= 0.46875.
constexpr double kA[] = {3.1611237438705655, 113.86415415105016, 377.485237685302, 3209.3775891384694,
                         0.18577770618460315};
constexpr double kB[] = {23.601290952344122, 244.02463793444417, 1282.6165260773723, 2844.236833439171};
// erfc(y) = exp(-y^2) P(y) / Q(y) on 0.46875 < y <= 4.
constexpr double kC[] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                         2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                         2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                         1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                         3.43936767414372164e03, 1.23033935480374942e03};
// erfc(y) = (exp(-y^2)/y) (1/sqrt(pi) - w P(w)/Q(w)), w = 1/y^2, on y > 4.
constexpr double kP[] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                         1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                         6.05183413124413191e-2, 2.33520497626869185e-3};
constexpr double kInvSqrtPi = 0.5641895835477563;

// erf on |y| <= 0.46875 (odd in y).
double erf_small(double y) noexcept {
    const double ysq = std::fabs(y) > 4.2e-16 ? y * y : 0.0;
    double num = kA[4] * ysq;
    double den = ysq;
    for (int i = 0; i < 3; ++i) {
        num = (num + kA[i]) * ysq;
        den = (den + kB[i]) * ysq;
    }
    return y * (num + kA[3]) / (den + kB[3]);
}

// erfc(y) for y > 0.46875; 0 beyond the range or where exp(-y^2) underflows.
double erfc_upper(double y) noexcept {
    if (y > kErfcZero) return 0.0;
    const double e = -y * y;
    if (e < kExpUnderflow) return 0.0;
    const double ex = exp_trapping(e);
    if (y <= 4.0) {
        double num = kC[8] * y;
        double den = y;
        for (int i = 0; i < 7; ++i) {
            num = (num + kC[i]) * y;
            den = (den + kD[i]) * y;
        }
        return ex * (num + kC[7]) / (den + kD[7]);
    }
    const double w = 1.0 / (y * y);
    double num = kP[5] * w;
    double den = w;
    for (int i = 0; i < 4; ++i) {
        num = (num + kP[i]) * w;
        den = (den + kQ[i]) * w;
    }
    const double r = w * (num + kP[4]) / (den + kQ[4]);
    return ex * (kInvSqrtPi - r) / y;
}

// e^(y^2) erfc(y) for y > 4, Cody's third form without the exponential.
double erfc_scaled_upper(double y) noexcept {
    const double w = 1.0 / (y * y);
    double num = kP[5] * w;
    double den = w;
    for (int i = 0; i < 4; ++i) {
        num = (num + kP[i]) * w;
        den = (den + kQ[i]) * w;
    }
    const double r = w * (num + kP[4]) / (den + kQ[4]);
    return (kInvSqrtPi - r) / y;
}

}  // namespace

double normal_erf(double x) noexcept {
    const double y = std::fabs(x);
    if (y <= 0.46875) return erf_small(x);
    const double v = 1.0 - erfc_upper(y);
    return x < 0.0 ? -v : v;
}

double normal_erfc(double x) noexcept {
    const double y = std::fabs(x);
    const double c = y <= 0.46875 ? 1.0 - erf_small(y) : erfc_upper(y);
    return x < 0.0 ? 2.0 - c : c;
}

double normal_cdf(double z) noexcept {
    const double a = z * kInvSqrt2;
    const double y = std::fabs(a);
    if (z > 0.0) {
        const double e = y <= 0.46875 ? erf_small(a) : 1.0 - erfc_upper(y);
        return std::ldexp(1.0 + e, -1);
    }
    if (y <= 0.46875) return std::ldexp(1.0 - erf_small(-a), -1);
    return std::ldexp(erfc_upper(y), -1);
}

std::int32_t normal_log_tails(double z, double* log_lower, double* log_upper, double* log_density) noexcept {
    const double density = -z * z / 2.0 - kLogSqrt2Pi;
    *log_density = density;
    const double az = std::fabs(z);
    double s;
    if (az >= 5.0) {
        double r = 0.0;
        if (mills_ratio(az, &r) != 0) return 1;
        s = std::log(r) + density;
    } else {
        s = std::log(normal_erfc(az * kInvSqrt2) / 2.0);
    }
    if (z <= 0.0) {
        *log_lower = s;
        *log_upper = log_one_plus(-std::exp(s));
    } else {
        *log_upper = s;
        *log_lower = log_one_plus(-std::exp(s));
    }
    return 0;
}

namespace {

// Rational approximations of the upper quantile magnitude r = -Phi^-1(q),
// q = min(p, 1 - p), in t = sqrt(-2 log q) - sqrt(2 log 2). The shapes are
// fixed by the callers' accuracy needs; no published set of these shapes was
// at hand, so tools/prob_fit_coefficients.py fitted them with mpmath
// (rounded sets: relative error 1.5e-16 on q in (0.01, 0.5] and 3.2e-17 on
// q in [1e-17, 0.01]).
// r = t P(t) / Q(t), degree 7 over 7, for q > 0.01 (constant term first).
constexpr double kQcP[] = {1.4756646266356057, 6.090266919419095,  10.071973076183637,    7.895764447476136,
                           2.8626055037730946, 0.3686875393924951, -0.011507381442319739, -0.0030255147706264762};
constexpr double kQcQ[] = {1.0,                4.291178969190753,  7.4353434093292226,    6.2255213243934975,
                           2.474538123156961,  0.3662587704543107, -0.008087399342332461, -0.003023490158764275};
// r = t P(u) / (u Q(u) + 1.389640654034189e-05), u = 1/t, for q <= 0.01.
constexpr double kQtP[] = {1.3896697078620472e-05, 0.0010160264041170883, 0.022033995988272978,
                           0.20295943688838072,    0.9353461099314555,    2.3064297670988076,
                           2.92356342084522,       1.4756625690472722,    2.9534471591680734e-07};
constexpr double kQtQ[] = {0.000999765772810886, 0.020941127572110592, 0.18270818424131866, 0.7893635708978862,
                           1.8209191954724893,   2.145223485024641,    1.0};
constexpr double kQtShift = 1.389640654034189e-05;

template <std::size_t N>
constexpr double poly(const double (&c)[N], double x) noexcept {
    double s = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) s = s * x + c[i];
    return s;
}

constexpr double kQuantileFailed = -37.51776241585513;

// Newton's method on log Phi for p < 1e-16.
double quantile_far_lower(double p) noexcept {
    const double c = std::log(p);
    const double tol = std::fabs(c) * 1e-12;
    double z = -std::sqrt(-2.0 * c);
    for (int step = 1; step <= 30; ++step) {
        double lower = 0.0, upper = 0.0, dens = 0.0;
        if (normal_log_tails(z, &lower, &upper, &dens) != 0) return kQuantileFailed;
        const double h = lower - c;
        z -= std::exp(lower - dens) * h;
        if (std::fabs(h) < tol && step < 30) return z;
    }
    return kQuantileFailed;
}

}  // namespace

double normal_quantile(double p) noexcept {
    if (p == 0.0) return -37.64030867301702;
    if (p == 1.0) return 7.941345326170997;
    if (p < 1e-16) return quantile_far_lower(p);
    const double q = p < 1.0 - p ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
    double r;
    if (q > 0.01) {
        r = t * poly(kQcP, t) / poly(kQcQ, t);
    } else {
        const double u = 1.0 / t;
        r = t * poly(kQtP, u) / (u * poly(kQtQ, u) + kQtShift);
    }
    return p <= 0.5 ? -r : r;
}

double normal_interval_probability(double a, double b, double c) noexcept {
    if (std::fabs(a - b) < 1e-4) {
        // Taylor series of the integral from b over the short width c. Its
        // second coefficient is -b/2; -a/2 in its place would leave a
        // relative error of about c^2/2 where the series is good to c^5.
        const double phi = std::exp(-b * b / 2.0 - kLogSqrt2Pi);
        const double b2 = b * b;
        return phi * c *
               (1.0 + c * (-b / 2.0 + c * ((b2 - 1.0) / 6.0 + c * ((3.0 * b - b2 * b) / 24.0 +
                                                                  c * (b2 * b2 - 6.0 * b2 + 3.0) / 120.0))));
    }
    if (a > 0.0 && b > 0.0) return normal_cdf(-b) - normal_cdf(-a);
    return normal_cdf(a) - normal_cdf(b);
}

double inverse_gaussian_cdf(double x, double lambda) noexcept {
    if (!(x >= 0.0) || !(lambda > 0.0) || !std::isfinite(lambda) || std::isnan(x)) return missing_value();
    if (x == 0.0) return 0.0;
    if (std::isinf(x)) return 1.0;
    const double s = std::sqrt(x);
    const double rl = std::sqrt(lambda);
    const double first = normal_cdf(rl * (s - 1.0 / s));
    const double d = (s + 1.0 / s) * rl * kInvSqrt2;
    double second;
    if (d > 4.0) {
        // e^(2 lambda) Phi(-d sqrt 2) = exp(2 lambda - d^2) (e^(d^2) erfc(d)) / 2
        second = std::ldexp(exp_trapping(2.0 * lambda - d * d) * erfc_scaled_upper(d), -1);
    } else {
        second = exp_trapping(2.0 * lambda) * normal_cdf(-d / kInvSqrt2);
    }
    return first + second;
}

}  // namespace gx
