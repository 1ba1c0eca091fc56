#include "host/result_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "host/internal.h"
#include "host/result_files.h"

namespace host {
namespace {

// A manifest is a line per file; far below this for any set of ours.
constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
constexpr std::string_view kManifestHead =
    "# gxgrove results: a line per file: its size in bytes, its checksum, its name";
// Staging trees are one level deep; anything deeper is not ours to walk.
constexpr int kTreeDepth = 4;
// Files read back and summed at a time when a set is committed (those whose
// writer did not sum them).
constexpr std::size_t kCommitThreads = 4;
// Files and directories forced to the disk at a time.
constexpr std::size_t kSyncThreads = 8;

std::string errno_text(int error) { return std::strerror(error); }

int open_dir_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_regular_at(int at, const std::string& name) {
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool exists_at(int at, const std::string& name) {
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A listing of the directory open at `dir`, from its start (a duplicate
// descriptor shares the read position of the original); null when none.
DIR* open_listing(int dir) {
  const int copy = ::dup(dir);
  if (copy < 0) return nullptr;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return nullptr;
  }
  ::rewinddir(listing);
  return listing;
}

// A step of a swap that the fault point stops (errno EIO), as a run stopped
// there would.
bool stopped(const std::string& name) {
  if (!faults().result_swap.should_fail(name.c_str())) return false;
  errno = EIO;
  return true;
}

// Forces what the descriptor holds to the disk: a file's data (with the
// size that reads it back), or a directory's entries. `name`: its name in
// the folder, as the result_sync fault point filters. 0, or the errno.
int force_to_disk(int fd, const std::string& name, bool directory) {
  if (faults().result_sync.should_fail(name.c_str())) return EIO;
  return (directory ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
}

std::string not_forced(const std::string& shown, int error) {
  return "cannot force " + shown + " to the disk: " + errno_text(error);
}

// A file or directory to force to the disk: `path` relative to `at` ("."
// for `at` itself), `name` as force_to_disk takes it, `shown` as messages
// name it.
struct ToDisk {
  int at;
  std::string path;
  std::string name;
  std::string shown;
  bool directory;
};

std::string force_one(const ToDisk& item) {
  const int fd = ::openat(item.at, item.path.c_str(),
                          O_RDONLY | O_CLOEXEC | (item.directory ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) return not_forced(item.shown, errno);
  const int error = force_to_disk(fd, item.name, item.directory);
  ::close(fd);
  return error == 0 ? std::string() : not_forced(item.shown, error);
}

// Forces every item to the disk, together: each sync mostly waits for the
// disk, and waits that overlap cost about one. Empty, or the first item's
// failure.
std::string force_all(const std::vector<ToDisk>& items) {
  std::vector<std::string> errors(items.size());
  run_indexed(items.size(), kSyncThreads, [&](std::size_t i) { errors[i] = force_one(items[i]); });
  for (const std::string& e : errors) {
    if (!e.empty()) return e;
  }
  return {};
}

// What the swap unlinks (the earlier set's files it replaces or removes,
// the staging folder's directories), held open until the swap is done and
// then let go together. The system frees a file's blocks when its last name
// and its last descriptor are gone; where the file system trims what it
// frees (ext4 mounted with discard), each free waits for the disk, and one
// after the other they cost several milliseconds a file. Released at once,
// on a few threads, those waits overlap.
class Unlinked {
 public:
  Unlinked() = default;
  ~Unlinked() { release(); }
  Unlinked(const Unlinked&) = delete;
  Unlinked& operator=(const Unlinked&) = delete;

  // Holds the regular file `name` of the directory open at `at`, if there
  // is one (a descriptor that cannot be had is only a slower free).
  void hold_file(int at, const std::string& name) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      keep(fd);
    } else {
      ::close(fd);
    }
  }
  // Takes over a descriptor (closed now when it cannot be kept).
  void keep(int fd) {
    if (fd < 0) return;
    try {
      fds_.push_back(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
    }
  }
  void release() {
    if (fds_.empty()) return;
    run_indexed(fds_.size(), kSyncThreads, [&](std::size_t i) { ::close(fds_[i]); });
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// A name of the set split into its subdirectory ("" at the top) and its
// file name.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos) return {std::string(), name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Removes the directory `name` under `at` and everything in it, never
// through a link (a link in it goes, not what it points to).
void remove_tree_at(int at, const char* name, int depth = 0) {
  const int dir = open_dir_at(at, name);
  if (dir >= 0 && depth < kTreeDepth) {
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* listing = open_listing(dir); listing != nullptr) {
      while (const dirent* e = ::readdir(listing)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        struct stat st {};
        const bool sub = ::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(entry, sub);
      }
      ::closedir(listing);
    }
    for (const auto& [entry, sub] : entries) {
      if (sub) {
        remove_tree_at(dir, entry.c_str(), depth + 1);
      } else {
        ::unlinkat(dir, entry.c_str(), 0);
      }
    }
  }
  if (dir >= 0) ::close(dir);
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) ::unlinkat(at, name, 0);
}

bool process_runs(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

int remove_stale_at(int dir, const std::set<std::string>& names) {
  std::vector<std::string> stale;
  if (DIR* listing = open_listing(dir); listing != nullptr) {
    while (const dirent* e = ::readdir(listing)) {
      std::string name;
      pid_t pid = 0;
      if (parse_temporary_name(e->d_name, name, pid) && names.contains(name) && !process_runs(pid)) {
        stale.emplace_back(e->d_name);
      }
    }
    ::closedir(listing);
  }
  int removed = 0;
  for (const std::string& name : stale) {
    if (is_regular_at(dir, name) && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// Reads a small regular file of the directory; false when there is none
// or it is too large to be ours.
bool read_small_file(int at, const char* name, std::string& text) {
  const int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kManifestLimit;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok && got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// The manifest into the staging folder open at `at`, under a temporary
// name first: the folder holds a manifest only once it is whole, and only
// once it is on the disk, as is its name in the folder when this returns
// empty.
std::string write_manifest(int at, const std::string& path, const std::string& text) {
  const std::string temporary = temporary_name(kManifestFile, 0);
  const std::string shown = path + "/" + kManifestFile;
  const int fd = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + shown + ": " + errno_text(errno);
  std::string error;
  if (faults().result_write.should_fail(kManifestFile)) {
    error = "cannot write " + shown + ": " + errno_text(ENOSPC);
  }
  for (std::size_t done = 0; error.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = "cannot write " + shown + ": " + errno_text(n < 0 ? errno : ENOSPC);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (const int e = error.empty() ? force_to_disk(fd, kManifestFile, false) : 0; e != 0) error = not_forced(shown, e);
  if (::close(fd) != 0 && error.empty()) error = "cannot write " + shown + ": " + errno_text(errno);
  if (error.empty() && ::renameat(at, temporary.c_str(), at, kManifestFile) != 0) {
    error = "cannot write " + shown + ": " + errno_text(errno);
  }
  if (!error.empty()) {
    ::unlinkat(at, temporary.c_str(), 0);
    return error;
  }
  error = force_one(ToDisk{at, ".", kStagingDir, path, true});
  // A manifest whose name may not be on the disk is no commit point.
  if (!error.empty()) ::unlinkat(at, kManifestFile, 0);
  return error;
}

// The names of the set that the manifest of the folder open at `dir`
// lists, in `listed`; `present`: the folder has a manifest.txt. False when
// that manifest.txt is not one of ours (not a regular file, too large, or
// not a manifest of the set's names).
bool manifest_names(int dir, const std::set<std::string>& names, bool& present, std::set<std::string>& listed) {
  listed.clear();
  present = exists_at(dir, kManifestFile);
  if (!present) return true;
  std::string text;
  std::vector<ManifestEntry> entries;
  if (!read_small_file(dir, kManifestFile, text) || !parse_manifest(text, names, entries)) return false;
  for (const ManifestEntry& e : entries) listed.insert(e.name);
  return true;
}

// What a directory holds: each name and whether it is a regular file.
std::map<std::string, bool> listing_of(int dir) {
  std::map<std::string, bool> names;
  if (dir < 0) return names;
  DIR* listing = open_listing(dir);
  if (listing == nullptr) return names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) regular = is_regular_at(dir, name);
    names.emplace(name, regular);
  }
  ::closedir(listing);
  return names;
}

// The digests of the staged files ResultFile completed, by path, until the
// folder's commit (or the set is dropped).
std::mutex g_staged_mutex;
std::map<std::string, FileDigest>& staged_digests() {
  static std::map<std::string, FileDigest> digests;
  return digests;
}

// Takes the digests of the staged files under `prefix` (a staging folder's
// path and "/").
std::map<std::string, FileDigest> take_staged(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  std::map<std::string, FileDigest>& all = staged_digests();
  std::map<std::string, FileDigest> taken;
  for (auto it = all.lower_bound(prefix); it != all.end() && it->first.starts_with(prefix);) {
    taken.emplace(it->first, it->second);
    it = all.erase(it);
  }
  return taken;
}

// The syncs begun ahead of a commit: a queue of staged files served by one
// thread of its own, which runs while there is work and then ends; the
// outcome of each whole file by path until its folder's commit takes it.
// Never destroyed (the thread may still be syncing while the process ends).
class AheadSyncs {
 public:
  void add(const std::string& path, int fd, bool complete) {
    Item item{path, complete, ::dup(fd)};
    if (item.fd < 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      outcomes_.try_emplace(path);  // now: recording it later allocates nothing
      const auto pending = pending_.insert(path);
      try {
        queue_.push_back(item);
      } catch (const std::bad_alloc&) {
        pending_.erase(pending);
        throw;
      }
    } catch (const std::bad_alloc&) {
      ::close(item.fd);  // the commit forces the file itself
      return;
    }
    if (running_) return;
    std::thread worker;
    running_ = start_thread(worker, "result sync", [this] { serve(); });
    if (!running_) {
      drop_queue();
      return;
    }
    worker.detach();
  }

  // Waits for the syncs under `prefix` (a staging folder's path and "/")
  // and takes the outcomes by path: 0 for a complete file on the disk, or
  // the errno of any part's failure (which a later sync would not see).
  std::map<std::string, int> take(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] {
      const auto it = pending_.lower_bound(prefix);
      return it == pending_.end() || !it->starts_with(prefix);
    });
    std::map<std::string, int> taken;
    for (auto it = outcomes_.lower_bound(prefix); it != outcomes_.end() && it->first.starts_with(prefix);) {
      if (it->second.complete || it->second.error != 0) taken.emplace(it->first, it->second.error);
      it = outcomes_.erase(it);
    }
    return taken;
  }

 private:
  struct Item {
    std::string path;
    bool complete;
    int fd;
  };
  struct Outcome {
    bool complete = false;
    int error = 0;
  };

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      int error = ENOMEM;  // the file's name in the folder could not be made
      try {
        error = sync(item);
      } catch (const std::bad_alloc&) {
        note_out_of_memory("forcing a result file to the disk");
      }
      ::close(item.fd);
      lock.lock();
      record(item, error);
      pending_.erase(pending_.find(item.path));
      done_.notify_all();
    }
    running_ = false;
  }

  // Through the fault point by the file's name in the folder, as the
  // commit's own sync of it would.
  static int sync(const Item& item) {
    const std::string_view path = item.path;
    const std::string marker = std::string("/") + kStagingDir + "/";
    const std::size_t at = path.rfind(marker);
    const std::string name(at == std::string_view::npos ? path : path.substr(at + marker.size()));
    return force_to_disk(item.fd, name, false);
  }

  // A failure of a part stays with the file: the system reports a failed
  // write back once, to the first sync that asks.
  void record(const Item& item, int error) {
    const auto it = outcomes_.find(item.path);
    if (it == outcomes_.end()) return;
    if (it->second.error == 0) it->second.error = error;
    if (item.complete) it->second.complete = true;
  }

  void drop_queue() {
    for (const Item& item : queue_) {
      ::close(item.fd);
      pending_.erase(pending_.find(item.path));
    }
    queue_.clear();
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Item> queue_;
  std::multiset<std::string> pending_;
  std::map<std::string, Outcome> outcomes_;
  bool running_ = false;
};

AheadSyncs& ahead_syncs() {
  static AheadSyncs& syncs = *new AheadSyncs;
  return syncs;
}

}  // namespace

void sync_staged_ahead(const std::string& path, int fd, bool complete) {
  try {
    ahead_syncs().add(path, fd, complete);
  } catch (const std::bad_alloc&) {
    // the commit forces the file itself
  }
}

void keep_staged_digest(const std::string& path, const FileDigest& digest) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  staged_digests()[path] = digest;
}

bool in_staging_folder(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const std::string_view staging = kStagingDir;
  auto last_is = [](std::string_view path, std::string_view name) {
    return path.ends_with(name) && (path.size() == name.size() || path[path.size() - name.size() - 1] == '/');
  };
  if (last_is(dir, staging)) return true;
  const std::size_t slash = dir.rfind('/');
  return slash != std::string_view::npos && last_is(dir.substr(0, slash), staging);
}

std::string manifest_text(const std::vector<ManifestEntry>& entries) {
  std::string text(kManifestHead);
  text += "\n";
  for (const ManifestEntry& e : entries) {
    char sum[24];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(e.digest.sum));
    text += std::to_string(e.digest.size) + " " + sum + " " + e.name + "\n";
  }
  return text;
}

bool parse_manifest(std::string_view text, const std::set<std::string>& names,
                    std::vector<ManifestEntry>& entries) {
  entries.clear();
  if (!text.starts_with(kManifestHead) || text.substr(kManifestHead.size(), 1) != "\n") return false;
  text.remove_prefix(kManifestHead.size() + 1);
  std::set<std::string> seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // a line without its end: cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || b - a - 1 != 16) return false;
    ManifestEntry e;
    e.name = std::string(line.substr(b + 1));
    const char* first = line.data();
    auto r = std::from_chars(first, first + a, e.digest.size);
    if (r.ec != std::errc() || r.ptr != first + a) return false;
    r = std::from_chars(first + a + 1, first + b, e.digest.sum, 16);
    if (r.ec != std::errc() || r.ptr != first + b) return false;
    if (!names.contains(e.name) || !seen.insert(e.name).second) return false;
    entries.push_back(std::move(e));
  }
  return true;
}

bool is_result_folder(const std::string& dir, const std::set<std::string>& names) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool present = false;
  std::set<std::string> listed;
  const bool ours = (manifest_names(fd, names, present, listed) && present) || exists_at(fd, kStagingDir) ||
                    exists_at(fd, kLockFile);
  ::close(fd);
  return ours;
}

int remove_stale_temporaries(const std::string& dir, const std::set<std::string>& names) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int removed = remove_stale_at(fd, names);
  ::close(fd);
  return removed;
}

ResultFolder::ResultFolder(std::set<std::string> names) : names_(std::move(names)) {
  for (const std::string& name : names_) {
    if (const std::string sub = split_name(name).first; !sub.empty()) subdirectories_.insert(sub);
  }
}

ResultFolder::~ResultFolder() {
  abandon();
  release();
}

std::string ResultFolder::take(const std::string& dir) {
  release();
  busy_ = false;
  dir_ = directory_name(dir);
  if (dir_.empty()) return "no directory given";
  // The parts of the path that do not exist yet, outermost first.
  std::vector<std::string> missing;
  struct stat st {};
  for (std::filesystem::path at(dir_); ::stat(at.c_str(), &st) != 0;) {
    if (errno != ENOENT) {
      // A part of the path that is a file, or cannot be searched.
      const std::string why = "'" + dir_ + "' cannot be made: " + errno_text(errno);
      release();
      return why;
    }
    missing.insert(missing.begin(), at.string());
    const std::filesystem::path up = at.parent_path();
    if (up.empty() || up == at) break;
    at = up;
  }
  for (const std::string& path : missing) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      const std::string why = "'" + dir_ + "' cannot be made: " + errno_text(errno);
      release();
      return why;
    }
    made_.push_back(path);
  }
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    const std::string why = errno == ENOTDIR ? "'" + dir_ + "' is not a directory"
                                             : "'" + dir_ + "' cannot be opened: " + errno_text(errno);
    release();
    return why;
  }
  // The lock is on the file now linked by the lock's name: a file that a
  // run ending meanwhile removed is not the lock.
  for (int attempt = 0; lock_fd_ < 0 && attempt < 100; ++attempt) {
    const int fd = ::openat(dir_fd_, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      const std::string why = "'" + dir_ + "' cannot be written: " + errno_text(errno);
      release();
      return why;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int locked = ::fcntl(fd, F_OFD_SETLK, &whole);
    // A file system without locks of open files may still take flock.
    if (locked != 0 && errno == EINVAL) locked = ::flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      busy_ = error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
      const std::string why = busy_ ? "'" + dir_ + "' is in use by another run (" + dir_ + "/" + kLockFile + ")"
                                    : "'" + dir_ + "' cannot be locked: " + errno_text(error);
      release();
      return why;
    }
    struct stat held {}, linked {};
    if (::fstat(fd, &held) == 0 && ::fstatat(dir_fd_, kLockFile, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == linked.st_ino && held.st_dev == linked.st_dev) {
      lock_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  std::string why = lock_fd_ < 0 ? "'" + dir_ + "' cannot be locked" : recover();
  if (why.empty()) why = own_files();
  if (why.empty()) why = prove_writable();
  if (!why.empty()) {
    release();
    return why;
  }
  // What processes killed outright left behind.
  std::map<std::string, std::set<std::string>> by_dir;
  for (const std::string& name : names_) {
    const auto [sub, file] = split_name(name);
    by_dir[sub].insert(file);
  }
  by_dir[""].insert(kManifestFile);
  for (const auto& [sub, files] : by_dir) {
    const int fd = sub.empty() ? ::dup(dir_fd_) : open_dir_at(dir_fd_, sub.c_str());
    if (fd < 0) continue;
    remove_stale_at(fd, files);
    ::close(fd);
  }
  return {};
}

std::string ResultFolder::prove_writable() {
  std::string why;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string probe = temporary_name(kManifestFile, attempt);
    const int fd = ::openat(dir_fd_, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return "'" + dir_ + "' cannot be written: " + errno_text(errno);
    if (::write(fd, "\n", 1) != 1) why = "'" + dir_ + "' cannot be written: " + errno_text(errno);
    if (::close(fd) != 0 && why.empty()) why = "'" + dir_ + "' cannot be written: " + errno_text(errno);
    ::unlinkat(dir_fd_, probe.c_str(), 0);
    return why;
  }
  return "'" + dir_ + "' cannot be written: no free temporary name";
}

std::string ResultFolder::recover() {
  struct stat st {};
  if (::fstatat(dir_fd_, kStagingDir, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const int staging = S_ISDIR(st.st_mode) ? open_dir_at(dir_fd_, kStagingDir) : -1;
  std::string text;
  const bool has_manifest = staging >= 0 && exists_at(staging, kManifestFile);
  const bool read = has_manifest && read_small_file(staging, kManifestFile, text);
  if (staging >= 0) ::close(staging);
  if (!has_manifest) {
    // The new set never reached its commit point: the earlier set is whole.
    remove_tree_at(dir_fd_, kStagingDir);
    return {};
  }
  std::vector<ManifestEntry> entries;
  if (!read || !parse_manifest(text, names_, entries)) {
    return "'" + dir_ + "' holds the set of a stopped run whose manifest cannot be read (" + dir_ + "/" +
           kStagingDir + "/" + kManifestFile + "); remove " + dir_ + "/" + kStagingDir + " to keep the earlier files";
  }
  // The earlier set that the swap replaces: what the folder's manifest
  // lists while it is still in place; once the swap has removed it, the
  // files of the set's names there (the run that began the swap found no
  // other).
  bool present = false;
  if (!manifest_names(dir_fd_, names_, present, earlier_)) return not_ours(kManifestFile);
  if (!present) earlier_ = names_;
  // The set was committed: its swap is completed.
  committed_ = true;
  std::string why = roll_forward(entries);
  committed_ = placed_ = false;
  return why.empty() ? why : "the swap of a stopped run's results cannot be completed: " + why;
}

bool ResultFolder::regular_in_place(const std::string& name) const {
  const auto [sub, file] = split_name(name);
  if (sub.empty()) return is_regular_at(dir_fd_, file);
  const int fd = open_dir_at(dir_fd_, sub.c_str());
  const bool there = fd >= 0 && is_regular_at(fd, file);
  if (fd >= 0) ::close(fd);
  return there;
}

std::string ResultFolder::not_ours(const std::string& name) const {
  const std::string path = dir_ + "/" + name;
  if (name == kManifestFile) {
    return path + " is no manifest of gxgrove's results; it is left alone: move it, or write the results into "
                  "another folder";
  }
  return path + " is no file of an earlier run's results (no manifest of gxgrove's lists it); it is left alone: "
                "move it, or write the results into another folder";
}

std::string ResultFolder::own_files() {
  bool present = false;
  if (!manifest_names(dir_fd_, names_, present, earlier_)) return not_ours(kManifestFile);
  manifest_taken_ = present;
  for (const std::string& name : names_) {
    if (!earlier_.contains(name) && regular_in_place(name)) return not_ours(name);
  }
  return {};
}

bool ResultFolder::holds_results() const {
  if (dir_fd_ < 0) return false;
  if (is_regular_at(dir_fd_, kManifestFile)) return true;
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& name) { return regular_in_place(name); });
}

std::string ResultFolder::staging(std::string& error) {
  const std::string path = dir_ + "/" + kStagingDir;
  if (dir_fd_ < 0) {
    error = "the result folder was not taken";
    return {};
  }
  if (staged_) return path;
  ahead_syncs().take(path + "/");
  remove_tree_at(dir_fd_, kStagingDir);
  if (::mkdirat(dir_fd_, kStagingDir, 0755) != 0) {
    error = "cannot make the directory " + path + ": " + errno_text(errno);
    return {};
  }
  staged_ = true;
  const int fd = open_dir_at(dir_fd_, kStagingDir);
  for (const std::string& sub : subdirectories_) {
    if (fd < 0 || ::mkdirat(fd, sub.c_str(), 0755) != 0) {
      error = "cannot make the directory " + path + "/" + sub + ": " + errno_text(errno);
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  return error.empty() ? path : std::string();
}

std::string ResultFolder::commit(const std::set<std::string>& written) {
  if (!staged_ || dir_fd_ < 0) return "no results were staged in " + dir_;
  const std::string staging_path = dir_ + "/" + kStagingDir;
  const std::map<std::string, FileDigest> kept = take_staged(staging_path + "/");
  std::string error = interrupted() ? "interrupted" : preflight(written);
  std::vector<ManifestEntry> entries;
  for (const std::string& name : written) entries.push_back(ManifestEntry{name, {}});
  const int staging = open_dir_at(dir_fd_, kStagingDir);
  if (error.empty() && staging < 0) error = "cannot open " + staging_path + ": " + errno_text(errno);
  // Each file's digest: the one its writer kept, else read back.
  std::vector<ManifestEntry*> unknown;
  for (ManifestEntry& e : entries) {
    if (const auto it = kept.find(staging_path + "/" + e.name); it != kept.end()) {
      e.digest = it->second;
    } else {
      unknown.push_back(&e);
    }
  }
  if (error.empty() && !unknown.empty()) {
    std::vector<std::string> errors(unknown.size());
    run_indexed(unknown.size(), kCommitThreads, [&](std::size_t i) {
      digest_file(staging_path + "/" + unknown[i]->name, unknown[i]->digest, errors[i]);
    });
    for (const std::string& e : errors) {
      if (error.empty()) error = e;
    }
  }
  if (error.empty()) error = force_staged(staging, written);
  if (error.empty() && interrupted()) error = "interrupted";
  if (error.empty()) {
    error = write_manifest(staging, staging_path, manifest_text(entries));
  }
  take_staged(staging_path + "/");
  ahead_syncs().take(staging_path + "/");
  if (staging >= 0) ::close(staging);
  if (!error.empty()) return error;
  // The manifest in the staging folder is the commit point: from here the
  // set only goes forward.
  committed_ = true;
  return roll_forward(entries);
}

std::string ResultFolder::force_staged(int staging, const std::set<std::string>& written) const {
  const std::string staging_path = dir_ + "/" + kStagingDir;
  // Most files began their way to the disk as they were written (a thread
  // of their own forced each once complete): those that reached it need
  // nothing more, the others are forced here.
  const std::map<std::string, int> ahead = ahead_syncs().take(staging_path + "/");
  std::vector<ToDisk> items;
  for (const std::string& name : written) {
    const std::string path = staging_path + "/" + name;
    const auto it = ahead.find(path);
    if (it == ahead.end()) {
      items.push_back(ToDisk{staging, name, name, path, false});
    } else if (it->second != 0) {
      return not_forced(path, it->second);
    }
  }
  // Their names: in the staging folder's subdirectories, in the staging
  // folder, and the staging folder's own in the folder.
  for (const std::string& sub : subdirectories_) {
    items.push_back(ToDisk{staging, sub, std::string(kStagingDir) + "/" + sub, staging_path + "/" + sub, true});
  }
  items.push_back(ToDisk{staging, ".", kStagingDir, staging_path, true});
  items.push_back(ToDisk{dir_fd_, ".", ".", dir_, true});
  // The folder's own name (and those of the parents the take made with
  // it) in the directory above, when the take made it.
  for (const std::string& made : made_) {
    std::string up = std::filesystem::path(made).parent_path().string();
    if (up.empty()) up = ".";
    items.push_back(ToDisk{AT_FDCWD, up, up, up, true});
  }
  return force_all(items);
}

std::string ResultFolder::preflight(const std::set<std::string>& written) const {
  const int staging = open_dir_at(dir_fd_, kStagingDir);
  std::map<std::string, std::map<std::string, bool>> staged, in_place;
  staged[""] = listing_of(staging);
  in_place[""] = listing_of(dir_fd_);
  std::string error;
  for (const std::string& sub : subdirectories_) {
    const int from = open_dir_at(staging, sub.c_str());
    staged[sub] = listing_of(from);
    if (from >= 0) ::close(from);
    if (!in_place[""].contains(sub)) continue;
    const int to = open_dir_at(dir_fd_, sub.c_str());
    const bool used = std::any_of(written.begin(), written.end(),
                                  [&](const std::string& n) { return split_name(n).first == sub; });
    if (to < 0 && used && error.empty()) error = dir_ + "/" + sub + " exists and is not a directory; it is left alone";
    in_place[sub] = listing_of(to);
    if (to >= 0) ::close(to);
  }
  if (staging >= 0) ::close(staging);
  for (const std::string& name : written) {
    if (!error.empty()) break;
    const auto [sub, file] = split_name(name);
    if (!names_.contains(name)) {
      error = name + " is not a result file";
    } else if (const auto it = staged[sub].find(file); it == staged[sub].end() || !it->second) {
      error = dir_ + "/" + kStagingDir + "/" + name + " is missing";
    } else if (const auto there = in_place[sub].find(file); there != in_place[sub].end() && !there->second) {
      error = dir_ + "/" + name + " exists and is not a regular file; it is left alone";
    } else if (there != in_place[sub].end() && !earlier_.contains(name)) {
      // Not the earlier set's: it took the name while this run went on.
      error = not_ours(name);
    }
  }
  if (const auto it = in_place[""].find(kManifestFile); error.empty() && it != in_place[""].end() && !it->second) {
    error = dir_ + "/" + kManifestFile + " exists and is not a regular file; it is left alone";
  } else if (error.empty() && it != in_place[""].end() && !manifest_taken_) {
    error = not_ours(kManifestFile);
  }
  return error;
}

std::string ResultFolder::roll_forward(const std::vector<ManifestEntry>& entries) {
  const int staging = open_dir_at(dir_fd_, kStagingDir);
  if (staging < 0) return "cannot open " + dir_ + "/" + kStagingDir + ": " + errno_text(errno);
  std::set<std::string> listed;
  for (const ManifestEntry& e : entries) listed.insert(e.name);
  // The earlier manifest goes first: while files are swapped, no manifest
  // in place claims the folder whole.
  std::string error;
  Unlinked unlinked;
  const bool earlier_manifest = is_regular_at(dir_fd_, kManifestFile);
  if (earlier_manifest) unlinked.hold_file(dir_fd_, kManifestFile);
  if (earlier_manifest && (stopped(kManifestFile) || ::unlinkat(dir_fd_, kManifestFile, 0) != 0) &&
      errno != ENOENT) {
    error = "cannot remove " + dir_ + "/" + kManifestFile + ": " + errno_text(errno);
  }
  // Per subdirectory ("": the folder itself) the staged one, the one in
  // place and what that holds.
  struct Place {
    int from = -1;
    int to = -1;
    std::map<std::string, bool> held;
  };
  std::map<std::string, Place> places;
  places[""] = Place{staging, dir_fd_, listing_of(dir_fd_)};
  for (const std::string& sub : subdirectories_) {
    const bool needed = std::any_of(listed.begin(), listed.end(),
                                    [&](const std::string& n) { return split_name(n).first == sub; });
    if (needed && ::mkdirat(dir_fd_, sub.c_str(), 0755) != 0 && errno != EEXIST && error.empty()) {
      error = "cannot make the directory " + dir_ + "/" + sub + ": " + errno_text(errno);
    }
    Place& place = places[sub];
    place.from = open_dir_at(staging, sub.c_str());
    place.to = open_dir_at(dir_fd_, sub.c_str());
    place.held = listing_of(place.to);
    if (needed && place.to < 0 && error.empty()) {
      error = dir_ + "/" + sub + " exists and is not a directory; it is left alone";
    }
  }
  for (const ManifestEntry& e : entries) {
    if (!error.empty()) break;
    const auto [sub, file] = split_name(e.name);
    const Place& place = places[sub];
    const auto it = place.held.find(file);
    if (it != place.held.end() && !it->second) {
      error = dir_ + "/" + e.name + " exists and is not a regular file; it is left alone";
      break;
    }
    if (it != place.held.end()) unlinked.hold_file(place.to, file);
    if ((stopped(e.name) || ::renameat(place.from, file.c_str(), place.to, file.c_str()) != 0) && errno != ENOENT) {
      // ENOENT: moved before the run that began the swap stopped.
      error = "cannot rename the new file to " + dir_ + "/" + e.name + ": " + errno_text(errno);
    }
  }
  // The earlier set's files that the new one lacks (those its manifest
  // listed: no other file is the earlier set's).
  for (const std::string& name : names_) {
    if (!error.empty()) break;
    if (listed.contains(name) || !earlier_.contains(name)) continue;
    const auto [sub, file] = split_name(name);
    const Place& place = places[sub];
    const auto it = place.held.find(file);
    if (it == place.held.end() || !it->second) continue;
    unlinked.hold_file(place.to, file);
    if ((stopped(name) || ::unlinkat(place.to, file.c_str(), 0) != 0) && errno != ENOENT) {
      error = "cannot remove " + dir_ + "/" + name + ": " + errno_text(errno);
    }
  }
  // Every file is in its place on the disk before the manifest claims the
  // folder whole.
  if (error.empty()) {
    std::vector<ToDisk> items = {ToDisk{dir_fd_, ".", ".", dir_, true}};
    for (const auto& [sub, place] : places) {
      if (!sub.empty() && place.to >= 0) items.push_back(ToDisk{place.to, ".", sub, dir_ + "/" + sub, true});
    }
    error = force_all(items);
  }
  if (error.empty() && (stopped(kManifestFile) || ::renameat(staging, kManifestFile, dir_fd_, kManifestFile) != 0)) {
    error = "cannot rename the manifest to " + dir_ + "/" + kManifestFile + ": " + errno_text(errno);
  }
  if (error.empty()) {
    placed_ = true;
    error = force_one(ToDisk{dir_fd_, ".", ".", dir_, true});
  }
  // Until the manifest is in place, the staging folder's holds the swap.
  if (placed_) {
    remove_tree_at(dir_fd_, kStagingDir);
    staged_ = false;
    // An emptied subdirectory goes too; one that holds other files stays.
    for (const std::string& sub : subdirectories_) {
      if (places[sub].to >= 0) ::unlinkat(dir_fd_, sub.c_str(), AT_REMOVEDIR);
    }
  }
  // The directories removed are let go with the files.
  for (const auto& [sub, place] : places) {
    if (sub.empty()) continue;
    unlinked.keep(place.from);
    unlinked.keep(place.to);
  }
  unlinked.keep(staging);
  unlinked.release();
  return error;
}

void ResultFolder::abandon() {
  if (dir_fd_ < 0 || !staged_ || committed_) return;
  take_staged(dir_ + "/" + kStagingDir + "/");
  ahead_syncs().take(dir_ + "/" + kStagingDir + "/");
  remove_tree_at(dir_fd_, kStagingDir);
  staged_ = false;
}

void ResultFolder::release() {
  if (dir_fd_ >= 0 && lock_fd_ >= 0) {
    // The name goes while the lock is held: a run that opened it meanwhile
    // finds its file unlinked and takes the lock afresh.
    ::unlinkat(dir_fd_, kLockFile, 0);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  staged_ = false;
  committed_ = false;
  placed_ = false;
  // What the take made, innermost first, when it holds nothing.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
  }
  made_.clear();
}

}  // namespace host
