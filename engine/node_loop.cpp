/*
 * Runs one grid process from start-up to stop: it loads the components, sets up the grid, builds
 * an engine instance and then serves commands. After each of these start-up steps the processes
 * combine their success flags, so one failure makes them all leave at the same point. In the loop
 * the root reads a code from the client, the others learn it by broadcast, and each process calls
 * its own handler for it. These exchanges are collective, so every process must reach them in the
 * same order.
 */
#include "engine/node_loop.h"

#include <string_view>

#include "engine/grid_commands.h"
#include "engine/status_ids.h"
#include "frame/engine_instance.h"
#include "frame/grid_link.h"
#include "frame/grid_ref.h"
#include "frame/util/kernel_ref.h"
#include "platform/components.h"
#include "platform/engine.h"

namespace gx {
namespace {

constexpr std::u16string_view kFamilyName = u"vqgxs";
constexpr std::u16string_view kModuleName = u"vqgx3";

void* load(std::u16string_view name) {
  return kernel()->load_component(name.data(), static_cast<std::int64_t>(name.size()), nullptr);
}

void release(void* component) {
  if (component != nullptr) static_cast<ComponentHeader*>(component)->release(component);
}

std::int32_t agree_world(std::int32_t flag) {
  const GridComm* grid = grid_comm();
  std::int32_t agreed = flag;
  // The minimum of the 0/1 flags is 1 only if every process passed 1: flags 1, 1, 0 give 0. A
  // failed reduction also counts as 0.
  if (grid->allreduce(grid->in_place, &agreed, 1, grid->type_int, grid->op_min,
                      grid->comm_world) != 0) {
    return 0;
  }
  return agreed;
}

// The module as a component, its engine interface and the instance.
struct Engine {
  ModuleComponentEntries* module = nullptr;
  EngineInterface* interface_ = nullptr;
  EngineMethods* methods = nullptr;
};

// Also takes a partly built engine, as each part is checked for null. The order reverses
// make_engine: the interface came from the module, so the module goes last.
void release_engine(Engine* engine) {
  if (engine->methods != nullptr) engine->methods->destroy_engine_instance(&engine->methods);
  if (engine->interface_ != nullptr) {
    engine->interface_->destroy_engine_interface(engine->interface_);
    engine->interface_ = nullptr;
  }
  release(engine->module);
  engine->module = nullptr;
}

Engine make_engine(ClientConnection* connection, std::int32_t rank) {
  Engine engine;
  engine.module = static_cast<ModuleComponentEntries*>(load(kModuleName));
  if (engine.module != nullptr && engine.module->vqgx3 != nullptr) {
    engine.interface_ = static_cast<EngineInterface*>(engine.module->vqgx3(kernel(), nullptr));
  }
  if (engine.interface_ != nullptr && engine.interface_->create_engine_instance != nullptr) {
    InstanceParams params{};
    params.grid_rank = rank;
    params.connection = rank == grid_comm()->root_rank ? connection : nullptr;
    engine.methods = engine.interface_->create_engine_instance(engine.interface_, &params, nullptr);
  }
  return engine;
}

// The next command: read by the root, known to every process, and agreed to
// have a handler everywhere. A code that cannot be served ends the loop.
std::int32_t next_command(EngineInstance* instance, GxStatus* status) {
  // The other processes hold this value only until the root's broadcast replaces it.
  std::int32_t code = GRID_CMD_STOP;
  if (instance->mode == MODE_GRID_ROOT) {
    if (link_receive_int(instance, &code) != GX_OK) {
      code = GRID_CMD_STOP;
      *status = GX_TRANSFER_FAILED;
    } else if (code != GRID_CMD_STOP && (code < 0 || code >= kGridCommandCount)) {
      // Replaced before the broadcast, so the other processes do not see the bad code; the reason
      // stays in the root's status.
      code = GRID_CMD_STOP;
      *status = ST_UNKNOWN_COMMAND;
    }
  }
  grid_broadcast(instance, &code, 1, grid_comm()->type_int);
  // Every process checks the range, because the code indexes its handler table next.
  if (code < 0 || code >= kGridCommandCount) {
    return GRID_CMD_STOP;
  }
  const std::int32_t served = instance->node_handlers[code] != nullptr ? 1 : 0;
  // One process without a handler stops them all; otherwise the rest would wait in exchanges it
  // never joins.
  if (grid_agree_flag(instance, served) == 0) {
    *status = ST_NO_HANDLER;
    return GRID_CMD_STOP;
  }
  return code;
}

}  // namespace

int grid_node_main_loop(ClientConnection* connection, std::int32_t rank) {
  if (grid_comm() == nullptr) {
    return kNodeLoopNoGridInit;
  }
  auto* family = static_cast<FamilyServices*>(load(kFamilyName));
  if (agree_world(family != nullptr ? 1 : 0) == 0) {
    release(family);
    return kNodeLoopNoFamily;
  }
  GridInit init{rank == grid_comm()->root_rank ? connection : nullptr, rank, 0, grid_comm()};
  const GxStatus initialised =
      family->init_grid != nullptr ? family->init_grid(family, &init) : GX_COMPONENT_MISSING;
  if (agree_world(initialised == GX_OK ? 1 : 0) == 0) {
    release(family);
    return kNodeLoopNoGridInit;
  }
  Engine engine = make_engine(connection, rank);
  if (agree_world(engine.methods != nullptr ? 1 : 0) == 0) {
    release_engine(&engine);
    release(family);
    return kNodeLoopNoInstance;
  }
  EngineInstance* instance = engine.methods->instance;
  GxStatus status = GX_OK;
  for (;;) {
    status = GX_OK;
    const std::int32_t code = next_command(instance, &status);
    if (code == GRID_CMD_STOP) break;
    // The handler's returned status is not used here: a failed command does not end the loop, only
    // a stop from next_command does.
    instance->node_handlers[code](code, engine.methods);
  }
  release_engine(&engine);
  release(family);
  return status == GX_OK ? kNodeLoopDone : kNodeLoopError;
}

}  // namespace gx
