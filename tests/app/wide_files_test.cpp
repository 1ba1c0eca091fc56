// Files of many columns as users bring them (word counts, one-hot columns):
// names found among thousands as among a few, columns left out with
// --exclude, describe over every column, and headers of names alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iterator>
#include <string>
#include <vector>

#include "program.h"

namespace wide_files_test {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;

fs::path test_dir() { return program_test::own_dir("gxgrove_wide_files_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

std::string write_file(const std::string& name, const std::string& text) {
  return program_test::write_in(test_dir(), name, text);
}

// `columns` integer columns named `prefix`0, ... and a class y last, over
// 40 rows: y is 1 where column `decides` is at least 5, and column `next`
// (the second best) agrees with y on every row but two.
std::string wide_file(const std::string& name, int columns, int decides, int next, const std::string& prefix = "v") {
  std::string text;
  for (int j = 0; j < columns; ++j) text += prefix + std::to_string(j) + ",";
  text += "y\n";
  for (int r = 0; r < 40; ++r) {
    const int value = r % 10;
    const int y = value >= 5 ? 1 : 0;
    for (int j = 0; j < columns; ++j) {
      int cell = (r * 7 + j * 13) % 10;
      if (j == decides) cell = value;
      if (j == next) cell = (r == 3 || r == 36) ? 9 - value : value;
      text += std::to_string(cell) + ",";
    }
    text += std::to_string(y) + "\n";
  }
  return write_file(name, text);
}

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
  return list;
}

// `count` names that differ in case alone: "n" and `letters` q's, each in
// either case (the first two: nqq..., nQq...).
std::vector<std::string> names_alike(std::size_t count, int letters) {
  std::vector<std::string> names;
  for (int i = 0; names.size() < count; ++i) {
    std::string name = "n";
    for (int bit = 0; bit < letters; ++bit) name += (i >> bit & 1) ? 'Q' : 'q';
    names.push_back(name);
  }
  return names;
}

// A file of these names and a 0/1 target y over `rows` rows of small
// integers.
std::string alike_file(const std::vector<std::string>& names, int rows) {
  std::string text = joined(names) + ",y\n";
  for (int r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < names.size(); ++j) text += std::to_string((r + static_cast<int>(j)) % 7) + ",";
    text += std::to_string(r % 2) + "\n";
  }
  return text;
}

// The line of the outline's first split, without the blank at its end.
std::string first_split(const std::string& out) {
  const std::size_t at = out.find("IF ");
  if (at == std::string::npos) return {};
  std::string line = out.substr(at, out.find('\n', at) - at);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Thousands of inputs are named in a list, in any case, as a few are; the
// run over every column, the run naming them all and the run naming them in
// upper case grow one tree, split on the column that decides y.
TEST(WideFiles, ThousandsOfNamesFindTheirColumns) {
  constexpr int kColumns = 3000;
  const std::string file = wide_file("named.csv", kColumns, 2718, 12);
  std::vector<std::string> names, upper;
  for (int j = 0; j < kColumns; ++j) {
    names.push_back("v" + std::to_string(j));
    upper.push_back("V" + std::to_string(j));
  }
  const std::string base = "run " + file + " --target y --class y --max-depth 1 --bins 10";
  const Outcome all = run(base);
  ASSERT_EQ(all.code, 0) << all.out;
  EXPECT_EQ(first_split(all.out), "IF v2718 < 4.5 THEN") << all.out;
  for (const auto* list : {&names, &upper}) {
    const Outcome r = run(base + " --inputs " + joined(*list));
    ASSERT_EQ(r.code, 0) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out, all.out);
  }
  // A name among them that is no column's is refused with the nearest ones.
  names[1500] = "w1500";
  const Outcome unknown = run(base + " --inputs " + joined(names));
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.out.find("--inputs: the file has no column w1500 (nearest: v1500, "), std::string::npos)
      << unknown.out.substr(0, 2000);
}

// --exclude leaves columns out of every column, as run, cv and describe take
// it; describe without --inputs describes every column but the target.
TEST(WideFiles, ExcludeLeavesColumnsOut) {
  const std::string file = wide_file("exclude.csv", 1200, 700, 3);
  const std::string model = " --target y --class y --max-depth 1 --bins 10";
  const Outcome all = run("run " + file + model);
  ASSERT_EQ(all.code, 0) << all.out;
  EXPECT_EQ(first_split(all.out), "IF v700 < 4.5 THEN");
  // Without the deciding column the next best decides; names as --inputs
  // takes them (any case, quotes, blanks).
  for (const std::string& list : {std::string("v700"), std::string("V700"), std::string(" \"v700\" , v5")}) {
    const Outcome r = run("run " + file + model + " --exclude '" + list + "'");
    ASSERT_EQ(r.code, 0) << list << "\n" << r.out;
    EXPECT_EQ(first_split(r.out), "IF v3 < 4.5 THEN") << list;
  }
  const Outcome cv = run("cv " + file + model + " --folds 4 --exclude v700");
  EXPECT_EQ(cv.code, 0) << cv.out;

  // describe: without --inputs every column but the target, in the file's
  // order; --exclude leaves its columns out of the list.
  const std::string small = write_file("small.csv", "a,b,y,c\n1,x,0,2.5\n2,y,1,3.5\n3,x,0,\n");
  const Outcome every = run("describe " + small + " --target y");
  ASSERT_EQ(every.code, 0) << every.out;
  const std::size_t a = every.out.find("\na "), b = every.out.find("\nb "), c = every.out.find("\nc ");
  ASSERT_NE(a, std::string::npos) << every.out;
  ASSERT_NE(b, std::string::npos) << every.out;
  ASSERT_NE(c, std::string::npos) << every.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  const Outcome named = run("describe " + small + " --target y --inputs a,b,c");
  EXPECT_EQ(named.out, every.out);
  const Outcome left = run("describe " + small + " --target y --exclude B");
  ASSERT_EQ(left.code, 0) << left.out;
  EXPECT_EQ(left.out.find("\nb "), std::string::npos) << left.out;
  EXPECT_EQ(left.out, run("describe " + small + " --target y --inputs a,c").out);

  struct Case {
    std::string args;
    std::string line;
  };
  const Case refused[] = {
      {" --inputs a --exclude b", "--inputs and --exclude: give one of them (--exclude leaves columns out of every column)"},
      {" --exclude y", "--exclude: the target y is not an input to leave out"},
      {" --exclude a,A", "--exclude names a and A, which differ in case alone: variable names ignore case, so both "
                         "name one variable"},
      {" --exclude d", "--exclude: the file has no column d (nearest: a, b, y)"},
      {" --exclude a,b,c", "--exclude leaves no column to be an input"},
      {" --exclude a --class a", "--class: a is left out by --exclude"},
  };
  for (const Case& k : refused) {
    const Outcome r = run("describe " + small + " --target y" + k.args);
    EXPECT_EQ(r.code, 2) << k.args << "\n" << r.out;
    EXPECT_EQ(r.out, "gxgrove describe: " + k.line + " (see gxgrove describe --help)\n") << k.args;
  }
}

// Headers of many names alike: a name finds the column spelled exactly so,
// else the one alike but for case; names alike but for case are refused as
// variables together in one line, however many; names that differ only
// after their first thousand characters are names like any other.
TEST(WideFiles, HeadersOfNamesAlike) {
  // 2,000 names that differ in case alone: a, A, b, B, ... over two letters.
  const std::vector<std::string> alike = names_alike(2000, 11);
  const std::string file = write_file("alike.csv", alike_file(alike, 20));
  const Outcome every = run("run " + file + " --target y --class y --max-depth 1");
  EXPECT_EQ(every.code, 2) << every.out.substr(0, 2000);
  EXPECT_EQ(every.out, "gxgrove run: the columns " + alike[0] + " and " + alike[1] +
                           " differ in case alone, which variable names ignore: leave one of them out with "
                           "--exclude (see gxgrove run --help)\n");
  const Outcome exact = run("describe " + file + " --target y --inputs " + alike[5]);
  EXPECT_EQ(exact.code, 0) << exact.out.substr(0, 2000);
  EXPECT_NE(exact.out.find("\n" + alike[5] + " "), std::string::npos);
  const Outcome many = run("describe " + file + " --target y --inputs NQQQQQQQQQQQ");
  EXPECT_EQ(many.code, 2);
  EXPECT_EQ(many.out.find('\n'), many.out.size() - 1) << "one line";
  EXPECT_NE(many.out.find("could be any of nqqqqqqqqqqq, nQqqqqqqqqqq, "), std::string::npos) << many.out;
  EXPECT_NE(many.out.find(" and 1992 more, which differ in case alone"), std::string::npos) << many.out;

  // Names of 1,010 characters that differ in their last ten alone.
  const std::string stem(1000, 'x');
  std::vector<std::string> long_names;
  for (int j = 0; j < 1500; ++j) long_names.push_back(stem + std::to_string(1000000000 + j));
  std::string long_text = joined(long_names) + ",y\n";
  for (int r = 0; r < 20; ++r) {
    for (std::size_t j = 0; j < long_names.size(); ++j) {
      long_text += std::to_string(j == 1234 ? r % 2 : (r * 3 + static_cast<int>(j)) % 5) + ",";
    }
    long_text += std::to_string(r % 2) + "\n";
  }
  const std::string long_file = write_file("long_names.csv", long_text);
  const fs::path out = test_dir() / "long_out";
  const Outcome r = run("run " + long_file + " --target y --class y --max-depth 1 --out " + out.string());
  ASSERT_EQ(r.code, 0) << r.out.substr(0, 2000);
  std::ifstream outline(out / "outline.txt");
  const std::string whole((std::istreambuf_iterator<char>(outline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(whole.find("IF " + long_names[1234] + " < "), 0u) << whole.substr(0, 4000);
}

// Under a limit of the address space (ulimit -v, as batch schedulers set
// one, in the run's own shell): a wide file whose reading fits and whose
// model does not fails in one line that names what the model's memory grows
// with and what to change, exit 1, and writes nothing. Every limit of the
// range gives a whole run or such a line, never a crash; some limit of it
// falls between the reading and the model.
TEST(WideFiles, MemoryThatRunsOutIsOneLineNamingWhatNeedsIt) {
#ifdef GX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit a limit on the address space";
#else
  std::string text;
  for (int j = 0; j < 10000; ++j) text += "v" + std::to_string(j) + ",";
  text += "y\n";
  for (int r = 0; r < 200; ++r) {
    for (int j = 0; j < 10000; ++j) text += std::to_string((r * 31 + j * 17) % 100) + ",";
    text += std::to_string(r % 3 == 0 ? 1 : 0) + "\n";
  }
  const std::string file = write_file("limited.csv", text);
  const std::regex model_line(
      "gxgrove run: out of memory \\((create model|grow): 10000 inputs, a class target of 2 levels, 8 workers; "
      "fewer workers \\(--workers\\) or fewer inputs \\(--exclude\\) need less memory\\)\n");
  bool model_failed = false;
  for (int mib = 120; mib <= 400 && !model_failed; mib += 10) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const fs::path out = test_dir() / ("limited_" + std::to_string(mib));
    const Outcome r = program_test::shell("ulimit -v " + std::to_string(mib * 1024) + "; exec " GX_PROGRAM " run " +
                                          file + " --target y --class y --workers 8 --out " + out.string());
    if (r.code == 0) continue;
    ASSERT_EQ(r.code, 1) << r.out.substr(0, 2000);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(r.out.rfind("gxgrove run: out of memory (", 0), 0u) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out.substr(0, 2000);
    model_failed = std::regex_match(r.out, model_line);
  }
  EXPECT_TRUE(model_failed) << "no limit fell between the reading and the model";
#endif
}

// A file of no row or of one row grows no tree: its refusal is the line
// the reading and the checks after it have always given, whatever the cells
// (numbers, missing values, texts), the request (named inputs, --exclude,
// a name in another case, a misspelled one) or the command; fields too few
// or too many, bytes that are not UTF-8 and a header alone are the reader's
// refusals, with their lines.
TEST(WideFiles, FilesOfFewerThanTwoRowsAreRefusedAsEver) {
  const std::string header = "v0,v1,v2,v3,v4,v5,v6,v7,v8,y\n";
  const std::string text_201(201, 't');
  struct Case {
    std::string header;
    std::string rows;
    std::string args;
    std::string out;  // after "gxgrove COMMAND: "; FILE stands for the file's path
  };
  const std::string one_value = "the target y has one value: the file has one row";
  const std::string no_values = "the target y has no values: each of its cells is empty or missing";
  const Case cases[] = {
      {header, "", "run", "FILE: the file has a header but no rows"},
      {header, "\n\n", "run", "FILE: the file has a header but no rows"},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run", one_value},
      {header, "1,2,3,4,5,6,7,8,9,1", "run --class y --workers 3", one_value},
      {header, "1,2,3,4,5,6,7,8,9,1\r\n\r\n", "run", one_value},
      {header, "1,2,3,4,5,6,7,8,9,\n", "run", no_values},
      {header, "1,2,3,4,5,6,7,8,9,NA\n", "run", no_values},
      {header, "1,2,3,4,5,6,7,8,9,inf\n", "run", no_values},
      {header, "1,2,3,4,5,6,7,8,9,abc\n", "run", one_value},
      {header, "1,2,3,4,5,6,7,8,9,\"NA\"\n", "run --interval y", one_value},
      {header, "1,2,3,,5,6,7,8,9,1\n", "run",
       "the input v3 has no values: each of its 1 cell is empty or missing (leave it out with --inputs)"},
      {header, "1,2,3," + text_201 + ",5,6,7,8,9,1\n", "run",
       "the input v3 holds a text of 201 bytes in row 1: a level may be at most 200 bytes long (leave it out with "
       "--inputs)"},
      {header, "1,2,3,4,5,6,7,8,9," + text_201 + "\n", "run",
       "the target y holds a text of 201 bytes in row 1: a level may be at most 200 bytes long"},
      {header, "1,2,3,4,5,6,7,8,9\n", "run", "FILE:2: 9 fields, the header has 10"},
      {header, "1,2,3,4,5,6,7,8,9,1,2\n", "run", "FILE:2: 11 fields, the header has 10"},
      {header, "1,2,\xff,4,5,6,7,8,9,1\n", "run",
       "FILE:2: column v2: \"\\xff\" is not UTF-8 text (the file is read as UTF-8)"},
      {header, "1,2,\"x\n\"y,4,5,6,7,8,9,1\n", "run", "FILE:3: text after a closing quote in field 3 at column 2"},
      {header, "\n1,2,3,4,5,6,7,8,9,1\n", "run", "FILE:2: 1 fields, the header has 10"},
      {header, "1,2,3,4,5,,7,8,\xff,1\n", "run --inputs v1,v2", one_value},
      {header, "1,2,3,,5,6,7,8,9,1\n", "run --exclude v3", one_value},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run --exclude v0,v1,v2,v3,v4,v5,v6,v7,v8",
       "--exclude leaves no column to be an input"},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run --inputs v1 --class v2", "--class: v2 is neither the target nor an input"},
      {"y\n", "1\n", "run",
       "the file holds no column beside the target y (and --freq and --role): a tree needs an input to split on"},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run --freq v0", one_value},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run --target Y", one_value},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "run --target z", "--target: the file has no column z (nearest: y, v0, v1)"},
      {"v0,V0,v2,v3,v4,v5,v6,v7,v8,y\n", "1,2,3,4,5,6,7,8,9,1\n", "run",
       "the columns v0 and V0 differ in case alone, which variable names ignore: leave one of them out with "
       "--exclude"},
      {"a,b,F,f,y\n", "1,2,3,4,5\n", "run --freq f",
       "the columns F and f differ in case alone, which variable names ignore: leave one of them out with "
       "--exclude"},
      {"ab,aB,Ab,AB,y\n", "1,2,3,4,5\n", "run --exclude ab",
       "the columns aB and Ab differ in case alone, which variable names ignore: leave one of them out with "
       "--exclude"},
      {header, "1,2,3,4,5,6,7,8,9,1\n", "cv", one_value},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string file = write_file("one_row_" + std::to_string(k++) + ".csv", c.header + c.rows);
    std::string args = c.args;
    const std::string command = args.substr(0, args.find(' '));
    if (args.find("--target") == std::string::npos) args += " --target y";
    SCOPED_TRACE(c.rows + " " + args);
    std::string expected = c.out;
    if (expected.rfind("FILE", 0) == 0) {
      expected = "gxgrove " + command + ": " + file + expected.substr(4) + "\n";
    } else {
      expected = "gxgrove " + command + ": " + expected + " (see gxgrove " + command + " --help)\n";
    }
    const std::size_t space = args.find(' ');
    const Outcome r = run(command + " " + file + args.substr(space));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, expected);
  }
}

// A file of a million columns and one row is refused in one line within a
// few times its size: under an address-space limit (ulimit -v) of a few
// times a file of half a million columns, its refusal, as a file of ten.
TEST(WideFiles, AWideFileOfOneRowIsRefusedInLittleMemory) {
#ifdef GX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit a limit on the address space";
#else
  constexpr int kColumns = 500000;
  std::string text;
  text.reserve(12 * kColumns);
  for (int j = 0; j < kColumns; ++j) text += "v" + std::to_string(j) + ",";
  text += "y\n";
  for (int j = 0; j < kColumns; ++j) text += std::to_string(j % 100) + ",";
  text += "1\n";
  const std::string file = write_file("one_row_wide.csv", text);
  text = std::string();
  const Outcome r = program_test::shell("ulimit -v " + std::to_string(48 * 1024) + "; exec " GX_PROGRAM " run " +
                                        file + " --target y --class y --workers 8");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out,
            "gxgrove run: the target y has one value: the file has one row (see gxgrove run --help)\n");
#endif
}

// A request whose names a file refuses (columns alike but for case, an
// --exclude that leaves no input, a file with no input) is refused as ever
// in a file of more rows, after the reader's refusal of a row: in a header
// of 10^5 names alike but for case over five rows, within a few times the
// file (an address-space limit that the columns' records of the whole read
// would pass).
TEST(WideFiles, NamesTheRequestRefusesInAFileOfRows) {
  struct Case {
    std::string text;
    std::string args;
    std::string out;  // FILE stands for the file's path
  };
  const std::string clash =
      "gxgrove run: the columns a and A differ in case alone, which variable names ignore: leave one of them out "
      "with --exclude (see gxgrove run --help)\n";
  const Case cases[] = {
      {"a,A,y\n1,2,3\n4,5,6\n", "", clash},
      {"a,A,y\r\n1,2,3\r\n4,5,6\r\n\r\n", "", clash},
      {"a,A,y\n1,2,3\n4,5\n", "", "gxgrove run: FILE:3: 2 fields, the header has 3\n"},
      {"a,A,y\n1,2,3\n4,\xff,6\n", "",
       "gxgrove run: FILE:3: column A: \"\\xff\" is not UTF-8 text (the file is read as UTF-8)\n"},
      {"a,A,y\n1,2,3\n\n4,5,6\n", "", "gxgrove run: FILE:3: 1 fields, the header has 3\n"},
      {"a,b,y\n1,2,3\n4,5,6\n", " --exclude a,b",
       "gxgrove run: --exclude leaves no column to be an input (see gxgrove run --help)\n"},
      {"y\n1\n\n2\n", "",
       "gxgrove run: the file holds no column beside the target y (and --freq and --role): a tree needs an input "
       "to split on (see gxgrove run --help)\n"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string file = write_file("rows_" + std::to_string(k++) + ".csv", c.text);
    SCOPED_TRACE(c.text + c.args);
    std::string expected = c.out;
    if (const std::size_t at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, file);
    const Outcome r = run("run " + file + " --target y" + c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, expected);
  }
#ifndef GX_SANITIZED
  const std::vector<std::string> alike = names_alike(100000, 17);
  const std::string file = write_file("alike_rows.csv", alike_file(alike, 5));
  const Outcome r = program_test::shell("ulimit -v " + std::to_string(48 * 1024) + "; exec " GX_PROGRAM " run " +
                                        file + " --target y --workers 8");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "gxgrove run: the columns " + alike[0] + " and " + alike[1] +
                       " differ in case alone, which variable names ignore: leave one of them out with --exclude "
                       "(see gxgrove run --help)\n");
#endif
}

}  // namespace wide_files_test
