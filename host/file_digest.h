// The size and a 64-bit checksum of a file's bytes: the grid program tells
// every rank what the data file it loaded holds, and the ranks refuse a file
// that differs. The file is summed in blocks of 1 MiB, each on its own
// (FNV-style, in four lanes over 8-byte words), and the blocks' sums are
// folded in file order: so several threads, or the ranks that each read
// their own blocks, sum a file together. Not a guard against a file made to
// collide, only against another file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace host {

struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
  bool operator==(const FileDigest&) const = default;
};

inline constexpr std::size_t kDigestBlockBytes = std::size_t{1} << 20;

// The sum of one block's bytes (the last block of a file may be shorter).
std::uint64_t digest_block(std::string_view bytes);
// The digest of a file of `size` bytes from its blocks' sums, in order.
FileDigest join_block_digests(std::uint64_t size, std::span<const std::uint64_t> blocks);

FileDigest digest_bytes(std::string_view bytes);

// The digest of a file, read in blocks on up to `workers` threads (never
// held whole); false, with the reason, when it cannot be read. Equal to
// digest_bytes of its contents.
bool digest_file(const std::string& path, FileDigest& digest, std::string& error, int workers = 1);

// The digest as the command line carries it ("SIZE:SUM", SUM in 16 hex
// digits), and back; false for any other text.
std::string digest_text(const FileDigest& digest);
bool parse_digest(std::string_view text, FileDigest& digest);

}  // namespace host
