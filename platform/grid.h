// The grid's message-passing service (shaped after MPI), the client link and
// the layout descriptions that every read from the client passes along.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

extern "C" {

// One entry of a layout description. A description is a sequence of entries
// ended by an all-zero one. A plain buffer is described by one entry with
// count 0: every item of the buffer has its kind. A record is described by a
// WIRE_BEGIN entry (count 0), one entry per field (count 1, or the number of
// items of an array field), a WIRE_END entry (count 0) and the terminator;
// fields lie at their natural alignment and the record is padded to a
// multiple of its widest field.
struct TypeDescriptor {
  std::uint8_t count;
  std::uint8_t zero;
  std::uint8_t flags;
  std::uint8_t kind;
};
static_assert(sizeof(TypeDescriptor) == 4);

// Kinds of the entries, with their width as a record field. The kinds
// without a name of their own are named by their width.
inline constexpr std::uint8_t WIRE_BYTE = 1;     // 1 byte
inline constexpr std::uint8_t WIRE_INT32 = 3;    // 4 bytes
inline constexpr std::uint8_t WIRE_DOUBLE = 5;   // 8 bytes
inline constexpr std::uint8_t WIRE_STRING = 6;   // character data; a 4-byte word as a field
inline constexpr std::uint8_t WIRE_POINTER = 8;  // 8 bytes; the value means nothing to the peer
inline constexpr std::uint8_t WIRE_BEGIN = 9;
inline constexpr std::uint8_t WIRE_END = 10;
inline constexpr std::uint8_t WIRE_INT64 = 25;   // 8 bytes
inline constexpr std::uint8_t WIRE_WORD4 = 27;   // 4 bytes
inline constexpr std::uint8_t WIRE_WORD1 = 29;   // 1 byte
inline constexpr std::uint8_t WIRE_UTF16 = 31;   // 2 bytes a unit
// The flag that some fields carry.
inline constexpr std::uint8_t WIRE_FLAG_40 = 0x40;

// The link between the grid root and its client. The module calls `send`
// and `shut_down`; the host routes GridComm.recv_from_client and
// FamilyServices.receive to `receive`.
struct ClientConnection {
  // Sends exactly `bytes` bytes; 0 when all were sent.
  GxStatus (*send)(ClientConnection* self, const void* buffer, std::int64_t bytes);
  // Reads exactly `bytes` bytes and converts them to this process's
  // representation by the descriptor (null: raw bytes); 0 when all arrived.
  GxStatus (*receive)(ClientConnection* self, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor);
  // Ends both directions of the link at once: every transfer still waiting
  // on either side fails, and so does every later one. May be null.
  void (*shut_down)(ClientConnection* self);
};

using GridHandle = void*;

// Ranks run from 0 to root_rank, so the root is the highest rank. Counts and
// ranks are 32-bit; handles are opaque pointer-sized values.
struct GridComm {
  std::int32_t root_rank;
  std::int32_t reserved0;
  GridHandle type_byte;
  GridHandle type_int;
  GridHandle type_int64;
  GridHandle type_char;
  GridHandle type_double;
  GridHandle comm_world;
  std::int32_t (*bcast)(void* buffer, std::int32_t count, GridHandle type, std::int32_t root,
                        GridHandle comm);
  std::int32_t (*send)(const void* buffer, std::int32_t count, GridHandle type,
                       std::int32_t dest, std::int32_t tag, GridHandle comm);
  std::int32_t (*recv)(void* buffer, std::int32_t count, GridHandle type, std::int32_t source,
                       std::int32_t tag, GridHandle comm, void* status);
  std::int32_t (*reduce)(const void* send_buffer, void* recv_buffer, std::int32_t count,
                         GridHandle type, GridHandle op, std::int32_t root, GridHandle comm);
  std::int32_t (*allreduce)(const void* send_buffer, void* recv_buffer, std::int32_t count,
                            GridHandle type, GridHandle op, GridHandle comm);
  GridHandle op_max;
  const void* in_place;
  GridHandle op_sum;
  GxStatus (*recv_from_client)(ClientConnection* connection, void* buffer, std::int64_t bytes,
                               const TypeDescriptor* descriptor);
  GxStatus (*send_to_client)(ClientConnection* connection, const void* buffer,
                             std::int64_t bytes);
  GridHandle op_min;
  std::int32_t (*comm_dup)(GridHandle comm, GridHandle* out);
  std::int32_t (*gatherv)(const void* send_buffer, std::int32_t send_count, GridHandle send_type,
                          void* recv_buffer, const std::int32_t* recv_counts,
                          const std::int32_t* displacements, GridHandle recv_type,
                          std::int32_t root, GridHandle comm);
};

// What the family services need to serve a grid process
// (FamilyServices.init_grid): the client link (the root's only), the
// process's rank and the message-passing service.
struct GridInit {
  ClientConnection* connection;
  std::int32_t rank;
  std::int32_t reserved12;
  GridComm* grid;
};
static_assert(sizeof(GridInit) == 24);

}  // extern "C"
