// The module's exported entry points and the engine interface.
#include <cstring>

#include "engine/instance.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_ref.h"
#include "platform/engine.h"

#define GX_EXPORT extern "C" __attribute__((visibility("default")))

namespace gx {
namespace {

constexpr std::uint64_t kInterfaceVersion = 7;
constexpr std::uint64_t kInterfaceRevision = 1;
constexpr std::uint64_t kInterfaceFix = 1;

#ifndef GX_BUILD_EPOCH
// A build may define its own value. It must stay a constant expression, because it initialises the
// constinit record below.
#define GX_BUILD_EPOCH 1797206400  // 2026-12-14T00:00:00Z
#endif

// The version record the kernel checks. Pointer-valued words point at
// constant texts; the record is constant-initialised, so loading runs no code.
struct VersionTexts {
  const char* release;
  const char* build_tree;
  const char* empty0;
  // A plain number in a pointer-sized slot, unlike the text pointers around it.
  std::uintptr_t build_time;
  const char* component;
  const char* code5;
  const char* component_again;
  const char* build_code;
  const char* empty1;
  const char* version_word;
  const char* separator;
  const char* empty2;
  const char* hotfix;
  const char* empty3;
  const char* image;
  const char* platform;
  const char* build_date;
  std::uintptr_t zero[9];
};
// The 17 named words and the 9 zero words make 26, which is 208 bytes with 8-byte pointers.
// vqvercn1 copies sizeof(VersionRecord) bytes out of kVersion, so a size mismatch must stop the
// build.
static_assert(sizeof(VersionTexts) == sizeof(VersionRecord));

// The initialisers are positional: a field added or moved in VersionTexts needs the same change
// here.
constinit const VersionTexts kVersion = {
    "7.1 M1",
    "gxgrove/main",
    "",
    GX_BUILD_EPOCH,
    "vqgxstat",
    "GX3M1",
    "vqgxstat",
    "G71M1B20261214X00001",
    "",
    "version",
    "::",
    "",
    "ZUL_VERSION_HOTFIX_NUMBER=0                                      ",
    "",
    "ZUL_IMAGE_DESCRIPTION=gxgrove decision-tree engine               ",
    "LIN X64",
    "14Dec2026",
    {},
};

GxStatus get_interface_version(EngineInterface*, std::uint64_t* version, std::uint64_t* revision,
                               std::uint64_t* fix) {
  *version = kInterfaceVersion;
  *revision = kInterfaceRevision;
  *fix = kInterfaceFix;
  return GX_OK;
}

GxStatus get_interface_revision(EngineInterface*, std::uint64_t* a, std::uint64_t* b,
                                std::uint64_t* c) {
  *a = 1;
  *b = 0;
  *c = 0;
  return GX_OK;
}

// Destroying the pool frees the record itself.
GxStatus destroy_engine_interface(EngineInterface* self) {
  // The pool pointer is taken out first because self lies inside the pool; once destroy returns,
  // neither may be used.
  MemoryPool* pool = self->pool;
  pool->destroy(pool);
  return GX_OK;
}

void report_no_memory(Journal* journal) {
  // Without a journal the failure shows only in the caller's null result.
  if (journal != nullptr) {
    jnl_post_status(journal, SEVERITY_ERROR, GX_OUT_OF_MEMORY);
  }
}

}  // namespace
}  // namespace gx

GX_EXPORT int vqextent(KernelServices* services) {
  gx::set_kernel(services);
  return 0;
}

// The two numbers written here equal kInterfaceVersion and kInterfaceRevision but are literals of
// their own, so a change to one place must be made in the other.
GX_EXPORT int vqextver(KernelServices* services, std::uint64_t* version,
                       std::uint64_t* revision) {
  *version = 7;
  *revision = 1;
  gx::set_kernel(services);
  return 0;
}

// Each call builds a separate pool with one interface record in it. The caller owns the result and
// gives it back through destroy_engine_interface, which frees both.
GX_EXPORT EngineInterface* vqgx3(KernelServices* services, Journal* journal) {
  const PoolAttributes attributes{};
  MemoryPool* pool = services->create_pool(&attributes, journal, nullptr);
  if (pool == nullptr) {
    gx::report_no_memory(journal);
    return nullptr;
  }
  auto* record =
      static_cast<EngineInterface*>(pool->alloc(pool, sizeof(EngineInterface), ALLOC_ZERO));
  // The pool exists by now but no record can carry it to the caller, so it is destroyed here.
  if (record == nullptr) {
    gx::report_no_memory(journal);
    pool->destroy(pool);
    return nullptr;
  }
  // destroy_engine_interface finds the pool through this field, so it must be set before the
  // record is handed out.
  record->pool = pool;
  record->get_interface_version = gx::get_interface_version;
  record->get_interface_revision = gx::get_interface_revision;
  record->destroy_engine_interface = gx::destroy_engine_interface;
  record->create_engine_instance = gx::create_engine_instance;
  return record;
}

// The destination needs room for a whole VersionRecord. The text pointers are copied, not the
// texts, which remain in this module's constant data.
GX_EXPORT void vqvercn1(VersionRecord* destination) {
  std::memcpy(destination, &gx::kVersion, sizeof(VersionRecord));
}
