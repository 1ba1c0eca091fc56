// The surrogate rules of a growth pass on one worker, where they are asked
// for: from the second pass on, the node each tree split last gets its
// rules (the surrogate search over its node tables, counted for it), and
// its rows whose split value is missing, which the first routing left
// waiting, are routed by them (PassRouter::route_waiting_rows). This holds
// the rule nodes and the search's scratch; the pass holds the meetings.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/pass_nodes.h"
#include "grow/pass_plan.h"

namespace gx {

class SurrogateStep {
 public:
  SurrogateStep(WorkerRecord* worker, ModelContext* model, const PassPlan& plan)
      : worker_(worker), model_(model), plan_(plan) {}

  // The rule nodes and, per child slot, a row of weights per level or bin
  // and its running totals, the cuts and the child bytes: made only where
  // the router's rows wait for rules. False when memory runs short.
  bool make(MemoryPool* pool);
  // The nodes that get rules: each tree's node split last, where its tree
  // is not done.
  void pick_nodes(const PassNodes& nodes);
  // This worker's share of the rule search (on the process that decides).
  void search(const PassNodes& nodes);
  // In the serial part: the rules shared over the processes.
  GxStatus share(GxStatus status);
  std::span<TreeNode* const> nodes() const { return rule_nodes_.span(); }

 private:
  WorkerRecord* worker_;
  ModelContext* model_;
  const PassPlan& plan_;
  PoolBlock<TreeNode*> rule_nodes_;
  PoolBlock<double> running_totals_;
  PoolBlock<double> weight_rows_;
  PoolBlock<std::int32_t> rule_cuts_;
  PoolBlock<std::uint8_t> rule_children_;
};

}  // namespace gx
