// MurmurHash3 as published: the 32-bit x86 hash, the 128-bit x64 hash over
// 64-bit words, and the finalisers that mix seeds and keys.
#pragma once

#include <cstdint>

namespace gx {

constexpr std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

std::uint32_t murmur3_x86_32(const void* data, std::int64_t length, std::uint32_t seed);
// The words are taken in pairs; an odd count is padded with fmix64(seed), and
// the length mixed in is 8 times the padded count.
void murmur3_x64_128(const std::uint64_t* words, std::int64_t count, std::uint64_t seed,
                     std::uint64_t out[2]);
std::uint64_t murmur3_x64_64(const std::uint64_t* words, std::int64_t count, std::uint64_t seed);

// What a keyed draw is for: the same seed and key give unrelated numbers
// for another purpose.
inline constexpr std::uint64_t kDrawDataRole = 1;
inline constexpr std::uint64_t kDrawFold = 2;

// A uniform number in [0, 1) that follows from a seed, a purpose and a key
// alone (the row's place in the data): the 128-bit hash of (key, purpose)
// under the seed, its top 53 bits. Draws keyed so need no stream, and come
// out the same in whatever order and on whichever worker they are made.
double keyed_uniform(std::uint32_t seed, std::uint64_t purpose, std::uint64_t key);

}  // namespace gx
