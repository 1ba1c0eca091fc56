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
// The opening pass alone, leaving the first estimate in q->integral. With
// map_centre 0 the centre is taken as a grid point as it stands. When
// integrand is given it replaces the record's and receives extra as a fourth
// argument.
std::int32_t quadrature_first_pass(Quadrature* q, std::int32_t map_centre, void* extra,
                                   QuadratureIntegrandExtra integrand) noexcept;
// The set-up the noncentral and gamma tails share: an integrand on the log
// scale over [0, inf) (mode 2) or [0, upper] (mode 3, the caller sets upper),
// a grid of base e about `centre`, the offset scale on from its lowest
// value, convergence rule 1, and a stop at the bound.
Quadrature log_scaled_quadrature(std::int32_t mode, double centre, double step,
                                 std::int32_t max_halvings, double tol,
                                 QuadratureIntegrand integrand, void* user_data) noexcept;
// Runs it: 0 with the log of the integral, its offset added, in
// *log_integral; 1 when the quadrature fails or the integral is not positive.
std::int32_t log_scaled_integral(Quadrature* q, double* log_integral) noexcept;

// Gamma family (gamma.cpp), shape a and scale 1.
std::int32_t gamma_solve(GammaProblem* block) noexcept;
std::int32_t gamma_log_density(double x, double a, double* out) noexcept;
std::int32_t gamma_tails_series(GammaProblem* block) noexcept;
std::int32_t gamma_tails_integral(GammaProblem* block) noexcept;
std::int32_t log_gamma_integrand(double t, void* block, double* out) noexcept;
std::int32_t gamma_root_setup(RootSearch* search) noexcept;
std::int32_t gamma_root_evaluate(RootSearch* search) noexcept;
// P(a, x), Q(a, x) and the density on the probability scale; P = Q = -2 and
// status 1 for invalid input or a failed iteration.
std::int32_t incomplete_gamma(double x, double a, double* lower, double* upper, double* density) noexcept;
// log of the d-dimensional multivariate gamma function at x.
std::int32_t log_multivariate_gamma(double x, std::int32_t d, double* out) noexcept;

// Modified Bessel function of the first kind (bessel.cpp).
std::int32_t log_bessel_i(BesselProblem* problem) noexcept;
// log I_nu(z) for nu > -1, orders below 0 through the two orders above.
std::int32_t log_bessel_i_any_order(double nu, double z, double* out) noexcept;

// Chi-square family (chisq.cpp).
std::int32_t chisq_solve(ChiSquareProblem* block) noexcept;
std::int32_t chisq_tails(ChiSquareProblem* block) noexcept;
// 0, 1 (cannot start) or -1 (no end within 1000 steps).
std::int32_t noncentral_chisq_series(ChiSquareProblem* block) noexcept;
std::int32_t noncentral_chisq_integrand(double t, void* block, double* out) noexcept;
std::int32_t chisq_root_setup(RootSearch* search) noexcept;
std::int32_t noncentral_chisq_root_setup(RootSearch* search) noexcept;
std::int32_t chisq_root_evaluate(RootSearch* search) noexcept;
// Probability-scale distribution functions; -1 is the 1000-step limit.
std::int32_t noncentral_chisq_cdf(double x, double df, double ncp, double* lower, double* upper) noexcept;
std::int32_t noncentral_f_cdf(double x, double df1, double df2, double ncp, double* lower) noexcept;

// Beta family (beta.cpp).
std::int32_t beta_solve(BetaProblem* block) noexcept;
std::int32_t beta_log_tails(BetaProblem* block) noexcept;
std::int32_t beta_quantile_fallback(BetaProblem* block) noexcept;
std::int32_t beta_log_density(double x, double a, double b, double* out) noexcept;
// I_x(a, b) and the density on the probability scale; -1 (probability -1,
// density 0) for invalid input or no convergence.
std::int32_t beta_cdf(double x, double a, double b, double* probability, double* density) noexcept;

// F family (fdist.cpp).
std::int32_t fdist_solve(FProblem* block) noexcept;
std::int32_t fdist_tails(FProblem* block) noexcept;
std::int32_t fdist_log_density(double x, double df1, double df2, double ncp, double* out) noexcept;
std::int32_t noncentral_f_series(FProblem* block) noexcept;
std::int32_t noncentral_f_integrand(double t, void* block, double* out) noexcept;
std::int32_t fdist_quantile_from_lower(FProblem* block) noexcept;
std::int32_t fdist_root_setup(RootSearch* search) noexcept;
std::int32_t fdist_root_evaluate(RootSearch* search) noexcept;

}  // namespace gx
