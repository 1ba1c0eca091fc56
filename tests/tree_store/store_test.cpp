// Tree store: node keys, lookups by key, freeing, the child-count limits and
// every operation under an exhausted pool.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tree_helpers.h"

namespace {

using gx::TreeNode;
using treetest::child_keys;
using treetest::list_length;
using treetest::TreeTest;

class StoreTest : public TreeTest {};

// One step of the key scenario: what it does, and what it must show.
struct KeyStep {
  std::string what;
  std::function<std::vector<std::int32_t>(TreeNode*& handle)> run;
  std::vector<std::int32_t> expected;
};

// Splits a leaf into two with one cut.
TreeNode* split_in_two(TreeNode* leaf) {
  const double cut[] = {0.5};
  return gx::split_leaf_interval(leaf, {}, 0, 0, cut);
}

TEST_F(StoreTest, NodeKeysFollowTheRegistryAndFreeListOrder) {
  TreeNode* handle = make_tree();
  const std::vector<KeyStep> steps = {
      {"new tree: leaf count, root key, child index, free leaves, free splits",
       [](TreeNode*& h) {
         return std::vector<std::int32_t>{gx::tree_leaf_count(h), h->registry_index,
                                          h->child_index, list_length(h->tree->free_leaves),
                                          list_length(h->tree->free_splits)};
       },
       {1, 127, 0, 127, 64}},
      {"three-way root split: split key, child keys, leaf count, root through old handle",
       [](TreeNode*& h) {
         const double cuts[] = {1.0, 3.0};
         TreeNode* s = gx::split_leaf_interval(h, {}, 0, 0, cuts);
         std::vector<std::int32_t> out{s->registry_index};
         for (std::int32_t k : child_keys(s)) out.push_back(k);
         out.push_back(gx::tree_leaf_count(h));
         out.push_back(gx::tree_root(h) == s ? 1 : 0);
         return out;
       },
       {63, 126, 125, 127, 3, 1}},
      {"collapsing the root: new root key, no count arrays, leaf count",
       [](TreeNode*& h) {
         TreeNode* leaf = gx::replace_subtree_with_leaf(gx::tree_root(h));
         return std::vector<std::int32_t>{
             leaf->registry_index, gx::tree_root(h) == leaf ? 1 : 0,
             leaf->train_sums == nullptr && leaf->valid_sums == nullptr &&
                     leaf->test_sums == nullptr
                 ? 1
                 : 0,
             gx::tree_leaf_count(h)};
       },
       {124, 1, 1, 1}},
      {"the next leaf taken is the last one freed",
       [](TreeNode*& h) {
         TreeNode* s = split_in_two(gx::tree_root(h));
         return std::vector<std::int32_t>{s->children[0]->registry_index,
                                          s->children[1]->registry_index};
       },
       {127, 124}},
  };
  for (const KeyStep& step : steps) {
    EXPECT_EQ(step.run(handle), step.expected) << step.what;
  }
}

TEST_F(StoreTest, TakingTheLastFreeLeafGrowsASecondSlab) {
  TreeNode* root = make_tree();
  // Split the deepest last child again and again: each split takes one leaf.
  TreeNode* leaf = root;
  std::int32_t taken = 0;
  TreeNode* last = nullptr;
  while (taken < 127) {
    TreeNode* s = split_in_two(leaf);
    ASSERT_NE(s, nullptr);
    last = s->children[0];
    leaf = s->children[1];
    ++taken;
  }
  EXPECT_EQ(last->registry_index, 0);
  EXPECT_EQ(root->tree->leaf_count, 256);
  EXPECT_EQ(list_length(root->tree->free_leaves), 128);
  EXPECT_EQ(treetest::slab_count(root->tree->leaf_slabs), 2);
  TreeNode* s = split_in_two(leaf);
  EXPECT_EQ(s->children[0]->registry_index, 255);
  EXPECT_EQ(gx::tree_leaf_count(root), 129);
}

// A chain of splits that takes some 20,000 leaves: the keys come in the
// registry's steps as ever (each step's records handed out from its last
// key down), while the records lie in a few slabs, each twice the one
// before up to about 1 MiB, and every record of the registry lies in one of
// them.
TEST_F(StoreTest, ALargeTreeTakesItsRecordsFromFewGrowingSlabs) {
  TreeNode* root = make_tree();
  // The i-th record of a form taken (from 0): the registry's steps of
  // `step` records, each handed out from its last key down.
  auto key_of = [](std::int32_t i, std::int32_t step) { return step * (i / step) + step - 1 - i % step; };
  EXPECT_EQ(root->registry_index, key_of(0, gx::kLeafSlabCapacity));
  TreeNode* leaf = root;
  constexpr std::int32_t kSplits = 20000;
  for (std::int32_t j = 0; j < kSplits; ++j) {
    TreeNode* s = split_in_two(leaf);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->registry_index, key_of(j, gx::kSplitSlabCapacity)) << j;
    ASSERT_EQ(s->children[0]->registry_index, key_of(j + 1, gx::kLeafSlabCapacity)) << j;
    leaf = s->children[1];
  }
  const gx::TreeHeader* t = root->tree;
  struct Form {
    const gx::NodeSlab* newest;
    TreeNode* const* registry;
    std::int32_t count;
    std::int32_t first;
  };
  for (const Form& f : {Form{t->leaf_slabs, t->leaf_registry, t->leaf_count, gx::kLeafSlabCapacity},
                        Form{t->split_slabs, t->split_registry, t->split_count, gx::kSplitSlabCapacity}}) {
    std::vector<const gx::NodeSlab*> slabs;
    for (const gx::NodeSlab* slab = f.newest; slab != nullptr; slab = slab->next) slabs.insert(slabs.begin(), slab);
    ASSERT_LE(slabs.size(), 10u);
    std::int64_t room = 0;
    for (std::size_t k = 0; k < slabs.size(); ++k) {
      const std::int32_t capacity = slabs[k]->capacity;
      EXPECT_LE(static_cast<std::size_t>(capacity) * sizeof(TreeNode), std::size_t{1} << 20);
      if (k == 0) {
        EXPECT_EQ(capacity, f.first);
      } else {
        const std::int32_t before = slabs[k - 1]->capacity;
        EXPECT_TRUE(capacity == 2 * before || capacity == before) << k;
      }
      room += capacity;
    }
    EXPECT_GE(room, f.count);
    for (std::int32_t key = 0; key < f.count; ++key) {
      const auto at = reinterpret_cast<std::uintptr_t>(f.registry[key]);
      bool inside = false;
      for (const gx::NodeSlab* slab : slabs) {
        const auto first = reinterpret_cast<std::uintptr_t>(slab->block);
        inside = inside || (at >= first && at < first + static_cast<std::uintptr_t>(slab->used) *
                                                            (sizeof(TreeNode) + 4 * sizeof(TreeNode*)));
      }
      ASSERT_TRUE(inside) << key;
    }
  }
  EXPECT_EQ(treetest::accounted_blocks(root), treetest::pool_blocks(root));
}

// Room reserved ahead for a tree of known size: the same keys in the same
// order as a tree grown without it, the records carved from the one slab
// per form the reserve made (a reserve the newest slab covers makes none;
// one too small is followed by slabs of at most about 1 MiB), and a reserve
// whose block cannot be had leaves the keys to come as they were.
TEST_F(StoreTest, ReservedRoomKeepsTheKeysAndTakesOneSlabPerForm) {
  constexpr std::int32_t kSplits = 3000;
  // The keys of a chain of splits: per split, the split record's and its
  // two children's.
  auto chain = [](TreeNode* root) {
    std::vector<std::int32_t> keys;
    TreeNode* leaf = root;
    for (std::int32_t j = 0; j < kSplits; ++j) {
      TreeNode* s = split_in_two(leaf);
      if (s == nullptr) return keys;
      keys.insert(keys.end(), {s->registry_index, s->children[0]->registry_index, s->children[1]->registry_index});
      leaf = s->children[1];
    }
    return keys;
  };
  TreeNode* plain = make_tree();
  const std::vector<std::int32_t> want = chain(plain);
  ASSERT_EQ(want.size(), 3u * kSplits);
  const std::int32_t leaves = plain->tree->leaf_count;
  const std::int32_t splits = plain->tree->split_count;
  struct Case {
    const char* what;
    double share;  // of the records the chain makes, reserved
    bool fails;
  };
  const Case cases[] = {{"all", 1.0, false}, {"a third", 1.0 / 3, false}, {"none", 0.0, false},
                        {"a failed block", 1.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeNode* root = make_tree();
    gx::TreeHeader* t = root->tree;
    const auto more = [&](std::int32_t total, std::int32_t now) {
      return static_cast<std::int32_t>(c.share * (total - now));
    };
    const std::int32_t more_leaves = more(leaves, t->leaf_count);
    const std::int32_t more_splits = more(splits, t->split_count);
    const std::int32_t slabs_before = treetest::slab_count(t->leaf_slabs);
    if (c.fails) host::faults().alloc.arm(1, "regtree pool");
    EXPECT_EQ(gx::reserve_tree_records(t, more_leaves, more_splits), !c.fails);
    host::faults().alloc.disarm();
    if (!c.fails && c.share > 0) {
      EXPECT_EQ(treetest::slab_count(t->leaf_slabs), slabs_before + 1);
      EXPECT_EQ(t->leaf_slabs->capacity, more_leaves);
      EXPECT_EQ(t->split_slabs->capacity, more_splits);
      // Covered by the newest slab now: nothing more is made.
      EXPECT_TRUE(gx::reserve_tree_records(t, more_leaves, more_splits));
      EXPECT_EQ(treetest::slab_count(t->leaf_slabs), slabs_before + 1);
    }
    EXPECT_EQ(chain(root), want);
    EXPECT_EQ(t->leaf_count, leaves);
    EXPECT_EQ(t->split_count, splits);
    if (c.share == 1.0 && !c.fails) {
      // Every record the chain made came from the reserved slabs.
      EXPECT_EQ(treetest::slab_count(t->leaf_slabs), slabs_before + 1);
      EXPECT_EQ(t->leaf_slabs->used, more_leaves);
      EXPECT_EQ(t->split_slabs->used, more_splits);
    }
    if (c.share < 1.0 || c.fails) {
      // The slabs after a reserve too small are of the usual sizes.
      for (const gx::NodeSlab* slab : {t->leaf_slabs, t->split_slabs}) {
        EXPECT_LE(static_cast<std::size_t>(slab->capacity) * sizeof(TreeNode), std::size_t{1} << 20);
      }
    }
    EXPECT_EQ(treetest::accounted_blocks(root), treetest::pool_blocks(root));
  }
}

// The records in the tree of one form (leaves, or split nodes).
std::vector<TreeNode*> records_in_tree(TreeNode* any, bool leaves) {
  std::vector<TreeNode*> out;
  const auto collect = [](TreeNode* node, void* data) -> std::int32_t {
    static_cast<std::vector<TreeNode*>*>(data)->push_back(node);
    return 0;
  };
  if (leaves) {
    gx::for_each_leaf(any, &out, collect);
  } else {
    gx::for_each_split_node(any, &out, collect);
  }
  return out;
}

// Splits a leaf picked at random into 1 to 7 children (past the room kept
// after a split record, too).
TreeNode* split_at_random(TreeNode* any, std::mt19937& rng) {
  const std::vector<TreeNode*> leaves = records_in_tree(any, true);
  TreeNode* leaf = leaves[rng() % leaves.size()];
  return gx::split_leaf(leaf, static_cast<std::uint8_t>(1 + rng() % 7), {});
}

// The keys worked out without records against the keys the store hands
// out: trees grown at random and cut back at random (free lists of every
// length and order, records freed in and out of slab order), read from the
// tree itself and from its copy with its free lists turned back (as the
// serial order's replay reads a starting tree), then split at random past
// several registry steps.
TEST_F(StoreTest, WorkedOutKeysAreTheOnesTheStoreHandsOut) {
  std::mt19937 rng(20261218);
  for (std::int32_t trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    TreeNode* source = make_tree();
    const std::int32_t grown = static_cast<std::int32_t>(rng() % 400);
    for (std::int32_t i = 0; i < grown; ++i) ASSERT_NE(split_at_random(source, rng), nullptr);
    const std::int32_t cuts = trial % 3 == 0 ? 0 : static_cast<std::int32_t>(rng() % 6);
    for (std::int32_t i = 0; i < cuts; ++i) {
      const std::vector<TreeNode*> splits = records_in_tree(source, false);
      if (splits.empty()) break;
      ASSERT_NE(gx::replace_subtree_with_leaf(splits[rng() % splits.size()]), nullptr);
    }
    TreeNode* copy = adopt(gx::clone_tree(source, nullptr, nullptr));
    ASSERT_NE(copy, nullptr);
    gx::reverse_free_lists(copy->tree);
    for (TreeNode* tree : {source, copy}) {
      gx::StoreKeys keys(tree->tree);
      const std::int32_t splits = 1 + static_cast<std::int32_t>(rng() % 700);
      for (std::int32_t i = 0; i < splits; ++i) {
        const std::vector<TreeNode*> leaves = records_in_tree(tree, true);
        TreeNode* leaf = leaves[rng() % leaves.size()];
        const std::int32_t key = leaf->registry_index;
        const auto n = static_cast<std::uint8_t>(1 + rng() % 7);
        // Worked out before the split: the records read are then still
        // free, as in a copy no one splits.
        std::vector<std::int32_t> want{keys.take(false)};
        for (std::int32_t c = 0; c + 1 < n; ++c) want.push_back(keys.take(true));
        want.push_back(key);
        TreeNode* s = gx::split_leaf(leaf, n, {});
        ASSERT_NE(s, nullptr);
        std::vector<std::int32_t> got{s->registry_index};
        for (std::int32_t c = 0; c < n; ++c) got.push_back(s->children[c]->registry_index);
        ASSERT_EQ(got, want) << "split " << i;
      }
      EXPECT_EQ(keys.registered(true), tree->tree->leaf_count);
      EXPECT_EQ(keys.registered(false), tree->tree->split_count);
      EXPECT_EQ(keys.in_use(true), tree->tree->leaves_in_use);
      EXPECT_EQ(keys.in_use(false), tree->tree->splits_in_use);
    }
  }
}

// A registry that cannot take another step gives no key, as the store
// makes no record then; the other form goes on.
TEST_F(StoreTest, WorkedOutKeysEndWhereTheRegistryIsFull) {
  gx::TreeHeader full{};
  full.leaf_count = std::numeric_limits<std::int32_t>::max() - gx::kLeafSlabCapacity + 1;
  gx::StoreKeys keys(&full);
  EXPECT_EQ(keys.take(true), -1);
  EXPECT_EQ(keys.take(false), gx::kSplitSlabCapacity - 1);
  EXPECT_EQ(keys.registered(false), gx::kSplitSlabCapacity);
  EXPECT_EQ(keys.in_use(false), 1);
  // The step that still fits is handed out, and the take that empties it
  // cannot grow the list again.
  full.leaf_count = std::numeric_limits<std::int32_t>::max() - gx::kLeafSlabCapacity;
  gx::StoreKeys last(&full);
  for (std::int32_t i = 1; i < gx::kLeafSlabCapacity; ++i) {
    ASSERT_EQ(last.take(true), std::numeric_limits<std::int32_t>::max() - i);
  }
  EXPECT_EQ(last.take(true), -1);
}

TEST_F(StoreTest, SplitIntoOneChildKeepsTheOldRecord) {
  TreeNode* root = make_tree();
  TreeNode* s = gx::split_leaf_interval(root, {}, 4, 0, {});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->child_count, 1);
  EXPECT_EQ(s->children[0], root);
  EXPECT_EQ(s->split_values, nullptr);
  EXPECT_EQ(s->value_count, 0);
  EXPECT_EQ(gx::tree_leaf_count(root), 1);
  EXPECT_EQ(root->parent, s);
  EXPECT_EQ(root->depth, 1);
}

TEST_F(StoreTest, SplitsSetKindValuesAndMissingChild) {
  TreeNode* root = make_tree();
  const double means[] = {1.5, 2.5};
  const double cuts[] = {2.0, 4.0};
  TreeNode* s = gx::split_leaf_interval(root, means, 7, 1, cuts);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->child_count, 4);
  EXPECT_EQ(s->missing_child, 3);
  EXPECT_EQ(s->split_kind, gx::SPLIT_INTERVAL);
  EXPECT_EQ(s->split_input, 7);
  EXPECT_EQ(gx::interval_cuts(s)[1], 4.0);
  EXPECT_EQ(s->children[0]->predicted_mean, 1.5);
  EXPECT_EQ(s->children[1]->predicted_mean, 2.5);
  EXPECT_EQ(s->children[2]->predicted_mean, 0.0);

  const std::int32_t bounds[] = {3};
  TreeNode* o = gx::split_leaf_ordinal(s->children[0], {}, 2, bounds);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->child_count, 2);
  EXPECT_EQ(o->split_kind, gx::SPLIT_ORDINAL);
  EXPECT_EQ(o->depth, 1);
  EXPECT_EQ(s->children[0], o);

  const std::uint8_t map[] = {1, 0, 254, 255, 1};
  TreeNode* nm = gx::split_leaf_nominal(s->children[1], {}, 3, 2, map);
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(nm->value_count, 5);
  EXPECT_EQ(gx::nominal_map(nm)[2], 254);

  // Lists {2, 0}, {1, 2}: level 2 named twice ends in the later list; the
  // level no list names (3) goes to the extra last child.
  const std::int32_t first[] = {2, 0};
  const std::int32_t second[] = {1, 2};
  const std::span<const std::int32_t> lists[] = {first, second};
  TreeNode* nl = gx::split_leaf_nominal_lists(s->children[2], {}, 5, 4, lists);
  ASSERT_NE(nl, nullptr);
  EXPECT_EQ(nl->child_count, 3);
  const auto m = gx::nominal_map(nl);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()),
            (std::vector<std::uint8_t>{0, 1, 1, 2}));
}

TEST_F(StoreTest, ChildCountLimitsRefuseWithTheTreeUnchanged) {
  TreeNode* root = make_tree();
  const std::vector<double> cuts254(254, 1.0);
  const std::vector<double> cuts255(255, 1.0);
  const std::vector<std::int32_t> bounds255(255, 1);
  const std::vector<std::int32_t> level_list{0};
  const std::vector<std::span<const std::int32_t>> lists255(255, level_list);
  const std::int32_t out_of_range[] = {4};
  const std::span<const std::int32_t> bad_lists[] = {out_of_range};
  const std::uint8_t map[] = {0};
  struct Refusal {
    const char* what;
    std::function<TreeNode*()> split;
  };
  const std::vector<Refusal> refusals = {
      {"interval 254 cuts with a missing child",
       [&] { return gx::split_leaf_interval(root, {}, 0, 1, cuts254); }},
      {"interval 255 cuts", [&] { return gx::split_leaf_interval(root, {}, 0, 0, cuts255); }},
      {"ordinal 255 boundaries", [&] { return gx::split_leaf_ordinal(root, {}, 0, bounds255); }},
      {"nominal with no child", [&] { return gx::split_leaf_nominal(root, {}, 0, 0, map); }},
      {"split_leaf with no child", [&] { return gx::split_leaf(root, 0, {}); }},
      {"255 lists", [&] { return gx::split_leaf_nominal_lists(root, {}, 0, 1, lists255); }},
      {"list level beyond the level count",
       [&] { return gx::split_leaf_nominal_lists(root, {}, 0, 4, bad_lists); }},
      {"no leaf", [&] { return gx::split_leaf(nullptr, 2, {}); }},
      {"a free record", [&] { return gx::split_leaf(root->tree->free_leaves, 2, {}); }},
  };
  const std::int64_t blocks = treetest::pool_blocks(root);
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.split(), nullptr) << r.what;
    EXPECT_EQ(gx::tree_root(root), root) << r.what;
    EXPECT_EQ(gx::tree_leaf_count(root), 1) << r.what;
    EXPECT_EQ(root->tree->splits_in_use, 0) << r.what;
    EXPECT_EQ(treetest::pool_blocks(root), blocks) << r.what;
  }
  // The largest counts are accepted: 254 cuts without the flag give 255
  // children, 253 with it.
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts254);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->child_count, 255);
  EXPECT_EQ(gx::tree_leaf_count(root), 255);
}

TEST_F(StoreTest, NodeByIndexChecksRangeAndState) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);
  TreeNode* freed = s->children[0];
  const std::int32_t freed_key = freed->registry_index;
  EXPECT_EQ(gx::node_by_index(root, 1, freed_key), freed);
  EXPECT_EQ(gx::node_by_index(root, 0, 63), s);
  gx::free_subtree(&s->children[0]);
  EXPECT_EQ(s->children[0], nullptr);
  struct Lookup {
    std::uint8_t leaf;
    std::int32_t index;
    TreeNode* expected;
  };
  const std::vector<Lookup> lookups = {
      {1, freed_key, nullptr},  // freed
      {1, 128, nullptr},        // index equal to the count
      {1, 1 << 30, nullptr},
      {1, -1, nullptr},
      {0, 64, nullptr},
      {0, -5, nullptr},
      {0, 62, nullptr},  // never taken: free
      {1, 127, root},
      {0, 63, s},
  };
  for (const Lookup& l : lookups) {
    EXPECT_EQ(gx::node_by_index(root, l.leaf, l.index), l.expected)
        << int(l.leaf) << " " << l.index;
  }
  EXPECT_EQ(gx::node_by_index(nullptr, 1, 0), nullptr);
  EXPECT_EQ(gx::tree_leaf_count(root), 2);
}

TEST_F(StoreTest, FreeSubtreeReturnsEveryDescendant) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);
  TreeNode* inner = split_in_two(s->children[1]);
  split_in_two(inner->children[0]);
  EXPECT_EQ(gx::tree_leaf_count(root), 5);
  EXPECT_EQ(root->tree->splits_in_use, 3);
  const std::int64_t before = treetest::pool_blocks(root);
  TreeNode* ref = inner;
  gx::free_subtree(&ref);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(s->children[1], nullptr);
  EXPECT_EQ(gx::tree_leaf_count(root), 2);
  EXPECT_EQ(root->tree->splits_in_use, 1);
  // Two split nodes' value arrays went back to the pool (their children
  // arrays lived in the room after their records).
  EXPECT_EQ(treetest::pool_blocks(root), before - 2);
  EXPECT_EQ(treetest::pool_blocks(root), treetest::accounted_blocks(root));
  gx::free_subtree(nullptr);
  TreeNode* none = nullptr;
  gx::free_subtree(&none);
}

TEST_F(StoreTest, FreeTreeThroughAnyRecord) {
  const host::LiveCounts before = host::live_counts();
  TreeNode* root = gx::create_tree(gx::TARGET_KIND_INTERVAL, -1, 4, 0, 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->tree->max_surrogates, 0);
  TreeNode* s = split_in_two(root);
  TreeNode* free_record = root->tree->free_leaves;  // a free record is a handle too
  ASSERT_NE(free_record, nullptr);
  EXPECT_EQ(gx::tree_root(free_record), s);
  gx::free_tree(&free_record);
  EXPECT_EQ(free_record, nullptr);
  const host::LiveCounts after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools);
  EXPECT_EQ(after.blocks, before.blocks);
  TreeNode* none = nullptr;
  gx::free_tree(&none);
  gx::free_tree(nullptr);
  EXPECT_EQ(host::live_counts().pools, before.pools);
}

TEST_F(StoreTest, CreateTreeSettings) {
  TreeNode* root = gx::create_tree(gx::TARGET_KIND_NUMBERED_LEVELS, 3, 5, 2, -4);
  ASSERT_NE(root, nullptr);
  const gx::TreeHeader* t = root->tree;
  EXPECT_EQ(t->target_kind, gx::TARGET_KIND_NUMBERED_LEVELS);
  EXPECT_EQ(t->input, 3);
  EXPECT_EQ(t->cells, 5);
  EXPECT_EQ(t->event_level, 2);
  EXPECT_EQ(t->max_surrogates, 0);
  EXPECT_EQ(root->is_leaf, 1);
  EXPECT_EQ(root->target_kind, gx::TARGET_KIND_NUMBERED_LEVELS);
  EXPECT_EQ(root->event_level, 2);
  EXPECT_EQ(host::pool_stats(t->pool).name, "regtree pool");
  EXPECT_EQ(t->split_count, 64);
  EXPECT_EQ(t->leaf_count, 128);
  EXPECT_EQ(treetest::pool_blocks(root), treetest::accounted_blocks(root));
  adopt(root);
  EXPECT_EQ(gx::create_tree(gx::TARGET_KIND_CLASS, -1, -1, 0, 0), nullptr);
}

// ---- an exhausted pool ----

// A tree state to fail in: fresh, or with one free leaf or one free split
// record left so that the next take has to grow the free list.
enum class Shape { Fresh, LastFreeLeaf, LastFreeSplit };

// A leaf to split (or a split node to collapse) in a tree of that shape,
// carrying statistics and links that a failed split must leave alone.
struct Scene {
  TreeNode* handle = nullptr;
  TreeNode* leaf = nullptr;
  TreeNode* split = nullptr;
};

TreeNode* build(Shape shape, Scene& scene) {
  TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 3, 0, 2);
  if (root == nullptr) return nullptr;
  scene.handle = root;
  TreeNode* leaf = root;
  if (shape == Shape::LastFreeLeaf) {
    std::vector<std::uint8_t> map(126, 0);
    for (int i = 0; i < 126; ++i) map[i] = static_cast<std::uint8_t>(i);
    TreeNode* s = gx::split_leaf_nominal(root, {}, 1, 126, map);  // takes 125 leaves
    leaf = s->children[5];
  } else if (shape == Shape::LastFreeSplit) {
    for (int i = 0; i < 62; ++i) leaf = split_in_two(leaf)->children[1];
  }
  scene.split = split_in_two(leaf);
  scene.leaf = scene.split->children[0];
  // Whichever list the shape names now holds a single record.
  return root;
}

struct Operation {
  const char* what;
  std::function<TreeNode*(Scene&)> run;
  bool splits_leaf;
};

const std::vector<Operation>& operations() {
  static const double cuts[] = {1.0, 2.0};
  static const std::int32_t bounds[] = {1, 2};
  static const std::uint8_t map[] = {0, 1, 2, 254};
  static const std::int32_t list0[] = {0};
  static const std::int32_t list1[] = {1, 2};
  static const std::span<const std::int32_t> lists[] = {list0, list1};
  static const double means[] = {0.25, 0.5, 0.75};
  static const std::vector<Operation> ops = {
      {"interval", [](Scene& s) { return gx::split_leaf_interval(s.leaf, means, 1, 0, cuts); },
       true},
      {"interval with missing child",
       [](Scene& s) { return gx::split_leaf_interval(s.leaf, {}, 1, 1, cuts); }, true},
      {"ordinal", [](Scene& s) { return gx::split_leaf_ordinal(s.leaf, {}, 1, bounds); }, true},
      {"nominal", [](Scene& s) { return gx::split_leaf_nominal(s.leaf, {}, 1, 3, map); }, true},
      {"nominal lists",
       [](Scene& s) { return gx::split_leaf_nominal_lists(s.leaf, {}, 1, 3, lists); }, true},
      {"split_leaf", [](Scene& s) { return gx::split_leaf(s.leaf, 3, {}); }, true},
      {"collapse", [](Scene& s) { return gx::replace_subtree_with_leaf(s.split); }, false},
  };
  return ops;
}

TEST_F(StoreTest, EveryOperationFailsCleanlyAtEveryAllocation) {
  double train[3] = {1, 2, 3};
  double valid[3] = {4, 5, 6};
  double test[3] = {7, 8, 9};
  int choice_record = 0;
  for (Shape shape : {Shape::Fresh, Shape::LastFreeLeaf, Shape::LastFreeSplit}) {
    for (const Operation& op : operations()) {
      bool succeeded = false;
      for (std::int64_t nth = 1; nth < 50 && !succeeded; ++nth) {
        Scene scene;
        ASSERT_NE(build(shape, scene), nullptr);
        if (shape == Shape::LastFreeLeaf) {
          ASSERT_EQ(list_length(scene.handle->tree->free_leaves), 1);
        } else if (shape == Shape::LastFreeSplit) {
          ASSERT_EQ(list_length(scene.handle->tree->free_splits), 1);
        }
        TreeNode* leaf = scene.leaf;
        // Statistics, numbers and links a failed split must keep.
        leaf->train_sums = train;
        leaf->valid_sums = valid;
        leaf->test_sums = test;
        leaf->predicted_level = 2;
        leaf->predicted_mean = 1.25;
        leaf->leaf_number = 6;
        leaf->node_number = 9;
        leaf->next_ranked = scene.split->children[1];
        leaf->prev_ranked = scene.split;
        leaf->split_choice = reinterpret_cast<gx::SplitChoice*>(&choice_record);
        TreeNode saved;
        std::memcpy(&saved, leaf, sizeof saved);
        TreeNode* root = gx::tree_root(scene.handle);
        const std::int32_t leaves = gx::tree_leaf_count(scene.handle);
        const auto keys = treetest::live_keys(scene.handle);

        host::faults().alloc.arm(nth, "regtree pool");
        TreeNode* result = op.run(scene);
        host::faults().alloc.disarm();

        const std::string where = std::string(op.what) + " shape " +
                                  std::to_string(static_cast<int>(shape)) + " nth " +
                                  std::to_string(nth);
        if (result != nullptr) {
          succeeded = true;
        } else {
          EXPECT_EQ(gx::tree_root(scene.handle), root) << where;
          EXPECT_EQ(gx::tree_leaf_count(scene.handle), leaves) << where;
          EXPECT_EQ(treetest::live_keys(scene.handle), keys) << where;
          if (op.splits_leaf) {
            EXPECT_EQ(std::memcmp(&saved, leaf, sizeof saved), 0) << where;
          }
        }
        EXPECT_EQ(treetest::pool_blocks(scene.handle), treetest::accounted_blocks(scene.handle))
            << where;
        EXPECT_GE(treetest::list_length(scene.handle->tree->free_leaves), 1) << where;
        EXPECT_GE(treetest::list_length(scene.handle->tree->free_splits), 1) << where;
        gx::free_tree(&scene.handle);
      }
      EXPECT_TRUE(succeeded) << op.what;
    }
  }
}

TEST_F(StoreTest, CreateTreeFailsCleanlyAtEveryAllocation) {
  const host::LiveCounts before = host::live_counts();
  bool succeeded = false;
  for (std::int64_t nth = 1; nth < 20 && !succeeded; ++nth) {
    host::faults().alloc.arm(nth, "regtree pool");
    TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 3, 0, 1);
    host::faults().alloc.disarm();
    if (root != nullptr) {
      succeeded = true;
      EXPECT_GE(nth, 5);  // header, two slabs, two registries
      gx::free_tree(&root);
    }
    const host::LiveCounts after = host::live_counts();
    EXPECT_EQ(after.pools, before.pools) << nth;
    EXPECT_EQ(after.blocks, before.blocks) << nth;
  }
  EXPECT_TRUE(succeeded);
  host::faults().pool_create.arm(1, "regtree pool");
  EXPECT_EQ(gx::create_tree(gx::TARGET_KIND_CLASS, -1, 3, 0, 1), nullptr);
  EXPECT_EQ(host::live_counts().pools, before.pools);
}

}  // namespace
