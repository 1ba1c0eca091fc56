// Trapezoidal rule on an exponential grid with step halving. Integrands whose
// values leave the double range return them on an integer exponent offset
// that they raise as they meet larger values; the sums are rescaled when the
// offset moves.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"

namespace gx {

namespace {

using detail::kE;
using detail::kHuge;
using detail::kRootTol;

// Integrates by the trapezoidal rule on a grid t, evenly spaced in mode 1 and geometric in modes 2
// and 3, where t maps to a half-line or a finite interval. A first pass walks outwards from the
// centre until the terms fade, which fixes how many points each side gets; run then halves the
// step, adding only midpoints, until two estimates agree. The sums and the offset live in the
// caller's Quadrature record, which changes as the work goes on. The log_scaled pair wraps this
// for callers that want the logarithm of the integral.
constexpr std::int32_t kMinPointLimit = 32767;
constexpr std::int32_t kFirstPassLimit = 10000;

enum class Term { kOk, kFail };

class Integrator {
public:
    explicit Integrator(Quadrature* q) noexcept : q_(q) {}

    std::int32_t run(double* result) noexcept;
    // Set-up, centre term and the first outward pass; the estimate is left
    // in the record's integral.
    std::int32_t first_pass(bool map_centre) noexcept;
    void use_extra(QuadratureIntegrandExtra f, void* extra) noexcept {
        extra_fn_ = f;
        extra_ = extra;
    }

private:
    // The term of grid point t; rescales the sums when the integrand raised
    // the offset.
    Term term(double t, bool centre, double* out) noexcept;
    Term rescale() noexcept;
    // One outward sweep from t0 by factor (or additive step in mode 1);
    // early_stop selects the first pass's stopping rule.
    Term sweep(double t0, double stepw, bool up, std::int32_t* count, bool early_stop, double* sum) noexcept;
    double to_x(double t) const noexcept;
    double convergence_value(double v) const noexcept;

    Quadrature* q_;
    QuadratureIntegrandExtra extra_fn_ = nullptr;
    void* extra_ = nullptr;
    double c_ = 0.0;
    double s_ = 0.0;  // convergence level
    double prev1_ = kHuge, prev2_ = kHuge;  // magnitudes of the two terms before the current one
};

// In mode 2, t in (0, inf) covers everything above lower. In mode 3 it covers lower to upper, with
// t = 1 at the midpoint: for lower 0 and upper 4, t = 3 gives 12 / 4 = 3.
double Integrator::to_x(double t) const noexcept {
    switch (q_->mode) {
        case 2: return q_->lower + t;
        case 3: return (t * q_->upper + q_->lower) / (1.0 + t);
        default: return t;
    }
}

// Brings what has been summed so far onto an offset the integrand has just raised. With base e, a
// rise from 10 to 12 multiplies it by e^-2, about 0.135.
Term Integrator::rescale() noexcept {
    if (!q_->offset_on || q_->offset <= q_->offset_applied) return Term::kOk;
    // The offsets are 32-bit; their difference is taken in 64 bits.
    const std::int64_t diff = static_cast<std::int64_t>(q_->offset) - q_->offset_applied;
    const double e = -static_cast<double>(diff) * q_->log_base;
    if (e > kLogDoubleMax) return Term::kFail;
    const double f = e < kExpUnderflow ? 0.0 : exp_trapping(e);
    q_->sum *= f;
    q_->integral *= f;
    prev1_ *= f;
    prev2_ *= f;
    q_->offset_applied = q_->offset;
    return Term::kOk;
}

Term Integrator::term(double t, bool centre, double* out) noexcept {
    if (!(std::fabs(t) <= kHuge)) return Term::kFail;
    const double x = to_x(t);
    // Far out on the grid x can round onto a bound, as when lower + t equals lower for a tiny t.
    // The integrand is not called there and the term counts as zero.
    const bool on_bound = (q_->mode == 2 && x == q_->lower) ||
                          (q_->mode == 3 && (x == q_->lower || x == q_->upper));
    if (on_bound) {
        q_->hit_bound = 1;
        q_->hit_x = x;
        q_->hit_last = q_->last_term;
        if (centre) q_->integral = 0.0;
        if (std::fabs(q_->last_term) > std::fabs(q_->estimate) * q_->tol && q_->stop_at_bound) return Term::kFail;
        q_->last_term = 0.0;
        *out = 0.0;
        return Term::kOk;
    }
    double f = 0.0;
    const std::int32_t st = extra_fn_ != nullptr ? extra_fn_(x, q_->user_data, &f, extra_)
                            : q_->integrand != nullptr ? q_->integrand(x, q_->user_data, &f)
                                                       : 1;
    if (st != 0 || q_->failed) return Term::kFail;
    // A missing value anywhere fails the integration (it would otherwise
    // poison the sums).
    if (is_missing(f) || std::isnan(f)) return Term::kFail;
    double v = f;
    // The grid is even in u = log t, so a term carries dx/du: t in mode 2, and width * t / (1 +
    // t)^2 in mode 3, where the constant width is multiplied in after the summing.
    if (q_->mode == 2) v = f * t;
    if (q_->mode == 3) v = f * t / ((1.0 + t) * (1.0 + t));
    q_->last_term = v;
    *out = v;
    // The rescale has to come before the caller adds the term, so that both are on one offset. The
    // centre has no sums before it; first_pass sets offset_applied for it.
    if (!centre && rescale() != Term::kOk) return Term::kFail;
    return Term::kOk;
}

// sum must point at the record's own sum, the only one a rescale inside term reaches. *count is
// the most points to take on entry and the number taken on return; using them all is not a
// failure.
Term Integrator::sweep(double t0, double stepw, bool up, std::int32_t* count, bool early_stop,
                       double* sum) noexcept {
    const bool additive = q_->mode == 1;
    const double factor = additive ? 0.0 : std::exp(up ? stepw : -stepw);
    double t = t0;
    prev1_ = prev2_ = kHuge;
    std::int32_t taken = 0;
    for (std::int32_t n = 0; n < *count; ++n) {
        double v = 0.0;
        if (term(t, false, &v) != Term::kOk) return Term::kFail;
        *sum += v;
        ++taken;
        if (std::fabs(*sum) > kHuge) {
            q_->failed = 1;
            return Term::kFail;
        }
        if (early_stop) {
            const double mag = std::fabs(v);
            // Stops once the last three terms together are at most a third of tol times the sum:
            // about 1e-6 for tol 1e-6 and a sum of 3. A single zero term therefore does not end
            // the sweep.
            if (std::fabs(q_->tol_third * *sum) >= mag + prev1_ + prev2_) break;
            prev2_ = prev1_;
            prev1_ = mag;
        }
        t = additive ? (up ? t + stepw : t - stepw) : t * factor;
    }
    *count = taken;
    return Term::kOk;
}

// With the offset on, convergence is judged on the logarithm of the integral, offset included: in
// base e, a value of e^3 on offset 100 gives 103. A zero value gives minus infinity, which neither
// rule accepts.
double Integrator::convergence_value(double v) const noexcept {
    if (!q_->offset_on) return v;
    return std::log(std::fabs(v)) * q_->inv_log_base + q_->offset;
}

// up_count and down_count must hold the point limits on entry; run sets them itself, other callers
// have to. On success they hold the counts used.
std::int32_t Integrator::first_pass(bool map_centre) noexcept {
    Quadrature& q = *q_;
    q.tol_third = 0.33333333333333 * q.tol;
    s_ = q.strict == 1234567 ? std::pow(q.tol, 0.75) : std::sqrt(q.tol);
    q.integral = 0.0;
    if (q.offset_on) {
        q.log_base = std::log(q.base);
        q.inv_log_base = 1.0 / q.log_base;
    }
    q.step_weight = q.step_offset = q.step;
    q.width = q.upper - q.lower;
    if (q.mode < 1 || q.mode > 3) return 1;
    if (!map_centre) {
        c_ = q.centre;
    } else switch (q.mode) {
        case 2:
            c_ = q.centre - q.lower;
            if (c_ <= 0.0) c_ = q.step;
            break;
        case 3:
            if (std::fabs(q.centre - q.upper) < kRootTol * std::fabs(q.upper)) {
                c_ = 1.0;
            } else {
                // The inverse of to_x: lower 0, upper 4 and centre 3 give 3 / 1 = 3. A centre
                // outside the interval gives a negative ratio and falls back to the midpoint, t =
                // 1.
                c_ = (q.centre - q.lower) / (q.upper - q.centre);
                if (c_ < 0.0) c_ = 1.0;
            }
            break;
        default: c_ = q.centre; break;
    }
    // The record's centre is now a grid coordinate, so it has to be set anew before the record is
    // mapped and run again.
    q.centre = c_;
    const bool additive = q.mode == 1;

    // The centre term.
    double centre_term = 0.0;
    if (term(c_, true, &centre_term) != Term::kOk) return 1;
    q.integral = centre_term;
    if (q.offset_on) q.offset_applied = q.offset;
    // A zero or vanishingly small centre term fails, so the centre must lie where the integrand is
    // appreciable.
    if (q.failed || !(std::fabs(centre_term) >= 1.0 / q.tol / kDoubleMax)) return 1;
    q.sum = 0.0;
    q.estimate = 1.0 + (q.offset_on ? q.offset : 0);

    // First pass: outwards until the terms no longer matter.
    const double up0 = additive ? c_ + q.step_offset : c_ * std::exp(q.step_offset);
    if (sweep(up0, q.step_weight, true, &q.up_count, true, &q.sum) != Term::kOk) return 1;
    q.estimate = q.sum + (q.offset_on ? q.offset : 0);
    const double down0 = additive ? c_ - q.step_offset : c_ * std::exp(-q.step_offset);
    if (sweep(down0, q.step_weight, false, &q.down_count, true, &q.sum) != Term::kOk) return 1;
    double estimate = (q.sum + q.integral) * q.step_offset;
    if (q.mode == 3) estimate *= q.width;
    q.integral = estimate;
    q.estimate = estimate + (q.offset_on ? q.offset : 0);
    return 0;
}

std::int32_t Integrator::run(double* result) noexcept {
    q_->down_count = q_->up_count = kFirstPassLimit;
    if (first_pass(true) != 0) return 1;
    Quadrature& q = *q_;
    const double s = s_;
    const bool additive = q.mode == 1;

    // Halvings: only the new midpoints are evaluated.
    const std::int32_t limit = q.max_points > kMinPointLimit ? q.max_points : kMinPointLimit;
    // A halving needs as many midpoints as there are points on that side: n, then 2n, then 4n,
    // with the outward reach unchanged. In 64 bits the doubling cannot overflow before the limit
    // check.
    std::int64_t new_up = q.up_count, new_down = q.down_count;
    for (q.halvings = 1;; ++q.halvings) {
        if (q.halvings > q.max_halvings) return 1;
        q.step_offset = q.step_weight / 2.0;
        q.sum = 0.0;
        const double u0 = additive ? c_ + q.step_offset : c_ * std::exp(q.step_offset);
        const double d0 = additive ? c_ - q.step_offset : c_ * std::exp(-q.step_offset);
        if (new_up > limit || new_down > limit) return 1;
        std::int32_t nu = static_cast<std::int32_t>(new_up), nd = static_cast<std::int32_t>(new_down);
        if (sweep(u0, q.step_weight, true, &nu, false, &q.sum) != Term::kOk) return 1;
        if (sweep(d0, q.step_weight, false, &nd, false, &q.sum) != Term::kOk) return 1;
        const double before = convergence_value(q.integral);  // on the current offset
        double m = q.sum * q.step_weight;
        if (q.mode == 3) m *= q.width;
        // The mean of the old estimate and the midpoint rule is the trapezoidal rule at half the
        // step: 2.0 and 1.9 give 1.95.
        const double next = (m + q.integral) / 2.0;
        q.step_weight = q.step_offset;
        if (q.up_count > limit || q.down_count > limit) return 1;
        new_up *= 2;
        new_down *= 2;
        q.up_count = static_cast<std::int32_t>(std::min<std::int64_t>(q.up_count + new_up, INT32_MAX));
        q.down_count = static_cast<std::int32_t>(std::min<std::int64_t>(q.down_count + new_down, INT32_MAX));
        const double x_new = convergence_value(next);
        const double dx = std::fabs(x_new - before);
        q.rel_change = x_new == 0.0 ? kHuge : dx / std::fabs(x_new);
        bool converged = false;
        if (q.rule == 0) {
            converged = dx < std::fmax(s * std::fabs(x_new), q.tol);
        } else if (q.rule == 1) {
            // With the offset on, a logarithm near 0 makes the relative test almost impossible to
            // meet; small_ok accepts such a value as it stands.
            converged = dx < s * std::fabs(x_new) || (q.offset_on && q.small_ok && std::fabs(x_new) < q.tol);
        }
        q.integral = next;
        q.estimate = next + (q.offset_on ? q.offset : 0);
        if (converged) {
            *result = next;
            return 0;
        }
    }
}

}  // namespace

std::int32_t log_quadrature(Quadrature* q, double* result) noexcept {
    if (q == nullptr || result == nullptr) return 1;
    Integrator it(q);
    return it.run(result);
}

std::int32_t quadrature_first_pass(Quadrature* q, std::int32_t map_centre, void* extra,
                                   QuadratureIntegrandExtra integrand) noexcept {
    if (q == nullptr) return 1;
    Integrator it(q);
    if (integrand != nullptr) it.use_extra(integrand, extra);
    return it.first_pass(map_centre != 0);
}

// Fields left at zero matter too: max_points falls back to the 32767 floor, and small_ok stays off
// unless the caller sets it.
Quadrature log_scaled_quadrature(std::int32_t mode, double centre, double step,
                                 std::int32_t max_halvings, double tol,
                                 QuadratureIntegrand integrand, void* user_data) noexcept {
    Quadrature q{};
    q.mode = mode;
    q.lower = 0.0;
    q.centre = centre;
    q.step = step;
    q.max_halvings = max_halvings;
    q.tol = tol;
    q.base = kE;
    q.offset = q.offset_applied = -2147483647;
    q.offset_on = 1;
    q.rule = 1;
    q.stop_at_bound = 1;
    q.integrand = integrand;
    q.user_data = user_data;
    return q;
}

std::int32_t log_scaled_integral(Quadrature* q, double* log_integral) noexcept {
    double integral = 0.0;
    // Adding the offset to a natural log is right only for base e, which log_scaled_quadrature
    // sets: 2 on offset -50 gives about -49.307.
    if (log_quadrature(q, &integral) != 0 || !(integral > 0.0)) return 1;
    *log_integral = std::log(integral) + q->offset;
    return 0;
}

}  // namespace gx
