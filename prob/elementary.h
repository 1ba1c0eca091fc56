// Elementary functions under the probability library and the random variates.
// Overflow is reported through the floating-point environment's flags
// (FE_OVERFLOW, FE_INVALID for a negative base with a non-integral exponent);
// execution always continues with the documented return values.
#pragma once

#include <cstdint>

namespace gx {

// Largest finite double, returned by pow_trapping on its raising paths.
inline constexpr double kDoubleMax = 1.7976931348623157e308;
// log of the largest double.
inline constexpr double kLogDoubleMax = 709.782712893384;
// Below this argument e^x is taken as 0.
inline constexpr double kExpUnderflow = -708.3964185;
// log sqrt(2 pi).
inline constexpr double kLogSqrt2Pi = 0.9189385332046728;

double exp_trapping(double x) noexcept;
double pow_trapping(double a, double b) noexcept;
double expm1_small(double x) noexcept;
double log_one_plus(double x) noexcept;
// log(e^u + e^v), about the larger of the two.
double log_add(double u, double v) noexcept;
double log_gamma(double x) noexcept;
double stirling_correction(double x) noexcept;
double log_beta(double a, double b) noexcept;
// (1 - Phi(x)) / phi(x); 0 converged, 1 iteration limit (out written either way).
std::int32_t mills_ratio(double x, double* out) noexcept;

}  // namespace gx
