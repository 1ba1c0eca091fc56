// Loading raw bytes into a generator state, and the state dumps.
#include "rng/state_bytes.h"

#include <algorithm>
#include <cstring>

#include "frame/util/kernel_ref.h"
#include "frame/util/journal.h"
#include "rng/hash.h"

namespace gx {
namespace {

constexpr std::int64_t kWordBytes = 8;
constexpr std::int64_t kWordsPerLine = 4;

std::uint64_t word_at(const unsigned char* area, std::int64_t index) {
  std::uint64_t w = 0;
  // The copy works at any alignment and takes the bytes in the machine's own order.
  std::memcpy(&w, area + kWordBytes * index, sizeof w);
  return w;
}

void set_word_at(unsigned char* area, std::int64_t index, std::uint64_t w) {
  std::memcpy(area + kWordBytes * index, &w, sizeof w);
}

// Indexed by the number of words on the line less one.
constexpr const char16_t* kFormats64[kWordsPerLine] = {
    u"   %3i: %16llx",
    u"   %3i: %16llx  %3i: %16llx",
    u"   %3i: %16llx  %3i: %16llx  %3i: %16llx",
    u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx",
};
constexpr const char16_t* kFormats32[kWordsPerLine] = {
    u"   %3i: %8x",
    u"   %3i: %8x  %3i: %8x",
    u"   %3i: %8x  %3i: %8x  %3i: %8x",
    u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x",
};

// One line of one to four words, each given as its index and its value (the
// value type matches the format: unsigned int for %8x, unsigned long long
// for %16llx), followed by a 0.
template <class V>
void print_line(Journal* j, const unsigned char* state, int first, std::int64_t words) {
  const char16_t* const* formats = sizeof(V) == 8 ? kFormats64 : kFormats32;
  V w[kWordsPerLine] = {};
  std::memcpy(w, state + sizeof(V) * static_cast<std::size_t>(first),
              sizeof(V) * static_cast<std::size_t>(words));
  const char16_t* format = formats[words - 1];
  switch (words) {
    case 1:
      jnl_print(j, SEVERITY_PLAIN, format, 0, first, w[0], 0);
      break;
    case 2:
      jnl_print(j, SEVERITY_PLAIN, format, 0, first, w[0], first + 1, w[1], 0);
      break;
    case 3:
      jnl_print(j, SEVERITY_PLAIN, format, 0, first, w[0], first + 1, w[1], first + 2, w[2], 0);
      break;
    default:
      jnl_print(j, SEVERITY_PLAIN, format, 0, first, w[0], first + 1, w[1], first + 2, w[2],
                first + 3, w[3], 0);
      break;
  }
}

}  // namespace

// The result tells how the area was filled: 0 not at all, 1 only the given bytes replaced, 2
// filled from the input alone, 3 input repeated, 4 the rest derived by hashing.
std::int32_t rng_load_state_bytes(std::span<unsigned char> area, const void* bytes,
                                  std::int64_t length, std::int32_t mode) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  const auto size = static_cast<std::int64_t>(area.size());
  unsigned char* out = area.data();
  if (in == nullptr || out == nullptr || length <= 0 || size == 0) {
    return 0;
  }
  // Input beyond the size of the area is ignored, and the mode plays no part.
  if (length >= size) {
    std::memcpy(out, in, static_cast<std::size_t>(size));
    return 2;
  }
  // Tested before bit 0x1, so repeating wins when both are set. With 6 bytes for an area of 16,
  // the copies start at 0, 6 and 12, and the last is cut to 4.
  if ((mode & 0x2) != 0) {
    for (std::int64_t at = 0; at < size; at += length) {
      std::memcpy(out + at, in, static_cast<std::size_t>(std::min(length, size - at)));
    }
    return 3;
  }
  std::memcpy(out, in, static_cast<std::size_t>(length));
  // The bytes after the input keep their former contents.
  if ((mode & 0x1) != 0) {
    return 1;
  }
  const std::int64_t first_word_end = std::min(kWordBytes, size);
  // Completes a short first word with zeros, so that the words derived from it do not depend on
  // what the area held before. An input of 3 bytes clears bytes 3 to 7.
  if (length < first_word_end) {
    std::memset(out + length, 0, static_cast<std::size_t>(first_word_end - length));
  }
  // Each derived word may feed a later one: the pass runs in increasing order.
  const std::int64_t words = size / kWordBytes;
  // The distance between a word and the one derived from it, at least 1 so that a word never feeds
  // itself. With 16 bytes for an area of 48, it is 2: words 2 and 3 come from 0 and 1, then 4 and
  // 5 from the new 2 and 3.
  const std::int64_t given = std::max<std::int64_t>(1, length / kWordBytes);
  for (std::int64_t j = 0; j + given < words; ++j) {
    set_word_at(out, j + given, fmix64(word_at(out, j)));
  }
  return 4;
}

void rng_dump_state(const void* state, std::uint64_t state_bytes, std::int32_t word_bytes,
                    std::int64_t count) {
  KernelServices* k = kernel();
  if (k == nullptr || k->default_journal == nullptr || state == nullptr ||
      (word_bytes != 4 && word_bytes != 8)) {
    return;
  }
  Journal* j = k->default_journal;
  const auto* bytes = static_cast<const unsigned char*>(state);
  const auto words = static_cast<std::int64_t>(state_bytes / static_cast<std::uint64_t>(word_bytes));
  // A negative count prints no words, and one that is too large stops at the end of the state.
  const std::int64_t n = std::clamp<std::int64_t>(count, 0, words);
  for (std::int64_t i = 0; i < n; i += kWordsPerLine) {
    // The last line may be short: 10 words print as 4, 4 and 2.
    const std::int64_t on_line = std::min(kWordsPerLine, n - i);
    if (word_bytes == 8) {
      print_line<unsigned long long>(j, bytes, static_cast<int>(i), on_line);
    } else {
      print_line<unsigned int>(j, bytes, static_cast<int>(i), on_line);
    }
  }
  // Compares the count as requested, so asking for exactly all the words or more prints no such
  // line.
  if (count < words) {
    jnl_print(j, SEVERITY_PLAIN, u"        Further elements omitted.", 0);
  }
}

}  // namespace gx
