// Pruning by lift on random trees of a few hundred leaves with small whole
// counts, where many twigs read one rate: the run's whole sequence of
// collapses, as its pruning sequence records it, is the one a plain search
// gives that values every twig afresh at each step by the walk along the
// ranked list and collapses the chosen twig on a second, identical tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "frame/util/missing.h"
#include "prune/metric_prune.h"
#include "prune_trees.h"
#include "tree/ranked.h"

namespace prune_test {
namespace {

class LiftPruneOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

// One run: trees of about `leaves` leaves (a bushy tree splits any leaf; a
// deep one mostly its newest), the lift depth as a share of the judging
// rows' weight, validation rows or none, and the chance that a leaf has no
// validation rows.
struct ForestCase {
  std::uint32_t seed;
  std::int32_t trees;
  std::int32_t leaves;
  bool deep;
  bool validation;
  double empty_share;  // leaves without validation rows
  double depth_share;  // of the judging rows' total weight
};

// Draws the same forest into any model from the case's seed: the shapes,
// the whole training counts (a leaf has at least one row) and validation
// counts of every leaf, each split node's row for a split child the sum of
// that child's rows, the ranked lists and node numbers. The lift depths are
// the case's share of tree 0's weight in each role.
class Forest {
 public:
  Forest(StatsModel& m, const ForestCase& c) : m_(m), c_(c), rng_(c.seed) {
    gx::ModelContext& model = m.model();
    double weights[2] = {0.0, 0.0};
    for (std::int32_t t = 0; t < c.trees; ++t) {
      gx::TreeNode* root = grow(t);
      const std::vector<double> train = sum_up(root, false);
      std::vector<double> valid(m.cells(), 0.0);
      if (c.validation) valid = sum_up(root, true);
      gx::build_leaf_ranking(root, &model.leaf_lists[t], m.cells(), model.event_level);
      EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
      if (t == 0) {
        for (std::int32_t l = 0; l < m.cells(); ++l) {
          weights[0] += train[l];
          weights[1] += valid[l];
        }
      }
    }
    model.weight_sums[0] = weights[0];
    model.weight_sums[1] = weights[1];
    // A depth of whole units, or half a unit past one.
    const auto depth_of = [&](double total) {
      const double d = std::max(1.0, std::floor(total * c.depth_share));
      return c.seed % 2 == 0 ? d : d + 0.5;
    };
    model.lift_depth_weights[0] = depth_of(weights[0]);
    model.lift_depth_weights[2] = depth_of(weights[1]);
  }

 private:
  std::int32_t draw(std::int32_t below) {
    return static_cast<std::int32_t>(rng_() % static_cast<std::uint32_t>(below));
  }

  gx::TreeNode* grow(std::int32_t t) {
    std::vector<gx::TreeNode*> leaves = {m_.root_leaf(t, 0.0)};
    while (static_cast<std::int32_t>(leaves.size()) < c_.leaves) {
      const auto n = static_cast<std::int32_t>(leaves.size());
      // A deep tree splits one of its last few leaves most of the time.
      const std::int32_t at = c_.deep && draw(4) != 0 ? n - 1 - draw(std::min(n, 3)) : draw(n);
      const std::int32_t k = 2 + draw(3);
      std::vector<double> cuts;
      for (std::int32_t b = 1; b < k; ++b) cuts.push_back(b);
      gx::TreeNode* node = m_.split(t, leaves[at], cuts, 0, 0.0);
      leaves.erase(leaves.begin() + at);
      for (std::uint32_t b = 0; b < node->child_count; ++b) leaves.push_back(node->children[b]);
    }
    // The first split made the root another record.
    return m_.model().trees[t]->root;
  }

  // The leaf's counts (non-event, event): training 0 to 3 each with at
  // least one row, validation 0 to 2 each or none at all.
  void fill_leaf(double* row, bool validation) {
    if (validation && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < c_.empty_share) {
      row[0] = row[1] = 0.0;
      return;
    }
    const std::int32_t most = validation ? 3 : 4;
    do {
      row[0] = draw(most);
      row[1] = draw(most);
    } while (!validation && row[0] + row[1] == 0.0);
  }

  // Fills the node's rows in a role (validation arrays made here) and gives
  // its total.
  std::vector<double> sum_up(gx::TreeNode* node, bool validation) {
    const std::int32_t cells = m_.cells();
    std::vector<double> total(cells, 0.0);
    if (node->is_leaf != 0) {
      fill_leaf(validation ? node->valid_sums : node->train_sums, validation);
      const double* row = validation ? node->valid_sums : node->train_sums;
      total.assign(row, row + cells);
      return total;
    }
    if (validation) {
      node->valid_sums = m_.array(node->child_count * cells, 0.0);
      std::fill_n(node->valid_sums, node->child_count * cells, 0.0);
    }
    double* rows = validation ? node->valid_sums : node->train_sums;
    for (std::uint32_t b = 0; b < node->child_count; ++b) {
      gx::TreeNode* child = node->children[b];
      if (child->is_leaf != 0 && validation) child->valid_sums = rows + b * cells;
      const std::vector<double> part = sum_up(child, validation);
      for (std::int32_t l = 0; l < cells; ++l) {
        rows[b * cells + l] = part[l];
        total[l] += part[l];
      }
    }
    return total;
  }

  StatsModel& m_;
  const ForestCase& c_;
  std::mt19937 rng_;
};

// A collapse as the run records it: the twig's node number and its change;
// and, of the plain search, how many other twigs of the step had that
// change.
struct Collapse {
  double node;
  double change;
  std::int32_t sharing = 0;
};

// The plain search: every twig in the walk's order valued by the rate at
// the depth of the ranked list with its children left out and its rows
// merged in as one leaf, read by the walk along the list. The twig whose
// collapse keeps the highest rate goes, ties to the first; a twig whose rows
// weigh nothing, or whose rate is missing, ends the walk and goes.
Collapse plain_choice(StatsModel& m, std::int32_t t, bool validation, gx::TreeNode** chosen) {
  gx::ModelContext& model = m.model();
  const gx::DataRole role = validation ? gx::DataRole::ROLE_VALIDATION : gx::DataRole::ROLE_TRAINING;
  const double depth = gx::lift_depth_for_role(model.lift_depth_weights, role);
  std::vector<gx::TreeNode*> nodes;
  gx::for_each_split_node(model.trees[t]->root, &nodes, [](gx::TreeNode* node, void* out) {
    if (node->is_leaf == 0) static_cast<std::vector<gx::TreeNode*>*>(out)->push_back(node);
    return 0;
  });
  gx::TreeNode* best = nullptr;
  double best_change = 0.0;
  std::vector<double> changes;
  for (gx::TreeNode* node : nodes) {
    const auto k = static_cast<std::int32_t>(node->child_count);
    bool twig = true;
    for (std::int32_t b = 0; b < k; ++b) twig = twig && node->children[b]->is_leaf != 0;
    if (!twig) continue;
    const double* rows = validation ? node->valid_sums : node->train_sums;
    double weight = 0.0;
    for (std::int32_t i = 0; i < k * m.cells(); ++i) weight += rows[i];
    double rate = gx::kMissing;
    if (weight > 0.0) {
      const double* items[1] = {rows};
      const std::int32_t item_rows[1] = {k};
      rate = gx::lift_at_depth(items, item_rows, 1, node->children, k, model.leaf_lists[t],
                               m.cells(), model.event_level, depth, role);
    }
    if (gx::is_missing(rate)) {
      *chosen = node;
      return {static_cast<double>(node->node_number), 0.0};
    }
    changes.push_back(-rate);
    if (best == nullptr || -rate < best_change) {
      best = node;
      best_change = -rate;
    }
  }
  *chosen = best;
  const auto sharing = std::count(changes.begin(), changes.end(), best_change) - 1;
  return {best != nullptr ? static_cast<double>(best->node_number) : gx::kMissing, best_change,
          static_cast<std::int32_t>(sharing)};
}

// Every tree of the plain model pruned down to its root by the plain search.
std::vector<std::vector<Collapse>> plain_sequences(StatsModel& m, const ForestCase& c) {
  std::vector<std::vector<Collapse>> out(c.trees);
  for (std::int32_t t = 0; t < c.trees; ++t) {
    while (true) {
      gx::TreeNode* twig = nullptr;
      const Collapse step = plain_choice(m, t, c.validation, &twig);
      if (twig == nullptr) break;
      out[t].push_back(step);
      collapse(m.model(), t, twig);
    }
  }
  return out;
}

// The run's collapses per tree, read from its pruning sequence: row i
// holds the collapse of iteration i, until a tree's rows have no chosen
// node.
std::vector<std::vector<Collapse>> run_sequences(StatsModel& m, const ForestCase& c) {
  std::vector<std::vector<Collapse>> out(c.trees);
  const std::int64_t rows = m.model().prune_sequence.row_count;
  for (std::int32_t t = 0; t < c.trees; ++t) {
    for (std::int64_t r = 1; r < rows; ++r) {
      const double node = cell(m, static_cast<std::int32_t>(r), t, kChosen);
      if (gx::is_missing(node)) break;
      out[t].push_back({node, cell(m, static_cast<std::int32_t>(r), t, kNodeMetric)});
    }
  }
  return out;
}

// Lift pruning (method lift, no measure: every tree goes down to its root)
// collapses, step by step, the twig the plain search chooses, with its
// change to the last bit. Bushy and deep trees, training rows alone or
// validation rows that many leaves lack, lift depths from a twentieth of
// the weight to past the whole of it.
TEST_F(LiftPruneOrderTest, EveryCollapseIsThePlainSearchsChoice) {
  const ForestCase cases[] = {
      {1, 2, 300, false, false, 0.0, 0.05},  {2, 2, 300, false, false, 0.0, 0.3},
      {3, 2, 250, true, false, 0.0, 0.6},    {4, 1, 400, false, false, 0.0, 1.2},
      {5, 2, 300, false, true, 0.3, 0.1},    {6, 2, 300, false, true, 0.6, 0.4},
      {7, 2, 250, true, true, 0.4, 0.25},    {8, 1, 400, true, true, 0.7, 0.8},
      {9, 2, 300, false, true, 0.0, 0.5},    {10, 2, 200, true, false, 0.0, 0.15},
  };
  std::int64_t steps = 0;
  std::int64_t tied = 0;  // steps where the chosen twig's change is another twig's too
  for (const ForestCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << (c.deep ? ", deep" : ", bushy")
                                    << (c.validation ? ", validation" : ", training")
                                    << ", depth share " << c.depth_share);
    StatsModel run(kLevels, c.trees, c.validation, false, true);
    StatsModel plain(kLevels, c.trees, c.validation, false, true);
    const Forest run_forest(run, c);
    const Forest plain_forest(plain, c);
    run.model().params.pruning_method = gx::PRUNE_LIFT;
    run.model().params.assessment_measure = gx::PRUNE_NONE;
    keep_sequence(run);
    std::int32_t iteration = 0;
    const GxStatus status = gx::prune_by_metric(run.model().instance, &run.model(), &iteration);
    EXPECT_EQ(status, GX_OK);
    if (status != GX_OK) continue;
    const std::vector<std::vector<Collapse>> got = run_sequences(run, c);
    const std::vector<std::vector<Collapse>> want = plain_sequences(plain, c);
    for (std::int32_t t = 0; t < c.trees; ++t) {
      SCOPED_TRACE(testing::Message() << "tree " << t);
      // The first step where the two differ, if any (later ones follow
      // from it).
      const std::size_t n = std::min(got[t].size(), want[t].size());
      std::size_t i = 0;
      while (i < n && got[t][i].node == want[t][i].node &&
             std::bit_cast<std::uint64_t>(got[t][i].change) ==
                 std::bit_cast<std::uint64_t>(want[t][i].change)) {
        ++i;
      }
      if (i < n) {
        ADD_FAILURE() << "step " << i << " of " << want[t].size() << ": node " << got[t][i].node
                      << " of change " << got[t][i].change << ", not node " << want[t][i].node
                      << " of change " << want[t][i].change;
      } else {
        EXPECT_EQ(got[t].size(), want[t].size());
      }
      steps += static_cast<std::int64_t>(want[t].size());
      for (const Collapse& step : want[t]) tied += step.sharing > 0 ? 1 : 0;
    }
  }
  // The trees are pruned down to their roots, with many equal values.
  EXPECT_GT(steps, 2000);
  EXPECT_GT(tied, steps / 4);
}

}  // namespace
}  // namespace prune_test
