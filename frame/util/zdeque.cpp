/*
 * Implements a double-ended list of typed items whose nodes and byte payloads come from free lists
 * fed by pooled blocks. A push takes a node, fills it and only then links it; a pop checks the
 * kind at the chosen end, copies the value out, unlinks the node and puts it back on the free
 * list. Byte strings also occupy a fixed-size slot that travels with the node. Blocks are never
 * released one by one, so memory stays at its peak until the deque is destroyed. Nothing here
 * locks, so callers sharing a deque must serialise their calls.
 */
#include "frame/util/zdeque.h"

#include <cstring>

#include "frame/util/kernel_ref.h"

namespace gx {
namespace {

// Every block begins with a link to the previous block of its list; the
// header keeps the items behind it 16-byte aligned.
struct BlockHeader {
  void* next;
  // Pads the header from 8 to 16 bytes; nothing here reads or writes it.
  void* reserved;
};
static_assert(sizeof(BlockHeader) == 16);

// Front is the head of the list and Back the tail.
enum class End { Front, Back };

ZDeque* state_of(ZDequeOps* ops) { return ops == nullptr ? nullptr : ops->state; }

// Zero and negative counts both give the fallback, so a block never has room for no entries.
std::int32_t positive_or(std::int32_t value, std::int32_t fallback) {
  return value > 0 ? value : fallback;
}

MemoryPool* make_pool(const char* name, std::uint32_t flags) {
  PoolAttributes attributes{};
  attributes.flags = flags;
  return kernel()->create_pool(&attributes, nullptr, name);
}

void destroy_pool(MemoryPool* pool) {
  if (pool != nullptr) {
    pool->destroy(pool);
  }
}

// ---- items and slots ----

bool grow_items(ZDeque* dq) {
  // With the default 1024 items of 32 bytes each, a block takes 16 + 1024 * 32 = 32784 bytes.
  const std::size_t count = static_cast<std::size_t>(dq->items_per_block);
  void* block = dq->item_pool->alloc(dq->item_pool, sizeof(BlockHeader) + count * sizeof(ZDequeItem),
                                     0);
  if (block == nullptr) {
    return false;
  }
  auto* header = static_cast<BlockHeader*>(block);
  header->next = dq->item_blocks;
  dq->item_blocks = block;
  auto* items = reinterpret_cast<ZDequeItem*>(header + 1);
  // Threads every new item onto the free list. Each one goes in front of the last, so the highest
  // address is handed out first. Only the next link is set here; take_item clears the rest.
  for (std::size_t i = 0; i < count; ++i) {
    items[i].next = dq->free_items;
    dq->free_items = &items[i];
  }
  return true;
}

// Grows the pool only when the free list is empty. Null means the block allocation failed, and the
// deque is then unchanged.
ZDequeItem* take_item(ZDeque* dq) {
  if (dq->free_items == nullptr && !grow_items(dq)) {
    return nullptr;
  }
  ZDequeItem* item = dq->free_items;
  dq->free_items = item->next;
  // Clearing wipes the free-list link left in next. link relies on this, because it sets only the
  // links that join the item to a neighbour and expects the others to be null.
  std::memset(item, 0, sizeof *item);
  return item;
}

// The item must already be off the list, since next is reused for the free list. The value is left
// as it was; a byte slot has to be given back separately.
void give_item(ZDeque* dq, ZDequeItem* item) {
  item->prev = nullptr;
  item->next = dq->free_items;
  dq->free_items = item;
}

// The link is copied with memcpy because the slot size need not be a multiple of 8: with 20-byte
// slots the second one starts at offset 20, where a direct pointer read would be misaligned.
void* slot_link(void* slot) {
  void* next = nullptr;
  std::memcpy(&next, slot, sizeof next);
  return next;
}

// Overwrites the first 8 bytes of the slot with the free-list link, so the payload must have been
// copied out before. This is also why a slot is never smaller than 8 bytes.
void give_slot(ZDeque* dq, void* slot) {
  std::memcpy(slot, &dq->free_slots, sizeof(void*));
  dq->free_slots = slot;
}

bool grow_slots(ZDeque* dq) {
  const std::size_t count = static_cast<std::size_t>(dq->slots_per_block);
  const std::size_t size = static_cast<std::size_t>(dq->slot_size);
  void* block = dq->bytes_pool->alloc(dq->bytes_pool, sizeof(BlockHeader) + count * size, 0);
  if (block == nullptr) {
    return false;
  }
  auto* header = static_cast<BlockHeader*>(block);
  header->next = dq->slot_blocks;
  dq->slot_blocks = block;
  auto* slots = reinterpret_cast<unsigned char*>(header + 1);
  for (std::size_t i = 0; i < count; ++i) {
    give_slot(dq, slots + i * size);
  }
  return true;
}

// The slot comes back with stale contents, its first bytes still holding the old link; the item's
// length says how many bytes are valid.
void* take_slot(ZDeque* dq) {
  if (dq->free_slots == nullptr && !grow_slots(dq)) {
    return nullptr;
  }
  void* slot = dq->free_slots;
  dq->free_slots = slot_link(slot);
  return slot;
}

// ---- linking ----

void link(ZDeque* dq, ZDequeItem* item, End end) {
  // The first item becomes both head and tail, whichever end was asked for.
  if (dq->head == nullptr) {
    dq->head = item;
    dq->tail = item;
    return;
  }
  if (end == End::Front) {
    item->next = dq->head;
    dq->head->prev = item;
    dq->head = item;
  } else {
    item->prev = dq->tail;
    dq->tail->next = item;
    dq->tail = item;
  }
}

// Works only for an item at the head or the tail: neighbours of an item in the middle would not be
// joined. The pops meet this, as they pass only what peek returned.
void unlink(ZDeque* dq, ZDequeItem* item) {
  if (item == dq->head) {
    dq->head = item->next;
    if (dq->head != nullptr) {
      dq->head->prev = nullptr;
    }
  }
  if (item == dq->tail) {
    dq->tail = item->prev;
    if (dq->tail != nullptr) {
      dq->tail->next = nullptr;
    }
  }
  // Removing the sole item makes it match both tests above, which leaves both ends null; this
  // keeps the rule that head and tail are null together.
  if (dq->head == nullptr || dq->tail == nullptr) {
    dq->head = nullptr;
    dq->tail = nullptr;
  }
  item->next = nullptr;
  item->prev = nullptr;
}

// ---- pushes ----

ZDequeStatus push_value(ZDequeOps* ops, ZDequeItemKind kind, void* pointer, double number,
                        End end) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    return ZDEQUE_NO_OBJECT;
  }
  ZDequeItem* item = take_item(dq);
  if (item == nullptr) {
    return ZDEQUE_NO_MEMORY;
  }
  item->kind = kind;
  // The value is a union, so just the member for this kind is stored; the other argument is
  // ignored.
  if (kind == ZDEQUE_DOUBLE) {
    item->value.number = number;
  } else {
    item->value.pointer = pointer;
  }
  link(dq, item, end);
  return ZDEQUE_OK;
}

ZDequeStatus push_bytes_at(ZDequeOps* ops, const void* bytes, std::int32_t length, End end) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    return ZDEQUE_NO_OBJECT;
  }
  // A string must fit in one slot, as it is never split or cut. A null source is accepted only
  // with length 0. A bad length is reported with the same status as a wrong kind.
  if (length < 0 || length > dq->slot_size || (length > 0 && bytes == nullptr)) {
    return ZDEQUE_WRONG_KIND;
  }
  ZDequeItem* item = take_item(dq);
  if (item == nullptr) {
    return ZDEQUE_NO_MEMORY;
  }
  // A slot is taken even for length 0, so every bytes item owns one and pops and clear can return
  // it without a check.
  void* slot = take_slot(dq);
  if (slot == nullptr) {
    // The item is not linked yet, so returning it to the free list undoes the push completely.
    give_item(dq, item);
    return ZDEQUE_NO_MEMORY;
  }
  if (length > 0) {
    std::memcpy(slot, bytes, static_cast<std::size_t>(length));
  }
  item->kind = ZDEQUE_BYTES;
  item->length = static_cast<std::uint32_t>(length);
  item->value.pointer = slot;
  link(dq, item, end);
  return ZDEQUE_OK;
}

// ---- pops ----

// The item at the end when it is of the wanted kind; otherwise null with the
// status set (the deque is left unchanged).
ZDequeItem* peek(ZDeque* dq, End end, ZDequeItemKind kind, ZDequeStatus* status) {
  ZDequeItem* item = end == End::Front ? dq->head : dq->tail;
  ZDequeStatus result = ZDEQUE_OK;
  if (item == nullptr) {
    result = ZDEQUE_EMPTY;
  } else if (item->kind != kind) {
    result = ZDEQUE_WRONG_KIND;
    item = nullptr;
  }
  if (status != nullptr) {
    *status = result;
  }
  return item;
}

// Null can also be a value that was pushed, so only the status tells it apart from an empty deque
// or a wrong kind.
void* pop_pointer(ZDequeOps* ops, End end, ZDequeItemKind kind, ZDequeStatus* status) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    if (status != nullptr) {
      *status = ZDEQUE_NO_OBJECT;
    }
    return nullptr;
  }
  ZDequeItem* item = peek(dq, end, kind, status);
  if (item == nullptr) {
    return nullptr;
  }
  void* value = item->value.pointer;
  unlink(dq, item);
  give_item(dq, item);
  return value;
}

// As with pointers, 0.0 may be a real value or a failure; the status decides.
double pop_double(ZDequeOps* ops, End end, ZDequeStatus* status) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    if (status != nullptr) {
      *status = ZDEQUE_NO_OBJECT;
    }
    return 0.0;
  }
  ZDequeItem* item = peek(dq, end, ZDEQUE_DOUBLE, status);
  if (item == nullptr) {
    return 0.0;
  }
  const double value = item->value.number;
  unlink(dq, item);
  give_item(dq, item);
  return value;
}

std::int32_t pop_bytes(ZDequeOps* ops, End end, void* buffer, std::int32_t capacity,
                       ZDequeStatus* status) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    return ZDEQUE_NO_OBJECT;
  }
  ZDequeItem* item = peek(dq, end, ZDEQUE_BYTES, status);
  if (item == nullptr) {
    return 0;
  }
  const auto length = static_cast<std::int32_t>(item->length);
  // A null buffer counts as no room, so it can still pop an item of length 0.
  const std::int32_t room = buffer == nullptr ? 0 : capacity;
  // The item stays in place when the buffer is too small, so the caller can retry with a larger
  // one. The status replaces the OK that peek has already stored.
  if (room < length) {
    if (status != nullptr) {
      *status = ZDEQUE_BUFFER_SHORT;
    }
    return 0;
  }
  if (length > 0) {
    std::memcpy(buffer, item->value.pointer, static_cast<std::size_t>(length));
  }
  unlink(dq, item);
  give_slot(dq, item->value.pointer);
  give_item(dq, item);
  return length;
}

// The state and the method table live together in the first pool, and the other two pools hold
// items and slots. Each step runs only if the one before succeeded, so a null last pool stands for
// any failure and one branch cleans up.
ZDequeOps* create(const ZDequeConfig* config, bool stack) {
  MemoryPool* pool = make_pool("zdequePool", POOL_FLAGS_DEQUE);
  if (pool == nullptr) {
    return nullptr;
  }
  auto* dq = static_cast<ZDeque*>(pool->alloc(pool, sizeof(ZDeque), ALLOC_ZERO));
  auto* ops = dq == nullptr ? nullptr
                            : static_cast<ZDequeOps*>(pool->alloc(pool, sizeof(ZDequeOps),
                                                                  ALLOC_ZERO));
  MemoryPool* items = ops == nullptr ? nullptr : make_pool("zdequeItemkPool",
                                                           POOL_FLAGS_DEQUE_ITEMS);
  MemoryPool* bytes = items == nullptr ? nullptr : make_pool("zdequeBytesPool",
                                                             POOL_FLAGS_DEQUE_ITEMS);
  if (bytes == nullptr) {
    destroy_pool(items);
    destroy_pool(pool);
    return nullptr;
  }
  dq->pool = pool;
  dq->item_pool = items;
  dq->bytes_pool = bytes;
  dq->items_per_block = kZDequeItemsPerBlock;
  dq->slot_size = kZDequeSlotSize;
  dq->slots_per_block = kZDequeSlotsPerBlock;
  if (config != nullptr) {
    dq->items_per_block = positive_or(config->items_per_block, kZDequeItemsPerBlock);
    // Only raises small sizes: 4 becomes 8, while 20 stays 20 and is not rounded.
    dq->slot_size = config->slot_size < kZDequeSlotSize ? kZDequeSlotSize : config->slot_size;
    dq->slots_per_block = positive_or(config->slots_per_block, kZDequeSlotsPerBlock);
  }

  ops->destroy = zdeque_destroy;
  ops->clear = zdeque_clear;
  ops->push_pointer = zdeque_push_pointer;
  ops->push_data = zdeque_push_data;
  ops->push_double = zdeque_push_double;
  ops->push_bytes = zdeque_push_bytes;
  // Both forms push at the front and differ only in the pops installed. After pushing 1, 2, 3 a
  // stack pops 3, 2, 1 from the front and a queue 1, 2, 3 from the back. Entries for the other end
  // are not filled in, so they must not be called.
  if (stack) {
    ops->pop_front_pointer = zdeque_pop_front_pointer;
    ops->pop_front_data = zdeque_pop_front_data;
    ops->pop_front_double = zdeque_pop_front_double;
    ops->pop_front_bytes = zdeque_pop_front_bytes;
  } else {
    ops->pop_back_pointer = zdeque_pop_back_pointer;
    ops->pop_back_data = zdeque_pop_back_data;
    ops->pop_back_double = zdeque_pop_back_double;
    ops->pop_back_bytes = zdeque_pop_back_bytes;
  }
  ops->state = dq;
  return ops;
}

}  // namespace

ZDequeOps* zdeque_create_stack(const ZDequeConfig* config) { return create(config, true); }
ZDequeOps* zdeque_create_queue(const ZDequeConfig* config) { return create(config, false); }

void zdeque_destroy(ZDequeOps** ops) {
  if (ops == nullptr || *ops == nullptr || (*ops)->state == nullptr) {
    return;
  }
  ZDeque* dq = (*ops)->state;
  // Copied out first because the state itself lies in this pool, which therefore goes last.
  MemoryPool* pool = dq->pool;
  destroy_pool(dq->item_pool);
  destroy_pool(dq->bytes_pool);
  *ops = nullptr;
  destroy_pool(pool);  // holds the state and the table
}

// Empties the list but keeps all blocks for reuse. Objects behind pointer and data items are not
// freed; they remain the caller's concern.
void zdeque_clear(ZDequeOps* ops) {
  ZDeque* dq = state_of(ops);
  if (dq == nullptr) {
    return;
  }
  ZDequeItem* item = dq->head;
  while (item != nullptr) {
    // Read before give_item, which overwrites next with the free-list link.
    ZDequeItem* next = item->next;
    if (item->kind == ZDEQUE_BYTES) {
      give_slot(dq, item->value.pointer);
    }
    give_item(dq, item);
    item = next;
  }
  dq->head = nullptr;
  dq->tail = nullptr;
}

ZDequeStatus zdeque_push_pointer(ZDequeOps* ops, void* pointer) {
  return push_value(ops, ZDEQUE_POINTER, pointer, 0.0, End::Front);
}
ZDequeStatus zdeque_push_data(ZDequeOps* ops, void* data) {
  return push_value(ops, ZDEQUE_DATA, data, 0.0, End::Front);
}
ZDequeStatus zdeque_push_double(ZDequeOps* ops, double value) {
  return push_value(ops, ZDEQUE_DOUBLE, nullptr, value, End::Front);
}
ZDequeStatus zdeque_push_bytes(ZDequeOps* ops, const void* bytes, std::int32_t length) {
  return push_bytes_at(ops, bytes, length, End::Front);
}

// An item pushed here is the next one a back pop returns: after front pushes of 1 and 2, pushing 3
// at the back makes a queue pop 3, then 1, then 2.
ZDequeStatus zdeque_push_back_pointer(ZDequeOps* ops, void* pointer) {
  return push_value(ops, ZDEQUE_POINTER, pointer, 0.0, End::Back);
}
ZDequeStatus zdeque_push_back_data(ZDequeOps* ops, void* data) {
  return push_value(ops, ZDEQUE_DATA, data, 0.0, End::Back);
}
ZDequeStatus zdeque_push_back_double(ZDequeOps* ops, double value) {
  return push_value(ops, ZDEQUE_DOUBLE, nullptr, value, End::Back);
}
ZDequeStatus zdeque_push_back_bytes(ZDequeOps* ops, const void* bytes, std::int32_t length) {
  return push_bytes_at(ops, bytes, length, End::Back);
}

void* zdeque_pop_front_pointer(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_pointer(ops, End::Front, ZDEQUE_POINTER, status);
}
// Data and plain pointers are stored alike but do not mix: popping one as the other gives null and
// the wrong-kind status, and the item stays.
void* zdeque_pop_front_data(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_pointer(ops, End::Front, ZDEQUE_DATA, status);
}
double zdeque_pop_front_double(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_double(ops, End::Front, status);
}
std::int32_t zdeque_pop_front_bytes(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                    ZDequeStatus* status) {
  return pop_bytes(ops, End::Front, buffer, capacity, status);
}

void* zdeque_pop_back_pointer(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_pointer(ops, End::Back, ZDEQUE_POINTER, status);
}
void* zdeque_pop_back_data(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_pointer(ops, End::Back, ZDEQUE_DATA, status);
}
double zdeque_pop_back_double(ZDequeOps* ops, ZDequeStatus* status) {
  return pop_double(ops, End::Back, status);
}
std::int32_t zdeque_pop_back_bytes(ZDequeOps* ops, void* buffer, std::int32_t capacity,
                                   ZDequeStatus* status) {
  return pop_bytes(ops, End::Back, buffer, capacity, status);
}

}  // namespace gx
