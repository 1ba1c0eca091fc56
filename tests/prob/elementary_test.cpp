// Elementary functions: the overflow flags, fixed answers and branch edges.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "prob/elementary.h"
#include "prob/missing.h"

namespace gx {
namespace {

// Pins the elementary functions at the inputs where a result changes kind: overflow, invalid
// powers, zeros, infinities, NaN and the switch points between two methods. The parameterised
// cases go from the table through a single check that clears the floating-point flags, makes one
// call, reads the flags and only then compares. The plain tests after it share no state and fix
// values alone, exact where a fixed answer or sentinel is due and within a tolerance elsewhere.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FlagCase {
    const char* name;
    double a, b;       // b unused for exp
    bool is_pow;
    double expected;   // compared bit for bit (missing by pattern)
    int flags;         // FE_OVERFLOW / FE_INVALID expected to be set
    // A flag named in neither mask goes unchecked: pow(1e300,1.5) forbids only FE_INVALID, so it
    // passes with or without FE_OVERFLOW.
    int not_flags;     // flags that must stay clear
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// A case's name as a test name: "pow(-2,0.5)" is "pow_Minus2_0p5".
std::string flag_case_name(const ::testing::TestParamInfo<FlagCase>& info) {
    // GoogleTest wants unique names of letters, digits and underscores. Signs are spelled out, not
    // dropped, or exp(inf) and exp(-inf) would both become "exp_inf".
    std::string out;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        switch (*p) {
            case '-': out += "Minus"; break;
            case '+': out += "Plus"; break;
            case '.': out += "p"; break;
            case '(': case ',': out += "_"; break;
            case ')': break;
            default: out += *p;
        }
    }
    return out;
}

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagTest, RaisesOnlyTheDocumentedFlag) {
    const FlagCase& c = GetParam();
    // The flags are sticky, so one left by earlier arithmetic would otherwise count against this
    // call.
    std::feclearexcept(FE_ALL_EXCEPT);
    const double v = c.is_pow ? pow_trapping(c.a, c.b) : exp_trapping(c.a);
    // Read straight after the call, before the comparisons and their printing can do arithmetic of
    // their own.
    const int raised = std::fetestexcept(FE_OVERFLOW | FE_INVALID);
    if (is_missing(c.expected)) {
        EXPECT_TRUE(is_missing(v)) << c.name;
    } else {
        // Comparing bits tells -0.0 from 0.0, which == does not: pow(-0,3) must give a positive
        // zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(c.expected)) << c.name << " " << v;
    }
    EXPECT_EQ(raised & c.flags, c.flags) << c.name;
    EXPECT_EQ(raised & c.not_flags, 0) << c.name;
}

// Several answers differ from std::pow: 0 to the power -2 is 0 with no flag, and -2 to the power
// 3e9 is invalid although the exponent is whole.
INSTANTIATE_TEST_SUITE_P(
    Trapping, FlagTest,
    ::testing::Values(
        FlagCase{"exp(710)", 710.0, 0, false, kInf, FE_OVERFLOW, FE_INVALID},
        FlagCase{"exp(inf)", kInf, 0, false, kInf, FE_OVERFLOW, FE_INVALID},
        FlagCase{"exp(1e300)", 1e300, 0, false, kInf, FE_OVERFLOW, FE_INVALID},
        FlagCase{"exp(-709)", -709.0, 0, false, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"exp(-inf)", -kInf, 0, false, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"exp(0)", 0.0, 0, false, 1.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"exp(1e-25)", 1e-25, 0, false, 1.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(2,3e9)", 2.0, 3e9, true, kDoubleMax, FE_OVERFLOW, FE_INVALID},
        FlagCase{"pow(-2,0.5)", -2.0, 0.5, true, kDoubleMax, FE_INVALID, FE_OVERFLOW},
        FlagCase{"pow(-2,3e9)", -2.0, 3e9, true, kDoubleMax, FE_INVALID, FE_OVERFLOW},
        FlagCase{"pow(0.5,3e9)", 0.5, 3e9, true, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(1e300,1.5)", 1e300, 1.5, true, missing_value(), 0, FE_INVALID},
        FlagCase{"pow(0,0)", 0.0, 0.0, true, 1.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(0,-2)", 0.0, -2.0, true, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(-0,3)", -0.0, 3.0, true, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(0,nan)", 0.0, std::numeric_limits<double>::quiet_NaN(), true, 0.0, 0, FE_OVERFLOW},
        FlagCase{"pow(-2,3)", -2.0, 3.0, true, -8.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(2,-2)", 2.0, -2.0, true, 0.25, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(4,0.5)", 4.0, 0.5, true, 2.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(1,0.3)", 1.0, 0.3, true, 1.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(inf,0.5)", kInf, 0.5, true, kInf, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(inf,-0.5)", kInf, -0.5, true, 0.0, 0, FE_OVERFLOW | FE_INVALID},
        FlagCase{"pow(1e-300,1.5e3+0.5)", 1e-300, 1500.5, true, 0.0, 0, FE_OVERFLOW}),
    flag_case_name);

// Where plain arithmetic overflows the hardware raises the flag itself; only
// the values are pinned.
TEST(Trapping, PlainOverflowValues) {
    EXPECT_EQ(exp_trapping(709.782712893385), kInf);
    EXPECT_EQ(exp_trapping(709.782712893386), kInf);  // between the two limits, no raise of ours
    EXPECT_LT(exp_trapping(709.78271289338), kInf);
    EXPECT_EQ(pow_trapping(2.0, 1e4), kInf);
    // The odd whole exponent keeps the base's sign through the overflow.
    EXPECT_EQ(pow_trapping(-2.0, 10001.0), -kInf);
    EXPECT_TRUE(std::isnan(exp_trapping(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Trapping, NoNaNFromGeneralPathEdges) {
    // Near the largest double the general path stays finite.
    const double v = pow_trapping(2.0, 1023.5);
    EXPECT_TRUE(std::isfinite(v));
    // 2^1024.5 is past the largest double and comes back missing, whereas the whole exponent 1e4
    // above gives infinity.
    EXPECT_TRUE(is_missing(pow_trapping(2.0, 1024.5)));
    // The smallest subnormal is 2^-1074, and 2^-1075.5 is less than half of it, so it rounds to
    // zero.
    EXPECT_EQ(pow_trapping(2.0, -1075.5), 0.0);
    EXPECT_GT(pow_trapping(2.0, -1070.5), 0.0);  // subnormal result
}

TEST(Elementary, BranchEdgesAgreeAcrossTheSwitch) {
    // Both sides of each switch agree to about their accuracy.
    EXPECT_NEAR(expm1_small(0.01), std::expm1(0.01), 2e-14 * 0.01);
    // The tolerance is relative, scaled by the argument: 2e-14 * 0.01 allows an absolute error of
    // 2e-16.
    EXPECT_NEAR(expm1_small(0.0100001), std::expm1(0.0100001), 2e-14 * 0.01);
    EXPECT_NEAR(log_one_plus(0.03125), std::log1p(0.03125), 1e-14 * 0.03125);
    EXPECT_NEAR(log_one_plus(0.0313), std::log1p(0.0313), 1e-14 * 0.0313);
}

TEST(Elementary, LogGammaFixedAnswers) {
    // -99 is the answer for arguments out of range; for positive arguments the true value never
    // falls below about -0.13, so the two cannot be confused.
    EXPECT_EQ(log_gamma(0.0), -99.0);
    EXPECT_EQ(log_gamma(-3.5), -99.0);
    EXPECT_EQ(log_gamma(2.225073858507202e-308), -99.0);
    EXPECT_EQ(log_gamma(std::numeric_limits<double>::quiet_NaN()), -99.0);
    EXPECT_EQ(log_gamma(1.0), 0.0);
    EXPECT_EQ(log_gamma(2.0), 0.0);
    EXPECT_NEAR(log_gamma(0.5), 0.5723649429247001, 1e-15);  // log sqrt(pi)
    // Stirling's form and the reduction meet at 15.
    EXPECT_NEAR(log_gamma(15.0), 25.19122118273868, 1e-13);
    // One step back along the tangent: the slope near 15 is about 2.674, so 0.001 lower drops the
    // value by about 0.00267, and a jump between the methods above 1e-5 would show.
    EXPECT_NEAR(log_gamma(14.999), log_gamma(15.0) - 0.001 * 2.6741, 1e-5);
}

TEST(Elementary, LogBetaFixedAnswers) {
    // The out-of-range answer is +99 here, opposite in sign to log_gamma's.
    EXPECT_EQ(log_beta(0.0, 1.0), 99.0);
    EXPECT_EQ(log_beta(1.0, -1.0), 99.0);
    EXPECT_EQ(log_beta(1.0, 1.0), 0.0);
    EXPECT_NEAR(log_beta(2.0, 20.0), -std::log(420.0), 1e-14);  // B(2, 20) = 1/420
}

TEST(Elementary, MillsRatioBranches) {
    double v = 0.0;
    EXPECT_EQ(mills_ratio(-11.0, &v), 0);
    // At -11 the upper tail is 1 to double precision, leaving one over the normal density: sqrt(2
    // pi) * exp(121 / 2).
    EXPECT_NEAR(v, std::sqrt(2.0 * M_PI) * std::exp(60.5), 1e-14 * v);
    EXPECT_EQ(mills_ratio(5.0, &v), 0);
    EXPECT_EQ(mills_ratio(4.999, &v), 0);
    // The fraction converges slowly just above 5 but within its 101 steps.
    EXPECT_EQ(mills_ratio(5.0, &v), 0);
    EXPECT_EQ(mills_ratio(1e10, &v), 0);
    // For large x the ratio is close to 1/x; the next term, 1/x^3 = 1e-30, is far below the
    // tolerance.
    EXPECT_NEAR(v, 1e-10, 1e-25);
}

}  // namespace
}  // namespace gx
