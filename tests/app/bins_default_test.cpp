// The bins of an interval input when --bins is not given: what --help
// says, and fine enough for an input whose values crowd at one end of its
// range (equal widths from the least to the largest value).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_bins_default_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

// The training misclassification rate of the first tree a run prints.
double training_misc(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (!w.empty() && w[0] == "Tree") names = w;
    if (w.size() == names.size() && w.size() > 1 && w[0] == "1" && w[1] == "training") {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "MiscRate") return std::stod(w[i]);
      }
    }
  }
  return -1;
}

// 400 rows of x from 0 to 0.9975 and one of 20; y is a below 0.6. Cut
// into 10 bins of width 2 the rows below 1 lie in one bin, and no split
// parts them (0.4 of them misclassified); into the 64 of the default, of
// width 0.3125, the cut at 0.625 misclassifies the 10 rows from 0.6 on.
TEST(DefaultBins, TheHelpsDefaultCutsAnInputCrowdedAtOneEnd) {
  const Outcome help = run("run --help");
  ASSERT_EQ(help.code, 0);
  const std::size_t at = help.out.find("\n  --bins N ");
  ASSERT_NE(at, std::string::npos) << help.out;
  const std::string bins_help = help.out.substr(at, help.out.find("\n  --", at + 1) - at);
  EXPECT_NE(bins_help.find("[64]"), std::string::npos) << bins_help;

  const fs::path data = test_dir() / "crowded.csv";
  {
    std::ofstream out(data);
    out << "x,y\n";
    for (int i = 0; i < 400; ++i) out << i / 400.0 << "," << (i < 240 ? "a" : "b") << "\n";
    out << "20,b\n";
  }
  const std::string base = "run " + data.string() + " --target y --max-depth 1 --workers 2";
  const Outcome by_default = run(base);
  ASSERT_EQ(by_default.code, 0) << by_default.out;
  const Outcome sixty_four = run(base + " --bins 64");
  ASSERT_EQ(sixty_four.code, 0) << sixty_four.out;
  EXPECT_EQ(by_default.out, sixty_four.out);
  EXPECT_NE(by_default.out.find("\nIF x < 0.625 or MISSING THEN"), std::string::npos) << by_default.out;
  EXPECT_NEAR(training_misc(by_default.out), 10.0 / 401.0, 1e-6) << by_default.out;  // printed to 6 digits
  const Outcome ten = run(base + " --bins 10");
  ASSERT_EQ(ten.code, 0) << ten.out;
  EXPECT_GT(training_misc(ten.out), 0.3) << ten.out;
}

}  // namespace
