// A worker's training rows in pieces of whole blocks, for the passes of
// growth that let any worker take any piece (the routing and the node
// statistics where every row counts 1): piece k * G + g holds the blocks j
// of chain k with j % G == g, G chosen so that a worker has about the asked
// number of pieces over its chains.
#pragma once

#include <algorithm>
#include <cstdint>

#include "data/model.h"
#include "data/row_block.h"

namespace gx {

// G, at least 1.
inline std::int64_t block_piece_groups(const ModelContext* model, std::int64_t pieces_per_worker) {
  const std::int64_t chains = std::max<std::int64_t>(model->chains_per_worker, 1);
  return std::max<std::int64_t>((pieces_per_worker + chains - 1) / chains, 1);
}

// The pieces of one worker's rows.
inline std::int64_t block_piece_count(const ModelContext* model, std::int64_t pieces_per_worker) {
  return std::max<std::int64_t>(model->chains_per_worker, 1) *
         block_piece_groups(model, pieces_per_worker);
}

// Calls visit(block, k) for every block of the piece in chain order;
// `chains` holds the owner's chain heads (chains_per_worker of them).
template <typename Visit>
void for_each_piece_block(const ModelContext* model, RowBlock* const* chains,
                          std::int64_t pieces_per_worker, std::int64_t piece, Visit visit) {
  const std::int64_t groups = block_piece_groups(model, pieces_per_worker);
  const std::int64_t k = piece / groups;
  const std::int64_t g = piece % groups;
  if (chains == nullptr || k < 0 || k >= model->chains_per_worker) return;
  std::int64_t j = 0;
  for (const RowBlock* block = chains[k]; block != nullptr; block = block->next, ++j) {
    if (j % groups == g) visit(block, k);
  }
}

}  // namespace gx
