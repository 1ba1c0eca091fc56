// Fuzzes the receipt of versioned records: every type (and one past the
// table) at every level (and one on either side of the range), as the root
// and as the client, read from the fuzzer's bytes through an in-memory link
// whose end is a failed read. Whatever arrives must be converted up within
// the record, and take exactly the bytes its level sends.
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/grid_ref.h"
#include "frame/versioned_record.h"
#include "host/client_link.h"
#include "host/host.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

FamilyServices* family() {
  static auto* f = static_cast<FamilyServices*>(host::services()->load_component(u"vqgxs", 5, nullptr));
  return f;
}

void receive_one(const std::uint8_t* data, std::size_t size, std::int32_t type,
                 std::int32_t level, bool as_root) {
  host::MemoryLink link({data, size});
  EngineInstance instance{};
  std::vector<char16_t> messages(4096);
  instance.message_text = messages.data();
  instance.message_capacity = 4096;
  instance.params.connection = &link;
  if (as_root) {
    instance.params.grid_rank = gx::grid_comm()->root_rank;
    instance.client_level = level;
    instance.node_level = gx::PROTOCOL_LEVEL_CURRENT;
  } else {
    instance.params.grid_rank = -1;
    instance.family = family();
    instance.node_level = level;
    instance.client_level = gx::PROTOCOL_LEVEL_CURRENT;
  }
  // Guard bytes around both buffers catch a write past the record.
  constexpr std::size_t kGuard = 64;
  std::vector<unsigned char> work(gx::kRecordMaxSize + 2 * kGuard, 0xa5);
  std::vector<unsigned char> dest(gx::kRecordMaxSize + 2 * kGuard, 0xa5);
  const GxStatus status =
      gx::receive_versioned_record(&instance, type, dest.data() + kGuard, work.data() + kGuard);
  const std::size_t current = static_cast<std::size_t>(gx::record_size(type, 4));
  for (std::size_t i = 0; i < kGuard; ++i) {
    check(work[i] == 0xa5 && dest[i] == 0xa5);
    check(work[kGuard + current + i] == 0xa5 && dest[kGuard + current + i] == 0xa5);
  }
  check(link.sent().empty());
  check(instance.message_length >= 0 && instance.message_length <= instance.message_capacity);
  if (status == GX_OK && gx::record_size(type, level) > 0) {
    const std::size_t envelope = level > 0 ? 8 : 0;
    check(link.consumed() == envelope + static_cast<std::size_t>(gx::record_size(type, level)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gx::set_grid_comm(host::local_grid());
  for (std::int32_t type = 0; type <= gx::RECORD_TYPE_COUNT; ++type) {
    for (std::int32_t level = -1; level <= gx::PROTOCOL_LEVEL_COUNT; ++level) {
      receive_one(data, size, type, level, true);
      receive_one(data, size, type, level, false);
    }
  }
  return 0;
}
