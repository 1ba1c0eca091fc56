// The outline on the terminal at its bounds: one of exactly 60 lines (the
// most shown whole) is shown whole; a line longer than 240 bytes is cut on
// the first byte of the character that holds its 241st, whichever byte of
// the character that is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program.h"
#include "tests/support/folder_files.h"

namespace {

using gx::test::read_file;
using program_test::Outcome;
using program_test::run;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_outline_bounds_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

constexpr std::size_t kWidth = 240;

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

TEST(OutlineBounds, AnOutlineOfSixtyLinesIsShownWhole) {
  const auto dir = test_dir() / "sixty";
  const Outcome r = run("run " GX_SOURCE_DIR "/examples/survey.csv --target Smoke --max-branches 4 --leaves 22"
                        " --workers 2 --bins 10 --code --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string outline = read_file(dir / "outline.txt");
  ASSERT_EQ(std::count(outline.begin(), outline.end(), '\n'), 60) << outline;
  EXPECT_NE(r.out.find("\n" + outline), std::string::npos) << r.out;
}

// An input of 24 levels made of three-byte characters (level k is k + 10
// times "€"), the target "yes" for the first 12: the root's branches list
// 12 levels each, far past 240 bytes. Named with one to four letters, the
// input moves the line's bytes one at a time past the cut, so that it
// falls on each byte of a character.
TEST(OutlineBounds, ALongLineIsCutOnTheFirstByteOfACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  int cut_inside = 0;  // runs whose 241st byte continues a character
  for (int letters = 1; letters <= 4; ++letters) {
    const std::string name(static_cast<std::size_t>(letters), 'L');
    SCOPED_TRACE(name);
    std::string rows = "y," + name + "\n";
    for (int i = 0; i < 240; ++i) {
      std::string level;
      for (int k = 0; k < i % 24 + 10; ++k) level += euro;
      rows += (i % 24 < 12 ? "yes," : "no,") + level + "\n";
    }
    const auto file = test_dir() / (name + ".csv");
    std::ofstream(file, std::ios::binary) << rows;
    const auto dir = test_dir() / name;
    const Outcome r = run("run " + file.string() + " --target y --max-depth 1 --bins 10 --code --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream outline(read_file(dir / "outline.txt"));
    int long_lines = 0;
    for (std::string whole; std::getline(outline, whole);) {
      if (whole.size() <= kWidth) continue;
      ++long_lines;
      cut_inside += continues_a_character(whole[kWidth]) ? 1 : 0;
      // The line as the terminal shows it: what the outline's line begins
      // with, then " ...".
      const std::size_t at = r.out.find("\n" + whole.substr(0, 100));
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string shown = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
      ASSERT_TRUE(shown.ends_with(" ...")) << shown;
      const std::string kept = shown.substr(0, shown.size() - 4);
      EXPECT_TRUE(whole.starts_with(kept)) << shown;
      // Backed up at most to the start of the character that holds the
      // 241st byte.
      EXPECT_LE(kept.size(), kWidth);
      EXPECT_GT(kept.size() + 3, kWidth);
      EXPECT_FALSE(continues_a_character(whole[kept.size()])) << kept.size();
    }
    EXPECT_GT(long_lines, 0);
  }
  EXPECT_GT(cut_inside, 0);
}

// The outline as the terminal shows it against the whole one that --out
// writes: its first lines (all of one of at most 60 lines, else 40), each
// longer than 240 bytes cut on a character's first byte, and the line that
// says how many the whole one has.
void expect_shown_head_of_whole(const Outcome& r, const std::string& whole_text) {
  std::vector<std::string> whole;
  std::istringstream in(whole_text);
  for (std::string line; std::getline(in, line);) whole.push_back(line);
  ASSERT_FALSE(whole.empty());
  const std::size_t title = r.out.find("\noutline of tree ");
  ASSERT_NE(title, std::string::npos) << r.out;
  std::istringstream out(r.out.substr(r.out.find('\n', title + 1) + 1));
  const std::size_t shown = whole.size() > 60 ? 40 : whole.size();
  bool cut = false;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << i;
    std::string expected = whole[i];
    if (expected.size() > kWidth) {
      std::size_t at = kWidth;
      while (at > 0 && continues_a_character(expected[at])) --at;
      expected = expected.substr(0, at) + " ...";
      cut = true;
    }
    ASSERT_EQ(line, expected) << i;
  }
  std::string told;
  std::getline(out, told);
  if (shown == whole.size() && !cut) {
    EXPECT_FALSE(told.starts_with("... (")) << told;
    return;
  }
  EXPECT_TRUE(told.starts_with("... (")) << told;
  if (shown < whole.size()) {
    EXPECT_NE(told.find(std::to_string(shown) + " of " + std::to_string(whole.size()) + " lines shown"),
              std::string::npos)
        << told;
  }
  EXPECT_EQ(told.find("long lines cut") != std::string::npos, cut) << told;
}

// Trees of one leaf up to hundreds of lines, interval and class targets,
// inputs with missing cells (branches that take them) and with UTF-8 names
// of more than 240 bytes (long lines cut), at 1 and 3 workers.
TEST(OutlineBounds, TheShownLinesAndTheCountAreThoseOfTheWholeOutline) {
  const std::string euro = "\xE2\x82\xAC";
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += euro;
  std::string rows = "y,k,x,Gr\xC3\xB6\xC3\x9F" "e,c," + long_name + "\n";
  std::uint32_t state = 84;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 8);
  };
  for (int i = 0; i < 600; ++i) {
    const int x = next() % 1000;
    const int g = next() % 500;
    const int z = next() % 300;
    const int c = next() % 5;
    const double y = x * 0.01 + (g % 7) * 0.3 + (c == 2 ? 3.0 : 0.0) + (next() % 100) * 0.01;
    rows += std::to_string(y) + "," + (y > 8 ? "hi" : "lo") + "," + (i % 9 == 0 ? "" : std::to_string(x)) + "," +
            std::to_string(g) + ",c" + std::to_string(c) + "," + std::to_string(z) + "\n";
  }
  const auto file = test_dir() / "heads.csv";
  std::ofstream(file, std::ios::binary) << rows;
  const std::string inputs = " --inputs x,Gr\xC3\xB6\xC3\x9F" "e,c," + long_name;
  struct Case {
    std::string target;
    std::string shape;
  };
  std::vector<Case> cases;
  cases.push_back({"y", "--min-branch-weight 1000"});  // a tree of one leaf
  cases.push_back({"k", "--min-branch-weight 1000"});
  for (const int leaves : {2, 3, 13, 14, 15, 20, 21, 22, 30}) {
    cases.push_back({"y", "--leaves " + std::to_string(leaves)});
    cases.push_back({"k", "--leaves " + std::to_string(leaves)});
  }
  cases.push_back({"y", "--max-depth 40"});
  cases.push_back({"k", "--max-depth 40 --criterion gini"});
  cases.push_back({"y", "--max-depth 20 --inputs x,c"});  // many lines, none cut
  int index = 0;
  for (const Case& c : cases) {
    for (const char* workers : {"1", "3"}) {
      SCOPED_TRACE(c.target + " " + c.shape + " workers " + workers);
      const auto dir = test_dir() / ("head" + std::to_string(index++));
      const bool named = c.shape.find("--inputs") != std::string::npos;
      const Outcome r = run("run " + file.string() + " --target " + c.target + (named ? "" : inputs) + " " + c.shape +
                            " --workers " + workers + " --code --out " + dir.string());
      ASSERT_EQ(r.code, 0) << r.out;
      expect_shown_head_of_whole(r, read_file(dir / "outline.txt"));
    }
  }
}

}  // namespace
