// The one-process form of the message-passing service: the only process is
// rank 0 and also the root. Broadcasts and in-place reductions change
// nothing, reductions and gathers copy, point-to-point calls fail (there is
// no peer); the client link is the same as on a grid of processes.
#include <cstring>
#include <deque>
#include <mutex>

#include "host/client_link.h"
#include "host/internal.h"

namespace host {
namespace {

// Handles are the addresses of these markers; a type's size is its value.
struct TypeMarker {
  std::size_t size;
};
TypeMarker kByte{1}, kInt{4}, kInt64{8}, kChar{1}, kDouble{8};
int kWorld, kSum, kMin, kMax, kInPlace;

std::size_t type_size(GridHandle type) { return static_cast<TypeMarker*>(type)->size; }

constexpr std::int32_t kGridError = 1;

std::int32_t bcast(void*, std::int32_t count, GridHandle, std::int32_t root, GridHandle) {
  return count >= 0 && root == 0 ? 0 : kGridError;
}

std::int32_t send(const void*, std::int32_t, GridHandle, std::int32_t, std::int32_t, GridHandle) {
  return kGridError;  // no peer to send to
}

std::int32_t recv(void*, std::int32_t, GridHandle, std::int32_t, std::int32_t, GridHandle,
                  void*) {
  return kGridError;
}

void copy_in(const void* send_buffer, void* recv_buffer, std::int32_t count, GridHandle type) {
  if (send_buffer != &kInPlace && recv_buffer != nullptr && send_buffer != recv_buffer &&
      count > 0) {
    std::memmove(recv_buffer, send_buffer, static_cast<std::size_t>(count) * type_size(type));
  }
}

std::int32_t reduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                    GridHandle type, GridHandle, std::int32_t root, GridHandle) {
  if (count < 0 || root != 0) {
    return kGridError;
  }
  copy_in(send_buffer, recv_buffer, count, type);
  return 0;
}

std::int32_t allreduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                       GridHandle type, GridHandle, GridHandle) {
  if (count < 0) {
    return kGridError;
  }
  copy_in(send_buffer, recv_buffer, count, type);
  return 0;
}

// Every duplicate is a handle of its own, kept for the life of the process
// as a duplicated communicator is.
std::int32_t comm_dup(GridHandle, GridHandle* out) {
  static std::mutex mutex;
  static std::deque<int> duplicates;
  std::lock_guard<std::mutex> lock(mutex);
  *out = &duplicates.emplace_back(0);
  return 0;
}

std::int32_t gatherv(const void* send_buffer, std::int32_t send_count, GridHandle send_type,
                     void* recv_buffer, const std::int32_t*, const std::int32_t* displacements,
                     GridHandle, std::int32_t root, GridHandle) {
  if (root != 0 || send_count < 0) {
    return kGridError;
  }
  if (send_buffer != &kInPlace && recv_buffer != nullptr && send_count > 0) {
    const std::size_t size = type_size(send_type);
    auto* dest = static_cast<unsigned char*>(recv_buffer) +
                 (displacements != nullptr ? static_cast<std::size_t>(displacements[0]) * size : 0);
    std::memmove(dest, send_buffer, static_cast<std::size_t>(send_count) * size);
  }
  return 0;
}

}  // namespace

GridComm* local_grid() {
  static GridComm grid = [] {
    GridComm g{};
    g.root_rank = 0;
    g.type_byte = &kByte;
    g.type_int = &kInt;
    g.type_int64 = &kInt64;
    g.type_char = &kChar;
    g.type_double = &kDouble;
    g.comm_world = &kWorld;
    g.bcast = bcast;
    g.send = send;
    g.recv = recv;
    g.reduce = reduce;
    g.allreduce = allreduce;
    g.op_max = &kMax;
    g.in_place = &kInPlace;
    g.op_sum = &kSum;
    g.recv_from_client = link_receive;
    g.send_to_client = link_send;
    g.op_min = &kMin;
    g.comm_dup = comm_dup;
    g.gatherv = gatherv;
    return g;
  }();
  return &grid;
}

}  // namespace host
