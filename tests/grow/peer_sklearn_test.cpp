// Trees grown here against scikit-learn's on the same data, where the two
// algorithms coincide: every value in a bin of its own, binary splits, the
// same depth and leaf-size limits, and data sets kept only where every
// node's best partition is unique (tests/grow/data/sklearn_trees.txt).
// The rows' leaves must form the same partition, and each leaf must hold
// exactly the sums of its rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/model.h"
#include "tests/grow/peer_fixture.h"
#include "tests/grow/peer_model.h"
#include "tree/split_choice.h"

namespace grow_peer {
namespace {

struct PeerTree {
  std::string csv;
  std::int32_t levels = 0;
  bool weighted = false;
  std::string criterion;
  std::int32_t depth_limit = 0;
  std::int32_t m = 0;
  std::int32_t leaves = 0;
  std::int32_t depth = 0;
  double root_worth = 0.0;
  std::vector<std::int64_t> apply;
  std::string where;
};

std::vector<PeerTree> peer_trees() {
  std::vector<Record> trees = records("sklearn_trees.txt", "tree");
  std::vector<Record> applies = records("sklearn_trees.txt", "apply");
  if (trees.size() != applies.size()) {
    ADD_FAILURE() << "sklearn_trees.txt: " << trees.size() << " trees, " << applies.size()
                  << " apply lines";
    return {};
  }
  std::vector<PeerTree> out;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    Record& r = trees[t];
    PeerTree p;
    p.where = r.where();
    p.csv = r.word_text();
    p.levels = static_cast<std::int32_t>(r.count(0, 16));
    p.weighted = r.count(0, 1) != 0;
    p.criterion = r.word_text();
    p.depth_limit = static_cast<std::int32_t>(r.count(1, 64));
    p.m = static_cast<std::int32_t>(r.count(1, 1000));
    p.leaves = static_cast<std::int32_t>(r.count(1, 100000));
    p.depth = static_cast<std::int32_t>(r.count(0, 64));
    p.root_worth = r.real();
    while (applies[t].ok() && !applies[t].at_end()) p.apply.push_back(applies[t].integer());
    if (r.done() && applies[t].done()) out.push_back(std::move(p));
  }
  return out;
}

std::int32_t criterion_bit(const std::string& name) {
  if (name == "gini") return gx::CRITERION_GINI;
  if (name == "entropy") return gx::CRITERION_ENTROPY;
  if (name == "variance") return gx::CRITERION_VARIANCE;
  ADD_FAILURE() << "unknown criterion " << name;
  return 0;
}

std::int64_t top_value(const DataSet& d) {
  std::int64_t top = 0;
  for (const auto& row : d.x) {
    for (std::int64_t v : row) top = std::max(top, v);
  }
  return top;
}

// The sums a leaf holds for its rows: the weight of each target level, or
// the weight, weighted sum and weighted sum of squares of the target.
std::vector<double> row_sums(const DataSet& d, const std::vector<std::size_t>& rows,
                             std::int32_t levels) {
  std::vector<double> out(static_cast<std::size_t>(levels > 0 ? levels : 3), 0.0);
  for (std::size_t i : rows) {
    const auto w = static_cast<double>(d.w[i]);
    const auto y = static_cast<double>(d.y[i]);
    if (levels > 0) {
      out[static_cast<std::size_t>(d.y[i])] += w;
    } else {
      out[0] += w;
      out[1] += w * y;
      out[2] += w * y * y;
    }
  }
  return out;
}

void expect_same_tree(const PeerTree& p, std::int32_t workers) {
  SCOPED_TRACE(p.where + " on " + std::to_string(workers) + " workers");
  const DataSet d = read_data_set(p.csv);
  ASSERT_EQ(p.apply.size(), d.x.size());
  TreeCase c = tree_case(workers, p.levels, criterion_bit(p.criterion), p.depth_limit, p.m);
  c.weighted = p.weighted;
  c.top = top_value(d);
  PeerModel model;
  gx::ModelContext* m = model.grow(c, d);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->tree_count, 1);
  gx::TreeNode* root = m->trees[0]->root;
  EXPECT_EQ(gx::tree_leaf_count(root), p.leaves);
  EXPECT_EQ(gx::max_leaf_depth(root), p.depth);

  // The partition of the rows by our leaves and by the peer's.
  std::map<gx::TreeNode*, std::vector<std::size_t>> ours;
  std::map<gx::TreeNode*, std::set<std::int64_t>> theirs_of_ours;
  std::map<std::int64_t, std::set<gx::TreeNode*>> ours_of_theirs;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    gx::TreeNode* leaf = leaf_of_row(root, d, i, false);
    ASSERT_NE(leaf, nullptr);
    ours[leaf].push_back(i);
    theirs_of_ours[leaf].insert(p.apply[i]);
    ours_of_theirs[p.apply[i]].insert(leaf);
  }
  for (const auto& [leaf, peers] : theirs_of_ours) {
    EXPECT_EQ(peers.size(), 1u) << "our leaf " << leaf->registry_index << " holds rows of "
                                << peers.size() << " peer leaves";
  }
  for (const auto& [id, leaves] : ours_of_theirs) {
    EXPECT_EQ(leaves.size(), 1u) << "peer leaf " << id << " spreads over " << leaves.size()
                                 << " of our leaves";
  }
  EXPECT_EQ(ours.size(), static_cast<std::size_t>(p.leaves));

  for (const auto& [leaf, rows] : ours) {
    ASSERT_NE(leaf->train_sums, nullptr);
    const std::vector<double> want = row_sums(d, rows, p.levels);
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(leaf->train_sums[k], want[k]) << "leaf " << leaf->registry_index << " cell " << k;
    }
  }
  EXPECT_TRUE(near_relative(PeerModel::root_worth(m, 0), p.root_worth, 1e-12));
}

TEST(PeerSklearnTrees, SamePartitionOnOneAndEightWorkers) {
  for (const PeerTree& t : peer_trees()) {
    for (const std::int32_t workers : {1, 8}) expect_same_tree(t, workers);
  }
}

}  // namespace
}  // namespace grow_peer
