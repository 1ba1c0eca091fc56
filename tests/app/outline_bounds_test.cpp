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

}  // namespace
