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
#include <vector>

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

namespace detail {
// The sum of a block in four lanes over 8-byte words, so that it is formed
// at memory speed.
class DigestLanes {
 public:
  static constexpr std::size_t kGroup = 32;  // four 8-byte words, one per lane
  // A whole number of groups.
  void add_groups(const char* bytes, std::size_t size);
  // The bytes after the last whole group, then the lanes folded together.
  FileDigest finish(std::string_view tail) const;

 private:
  std::uint64_t lane_[4] = {0xcbf29ce484222325ull, 0xcbf29ce484222325ull ^ 1, 0xcbf29ce484222325ull ^ 2,
                            0xcbf29ce484222325ull ^ 3};
  std::uint64_t size_ = 0;
};
}  // namespace detail

// The digest of bytes that come in pieces of any size (as a file is
// written), equal to digest_bytes of them all.
class DigestStream {
 public:
  void add(std::string_view bytes);
  FileDigest finish() const;

 private:
  void end_block();

  detail::DigestLanes lanes_;
  char group_[detail::DigestLanes::kGroup] = {};
  std::size_t in_group_ = 0;  // bytes in group_
  std::size_t in_block_ = 0;  // bytes of the current block, those in group_ among them
  std::uint64_t size_ = 0;
  std::vector<std::uint64_t> blocks_;
};

// The digest of a file, read in blocks on up to `workers` threads (never
// held whole); false, with the reason, when it cannot be read. Equal to
// digest_bytes of its contents.
bool digest_file(const std::string& path, FileDigest& digest, std::string& error, int workers = 1);

// The digest as the command line carries it ("SIZE:SUM", SUM in 16 hex
// digits), and back; false for any other text.
std::string digest_text(const FileDigest& digest);
bool parse_digest(std::string_view text, FileDigest& digest);

}  // namespace host
