// The staging folder of a result folder (host/result_folder.h), where a new
// set is written whole before it takes its place. The folder owns it and
// hands it to each file of the set it makes (ResultFile::open): such a file
// is written under its own name (nothing reads it before the set is
// committed), and its writer leaves here what the folder's commit then need
// not do again: the file's digest, and the file forced to the disk on a
// thread of the staging's own, part by part as it is written and whole once
// it is complete, while the run goes on writing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "host/file_digest.h"
#include "host/host.h"
#include "host/unique_fd.h"

namespace host {

// Forces what the descriptor holds to the disk: a file's data (with the
// size that reads it back), or a directory's entries. `name`: its name in
// the result folder, as the result_sync fault point filters. 0, or the
// errno.
int force_to_disk(int fd, const std::string& name, bool directory);

class Staging {
 public:
  Staging() = default;
  // Waits for the syncs on their way; the thread that serves them ends.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // The staging folder, empty until the folder made it.
  const std::string& path() const { return path_; }

  // The name in the set of the file `name` of the directory `dir`: the
  // staging folder or a subdirectory of it (one level, as the set's names
  // go); empty when `dir` is neither.
  std::string name_in_set(std::string_view dir, const std::string& name) const;

  // Of the writer of the staged file `name` (its name in the set):
  // its digest once the file is complete,
  void keep_digest(const std::string& name, const FileDigest& digest);
  // and the file, open at `fd` (which stays the caller's), sent on its way
  // to the disk: the part written so far, or the whole file once it is
  // `complete`. Where no thread can start, the commit forces it itself.
  void sync_ahead(const std::string& name, int fd, bool complete);

  // Of the folder: a new set begins in `path`; what an earlier one left
  // here is dropped (its syncs waited for).
  void begin(std::string path);
  // The digests kept so far, by name, taken.
  std::map<std::string, FileDigest> take_digests();
  // Waits for the syncs on their way and takes their outcomes by name: 0
  // for a complete file on the disk, or the errno of any part's failure
  // (which a later sync would not see).
  std::map<std::string, int> take_syncs();
  // Drops what the set left here (its syncs waited for; the thread that
  // served them ends).
  void clear();

 private:
  struct Item {
    std::string name;
    bool complete;
    UniqueFd fd;
  };
  struct Outcome {
    bool complete = false;
    int error = 0;
  };
  // The thread's loop: forces each file queued, in turn, until it is
  // stopped and nothing is left.
  void serve();
  void stop_thread();
  void record(const Item& item, int error);
  void drop_queue();

  std::string path_;

  std::mutex digests_mutex_;
  std::map<std::string, FileDigest> digests_;

  // The syncs: a queue served by one thread of the staging's own, started
  // with the first file sent on its way and ended when the set is
  // committed or dropped (or the staging goes), each sync on its way
  // waited for; the outcome of each whole file by name until the commit
  // takes it.
  std::mutex mutex_;
  std::condition_variable work_;  // a file queued, or the thread stopped
  std::condition_variable done_;  // a sync done
  std::deque<Item> queue_;
  std::multiset<std::string> pending_;
  std::map<std::string, Outcome> outcomes_;
  bool running_ = false;
  bool stopping_ = false;
  OwnThread worker_;
};

}  // namespace host
