/*
 * Opens the engine for a command and holds small helpers that commands share: option checks,
 * refusals with their exit status, and settings for the CSV reader. A session gets its journal on
 * construction, open() then loads the module and asks it for an engine interface, and the
 * destructor gives back whatever was obtained. Until open() returns true, module() and engine()
 * may be null. csv_read_options takes its thread count from worker_count, so reader and commands
 * follow one rule.
 */
#include "app/session.h"

#include "app/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace app {

EngineSession::EngineSession() : journal_(host::create_recording_journal("gxgrove")) {}

// The engine goes before the module that made it, and the journal last, because both
// load_component and vqgx3 were handed it. The null tests cover a session whose open() failed part
// way or was never called.
EngineSession::~EngineSession() {
  if (engine_ != nullptr) {
    engine_->destroy_engine_interface(engine_);
  }
  if (module_ != nullptr) {
    module_->header.release(module_);
  }
  journal_->close(journal_);
}

namespace {

// Why the module did not load: the file that would not load, or where it
// was looked for.
void say_no_module() {
  const std::string path = host::module_path();
  if (!path.empty()) {
    std::fprintf(stderr, "gxgrove: cannot load the engine module (%s)\n", path.c_str());
    return;
  }
  std::string places;
  // The separator depends on the text gathered so far, so the first place gets none: two places
  // give "a, b".
  for (const std::string& place : host::module_places()) places += (places.empty() ? "" : ", ") + place;
  std::fprintf(stderr, "gxgrove: cannot load the engine module: none of %s exists\n", places.c_str());
}

}  // namespace

// Call it once per session: a second call would overwrite module_ and engine_ without releasing
// the first pair.
bool EngineSession::open() {
  KernelServices* services = host::services();
  const std::u16string_view name = u"vqgx3";
  module_ = static_cast<host::ModuleEntries*>(services->load_component(
      name.data(), static_cast<std::int64_t>(name.size()), journal_));
  if (module_ == nullptr) {
    // Memory that ran out is said once, at the program's end.
    if (!host::memory_ran_out()) say_no_module();
    return false;
  }
  std::uint64_t version = 0, revision = 0;
  module_->vqextver(services, &version, &revision);
  engine_ = static_cast<EngineInterface*>(module_->vqgx3(services, journal_));
  // The module stays in module_ here, and the destructor releases it.
  if (engine_ == nullptr) {
    print_journal();
    return false;
  }
  return true;
}

void EngineSession::print_journal() const {
  for (const auto& r : host::journal_records(journal_)) {
    std::fprintf(stderr, "gxgrove: %s\n", host::narrow(r.text).c_str());
  }
}

namespace {

// Any status but GX_OK gives the fallback, so a caller cannot tell an unset option from one that
// failed to read.
std::int64_t int_option(const char16_t* name, std::int64_t fallback) {
  std::int64_t value = 0;
  std::int64_t size = sizeof value;
  const GxStatus s = host::services()->option_get(name, 0, OPTION_TYPE_INT64, &value, &size);
  return s == GX_OK ? value : fallback;
}

}  // namespace

std::int32_t worker_count(std::int32_t asked) {
  const std::int64_t cpus = std::max<std::int64_t>(int_option(u"host.cpucount", 1), 1);
  // With 4 processors, 8 stays 8, while 0 gives 4. A request above kMaxWorkers is not cut to it
  // but also falls back to the processors. The cap of 4096 keeps the narrowing cast in range.
  return asked > 0 && asked <= kMaxWorkers ? asked : static_cast<std::int32_t>(std::min<std::int64_t>(cpus, 4096));
}

bool read_worker_count(const std::string& value, std::int32_t& count, std::string& why) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover value would
  // refuse a good number.
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  // The end pointer catches text without digits and trailing characters, as in "4x". The range is
  // tested on the long, before the cast to 32 bits could change the value.
  if (value.empty() || end == value.c_str() || *end != '\0' || errno != 0 || n < 0 || n > kMaxWorkers) {
    why = "--workers needs a count from 0 (the processors the program may run on) to " +
          std::to_string(kMaxWorkers) + ", not " + value;
    return false;
  }
  count = static_cast<std::int32_t>(n);
  return true;
}

host::CsvReadOptions csv_read_options(std::int32_t workers) {
  host::CsvReadOptions r;
  r.workers = worker_count(workers);
  // Test settings: the bytes a worker reads at a time, and the memory the
  // columns may take.
  r.chunk_bytes = static_cast<std::size_t>(std::max<std::int64_t>(int_option(u"host.csvchunk", static_cast<std::int64_t>(host::kDefaultCsvChunkBytes)), 1));
  r.memory_limit = int_option(u"host.csvmemory", -1);
  return r;
}

int csv_failed(const char* command, const host::CsvError& error) {
  if (error.out_of_memory) return 1;  // the program's end says so
  std::fprintf(stderr, "gxgrove %s: %s\n", command, shown_name(error.message).c_str());
  return 2;
}

int refuse(const char* command, const std::string& message) {
  std::fprintf(stderr, "gxgrove %s: %s (see gxgrove %s --help)\n", command, shown_name(message).c_str(), command);
  return 2;
}

std::string GivenOptions::again(const std::string& arg) {
  constexpr std::string_view kLists[] = {"--class", "--interval", "--ordinal"};
  // Exempt arguments return before the insert, so they are never recorded. For others the call
  // itself records the option: the first "--workers" returns empty, the second the message. Call
  // it once per occurrence.
  if (!arg.starts_with("--") || std::find(std::begin(kLists), std::end(kLists), arg) != std::end(kLists)) {
    return {};
  }
  return given_.insert(arg).second ? std::string() : arg + " is given twice: give it once";
}

void tell_target_note(const char* command, const InstanceFacts& facts) {
  if (!facts.target_note.empty()) std::fprintf(stderr, "gxgrove %s: note: %s\n", command, shown_name(facts.target_note).c_str());
}

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular, so zero reads as "0 rows".
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

int run_version() {
  EngineSession session;
  if (!session.open()) {
    return 1;
  }
  host::ModuleEntries* module = session.module();
  std::uint64_t version = 0, revision = 0;
  module->vqextver(host::services(), &version, &revision);
  std::printf("module          %s\n", host::loaded_module_path().c_str());
  // The casts match %llu on platforms where std::uint64_t is unsigned long.
  std::printf("extension       %llu.%llu\n", static_cast<unsigned long long>(version),
              static_cast<unsigned long long>(revision));
  VersionRecord record{};
  module->vqvercn1(&record);
  // Words 0 and 16 are used as addresses of zero-terminated text, printed while the session still
  // holds the module.
  std::printf("release         %s\n", reinterpret_cast<const char*>(record.words[0]));
  std::printf("build date      %s\n", reinterpret_cast<const char*>(record.words[16]));
  EngineInterface* engine = session.engine();
  std::uint64_t v[3] = {}, r[3] = {};
  engine->get_interface_version(engine, &v[0], &v[1], &v[2]);
  engine->get_interface_revision(engine, &r[0], &r[1], &r[2]);
  std::printf("interface       %llu.%llu.%llu (revision %llu.%llu.%llu)\n",
              static_cast<unsigned long long>(v[0]), static_cast<unsigned long long>(v[1]),
              static_cast<unsigned long long>(v[2]), static_cast<unsigned long long>(r[0]),
              static_cast<unsigned long long>(r[1]), static_cast<unsigned long long>(r[2]));
  std::printf("engine interface created and destroyed: ok\n");
  return 0;
}

}  // namespace app
