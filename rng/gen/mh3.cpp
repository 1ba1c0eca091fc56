// MH3: iterates the MurmurHash3 64-bit finaliser. The state word is replaced
// by fmix64 of itself at every step and the new word is the output, so the
// stream runs along one cycle of that permutation.
#include "rng/gen/frame.h"
#include "rng/gen/states.h"

namespace gx {
namespace {

constexpr GenModule kMh3{"MH3",
                         "64-bit Murmur Hash 3",
                         RNG_HAS_DESCRIPTION | RNG_REPEATABLE | RNG_SET_STATE | RNG_SEED64 |
                             RNG_NATIVE64,
                         8,
                         8,
                         64,
                         kMax64,
                         0,
                         true};

std::uint64_t mh3_next(void* state) {
  std::uint64_t& x = static_cast<Word64State*>(state)->x;
  x = fmix64(x);
  return x;
}

void mh3_init(void* state, std::uint64_t seed) { static_cast<Word64State*>(state)->x = seed; }

}  // namespace

void rng_install_mh3(RngMethodTable* table, std::uint64_t) {
  install64<kMh3, mh3_next, mh3_init>(table);
}

}  // namespace gx
