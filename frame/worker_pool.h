// The instance's worker threads and the tasks posted to them.
//
// Every operation that touches rows posts a task routine and a context to all
// workers at once; each worker runs the routine with its own WorkerRecord and
// posts the status back. Workers talk to the poster only through their go and
// done events; inside a task they meet at the model's barrier (springsem.h).
// An abort of a running task unwinds to the worker's jump point, which turns
// it into GX_TASK_ABORTED; the worker then waits for the next command.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "frame/status_ids.h"
#include "frame/util/fixed_sum.h"

namespace gx {

struct Springsem;
struct NodeRowLists;
class LeafCounts;
class SearchCounts;
enum class RowSharing : std::uint8_t;  // grow/node_stats.h

// Commands posted to a worker's go event.
inline constexpr std::int32_t WORKER_EXIT = 0;
inline constexpr std::int32_t WORKER_RUN_TASK = 1;

using WorkerTask = GxStatus (*)(WorkerRecord* worker, void* context);

// The saved jump point of a worker. The kernel unwinds to it by exception, so
// it holds no execution context, only whether a task runs under it: an abort
// that finds it unarmed (the worker waits for a command) is ignored.
struct JumpPoint {
  std::uint8_t armed;
  std::uint8_t reserved[7];
};

// One worker, zero-filled by the start routine; the first argument of every
// task. The pool layer owns the fields up to `task_context`.
//
// Tasks that accumulate per-worker counters and sums (the load task, the
// holdout and cross-validation tasks, ...) add their fields at the end of this
// record, after `task_context`. The record is internal to the module, made
// zero-filled with sizeof(WorkerRecord) and never copied by the pool layer, so
// appended fields start at zero and are never touched here.
struct WorkerRecord {
  MemoryPool* block_pool;   // flags 1; the jump point and the worker's row blocks
  MemoryPool* work_pool;    // flags 0; the tasks' per-worker tables
  std::int32_t index;       // 0 to worker count - 1
  std::int32_t reserved_index;
  EngineInstance* instance;
  JumpPoint* jump_buffer;   // from the block pool
  void* abort_handle;       // the abort handler registered with the worker's task
  std::int32_t abort_reason;
  std::int32_t abort_mark;  // -1 once an abort has unwound a task
  Event* go;                // command mailbox
  Event* done;              // status mailbox
  Event* start_event;
  Event* exit_event;
  Thread* thread;           // "vqgx3Thread"
  std::uint8_t exited;      // 1 when no worker loop runs on the record
  std::uint8_t reserved_flags[7];
  double** node_tables;     // per tree slot, the growth pass's table of this worker
  std::int32_t command;     // the command last posted
  std::int32_t reserved_command;
  WorkerTask task;
  void* task_context;
  // ---- task fields: appended here by the tasks that need them ----
  // The load task's tallies, read by create model after the task: rows and
  // weights by role (the order of ModelContext.counts and weight_sums), and
  // per input four statistics and a has-missing byte (from the work pool;
  // the next load replaces them).
  std::int64_t load_counts[13];
  double load_weights[6];
  double* input_stats;
  std::uint8_t* input_has_missing;
  std::int32_t load_input_count;  // entries of the two arrays above
  std::int32_t reserved_load;
  // The holdout pass's sums of this worker (block pool), published while
  // the pass runs so that the worker the barrier lets through can add every
  // worker's sums; null otherwise.
  double* holdout_scratch;
  // The growth pass's child counts of this worker (work pool): per tree
  // slot, max_branches + 1 rows of cells_per_entry numbers; null outside
  // the pass.
  double* child_tables;
  // The node statistics pass's next unclaimed piece of this worker's rows
  // (taken by atomic increments, by any worker); cleared at the pass's first
  // meeting. And how this worker's rows are shared out, with the count of
  // the pieces of whole blocks it offers where it offers them: set by this
  // worker as it clears its tables, before that meeting.
  std::int32_t gather_claims;
  std::int32_t gather_pieces;
  RowSharing row_sharing;
  std::uint8_t reserved_sharing[3];
  // The fold draw of cross-validation: the request's fold method (set before
  // the draw), and this worker's rows and weight per fold (work pool, F
  // entries each; released with the fold data).
  std::int32_t fold_method;
  std::int64_t* fold_counts;
  double* fold_weights;
  // The growth pass's routing: the pieces of this worker's rows that any
  // worker may route (0: this worker routes them all itself), set at the
  // task's start, and the next unclaimed piece (taken by atomic increments,
  // by any worker), cleared at the meeting after every routing.
  std::int32_t route_pieces;
  std::int32_t route_claims;
  // The growth pass's lists of this worker's training rows by leaf (work
  // pool), read by any worker that routes or counts this worker's rows;
  // null outside the pass, or when the rows are found by a sweep over all
  // of them.
  NodeRowLists* node_rows;
  // The growth pass's kept leaf counts (worker 0's record only; null
  // elsewhere and outside the pass), read by every worker of the pass.
  LeafCounts* leaf_counts;
  // The growth pass's next unclaimed unit of the split search, and the
  // next worker whose lists are not split yet (worker 0's record; taken by
  // atomic increments, by any worker), cleared at the pass's first meeting.
  std::int64_t search_claims;
  std::int32_t split_claims;
  std::int32_t reserved_split;
  // Where a model's sums are fixed-point (ModelContext.fixed_scale): the
  // growth pass's node tables of this worker in that form, laid out as
  // node_tables (work pool; the node tables of worker 0 then receive the
  // merged sums as doubles), its child counts likewise, and the holdout
  // pass's sums (block pool, published as holdout_scratch is); null
  // otherwise.
  FixedCell** fixed_tables;
  FixedCell* fixed_child_tables;
  FixedCell* holdout_fixed;
  // Per slot of the growth pass (work pool), whether this pass took rows
  // that reached no child out of the fixed-point cells of the child whose
  // cells are derived (grow/leaf_counts.h): those cells are cleared only
  // then, and merged only from the workers that did. Null outside the pass
  // (every cell is then cleared and merged).
  std::uint8_t* fixed_taken_out;
  // The growth pass's counts of the slots whose rows the split search
  // counts itself, with this worker's copies of those rows (work pool),
  // read by every worker's search; null outside the pass.
  SearchCounts* search_counts;
  // The kernel's task of this worker's thread, set as the worker starts:
  // how a look for the stop (stop_watch.h) knows it runs on this worker.
  Task* task_of_thread;
};

// The start routine of every worker thread: builds the worker's pools, jump
// point and abort handler, posts that setup status (0 or GX_OUT_OF_MEMORY) to
// its done event, then runs commands until WORKER_EXIT. Returns the status of
// the last task it ran (0 when none).
GxStatus worker_thread_main(WorkerRecord* worker);

// The abort handler of every worker: while a task runs, unwinds it to the
// worker's jump point (never returns then); otherwise returns and the abort
// is ignored.
void worker_abort_handler(Task* task, void* worker, std::int32_t reason);

// The largest worker count an instance takes as requested.
inline constexpr std::int32_t kMaxRequestedWorkers = 4096;

// The worker count of an instance: the requested count when it is from 1 to
// kMaxRequestedWorkers, as asked whatever the processors (a count changed
// silently would run another job than the one asked for), else the
// processor count ("host.cpucount": the processors the process may run on;
// 1 when it cannot be read).
std::int32_t worker_count_for(std::int32_t requested);

// Starts the workers of an instance (during its creation): the count by
// worker_count_for(params.requested_workers), the records, the done-event
// array, four events and a thread per worker, then the start events. Returns
// once every worker has reported its setup: 0, or GX_OUT_OF_MEMORY when
// memory, a host object or a worker's own setup failed; every worker is then
// stopped and joined, the arrays are freed and the instance's worker fields
// are empty again.
GxStatus start_workers(EngineInstance* instance);

// Posts a command to every worker. With WORKER_RUN_TASK each worker gets the
// task and the shared context when one is given, else its element of the
// per-worker array when one is given, else none. When asked to wait: the
// first nonzero status in worker order (not in time); else 0 at once, and the
// statuses must be collected with wait_workers (all) before the next post.
GxStatus post_worker_task(EngineInstance* instance, std::int32_t command, WorkerTask task,
                          std::uint8_t wait, void* shared_context, void** worker_contexts);

// Collects statuses: with `all`, the first nonzero status of every worker in
// worker order; else the status of the one worker given.
GxStatus wait_workers(EngineInstance* instance, std::uint8_t all, std::int32_t index);

// Ends every worker loop, joins the threads, releases the events and the
// workers' pools. The records stay (they belong to the instance pool).
GxStatus stop_workers(EngineInstance* instance);

// How every task whose workers meet at a barrier is posted: the barrier is
// reset (count, slots and the status of an earlier task), then the task runs
// on every worker with the shared context and the post waits. A model passes
// its instance, its barrier and itself as the context.
GxStatus post_barrier_task(EngineInstance* instance, Springsem* barrier, WorkerTask task,
                           void* context);

}  // namespace gx
