// A local engine instance whose data source is an in-memory source the
// caller fills row by row: the engine over the host's services, the
// instance over named columns, and the source in place of the one the
// instance opened. Shared by tests and benchmarks (no test framework here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/engine_instance.h"
#include "host/memory_source.h"
#include "platform/engine.h"
#include "platform/model_params.h"
#include "platform/variable_node.h"

namespace test_support {

// One column of the instance: its name, its level kind (1 class, 0
// interval), whether the data set holds it as text, and whether it is the
// instance's frequency variable (each row's weight).
struct Column {
  std::string name;
  std::uint32_t level_kind = 0;
  bool text = false;
  bool frequency = false;
};

class MemoryEngine {
 public:
  MemoryEngine() = default;
  ~MemoryEngine() { stop(); }
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  // Local instance parameters: no grid rank, no frequency variable.
  static InstanceParams local_params(std::int32_t workers);

  // Hands the host's services to the module and makes the engine interface
  // (once); false when the interface cannot be made.
  bool start();
  // Closes the instance, destroys the interface and drops the data set.
  void stop();

  // Makes the instance over the columns (a column's index is its position)
  // with the given parameters; its first variable list is set here. The
  // source the instance opened is closed and a memory source with one row
  // list per worker takes its place, its columns the instance's variables
  // in column order. A column marked as the frequency variable is named to
  // the instance by its index, as a caller names it (the first such column;
  // the parameters' own index otherwise). A previous instance is destroyed
  // first. False when the interface or the instance cannot be made.
  bool open(const std::vector<Column>& columns, InstanceParams params);
  // Destroys the instance (unless its handle was already cleared, as
  // destroying it through `methods` does) and drops the memory source.
  void close();

  // Create-model parameters that succeed over a class target and the given
  // inputs: one tree, binary splits, 10 bins, no partition, score codes by
  // tree; callers change what their case needs. `inputs` must outlive the parameters.
  static gx::ModelParams model_params(std::int32_t target_index,
                                      const std::vector<std::int32_t>& inputs);

  // The instance's variable of that name, or null.
  gx::VariableNode* node(std::string_view name) const;

  EngineInterface* engine = nullptr;
  EngineMethods* methods = nullptr;
  EngineInstance* instance = nullptr;
  std::unique_ptr<host::MemorySource> source;

 private:
  std::vector<std::u16string> names_;
  std::vector<gx::VariableNode> list_;
};

}  // namespace test_support
