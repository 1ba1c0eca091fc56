// The non-template pieces of the generator module frame.
#include "rng/gen/frame.h"

namespace gx {

std::int32_t refuse_state_bytes(void*, const void*, std::int64_t length, std::int32_t) {
  return length <= 0 ? 0 : -1;
}

}  // namespace gx
