// gxgrove-rank: one process of a grid (see runner/rank.h). Every rank runs
// the grid node loop and exits with its result.
//
//   gxgrove-rank [--data=CSV [--data-digest=SIZE:SUM] [--role-column=N]]
//                [--parts=DIR] [--no-family-on-rank=N] SOCKET_PATH
//
// --data names the data set every rank reads whole (each keeps its share of
// the rows). --data-digest is the size and checksum of the file the client
// loaded (host/file_digest.h): a rank whose file differs has no data set,
// so that the instance's creation fails on every rank. --role-column is the
// index of the data set's column that gives each row its data role (0
// training, 1 validation, 2 test, any other value skips the row); a value
// that is not an index leaves the rank without a data set. --parts names the
// directory where each rank writes its part of the scored rows (the
// client joins them). --no-family-on-rank
// is for tests: the family services are missing on rank N.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/node_loop.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/file_digest.h"
#include "host/output_table.h"
#include "host/table_files.h"
#include "host/host.h"
#include "runner/rank.h"

namespace {

int g_rank_without_family = -1;
std::string g_data_path;
std::string g_data_digest;
std::string g_parts_dir;
std::string g_role_column;

// The data set of this rank: the file, when it is the client's (its size
// and checksum as the client saw them), read in chunks on this rank's share
// of the processors.
// The checksum is taken on a thread of its own while the file is read: a
// file that is not the client's is refused once both are done.
std::shared_ptr<host::CsvTable> load_data(const runner::RankSetup& setup) {
  std::string error;
  host::FileDigest seen;
  bool digested = false;
  std::thread digest;
  if (!g_data_digest.empty()) {
    digest = std::thread([&] { digested = host::digest_file(g_data_path, seen, error); });
  }
  host::CsvReadOptions options;
  const unsigned cores = std::thread::hardware_concurrency();
  options.workers = static_cast<std::int32_t>(
      cores > static_cast<unsigned>(setup.size) ? cores / static_cast<unsigned>(setup.size) : 1);
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError csv_error;
  const bool read = host::read_csv_file(g_data_path, options, *table, csv_error);
  if (digest.joinable()) {
    digest.join();
    host::FileDigest wanted;
    if (!digested) {
      std::fprintf(stderr, "gxgrove-rank: rank %d: %s\n", setup.rank, error.c_str());
      return nullptr;
    }
    if (!host::parse_digest(g_data_digest, wanted) || !(seen == wanted)) {
      std::fprintf(stderr,
                   "gxgrove-rank: rank %d: %s is not the file the client loaded (its size or "
                   "checksum differs)\n",
                   setup.rank, g_data_path.c_str());
      return nullptr;
    }
  }
  if (!read) {
    std::fprintf(stderr, "gxgrove-rank: rank %d: %s\n", setup.rank, csv_error.message.c_str());
    return nullptr;
  }
  return table;
}

// Before the root connects: the client reads the file meanwhile.
void load(const runner::RankSetup& setup) {
  if (!g_data_path.empty()) {
    std::shared_ptr<host::CsvTable> table = load_data(setup);
    std::int32_t role = -1;
    if (table != nullptr && !g_role_column.empty()) {
      const auto [end, ec] = std::from_chars(g_role_column.data(), g_role_column.data() + g_role_column.size(), role);
      if (ec != std::errc() || end != g_role_column.data() + g_role_column.size() || role < 0 ||
          static_cast<std::size_t>(role) >= table->columns.size()) {
        std::fprintf(stderr, "gxgrove-rank: rank %d: --role-column=%s is not a column of %s\n", setup.rank,
                     g_role_column.c_str(), g_data_path.c_str());
        table = nullptr;
      }
    }
    host::set_data_set(table, role);
  }
}

int serve(const runner::RankSetup& setup) {
  if (setup.rank == g_rank_without_family) {
    host::set_component_missing("vqgxs", true);
  }
  if (!g_parts_dir.empty()) {
    host::set_output_writer(std::make_shared<host::ScoredPartFile>(g_parts_dir, setup.rank));
  }
  const int result = gx::grid_node_main_loop(setup.connection, setup.rank);
  host::set_data_set(nullptr);
  host::set_output_writer(nullptr);
  if (result != 0) {
    std::fprintf(stderr, "gxgrove-rank: rank %d ends with result %d\n", setup.rank, result);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kNoFamily = "--no-family-on-rank=";
  constexpr std::string_view kData = "--data=";
  constexpr std::string_view kDigest = "--data-digest=";
  constexpr std::string_view kParts = "--parts=";
  constexpr std::string_view kRole = "--role-column=";
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with(kNoFamily)) {
      g_rank_without_family = std::atoi(argv[first] + kNoFamily.size());
    } else if (arg.starts_with(kParts)) {
      g_parts_dir = std::string(arg.substr(kParts.size()));
    } else if (arg.starts_with(kRole)) {
      g_role_column = std::string(arg.substr(kRole.size()));
    } else if (arg.starts_with(kDigest)) {
      g_data_digest = std::string(arg.substr(kDigest.size()));
    } else if (arg.starts_with(kData)) {
      g_data_path = std::string(arg.substr(kData.size()));
    } else {
      break;
    }
  }
  // The runner sees the program name and the socket path only.
  argv[first - 1] = argv[0];
  const int result = runner::run_rank(argc - first + 1, argv + first - 1, serve, load);
  host::set_data_set(nullptr);  // also when the root could not reach the client
  return result;
}
