// PCG32I and PCG64I: the authors' pcg32i and pcg64i, a congruential step
// s * M + c whose new state goes through the RXS M XS output function, as
// wide as the state and one-to-one. The key chooses the odd increment, so
// each key is a stream of its own; seeding followed by a key k leaves the
// state the authors' initialisation with initstate v and initseq k gives.
#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr GenModule kPcg32{"PCG32I",
                           "32-bit PCG32i",
                           RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED32 |
                               RNG_KEY32 | RNG_NATIVE32,
                           sizeof(Pcg32State),
                           4,
                           32,
                           kMax32,
                           0x7fffffffu,
                           false};
constexpr GenModule kPcg64{"PCG64I",
                           "64-bit PCG64i",
                           RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED64 |
                               RNG_KEY64 | RNG_NATIVE64,
                           sizeof(Pcg64State),
                           8,
                           64,
                           kMax64,
                           0x7fffffffffffffffull,
                           false};

std::uint32_t pcg32_next(void* state) {
  auto* st = static_cast<Pcg32State*>(state);
  const std::uint32_t s = st->s * 747796405u + st->c;
  st->s = s;
  const std::uint32_t t = ((s >> ((s >> 28) + 4)) ^ s) * 277803737u;
  return t ^ (t >> 22);
}

std::uint64_t pcg64_next(void* state) {
  auto* st = static_cast<Pcg64State*>(state);
  const std::uint64_t s = st->s * 6364136223846793005ull + st->c;
  st->s = s;
  const std::uint64_t t = ((s >> ((s >> 59) + 5)) ^ s) * 12605985483714917081ull;
  return t ^ (t >> 43);
}

// The stream of increment 1, one step before the authors' initialisation
// with initstate v and initseq 0 (the draw steps first).
template <class Word>
void pcg_init(void* state, Word v) {
  auto* st = static_cast<PcgState<Word>*>(state);
  st->c = 1;
  st->s = v + 1;
}

// Increment 2k + 1; the state moves by the increment's change, so that
// seeding and then keying give the authors' initialisation with initseq k.
template <class Word>
void pcg_key(void* state, Word k) {
  auto* st = static_cast<PcgState<Word>*>(state);
  st->c = 2 * k + 1;
  st->s += 2 * k;
}

}  // namespace

void rng_install_pcg32i(RngMethodTable* table, std::uint64_t) {
  install32<kPcg32, pcg32_next, pcg_init<std::uint32_t>>(table);
  if (table != nullptr) {
    KeySlots<std::uint32_t, pcg_key<std::uint32_t>>::fill(table);
  }
}

void rng_install_pcg64i(RngMethodTable* table, std::uint64_t) {
  install64<kPcg64, pcg64_next, pcg_init<std::uint64_t>>(table);
  if (table != nullptr) {
    KeySlots<std::uint64_t, pcg_key<std::uint64_t>>::fill(table);
  }
}

}  // namespace gx
