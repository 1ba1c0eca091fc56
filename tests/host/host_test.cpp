// Our own kernel: events, waits, threads, pools, aborts and formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/internal.h"
#include "platform/status_ids.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GX_TEST_ASAN 1
#endif

namespace {

// Small blocks stay in malloc's memory under AddressSanitizer.
#if defined(GX_TEST_ASAN)
constexpr bool kSmallSlabsBuilt = false;
#else
constexpr bool kSmallSlabsBuilt = true;
#endif

KernelServices* K() { return host::services(); }

struct EventGuard {
  Event* e;
  explicit EventGuard(Event* event) : e(event) {}
  ~EventGuard() {
    if (e != nullptr) {
      e->destroy(e);
    }
  }
};

Event* new_event() {
  const EventAttributes attributes{};
  return K()->create_event(&attributes, nullptr, nullptr);
}

TEST(HostEvents, ValueSurvivesUntilReset) {
  EventGuard g(new_event());
  Event* e = g.e;
  EXPECT_EQ(e->read(e), 0u);
  e->post(e, GX_TASK_ABORTED);
  EXPECT_EQ(e->read(e), GX_TASK_ABORTED);
  EXPECT_EQ(e->read(e), GX_TASK_ABORTED);  // reading does not consume it
  Task* task = K()->current_task();
  ASSERT_NE(task, nullptr);
  std::int32_t index = -1;
  EXPECT_EQ(task->wait(task, 1, &e, &index, 1, 0), 0u);  // still set
  e->reset(e);
  EXPECT_EQ(e->read(e), 0u);
  EXPECT_NE(task->wait(task, 1, &e, &index, 1, 10), 0u);  // now it times out
}

TEST(HostEvents, WaitAllOnThreeAndWaitAny) {
  EventGuard a(new_event()), b(new_event()), c(new_event());
  Event* events[3] = {a.e, b.e, c.e};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    Task* task = K()->main_task();
    task->wait(task, 3, events, nullptr, 1, -1);
    returned = true;
  });
  events[2]->post(events[2], 3);
  events[0]->post(events[0], 1);
  // Two of three are set: the wait-all must not have returned. Any wait
  // that returns here would be wrong; give it every chance to.
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  events[1]->post(events[1], 2);
  waiter.join();
  EXPECT_TRUE(returned.load());

  events[0]->reset(events[0]);
  events[2]->reset(events[2]);
  std::int32_t index = -1;
  Task* task = K()->current_task();
  EXPECT_EQ(task->wait(task, 3, events, &index, 0, -1), 0u);
  EXPECT_EQ(index, 1);
}

struct StartRecord {
  std::atomic<int> runs{0};
  Event* gate = nullptr;
};

void count_run(void* argument) { ++static_cast<StartRecord*>(argument)->runs; }

TEST(HostThreads, StartsOnItsStartEventAndPostsItsExitEvent) {
  EventGuard start(new_event()), exit(new_event());
  StartRecord record;
  ThreadAttributes attributes{};
  attributes.start_routine = count_run;
  attributes.argument = &record;
  attributes.start_event = start.e;
  attributes.exit_event = exit.e;
  attributes.flags = 0x80000000u;
  Thread* thread = K()->create_thread(&attributes, nullptr, "vqgx3Thread");
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::yield();
  }
  EXPECT_EQ(record.runs.load(), 0);
  EXPECT_EQ(exit.e->read(exit.e), 0u);
  start.e->post(start.e, 0);
  Task* task = K()->current_task();
  Event* exit_event = exit.e;
  EXPECT_EQ(task->wait(task, 1, &exit_event, nullptr, 1, -1), 0u);
  EXPECT_EQ(record.runs.load(), 1);
  thread->release(thread);
}

TEST(HostThreads, ReleasedBeforeStartNeverRuns) {
  EventGuard start(new_event());
  StartRecord record;
  ThreadAttributes attributes{};
  attributes.start_routine = count_run;
  attributes.argument = &record;
  attributes.start_event = start.e;
  Thread* thread = K()->create_thread(&attributes, nullptr, nullptr);
  ASSERT_NE(thread, nullptr);
  const auto before = host::live_counts().threads;
  thread->release(thread);
  EXPECT_EQ(record.runs.load(), 0);
  EXPECT_EQ(host::live_counts().threads, before - 1);
}

// The host's own helper threads: every index runs once whether the threads
// start or not (fewer threads share the work, this one among them); an
// exception of a task, on any thread, is thrown again to the caller once
// every thread is done, and no later index is taken.
TEST(HostThreads, HelpersThatCannotStartLeaveTheirWorkToTheOthers) {
  for (const auto& [first, every] : {std::pair{0, false}, std::pair{1, true}, std::pair{2, false}}) {
    if (first > 0) host::faults().thread_create.arm(first, "host helper", every);
    std::vector<std::atomic<int>> runs(200);
    host::run_indexed(runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i << " thread " << first;
    host::reset_faults();
  }
  // On four threads the exception reaches the caller; on this thread alone
  // (no helper starts) no index after the failed one is taken. (How many
  // the others take before they see it depends on the machine's load.)
  std::atomic<int> after{0};
  auto failing = [&](std::size_t i) {
    if (i == 50) throw std::bad_alloc();
    if (i > 50) ++after;
  };
  EXPECT_THROW(host::run_indexed(10000, 4, failing), std::bad_alloc);
  after = 0;
  host::faults().thread_create.arm(1, "host helper", true);
  EXPECT_THROW(host::run_indexed(10000, 4, failing), std::bad_alloc);
  host::reset_faults();
  EXPECT_EQ(after.load(), 0);
  host::OwnThread started;
  host::faults().thread_create.arm(1, "named");
  EXPECT_FALSE(host::start_thread(started, "named", [] {}));
  EXPECT_FALSE(started.joinable());
  host::reset_faults();
  EXPECT_TRUE(host::start_thread(started, "named", [] {}));
  started.join();
}

TEST(HostPools, DestroyFreesEveryBlockAndFaultsInject) {
  const PoolAttributes attributes{};
  const auto before = host::live_counts();
  MemoryPool* pool = K()->create_pool(&attributes, nullptr, "test pool");
  ASSERT_NE(pool, nullptr);
  auto* zeroed = static_cast<unsigned char*>(pool->alloc(pool, 64, ALLOC_ZERO));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(zeroed[i], 0);
  }
  void* grown = pool->realloc(pool, zeroed, 4096);
  ASSERT_NE(grown, nullptr);
  void* freed = pool->alloc(pool, 8, 0);
  pool->free(pool, freed);
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(pool->alloc(pool, 100, 0), nullptr);
  }
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 11);

  host::faults().alloc.arm(3, "test pool");
  EXPECT_NE(pool->alloc(pool, 1, 0), nullptr);
  EXPECT_NE(pool->alloc(pool, 1, 0), nullptr);
  EXPECT_EQ(pool->alloc(pool, 1, 0), nullptr);  // the third fails
  EXPECT_NE(pool->alloc(pool, 1, 0), nullptr);  // not sticky
  host::reset_faults();

  pool->destroy(pool);  // LeakSanitizer would report any block left behind
  const auto after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools);
  EXPECT_EQ(after.blocks, before.blocks);
}

// A pool of many blocks of every kind (small ones from malloc, some freed so
// the table has holes; large ones cut from huge-page chunks and one of a
// mapping of its own) destroyed whole: the live counts, the live bytes and
// the huge-page mappings are as they were before the pool.
TEST(HostPools, DestroyOfManyBlocksOfEveryKindGivesAllBack) {
  const PoolAttributes attributes{};
  const auto before = host::live_counts();
  const host::PoolBytes bytes_before = host::pool_bytes();
  MemoryPool* pool = K()->create_pool(&attributes, nullptr, "test pool");
  ASSERT_NE(pool, nullptr);
  std::vector<void*> small;
  for (int i = 0; i < 20000; ++i) {
    void* b = pool->alloc(pool, static_cast<std::size_t>(8 + i % 200), i % 2 == 0 ? ALLOC_ZERO : 0);
    ASSERT_NE(b, nullptr);
    small.push_back(b);
  }
  for (std::size_t i = 0; i < small.size(); i += 7) pool->free(pool, small[i]);
  // Past the pool's first few MiB of large blocks they come from huge pages.
  for (int i = 0; i < 12; ++i) ASSERT_NE(pool->alloc(pool, std::size_t{1} << 19, 0), nullptr);
  ASSERT_NE(pool->alloc(pool, std::size_t{3} << 20, 0), nullptr);
  EXPECT_GT(host::pool_bytes().huge_blocks, bytes_before.huge_blocks);
  EXPECT_GT(host::pool_bytes().live, bytes_before.live + (std::int64_t{9} << 20));
  pool->destroy(pool);
  const auto after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools);
  EXPECT_EQ(after.blocks, before.blocks);
  const host::PoolBytes bytes_after = host::pool_bytes();
  EXPECT_EQ(bytes_after.live, bytes_before.live);
  EXPECT_EQ(bytes_after.huge_blocks, bytes_before.huge_blocks);
  EXPECT_LE(bytes_after.huge_mappings - bytes_after.kept_chunks,
            bytes_before.huge_mappings - bytes_before.kept_chunks);
}

// Blocks freed out of order and made again (their places in the pool's table
// reused), grown by realloc and freed after: every block keeps its bytes and
// alignment, the counts follow, a block of another pool or one freed twice
// is a fault that stops the program.
TEST(HostPools, BlocksFreedOutOfOrderKeepTheirBytes) {
  const PoolAttributes attributes{};
  MemoryPool* pool = K()->create_pool(&attributes, nullptr, "test pool");
  ASSERT_NE(pool, nullptr);
  std::vector<unsigned char*> blocks;
  auto fill = [](unsigned char* b, std::size_t n, unsigned char v) { std::memset(b, v, n); };
  auto holds = [](const unsigned char* b, std::size_t n, unsigned char v) {
    for (std::size_t i = 0; i < n; ++i) {
      if (b[i] != v) return false;
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    auto* b = static_cast<unsigned char*>(pool->alloc(pool, 24, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
    fill(b, 24, static_cast<unsigned char>(i));
    blocks.push_back(b);
  }
  for (int i = 0; i < 200; i += 3) pool->free(pool, blocks[i]);
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 200 - 67);
  for (int i = 0; i < 200; i += 3) {
    blocks[i] = static_cast<unsigned char*>(pool->alloc(pool, 40, ALLOC_ZERO));
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_TRUE(holds(blocks[i], 40, 0));
    fill(blocks[i], 40, static_cast<unsigned char>(i));
  }
  for (int i = 1; i < 200; i += 3) {
    blocks[i] = static_cast<unsigned char*>(pool->realloc(pool, blocks[i], 5000));
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_TRUE(holds(blocks[i], 24, static_cast<unsigned char>(i)));
  }
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 200);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(holds(blocks[i], i % 3 == 0 ? 40 : 24, static_cast<unsigned char>(i))) << i;
  }
  for (int i = 199; i >= 0; i -= 2) pool->free(pool, blocks[i]);
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 100);

  MemoryPool* other = K()->create_pool(&attributes, nullptr, "other pool");
  ASSERT_NE(other, nullptr);
  void* foreign = other->alloc(other, 16, 0);
  EXPECT_DEATH(pool->free(pool, foreign), "");
  EXPECT_DEATH(pool->free(pool, blocks[199]), "");  // freed above
  other->destroy(other);
  pool->destroy(pool);
}

// A pool that owns a tree (a tree's store, a growth's instance pool, whose
// leaves keep their counts there) takes its small blocks from slabs once
// they hold a few hundred KiB, where any other pool keeps its first 4 MiB
// of them in malloc's memory: thousands of records then come in a huge
// page at a time, not a small page at a time. Below that both keep them in
// malloc's memory, and the blocks keep their bytes either way.
TEST(HostPools, APoolThatOwnsATreeTakesSlabsForItsSmallBlocksEarly) {
  PoolAttributes owner{};
  owner.flags = POOL_FLAGS_OWNED_TREE;
  const PoolAttributes plain{};
  struct Case {
    const PoolAttributes* attributes;
    bool slabs;
  };
  constexpr std::size_t kBlock = 1000;
  constexpr int kBlocks = 1024;  // about 1 MiB
  for (const Case& c : {Case{&owner, kSmallSlabsBuilt}, Case{&plain, false}}) {
    SCOPED_TRACE(c.attributes->flags);
    MemoryPool* pool = host::services()->create_pool(c.attributes, nullptr, "early slabs");
    ASSERT_NE(pool, nullptr);
    const host::PoolBytes base = host::pool_bytes();
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 128; ++i) {  // 125 KiB: malloc's memory for both
      blocks.push_back(static_cast<unsigned char*>(pool->alloc(pool, kBlock, 0)));
      ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(host::pool_bytes().small_slabs, base.small_slabs);
    for (int i = 128; i < kBlocks; ++i) {
      blocks.push_back(static_cast<unsigned char*>(pool->alloc(pool, kBlock, 0)));
      ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(host::pool_bytes().small_slabs > base.small_slabs, c.slabs);
    for (int i = 0; i < kBlocks; ++i) std::memset(blocks[static_cast<std::size_t>(i)], i & 0xFF, kBlock);
    for (int i = 0; i < kBlocks; ++i) {
      const unsigned char* b = blocks[static_cast<std::size_t>(i)];
      ASSERT_EQ(b[0], i & 0xFF);
      ASSERT_EQ(b[kBlock - 1], i & 0xFF);
    }
    EXPECT_EQ(host::pool_stats(pool).live_bytes, static_cast<std::int64_t>(kBlocks * kBlock));
    pool->destroy(pool);
    EXPECT_EQ(host::pool_bytes().small_slabs, base.small_slabs);
  }
}

// A pool that holds many small blocks at once (a deep tree's per-node
// records) takes them from slabs of its own past its first 4 MiB held, while
// one whose blocks come and go keeps them in malloc's memory: blocks of every size
// class below a large block keep their bytes and alignment side by side,
// freed ones serve later requests of their class zero-filled where asked,
// reallocation moves a block with its bytes, a block freed or reallocated
// through another pool, or after it was freed, stops the program, and destroying the pool gives its slabs, its
// blocks and their bytes back.
TEST(HostPools, ManySmallBlocksComeFromSlabsAndGoWithThePool) {
  const PoolAttributes attributes{};
  const auto before = host::live_counts();
  const host::PoolBytes base = host::pool_bytes();
  MemoryPool* churn = K()->create_pool(&attributes, nullptr, "churn pool");
  ASSERT_NE(churn, nullptr);
  for (int i = 0; i < 40000; ++i) {
    void* held = churn->alloc(churn, 100, 0);
    ASSERT_NE(held, nullptr);
    churn->free(churn, held);
  }
  EXPECT_EQ(host::pool_bytes().small_slabs, base.small_slabs) << "blocks that come and go take no slab";
  churn->destroy(churn);

  MemoryPool* pool = K()->create_pool(&attributes, nullptr, "slab pool");
  ASSERT_NE(pool, nullptr);
  const std::size_t sizes[] = {1, 8, 24, 40, 200, 1000, 1008, 1009, 3000, 12288, 16383};
  struct Block {
    unsigned char* at;
    std::size_t size;
    unsigned char value;
  };
  auto fill = [](const Block& b) { std::memset(b.at, b.value, b.size); };
  auto holds = [](const Block& b) {
    for (std::size_t i = 0; i < b.size; ++i) {
      if (b.at[i] != b.value) return false;
    }
    return true;
  };
  std::vector<Block> blocks;
  std::int64_t asked = 0;
  for (int i = 0; asked < (std::int64_t{6} << 20); ++i) {
    const std::size_t size = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
    auto* at = static_cast<unsigned char*>(pool->alloc(pool, size, i % 2 == 0 ? ALLOC_ZERO : 0));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(std::max_align_t), 0u);
    if (i % 2 == 0) {
      EXPECT_TRUE(holds({at, size, 0})) << "block " << i;
    }
    blocks.push_back({at, size, static_cast<unsigned char>(i % 251 + 1)});
    fill(blocks.back());
    asked += static_cast<std::int64_t>(size);
  }
#if !defined(GX_TEST_ASAN)
  EXPECT_GT(host::pool_bytes().small_slabs, base.small_slabs);
#endif
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(holds(blocks[i])) << "blocks overlap at " << i;
  }
  // Freed and asked for again: the freed blocks of each class come back.
  for (std::size_t i = 0; i < blocks.size(); i += 3) {
    pool->free(pool, blocks[i].at);
    blocks[i].at = nullptr;
  }
  for (std::size_t i = 0; i < blocks.size(); i += 3) {
    blocks[i].at = static_cast<unsigned char*>(pool->alloc(pool, blocks[i].size, ALLOC_ZERO));
    ASSERT_NE(blocks[i].at, nullptr);
    EXPECT_TRUE(holds({blocks[i].at, blocks[i].size, 0})) << "block " << i << " not zero-filled";
    fill(blocks[i]);
  }
  // Moved by reallocation, larger and smaller.
  for (std::size_t i = 1; i < blocks.size(); i += 97) {
    const std::size_t to = i % 2 == 0 ? blocks[i].size / 2 + 1 : blocks[i].size + 20000;
    auto* moved = static_cast<unsigned char*>(pool->realloc(pool, blocks[i].at, to));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(holds({moved, std::min(blocks[i].size, to), blocks[i].value})) << "block " << i << " moved";
    blocks[i] = {moved, to, blocks[i].value};
    fill(blocks[i]);
  }
  std::int64_t live = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(holds(blocks[i])) << "block " << i;
    live += static_cast<std::int64_t>(blocks[i].size);
  }
  EXPECT_EQ(host::pool_stats(pool).live_blocks, static_cast<std::int64_t>(blocks.size()));
  EXPECT_EQ(host::pool_stats(pool).live_bytes, live);
  EXPECT_EQ(host::pool_bytes().live - base.live, live);

  MemoryPool* other = K()->create_pool(&attributes, nullptr, "other pool");
  ASSERT_NE(other, nullptr);
  EXPECT_DEATH(other->free(other, blocks.back().at), "");
  EXPECT_DEATH(other->realloc(other, blocks.back().at, 64), "");
  pool->free(pool, blocks.back().at);
  EXPECT_DEATH(pool->free(pool, blocks.back().at), "");
  EXPECT_DEATH(pool->realloc(pool, blocks.back().at, 64), "");
  blocks.pop_back();
  other->destroy(other);

  pool->destroy(pool);
  const auto after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(host::pool_bytes().live, base.live);
  EXPECT_EQ(host::pool_bytes().small_slabs, base.small_slabs);
}

// ---- aborts ----

struct Worker {
  Event* go = nullptr;
  Event* done = nullptr;
  Event* never = nullptr;
  std::atomic<int> command{0};  // 1 block in a wait, 2 return 7, 3 leave
  std::atomic<bool> task_running{false};
  int jump_point = 0;
};

void abort_handler(Task* task, void* argument, std::int32_t) {
  auto* w = static_cast<Worker*>(argument);
  if (w->task_running) {
    task->long_jump(task, &w->jump_point);
  }
  // idle: ignore the abort and let the wait go on
}

void worker_main(void* argument) {
  auto* w = static_cast<Worker*>(argument);
  Task* task = K()->current_task();
  void* handle = task->add_abort_handler(task, abort_handler, w, 0);
  for (;;) {
    task->wait(task, 1, &w->go, nullptr, 1, -1);
    w->go->reset(w->go);
    const int command = w->command;
    if (command == 3) {
      break;
    }
    std::uint32_t status = 0;
    w->task_running = true;
    try {
      if (command == 1) {
        task->wait(task, 1, &w->never, nullptr, 1, -1);
      }
      status = 7;
    } catch (const host::TaskUnwind& unwind) {
      status = unwind.jump_buffer == &w->jump_point ? GX_TASK_ABORTED : 1u;
    }
    w->task_running = false;
    w->done->post(w->done, status);
  }
  task->remove_abort_handler(task, handle);
}

TEST(HostAbort, UnwindsToTheCatchPointAndTheThreadRunsTheNextTask) {
  Worker w;
  EventGuard go(new_event()), done(new_event()), never(new_event()), start(new_event());
  w.go = go.e;
  w.done = done.e;
  w.never = never.e;
  ThreadAttributes attributes{};
  attributes.start_routine = worker_main;
  attributes.argument = &w;
  attributes.start_event = start.e;
  Thread* thread = K()->create_thread(&attributes, nullptr, "vqgx3Thread");
  ASSERT_NE(thread, nullptr);
  start.e->post(start.e, 0);
  Task* me = K()->current_task();
  auto run = [&](int command) {
    w.command = command;
    w.go->post(w.go, 0);
    me->wait(me, 1, &w.done, nullptr, 1, -1);
    const std::uint32_t status = w.done->read(w.done);
    w.done->reset(w.done);
    return status;
  };

  // Abort while the thread is idle: ignored.
  host::abort_task(host::task_of(thread), 5);
  EXPECT_EQ(run(2), 7u);

  // Abort while the task blocks in a kernel wait: unwinds to the catch point.
  w.command = 1;
  w.go->post(w.go, 0);
  while (!w.task_running) {
    std::this_thread::yield();
  }
  host::abort_task(host::task_of(thread), 9);
  me->wait(me, 1, &w.done, nullptr, 1, -1);
  EXPECT_EQ(w.done->read(w.done), GX_TASK_ABORTED);
  w.done->reset(w.done);

  // The same thread runs the next task normally.
  EXPECT_EQ(run(2), 7u);

  w.command = 3;
  w.go->post(w.go, 0);
  thread->release(thread);
}

TEST(HostFormat, WideFormatsAndTheDoubleFormat) {
  auto fmt = [](const char16_t* f, ...) {
    va_list args;
    va_start(args, f);
    std::u16string s = host::format_wide(f, 0, args);
    va_end(args);
    return s;
  };
  const char16_t name[] = u"income and more";
  EXPECT_EQ(fmt(u"[%.*S]", 6, name), u"[income]");
  EXPECT_EQ(fmt(u"%d|%5hs|%-3d|%lli|%x", -4, "ab", 7, 123456789012LL, 255u),
            u"-4|   ab|7  |123456789012|ff");
  EXPECT_EQ(fmt(u"%.2f %g %%", 2.5, 0.1), u"2.50 0.1 %");

  EXPECT_EQ(host::format_double(0.1, 12), "0.1");
  EXPECT_EQ(host::format_double(1.0 / 3.0, 8), "0.333333");
  EXPECT_EQ(host::format_double(123456789.0, 5), "1e+08");
  EXPECT_EQ(host::format_double(123456789.0, 4), "****");
  EXPECT_EQ(host::format_double(-2.0, 1), "*");
}

TEST(HostOptions, CpuCountAndTypedValues) {
  KernelServices* k = K();
  std::int64_t cpus = 0, size = 8;
  EXPECT_EQ(k->option_get(u"host.cpucount", 13, OPTION_TYPE_INT64, &cpus, &size), 0u);
  EXPECT_GE(cpus, 1);
  EXPECT_EQ(k->option_exists(u"host.cpucount", 0), 1);
  double d = 0;
  size = 8;
  EXPECT_EQ(k->option_get(u"host.cpucount", 0, OPTION_TYPE_DOUBLE, &d, &size),
            OPTION_WRONG_TYPE);
  EXPECT_EQ(k->option_get(u"no.such", 0, OPTION_TYPE_INT64, &cpus, &size), OPTION_NOT_FOUND);
  const char16_t text[] = u"MTHYBRID";
  EXPECT_EQ(k->option_set(u"OSENV.X", 0, 1, OPTION_TYPE_TEXT, text, 16, 0, 0), 0u);
  char16_t out[16] = {};
  size = sizeof out;
  EXPECT_EQ(k->option_get(u"OSENV.X", 7, OPTION_TYPE_TEXT, out, &size), 0u);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(std::u16string(out), u"MTHYBRID");
  host::option_remove("OSENV.X");
}

}  // namespace
