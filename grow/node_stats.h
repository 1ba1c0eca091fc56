// The node statistics pass of tree growth.
//
// Before a split search, every tree slot needs, for the node that its tree
// split last (or its root leaf before the first split), the weighted counts
// of the training rows by input level and branch. Every worker has its own
// table of every slot, the sums of its own training row blocks; the workers
// share out the filling (a piece of a worker's rows may be added in by
// another, into the owner's table and in the owner's order, so the tables do
// not depend on who adds what; where every row counts 1, or the model's
// sums are exact fixed-point numbers (frame/util/fixed_sum.h: the workers
// fill their fixed-point tables, and worker 0's node table receives the
// merged sums as doubles), pieces of whole blocks go into the taker's table,
// and the merged sums are the same whatever tables the rows went through);
// then they meet at the model's barrier, and
// the one that the barrier lets through adds the other workers' tables into
// worker 0's, sets the predictions of the new leaves and puts them into the
// ranked leaf lists, and hands every table to the pass's exchange
// (grow/pass_exchange.h), which sums it over the processes and records the
// input positions this process searches.
//
// Table layouts (S the slot's level rows, M(p) the level rows before input
// position p, n the branch count, L the input's level rows, C the cells per
// count entry):
//   class target:    (k * S + M(p)) * n + b * L + c      target level k
//   interval target: ((M(p) * n + b * L + c) * 4 + j)    moment j
// NodeTableLayout works every index out, in 64 bits. The row kernels sit
// below the pass (grow/node_kernels.h), the sums over the grid beside it
// (grow/node_reduce.h, in the grid form of the exchange).
#pragma once

#include <cstdint>
#include <span>

#include "grow/derived_child.h"
#include "grow/pass_exchange.h"
#include "platform/engine.h"
#include "platform/kernel.h"

namespace gx {

struct ModelContext;
struct NodeRowLists;
struct RowBlock;
struct TreeNode;
struct WorkerRecord;

// What a pass counts the rows for.
enum class NodeStatsMode : std::uint8_t {
  split_search,  // every pass
  surrogates,    // before the surrogate search
};

// Where the cells of a slot's node table lie: the layout above, for a
// table of S level rows, n branches and C cells per count entry. Every
// index is 64 bits. Every file that indexes node tables (the pass, the sums
// over the grid, the split search) works its indexes out here.
struct NodeTableLayout {
  std::int64_t level_rows;  // S
  std::int64_t branches;    // n
  std::int64_t cells;       // C
  bool interval;

  // Numbers of the table: S x C x n.
  std::int64_t size() const { return level_rows * cells * branches; }
  // Numbers of one count entry: the four moments of an interval target, or
  // one count.
  std::int64_t entry() const { return interval ? 4 : 1; }
  // The tables that lie one after the other: one per target level of a
  // class target, one for an interval target.
  std::int64_t planes() const { return interval ? 1 : cells; }
  // Entries of one plane: S x n (a class target's planes lie this far apart).
  std::int64_t plane_entries() const { return level_rows * branches; }
  // The entry, within a plane, at which branch b's cells of an input
  // position start, M its level rows before it and L its own.
  std::int64_t branch_entry(std::int64_t M, std::int64_t b, std::int64_t L) const {
    return M * branches + b * L;
  }
  // The first number of an input position's cells in plane k (an interval
  // target's k is passed over), M its level rows before it.
  std::int64_t position_start(std::int64_t k, std::int64_t M) const {
    return interval ? M * branches * 4 : (k * level_rows + M) * branches;
  }
  // The first number of branch b's cells at that position, L its level rows.
  std::int64_t branch_start(std::int64_t k, std::int64_t M, std::int64_t b, std::int64_t L) const {
    return position_start(k, M) + b * L * entry();
  }
  // Numbers of the cells of `rows` consecutive level rows of one plane,
  // every branch's.
  std::int64_t rows_size(std::int64_t rows) const { return rows * branches * entry(); }
};
// The layout of a slot's table of a model: S level rows, n branches.
NodeTableLayout node_table_layout(const ModelContext* model, std::int64_t level_rows,
                                  std::int64_t branches);

// What the workers of an instance hand the node statistics of a pass,
// every worker the same record. Per slot (pass_slot_count entries):
//   slot_done        nonzero: the slot is passed over entirely (empty: none
//                    is);
//   slot_level_rows  S, the sum of L over the slot's input positions;
//   slot_nodes       the node whose branches are counted;
//   row_keys         the key of the node's rows in the workers' row lists
//                    (WorkerRecord.node_rows: the leaf split last, or the
//                    leaf itself); a worker's rows are read from its lists
//                    when both are there (empty: never), else found by
//                    their branch bytes among all its rows;
//   derived          a child, or none: the slot's rows of that child
//                    are not counted and its rows that reached no child are
//                    taken out of that child's cells, whose fixed-point
//                    cells are left for those rows to clear
//                    (WorkerRecord.fixed_taken_out): the split search makes
//                    the child's cells from the node's kept counts
//                    (grow/leaf_counts.h);
//   by_search        nonzero: the split search counts the node's rows itself
//                    (grow/search_counts.h), and the slot's tables are
//                    neither cleared nor filled.
// With search_merges the workers' tables are left unmerged for a split
// search with merge_items (a process that holds every row).
// Only listed rows of a split-search pass may leave a child out or be left
// to the search, and the search counts and merges in split-search mode
// only (the sums over the processes and the surrogate search need whole
// tables): elsewhere derived, by_search and search_merges are not read.
struct NodeStatsPass {
  std::span<const std::int32_t> slot_done;
  std::span<const std::int64_t> slot_level_rows;
  std::span<TreeNode* const> slot_nodes;
  NodeStatsMode mode = NodeStatsMode::split_search;
  std::span<const std::int32_t> row_keys = {};
  bool search_merges = false;
  std::span<const DerivedChild> derived = {};
  std::span<const std::uint8_t> by_search = {};
};

// Counts the training rows of every slot's node into the worker's tables,
// meets the other workers at the model's barrier and, on the worker that
// the barrier lets through, merges, sets predictions and ranked lists (on
// the process that decides) and sums over the processes with `exchange`
// (the process's form of the pass's exchange, LocalExchange or
// GridExchange: with_pass_exchange picks it). Every worker of the instance
// calls it with the same pass, its own record and its own exchange.
// Returns the barrier's status: 0 unless some worker handed in a failure at
// this barrier earlier, or an exchange step of the serial part failed.
template <PassExchange Exchange>
GxStatus gather_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                            const NodeStatsPass& pass);

// The same pass for a caller whose workers meet just before it anyway: each
// worker clears its own tables with clear_node_tables before that meeting,
// whose serial part calls reset_node_claims; gather_cleared_node_tables
// then does the rest without the pass's first meeting. All three take the
// pass gather_node_tables would.
void clear_node_tables(WorkerRecord* worker, ModelContext* model, const NodeStatsPass& pass);
void reset_node_claims(EngineInstance* instance);
template <PassExchange Exchange>
GxStatus gather_cleared_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                                    const NodeStatsPass& pass);

// The node statistics of a pass in split-search mode, on a process that
// holds every row, whose workers count the rows they route as they route
// them (worker_rows_shared): each worker clears its tables with
// clear_node_tables, then counts parts of the workers' listed rows, once
// routed, into its own tables with count_listed_part (part `part` of
// `parts` of the lists of `owner`: any worker any part, the merged counts
// are sums of ones, or exact); the worker a meeting lets through then calls
// finish_counted_node_tables, which does what the serial part of
// gather_node_tables does for tables the split search merges (search
// ranges, predictions, ranked leaves). Both read the pass as a split-search
// pass whose search merges.
void count_listed_part(WorkerRecord* worker, ModelContext* model, const NodeStatsPass& pass,
                       const WorkerRecord* owner, std::int64_t parts, std::int64_t part);
template <PassExchange Exchange>
GxStatus finish_counted_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                                    const NodeStatsPass& pass);

// How a worker's rows are shared out in the node statistics of a pass
// (WorkerRecord.row_sharing), chosen by the worker as it clears its tables
// and read by the others after the meeting that follows.
enum class RowSharing : std::uint8_t {
  kept,       // too few to be worth a claim: the worker counts them alone
  by_cells,   // pieces of chains and input positions, whoever takes one
              // adds it into the owner's tables
  by_blocks,  // WorkerRecord.gather_pieces pieces of whole blocks (rows
              // that count 1, or exact sums), added into the taker's tables
};

// ---- the pieces of the pass, for its callers and tests ----

// How one slot takes part in a call.
struct SlotUse {
  bool visited;         // false: done, or a leaf in surrogate mode
  bool table_built;     // cleared, filled, merged and reduced
  std::int64_t branches;  // n
  // The split search counts the node's rows itself: the workers' tables
  // are left alone.
  bool by_search = false;
};
SlotUse slot_use(const ModelContext* model, const TreeNode* node, std::int32_t done,
                 NodeStatsMode mode);

// The slots of a pass: one per tree, or, while growth splits several leaves
// of a tree in one pass (ModelContext.pass_slot_trees), one per node, each
// of one tree. What belongs to the tree (its rows' branch bytes and
// weights, its row lists, inputs, criterion and ranked leaves) a slot reads
// through slot_tree.
std::int32_t pass_slot_count(const ModelContext* model);
std::int32_t slot_tree(const ModelContext* model, std::int32_t slot);

// The input positions of a slot (1 for a one-tree-per-input model) and the
// input at a position (of the slot's tree).
std::int64_t slot_positions(const ModelContext* model);
std::int32_t input_at_position(const ModelContext* model, std::int32_t slot, std::int64_t p);
// L(Q): the bin count for an interval input, else its level rows.
std::int64_t input_level_rows(const ModelContext* model, std::int32_t input);
// The level rows of a slot's input positions [first, end): M(end) - M(first),
// the whole table's S for [0, slot_positions).
std::int64_t level_rows_between(const ModelContext* model, std::int32_t slot, std::int64_t first, std::int64_t end);
// C: the cells of one count entry (4 moments for an interval target).
std::int64_t slot_cells_per_entry(const ModelContext* model);
// The training weights of a block's rows for a slot: the slot's fold
// training weights when the block carries them, else the block's own (null:
// every row weighs 1).
const double* slot_weights(const RowBlock* block, std::int32_t slot);

// A new leaf's prediction from its training sums: the mean of an interval
// target (missing without weight), else the level with the largest count
// (the first on ties).
void predict_leaf(TreeNode* leaf, const double* sums, std::int64_t cells, bool interval);

// Every training row of the worker counts 1 in every tree slot: a class
// target and no weights (neither a frequency variable nor fold weights).
// Such rows may be counted into any worker's table.
bool worker_rows_tallied(const ModelContext* model, std::int32_t worker);

// A worker's rows may be counted into any worker's tables and child
// counts, their sums the same bits whatever tables they went through: they
// count 1 (worker_rows_tallied), or the model's sums are exact
// (ModelContext.fixed_scale).
bool worker_rows_shared(const ModelContext* model, std::int32_t worker);

// ---- the merge of the workers' tables ----
//
// Worker 0's table of a slot becomes the sum of every worker's, each cell
// added in worker order (worker 0's, plus worker 1's, plus worker 2's, ...),
// so that the totals have the same bits however the work is shared out.
// Small tables are merged by the worker that the barrier lets through; from
// kParallelMergeAdds additions in all, the workers first meet, each merges
// one range of every table, and they meet again for the serial part.

// A range of cells [first, end) of one slot's table.
struct CellRange {
  std::int64_t first;
  std::int64_t end;
};
// Doubles per cache line: the merge ranges start on multiples of it.
inline constexpr std::int64_t kMergeAlign = 8;
// The additions of a merge (numbers per table times workers - 1, over all
// slots) from which the workers share it: below, a merge takes a few tens of
// microseconds on one worker and the extra meeting would cost about as much.
inline constexpr std::int64_t kParallelMergeAdds = 65536;

// The range of a table of `size` numbers that worker `index` of `workers`
// merges: consecutive pieces of whole cache lines, in worker order; empty
// for the workers beyond the end.
CellRange merge_range(std::int64_t size, std::int32_t workers, std::int32_t index);
// Whether `workers` workers merge tables of `numbers` numbers (over all slots)
// in parallel.
bool merges_in_parallel(std::int64_t numbers, std::int32_t workers);
// Adds the range of the slot's tables of workers 1 to n - 1 into worker 0's,
// in worker order: their fixed-point tables where the model's sums are
// exact (ModelContext.fixed_scale).
void merge_worker_tables(const EngineInstance* instance, const ModelContext* model,
                         std::int32_t slot, CellRange range);
// Where the model's sums are exact: worker 0's fixed-point sums of the
// range, as doubles, into its node table (where the searches read them);
// nothing otherwise.
void fixed_tables_to_doubles(const EngineInstance* instance, const ModelContext* model,
                             std::int32_t slot, CellRange range);

// ---- the rows the split search counts itself ----

// One worker's listed rows of a slot's node (entries of its lists, as the
// lists held them when the pass began).
struct OwnerRows {
  const NodeRowLists* lists;
  std::span<const std::uint32_t> entries;
};

// Where each input position of a run [first, end) has its cells in a
// table of the run alone: its first level row and its level rows (per
// position, from `first`), and per position a map from its codes to those
// level rows.
struct PositionPlaces {
  const std::int64_t* before;
  const std::int64_t* level_rows;
  const std::int32_t* const* maps;
};

// A table of input positions [first, end) of a slot alone, laid out as a
// node table of those positions (level rows S, level rows before position p
// counted from `first`): class target (k * S + M) * n + b * L + c,
// interval target ((M * n + b * L + c) * 4 + j). With `places` each
// position's codes land in the level rows the places give it (M, L and c
// then as they say), else c is the code and L and M the input's own.
struct PositionTable {
  double* cells;      // every cell 0 beforehand
  FixedCell* fixed;   // the same as fixed-point sums where the model's are
                      // exact (every cell 0 beforehand), else null
  std::int64_t level_rows;  // S
  const PositionPlaces* places = nullptr;
};

// Counts the rows of `owners`, in their order, at the input positions
// [first, end) of the slot into `table`: every row whose branch byte names
// one of the node's `branches` children, added as the node statistics add
// it (the fixed-point cells where the model's sums are exact, left for the
// caller to turn into doubles). Sums that are exact in any order (counts,
// whole weights below 2^53, fixed-point numbers) have the bits of the
// merged node table's cells.
void count_position_rows(const ModelContext* model, std::int32_t slot, std::int64_t branches,
                         std::span<const OwnerRows> owners, std::int64_t first, std::int64_t end,
                         const PositionTable& table);
// The codes the rows of a run of positions have: per position p (from
// `first`) the bits M + c of `bits` for its codes c, M its level rows before
// it in the run (every bit clear beforehand); and each code once, in the
// order the rows first have it, from codes[M] on, counts[p - first] of
// them (each 0 beforehand).
struct OccupiedCodes {
  std::uint64_t* bits;
  std::int32_t* codes;
  std::int64_t* counts;
};

// Marks the codes those rows have at positions [first, end).
void mark_position_rows(const ModelContext* model, std::int32_t slot, std::int64_t branches,
                        std::span<const OwnerRows> owners, std::int64_t first, std::int64_t end,
                        const OccupiedCodes& marks);

// Records that this process holds the sums of input positions [first, end)
// of the slot (for the split search).
void set_search_range(ModelContext* model, std::int32_t slot, std::int64_t first,
                      std::int64_t end);

}  // namespace gx
