// Rows of the growth history: one row per pass of the growth pass, a block
// of `ModelContext.metric_columns` numbers per tree, with the training
// columns that the model's metric mask selects (grow/sequence_layout.h
// places them). Kept on the root or local process of a model that asks for
// it.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

class RankedIndex;

// The fewest rows a sequence table (the history, the pruning sequence)
// grows by when it is full.
inline constexpr std::int32_t kHistoryRowGrowth = 1024;

// Room for more rows of `row_doubles` numbers (half the rows the table
// holds, at least kHistoryRowGrowth), the new
// rows zero-filled, from the instance pool; GX_OUT_OF_MEMORY leaves the
// table unchanged.
GxStatus grow_sequence_table(const ModelContext* model, SubtreeSequenceTable& table,
                             std::int64_t row_doubles);

// Change pairs per tree: one per child slot (max_branches + 1), and a spare
// one that holds child 0's pair, since pair 0 holds the chosen leaf's
// worth and its runner-up's.
std::int64_t change_pairs_per_tree(const ModelContext* model);
inline constexpr std::int64_t kChosenLeafPair = 0;
inline std::int64_t first_child_pair(const ModelContext* model) {
  return change_pairs_per_tree(model) - 1;
}

// The trees [first, end) whose blocks worker `index` of `workers` writes:
// contiguous shares, the first T mod W workers one tree more.
struct TreeShare {
  std::int32_t first;
  std::int32_t end;
};
TreeShare history_share(std::int32_t trees, std::int32_t workers, std::int32_t index);

// Writes tree t's block of the history row being filled (row `row_count`):
// the columns in bit order, then, without running leaf sums, the leaf sums. `pass` is the pass number;
// the change columns read the model's change pairs from the second pass
// on. A failing AUC or sensitivity/specificity stops the block there with
// its status (nothing further, no leaf sums). `ranked`, where given, holds
// the leaves of the tree's ranked list: the lift column reads its rate from
// it in log time where it gives the walk's own bits, else walks the list.
// `leaves`, where not negative, is the leaf count the row gives (a replay
// that keeps no tree of its own), else the tree's.
GxStatus write_history_block(ModelContext* model, std::int32_t tree, std::int32_t pass,
                             const RankedIndex* ranked = nullptr, std::int32_t leaves = -1);

// Whether a history row reads more of a tree than its leaf count and the
// running leaf sums: a column that walks its leaves or its ranked list
// (lift, AUC, sensitivity, specificity), or leaf sums summed over every
// leaf (no running sums, or a training weight that is not positive).
bool history_reads_tree(const ModelContext* model);

// The leaf sums of the history rows as running sums per tree: each row
// changes them by the leaves the tree's last split made (its children take
// the place of the leaf they replace), kept exactly (frame/util/exact_sum.h)
// so that a row's sum is the exact sum over the tree's leaves rounded once,
// whatever splits came before. Made by the growth task beside the change
// pairs (GX_OUT_OF_MEMORY when it cannot be had) and released with them;
// used only in serial parts.
GxStatus make_history_leaf_sums(ModelContext* model);
void release_history_leaf_sums(ModelContext* model);

// Tree t's leaf sums into the history row being filled (its block written
// by write_history_block): in the first pass every leaf of the tree at
// `root` is counted afresh, later the children of `split`, the node split
// since the row before (nothing when it is null or a leaf: the tree is as
// it was). Without the running sums (none made, or a training weight that
// is not positive, where the sums stop at the first leaf) the block is
// summed over every leaf as it stands. GX_OUT_OF_MEMORY when a tree's
// table of leaves cannot grow.
GxStatus write_history_leaf_sums(ModelContext* model, std::int32_t tree, std::int32_t pass,
                                 TreeNode* root, const TreeNode* split);

// Tree t's running leaf sums into the history row being filled, without a
// tree: `restart` clears them first (the first pass), then each of
// `leaves`, standing for a leaf of the tree at its key, is counted (the
// children of the node split since the row before). Only where the sums
// follow the walk (history_reads_tree is false); GX_OUT_OF_MEMORY when the
// table of leaves cannot grow.
GxStatus write_history_leaves(ModelContext* model, std::int32_t tree, bool restart,
                              std::span<TreeNode> leaves);

// Asks for the memory of tree t's running leaf sums that a leaf at `key`
// takes when it is counted (nothing without running sums): the replay asks
// for the key of the leaf it splits next, whose last child takes it over.
void ask_for_history_leaf(const ModelContext* model, std::int32_t tree, std::int32_t key);

// Room made at once for `rows` more history rows (the table then never
// grows while they are counted) and, in each tree's running leaf sums, for
// the keys below its registry count: a replay that knows how far the
// history goes takes the memory in one block each rather than growing it
// as the rows come. GX_OUT_OF_MEMORY leaves the table as it was.
GxStatus reserve_history(ModelContext* model, std::int32_t rows);

// Counts the row just written; when the table is then full it grows
// (grow_sequence_table), keeping every row (GX_OUT_OF_MEMORY when it
// cannot; the table is then unchanged apart from the count).
GxStatus count_history_row(ModelContext* model);

}  // namespace gx
