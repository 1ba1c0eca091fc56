// Cross-validation of a one-tree model's pruning (operation 5): on a
// working copy in the model's place, every training row gets a random fold;
// one tree per fold grows and is pruned on the rows outside its fold and is
// judged on the rows inside. The fold-wise assessment writes one row of
// statistics for the model's prune value; the search writes one row per
// candidate prune value and gives the model the candidate of the smallest
// mean ASE. The model's own tree is never touched; after any failure the
// model is back in the list with what had been handed over before it.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/engine.h"
#include "platform/versioned_records.h"
#include "prune/cv_steps.h"

namespace gx {

// The operation on the grid root or a local instance (the slot of command
// code 5). 0, or the status of the first step that failed (see
// prune/status_ids.h for the cross-validation ids; GX_OUT_OF_MEMORY for
// memory anywhere).
GxStatus cross_validate(EngineMethods* handle, const CrossValidationRequest* request,
                        CrossValidationResult* result);

// The other grid processes' side of the operation: the working copy, then
// the root's steps up to the last, then the copy removed. The request is
// every process's copy of the root's request.
GxStatus node_cross_validate_steps(EngineMethods* handle, const CrossValidationRequest* request);

// The fold-wise assessment of the copy's current prune value: the fold
// trees (clones of the saved grown trees when the run holds them, else of
// the source's tree), grown and pruned, their holdout pass, then row `row`
// of the summary (`search` < 0) or of search `search`'s row table; a class
// target adds the fold trees' validation confusion matrices into *confusion
// (made when null) when it is given. `searching`: the run keeps the grown
// fold trees for later candidates. The fold trees are freed before it
// returns.
GxStatus cross_validate_subtrees(CvRun& run, std::int32_t search, std::int32_t row,
                                 bool searching, double** confusion);

// The search of the prune value over the candidates of the item (pruning
// method 9: the critical values of the full-data tree): one row each, and
// the candidate of the smallest mean ASE into *chosen and the model's prune
// value. After a failure the model keeps its own prune value.
GxStatus search_prune_value(CvRun& run, std::int32_t search, const CrossValidationItem* item,
                            double* chosen);

}  // namespace gx
