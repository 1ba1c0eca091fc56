#include "host/result_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "host/host.h"
#include "host/internal.h"
#include "host/result_files.h"
#include "host/result_staging.h"
#include "host/unique_fd.h"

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

UniqueFd open_dir_at(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
UniqueListing open_listing(int dir) {
  UniqueFd copy(::dup(dir));
  if (!copy.valid()) return nullptr;
  UniqueListing listing(::fdopendir(copy.get()));
  if (listing == nullptr) return nullptr;
  copy.release();  // the listing's now
  ::rewinddir(listing.get());
  return listing;
}

// A step of a swap that the fault point stops (errno EIO), as a run stopped
// there would.
bool stopped(const std::string& name) {
  if (!faults().result_swap.should_fail(name.c_str())) return false;
  errno = EIO;
  return true;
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
  const UniqueFd fd(::openat(item.at, item.path.c_str(),
                             O_RDONLY | O_CLOEXEC | (item.directory ? O_DIRECTORY : O_NOFOLLOW)));
  if (!fd.valid()) return not_forced(item.shown, errno);
  const int error = force_to_disk(fd.get(), item.name, item.directory);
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
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) keep(std::move(fd));
  }
  // Takes over a descriptor (closed now when it cannot be kept).
  void keep(UniqueFd fd) {
    if (!fd.valid()) return;
    try {
      fds_.push_back(std::move(fd));
    } catch (const std::bad_alloc&) {
      // `fd` is still held here, and closes as it goes
    }
  }
  void release() {
    if (fds_.empty()) return;
    run_indexed(fds_.size(), kSyncThreads, [&](std::size_t i) { fds_[i].reset(); });
    fds_.clear();
  }

 private:
  std::vector<UniqueFd> fds_;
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
  UniqueFd dir = open_dir_at(at, name);
  if (dir.valid() && depth < kTreeDepth) {
    std::vector<std::pair<std::string, bool>> entries;
    if (const UniqueListing listing = open_listing(dir.get()); listing != nullptr) {
      while (const dirent* e = ::readdir(listing.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        struct stat st {};
        const bool sub = ::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(entry, sub);
      }
    }
    for (const auto& [entry, sub] : entries) {
      if (sub) {
        remove_tree_at(dir.get(), entry.c_str(), depth + 1);
      } else {
        ::unlinkat(dir.get(), entry.c_str(), 0);
      }
    }
  }
  dir.reset();
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) ::unlinkat(at, name, 0);
}

bool process_runs(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

int remove_stale_at(int dir, const std::set<std::string>& names) {
  std::vector<std::string> stale;
  if (const UniqueListing listing = open_listing(dir); listing != nullptr) {
    while (const dirent* e = ::readdir(listing.get())) {
      std::string name;
      pid_t pid = 0;
      if (parse_temporary_name(e->d_name, name, pid) && names.contains(name) && !process_runs(pid)) {
        stale.emplace_back(e->d_name);
      }
    }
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
  const UniqueFd fd(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kManifestLimit;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok && got < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
  }
  return ok;
}

// The manifest into the staging folder open at `at`, under a temporary
// name first: the folder holds a manifest only once it is whole, and only
// once it is on the disk, as is its name in the folder when this returns
// empty.
std::string write_manifest(int at, const std::string& path, const std::string& text) {
  const std::string temporary = temporary_name(kManifestFile, 0);
  const std::string shown = path + "/" + kManifestFile;
  UniqueFd fd(::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return "cannot write " + shown + ": " + errno_text(errno);
  std::string error;
  if (faults().result_write.should_fail(kManifestFile)) {
    error = "cannot write " + shown + ": " + errno_text(ENOSPC);
  }
  for (std::size_t done = 0; error.empty() && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = "cannot write " + shown + ": " + errno_text(n < 0 ? errno : ENOSPC);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (const int e = error.empty() ? force_to_disk(fd.get(), kManifestFile, false) : 0; e != 0) {
    error = not_forced(shown, e);
  }
  if (const int e = fd.close(); e != 0 && error.empty()) error = "cannot write " + shown + ": " + errno_text(e);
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
  const UniqueListing listing = open_listing(dir);
  if (listing == nullptr) return names;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) regular = is_regular_at(dir, name);
    names.emplace(name, regular);
  }
  return names;
}

}  // namespace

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
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  bool present = false;
  std::set<std::string> listed;
  return (manifest_names(fd.get(), names, present, listed) && present) || exists_at(fd.get(), kStagingDir) ||
         exists_at(fd.get(), kLockFile);
}

int remove_stale_temporaries(const std::string& dir, const std::set<std::string>& names) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? remove_stale_at(fd.get(), names) : 0;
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
  dir_fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_.valid()) {
    const std::string why = errno == ENOTDIR ? "'" + dir_ + "' is not a directory"
                                             : "'" + dir_ + "' cannot be opened: " + errno_text(errno);
    release();
    return why;
  }
  // The lock is on the file now linked by the lock's name: a file that a
  // run ending meanwhile removed is not the lock.
  for (int attempt = 0; !lock_fd_.valid() && attempt < 100; ++attempt) {
    UniqueFd fd(::openat(dir_fd_.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      const std::string why = "'" + dir_ + "' cannot be written: " + errno_text(errno);
      release();
      return why;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int locked = ::fcntl(fd.get(), F_OFD_SETLK, &whole);
    // A file system without locks of open files may still take flock.
    if (locked != 0 && errno == EINVAL) locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    if (locked != 0) {
      const int error = errno;
      fd.reset();
      busy_ = error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
      const std::string why = busy_ ? "'" + dir_ + "' is in use by another run (" + dir_ + "/" + kLockFile + ")"
                                    : "'" + dir_ + "' cannot be locked: " + errno_text(error);
      release();
      return why;
    }
    struct stat held {}, linked {};
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(dir_fd_.get(), kLockFile, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == linked.st_ino && held.st_dev == linked.st_dev) {
      lock_fd_ = std::move(fd);
    }
  }
  std::string why = !lock_fd_.valid() ? "'" + dir_ + "' cannot be locked" : recover();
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
    const UniqueFd fd = sub.empty() ? UniqueFd(::dup(dir_fd_.get())) : open_dir_at(dir_fd_.get(), sub.c_str());
    if (fd.valid()) remove_stale_at(fd.get(), files);
  }
  return {};
}

std::string ResultFolder::prove_writable() {
  std::string why;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string probe = temporary_name(kManifestFile, attempt);
    UniqueFd fd(::openat(dir_fd_.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno == EEXIST) continue;
    if (!fd.valid()) return "'" + dir_ + "' cannot be written: " + errno_text(errno);
    if (::write(fd.get(), "\n", 1) != 1) why = "'" + dir_ + "' cannot be written: " + errno_text(errno);
    if (const int e = fd.close(); e != 0 && why.empty()) why = "'" + dir_ + "' cannot be written: " + errno_text(e);
    ::unlinkat(dir_fd_.get(), probe.c_str(), 0);
    return why;
  }
  return "'" + dir_ + "' cannot be written: no free temporary name";
}

std::string ResultFolder::recover() {
  struct stat st {};
  if (::fstatat(dir_fd_.get(), kStagingDir, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  UniqueFd staging = S_ISDIR(st.st_mode) ? open_dir_at(dir_fd_.get(), kStagingDir) : UniqueFd();
  std::string text;
  const bool has_manifest = staging.valid() && exists_at(staging.get(), kManifestFile);
  const bool read = has_manifest && read_small_file(staging.get(), kManifestFile, text);
  staging.reset();
  if (!has_manifest) {
    // The new set never reached its commit point: the earlier set is whole.
    remove_tree_at(dir_fd_.get(), kStagingDir);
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
  if (!manifest_names(dir_fd_.get(), names_, present, earlier_)) return not_ours(kManifestFile);
  if (!present) earlier_ = names_;
  // The set was committed: its swap is completed.
  committed_ = true;
  std::string why = roll_forward(entries);
  committed_ = placed_ = false;
  return why.empty() ? why : "the swap of a stopped run's results cannot be completed: " + why;
}

bool ResultFolder::regular_in_place(const std::string& name) const {
  const auto [sub, file] = split_name(name);
  if (sub.empty()) return is_regular_at(dir_fd_.get(), file);
  const UniqueFd fd = open_dir_at(dir_fd_.get(), sub.c_str());
  return fd.valid() && is_regular_at(fd.get(), file);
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
  if (!manifest_names(dir_fd_.get(), names_, present, earlier_)) return not_ours(kManifestFile);
  manifest_taken_ = present;
  for (const std::string& name : names_) {
    if (!earlier_.contains(name) && regular_in_place(name)) return not_ours(name);
  }
  if (present) {
    std::string text;
    std::vector<ManifestEntry> entries;
    if (!read_small_file(dir_fd_.get(), kManifestFile, text) || !parse_manifest(text, names_, entries)) {
      return not_ours(kManifestFile);
    }
    if (std::string why = unchanged(entries); !why.empty()) return why;
  }
  return expected_room();
}

namespace {

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

struct Stamp {
  std::int64_t modified = 0;
  FileDigest digest;
};

// The stamps' lines, "SIZE MTIME_NS SUM NAME"; a line that does not
// read so is passed over (its file is then read whole).
std::map<std::string, Stamp> read_stamps(int dir) {
  std::map<std::string, Stamp> stamps;
  const UniqueFd manifest(::openat(dir, kManifestFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!manifest.valid()) return stamps;
  const ssize_t size = ::fgetxattr(manifest.get(), kStampsAttribute, nullptr, 0);
  if (size <= 0 || static_cast<std::uint64_t>(size) > kManifestLimit) return stamps;
  std::string text(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(manifest.get(), kStampsAttribute, text.data(), text.size());
  if (got < 0) return stamps;
  text.resize(static_cast<std::size_t>(got));
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    Stamp s;
    const char* p = line.data();
    const char* last = p + line.size();
    auto r = std::from_chars(p, last, s.digest.size);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    r = std::from_chars(r.ptr + 1, last, s.modified);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    r = std::from_chars(r.ptr + 1, last, s.digest.sum, 16);
    if (r.ec != std::errc() || r.ptr == last || *r.ptr != ' ') continue;
    stamps[std::string(r.ptr + 1, last)] = s;
  }
  return stamps;
}

}  // namespace

std::string ResultFolder::unchanged(const std::vector<ManifestEntry>& entries) const {
  const std::map<std::string, Stamp> stamps = read_stamps(dir_fd_.get());
  for (const ManifestEntry& e : entries) {
    const auto [sub, file] = split_name(e.name);
    const UniqueFd at = sub.empty() ? UniqueFd(::dup(dir_fd_.get())) : open_dir_at(dir_fd_.get(), sub.c_str());
    struct stat st {};
    // A file that is gone, or no regular file, is not the user's edit.
    if (!at.valid() || ::fstatat(at.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    bool same = static_cast<std::uint64_t>(st.st_size) == e.digest.size;
    if (const auto it = stamps.find(e.name); same && (it == stamps.end() || it->second.modified != modified_ns(st) ||
                                                      !(it->second.digest == e.digest))) {
      FileDigest read;
      std::string error;
      if (!digest_file(dir_ + "/" + e.name, read, error)) return error;
      same = read == e.digest;
    }
    if (!same) {
      return dir_ + "/" + e.name + " was changed since the run that wrote it (it no longer matches " + dir_ + "/" +
             kManifestFile + "); it is left alone: move or delete it to write the results here, or write them "
             "into another folder";
    }
  }
  return {};
}

void ResultFolder::write_stamps(const std::vector<ManifestEntry>& entries) const {
  std::string text;
  for (const ManifestEntry& e : entries) {
    const auto [sub, file] = split_name(e.name);
    const UniqueFd at = sub.empty() ? UniqueFd(::dup(dir_fd_.get())) : open_dir_at(dir_fd_.get(), sub.c_str());
    struct stat st {};
    if (!at.valid() || ::fstatat(at.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char sum[24];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(e.digest.sum));
    text += std::to_string(e.digest.size) + " " + std::to_string(modified_ns(st)) + " " + sum + " " + e.name + "\n";
  }
  // On the manifest in place: the stamps go with it, and a manifest
  // replaced later carries none until its own swap.
  const UniqueFd manifest(::openat(dir_fd_.get(), kManifestFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (manifest.valid()) ::fsetxattr(manifest.get(), kStampsAttribute, text.data(), text.size(), 0);
}

std::string ResultFolder::expected_room() const {
  for (const std::string& name : expected_) {
    const auto [sub, file] = split_name(name);
    struct stat st {};
    const UniqueFd at = sub.empty() ? UniqueFd(::dup(dir_fd_.get())) : open_dir_at(dir_fd_.get(), sub.c_str());
    if (at.valid() && ::fstatat(at.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return dir_ + "/" + name + " is " + (S_ISLNK(st.st_mode) ? "a link" : "no regular file") +
             " by the name of a result this run writes; it is left alone: move it, or write the results into "
             "another folder";
    }
  }
  struct statvfs fs {};
  if (expected_bytes_ > 0 && ::fstatvfs(dir_fd_.get(), &fs) == 0) {
    const auto free = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
    if (free < expected_bytes_) {
      return "'" + dir_ + "' has " + std::to_string(free) + " bytes free, and the scored rows need at least " +
             std::to_string(expected_bytes_) + " (the input file's size): free some, or write them into another "
             "folder";
    }
  }
  return {};
}

bool ResultFolder::holds_results() const {
  if (!dir_fd_.valid()) return false;
  if (is_regular_at(dir_fd_.get(), kManifestFile)) return true;
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& name) { return regular_in_place(name); });
}

std::string ResultFolder::staging(std::string& error) {
  const std::string path = dir_ + "/" + kStagingDir;
  if (!dir_fd_.valid()) {
    error = "the result folder was not taken";
    return {};
  }
  if (staged_) return path;
  staging_.begin(path);
  remove_tree_at(dir_fd_.get(), kStagingDir);
  if (::mkdirat(dir_fd_.get(), kStagingDir, 0755) != 0) {
    error = "cannot make the directory " + path + ": " + errno_text(errno);
    return {};
  }
  staged_ = true;
  const UniqueFd fd = open_dir_at(dir_fd_.get(), kStagingDir);
  for (const std::string& sub : subdirectories_) {
    if (!fd.valid() || ::mkdirat(fd.get(), sub.c_str(), 0755) != 0) {
      error = "cannot make the directory " + path + "/" + sub + ": " + errno_text(errno);
      break;
    }
  }
  return error.empty() ? path : std::string();
}

std::string ResultFolder::commit(const std::set<std::string>& written) {
  if (!staged_ || !dir_fd_.valid()) return "no results were staged in " + dir_;
  const std::string staging_path = dir_ + "/" + kStagingDir;
  const std::map<std::string, FileDigest> kept = staging_.take_digests();
  std::string error = interrupted() ? "interrupted" : preflight(written);
  std::vector<ManifestEntry> entries;
  for (const std::string& name : written) entries.push_back(ManifestEntry{name, {}});
  UniqueFd staging = open_dir_at(dir_fd_.get(), kStagingDir);
  if (error.empty() && !staging.valid()) error = "cannot open " + staging_path + ": " + errno_text(errno);
  // Each file's digest: the one its writer kept, else read back.
  std::vector<ManifestEntry*> unknown;
  for (ManifestEntry& e : entries) {
    if (const auto it = kept.find(e.name); it != kept.end()) {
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
  if (error.empty()) error = force_staged(staging.get(), written);
  if (error.empty() && interrupted()) error = "interrupted";
  if (error.empty()) {
    error = write_manifest(staging.get(), staging_path, manifest_text(entries));
  }
  staging_.clear();
  staging.reset();
  if (!error.empty()) return error;
  // The manifest in the staging folder is the commit point: from here the
  // set only goes forward.
  committed_ = true;
  std::string swapped = roll_forward(entries);
  if (swapped.empty()) write_stamps(entries);
  return swapped;
}

std::string ResultFolder::force_staged(int staging, const std::set<std::string>& written) {
  const std::string staging_path = dir_ + "/" + kStagingDir;
  // Most files began their way to the disk as they were written (a thread
  // of their own forced each once complete): those that reached it need
  // nothing more, the others are forced here.
  const std::map<std::string, int> ahead = staging_.take_syncs();
  std::vector<ToDisk> items;
  for (const std::string& name : written) {
    const std::string path = staging_path + "/" + name;
    const auto it = ahead.find(name);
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
  items.push_back(ToDisk{dir_fd_.get(), ".", ".", dir_, true});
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
  const UniqueFd staging = open_dir_at(dir_fd_.get(), kStagingDir);
  std::map<std::string, std::map<std::string, bool>> staged, in_place;
  staged[""] = listing_of(staging.get());
  in_place[""] = listing_of(dir_fd_.get());
  std::string error;
  for (const std::string& sub : subdirectories_) {
    staged[sub] = listing_of(open_dir_at(staging.get(), sub.c_str()).get());
    if (!in_place[""].contains(sub)) continue;
    const UniqueFd to = open_dir_at(dir_fd_.get(), sub.c_str());
    const bool used = std::any_of(written.begin(), written.end(),
                                  [&](const std::string& n) { return split_name(n).first == sub; });
    if (!to.valid() && used && error.empty()) {
      error = dir_ + "/" + sub + " exists and is not a directory; it is left alone";
    }
    in_place[sub] = listing_of(to.get());
  }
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

// A swap as it goes: the staging folder, per subdirectory ("": the folder
// itself) the staged one, the one in place and what that holds, and what
// the swap unlinked, held until its end.
struct ResultFolder::Swap {
  struct Place {
    int from = -1;
    int to = -1;
    std::map<std::string, bool> held;
    UniqueFd from_dir, to_dir;  // a subdirectory's own
  };
  UniqueFd staging;
  std::set<std::string> listed;  // the new set's names
  std::map<std::string, Place> places;
  Unlinked unlinked;

  // Lets go of what the swap unlinked and of the directories, together.
  void let_go() {
    for (auto& [sub, place] : places) {
      unlinked.keep(std::move(place.from_dir));
      unlinked.keep(std::move(place.to_dir));
    }
    unlinked.keep(std::move(staging));
    unlinked.release();
  }
};

std::string ResultFolder::roll_forward(const std::vector<ManifestEntry>& entries) {
  Swap swap;
  swap.staging = open_dir_at(dir_fd_.get(), kStagingDir);
  if (!swap.staging.valid()) return "cannot open " + dir_ + "/" + kStagingDir + ": " + errno_text(errno);
  for (const ManifestEntry& e : entries) swap.listed.insert(e.name);
  std::string error = remove_earlier_manifest(swap);
  // The places are made ready even so: a failure there is only the first
  // one when nothing failed before it.
  if (std::string e = open_places(swap); error.empty()) error = std::move(e);
  if (error.empty()) error = move_new_files(swap, entries);
  if (error.empty()) error = remove_left_over(swap);
  if (error.empty()) error = place_manifest(swap);
  // Until the manifest is in place, the staging folder's holds the swap.
  if (placed_) drop_swapped_staging(swap);
  swap.let_go();
  return error;
}

std::string ResultFolder::remove_earlier_manifest(Swap& swap) {
  // The earlier manifest goes first: while files are swapped, no manifest
  // in place claims the folder whole.
  const bool earlier_manifest = is_regular_at(dir_fd_.get(), kManifestFile);
  if (earlier_manifest) swap.unlinked.hold_file(dir_fd_.get(), kManifestFile);
  if (earlier_manifest && (stopped(kManifestFile) || ::unlinkat(dir_fd_.get(), kManifestFile, 0) != 0) &&
      errno != ENOENT) {
    return "cannot remove " + dir_ + "/" + kManifestFile + ": " + errno_text(errno);
  }
  return {};
}

std::string ResultFolder::open_places(Swap& swap) {
  std::string error;
  swap.places[""] = Swap::Place{swap.staging.get(), dir_fd_.get(), listing_of(dir_fd_.get()), {}, {}};
  for (const std::string& sub : subdirectories_) {
    const bool needed = std::any_of(swap.listed.begin(), swap.listed.end(),
                                    [&](const std::string& n) { return split_name(n).first == sub; });
    if (needed && ::mkdirat(dir_fd_.get(), sub.c_str(), 0755) != 0 && errno != EEXIST && error.empty()) {
      error = "cannot make the directory " + dir_ + "/" + sub + ": " + errno_text(errno);
    }
    Swap::Place& place = swap.places[sub];
    place.from_dir = open_dir_at(swap.staging.get(), sub.c_str());
    place.to_dir = open_dir_at(dir_fd_.get(), sub.c_str());
    place.from = place.from_dir.get();
    place.to = place.to_dir.get();
    place.held = listing_of(place.to);
    if (needed && place.to < 0 && error.empty()) {
      error = dir_ + "/" + sub + " exists and is not a directory; it is left alone";
    }
  }
  return error;
}

std::string ResultFolder::move_new_files(Swap& swap, const std::vector<ManifestEntry>& entries) {
  for (const ManifestEntry& e : entries) {
    const auto [sub, file] = split_name(e.name);
    const Swap::Place& place = swap.places[sub];
    const auto it = place.held.find(file);
    if (it != place.held.end() && !it->second) {
      return dir_ + "/" + e.name + " exists and is not a regular file; it is left alone";
    }
    if (it != place.held.end()) swap.unlinked.hold_file(place.to, file);
    if ((stopped(e.name) || ::renameat(place.from, file.c_str(), place.to, file.c_str()) != 0) && errno != ENOENT) {
      // ENOENT: moved before the run that began the swap stopped.
      return "cannot rename the new file to " + dir_ + "/" + e.name + ": " + errno_text(errno);
    }
  }
  return {};
}

std::string ResultFolder::remove_left_over(Swap& swap) {
  // The earlier set's files that the new one lacks (those its manifest
  // listed: no other file is the earlier set's).
  for (const std::string& name : names_) {
    if (swap.listed.contains(name) || !earlier_.contains(name)) continue;
    const auto [sub, file] = split_name(name);
    const Swap::Place& place = swap.places[sub];
    const auto it = place.held.find(file);
    if (it == place.held.end() || !it->second) continue;
    swap.unlinked.hold_file(place.to, file);
    if ((stopped(name) || ::unlinkat(place.to, file.c_str(), 0) != 0) && errno != ENOENT) {
      return "cannot remove " + dir_ + "/" + name + ": " + errno_text(errno);
    }
  }
  return {};
}

std::string ResultFolder::place_manifest(Swap& swap) {
  // Every file is in its place on the disk before the manifest claims the
  // folder whole.
  std::vector<ToDisk> items = {ToDisk{dir_fd_.get(), ".", ".", dir_, true}};
  for (const auto& [sub, place] : swap.places) {
    if (!sub.empty() && place.to >= 0) items.push_back(ToDisk{place.to, ".", sub, dir_ + "/" + sub, true});
  }
  if (std::string error = force_all(items); !error.empty()) return error;
  if (stopped(kManifestFile) || ::renameat(swap.staging.get(), kManifestFile, dir_fd_.get(), kManifestFile) != 0) {
    return "cannot rename the manifest to " + dir_ + "/" + kManifestFile + ": " + errno_text(errno);
  }
  placed_ = true;
  return force_one(ToDisk{dir_fd_.get(), ".", ".", dir_, true});
}

void ResultFolder::drop_swapped_staging(Swap& swap) {
  remove_tree_at(dir_fd_.get(), kStagingDir);
  staged_ = false;
  // An emptied subdirectory goes too; one that holds other files stays.
  for (const std::string& sub : subdirectories_) {
    if (swap.places[sub].to >= 0) ::unlinkat(dir_fd_.get(), sub.c_str(), AT_REMOVEDIR);
  }
}

void ResultFolder::abandon() {
  if (!dir_fd_.valid() || !staged_ || committed_) return;
  staging_.clear();
  remove_tree_at(dir_fd_.get(), kStagingDir);
  staged_ = false;
}

void ResultFolder::release() {
  if (dir_fd_.valid() && lock_fd_.valid()) {
    // The name goes while the lock is held: a run that opened it meanwhile
    // finds its file unlinked and takes the lock afresh.
    ::unlinkat(dir_fd_.get(), kLockFile, 0);
  }
  lock_fd_.reset();
  dir_fd_.reset();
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
