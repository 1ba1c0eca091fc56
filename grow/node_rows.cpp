/*
 * Builds and maintains, for one worker, an array of packed row numbers per tree slot in which each
 * leaf owns one contiguous range. make_node_rows walks the worker's training blocks twice, first
 * to size the arrays and then to record the blocks, and puts each slot's rows under its root's
 * key. split_node_rows then reorders a leaf's range in place and hands sub-ranges to the children,
 * so ranges move but entries are never reallocated. It reads the branch bytes of the blocks, so
 * routing has to write them first. Readers get spans into the live arrays, which a later split of
 * the same range reorders.
 */
#include "grow/node_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "grow/node_kernels.h"
#include "tree/store.h"

namespace gx {
namespace {

// Makes room in the slot's ranges for `key`; false without memory.
bool reach_key(NodeRowLists& lists, std::int32_t slot, std::int32_t key) {
  // A negative key can't index the array, so it is refused with the same false as a failed
  // allocation.
  if (key < 0) return false;
  const std::int32_t have = lists.range_counts[slot];
  if (key < have) return true;
  // At least doubling keeps repeated growth cheap as keys rise: with 64 ranges held, key 64 gives
  // 128 and key 200 gives 201.
  const std::int64_t want = std::max<std::int64_t>({std::int64_t{key} + 1, 2 * std::int64_t{have}, 64});
  // Zeroed, so a key that has not been given a range yet reads as the empty range {0, 0}.
  auto* grown = pool_array<NodeRowRange>(lists.pool, want, ALLOC_ZERO);
  if (grown == nullptr) return false;
  if (have > 0) std::memcpy(grown, lists.ranges[slot], static_cast<std::size_t>(have) * sizeof(NodeRowRange));
  pool_release(lists.pool, lists.ranges[slot]);
  lists.ranges[slot] = grown;
  lists.range_counts[slot] = static_cast<std::int32_t>(want);
  return true;
}

bool fill_slot(NodeRowLists& lists, std::int32_t slot, const TreeNode* root) {
  std::uint32_t* out = lists.entries[slot];
  std::uint32_t n = 0;
  for (std::int64_t place = 0; place < lists.block_count; ++place) {
    const RowBlock* block = lists.blocks[place];
    // A block with no data for this tree is passed over but keeps its place number, so n can end
    // below the capacity.
    if (slot >= block->tree_count) continue;
    const auto base = static_cast<std::uint32_t>(place) << lists.shift;
    for (std::int32_t r = 0; r < block->row_count; ++r) out[n++] = base | static_cast<std::uint32_t>(r);
  }
  if (root == nullptr) return true;
  if (!reach_key(lists, slot, root->registry_index)) return false;
  lists.ranges[slot][root->registry_index] = {0, n};
  return true;
}

}  // namespace

GxStatus make_node_rows(MemoryPool* pool, const ModelContext* model, std::int32_t worker,
                        std::span<TreeNode* const> roots, NodeRowLists*& made) {
  made = nullptr;
  std::int64_t blocks = 0;
  std::int64_t rows = 0;
  std::int32_t widest = 1;
  for_each_training_block(model, worker, [&](const RowBlock* block, std::int64_t) {
    ++blocks;
    rows += std::max(block->row_count, 0);
    widest = std::max(widest, block->row_count);
  });
  // Bits that hold any row number of the widest block: 1000 rows give shift 10, and 1024 rows give
  // 11. The block's place takes the 32 - shift bits above.
  const auto shift = static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(widest)));
  // Every entry, and every end of a range, must fit in 32 bits.
  if (blocks == 0 || shift >= 32 || (blocks - 1) >= (std::int64_t{1} << (32 - shift)) ||
      rows >= (std::int64_t{1} << 32)) {
    return GX_OK;
  }
  const auto slots = static_cast<std::int32_t>(roots.size());
  // Zeroed so that release_node_rows can take apart a half-built object: pointers not reached yet
  // are null.
  auto* lists = pool_array<NodeRowLists>(pool, 1, ALLOC_ZERO);
  if (lists == nullptr) return GX_OUT_OF_MEMORY;
  lists->pool = pool;
  lists->slots = slots;
  lists->shift = shift;
  lists->block_count = blocks;
  lists->capacity = rows;
  lists->blocks = pool_array<const RowBlock*>(pool, blocks, 0);
  lists->block_chains = pool_array<std::int32_t>(pool, blocks, 0);
  lists->entries = pool_array<std::uint32_t*>(pool, std::max(slots, 1), ALLOC_ZERO);
  lists->ranges = pool_array<NodeRowRange*>(pool, std::max(slots, 1), ALLOC_ZERO);
  lists->range_counts = pool_array<std::int32_t>(pool, std::max(slots, 1), ALLOC_ZERO);
  // One buffer serves all slots, so two splits on the same lists must not run at once.
  lists->scratch = pool_array<std::uint32_t>(pool, std::max<std::int64_t>(rows, 1), 0);
  bool ok = lists->blocks != nullptr && lists->block_chains != nullptr && lists->entries != nullptr &&
            lists->ranges != nullptr && lists->range_counts != nullptr && lists->scratch != nullptr;
  if (ok) {
    std::int64_t place = 0;
    // The same walk as the counting one above, so `place` stays within `blocks` and follows chain
    // order.
    for_each_training_block(model, worker, [&](const RowBlock* block, std::int64_t k) {
      lists->blocks[place] = block;
      lists->block_chains[place] = static_cast<std::int32_t>(k);
      ++place;
    });
  }
  for (std::int32_t t = 0; ok && t < slots; ++t) {
    lists->entries[t] = pool_array<std::uint32_t>(pool, std::max<std::int64_t>(rows, 1), 0);
    ok = lists->entries[t] != nullptr && fill_slot(*lists, t, roots[static_cast<std::size_t>(t)]);
  }
  if (!ok) {
    release_node_rows(lists);
    return GX_OUT_OF_MEMORY;
  }
  made = lists;
  return GX_OK;
}

void release_node_rows(NodeRowLists*& lists) {
  if (lists == nullptr) return;
  // Read before the lists are released, since the pool pointer lives inside them.
  MemoryPool* pool = lists->pool;
  for (std::int32_t t = 0; t < lists->slots; ++t) {
    if (lists->entries != nullptr) pool_release(pool, lists->entries[t]);
    if (lists->ranges != nullptr) pool_release(pool, lists->ranges[t]);
  }
  for (void* block : {static_cast<void*>(lists->blocks), static_cast<void*>(lists->block_chains),
                      static_cast<void*>(lists->entries), static_cast<void*>(lists->ranges),
                      static_cast<void*>(lists->range_counts), static_cast<void*>(lists->scratch)}) {
    pool_release(pool, block);
  }
  pool_release(pool, lists);
  lists = nullptr;
}

std::span<const std::uint32_t> node_row_entries(const NodeRowLists& lists, std::int32_t slot,
                                                std::int32_t key) {
  if (slot < 0 || slot >= lists.slots || key < 0 || key >= lists.range_counts[slot]) return {};
  const NodeRowRange r = lists.ranges[slot][key];
  return {lists.entries[slot] + r.first, static_cast<std::size_t>(r.end - r.first)};
}

// Neighbouring parts share their rounded boundary, so the parts cover the entries without gap or
// overlap: 10 entries in 4 parts are cut at 0, 2, 5, 7 and 10. With fewer entries than parts, some
// parts are empty.
std::span<const std::uint32_t> entry_part(std::span<const std::uint32_t> entries,
                                          std::int64_t parts, std::int64_t part) {
  if (parts <= 0 || part < 0 || part >= parts) return {};
  const auto n = static_cast<std::int64_t>(entries.size());
  const std::int64_t first = n * part / parts;
  const std::int64_t end = n * (part + 1) / parts;
  return entries.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

// A stable counting sort on the branch byte. A key without a range has nothing to split and counts
// as success.
bool split_node_rows(NodeRowLists& lists, std::int32_t slot, std::int32_t key,
                     const TreeNode* split) {
  if (slot < 0 || slot >= lists.slots || key < 0 || key >= lists.range_counts[slot]) return true;
  const NodeRowRange range = lists.ranges[slot][key];
  std::uint32_t* entries = lists.entries[slot];
  const std::uint32_t mask = (std::uint32_t{1} << lists.shift) - 1;
  const auto branch_of = [&](std::uint32_t e) {
    return lists.blocks[e >> lists.shift]->branches[slot][e & mask];
  };
  // Counts are stored one place up, so the running sum makes start[b] the offset of branch b's
  // first row and start[b + 1] its end. Bytes 1, 0, 255, 1 give start[0] = 0, start[1] = 1,
  // start[2] = 3 and start[256] = 4; byte 255 needs the 257th element.
  std::array<std::uint32_t, 257> start{};
  for (std::uint32_t i = range.first; i < range.end; ++i) ++start[branch_of(entries[i]) + 1u];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  // Each child's rows in entry order; kRowNotInNode (255) sorts last and
  // is not copied back.
  std::array<std::uint32_t, 256> at{};
  // The write positions advance in a copy, because `start` is needed unchanged for the child
  // ranges below.
  std::copy_n(start.begin(), at.size(), at.begin());
  for (std::uint32_t i = range.first; i < range.end; ++i) {
    const std::uint32_t e = entries[i];
    lists.scratch[at[branch_of(e)]++] = e;
  }
  // start[255] is the number of rows that reached a child, 3 in the example above.
  std::memcpy(entries + range.first, lists.scratch,
              static_cast<std::size_t>(start[kRowNotInNode]) * sizeof(std::uint32_t));
  for (std::uint32_t c = 0; c < split->child_count; ++c) {
    const TreeNode* child = split->children != nullptr ? split->children[c] : nullptr;
    if (child == nullptr) continue;
    // Ranges go by the child's own branch number, not by its place c in the array. In the example,
    // child 0 gets [0, 1) and child 1 gets [1, 3), both offset by range.first.
    const std::uint8_t b = child->child_index;
    // May replace the slot's ranges array, so it is indexed afresh afterwards and `range` is held
    // as a copy. On failure the entries are already reordered and earlier children have their
    // ranges.
    if (!reach_key(lists, slot, child->registry_index)) return false;
    lists.ranges[slot][child->registry_index] = {range.first + start[b], range.first + start[b + 1u]};
  }
  return true;
}

}  // namespace gx
