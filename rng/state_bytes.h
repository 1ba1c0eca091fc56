// What every generator module does alike with its raw state: loading bytes
// into it and printing it word by word. The module states are laid out in
// the machine's little-endian order, and both routines see them that way.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace gx {

static_assert(std::endian::native == std::endian::little,
              "generator states are stored and loaded little-endian");

// Loads raw bytes into the first A = area.size() bytes of a state (the words
// a module lets a caller set). Results: 0 nothing loaded (no bytes, or a
// length of 0 or less); 2 the first A bytes taken; 3 (mode bit 0x2) the
// bytes repeated until A bytes are filled; 1 (mode bit 0x1) the bytes copied
// and the rest left as it was; 4 the bytes copied, the rest of the first
// 64-bit word zeroed and every later word k derived as fmix64 of word k - n,
// n the number of whole words given (at least 1).
std::int32_t rng_load_state_bytes(std::span<unsigned char> area, const void* bytes,
                                  std::int64_t length, std::int32_t mode);

// Prints the first `count` words of a state of `state_bytes` bytes, as
// 64-bit (word_bytes 8) or 32-bit (4) words, four to a line, on the default
// journal; an omission line follows when count is below the number of whole
// words. Nothing is printed without a default journal.
void rng_dump_state(const void* state, std::uint64_t state_bytes, std::int32_t word_bytes,
                    std::int64_t count);

}  // namespace gx
