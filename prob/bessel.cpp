// Modified Bessel function of the first kind I_nu(z) on the log scale: the
// power series, Debye's uniform expansion, Hankel's large-argument expansion
// and the backward recurrence between them.
#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"

namespace gx {

namespace {

using detail::kHuge;
using detail::kIntLimit;
using detail::kLn2;

// One tenth of 2^-53, so a series term dropped under this relative bound is well below what a
// double can resolve.
constexpr double kSeriesEps = 1.110223024625157e-17;
constexpr double kTwoPi = 6.283185307179586;

// Debye's polynomials u_k(q) = q^k (c_0 + c_1 q^2 + ... + c_k q^(2k)),
// k = 1..11, from their recurrence (tools/prob_debye_coefficients.py).
constexpr int kDebyeTerms = 11;
constexpr double kDebye[kDebyeTerms][12] = {
    {0.125, -0.20833333333333334},
    {0.0703125, -0.4010416666666667, 0.3342013888888889},
    {0.0732421875, -0.8912109375, 1.8464626736111112, -1.0258125964506173},
    {0.112152099609375, -2.3640869140625, 8.78912353515625, -11.207002616222994, 4.669584423426247},
    {0.22710800170898438, -7.368794359479632, 42.53499874538846, -91.81824154324002, 84.63621767460073,
     -28.212072558200244},
    {0.5725014209747314, -26.491430486951554, 218.1905117442116, -699.5796273761325, 1059.9904525279999,
     -765.2524681411817, 212.57013003921713},
    {1.7277275025844574, -108.09091978839466, 1200.9029132163525, -5305.646978613403, 11655.393336864534,
     -13586.550006434138, 8061.722181737309, -1919.457662318407},
    {6.074042001273483, -493.915304773088, 7109.514302489364, -41192.65496889755, 122200.46498301746,
     -203400.17728041555, 192547.00123253153, -96980.59838863752, 20204.29133096615},
    {24.380529699556064, -2499.8304818112097, 45218.76898136273, -331645.1724845636, 1268365.2733216248,
     -2813563.226586534, 3763271.297656404, -2998015.9185381066, 1311763.6146629772, -242919.18790055133},
    {110.01714026924674, -13886.08975371704, 308186.4046126624, -2785618.1280864547, 13288767.166421818,
     -37567176.66076335, 66344512.27472903, -74105148.21153265, 50952602.49266464, -19706819.118432228,
     3284469.853072038},
    {551.3358961220206, -84005.43360302408, 2243768.1779224495, -24474062.72573873, 142062907.7975331,
     -495889784.2750303, 1106842816.8230145, -1621080552.1083372, 1553596899.57058, -939462359.6815784,
     325573074.18576574, -49329253.66450996},
};

// The power series at order nu; sets *unconverged when it needed its 99th term.
double series_log(double nu, double half_z, double quarter, bool* unconverged) noexcept {
    const double log_half = std::log(half_z);
    // This is nu * log_half - log Gamma(nu + 1) in both cases. From order 15 on, Stirling's
    // formula is merged into it so that two large, nearly equal numbers are not subtracted.
    const double f = nu >= 15.0 ? (nu + 0.5) * (std::log(half_z / (nu + 1.0)) + 1.0) - kLogSqrt2Pi -
                                      (log_half - 1.0) / 2.0 - stirling_correction(nu + 1.0)
                                : nu * log_half - log_gamma(nu + 1.0);
    // Once |f| reaches about 9e16, the logarithm of the sum is lost in rounding, so the leading
    // term is the answer.
    if (kSeriesEps * std::fabs(f) >= 1.0) return f;
    double term = 1.0, sum = 0.0;
    for (int k = 1; k <= 100; ++k) {
        // The sum leaves out the leading 1, which log_one_plus restores. For nu = 0 and z = 1 the
        // terms are 0.25 and 0.015625, so 1 + sum is already 1.265625.
        term *= quarter / (k * (nu + k));
        sum += term;
        if (k >= 99) *unconverged = true;
        // The bound includes |f| because the result is f + log(1 + sum), and a large f hides small
        // terms sooner.
        if (term <= kSeriesEps * (sum + std::fabs(f))) break;
    }
    return f + log_one_plus(sum);
}

// Debye's expansion at order n.
double debye_log(double n, double z) noexcept {
    const double s = z / n;
    const double root = std::sqrt(1.0 + s * s);
    const double q = 1.0 / root;
    const double q2 = q * q;
    double sum = 0.0, qk = 1.0, nk = 1.0;
    for (int k = 0; k < kDebyeTerms; ++k) {
        qk *= q;
        nk *= n;
        double p = 0.0;
        // Row k holds u_(k+1), which has k + 2 coefficients, so Horner's rule in q^2 starts at
        // index k + 1.
        for (int j = k + 1; j >= 0; --j) p = p * q2 + kDebye[k][j];
        sum += qk * p / nk;
    }
    return n * (root + std::log(s / (1.0 + root))) + std::log1p(sum) - std::log(kTwoPi * n * root) / 2.0;
}

// Backward recurrence I_(k-1) = (2k/z) I_k + I_(k+1) from the orders top and
// top - 1 (logs log_top, log_next) down `steps` orders.
double recur_down(double top, double log_top, double log_next, int steps, double z) noexcept {
    double base = log_next;
    // Only the ratio of the two starting values is exponentiated; their common scale stays in base
    // as a logarithm. Running downward is stable because I_k grows as the order falls, whereas
    // upward steps would magnify rounding errors.
    double hi = std::exp(log_top - log_next), lo = 1.0;
    double k = top - 1.0;  // order of lo
    for (int i = 0; i < steps; ++i) {
        const double next = (2.0 * k / z) * lo + hi;
        hi = lo;
        lo = next;
        k -= 1.0;
        // Both values are divided by the same power of two, which keeps their ratio, and base
        // takes over the removed factor.
        if (lo > kHuge) {
            int e = 0;
            std::frexp(lo, &e);
            lo = std::ldexp(lo, -e);
            hi = std::ldexp(hi, -e);
            base += e * kLn2;
        }
    }
    return base + std::log(lo);
}

// Hankel's expansion of e^-z I_nu(z) on the log scale.
double hankel_scaled_log(double nu, double z, bool* unconverged) noexcept {
    const double mu = 4.0 * nu * nu;
    double v = 1.0, sum = 1.0;
    for (int k = 1; k <= 50; ++k) {
        const double odd = 2.0 * k - 1.0;
        // For nu = 0.5, mu is 1 and the first factor is zero, so the sum stops at 1 and gives 1 /
        // sqrt(2 pi z).
        v *= -(mu - odd * odd) / (8.0 * z) / k;
        sum += v;
        if (std::fabs(v) <= 1e-12 * std::fabs(sum)) break;
        if (k >= 50) *unconverged = true;
    }
    return -0.5 * std::log(kTwoPi * z) + std::log(sum);
}

// Returns p->status rather than a fresh code, so a failure recorded by the caller before this call
// survives.
std::int32_t store(BesselProblem* p, double log_value) noexcept {
    // log_value is log I_nu(z) (the scaled flag only records the method).
    switch (p->mode) {
        case BESSEL_LOG: p->result = log_value; break;
        case BESSEL_SCALED:
        case BESSEL_VALUE: {
            const double v = p->mode == BESSEL_SCALED ? log_value - p->z : log_value;
            // The exponential would overflow, so the result stays a logarithm and status 1 tells
            // the caller so.
            if (v >= kLogDoubleMax) {
                p->result = v;
                p->status = 1;
            } else {
                p->result = std::exp(v);
            }
            break;
        }
        default:
            p->result = log_value;
            p->status = 1;
            break;
    }
    return p->status;
}

}  // namespace

std::int32_t log_bessel_i(BesselProblem* p) noexcept {
    p->status = 0;
    p->scaled = 0;
    const double nu = p->order, z = p->z;
    // The negated comparisons also reject NaN.
    if (!(nu >= 0.0) || !(z >= 0.0) || !std::isfinite(nu) || !std::isfinite(z)) {
        p->result = -kDoubleMax;
        p->status = 1;
        return 1;
    }
    const double whole = std::floor(nu);
    p->frac_order = nu - whole;
    p->int_order = whole <= kIntLimit ? static_cast<std::int32_t>(whole) : 2147483647;
    // Handled before the division by z below; I_0(0) is 1, with logarithm 0, and for other orders
    // -kHuge stands for log 0.
    if (z == 0.0) return store(p, nu == 0.0 ? 0.0 : -kHuge);
    p->half_z = z / 2.0;
    p->quarter_z_sq = p->half_z * p->half_z;
    p->two_over_z = 2.0 / z;
    bool unconverged = false;
    double lg;
    const double q = p->quarter_z_sq;
    // Here the first term ratio q / (nu + 1) is below 1, so the terms shrink from the start. At z
    // = 25, q is 156.25: order 5 goes to Hankel, 10 to the recurrence, 40 to Debye and 200 to this
    // series.
    if (z < 2.0 || q < nu + 1.0) {
        p->work_order = nu;
        lg = series_log(nu, p->half_z, q, &unconverged);
    } else if (nu <= 35.0 && (z < 17.0 || nu >= 1.348 * std::sqrt(z))) {
        // Here q >= nu + 1 >= 1 and z <= about 675, so the orders stay small.
        double top;
        int steps;
        if (z <= 12.0) {
            // Lifts the start until the series converges quickly. For nu = 2.5 and z = 6, q is 9,
            // lift is 10 and top is 11.5; eight steps lead from order 10.5 to 2.5.
            const double lift = std::ceil(q + 1.0);
            top = p->frac_order + 1.0 + lift;
            p->start_order = static_cast<std::int32_t>(1.0 + lift);
            p->log_high = series_log(top, p->half_z, q, &unconverged);
            p->log_low = series_log(top - 1.0, p->half_z, q, &unconverged);
            steps = static_cast<int>(lift) - p->int_order;
        } else {
            top = 36.0 + p->frac_order;
            p->start_order = 36;
            p->log_high = debye_log(top, z);
            p->log_low = debye_log(top - 1.0, z);
            steps = 35 - p->int_order;
        }
        p->work_order = top;
        // With nu exactly 35 and z above 12 there are no steps, and log_low is already the answer.
        lg = steps > 0 ? recur_down(top, p->log_high, p->log_low, steps, z) : p->log_low;
    } else if (z >= 17.0 && nu < 1.348 * std::sqrt(z)) {
        p->work_order = nu;
        p->scaled = 1;
        lg = hankel_scaled_log(nu, z, &unconverged) + z;
    } else {
        // Only orders above 35 arrive here, where the powers of 1/n make Debye's terms fall
        // quickly.
        p->work_order = nu;
        lg = debye_log(nu, z);
    }
    if (unconverged) p->status = 1;
    return store(p, lg);
}

// For nu >= 0, *out is written even when the status is 1; for negative orders a failure leaves it
// untouched.
std::int32_t log_bessel_i_any_order(double nu, double z, double* out) noexcept {
    BesselProblem b{};
    b.z = z;
    b.mode = BESSEL_LOG;
    if (nu >= 0.0) {
        b.order = nu;
        const std::int32_t st = log_bessel_i(&b);
        *out = b.result;
        return st;
    }
    // I_nu = I_(nu+2) + (2 (nu + 1) / z) I_(nu+1), for -1 < nu < 0 and z > 0.
    if (!(nu > -1.0) || !(z > 0.0)) return 1;
    // Both shifted orders are positive, so log_bessel_i accepts them, and the factor 2 (nu + 1) /
    // z has a real logarithm.
    b.order = nu + 2.0;
    if (log_bessel_i(&b) != 0) return 1;
    const double l2 = b.result;
    b = BesselProblem{};
    b.z = z;
    b.mode = BESSEL_LOG;
    b.order = nu + 1.0;
    if (log_bessel_i(&b) != 0) return 1;
    const double l1 = b.result + std::log(2.0 * (nu + 1.0) / z);
    // Factoring out the larger term keeps both exponentials at or below 1. Logs of 800 and 799
    // would overflow directly, but this gives 800 + log(1 + e^-1), about 800.313.
    const double m = std::fmax(l1, l2);
    *out = m + std::log(std::exp(l2 - m) + std::exp(l1 - m));
    return 0;
}

}  // namespace gx
