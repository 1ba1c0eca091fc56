#include "grow/pass_plan.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "data/row_block.h"
#include "grow/node_rows.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"

namespace gx {
namespace {

// Splitting several leaves of a tree per pass: the node slots of a pass are
// as many as fit in this much memory on a worker (each slot has a table of
// the tree's level rows per child slot on every worker, unless the search
// counts it, and its split candidates on the first), at most
// kMostNodeSlots where a pass takes no more nodes of many rows than the
// tables (PassTables::placed_many_rows), else kMostSlotsPastTheTables. Tens of
// slots take a tree of depth 10 in tens of passes; a tree grown to leaves
// of one row has about as many leaves as rows, and each pass costs its
// meetings and its serial part whatever it splits. (A depth-10 tree of
// 512 nodes a pass on 10^6 rows grows about 5 % slower than with 64.)
constexpr std::int64_t kNodeSlotTableBytes = std::int64_t{16} << 20;
constexpr std::int64_t kMostNodeSlots = 1024;
// The most where a pass may hold more nodes of many rows than the tables:
// the search then counts those past the tables, whatever their rows.
constexpr std::int64_t kMostSlotsPastTheTables = 64;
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

// The training rows of the worker that holds the most (every worker reads
// the same blocks, so plans alike); no bound where the blocks are not there.
std::int64_t most_worker_rows(const ModelContext* model) {
  if (model->training_blocks == nullptr) return std::numeric_limits<std::int64_t>::max();
  std::int64_t most = 0;
  for (std::int32_t w = 0; w < model->instance->worker_count; ++w) {
    std::int64_t rows = 0;
    for_each_training_block(model, w, [&rows](const RowBlock* block, std::int64_t) { rows += block->row_count; });
    most = std::max(most, rows);
  }
  return most;
}

// A worker's tables of the nodes of many rows are one block, which past a
// huge page is a mapping of huge pages of its own, each brought in whole
// however little of it the tables reach: `tables` tables of `table_bytes`
// less those that would reach into one more huge page than the others
// fill (the block's first cache line and its header before it aside).
std::int64_t whole_huge_pages(std::int64_t tables, std::int64_t table_bytes) {
  constexpr std::int64_t kHugePage = std::int64_t{2} << 20;
  constexpr std::int64_t kLine = 64;
  // Each table from a cache line of its own.
  const std::int64_t each = (table_bytes + kLine - 1) / kLine * kLine;
  const std::int64_t bytes = tables * each + 2 * kLine;
  if (bytes <= kHugePage || each <= 0) return tables;
  return std::max<std::int64_t>((bytes / kHugePage * kHugePage - 2 * kLine) / each, 1);
}

}  // namespace

PassPlan plan_pass(const ModelContext* model, PassProcess process, NodeCounting counting) {
  PassPlan s;
  s.process = process;
  const bool decides = process != PassProcess::grid_peer;
  // Only a process alone merges the workers' tables item by item, and only
  // it splits with nobody following.
  const bool search_merges = process == PassProcess::local;
  const bool splits_alone = process == PassProcess::local;
  s.trees = std::max(model->tree_count, 0);
  s.positions = slot_positions(model);
  s.slots = static_cast<std::int64_t>(std::max(model->params.max_branches, 0)) + 1;
  s.cells = slot_cells_per_entry(model);
  const bool interval = model->target_level_count < 0;
  s.target = interval ? PassTarget::interval : PassTarget::class_levels;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) {
    const std::int64_t L = input_level_rows(model, i);
    s.max_levels = std::max(s.max_levels, L);
    if (model->input_storage[i] != STORAGE_DOUBLE) s.max_class_levels = std::max(s.max_class_levels, L);
  }
  const bool history = decides && model->growth_history.values != nullptr;
  const bool surrogates = model->params.max_surrogates > 0;
  const bool exact = model->fixed_scale.exact != 0;
  s.sums = exact ? PassSums::exact : PassSums::plain;
  const bool may_keep_counts = !surrogates && (!interval || exact) && search_merges;
  const bool may_count_as_routed = !surrogates && search_merges && model->instance->worker_count >= 2 &&
                                   model->barrier != nullptr;
  s.routing = surrogates            ? PassRouting::rules_first
              : may_count_as_routed ? PassRouting::count_as_routed
                                    : PassRouting::route_then_gather;
  s.kept = may_keep_counts ? PassKept::kept : PassKept::none;
  s.node_slots = s.trees;
  const std::int64_t workers = std::max<std::int64_t>(model->instance->worker_count, 1);
  std::int64_t level_rows = 1;
  for (std::int32_t t = 0; t < s.trees; ++t) {
    level_rows = std::max(level_rows, level_rows_between(model, t, 0, s.positions));
  }
  // A slot's node table on each worker.
  const NodeTableLayout layout = node_table_layout(model, level_rows, s.slots);
  const auto cell_bytes = static_cast<std::int64_t>(exact ? sizeof(FixedCell) : sizeof(double));
  const std::int64_t table_bytes = layout.size() * cell_bytes;
  // A pass's rows on a worker add to at most one entry of its tables per
  // row, tree and input position: the tables those entries can fill, past
  // which a table holds nothing but zeros that every pass clears and merges
  // (a few thousand rows a worker fill a few tables, not the tens a budget
  // of memory takes).
  const double filled_tables = static_cast<double>(most_worker_rows(model)) * static_cast<double>(s.trees) *
                              static_cast<double>(s.positions) * static_cast<double>(layout.entry() * cell_bytes) /
                              static_cast<double>(std::max<std::int64_t>(table_bytes, 1));
  // Exact sums keep the workers' tables for every slot whose rows are not
  // fewer than the bins unless the search is asked to count: at a million
  // rows and eight workers the search's own counting of their fixed-point
  // cells costs the growth about twice the tables' time. A node of a few
  // rows (the bulk of a deep tree) costs the search its rows, and its table
  // the bins of every input on every worker. Not where a slot's tables on
  // every worker would pass the tables' share of memory (thousands of
  // inputs, an interval target's bins of four fixed-point sums each): the
  // search then counts the slots from their row lists, and more workers
  // take no more memory.
  const bool wide_tables = exact && search_merges && table_bytes > kSharedTableBytes / workers;
  const bool search_counts_by_cost = counting == NodeCounting::by_cost && (!exact || search_merges);
  const bool search_counts = decides && splits_alone && !surrogates && SearchCounts::model_allows(model) &&
                             (counting == NodeCounting::by_search || search_counts_by_cost);
  const bool few_rows = search_counts && exact && !wide_tables && counting == NodeCounting::by_cost;
  s.counting = !search_counts ? PassCounting::in_tables
               : few_rows     ? PassCounting::by_search_few_rows
                              : PassCounting::by_search;
  // Where only few-row slots go to the search, every slot may need a table.
  const bool shared_tables = search_counts && !few_rows;
  s.table_bytes = shared_tables ? kSharedTableBytes / workers : std::numeric_limits<std::int64_t>::max();
  bool few_row_tables = false;
  if (decides && splits_alone && !surrogates && model->params.leaf_limit < 0 && s.trees > 0) {
    // A slot's candidates (each with a level map) and best values on
    // worker 0, beside its tables.
    const std::int64_t candidate_bytes =
        s.positions * s.slots *
        (std::max(s.max_class_levels, 8 * (s.slots - 1)) + 16 * s.slots + 8 * (s.slots + 1) * s.cells + 64);
    const std::int64_t budget = exact ? kFixedSlotTableBytes : kNodeSlotTableBytes;
    // Slots the search counts need no table.
    std::int64_t fit = budget / std::max<std::int64_t>((shared_tables ? 0 : table_bytes) + candidate_bytes, 1);
    if (!shared_tables && filled_tables < static_cast<double>(fit)) {
      fit = std::max<std::int64_t>(static_cast<std::int64_t>(filled_tables), 1);
    }
    // Where the search counts the nodes of few rows, only those of many
    // need tables: as many as `fit`, and the planner takes no more of them
    // into a pass (split_planner.h).
    few_row_tables = few_rows && search_merges;
    const std::int64_t room = few_row_tables ? budget / std::max<std::int64_t>(candidate_bytes, 1) : fit;
    // No more than the leaves a tree of the depth limit can split at once.
    const std::int64_t most = few_row_tables ? kMostNodeSlots : kMostSlotsPastTheTables;
    std::int64_t widest = most;
    if (model->params.max_depth >= 1) {
      widest = 1;
      for (std::int32_t d = 1; d < model->params.max_depth && widest < most; ++d) {
        widest *= std::max<std::int64_t>(s.slots - 1, 2);
      }
    }
    s.node_slots = std::max<std::int64_t>(
        s.trees, std::min({room, s.trees * std::min(widest, most), most}));
    few_row_tables = few_row_tables && s.slots_past_trees();
    if (few_row_tables) {
      s.many_row_slots = std::clamp<std::int64_t>(whole_huge_pages(fit, table_bytes), s.trees, s.node_slots);
    }
  }
  const bool several = s.slots_past_trees();
  if (!few_row_tables) s.many_row_slots = s.node_slots;
  s.splits = several ? PassSplits::several : PassSplits::one_per_tree;
  s.history = !history ? PassHistory::none : several ? PassHistory::replayed : PassHistory::live;
  const bool placed_tables = several || (search_counts && search_merges);
  s.tables = few_row_tables  ? PassTables::placed_many_rows
             : placed_tables ? PassTables::placed
                             : PassTables::per_slot;
  s.table_slots = s.many_row_slots;
  if (placed_tables && shared_tables) {
    // None where a slot's table is more than its share: the search then
    // counts every slot.
    s.table_slots = table_bytes > s.table_bytes
                        ? 0
                        : std::clamp<std::int64_t>(s.table_bytes / std::max<std::int64_t>(table_bytes, 1),
                                                   s.trees, s.node_slots);
  }
  return s;
}

void PassPlan::settle(WorkerRows rows, KeptFit kept_fit) {
  // A pass with several nodes of one tree reads each node's rows from the
  // lists (a sweep over a tree's rows would take one node's for another's).
  if (splits == PassSplits::several && rows == WorkerRows::some_swept) {
    splits = PassSplits::one_per_tree;
    if (history == PassHistory::replayed) history = PassHistory::live;
  }
  if (routing == PassRouting::count_as_routed && rows != WorkerRows::all_listed_shared) {
    routing = PassRouting::route_then_gather;
  }
  if (kept_fit == KeptFit::none) kept = PassKept::none;
}

// ---- the probe's line ----

namespace {

// The names of each dimension's forms, in their enum's order.
constexpr std::string_view kProcessNames[] = {"local", "grid_root", "grid_peer"};
constexpr std::string_view kTargetNames[] = {"class_levels", "interval"};
constexpr std::string_view kSumsNames[] = {"plain", "exact"};
constexpr std::string_view kRoutingNames[] = {"route_then_gather", "count_as_routed", "rules_first"};
constexpr std::string_view kSplitsNames[] = {"one_per_tree", "several"};
constexpr std::string_view kHistoryNames[] = {"none", "live", "replayed"};
constexpr std::string_view kCountingNames[] = {"in_tables", "by_search", "by_search_few_rows"};
constexpr std::string_view kTablesNames[] = {"per_slot", "placed", "placed_many_rows"};
constexpr std::string_view kKeptNames[] = {"none", "kept"};

template <typename Form, std::size_t N>
constexpr std::string_view form_name(Form form, const std::string_view (&names)[N]) {
  const auto at = static_cast<std::size_t>(form);
  return at < N ? names[at] : std::string_view("?");
}

// Appends to a span of chars, as much as fits.
class LineOut {
 public:
  explicit LineOut(std::span<char> out) : out_(out) {}
  void text(std::string_view s) {
    const std::size_t n = std::min(s.size(), out_.size() - at_);
    std::copy_n(s.data(), n, out_.data() + at_);
    at_ += n;
  }
  void word(std::string_view key, std::string_view value) {
    if (at_ > 0) text(" ");
    text(key);
    text("=");
    text(value);
  }
  void word(std::string_view key, std::int64_t value) {
    char digits[24];
    const auto made = std::to_chars(digits, digits + sizeof digits, value);
    word(key, std::string_view(digits, static_cast<std::size_t>(made.ptr - digits)));
  }
  std::size_t size() const { return at_; }

 private:
  std::span<char> out_;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t print_plan(const PassPlan& plan, std::span<char> out) {
  struct Form {
    std::string_view key;
    std::string_view name;
  };
  const Form forms[] = {
      {"process", form_name(plan.process, kProcessNames)},
      {"target", form_name(plan.target, kTargetNames)},
      {"sums", form_name(plan.sums, kSumsNames)},
      {"routing", form_name(plan.routing, kRoutingNames)},
      {"splits", form_name(plan.splits, kSplitsNames)},
      {"history", form_name(plan.history, kHistoryNames)},
      {"counting", form_name(plan.counting, kCountingNames)},
      {"tables", form_name(plan.tables, kTablesNames)},
      {"kept", form_name(plan.kept, kKeptNames)},
  };
  struct Size {
    std::string_view key;
    std::int64_t value;
  };
  const Size sizes[] = {{"trees", plan.trees},
                        {"node_slots", plan.node_slots},
                        {"many_row_slots", plan.many_row_slots},
                        {"table_slots", plan.table_slots}};
  LineOut line(out);
  for (const Form& f : forms) line.word(f.key, f.name);
  for (const Size& z : sizes) line.word(z.key, z.value);
  return line.size();
}

}  // namespace gx
