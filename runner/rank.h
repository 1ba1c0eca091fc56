// The grid runner: one process of a grid, started by mpirun with the socket
// path of the client's listener on its command line. It starts MPI with
// full thread support, sets up our kernel, the message-passing service and
// the module linked into this program, connects the root (the highest rank)
// to the client, runs its entry routine on every rank and shuts down.
#pragma once

#include "platform/grid.h"

namespace runner {

// What the entry routine of a rank is handed.
struct RankSetup {
  GridComm* grid;                // also the module's process-wide reference
  ClientConnection* connection;  // the client link on the root; null elsewhere
  int rank;
  int size;
};

// The entry routine of every rank; its result is the process's exit status.
using RankRoutine = int (*)(const RankSetup& setup);

// Exit statuses of the runner itself.
inline constexpr int kExitUsage = 2;         // no socket path on the command line
inline constexpr int kExitThreadLevel = 3;   // MPI gives less than MPI_THREAD_MULTIPLE
inline constexpr int kExitNoClient = 4;      // the root could not reach the client

// Work of every rank before the root connects to the client, with a setup
// without the connection (the client may be busy meanwhile).
using RankPreparation = void (*)(const RankSetup& setup);

// Runs one rank: MPI_Init_thread, kernel, grid service and module, the
// preparation when there is one, the root's connection, the routine, then
// close, MPI_Finalize. Returns the routine's result or one of the statuses
// above; every failure is told on stderr by the root.
int run_rank(int argc, char** argv, RankRoutine routine, RankPreparation prepare = nullptr);

// With `told` set, the root tells on stderr as it ends the wall time of each
// step of its run: "gxgrove-rank times: mpi init 0.201 s, prepare 0.254 s,
// connect 0.001 s, work 0.815 s, finalize 0.093 s".
void tell_rank_times(bool told);

}  // namespace runner
