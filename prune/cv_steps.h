// The steps of cross-validation. The grid root (or a local instance)
// decides the sequence of steps; on a grid it announces each step by its
// code before doing the step's work, and every other process does the same
// work on its own working copy when it receives the code. After every step
// but the last all processes combine its status, so all take the same
// branch; a failure on one process fails the step everywhere.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/engine.h"
#include "platform/versioned_records.h"

namespace gx {

struct TreeNode;

enum CrossValidationStep : std::int32_t {
  CV_STEP_SIZE_SEARCH = 0,
  CV_STEP_HAND_OVER_SEARCH = 1,
  CV_STEP_ASSIGN_FOLDS = 2,
  CV_STEP_HAND_OVER_SUMMARY = 3,
  CV_STEP_GROW_AND_PRUNE = 4,
  CV_STEP_COPY_ONE_TREE = 5,
  CV_STEP_FREE_TREES = 6,
  CV_STEP_REDRAW_FOLDS = 7,
  CV_STEP_SET_PRUNE_VALUE = 8,  // followed by one double
  CV_STEP_CLONE_SOURCE_TREES = 9,
  CV_STEP_CLONE_SAVED_TREES = 10,
  CV_STEP_GROW_AND_SAVE = 11,
  CV_STEP_PRUNE = 12,
  CV_STEP_HOLDOUT = 13,
  CV_STEP_FREE_SAVED_TREES = 14,
  CV_STEP_END = 15,
};

// One cross-validation on one process: the request, the model and its
// working copy, and the saved grown fold trees of a search.
struct CvRun {
  EngineMethods* handle = nullptr;
  EngineInstance* instance = nullptr;
  const CrossValidationRequest* request = nullptr;
  ModelContext* source = nullptr;
  ModelContext* copy = nullptr;  // null when it could not be made
  std::int32_t folds = 0;
  std::int32_t method = 0;
  // F references (instance pool) once a search has grown its fold trees.
  TreeNode** saved = nullptr;
  // The tree count of the copy before the full-data tree of method 9.
  std::int32_t remembered_tree_count = 0;
};

// The work of a step on this process (code 8 with its value). An unknown
// code does nothing and answers 0; so does any code without a working copy.
GxStatus cv_step_work(CvRun& run, std::int32_t code, double value);

// On the root or a local instance: announces the step (on a grid), does its
// work and combines its status (on a grid). Code 15 is only announced.
GxStatus cv_step(CvRun& run, std::int32_t code, double value = 0.0);

// The loop of every grid process but the root: receives codes from the
// root and does their work until code 15, combining the status of every
// other step. Returns the first nonzero combined status, else `status`.
GxStatus serve_cv_steps(CvRun& run, GxStatus status);

// Frees the saved fold trees and their array.
void free_saved_trees(CvRun& run);

// Releases the fold data, frees the saved trees, puts the source back and
// frees the copy.
void end_cv_run(CvRun& run);

}  // namespace gx
