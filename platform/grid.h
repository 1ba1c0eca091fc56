// The grid's message-passing service (shaped after MPI) and the client link.
#pragma once

#include "platform/kernel.h"

extern "C" {

struct TypeDescriptor;

struct ClientConnection {
  GxStatus (*send)(ClientConnection* self, const void* buffer, std::int64_t bytes);
};

using GridHandle = void*;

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

}  // extern "C"
