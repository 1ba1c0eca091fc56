#include "app/code_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host.h"
#include "platform/sinks.h"

namespace app {

std::int32_t CodeLines::write(const char16_t* text, std::int32_t length, void* data,
                              std::int32_t mode) {
  auto& self = *static_cast<CodeLines*>(data);
  const bool starts_line = mode == WRITE_TEXT || mode == WRITE_CONDITION_START;
  if (starts_line && self.line_open_) {
    self.text_.push_back(u'\n');
    self.line_open_ = false;
  }
  if (text != nullptr && length > 0) {
    self.text_.append(text, static_cast<std::size_t>(length));
    self.line_open_ = true;
  }
  if (mode == WRITE_TEXT) {
    self.text_.push_back(u'\n');
    self.line_open_ = false;
  }
  return 0;
}

std::string CodeLines::utf8() const {
  std::u16string whole = text_;
  if (line_open_) whole.push_back(u'\n');
  // A surrogate without its partner has no UTF-8 form.
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const char16_t c = whole[i];
    const bool high = c >= 0xD800 && c < 0xDC00;
    const bool low = c >= 0xDC00 && c < 0xE000;
    if (high && i + 1 < whole.size() && whole[i + 1] >= 0xDC00 && whole[i + 1] < 0xE000) {
      ++i;
    } else if (high || low) {
      whole[i] = u'\xFFFD';
    }
  }
  return host::narrow(whole);
}

GxStatus generate_lines(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                        CodeLines& lines) {
  const auto generate = reinterpret_cast<GenerateCodeFn>(methods->generate_code);
  return generate(methods, model_id, kind, &CodeLines::write, lines.data());
}

bool result_directory(const std::string& dir, std::string& why) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) {
    why = "'" + dir + "' does not exist";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "'" + dir + "' is not a directory";
    return false;
  }
  return true;
}

namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Every byte of the text, however the system splits the writes.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string write_result_file(const std::string& dir, const std::string& name,
                              const std::string& text) {
  const std::string path = dir + "/" + name;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return failure("cannot open the directory", dir);
  std::string error;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    ::close(dir_fd);
    return path + " exists and is not a regular file; it is left alone";
  }
  // A temporary name of this process that does not exist yet.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) +
                ".tmp";
    fd = ::openat(dir_fd, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = failure("cannot create a file in", dir);
  } else {
    const bool written = write_all(fd, text);
    if (!written) error = failure("cannot write", dir + "/" + temporary);
    if (::close(fd) != 0 && error.empty()) error = failure("cannot write", dir + "/" + temporary);
    if (error.empty() &&
        ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      error = path + " exists and is not a regular file; it is left alone";
    }
    if (error.empty() && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
      error = failure("cannot rename the new file to", path);
    }
    if (!error.empty()) ::unlinkat(dir_fd, temporary.c_str(), 0);
  }
  ::close(dir_fd);
  return error;
}

}  // namespace app
