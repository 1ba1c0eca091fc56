// Checks every row of tests/prob/data/reference.csv, reference values from
// mpmath, scipy and R made by tools/prob_reference.py.
#include <gtest/gtest.h>

#include <algorithm>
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

// Inputs are (df, x). The empty initializer leaves ncp at zero, so this is the central law;
// ncx2_tail below drives the same solver with ncp set. The answer is the log of the tail, and a
// nonzero status becomes nullopt, which the test reports as a failed row.
std::optional<double> chisq_tail(const Inputs& in, bool upper) {
    ChiSquareProblem b{};
    b.df = in[0];
    b.x = in[1];
    b.flags = PROB_TAILS;
    if (chisq_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// Inputs are (shape, x), read as in chisq_tail.
std::optional<double> gamma_tail(const Inputs& in, bool upper) {
    GammaProblem b{};
    b.shape = in[0];
    b.x = in[1];
    b.flags = PROB_TAILS;
    if (gamma_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// Inputs are (df1, df2, x) with ncp left at zero. ncf_tail puts ncp before x, so a row can't be
// moved between the two without reordering its inputs.
std::optional<double> f_tail(const Inputs& in, bool upper) {
    FProblem b{};
    b.df1 = in[0];
    b.df2 = in[1];
    b.x = in[2];
    b.flags = PROB_TAILS;
    if (fdist_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// Here x comes first, then a and b, unlike the other tail helpers, where x is the last input.
std::optional<double> beta_tail(const Inputs& in, bool upper) {
    BetaProblem b{};
    b.x = in[0];
    b.a = in[1];
    b.b = in[2];
    b.flags = PROB_TAILS;
    if (beta_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// Inputs are (e, n, q). For e = 0, n = 10 and q = 0.25 the law is Beta(1, 10), whose upper tail is
// (1 - x)^10, so x = 1 - 0.25^0.1, about 0.1294. n must exceed e, otherwise b isn't positive.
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

// One call yields both tails; which = 0 picks the lower and any other value the upper. The third
// output has to be supplied but isn't compared.
std::optional<double> normal_tail(const Inputs& in, int which) {
    double lo = 0, up = 0, d = 0;
    if (normal_log_tails(in[0], &lo, &up, &d) != 0) return std::nullopt;
    return which == 0 ? lo : up;
}

// Inputs are (df, ncp, x).
std::optional<double> ncx2_tail(const Inputs& in, bool upper) {
    ChiSquareProblem b{};
    b.df = in[0];
    b.ncp = in[1];
    b.x = in[2];
    b.flags = PROB_TAILS;
    if (chisq_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// The log of the tail that lies near 1, the larger of the two.
std::optional<double> near_one(std::optional<double> lower, std::optional<double> upper) {
    // Both tails must have been solved, since a failure in either one fails the row. With tails
    // 0.999 and 0.001 the logs are about -0.0010 and -6.9, and the maximum picks -0.0010. Such
    // values are close to zero, and the rows are listed in kValueScale so that their error is
    // measured against that small number itself.
    if (!lower || !upper) return std::nullopt;
    return std::max(*lower, *upper);
}

// Inputs are (df1, df2, ncp, x).
std::optional<double> ncf_tail(const Inputs& in, bool upper) {
    FProblem b{};
    b.df1 = in[0];
    b.df2 = in[1];
    b.ncp = in[2];
    b.x = in[3];
    b.flags = PROB_TAILS;
    if (fdist_solve(&b) != 0) return std::nullopt;
    return upper ? b.log_upper : b.log_lower;
}

// Inputs are (order, z); mode selects which form of the result the solver writes. Besides
// returning the value, this checks the scaled flag, so a change to the solver's method boundaries
// shows up here even when the numbers still agree.
std::optional<double> bessel(const Inputs& in, std::uint32_t mode) {
    BesselProblem b{};
    b.order = in[0];
    b.z = in[1];
    b.mode = mode;
    if (log_bessel_i(&b) != 0) return std::nullopt;
    // The large-argument expansion, and only it, marks its value as scaled.
    const bool hankel = in[1] >= 17.0 && in[0] < 1.348 * std::sqrt(in[1]) && in[1] * in[1] / 4.0 >= in[0] + 1.0;
    // Order 0 at z = 20 meets all three conditions (20 >= 17, 0 < 6.03, 100 >= 1) and expects 1;
    // order 7 at the same z misses the second and expects 0. A mismatch is not fatal, so the value
    // is still returned and compared with its row.
    EXPECT_EQ(b.scaled, hankel ? 1u : 0u) << "order " << in[0] << " at " << in[1];
    return b.result;
}

// Quantiles: inputs (df, ncp, probability) / (shape, probability) /
// (df1, df2, ncp, probability).
std::optional<double> chisq_quantile(const Inputs& in, bool upper) {
    // The probability has to go into the field that belongs to the flag: target for the upper
    // tail, p for the lower. Setting one and flagging the other would solve for a probability of
    // zero.
    ChiSquareProblem b{};
    b.df = in[0];
    b.ncp = in[1];
    (upper ? b.target : b.p) = in[2];
    b.flags = upper ? PROB_FROM_UPPER : PROB_FROM_LOWER;
    if (chisq_solve(&b) != 0) return std::nullopt;
    return b.x;
}

// Same scheme as chisq_quantile, without a noncentrality input.
std::optional<double> gamma_quantile(const Inputs& in, bool upper) {
    GammaProblem b{};
    b.shape = in[0];
    (upper ? b.target : b.p) = in[1];
    b.flags = upper ? PROB_FROM_UPPER : PROB_FROM_LOWER;
    if (gamma_solve(&b) != 0) return std::nullopt;
    return b.x;
}

// The upper-tail probability of this record is the field q, not target as in the chi-square and
// gamma records.
std::optional<double> f_quantile(const Inputs& in, bool upper) {
    FProblem b{};
    b.df1 = in[0];
    b.df2 = in[1];
    b.ncp = in[2];
    (upper ? b.q : b.p) = in[3];
    b.flags = upper ? PROB_FROM_UPPER : PROB_FROM_LOWER;
    if (fdist_solve(&b) != 0) return std::nullopt;
    return b.x;
}

// Two-component mixture: w1, mean1, sd1, w2, mean2, sd2, x.
std::optional<double> mixture(const Inputs& in, int which) {
    // The CSV lists the inputs component by component, while the solver takes one array each for
    // weights, means and deviations, so they are regrouped here. The arrays must stay alive until
    // normal_mixture_solve returns, because m only refers to them.
    double w[2] = {in[0], in[3]}, mu[2] = {in[1], in[4]}, sd[2] = {in[2], in[5]};
    NormalMixtureProblem m{};
    m.count = 2;
    m.weights = w;
    m.means = mu;
    m.deviations = sd;
    m.x = in[6];
    if (normal_mixture_solve(&m) != 0) return std::nullopt;
    // which = 0 gives the log of the lower tail, 1 that of the upper tail, and anything else the
    // log density.
    return which == 0 ? m.log_lower : which == 1 ? m.log_upper : m.log_density;
}

// Turns a callable that returns a status and writes its result through a pointer into an Eval. The
// callable is captured by value, so the returned function stays valid after the argument is gone.
template <typename F>
Eval status_value(F f) {
    return [f](const Inputs& in) -> std::optional<double> {
        double v = 0.0;
        if (f(in, &v) != 0) return std::nullopt;
        return v;
    };
}

// Maps the function column of the CSV to the code that evaluates it. The table is built on the
// first call and shared by later ones. Each entry fixes the meaning and order of its inputs, and
// must agree with the rows. A name missing here stops the test; a new name whose error should be
// relative to the value also needs an entry in kValueScale.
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
             // The status has to be tested before v is used, otherwise a failed call would be
             // compared as the value 0.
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
        {"ncx2_log_lower", [](const Inputs& in) { return ncx2_tail(in, false); }},
        {"ncx2_log_upper", [](const Inputs& in) { return ncx2_tail(in, true); }},
        {"ncf_log_lower", [](const Inputs& in) { return ncf_tail(in, false); }},
        {"ncf_log_upper", [](const Inputs& in) { return ncf_tail(in, true); }},
        {"ncx2_log_near_one", [](const Inputs& in) { return near_one(ncx2_tail(in, false), ncx2_tail(in, true)); }},
        {"ncf_log_near_one", [](const Inputs& in) { return near_one(ncf_tail(in, false), ncf_tail(in, true)); }},
        {"ncx2_log_density",
         [](const Inputs& in) -> std::optional<double> {
             // Asks for the log density alone, with no tail flag set, so this also covers a call
             // where PROB_LOG_DENSITY is the only request.
             ChiSquareProblem b{};
             b.df = in[0];
             b.ncp = in[1];
             b.x = in[2];
             b.flags = PROB_LOG_DENSITY;
             if (chisq_solve(&b) != 0) return std::nullopt;
             return b.log_density;
         }},
        {"ncf_log_density",
         status_value([](const Inputs& in, double* v) { return fdist_log_density(in[3], in[0], in[1], in[2], v); })},
        {"noncentral_chisq_cdf", status_value([](const Inputs& in, double* v) {
             // The two results must add up to exactly 1.0, not just nearly so. The sum is checked
             // before the wrapper looks at the status, so it is required of a failing call too.
             double q = 0;
             const std::int32_t st = noncentral_chisq_cdf(in[0], in[1], in[2], v, &q);
             EXPECT_EQ(*v + q, 1.0);
             return st;
         })},
        {"noncentral_f_cdf",
         status_value([](const Inputs& in, double* v) { return noncentral_f_cdf(in[0], in[1], in[2], in[3], v); })},
        {"bessel_log", [](const Inputs& in) { return bessel(in, BESSEL_LOG); }},
        {"bessel_scaled", [](const Inputs& in) { return bessel(in, BESSEL_SCALED); }},
        {"bessel_value", [](const Inputs& in) { return bessel(in, BESSEL_VALUE); }},
        {"chisq_quantile_upper", [](const Inputs& in) { return chisq_quantile(in, true); }},
        {"chisq_quantile_lower", [](const Inputs& in) { return chisq_quantile(in, false); }},
        {"gamma_quantile_upper", [](const Inputs& in) { return gamma_quantile(in, true); }},
        {"gamma_quantile_lower", [](const Inputs& in) { return gamma_quantile(in, false); }},
        {"fdist_quantile_upper", [](const Inputs& in) { return f_quantile(in, true); }},
        {"fdist_quantile_lower", [](const Inputs& in) { return f_quantile(in, false); }},
        {"log_multivariate_gamma", status_value([](const Inputs& in, double* v) {
             // The CSV reader delivers doubles only, so the integer argument is converted here; a
             // fractional input would be cut toward zero.
             return log_multivariate_gamma(in[0], static_cast<std::int32_t>(in[1]), v);
         })},
        {"incomplete_gamma_lower", status_value([](const Inputs& in, double* v) {
             // q and d only satisfy the signature; the row checks the first output.
             double q = 0, d = 0;
             return incomplete_gamma(in[0], in[1], v, &q, &d);
         })},
        {"beta_cdf", status_value([](const Inputs& in, double* v) {
             double d = 0;
             return beta_cdf(in[0], in[1], in[2], v, &d);
         })},
        {"inverse_gaussian_cdf", [](const Inputs& in) { return std::optional(inverse_gaussian_cdf(in[0], in[1])); }},
        {"normal_interval_probability",
         [](const Inputs& in) { return std::optional(normal_interval_probability(in[0], in[1], in[2])); }},
        {"mixture_log_lower", [](const Inputs& in) { return mixture(in, 0); }},
        {"mixture_log_upper", [](const Inputs& in) { return mixture(in, 1); }},
        {"mixture_log_density", [](const Inputs& in) { return mixture(in, 2); }},
    };
    return m;
}

// Functions whose error is measured relative to the expected value. For the others the scale never
// drops below 1, which makes the tolerance absolute for small results. With expected 1e-8 and tol
// 1e-12, a listed function may be off by 1e-20, an unlisted one by 1e-12. An expected value of
// zero in a listed function demands an exact match.
const std::set<std::string> kValueScale = {
    "exp_trapping",         "pow_trapping",         "expm1_small",          "log_one_plus",
    "mills_ratio",          "normal_cdf",           "normal_erfc",          "beta_pessimistic",
    "bessel_scaled",        "bessel_value",         "chisq_quantile_upper", "chisq_quantile_lower",
    "gamma_quantile_upper", "gamma_quantile_lower", "fdist_quantile_upper", "fdist_quantile_lower",
    "noncentral_chisq_cdf", "noncentral_f_cdf",     "incomplete_gamma_lower", "beta_cdf",
    "inverse_gaussian_cdf", "normal_interval_probability", "ncx2_log_near_one",    "ncf_log_near_one"};

// Each row is looked up by name, evaluated and compared. A tolerance miss lets the loop go on, so
// one run reports all of those; an unknown function or a failed evaluation ends the test at that
// row.
TEST(Reference, EveryRowWithinTolerance) {
    const auto rows = test::load_reference();
    // Without this check a missing file would pass, since the loop would run zero times and both
    // counts at the end would be 0.
    ASSERT_GT(rows.size(), 600u) << "reference.csv not found or truncated";
    int checked = 0;
    for (const auto& r : rows) {
        const auto it = evaluators().find(r.function);
        // Must be fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, evaluators().end()) << "unknown function " << r.function << " at line " << r.line;
        const std::optional<double> got = it->second(r.inputs);
        // Must be fatal too, since *got on an empty optional is undefined.
        ASSERT_TRUE(got.has_value()) << r.function << " failed at line " << r.line;
        const double scale = kValueScale.count(r.function) ? std::fabs(r.expected)
                                                           : std::max(1.0, std::fabs(r.expected));
        // Written as a less-or-equal check, it also fails when the result is NaN, because any
        // comparison with NaN is false.
        EXPECT_LE(std::fabs(*got - r.expected), r.tol * scale)
            << r.function << " line " << r.line << " (" << r.source << ") got " << *got << " expected "
            << r.expected << " rel " << std::fabs(*got - r.expected) / scale;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(rows.size()));
}

}  // namespace
}  // namespace gx
