// The size and a 64-bit checksum of a file's bytes (FNV-style, in four
// lanes over 8-byte words): the grid program tells every rank what the data
// file it loaded holds, and a rank whose file differs refuses it. Not a
// guard against a file made to collide, only against another file.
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

// The digest of a file, read in chunks (never held whole); false, with the
// reason, when it cannot be read. Equal to digest_bytes of its contents.
bool digest_file(const std::string& path, FileDigest& digest, std::string& error);

// The digest as the command line carries it ("SIZE:SUM", SUM in 16 hex
// digits), and back; false for any other text.
std::string digest_text(const FileDigest& digest);
bool parse_digest(std::string_view text, FileDigest& digest);

}  // namespace host
