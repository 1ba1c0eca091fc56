/*
 * Chooses, slot by slot, whether a pass counts a node into the workers' tables or leaves it to the
 * split search, and does the search's counting. make sizes the blocks from the model, and plan
 * picks the slots, copies this worker's listed entries and grows the position table. The search
 * then goes through count_run, position and clear_run for each run; count_run reads the copies of
 * every worker, so all of them must have finished plan. Table, bits and code maps are reused and
 * must be zero when a run starts, which clear_run restores. A CountedRun points into these blocks,
 * so an object holds one run at a time.
 */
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

// Whether worker w has training rows without lists to name them by.
bool rows_unlisted(const EngineInstance* instance, const ModelContext* model, std::int32_t w) {
  // A worker without lists matters only if it holds a training block: its rows would be missing
  // from a count made from lists. A worker with neither does not stand in the way.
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
  // The shift brings bit q to the lowest place, so the trailing zeros are the distance to the next
  // set bit. An empty rest of a word is skipped whole: from q = 70, (70 | 63) + 1 = 128.
  for (std::int64_t q = first; q < end;) {
    const std::uint64_t word = bits[q >> 6] >> (q & 63);
    if (word == 0) {
      q = (q | 63) + 1;
      continue;
    }
    q += std::countr_zero(word);
    // The word can hold bits at or past end, which belong to the next position's level rows.
    if (q >= end) break;
    f(q);
    ++q;
  }
}

}  // namespace

bool search_counts_cheaper(const SlotCost& c) {
  // Rounded up, as a last short run still walks all the rows: 10 positions in runs of 4 are 3
  // runs. With 100 rows that is 100 x 3 x 4 = 1200, against 2 x 4 x 200 x 2 x 2 = 6400 for 4
  // workers, 200 level rows, 2 branches and 2 cells, so the search counts. A tie stays with the
  // tables.
  const std::int64_t runs = (c.positions + std::max<std::int64_t>(c.run, 1) - 1) / std::max<std::int64_t>(c.run, 1);
  const std::int64_t walks = c.rows * runs * kRowWalkCost;
  // Every worker's table cleared, then merged into the first.
  const std::int64_t tables = 2 * c.workers * c.level_rows * c.branches * c.cells;
  return walks < tables;
}

// Strictly fewer: with a widest input of 256 level rows, 255 rows are marked and 256 are not.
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
  // Starting at 1 keeps the division that gives most_run_ away from zero, even for a model without
  // inputs.
  widest_ = 1;
  widest_class_ = 1;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) {
    const std::int64_t L = input_level_rows(model, i);
    widest_ = std::max(widest_, L);
    if (model->input_storage[i] != STORAGE_DOUBLE) widest_class_ = std::max(widest_class_, L);
  }
  const std::int64_t positions = std::max<std::int64_t>(slot_positions(model), 1);
  // Bytes of one level row over all branches; a model with exact sums keeps a fixed-point cell
  // beside each double.
  const std::int64_t row_bytes =
      branches_ * std::max<std::int64_t>(cells_, 1) *
      static_cast<std::int64_t>(sizeof(double) + (exact_ ? sizeof(FixedCell) : 0));
  // Every position is taken to be as wide as the widest, so any run of this length fits. With 256
  // level rows of 32 bytes (2 branches, 2 cells, no fixed-point cells) a position takes 8 KiB, and
  // 256 KiB hold 32 positions. A position too large for the limit still gets a run of 1.
  most_run_ = std::clamp<std::int64_t>(kPositionTableBytes / (widest_ * row_bytes), 1, positions);
  room_ = most_run_ * widest_;
  copy_room_ = lists != nullptr ? lists->capacity * std::clamp<std::int64_t>(trees, 1, slots) : 0;
  const std::int32_t workers = std::max(model->instance->worker_count, 1);
  zeroed_ = 0;
  table_room_ = 0;
  // Bits, codes and maps are all indexed by level row within a run, hence room_ of each, the bits
  // packed 64 to a word. The position table is not made here: fit_table makes it once a pass knows
  // its need.
  return by_search_.make(pool, slots) && marks_.make(pool, slots) && places_at_.make(pool, slots) &&
         rows_at_.make(pool, 2 * slots) && copies_.make(pool, copy_room_, 0) && bits_.make(pool, (room_ + 63) / 64) && codes_.make(pool, room_, 0) && maps_.make(pool, room_) &&
         code_at_.make(pool, most_run_) && code_counts_.make(pool, most_run_) && before_.make(pool, most_run_) &&
         widths_.make(pool, most_run_) && map_of_.make(pool, most_run_) && owners_.make(pool, workers);
}

void SearchCounts::release() {
  by_search_.release();
  marks_.release();
  places_at_.release();
  rows_at_.release();
  copies_.release();
  cells_block_.release();
  fixed_block_.release();
  bits_.release();
  codes_.release();
  maps_.release();
  code_at_.release();
  code_counts_.release();
  before_.release();
  widths_.release();
  map_of_.release();
  owners_.release();
  // With any_ false, counts and by_search answer without reading the released blocks.
  any_ = false;
  zeroed_ = 0;
  table_room_ = 0;
  pool_ = nullptr;
}

bool SearchCounts::fit_table(std::int64_t numbers) {
  // The table only grows; a pass that needs less keeps the larger one and its zeroed part.
  if (numbers <= table_room_) return true;
  // The old blocks go before the new ones are made, so both are never held together. Nothing is
  // carried over, which is why zeroed_ returns to 0 and zero_table must fill the new table.
  cells_block_.release();
  fixed_block_.release();
  zeroed_ = 0;
  table_room_ = 0;
  if (!cells_block_.make(pool_, numbers, 0) || (exact_ && !fixed_block_.make(pool_, numbers, 0))) {
    // Both blocks are present or neither counts: table_room_ is still 0 here, so a later call
    // tries again.
    cells_block_.release();
    return false;
  }
  table_room_ = numbers;
  return true;
}

std::int64_t SearchCounts::slot_rows(const EngineInstance* instance, const ModelContext* model,
                                     std::int32_t slot, std::int32_t key) const {
  // Summed over the workers' lists rather than this worker's own, so that all workers reach the
  // same total and make the same choice in plan.
  std::int64_t rows = 0;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    const NodeRowLists* lists = instance->workers[w].node_rows;
    if (lists != nullptr) rows += static_cast<std::int64_t>(node_row_entries(*lists, slot_tree(model, slot), key).size());
  }
  return rows;
}

bool SearchCounts::plan(const EngineInstance* instance, const ModelContext* model, bool allowed,
                        std::span<const std::int32_t> done, std::span<TreeNode* const> nodes,
                        std::span<const std::int32_t> row_keys, std::int64_t table_slots,
                        std::int64_t table_bytes, NodeCounting rule, bool few_rows_only) {
  any_ = false;
  search_rows_ = 0;
  std::int64_t marked_rows = 0;  // the most rows of a slot that marks
  bool unmarked = false;         // a slot searched over every level row
  bool unmarked_run = false;     // one of them counted by the search
  const auto slots = static_cast<std::int32_t>(std::min<std::int64_t>(
      {slots_, static_cast<std::int64_t>(done.size()), static_cast<std::int64_t>(nodes.size()),
       static_cast<std::int64_t>(row_keys.size())}));
  const std::int32_t workers = instance->worker_count;
  // One condition that fails here sends every slot to the tables. Each worker must have a
  // SearchCounts, because count_run reads the copies of all of them.
  bool listed = allowed && rule != NodeCounting::in_tables && model_allows(model) &&
                workers <= static_cast<std::int32_t>(owners_.span().size());
  for (std::int32_t w = 0; listed && w < workers; ++w) {
    listed = instance->workers[w].search_counts != nullptr && !rows_unlisted(instance, model, w);
  }
  const std::int64_t positions = slot_positions(model);
  const std::int64_t cell_bytes = exact_ ? sizeof(FixedCell) : sizeof(double);
  std::int64_t placed = 0;
  std::int64_t searched = 0;
  // Runs over all the slots made, not just those passed in, so that nothing of an earlier pass
  // stays behind in the rest.
  for (std::int32_t s = 0; s < slots_; ++s) {
    by_search_[s] = 0;
    marks_[s] = 0;
    places_at_[s] = -1;
    if (s >= slots) continue;
    const SlotUse use = slot_use(model, nodes[static_cast<std::size_t>(s)], done[static_cast<std::size_t>(s)],
                                 NodeStatsMode::split_search);
    if (!use.table_built) continue;
    const std::int32_t key = row_keys[static_cast<std::size_t>(s)];
    bool search = false;
    const std::int64_t rows = listed && key >= 0 ? slot_rows(instance, model, s, key) : 0;
    if (listed && key >= 0) {
      const SlotCost cost{rows, positions, level_rows_between(model, s, 0, positions),
                          widest_, use.branches, cells_, workers, most_run_};
      // The first three reasons hold whatever the cost: the rule asks for it, no table place is
      // left, or the table is too large. For example 5000 level rows x 2 branches x 3 cells x 8
      // bytes are 240000 bytes. few_rows_only narrows the choice by cost alone.
      search = rule == NodeCounting::by_search || placed >= table_slots ||
               cost.level_rows * cost.branches * cost.cells * cell_bytes > table_bytes ||
               (search_counts_cheaper(cost) && (!few_rows_only || search_marks_rows(cost)));
      marks_[s] = search && search_marks_rows(cost) ? 1 : 0;
    }
    // Without the search's counts every slot has a table of its own.
    GX_EXPECT(search || listed || placed < table_slots);
    if (search) {
      by_search_[s] = 1;
      ++searched;
      any_ = true;
    } else {
      places_at_[s] = placed++;
    }
    // A search over every level row, or over the rows' bins alone.
    if (marks_[s] != 0) {
      marked_rows = std::max(marked_rows, std::min(rows, widest_));
    } else {
      // Slots left in the tables come here too, since their search reads every level row; only
      // those the search counts enlarge the position table.
      unmarked = true;
      unmarked_run = unmarked_run || search;
    }
  }
  // Runs short enough that every worker gets some: about three for each.
  run_ = std::clamp<std::int64_t>(searched * positions / (3 * std::max(workers, 1)), 1, most_run_);
  search_rows_ = unmarked ? widest_ : std::max({widest_class_, marked_rows, std::int64_t{3}});
  copy_rows(model, row_keys);
  // The position table of a run: every level row of its positions, or a
  // marked run's level row for each code its rows have (at most one a row)
  // and one of zeros a position.
  const std::int64_t level_rows = run_ * (unmarked_run ? widest_ : (any_ ? marked_rows + 1 : 0));
  return fit_table(level_rows * branches_ * std::max<std::int64_t>(cells_, 1));
}

void SearchCounts::copy_rows(const ModelContext* model, std::span<const std::int32_t> row_keys) {
  std::int64_t at = 0;
  for (std::int32_t s = 0; s < slots_; ++s) {
    // Offset and count are written for every slot, so one that is not searched has a count of 0
    // instead of an earlier pass's.
    rows_at_[2 * s] = at;
    rows_at_[2 * s + 1] = 0;
    if (by_search_[s] == 0 || lists_ == nullptr) continue;
    // row_keys is read only for slots with by_search_ set, and plan sets that only within the
    // span's length.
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

void SearchCounts::zero_table(std::int64_t numbers) {
  // Numbers below zeroed_ are zero already, because clear_run empties what a run used. After a run
  // of 1640 numbers, one of 2000 fills just 1640 to 1999.
  if (numbers <= zeroed_) return;
  std::fill(cells_block_.get() + zeroed_, cells_block_.get() + numbers, 0.0);
  if (exact_) std::fill(fixed_block_.get() + zeroed_, fixed_block_.get() + numbers, FixedCell{});
  zeroed_ = numbers;
}

// A marked run's places: each position's codes in ascending order (sorted
// where they are few against its level rows, else read from their bits),
// level row 0 of the position left for the codes no row has (a row of
// zeros), the others in code order.
void SearchCounts::place_codes(const ModelContext* model, const CountedRun& run) {
  std::int64_t at = 0;    // the position's level rows start there in the bits
  std::int64_t rows = 0;  // the table's level rows so far
  for (std::int64_t p = run.first; p < run.end; ++p) {
    const auto i = p - run.first;
    const std::int64_t L = input_level_rows(model, input_at_position(model, run.slot, p));
    std::int32_t* codes = codes_.get() + at;
    const std::int64_t count = code_counts_[i];
    // Reading the bits costs about one step per word, sorting grows with the codes. For L = 4096
    // the bound is 64: 3 codes (48) are sorted, 4 codes (64) are read from the bits, which
    // overwrites the list in ascending order.
    if (count * 16 < L / 64) {
      std::sort(codes, codes + count);
    } else {
      std::int64_t k = 0;
      for_each_set_bit(bits_.get(), at, at + L, [&](std::int64_t q) { codes[k++] = static_cast<std::int32_t>(q - at); });
    }
    std::int32_t* map = maps_.get() + at;
    // Codes 2, 7 and 9 get level rows 1, 2 and 3, and the width becomes 4. Codes not listed must
    // already be 0 in the map to reach the row of zeros.
    for (std::int64_t k = 0; k < count; ++k) map[codes[k]] = static_cast<std::int32_t>(k + 1);
    code_at_[i] = at;
    before_[i] = rows;
    widths_[i] = count + 1;
    map_of_[i] = map;
    rows += widths_[i];
    // The bits, codes and maps advance by the full L, the table only by the rows in use, so the
    // two offsets drift apart.
    at += L;
  }
  places_ = {before_.get(), widths_.get(), map_of_.get()};
}

CountedRun SearchCounts::count_run(const EngineInstance* instance, const ModelContext* model,
                                   std::int32_t slot, std::int64_t branches, std::int64_t first,
                                   std::int64_t end) {
  CountedRun run;
  run.slot = slot;
  run.first = first;
  run.end = end;
  run.marked = marks_[slot] != 0;
  const std::int64_t S = level_rows_between(model, slot, first, end);
  GX_EXPECT(S <= room_ && branches <= branches_ && end - first <= most_run_);
  if (S > room_ || branches > branches_ || end - first > most_run_) {
    run.end = first;  // no room: nothing is counted, and the search finds no split
    return run;
  }
  const std::int32_t workers = instance->worker_count;
  // The copies of all workers are gathered, so this one table receives the whole node and needs no
  // merge.
  for (std::int32_t w = 0; w < workers; ++w) {
    const SearchCounts* other = instance->workers[w].search_counts;
    owners_[w] = {other->lists(), other->rows(slot)};
  }
  const std::span<const OwnerRows> owners{owners_.get(), static_cast<std::size_t>(workers)};
  run.table = {cells_block_.get(), exact_ ? fixed_block_.get() : nullptr, S};
  if (run.marked) {
    // The counts are reset here and not in clear_run, which still needs them to find the codes to
    // undo.
    std::fill_n(code_counts_.get(), end - first, std::int64_t{0});
    mark_position_rows(model, slot, branches, owners, first, end,
                       {bits_.get(), codes_.get(), code_counts_.get()});
    place_codes(model, run);
    // The last position's start plus its width is the compact height, replacing S. This needs a
    // run of at least one position.
    run.table.level_rows = before_[end - first - 1] + widths_[end - first - 1];
    run.table.places = &places_;
  }
  const std::int64_t numbers = run.table.level_rows * branches * cells_;
  GX_EXPECT(numbers <= table_room_);
  if (numbers > table_room_) {
    run.end = first;
    return run;
  }
  // Must come before the counting, which adds into the table, and after the compact height is
  // known, so that only the part in use is touched.
  zero_table(numbers);
  count_position_rows(model, slot, branches, owners, first, end, run.table);
  if (exact_) {
    // The search reads doubles, so the finished fixed-point sums are converted once, after all
    // rows are in.
    fixed_to_doubles(model->fixed_scale, model->target_level_count < 0, run.table.fixed, numbers,
                     run.table.cells);
  }
  return run;
}

CountedPosition SearchCounts::position(const ModelContext* model, const CountedRun& run,
                                       std::int64_t p) const {
  const auto i = p - run.first;
  if (!run.marked) {
    // Unmarked, a position starts after the full level rows of the run's earlier positions, and a
    // null map means that a code is its own level row.
    return {level_rows_between(model, run.slot, run.first, p),
            input_level_rows(model, input_at_position(model, run.slot, p)), nullptr, {}};
  }
  return {before_[i], widths_[i], map_of_[i],
          {codes_.get() + code_at_[i], static_cast<std::size_t>(code_counts_[i])}};
}

void SearchCounts::clear_run(const ModelContext* model, const CountedRun& run, std::int64_t branches) {
  if (run.end <= run.first) return;
  // branches must be the value given to count_run; a smaller one would leave numbers behind that
  // zero_table takes for zeros.
  const std::int64_t numbers = run.table.level_rows * branches * cells_;
  std::fill_n(run.table.cells, numbers, 0.0);
  if (run.table.fixed != nullptr) std::fill_n(run.table.fixed, numbers, FixedCell{});
  if (!run.marked) return;
  for (std::int64_t p = run.first; p < run.end; ++p) {
    const auto i = p - run.first;
    std::int32_t* map = maps_.get() + code_at_[i];
    std::uint64_t* bits = bits_.get();
    // Only the codes that were marked are undone, so the cost follows the rows and not the level
    // rows. This has to happen before the next marked run resets the code counts.
    for (const std::int32_t c : position(model, run, p).codes) {
      map[c] = 0;
      // Bits are numbered across the whole run: code 20 of a position that starts at 300 is bit
      // 320, which is bit 0 of word 5.
      const std::int64_t bit = code_at_[i] + c;
      bits[bit >> 6] &= ~(std::uint64_t{1} << (bit & 63));
    }
  }
}

}  // namespace gx
