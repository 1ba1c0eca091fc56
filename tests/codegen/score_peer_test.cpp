// Scoring against a peer: scikit-learn's trees (tools/tree_importance_fixture.py
// wrote them with their weighted counts or sums) built in the tree store and
// 500 rows scored by them. Every P_ cell equals predict_proba or predict,
// and every row reaches the leaf that apply() names.
//
// The data are integers and every threshold lies between two integers, so
// the peer's x <= t and the store's x < cut agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/score_row.h"
#include "data/model.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/store.h"
#include "tests/support/peer_fixture.h"
#include "tree/walk.h"

namespace {

using gx::TreeNode;
using gx::VariableNode;

// A negative feature marks a leaf, whose sums feed the predictions; otherwise left and right are
// positions in the model's node list.
struct PeerNode {
  std::int32_t feature = -2;
  double threshold = 0.0;
  std::int32_t left = -1;
  std::int32_t right = -1;
  std::vector<double> sums;
};

struct PeerRow {
  std::vector<double> x;
  std::int32_t leaf = -1;
  std::vector<double> predicted;
};

struct PeerModel {
  std::string target;
  std::int32_t cells = 0;
  std::int32_t inputs = 0;
  std::vector<PeerNode> nodes;
  std::vector<PeerRow> rows;
};

// The shared reader parses the tree file and calls back for the parts particular to this test.
// Each node line carries four sums whatever the target, so all four are read and the list is then
// cut to the model's cells.
std::vector<PeerModel> read_fixture() {
  const auto read_node = [](const PeerModel& m, PeerNode& n, std::istream& s) {
    n.sums.resize(4);
    for (double& v : n.sums) s >> v;
    n.sums.resize(static_cast<std::size_t>(m.cells));
  };
  const auto read_row = [](PeerModel& m, const std::string& kind, std::istream& s) {
    if (kind != "row") return;
    PeerRow r;
    r.x.resize(static_cast<std::size_t>(m.inputs));
    for (double& v : r.x) s >> v;
    s >> r.leaf;
    // Reads to the end of the stream, since the number of predictions varies: one per level for a
    // class target, one for an interval target.
    double p = 0.0;
    while (s >> p) r.predicted.push_back(p);
    m.rows.push_back(std::move(r));
  };
  return test_support::read_peer_trees<PeerModel>("tests/codegen/data/score_peer.txt", read_node, read_row);
}

class ScorePeerTest : public ::testing::Test {
 protected:
  void SetUp() override { gx::set_kernel(host::services()); }
  void TearDown() override {
    for (TreeNode*& root : trees_) gx::free_tree(&root);
  }

  // The peer's node `id` grown in place of the leaf; its leaves recorded.
  void grow(const PeerModel& m, std::int32_t id, TreeNode* leaf) {
    const PeerNode& n = m.nodes.at(static_cast<std::size_t>(id));
    if (n.feature < 0) {
      // The leaf borrows the sums held by the PeerModel, so the model must stay in place and
      // unchanged while the tree is scored.
      leaf->train_sums = const_cast<double*>(n.sums.data());
      leaves_[id] = leaf;
      return;
    }
    const double cut[] = {n.threshold};
    TreeNode* split = gx::split_leaf_interval(leaf, {}, n.feature, 0, cut);
    ASSERT_NE(split, nullptr);
    split->missing_child = 0;
    grow(m, n.left, split->children[0]);
    grow(m, n.right, split->children[1]);
  }

  std::vector<TreeNode*> trees_;
  std::map<std::int32_t, TreeNode*> leaves_;
};

// Each peer model is rebuilt in the tree store, then its rows go one by one through score_one_row
// into a byte buffer, from which the leaf number and the predictions are read back and compared.
TEST_F(ScorePeerTest, PredictionsAndLeavesAreThePeers) {
  const std::vector<PeerModel> models = read_fixture();
  ASSERT_EQ(models.size(), 2u);
  for (const PeerModel& m : models) {
    SCOPED_TRACE(m.target);
    ASSERT_EQ(m.rows.size(), 500u);
    const bool class_target = m.target == "class";
    // Peer node ids start again at 0 in each model, so the former leaves must go.
    leaves_.clear();
    TreeNode* root = gx::create_tree(class_target ? gx::TARGET_KIND_CLASS : gx::TARGET_KIND_INTERVAL,
                                     -1, m.cells, 0, 0);
    // Recorded before growing, so TearDown frees the tree even if an assertion ends the test
    // early.
    trees_.push_back(root);
    grow(m, 0, root);
    // A split takes the place of the leaf it grew from, so the root is looked up again before
    // numbering.
    root = gx::tree_root(root);
    ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);

    // The output row: a number for the target, _Node_, _Leaf_ and the P_ cells.
    const std::int32_t n = class_target ? m.cells : 1;
    std::vector<VariableNode> columns(static_cast<std::size_t>(3 + n));
    std::vector<const VariableNode*> pointers;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      columns[c].data_type = gx::COLUMN_TYPE_DOUBLE;
      columns[c].width = 8;
      // Every column is an 8-byte double: the target at byte 0, _Node_ at 8, _Leaf_ at 16 and the
      // P_ cells from 24, the offsets read back below.
      columns[c].row_offset = static_cast<std::int32_t>(8 * c);
      pointers.push_back(&columns[c]);
    }
    std::vector<std::uint32_t> storage(static_cast<std::size_t>(m.inputs), 0);
    gx::ModelContext model{};
    model.input_storage = storage.data();
    model.params.input_count = m.inputs;
    model.target_level_count = class_target ? m.cells : -1;
    const gx::ScoreRowLayout layout = gx::score_row_layout(model, root, pointers, 1, 0, 0);
    std::vector<std::int32_t> inputs;
    // Input i sits in cell 1 + i, because cell 0 is the target's.
    for (std::int32_t i = 0; i < m.inputs; ++i) inputs.push_back(1 + i);
    const std::vector<std::int32_t> values = {0};
    const gx::ScoreRowMap map{inputs, values, m.inputs};

    VariableNode number{};
    number.data_type = gx::COLUMN_TYPE_DOUBLE;
    number.width = 8;
    std::vector<double> row_values(static_cast<std::size_t>(1 + m.inputs));
    std::vector<DataCell> cells(row_values.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Each cell points into row_values, so copying a new peer row there is enough to change what
      // is scored; the vector must not be resized after this.
      cells[c] = DataCell{&row_values[c], 0, -1, 0, {}, &number};
    }
    std::vector<std::uint8_t> out(8 * columns.size());
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
      const PeerRow& peer = m.rows[r];
      std::copy(peer.x.begin(), peer.x.end(), row_values.begin() + 1);
      ASSERT_EQ(gx::score_one_row(layout, map, cells, out.data()), GX_OK) << r;
      double leaf = 0.0;
      std::memcpy(&leaf, out.data() + 16, 8);
      // Checked first because operator[] below would insert a null leaf for an unknown id and then
      // dereference it.
      ASSERT_TRUE(leaves_.count(peer.leaf)) << r;
      EXPECT_EQ(leaf, leaves_[peer.leaf]->leaf_number) << "row " << r;
      ASSERT_EQ(peer.predicted.size(), static_cast<std::size_t>(n));
      for (std::int32_t k = 0; k < n; ++k) {
        double p = 0.0;
        std::memcpy(&p, out.data() + 24 + 8 * k, 8);
        const double want = peer.predicted[static_cast<std::size_t>(k)];
        // The tolerance is relative, a few units in the last place: a prediction of 0.5 may differ
        // by 5e-16, while one of 0 must match exactly.
        EXPECT_LE(std::fabs(p - want), 1e-15 * std::fabs(want)) << "row " << r << " cell " << k;
      }
    }
  }
}

}  // namespace
