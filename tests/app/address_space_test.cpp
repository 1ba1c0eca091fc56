// Under a limit of the address space (ulimit -v, as batch schedulers set
// one), a run of many workers needs a small multiple of the memory it uses:
// twice its peak and 100 MiB more, as README says. The limit is set in the
// run's own shell, never in this process.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::shell;

fs::path test_dir() { return program_test::own_dir("gxgrove_address_space_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

// A file of `rows` rows: a class target y (0 or 1) and `inputs` numbers of
// 6 significant digits.
[[maybe_unused]] std::string numbers_file(const std::string& name, std::int64_t rows, int inputs) {
  const fs::path path = test_dir() / name;
  std::ofstream out(path);
  out << "y";
  for (int i = 0; i < inputs; ++i) out << ",x" << i;
  out << "\n";
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal;
  char cell[32];
  for (std::int64_t r = 0; r < rows; ++r) {
    out << (random() % 10 < 3 ? "1" : "0");
    for (int i = 0; i < inputs; ++i) {
      std::snprintf(cell, sizeof cell, ",%.6g", normal(random));
      out << cell;
    }
    out << "\n";
  }
  return path.string();
}

[[maybe_unused]] Outcome run_limited(std::int64_t kib, const std::string& args) {
  return shell("ulimit -v " + std::to_string(kib) + "; exec " GX_PROGRAM " " + args);
}

// The peak memory a run tells with --times, in MiB (0 when it does not).
[[maybe_unused]] std::int64_t told_peak(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(", peak ([0-9]+) MiB")) ? std::stoll(m[1].str()) : 0;
}

// At 8 workers: a file of 506 rows of 14 numbers (the housing data's shape)
// under 200 MiB, as every run does under twice its peak and 100 MiB more,
// and a file large enough that its cells take an arena of huge pages.
// Before, every thread reserved 8 MiB of stack and 64 MiB of malloc arena,
// and the arena of the cells 8 bytes of address space per byte of file: a
// run of 10 MiB needed 700 MiB of address space.
TEST(AddressSpace, ARunNeedsTwiceItsPeakAnd100MiB) {
#ifdef GX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit a limit on the address space";
#else
  struct Case {
    const char* what;
    std::string args;
    std::int64_t fixed_kib;  // a limit of its own, besides the rule's
    int runs;
  };
  const std::string small = numbers_file("housing_shape.csv", 506, 13);
  const std::string large = numbers_file("large.csv", 300000, 8);
  const Case cases[] = {
      {"506 rows, a regression tree", small + " --target x0 --workers 8", 200 * 1024, 5},
      {"506 rows, a class tree written out", small + " --target y --class y --workers 8 --out " +
                                                 (test_dir() / "small_out").string(),
       200 * 1024, 2},
      {"300000 rows, depth 10 over 256 bins", large + " --target y --class y --workers 8 --bins 256 --max-depth 10",
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome free_run = shell(GX_PROGRAM " run " + c.args + " --times");
    ASSERT_EQ(free_run.code, 0) << free_run.out;
    const std::int64_t peak = told_peak(free_run.out);
    ASSERT_GT(peak, 0) << free_run.out;
    const std::int64_t rule_kib = (2 * peak + 100) * 1024;
    for (const std::int64_t kib : {rule_kib, c.fixed_kib}) {
      if (kib == 0) continue;
      for (int i = 0; i < c.runs; ++i) {
        const Outcome r = run_limited(kib, "run " + c.args);
        ASSERT_EQ(r.code, 0) << "under " << kib << " KiB (peak " << peak << " MiB):\n" << r.out;
      }
    }
  }
#endif
}

}  // namespace
