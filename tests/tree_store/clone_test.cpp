// Whole-tree copies: shape, keys, numbers, values and predictions survive the
// source; the copy's free lists are the source's reversed; a failing
// callback still gives a self-contained copy; a failed copy leaves nothing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tree_helpers.h"

namespace {

using gx::TreeNode;
using treetest::TreeTest;

// Exercises gx::clone_tree by turning trees into lines of text, which can still be compared once
// the source is freed. grow builds a source with three kinds of split, count rows, surrogate rules
// and a collapsed subtree; copy_stats is the callback that gives the copy its own statistics and
// counts its calls. The tests then check a full copy, a copy of a new tree, a copy whose callback
// fails, and copies that run out of memory. Grown and StatsCopy own memory the tree nodes point
// into, so each must live as long as those pointers are read.
class CloneTest : public TreeTest {};

// Records are compared by key because their addresses differ between source and copy; -1 stands
// for no record.
std::int32_t key_of(const TreeNode* n) { return n == nullptr ? -1 : n->registry_index; }

// Every field a copy must carry, by value (records by their keys).
std::string describe(const TreeNode* n, std::int32_t cells) {
  std::ostringstream s;
  // 17 significant digits tell any two different doubles apart, so equal text means equal values.
  s.precision(17);
  s << (n->is_leaf ? "leaf " : "split ") << n->registry_index << " index " << int(n->child_index)
    << " depth " << n->depth << " number " << n->node_number << " parent " << key_of(n->parent)
    << " kind " << n->target_kind << " event " << n->event_level;
  // A leaf ends here with one row of cells; a split goes on and prints one row for each child.
  if (n->is_leaf) {
    s << " leaf# " << n->leaf_number << " mean " << n->predicted_mean << " level "
      << n->predicted_level;
    if (n->train_sums != nullptr) {
      for (int j = 0; j < cells; ++j) s << " t" << n->train_sums[j];
    }
    return s.str();
  }
  s << " input " << n->split_input << " split " << n->split_kind << " missing "
    << int(n->missing_child) << " children";
  for (int i = 0; i < n->child_count; ++i) s << " " << key_of(n->children[i]);
  s << " values " << n->value_count << ":";
  if (n->split_kind == gx::SPLIT_INTERVAL) {
    for (double v : gx::interval_cuts(n)) s << " " << v;
  }
  if (n->split_kind == gx::SPLIT_ORDINAL) {
    for (std::int32_t v : gx::ordinal_boundaries(n)) s << " " << v;
  }
  if (n->split_kind == gx::SPLIT_NOMINAL) {
    // A uint8_t would be streamed as a character, so it is printed through int.
    for (std::uint8_t v : gx::nominal_map(n)) s << " " << int(v);
  }
  if (n->train_sums != nullptr) {
    for (int j = 0; j < cells * n->child_count; ++j) s << " t" << n->train_sums[j];
  }
  for (int r = 0; r < n->surrogate_count; ++r) {
    const gx::SurrogateRule& rule = n->surrogates[r];
    s << " rule " << rule.input << "/" << rule.kind << "/" << rule.agreement << ":";
    // Reads the values as doubles, which fits the interval rules that grow attaches; a rule of
    // another kind would need its own branch.
    const auto* cuts = static_cast<const double*>(rule.values);
    for (int j = 0; j < rule.value_count; ++j) s << " " << cuts[j];
    if (rule.child_map != nullptr) {
      // Cuts bound one more interval than there are cuts: the rule with 2 cuts prints map entries
      // 3, 1 and 0.
      for (int j = 0; j <= rule.value_count; ++j) s << " m" << int(rule.child_map[j]);
    }
  }
  return s.str();
}

// Takes any node of the tree. Splits are listed first, then leaves, each in walk order, so two
// descriptions match only if the walks meet the same records in the same order.
std::vector<std::string> describe_tree(TreeNode* any) {
  struct Out {
    std::vector<std::string> lines;
    std::int32_t cells;
  } out{{}, any->tree->cells};
  // The lambda captures nothing, so it can be passed as a plain callback; its state travels
  // through the void pointer.
  auto add = [](TreeNode* n, void* d) {
    auto* o = static_cast<Out*>(d);
    o->lines.push_back(describe(n, o->cells));
    return 0;
  };
  gx::for_each_split_node(any, &out, add);
  gx::for_each_leaf(any, &out, add);
  out.lines.push_back("root " + std::to_string(key_of(gx::tree_root(any))) + " leaves " +
                      std::to_string(gx::tree_leaf_count(any)));
  return out.lines;
}

// Free records are chained through their parent field, so the keys come out in the order of the
// list.
std::vector<std::int32_t> free_keys(const TreeNode* head) {
  std::vector<std::int32_t> keys;
  for (; head != nullptr; head = head->parent) keys.push_back(head->registry_index);
  return keys;
}

// What pruning's statistics copy does, with test-owned memory: each split
// node gets its own count rows and surrogate rules, leaves point at their
// parent's rows, a root leaf copies its own.
struct StatsCopy {
  // Every buffer sits behind its own pointer, so adding more never moves the data that copied
  // nodes already refer to.
  std::vector<std::unique_ptr<std::vector<double>>> doubles;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> bytes;
  std::vector<std::unique_ptr<std::vector<gx::SurrogateRule>>> rules;
  int split_calls = 0;
  int leaf_calls = 0;
  int fail_at_split = 0;  // fail (without copying) at this split call, 0 never
  bool copy = true;
};

double* own_copy(StatsCopy& c, const double* from, std::size_t count) {
  c.doubles.push_back(std::make_unique<std::vector<double>>(from, from + count));
  return c.doubles.back()->data();
}

// Returning nonzero from a split reports failure to clone_tree. Leaves take their rows from the
// copied parent, so the parent split must have been handled before them.
std::int32_t copy_stats(TreeNode* source, TreeNode* copy, void* data) {
  auto& c = *static_cast<StatsCopy*>(data);
  const auto cells = static_cast<std::size_t>(source->tree->cells);
  if (source->is_leaf == 0) {
    ++c.split_calls;
    if (c.split_calls == c.fail_at_split) return -1;
    if (!c.copy) return 0;
    if (source->train_sums != nullptr) {
      copy->train_sums = own_copy(c, source->train_sums, cells * source->child_count);
    }
    if (source->surrogate_count > 0) {
      // This copies the rule records only; their values and child_map still point at the source's
      // arrays until the loop below replaces them.
      c.rules.push_back(std::make_unique<std::vector<gx::SurrogateRule>>(
          source->surrogates, source->surrogates + source->surrogate_count));
      for (gx::SurrogateRule& rule : *c.rules.back()) {
        rule.values = own_copy(c, static_cast<const double*>(rule.values),
                               static_cast<std::size_t>(rule.value_count));
        if (rule.child_map != nullptr) {
          // The map has one byte per child of the split, so its length comes from child_count and
          // not from the number of cuts.
          c.bytes.push_back(std::make_unique<std::vector<std::uint8_t>>(
              rule.child_map, rule.child_map + source->child_count));
          rule.child_map = c.bytes.back()->data();
        }
      }
      copy->surrogates = c.rules.back()->data();
      copy->surrogate_count = source->surrogate_count;
    }
    return 0;
  }
  ++c.leaf_calls;
  if (!c.copy) return 0;
  // A leaf's row starts cells * child_index into the parent's rows: with 2 cells, child 2 starts
  // at offset 4. If the parent has no rows, the leaf's pointer is left as it was.
  if (copy->parent != nullptr) {
    if (copy->parent->train_sums != nullptr) {
      copy->train_sums = copy->parent->train_sums + cells * copy->child_index;
    }
  } else if (source->train_sums != nullptr) {
    copy->train_sums = own_copy(c, source->train_sums, cells);
  }
  return 0;
}

// A grown tree: root interval split with a missing-value child and two
// surrogate rules, a nominal and an ordinal split below, count rows on every
// split node, predictions on the leaves, numbered, one subtree freed.
struct Grown {
  std::vector<std::vector<double>> rows;
  std::vector<double> rule_cuts{2.5, 4.5};
  std::vector<double> rule_cuts2{7.0};
  std::vector<std::uint8_t> rule_map{3, 1, 0, 2, 4};  // one byte per child
  std::vector<gx::SurrogateRule> rules;
  TreeNode* root = nullptr;
};

// Row values start at the node's key and rise by 0.5, so key 63 gives 63, 63.5, 64 and so on. Rows
// attached to the wrong node would show up in the description.
void attach_rows(Grown& g, TreeNode* split, std::int32_t cells) {
  std::vector<double> rows;
  for (int i = 0; i < split->child_count * cells; ++i) rows.push_back(split->registry_index + i * 0.5);
  g.rows.push_back(rows);
  split->train_sums = g.rows.back().data();
  for (int i = 0; i < split->child_count; ++i) {
    split->children[i]->train_sums = split->train_sums + i * cells;
  }
}

void grow(Grown& g, TreeNode* handle) {
  // Room for more than the three row sets pushed below, so the outer vector does not reallocate
  // while nodes point into it.
  g.rows.reserve(8);
  const double cuts[] = {1.0, 3.0, 5.0};
  // The split returns a new record as the root; handle stays in the tree and serves below only to
  // reach it.
  TreeNode* root = gx::split_leaf_interval(handle, {}, 2, 1, cuts);
  g.rules = {{0, gx::SPLIT_INTERVAL, 2, 0, g.rule_cuts.data(), g.rule_map.data(), 0.9, 0.9},
             {4, gx::SPLIT_INTERVAL, 1, 0, g.rule_cuts2.data(), nullptr, 0.6, 0.6}};
  root->surrogates = g.rules.data();
  root->surrogate_count = 2;
  const std::uint8_t map[] = {1, 0, 254, 255, 1};
  TreeNode* nominal = gx::split_leaf_nominal(root->children[1], {}, 3, 2, map);
  const std::int32_t bounds[] = {2};
  TreeNode* ordinal = gx::split_leaf_ordinal(nominal->children[0], {}, 1, bounds);
  // Grown and collapsed again: its records go back to the free lists.
  gx::replace_subtree_with_leaf(gx::split_leaf_interval(root->children[0], {}, 1, 0, cuts));
  // Parents go first. attach_rows points every child at a row of its parent, and a child that is
  // itself a split must then get its own, larger block; the reverse order would overwrite that
  // with the parent's row.
  for (TreeNode* s : {root, nominal, ordinal}) attach_rows(g, s, handle->tree->cells);
  int level = 0;
  gx::for_each_leaf(handle, &level, [](TreeNode* n, void* d) {
    int& l = *static_cast<int*>(d);
    // Both predictions use the counter before it rises: the fifth leaf has l = 4, so level 1 and
    // mean 1.0. The means differ between leaves, which exposes a swap.
    n->predicted_level = l % 3;
    n->predicted_mean = 0.25 * l++;
    return 0;
  });
  ASSERT_EQ(gx::number_tree_nodes(handle), GX_OK);
  g.root = root;
}

TEST_F(CloneTest, CopyOutlivesTheSource) {
  TreeNode* source = make_tree();
  Grown g;
  grow(g, source);
  const std::vector<std::string> before = describe_tree(source);
  // The free lists live in the source, so their keys are saved before it is freed.
  const auto leaf_free = free_keys(source->tree->free_leaves);
  const auto split_free = free_keys(source->tree->free_splits);
  StatsCopy stats;
  TreeNode* copy = adopt(gx::clone_tree(source, copy_stats, &stats));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->tree, source->tree);
  // The clone returns the copy's root, although the handle passed in is no longer the root of the
  // source.
  EXPECT_EQ(copy->registry_index, g.root->registry_index);
  // Root, nominal and ordinal split; the collapsed one is on the free list and is not visited.
  EXPECT_EQ(stats.split_calls, 3);
  EXPECT_EQ(stats.leaf_calls, gx::tree_leaf_count(source));
  free_now(source);
  EXPECT_EQ(describe_tree(copy), before);
  auto reversed = [](std::vector<std::int32_t> v) { return std::vector<std::int32_t>(v.rbegin(), v.rend()); };
  EXPECT_EQ(free_keys(copy->tree->free_leaves), reversed(leaf_free));
  EXPECT_EQ(free_keys(copy->tree->free_splits), reversed(split_free));
  EXPECT_EQ(copy->tree->leaves_in_use, gx::tree_leaf_count(copy));
  EXPECT_EQ(treetest::pool_blocks(copy), treetest::accounted_blocks(copy));
  // The copy keeps working as a tree of its own.
  TreeNode* leaf = gx::node_by_index(copy, 1, 127);
  ASSERT_NE(leaf, nullptr);
  const double cut[] = {0.0};
  ASSERT_NE(gx::split_leaf_interval(leaf, {}, 0, 0, cut), nullptr);
}

TEST_F(CloneTest, CopyOfANewTreeHandsOutKeysInReverse) {
  TreeNode* source = make_tree();
  // The callback is optional; without it the tree is copied with no statistics.
  TreeNode* copy = adopt(gx::clone_tree(source, nullptr, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->registry_index, 127);
  EXPECT_EQ(copy->child_index, 0);
  EXPECT_EQ(gx::tree_leaf_count(copy), 1);
  const double cut[] = {0.0};
  TreeNode* s = gx::split_leaf_interval(copy, {}, 0, 0, cut);
  ASSERT_NE(s, nullptr);
  // A new source would hand out leaf 126 and split 63 next, the top of its lists. Reversed lists
  // start at the other end, so the copy hands out 0 for both.
  EXPECT_EQ(s->children[0]->registry_index, 0);
  EXPECT_EQ(s->registry_index, 0);
  // The source still hands out its own order.
  TreeNode* t = gx::split_leaf_interval(source, {}, 0, 0, cut);
  EXPECT_EQ(t->children[0]->registry_index, 126);
  EXPECT_EQ(t->registry_index, 63);
}

TEST_F(CloneTest, FailingCallbackStillGivesASelfContainedCopy) {
  TreeNode* source = make_tree();
  Grown g;
  grow(g, source);
  const std::int32_t leaves = gx::tree_leaf_count(source);
  StatsCopy stats;
  stats.fail_at_split = 2;
  // The callback attaches nothing even where it succeeds. The source does have rows and rules, so
  // a null pointer in the copy shows it was cleared and not carried over.
  stats.copy = false;
  TreeNode* copy = gx::clone_tree(source, copy_stats, &stats);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(stats.split_calls, 2);  // none after the failure
  // The failure stops only the split calls; each leaf is still passed to the callback.
  EXPECT_EQ(stats.leaf_calls, leaves);
  free_now(source);
  // Read every record of the copy after the source is gone: nothing may
  // point outside the copy.
  struct Check {
    const gx::TreeHeader* tree;
    int records = 0;
  } check{copy->tree};
  auto inspect = [](TreeNode* n, void* d) {
    auto* c = static_cast<Check*>(d);
    ++c->records;
    EXPECT_EQ(n->tree, c->tree);
    EXPECT_EQ(n->train_sums, nullptr);
    EXPECT_EQ(n->valid_sums, nullptr);
    EXPECT_EQ(n->test_sums, nullptr);
    EXPECT_EQ(n->split_choice, nullptr);
    EXPECT_EQ(n->next_ranked, nullptr);
    EXPECT_EQ(n->prev_ranked, nullptr);
    EXPECT_EQ(n->surrogates, nullptr);
    EXPECT_EQ(n->surrogate_count, 0);
    EXPECT_EQ(n->subtree_error, 0.0);
    if (n->parent != nullptr) {
      EXPECT_EQ(n->parent->tree, c->tree);
    }
    for (int i = 0; i < n->child_count; ++i) {
      if (n->children[i] != nullptr) {
        EXPECT_EQ(n->children[i]->tree, c->tree);
      }
    }
    for (std::uint8_t v : gx::nominal_map(n)) (void)v;  // readable
    return 0;
  };
  gx::for_each_split_node(copy, &check, inspect);
  gx::for_each_leaf(copy, &check, inspect);
  // All leaves plus the three splits were inspected, so no record escaped the checks.
  EXPECT_EQ(check.records, leaves + 3);
  gx::TreeVisitor v{};
  EXPECT_EQ(gx::walk_tree(gx::tree_root(copy), &v, 1), 0);
  gx::free_tree(&copy);
}

TEST_F(CloneTest, FailedCopyLeavesNothing) {
  TreeNode* source = make_tree();
  Grown g;
  grow(g, source);
  const std::vector<std::string> before = describe_tree(source);
  const host::LiveCounts baseline = host::live_counts();
  bool succeeded = false;
  // Each round lets one more allocation succeed before the fault. If a clone needs k allocations,
  // rounds 1 to k fail and round k + 1 succeeds and ends the loop; 60 is only an upper bound, and
  // the check after the loop proves it was not reached.
  for (std::int64_t nth = 1; nth < 60 && !succeeded; ++nth) {
    host::faults().alloc.arm(nth, "regtree pool");
    TreeNode* copy = gx::clone_tree(source, nullptr, nullptr);
    host::faults().alloc.disarm();
    if (copy != nullptr) {
      succeeded = true;
      // Freed before the counts are compared, so the same baseline applies to failed and
      // successful rounds.
      gx::free_tree(&copy);
    }
    EXPECT_EQ(host::live_counts().pools, baseline.pools) << nth;
    EXPECT_EQ(host::live_counts().blocks, baseline.blocks) << nth;
  }
  EXPECT_TRUE(succeeded);
  // Covers the step before any block is taken: if the pool itself cannot be created, the clone
  // returns null.
  host::faults().pool_create.arm(1, "regtree pool");
  EXPECT_EQ(gx::clone_tree(source, nullptr, nullptr), nullptr);
  host::reset_faults();
  EXPECT_EQ(gx::clone_tree(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(describe_tree(source), before);
}

}  // namespace
