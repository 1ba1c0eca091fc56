// Problem blocks of the probability solvers, the root finder's record and the
// quadrature's record. Callers zero-fill a block on their own stack, set the
// inputs and flags, call the family's solve operation and read the outputs.
#pragma once

#include <cstdint>
#include <type_traits>

namespace gx {

// Flags word of the problem blocks.
inline constexpr std::uint32_t PROB_TAILS = 1;        // log P(X <= x), log P(X > x)
inline constexpr std::uint32_t PROB_LOG_DENSITY = 2;  // log density at x
inline constexpr std::uint32_t PROB_FROM_LOWER = 4;   // x from the lower-tail probability p
inline constexpr std::uint32_t PROB_FROM_UPPER = 8;   // x from the upper-tail probability
inline constexpr std::uint32_t PROB_FLAGS_MAX = 15;

struct Quadrature;
struct RootSearch;

using QuadratureIntegrand = std::int32_t (*)(double x, void* user_data, double* out);
using RootCallback = std::int32_t (*)(RootSearch* search);
// The integrand form of quadrature_first_pass, which passes one more argument.
using QuadratureIntegrandExtra = std::int32_t (*)(double x, void* user_data, double* out, void* extra);

// Adaptive trapezoidal rule on an exponential grid (see quadrature.cpp).
struct Quadrature {
    double sum;
    double tol;
    double tol_third;
    double last_term;
    double estimate;
    double lower;
    double upper;
    double width;
    double integral;
    std::int32_t down_count;
    std::int32_t up_count;
    std::int32_t failed;
    std::int32_t stop_at_bound;
    double centre;
    double step;
    double step_weight;
    double step_offset;
    std::int32_t max_halvings;
    std::int32_t halvings;
    std::int32_t mode;  // 1 whole line, 2 [lower, inf), 3 [lower, upper]
    std::int32_t rule;  // convergence rule 0 or 1
    double rel_change;
    double base;
    double inv_log_base;
    std::int32_t offset_applied;
    std::int32_t offset;
    std::int32_t offset_on;
    void* user_data;
    QuadratureIntegrand integrand;
    double log_base;
    std::int32_t max_points;
    std::int32_t small_ok;
    std::int32_t strict;
    std::int32_t hit_bound;
    double hit_x;
    double hit_last;
};

// What RootSearch::value holds.
inline constexpr std::uint32_t SCALE_PROBABILITY = 0;
inline constexpr std::uint32_t SCALE_LOG_LOWER = 1;
inline constexpr std::uint32_t SCALE_LOG_UPPER = 2;
// How the secant steps.
inline constexpr std::int32_t STEP_LINEAR = 1;
inline constexpr std::int32_t STEP_LOG = 2;
// RootSearch::status when the search cannot start.
inline constexpr std::int32_t ROOT_BAD_START = 12345677;

// Bracketing secant search for the x whose evaluated value meets a target.
struct RootSearch {
    std::uint32_t scale;
    std::int32_t step_mode;
    std::int32_t status;
    std::int32_t bracket_given;
    double tol;
    double value_tol;
    double* value;
    double last_value;
    double below_value;
    double above_value;
    double last_match;
    double below_match;
    double above_match;
    double target_match;
    double target;
    double up_factor;
    double down_factor;
    double below_x;
    double x;
    double above_x;
    double start;
    double lower_limit;
    void* problem;
    std::uint8_t done;
    RootCallback setup;
    RootCallback evaluate;
    std::uint8_t bisect;
};

struct GammaProblem {
    std::uint32_t flags;
    std::uint32_t flags_pad;  // the flags sit in an 8-byte slot
    double p;
    double x;
    double shape;
    double log_lower;
    double log_upper;
    double log_density;
    double tol;
    double target;
    double shape_less_one;
    double cf_value;
    double log_peak;
    std::int32_t method;  // 0 power series, 2 normal approximation, 3/4 continued fractions
    double up_factor;
    double down_factor;
    Quadrature* quadrature;
    double magnitude_floor;
};

// Methods recorded in GammaProblem::method.
inline constexpr std::int32_t GAMMA_POWER_SERIES = 0;
inline constexpr std::int32_t GAMMA_NORMAL = 2;
inline constexpr std::int32_t GAMMA_FRACTION_UPPER = 3;
inline constexpr std::int32_t GAMMA_FRACTION_LOWER = 4;

struct ChiSquareProblem {
    double p;
    double x;
    double df;
    double ncp;
    double log_lower;
    double log_upper;
    double log_density;
    double tol;
    double target;
    std::uint32_t far_lower;
    std::uint32_t flags;
    double half_order;
    double quarter_order;
    double root_ncp;
    double up_factor;
    double down_factor;
    Quadrature* quadrature;
    double magnitude_floor;
};

struct BetaProblem {
    std::uint32_t flags;
    double x;
    double a;
    double b;
    double log_lower;
    double log_upper;
    double log_density;
    double tol;
    double a_minus_one;
    double ab_sum;
    double saved_x;
    double saved_a;
    double saved_b;
    double p;
    std::int32_t raised;
    std::int32_t exchanged;
    std::int32_t halley;
    double fallback_tol;
    double start_x;
    double q;
    std::uint8_t clamp;
    std::uint8_t solve_exchanged;
    double lo_x;
    double hi_x;
    double log_target;
};

struct FProblem {
    double x;
    double df1;
    double df2;
    double ncp;
    double log_lower;
    double log_upper;
    double log_density;
    double tol;
    double q;
    std::int32_t lower_small;
    std::uint32_t flags;
    double gamma_scale;
    double bessel_order;
    double half_bessel_order;
    double half_df2;
    double sqrt_ncp;
    double log_ncp;
    double up_factor;
    double down_factor;
    double p;
    Quadrature* quadrature;
    double x_floor;
    double step_tol;
};

// What log_bessel_i stores in BesselProblem::result.
inline constexpr std::uint32_t BESSEL_VALUE = 0;   // I_nu(z)
inline constexpr std::uint32_t BESSEL_SCALED = 1;  // e^-z I_nu(z)
inline constexpr std::uint32_t BESSEL_LOG = 2;     // log I_nu(z)

// The record of log_bessel_i (modified Bessel function of the first kind).
struct BesselProblem {
    double z;             // argument (input)
    double half_z;        // z/2
    double quarter_z_sq;  // (z/2)^2
    double order;         // nu (input)
    double frac_order;    // fractional part of nu
    double two_over_z;    // 2/z
    double work_order;    // order of the current evaluation
    double log_high;      // log I at the higher of the two orders that start a recurrence
    double log_low;       // log I at the lower of them
    double result;        // the output, as the mode asks
    std::int32_t int_order;    // integer part of nu (clamped to the 32-bit range)
    std::int32_t start_order;  // integer part of the order at which the recurrence starts
    std::uint32_t scaled;      // 1 when the value came from the large-argument expansion (without e^z)
    std::uint32_t mode;        // BESSEL_VALUE, BESSEL_SCALED or BESSEL_LOG (input)
    std::int32_t status;       // 0, or 1 for no convergence, invalid input or a value beyond the double range
};

// Modes of normal_mixture_solve that invert the mixture.
inline constexpr std::int32_t MIXTURE_FROM_UPPER = 2;
inline constexpr std::int32_t MIXTURE_FROM_LOWER = 4;
// Bit of NormalMixtureProblem::flags: the weights are prepared.
inline constexpr std::uint8_t MIXTURE_PREPARED = 1;

// A mixture of normal laws over caller-owned arrays of count elements.
struct NormalMixtureProblem {
    std::uint8_t flags;
    std::int32_t mode;      // MIXTURE_FROM_UPPER / MIXTURE_FROM_LOWER invert; anything else evaluates at x
    double x;               // the point; the result of the inverse
    double target_upper;    // upper-tail probability for MIXTURE_FROM_UPPER
    double target_lower;    // lower-tail probability for MIXTURE_FROM_LOWER
    std::int32_t count;
    double* weights;
    double* means;
    double* deviations;
    double log_lower;
    double log_upper;
    double log_density;
};

// The blocks are plain records that callers zero-fill and pass by pointer.
static_assert(std::is_standard_layout_v<Quadrature> && std::is_trivially_copyable_v<Quadrature>);
static_assert(std::is_standard_layout_v<RootSearch> && std::is_trivially_copyable_v<RootSearch>);
static_assert(std::is_standard_layout_v<GammaProblem> && std::is_trivially_copyable_v<GammaProblem>);
static_assert(std::is_standard_layout_v<ChiSquareProblem> && std::is_trivially_copyable_v<ChiSquareProblem>);
static_assert(std::is_standard_layout_v<BetaProblem> && std::is_trivially_copyable_v<BetaProblem>);
static_assert(std::is_standard_layout_v<FProblem> && std::is_trivially_copyable_v<FProblem>);
static_assert(std::is_standard_layout_v<BesselProblem> && std::is_trivially_copyable_v<BesselProblem>);
static_assert(std::is_standard_layout_v<NormalMixtureProblem> && std::is_trivially_copyable_v<NormalMixtureProblem>);

}  // namespace gx
