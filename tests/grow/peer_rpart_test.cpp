// Trees of nominal inputs grown here against rpart's on the same data
// (Gini, binary splits, exhaustive grouping), and the root's surrogate rules
// against rpart's surrogates (tests/grow/data/rpart_trees.txt). The sets
// are kept only where every node's best grouping is unique and every split
// lowers the count of misclassified rows, which rpart needs to keep it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/model.h"
#include "tests/grow/peer_fixture.h"
#include "tests/grow/peer_model.h"

namespace grow_peer {
namespace {

// rpart's codes of a level in a split: the left child, absent, the right.
constexpr std::int64_t kLeft = 1;
constexpr std::int64_t kAbsent = 2;
constexpr std::int64_t kRight = 3;

struct RpartSplit {
  std::int64_t node = 0;
  double agreement = 0.0;  // surrogates only
  std::int32_t input = 0;
  std::vector<std::int64_t> codes;
};

struct RpartTree {
  std::string csv;
  std::vector<std::int32_t> levels;
  std::int32_t depth_limit = 0;
  std::int32_t m = 0;
  std::vector<RpartSplit> nodes;
  std::vector<RpartSplit> surrogates;
  std::vector<std::int64_t> where;
  std::string where_line;
};

std::vector<std::int32_t> level_counts(const std::string& text, Record& r) {
  std::vector<std::int32_t> out;
  std::istringstream s(text);
  for (std::string w; std::getline(s, w, ',');) {
    const std::int32_t n = std::atoi(w.c_str());
    if (n < 2 || n > 64) {
      ADD_FAILURE() << r.where() << ": level count '" << w << "'";
      return {};
    }
    out.push_back(n);
  }
  return out;
}

RpartSplit read_split(Record& r, bool surrogate, const std::vector<std::int32_t>& levels) {
  RpartSplit s;
  s.node = r.count(1, 1 << 20);
  if (surrogate) s.agreement = r.real();
  s.input = static_cast<std::int32_t>(r.count(0, static_cast<std::int64_t>(levels.size()) - 1));
  if (!r.ok()) return s;
  for (std::int32_t l = 0; l < levels[static_cast<std::size_t>(s.input)]; ++l) {
    s.codes.push_back(r.count(kLeft, kRight));
  }
  r.done();
  return s;
}

std::vector<RpartTree> rpart_trees() {
  std::vector<RpartTree> out;
  for (Record& r : records("rpart_trees.txt", "")) {
    const std::string tag = r.word_text();
    if (tag == "tree") {
      RpartTree t;
      t.where_line = r.where();
      t.csv = r.word_text();
      t.levels = level_counts(r.word_text(), r);
      t.depth_limit = static_cast<std::int32_t>(r.count(1, 64));
      t.m = static_cast<std::int32_t>(r.count(1, 1000));
      if (r.done() && !t.levels.empty()) out.push_back(std::move(t));
      continue;
    }
    if (out.empty()) {
      ADD_FAILURE() << r.where() << ": '" << tag << "' before any tree";
      return {};
    }
    RpartTree& t = out.back();
    if (tag == "node") {
      t.nodes.push_back(read_split(r, false, t.levels));
    } else if (tag == "surrogate") {
      t.surrogates.push_back(read_split(r, true, t.levels));
    } else if (tag == "where") {
      while (r.ok() && !r.at_end()) t.where.push_back(r.count(1, 1 << 20));
    } else {
      ADD_FAILURE() << r.where() << ": unknown record '" << tag << "'";
    }
  }
  if (out.empty()) ADD_FAILURE() << "rpart_trees.txt holds no tree";
  return out;
}

// Whether rpart's node `node` lies on the path to leaf `leaf` (children of
// node k are 2k and 2k + 1).
bool under(std::int64_t leaf, std::int64_t node) {
  while (leaf > node) leaf /= 2;
  return leaf == node;
}

// Our child of `n` that level `level` of its split input (or of rule
// `rule`'s input) reaches; -1 when none.
std::int32_t child_of_level(const gx::TreeNode* n, std::int64_t level, std::int32_t rule) {
  const gx::TreeNode* c = gx::child_for_nominal(n, static_cast<std::int32_t>(level), rule);
  return c == nullptr ? -1 : c->child_index;
}

// Our children that rpart's coded levels go to: every level coded left to
// one child, every level coded right to the other.
void expect_same_grouping(const gx::TreeNode* n, const RpartSplit& s, std::int32_t rule,
                          std::int32_t left_child, std::int32_t right_child) {
  for (std::size_t l = 0; l < s.codes.size(); ++l) {
    if (s.codes[l] == kAbsent) continue;
    EXPECT_EQ(child_of_level(n, static_cast<std::int64_t>(l), rule),
              s.codes[l] == kLeft ? left_child : right_child)
        << "node " << s.node << " input " << s.input << " level " << l << " rule " << rule;
  }
}

std::int32_t first_child_coded(const gx::TreeNode* n, const RpartSplit& s, std::int64_t code) {
  for (std::size_t l = 0; l < s.codes.size(); ++l) {
    if (s.codes[l] == code) return child_of_level(n, static_cast<std::int64_t>(l), -1);
  }
  return -1;
}

void expect_same_tree(const RpartTree& t, std::int32_t workers) {
  SCOPED_TRACE(t.where_line + " on " + std::to_string(workers) + " workers");
  const DataSet d = read_data_set(t.csv);
  ASSERT_EQ(t.where.size(), d.x.size());
  TreeCase c = tree_case(workers, 2, gx::CRITERION_GINI, t.depth_limit, t.m);
  c.nominal = true;
  c.levels = t.levels;
  c.min_level_count = 1.0;
  c.max_surrogates = t.surrogates.empty() ? 0 : 3;
  PeerModel model;
  gx::ModelContext* m = model.grow(c, d);
  ASSERT_NE(m, nullptr);
  gx::TreeNode* root = m->trees[0]->root;

  // Every row's path, and the partition of the rows by the leaves.
  std::vector<std::vector<gx::TreeNode*>> paths(d.x.size());
  std::map<gx::TreeNode*, std::set<std::int64_t>> theirs_of_ours;
  std::map<std::int64_t, std::set<gx::TreeNode*>> ours_of_theirs;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    gx::TreeNode* leaf = leaf_of_row(root, d, i, true);
    ASSERT_NE(leaf, nullptr);
    for (gx::TreeNode* n = leaf; n != nullptr; n = n->parent) paths[i].push_back(n);
    theirs_of_ours[leaf].insert(t.where[i]);
    ours_of_theirs[t.where[i]].insert(leaf);
  }
  for (const auto& [leaf, peers] : theirs_of_ours) EXPECT_EQ(peers.size(), 1u);
  for (const auto& [id, leaves] : ours_of_theirs) EXPECT_EQ(leaves.size(), 1u) << "rpart leaf " << id;
  EXPECT_EQ(gx::tree_leaf_count(root), static_cast<std::int32_t>(ours_of_theirs.size()));

  // rpart's node k is the node of ours that every row under k passes and
  // no other row does; it splits on the same input into the same groups.
  for (const RpartSplit& s : t.nodes) {
    std::map<gx::TreeNode*, std::int64_t> passes;
    std::int64_t rows = 0;
    for (std::size_t i = 0; i < d.x.size(); ++i) {
      if (!under(t.where[i], s.node)) continue;
      ++rows;
      for (gx::TreeNode* n : paths[i]) ++passes[n];
    }
    gx::TreeNode* ours = nullptr;
    for (const auto& [n, count] : passes) {
      if (count != rows || n->is_leaf != 0) continue;
      std::int64_t all = 0;
      for (const auto& p : paths) all += std::count(p.begin(), p.end(), n);
      if (all == rows && (ours == nullptr || n->depth > ours->depth)) ours = n;
    }
    ASSERT_NE(ours, nullptr) << "no split node of ours holds the rows of rpart's node " << s.node;
    EXPECT_EQ(ours->split_input, s.input) << "rpart node " << s.node;
    const std::int32_t left = first_child_coded(ours, s, kLeft);
    const std::int32_t right = first_child_coded(ours, s, kRight);
    EXPECT_NE(left, right);
    expect_same_grouping(ours, s, -1, left, right);
  }

  // Each surrogate rpart reports is one of our root's rules, in the same
  // order, with the same agreement.
  if (t.surrogates.empty()) return;
  ASSERT_FALSE(t.nodes.empty());
  const std::int32_t left = first_child_coded(root, t.nodes[0], kLeft);
  const std::int32_t right = first_child_coded(root, t.nodes[0], kRight);
  std::int32_t next = 0;
  for (const RpartSplit& s : t.surrogates) {
    while (next < root->surrogate_count && root->surrogates[next].input != s.input) ++next;
    ASSERT_LT(next, root->surrogate_count) << "no rule on input " << s.input << " in order";
    expect_same_grouping(root, s, next, left, right);
    EXPECT_TRUE(near_relative(root->surrogates[next].agreement, s.agreement, 1e-12))
        << "rule " << next << " on input " << s.input;
    ++next;
  }
}

TEST(PeerRpartTrees, SameTreesOnOneAndEightWorkers) {
  for (const RpartTree& t : rpart_trees()) {
    for (const std::int32_t workers : {1, 8}) expect_same_tree(t, workers);
  }
}

}  // namespace
}  // namespace grow_peer
