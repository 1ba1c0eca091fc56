// The program's lines of generated text and its result files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/code_text.h"
#include "platform/sinks.h"

namespace {

namespace fs = std::filesystem;

struct PieceIn {
  std::u16string text;
  std::int32_t mode;
};

std::string lines_of(const std::vector<PieceIn>& pieces) {
  app::CodeLines lines;
  for (const PieceIn& p : pieces) {
    EXPECT_EQ(app::CodeLines::write(p.text.data(), static_cast<std::int32_t>(p.text.size()),
                                    lines.data(), p.mode),
              0);
  }
  return lines.utf8();
}

// A new line before a mode-0 or mode-3 piece when the line holds text, a
// line end after every mode-0 piece; the pieces themselves unchanged.
TEST(CodeLines, LinesOfThePieces) {
  EXPECT_EQ(lines_of({{u"*---*", WRITE_TEXT},
                      {u"", WRITE_CONDITION_START},
                      {u"(", WRITE_NEAR_NAME},
                      {u"Age", WRITE_NAME},
                      {u" >= 30)", WRITE_NEAR_NAME},
                      {u"AND ", WRITE_CONDITION_START},
                      {u"Color", WRITE_NAME},
                      {u" IS red", WRITE_NEAR_NAME},
                      {u"PREDICTED VALUE IS yes", WRITE_TEXT}}),
            "*---*\n(Age >= 30)\nAND Color IS red\nPREDICTED VALUE IS yes\n");
  // An empty mode-3 piece in the middle of a line ends it; the last line is
  // ended; a line without text is never made.
  EXPECT_EQ(lines_of({{u"a", WRITE_NEAR_NAME}, {u"", WRITE_CONDITION_START}, {u"b", WRITE_NAME}}),
            "a\nb\n");
  EXPECT_EQ(lines_of({{u"", WRITE_CONDITION_START}, {u"", WRITE_CONDITION_START}}), "");
  EXPECT_EQ(lines_of({{u"x", WRITE_TEXT}, {u"y", WRITE_TEXT}}), "x\ny\n");
}

TEST(CodeLines, Utf8WithUnpairedUnitsReplaced) {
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

class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("gxgrove_result_files_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(ResultFiles, NewAndReplacedFilesLeaveNoTemporary) {
  EXPECT_EQ(app::write_result_file(dir_, "rules.txt", "first\n"), "");
  EXPECT_EQ(read(dir_ / "rules.txt"), "first\n");
  EXPECT_EQ(app::write_result_file(dir_, "rules.txt", "second\n"), "");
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
    const std::string error = app::write_result_file(dir_, name, "new\n");
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << name << ": " << error;
  }
  EXPECT_EQ(read(dir_ / "target.txt"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "rules.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.txt"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling.txt", "outline.txt", "pipe.txt",
                                                 "rules.txt", "target.txt"}));
}

TEST_F(ResultFiles, TheDirectoryMustExist) {
  std::string why;
  EXPECT_TRUE(app::result_directory(dir_, why));
  EXPECT_FALSE(app::result_directory(dir_ / "none", why));
  EXPECT_NE(why.find("does not exist"), std::string::npos) << why;
  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_FALSE(app::result_directory(dir_ / "file", why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
  EXPECT_FALSE(app::result_directory("", why));
  EXPECT_NE(app::write_result_file(dir_ / "none", "rules.txt", "x").find("cannot open"),
            std::string::npos);
}

}  // namespace
