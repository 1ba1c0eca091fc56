#include "frame/util/text.h"

namespace gx {

std::int64_t wide_length(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  std::int64_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

std::int32_t compare_wide(const char16_t* a, const char16_t* b, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const auto x = static_cast<std::uint16_t>(a[i]);
    const auto y = static_cast<std::uint16_t>(b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace gx
