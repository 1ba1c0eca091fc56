// A grid rank for the tests: the grid runner's node loop over a data file,
// with the module's create model wrapped so that each model made is written
// out as bytes (see model_bytes.h) into a directory:
//
//   model_bytes_rank --data=CSV --out=DIR SOCKET_PATH
//
// writes DIR/prepared-R, DIR/model-R and DIR/rows-R-W for rank R and each
// of its workers W.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "data/create_model.h"
#include "engine/node_loop.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "runner/rank.h"
#include "tests/data_model/model_bytes.h"

extern "C" {
int vqextent(KernelServices* services);
int vqextver(KernelServices* services, std::uint64_t* version, std::uint64_t* revision);
EngineInterface* vqgx3(KernelServices* services, Journal* journal);
void vqvercn1(VersionRecord* destination);
}

namespace {

std::string g_data_path;
std::string g_out_dir;
// The engine's own create function, stored by the vqgx3 entry in serve before create_instance can
// be called through the interface.
CreateInstanceFn g_create_instance = nullptr;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the real create_model first and passes its status back unchanged; files are written only on
// success. Rank 1 with 2 workers writes prepared-1, model-1, rows-1-0 and rows-1-1. The names
// carry no model id, so a later model on the same rank replaces the files of an earlier one.
GxStatus create_and_write(EngineMethods* handle, std::int32_t* id, const gx::ModelParams* params) {
  const GxStatus s = gx::create_model(handle, id, params);
  EngineInstance* instance = handle->instance;
  if (s != GX_OK || instance->models == nullptr) return s;
  const std::string rank = std::to_string(instance->params.grid_rank);
  write_file(g_out_dir + "/prepared-" + rank, model_bytes::prepared_tables(instance));
  write_file(g_out_dir + "/model-" + rank, model_bytes::model_totals(instance->models));
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    write_file(g_out_dir + "/rows-" + rank + "-" + std::to_string(w),
               model_bytes::worker_rows(instance->models, w));
  }
  return s;
}

// Has the engine build the instance, then swaps the create_model entry in its method table, so
// later calls through the handle reach create_and_write. A null result is passed on untouched.
EngineMethods* create_instance(EngineInterface* self, const InstanceParams* params,
                               Journal* journal) {
  EngineMethods* methods = g_create_instance(self, params, journal);
  if (methods != nullptr) methods->create_model = create_and_write;
  return methods;
}

int serve(const runner::RankSetup& setup) {
  host::ModuleEntries entries{};
  entries.vqextent = vqextent;
  entries.vqextver = vqextver;
  entries.vqgx3 = [](KernelServices* s, Journal* j) -> void* {
    EngineInterface* engine = vqgx3(s, j);
    if (engine != nullptr) {
      // The original pointer must be saved before it is replaced, or create_instance would end up
      // calling itself.
      g_create_instance = engine->create_engine_instance;
      engine->create_engine_instance = create_instance;
    }
    return engine;
  };
  entries.vqvercn1 = [](void* d) { vqvercn1(static_cast<VersionRecord*>(d)); };
  host::use_linked_module(entries);
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  if (!host::read_csv_file(g_data_path, *table, error)) {
    std::fprintf(stderr, "rank %d: %s\n", setup.rank, error.message.c_str());
    // The rank still enters the node loop when the file cannot be read, but with a null data set.
    table.reset();
  }
  host::set_data_set(table);
  const int result = gx::grid_node_main_loop(setup.connection, setup.rank);
  host::set_data_set(nullptr);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  // Takes options only from the front; the first other argument ends the scan and is left for
  // run_rank.
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with("--data=")) {
      g_data_path = std::string(arg.substr(7));
    } else if (arg.starts_with("--out=")) {
      g_out_dir = std::string(arg.substr(6));
    } else {
      break;
    }
  }
  // Puts the program name over the last option taken, so run_rank sees an ordinary argument list.
  // For "prog --data=a --out=b sock", first is 3, argv[2] becomes prog and the count passed is 4 -
  // 3 + 1 = 2.
  argv[first - 1] = argv[0];
  return runner::run_rank(argc - first + 1, argv + first - 1, serve);
}
