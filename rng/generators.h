// The fillers of the further generator modules. They live in rng/gen/,
// which builds on this library; the method selection here installs them by
// name. Each takes (table, stream flags), ignores the flags, clears the
// table and fills it; none can fail.
#pragma once

#include <cstdint>

#include "rng/stream.h"

namespace gx {

void rng_install_xor64(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_xor128(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_xor1024(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_xor4096(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_xorgens(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_rdrand(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_subkey32(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_subkey64(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_ranuni(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_mh3(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_pcg32i(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_pcg64i(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_mt64(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_threefry2x64(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_threefry2x32(RngMethodTable* table, std::uint64_t stream_flags);
void rng_install_threefry4x64(RngMethodTable* table, std::uint64_t stream_flags);

}  // namespace gx
