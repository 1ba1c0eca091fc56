// Importance of one tree: the worked example, the rules for what counts, and
// the training importance against scikit-learn's impurity decrease.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tree/importance.h"
#include "tree_helpers.h"

namespace {

using gx::TreeNode;
using treetest::TreeTest;

class ImportanceTest : public TreeTest {};

std::vector<double> importance(const TreeNode* any, gx::ImportanceKind kind, std::size_t n) {
  std::vector<double> out(n, -7.0);  // every entry must be written
  gx::tree_importance(any, kind, out);
  return out;
}

// A root split on input 2 with surrogates on inputs 0 (agreement 0.9) and 5
// (0.6), whose training gain is 16.
struct Example {
  std::vector<double> rows;
  std::vector<double> valid;
  gx::SurrogateRule rules[2] = {};
  TreeNode* split = nullptr;
};

void make_example(Example& e, TreeNode* root, bool interval) {
  const double cut[] = {1.0};
  e.split = gx::split_leaf_interval(root, {}, 2, 0, cut);
  if (interval) {
    // Two children of weight 2 with means 0 and 4: gain 2*4 + 2*4 = 16.
    e.rows = {2, 0, 0, 2, 2, 8, 32, 2};
  } else {
    // Two pure children of 16 each: 32 x Gini 0.5 = 16.
    e.rows = {16, 0, 0, 0, 16, 0};
  }
  e.split->train_sums = e.rows.data();
  e.rules[0].input = 0;
  e.rules[0].agreement = 0.9;
  e.rules[1].input = 5;
  e.rules[1].agreement = 0.6;
  e.split->surrogates = e.rules;
  e.split->surrogate_count = 2;
}

TEST_F(ImportanceTest, WorkedExampleForBothTargets) {
  for (bool interval : {false, true}) {
    TreeNode* root = interval ? make_tree(gx::TARGET_KIND_INTERVAL, 4) : make_tree();
    Example e;
    make_example(e, root, interval);
    const auto training = importance(root, gx::IMPORTANCE_TRAINING, 6);
    EXPECT_NEAR(training[2], 4.0, 1e-14) << interval;
    EXPECT_NEAR(training[0], std::sqrt(14.4), 1e-14) << interval;
    EXPECT_NEAR(training[5], std::sqrt(9.6), 1e-14) << interval;
    EXPECT_EQ(training[1], 0.0);
    EXPECT_EQ(training[3], 0.0);
    EXPECT_EQ(importance(root, gx::IMPORTANCE_SPLIT_COUNT, 6),
              (std::vector<double>{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(importance(root, static_cast<gx::ImportanceKind>(17), 6),
              (std::vector<double>{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(importance(root, gx::IMPORTANCE_SURROGATE_COUNT, 6),
              (std::vector<double>{1, 0, 0, 0, 0, 1}));
    // Inputs 5 and beyond are not counted with n = 5.
    const auto five = importance(root, gx::IMPORTANCE_TRAINING, 5);
    EXPECT_NEAR(five[0], std::sqrt(14.4), 1e-14);
    EXPECT_NEAR(five[2], 4.0, 1e-14);
    EXPECT_EQ(importance(root, gx::IMPORTANCE_SURROGATE_COUNT, 5),
              (std::vector<double>{1, 0, 0, 0, 0}));
    // No validation rows: nothing.
    EXPECT_EQ(importance(root, gx::IMPORTANCE_VALIDATION, 6), std::vector<double>(6, 0.0));
    gx::tree_importance(root, gx::IMPORTANCE_TRAINING, {});  // writes nothing
    e.split->surrogates = nullptr;
    e.split->surrogate_count = 0;
  }
}

TEST_F(ImportanceTest, SingleLeafGivesZeros) {
  TreeNode* root = make_tree();
  for (auto kind : {gx::IMPORTANCE_SPLIT_COUNT, gx::IMPORTANCE_TRAINING,
                    gx::IMPORTANCE_VALIDATION, gx::IMPORTANCE_SURROGATE_COUNT}) {
    EXPECT_EQ(importance(root, kind, 4), std::vector<double>(4, 0.0)) << kind;
  }
  EXPECT_EQ(importance(nullptr, gx::IMPORTANCE_TRAINING, 2), std::vector<double>(2, 0.0));
}

TEST_F(ImportanceTest, ValidationGainRules) {
  TreeNode* root = make_tree();
  Example e;
  make_example(e, root, false);
  e.split->surrogates = nullptr;
  e.split->surrogate_count = 0;
  struct Case {
    const char* what;
    std::vector<double> valid;
    double expected;  // entry of input 2
  };
  // Training proportions: child 0 all level 0, child 1 all level 1, node
  // half and half. Validation rows Q per child.
  const std::vector<Case> cases = {
      // Same as training: gain 16.
      {"validation like training", {16, 0, 0, 0, 16, 0}, 4.0},
      // Every validation row lands in the wrong child: the children's error
      // (2 per row) exceeds the node's (0.5 per row): negative gain.
      {"negative gain adds nothing", {0, 4, 0, 4, 0, 0}, 0.0},
      // Two right rows of weight 0.25, lighter than 1 together: a quarter
      // of the gain of two rows of weight 1 (weights have no unit).
      {"validation weight below 1", {0.25, 0, 0, 0, 0.25, 0}, 0.5},
      // One validation row per child, right side: E = 2 x 0.5 = 1, F = 0.
      {"two right rows", {1, 0, 0, 0, 1, 0}, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<double> valid = c.valid;
    e.split->valid_sums = valid.data();
    const auto out = importance(root, gx::IMPORTANCE_VALIDATION, 3);
    EXPECT_NEAR(out[2], c.expected, 1e-14) << c.what;
    EXPECT_EQ(out[0], 0.0) << c.what;
    e.split->valid_sums = nullptr;
  }
}

TEST_F(ImportanceTest, IntervalValidationUsesTrainingMeans) {
  TreeNode* root = make_tree(gx::TARGET_KIND_INTERVAL, 4);
  Example e;
  make_example(e, root, true);
  // Validation: child 0 one row y = 1, child 1 one row y = 3. Training
  // means 0 and 4, node mean 2. E = (1-2)^2 + (3-2)^2 = 2; F = 1 + 1 = 2.
  std::vector<double> valid = {1, 1, 1, 1, 1, 3, 9, 1};
  e.split->valid_sums = valid.data();
  EXPECT_EQ(importance(root, gx::IMPORTANCE_VALIDATION, 3)[2], 0.0);
  // Rows y = 0 and y = 4 exactly at the training means: E = 8, F = 0.
  valid = {1, 0, 0, 1, 1, 4, 16, 1};
  EXPECT_NEAR(importance(root, gx::IMPORTANCE_VALIDATION, 3)[2], std::sqrt(8.0), 1e-14);
  // A validation mean (7/3) away from the training node's (2): two rows
  // y = 1 in child 0, one row y = 5 in child 1. The node's error is taken
  // about the training mean, E = 1 + 1 + 9 = 11 (about the validation mean
  // it would be 96/9); the children's about theirs, F = 1 + 1 + 1 = 3.
  valid = {2, 2, 2, 2, 1, 5, 25, 1};
  EXPECT_NEAR(importance(root, gx::IMPORTANCE_VALIDATION, 3)[2], std::sqrt(8.0), 1e-14);
  e.split->valid_sums = nullptr;
}

// ---- scikit-learn ----

struct PeerSplit {
  int node, parent, side, input;
  double threshold;
  std::vector<double> rows;  // left row, right row
};

struct PeerModel {
  std::string target;
  int cells = 0;
  int inputs = 0;
  std::vector<PeerSplit> splits;
  std::vector<double> importance;
};

std::vector<PeerModel> read_fixture() {
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/tree_store/data/importance.txt");
  std::vector<PeerModel> models;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "model") {
      models.emplace_back();
      s >> models.back().target >> models.back().cells >> models.back().inputs;
    } else if (word == "split") {
      PeerSplit p;
      s >> p.node >> p.parent >> p.side >> p.input >> p.threshold;
      for (double v; s >> v;) p.rows.push_back(v);
      models.back().splits.push_back(p);
    } else if (word == "importance") {
      for (double v; s >> v;) models.back().importance.push_back(v);
    }
  }
  return models;
}

TEST_F(ImportanceTest, TrainingImportanceMatchesScikitLearn) {
  const std::vector<PeerModel> models = read_fixture();
  ASSERT_EQ(models.size(), 2u);
  for (const PeerModel& m : models) {
    const bool interval = m.target == "interval";
    TreeNode* root = make_tree(interval ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS,
                               m.cells);
    // The leaf at (sklearn parent node, side), waiting to be split.
    std::map<std::pair<int, int>, TreeNode*> child_leaf;
    std::vector<std::vector<double>> rows;
    rows.reserve(m.splits.size());
    for (const PeerSplit& p : m.splits) {
      ASSERT_EQ(p.rows.size(), static_cast<std::size_t>(2 * m.cells));
      TreeNode* leaf = p.parent < 0 ? root : child_leaf.at({p.parent, p.side});
      const double cut[] = {p.threshold};
      TreeNode* s = gx::split_leaf_interval(leaf, {}, p.input, 0, cut);
      ASSERT_NE(s, nullptr);
      rows.push_back(p.rows);
      s->train_sums = rows.back().data();
      child_leaf[{p.node, 0}] = s->children[0];
      child_leaf[{p.node, 1}] = s->children[1];
    }
    const auto ours = importance(root, gx::IMPORTANCE_TRAINING, static_cast<std::size_t>(m.inputs));
    ASSERT_EQ(m.importance.size(), ours.size());
    int positive = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const double peer = m.importance[i];
      const double squared = ours[i] * ours[i];
      if (peer == 0.0) {
        EXPECT_EQ(ours[i], 0.0) << m.target << " input " << i;
      } else {
        ++positive;
        EXPECT_NEAR(squared / peer, 1.0, 1e-12) << m.target << " input " << i;
      }
    }
    EXPECT_GE(positive, 2) << m.target;
  }
}

}  // namespace
