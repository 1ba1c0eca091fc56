// What the growth pass exchanges between the processes that grow a model
// together, in one place (only the surrogate rules, sent rule by rule, have
// an exchange of their own: grow/surrogate_rules.h). The pass
// (grow/grow_pass.cpp) and its node statistics (grow/node_stats.h) read as
// the serial algorithm and call these steps where their meetings need them;
// the local form here does what a single process needs (mostly nothing),
// and the grid form (grow/grid_exchange.h) talks to the other processes
// with the calls and records of grow/split_exchange.h. A form is a class
// that satisfies PassExchange; the pass is made for each form.
//
// Every step that meets the other processes runs in the serial part of a
// meeting (on whichever worker runs it), and every process takes the same
// steps in the same order, so that the collective calls of the grid form
// match. A step takes the status the process arrives with and returns the
// one it leaves with: a process that has failed still takes part, with
// neutral content, until a status combine tells every process.
//
// The process that decides (the grid root, or a local process) makes the
// choices of every tree and picks the leaf to split; the others follow the
// splits it shares.
//
// In the node statistics a process that holds every row has its totals
// once its workers' tables are merged; a grid process sums them over the
// grid. Which form a process takes is decided in one place,
// with_pass_exchange (grow/grid_exchange.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "data/model.h"
#include "platform/kernel.h"
#include "tree/split_choice.h"

namespace gx {

struct TreeNode;

// The trees of the pass as the exchange sees them: per tree the node the
// pass works on (the node split last, then the leaf chosen to split),
// whether the tree is done, and the child slots its rows were counted in.
struct PassTrees {
  std::span<TreeNode* const> chosen;
  std::span<const std::int32_t> done;
  std::span<const std::uint8_t> child_counts;
};

// A slot's node table once the workers' tables are merged into worker 0's,
// as the node statistics hand it to the exchange.
struct NodeTable {
  std::int32_t slot = 0;
  bool built = false;            // counted (false: the node's children are at the depth limit)
  std::int64_t size = 0;         // its numbers, S x C x n (0 when not built)
  std::int64_t level_rows = 0;   // S
  std::int64_t branches = 0;     // n
  bool for_surrogates = false;   // counted for the surrogate search, which reads every position
};

// One tree's split as every process learns it.
struct SharedSplit {
  std::int32_t key = -1;     // the leaf's registry index; -1: no split, the tree is done
  TreeNode* leaf = nullptr;  // this process's leaf with that key; null when it has none
  SplitChoice choice{};      // the split to apply to it
  bool fits = true;          // a split that crossed the grid fits this model
};

template <typename E>
concept PassExchange = requires(E& e, const E& c, GxStatus s, bool& go_on, MemoryPool* pool,
                                const PassTrees& trees, std::int32_t tree, std::int64_t position,
                                double* sums, FixedCell* fixed, std::int64_t count,
                                SharedSplit& split, const NodeTable& table) {
  // Whether this process makes the choices and splits.
  { c.decides() } -> std::same_as<bool>;
  // Before anything else: whether the process can take part (the calls the
  // grid form needs are there).
  { c.ready() } -> std::same_as<GxStatus>;
  // What each worker keeps for the exchange, from its work pool; the form
  // gives it back itself.
  { e.make(pool) } -> std::same_as<GxStatus>;
  // What the exchange keeps in the model for the whole pass (`count` node
  // slots), which worker 0 makes from its work pool beside the model state
  // and gives back with it.
  { e.make_model_state(pool, count) } -> std::same_as<GxStatus>;
  { e.release_model_state() } -> std::same_as<void>;
  // Whether this process holds every row: its workers' merged tables and
  // counts are then the totals. Where they are, the split search may merge
  // the workers' node tables item by item (nothing else reads them), and
  // the passes may count rows as they route them and keep leaf counts.
  { c.holds_every_row() } -> std::same_as<bool>;
  // Whether this process splits its trees with nobody following (no split
  // is shared): a pass may then split several leaves of a tree.
  { c.splits_alone() } -> std::same_as<bool>;
  // The status every process leaves a meeting with: the first failure of
  // any process.
  { e.combine(s) } -> std::same_as<GxStatus>;
  // A merge: after a status combine, the child counts summed over the
  // processes into `sums` (`count` cells: the node's training sums on the
  // process that decides, the counts to send elsewhere).
  { e.sum_child_counts(s, sums, count) } -> std::same_as<GxStatus>;
  // The same for a model whose sums are exact: fixed-point counts (the
  // process that decides receives the sum in place).
  { e.sum_fixed_counts(s, fixed, count) } -> std::same_as<GxStatus>;
  // The node statistics' serial part: first whether the process can sum
  // its tables (partial tables must not pass for totals); then per slot in
  // slot order, after the workers' tables are merged and the new leaves
  // predicted, the table summed over the processes and the input positions
  // this process searches for the slot recorded.
  { c.sums_ready() } -> std::same_as<GxStatus>;
  { e.sum_node_table(s, table) } -> std::same_as<GxStatus>;
  // The split meeting, in order: every input position's best values of the
  // trees not done onto the process that decides; the process that holds
  // the candidates of a position; the status after the choices, to every
  // process (go_on: that status is 0); the winning candidate of every child
  // of the trees not done into its choice record; and per tree the split,
  // shared and found in this process's tree.
  { e.collect_best_values(s, trees) } -> std::same_as<GxStatus>;
  { c.owner_of(position) } -> std::same_as<std::int32_t>;
  { e.share_choice_status(s, go_on) } -> std::same_as<GxStatus>;
  { e.transfer_candidates(s, trees) } -> std::same_as<GxStatus>;
  { e.share_split(tree, s, trees, split) } -> std::same_as<GxStatus>;
  // The status of a split that the split kernels refused.
  { c.split_gave_leaf() } -> std::same_as<GxStatus>;
};

// Tables of best values (ModelContext.best_values, and the grid root's
// receive buffers, which its gather swaps with them): `count` tables of
// `each` doubles, the missing value, from `pool`, into `tables` as they are
// made. GX_OUT_OF_MEMORY when memory runs short; what was made is then
// there for release_value_tables.
GxStatus make_value_tables(MemoryPool* pool, std::int64_t count, std::int64_t each, double**& tables);
// Gives back the `count` tables and their array; `tables` becomes null.
void release_value_tables(MemoryPool* pool, double**& tables, std::int64_t count);

// Copies child c's winning candidate, found on this process, into its
// choice record (of tree t, whose node was counted in `children` slots). A
// candidate whose shape does not fit a split of this model is taken as
// none; GX_OUT_OF_MEMORY when the record's arrays cannot be had.
GxStatus take_candidate(ModelContext* model, std::int32_t t, std::int64_t children, std::int64_t c,
                        SplitChoice& record);

// The local form: one process holds every row, decides, and has nothing to
// send.
class LocalExchange {
 public:
  LocalExchange(ModelContext* model, EngineInstance*) : model_(model) {}

  bool decides() const { return true; }
  GxStatus ready() const { return GX_OK; }
  GxStatus make(MemoryPool*) { return GX_OK; }
  GxStatus make_model_state(MemoryPool*, std::int64_t) { return GX_OK; }
  void release_model_state() {}
  bool holds_every_row() const { return true; }
  bool splits_alone() const { return true; }
  GxStatus combine(GxStatus status) { return status; }
  GxStatus sum_child_counts(GxStatus status, double*, std::int64_t) { return status; }
  GxStatus sum_fixed_counts(GxStatus status, FixedCell*, std::int64_t) { return status; }
  GxStatus sums_ready() const { return GX_OK; }
  // The whole table is here: every position is searched on this process.
  GxStatus sum_node_table(GxStatus status, const NodeTable& table);
  GxStatus collect_best_values(GxStatus status, const PassTrees&) { return status; }
  std::int32_t owner_of(std::int64_t) const { return 0; }
  GxStatus share_choice_status(GxStatus status, bool& go_on) {
    go_on = status == GX_OK;
    return status;
  }
  GxStatus transfer_candidates(GxStatus status, const PassTrees& trees);
  GxStatus share_split(std::int32_t t, GxStatus status, const PassTrees& trees, SharedSplit& split);
  GxStatus split_gave_leaf() const;

 private:
  ModelContext* model_;
};
static_assert(PassExchange<LocalExchange>);

}  // namespace gx
