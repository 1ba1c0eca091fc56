// The message-passing service over MPI: one process of a grid per rank, all
// on this machine. Handles are MPI's own (pointer-sized in this library);
// errors stay fatal: a failed call ends the job with a status.
#pragma once

#include "platform/grid.h"

namespace host {

// The service of this process; call after MPI has been started with a
// thread level of MPI_THREAD_MULTIPLE. The root is the highest rank.
GridComm* mpi_grid();

// Whether the thread level MPI provides lets any thread make calls while
// others do: collective calls come from whichever worker the barrier lets
// through.
bool mpi_thread_level_sufficient(int provided);

}  // namespace host
