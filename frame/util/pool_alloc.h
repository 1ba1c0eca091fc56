// Arrays from a kernel pool, their release, and a holder that releases its
// array when it ends. Every array the module sizes from a count goes
// through pool_array: the byte size is checked for overflow before the pool
// sees it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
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

// A block from the pool that goes back to it when the holder ends.
template <typename T>
class PoolBlock {
 public:
  PoolBlock() = default;
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  ~PoolBlock() { release(); }
  bool make(MemoryPool* pool, std::int64_t count, std::uint32_t flags = ALLOC_ZERO) {
    pool_ = pool;
    data_ = pool_array<T>(pool, std::max<std::int64_t>(count, 1), flags);
    count_ = data_ != nullptr ? std::max<std::int64_t>(count, 1) : 0;
    return data_ != nullptr;
  }
  void release() {
    if (data_ != nullptr) pool_release(pool_, data_);
    data_ = nullptr;
    count_ = 0;
  }
  T* get() const { return data_; }
  T& operator[](std::int64_t i) const { return data_[i]; }
  std::span<T> span() const { return {data_, static_cast<std::size_t>(count_)}; }

 private:
  MemoryPool* pool_ = nullptr;
  T* data_ = nullptr;
  std::int64_t count_ = 0;
};

}  // namespace gx
