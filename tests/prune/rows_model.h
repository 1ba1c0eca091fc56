// One worker's rows written by hand into a model's role chains, for the
// routing rule and the holdout pass on hand-built trees: a bare worker
// (no threads, no barrier), its block pool, an instance pool for the trees'
// arrays.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data/model.h"
#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "prune/holdout.h"
#include "tests/support/block_chain.h"
#include "tree/store.h"

namespace prune_test {

// Tests pass this name to the host's fault injection to make allocations of this one pool fail.
inline constexpr char kBlockPoolName[] = "rows model block pool";
inline constexpr char kInstancePoolName[] = "rows model instance pool";

// The chain picks the row chain as well as the level, so it must stay 0 for an interval target,
// which has one chain. The values need one entry per input, in the order of the storage codes.
struct RowSpec {
  std::int32_t chain = 0;  // target level (class target)
  double weight = 1.0;
  double target = 0.0;     // interval target
  std::vector<gx::PackedValue> values;
};

inline gx::PackedValue num(double x) { return {x, -1, 0, {}}; }
inline gx::PackedValue lvl(std::int32_t level) { return {0.0, level, 0, {}}; }
// Sets the missing value, the level -1 and the flag together, so it serves double and byte inputs
// alike. The flag is what decides the block in add().
inline gx::PackedValue miss() { return {gx::kMissing, -1, 1, {}}; }

// The values index tables_ and last_, so they must stay 0 to 2.
enum Role { kTraining = 0, kValidation = 1, kTest = 2 };

// Owns the pools, the row chains and the trees handed to it. A test gives it a tree and rows,
// calls alloc_holdout_arrays, then run(). It cannot be copied, because the model, instance and
// worker point into the object itself.
class RowsModel {
 public:
  // cells: target levels (class) or -1 (interval target, 4 cells).
  RowsModel(std::vector<std::uint32_t> codes, std::int32_t cells, bool weighted,
            std::int32_t rows_per_block = 4) {
    gx::set_kernel(host::services());
    PoolAttributes block_attributes{};
    block_attributes.flags = POOL_FLAGS_WORKER_FIRST;
    block_pool_ = host::services()->create_pool(&block_attributes, nullptr, kBlockPoolName);
    PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, kInstancePoolName);
    worker_.block_pool = block_pool_;
    // Rows and working memory share one pool, so its live-block count and its injected faults
    // cover both.
    worker_.work_pool = block_pool_;
    worker_.instance = &instance_;
    instance_.pool = pool_;
    instance_.worker_count = 1;
    instance_.workers = &worker_;
    instance_.params.grid_rank = -1;
    const bool interval = cells < 0;
    instance_.params.interval_target = interval ? 1 : 0;
    // Just the presence of a frequency variable matters here; the weights come from each RowSpec.
    instance_.frequency_variable = weighted ? &frequency_ : nullptr;
    // Moved into the member before its data pointer goes into the model; resizing storage_ later
    // would leave that pointer dangling.
    storage_ = std::move(codes);
    auto& m = model_;
    m.instance = &instance_;
    m.params.input_count = static_cast<std::int32_t>(storage_.size());
    m.params.rows_per_block = rows_per_block;
    m.params.max_branches = 4;
    m.input_storage = storage_.data();
    m.target_level_count = interval ? -1 : cells;
    m.cells_per_entry = interval ? 4 : cells;
    m.chains_per_worker = interval ? 1 : cells;
    m.event_level = 1;
    m.tree_count = 1;
    trees_.assign(2, nullptr);
    m.trees = trees_.data();
    // The array has no initializer, and both open_role() and the destructor take null to mean an
    // unopened role.
    for (auto& t : tables_) t = nullptr;
  }
  ~RowsModel() {
    // Statistics go before the tree they hang on, and the pools last, since the arrays and blocks
    // live in them.
    for (std::int32_t t = 0; t < model_.tree_count; ++t) {
      if (model_.trees[t] == nullptr) continue;
      gx::TreeNode* root = model_.trees[t]->root;
      gx::release_tree_stats(&model_, root, t);
      gx::free_tree(&root);
    }
    for (auto& chains : tables_) {
      if (chains != nullptr) gx::free_chain_array(&worker_, chains, model_.chains_per_worker);
    }
    block_pool_->destroy(block_pool_);
    pool_->destroy(pool_);
  }
  RowsModel(const RowsModel&) = delete;
  RowsModel& operator=(const RowsModel&) = delete;

  gx::ModelContext& model() { return model_; }
  gx::WorkerRecord& worker() { return worker_; }
  MemoryPool* pool() { return pool_; }
  MemoryPool* block_pool() { return block_pool_; }

  // Gives the model the role (an empty chain array) without rows.
  void open_role(Role role) {
    // Opening a role twice keeps its chains, so add() can be called repeatedly.
    if (tables_[role] != nullptr) return;
    tables_[role] = gx::alloc_chain_array(&worker_, model_.chains_per_worker);
    *role_table(role) = &tables_[role];  // one worker: its chain array
  }

  // Appends rows to the role's chains (blocks without or with missing
  // values as each row needs), returning each row's block and index.
  struct Place {
    gx::RowBlock* block;
    std::int32_t row;
  };
  std::vector<Place> add(Role role, const std::vector<RowSpec>& rows) {
    open_role(role);
    std::vector<Place> places;
    for (const RowSpec& r : rows) {
      bool missing = false;
      for (const auto& v : r.values) missing = missing || v.missing != 0;
      // A reference, so that storing a fresh block below also updates last_ for the next row of
      // the same role, chain and kind.
      gx::RowBlock*& current = last_[role][r.chain][missing ? 1 : 0];
      if (current == nullptr || current->row_count == current->capacity) {
        gx::RowBlock* fresh = gx::alloc_row_block(&worker_, &model_, missing ? 1 : 0);
        EXPECT_NE(fresh, nullptr);
        test_support::append_block(&tables_[role][r.chain], fresh);
        current = fresh;
      }
      // Recorded before the write, while row_count is still the index the new row will get.
      places.push_back({current, current->row_count});
      gx::write_row(current, storage_, r.weight, model_.target_level_count < 0, r.target,
                    r.values);
    }
    return places;
  }

  // Pass the node that the last split of the root returned. The model then owns the tree.
  void set_tree(gx::TreeNode* root) {
    model_.trees[0] = root->tree;
  }

  // Runs the pass on the calling thread as the only worker and returns its status.
  GxStatus run() { return gx::holdout_stats_task(&worker_, &model_); }

 private:
  // Returns the address of the model's own field, so that open_role() can store the chain array
  // there.
  gx::RowBlock**** role_table(Role role) {
    return role == kTraining ? &model_.training_blocks
                             : (role == kValidation ? &model_.validation_blocks
                                                    : &model_.test_blocks);
  }

  MemoryPool* block_pool_ = nullptr;
  MemoryPool* pool_ = nullptr;
  gx::WorkerRecord worker_{};
  EngineInstance instance_{};
  gx::VariableNode frequency_{};
  gx::ModelContext model_{};
  std::vector<std::uint32_t> storage_;
  std::vector<gx::TreeHeader*> trees_;
  gx::RowBlock** tables_[3];
  // The block being filled, by role, chain and whether its rows have missing values; room for
  // eight chains limits class targets to eight levels.
  gx::RowBlock* last_[3][8][2] = {};
};

}  // namespace prune_test
