// Kept condition pieces of the node rules: a leaf's conditions replayed from
// the record of each edge give the same pieces, modes, refusals and
// failures as conditions made anew for every leaf, whatever the pool does.
#include "codegen/edge_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/node_rules.h"
#include "codegen/status_ids.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"
#include "tree/walk.h"

namespace {

using support::RecordingWriter;

class EdgePiecesTest : public codegen_test::CodegenTest {
 protected:
  void SetUp() override {
    CodegenTest::SetUp();
    age_ = b_.interval_input(u"Age", u"Age in years");
    // Levels so long that a list of them passes the 4096-unit line and is
    // handed over full, cut inside a level.
    std::vector<std::string> long_levels;
    for (int i = 0; i < 40; ++i) {
      long_levels.push_back(std::string(300, static_cast<char>('A' + i)) + "'" +
                            std::to_string(i));
    }
    wide_ = b_.class_input(u"Wide", long_levels);
    color_ = b_.class_input(u"Color", {"red", "green", "blue", "it's"});
    b_.class_target(u"Response", {"yes", "no"});
  }

  // Three levels of splits above most leaves: the long list, a
  // missing-value child that also takes values, an interval split with a
  // separate missing-value child and a split without values.
  gx::TreeNode* tree() {
    gx::TreeNode* root = b_.tree();
    std::vector<std::uint8_t> wide_map(40, 0);
    for (std::size_t i = 0; i < wide_map.size(); i += 2) wide_map[i] = 1;
    wide_map[5] = gx::LEVEL_MAP_NO_CHILD;
    gx::TreeNode* top = b_.split_nominal(root, wide_, 2, wide_map, 1);
    gx::TreeNode* left = b_.split_interval(b_.child(top, 0), age_, {18, 1.0 / 3.0}, true);
    gx::TreeNode* right = b_.split_nominal(b_.child(top, 1), color_, 3, {0, 1, 2, 0}, 2);
    for (std::int32_t i = 0; i < 4; ++i) {
      b_.split_nominal(b_.child(left, i), color_, 2, {0, 1, 1, 0});
    }
    b_.split_interval(b_.child(right, 1), age_, {});
    gx::for_each_leaf(root->tree->root, this, [](gx::TreeNode* leaf, void* data) {
      static_cast<EdgePiecesTest*>(data)->b_.counts(leaf, {3, 1});
      return 0;
    });
    EXPECT_EQ(gx::number_tree_nodes(root->tree->root), GX_OK);
    return root->tree->root;
  }

  // The node rules of every leaf, with the kept pieces of `edges` or, when
  // it is null, every condition made anew.
  GxStatus rules(gx::TreeNode* root, gx::EdgePieces* edges, RecordingWriter& w) {
    gx::NodeRulesContext context = rules_context(w.writer(), w.data());
    context.edges = edges;
    return leaf_rules(root, context);
  }
  static std::int64_t node_count(const gx::TreeNode* root) {
    return root->tree->leaves_in_use + root->tree->splits_in_use;
  }

  std::int32_t age_ = 0, wide_ = 0, color_ = 0;
};

TEST_F(EdgePiecesTest, KeptPiecesEqualConditionsMadeAnew) {
  gx::TreeNode* root = tree();
  RecordingWriter anew;
  ASSERT_EQ(rules(root, nullptr, anew), GX_OK);
  gx::EdgePieces edges(root->tree->pool, node_count(root));
  RecordingWriter kept;
  ASSERT_EQ(rules(root, &edges, kept), GX_OK);
  EXPECT_EQ(kept.pieces, anew.pieces) << host::narrow(kept.joined());
  // The long list went over in full buffers: some piece holds 4096 units.
  bool full = false;
  for (const support::Piece& p : anew.pieces) full = full || p.text.size() == 4096;
  EXPECT_TRUE(full);
  // A second pass over the same records gives the same pieces again.
  RecordingWriter again;
  ASSERT_EQ(rules(root, &edges, again), GX_OK);
  EXPECT_EQ(again.pieces, anew.pieces);
}

TEST_F(EdgePiecesTest, AWriterStopIsTheSameAtEveryPiece) {
  gx::TreeNode* root = tree();
  RecordingWriter all;
  ASSERT_EQ(rules(root, nullptr, all), GX_OK);
  const auto count = static_cast<std::int64_t>(all.pieces.size());
  for (std::int64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    RecordingWriter anew;
    anew.refuse_at(n, 0x51);
    gx::EdgePieces edges(root->tree->pool, node_count(root));
    RecordingWriter kept;
    kept.refuse_at(n, 0x51);
    EXPECT_EQ(rules(root, nullptr, anew), 0x51);
    EXPECT_EQ(rules(root, &edges, kept), 0x51);
    EXPECT_EQ(kept.calls, n);  // nothing after the refusal
    ASSERT_EQ(kept.pieces, anew.pieces);
  }
}

// Edges that cannot be kept are written anew: the text stays the same when
// any of the pool's allocations fails, and every block goes back.
TEST_F(EdgePiecesTest, AFailingPoolChangesNothing) {
  gx::TreeNode* root = tree();
  RecordingWriter anew;
  ASSERT_EQ(rules(root, nullptr, anew), GX_OK);
  MemoryPool* pool = root->tree->pool;
  const auto blocks = host::pool_stats(pool).live_blocks;
  for (std::int64_t n = 1; n < 6; ++n) {
    for (const bool sticky : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (sticky ? " and later" : ""));
      RecordingWriter kept;
      {
        gx::EdgePieces edges(pool, node_count(root));
        host::faults().alloc.arm(n, "regtree pool", sticky);
        EXPECT_EQ(rules(root, &edges, kept), GX_OK);
        host::reset_faults();
      }
      EXPECT_EQ(kept.pieces, anew.pieces);
      EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
    }
  }
}

// A condition that fails (a nominal split on an input without level
// texts) fails for every leaf below it, after the same pieces.
TEST_F(EdgePiecesTest, AFailingConditionFailsTheSameWay) {
  const std::int32_t bare = b_.class_input_without_record(u"Bare");
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_nominal(root, bare, 2, {0, 1});
  b_.split_interval(b_.child(split, 0), age_, {30});
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);
  RecordingWriter anew;
  EXPECT_EQ(rules(root, nullptr, anew), gx::ST_NO_LEVEL_TEXTS);
  gx::EdgePieces edges(root->tree->pool, node_count(root));
  RecordingWriter kept;
  EXPECT_EQ(rules(root, &edges, kept), gx::ST_NO_LEVEL_TEXTS);
  EXPECT_EQ(kept.pieces, anew.pieces);
}

// The records themselves: a record that outgrows its block moves whole, a
// number out of range or held by another node is refused.
TEST_F(EdgePiecesTest, RecordsAndTheirSlots) {
  gx::TreeNode* root = b_.tree();
  gx::EdgePieces edges(root->tree->pool, 4);
  int a = 0, b = 0;
  bool refused = true;
  EXPECT_EQ(edges.kept(&a, 1, &refused).data(), nullptr);
  EXPECT_FALSE(refused);

  edges.begin(&a, 1, 1);
  const CodeWriter record = gx::EdgePieces::recorder();
  const std::u16string skipped = u"skipped";
  const std::u16string big(70000, u'x');  // more than a block
  record(skipped.data(), static_cast<std::int32_t>(skipped.size()), edges.recorder_data(), 3);
  record(u"(", 1, edges.recorder_data(), 2);
  record(big.data(), static_cast<std::int32_t>(big.size()), edges.recorder_data(), 0);
  const std::u16string_view made = edges.finish(true, u"", WRITE_NAME);
  ASSERT_NE(made.data(), nullptr);
  EXPECT_EQ(edges.kept(&a, 1, &refused), made);
  EXPECT_FALSE(refused);

  RecordingWriter w;
  ASSERT_EQ(gx::EdgePieces::replay(made, w.writer(), w.data()), GX_OK);
  EXPECT_EQ(w.pieces, (std::vector<support::Piece>{{u"(", 2}, {big, 0}, {u"", WRITE_NAME}}));

  EXPECT_EQ(edges.kept(&b, 1, &refused).data(), nullptr);  // another node's slot
  EXPECT_TRUE(refused);
  for (const std::int32_t number : {-1, 4}) {
    EXPECT_EQ(edges.kept(&a, number, &refused).data(), nullptr);
    EXPECT_TRUE(refused);
  }
  // A recording that ends in a failure is not kept, and the edge is refused.
  edges.begin(&b, 2, 0);
  record(u"(", 1, edges.recorder_data(), 2);
  EXPECT_EQ(edges.finish(false, u"", WRITE_NAME).data(), nullptr);
  EXPECT_EQ(edges.kept(&b, 2, &refused).data(), nullptr);
  EXPECT_TRUE(refused);
}

}  // namespace
