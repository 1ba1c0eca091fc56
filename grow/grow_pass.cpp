#include "grow/grow_pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>

#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/springsem.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/block_pieces.h"
#include "grow/block_route.h"
#include "grow/grid_exchange.h"
#include "grow/growth_history.h"
#include "grow/leaf_counts.h"
#include "grow/node_kernels.h"
#include "grow/node_stats.h"
#include "grow/node_rows.h"
#include "grow/pass_exchange.h"
#include "grow/row_route.h"
#include "grow/search_counts.h"
#include "grow/split_order.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "grow/surrogate_rules.h"
#include "grow/surrogate_search.h"
#include "tree/ranked.h"
#include "tree/split_choice.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Pieces of a worker's rows for the shared routing: enough that a worker on
// a slower processor hands the end of its share to the others, few enough
// that a piece's walk along its chain costs nothing next to its routing.
constexpr std::int64_t kRoutePiecesPerWorker = 8;

// Splitting several leaves of a tree per pass: the node slots of a pass are
// as many as fit in this much memory on a worker (each slot has a table of
// the tree's level rows per child slot on every worker, and its split
// candidates on the first), at most kMostNodeSlots. Tens of slots already
// take a deep tree in tens of passes.
constexpr std::int64_t kNodeSlotTableBytes = std::int64_t{16} << 20;
constexpr std::int64_t kMostNodeSlots = 64;
// Where the split search may count a slot's rows itself (grow/search_counts.h),
// a slot needs a table only where its rows are many, and the slots are as
// many as their candidates allow: the tables are then as many as fit in this
// much memory over all the workers (their share of it each), the rest of a
// pass's slots counted by the search. (A depth-10 tree over 28 inputs of 256
// bins on 10^6 rows and 8 workers: 9 tables a worker against 46.)
constexpr std::int64_t kSharedTableBytes = std::int64_t{24} << 20;
// Where the model's sums are exact the tables every worker fills hold
// fixed-point numbers, twice the size of doubles, in half the memory: the
// first touch of their pages, their clearing and their merging then cost
// less than the passes that fewer slots add. (A depth-10 tree over 28
// inputs of 64 bins on 10^6 rows and 8 workers takes 22 slots instead of
// 64, and grows in about the time of the same tree with plain sums,
// against 1.2 to 1.3 times that with 64 slots.)
constexpr std::int64_t kFixedSlotTableBytes = kNodeSlotTableBytes / 2;

// What every step of the task reads of the model, worked out once.
struct Shape {
  std::int32_t trees = 0;     // T
  // K: the node slots of a pass (T, each tree's slot, unless `several`).
  std::int64_t node_slots = 0;
  // A pass may split several leaves of a tree (split_order.h): a process
  // that splits alone, without a leaf limit and without surrogate rules.
  bool several = false;
  std::int64_t positions = 0; // h
  std::int64_t slots = 0;     // B: child slots per node
  std::int64_t cells = 0;     // C
  bool interval = false;      // an interval target
  std::int64_t max_levels = 1;        // the largest level rows of an input
  std::int64_t max_class_levels = 1;  // the largest level rows of a class input
  // The split search may count slots itself: a process that holds every
  // row (it merges the tables item by item), without surrogate rules, whose
  // sums are exact in any order.
  bool search_counts = false;
  // The node tables each worker holds: one per slot, or where a pass splits
  // several leaves and the search may count slots, as many as fit
  // kSharedTableBytes, each slot counted in the tables taking one in turn.
  std::int64_t table_slots = 0;
  // The most a slot counted in the tables may take on a worker.
  std::int64_t table_bytes = 0;
  bool decides = true;        // this process makes the choices and splits
  bool history = false;       // this process writes the growth history
  bool surrogates = false;    // surrogate rules are asked for
};

Shape shape_of(const ModelContext* model, bool decides, bool splits_alone, NodeCounting counting) {
  Shape s;
  s.trees = std::max(model->tree_count, 0);
  s.positions = slot_positions(model);
  s.slots = static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
  s.cells = slot_cells_per_entry(model);
  s.interval = model->target_level_count < 0;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) {
    const std::int64_t L = input_level_rows(model, i);
    s.max_levels = std::max(s.max_levels, L);
    if (model->input_storage[i] != STORAGE_DOUBLE) s.max_class_levels = std::max(s.max_class_levels, L);
  }
  s.decides = decides;
  s.history = s.decides && model->growth_history.values != nullptr;
  s.surrogates = model->params.max_surrogates > 0;
  s.node_slots = s.trees;
  // Exact sums keep the workers' tables unless the search is asked to count:
  // at a million rows and eight workers the search's own counting of their
  // fixed-point cells costs the growth about twice the tables' time.
  const bool search_counts_by_cost = counting == NodeCounting::by_cost && model->fixed_scale.exact == 0;
  s.search_counts = decides && splits_alone && !s.surrogates && SearchCounts::model_allows(model) &&
                    (counting == NodeCounting::by_search || search_counts_by_cost);
  const std::int64_t workers = std::max<std::int64_t>(model->instance->worker_count, 1);
  s.table_bytes = s.search_counts ? kSharedTableBytes / workers : std::numeric_limits<std::int64_t>::max();
  s.several = decides && splits_alone && !s.surrogates && model->params.leaf_limit < 0 && s.trees > 0;
  if (s.several) {
    std::int64_t level_rows = 1;
    for (std::int32_t t = 0; t < s.trees; ++t) {
      std::int64_t S = 0;
      for (std::int64_t p = 0; p < s.positions; ++p) S += input_level_rows(model, input_at_position(model, t, p));
      level_rows = std::max(level_rows, S);
    }
    // A slot's node table on each worker, and its candidates (each with a
    // level map) and best values on worker 0.
    const bool exact = model->fixed_scale.exact != 0;
    const std::int64_t table_bytes =
        node_table_layout(model, level_rows, s.slots).size() *
        static_cast<std::int64_t>(exact ? sizeof(FixedCell) : sizeof(double));
    const std::int64_t candidate_bytes =
        s.positions * s.slots *
        (std::max(s.max_class_levels, 8 * (s.slots - 1)) + 16 * s.slots + 8 * (s.slots + 1) * s.cells + 64);
    const std::int64_t budget = exact ? kFixedSlotTableBytes : kNodeSlotTableBytes;
    // Slots the search counts need no table.
    const std::int64_t fit =
        budget / std::max<std::int64_t>((s.search_counts ? 0 : table_bytes) + candidate_bytes, 1);
    // No more than the leaves a tree of the depth limit can split at once.
    std::int64_t widest = kMostNodeSlots;
    if (model->params.max_depth >= 1) {
      widest = 1;
      for (std::int32_t d = 1; d < model->params.max_depth && widest < kMostNodeSlots; ++d) {
        widest *= std::max<std::int64_t>(s.slots - 1, 2);
      }
    }
    s.node_slots = std::max<std::int64_t>(
        s.trees, std::min({fit, s.trees * std::min(widest, kMostNodeSlots), kMostNodeSlots}));
    s.several = s.node_slots > s.trees;
    s.table_slots = s.node_slots;
    if (s.several && s.search_counts) {
      // None where a slot's table is more than its share: the search then
      // counts every slot.
      s.table_slots = table_bytes > s.table_bytes
                          ? 0
                          : std::clamp<std::int64_t>(s.table_bytes / std::max<std::int64_t>(table_bytes, 1),
                                                     s.trees, s.node_slots);
    }
    return s;
  }
  s.table_slots = s.node_slots;
  return s;
}

bool better_value(std::uint32_t criterion, double v, double than) {
  return criterion_is_p_value(criterion) ? v < than : v > than;
}

// Whether the best-leaf pick may choose the leaf: a usable choice, above
// the depth limit, and significant where the criterion is a p-value.
bool may_split(const TreeNode* leaf, const ModelParams& p, bool smallest) {
  const SplitChoice* choice = leaf->split_choice;
  if (choice == nullptr || is_no_value(choice->worth) || choice->kind < 0) return false;
  if (p.max_depth >= 0 && leaf->depth >= p.max_depth) return false;
  return !(smallest && choice->worth > p.significance);
}

// The child node c of a node this pass examines (a leaf is its own child).
TreeNode* child_of(TreeNode* node, std::int64_t c) {
  if (node->is_leaf != 0) return node;
  return node->children[c];
}

// The model state that worker 0 makes at the start and frees at the end:
// the search ranges, the best values, the candidates with their arrays and
// the change pairs (what the exchange keeps beside them, it makes itself).
class ModelState {
 public:
  ModelState(ModelContext* model, const Shape& shape, MemoryPool* pool)
      : model_(model), shape_(shape), pool_(pool) {}
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;
  ~ModelState() { release(); }

  GxStatus make() {
    made_ = true;
    const std::int64_t T = shape_.node_slots;
    const std::int64_t per_tree = shape_.positions * shape_.slots;
    model_->pass_slot_trees = nullptr;
    model_->pass_slot_count = 0;
    model_->split_order = nullptr;
    if (shape_.several) {
      if (make_split_order(pool_, shape_.trees, static_cast<std::int32_t>(T), order_) != GX_OK) {
        return GX_OUT_OF_MEMORY;
      }
      model_->split_order = &order_;
    }
    model_->search_ranges = pool_array<std::int32_t>(pool_, 2 * T, ALLOC_ZERO);
    if (model_->search_ranges == nullptr) return GX_OUT_OF_MEMORY;
    if (make_value_tables(pool_, T, per_tree, model_->best_values) != GX_OK) return GX_OUT_OF_MEMORY;
    auto** candidates = pool_array<SplitCandidate*>(pool_, T, ALLOC_ZERO);
    model_->split_candidates = candidates;
    if (candidates == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int64_t t = 0; t < T; ++t) {
      candidates[t] = pool_array<SplitCandidate>(pool_, per_tree, ALLOC_ZERO);
      if (candidates[t] == nullptr) return GX_OUT_OF_MEMORY;
      if (!make_candidate_arrays(candidates[t], per_tree)) return GX_OUT_OF_MEMORY;
    }
    if (shape_.history) {
      const std::int64_t doubles = 2 * shape_.trees * change_pairs_per_tree(model_);
      model_->change_pairs = pool_array<double>(pool_, doubles, 0);
      if (model_->change_pairs == nullptr) return GX_OUT_OF_MEMORY;
      std::fill_n(model_->change_pairs, doubles, kMissing);
    }
    return GX_OK;
  }

  void release() {
    if (!made_) return;
    made_ = false;
    const std::int64_t T = shape_.node_slots;
    release_split_order(model_, order_);
    model_->split_order = nullptr;
    model_->pass_slot_trees = nullptr;
    model_->pass_slot_count = 0;
    pool_release(pool_, model_->change_pairs);
    pool_release(pool_, model_->search_ranges);
    release_value_tables(pool_, model_->best_values, T);
    SplitCandidate** candidates = model_->split_candidates;
    for (std::int64_t t = 0; candidates != nullptr && t < T; ++t) {
      // The arrays of a slot's candidates are one block, from the first.
      if (candidates[t] != nullptr) pool_release(pool_, candidates[t][0].values);
      pool_release(pool_, candidates[t]);
    }
    pool_release(pool_, candidates);
    model_->change_pairs = nullptr;
    model_->search_ranges = nullptr;
    model_->split_candidates = nullptr;
  }

 private:
  // A candidate's arrays, as large as the searches may fill them (the
  // surrogate search uses the first entry of each input position, with a
  // child map).
  // The arrays of a slot's `count` candidates, cut from one zeroed block
  // (whose start is the first candidate's values): a model grown with
  // several node slots has thousands of candidates.
  bool make_candidate_arrays(SplitCandidate* candidates, std::int64_t count) {
    const std::int64_t b = shape_.slots - 1;
    const auto round = [](std::int64_t bytes) { return (bytes + 15) / 16 * 16; };
    const std::int64_t values = round(std::max(shape_.max_class_levels, 8 * b));
    const std::int64_t branch = round(shape_.slots * (shape_.interval ? sizeof(double) : sizeof(std::int32_t)));
    const std::int64_t sums = round((b + 2) * shape_.cells * std::int64_t{sizeof(double)});
    const std::int64_t remap = shape_.surrogates ? round(shape_.slots) : 0;
    const std::int64_t each = values + branch + sums;
    auto* block = pool_array<std::uint8_t>(pool_, count * each + shape_.positions * remap, ALLOC_ZERO);
    if (block == nullptr) return false;
    std::uint8_t* at = block;
    for (std::int64_t i = 0; i < count; ++i) {
      SplitCandidate& c = candidates[i];
      c.values = at;
      if (shape_.interval) {
        c.branch_means = reinterpret_cast<double*>(at + values);
      } else {
        c.branch_levels = reinterpret_cast<std::int32_t*>(at + values);
      }
      c.branch_sums = reinterpret_cast<double*>(at + values + branch);
      at += each;
    }
    // The surrogate search uses the first entry of each input position.
    for (std::int64_t i = 0; remap > 0 && i < shape_.positions && i < count; ++i) {
      candidates[i].remap = at;
      at += remap;
    }
    return true;
  }

  ModelContext* model_;
  const Shape& shape_;
  MemoryPool* pool_;
  SplitOrder order_;
  bool made_ = false;
};

// The visitor record of take_eligible_leaf: the leaves of `tree` that may be
// split go into the slots from `count` on, while there is room.
struct EligibleLeaves {
  const ModelContext* model;
  TreeNode** slots;
  std::int32_t* slot_trees;
  std::int32_t tree;
  std::int32_t room;
  std::int32_t count;
};

std::int32_t take_eligible_leaf(TreeNode* leaf, void* data) {
  auto* e = static_cast<EligibleLeaves*>(data);
  const bool smallest = criterion_is_p_value(e->model->tree_criterion[e->tree]);
  if (!may_split(leaf, e->model->params, smallest)) return 0;
  e->slots[e->count] = leaf;
  e->slot_trees[e->count] = e->tree;
  ++e->count;
  return e->count < e->room ? 0 : 1;
}

// The split search's level rows and their running sums (grow/split_search.h):
// as many rows as a pass's searches read at once, grown when a pass needs
// more. Written before they are read, they are not cleared: a search over
// few rows touches only the pages it uses.
class SearchRows {
 public:
  bool fit(MemoryPool* pool, std::int64_t rows, std::int64_t row_cells) {
    if (rows <= rows_) return true;
    work_.release();
    level_.release();
    rows_ = 0;
    if (!work_.make(pool, rows * row_cells, 0) || !level_.make(pool, 2 * rows * row_cells, 0)) return false;
    rows_ = rows;
    return true;
  }
  std::span<double> work() const { return work_.span(); }
  std::span<double> level() const { return level_.span(); }

 private:
  PoolBlock<double> work_;
  PoolBlock<double> level_;
  std::int64_t rows_ = 0;
};

// One worker's run of the task, with this worker's exchange of its process.
template <PassExchange Exchange>
class GrowWorker {
 public:
  GrowWorker(WorkerRecord* worker, ModelContext* model, const GrowProbe* probe, Exchange& exchange)
      : worker_(worker), model_(model), instance_(worker->instance), exchange_(exchange),
        shape_(shape_of(model, exchange.decides(), exchange.splits_alone(),
                        probe != nullptr ? probe->counting : NodeCounting::by_cost)),
        state_(model, shape_, worker->work_pool), probe_(probe) {
    active().fetch_add(1);
  }
  GrowWorker(const GrowWorker&) = delete;
  GrowWorker& operator=(const GrowWorker&) = delete;
  ~GrowWorker() {
    // Nothing is freed before every worker has left the task: after an
    // abort a worker unwinds from its wait while the one in a serial part
    // may still read the other workers' tables and the shared state (every
    // aborted worker leaves at its next wait, so this ends).
    active().fetch_sub(1);
    while (active().load() > 0) {
    }
    if (worker_->index == 0) {
      state_.release();
      exchange_.release_model_state();
    }
    release_node_rows(worker_->node_rows);
    worker_->node_tables = nullptr;
    worker_->child_tables = nullptr;
    worker_->leaf_counts = nullptr;
    worker_->fixed_tables = nullptr;
    worker_->fixed_child_tables = nullptr;
    worker_->fixed_taken_out = nullptr;
    worker_->search_counts = nullptr;
    for (std::int64_t s = 0; tables_.get() != nullptr && !shape_.several && s < shape_.node_slots; ++s) {
      pool_release(worker_->work_pool, tables_[s]);
    }
    if (worker_->index == 0) {
      model_->pass_chosen = nullptr;
      model_->pass_keys = nullptr;
      model_->pass_done = nullptr;
    }
  }

  std::atomic_ref<std::int32_t> active() const {
    return std::atomic_ref<std::int32_t>(model_->grow_workers_active);
  }

  GxStatus run() {
    GxStatus status = setup();
    offer_route_pieces();
    status = meet(status, [&](GxStatus s) {
      reset_route_claims();
      return exchange_.combine(s);
    });
    if (status == GX_OK) {
      start_trees();
      several_ = shape_.several && lists_everywhere();
      counts_as_routed_ = may_count_as_routed();
      keeps_counts_ = may_keep_counts() && kept_counts() != nullptr;
      // Without lists everywhere each tree's one slot counts in the tables.
      if (shape_.several && !several_ && shape_.table_slots < shape_.trees &&
          !make_slot_tables(worker_->work_pool, shape_.trees)) {
        status = GX_OUT_OF_MEMORY;
      }
      status = plain_meeting(status);
    }
    mark(GrowPhase::Setup);
    for (std::int32_t pass = 0; status == GX_OK; ++pass) {
      bool all_done = false;
      status = run_pass(pass, all_done);
      if (all_done) break;
    }
    plain_meeting(GX_OK);
    return status;
  }

 private:
  // The end of a phase, to the probe when there is one.
  void mark(GrowPhase phase) const {
    if (probe_ != nullptr && probe_->mark != nullptr) probe_->mark(probe_->context, worker_->index, phase);
  }

  // ---- meetings ----

  template <typename Serial>
  GxStatus meet(GxStatus status, Serial serial) {
    return springsem_meet(model_->barrier, status, serial);
  }

  GxStatus plain_meeting(GxStatus status) {
    if (model_->barrier != nullptr) springsem_arrive(model_->barrier, nullptr, 1, &status);
    return status;
  }

  // ---- setup ----

  GxStatus setup() {
    MemoryPool* pool = worker_->work_pool;
    const std::int64_t T = shape_.trees;
    const std::int64_t B = shape_.slots;
    const std::int64_t C = shape_.cells;
    if (const GxStatus ready = exchange_.ready(); ready != GX_OK) return ready;
    if (worker_->index == 0) {
      model_->search_ranges = nullptr;
      model_->best_values = nullptr;
      model_->split_candidates = nullptr;
      model_->change_pairs = nullptr;
    }
    const std::int64_t K = shape_.node_slots;
    if (!chosen_.make(pool, K) || !keys_.make(pool, K) || !done_.make(pool, K) ||
        !child_counts_.make(pool, K) || !level_rows_.make(pool, K) || !routes_.make(pool, K) ||
        !row_keys_.make(pool, K) || !tree_rows_.make(pool, T) ||
        (shape_.surrogates && !rule_nodes_.make(pool, T))) {
      return GX_OUT_OF_MEMORY;
    }
    // Until the first split meeting slot t is tree t (the model's slot map
    // is set there, so nothing here reads it).
    std::int64_t max_level_rows = 0;
    for (std::int64_t t = 0; t < T; ++t) {
      std::int64_t S = 0;
      for (std::int64_t p = 0; p < shape_.positions; ++p) {
        S += input_level_rows(model_, input_at_position(model_, static_cast<std::int32_t>(t), p));
      }
      tree_rows_[t] = S;
      level_rows_[t] = S;
      max_level_rows = std::max(max_level_rows, S);
      chosen_[t] = model_->trees[t] != nullptr ? model_->trees[t]->root : nullptr;
    }
    max_tree_rows_ = max_level_rows;
    if (!child_tables_.make(pool, K * B * C)) return GX_OUT_OF_MEMORY;
    worker_->child_tables = child_tables_.get();
    if (!tables_.make(pool, K)) return GX_OUT_OF_MEMORY;
    worker_->node_tables = tables_.get();
    for (std::int64_t s = 0; s < K && !shape_.several; ++s) {
      tables_[s] = pool_array<double>(pool, std::max<std::int64_t>(table_numbers(level_rows_[s]), 1), 0);
      if (tables_[s] == nullptr) return GX_OUT_OF_MEMORY;
    }
    if (!make_fixed_tables(pool)) return GX_OUT_OF_MEMORY;
    if (shape_.several && !make_slot_tables(pool, shape_.table_slots)) return GX_OUT_OF_MEMORY;
    if (!make_scratch(pool)) return GX_OUT_OF_MEMORY;
    // Without lists (too many rows to name in 32 bits) this worker's rows
    // are found by a sweep over all of them.
    if (make_node_rows(pool, model_, worker_->index,
                       {chosen_.get(), static_cast<std::size_t>(T)}, worker_->node_rows) != GX_OK) {
      return GX_OUT_OF_MEMORY;
    }
    if (shape_.search_counts && search_merges()) {
      if (!counts_.make(pool, model_, worker_->node_rows, K, T, B)) return GX_OUT_OF_MEMORY;
      worker_->search_counts = &counts_;
    }
    if (const GxStatus made = exchange_.make(pool); made != GX_OK) return made;
    if (!kept_slots_.make(pool, K) || !derived_.make(pool, K)) return GX_OUT_OF_MEMORY;
    worker_->leaf_counts = nullptr;
    if (worker_->index == 0) {
      if (!make_leaf_counts()) return GX_OUT_OF_MEMORY;
      if (const GxStatus made = state_.make(); made != GX_OK) return made;
      return exchange_.make_model_state(pool, shape_.node_slots);
    }
    return GX_OK;
  }

  // Worker 0's kept leaf counts, where a local process's rows may all
  // count 1 or its sums are exact (the workers learn after the first
  // meeting whether they do and whether every count fits 32 bits:
  // may_keep_counts); without them every child is counted. False when
  // memory runs short.
  bool make_leaf_counts() {
    if (shape_.surrogates || (shape_.interval && !exact_sums()) || !search_merges() ||
        model_->training_blocks == nullptr) {
      return true;
    }
    const std::int64_t K = shape_.node_slots;
    std::int64_t* cells = pool_array<std::int64_t>(worker_->work_pool, K, 0);
    if (cells == nullptr) return false;
    // A slot of several per tree may hold a node of any tree: every table
    // is then as large as the largest tree's.
    std::int64_t largest = 0;
    for (std::int64_t t = 0; t < shape_.trees; ++t) largest = std::max(largest, tree_rows_[t]);
    // A fixed-point number takes the room of four counts.
    const std::int64_t room = exact_sums() ? static_cast<std::int64_t>(sizeof(FixedCell) / sizeof(std::int32_t)) : 1;
    for (std::int64_t s = 0; s < K; ++s) {
      cells[s] = (shape_.several ? largest : level_rows_[s]) * shape_.cells * room;
    }
    const bool made = leaf_counts_.make(instance_->pool, {cells, static_cast<std::size_t>(K)},
                                        shape_.slots);
    pool_release(worker_->work_pool, cells);
    if (made) worker_->leaf_counts = &leaf_counts_;
    return made;
  }

  LeafCounts* kept_counts() const { return instance_->workers[0].leaf_counts; }

  // Whether the model's sums are fixed-point numbers.
  bool exact_sums() const { return model_->fixed_scale.exact != 0; }

  // Where the model's sums are exact: this worker's node tables and child
  // counts as fixed-point sums, and room beside the child counts for their
  // sum over a grid (worker 0's own counts stay as they are for the second
  // routing's merge). False when memory runs short.
  // The slots' tables are laid out as the node tables are, in one block,
  // each from a cache line of its own: an interval target's entry of four
  // fixed-point numbers is then one line, where a row adds to it. (Where a
  // pass splits several leaves, make_slot_tables makes them.)
  bool make_fixed_tables(MemoryPool* pool) {
    if (model_->fixed_scale.exact == 0) return true;
    const std::int64_t K = shape_.node_slots;
    const std::int64_t B = shape_.slots;
    const std::int64_t C = shape_.cells;
    if (!fixed_child_.make(pool, 2 * K * B * C) || !fixed_tables_.make(pool, K) ||
        !fixed_taken_out_.make(pool, K, ALLOC_ZERO)) {
      return false;
    }
    worker_->fixed_child_tables = fixed_child_.get();
    worker_->fixed_tables = fixed_tables_.get();
    worker_->fixed_taken_out = fixed_taken_out_.get();
    if (shape_.several) return true;  // make_slot_tables
    std::int64_t cells = kFixedLine - 1;
    for (std::int64_t s = 0; s < K; ++s) cells += fixed_room(table_numbers(level_rows_[s]));
    if (!fixed_block_.make(pool, cells, 0)) return false;
    FixedCell* at = first_line(fixed_block_.get());
    for (std::int64_t s = 0; s < K; ++s) {
      fixed_tables_[s] = at;
      at += fixed_room(table_numbers(level_rows_[s]));
    }
    return true;
  }

  // Numbers of a slot's table of `level_rows` level rows, room for a node
  // of any branch count.
  std::int64_t table_numbers(std::int64_t level_rows) const {
    return node_table_layout(model_, level_rows, shape_.slots).size();
  }

  // A fixed-point table of `numbers` numbers from a cache line of its own.
  static constexpr std::int64_t kFixedLine = 64 / sizeof(FixedCell);
  static std::int64_t fixed_room(std::int64_t numbers) {
    return (std::max<std::int64_t>(numbers, 1) + kFixedLine - 1) / kFixedLine * kFixedLine;
  }
  static FixedCell* first_line(FixedCell* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return block + (64 - address % 64) % 64 / sizeof(FixedCell);
  }

  // Where a pass splits several leaves: room for `count` slots' tables of
  // the largest tree's size on this worker (and their fixed-point form
  // where the model's sums are exact), the first `count` slots given one
  // each until the passes place them (place_tables). A slot of several per
  // tree may hold a node of any tree. The slots' tables are one block: tens
  // of blocks a worker, each touched for the first time in a pass, would
  // cost a page fault a page (and their release a flush of every
  // processor's address cache). False when memory runs short.
  bool make_slot_tables(MemoryPool* pool, std::int64_t count) {
    const std::int64_t size = std::max<std::int64_t>(table_numbers(max_tree_rows_), 1);
    table_block_.release();
    fixed_block_.release();
    fixed_first_ = nullptr;
    if (!table_block_.make(pool, count * size, 0)) return false;
    if (exact_sums()) {
      if (!fixed_block_.make(pool, count * fixed_room(size) + kFixedLine - 1, 0)) return false;
      fixed_first_ = first_line(fixed_block_.get());
    }
    shape_.table_slots = count;
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      tables_[s] = s < count ? table_block_.get() + s * size : nullptr;
      if (fixed_first_ != nullptr) fixed_tables_[s] = s < count ? fixed_first_ + s * fixed_room(size) : nullptr;
    }
    return true;
  }

  // Where a pass splits several leaves: the tables of the block go to the
  // pass's slots counted in the tables, in slot order (the slots the search
  // counts need none). Every worker places its own before the pass's
  // meetings, the others read them after.
  void place_tables() {
    if (!shape_.several) return;
    const std::int64_t size = std::max<std::int64_t>(table_numbers(max_tree_rows_), 1);
    const std::int64_t fixed_size = fixed_room(size);
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      const std::int64_t place = counts_.made() ? counts_.table_place(static_cast<std::int32_t>(s)) : s;
      const bool placed = place >= 0 && place < shape_.table_slots;
      tables_[s] = placed ? table_block_.get() + place * size : nullptr;
      if (fixed_first_ != nullptr) fixed_tables_[s] = placed ? fixed_first_ + place * fixed_size : nullptr;
    }
  }

  // This worker's child count rows of slot s cleared: its n first rows.
  void clear_child_rows(std::int64_t s, std::int64_t n) {
    const std::int64_t at = s * shape_.slots * shape_.cells;
    std::fill_n(child_tables_.get() + at, n * shape_.cells, 0.0);
    if (fixed_child_.get() != nullptr) std::fill_n(fixed_child_.get() + at, n * shape_.cells, FixedCell{});
  }

  // The split search's scratch, as its driver asks (the cells of a level
  // row may be moment rows of four cells), and the column views of routing.
  bool make_scratch(MemoryPool* pool) {
    const std::int64_t b = shape_.slots - 1;
    const std::int64_t row_cells = std::max<std::int64_t>(shape_.cells, 4) + 1;
    const std::int64_t L = shape_.max_levels;
    const std::int64_t bins = std::max<std::int64_t>(model_->params.bins, 0) + 1;
    const std::int64_t groups = 3 * std::max({b, bins, shape_.max_class_levels});
    // Where the search may count slots itself, each pass sizes the level
    // rows for its searches (plan_counting).
    return (shape_.search_counts || search_rows_.fit(pool, L, row_cells)) &&
           test_scratch_.make(pool, std::max<std::int64_t>(shape_.cells, 4) + shape_.slots) &&
           cut_positions_.make(pool, 2 * shape_.slots) &&
           radix_.make(pool, shape_.max_class_levels) &&
           group_map_.make(pool, std::max(2 * L, groups)) &&
           group_level_counts_.make(pool, shape_.slots) &&
           columns_.make(pool, std::max(model_->params.input_count, 1)) &&
           (!shape_.surrogates || make_surrogate_scratch(pool));
  }

  // The surrogate search's scratch: per child slot a row of weights per
  // level or bin and its running totals, the cuts and the child bytes.
  bool make_surrogate_scratch(MemoryPool* pool) {
    const std::int64_t B = shape_.slots;
    const std::int64_t L = shape_.max_levels;
    return running_totals_.make(pool, B * (L + 1)) && weight_rows_.make(pool, B * L) &&
           rule_cuts_.make(pool, B) && rule_children_.make(pool, std::max(L, B));
  }

  void start_trees() {
    for (std::int64_t t = 0; t < shape_.trees; ++t) {
      done_[t] = chosen_[t] == nullptr ? 1 : 0;
      keys_[t] = -1;
      if (worker_->index == 0 && model_->leaf_lists != nullptr && chosen_[t] != nullptr) {
        unlink_ranked_leaf(chosen_[t], &model_->leaf_lists[t]);
      }
    }
    for (std::int64_t s = shape_.trees; s < shape_.node_slots; ++s) {
      done_[s] = 1;
      keys_[s] = -1;
    }
  }

  // Whether every worker that has training rows has them in lists: a pass
  // with several nodes of one tree reads each node's rows from the lists
  // (a sweep over a tree's rows would take one node's for another's).
  bool lists_everywhere() const {
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      if (instance_->workers[w].node_rows != nullptr) continue;
      RowBlock** chains = model_->training_blocks != nullptr ? model_->training_blocks[w] : nullptr;
      for (std::int64_t k = 0; chains != nullptr && k < model_->chains_per_worker; ++k) {
        if (chains[k] != nullptr) return false;
      }
    }
    return true;
  }

  // The tree of slot s.
  std::int32_t tree_of(std::int64_t s) const { return slot_tree(model_, static_cast<std::int32_t>(s)); }

  // Whether the passes write the growth history as they go (growth with
  // several splits per pass writes it once every tree is grown).
  bool history_live() const { return shape_.history && !several_; }

  // ---- the pass ----

  // A pass meets three times: at the first merge, in the node statistics
  // and at the split meeting (more with surrogate rules). Without a rule
  // step between them, the merge's meeting also readies the node
  // statistics (each worker clears its tables before it, its serial part
  // resets the claims), so that they need no first meeting of their own.
  // The history blocks are written between the node statistics and the
  // split meeting, whose serial part counts the row; the leaf limit needs
  // no meeting, since every worker reads the same trees. Nothing needs a
  // meeting at the end of the pass: every worker adopts the published
  // choices before it arrives at the next merge, and nothing the split
  // meeting published changes before every worker has arrived there.
  GxStatus run_pass(std::int32_t pass, bool& all_done) {
    const bool rules_step = shape_.surrogates && pass > 0;
    set_row_keys();
    // A failure here reaches every worker at the pass's first meeting.
    const GxStatus planned = plan_counting() ? GX_OK : GX_OUT_OF_MEMORY;
    if (!rules_step) {
      clear_node_tables(worker_, model_, node_stats_pass(derives(pass)));
      mark(GrowPhase::NodeStats);
    }
    GxStatus status = counts_as_routed(pass) ? route_and_count(planned)
                                             : route_and_gather(planned, rules_step, derives(pass));
    if (status != GX_OK) return status;
    // Every worker is past the node statistics: nobody reads the workers'
    // lists or their rows' branch bytes before the next pass's routing.
    status = split_listed_rows();
    if (history_live()) {
      const TreeShare share = history_share(shape_.trees, instance_->worker_count, worker_->index);
      for (std::int32_t t = share.first; t < share.end && status == GX_OK; ++t) {
        status = write_history_block(model_, t, pass);
      }
    }
    mark(GrowPhase::History);
    const bool limit_reached = model_->params.leaf_limit >= 0 && apply_leaf_limit();
    if (status == GX_OK && !limit_reached) {
      search_node_splits(worker_, instance_, model_, child_counts_.span(), chosen_.span(),
                         search_rows_.work(), test_scratch_.span(), search_rows_.level(),
                         cut_positions_.span(), radix_.span(), group_map_.span(),
                         group_level_counts_.span(), done_.span(), search_merges(),
                         kept_slots(derives(pass)), &instance_->workers[0].search_claims,
                         counts_.made() ? &counts_ : nullptr);
    }
    mark(GrowPhase::Search);
    status = meet(status, [&](GxStatus s) {
      if (history_live()) {
        const GxStatus counted = count_history_row(model_);
        s = s != GX_OK ? s : counted;
      }
      if (limit_reached) {
        model_->all_done = 1;
        return s;
      }
      return split_meeting(s);
    });
    if (limit_reached) {
      mark(GrowPhase::Split);
      all_done = true;
      return status;
    }
    if (status != GX_OK) return status;
    adopt_published();
    mark(GrowPhase::Split);
    all_done = model_->all_done != 0;
    return status;
  }

  // The routing, its merge and the node statistics, each worker's part of
  // the one and of the other apart.
  GxStatus route_and_gather(GxStatus planned, bool rules_step, bool derive) {
    route_rows();
    mark(GrowPhase::Routing);
    GxStatus status = meet(planned, [&](GxStatus s) {
      if (!rules_step) reset_node_claims(instance_);
      reset_route_claims();
      return keep_children(merge_counts(s, false));
    });
    mark(GrowPhase::Merges);
    if (status != GX_OK) return status;
    if (rules_step) {
      status = surrogate_step();
      mark(GrowPhase::Rules);
      if (status != GX_OK) return status;
      status = gather_node_tables(exchange_, worker_, model_, node_stats_pass(false));
    } else {
      status = gather_cleared_node_tables(exchange_, worker_, model_, node_stats_pass(derive));
    }
    mark(GrowPhase::NodeStats);
    return status;
  }

  // Where every row counts 1 (or the sums are exact) on a local process
  // with lists and without surrogate rules, each worker counts the rows it
  // routes into its node tables as soon as it has routed them: the pass
  // needs no meeting between the routing and the node statistics. From the second pass on, when
  // every tree routes from the lists. Every worker decides alike.
  bool counts_as_routed(std::int32_t pass) const {
    if (pass == 0 || !counts_as_routed_) return false;
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      if (done_[s] == 0 && keys_[s] < 0) return false;
    }
    return true;
  }

  // Whether the pass counts the rows of every child but one, deriving that
  // one's cells from its node's kept counts: from the second pass on, when
  // every tree's rows are read from the lists. Every worker decides alike.
  bool derives(std::int32_t pass) const {
    if (pass == 0 || !keeps_counts_) return false;
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      if (done_[s] == 0 && keys_[s] < 0) return false;
    }
    return true;
  }

  // Whether leaves keep their counts: every worker's rows listed and
  // either counting 1 (a class target without weights), at most 2^31 - 1
  // of them in all (a kept count is 32 bits), or summed exactly in fixed
  // point; a local process (the split search merges the tables item by
  // item), no surrogate rules. After the task's first meeting.
  bool may_keep_counts() const {
    if (shape_.surrogates || (shape_.interval && !exact_sums()) || !search_merges()) return false;
    std::int64_t rows = 0;
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      const NodeRowLists* lists = instance_->workers[w].node_rows;
      if (lists == nullptr || (!exact_sums() && !worker_rows_tallied(model_, w))) return false;
      rows += lists->capacity;
    }
    return exact_sums() || rows <= std::numeric_limits<std::int32_t>::max();
  }

  // Whether the model's passes may count rows as they route them; after
  // the task's first meeting (every worker has made its lists by then).
  bool may_count_as_routed() const {
    if (shape_.surrogates || !search_merges() || instance_->worker_count < 2 ||
        model_->barrier == nullptr) {
      return false;
    }
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      if (instance_->workers[w].node_rows == nullptr || !worker_rows_shared(model_, w)) return false;
    }
    return true;
  }

  // The routing and the node statistics in one step: parts of every
  // worker's listed rows (this worker's own first, then the others' in
  // turn; a worker with too few rows to share routes its own), each routed
  // and counted by whoever takes it; then one meeting merges the child
  // counts and readies the node statistics.
  GxStatus route_and_count(GxStatus planned) {
    plan_routes();
    const std::int32_t workers = instance_->worker_count;
    for (std::int32_t i = 0; i < workers; ++i) {
      WorkerRecord* owner = &instance_->workers[(worker_->index + i) % workers];
      const std::int64_t pieces = owner->route_pieces;
      if (pieces == 0) {
        if (owner == worker_) route_and_count_part(owner, 1, 0);
        continue;
      }
      for (std::int64_t piece; (piece = claim_piece(owner->route_claims, pieces)) >= 0;) {
        route_and_count_part(owner, pieces, piece);
      }
    }
    mark(GrowPhase::Routing);
    const GxStatus status = meet(planned, [&](GxStatus s) {
      reset_route_claims();
      s = keep_children(merge_counts(s, false));
      if (s != GX_OK) return s;
      return finish_counted_node_tables(exchange_, worker_, model_, node_stats_pass(false));
    });
    mark(GrowPhase::Merges);
    mark(GrowPhase::NodeStats);
    return status;
  }

  void route_and_count_part(const WorkerRecord* owner, std::int64_t parts, std::int64_t part) {
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
      if (done_[s] == 0) route_listed(*owner->node_rows, s, parts, part);
    }
    count_listed_part(worker_, model_, node_stats_pass(keeps_counts_), owner, parts, part);
  }

  // The node statistics' record of the pass: the slots, their nodes and
  // rows, with `derive` the children whose cells come from the kept counts,
  // and the slots the search counts itself.
  NodeStatsPass node_stats_pass(bool derive, std::uint8_t mode = NODE_STATS_SPLIT_SEARCH) {
    const auto K = static_cast<std::size_t>(shape_.node_slots);
    const std::int32_t* derived = derive ? derived_children() : nullptr;
    const std::uint8_t* by_search = counts_.by_search();
    return {done_.span(), level_rows_.span(), chosen_.span(), mode, row_keys_.span(), search_merges(),
            derived != nullptr ? std::span(derived, K) : std::span<const std::int32_t>{},
            by_search != nullptr ? std::span(by_search, K) : std::span<const std::uint8_t>{}};
  }

  // ---- kept leaf counts ----

  // Per tree the child whose rows this pass does not count (its cells are
  // derived from the node's kept counts), or null when every child is
  // counted. Only a pass that derives (derives) passes it on; the search is
  // told the same (kept_slots).
  const std::int32_t* derived_children() {
    if (!keeps_counts_) return nullptr;
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
      derived_[s] = counts_.counts(s) ? -1 : kept_counts()->derived(s);
    }
    return derived_.get();
  }

  // What the split search does with kept counts this pass.
  std::span<const SlotKeptCounts> kept_slots(bool derive) {
    if (!keeps_counts_) return {};
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) kept_slots_[s] = kept_counts()->slot(s, derive);
    return {kept_slots_.get(), static_cast<std::size_t>(shape_.node_slots)};
  }

  // In the serial part after the routing: kept tables for the children of
  // each tree's node that may be split in turn.
  GxStatus keep_children(GxStatus status) {
    if (!keeps_counts_ || status != GX_OK) return status;
    // The children of a slot the search counts have fewer rows still: the
    // search counts them too, and they keep nothing.
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
      if (!kept_counts()->keep_children(s, done_[s] == 0 && !counts_.counts(s) ? chosen_[s] : nullptr,
                                        model_->params.max_depth)) {
        return GX_OUT_OF_MEMORY;
      }
    }
    return GX_OK;
  }

  // Whether the split search merges the workers' node tables item by item
  // instead of the node statistics merging whole tables: where the process
  // holds every row, so that nothing but the search reads them (elsewhere
  // the exchange sums whole tables over the processes).
  bool search_merges() const { return exchange_.holds_every_row(); }

  // Which slots the split search counts this pass (every worker alike), the
  // copies of this worker's rows of them, and the tables of the others.
  // False when memory runs short.
  bool plan_counting() {
    if (!counts_.made()) {
      place_tables();
      return true;
    }
    const bool planned = counts_.plan(instance_, model_, true, done_.span(), chosen_.span(), row_keys_.span(),
                                      shape_.table_slots, shape_.table_bytes, counting_rule());
    place_tables();
    return planned && search_rows_.fit(worker_->work_pool, counts_.search_rows(),
                                       std::max<std::int64_t>(shape_.cells, 4) + 1);
  }

  NodeCounting counting_rule() const {
    return probe_ != nullptr ? probe_->counting : NodeCounting::by_cost;
  }

  // The key of the rows each tree's pass routes and counts: the leaf split
  // last, or before the first split the root leaf itself.
  void set_row_keys() {
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      const TreeNode* node = chosen_[s];
      row_keys_[s] = keys_[s] >= 0 ? keys_[s] : (node != nullptr ? node->registry_index : -1);
    }
  }

  // This worker's rows of each node split this pass, into its children's
  // ranges.
  // Any worker may split any worker's lists (each worker's once, by
  // whoever claims it), so that a late worker's share is taken over.
  GxStatus split_listed_rows() {
    const std::atomic_ref<std::int32_t> claims(instance_->workers[0].split_claims);
    GxStatus status = GX_OK;
    for (std::int32_t w; (w = claims.fetch_add(1, std::memory_order_relaxed)) < instance_->worker_count;) {
      NodeRowLists* lists = instance_->workers[w].node_rows;
      for (std::int32_t s = 0; lists != nullptr && s < shape_.node_slots; ++s) {
        const TreeNode* node = chosen_[s];
        if (done_[s] != 0 || keys_[s] < 0 || node == nullptr || node->is_leaf != 0) continue;
        if (!split_node_rows(*lists, tree_of(s), keys_[s], node)) status = GX_OUT_OF_MEMORY;
      }
    }
    return status;
  }

  // Marks done every tree that has reached the leaf limit; true when every
  // tree is done. Every worker applies it to its own flags (the trees do
  // not change between the node statistics and the split meeting).
  bool apply_leaf_limit() {
    bool all = true;
    for (std::int64_t t = 0; t < shape_.trees; ++t) {
      if (done_[t] == 0 && tree_leaf_count(chosen_[t]) >= model_->params.leaf_limit) done_[t] = 1;
      all = all && done_[t] != 0;
    }
    return all;
  }

  // ---- routing ----

  // Per tree its child count this pass, this worker's child table rows
  // cleared, and the split's code route, once per pass for all the rows.
  void plan_routes() {
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) {
      const TreeNode* node = chosen_[s];
      const std::int64_t n = done_[s] != 0 ? 0 : (node->is_leaf != 0 ? 1 : node->child_count);
      child_counts_[s] = static_cast<std::uint8_t>(n);
      clear_child_rows(s, n);
      // The split's code route, once per pass for all the worker's blocks.
      routes_[s].source = CodeRoute::Source::None;
      if (n > 0 && keys_[s] >= 0) plan_code_route(node, model_, shape_.surrogates, routes_[s]);
    }
  }

  void route_rows() {
    plan_routes();
    if (worker_->route_pieces == 0) {
      // A sweep routes only before a tree's first split, when slot t is
      // tree t (a pass of several splits per tree reads lists).
      for_each_block_tree([&](const RowBlock* block, std::int32_t t, std::int64_t chain) {
        if (done_[t] == 0 && !listed(worker_, t)) route_block(block, t, chain);
      });
      for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
        if (done_[s] == 0 && listed(worker_, s)) route_listed(*worker_->node_rows, s, 1, 0);
      }
    }
    route_shared_pieces();
  }

  // Whether tree t's rows of the worker are routed from its lists: once
  // the root is split (the first routing gives every row the root).
  bool listed(const WorkerRecord* owner, std::int32_t t) const {
    return owner->node_rows != nullptr && keys_[t] >= 0;
  }

  // Part `part` of `parts` of tree t's rows of the node split last, from
  // an owner's lists.
  void route_listed(const NodeRowLists& lists, std::int32_t t, std::int64_t parts,
                    std::int64_t part) {
    const auto entries = entry_part(node_row_entries(lists, tree_of(t), keys_[t]), parts, part);
    for_each_row_run(lists, entries, [&](const RowBlock* block, std::int64_t k,
                                         std::span<const std::int32_t> rows) {
      route_block(block, t, shape_.interval ? 0 : k, &rows);
    });
  }

  // ---- routing shared out ----
  //
  // Where every row counts 1 (a class target without weights), or the
  // model's sums are exact, a worker's rows are routed in pieces that any
  // worker may take: its own first, then the others' in turn, so that a
  // worker on a slower processor does not hold the pass up. The routing of a
  // row does not depend on who routes it, and each child count is a sum of
  // ones (or of fixed-point numbers) whatever worker's table it lands in, so
  // the trees are the same bit for bit.

  // Before the task's first meeting: which of this worker's rows others may
  // route.
  void offer_route_pieces() {
    const bool shared = instance_->worker_count > 1 && model_->barrier != nullptr &&
                        worker_rows_shared(model_, worker_->index);
    worker_->route_pieces =
        shared ? static_cast<std::int32_t>(block_piece_count(
                     model_, model_->training_blocks[worker_->index], kRoutePiecesPerWorker))
               : 0;
  }

  // In a serial part where no worker routes (nor searches: the pass's
  // first meeting clears the search's claims too).
  void reset_route_claims() {
    for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
      std::atomic_ref<std::int32_t>(instance_->workers[w].route_claims)
          .store(0, std::memory_order_relaxed);
    }
    std::atomic_ref<std::int64_t>(instance_->workers[0].search_claims)
        .store(0, std::memory_order_relaxed);
    std::atomic_ref<std::int32_t>(instance_->workers[0].split_claims)
        .store(0, std::memory_order_relaxed);
  }

  void route_shared_pieces() {
    const std::int32_t workers = instance_->worker_count;
    for (std::int32_t i = 0; i < workers; ++i) {
      WorkerRecord* owner = &instance_->workers[(worker_->index + i) % workers];
      const std::int64_t pieces = owner->route_pieces;
      for (std::int64_t piece; (piece = claim_piece(owner->route_claims, pieces)) >= 0;) {
        route_piece(owner->index, pieces, piece);
      }
    }
  }

  void route_piece(std::int32_t owner, std::int64_t pieces, std::int64_t piece) {
    const WorkerRecord* record = &instance_->workers[owner];
    for_each_piece_block(model_, model_->training_blocks[owner], pieces, piece,
                         [&](const RowBlock* block, std::int64_t k) {
                           for (std::int32_t t = 0; t < shape_.trees && t < block->tree_count; ++t) {
                             if (done_[t] == 0 && !listed(record, t)) route_block(block, t, k);
                           }
                         });
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
      if (done_[s] == 0 && listed(record, s)) route_listed(*record->node_rows, s, pieces, piece);
    }
  }

  // Routes tree t's rows of the block: with `listed` those rows (rows of
  // the node split last), else every row (a row of another node gets branch
  // byte kRowNotInNode).
  void route_block(const RowBlock* block, std::int32_t t, std::int64_t chain,
                   const std::span<const std::int32_t>* listed = nullptr) {
    const BlockRows b = block_rows(block, t, chain);
    std::int32_t* ids = b.ids;
    std::uint8_t* branches = b.branches;
    const std::int32_t rows = block->row_count;
    const TreeNode* node = chosen_[t];
    if (keys_[t] < 0) {
      const std::int32_t root = node->registry_index;
      for (std::int32_t r = 0; r < rows; ++r) {
        ids[r] = root;
        branches[r] = 0;
        count_block_row(b, 0, r);
      }
      return;
    }
    const std::int32_t input = node->split_input;
    PackedColumn* views = columns_.get();
    if (input < 0 || input >= model_->params.input_count) {
      if (listed == nullptr) {
        std::fill_n(branches, rows, kRowNotInNode);
      } else {
        for (const std::int32_t r : *listed) branches[r] = kRowNotInNode;
      }
      return;
    }
    const std::int32_t column = input + (shape_.interval ? 1 : 0);
    views[input] = packed_column(block, column, model_->input_storage[input]);
    const RowColumns columns{{views, static_cast<std::size_t>(model_->params.input_count)}};
    // With surrogate rules asked for, a row whose split value is missing
    // waits for the node's rules (second routing).
    if (listed != nullptr) {
      route_listed_rows(node, columns, shape_.surrogates, *listed, b, &routes_[t],
                        block_bin_codes(block, column));
      return;
    }
    route_block_rows(node, keys_[t], columns, shape_.surrogates, rows, b, &routes_[t],
                     block_bin_codes(block, column));
  }

  // ---- the merges (serial parts) ----

  // Adds the workers' child tables into worker 0's and, on the process
  // that decides, makes them the chosen node's training sums: a new array
  // at the first merge, the same array again at the second (after the
  // second routing).
  GxStatus merge_counts(GxStatus status, bool second) {
    const std::int64_t B = shape_.slots;
    const std::int64_t C = shape_.cells;
    for (std::int64_t t = 0; t < shape_.node_slots && status == GX_OK; ++t) {
      const std::int64_t n = child_counts_[t];
      if (n == 0) continue;
      double* total = instance_->workers[0].child_tables + t * B * C;
      if (model_->fixed_scale.exact != 0) {
        status = merge_fixed_counts(status, t * B * C, n * C, total);
      } else {
        for (std::int32_t w = 1; w < instance_->worker_count; ++w) {
          const double* part = instance_->workers[w].child_tables + t * B * C;
          for (std::int64_t i = 0; i < n * C; ++i) total[i] += part[i];
        }
      }
      if (shape_.decides) {
        double* sums = chosen_[t]->train_sums;
        if (second && sums != nullptr) {
          std::memcpy(sums, total, static_cast<std::size_t>(n * C) * sizeof(double));
        } else {
          status = keep_counts(chosen_[t], total, n * C);
        }
      }
      if (model_->fixed_scale.exact == 0) {
        status = exchange_.sum_child_counts(status, shape_.decides ? chosen_[t]->train_sums : total, n * C);
      }
    }
    return status;
  }

  // Exact sums: the workers' fixed-point counts of `count` numbers at `at`
  // merged into worker 0's, a copy of them summed over the processes (the
  // process that decides receives the sum), and the result as doubles into
  // `total`.
  GxStatus merge_fixed_counts(GxStatus status, std::int64_t at, std::int64_t count, double* total) {
    FixedCell* own = instance_->workers[0].fixed_child_tables + at;
    add_fixed_tables(own, instance_->worker_count - 1,
                     [&](std::int64_t w) { return instance_->workers[w + 1].fixed_child_tables + at; }, count);
    FixedCell* sum = own + shape_.node_slots * shape_.slots * shape_.cells;
    std::copy_n(own, count, sum);
    status = exchange_.sum_fixed_counts(status, sum, count);
    fixed_to_doubles(model_->fixed_scale, shape_.interval, sum, count, total);
    return status;
  }

  // The chosen node's training sums, from the instance pool; an array it
  // owned before goes back once the new one is in place.
  GxStatus keep_counts(TreeNode* node, const double* total, std::int64_t count) {
    double* sums = pool_array<double>(instance_->pool, count, 0);
    if (sums == nullptr) return GX_OUT_OF_MEMORY;
    std::memcpy(sums, total, static_cast<std::size_t>(count) * sizeof(double));
    release_role_sums(model_, node, &TreeNode::train_sums);
    node->train_sums = sums;
    return GX_OK;
  }

  // ---- surrogate rules and the second routing ----

  GxStatus surrogate_step() {
    // A failed gathering leaves partial tables: no rules are made from
    // them, and the failure goes through the rule exchange (so that every
    // grid process leaves it at the same call) to the status combine.
    GxStatus status =
        gather_node_tables(exchange_, worker_, model_, node_stats_pass(false, NODE_STATS_SURROGATES));
    for (std::int64_t t = 0; t < shape_.trees; ++t) {
      TreeNode* node = chosen_[t];
      rule_nodes_[t] = done_[t] == 0 && node != nullptr && node->is_leaf == 0 ? node : nullptr;
    }
    if (status == GX_OK && shape_.decides) {
      search_surrogates(worker_, instance_, model_, child_counts_.span(), rule_nodes_.span(),
                        running_totals_.span(), weight_rows_.span(), rule_cuts_.span(),
                        rule_children_.span());
    }
    status = meet(status, [&](GxStatus s) {
      return share_surrogate_rules(model_, instance_, rule_nodes_.span(), s);
    });
    status = meet(status, [&](GxStatus s) { return exchange_.combine(s); });
    if (status != GX_OK) return status;
    // Worker 0 keeps the first routing's totals; the others count only the
    // rows they route now.
    if (worker_->index != 0) {
      for (std::int64_t t = 0; t < shape_.trees; ++t) clear_child_rows(t, child_counts_[t]);
    }
    route_waiting_rows();
    return meet(status, [&](GxStatus s) { return merge_counts(s, true); });
  }

  // The rows of the node split last whose split value is missing, by the
  // node's surrogate rules, else to its missing-value child.
  void route_waiting_rows() {
    const NodeRowLists* lists = worker_->node_rows;
    for_each_block_tree([&](const RowBlock* block, std::int32_t t, std::int64_t chain) {
      if (rule_nodes_[t] != nullptr && !listed(worker_, t)) route_waiting_block(block, t, chain);
    });
    for (std::int32_t t = 0; t < shape_.trees; ++t) {
      if (rule_nodes_[t] == nullptr || !listed(worker_, t)) continue;
      for_each_row_run(*lists, node_row_entries(*lists, t, keys_[t]),
                       [&](const RowBlock* block, std::int64_t k, std::span<const std::int32_t> rows) {
                         route_waiting_block(block, t, shape_.interval ? 0 : k, rows);
                       });
    }
  }

  // Calls visit(block, tree, chain) for every training block of this
  // worker and every tree slot the block holds rows of.
  template <typename Visit>
  void for_each_block_tree(Visit visit) {
    if (model_->training_blocks == nullptr) return;
    RowBlock** chains = model_->training_blocks[worker_->index];
    if (chains == nullptr) return;
    for (std::int64_t k = 0; k < model_->chains_per_worker; ++k) {
      for (const RowBlock* block = chains[k]; block != nullptr; block = block->next) {
        for (std::int32_t t = 0; t < shape_.trees && t < block->tree_count; ++t) {
          visit(block, t, shape_.interval ? 0 : k);
        }
      }
    }
  }

  // The waiting rows of the block: among `listed` when given, else among
  // all its rows.
  void route_waiting_block(const RowBlock* block, std::int32_t t, std::int64_t chain,
                           std::span<const std::int32_t> listed = {}) {
    const TreeNode* node = rule_nodes_[t];
    PackedColumn* views = columns_.get();
    const std::int32_t inputs = model_->params.input_count;
    const auto view = [&](std::int32_t input) {
      if (input >= 0 && input < inputs) {
        views[input] = packed_column(block, input + (shape_.interval ? 1 : 0),
                                     model_->input_storage[input]);
      }
    };
    view(node->split_input);
    for (std::int32_t r = 0; node->surrogates != nullptr && r < node->surrogate_count; ++r) {
      view(node->surrogates[r].input);
    }
    const RowColumns columns{{views, static_cast<std::size_t>(inputs)}};
    const BlockRows b = block_rows(block, t, chain);
    const std::int32_t key = keys_[t];
    const auto route = [&](std::int32_t r) {
      if (b.ids[r] != key || b.branches[r] != kRowNotInNode) return;
      const TreeNode* child = route_row_child(node, columns, r);
      if (child == nullptr) {
        b.ids[r] = kNoChildNodeId;
        return;
      }
      b.ids[r] = child->registry_index;
      b.branches[r] = child->child_index;
      count_block_row(b, child->child_index, r);
    };
    if (!listed.empty()) {
      for (const std::int32_t r : listed) route(r);
      return;
    }
    for (std::int32_t r = 0; r < block->row_count; ++r) route(r);
  }

  // Slot t's rows of the block (of the slot's tree), counted into the
  // slot's child table.
  BlockRows block_rows(const RowBlock* block, std::int32_t t, std::int64_t chain) const {
    const std::int32_t tree = tree_of(t);
    const std::int64_t at = t * shape_.slots * shape_.cells;
    return {slot_weights(block, tree),
            shape_.interval ? reinterpret_cast<const double*>(block->column_starts[0]) : nullptr,
            child_tables_.get() + at, shape_.cells, block->node_ids[tree], block->branches[tree], chain,
            fixed_child_.get() != nullptr ? fixed_child_.get() + at : nullptr, &model_->fixed_scale};
  }

  // ---- the split meeting (serial part) ----

  // The serial part of the split meeting: the process that decides makes
  // every tree's choices from the best values, each child's winning
  // candidate comes into its choice record, the best leaf of every tree is
  // picked and split, and the choices are published to the workers. Once
  // the choices' status is shared, every process takes every exchange step
  // to the end (a process that has failed meanwhile with neutral content),
  // and one status combine closes the meeting, so that every process leaves
  // it together.
  GxStatus split_meeting(GxStatus status) {
    const PassTrees trees = pass_trees();
    status = exchange_.collect_best_values(status, trees);
    if (shape_.decides) {
      for (std::int32_t s = 0; s < shape_.node_slots && status == GX_OK; ++s) {
        if (done_[s] == 0) status = make_choices(s);
      }
    }
    bool go_on = false;
    status = exchange_.share_choice_status(status, go_on);
    if (go_on) {
      status = exchange_.transfer_candidates(status, trees);
      if (several_) {
        if (status == GX_OK) status = split_several();
      } else {
        if (shape_.decides && status == GX_OK) {
          for (std::int32_t t = 0; t < shape_.trees; ++t) {
            if (done_[t] == 0) pick_best_leaf(t);
          }
        }
        for (std::int32_t t = 0; t < shape_.trees; ++t) {
          if (done_[t] == 0) status = split_tree(t, status);
        }
      }
      status = exchange_.combine(status);
    }
    bool all = true;
    for (std::int64_t s = 0; s < shape_.node_slots; ++s) all = all && done_[s] != 0;
    model_->all_done = all ? 1 : 0;
    model_->pass_chosen = chosen_.get();
    model_->pass_keys = keys_.get();
    model_->pass_done = done_.get();
    if (several_ && all && status == GX_OK) {
      status = restore_serial_order(model_, *model_->split_order, shape_.history);
    }
    return status;
  }

  PassTrees pass_trees() const {
    const auto K = static_cast<std::size_t>(shape_.node_slots);
    return {{chosen_.get(), K}, {done_.get(), K}, {child_counts_.get(), K}};
  }

  void adopt_published() {
    const std::int64_t K = shape_.node_slots;
    if (model_->pass_chosen != chosen_.get()) {
      std::memcpy(chosen_.get(), model_->pass_chosen, static_cast<std::size_t>(K) * sizeof(TreeNode*));
      std::memcpy(keys_.get(), model_->pass_keys, static_cast<std::size_t>(K) * sizeof(std::int32_t));
      std::memcpy(done_.get(), model_->pass_done, static_cast<std::size_t>(K) * sizeof(std::int32_t));
    }
    if (several_) {
      for (std::int64_t s = 0; s < K; ++s) level_rows_[s] = tree_rows_[tree_of(s)];
    }
  }

  // ---- several splits per pass ----

  // The split meeting's splits where a pass splits every eligible leaf of
  // every tree (split_order.h), as many as the node slots hold, in tree
  // order and each tree's registry order. The slots then hold the new
  // split nodes, the model's slot map their trees; a tree with no eligible
  // leaf left is grown (none ever gets one again).
  GxStatus split_several() {
    for (std::int32_t s = 0; s < shape_.node_slots; ++s) {
      TreeNode* node = chosen_[s];
      if (done_[s] == 0 && node != nullptr && node->is_leaf == 0) {
        for (std::uint32_t c = 0; c < node->child_count; ++c) {
          node->children[c]->split_choice = &node->split_choice[c];
        }
      }
      if (!keeps_counts_) continue;
      // A new leaf that will never be split needs no kept counts; every
      // slot takes a new node.
      if (done_[s] == 0 && node != nullptr) drop_unsplittable(s, node);
      kept_counts()->drop_parent(s);
    }
    std::fill_n(chosen_.get(), shape_.node_slots, nullptr);
    std::fill_n(keys_.get(), shape_.node_slots, -1);
    std::fill_n(done_.get(), shape_.node_slots, 1);
    SplitOrder& order = *model_->split_order;
    if (const GxStatus copied = copy_starting_trees(model_, order); copied != GX_OK) return copied;
    EligibleLeaves eligible{model_, chosen_.get(), order.slot_trees, 0,
                            static_cast<std::int32_t>(shape_.node_slots), 0};
    for (std::int32_t t = 0; t < shape_.trees && eligible.count < eligible.room; ++t) {
      if (model_->trees[t] == nullptr || model_->trees[t]->root == nullptr) continue;
      eligible.tree = t;
      for_each_leaf(model_->trees[t]->root, &eligible, take_eligible_leaf);
    }
    model_->pass_slot_trees = order.slot_trees;
    model_->pass_slot_count = static_cast<std::int32_t>(shape_.node_slots);
    for (std::int32_t s = 0; s < eligible.count; ++s) {
      TreeNode* leaf = chosen_[s];
      const std::int32_t t = order.slot_trees[s];
      if (model_->leaf_lists != nullptr) unlink_ranked_leaf(leaf, &model_->leaf_lists[t]);
      keys_[s] = leaf->registry_index;
      done_[s] = 0;
      const SplitChoice choice = *leaf->split_choice;
      const GxStatus status = split_leaf_by(s, leaf, choice);
      if (status != GX_OK) return status;
      if (keeps_counts_) kept_counts()->take_parent(s, leaf, chosen_[s], choice, shape_.cells, shape_.interval);
    }
    return GX_OK;
  }

  // Drops the kept counts of the children of slot s's node (the node itself
  // when it is a leaf) that may not be split.
  void drop_unsplittable(std::int32_t s, TreeNode* node) {
    const bool smallest = criterion_is_p_value(model_->tree_criterion[tree_of(s)]);
    const std::int64_t n = node->is_leaf != 0 ? 1 : node->child_count;
    for (std::int64_t c = 0; c < n; ++c) {
      const TreeNode* leaf = child_of(node, c);
      if (leaf != nullptr && !may_split(leaf, model_->params, smallest)) {
        kept_counts()->drop_leaf(leaf);
      }
    }
  }

  // The tree's split choices: per child the best value over the input
  // positions, the earlier position on ties.
  GxStatus make_choices(std::int32_t t) {
    auto* choices = pool_array<SplitChoice>(instance_->pool, shape_.slots, ALLOC_ZERO);
    if (choices == nullptr) return GX_OUT_OF_MEMORY;
    TreeNode* node = chosen_[t];
    const std::int64_t n = child_counts_[t];
    const double* best = slot_best_values(model_, t);
    const std::uint32_t criterion = model_->tree_criterion[tree_of(t)];
    for (std::int64_t c = 0; c < n; ++c) {
      SplitChoice& r = choices[c];
      r.leaf_key = child_of(node, c)->registry_index;
      r.input_position = 0;
      r.input = input_at_position(model_, t, 0);
      r.worth = best[c];
      r.displaced_worth = kMissing;
      r.owner_rank = exchange_.owner_of(0);
      r.kind = -1;
    }
    for (std::int64_t p = 1; p < shape_.positions; ++p) {
      for (std::int64_t c = 0; c < n; ++c) {
        SplitChoice& r = choices[c];
        const double v = best[p * n + c];
        if (is_no_value(v) || !(is_no_value(r.worth) || better_value(criterion, v, r.worth))) continue;
        r.displaced_worth = r.worth;
        r.worth = v;
        r.input_position = static_cast<std::int32_t>(p);
        r.input = input_at_position(model_, t, p);
        r.owner_rank = exchange_.owner_of(p);
      }
    }
    // A node owns its choices: an array it held before (a root leaf's,
    // carried to the split node that replaced it) is released here.
    if (node->split_choice != nullptr && (node->is_leaf == 0 || node->parent == nullptr)) {
      if (node->is_leaf == 0) {
        for (std::uint32_t c = 0; c < node->child_count; ++c) node->children[c]->split_choice = nullptr;
      }
      release_split_choices(model_, node->split_choice);
    }
    node->split_choice = choices;
    if (several_ && node->parent == nullptr && node->is_leaf != 0) {
      // The root's worth, for the history rows that splitting order writes.
      model_->split_order->root_worths[2 * tree_of(t)] = choices[0].worth;
      model_->split_order->root_worths[2 * tree_of(t) + 1] = choices[0].displaced_worth;
    }
    if (model_->change_pairs != nullptr && !several_) {
      double* pairs = model_->change_pairs + 2 * t * change_pairs_per_tree(model_);
      for (std::int64_t c = 0; c < shape_.slots; ++c) {
        const std::int64_t at = c == 0 ? first_child_pair(model_) : c;
        pairs[2 * at] = c < n ? choices[c].worth : kMissing;
        pairs[2 * at + 1] = c < n ? choices[c].displaced_worth : kMissing;
      }
    }
    return GX_OK;
  }

  void pick_best_leaf(std::int32_t t) {
    TreeNode* node = chosen_[t];
    if (node->is_leaf == 0) {
      for (std::uint32_t c = 0; c < node->child_count; ++c) {
        node->children[c]->split_choice = &node->split_choice[c];
      }
    }
    // A new leaf that will never be split needs no kept counts.
    if (keeps_counts_) drop_unsplittable(t, node);
    TreeNode* best = nullptr;
    TreeNode* runner_up = nullptr;
    BestLeafVisit visit{model_, &best, &runner_up};
    for_each_leaf(node, &visit,
                  criterion_is_p_value(model_->tree_criterion[t]) ? pick_smallest_worth_leaf
                                                                  : pick_largest_worth_leaf);
    chosen_[t] = best;
    if (model_->change_pairs != nullptr) {
      double* pair = model_->change_pairs + 2 * t * change_pairs_per_tree(model_);
      pair[0] = best != nullptr ? best->split_choice->worth : kMissing;
      pair[1] = runner_up != nullptr ? runner_up->split_choice->worth : kMissing;
    }
    if (best != nullptr && model_->leaf_lists != nullptr) {
      unlink_ranked_leaf(best, &model_->leaf_lists[t]);
    }
  }

  // Splits tree t by the split its exchange shares: the chosen leaf by its
  // choice on the process that decides, the same leaf of its own tree
  // elsewhere. A tree without a split is done.
  GxStatus split_tree(std::int32_t t, GxStatus status) {
    SharedSplit split;
    status = exchange_.share_split(t, status, pass_trees(), split);
    if (keeps_counts_) kept_counts()->drop_parent(t);
    if (status != GX_OK) return status;
    if (split.key < 0) {
      keys_[t] = -1;
      done_[t] = 1;
      return GX_OK;
    }
    if (split.leaf == nullptr) {
      chosen_[t] = nullptr;
      done_[t] = 1;
      return ST_LEAF_KEY_NOT_FOUND;
    }
    if (!split.fits) return ST_PEER_SPLIT_UNFIT;
    keys_[t] = split.key;
    status = split_leaf_by(t, split.leaf, split.choice);
    if (keeps_counts_ && status == GX_OK && done_[t] == 0) {
      kept_counts()->take_parent(t, split.leaf, chosen_[t], split.choice, shape_.cells,
                                  shape_.interval);
    }
    return status;
  }

  // Splits the leaf by the choice; chosen[t] becomes the split node. A
  // split that fails leaves the leaf as it was and the tree done.
  GxStatus split_leaf_by(std::int32_t t, TreeNode* leaf, const SplitChoice choice) {
    const bool owns_choices = leaf->parent == nullptr;
    double* own_sums = leaf->parent == nullptr ? leaf->train_sums : nullptr;
    // The split node takes the leaf's split choice: a borrowed record stays
    // with the parent's array, so the new node starts without one.
    SplitChoice* kept = leaf->split_choice;
    if (!owns_choices) leaf->split_choice = nullptr;
    TreeNode* split = apply_split(leaf, choice);
    if (split == nullptr) {
      leaf->split_choice = kept;
      done_[t] = 1;
      chosen_[t] = leaf;
      return split_refused_ ? exchange_.split_gave_leaf() : GX_OUT_OF_MEMORY;
    }
    if (several_ && own_sums != nullptr) {
      // Kept for the history rows of the one-split order.
      model_->split_order->root_sums[tree_of(t)] = own_sums;
    } else {
      pool_release(instance_->pool, own_sums);
    }
    split->missing_child = choice.missing_child;
    for (std::uint32_t c = 0; c < split->child_count; ++c) {
      TreeNode* child = split->children[c];
      child->split_choice = nullptr;
      if (choice.child_levels != nullptr) child->predicted_level = choice.child_levels[c];
      if (choice.child_means != nullptr) child->predicted_mean = choice.child_means[c];
    }
    chosen_[t] = split;
    return GX_OK;
  }

  TreeNode* apply_split(TreeNode* leaf, const SplitChoice& choice) {
    split_refused_ = false;
    const std::int32_t children = choice.last_child + 1;
    const std::span<const double> means =
        choice.child_means != nullptr
            ? std::span<const double>(choice.child_means, static_cast<std::size_t>(children))
            : std::span<const double>();
    switch (choice.kind) {
      case SPLIT_NOMINAL: {
        const std::int64_t L = input_level_rows(model_, choice.input);
        return split_leaf_nominal(leaf, means, choice.input, static_cast<std::uint8_t>(children),
                                  {static_cast<const std::uint8_t*>(choice.values),
                                   static_cast<std::size_t>(L)});
      }
      case SPLIT_ORDINAL:
        return split_leaf_ordinal(leaf, means, choice.input,
                                  {static_cast<const std::int32_t*>(choice.values),
                                   static_cast<std::size_t>(choice.last_child)});
      case SPLIT_INTERVAL:
        return split_leaf_interval(leaf, means, choice.input,
                                   choice.value_count < choice.last_child ? 1 : 0,
                                   {static_cast<const double*>(choice.values),
                                    static_cast<std::size_t>(choice.value_count)});
      default:
        split_refused_ = true;
        return nullptr;
    }
  }

  WorkerRecord* worker_;
  ModelContext* model_;
  EngineInstance* instance_;
  Exchange& exchange_;
  Shape shape_;
  ModelState state_;
  const GrowProbe* probe_;  // null unless a measurement asked for marks
  PoolBlock<TreeNode*> chosen_;
  PoolBlock<std::int32_t> keys_;
  PoolBlock<std::int32_t> row_keys_;  // per tree: the key of the rows this pass counts
  PoolBlock<std::int32_t> done_;
  PoolBlock<std::uint8_t> child_counts_;
  PoolBlock<CodeRoute> routes_;  // per tree: the code route of its split this pass
  PoolBlock<std::int64_t> level_rows_;  // per slot: its tree's
  PoolBlock<std::int64_t> tree_rows_;   // per tree: S
  PoolBlock<double> child_tables_;
  PoolBlock<double*> tables_;
  PoolBlock<double> table_block_;  // several splits per pass: every slot's table
  PoolBlock<FixedCell*> fixed_tables_;  // where the model's sums are exact
  PoolBlock<FixedCell> fixed_child_;
  PoolBlock<FixedCell> fixed_block_;  // every slot's fixed table
  PoolBlock<std::uint8_t> fixed_taken_out_;  // per slot (WorkerRecord.fixed_taken_out)
  PoolBlock<double> test_scratch_;
  SearchRows search_rows_;
  PoolBlock<std::int32_t> cut_positions_;
  PoolBlock<std::uint8_t> radix_;
  PoolBlock<std::uint8_t> group_map_;
  PoolBlock<std::int32_t> group_level_counts_;
  PoolBlock<PackedColumn> columns_;
  PoolBlock<TreeNode*> rule_nodes_;
  PoolBlock<double> running_totals_;
  PoolBlock<double> weight_rows_;
  PoolBlock<std::int32_t> rule_cuts_;
  PoolBlock<std::uint8_t> rule_children_;
  PoolBlock<SlotKeptCounts> kept_slots_;
  PoolBlock<std::int32_t> derived_;
  LeafCounts leaf_counts_;  // worker 0's, published through its record
  SearchCounts counts_;     // published through the worker's record
  FixedCell* fixed_first_ = nullptr;  // the first table of fixed_block_
  std::int64_t max_tree_rows_ = 0;    // the largest tree's level rows S
  bool split_refused_ = false;
  bool several_ = false;           // a pass splits several leaves of a tree
  bool counts_as_routed_ = false;  // may_count_as_routed, once the lists are made
  bool keeps_counts_ = false;      // the passes keep leaf counts and derive children
};

template <bool Smallest>
std::int32_t pick_leaf(TreeNode* leaf, void* data) {
  auto* visit = static_cast<BestLeafVisit*>(data);
  if (!may_split(leaf, visit->model->params, Smallest)) return 0;
  const SplitChoice* choice = leaf->split_choice;
  TreeNode*& best = *visit->best;
  if (best == nullptr) {
    best = leaf;
    *visit->runner_up = nullptr;
    return 0;
  }
  const double top = best->split_choice->worth;
  if (Smallest ? choice->worth < top : choice->worth > top) {
    *visit->runner_up = best;
    best = leaf;
  }
  return 0;
}

// The task on a local process or on a grid process: the pass is the same,
// the exchange is the process's form.
GxStatus grow(WorkerRecord* worker, ModelContext* model, const GrowProbe* probe) {
  return with_pass_exchange(model, worker->instance, [&](auto& exchange) {
    return GrowWorker(worker, model, probe, exchange).run();
  });
}

}  // namespace

std::int32_t pick_largest_worth_leaf(TreeNode* leaf, void* visit) {
  return pick_leaf<false>(leaf, visit);
}

std::int32_t pick_smallest_worth_leaf(TreeNode* leaf, void* visit) {
  return pick_leaf<true>(leaf, visit);
}

GxStatus grow_trees_task(WorkerRecord* worker, void* model) {
  return grow(worker, static_cast<ModelContext*>(model), nullptr);
}

GxStatus grow_trees_probed_task(WorkerRecord* worker, void* growth) {
  const auto* g = static_cast<const ProbedGrowth*>(growth);
  return grow(worker, g->model, g->probe);
}

}  // namespace gx
