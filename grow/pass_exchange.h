// What the growth pass exchanges between the processes that grow a model
// together, in one place. The pass (grow/grow_pass.cpp) reads as the serial
// algorithm and calls these steps where its meetings need them; the local
// form here does what a single process needs (mostly nothing), and the grid
// form (grow/grid_exchange.h) talks to the other processes with the calls
// and records of grow/split_exchange.h. A form is a class that satisfies
// PassExchange; the pass is made for each form.
//
// Every step runs in the serial part of a meeting (on whichever worker
// runs it), and every process takes the same steps in the same order, so
// that the collective calls of the grid form match. A step takes the status
// the process arrives with and returns the one it leaves with: a process
// that has failed still takes part, with neutral content, until a status
// combine tells every process.
//
// The process that decides (the grid root, or a local process) makes the
// choices of every tree and picks the leaf to split; the others follow the
// splits it shares.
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
                                SharedSplit& split) {
  // Whether this process makes the choices and splits.
  { c.decides() } -> std::same_as<bool>;
  // Before anything else: whether the process can take part (the calls the
  // grid form needs are there).
  { c.ready() } -> std::same_as<GxStatus>;
  // What each worker keeps for the exchange, from its work pool; the form
  // gives it back itself.
  { e.make(pool) } -> std::same_as<GxStatus>;
  // The processes whose gather layout the model keeps (0: none), for the
  // model state that worker 0 makes.
  { c.gather_ranks() } -> std::same_as<std::int64_t>;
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
  // The split meeting, in order: every input position's best values of the
  // trees not done onto the process that decides; the process that holds
  // the candidates of a position; the status after the choices, to every
  // process (go_on: that status is 0); the winning candidate of every child
  // of the trees not done into its choice record; and per tree the split,
  // shared and found in this process's tree.
  { e.gather_best_values(s, trees) } -> std::same_as<GxStatus>;
  { c.owner_of(position) } -> std::same_as<std::int32_t>;
  { e.share_choice_status(s, go_on) } -> std::same_as<GxStatus>;
  { e.transfer_candidates(s, trees) } -> std::same_as<GxStatus>;
  { e.share_split(tree, s, trees, split) } -> std::same_as<GxStatus>;
  // The status of a split that the split kernels refused.
  { c.split_gave_leaf() } -> std::same_as<GxStatus>;
};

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
  std::int64_t gather_ranks() const { return 0; }
  GxStatus combine(GxStatus status) { return status; }
  GxStatus sum_child_counts(GxStatus status, double*, std::int64_t) { return status; }
  GxStatus sum_fixed_counts(GxStatus status, FixedCell*, std::int64_t) { return status; }
  GxStatus gather_best_values(GxStatus status, const PassTrees&) { return status; }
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
