#include "grow/split_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "data/binning.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "grow/derived_child.h"
#include "grow/item_merge.h"
#include "grow/item_search.h"
#include "grow/node_stats.h"
#include "grow/search_counts.h"
#include "tree/impurity.h"
#include "tree/store.h"

namespace gx {
namespace {

using split_item::cells_weight;
using split_item::log2_of;

// Below this a denominator of the information criteria gives no split.
constexpr double kLeastDenominator = 1e-9;

}  // namespace

// ---- the pieces ----

bool is_ordinal_input(std::int32_t input, const ModelContext* model) {
  return model->input_storage[input] != STORAGE_DOUBLE && model->params.ordinal_inputs != nullptr &&
         model->params.ordinal_inputs[input] != 0;
}

bool is_nominal_input(std::int32_t input, const ModelContext* model) {
  return model->input_storage[input] != STORAGE_DOUBLE && !is_ordinal_input(input, model);
}

std::int32_t levels_reaching_node(std::span<std::uint8_t> level_map, std::int32_t input,
                                  std::int32_t L, const TreeNode* node,
                                  std::uint8_t first_level_flag, std::int32_t split_once) {
  if (L < 2 || level_map.size() < static_cast<std::size_t>(L)) return 0;
  const auto count = static_cast<std::size_t>(L);
  std::fill_n(level_map.begin(), count, std::uint8_t{0});
  if (first_level_flag != 0) level_map[0] = LEVEL_MAP_NO_CHILD;
  level_map[count - 1] = LEVEL_MAP_MISSING_CHILD;
  const TreeNode* child = node;
  for (const TreeNode* a = node != nullptr ? node->parent : nullptr; a != nullptr;
       child = a, a = a->parent) {
    if (a->split_input != input || a->split_kind != SPLIT_NOMINAL) continue;
    if (split_once != 0) return 0;
    const std::span<const std::uint8_t> map = nominal_map(a);
    for (std::size_t l = 0; l + 1 < count; ++l) {
      if (l >= map.size() || map[l] != child->child_index) level_map[l] = LEVEL_MAP_NO_CHILD;
    }
  }
  std::int32_t n = 0;
  for (std::size_t l = 0; l + 1 < count; ++l) n += level_map[l] != LEVEL_MAP_NO_CHILD ? 1 : 0;
  return n;
}

namespace {

// Whether an ancestor on the input (of interval kind), reached from
// `child`, leaves the walk going: one without cut points on whose first
// child the path lies (every other ancestor ends it).
bool passes_ancestor(const TreeNode* a, const TreeNode* child, std::int32_t split_once) {
  return split_once == 0 && child->child_index <= 0 && interval_cuts(a).empty();
}

// The range an ancestor on the input that ends the walk leaves, reached
// from `child`; `bins` is the starting range's bins of values.
void bound_by_ancestor(const TreeNode* a, const TreeNode* child, std::int32_t& first, std::int32_t& end,
                       double minimum, double maximum, std::uint32_t bins, std::int32_t split_once) {
  if (split_once != 0) {
    first = end = -1;
    return;
  }
  const std::span<const double> cuts = interval_cuts(a);
  const auto V = static_cast<std::int64_t>(cuts.size());
  const std::int64_t j = child->child_index;
  if (j > V) {
    end = first;  // the missing-value child of the ancestor
    return;
  }
  // The nearest ancestor with cut points bounds both sides.
  if (j > 0) {
    first = static_cast<std::int32_t>(bin_code(cuts[static_cast<std::size_t>(j - 1)], minimum, maximum, bins));
  }
  if (j < V) {
    end = static_cast<std::int32_t>(bin_code(cuts[static_cast<std::size_t>(j)], minimum, maximum, bins));
  }
  if (end < first) end = first;
}

bool on_interval_input(const TreeNode* a, std::int32_t input) {
  return a->split_input == input && a->split_kind == SPLIT_INTERVAL;
}

}  // namespace

void ancestor_bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end,
                        double minimum, double maximum, std::int32_t input,
                        std::int32_t split_once) {
  // The starting range holds every bin of values; the bin of missing
  // values comes after it.
  const auto bins = static_cast<std::uint32_t>(end - first + 1);
  const TreeNode* child = node;
  for (const TreeNode* a = node != nullptr ? node->parent : nullptr; a != nullptr;
       child = a, a = a->parent) {
    if (!on_interval_input(a, input) || passes_ancestor(a, child, split_once)) continue;
    bound_by_ancestor(a, child, first, end, minimum, maximum, bins, split_once);
    return;
  }
  if (end < first) end = first;
}

void AncestorStops::bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end,
                              double minimum, double maximum, std::int32_t input,
                              std::int32_t split_once) {
  const auto K = static_cast<std::int64_t>(room_.size() / 2);
  const TreeNode* parent = node != nullptr ? node->parent : nullptr;
  if (parent == nullptr || input < 0 || input >= K) {
    ancestor_bin_range(node, first, end, minimum, maximum, input, split_once);
    return;
  }
  const auto bins = static_cast<std::uint32_t>(end - first + 1);
  // The parent itself is the one ancestor whose child on the path differs
  // between the node and its siblings.
  if (on_interval_input(parent, input) && !passes_ancestor(parent, node, split_once)) {
    bound_by_ancestor(parent, node, first, end, minimum, maximum, bins, split_once);
    return;
  }
  if (parent != parent_ || split_once != split_once_) find(parent, split_once);
  const auto i = static_cast<std::size_t>(input);
  if (room_[2 * i] != nullptr) {
    bound_by_ancestor(room_[2 * i], room_[2 * i + 1], first, end, minimum, maximum, bins, split_once);
  } else if (end < first) {
    end = first;
  }
}

void AncestorStops::find(const TreeNode* parent, std::int32_t split_once) {
  const auto K = static_cast<std::int64_t>(room_.size() / 2);
  std::fill(room_.begin(), room_.end(), nullptr);
  parent_ = parent;
  split_once_ = split_once;
  std::int64_t found = 0;
  const TreeNode* child = parent;
  for (const TreeNode* a = parent->parent; a != nullptr && found < wanted_; child = a, a = a->parent) {
    const std::int32_t input = a->split_input;
    if (a->split_kind != SPLIT_INTERVAL || input < 0 || input >= K) continue;
    const auto i = static_cast<std::size_t>(input);
    if (room_[2 * i] != nullptr || passes_ancestor(a, child, split_once)) continue;
    room_[2 * i] = a;
    room_[2 * i + 1] = child;
    ++found;
  }
}

double binomial(std::int32_t n, std::int32_t k) {
  if (k < 1) return 1.0;
  double value = 1.0;
  for (std::int32_t i = 1; i <= k; ++i) {
    value = value * static_cast<double>(static_cast<std::int64_t>(n) - k + i) / static_cast<double>(i);
  }
  return value;
}

std::int32_t compare_level_rows(const void* a, const void* b, void* order) {
  const auto* o = static_cast<const LevelRowOrder*>(order);
  const double* x = static_cast<const double*>(a) + 1;
  const double* y = static_cast<const double*>(b) + 1;
  const std::int32_t sort = o->sort_cell;
  if (sort < 0 || sort >= o->cells) return 0;
  const auto sign = [](double d) { return d < 0.0 ? -1 : (d > 0.0 ? 1 : 0); };
  const double first = x[sort] - y[sort];
  if (is_no_value(first)) return 0;
  if (first != 0.0) return sign(first);
  for (std::int32_t k = 0; k < o->cells; ++k) {
    if (k == sort) continue;
    const std::int32_t s = sign(x[k] - y[k]);  // a difference that is not a number decides nothing
    if (s != 0) return s;
  }
  return 0;
}

std::uint32_t choose_search_method(std::uint32_t requested, GroupingShape shape, std::int32_t n,
                                   std::int32_t branches, std::int32_t cells,
                                   std::int32_t exhaustive_limit, std::int32_t merge_limit) {
  const bool automatic = requested > SEARCH_ORDERED;
  // The limits choose for the automatic method alone: a fixed method (the
  // model's own, or CHAID's merging) is used as asked. Only a grouping past
  // what the largest limit could allow falls back as the automatic one
  // does: exhaustive grouping grows with a product over the levels, merging
  // with their cube, and past that bound either would run for days.
  if (!automatic) exhaustive_limit = merge_limit = std::numeric_limits<std::int32_t>::max();
  const double C = static_cast<double>(cells);
  const double E = static_cast<double>(exhaustive_limit);
  const double M = static_cast<double>(merge_limit);
  const bool try_exhaustive = automatic || requested == SEARCH_EXHAUSTIVE;
  if (shape == GroupingShape::ordered) {
    if (try_exhaustive) {
      double S = 0.0;
      for (std::int32_t k = 1; k < branches && S <= M; ++k) S += k * binomial(n, k);
      if (S * C <= M) return SEARCH_EXHAUSTIVE;
    }
    return requested == SEARCH_MERGING ? static_cast<std::uint32_t>(SEARCH_MERGING)
                                       : static_cast<std::uint32_t>(SEARCH_ORDERED);
  }
  if (try_exhaustive) {
    double P = 2.0;
    for (std::int32_t k = 3; k <= n && P <= E; ++k) P *= std::min(branches, k);
    if (P * C <= E) return SEARCH_EXHAUSTIVE;
  }
  if (requested != SEARCH_ORDERED) {
    double S = 0.0;
    for (std::int32_t k = branches; k < n && S <= M; ++k) {
      S += static_cast<double>(k) * static_cast<double>(k - 1) / 2.0;
    }
    if (S * C <= M) return SEARCH_MERGING;
  }
  return SEARCH_ORDERED;
}

double score_branch_table(const BranchScoring& s, const double* table, double* scratch,
                          std::int32_t* branch_levels, double* branch_means) {
  const std::uint32_t criterion =
      s.criterion == CRITERION_CHAID
          ? (s.interval_target ? static_cast<std::uint32_t>(CRITERION_F_TEST)
                               : static_cast<std::uint32_t>(CRITERION_CHI_SQUARE))
          : s.criterion;
  const std::int32_t C = s.cells;
  const std::int32_t B = s.branches;
  const double W = s.weight;
  switch (criterion) {
    case CRITERION_CHI_SQUARE:
    case CRITERION_FAST_CHAID:
      return chisq_log_p(table, C, B, scratch, s.bonferroni);
    case CRITERION_F_TEST:
      return ftest_log_p(table, C, B, scratch, s.bonferroni, s.count_flag);
    case CRITERION_GINI: {
      double squares = 0.0;
      for (std::int32_t k = 0; k < C; ++k) {
        double column = 0.0;
        for (std::int32_t b = 0; b < B; ++b) column += table[b * C + k];
        squares += column * column;
      }
      const double g0 = W > 0.0 ? 1.0 - squares / (W * W) : 0.0;
      const double gc = sum_rows_metric(table, nullptr, C, B, nullptr, W, &count_table_gini,
                                        nullptr, branch_levels, nullptr, 0, nullptr, 0,
                                        s.class_argument, 0, nullptr);
      return is_missing(gc) ? kMissing : g0 - gc;
    }
    case CRITERION_VARIANCE: {
      const double v0 = leaf_interval_variance(table, nullptr, C, B, nullptr, W, kMissing, 1);
      if (is_missing(v0)) return kMissing;
      const double vc = sum_rows_metric(table, nullptr, C, B, nullptr, W, nullptr,
                                        &leaf_interval_variance, nullptr, branch_means, 0,
                                        nullptr, 0, s.class_argument, 1, nullptr);
      return is_missing(vc) ? kMissing : v0 - vc;
    }
    default:
      break;
  }
  // Entropy, IGR, SIR and any other bit: the entropy gain over a denominator.
  double D = 1.0;
  if (criterion != CRITERION_ENTROPY) {
    if (!(W > 0.0)) return kMissing;
    double SI = 0.0;
    for (std::int32_t b = 0; b < B; ++b) {
      const double wb = cells_weight(table + b * C, C, s.interval_target);
      if (wb > 0.0) SI -= (wb / W) * log2_of(wb / W);
    }
    D = SI;
    if (criterion == CRITERION_SIR) {
      // A split that leaves every level or bin in one branch has SC = 0:
      // the count term would be infinite, or 0/0 with w = 1.
      const double SC = s.count_split_information;
      if (!(SC > 0.0)) return kMissing;
      const double logB = log2_of(static_cast<double>(B));
      const double w = s.sir_weight;
      D = w * SI / logB + logB * (1.0 - w) / SC;
    }
  }
  if (!std::isfinite(D) || D < kLeastDenominator) return kMissing;
  double h0 = 0.0;
  if (W > 0.0) {
    double sum = 0.0;
    for (std::int32_t k = 0; k < C; ++k) {
      double column = 0.0;
      for (std::int32_t b = 0; b < B; ++b) column += table[b * C + k];
      if (column > 0.0) sum += column * log2_of(column / W);
    }
    h0 = -(1.0 / W) * sum;
  }
  const double hc = sum_rows_metric(table, nullptr, C, B, nullptr, W, &count_table_entropy,
                                    nullptr, branch_levels, nullptr, 0, nullptr, 0,
                                    s.class_argument, 0, nullptr);
  if (is_missing(hc)) return kMissing;
  return (h0 - hc) / D;
}

// ---- the driver ----

std::int64_t UnitShare::next(std::int64_t unit, std::int64_t worker, std::int64_t workers) const {
  if (claims_ == nullptr) return unit < 0 ? worker : unit + workers;
  return std::atomic_ref<std::int64_t>(*claims_).fetch_add(1, std::memory_order_relaxed);
}

namespace {

using split_item::ChildCells;
using split_item::is_interval_target;
using split_item::Item;
using split_item::ItemCall;
using split_item::ItemPlace;
using split_item::kGreatestBranchLimit;
using split_item::kLeastBranchLimit;
using split_item::TableView;

// The node an item searches: the slot's node when it is a leaf, else its
// child.
const TreeNode* item_node(const TreeNode* slot_node, std::int32_t child) {
  if (slot_node->is_leaf != 0) return slot_node;
  if (slot_node->children == nullptr || child >= slot_node->child_count) return nullptr;
  return slot_node->children[child];
}

bool too_deep(const ModelContext* model, const TreeNode* slot_node) {
  const std::int32_t limit = model->params.max_depth;
  return limit >= 0 && slot_node->is_leaf == 0 &&
         static_cast<std::int64_t>(slot_node->depth) >= static_cast<std::int64_t>(limit) - 1;
}

// The order in which a unit takes the children of a position. Where a slot
// derives a child, the child's cells are made from the other children's,
// merged just before: it comes last, the others in index order.
class ChildOrder {
 public:
  static ChildOrder by_index() { return ChildOrder(DerivedChild{}); }
  static ChildOrder derived_last(DerivedChild derived) { return ChildOrder(derived); }

  // The child taken k-th of o.
  std::int32_t child(std::int32_t k, std::int64_t o) const {
    if (derived_.none() || k < derived_.index()) return k;
    return k + 1 < o ? k + 1 : derived_.index();
  }
  ChildCells cells(std::int32_t c) const { return derived_.is(c) ? ChildCells::derived : ChildCells::counted; }

 private:
  explicit ChildOrder(DerivedChild derived) : derived_(derived) {}
  DerivedChild derived_;
};

// What a unit of a slot's work is: one item; every item of an input
// position (a slot that derives a child); or a run of positions whose rows
// the search counts itself (grow/search_counts.h).
enum class SlotUnits : std::uint8_t { items, positions, counted_runs };

// One slot of a call, as its work is shared out in units.
struct SlotPlan {
  std::int64_t children = 0;  // o
  std::int64_t first = 0;     // input positions [first, end) held here
  std::int64_t end = 0;
  std::int64_t level_rows = 0;  // T
  SlotKeptCounts kept;
  SlotUnits units_of = SlotUnits::items;
  ChildOrder order = ChildOrder::by_index();
  std::int64_t run = 0;  // counted runs: the positions of a unit
  std::int64_t items() const { return (end - first) * children; }
  std::int64_t units() const {
    switch (units_of) {
      case SlotUnits::counted_runs: return (end - first + run - 1) / run;
      case SlotUnits::positions: return end - first;
      case SlotUnits::items: break;
    }
    return items();
  }
};

SlotPlan plan_slot(const ModelContext* model, std::int32_t s, const SplitSearchPass& pass) {
  const std::int64_t positions = slot_positions(model);
  const std::int64_t children = pass.slots.child_counts[static_cast<std::size_t>(s)];
  const bool by_item = pass.merge == ItemMerge::by_item;
  SlotPlan plan;
  plan.children = children;
  plan.first = std::clamp<std::int64_t>(model->search_ranges[2 * s], 0, positions);
  plan.end = std::clamp<std::int64_t>(model->search_ranges[2 * s + 1], plan.first, positions);
  plan.level_rows = level_rows_between(model, s, 0, positions);
  if (by_item && pass.counts != nullptr && pass.counts->counts(s)) {
    plan.units_of = SlotUnits::counted_runs;
    plan.run = std::max<std::int64_t>(pass.counts->run_length(), 1);
    return plan;
  }
  // Kept counts are whole counts of a class target, or fixed-point sums.
  if (by_item && (!is_interval_target(model) || model->fixed_scale.exact != 0) &&
      static_cast<std::size_t>(s) < pass.kept.size()) {
    plan.kept = pass.kept[static_cast<std::size_t>(s)];
  }
  const DerivedChild derived = plan.kept.derived.within(children);
  if (plan.kept.parent != nullptr && !derived.none() && children >= 2) {
    plan.units_of = SlotUnits::positions;
    plan.order = ChildOrder::derived_last(derived);
  }
  return plan;
}

// One unit of a slot's work: its index among the slot's units, and the
// slot's node; `open` unless the slot is done, has no node or is too deep
// to split further.
struct SlotUnit {
  std::int32_t slot;
  const SlotPlan& plan;
  std::int64_t local;
  const TreeNode* node;
  bool open;
};

// The items of a run of positions of a slot that the search counts itself:
// every worker's rows of the node into this worker's position table, each
// (position, child) searched in it, the table emptied again.
void search_counted_run(const ItemCall& call, SearchCounts& counts, const SlotUnit& unit) {
  ModelContext* model = call.model;
  const std::int32_t s = unit.slot;
  const SlotPlan& plan = unit.plan;
  const std::int64_t o = plan.children;
  const std::int64_t first = plan.first + unit.local * plan.run;
  const std::int64_t end = std::min(plan.end, first + plan.run);
  double* best = slot_best_values(model, s);
  SplitCandidate* candidates = slot_candidates(model, s);
  for (std::int64_t x = first * o; x < end * o; ++x) best[x] = kMissing;
  if (!unit.open) return;
  const CountedRun run = counts.count_run(call.instance, model, s, o, first, end);
  const bool moments = is_interval_target(model);
  for (std::int64_t p = first; p < run.end; ++p) {
    const std::int32_t input = input_at_position(model, s, p);
    const std::int64_t L = input_level_rows(model, input);
    const CountedPosition at = counts.position(model, run, p);
    for (std::int32_t c = 0; c < o; ++c) {
      if (model->input_unusable != nullptr && model->input_unusable[input] != 0) break;
      const TreeNode* node = item_node(unit.node, c);
      if (node == nullptr) continue;
      SplitCandidate& candidate = candidates[p * o + c];
      candidate.input = input;
      const NodeTableLayout layout = node_table_layout(model, run.table.level_rows, o);
      const TableView view{run.table.cells,   layout.plane_entries(),
                           layout.branch_entry(at.before, c, at.level_rows),
                           static_cast<std::int32_t>(slot_cells_per_entry(model)), moments,
                           run.table.fixed,   &model->fixed_scale,
                           at.map};
      best[p * o + c] = search_item(call, Item{s, input, node, view, L, &candidate, run.marked, at.codes});
    }
  }
  counts.clear_run(model, run, o);
}

// Where a worker is in one slot: the level rows before a position, found
// position by position as the worker's units come in ascending order.
struct SlotCursor {
  std::int64_t offset = 0;
  std::int64_t position = 0;
  std::int64_t offset_of(const ModelContext* model, std::int32_t s, std::int64_t p) {
    for (; position < p; ++position) offset += input_level_rows(model, input_at_position(model, s, position));
    return offset;
  }
};

// The items of a unit of a slot whose rows the node statistics counted:
// each merged first (ItemMerge::by_item), then searched.
void search_unit_items(const ItemCall& call, const SlotUnit& unit, SlotCursor& cursor, ItemMerge merge) {
  EngineInstance* instance = call.instance;
  ModelContext* model = call.model;
  const std::int32_t s = unit.slot;
  const SlotPlan& plan = unit.plan;
  const std::int64_t o = plan.children;
  double* best = slot_best_values(model, s);
  SplitCandidate* candidates = slot_candidates(model, s);
  const WorkerRecord& first = instance->workers[0];
  const double* table = first.node_tables != nullptr ? first.node_tables[s] : nullptr;
  const FixedCell* exact =
      model->fixed_scale.exact != 0 && first.fixed_tables != nullptr ? first.fixed_tables[s] : nullptr;
  const bool by_position = plan.units_of == SlotUnits::positions;
  const std::int64_t first_item = by_position ? unit.local * o : unit.local;
  const std::int64_t end_item = by_position ? first_item + o : first_item + 1;
  for (std::int64_t item = first_item; item < end_item; ++item) {
    const std::int64_t p = plan.first + item / o;
    const std::int32_t c = plan.order.child(static_cast<std::int32_t>(item % o), o);
    const std::int64_t x = p * o + c;
    best[x] = kMissing;
    if (!unit.open || table == nullptr) continue;
    const std::int64_t offset = cursor.offset_of(model, s, p);
    const std::int32_t input = input_at_position(model, s, p);
    if (model->input_unusable != nullptr && model->input_unusable[input] != 0) continue;
    const TreeNode* node = item_node(unit.node, c);
    if (node == nullptr) continue;
    SplitCandidate& candidate = candidates[x];
    candidate.input = input;
    const std::int64_t L = input_level_rows(model, input);
    const std::int64_t T = plan.level_rows;
    const NodeTableLayout layout = node_table_layout(model, T, o);
    const TableView view{table, layout.plane_entries(), layout.branch_entry(offset, c, L),
                         static_cast<std::int32_t>(slot_cells_per_entry(model)), is_interval_target(model),
                         exact, &model->fixed_scale};
    if (merge == ItemMerge::by_item) {
      split_item::merge_item(instance, model, ItemPlace{s, view, L, offset, T, o, c}, plan.kept, plan.order.cells(c));
    }
    best[x] = search_item(call, Item{s, input, node, view, L, &candidate});
  }
}

// The inputs of the model within the ancestor room that are interval
// inputs: the walks up the tree end once every one has its ancestor.
std::int64_t interval_inputs(const ModelContext* model, std::span<const TreeNode*> room) {
  std::int64_t count = 0;
  const auto inputs = static_cast<std::size_t>(std::max(model->params.input_count, 0));
  for (std::size_t i = 0; 2 * i + 1 < room.size() && i < inputs; ++i) {
    count += model->input_storage[i] == STORAGE_DOUBLE ? 1 : 0;
  }
  return count;
}

}  // namespace

void search_node_splits(WorkerRecord* worker, ModelContext* model, const SplitSearchPass& pass) {
  EngineInstance* instance = worker->instance;
  const std::int32_t slots = pass_slot_count(model);
  AncestorStops ancestors(pass.buffers.ancestor_room, interval_inputs(model, pass.buffers.ancestor_room));
  const auto per_slot = static_cast<std::size_t>(std::max(slots, 0));
  const SearchSlots& at = pass.slots;
  const bool whole = at.child_counts.size() >= per_slot && at.nodes.size() >= per_slot && at.done.size() >= per_slot;
  GX_EXPECT(whole);
  if (!whole) return;
  const std::int64_t workers = std::max(instance->worker_count, 1);
  const ItemCall call{instance,
                      model,
                      pass.buffers,
                      std::clamp(model->params.max_branches, kLeastBranchLimit, kGreatestBranchLimit),
                      !is_interval_target(model) && instance->params.numbered_levels != 0,
                      static_cast<std::uint8_t>(instance_option_bit(instance, 8)),
                      &ancestors};
  // The units of every slot in turn, this worker's as the pass shares them
  // (ascending).
  std::int32_t s = -1;
  std::int64_t slot_end = 0;  // the units of slots [0, s]
  SlotPlan plan;
  SlotCursor cursor;
  for (std::int64_t unit = pass.share.next(-1, worker->index, workers);;
       unit = pass.share.next(unit, worker->index, workers)) {
    while (unit >= slot_end && s + 1 < slots) {
      ++s;
      plan = plan_slot(model, s, pass);
      slot_end += plan.units();
      cursor = SlotCursor{};
    }
    if (unit >= slot_end) return;
    const TreeNode* node = at.nodes[static_cast<std::size_t>(s)];
    const bool open = at.done[static_cast<std::size_t>(s)] == 0 && node != nullptr && !too_deep(model, node);
    const SlotUnit u{s, plan, unit - (slot_end - plan.units()), node, open};
    if (plan.units_of == SlotUnits::counted_runs) {
      search_counted_run(call, *pass.counts, u);
    } else {
      search_unit_items(call, u, cursor, pass.merge);
    }
  }
}

}  // namespace gx
