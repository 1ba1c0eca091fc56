// Checks every row of tests/prob/data/reference.csv, reference values from
// mpmath and R made by tools/prob_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "prob/prob.h"
#include "reference.h"

namespace gx {
namespace {

using Inputs = std::vector<double>;
using Eval = std::function<std::optional<double>(const Inputs&)>;

std::optional<double> chisq_tail(const Inputs& in, bool upper) {
    ChiSquareProblem b{};
    b.df = in[0];
    b.x = in[1];
    b.flags = PROB_TAILS;
    if (chisq_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

std::optional<double> gamma_tail(const Inputs& in, bool upper) {
    GammaProblem b{};
    b.shape = in[0];
    b.x = in[1];
    b.flags = PROB_TAILS;
    if (gamma_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

std::optional<double> f_tail(const Inputs& in, bool upper) {
    FProblem b{};
    b.df1 = in[0];
    b.df2 = in[1];
    b.x = in[2];
    b.flags = PROB_TAILS;
    if (fdist_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

std::optional<double> beta_tail(const Inputs& in, bool upper) {
    BetaProblem b{};
    b.x = in[0];
    b.a = in[1];
    b.b = in[2];
    b.flags = PROB_TAILS;
    if (beta_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

std::optional<double> beta_pessimistic(const Inputs& in) {
    // The pruning call: x with P(Beta(e + 1, n - e) > x) = q.
    BetaProblem b{};
    b.q = in[2];
    b.a = in[0] + 1.0;
    b.b = in[1] - in[0];
    b.tol = 1e-12;
    b.flags = PROB_FROM_UPPER;
    if (beta_solve(&b) != 0) return std::nullopt;
    return b.x;
}

std::optional<double> normal_tail(const Inputs& in, int which) {
    double lo = 0, up = 0, d = 0;
    if (normal_log_tails(in[0], &lo, &up, &d) != 0) return std::nullopt;
    return which == 0 ? lo : up;
}

const std::map<std::string, Eval>& evaluators() {
    static const std::map<std::string, Eval> m = {
        {"exp_trapping", [](const Inputs& in) { return std::optional(exp_trapping(in[0])); }},
        {"pow_trapping", [](const Inputs& in) { return std::optional(pow_trapping(in[0], in[1])); }},
        {"expm1_small", [](const Inputs& in) { return std::optional(expm1_small(in[0])); }},
        {"log_one_plus", [](const Inputs& in) { return std::optional(log_one_plus(in[0])); }},
        {"log_gamma", [](const Inputs& in) { return std::optional(log_gamma(in[0])); }},
        {"log_beta", [](const Inputs& in) { return std::optional(log_beta(in[0], in[1])); }},
        {"mills_ratio",
         [](const Inputs& in) -> std::optional<double> {
             double v = 0;
             if (mills_ratio(in[0], &v) != 0) return std::nullopt;
             return v;
         }},
        {"normal_cdf", [](const Inputs& in) { return std::optional(normal_cdf(in[0])); }},
        {"normal_erfc", [](const Inputs& in) { return std::optional(normal_erfc(in[0])); }},
        {"normal_log_lower", [](const Inputs& in) { return normal_tail(in, 0); }},
        {"normal_log_upper", [](const Inputs& in) { return normal_tail(in, 1); }},
        {"normal_quantile", [](const Inputs& in) { return std::optional(normal_quantile(in[0])); }},
        {"gamma_log_lower", [](const Inputs& in) { return gamma_tail(in, false); }},
        {"gamma_log_upper", [](const Inputs& in) { return gamma_tail(in, true); }},
        {"chisq_log_lower", [](const Inputs& in) { return chisq_tail(in, false); }},
        {"chisq_log_upper", [](const Inputs& in) { return chisq_tail(in, true); }},
        {"fdist_log_lower", [](const Inputs& in) { return f_tail(in, false); }},
        {"fdist_log_upper", [](const Inputs& in) { return f_tail(in, true); }},
        {"beta_log_lower", [](const Inputs& in) { return beta_tail(in, false); }},
        {"beta_log_upper", [](const Inputs& in) { return beta_tail(in, true); }},
        {"beta_pessimistic", beta_pessimistic},
    };
    return m;
}

const std::set<std::string> kValueScale = {"exp_trapping", "pow_trapping", "expm1_small", "log_one_plus",
                                           "mills_ratio",  "normal_cdf",   "normal_erfc", "beta_pessimistic"};

TEST(Reference, EveryRowWithinTolerance) {
    const auto rows = test::load_reference();
    ASSERT_GT(rows.size(), 300u) << "reference.csv not found or truncated";
    int checked = 0;
    for (const auto& r : rows) {
        const auto it = evaluators().find(r.function);
        ASSERT_NE(it, evaluators().end()) << "unknown function " << r.function << " at line " << r.line;
        const std::optional<double> got = it->second(r.inputs);
        ASSERT_TRUE(got.has_value()) << r.function << " failed at line " << r.line;
        const double scale = kValueScale.count(r.function) ? std::fabs(r.expected)
                                                           : std::max(1.0, std::fabs(r.expected));
        EXPECT_LE(std::fabs(*got - r.expected), r.tol * scale)
            << r.function << " line " << r.line << " (" << r.source << ") got " << *got << " expected "
            << r.expected << " rel " << std::fabs(*got - r.expected) / scale;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(rows.size()));
}

}  // namespace
}  // namespace gx
