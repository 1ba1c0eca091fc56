// Weights and interval targets in any unit, as a user's files hold them:
// the program grows the tree of a middle unit, with the same statistics, or
// refuses the run in one line that names the column, before it writes any
// result. Never another tree with exit 0.
//
// Built twice: as test_app_scale every run is local; as test_app_scale_grid
// (GX_SCALE_GRID) every case runs on a grid of two ranks and is held
// against the local run of the middle unit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program.h"

namespace {

using program_test::Outcome;
using program_test::run;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_scale_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kData = GX_SOURCE_DIR "/tests/app/data/";

#ifdef GX_SCALE_GRID
const std::string kWhere = " --grid 2 --workers 2";
#else
const std::string kWhere = " --workers 2";
#endif

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A number of a result file; NaN for an empty (missing) or unreadable one.
double number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return text.empty() || *end != '\0' ? std::nan("") : v;
}

// The fields of a CSV line (no quoted fields here; the line end, CRLF or
// LF, dropped).
std::vector<std::string> split(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// How the values of one column are written in another unit.
struct Unit {
  std::string name;    // for the files and the trace
  double factor;       // the unit's size against the file's
  std::string suffix;  // appended to every value: the exact decimal ("2e-1")
  bool halve = false;  // instead: the value (a whole number) halved, exactly
};

Unit power_of_ten(int k) {
  return {"1e" + std::to_string(k), std::pow(10.0, k), "e" + std::to_string(k)};
}

// The fixture with every value of `column` in `unit`.
std::string in_unit(const std::string& fixture, const std::string& column, const Unit& unit) {
  std::istringstream in(read_file(kData + fixture));
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = split(line);
  std::size_t at = 0;
  while (at < header.size() && header[at] != column) ++at;
  EXPECT_LT(at, header.size()) << column;
  std::string text = line + "\n";
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split(line);
    std::string& v = fields[at];
    if (unit.halve) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", std::stod(v) / 2.0);
      v = buf;
    } else {
      v += unit.suffix;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? "," : "") + fields[i];
    text += "\n";
  }
  return text;
}

// What a run gave: its exit and output, and when it grew a tree, each
// scored row's leaf and predictions and the training statistics of the
// sequence summary by column name.
struct Grown {
  Outcome outcome;
  std::filesystem::path dir;
  std::vector<std::string> leaves;
  std::vector<std::vector<double>> predictions;
  std::vector<std::string> stat_names;
  std::vector<double> stats;
};

void read_results(Grown& g) {
  std::istringstream scored(read_file(g.dir / "scored.csv"));
  std::string line;
  std::getline(scored, line);
  const std::vector<std::string> header = split(line);
  std::size_t leaf = header.size();
  std::vector<std::size_t> p;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "_Leaf_") leaf = i;
    if (header[i].rfind("P_", 0) == 0) p.push_back(i);
  }
  ASSERT_LT(leaf, header.size()) << line;
  while (std::getline(scored, line)) {
    const std::vector<std::string> fields = split(line);
    g.leaves.push_back(fields.at(leaf));
    std::vector<double>& row = g.predictions.emplace_back();
    for (const std::size_t i : p) row.push_back(number(fields.at(i)));
  }
  std::istringstream summary(read_file(g.dir / "tables" / "08-sequence-summary.csv"));
  std::getline(summary, line);
  g.stat_names = split(line);
  std::getline(summary, line);
  const std::vector<std::string> fields = split(line);
  ASSERT_EQ(fields.size(), g.stat_names.size()) << line;
  g.stat_names.erase(g.stat_names.begin());  // DataSet
  for (std::size_t i = 1; i < fields.size(); ++i) g.stats.push_back(number(fields[i]));
}

// A run on `text` (written as NAME.csv) into the folder NAME, or into
// `out` when given (a folder of earlier results).
Grown grow(const std::string& name, const std::string& text, const std::string& settings,
           const std::string& where = kWhere, const std::filesystem::path& out = {}) {
  Grown g;
  const auto file = test_dir() / (name + ".csv");
  std::ofstream(file, std::ios::binary) << text;
  g.dir = out.empty() ? test_dir() / name : out;
  g.outcome = run("run " + file.string() + settings + where + " --out " + g.dir.string());
  if (g.outcome.code == 0) read_results(g);
  return g;
}

bool near(double got, double want) {
  return std::fabs(got - want) <= 1e-12 * std::fabs(want) || (got == 0.0 && want == 0.0);
}

// The same partition (every row's leaf) and predictions, and the same
// statistics; those that are sums of weights times squares (RSS) scaled
// by `weight_factor`, those in the target's squared unit (ASE, RSS of an
// interval target) by `square_factor`.
void expect_same_tree(const Grown& got, const Grown& want, double weight_factor, double square_factor,
                      bool interval) {
  ASSERT_EQ(got.outcome.code, 0) << got.outcome.out;
  ASSERT_EQ(got.leaves.size(), want.leaves.size());
  std::size_t moved = 0;
  for (std::size_t r = 0; r < want.leaves.size(); ++r) moved += got.leaves[r] != want.leaves[r] ? 1 : 0;
  ASSERT_EQ(moved, 0u) << "rows in another leaf\n" << got.outcome.out;
  ASSERT_EQ(got.predictions.size(), want.predictions.size());
  const double p_factor = interval ? std::sqrt(square_factor) : 1.0;
  for (std::size_t r = 0; r < want.predictions.size(); ++r) {
    ASSERT_EQ(got.predictions[r].size(), want.predictions[r].size());
    for (std::size_t k = 0; k < want.predictions[r].size(); ++k) {
      ASSERT_TRUE(near(got.predictions[r][k], want.predictions[r][k] * p_factor))
          << "row " << r << ": " << got.predictions[r][k] << " against " << want.predictions[r][k];
    }
  }
  ASSERT_EQ(got.stat_names, want.stat_names);
  for (std::size_t i = 0; i < want.stats.size(); ++i) {
    const std::string& s = want.stat_names[i];
    double factor = 1.0;
    if (s == "RSS") factor = weight_factor;
    if (interval && (s == "ASE" || s == "RSS")) factor *= square_factor;
    EXPECT_TRUE(near(got.stats[i], want.stats[i] * factor))
        << s << " " << got.stats[i] << " against " << want.stats[i] << " x " << factor << "\n"
        << got.outcome.out;
  }
}

// A refused run: exit 2, one line naming the column, and the folder's
// earlier results as they were.
void expect_refused(const Grown& got, const std::string& names, const std::string& earlier_manifest) {
  EXPECT_EQ(got.outcome.code, 2) << got.outcome.out;
  EXPECT_NE(got.outcome.out.find(names), std::string::npos) << got.outcome.out;
  EXPECT_EQ(got.outcome.out.find('\n'), got.outcome.out.size() - 1) << got.outcome.out;
  EXPECT_TRUE(read_file(got.dir / "manifest.txt") == earlier_manifest) << "the earlier results changed";
}

// A unit and whether the program takes it.
struct UnitCase {
  Unit unit;
  bool taken;
};

// The fixture grown in its own unit, then with `column` (the weights when
// `weights`, else an interval target) in each unit: where the unit is
// taken, the tree and statistics of its own unit; else a refusal naming
// `refused_names`, run into the folder of the own unit's results.
void check_units(const std::string& fixture, const std::string& column, const std::string& settings,
                 bool weights, bool interval, std::size_t least_leaves, const std::vector<UnitCase>& cases) {
  const std::string stem = fixture.substr(0, fixture.find('.')) + "_" + column;
  const Grown base = grow(stem, read_file(kData + fixture), settings, " --workers 2");
  ASSERT_EQ(base.outcome.code, 0) << base.outcome.out;
  ASSERT_GE(std::set<std::string>(base.leaves.begin(), base.leaves.end()).size(), least_leaves)
      << base.outcome.out;
  const std::string manifest = read_file(base.dir / "manifest.txt");
  const std::string names = weights ? "frequency variable " + column : "target variable " + column;
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.unit.name);
    const Grown g = grow(stem + c.unit.name, in_unit(fixture, column, c.unit), settings, kWhere,
                         c.taken ? std::filesystem::path() : base.dir);
    if (!c.taken) {
      expect_refused(g, names, manifest);
    } else if (weights) {
      expect_same_tree(g, base, c.unit.factor, 1.0, interval);
    } else {
      expect_same_tree(g, base, 1.0, c.unit.factor * c.unit.factor, true);
    }
  }
}

UnitCase taken(int k) { return {power_of_ten(k), true}; }
UnitCase refused(int k) { return {power_of_ten(k), false}; }

// Survey and inverse-probability weights are fractions: weights of 1 to 3
// in other units grow the same tree with the same statistics (the shares
// and impurities have no unit; RSS is a sum of weights). A node, a branch
// or a role lighter than 1 is measured like any other. Weights below
// 1e-150, or adding up to more than 1e150 (about 1000 rows here), are
// refused by the weight column's name.
TEST(Scale, WeightsInAnyUnitGrowTheSameTreeOrAreRefused) {
  const std::vector<UnitCase> units = {
      {{"x0.5", 0.5, "", true}, true},
      taken(-1), taken(-2), taken(-6), taken(-100), taken(100), taken(140), refused(-200), refused(148),
  };
  const std::string settings = " --freq w --max-depth 4 --min-branch-weight 0 --bins 10";
  {
    SCOPED_TRACE("class target");
    check_units("pima_weights.csv", "w", " --target type" + settings, true, false, 10, units);
  }
  {
    SCOPED_TRACE("interval target");
    check_units("boston_weights.csv", "w", " --target medv" + settings, true, true, 10, units);
  }
}

// An interval target in other units: the partition of the middle unit
// (every row's leaf) and its statistics in the target's unit, or a refusal
// naming the target. Beyond the range the program takes, the squares of the
// values would be rounded among the numbers below the normal doubles (at
// 1e-165 and below, the tree grew on noise and showed an ASE of 0; numbers
// below about 4.9e-324 read as 0) or pass the largest double.
TEST(Scale, AnIntervalTargetInAnyUnitGrowsTheSameTreeOrIsRefused) {
  check_units("diabetes.csv", "y", " --target y --bins 10", false, true, 30,
              {taken(-100), taken(-130), refused(-150), refused(-160), refused(-165), refused(-200),
               refused(-300), refused(-320), refused(-330), taken(100), taken(140), refused(150),
               refused(152), refused(200)});
}

// Large targets of both signs, whose weighted sum cancels at the root but
// not in the children: every node's sums must stay finite, not the root's.
TEST(Scale, ATargetOfBothSignsIsBoundedInEveryNode) {
  check_units("mixed_sign.csv", "y", " --target y --bins 10", false, true, 20,
              {taken(100), taken(140), refused(150), refused(152)});
}

// One heavy row beside rows of weight 1: the refusal names the weight
// column, whose sum passes what the statistics carry, not the target its
// weight makes large.
TEST(Scale, AHeavyWeightIsRefusedInTheWeightsName) {
  const Grown earlier = grow("diabetes_heavy_base", read_file(kData + "diabetes.csv"),
                             " --target y --max-depth 2 --bins 10", " --workers 2");
  ASSERT_EQ(earlier.outcome.code, 0) << earlier.outcome.out;
  const std::string manifest = read_file(earlier.dir / "manifest.txt");
  std::istringstream in(read_file(kData + "diabetes.csv"));
  std::string line;
  std::getline(in, line);
  std::string text = line + ",w\n";
  for (int i = 0; std::getline(in, line); ++i) text += line + (i == 7 ? ",1e154\n" : ",1\n");
  const Grown g = grow("heavy", text, " --target y --freq w --bins 10", kWhere, earlier.dir);
  expect_refused(g, "frequency variable w", manifest);
  EXPECT_NE(g.outcome.out.find("they add up to 1e+154"), std::string::npos) << g.outcome.out;
}

// Weights within the range taken but too far apart for the exact sums, each
// a step from one that is taken, over 4096 rows: a sum past 2^52 times the
// smallest weight (a row's share of a node would fall below a unit in the
// last place of 1), and a lightest weight that would keep fewer than 40
// bits in sums on the largest's scale (0.5 beside 2^47). Refused in one
// line naming the weight column and the smallest weight.
TEST(Scale, WeightsTooFarApartAreRefusedInTheWeightsName) {
  struct Case {
    const char* name;
    const char* first;  // the first row's weight
    const char* rest;   // every other row's
    const char* says;   // empty: taken
  };
  const Case cases[] = {
      {"a sum 2^51 times the smallest", "1", "549755813888", ""},
      {"a sum 2^53 times the smallest", "1", "2199023255552", "the smallest is 1 and they add up to 9.0"},
      {"2^47 - 1 beside 0.5", "140737488355327", "0.5", ""},
      {"2^47 beside 0.5", "140737488355328", "0.5", "the smallest is 0.5 and they add up to 1.40737e+14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "y,x,w\n";
    for (int i = 0; i < 4096; ++i) {
      text += std::string(i % 3 == 0 ? "a" : "b") + "," + std::to_string(i % 10) + "," + (i == 0 ? c.first : c.rest) +
              "\n";
    }
    const Grown g = grow(std::string("apart_") + (c.says[0] == '\0' ? "taken" : "refused"), text,
                         " --target y --freq w --max-depth 2 --bins 10");
    if (c.says[0] == '\0') {
      EXPECT_EQ(g.outcome.code, 0) << g.outcome.out;
      continue;
    }
    EXPECT_EQ(g.outcome.code, 2) << g.outcome.out;
    EXPECT_NE(g.outcome.out.find("frequency variable w"), std::string::npos) << g.outcome.out;
    EXPECT_NE(g.outcome.out.find(c.says), std::string::npos) << g.outcome.out;
    EXPECT_EQ(g.outcome.out.find('\n'), g.outcome.out.size() - 1) << g.outcome.out;
  }
}

// The help says which sizes the program takes, beside the promise that
// the unit does not matter.
TEST(Scale, TheHelpSaysTheSizesTaken) {
  const Outcome r = run("run --help");
  ASSERT_EQ(r.code, 0);
  for (const char* told : {"whatever the unit within the sizes taken", "size from 1e-135 up",
                           "Weights may be fractions in any unit: each from", "1e-150 up, adding up to at most 1e150"}) {
    EXPECT_NE(r.out.find(told), std::string::npos) << told;
  }
}

// A number too small for a double reads as 0, as the kernel reads it, and
// is told; an input of such numbers grows on.
TEST(Scale, NumbersTooSmallForADoubleAreTold) {
  std::istringstream in(read_file(kData + "diabetes.csv"));
  std::string line;
  std::getline(in, line);
  std::string text = line + "\n";
  for (int i = 0; std::getline(in, line); ++i) {
    text += (i % 100 == 3 ? "1e-400" + line.substr(line.find(',')) : line) + "\n";
  }
  const Grown g = grow("tiny_input", text, " --target y --bins 10");
  ASSERT_EQ(g.outcome.code, 0) << g.outcome.out;
  EXPECT_NE(g.outcome.out.find(": numbers too small for a double (below about 4.9e-324 in size) read as 0: age 5\n"),
            std::string::npos)
      << g.outcome.out;
}

}  // namespace
