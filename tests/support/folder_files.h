// A folder's files as the result-folder tests compare them: a file's bytes,
// and a snapshot of everything under a folder, hidden entries too.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace gx::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every entry under `dir` by its path inside it, with what it holds: a
// file's bytes, "<dir>", or "<link to TARGET>" (never followed).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();  // never through a link
    if (e.is_symlink()) {
      all[name] = "<link to " + fs::read_symlink(e.path()).string() + ">";
    } else if (e.is_directory()) {
      all[name] = "<dir>";
    } else {
      all[name] = read_file(e.path());
    }
  }
  return all;
}

}  // namespace gx::test
