// The probability library: elementary functions, the normal, gamma,
// chi-square, beta and F families, the root finder and the quadrature.
#pragma once

#include <cstdint>

#include "prob/blocks.h"
#include "prob/elementary.h"
#include "prob/missing.h"
#include "prob/normal.h"

namespace gx {

// Root finder (root.cpp): 0 when x holds a point that meets the target.
std::int32_t find_root(RootSearch* search) noexcept;

// Quadrature (quadrature.cpp): 0 with the integral in *result (on the final
// offset when the offset scale is on), 1 on failure.
std::int32_t log_quadrature(Quadrature* q, double* result) noexcept;

// Gamma family (gamma.cpp), shape a and scale 1.
std::int32_t gamma_solve(GammaProblem* block) noexcept;
std::int32_t gamma_log_density(double x, double a, double* out) noexcept;
std::int32_t gamma_tails_series(GammaProblem* block) noexcept;
std::int32_t gamma_tails_integral(GammaProblem* block) noexcept;
std::int32_t log_gamma_integrand(double t, void* block, double* out) noexcept;

// Chi-square family (chisq.cpp).
std::int32_t chisq_solve(ChiSquareProblem* block) noexcept;
std::int32_t chisq_tails(ChiSquareProblem* block) noexcept;

// Beta family (beta.cpp).
std::int32_t beta_solve(BetaProblem* block) noexcept;
std::int32_t beta_log_tails(BetaProblem* block) noexcept;
std::int32_t beta_quantile_fallback(BetaProblem* block) noexcept;
std::int32_t beta_log_density(double x, double a, double b, double* out) noexcept;

// F family (fdist.cpp).
std::int32_t fdist_solve(FProblem* block) noexcept;
std::int32_t fdist_tails(FProblem* block) noexcept;
std::int32_t fdist_log_density(double x, double df1, double df2, double ncp, double* out) noexcept;

}  // namespace gx
