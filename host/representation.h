// Test helpers of the data-representation component "vqbir".
#pragma once

#include <array>
#include <cstdint>

namespace host {

using Representation = std::array<std::uint8_t, 24>;
// This process's descriptor, as the component fills it.
Representation local_representation();
// The descriptor of a process that differs only in byte order; the
// component converts from it by swapping bytes.
Representation foreign_representation();

}  // namespace host
