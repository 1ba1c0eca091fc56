// Surrogate rules in the growth pass, over models made by create model
// whose inputs miss 15 to 25 % of their cells: the rules every split node
// gets, where the rows with a missing split value go, the same trees and
// rules for every worker count, and clean ends after failed allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <vector>

#include "frame/util/missing.h"
#include "tests/support/grow_harness.h"
#include "tests/support/recording_grid.h"
#include "tree/walk.h"

namespace grow_test {
namespace {

// Input o follows x, so that each can stand in for the other; a, o and x
// miss about 20, 15 and 25 % of their cells.
std::vector<SourceRow> rows_with_missing(std::int32_t count, std::uint32_t seed = 5) {
  std::vector<SourceRow> rows = make_rows(count, seed);
  std::uint32_t state = seed * 7919u + 1u;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fffu;
  };
  for (SourceRow& r : rows) {
    r.o = std::min(4, static_cast<std::int32_t>(r.x / 2.25));
    if (next() % 8 == 0) r.o = static_cast<std::int32_t>(next() % 5);
    r.missing_a = next() % 100 < 20;
    r.missing_o = next() % 100 < 15;
    r.missing_x = next() % 100 < 25;
  }
  return rows;
}

GrowCase surrogate_case(std::int32_t workers, bool interval) {
  GrowCase c;
  c.workers = workers;
  c.interval = interval;
  c.criteria = interval ? (128 | 256) : (1 | 2);
  c.max_depth = 5;
  c.rows = 900;
  c.max_surrogates = 2;
  return c;
}

// ---- an independent walk of the source rows ----

bool has_value(const SourceRow& r, std::int32_t input) {
  return input == 0 ? !r.missing_a : (input == 1 ? !r.missing_o : !r.missing_x);
}

// The child by a rule (-1: the split) of the row's value of `input`, or of
// the missing value.
gx::TreeNode* child_by(const gx::TreeNode* node, const SourceRow& r, std::int32_t input,
                       std::int32_t kind, std::int32_t rule) {
  const bool present = has_value(r, input);
  const std::int32_t level = !present ? -1 : (input == 0 ? r.a : r.o);
  switch (kind) {
    case gx::SPLIT_INTERVAL: {
      double x = gx::kMissing;
      if (present) x = input == 2 ? r.x : static_cast<double>(level);
      return gx::child_for_interval(node, x, rule);
    }
    case gx::SPLIT_ORDINAL: return gx::child_for_ordinal(node, level + 1, rule);
    default: return gx::child_for_nominal(node, level, rule);
  }
}

// The split when the row has its value; else the first rule whose input it
// has; else the split's missing-value child.
gx::TreeNode* child_of_row(const gx::TreeNode* node, const SourceRow& r) {
  if (has_value(r, node->split_input)) {
    return child_by(node, r, node->split_input, node->split_kind, -1);
  }
  for (std::int32_t j = 0; j < node->surrogate_count; ++j) {
    const gx::SurrogateRule& rule = node->surrogates[j];
    if (has_value(r, rule.input)) return child_by(node, r, rule.input, rule.kind, j);
  }
  return child_by(node, r, node->split_input, node->split_kind, -1);
}

// A row into a count entry: by target level (class) or moments (interval).
void count_row(const SourceRow& r, bool interval, double* cells) {
  if (interval) {
    cells[0] += 1.0;
    cells[1] += r.v;
    cells[2] += r.v * r.v;
    cells[3] += 1.0;
  } else {
    cells[r.y] += 1.0;
  }
}

// Every row walked from the root: its leaf's counts.
std::map<const gx::TreeNode*, std::vector<double>> walk_rows(const gx::ModelContext* m,
                                                             std::int32_t t,
                                                             const std::vector<SourceRow>& rows,
                                                             bool interval, std::int64_t* lost) {
  std::map<const gx::TreeNode*, std::vector<double>> out;
  const auto C = static_cast<std::size_t>(m->cells_per_entry);
  for (const SourceRow& r : rows) {
    const gx::TreeNode* node = root_of(m, t);
    while (node != nullptr && node->is_leaf == 0) node = child_of_row(node, r);
    if (node == nullptr) {
      ++*lost;
      continue;
    }
    auto& cells = out[node];
    cells.resize(C, 0.0);
    count_row(r, interval, cells.data());
  }
  return out;
}

// Every row walked from the root: per split node on its way, the counts
// of each child (an entry per child, in child order).
std::map<const gx::TreeNode*, std::vector<double>> walk_splits(const gx::ModelContext* m, std::int32_t t,
                                                               const std::vector<SourceRow>& rows,
                                                               bool interval) {
  std::map<const gx::TreeNode*, std::vector<double>> out;
  const auto C = static_cast<std::size_t>(m->cells_per_entry);
  for (const SourceRow& r : rows) {
    for (const gx::TreeNode* node = root_of(m, t); node->is_leaf == 0;) {
      const gx::TreeNode* child = child_of_row(node, r);
      if (child == nullptr) break;
      auto& cells = out[node];
      cells.resize(node->child_count * C, 0.0);
      count_row(r, interval, cells.data() + child->child_index * C);
      node = child;
    }
  }
  return out;
}

// Every split node's rules, best first, none on its own split input.
std::int32_t check_rules(const gx::TreeNode* node, std::int32_t room) {
  if (node->is_leaf != 0) return 0;
  std::int32_t with_rules = node->surrogate_count > 0 ? 1 : 0;
  EXPECT_LE(node->surrogate_count, room);
  for (std::int32_t j = 0; j < node->surrogate_count; ++j) {
    const gx::SurrogateRule& rule = node->surrogates[j];
    EXPECT_NE(rule.input, node->split_input);
    EXPECT_EQ(rule.agreement, rule.rank_value);
    EXPECT_GT(rule.agreement, 0.0);
    EXPECT_LE(rule.agreement, 1.0);
    if (j > 0) {
      EXPECT_GE(node->surrogates[j - 1].rank_value, rule.rank_value);
    }
    if (rule.kind == gx::SPLIT_INTERVAL) {
      if (rule.child_map == nullptr) {
        ADD_FAILURE() << "an interval rule without its child map";
        continue;
      }
      for (std::int32_t i = 0; i <= rule.value_count; ++i) EXPECT_LT(rule.child_map[i], node->child_count);
    }
  }
  for (std::uint32_t c = 0; c < node->child_count; ++c) with_rules += check_rules(node->children[c], room);
  return with_rules;
}

TEST(SurrogatePass, WaitingRowsFollowTheFirstRuleWhoseInputTheyHave) {
  for (bool interval : {false, true}) {
    SCOPED_TRACE(interval ? "interval target" : "class target");
    const GrowCase c = surrogate_case(1, interval);
    const auto rows = rows_with_missing(c.rows);
    GrowHarness h;
    gx::ModelContext* m = h.create(c, rows);
    ASSERT_NE(m, nullptr) << std::hex << h.status;
    ASSERT_EQ(h.grow(m), GX_OK);
    std::int32_t nodes_with_rules = 0;
    for (std::int32_t t = 0; t < m->tree_count; ++t) {
      SCOPED_TRACE(t);
      gx::TreeNode* root = root_of(m, t);
      ASSERT_EQ(root->is_leaf, 0);
      nodes_with_rules += check_rules(root, c.max_surrogates);
      expect_sums_add_up(m, t);
      // No row is lost: the root's children hold every row.
      double total = 0.0;
      const std::int64_t C = m->cells_per_entry;
      for (std::int64_t i = 0; i < root->child_count; ++i) {
        total += interval ? root->train_sums[i * C] : 0.0;
        for (std::int64_t k = 0; !interval && k < C; ++k) total += root->train_sums[i * C + k];
      }
      EXPECT_EQ(total, static_cast<double>(rows.size()));
      // Each leaf holds exactly the rows an independent walk takes there.
      std::int64_t lost = 0;
      const auto walked = walk_rows(m, t, rows, interval, &lost);
      EXPECT_EQ(lost, 0);
      for (gx::TreeNode* leaf : leaves_of(root)) {
        const auto it = walked.find(leaf);
        std::vector<double> want(static_cast<std::size_t>(C), 0.0);
        if (it != walked.end()) want = it->second;
        const std::vector<double> got(leaf->train_sums, leaf->train_sums + C);
        EXPECT_EQ(got, want) << "leaf " << leaf->registry_index;
      }
    }
    EXPECT_GT(nodes_with_rules, 2 * m->tree_count);
  }
}

// Every split node's counts of its children are those of the rows an
// independent walk sends through it to each child, whether the split's
// value, a rule or the missing-value child sent them (the rows that wait
// for the rules are added to the first routing's counts), on one worker
// and on three.
TEST(SurrogatePass, EverySplitCountsTheRowsAWalkSendsToEachChild) {
  for (const bool interval : {false, true}) {
    for (const std::int32_t workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << (interval ? "interval" : "class") << " target, " << workers
                                      << " workers");
      const GrowCase c = surrogate_case(workers, interval);
      const auto rows = rows_with_missing(c.rows);
      GrowHarness h;
      gx::ModelContext* m = h.create(c, rows);
      ASSERT_NE(m, nullptr) << std::hex << h.status;
      ASSERT_EQ(h.grow(m), GX_OK);
      const std::int64_t C = m->cells_per_entry;
      for (std::int32_t t = 0; t < m->tree_count; ++t) {
        SCOPED_TRACE(t);
        const auto walked = walk_splits(m, t, rows, interval);
        std::vector<const gx::TreeNode*> stack = {root_of(m, t)};
        std::int32_t splits = 0;
        while (!stack.empty()) {
          const gx::TreeNode* n = stack.back();
          stack.pop_back();
          if (n->is_leaf != 0) continue;
          ++splits;
          const auto it = walked.find(n);
          ASSERT_NE(it, walked.end()) << "node " << n->registry_index;
          const std::vector<double> got(n->train_sums, n->train_sums + n->child_count * C);
          EXPECT_EQ(got, it->second) << "node " << n->registry_index;
          for (std::uint32_t k = 0; k < n->child_count; ++k) stack.push_back(n->children[k]);
        }
        EXPECT_GT(splits, 3);
      }
    }
  }
}

// Everything growth decides, and every rule, bit for bit.
std::vector<std::uint64_t> dump_with_rules(const gx::ModelContext* m) {
  std::vector<std::uint64_t> out = dump_trees(m);
  std::vector<const gx::TreeNode*> stack;
  for (std::int32_t t = 0; t < m->tree_count; ++t) stack.push_back(root_of(m, t));
  while (!stack.empty()) {
    const gx::TreeNode* n = stack.back();
    stack.pop_back();
    if (n->is_leaf != 0) continue;
    out.push_back(static_cast<std::uint64_t>(n->surrogate_count));
    for (std::int32_t j = 0; j < n->surrogate_count; ++j) {
      const gx::SurrogateRule& r = n->surrogates[j];
      out.insert(out.end(), {static_cast<std::uint64_t>(r.input), static_cast<std::uint64_t>(r.kind),
                             static_cast<std::uint64_t>(r.value_count),
                             std::bit_cast<std::uint64_t>(r.rank_value),
                             std::bit_cast<std::uint64_t>(r.agreement)});
      const auto* bytes = static_cast<const std::uint8_t*>(r.values);
      const std::size_t width = r.kind == gx::SPLIT_INTERVAL ? 8 : (r.kind == gx::SPLIT_ORDINAL ? 4 : 1);
      out.insert(out.end(), bytes, bytes + width * static_cast<std::size_t>(r.value_count));
      if (r.child_map != nullptr) out.insert(out.end(), r.child_map, r.child_map + n->child_count);
    }
    for (std::uint32_t c = 0; c < n->child_count; ++c) stack.push_back(n->children[c]);
  }
  return out;
}

TEST(SurrogatePass, SameTreesAndRulesForOneThreeAndEightWorkers) {
  for (bool interval : {false, true}) {
    SCOPED_TRACE(interval ? "interval target" : "class target");
    std::vector<std::uint64_t> first;
    const auto rows = rows_with_missing(900, 11);
    for (std::int32_t workers : {1, 3, 8}) {
      GrowHarness h;
      gx::ModelContext* m = h.create(surrogate_case(workers, interval), rows);
      ASSERT_NE(m, nullptr) << std::hex << h.status;
      ASSERT_EQ(h.grow(m), GX_OK);
      const auto dump = dump_with_rules(m);
      if (first.empty()) {
        first = dump;
      } else {
        EXPECT_EQ(dump, first) << workers << " workers";
      }
    }
  }
}

// As rank 0 of a one-process grid, the trees and rules are those of a
// local growth, bit for bit, with the node tables dealt out by positions
// or reduced whole: the rules go through their exchange on the world
// communicator, every other call of the pass on the instance's.
TEST(SurrogatePass, OneProcessGridGrowsTheSameTreesAndRules) {
  for (const bool interval : {false, true}) {
    const auto rows = rows_with_missing(900, 11);
    for (const std::int32_t workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << (interval ? "interval" : "class") << " target, "
                                      << workers << " workers");
      GrowHarness local;
      gx::ModelContext* m = local.create(surrogate_case(workers, interval), rows);
      ASSERT_NE(m, nullptr) << std::hex << local.status;
      ASSERT_EQ(local.grow(m), GX_OK);
      const auto want = dump_with_rules(m);
      for (const std::uint8_t reduce_all : {0, 1}) {
        GrowHarness h;
        gx::ModelContext* g = h.create(surrogate_case(workers, interval), rows);
        ASSERT_NE(g, nullptr);
        g->reduce_all = reduce_all;
        grid_test::RecordingGrid grid(0, 0);  // the root of one: nothing to receive
        {
          OnGrid on(h.instance(), grid.table(), grid.other_comm(), 0);
          ASSERT_EQ(h.grow(g), GX_OK);
        }
        EXPECT_EQ(dump_with_rules(g), want) << "reduce_all " << int{reduce_all};
        std::int32_t rule_calls = 0;
        for (const grid_test::GridCall& c : grid.calls()) {
          const bool rules = c.comm == grid.table()->comm_world;
          rule_calls += rules ? 1 : 0;
          if (rules) {
            EXPECT_TRUE(c.op == grid_test::GridOp::bcast ||
                        (c.op == grid_test::GridOp::allreduce && c.type == "int" && c.reduce_op == "sum"));
          } else {
            EXPECT_EQ(c.comm, grid.other_comm());
          }
        }
        EXPECT_GT(rule_calls, 20);
      }
    }
  }
}

// Without rules asked for, the same rows go to the missing-value children
// in the first routing: the trees differ, and none holds a rule.
TEST(SurrogatePass, NoRulesWhenNoneAreAskedFor) {
  GrowCase c = surrogate_case(2, false);
  c.max_surrogates = 0;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows_with_missing(c.rows));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    EXPECT_EQ(check_rules(root_of(m, t), 0), 0);
    expect_sums_add_up(m, t);
  }
}

// Each allocation of a growth with rules fails once in turn: out of memory,
// the work pools as they were, every tree whole.
TEST(SurrogatePass, EachAllocationFailsOnceInTurn) {
  GrowCase c = surrogate_case(2, false);
  c.max_depth = 3;
  c.criteria = 2;
  const std::int64_t failed = grow_failing_each_allocation(
      c, rows_with_missing(150), [&](const gx::ModelContext* m, const EngineInstance*) {
        for (std::int32_t t = 0; t < m->tree_count; ++t) check_rules(root_of(m, t), c.max_surrogates);
      });
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace grow_test
