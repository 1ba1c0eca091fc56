// F distribution: the central law through the beta family.
#include <cmath>
#include <cstdint>

#include "prob/prob.h"

namespace gx {

namespace {

constexpr double kMinTol = 8.881784197001256e-16;
constexpr double kMinDf = 0.0009765625;  // 2^-10
constexpr double kIntLimit = 2147483647.0;

bool finite(double v) noexcept { return std::isfinite(v); }

bool df_ok(double df) noexcept { return df > kMinDf && df <= kIntLimit; }

}  // namespace

std::int32_t fdist_tails(FProblem* f) noexcept {
    if (!df_ok(f->df1) || !df_ok(f->df2) || !(f->ncp >= 0.0) || !(f->x >= 0.0)) return 1;
    if (!finite(f->x) || !finite(f->ncp)) return 1;
    if (f->x == 0.0) {
        f->log_lower = -kDoubleMax;
        f->log_upper = 0.0;
        f->log_density = f->df1 < 2.0 ? kDoubleMax : (f->df1 == 2.0 ? 0.0 : -kDoubleMax);
        return 0;
    }
    if (f->ncp > 0.0) return 1;  // the noncentral law is not served yet
    const double r = f->df2 / f->df1;
    const double s = f->x + r;
    BetaProblem b{};
    b.tol = f->tol;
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
    f->log_density = b.log_density + std::log(r / (s * s));
    return 0;
}

std::int32_t fdist_log_density(double x, double df1, double df2, double ncp, double* out) noexcept {
    if (!(x >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0) || !(ncp >= 0.0)) return 1;
    if (!finite(x) || !finite(df1) || !finite(df2) || !finite(ncp)) return 1;
    if (ncp > 0.0) return 1;  // the noncentral law is not served yet
    const double e = x * df1 / df2;
    const double y = e / (1.0 + e);
    const double jac = df1 < df2 ? std::log(df1 / df2) - 2.0 * log_one_plus(e)
                                 : -log_one_plus(e) - std::log(x + df2 / df1);
    double d = 0.0;
    if (beta_log_density(y, df1 / 2.0, df2 / 2.0, &d) != 0) return 1;
    *out = is_missing(d) ? d : d + jac;
    return 0;
}

std::int32_t fdist_solve(FProblem* f) noexcept {
    if (f == nullptr || f->flags == 0 || f->flags > PROB_FLAGS_MAX) return 1;
    f->x_floor = 1.110223024625157e-16;
    f->tol = std::fmax(f->tol, kMinTol);
    f->step_tol = std::fmax(f->step_tol, 1.053671212772351e-08);
    // The quantile modes are not served yet.
    if (f->flags & (PROB_FROM_UPPER | PROB_FROM_LOWER)) return 1;
    if (f->flags & PROB_TAILS) {
        if (const std::int32_t st = fdist_tails(f); st != 0) return st;
    }
    if (f->flags & PROB_LOG_DENSITY) return fdist_log_density(f->x, f->df1, f->df2, f->ncp, &f->log_density);
    return 0;
}

}  // namespace gx
