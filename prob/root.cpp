// Bracketing secant search on the logit of the lower-tail probability.
#include <cmath>

#include "prob/constants.h"
#include "prob/prob.h"

namespace gx {

namespace {

using detail::kRootTol;

// Finds the x at which a tail function takes a given value. find_root reads the target from
// *value, runs the setup callback, brackets the target by multiplying x by fixed factors, unless a
// bracket is given, and refines it with secant steps on the logit. Every evaluation goes through
// evaluate_at, which sets x, lets the callback overwrite *value and hands the result to
// accept_test; a point accepted there ends the whole search at once. The RootSearch record carries
// the bracket ends from one phase to the next.
constexpr int kMaxExpansions = 70;
constexpr int kLastGoodExpansion = 68;
constexpr int kMaxSecantSteps = 70;

// Puts a value of the given scale on the logit of the lower-tail probability.
bool transform(std::uint32_t scale, double v, double* out) noexcept {
    // Each scale ends at log(lower / upper), which rises with the lower tail: a log upper tail of
    // log 0.25 gives log 0.75 - log 0.25, about 1.099.
    switch (scale) {
        case SCALE_PROBABILITY: *out = std::log(v / (1.0 - v)); return true;
        case SCALE_LOG_LOWER: *out = v - std::log(-expm1_small(v)); return true;
        case SCALE_LOG_UPPER: *out = std::log(-expm1_small(v)) - v; return true;
        default: return false;
    }
}

enum class Step { kAccepted, kGoOn, kFailed };

// The test after every evaluation: clamps the value, records it and its
// transformation, and accepts a point within tolerance of the target.
Step accept_test(RootSearch* r) noexcept {
    double v = *r->value;
    if (r->scale == SCALE_PROBABILITY) {
        v = std::fmin(std::fmax(v, 1.110223024625157e-16), 0.999999999);
        r->last_value = v;
        if (std::fabs(r->target) * r->tol > std::fabs(v - r->target)) {
            r->done = 1;
            return Step::kAccepted;
        }
        r->last_match = std::log(v / (1.0 - v));
        return Step::kGoOn;
    }
    if (r->scale != SCALE_LOG_LOWER && r->scale != SCALE_LOG_UPPER) return Step::kFailed;
    // A log tail of 0 leaves nothing for the other tail and makes the logit infinite, so the value
    // is held just below it.
    v = std::fmin(v, -2.220446049250314e-16);
    r->last_value = v;
    transform(r->scale, v, &r->last_match);
    if (std::fmax(1.0, std::fabs(r->target_match)) * r->tol > std::fabs(r->last_match - r->target_match)) {
        r->done = 1;
        return Step::kAccepted;
    }
    return Step::kGoOn;
}

// Evaluates at r->x and runs the accept test.
Step evaluate_at(RootSearch* r, double x) noexcept {
    r->x = x;
    if (r->evaluate == nullptr || r->evaluate(r) != 0) return Step::kFailed;
    return accept_test(r);
}

// 0 found, 1 failed, -1 go on.
int finish(Step s) noexcept {
    if (s == Step::kAccepted) return 0;
    if (s == Step::kFailed) return 1;
    return -1;
}

bool increases_lower(std::uint32_t scale) noexcept { return scale != SCALE_LOG_UPPER; }

// Expands from start until the target is bracketed.
int bracket_search(RootSearch* r) noexcept {
    if (is_missing(*r->value) || !(r->start >= r->lower_limit)) {
        r->status = ROOT_BAD_START;
        return 1;
    }
    r->above_x = r->start;
    if (int f = finish(evaluate_at(r, r->start)); f >= 0) return f;
    const double v0 = r->last_value;
    if (v0 < r->target) {
        // below and above tell on which side of the target the value lies, not the order of x. On
        // the log upper scale a value that is too low means the lower tail must fall, hence
        // down_factor.
        const double factor = increases_lower(r->scale) ? r->up_factor : r->down_factor;
        for (int n = 1; n <= kMaxExpansions; ++n) {
            r->below_value = r->last_value;
            r->below_match = r->last_match;
            r->below_x = r->x;
            // The older end follows one step behind, so the last two points enclose the target:
            // from 1 with factor 2 and a crossing between 4 and 8, the third step ends with 4 and
            // 8.
            r->above_x = factor * r->below_x;
            if (int f = finish(evaluate_at(r, r->above_x)); f >= 0) return f;
            r->above_value = r->last_value;
            r->above_match = r->last_match;
            if (!(r->last_value < r->target)) {
                if (n <= kLastGoodExpansion) return -1;
                break;
            }
        }
        r->status = 1;
        return 1;
    }
    if (v0 > r->target) {
        const double factor = increases_lower(r->scale) ? r->down_factor : r->up_factor;
        r->below_x = r->start;
        for (int n = 1; n <= kMaxExpansions; ++n) {
            r->above_value = r->last_value;
            r->above_match = r->last_match;
            r->above_x = r->x;
            r->below_x = factor * r->above_x;
            if (int f = finish(evaluate_at(r, r->below_x)); f >= 0) return f;
            r->below_value = r->last_value;
            r->below_match = r->last_match;
            if (!(r->last_value > r->target)) {
                if (n <= kLastGoodExpansion) return -1;
                break;
            }
        }
        r->status = 1;
        return 1;
    }
    if (v0 == r->target) {
        r->above_value = v0;
        r->above_match = r->last_match;
        r->below_x = r->above_x = r->x = r->start;
        return -1;
    }
    r->status = 1;  // NaN value
    return 1;
}

// Once bracketed: the secant iteration between the bracket ends.
std::int32_t secant(RootSearch* r) noexcept {
    const double tm = r->target_match;
    // For a target probability of 0.5 the logit is 0 and so is this tolerance, and the two checks
    // below cannot pass.
    const double c = std::fabs(tm) * r->tol;
    if (std::fabs(r->below_match - tm) < c) {
        r->x = r->below_x;
        return 0;
    }
    if (std::fabs(r->above_match - tm) < c) {
        r->x = r->above_x;
        return 0;
    }
    double xa = r->below_x, fa = r->below_match;
    double xb = r->above_x, fb = r->above_match;
    for (int i = 0; i <= kMaxSecantSteps; ++i) {
        const std::int32_t end_status = i < kMaxSecantSteps ? 0 : 1;
        if (fa == fb) {
            r->status = std::fabs(fb - tm) < std::fabs(tm) * r->tol ? 0 : 1;
            return r->status;
        }
        // The fraction of the way from xa to xb. With fa -1, fb 1 and tm 0 it is 0.5, so xa 1 and
        // xb 4 give 2.5 in linear mode and 2 in log mode. The pair need not enclose the target, so
        // the fraction can fall outside 0 to 1.
        const double ratio = (tm - fa) / (fb - fa);
        double step, e;
        bool small_step;
        if (r->step_mode == STEP_LINEAR) {
            step = (xb - xa) * ratio;
            e = xa + step;
            small_step = std::fabs(e) * r->tol > std::fabs(step);
        } else {
            if (!(xb > 0.0) || !(xa > 0.0)) {
                r->status = 1;
                return 1;
            }
            // Caps an upward step at a factor of e^5, about 148; downward steps have no cap.
            step = std::fmin(5.0, std::log(xb / xa) * ratio);
            e = xa * exp_trapping(step);
            // The step is a log ratio: compare it with the relative tolerance
            // directly (comparing it with |e| * tol would accept a 1% step
            // at x of about 1e6).
            small_step = std::fabs(step) < r->tol;
        }
        const double mid = (r->below_x + r->above_x) / 2.0;
        // The point e is returned without being evaluated, so last_value and last_match still
        // describe an earlier point.
        if (small_step || std::fmax(std::fabs(tm), std::fabs(fb)) * r->value_tol > std::fabs(tm - fb)) {
            r->x = e;
            r->status = end_status;
            return end_status;
        }
        xa = xb;
        fa = fb;
        xb = e;
        if (int f = finish(evaluate_at(r, e)); f >= 0) return f;
        if (r->bisect) {
            const double ve = r->last_value, fe = r->last_match;
            double m = mid;
            if (int f = finish(evaluate_at(r, m)); f >= 0) return f;
            // While the midpoint gives the same logit as e, the function is flat between them, so
            // m moves halfway towards above_x, or towards below_x when above_x shares that logit.
            for (int k = 0; k < 10 && r->last_match == fe; ++k) {
                m = fe != r->above_match ? (m + r->above_x) / 2.0 : (m + r->below_x) / 2.0;
                if (int f = finish(evaluate_at(r, m)); f >= 0) return f;
            }
            const double fm = r->last_match;
            // The midpoint also wins when e repeats the previous logit outside the tolerance,
            // since the next secant would have no slope.
            const bool take_mid = std::fabs(fe - tm) > std::fabs(fm - tm) ||
                                  (fe == fa && std::fabs(fe - tm) >= std::fabs(tm) * r->tol);
            if (take_mid) {
                xb = m;
            } else {
                // The evaluations at m overwrote these, and the bracket update below reads them as
                // the values of e.
                r->last_value = ve;
                r->last_match = fe;
                r->x = e;
            }
        }
        fb = r->last_match;
        const double v = r->last_value;
        if (v < r->target) {
            r->below_value = v;
            r->below_match = fb;
            r->below_x = xb;
        } else if (v > r->target) {
            r->above_value = v;
            r->above_match = fb;
            r->above_x = xb;
        } else {
            r->below_value = r->above_value = v;
            r->below_match = r->above_match = fb;
            r->below_x = r->above_x = r->x = xb;
            r->status = end_status;
            return end_status;
        }
    }
    r->status = 1;
    return 1;
}

}  // namespace

std::int32_t find_root(RootSearch* r) noexcept {
    if (r == nullptr || r->value == nullptr) return 1;
    r->done = 0;
    // Has to be read before the first evaluation, which writes over the same slot.
    r->target = *r->value;
    if (!transform(r->scale, r->target, &r->target_match)) return 1;
    r->tol = std::fmax(r->tol, kRootTol);
    if (r->setup != nullptr && r->setup(r) != 0) return 1;
    if (r->step_mode == STEP_LINEAR) {
        if (int f = finish(evaluate_at(r, 0.0)); f >= 0) return f;
        const double raw = *r->value;
        const bool above = increases_lower(r->scale) ? raw > r->target : raw < r->target;
        const bool below = increases_lower(r->scale) ? raw < r->target : raw > r->target;
        if (above) {
            // The root is negative here. Multiplying a negative x by a factor above 1 lowers it,
            // so the factors change places: with 2 up, 0.5 down and start 1, the search goes from
            // -1 to -2. lower_limit must admit the negative start.
            r->start = -std::fabs(r->start);
            const double t = r->up_factor;
            r->up_factor = r->down_factor;
            r->down_factor = t;
        } else if (below) {
            r->start = std::fabs(r->start);
        }
    }
    if (r->bracket_given) {
        r->target = r->last_value;
        if (!transform(r->scale, r->target, &r->target_match)) return 1;
        if (int f = finish(evaluate_at(r, r->below_x)); f >= 0) return f;
        r->below_match = r->last_match;
        if (int f = finish(evaluate_at(r, r->above_x)); f >= 0) return f;
        r->above_match = r->last_match;
        r->above_value = r->last_value;
    } else {
        if (int f = bracket_search(r); f >= 0) return f;
    }
    return secant(r);
}

}  // namespace gx
