#include "host/file_digest.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace host {

FileDigest digest_bytes(std::string_view bytes) {
  std::uint64_t sum = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    sum ^= static_cast<std::uint8_t>(c);
    sum *= 0x100000001b3ull;
  }
  return FileDigest{bytes.size(), sum};
}

bool read_whole_file(const std::string& path, std::string& bytes, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

std::string digest_text(const FileDigest& digest) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%016llx", static_cast<unsigned long long>(digest.size),
                static_cast<unsigned long long>(digest.sum));
  return text;
}

bool parse_digest(std::string_view text, FileDigest& digest) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.size() - colon - 1 != 16) return false;
  const char* first = text.data();
  const char* middle = first + colon;
  const char* last = first + text.size();
  FileDigest d;
  auto r = std::from_chars(first, middle, d.size);
  if (r.ec != std::errc() || r.ptr != middle) return false;
  r = std::from_chars(middle + 1, last, d.sum, 16);
  if (r.ec != std::errc() || r.ptr != last) return false;
  digest = d;
  return true;
}

}  // namespace host
