// The routing of a growth pass on one worker: the rows of each slot's node
// split last into its children, counted into the slot's child counts
// (grow/pass_slots.h), from the worker's lists or, before a tree's first
// split, by a sweep over its blocks; the rows that wait for surrogate rules
// routed by them at the second routing. Where every row counts 1 or the
// sums are exact, a worker's rows are routed in pieces that any worker may
// take.
//
// A pass takes one of three forms (PassRouting, the plan's dimension this
// router owns): the rows routed, their counts merged and the node
// statistics gathered apart; routed and counted into the node tables in one
// step; or, with surrogate rules, routed, the rules made and the waiting
// rows routed before the node statistics. The first pass takes the first
// form whatever the plan (no tree routes from the lists yet).
//
// The rows' loops are in grow/block_route.h; this file calls them once per
// block and keeps everything a block's routing calls in one unit, its
// per-block steps inline (as a class template's would be), so that the
// compiler folds them into the loops over a worker's row runs.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/block_route.h"
#include "grow/pass_nodes.h"
#include "grow/pass_plan.h"
#include "grow/pass_slots.h"
#include "grow/row_route.h"

namespace gx {

struct NodeRowLists;
struct NodeStatsPass;
struct RowBlock;

class PassRouter {
 public:
  PassRouter(WorkerRecord* worker, ModelContext* model, const PassPlan& plan, PassNodes& nodes,
             PassSlots& slots)
      : worker_(worker), model_(model), instance_(worker->instance), plan_(plan), nodes_(nodes),
        slots_(slots) {}

  // The per-slot code routes and the column views. False when memory runs
  // short.
  bool make(MemoryPool* pool);
  // Before the task's first meeting: which of this worker's rows others may
  // route.
  void offer_pieces();
  // After the task's first meeting (every worker has made its lists): what
  // the plan's settling needs of the workers' rows.
  WorkerRows worker_rows() const;
  // The form of the pass (every worker decides alike): from the second pass
  // on, the plan's, but counting as routed only once every slot routes
  // from the lists.
  PassRouting form(std::int32_t pass) const;
  // Whether rows whose split value is missing wait for surrogate rules (in
  // every pass), which the pass then makes.
  bool rows_wait_for_rules() const { return plan_.routing == PassRouting::rules_first; }

  // In a serial part where no worker routes (nor searches, nor splits
  // lists: the pass's first meeting clears their claims too).
  void reset_claims();

  // This worker's rows of every slot, and the pieces of any worker's it
  // claims.
  void route_rows();
  // Parts of every worker's listed rows (this worker's own first, then the
  // others' in turn; a worker with too few rows to share routes its own),
  // each routed and counted into this worker's node tables (`pass`).
  void route_and_count(const NodeStatsPass& pass);
  // The rows of each tree's node split last whose split value is missing,
  // by the node's surrogate rules (`rule_nodes`, null where a tree has
  // none), else to its missing-value child.
  void route_waiting_rows(std::span<TreeNode* const> rule_nodes);

  // Once every worker is past the node statistics: the listed rows of each
  // node split this pass, into its children's ranges. Any worker may split
  // any worker's lists (each worker's once, by whoever claims it), so that
  // a late worker's share is taken over.
  GxStatus split_listed_rows();

 private:
  void plan_routes();
  bool listed(const WorkerRecord* owner, std::int32_t s) const {
    return owner->node_rows != nullptr && nodes_.keys[s] >= 0;
  }
  void route_listed(const NodeRowLists& lists, std::int32_t s, std::int64_t parts, std::int64_t part);
  void route_shared_pieces();
  void route_piece(std::int32_t owner, std::int64_t pieces, std::int64_t piece);
  void route_block(const RowBlock* block, std::int32_t s, std::int64_t chain,
                   const std::span<const std::int32_t>* listed = nullptr);
  template <typename Visit>
  void for_each_block_tree(Visit visit);
  void route_waiting_block(const TreeNode* node, const RowBlock* block, std::int32_t t, std::int64_t chain,
                           std::span<const std::int32_t> listed = {});
  BlockRows block_rows(const RowBlock* block, std::int32_t s, std::int64_t chain) const;
  bool every_worker_listed() const;
  bool every_worker_shares_lists() const;
  // The chain a block's rows count into: an interval target's rows all
  // count into one (their sums in chain order), a class target's into
  // their chain's.
  std::int64_t count_chain(std::int64_t k) const { return slots_.interval() ? 0 : k; }
  // The column of input i in a block: an interval target's first column
  // is the target.
  std::int32_t input_column(std::int32_t i) const { return i + (slots_.interval() ? 1 : 0); }

  WorkerRecord* worker_;
  ModelContext* model_;
  EngineInstance* instance_;
  const PassPlan& plan_;
  PassNodes& nodes_;
  PassSlots& slots_;
  PoolBlock<CodeRoute> routes_;  // per slot: the code route of its split this pass
  PoolBlock<PackedColumn> columns_;
};

}  // namespace gx
