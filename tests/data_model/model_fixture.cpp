/*
 * Drives prepare and create on a local engine through the handles of the fixture's MemoryEngine. A
 * test calls make_instance first, since the other steps use the instance and variables it opens,
 * and then fills the source before prepare and create. Armed faults are cleared on both sides of a
 * test, so none carries over into the next.
 */
#include "model_fixture.h"

#include "data/create_model.h"
#include "data/prepare.h"
#include "host/host.h"

namespace model_test {

void ModelFixture::SetUp() {
  host::reset_faults();
  ASSERT_TRUE(engine_.start());
}

void ModelFixture::TearDown() {
  engine_.stop();
  host::reset_faults();
}

void ModelFixture::make_instance(const std::vector<VarSpec>& vars, std::int32_t workers,
                                 bool interval_target, std::int32_t frequency_index,
                                 std::uint64_t options) {
  std::vector<test_support::Column> columns;
  // The order of vars fixes the column indexes, which frequency_index refers to; its default of -1
  // names no column.
  for (const auto& v : vars) columns.push_back({v.name, v.level_kind, v.text});
  InstanceParams params = test_support::MemoryEngine::local_params(workers);
  params.frequency_index = frequency_index;
  params.interval_target = interval_target ? 1 : 0;
  params.options = options;
  ASSERT_TRUE(engine_.open(columns, params));
  ASSERT_EQ(instance_->worker_count, workers);
}

// An unknown name records a test failure and still returns null, as ADD_FAILURE does not leave the
// function.
gx::VariableNode* ModelFixture::node(const std::string& name) {
  gx::VariableNode* v = engine_.node(name);
  if (v == nullptr) ADD_FAILURE() << "no variable " << name;
  return v;
}

Cell ModelFixture::text(const std::string& var, std::int32_t level, const std::string& value) {
  Cell c;
  c.is_text = true;
  c.level = level;
  c.text = value;
  // Pads with blanks or cuts to the variable's width: "ab" at width 4 becomes "ab" and two blanks.
  c.text.resize(static_cast<std::size_t>(node(var)->width), ' ');
  return c;
}

Cell ModelFixture::blank(const std::string& var) { return text(var, 0, ""); }

GxStatus ModelFixture::prepare() { return gx::prepare_inputs(methods_); }

GxStatus ModelFixture::create(const gx::ModelParams& params, std::int32_t* id) {
  return gx::create_model(methods_, id, &params);
}

std::string ModelFixture::padded(const std::string& s, std::size_t n) {
  std::string out = s;
  out.resize(n, ' ');
  return out;
}

// Needs a variable named "y" as the target, and input_ids_ already filled by the test.
gx::ModelParams ModelFixture::base_params() {
  return test_support::MemoryEngine::model_params(node("y")->index, input_ids_);
}

}  // namespace model_test
