// Which subtree a pruning by a metric keeps, as a user meets it: judged on
// validation rows an overfit tree is cut back to the subtree of the least
// measure in its pruning sequence, without them the average-gain stop test
// stays; a stop test whose scale is 0 says so; lift keeps the subtree of the
// greatest lift, and says so where lift has no value; a peer's choice along
// its cost-complexity path is matched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program.h"

namespace {

using program_test::Outcome;
using program_test::run;

std::filesystem::path test_dir() { return program_test::own_dir("gxgrove_prune_choice_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kData = GX_SOURCE_DIR "/tests/app/data/";
// scikit-learn's diabetes data (interval target y) and R's Pima data (class
// target type), each with its validation rows in the column part
// (tools/prune_validation_peer.py, tools/export_pima.R).
const std::string kDiabetes = kData + "diabetes_part.csv --target y";
const std::string kPima = kData + "pima_part.csv --target type";
const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A result table's cells by column name, its numbers read back (an empty
// cell, a missing number, as NaN).
struct Table {
  std::map<std::string, std::vector<double>> columns;
  std::size_t rows = 0;

  const std::vector<double>& operator[](const std::string& name) const {
    static const std::vector<double> none;
    const auto c = columns.find(name);
    return c != columns.end() ? c->second : none;
  }
};

// The tables' lines end in CR LF.
bool next_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (line.ends_with('\r')) line.pop_back();
  return true;
}

Table read_table(const std::filesystem::path& p) {
  std::istringstream lines(read_file(p));
  std::string line;
  std::vector<std::string> names;
  Table t;
  if (!next_line(lines, line)) return t;
  std::istringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  while (next_line(lines, line)) {
    std::istringstream cells(line + ",");
    std::size_t c = 0;
    for (std::string cell; c < names.size() && std::getline(cells, cell, ','); ++c) {
      t.columns[names[c]].push_back(cell.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                 : std::stod(cell));
    }
    ++t.rows;
  }
  return t;
}

// The leaves of "pruned: 218 -> 21 leaves, ..." (-1 when the line is not
// there): the grown tree's and the final subtree's.
std::pair<long, long> pruned_leaves(const std::string& out) {
  const std::size_t at = out.find("\npruned: ");
  if (at == std::string::npos) return {-1, -1};
  std::istringstream words(out.substr(at + 9));
  long grown = -1, kept = -1;
  std::string arrow;
  words >> grown >> arrow >> kept;
  return {grown, kept};
}

// A run with --out into a folder of its own, and its pruning sequence
// (table 6: a row per subtree, the final one marked).
struct Pruned {
  Outcome outcome;
  Table sequence;
};

Pruned run_pruned(const std::string& name, const std::string& args) {
  const auto dir = test_dir() / name;
  std::filesystem::remove_all(dir);
  Pruned p{run("run " + args + " --tables --out " + dir.string()), {}};
  p.sequence = read_table(dir / "tables" / "06-sequence-valid.csv");
  return p;
}

// The row of the final subtree in the sequence; -1 when none is marked.
long final_row(const Table& sequence) {
  const std::vector<double>& final = sequence["FinalSubtree"];
  for (std::size_t r = 0; r < final.size(); ++r) {
    if (final[r] == 1.0) return static_cast<long>(r);
  }
  return -1;
}

// The best value of a measure over the sequence (the least, or with
// `greatest` the greatest), and the fewest leaves of a subtree that has it
// (a relative 1e-12 apart: the sums of two subtrees come in other orders).
struct Best {
  double value = std::numeric_limits<double>::quiet_NaN();
  double leaves = 0.0;
};

Best best_of(const Table& sequence, const std::string& measure, bool greatest) {
  const std::vector<double>& values = sequence[measure];
  const std::vector<double>& leaves = sequence["NumLeaves"];
  Best b;
  for (const double v : values) {
    if (!std::isnan(v) && (std::isnan(b.value) || (greatest ? v > b.value : v < b.value))) b.value = v;
  }
  b.leaves = std::numeric_limits<double>::max();
  for (std::size_t r = 0; r < values.size() && r < leaves.size(); ++r) {
    if (std::fabs(values[r] - b.value) <= 1e-12 * std::fabs(b.value)) b.leaves = std::min(b.leaves, leaves[r]);
  }
  return b;
}

// Judged on validation rows, a pruning by ASE or misclassification at the
// program's defaults keeps the subtree of the least validation measure in
// its sequence (the fewest leaves among equals), below the grown tree's:
// the trees grown here fit their training rows' noise. The first case is a
// tree that does worse on its validation rows than its root (a stop test
// would keep it whole).
TEST(PruneChoice, ValidationRowsKeepTheSubtreeOfTheLeastMeasure) {
  struct Case {
    const char* name;
    std::string args;
    const char* measure;
  };
  const Case cases[] = {
      {"diabetes3", kDiabetes + " --role part --prune ase --max-branches 3 --bins 10", "ValidASE"},
      {"diabetes", kDiabetes + " --role part --prune ase --bins 10", "ValidASE"},
      {"pima_misc", kPima + " --role part --prune misc --bins 10", "ValidMiscRate"},
      {"pima_ase", kPima + " --role part --prune ase --bins 10", "ValidASE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pruned p = run_pruned(c.name, c.args);
    ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
    const Table& s = p.sequence;
    const long final = final_row(s);
    ASSERT_GE(final, 0) << p.outcome.out;
    const std::vector<double>& measure = s[c.measure];
    const std::vector<double>& leaves = s["NumLeaves"];
    ASSERT_EQ(measure.size(), s.rows);
    const Best least = best_of(s, c.measure, false);
    EXPECT_NEAR(measure[static_cast<std::size_t>(final)], least.value, 1e-12 * least.value);
    EXPECT_EQ(leaves[static_cast<std::size_t>(final)], least.leaves);
    // The first row is the grown tree.
    EXPECT_LT(least.value, measure[0]);
    const auto [grown, kept] = pruned_leaves(p.outcome.out);
    EXPECT_EQ(grown, static_cast<long>(leaves[0])) << p.outcome.out;
    EXPECT_EQ(kept, static_cast<long>(least.leaves)) << p.outcome.out;
  }
}

// Without validation rows the pruning stops by the average-gain stop test
// as before: the defaults give what the stop test given in full (operator
// 1, prune value 0.25, the method's own measure) gives.
TEST(PruneChoice, WithoutValidationRowsTheStopTestStays) {
  struct Case {
    const char* name;
    std::string args;
    const char* explicit_test;
  };
  const Case cases[] = {
      {"diabetes", kDiabetes + " --inputs age,sex,bmi,bp,s1,s2,s3,s4,s5,s6 --prune ase --bins 10",
       " --measure ase --operator 1 --prune-value 0.25"},
      {"pima", kPima + " --inputs npreg,glu,bp,skin,bmi,ped,age --prune misc --bins 10",
       " --measure misc --operator 1 --prune-value 0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pruned defaults = run_pruned(std::string(c.name) + "_defaults", c.args);
    const Pruned given = run_pruned(std::string(c.name) + "_given", c.args + c.explicit_test);
    ASSERT_EQ(defaults.outcome.code, 0) << defaults.outcome.out;
    ASSERT_EQ(given.outcome.code, 0) << given.outcome.out;
    // The same lines but the one naming the folder written.
    const auto printed = [](const std::string& out) { return out.substr(0, out.find("\nwritten: ")); };
    EXPECT_EQ(printed(defaults.outcome.out), printed(given.outcome.out));
    EXPECT_FALSE(defaults.sequence.columns.empty());
    EXPECT_EQ(defaults.sequence.columns, given.sequence.columns);
    const auto [grown, kept] = pruned_leaves(defaults.outcome.out);
    EXPECT_LT(kept, grown) << defaults.outcome.out;
  }
}

// A stop test the user gives meets a scale of 0 where the grown tree does
// no better than its root on the validation rows: the pruning line says so
// (whatever it removed). Where the scale is not 0 the line has no such note.
TEST(PruneChoice, AStopTestOfScaleZeroIsTold) {
  const std::string told = " (the grown tree does no better than its root on the validation rows: its "
                           "average gain per leaf is 0, and the stop test compares each collapse with 0)\n";
  const std::string overfit = kDiabetes + " --role part --prune ase --max-branches 3 --bins 10";
  for (const char* op : {"1", "4"}) {
    SCOPED_TRACE(op);
    const Pruned p = run_pruned(std::string("zero") + op, overfit + " --operator " + op);
    ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
    const std::vector<double>& ase = p.sequence["ValidASE"];
    ASSERT_GE(ase.size(), 2u);
    // The grown tree (first row) against its root (last row).
    ASSERT_GE(ase.front(), ase.back());
    EXPECT_EQ(p.sequence["RefSlope"].front(), 0.0);
    const auto [grown, kept] = pruned_leaves(p.outcome.out);
    const std::string line = "\npruned: " + std::to_string(grown) + " -> " + std::to_string(kept) + " leaves, " +
                             (grown == kept ? std::string("nothing removed") : std::to_string(grown - kept) + " removed") +
                             told;
    EXPECT_NE(p.outcome.out.find(line), std::string::npos) << p.outcome.out;
  }
  // Operator 1 keeps the grown tree: its first collapse costs nothing.
  const Outcome whole = run("run " + overfit + " --operator 1");
  EXPECT_EQ(pruned_leaves(whole.out).first, pruned_leaves(whole.out).second) << whole.out;
  const Outcome gains = run("run " + kPima + " --role part --prune misc --bins 10 --operator 1");
  ASSERT_EQ(gains.code, 0) << gains.out;
  EXPECT_EQ(gains.out.find("does no better than its root"), std::string::npos) << gains.out;
}

// A prune value of 0 makes every reference slope 0 by itself: no note of a
// scale of 0 where the grown tree does better than its root (on the
// validation rows, and on the training rows alone).
TEST(PruneChoice, APruneValueOfZeroIsNoScaleOfZero) {
  struct Case {
    const char* name;
    const char* rows;
    const char* column;  // the misclassification on the judging rows
  };
  for (const Case& c : {Case{"validation", " --role part", "ValidMiscRate"},
                        Case{"training", " --inputs npreg,glu,bp,skin,bmi,ped,age", "MiscRate"}}) {
    SCOPED_TRACE(c.name);
    const Pruned p = run_pruned(std::string("value0_") + c.name,
                                kPima + c.rows + " --prune misc --bins 10 --operator 1 --prune-value 0");
    ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
    const std::vector<double>& misc = p.sequence[c.column];
    ASSERT_GE(misc.size(), 2u);
    // The grown tree (first row) does better than its root (last row).
    ASSERT_LT(misc.front(), misc.back());
    ASSERT_NE(p.outcome.out.find("\npruned: "), std::string::npos) << p.outcome.out;
    EXPECT_EQ(p.outcome.out.find("does no better than its root"), std::string::npos) << p.outcome.out;
  }
}

// A tree of one split pruned by RSS without validation rows: the subtree of
// the least RSS on the training rows with a penalty per leaf (the prune
// value times the grown tree's RSS per leaf), which a split of a small
// effect in noise does not pay for and one of a large effect does. 300
// rows, y = N(0, 1) + effect [x > 0.5].
TEST(PruneChoice, AOneSplitTreePaysItsPenaltyPerLeaf) {
  // Normal deviates by Box and Muller from a fixed stream.
  std::mt19937_64 bits(17);
  const auto uniform = [&bits] { return (static_cast<double>(bits() >> 11) + 0.5) * 0x1p-53; };
  std::vector<double> x, noise;
  for (int i = 0; i < 300; ++i) {
    x.push_back(uniform());
    const double u = uniform(), v = uniform();
    noise.push_back(std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.141592653589793 * v));
  }
  struct Case {
    const char* name;
    double effect;
    long kept;
  };
  for (const Case& c : {Case{"small", 0.05, 1}, Case{"large", 3.0, 2}}) {
    SCOPED_TRACE(c.name);
    std::string text = "x,y\n";
    char line[64];
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::snprintf(line, sizeof line, "%.17g,%.17g\n", x[i], noise[i] + (x[i] > 0.5 ? c.effect : 0.0));
      text += line;
    }
    const auto file = test_dir() / (std::string("one_split_") + c.name + ".csv");
    std::ofstream(file, std::ios::binary) << text;
    const Outcome r = run("run " + file.string() + " --target y --max-depth 1 --prune rss --bins 10");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(pruned_leaves(r.out), std::make_pair(2L, c.kept)) << r.out;
  }
}

// Lift keeps the subtree of the greatest lift at the lift depth on the
// judging rows (the fewest leaves among equals), never the root where a
// subtree does better: on the survey's validation rows, and on its training
// rows alone.
TEST(PruneChoice, LiftKeepsTheSubtreeOfTheGreatestLift) {
  struct Case {
    const char* name;
    std::string args;
    const char* lift;
  };
  const Case cases[] = {
      {"validation", " --validation 0.3 --workers 2", "ValidLift"},
      {"training", " --workers 2", "Lift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pruned p = run_pruned(std::string("lift_") + c.name,
                                kSurvey + " --target Sex --prune lift --bins 10" + c.args);
    ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
    const long final = final_row(p.sequence);
    ASSERT_GE(final, 0) << p.outcome.out;
    const Best greatest = best_of(p.sequence, c.lift, true);
    const std::vector<double>& leaves = p.sequence["NumLeaves"];
    EXPECT_NEAR(p.sequence[c.lift][static_cast<std::size_t>(final)], greatest.value, 1e-12 * greatest.value);
    EXPECT_EQ(leaves[static_cast<std::size_t>(final)], greatest.leaves);
    EXPECT_GT(greatest.value, p.sequence[c.lift].back());  // the root's
    EXPECT_GT(leaves[static_cast<std::size_t>(final)], 1.0);
    EXPECT_EQ(pruned_leaves(p.outcome.out).second, static_cast<long>(greatest.leaves)) << p.outcome.out;
  }
}

// Lift where the validation rows hold no row of the event level (Female):
// no subtree has a lift there. The run says so on the pruning line and
// keeps the grown tree, never the root in silence.
TEST(PruneChoice, LiftWithoutEventRowsKeepsTheGrownTreeAndSaysSo) {
  std::istringstream survey(read_file(kSurvey));
  std::string line;
  std::getline(survey, line);
  std::string text = line + ",part\n";
  for (int row = 0; std::getline(survey, line); ++row) {
    const bool male = line.starts_with("\"Male\"");
    text += line + (male && row % 3 == 0 ? ",1\n" : ",0\n");
  }
  const auto file = test_dir() / "no_event.csv";
  std::ofstream(file, std::ios::binary) << text;
  const Pruned p = run_pruned("no_event", file.string() + " --target Sex --role part --prune lift --bins 10");
  ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
  const auto [grown, kept] = pruned_leaves(p.outcome.out);
  EXPECT_GT(grown, 1) << p.outcome.out;
  EXPECT_EQ(kept, grown) << p.outcome.out;
  EXPECT_NE(p.outcome.out.find(" leaves, nothing removed (lift has no value on the validation rows, which hold "
                               "no rows of the event level: the grown tree is kept)\n"),
            std::string::npos)
      << p.outcome.out;
  EXPECT_EQ(final_row(p.sequence), 0);
}

// Validation rows asked for by the role column, whose rows all lack the
// target: the model has none, and the pruning line says how the subtree was
// chosen instead (on the training rows, with a penalty per leaf).
TEST(PruneChoice, ValidationRowsThatTheModelLacksAreTold) {
  std::istringstream diabetes(read_file(kData + "diabetes_part.csv"));
  std::string line;
  next_line(diabetes, line);
  std::string text = line + "\n";
  while (next_line(diabetes, line)) {
    // Validation rows (part 1) lose their target, the column before part.
    if (line.ends_with(",1")) {
      const std::size_t target = line.rfind(',', line.size() - 3);
      line = line.substr(0, target + 1) + ",1";
    }
    text += line + "\n";
  }
  const auto file = test_dir() / "no_valid_target.csv";
  std::ofstream(file, std::ios::binary) << text;
  const Outcome r = run("run " + file.string() + " --target y --role part --prune ase --bins 10");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("\n1      validation"), std::string::npos) << r.out;  // no validation row
  EXPECT_NE(r.out.find(" removed (no validation rows: the subtree of the least ASE on the training rows with a "
                       "penalty per leaf)\n"),
            std::string::npos)
      << r.out;
}

// The peer: scikit-learn grows a tree on the diabetes data's training rows
// and prunes it along its cost-complexity path; the validation rows choose
// the subtree of the least error (tests/app/data/diabetes_peer.txt,
// tools/prune_validation_peer.py). The subtree this program keeps at its
// defaults, from a tree grown with a bin for nearly every value as the
// peer's, does no worse on the validation rows by more than 2 %.
TEST(PruneChoice, NoWorseThanThePeersChoiceOnItsPath) {
  std::istringstream peer(read_file(kData + "diabetes_peer.txt"));
  double peer_error = -1.0;
  long peer_leaves = 0;
  for (std::string line; std::getline(peer, line);) {
    std::istringstream words(line);
    std::string kind;
    double alpha = 0.0;
    words >> kind;
    if (kind == "chosen") words >> alpha >> peer_leaves >> peer_error;
  }
  ASSERT_GT(peer_error, 0.0);
  ASSERT_GT(peer_leaves, 1);
  const Pruned p = run_pruned("peer", kDiabetes + " --role part --prune ase --bins 256");
  ASSERT_EQ(p.outcome.code, 0) << p.outcome.out;
  const long final = final_row(p.sequence);
  ASSERT_GE(final, 0);
  const double ours = p.sequence["ValidASE"][static_cast<std::size_t>(final)];
  EXPECT_LE(ours, 1.02 * peer_error) << "peer " << peer_error << " with " << peer_leaves << " leaves";
}

}  // namespace
