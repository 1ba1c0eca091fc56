// Arrays from a kernel pool, and their release. Every array the module
// sizes from a count goes through pool_array: the byte size is checked for
// overflow before the pool sees it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/kernel.h"

namespace gx {

// `count` elements of T from the pool, zero-filled when `flags` holds
// ALLOC_ZERO (the flags go to the pool as they are). Null for a count of 0
// or below, a byte size that does not fit in size_t, or no memory.
template <typename T, std::integral N>
T* pool_array(MemoryPool* pool, N count, std::uint32_t flags) {
  if (count == 0) return nullptr;
  if constexpr (std::is_signed_v<N>) {
    if (count < 0) return nullptr;
  }
  if (static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T*>(pool->alloc(pool, static_cast<std::size_t>(count) * sizeof(T), flags));
}

// Returns a block to its pool; a null block is left alone.
inline void pool_release(MemoryPool* pool, void* block) {
  if (block != nullptr) pool->free(pool, block);
}

}  // namespace gx
