// The kept counts of a growth pass and the child they derive
// (grow/leaf_counts.h holds the tables): where a local process's rows all
// count 1, or its sums are exact, each new leaf that may be split keeps
// its counts, and the pass that splits it counts every child but one, whose
// cells the node statistics derive from the kept counts. Worker 0 owns the
// tables (published through its record); the plan settles, after the
// task's first meeting, whether the passes keep them (PassKept, the plan's
// dimension this object owns).
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/leaf_counts.h"
#include "grow/pass_nodes.h"
#include "grow/pass_plan.h"
#include "grow/pass_slots.h"

namespace gx {

class PassSearch;
class SearchCounts;

class KeptCounts {
 public:
  KeptCounts(WorkerRecord* worker, ModelContext* model, const PassPlan& plan, const PassSlots& slots)
      : worker_(worker), model_(model), plan_(plan), slots_(slots) {}
  KeptCounts(const KeptCounts&) = delete;
  KeptCounts& operator=(const KeptCounts&) = delete;
  ~KeptCounts() { worker_->leaf_counts = nullptr; }

  // This worker's per-slot records and, on worker 0, the tables where the
  // model may keep counts (the plan settles after the first meeting
  // whether they do: fit). False when memory runs short.
  bool make(const PassNodes& nodes);
  // After the task's first meeting, for the plan's settling: whether the
  // tables were made and every worker's rows allow them.
  KeptFit fit() const;
  // Whether the passes keep counts (once the plan is settled).
  bool keeps() const { return plan_.kept == PassKept::kept; }

  // Whether the pass counts the rows of every child but one, deriving that
  // one's cells from its node's kept counts: from the second pass on, when
  // every tree's rows are read from the lists.
  bool derives(std::int32_t pass, const PassNodes& nodes) const {
    return pass > 0 && keeps() && nodes.all_keyed();
  }
  // Per slot the child whose rows this pass does not count, or null when
  // every child is counted (a slot the search counts derives nothing).
  const DerivedChild* derived_children(const SearchCounts& counts);
  // What the split search does with kept counts this pass.
  std::span<const SlotKeptCounts> search_slots(bool derive);

  // ---- serial parts ----

  // After the routing: kept tables for the children of each slot's node
  // that may be split in turn.
  GxStatus keep_children(GxStatus status, const PassNodes& nodes, const PassSearch& search);
  // Drops the kept counts of the children of a node of tree t (the node
  // itself when it is a leaf) that may not be split.
  void drop_unsplittable(TreeIndex t, TreeNode* node);
  void drop_parent(SlotIndex s) {
    if (keeps()) tables()->drop_parent(index_of(s));
  }
  // Slot s's node is the split of `leaf` by `choice`.
  void take_parent(SlotIndex s, const TreeNode* leaf, const TreeNode* split, const SplitChoice& choice) {
    if (keeps()) tables()->take_parent(index_of(s), leaf, split, choice, plan_.cells, slots_.interval());
  }

 private:
  LeafCounts* tables() const { return model_->instance->workers[0].leaf_counts; }
  bool make_tables(const PassNodes& nodes);
  bool every_worker_may_keep() const;

  WorkerRecord* worker_;
  ModelContext* model_;
  const PassPlan& plan_;
  const PassSlots& slots_;
  PoolBlock<SlotKeptCounts> slot_counts_;
  PoolBlock<DerivedChild> derived_;
  LeafCounts leaf_counts_;  // worker 0's, published through its record
};

}  // namespace gx
