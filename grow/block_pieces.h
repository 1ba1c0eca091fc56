// A worker's training rows in pieces of whole blocks, for the passes of
// growth that let any worker take any piece (the routing and the node
// statistics where every row counts 1): piece k * G + g holds the blocks j
// of chain k with j % G == g. The owner chooses G so that it offers about
// the asked number of pieces over its chains, and no more groups than its
// longest chain has blocks: a piece without a block would only cost its
// takers a claim and a walk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "data/model.h"
#include "data/row_block.h"

namespace gx {

// Fewest rows a worker shares out. Below it the worker keeps its rows: they
// take less time to route or count than a claim on another worker's
// counter, and the cache lines that follow it, would cost the taker.
inline constexpr std::int64_t kMinSharedRows = 2048;

// The pieces an owner offers, chains * G; `chains` holds its chain heads
// (chains_per_worker of them). 0 when it keeps its rows: it holds fewer
// than kMinSharedRows.
inline std::int64_t block_piece_count(const ModelContext* model, RowBlock* const* chains,
                                      std::int64_t pieces_per_worker) {
  if (chains == nullptr) return 0;
  const std::int64_t chain_count = std::max<std::int64_t>(model->chains_per_worker, 1);
  std::int64_t longest = 0;
  std::int64_t rows = 0;
  for (std::int64_t k = 0; k < model->chains_per_worker; ++k) {
    std::int64_t length = 0;
    for (const RowBlock* block = chains[k]; block != nullptr; block = block->next) {
      ++length;
      rows += block->row_count;
    }
    longest = std::max(longest, length);
  }
  if (rows < kMinSharedRows) return 0;
  const std::int64_t groups =
      std::max<std::int64_t>((pieces_per_worker + chain_count - 1) / chain_count, 1);
  return chain_count * std::min(groups, longest);
}

// Calls visit(block, k) for every block of the piece in chain order, where
// the owner offers `piece_count` pieces over its chains.
template <typename Visit>
void for_each_piece_block(const ModelContext* model, RowBlock* const* chains,
                          std::int64_t piece_count, std::int64_t piece, Visit visit) {
  const std::int64_t groups = piece_count / std::max<std::int64_t>(model->chains_per_worker, 1);
  if (chains == nullptr || groups <= 0) return;
  const std::int64_t k = piece / groups;
  const std::int64_t g = piece % groups;
  if (k < 0 || k >= model->chains_per_worker) return;
  std::int64_t j = 0;
  for (const RowBlock* block = chains[k]; block != nullptr; block = block->next, ++j) {
    if (j % groups == g) visit(block, k);
  }
}

// Takes the next unclaimed piece of an owner's `count`, by atomic increment
// of its claim counter; -1 when none is left. A plain read first spares the
// increment, which would take the counter's cache line from every other
// worker, once the pieces are gone.
inline std::int64_t claim_piece(std::int32_t& claims, std::int64_t count) {
  if (count <= 0) return -1;
  std::atomic_ref<std::int32_t> next(claims);
  if (next.load(std::memory_order_relaxed) >= count) return -1;
  const std::int64_t piece = next.fetch_add(1, std::memory_order_relaxed);
  return piece < count ? piece : -1;
}

}  // namespace gx
