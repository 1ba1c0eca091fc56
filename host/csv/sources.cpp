#include "host/csv/sources.h"

#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace host::csv {

FileSource::~FileSource() { ::close(fd_); }

std::int64_t FileSource::read(std::int64_t offset, char* out, std::size_t n) {
  if (faults().file_read.should_fail(nullptr)) return 0;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t SplicedSource::read(std::int64_t offset, char* out, std::size_t n) {
  char* const first = out;
  const std::int64_t from = offset;
  std::int64_t done = 0;
  while (n > 0 && offset < size()) {
    const bool head = offset < head_;
    const std::int64_t at = head ? offset : begin_ + (offset - head_);
    const std::int64_t room = head ? head_ - offset : end_ - at;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(n)));
    const std::int64_t k = file_.read(at, out, want);
    if (k < 0) return -1;
    done += k;
    if (static_cast<std::size_t>(k) < want) break;
    offset += k;
    out += k;
    n -= want;
  }
  // The header's line end is its own: a lone CR before a share that starts
  // with an LF (a blank record) reads as an LF, not as half of a CR LF.
  if (from <= head_ - 1 && head_ - 1 < from + done && first[head_ - 1 - from] == '\r') first[head_ - 1 - from] = '\n';
  return done;
}

bool open_regular_file(const std::string& path, int& fd, std::int64_t& size, CsvError& error) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error.message = path + ": cannot open the file (" + std::strerror(errno) + ")";
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error.message = path + ": cannot read the file (" + std::strerror(errno) + ")";
    ::close(fd);
    return false;
  }
  const char* what = nullptr;
  if (S_ISDIR(st.st_mode)) {
    what = "is a directory";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "is a device";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "is a FIFO (a named pipe)";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "is a socket";
  } else if (!S_ISREG(st.st_mode)) {
    what = "is not a regular file";
  }
  if (what != nullptr) {
    error.message = path + ": " + what + ", not a CSV file";
    ::close(fd);
    return false;
  }
  size = static_cast<std::int64_t>(st.st_size);
  // A file whose size reads as 0 yet holds bytes (as the files under /proc
  // and /sys do) cannot be read by its size, nor dealt out by it.
  if (char byte = 0; size == 0 && ::pread(fd, &byte, 1, 0) == 1) {
    error.message = path + ": its size reads as 0 but it holds bytes (as files under /proc do), so it "
                           "cannot be sized: copy it into a regular file";
    ::close(fd);
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

}  // namespace host::csv
