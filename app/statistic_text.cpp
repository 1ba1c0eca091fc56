/*
 * Shows doubles whose top 16 bits are all ones as ".", others formatted.
 */
#include "app/statistic_text.h"

#include <bit>
#include <cstdint>

#include "host/host.h"

namespace app {

std::string statistic_text(double v) {
  return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xffffu ? "." : host::format_double(v, 8);
}

}  // namespace app
