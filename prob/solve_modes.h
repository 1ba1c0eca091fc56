// The two quantile modes shared by the chi-square, gamma and F solvers: the
// search from an upper-tail probability through find_root, and the secant on
// the logit scale from a lower-tail probability.
#pragma once

#include <cmath>
#include <cstdint>

#include "prob/constants.h"
#include "prob/prob.h"

namespace gx::detail {

// x from an upper-tail target: the search runs on problem, whose log upper
// tail field is log_upper; x is the root or the missing value.
inline std::int32_t solve_from_upper(void* problem, double* log_upper, double target, RootCallback setup,
                                     RootCallback evaluate, double* x) noexcept {
    *x = missing_value();
    if (!(target > 0.0) || !(target < 1.0)) return 1;
    *log_upper = std::log(target);
    RootSearch r{};
    r.scale = SCALE_LOG_UPPER;
    r.step_mode = STEP_LOG;
    r.tol = kRootTol;
    r.value_tol = 1e-13;
    r.value = log_upper;
    r.problem = problem;
    r.lower_limit = 0.0;
    r.setup = setup;
    r.evaluate = evaluate;
    const std::int32_t st = find_root(&r);
    if (st == 0) *x = r.x;
    return st;
}

struct LogitSearch {
    double p;           // lower-tail target, in (0, 1)
    double up_factor;   // factor of the bracket search when the lower tail must rise
    double down_factor;
    double step_tol;    // relative step tolerance of the secant
    double floor;       // least magnitude in the step test
    double accept_tol;  // > 0: a point whose logit lies this close to the target's is the answer
};

// The x whose lower-tail probability is p: expansion by the two factors from
// x0 (at most 50 steps), then a secant on the logit of the lower tail against
// log x through the two newest points (at most 70 steps), whether or not
// they enclose the target. eval(x, &log_lower, &log_upper) returns a status.
// *x holds the last point tried; 0 when it meets the tolerances.
template <typename Eval>
std::int32_t logit_search(const LogitSearch& s, double x0, Eval&& eval, double* x) noexcept {
    const double log_p = std::log(s.p);
    const double t = log_p - log_one_plus(-s.p);
    double lo = 0.0, up = 0.0;
    auto evaluate = [&](double at) -> bool {
        *x = at;
        return eval(at, &lo, &up) == 0 && !std::isnan(lo) && !std::isnan(up);
    };
    auto accepted = [&]() { return s.accept_tol > 0.0 && std::fabs(t - (lo - up)) < s.accept_tol; };

    double xc = x0;
    if (!evaluate(xc)) return 1;
    if (accepted() || lo == log_p) return 0;
    double lc = lo - up;
    double xf = xc, lf = lc;
    const bool rise = lo < log_p;
    for (int n = 0; n < 50; ++n) {
        if (rise ? !(lo < log_p) : !(lo > log_p)) break;
        xf = xc;
        lf = lc;
        xc *= rise ? s.up_factor : s.down_factor;
        if (!evaluate(xc)) return 1;
        lc = lo - up;
        if (accepted()) return 0;
    }
    for (int i = 0; i < 70; ++i) {
        // Equal logits give no secant: the newest point stands only when it
        // meets the tolerance.
        if (std::fabs(lf - lc) <= std::fmax(2.0, std::fabs(t - lc)) * kSmallestNormal) {
            *x = xc;
            return std::fabs(lc - t) < std::fabs(t) * kRootTol ? 0 : 1;
        }
        const double u = xc * std::exp((std::log(xf) - std::log(xc)) * (t - lc) / (lf - lc));
        if (!(u >= kSmallestNormal) || !std::isfinite(u)) return 1;
        if (!evaluate(u)) return 1;
        const double lu = lo - up;
        if (accepted()) return 0;
        if (std::fmax(std::fabs(u), s.floor) * s.step_tol > std::fabs(xc - u)) return 0;
        xf = xc;
        lf = lc;
        xc = u;
        lc = lu;
    }
    return 1;
}

}  // namespace gx::detail
