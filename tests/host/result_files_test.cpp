// Result files: the lines of generated text, files completed under
// temporary names, the table files (CSV with its JSON description) and the
// scored rows' file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/code_text.h"
#include "host/csv.h"
#include "host/host.h"
#include "host/result_files.h"
#include "host/table_files.h"
#include "platform/sinks.h"
#include "platform/status_ids.h"
#include "platform/variable_node.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMissing = std::bit_cast<double>(0xffffd10000000000ull);
constexpr double kUnderscore = std::bit_cast<double>(host::kUnderscoreMissingBits);

struct PieceIn {
  std::u16string text;
  std::int32_t mode;
};

std::string lines_of(const std::vector<PieceIn>& pieces,
                     host::CodeLineRules rules = host::CodeLineRules::Rules) {
  host::CodeText lines(rules);
  for (const PieceIn& p : pieces) {
    EXPECT_EQ(host::CodeText::write(p.text.data(), static_cast<std::int32_t>(p.text.size()),
                                    lines.data(), p.mode),
              0);
  }
  return lines.utf8();
}

std::string joined(const std::vector<PieceIn>& pieces) {
  std::u16string all;
  for (const PieceIn& p : pieces) all += p.text;
  return host::narrow(all);
}

std::string without_line_ends(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// A new line before a mode-0 or mode-3 piece when the line holds text, a
// line end after every mode-0 piece; the pieces themselves unchanged.
TEST(CodeText, LinesOfRulesAndOutline) {
  const std::vector<PieceIn> rules = {{u"*---*", WRITE_TEXT},
                                      {u"", WRITE_CONDITION_START},
                                      {u"(", WRITE_NEAR_NAME},
                                      {u"Age", WRITE_NAME},
                                      {u" >= 30)", WRITE_NEAR_NAME},
                                      {u"AND ", WRITE_CONDITION_START},
                                      {u"Color", WRITE_NAME},
                                      {u" IS red", WRITE_NEAR_NAME},
                                      {u"PREDICTED VALUE IS yes", WRITE_TEXT}};
  const std::string text = lines_of(rules);
  EXPECT_EQ(text, "*---*\n(Age >= 30)\nAND Color IS red\nPREDICTED VALUE IS yes\n");
  EXPECT_EQ(without_line_ends(text), joined(rules));
  // An empty mode-3 piece in the middle of a line ends it; the last line is
  // ended; a line without text is never made.
  EXPECT_EQ(lines_of({{u"a", WRITE_NEAR_NAME}, {u"", WRITE_CONDITION_START}, {u"b", WRITE_NAME}}),
            "a\nb\n");
  EXPECT_EQ(lines_of({{u"", WRITE_CONDITION_START}, {u"", WRITE_CONDITION_START}}), "");
  EXPECT_EQ(lines_of({{u"x", WRITE_TEXT}, {u"y", WRITE_TEXT}}), "x\ny\n");
}

// Scoring code: a mode-0 piece goes on in its line; a line ends after a
// piece ending in ";" and after the one-blank piece, and a mode-3 piece
// starts a new one.
TEST(CodeText, LinesOfScoringCode) {
  const std::vector<PieceIn> code = {{u"LABEL ", WRITE_TEXT},
                                     {u"Age", WRITE_NAME},
                                     {u" = 'Age';", WRITE_NEAR_NAME},
                                     {u" ", WRITE_TEXT},
                                     {u"IF ", WRITE_CONDITION_START},
                                     {u"Age", WRITE_NAME},
                                     {u" < 30", WRITE_NEAR_NAME},
                                     {u"  AND ", WRITE_CONDITION_START},
                                     {u"Sex", WRITE_NAME},
                                     {u" = 'F' THEN DO;", WRITE_NEAR_NAME},
                                     {u"_Node_ = 3;", WRITE_TEXT},
                                     {u"END", WRITE_TEXT},
                                     {u";", WRITE_TEXT}};
  const std::string text = lines_of(code, host::CodeLineRules::Scoring);
  EXPECT_EQ(text,
            "LABEL Age = 'Age';\n \nIF Age < 30\n  AND Sex = 'F' THEN DO;\n_Node_ = 3;\nEND;\n");
  EXPECT_EQ(without_line_ends(text), joined(code));
  // A piece of several blanks is no blank line; an unended last line is
  // ended.
  EXPECT_EQ(lines_of({{u"  ", WRITE_TEXT}, {u"x", WRITE_TEXT}}, host::CodeLineRules::Scoring),
            "  x\n");
}

TEST(CodeText, Utf8WithUnpairedUnitsReplaced) {
  const std::u16string pair = u"\U0001F600";
  EXPECT_EQ(lines_of({{u"caf\u00e9 " + pair, WRITE_TEXT}}), "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  // A pair split over two pieces stays a pair.
  EXPECT_EQ(lines_of({{pair.substr(0, 1), WRITE_NEAR_NAME}, {pair.substr(1), WRITE_NAME}}),
            "\xf0\x9f\x98\x80\n");
  const std::u16string lone_high(1, u'\xD83D');
  const std::u16string lone_low(1, u'\xDE00');
  EXPECT_EQ(lines_of({{u"a" + lone_high + u"b" + lone_low, WRITE_TEXT}}),
            "a\xef\xbf\xbd" "b\xef\xbf\xbd\n");
}

TEST(CodeText, AnInterruptStopsTheGeneration) {
  host::CodeText text(host::CodeLineRules::Scoring);
  host::set_interrupted();
  EXPECT_NE(host::CodeText::write(u"x;", 2, text.data(), WRITE_TEXT), 0);
  host::clear_interrupted();
  EXPECT_EQ(host::CodeText::write(u"x;", 2, text.data(), WRITE_TEXT), 0);
  EXPECT_EQ(text.utf8(), "x;\n");
}

class ResultDir : public gx::test::ScratchFolderTest {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries(const fs::path& where) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(where)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> entries() const { return entries(dir_); }
};

using ResultFiles = ResultDir;

TEST_F(ResultFiles, NewAndReplacedFilesLeaveNoTemporary) {
  EXPECT_EQ(host::write_result_file(dir_, "rules.txt", "first\n"), "");
  EXPECT_EQ(read(dir_ / "rules.txt"), "first\n");
  EXPECT_EQ(host::write_result_file(dir_, "rules.txt", "second\n"), "");
  EXPECT_EQ(read(dir_ / "rules.txt"), "second\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"rules.txt"});
}

// A name that holds a link, a directory or a pipe is left as it is, and
// the file the link points to is not touched.
TEST_F(ResultFiles, AnythingButARegularFileIsRefused) {
  { std::ofstream(dir_ / "target.txt") << "keep\n"; }
  fs::create_symlink(dir_ / "target.txt", dir_ / "rules.txt");
  fs::create_symlink(dir_ / "nowhere.txt", dir_ / "dangling.txt");
  fs::create_directory(dir_ / "outline.txt");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
  for (const char* name : {"rules.txt", "dangling.txt", "outline.txt", "pipe.txt"}) {
    const std::string error = host::write_result_file(dir_, name, "new\n");
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << name << ": " << error;
  }
  EXPECT_EQ(read(dir_ / "target.txt"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "rules.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling.txt", "outline.txt", "pipe.txt",
                                                 "rules.txt", "target.txt"}));
}

// A write that fails (a full disk) or comes after an interrupt leaves the
// earlier file as it was and no temporary file; a file dropped before its
// commit leaves nothing.
TEST_F(ResultFiles, AFailedWriteKeepsTheEarlierFile) {
  ASSERT_EQ(host::write_result_file(dir_, "score.code", "earlier\n"), "");
  host::faults().result_write.arm(1, "score.code");
  const std::string error = host::write_result_file(dir_, "score.code", "new\n");
  EXPECT_NE(error.find("No space left"), std::string::npos) << error;
  host::reset_faults();
  host::set_interrupted();
  EXPECT_NE(host::write_result_file(dir_, "score.code", "new\n").find("interrupted"),
            std::string::npos);
  host::clear_interrupted();
  {
    host::ResultFile dropped;
    ASSERT_EQ(dropped.open(dir_, "other.txt"), "");
    ASSERT_TRUE(dropped.write("part"));
  }
  EXPECT_EQ(read(dir_ / "score.code"), "earlier\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"score.code"});
}

TEST_F(ResultFiles, TheDirectoryIsMadeOrRefused) {
  std::string why;
  EXPECT_TRUE(host::make_result_directory(dir_, why));
  EXPECT_TRUE(host::make_result_directory(dir_ / "new" / "deeper", why)) << why;
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deeper"));
  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_FALSE(host::make_result_directory(dir_ / "file", why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
  EXPECT_FALSE(host::make_result_directory(dir_ / "file" / "under", why));
  EXPECT_NE(why.find("cannot be made"), std::string::npos) << why;
  EXPECT_FALSE(host::make_result_directory("", why));
  EXPECT_NE(host::write_result_file(dir_ / "none", "rules.txt", "x").find("cannot open"),
            std::string::npos);
  // A subdirectory is made once; a link by its name is refused.
  EXPECT_EQ(host::make_result_subdirectory(dir_, "tables"), "");
  EXPECT_EQ(host::make_result_subdirectory(dir_, "tables"), "");
  fs::create_symlink(dir_ / "new", dir_ / "linked");
  EXPECT_NE(host::make_result_subdirectory(dir_, "linked").find("not a directory"),
            std::string::npos);
  EXPECT_NE(host::make_result_subdirectory(dir_, "file").find("not a directory"),
            std::string::npos);
}

// Whether the directory could be made is known without making it; the
// verdicts are those make_result_directory gives.
TEST_F(ResultFiles, WhetherTheDirectoryCanBeMadeIsToldWithoutMakingIt) {
  { std::ofstream(dir_ / "file") << "x"; }
  std::string why;
  EXPECT_TRUE(host::can_make_result_directory((dir_ / "new" / "deeper").string(), why)) << why;
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(host::can_make_result_directory(dir_.string(), why)) << why;
  EXPECT_FALSE(host::can_make_result_directory((dir_ / "file").string(), why));
  EXPECT_NE(why.find("is not a directory"), std::string::npos) << why;
  EXPECT_FALSE(host::can_make_result_directory((dir_ / "file" / "under").string(), why));
  EXPECT_NE(why.find("cannot be made"), std::string::npos) << why;
  EXPECT_FALSE(host::can_make_result_directory("", why));
  EXPECT_EQ(host::directory_name("out//"), "out");
  EXPECT_EQ(host::directory_name("/"), "/");
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

// ---- the table files ----

// The columns of a table as the engine describes them, and its rows.
struct TableMaker {
  struct Column {
    std::u16string name;
    std::u16string label;
    std::uint32_t type;
    std::uint64_t width;
  };
  std::vector<Column> columns;
  std::vector<gx::VariableNode> nodes;
  std::vector<const gx::VariableNode*> pointers;
  std::vector<std::int32_t> offsets;
  std::int32_t row_size = 0;

  void add(std::u16string name, std::u16string label, std::uint32_t type, std::uint64_t width) {
    columns.push_back({std::move(name), std::move(label), type, width});
  }
  void lay_out() {
    nodes.assign(columns.size(), gx::VariableNode{});
    pointers.clear();
    offsets.clear();
    row_size = 0;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      gx::VariableNode& v = nodes[k];
      v.data_type = columns[k].type;
      v.name = columns[k].name.data();
      v.name_length = static_cast<std::int64_t>(columns[k].name.size());
      v.label = columns[k].label.data();
      v.label_length = static_cast<std::int64_t>(columns[k].label.size());
      v.width = columns[k].width;
      v.row_offset = row_size;
      offsets.push_back(row_size);
      row_size += static_cast<std::int32_t>((columns[k].width + 7) / 8 * 8);
      pointers.push_back(&v);
    }
  }
  std::vector<std::uint8_t> row() const { return std::vector<std::uint8_t>(static_cast<std::size_t>(row_size), 0); }
  void put(std::vector<std::uint8_t>& row, std::size_t k, double x) const {
    std::memcpy(row.data() + offsets[k], &x, sizeof x);
  }
  void put(std::vector<std::uint8_t>& row, std::size_t k, std::u16string text) const {
    text.resize(columns[k].width / 2, u' ');
    std::memcpy(row.data() + offsets[k], text.data(), columns[k].width);
  }
};

struct PairIn {
  std::u16string key;
  std::int32_t kind;
  std::u16string text;
  double number;
};

std::vector<KvpPair> pairs_of(const std::vector<PairIn>& in) {
  std::vector<KvpPair> out;
  for (const PairIn& p : in) {
    out.push_back({p.key.data(), static_cast<std::int32_t>(p.key.size()), p.kind, p.text.data(),
                   static_cast<std::int32_t>(p.text.size()), 0, p.number});
  }
  return out;
}

using TableFiles = ResultDir;

TEST_F(TableFiles, NamesAreFixedByTheTableId) {
  EXPECT_EQ(host::table_file_stem(0), "00-nodes");
  EXPECT_EQ(host::table_file_stem(11), "11-nodes-long");
  EXPECT_EQ(host::table_file_stem(27), "27-confusion-stored");
  EXPECT_EQ(host::table_file_stem(28), "");
  EXPECT_EQ(host::table_file_stem(-1), "");
}

// Cells that need quoting, a leading "=", letters beyond ASCII, a missing
// number, the "_" missing value, and a number that needs all 17 digits
// read back from the CSV file; the JSON file describes the columns and
// keeps the pairs in their order.
TEST_F(TableFiles, ATableIsItsCsvAndItsJson) {
  TableMaker t;
  t.add(u"Level", u"Level of the target", gx::COLUMN_TYPE_CHAR16, 40);
  t.add(u"Value", u"", gx::COLUMN_TYPE_DOUBLE, 8);
  t.add(u"Ratio", u"Ratio", gx::COLUMN_TYPE_DOUBLE, 8);
  t.lay_out();
  const std::u16string texts[] = {u"a,b", u"say \"hi\"", u"two\nlines", u"=SUM(A1)",
                                  u"Gr\u00fc\u00dfe \u65e5\u672c"};
  const double values[] = {0.1, -2.5e-300, kMissing, 1.0 / 3.0, 123456789.0};
  std::vector<std::uint8_t> rows;
  for (std::size_t r = 0; r < 5; ++r) {
    std::vector<std::uint8_t> row = t.row();
    t.put(row, 0, texts[r]);
    t.put(row, 1, values[r]);
    t.put(row, 2, r == 2 ? kUnderscore : 0.5);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  const std::vector<PairIn> pair_texts = {{u"Leaves", KVP_NUMBER, u"", 7.0},
                                          {u"Depth", KVP_NUMBER, u"", kMissing},
                                          {u"Criterion", KVP_TEXT, u"Entropy", 0.0}};
  const std::vector<KvpPair> pairs = pairs_of(pair_texts);
  host::TableFiles files(dir_);
  const ResultSink* sink = files.sink();
  ASSERT_EQ(sink->define(3, t.pointers.data(), nullptr, 21, sink->define_context, pairs.data(), 3),
            GX_OK);
  ASSERT_EQ(sink->write(rows.data(), t.offsets.data(), t.row_size, 2, 21, sink->write_context),
            GX_OK);
  ASSERT_EQ(sink->write(rows.data() + 2 * t.row_size, t.offsets.data(), t.row_size, 3, 21,
                        sink->write_context),
            GX_OK);
  // Nothing is there under the final names before the table closes.
  EXPECT_FALSE(fs::exists(dir_ / "21-confusion-train.csv"));
  ASSERT_EQ(sink->close(21, sink->close_context), GX_OK) << files.error();
  EXPECT_EQ(entries(), (std::vector<std::string>{"21-confusion-train.csv",
                                                 "21-confusion-train.json"}));

  host::CsvTable table;
  host::CsvError error;
  ASSERT_TRUE(host::read_csv_file(dir_ / "21-confusion-train.csv", table, error)) << error.message;
  ASSERT_EQ(table.rows, 5);
  EXPECT_EQ(table.header, (std::vector<std::string>{"Level", "Value", "Ratio"}));
  const host::CsvColumn* level = table.find("Level");
  const host::CsvColumn* value = table.find("Value");
  const host::CsvColumn* ratio = table.find("Ratio");
  ASSERT_TRUE(level && value && ratio);
  for (std::int64_t r = 0; r < 5; ++r) {
    const auto k = static_cast<std::size_t>(r);
    EXPECT_EQ(level->text(r), host::narrow(texts[k])) << r;
    if (r == 2) {
      EXPECT_TRUE(value->is_missing(r));
      EXPECT_TRUE(ratio->is_missing(r));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value->number(r)),
                std::bit_cast<std::uint64_t>(values[k]))
          << r;
    }
  }

  const auto doc = nlohmann::json::parse(read(dir_ / "21-confusion-train.json"));
  EXPECT_EQ(doc["table_id"], 21);
  EXPECT_EQ(doc["rows"], 5);
  ASSERT_EQ(doc["columns"].size(), 3u);
  EXPECT_EQ(doc["columns"][0]["name"], "Level");
  EXPECT_EQ(doc["columns"][0]["label"], "Level of the target");
  EXPECT_EQ(doc["columns"][0]["type"], "text16");
  EXPECT_EQ(doc["columns"][0]["width"], 40);
  EXPECT_EQ(doc["columns"][1]["type"], "number");
  EXPECT_EQ(doc["columns"][1]["underscore_missing"], false);
  EXPECT_EQ(doc["columns"][2]["underscore_missing"], true);
  ASSERT_EQ(doc["pairs"].size(), 3u);
  EXPECT_EQ(doc["pairs"][0]["key"], "Leaves");
  EXPECT_EQ(doc["pairs"][0]["value"], 7.0);
  EXPECT_TRUE(doc["pairs"][1]["value"].is_null());
  EXPECT_EQ(doc["pairs"][2]["value"], "Entropy");
}

// A long table written a row at a time, as the sink chain writes it, whose
// layout changes part way (the cells swap places in the row): every row is
// in the file once, in order, as the writer of its own layout makes it,
// and a "_" missing value far down still marks its column.
TEST_F(TableFiles, ALongTableKeepsItsRowsThroughALayoutChange) {
  TableMaker t;
  t.add(u"Node", u"", gx::COLUMN_TYPE_DOUBLE, 8);
  t.add(u"Rule", u"", gx::COLUMN_TYPE_CHAR16, 16);
  t.add(u"Share", u"", gx::COLUMN_TYPE_DOUBLE, 8);
  t.lay_out();
  // The second layout: Share first, then Node, then Rule, in a wider row.
  const std::vector<std::int32_t> swapped = {8, 16, 0};
  const std::int32_t swapped_size = 40;
  constexpr std::int32_t kRows = 50000;
  constexpr std::int32_t kChange = 30011;
  std::string want = "Node,Rule,Share\r\n";
  host::TableFiles files(dir_);
  const ResultSink* sink = files.sink();
  ASSERT_EQ(sink->define(3, t.pointers.data(), nullptr, 0, sink->define_context, nullptr, 0), GX_OK);
  for (std::int32_t r = 0; r < kRows; ++r) {
    const bool second = r >= kChange;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(second ? swapped_size : t.row_size), 0);
    const double node = r;
    const double share = r == kRows - 7 ? kUnderscore : (r % 5 == 0 ? kMissing : r / 8.0);
    std::u16string rule = r % 3 == 0 ? u"x,y" : u"a";
    const std::string rule_text = r % 3 == 0 ? "\"x,y\"" : "a";
    rule.resize(8, u' ');
    const std::int32_t* at = second ? swapped.data() : t.offsets.data();
    std::memcpy(row.data() + at[0], &node, 8);
    std::memcpy(row.data() + at[1], rule.data(), 16);
    std::memcpy(row.data() + at[2], &share, 8);
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", r / 8.0);
    want += std::to_string(r) + "," + rule_text + "," +
            (r % 5 == 0 || r == kRows - 7 ? std::string() : std::string(number)) + "\r\n";
    ASSERT_EQ(sink->write(row.data(), at, second ? swapped_size : t.row_size, 1, 0, sink->write_context),
              GX_OK);
  }
  ASSERT_EQ(sink->close(0, sink->close_context), GX_OK) << files.error();
  const std::string got = read(dir_ / "00-nodes.csv");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  const auto doc = nlohmann::json::parse(read(dir_ / "00-nodes.json"));
  EXPECT_EQ(doc["rows"], kRows);
  EXPECT_EQ(doc["columns"][0]["underscore_missing"], false);
  EXPECT_EQ(doc["columns"][2]["underscore_missing"], true);
}

// A table whose columns repeat a name keeps them all, by position.
TEST_F(TableFiles, RepeatedColumnNamesAreKept) {
  TableMaker t;
  t.add(u"Count", u"Training", gx::COLUMN_TYPE_DOUBLE, 8);
  t.add(u"Count", u"Validation", gx::COLUMN_TYPE_DOUBLE, 8);
  t.lay_out();
  host::TableFiles files(dir_);
  const ResultSink* sink = files.sink();
  ASSERT_EQ(sink->define(2, t.pointers.data(), nullptr, 1, sink->define_context, nullptr, 0), GX_OK);
  ASSERT_EQ(sink->close(1, sink->close_context), GX_OK);
  EXPECT_EQ(read(dir_ / "01-importance-by-kind.csv"), "Count,Count\r\n");
  const auto doc = nlohmann::json::parse(read(dir_ / "01-importance-by-kind.json"));
  EXPECT_EQ(doc["columns"][1]["label"], "Validation");
  EXPECT_EQ(doc["rows"], 0);
  EXPECT_TRUE(doc["pairs"].empty());
}

// A close without a define (a sequence the model does not keep) leaves no
// file; a failed write stops the table, removes its temporary file and
// keeps an earlier run's files; so does an interrupt.
TEST_F(TableFiles, AFailedTableLeavesNothingBehind) {
  TableMaker t;
  t.add(u"Value", u"", gx::COLUMN_TYPE_DOUBLE, 8);
  t.lay_out();
  std::vector<std::uint8_t> row = t.row();
  t.put(row, 0, 1.5);
  host::TableFiles files(dir_);
  const ResultSink* sink = files.sink();
  EXPECT_EQ(sink->close(5, sink->close_context), GX_OK);
  EXPECT_TRUE(entries().empty());

  { std::ofstream(dir_ / "00-nodes.csv") << "earlier\n"; }
  host::faults().result_write.arm(1, "00-nodes.csv");
  ASSERT_EQ(sink->define(1, t.pointers.data(), nullptr, 0, sink->define_context, nullptr, 0), GX_OK);
  ASSERT_EQ(sink->write(row.data(), t.offsets.data(), t.row_size, 1, 0, sink->write_context), GX_OK);
  EXPECT_EQ(sink->close(0, sink->close_context), GX_OUTPUT_WRITE_FAILED);
  EXPECT_NE(files.error().find("No space left"), std::string::npos) << files.error();
  EXPECT_EQ(entries(), std::vector<std::string>{"00-nodes.csv"});
  EXPECT_EQ(read(dir_ / "00-nodes.csv"), "earlier\n");
  host::reset_faults();

  ASSERT_EQ(sink->define(1, t.pointers.data(), nullptr, 0, sink->define_context, nullptr, 0), GX_OK);
  host::set_interrupted();
  EXPECT_EQ(sink->close(0, sink->close_context), GX_OUTPUT_WRITE_FAILED);
  host::clear_interrupted();
  EXPECT_EQ(entries(), std::vector<std::string>{"00-nodes.csv"});

  // A cell past the end of its row is refused, not read.
  ASSERT_EQ(sink->define(1, t.pointers.data(), nullptr, 0, sink->define_context, nullptr, 0), GX_OK);
  EXPECT_EQ(sink->write(row.data(), t.offsets.data(), 4, 1, 0, sink->write_context),
            GX_OUTPUT_WRITE_FAILED);
  EXPECT_EQ(sink->close(0, sink->close_context), GX_OUTPUT_WRITE_FAILED);
  EXPECT_EQ(entries(), std::vector<std::string>{"00-nodes.csv"});
  // An id no table has gets no file.
  EXPECT_EQ(sink->define(1, t.pointers.data(), nullptr, 40, sink->define_context, nullptr, 0),
            GX_OUTPUT_WRITE_FAILED);
  EXPECT_EQ(sink->close(40, sink->close_context), GX_OUTPUT_WRITE_FAILED);
  EXPECT_EQ(entries(), std::vector<std::string>{"00-nodes.csv"});
}

// The scored rows reach their name only when the program commits them.
TEST_F(TableFiles, ScoredRowsAreCommittedWhole) {
  std::vector<host::CsvCell> cells(2);
  cells[0].name = u"_Node_";
  cells[1].name = u"P_ExerFreq";
  cells[1].offset = 8;
  std::vector<std::uint8_t> rows(32);
  const double v[] = {3.0, 0.25, 4.0, kMissing};
  std::memcpy(rows.data(), v, sizeof v);
  {
    host::ScoredRowsFile scored(dir_, "scored.csv");
    ASSERT_EQ(scored.open(cells, 16), GX_OK);
    ASSERT_EQ(scored.write(rows.data(), 2), GX_OK);
    ASSERT_EQ(scored.close(), GX_OK);
    EXPECT_FALSE(fs::exists(dir_ / "scored.csv"));
    ASSERT_EQ(scored.commit(), "");
  }
  EXPECT_EQ(read(dir_ / "scored.csv"), "_Node_,P_ExerFreq\r\n3,0.25\r\n4,\r\n");
  {
    // Not closed (scoring failed): never committed, nothing left.
    host::ScoredRowsFile scored(dir_, "scored.csv");
    ASSERT_EQ(scored.open(cells, 16), GX_OK);
    host::set_interrupted();
    EXPECT_EQ(scored.write(rows.data(), 2), GX_OUTPUT_WRITE_FAILED);
    host::clear_interrupted();
    EXPECT_NE(scored.commit(), "");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"scored.csv"});
  EXPECT_EQ(read(dir_ / "scored.csv"), "_Node_,P_ExerFreq\r\n3,0.25\r\n4,\r\n");
}

// Scored rows of a row width with a text that needs quotes, numbers and
// missing numbers, and the file the writer alone makes of them.
struct ScoredRows {
  static constexpr std::size_t kWidth = 24;
  std::vector<host::CsvCell> cells = std::vector<host::CsvCell>(3);
  std::vector<std::uint8_t> rows;

  explicit ScoredRows(std::size_t count) : rows(count * kWidth, 0x20) {
    cells[0].name = u"y";
    cells[0].type = gx::COLUMN_TYPE_CHAR8;
    cells[0].width = 6;
    cells[1].name = u"_Node_";
    cells[1].offset = 8;
    cells[2].name = u"P_y1";
    cells[2].offset = 16;
    const char* texts[] = {"a", "b,c", "q\"d", ""};
    for (std::size_t r = 0; r < count; ++r) {
      std::uint8_t* row = rows.data() + r * kWidth;
      const std::string_view t = texts[r % 4];
      std::memcpy(row, t.data(), t.size());
      const double node = static_cast<double>(r);
      const double p = r % 11 == 0 ? kMissing : 1.0 / static_cast<double>(r + 3);
      std::memcpy(row + 8, &node, 8);
      std::memcpy(row + 16, &p, 8);
    }
  }
  std::size_t count() const { return rows.size() / kWidth; }
  std::string csv() const {
    const host::CsvWriter writer(cells);
    std::string text;
    writer.append_header(text);
    for (std::size_t r = 0; r < count(); ++r) writer.append_row(rows.data() + r * kWidth, text);
    return text;
  }
};

// Many scored rows, arriving in batches of every size, are turned into text
// in chunks on threads of the writer's own while they arrive: the file
// holds every row once, in order, each as the writer makes it alone. Rows
// too few for a chunk, a chunk's worth exactly, one large write and many
// small ones.
TEST_F(TableFiles, ManyScoredRowsKeepTheirOrder) {
  constexpr std::size_t kChunkRows = (std::size_t{256} << 10) / ScoredRows::kWidth;
  struct Case {
    std::size_t rows;
    std::size_t first_batch;  // then batch * 3 % 4099 + 1; 0: all rows at once
  };
  const Case cases[] = {{0, 0},          {1, 0},          {kChunkRows - 1, 0}, {kChunkRows, 0},
                        {kChunkRows + 1, 1}, {70001, 1}, {70001, 0},          {3 * kChunkRows, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, first batch " << c.first_batch);
    const ScoredRows data(c.rows);
    {
      host::ScoredRowsFile scored(dir_, "scored.csv");
      ASSERT_EQ(scored.open(data.cells, static_cast<std::int32_t>(ScoredRows::kWidth)), GX_OK);
      std::size_t done = 0;
      for (std::size_t batch = c.first_batch; done < c.rows; batch = batch * 3 % 4099 + 1) {
        const std::size_t n = batch == 0 ? c.rows : std::min(batch, c.rows - done);
        ASSERT_EQ(scored.write(data.rows.data() + done * ScoredRows::kWidth, static_cast<std::int64_t>(n)),
                  GX_OK);
        done += n;
      }
      ASSERT_EQ(scored.close(), GX_OK);
      ASSERT_EQ(scored.commit(), "");
    }
    const std::string got = read(dir_ / "scored.csv");
    const std::string want = data.csv();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// Threads of the writer's own that cannot start (the first, the third, or
// every one): the rows are turned into text on fewer threads, or on the
// writer's, and the file is the same.
TEST_F(TableFiles, ScoredRowsNeedNoThreadOfTheirOwn) {
  const ScoredRows data(70001);
  for (const auto& [first, every] : {std::pair{1, true}, std::pair{1, false}, std::pair{3, false}}) {
    SCOPED_TRACE(::testing::Message() << "thread " << first << (every ? " and every later one" : " alone"));
    host::faults().thread_create.arm(first, "scored rows text", every);
    {
      host::ScoredRowsFile scored(dir_, "scored.csv");
      ASSERT_EQ(scored.open(data.cells, static_cast<std::int32_t>(ScoredRows::kWidth)), GX_OK);
      ASSERT_EQ(scored.write(data.rows.data(), 70001), GX_OK);
      ASSERT_EQ(scored.close(), GX_OK);
      ASSERT_EQ(scored.commit(), "");
    }
    EXPECT_GE(host::faults().thread_create.calls(), first);
    host::reset_faults();
    EXPECT_TRUE(read(dir_ / "scored.csv") == data.csv());
  }
}

// A write of the file that fails part way (the disk full at its first,
// second or fifth write) fails the rows or their close; the file is never
// committed and nothing of it is left, not even the temporary file; the
// writer's threads end with it.
TEST_F(TableFiles, AScoredFileThatFailsMidwayLeavesNothing) {
  const ScoredRows data(70001);
  for (const std::int64_t nth : {1, 2, 5}) {
    SCOPED_TRACE(nth);
    host::faults().result_write.arm(nth, "scored.csv");
    host::ScoredRowsFile scored(dir_, "scored.csv");
    ASSERT_EQ(scored.open(data.cells, static_cast<std::int32_t>(ScoredRows::kWidth)), GX_OK);
    GxStatus status = GX_OK;
    for (std::size_t done = 0; done < data.count() && status == GX_OK; done += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, data.count() - done);
      status = scored.write(data.rows.data() + done * ScoredRows::kWidth, static_cast<std::int64_t>(n));
    }
    if (status == GX_OK) status = scored.close();
    EXPECT_EQ(status, GX_OUTPUT_WRITE_FAILED);
    EXPECT_NE(scored.commit(), "");
    EXPECT_NE(scored.error().find("No space left"), std::string::npos) << scored.error();
    EXPECT_TRUE(entries().empty());
    host::reset_faults();
  }
}

}  // namespace
