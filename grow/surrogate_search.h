// Surrogate rules: for a node split last, rules on the other inputs that
// imitate the split, so that a row whose split value is missing still goes
// where rows like it go.
//
// search_surrogates runs on every worker of the process that holds the
// merged node tables in surrogate mode (the grid root, or a local
// instance). For each (tree slot, input position) item it builds the one
// rule of that input that sends as much of the node's training weight as
// possible to the child the split sends it to: a level map for a nominal
// input, a greedy division into at most B contiguous intervals for an
// ordered input (an interval input's bins, or an ordinal input's levels),
// each interval sent to one child. The rule's agreement (the weight it
// sends where the split does, over the node's weight) goes to entry p of
// the slot's best values; the rule itself to entry p of the slot's
// SplitCandidate records (kind, input, value_count, values, remap,
// agreement). An input without a rule has the missing value there.
//
// Nothing here allocates, locks or returns a status: the growth pass hands
// in the worker's scratch once per task.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "tree/store.h"

namespace gx {

struct WorkerRecord;

// Searches this worker's items: item i (numbered slot by slot, position by
// position over every slot) is this worker's when i modulo the worker
// count is its index. Per slot: the child count of its node (1 for a leaf)
// and the node split last (null for none, or when the slot takes no
// rules). The scratch, with B = `ModelParams.max_branches` + 1 and L the
// largest level rows of an input (bins included):
//   running_totals  B x (L + 1) doubles;
//   level_rows      B x L doubles;
//   cut_positions   B entries;
//   child_bytes     max(L, B) bytes.
// Every slot's candidates 0 .. positions - 1 must hold `values` of the
// largest class input's level rows and of 8 x (B - 1) bytes, and `remap`
// of B bytes. A buffer too short ends the item without a rule.
void search_surrogates(WorkerRecord* worker, EngineInstance* instance, ModelContext* model,
                       std::span<const std::uint8_t> child_counts,
                       std::span<TreeNode* const> split_nodes, std::span<double> running_totals,
                       std::span<double> level_rows, std::span<std::int32_t> cut_positions,
                       std::span<std::uint8_t> child_bytes);

// The rules a node keeps from its slot's results: the positions whose
// value in `values` (one per input position) is not missing, in position
// order, each inserted before the first kept rule with a strictly smaller
// rank value (so equal values keep position order); when `rules` is full
// the last one falls out, and a value that would come after every rule of
// a full array is not kept. A kept rule gets its input (the input at the
// position) and the value as rank value; the rest of the record is left
// to the caller. Returns the number of rules kept (at most rules.size()).
std::int32_t rank_surrogate_inputs(const ModelContext* model, std::int32_t slot,
                                   std::span<const double> values,
                                   std::span<SurrogateRule> rules);

// The position of an input in a slot's input list, or -1 when the slot
// does not search it.
std::int64_t position_of_input(const ModelContext* model, std::int32_t slot, std::int32_t input);

}  // namespace gx
