// Levels and statistics of the survey columns against R's own reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "host/csv.h"
#include "host/data_levels.h"

namespace {

struct Reference {
  std::map<std::string, std::vector<std::string>> levels;
  std::map<std::string, std::map<std::string, double>> stats;
  std::map<std::string, std::int64_t> missing;
};

Reference read_reference() {
  Reference ref;
  std::ifstream in(GX_SOURCE_DIR "/tests/app/data/survey_reference.csv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("column,", 0) == 0) {
      continue;
    }
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string part;
    for (int i = 0; i < 3 && std::getline(s, part, ','); ++i) {
      f.push_back(part);
    }
    std::getline(s, part);
    f.push_back(part);
    ref.missing[f[0]] = std::stoll(f[2]);
    if (f[1] == "level") {
      ref.levels[f[0]].push_back(f[3]);
    } else {
      ref.stats[f[0]][f[1]] = std::stod(f[3]);
    }
  }
  return ref;
}

TEST(SurveyLevels, MatchRLevelsMissingCountsAndStatistics) {
  host::CsvTable table;
  host::CsvError error;
  ASSERT_TRUE(host::read_csv_file(GX_SOURCE_DIR "/examples/survey.csv", table, error));
  const Reference ref = read_reference();
  ASSERT_EQ(ref.missing.size(), 12u);
  for (const host::CsvColumn& column : table.columns) {
    SCOPED_TRACE(column.name);
    EXPECT_EQ(column.missing_count, ref.missing.at(column.name));
    if (ref.levels.count(column.name) != 0) {
      ASSERT_FALSE(column.numeric);
      host::ColumnLevels levels;
      host::build_levels(column, levels);
      const auto& expected = ref.levels.at(column.name);
      const std::size_t offset = column.missing_count > 0 ? 1 : 0;
      ASSERT_EQ(levels.level_count(), static_cast<std::int32_t>(expected.size() + offset));
      if (offset == 1) {
        EXPECT_EQ(levels.text(0), "");  // the missing level comes first
        EXPECT_EQ(levels.counts[0], column.missing_count);
      }
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto level = static_cast<std::int32_t>(i + offset);
        EXPECT_EQ(levels.text(level), expected[i]);
        // Narrow levels are blank-padded to the common width.
        EXPECT_EQ(static_cast<std::int32_t>(std::strlen(levels.entries[i + offset].text)), levels.width);
      }
      std::int64_t total = 0;
      for (auto c : levels.counts) {
        total += c;
      }
      EXPECT_EQ(total, 237);
      EXPECT_EQ(levels.record.level_count, levels.level_count());
    } else {
      ASSERT_TRUE(column.numeric);
      host::ColumnStats stats;
      host::build_stats(column, stats);
      const auto& s = ref.stats.at(column.name);
      const char* names[] = {"min", "max", "mean", "sd"};
      for (int i = 0; i < 4; ++i) {
        const double want = s.at(names[i]);
        EXPECT_LE(std::fabs(stats.record.stats[i] - want), 1e-12 * std::fabs(want)) << names[i];
      }
    }
  }
}

host::CsvTable read(std::string_view text) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::parse_csv(text, "t.csv", table, error)) << error.message;
  return table;
}

TEST(ColumnLevelsTest, NumbersSortNumericallyAndIntegersGiveValues) {
  const auto table = read("n,f\n10,1.5\n9,\n10,0.25\n,1.5\n");
  host::ColumnLevels n;
  host::build_levels(table.columns[0], n);
  ASSERT_EQ(n.level_count(), 3);  // missing, 9, 10
  EXPECT_EQ(n.text(0), ".");
  EXPECT_EQ(n.text(1), "9");
  EXPECT_EQ(n.text(2), "10");
  EXPECT_EQ(n.values[1], 9);
  EXPECT_EQ(n.values[2], 10);
  EXPECT_EQ(n.row_level, (std::vector<std::int32_t>{2, 1, 2, 0}));
  host::ColumnLevels f;
  host::build_levels(table.columns[1], f);
  ASSERT_EQ(f.level_count(), 3);  // missing, 0.25, 1.5
  EXPECT_EQ(f.values[1], 1);      // not all integers: the indexes
  EXPECT_EQ(f.values[2], 2);
}

// The engine tells the levels of a number apart by the number's label.
TEST(ColumnLevelsTest, NumbersWithTheSameLabelAreOneLevel) {
  const auto table = read("a,z\n1.00000000001,-0\n1.00000000002,0\n3,0.0\n1.00000000002,-1e-400\n");
  host::ColumnLevels a;
  host::build_levels(table.columns[0], a);
  ASSERT_EQ(a.level_count(), 2);
  EXPECT_EQ(a.text(0), "1");
  EXPECT_EQ(a.counts[0], 3);
  EXPECT_EQ(a.text(1), "3");
  EXPECT_EQ(a.values, (std::vector<std::int64_t>{1, 3}));
  host::ColumnLevels z;
  host::build_levels(table.columns[1], z);
  ASSERT_EQ(z.level_count(), 1);
  EXPECT_EQ(z.text(0), "0");
  EXPECT_EQ(z.counts[0], 4);
}

TEST(ColumnLevelsTest, TextLevelsAreHeldOnceAndReadableToTheirWidth) {
  // One long value among many short ones costs its own bytes, not the
  // long width for every level.
  std::string text = "t\n";
  for (int r = 0; r < 2000; ++r) text += "v" + std::to_string(r) + "\n";
  text += std::string(20000, 'L') + "\n\nv0\n";  // the blank line is a missing value
  const auto table = read(text);
  const host::CsvColumn& t = table.columns[0];
  EXPECT_EQ(t.width, 20000u);
  EXPECT_LT(t.bytes(), 3 * 20000 + 2000 * 24 + 8 * (std::int64_t{1} << 18));
  host::ColumnLevels levels;
  host::build_levels(t, levels);
  ASSERT_EQ(levels.level_count(), 2002);  // missing, the long one, 2000 short ones
  EXPECT_EQ(levels.width, 20000);
  EXPECT_EQ(levels.counts[0], 1);
  // A reader may take the formatted width from any level; the bytes after
  // a level's zero byte belong to the column.
  std::size_t sum = 0;
  for (std::int32_t i = 0; i < levels.level_count(); ++i) {
    const char* level = levels.entries[static_cast<std::size_t>(i)].text;
    for (std::int32_t k = 0; k < levels.width; ++k) sum += static_cast<unsigned char>(level[k]);
  }
  EXPECT_GT(sum, 0u);
}

TEST(ColumnStatsTest, NoOverflowNoCancellation) {
  struct Case {
    const char* values;
    double min, max, mean, sd;  // NaN: the missing value
  };
  const double kNone = std::nan("");
  const Case cases[] = {
      {"1e308\n1e308\n", 1e308, 1e308, 1e308, 0},
      {"1e200\n-1e200\n1e200\n", -1e200, 1e200, 1e200 / 3, 1.1547005383792515e200},
      // The deviation of the largest numbers is beyond every double.
      {"-1.7976931348623157e308\n1.7976931348623157e308\n", -1.7976931348623157e308,
       1.7976931348623157e308, 0, std::numeric_limits<double>::infinity()},
      // Far from 0: the squares of the values would cancel.
      {"1000000000000000.125\n1000000000000000.25\n1000000000000000.375\n", 1000000000000000.125,
       1000000000000000.375, 1000000000000000.25, 0.125},
      // Near 0: the squares of the deviations would underflow.
      {"1e-300\n3e-300\n", 1e-300, 3e-300, 2e-300, 1.4142135623730951e-300},
      {"7\n", 7, 7, 7, kNone},
      {".\n\n  \n", kNone, kNone, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const auto table = read(std::string("x\n") + c.values);
    ASSERT_TRUE(table.columns[0].numeric);
    host::ColumnStats stats;
    host::build_stats(table.columns[0], stats);
    const double want[] = {c.min, c.max, c.mean, c.sd};
    for (int i = 0; i < 4; ++i) {
      const double got = stats.record.stats[i];
      if (std::isnan(want[i])) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), 0xffffd10000000000ull) << i;
      } else if (!std::isfinite(want[i])) {
        EXPECT_EQ(got, want[i]) << i;
      } else {
        EXPECT_LE(std::fabs(got - want[i]), 1e-15 * std::fabs(want[i])) << i << " " << got;
      }
    }
  }
}

}  // namespace

namespace {

// The statistics as they were made before the first pass took the sum too:
// the range and count, then the scaled values summed in their own pass,
// then the deviations.
std::array<double, 4> stats_in_three_passes(const std::vector<double>& values) {
  const double missing = std::bit_cast<double>(0xffffd10000000000ull);
  std::array<double, 4> out = {missing, missing, missing, missing};
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const auto n = static_cast<std::int64_t>(values.size());
  if (n == 0) return out;
  out[0] = lo;
  out[1] = hi;
  int exponent = 0;
  std::frexp(std::max(std::fabs(lo), std::fabs(hi)), &exponent);
  const double scale = std::ldexp(1.0, std::clamp(-exponent, -1022, 1022));
  double sum = 0;
  for (double v : values) sum += v * scale;
  const double mean = sum / static_cast<double>(n);
  out[2] = std::clamp(mean / scale, lo, hi);
  if (n < 2) return out;
  double squares = 0, deviations = 0;
  for (double v : values) {
    const double d = v * scale - mean;
    squares += d * d;
    deviations += d;
  }
  const double variance =
      (squares - deviations * deviations / static_cast<double>(n)) / static_cast<double>(n - 1);
  out[3] = std::sqrt(std::max(variance, 0.0)) / scale;
  return out;
}

}  // namespace

// The first pass sums the values themselves and scales the sum once where
// that is the scaled values' sum bit for bit; columns whose values or sums
// would leave the normal numbers (tiny values, values near the largest
// double, magnitudes far apart) take the separate pass. Every statistic is
// the same as the separate pass gives, bit for bit.
TEST(ColumnStatsTest, OnePassSumIsTheScaledSumBitForBit) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto many = [&](double magnitude, int count) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) v.push_back(u(rng) * magnitude);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<double> values;
  };
  std::vector<Case> cases = {
      {"ordinary numbers", many(1000.0, 5000)},
      {"numbers below 1", many(1e-3, 5000)},
      {"large numbers", many(1e250, 3000)},
      {"near the largest double", many(1e307, 3000)},
      {"tiny numbers", many(1e-300, 3000)},
      {"subnormal numbers", {4.9e-324, 1e-310, -2e-320, 3e-315}},
      {"magnitudes far apart", {1e300, 1e-300, -3e200, 7.0, 1e-310}},
      {"zeros of both signs", {0.0, -0.0, 0.0, -0.0}},
      {"one value", {42.5}},
      {"values that cancel", {1e16, 1.0, -1e16, 1.0, 3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "x\n";
    char number[40];
    for (double v : c.values) {
      std::snprintf(number, sizeof number, "%.17g\n", v);
      text += number;
    }
    const auto table = read(text);
    ASSERT_TRUE(table.columns[0].numeric);
    std::vector<double> read_back;
    for (std::int64_t r = 0; r < table.columns[0].rows(); ++r) read_back.push_back(table.columns[0].number(r));
    host::ColumnStats stats;
    host::build_stats(table.columns[0], stats);
    const std::array<double, 4> want = stats_in_three_passes(read_back);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(stats.record.stats[i]), std::bit_cast<std::uint64_t>(want[i]))
          << i << ": " << stats.record.stats[i] << " against " << want[i];
    }
  }
}
