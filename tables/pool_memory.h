// Arrays and blocks of the instance pool for the result tables: sizes are
// checked for overflow before anything is asked of the pool, and every
// release clears the reference it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/kernel.h"

namespace gx {

// `count` elements of T, zero-filled unless asked otherwise; null for a
// negative count, a size past the address space, or a failed allocation. A
// count of 0 asks for one element, so that an empty array is not an error.
template <typename T>
T* pool_array(MemoryPool* pool, std::int64_t count, bool zero = true) {
  if (pool == nullptr || count < 0) return nullptr;
  const auto n = static_cast<std::uint64_t>(count == 0 ? 1 : count);
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
  return static_cast<T*>(pool->alloc(pool, static_cast<std::size_t>(n) * sizeof(T),
                                     zero ? ALLOC_ZERO : 0u));
}

// Releases a block of the pool and clears the reference; null does nothing.
template <typename T>
void pool_release(MemoryPool* pool, T*& block) {
  if (block != nullptr) {
    pool->free(pool, const_cast<void*>(static_cast<const void*>(block)));
    block = nullptr;
  }
}

}  // namespace gx
