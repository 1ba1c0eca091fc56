// The rules a split node keeps, and their exchange between grid processes
// through a recording message-passing table: the root's calls, a process
// that receives the root's messages, failures on either side, and messages
// that no rule of this model can be.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/grid_ref.h"
#include "grow/surrogate_rules.h"
#include "surrogate_fixture.h"
#include "tests/support/recording_grid.h"

namespace search_test {
namespace {

using gx::LEVEL_MAP_MISSING_CHILD;
using gx::SPLIT_INTERVAL;
using gx::SPLIT_NOMINAL;
using grid_test::GridCall;
using grid_test::GridOp;
using grid_test::RecordingGrid;

constexpr std::uint8_t M = LEVEL_MAP_MISSING_CHILD;
constexpr std::int32_t kRoot = 2;

// Input 0 (class, three levels and the missing level) is the split input
// of a two-way split in each slot; inputs 1 and 3 are class inputs, input
// 2 an interval input.
class RulesModel : public SurrogateModel {
 public:
  explicit RulesModel(std::int32_t slots = 1, std::int32_t max_surrogates = 3)
      : SurrogateModel({class_input(4), class_input(5), interval_input(0.0, 8.0), class_input(3)}, 2,
                       9, std::vector<std::uint32_t>(static_cast<std::size_t>(slots), gx::CRITERION_GINI)) {
    params().max_surrogates = max_surrogates;
    for (std::int32_t t = 0; t < slots; ++t) {
      use_node(t, SearchModel::split_nominal(root(t), 0, 2, {0, 1, 1, M}));
    }
    prepare();
    use_pool();
    for (std::int32_t t = 0; t < slots; ++t) {
      std::fill(best_array(t).begin(), best_array(t).end(), gx::kMissing);
    }
  }
  // Slot 1's results: input 2 an interval rule (one cut), input 1 a
  // nominal rule, input 3 the same agreement as input 1.
  void fill(std::int32_t slot) {
    set_result(slot, 1, 0.75, SPLIT_NOMINAL, {1, 0, 0, 1, M});
    set_result(slot, 2, 0.9, SPLIT_INTERVAL, bytes_of<double>({3.5}), {1, 0});
    set_result(slot, 3, 0.75, SPLIT_NOMINAL, {0, 1, M});
  }
  GxStatus share(GxStatus status = GX_OK) {
    std::vector<gx::TreeNode*> nodes;
    for (std::int32_t t = 0; t < model().tree_count; ++t) nodes.push_back(node(t));
    return gx::share_surrogate_rules(&model(), &instance(), nodes, status);
  }
  void on_grid(RecordingGrid& grid) {
    gx::set_grid_comm(grid.table());
    instance().params.grid_rank = grid.rank();
    instance().communicator = grid.other_comm();
  }
  ~RulesModel() { gx::set_grid_comm(nullptr); }
};

// What a node's rule holds, for comparisons.
struct RuleView {
  std::int32_t input, kind, count;
  std::vector<std::uint8_t> values, map;
  double rank_value, agreement;
  bool operator==(const RuleView&) const = default;
};

std::vector<RuleView> rules_of(const gx::TreeNode* node) {
  std::vector<RuleView> out;
  for (std::int32_t j = 0; j < node->surrogate_count; ++j) {
    const gx::SurrogateRule& r = node->surrogates[j];
    const std::size_t width = r.kind == SPLIT_INTERVAL ? 8 : (r.kind == gx::SPLIT_ORDINAL ? 4 : 1);
    const auto* v = static_cast<const std::uint8_t*>(r.values);
    RuleView view{r.input, r.kind, r.value_count, {}, {}, r.rank_value, r.agreement};
    if (v != nullptr) view.values.assign(v, v + width * static_cast<std::size_t>(r.value_count));
    if (r.child_map != nullptr) view.map.assign(r.child_map, r.child_map + node->child_count);
    out.push_back(view);
  }
  return out;
}

const std::vector<RuleView> kSlotRules = {
    {2, SPLIT_INTERVAL, 1, bytes_of<double>({3.5}), {1, 0}, 0.9, 0.9},
    {1, SPLIT_NOMINAL, 5, {1, 0, 0, 1, M}, {}, 0.75, 0.75},
    {3, SPLIT_NOMINAL, 3, {0, 1, M}, {}, 0.75, 0.75},
};

TEST(SurrogateRules, BestFirstWithTheirOwnCopies) {
  RulesModel s;
  s.fill(0);
  ASSERT_EQ(s.share(), GX_OK);
  const gx::TreeNode* node = s.node(0);
  EXPECT_EQ(rules_of(node), kSlotRules);
  for (std::int32_t j = 0; j < node->surrogate_count; ++j) {
    const std::int64_t p = node->surrogates[j].input;
    EXPECT_NE(node->surrogates[j].values, s.rule(0, p).values);
  }
  s.release_rules();
  EXPECT_EQ(s.live_blocks(), 0);
}

// At most max_surrogates rules; equal agreement keeps position order.
TEST(SurrogateRules, MaxSurrogatesKeepsTheBest) {
  for (std::int32_t room : {1, 2}) {
    RulesModel s(1, room);
    s.fill(0);
    s.set_result(0, 2, 0.5, SPLIT_INTERVAL, bytes_of<double>({3.5}), {1, 0});
    ASSERT_EQ(s.share(), GX_OK);
    const auto rules = rules_of(s.node(0));
    ASSERT_EQ(rules.size(), static_cast<std::size_t>(room));
    EXPECT_EQ(rules[0].input, 1);
    if (room == 2) {
      EXPECT_EQ(rules[1].input, 3);
    }
  }
}

// A node without any rule keeps none, and the next slot's node still gets
// its rules.
TEST(SurrogateRules, ANodeWithoutRulesLeavesTheNextNodeItsRules) {
  RulesModel s(2);
  s.fill(1);
  ASSERT_EQ(s.share(), GX_OK);
  EXPECT_EQ(s.node(0)->surrogates, nullptr);
  EXPECT_EQ(s.node(0)->surrogate_count, 0);
  EXPECT_EQ(rules_of(s.node(1)), kSlotRules);
}

// A process that arrives failing builds no rules and hands the status on.
TEST(SurrogateRules, AFailingArrivalBuildsNoRules) {
  RulesModel s;
  s.fill(0);
  EXPECT_EQ(s.share(GX_OUT_OF_MEMORY), GX_OUT_OF_MEMORY);
  EXPECT_EQ(s.node(0)->surrogate_count, 0);
  EXPECT_EQ(s.live_blocks(), 0);
}

// ---- the exchange ----

struct Expected {
  GridOp op;
  const char* type;
  std::int32_t count;
  std::vector<std::uint8_t> sent;  // checked when not empty
};

std::vector<std::uint8_t> i32s(std::initializer_list<std::int32_t> v) { return bytes_of<std::int32_t>(v); }

void expect_calls(const RecordingGrid& grid, const std::vector<Expected>& want, GridHandle comm) {
  const auto& calls = grid.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, want[i].op);
    EXPECT_EQ(calls[i].type, want[i].type);
    EXPECT_EQ(calls[i].count, want[i].count);
    EXPECT_EQ(calls[i].comm, comm);
    if (calls[i].op == GridOp::allreduce) {
      EXPECT_EQ(calls[i].reduce_op, "sum");
    }
    if (calls[i].op == GridOp::bcast) {
      EXPECT_EQ(calls[i].root, kRoot);
    }
    if (!want[i].sent.empty()) {
      EXPECT_EQ(calls[i].sent, want[i].sent);
    }
  }
}

// The root's calls of one slot without rules and one with three.
std::vector<Expected> root_calls() {
  return {
      {GridOp::bcast, "int", 1, i32s({1})},  // slot 0: ready
      {GridOp::bcast, "int", 1, i32s({0})},  // no rules
      {GridOp::bcast, "int", 1, i32s({1})},  // slot 1: ready
      {GridOp::bcast, "int", 1, i32s({3})},
      {GridOp::allreduce, "int", 1, i32s({0})},
      {GridOp::bcast, "int", 3, i32s({SPLIT_INTERVAL, 1, 2})},
      {GridOp::bcast, "int", 1, i32s({1})},
      {GridOp::allreduce, "int", 1, i32s({0})},
      {GridOp::bcast, "byte", 2, {1, 0}},
      {GridOp::bcast, "double", 1, bytes_of<double>({3.5})},
      {GridOp::bcast, "int", 3, i32s({SPLIT_NOMINAL, 5, 1})},
      {GridOp::bcast, "int", 1, i32s({1})},
      {GridOp::allreduce, "int", 1, i32s({0})},
      {GridOp::bcast, "byte", 5, {1, 0, 0, 1, M}},
      {GridOp::bcast, "int", 3, i32s({SPLIT_NOMINAL, 3, 3})},
      {GridOp::bcast, "int", 1, i32s({1})},
      {GridOp::allreduce, "int", 1, i32s({0})},
      {GridOp::bcast, "byte", 3, {0, 1, M}},
  };
}

TEST(SurrogateRuleExchange, TheRootsCallsOnTheWorldCommunicator) {
  RulesModel s(2);
  s.fill(1);
  RecordingGrid grid(kRoot, kRoot);
  s.on_grid(grid);
  ASSERT_EQ(s.share(), GX_OK);
  expect_calls(grid, root_calls(), grid.table()->comm_world);
  EXPECT_EQ(rules_of(s.node(1)), kSlotRules);
}

// The root's broadcasts, scripted for another rank.
void script_root(RecordingGrid& grid) {
  for (const Expected& e : root_calls()) {
    if (e.op == GridOp::bcast) grid.script_bytes(GridOp::bcast, e.sent);
  }
}

std::vector<RuleView> without_agreement(std::vector<RuleView> rules) {
  for (RuleView& r : rules) r.rank_value = r.agreement = 0.0;
  return rules;
}

TEST(SurrogateRuleExchange, AnotherRankHoldsTheRootsRulesWithoutAgreement) {
  RulesModel s(2);
  RecordingGrid grid(0, kRoot);
  s.on_grid(grid);
  script_root(grid);
  ASSERT_EQ(s.share(), GX_OK);
  EXPECT_TRUE(grid.script_used_up());
  // The same calls as the root's, each sending nothing but the checks.
  ASSERT_EQ(grid.calls().size(), root_calls().size());
  EXPECT_EQ(s.node(0)->surrogate_count, 0);
  EXPECT_EQ(rules_of(s.node(1)), without_agreement(kSlotRules));
}

// A failed allocation on another rank counts in the check; the root, told
// of it by the check, leaves at the same call.
TEST(SurrogateRuleExchange, AFailedAllocationElsewhereEndsEveryRankAtTheCheck) {
  for (std::int64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    RulesModel s(2);
    RecordingGrid grid(0, kRoot);
    s.on_grid(grid);
    script_root(grid);
    host::faults().alloc.arm(nth, "rules pool");
    const GxStatus status = s.share();
    host::faults().alloc.disarm();
    EXPECT_EQ(status, GX_OUT_OF_MEMORY);
    const GridCall& last = grid.calls().back();
    EXPECT_EQ(last.op, GridOp::allreduce);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(last), std::vector<std::int32_t>{1});
    // 1: the rule array (the first check); 2, 3: the first rule's arrays.
    EXPECT_EQ(grid.calls().size(), nth == 1 ? 5u : 8u);
    s.release_rules();
    EXPECT_EQ(s.live_blocks(), 0);
  }
  // The root, whose check sums to 1.
  RulesModel s(2);
  s.fill(1);
  RecordingGrid grid(kRoot, kRoot);
  s.on_grid(grid);
  grid.script<std::int32_t>(GridOp::allreduce, {1});
  EXPECT_EQ(s.share(), GX_OK);  // the failing rank carries the status
  EXPECT_EQ(grid.calls().size(), 5u);
  EXPECT_EQ(s.node(1)->surrogate_count, 0);
  EXPECT_EQ(s.live_blocks(), 0);
}

// The root's failure (or a failing arrival) is a ready flag of 0, after
// which every rank leaves.
TEST(SurrogateRuleExchange, TheRootsFailureIsReadyZero) {
  struct Case {
    const char* what;
    std::int64_t alloc;  // the root's failing allocation, 0 for none
    GxStatus arrival;
    std::size_t calls;
  };
  const Case cases[] = {
      {"rule array", 1, GX_OK, 1},
      {"first rule's values", 2, GX_OK, 5},
      {"first rule's child map", 3, GX_OK, 5},
      {"a failing arrival", 0, GX_OUT_OF_MEMORY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesModel s(2);
    s.fill(0);
    s.fill(1);
    RecordingGrid grid(kRoot, kRoot);
    s.on_grid(grid);
    if (c.alloc > 0) host::faults().alloc.arm(c.alloc, "rules pool");
    const GxStatus status = s.share(c.arrival);
    host::faults().alloc.disarm();
    EXPECT_EQ(status, GX_OUT_OF_MEMORY);
    ASSERT_EQ(grid.calls().size(), c.calls);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(grid.calls().back()), std::vector<std::int32_t>{0});
    s.release_rules();
    EXPECT_EQ(s.live_blocks(), 0);
  }
  // Another rank that receives ready 0 leaves at the same call, and one
  // that arrives failing counts 1 in the first check.
  {
    RulesModel s(2);
    RecordingGrid grid(0, kRoot);
    s.on_grid(grid);
    grid.script<std::int32_t>(GridOp::bcast, {0});
    EXPECT_EQ(s.share(), GX_OK);
    EXPECT_EQ(grid.calls().size(), 1u);
  }
  {
    RulesModel s(2);
    RecordingGrid grid(0, kRoot);
    s.on_grid(grid);
    script_root(grid);
    EXPECT_EQ(s.share(GX_OUT_OF_MEMORY), GX_OUT_OF_MEMORY);
    ASSERT_EQ(grid.calls().size(), 5u);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(grid.calls().back()), std::vector<std::int32_t>{1});
    EXPECT_EQ(s.node(1)->surrogate_count, 0);
  }
}

// Messages that no rule of this model can be: each counts as a failure in
// the check, before anything is sized or written by it.
TEST(SurrogateRuleExchange, ABadHeaderFailsTheCheck) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> head;
  };
  const Case cases[] = {
      {"kind", {7, 1, 2}},
      {"interval cuts not below the child count", {SPLIT_INTERVAL, 2, 2}},
      {"negative count", {SPLIT_INTERVAL, -1, 2}},
      {"nominal count other than the level rows", {SPLIT_NOMINAL, 4, 1}},
      {"nominal rule on an interval input", {SPLIT_NOMINAL, 9, 2}},
      {"the split input", {SPLIT_NOMINAL, 4, 0}},
      {"input beyond the model", {SPLIT_NOMINAL, 5, 4}},
      {"negative input", {SPLIT_INTERVAL, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesModel s(1);
    RecordingGrid grid(0, kRoot);
    s.on_grid(grid);
    grid.script<std::int32_t>(GridOp::bcast, {1});
    grid.script<std::int32_t>(GridOp::bcast, {1});
    grid.script(GridOp::bcast, c.head);
    grid.script<std::int32_t>(GridOp::bcast, {1});
    grid.script<std::int32_t>(GridOp::allreduce, {1});
    EXPECT_EQ(s.share(), GX_TRANSFER_FAILED);
    ASSERT_EQ(grid.calls().size(), 6u);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(grid.calls().back()), std::vector<std::int32_t>{1});
    EXPECT_EQ(s.node(0)->surrogate_count, 0);
    s.release_rules();
    EXPECT_EQ(s.live_blocks(), 0);
  }
  // A rule count beyond the model's room fails the first check.
  RulesModel s(1);
  RecordingGrid grid(0, kRoot);
  s.on_grid(grid);
  grid.script<std::int32_t>(GridOp::bcast, {1});
  grid.script<std::int32_t>(GridOp::bcast, {4});
  grid.script<std::int32_t>(GridOp::allreduce, {1});
  EXPECT_EQ(s.share(), GX_TRANSFER_FAILED);
  EXPECT_EQ(grid.calls().size(), 3u);
  EXPECT_EQ(RecordingGrid::values<std::int32_t>(grid.calls().back()), std::vector<std::int32_t>{1});
}

// A map byte that names no child, found after receipt: the node keeps no
// rules, and the failing rank counts 1 in the next check (every rank
// leaves there together) or carries the failure to the status combine.
TEST(SurrogateRuleExchange, ABadMapByteFailsAfterTheExchange) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> head;
    std::vector<std::uint8_t> map, values;
  };
  const Case cases[] = {
      {"interval slot map", {SPLIT_INTERVAL, 1, 2}, {1, 2}, bytes_of<double>({3.5})},
      {"level map", {SPLIT_NOMINAL, 3, 3}, {}, {0, 9, M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesModel s(2);
    RecordingGrid grid(0, kRoot);
    s.on_grid(grid);
    for (std::int32_t slot = 0; slot < 2; ++slot) {
      grid.script<std::int32_t>(GridOp::bcast, {1});
      grid.script<std::int32_t>(GridOp::bcast, {1});
      grid.script(GridOp::bcast, c.head);
      grid.script<std::int32_t>(GridOp::bcast, {1});
      if (!c.map.empty()) grid.script_bytes(GridOp::bcast, c.map);
      grid.script_bytes(GridOp::bcast, c.values);
    }
    EXPECT_EQ(s.share(), GX_TRANSFER_FAILED);
    // Slot 0 whole, then slot 1's ready, count and check.
    ASSERT_EQ(grid.calls().size(), (c.map.empty() ? 7u : 8u) + 3u);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(grid.calls().back()), std::vector<std::int32_t>{1});
    EXPECT_EQ(s.node(0)->surrogate_count, 0);
    EXPECT_EQ(s.node(1)->surrogate_count, 0);
    EXPECT_EQ(s.live_blocks(), 0);
  }
}

// A failing transport call ends the exchange with the transfer status.
TEST(SurrogateRuleExchange, AFailedCallEndsTheExchange) {
  for (std::int32_t at : {0, 1, 4, 5, 8}) {
    SCOPED_TRACE(at);
    RulesModel s(2);
    s.fill(1);
    RecordingGrid grid(kRoot, kRoot);
    s.on_grid(grid);
    grid.fail_call = at;
    EXPECT_EQ(s.share(), GX_TRANSFER_FAILED);
    EXPECT_EQ(grid.calls().size(), static_cast<std::size_t>(at) + 1);
    s.release_rules();
    EXPECT_EQ(s.live_blocks(), 0);
  }
}

}  // namespace
}  // namespace search_test
