// ROC points and AUC: the worked examples, column layout, refusals, failure
// injection at every allocation, and the AUC against scikit-learn's
// roc_auc_score (fixture).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "frame/util/missing.h"
#include "tests/support/peer_fixture.h"
#include "tree/roc.h"
#include "tree/status_ids.h"

namespace {

using measures_test::FakeTree;
using measures_test::LeafCounts;

// Two-level leaves: {non-events, events} per role (event level 1).
LeafCounts two_level(double events, double others) { return {{others, events}}; }

// Checks the specificity and sensitivity columns and the areas computed from a tree's leaves, each
// leaf being scored by its share of events. The tests build a small tree from per-leaf counts,
// then call gx::compute_roc_curves through curves_of, or gx::tree_auc where only the areas matter,
// and compare with values worked by hand. Columns from a successful call belong to the caller and
// go back through gx::release_roc_columns while the tree still exists; the pool's live block count
// shows whether anything stayed behind. The last test repeats the area check on trees read from a
// text file.
struct Curves {
  GxStatus status = 0;
  double** columns = nullptr;
  // Presets that no successful call produces, so the refusal tests can tell an output that was
  // left alone from one that was written.
  std::int32_t column_count = -1;
  std::int32_t point_count = -1;
  double auc[3] = {-9, -9, -9};

  // Copies the column out, so the result stays valid after the block is released. Only usable
  // after a successful call, because both the pointer and the length come from it.
  std::vector<double> column(std::int32_t c) const {
    return {columns[c], columns[c] + point_count};
  }
};

Curves curves_of(FakeTree& tree) {
  Curves c;
  c.status = gx::compute_roc_curves(tree.root(), &c.columns, &c.column_count, &c.point_count,
                                    &c.auc[0], &c.auc[1], &c.auc[2]);
  return c;
}

TEST(Roc, SingleLeaf) {
  FakeTree tree(2, 1);
  // With one leaf the curve has just its fixed ends, (1, 0) and (0, 1), and the straight line
  // between them gives 0.5 whatever the counts are.
  tree.build({two_level(3, 5)});
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  EXPECT_EQ(c.column_count, 2);
  EXPECT_EQ(c.point_count, 2);
  EXPECT_EQ(c.column(0), (std::vector<double>{1, 0}));
  EXPECT_EQ(c.column(1), (std::vector<double>{0, 1}));
  EXPECT_EQ(c.auc[0], 0.5);
  EXPECT_TRUE(gx::is_missing(c.auc[1]));
  EXPECT_TRUE(gx::is_missing(c.auc[2]));
  gx::release_roc_columns(tree.root(), c.columns);
}

TEST(Roc, TwoLeavesAndTheirBuffers) {
  // Two records: the sort makes one pass and leaves them in the scratch
  // half of the block; the block must still go back whole.
  FakeTree tree(2, 1);
  tree.build({two_level(1, 3), two_level(3, 1)});
  // Taken after build, so the tree's own blocks are part of the baseline.
  const auto before = host::pool_stats(tree.pool()).live_blocks;
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  EXPECT_EQ(c.point_count, 3);
  // The higher event share comes first: the leaf with 3 events and 1 other raises sensitivity to
  // 3/4 and lowers specificity to 3/4. The area is 0.25 * (0 + 0.75) / 2 + 0.75 * (0.75 + 1) / 2 =
  // 0.75.
  EXPECT_EQ(c.column(0), (std::vector<double>{1, 0.75, 0}));
  EXPECT_EQ(c.column(1), (std::vector<double>{0, 0.75, 1}));
  EXPECT_EQ(c.auc[0], 0.75);
  // Columns and their block are the caller's: two blocks.
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before + 2);
  gx::release_roc_columns(tree.root(), c.columns);
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
}

TEST(Roc, FiveLeavesWithTiesAndZeroScores) {
  FakeTree tree(2, 1);
  // Shares 0.5, 0 (no counts), 0.5, 1, 0: groups 1, 0.5, 0.
  tree.build({two_level(2, 2), two_level(0, 0), two_level(1, 1), two_level(2, 0),
              two_level(0, 3)});
  const auto before = host::pool_stats(tree.pool()).live_blocks;
  double train = -1, valid = -1, test = -1;
  ASSERT_EQ(gx::tree_auc(tree.root(), &train, &valid, &test), GX_OK);
  // Unlike compute_roc_curves, tree_auc hands nothing to the caller, so the count is back at the
  // baseline without a release.
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
  // P = 5, N = 6. Points: (1, 0), (1, 0.4), (0.5, 1), (0, 1).
  EXPECT_DOUBLE_EQ(train, 0.5 * (0.4 + 1.0) * 0.5 + 0.5 * 1.0);
  EXPECT_TRUE(gx::is_missing(valid));
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  // Five leaves but three distinct shares, hence three steps after the starting point. The leaf
  // without counts joins the group of share 0 and adds nothing to P or N.
  EXPECT_EQ(c.point_count, 4);
  EXPECT_EQ(c.column(0), (std::vector<double>{1, 1, 0.5, 0}));
  EXPECT_EQ(c.column(1), (std::vector<double>{0, 0.4, 1, 1}));
  gx::release_roc_columns(tree.root(), c.columns);
}

TEST(Roc, EqualSharesFormOneGroup) {
  FakeTree tree(2, 1);
  // Shares 1/4 and 2/8 are equal, so both leaves move the curve in one step and only the two ends
  // remain.
  tree.build({two_level(1, 3), two_level(2, 6)});
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  EXPECT_EQ(c.point_count, 2);
  EXPECT_EQ(c.auc[0], 0.5);
  gx::release_roc_columns(tree.root(), c.columns);
}

TEST(Roc, ColumnsFollowTheRolesPresent) {
  // Test data but no validation data: the test columns follow training.
  FakeTree tree(2, 1);
  LeafCounts a = two_level(3, 1);
  // Role vectors hold non-events first: leaf a has both test events, leaf b both test non-events.
  // The training shares rank a (0.75) before b (0.25), which separates the test data fully and
  // gives area 1.
  a.test = std::vector<double>{0, 2};
  LeafCounts b = two_level(1, 3);
  b.test = std::vector<double>{2, 0};
  tree.build({a, b});
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  EXPECT_EQ(c.column_count, 4);
  EXPECT_TRUE(gx::is_missing(c.auc[1]));
  EXPECT_EQ(c.auc[2], 1.0);
  EXPECT_EQ(c.column(2), (std::vector<double>{1, 1, 0}));
  EXPECT_EQ(c.column(3), (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(c.columns[1], c.columns[0] + 3);  // one block, L + 1 points a column
  EXPECT_EQ(c.columns[2], c.columns[0] + 6);
  gx::release_roc_columns(tree.root(), c.columns);
}

TEST(Roc, RoleWithoutEventsOrNonEvents) {
  FakeTree tree(2, 1);
  LeafCounts a = two_level(3, 1);
  a.valid = std::vector<double>{4, 0};  // no events in validation
  a.test = std::vector<double>{0, 4};   // no non-events in test
  LeafCounts b = two_level(1, 3);
  b.valid = std::vector<double>{2, 0};
  b.test = std::vector<double>{0, 1};
  tree.build({a, b});
  Curves c = curves_of(tree);
  ASSERT_EQ(c.status, GX_OK);
  ASSERT_EQ(c.column_count, 6);
  // A role that has data but lacks one class gets area 0; a missing area is kept for a role with
  // no data at all.
  EXPECT_EQ(c.auc[1], 0.0);
  EXPECT_EQ(c.auc[2], 0.0);
  // Each role present has a specificity column followed by a sensitivity column, so 2 and 3 are
  // validation, 4 and 5 test. The first point is fixed at (1, 0); the later ones need the total of
  // the absent class, which is 0, and come out missing.
  const auto valid_sens = c.column(3);
  EXPECT_EQ(valid_sens[0], 0.0);
  EXPECT_TRUE(gx::is_missing(valid_sens[1]));
  EXPECT_TRUE(gx::is_missing(valid_sens[2]));
  const auto test_spec = c.column(4);
  EXPECT_EQ(test_spec[0], 1.0);
  EXPECT_TRUE(gx::is_missing(test_spec[1]));
  EXPECT_TRUE(gx::is_missing(test_spec[2]));
  gx::release_roc_columns(tree.root(), c.columns);
}

TEST(Roc, RefusalsWriteNothing) {
  FakeTree interval(4, 0, gx::TARGET_KIND_INTERVAL);
  interval.build({{{2, 6, 20, 2}}});
  Curves c = curves_of(interval);
  EXPECT_EQ(c.status, gx::GX_ROC_NEEDS_CLASS);
  EXPECT_EQ(c.columns, nullptr);
  EXPECT_EQ(c.column_count, -1);
  EXPECT_EQ(c.auc[0], -9);

  // More live leaves than the header counts.
  FakeTree tree(2, 1);
  tree.build({two_level(1, 3), two_level(3, 1), two_level(2, 2)});
  // The walk still meets three live leaves while the header allows for two, so the third has no
  // room.
  tree.header().leaves_in_use = 2;
  const auto before = host::pool_stats(tree.pool()).live_blocks;
  c = curves_of(tree);
  EXPECT_EQ(c.status, gx::GX_TOO_MANY_LEAVES);
  EXPECT_EQ(c.columns, nullptr);
  EXPECT_EQ(c.point_count, -1);
  EXPECT_EQ(c.auc[0], -9);
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
  tree.header().leaves_in_use = 0;
  EXPECT_EQ(curves_of(tree).status, gx::GX_TOO_MANY_LEAVES);
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
}

TEST(Roc, ExhaustedPoolAtEachAllocation) {
  FakeTree tree(2, 1);
  tree.build({two_level(1, 3), two_level(3, 1), two_level(2, 2)});
  const auto before = host::pool_stats(tree.pool()).live_blocks;
  // Fails each of the three allocations in turn. Blocks obtained before the failing one must be
  // given back, so the live count has to match the baseline for every nth.
  for (int nth = 1; nth <= 3; ++nth) {
    host::faults().alloc.arm(nth, "regtree pool");
    Curves c = curves_of(tree);
    host::reset_faults();
    EXPECT_EQ(c.status, GX_OUT_OF_MEMORY) << nth;
    EXPECT_EQ(c.columns, nullptr);
    EXPECT_EQ(c.auc[0], -9);
    EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before) << nth;
    double auc = -9;
    host::faults().alloc.arm(nth, "regtree pool");
    EXPECT_EQ(gx::tree_auc(tree.root(), &auc, nullptr, nullptr), GX_OUT_OF_MEMORY);
    host::reset_faults();
    EXPECT_EQ(auc, -9);
  }
  // A fourth allocation is never asked for.
  host::faults().alloc.arm(4, "regtree pool");
  double auc = -9;
  EXPECT_EQ(gx::tree_auc(tree.root(), &auc, nullptr, nullptr), GX_OK);
  host::reset_faults();
  EXPECT_EQ(host::pool_stats(tree.pool()).live_blocks, before);
}

TEST(Roc, RecordOfALeaf) {
  FakeTree tree(3, 2);
  LeafCounts a{{1, 2, 3}};
  a.valid = std::vector<double>{0, 1, 1};
  tree.build({a});
  gx::RocLeafRecord records[1];
  // Starts with no records used and room for one.
  gx::RocAccumulator acc{records, 0, 1, GX_OK};
  EXPECT_EQ(gx::add_roc_leaf_record(tree.root(), &acc), 0);
  // The event level is 2, so events are 3 and non-events 1 + 2 = 3, a share of 3/6.
  EXPECT_EQ(records[0].score, 0.5);
  EXPECT_EQ(records[0].train_event, 3);
  EXPECT_EQ(records[0].train_nonevent, 3);
  EXPECT_EQ(records[0].valid_event, 1);
  EXPECT_EQ(records[0].valid_nonevent, 1);
  EXPECT_TRUE(gx::is_missing(records[0].test_event));
  EXPECT_TRUE(gx::is_missing(records[0].test_nonevent));
  // The accumulator is full now: the call returns 1, gives the reason in status and leaves used at
  // 1.
  EXPECT_EQ(gx::add_roc_leaf_record(tree.root(), &acc), 1);
  EXPECT_EQ(acc.status, gx::GX_TOO_MANY_LEAVES);
  EXPECT_EQ(acc.used, 1);
}

// ---- peer check ----

struct AucCase {
  // Role index of the held-out counts, 1 for validation and 2 for test. It is also their place in
  // the auc array, which makes 3 - holdout the role without data.
  std::int32_t holdout = 1;
  std::vector<std::vector<double>> leaves;  // te tn he hn
  double train_auc = 0;
  double holdout_auc = 0;
};

std::vector<AucCase> read_auc_fixture() {
  // A tree record opens a case, and the leaf and auc records after it fill the latest one. The
  // tree record must come first, since out.back() needs a non-empty list.
  std::vector<AucCase> out;
  test_support::read_peer_records("tests/tree_measures/data/auc.txt", [&](const std::string& tag,
                                                                         std::istream& s) {
    if (tag == "tree") {
      AucCase c;
      std::int32_t count = 0;
      s >> count >> c.holdout;
      out.push_back(c);
    } else if (tag == "leaf") {
      std::vector<double> v(4);
      for (double& x : v) s >> x;
      out.back().leaves.push_back(v);
    } else if (tag == "auc") {
      s >> out.back().train_auc >> out.back().holdout_auc;
    }
  });
  return out;
}

TEST(RocPeer, AucMatchesSklearn) {
  const auto cases = read_auc_fixture();
  // Without this, an empty fixture would let the loop below pass with nothing compared.
  ASSERT_GE(cases.size(), 100u);
  for (const auto& c : cases) {
    std::vector<LeafCounts> leaves;
    for (const auto& l : c.leaves) {
      // The fixture lists events before non-events, while LeafCounts wants non-events first, so
      // each pair is swapped.
      LeafCounts counts{{l[1], l[0]}};
      const std::vector<double> held = {l[3], l[2]};
      if (c.holdout == 1) counts.valid = held;
      if (c.holdout == 2) counts.test = held;
      leaves.push_back(counts);
    }
    FakeTree tree(2, 1);
    tree.build(leaves);
    double auc[3] = {-9, -9, -9};
    ASSERT_EQ(gx::tree_auc(tree.root(), &auc[0], &auc[1], &auc[2]), GX_OK);
    EXPECT_NEAR(auc[0], c.train_auc, 1e-15);
    EXPECT_NEAR(auc[c.holdout], c.holdout_auc, 1e-15);
    EXPECT_TRUE(gx::is_missing(auc[3 - c.holdout]));
  }
}

}  // namespace
