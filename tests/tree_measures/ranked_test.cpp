// Ranked leaf list: order, insertion and removal, event rate and lift at a
// depth of weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "fake_tree.h"
#include "frame/util/missing.h"
#include "tree/ranked.h"

namespace {

using gx::DataRole;
using gx::TreeNode;

// Stand-alone leaf records with two-level training counts.
struct Leaves {
  std::deque<TreeNode> nodes;
  std::deque<std::array<double, 2>> counts;

  // A leaf with `events` of level 1 and `others` of level 0.
  TreeNode* leaf(std::int32_t key, double events, double others) {
    counts.push_back({others, events});
    nodes.emplace_back();
    TreeNode* n = &nodes.back();
    n->is_leaf = 1;
    n->registry_index = key;
    n->train_sums = counts.back().data();
    return n;
  }
};

std::vector<std::int32_t> keys_of(const TreeNode* head) {
  std::vector<std::int32_t> keys;
  for (const TreeNode* p = head; p != nullptr && keys.size() < 100; p = p->next_ranked) {
    keys.push_back(p->registry_index);
  }
  return keys;
}

// Checks that the back links mirror the forward links.
void expect_consistent(const TreeNode* head) {
  const TreeNode* prev = nullptr;
  for (const TreeNode* p = head; p != nullptr; p = p->next_ranked) {
    EXPECT_EQ(p->prev_ranked, prev);
    prev = p;
  }
}

TEST(EventShare, CountsAndMissingArray) {
  const double counts[] = {6, 2, 0};
  double events = -1, total = -1;
  EXPECT_EQ(gx::event_share(counts, 3, 1, &events, &total), 0.25);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(total, 8);
  EXPECT_EQ(gx::event_share(nullptr, 3, 1, &events, &total), 0.0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(total, 0);
  const double zeros[] = {0, 0};
  EXPECT_EQ(gx::event_share(zeros, 2, 1, nullptr, nullptr), 0.0);
  // An event level outside the cells counts no events.
  EXPECT_EQ(gx::event_share(counts, 3, 3, &events, &total), 0.0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(total, 8);
}

TEST(RankedList, SameOrderFromEveryInsertionOrder) {
  std::array<int, 3> order = {0, 1, 2};
  int permutations = 0;
  do {
    Leaves l;
    TreeNode* leaves[3] = {l.leaf(7, 5, 5), l.leaf(3, 8, 2), l.leaf(2, 1, 1)};
    TreeNode* head = nullptr;
    for (int i : order) gx::insert_leaf_by_event_share(leaves[i], &head, 2, 1);
    EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{3, 2, 7}));
    expect_consistent(head);
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 6);
}

TEST(RankedList, InsertReturnsSuccessor) {
  Leaves l;
  TreeNode* head = nullptr;
  TreeNode* a = l.leaf(1, 1, 1);
  EXPECT_EQ(gx::insert_leaf_by_event_share(a, &head, 2, 1), nullptr);
  EXPECT_EQ(head, a);
  TreeNode* b = l.leaf(2, 9, 1);
  EXPECT_EQ(gx::insert_leaf_by_event_share(b, &head, 2, 1), a);
  EXPECT_EQ(head, b);
  // No training array, or a weight of 0: share 0, after every positive share.
  TreeNode* c = l.leaf(0, 0, 0);
  TreeNode* d = l.leaf(0, 0, 0);
  d->train_sums = nullptr;
  gx::insert_leaf_by_event_share(c, &head, 2, 1);
  gx::insert_leaf_by_event_share(d, &head, 2, 1);
  EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{2, 1, 0, 0}));
  EXPECT_EQ(head->next_ranked->next_ranked, c);
}

TEST(RankedList, InsertingTwiceKeepsAList) {
  Leaves l;
  TreeNode* head = nullptr;
  TreeNode* a = l.leaf(1, 8, 2);
  TreeNode* b = l.leaf(2, 5, 5);
  TreeNode* c = l.leaf(3, 1, 9);
  for (TreeNode* n : {a, b, c}) gx::insert_leaf_by_event_share(n, &head, 2, 1);
  // Re-inserting the head, a middle leaf and the last leaf.
  for (TreeNode* n : {a, b, c}) {
    gx::insert_leaf_by_event_share(n, &head, 2, 1);
    EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{1, 2, 3}));
    expect_consistent(head);
  }
}

TEST(RankedList, Unlink) {
  Leaves l;
  TreeNode* head = nullptr;
  TreeNode* a = l.leaf(1, 8, 2);
  TreeNode* b = l.leaf(2, 5, 5);
  TreeNode* c = l.leaf(3, 1, 9);
  for (TreeNode* n : {a, b, c}) gx::insert_leaf_by_event_share(n, &head, 2, 1);

  gx::unlink_ranked_leaf(b, &head);  // middle
  EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(b->next_ranked, nullptr);
  EXPECT_EQ(b->prev_ranked, nullptr);
  expect_consistent(head);

  // A leaf that is not in the list (no predecessor, not the head): the
  // list stays as it is.
  TreeNode* stray = l.leaf(9, 1, 1);
  gx::unlink_ranked_leaf(stray, &head);
  gx::unlink_ranked_leaf(b, &head);
  EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{1, 3}));

  gx::unlink_ranked_leaf(a, &head);  // head
  EXPECT_EQ(head, c);
  expect_consistent(head);
  gx::unlink_ranked_leaf(c, &head);  // last one
  EXPECT_EQ(head, nullptr);
}

TEST(RankedList, UnlinkingTheRootTwiceAtGrowthStart) {
  // The root is stored as the list's head when the model is made; the grower
  // unlinks it, and the release visitor later unlinks it again.
  Leaves l;
  TreeNode* root = l.leaf(127, 0, 0);
  TreeNode* head = root;
  gx::unlink_ranked_leaf(root, &head);
  EXPECT_EQ(head, nullptr);
  TreeNode* child = l.leaf(5, 1, 1);
  gx::insert_leaf_by_event_share(child, &head, 2, 1);
  gx::unlink_ranked_leaf(root, &head);
  EXPECT_EQ(head, child);
}

TEST(RankedList, BuildMatchesInsertionAndSortedOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    const int n = 1 + static_cast<int>(rng() % 12);
    std::vector<measures_test::LeafCounts> leaves;
    for (int i = 0; i < n; ++i) {
      leaves.push_back({{static_cast<double>(rng() % 4), static_cast<double>(rng() % 4)}});
    }
    measures_test::FakeTree tree(2, 1);
    tree.build(leaves);
    TreeNode* built = nullptr;
    gx::build_leaf_ranking(tree.root(), &built, 2, 1);
    const std::vector<std::int32_t> built_keys = keys_of(built);
    expect_consistent(built);

    // Reference: sort by share descending, key ascending.
    std::vector<std::pair<double, std::int32_t>> ref;
    for (int i = 0; i < n; ++i) {
      const double e = leaves[static_cast<std::size_t>(i)].train[1];
      const double w = e + leaves[static_cast<std::size_t>(i)].train[0];
      ref.push_back({w > 0 ? e / w : 0.0, i});
    }
    std::sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    });
    std::vector<std::int32_t> ref_keys;
    for (const auto& r : ref) ref_keys.push_back(r.second);
    EXPECT_EQ(built_keys, ref_keys);

    // Incremental insertion in a random order gives the same list.
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    TreeNode* head = nullptr;
    for (int i : order) {
      gx::unlink_ranked_leaf(tree.leaf(static_cast<std::size_t>(i)), &built);
    }
    EXPECT_EQ(built, nullptr);
    for (int i : order) {
      gx::insert_leaf_by_event_share(tree.leaf(static_cast<std::size_t>(i)), &head, 2, 1);
    }
    EXPECT_EQ(keys_of(head), ref_keys);

    // Without items or skips, lift equals the event rate, for every depth.
    for (double depth : {0.5, 1.0, 3.0, 7.5, 100.0}) {
      for (DataRole role : {DataRole::ROLE_TRAINING, DataRole::ROLE_VALIDATION}) {
        EXPECT_EQ(gx::lift_at_depth(nullptr, nullptr, 0, nullptr, 0, head, 2, 1, depth, role),
                  gx::event_rate_at_depth(head, 2, 1, depth, role));
      }
    }
  }
}

// Leaves taken in one merge land where one insertion after another puts
// them: new leaves and leaves already listed, shares that tie, leaves
// without weight, a batch ahead of, inside and after the list.
TEST(RankedList, MergeGivesWhatInsertionOneByOneGives) {
  std::mt19937 rng(29);
  for (int round = 0; round < 200; ++round) {
    Leaves one_by_one, merged;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const double events = static_cast<double>(rng() % 4);
      const double others = static_cast<double>(rng() % 4);
      one_by_one.leaf(i, events, others);
      merged.leaf(i, events, others);
    }
    TreeNode* head_a = nullptr;
    TreeNode* head_b = nullptr;
    for (int i = 0; i < n; ++i) {
      if (rng() % 2 == 0) continue;
      gx::insert_leaf_by_event_share(&one_by_one.nodes[static_cast<std::size_t>(i)], &head_a, 2, 1);
      gx::insert_leaf_by_event_share(&merged.nodes[static_cast<std::size_t>(i)], &head_b, 2, 1);
    }
    // Some leaves, each once, in a random order.
    std::vector<int> batch(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) batch[static_cast<std::size_t>(i)] = i;
    std::shuffle(batch.begin(), batch.end(), rng);
    batch.resize(rng() % (batch.size() + 1));
    for (int i : batch) {
      gx::insert_leaf_by_event_share(&one_by_one.nodes[static_cast<std::size_t>(i)], &head_a, 2, 1);
    }
    ASSERT_TRUE(gx::ranked_list_in_order(head_b, 2, 1));
    TreeNode* first = nullptr;
    TreeNode* last = nullptr;
    for (int i : batch) {
      TreeNode* leaf = &merged.nodes[static_cast<std::size_t>(i)];
      gx::unlink_ranked_leaf(leaf, &head_b);
      (last != nullptr ? last->next_ranked : first) = leaf;
      last = leaf;
    }
    gx::merge_ranked_leaves(first, static_cast<std::int64_t>(batch.size()), &head_b, 2, 1);
    EXPECT_EQ(keys_of(head_b), keys_of(head_a)) << "round " << round;
    expect_consistent(head_b);
    EXPECT_TRUE(gx::ranked_list_in_order(head_b, 2, 1));
  }
}

// The merge's condition: a list whose leaves are out of their order, or
// whose share is no number, is not in order (its leaves go in one by one).
TEST(RankedList, InOrderNeedsNumbersAndTheListsOrder) {
  Leaves l;
  TreeNode* high = l.leaf(0, 3, 1);
  TreeNode* low = l.leaf(1, 1, 3);
  TreeNode* tie = l.leaf(2, 1, 3);
  TreeNode* head = nullptr;
  EXPECT_TRUE(gx::ranked_list_in_order(head, 2, 1));
  for (TreeNode* n : {low, high, tie}) gx::insert_leaf_by_event_share(n, &head, 2, 1);
  EXPECT_EQ(keys_of(head), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_TRUE(gx::ranked_list_in_order(head, 2, 1));
  // The tie the other way round.
  gx::unlink_ranked_leaf(low, &head);
  gx::link_ranked_leaf_after(low, &head, tie);
  EXPECT_FALSE(gx::ranked_list_in_order(head, 2, 1));
  gx::unlink_ranked_leaf(low, &head);
  gx::link_ranked_leaf_after(low, &head, high);
  EXPECT_TRUE(gx::ranked_list_in_order(head, 2, 1));
  l.counts[1][1] = std::nan("");
  EXPECT_FALSE(gx::ranked_list_in_order(head, 2, 1));
}

TEST(EventRate, AtDepth) {
  Leaves l;
  TreeNode* head = nullptr;
  for (TreeNode* n : {l.leaf(1, 8, 2), l.leaf(2, 5, 5), l.leaf(3, 1, 9)}) {
    gx::insert_leaf_by_event_share(n, &head, 2, 1);
  }
  const auto rate = [&](double depth) {
    return gx::event_rate_at_depth(head, 2, 1, depth, DataRole::ROLE_TRAINING);
  };
  EXPECT_DOUBLE_EQ(rate(15), 0.7);
  EXPECT_DOUBLE_EQ(rate(30), 14.0 / 30);
  EXPECT_DOUBLE_EQ(rate(40), 14.0 / 40);
  EXPECT_EQ(rate(10), 0.8);  // the first leaf reaches the depth exactly
  EXPECT_TRUE(gx::is_missing(rate(0)));
  EXPECT_TRUE(gx::is_missing(rate(-3)));
  EXPECT_EQ(gx::event_rate_at_depth(nullptr, 2, 1, 5, DataRole::ROLE_TRAINING), 0.0);
}

TEST(EventRate, ValidationFallsBackToTraining) {
  Leaves l;
  TreeNode* a = l.leaf(1, 8, 2);
  TreeNode* b = l.leaf(2, 5, 5);
  double valid_a[] = {0, 10};
  a->valid_sums = valid_a;  // all events in validation
  TreeNode* head = nullptr;
  gx::insert_leaf_by_event_share(a, &head, 2, 1);
  gx::insert_leaf_by_event_share(b, &head, 2, 1);
  // a counts 10 of 10 (validation), b 5 of 10 (training): depth 20 gives 0.75.
  EXPECT_DOUBLE_EQ(gx::event_rate_at_depth(head, 2, 1, 20, DataRole::ROLE_VALIDATION), 0.75);
  EXPECT_DOUBLE_EQ(gx::event_rate_at_depth(head, 2, 1, 20, DataRole::ROLE_TEST), 13.0 / 20);
}

TEST(NodeEventRate, SingleNodeAndRoleFallback) {
  Leaves l;
  TreeNode* node = l.leaf(1, 5, 15);
  EXPECT_EQ(gx::node_event_rate_at_depth(node, 2, 1, 10, DataRole::ROLE_TRAINING), 0.25);
  EXPECT_EQ(gx::node_event_rate_at_depth(node, 2, 1, 40, DataRole::ROLE_TRAINING), 5.0 / 40);
  EXPECT_TRUE(gx::is_missing(gx::node_event_rate_at_depth(node, 2, 1, 0, DataRole::ROLE_TEST)));
  // Test falls back to validation before training.
  double valid[] = {2, 2};
  node->valid_sums = valid;
  EXPECT_EQ(gx::node_event_rate_at_depth(node, 2, 1, 1, DataRole::ROLE_TEST), 0.5);
  // A split node sums its rows.
  TreeNode split{};
  double rows[] = {3, 1, 1, 3};
  split.child_count = 2;
  split.train_sums = rows;
  EXPECT_EQ(gx::node_event_rate_at_depth(&split, 2, 1, 4, DataRole::ROLE_TRAINING), 0.5);
  split.train_sums = nullptr;
  EXPECT_EQ(gx::node_event_rate_at_depth(&split, 2, 1, 4, DataRole::ROLE_TRAINING), 0.0);
}

TEST(Lift, ItemMergedByShare) {
  Leaves l;
  TreeNode* head = nullptr;
  gx::insert_leaf_by_event_share(l.leaf(1, 8, 2), &head, 2, 1);
  gx::insert_leaf_by_event_share(l.leaf(2, 5, 5), &head, 2, 1);
  const double item[] = {8, 12};  // share 0.6, weight 20
  const double* items[] = {item};
  const auto lift = [&](double depth) {
    return gx::lift_at_depth(items, nullptr, 1, nullptr, 0, head, 2, 1, depth,
                             DataRole::ROLE_TRAINING);
  };
  // 0.8 leaf, then the item, then the 0.5 leaf.
  EXPECT_DOUBLE_EQ(lift(30), 20.0 / 30);
  EXPECT_DOUBLE_EQ(lift(25), (8.0 + 12.0 * 15 / 20) / 25);
  EXPECT_DOUBLE_EQ(lift(40), 25.0 / 40);
  EXPECT_DOUBLE_EQ(gx::lift_at_depth_checked(items, nullptr, 1, nullptr, 0, head, 2, 1, 30,
                                             DataRole::ROLE_TRAINING),
                   20.0 / 30);
}

TEST(Lift, LaterHigherItemWaitsForTheEnd) {
  Leaves l;
  TreeNode* head = nullptr;
  gx::insert_leaf_by_event_share(l.leaf(1, 8, 2), &head, 2, 1);
  gx::insert_leaf_by_event_share(l.leaf(2, 5, 5), &head, 2, 1);
  const double item_a[] = {4, 6};  // 0.6
  const double item_b[] = {1, 9};  // 0.9
  const double* items[] = {item_a, item_b};
  const std::int32_t rows[] = {1, 1};
  // 0.8, 0.6, 0.5, then 0.9: depth 35 takes half of the 0.9 item.
  EXPECT_DOUBLE_EQ(gx::lift_at_depth(items, rows, 2, nullptr, 0, head, 2, 1, 35,
                                     DataRole::ROLE_TRAINING),
                   (8 + 6 + 5 + 4.5) / 35);
  // A row count of 0 makes an item weightless.
  const std::int32_t no_rows[] = {0, 1};
  EXPECT_DOUBLE_EQ(gx::lift_at_depth(items, no_rows, 2, nullptr, 0, head, 2, 1, 25,
                                     DataRole::ROLE_TRAINING),
                   (8 + 5 + 4.5) / 25);
}

TEST(Lift, EmptyListSkippedLeavesAndItemRows) {
  Leaves l;
  TreeNode* head = nullptr;
  TreeNode* best = l.leaf(1, 8, 2);
  gx::insert_leaf_by_event_share(best, &head, 2, 1);
  gx::insert_leaf_by_event_share(l.leaf(2, 5, 5), &head, 2, 1);
  // An item of two rows (a collapsed node with two children): 3 of 10.
  const double node_rows[] = {5, 1, 2, 2};
  const double* items[] = {node_rows};
  const std::int32_t row_counts[] = {2};
  EXPECT_DOUBLE_EQ(gx::lift_at_depth(items, row_counts, 1, nullptr, 0, nullptr, 2, 1, 5,
                                     DataRole::ROLE_TRAINING),
                   0.3);
  // Skipping the best leaf: the item (0.3) goes after the 0.5 leaf.
  const TreeNode* skipped[] = {best};
  EXPECT_DOUBLE_EQ(gx::lift_at_depth(items, row_counts, 1, skipped, 1, head, 2, 1, 15,
                                     DataRole::ROLE_TRAINING),
                   (5 + 1.5) / 15);
  // Items announced but not given: none are taken.
  EXPECT_DOUBLE_EQ(gx::lift_at_depth(nullptr, nullptr, 3, nullptr, 0, head, 2, 1, 10,
                                     DataRole::ROLE_TRAINING),
                   0.8);
  EXPECT_TRUE(gx::is_missing(gx::lift_at_depth(items, row_counts, 1, nullptr, 0, head, 2, 1, 0,
                                               DataRole::ROLE_TRAINING)));
}

TEST(RankedPrefix, TotalsUpToTheNode) {
  Leaves l;
  TreeNode* head = nullptr;
  TreeNode* a = l.leaf(1, 8, 2);
  TreeNode* b = l.leaf(2, 5, 5);
  TreeNode* c = l.leaf(3, 1, 9);
  for (TreeNode* n : {a, b, c}) gx::insert_leaf_by_event_share(n, &head, 2, 1);
  TreeNode* probe = l.leaf(0, 6, 4);  // share 0.6: after a, before b
  double events = 0, weight = 0;
  EXPECT_EQ(gx::ranked_prefix_totals(probe, head, 2, 1, &events, &weight), a);
  EXPECT_EQ(events, 14);
  EXPECT_EQ(weight, 20);
  TreeNode* top = l.leaf(0, 10, 0);
  EXPECT_EQ(gx::ranked_prefix_totals(top, head, 2, 1, &events, &weight), nullptr);
  EXPECT_EQ(events, 10);
}

}  // namespace
