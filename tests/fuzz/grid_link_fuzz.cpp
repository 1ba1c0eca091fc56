// Fuzzes both ends of the client link: the fuzzer's bytes are what the root
// answers a client through instance creation and every proxy (a result
// table's replay included), and what a client sends a one-process grid's
// node loop through creation and its commands. The end of the bytes is a failed read. Every call must return,
// and no allocation may grow past what the limits allow.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/grid_commands.h"
#include "engine/instance.h"
#include "engine/node_loop.h"
#include "frame/grid_ref.h"
#include "frame/util/kernel_ref.h"
#include "host/client_link.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/variable_node.h"

extern "C" {
int vqextent(KernelServices* services);
int vqextver(KernelServices* services, std::uint64_t* version, std::uint64_t* revision);
EngineInterface* vqgx3(KernelServices* services, Journal* journal);
void vqvercn1(VersionRecord* destination);
}

namespace {

// What the limits allow before any bytes arrive: the room of a
// cross-validation of 2^24 items and their values. Every other length from
// the peer sizes nothing by itself.
constexpr std::int64_t kHighWaterLimit = std::int64_t{1} << 30;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::int32_t write_nothing(const char16_t*, std::int32_t, void*, std::int32_t) { return 0; }

// A table writer that takes everything; the definition it gets must hold
// what the client checked.
GxStatus define_table(std::int32_t column_count, const gx::VariableNode* const* columns,
                      const std::int32_t*, std::int32_t, void*, const KvpPair* pairs,
                      std::int32_t pair_count) {
  check(column_count > 0 && columns != nullptr);
  for (std::int32_t k = 0; k < column_count; ++k) check(columns[k] != nullptr);
  check(pair_count >= 0 && (pair_count == 0 || pairs != nullptr));
  return 0;
}
GxStatus write_row(const void* row, const std::int32_t* offsets, std::int32_t row_size,
                   std::int32_t row_count, std::int32_t, void*) {
  check(row != nullptr && offsets != nullptr && row_size > 0 && row_count >= 1);
  // The rows lie in memory the client holds: the sanitizer sees the last byte.
  const auto* bytes = static_cast<const std::uint8_t*>(row);
  volatile std::uint8_t last = bytes[std::int64_t{row_count} * row_size - 1];
  (void)last;
  return 0;
}
GxStatus close_table(std::int32_t, void*) { return 0; }

struct Setup {
  Setup() {
    KernelServices* services = host::services();
    ModuleComponentEntries entries{};
    entries.vqextent = vqextent;
    entries.vqextver = vqextver;
    entries.vqgx3 = [](KernelServices* s, Journal* j) -> void* { return vqgx3(s, j); };
    entries.vqvercn1 = [](void* d) { vqvercn1(static_cast<VersionRecord*>(d)); };
    host::use_linked_module(entries);
    vqextent(services);
    gx::set_grid_comm(host::local_grid());
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    host::parse_csv("a,b\nx,1\ny,2\n", "fuzz.csv", *table, error);
    host::set_data_set(table);
    engine = vqgx3(services, nullptr);
    names = {u"a", u"b"};
    nodes.assign(2, gx::VariableNode{});
    for (std::size_t i = 0; i < 2; ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = 1;
      nodes[i].level_kind = i == 0 ? 1 : 0;
      nodes[i].index = -1;
      nodes[i].next = i == 0 ? &nodes[1] : nullptr;
    }
  }
  EngineInterface* engine;
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
};

Setup& setup() {
  static Setup s;
  return s;
}

void as_client(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  host::MemoryLink link({data, size});
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = -1;
  params.requested_workers = 1;
  params.variable_lists[0] = s.nodes.data();
  params.connection = &link;
  EngineMethods* client = gx::create_engine_instance(s.engine, &params, nullptr);
  if (client == nullptr) return;
  std::int32_t id = 0;
  const char ev[] = "x";
  const std::int32_t inputs[] = {0, 1};
  gx::ModelParams model{};
  model.event_level = ev;
  model.event_level_length = 1;
  model.input_count = 2;
  model.input_ids = inputs;
  gx::client_create_model(client, &id, &model);
  gx::client_prepare_inputs(client);
  gx::client_generate_code(client, 1, 1, write_nothing, nullptr);
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  gx::client_fetch_messages(client, &length, &text);
  check(length >= 0 && length <= client->instance->message_capacity);
  const ResultSink table{define_table, nullptr, write_row, nullptr, close_table, nullptr};
  const std::int32_t selector = -1;
  ResultTableInfo info{};
  gx::client_output_result_table(client, 1, 13, &table, &selector, &info);
  gx::client_model_exists(client, 1);
  gx::client_delete_model(client, 1);
  client->destroy_engine_instance(&client);
}

void as_root(const std::uint8_t* data, std::size_t size) {
  host::MemoryLink link({data, size});
  const int result = gx::grid_node_main_loop(&link, 0);
  check(result >= 0 && result <= 4);
  host::forget_grid_position();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup();
  host::reset_pool_high_water();
  as_client(data, size);
  as_root(data, size);
  check(host::pool_bytes().high_water <= kHighWaterLimit);
  return 0;
}
