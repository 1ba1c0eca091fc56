// A result folder's staging is handed to the files it makes: only such a
// file is written under its own name and leaves its digest and its sync for
// the commit, whatever its folder is named; the staging's sync thread ends
// with it; and no descriptor of a folder outlives what it was opened for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "host/file_digest.h"
#include "host/host.h"
#include "host/result_files.h"
#include "host/result_folder.h"
#include "host/result_staging.h"
#include "tests/support/folder_files.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kStagedNames = {"rules.txt", "scored.csv", "tables/00-nodes.csv"};

std::ptrdiff_t entries_of(const fs::path& dir) {
  return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

using ResultStagingTest = gx::test::ScratchFolderTest;

// A folder named as a staging folder is, without the staging handed, an
// ordinary folder: the file is written under a temporary name and renamed
// over its own once complete, and nothing keeps its digest.
TEST_F(ResultStagingTest, AFolderOfTheStagingFoldersNameIsNoStagingByItself) {
  const fs::path look_alike = dir_ / host::kStagingDir;
  fs::create_directories(look_alike);
  host::ResultFile file;
  ASSERT_EQ(file.open(look_alike.string(), "rules.txt"), "");
  ASSERT_TRUE(file.write("rules\n"));
  EXPECT_FALSE(fs::exists(look_alike / "rules.txt"));
  EXPECT_EQ(entries_of(look_alike), 1);  // the temporary file
  ASSERT_EQ(file.commit(), "");
  EXPECT_EQ(gx::test::snapshot(look_alike), (std::map<std::string, std::string>{{"rules.txt", "rules\n"}}));
}

// A file handed the staging is written under its own name and leaves its
// digest and its outcome on the disk there, by its name in the set; a
// directory outside the staging folder is refused, and nothing is made.
TEST_F(ResultStagingTest, AFileHandedTheStagingLeavesItsDigestAndItsSync) {
  const fs::path staged = dir_ / "anything";
  fs::create_directories(staged / "tables");
  host::Staging staging;
  staging.begin(staged.string());
  {
    host::ResultFile file;
    ASSERT_EQ(file.open((staged / "tables").string(), "00-nodes.csv", &staging), "");
    EXPECT_TRUE(fs::exists(staged / "tables" / "00-nodes.csv"));
    ASSERT_TRUE(file.write("x\n1\n"));
    ASSERT_EQ(file.commit(), "");
  }
  EXPECT_EQ(staging.take_digests(),
            (std::map<std::string, host::FileDigest>{{"tables/00-nodes.csv", host::digest_bytes("x\n1\n")}}));
  EXPECT_EQ(staging.take_syncs(), (std::map<std::string, int>{{"tables/00-nodes.csv", 0}}));
  EXPECT_TRUE(staging.take_digests().empty());

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  const std::string error = host::write_result_file(other.string(), "rules.txt", "r\n", &staging);
  EXPECT_NE(error.find("is not in the staging folder"), std::string::npos) << error;
  EXPECT_EQ(entries_of(other), 0);
  EXPECT_TRUE(staging.take_digests().empty());
}

// The thread that forces the staged files to the disk ahead of the commit
// belongs to the folder's staging: none is left once the folder is gone.
TEST_F(ResultStagingTest, TheSyncThreadEndsWithItsFolder) {
  const auto threads = [] { return entries_of("/proc/self/task"); };
  const auto before = threads();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      host::ResultFolder folder(kStagedNames);
      ASSERT_EQ(folder.take(dir_.string()), "");
      std::string error;
      const std::string staging = folder.staging(error);
      ASSERT_FALSE(staging.empty()) << error;
      host::ResultFile file;
      ASSERT_EQ(file.open(staging, "scored.csv", folder.staged()), "");
      ASSERT_TRUE(file.write(std::string((std::size_t{8} << 20) + 1, 'x')));  // a part on its way at once
      ASSERT_TRUE(file.write("tail\n"));
      ASSERT_EQ(file.commit(), "");
      if (commit) {
        ASSERT_EQ(folder.commit({"scored.csv"}), "");
      }
    }
    EXPECT_EQ(threads(), before);
  }
}

// Whatever ends a folder's use (a refusal at the take, a set dropped, a
// commit that fails before or after its commit point, a commit), every
// descriptor it opened is closed.
TEST_F(ResultStagingTest, NoDescriptorOutlivesAFolder) {
  const auto descriptors = [] { return entries_of("/proc/self/fd"); };
  const auto stage = [&](host::ResultFolder& folder, const std::string& text) {
    std::string error;
    const std::string staging = folder.staging(error);
    ASSERT_FALSE(staging.empty()) << error;
    ASSERT_EQ(host::write_result_file(staging, "rules.txt", text, folder.staged()), "");
    ASSERT_EQ(host::write_result_file(staging + "/tables", "00-nodes.csv", "x\n", folder.staged()), "");
  };
  const auto before = descriptors();
  {
    host::ResultFolder folder(kStagedNames);
    ASSERT_EQ(folder.take(dir_.string()), "");
    stage(folder, "first\n");
    ASSERT_EQ(folder.commit({"rules.txt", "tables/00-nodes.csv"}), "");
  }
  EXPECT_EQ(descriptors(), before);
  {
    host::ResultFolder held(kStagedNames);
    ASSERT_EQ(held.take(dir_.string()), "");
    host::ResultFolder second(kStagedNames);
    EXPECT_NE(second.take(dir_.string()), "");
    EXPECT_TRUE(second.busy());
    stage(held, "dropped\n");
    held.abandon();
  }
  EXPECT_EQ(descriptors(), before);
  // A sync that fails before the commit point, during the swap (left for
  // the next taker, which completes it), and once the set is in place.
  const std::pair<const char*, int> failing[] = {{"rules.txt", 1}, {"tables", 1}, {".", 3}};
  for (const auto& [sync, nth] : failing) {
    SCOPED_TRACE(std::string(sync) + " #" + std::to_string(nth));
    {
      host::ResultFolder folder(kStagedNames);
      ASSERT_EQ(folder.take(dir_.string()), "");
      host::faults().result_sync.arm(nth, sync);
      stage(folder, "later\n");
      EXPECT_NE(folder.commit({"rules.txt", "tables/00-nodes.csv"}), "");
      host::reset_faults();
    }
    EXPECT_EQ(descriptors(), before);
  }
  { std::ofstream(dir_ / "scored.csv") << "a user's own\n"; }
  {
    host::ResultFolder folder(kStagedNames);
    EXPECT_NE(folder.take(dir_.string()), "");
  }
  EXPECT_EQ(descriptors(), before);
}

}  // namespace
