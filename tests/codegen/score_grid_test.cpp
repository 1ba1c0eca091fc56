// The score operation on a grid process, seen through a recording
// message-passing table that plays rank 1 of 3 (root 0): every step that
// the processes agree on makes its allreduce (the minimum of the
// statuses), the root's counts reach every node of the tree, k x cells
// doubles a node, parents first, and the root's level texts name the
// columns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/tree_stats.h"
#include "frame/grid_ref.h"
#include "frame/util/missing.h"
#include "platform/status_ids.h"
#include "score_fixture.h"

namespace score_test {
namespace {

struct Call {
  char kind;  // 'A' allreduce, 'B' broadcast
  std::int32_t count;
  char type;  // 'i' int, 'd' double, 'b' byte
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.kind << c.count << c.type;
}

// The recording table; statics, as the table's functions take no user data.
struct Recorder {
  static inline std::vector<Call> calls;
  static inline std::int32_t fail_call = -1;  // an allreduce that another process fails
  static inline GxStatus failure = 0;
  static inline std::int32_t doubles_sent = 0;
  static inline int in_place_marker, min_marker, int_marker, double_marker, byte_marker,
      comm_marker;

  static char type_of(GridHandle type) {
    if (type == &int_marker) return 'i';
    if (type == &double_marker) return 'd';
    if (type == &byte_marker) return 'b';
    return '?';
  }
  static std::int32_t allreduce(const void* send, void* recv, std::int32_t count, GridHandle type,
                                GridHandle op, GridHandle comm) {
    EXPECT_EQ(send, &in_place_marker);
    EXPECT_EQ(op, &min_marker);
    EXPECT_EQ(comm, &comm_marker);
    calls.push_back({'A', count, type_of(type)});
    if (static_cast<std::int32_t>(calls.size()) - 1 == fail_call) {
      std::int32_t value = static_cast<std::int32_t>(failure);
      std::memcpy(recv, &value, sizeof value);
    }
    return 0;
  }
  // Plays the root: doubles numbered by their order, the level-text count
  // the process asked for, and the texts "NO" and "YES" in w units each.
  static std::int32_t bcast(void* buffer, std::int32_t count, GridHandle type, std::int32_t root,
                            GridHandle comm) {
    EXPECT_EQ(root, 0);
    EXPECT_EQ(comm, &comm_marker);
    calls.push_back({'B', count, type_of(type)});
    if (type == &double_marker) {
      auto* d = static_cast<double*>(buffer);
      for (std::int32_t k = 0; k < count; ++k) d[k] = ++doubles_sent;
    } else if (type == &byte_marker) {
      const std::int32_t w = count / 2 / 2;
      auto* units = static_cast<char16_t*>(buffer);
      std::memset(buffer, 0, static_cast<std::size_t>(count));
      std::memcpy(units, u"NO", 4);
      std::memcpy(units + w, u"YES", 6);
    }
    return 0;
  }
  static GridComm table() {
    calls.clear();
    fail_call = -1;
    doubles_sent = 0;
    GridComm g{};
    g.root_rank = 0;
    g.type_int = &int_marker;
    g.type_double = &double_marker;
    g.type_byte = &byte_marker;
    g.op_min = &min_marker;
    g.in_place = &in_place_marker;
    g.allreduce = &Recorder::allreduce;
    g.bcast = &Recorder::bcast;
    return g;
  }
};

class ScoreGridTest : public ScoreFixture {
 protected:
  void SetUp() override {
    ScoreFixture::SetUp();
    make({6}, 0, true);
    ASSERT_EQ(create(), GX_OK);
    split_on_x(2.5);
    // No counts on this process: the root's arrive by the broadcast.
    gx::release_role_sums(model(), root(), &gx::TreeNode::train_sums);
    grid_ = Recorder::table();
    gx::set_grid_comm(&grid_);
    engine_.instance->params.grid_rank = 1;
    engine_.instance->communicator = &Recorder::comm_marker;
  }
  void TearDown() override {
    gx::set_grid_comm(nullptr);
    engine_.instance->params.grid_rank = -1;
    ScoreFixture::TearDown();
  }
  // Every call of a score that runs to its end, in order.
  static std::vector<Call> full_run(std::int32_t level_units) {
    const Call agree{'A', 1, 'i'};
    std::vector<Call> want = {agree, {'B', 4, 'd'}, agree, {'B', 2, 'd'}, agree, {'B', 2, 'd'}};
    for (int k = 0; k < 3; ++k) want.push_back(agree);  // numbering, target check, buffers
    want.push_back({'B', 1, 'i'});
    want.push_back({'B', 2 * level_units, 'b'});
    for (int k = 0; k < 10; ++k) want.push_back(agree);  // naming to the close
    return want;
  }
  GridComm grid_{};
};

TEST_F(ScoreGridTest, EveryAgreedStepAndTheRootsCountsInOrder) {
  ASSERT_EQ(score(), GX_OK);
  const std::int32_t w = engine_.node("y")->formatted_width;
  EXPECT_EQ(Recorder::calls, full_run(2 * w));
  // The root's counts: the split node's four (1..4), then each leaf's two
  // (5..8). The split node made its array; each leaf took its row of it,
  // so the leaves' counts are the split node's rows.
  gx::TreeNode* split = root();
  ASSERT_NE(split->train_sums, nullptr);
  EXPECT_EQ(split->children[0]->train_sums, split->train_sums);
  EXPECT_EQ(split->children[1]->train_sums, split->train_sums + 2);
  EXPECT_EQ(std::vector<double>(split->train_sums, split->train_sums + 4),
            (std::vector<double>{5, 6, 7, 8}));
  // Rows x = 0..2 reach leaf 0 {5, 6}; x = 3..5 leaf 1 {7, 8}.
  const std::int32_t p = output_->column(u"P_yNO");
  ASSERT_GE(p, 0);
  EXPECT_GE(output_->column(u"V_yYES"), 0);
  ASSERT_EQ(output_->rows.size(), 6u);
  EXPECT_EQ(output_->number(0, static_cast<std::size_t>(p)), 5.0 * (1.0 / 11.0));
  EXPECT_EQ(output_->number(5, static_cast<std::size_t>(p)), 7.0 * (1.0 / 15.0));
}

// A failure on another process at an agreed step ends the operation on
// this one at the same step, whatever it had done.
TEST_F(ScoreGridTest, AFailureElsewhereEndsEveryProcessAtTheSameStep) {
  constexpr GxStatus kElsewhere = GX_OUT_OF_MEMORY;
  const std::int32_t w = engine_.node("y")->formatted_width;
  const std::vector<Call> full = full_run(2 * w);
  ASSERT_EQ(score(), GX_OK);  // the split node's counts now stay with its tree
  const host::LiveCounts before = host::live_counts();
  struct Case {
    std::int32_t fail_call;
    std::int32_t opens;  // of the output
  };
  // The first node's agreement; the numbering's; the naming job's; the
  // open output's; the post of the workers; the close.
  const Case cases[] = {{0, 0}, {6, 0}, {12, 0}, {16, 1}, {19, 1}, {20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_call);
    grid_ = Recorder::table();
    Recorder::fail_call = c.fail_call;
    Recorder::failure = kElsewhere;
    const std::int32_t opens = output_->opens;
    const std::int32_t closes = output_->closes;
    output_->rows.clear();
    EXPECT_EQ(score(), kElsewhere);
    std::vector<Call> want(full.begin(), full.begin() + c.fail_call + 1);
    // A failed node agreement still ends the numbering with its own.
    if (c.fail_call == 0) want.push_back({'A', 1, 'i'});
    EXPECT_EQ(Recorder::calls, want);
    EXPECT_EQ(output_->opens - opens, c.opens);
    EXPECT_EQ(output_->closes - closes, c.opens);
    if (c.fail_call < 20) {
      EXPECT_TRUE(output_->rows.empty());
    }
    EXPECT_EQ(host::live_counts().blocks, before.blocks);
    EXPECT_EQ(host::live_counts().events, before.events);
  }
}

}  // namespace
}  // namespace score_test
