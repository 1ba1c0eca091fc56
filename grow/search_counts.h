// The node statistics of nodes with few rows, counted by the split search.
//
// A slot's node table holds every level row (bin) of every input for each
// child, on every worker, whatever rows the node has: clearing, filling,
// merging and scanning it costs the bins and the workers, not the rows, and
// each worker's copy is memory. Where the rows cost less than that, the node
// statistics leave the slot's tables alone and the split search counts the
// node's rows itself, a run of input positions at a time, into a table of
// its own (count_position_rows, grow/node_stats.h): every worker's rows in
// one table, so that nothing is merged. Where the rows are far fewer than
// the bins, it first marks the codes they have, and the table holds a level
// row for each of those alone (the search reads any other code as a row of
// zeros): the table, its clearing and the ordered search over the occupied
// bins then cost the rows, not the bins (grow/split_search.cpp: the same
// cuts as over every bin of the range).
//
// A node's rows are read from the workers' row lists (grow/node_rows.h). A
// pass splits the lists between the node statistics and the search, while
// other workers may be searching already: so every worker copies its
// entries of such a slot's node as the pass begins, and the search reads
// the copies (the meetings in between publish them).
//
// The sums are those of the merged node tables, bit for bit, where they are
// exact in any order: counts and whole weights (plain doubles below 2^53),
// and the fixed-point sums of a model whose sums are exact. Only such a
// model's slots are counted here, on a process that holds every row (the
// split search merges the tables item by item there), without surrogate
// rules, and with every worker's rows listed.
#pragma once

#include <cstdint>
#include <span>

#include "frame/util/pool_alloc.h"
#include "grow/node_stats.h"
#include "platform/kernel.h"

namespace gx {

struct ModelContext;
struct NodeRowLists;
struct TreeNode;
struct WorkerRecord;

// How the node statistics count a pass's slots, for tests and
// measurements: by the cost of each (the growth's own choice), every slot
// into the workers' tables, or every slot the search may count by the search.
enum class NodeCounting : std::uint8_t { by_cost, in_tables, by_search };

// Bytes of the search's own table of a run of input positions, per worker
// (the cells of one position at the least).
inline constexpr std::int64_t kPositionTableBytes = std::int64_t{256} << 10;

// The split of a slot's work between the node statistics and the search:
// what one pass's choice weighs, for every worker alike.
struct SlotCost {
  std::int64_t rows;        // R: the node's rows, over every worker
  std::int64_t positions;   // P
  std::int64_t level_rows;  // S: the sum of L over the positions
  std::int64_t widest;      // the largest L of a position
  std::int64_t branches;    // n: the node's children (1 for a leaf)
  std::int64_t cells;       // C
  std::int64_t workers;     // W
  std::int64_t run;         // positions the search counts at a time
};

// Whether the search counts the slot: the rows of every position run
// walked once each (a few cell operations apiece) against every worker's
// table cleared and merged.
bool search_counts_cheaper(const SlotCost& c);
// Whether the search marks the level rows the rows land in (and reads and
// clears only those) rather than clearing its whole table: the rows are
// fewer than the widest input's level rows.
bool search_marks_rows(const SlotCost& c);

// A run of input positions [first, end) of a slot, counted.
struct CountedRun {
  std::int32_t slot = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;
  PositionTable table{};
  // Each position's level rows are those of the codes its rows have
  // (table.places).
  bool marked = false;
};

// One position of a counted run as the search reads it: its level rows
// start at `before` in the run's table and are `level_rows` many; `map`
// (null: codes are level rows) gives each code's, and `codes` (marked runs)
// are the codes that rows have, ascending.
struct CountedPosition {
  std::int64_t before;
  std::int64_t level_rows;
  const std::int32_t* map;
  std::span<const std::int32_t> codes;
};

class SearchCounts {
 public:
  SearchCounts() = default;
  SearchCounts(const SearchCounts&) = delete;
  SearchCounts& operator=(const SearchCounts&) = delete;
  ~SearchCounts() { release(); }

  // Per task, on every worker: room for `slots` slots, for copies of this
  // worker's listed rows (`lists`, null without) of up to `trees` trees'
  // nodes at once, and for a position table of `branches` child slots.
  // False when memory runs short.
  bool make(MemoryPool* pool, const ModelContext* model, const NodeRowLists* lists,
            std::int64_t slots, std::int64_t trees, std::int64_t branches);
  void release();
  bool made() const { return pool_ != nullptr; }

  // Whether the model's slots may be counted by the search at all: a class
  // target, or sums that are exact (their bits do not follow the order of
  // the additions).
  static bool model_allows(const ModelContext* model);

  // At a pass's start, on every worker alike: which slots the search counts
  // (from every worker's lists: `allowed` false, or a worker without lists
  // that has rows, leaves every slot to the node statistics), with at most
  // `table_slots` slots left in the workers' tables and none whose table
  // takes more than `table_bytes` on a worker; then this worker's entries
  // of those slots' nodes (their rows' key `row_keys`) are copied. A slot
  // counted in the tables gets a place among them (table_place). False when
  // memory for the position table runs short. With `few_rows_only` the
  // rule by cost takes only the slots whose rows the search marks.
  bool plan(const EngineInstance* instance, const ModelContext* model, bool allowed,
            std::span<const std::int32_t> done, std::span<TreeNode* const> nodes,
            std::span<const std::int32_t> row_keys, std::int64_t table_slots,
            std::int64_t table_bytes, NodeCounting rule, bool few_rows_only = false);

  // Per slot, nonzero: the search counts it (for the node statistics); null
  // when none is this pass.
  const std::uint8_t* by_search() const { return any_ ? by_search_.get() : nullptr; }
  bool counts(std::int32_t slot) const { return any_ && by_search_[slot] != 0; }
  // The place of a slot counted in the tables among those of the pass
  // (0, 1, ... in slot order); -1 for the others.
  std::int64_t table_place(std::int32_t slot) const { return places_at_[slot]; }

  // The search of a slot it counts: the positions of each run.
  std::int64_t run_length() const { return run_; }
  // The level rows this pass's split searches read at once (their
  // buffers' rows, grow/split_search.h): every level row of an input, or
  // where every slot the search counts marks its rows, as many as those
  // slots' rows (at least three, and every level of a class input).
  std::int64_t search_rows() const { return search_rows_; }
  // This worker's copied rows of the slot's node.
  std::span<const std::uint32_t> rows(std::int32_t slot) const;
  const NodeRowLists* lists() const { return lists_; }

  // Counts positions [first, end) of the slot (`branches` children) from
  // every worker's copied rows into this worker's position table: marked
  // where the slot's rows are few, and made doubles where the sums are
  // fixed-point. Then clear_run makes the table empty again.
  CountedRun count_run(const EngineInstance* instance, const ModelContext* model,
                       std::int32_t slot, std::int64_t branches, std::int64_t first,
                       std::int64_t end);
  // Position p of the run.
  CountedPosition position(const ModelContext* model, const CountedRun& run, std::int64_t p) const;
  void clear_run(const ModelContext* model, const CountedRun& run, std::int64_t branches);

 private:
  std::int64_t slot_rows(const EngineInstance* instance, const ModelContext* model,
                         std::int32_t slot, std::int32_t key) const;
  void copy_rows(const ModelContext* model, std::span<const std::int32_t> row_keys);
  void place_codes(const ModelContext* model, const CountedRun& run);
  void zero_table(std::int64_t numbers);
  bool fit_table(std::int64_t numbers);

  MemoryPool* pool_ = nullptr;
  const NodeRowLists* lists_ = nullptr;
  std::int64_t slots_ = 0;
  std::int64_t widest_ = 0;     // the largest L of an input
  std::int64_t widest_class_ = 0;  // the largest L of a class input
  std::int64_t search_rows_ = 0;
  std::int64_t branches_ = 0;   // child slots of a node
  std::int64_t cells_ = 0;      // C
  bool exact_ = false;
  std::int64_t room_ = 0;       // level rows of the position table
  std::int64_t run_ = 1;        // positions a run (this pass)
  std::int64_t most_run_ = 1;   // positions that fit the table
  bool any_ = false;
  PoolBlock<std::uint8_t> by_search_;
  PoolBlock<std::uint8_t> marks_;       // per slot: the search marks its rows
  PoolBlock<std::int64_t> places_at_;
  PoolBlock<std::int64_t> rows_at_;     // per slot: first copied entry and count
  PoolBlock<std::uint32_t> copies_;
  std::int64_t copy_room_ = 0;
  // The position table, and the numbers of it that are all 0 between runs
  // (zeroed as runs first need them: rows few against the bins touch only
  // the pages they use).
  PoolBlock<double> cells_block_;
  PoolBlock<FixedCell> fixed_block_;
  std::int64_t table_room_ = 0;  // numbers of each (grown as passes need)
  std::int64_t zeroed_ = 0;
  // A marked run: the codes' bits, each position's codes and their map,
  // and where each position lies in the table.
  PoolBlock<std::uint64_t> bits_;
  PoolBlock<std::int32_t> codes_;
  PoolBlock<std::int32_t> maps_;
  PoolBlock<std::int64_t> code_at_;      // per position of the run
  PoolBlock<std::int64_t> code_counts_;  // per position of the run
  PoolBlock<std::int64_t> before_;
  PoolBlock<std::int64_t> widths_;
  PoolBlock<const std::int32_t*> map_of_;
  PositionPlaces places_{};
  PoolBlock<OwnerRows> owners_;
};

}  // namespace gx
