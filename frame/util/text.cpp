/*
 * Measures, copies, compares, searches, case-maps and classifies 8-bit and UTF-16 text. The
 * in-place case mapping and most class tests ask the kernel's language service about codes above
 * 127 when there is one, and fall back to built-in tables. The white-space test, the larger-table
 * mappings and wide_equal_nocase use built-in tables alone. The service's class component is
 * loaded on first need through an atomic slot, so several threads may ask at once.
 */
#include "frame/util/text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "frame/util/kernel_ref.h"
#include "frame/util/unicode_tables.h"
#include "platform/char_class.h"
#include "platform/nls.h"

namespace gx {
namespace {

using unicode::CasePair;
using unicode::CodeRange;

// Null data or a count of 0 or below gives an empty span, so the searches built on it need no
// checks of their own.
template <typename T>
constexpr std::span<const T> view(const T* data, std::int64_t count) {
  if (data == nullptr || count <= 0) {
    return {};
  }
  return {data, static_cast<std::size_t>(count)};
}

// ---- case tables ----

char16_t from_exceptions(const CasePair* pairs, char16_t c) {
  // The list ends at an entry whose from is 0. A code that is not listed comes back unchanged.
  for (; pairs->from != 0; ++pairs) {
    if (pairs->from == c) {
      return static_cast<char16_t>(pairs->to);
    }
  }
  return c;
}

// Two-step lookup: c / 128 picks a block through the index, and c % 128 picks the delta inside it.
// Code 300 uses index entry 2 and offset 44. A negative start means the block has no rows, so the
// code is unchanged. The upper and lower rows share one index and must keep the same layout.
char16_t small_case(const std::int8_t* rows, const CasePair* exceptions, char16_t c) {
  const std::int16_t start = unicode::kSmallCaseIndex[c / 128];
  if (start < 0) {
    return c;
  }
  const std::int8_t d = rows[start + c % 128];
  // An 8-bit delta cannot hold every distance, so -128 is kept as a marker for the exception list,
  // which stores the target code itself and not a delta.
  if (d == -128) {
    return from_exceptions(exceptions, c);
  }
  return static_cast<char16_t>(c + d);
}

// The same two-step lookup with 32-bit deltas, which can hold the distance between any two 16-bit
// codes, so no exception list is needed.
char16_t large_case(const std::int32_t* index, const std::int32_t* rows, char16_t c) {
  const std::int32_t start = index[c / 128];
  if (start < 0) {
    return c;
  }
  return static_cast<char16_t>(static_cast<std::int32_t>(c) + rows[start + c % 128]);
}

// Null without a kernel or without its service; callers then use the built-in tables.
NlsService* nls() { return kernel() == nullptr ? nullptr : kernel()->nls; }

// ---- classes ----

constexpr CodeRange kWhiteSpaceRanges[] = {
    {9, 13},      {32, 32},     {133, 133},   {160, 160},   {5760, 5760}, {8192, 8202},
    {8232, 8233}, {8239, 8239}, {8287, 8287}, {12288, 12288},
};

// The white-space ranges without 9-13 and 133. Like every table given to in_ranges it must stay
// sorted and free of overlaps, or the bisection misses codes.
constexpr CodeRange kSeparatorRanges[] = {
    {32, 32},     {160, 160},   {5760, 5760}, {8192, 8202},
    {8232, 8233}, {8239, 8239}, {8287, 8287}, {12288, 12288},
};

// Bisection search of a code in a sorted range table.
bool in_ranges(std::span<const CodeRange> ranges, std::uint32_t c) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](std::uint32_t code, const CodeRange& r) {
                                     return code < r.first;
                                   });
  // The search stops at the first range that starts above c, so only the range before it can hold
  // c. Code 8200 stops at 8232 and is tested against 8192-8202. A code below the first range, or
  // an empty table, gives false.
  return it != ranges.begin() && c <= (it - 1)->last;
}

// The class component is loaded into the service once. Two threads that race
// both load it; the first store wins and the other releases its own load
// (the kernel hands out the same table again, so each load is one
// reference).
bool ensure_class_component(NlsService* service) {
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees what the loading thread wrote before storing it.
  std::atomic_ref<void*> slot(service->class_component);
  if (slot.load(std::memory_order_acquire) != nullptr) {
    return true;
  }
  KernelServices* services = service->services;
  if (services == nullptr || services->load_component == nullptr) {
    return false;
  }
  void* loaded = services->load_component(u"vqhatemo", 8, nullptr);
  if (loaded == nullptr) {
    return false;
  }
  void* expected = nullptr;
  // The strong form fails only when the slot is no longer null, so a failure means that another
  // thread's component is in place, and true is right either way.
  if (!slot.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    static_cast<ComponentHeader*>(loaded)->release(loaded);
  }
  return true;
}

// A class test: the built-in record below 128 and the service above when
// there is a service, else the range tables. When the class component
// cannot be loaded the range tables answer.
std::int32_t class_test(char16_t c, std::uint32_t mask, std::span<const CodeRange> ranges,
                        std::span<const CodeRange> more = {}) {
  NlsService* service = nls();
  if (service != nullptr) {
    if (c < 128) {
      return (unicode::kAsciiRecords[c].class_bits & mask) != 0 ? 1 : 0;
    }
    // A failed load is not recorded, so the next test of a code above 127 tries again.
    if (ensure_class_component(service)) {
      return service->char_class(service, c, mask) != 0 ? 1 : 0;
    }
  }
  return in_ranges(ranges, c) || in_ranges(more, c) ? 1 : 0;
}

// Replaces each unit by map(unit). Null text or a count of 0 or below gives an empty span, and
// nothing is touched.
template <typename Unit, typename Map>
void map_in_place(Unit* text, std::int64_t count, Map map) {
  for (Unit& u : std::span<Unit>(text, text == nullptr || count <= 0
                                           ? 0
                                           : static_cast<std::size_t>(count))) {
    u = map(u);
  }
}

// The two ASCII cases lie 32 apart: 'a' is 97 and 'A' is 65. Bytes above 127 fall outside both
// letter ranges whether char is signed or not, so they stay unchanged.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// ---- lengths, fills, copies ----

std::int64_t narrow_length(const char* text) {
  return text == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(text));
}

std::int64_t wide_length(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  std::int64_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

void fill_wide(char16_t* buffer, char16_t unit, std::int64_t count) {
  map_in_place(buffer, count, [unit](char16_t) { return unit; });
}

void fill_bytes(void* buffer, std::uint8_t byte, std::int64_t count) {
  if (buffer != nullptr && count > 0) {
    std::memset(buffer, byte, static_cast<std::size_t>(count));
  }
}

void copy_narrow(char* dest, const char* source) {
  if (dest == nullptr) {
    return;
  }
  if (source == nullptr) {
    dest[0] = 0;
    return;
  }
  copy_narrow_unchecked(dest, source);
}

// The extra byte is the terminating zero. memcpy requires that the two areas do not overlap.
void copy_narrow_unchecked(char* dest, const char* source) {
  std::memcpy(dest, source, std::strlen(source) + 1);
}

void copy_wide(char16_t* dest, const char16_t* source) {
  if (dest == nullptr) {
    return;
  }
  if (source == nullptr) {
    dest[0] = 0;
    return;
  }
  copy_wide_unchecked(dest, source);
}

void copy_wide_unchecked(char16_t* dest, const char16_t* source) {
  // Counts the terminating zero and converts units to bytes: a text of 3 units copies 8 bytes.
  const auto n = static_cast<std::size_t>(wide_length(source)) + 1;
  std::memcpy(dest, source, n * sizeof(char16_t));
}

void copy_bytes(void* dest, const void* source, std::int64_t count) {
  if (dest != nullptr && source != nullptr && count > 0) {
    std::memcpy(dest, source, static_cast<std::size_t>(count));
  }
}

void move_bytes(void* dest, const void* source, std::int64_t count) {
  if (dest != nullptr && source != nullptr && count > 0) {
    std::memmove(dest, source, static_cast<std::size_t>(count));
  }
}

// ---- comparisons and searches ----

std::int32_t compare_wide(const char16_t* a, const char16_t* b, std::int64_t count) {
  // A count of 0 or below never enters the loop, so the pointers may then be null; otherwise both
  // texts must hold count units.
  for (std::int64_t i = 0; i < count; ++i) {
    const auto x = static_cast<std::uint16_t>(a[i]);
    const auto y = static_cast<std::uint16_t>(b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

std::int32_t compare_bytes(const void* a, const void* b, std::int64_t count) {
  // memcmp takes an unsigned size, so a negative count would turn into a huge one.
  if (count <= 0) {
    return 0;
  }
  const int r = std::memcmp(a, b, static_cast<std::size_t>(count));
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 here.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Looks for a counterexample; null data offers none, so it gives 1 just as a count of 0 does.
std::int32_t all_bytes_equal(const void* data, std::int64_t count, std::uint8_t byte) {
  return find_byte_not(data, count, byte) < 0 ? 1 : 0;
}

std::int32_t all_wide_equal(const char16_t* text, std::int64_t count, char16_t unit) {
  return find_wide_not(text, count, unit) < 0 ? 1 : 0;
}

std::int64_t find_byte(const void* data, std::int64_t count, std::uint8_t byte) {
  const auto bytes = view(static_cast<const std::uint8_t*>(data), count);
  const auto it = std::find(bytes.begin(), bytes.end(), byte);
  return it == bytes.end() ? -1 : it - bytes.begin();
}

std::int64_t find_byte_not(const void* data, std::int64_t count, std::uint8_t byte) {
  const auto bytes = view(static_cast<const std::uint8_t*>(data), count);
  const auto it = std::find_if(bytes.begin(), bytes.end(), [byte](std::uint8_t b) {
    return b != byte;
  });
  return it == bytes.end() ? -1 : it - bytes.begin();
}

std::int64_t find_wide_not(const char16_t* text, std::int64_t count, char16_t unit) {
  const auto units = view(text, count);
  const auto it = std::find_if(units.begin(), units.end(), [unit](char16_t u) {
    return u != unit;
  });
  return it == units.end() ? -1 : it - units.begin();
}

// Scans the whole set for each unit, so the cost grows with both lengths. "aab" with the set "a"
// gives 2; with an empty set the first unit already fails and the result is 0.
std::int64_t span_not_in_set(const char16_t* text, std::int64_t count, const char16_t* set,
                             std::int64_t set_count) {
  const auto units = view(text, count);
  const auto members = view(set, set_count);
  const auto it = std::find_if(units.begin(), units.end(), [members](char16_t u) {
    return std::find(members.begin(), members.end(), u) == members.end();
  });
  return it == units.end() ? -1 : it - units.begin();
}

std::int32_t wide_equal(const char16_t* a, std::int64_t length_a, const char16_t* b,
                        std::int64_t length_b) {
  // Equal lengths are a precondition for compare_wide, which takes a single count for both texts.
  if (length_a != length_b) {
    return 0;
  }
  return compare_wide(a, b, length_a) == 0 ? 1 : 0;
}

std::int32_t wide_equal_prefix(const char16_t* a, const char16_t* b, std::int64_t count) {
  return compare_wide(a, b, count) == 0 ? 1 : 0;
}

// ---- case ----

char16_t builtin_upper(char16_t c) {
  return small_case(unicode::kSmallUpperRows, unicode::kSmallUpperExceptions, c);
}

char16_t builtin_lower(char16_t c) {
  return small_case(unicode::kSmallLowerRows, unicode::kSmallLowerExceptions, c);
}

char16_t builtin_upper_full(char16_t c) {
  return large_case(unicode::kLargeUpperIndex, unicode::kLargeUpperRows, c);
}

char16_t builtin_lower_full(char16_t c) {
  return large_case(unicode::kLargeLowerIndex, unicode::kLargeLowerRows, c);
}

// The service is fetched once for the whole text. Codes up to 127 skip it, so their result is the
// same with or without a service.
void wide_upper_in_place(char16_t* text, std::int64_t count) {
  NlsService* service = nls();
  map_in_place(text, count, [service](char16_t c) {
    return service != nullptr && c > 127 ? service->to_upper_char(service, c) : builtin_upper(c);
  });
}

void wide_lower_in_place(char16_t* text, std::int64_t count) {
  NlsService* service = nls();
  map_in_place(text, count, [service](char16_t c) {
    return service != nullptr && c > 127 ? service->to_lower_char(service, c) : builtin_lower(c);
  });
}

void wide_upper_in_place_full(char16_t* text, std::int64_t count) {
  map_in_place(text, count, builtin_upper_full);
}

void wide_lower_in_place_full(char16_t* text, std::int64_t count) {
  map_in_place(text, count, builtin_lower_full);
}

// A null text has length 0 here, which makes the mapping do nothing.
void narrow_upper_in_place(char* text) { narrow_upper_in_place_n(text, narrow_length(text)); }
void narrow_lower_in_place(char* text) { narrow_lower_in_place_n(text, narrow_length(text)); }

void narrow_upper_in_place_n(char* text, std::int64_t count) {
  map_in_place(text, count, ascii_upper);
}

void narrow_lower_in_place_n(char* text, std::int64_t count) {
  map_in_place(text, count, ascii_lower);
}

// Does not depend on the service, so for codes above 127 it can answer differently from
// wide_equal_nocase_nls.
std::int32_t wide_equal_nocase(const char16_t* a, std::int64_t length_a, const char16_t* b,
                               std::int64_t length_b) {
  if (length_a != length_b) {
    return 0;
  }
  for (std::int64_t i = 0; i < length_a; ++i) {
    if (builtin_lower(a[i]) != builtin_lower(b[i])) {
      return 0;
    }
  }
  return 1;
}

std::int32_t wide_equal_nocase_nls(const char16_t* a, std::int64_t length_a, const char16_t* b,
                                   std::int64_t length_b) {
  if (length_a != length_b) {
    return 0;
  }
  // Lower-cased copies, a chunk of up to 256 units at a time.
  constexpr std::int64_t kChunk = 256;
  // Fixed local buffers leave the inputs unchanged and need no allocation. A length of 600 is
  // handled as 256, 256 and 88 units, and the first unequal chunk ends the walk. Cutting anywhere
  // is allowed because the lower-casing maps each unit on its own.
  char16_t x[kChunk];
  char16_t y[kChunk];
  for (std::int64_t done = 0; done < length_a; done += kChunk) {
    const std::int64_t n = std::min(kChunk, length_a - done);
    std::memcpy(x, a + done, static_cast<std::size_t>(n) * sizeof(char16_t));
    std::memcpy(y, b + done, static_cast<std::size_t>(n) * sizeof(char16_t));
    wide_lower_in_place(x, n);
    wide_lower_in_place(y, n);
    if (compare_wide(x, y, n) != 0) {
      return 0;
    }
  }
  return 1;
}

std::int32_t compare_padded_nocase(const char16_t* a, std::int64_t length_a, const char16_t* b,
                                   std::int64_t length_b) {
  const auto x = view(a, length_a);
  const auto y = view(b, length_b);
  const std::size_t common = std::min(x.size(), y.size());
  // The first raw difference is only remembered, because a later difference in lower case
  // outweighs it. "aB" against "Ab" remembers 1, as 'a' (97) is above 'A' (65), and returns it;
  // "aB" against "Ac" returns -2, as b comes before c.
  std::int32_t remembered = 0;
  for (std::size_t i = 0; i < common; ++i) {
    if (x[i] == y[i]) {
      continue;
    }
    if (remembered == 0) {
      remembered = x[i] < y[i] ? -1 : 1;
    }
    const char16_t lx = builtin_lower(x[i]);
    const char16_t ly = builtin_lower(y[i]);
    if (lx != ly) {
      return lx < ly ? -2 : 2;
    }
  }
  // At most one text has units left. Blanks count as padding, so "ab  " against "ab" gives 0,
  // while "abc" against "ab" gives 2.
  const auto rest = x.size() > common ? x.subspan(common) : y.subspan(common);
  if (std::all_of(rest.begin(), rest.end(), [](char16_t u) { return u == u' '; })) {
    return remembered;
  }
  return y.size() > x.size() ? -2 : 2;
}

// ---- classes ----

std::int32_t wide_is_digit(char16_t c) {
  return class_test(c, CC_MASK_DIGIT, unicode::kDigitRanges);
}
std::int32_t wide_is_lower(char16_t c) {
  return class_test(c, CC_MASK_LOWER, unicode::kLowerRanges);
}
std::int32_t wide_is_upper(char16_t c) {
  return class_test(c, CC_MASK_UPPER, unicode::kUpperRanges);
}
std::int32_t wide_is_alpha(char16_t c) {
  return class_test(c, CC_MASK_ALPHA, unicode::kAlphaRanges);
}
// Passes two tables, since the fallback has no single range table for letters and digits together.
std::int32_t wide_is_alnum(char16_t c) {
  return class_test(c, CC_MASK_ALNUM, unicode::kAlphaRanges, unicode::kDigitRanges);
}
std::int32_t wide_is_print(char16_t c) {
  return class_test(c, CC_MASK_PRINT, unicode::kPrintRanges);
}
std::int32_t wide_is_punct(char16_t c) {
  return class_test(c, CC_MASK_PUNCT, unicode::kPunctRanges);
}
std::int32_t wide_is_graph(char16_t c) {
  return class_test(c, CC_MASK_GRAPH, unicode::kGraphRanges);
}
std::int32_t wide_is_cntrl(char16_t c) {
  return class_test(c, CC_MASK_CONTROL, unicode::kControlRanges);
}

// Takes A-F and a-f in ASCII and full-width form; every other code is left to the digit test, so
// whatever the digit class contains passes too.
std::int32_t wide_is_xdigit(char16_t c) {
  const bool hex_letter = (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f') ||
                          (c >= 0xff21 && c <= 0xff26) || (c >= 0xff41 && c <= 0xff46);
  return hex_letter ? 1 : wide_is_digit(c);
}

std::int32_t wide_is_space(char16_t c) { return in_ranges(kWhiteSpaceRanges, c) ? 1 : 0; }

std::int64_t trimmed_length(const char16_t* text, std::int64_t length, std::int32_t mode) {
  const auto units = view(text, length);
  auto is_trailing_space = [mode](char16_t c) {
    switch (mode) {
      case TRIM_BLANK:
        return c == u' ';
      case TRIM_SEPARATORS:
        return in_ranges(kSeparatorRanges, c);
      default:
        return wide_is_space(c) != 0;
    }
  };
  std::size_t n = units.size();
  // Walks back from the end, so a text of spaces alone gives 0. For "ab", a tab and a blank, mode
  // 0 gives 3 because the tab stops it, and mode 1 gives 2.
  while (n > 0 && is_trailing_space(units[n - 1])) {
    --n;
  }
  return static_cast<std::int64_t>(n);
}

}  // namespace gx
