// Where the cells of a node table lie, as every reader of the tables finds
// them: the first number of a branch's cells at an input position, the
// runs the sums over the grid take, and the entry the split search starts
// an item at. The expected numbers are worked out by hand from the table
// layout (class target (k * S + M) * n + b * L + c, interval target
// ((M * n + b * L + c) * 4 + j)); and the derived child of a slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "grow/derived_child.h"
#include "grow/node_stats.h"

namespace {

struct LayoutCase {
  const char* name;
  gx::NodeTableLayout layout;
  std::int64_t k, M, b, L;
  std::int64_t branch_first;  // first number of branch b's cells, plane k
  std::int64_t item_entry;    // the entry the item (position, b) starts at in its plane
  std::int64_t rows_numbers;  // numbers of L level rows, every branch
};

class NodeTableLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NodeTableLayoutTest, PlacesABranchOfAPosition) {
  const LayoutCase& c = GetParam();
  const gx::NodeTableLayout& t = c.layout;
  EXPECT_EQ(t.branch_start(c.k, c.M, c.b, c.L), c.branch_first);
  EXPECT_EQ(t.branch_entry(c.M, c.b, c.L), c.item_entry);
  EXPECT_EQ(t.rows_size(c.L), c.rows_numbers);
  // The split search reads an item's cell e of plane k at
  // k * plane_entries + entry + e (class), or its moment j at
  // (entry + e) * 4 + j (interval): the same numbers.
  const std::int64_t plane = t.interval ? 0 : c.k * t.plane_entries();
  EXPECT_EQ((plane + t.branch_entry(c.M, c.b, c.L)) * t.entry(), t.branch_start(c.k, c.M, c.b, c.L));
}

// S = 7 level rows, n = 3 branches; a class target of C = 2 levels, an
// interval target of four moments.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NodeTableLayoutTest,
    ::testing::Values(
        // (0 * 7 + 0) * 3 + 0 * 4 = 0
        LayoutCase{"ClassFirstCell", {7, 3, 2, false}, 0, 0, 0, 4, 0, 0, 12},
        // (1 * 7 + 4) * 3 + 2 * 3 = 39; entry 4 * 3 + 2 * 3 = 18
        LayoutCase{"ClassSecondLevel", {7, 3, 2, false}, 1, 4, 2, 3, 39, 18, 9},
        // (4 * 3 + 1 * 3) * 4 = 60; entry 15; plane k passed over
        LayoutCase{"IntervalMoments", {7, 3, 4, true}, 0, 4, 1, 3, 60, 15, 36},
        LayoutCase{"IntervalPlaneIgnored", {7, 3, 4, true}, 3, 4, 1, 3, 60, 15, 36}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeTableLayoutTest, SizesAndPlanes) {
  const gx::NodeTableLayout classes{7, 3, 2, false};
  EXPECT_EQ(classes.size(), 42);
  EXPECT_EQ(classes.planes(), 2);
  EXPECT_EQ(classes.plane_entries(), 21);
  EXPECT_EQ(classes.position_start(1, 4), 33);
  const gx::NodeTableLayout moments{7, 3, 4, true};
  EXPECT_EQ(moments.size(), 84);
  EXPECT_EQ(moments.planes(), 1);
  EXPECT_EQ(moments.position_start(0, 4), 48);
  // The last position's cells end where the table ends.
  EXPECT_EQ(moments.position_start(0, 4) + moments.rows_size(3), moments.size());
  EXPECT_EQ(classes.position_start(1, 4) + classes.rows_size(3), classes.size());
}

TEST(DerivedChildTest, NoneUnlessAChildOfTheNode) {
  const gx::DerivedChild none;
  EXPECT_TRUE(none.none());
  EXPECT_FALSE(none.is(0));
  EXPECT_TRUE(gx::DerivedChild::at(-1).none());
  const gx::DerivedChild second = gx::DerivedChild::at(1);
  EXPECT_FALSE(second.none());
  EXPECT_EQ(second.index(), 1);
  EXPECT_TRUE(second.is(1));
  EXPECT_FALSE(second.is(0));
  EXPECT_EQ(second.within(3), second);
  EXPECT_TRUE(second.within(1).none());  // a node of one branch has no child 1
  EXPECT_TRUE(none.within(3).none());
}

TEST(DerivedChildTest, ZeroedMemoryIsNone) {
  // Per-slot arrays of them come from pool memory made zero.
  gx::DerivedChild slots[3];
  std::memset(static_cast<void*>(slots), 0, sizeof slots);
  for (const gx::DerivedChild& d : slots) EXPECT_TRUE(d.none());
  static_assert(sizeof(gx::DerivedChild) == sizeof(std::int32_t));
}

}  // namespace
