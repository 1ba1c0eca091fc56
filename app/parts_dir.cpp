#include "app/parts_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace app {
namespace {

constexpr std::string_view kPrefix = "gxgrove-parts-";
constexpr const char* kOwnerFile = "owner";
constexpr std::string_view kOwnerWord = "gxgrove-parts";
constexpr std::size_t kOwnerLimit = 512;  // an owner line is far shorter

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process-id namespace of this process ("pid:[n]"), or empty.
std::string pid_namespace() {
  char link[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The start time of a process (clock ticks after boot: the 22nd field of
// its stat line, the 20th after the name in parentheses), or empty.
std::string start_time(pid_t pid) {
  const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 19) return field;
  }
  return {};
}

// "gxgrove-parts <boot> <namespace> " before the process id and start time.
std::string identity_prefix() {
  const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  const std::string space = pid_namespace();
  if (boot.empty() || space.empty()) return {};
  return std::string(kOwnerWord) + " " + boot + " " + space + " ";
}

// The owner line of the directory open at `dir`, or empty when it has no
// owner file that is this user's regular file of a plausible size.
std::string owner_line(int dir) {
  const int fd = ::openat(dir, kOwnerFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::string line;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      info.st_size > 0 && static_cast<std::size_t>(info.st_size) < kOwnerLimit) {
    line.resize(kOwnerLimit);
    const ssize_t n = ::read(fd, line.data(), line.size());
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  }
  ::close(fd);
  return line;
}

// Whether the owner line names a process of this boot and namespace that no
// longer runs: its id gives no process, or one started at another time.
bool owner_has_ended(const std::string& line) {
  const std::string prefix = identity_prefix();
  if (prefix.empty() || !line.starts_with(prefix)) return false;
  std::istringstream rest(line.substr(prefix.size()));
  long long pid = 0;
  std::string started;
  if (!(rest >> pid >> started) || pid <= 0) return false;
  return process_identity(static_cast<pid_t>(pid)) != line;
}

// The names in the directory open at `dir` (a duplicate of it is read), or
// false when one is neither a regular file nor a link: only what the ranks
// and the program write is ours to remove.
bool flat_entries(int dir, std::vector<std::string>* names) {
  const int copy = ::dup(dir);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  bool flat = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
      flat = false;
      break;
    }
    names->push_back(name);
  }
  ::closedir(listing);
  return flat;
}

// Removes the parts directory `name` under the directory open at `base`
// when it is ours and its program has ended.
bool remove_if_dead(int base, const std::string& name) {
  const int dir = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat info {};
  std::vector<std::string> names;
  const bool ours = ::fstat(dir, &info) == 0 && S_ISDIR(info.st_mode) &&
                    info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700 &&
                    owner_has_ended(owner_line(dir)) && flat_entries(dir, &names);
  if (ours) {
    // The owner file last: a directory left half removed still proves its owner.
    for (const std::string& entry : names) {
      if (entry != kOwnerFile) ::unlinkat(dir, entry.c_str(), 0);
    }
    ::unlinkat(dir, kOwnerFile, 0);
  }
  ::close(dir);
  return ours && ::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string process_identity(pid_t pid) {
  const std::string prefix = identity_prefix();
  const std::string started = start_time(pid);
  if (prefix.empty() || started.empty()) return {};
  return prefix + std::to_string(pid) + " " + started;
}

std::string make_parts_directory(const std::string& base, std::string* error) {
  std::string path = base + "/" + std::string(kPrefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    *error = std::strerror(errno);
    return {};
  }
  const std::string owner = process_identity(::getpid()) + "\n";
  const std::string owner_path = path + "/" + kOwnerFile;
  const int fd = ::open(owner_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, owner.data(), owner.size()) ==
                                      static_cast<ssize_t>(owner.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    *error = "cannot write " + owner_path;
    ::unlink(owner_path.c_str());
    ::rmdir(path.c_str());
    return {};
  }
  return path;
}

int remove_dead_parts_directories(const std::string& base) {
  const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::vector<std::string> candidates;
  if (DIR* listing = ::fdopendir(::dup(dir)); listing != nullptr) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(kPrefix)) candidates.emplace_back(name);
    }
    ::closedir(listing);
  }
  int removed = 0;
  for (const std::string& name : candidates) removed += remove_if_dead(dir, name) ? 1 : 0;
  ::close(dir);
  return removed;
}

}  // namespace app
