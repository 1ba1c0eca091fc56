/*
 * Sizes the split search's buffers and hands them, with the pass's nodes, to search_node_splits.
 * make comes first, make_counts once the worker's lists exist, then plan before search in each
 * pass, because plan picks the slots the search counts and may replace the level rows. When
 * everything is counted in tables, make sizes the level rows once and plan changes nothing.
 */
#include "grow/pass_search.h"

#include <algorithm>

#include "grow/split_search.h"

namespace gx {

// Only the row count is compared, so row_cells must stay the same between calls. Growing drops the
// old contents and spans; rows_ stays 0 if an allocation fails, so a later call tries again.
bool SearchRows::fit(MemoryPool* pool, std::int64_t rows, std::int64_t row_cells) {
  if (rows <= rows_) return true;
  work_.release();
  level_.release();
  rows_ = 0;
  if (!work_.make(pool, rows * row_cells, 0) || !level_.make(pool, 2 * rows * row_cells, 0)) return false;
  rows_ = rows;
  return true;
}

bool PassSearch::make(MemoryPool* pool) {
  const std::int64_t b = plan_.slots - 1;
  const std::int64_t L = plan_.max_levels;
  const std::int64_t bins = std::max<std::int64_t>(model_->params.bins, 0) + 1;
  // With 3 slots, 10 bins and 4 class levels this is 3 * max(2, 11, 4) = 33; group_map_ then takes
  // the larger of that and 2 * L.
  const std::int64_t groups = 3 * std::max({b, bins, plan_.max_class_levels});
  // Where the search may count slots itself, each pass sizes the level
  // rows for its searches (plan).
  return (plan_.counting != PassCounting::in_tables || rows_.fit(pool, L, row_cells())) &&
         test_scratch_.make(pool, std::max<std::int64_t>(plan_.cells, 4) + plan_.slots) &&
         cut_positions_.make(pool, 2 * plan_.slots) && radix_.make(pool, plan_.max_class_levels) &&
         group_map_.make(pool, std::max(2 * L, groups)) && group_level_counts_.make(pool, plan_.slots) &&
         ancestor_room_.make(pool, 2 * std::max<std::int64_t>(model_->params.input_count, 0), 0);
}

bool PassSearch::make_counts(MemoryPool* pool) {
  // Only a process that holds every row counts by the search (plan_pass).
  if (plan_.counting == PassCounting::in_tables) return true;
  if (!counts_.make(pool, model_, worker_->node_rows, plan_.node_slots, plan_.trees, plan_.slots)) return false;
  // The destructor clears this pointer, since counts_ dies with this object.
  worker_->search_counts = &counts_;
  return true;
}

bool PassSearch::plan(const PassNodes& nodes, std::int64_t table_slots) {
  if (!counts_.made()) return true;
  const bool planned = counts_.plan(worker_->instance, model_, true, nodes.done.span(), nodes.chosen.span(),
                                    nodes.row_keys.span(), table_slots, plan_.table_bytes, counting_,
                                    counts_few_rows());
  return planned && rows_.fit(worker_->work_pool, counts_.search_rows(), row_cells());
}

SplitSearchPass PassSearch::pass_record(const PassNodes& nodes, std::span<const SlotKeptCounts> kept,
                                        bool merges) {
  const SearchBuffers buffers{rows_.work(),        test_scratch_.span(),       rows_.level(),
                              cut_positions_.span(), radix_.span(),            group_map_.span(),
                              group_level_counts_.span(), ancestor_room_.span()};
  // All workers claim searches from worker 0's counter, which PassRouter::reset_claims sets back
  // to 0.
  return {{nodes.child_counts.span(), nodes.chosen.span(), nodes.done.span()},
          buffers,
          merges ? ItemMerge::by_item : ItemMerge::merged,
          kept,
          UnitShare::claimed(worker_->instance->workers[0].search_claims),
          counts_.made() ? &counts_ : nullptr};
}

void PassSearch::search(const PassNodes& nodes, std::span<const SlotKeptCounts> kept, bool merges) {
  search_node_splits(worker_, model_, pass_record(nodes, kept, merges));
}

}  // namespace gx
