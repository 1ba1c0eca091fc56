// The size and a 64-bit checksum (FNV-1a) of a file's bytes: the grid
// program tells every rank what the data file it loaded holds, and a rank
// whose file differs refuses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
  bool operator==(const FileDigest&) const = default;
};

FileDigest digest_bytes(std::string_view bytes);

// Reads the whole file into `bytes`; false, with the reason, when it cannot.
bool read_whole_file(const std::string& path, std::string& bytes, std::string& error);

// The digest as the command line carries it ("SIZE:SUM", SUM in 16 hex
// digits), and back; false for any other text.
std::string digest_text(const FileDigest& digest);
bool parse_digest(std::string_view text, FileDigest& digest);

}  // namespace host
