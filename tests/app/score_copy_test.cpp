// What passes through gxgrove score comes out as it went in: every column
// of the file that the code does not write is copied to --out as the
// field's value after CSV unquoting, untrimmed, quoted only where CSV needs
// it, whatever it looks like (account numbers above 2^53, leading zeros,
// texts that read as numbers); the new variables follow. A column that a
// new variable replaces is named in a note; a field that is not UTF-8 or
// longer than a field may be is refused in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "stopped_run.h"

namespace score_copy_test {
namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::read_file;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_score_copy_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string write_file(const std::string& name, const std::string& text) {
  return program_test::write_in(test_dir(), name, text);
}

// A column of the file: its cells as they stand in the file, and the
// fields score --out must hold for them.
struct Column {
  std::string name;
  std::vector<std::string> cells;
  std::vector<std::string> copied;
};

const std::vector<Column> kColumns = {
    {"acct", {"9007199254740993", "9007199254740995", "12345678901234567890", "1e3"},
     {"9007199254740993", "9007199254740995", "12345678901234567890", "1e3"}},
    {"zip", {"00037", "01234", "90210", "00001"}, {"00037", "01234", "90210", "00001"}},
    {"signs", {"+5", "-0", "0x10", "-0.0"}, {"+5", "-0", "0x10", "-0.0"}},
    {"blanks", {"", " ", "  a  ", " 7 "}, {"", " ", "  a  ", " 7 "}},
    {"quoted", {"\"007\"", "\"12\"", "\" 3 \"", "\"\""}, {"007", "12", " 3 ", ""}},
    {"mixed", {"1", "2", "abc", "4.50"}, {"1", "2", "abc", "4.50"}},
    {"big", {"1e400", "1e-400", "inf", "nan"}, {"1e400", "1e-400", "inf", "nan"}},
    // CSV needs quotes for a comma, a quote and a line break; "." and NA
    // keep the quotes they had, which tell a text from a missing value.
    {"needs", {"\"a,b\"", "\"say \"\"hi\"\"\"", "\"two\nlines\"", "\"cr\r\nlf\""},
     {"\"a,b\"", "\"say \"\"hi\"\"\"", "\"two\nlines\"", "\"cr\r\nlf\""}},
    {"missing", {".", "\".\"", "NA", "\"NA\""}, {".", "\".\"", "NA", "\"NA\""}},
    {"utf8", {"caf\xC3\xA9", "\xE2\x82\xAC" "5", "\"\xF0\x9F\x99\x82,\"", "x"},
     {"caf\xC3\xA9", "\xE2\x82\xAC" "5", "\"\xF0\x9F\x99\x82,\"", "x"}},
};

// A file of the columns above and the model's x and y, `repeat` times over.
std::string file_of(int repeat) {
  std::string text;
  for (const Column& c : kColumns) text += c.name + ",";
  text += "x,y\n";
  for (int k = 0; k < repeat; ++k) {
    for (std::size_t r = 0; r < 4; ++r) {
      for (const Column& c : kColumns) text += c.cells[r] + ",";
      text += std::to_string(r + 1) + "," + (r % 2 == 0 ? "a" : "b") + "\n";
    }
  }
  return text;
}

// The code of a tree of y over x.
std::string code_of(const std::string& file) {
  const fs::path dir = test_dir() / "model";
  const Outcome r = run("run " + file + " --target y --inputs x --min-branch-weight 0 --workers 2 --out " +
                        dir.string() + " --code");
  EXPECT_EQ(r.code, 0) << r.out;
  return (dir / "score.code").string();
}

// Whether every row of `scored` begins with the copied fields of the file's
// row (then x and y, then the new variables).
void expect_copied(const std::string& scored, int repeat) {
  std::size_t at = scored.find("\r\n");
  ASSERT_NE(at, std::string::npos);
  std::string header;
  for (const Column& c : kColumns) header += c.name + ",";
  EXPECT_EQ(scored.substr(0, at), header + "x,y,_Node_,_Leaf_,_WARN_,P_ya,P_yb");
  at += 2;
  for (int k = 0; k < repeat; ++k) {
    for (std::size_t r = 0; r < 4; ++r) {
      std::string row;
      for (const Column& c : kColumns) row += c.copied[r] + ",";
      row += std::to_string(r + 1) + "," + (r % 2 == 0 ? "a" : "b") + ",";
      ASSERT_EQ(scored.substr(at, row.size()), row) << "row " << 4 * k + r + 1;
      // The new variables hold no line break.
      at = scored.find("\r\n", at + row.size());
      ASSERT_NE(at, std::string::npos);
      at += 2;
    }
  }
  EXPECT_EQ(at, scored.size());
}

TEST(ScoreCopy, ColumnsTheCodeDoesNotWriteAreCopiedAsTheyStand) {
  const std::string file = write_file("ids.csv", file_of(1));
  const std::string code = code_of(file);
  const std::string out = (test_dir() / "ids_scored.csv").string();
  const Outcome r = run("score " + code + " " + file + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  expect_copied(read_file(out), 1);
}

// Many rows on several workers, in blocks that start anywhere in the file:
// each row keeps its own fields.
TEST(ScoreCopy, ManyRowsOnWorkersKeepTheirFields) {
  const int repeat = 5000;
  const std::string file = write_file("many.csv", file_of(repeat));
  const std::string code = code_of(write_file("ids_model.csv", file_of(1)));
  for (const char* workers : {"1", "4"}) {
    const std::string out = (test_dir() / (std::string("many_scored_") + workers + ".csv")).string();
    const Outcome r = run("score " + code + " " + file + " --workers " + workers + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    expect_copied(read_file(out), repeat);
  }
}

// Records without quotes, with CR LF line ends: copied whole where every
// column is copied, field by field where a new variable replaces one.
TEST(ScoreCopy, PlainRecordsAreCopiedAsTheyStand) {
  const std::string code = code_of(write_file("ids_model.csv", file_of(1)));
  std::string text = "id,x,note\r\n";
  for (int i = 0; i < 300; ++i) text += "00" + std::to_string(i) + "," + std::to_string(i % 4 + 1) + ", a  b \r\n";
  std::string with_node = "_node_,id,x,note\r\n";
  for (int i = 0; i < 300; ++i) with_node += "9,00" + std::to_string(i) + "," + std::to_string(i % 4 + 1) + ", a  b \r\n";
  for (const auto& [name, file] : {std::pair{"plain", text}, std::pair{"plain_node", with_node}}) {
    const std::string path = write_file(std::string(name) + ".csv", file);
    const std::string out = (test_dir() / (std::string(name) + "_scored.csv")).string();
    const Outcome r = run("score " + code + " " + path + " --workers 3 --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string scored = read_file(out);
    std::size_t at = scored.find("\r\n") + 2;
    EXPECT_EQ(scored.substr(0, at), "id,x,note,_Node_,_Leaf_,_WARN_,P_ya,P_yb\r\n") << name;
    for (int i = 0; i < 300; ++i) {
      const std::string row = "00" + std::to_string(i) + "," + std::to_string(i % 4 + 1) + ", a  b ,";
      ASSERT_EQ(scored.substr(at, row.size()), row) << name << " row " << i + 1;
      at = scored.find("\r\n", at) + 2;
    }
    EXPECT_EQ(at, scored.size()) << name;
  }
}

// A column named like a new variable is replaced, and a note names it.
TEST(ScoreCopy, AColumnANewVariableReplacesIsNamed) {
  const std::string code = code_of(write_file("ids_model.csv", file_of(1)));
  const std::string file = write_file("named.csv", "id,P_ya,x,_node_\n0012,7,1,z\n0013,8,3,w\n");
  const std::string out = (test_dir() / "named_scored.csv").string();
  const Outcome r = run("score " + code + " " + file + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("gxgrove score: note: " + file +
                       ": the columns P_ya, _node_ are replaced by the new variables of their names\n"),
            std::string::npos)
      << r.out;
  const std::string scored = read_file(out);
  EXPECT_EQ(scored.substr(0, scored.find("\r\n")), "id,x,_Node_,_Leaf_,_WARN_,P_ya,P_yb");
  EXPECT_EQ(scored.substr(scored.find("\r\n") + 2, 7), "0012,1,");
}

// What cannot be copied as it stands is refused in one line, and no output
// is left: a field that is not UTF-8 (in a column the code does not read).
TEST(ScoreCopy, FieldsThatCannotBeCopiedAreRefused) {
  const std::string code = code_of(write_file("ids_model.csv", file_of(1)));
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"latin1", "id,x\nok,1\ncaf\xE9,2\n",
       ":3: column id: \"caf\\xe9\" is not UTF-8 text (the file is read as UTF-8)\n"},
  };
  for (const Case& c : cases) {
    const std::string file = write_file(c.name + ".csv", c.text);
    const std::string out = (test_dir() / (c.name + "_scored.csv")).string();
    const Outcome r = run("score " + code + " " + file + " --out " + out);
    EXPECT_EQ(r.code, 2) << c.name << ": " << r.out;
    EXPECT_EQ(r.out, "gxgrove score: " + file + c.message) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

// A field of a megabyte in a column the code does not read is no value of
// the model, so no field limit holds for it: it is copied whole.
TEST(ScoreCopy, ALongFieldTheCodeDoesNotReadIsCopiedWhole) {
  const std::string code = code_of(write_file("ids_model.csv", file_of(1)));
  const std::string cell(1 << 20, 'z');
  const std::string file = write_file("long.csv", "id,x\n" + cell + ",1\nb,2\n");
  const std::string out = (test_dir() / "long_scored.csv").string();
  const Outcome r = run("score " + code + " " + file + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string scored = read_file(out);
  const std::size_t first = scored.find("\r\n") + 2;
  EXPECT_EQ(scored.substr(first, cell.size() + 3), cell + ",1,");
  EXPECT_NE(scored.find("\r\nb,2,"), std::string::npos);
}

// A score stopped by a signal says in its one line what --out holds: the
// whole new file when the signal came after it was written, else nothing
// new (an earlier file of that name as it was).
TEST(ScoreCopy, AStoppedScoreSaysWhatItsOutputHolds) {
  const std::string file = program_test::write_large_file(test_dir() / "large.csv");
  const fs::path dir = test_dir() / "large_model";
  const Outcome grown = run("run " + file + " --target y --inputs a,c --min-branch-weight 0 --max-depth 3 --code --out " +
                            dir.string());
  ASSERT_EQ(grown.code, 0) << grown.out;
  const std::string code = (dir / "score.code").string();
  const fs::path out = test_dir() / "large_scored.csv";
  const fs::path log = test_dir() / "large.log";
  const std::vector<std::string> args = {"score", code, file, "--workers", "2", "--out", out.string()};
  // Stopped before any row is written: no file, then an earlier one kept.
  const auto taken = [](pid_t pid) { return program_test::blocks(pid, SIGTERM); };
  program_test::Stopped r = program_test::stop_run(args, SIGTERM, taken, log);
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out, "gxgrove score: stopped by SIGTERM; nothing was written to " + out.string() + "\n");
  EXPECT_FALSE(fs::exists(out));
  write_file("large_scored.csv", "earlier\n");
  r = program_test::stop_run(args, SIGTERM, taken, log);
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
  EXPECT_EQ(r.out, "gxgrove score: stopped by SIGTERM; " + out.string() + " is as it was\n");
  EXPECT_EQ(read_file(out.string()), "earlier\n");
  // Stopped once the new file is in place (the program may end first).
  int caught = 0;
  for (int attempt = 0; attempt < 8 && caught < 2; ++attempt) {
    fs::remove(out);
    r = program_test::stop_run(args, SIGTERM, [&](pid_t) { return fs::exists(out); }, log);
    if (r.code == 0) continue;
    ++caught;
    EXPECT_EQ(r.code, 128 + SIGTERM) << r.out;
    EXPECT_TRUE(r.out.ends_with("gxgrove score: stopped by SIGTERM; " + out.string() + " is complete\n")) << r.out;
    const std::string scored = read_file(out.string());
    EXPECT_EQ(std::count(scored.begin(), scored.end(), '\n'), 600001);
  }
  // The moment between the file's rename and the program's end is short: a
  // busy machine may let every attempt finish first, which is no fault.
  if (caught == 0) std::cerr << "note: no attempt was stopped after the file was in place\n";
}

}  // namespace
}  // namespace score_copy_test
