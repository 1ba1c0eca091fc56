// The files of one run agree with each other: the scoring code, run by an
// evaluator of its language over the file's rows, assigns every row the
// node, leaf and per-level values that the scored rows hold.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host/csv.h"
#include "host/host.h"
#include "host/scoring_program.h"

namespace {

namespace fs = std::filesystem;

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

// Gives the program's exit code, or -1 when the shell did not exit normally. The shell splits
// args, so a path holding a space would arrive as two arguments.
int run_program(const std::string& args) {
  const std::string command = std::string(GX_PROGRAM) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed read is recorded but does not stop the test, as ASSERT cannot be used in a function
// that returns a value; callers check the rows and columns before using them.
host::CsvTable read_table(const fs::path& p) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::read_csv_file(p.string(), table, error)) << error.message;
  return table;
}

TEST(ResultsAgree, ScoringCodeGivesTheScoredRows) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("gxgrove_agree_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_EQ(run_program("run " + kSurvey + " --target Exer --inputs Fold,Age --code --score --out " +
                        dir.string()),
            0);
  const std::u16string code = host::widen(read_file(dir / "score.code"));
  std::u16string joined;
  // Nothing takes the place of a dropped line feed, so the text on both sides of a break touches.
  for (char16_t c : code) {
    if (c != u'\n') joined.push_back(c);
  }
  // The first argument is ignored and every number is written with six decimals: 31 becomes
  // 31.000000.
  const host::ScoringProgram program(joined, [](const std::u16string&, double v) {
    return host::widen(std::to_string(v));
  });
  ASSERT_EQ(program.error(), "");

  const host::CsvTable data = read_table(kSurvey);
  const host::CsvTable scored = read_table(dir / "scored.csv");
  // The fixed count keeps an empty table from passing with no row compared.
  ASSERT_EQ(scored.rows, 237);
  ASSERT_EQ(data.rows, scored.rows);
  const host::CsvColumn* fold = data.find("Fold");
  const host::CsvColumn* age = data.find("Age");
  ASSERT_TRUE(fold != nullptr && age != nullptr && !fold->numeric && age->numeric);
  // These pointers point into scored.columns, so scored must outlive them unchanged.
  std::vector<const host::CsvColumn*> outputs;
  for (const auto& c : scored.columns) {
    if (c.name == "_Node_" || c.name == "_Leaf_" || c.name.rfind("P_", 0) == 0) outputs.push_back(&c);
  }
  ASSERT_EQ(outputs.size(), 5u);
  for (std::int64_t r = 0; r < data.rows; ++r) {
    std::map<std::u16string, host::ScoreValue> row;
    row[u"Fold"] = host::ScoreValue::of(host::widen(fold->text(r)));
    row[u"Age"] = host::ScoreValue::of(age->is_missing(r) ? host::score_missing_value() : age->number(r));
    const auto got = program.run(row);
    for (const host::CsvColumn* c : outputs) {
      std::u16string key = host::widen(c->name);
      // The results are looked up by upper-case names: _Node_ is sought as _NODE_.
      for (auto& ch : key) {
        if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
      }
      // Stops here on an absent name, since at() below would throw.
      ASSERT_EQ(got.count(key), 1u) << c->name;
      // The code holds each value in full: the scored row's own.
      EXPECT_EQ(got.at(key).number, c->number(r)) << "row " << r << " " << c->name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
