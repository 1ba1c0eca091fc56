/*
 * Checks or makes the directories that results go into, and writes each result through a
 * ResultFile that ends in either a complete file or no new file. The calls run open, write any
 * number of times, then commit; the first error is kept, makes later writes fail, and turns commit
 * into a cleanup. Without a Staging, bytes go to a temporary name that commit renames; with one,
 * they go straight to the final name while a digest is gathered for the folder's own commit. One
 * process-wide interrupt flag, read by write and commit, stops all files.
 */
#include "host/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/host.h"
#include "host/result_staging.h"

namespace host {
namespace {

std::atomic<bool> g_interrupted{false};

// A staging folder's file is forced to the disk, on a thread of its own,
// every this many bytes as it is written, so that forcing it there once it
// is complete waits only for its tail.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

// The error code is a parameter because it does not always come from errno: commit passes what
// close returned, and write passes ENOSPC where no call set a code.
std::string with_errno(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

std::string not_regular(const std::string& path) {
  return path + " exists and is not a regular file; it is left alone";
}

}  // namespace

// A failed fstatat also gives false, so a name that cannot be examined counts as free and the open
// or rename that follows reports the trouble.
bool holds_other_than_file(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
}

std::string temporary_name(const std::string& name, int attempt) {
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
}

// Result names may contain dots, so the fields are split from the right: ".a.csv.812.0.tmp"
// becomes "a.csv.812.0", then name "a.csv" and pid 812. The outputs are set only when true is
// returned.
bool parse_temporary_name(std::string_view file, std::string& name, pid_t& pid) {
  constexpr std::string_view kEnd = ".tmp";
  if (!file.starts_with('.') || !file.ends_with(kEnd)) return false;
  // For ".tmp" alone the dot is shared by both ends and the length wraps round; substr then clamps
  // it, leaving "tmp", which is rejected below for having no dot.
  file = file.substr(1, file.size() - 1 - kEnd.size());
  // NAME.PID.N: the last two fields are numbers.
  const std::size_t n_dot = file.rfind('.');
  if (n_dot == std::string_view::npos || n_dot == 0) return false;
  const std::size_t pid_dot = file.rfind('.', n_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0) return false;
  auto digits = [](std::string_view t) {
    // Ten digits are enough for the largest pid accepted, 2147483647, and cannot overflow the long
    // long; 9999999999 parses and is then refused by the range check.
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = file.substr(pid_dot + 1, n_dot - pid_dot - 1);
  if (!digits(pid_text) || !digits(file.substr(n_dot + 1))) return false;
  long long value = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), value);
  if (value <= 0 || value > 0x7fffffff) return false;
  name = std::string(file.substr(0, pid_dot));
  pid = static_cast<pid_t>(value);
  return true;
}

void set_interrupted() { g_interrupted.store(true); }
bool interrupted() { return g_interrupted.load(); }
void clear_interrupted() { g_interrupted.store(false); }

bool make_result_directory(const std::string& dir, std::string& why) {
  if (dir.empty()) {
    why = "no directory given";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // The stat decides, not ec: ec only supplies the reason when nothing is there afterwards.
  if (::stat(dir.c_str(), &st) != 0) {
    why = "'" + dir + "' cannot be made" + (ec ? ": " + ec.message() : std::string());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "'" + dir + "' is not a directory";
    return false;
  }
  // Creating an entry in a directory needs search permission as well as write permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    why = "'" + dir + "' cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool can_make_result_directory(const std::string& dir, std::string& why) {
  if (dir.empty()) {
    why = "no directory given";
    return false;
  }
  std::filesystem::path at(dir);
  struct stat st {};
  // The nearest part of the path that exists decides.
  while (::stat(at.c_str(), &st) != 0) {
    // Only a missing entry lets the walk go up. With just /a present, /a/b/c is tried, then /a/b,
    // then /a; if /a is a regular file, the first stat gives ENOTDIR and the walk ends here.
    if (errno != ENOENT || !at.has_relative_path() || at.parent_path() == at) {
      why = "'" + dir + "' cannot be made: " + std::strerror(errno);
      return false;
    }
    at = at.parent_path();
    // The parent of a relative path's first part is empty, which stat would not find; it stands
    // for the current directory.
    if (at.empty()) at = ".";
  }
  const bool exists = at == std::filesystem::path(dir);
  if (!S_ISDIR(st.st_mode)) {
    why = exists ? "'" + dir + "' is not a directory"
                 : "'" + dir + "' cannot be made: " + at.string() + " is not a directory";
    return false;
  }
  if (::access(at.c_str(), W_OK | X_OK) != 0) {
    why = exists ? "'" + dir + "' cannot be written: " + std::strerror(errno)
                 : "'" + dir + "' cannot be made: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string directory_name(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string make_result_subdirectory(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return with_errno("cannot open the directory", dir, errno);
  std::string error;
  // EEXIST is not yet an error, since the entry may be a directory from before; the check below
  // decides that without following a link.
  if (::mkdirat(dir_fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    error = with_errno("cannot make the directory", path, errno);
  } else {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      error = path + " exists and is not a directory; it is left alone";
    }
  }
  return error;
}

ResultFile::~ResultFile() { discard(); }

bool ResultFile::fail(const std::string& what) {
  // The first failure is the cause, so later ones, such as a write after a failed write, do not
  // replace it.
  if (error_.empty()) error_ = what;
  return false;
}

std::string ResultFile::open(const std::string& dir, const std::string& name, Staging* staging) {
  // An object can be opened again: an uncommitted file is removed while the old directory
  // descriptor and temporary name are still held.
  discard();
  error_.clear();
  dir_ = dir;
  name_ = name;
  staging_ = staging;
  in_set_ = staging != nullptr ? staging->name_in_set(dir, name) : std::string();
  digest_ = DigestStream{};
  written_ = writeback_ = 0;
  dir_fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_.valid()) {
    fail(with_errno("cannot open the directory", dir, errno));
    return error_;
  }
  if (holds_other_than_file(dir_fd_.get(), name)) {
    fail(not_regular(path()));
    discard();
    return error_;
  }
  // An empty name in the set means that `dir` lies outside the staging folder.
  if (staging_ != nullptr && in_set_.empty()) {
    fail("cannot create a file in " + dir + ": it is not in the staging folder " + staging_->path());
    discard();
    return error_;
  }
  // In a result folder's staging folder nothing reads a file before the
  // set is committed: it is written under its own name.
  const bool direct = staging_ != nullptr;
  if (direct) {
    temporary_ = name;
    fd_.reset(::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  // A temporary name of this process that does not exist yet.
  for (int attempt = 0; !direct && !fd_.valid() && attempt < 100; ++attempt) {
    temporary_ = temporary_name(name, attempt);
    // O_EXCL refuses a name that exists, for instance one left by an earlier process with the same
    // pid; only that case moves on to the next number.
    fd_.reset(::openat(dir_fd_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644));
    if (!fd_.valid() && errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    fail(with_errno("cannot create a file in", dir, errno));
    // Nothing was created, so the name is dropped before discard, which would otherwise unlink a
    // file that is not this object's.
    temporary_.clear();
    discard();
  }
  return error_;
}

bool ResultFile::write(std::string_view bytes) {
  if (!fd_.valid() || !error_.empty()) return fail("cannot write " + path() + ": the file is not open");
  if (interrupted()) return fail("cannot write " + path() + ": interrupted");
  if (faults().result_write.should_fail(name_.c_str())) {
    return fail(with_errno("cannot write", dir_ + "/" + temporary_, ENOSPC));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      if (interrupted()) return fail("cannot write " + path() + ": interrupted");
      continue;
    }
    // A write that returns 0 sets no errno, so it is reported as a full disk.
    if (n <= 0) return fail(with_errno("cannot write", dir_ + "/" + temporary_, n < 0 ? errno : ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  if (staging_ != nullptr) {
    digest_.add(bytes);
    written_ += bytes.size();
    // With writes of 3 MiB the count reaches 9 MiB before the first call, which then becomes the
    // new mark; the next call comes at 18 MiB.
    if (written_ - writeback_ >= kWritebackBytes) {
      staging_->sync_ahead(in_set_, fd_.get(), false);
      writeback_ = written_;
    }
  }
  return true;
}

std::string ResultFile::commit() {
  if (!fd_.valid()) {
    fail("cannot complete " + path() + ": the file is not open");
  } else {
    if (interrupted()) fail("cannot complete " + path() + ": interrupted");
    UniqueFd fd = std::move(fd_);
    const bool direct = staging_ != nullptr;
    // This needs the descriptor still open, so it comes before the close; the digest is handed
    // over only after the close has succeeded.
    if (direct && error_.empty()) staging_->sync_ahead(in_set_, fd.get(), true);
    if (const int e = fd.close(); e != 0) fail(with_errno("cannot write", dir_ + "/" + temporary_, e));
    // The staging folder's commit sums its files: this one's sum is known.
    if (direct && error_.empty()) staging_->keep_digest(in_set_, digest_.finish());
    // The name may have been taken by something else while the file was
    // written: it is still never replaced.
    if (error_.empty() && !direct && holds_other_than_file(dir_fd_.get(), name_)) fail(not_regular(path()));
    if (error_.empty() && !direct &&
        ::renameat(dir_fd_.get(), temporary_.c_str(), dir_fd_.get(), name_.c_str()) != 0) {
      fail(with_errno("cannot rename the new file to", path(), errno));
    }
    // The file now stands under its final name. Clearing the name keeps the discard below from
    // unlinking it in the staging case, where both names are the same.
    if (error_.empty()) temporary_.clear();
  }
  const std::string error = error_;
  discard();
  error_ = error;
  return error_;
}

// The unlink goes through the directory descriptor, so that one is closed last. A second call
// finds nothing to do, and error_ is left for the caller to read.
void ResultFile::discard() {
  fd_.reset();
  if (dir_fd_.valid() && !temporary_.empty()) ::unlinkat(dir_fd_.get(), temporary_.c_str(), 0);
  dir_fd_.reset();
  temporary_.clear();
}

std::string write_result_file(const std::string& dir, const std::string& name, std::string_view text,
                              Staging* staging) {
  ResultFile file;
  if (std::string error = file.open(dir, name, staging); !error.empty()) return error;
  // The message is copied into the result before the destructor removes the partial file.
  if (!file.write(text)) return file.error();
  return file.commit();
}

}  // namespace host
