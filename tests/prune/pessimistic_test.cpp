// Pessimistic-error pruning on hand-built trees: the leaf error against
// closed forms of the beta quantile and the textbook's worked twig, the
// order of collapses, the saved copy, and the replay of the root's steps on
// a second copy of the model through a scripted grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "frame/grid_ref.h"
#include "frame/util/missing.h"
#include "prune/pessimistic.h"
#include "prune/prune_steps.h"
#include "prune/status_ids.h"
#include "grid_script.h"
#include "prune_trees.h"
#include "stats_fixture.h"

namespace prune_test {
namespace {

class PessimisticTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override {
    host::reset_faults();
    gx::set_grid_comm(nullptr);
  }
};

// Every split node's subtree error from the leaves at a prune value of
// 0.25, as the run starts.
void seed_errors(StatsModel& m, gx::TreeNode* root) {
  gx::for_each_split_node(root, nullptr, gx::clear_node_cache);
  gx::LeafErrorContext context{&m.model(), kLevels, 0.25, 0};
  gx::for_each_leaf(root, &context, gx::pessimistic_leaf_visitor);
}

gx::TwigSearch search_twigs(StatsModel& m, gx::TreeNode* root) {
  gx::TwigSearch search{&m.model(), 0, 0, nullptr, 0.0, nullptr, 0.0};
  gx::for_each_split_node(root, &search, gx::pessimistic_twig_visitor);
  return search;
}

gx::TwigSearch seed_and_search(StatsModel& m, gx::TreeNode* root) {
  seed_errors(m, root);
  return search_twigs(m, root);
}

// The leaf's error at confidence factor cf from the closed forms of the
// beta quantile with a = 1 (no errors: 1 - cf^(1/n)) and b = 1 (one
// correct weight: (1 - cf)^(1/n)).
TEST_F(PessimisticTest, LeafErrorMatchesClosedForms) {
  for (double cf : {0.05, 0.1, 0.25, 0.5, 0.75, 0.95}) {
    for (double n : {0.5, 1.0, 2.5, 6.0, 9.0, 16.0, 100.0, 1234.5}) {
      const double none = n * (1.0 - std::pow(cf, 1.0 / n));
      EXPECT_NEAR(gx::pessimistic_error(n, 0.0, cf), none, 1e-9 * none) << n << " " << cf;
      if (n > 1.0) {
        const double one_right = n * std::pow(1.0 - cf, 1.0 / n);
        EXPECT_NEAR(gx::pessimistic_error(n, n - 1.0, cf), one_right, 1e-9 * one_right)
            << n << " " << cf;
      }
    }
  }
}

// The textbook's 25 % figures for error-free leaves, to the printed digits,
// and the exact limit at one error in sixteen.
TEST_F(PessimisticTest, LeafErrorMatchesPublishedFigures) {
  EXPECT_NEAR(gx::pessimistic_error(6.0, 0.0, 0.25) / 6.0, 0.206, 5e-4);
  EXPECT_NEAR(gx::pessimistic_error(9.0, 0.0, 0.25) / 9.0, 0.143, 5e-4);
  EXPECT_NEAR(gx::pessimistic_error(1.0, 0.0, 0.25), 0.750, 5e-4);
  EXPECT_NEAR(gx::pessimistic_error(16.0, 1.0, 0.25) / 16.0, 0.1596, 5e-5);
}

// The leaf error against a peer's table of beta quantiles (the script
// tools/beta_quantile_fixture.R wrote it): n x U to 1e-9 relative, 0 at a
// confidence factor of 1. Where U lies within 1e-12 of 1 (a leaf with
// almost all its weight misclassified) the solver may find no x and the
// leaf's error is then e, as written; the table marks where the peer
// itself vouches for no digit.
TEST_F(PessimisticTest, LeafErrorMatchesThePeersQuantileTable) {
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/beta_quantiles.txt");
  ASSERT_TRUE(in.good());
  std::string text;
  std::int32_t compared = 0;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    double e = 0.0, n = 0.0, cf = 0.0, u = 0.0;
    int accurate = 0;
    ASSERT_TRUE(static_cast<bool>(fields >> e >> n >> cf >> u >> accurate)) << text;
    SCOPED_TRACE(text);
    const double error = gx::pessimistic_error(n, e, cf);
    if (cf == 1.0) {
      EXPECT_EQ(error, 0.0);
    } else if (u < 1.0 - 1e-12) {
      ASSERT_EQ(accurate, 1);
      EXPECT_NEAR(error, n * u, 1e-9 * n * u);
      ++compared;
    } else {
      EXPECT_TRUE(error == e || std::fabs(error - n * u) <= 1e-9 * n * u) << error;
    }
  }
  EXPECT_GT(compared, 300);
}

TEST_F(PessimisticTest, LeafErrorEdges) {
  EXPECT_EQ(gx::pessimistic_error(7.0, 3.0, 1.0), 0.0);  // certainty: no upper margin
  EXPECT_EQ(gx::pessimistic_error(5.0, 5.0, 0.25), 5.0);  // every weight an error
  EXPECT_EQ(gx::pessimistic_error(0.0, 0.0, 0.25), 0.0);  // no weight
}

// The worked twig: branches (6, 0), (9, 0), (0, 1). As a subtree its error
// is the three leaves' sum; as one leaf 16 x U(1, 16); the collapse lowers
// the error, so the tree is pruned to its root without a copy.
TEST_F(PessimisticTest, WorkedTwigCollapsesBeforeAnyCopy) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{6, 0}, {9, 0}, {0, 1}});
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);

  seed_errors(m, root);
  const double subtree = 6.0 * (1.0 - std::pow(0.25, 1.0 / 6.0)) +
                         9.0 * (1.0 - std::pow(0.25, 1.0 / 9.0)) + 0.75;
  EXPECT_NEAR(root->subtree_error, subtree, 1e-9);
  EXPECT_NEAR(root->subtree_error, 3.2726, 1e-4);

  const gx::TwigSearch search = search_twigs(m, root);
  ASSERT_EQ(search.best, root);
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.flagged, nullptr);
  EXPECT_NEAR(search.best_increase, gx::pessimistic_error(16.0, 1.0, 0.25) - subtree, 1e-12);
  EXPECT_NEAR(search.best_increase, 2.5538 - 3.2726, 1e-4);

  std::int32_t iteration = -5;
  EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
  EXPECT_EQ(iteration, 2);  // one collapse, then an iteration with nothing left
  gx::TreeNode* final_root = m.model().trees[0]->root;
  EXPECT_EQ(final_root->is_leaf, 1);
  EXPECT_EQ(final_root->predicted_level, 0);
  EXPECT_EQ(final_root->train_sums[0], 15.0);
  EXPECT_EQ(final_root->train_sums[1], 1.0);
}

TEST_F(PessimisticTest, CopyTakenBeforeFirstRisingCollapse) {
  StatsModel m(kLevels, 1, false, false, true);
  m.model().params.prune_value = 0.25;
  const TwoTwigs tree = two_twigs(m, 0);
  const std::int32_t b_index = tree.b->registry_index;
  std::int32_t iteration = 0;
  EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
  EXPECT_EQ(iteration, 4);  // A, B, the root, then nothing
  gx::TreeNode* root = m.model().trees[0]->root;
  EXPECT_EQ(gx::tree_leaf_count(root), 3);
  ASSERT_EQ(root->is_leaf, 0);
  EXPECT_EQ(root->children[0]->is_leaf, 1);
  ASSERT_EQ(root->children[1]->is_leaf, 0);
  EXPECT_EQ(root->children[1]->registry_index, b_index);
  // The ranked list holds exactly the final tree's leaves.
  std::int32_t listed = 0;
  for (gx::TreeNode* leaf = m.model().leaf_lists[0]; leaf != nullptr; leaf = leaf->next_ranked) {
    EXPECT_EQ(leaf->tree, root->tree);
    ++listed;
  }
  EXPECT_EQ(listed, 3);
}

TEST_F(PessimisticTest, NoPositivePruneValueKeepsTheGrownTrees) {
  for (double v : {0.0, -0.5}) {
    StatsModel m(kLevels, 2, false, false, false);
    m.model().params.prune_value = v;
    two_twigs(m, 0);
    two_twigs(m, 1);
    std::int32_t iteration = 0;
    EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
    EXPECT_EQ(iteration, 1);
    EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 5);
    EXPECT_EQ(gx::tree_leaf_count(m.model().trees[1]->root), 5);
  }
}

// A twig with a branch lighter than 1 goes first even though another twig
// lowers the error more, and its collapse never takes the copy.
TEST_F(PessimisticTest, LightBranchTwigGoesFirst) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{15, 1}, {30, 0.5}});
  split_counts(m, 0, root->children[0], {{6, 0}, {9, 0}, {0, 1}});
  gx::TreeNode* light = split_counts(m, 0, root->children[1], {{30, 0}, {0, 0.5}});
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);
  const gx::TwigSearch search = seed_and_search(m, root);
  EXPECT_EQ(search.flagged, light);
  EXPECT_NE(search.best, light);
  EXPECT_EQ(search.visited, 3);
}

TEST_F(PessimisticTest, EqualIncreasesCollapseTheLowerRegistryIndex) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{4, 4}, {4, 4}});
  gx::TreeNode* first = split_counts(m, 0, root->children[0], {{4, 0}, {0, 4}});
  gx::TreeNode* second = split_counts(m, 0, root->children[1], {{4, 0}, {0, 4}});
  gx::TreeNode* lower = first->registry_index < second->registry_index ? first : second;
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);
  const gx::TwigSearch search = seed_and_search(m, root);
  EXPECT_EQ(search.best, lower);
}

// A run solves one quantile per leaf of the grown trees and one per node
// when it becomes a twig, never one per twig per iteration: two twigs
// (5 leaves, twigs A and B, the root after B) and the worked twig (3 leaves,
// the root) in one model; a second run counts afresh, over the tree the
// first one kept. With no positive prune value no twig is valued.
TEST_F(PessimisticTest, CountsEachLeafAndEachNewTwigOnce) {
  StatsModel m(kLevels, 2, false, false, false);
  m.model().params.prune_value = 0.25;
  two_twigs(m, 0);
  split_counts(m, 1, m.root_leaf(1, 0.0), {{6, 0}, {9, 0}, {0, 1}});
  const std::int64_t leaves = 5 + 3, splits = 3 + 1;
  std::int32_t iteration = 0;
  ASSERT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
  EXPECT_EQ(m.model().prune_beta_solves, (5 + 3) + (3 + 1));
  EXPECT_LE(m.model().prune_beta_solves, leaves + 2 * splits);

  // Tree 0 came back as its copy: the root over leaf A and twig B (3
  // leaves; twig B, then the root); tree 1 is one leaf.
  ASSERT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 3);
  ASSERT_EQ(m.model().trees[1]->root->is_leaf, 1);
  ASSERT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OK);
  EXPECT_EQ(m.model().prune_beta_solves, (3 + 2) + 1);

  StatsModel none(kLevels, 1, false, false, false);
  none.model().params.prune_value = 0.0;
  two_twigs(none, 0);
  ASSERT_EQ(gx::prune_pessimistic(none.model().instance, &none.model(), &iteration), GX_OK);
  EXPECT_EQ(none.model().prune_beta_solves, 5);
}

// Validation counts measure the error when the model has a validation
// role; the prediction still comes from the training counts.
TEST_F(PessimisticTest, ValidationCountsMeasureTheError) {
  StatsModel m(kLevels, 1, true, false, false);
  m.model().params.prune_value = 0.25;
  gx::TreeNode* root = split_counts(m, 0, m.root_leaf(0, 0.0), {{10, 0}, {0, 10}});
  root->valid_sums = m.array(4, 0.0);
  const double valid[4] = {2, 3, 0, 5};  // training says level 0 for child 0
  for (int i = 0; i < 4; ++i) root->valid_sums[i] = valid[i];
  for (std::uint32_t j = 0; j < 2; ++j) root->children[j]->valid_sums = root->valid_sums + 2 * j;
  seed_errors(m, root);
  const double leaves =
      gx::pessimistic_error(5.0, 3.0, 0.25) + gx::pessimistic_error(5.0, 0.0, 0.25);
  EXPECT_NEAR(root->subtree_error, leaves, 1e-12);
  const gx::TwigSearch search = search_twigs(m, root);
  // Collapsed: training predicts level 0 (tie, first level); 10 validation
  // rows of which 8 are not level 0.
  EXPECT_NEAR(search.best_increase, gx::pessimistic_error(10.0, 8.0, 0.25) - leaves, 1e-12);
}

// ---- the grid: a scripted transport ----

class GridPruneTest : public PessimisticTest {
 protected:
  void SetUp() override {
    PessimisticTest::SetUp();
    script = Script{};
    grid_ = scripted_grid();
    gx::set_grid_comm(&grid_);
  }
  // The model as the root (rank 1) or as another process (rank 0).
  static void as_rank(StatsModel& m, std::int32_t rank) {
    m.model().instance->params.grid_rank = rank;
    script.root = rank == 1;
  }
  GridComm grid_{};
};

// The root's recording replayed on a second copy of the model gives the
// same trees, node for node; one end marker closes the run.
TEST_F(GridPruneTest, ReplayGivesTheSameTrees) {
  StatsModel root_model(kLevels, 2, false, false, true);
  StatsModel other(kLevels, 2, false, false, true);
  for (StatsModel* m : {&root_model, &other}) {
    m->model().params.prune_value = 0.25;
    two_twigs(*m, 0);
    split_counts(*m, 1, m->root_leaf(1, 0.0), {{6, 0}, {9, 0}, {0, 1}});
  }
  as_rank(root_model, 1);
  std::int32_t iteration = 0;
  ASSERT_EQ(gx::prune_pessimistic(root_model.model().instance, &root_model.model(), &iteration),
            GX_OK);
  const std::vector<gx::PruneStep> steps = steps_of(script.ints);
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(script.doubles.empty());  // a class target sends no means
  std::int32_t ends = 0, saves = 0;
  for (const gx::PruneStep& s : steps) {
    ends += is_end(s) ? 1 : 0;
    saves += s.tree >= 0 && s.node == -1 ? 1 : 0;
  }
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(is_end(steps.back()));
  EXPECT_EQ(saves, 1);  // only tree 0 ever raises its error

  as_rank(other, 0);
  EXPECT_EQ(gx::receive_prune_steps(&other.model()), GX_OK);
  EXPECT_EQ(script.next_int, script.ints.size());
  for (std::int32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(shape_of(other.model().trees[t]->root), shape_of(root_model.model().trees[t]->root))
        << "tree " << t;
  }
  EXPECT_EQ(gx::tree_leaf_count(other.model().trees[0]->root), 3);
  EXPECT_EQ(gx::tree_leaf_count(other.model().trees[1]->root), 1);
}

// Steps naming what this process does not have are refused, and the rest
// of the run is drained up to the end marker.
TEST_F(GridPruneTest, BadStepsAreRefusedAndDrained) {
  const std::vector<std::vector<std::int32_t>> bad = {
      {0, 9999, 0},  // no such split node
      {2, -1, -1},   // no such tree
      {0, -2, 0},    // no such node key
      {0, 0, 7},     // no such level (checked before the node)
  };
  for (const auto& first : bad) {
    StatsModel m(kLevels, 1, false, false, false);
    const TwoTwigs tree = two_twigs(m, 0);
    script = Script{};
    script.ints = first;
    const std::vector<std::int32_t> rest = {0, tree.a->registry_index, 0, 0, -1, -1, -1, -1, -1};
    script.ints.insert(script.ints.end(), rest.begin(), rest.end());
    as_rank(m, 0);
    EXPECT_EQ(gx::receive_prune_steps(&m.model()), gx::ST_PRUNE_STEP_REFUSED) << first[0];
    EXPECT_EQ(script.next_int, script.ints.size());
    EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 5);  // nothing applied
  }
}

// A second save-copy marker replaces the first copy; the last copy becomes
// the tree after the end marker.
TEST_F(GridPruneTest, LaterCopyReplacesEarlierOne) {
  StatsModel m(kLevels, 1, false, false, true);
  const TwoTwigs tree = two_twigs(m, 0);
  const std::int32_t start = static_cast<std::int32_t>(m.live());
  script.ints = {0, -1, -1,  0, tree.a->registry_index, 0,  0, -1, -1,
                 0, tree.b->registry_index, 0,  0, tree.root->registry_index, 0,  -1, -1, -1};
  as_rank(m, 0);
  ASSERT_EQ(gx::receive_prune_steps(&m.model()), GX_OK);
  gx::TreeNode* root = m.model().trees[0]->root;
  EXPECT_EQ(gx::tree_leaf_count(root), 3);
  EXPECT_EQ(root->children[0]->is_leaf, 1);
  EXPECT_EQ(root->children[1]->is_leaf, 0);
  // The first copy's blocks and the pruned tree's are gone: the copy owns
  // what the live tree owned, less the collapsed twig's rules and arrays.
  EXPECT_LT(m.live(), start);
}

// An interval target: every message is followed by its mean.
TEST_F(GridPruneTest, IntervalTargetReadsTheMeanAfterEachStep) {
  StatsModel m(4, 1, false, false, false);
  m.model().target_level_count = -1;
  gx::TreeNode* root = m.split(0, m.root_leaf(0, 1.0), {1.0}, 0, 1.0);
  script.ints = {0, root->registry_index, 0, -1, -1, -1};
  script.doubles = {2.5, gx::kMissing};
  as_rank(m, 0);
  ASSERT_EQ(gx::receive_prune_steps(&m.model()), GX_OK);
  EXPECT_EQ(script.next_double, 2u);
  gx::TreeNode* leaf = m.model().trees[0]->root;
  EXPECT_EQ(leaf->is_leaf, 1);
  EXPECT_EQ(leaf->predicted_mean, 2.5);
}

// A copy that cannot be made ends the root's run with the memory status:
// no save-copy marker, one end marker, and the trees as far as pruned.
TEST_F(GridPruneTest, FailedCopyEndsTheRunWithOneEndMarker) {
  StatsModel m(kLevels, 1, false, false, false);
  m.model().params.prune_value = 0.25;
  two_twigs(m, 0);
  as_rank(m, 1);
  host::faults().alloc.arm(1, kPoolName, true);  // every block from the model's pool
  std::int32_t iteration = 0;
  // The working values cannot be made either: the run ends at once.
  EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  std::vector<gx::PruneStep> steps = steps_of(script.ints);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(is_end(steps[0]));

  // Working values made (six arrays, the tree's three twig-queue arrays
  // and the running leaf sums' array: a model without a pruning sequence
  // keeps no sums for its rows), then the copy's first block fails.
  script = Script{};
  host::faults().alloc.arm(11, kPoolName);
  EXPECT_EQ(gx::prune_pessimistic(m.model().instance, &m.model(), &iteration), GX_OUT_OF_MEMORY);
  host::faults().alloc.disarm();
  steps = steps_of(script.ints);
  ASSERT_EQ(steps.size(), 2u);  // the collapse of A, then the end marker
  EXPECT_GE(steps[0].node, 0);
  EXPECT_TRUE(is_end(steps[1]));
  EXPECT_EQ(gx::tree_leaf_count(m.model().trees[0]->root), 3);
}

}  // namespace
}  // namespace prune_test
