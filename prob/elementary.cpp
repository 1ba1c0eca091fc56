// Elementary functions: exp and pow that flag overflow, exp(x) - 1 and
// log(1 + x) near 0, log Gamma, log Beta and the normal Mills ratio.
#include "prob/elementary.h"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "prob/constants.h"
#include "prob/missing.h"
#include "prob/normal.h"

namespace gx {

namespace {

using detail::kIntLimit;
using detail::kLn2;
using detail::kSeriesTol;

// Above this argument exp_trapping raises FE_OVERFLOW (slightly above the log
// of the largest double, so a narrow band gives +inf without raising).
constexpr double kExpRaiseLimit = 709.78271289339;

void raise_overflow() noexcept { std::feraiseexcept(FE_OVERFLOW); }
void raise_domain() noexcept { std::feraiseexcept(FE_INVALID); }

// High and low 32-bit words of a double.
std::int32_t high_word(double v) noexcept {
    return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(v) >> 32);
}
std::uint32_t low_word(double v) noexcept {
    return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(v));
}
double with_high_word(double v, std::int32_t hi) noexcept {
    const std::uint64_t bits = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) << 32) |
                               (std::bit_cast<std::uint64_t>(v) & 0xffffffffULL);
    return std::bit_cast<double>(bits);
}
double clear_low_word(double v) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & 0xffffffff00000000ULL);
}

// Cody and Waite's rational exponential on the reduced argument.
double exp_kernel(double x) noexcept {
    const double nd = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
    const int n = x < 0.0 ? -static_cast<int>(nd) : static_cast<int>(nd);
    const double r = x - n * kLn2;
    const double z = r * r;
    const double p = r * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
    const double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
    return std::ldexp(0.5 + p / (q - p), n + 1);
}

// a^n for an integral exponent by repeated squaring; overflow follows plain
// arithmetic (infinity or zero).
double pow_integral(double a, std::int64_t n) noexcept {
    if (n < 0) {
        a = 1.0 / a;
        n = -n;
    }
    double r = 1.0;
    for (;;) {
        if (n & 1) r *= a;
        n >>= 1;
        if (n == 0) break;
        a *= a;
    }
    return r;
}

// a^b for finite a > 0 (or +inf) and a finite non-integral b with
// |b| <= 2147483647: the classic extra-precision log2/exp2 power function
// (fdlibm's e_pow, restricted to that domain). Where the result would leave
// the double range it is the missing value, with no flag raised by us.
double pow_general(double x, double y) noexcept {
    constexpr double bp[] = {1.0, 1.5};
    constexpr double dp_h[] = {0.0, 5.84962487220764160156e-01};
    constexpr double dp_l[] = {0.0, 1.35003920212974897128e-08};
    constexpr double two53 = 9007199254740992.0;
    constexpr double L1 = 5.99999999999994648725e-01, L2 = 4.28571428578550184252e-01,
                     L3 = 3.33333329818377432918e-01, L4 = 2.72728123808534006489e-01,
                     L5 = 2.30660745775561754067e-01, L6 = 2.06975017800338417784e-01;
    constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                     P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                     P5 = 4.13813679705723846039e-08;
    constexpr double lg2 = 6.93147180559945286227e-01, lg2_h = 6.93147182464599609375e-01,
                     lg2_l = -1.90465429995776804525e-09;
    constexpr double ovt = 8.0085662595372944372e-17;
    constexpr double cp = 9.61796693925975554329e-01, cp_h = 9.61796700954437255859e-01,
                     cp_l = -7.02846165095275826516e-09;

    if (std::isnan(x) || std::isnan(y)) return x + y;
    if (y == 0.5) return std::sqrt(x);
    if (x == 1.0) return 1.0;
    if (std::isinf(x)) return y > 0.0 ? x : 0.0;

    double ax = x;
    std::int32_t ix = high_word(ax) & 0x7fffffff;
    int n = 0;
    if (ix < 0x00100000) {  // subnormal
        ax *= two53;
        n -= 53;
        ix = high_word(ax);
    }
    n += (ix >> 20) - 0x3ff;
    std::int32_t j = ix & 0x000fffff;
    ix = j | 0x3ff00000;
    int k;
    if (j <= 0x3988E) {
        k = 0;  // |x| < sqrt(3/2)
    } else if (j < 0xBB67A) {
        k = 1;  // |x| < sqrt(3)
    } else {
        k = 0;
        n += 1;
        ix -= 0x00100000;
    }
    ax = with_high_word(ax, ix);

    // ss = (x - 1)/(x + 1) or (x - 1.5)/(x + 1.5) in two pieces.
    double u = ax - bp[k];
    double v = 1.0 / (ax + bp[k]);
    const double ss = u * v;
    double s_h = clear_low_word(ss);
    double t_h = with_high_word(0.0, ((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18));
    double t_l = ax - (t_h - bp[k]);
    const double s_l = v * ((u - s_h * t_h) - s_h * t_l);
    // log(ax)
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    t_h = clear_low_word(3.0 + s2 + r);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    double p_h = clear_low_word(u + v);
    double p_l = v - (p_h - u);
    const double z_h = cp_h * p_h;
    const double z_l = cp_l * p_h + p_l * cp + dp_l[k];
    // log2(ax) = n + dp_h + z_h + z_l
    double t = static_cast<double>(n);
    const double t1 = clear_low_word(((z_h + z_l) + dp_h[k]) + t);
    const double t2 = z_l - (((t1 - t) - dp_h[k]) - z_h);

    // (y1 + y2) * (t1 + t2)
    const double y1 = clear_low_word(y);
    p_l = (y - y1) * t1 + y * t2;
    p_h = y1 * t1;
    double z = p_l + p_h;
    j = high_word(z);
    const std::uint32_t i_lo = low_word(z);
    if (j >= 0x40900000) {  // z >= 1024
        if (((static_cast<std::uint32_t>(j) - 0x40900000U) | i_lo) != 0) return missing_value();
        if (p_l + ovt > z - p_h) return missing_value();
    } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
        if (((static_cast<std::uint32_t>(j) - 0xc090cc00U) | i_lo) != 0) return 0.0;
        if (p_l <= z - p_h) return 0.0;
    }
    // 2^(p_h + p_l)
    const std::int32_t i = j & 0x7fffffff;
    k = (i >> 20) - 0x3ff;
    n = 0;
    if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
        n = j + (0x00100000 >> (k + 1));
        k = ((n & 0x7fffffff) >> 20) - 0x3ff;
        t = with_high_word(0.0, n & ~(0x000fffff >> k));
        n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
        if (j < 0) n = -n;
        p_h -= t;
    }
    t = clear_low_word(p_l + p_h);
    u = t * lg2_h;
    v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
    z = u + v;
    const double w = v - (z - u);
    t = z * z;
    const double t3 = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    r = (z * t3) / (t3 - 2.0) - (w + z * w);
    z = 1.0 - (r - z);
    const std::int32_t hz = high_word(z) + static_cast<std::int32_t>(static_cast<std::uint32_t>(n) << 20);
    if ((hz >> 20) <= 0) return std::scalbn(z, n);  // subnormal result
    return with_high_word(z, hz);
}

}  // namespace

double exp_trapping(double x) noexcept {
    if (std::isnan(x)) return x;
    if (x > kExpRaiseLimit) {
        raise_overflow();
        return std::numeric_limits<double>::infinity();
    }
    if (x < kExpUnderflow) return 0.0;
    if (std::fabs(x) < 2.710505e-20) return 1.0;
    return exp_kernel(x);
}

double pow_trapping(double a, double b) noexcept {
    if (a == 0.0) return b == 0.0 ? 1.0 : 0.0;
    if (b < -kIntLimit || b > kIntLimit) {
        if (a < 0.0) {
            raise_domain();
            return kDoubleMax;
        }
        const double y = std::log(a) * b;
        if (y > kLogDoubleMax) {
            raise_overflow();
            return kDoubleMax;
        }
        if (y < kExpUnderflow) return 0.0;
        return exp_trapping(y);
    }
    // |b| <= 2147483647 here (or b is NaN, which fails the test below).
    if (b == std::trunc(b)) return pow_integral(a, static_cast<std::int64_t>(b));
    if (a < 0.0) {
        raise_domain();
        return kDoubleMax;
    }
    return pow_general(a, b);
}

double expm1_small(double x) noexcept {
    if (std::fabs(x) > 0.01) return exp_trapping(x) - 1.0;
    return x * (1.0 + (x / 2.0) * (1.0 + (x / 3.0) * (1.0 + (x / 4.0) * (1.0 + (x / 5.0) * (1.0 + x / 6.0)))));
}

double log_one_plus(double x) noexcept {
    if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
    const double u = x / (1.0 + x / 2.0);
    const double w = u * u;
    return u + u * w * (0.08333333333333427 - 0.0023812878804825234 * w) / (1.0 - 0.178575454351365 * w);
}

double log_add(double u, double v) noexcept {
    const double m = std::fmax(u, v);
    return m + log_one_plus(std::exp(-std::fabs(u - v)));
}

double stirling_correction(double x) noexcept {
    const double v = 1.0 / x;
    const double w = v * v;
    return v * (0.08333333333333333 +
                w * (-0.002777777777777778 +
                     w * (0.0007936507936507937 +
                          w * (-0.0005952380952380953 + w * (0.0008417508417508417 + w * -0.0019175269175269176)))));
}

namespace {

// Rational approximations of log Gamma(1 + c) on c in [0, 0.5) and of
// log Gamma(2 + c) on c in [-0.5, 0], each c * P(c) / Q(c) with P and Q of
// degree 6 and the constant terms -Euler's constant (resp. 1 - Euler's
// constant) and 1. No published table of exactly this shape was at hand, so
// the coefficients were fitted by tools/prob_fit_coefficients.py (mpmath,
// Lawson's weighted least squares on the linearised relative error); the
// rounded sets are within 1e-18 (first) and 2e-17 (second) absolute.
constexpr double kLgP1[] = {-0.5772156649015329, -0.8085374095697134, 0.20187671652323427, 0.7544247400118919,
                            0.3687091258626879,  0.058526736729464374, 0.0022157553129826288};
constexpr double kLgQ1[] = {1.0, 2.8256413367992352, 2.98230731000987, 1.449738241246754,
                            0.32200071086904836, 0.027605037424913124, 0.0005356601819174799};
constexpr double kLgP2[] = {0.42278433509846713, 0.9695833204700411, 0.8024889310031197, 0.307575516652368,
                            0.05612533668185213, 0.004333579709644431, 9.381405086430784e-05};
constexpr double kLgQ2[] = {1.0, 1.5306061112581513, 0.8899838257499522, 0.24384561862933463,
                            0.031505570954395316, 0.0016436460711525879, 2.073683818466773e-05};

template <std::size_t N>
constexpr double horner(const double (&c)[N], double x) noexcept {
    double s = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) s = s * x + c[i];
    return s;
}

constexpr double kTiny = 1.110223024625157e-16;

}  // namespace

double log_gamma(double x) noexcept {
    if (!(x > 2.225073858507202e-308)) return -99.0;  // NaN included
    if (std::fabs(x - 1.0) < kTiny || std::fabs(x - 2.0) < kTiny) return 0.0;
    if (x >= 15.0) return kLogSqrt2Pi - x + (x - 0.5) * std::log(x) + stirling_correction(x);
    double f = 1.0;
    double t = x;
    while (t < 1.0) {
        f /= t;
        t += 1.0;
    }
    while (t > 2.0) {
        t -= 1.0;
        f *= t;
    }
    if (std::fabs(x - 0.5 - std::trunc(x)) < kTiny) return std::log(f) - 0.12078223763524522;
    double g;
    if (t < 1.5) {
        const double c = t - 1.0;
        g = c * horner(kLgP1, c) / horner(kLgQ1, c);
    } else {
        const double c = t - 2.0;
        g = c * horner(kLgP2, c) / horner(kLgQ2, c);
    }
    return std::log(f) + g;
}

double log_beta(double a, double b) noexcept {
    if (!(a > 0.0) || !(b > 0.0)) return 99.0;
    const double q = b > a ? b : a;
    const double p = b > a ? a : b;
    if (q < 15.0) return log_gamma(q) + log_gamma(p) - log_gamma(p + q);
    return (q - 0.5 + p) * log_one_plus(-p / (p + q)) + p - p * std::log(q) + log_gamma(p) +
           stirling_correction(q) - stirling_correction(p + q);
}

std::int32_t mills_ratio(double x, double* out) noexcept {
    if (x < 5.0) {
        double v = exp_trapping(0.5 * x * x + kLogSqrt2Pi);
        if (x >= -10.0) v *= normal_cdf(-x);
        *out = v;
        return 0;
    }
    // Laplace's continued fraction by the forward recurrences of its convergents.
    const double a = 1.0 / x;
    const double s = a * a;
    double h_prev = 0.0, h = a;
    double l_prev = 1.0, l = 1.0;
    double m = a;
    for (int k = 1; k <= 101; ++k) {
        const double c = k * s;
        const double h_next = h + c * h_prev;
        const double l_next = l + c * l_prev;
        h_prev = h;
        h = h_next;
        l_prev = l;
        l = l_next;
        const double m_next = h / l;
        const bool close = std::fabs(m_next - m) <= kSeriesTol * m_next;
        m = m_next;
        if (close) {
            *out = m;
            return k == 101 ? 1 : 0;
        }
    }
    *out = m;
    return 1;
}

}  // namespace gx
