/*
 * Sums bytes by three routes that must agree: digest_bytes over a buffer in memory, DigestStream
 * over pieces as they arrive, and digest_file over blocks read on threads. Each route cuts the
 * data at the same multiples of kDigestBlockBytes, starts fresh lanes for each block and ends in
 * join_block_digests, so a change to the mixing or the cutting must hold for all three. Within a
 * block, whole groups go through the lanes first and the shorter tail is folded in last.
 */
#include "host/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/internal.h"

namespace host {

namespace {

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::size_t kGroup = detail::DigestLanes::kGroup;

}  // namespace

// Each step reads a full 32 bytes, so size must be a multiple of kGroup; zero reads nothing. Words
// are taken in the machine's own byte order, and the sums depend on it.
void detail::DigestLanes::add_groups(const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; i += kGroup) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i + 8 * k, sizeof word);
      lane_[k] = (lane_[k] ^ word) * kPrime;
      // Multiplication carries bits only upwards; the shift brings high bits back down into the
      // low half.
      lane_[k] ^= lane_[k] >> 29;
    }
  }
  size_ += size;
}

FileDigest detail::DigestLanes::finish(std::string_view tail) const {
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

// For example, 40 bytes given to an empty stream send 32 to the lanes and leave 8 in group_; 30
// more complete that group with 24 and leave 6.
void DigestStream::add(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    // Within the current block: first the group begun, then whole groups,
    // then the start of the next group.
    std::string_view part = bytes.substr(0, kDigestBlockBytes - in_block_);
    bytes.remove_prefix(part.size());
    in_block_ += part.size();
    if (in_group_ > 0) {
      const std::size_t take = std::min(part.size(), kGroup - in_group_);
      std::memcpy(group_ + in_group_, part.data(), take);
      in_group_ += take;
      part.remove_prefix(take);
      if (in_group_ == kGroup) {
        lanes_.add_groups(group_, kGroup);
        in_group_ = 0;
      }
    }
    const std::size_t whole = part.size() / kGroup * kGroup;
    lanes_.add_groups(part.data(), whole);
    part.remove_prefix(whole);
    // If the group begun is still not full, part is empty here and nothing is copied; otherwise
    // in_group_ is 0 and the rest, under 32 bytes, fits.
    std::memcpy(group_ + in_group_, part.data(), part.size());
    in_group_ += part.size();
    // Closing a block as soon as it is full keeps finish from adding an empty block when the
    // length is an exact multiple of the block size.
    if (in_block_ == kDigestBlockBytes) end_block();
  }
}

void DigestStream::end_block() {
  blocks_.push_back(lanes_.finish(std::string_view(group_, in_group_)).sum);
  lanes_ = detail::DigestLanes{};
  in_group_ = 0;
  in_block_ = 0;
}

FileDigest DigestStream::finish() const {
  // Works on a copy, so bytes can still be added after a digest is taken.
  std::vector<std::uint64_t> blocks = blocks_;
  if (in_block_ > 0) blocks.push_back(lanes_.finish(std::string_view(group_, in_group_)).sum);
  return join_block_digests(size_, blocks);
}

std::uint64_t digest_block(std::string_view bytes) {
  detail::DigestLanes lanes;
  const std::size_t whole = bytes.size() / kGroup * kGroup;
  lanes.add_groups(bytes.data(), whole);
  return lanes.finish(bytes.substr(whole)).sum;
}

FileDigest join_block_digests(std::uint64_t size, std::span<const std::uint64_t> blocks) {
  std::uint64_t sum = kBasis ^ size;
  for (const std::uint64_t block : blocks) {
    sum = (sum ^ block) * kPrime;
    sum ^= sum >> 32;
  }
  return FileDigest{size, sum};
}

FileDigest digest_bytes(std::string_view bytes) {
  std::vector<std::uint64_t> blocks;
  for (std::size_t at = 0; at < bytes.size(); at += kDigestBlockBytes) {
    blocks.push_back(digest_block(bytes.substr(at, kDigestBlockBytes)));
  }
  return join_block_digests(bytes.size(), blocks);
}

bool digest_file(const std::string& path, FileDigest& digest, std::string& error, int workers) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // The message is built before close, which may change errno.
    error = "cannot open " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Rounds up: one byte over 1 MiB makes 2 blocks, and an empty file makes none.
  const std::size_t count = (size + kDigestBlockBytes - 1) / kDigestBlockBytes;
  std::vector<std::uint64_t> blocks(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Each worker takes the next block number from the shared counter and writes only that element
  // of blocks, so the sums need no lock and land in file order whichever thread finishes first.
  auto loop = [&] {
    std::vector<char> buffer(kDigestBlockBytes);
    for (std::size_t b = next++; b < count && !failed; b = next++) {
      const std::uint64_t from = b * kDigestBlockBytes;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kDigestBlockBytes, size - from));
      std::size_t got = 0;
      while (got < want) {
        const ssize_t k = ::pread(fd, buffer.data() + got, want - got, static_cast<off_t>(from + got));
        if (k < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat gave; the short block then fails the
        // whole digest.
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
      }
      if (got < want) {
        failed = true;
        return;
      }
      blocks[b] = digest_block(std::string_view(buffer.data(), want));
    }
  };
  // At least one thread even for an empty file or a worker count below 1, and no more threads than
  // blocks.
  const std::size_t threads = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1, std::max<std::size_t>(count, 1));
  // A buffer the system cannot give is a read that failed.
  auto guarded = [&] {
    try {
      loop();
    } catch (const std::bad_alloc&) {
      note_out_of_memory();
      failed = true;
    }
  };
  // The code below closes fd and reads blocks, so it relies on the workers being done when this
  // returns.
  run_on_threads("digest", threads, guarded);
  ::close(fd);
  if (failed) {
    error = "cannot read " + path;
    return false;
  }
  digest = join_block_digests(size, blocks);
  return true;
}

std::string digest_text(const FileDigest& digest) {
  // The longest text is 20 digits, a colon, 16 hex digits and the terminator: 38 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%016llx", static_cast<unsigned long long>(digest.size),
                static_cast<unsigned long long>(digest.sum));
  return text;
}

// Both numbers must use up their whole part, so signs, blanks and trailing characters are refused,
// as is a size too large for 64 bits. digest is written only on success.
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
