#include "grow/item_merge.h"

#include <algorithm>
#include <type_traits>

#include "frame/worker_pool.h"
#include "grow/node_stats.h"

namespace gx::split_item {
namespace {

// One run of an item's numbers: where it lies in the slot's table and in a
// kept table. An interval target's item is one run of L entries of four
// moments; a class target's one run of L cells per class.
struct ItemRun {
  std::int64_t first;
  std::int64_t kept;
  std::int64_t count;
};

std::int32_t item_runs(const TableView& view) { return view.moments ? 1 : view.cells; }

// Run k of the cells at `base` (the item's position x children + a child
// x L) of the item's position.
ItemRun run_at(const ItemPlace& item, std::int64_t base, std::int32_t k) {
  if (item.view.moments) return {base * 4, item.offset * 4, item.L * 4};
  return {k * item.view.plane + base, k * item.level_rows + item.offset, item.L};
}

// Run k of the item's own cells, and of child c's at its position.
ItemRun item_run(const ItemPlace& item, std::int32_t k) { return run_at(item, item.view.base, k); }
ItemRun child_run(const ItemPlace& item, std::int64_t c, std::int32_t k) {
  return run_at(item, item.offset * item.children + c * item.L, k);
}

// Adds the item's cells of workers 1 to n - 1 into worker 0's table, in
// worker order: the cells the merge of whole tables would give them (their
// fixed-point sums where the model's are exact, made doubles by
// item_to_doubles).
void merge_item_cells(const EngineInstance* instance, const ModelContext* model, const ItemPlace& item) {
  for (std::int32_t k = 0; k < item_runs(item.view); ++k) {
    const ItemRun run = item_run(item, k);
    merge_worker_tables(instance, model, item.slot, {run.first, run.first + run.count});
  }
}

// The same for the derived child's item where the workers cleared its
// fixed-point cells only as they took rows out of them
// (WorkerRecord.fixed_taken_out): the cells of those workers alone, in
// worker order; none, zero.
void merge_taken_out_cells(const EngineInstance* instance, const ItemPlace& item) {
  const WorkerRecord& first = instance->workers[0];
  const std::int32_t slot = item.slot;
  for (std::int32_t k = 0; k < item_runs(item.view); ++k) {
    const ItemRun run = item_run(item, k);
    FixedCell* total = first.fixed_tables[slot] + run.first;
    if (first.fixed_taken_out[slot] == 0) std::fill_n(total, run.count, FixedCell{});
    for (std::int32_t w = 1; w < instance->worker_count; ++w) {
      const WorkerRecord& other = instance->workers[w];
      if (other.fixed_taken_out[slot] != 0) add_fixed_cells(total, other.fixed_tables[slot] + run.first, run.count);
    }
  }
}

void item_to_doubles(const EngineInstance* instance, const ModelContext* model, const ItemPlace& item) {
  for (std::int32_t k = 0; k < item_runs(item.view); ++k) {
    const ItemRun run = item_run(item, k);
    fixed_tables_to_doubles(instance, model, item.slot, {run.first, run.first + run.count});
  }
}

// A kept table's cells: 32-bit counts beside double cells, fixed-point
// numbers beside fixed-point ones.
void add_kept(double& cell, std::int32_t kept) { cell += kept; }
void add_kept(FixedCell& cell, const FixedCell& kept) { add_fixed(cell, fixed_of(kept)); }
void take_cell(double& cell, double other) { cell -= other; }
void take_cell(FixedCell& cell, const FixedCell& other) { sub_fixed(cell, fixed_of(other)); }
void keep_cell(std::int32_t& kept, double cell) { kept = static_cast<std::int32_t>(cell); }
void keep_cell(FixedCell& kept, const FixedCell& cell) { kept = cell; }

template <typename Cell>
using KeptCell = std::conditional_t<std::is_same_v<Cell, double>, std::int32_t, FixedCell>;

// The cells of the derived child's item: worker 0's cells (already holding
// every worker's rows taken out of it) plus the node's kept counts less the
// other children's merged cells. Every number is a whole count or a
// fixed-point sum, so the order of the sums does not matter.
template <typename Cell>
void derive_item_cells(Cell* total, const ItemPlace& item, KeptTable parent) {
  for (std::int32_t k = 0; k < item_runs(item.view); ++k) {
    const ItemRun run = item_run(item, k);
    Cell* cells = total + run.first;
    for_kept_run<KeptCell<Cell>>(parent, run.kept, run.count,
                                 [&](const KeptCell<Cell>* kept, std::int64_t done, std::int64_t n) {
                                   for (std::int64_t i = 0; i < n; ++i) add_kept(cells[done + i], kept[i]);
                                 });
    for (std::int64_t c = 0; c < item.children; ++c) {
      if (c == item.child) continue;
      const Cell* other = total + child_run(item, c, k).first;
      for (std::int64_t i = 0; i < run.count; ++i) take_cell(cells[i], other[i]);
    }
  }
}

// Keeps the item's merged cells as the child's counts (whole counts that
// fit 32 bits: sums of ones of at most 2^31 - 1 rows; or fixed-point sums).
template <typename Cell>
void keep_item_cells(const Cell* table, const ItemPlace& item, KeptTable kept) {
  for (std::int32_t k = 0; k < item_runs(item.view); ++k) {
    const ItemRun run = item_run(item, k);
    const Cell* cells = table + run.first;
    for_kept_run<KeptCell<Cell>>(kept, run.kept, run.count,
                                 [&](KeptCell<Cell>* out, std::int64_t done, std::int64_t n) {
                                   for (std::int64_t i = 0; i < n; ++i) keep_cell(out[i], cells[done + i]);
                                 });
  }
}

}  // namespace

void merge_item(const EngineInstance* instance, const ModelContext* model, const ItemPlace& item,
                const SlotKeptCounts& kept, ChildCells cells) {
  const WorkerRecord& first = instance->workers[0];
  FixedCell* exact = item.view.exact != nullptr ? first.fixed_tables[item.slot] : nullptr;
  if (cells == ChildCells::derived && exact != nullptr && first.fixed_taken_out != nullptr) {
    merge_taken_out_cells(instance, item);
  } else {
    merge_item_cells(instance, model, item);
  }
  if (cells == ChildCells::derived) {
    if (exact != nullptr) {
      derive_item_cells(exact, item, kept.parent);
    } else {
      derive_item_cells(first.node_tables[item.slot], item, kept.parent);
    }
  }
  const std::int32_t c = item.child;
  if (kept.children != nullptr && kept.children[c] != nullptr) {
    if (exact != nullptr) {
      keep_item_cells<FixedCell>(exact, item, kept.children[c]);
    } else {
      keep_item_cells(item.view.table, item, kept.children[c]);
    }
  }
  item_to_doubles(instance, model, item);
}

}  // namespace gx::split_item
