// Fuzzes the dictionary blob reader. The input is the blob; its first 24
// bytes are replaced by this process's descriptor or by the one of the
// opposite byte order (chosen by the input's byte-order byte), so that both
// the direct and the converting reader run. Whatever is read back is
// written again and destroyed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/dict_blob.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "host/representation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gx::set_kernel(host::services());
  std::vector<std::uint8_t> blob(data, data + size);
  if (blob.size() >= 24) {
    const host::Representation local = host::local_representation();
    const host::Representation chosen =
        blob[4] == local[4] ? local : host::foreign_representation();
    std::memcpy(blob.data(), chosen.data(), chosen.size());
  }
  gx::VariableDictionary* d =
      gx::dict_from_blob(blob.empty() ? nullptr : blob.data(), static_cast<std::int64_t>(size));
  if (d != nullptr) {
    PoolAttributes attributes{};
    MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "fuzz pool");
    std::int64_t length = 0;
    void* again = gx::dict_to_blob(d, &length, pool);
    if (again != nullptr && length > static_cast<std::int64_t>(size)) __builtin_trap();
    pool->destroy(pool);
    gx::dict_destroy(&d, 0);
  }
  return 0;
}
