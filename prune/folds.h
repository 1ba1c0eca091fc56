// The folds of cross-validation: every training row of a working copy gets
// a random fold; fold tree i then grows on the rows outside fold i and is
// judged on the rows inside. A row whose block keeps its place in the data
// (RowBlock.row_places) takes the fold that the place and the copy's seed
// give (keyed_uniform), the same on any worker and any grid; without places
// each worker draws from a stream of its own.
//
// While a draw is in place every training block of the source carries the
// fold data: F fresh node-id and branch columns for the fold trees (its own
// columns set aside), F FoldArrays (fold, training weight, holdout weight
// per row) and, with instance option bit 5, a fold column that outlives the
// draw. That is 25 F bytes per training row; F is capped at kMaxFolds.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/worker_pool.h"

namespace gx {

// The only fold method: uniform random folds.
inline constexpr std::int32_t kFoldMethodUniform = 1;
// Fold counts outside 2 to kMaxFolds are refused (ST_FOLD_COUNT).
inline constexpr std::int32_t kMinFolds = 2;
inline constexpr std::int32_t kMaxFolds = 1000;
// A draw in which some fold has no row or no weight is tried again, at most
// this many times in all.
inline constexpr std::int32_t kFoldDrawAttempts = 30;
// The instance option bit that keeps each row's fold (and the previous
// cross-validation's) in the training blocks.
inline constexpr unsigned kKeepFoldColumnBit = 5;

// A test seam: when set, a row's fold is taken from it (block, row, F; a
// value in 0 to F - 1) instead of the worker's stream, which is then not
// drawn from. Process-wide; null in production.
using FoldChooser = std::int32_t (*)(const RowBlock* block, std::int32_t row, std::int32_t folds);
void set_fold_chooser(FoldChooser chooser);

// W x B: how far the model's seed moves with every draw attempt of a
// source without the rows' places (with them: 1), W the worker count and B
// 1 for a local instance, else the root's rank but at least 1 (a root of
// rank 0 would never move the seed).
double fold_seed_step(const EngineInstance* instance);

// The worker task of the draw, the working copy as its context: opens the
// worker's stream, sets the fold data on each of its training blocks and
// tallies its rows and weight per fold. 0; ST_FOLD_METHOD_MISSING (method
// 0); ST_MODEL_FOUND (another method); GX_OUT_OF_MEMORY; ST_FOLD_STREAM (the
// stream could not be opened, nothing drawn). After a failure the fold data
// made so far stay for free_fold_arrays_task.
GxStatus assign_folds_task(WorkerRecord* worker, void* copy);

// The worker task that releases the fold data of the worker's training
// blocks (the blocks get their own columns and the source's tree count
// back) and its tallies. Always 0; harmless when nothing is in place.
GxStatus free_fold_arrays_task(WorkerRecord* worker, void* copy);

// One draw on every worker, then the per-fold totals of the working copy
// (rows, holdout weight, training weight of each fold tree), summed over
// the grid. The status of the task (the fold data are then still in place)
// or of the grid sum.
GxStatus assign_folds(ModelContext* copy, std::int32_t folds, std::int32_t method);

// The draw with its retries: up to kFoldDrawAttempts draws until every fold
// has a row, holdout weight and training weight. Every attempt whose draw
// succeeded moves the seed of the copy and of its source by
// fold_seed_step. 0 with the fold data in place; ST_FOLD_DRAW_FAILED after
// the last futile attempt; or the draw's status. On any failure the fold
// data are released.
GxStatus draw_folds(ModelContext* copy, std::int32_t folds, std::int32_t method);

// Releases the fold data of every worker (free_fold_arrays_task on all).
void release_folds(ModelContext* copy);

}  // namespace gx
