// Result tables of models put together by hand: an instance over an
// in-memory source (target y, inputs a and x), trees built in the tree store
// with count arrays filled by hand, and a recording table writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../data_model/model_fixture.h"
#include "data/model.h"
#include "host/table_writer.h"
#include "platform/sinks.h"
#include "tree/store.h"

namespace tables_test {

// One leaf's count arrays; an empty holdout array means the role is absent.
struct LeafSpec {
  std::vector<double> train;
  std::vector<double> valid;
  std::vector<double> test;
};

// A tree of the store: a root leaf for one spec, else a root split on input
// 0 at the cut points 1, 2, ... into one leaf per spec. The root holds one
// row per child and every leaf points at its row; leaves predict the level of
// their largest training count (class) or their training mean (interval).
// The count arrays come from `arrays` (the instance pool, where a model's
// release frees them).
gx::TreeNode* build_tree(MemoryPool* arrays, std::int32_t cells, std::int32_t target_kind,
                         const std::vector<LeafSpec>& leaves, std::uint32_t input = 0);

struct ModelSpec {
  std::int32_t levels = 2;  // target levels; -1 for an interval target
  bool validation = false;
  bool test = false;
  std::int32_t trees = 1;
  // Per tree its leaves; trees without an entry get two standard leaves.
  std::vector<std::vector<LeafSpec>> tree_leaves;
  std::uint64_t metrics = 0x8007;  // Iteration, TreeNum, NumLeaves, FinalSubtree
  std::int32_t max_branches = 2;
};

class TablesFixture : public model_test::ModelFixture {
 public:
  void SetUp() override;
  void TearDown() override;

  // The instance: y (class with levels "no", "yes" and, when asked, more; or
  // an interval target), a (class "p", "q"), x (interval).
  void make_tables_instance(bool interval_target = false, std::uint64_t options = 0,
                            std::vector<std::string> target_levels = {"no", "yes"});
  // A model made by create model over ten rows written to the in-memory
  // source (row r on worker r % 2; row 3 without a, row 5 without x; roles
  // r % 3 with holdout rows); the instance comes from make_tables_instance.
  gx::ModelContext* load_model(bool holdout = false);
  // A model made by hand from the instance pool, linked into the list.
  gx::ModelContext* add_model(const ModelSpec& spec = {});
  // A zero-filled array from the instance pool (the model frees it).
  template <typename T>
  T* pool_array(std::int64_t count) {
    MemoryPool* pool = instance_->pool;
    return static_cast<T*>(pool->alloc(pool, sizeof(T) * static_cast<std::size_t>(count),
                                       ALLOC_ZERO));
  }

  GxStatus write_table(std::int32_t table_id, const std::int32_t* selector = nullptr,
                       ResultTableInfo* info = nullptr);

  host::RecordingTableWriter writer_;
  gx::ModelContext* model_ = nullptr;
};

// The standard leaves of a class tree of L levels and of an interval tree.
std::vector<LeafSpec> standard_leaves(std::int32_t levels, bool validation, bool test);

}  // namespace tables_test
