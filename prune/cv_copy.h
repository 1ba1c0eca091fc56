// The working copy of cross-validation: a copy of a one-tree model that
// takes the model's place in the instance's model list while folds are
// drawn and fold trees grown and pruned on it, so that the model's own tree
// is never touched. It shares the model's row blocks and barrier; it has no
// trees of its own until the fold trees are made, and carries no
// validation or test role: each fold tree grows and prunes on the training
// rows outside its fold only, and is judged on its fold alone.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/engine.h"
#include "platform/versioned_records.h"

namespace gx {

// Checks the request and makes the working copy of its model, linked in
// the model's place. 0 with both outs set; ST_CV_NO_REQUEST;
// ST_FOLD_METHOD_MISSING (fold method 0); ST_MODEL_NOT_FOUND;
// ST_CV_TREE_COUNT; ST_FOLD_COUNT (folds outside 2 to kMaxFolds);
// ST_FEWER_ROWS_THAN_FOLDS; GX_OUT_OF_MEMORY (no copy). When the phase
// entry cannot be logged the status is GX_OUT_OF_MEMORY but the copy is
// made and linked: the caller removes it.
GxStatus make_cross_validation_copy(EngineMethods* handle, const CrossValidationRequest* request,
                                    ModelContext** source, ModelContext** copy);

// Puts the source back in the copy's place and frees the copy with
// everything it owns (fold trees, its tables and fold totals, results not
// handed over). The fold data must have been released. Null does nothing.
void remove_cross_validation_copy(EngineInstance* instance, ModelContext* copy);

// Frees every tree of the copy and its tree tables; the tree count becomes
// F again (the length of its fold tables).
void free_copy_trees(ModelContext* copy, std::int32_t folds);

// Frees a row table array of the search (one table per search).
void free_prune_value_rows(MemoryPool* pool, double** rows, std::int32_t search_count);

}  // namespace gx
