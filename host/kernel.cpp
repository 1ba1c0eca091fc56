// The service table that the module receives.
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "host/internal.h"

namespace host {
namespace detail {

// Fills one static table of function pointers on the first services() call and hands out that same
// table from then on. The same pass ties the table to the objects that point back to it, then sets
// up the options, the processor record and the main task. Queries copy their answer into a buffer
// whose size they cannot check, and the processor query passes on the record's address rather than
// its contents.
MemoryPool* create_pool(const PoolAttributes*, Journal*, const char*);
Event* create_event(const EventAttributes*, Journal*, const char*);
Lock* create_lock(const LockAttributes*, Journal*, const char*);
Thread* create_thread(const ThreadAttributes*, Journal*, const char*);
Journal* create_journal(const JournalAttributes*, const char*);
void init_options();
std::int32_t option_exists(const char16_t*, std::int64_t);
GxStatus option_get(const char16_t*, std::int64_t, std::int32_t, void*, std::int64_t*);
GxStatus option_set(const char16_t*, std::int64_t, std::int32_t, std::int32_t, const void*,
                    std::int64_t, std::int64_t, std::int64_t);

namespace {

// Null until build has run, so main_task returns null before the first services() call.
HostTask* g_main_task = nullptr;
std::atomic<bool> g_main_enabled{true};

Task* current_task() { return current_host_task(); }

// Disabling only hides the main task from this query; the task itself stays alive and current.
Task* main_task() { return g_main_enabled ? g_main_task : nullptr; }

std::uint32_t leaf1_ecx() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Returns 0 when the processor does not offer the leaf; the result is then 0, as on other
  // architectures, and no feature bit is set.
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    return c;
  }
#endif
  return 0;
}

// The processor record is built when the kernel starts and again whenever
// the test mode changes, never by a query: queries only hand out its
// address, so concurrent streams read it without racing, and CPUID (which
// traps under a hypervisor) runs once per build.
RngProcessorRecord g_cpu_record{};

void fill_cpu_record(CpuRandom mode) {
  // Cleared first so that the status left by InvalidRecord does not survive a change to another
  // mode. The record is rewritten in place, so addresses handed out earlier show the new contents.
  g_cpu_record = {};
  std::uint32_t ecx = leaf1_ecx();
  switch (mode) {
    case CpuRandom::Real:
      break;
    case CpuRandom::Absent:
      ecx &= ~CPU_LEAF1_HW_RANDOM;
      break;
    case CpuRandom::Present:
      ecx |= CPU_LEAF1_HW_RANDOM;
      break;
    case CpuRandom::InvalidRecord:
      // The bit is set as for Present, so only the nonzero status sets this record apart from a
      // valid one.
      ecx |= CPU_LEAF1_HW_RANDOM;
      g_cpu_record.status = 1;
      break;
  }
  g_cpu_record.leaf1_ecx = ecx;
}

// The host's date word: days since 1970 of the current date.
std::uint32_t date_word() {
  // The division drops the part of the day: 90000 seconds gives 1. The value changes at midnight
  // UTC, not local midnight.
  return static_cast<std::uint32_t>(std::time(nullptr) / 86400);
}

GxStatus system_query(std::int32_t code, void* buffer, std::uint32_t selector) {
  if (buffer == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  switch (code) {
    case SYSQ_HOST_BLOCK: {
      // The buffer must hold all 25 words, 200 bytes, because the whole block is copied, zeros
      // included.
      std::uint64_t block[25] = {};
      block[0] = 1;                      // block version
      // May be 0 when the library cannot tell the number of processors.
      block[1] = std::thread::hardware_concurrency();
      block[5] = date_word();            // the host's date word
      std::memcpy(buffer, block, sizeof block);
      return GX_OK;
    }
    case SYSQ_WORD: {
      const std::uint32_t word = 0x00070001u;  // host release 7.1
      std::memcpy(buffer, &word, sizeof word);
      return GX_OK;
    }
    case SYSQ_CLOCK_OR_CPU:
      if (selector == SYSQ_SEL_CLOCK) {
        std::uint64_t s = 0, us = 0;
        double clock[2] = {0.0, 0.0};
        if (fixed_clock_reading(&s, &us)) {
          // Seconds with a fraction: a fixed reading of 5 s and 250000 us gives 5.25. The second
          // double stays 0, but is copied too, so the buffer needs room for both.
          clock[0] = static_cast<double>(s) + static_cast<double>(us) * 1e-6;
        } else {
          const auto now = std::chrono::system_clock::now().time_since_epoch();
          clock[0] = std::chrono::duration<double>(now).count();
        }
        std::memcpy(buffer, clock, sizeof clock);
        return GX_OK;
      }
      if (selector == SYSQ_SEL_CPU) {
        unsigned char block[CPU_QUERY_BLOCK_BYTES] = {};
        RngProcessorRecord* record = &g_cpu_record;
        // sizeof record is the size of the pointer, not of the structure, so the address fills the
        // last bytes of the block; with 8-byte pointers it starts 8 bytes before the end. The rest
        // is zero.
        std::memcpy(block + sizeof block - sizeof record, &record, sizeof record);
        std::memcpy(buffer, block, sizeof block);
        return GX_OK;
      }
      return GX_NULL_ARGUMENT;
    default:
      // Unknown codes and selectors get the same status as a null buffer, and the buffer is left
      // untouched.
      return GX_NULL_ARGUMENT;
  }
}

GxStatus kernel_format_text(const MessageOwnerRecord*, const char16_t* format,
                            std::int64_t format_length, char16_t* buffer, std::int64_t capacity,
                            std::int64_t* out_length, std::int64_t, va_list args) {
  return write_text(format_wide(format, format_length, args), buffer, capacity, out_length);
}

GxStatus kernel_catalogue_text(const MessageOwnerRecord*, GxStatus id, char16_t* buffer,
                               std::int64_t capacity, std::int64_t* out_length, va_list args) {
  return write_catalogue_text(id, buffer, capacity, out_length, args);
}

// Runs inside the initializer of the static in services(), so nothing called from here may call
// services() itself: re-entering that initializer is undefined.
KernelServices* build() {
  static KernelServices table{};
  table.create_pool = create_pool;
  table.create_event = create_event;
  table.create_lock = create_lock;
  table.create_thread = create_thread;
  table.current_task = current_task;
  table.main_task = main_task;
  table.load_component = load_component;
  table.create_journal = create_journal;
  table.default_journal = default_journal();
  table.option_exists = option_exists;
  table.option_get = option_get;
  table.option_set = option_set;
  table.system_query = system_query;
  table.format_text = kernel_format_text;
  table.catalogue_text = kernel_catalogue_text;
  table.nls = nls_service();
  table.nls->services = &table;
  table.host_environment = host_environment();
  // The default message owner carries the service table in its first word.
  static KernelServices* owner = &table;
  table.host_environment->default_message_owner = &owner;
  init_options();
  fill_cpu_record(CpuRandom::Real);
  g_main_task = make_task("main");
  set_current_task(g_main_task);
  return &table;
}

}  // namespace
}  // namespace detail

KernelServices* services() {
  // Concurrent first callers wait until build has finished, so none sees a half-filled table.
  static KernelServices* table = detail::build();
  return table;
}

// Works before the first services() call too, as build leaves the flag alone.
void set_main_task_enabled(bool enabled) { detail::g_main_enabled = enabled; }

void set_cpu_random(CpuRandom mode) {
  // Forces build to run first; otherwise a later first services() call would fill the record for
  // Real and discard the chosen mode.
  services();
  detail::fill_cpu_record(mode);
}

}  // namespace host
