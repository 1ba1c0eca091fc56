#include "host/file_digest.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host {

namespace {

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::size_t kGroup = 32;            // four 8-byte words, one per lane
constexpr std::size_t kChunk = std::size_t{1} << 20;  // a whole number of groups

// The sum in four lanes over 8-byte words, so that it is formed at memory
// speed; bytes enter by their offset in the file, whatever the chunks.
class DigestLanes {
 public:
  // A whole number of groups.
  void add_groups(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; i += kGroup) {
      for (std::size_t k = 0; k < 4; ++k) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i + 8 * k, sizeof word);
        lane_[k] = (lane_[k] ^ word) * kPrime;
        lane_[k] ^= lane_[k] >> 29;
      }
    }
    size_ += size;
  }

  // The bytes after the last whole group, then the lanes folded together.
  FileDigest finish(std::string_view tail) const {
    std::uint64_t sum = kBasis;
    for (const std::uint64_t lane : lane_) {
      sum = (sum ^ lane) * kPrime;
      sum ^= sum >> 32;
    }
    for (const char c : tail) {
      sum ^= static_cast<std::uint8_t>(c);
      sum *= kPrime;
    }
    return FileDigest{size_ + tail.size(), sum};
  }

 private:
  std::uint64_t lane_[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
  std::uint64_t size_ = 0;
};

}  // namespace

FileDigest digest_bytes(std::string_view bytes) {
  DigestLanes lanes;
  const std::size_t whole = bytes.size() / kGroup * kGroup;
  lanes.add_groups(bytes.data(), whole);
  return lanes.finish(bytes.substr(whole));
}

bool digest_file(const std::string& path, FileDigest& digest, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(kChunk);
  DigestLanes lanes;
  std::size_t got = 0;
  // fread fills every chunk but the last, so only the last holds a tail.
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) == buffer.size()) {
    lanes.add_groups(buffer.data(), got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = "cannot read " + path;
    return false;
  }
  const std::size_t whole = got / kGroup * kGroup;
  lanes.add_groups(buffer.data(), whole);
  digest = lanes.finish(std::string_view(buffer.data() + whole, got - whole));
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
