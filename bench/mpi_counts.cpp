// A message-passing profile of a grid run, preloaded into its processes
// (LD_PRELOAD) by bench/grid_cost_model.py: it stands in front of the
// message-passing calls the grid makes, counts each operation's calls and
// the bytes one process hands to it, and times the calls (waiting for the
// other processes included). At MPI_Finalize each rank writes its counts to
// the file $GX_MPI_COUNTS.<rank>, one line an operation:
//   operation calls bytes seconds
// The real calls are found by name after this library (dlsym RTLD_NEXT), so
// that a process without MPI (the program, mpirun) loads it harmlessly.
#include <dlfcn.h>
#include <mpi.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum Op { BCAST, REDUCE, ALLREDUCE, GATHERV, SEND, RECV, OP_COUNT };
constexpr std::array<const char*, OP_COUNT> kNames = {"bcast", "reduce", "allreduce", "gatherv",
                                                      "send", "recv"};

struct Count {
  long long calls = 0;
  long long bytes = 0;
  double seconds = 0;
};
// One process's counts. The grid's collectives are made by one thread at a
// time (the one its barrier lets through), so plain counters do.
std::array<Count, OP_COUNT> g_counts;

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long long bytes_of(int count, MPI_Datatype type) {
  static auto type_size = next<int (*)(MPI_Datatype, int*)>("MPI_Type_size");
  int size = 0;
  if (type_size != nullptr) type_size(type, &size);
  return static_cast<long long>(count) * size;
}

// Times one call and adds it to its operation's count.
template <typename Call>
int counted(Op op, long long bytes, Call call) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = call();
  Count& c = g_counts[op];
  ++c.calls;
  c.bytes += bytes;
  c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc;
}

void write_counts() {
  const char* prefix = std::getenv("GX_MPI_COUNTS");
  if (prefix == nullptr) return;
  // The launcher names the rank (MPI_COMM_WORLD is a symbol of MPI's library).
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  const std::string path = std::string(prefix) + "." + (rank != nullptr ? rank : "0");
  if (FILE* out = std::fopen(path.c_str(), "w"); out != nullptr) {
    for (int op = 0; op < OP_COUNT; ++op) {
      const Count& c = g_counts[static_cast<std::size_t>(op)];
      std::fprintf(out, "%s %lld %lld %.6f\n", kNames[static_cast<std::size_t>(op)], c.calls,
                   c.bytes, c.seconds);
    }
    std::fclose(out);
  }
}

}  // namespace

extern "C" {

int MPI_Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  static auto real = next<decltype(&MPI_Bcast)>("MPI_Bcast");
  return counted(BCAST, bytes_of(count, type), [&] { return real(buffer, count, type, root, comm); });
}

int MPI_Reduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root,
               MPI_Comm comm) {
  static auto real = next<decltype(&MPI_Reduce)>("MPI_Reduce");
  return counted(REDUCE, bytes_of(count, type),
                 [&] { return real(send, receive, count, type, op, root, comm); });
}

int MPI_Allreduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm) {
  static auto real = next<decltype(&MPI_Allreduce)>("MPI_Allreduce");
  return counted(ALLREDUCE, bytes_of(count, type),
                 [&] { return real(send, receive, count, type, op, comm); });
}

int MPI_Gatherv(const void* send, int count, MPI_Datatype type, void* receive,
                const int* counts, const int* displacements, MPI_Datatype receive_type, int root,
                MPI_Comm comm) {
  static auto real = next<decltype(&MPI_Gatherv)>("MPI_Gatherv");
  return counted(GATHERV, bytes_of(count, type), [&] {
    return real(send, count, type, receive, counts, displacements, receive_type, root, comm);
  });
}

int MPI_Send(const void* buffer, int count, MPI_Datatype type, int to, int tag, MPI_Comm comm) {
  static auto real = next<decltype(&MPI_Send)>("MPI_Send");
  return counted(SEND, bytes_of(count, type), [&] { return real(buffer, count, type, to, tag, comm); });
}

int MPI_Recv(void* buffer, int count, MPI_Datatype type, int from, int tag, MPI_Comm comm,
             MPI_Status* status) {
  static auto real = next<decltype(&MPI_Recv)>("MPI_Recv");
  return counted(RECV, bytes_of(count, type),
                 [&] { return real(buffer, count, type, from, tag, comm, status); });
}

int MPI_Finalize() {
  static auto real = next<decltype(&MPI_Finalize)>("MPI_Finalize");
  write_counts();
  return real();
}

}  // extern "C"
