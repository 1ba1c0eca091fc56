// The private directories of a grid's scored-row parts: a later run removes
// the one a program killed outright left, and nothing that is not provably
// such a directory (a live program's, a link, another mode, another boot,
// one without its owner file, one holding a directory).
#include "app/parts_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class PartsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("gxgrove_parts_dir_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    outside_ = base_.string() + "-outside";
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    write_file(outside_ / "kept.csv", "not ours\n");
  }
  void TearDown() override {
    fs::remove_all(base_);
    fs::remove_all(outside_);
  }

  // A parts directory made by a process that has ended since, as a killed
  // program leaves it: its owner file, a part and a link out of it.
  fs::path left_by_an_ended_program() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      std::string error;
      const std::string made = app::make_parts_directory(base_.string(), &error);
      const std::string said = made + "\n";
      const ssize_t n = ::write(ends[1], said.data(), said.size());
      ::_exit(n > 1 ? 0 : 1);
    }
    ::close(ends[1]);
    std::string made;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') made += c;
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(made.empty());
    const fs::path dir = made;
    write_file(dir / "part-0.csv", "a,b\n1,2\n");
    fs::create_symlink(outside_ / "kept.csv", dir / "link.csv");
    return dir;
  }

  fs::path base_;
  fs::path outside_;
};

TEST_F(PartsDirTest, AnOwnerNamesAProcessWhileItRuns) {
  const std::string me = app::process_identity(::getpid());
  ASSERT_FALSE(me.empty());
  EXPECT_TRUE(me.starts_with("gxgrove-parts "));
  EXPECT_EQ(app::process_identity(::getpid()), me);
  EXPECT_NE(app::process_identity(::getppid()), me);
  std::string error;
  const fs::path dir = app::make_parts_directory(base_.string(), &error);
  ASSERT_FALSE(dir.empty()) << error;
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream owner(dir / "owner");
  std::string line;
  std::getline(owner, line);
  EXPECT_EQ(line, me);
  EXPECT_EQ(app::make_parts_directory((base_ / "none").string(), &error), "");
  EXPECT_FALSE(error.empty());
}

TEST_F(PartsDirTest, OnlyTheDirectoryOfAnEndedProgramIsRemoved) {
  const fs::path dead = left_by_an_ended_program();
  std::string error;
  const fs::path live = app::make_parts_directory(base_.string(), &error);
  ASSERT_FALSE(live.empty()) << error;

  // Not ours beyond doubt: each is left as it is.
  const fs::path opened = left_by_an_ended_program();
  fs::permissions(opened, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path nested = left_by_an_ended_program();
  fs::create_directory(nested / "inner");
  const fs::path ownerless = left_by_an_ended_program();
  fs::remove(ownerless / "owner");
  const fs::path other_boot = left_by_an_ended_program();
  {
    std::ifstream in(other_boot / "owner");
    std::string line;
    std::getline(in, line);
    const auto boot = line.find(' ') + 1;
    line.replace(boot, 8, "00000000");
    write_file(other_boot / "owner", line + "\n");
  }
  // A link named as a parts directory, to an ended program's directory
  // elsewhere.
  const fs::path elsewhere = outside_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::rename(left_by_an_ended_program(), elsewhere / "gxgrove-parts-moved");
  fs::create_directory_symlink(elsewhere / "gxgrove-parts-moved", base_ / "gxgrove-parts-link");
  // Not named as a parts directory.
  const fs::path unnamed = left_by_an_ended_program();
  fs::rename(unnamed, base_ / "other-dir");

  EXPECT_EQ(app::remove_dead_parts_directories(base_.string()), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
  for (const fs::path& kept : {live, opened, nested, ownerless, other_boot, base_ / "other-dir"}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(nested / "part-0.csv"));
  EXPECT_TRUE(fs::is_symlink(base_ / "gxgrove-parts-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "gxgrove-parts-moved" / "part-0.csv"));
  // What a link in the removed directory pointed to is untouched.
  std::ifstream kept(outside_ / "kept.csv");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not ours");
  // Nothing more to remove.
  EXPECT_EQ(app::remove_dead_parts_directories(base_.string()), 0);
  EXPECT_EQ(app::remove_dead_parts_directories((base_ / "none").string()), 0);
}

}  // namespace
