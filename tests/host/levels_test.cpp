// Levels and statistics of the survey columns against R's own reading.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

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

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') {
    s.pop_back();
  }
  return s;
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
      ASSERT_EQ(levels.texts.size(), expected.size() + offset);
      if (offset == 1) {
        EXPECT_EQ(trimmed(levels.texts[0]), "");  // the missing level comes first
        EXPECT_EQ(levels.counts[0], column.missing_count);
      }
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(trimmed(levels.texts[i + offset]), expected[i]);
        EXPECT_EQ(static_cast<std::int32_t>(levels.texts[i + offset].size()), levels.width);
      }
      std::int64_t total = 0;
      for (auto c : levels.counts) {
        total += c;
      }
      EXPECT_EQ(total, 237);
      EXPECT_EQ(levels.record.level_count, static_cast<std::int32_t>(levels.texts.size()));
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

TEST(ColumnLevelsTest, NumbersSortNumericallyAndIntegersGiveValues) {
  host::CsvTable table;
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv("n,f\n10,1.5\n9,\n10,0.25\n,1.5\n", "t.csv", table, error));
  host::ColumnLevels n;
  host::build_levels(table.columns[0], n);
  ASSERT_EQ(n.texts.size(), 3u);  // missing, 9, 10
  EXPECT_EQ(trimmed(n.texts[1]), "9");
  EXPECT_EQ(trimmed(n.texts[2]), "10");
  EXPECT_EQ(n.values[1], 9);
  EXPECT_EQ(n.values[2], 10);
  EXPECT_EQ(n.row_level, (std::vector<std::int32_t>{2, 1, 2, 0}));
  host::ColumnLevels f;
  host::build_levels(table.columns[1], f);
  ASSERT_EQ(f.texts.size(), 3u);  // missing, 0.25, 1.5
  EXPECT_EQ(f.values[1], 1);      // not all integers: the indexes
  EXPECT_EQ(f.values[2], 2);
}

}  // namespace
