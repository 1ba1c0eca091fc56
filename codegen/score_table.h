// Scoring into an output table (command code 8): every row of the
// instance's data source routed through the model's chosen tree on the
// worker threads, one output row per input row, written through the output
// table of the family services in input order.
//
// The workers score at once, each its own rows into its own ring of the
// fill buffer: worker 0 in its turn, every later worker ahead of its turn
// (as many rows as its ring holds) while worker 0 has its turn. In turns,
// worker after worker, each hands batches of up to 256 rows of its ring to
// the calling thread, the rest of its rows scored batch by batch. Two
// events carry a batch: rows_ready (a batch waits at the write buffer,
// which points into the worker's ring; its row count travels in
// ready_count, 0 ending the output) and buffer_free (the batch before is
// written; each post carries the status of that write). A failure met
// while scoring ahead stops the worker's scoring and is told in its turn,
// after the rows before it: the file holds what scoring in turns alone
// would have written. Every way out of the task posts the empty batch
// unless a write has failed, so the calling thread never waits for rows
// that cannot come; and the calling thread always waits for the workers
// before it closes the output and releases anything.
#pragma once

#include <cstdint>

#include "codegen/status_ids.h"
#include "frame/engine_instance.h"

namespace gx {

struct ModelContext;
struct TreeNode;
struct WorkerRecord;

inline constexpr std::int32_t kScoreRowsPerBatch = 256;

// The operation: (method table, model id) -> status. A failure is also kept
// as the instance's last status.
GxStatus score_to_table(EngineMethods* handle, std::int32_t model_id);

// The worker task, posted to every worker with the model as its context.
GxStatus score_rows_task(WorkerRecord* worker, void* model);

// On a grid: sends the training count array of the node and of every node
// below it (parents first, children in index order) from the grid root to
// every process, k x cells doubles a node (k: 1 for a leaf, else the child
// count). A process writes them into the node's array; a node without one
// takes its row of its parent's array (a leaf) or a new array from the
// instance pool, which the node then owns. Before each node the
// processes agree on the status (the minimum over all); `pending`, a
// failure of this process from before, enters that agreement.
GxStatus broadcast_node_values(EngineInstance* instance, ModelContext* model, TreeNode* node,
                               GxStatus pending = GX_OK);

}  // namespace gx
