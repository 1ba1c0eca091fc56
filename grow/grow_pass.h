// The tree growth pass: the worker task that grows every tree of a model
// together, best-first, one split per tree per pass.
//
// Every worker of the instance runs the task. A pass routes each worker's
// training rows into the children of the node each tree split last and
// counts them; the counts are merged at the model's barrier; from the
// second pass on, when surrogate rules are asked for, the node each tree
// split last gets its rules, and its rows whose split value is missing
// (which the first routing leaves waiting) are routed by them and merged
// at a second meeting; the node statistics are gathered; the growth
// history gets one row; the leaf limit is tested; every worker searches its
// share of the (tree, input, child) items; and at the split meeting one
// worker picks, in every tree, the leaf with the best candidate among all
// its leaves and splits it. On a grid the processes meet at the same points
// and their exchange (grow/pass_exchange.h, the grid form in
// grow/grid_exchange.h) sums the counts onto the root, which decides and
// shares its splits with the others. A tree is
// done when no leaf has an eligible candidate, when it reaches the leaf
// limit, or when its split fails; the task ends when every tree is done or
// at the first failure.
//
// What a pass needs is allocated once when the task starts and freed when
// it ends, however it ends (an abort unwinds through the task too): the
// work pools then hold what they held before, and the workers' node and
// child tables and the model's pass fields are null again. What growth
// adds to the trees (split nodes, training sums, split choices, surrogate
// rules, predictions, ranked-list places) and the history rows stay with
// the model.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "grow/search_counts.h"
#include "platform/kernel.h"

namespace gx {

struct PassPlan;
struct TreeNode;
struct WorkerRecord;

// The task (a WorkerTask; the context is the ModelContext). Post it with
// post_barrier_task, since the workers meet at the model's barrier. Returns
// 0 or the first failure: GX_OUT_OF_MEMORY, GX_TASK_ABORTED, a status of
// the node statistics, the history or the split (ST_SPLIT_GAVE_LEAF), or of
// the grid.
GxStatus grow_trees_task(WorkerRecord* worker, void* model);

// The phases of a pass, as a probe sees them.
enum class GrowPhase : std::int32_t {
  Setup,      // the task's allocations and first meeting (once)
  Routing,    // the first routing of the rows into the children
  Merges,     // the first merge of the child counts (its meeting)
  Rules,      // surrogate rules, the second routing and its merge
  NodeStats,  // clearing and gathering the node tables
  History,    // this worker's history blocks
  Search,     // the leaf limit and this worker's split searches
  Split,      // the split meeting: choices, split and publication
};
inline constexpr std::int32_t kGrowPhaseCount = 8;

// A probe of the task for measurement: every worker calls `mark` with its
// own index as it ends each phase, so that the caller can time the phases
// between consecutive marks of one worker. A worker's marks come from its
// own thread, one at a time.
struct GrowProbe {
  void (*mark)(void* context, std::int32_t worker, GrowPhase phase);  // may be null
  void* context;
  // How the passes count the nodes' rows (grow/search_counts.h): by the
  // cost of each slot, as growth does without a probe, or all in the
  // workers' tables, or all the search may count by the search.
  NodeCounting counting = NodeCounting::by_cost;
  // Called by every worker with the task's plan once it is settled, after
  // the first meeting (grow/pass_plan.h; print_plan writes it as a line).
  // May be null.
  void (*plan)(void* context, std::int32_t worker, const PassPlan& plan) = nullptr;
};

// The context of grow_trees_probed_task.
struct ProbedGrowth {
  ModelContext* model;
  const GrowProbe* probe;
};

// grow_trees_task with the probe called at the end of every phase (context:
// a ProbedGrowth); without it the task calls nothing.
GxStatus grow_trees_probed_task(WorkerRecord* worker, void* growth);

// The visitor record of the two leaf pickers.
struct BestLeafVisit {
  const ModelContext* model;
  TreeNode** best;       // the best eligible leaf so far, or null
  TreeNode** runner_up;  // the best leaf the current best displaced, or null
};

// Leaf callbacks of for_each_leaf (which visits leaves in registry order):
// a leaf is eligible when its split choice has a candidate and the leaf is
// above the depth limit; the smallest-worth picker (p-value criteria) also
// requires a worth within the model's log significance. An eligible leaf
// that is strictly better than the best becomes the best and the best the
// runner-up; the first eligible leaf empties the runner-up. Both return 0.
std::int32_t pick_largest_worth_leaf(TreeNode* leaf, void* visit);
std::int32_t pick_smallest_worth_leaf(TreeNode* leaf, void* visit);

}  // namespace gx
