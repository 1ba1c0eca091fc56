// A worker's training rows grouped by the leaf they lie in, per tree slot.
//
// Growth splits one leaf per tree and pass; without these lists every pass
// would look at every row of the worker to find the few of that leaf (deep
// in a tree nearly none are), in the routing and again in the node
// statistics. Here each slot keeps the worker's rows as entries (a block's
// place in the worker's chain order and a row in it), and each leaf the
// range of entries that are its rows. Within a range the entries keep the
// worker's own order (chain, block, row): the routing and the node
// statistics visit a leaf's rows in the order a sweep over every row would,
// so that sums with weights or targets get the same bits.
//
// Once a split's rows are routed (their branch bytes say their child), the
// leaf's range is split stably into one range per child; a row that reached
// no child leaves the lists.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "data/row_block.h"
#include "platform/kernel.h"

namespace gx {

struct TreeNode;

// Calls visit(block, chain) for the worker's training blocks in chain order.
template <typename Visit>
void for_each_training_block(const ModelContext* model, std::int32_t worker, Visit visit) {
  if (model->training_blocks == nullptr || model->training_blocks[worker] == nullptr) return;
  RowBlock* const* chains = model->training_blocks[worker];
  for (std::int64_t k = 0; k < model->chains_per_worker; ++k) {
    for (RowBlock* block = chains[k]; block != nullptr; block = block->next) visit(block, k);
  }
}

// A leaf's entries [first, end) of its slot.
struct NodeRowRange {
  std::uint32_t first;
  std::uint32_t end;
};

// One worker's lists (work pool). Entries are block << shift | row.
struct NodeRowLists {
  MemoryPool* pool;
  std::int32_t slots;
  std::int32_t shift;
  std::int64_t block_count;
  const RowBlock** blocks;     // by place, in chain order
  std::int32_t* block_chains;  // the chain of each
  std::int64_t capacity;       // entries a slot may hold: the worker's rows
  std::uint32_t** entries;     // per slot
  std::uint32_t* scratch;      // capacity entries, for the split of a range
  NodeRowRange** ranges;       // per slot, by leaf key
  std::int32_t* range_counts;  // per slot, the keys its ranges array holds
};

// Makes `made` the lists of the worker's training rows of `model`, every row
// of slot t in the range of the key roots[t] (a slot without a root holds
// none). GX_OUT_OF_MEMORY when memory runs short (nothing is left behind);
// GX_OK with null lists when the worker has no rows or they cannot be named
// in 32 bits: growth then looks for a leaf's rows among all of them.
GxStatus make_node_rows(MemoryPool* pool, const ModelContext* model, std::int32_t worker,
                        std::span<TreeNode* const> roots, NodeRowLists*& made);

// Returns the lists' memory to their pool and clears the reference.
void release_node_rows(NodeRowLists*& lists);

// The entries of the leaf with `key` in the slot (none for a key without a
// range).
std::span<const std::uint32_t> node_row_entries(const NodeRowLists& lists, std::int32_t slot,
                                                std::int32_t key);

// Part `part` of `parts` of the entries, by count.
std::span<const std::uint32_t> entry_part(std::span<const std::uint32_t> entries,
                                          std::int64_t parts, std::int64_t part);

// Splits the range of `key` by the rows' branch bytes into the ranges of
// the children of `split`, in entry order; rows with kRowNotInNode leave.
// False when the ranges array cannot grow to a child's key.
bool split_node_rows(NodeRowLists& lists, std::int32_t slot, std::int32_t key,
                     const TreeNode* split);

// Rows of one block visited at once.
inline constexpr std::int64_t kRowRunLength = 2048;

// Calls visit(block, chain, rows) for the entries in order, a block's rows
// at most kRowRunLength at a time (rows ascending within a block).
template <typename Visit>
void for_each_row_run(const NodeRowLists& lists, std::span<const std::uint32_t> entries,
                      Visit visit) {
  std::int32_t rows[kRowRunLength];
  const std::uint32_t mask = (std::uint32_t{1} << lists.shift) - 1;
  std::size_t i = 0;
  while (i < entries.size()) {
    const std::uint32_t place = entries[i] >> lists.shift;
    std::int64_t count = 0;
    while (i < entries.size() && count < kRowRunLength && (entries[i] >> lists.shift) == place) {
      rows[count++] = static_cast<std::int32_t>(entries[i] & mask);
      ++i;
    }
    visit(lists.blocks[place], static_cast<std::int64_t>(lists.block_chains[place]),
          std::span<const std::int32_t>(rows, static_cast<std::size_t>(count)));
  }
}

}  // namespace gx
