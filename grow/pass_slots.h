// The per-slot tables of a growth pass on one worker, in one place: each
// slot's node table and its child counts, and where the model's sums are
// exact their fixed-point form (frame/util/fixed_sum.h), with their
// allocation, placing, clearing, merging over the workers and release. The
// tables are published through the worker's record (WorkerRecord), where
// the node statistics and the split search read them.
//
// Where a pass splits one leaf per tree each slot has a table of its tree's
// size; where it splits several (grow/split_planner.h) the slots' tables
// are cut from one block, as many as the pass plan allows, and the slots
// counted in the tables take them in turn each pass (place).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/fixed_sum.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/pass_exchange.h"
#include "grow/pass_plan.h"

namespace gx {

class SearchCounts;

class PassSlots {
 public:
  PassSlots(WorkerRecord* worker, ModelContext* model, const PassPlan& plan)
      : model_(model), plan_(plan), worker_(worker), one_block_(plan.tables != PassTables::per_slot),
        table_slots_(plan.table_slots) {}
  PassSlots(const PassSlots&) = delete;
  PassSlots& operator=(const PassSlots&) = delete;
  ~PassSlots() { release(); }

  // This worker's tables, published through its record: the child counts,
  // and per slot a node table of its level rows (`level_rows`; where a
  // pass splits several leaves, of the largest tree's, `max_tree_rows`).
  // False when memory runs short.
  bool make(std::span<const std::int64_t> level_rows, std::int64_t max_tree_rows);
  // Where the tables are placed but the passes split one leaf per tree
  // (some worker's rows are not listed, so the search counts no slot): one
  // table for each tree's one slot. True at once where every slot has its
  // own table.
  bool fit_one_per_tree();
  // The tables go to the pass's slots counted in the tables, in slot
  // order (the slots the search counts need none). Every worker places its
  // own before the pass's meetings, the others read them after.
  void place(const SearchCounts& counts);
  // This worker's child count rows of slot s cleared: its n first rows.
  void clear_child_rows(SlotIndex s, std::int64_t n);
  // Slot s's child counts on this worker (the fixed-point form null where
  // the sums are plain).
  double* child_rows(std::int64_t s) const { return child_.get() + s * plan_.slots * plan_.cells; }
  FixedCell* fixed_child_rows(std::int64_t s) const {
    return fixed_child_.get() != nullptr ? fixed_child_.get() + s * plan_.slots * plan_.cells : nullptr;
  }
  // The node tables each worker holds.
  std::int64_t table_slots() const { return table_slots_; }
  // The form of every cell the tables hold, which every other object asks
  // here: an interval target's sums (else a class target's counts), and
  // fixed-point sums (else doubles).
  bool interval() const { return plan_.target == PassTarget::interval; }
  bool exact() const { return plan_.sums == PassSums::exact; }

  // In a serial part: slot s's `count` child cells of every worker added
  // into worker 0's, where they are then as doubles (returned); exact sums
  // are summed over the processes too (the process that decides receives
  // the sum).
  template <PassExchange Exchange>
  GxStatus merge_workers(GxStatus status, std::int64_t s, std::int64_t count, Exchange& exchange,
                         double*& total) const;
  // Plain sums over the processes, after the process that decides has
  // kept them (exact sums were summed as they were merged).
  template <PassExchange Exchange>
  GxStatus sum_plain(GxStatus status, double* sums, std::int64_t count, Exchange& exchange) const {
    return exact() ? status : exchange.sum_child_counts(status, sums, count);
  }

  // The tables back to the work pool and the record's pointers null.
  void release();

 private:
  std::int64_t table_numbers(std::int64_t level_rows) const;
  bool make_fixed_tables(MemoryPool* pool, std::span<const std::int64_t> level_rows);
  bool make_slot_tables(MemoryPool* pool, std::int64_t count);
  // A fixed-point table of `numbers` numbers from a cache line of its own.
  static constexpr std::int64_t kFixedLine = 64 / sizeof(FixedCell);
  static std::int64_t fixed_room(std::int64_t numbers) {
    return (std::max<std::int64_t>(numbers, 1) + kFixedLine - 1) / kFixedLine * kFixedLine;
  }
  static FixedCell* first_line(FixedCell* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    return block + (64 - address % 64) % 64 / sizeof(FixedCell);
  }

  ModelContext* model_;
  const PassPlan& plan_;
  WorkerRecord* worker_;
  // The slots' tables are cut from one block, each as large as the largest
  // tree's, and placed pass by pass (PassTables::placed): a plan of
  // several splits per pass, whose slots hold nodes of any tree, or one
  // whose search counts the slots no table holds.
  const bool one_block_;
  std::int64_t table_slots_;
  std::int64_t max_tree_rows_ = 0;
  PoolBlock<double> child_;
  PoolBlock<double*> tables_;
  PoolBlock<double> table_block_;       // several splits per pass: every slot's table
  PoolBlock<FixedCell*> fixed_tables_;  // where the model's sums are exact
  PoolBlock<FixedCell> fixed_child_;
  PoolBlock<FixedCell> fixed_block_;        // every slot's fixed table
  PoolBlock<std::uint8_t> fixed_taken_out_;  // per slot (WorkerRecord.fixed_taken_out)
  FixedCell* fixed_first_ = nullptr;        // the first table of fixed_block_
};

template <PassExchange Exchange>
GxStatus PassSlots::merge_workers(GxStatus status, std::int64_t s, std::int64_t count, Exchange& exchange,
                                  double*& total) const {
  const EngineInstance* instance = model_->instance;
  const std::int64_t at = s * plan_.slots * plan_.cells;
  total = instance->workers[0].child_tables + at;
  if (!exact()) {
    for (std::int32_t w = 1; w < instance->worker_count; ++w) {
      const double* part = instance->workers[w].child_tables + at;
      for (std::int64_t i = 0; i < count; ++i) total[i] += part[i];
    }
    return status;
  }
  // Worker 0's own counts stay as they are for the second routing's
  // merge: the sum goes to the room beside them.
  FixedCell* own = instance->workers[0].fixed_child_tables + at;
  add_fixed_tables(own, instance->worker_count - 1,
                   [&](std::int64_t w) { return instance->workers[w + 1].fixed_child_tables + at; }, count);
  FixedCell* sum = own + plan_.node_slots * plan_.slots * plan_.cells;
  std::copy_n(own, count, sum);
  status = exchange.sum_fixed_counts(status, sum, count);
  fixed_to_doubles(model_->fixed_scale, interval(), sum, count, total);
  return status;
}

}  // namespace gx
