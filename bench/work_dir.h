// A benchmark process's folder for the files it writes, under the system's
// temporary folder (or `base`) and named by the process, removed at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace gx::bench {

class WorkDir {
 public:
  explicit WorkDir(const std::string& prefix,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path())
      : path_(base / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace gx::bench
