// A worker's rows by leaf: the lists start with every training row in the
// root's range, in chain order; a split hands each child its rows in the
// order they had (so that sums over them keep their bits), drops the rows
// that reached no child, and leaves the other leaves' ranges alone; the
// parts of a range cover it once; rows that cannot be named in 32 bits
// give no lists, and every failed allocation gives GX_OUT_OF_MEMORY with
// nothing left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/kernel_ref.h"
#include "grow/node_kernels.h"
#include "grow/node_rows.h"
#include "host/host.h"
#include "tree/store.h"

namespace {

// Blocks of one worker over two chains, each with one tree slot's branch
// bytes, and the model that names them.
class NodeRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
    const PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "node rows");
    // Chain 0: blocks of 5 and 3 rows; chain 1: one block of 4 rows.
    add_block(0, 5);
    add_block(0, 3);
    add_block(1, 4);
    link();
    root_.registry_index = 3;
    root_.is_leaf = 1;
  }
  void TearDown() override {
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "the lists left blocks behind";
    pool_->destroy(pool_);
    host::reset_faults();
  }

  void add_block(std::int32_t chain, std::int32_t rows) {
    auto& b = blocks_.emplace_back();
    b.block.row_count = rows;
    b.block.capacity = rows;
    b.block.tree_count = 1;
    b.bytes.assign(static_cast<std::size_t>(rows), 0);
    b.chain = chain;
  }
  void link() {
    chains_.assign(2, nullptr);
    gx::RowBlock* last[2] = {nullptr, nullptr};
    for (auto& b : blocks_) {
      b.column = b.bytes.data();
      b.block.branches = &b.column;
      if (last[b.chain] == nullptr) {
        chains_[static_cast<std::size_t>(b.chain)] = &b.block;
      } else {
        last[b.chain]->next = &b.block;
      }
      last[b.chain] = &b.block;
    }
    worker_chains_ = chains_.data();
    model_.training_blocks = &worker_chains_;
    model_.chains_per_worker = 2;
  }

  // The (block, row) pairs of the entries, in order.
  std::vector<std::pair<std::int32_t, std::int32_t>> rows_of(const gx::NodeRowLists& lists,
                                                            std::span<const std::uint32_t> e) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    gx::for_each_row_run(lists, e, [&](const gx::RowBlock* block, std::int64_t,
                                       std::span<const std::int32_t> rows) {
      std::int32_t place = 0;
      while (&blocks_[static_cast<std::size_t>(place)].block != block) ++place;
      for (std::int32_t r : rows) out.emplace_back(place, r);
    });
    return out;
  }

  struct Block {
    gx::RowBlock block{};
    std::vector<std::uint8_t> bytes;
    std::uint8_t* column = nullptr;
    std::int32_t chain = 0;
  };
  MemoryPool* pool_ = nullptr;
  std::vector<Block> blocks_;
  std::vector<gx::RowBlock*> chains_;
  gx::RowBlock** worker_chains_ = nullptr;
  gx::ModelContext model_{};
  gx::TreeNode root_{};
};

TEST_F(NodeRowsTest, SplitsKeepTheRowOrderAndDropRowsWithoutAChild) {
  gx::TreeNode* roots[] = {&root_};
  gx::NodeRowLists* lists = nullptr;
  ASSERT_EQ(gx::make_node_rows(pool_, &model_, 0, roots, lists), GX_OK);
  ASSERT_NE(lists, nullptr);
  // Every row in chain order: chain 0's blocks, then chain 1's.
  const auto all = rows_of(*lists, gx::node_row_entries(*lists, 0, 3));
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front(), std::make_pair(0, 0));
  EXPECT_EQ(all[5], std::make_pair(1, 0));
  EXPECT_EQ(all.back(), std::make_pair(2, 3));

  // The root splits three ways; the children's keys reuse the root's.
  gx::TreeNode kids[3]{};
  gx::TreeNode* children[3] = {&kids[0], &kids[1], &kids[2]};
  const std::int32_t keys[3] = {3, 9, 70};
  for (std::uint8_t c = 0; c < 3; ++c) {
    kids[c].registry_index = keys[c];
    kids[c].child_index = c;
  }
  gx::TreeNode split{};
  split.child_count = 3;
  split.children = children;
  // Branch bytes by block; 255 reached no child.
  const std::vector<std::vector<std::uint8_t>> bytes = {
      {2, 0, 1, 0, gx::kRowNotInNode}, {1, 1, 0}, {0, 2, gx::kRowNotInNode, 2}};
  for (std::size_t b = 0; b < bytes.size(); ++b) blocks_[b].bytes = bytes[b];
  ASSERT_TRUE(gx::split_node_rows(*lists, 0, 3, &split));
  using Rows = std::vector<std::pair<std::int32_t, std::int32_t>>;
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 3)),
            (Rows{{0, 1}, {0, 3}, {1, 2}, {2, 0}}));
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 9)), (Rows{{0, 2}, {1, 0}, {1, 1}}));
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 70)), (Rows{{0, 0}, {2, 1}, {2, 3}}));

  // Child 9 splits in two; the others keep their rows.
  gx::TreeNode grand[2]{};
  gx::TreeNode* grand_children[2] = {&grand[0], &grand[1]};
  grand[0].registry_index = 11;
  grand[1].registry_index = 12;
  grand[1].child_index = 1;
  gx::TreeNode second{};
  second.child_count = 2;
  second.children = grand_children;
  blocks_[0].bytes[2] = 1;
  blocks_[1].bytes[0] = 0;
  blocks_[1].bytes[1] = 1;
  ASSERT_TRUE(gx::split_node_rows(*lists, 0, 9, &second));
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 11)), (Rows{{1, 0}}));
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 12)), (Rows{{0, 2}, {1, 1}}));
  EXPECT_EQ(rows_of(*lists, gx::node_row_entries(*lists, 0, 70)), (Rows{{0, 0}, {2, 1}, {2, 3}}));
  // A key without a range holds no rows.
  EXPECT_TRUE(gx::node_row_entries(*lists, 0, 5).empty());
  EXPECT_TRUE(gx::node_row_entries(*lists, 0, 1000).empty());
  gx::release_node_rows(lists);
  EXPECT_EQ(lists, nullptr);
}

TEST_F(NodeRowsTest, PartsCoverTheRangeOnce) {
  std::vector<std::uint32_t> entries(23);
  for (std::uint32_t i = 0; i < entries.size(); ++i) entries[i] = i;
  for (std::int64_t parts : {1, 2, 8, 23, 40}) {
    std::vector<std::uint32_t> seen;
    for (std::int64_t p = 0; p < parts; ++p) {
      for (std::uint32_t e : gx::entry_part(entries, parts, p)) seen.push_back(e);
    }
    EXPECT_EQ(seen, entries) << parts << " parts";
  }
  EXPECT_TRUE(gx::entry_part(entries, 8, 8).empty());
  EXPECT_TRUE(gx::entry_part(entries, 0, 0).empty());
}

TEST_F(NodeRowsTest, RowsBeyondThirtyTwoBitsGiveNoLists) {
  // 2^20 rows in a block take 21 bits; 2^11 such blocks would not fit.
  blocks_.clear();
  for (std::int32_t b = 0; b < 2049; ++b) add_block(0, 1);
  blocks_[0].block.row_count = 1 << 20;
  link();
  gx::TreeNode* roots[] = {&root_};
  gx::NodeRowLists* lists = nullptr;
  EXPECT_EQ(gx::make_node_rows(pool_, &model_, 0, roots, lists), GX_OK);
  EXPECT_EQ(lists, nullptr);
}

TEST_F(NodeRowsTest, EachFailedAllocationLeavesNothing) {
  gx::TreeNode* roots[] = {&root_};
  for (std::int32_t n = 1;; ++n) {
    host::reset_faults();
    host::faults().alloc.arm(n, "node rows");
    gx::NodeRowLists* lists = nullptr;
    const GxStatus s = gx::make_node_rows(pool_, &model_, 0, roots, lists);
    host::reset_faults();
    if (s == GX_OK) {
      ASSERT_NE(lists, nullptr);
      gx::release_node_rows(lists);
      EXPECT_GT(n, 3);
      break;
    }
    EXPECT_EQ(s, GX_OUT_OF_MEMORY) << "allocation " << n;
    EXPECT_EQ(lists, nullptr);
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "allocation " << n;
  }
}

}  // namespace
