// A kernel memory pool served by the C library (zeroed blocks), for tests of
// code that takes a pool and needs no host.
#pragma once

#include <cstdlib>

#include "platform/kernel.h"

namespace test_support {

struct MallocPool {
  MemoryPool table{
      [](MemoryPool*, std::size_t bytes, std::uint32_t) -> void* { return std::calloc(1, bytes); },
      [](MemoryPool*, void* block) { std::free(block); },
      [](MemoryPool*, void* block, std::size_t bytes) -> void* { return std::realloc(block, bytes); },
      [](MemoryPool*) {}};
  MemoryPool* get() { return &table; }
};

}  // namespace test_support
