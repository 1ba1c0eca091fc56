// The springsem barrier: arrivals ordered by the test's own events, status
// merging and reset, the serial part, and creation that fails cleanly.
#include <atomic>
#include <thread>

#include "engine/status_ids.h"
#include "frame/springsem.h"
#include "platform/status_ids.h"
#include "prune/status_ids.h"
#include "support.h"

namespace {

using gx::Springsem;
using workers_test::Crew;
using workers_test::TestEvent;

constexpr GxStatus kS = gx::ST_NO_HOLDOUT_CHAINS;
constexpr GxStatus kT = GX_OUT_OF_MEMORY;
constexpr GxStatus kX = gx::ST_NO_FREQUENCY;

struct Arrival {
  std::int32_t before = 99;
  std::uint8_t last = 7;  // neither 0 nor 1 until an arrival writes it
  GxStatus word = 0xdeadbeefu;
};

// One plain meeting of n crew threads in any order; thread i hands in in[i].
std::vector<Arrival> meet(Springsem* barrier, const std::vector<GxStatus>& in) {
  const int n = static_cast<int>(in.size());
  std::vector<Arrival> out(in.size());
  Crew crew(n, [&](int i) {
    out[i].word = in[i];
    out[i].before = gx::springsem_arrive(barrier, &out[i].last, 1, &out[i].word);
  });
  crew.join();
  return out;
}

// Waits until k arrivals of the current cycle have counted themselves.
void wait_for_arrivals(const Springsem* barrier, std::int32_t k) {
  while (barrier->count.load() != -k) {
    std::this_thread::yield();
  }
}

// One plain meeting whose arrivals come in index order: the test lets thread
// i go only when thread i - 1 has counted itself.
std::vector<Arrival> meet_in_order(Springsem* barrier, const std::vector<GxStatus>& in) {
  const int n = static_cast<int>(in.size());
  std::vector<Arrival> out(in.size());
  std::vector<std::unique_ptr<TestEvent>> go;
  for (int i = 0; i < n; ++i) {
    go.push_back(std::make_unique<TestEvent>());
  }
  Crew crew(n, [&](int i) {
    go[i]->wait();
    out[i].word = in[i];
    out[i].before = gx::springsem_arrive(barrier, &out[i].last, 1, &out[i].word);
  });
  for (int i = 0; i < n; ++i) {
    go[i]->post();
    if (i < n - 1) {
      wait_for_arrivals(barrier, i + 1);
    }
  }
  crew.join();
  return out;
}

void expect_words(const std::vector<Arrival>& arrivals, GxStatus expected, const char* what) {
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].word, expected) << what << ", arrival " << i;
  }
}

// ---- the cases ----

void one_thread_is_always_last(MemoryPool* pool) {
  Springsem* barrier = gx::springsem_create(pool, 1);
  ASSERT_NE(barrier, nullptr);
  EXPECT_EQ(barrier->limit, 0);
  struct Step {
    std::uint8_t wait_all;
    GxStatus in;
    GxStatus out;
  };
  // The first nonzero status sticks for the task, with one thread as with
  // more: a later arrival handing in 0 gets it back.
  const Step steps[] = {{1, 0, 0}, {0, kS, kS}, {1, 0, kS}, {0, kT, kS}, {1, 0, kS}};
  for (const Step& step : steps) {
    std::uint8_t last = 0;
    GxStatus word = step.in;
    EXPECT_EQ(gx::springsem_arrive(barrier, &last, step.wait_all, &word), 0);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(word, step.out);
    EXPECT_EQ(barrier->count.load(), 0);
  }
  gx::springsem_destroy(&barrier);
}

void four_in_order_take_the_first_nonzero(MemoryPool* pool) {
  Springsem* barrier = gx::springsem_create(pool, 4);
  ASSERT_NE(barrier, nullptr);
  EXPECT_EQ(barrier->limit, -3);
  const auto first = meet_in_order(barrier, {0, kS, 0, kT});
  expect_words(first, kS, "meeting with 0, S, 0, T");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(first[i].before, -i) << "arrival " << i;
    EXPECT_EQ(first[i].last, i == 3 ? 1 : 0) << "arrival " << i;
  }
  EXPECT_EQ(barrier->count.load(), 0);
  // A later meeting of the same task keeps the status.
  expect_words(meet(barrier, {0, 0, 0, 0}), kS, "later meeting with all 0");
  EXPECT_EQ(barrier->count.load(), 0);
  gx::springsem_destroy(&barrier);
}

void reset_starts_a_clean_task(MemoryPool* pool) {
  for (int n : {1, 2, 4}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    Springsem* barrier = gx::springsem_create(pool, n);
    ASSERT_NE(barrier, nullptr);
    std::vector<GxStatus> failing(static_cast<std::size_t>(n), 0);
    failing[0] = kS;
    expect_words(meet(barrier, failing), kS, "failing task");
    gx::springsem_reset(barrier);
    EXPECT_EQ(barrier->status.load(), 0u);
    expect_words(meet(barrier, std::vector<GxStatus>(static_cast<std::size_t>(n), 0)), 0,
                 "task after the reset");
    gx::springsem_destroy(&barrier);
  }
}

void serial_part_runs_while_two_wait(MemoryPool* pool) {
  Springsem* barrier = gx::springsem_create(pool, 3);
  ASSERT_NE(barrier, nullptr);
  Arrival arrivals[3];
  Arrival second;
  std::atomic<int> returned{0};
  TestEvent go[3];
  TestEvent third_back;
  TestEvent release;
  Crew crew(3, [&](int i) {
    go[i].wait();
    arrivals[i].word = 0;
    arrivals[i].before = gx::springsem_arrive(barrier, &arrivals[i].last, 0, &arrivals[i].word);
    ++returned;
    if (i == 2) {
      third_back.post();
      release.wait();
      second.word = kX;  // the serial part's status
      second.before = gx::springsem_arrive(barrier, nullptr, 1, &second.word);
    }
  });
  go[0].post();
  wait_for_arrivals(barrier, 1);
  go[1].post();
  wait_for_arrivals(barrier, 2);
  go[2].post();
  third_back.wait();
  // The last arrival is back at once, flagged, with the cycle held open; the
  // first two cannot return before it arrives again.
  EXPECT_EQ(returned.load(), 1);
  EXPECT_EQ(arrivals[2].last, 1);
  EXPECT_EQ(arrivals[2].before, -2);
  EXPECT_EQ(arrivals[2].word, 0u);
  EXPECT_EQ(barrier->count.load(), -2);
  // Their spin runs out and both block on the cycle's event, which the
  // second arrival must post.
  while (barrier->sleepers[0].load() != 2) {
    std::this_thread::yield();
  }
  release.post();
  crew.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(second.before, -2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(arrivals[i].last, 0) << i;
    EXPECT_EQ(arrivals[i].before, -i) << i;
    EXPECT_EQ(arrivals[i].word, kX) << "waiter " << i << " gets the serial part's status";
  }
  EXPECT_EQ(second.word, kX);
  EXPECT_EQ(barrier->count.load(), 0);
  gx::springsem_destroy(&barrier);
}

// A meeting of two: a crew thread arrives first; once `ready` returns (its
// arrival counted, say, or it blocked), `check` runs, and then the test's
// own arrival releases it.
template <typename Ready, typename Check>
void meet_one_waiter(Springsem* barrier, Ready ready, Check check) {
  Crew crew(1, [&](int) {
    GxStatus word = 0;
    gx::springsem_arrive(barrier, nullptr, 1, &word);
  });
  ready();
  check();
  GxStatus word = 0;
  gx::springsem_arrive(barrier, nullptr, 1, &word);
  crew.join();
}

void until_blocked(const Springsem* barrier) {
  while (barrier->sleepers[0].load() != 1) {
    std::this_thread::yield();
  }
}

// A waiter released while it spins doubles the budget it was allowed, up to
// the ceiling. The spin is long enough that the test's own arrival always
// comes within it.
void spin_that_pays_grows_the_budget(MemoryPool* pool) {
  struct Case {
    std::int32_t budget, ceiling, expected;
  };
  const Case cases[] = {
      {1 << 24, 1 << 30, 1 << 25},
      {1 << 24, (1 << 24) + 5, (1 << 24) + 5},
      {1 << 24, 0x7fffffff, 1 << 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ceiling);
    Springsem* barrier = gx::springsem_create(pool, 2);
    ASSERT_NE(barrier, nullptr);
    barrier->spin_ceiling = c.ceiling;
    barrier->spin_budget.store(c.budget);
    meet_one_waiter(barrier, [&] { wait_for_arrivals(barrier, 1); }, [] {});
    EXPECT_EQ(barrier->sleepers[0].load(), 0) << "the waiter blocked";
    EXPECT_EQ(barrier->spin_budget.load(), c.expected);
    gx::springsem_destroy(&barrier);
  }
}

// A waiter whose spin runs out cuts the budget to an eighth of what it was
// allowed, and to nothing once that is shorter than a probe; then it
// blocks, and the last arrival's post releases it.
void spin_that_runs_out_cuts_the_budget(MemoryPool* pool) {
  struct Case {
    std::int32_t budget, expected;
  };
  const Case cases[] = {
      {gx::kSpringsemProbeSpin * 16, gx::kSpringsemProbeSpin * 2},
      {gx::kSpringsemProbeSpin * 8, gx::kSpringsemProbeSpin},
      {gx::kSpringsemProbeSpin * 8 - 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    Springsem* barrier = gx::springsem_create(pool, 2);
    ASSERT_NE(barrier, nullptr);
    barrier->spin_budget.store(c.budget);
    meet_one_waiter(barrier, [&] { until_blocked(barrier); },
                    [&] { EXPECT_EQ(barrier->spin_budget.load(), c.expected); });
    gx::springsem_destroy(&barrier);
  }
}

// A barrier of two whose budget has run down to nothing, at a cycle that
// probes (a multiple of kSpringsemProbeEvery).
Springsem* drained_barrier(MemoryPool* pool, std::uint32_t cycle) {
  Springsem* barrier = gx::springsem_create(pool, 2);
  if (barrier == nullptr) return nullptr;
  barrier->spin_budget.store(0);
  barrier->cycle.store(cycle);
  return barrier;
}

// With the budget at nothing a probe cycle's waiter spins as long as a
// probe; one that the release catches starts the budget again at
// kSpringsemProbeSpin and the probes' hold-off at its least. The probe is
// long enough that the test's own arrival comes within it, but it gives
// up, rightly, when its thread loses the processor for long (a busy
// machine): such a try blocks and is made again on a new barrier, and one
// of a few dozen tries must pay.
void probe_that_pays_starts_the_budget_again(MemoryPool* pool) {
  constexpr int kTries = 40;
  int tries = 0;
  bool paid = false;
  while (!paid && tries++ < kTries) {
    Springsem* barrier = drained_barrier(pool, 4 * gx::kSpringsemProbeEvery);
    ASSERT_NE(barrier, nullptr);
    barrier->probe_ticks = std::uint64_t{1} << 40;
    barrier->probe_hold.store(1024);
    meet_one_waiter(barrier, [&] { wait_for_arrivals(barrier, 1); }, [] {});
    paid = barrier->sleepers[0].load() == 0;
    if (paid) {
      EXPECT_EQ(barrier->spin_budget.load(), gx::kSpringsemProbeSpin);
      EXPECT_EQ(barrier->probe_hold.load(), gx::kSpringsemHoldCycles);
    }
    gx::springsem_destroy(&barrier);
  }
  EXPECT_TRUE(paid) << "the waiter blocked in each of " << kTries << " tries";
}

// A probe that runs out holds the probes off for the hold-off, and doubles
// it for the next time, up to the longest; then the waiter blocks, and the
// last arrival's post releases it.
void probe_that_runs_out_holds_the_probes_off(MemoryPool* pool) {
  struct Case {
    std::uint32_t hold, expected_hold;
  };
  const Case cases[] = {
      {0, 2 * gx::kSpringsemHoldCycles},
      {gx::kSpringsemHoldCycles, 2 * gx::kSpringsemHoldCycles},
      {gx::kSpringsemLongestHold, gx::kSpringsemLongestHold},
  };
  const std::uint32_t cycle = 8 * gx::kSpringsemProbeEvery;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    Springsem* barrier = drained_barrier(pool, cycle);
    ASSERT_NE(barrier, nullptr);
    barrier->probe_ticks = 1000;
    barrier->probe_hold.store(c.hold);
    meet_one_waiter(barrier, [&] { until_blocked(barrier); }, [&] {
      EXPECT_EQ(barrier->crowded_until.load(), cycle + std::max(c.hold, gx::kSpringsemHoldCycles));
      EXPECT_EQ(barrier->probe_hold.load(), c.expected_hold);
      EXPECT_EQ(barrier->spin_budget.load(), 0);
    });
    gx::springsem_destroy(&barrier);
  }
}

// While the probes are held off, a probe cycle's waiter blocks at once: a
// probe of hours would hold the test until its time-out. The marks are read
// while it blocks: once released, a waiter that a busy machine wakes late
// marks the next cycle crowded, rightly.
void held_off_probe_cycle_blocks_at_once(MemoryPool* pool) {
  const std::uint32_t cycle = 8 * gx::kSpringsemProbeEvery;
  Springsem* barrier = drained_barrier(pool, cycle);
  ASSERT_NE(barrier, nullptr);
  barrier->probe_ticks = std::uint64_t{1} << 45;
  barrier->crowded_until.store(cycle + 1);
  barrier->probe_hold.store(64);
  meet_one_waiter(barrier, [&] { until_blocked(barrier); }, [&] {
    EXPECT_EQ(barrier->crowded_until.load(), cycle + 1) << "no mark without a probe";
    EXPECT_EQ(barrier->probe_hold.load(), 64u);
  });
  gx::springsem_destroy(&barrier);
}

void no_barrier_without_threads(MemoryPool* pool) {
  for (int n : {0, -1}) {
    EXPECT_EQ(gx::springsem_create(pool, n), nullptr) << "n = " << n;
  }
}

struct BarrierCase {
  const char* name;
  void (*run)(MemoryPool* pool);
};

// Cases print by their names in test output.
void PrintTo(const BarrierCase& c, std::ostream* os) { *os << c.name; }

const BarrierCase kBarrierCases[] = {
    {"OneThreadIsAlwaysLast", one_thread_is_always_last},
    {"FourInOrderTakeTheFirstNonzero", four_in_order_take_the_first_nonzero},
    {"ResetStartsACleanTask", reset_starts_a_clean_task},
    {"SerialPartRunsWhileTwoWait", serial_part_runs_while_two_wait},
    {"NoBarrierWithoutThreads", no_barrier_without_threads},
    {"SpinThatPaysGrowsTheBudget", spin_that_pays_grows_the_budget},
    {"SpinThatRunsOutCutsTheBudget", spin_that_runs_out_cuts_the_budget},
    {"ProbeThatPaysStartsTheBudgetAgain", probe_that_pays_starts_the_budget_again},
    {"ProbeThatRunsOutHoldsTheProbesOff", probe_that_runs_out_holds_the_probes_off},
    {"HeldOffProbeCycleBlocksAtOnce", held_off_probe_cycle_blocks_at_once},
};

class BarrierTest : public workers_test::HostTest,
                    public ::testing::WithParamInterface<BarrierCase> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    baseline_ = host::live_counts();
    const PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "barrier pool");
  }
  void TearDown() override {
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "the barrier left blocks behind";
    pool_->destroy(pool_);
    const host::LiveCounts now = host::live_counts();
    EXPECT_TRUE(workers_test::same_counts(now, baseline_))
        << "before " << workers_test::describe(baseline_) << ", after "
        << workers_test::describe(now);
    HostTest::TearDown();
  }
  MemoryPool* pool_ = nullptr;
  host::LiveCounts baseline_{};
};

TEST_P(BarrierTest, Case) { GetParam().run(pool_); }

INSTANTIATE_TEST_SUITE_P(Springsem, BarrierTest, ::testing::ValuesIn(kBarrierCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A barrier for four threads makes one record from the pool and two events,
// one per cycle parity. Whatever cannot be made, creation answers null and
// leaves nothing behind.
class SpringsemCreate : public workers_test::HostTest {};

TEST_F(SpringsemCreate, AnyObjectThatCannotBeMadeGivesNullAndLeaksNothing) {
  struct Case {
    const char* what;
    host::FaultPoint* point;
    std::int64_t calls;  // how many such objects a barrier for four makes
  };
  host::Faults& faults = host::faults();
  const Case cases[] = {
      {"event", &faults.event_create, 2},
      {"block", &faults.alloc, 1},
  };
  const PoolAttributes attributes{};
  for (const Case& c : cases) {
    for (std::int64_t nth = 1; nth <= c.calls; ++nth) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(nth));
      MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "barrier pool");
      const host::LiveCounts before = host::live_counts();
      c.point->arm(nth, c.point == &faults.alloc ? "barrier pool" : "");
      Springsem* barrier = gx::springsem_create(pool, 4);
      EXPECT_EQ(c.point->calls(), nth) << "the fault was not reached";
      host::reset_faults();
      EXPECT_EQ(barrier, nullptr);
      const host::LiveCounts after = host::live_counts();
      EXPECT_TRUE(workers_test::same_counts(before, after))
          << "before " << workers_test::describe(before) << ", after "
          << workers_test::describe(after);
      EXPECT_EQ(host::pool_stats(pool).live_blocks, 0);
      pool->destroy(pool);
    }
  }
}

TEST_F(SpringsemCreate, DestroyReleasesEverythingAndClearsTheReference) {
  const PoolAttributes attributes{};
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "barrier pool");
  const host::LiveCounts before = host::live_counts();
  Springsem* barrier = gx::springsem_create(pool, 3);
  ASSERT_NE(barrier, nullptr);
  const host::LiveCounts made = host::live_counts();
  EXPECT_EQ(made.events - before.events, 2);
  EXPECT_EQ(made.locks - before.locks, 0);
  gx::springsem_destroy(&barrier);
  EXPECT_EQ(barrier, nullptr);
  gx::springsem_destroy(&barrier);  // an empty reference: nothing happens
  EXPECT_TRUE(workers_test::same_counts(before, host::live_counts()));
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 0);
  pool->destroy(pool);
}

}  // namespace
