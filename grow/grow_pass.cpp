#include "grow/grow_pass.h"

#include <atomic>
#include <cstring>

#include "data/tree_stats.h"
#include "frame/springsem.h"
#include "frame/util/cpu_pause.h"
#include "frame/worker_pool.h"
#include "grow/grid_exchange.h"
#include "grow/growth_history.h"
#include "grow/kept_counts.h"
#include "grow/node_rows.h"
#include "grow/node_stats.h"
#include "grow/pass_exchange.h"
#include "grow/pass_model_state.h"
#include "grow/pass_nodes.h"
#include "grow/pass_router.h"
#include "grow/pass_search.h"
#include "grow/pass_plan.h"
#include "grow/pass_slots.h"
#include "grow/split_planner.h"
#include "grow/surrogate_step.h"
#include "tree/store.h"

namespace gx {
namespace {

// This process's part in the grid, as its exchange tells it.
template <PassExchange Exchange>
PassProcess process_of(const Exchange& exchange) {
  if (exchange.holds_every_row()) return PassProcess::local;
  return exchange.decides() ? PassProcess::grid_root : PassProcess::grid_peer;
}

// One worker's run of the task, with this worker's exchange of its process.
// The pass reads as the algorithm: route the rows of the nodes split last,
// gather the node statistics, search, choose and split. The task's form is
// one plan (grow/pass_plan.h), made when the worker starts and settled once
// after the task's first meeting; each of its dimensions is read by the
// object that owns it, which the others ask: the routing form
// (PassRouter), the per-slot tables and the cells' form (PassSlots), the
// kept counts and derived child (KeptCounts), who counts a slot's rows
// (PassSearch), the one or several splits per pass and the history
// (SplitPlanner), and this process's part (the exchange).
template <PassExchange Exchange>
class GrowWorker {
 public:
  GrowWorker(WorkerRecord* worker, ModelContext* model, const GrowProbe* probe, Exchange& exchange)
      : worker_(worker), model_(model), instance_(worker->instance), exchange_(exchange), probe_(probe),
        plan_(plan_pass(model, process_of(exchange), counting_rule(probe))),
        nodes_(model, plan_), slots_(worker, model, plan_), kept_(worker, model, plan_, slots_),
        search_(worker, model, plan_, counting_rule(probe)), router_(worker, model, plan_, nodes_, slots_),
        surrogates_(worker, model, plan_), planner_(model, plan_, exchange, nodes_, kept_),
        state_(model, plan_, slots_, worker->work_pool) {
    active().fetch_add(1);
  }
  GrowWorker(const GrowWorker&) = delete;
  GrowWorker& operator=(const GrowWorker&) = delete;
  ~GrowWorker() {
    // Nothing is freed before every worker has left the task: after an
    // abort a worker unwinds from its wait while the one in a serial part
    // may still read the other workers' tables and the shared state (every
    // aborted worker leaves at its next wait, so this ends).
    active().fetch_sub(1);
    while (active().load() > 0) cpu_pause();
    if (worker_->index == 0) {
      planner_.release_order();
      state_.release();
      exchange_.release_model_state();
    }
    // The tables, kept counts and search counts release themselves, after
    // this wait, as the members go.
    release_node_rows(worker_->node_rows);
    if (worker_->index == 0) {
      model_->pass_chosen = nullptr;
      model_->pass_keys = nullptr;
      model_->pass_done = nullptr;
    }
  }

  GxStatus run() {
    GxStatus status = setup();
    router_.offer_pieces();
    status = meet(status, [&](GxStatus s) {
      router_.reset_claims();
      return exchange_.combine(s);
    });
    if (status == GX_OK) {
      nodes_.start(worker_->index == 0);
      status = settle_plan();
      status = plain_meeting(status);
    }
    mark(GrowPhase::Setup);
    for (std::int32_t pass = 0; status == GX_OK; ++pass) {
      bool all_done = false;
      status = run_pass(pass, all_done);
      if (all_done) break;
    }
    plain_meeting(GX_OK);
    return status;
  }

 private:
  static NodeCounting counting_rule(const GrowProbe* probe) {
    return probe != nullptr ? probe->counting : NodeCounting::by_cost;
  }

  std::atomic_ref<std::int32_t> active() const {
    return std::atomic_ref<std::int32_t>(model_->grow_workers_active);
  }

  // The end of a phase, to the probe when there is one.
  void mark(GrowPhase phase) const {
    if (probe_ != nullptr && probe_->mark != nullptr) probe_->mark(probe_->context, worker_->index, phase);
  }

  // ---- meetings ----

  template <typename Serial>
  GxStatus meet(GxStatus status, Serial serial) {
    return springsem_meet(model_->barrier, status, serial);
  }

  GxStatus plain_meeting(GxStatus status) {
    if (model_->barrier != nullptr) springsem_arrive(model_->barrier, nullptr, 1, &status);
    return status;
  }

  // ---- the plan ----

  // After the task's first meeting, once (every worker alike): the plan's
  // forms from what the meeting told of every worker's rows, then to the
  // probe. Without lists everywhere each tree's one slot counts in the
  // tables (the search counts no slot). GX_OUT_OF_MEMORY when those
  // tables do not fit.
  GxStatus settle_plan() {
    const WorkerRows rows = router_.worker_rows();
    plan_.settle(rows, kept_.fit());
    if (probe_ != nullptr && probe_->plan != nullptr) probe_->plan(probe_->context, worker_->index, plan_);
    if (rows == WorkerRows::some_swept && !slots_.fit_one_per_tree()) return GX_OUT_OF_MEMORY;
    return GX_OK;
  }

  // ---- setup ----

  // Everything the passes need, made once: the node slots, this worker's
  // tables, the search's and the routing's scratch, the surrogate rules'
  // scratch, the worker's row lists (without them, too many rows to name
  // in 32 bits, this worker's rows are found by a sweep over all of them),
  // the exchange's part, the kept counts and, on worker 0, the model state.
  GxStatus setup() {
    MemoryPool* pool = worker_->work_pool;
    if (const GxStatus ready = exchange_.ready(); ready != GX_OK) return ready;
    if (worker_->index == 0) state_.clear();
    if (!nodes_.make(pool) || !slots_.make(nodes_.level_rows.span(), nodes_.max_tree_rows()) ||
        !search_.make(pool) || !router_.make(pool) || (router_.rows_wait_for_rules() && !surrogates_.make(pool))) {
      return GX_OUT_OF_MEMORY;
    }
    if (make_node_rows(pool, model_, worker_->index,
                       {nodes_.chosen.get(), static_cast<std::size_t>(plan_.trees)}, worker_->node_rows) != GX_OK ||
        !search_.make_counts(pool)) {
      return GX_OUT_OF_MEMORY;
    }
    if (const GxStatus made = exchange_.make(pool); made != GX_OK) return made;
    if (!kept_.make(nodes_)) return GX_OUT_OF_MEMORY;
    if (worker_->index != 0) return GX_OK;
    if (const GxStatus made = planner_.make_order(pool); made != GX_OK) return made;
    const CandidateMaps maps = router_.rows_wait_for_rules() ? CandidateMaps::per_position : CandidateMaps::none;
    const HistoryState history = planner_.writes_history() ? HistoryState::kept : HistoryState::none;
    if (const GxStatus made = state_.make(maps, history); made != GX_OK) return made;
    return exchange_.make_model_state(pool, plan_.node_slots);
  }

  // ---- the pass ----

  // A pass meets three times: at the first merge, in the node statistics
  // and at the split meeting (more with surrogate rules). Without a rule
  // step between them, the merge's meeting also readies the node
  // statistics (each worker clears its tables before it, its serial part
  // resets the claims), so that they need no first meeting of their own.
  // The history blocks are written between the node statistics and the
  // split meeting, whose serial part counts the row; the leaf limit needs
  // no meeting, since every worker reads the same trees. Nothing needs a
  // meeting at the end of the pass: every worker adopts the published
  // choices before it arrives at the next merge, and nothing the split
  // meeting published changes before every worker has arrived there.
  GxStatus run_pass(std::int32_t pass, bool& all_done) {
    nodes_.set_row_keys();
    // Whether the pass derives a child's cells from the kept counts, once
    // for the pass (from the second pass on every slot not done is keyed,
    // and the leaf limit marks trees done without changing that).
    const bool derive = kept_.derives(pass, nodes_);
    // A failure here reaches every worker at the pass's first meeting.
    const GxStatus planned = plan_counting() ? GX_OK : GX_OUT_OF_MEMORY;
    GxStatus status = route_and_gather(router_.form(pass), planned, derive);
    if (status != GX_OK) return status;
    // Every worker is past the node statistics: nobody reads the workers'
    // lists or their rows' branch bytes before the next pass's routing.
    status = router_.split_listed_rows();
    if (planner_.history_live()) status = write_history(pass, status);
    mark(GrowPhase::History);
    const bool limit_reached = planner_.apply_leaf_limit();
    if (status == GX_OK && !limit_reached) {
      search_.search(nodes_, kept_.search_slots(derive), exchange_.holds_every_row());
    }
    mark(GrowPhase::Search);
    status = meet(status, [&](GxStatus s) {
      if (planner_.history_live()) {
        GxStatus counted = s == GX_OK ? write_leaf_sums(pass) : GX_OK;
        const GxStatus row = count_history_row(model_);
        if (counted == GX_OK) counted = row;
        s = s != GX_OK ? s : counted;
      }
      if (limit_reached) {
        model_->all_done = 1;
        return s;
      }
      return planner_.split_meeting(s);
    });
    if (limit_reached) {
      mark(GrowPhase::Split);
      all_done = true;
      return status;
    }
    if (status != GX_OK) return status;
    planner_.adopt_published();
    mark(GrowPhase::Split);
    all_done = model_->all_done != 0;
    return status;
  }

  // This worker's history blocks of the pass.
  GxStatus write_history(std::int32_t pass, GxStatus status) {
    const TreeShare share = history_share(plan_.trees, instance_->worker_count, worker_->index);
    for (std::int32_t t = share.first; t < share.end && status == GX_OK; ++t) {
      status = write_history_block(model_, t, pass);
    }
    return status;
  }

  // The leaf sums of the pass's history row, every tree's (a serial part):
  // each slot's node is the node its tree split last pass.
  GxStatus write_leaf_sums(std::int32_t pass) {
    GxStatus status = GX_OK;
    for (std::int32_t t = 0; t < plan_.trees && status == GX_OK; ++t) {
      const TreeHeader* tree = model_->trees[t];
      status = write_history_leaf_sums(model_, t, pass, tree != nullptr ? tree->root : nullptr,
                                       nodes_.chosen[t]);
    }
    return status;
  }

  // Which slots the split search counts this pass (every worker alike), and
  // the tables of the others. False when memory runs short.
  bool plan_counting() {
    const bool planned = search_.plan(nodes_, slots_.table_slots());
    slots_.place(search_.counts());
    return planned;
  }

  // The routing, its merge and the node statistics, in the pass's form.
  GxStatus route_and_gather(PassRouting form, GxStatus planned, bool derive) {
    switch (form) {
      case PassRouting::count_as_routed:
        return count_as_routed(planned, derive);
      case PassRouting::rules_first:
        return rules_first(planned);
      case PassRouting::route_then_gather:
        break;
    }
    return route_then_gather(planned, derive);
  }

  // The node tables cleared, the rows routed and their counts merged at a
  // meeting that also readies the node statistics, then the tables
  // gathered: each worker's part of the one and of the other apart.
  GxStatus route_then_gather(GxStatus planned, bool derive) {
    clear_tables(derive);
    const GxStatus status = route_and_merge(planned, NodeClaims::reset);
    if (status != GX_OK) return status;
    const GxStatus gathered = gather_cleared_node_tables(exchange_, worker_, model_, node_stats_pass(derive));
    mark(GrowPhase::NodeStats);
    return gathered;
  }

  // The node tables cleared, the routing and the node statistics in one
  // step, then one meeting merges the child counts and readies the node
  // statistics.
  GxStatus count_as_routed(GxStatus planned, bool derive) {
    clear_tables(derive);
    router_.route_and_count(node_stats_pass(derive));
    mark(GrowPhase::Routing);
    const GxStatus status = meet(planned, [&](GxStatus s) {
      router_.reset_claims();
      s = kept_.keep_children(merge_counts(s, false), nodes_, search_);
      if (s != GX_OK) return s;
      return finish_counted_node_tables(exchange_, worker_, model_, node_stats_pass(false));
    });
    mark(GrowPhase::Merges);
    mark(GrowPhase::NodeStats);
    return status;
  }

  // The rows routed and their counts merged, the surrogate rules made and
  // the waiting rows routed by them (surrogate_step), then the node
  // tables gathered (cleared by the rules' own gathering).
  GxStatus rules_first(GxStatus planned) {
    GxStatus status = route_and_merge(planned, NodeClaims::kept);
    if (status != GX_OK) return status;
    status = surrogate_step();
    mark(GrowPhase::Rules);
    if (status != GX_OK) return status;
    status = gather_node_tables(exchange_, worker_, model_, node_stats_pass(false));
    mark(GrowPhase::NodeStats);
    return status;
  }

  // Whether the merge's meeting also readies the node statistics (where
  // the node tables are gathered right after it, without a rule step).
  enum class NodeClaims : std::uint8_t { kept, reset };

  // The rows of every slot routed, then at a meeting their counts merged.
  GxStatus route_and_merge(GxStatus planned, NodeClaims claims) {
    router_.route_rows();
    mark(GrowPhase::Routing);
    const GxStatus status = meet(planned, [&](GxStatus s) {
      if (claims == NodeClaims::reset) reset_node_claims(instance_);
      router_.reset_claims();
      return kept_.keep_children(merge_counts(s, false), nodes_, search_);
    });
    mark(GrowPhase::Merges);
    return status;
  }

  // Each worker clears its node tables before the pass's first meeting.
  void clear_tables(bool derive) {
    clear_node_tables(worker_, model_, node_stats_pass(derive));
    mark(GrowPhase::NodeStats);
  }

  // The node statistics' record of the pass: the slots, their nodes and
  // rows, with `derive` the children whose cells come from the kept counts,
  // and the slots the search counts itself.
  NodeStatsPass node_stats_pass(bool derive, NodeStatsMode mode = NodeStatsMode::split_search) {
    const auto K = static_cast<std::size_t>(plan_.node_slots);
    const DerivedChild* derived = derive ? kept_.derived_children(search_.counts()) : nullptr;
    const std::uint8_t* by_search = search_.counts().by_search();
    return {nodes_.done.span(), nodes_.level_rows.span(), nodes_.chosen.span(), mode, nodes_.row_keys.span(),
            exchange_.holds_every_row(),
            derived != nullptr ? std::span(derived, K) : std::span<const DerivedChild>{},
            by_search != nullptr ? std::span(by_search, K) : std::span<const std::uint8_t>{}};
  }

  // ---- the merges (serial parts) ----

  // Adds the workers' child counts into worker 0's and, on the process
  // that decides, makes them the chosen node's training sums: a new array
  // at the first merge, the same array again at the second (after the
  // second routing).
  GxStatus merge_counts(GxStatus status, bool second) {
    const std::int64_t C = plan_.cells;
    for (std::int32_t s = 0; s < plan_.node_slots && status == GX_OK; ++s) {
      const std::int64_t n = nodes_.child_counts[SlotIndex{s}];
      if (n == 0) continue;
      double* total = nullptr;
      status = slots_.merge_workers(status, s, n * C, exchange_, total);
      TreeNode* node = nodes_.chosen[s];
      if (exchange_.decides()) {
        double* sums = node->train_sums;
        if (second && sums != nullptr) {
          std::memcpy(sums, total, static_cast<std::size_t>(n * C) * sizeof(double));
        } else {
          status = keep_counts(node, total, n * C);
        }
      }
      status = slots_.sum_plain(status, exchange_.decides() ? node->train_sums : total, n * C, exchange_);
    }
    return status;
  }

  // The chosen node's training sums, from the instance pool; an array it
  // owned before goes back once the new one is in place.
  GxStatus keep_counts(TreeNode* node, const double* total, std::int64_t count) {
    double* sums = pool_array<double>(instance_->pool, count, 0);
    if (sums == nullptr) return GX_OUT_OF_MEMORY;
    std::memcpy(sums, total, static_cast<std::size_t>(count) * sizeof(double));
    release_role_sums(model_, node, &TreeNode::train_sums);
    node->train_sums = sums;
    return GX_OK;
  }

  // ---- surrogate rules and the second routing ----

  GxStatus surrogate_step() {
    // A failed gathering leaves partial tables: no rules are made from
    // them, and the failure goes through the rule exchange (so that every
    // grid process leaves it at the same call) to the status combine.
    GxStatus status =
        gather_node_tables(exchange_, worker_, model_, node_stats_pass(false, NodeStatsMode::surrogates));
    surrogates_.pick_nodes(nodes_);
    if (status == GX_OK && exchange_.decides()) surrogates_.search(nodes_);
    status = meet(status, [&](GxStatus s) { return surrogates_.share(s); });
    status = meet(status, [&](GxStatus s) { return exchange_.combine(s); });
    if (status != GX_OK) return status;
    // Worker 0 keeps the first routing's totals; the others count only the
    // rows they route now. With rules a pass splits one leaf per tree.
    if (worker_->index != 0) {
      for (std::int32_t t = 0; t < plan_.trees; ++t) {
        const SlotIndex slot = PassNodes::one_split_slot(TreeIndex{t});
        slots_.clear_child_rows(slot, nodes_.child_counts[slot]);
      }
    }
    router_.route_waiting_rows(surrogates_.nodes());
    return meet(status, [&](GxStatus s) { return merge_counts(s, true); });
  }

  WorkerRecord* worker_;
  ModelContext* model_;
  EngineInstance* instance_;
  Exchange& exchange_;
  const GrowProbe* probe_;  // null unless a measurement asked for marks
  PassPlan plan_;
  PassNodes nodes_;
  PassSlots slots_;
  KeptCounts kept_;
  PassSearch search_;
  PassRouter router_;
  SurrogateStep surrogates_;
  SplitPlanner<Exchange> planner_;
  PassModelState state_;
};

// The task on a local process or on a grid process: the pass is the same,
// the exchange is the process's form.
GxStatus grow(WorkerRecord* worker, ModelContext* model, const GrowProbe* probe) {
  return with_pass_exchange(model, worker->instance, [&](auto& exchange) {
    return GrowWorker(worker, model, probe, exchange).run();
  });
}

}  // namespace

GxStatus grow_trees_task(WorkerRecord* worker, void* model) {
  return grow(worker, static_cast<ModelContext*>(model), nullptr);
}

GxStatus grow_trees_probed_task(WorkerRecord* worker, void* growth) {
  const auto* g = static_cast<const ProbedGrowth*>(growth);
  return grow(worker, g->model, g->probe);
}

}  // namespace gx
