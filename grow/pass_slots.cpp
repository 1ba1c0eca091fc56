#include "grow/pass_slots.h"

#include "grow/node_stats.h"
#include "grow/search_counts.h"

namespace gx {

bool PassSlots::make(std::span<const std::int64_t> level_rows, std::int64_t max_tree_rows) {
  WorkerRecord* worker = worker_;
  max_tree_rows_ = max_tree_rows;
  MemoryPool* pool = worker->work_pool;
  const std::int64_t K = plan_.node_slots;
  if (!child_.make(pool, K * plan_.slots * plan_.cells)) return false;
  worker->child_tables = child_.get();
  if (!tables_.make(pool, K)) return false;
  worker->node_tables = tables_.get();
  for (std::int64_t s = 0; s < K && !one_block_; ++s) {
    tables_[s] = pool_array<double>(pool, std::max<std::int64_t>(table_numbers(level_rows[s]), 1), 0);
    if (tables_[s] == nullptr) return false;
  }
  if (!make_fixed_tables(pool, level_rows)) return false;
  return !one_block_ || make_slot_tables(pool, table_slots_);
}

// Numbers of a slot's table of `level_rows` level rows, room for a node of
// any branch count.
std::int64_t PassSlots::table_numbers(std::int64_t level_rows) const {
  return node_table_layout(model_, level_rows, plan_.slots).size();
}

// Where the model's sums are exact: this worker's node tables and child
// counts as fixed-point sums, and room beside the child counts for their
// sum over a grid (merge_workers).
// The slots' tables are laid out as the node tables are, in one block,
// each from a cache line of its own: an interval target's entry of four
// fixed-point numbers is then one line, where a row adds to it. (Where a
// pass splits several leaves, make_slot_tables makes them.)
bool PassSlots::make_fixed_tables(MemoryPool* pool, std::span<const std::int64_t> level_rows) {
  if (!exact()) return true;
  const std::int64_t K = plan_.node_slots;
  if (!fixed_child_.make(pool, 2 * K * plan_.slots * plan_.cells) || !fixed_tables_.make(pool, K) ||
      !fixed_taken_out_.make(pool, K, ALLOC_ZERO)) {
    return false;
  }
  worker_->fixed_child_tables = fixed_child_.get();
  worker_->fixed_tables = fixed_tables_.get();
  worker_->fixed_taken_out = fixed_taken_out_.get();
  if (one_block_) return true;  // make_slot_tables
  std::int64_t cells = kFixedLine - 1;
  for (std::int64_t s = 0; s < K; ++s) cells += fixed_room(table_numbers(level_rows[s]));
  if (!fixed_block_.make(pool, cells, 0)) return false;
  FixedCell* at = first_line(fixed_block_.get());
  for (std::int64_t s = 0; s < K; ++s) {
    fixed_tables_[s] = at;
    at += fixed_room(table_numbers(level_rows[s]));
  }
  return true;
}

// Where a pass splits several leaves: room for `count` slots' tables of
// the largest tree's size on this worker (and their fixed-point form where
// the model's sums are exact), the first `count` slots given one each until
// the passes place them. A slot of several per tree may hold a node of any
// tree. The slots' tables are one block: tens of blocks a worker, each
// touched for the first time in a pass, would cost a page fault a page (and
// their release a flush of every processor's address cache). False when
// memory runs short.
bool PassSlots::make_slot_tables(MemoryPool* pool, std::int64_t count) {
  const std::int64_t size = std::max<std::int64_t>(table_numbers(max_tree_rows_), 1);
  table_block_.release();
  fixed_block_.release();
  fixed_first_ = nullptr;
  if (!table_block_.make(pool, count * size, 0)) return false;
  if (exact()) {
    if (!fixed_block_.make(pool, count * fixed_room(size) + kFixedLine - 1, 0)) return false;
    fixed_first_ = first_line(fixed_block_.get());
  }
  table_slots_ = count;
  for (std::int64_t s = 0; s < plan_.node_slots; ++s) {
    tables_[s] = s < count ? table_block_.get() + s * size : nullptr;
    if (fixed_first_ != nullptr) fixed_tables_[s] = s < count ? fixed_first_ + s * fixed_room(size) : nullptr;
  }
  return true;
}

bool PassSlots::fit_one_per_tree() {
  return table_slots_ >= plan_.trees || make_slot_tables(worker_->work_pool, plan_.trees);
}

void PassSlots::place(const SearchCounts& counts) {
  if (!one_block_) return;
  const std::int64_t size = std::max<std::int64_t>(table_numbers(max_tree_rows_), 1);
  const std::int64_t fixed_size = fixed_room(size);
  for (std::int64_t s = 0; s < plan_.node_slots; ++s) {
    const std::int64_t place = counts.made() ? counts.table_place(static_cast<std::int32_t>(s)) : s;
    const bool placed = place >= 0 && place < table_slots_;
    tables_[s] = placed ? table_block_.get() + place * size : nullptr;
    if (fixed_first_ != nullptr) fixed_tables_[s] = placed ? fixed_first_ + place * fixed_size : nullptr;
  }
}

void PassSlots::clear_child_rows(SlotIndex slot, std::int64_t n) {
  const std::int32_t s = index_of(slot);
  std::fill_n(child_rows(s), n * plan_.cells, 0.0);
  if (FixedCell* fixed = fixed_child_rows(s); fixed != nullptr) std::fill_n(fixed, n * plan_.cells, FixedCell{});
}

void PassSlots::release() {
  worker_->node_tables = nullptr;
  worker_->child_tables = nullptr;
  worker_->fixed_tables = nullptr;
  worker_->fixed_child_tables = nullptr;
  worker_->fixed_taken_out = nullptr;
  for (std::int64_t s = 0; tables_.get() != nullptr && !one_block_ && s < plan_.node_slots; ++s) {
    pool_release(worker_->work_pool, tables_[s]);
  }
  tables_.release();
}

}  // namespace gx
