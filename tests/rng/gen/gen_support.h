// Shared set-up of the generator-module tests: a module's table filled into
// a table of its own, beside a zero-filled state area of a stream's size.
#pragma once

#include <cstdint>
#include <cstring>

#include "../rng_test_support.h"
#include "rng/generators.h"
#include "rng/stream.h"

namespace gentest {

struct Module {
  gx::RngMethodTable table{};
  alignas(8) unsigned char state[gx::RNG_STATE_AREA_BYTES] = {};

  explicit Module(gx::RngFiller filler) { filler(&table, 0); }

  void* area() { return state; }
  std::uint64_t word(int i) const {
    std::uint64_t w = 0;
    std::memcpy(&w, state + 8 * i, sizeof w);
    return w;
  }
  std::uint32_t word32(int i) const {
    std::uint32_t w = 0;
    std::memcpy(&w, state + 4 * i, sizeof w);
    return w;
  }
  void set_word(int i, std::uint64_t w) { std::memcpy(state + 8 * i, &w, sizeof w); }
  void set_word32(int i, std::uint32_t w) { std::memcpy(state + 4 * i, &w, sizeof w); }

  std::uint64_t next64() { return table.next64(state); }
  std::uint32_t next32() { return table.next32(state); }
  double uniform() { return table.uniform(state); }
};

}  // namespace gentest
