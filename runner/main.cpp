// gxgrove-rank: one process of a grid (see runner/rank.h). Every rank runs
// the grid node loop and exits with its result.
//
//   gxgrove-rank [--data=CSV [--data-digest=SIZE:SUM] [--role-column=N]
//                 [--target-column=N [--freq-column=N]] [--class-column=NAME]...]
//                [--parts=DIR] [--summary] [--rows-once] [--times] [--no-family-on-rank=N]
//                [--option=NAME=VALUE]...
//                SOCKET_PATH
//
// --data names the data set; each rank reads only its share of the rows.
// --class-column names a numeric column that may be read as a class
// variable (the ranks agree on its distinct numbers; once per column): a
// numeric column not named so cannot be one, since each rank holds only its
// share of the rows.
// --data-digest is the size and checksum of the file the client
// loaded (host/file_digest.h): a rank whose file differs has no data set,
// so that the instance's creation fails on every rank. --role-column is the
// index of the data set's column that gives each row its data role (0
// training, 1 validation, 2 test, any other value skips the row); a value
// that is not an index leaves the rank without a data set. --target-column
// and --freq-column are the indexes of the target's and the weights'
// columns: with --summary the ranks count the rows a model leaves out, and
// why (host/csv/row_reasons.h), for the client's note; a value that is not
// an index counts none. --parts names the
// directory where each rank writes its part of the scored rows (the
// client joins them). --summary: once connected, the root sends the client
// the whole file's facts the ranks agreed on and the file's digest as they
// counted it (host/csv/share_summary.h), so that the client reads no more
// than the file's header, and waits for the client's word (a 32-bit 1 to
// go on, 0 to end): on 0 every rank ends at once with status 0, the
// client having refused the request or the file (a rank's failed read is
// then the client's to tell, not the ranks'). --times: the root tells its
// steps' wall times on stderr as it ends (runner/rank.h). --rows-once: the
// work reads the rows once (the client scores nothing), so that each rank
// gives its rows' memory back as they are packed (host/family.h).
// --option sets a kernel option as the client's --option does (its own
// process's), so that every rank honours it alike.
// --no-family-on-rank
// is for tests: the family services are missing on rank N.
#include <mpi.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/node_loop.h"
#include "host/csv.h"
#include "host/csv/share_read.h"
#include "host/csv/share_summary.h"
#include "host/client_link.h"
#include "host/family.h"
#include "host/file_digest.h"
#include "host/output_table.h"
#include "host/table_files.h"
#include "host/host.h"
#include "runner/rank.h"
#include "runner/share_exchange.h"

namespace {

int g_rank_without_family = -1;
std::string g_data_path;
std::string g_data_digest;
std::string g_parts_dir;
std::string g_role_column;
std::int32_t g_target_column = -1;
std::int32_t g_freq_column = -1;
std::vector<std::string> g_class_columns;
bool g_summary = false;
bool g_rows_once = false;
// What the root tells its client with --summary.
host::FileSummary g_file_summary;

// The data set of this rank: its share of the file's rows, when the file
// is the client's (its size and checksum as the client saw them, which the
// ranks take together as they count the file's blocks), read on this rank's
// share of the processors, with the facts of the whole file the ranks agree
// on.
struct Loaded {
  std::shared_ptr<host::CsvTable> table;
  std::shared_ptr<host::DataShare> share;
};

Loaded load_data(const runner::RankSetup& setup, std::int32_t role) {
  host::ShareRequest request;
  request.path = g_data_path;
  request.value_columns = g_class_columns;
  // The roles a role column holds are the client's to know, and so are the
  // rows a model leaves out.
  if (role >= 0) request.value_indexes.push_back(static_cast<std::size_t>(role));
  if (g_summary) {
    request.tally_target = g_target_column;
    request.tally_weight = g_freq_column;
    request.tally_role = role;
  }
  if (!g_data_digest.empty()) {
    // Every rank has the same command line: all leave here alike.
    host::FileDigest wanted;
    if (!host::parse_digest(g_data_digest, wanted)) {
      std::fprintf(stderr, "gxgrove-rank: rank %d: --data-digest=%s is no digest\n", setup.rank,
                   g_data_digest.c_str());
      return {};
    }
    request.digest = wanted;
  }
  const auto cores = static_cast<unsigned>(host::allowed_processor_count());
  request.workers = static_cast<std::int32_t>(
      cores > static_cast<unsigned>(setup.size) ? cores / static_cast<unsigned>(setup.size) : 1);
  Loaded loaded{std::make_shared<host::CsvTable>(), std::make_shared<host::DataShare>()};
  std::string error;
  runner::MpiShareExchange exchange;
  host::FileDigest counted;
  if (!host::read_share(request, exchange, *loaded.table, *loaded.share, error, &counted)) {
    // A rank whose read failed says why (with --summary, the root tells its
    // client); the others only end their read.
    if (g_summary) {
      g_file_summary.error = error;
    } else if (!error.empty()) {
      std::fprintf(stderr, "gxgrove-rank: rank %d: %s\n", setup.rank, error.c_str());
    }
    return {};
  }
  if (g_summary) g_file_summary = host::summarize_share(*loaded.table, *loaded.share, counted, role);
  return loaded;
}

// A column's index as a command line gives it; -1 for a text that is none.
std::int32_t column_index(std::string_view text) {
  std::int32_t index = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  return ec == std::errc() && end == text.data() + text.size() && index >= 0 ? index : -1;
}

// Before the root connects: the client checksums the file meanwhile.
void load(const runner::RankSetup& setup) {
  if (!g_data_path.empty()) {
    std::int32_t role = -1;
    bool role_read = true;
    if (!g_role_column.empty()) {
      const auto [end, ec] = std::from_chars(g_role_column.data(), g_role_column.data() + g_role_column.size(), role);
      role_read = ec == std::errc() && end == g_role_column.data() + g_role_column.size() && role >= 0;
      if (!role_read) role = -1;
    }
    Loaded loaded = load_data(setup, role);
    std::shared_ptr<host::CsvTable> table = loaded.table;
    if (table != nullptr && !g_role_column.empty()) {
      if (!role_read || static_cast<std::size_t>(role) >= table->columns.size()) {
        g_file_summary = host::FileSummary{};
        std::fprintf(stderr, "gxgrove-rank: rank %d: --role-column=%s is not a column of %s\n", setup.rank,
                     g_role_column.c_str(), g_data_path.c_str());
        table = nullptr;
      }
    }
    if (g_rows_once) {
      host::set_data_set_read_once(table, role);
    } else {
      host::set_data_set(table, role);
    }
    if (table != nullptr) host::set_data_set_share(loaded.share);
  }
}

// With --summary: the root tells its client the file's summary and takes
// its word, which every rank learns. True to go on to the node loop; else
// *result is the rank's exit status.
bool client_goes_on(const runner::RankSetup& setup, int* result) {
  std::int32_t word = 1;
  if (setup.connection != nullptr) {
    const std::string message = host::frame_summary(g_file_summary);
    if (host::link_send(setup.connection, message.data(), static_cast<std::int64_t>(message.size())) != GX_OK ||
        host::link_receive(setup.connection, &word, sizeof word, nullptr) != GX_OK || (word != 0 && word != 1)) {
      std::fprintf(stderr, "gxgrove-rank: the client did not answer the file's summary\n");
      word = -1;
    }
  }
  MPI_Bcast(&word, 1, MPI_INT32_T, setup.size - 1, MPI_COMM_WORLD);
  *result = word == 0 ? 0 : runner::kExitNoClient;
  return word == 1;
}

int serve(const runner::RankSetup& setup) {
  if (int result = 0; g_summary && !client_goes_on(setup, &result)) {
    host::set_data_set(nullptr);
    return result;
  }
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
  host::fit_malloc_arenas_to_address_limit();
  constexpr std::string_view kNoFamily = "--no-family-on-rank=";
  constexpr std::string_view kData = "--data=";
  constexpr std::string_view kDigest = "--data-digest=";
  constexpr std::string_view kParts = "--parts=";
  constexpr std::string_view kRole = "--role-column=";
  constexpr std::string_view kTarget = "--target-column=";
  constexpr std::string_view kFreq = "--freq-column=";
  constexpr std::string_view kClass = "--class-column=";
  constexpr std::string_view kSummary = "--summary";
  constexpr std::string_view kOption = "--option=";
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with(kOption)) {
      // Every rank has the same command line: all leave here alike.
      if (!host::option_set_pair(arg.substr(kOption.size()))) {
        std::fprintf(stderr, "gxgrove-rank: %s: an option needs NAME=VALUE\n", argv[first]);
        return 2;
      }
    } else if (arg.starts_with(kNoFamily)) {
      g_rank_without_family = std::atoi(argv[first] + kNoFamily.size());
    } else if (arg.starts_with(kParts)) {
      g_parts_dir = std::string(arg.substr(kParts.size()));
    } else if (arg.starts_with(kRole)) {
      g_role_column = std::string(arg.substr(kRole.size()));
    } else if (arg.starts_with(kTarget)) {
      g_target_column = column_index(arg.substr(kTarget.size()));
    } else if (arg.starts_with(kFreq)) {
      g_freq_column = column_index(arg.substr(kFreq.size()));
    } else if (arg.starts_with(kClass)) {
      g_class_columns.emplace_back(arg.substr(kClass.size()));
    } else if (arg == kSummary) {
      g_summary = true;
    } else if (arg == "--rows-once") {
      g_rows_once = true;
    } else if (arg == "--times") {
      runner::tell_rank_times(true);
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
