/*
 * Sets up an engine instance in two stages: a throwaway CSV table describes the columns while the
 * instance is created, then a memory source takes over as the supplier of rows. The interface made
 * by `start` outlives `close`, so repeated `open` calls reuse it, and only `stop` gives it up. The
 * data set is installed in the host rather than held here, so it stays in place after `close` or a
 * failed `open`, until the next `open` replaces it or `stop` clears it.
 */
#include "memory_engine.h"

#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/dictionary.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace test_support {

bool MemoryEngine::start() {
  if (engine == nullptr) {
    // Written only when it is not ours already: the workers of another
    // engine of the same test may be reading it.
    if (gx::kernel() != host::services()) gx::set_kernel(host::services());
    engine = vqgx3(host::services(), nullptr);
  }
  return engine != nullptr;
}

void MemoryEngine::stop() {
  // The instance goes before the interface that created it.
  close();
  if (engine != nullptr) engine->destroy_engine_interface(engine);
  engine = nullptr;
  host::set_data_set(nullptr);
}

InstanceParams MemoryEngine::local_params(std::int32_t workers) {
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = -1;
  params.requested_workers = workers;
  return params;
}

gx::ModelParams MemoryEngine::model_params(std::int32_t target_index,
                                           const std::vector<std::int32_t>& inputs) {
  gx::ModelParams p{};
  p.max_depth = -1;
  p.max_branches = 2;
  p.bins = 10;
  p.target_index = target_index;
  p.partition_index = -1;
  p.input_count = static_cast<std::int32_t>(inputs.size());
  p.input_ids = inputs.data();
  p.criteria = 1;
  p.significance = 0.2;
  p.prune_value = 0.25;
  p.metrics = 0;
  p.seed = 7;
  p.leaf_limit = -1;
  p.min_impurity = 1e-8;
  p.lift_depth = 0.1;
  p.missing_criterion = 5;
  // Per-tree score codes and the search method left to the cost limits,
  // which fit a class target and an interval target alike.
  p.score_code = -1;
  p.search_method = -1;
  return p;
}

bool MemoryEngine::open(const std::vector<Column>& columns, InstanceParams params) {
  close();
  if (!start()) return false;
  // A one-row data set gives the variables their indexes, types and widths.
  std::string header, row;
  // Columns y (text) and x (number) give "y,x" over "abcdefgh,1". Names are written unquoted, so a
  // comma in one would split it in two.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    header += (i ? "," : "") + columns[i].name;
    row += std::string(i ? "," : "") + (columns[i].text ? "abcdefgh" : "1");
  }
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  if (!host::parse_csv(header + "\n" + row + "\n", "memory.csv", *table, error)) return false;
  host::set_data_set(table);
  names_.clear();
  for (const Column& c : columns) names_.emplace_back(c.name.begin(), c.name.end());
  list_.assign(columns.size(), gx::VariableNode{});
  // Runs only once `names_` and `list_` have their final size: growing either could move its
  // elements and leave the name and `next` pointers dangling.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    list_[i].level_kind = columns[i].level_kind;
    list_[i].index = -1;
    list_[i].name = names_[i].data();
    list_[i].name_length = static_cast<std::int64_t>(names_[i].size());
    list_[i].next = i + 1 < columns.size() ? &list_[i + 1] : nullptr;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].frequency) {
      // The data set's column index is the column's position.
      params.frequency_index = static_cast<std::int32_t>(i);
      break;
    }
  }
  params.variable_lists[0] = list_.data();
  methods = gx::create_engine_instance(engine, &params, nullptr);
  if (methods == nullptr) return false;
  // `node` searches through `instance`, so this must be set before the column lookups below.
  instance = methods->instance;
  instance->data_source->close(&instance->data_source);
  source = std::make_unique<host::MemorySource>(instance->worker_count);
  instance->data_source = source->source();
  std::vector<const gx::VariableNode*> nodes;
  for (const Column& c : columns) nodes.push_back(node(c.name));
  source->set_columns(nodes);
  return true;
}

void MemoryEngine::close() {
  // Destroyed while `source` is still alive, because the instance's `data_source` points into it.
  if (methods != nullptr) methods->destroy_engine_instance(&methods);
  methods = nullptr;
  instance = nullptr;
  source.reset();
}

// Names are compared by stored length, not up to a terminator. With duplicate names the first in
// the dictionary's list wins.
gx::VariableNode* MemoryEngine::node(std::string_view name) const {
  if (instance == nullptr) return nullptr;
  const std::u16string wide(name.begin(), name.end());
  for (gx::VariableNode* v = instance->dictionary->head; v != nullptr; v = v->next) {
    if (std::u16string_view(v->name, static_cast<std::size_t>(v->name_length)) == wide) return v;
  }
  return nullptr;
}

}  // namespace test_support
