// Components loaded by name from a fixed registry. Names never become paths:
// the module file itself is found beside the program, in its install
// prefix's lib folder, or in the build folder (module_places).
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "host/internal.h"

namespace host {
namespace {

std::mutex g_loads_mutex;
std::map<std::string, std::int64_t, std::less<>> g_loads;

// ---- vqmuda: the timing component ----

struct FixedClock {
  bool on = false;
  std::uint64_t seconds = 0, microseconds = 0, step = 0;
};
std::mutex g_clock_mutex;
FixedClock g_clock;

GxStatus timing_now(TimingService*, TimeOfDay* out) {
  std::uint64_t s = 0, us = 0;
  if (!detail::fixed_clock_reading(&s, &us)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto total = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    s = static_cast<std::uint64_t>(total / 1000000);
    us = static_cast<std::uint64_t>(total % 1000000);
  }
  out->seconds = s;
  out->microseconds = us;
  return GX_OK;
}


struct TimingComponent : TimingService {};

void release_timing(void* self) {
  delete static_cast<TimingComponent*>(self);
  --detail::counters().components;
}

void* make_timing() {
  auto* t = new TimingComponent;
  t->header = {nullptr, nullptr, release_timing};
  t->now = timing_now;
  return t;
}

// ---- vqgx3: the module itself ----

struct ModuleComponent : ModuleEntries {
  void* handle = nullptr;
};

void release_module(void* self) {
  auto* m = static_cast<ModuleComponent*>(self);
  // The module stays mapped: code the kernel still holds may point into it.
  delete m;
  --detail::counters().components;
}

std::mutex g_linked_mutex;
bool g_linked = false;
ModuleEntries g_linked_entries{};
std::string g_loaded_path;  // under g_linked_mutex

void* make_module(Journal*) {
  {
    std::lock_guard<std::mutex> lock(g_linked_mutex);
    if (g_linked) {
      auto* m = new ModuleComponent;
      static_cast<ModuleEntries&>(*m) = g_linked_entries;
      m->header = {nullptr, nullptr, release_module};
      return m;
    }
  }
  const std::string path = module_path();
  // Never a bare name: the loader would search its own paths for it.
  if (path.empty()) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // A module the system had no memory to map is memory that ran out.
    const char* why = dlerror();
    if (why != nullptr && (std::strstr(why, "Cannot allocate memory") != nullptr ||
                           std::strstr(why, "failed to map segment") != nullptr)) {
      note_out_of_memory("loading the engine module");
    }
    return nullptr;
  }
  auto* m = new ModuleComponent;
  m->header = {nullptr, nullptr, release_module};
  m->handle = handle;
  m->vqextent = reinterpret_cast<int (*)(KernelServices*)>(dlsym(handle, "vqextent"));
  m->vqextver = reinterpret_cast<int (*)(KernelServices*, std::uint64_t*, std::uint64_t*)>(
      dlsym(handle, "vqextver"));
  m->vqgx3 = reinterpret_cast<void* (*)(KernelServices*, Journal*)>(dlsym(handle, "vqgx3"));
  m->vqvercn1 = reinterpret_cast<void (*)(void*)>(dlsym(handle, "vqvercn1"));
  if (m->vqextent == nullptr || m->vqextver == nullptr || m->vqgx3 == nullptr ||
      m->vqvercn1 == nullptr) {
    delete m;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_linked_mutex);
  g_loaded_path = path;
  return m;
}

// The folder of the running program's file, its links resolved (empty
// when the system does not say).
std::filesystem::path program_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// ---- the registry ----

using Maker = void* (*)(Journal*);
struct RegistryEntry {
  std::u16string_view name;
  Maker make;
};

void* make_timing_entry(Journal*) { return make_timing(); }

// ---- vqhatemo: the character-class component of the national-language
// service. One table per process: loading it again returns the same table,
// so two threads that load it at once store the same pointer. Releasing it
// only drops the live count.

void release_class_component(void*) { --detail::counters().components; }

void* make_class_component(Journal*) {
  static ComponentHeader table{nullptr, nullptr, release_class_component};
  return &table;
}

}  // namespace

namespace detail {
void* make_index_tree_service(Journal* journal);  // host/index_tree.cpp
void* make_data_rep_service(Journal* journal);    // host/data_rep.cpp
void* make_name_service(Journal* journal);        // host/naming.cpp
}  // namespace detail

namespace {

constexpr RegistryEntry kRegistry[] = {
    {u"vqmuda", make_timing_entry},
    {u"vqgx3", make_module},
    {u"vqhatemo", make_class_component},
    {u"vqzoni", detail::make_index_tree_service},
    {u"vqbir", detail::make_data_rep_service},
    {u"vqgxs", detail::make_family},
    {u"vqwob", detail::make_data_service},
    {u"vqfelip", detail::make_name_service},
};

}  // namespace

namespace detail {

bool fixed_clock_reading(std::uint64_t* seconds, std::uint64_t* microseconds) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  if (!g_clock.on) {
    return false;
  }
  *seconds = g_clock.seconds;
  *microseconds = g_clock.microseconds;
  g_clock.microseconds += g_clock.step;
  g_clock.seconds += g_clock.microseconds / 1000000;
  g_clock.microseconds %= 1000000;
  return true;
}

void* load_component(const char16_t* name, std::int64_t length, Journal* journal) {
  if (name == nullptr || length <= 0 || length > 64) {
    return nullptr;
  }
  const std::u16string_view wanted(name, static_cast<std::size_t>(length));
  const std::string narrow_name = narrow(wanted);
  {
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    const auto& missing = f.missing_components;
    if (std::find(missing.begin(), missing.end(), narrow_name) != missing.end()) {
      return nullptr;
    }
  }
  for (const RegistryEntry& entry : kRegistry) {
    if (entry.name == wanted) {
      void* component = entry.make(journal);
      if (component != nullptr) {
        ++counters().components;
        std::lock_guard<std::mutex> lock(g_loads_mutex);
        ++g_loads[narrow_name];
      }
      return component;
    }
  }
  return nullptr;
}

}  // namespace detail

std::int64_t component_loads(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_loads_mutex);
  auto it = g_loads.find(name);
  return it == g_loads.end() ? 0 : it->second;
}

void set_fixed_clock(std::uint64_t seconds, std::uint64_t microseconds,
                     std::uint64_t step_microseconds) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = {true, seconds, microseconds, step_microseconds};
}

void set_real_clock() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock.on = false;
}

void use_linked_module(const ModuleEntries& entries) {
  std::lock_guard<std::mutex> lock(g_linked_mutex);
  g_linked_entries = entries;
  g_linked = true;
}

std::vector<std::string> module_places() {
  constexpr const char* kFile = "libvqgx3.so";
  std::vector<std::string> places;
  if (const std::filesystem::path folder = program_folder(); !folder.empty()) {
    places.push_back((folder / kFile).string());
#ifdef GX_MODULE_LIB_FROM_BIN
    places.push_back((folder / GX_MODULE_LIB_FROM_BIN / kFile).lexically_normal().string());
#endif
  }
#ifdef GX_MODULE_DIR
  places.push_back((std::filesystem::path(GX_MODULE_DIR) / kFile).string());
#endif
  return places;
}

std::string module_path() {
  for (const std::string& place : module_places()) {
    struct stat info {};
    if (::stat(place.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return place;
  }
  return {};
}

std::string loaded_module_path() {
  std::lock_guard<std::mutex> lock(g_linked_mutex);
  return g_loaded_path;
}

}  // namespace host
