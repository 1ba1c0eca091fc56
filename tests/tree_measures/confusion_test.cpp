// Confusion matrices, sensitivity and specificity; peer check against
// scikit-learn's confusion_matrix and recall_score (fixture).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "tests/support/peer_fixture.h"
#include "tree/confusion.h"
#include "tree/status_ids.h"

namespace {

using gx::DataRole;
using measures_test::FakeTree;
using measures_test::LeafCounts;

// No count or rate in these tests can equal this value, so an output preloaded with it shows
// whether a call wrote to it, even when the written result would be 0.
constexpr double kSentinel = -77.0;

TEST(Confusion, TwoLevelSensitivitySpecificity) {
  // Leaf predicting 0 holds validation (a, b) = (6, 2); leaf predicting 1
  // holds (c, d) = (1, 5).
  FakeTree tree(2, 1);
  // Only training and validation counts are given; build() puts both leaves under a split root, in
  // this order.
  tree.build({{{9, 1}, std::vector<double>{6, 2}}, {{1, 9}, std::vector<double>{1, 5}}});
  double m[4] = {};
  ASSERT_EQ(gx::tree_confusion_matrix(tree.root(), m, DataRole::ROLE_VALIDATION), GX_OK);
  EXPECT_EQ(m[0], 6);
  EXPECT_EQ(m[1], 2);
  EXPECT_EQ(m[2], 1);
  EXPECT_EQ(m[3], 5);
  double sens = 0, spec = 0;
  // The call starts at a leaf, yet the result covers the whole tree. Matrix rows are predicted
  // levels and columns actual ones, so with event level 1 sensitivity is d / (b + d) = 5 / (2 + 5)
  // and specificity is a / (a + c) = 6 / (6 + 1).
  ASSERT_EQ(gx::confusion_sensitivity_specificity(tree.leaf(0), 1, &sens, &spec,
                                                  DataRole::ROLE_VALIDATION, nullptr),
            GX_OK);
  EXPECT_DOUBLE_EQ(sens, 5.0 / 7);
  EXPECT_DOUBLE_EQ(spec, 6.0 / 7);
  // A given matrix is used as it is (the role is then not read).
  const double given[4] = {1, 0, 3, 4};
  // The given matrix yields 4 / (0 + 4) = 1. Passing null for the specificity output is allowed.
  ASSERT_EQ(gx::confusion_sensitivity_specificity(tree.root(), 1, &sens, nullptr,
                                                  static_cast<DataRole>(9), given),
            GX_OK);
  EXPECT_DOUBLE_EQ(sens, 1.0);
}

TEST(Confusion, RoleWithoutWeightAndOnlyEvents) {
  FakeTree tree(2, 1);
  tree.build({{{9, 1}, std::vector<double>{0, 0}}, {{1, 9}, std::vector<double>{0, 3}}});
  double sens = kSentinel, spec = kSentinel;
  ASSERT_EQ(gx::confusion_sensitivity_specificity(tree.root(), 1, &sens, &spec,
                                                  DataRole::ROLE_TEST, nullptr),
            GX_OK);  // the leaves carry no test arrays: nothing is added
  // Both denominators are 0 here, and the rates are written as 0 over the sentinels rather than
  // left alone or turned into NaN.
  EXPECT_EQ(sens, 0.0);
  EXPECT_EQ(spec, 0.0);
  ASSERT_EQ(gx::confusion_sensitivity_specificity(tree.root(), 1, &sens, &spec,
                                                  DataRole::ROLE_VALIDATION, nullptr),
            GX_OK);
  // The validation matrix is {0, 0, 0, 3}: sensitivity is 3 / (0 + 3), while specificity has a
  // zero denominator.
  EXPECT_EQ(sens, 1.0);
  EXPECT_EQ(spec, 0.0);  // no non-events
}

TEST(Confusion, AddsToWhatTheMatrixHolds) {
  FakeTree tree(3, 0);
  // Each leaf adds its counts to the row of its largest count; the all-zero leaf falls to level 0.
  tree.build({{{1, 4, 0}}, {{0, 0, 0}}, {{2, 2, 5}}});
  // Added after build(), so the record sits in the registry while its child index stays detached.
  // Were it counted, its hundreds would show in the matrix.
  tree.add_free_leaf({100, 100, 100});  // not in the tree: skipped
  double once[9] = {};
  ASSERT_EQ(gx::tree_confusion_matrix(tree.root(), once, DataRole::ROLE_TRAINING), GX_OK);
  // Row 1 from leaf 0, row 0 from the all-zero leaf, row 2 from leaf 2.
  const double expected[9] = {0, 0, 0, 1, 4, 0, 2, 2, 5};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(once[i], expected[i]) << i;
  double twice[9] = {};
  // Neither call clears the array first, so the second adds the same counts again and every cell
  // doubles.
  gx::tree_confusion_matrix(tree.root(), twice, DataRole::ROLE_TRAINING);
  gx::tree_confusion_matrix(tree.root(), twice, DataRole::ROLE_TRAINING);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(twice[i], 2 * expected[i]) << i;
  // The array still holds the doubled counts, so getting the single counts back proves that the
  // old content was dropped.
  ASSERT_EQ(gx::tree_confusion_matrix_cleared(tree.root(), twice, DataRole::ROLE_TRAINING),
            GX_OK);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(twice[i], expected[i]) << i;
  // A role outside the three adds nothing.
  double none[9] = {};
  gx::tree_confusion_matrix(tree.root(), none, static_cast<DataRole>(7));
  for (double v : none) EXPECT_EQ(v, 0.0);
}

TEST(Confusion, SingleRootLeafGivesOneRow) {
  FakeTree tree(3, 2);
  tree.build({{{1, 5, 2}}});
  double m[9] = {};
  ASSERT_EQ(gx::tree_confusion_matrix(tree.root(), m, DataRole::ROLE_TRAINING), GX_OK);
  // The root is itself the leaf and predicts level 1, so its counts fill cells 1 * 3 + 0 to 1 * 3
  // + 2.
  EXPECT_EQ(m[3], 1);
  EXPECT_EQ(m[4], 5);
  EXPECT_EQ(m[5], 2);
  EXPECT_EQ(m[0] + m[1] + m[2] + m[6] + m[7] + m[8], 0.0);
}

TEST(Confusion, RefusalsWriteNothing) {
  FakeTree interval(4, 0, gx::TARGET_KIND_INTERVAL);
  interval.build({{{2, 6, 20, 2}}});
  // Room for a 4 x 4 matrix, matching the four cells of the interval tree, so a write anywhere in
  // it would be noticed.
  double m[16];
  for (double& v : m) v = kSentinel;
  double sens = kSentinel, spec = kSentinel;
  EXPECT_EQ(gx::tree_confusion_matrix(interval.root(), m, DataRole::ROLE_TRAINING),
            gx::GX_CONFUSION_NEEDS_CLASS);
  // The clearing variant has to check the target kind before it zeroes anything, or the sentinels
  // would be lost.
  EXPECT_EQ(gx::tree_confusion_matrix_cleared(interval.root(), m, DataRole::ROLE_TRAINING),
            gx::GX_CONFUSION_NEEDS_CLASS);
  EXPECT_EQ(gx::confusion_sensitivity_specificity(interval.root(), 0, &sens, &spec,
                                                  DataRole::ROLE_TRAINING, nullptr),
            gx::GX_CONFUSION_NEEDS_CLASS);
  for (double v : m) EXPECT_EQ(v, kSentinel);
  EXPECT_EQ(sens, kSentinel);
  EXPECT_EQ(spec, kSentinel);

  // An event level outside the target's levels.
  FakeTree tree(2, 1);
  tree.build({{{9, 1}}, {{1, 9}}});
  // For two levels the valid events are 0 and 1, so -1 and 2 are the nearest values outside on
  // either side.
  for (std::int32_t e : {-1, 2, 1000}) {
    EXPECT_EQ(gx::confusion_sensitivity_specificity(tree.root(), e, &sens, &spec,
                                                    DataRole::ROLE_TRAINING, nullptr),
              gx::GX_CONFUSION_NEEDS_CLASS);
    EXPECT_EQ(sens, kSentinel);
  }
}

TEST(Confusion, ExhaustedPoolWritesNothingAndLeaksNothing) {
  FakeTree tree(2, 1);
  tree.build({{{9, 1}}, {{1, 9}}});
  // Taken after build(); FakeTree keeps its nodes and arrays in standard containers, so a later
  // difference comes from the measure calls.
  const auto before = host::pool_stats(tree.pool()).live_blocks;
  // The name must match the one FakeTree gives its pool, or the fault would miss it.
  host::faults().alloc.arm(1, "regtree pool");
  double sens = kSentinel, spec = kSentinel;
  // With a null matrix the function needs a temporary one from the tree's pool, which is the
  // allocation that fails here.
  EXPECT_EQ(gx::confusion_sensitivity_specificity(tree.root(), 1, &sens, &spec,
                                                  DataRole::ROLE_TRAINING, nullptr),
            GX_OUT_OF_MEMORY);
  host::reset_faults();
  EXPECT_EQ(sens, kSentinel);
  EXPECT_EQ(spec, kSentinel);
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
  // And the temporary matrix goes back after a success.
  EXPECT_EQ(gx::confusion_sensitivity_specificity(tree.root(), 1, &sens, &spec,
                                                  DataRole::ROLE_TRAINING, nullptr),
            GX_OK);
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
  // Each leaf gets 9 of its 10 rows right, and each column also sums to 10, so both rates are 9 /
  // 10.
  EXPECT_DOUBLE_EQ(sens, 0.9);
  EXPECT_DOUBLE_EQ(spec, 0.9);
}

// ---- peer check ----

struct ConfusionCase {
  std::int32_t k = 0;
  // Cast to DataRole by the peer test; 1 selects the validation counts and 2 the test counts.
  std::int32_t role = 0;
  std::int32_t event = 0;
  std::vector<LeafCounts> leaves;
  std::vector<double> matrix;  // actual x predicted
  double sensitivity = 0;
  double specificity = 0;
};

// Records are told apart by tag. A tree record opens a case and the leaf, matrix and sens_spec
// records that follow fill the latest one, so the tree record has to come first.
std::vector<ConfusionCase> read_confusion_fixture() {
  std::vector<ConfusionCase> out;
  test_support::read_peer_records("tests/tree_measures/data/confusion.txt", [&](const std::string& tag,
                                                                               std::istream& s) {
    if (tag == "tree") {
      ConfusionCase c;
      std::int32_t count = 0;
      s >> c.k >> count >> c.role >> c.event;
      out.push_back(c);
    } else if (tag == "leaf") {
      ConfusionCase& c = out.back();
      // Every leaf record holds 2 * k numbers, training then held-out; the second half is read
      // even when the role is training and it is not kept.
      std::vector<double> train(static_cast<std::size_t>(c.k)), held(train.size());
      for (double& v : train) s >> v;
      for (double& v : held) s >> v;
      LeafCounts leaf{train};
      if (c.role == 1) leaf.valid = held;
      if (c.role == 2) leaf.test = held;
      c.leaves.push_back(leaf);
    } else if (tag == "matrix") {
      ConfusionCase& c = out.back();
      c.matrix.resize(static_cast<std::size_t>(c.k * c.k));
      for (double& v : c.matrix) s >> v;
    } else if (tag == "sens_spec") {
      s >> out.back().sensitivity >> out.back().specificity;
    }
  });
  return out;
}

TEST(ConfusionPeer, TransposeOfSklearnMatrix) {
  const auto cases = read_confusion_fixture();
  // Without this check an empty or truncated fixture would let the loop below pass without
  // comparing anything.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    FakeTree tree(c.k, c.event);
    tree.build(c.leaves);
    // Filled with sentinels so that any cell left uncleared would break the exact comparison
    // below.
    std::vector<double> m(static_cast<std::size_t>(c.k * c.k), kSentinel);
    const auto role = static_cast<DataRole>(c.role);
    ASSERT_EQ(gx::tree_confusion_matrix_cleared(tree.root(), m.data(), role), GX_OK);
    for (std::int32_t i = 0; i < c.k; ++i) {
      for (std::int32_t j = 0; j < c.k; ++j) {
        // The fixture has actual levels as rows, the library predicted ones. With k = 3, i = 1 and
        // j = 2, m[5] is compared with matrix[7].
        EXPECT_EQ(m[static_cast<std::size_t>(i * c.k + j)],
                  c.matrix[static_cast<std::size_t>(j * c.k + i)]);
      }
    }
    double sens = 0, spec = 0;
    ASSERT_EQ(gx::confusion_sensitivity_specificity(tree.root(), c.event, &sens, &spec, role,
                                                    nullptr),
              GX_OK);
    EXPECT_NEAR(sens, c.sensitivity, 1e-15);
    EXPECT_NEAR(spec, c.specificity, 1e-15);
  }
}

}  // namespace
