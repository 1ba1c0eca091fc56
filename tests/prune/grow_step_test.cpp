// The grow step around a growth task: its statuses and phases, the depth
// and leaf tables, the holdout pass and the breadth-first numbers, and the
// grid's combined statuses that keep every process on the same branch.
// The growth task here is a stand-in that gives every tree a fixed shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "data/model.h"
#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/worker_pool.h"
#include "host/host.h"
#include "prune/grow_step.h"
#include "prune/holdout.h"
#include "prune/status_ids.h"
#include "tests/data_model/model_fixture.h"
#include "tree/store.h"

namespace prune_test {
namespace {

using model_test::Cell;

// Worker 0 splits every tree: root at x0 = 2 (two children), child 0 at
// x1 = 1.5, child 1 three ways at x1 = 1 and 3. The others do nothing.
GxStatus fixed_growth(gx::WorkerRecord* worker, void* context) {
  if (worker->index != 0) return GX_OK;
  auto* model = static_cast<gx::ModelContext*>(context);
  for (std::int32_t t = 0; t < model->tree_count; ++t) {
    gx::TreeNode* root = model->trees[t]->root;
    gx::TreeNode* node = gx::split_leaf_interval(root, {}, 0, 0, std::vector<double>{2.0});
    gx::split_leaf_interval(node->children[0], {}, 1, 0, std::vector<double>{1.5});
    gx::split_leaf_interval(node->children[1], {}, 1, 0, std::vector<double>{1.0, 3.0});
  }
  return GX_OK;
}

GxStatus failing_growth(gx::WorkerRecord* worker, void*) {
  return worker->index == 1 ? GX_TASK_ABORTED : GX_OK;
}

// A one-process grid whose combined statuses take in what a script says
// the other processes hand in, and that records every combine.
struct ScriptedGrid {
  GridComm comm{};
  std::deque<std::int64_t> others;  // the other processes' least status, per combine
  std::int32_t combines = 0;
  std::int32_t sums = 0;
};
ScriptedGrid* g_script = nullptr;

std::int32_t scripted_allreduce(const void* send, void* receive, std::int32_t count,
                                GridHandle type, GridHandle op, GridHandle comm) {
  GridComm* local = host::local_grid();
  if (local->allreduce(send, receive, count, type, op, comm) != 0) return 1;
  if (op == local->op_min && type == local->type_int64 && count == 1) {
    ++g_script->combines;
    auto* value = static_cast<std::int64_t*>(receive);
    if (!g_script->others.empty()) {
      *value = std::min(*value, g_script->others.front());
      g_script->others.pop_front();
    }
  } else if (op == local->op_sum) {
    ++g_script->sums;
  }
  return 0;
}

class GrowStepTest : public model_test::ModelFixture {
 protected:
  void TearDown() override {
    gx::set_grid_comm(nullptr);
    g_script = nullptr;
    ModelFixture::TearDown();
  }

  gx::ModelContext* load(bool holdout, std::int32_t trees = 1) {
    make_instance({{"y", 1, true}, {"x0", 0, false}, {"x1", 0, false}}, 2);
    mem_->set_class_levels(node("y"), {"no", "yes"}, 8);
    mem_->set_interval_stats(node("x0"), 0, 4, 2, 1);
    mem_->set_interval_stats(node("x1"), 0, 4, 2, 1);
    EXPECT_EQ(prepare(), 0u);
    input_ids_ = {node("x0")->index, node("x1")->index};
    for (std::int32_t r = 0; r < 40; ++r) {
      const std::int32_t level = (r / 3) % 2;
      mem_->add_row(r % 2,
                    {text("y", level, level == 0 ? "no" : "yes"), Cell::num(0.1 * r),
                     Cell::num(0.05 * (r % 17))},
                    holdout ? r % 3 : 0);
    }
    gx::ModelParams params = base_params();
    if (trees == 2) params.criteria = 1 | 2;
    if (holdout) params.role_source = 2 | 4;
    std::int32_t id = -1;
    EXPECT_EQ(create(params, &id), 0u);
    return instance_->models;
  }

  std::vector<GxStatus> phases_since(std::int32_t first) const {
    std::vector<GxStatus> out;
    for (std::int32_t i = first; i < instance_->phase_count; ++i) {
      out.push_back(static_cast<GxStatus>(instance_->phase_log[i].phase_id));
    }
    return out;
  }

  void use_script(ScriptedGrid& script) {
    script.comm = *host::local_grid();
    script.comm.allreduce = scripted_allreduce;
    g_script = &script;
    instance_->params.grid_rank = 0;
    gx::set_grid_comm(&script.comm);
  }
};

TEST_F(GrowStepTest, UnknownModelAndModelWithoutTargetLogNoPhase) {
  gx::ModelContext* model = load(false);
  const std::int32_t phases = instance_->phase_count;
  EXPECT_EQ(gx::run_grow_step(methods_, model->model_id + 1, fixed_growth), gx::ST_MODEL_NOT_FOUND);
  gx::VariableNode* target = model->target_node;
  model->target_node = nullptr;
  EXPECT_EQ(gx::run_grow_step(methods_, model->model_id, fixed_growth),
            gx::ST_MODEL_WITHOUT_TARGET);
  model->target_node = target;
  EXPECT_EQ(instance_->phase_count, phases);
  EXPECT_EQ(model->tree_depths, nullptr);
}

// With holdout roles: shapes recorded, every node counted, breadth-first
// numbers, phases grow, holdout, idle.
TEST_F(GrowStepTest, GrowsCountsHoldoutAndNumbers) {
  for (const bool holdout : {true, false}) {
    gx::ModelContext* model = load(holdout, 2);
    const std::int32_t phases = instance_->phase_count;
    ASSERT_EQ(gx::run_grow_step(methods_, model->model_id, fixed_growth), GX_OK);
    const std::vector<GxStatus> expected =
        holdout ? std::vector<GxStatus>{gx::PHASE_GROW_TREES, gx::PHASE_ASSESS_HOLDOUT,
                                        gx::PHASE_IDLE}
                : std::vector<GxStatus>{gx::PHASE_GROW_TREES, gx::PHASE_IDLE};
    EXPECT_EQ(phases_since(phases), expected);
    ASSERT_EQ(model->tree_count, 2);
    for (std::int32_t t = 0; t < 2; ++t) {
      EXPECT_EQ(model->tree_depths[t], 2);
      EXPECT_EQ(model->tree_leaves[t], 5);
      const gx::TreeNode* root = model->trees[t]->root;
      ASSERT_EQ(root->is_leaf, 0);
      // Breadth-first: the root, its two children, then 2 + 3 grandchildren.
      EXPECT_EQ(root->node_number, 0);
      EXPECT_EQ(root->children[0]->node_number, 1);
      EXPECT_EQ(root->children[1]->node_number, 2);
      EXPECT_EQ(root->children[0]->children[1]->node_number, 4);
      EXPECT_EQ(root->children[1]->children[0]->node_number, 5);
      EXPECT_EQ(root->children[1]->children[2]->node_number, 7);
      EXPECT_EQ(root->children[0]->children[0]->leaf_number, 0);
      EXPECT_EQ(root->children[1]->children[2]->leaf_number, 4);
      EXPECT_EQ(root->valid_sums != nullptr, holdout);
      EXPECT_EQ(root->test_sums != nullptr, holdout);
      if (holdout) {
        double valid = 0.0;
        for (std::int32_t i = 0; i < 2 * model->cells_per_entry; ++i) valid += root->valid_sums[i];
        EXPECT_EQ(valid, model->weight_sums[1]);
      }
    }
  }
}

// A working copy logs no phases at all.
TEST_F(GrowStepTest, WorkingCopyLogsNoPhases) {
  gx::ModelContext* model = load(true);
  gx::ModelContext source{};
  model->source_model = &source;
  const std::int32_t phases = instance_->phase_count;
  EXPECT_EQ(gx::run_grow_step(methods_, model->model_id, fixed_growth), GX_OK);
  EXPECT_EQ(instance_->phase_count, phases);
  // Its training rows were counted as validation rows.
  const gx::TreeNode* root = model->trees[0]->root;
  EXPECT_EQ(root->valid_sums[0] + root->valid_sums[1] + root->valid_sums[2] + root->valid_sums[3],
            model->weight_sums[0]);
  model->source_model = nullptr;
}

// A failed growth task ends the step: no shapes, no holdout, no numbers,
// and the idle phase still opens.
TEST_F(GrowStepTest, FailedGrowthStopsTheStep) {
  gx::ModelContext* model = load(true);
  const std::int32_t phases = instance_->phase_count;
  EXPECT_EQ(gx::run_grow_step(methods_, model->model_id, failing_growth), GX_TASK_ABORTED);
  EXPECT_EQ(phases_since(phases), (std::vector<GxStatus>{gx::PHASE_GROW_TREES, gx::PHASE_IDLE}));
  EXPECT_EQ(model->tree_depths, nullptr);
  EXPECT_EQ(model->trees[0]->root->valid_sums, nullptr);
}

// The holdout arrays fail on another process: this process makes them but
// runs no pass (no holdout sums over the grid), and every later combine is
// skipped alike.
TEST_F(GrowStepTest, HoldoutArraysFailingElsewhereStopEveryProcess) {
  gx::ModelContext* model = load(true);
  ScriptedGrid script;
  script.others = {0, 0, static_cast<std::int32_t>(GX_OUT_OF_MEMORY)};
  use_script(script);
  EXPECT_EQ(gx::run_grow_step(methods_, model->model_id, fixed_growth), GX_OUT_OF_MEMORY);
  EXPECT_EQ(script.combines, 3);  // growth, shapes, holdout arrays
  EXPECT_EQ(script.sums, 0);
  EXPECT_NE(model->trees[0]->root->valid_sums, nullptr);
  EXPECT_EQ(model->trees[0]->root->children[1]->node_number, 0);  // not numbered
}

// Here the arrays fail on this process while the others succeed: the same
// combines, the same end.
TEST_F(GrowStepTest, HoldoutArraysFailingHereStopEveryProcess) {
  gx::ModelContext* model = load(true);
  ScriptedGrid script;
  use_script(script);
  // The first instance-pool allocation after growth and the shape tables.
  host::faults().alloc.arm(3, "wrkPool");
  const GxStatus s = gx::run_grow_step(methods_, model->model_id, fixed_growth);
  host::faults().alloc.disarm();
  EXPECT_EQ(s, GX_OUT_OF_MEMORY);
  EXPECT_EQ(script.combines, 3);
  EXPECT_EQ(script.sums, 0);
}

// As a one-process grid with healthy peers: one sum per tree and role.
TEST_F(GrowStepTest, OneSumPerTreeAndRole) {
  gx::ModelContext* model = load(true, 2);
  ScriptedGrid script;
  use_script(script);
  ASSERT_EQ(gx::run_grow_step(methods_, model->model_id, fixed_growth), GX_OK);
  EXPECT_EQ(script.sums, 2 * 2);
  // growth, shapes, arrays, the pass's first meeting, the pass, numbering
  EXPECT_EQ(script.combines, 6);
}

}  // namespace
}  // namespace prune_test
