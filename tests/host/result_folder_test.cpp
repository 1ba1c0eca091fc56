// A result folder holds one whole run: a new set is written beside the
// earlier one and swapped in whole after its manifest; a set that stops
// before that leaves the earlier one as it was, one that stops during the
// swap is completed by the next taker; one process at a time takes the
// folder; the temporary files of processes that ended go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/file_digest.h"
#include "host/host.h"
#include "host/result_files.h"
#include "host/result_folder.h"
#include "tests/support/folder_files.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kNames = {"rules.txt",          "score.code",          "scored.csv",
                                      "tables/00-nodes.csv", "tables/00-nodes.json", "tables/17-cv.csv",
                                      "tables/17-cv.json"};

using gx::test::read_file;
using gx::test::snapshot;

class ResultFolderTest : public gx::test::ScratchFolderTest {
 protected:
  // A set of `files` (name: text) written into the folder through a
  // ResultFolder; the commit's error.
  std::string write_set(const std::map<std::string, std::string>& files, bool commit = true) {
    host::ResultFolder folder(kNames);
    if (std::string why = folder.take(dir_.string()); !why.empty()) return why;
    std::string error;
    const std::string staging = folder.staging(error);
    if (staging.empty()) return error;
    std::set<std::string> written;
    for (const auto& [name, text] : files) {
      const fs::path path = fs::path(staging) / name;
      if (const std::string e = host::write_result_file(path.parent_path().string(), path.filename().string(), text,
                                                        folder.staged());
          !e.empty()) {
        return e;
      }
      written.insert(name);
    }
    return commit ? folder.commit(written) : "dropped";
  }

  // The manifest of the folder, by name.
  std::map<std::string, host::FileDigest> manifest() const {
    std::vector<host::ManifestEntry> entries;
    std::set<std::string> names = kNames;
    EXPECT_TRUE(host::parse_manifest(read_file(dir_ / host::kManifestFile), names, entries));
    std::map<std::string, host::FileDigest> by_name;
    for (const auto& e : entries) by_name[e.name] = e.digest;
    return by_name;
  }
};

const std::map<std::string, std::string> kEarlier = {{"rules.txt", "earlier rules\n"},
                                                     {"scored.csv", "a,b\n1,2\n"},
                                                     {"tables/00-nodes.csv", "x\n1\n"},
                                                     {"tables/00-nodes.json", "{}\n"},
                                                     {"tables/17-cv.csv", "cv\n"},
                                                     {"tables/17-cv.json", "{}\n"}};
const std::map<std::string, std::string> kLater = {{"rules.txt", "later rules\n"},
                                                   {"score.code", "code;\n"},
                                                   {"tables/00-nodes.csv", "x\n2\n"},
                                                   {"tables/00-nodes.json", "{ }\n"}};

// The folder after a commit: the new set's files, its manifest with each
// file's digest, the earlier set's other files gone, the user's files and
// anything by a set's name that is not a regular file untouched, no lock
// file and no staging folder left.
TEST_F(ResultFolderTest, ACommittedSetReplacesTheEarlierOneWhole) {
  ASSERT_EQ(write_set(kEarlier), "");
  { std::ofstream(dir_ / "notes.txt") << "mine\n"; }
  { std::ofstream(dir_ / "tables" / "mine.csv") << "mine\n"; }
  fs::remove(dir_ / "tables" / "17-cv.json");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "tables" / "17-cv.json");
  ASSERT_EQ(write_set(kLater), "");
  std::map<std::string, std::string> expected = {{"manifest.txt", read_file(dir_ / "manifest.txt")},
                                                 {"notes.txt", "mine\n"},
                                                 {"tables", "<dir>"},
                                                 {"tables/mine.csv", "mine\n"},
                                                 {"tables/17-cv.json", "<link to " + (dir_ / "notes.txt").string() + ">"}};
  for (const auto& [name, text] : kLater) expected[name] = text;
  EXPECT_EQ(snapshot(dir_), expected);
  std::map<std::string, host::FileDigest> digests;
  for (const auto& [name, text] : kLater) digests[name] = host::digest_bytes(text);
  EXPECT_EQ(manifest(), digests);
  // A set without tables leaves no empty tables/ behind.
  fs::remove(dir_ / "tables" / "mine.csv");
  fs::remove(dir_ / "tables" / "17-cv.json");
  ASSERT_EQ(write_set({{"rules.txt", "alone\n"}}), "");
  EXPECT_EQ(snapshot(dir_), (std::map<std::string, std::string>{{"manifest.txt", read_file(dir_ / "manifest.txt")},
                                                                {"notes.txt", "mine\n"},
                                                                {"rules.txt", "alone\n"}}));
}

// A staged file its writer did not sum (written by other means) is read
// back and summed at the commit.
TEST_F(ResultFolderTest, AFileTheWriterDidNotSumIsSummedFromTheDisk) {
  host::ResultFolder folder(kNames);
  ASSERT_EQ(folder.take(dir_.string()), "");
  std::string error;
  const fs::path staging = folder.staging(error);
  ASSERT_FALSE(staging.empty()) << error;
  std::ofstream(staging / "rules.txt") << "by other means\n";
  ASSERT_EQ(host::write_result_file(staging.string(), "score.code", "summed\n", folder.staged()), "");
  ASSERT_EQ(folder.commit({"rules.txt", "score.code"}), "");
  EXPECT_EQ(manifest(), (std::map<std::string, host::FileDigest>{{"rules.txt", host::digest_bytes("by other means\n")},
                                                                 {"score.code", host::digest_bytes("summed\n")}}));
}

// Every way a set can stop before its manifest (a write that fails, an
// interrupt, a dropped set, a name that holds a link or a directory, a
// manifest that cannot be written) leaves the earlier folder byte for byte.
TEST_F(ResultFolderTest, ASetStoppedBeforeItsManifestLeavesTheEarlierOne) {
  ASSERT_EQ(write_set(kEarlier), "");
  { std::ofstream(dir_ / "notes.txt") << "mine\n"; }
  const std::map<std::string, std::string> before = snapshot(dir_);
  struct Case {
    const char* what;
    std::function<void()> arm;
    bool commit;
    std::string error;
  };
  const Case cases[] = {
      {"a full disk", [] { host::faults().result_write.arm(1, "00-nodes.json"); }, true, "No space left"},
      {"the manifest on a full disk", [] { host::faults().result_write.arm(1, "manifest.txt"); }, true,
       "No space left"},
      {"an interrupt", [] { host::set_interrupted(); }, true, "interrupted"},
      {"a dropped set", [] {}, false, "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arm();
    EXPECT_NE(write_set(kLater, c.commit).find(c.error), std::string::npos);
    host::reset_faults();
    host::clear_interrupted();
    EXPECT_EQ(snapshot(dir_), before);
  }
  // Something else by a new file's name: the swap does not begin.
  fs::remove(dir_ / "scored.csv");
  fs::create_directory(dir_ / "scored.csv");
  const std::map<std::string, std::string> with_directory = snapshot(dir_);
  std::map<std::string, std::string> later = kLater;
  later["scored.csv"] = "new\n";
  EXPECT_NE(write_set(later).find("scored.csv exists and is not a regular file"), std::string::npos);
  EXPECT_EQ(snapshot(dir_), with_directory);
  // tables/ as a link elsewhere: never written through, nor emptied.
  fs::remove_all(dir_ / "tables");
  fs::create_directories(dir_ / "elsewhere");
  { std::ofstream(dir_ / "elsewhere" / "00-nodes.csv") << "keep\n"; }
  fs::create_symlink(dir_ / "elsewhere", dir_ / "tables");
  const std::map<std::string, std::string> linked = snapshot(dir_);
  EXPECT_NE(write_set(kLater).find("tables exists and is not a directory"), std::string::npos);
  EXPECT_EQ(snapshot(dir_), linked);
  ASSERT_EQ(write_set({{"rules.txt", "alone\n"}}), "");
  EXPECT_EQ(read_file(dir_ / "elsewhere" / "00-nodes.csv"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "tables"));
}

// A swap stopped at any of its steps (the earlier manifest's removal, each
// rename, each removal of an earlier file, the manifest's rename) leaves
// the staging folder with its manifest; the next taker completes it before
// anything else, and the folder then holds the new set whole.
TEST_F(ResultFolderTest, ASwapStoppedAtAnyStepIsCompletedByTheNextTaker) {
  std::map<std::string, std::string> expected;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(write_set(kEarlier), "");
    { std::ofstream(dir_ / "notes.txt") << "mine\n"; }
    host::faults().result_swap.arm(step);
    const std::string error = write_set(kLater);
    const std::int64_t steps = host::faults().result_swap.calls();
    host::reset_faults();
    if (error.empty()) {
      // Past the last step: every step was stopped once before.
      EXPECT_GT(step, 8);
      EXPECT_EQ(snapshot(dir_), expected);
      break;
    }
    EXPECT_EQ(steps, step);
    EXPECT_TRUE(fs::exists(dir_ / host::kStagingDir / host::kManifestFile));
    host::ResultFolder next(kNames);
    ASSERT_EQ(next.take(dir_.string()), "");
    EXPECT_FALSE(next.busy());
    EXPECT_FALSE(fs::exists(dir_ / host::kStagingDir));
    std::map<std::string, std::string> now = snapshot(dir_);
    now.erase(host::kLockFile);
    if (expected.empty()) {
      expected = {{"manifest.txt", read_file(dir_ / "manifest.txt")}, {"notes.txt", "mine\n"}, {"tables", "<dir>"}};
      for (const auto& [name, text] : kLater) expected[name] = text;
    }
    EXPECT_EQ(now, expected);
  }
}

// Why the folder's manifest does not claim what the folder holds, or empty:
// a folder without a manifest in place claims nothing; one with a
// manifest must hold every file it names with that size and checksum, and
// no other file of the set.
std::string manifest_mismatch(const fs::path& dir) {
  const fs::path path = dir / host::kManifestFile;
  if (!fs::exists(fs::symlink_status(path))) return "";
  std::vector<host::ManifestEntry> entries;
  if (!host::parse_manifest(read_file(path), kNames, entries)) return "the manifest does not read";
  std::string why;
  std::set<std::string> listed;
  for (const host::ManifestEntry& e : entries) {
    listed.insert(e.name);
    if (!fs::is_regular_file(dir / e.name) || host::digest_bytes(read_file(dir / e.name)) != e.digest) {
      why += e.name + " differs from the manifest; ";
    }
  }
  for (const std::string& name : kNames) {
    if (!listed.contains(name) && fs::exists(fs::symlink_status(dir / name))) why += name + " is not in the manifest; ";
  }
  return why;
}

// A run killed at any step of its swap (the earlier manifest's removal,
// each rename, each removal of an earlier file, the manifest's rename)
// leaves, until the next run completes the swap, a folder whose manifest
// still claims it whole only where every file matches: the earlier
// manifest goes before the first file is replaced.
TEST_F(ResultFolderTest, AFolderStoppedMidSwapHasNoManifestThatClaimsOtherFiles) {
  int steps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(write_set(kEarlier), "");
    ASSERT_EQ(manifest_mismatch(dir_), "");
    host::faults().result_swap.arm(step);
    const std::string error = write_set(kLater);
    host::reset_faults();
    EXPECT_EQ(manifest_mismatch(dir_), "");
    if (error.empty()) break;
    ++steps;
  }
  // The manifest's removal, 4 renames, 3 removals, the manifest's rename.
  EXPECT_EQ(steps, 9);
}

// What reaches the disk before what: each sync that fails (the filter and
// its count) shows what had been done when it was asked. The staged files
// and the names leading to them are on the disk before the manifest is
// written; the manifest and its name before the first step of the swap;
// the swapped files before the manifest takes its place. A sync that fails
// before the commit point keeps the earlier set byte for byte; one after it
// leaves the swap for the next taker to complete, or the new set in place.
TEST_F(ResultFolderTest, TheSetReachesTheDiskBeforeItsManifestAndTheManifestBeforeTheSwap) {
  enum class After { Earlier, NextTakerCompletes, NewInPlace };
  const struct {
    const char* name;
    int nth;
    bool manifest_written;
    bool swap_begun;
    After after;
  } cases[] = {
      {"tables/00-nodes.json", 1, false, false, After::Earlier},
      {"rules.txt", 1, false, false, After::Earlier},
      {".gxgrove-new/tables", 1, false, false, After::Earlier},
      {".gxgrove-new", 1, false, false, After::Earlier},
      {".", 1, false, false, After::Earlier},  // the staging folder's name in the folder
      {"manifest.txt", 1, true, false, After::Earlier},
      {".gxgrove-new", 2, true, false, After::Earlier},  // the manifest's name
      {"tables", 1, true, true, After::NextTakerCompletes},
      {".", 2, true, true, After::NextTakerCompletes},
      {".", 3, true, true, After::NewInPlace},
  };
  ASSERT_EQ(write_set(kEarlier), "");
  { std::ofstream(dir_ / "notes.txt") << "mine\n"; }
  const std::map<std::string, std::string> before = snapshot(dir_);
  std::map<std::string, std::string> later = {{"notes.txt", "mine\n"}, {"tables", "<dir>"}};
  for (const auto& [name, text] : kLater) later[name] = text;
  constexpr std::int64_t kNever = std::int64_t{1} << 40;  // counts the calls, fails none
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.nth));
    host::faults().result_sync.arm(c.nth, c.name);
    host::faults().result_write.arm(kNever, host::kManifestFile);
    host::faults().result_swap.arm(kNever);
    {
      host::ResultFolder folder(kNames);
      ASSERT_EQ(folder.take(dir_.string()), "");
      std::string error;
      const fs::path staging = folder.staging(error);
      std::set<std::string> written;
      for (const auto& [name, text] : kLater) {
        const fs::path path = staging / name;
        ASSERT_EQ(host::write_result_file(path.parent_path().string(), path.filename().string(), text,
                                          folder.staged()),
                  "");
        written.insert(name);
      }
      error = folder.commit(written);
      EXPECT_NE(error.find("to the disk: Input/output error"), std::string::npos) << error;
      EXPECT_EQ(host::faults().result_sync.calls(), c.nth);
      EXPECT_EQ(host::faults().result_write.calls(), c.manifest_written ? 1 : 0);
      EXPECT_EQ(host::faults().result_swap.calls() > 0, c.swap_begun);
      EXPECT_EQ(folder.committed(), c.after != After::Earlier);
      EXPECT_EQ(folder.placed(), c.after == After::NewInPlace);
      host::reset_faults();
    }
    if (c.after == After::Earlier) {
      EXPECT_EQ(snapshot(dir_), before);
      continue;
    }
    EXPECT_EQ(fs::exists(dir_ / host::kStagingDir / host::kManifestFile), c.after == After::NextTakerCompletes);
    if (c.after == After::NextTakerCompletes) {
      host::ResultFolder next(kNames);
      ASSERT_EQ(next.take(dir_.string()), "");
    }
    later[host::kManifestFile] = read_file(dir_ / host::kManifestFile);
    EXPECT_EQ(snapshot(dir_), later);
    std::map<std::string, host::FileDigest> digests;
    for (const auto& [name, text] : kLater) digests[name] = host::digest_bytes(text);
    EXPECT_EQ(manifest(), digests);
    // The earlier set again, for the next case.
    ASSERT_EQ(write_set(kEarlier), "");
    ASSERT_EQ(snapshot(dir_), before);
  }
}

// The swap holds the earlier set's files (and the staging folder's
// directories) open while it unlinks them, and lets them go together at its
// end: none stays open after it, whether it completed, stopped part way or
// was completed by the next taker.
TEST_F(ResultFolderTest, NoDescriptorOutlivesASwap) {
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  ASSERT_EQ(write_set(kEarlier), "");
  const auto before = open_descriptors();
  ASSERT_EQ(write_set(kLater), "");
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(write_set(kEarlier), "");
  host::faults().result_swap.arm(3);
  EXPECT_NE(write_set(kLater), "");
  host::reset_faults();
  EXPECT_EQ(open_descriptors(), before);
  {
    host::ResultFolder next(kNames);
    ASSERT_EQ(next.take(dir_.string()), "");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(read_file(dir_ / "rules.txt"), "later rules\n");
}

// A file forced to the disk part by part as it is written (the scored rows)
// keeps a part's failure: the system reports a failed write back once, so
// the whole file's sync after it may succeed, and the set still fails. And
// where the thread that forces files ahead cannot start, the commit forces
// them itself.
TEST_F(ResultFolderTest, AFileForcedAheadKeepsAFailureOfAnyPart) {
  ASSERT_EQ(write_set(kEarlier), "");
  const std::map<std::string, std::string> before = snapshot(dir_);
  host::faults().result_sync.arm(1, "scored.csv");
  {
    host::ResultFolder folder(kNames);
    ASSERT_EQ(folder.take(dir_.string()), "");
    std::string error;
    const std::string staging = folder.staging(error);
    host::ResultFile file;
    ASSERT_EQ(file.open(staging, "scored.csv", folder.staged()), "");
    // One part forced as it is written: its sync, queued first, is the one that fails.
    const std::string part((std::size_t{8} << 20) + 1, 'x');
    ASSERT_TRUE(file.write(part));
    ASSERT_TRUE(file.write("tail\n"));
    ASSERT_EQ(file.commit(), "");
    ASSERT_EQ(host::write_result_file(staging, "rules.txt", "later rules\n", folder.staged()), "");
    error = folder.commit({"scored.csv", "rules.txt"});
    EXPECT_NE(error.find("scored.csv to the disk: Input/output error"), std::string::npos) << error;
    EXPECT_FALSE(folder.committed());
  }
  EXPECT_EQ(snapshot(dir_), before);
  host::reset_faults();
  host::faults().thread_create.arm(1, "result sync", true);
  ASSERT_EQ(write_set(kLater), "");
  std::map<std::string, host::FileDigest> digests;
  for (const auto& [name, text] : kLater) digests[name] = host::digest_bytes(text);
  EXPECT_EQ(manifest(), digests);
}

// Every sync in turn fails: the folder never holds a mix, and only a sync
// after the commit point leaves anything for the next taker. A folder the
// take made has its name forced to the disk too (its parent's sync failing
// leaves no folder behind).
TEST_F(ResultFolderTest, ASyncThatFailsAnywhereNeverLeavesAMix) {
  ASSERT_EQ(write_set(kEarlier), "");
  const std::map<std::string, std::string> before = snapshot(dir_);
  std::int64_t syncs = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("sync " + std::to_string(nth));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(write_set(kEarlier), "");
    host::faults().result_sync.arm(nth);
    const std::string error = write_set(kLater);
    host::reset_faults();
    if (error.empty()) {
      syncs = nth - 1;
      break;
    }
    EXPECT_NE(error.find("to the disk"), std::string::npos) << error;
    host::ResultFolder next(kNames);
    ASSERT_EQ(next.take(dir_.string()), "");
    std::map<std::string, std::string> now = snapshot(dir_);
    now.erase(host::kLockFile);
    if (now != before) {
      std::map<std::string, std::string> later(kLater.begin(), kLater.end());
      later["tables"] = "<dir>";
      later[host::kManifestFile] = read_file(dir_ / host::kManifestFile);
      EXPECT_EQ(now, later);
      std::map<std::string, host::FileDigest> digests;
      for (const auto& [name, text] : kLater) digests[name] = host::digest_bytes(text);
      EXPECT_EQ(manifest(), digests);
    }
  }
  // 4 files, 3 directories and the manifest with its name before the
  // commit point; 2 directories, then the folder once its manifest is in.
  EXPECT_EQ(syncs, 4 + 3 + 2 + 3);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  const fs::path made = dir_ / "made" / "deeper";
  host::faults().result_sync.arm(1, (dir_ / "made").string());
  {
    host::ResultFolder folder(kNames);
    ASSERT_EQ(folder.take(made.string()), "");
    std::string error;
    ASSERT_FALSE(folder.staging(error).empty()) << error;
    ASSERT_EQ(host::write_result_file((made / host::kStagingDir).string(), "rules.txt", "r\n", folder.staged()), "");
    EXPECT_NE(folder.commit({"rules.txt"}).find("cannot force " + (dir_ / "made").string() + " to the disk"),
              std::string::npos);
    EXPECT_EQ(host::faults().result_sync.calls(), 1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

// A staging folder without a manifest (a run stopped while writing) is
// dropped by the next taker; one whose manifest cannot be read is refused,
// naming what to remove, and nothing is touched.
TEST_F(ResultFolderTest, AnUnfinishedSetIsDroppedAndABrokenOneRefused) {
  ASSERT_EQ(write_set(kEarlier), "");
  const std::map<std::string, std::string> before = snapshot(dir_);
  fs::create_directories(dir_ / host::kStagingDir / "tables");
  { std::ofstream(dir_ / host::kStagingDir / "rules.txt") << "half";}
  {
    host::ResultFolder folder(kNames);
    ASSERT_EQ(folder.take(dir_.string()), "");
    EXPECT_TRUE(folder.holds_results());
  }
  EXPECT_EQ(snapshot(dir_), before);
  fs::create_directories(dir_ / host::kStagingDir);
  { std::ofstream(dir_ / host::kStagingDir / host::kManifestFile) << "# not a manifest\n"; }
  const std::map<std::string, std::string> broken = snapshot(dir_);
  host::ResultFolder folder(kNames);
  const std::string why = folder.take(dir_.string());
  EXPECT_NE(why.find("remove " + dir_.string() + "/.gxgrove-new"), std::string::npos) << why;
  EXPECT_FALSE(folder.taken());
  EXPECT_EQ(snapshot(dir_), broken);
}

// One process at a time: a second taker is refused at once while the first
// holds the folder, also from another process; the lock goes with the
// process that held it, however it ends.
TEST_F(ResultFolderTest, OneTakerAtATime) {
  {
    host::ResultFolder first(kNames);
    ASSERT_EQ(first.take(dir_.string()), "");
    host::ResultFolder second(kNames);
    const std::string why = second.take(dir_.string());
    EXPECT_TRUE(second.busy());
    EXPECT_NE(why.find("is in use by another run"), std::string::npos) << why;
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    host::ResultFolder held(kNames);
    const char word = held.take(dir_.string()).empty() ? 'y' : 'n';
    (void)!::write(ready[1], &word, 1);
    ::pause();  // until killed
    ::_exit(0);
  }
  char word = 0;
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ASSERT_EQ(word, 'y');
  host::ResultFolder waiting(kNames);
  EXPECT_NE(waiting.take(dir_.string()), "");
  EXPECT_TRUE(waiting.busy());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(waiting.take(dir_.string()), "");
  ::close(ready[0]);
  ::close(ready[1]);
}

// A folder that cannot be made or written is refused when taken, and a
// refused or released take leaves no folder it made behind.
TEST_F(ResultFolderTest, AFolderThatCannotBeWrittenIsRefused) {
  { std::ofstream(dir_ / "file") << "x"; }
  const struct {
    std::string dir;
    std::string why;
  } cases[] = {
      {"/proc/gx-nope/out", "cannot be made"},
      {"/sys/gx-nope", "cannot be made"},
      {(dir_ / "file").string(), "is not a directory"},
      {(dir_ / "file" / "under").string(), "cannot be made"},
  };
  for (const auto& c : cases) {
    host::ResultFolder folder(kNames);
    const std::string why = folder.take(c.dir);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.dir << ": " << why;
    EXPECT_FALSE(folder.taken());
  }
  {
    host::ResultFolder folder(kNames);
    ASSERT_EQ(folder.take((dir_ / "made" / "deeper").string()), "");
    EXPECT_TRUE(fs::is_directory(dir_ / "made" / "deeper"));
    EXPECT_FALSE(folder.holds_results());
  }
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The temporary files of our names whose process has ended go when the
// folder is taken; those of a process that runs, and names of others, stay.
TEST_F(ResultFolderTest, TemporaryFilesOfEndedProcessesGo) {
  fs::create_directories(dir_ / "tables");
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getppid());
  const std::vector<std::string> gone = {"." + std::string("scored.csv.") + dead + ".0.tmp",
                                         "tables/.00-nodes.csv." + dead + ".3.tmp", ".manifest.txt." + dead + ".0.tmp"};
  const std::vector<std::string> kept = {".scored.csv." + alive + ".0.tmp", ".notes.txt." + dead + ".0.tmp",
                                         "tables/.mine.csv." + dead + ".0.tmp", ".scored.csv." + dead + ".tmp"};
  for (const auto& name : gone) std::ofstream(dir_ / name) << "part";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "part";
  host::ResultFolder folder(kNames);
  ASSERT_EQ(folder.take(dir_.string()), "");
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(host::remove_stale_temporaries(dir_.string(), {"notes.txt"}), 1);
}

// Names: a temporary name and back; a staging folder by its name; a
// manifest and back, refused when cut short or naming a file outside the
// set.
TEST(ResultFolderNames, TemporaryNamesStagingFoldersAndManifests) {
  std::string name;
  pid_t pid = 0;
  ASSERT_TRUE(host::parse_temporary_name(host::temporary_name("00-nodes.csv", 7), name, pid));
  EXPECT_EQ(name, "00-nodes.csv");
  EXPECT_EQ(pid, ::getpid());
  for (const char* bad : {"scored.csv.12.0.tmp", ".scored.csv.x.0.tmp", ".scored.csv.12.tmp", "..12.0.tmp",
                          ".scored.csv.0.0.tmp", ".scored.csv.99999999999.0.tmp"}) {
    EXPECT_FALSE(host::parse_temporary_name(bad, name, pid)) << bad;
  }
  // A staging knows its own folder and the subdirectories in it, and no
  // other folder of the same name.
  host::Staging staging;
  staging.begin("out/.gxgrove-new");
  EXPECT_EQ(staging.name_in_set("out/.gxgrove-new", "rules.txt"), "rules.txt");
  EXPECT_EQ(staging.name_in_set("out/.gxgrove-new/tables/", "00-nodes.csv"), "tables/00-nodes.csv");
  for (const char* elsewhere : {"out/x.gxgrove-new", "out/.gxgrove-newer", "out/.gxgrove-new/tables/deeper", "out",
                                "other/.gxgrove-new", ".gxgrove-new"}) {
    EXPECT_EQ(staging.name_in_set(elsewhere, "rules.txt"), "") << elsewhere;
  }
  const std::vector<host::ManifestEntry> entries = {{"rules.txt", host::digest_bytes("r")},
                                                    {"tables/00-nodes.csv", host::digest_bytes("")}};
  const std::string text = host::manifest_text(entries);
  std::vector<host::ManifestEntry> back;
  ASSERT_TRUE(host::parse_manifest(text, kNames, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "rules.txt");
  EXPECT_EQ(back[1].digest, host::digest_bytes(""));
  EXPECT_FALSE(host::parse_manifest(text.substr(0, text.size() - 1), kNames, back));
  EXPECT_FALSE(host::parse_manifest(text, {"rules.txt"}, back));
  EXPECT_FALSE(host::parse_manifest(text + "1 0000000000000000 rules.txt\n", kNames, back));
  EXPECT_FALSE(host::parse_manifest(text + "1 00 ../etc/passwd\n", kNames, back));
}

}  // namespace
