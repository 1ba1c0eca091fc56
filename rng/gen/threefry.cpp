// The counter-based Threefry modules FRY2X64, FRY2X32 and FRY4X64. The seed
// becomes the key, the stream key is hashed into key word 1, a seek sets
// the counter, and each block is handed out one word per draw from a
// buffer. The sub-key walks a lane of counters of its own in the two-word
// modules (it replaces counter word 1) and is hashed into key word 2 in the
// four-word one.
#include <atomic>

#include "rng/gen/frame.h"
#include "rng/gen/states.h"
#include "rng/gen/threefry.h"

namespace gx {
namespace {

constexpr std::uint64_t kFryFlags64 = RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE |
                                      RNG_SEED64 | RNG_KEY64 | RNG_SUBKEY64 | RNG_SEEK64 |
                                      RNG_NATIVE64;
constexpr std::uint64_t kFryFlags32 = RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE |
                                      RNG_SEED32 | RNG_KEY32 | RNG_SUBKEY32 | RNG_SEEK32 |
                                      RNG_NATIVE32;

constexpr GenModule kFry2x64{"FRY2X64", "64-bit Random123 2x64-bit Threefry", kFryFlags64,
                             sizeof(Threefry2x64State), 16, 64, kMax64, kMax64, false};
constexpr GenModule kFry2x32{"FRY2X32", "32-bit Random123 2x32-bit Threefry", kFryFlags32,
                             sizeof(Threefry2x32State), 8, 32, kMax32, kMax32, false};
constexpr GenModule kFry4x64{"FRY4X64", "64-bit Random123 4x64-bit Threefry", kFryFlags64,
                             sizeof(Threefry4x64State), 32, 64, kMax64, kMax64, false};

template <class Word>
constexpr Word fmix(Word w) {
  if constexpr (sizeof(Word) == 8) {
    return fmix64(w);
  } else {
    return fmix32(w);
  }
}

template <class S>
using WordOf = typename S::Word;

template <class S>
void fill_buffer(S* st) {
  using Word = WordOf<S>;
  const auto block = threefry_block<Word, S::kWords>(st->counter, st->key);
  for (std::int32_t i = 0; i < S::kWords; ++i) {
    st->buffer[i] = block[static_cast<std::size_t>(i)];
    // Keeps the word stores apart: the draws load the words one at a
    // time, and a load from within a wider store may not be forwarded.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

// The counter as one number, word 0 lowest: a word that wraps carries.
template <class S>
void advance_counter(S* st) {
  for (std::int32_t i = 0; i < S::kWords; ++i) {
    if (++st->counter[i] != 0) {
      return;
    }
  }
}

// Word `index` of the block of the counter (computed when index is 0);
// after the last word the counter moves on.
template <class S>
WordOf<S> fry_next(void* state) {
  using Word = WordOf<S>;
  S* st = static_cast<S*>(state);
  Word i = st->index;
  if (i == 0) {
    fill_buffer(st);
  }
  const Word r = st->buffer[i];
  if (++i == static_cast<Word>(S::kWords)) {
    i = 0;
    advance_counter(st);
  }
  st->index = i;
  return r;
}

// key[0] = s, key[i] = fmix(s + i); counter 1 and the buffer empty.
template <class S>
void fry_init(void* state, WordOf<S> seed) {
  using Word = WordOf<S>;
  S* st = static_cast<S*>(state);
  for (std::int32_t i = 0; i < S::kWords; ++i) {
    st->key[i] = i == 0 ? seed : fmix<Word>(seed + static_cast<Word>(i));
    st->counter[i] = i == 0 ? 1 : 0;
    st->buffer[i] = 0;
  }
  st->index = 0;
}

template <class S>
void fry_key(void* state, WordOf<S> k) {
  static_cast<S*>(state)->key[1] ^= fmix<WordOf<S>>(k);
}

// Two-word modules: the sub-key's hash replaces counter word 1, a lane of
// counters of its own.
template <class S>
void fry_lane(void* state, WordOf<S> j) {
  static_cast<S*>(state)->counter[1] = fmix<WordOf<S>>(j);
}

// The four-word module: the sub-key's hash goes into key word 2.
void fry4_subkey(void* state, std::uint64_t j) {
  static_cast<Threefry4x64State*>(state)->key[2] ^= fmix64(j);
}

// Position p = N * counter[0] + index within the higher counter words. A
// position inside a block computes that block at once.
template <class S, class Position>
std::int32_t fry_seek(void* state, Position p) {
  using Word = WordOf<S>;
  constexpr int kShift = std::countr_zero(static_cast<unsigned>(S::kWords));
  S* st = static_cast<S*>(state);
  st->counter[0] = static_cast<Word>(p >> kShift);
  st->index = static_cast<Word>(p & (S::kWords - 1));
  if (st->index != 0) {
    fill_buffer(st);
  }
  return 0;
}

// The frame's table for the word width, then the key, the sub-key and
// the seek of that width.
template <class S, const GenModule& M, void (*Subkey)(void* state, WordOf<S> subkey)>
void install_fry(RngMethodTable* table) {
  using Word = WordOf<S>;
  if constexpr (sizeof(Word) == 8) {
    install64<M, fry_next<S>, fry_init<S>>(table);
  } else {
    install32<M, fry_next<S>, fry_init<S>>(table);
  }
  if (table == nullptr) {
    return;
  }
  KeySlots<Word, fry_key<S>>::fill(table);
  SubkeySlots<Word, Subkey>::fill(table);
  if constexpr (sizeof(Word) == 8) {
    table->seek64 = fry_seek<S, std::uint64_t>;
  } else {
    table->seek32 = fry_seek<S, std::uint32_t>;
  }
}

}  // namespace

void rng_install_threefry2x64(RngMethodTable* table, std::uint64_t) {
  install_fry<Threefry2x64State, kFry2x64, fry_lane<Threefry2x64State>>(table);
}

void rng_install_threefry2x32(RngMethodTable* table, std::uint64_t) {
  install_fry<Threefry2x32State, kFry2x32, fry_lane<Threefry2x32State>>(table);
}

void rng_install_threefry4x64(RngMethodTable* table, std::uint64_t) {
  install_fry<Threefry4x64State, kFry4x64, fry4_subkey>(table);
}

}  // namespace gx
