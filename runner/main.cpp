// gxgrove-rank: one process of a grid (see runner/rank.h). Every rank runs
// the grid node loop and exits with its result.
//
//   gxgrove-rank [--data=CSV] [--no-family-on-rank=N] SOCKET_PATH
//
// --data names the data set every rank reads whole (each keeps its share of
// the rows). --no-family-on-rank is for tests: the family services are
// missing on rank N.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/node_loop.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "runner/rank.h"

namespace {

int g_rank_without_family = -1;
std::string g_data_path;

int serve(const runner::RankSetup& setup) {
  if (setup.rank == g_rank_without_family) {
    host::set_component_missing("vqgxs", true);
  }
  if (!g_data_path.empty()) {
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    if (!host::read_csv_file(g_data_path, *table, error)) {
      std::fprintf(stderr, "gxgrove-rank: rank %d: %s\n", setup.rank, error.message.c_str());
      table.reset();
    }
    host::set_data_set(table);
  }
  const int result = gx::grid_node_main_loop(setup.connection, setup.rank);
  host::set_data_set(nullptr);
  if (result != 0) {
    std::fprintf(stderr, "gxgrove-rank: rank %d ends with result %d\n", setup.rank, result);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kNoFamily = "--no-family-on-rank=";
  constexpr std::string_view kData = "--data=";
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with(kNoFamily)) {
      g_rank_without_family = std::atoi(argv[first] + kNoFamily.size());
    } else if (arg.starts_with(kData)) {
      g_data_path = std::string(arg.substr(kData.size()));
    } else {
      break;
    }
  }
  // The runner sees the program name and the socket path only.
  argv[first - 1] = argv[0];
  return runner::run_rank(argc - first + 1, argv + first - 1, serve);
}
