// A result folder that holds one whole run at a time, whatever ends a run.
//
// A run takes the folder for itself first: an advisory lock on the file
// .gxgrove.lock in it (a lock of the open file, which the system drops when
// the process ends, however it ends); a second run is refused at once.
//
// The new set is written whole into .gxgrove-new/ inside the folder (the
// same file system, so that a rename is atomic). Every file's data (each
// file forced on its way as soon as it is complete, see Staging),
// and the names that lead to it (the staging folder's directories, the
// folder, the folders the take made), are then on the disk. Its
// manifest (manifest.txt: each file's size and checksum, see
// host/file_digest.h) is written there last and forced to the disk with its
// name: that is the commit point. The swap then removes the folder's own
// manifest, renames each new file over its place, removes the files of the
// earlier set that the new one lacks, forces the folder's directories to the
// disk, and renames the manifest into place last (the folder forced to the
// disk once more). A sync that fails before the commit point fails the set
// as a failed write does. So a run stopped at any moment (killed, a power
// cut) leaves one of:
//   - the earlier set, perhaps beside .gxgrove-new/ without a manifest: the
//     next run removes that;
//   - .gxgrove-new/ with its manifest: the swap had begun, and the next run
//     into the folder completes it before it does anything else;
//   - the new set, whose manifest matches every file.
// A folder whose manifest.txt is in place and matches its files holds one
// whole run. Names outside the set are never touched; nor is anything by a
// name of the set that is not a regular file (a link, a directory); nor a
// file of the set's names that the folder's manifest does not list (a
// user's own): a folder that holds one, or whose manifest.txt is not ours,
// is refused when it is taken, before any work, and the swap replaces and
// removes only the files the earlier manifest listed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_digest.h"
#include "host/result_staging.h"
#include "host/unique_fd.h"

namespace host {

// The manifest's name in the folder, and the staging folder's.
inline constexpr const char* kManifestFile = "manifest.txt";
inline constexpr const char* kStagingDir = ".gxgrove-new";
inline constexpr const char* kLockFile = ".gxgrove.lock";
// An extended attribute of the manifest: each listed file's size,
// modification time and checksum as the swap left it, so that a later take
// reads a file's bytes only when its size or time changed (a manifest
// without it, on a file system without such attributes or copied without
// them, or a file it does not tell, is read whole).
inline constexpr const char* kStampsAttribute = "user.gxgrove.stamps";

// One line of a manifest: a file of the set by its name in the folder.
struct ManifestEntry {
  std::string name;
  FileDigest digest;
};
// The manifest's text, and back (false for any text that is not one, or
// that names a file outside `names`).
std::string manifest_text(const std::vector<ManifestEntry>& entries);
bool parse_manifest(std::string_view text, const std::set<std::string>& names,
                    std::vector<ManifestEntry>& entries);

// Removes from `dir` the temporary files of the result files `names`
// (".NAME.PID.N.tmp", as ResultFile makes them) whose process no longer
// runs. How many were removed.
int remove_stale_temporaries(const std::string& dir, const std::set<std::string>& names);

// Whether the folder `dir` holds a run's results, or a run is writing them
// there: a manifest of ours (of the set `names`), a staging folder or a
// run's lock file.
bool is_result_folder(const std::string& dir, const std::set<std::string>& names);

class ResultFolder {
 public:
  // `names`: every file of the program's set by its name in the folder
  // ("score.code", "tables/00-nodes.csv"; one level of subdirectory at
  // most), the manifest aside.
  explicit ResultFolder(std::set<std::string> names);
  // An unfinished set is dropped (the earlier one stays), the lock is
  // released, and a folder the take made is removed again when it holds
  // nothing.
  ~ResultFolder();
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;

  // Takes `dir` for this process, before any other work: makes it when
  // missing, takes its lock, completes or rolls back the swap of a run
  // that was stopped, removes the temporary files of processes that no
  // longer run, and writes and removes a file to prove it can be written.
  // Empty, or why not (busy() tells whether another process holds it).
  std::string take(const std::string& dir);
  // What the next take checks before any work: the names this run may
  // write (one that is there but no regular file, a link or a folder, is
  // refused), and the bytes its results take at least (refused when the
  // file system says it has fewer free).
  void expect(std::set<std::string> names, std::uint64_t bytes) {
    expected_ = std::move(names);
    expected_bytes_ = bytes;
  }
  bool taken() const { return dir_fd_.valid(); }
  bool busy() const { return busy_; }
  const std::string& dir() const { return dir_; }

  // Whether the folder holds files of the set (an earlier run's).
  bool holds_results() const;

  // The staging folder into which the new set is written, made empty on
  // the first call; empty with `error` set when it cannot be made.
  std::string staging(std::string& error);
  // What each file written into the staging folder is handed
  // (ResultFile::open): null until staging() made the folder.
  Staging* staged() { return staged_ ? &staging_ : nullptr; }

  // Makes the files `written` (names of the set) of the staging folder the
  // folder's whole set: their manifest, then the swap. Empty, or what went
  // wrong: before the commit point the earlier set stays as it was; after
  // it, `committed()` is true and the next run into the folder completes
  // the swap.
  std::string commit(const std::set<std::string>& written);
  bool committed() const { return committed_; }
  // Whether the new set took its place whole (its manifest too): a commit
  // that failed then only could not force the folder to the disk.
  bool placed() const { return placed_; }

  // Drops the staging folder unless the set was committed; the earlier
  // set stays as it was.
  void abandon();

 private:
  std::string recover();
  // Reads the folder's manifest (the earlier set), and refuses a folder
  // whose manifest.txt is not one of ours, or that holds a regular file of
  // a set's name that its manifest does not list. Empty, or the refusal.
  std::string own_files();
  // Refuses a file the manifest lists whose bytes no longer match it (the
  // user's edit): the stamps spare reading the unchanged ones.
  std::string unchanged(const std::vector<ManifestEntry>& entries) const;
  // Records the stamps of the set now in place; a failure only costs the
  // next take a read.
  void write_stamps(const std::vector<ManifestEntry>& entries) const;
  // The checks of expect().
  std::string expected_room() const;
  // The refusal of the file `name` (a set's name, or the manifest's) in
  // the folder, which is not ours.
  std::string not_ours(const std::string& name) const;
  // Whether the folder holds a regular file by the set's name `name`.
  bool regular_in_place(const std::string& name) const;
  // Why the files `written` cannot take their places, or empty.
  std::string preflight(const std::set<std::string>& written) const;
  // The swap of a committed set whose manifest is in the staging folder
  // (see the top of this file), step by step below. Empty, or what went
  // wrong: the first step that fails ends it, and the next taker goes on.
  std::string roll_forward(const std::vector<ManifestEntry>& entries);
  struct Swap;
  // Removes the folder's manifest, holding the earlier set's file.
  std::string remove_earlier_manifest(Swap& swap);
  // Makes the subdirectories the new set needs, and opens each staged one
  // and each in place, listing what that holds.
  std::string open_places(Swap& swap);
  // Renames each new file over its place.
  std::string move_new_files(Swap& swap, const std::vector<ManifestEntry>& entries);
  // Removes the earlier set's files that the new one lacks.
  std::string remove_left_over(Swap& swap);
  // Forces the folder's directories to the disk, renames the manifest into
  // place (placed() from then) and forces the folder once more.
  std::string place_manifest(Swap& swap);
  // Removes the staging folder once the manifest is in place, and the
  // subdirectories the swap emptied.
  void drop_swapped_staging(Swap& swap);
  // Forces the staged files `written` and the names that lead to them to
  // the disk, before the manifest. Empty, or what went wrong.
  std::string force_staged(int staging, const std::set<std::string>& written);
  std::string prove_writable();
  void release();

  std::set<std::string> names_;
  std::set<std::string> expected_;
  std::uint64_t expected_bytes_ = 0;
  std::set<std::string> subdirectories_;
  // The names the folder's manifest listed when it was taken: the earlier
  // set, the only files a swap replaces or removes.
  std::set<std::string> earlier_;
  bool manifest_taken_ = false;  // the folder had a manifest when it was taken
  std::string dir_;
  UniqueFd dir_fd_;
  UniqueFd lock_fd_;
  bool busy_ = false;
  bool staged_ = false;
  bool committed_ = false;
  bool placed_ = false;
  // The directories take made, innermost last: removed again when empty.
  std::vector<std::string> made_;
  // What the staged files' writers left for the commit; when the folder
  // goes, it waits for the syncs still on their way.
  Staging staging_;
};

}  // namespace host
