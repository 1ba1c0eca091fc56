// The surrogate rules of the nodes a growth pass split last: chosen from
// the surrogate search's results on the process that searched (the grid
// root, or a local instance) and, on a grid, sent to every other process
// over the grid's world communicator, rule by rule. A grid exchange beside
// the growth pass that uses it.
//
// The exchange of one node, in order (every collective call rooted at the
// grid root):
//   ready (i32 bcast: 0 when the root cannot go on), rule count (i32
//   bcast), failure check (i32 allreduce sum: 1 from a process that cannot
//   take the rules);
//   per rule, best first: {kind, value count, input} (3 i32 bcast), ready
//   (i32 bcast), failure check (i32 allreduce sum), for interval and
//   ordinal rules the child of each value slot (one byte per child of the
//   node), then the values (doubles, i32 or bytes by kind).
// A ready of 0 or a positive check ends the exchange on every process at
// the same call; the failing process carries the failure to the status
// combine that follows. A node whose count is 0 keeps no rules, and the
// exchange goes on with the next node.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

struct TreeNode;

// For every slot whose entry in `nodes` is a split node, in slot order: the
// root or local process makes the node's rules from the slot's best values
// and split candidates (agreement in both agreement fields); on a grid the
// other processes receive them (their agreement fields stay 0). `status`
// is the status the caller arrives with: a failing process builds no rules
// and takes part as a failing one (as the root it sends ready 0; elsewhere
// it counts 1 in the first check). Returns the status to hand on: the one
// given, GX_OUT_OF_MEMORY when a rule array cannot be had, or
// GX_TRANSFER_FAILED when a grid call fails or a rule received is not one
// this model can hold (a rule failing after its receipt is dropped with
// every rule of its node).
GxStatus share_surrogate_rules(ModelContext* model, EngineInstance* instance,
                               std::span<TreeNode* const> nodes, GxStatus status);

}  // namespace gx
