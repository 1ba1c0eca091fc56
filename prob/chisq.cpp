// Chi-square distribution: the central law as the gamma law at (x/2, df/2).
#include <cmath>
#include <cstdint>

#include "prob/prob.h"

namespace gx {

namespace {

constexpr double kMinTol = 8.881784197001256e-16;
constexpr double kSeriesTol = 5.551115123125785e-16;
constexpr double kLog2 = 0.6931471805599453;
constexpr double kMinDf = 1e-8;

bool finite(double v) noexcept { return std::isfinite(v); }

}  // namespace

std::int32_t chisq_tails(ChiSquareProblem* b) noexcept {
    if (!(b->x > 0.0) || !(b->df >= kMinDf) || !(b->ncp >= 0.0)) return 1;
    if (!finite(b->x) || !finite(b->df) || !finite(b->ncp)) return 1;
    b->tol = std::fmax(b->tol, kSeriesTol);
    if (b->ncp > 0.0) return 1;  // the noncentral law is not served yet
    GammaProblem g{};
    g.x = b->x / 2.0;
    g.shape = b->df / 2.0;
    g.tol = b->tol;
    g.flags = PROB_TAILS;
    if (gamma_solve(&g) != 0) return 1;
    b->log_lower = g.log_lower;
    b->log_upper = g.log_upper;
    b->log_density = g.log_density - kLog2;
    return 0;
}

std::int32_t chisq_solve(ChiSquareProblem* b) noexcept {
    if (b == nullptr || b->flags == 0 || b->flags > PROB_FLAGS_MAX) return 1;
    b->tol = std::fmax(b->tol, kMinTol);
    b->magnitude_floor = std::fmax(b->magnitude_floor, 2.225073858507202e-308 / b->tol);
    // The quantile modes are not served yet.
    if (b->flags & (PROB_FROM_UPPER | PROB_FROM_LOWER)) return 1;
    if (b->flags & PROB_TAILS) {
        if (const std::int32_t st = chisq_tails(b); st != 0) return st;
    }
    if (b->flags & PROB_LOG_DENSITY) {
        if (!(b->ncp == 0.0)) return 1;
        double d = 0.0;
        if (gamma_log_density(b->x / 2.0, b->df / 2.0, &d) != 0) return 1;
        b->log_density = is_missing(d) ? d : d - kLog2;
    }
    return 0;
}

}  // namespace gx
