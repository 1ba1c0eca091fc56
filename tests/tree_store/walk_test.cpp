// Child lookups, depth-first walks, record visits and numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "tree_helpers.h"

namespace {

using gx::TreeNode;
using treetest::TreeTest;

// The fixture frees a test's trees in TearDown, after the test body has returned. A test that
// hangs its own local arrays or a null slot into a tree therefore undoes that before it ends.
class WalkTest : public TreeTest {};

// ---- lookups ----

enum class Lookup { Interval, Ordinal, Nominal, Value };

// One row of the lookup table. Interval reads x, Ordinal and Nominal read level, and Value reads x
// on an interval node and level on the others; the field that is not read is filled with 0.
struct LookupCase {
  const char* what;
  int node;  // 0 interval, 1 ordinal, 2 nominal node
  Lookup lookup;
  double x;           // interval value
  std::int32_t level; // ordinal or nominal level
  // -1 asks for the node's own split; 0 and up picks that entry of the node's surrogate rules.
  std::int32_t rule;
  int child;  // expected child index, -1 for none
};

// Grows one tree that holds a node of each split kind, then runs every row against it and compares
// child pointers. The checks after the table change the tree further, so they have to follow the
// rows.
TEST_F(WalkTest, ChildLookupTables) {
  TreeNode* root = make_tree();
  // Root: interval cuts {1, 3} with a separate missing-value child (3).
  const double cuts[] = {1.0, 3.0};
  // The fourth argument, 1, adds a child for missing values behind the ranges: two cuts give
  // children 0 to 2, and child 3 takes the missing values.
  TreeNode* interval = gx::split_leaf_interval(root, {}, 0, 1, cuts);
  ASSERT_NE(interval, nullptr);
  // A surrogate interval rule: cuts {10, 20}, slot map {2, 0, 1}.
  double rule_cuts[] = {10.0, 20.0};
  // A rule's slot is not yet a child: 15.0 has one cut at or below it, so it falls in slot 1, and
  // slot_map[1] sends it to child 0.
  std::uint8_t slot_map[] = {2, 0, 1};
  // A level map holds child indexes and two codes: 254 sends to the missing-value child and 255 to
  // none. Level 0 gives child 1, level 1 gives null, level 2 gives the interval node's child 3,
  // and level 3 lies past the map and gives null.
  std::uint8_t rule_levels[] = {1, 255, 254};
  std::int32_t rule_bounds[] = {5};
  gx::SurrogateRule rules[3] = {};
  // The third field counts the entries of the rule's array: 2 cuts, 3 levels, 1 boundary. The slot
  // map needs one entry more than there are cuts.
  rules[0] = {4, gx::SPLIT_INTERVAL, 2, 0, rule_cuts, slot_map, 0.9, 0.9};
  rules[1] = {5, gx::SPLIT_NOMINAL, 3, 0, rule_levels, nullptr, 0.8, 0.8};
  rules[2] = {6, gx::SPLIT_ORDINAL, 1, 0, rule_bounds, nullptr, 0.7, 0.7};
  // The node only borrows the rules, which live on this test's stack together with their arrays.
  // They are unhooked at the end of the test, before the fixture frees the tree.
  interval->surrogates = rules;
  interval->surrogate_count = 3;
  // Child 0: ordinal boundaries {2, 4}, missing-value child 1.
  const std::int32_t bounds[] = {2, 4};
  TreeNode* ordinal = gx::split_leaf_ordinal(interval->children[0], {}, 1, bounds);
  // Levels below 1 count as missing and come here. Level 0 and level 2 thus both reach child 1,
  // the first as missing, the second because it is at boundary 2 and below 4.
  ordinal->missing_child = 1;
  // Child 1: nominal map {0, 254, 255, 1} over three children, missing child 2.
  const std::uint8_t map[] = {0, 254, 255, 1};
  // Levels 0 and 3 read the child indexes 0 and 1. Level 1 reads 254 and takes the missing-value
  // child, level 2 reads 255 and reaches none. No entry names child 2, so only missing levels get
  // there.
  TreeNode* nominal = gx::split_leaf_nominal(interval->children[1], {}, 2, 3, map);
  nominal->missing_child = 2;
  // Child 2: an ordinal split without boundaries.
  TreeNode* empty_ordinal = gx::split_leaf_ordinal(interval->children[2], {}, 1, {});
  ASSERT_NE(empty_ordinal, nullptr);
  TreeNode* nodes[] = {interval, ordinal, nominal, empty_ordinal};

  // A value equal to a cut or boundary belongs to the upper side: 1.0 goes to child 1, not child
  // 0. Rows that expect -1 ask for a null result, not for a fallback to the missing-value child.
  const std::vector<LookupCase> cases = {
      {"below the first cut", 0, Lookup::Interval, 0.5, 0, -1, 0},
      {"equal to the first cut", 0, Lookup::Interval, 1.0, 0, -1, 1},
      {"between the cuts", 0, Lookup::Interval, 2.0, 0, -1, 1},
      {"equal to the last cut", 0, Lookup::Interval, 3.0, 0, -1, 2},
      {"above the last cut", 0, Lookup::Interval, 7.0, 0, -1, 2},
      {"missing", 0, Lookup::Interval, gx::kMissing, 0, -1, 3},
      {"special missing", 0, Lookup::Interval, gx::missing_value_for(u'A'), 0, -1, 3},
      // A NaN that is not the missing value orders with nothing: the
      // stepwise search ends between the two cuts.
      {"NaN that is not missing", 0, Lookup::Interval, std::nan(""), 0, -1, 1},
      {"rule slot 0 through the map", 0, Lookup::Interval, 5.0, 0, 0, 2},
      {"rule slot 1 through the map", 0, Lookup::Interval, 15.0, 0, 0, 0},
      {"rule slot 2 through the map", 0, Lookup::Interval, 25.0, 0, 0, 1},
      {"rule missing", 0, Lookup::Interval, gx::kMissing, 0, 0, 3},
      {"rule index beyond the rules", 0, Lookup::Interval, 5.0, 0, 3, -1},
      {"rule of another kind", 0, Lookup::Interval, 5.0, 0, 1, -1},
      {"nominal rule level 0", 0, Lookup::Nominal, 0, 0, 1, 1},
      {"nominal rule no child", 0, Lookup::Nominal, 0, 1, 1, -1},
      {"nominal rule missing code", 0, Lookup::Nominal, 0, 2, 1, 3},
      {"nominal rule level past its map", 0, Lookup::Nominal, 0, 3, 1, -1},
      {"ordinal rule low", 0, Lookup::Ordinal, 0, 4, 2, 0},
      {"ordinal rule at the boundary", 0, Lookup::Ordinal, 0, 5, 2, 1},
      {"ordinal level 0", 1, Lookup::Ordinal, 0, 0, -1, 1},
      {"ordinal level 1", 1, Lookup::Ordinal, 0, 1, -1, 0},
      {"ordinal level 2", 1, Lookup::Ordinal, 0, 2, -1, 1},
      {"ordinal level 3", 1, Lookup::Ordinal, 0, 3, -1, 1},
      {"ordinal level 4", 1, Lookup::Ordinal, 0, 4, -1, 2},
      {"ordinal negative level", 1, Lookup::Ordinal, 0, -3, -1, 1},
      {"ordinal lookup on an interval node", 0, Lookup::Ordinal, 0, 2, -1, -1},
      {"nominal level 0", 2, Lookup::Nominal, 0, 0, -1, 0},
      {"nominal level 1: missing-value child", 2, Lookup::Nominal, 0, 1, -1, 2},
      {"nominal level 2: no child", 2, Lookup::Nominal, 0, 2, -1, -1},
      {"nominal level 3", 2, Lookup::Nominal, 0, 3, -1, 1},
      {"nominal level -1", 2, Lookup::Nominal, 0, -1, -1, 2},
      {"nominal level at the map's length", 2, Lookup::Nominal, 0, 4, -1, -1},
      {"nominal level far beyond the map", 2, Lookup::Nominal, 0, 1 << 30, -1, -1},
      {"ordinal without boundaries", 3, Lookup::Ordinal, 0, 9, -1, 0},
      {"value: interval", 0, Lookup::Value, 3.5, 0, -1, 2},
      {"value: ordinal", 1, Lookup::Value, 0, 3, -1, 1},
      {"value: nominal missing code", 2, Lookup::Value, 0, 1, -1, 2},
      {"value: nominal no child", 2, Lookup::Value, 0, 2, -1, -1},
      {"value: nominal ignores the rule", 2, Lookup::Value, 0, 3, 7, 1},
  };
  for (const LookupCase& c : cases) {
    TreeNode* node = nodes[c.node];
    TreeNode* got = nullptr;
    switch (c.lookup) {
      case Lookup::Interval: got = gx::child_for_interval(node, c.x, c.rule); break;
      case Lookup::Ordinal: got = gx::child_for_ordinal(node, c.level, c.rule); break;
      case Lookup::Nominal: got = gx::child_for_nominal(node, c.level, c.rule); break;
      case Lookup::Value:
        // The node's split kind decides whether the pointer is read as a double or as a 32-bit
        // level, so the argument must be chosen by the same kind.
        got = node->split_kind == gx::SPLIT_INTERVAL ? gx::child_for_value(node, &c.x, c.rule)
                                                     : gx::child_for_value(node, &c.level, c.rule);
        break;
    }
    TreeNode* expected = c.child < 0 ? nullptr : node->children[c.child];
    EXPECT_EQ(got, expected) << c.what;
  }
  // A nominal code naming a child the node does not have reaches none.
  std::uint8_t* own = static_cast<std::uint8_t*>(nominal->split_values);
  // The node has three children, so 9 is neither a child index nor one of the two codes. The byte
  // is written straight into the node's own array and put back after the check.
  own[0] = 9;
  EXPECT_EQ(gx::child_for_nominal(nominal, 0, -1), nullptr);
  own[0] = 0;
  // child_for_value: a leaf or a node without values gives null; the
  // unchecked form goes by the kind alone; leaf_for_value goes down.
  const double x = 0.5;
  // A split keeps the old leaf's record as the last child of the new split node, so root is now a
  // leaf below interval and has no children to choose from.
  EXPECT_EQ(gx::child_for_value(root, &x, -1), nullptr);
  // An empty cut list makes a single range and so a single child. The new node takes the leaf's
  // place as the ordinal node's child 0, where the leaf_for_value check for level 1 meets it.
  TreeNode* one_child = gx::split_leaf_interval(ordinal->children[0], {}, 1, 0, {});
  EXPECT_EQ(gx::child_for_value(one_child, &x, -1), nullptr);
  EXPECT_EQ(gx::child_for_value_unchecked(one_child, &x, -1), one_child->children[0]);
  // leaf_for_value: level 2 goes to the ordinal node's child 1, a leaf;
  // level 1 to child 0, a split node without values, where it stops.
  const std::int32_t level_two = 2;
  const std::int32_t level_one = 1;
  EXPECT_EQ(gx::leaf_for_value(ordinal, &level_two, -1), ordinal->children[1]);
  EXPECT_EQ(gx::leaf_for_value(ordinal, &level_one, -1), nullptr);
  EXPECT_EQ(gx::leaf_for_value(root, &x, -1), root);
  interval->surrogates = nullptr;
  interval->surrogate_count = 0;
}

// A surrogate interval rule may cut its input into more slots than the
// split has children: every slot's byte of the map is read.
TEST_F(WalkTest, RuleSlotsBeyondTheChildCountGoThroughTheMap) {
  TreeNode* root = make_tree();
  const std::uint8_t map[] = {0, 1};
  TreeNode* split = gx::split_leaf_nominal(root, {}, 0, 2, map);
  ASSERT_NE(split, nullptr);
  double cuts[] = {1.0, 2.0, 3.0};
  std::uint8_t slots[] = {1, 0, 1, 0};
  // Three cuts make four slots for two children. 2.5 has two cuts at or below it, so slot 2, and
  // slots[2] is child 1; 3.0 equals the last cut, so slot 3 and child 0. Taken as child indexes,
  // slots 2 and 3 would lie past the children.
  gx::SurrogateRule rule = {1, gx::SPLIT_INTERVAL, 3, 0, cuts, slots, 0.9, 0.9};
  split->surrogates = &rule;
  split->surrogate_count = 1;
  const double xs[] = {0.5, 1.5, 2.5, 3.0, 9.0};
  const int children[] = {1, 0, 1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(gx::child_for_interval(split, xs[i], 0), split->children[children[i]]) << xs[i];
  }
  // The rule is a local of this test, so the node must let go of it before TearDown frees the
  // tree.
  split->surrogates = nullptr;
  split->surrogate_count = 0;
}

// Compares the search with a plain count: the child index has to equal the number of cuts at or
// below the value. The cut counts run from 1 to 254 and include neighbours such as 7 and 8 or 63
// and 64. The fixed seed makes a failure repeatable.
TEST_F(WalkTest, IntervalSlotCountsTheCutsAtOrBelow) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> grid(0, 40);
  for (int k : {1, 2, 3, 7, 8, 63, 64, 200, 253, 254}) {
    TreeNode* root = make_tree();
    std::vector<double> cuts;
    // The integer division pairs the cuts: 0, 0, 0.5, 0.5, 1 and so on. For x = 0.5 and eight
    // cuts, four are at or below it, so child 4 is expected; child 3, between the two equal cuts,
    // cannot be reached.
    for (int i = 0; i < k; ++i) cuts.push_back(0.5 * (i / 2));  // each cut twice
    std::sort(cuts.begin(), cuts.end());
    TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);
    ASSERT_NE(s, nullptr) << k;
    for (int trial = 0; trial < 400; ++trial) {
      // The values are exact in binary, so many hit a cut exactly. They start at -1, below every
      // cut, and the step widens with k to reach past the last one: for k = 254 it is 4, giving
      // values up to 159 against a last cut of 63.
      const double x = 0.25 * grid(rng) * (k / 16 + 1) - 1.0;
      const auto at_or_below = std::count_if(cuts.begin(), cuts.end(), [&](double c) { return c <= x; });
      EXPECT_EQ(gx::child_for_interval(s, x, -1), s->children[at_or_below]) << k << " " << x;
    }
    std::vector<std::int32_t> bounds;
    for (int i = 0; i < k; ++i) bounds.push_back(2 * i + 1);
    TreeNode* o = gx::split_leaf_ordinal(s->children[0], {}, 1, bounds);
    ASSERT_NE(o, nullptr);
    // The boundaries are the odd numbers 1 to 2k - 1, so the levels fall on them, between them and
    // past the last. The loop starts at 1 because lower levels count as missing; level 4 has 1 and
    // 3 at or below it and goes to child 2.
    for (std::int32_t level = 1; level <= 2 * k + 2; ++level) {
      const auto at_or_below =
          std::count_if(bounds.begin(), bounds.end(), [&](std::int32_t b) { return b <= level; });
      EXPECT_EQ(gx::child_for_ordinal(o, level, -1), o->children[at_or_below]) << k << " " << level;
    }
  }
}

// ---- walks ----

struct Trace {
  // One text per callback in the order of the calls. Split nodes appear under their registry
  // index, leaves under their index in the parent.
  std::vector<std::string> events;
  int leaves_seen = 0;
  int stop_at_leaf = 0;  // return 5 at this leaf (1-based), 0 never
};

// Also records which child the walk is about to enter first, since that depends on the walk order.
std::int32_t on_pre(TreeNode* n, std::int32_t first, void* d) {
  static_cast<Trace*>(d)->events.push_back("pre(" + std::to_string(n->registry_index) + "," +
                                           std::to_string(first) + ")");
  return 0;
}
std::int32_t on_post(TreeNode* n, void* d) {
  static_cast<Trace*>(d)->events.push_back("post(" + std::to_string(n->registry_index) + ")");
  return 0;
}
// Runs between two children; next is the index of the child to come, not of the one just left.
std::int32_t on_between(TreeNode* n, std::int32_t next, void* d) {
  static_cast<Trace*>(d)->events.push_back("between(" + std::to_string(n->registry_index) + "," +
                                           std::to_string(next) + ")");
  return 0;
}
// The count is raised before the comparison, so it is at least 1 there and a stop_at_leaf of 0
// cannot match. The 5 is a value the test can recognise when walk_tree hands it back.
std::int32_t on_leaf(TreeNode* n, void* d) {
  auto* t = static_cast<Trace*>(d);
  t->events.push_back("child " + std::to_string(n->child_index));
  ++t->leaves_seen;
  return t->leaves_seen == t->stop_at_leaf ? 5 : 0;
}

// The visitor keeps pointers to t, so the trace must outlive it and stay where it is.
gx::TreeVisitor visitor_for(Trace& t) {
  gx::TreeVisitor v{};
  v.pre = on_pre;
  v.pre_data = &t;
  v.post = on_post;
  v.post_data = &t;
  v.between = on_between;
  v.between_data = &t;
  v.leaf = on_leaf;
  v.leaf_data = &t;
  return v;
}

// Compares the full event list, so the callbacks' order and their child arguments are both
// checked. With missing child 0 the order is 1, 2, 0 when that child goes last, and 0, 1, 2 in the
// plain order.
TEST_F(WalkTest, WalkOrders) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);  // key 63, missing child 0
  struct WalkCase {
    std::uint8_t order;
    std::vector<std::string> expected;
  };
  const std::vector<WalkCase> cases = {
      {gx::WALK_MISSING_CHILD_LAST,
       {"pre(63,1)", "child 1", "between(63,2)", "child 2", "between(63,0)", "child 0",
        "post(63)"}},
      {gx::WALK_PLAIN,
       {"pre(63,0)", "child 0", "between(63,1)", "child 1", "between(63,2)", "child 2",
        "post(63)"}},
  };
  for (const WalkCase& c : cases) {
    Trace t;
    const gx::TreeVisitor v = visitor_for(t);
    EXPECT_EQ(gx::walk_tree(s, &v, c.order), 0);
    EXPECT_EQ(t.events, c.expected) << int(c.order);
  }
  // A missing-value child in the middle goes last; a walk from a leaf is
  // the leaf alone; null callbacks are skipped.
  s->missing_child = 1;
  Trace middle;
  gx::TreeVisitor v = visitor_for(middle);
  gx::walk_tree(s, &v, gx::WALK_MISSING_CHILD_LAST);
  EXPECT_EQ(middle.events,
            (std::vector<std::string>{"pre(63,0)", "child 0", "between(63,2)", "child 2",
                                      "between(63,1)", "child 1", "post(63)"}));
  Trace single;
  v = visitor_for(single);
  EXPECT_EQ(gx::walk_tree(s->children[2], &v, 0), 0);
  EXPECT_EQ(single.events, (std::vector<std::string>{"child 2"}));
  // The braces set every callback to null.
  const gx::TreeVisitor empty{};
  EXPECT_EQ(gx::walk_tree(s, &empty, 1), 0);
  EXPECT_EQ(gx::walk_tree(nullptr, &empty, 0), 0);
}

// Checks that the walk climbs back through several levels, and that a callback's nonzero result
// ends it at any depth.
TEST_F(WalkTest, WalkOverDeeperTreeAndEarlyStop) {
  TreeNode* root = make_tree();
  const double cut[] = {1.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cut);
  TreeNode* left = gx::split_leaf_interval(s->children[0], {}, 0, 0, cut);
  gx::split_leaf_interval(left->children[1], {}, 0, 0, cut);
  // Leaves in walk order: left/0, left/1/0, left/1/1, right.
  Trace all;
  gx::TreeVisitor v = visitor_for(all);
  EXPECT_EQ(gx::walk_tree(s, &v, 0), 0);
  EXPECT_EQ(all.leaves_seen, 4);
  EXPECT_EQ(all.events.back(), "post(63)");

  Trace stopped;
  // The second leaf lies two split nodes below s. The 5 must come back through all of them without
  // another between or post event, so the last event is the leaf itself.
  stopped.stop_at_leaf = 2;
  v = visitor_for(stopped);
  EXPECT_EQ(gx::walk_tree(s, &v, 0), 5);
  EXPECT_EQ(stopped.leaves_seen, 2);
  EXPECT_EQ(stopped.events.back(), "child 0");  // left/1/0, then nothing more

  // A walk of a subtree stays inside it.
  Trace sub;
  v = visitor_for(sub);
  EXPECT_EQ(gx::walk_tree(left, &v, 0), 0);
  EXPECT_EQ(sub.leaves_seen, 3);
  EXPECT_EQ(sub.events.back(), "post(" + std::to_string(left->registry_index) + ")");
}

#ifdef NDEBUG
// With slot 1 empty, the walk sees leaf 0, stops at the null and still returns 0; child 2 behind
// the gap is not visited.
TEST_F(WalkTest, NullChildSlotEndsTheWalk) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);
  TreeNode* hidden = s->children[1];
  s->children[1] = nullptr;
  Trace t;
  const gx::TreeVisitor v = visitor_for(t);
  EXPECT_EQ(gx::walk_tree(s, &v, 0), 0);
  EXPECT_EQ(t.leaves_seen, 1);
  // Puts the leaf back so that the tree is whole again when the fixture frees it.
  s->children[1] = hidden;
}
#endif

// ---- record visits ----

std::int32_t collect_key(TreeNode* n, void* d) {
  static_cast<std::vector<std::int32_t>*>(d)->push_back(n->registry_index);
  return 0;
}

// Sets two kinds of visit side by side. The for_each functions take any record of the tree and go
// through all its records by rising registry index; visit_leaves and count_leaves_under follow the
// children of the given node only.
TEST_F(WalkTest, RecordVisitsInRegistryOrder) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);       // leaves 126 125 127
  gx::split_leaf_interval(s->children[1], {}, 0, 0, cuts);           // 124 123 + 125
  gx::free_subtree(&s->children[0]);                                 // 126 back
  std::vector<std::int32_t> leaves;
  std::vector<std::int32_t> splits;
  EXPECT_EQ(gx::for_each_leaf(root, &leaves, collect_key), 0);
  EXPECT_EQ(gx::for_each_split_node(root, &splits, collect_key), 0);
  EXPECT_EQ(leaves, (std::vector<std::int32_t>{123, 124, 125, 127}));
  EXPECT_EQ(splits, (std::vector<std::int32_t>{62, 63}));
  EXPECT_EQ(gx::for_each_leaf(nullptr, &leaves, collect_key), -1);
  EXPECT_EQ(gx::for_each_split_node(nullptr, &leaves, collect_key), -1);
  // A nonzero result stops the visit.
  int calls = 0;
  // The callback returns 9 on its second call, so two of the four leaves are visited and the 9 is
  // passed on.
  EXPECT_EQ(gx::for_each_leaf(root, &calls,
                              [](TreeNode*, void* d) {
                                return ++*static_cast<int*>(d) == 2 ? 9 : 0;
                              }),
            9);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(gx::max_leaf_depth(root), 2);
  EXPECT_EQ(gx::max_leaf_depth(nullptr), 0);
  EXPECT_EQ(gx::count_leaves_under(s), 4);
  // root is the leaf record that became the last child of s, so the count below it is 1, not the
  // whole tree's 4.
  EXPECT_EQ(gx::count_leaves_under(root), 1);
  std::vector<std::int32_t> under;
  EXPECT_EQ(gx::visit_leaves(s, collect_key, &under), 0);
  EXPECT_EQ(under, (std::vector<std::int32_t>{124, 123, 125, 127}));
  EXPECT_EQ(gx::visit_leaves(root, collect_key, &under), 1);
}

// ---- numbering ----

struct Numbers {
  std::int32_t node;
  std::int32_t leaf;  // -1 for a split node
};

// leaf_number is read only from leaves; split nodes get -1 so that both kinds fit one table.
Numbers numbers_of(const TreeNode* n) { return {n->node_number, n->is_leaf ? n->leaf_number : -1}; }

// Nodes and leaves are counted separately in the same breadth-first pass. In the uneven tree B
// gets leaf number 0 although it is node 2, because A, node 1, is not a leaf; a depth-first pass
// would number A0 first.
TEST_F(WalkTest, NumberingIsBreadthFirst) {
  TreeNode* root = make_tree();
  const double cuts[] = {1.0, 3.0};
  TreeNode* s = gx::split_leaf_interval(root, {}, 0, 0, cuts);
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);
  EXPECT_EQ(s->node_number, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s->children[i]->node_number, i + 1);
    EXPECT_EQ(s->children[i]->leaf_number, i);
  }

  // Uneven: root -> [A, B]; A -> [A0, A1]; A1 -> [A10, A11]; B is a leaf.
  TreeNode* other = make_tree();
  const double cut[] = {1.0};
  TreeNode* r = gx::split_leaf_interval(other, {}, 0, 0, cut);
  TreeNode* b = r->children[1];
  TreeNode* a = gx::split_leaf_interval(r->children[0], {}, 0, 0, cut);
  TreeNode* a0 = a->children[0];
  // The returned node has to be kept: a pointer to the old leaf would now name A11, the last child
  // of the new split.
  TreeNode* a1 = gx::split_leaf_interval(a->children[1], {}, 0, 0, cut);
  TreeNode* a10 = a1->children[0];
  TreeNode* a11 = a1->children[1];
  ASSERT_EQ(gx::number_tree_nodes(b), GX_OK);  // any record of the tree
  const std::vector<std::pair<TreeNode*, Numbers>> expected = {
      {r, {0, -1}}, {a, {1, -1}}, {b, {2, 0}}, {a0, {3, 1}},
      {a1, {4, -1}}, {a10, {5, 2}}, {a11, {6, 3}},
  };
  for (const auto& [node, want] : expected) {
    const Numbers got = numbers_of(node);
    EXPECT_EQ(got.node, want.node);
    EXPECT_EQ(got.leaf, want.leaf);
  }
  std::vector<std::int32_t> order;
  EXPECT_EQ(gx::visit_breadth_first(r, collect_key, &order), 0);
  EXPECT_EQ(order, (std::vector<std::int32_t>{r->registry_index, a->registry_index,
                                              b->registry_index, a0->registry_index,
                                              a1->registry_index, a10->registry_index,
                                              a11->registry_index}));
}

// Numbering and the breadth-first visit both need a queue with a pool of its own. When that pool
// cannot be created, the first reports out of memory and the second -1, and the tree can still be
// numbered afterwards.
TEST_F(WalkTest, NumberingReportsAQueueFailure) {
  TreeNode* root = make_tree();
  const double cut[] = {1.0};
  gx::split_leaf_interval(root, {}, 0, 0, cut);
  host::faults().pool_create.arm(1, "zdequePool");
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OUT_OF_MEMORY);
  // The fault is armed again because each arming serves one failed creation.
  host::faults().pool_create.arm(1, "zdequePool");
  // The null data pointer is fine only because the visit fails before its first callback;
  // collect_key would write through it.
  EXPECT_EQ(gx::visit_breadth_first(root, collect_key, nullptr), -1);
  host::reset_faults();
  EXPECT_EQ(gx::number_tree_nodes(root), GX_OK);
  EXPECT_EQ(gx::number_tree_nodes(nullptr), GX_OK);
}

// Treats the level index as an interval value and gets its count, sum and sum of squares from the
// level counts. It needs no tree and so no fixture.
TEST(LevelCounts, AsIntervalSums) {
  const double counts[] = {2.0, 3.0, 5.0};
  // Filled with -1 so that the final 0 in out[3] proves that the slot was written.
  double out[4] = {-1, -1, -1, -1};
  gx::level_counts_to_sums(counts, out);
  EXPECT_EQ(out[0], 10.0);
  // Level 0 adds nothing, level 1 adds 3 * 1 and level 2 adds 5 * 2. The next line squares the
  // level instead: 3 * 1 + 5 * 4.
  EXPECT_EQ(out[1], 3.0 + 10.0);
  EXPECT_EQ(out[2], 3.0 + 20.0);
  EXPECT_EQ(out[3], 0.0);
}

}  // namespace
