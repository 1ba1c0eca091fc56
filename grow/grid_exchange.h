// The grid form of the growth pass's exchange (grow/pass_exchange.h): the
// steps of the pass's meetings between the processes of a grid, over the
// instance's communicator, with the calls and records of
// grow/split_exchange.h. The grid root decides; every other process follows
// it.
//
// At the split meeting, in order: the best values of each tree not done are
// gathered onto the root, each process sending the block of input
// positions it searched (unless every process reduced the node tables to
// the same values: then nothing is gathered); the root's status after its
// choices is broadcast; per tree not done and child, the owner of the
// child's winning candidate is broadcast and the owner hands the candidate
// to the root (when the positions were gathered; otherwise the root holds
// every candidate); per tree, the root broadcasts the split it applies, and
// the others check it before they apply it to the same leaf of their own
// tree. Every field a peer sends is checked before it sizes or indexes
// anything.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "grow/pass_exchange.h"
#include "grow/split_exchange.h"
#include "platform/kernel.h"

namespace gx {

class GridExchange {
 public:
  GridExchange(ModelContext* model, EngineInstance* instance);

  bool decides() const { return decides_; }
  GxStatus ready() const;
  GxStatus make(MemoryPool* pool);
  std::int64_t gather_ranks() const { return decides_ ? ranks_ : 0; }
  GxStatus combine(GxStatus status);
  GxStatus sum_child_counts(GxStatus status, double* sums, std::int64_t count);
  GxStatus sum_fixed_counts(GxStatus status, FixedCell* sums, std::int64_t count);
  GxStatus gather_best_values(GxStatus status, const PassTrees& trees);
  std::int32_t owner_of(std::int64_t position) const;
  GxStatus share_choice_status(GxStatus status, bool& go_on);
  GxStatus transfer_candidates(GxStatus status, const PassTrees& trees);
  GxStatus share_split(std::int32_t t, GxStatus status, const PassTrees& trees, SharedSplit& split);
  GxStatus split_gave_leaf() const;

 private:
  GridCalls calls() const;
  // Whether the root gathered the best values: the candidates of a
  // position are then on the process that searched it.
  bool gathered() const { return model_->reduce_all == 0; }
  GxStatus transfer_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c, GxStatus status);
  GxStatus serve_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c, GxStatus status);
  const SplitCandidate* own_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c,
                                      std::int32_t input) const;
  GxStatus announce_split(TreeNode* leaf, GxStatus status, SharedSplit& split);
  GxStatus learn_split(TreeNode* below, GxStatus status, SharedSplit& split);

  ModelContext* model_;
  EngineInstance* instance_;
  std::int32_t rank_ = 0;
  std::int64_t ranks_ = 1;
  bool decides_ = false;
  std::int64_t positions_ = 0;
  std::int64_t slots_ = 0;
  // What another process receives of a split, sized for any head.
  PoolBlock<double> split_means_;
  PoolBlock<std::int32_t> split_levels_;
  PoolBlock<std::uint8_t> split_values_;
};
static_assert(PassExchange<GridExchange>);

}  // namespace gx
