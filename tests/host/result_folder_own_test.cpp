// The files a result folder's swap may replace or remove are those its
// manifest listed when the run took the folder: a folder that holds a file
// of a result's name that no manifest lists, or a manifest.txt that is not
// ours, is refused when it is taken, untouched; a file that takes a
// result's name while the run goes on is never removed, and one by the
// name of a new file stops the set before its manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "host/host.h"
#include "host/result_files.h"
#include "host/result_folder.h"
#include "tests/support/folder_files.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using gx::test::snapshot;

const std::set<std::string> kSet = {"rules.txt", "score.code", "scored.csv", "tables/00-nodes.csv",
                                    "tables/00-nodes.json"};

class OwnFilesTest : public gx::test::ScratchFolderTest {
 protected:
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Stages `files` (name: text) in the taken folder; empty, or what failed.
  static std::string stage(host::ResultFolder& folder, const std::map<std::string, std::string>& files,
                           std::set<std::string>& written) {
    std::string error;
    const fs::path staging = folder.staging(error);
    if (staging.empty()) return error;
    for (const auto& [name, text] : files) {
      const fs::path path = staging / name;
      error = host::write_result_file(path.parent_path().string(), path.filename().string(), text, folder.staged());
      if (!error.empty()) return error;
      written.insert(name);
    }
    return {};
  }
  std::string whole_set(const std::map<std::string, std::string>& files) {
    host::ResultFolder folder(kSet);
    if (std::string why = folder.take(dir_.string()); !why.empty()) return why;
    std::set<std::string> written;
    if (std::string why = stage(folder, files, written); !why.empty()) return why;
    return folder.commit(written);
  }
};

TEST_F(OwnFilesTest, AFolderOfAUsersFilesIsRefusedWhenTaken) {
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    bool earlier;  // an earlier set first
    std::string says;
  } cases[] = {
      {"a result's name, no manifest", {{"rules.txt", "mine\n"}}, false, "/rules.txt is no file of an earlier run"},
      {"in a subdirectory", {{"tables/00-nodes.csv", "mine\n"}}, false, "/tables/00-nodes.csv is no file"},
      {"beside an earlier set", {{"score.code", "mine;\n"}}, true, "/score.code is no file of an earlier run"},
      {"a manifest not ours", {{"manifest.txt", "mine\n"}}, false, "/manifest.txt is no manifest"},
      {"an earlier manifest rewritten", {{"manifest.txt", "# gxgrove results\n"}}, true, "/manifest.txt is no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.earlier) {
      ASSERT_EQ(whole_set({{"rules.txt", "earlier\n"}, {"scored.csv", "a\n1\n"}}), "");
    }
    for (const auto& [name, text] : c.files) write(name, text);
    const auto before = snapshot(dir_);
    host::ResultFolder folder(kSet);
    const std::string why = folder.take(dir_.string());
    EXPECT_NE(why.find(dir_.string() + c.says), std::string::npos) << why;
    EXPECT_FALSE(folder.taken());
    EXPECT_EQ(snapshot(dir_), before);
  }
}

TEST_F(OwnFilesTest, FilesThatTakeAResultsNameDuringARunStay) {
  ASSERT_EQ(whole_set({{"rules.txt", "earlier\n"}, {"scored.csv", "a\n1\n"}}), "");
  // A file of a name the new set lacks: the swap removes the earlier set's
  // scored.csv, never the user's table.
  {
    host::ResultFolder folder(kSet);
    ASSERT_EQ(folder.take(dir_.string()), "");
    std::set<std::string> written;
    ASSERT_EQ(stage(folder, {{"rules.txt", "later\n"}, {"score.code", "code;\n"}}, written), "");
    write("tables/00-nodes.csv", "mine\n");
    ASSERT_EQ(folder.commit(written), "");
  }
  EXPECT_EQ(gx::test::read_file(dir_ / "tables" / "00-nodes.csv"), "mine\n");
  EXPECT_FALSE(fs::exists(dir_ / "scored.csv"));
  EXPECT_EQ(gx::test::read_file(dir_ / "rules.txt"), "later\n");
  // A file of a name the new set writes, and a manifest where there was
  // none: the set stops before its manifest, the folder as it was.
  fs::remove(dir_ / "tables" / "00-nodes.csv");
  for (const std::string name : {"scored.csv", "manifest.txt"}) {
    SCOPED_TRACE(name);
    if (name == "manifest.txt") {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
    host::ResultFolder folder(kSet);
    ASSERT_EQ(folder.take(dir_.string()), "");
    std::set<std::string> written;
    ASSERT_EQ(stage(folder, {{"rules.txt", "new\n"}, {"scored.csv", "b\n2\n"}}, written), "");
    write(name, "mine\n");
    const auto before = snapshot(dir_);
    const std::string error = folder.commit(written);
    EXPECT_NE(error.find(dir_.string() + "/" + name + " is no"), std::string::npos) << error;
    EXPECT_FALSE(folder.committed());
    folder.abandon();
    // The run's own lock and staging folder aside.
    auto own_aside = [](std::map<std::string, std::string> files) {
      std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(".gxgrove"); });
      return files;
    };
    EXPECT_EQ(own_aside(snapshot(dir_)), own_aside(before));
    EXPECT_EQ(gx::test::read_file(dir_ / name), "mine\n");
  }
}

}  // namespace
