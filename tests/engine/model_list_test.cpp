// The model list, fetch messages and the phase-timing log of an instance.
#include <gtest/gtest.h>

#include <vector>

#include "data/model.h"
#include "data/status_ids.h"
#include "engine/model_list.h"
#include "engine/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"

namespace {

using gx::ModelContext;

// The instance is a zeroed block in a pool of its own, with no engine creation behind it, so the
// model list, the messages and the phase log are tested alone. Whatever the tests allocate from
// the pool goes when TearDown destroys it.
class InstanceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, "wrkPool");
    instance_ = static_cast<EngineInstance*>(pool_->alloc(pool_, sizeof(EngineInstance), ALLOC_ZERO));
    instance_->pool = pool_;
    instance_->params.grid_rank = -1;
    methods_.instance = instance_;
  }
  void TearDown() override {
    // The timing component appears only once a phase has been logged. It must be released before
    // the pool goes, because the pointer to it lives in the pool's memory.
    if (instance_->timing != nullptr) {
      instance_->timing->header.release(instance_->timing);
    }
    pool_->destroy(pool_);
    host::reset_faults();
    // The phase-log tests fix the host's clock, which would otherwise stay fixed for later tests.
    host::set_real_clock();
  }
  // Allocates from the instance's own pool, where delete_model and release_models give the block
  // back. Linking puts the model at the head and numbers it, counting from 0 in a fresh instance.
  ModelContext* bare_model() {
    auto* m = static_cast<ModelContext*>(pool_->alloc(pool_, sizeof(ModelContext), ALLOC_ZERO));
    m->instance = instance_;
    gx::link_model_at_head(instance_, m);
    return m;
  }
  // Collects the ids from the head on and checks at each step that the next model points back, so
  // a delete that mends only one direction is caught.
  std::vector<std::int32_t> ids_forward() {
    std::vector<std::int32_t> ids;
    for (ModelContext* m = instance_->models; m != nullptr; m = m->next) {
      ids.push_back(m->model_id);
      if (m->next != nullptr) {
        EXPECT_EQ(m->next->prev, m) << "back link of model " << m->next->model_id;
      }
    }
    if (instance_->models != nullptr) {
      EXPECT_EQ(instance_->models->prev, nullptr);
    }
    return ids;
  }

  MemoryPool* pool_ = nullptr;
  EngineInstance* instance_ = nullptr;
  EngineMethods methods_{};
};

TEST_F(InstanceStateTest, DeletingHeadMiddleAndLastKeepsBothLinks) {
  struct Case {
    std::int32_t deleted;
    std::vector<std::int32_t> left;
  };
  // Models 0..4 with 4 at the head.
  for (const Case& c : {Case{4, {3, 2, 1, 0}}, Case{2, {3, 1, 0}}, Case{0, {3, 1}}}) {
    // The list is filled once, and each later case works on what the one before left: 4 3 2 1 0,
    // then 3 2 1 0, then 3 1 0, then 3 1.
    if (instance_->models == nullptr) {
      for (int i = 0; i < 5; ++i) {
        bare_model();
      }
    }
    EXPECT_EQ(gx::model_exists(&methods_, c.deleted), gx::ST_MODEL_FOUND);
    EXPECT_EQ(gx::delete_model(&methods_, c.deleted), GX_OK);
    EXPECT_EQ(ids_forward(), c.left);
    EXPECT_EQ(gx::delete_model(&methods_, c.deleted), gx::ST_MODEL_NOT_FOUND);
    EXPECT_EQ(gx::model_exists(&methods_, c.deleted), gx::ST_MODEL_NOT_FOUND);
  }
}

TEST_F(InstanceStateTest, OlderModelDeletedAfterNewerOnesKeepsTheNewer) {
  bare_model();  // 0
  bare_model();  // 1, at the head
  EXPECT_EQ(gx::delete_model(&methods_, 0), GX_OK);
  EXPECT_EQ(ids_forward(), (std::vector<std::int32_t>{1}));
}

TEST_F(InstanceStateTest, ReleaseEmptiesTheListAndIdsGoOn) {
  EXPECT_EQ(gx::model_exists(&methods_, 0), gx::ST_MODEL_NOT_FOUND);
  bare_model();
  bare_model();
  const auto before = host::pool_stats(pool_).live_blocks;
  EXPECT_EQ(gx::release_models(&methods_), GX_OK);
  EXPECT_EQ(instance_->models, nullptr);
  // Each bare model is one block, so releasing two lowers the count by exactly two.
  EXPECT_EQ(host::pool_stats(pool_).live_blocks, before - 2);
  // Ids 0 and 1 are not given out again after a release, so an old id cannot come to mean a new
  // model.
  EXPECT_EQ(bare_model()->model_id, 2);
}

TEST_F(InstanceStateTest, FetchGivesTheBufferAndTheLastStatus) {
  char16_t text[8] = u"abc";
  instance_->message_text = text;
  instance_->message_length = 3;
  instance_->last_status = gx::ST_FIRST_LIST_VARIABLE_MISSING;
  std::int32_t length = -1;
  const char16_t* out = nullptr;
  EXPECT_EQ(gx::fetch_messages(&methods_, &length, &out), gx::ST_FIRST_LIST_VARIABLE_MISSING);
  EXPECT_EQ(length, 3);
  // Compares the pointers: the caller gets the instance's own buffer, not a copy.
  EXPECT_EQ(out, text);
  // The buffer is not emptied by a fetch.
  EXPECT_EQ(gx::fetch_messages(&methods_, &length, &out), gx::ST_FIRST_LIST_VARIABLE_MISSING);
  EXPECT_EQ(length, 3);
}

TEST_F(InstanceStateTest, FetchOnANodeThatIsNotTheRootGivesOnlyTheStatus) {
  char16_t text[8] = u"abc";
  instance_->message_text = text;
  instance_->message_length = 3;
  instance_->last_status = gx::ST_MODEL_NOT_FOUND;
  GridComm grid{};
  grid.root_rank = 2;
  gx::set_grid_comm(&grid);
  struct Case {
    std::int32_t rank;
    std::int32_t length;
    bool text;
  };
  // The root is rank 2, so rank 0 gets no text and length 0. Rank 2 gets the text, and so does -1,
  // which stands for no grid.
  for (const Case c : {Case{0, 0, false}, Case{2, 3, true}, Case{-1, 3, true}}) {
    instance_->params.grid_rank = c.rank;
    // Both start with values that a fetch without text must overwrite, so leaving them untouched
    // would fail.
    std::int32_t length = -1;
    const char16_t* out = u"x";
    EXPECT_EQ(gx::fetch_messages(&methods_, &length, &out), gx::ST_MODEL_NOT_FOUND);
    EXPECT_EQ(length, c.length) << c.rank;
    EXPECT_EQ(out != nullptr, c.text) << c.rank;
  }
  gx::set_grid_comm(nullptr);
}

TEST_F(InstanceStateTest, PhaseLogClosesTheEntryBeforeAndGrowsBy1024) {
  host::set_fixed_clock(1000, 0, 250000);  // each reading 0.25 s later
  ASSERT_EQ(gx::log_phase_time(instance_, gx::PHASE_CREATE_START), GX_OK);
  EXPECT_EQ(instance_->phase_count, 1);
  EXPECT_EQ(instance_->phase_capacity, 1024);
  EXPECT_EQ(instance_->phase_log[0].start, 1000.0);
  // The 32-bit phase id has its top bit set, so widening it with its sign fills the upper half
  // with ones.
  EXPECT_EQ(instance_->phase_log[0].phase_id, static_cast<std::int64_t>(0xffffffff867fdddcull));
  ASSERT_EQ(gx::log_phase_time(instance_, gx::PHASE_IDLE), GX_OK);
  // One clock reading serves both as the end of the entry before and as the start of the new one,
  // so no time is lost between them.
  EXPECT_EQ(instance_->phase_log[0].end, 1000.25);
  EXPECT_EQ(instance_->phase_log[0].duration, 0.25);
  EXPECT_EQ(instance_->phase_log[1].start, 1000.25);
  EXPECT_EQ(instance_->phase_log[1].phase_id, gx_status_wide(gx::PHASE_IDLE));

  struct Growth {
    std::int32_t entries;
    std::int32_t capacity;
  };
  // The capacity grows by a fixed 1024 and only when an entry no longer fits: entry 1025 takes it
  // to 2048, and entry 2049 to 3072, not 4096.
  for (const Growth g : {Growth{1024, 1024}, Growth{1025, 2048}, Growth{2048, 2048},
                         Growth{2049, 3072}}) {
    while (instance_->phase_count < g.entries) {
      ASSERT_EQ(gx::log_phase_time(instance_, gx::PHASE_IDLE), GX_OK);
    }
    EXPECT_EQ(instance_->phase_capacity, g.capacity) << g.entries << " entries";
  }
}

TEST_F(InstanceStateTest, FailedGrowthLeavesTheLogUnchanged) {
  host::set_fixed_clock(1, 0, 1);
  // Fills the first block exactly, so that the next entry has to allocate.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(gx::log_phase_time(instance_, gx::PHASE_IDLE), GX_OK);
  }
  const PhaseEntry last = instance_->phase_log[1023];
  PhaseEntry* log = instance_->phase_log;
  host::faults().alloc.arm(1, "wrkPool");
  EXPECT_EQ(gx::log_phase_time(instance_, gx::PHASE_CREATE_START), GX_OUT_OF_MEMORY);
  EXPECT_EQ(instance_->phase_count, 1024);
  EXPECT_EQ(instance_->phase_capacity, 1024);
  EXPECT_EQ(instance_->phase_log, log);
  // The entry before may be closed only after the larger log has been obtained; closing it first
  // would change the log although the call failed.
  EXPECT_EQ(instance_->phase_log[1023].end, last.end);  // still open
  EXPECT_EQ(instance_->phase_log[1023].phase_id, last.phase_id);
}

TEST_F(InstanceStateTest, NoTimingComponentIsReported) {
  host::set_component_missing("vqmuda", true);
  EXPECT_EQ(gx::log_phase_time(instance_, gx::PHASE_IDLE), GX_COMPONENT_MISSING);
  EXPECT_EQ(instance_->phase_count, 0);
}

}  // namespace
