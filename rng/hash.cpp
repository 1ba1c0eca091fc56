/*
 * Hashes bytes or 64-bit words with MurmurHash3 and turns the word hash into a uniform double. The
 * 32-bit hash stands by itself and reads its blocks through load32. The word hashes form a chain:
 * keyed_uniform calls murmur3_x64_64, which folds the two halves written by murmur3_x64_128.
 * Nothing is kept between calls, so a change to mix_block alters the keyed draws.
 */
#include "rng/hash.h"

#include <bit>

namespace gx {
namespace {

// Builds the word low byte first, so the hash is the same on any byte order and the data needs no
// alignment.
std::uint32_t load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ull;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937full;

void mix_block(std::uint64_t& h1, std::uint64_t& h2, std::uint64_t k1, std::uint64_t k2) {
  k1 *= kC1;
  k1 = std::rotl(k1, 31);
  k1 *= kC2;
  h1 ^= k1;
  h1 = std::rotl(h1, 27);
  h1 += h2;
  h1 = h1 * 5 + 0x52dce729;
  k2 *= kC2;
  k2 = std::rotl(k2, 33);
  k2 *= kC1;
  h2 ^= k2;
  h2 = std::rotl(h2, 31);
  h2 += h1;
  h2 = h2 * 5 + 0x38495ab5;
}

}  // namespace

std::uint32_t murmur3_x86_32(const void* data, std::int64_t length, std::uint32_t seed) {
  constexpr std::uint32_t c1 = 0xcc9e2d51u;
  constexpr std::uint32_t c2 = 0x1b873593u;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Null or negative-length input hashes as empty, which gives fmix32(seed).
  if (bytes == nullptr || length < 0) {
    length = 0;
  }
  const std::int64_t blocks = length / 4;
  std::uint32_t h1 = seed;
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::uint32_t k1 = load32(bytes + 4 * i);
    k1 *= c1;
    k1 = std::rotl(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 13);
    h1 = h1 * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = bytes + 4 * blocks;
  std::uint32_t k1 = 0;
  // Up to three bytes remain: length 7 has one block, and bytes 4, 5 and 6 go in at bits 0, 8 and
  // 16.
  switch (length & 3) {
    case 3:
      k1 ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = std::rotl(k1, 15);
      k1 *= c2;
      h1 ^= k1;
      break;
    default:
      break;
  }
  h1 ^= static_cast<std::uint32_t>(length);
  return fmix32(h1);
}

void murmur3_x64_128(const std::uint64_t* words, std::int64_t count, std::uint64_t seed,
                     std::uint64_t out[2]) {
  if (words == nullptr || count < 0) {
    count = 0;
  }
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;
  const std::int64_t pairs = count / 2;
  for (std::int64_t i = 0; i < pairs; ++i) {
    mix_block(h1, h2, words[2 * i], words[2 * i + 1]);
  }
  std::int64_t padded = count;
  // With 3 words, words[2] is paired with fmix64(seed) and the length mixed in is 32, not 24.
  if (count % 2 != 0) {
    mix_block(h1, h2, words[count - 1], fmix64(seed));
    ++padded;
  }
  const auto length = static_cast<std::uint64_t>(padded) * 8;
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  if (out != nullptr) {
    out[0] = h1;
    out[1] = h2;
  }
}

std::uint64_t murmur3_x64_64(const std::uint64_t* words, std::int64_t count, std::uint64_t seed) {
  std::uint64_t out[2] = {0, 0};
  murmur3_x64_128(words, count, seed, out);
  return out[0] ^ out[1];
}

double keyed_uniform(std::uint32_t seed, std::uint64_t purpose, std::uint64_t key) {
  const std::uint64_t words[2] = {key, purpose};
  // The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // rounding cannot reach 1.
  return static_cast<double>(murmur3_x64_64(words, 2, seed) >> 11) * 0x1.0p-53;
}

}  // namespace gx
