// The loadable module exports exactly its four entry points and reaches
// nothing outside but libm, the memory-copy family and the C++ runtime's
// exception support. Loading it runs no code of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return lines;
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

std::vector<std::string> symbols(const char* which) {
  std::vector<std::string> names;
  for (const std::string& line :
       lines_of("nm -D " + std::string(which) + " '" + host::module_path() + "'")) {
    const auto space = line.find_last_of(' ');
    std::string name = space == std::string::npos ? line : line.substr(space + 1);
    const auto at = name.find('@');
    if (at != std::string::npos) {
      name.resize(at);
    }
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

bool allowed_undefined(const std::string& name) {
  static const std::set<std::string> exact = {
      // libm and the floating-point overflow flag
      "exp", "expm1", "log", "log1p", "log2", "log10", "pow", "sqrt", "cbrt", "floor", "ceil",
      "trunc", "round", "lround", "llround", "nearbyint", "rint", "lrint", "fmod", "remainder",
      "ldexp", "scalbn", "frexp", "modf", "sin", "cos", "tan", "atan", "atan2", "asin", "acos", "sinh",
      "cosh", "tanh", "erf", "erfc", "lgamma_r", "tgamma", "hypot", "exp2", "fabs", "copysign",
      "nextafter", "fmin", "fmax", "feraiseexcept",
      // the memory-copy family
      "memcpy", "memmove", "memset", "memcmp", "memchr", "strlen", "__memcpy_chk",
      "__memset_chk", "__memmove_chk", "__stack_chk_fail",
      // the C++ runtime's exception support
      "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow", "__gxx_personality_v0",
      "_Unwind_Resume", "_ZSt9terminatev", "__cxa_call_terminate",
      // weak references every shared library carries
      "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__cxa_finalize",
      "__gmon_start__"};
  if (exact.count(name) != 0) {
    return true;
  }
  // Sanitizer builds add their runtime's entry points.
  for (const char* prefix : {"__asan_", "__ubsan_", "__sanitizer_", "__tsan_", "__lsan_"}) {
    if (name.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(ModuleSymbols, ExactlyFourExports) {
  std::set<std::string> defined;
  for (const auto& s : symbols("--defined-only")) {
    defined.insert(s);
  }
  EXPECT_EQ(defined, (std::set<std::string>{"vqextent", "vqextver", "vqgx3", "vqvercn1"}));
}

TEST(ModuleSymbols, UndefinedOnlyFromTheAgreedList) {
  const auto undefined = symbols("--undefined-only");
  ASSERT_FALSE(undefined.empty());
  for (const auto& name : undefined) {
    EXPECT_TRUE(allowed_undefined(name)) << "module references " << name;
  }
}

TEST(ModuleSymbols, NoThreadLocalDataAndNoInitialisers) {
  std::string init_array_size;
  for (const std::string& line : lines_of("readelf -SW '" + host::module_path() + "'")) {
    EXPECT_EQ(line.find(".tdata"), std::string::npos) << line;
    EXPECT_EQ(line.find(".tbss"), std::string::npos) << line;
    const auto at = line.find(".init_array");
    if (at != std::string::npos) {
      // [Nr] Name Type Address Off Size ...
      char name[64], type[64];
      unsigned long long address = 0, offset = 0, size = 0;
      if (std::sscanf(line.c_str() + at, "%63s %63s %llx %llx %llx", name, type, &address,
                      &offset, &size) == 5) {
        // One entry only: the toolchain's own frame registration. Sanitizer
        // runtimes add constructors of their own.
        if (!kSanitized) {
          EXPECT_LE(size, 8u) << "static initialisers in the module";
        }
      }
    }
  }
}

TEST(ModuleSymbols, LoadsByNameThroughTheHost) {
  KernelServices* services = host::services();
  const std::u16string_view name = u"vqgx3";
  auto* module = static_cast<host::ModuleEntries*>(
      services->load_component(name.data(), static_cast<std::int64_t>(name.size()), nullptr));
  ASSERT_NE(module, nullptr);
  std::uint64_t version = 0xFFFFFFFF00000000ull, revision = 0xFFFFFFFF00000000ull;
  EXPECT_EQ(module->vqextver(services, &version, &revision), 0);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(revision, 1u);
  module->header.release(module);

  // Names are looked up in a fixed registry: a path is not a name.
  const std::u16string_view path = u"/tmp/libvqgx3.so";
  EXPECT_EQ(services->load_component(path.data(), static_cast<std::int64_t>(path.size()), nullptr),
            nullptr);
}

}  // namespace
