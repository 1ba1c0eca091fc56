// The kernel's service table and the objects it hands out.
//
// Every kernel object is a record whose leading slots are operations that take
// the object itself first. The module reaches the outside world only through
// these tables; the kernel (our host/ layer in this repository) fills them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/status_ids.h"

extern "C" {

// Statuses travel sign-extended where a 64-bit value is expected.
inline constexpr std::int64_t gx_status_wide(GxStatus s) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(s));
}

enum JournalSeverity : std::int32_t {
  SEVERITY_PLAIN = 0,
  SEVERITY_INFO = 1,
  SEVERITY_NOTE = 2,
  SEVERITY_WARNING = 3,
  SEVERITY_ERROR = 4,
};

inline constexpr std::uint32_t ALLOC_ZERO = 0x80000000u;

inline constexpr std::int32_t OPTION_TYPE_DOUBLE = 2;
inline constexpr std::int32_t OPTION_TYPE_INT64 = 3;
inline constexpr std::int32_t OPTION_TYPE_TEXT = 4;

// System-query codes and selectors.
inline constexpr std::int32_t SYSQ_HOST_BLOCK = 8;
inline constexpr std::int32_t SYSQ_WORD = 0x21;
inline constexpr std::int32_t SYSQ_CLOCK_OR_CPU = 0x10;
inline constexpr std::uint32_t SYSQ_SEL_DEFAULT = 0x10000000u;
inline constexpr std::uint32_t SYSQ_SEL_CLOCK = 0x10800000u;
inline constexpr std::uint32_t SYSQ_SEL_CPU = 0x10200000u;

struct Journal;
struct KernelServices;

// ---- attribute records (zero-filled, then set) ----

struct PoolAttributes {
  std::uint32_t flags;
  std::uint32_t reserved0;
  std::uint64_t reserved[2];
};
static_assert(sizeof(PoolAttributes) == 24);

inline constexpr std::uint32_t POOL_FLAGS_OWNED_TREE = 0x80000001u;  // "wrkPool", "regtree pool"
inline constexpr std::uint32_t POOL_FLAGS_DEQUE = 0x80000000u;       // "zdequePool"
inline constexpr std::uint32_t POOL_FLAGS_DEQUE_ITEMS = 0x10000000u;
inline constexpr std::uint32_t POOL_FLAGS_WORKER_FIRST = 1u;

struct EventAttributes {
  std::uint8_t initially_set;
  std::uint8_t reserved[31];
};
static_assert(sizeof(EventAttributes) == 32);

struct LockAttributes {
  std::uint8_t reserved[24];
};
static_assert(sizeof(LockAttributes) == 24);

using ThreadRoutine = void (*)(void* argument);
struct Event;

struct ThreadAttributes {
  ThreadRoutine start_routine;  // 0
  void* reserved8;
  void* reserved16;
  void* argument;      // 24
  Event* start_event;  // 32
  Event* exit_event;   // 40
  void* reserved48;
  std::uint32_t flags;  // 56
  std::uint32_t reserved60;
  std::uint64_t reserved64[2];
};
static_assert(sizeof(ThreadAttributes) == 80);
static_assert(offsetof(ThreadAttributes, argument) == 24);
static_assert(offsetof(ThreadAttributes, start_event) == 32);
static_assert(offsetof(ThreadAttributes, exit_event) == 40);
static_assert(offsetof(ThreadAttributes, flags) == 56);

struct JournalAttributes {
  std::uint64_t reserved0;
  std::uint64_t buffer_size;  // 8
  std::uint64_t reserved16;
  std::uint64_t locale_context;  // 24
  std::uint64_t reserved32[7];
};
static_assert(sizeof(JournalAttributes) == 88);
static_assert(offsetof(JournalAttributes, buffer_size) == 8);
static_assert(offsetof(JournalAttributes, locale_context) == 24);

// ---- objects ----

struct MemoryPool {
  void* (*alloc)(MemoryPool* self, std::size_t bytes, std::uint32_t flags);
  void (*free)(MemoryPool* self, void* block);
  void* (*realloc)(MemoryPool* self, void* block, std::size_t bytes);
  void (*destroy)(MemoryPool* self);
};

struct Event {
  GxStatus (*post)(Event* self, std::uint32_t value);
  std::uint32_t (*read)(Event* self);
  GxStatus (*reset)(Event* self);
  void (*destroy)(Event* self);
};

struct Lock {
  GxStatus (*acquire)(Lock* self, std::int32_t exclusive, std::int32_t wait);
  GxStatus (*release)(Lock* self);
  void (*destroy)(Lock* self);
};

struct Thread {
  // Joins the thread (a thread whose start event was never posted ends
  // without running its routine) and frees it.
  void (*release)(Thread* self);
};

struct Task;
using AbortHandler = void (*)(Task* task, void* argument, std::int32_t reason);

struct Task {
  // Waits for `count` events: all of them (all = 1) or any (all = 0); the
  // index of the event that ended a wait-any goes to out_index. A time-out of
  // -1 waits without end.
  GxStatus (*wait)(Task* self, std::int32_t count, Event** events, std::int32_t* out_index,
                   std::int32_t all, std::int64_t timeout_ms);
  void* (*add_abort_handler)(Task* self, AbortHandler handler, void* argument, std::int32_t flags);
  GxStatus (*remove_abort_handler)(Task* self, void* handle);
  // Abandons the running code and resumes at the jump point named by the
  // buffer (the host unwinds the stack to it). Never returns.
  void (*long_jump)(Task* self, void* jump_buffer);
  std::uint64_t (*task_id)(Task* self);
};

struct Journal {
  GxStatus (*post_status)(Journal* self, std::int32_t severity, GxStatus status, va_list args);
  GxStatus (*print)(Journal* self, std::int32_t severity, const char16_t* format,
                    std::int64_t format_length, va_list args);
  GxStatus (*format_text)(Journal* self, const char16_t* format, std::int64_t format_length,
                          char16_t* buffer, std::int64_t capacity, std::int64_t* out_length,
                          va_list args);
  GxStatus (*message_text)(Journal* self, GxStatus id, char16_t* buffer, std::int64_t capacity,
                           std::int64_t* out_length, va_list args);
  void (*close)(Journal* self);
};

// Every component table loaded by name begins with this header; the third
// slot releases the component.
struct ComponentHeader {
  void* reserved0;
  void* reserved1;
  void (*release)(void* self);
};
static_assert(offsetof(ComponentHeader, release) == 2 * sizeof(void*));

// An owner record of two words {owner, 0} for the format calls. An owner is a
// host object whose first word is its KernelServices table.
struct MessageOwnerRecord {
  void* owner;
  void* reserved;
};

struct NlsService;

struct HostEnvironment {
  void* default_message_owner;  // null when the host names none
  struct Transcoder* default_transcoder;
};

// The processor record that the CPU query block points at (its last
// pointer-sized word): the first word is 0 when the record is valid, and the
// word at byte 116 holds ECX of processor identification leaf 1, whose bit 30
// announces the hardware random instruction.
struct RngProcessorRecord {
  std::uint32_t status;
  std::uint32_t words[28];
  std::uint32_t leaf1_ecx;
  std::uint32_t reserved[2];
};
static_assert(offsetof(RngProcessorRecord, leaf1_ecx) == 116);
inline constexpr std::uint32_t CPU_LEAF1_HW_RANDOM = 1u << 30;
inline constexpr std::int32_t CPU_QUERY_BLOCK_BYTES = 352;

struct KernelServices {
  MemoryPool* (*create_pool)(const PoolAttributes* attributes, Journal* journal, const char* name);
  Event* (*create_event)(const EventAttributes* attributes, Journal* journal, const char* name);
  Lock* (*create_lock)(const LockAttributes* attributes, Journal* journal, const char* name);
  Thread* (*create_thread)(const ThreadAttributes* attributes, Journal* journal, const char* name);
  Task* (*current_task)();
  Task* (*main_task)();
  void* (*load_component)(const char16_t* name, std::int64_t length, Journal* journal);
  Journal* (*create_journal)(const JournalAttributes* attributes, const char* name);
  Journal* default_journal;
  // Option names are UTF-16 with a length in units; a length of 0 or less
  // means the name is zero-terminated. Sizes count bytes (in and out).
  std::int32_t (*option_exists)(const char16_t* name, std::int64_t length);
  GxStatus (*option_get)(const char16_t* name, std::int64_t length, std::int32_t type,
                         void* buffer, std::int64_t* size);
  GxStatus (*option_set)(const char16_t* name, std::int64_t length, std::int32_t create,
                         std::int32_t type, const void* value, std::int64_t size,
                         std::int64_t reserved1, std::int64_t reserved2);
  GxStatus (*system_query)(std::int32_t code, void* buffer, std::uint32_t selector);
  GxStatus (*format_text)(const MessageOwnerRecord* owner, const char16_t* format,
                          std::int64_t format_length, char16_t* buffer, std::int64_t capacity,
                          std::int64_t* out_length, std::int64_t reserved, va_list args);
  GxStatus (*catalogue_text)(const MessageOwnerRecord* owner, GxStatus id, char16_t* buffer,
                             std::int64_t capacity, std::int64_t* out_length, va_list args);
  NlsService* nls;
  HostEnvironment* host_environment;
};

}  // extern "C"
