// The program's stop (the kernel's interrupt, as the program raises it on a
// signal) reaches the serial work of a deep run on two workers: the replay
// of the growth's passes and its history, the pruning sequence, the
// cross-validation's search and the result tables. Each phase is held at
// work by a probe that slows every step of it, so that it would last
// seconds (a look for the stop is a step); the interrupt comes while it works, and the operation must end
// with the status of an aborted task within a second of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/model.h"
#include "frame/stop_watch.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/engine.h"
#include "platform/sinks.h"
#include "tests/support/memory_engine.h"
#include "tree/walk.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kWorkers = 2;
// Rows of an interval target and of a class target (whose tree has fewer
// leaves for its rows).
constexpr std::int32_t kRows = 4000;
constexpr std::int32_t kClassRows = 8000;
constexpr std::int32_t kInterruptReason = 2;
// Every step of the held phase waits this long, and the phase has at least
// kLeastSteps steps: it would last kHoldStep x kLeastSteps = 2 seconds or
// more without the stop.
constexpr auto kHoldStep = std::chrono::milliseconds(2);
constexpr std::int32_t kLeastSteps = 1000;
// The interrupt comes this long after the phase's first step.
constexpr auto kInterruptAfter = std::chrono::milliseconds(100);
// The longest the held phase may take to end after the interrupt.
constexpr double kStopSeconds = 1.0;

// The probe: holds the steps of one phase, and tells the first one.
struct Hold {
  gx::StopPhase phase;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<std::int64_t> steps{0};

  static void at_look(void* context, gx::StopPhase phase) {
    auto* hold = static_cast<Hold*>(context);
    if (phase != hold->phase) return;
    if (hold->steps.fetch_add(1) == 0) {
      const std::lock_guard<std::mutex> lock(hold->mutex);
      hold->entered = true;
      hold->cv.notify_all();
    }
    std::this_thread::sleep_for(kHoldStep);
  }
};

// The interrupt, from a thread of its own once the held phase works, as the
// program's signal watch raises it; ended when the case ends.
class Interrupter {
 public:
  explicit Interrupter(Hold& hold)
      : thread_([this, &hold] {
          std::unique_lock<std::mutex> lock(hold.mutex);
          if (!hold.cv.wait_for(lock, std::chrono::seconds(120), [&] { return hold.entered || gave_up_; })) return;
          if (!hold.entered) return;
          lock.unlock();
          std::this_thread::sleep_for(kInterruptAfter);
          raised_at_ = Clock::now();
          raised_.store(true);
          host::abort_kernel_threads(kInterruptReason);
        }),
        hold_(hold) {}
  ~Interrupter() {
    finish();
    host::end_kernel_interrupt();
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // Joins the thread (the operation has ended); whether the interrupt was
  // raised, and the seconds from it to `ended`.
  bool finish() {
    {
      const std::lock_guard<std::mutex> lock(hold_.mutex);
      gave_up_ = true;
      hold_.cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return raised_.load();
  }
  double seconds_to(Clock::time_point ended) const {
    return std::chrono::duration<double>(ended - raised_at_).count();
  }

 private:
  bool gave_up_ = false;
  std::atomic<bool> raised_{false};
  Clock::time_point raised_at_{};
  std::thread thread_;
  Hold& hold_;
};

// A deep tree's model on two workers, with its growth history and pruning
// sequence: an interval target y of three inputs with noise (or a class
// target, whether a draw falls under a rate that y sets), every value a
// bin of its own, leaves of one row allowed; pruned by error with the best
// subtree (every collapse down to the root), or by the pessimistic rule.
class DeepRun {
 public:
  explicit DeepRun(bool class_target = false) {
    InstanceParams params = test_support::MemoryEngine::local_params(kWorkers);
    params.interval_target = class_target ? 0 : 1;
    if (!engine_.open({{"y", class_target ? 1u : 0u}, {"x1", 0}, {"x2", 0}, {"x3", 0}}, params)) {
      ADD_FAILURE() << "open";
      return;
    }
    host::MemorySource& mem = *engine_.source;
    if (class_target) {
      mem.set_class_levels(engine_.node("y"), {"n", "y"});
    } else {
      mem.set_interval_stats(engine_.node("y"), -10.0, 10.0, 0.0, 1.0);
    }
    for (const char* x : {"x1", "x2", "x3"}) mem.set_interval_stats(engine_.node(x), 0.0, 1.0, 0.5, 0.3);
    EXPECT_EQ(gx::prepare_inputs(engine_.methods), GX_OK);
    using Cell = host::MemorySource::Cell;
    std::uint64_t state = 84;
    const auto uniform = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    const std::int32_t rows = class_target ? kClassRows : kRows;
    for (std::int32_t i = 0; i < rows; ++i) {
      const double x1 = uniform(), x2 = uniform(), x3 = uniform();
      const double y = 3.0 * x1 + std::sin(6.0 * x2) + x2 * x3 + (uniform() - 0.5);
      const std::int32_t level = uniform() < 0.2 + 0.15 * y ? 1 : 0;
      mem.add_row(i % kWorkers, {class_target ? Cell::lvl(level, level) : Cell::num(y), Cell::num(x1),
                                 Cell::num(x2), Cell::num(x3)});
    }
    inputs_ = {engine_.node("x1")->index, engine_.node("x2")->index, engine_.node("x3")->index};
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, inputs_);
    if (!class_target) p.criteria = 128;  // variance
    p.bins = rows;
    p.max_depth = 20;
    p.min_branch_weight = 1.0;
    p.keep_growth_history = 1;
    p.keep_prune_sequence = 1;
    p.pruning_method = class_target ? 1 : 9;  // pessimistic; error
    p.assessment_measure = class_target ? 0 : 9;
    p.prune_value = class_target ? 0.25 : 0.0;
    EXPECT_EQ(gx::create_model(engine_.methods, &id_, &p), GX_OK);
  }
  ~DeepRun() {
    engine_.instance->stop_probe = nullptr;
    engine_.close();
    engine_.stop();
  }
  DeepRun(const DeepRun&) = delete;
  DeepRun& operator=(const DeepRun&) = delete;

  EngineMethods* methods() { return engine_.methods; }
  std::int32_t id() const { return id_; }
  gx::ModelContext* model() { return engine_.instance->models; }
  void probe(gx::StopProbe* probe) { engine_.instance->stop_probe = probe; }

  std::int64_t leaves() {
    const gx::ModelContext* m = model();
    return m != nullptr && m->trees != nullptr && m->trees[0] != nullptr ? gx::tree_leaf_count(m->trees[0]->root) : 0;
  }

 private:
  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> inputs_;
  std::int32_t id_ = -1;
};

// The tree as grown, every leaf kept: the phases after the growth have as
// many steps as it has leaves, or more.
void grow_whole(DeepRun& run) {
  run.model()->params.pruning_method = 0;  // keep the tree as grown
  ASSERT_EQ(run.methods()->grow_and_prune(run.methods(), run.id()), GX_OK);
  ASSERT_GE(run.leaves(), kLeastSteps) << "leaves";
}

// The result of one held phase: the operation's status, whether the
// interrupt came while it worked, the phase's steps and the seconds from
// the interrupt to its end.
struct Stopped {
  GxStatus status = GX_OK;
  bool interrupted = false;
  std::int64_t steps = 0;
  double seconds = 0.0;
};

Stopped stop_while_held(DeepRun& run, gx::StopPhase phase, const std::function<GxStatus()>& operation) {
  Hold hold{phase};
  gx::StopProbe probe{Hold::at_look, &hold};
  run.probe(&probe);
  Stopped s;
  {
    Interrupter interrupter(hold);
    s.status = operation();
    const Clock::time_point ended = Clock::now();
    s.interrupted = interrupter.finish();
    s.seconds = interrupter.seconds_to(ended);
  }
  run.probe(nullptr);
  s.steps = hold.steps.load();
  return s;
}

void expect_stopped_in_time(const Stopped& s) {
  ASSERT_TRUE(s.interrupted) << "the phase ended (status " << std::hex << s.status << std::dec << ") after " << s.steps
                             << " steps, before the interrupt";
  EXPECT_EQ(s.status, GX_TASK_ABORTED) << std::hex << s.status;
  EXPECT_LT(s.seconds, kStopSeconds) << s.steps << " steps";
}

// Code 2 held in the growth's replay or in the pruning. Several leaves
// split per pass: the growth replays its passes in the one-split order at
// the end, and writes its history rows there, in one serial part of a
// worker. The pruning collapses every twig down to the root, on the
// calling thread.
TEST(StopOfSerialWork, ReachesTheReplayOfTheGrowthsPassesAndThePruningSequence) {
  struct Case {
    gx::StopPhase phase;
    bool class_target;
    bool prune;
    const char* name;
  };
  for (const Case& c : {Case{gx::StopPhase::Replay, false, false, "replay"},
                        Case{gx::StopPhase::Pruning, false, true, "pruning by error"},
                        Case{gx::StopPhase::Pruning, true, true, "pessimistic pruning"}}) {
    SCOPED_TRACE(c.name);
    {
      // The phase has a step per split or collapse, or more.
      DeepRun whole(c.class_target);
      ASSERT_NE(whole.model(), nullptr);
      ASSERT_NO_FATAL_FAILURE(grow_whole(whole));
    }
    DeepRun run(c.class_target);
    ASSERT_NE(run.model(), nullptr);
    if (!c.prune) run.model()->params.pruning_method = 0;
    const Stopped s =
        stop_while_held(run, c.phase, [&run] { return run.methods()->grow_and_prune(run.methods(), run.id()); });
    expect_stopped_in_time(s);
  }
}

// The search of the prune value: every candidate's fold trees grown,
// pruned and measured on their fold; held in the pruning (the growth and
// the measures are tasks of the workers, which the interrupt aborts).
TEST(StopOfSerialWork, ReachesTheCrossValidationsPruning) {
  DeepRun run;
  ASSERT_NE(run.model(), nullptr);
  ASSERT_NO_FATAL_FAILURE(grow_whole(run));
  run.model()->params.pruning_method = 9;
  CrossValidationRequest request{};
  CrossValidationItem item{};
  double value = -1.0;
  CrossValidationResult result{};
  result.values = &value;
  request.model_id = run.id();
  request.fold_count = 4;
  request.fold_method = 1;
  request.flags = 1;  // search the prune value (method 9: its critical values)
  request.item_count = 1;
  request.items = &item;
  const Stopped s = stop_while_held(run, gx::StopPhase::Pruning, [&] {
    return run.methods()->cross_validate(run.methods(), &request, &result);
  });
  expect_stopped_in_time(s);
}

TEST(StopOfSerialWork, ReachesTheResultTables) {
  DeepRun run;
  ASSERT_NE(run.model(), nullptr);
  ASSERT_NO_FATAL_FAILURE(grow_whole(run));
  // The nodes (a row per node) and the leaves' paths (a row per leaf and
  // level).
  for (const std::int32_t table : {0, 15}) {
    SCOPED_TRACE(testing::Message() << "table " << table);
    host::RecordingTableWriter writer;
    const std::int32_t chosen = TREE_SELECT_CHOSEN;
    const Stopped s = stop_while_held(run, gx::StopPhase::Tables, [&] {
      return run.methods()->output_result_table(run.methods(), run.id(), table, writer.sink(), &chosen, nullptr);
    });
    expect_stopped_in_time(s);
  }
}

}  // namespace
