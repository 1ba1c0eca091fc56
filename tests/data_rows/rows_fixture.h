// A worker, an instance and a model that row-block tests fill by hand.
#pragma once

#include <cstdint>
#include <vector>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/kernel_ref.h"
#include "frame/worker_pool.h"
#include "host/host.h"
#include "platform/variable_node.h"

namespace rows_test {

// The records point at one another and at members of this object, so it has to stay where it was
// built.
struct ModelSetup {
  explicit ModelSetup(const char* pool_name = "row block pool") {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    attributes.flags = POOL_FLAGS_WORKER_FIRST;
    pool = host::services()->create_pool(&attributes, nullptr, pool_name);
    PoolAttributes instance_attributes{};
    instance_pool = host::services()->create_pool(&instance_attributes, nullptr, "instance pool");
    worker.block_pool = pool;
    // Work and block memory share one pool, so its live count covers both; a test that must tell
    // them apart sets another work pool.
    worker.work_pool = pool;
    worker.index = 0;
    worker.instance = &instance;
    instance.pool = instance_pool;
    instance.worker_count = 1;
    instance.workers = &worker;
    model.instance = &instance;
    model.tree_count = 2;
  }
  ~ModelSetup() {
    pool->destroy(pool);
    instance_pool->destroy(instance_pool);
  }
  // A copy would keep pointers into the first object and destroy both pools a second time.
  ModelSetup(const ModelSetup&) = delete;
  ModelSetup& operator=(const ModelSetup&) = delete;

  void set_inputs(std::vector<std::uint32_t> codes) {
    // The model keeps a bare pointer to the codes, so they are stored here first. Calling this
    // again replaces them and sets the pointer and count anew.
    storage = std::move(codes);
    model.input_storage = storage.data();
    model.params.input_count = static_cast<std::int32_t>(storage.size());
  }
  void set_interval_target(bool on) { instance.params.interval_target = on ? 1 : 0; }
  // Whether a frequency variable is present decides if blocks get weights; its contents stay zero.
  void set_weights(bool on) { instance.frequency_variable = on ? &frequency : nullptr; }

  MemoryPool* pool = nullptr;
  MemoryPool* instance_pool = nullptr;
  gx::WorkerRecord worker{};
  EngineInstance instance{};
  gx::ModelContext model{};
  gx::VariableNode frequency{};
  std::vector<std::uint32_t> storage;
};

}  // namespace rows_test
