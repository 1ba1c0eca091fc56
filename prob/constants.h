// Tolerances and limits the probability functions share. The literals stay
// as they are written: results are checked to the last digit, and a value
// rounded another way would move them.
#pragma once

namespace gx::detail {

// The smallest relative tolerance a request is raised to (2^-50).
inline constexpr double kMinTol = 8.881784197001256e-16;
// The relative tolerance of series and continued fractions (5 x 2^-53).
inline constexpr double kSeriesTol = 5.551115123125785e-16;
// The root finder's tolerance, and the least it accepts (2^-26.5).
inline constexpr double kRootTol = 1.053671212772351e-08;
// A bound on intermediate magnitudes, near the square root of the largest
// double: beyond it a product could overflow.
inline constexpr double kHuge = 1.3407807929943e154;
// The largest 32-bit count, as a double: a count or exponent beyond it is
// refused or handled another way.
inline constexpr double kIntLimit = 2147483647.0;
// The smallest positive normal double.
inline constexpr double kSmallestNormal = 2.225073858507202e-308;
// The largest lower-tail probability a quantile is solved for.
inline constexpr double kMaxProbTarget = 0.9999999894632878;
inline constexpr double kE = 2.718281828459045;
inline constexpr double kLn2 = 0.6931471805599453;

}  // namespace gx::detail
