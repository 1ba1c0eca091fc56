// Class trees of two levels built by hand with chosen training counts, for
// the pruning tests: the worked twig, a root over two twigs, and the shape
// of a tree for comparing two copies node for node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "prune/sequence_rows.h"
#include "stats_fixture.h"
#include "tree/metrics.h"
#include "tree/walk.h"

namespace prune_test {

inline constexpr std::int32_t kLevels = 2;

using Rows = std::vector<std::vector<double>>;

// Splits the leaf into one child per row with those training counts; each
// child predicts its first largest level. The parent's row for the new
// split node (when it has a parent) becomes the sum of the rows.
inline gx::TreeNode* split_counts(StatsModel& m, std::int32_t t, gx::TreeNode* leaf, const Rows& rows) {
  std::vector<double> cuts;
  for (std::size_t i = 1; i < rows.size(); ++i) cuts.push_back(static_cast<double>(i));
  gx::TreeNode* node = m.split(t, leaf, cuts, 0, 0.0);
  const std::int32_t cells = m.cells();
  std::vector<double> total(cells, 0.0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    std::int32_t best = 0;
    for (std::int32_t c = 0; c < cells; ++c) {
      node->train_sums[j * cells + c] = rows[j][c];
      total[c] += rows[j][c];
      if (rows[j][c] > rows[j][best]) best = c;
    }
    node->children[j]->predicted_level = best;
  }
  for (gx::TreeNode* up = node; up->parent != nullptr; up = up->parent) {
    gx::TreeNode* parent = up->parent;
    double* row = parent->train_sums + up->child_index * cells;
    for (std::int32_t c = 0; c < cells; ++c) row[c] = 0.0;
    for (std::uint32_t j = 0; j < up->child_count; ++j) {
      for (std::int32_t c = 0; c < cells; ++c) row[c] += up->train_sums[j * cells + c];
    }
  }
  return node;
}

// A root over two twigs: A lowers the error when collapsed, B raises it.
// A goes first without a copy; the copy is the tree just before B's
// collapse; the run goes on down to the root and the copy then replaces it.
struct TwoTwigs {
  gx::TreeNode* root;
  gx::TreeNode* a;
  gx::TreeNode* b;
};
inline TwoTwigs two_twigs(StatsModel& m, std::int32_t t) {
  gx::TreeNode* root = split_counts(m, t, m.root_leaf(t, 0.0), {{15, 1}, {20, 20}});
  gx::TreeNode* a = split_counts(m, t, root->children[0], {{6, 0}, {9, 0}, {0, 1}});
  gx::TreeNode* b = split_counts(m, t, root->children[1], {{20, 0}, {0, 20}});
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  return {root, a, b};
}

// (is_leaf, registry index, predicted level) of every node of the tree, in
// registry order of each form.
using Shape = std::vector<std::tuple<int, int, int>>;
inline Shape shape_of(gx::TreeNode* any) {
  Shape out;
  auto visit = [](gx::TreeNode* node, void* data) -> std::int32_t {
    static_cast<Shape*>(data)->emplace_back(node->is_leaf, node->registry_index,
                                            node->is_leaf != 0 ? node->predicted_level : -1);
    return 0;
  };
  gx::for_each_split_node(any, &out, visit);
  gx::for_each_leaf(any, &out, visit);
  return out;
}

// The pruning sequence with columns Iteration, TreeNum, NumLeaves,
// FinalSubtree, NodeMetric, SubtreeMetric and ChosenNodeID, training only.
inline constexpr gx::AssessmentMetric kColumns[] = {
    gx::AssessmentMetric::METRIC_ITERATION,      gx::AssessmentMetric::METRIC_TREE_NUM,
    gx::AssessmentMetric::METRIC_NUM_LEAVES,     gx::AssessmentMetric::METRIC_FINAL_SUBTREE,
    gx::AssessmentMetric::METRIC_NODE_METRIC,    gx::AssessmentMetric::METRIC_SUBTREE_METRIC,
    gx::AssessmentMetric::METRIC_CHOSEN_NODE_ID,
};
enum Column { kIteration, kTreeNum, kLeaves, kFinal, kNodeMetric, kSubtreeMetric, kChosen };

inline void keep_sequence(StatsModel& m) {
  gx::ModelContext& model = m.model();
  for (gx::AssessmentMetric c : kColumns) model.params.metrics |= gx::metric_bit(c);
  model.metric_columns = static_cast<std::int32_t>(std::size(kColumns));
  const std::int32_t rows = 16;
  model.prune_sequence.values = gx::pool_array<double>(
      m.pool(), rows * model.tree_count * gx::sequence_block_width(model, false), ALLOC_ZERO);
  model.prune_sequence.row_capacity = rows;
}

inline double cell(StatsModel& m, std::int32_t row, std::int32_t tree, Column c) {
  const gx::ModelContext& model = m.model();
  const std::int64_t width = gx::sequence_block_width(model, false);
  return model.prune_sequence.values[(row * model.tree_count + tree) * width + c];
}

}  // namespace prune_test
