#include "grow/search_counts.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/expect.h"
#include "frame/worker_pool.h"
#include "grow/node_rows.h"
#include "tree/store.h"

namespace gx {
namespace {

// What walking a row of a node once for a run of positions costs (reading
// its entry, block and branch byte), in cell operations of clearing and
// merging a table.
constexpr std::int64_t kRowWalkCost = 4;

std::int64_t level_rows_of(const ModelContext* model, std::int32_t slot, std::int64_t first,
                           std::int64_t end) {
  std::int64_t S = 0;
  for (std::int64_t p = first; p < end; ++p) S += input_level_rows(model, input_at_position(model, slot, p));
  return S;
}

// Whether worker w has training rows without lists to name them by.
bool rows_unlisted(const EngineInstance* instance, const ModelContext* model, std::int32_t w) {
  if (instance->workers[w].node_rows != nullptr) return false;
  RowBlock** chains = model->training_blocks != nullptr ? model->training_blocks[w] : nullptr;
  for (std::int64_t k = 0; chains != nullptr && k < model->chains_per_worker; ++k) {
    if (chains[k] != nullptr) return true;
  }
  return false;
}

// Calls f(q) for every set bit q of [first, end), ascending.
template <typename F>
void for_each_set_bit(const std::uint64_t* bits, std::int64_t first, std::int64_t end, F f) {
  for (std::int64_t q = first; q < end;) {
    const std::uint64_t word = bits[q >> 6] >> (q & 63);
    if (word == 0) {
      q = (q | 63) + 1;
      continue;
    }
    q += std::countr_zero(word);
    if (q >= end) break;
    f(q);
    ++q;
  }
}

// Calls f(at, L, c) for every marked level row of the run: the position's
// level rows start at `at` in the run's table, c is the row's code.
template <typename F>
void for_each_marked(const ModelContext* model, const CountedRun& run, F f) {
  std::int64_t at = 0;
  for (std::int64_t p = run.first; p < run.end; ++p) {
    const std::int64_t L = input_level_rows(model, input_at_position(model, run.slot, p));
    for_each_set_bit(run.table.occupied, at, at + L, [&](std::int64_t q) { f(at, L, q - at); });
    at += L;
  }
}

// Calls f(index) for the cells of level row c of the position whose level
// rows start at `at`, every target cell and branch.
template <typename F>
void for_each_row_cell(const PositionTable& t, std::int64_t cells, bool moments, std::int64_t n,
                       std::int64_t at, std::int64_t L, std::int64_t c, F f) {
  for (std::int64_t b = 0; b < n; ++b) {
    if (moments) {
      const std::int64_t first = (at * n + b * L + c) * 4;
      for (std::int64_t j = 0; j < 4; ++j) f(first + j);
    } else {
      for (std::int64_t k = 0; k < cells; ++k) f((k * t.level_rows + at) * n + b * L + c);
    }
  }
}

}  // namespace

bool search_counts_cheaper(const SlotCost& c) {
  const std::int64_t runs = (c.positions + std::max<std::int64_t>(c.run, 1) - 1) / std::max<std::int64_t>(c.run, 1);
  const std::int64_t walks = c.rows * runs * kRowWalkCost;
  // Every worker's table cleared, then merged into the first.
  const std::int64_t tables = 2 * c.workers * c.level_rows * c.branches * c.cells;
  return walks < tables;
}

bool search_marks_rows(const SlotCost& c) { return c.rows < c.widest; }

bool SearchCounts::model_allows(const ModelContext* model) {
  return model->fixed_scale.exact != 0 || model->target_level_count >= 0;
}

bool SearchCounts::make(MemoryPool* pool, const ModelContext* model, const NodeRowLists* lists,
                        std::int64_t slots, std::int64_t trees, std::int64_t branches) {
  pool_ = pool;
  lists_ = lists;
  slots_ = slots;
  branches_ = std::max<std::int64_t>(branches, 1);
  cells_ = slot_cells_per_entry(model);
  exact_ = model->fixed_scale.exact != 0;
  widest_ = 1;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) widest_ = std::max(widest_, input_level_rows(model, i));
  const std::int64_t positions = std::max<std::int64_t>(slot_positions(model), 1);
  const std::int64_t row_bytes =
      branches_ * std::max<std::int64_t>(cells_, 1) *
      static_cast<std::int64_t>(sizeof(double) + (exact_ ? sizeof(FixedCell) : 0));
  most_run_ = std::clamp<std::int64_t>(kPositionTableBytes / (widest_ * row_bytes), 1, positions);
  room_ = most_run_ * widest_;
  const std::int64_t numbers = room_ * branches_ * std::max<std::int64_t>(cells_, 1);
  copy_room_ = lists != nullptr ? lists->capacity * std::clamp<std::int64_t>(trees, 1, slots) : 0;
  const std::int32_t workers = std::max(model->instance->worker_count, 1);
  return by_search_.make(pool, slots) && marks_.make(pool, slots) && places_.make(pool, slots) &&
         rows_at_.make(pool, 2 * slots) && copies_.make(pool, copy_room_, 0) &&
         cells_block_.make(pool, numbers) && (!exact_ || fixed_block_.make(pool, numbers)) &&
         bits_.make(pool, (room_ + 63) / 64) && codes_.make(pool, widest_) &&
         owners_.make(pool, workers);
}

void SearchCounts::release() {
  for (auto* block : {&by_search_, &marks_}) block->release();
  places_.release();
  rows_at_.release();
  copies_.release();
  cells_block_.release();
  fixed_block_.release();
  bits_.release();
  codes_.release();
  owners_.release();
  any_ = false;
  pool_ = nullptr;
}

std::int64_t SearchCounts::slot_rows(const EngineInstance* instance, const ModelContext* model,
                                     std::int32_t slot, std::int32_t key) const {
  std::int64_t rows = 0;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    const NodeRowLists* lists = instance->workers[w].node_rows;
    if (lists != nullptr) rows += static_cast<std::int64_t>(node_row_entries(*lists, slot_tree(model, slot), key).size());
  }
  return rows;
}

void SearchCounts::plan(const EngineInstance* instance, const ModelContext* model, bool allowed,
                        std::span<const std::int32_t> done, std::span<TreeNode* const> nodes,
                        std::span<const std::int32_t> row_keys, std::int64_t table_slots,
                        std::int64_t table_bytes, NodeCounting rule) {
  any_ = false;
  const auto slots = static_cast<std::int32_t>(std::min<std::int64_t>(
      {slots_, static_cast<std::int64_t>(done.size()), static_cast<std::int64_t>(nodes.size()),
       static_cast<std::int64_t>(row_keys.size())}));
  const std::int32_t workers = instance->worker_count;
  bool listed = allowed && rule != NodeCounting::in_tables && model_allows(model) &&
                workers <= static_cast<std::int32_t>(owners_.span().size());
  for (std::int32_t w = 0; listed && w < workers; ++w) {
    listed = instance->workers[w].search_counts != nullptr && !rows_unlisted(instance, model, w);
  }
  const std::int64_t positions = slot_positions(model);
  const std::int64_t cell_bytes = exact_ ? sizeof(FixedCell) : sizeof(double);
  std::int64_t placed = 0;
  std::int64_t searched = 0;
  for (std::int32_t s = 0; s < slots_; ++s) {
    by_search_[s] = 0;
    marks_[s] = 0;
    places_[s] = -1;
    if (s >= slots) continue;
    const SlotUse use = slot_use(model, nodes[static_cast<std::size_t>(s)], done[static_cast<std::size_t>(s)],
                                 NODE_STATS_SPLIT_SEARCH);
    if (!use.table_built) continue;
    const std::int32_t key = row_keys[static_cast<std::size_t>(s)];
    bool search = false;
    if (listed && key >= 0) {
      const SlotCost cost{slot_rows(instance, model, s, key), positions, level_rows_of(model, s, 0, positions),
                          widest_, use.branches, cells_, workers, most_run_};
      search = rule == NodeCounting::by_search || placed >= table_slots ||
               cost.level_rows * cost.branches * cost.cells * cell_bytes > table_bytes ||
               search_counts_cheaper(cost);
      marks_[s] = search && search_marks_rows(cost) ? 1 : 0;
    }
    if (search) {
      by_search_[s] = 1;
      ++searched;
      any_ = true;
    } else {
      places_[s] = placed++;
    }
  }
  // Runs short enough that every worker gets some: about three for each.
  run_ = std::clamp<std::int64_t>(searched * positions / (3 * std::max(workers, 1)), 1, most_run_);
  copy_rows(model, row_keys);
}

void SearchCounts::copy_rows(const ModelContext* model, std::span<const std::int32_t> row_keys) {
  std::int64_t at = 0;
  for (std::int32_t s = 0; s < slots_; ++s) {
    rows_at_[2 * s] = at;
    rows_at_[2 * s + 1] = 0;
    if (by_search_[s] == 0 || lists_ == nullptr) continue;
    const auto entries = node_row_entries(*lists_, slot_tree(model, s), row_keys[static_cast<std::size_t>(s)]);
    const auto count = static_cast<std::int64_t>(entries.size());
    GX_EXPECT(at + count <= copy_room_);
    if (at + count > copy_room_) continue;
    std::copy(entries.begin(), entries.end(), copies_.get() + at);
    rows_at_[2 * s + 1] = count;
    at += count;
  }
}

std::span<const std::uint32_t> SearchCounts::rows(std::int32_t slot) const {
  if (!counts(slot)) return {};
  return {copies_.get() + rows_at_[2 * slot], static_cast<std::size_t>(rows_at_[2 * slot + 1])};
}

CountedRun SearchCounts::count_run(const EngineInstance* instance, const ModelContext* model,
                                   std::int32_t slot, std::int64_t branches, std::int64_t first,
                                   std::int64_t end) {
  CountedRun run;
  run.slot = slot;
  run.first = first;
  run.end = end;
  run.marked = marks_[slot] != 0;
  const std::int64_t S = level_rows_of(model, slot, first, end);
  GX_EXPECT(S <= room_ && branches <= branches_);
  run.table = {cells_block_.get(), exact_ ? fixed_block_.get() : nullptr, S,
               run.marked ? bits_.get() : nullptr};
  if (S > room_ || branches > branches_) {
    run.end = first;  // no room: nothing is counted, and the search finds no split
    run.table.level_rows = 0;
    return run;
  }
  const std::int32_t workers = instance->worker_count;
  for (std::int32_t w = 0; w < workers; ++w) {
    const SearchCounts* other = instance->workers[w].search_counts;
    owners_[w] = {other->lists(), other->rows(slot)};
  }
  count_position_rows(model, slot, branches, {owners_.get(), static_cast<std::size_t>(workers)}, first, end,
                      run.table);
  if (!exact_) return run;
  const bool moments = model->target_level_count < 0;
  const FixedScale& scale = model->fixed_scale;
  if (!run.marked) {
    fixed_to_doubles(scale, moments, run.table.fixed, S * branches * cells_, run.table.cells);
    return run;
  }
  for_each_marked(model, run, [&](std::int64_t at, std::int64_t L, std::int64_t c) {
    if (moments) {
      for (std::int64_t b = 0; b < branches; ++b) {
        const std::int64_t i = (at * branches + b * L + c) * 4;
        fixed_to_doubles(scale, true, run.table.fixed + i, 4, run.table.cells + i, i);
      }
      return;
    }
    for_each_row_cell(run.table, cells_, false, branches, at, L, c, [&](std::int64_t i) {
      fixed_to_doubles(scale, false, run.table.fixed + i, 1, run.table.cells + i, i);
    });
  });
  return run;
}

std::span<const std::int32_t> SearchCounts::occupied(const CountedRun& run, std::int64_t at,
                                                     std::int64_t L) {
  std::int64_t count = 0;
  if (run.table.occupied != nullptr) {
    for_each_set_bit(run.table.occupied, at, at + L,
                     [&](std::int64_t q) { codes_[count++] = static_cast<std::int32_t>(q - at); });
  }
  return {codes_.get(), static_cast<std::size_t>(count)};
}

void SearchCounts::clear_run(const ModelContext* model, const CountedRun& run, std::int64_t branches) {
  const PositionTable& t = run.table;
  if (t.level_rows <= 0) return;
  if (!run.marked) {
    const std::int64_t numbers = t.level_rows * branches * cells_;
    std::fill_n(t.cells, numbers, 0.0);
    if (t.fixed != nullptr) std::fill_n(t.fixed, numbers, FixedCell{});
    return;
  }
  const bool moments = model->target_level_count < 0;
  for_each_marked(model, run, [&](std::int64_t at, std::int64_t L, std::int64_t c) {
    for_each_row_cell(t, cells_, moments, branches, at, L, c, [&](std::int64_t i) {
      t.cells[i] = 0.0;
      if (t.fixed != nullptr) t.fixed[i] = FixedCell{};
    });
  });
  std::fill_n(t.occupied, (t.level_rows + 63) / 64, std::uint64_t{0});
}

}  // namespace gx
