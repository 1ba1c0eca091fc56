// A split search made by hand: a ModelContext with its input arrays, bare
// worker records (the search holds no meeting, so the test calls it for
// each worker in turn), trees made by the tree store, node tables filled
// entry by entry, and every buffer sized by the rules the growth pass
// follows, exactly, so that AddressSanitizer sees any read past them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "data/model.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "grow/split_search.h"
#include "host/host.h"
#include "search_buffers.h"
#include "tree/store.h"

namespace search_test {

// One input as a test describes it.
struct InputDef {
  bool interval = false;
  // Read for class inputs only. The constructor stores -1 for an interval input, whose level rows
  // are the model's bins.
  std::int32_t levels = 3;  // class input: level rows L, the missing level included
  double lo = 0.0;          // interval input: its range
  double hi = 1.0;
  bool ordinal = false;
};

inline InputDef class_input(std::int32_t level_rows, bool ordinal = false) {
  return {false, level_rows, 0.0, 0.0, ordinal};
}
inline InputDef interval_input(double lo, double hi) { return {true, 0, lo, hi, false}; }

// The calls go in order: construct, adjust params() and the instance, split trees and pick nodes
// with use_node, prepare(), fill table cells, run(), then read best() and candidate(). The model
// holds raw pointers into this object's own vectors, so those vectors must keep their storage once
// wired.
class SearchModel {
 public:
  // target_levels K > 0: a class target; -1: an interval target. One tree
  // per criterion, or one per criterion and input when per_input is set.
  SearchModel(std::vector<InputDef> inputs, std::int32_t target_levels, std::int32_t bins,
              std::vector<std::uint32_t> criteria, bool per_input = false)
      : inputs_(std::move(inputs)) {
    // Engine workers may be running and reading the kernel reference: write
    // it only when it is not already ours.
    if (gx::kernel() != host::services()) gx::set_kernel(host::services());
    // Counted from the member, because the constructor's parameter has been moved from by now.
    const auto count = static_cast<std::int32_t>(inputs_.size());
    for (const InputDef& d : inputs_) {
      storage_.push_back(d.interval ? gx::STORAGE_DOUBLE : gx::STORAGE_BYTE);
      levels_.push_back(d.interval ? -1 : d.levels);
      // Four doubles per input with the range in the first two, the places set_stats() overwrites.
      stats_.insert(stats_.end(), {d.lo, d.hi, 0.0, 0.0});
      ordinal_.push_back(d.ordinal ? 1 : 0);
    }
    unusable_.assign(inputs_.size(), 0);
    has_missing_.assign(inputs_.size(), 0);
    // Criteria vary fastest. With two criteria and per_input set, tree 3 gets criterion 3 % 2 = 1
    // and input 3 / 2 = 1.
    for (std::size_t t = 0; t < criteria.size() * (per_input ? inputs_.size() : 1); ++t) {
      criterion_.push_back(criteria[t % criteria.size()]);
      if (per_input) tree_input_.push_back(static_cast<std::int32_t>(t / criteria.size()));
    }
    instance_.params.grid_rank = -1;
    instance_.params.interval_target = target_levels < 0 ? 1 : 0;
    auto& m = model_;
    m.instance = &instance_;
    auto& p = m.params;
    p.max_depth = -1;
    p.max_branches = 2;
    p.bins = bins;
    p.input_count = count;
    p.missing_policy = 2;
    p.min_branch_weight = 0.0;
    p.min_level_count = 0.0;
    p.exhaustive_limit = 1000000;
    p.merge_limit = 1000000;
    p.search_method = 3;
    p.score_code = 7;
    p.sir_weight = 0.5;
    p.min_impurity = 0.0;
    p.missing_criterion = 5;
    p.significance = -100.0;
    // The vectors wired from here on were filled above. Growing one later could move its storage
    // and leave the model with a stale pointer.
    p.ordinal_inputs = ordinal_.data();
    m.tree_count = static_cast<std::int32_t>(criterion_.size());
    m.tree_criterion = criterion_.data();
    m.tree_input = per_input ? tree_input_.data() : nullptr;
    m.target_level_count = target_levels < 0 ? -1 : target_levels;
    // An interval entry holds the four moments add_value() fills; a class entry holds one weight
    // per target level.
    m.cells_per_entry = target_levels < 0 ? 4 : target_levels;
    m.input_levels = levels_.data();
    m.input_stats = stats_.data();
    m.input_storage = storage_.data();
    m.input_unusable = unusable_.data();
    m.input_has_missing = has_missing_.data();
    m.event_level = 0;
    const auto slots = static_cast<std::size_t>(m.tree_count);
    ranges_.resize(2 * slots);
    // Each slot has a pair of numbers, at first 0 and the position count. positions() looks at
    // tree_input, so this must follow its assignment above.
    for (std::size_t s = 0; s < slots; ++s) {
      ranges_[2 * s] = 0;
      ranges_[2 * s + 1] = static_cast<std::int32_t>(positions());
    }
    m.search_ranges = ranges_.data();
    trees_.assign(slots, nullptr);
    nodes_.assign(slots, nullptr);
    // A fresh tree is a single leaf, which is searched as one child.
    child_counts_.assign(slots, 1);
    done_.assign(slots, 0);
    for (std::size_t s = 0; s < slots; ++s) {
      trees_[s] = gx::create_tree(target_levels < 0 ? gx::TARGET_KIND_INTERVAL
                                                    : gx::TARGET_KIND_CLASS,
                                  per_input ? tree_input_[s] : -1, m.cells_per_entry, 0, 0);
      nodes_[s] = trees_[s];
    }
  }

  // trees_ owns the trees, while nodes_ only points into them and is not freed.
  ~SearchModel() {
    for (gx::TreeNode*& t : trees_) {
      if (t != nullptr) gx::free_tree(&t);
    }
  }
  // A copy would point into the other object's vectors and free the same trees a second time.
  SearchModel(const SearchModel&) = delete;
  SearchModel& operator=(const SearchModel&) = delete;

  gx::ModelContext& model() { return model_; }
  gx::ModelParams& params() { return model_.params; }
  EngineInstance& instance() { return instance_; }
  bool interval_target() const { return model_.target_level_count < 0; }
  std::int32_t cells() const { return model_.cells_per_entry; }
  // With a tree per input, a slot searches only its own input, so it has one position. Otherwise
  // every input is a position.
  std::int64_t positions() const {
    return model_.tree_input != nullptr ? 1 : static_cast<std::int64_t>(inputs_.size());
  }
  // The position is ignored when each tree has its own input.
  std::int32_t input_at(std::int32_t slot, std::int64_t p) const {
    return model_.tree_input != nullptr ? model_.tree_input[slot] : static_cast<std::int32_t>(p);
  }
  // Bins are read from the parameters at each call. Changing them after prepare() would shift
  // index() away from the sizes the tables were allocated with.
  std::int64_t level_rows(std::int32_t input) const {
    return inputs_[static_cast<std::size_t>(input)].interval ? model_.params.bins
                                                             : levels_[static_cast<std::size_t>(input)];
  }

  void set_unusable(std::int32_t input) { unusable_[static_cast<std::size_t>(input)] = 1; }
  void set_has_missing(std::int32_t input) { has_missing_[static_cast<std::size_t>(input)] = 1; }
  void set_stats(std::int32_t input, double lo, double hi) {
    stats_[4 * static_cast<std::size_t>(input)] = lo;
    stats_[4 * static_cast<std::size_t>(input) + 1] = hi;
  }
  // Here i is 0 or 1, the two ends of the slot's pair.
  std::int32_t& range(std::int32_t slot, int i) { return ranges_[2 * static_cast<std::size_t>(slot) + i]; }
  std::vector<std::int32_t>& done() { return done_; }
  std::vector<std::uint8_t>& child_counts() { return child_counts_; }

  // ---- trees ----

  gx::TreeNode* root(std::int32_t slot) { return gx::tree_root(trees_[static_cast<std::size_t>(slot)]); }
  // A failed split is reported without stopping the test, and the null pointer still reaches the
  // caller.
  static gx::TreeNode* split_interval(gx::TreeNode* leaf, std::int32_t input,
                                      const std::vector<double>& cuts, bool separate_missing) {
    gx::TreeNode* node = gx::split_leaf_interval(leaf, {}, input, separate_missing ? 1 : 0, cuts);
    EXPECT_NE(node, nullptr);
    return node;
  }
  static gx::TreeNode* split_nominal(gx::TreeNode* leaf, std::int32_t input, std::uint8_t n,
                                     const std::vector<std::uint8_t>& map) {
    gx::TreeNode* node = gx::split_leaf_nominal(leaf, {}, input, n, map);
    EXPECT_NE(node, nullptr);
    return node;
  }
  // The node whose children (or itself, a leaf) the slot searches.
  void use_node(std::int32_t slot, gx::TreeNode* node) {
    // The node must belong to this slot's own tree, since the destructor frees each entry of
    // trees_ once. Choose it before filling cells, because index() packs them by the child count
    // set here.
    nodes_[static_cast<std::size_t>(slot)] = node;
    child_counts_[static_cast<std::size_t>(slot)] =
        node->is_leaf != 0 ? 1 : node->child_count;
    // The destructor frees through this pointer as it stands, so it is brought up to the root of
    // the tree that now holds the node.
    trees_[static_cast<std::size_t>(slot)] = gx::tree_root(node);
  }
  gx::TreeNode* node(std::int32_t slot) { return nodes_[static_cast<std::size_t>(slot)]; }

  // ---- node tables (worker 0's), by slot, position, child, level ----

  // Allocates the tables, the results and every buffer; call after the
  // model's parameters and the slots' nodes are final.
  void prepare(std::int32_t workers = 1) {
    const auto slots = static_cast<std::size_t>(model_.tree_count);
    // One child slot more than the branch limit, so 3 when max_branches is 2.
    const std::int64_t branch_slots = model_.params.max_branches + 1;
    tables_.assign(slots, {});
    table_ptrs_.assign(slots, nullptr);
    for (std::size_t s = 0; s < slots; ++s) {
      std::int64_t T = 0;
      for (std::int64_t p = 0; p < positions(); ++p) T += level_rows(input_at(static_cast<std::int32_t>(s), p));
      // Sized for the most children, whatever the node has. Inputs of 3 and 10 level rows, 2 cells
      // and 3 child slots take 13 * 2 * 3 = 78 doubles.
      tables_[s].assign(static_cast<std::size_t>(T * cells() * branch_slots), 0.0);
      table_ptrs_[s] = tables_[s].data();
    }
    results_.size_for(model_, positions());
    // Numbered levels can widen the scratch rows to four cells, so that instance parameter must be
    // set before this call.
    scratch_.size_for(model_, instance_.params.numbered_levels != 0);
    set_workers(workers);
  }

  // Needs at least one worker. It can be called again after prepare() to change the count: the
  // records start anew, but the tables and results keep their contents.
  void set_workers(std::int32_t workers) {
    workers_.assign(static_cast<std::size_t>(workers), gx::WorkerRecord{});
    for (std::int32_t w = 0; w < workers; ++w) {
      workers_[static_cast<std::size_t>(w)].index = w;
      workers_[static_cast<std::size_t>(w)].instance = &instance_;
    }
    // Only worker 0's record is given tables, so a search over several workers has its counts in
    // that one set.
    workers_[0].node_tables = table_ptrs_.data();
    instance_.workers = workers_.data();
    instance_.worker_count = workers;
  }

  // Index of an entry's cell k (target level, or moment) in the slot's table.
  std::size_t index(std::int32_t slot, std::int64_t p, std::int32_t child, std::int64_t level,
                    std::int32_t k) const {
    // off sums the level rows of the positions before p, and T those of the whole slot.
    std::int64_t off = 0, T = 0;
    for (std::int64_t q = 0; q < positions(); ++q) {
      const std::int64_t L = level_rows(input_at(slot, q));
      if (q < p) off += L;
      T += L;
    }
    const std::int64_t o = child_counts_[static_cast<std::size_t>(slot)];
    const std::int64_t L = level_rows(input_at(slot, p));
    // Entries run by position, then child, then level. With inputs of 3 and 10 level rows and two
    // children, position 1, child 1, level 4 is 3 * 2 + 1 * 10 + 4 = 20.
    const std::int64_t e = off * o + child * L + level;
    // An interval target keeps an entry's four moments side by side; a class target keeps a full
    // plane of entries per target level. For entry 20 above, cell 1 is at 20 * 4 + 1 = 81 or at 1
    // * 13 * 2 + 20 = 46.
    return static_cast<std::size_t>(interval_target() ? e * 4 + k : k * T * o + e);
  }
  double& cell(std::int32_t slot, std::int64_t p, std::int32_t child, std::int64_t level,
               std::int32_t k) {
    return tables_[static_cast<std::size_t>(slot)][index(slot, p, child, level, k)];
  }
  // Class target: weights of the target levels at one entry.
  void set_counts(std::int32_t slot, std::int64_t p, std::int32_t child, std::int64_t level,
                  const std::vector<double>& weights) {
    // Overwrites rather than adds, and target levels past the end of a shorter list keep their old
    // weights.
    for (std::size_t k = 0; k < weights.size(); ++k) {
      cell(slot, p, child, level, static_cast<std::int32_t>(k)) = weights[k];
    }
  }
  // Interval target: one row of weight w and target y added to an entry.
  void add_value(std::int32_t slot, std::int64_t p, std::int32_t child, std::int64_t level, double y,
                 double w = 1.0) {
    // A row with y = 3 and w = 2 adds 2, 6, 18 and 1. The last cell counts rows, whatever their
    // weight.
    cell(slot, p, child, level, 0) += w;
    cell(slot, p, child, level, 1) += w * y;
    cell(slot, p, child, level, 2) += w * y * y;
    cell(slot, p, child, level, 3) += 1.0;
  }

  // ---- running ----

  void run_worker(std::int32_t w) {
    // All workers use the one scratch, which works because they run one after another on the
    // calling thread.
    scratch_.search(&workers_[static_cast<std::size_t>(w)], &model_, child_counts_, nodes_, done_);
  }
  void run() {
    for (std::int32_t w = 0; w < instance_.worker_count; ++w) run_worker(w);
  }
  // Puts the sentinel back in the best values only; the candidates keep what the last run wrote.
  void reset_results() { results_.reset(); }

  std::int64_t x(std::int32_t slot, std::int64_t p, std::int32_t child) const {
    // Results are packed by the node's actual child count, as the tables are: position 2, child 1
    // of three children is entry 7.
    return p * child_counts_[static_cast<std::size_t>(slot)] + child;
  }
  double best(std::int32_t slot, std::int64_t p = 0, std::int32_t child = 0) const {
    return results_.best(static_cast<std::size_t>(slot))[static_cast<std::size_t>(x(slot, p, child))];
  }
  std::vector<double>& best_array(std::int32_t slot) { return results_.best(static_cast<std::size_t>(slot)); }
  gx::SplitCandidate& candidate(std::int32_t slot, std::int64_t p = 0, std::int32_t child = 0) {
    return results_.candidates(static_cast<std::size_t>(slot))[static_cast<std::size_t>(x(slot, p, child))];
  }
  std::vector<std::uint8_t> level_map(std::int32_t slot, std::int64_t p = 0, std::int32_t child = 0) {
    const gx::SplitCandidate& c = candidate(slot, p, child);
    const auto* bytes = static_cast<const std::uint8_t*>(c.values);
    // Reads the candidate's values as one byte each, which fits a split on a class input; cuts()
    // reads the same field as doubles for an interval input.
    return {bytes, bytes + c.value_count};
  }
  std::vector<double> cuts(std::int32_t slot, std::int64_t p = 0, std::int32_t child = 0) {
    const gx::SplitCandidate& c = candidate(slot, p, child);
    const auto* v = static_cast<const double*>(c.values);
    return {v, v + c.value_count};
  }
  // Branch row b of a candidate's table.
  std::vector<double> branch(std::int32_t slot, std::int64_t p, std::int32_t child, std::int32_t b) {
    const gx::SplitCandidate& c = candidate(slot, p, child);
    // The results reserve max_branches + 2 rows per candidate, so b may run from 0 to max_branches
    // + 1.
    const double* row = c.branch_sums + static_cast<std::size_t>(b) * static_cast<std::size_t>(cells());
    return {row, row + cells()};
  }

  static constexpr double kSentinel = SearchResults::kSentinel;

 private:
  std::vector<InputDef> inputs_;
  EngineInstance instance_{};
  gx::ModelContext model_{};
  std::vector<std::uint32_t> storage_;
  std::vector<std::int32_t> levels_;
  std::vector<double> stats_;
  std::vector<std::uint8_t> ordinal_;
  std::vector<std::uint8_t> unusable_;
  std::vector<std::uint8_t> has_missing_;
  std::vector<std::uint32_t> criterion_;
  std::vector<std::int32_t> tree_input_;
  std::vector<std::int32_t> ranges_;
  std::vector<gx::TreeNode*> trees_;
  std::vector<gx::TreeNode*> nodes_;
  std::vector<std::uint8_t> child_counts_;
  std::vector<std::int32_t> done_;
  std::vector<std::vector<double>> tables_;
  std::vector<double*> table_ptrs_;
  SearchResults results_;
  SearchScratch scratch_;
  std::vector<gx::WorkerRecord> workers_;
};

// A missing best value is distinct from kSentinel, which marks an entry not written since the
// results were sized or reset.
inline bool no_split(double v) { return gx::is_missing(v); }

}  // namespace search_test
