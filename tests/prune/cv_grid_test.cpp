// The steps of cross-validation on a scripted grid: the root's broadcasts
// are recorded, and a second process replays them through its step loop.
// Every combine of the script gives a process its own status back (a grid of
// one), so what the test sees is the order of the steps: the replaying
// process takes every step the root announced, up to the last, also after
// a failure, and gives its model back as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/grid_ref.h"
#include "prune/cross_validate.h"
#include "prune/cv_steps.h"
#include "prune/status_ids.h"
#include "tests/support/grow_harness.h"
#include "grid_script.h"

namespace prune_test {
namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;
using grow_test::make_rows;

char type_int64_tag = 0, op_tag = 0, in_place_tag = 0;

std::int32_t own_value(const void*, void*, std::int32_t, GridHandle, GridHandle, GridHandle) {
  return 0;  // in place: every buffer keeps this process's values
}

class CvGridTest : public ::testing::Test {
 protected:
  CvGridTest() {
    script = Script{};
    grid_ = scripted_grid();
    grid_.type_int64 = &type_int64_tag;
    grid_.op_min = &op_tag;
    grid_.op_sum = &op_tag;
    grid_.in_place = &in_place_tag;
    grid_.allreduce = own_value;
  }
  ~CvGridTest() override { gx::set_grid_comm(nullptr); }

  gx::ModelContext* make(GrowHarness& h, std::int32_t rank) {
    GrowCase c;
    c.workers = 2;
    c.criteria = 1;
    c.pruning_method = 1;
    c.adjust = [](gx::ModelParams& p) { p.prune_value = 0.25; };
    gx::ModelContext* m = h.create(c, make_rows(200));
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return nullptr;
    h.instance()->params.grid_rank = rank;
    return m;
  }

  // The root's run, recorded; then the replay of process 0.
  void run_both(const CrossValidationRequest& request, GxStatus root_expected) {
    GrowHarness root_h;
    gx::ModelContext* root = make(root_h, 1);
    GrowHarness node_h;
    gx::ModelContext* node = make(node_h, 0);
    ASSERT_TRUE(root != nullptr && node != nullptr);
    gx::set_grid_comm(&grid_);
    script.root = true;
    CrossValidationRequest r = request;
    r.model_id = root->model_id;
    double value = 0.0;
    CrossValidationResult result{};
    result.values = &value;
    EXPECT_EQ(gx::cross_validate(root_h.methods(), &r, &result), root_expected);
    codes_ = script.ints;
    ASSERT_FALSE(codes_.empty());
    EXPECT_EQ(codes_.back(), gx::CV_STEP_END);

    script.root = false;
    const std::vector<std::uint64_t> tree = grow_test::dump_trees(node);
    r.model_id = node->model_id;
    node_status_ = gx::node_cross_validate_steps(node_h.methods(), &r);
    EXPECT_EQ(script.next_int, script.ints.size());
    EXPECT_EQ(script.next_double, script.doubles.size());
    EXPECT_EQ(gx::find_model(node_h.instance(), node->model_id), node);
    EXPECT_EQ(grow_test::dump_trees(node), tree);
    EXPECT_EQ(node->params.prune_value, 0.25);
    gx::set_grid_comm(nullptr);
  }

  GridComm grid_{};
  std::vector<std::int32_t> codes_;
  GxStatus node_status_ = GX_OK;
};

CrossValidationRequest assessment(std::int32_t folds) {
  CrossValidationRequest r{};
  r.fold_count = folds;
  r.fold_method = 1;
  return r;
}

// The growth pass is refused on a grid process, so the assessment fails at
// its grow step on both processes alike; both then free the fold trees and
// end.
TEST_F(CvGridTest, AFailedStepEndsAlikeOnBothProcesses) {
  run_both(assessment(3), GX_TRANSFER_FAILED);
  const std::vector<std::int32_t> expected = {gx::CV_STEP_ASSIGN_FOLDS, gx::CV_STEP_CLONE_SOURCE_TREES,
                                              gx::CV_STEP_GROW_AND_PRUNE, gx::CV_STEP_FREE_TREES,
                                              gx::CV_STEP_END};
  EXPECT_EQ(codes_, expected);
  EXPECT_EQ(node_status_, GX_TRANSFER_FAILED);
}

// A failure only the root sees (its item has no step): the other process
// still takes every step, the prune value given back among them.
TEST_F(CvGridTest, AfterAFailureAtTheRootTheOthersTakeEveryStep) {
  CrossValidationItem item{0.1, 0.5, 0.0, 0, 0};
  CrossValidationRequest r = assessment(3);
  r.flags = 1;
  r.item_count = 1;
  r.items = &item;
  run_both(r, gx::ST_CV_NO_STEP);
  const std::vector<std::int32_t> expected = {gx::CV_STEP_SIZE_SEARCH, gx::CV_STEP_SET_PRUNE_VALUE,
                                              gx::CV_STEP_FREE_SAVED_TREES, gx::CV_STEP_END};
  EXPECT_EQ(codes_, expected);
  EXPECT_EQ(script.doubles, std::vector<double>{0.25});
}

// A refusal before the working copy: the root announces only the end.
TEST_F(CvGridTest, ARefusedRequestOnlyEnds) {
  run_both(assessment(1), gx::ST_FOLD_COUNT);
  EXPECT_EQ(codes_, std::vector<std::int32_t>{gx::CV_STEP_END});
  EXPECT_EQ(node_status_, gx::ST_FOLD_COUNT);
}

}  // namespace
}  // namespace prune_test
