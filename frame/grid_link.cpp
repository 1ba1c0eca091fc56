/*
 * Carries the byte transfers between the grid client and the grid root, and the broadcasts and
 * reductions among the grid processes. The integer, status, discarding and growing calls are built
 * on link_send and link_receive, which pick the transport by grid_role and pass its result through
 * transfer_result. The first failed transfer sets link_broken on the instance, and open_connection
 * then refuses later transfers before they touch the connection. The collective calls do not look
 * at that flag, so a process with a broken link can still take part in them.
 */
#include "frame/grid_link.h"

#include "frame/grid_ref.h"
#include "frame/grid_role.h"
#include "platform/versioned_records.h"

namespace gx {
namespace {

// Room for the bytes a link_discard reads at a time.
constexpr std::int64_t kDiscardChunk = 4096;
// The bytes a growing read takes at a time (whole items of every kind).
constexpr std::int64_t kGrowChunk = 64 * 1024;

GridHandle communicator(const EngineInstance* instance) {
  return instance->communicator != nullptr ? instance->communicator : grid_comm()->comm_world;
}

// Folds whatever failure the transport gave into GX_TRANSFER_FAILED and breaks the link, since
// after a partial transfer the two sides no longer agree on the position in the stream.
GxStatus transfer_result(EngineInstance* instance, GxStatus status) {
  if (status != GX_OK) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

}  // namespace

void break_link(EngineInstance* instance) {
  if (instance->link_broken != 0) {
    return;
  }
  // Set before the shutdown call, so a second call returns at the test above and the connection is
  // shut down at most once. An instance without a connection is marked as well.
  instance->link_broken = 1;
  ClientConnection* connection = instance->params.connection;
  if (connection != nullptr && connection->shut_down != nullptr) {
    connection->shut_down(connection);
  }
}

bool link_broken(const EngineInstance* instance) { return instance->link_broken != 0; }

// The link's connection, or null when it is broken or this side has none.
static ClientConnection* open_connection(const EngineInstance* instance) {
  return instance->link_broken != 0 ? nullptr : instance->params.connection;
}

GxStatus link_send(EngineInstance* instance, const void* buffer, std::int64_t bytes) {
  ClientConnection* connection = open_connection(instance);
  GxStatus status = GX_TRANSFER_FAILED;
  if (connection == nullptr) return status;
  switch (grid_role(instance)) {
    case GridRole::Client: status = connection->send(connection, buffer, bytes); break;
    case GridRole::Root: status = grid_comm()->send_to_client(connection, buffer, bytes); break;
    // The other roles have no transport here and keep the preset GX_TRANSFER_FAILED.
    default: break;
  }
  return transfer_result(instance, status);
}

GxStatus link_receive(EngineInstance* instance, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor) {
  ClientConnection* connection = open_connection(instance);
  GxStatus status = GX_TRANSFER_FAILED;
  if (connection == nullptr) return status;
  FamilyServices* family = instance->family;
  switch (grid_role(instance)) {
    case GridRole::Client:
      // Without family services the client has no way to read, so the preset failure stands and
      // the link breaks.
      if (family != nullptr) status = family->receive(family, connection, buffer, bytes, descriptor);
      break;
    case GridRole::Root:
      status = grid_comm()->recv_from_client(connection, buffer, bytes, descriptor);
      break;
    default: break;
  }
  return transfer_result(instance, status);
}

// Reads through a fixed stack buffer, so the length costs no pool memory: 10000 bytes arrive as
// 4096, 4096 and 1808. A length of zero or less causes no traffic.
GxStatus link_discard(EngineInstance* instance, std::int64_t bytes) {
  unsigned char sink[kDiscardChunk];
  while (bytes > 0) {
    const std::int64_t piece = bytes < kDiscardChunk ? bytes : kDiscardChunk;
    if (const GxStatus s = link_receive(instance, sink, piece, nullptr); s != GX_OK) {
      return s;
    }
    bytes -= piece;
  }
  return GX_OK;
}

// On success with a non-null *block the caller owns it and frees it to the instance pool. A length
// of zero or less reads nothing and gives a null *block with GX_OK.
GxStatus link_receive_growing(EngineInstance* instance, std::int64_t bytes,
                              const TypeDescriptor* descriptor, bool keep, void** block,
                              GxStatus* room) {
  MemoryPool* pool = instance->pool;
  unsigned char* buffer = nullptr;
  std::int64_t capacity = 0;
  std::int64_t received = 0;
  // Clearing keep as well as the buffer turns the rest of the loop into discards.
  auto drop = [&] {
    if (buffer != nullptr) pool->free(pool, buffer);
    buffer = nullptr;
    keep = false;
  };
  while (received < bytes) {
    const std::int64_t piece = bytes - received < kGrowChunk ? bytes - received : kGrowChunk;
    if (keep && received + piece > capacity) {
      // Doubles the block, but never below what the next piece needs nor above the full length.
      // For 200000 bytes the capacity goes 65536, 131072, then 200000 instead of 262144.
      std::int64_t wanted = capacity * 2 > received + piece ? capacity * 2 : received + piece;
      wanted = wanted < bytes ? wanted : bytes;
      void* grown = pool->realloc(pool, buffer, static_cast<std::size_t>(wanted));
      if (grown == nullptr) {
        // A failed realloc leaves the old block allocated, so it is released here. The loop goes
        // on, because the peer still sends the remaining bytes and the next read must start after
        // them.
        drop();
        if (*room == GX_OK) *room = GX_OUT_OF_MEMORY;
      } else {
        buffer = static_cast<unsigned char*>(grown);
        capacity = wanted;
      }
    }
    const GxStatus s = keep ? link_receive(instance, buffer + received, piece, descriptor)
                            : link_discard(instance, piece);
    if (s != GX_OK) {
      drop();
      *block = nullptr;
      return s;
    }
    received += piece;
  }
  *block = buffer;
  return GX_OK;
}

GxStatus link_send_int(EngineInstance* instance, std::int32_t value) {
  return link_send(instance, &value, sizeof value);
}

GxStatus link_receive_int(EngineInstance* instance, std::int32_t* value) {
  return link_receive(instance, value, sizeof *value, kWireInt32);
}

// Widening lets the receiver check the upper half, which a 4-byte status could not offer.
GxStatus link_send_status(EngineInstance* instance, GxStatus status) {
  const std::int64_t wide = gx_status_wide(status);
  return link_send(instance, &wide, sizeof wide);
}

GxStatus link_receive_status(EngineInstance* instance, GxStatus* status) {
  std::int64_t wide = 0;
  if (const GxStatus s = link_receive(instance, &wide, sizeof wide, kWireInt64); s != GX_OK) {
    return s;
  }
  const auto low = static_cast<GxStatus>(static_cast<std::uint64_t>(wide));
  // Widening the low half again must give back the same 8 bytes. For 0x867fd806 the upper half has
  // to be 0xffffffff; with an upper half of zero the value is refused and the link breaks.
  if (gx_status_wide(low) != wide) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  *status = low;
  return GX_OK;
}

void grid_broadcast(EngineInstance* instance, void* buffer, std::int64_t count, GridHandle type) {
  const GridComm* grid = grid_comm();
  // The count is narrowed to 32 bits, so callers must keep it in that range. The buffer is the
  // source on the root and is overwritten on the other processes.
  grid->bcast(buffer, static_cast<std::int32_t>(count), type, grid->root_rank,
              communicator(instance));
}

// The status passed in matters only on the root; elsewhere the broadcast replaces it.
GxStatus grid_broadcast_status(EngineInstance* instance, GxStatus status) {
  std::int64_t wide = gx_status_wide(status);
  grid_broadcast(instance, &wide, 1, grid_comm()->type_int64);
  return static_cast<GxStatus>(static_cast<std::uint64_t>(wide));
}

// With flags of 0 and 1, a single 0 makes the result 0 everywhere. A failed reduction also reads
// as 0, that is, not ready.
std::int32_t grid_agree_flag(EngineInstance* instance, std::int32_t flag) {
  const GridComm* grid = grid_comm();
  std::int32_t agreed = flag;
  if (grid->allreduce(grid->in_place, &agreed, 1, grid->type_int, grid->op_min,
                      communicator(instance)) != 0) {
    return 0;
  }
  return agreed;
}

// The minimum works on signed 64-bit values: a status with its top bit set, such as 0x867fd806, is
// negative once widened and so lies below GX_OK.
GxStatus grid_agree_status(EngineInstance* instance, GxStatus status) {
  const GridComm* grid = grid_comm();
  std::int64_t agreed = gx_status_wide(status);
  if (grid->allreduce(grid->in_place, &agreed, 1, grid->type_int64, grid->op_min,
                      communicator(instance)) != 0) {
    // No agreed value exists here, so this process keeps its own failure if it has one and never
    // reports success.
    return status != GX_OK ? status : GX_TRANSFER_FAILED;
  }
  return static_cast<GxStatus>(static_cast<std::uint64_t>(agreed));
}

}  // namespace gx
