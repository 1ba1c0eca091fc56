/*
 * Takes one MPI process from MPI_Init_thread to MPI_Finalize around two callbacks, a preparation
 * and the main routine. The kernel and the grid reference are in place before either callback
 * runs. Only the last rank opens the client socket, and a broadcast of the outcome keeps all ranks
 * on the same path, so that none enters the routine when the link failed.
 */
#include "runner/rank.h"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "frame/grid_ref.h"
#include "host/client_link.h"
#include "host/host.h"
#include "host/mpi/grid_mpi.h"
#include "platform/engine.h"

// The module's entry points, linked into this program.
extern "C" {
int vqextent(KernelServices* services);
int vqextver(KernelServices* services, std::uint64_t* version, std::uint64_t* revision);
EngineInterface* vqgx3(KernelServices* services, Journal* journal);
void vqvercn1(VersionRecord* destination);
}

namespace runner {
namespace {

constexpr const char* kName = "gxgrove-rank";

bool g_tell_times = false;

// The steps' wall times of this process's run.
class StepTimes {
 public:
  using Clock = std::chrono::steady_clock;
  // A step runs from the previous mark, or from construction for the first one: marks at 0.2 s and
  // 0.5 s give 0.200 and 0.300.
  void mark(const char* name) {
    const Clock::time_point now = Clock::now();
    line_ += std::string(line_.empty() ? "" : ", ") + name + " " + seconds(now - last_) + " s";
    last_ = now;
  }
  void tell() const { std::fprintf(stderr, "%s times: %s\n", kName, line_.c_str()); }

 private:
  static std::string seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(d).count());
    return text;
  }
  Clock::time_point last_ = Clock::now();
  std::string line_;
};

// The kernel, with the component "vqgx3" served by the linked module, and
// the message-passing service as the module's process-wide reference.
GridComm* set_up_process() {
  KernelServices* services = host::services();
  host::ModuleEntries entries{};
  entries.vqextent = vqextent;
  entries.vqextver = vqextver;
  entries.vqgx3 = [](KernelServices* s, Journal* j) -> void* { return vqgx3(s, j); };
  entries.vqvercn1 = [](void* d) { vqvercn1(static_cast<VersionRecord*>(d)); };
  host::use_linked_module(entries);
  vqextent(services);
  GridComm* grid = host::mpi_grid();
  gx::set_grid_comm(grid);
  return grid;
}

}  // namespace

void tell_rank_times(bool told) { g_tell_times = told; }

int run_rank(int argc, char** argv, RankRoutine routine, RankPreparation prepare) {
  StepTimes times;
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  times.mark("mpi init");
  int rank = 0;
  int size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const bool root = rank == size - 1;

  // Every rank sees the same command line and thread level, so every rank
  // takes these two decisions alike without a word between them.
  int result = 0;
  if (!host::mpi_thread_level_sufficient(provided)) {
    if (root) {
      std::fprintf(stderr, "%s: MPI provides thread level %d, below MPI_THREAD_MULTIPLE\n",
                   kName, provided);
    }
    result = kExitThreadLevel;
  } else if (argc != 2 || argv[1][0] == '\0') {
    if (root) {
      std::fprintf(stderr, "usage: %s SOCKET_PATH (the client's listening socket)\n", kName);
    }
    result = kExitUsage;
  }
  // Both refusals leave before the kernel is set up, so MPI is all there is to close.
  if (result != 0) {
    MPI_Finalize();
    return result;
  }

  GridComm* grid = set_up_process();
  if (prepare != nullptr) prepare(RankSetup{grid, nullptr, rank, size});
  times.mark("prepare");
  std::unique_ptr<host::SocketLink> link;
  int connected = 1;
  if (root) {
    std::string error;
    link = host::connect_link(argv[1], &error);
    if (link == nullptr) {
      std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
      connected = 0;
    }
  }
  // Every rank must reach this call, since the others learn here whether the root connected: with
  // 4 ranks, rank 3 sends and a 0 makes all four return kExitNoClient.
  MPI_Bcast(&connected, 1, MPI_INT, size - 1, MPI_COMM_WORLD);
  times.mark("connect");
  if (connected == 0) {
    result = kExitNoClient;
  } else {
    result = routine(RankSetup{grid, link.get(), rank, size});
  }
  times.mark("work");
  // The routine had only a raw pointer to the link, which is invalid from here on. The module's
  // grid reference is cleared before MPI_Finalize, after which no communication is allowed.
  link.reset();
  gx::set_grid_comm(nullptr);
  MPI_Finalize();
  times.mark("finalize");
  // Told after MPI_Finalize so that the line includes that step; it needs only this process's own
  // data.
  if (root && g_tell_times) times.tell();
  return result;
}

}  // namespace runner
