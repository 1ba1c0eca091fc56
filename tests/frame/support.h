// Helpers of the worker and barrier tests: host events, kernel threads that
// run a test body, and an engine instance record with its own pool.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/engine_instance.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "host/host.h"

namespace workers_test {

// A host event owned by the test.
class TestEvent {
 public:
  TestEvent() {
    const EventAttributes attributes{};
    event_ = host::services()->create_event(&attributes, nullptr, "test event");
  }
  ~TestEvent() { event_->destroy(event_); }
  TestEvent(const TestEvent&) = delete;
  TestEvent& operator=(const TestEvent&) = delete;

  void post(std::uint32_t value = 0) { event_->post(event_, value); }
  // Waits through the calling thread's task (the main task on the test's
  // thread). Unbounded: the ctest time-out bounds the test.
  void wait() { ASSERT_EQ(gx::wait_for_handles(nullptr, 1, &event_, nullptr, 1, -1), GX_OK); }
  std::uint32_t value() { return event_->read(event_); }
  Event* get() { return event_; }

 private:
  Event* event_ = nullptr;
};

inline void wait_event(Event* event) {
  ASSERT_EQ(gx::wait_for_handles(nullptr, 1, &event, nullptr, 1, -1), GX_OK);
}

// n kernel threads (each with its own task) that run body(index) at once;
// the destructor joins them.
class Crew {
 public:
  Crew(int n, std::function<void(int)> body) : body_(std::move(body)) {
    for (int i = 0; i < n; ++i) {
      auto member = std::make_unique<Member>();
      member->crew = this;
      member->index = i;
      ThreadAttributes attributes{};
      attributes.start_routine = &Crew::entry;
      attributes.argument = member.get();
      attributes.start_event = member->start.get();
      attributes.exit_event = member->exit.get();
      member->thread = host::services()->create_thread(&attributes, nullptr, "test crew");
      members_.push_back(std::move(member));
    }
    for (auto& member : members_) {
      member->start.post();
    }
  }
  ~Crew() { join(); }
  void join() {
    for (auto& member : members_) {
      if (member->thread != nullptr) {
        member->thread->release(member->thread);
        member->thread = nullptr;
      }
    }
  }

 private:
  struct Member {
    Crew* crew = nullptr;
    int index = 0;
    TestEvent start;
    TestEvent exit;
    Thread* thread = nullptr;
  };
  static void entry(void* argument) {
    auto* member = static_cast<Member*>(argument);
    member->crew->body_(member->index);
  }

  std::function<void(int)> body_;
  std::vector<std::unique_ptr<Member>> members_;
};

// An instance record in a pool of its own, enough for the worker pool. The
// destructor stops the workers and destroys the pool.
class TestInstance {
 public:
  explicit TestInstance(std::int32_t requested_workers) {
    const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
    pool_ = host::services()->create_pool(&attributes, nullptr, "test instance pool");
    instance_ =
        static_cast<EngineInstance*>(pool_->alloc(pool_, sizeof(EngineInstance), ALLOC_ZERO));
    instance_->pool = pool_;
    instance_->params.grid_rank = -1;
    instance_->params.requested_workers = requested_workers;
  }
  ~TestInstance() {
    gx::stop_workers(instance_);
    pool_->destroy(pool_);
  }
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  EngineInstance* get() { return instance_; }
  EngineInstance* operator->() { return instance_; }
  gx::WorkerRecord& worker(int i) { return instance_->workers[i]; }
  Task* task_of(int i) { return host::task_of(instance_->workers[i].thread); }
  MemoryPool* pool() { return pool_; }

 private:
  MemoryPool* pool_ = nullptr;
  EngineInstance* instance_ = nullptr;
};

// Sets the processor count that the worker-count rule reads, for one test.
class CpuCount {
 public:
  explicit CpuCount(std::int64_t count) { host::option_set_int("host.cpucount", count); }
  ~CpuCount() {
    host::option_set_int("host.cpucount", static_cast<std::int64_t>(default_count()));
  }
  static unsigned default_count();
};

inline unsigned CpuCount::default_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

inline bool same_counts(const host::LiveCounts& a, const host::LiveCounts& b) {
  return a.pools == b.pools && a.blocks == b.blocks && a.events == b.events &&
         a.locks == b.locks && a.threads == b.threads;
}

inline std::string describe(const host::LiveCounts& c) {
  return "pools " + std::to_string(c.pools) + " blocks " + std::to_string(c.blocks) +
         " events " + std::to_string(c.events) + " locks " + std::to_string(c.locks) +
         " threads " + std::to_string(c.threads);
}

// Every test of this folder starts with the host's table and no faults.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
  }
  void TearDown() override { host::reset_faults(); }
};

}  // namespace workers_test
