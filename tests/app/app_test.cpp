// The command-line program as a new user meets it: the survey example, and
// every kind of bad input giving a message and an exit code, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int code;
  std::string out;
};

Outcome run(const std::string& args) {
  const std::string command = std::string(GX_PROGRAM) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome r{-1, {}};
  if (pipe == nullptr) {
    return r;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    r.out.append(buf, n);
  }
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string write_file(const std::string& name, const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path() / "gxgrove_app_test";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";

TEST(Program, DescribesTheSurvey) {
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Sex,Pulse,Smoke --workers 3");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rows            237"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows per worker 79 79 79"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pulse            role 0  interval number missing 45"), std::string::npos)
      << r.out;
}

TEST(Program, BadInputGivesAMessageAndAnExitCode) {
  struct Case {
    const char* what;
    std::string args;
    int code;
    std::string message;
  };
  const std::string empty = write_file("empty.csv", "");
  const std::string header = write_file("header.csv", "a,b\n");
  const std::string quote = write_file("quote.csv", "a,b\n1,2\n3,\"open\n4,5\n");
  const std::string ragged = write_file("ragged.csv", "a,b\n1,2\n3\n");
  const std::string dup = write_file("dup.csv", "a,a\n1,2\n");
  const std::string noname = write_file("noname.csv", "a,\n1,2\n");
  const std::string wide = write_file("wide.csv", "a,b\n1," + std::string(40000, 'x') + "\n");
  const std::string opts = " --target Exer --inputs Sex";
  const Case cases[] = {
      {"missing file", "describe /nonexistent/x.csv" + opts, 2,
       "/nonexistent/x.csv: cannot open the file"},
      {"empty file", "describe " + empty + opts, 2, "the file is empty"},
      {"header only", "describe " + header + opts, 2, "has a header but no rows"},
      {"unbalanced quote", "describe " + quote + opts, 2, "quote.csv:3: unbalanced quote"},
      {"ragged row", "describe " + ragged + opts, 2, "ragged.csv:3: 1 fields, the header has 2"},
      {"duplicate name", "describe " + dup + opts, 2, "duplicate column name 'a'"},
      {"empty name", "describe " + noname + opts, 2, "column 2 has no name"},
      {"field over 32 KiB", "describe " + wide + opts, 2, "is longer than 32 KiB"},
      {"unknown variable", "describe " + kSurvey + " --target Exer --inputs Shoe", 1,
       "Unable to find variable Shoe"},
      {"target among inputs", "describe " + kSurvey + " --target Exer --inputs Sex,Exer", 2,
       "the target Exer is also among the inputs"},
      {"interval on text", "describe " + kSurvey + opts + " --interval Sex", 2,
       "--interval: column Sex holds text"},
      {"no target", "describe " + kSurvey + " --inputs Sex", 2, "--target and --inputs"},
      {"bad workers", "describe " + kSurvey + opts + " --workers x", 2, "--workers"},
      {"unknown command", "train", 2, "unknown command 'train'"},
      {"option without a pair", "--option version", 2, "--option needs NAME=VALUE"},
      {"option without a value", "help --option", 2, "--option needs NAME=VALUE"},
      {"options set, then help", "--option OSENV.ZUL_RNG_METHOD=MT2002 --option X.N=3 help", 0,
       "usage: gxgrove"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
  }
  // The unknown variable's report lists the file's columns.
  const Outcome r = run("describe " + kSurvey + " --target Exer --inputs Shoe");
  EXPECT_NE(r.out.find("Sex, Wr.Hnd, NW.Hnd"), std::string::npos) << r.out;
}

}  // namespace
