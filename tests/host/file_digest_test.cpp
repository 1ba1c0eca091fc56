// The data file's digest: read in chunks it equals the digest of the bytes
// held whole at every size around the lanes' groups and the read chunks, and
// a change of one byte anywhere changes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/file_digest.h"

namespace {

std::string file_path() {
  return ::testing::TempDir() + "gx_digest_" + std::to_string(::getpid()) + ".bin";
}

std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

host::FileDigest digest_of_file(const std::string& bytes, int workers = 1) {
  const std::string path = file_path();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  host::FileDigest digest;
  std::string error;
  EXPECT_TRUE(host::digest_file(path, digest, error, workers)) << error;
  std::remove(path.c_str());
  return digest;
}

TEST(FileDigest, ChunkedEqualsWholeAtEverySizeAroundGroupsAndChunks) {
  const std::size_t chunk = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{31},
                                 std::size_t{32}, std::size_t{33}, std::size_t{1000}, chunk - 1,
                                 chunk, chunk + 1, chunk + 33, 3 * chunk + 17}) {
    const std::string bytes = bytes_of(size);
    const host::FileDigest whole = host::digest_bytes(bytes);
    EXPECT_EQ(whole.size, size);
    EXPECT_EQ(digest_of_file(bytes), whole) << size;
    EXPECT_EQ(digest_of_file(bytes, 3), whole) << size;
  }
}

// Bytes that come in pieces of any size (as a result file is written) sum
// to the digest of them whole: pieces that end inside a lane group, at a
// group, across a block's end, and empty pieces.
TEST(FileDigest, BytesInPiecesSumAsBytesWhole) {
  const std::size_t block = host::kDigestBlockBytes;
  const std::string bytes = bytes_of(2 * block + 77);
  for (const std::size_t piece : {std::size_t{7}, std::size_t{31}, std::size_t{32},
                                  std::size_t{33}, std::size_t{4096}, block - 1, block, block + 40}) {
    host::DigestStream stream;
    stream.add({});
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      stream.add(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(stream.finish(), host::digest_bytes(bytes)) << piece;
  }
  EXPECT_EQ(host::DigestStream{}.finish(), host::digest_bytes(""));
}

// Processes that each sum their own blocks make the file's digest together;
// blocks in another order do not.
TEST(FileDigest, BlocksSummedApartJoinToTheWholeDigest) {
  const std::string bytes = bytes_of(3 * host::kDigestBlockBytes + 100);
  std::vector<std::uint64_t> sums;
  for (std::size_t at = 0; at < bytes.size(); at += host::kDigestBlockBytes) {
    sums.push_back(host::digest_block(std::string_view(bytes).substr(at, host::kDigestBlockBytes)));
  }
  EXPECT_EQ(host::join_block_digests(bytes.size(), sums), host::digest_bytes(bytes));
  std::swap(sums[0], sums[1]);
  EXPECT_NE(host::join_block_digests(bytes.size(), sums), host::digest_bytes(bytes));
}

TEST(FileDigest, OneChangedByteAnywhereChangesTheSum) {
  const std::string bytes = bytes_of(4096 + 13);
  const host::FileDigest base = host::digest_bytes(bytes);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    ASSERT_NE(host::digest_bytes(changed).sum, base.sum) << at;
  }
  // The same bytes with one more at the end: size and sum differ.
  EXPECT_NE(host::digest_bytes(bytes + '\0'), base);
}

TEST(FileDigest, AFileThatCannotBeOpenedIsAnError) {
  host::FileDigest digest;
  std::string error;
  EXPECT_FALSE(host::digest_file(file_path() + ".none", digest, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(FileDigest, TextRoundTripsAndRefusesOtherText) {
  const host::FileDigest d{357222800, 0x0123456789abcdefull};
  host::FileDigest back;
  ASSERT_TRUE(host::parse_digest(host::digest_text(d), back));
  EXPECT_EQ(back, d);
  for (const char* bad : {"", ":0123456789abcdef", "12:0123", "12:0123456789abcdefg", "x:0123456789abcdef"}) {
    EXPECT_FALSE(host::parse_digest(bad, back)) << bad;
  }
}

}  // namespace
