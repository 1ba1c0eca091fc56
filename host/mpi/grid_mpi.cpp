/*
 * Fills a table of function pointers with thin wrappers over MPI, so that communicators, datatypes
 * and operations travel as opaque handles. Each wrapper casts its handles back, forwards the
 * arguments and returns MPI's own result code. mpi_grid builds the table on its first call, which
 * must come after MPI is initialised because the size of the world is asked then. Traffic with the
 * client goes through the link functions instead of MPI.
 */
#include "host/mpi/grid_mpi.h"

#include <mpi.h>

#include <type_traits>

#include "host/client_link.h"

namespace host {
namespace {

// The handles travel as the pointers this library's handles are.
static_assert(std::is_pointer_v<MPI_Comm> && std::is_pointer_v<MPI_Datatype> &&
              std::is_pointer_v<MPI_Op>);
// The count and displacement arrays are passed to MPI as they are, so their elements must have the
// size of int.
static_assert(sizeof(int) == sizeof(std::int32_t));

MPI_Comm comm(GridHandle h) { return static_cast<MPI_Comm>(h); }
MPI_Datatype type(GridHandle h) { return static_cast<MPI_Datatype>(h); }
MPI_Op op(GridHandle h) { return static_cast<MPI_Op>(h); }
// The overloads are told apart by MPI's handle types, which must therefore be distinct pointer
// types.
GridHandle handle(MPI_Comm c) { return static_cast<void*>(c); }
GridHandle handle(MPI_Datatype t) { return static_cast<void*>(t); }
GridHandle handle(MPI_Op o) { return static_cast<void*>(o); }

std::int32_t bcast(void* buffer, std::int32_t count, GridHandle t, std::int32_t root,
                   GridHandle c) {
  return MPI_Bcast(buffer, count, type(t), root, comm(c));
}

std::int32_t send(const void* buffer, std::int32_t count, GridHandle t, std::int32_t dest,
                  std::int32_t tag, GridHandle c) {
  return MPI_Send(buffer, count, type(t), dest, tag, comm(c));
}

// A null status becomes MPI_STATUS_IGNORE; any other must point at an MPI_Status.
std::int32_t recv(void* buffer, std::int32_t count, GridHandle t, std::int32_t source,
                  std::int32_t tag, GridHandle c, void* status) {
  return MPI_Recv(buffer, count, type(t), source, tag, comm(c),
                  status != nullptr ? static_cast<MPI_Status*>(status) : MPI_STATUS_IGNORE);
}

// Every rank of the communicator must make this call, but only the root's receive buffer is
// filled.
std::int32_t reduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                    GridHandle t, GridHandle o, std::int32_t root, GridHandle c) {
  return MPI_Reduce(send_buffer, recv_buffer, count, type(t), op(o), root, comm(c));
}

std::int32_t allreduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                       GridHandle t, GridHandle o, GridHandle c) {
  return MPI_Allreduce(send_buffer, recv_buffer, count, type(t), op(o), comm(c));
}

std::int32_t comm_dup(GridHandle c, GridHandle* out) {
  // Starting from the null communicator gives the caller a defined handle even if the call returns
  // an error.
  MPI_Comm duplicate = MPI_COMM_NULL;
  const int result = MPI_Comm_dup(comm(c), &duplicate);
  *out = handle(duplicate);
  return result;
}

// Counts and displacements matter only at the root and are in units of the receive type: counts 2
// and 3 pack tightly with displacements 0 and 2.
std::int32_t gatherv(const void* send_buffer, std::int32_t send_count, GridHandle send_type,
                     void* recv_buffer, const std::int32_t* recv_counts,
                     const std::int32_t* displacements, GridHandle recv_type, std::int32_t root,
                     GridHandle c) {
  return MPI_Gatherv(send_buffer, send_count, type(send_type), recv_buffer, recv_counts,
                     displacements, type(recv_type), root, comm(c));
}

GridComm make_grid() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  GridComm g{};
  // Four processes make rank 3 the root; a single process is its own root.
  g.root_rank = size - 1;
  g.type_byte = handle(MPI_BYTE);
  g.type_int = handle(MPI_INT32_T);
  g.type_int64 = handle(MPI_INT64_T);
  g.type_char = handle(MPI_CHAR);
  g.type_double = handle(MPI_DOUBLE);
  g.comm_world = handle(MPI_COMM_WORLD);
  g.bcast = bcast;
  g.send = send;
  g.recv = recv;
  g.reduce = reduce;
  g.allreduce = allreduce;
  g.op_max = handle(MPI_MAX);
  // This is a marker address passed in place of a buffer, not a handle, so it is stored
  // unconverted.
  g.in_place = MPI_IN_PLACE;
  g.op_sum = handle(MPI_SUM);
  g.recv_from_client = link_receive;
  g.send_to_client = link_send;
  g.op_min = handle(MPI_MIN);
  g.comm_dup = comm_dup;
  g.gatherv = gatherv;
  return g;
}

}  // namespace

// The static is initialised once even if threads race to the first call, and all callers share the
// one table.
GridComm* mpi_grid() {
  static GridComm grid = make_grid();
  return &grid;
}

// MPI orders its thread levels from least to most permissive, so a comparison is enough.
bool mpi_thread_level_sufficient(int provided) { return provided >= MPI_THREAD_MULTIPLE; }

}  // namespace host
