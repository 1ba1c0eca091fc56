// Pessimistic-error pruning: every tree collapses, iteration by iteration,
// the twig whose collapse raises its pessimistic error the least, down to
// its root. The tree just before its first collapse that raises the error
// is saved and becomes its final subtree. A leaf's pessimistic error is its
// weight times the upper confidence limit of its error rate under the beta
// distribution, at the model's prune value as the upper-tail probability.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "platform/kernel.h"

namespace gx {

struct TreeNode;

// n x U, with U the x for which P(X > x) = cf when X ~ Beta(e + 1, n - e);
// e when the solver fails (every weight an error, no weight, no
// convergence).
double pessimistic_error(double n, double e, double cf);

// The walk callbacks. clear_node_cache sets a split node's subtree error to
// 0. pessimistic_leaf_visitor (a LeafErrorContext) adds the leaf's
// pessimistic error to the subtree error of each of its ancestors and
// counts the quantile it solved in `solves`.
struct LeafErrorContext {
  const ModelContext* model;
  std::int32_t levels;
  double prune_value;
  std::int64_t solves;
};
std::int32_t clear_node_cache(TreeNode* node, void* unused);
std::int32_t pessimistic_leaf_visitor(TreeNode* leaf, void* context);

// The search for the twig to collapse in one tree (for_each_split_node with
// pessimistic_twig_visitor). The pruning loop makes the same choice without
// walking the tree: it values each twig once, when the node becomes a twig,
// and keeps the values in a heap by (increase, registry index). A twig with a branch lighter than 1 in the
// counts used is flagged: the lightest-increase flagged twig is collapsed
// before any other. Status 0; 1 a twig without counts; 3 a prune value of 0
// or below.
struct TwigSearch {
  const ModelContext* model;
  std::int32_t visited;
  std::int32_t status;
  TreeNode* best;
  double best_increase;
  TreeNode* flagged;
  double flagged_increase;
};
std::int32_t pessimistic_twig_visitor(TreeNode* node, void* search);

// The pruning loop of the pessimistic method on the grid root or a local
// instance; *iteration counts its iterations. A beta quantile is solved
// once per leaf of the grown trees and once per node that becomes a twig;
// model->prune_beta_solves counts them. Every iteration that collapses
// a twig appends a row to the pruning sequence. At the end (also after a
// failure) each saved copy replaces its tree, and on a grid one end marker
// closes the run. 0; GX_OUT_OF_MEMORY (working values, a copy or a new
// leaf); or the status of a sequence row (the first row's too).
GxStatus prune_pessimistic(EngineInstance* instance, ModelContext* model,
                           std::int32_t* iteration);

}  // namespace gx
