// Names and levels with a line break or another control character in the
// program's messages (its own, and the engine's under "messages"): each
// message stays one line, the character written as the outline writes it
// (\n, \x07).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"

namespace shown_names_test {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_shown_names_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The line of `out` that holds `text`, whole; empty when none does.
std::string line_with(const std::string& out, const std::string& text) {
  const std::size_t at = out.find(text);
  if (at == std::string::npos) return {};
  const std::size_t start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  const std::size_t end = out.find('\n', at);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ShownNames, EachMessageThatNamesAColumnIsOneLine) {
  // The header's names "wt<LF>kg" and "role<BEL>"; a second file whose
  // target has one level, "p<LF>q".
  std::string rows = "y,\"wt\nkg\",x,\"role\x07\"\n";
  for (int i = 0; i < 30; ++i) {
    rows += std::string(i % 3 == 0 ? "a" : "b") + "," + (i == 4 ? "NA" : std::to_string(1 + i % 5)) + "," +
            std::to_string(i % 7) + "," + (i % 2 == 0 ? "t" : "v") + "\n";
  }
  const fs::path file = test_dir() / "names.csv";
  write(file, rows);
  std::string one_level = "y,x\n";
  for (int i = 0; i < 10; ++i) one_level += "\"p\nq\"," + std::to_string(i) + "\n";
  const fs::path single = test_dir() / "one_level.csv";
  write(single, one_level);
  const std::string f = file.string();
  struct Case {
    const char* what;
    std::string args;
    int code;
    std::string line;  // a line of the output, whole
  };
  const std::vector<Case> cases = {
      {"a refusal naming the column", "run " + f + " --target y --inputs x --role '\"role\a\"'", 2,
       "gxgrove run: --role: column role\\x07 holds text, not roles"},
      {"a mistyped name with the nearest", "run " + f + " --target y --inputs wtkg", 2,
       "gxgrove run: --inputs: the file has no column wtkg (nearest: wt\\nkg"},
      {"a note on the column's cells", "describe " + f + " --target y", 0,
       "column wt\\nkg: 1 cell of NA read as missing"},
      {"the engine's message naming the column",
       "run " + f + " --target y --inputs 'x,\"wt\nkg\"' --out " + (test_dir() / "out").string(), 0,
       "Scoring code cannot use the name wt\\nkg: a variable's name must be free of control characters"},
      {"a refusal naming the level", "run " + single.string() + " --target y --class y", 2,
       "has one level, p\\nq"},
      {"the engine's warning naming a text given",
       "run " + f + " --target y --inputs x --validation 0.3 --option 'OSENV.ZUL_RNG_METHOD=MT\nkg'", 0,
       "gxgrove: WARNING: The random-number method name 'MT\\nkg' is not known; the default method MTHYBRID is "
       "used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    const std::string line = line_with(r.out, c.line);
    EXPECT_FALSE(line.empty()) << c.line << "\n" << r.out;
    // Nothing of the name starts a line of its own.
    for (const std::string rest : {"kg", "q"}) {
      EXPECT_EQ(r.out.find("\n" + rest), std::string::npos) << r.out;
    }
    if (c.code == 2) {
      EXPECT_EQ(program_test::lines_in(r.out), 1u) << r.out;
    }
  }
}

}  // namespace shown_names_test
