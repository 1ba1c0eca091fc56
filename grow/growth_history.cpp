/*
 * Fills the growth history, a table with one row per pass and, in a row, one block of metric
 * columns per tree. Workers write the blocks of their own trees, which history_share keeps apart.
 * Metrics that add up over leaves can come from running sums kept per tree across passes, which a
 * later step writes into blocks already filled. Counting the row comes last: it moves row_count
 * on, which every block address is computed from, and may reallocate the table. Until then nothing
 * may keep a block pointer across it or still be writing.
 */
#include "grow/growth_history.h"

#include <algorithm>
#include <limits>
#include <new>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "grow/sequence_layout.h"
#include "tree/confusion.h"
#include "tree/leaf_sums.h"
#include "tree/metrics.h"
#include "tree/ranked.h"
#include "tree/ranked_index.h"
#include "tree/roc.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

TreeNode* tree_root_of(const ModelContext* model, std::int32_t tree) {
  if (model->trees == nullptr || model->trees[tree] == nullptr) return nullptr;
  return model->trees[tree]->root;
}

// Training lift: the event rate of the best-ranked leaves up to the lift
// depth over the event rate of all training rows; missing without events.
// The rate comes from the tree's ranked index where it gives the walk's own
// bits (exact, in training sums), else from a walk along the list.
double training_lift(const ModelContext* model, std::int32_t tree, const TreeNode* root,
                     const RankedIndex* ranked) {
  const std::int32_t cells = model->cells_per_entry;
  const std::int32_t event = model->event_level;
  if (model->target_level_count < 0 || root->train_sums == nullptr || event < 0 ||
      event >= cells) {
    return kMissing;
  }
  // An unsplit root holds one row of sums and a split root one row per child, so the events of all
  // training rows are the event cell added over those rows.
  const std::int32_t rows = root->is_leaf != 0 ? 1 : root->child_count;
  double events = 0.0;
  for (std::int32_t r = 0; r < rows; ++r) {
    events += root->train_sums[static_cast<std::int64_t>(r) * cells + event];
  }
  // Written as a negated test so that NaN is turned away as well as zero, before events becomes a
  // divisor.
  if (!(events > 0.0)) return kMissing;
  const TreeNode* first = model->leaf_lists != nullptr ? model->leaf_lists[tree] : nullptr;
  const double depth = lift_depth_for_role(model->lift_depth_weights, DataRole::ROLE_TRAINING);
  const bool indexed = ranked != nullptr && ranked->exact() &&
                      ranked->role() == DataRole::ROLE_TRAINING;
  const double lift = indexed ? ranked->rate(depth)
                              : lift_at_depth(nullptr, nullptr, 0, nullptr, 0, first, cells,
                                              event, depth, DataRole::ROLE_TRAINING);
  // With 30 events in a total weight of 100 the base rate is 0.3, so a rate of 0.6 down to the
  // lift depth gives a lift of 2.
  return lift / (events / model->weight_sums[0]);
}

// The slots may be null, as when the running sums are started: the block they are written to
// changes with each row and is handed over at writing time.
MetricContext training_leaf_context(const ModelContext* model, double* slots) {
  return {{model->cells_per_entry, model->target_level_count < 0, model->params.metrics},
          slots, model->weight_sums[0], 0, DataRole::ROLE_TRAINING};
}

// The leaf sums of a block summed over every leaf of the tree as it stands
// (the slots start at 0); without a leaf-additive metric asked for nothing.
void sum_every_leaf(const ModelContext* model, TreeNode* root, double* block) {
  // The walk adds into the block rather than setting it, so a second call on the same block
  // without zeroing it would double the sums.
  if ((model->params.metrics & LEAF_ADDITIVE_METRICS) == 0 || root == nullptr) return;
  MetricContext context = training_leaf_context(model, block);
  for_each_leaf(root, &context, add_leaf_metrics);
}

// One tree's block: its columns in bit order, located by the layout.
class HistoryBlock {
 public:
  HistoryBlock(ModelContext* model, std::int32_t tree, std::int32_t pass, double* block,
               const RankedIndex* ranked, std::int32_t leaves)
      : model_(model), tree_(tree), pass_(pass), leaves_(leaves), block_(block), ranked_(ranked),
        layout_{model->params.metrics, model->params.max_branches, false, false} {}

  // Stops at the first metric that fails, leaving the later columns of the block as they were.
  GxStatus write() {
    for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
      if (((model_->params.metrics >> bit) & 1u) == 0) continue;
      const GxStatus s = write_bit(bit);
      if (s != GX_OK) return s;
    }
    // The leaf sums: running sums where the growth keeps them
    // (write_history_leaf_sums), else a walk over every leaf.
    if (model_->history_leaf_sums == nullptr) sum_every_leaf(model_, root(), block_);
    return GX_OK;
  }

 private:
  TreeNode* root() const { return tree_root_of(model_, tree_); }

  void put(std::int32_t bit, double value, std::int32_t branch = 0) {
    // A metric or branch whose column falls outside the block is dropped silently, which keeps a
    // write from reaching the next tree's block.
    const std::int64_t at = sequence_column(layout_, bit, DataRole::ROLE_TRAINING, branch);
    if (at >= 0 && at < model_->metric_columns) block_[at] = value;
  }

  // The pair's first or second value, or missing in the first pass.
  double change(std::int64_t pair, std::int32_t which) const {
    if (pass_ == 0 || model_->change_pairs == nullptr) return kMissing;
    // Pairs lie tree after tree, two doubles each. With max_branches 2 a tree has 4 pairs, so tree
    // 1, pair 3, second value is at 2 * (4 + 3) + 1 = 15.
    const std::int64_t base = static_cast<std::int64_t>(tree_) * change_pairs_per_tree(model_);
    return model_->change_pairs[2 * (base + pair) + which];
  }

  GxStatus write_bit(std::int32_t bit) {
    switch (static_cast<AssessmentMetric>(bit)) {
      case AssessmentMetric::METRIC_ITERATION: put(bit, pass_); break;
      case AssessmentMetric::METRIC_TREE_NUM: put(bit, tree_ + 1.0); break;
      case AssessmentMetric::METRIC_NUM_LEAVES:
        // A negative leaf count from the caller means it is not known, and the tree is asked
        // instead.
        put(bit, leaves_ >= 0 ? leaves_ : tree_leaf_count(root()));
        break;
      case AssessmentMetric::METRIC_LIFT: put(bit, training_lift(model_, tree_, root(), ranked_)); break;
      case AssessmentMetric::METRIC_CHANGE: put(bit, change(kChosenLeafPair, 0)); break;
      case AssessmentMetric::METRIC_CHANGE2: put(bit, change(kChosenLeafPair, 1)); break;
      case AssessmentMetric::METRIC_CCHANGE:
      case AssessmentMetric::METRIC_CCHANGE2: {
        const std::int32_t which = bit == static_cast<std::int32_t>(AssessmentMetric::METRIC_CCHANGE) ? 0 : 1;
        for (std::int32_t j = 0; j < model_->params.max_branches; ++j) {
          // Only branch 0 goes through first_child_pair; with three branches the columns read that
          // pair, then pair 1, then pair 2.
          put(bit, change(j == 0 ? first_child_pair(model_) : j, which), j);
        }
        break;
      }
      case AssessmentMetric::METRIC_FINAL_SUBTREE:
      case AssessmentMetric::METRIC_NODE_METRIC:
      case AssessmentMetric::METRIC_SUBTREE_METRIC:
      case AssessmentMetric::METRIC_CHOSEN_NODE_ID: put(bit, kMissing); break;
      case AssessmentMetric::METRIC_AUC: {
        double auc = kMissing;
        const GxStatus s = tree_auc(root(), &auc, nullptr, nullptr);
        // A failed computation still leaves missing in the column, not a half-made number, and the
        // status goes on to the caller.
        put(bit, s == GX_OK ? auc : kMissing);
        return s;
      }
      case AssessmentMetric::METRIC_SENSITIVITY:
      case AssessmentMetric::METRIC_SPECIFICITY: return rates();
      default: put(bit, 0.0); break;  // the leaf sums and the two times start at 0
    }
    return GX_OK;
  }

  // Sensitivity and specificity, computed once per block.
  GxStatus rates() {
    // Both metrics lead here and the first one fills both columns. Returning GX_OK the second time
    // hides no failure, since write() stops at the first bad status.
    if (have_rates_) return GX_OK;
    have_rates_ = true;
    double sensitivity = kMissing;
    double specificity = kMissing;
    const GxStatus s = confusion_sensitivity_specificity(root(), model_->event_level, &sensitivity,
                                                         &specificity, DataRole::ROLE_TRAINING,
                                                         nullptr);
    put(static_cast<std::int32_t>(AssessmentMetric::METRIC_SENSITIVITY), sensitivity);
    put(static_cast<std::int32_t>(AssessmentMetric::METRIC_SPECIFICITY), specificity);
    return s;
  }

  ModelContext* model_;
  std::int32_t tree_;
  std::int32_t pass_;
  std::int32_t leaves_;
  double* block_;
  const RankedIndex* ranked_;
  SequenceLayout layout_;
  bool have_rates_ = false;
};

}  // namespace

// The tree count is fixed when the record is made, so readers check an index against it as well as
// against the model's own count.
struct HistoryLeafSums {
  std::int32_t trees;
  std::int32_t reserved;
  LeafSums* tree;  // per tree, training rows
};

// Can be called again, since it drops the earlier sums first. With no leaf-additive metric or no
// history table it succeeds and leaves the model's pointer null, which makes the block writer walk
// the leaves instead.
GxStatus make_history_leaf_sums(ModelContext* model) {
  release_history_leaf_sums(model);
  if ((model->params.metrics & LEAF_ADDITIVE_METRICS) == 0 || model->growth_history.values == nullptr) {
    return GX_OK;
  }
  MemoryPool* pool = model->instance->pool;
  auto* h = pool_array<HistoryLeafSums>(pool, 1, ALLOC_ZERO);
  if (h == nullptr) return GX_OUT_OF_MEMORY;
  h->trees = std::max(model->tree_count, 0);
  h->tree = pool_array<LeafSums>(pool, std::max(h->trees, 1), ALLOC_ZERO);
  if (h->tree == nullptr) {
    pool_release(pool, h);
    return GX_OUT_OF_MEMORY;
  }
  for (std::int32_t t = 0; t < h->trees; ++t) {
    // Pool memory is only zeroed bytes, so the object is constructed in place before it is
    // started.
    new (&h->tree[t]) LeafSums{};
    start_leaf_sums(h->tree[t], pool, training_leaf_context(model, nullptr));
  }
  // Attached only when complete: a failed allocation above leaves the model with a null pointer,
  // not a partial record.
  model->history_leaf_sums = h;
  return GX_OK;
}

void release_history_leaf_sums(ModelContext* model) {
  HistoryLeafSums* h = model->history_leaf_sums;
  if (h == nullptr) return;
  // The per-tree sums go before the array that holds them, and the array before its record.
  for (std::int32_t t = 0; t < h->trees; ++t) release_leaf_sums(h->tree[t]);
  MemoryPool* pool = model->instance->pool;
  pool_release(pool, h->tree);
  pool_release(pool, h);
  model->history_leaf_sums = nullptr;
}

namespace {

// Tree t's running sums and its block of the history row being filled, or
// null where there is nothing to write.
LeafSums* running_sums(ModelContext* model, std::int32_t tree, double*& block) {
  HistoryLeafSums* h = model->history_leaf_sums;
  SubtreeSequenceTable& table = model->growth_history;
  const std::int64_t T = model->tree_count;
  const std::int64_t m = model->metric_columns;
  if (h == nullptr || table.values == nullptr || tree < 0 || tree >= T || tree >= h->trees ||
      m <= 0 || table.row_count >= table.row_capacity) {
    return nullptr;
  }
  // With 3 trees of 5 columns, tree 1 in row 2 starts at (2 * 3 + 1) * 5 = 35. write_history_block
  // must compute the same address, or sums and metrics would land in different blocks.
  block = table.values + (static_cast<std::int64_t>(table.row_count) * T + tree) * m;
  return &h->tree[tree];
}

}  // namespace

// Tells whether filling the row needs the trees themselves: either a metric is computed from the
// tree, or some tree's leaf sums cannot be kept as running sums and take a walk.
bool history_reads_tree(const ModelContext* model) {
  constexpr MetricMask walks = metric_bit(AssessmentMetric::METRIC_LIFT) |
                               metric_bit(AssessmentMetric::METRIC_AUC) |
                               metric_bit(AssessmentMetric::METRIC_SENSITIVITY) |
                               metric_bit(AssessmentMetric::METRIC_SPECIFICITY);
  const MetricMask mask = model->params.metrics;
  if ((mask & walks) != 0) return true;
  if ((mask & LEAF_ADDITIVE_METRICS) == 0 || model->growth_history.values == nullptr) return false;
  const HistoryLeafSums* h = model->history_leaf_sums;
  // Without running sums for every tree, at least one block is summed by walking its leaves.
  if (h == nullptr || h->trees < model->tree_count) return true;
  for (std::int32_t t = 0; t < h->trees; ++t) {
    if (!leaf_sums_follow_walk(h->tree[t])) return true;
  }
  return false;
}

// Feeds the running sums from leaves handed over directly, without reading a tree. It writes
// nothing and returns GX_OK where the sums cannot follow the walk, a case history_reads_tree
// reports as true.
GxStatus write_history_leaves(ModelContext* model, std::int32_t tree, bool restart,
                              std::span<TreeNode> leaves) {
  double* block = nullptr;
  LeafSums* sums = running_sums(model, tree, block);
  if (sums == nullptr || !leaf_sums_follow_walk(*sums)) return GX_OK;
  // A restart recounts from a null root, so the sums begin without leaves and hold just the ones
  // given here.
  bool ok = !restart || recount_leaf_sums(*sums, nullptr);
  for (std::size_t c = 0; c < leaves.size() && ok; ++c) ok = count_leaf_in_sums(*sums, &leaves[c]);
  if (!ok) return GX_OUT_OF_MEMORY;
  write_leaf_sums(*sums, block);
  return GX_OK;
}

// Must run after write_history_block for the same tree and row, since that call puts 0 in these
// columns. The whole tree is counted in pass 0; later passes count only the children of the node
// split last, so no pass may be skipped.
GxStatus write_history_leaf_sums(ModelContext* model, std::int32_t tree, std::int32_t pass,
                                 TreeNode* root, const TreeNode* split) {
  double* block = nullptr;
  LeafSums* running = root != nullptr ? running_sums(model, tree, block) : nullptr;
  if (running == nullptr) return GX_OK;
  LeafSums& sums = *running;
  // Sums that cannot follow the walk are taken afresh from every leaf, added onto the zeros the
  // block writer left.
  if (!leaf_sums_follow_walk(sums)) {
    sum_every_leaf(model, root, block);
    return GX_OK;
  }
  bool ok = true;
  if (pass == 0) {
    ok = recount_leaf_sums(sums, root);
  } else if (split != nullptr && split->is_leaf == 0) {
    // The leaf split is the record of its last child: its key counts the
    // child from now on.
    for (std::uint32_t c = 0; c < split->child_count && ok; ++c) {
      TreeNode* child = split->children[c];
      if (child->is_leaf != 0) ok = count_leaf_in_sums(sums, child);
    }
  }
  if (!ok) return GX_OUT_OF_MEMORY;
  write_leaf_sums(sums, block);
  return GX_OK;
}

void ask_for_history_leaf(const ModelContext* model, std::int32_t tree, std::int32_t key) {
  const HistoryLeafSums* h = model->history_leaf_sums;
  // A request without running sums, or for a tree outside them, is ignored, so callers need not
  // test for either.
  if (h != nullptr && tree >= 0 && tree < h->trees) ask_for_leaf_key(h->tree[tree], key);
}

std::int64_t change_pairs_per_tree(const ModelContext* model) {
  // This is the stride of change_pairs between trees, so code that fills the array must use the
  // same value as the reader. A negative branch limit counts as 0.
  return static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 2;
}

TreeShare history_share(std::int32_t trees, std::int32_t workers, std::int32_t index) {
  if (trees <= 0 || workers <= 0 || index < 0 || index >= workers) return {0, 0};
  const std::int32_t q = trees / workers;
  const std::int32_t r = trees % workers;
  // The first r workers take one tree more. For 10 trees and 4 workers, q and r are both 2, and
  // the shares are 0 to 3, 3 to 6, 6 to 8 and 8 to 10, ends excluded. With fewer trees than
  // workers the last shares are empty.
  const std::int32_t first = index < r ? index * q + index : index * q + r;
  return {first, first + q + (index < r ? 1 : 0)};
}

GxStatus write_history_block(ModelContext* model, std::int32_t tree, std::int32_t pass,
                             const RankedIndex* ranked, std::int32_t leaves) {
  SubtreeSequenceTable& table = model->growth_history;
  const std::int64_t T = model->tree_count;
  const std::int64_t m = model->metric_columns;
  // A tree without a root, or a full table, is no error: the block is left untouched.
  if (table.values == nullptr || tree < 0 || tree >= T || m <= 0 ||
      table.row_count >= table.row_capacity || tree_root_of(model, tree) == nullptr) {
    return GX_OK;
  }
  double* block = table.values + (static_cast<std::int64_t>(table.row_count) * T + tree) * m;
  return HistoryBlock(model, tree, pass, block, ranked, leaves).write();
}

namespace {

// The table with room for `capacity` rows (more than it has), the new rows
// zero-filled; GX_OUT_OF_MEMORY leaves it unchanged.
GxStatus resize_sequence_table(const ModelContext* model, SubtreeSequenceTable& table,
                               std::int64_t row_doubles, std::int64_t capacity) {
  if (row_doubles > 0) {
    const auto limit = static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / 8);
    // Dividing the limit tests the size without forming capacity * row_doubles, which could itself
    // overflow.
    if (capacity > limit / row_doubles) return GX_OUT_OF_MEMORY;
    MemoryPool* pool = model->instance->pool;
    const auto bytes = static_cast<std::size_t>(capacity * row_doubles) * sizeof(double);
    // The result is held apart from table.values until it is known to be good, because a failed
    // realloc leaves the old array in place and the table must still point to it.
    auto* values = static_cast<double*>(pool->realloc(pool, table.values, bytes));
    if (values == nullptr) return GX_OUT_OF_MEMORY;
    // Needs the old row_capacity, so that field is updated last. Going from 100 to 150 rows of 15
    // doubles zeroes entries 1500 to 2249.
    const std::int64_t old_doubles = static_cast<std::int64_t>(table.row_capacity) * row_doubles;
    std::fill(values + old_doubles, values + capacity * row_doubles, 0.0);
    table.values = values;
  }
  table.row_capacity = static_cast<std::int32_t>(capacity);
  return GX_OK;
}

std::int64_t history_row_doubles(const ModelContext* model) {
  // Has to match the row stride of the block addresses, tree count times metric columns.
  return static_cast<std::int64_t>(std::max(model->tree_count, 0)) * std::max(model->metric_columns, 0);
}

}  // namespace

GxStatus grow_sequence_table(const ModelContext* model, SubtreeSequenceTable& table,
                            std::int64_t row_doubles) {
  // By half the rows held, at least kHistoryRowGrowth: a table of n rows
  // then moves O(n) numbers over its growth, not O(n^2 / kHistoryRowGrowth).
  const std::int32_t step = std::max(kHistoryRowGrowth, table.row_capacity / 2);
  // Tested before adding, because the new capacity has to fit the 32-bit row_capacity.
  if (table.row_capacity > std::numeric_limits<std::int32_t>::max() - step) {
    return GX_OUT_OF_MEMORY;
  }
  return resize_sequence_table(model, table, row_doubles, static_cast<std::int64_t>(table.row_capacity) + step);
}

GxStatus reserve_history(ModelContext* model, std::int32_t rows) {
  SubtreeSequenceTable& table = model->growth_history;
  if (table.values == nullptr || rows < 1) return GX_OK;
  // Room past the last row counted: counting it leaves the table unfilled.
  const std::int64_t capacity = static_cast<std::int64_t>(table.row_count) + rows + 1;
  // The sum is formed in 64 bits, so it can be compared with the 32-bit limit without wrapping.
  if (capacity > std::numeric_limits<std::int32_t>::max()) return GX_OUT_OF_MEMORY;
  if (capacity > table.row_capacity) {
    const GxStatus status = resize_sequence_table(model, table, history_row_doubles(model), capacity);
    if (status != GX_OK) return status;
  }
  HistoryLeafSums* h = model->history_leaf_sums;
  for (std::int32_t t = 0; h != nullptr && t < h->trees && t < model->tree_count; ++t) {
    const TreeHeader* tree = model->trees != nullptr ? model->trees[t] : nullptr;
    // Room for the present leaves' keys is reserved too. Failing here can leave the table already
    // enlarged, which does no harm to the rows it holds.
    if (tree != nullptr && !reserve_leaf_keys(h->tree[t], tree->leaf_count)) return GX_OUT_OF_MEMORY;
  }
  return GX_OK;
}

GxStatus count_history_row(ModelContext* model) {
  SubtreeSequenceTable& table = model->growth_history;
  if (table.values == nullptr) return GX_OK;
  ++table.row_count;
  // The table grows as soon as it is full, so the next row exists before any worker writes to it.
  // If growing fails, row_count equals row_capacity and the block writers skip their work.
  if (table.row_count < table.row_capacity) return GX_OK;
  return grow_sequence_table(model, table, history_row_doubles(model));
}

}  // namespace gx
