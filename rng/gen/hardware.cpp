// RDRAND: numbers drawn straight from the processor's hardware random
// instruction, with no state, seed or key. Alone among the modules it fills
// both the 32-bit conversions and the 53- and 64-bit ones. Where the
// instruction is missing a draw counts as 0; every slot still returns.
#include "rng/gen/frame.h"

namespace gx {
namespace {

constexpr GenModule kRdrand{"RDRAND",
                            "Intel RDRAND",
                            RNG_HAS_DESCRIPTION | RNG_NATIVE32 | RNG_NATIVE64 | RNG_FLAG_2000,
                            0,
                            0,
                            0,
                            0,
                            0,
                            false};

// Whether the instruction exists is asked once (rdrand_available), not per
// draw: the processor query costs far more than the instruction.
std::uint32_t hardware_next32(void*) { return rdrand_available() != 0 ? rdrand32() : 0; }
std::uint64_t hardware_next64(void*) { return rdrand_available() != 0 ? rdrand64() : 0; }

}  // namespace

void rng_install_rdrand(RngMethodTable* table, std::uint64_t) {
  if (table == nullptr) {
    return;
  }
  fill_frame<kRdrand>(table);
  table->dump_state32 = empty_routine<void*, std::int64_t>;
  table->dump_state64 = empty_routine<void*, std::int64_t>;
  table->set_state_bytes = return_zero<std::int32_t, void*, const void*, std::int64_t, std::int32_t>;
  table->seed32 = return_zero<std::int32_t, void*, std::uint32_t>;
  table->seed64 = return_zero<std::int32_t, void*, std::uint64_t>;
  table->seed_double = return_zero<std::int32_t, void*, double>;
  fill_slots32<hardware_next32, hardware_next64>(table);
  fill_slots64<hardware_next64, hardware_next32>(table);
}

}  // namespace gx
