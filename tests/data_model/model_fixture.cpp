#include "model_fixture.h"

#include "data/create_model.h"
#include "data/dictionary.h"
#include "data/prepare.h"
#include "frame/instance.h"
#include "frame/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace model_test {

void ModelFixture::SetUp() {
  host::reset_faults();
  gx::set_kernel(host::services());
  engine_ = vqgx3(host::services(), nullptr);
  ASSERT_NE(engine_, nullptr);
}

void ModelFixture::TearDown() {
  if (methods_ != nullptr) {
    methods_->destroy_engine_instance(&methods_);
  }
  engine_->destroy_engine_interface(engine_);
  host::set_data_set(nullptr);
  host::reset_faults();
}

void ModelFixture::make_instance(const std::vector<VarSpec>& vars, std::int32_t workers,
                                 bool interval_target, std::int32_t frequency_index,
                                 std::uint64_t options) {
  // A one-row CSV gives the variables their indexes, types and widths.
  std::string header, row;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    header += (i ? "," : "") + vars[i].name;
    row += std::string(i ? "," : "") + (vars[i].text ? "abcdefgh" : "1");
  }
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(header + "\n" + row + "\n", "m.csv", *table, error));
  host::set_data_set(table);
  names_.clear();
  list_.assign(vars.size(), gx::VariableNode{});
  var_names_.clear();
  for (const auto& v : vars) {
    names_.emplace_back(v.name.begin(), v.name.end());
    var_names_.push_back(v.name);
  }
  for (std::size_t i = 0; i < vars.size(); ++i) {
    list_[i].level_kind = vars[i].level_kind;
    list_[i].index = -1;
    list_[i].name = names_[i].data();
    list_[i].name_length = static_cast<std::int64_t>(names_[i].size());
    list_[i].next = i + 1 < vars.size() ? &list_[i + 1] : nullptr;
  }
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = frequency_index;
  params.requested_workers = workers;
  params.interval_target = interval_target ? 1 : 0;
  params.options = options;
  params.variable_lists[0] = list_.data();
  methods_ = gx::create_engine_instance(engine_, &params, nullptr);
  ASSERT_NE(methods_, nullptr);
  instance_ = methods_->instance;
  ASSERT_EQ(instance_->worker_count, workers);
  // The CSV source goes; the memory source takes its place.
  instance_->data_source->close(&instance_->data_source);
  mem_ = std::make_unique<host::MemorySource>(workers);
  instance_->data_source = mem_->source();
  std::vector<const gx::VariableNode*> columns;
  for (const auto& v : vars) columns.push_back(node(v.name));
  mem_->set_columns(columns);
}

gx::VariableNode* ModelFixture::node(const std::string& name) {
  const std::u16string wide(name.begin(), name.end());
  for (gx::VariableNode* v = instance_->dictionary->head; v != nullptr; v = v->next) {
    if (std::u16string(v->name, static_cast<std::size_t>(v->name_length)) == wide) return v;
  }
  ADD_FAILURE() << "no variable " << name;
  return nullptr;
}

Cell ModelFixture::text(const std::string& var, std::int32_t level, const std::string& value) {
  Cell c;
  c.is_text = true;
  c.level = level;
  c.text = value;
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

gx::ModelParams ModelFixture::base_params() {
  gx::ModelParams p{};
  p.max_depth = -1;
  p.max_branches = 2;
  p.bins = 10;
  p.target_index = node("y")->index;
  p.partition_index = -1;
  p.input_count = static_cast<std::int32_t>(input_ids_.size());
  p.input_ids = input_ids_.data();
  p.criteria = 1;
  p.significance = 0.2;
  p.prune_value = 0.25;
  p.metrics = 0;
  p.seed = 7;
  p.leaf_limit = -1;
  p.min_impurity = 1e-8;
  p.lift_depth = 0.1;
  p.missing_criterion = 5;
  return p;
}

}  // namespace model_test
