// What the growth pass (grow/grow_pass.cpp) reads of the model, worked out
// once when a worker starts the task: the sizes of its tables and which
// form each of its modes takes. Every mode is chosen here, from the model
// and the exchange, and handed to the object that owns it; a mode that
// depends on every worker's rows (lists everywhere, counts that fit) is
// settled by its owner after the task's first meeting.
#pragma once

#include <cstdint>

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

struct PassShape {
  std::int32_t trees = 0;     // T
  // K: the node slots of a pass (T, each tree's slot, unless `several`).
  std::int64_t node_slots = 0;
  // A pass may split several leaves of a tree (split_order.h): a process
  // that splits alone, without a leaf limit and without surrogate rules.
  bool several = false;
  std::int64_t positions = 0; // h
  std::int64_t slots = 0;     // B: child slots per node
  std::int64_t cells = 0;     // C
  bool interval = false;      // an interval target
  std::int64_t max_levels = 1;        // the largest level rows of an input
  std::int64_t max_class_levels = 1;  // the largest level rows of a class input
  // The split search may count slots itself: a process that holds every
  // row (it merges the tables item by item), without surrogate rules, whose
  // sums are exact in any order.
  bool search_counts = false;
  // The search counts by their cost only the slots whose rows are fewer
  // than an input's level rows (where it marks their rows), the others
  // keep their tables: a model whose sums are exact (fixed-point cells),
  // whose big nodes the workers' tables count faster than the search.
  bool search_counts_few_rows = false;
  // With several splits a pass and the search counting few-row slots: the
  // slots hold up to `many_row_slots` nodes whose rows are not fewer than
  // the widest input's level rows (max_levels), each with a table, and the
  // rest of few rows, counted by the search.
  bool few_row_tables = false;
  std::int64_t many_row_slots = 0;
  // The workers' node tables are one block each, placed pass by pass on
  // the slots counted in the tables (grow/pass_slots.h): where a pass splits
  // several leaves, or the search may count slots and merges the tables.
  bool placed_tables = false;
  // The node tables each worker holds: one per slot, or where the tables
  // are placed and the search may count slots, as many as fit
  // kSharedTableBytes, each slot counted in the tables taking one in turn.
  std::int64_t table_slots = 0;
  // The most a slot counted in the tables may take on a worker.
  std::int64_t table_bytes = 0;
  bool decides = true;        // this process makes the choices and splits
  // The split search merges the workers' node tables item by item (the
  // process holds every row: PassExchange::holds_every_row).
  bool search_merges = false;
  bool history = false;       // this process writes the growth history
  bool surrogates = false;    // surrogate rules are asked for
  bool exact = false;         // the model's sums are fixed-point numbers
  // Leaves may keep their counts (grow/kept_counts.h) where every worker's
  // rows turn out listed: no surrogate rules, the split search merges, and
  // rows that count 1 or sums that are exact.
  bool may_keep_counts = false;
  // The passes may count rows as they route them (grow/pass_router.h)
  // where every worker's rows turn out listed and shared.
  bool may_count_as_routed = false;
};

PassShape pass_shape(const ModelContext* model, bool decides, bool splits_alone, bool search_merges,
                     NodeCounting counting);

}  // namespace gx
