// Status ids keep one name each, and the code writes that name wherever an
// id has one. The names are the definitions of the status_ids.h headers of
// the module's floors (`inline constexpr GxStatus NAME = 0x........u;`); an
// id may carry a second name only where the comment above it says "alias of
// NAME", naming the id's other name. The code is every source file of the
// tree (the module, the host, the program, the runner, the benchmarks and
// the tests) but the status_ids.h headers themselves and the host's
// catalogue, which pairs each id with its text: a number there that is a
// named id, outside comments and string literals, is a fault.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Definition {
  std::string name;
  std::uint32_t id = 0;
  std::string comment;  // the comment lines right above it, joined by single blanks
  std::string file;
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The id a number token spells when it is a 32-bit hexadecimal literal of
// eight digits (any case, any integer suffix); -1 otherwise.
std::int64_t hex_id(std::string_view token) {
  std::string digits;
  for (const char c : token) {
    if (c != '\'') digits += c;
  }
  while (!digits.empty() && (digits.back() == 'u' || digits.back() == 'U' || digits.back() == 'l' ||
                             digits.back() == 'L')) {
    digits.pop_back();
  }
  if (digits.size() != 10 || digits[0] != '0' || (digits[1] != 'x' && digits[1] != 'X')) return -1;
  for (std::size_t i = 2; i < digits.size(); ++i) {
    if (!is_hex(digits[i])) return -1;
  }
  return static_cast<std::int64_t>(std::stoul(digits.substr(2), nullptr, 16));
}

// The definitions of one status_ids.h text.
std::vector<Definition> read_definitions(const std::string& text, const std::string& file) {
  static constexpr std::string_view kHead = "inline constexpr GxStatus ";
  std::vector<Definition> found;
  std::istringstream in(text);
  std::string line;
  std::string comment;
  while (std::getline(in, line)) {
    if (line.rfind("//", 0) == 0) {
      const std::size_t text = line.find_first_not_of(' ', 2);
      if (text != std::string::npos) comment += line.substr(text) + " ";
      continue;
    }
    const std::size_t eq = line.find(" = ");
    if (line.rfind(kHead, 0) == 0 && eq != std::string::npos) {
      std::string value = line.substr(eq + 3);
      if (!value.empty() && value.back() == ';') value.pop_back();
      const std::int64_t id = hex_id(value);
      if (id >= 0) {
        found.push_back({line.substr(kHead.size(), eq - kHead.size()), static_cast<std::uint32_t>(id),
                         comment, file});
      }
    }
    comment.clear();
  }
  return found;
}

std::string hex_text(std::uint32_t id) {
  std::ostringstream s;
  s << "0x" << std::hex << id;
  return s.str();
}

// An id with more than one name is a fault unless all its names but one
// say in their comment that they are an alias of another of its names.
std::vector<std::string> name_faults(const std::vector<Definition>& definitions) {
  std::map<std::uint32_t, std::vector<const Definition*>> by_id;
  for (const Definition& d : definitions) by_id[d.id].push_back(&d);
  std::vector<std::string> faults;
  for (const auto& [id, names] : by_id) {
    if (names.size() < 2) continue;
    std::size_t plain = 0;
    for (const Definition* d : names) {
      bool alias = false;
      for (const Definition* other : names) {
        alias = alias || (other != d && d->comment.find("alias of " + other->name) != std::string::npos);
      }
      plain += alias ? 0 : 1;
    }
    if (plain == 1) continue;
    std::string fault = hex_text(id) + " has " + std::to_string(names.size()) + " names:";
    for (const Definition* d : names) fault += " " + d->name + " (" + d->file + ")";
    faults.push_back(fault);
  }
  return faults;
}

// Walks C++ source text token by token, skipping comments, string and
// character literals (raw strings too), and calls `number` with each
// number token and its line.
template <typename OnNumber>
void scan_numbers(std::string_view text, OnNumber number) {
  std::size_t i = 0;
  int line = 1;
  auto skip_to = [&](std::size_t end) {
    for (; i < end && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (text.substr(i, 2) == "//") {
      skip_to(text.find('\n', i));
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      skip_to(end == std::string_view::npos ? text.size() : end + 2);
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      skip_to(j + 1);
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      std::size_t j = i + 1;
      while (j < text.size() &&
             (is_word(text[j]) || text[j] == '.' || (text[j] == '\'' && j + 1 < text.size() && is_word(text[j + 1])) ||
              ((text[j] == '+' || text[j] == '-') && (text[j - 1] == 'e' || text[j - 1] == 'E' ||
                                                      text[j - 1] == 'p' || text[j - 1] == 'P')))) {
        ++j;
      }
      number(text.substr(i, j - i), line);
      i = j;
    } else if (is_word(c)) {
      std::size_t j = i;
      while (j < text.size() && is_word(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      // A raw string: R"delimiter( ... )delimiter".
      if (word.ends_with('R') && word.size() <= 3 && j < text.size() && text[j] == '"') {
        const std::size_t open = text.find('(', j);
        const std::string close = ")" + std::string(text.substr(j + 1, open - j - 1)) + "\"";
        const std::size_t end = open == std::string_view::npos ? open : text.find(close, open);
        skip_to(end == std::string_view::npos ? text.size() : end + close.size());
      } else {
        i = j;  // an encoding prefix leaves its literal to the next turn
      }
    } else {
      ++i;
    }
  }
}

// Whether the text holds "0x" or "0X" and eight hexadecimal digits
// anywhere: most files do not, and need no closer look.
bool may_hold_an_id(std::string_view text) {
  for (std::size_t at = text.find('0'); at != std::string_view::npos; at = text.find('0', at + 1)) {
    if (at + 10 > text.size() || (text[at + 1] != 'x' && text[at + 1] != 'X')) continue;
    std::size_t digits = 0;
    for (std::size_t i = at + 2; i < text.size() && (is_hex(text[i]) || text[i] == '\''); ++i) {
      digits += text[i] != '\'' ? 1 : 0;
    }
    if (digits >= 8) return true;
  }
  return false;
}

// "line N: 0x... is NAME" for each named id the text writes as a number.
std::vector<std::string> bare_ids(std::string_view text,
                                  const std::map<std::uint32_t, std::string>& names) {
  std::vector<std::string> found;
  if (!may_hold_an_id(text)) return found;
  scan_numbers(text, [&](std::string_view token, int line) {
    const std::int64_t id = hex_id(token);
    if (id < 0) return;
    const auto it = names.find(static_cast<std::uint32_t>(id));
    if (it != names.end()) {
      found.push_back("line " + std::to_string(line) + ": " + std::string(token) + " is " + it->second);
    }
  });
  return found;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tree's source files by their path from the root, without build
// folders and hidden folders.
std::vector<std::string> source_files() {
  std::vector<std::string> files;
  const fs::path root(GX_SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with('.') || name.starts_with("build")) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext == ".h" || ext == ".cpp" || ext == ".inc" || ext == ".hpp" || ext == ".cc") {
      files.push_back(fs::relative(it->path(), root).generic_string());
    }
  }
  return files;
}

bool is_status_header(const std::string& path) { return path.ends_with("/status_ids.h"); }

std::vector<Definition> tree_definitions() {
  std::vector<Definition> all;
  for (const std::string& path : source_files()) {
    if (!is_status_header(path) || path.starts_with("tests/")) continue;
    for (Definition& d : read_definitions(read_file(fs::path(GX_SOURCE_DIR) / path), path)) {
      all.push_back(std::move(d));
    }
  }
  return all;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

TEST(StatusIds, EachIdHasOneNameButTheDocumentedAliases) {
  const std::vector<Definition> definitions = tree_definitions();
  EXPECT_GT(definitions.size(), 200u);
  const std::vector<std::string> faults = name_faults(definitions);
  EXPECT_TRUE(faults.empty()) << faults.size() << " id(s) with more than one name:\n" << joined(faults);
}

TEST(StatusIds, TheCodeWritesTheNameOfEveryNamedId) {
  std::map<std::uint32_t, std::string> names;
  for (const Definition& d : tree_definitions()) names.emplace(d.id, d.name);
  std::vector<std::string> faults;
  int scanned = 0;
  for (const std::string& path : source_files()) {
    if (is_status_header(path) || path == "host/catalogue_table.inc") continue;
    ++scanned;
    for (const std::string& f : bare_ids(read_file(fs::path(GX_SOURCE_DIR) / path), names)) {
      faults.push_back(path + " " + f);
    }
  }
  EXPECT_GT(scanned, 500);
  EXPECT_TRUE(faults.empty()) << faults.size() << " bare id(s) that have a name:\n" << joined(faults);
}

// ---- the checks on small planted texts ----

struct NamesCase {
  const char* what;
  const char* header_a;
  const char* header_b;
  std::size_t faults;
};
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.what; }

class Names : public ::testing::TestWithParam<NamesCase> {};

TEST_P(Names, AnIdWithTwoNamesPassesOnlyAsADocumentedAlias) {
  const NamesCase& c = GetParam();
  std::vector<Definition> all = read_definitions(c.header_a, "a/status_ids.h");
  for (Definition& d : read_definitions(c.header_b, "b/status_ids.h")) all.push_back(std::move(d));
  const std::vector<std::string> faults = name_faults(all);
  EXPECT_EQ(faults.size(), c.faults) << joined(faults);
  if (!faults.empty()) {
    EXPECT_NE(faults[0].find("0x867fd807 has 2 names"), std::string::npos) << faults[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, Names,
    ::testing::Values(
        NamesCase{"OneNameEach", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// \"B\"\ninline constexpr GxStatus ST_B = 0x867fd808u;\n", 0},
        NamesCase{"TwoNamesNoAlias", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// \"A\"\ninline constexpr GxStatus ST_B = 0x867fd807u;\n", 1},
        NamesCase{"DocumentedAlias", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// \"A\"\n// Said here: an alias of ST_A.\ninline constexpr GxStatus ST_B = 0x867fd807u;\n",
                  0},
        NamesCase{"AliasSaidOverTwoLines", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// \"A\" An alias of\n//   ST_A, said here.\ninline constexpr GxStatus ST_B = 0x867fd807u;\n", 0},
        NamesCase{"AliasOfANameOfAnotherId", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd808u;\n"
                                             "inline constexpr GxStatus ST_C = 0x867fd807u;\n",
                  "// an alias of ST_A\ninline constexpr GxStatus ST_B = 0x867fd807u;\n", 1},
        NamesCase{"AliasesOfEachOther", "// an alias of ST_B\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// an alias of ST_A\ninline constexpr GxStatus ST_B = 0x867fd807u;\n", 1},
        // The comment of one definition does not reach the next.
        NamesCase{"AliasCommentAboveAnother", "// \"A\"\ninline constexpr GxStatus ST_A = 0x867fd807u;\n",
                  "// an alias of ST_A\ninline constexpr GxStatus ST_D = 0x867fd809u;\n"
                  "inline constexpr GxStatus ST_B = 0x867fd807u;\n",
                  1}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.what); });

struct BareCase {
  const char* what;
  const char* text;
  const char* found;  // the faults joined by "|", empty for none
};
void PrintTo(const BareCase& c, std::ostream* os) { *os << c.what; }

class BareIds : public ::testing::TestWithParam<BareCase> {};

TEST_P(BareIds, FindsANamedIdOutsideCommentsAndStrings) {
  const BareCase& c = GetParam();
  const std::map<std::uint32_t, std::string> names = {{0x1234abcdu, "ST_PLANTED"}};
  std::string found;
  for (const std::string& f : bare_ids(c.text, names)) found += (found.empty() ? "" : "|") + f;
  EXPECT_EQ(found, c.found) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, BareIds,
    ::testing::Values(
        BareCase{"InCode", "int a;\nreturn s == 0x1234abcdu;\n", "line 2: 0x1234abcdu is ST_PLANTED"},
        BareCase{"UpperCaseNoSuffix", "x = 0X1234ABCD;", "line 1: 0X1234ABCD is ST_PLANTED"},
        BareCase{"WithDigitSeparator", "x = 0x1234'abcdu;", "line 1: 0x1234'abcdu is ST_PLANTED"},
        BareCase{"InALineComment", "x = 1;  // 0x1234abcdu\n", ""},
        BareCase{"InABlockComment", "/* 0x1234abcdu\n 0x1234abcdu */ x = 0x1234abcdu;",
                 "line 2: 0x1234abcdu is ST_PLANTED"},
        BareCase{"InAString", "f(\"failed: 0x1234abcdu\", u\"0x1234abcd\");", ""},
        BareCase{"InARawString", "f(R\"x(\" 0x1234abcdu )\" )x\");\ng(0x1234abcdu);",
                 "line 2: 0x1234abcdu is ST_PLANTED"},
        BareCase{"AfterAQuoteCharacter", "c == '\"' ? 0x1234abcdu : 0;", "line 1: 0x1234abcdu is ST_PLANTED"},
        BareCase{"AfterASeparatedNumber", "n = 1'000; s = 0x1234abcdu;",
                 "line 1: 0x1234abcdu is ST_PLANTED"},
        BareCase{"AnIdWithoutAName", "s = 0x1234abceu;", ""},
        BareCase{"ALongerNumber", "s = 0x1234abcd0u + 0x234abcdu;", ""},
        BareCase{"PartOfAName", "kNot0x1234abcdu = 1;", ""}),
    [](const ::testing::TestParamInfo<BareCase>& info) { return std::string(info.param.what); });

}  // namespace
