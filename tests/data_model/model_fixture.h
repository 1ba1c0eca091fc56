// A local engine instance whose data source is an in-memory source the
// test writes row by row.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "host/memory_source.h"
#include "platform/variable_node.h"
#include "tests/support/memory_engine.h"

namespace model_test {

using Cell = host::MemorySource::Cell;

struct VarSpec {
  std::string name;
  std::uint32_t level_kind;  // 1 class, 0 interval
  bool text;                 // a text column (class variables)
};

class ModelFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Makes the instance over the variables (column index = position).
  void make_instance(const std::vector<VarSpec>& vars, std::int32_t workers = 2,
                     bool interval_target = false, std::int32_t frequency_index = -1,
                     std::uint64_t options = 0);
  gx::VariableNode* node(const std::string& name);
  // A text cell of the variable's width, or a numbered class cell.
  Cell text(const std::string& var, std::int32_t level, const std::string& value);
  Cell blank(const std::string& var);

  GxStatus prepare();
  GxStatus create(const gx::ModelParams& params, std::int32_t* id);
  // Parameters that succeed over the class fixture.
  gx::ModelParams base_params();
  static std::string padded(const std::string& s, std::size_t n = 32);

  // The engine's own handles: a test that destroys the instance through
  // methods_ clears the engine's handle with it.
  test_support::MemoryEngine engine_;
  EngineMethods*& methods_ = engine_.methods;
  EngineInstance*& instance_ = engine_.instance;
  std::unique_ptr<host::MemorySource>& mem_ = engine_.source;
  std::vector<std::int32_t> input_ids_;
  std::vector<std::string> level_texts_;
};

}  // namespace model_test
