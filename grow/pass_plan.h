// The plan of a growth task (grow/grow_pass.cpp): which form each of its
// dimensions takes, and the sizes of its tables. A worker plans the task
// when it starts, from the model, its process's part in the grid and the
// counting rule; what depends on every worker's rows (lists everywhere,
// rows any worker may route, kept counts that fit) is settled once, after
// the task's first meeting, and the plan does not change again.
//
// Each dimension has one owner, the object that reads it and that every
// other object asks:
//   process   the pass's exchange (decides, holds_every_row)
//   target    PassSlots (interval)
//   sums      PassSlots (exact)
//   tables    PassSlots (its blocks and their placing)
//   routing   PassRouter (form, rows_wait_for_rules)
//   splits    SplitPlanner (several)
//   history   SplitPlanner (history_live, writes_history)
//   counting  PassSearch (its counts and the few-row rule)
//   kept      KeptCounts (keeps)
// The sizes are the inputs every object reads as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/model.h"
#include "grow/search_counts.h"

namespace gx {

// A node slot of the pass and a tree of the model. Both count from 0 and
// are equal until a pass of several splits per tree fills the slots
// (model.pass_slot_trees maps them then): a slot is never a tree's index.
enum class SlotIndex : std::int32_t {};
enum class TreeIndex : std::int32_t {};
inline constexpr std::int32_t index_of(SlotIndex s) { return static_cast<std::int32_t>(s); }
inline constexpr std::int32_t index_of(TreeIndex t) { return static_cast<std::int32_t>(t); }

// This process's part: alone with every row (it merges the workers' tables
// item by item and may split several leaves of a tree), or a grid
// process that decides the splits (the root) or follows them.
enum class PassProcess : std::uint8_t { local, grid_root, grid_peer };
enum class PassTarget : std::uint8_t { class_levels, interval };
// The model's sums: doubles, or fixed-point numbers exact in any order.
enum class PassSums : std::uint8_t { plain, exact };
// How the passes after the first route their rows and gather their node
// statistics (grow/pass_router.h): routed, merged and gathered apart;
// routed and counted into the node tables in one step; or with surrogate
// rules made between the routing and the node statistics (rows whose
// split value is missing then wait for the rules from the first pass on).
enum class PassRouting : std::uint8_t { route_then_gather, count_as_routed, rules_first };
// One split per tree a pass, or several leaves of a tree as far as the
// node slots hold them (grow/split_order.h).
enum class PassSplits : std::uint8_t { one_per_tree, several };
// The growth history: none written; written pass by pass; or, with
// several splits a pass, replayed in the order of one split per pass once
// every tree is grown.
enum class PassHistory : std::uint8_t { none, live, replayed };
// Who counts a slot's rows (grow/search_counts.h): the workers' node
// tables always; the split search, by their cost, any slot; or the split
// search the slots of fewer rows than an input's level rows, the tables
// the others.
enum class PassCounting : std::uint8_t { in_tables, by_search, by_search_few_rows };
// The workers' node tables: one per slot, each of its tree's size; cut
// from one block and placed pass by pass on the slots counted in tables;
// or placed so, where a pass takes no more nodes of many rows than the
// tables (many_row_slots).
enum class PassTables : std::uint8_t { per_slot, placed, placed_many_rows };
// Whether leaves keep their counts so that a pass derives a child
// (grow/kept_counts.h).
enum class PassKept : std::uint8_t { none, kept };

// What every worker learns of the workers' rows at the task's first
// meeting: some worker sweeps its blocks; every worker with rows has them
// in lists; or, beside that, every worker has lists and shares its rows'
// routing with the others.
enum class WorkerRows : std::uint8_t { some_swept, all_listed, all_listed_shared };
// Whether worker 0 made kept tables and every worker's rows allow them.
enum class KeptFit : std::uint8_t { none, fits };

struct PassPlan {
  // ---- sizes ----
  std::int32_t trees = 0;     // T
  // K: the node slots of a pass (T, each tree's slot, unless a pass may
  // split several leaves of a tree).
  std::int64_t node_slots = 0;
  std::int64_t positions = 0;         // h
  std::int64_t slots = 0;             // B: child slots per node
  std::int64_t cells = 0;             // C
  std::int64_t max_levels = 1;        // the largest level rows of an input
  std::int64_t max_class_levels = 1;  // the largest level rows of a class input
  // The most nodes of many rows (not fewer than max_levels) a pass takes:
  // node_slots, unless the tables are PassTables::placed_many_rows.
  std::int64_t many_row_slots = 0;
  // The node tables each worker holds: one per slot, or where the tables
  // are placed and the search may count slots, as many as fit the tables'
  // share of memory, each slot counted in the tables taking one in turn.
  std::int64_t table_slots = 0;
  // The most a slot counted in the tables may take on a worker.
  std::int64_t table_bytes = 0;

  // ---- dimensions ----
  PassProcess process = PassProcess::local;
  PassTarget target = PassTarget::class_levels;
  PassSums sums = PassSums::plain;
  PassRouting routing = PassRouting::route_then_gather;
  PassSplits splits = PassSplits::one_per_tree;
  PassHistory history = PassHistory::none;
  PassCounting counting = PassCounting::in_tables;
  PassTables tables = PassTables::per_slot;
  PassKept kept = PassKept::none;

  // Whether the node slots may hold nodes of any tree (more slots than
  // trees): what a pass of several splits needs made before the first
  // meeting, whether or not the passes take that form.
  bool slots_past_trees() const { return node_slots > trees; }

  // After the task's first meeting, once: several splits a pass need every
  // worker's rows in lists, counting as routed needs them shared, kept
  // counts need their tables to fit.
  void settle(WorkerRows rows, KeptFit kept_fit);
};

// The plan as the task starts: every dimension in the form the model and
// the process allow (settle narrows some after the first meeting).
PassPlan plan_pass(const ModelContext* model, PassProcess process, NodeCounting counting);

// The plan in one line of `name=form` words and sizes, for a probe; as
// much as fits `out` (the count of chars written, without a terminator).
std::size_t print_plan(const PassPlan& plan, std::span<char> out);

}  // namespace gx
