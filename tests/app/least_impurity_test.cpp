// The stopping rule of an interval target as the program applies it: a node
// is split only while the variance of its rows is at least 1e-10 times the
// square of the target's range in the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/program.h"
#include "tests/support/folder_files.h"

namespace {

using program_test::Outcome;
using program_test::run;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_least_impurity_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

// 2,000 rows: x = (i + 1/2) / 2000, y = 1e6 [x > 1/2] + a u with u uniform
// in [0, 1) from a fixed sequence.
std::string step_rows(double a) {
  std::ostringstream text;
  text.precision(17);
  text << "x,y\n";
  std::uint64_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double u = static_cast<double>(state >> 11) * 0x1p-53;
    const double x = (i + 0.5) / 2000.0;
    text << x << "," << (x > 0.5 ? 1e6 : 0.0) + a * u << "\n";
  }
  return text.str();
}

// The leaves of the grown tree (table 8's training row).
int leaves_of_run(const std::filesystem::path& dir) {
  std::istringstream table(gx::test::read_file(dir / "tables" / "08-sequence-summary.csv"));
  std::string line;
  std::getline(table, line);
  EXPECT_EQ(line.substr(0, line.find(',', line.find(',') + 1)), "DataSet,NumLeaves") << line;
  std::getline(table, line);
  const std::size_t at = line.find(',') + 1;
  return std::stoi(line.substr(at, line.find(',', at) - at));
}

// The root's variance (about 2.5e11) is far above the threshold (about
// 1e-10 (1e6)^2 = 100), and the split at the step leaves halves whose
// variance is a^2 / 12: below the threshold (at a = 1e-3 by twelve orders,
// at a = 10 by one) they stay leaves; above it (a = 1000) the noise is
// split further. A share applied to the range rather than its square, or
// the share squared, moves the threshold past the halves' variance.
TEST(LeastImpurity, AHalfIsSplitOnlyWhileItsVarianceReachesTheThreshold) {
  const struct {
    double a;
    bool split_further;
  } cases[] = {{1e-3, false}, {10.0, false}, {1000.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    const std::string name = "step" + std::to_string(static_cast<int>(c.a * 1000));
    const auto file = test_dir() / (name + ".csv");
    std::ofstream(file, std::ios::binary) << step_rows(c.a);
    const auto dir = test_dir() / name;
    const Outcome r = run("run " + file.string() + " --target y --bins 10 --tables --out " + dir.string());
    ASSERT_EQ(r.code, 0) << r.out;
    const int leaves = leaves_of_run(dir);
    if (c.split_further) {
      EXPECT_GT(leaves, 2) << r.out;
    } else {
      EXPECT_EQ(leaves, 2) << r.out;
    }
  }
}

}  // namespace
