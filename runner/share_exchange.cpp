/*
 * Gathers one byte string from each rank onto all ranks, sending the sizes first so that lengths
 * may differ. Construction, gathering and destruction are collective, so the ranks must make them
 * in the same order, between MPI's start and its end.
 */
#include "runner/share_exchange.h"

#include <mpi.h>

#include <climits>
#include <cstdint>

namespace runner {

// The duplicate keeps these collectives apart from other traffic on MPI_COMM_WORLD.
MpiShareExchange::MpiShareExchange() : comm_(new MPI_Comm(MPI_COMM_NULL)) {
  MPI_Comm* comm = static_cast<MPI_Comm*>(comm_);
  MPI_Comm_dup(MPI_COMM_WORLD, comm);
  MPI_Comm_rank(*comm, &rank_);
  MPI_Comm_size(*comm, &size_);
}

MpiShareExchange::~MpiShareExchange() {
  MPI_Comm* comm = static_cast<MPI_Comm*>(comm_);
  MPI_Comm_free(comm);
  delete comm;
}

std::vector<std::string> MpiShareExchange::all_gather(std::string_view mine) {
  MPI_Comm comm = *static_cast<MPI_Comm*>(comm_);
  const auto n = static_cast<std::size_t>(size_);
  std::vector<std::int64_t> sizes(n, 0);
  std::int64_t own = static_cast<std::int64_t>(mine.size());
  MPI_Allgather(&own, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, comm);
  std::vector<int> counts(n, 0), starts(n, 0);
  std::int64_t total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    // MPI_Allgatherv takes int counts and offsets. All ranks hold the same sizes, so all return
    // empty together. Sizes 3, 0, 2 give starts 0, 3, 3 and total 5.
    if (sizes[p] < 0 || sizes[p] > INT_MAX - total) return {};
    counts[p] = static_cast<int>(sizes[p]);
    starts[p] = static_cast<int>(total);
    total += sizes[p];
  }
  std::string bytes(static_cast<std::size_t>(total), '\0');
  MPI_Allgatherv(mine.data(), static_cast<int>(own), MPI_BYTE, bytes.data(), counts.data(), starts.data(),
                 MPI_BYTE, comm);
  std::vector<std::string> all;
  for (std::size_t p = 0; p < n; ++p) {
    all.emplace_back(bytes, static_cast<std::size_t>(starts[p]), static_cast<std::size_t>(counts[p]));
  }
  return all;
}

}  // namespace runner
