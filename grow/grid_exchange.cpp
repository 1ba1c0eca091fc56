#include "grow/grid_exchange.h"

#include <algorithm>
#include <utility>

#include "frame/engine_instance.h"
#include "frame/grid_ref.h"
#include "frame/util/missing.h"
#include "grow/node_reduce.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "tree/store.h"

namespace gx {

GridExchange::GridExchange(ModelContext* model, EngineInstance* instance)
    : model_(model), instance_(instance) {
  const GridComm* grid = grid_comm();
  rank_ = instance->params.grid_rank;
  ranks_ = grid != nullptr ? std::max(grid->root_rank, 0) + 1 : 1;
  decides_ = grid != nullptr && grid->root_rank == instance->params.grid_rank;
  positions_ = slot_positions(model);
  slots_ = static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
}

// A grid process needs the transport's calls of the pass.
GxStatus GridExchange::ready() const {
  const GridComm* g = grid_comm();
  const bool usable = g != nullptr && g->root_rank >= 0 && g->bcast != nullptr && g->send != nullptr &&
                      g->recv != nullptr && g->reduce != nullptr && g->allreduce != nullptr &&
                      g->gatherv != nullptr;
  return usable ? GX_OK : GX_TRANSFER_FAILED;
}

GxStatus GridExchange::make(MemoryPool* pool) {
  if (decides_) return GX_OK;
  const bool made = split_means_.make(pool, kSplitReceiveEntries) &&
                    split_levels_.make(pool, kSplitReceiveEntries) &&
                    split_values_.make(pool, split_receive_value_bytes(model_));
  return made ? GX_OK : GX_OUT_OF_MEMORY;
}

GridCalls GridExchange::calls() const {
  return GridCalls(grid_comm(), instance_->communicator, rank_);
}

GxStatus GridExchange::combine(GxStatus status) { return combine_grid_status(instance_, status); }

// The root sums every process's counts into the node's training sums; the
// others send theirs.
GxStatus GridExchange::sum_child_counts(GxStatus status, double* sums, std::int64_t count) {
  status = combine(status);
  if (status != GX_OK) return status;
  GridCalls c = calls();
  c.reduce_to_root(sums, static_cast<std::int32_t>(count));
  return c.failure();
}

// The same for fixed-point counts: each number travels as two 64-bit
// integers (frame/util/fixed_sum.h), summed exactly.
GxStatus GridExchange::sum_fixed_counts(GxStatus status, FixedCell* sums, std::int64_t count) {
  status = combine(status);
  if (status != GX_OK) return status;
  if (ranks_ > kFixedMaxRanks) return GX_TRANSFER_FAILED;  // every process alike
  GridCalls c = calls();
  fixed_to_sum_limbs(sums, count);
  c.reduce_to_root(reinterpret_cast<std::int64_t*>(sums), static_cast<std::int32_t>(2 * count));
  fixed_from_sum_limbs(sums, count);
  return c.failure();
}

// Every process's slice of the best values of each tree to the root, which
// then holds every position.
GxStatus GridExchange::gather_best_values(GxStatus status, const PassTrees& trees) {
  if (!gathered()) return status;
  GridCalls c = calls();
  const PositionDeal own = deal_positions(positions_, rank_, ranks_);
  for (std::size_t t = 0; t < trees.done.size(); ++t) {
    if (trees.done[t] != 0) continue;
    const std::int64_t n = trees.child_counts[t];
    double** best = model_->best_values;
    double** gathered = model_->gathered_values;
    if (decides_) set_gather_layout(model_, ranks_, n);
    c.gatherv(best[t] + own.first * n, static_cast<std::int32_t>(own.count * n),
              decides_ ? gathered[t] : nullptr, model_->gather_counts, model_->gather_offsets);
    if (decides_) std::swap(best[t], gathered[t]);
  }
  return first_failure(status, c.failure());
}

// The process holding the details of position p's candidates: the one
// whose block of positions holds p when the root gathered the best values,
// else the last (every process reduced the same values).
std::int32_t GridExchange::owner_of(std::int64_t position) const {
  if (!gathered()) return static_cast<std::int32_t>(ranks_ - 1);
  return position_owner(positions_, position, ranks_);
}

// The root's status after its choices, to every process.
GxStatus GridExchange::share_choice_status(GxStatus status, bool& go_on) {
  GridCalls c = calls();
  std::int64_t root_status = static_cast<std::int32_t>(status);
  if (!c.bcast(&root_status, 1, c.table()->type_int64)) {
    go_on = false;
    return first_failure(status, c.failure());
  }
  go_on = root_status == 0;
  if (decides_) return status;
  return first_failure(static_cast<GxStatus>(static_cast<std::uint32_t>(root_status)), status);
}

GxStatus GridExchange::transfer_candidates(GxStatus status, const PassTrees& trees) {
  for (std::size_t t = 0; t < trees.done.size(); ++t) {
    if (trees.done[t] != 0) continue;
    for (std::int64_t c = 0; c < trees.child_counts[t]; ++c) {
      status = transfer_candidate(trees, static_cast<std::int32_t>(t), c, status);
    }
  }
  return status;
}

// Child c's winning candidate into its choice record on the root: copied
// there when it was found there, else handed over by the process that found
// it.
GxStatus GridExchange::transfer_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c,
                                          GxStatus status) {
  const bool announced = gathered();
  if (!decides_) return announced ? serve_candidate(trees, t, c, status) : status;
  const auto i = static_cast<std::size_t>(t);
  SplitChoice& r = trees.chosen[i]->split_choice[c];
  std::int32_t head[2] = {-1, r.input};
  if (status == GX_OK && !is_no_value(r.worth)) head[0] = announced ? r.owner_rank : rank_;
  if (announced) {
    GridCalls calls = this->calls();
    if (!calls.bcast(head, 2, calls.table()->type_int)) return first_failure(status, calls.failure());
  }
  if (head[0] < 0) return status;
  if (head[0] == rank_) return take_candidate(model_, t, trees.child_counts[i], c, r);
  GridCalls calls = this->calls();
  return receive_candidate(calls, model_, head[0], slots_, r);
}

// Another process: learns the owner of child c's winner and, when it is
// this process, hands its candidate to the root.
GxStatus GridExchange::serve_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c,
                                       GxStatus status) {
  GridCalls calls = this->calls();
  std::int32_t head[2] = {-1, -1};
  if (!calls.bcast(head, 2, calls.table()->type_int)) return first_failure(status, calls.failure());
  const std::int32_t owner = head[0];
  if (owner < -1 || owner > calls.root()) return first_failure(status, ST_PEER_SPLIT_UNFIT);
  if (owner != rank_) return status;
  const SplitCandidate* k = own_candidate(trees, t, c, head[1]);
  if (k == nullptr) status = first_failure(status, ST_PEER_SPLIT_UNFIT);
  const bool neutral = status != GX_OK || k == nullptr || !candidate_fits(model_, *k, slots_);
  return first_failure(status, send_candidate(calls, model_, k, neutral));
}

// This process's candidate of tree t for child c on the input, or null
// when the input is not one this process searched for the tree.
const SplitCandidate* GridExchange::own_candidate(const PassTrees& trees, std::int32_t t, std::int64_t c,
                                                  std::int32_t input) const {
  std::int64_t p = -1;
  if (model_->tree_input != nullptr) {
    if (input == model_->tree_input[t]) p = 0;
  } else if (input >= 0 && input < model_->params.input_count) {
    p = input;
  }
  if (p < model_->search_ranges[2 * t] || p >= model_->search_ranges[2 * t + 1]) return nullptr;
  const SplitCandidate& k = slot_candidates(model_, t)[p * trees.child_counts[static_cast<std::size_t>(t)] + c];
  return k.input == input ? &k : nullptr;
}

GxStatus GridExchange::share_split(std::int32_t t, GxStatus status, const PassTrees& trees,
                                   SharedSplit& split) {
  TreeNode* node = trees.chosen[static_cast<std::size_t>(t)];
  return decides_ ? announce_split(node, status, split) : learn_split(node, status, split);
}

// The root: the split of the chosen leaf to every other process. A root
// that has failed sends the key -1 (no split).
GxStatus GridExchange::announce_split(TreeNode* leaf, GxStatus status, SharedSplit& split) {
  GridCalls calls = this->calls();
  if (status != GX_OK) leaf = nullptr;
  const SplitChoice none{};
  send_split(calls, model_, leaf != nullptr ? leaf->registry_index : -1,
             leaf != nullptr ? *leaf->split_choice : none);
  status = first_failure(status, calls.failure());
  if (status != GX_OK) return status;
  split.leaf = leaf;
  split.key = leaf != nullptr ? leaf->registry_index : -1;
  if (leaf != nullptr) split.choice = *leaf->split_choice;
  return GX_OK;
}

// Another process: receives the split and, when it has not failed, finds
// its leaf among the leaves below the node it split last and checks the
// split against the model.
GxStatus GridExchange::learn_split(TreeNode* below, GxStatus status, SharedSplit& split) {
  GridCalls calls = this->calls();
  ReceivedSplit received{-1, {}, split_means_.span(), split_levels_.span(), split_values_.span()};
  if (!receive_split(calls, model_, received)) return first_failure(status, calls.failure());
  if (status != GX_OK) return status;
  split.key = received.key;
  if (split.key < 0) return GX_OK;
  split.leaf = node_by_index(below, 1, split.key);
  const SplitHead& head = received.head;
  split.fits = split_head_fits(model_, head, slots_) &&
               split_payload_fits(model_, head, received.levels.data(), received.values.data());
  SplitChoice& choice = split.choice;
  choice = SplitChoice{};
  choice.kind = head.kind;
  choice.last_child = head.last_child;
  choice.missing_child = head.missing_child;
  choice.value_count = head.value_count;
  choice.input = head.input;
  choice.values = received.values.data();
  if (model_->target_level_count < 0) {
    choice.child_means = received.means.data();
  } else {
    choice.child_levels = received.levels.data();
  }
  return GX_OK;
}

GxStatus GridExchange::split_gave_leaf() const {
  return decides_ ? ST_ROOT_SPLIT_GAVE_LEAF : ST_PEER_SPLIT_GAVE_LEAF;
}

}  // namespace gx
