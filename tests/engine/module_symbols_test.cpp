// The loadable module exports exactly its four entry points and reaches
// nothing outside but libm, the memory-copy family and the C++ runtime's
// exception support. Loading it runs no code of ours.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "tests/support/sanitized.h"

namespace {

using test_support::kSanitized;

// The module's ELF file, read whole. The test reads the dynamic symbol table
// and the section headers itself instead of running nm or readelf, so that
// no child process (and nothing a busy machine may refuse, such as a fork)
// stands between the file and the checks.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    bytes_.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    in.seekg(0);
    if (!in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()))) {
      bytes_.clear();
    }
    valid_ = bytes_.size() >= sizeof(Elf64_Ehdr) &&
             std::memcmp(bytes_.data(), ELFMAG, SELFMAG) == 0 &&
             static_cast<unsigned char>(bytes_[EI_CLASS]) == ELFCLASS64;
    if (valid_) {
      std::memcpy(&header_, bytes_.data(), sizeof header_);
      valid_ = header_.e_shentsize == sizeof(Elf64_Shdr) &&
               fits(header_.e_shoff, std::uint64_t{header_.e_shnum} * sizeof(Elf64_Shdr));
    }
  }

  bool valid() const { return valid_; }

  std::vector<Elf64_Shdr> sections() const {
    std::vector<Elf64_Shdr> out(valid_ ? header_.e_shnum : 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::memcpy(&out[i], bytes_.data() + header_.e_shoff + i * sizeof(Elf64_Shdr),
                  sizeof(Elf64_Shdr));
    }
    return out;
  }

  // A section's name from the section-name string table.
  std::string section_name(const Elf64_Shdr& section) const {
    const auto all = sections();
    if (header_.e_shstrndx >= all.size()) {
      return {};
    }
    return text_at(all[header_.e_shstrndx], section.sh_name);
  }

  // The dynamic symbols (skipping the null entry), each with its name.
  std::vector<std::pair<Elf64_Sym, std::string>> dynamic_symbols() const {
    std::vector<std::pair<Elf64_Sym, std::string>> out;
    const auto all = sections();
    for (const Elf64_Shdr& table : all) {
      if (table.sh_type != SHT_DYNSYM || table.sh_entsize != sizeof(Elf64_Sym) ||
          table.sh_link >= all.size() || !fits(table.sh_offset, table.sh_size)) {
        continue;
      }
      for (std::uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= table.sh_size;
           at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, bytes_.data() + table.sh_offset + at, sizeof symbol);
        out.emplace_back(symbol, text_at(all[table.sh_link], symbol.st_name));
      }
    }
    return out;
  }

 private:
  bool fits(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }

  std::string text_at(const Elf64_Shdr& strings, std::uint64_t index) const {
    if (!fits(strings.sh_offset, strings.sh_size) || index >= strings.sh_size) {
      return {};
    }
    const char* first = bytes_.data() + strings.sh_offset + index;
    const std::size_t room = strings.sh_size - index;
    return std::string(first, strnlen(first, room));
  }

  std::vector<char> bytes_;
  Elf64_Ehdr header_{};
  bool valid_ = false;
};

// The module's dynamic symbols that are defined (exported) or undefined
// (references to other libraries).
std::vector<std::string> symbols(bool defined) {
  const ElfFile file(host::module_path());
  EXPECT_TRUE(file.valid()) << host::module_path();
  std::vector<std::string> names;
  for (const auto& [symbol, name] : file.dynamic_symbols()) {
    const bool is_defined = symbol.st_shndx != SHN_UNDEF;
    const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
    if (name.empty() || is_defined != defined ||
        (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)) {
      continue;
    }
    names.push_back(name);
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
      // the memory-copy family (clang turns an equality test of memcmp into bcmp)
      "memcpy", "memmove", "memset", "memcmp", "bcmp", "memchr", "strlen", "__memcpy_chk",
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
  for (const auto& s : symbols(true)) {
    defined.insert(s);
  }
  EXPECT_EQ(defined, (std::set<std::string>{"vqextent", "vqextver", "vqgx3", "vqvercn1"}));
}

TEST(ModuleSymbols, UndefinedOnlyFromTheAgreedList) {
  const auto undefined = symbols(false);
  ASSERT_FALSE(undefined.empty());
  for (const auto& name : undefined) {
    EXPECT_TRUE(allowed_undefined(name)) << "module references " << name;
  }
}

TEST(ModuleSymbols, NoThreadLocalDataAndNoInitialisers) {
  const ElfFile file(host::module_path());
  ASSERT_TRUE(file.valid()) << host::module_path();
  for (const Elf64_Shdr& section : file.sections()) {
    const std::string name = file.section_name(section);
    EXPECT_NE(name, ".tdata");
    EXPECT_NE(name, ".tbss");
    EXPECT_EQ(section.sh_flags & SHF_TLS, 0u) << name;
    // One entry only: the toolchain's own frame registration. Sanitizer
    // runtimes add constructors of their own.
    if (name == ".init_array" && !kSanitized) {
      EXPECT_LE(section.sh_size, 8u) << "static initialisers in the module";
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
