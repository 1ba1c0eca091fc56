// The tables of scikit-learn's trees: a classifier, a binary classifier and
// a regressor (tools/tree_importance_fixture.py wrote them node by node with
// the statistics of their rows) built in the store, and their node,
// confusion, ROC, importance and leaf-rule tables compared with the peer's
// own numbers.
//
// The data are integers and every threshold lies between two integers, so
// the peer's x <= t and the store's x < cut agree.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_fixture.h"
#include "tests/tables/tree_tables_fixture.h"

namespace tables_test {
namespace {

// Rebuilds scikit-learn's fitted trees in the tree store and checks that the tables written from
// them repeat the peer's own figures. The fixture file is read into plain node records, which
// build turns into a store tree by splitting leaves recursively and then attaching the leaf
// statistics. While growing, it notes the peer's node ids in pre-order, and this list ties table
// rows back to peer nodes. It describes only the tree built last, so each test builds, writes and
// compares one model before going on to the next.
struct PeerNode {
  std::int32_t feature = -2;
  double threshold = 0.0;
  // Child ids index the model's node list; -1 is scikit-learn's mark for no child, and the code
  // recognises a leaf by it.
  std::int32_t left = -1;
  std::int32_t right = -1;
  double weight = 0.0;          // weighted_n_node_samples
  std::vector<double> value;    // tree_.value, normalised for a class target
  std::vector<double> sums;     // the statistics of the rows reaching it
};

struct PeerModel {
  std::string target;
  std::int32_t cells = 0;
  std::int32_t inputs = 0;
  std::vector<PeerNode> nodes;
  // Unscaled importances, compared with the square of the table's SSE importance; the next list is
  // used only in ratios to its largest entry.
  std::vector<double> raw_importance;
  std::vector<double> importance;
  std::vector<double> confusion;  // actual x predicted
  std::vector<std::pair<double, double>> roc;  // fpr, tpr
};

using test_support::rest_numbers;

std::vector<PeerModel> read_fixture() {
  const auto read_node = [](const PeerModel& m, PeerNode& n, std::istream& s) {
    s >> n.weight;
    // A class node has one value per level. An interval node has just its mean, although its
    // statistics fill several cells.
    const std::size_t values = m.target == "class" ? static_cast<std::size_t>(m.cells) : 1u;
    n.value.resize(values);
    for (double& v : n.value) s >> v;
    std::string bar;
    // Swallows the separator between values and statistics, so that rest_numbers meets only
    // numbers.
    s >> bar;
    n.sums = rest_numbers(s);
  };
  const auto read_other = [](PeerModel& m, const std::string& kind, std::istream& s) {
    if (kind == "importance_raw") {
      m.raw_importance = rest_numbers(s);
    } else if (kind == "importance") {
      m.importance = rest_numbers(s);
    } else if (kind == "confusion") {
      m.confusion = rest_numbers(s);
    } else if (kind == "roc") {
      double f = 0.0;
      double t = 0.0;
      s >> f >> t;
      // Each roc line adds one point, so the file's order is the order the ROC test expects.
      m.roc.emplace_back(f, t);
    }
  };
  return test_support::read_peer_trees<PeerModel>("tests/tables/data/tree_tables_peer.txt", read_node,
                                                  read_other);
}

// Relative closeness. Two zeros agree, but zero and any other number do not at the tolerances used
// here. A tolerance of 1e-15 leaves room for only a few units in the last place.
bool near(double a, double b, double relative) {
  return std::fabs(a - b) <= relative * std::max(std::fabs(a), std::fabs(b));
}

class TreeTablesPeerTest : public TreeTablesTest {
 protected:
  void SetUp() override {
    TreeTablesTest::SetUp();
    models_ = read_fixture();
    // The tests pick models by position, for instance the binary classifier at index 1.
    ASSERT_EQ(models_.size(), 3u);
  }

  // The peer's tree in the store; preorder_ lists the peer's node ids in
  // the node table's row order.
  gx::TreeNode* build(const PeerModel& m) {
    const bool interval = m.target == "interval";
    if (interval) {
      b_.interval_target(u"y");
    } else {
      std::vector<std::string> levels;
      for (std::int32_t k = 0; k < m.cells; ++k) levels.push_back(std::to_string(k));
      b_.class_target(u"y", levels);
    }
    // Only inputs still lacking are added, so models built one after another in a test share x0,
    // x1 and so on. The name has a single digit, which suits at most ten inputs.
    while (static_cast<std::int32_t>(b_.inputs().size()) < m.inputs) {
      b_.interval_input(u"x" + std::u16string(1, static_cast<char16_t>(u'0' + b_.inputs().size())));
    }
    gx::TreeNode* root = b_.tree(interval ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS,
                                 m.cells);
    root->tree->event_level = 1;
    preorder_.clear();
    Counts leaves;
    // Splitting returns a new top node, so the result of grow must be used from here, not root.
    gx::TreeNode* top = grow(m, 0, root, leaves);
    // Has to follow the growing, because every split's rows are summed from its finished children.
    set_counts(top, leaves);
    return top;
  }

  std::vector<PeerModel> models_;
  std::vector<std::int32_t> preorder_;

 private:
  // Grows the peer's subtree at id in place of the given leaf and returns the node now standing
  // there. The id is recorded before its children, left before right, which makes the list
  // pre-order.
  gx::TreeNode* grow(const PeerModel& m, std::int32_t id, gx::TreeNode* leaf, Counts& leaves) {
    preorder_.push_back(id);
    const PeerNode& n = m.nodes[static_cast<std::size_t>(id)];
    leaf->event_level = 1;
    if (n.left < 0) {
      // Keyed by the node's address, which is stable because this node is not split again.
      leaves[leaf] = n.sums;
      return leaf;
    }
    // One threshold makes two children: child 0 lies below the cut and takes the peer's left
    // branch, child 1 takes the right.
    gx::TreeNode* split = b_.split_interval(leaf, n.feature, {n.threshold});
    split->event_level = 1;
    grow(m, n.left, b_.child(split, 0), leaves);
    grow(m, n.right, b_.child(split, 1), leaves);
    return split;
  }
};

TEST_F(TreeTablesPeerTest, NodeTable) {
  for (const PeerModel& m : models_) {
    SCOPED_TRACE(m.target + std::to_string(m.cells));
    gx::TreeNode* tree = build(m);
    writer_.clear();
    ASSERT_EQ(write({tree}, 0), 0u);
    const host::RecordedTable& t = table();
    ASSERT_EQ(t.rows.size(), m.nodes.size());
    const double root_weight = m.nodes[0].weight;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const PeerNode& n = m.nodes[static_cast<std::size_t>(preorder_[r])];
      SCOPED_TRACE(preorder_[r]);
      EXPECT_TRUE(near(number(r, u"N"), n.weight, 1e-15));
      // Link width is the node's share of the root weight, scaled to 10: a node with 30 of 120 has
      // width 2.5, and the root has 10.
      EXPECT_TRUE(near(number(r, u"LINKWIDTH"), 10.0 * n.weight / root_weight, 1e-15))
          << number(r, u"LINKWIDTH");
      if (m.target == "interval") {
        EXPECT_TRUE(near(number(r, u"PREDICTEDVALUE"), n.value[0], 1e-15))
            << number(r, u"PREDICTEDVALUE") << " " << n.value[0];
        // An interval tree has no level proportions, so the columns checked below apply to class
        // targets only.
        continue;
      }
      for (std::int32_t k = 0; k < m.cells; ++k) {
        // The level proportions start at column 24, one column per level.
        const double got = t.number(r, 24 + k);
        EXPECT_TRUE(near(got, n.value[static_cast<std::size_t>(k)], 1e-15))
            << k << ": " << got << " " << n.value[static_cast<std::size_t>(k)];
      }
    }
  }
}

TEST_F(TreeTablesPeerTest, ConfusionMatrix) {
  for (const PeerModel& m : models_) {
    if (m.target != "class") continue;
    SCOPED_TRACE(m.cells);
    gx::TreeNode* tree = build(m);
    writer_.clear();
    ASSERT_EQ(write({tree}, 21), 0u);
    const host::RecordedTable& t = table();
    ASSERT_EQ(t.rows.size(), static_cast<std::size_t>(m.cells));
    for (std::int32_t a = 0; a < m.cells; ++a) {
      for (std::int32_t p = 0; p < m.cells; ++p) {
        // Column 0 is not a count, so predicted level p is column 1 + p. The peer's matrix is
        // stored row by row: with three levels, actual 2 and predicted 1 is element 7.
        EXPECT_EQ(t.number(static_cast<std::size_t>(a), 1 + p),
                  m.confusion[static_cast<std::size_t>(a * m.cells + p)])
            << a << " " << p;
      }
    }
  }
}

TEST_F(TreeTablesPeerTest, RocPointsOfTheBinaryTree) {
  const PeerModel& m = models_[1];
  ASSERT_EQ(m.cells, 2);
  gx::TreeNode* tree = build(m);
  ASSERT_EQ(write({tree}, 20), 0u);
  const host::RecordedTable& t = table();
  ASSERT_EQ(t.column_names(), (std::vector<std::u16string>{u"Specificity", u"Sensitivity"}));
  ASSERT_EQ(t.rows.size(), m.roc.size());
  for (std::size_t b = 0; b < m.roc.size(); ++b) {
    // The peer gives the false positive rate, so a rate of 0.25 must appear as specificity 0.75.
    // The tolerance is absolute because either value may be zero.
    EXPECT_NEAR(t.number(b, 0), 1.0 - m.roc[b].first, 1e-15) << b;
    EXPECT_NEAR(t.number(b, 1), m.roc[b].second, 1e-15) << b;
  }
}

TEST_F(TreeTablesPeerTest, Importance) {
  for (const PeerModel& m : models_) {
    SCOPED_TRACE(m.target + std::to_string(m.cells));
    gx::TreeNode* tree = build(m);
    // The peer's trees have no surrogate splits, so none may contribute to the importances or
    // counts.
    tree->tree->max_surrogates = 0;
    writer_.clear();
    ASSERT_EQ(write({tree}, 4), 0u);
    const host::RecordedTable& t = table();
    double largest = 0.0;
    for (double v : m.importance) largest = std::max(largest, v);
    std::size_t used = 0;
    for (std::int32_t i = 0; i < m.inputs; ++i) {
      std::int32_t splits = 0;
      // Counts the nodes that split on this input; the left-child test leaves out the leaves.
      for (const PeerNode& n : m.nodes) splits += n.left >= 0 && n.feature == i ? 1 : 0;
      used += splits > 0 ? 1u : 0u;
      const std::u16string name = u"x" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (text(r, u"Variable") != name) continue;
        SCOPED_TRACE(i);
        const double sse = number(r, u"SSEImportance");
        // The table holds the square root of the peer's raw importance, hence the squaring.
        EXPECT_TRUE(near(sse * sse, m.raw_importance[static_cast<std::size_t>(i)], 1e-12))
            << sse * sse << " " << m.raw_importance[static_cast<std::size_t>(i)];
        EXPECT_NEAR(number(r, u"RelativeImportance"),
                    std::sqrt(m.importance[static_cast<std::size_t>(i)] / largest), 1e-14);
        EXPECT_EQ(number(r, u"Count"), splits);
      }
    }
    // An input without splits gets no row. The loop above compares nothing for an absent row, so
    // this count is what notices one.
    EXPECT_EQ(t.rows.size(), used);
  }
}

TEST_F(TreeTablesPeerTest, LeafRulesHoldTheParentsThreshold) {
  const PeerModel& m = models_[0];
  gx::TreeNode* tree = build(m);
  ASSERT_EQ(write({tree}, 9), 0u);
  const host::RecordedTable& t = table();
  std::size_t leaves = 0;
  std::vector<std::pair<double, double>> expected;  // LOWER, UPPER per leaf in walk order
  for (std::size_t id = 0; id < m.nodes.size(); ++id) {
    const PeerNode& n = m.nodes[id];
    // Passes over leaves, so the tally is of nodes that split. The final check needs at least one,
    // since a lone root has no parent threshold.
    if (n.left < 0) continue;
    ++leaves;
  }
  // The walk visits the leaves in pre-order, as preorder_ lists them.
  for (const std::int32_t id : preorder_) {
    if (m.nodes[static_cast<std::size_t>(id)].left >= 0) continue;
    for (std::size_t p = 0; p < m.nodes.size(); ++p) {
      // Only the direct parent's threshold counts, even if a higher node splits on the same input.
      // A left child is bounded above and a right child below, with the other bound missing.
      if (m.nodes[p].left == id) expected.emplace_back(gx::kMissing, m.nodes[p].threshold);
      if (m.nodes[p].right == id) expected.emplace_back(m.nodes[p].threshold, gx::kMissing);
    }
  }
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(t.rows.size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) {
    // Missing bounds match only missing bounds. Others must be exactly equal, since a threshold is
    // carried over and not recomputed.
    const auto same = [](double a, double b) {
      return gx::is_missing(a) ? gx::is_missing(b) : a == b;
    };
    EXPECT_TRUE(same(number(r, u"LOWER"), expected[r].first)) << r;
    EXPECT_TRUE(same(number(r, u"UPPER"), expected[r].second)) << r;
  }
  EXPECT_GT(leaves, 0u);
}

}  // namespace
}  // namespace tables_test
