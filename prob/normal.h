// The standard normal distribution: distribution function, log tails and
// quantile, on Cody's rational approximations of erf and erfc.
#pragma once

#include <cstdint>

namespace gx {

double normal_erf(double x) noexcept;
double normal_erfc(double x) noexcept;
double normal_cdf(double z) noexcept;
// log Phi(z), log (1 - Phi(z)) and log phi(z); 1 when the Mills ratio hit
// its iteration limit (the tails are then not written).
std::int32_t normal_log_tails(double z, double* log_lower, double* log_upper, double* log_density) noexcept;
// Phi^-1(p) with fixed answers at p = 0 and p = 1.
double normal_quantile(double p) noexcept;
// Phi(a) - Phi(b); a series in the width c when a and b are close.
double normal_interval_probability(double a, double b, double c) noexcept;
// Distribution function of the inverse Gaussian law with mean 1 and shape lambda.
double inverse_gaussian_cdf(double x, double lambda) noexcept;

struct NormalMixtureProblem;
// Evaluates a mixture at x or finds the x of a tail probability; 0 or 1.
std::int32_t normal_mixture_solve(NormalMixtureProblem* problem) noexcept;

}  // namespace gx
