// find_root with test callbacks: an exponential law, whose upper tail is
// known in closed form, log Q(x) = -x / scale.
#include <gtest/gtest.h>

#include <cmath>

#include "prob/prob.h"

namespace gx {
namespace {

// State behind the callbacks of one search, reached through RootSearch::problem. With the defaults
// the search starts at x = scale, where log Q is -1. evaluations counts the calls, so tests can
// tell whether and how often the law was evaluated.
struct ExpLaw {
    double scale = 1e6;
    double start = 1e6;
    double up = 1.5, down = 0.7;
    int evaluations = 0;
    double log_upper = 0.0;  // where RootSearch::value points
};

std::int32_t exp_setup(RootSearch* r) {
    auto* law = static_cast<ExpLaw*>(r->problem);
    r->start = law->start;
    r->up_factor = law->up;
    r->down_factor = law->down;
    return 0;
}

// Overwrites log_upper, the slot that held the target when the search began. find_root therefore
// has to read the target before its first evaluation.
std::int32_t exp_evaluate(RootSearch* r) {
    auto* law = static_cast<ExpLaw*>(r->problem);
    ++law->evaluations;
    law->log_upper = -r->x / law->scale;
    return 0;
}

// The recipe the solvers use for an upper-tail target.
RootSearch upper_search(ExpLaw* law, double target) {
    // The target is handed over as a log, in the same field that evaluations write later. The
    // record keeps pointers into law, so law must outlive it, and a test that wants another target
    // value must store it after this call.
    law->log_upper = std::log(target);
    RootSearch r{};
    r.scale = SCALE_LOG_UPPER;
    r.step_mode = STEP_LOG;
    r.tol = 1.053671212772351e-08;
    r.value_tol = 1e-13;
    r.value = &law->log_upper;
    r.problem = law;
    r.lower_limit = 0.0;
    r.setup = exp_setup;
    r.evaluate = exp_evaluate;
    return r;
}

struct ScaleCase {
    double scale;
};

class ExponentialRoot : public ::testing::TestWithParam<double> {};

TEST_P(ExponentialRoot, FindsTheQuantileWithinTolerance) {
    ExpLaw law;
    // Scale and start move together, so the root is always ln(1e6), about 13.8 times the start,
    // and the work should not depend on the scale. Growing by 1.5, the search passes the root
    // after 7 steps, as 1.5^7 is about 17.1.
    law.scale = GetParam();
    law.start = GetParam();
    RootSearch r = upper_search(&law, 1e-6);
    ASSERT_EQ(find_root(&r), 0);
    const double root = law.scale * std::log(1e6);
    EXPECT_NEAR(r.x, root, 1e-9 * root);
    EXPECT_LT(law.evaluations, 40);
}

// The parameter becomes part of the test name, where a decimal point isn't allowed, hence the
// integer cast: 1e3 gives Scale1000.
INSTANTIATE_TEST_SUITE_P(Scales, ExponentialRoot, ::testing::Values(1.0, 1e3, 1e6, 1e7, 1e9),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "Scale" + std::to_string(static_cast<long long>(info.param));
                         });

TEST(FindRoot, StartWithinToleranceEndsAfterOneEvaluation) {
    ExpLaw law;
    // This start is the root itself: log Q there equals log(1e-6), the target.
    law.start = law.scale * std::log(1e6);
    RootSearch r = upper_search(&law, 1e-6);
    ASSERT_EQ(find_root(&r), 0);
    EXPECT_EQ(law.evaluations, 1);
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.x, law.start);
}

TEST(FindRoot, MissingTargetIsABadStartWithoutEvaluation) {
    ExpLaw law;
    RootSearch r = upper_search(&law, 0.5);
    // Has to follow upper_search, which would otherwise overwrite the missing value with log(0.5).
    law.log_upper = missing_value();
    EXPECT_EQ(find_root(&r), 1);
    EXPECT_EQ(r.status, ROOT_BAD_START);
    EXPECT_EQ(law.evaluations, 0);
}

TEST(FindRoot, StartBelowLowerLimitIsABadStart) {
    ExpLaw law;
    // upper_search sets lower_limit to 0, so -1 lies outside the range.
    law.start = -1.0;
    RootSearch r = upper_search(&law, 0.5);
    EXPECT_EQ(find_root(&r), 1);
    EXPECT_EQ(r.status, ROOT_BAD_START);
    EXPECT_EQ(law.evaluations, 0);
}

TEST(FindRoot, CrossingAtThe69thExpansionFails) {
    // Upper factor 1.1 from below: the crossing comes after n expansions when
    // the start lies between root / 1.1^n and root / 1.1^(n-1).
    for (const auto& [exponent, expected] : {std::pair{67.5, 0}, std::pair{68.5, 1}}) {
        // Exponent 67.5 puts the start between root / 1.1^68 and root / 1.1^67, so the 68th
        // expansion crosses and the search succeeds; 68.5 needs a 69th and must fail.
        ExpLaw law;
        law.scale = 1.0;
        law.up = 1.1;
        law.down = 1.0 / 1.1;
        const double root = std::log(1e6);
        law.start = root / std::pow(1.1, exponent);
        RootSearch r = upper_search(&law, 1e-6);
        EXPECT_EQ(find_root(&r), expected) << exponent;
        if (expected == 1) {
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_NEAR(r.x, root, 1e-9 * root);
        }
    }
}

TEST(FindRoot, StartAboveTheRootSearchesDownwards) {
    ExpLaw law;
    law.start = 1e9;  // log Q far below the target: x must fall
    RootSearch r = upper_search(&law, 0.01);
    ASSERT_EQ(find_root(&r), 0);
    // The start gives log Q = -1000 against a target of about -4.6, so x has to come down from 1e9
    // to about 4.6e6.
    EXPECT_NEAR(r.x, law.scale * std::log(100.0), 1e-9 * law.scale * std::log(100.0));
}

TEST(FindRoot, FailingEvaluationAndBadRecordEndTheSearch) {
    ExpLaw law;
    RootSearch r = upper_search(&law, 0.5);
    // Each of the three records is broken in one way only: a callback reporting failure, a scale
    // find_root doesn't accept, and no value pointer.
    r.evaluate = [](RootSearch*) -> std::int32_t { return 1; };
    EXPECT_EQ(find_root(&r), 1);
    RootSearch s = upper_search(&law, 0.5);
    s.scale = 7;
    EXPECT_EQ(find_root(&s), 1);
    RootSearch t = upper_search(&law, 0.5);
    t.value = nullptr;
    EXPECT_EQ(find_root(&t), 1);
}

TEST(FindRoot, ToleranceIsRaisedAndWrittenBack) {
    ExpLaw law;
    RootSearch r = upper_search(&law, 0.5);
    r.tol = 1e-15;
    // The status is not looked at; only the tolerance left in the record matters here.
    find_root(&r);
    EXPECT_EQ(r.tol, 1.053671212772351e-08);
}

}  // namespace
}  // namespace gx
