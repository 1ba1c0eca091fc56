// The Threefry block functions of the Random123 family at 20 rounds: each
// block is a pure function of a counter and a key. The 2x64 and 2x32 forms
// share one schedule over their word type; the 4x64 form has its own
// rounds. The rounds unroll at compile time, so the drawing slots that
// inline a block carry no loop.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <utility>

namespace gx {

template <class Word>
struct Threefry2Constants;

template <>
struct Threefry2Constants<std::uint64_t> {
  static constexpr std::uint64_t kParity = 0x1BD11BDAA9FC1A22ull;
  static constexpr int kRotation[8] = {16, 42, 12, 31, 16, 32, 24, 21};
};

template <>
struct Threefry2Constants<std::uint32_t> {
  static constexpr std::uint32_t kParity = 0x1BD11BDAu;
  static constexpr int kRotation[8] = {13, 15, 26, 6, 17, 29, 16, 24};
};

inline constexpr int kThreefryRounds = 20;

namespace threefry_detail {

// Round R of the two-word form; after every fourth round the key schedule
// is injected with s = R / 4 + 1.
template <class Word, std::size_t R>
constexpr void round2(Word& x0, Word& x1, const Word (&ks)[3]) {
  x0 += x1;
  x1 = std::rotl(x1, Threefry2Constants<Word>::kRotation[R % 8]) ^ x0;
  if constexpr (R % 4 == 3) {
    constexpr std::size_t s = R / 4 + 1;
    x0 += ks[s % 3];
    x1 += ks[(s + 1) % 3] + static_cast<Word>(s);
  }
}

template <class Word, std::size_t... R>
constexpr void rounds2(Word& x0, Word& x1, const Word (&ks)[3], std::index_sequence<R...>) {
  (round2<Word, R>(x0, x1, ks), ...);
}

inline constexpr int kRotation4[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37},
                                         {25, 33}, {46, 12}, {58, 22}, {32, 32}};

template <std::size_t R>
constexpr void round4(std::uint64_t (&x)[4], const std::uint64_t (&ks)[5]) {
  constexpr int a = kRotation4[R % 8][0];
  constexpr int b = kRotation4[R % 8][1];
  if constexpr (R % 2 == 0) {
    x[0] += x[1];
    x[1] = std::rotl(x[1], a) ^ x[0];
    x[2] += x[3];
    x[3] = std::rotl(x[3], b) ^ x[2];
  } else {
    x[0] += x[3];
    x[3] = std::rotl(x[3], a) ^ x[0];
    x[2] += x[1];
    x[1] = std::rotl(x[1], b) ^ x[2];
  }
  if constexpr (R % 4 == 3) {
    constexpr std::size_t s = R / 4 + 1;
    for (std::size_t i = 0; i < 4; ++i) {
      x[i] += ks[(s + i) % 5];
    }
    x[3] += s;
  }
}

template <std::size_t... R>
constexpr void rounds4(std::uint64_t (&x)[4], const std::uint64_t (&ks)[5],
                       std::index_sequence<R...>) {
  (round4<R>(x, ks), ...);
}

}  // namespace threefry_detail

// Threefry-2xW: word 0 of the block, then word 1.
template <class Word>
constexpr std::array<Word, 2> threefry2_block(const Word* counter, const Word* key) {
  const Word ks[3] = {key[0], key[1], key[0] ^ key[1] ^ Threefry2Constants<Word>::kParity};
  Word x0 = counter[0] + ks[0];
  Word x1 = counter[1] + ks[1];
  threefry_detail::rounds2(x0, x1, ks, std::make_index_sequence<kThreefryRounds>{});
  return {x0, x1};
}

constexpr std::array<std::uint64_t, 2> threefry2x64_block(const std::uint64_t* counter,
                                                          const std::uint64_t* key) {
  return threefry2_block<std::uint64_t>(counter, key);
}

constexpr std::array<std::uint32_t, 2> threefry2x32_block(const std::uint32_t* counter,
                                                          const std::uint32_t* key) {
  return threefry2_block<std::uint32_t>(counter, key);
}

constexpr std::array<std::uint64_t, 4> threefry4x64_block(const std::uint64_t* counter,
                                                          const std::uint64_t* key) {
  const std::uint64_t ks[5] = {key[0], key[1], key[2], key[3],
                               key[0] ^ key[1] ^ key[2] ^ key[3] ^ 0x1BD11BDAA9FC1A22ull};
  std::uint64_t x[4] = {counter[0] + ks[0], counter[1] + ks[1], counter[2] + ks[2],
                        counter[3] + ks[3]};
  threefry_detail::rounds4(x, ks, std::make_index_sequence<kThreefryRounds>{});
  return {x[0], x[1], x[2], x[3]};
}

// The block of a state's counter and key, for each width.
template <class Word, int N>
constexpr std::array<Word, N> threefry_block(const Word* counter, const Word* key) {
  if constexpr (N == 2) {
    return threefry2_block<Word>(counter, key);
  } else {
    static_assert(N == 4 && sizeof(Word) == 8);
    return threefry4x64_block(counter, key);
  }
}

}  // namespace gx
