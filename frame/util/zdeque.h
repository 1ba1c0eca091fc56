// A double-ended list of typed items (pointer, data pointer, double, short
// byte string) kept in three pools of its own. Made as a stack (pops take the
// newest item) or a queue (pops take the oldest); both push at the front.
// Callers reach it only through its ZDequeOps table and test the state
// reference before every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

namespace gx {

enum ZDequeItemKind : std::int32_t {
  ZDEQUE_POINTER = 0,
  ZDEQUE_DATA = 1,
  ZDEQUE_DOUBLE = 2,
  ZDEQUE_BYTES = 3,
};

enum ZDequeStatus : std::int32_t {
  ZDEQUE_OK = 0,
  ZDEQUE_NO_OBJECT = -2,
  ZDEQUE_NO_MEMORY = 1,
  ZDEQUE_WRONG_KIND = 2,
  ZDEQUE_EMPTY = 3,
  ZDEQUE_BUFFER_SHORT = 4,
};

inline constexpr std::int32_t kZDequeItemsPerBlock = 1024;
inline constexpr std::int32_t kZDequeSlotSize = 8;
inline constexpr std::int32_t kZDequeSlotsPerBlock = 1024;

// The caller's configuration. A count of 0 or below takes the default; a
// slot size below 8 is raised to 8.
struct ZDequeConfig {
  std::int32_t items_per_block;
  std::int32_t slot_size;
  std::int32_t slots_per_block;
};

struct ZDequeItem {
  std::int32_t kind;    // ZDequeItemKind
  std::uint32_t length; // byte count of a bytes item
  union {
    void* pointer;  // pointer, data pointer, or the byte slot
    double number;
  } value;
  ZDequeItem* next;  // towards the tail
  ZDequeItem* prev;  // towards the head
};

struct ZDeque {
  std::int32_t items_per_block;
  std::int32_t slot_size;
  std::int32_t slots_per_block;
  std::int32_t reserved;
  MemoryPool* pool;        // "zdequePool": state and method table
  MemoryPool* item_pool;   // "zdequeItemkPool": item blocks
  MemoryPool* bytes_pool;  // "zdequeBytesPool": byte-slot blocks
  void* item_blocks;       // each block's first word links to the next
  void* slot_blocks;
  ZDequeItem* head;  // newest
  ZDequeItem* tail;  // oldest
  void* free_slots;  // a free slot's first 8 bytes link to the next
  ZDequeItem* free_items;
};

struct ZDequeOps {
  void (*destroy)(ZDequeOps** ops);
  void (*clear)(ZDequeOps* ops);
  ZDequeStatus (*push_pointer)(ZDequeOps* ops, void* pointer);
  ZDequeStatus (*push_data)(ZDequeOps* ops, void* data);
  ZDequeStatus (*push_double)(ZDequeOps* ops, double value);
  ZDequeStatus (*push_bytes)(ZDequeOps* ops, const void* bytes, std::int32_t length);
  void* (*pop_front_pointer)(ZDequeOps* ops, ZDequeStatus* status);
  void* (*pop_front_data)(ZDequeOps* ops, ZDequeStatus* status);
  double (*pop_front_double)(ZDequeOps* ops, ZDequeStatus* status);
  std::int32_t (*pop_front_bytes)(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                  ZDequeStatus* status);
  void* (*pop_back_pointer)(ZDequeOps* ops, ZDequeStatus* status);
  void* (*pop_back_data)(ZDequeOps* ops, ZDequeStatus* status);
  double (*pop_back_double)(ZDequeOps* ops, ZDequeStatus* status);
  std::int32_t (*pop_back_bytes)(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                 ZDequeStatus* status);
  ZDeque* state;
};
static_assert(offsetof(ZDequeOps, push_pointer) == 2 * sizeof(void*));
static_assert(offsetof(ZDequeOps, pop_front_pointer) == 6 * sizeof(void*));
static_assert(offsetof(ZDequeOps, pop_back_pointer) == 10 * sizeof(void*));
static_assert(offsetof(ZDequeOps, state) == 14 * sizeof(void*));

ZDequeOps* zdeque_create_stack(const ZDequeConfig* config);
ZDequeOps* zdeque_create_queue(const ZDequeConfig* config);

void zdeque_destroy(ZDequeOps** ops);
void zdeque_clear(ZDequeOps* ops);

ZDequeStatus zdeque_push_pointer(ZDequeOps* ops, void* pointer);
ZDequeStatus zdeque_push_data(ZDequeOps* ops, void* data);
ZDequeStatus zdeque_push_double(ZDequeOps* ops, double value);
ZDequeStatus zdeque_push_bytes(ZDequeOps* ops, const void* bytes, std::int32_t length);

void* zdeque_pop_front_pointer(ZDequeOps* ops, ZDequeStatus* status);
void* zdeque_pop_front_data(ZDequeOps* ops, ZDequeStatus* status);
double zdeque_pop_front_double(ZDequeOps* ops, ZDequeStatus* status);
std::int32_t zdeque_pop_front_bytes(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                    ZDequeStatus* status);
void* zdeque_pop_back_pointer(ZDequeOps* ops, ZDequeStatus* status);
void* zdeque_pop_back_data(ZDequeOps* ops, ZDequeStatus* status);
double zdeque_pop_back_double(ZDequeOps* ops, ZDequeStatus* status);
std::int32_t zdeque_pop_back_bytes(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                   ZDequeStatus* status);

// Pushes at the tail; no table installs them.
ZDequeStatus zdeque_push_back_pointer(ZDequeOps* ops, void* pointer);
ZDequeStatus zdeque_push_back_data(ZDequeOps* ops, void* data);
ZDequeStatus zdeque_push_back_double(ZDequeOps* ops, double value);
ZDequeStatus zdeque_push_back_bytes(ZDequeOps* ops, const void* bytes, std::int32_t length);

}  // namespace gx
