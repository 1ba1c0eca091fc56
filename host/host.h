// Our own kernel: the services the module expects of its host, written as
// ordinary C++ (threads, mutexes, malloc, files). Tests and the command-line
// program set it up; every object can be made to fail on demand.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/engine.h"
#include "platform/grid.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/timing.h"

namespace host {

// The process-wide service table. The first call builds it; the calling
// thread of that first call becomes the main task.
KernelServices* services();

// ---- failure injection ----

// Counts matching calls; the call that brings the countdown to zero fails
// (and every later one too when sticky). A countdown below 1 is disarmed.
class FaultPoint {
 public:
  void arm(std::int64_t nth, std::string_view name_filter = {}, bool sticky = false);
  void disarm();
  bool should_fail(const char* name);  // called by the host object being made
  std::int64_t calls() const { return calls_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<std::int64_t> countdown_{0};
  std::atomic<std::int64_t> calls_{0};
  std::string filter_;
  bool sticky_ = false;
  std::atomic<bool> tripped_{false};  // read without the lock on the fast path
};

struct Faults {
  FaultPoint pool_create;  // filter: pool name ("" matches unnamed pools only when set to "")
  FaultPoint alloc;        // filter: name of the pool the block comes from
  FaultPoint event_create;
  FaultPoint lock_create;
  FaultPoint thread_create;
  FaultPoint journal_create;
  FaultPoint option_store;  // option_get / option_set answer a store failure
  FaultPoint link_send;     // a client link's send fails (filter: "socket" or "memory")
  FaultPoint link_receive;  // a client link's receive fails (filter as above)
  FaultPoint task_wait;     // filter: the waiting task ("main", or its thread's name)
  FaultPoint tree_insert;   // an ordered index tree finds no memory for an entry
  FaultPoint file_read;     // a read of a CSV file comes back empty, as when the file shrank
  FaultPoint result_write;  // a write of a result file fails as on a full disk (filter: the
                            // file's name)
  FaultPoint result_swap;   // a step of a result folder's swap fails (filter: the file's name
                            // in the folder): the folder is left as a run stopped there
                            // leaves it
  FaultPoint result_sync;   // forcing a result folder's file or directory to the disk fails
                            // (filter: its name in the folder, "." for the folder itself:
                            // "scored.csv", ".gxgrove-new/tables", "manifest.txt")
  std::vector<std::string> missing_components;
  std::mutex mutex;
};
Faults& faults();
// Disarms every fault point and forgets missing components.
void reset_faults();
void set_component_missing(std::string_view name, bool missing);

// ---- threads of the host's own, and memory that runs out ----

// The stack of every thread the host starts. The deepest a thread goes in
// a run is about 230 KiB (the engine's node statistics pass keeps about
// 190 KiB of row buffers on its stack; a scoring worker running code nested
// 2000 deep, the most a program may nest, about 225 KiB), and nothing on a
// thread recurses by the data: the system's default (8 MiB, from the stack
// limit) would make the address space of a run of many workers many times
// its memory, which a limit of the address space (ulimit -v) refuses.
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

// A thread of the host's own: as std::thread makes one, but with a stack of
// kThreadStackBytes.
class OwnThread {
 public:
  OwnThread() noexcept = default;
  OwnThread(OwnThread&& other) noexcept : id_(other.id_), running_(std::exchange(other.running_, false)) {}
  OwnThread& operator=(OwnThread&& other) noexcept;
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
  // As std::thread: a thread neither joined nor detached ends the program.
  ~OwnThread();

  // Runs a copy of `body` on a new thread; false when the system cannot
  // start one (or has no memory for the copy). `body` must not throw.
  template <typename Body>
  bool start(Body&& body);
  bool joinable() const noexcept { return running_; }
  void join();
  void detach();
  pthread_t native_handle() const noexcept { return id_; }

 private:
  bool start_routine(void* (*routine)(void*), void* argument);
  pthread_t id_{};
  bool running_ = false;
};

// At a program's start, before its second thread. The C library's malloc
// makes an arena for each thread that allocates (up to eight a processor),
// each a reservation of 64 MiB of address space, so that threads seldom wait
// for one another's allocations. Under a limit of the address space (ulimit
// -v) the arenas may take an eighth of it, and at least one is kept: one
// below 1 GiB. Without a limit malloc keeps its own count.
void fit_malloc_arenas_to_address_limit();
// The arenas malloc may keep under a limit of `limit_bytes` of address
// space; 0 when there is no need to set a count.
std::size_t malloc_arenas_for_limit(std::uint64_t limit_bytes, unsigned processors);

// Starts `body` on a thread of its own into `thread`; its start is the
// fault point thread_create (filter: `name`). False when the system cannot
// start it (as when memory runs out): the caller then goes on with fewer
// threads, or fails cleanly. `body` must not throw.
template <typename Body>
bool start_thread(OwnThread& thread, const char* name, Body&& body);
// Whether the fault point thread_create lets a thread of this name start.
bool thread_start_allowed(const char* name);

// Notes that memory ran out somewhere in the process (an allocation or a
// thread start the system refused), so that the program's end can say so,
// with where it ran out first when told (kept without an allocation, cut
// at 255 bytes); whether it did, and where.
void note_out_of_memory(std::string_view where = {});
bool memory_ran_out();
std::string_view out_of_memory_where();
// For tests: forget it.
void clear_out_of_memory();
// Ends the process when memory ran out where no caller can be told (the
// work of a thread that cannot go on): the handler set last runs (the
// program says so and drops its unfinished results), then the process
// exits with status 1.
[[noreturn]] void end_out_of_memory();
void set_out_of_memory_end(void (*handler)());

// ---- counters of live host objects ----
struct LiveCounts {
  std::int64_t pools, blocks, events, locks, threads, journals, components;
};
LiveCounts live_counts();

struct PoolStats {
  std::int64_t allocations;  // successful allocations and reallocations of new blocks
  std::int64_t live_blocks;
  std::string name;
  std::int64_t live_bytes = 0;  // bytes of the live blocks, as requested
};
PoolStats pool_stats(MemoryPool* pool);

// Bytes of the live blocks of all pools together (as requested; a zero-byte
// request counts 1), and the most they have been since the last reset.
struct PoolBytes {
  std::int64_t live;
  std::int64_t high_water;
  // Large blocks in huge pages (pool.cpp): the live ones, and the mappings
  // that hold them (the chunks they are cut from, and blocks of their own).
  std::int64_t huge_blocks = 0;
  std::int64_t huge_mappings = 0;
  // Slabs of small blocks (pool.cpp), of every pool.
  std::int64_t small_slabs = 0;
  // Of huge_mappings, the chunks held without a block for the next blocks
  // (the current one started over, and a spare).
  std::int64_t kept_chunks = 0;
};
PoolBytes pool_bytes();
// Starts a new high-water mark at the bytes live now.
void reset_pool_high_water();
std::int64_t component_loads(std::string_view name);

// ---- tasks and aborts ----

// The kernel's way to abandon a running task: delivered on the target thread
// the next time it waits in the kernel; its abort handlers run there.
void abort_task(Task* task, std::int32_t reason);
// Aborts several tasks at once (all of an operation's workers, as an
// interrupt does): every abort is queued before any target can run again.
void abort_tasks(std::span<Task* const> tasks, std::int32_t reason);
// The program's interrupt: aborts the tasks of every thread the kernel made
// and has not released (all workers of every instance), at once, and from
// then on again at each wait of a kernel thread's task, those of threads
// made later included, until end_kernel_interrupt. A task busy between waits
// is thus abandoned at its next wait, and an operation that starts after the
// interrupt at its first.
void abort_kernel_threads(std::int32_t reason);
void end_kernel_interrupt();
// The task of a thread the kernel made.
Task* task_of(Thread* thread);
// Whether the kernel knows a main task (the thread that first built the
// table), and a way for tests to hide it.
void set_main_task_enabled(bool enabled);

// The exception through which Task.long_jump unwinds to the jump point.
struct TaskUnwind {
  void* jump_buffer;
};

// ---- journals ----
// One argument of a post, typed by its conversion: 'i' signed integer, 'u'
// unsigned integer (also %x, %o, %c), 'd' double, 't' text (8-bit or UTF-16,
// cut to a given precision), 'p' pointer.
struct PostArgument {
  char kind;
  std::int64_t i;
  std::uint64_t u;
  double d;
  std::u16string text;
};
// Reads the arguments of a format without formatting them.
std::vector<PostArgument> format_arguments(const char16_t* format, std::int64_t length,
                                           va_list args);
struct JournalRecord {
  enum class Kind { Post, Print } kind;
  std::int32_t severity;
  GxStatus status;  // posts only
  std::u16string text;
  // Posts only: the arguments as the catalogue format of the status reads
  // them (empty when the status has no format).
  std::vector<PostArgument> args;
};
// A journal that keeps every post and print; optionally echoes to stderr.
Journal* create_recording_journal(std::string_view name, bool echo = false);
std::vector<JournalRecord> journal_records(Journal* journal);
void clear_journal(Journal* journal);
void set_journal_echo(Journal* journal, bool echo);

// ---- formatting and catalogue ----
// printf-style formatting of a UTF-16 format. Supports flags, width,
// precision (also *), length modifiers hh h l ll j z t L, conversions
// d i u o x X c s S f F e E g G p %, where %hs is 8-bit text and %s, %ls and
// %S are UTF-16 text. A format length of 0 means the format is zero-terminated.
std::u16string format_wide(const char16_t* format, std::int64_t length, va_list args);
std::u16string widen(std::string_view text);
std::string narrow(std::u16string_view text);
// UTF-8 of UTF-16 text in which a surrogate without its partner becomes
// U+FFFD, so that the result is always valid UTF-8.
std::string utf8_replacing(std::u16string_view text);
// The catalogue text of a status id (a format), or empty when unknown.
std::u16string_view catalogue_format(GxStatus id);
// The catalogue text of id formatted with its arguments; a generic text for
// an id the catalogue lacks, which is counted as a miss.
std::u16string catalogue_text(GxStatus id, va_list args);
// Formats the catalogue text of id into buffer; never writes more than
// capacity units; a cut text answers GX_TEXT_CUT.
GxStatus write_catalogue_text(GxStatus id, char16_t* buffer, std::int64_t capacity,
                              std::int64_t* out_length, va_list args);
// The ids formatted since the last clear that the catalogue lacks, in order.
std::vector<GxStatus> catalogue_misses();
void clear_catalogue_misses();
GxStatus write_text(const std::u16string& text, char16_t* buffer, std::int64_t capacity,
                    std::int64_t* out_length);
// The one deterministic double format that result tables and generated code
// print through: the shortest round-trip text that fits the width, else the
// most significant digits that fit.
std::string format_double(double value, int width);

// ---- options ----
void option_set_int(std::string_view name, std::int64_t value);
void option_set_double(std::string_view name, double value);
void option_set_text(std::string_view name, std::u16string_view value);
// An option as a command line gives it, NAME=VALUE: a whole number, else a
// number, else text (the value as written). False, nothing set, without a
// name.
bool option_set_pair(std::string_view pair);
void option_remove(std::string_view name);
void options_clear();  // keeps "host.cpucount"
// The processors this process may run on (its affinity mask, as taskset or
// a scheduler's cpuset leaves it), at least 1: "host.cpucount".
std::int32_t allowed_processor_count();

// ---- clock ----
// A fixed clock for tests: every reading gives this time, advanced by step
// microseconds after each reading. Without it the real clock is used.
void set_fixed_clock(std::uint64_t seconds, std::uint64_t microseconds,
                     std::uint64_t step_microseconds = 0);
void set_real_clock();

// ---- processor record ----
// What the processor record of the CPU query tells about the hardware random
// instruction: the real processor's answer, forced absent or present, or a
// record marked invalid (nonzero first word, bit present).
enum class CpuRandom { Real, Absent, Present, InvalidRecord };
void set_cpu_random(CpuRandom mode);

// ---- national-language service ----
// Makes KernelServices.nls empty (as on a kernel without one) or restores it.
void set_nls_enabled(bool enabled);
struct NumberRequest {
  double value;
  std::int32_t width;
  bool is_integer;
};
std::vector<NumberRequest> number_requests();  // what the number formatter was asked
// Empties the service's slot of the class component "vqhatemo" (releasing
// it), so that the next class query above 127 loads it again.
void reset_class_component();
void clear_number_requests();

// ---- name server (vqfelip) ----
// How the server answers: normally; as a component without the operation
// that opens a naming job; opening no job; or running jobs that fill no
// slot.
enum class NamingMode { Normal, NoOpen, NoJob, EmptySlots };
void set_naming_mode(NamingMode mode);
// What every run of a naming job was given.
struct NamingRun {
  std::u16string base;
  std::int32_t level_count = 0;
  std::int32_t level_width = 0;
  bool had_level_texts = false;
};
std::vector<NamingRun> naming_runs();
void clear_naming_runs();
// Naming jobs opened and not yet destroyed.
std::int64_t live_naming_jobs();
// The names a naming job gives the P_ variables of a target, as the
// scoring code sets them: per level text (a class target's levels in the
// model's order, trailing blanks dropped) "P_", the target's name and the
// level's text made into an identifier of at most 32 units, a number on
// the end of a name given before (case aside); one name for an interval
// target (no levels).
std::vector<std::u16string> prediction_names(std::u16string_view target,
                                             std::span<const std::u16string> levels, bool interval);

// ---- grid ----
// The one-process form of the message-passing service: rank 0 of one.
GridComm* local_grid();

// ---- the module ----
// Loads the module by name "vqgx3" and returns its four entry points.
using ModuleEntries = ModuleComponentEntries;
// The places the module file is looked for, in order: beside the program
// (a copied program's own), in its install prefix's lib folder (the
// program in bin, the module in lib, as `cmake --install` puts them), and
// in the build folder, for the programs that run where they were built.
// Nothing from the working folder or the environment.
std::vector<std::string> module_places();
// The first of them that is a file: the module the host loads (empty when
// there is none).
std::string module_path();
// The module file the host loaded last (empty before one is loaded).
std::string loaded_module_path();
// Makes the component "vqgx3" the module linked into this program, in place
// of the module file: a program that sets the module's process-wide
// references itself must be served by that same copy.
void use_linked_module(const ModuleEntries& entries);

template <typename Body>
bool OwnThread::start(Body&& body) {
  using Callable = std::decay_t<Body>;
  Callable* owned = new (std::nothrow) Callable(std::forward<Body>(body));
  if (owned == nullptr) return false;
  auto routine = [](void* argument) -> void* {
    const std::unique_ptr<Callable> callable(static_cast<Callable*>(argument));
    (*callable)();
    return nullptr;
  };
  if (start_routine(routine, owned)) return true;
  delete owned;
  return false;
}

template <typename Body>
bool start_thread(OwnThread& thread, const char* name, Body&& body) {
  return thread_start_allowed(name) && thread.start(std::forward<Body>(body));
}

}  // namespace host
