// The grow step with the real growth pass, called through the engine's
// method table as the kernel calls it (code 2, with the option that keeps
// the trees as grown): the trees it leaves, their
// depth and leaf tables and numbers, and the growth history's last row
// against the first row of the pruning sequence of the same trees.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "data/status_ids.h"
#include "grow/sequence_layout.h"
#include "prune/grow_step.h"
#include "prune/sequence_rows.h"
#include "tests/support/grow_harness.h"
#include "tree/walk.h"

namespace prune_test {
namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;
using grow_test::make_rows;

// The instance option that keeps the trees as grown after code 2.
constexpr std::uint64_t kKeepGrown = 4;

GxStatus call_code_2(EngineMethods* methods, std::int32_t model_id) {
  ModelOp fn = methods->grow_and_prune;
  return fn == nullptr ? GX_COMPONENT_MISSING : fn(methods, model_id);
}

std::int32_t collect_node(gx::TreeNode* node, void* out) {
  static_cast<std::vector<gx::TreeNode*>*>(out)->push_back(node);
  return 0;
}

TEST(GrowModelTrees, ThroughTheMethodTableGrowsWhatTheGrowthPassGrows) {
  for (const bool interval : {false, true}) {
    for (const std::int32_t workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "interval " << interval << ", workers " << workers);
      GrowCase c;
      c.workers = workers;
      c.interval = interval;
      c.criteria = interval ? 128 : (1 | 2);  // variance, or Entropy and Gini
      c.options = kKeepGrown;
      const auto rows = make_rows(400);

      GrowHarness direct;
      gx::ModelContext* reference = direct.create(c, rows);
      ASSERT_NE(reference, nullptr) << std::hex << direct.status;
      ASSERT_EQ(direct.grow(reference), GX_OK);

      GrowHarness h;
      gx::ModelContext* m = h.create(c, rows);
      ASSERT_NE(m, nullptr) << std::hex << h.status;
      ASSERT_EQ(call_code_2(h.methods(), m->model_id), GX_OK);
      EXPECT_EQ(grow_test::dump_trees(m), grow_test::dump_trees(reference));

      ASSERT_NE(m->tree_depths, nullptr);
      ASSERT_NE(m->tree_leaves, nullptr);
      for (std::int32_t t = 0; t < m->tree_count; ++t) {
        gx::TreeNode* root = grow_test::root_of(m, t);
        EXPECT_GT(gx::tree_leaf_count(root), 1) << "tree " << t << " was not grown";
        EXPECT_EQ(m->tree_leaves[t], gx::tree_leaf_count(root));
        EXPECT_EQ(m->tree_depths[t], gx::max_leaf_depth(root));
        EXPECT_LE(m->tree_depths[t], c.max_depth);
        // Breadth-first numbers: 0 at the root, each node's number above
        // its parent's, every number used once.
        std::vector<gx::TreeNode*> order;
        ASSERT_EQ(gx::visit_breadth_first(root, collect_node, &order), 0);
        for (std::size_t i = 0; i < order.size(); ++i) {
          EXPECT_EQ(order[i]->node_number, static_cast<std::int32_t>(i));
        }
      }
    }
  }
}

TEST(GrowModelTrees, UnknownModelOrMissingInstance) {
  GrowCase c;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(100));
  ASSERT_NE(m, nullptr) << std::hex << h.status;
  EXPECT_EQ(call_code_2(h.methods(), m->model_id + 17), gx::ST_MODEL_NOT_FOUND);
  EXPECT_EQ(gx::grow_model_trees(nullptr, m->model_id), GX_NULL_ARGUMENT);
  // Nothing was grown by the refused calls.
  EXPECT_EQ(gx::tree_leaf_count(grow_test::root_of(m, 0)), 1);
}

// The growth history's last row describes the trees as growth left them,
// and so does the first row the pruning sequence writes for those trees
// (with the running leaf sums a pruning keeps): their training metrics
// agree to the bit, the leaf sums being exact sums rounded once on both.
TEST(GrowModelTrees, LastHistoryRowEqualsFirstPruningRow) {
  constexpr std::uint64_t kShared = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 5) | (1u << 15);
  constexpr std::uint64_t kClass = kShared | (1u << 3) | (1u << 6) | (1u << 7);
  constexpr std::uint64_t kInterval = kShared | (1u << 10);  // ASE and RSS
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(testing::Message() << "interval " << interval);
    GrowCase c;
    c.workers = 2;
    c.interval = interval;
    c.criteria = interval ? 128 : (1 | 2 | 8);
    c.history = true;
    c.prune_sequence = true;
    c.metrics = interval ? kInterval : kClass;
    c.options = kKeepGrown;
    GrowHarness h;
    gx::ModelContext* m = h.create(c, make_rows(400));
    ASSERT_NE(m, nullptr) << std::hex << h.status;
    ASSERT_EQ(call_code_2(h.methods(), m->model_id), GX_OK);
    ASSERT_GE(m->growth_history.row_count, 2);
    ASSERT_EQ(m->prune_sequence.row_count, 0);
    gx::SequenceLeafSums running(m, m->instance->pool);
    ASSERT_EQ(running.start(0, gx::DataRole::ROLE_TRAINING), GX_OK);
    ASSERT_EQ(gx::append_sequence_row(m, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &running),
              GX_OK);
    ASSERT_EQ(m->prune_sequence.row_count, 1);

    const std::int32_t T = m->tree_count;
    const std::int64_t history_width = m->metric_columns;
    const std::int64_t prune_width = gx::sequence_block_width(*m, false);
    const gx::SequenceLayout layout = gx::sequence_layout_of(*m, false);
    const std::int64_t last = m->growth_history.row_count - 1;
    std::int32_t compared = 0;
    for (std::int32_t bit : {1, 2, 3, 5, 6, 7, 10}) {
      const std::int64_t col = gx::sequence_column(layout, bit, gx::DataRole::ROLE_TRAINING);
      if (col < 0) continue;  // not a column of this target's tables
      for (std::int32_t t = 0; t < T; ++t) {
        const double grown = m->growth_history.values[(last * T + t) * history_width + col];
        const double pruned = m->prune_sequence.values[static_cast<std::int64_t>(t) * prune_width + col];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(grown), std::bit_cast<std::uint64_t>(pruned))
            << "metric " << bit << ", tree " << t << ": " << grown << " vs " << pruned;
        ++compared;
      }
    }
    EXPECT_GE(compared, (interval ? 4 : 6) * T);
  }
}

}  // namespace
}  // namespace prune_test
