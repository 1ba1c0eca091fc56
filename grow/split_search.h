// The split search of a growth pass.
//
// After the node statistics of a pass are merged, every worker runs
// search_node_splits on its share of the (tree slot, input position, child)
// work items. For each it finds which levels or bins can still reach the
// child, builds one row per level or bin for the grouping routines, picks
// the search method from the model's cost limits, turns the groups into a
// candidate split with a branch table and a missing-value row, and scores
// the candidate by the tree's criterion. The result of an item is a number
// in the slot's best values (a worth, a log p-value, or the missing value
// for no split) and the item's SplitCandidate record.
//
// The driver here takes the pass's record (SplitSearchPass, built once a
// pass by grow/pass_search.h), plans each slot's units and deals them out;
// an item's merge is grow/item_merge.h, its search grow/item_search.h.
//
// Nothing here allocates or fails with a status: the caller (the growth
// pass) hands in every buffer once per task, and an item that meets an
// obstacle ends with the missing value as its result.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "grow/leaf_counts.h"
#include "grow/split_tests.h"

namespace gx {

class SearchCounts;
struct TreeNode;
struct WorkerRecord;

// One candidate split of a (tree slot, input position, child) item; the
// slot's records lie at position x child count + child. The growth pass
// allocates the record and its arrays; the search writes kind, input,
// last_branch, value_count and the arrays, assign_missing_row writes
// missing_branch. The surrogate search reuses the records (values, remap,
// agreement).
struct SplitCandidate {
  std::int32_t kind;  // SPLIT_INTERVAL for an interval input, else SPLIT_NOMINAL
  std::int32_t input;
  std::uint8_t last_branch;     // branches less one
  std::uint8_t missing_branch;  // the branch of the missing values
  std::uint8_t reserved[2];
  // Interval: the cut points in `values`. Class input: the entries of the
  // level map, the input's level rows L (up to 65,536, hence 32 bits).
  std::int32_t value_count;
  // Interval: ascending doubles. Class input: one byte per level naming its
  // branch, 255 for a level that cannot reach the node (also the working
  // level map of the search).
  void* values;
  std::int32_t* branch_levels;  // class target: predicted level per branch
  double* branch_means;         // interval target: predicted mean per branch
  // Branches + 1 rows of `ModelContext.cells_per_entry` doubles: the
  // branches, then the missing-value row.
  double* branch_sums;
  std::uint8_t* remap;  // surrogate rules: the child of each interval
  double agreement;     // surrogate rules
};

// `ModelContext.best_values` is an array of one double array per tree slot,
// `ModelContext.split_candidates` one SplitCandidate array per slot; both
// are indexed by position x child count + child.
inline double* slot_best_values(const ModelContext* model, std::int32_t slot) {
  return model->best_values[slot];
}
inline SplitCandidate* slot_candidates(const ModelContext* model, std::int32_t slot) {
  return model->split_candidates[slot];
}

// One worker's buffers of the split search:
//   work_rows          room for L rows of C + 1 doubles (L the largest level
//                      row count of an input, bins included, or with
//                      `counts` its search_rows(); C the cells of a row:
//                      `ModelContext.cells_per_entry`, or 4 when the rows of
//                      a numbered-level target are moment rows);
//   test_scratch       at least `ModelContext.cells_per_entry` doubles, and
//                      at least 4;
//   level_rows         2 L rows of C + 1 doubles (the second half serves the
//                      sort of the ordered nominal rows);
//   cut_positions      2 x `ModelParams.max_branches` entries;
//   radix              the largest level count of a class input;
//   group_map          2 L bytes;
//   group_level_counts `ModelParams.max_branches` entries;
//   ancestor_room      2 entries per input of the model: the searches of one
//                      node's children share one walk up the tree
//                      (AncestorStops); empty, each search walks alone.
struct SearchBuffers {
  std::span<double> work_rows;
  std::span<double> test_scratch;
  std::span<double> level_rows;
  std::span<std::int32_t> cut_positions;
  std::span<std::uint8_t> radix;
  std::span<std::uint8_t> group_map;
  std::span<std::int32_t> group_level_counts;
  std::span<const TreeNode*> ancestor_room = {};
};

// Per slot of a pass: its node's child count (1 for a leaf), its node (the
// root leaf before the first split, else the node split last), its done
// flag.
struct SearchSlots {
  std::span<const std::uint8_t> child_counts;
  std::span<TreeNode* const> nodes;
  std::span<const std::int32_t> done;
};

// Whether the workers' node tables are merged when the search starts, or
// each item merges its own cells first (see search_node_splits). By item
// only where one process holds every row.
enum class ItemMerge : std::uint8_t { merged, by_item };

// How the workers of a call share its units: in turn, worker i taking
// units i, i + n, i + 2n, ...; or each claiming the next unclaimed unit
// from a count every worker of the call shares (0 before the first of them
// starts), so that a worker that finishes early takes over the rest of one
// that is late. Ascending either way.
class UnitShare {
 public:
  static UnitShare in_turn() { return UnitShare(nullptr); }
  static UnitShare claimed(std::int64_t& claims) { return UnitShare(&claims); }
  // The worker's first unit (`unit` below 0), or the one after `unit`.
  std::int64_t next(std::int64_t unit, std::int64_t worker, std::int64_t workers) const;

 private:
  explicit UnitShare(std::int64_t* claims) : claims_(claims) {}
  std::int64_t* claims_;
};

// The split search's record of a pass, every worker's alike but for the
// buffers and the counts (the worker's own).
struct SplitSearchPass {
  SearchSlots slots;
  SearchBuffers buffers;
  ItemMerge merge = ItemMerge::merged;
  // Per slot (only with ItemMerge::by_item): the kept counts.
  std::span<const SlotKeptCounts> kept = {};
  UnitShare share = UnitShare::in_turn();
  // This worker's record of the slots it counts itself (only with
  // ItemMerge::by_item), or null.
  SearchCounts* counts = nullptr;
};

// Searches this worker's items of the pass.
// Every slot's SplitCandidate arrays must hold: values, L bytes of a class
// input and 8 x `ModelParams.max_branches` bytes; branch_levels or
// branch_means, `ModelParams.max_branches` + 1 entries; branch_sums,
// `ModelParams.max_branches` + 2 rows of `ModelContext.cells_per_entry`.
// A buffer too short for an item stops a debug build and ends the item with
// no split in a release build. With ItemMerge::by_item the workers' node
// tables are not merged yet: each item first adds its own cells of the
// other workers' tables into worker 0's, in worker order (the items' cells
// do not overlap, so every cell a search reads is merged once, by its
// item). With `kept`: the merged cells of each child with a kept table are
// kept there, and where a slot derives a child the workers share the slot
// out by input position, each making the derived child's cells from the
// parent's kept counts and the other children's merged cells
// (grow/leaf_counts.h). The work goes in units (an item, or a deriving
// slot's position) of every slot in turn, shared as `share` says. With
// `counts`, the slots it counts (grow/search_counts.h) are searched a run of
// positions at a time: each unit counts every worker's rows of the node at
// those positions itself and searches every child there.
void search_node_splits(WorkerRecord* worker, ModelContext* model, const SplitSearchPass& pass);

// ---- the pieces, for the growth pass, the surrogate search and tests ----

// A level-coded input (storage code other than 0) flagged in
// `ModelParams.ordinal_inputs`: its groups must be contiguous in level order.
bool is_ordinal_input(std::int32_t input, const ModelContext* model);
// A level-coded input that is not ordinal.
bool is_nominal_input(std::int32_t input, const ModelContext* model);

// Writes the level map of a class input with L level rows at the node and
// returns the number of levels 0 to L - 2 that can reach it. The map starts
// all 0, level 0 at 255 when first_level_flag is set, the missing level
// L - 1 at 254; every ancestor split (nominally) on the input marks 255 the
// levels it sends to another child than the one on the path. With
// split_once set, an ancestor on the input leaves no level (0). 0 when
// L < 2 or the map is shorter than L (nothing written then).
std::int32_t levels_reaching_node(std::span<std::uint8_t> level_map, std::int32_t input,
                                  std::int32_t L, const TreeNode* node,
                                  std::uint8_t first_level_flag, std::int32_t split_once);

// Narrows [first, end), which starts as every bin of values [0, B - 1) of an
// interval input with B = `ModelParams.bins`, to the bins between the cut
// points of the nearest ancestor split on the input: it walks up from the
// node to the first ancestor on the input that has cut points, takes the
// bin (bin_code) of the cut below the path as first and of the cut above it
// as end, where there are such cuts, and stops there (an ancestor on the
// input without cut points passes). A side that this ancestor leaves open
// stays at the whole range even when an ancestor further up bounds it: its
// bins hold no rows at the node and count only as bins (in the tests'
// Bonferroni counts, SIR's count term and the automatic method's cost).
// Below an ancestor's missing-value child the range is empty (end = first);
// with split_once set and an ancestor on the input, first = end = -1.
void ancestor_bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end,
                        double minimum, double maximum, std::int32_t input,
                        std::int32_t split_once);

// ancestor_bin_range for the children of many nodes, each node's walk made
// once: the nearest ancestor above a node that bounds each input is found
// for every input in one walk up from the node and kept until a child of
// another node asks. `room` holds 2 entries per input of the model
// (`ModelParams.input_count`); an input past it is walked for alone. The
// tree must not change while the stops are in use.
class AncestorStops {
 public:
  // `wanted`: how many inputs of the room may have an ancestor of interval
  // kind (a walk ends once it has found them all; more is always safe).
  AncestorStops(std::span<const TreeNode*> room, std::int64_t wanted) : room_(room), wanted_(wanted) {}
  // What ancestor_bin_range gives, to the bit.
  void bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end, double minimum,
                 double maximum, std::int32_t input, std::int32_t split_once);

 private:
  void find(const TreeNode* parent, std::int32_t split_once);
  std::span<const TreeNode*> room_;  // per input: the ancestor and its child on the path
  std::int64_t wanted_;
  const TreeNode* parent_ = nullptr;
  std::int32_t split_once_ = 0;
};

// C(n, k) as a double, built up as the products C(n - k + i, i) for i = 1
// to k, so that it overflows only when C(n, k) itself does; 1 when k < 1,
// 0 when k > n >= 0.
double binomial(std::int32_t n, std::int32_t k);

// The comparison data of compare_level_rows.
struct LevelRowOrder {
  std::int32_t cells;
  std::int32_t sort_cell;  // 0-based among the cells
};

// Orders level rows (key, then `cells` weights) by the sort cell, then by
// the cells before and after it in order: the sign of the first difference
// that is a nonzero number; 0 when none is, or when the sort cells'
// difference is not a number. The keys are not compared.
std::int32_t compare_level_rows(const void* a, const void* b, void* order);

// Which kind of search an input takes: nominal groups may gather any
// levels, ordered ones (ordinal inputs and bins) only neighbours.
enum class GroupingShape : std::uint8_t { nominal, ordered };

// The method of a search over n rows of `cells` cells into at most
// `branches` groups. `requested` is `ModelParams.search_method` read as
// unsigned, or the method a criterion fixes; any value above
// SEARCH_ORDERED lets the cost limits choose: exhaustive nominal grouping
// when 2 x the product over k = 3 to n of min(b, k), times cells, is within
// the exhaustive limit, else merging when the sum over k = b to n - 1 of
// k(k - 1)/2, times cells, is within the merge limit, else ordered;
// exhaustive ordered cuts when the sum over k = 1 to b - 1 of k C(n, k),
// times cells, is within the merge limit, else ordered. A requested method
// is used whatever the limits, unless its estimate passes the largest value
// a 32-bit limit can take: then it falls back the same way (exhaustive,
// merging, ordered) with both limits at that value. Merging of ordered rows
// is the ordered search and is kept as requested.
std::uint32_t choose_search_method(std::uint32_t requested, GroupingShape shape, std::int32_t n,
                                   std::int32_t branches, std::int32_t cells,
                                   std::int32_t exhaustive_limit, std::int32_t merge_limit);

// What scoring a branch table needs besides the table.
struct BranchScoring {
  std::uint32_t criterion = 0;    // the tree's SplitCriterion bit
  bool interval_target = false;   // moment rows (CHAID then means the F test)
  std::int32_t cells = 0;         // `ModelContext.cells_per_entry`
  std::int32_t branches = 0;      // B, the missing-value branch included when it is one
  double weight = 0.0;            // W, the weight of the B branch rows
  BonferroniArgs bonferroni;      // the tests' multiplier
  std::uint8_t count_flag = 0;    // F test: observations from the count cells
  double sir_weight = 0.0;        // w of SIR
  double count_split_information = 1.0;  // SC of SIR
  std::int32_t class_argument = 0;       // `ModelContext.event_level`
};

// The value of a candidate whose B branch rows lie in `table`: a log
// p-value (Chi-Square, FastCHAID, CHAID, F-Test) or a worth (Gini,
// Variance, Entropy, IGR, SIR and any other bit, which scores as IGR); the
// missing value for no split. The impurity criteria write each branch's
// predicted level into branch_levels (class target) or, for Variance, its
// mean into branch_means; the tests leave both alone. scratch holds at
// least `cells` doubles.
double score_branch_table(const BranchScoring& scoring, const double* table, double* scratch,
                          std::int32_t* branch_levels, double* branch_means);

}  // namespace gx
