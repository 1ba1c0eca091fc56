/*
 * Draws a random cross-validation fold for each training row in parallel, and repeats the draw
 * until the totals show no empty or weightless fold. draw_folds has the workers swap per-fold
 * columns into their own blocks, pick the folds and write the weights; the caller then adds up the
 * totals, over the grid if there is one. A draw's state lives in the row blocks and worker
 * records, so release_folds must run before the next draw: a second swap would overwrite the saved
 * pointers to the blocks' own columns. The copy's seed links the attempts and moves after each
 * completed draw.
 */
#include "prune/folds.h"

#include <algorithm>
#include <cmath>

#include "frame/grid_ref.h"
#include "frame/util/exact_sum.h"
#include "frame/util/pool_alloc.h"
#include "prune/status_ids.h"
#include "rng/hash.h"
#include "rng/stream.h"

namespace gx {
namespace {

FoldChooser fold_chooser = nullptr;

const ModelContext* source_of(const ModelContext* copy) {
  return copy->source_model != nullptr ? copy->source_model : copy;
}

// The training chains of a worker: k < chains_per_worker, each a list of
// blocks (the blocks with missing values follow the others).
template <typename Visit>
GxStatus for_each_training_block(const ModelContext* copy, std::int32_t worker, Visit&& visit) {
  if (copy->training_blocks == nullptr || copy->target_level_count == 0) return GX_OK;
  RowBlock** chains = copy->training_blocks[worker];
  for (std::int32_t k = 0; chains != nullptr && k < copy->chains_per_worker; ++k) {
    for (RowBlock* b = chains[k]; b != nullptr; b = b->next) {
      if (const GxStatus s = visit(b); s != GX_OK) return s;
    }
  }
  return GX_OK;
}

template <typename T>
void free_columns(MemoryPool* pool, T** columns, std::int32_t count) {
  if (columns == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) pool_release(pool, columns[i]);
  pool->free(pool, columns);
}

template <typename T>
T** alloc_columns(MemoryPool* pool, std::int32_t count, std::int32_t capacity) {
  T** columns = pool_array<T*>(pool, count, ALLOC_ZERO);
  if (columns == nullptr) return nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    columns[i] = pool_array<T>(pool, capacity, ALLOC_ZERO);
    if (columns[i] == nullptr) {
      free_columns(pool, columns, count);
      return nullptr;
    }
  }
  return columns;
}

// The fold trees' node-id and branch columns in place of the block's own.
// On failure the block is as it was.
GxStatus swap_in_fold_columns(RowBlock* b, std::int32_t folds) {
  MemoryPool* pool = b->pool;
  // An empty block still asks for one element, so a null result is not confused with a zero-length
  // request.
  const std::int32_t capacity = std::max(b->capacity, 1);
  auto** ids = alloc_columns<std::int32_t>(pool, folds, capacity);
  auto** branches = ids != nullptr ? alloc_columns<std::uint8_t>(pool, folds, capacity) : nullptr;
  if (branches == nullptr) {
    free_columns(pool, ids, folds);
    return GX_OUT_OF_MEMORY;
  }
  // Both tables exist by now, so nothing below can fail. The new tree_count is also the length
  // that the release uses for the fold columns and fold arrays, so it must change together with
  // them.
  b->saved_node_ids = b->node_ids;
  b->saved_branches = b->branches;
  b->node_ids = ids;
  b->branches = branches;
  b->tree_count = folds;
  return GX_OK;
}

// The kept fold column: the first draw of an operation moves the block's
// column to the previous one; a later draw of the same operation (a retry,
// the assessment after a search) writes over it.
GxStatus make_fold_column(RowBlock* b, bool first_draw) {
  if (b->fold_column != nullptr && !first_draw) return GX_OK;
  MemoryPool* pool = b->pool;
  // Allocated before either kept column is touched, so running out of memory loses neither of
  // them.
  auto* column = pool_array<std::int32_t>(pool, std::max(b->capacity, 1), ALLOC_ZERO);
  if (column == nullptr) return GX_OUT_OF_MEMORY;
  if (b->fold_column != nullptr) {
    pool_release(pool, b->previous_fold_column);
    b->previous_fold_column = b->fold_column;
  }
  b->fold_column = column;
  return GX_OK;
}

GxStatus make_fold_arrays(RowBlock* b, std::int32_t folds) {
  MemoryPool* pool = b->pool;
  const std::int32_t capacity = std::max(b->capacity, 1);
  b->fold_arrays = pool_array<FoldArrays>(pool, folds, ALLOC_ZERO);
  if (b->fold_arrays == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int32_t i = 0; i < folds; ++i) {
    FoldArrays& a = b->fold_arrays[i];
    // These three columns are not zeroed, since draw_block writes every entry below row_count; the
    // entries past it stay undefined and must not be read.
    a.fold = pool_array<std::int32_t>(pool, capacity, 0);
    a.train_weight = pool_array<double>(pool, capacity, 0);
    a.holdout_weight = pool_array<double>(pool, capacity, 0);
    if (a.fold == nullptr || a.train_weight == nullptr || a.holdout_weight == nullptr) {
      return GX_OUT_OF_MEMORY;  // freed with the rest of the fold data
    }
  }
  return GX_OK;
}

void free_fold_arrays(RowBlock* b, std::int32_t count) {
  if (b->fold_arrays == nullptr) return;
  MemoryPool* pool = b->pool;
  // The count must be the fold count the arrays were made with, so callers pass the block's
  // tree_count before resetting it.
  for (std::int32_t i = 0; i < count; ++i) {
    pool_release(pool, b->fold_arrays[i].fold);
    pool_release(pool, b->fold_arrays[i].train_weight);
    pool_release(pool, b->fold_arrays[i].holdout_weight);
  }
  pool->free(pool, b->fold_arrays);
  b->fold_arrays = nullptr;
}

// One worker's draw over its blocks.
class FoldDraw {
 public:
  FoldDraw(WorkerRecord* worker, ModelContext* copy, RngStream* stream)
      : worker_(worker), copy_(copy), stream_(stream), folds_(copy->tree_count) {}

  GxStatus run() {
    MemoryPool* pool = worker_->work_pool;
    worker_->fold_counts = pool_array<std::int64_t>(pool, folds_, ALLOC_ZERO);
    if (worker_->fold_counts == nullptr) return GX_OUT_OF_MEMORY;
    const bool keep_column = instance_option_bit(worker_->instance, kKeepFoldColumnBit) != 0;
    // assign_folds raises fold_draws only after the barrier task has ended, so all workers see the
    // same value throughout one draw.
    const bool first_draw = copy_->fold_draws == 0;
    return for_each_training_block(copy_, worker_->index, [&](RowBlock* b) {
      // The swap comes first because it sets the tree_count by which a later failure is cleaned
      // up. Blocks after a failed one are never touched.
      GxStatus s = swap_in_fold_columns(b, folds_);
      if (s == GX_OK && keep_column) s = make_fold_column(b, first_draw);
      if (s == GX_OK) s = make_fold_arrays(b, folds_);
      if (s == GX_OK) draw_block(b);
      return s;
    });
  }

 private:
  std::int32_t next_fold(const RowBlock* b, std::int32_t m) {
    if (fold_chooser != nullptr) return fold_chooser(b, m, folds_);
    const double f = static_cast<double>(folds_);
    if (b->row_places != nullptr) {
      // The row's place and the copy's seed alone choose its fold.
      const double u = keyed_uniform(static_cast<std::uint32_t>(copy_->params.seed), kDrawFold,
                                     static_cast<std::uint64_t>(b->row_places[m]));
      // With 5 folds, u = 0.73 gives 3.65 and so fold 3. The min keeps a product that reaches 5.0
      // in fold 4.
      return std::min(static_cast<std::int32_t>(std::floor(u * f)), folds_ - 1);
    }
    // Starting at f forces a first draw. The negated test draws again when the product reaches f,
    // and also when it is not a number, so the result stays in 0 to folds_ - 1.
    double v = f;
    while (!(v < f)) v = stream_->slots.uniform(stream_) * f;
    return static_cast<std::int32_t>(std::floor(v));
  }

  void draw_block(RowBlock* b) {
    for (std::int32_t m = 0; m < b->row_count; ++m) {
      const double x = b->weights != nullptr ? b->weights[m] : 1.0;
      const std::int32_t f = next_fold(b, m);
      if (b->fold_column != nullptr) b->fold_column[m] = f;
      worker_->fold_counts[f] += 1;
      // Each row is written into the arrays of all folds. With 3 folds, a row of weight 2.5 in
      // fold 1 has training weights 2.5, 0, 2.5 and holdout weights 0, 2.5, 0.
      for (std::int32_t i = 0; i < folds_; ++i) {
        FoldArrays& a = b->fold_arrays[i];
        a.fold[m] = f;
        a.train_weight[m] = f == i ? 0.0 : x;
        a.holdout_weight[m] = f == i ? x : 0.0;
      }
    }
  }

  WorkerRecord* worker_;
  ModelContext* copy_;
  RngStream* stream_;
  std::int32_t folds_;
};

GxStatus sum_over_grid(const EngineInstance* instance, void* values, std::int32_t count,
                       bool integers) {
  // A negative rank means there is no grid, and the local values are already the totals.
  if (instance->params.grid_rank < 0) return GX_OK;
  GridComm* grid = grid_comm();
  // Without a usable grid the sum fails, so that one process's share is not taken for the total.
  if (grid == nullptr || grid->allreduce == nullptr) return GX_TRANSFER_FAILED;
  const GridHandle type = integers ? grid->type_int64 : grid->type_double;
  return grid->allreduce(grid->in_place, values, count, type, grid->op_sum,
                         instance->communicator) != 0
             ? GX_TRANSFER_FAILED
             : GX_OK;
}

// The weight of each fold's rows, summed exactly: worker by worker, block
// by block, then over the grid, the totals are the same whatever the
// workers and processes hold (a sum of weights in doubles would follow the
// order of its additions).
GxStatus sum_fold_weights(ModelContext* copy, std::int32_t folds, ExactSum* held) {
  const EngineInstance* instance = copy->instance;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    for_each_training_block(copy, w, [&](RowBlock* b) {
      // Every FoldArrays of a block holds the same fold column, so the first one is enough.
      const std::int32_t* fold = b->fold_arrays != nullptr ? b->fold_arrays[0].fold : nullptr;
      for (std::int32_t m = 0; fold != nullptr && m < b->row_count; ++m) {
        if (fold[m] >= 0 && fold[m] < folds) held[fold[m]].add(b->weights != nullptr ? b->weights[m] : 1.0);
      }
      return GX_OK;
    });
  }
  if (instance->params.grid_rank < 0) return GX_OK;
  MemoryPool* pool = instance->pool;
  const std::int64_t count = static_cast<std::int64_t>(folds) * ExactSum::kPieces;
  auto* pieces = pool_array<std::int64_t>(pool, count, 0);
  if (pieces == nullptr) return GX_OUT_OF_MEMORY;
  // The exact sums travel as integer pieces, because integer addition gives the same result in
  // whatever order the grid combines the processes.
  for (std::int32_t i = 0; i < folds; ++i) held[i].to_pieces(pieces + i * ExactSum::kPieces);
  const GxStatus s = sum_over_grid(instance, pieces, static_cast<std::int32_t>(count), true);
  for (std::int32_t i = 0; s == GX_OK && i < folds; ++i) held[i].from_pieces(pieces + i * ExactSum::kPieces);
  pool_release(pool, pieces);
  return s;
}

// The totals are already summed over the grid, so every process gets the same answer and the retry
// loops stay in step. The negated comparisons also reject a weight that is not a number.
bool good_draw(const ModelContext* copy) {
  for (std::int32_t i = 0; i < copy->tree_count; ++i) {
    if (copy->fold_row_counts[i] < 1 || !(copy->fold_train_weights[i] > 0.0) ||
        !(copy->fold_holdout_weights[i] > 0.0)) {
      return false;
    }
  }
  return true;
}

// The seed of the copy and of its source moves by W x B, or by 1 when the
// folds follow the rows' places; the seed is a 32-bit integer that wraps.
void advance_seed(ModelContext* copy) {
  const DataSource* source = copy->instance->data_source;
  const bool placed = source != nullptr && source->row_place != nullptr;
  const auto step = placed ? std::int64_t{1} : static_cast<std::int64_t>(fold_seed_step(copy->instance));
  // The sum is made in 64 bits and then cut to 32, which avoids signed overflow: 2147483647 plus 1
  // becomes -2147483648.
  const auto moved = static_cast<std::uint32_t>(static_cast<std::int64_t>(copy->params.seed) + step);
  copy->params.seed = static_cast<std::int32_t>(moved);
  if (copy->source_model != nullptr) copy->source_model->params.seed = copy->params.seed;
}

}  // namespace

void set_fold_chooser(FoldChooser chooser) { fold_chooser = chooser; }

double fold_seed_step(const EngineInstance* instance) {
  double b = 1.0;
  if (instance->params.grid_rank >= 0) {
    const GridComm* grid = grid_comm();
    // With 8 workers, a root rank of 3 gives a step of 24, and a root rank of 0 gives 8.
    b = grid != nullptr ? std::max(1.0, static_cast<double>(grid->root_rank)) : 1.0;
  }
  return static_cast<double>(instance->worker_count) * b;
}

GxStatus assign_folds_task(WorkerRecord* worker, void* context) {
  auto* copy = static_cast<ModelContext*>(context);
  const EngineInstance* instance = worker->instance;
  if (worker->fold_method != kFoldMethodUniform) {
    return worker->fold_method == 0 ? ST_FOLD_METHOD_MISSING : ST_FOLD_METHOD_UNKNOWN;
  }
  MemoryPool* pool = worker->work_pool;
  auto* stream = static_cast<RngStream*>(pool->alloc(pool, sizeof(RngStream), ALLOC_ZERO));
  if (stream == nullptr) return GX_OUT_OF_MEMORY;
  const double w = static_cast<double>(instance->worker_count);
  // Rank times workers plus the worker index gives each worker of the grid its own seed when all
  // processes have equally many workers. With seed 100, 4 workers and root rank 2 the step is 8,
  // so worker 3 of rank 1 gets 100 + 8 + 4 + 3 = 115.
  double seed = static_cast<double>(copy->params.seed) + fold_seed_step(instance);
  if (instance->params.grid_rank >= 0) seed += static_cast<double>(instance->params.grid_rank) * w;
  stream->seed_value = seed + static_cast<double>(worker->index);
  GxStatus status = GX_OK;
  if (rng_stream_open(stream) != 0 || stream->slots.uniform == nullptr) {
    status = ST_FOLD_STREAM;
  } else {
    FoldDraw draw(worker, copy, stream);
    status = draw.run();
  }
  pool->free(pool, stream);
  return status;
}

GxStatus free_fold_arrays_task(WorkerRecord* worker, void* context) {
  auto* copy = static_cast<ModelContext*>(context);
  MemoryPool* pool = worker->work_pool;
  pool_release(pool, worker->fold_counts);
  pool_release(pool, worker->fold_weights);
  worker->fold_counts = nullptr;
  worker->fold_weights = nullptr;
  // The working copy's tree_count is the fold count, so the blocks' own count has to come from the
  // source model.
  const std::int32_t own_trees = source_of(copy)->tree_count;
  for_each_training_block(copy, worker->index, [&](RowBlock* b) {
    // The fold arrays and columns are freed by the block's current tree_count, so that count is
    // reset last.
    free_fold_arrays(b, b->tree_count);
    if (b->saved_node_ids != nullptr) {
      free_columns(b->pool, b->node_ids, b->tree_count);
      b->node_ids = b->saved_node_ids;
      b->saved_node_ids = nullptr;
    }
    if (b->saved_branches != nullptr) {
      free_columns(b->pool, b->branches, b->tree_count);
      b->branches = b->saved_branches;
      b->saved_branches = nullptr;
    }
    b->tree_count = own_trees;
    return GX_OK;
  });
  return GX_OK;
}

// folds must equal the copy's tree_count: the workers size their tallies and columns by
// tree_count, while the loops here run to folds.
GxStatus assign_folds(ModelContext* copy, std::int32_t folds, std::int32_t method) {
  EngineInstance* instance = copy->instance;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) instance->workers[w].fold_method = method;
  GxStatus status = post_barrier_task(instance, copy->barrier, assign_folds_task, copy);
  ++copy->fold_draws;
  // Every process takes part in the sums below, or none does.
  status = combine_grid_status(instance, status);
  if (status != GX_OK) return status;
  std::fill_n(copy->fold_row_counts, folds, 0);
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    const WorkerRecord& worker = instance->workers[w];
    for (std::int32_t i = 0; i < folds; ++i) copy->fold_row_counts[i] += worker.fold_counts[i];
  }
  auto* held = pool_array<ExactSum>(instance->pool, folds, ALLOC_ZERO);
  status = held != nullptr ? sum_fold_weights(copy, folds, held) : GX_OUT_OF_MEMORY;
  // A fold tree trains on the rows of every other fold.
  for (std::int32_t t = 0; status == GX_OK && t < folds; ++t) {
    ExactSum train;
    for (std::int32_t i = 0; i < folds; ++i) {
      // Adding the other folds exactly, rather than subtracting from a rounded total, keeps the
      // result free of cancellation error. Holdout weights 2, 3 and 5 give training weights 8, 7
      // and 5.
      if (i != t) train.add(held[i]);
    }
    copy->fold_holdout_weights[t] = held[t].value();
    copy->fold_train_weights[t] = train.value();
  }
  pool_release(instance->pool, held);
  // Only the row counts are still local here; sum_fold_weights has already taken the weights over
  // the grid.
  if (status == GX_OK) status = sum_over_grid(instance, copy->fold_row_counts, copy->tree_count, true);
  return status;
}

void release_folds(ModelContext* copy) {
  post_barrier_task(copy->instance, copy->barrier, free_fold_arrays_task, copy);
}

GxStatus draw_folds(ModelContext* copy, std::int32_t folds, std::int32_t method) {
  for (std::int32_t attempt = 0; attempt < kFoldDrawAttempts; ++attempt) {
    const GxStatus status = assign_folds(copy, folds, method);
    if (status != GX_OK) {
      release_folds(copy);
      return status;
    }
    // The seed moves before the draw is judged, so a good draw moves it too. Without the move,
    // rows with places would get the same folds on every retry.
    advance_seed(copy);
    if (good_draw(copy)) return GX_OK;
    release_folds(copy);
  }
  return ST_FOLD_DRAW_FAILED;
}

}  // namespace gx
