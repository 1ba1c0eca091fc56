// The kernel's name-value option store.
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <map>
#include <thread>

#include "host/internal.h"

namespace host {

// Asks for the calling thread's affinity mask. EINVAL means the kernel's mask is wider than the
// set, so the set doubles and the call is made again. Any other failure, or an empty mask, falls
// back to the machine's processor count, and to 1 where that is unknown.
std::int32_t allowed_processor_count() {
  // The affinity mask, in a set as large as the system's processors need.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int got = ::sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // Read before CPU_FREE, which may change errno; it has meaning only where the call failed.
    const int error = errno;
    CPU_FREE(set);
    if (got == 0 && count > 0) return count;
    if (got != 0 && error == EINVAL) continue;  // a larger set
    break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? static_cast<std::int32_t>(machine) : 1;
}

namespace {

struct OptionValue {
  std::int32_t type;
  std::vector<unsigned char> bytes;
};

// Guards the map behind store(). It is not recursive, so a caller must release it before calling
// put, which locks it too.
std::mutex g_options_mutex;

// The caller holds g_options_mutex. The transparent std::less<> lets find take a string_view
// without building a string.
std::map<std::string, OptionValue, std::less<>>& store() {
  static std::map<std::string, OptionValue, std::less<>> options;
  return options;
}

// Copies the value before taking the lock, so the allocation for its bytes holds up no reader. An
// existing option loses its old type along with its bytes; the check against a change of type is
// in option_set alone.
void put(std::string_view name, std::int32_t type, const void* value, std::size_t size) {
  OptionValue v{type, std::vector<unsigned char>(size)};
  if (size > 0) {
    std::memcpy(v.bytes.data(), value, size);
  }
  std::lock_guard<std::mutex> lock(g_options_mutex);
  store().insert_or_assign(std::string(name), std::move(v));
}

void set_cpu_count() {
  const std::int64_t count = allowed_processor_count();
  put("host.cpucount", OPTION_TYPE_INT64, &count, sizeof count);
}

// A length of zero or less means the name ends at its first zero unit, so only a null pointer or
// an immediate terminator gives the empty key.
std::string name_of(const char16_t* name, std::int64_t length) {
  if (name == nullptr) {
    return {};
  }
  std::size_t n = 0;
  if (length > 0) {
    n = static_cast<std::size_t>(length);
  } else {
    while (name[n] != 0) {
      ++n;
    }
  }
  return narrow(std::u16string_view(name, n));
}

constexpr GxStatus kStoreFailure = 0x803fc26bu;

}  // namespace

namespace detail {

void init_options() { set_cpu_count(); }

std::int32_t option_exists(const char16_t* name, std::int64_t length) {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  return store().find(name_of(name, length)) != store().end() ? 1 : 0;
}

// The type must match exactly, as nothing is converted. An 8-byte integer read with *size 16
// copies 8 bytes and sets *size to 8; with *size 4 it is refused and *size stays 4.
GxStatus option_get(const char16_t* name, std::int64_t length, std::int32_t type, void* buffer,
                    std::int64_t* size) {
  if (faults().option_store.should_fail(nullptr)) {
    return kStoreFailure;
  }
  std::lock_guard<std::mutex> lock(g_options_mutex);
  auto it = store().find(name_of(name, length));
  if (it == store().end()) {
    return OPTION_NOT_FOUND;
  }
  const OptionValue& v = it->second;
  if (v.type != type) {
    return OPTION_WRONG_TYPE;
  }
  // Without a size no room is offered, so only an empty value can succeed.
  const std::int64_t room = size == nullptr ? 0 : *size;
  const auto have = static_cast<std::int64_t>(v.bytes.size());
  if (have > room) {
    // The value does not fit the size offered: nothing is written.
    return GX_BUFFER_TOO_SMALL;
  }
  const std::int64_t n = have;
  if (buffer != nullptr && n > 0) {
    std::memcpy(buffer, v.bytes.data(), static_cast<std::size_t>(n));
  }
  if (size != nullptr) {
    *size = n;
  }
  return GX_OK;
}

GxStatus option_set(const char16_t* name, std::int64_t length, std::int32_t create,
                    std::int32_t type, const void* value, std::int64_t size, std::int64_t,
                    std::int64_t) {
  if (faults().option_store.should_fail(nullptr)) {
    return kStoreFailure;
  }
  if (size < 0 || (size > 0 && value == nullptr)) {
    return GX_NULL_ARGUMENT;
  }
  const std::string key = name_of(name, length);
  {
    // The lock covers only the checks and ends with this block, because put locks the same mutex.
    std::lock_guard<std::mutex> lock(g_options_mutex);
    auto it = store().find(key);
    if (it == store().end() && create == 0) {
      return OPTION_NOT_FOUND;
    }
    if (it != store().end() && it->second.type != type) {
      return OPTION_WRONG_TYPE;
    }
  }
  put(key, type, value, static_cast<std::size_t>(size));
  return GX_OK;
}

}  // namespace detail

void option_set_int(std::string_view name, std::int64_t value) {
  put(name, OPTION_TYPE_INT64, &value, sizeof value);
}
void option_set_double(std::string_view name, double value) {
  put(name, OPTION_TYPE_DOUBLE, &value, sizeof value);
}
void option_set_text(std::string_view name, std::u16string_view value) {
  put(name, OPTION_TYPE_TEXT, value.data(), value.size() * sizeof(char16_t));
}
// Splits at the first '=', so "a=b=c" sets a to "b=c", and an empty name is refused. The value
// becomes the first form that fits: "12" an integer, "1.5" a double, "12ab" or nothing at all a
// text.
bool option_set_pair(std::string_view pair) {
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = pair.substr(0, eq);
  const std::string_view value = pair.substr(eq + 1);
  const char* first = value.data();
  const char* last = value.data() + value.size();
  long long integer = 0;
  // The whole value must be consumed, or "1.5" would be stored as 1. An integer too big for 64
  // bits fails here and is tried as a double.
  if (auto r = std::from_chars(first, last, integer); r.ec == std::errc() && r.ptr == last) {
    option_set_int(name, integer);
    return true;
  }
  double number = 0;
  if (auto r = std::from_chars(first, last, number); r.ec == std::errc() && r.ptr == last) {
    option_set_double(name, number);
    return true;
  }
  option_set_text(name, widen(value));
  return true;
}
void option_remove(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  auto it = store().find(name);
  if (it != store().end()) {
    store().erase(it);
  }
}
void options_clear() {
  {
    std::lock_guard<std::mutex> lock(g_options_mutex);
    store().clear();
  }
  // Puts host.cpucount back, outside the block above because put takes the lock itself.
  set_cpu_count();
}

}  // namespace host
