// The two sides of the client link (the grid client and the grid root) and
// the collective calls of the grid processes, under one rule for every
// lock-step exchange:
//  - a side that fails inside an exchange still completes it: it sends a
//    ready flag of 0 or its failure status where the peer waits for one,
//    reads every reply still due, then returns its failure;
//  - where nothing can carry a refusal (a length followed at once by its
//    bytes, an unreadable reply, a failed transfer) the side breaks the
//    link: it shuts the connection down, so the peer's waiting read fails
//    too, and every later transfer fails at once without traffic;
//  - the root, once its link is broken, still joins every collective call.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"

namespace gx {

// ---- the client link ----

// Marks the link broken and shuts the connection down (once).
void break_link(EngineInstance* instance);
bool link_broken(const EngineInstance* instance);

// Whole transfers on the instance's link: the client sends through its
// connection and reads through the family services, the root through the
// grid's calls. 0, or GX_TRANSFER_FAILED when the transfer failed (the link
// is then broken) or the link was broken already.
GxStatus link_send(EngineInstance* instance, const void* buffer, std::int64_t bytes);
GxStatus link_receive(EngineInstance* instance, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor);
// Reads `bytes` bytes and throws them away.
GxStatus link_discard(EngineInstance* instance, std::int64_t bytes);
// Reads `bytes` bytes (whole items of the descriptor's kind) into a block of
// the instance pool that grows with what has arrived, so that a length from
// the peer never sizes a block by itself. With `keep` false, or once the
// block cannot grow (GX_OUT_OF_MEMORY into *room, when it holds 0), the
// bytes are read and thrown away and *block is null. Returns the transfer's
// status; after a failed transfer *block is null too.
GxStatus link_receive_growing(EngineInstance* instance, std::int64_t bytes,
                              const TypeDescriptor* descriptor, bool keep, void** block,
                              GxStatus* room);

GxStatus link_send_int(EngineInstance* instance, std::int32_t value);
GxStatus link_receive_int(EngineInstance* instance, std::int32_t* value);
// A status travels as 8 bytes, its 32 bits sign-extended. A received value
// that is no such extension is unreadable: the link breaks.
GxStatus link_send_status(EngineInstance* instance, GxStatus status);
GxStatus link_receive_status(EngineInstance* instance, GxStatus* status);

// ---- collective calls of the grid processes ----
// Over the instance's communicator, or the world's while it has none. A
// failing call counts as a failure of this process.

// From the root to every process.
void grid_broadcast(EngineInstance* instance, void* buffer, std::int64_t count, GridHandle type);
GxStatus grid_broadcast_status(EngineInstance* instance, GxStatus status);
// The smallest flag of all processes.
std::int32_t grid_agree_flag(EngineInstance* instance, std::int32_t flag);
// The smallest status of all processes by its sign-extended value: any
// failure wins over success.
GxStatus grid_agree_status(EngineInstance* instance, GxStatus status);

}  // namespace gx
