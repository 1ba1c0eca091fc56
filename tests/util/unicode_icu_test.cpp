// The built-in case, class and record tables against ICU, which carries the
// same Unicode version as the tables.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"
#include "frame/util/unicode_tables.h"
#include "host/host.h"
#include "platform/char_class.h"

namespace gx::unicode {
// Declared in the namespace of CodeRange so that argument-dependent lookup finds it when vectors
// of ranges are compared inside the standard library and GoogleTest. In the unnamed namespace
// below it would not be found there.
bool operator==(const CodeRange& a, const CodeRange& b) {
  return a.first == b.first && a.last == b.last;
}
// GoogleTest finds this by the same lookup and uses it in failure messages; without it a range
// would print as raw bytes.
void PrintTo(const CodeRange& r, std::ostream* os) { *os << "{" << r.first << ", " << r.last << "}"; }
}  // namespace gx::unicode

namespace {

using gx::unicode::CodeRange;

// Numbers of 128-code blocks that the small case tables cover. Block 0 is 0 to 127 and block 510
// starts at 510 * 128 = 0xff00.
constexpr int kSmallBlocks[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 33, 60, 61, 62, 63, 66, 73, 510};

bool in_small_block(std::uint32_t c) {
  for (int b : kSmallBlocks) {
    if (c / 128 == static_cast<std::uint32_t>(b)) {
      return true;
    }
  }
  return false;
}

// Our class bit of an ICU general category.
std::uint32_t category_bit(std::int8_t type) {
  // One category maps to one bit, so callers can test membership with a mask. A value outside the
  // list gives 0 and therefore matches no mask.
  switch (static_cast<UCharCategory>(type)) {
    case U_UPPERCASE_LETTER: return CC_UPPERCASE_LETTER;
    case U_LOWERCASE_LETTER: return CC_LOWERCASE_LETTER;
    case U_TITLECASE_LETTER: return CC_TITLECASE_LETTER;
    case U_MODIFIER_LETTER: return CC_MODIFIER_LETTER;
    case U_OTHER_LETTER: return CC_OTHER_LETTER;
    case U_NON_SPACING_MARK: return CC_NONSPACING_MARK;
    case U_COMBINING_SPACING_MARK: return CC_SPACING_MARK;
    case U_ENCLOSING_MARK: return CC_ENCLOSING_MARK;
    case U_DECIMAL_DIGIT_NUMBER: return CC_DECIMAL_NUMBER;
    case U_LETTER_NUMBER: return CC_LETTER_NUMBER;
    case U_OTHER_NUMBER: return CC_OTHER_NUMBER;
    case U_SPACE_SEPARATOR: return CC_SPACE_SEPARATOR;
    case U_LINE_SEPARATOR: return CC_LINE_SEPARATOR;
    case U_PARAGRAPH_SEPARATOR: return CC_PARAGRAPH_SEPARATOR;
    case U_CONTROL_CHAR: return CC_CONTROL;
    case U_FORMAT_CHAR: return CC_FORMAT;
    case U_PRIVATE_USE_CHAR: return CC_PRIVATE_USE;
    case U_SURROGATE: return CC_SURROGATE;
    case U_GENERAL_OTHER_TYPES: return CC_UNASSIGNED;
    case U_DASH_PUNCTUATION: return CC_DASH_PUNCTUATION;
    case U_START_PUNCTUATION: return CC_OPEN_PUNCTUATION;
    case U_END_PUNCTUATION: return CC_CLOSE_PUNCTUATION;
    case U_CONNECTOR_PUNCTUATION: return CC_CONNECTOR_PUNCTUATION;
    case U_OTHER_PUNCTUATION: return CC_OTHER_PUNCTUATION;
    case U_INITIAL_PUNCTUATION: return CC_INITIAL_PUNCTUATION;
    case U_FINAL_PUNCTUATION: return CC_FINAL_PUNCTUATION;
    case U_MATH_SYMBOL: return CC_MATH_SYMBOL;
    case U_CURRENCY_SYMBOL: return CC_CURRENCY_SYMBOL;
    case U_MODIFIER_SYMBOL: return CC_MODIFIER_SYMBOL;
    case U_OTHER_SYMBOL: return CC_OTHER_SYMBOL;
    default: return 0;
  }
}

// Collects the codes whose category is in the mask as ascending runs, joining neighbours. For
// decimal digits the first run is {48, 57}.
std::vector<CodeRange> icu_ranges(std::uint32_t mask) {
  std::vector<CodeRange> out;
  for (std::uint32_t c = 0; c <= 0xffff; ++c) {
    if ((category_bit(u_charType(static_cast<UChar32>(c))) & mask) == 0) {
      continue;
    }
    // Extends the last run when the code follows it directly. Since the results are compared with
    // the tables element by element, a table that split one run into two touching ranges would
    // fail.
    if (!out.empty() && out.back().last + 1 == c) {
      out.back().last = c;
    } else {
      out.push_back({c, c});
    }
  }
  return out;
}

// Takes the array by reference so that its size is deduced; passed as a pointer the length would
// be lost.
template <std::size_t N>
std::vector<CodeRange> as_vector(const CodeRange (&table)[N]) {
  return {table, table + N};
}


class UnicodeTables : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::set_nls_enabled(false);  // every code through the built-in tables
  }
  // The service is switched on again because other fixtures in the same process expect it.
  void TearDown() override { host::set_nls_enabled(true); }
};

TEST_F(UnicodeTables, SameUnicodeVersionAsIcu) {
  // Compares the first four characters, such as "14.0" out of "14.0.0", and so ignores the update
  // number. If this test fails, differences in the others may simply come from different Unicode
  // data.
  EXPECT_EQ(std::string(gx::unicode::kUnicodeVersion).substr(0, 4),
            std::string(U_UNICODE_VERSION).substr(0, 4));
}

TEST_F(UnicodeTables, SmallTablesFollowIcuInTheirBlocksOnly) {
  int changed_upper = 0, changed_lower = 0;
  for (std::uint32_t c = 0; c <= 0xffff; ++c) {
    const auto code = static_cast<char16_t>(c);
    // Outside the covered blocks a letter must stay as it is even where ICU has a mapping. U+2C30
    // is in block 88, which is not listed, so builtin_upper keeps it, while builtin_upper_full
    // gives U+2C00.
    if (in_small_block(c)) {
      // ASSERT stops at the first wrong code; EXPECT could report thousands of them.
      ASSERT_EQ(gx::builtin_upper(code), static_cast<char16_t>(u_toupper(static_cast<UChar32>(c))))
          << std::hex << c;
      ASSERT_EQ(gx::builtin_lower(code), static_cast<char16_t>(u_tolower(static_cast<UChar32>(c))))
          << std::hex << c;
      changed_upper += gx::builtin_upper(code) != code;
      changed_lower += gx::builtin_lower(code) != code;
    } else {
      ASSERT_EQ(gx::builtin_upper(code), code) << std::hex << c;
      ASSERT_EQ(gx::builtin_lower(code), code) << std::hex << c;
    }
  }
  // A lower bound on how many codes really change, so that the comparison cannot pass with tables
  // and ICU both mapping nothing.
  EXPECT_GT(changed_upper, 700);
  EXPECT_GT(changed_lower, 700);
  // Codes up to 127: exactly the ASCII letters change.
  for (char16_t c = 0; c < 128; ++c) {
    const bool up = c >= u'a' && c <= u'z';
    const bool low = c >= u'A' && c <= u'Z';
    // ASCII letter pairs are 32 apart: 'a' is 97 and 'A' is 65.
    EXPECT_EQ(gx::builtin_upper(c), up ? c - 32 : c);
    EXPECT_EQ(gx::builtin_lower(c), low ? c + 32 : c);
  }
}

TEST_F(UnicodeTables, InPlaceRoutinesWithoutServiceUseSmallTables) {
  // Holds 19 blocks of 128 codes, 2432 units in one call. The first unit is code 0, so the routine
  // has to go by the length and not stop at a NUL.
  std::u16string text;
  for (int b : kSmallBlocks) {
    for (std::uint32_t c = static_cast<std::uint32_t>(b) * 128; c < (b + 1u) * 128; ++c) {
      text.push_back(static_cast<char16_t>(c));
    }
  }
  // The original is kept, since the conversion overwrites its input and the check needs both.
  std::u16string up = text;
  gx::wide_upper_in_place(up.data(), static_cast<std::int64_t>(up.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    ASSERT_EQ(up[i], static_cast<char16_t>(u_toupper(text[i]))) << std::hex << static_cast<int>(text[i]);
  }
}

TEST_F(UnicodeTables, LargeTablesFollowIcuOverTheWholeBmp) {
  for (std::uint32_t c = 0; c <= 0xffff; ++c) {
    const auto code = static_cast<char16_t>(c);
    const auto icu_up = static_cast<std::uint32_t>(u_toupper(static_cast<UChar32>(c)));
    const auto icu_low = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c)));
    // A mapping above 0xffff does not fit one UTF-16 unit, so for such a code the table is
    // expected to leave it unchanged.
    ASSERT_EQ(gx::builtin_upper_full(code), icu_up <= 0xffff ? icu_up : c) << std::hex << c;
    ASSERT_EQ(gx::builtin_lower_full(code), icu_low <= 0xffff ? icu_low : c) << std::hex << c;
  }
  // These are one-to-one mappings, as a routine that works in place needs: U+1F80 becomes the
  // single U+1F88, not a sequence of letters.
  std::u16string text = u"\u1f80\u0561\u2c30abc";
  gx::wide_upper_in_place_full(text.data(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(text, u"\u1f88\u0531\u2c00ABC");
  // The input was in lower case throughout, so lowering the result must give back the starting
  // text.
  gx::wide_lower_in_place_full(text.data(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(text, u"\u1f80\u0561\u2c30abc");
}

TEST_F(UnicodeTables, RangeTablesEqualIcuCategories) {
  namespace u = gx::unicode;
  // Whole vectors are compared, so a missing range, an extra one or a wrong order fails as well as
  // a wrong bound.
  EXPECT_EQ(as_vector(u::kDigitRanges), icu_ranges(CC_MASK_DIGIT));
  EXPECT_EQ(as_vector(u::kLowerRanges), icu_ranges(CC_MASK_LOWER));
  EXPECT_EQ(as_vector(u::kUpperRanges), icu_ranges(CC_MASK_UPPER));
  EXPECT_EQ(as_vector(u::kAlphaRanges), icu_ranges(CC_MASK_ALPHA));
  EXPECT_EQ(as_vector(u::kPrintRanges), icu_ranges(CC_MASK_PRINT));
  EXPECT_EQ(as_vector(u::kPunctRanges), icu_ranges(CC_MASK_PUNCT));
  EXPECT_EQ(as_vector(u::kGraphRanges), icu_ranges(CC_MASK_GRAPH));
  EXPECT_EQ(as_vector(u::kControlRanges), icu_ranges(CC_MASK_CONTROL));
}

TEST_F(UnicodeTables, ClassRoutinesWithoutServiceFollowIcu) {
  for (std::uint32_t c = 0; c <= 0xffff; ++c) {
    const auto code = static_cast<char16_t>(c);
    const std::uint32_t bit = category_bit(u_charType(static_cast<UChar32>(c)));
    // The integer result is compared with a bool, so the routines must return exactly 0 or 1 and
    // not some other non-zero value.
    ASSERT_EQ(gx::wide_is_digit(code), (bit & CC_MASK_DIGIT) != 0) << std::hex << c;
    ASSERT_EQ(gx::wide_is_alpha(code), (bit & CC_MASK_ALPHA) != 0) << std::hex << c;
    ASSERT_EQ(gx::wide_is_alnum(code), (bit & CC_MASK_ALNUM) != 0) << std::hex << c;
    ASSERT_EQ(gx::wide_is_punct(code), (bit & CC_MASK_PUNCT) != 0) << std::hex << c;
    ASSERT_EQ(gx::wide_is_cntrl(code), (bit & CC_MASK_CONTROL) != 0) << std::hex << c;
  }
}

TEST_F(UnicodeTables, AsciiRecordsAgreeWithRangesAndIcu) {
  namespace u = gx::unicode;
  // Pairs a class mask with the routine that should answer for it, so that record, service path
  // and table path can be checked in one loop.
  const struct {
    std::uint32_t mask;
    std::int32_t (*test)(char16_t);
  } tests[] = {
      {CC_MASK_DIGIT, gx::wide_is_digit}, {CC_MASK_LOWER, gx::wide_is_lower},
      {CC_MASK_UPPER, gx::wide_is_upper}, {CC_MASK_ALPHA, gx::wide_is_alpha},
      {CC_MASK_ALNUM, gx::wide_is_alnum}, {CC_MASK_PRINT, gx::wide_is_print},
      {CC_MASK_PUNCT, gx::wide_is_punct}, {CC_MASK_GRAPH, gx::wide_is_graph},
      {CC_MASK_CONTROL, gx::wide_is_cntrl},
  };
  for (std::uint32_t c = 0; c < 128; ++c) {
    const auto& r = u::kAsciiRecords[c];
    EXPECT_EQ(r.code, c);
    EXPECT_EQ(r.zero, 0u);
    const std::uint32_t bit = category_bit(u_charType(static_cast<UChar32>(c)));
    // The record stores the category as a bit number; shifting 1 by it must give the same single
    // bit that category_bit returns.
    EXPECT_EQ(1u << r.category, bit) << c;
    // The class bits depend on the code as well as on its category: tab and NUL are both control
    // characters, but the white-space control bit checked next belongs to 9 to 13.
    EXPECT_EQ(r.class_bits, cc_class_bits_of(bit, c)) << c;
    EXPECT_EQ((r.class_bits & CC_WHITE_SPACE_CONTROL) != 0, c >= 9 && c <= 13);
    const auto up = static_cast<std::uint32_t>(u_toupper(static_cast<UChar32>(c)));
    const auto low = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c)));
    // 0 stands for no mapping, not for a mapping to NUL. For 'a' the record holds 65 as upper and
    // 0 as lower.
    EXPECT_EQ(r.upper, up == c ? 0u : up) << c;
    EXPECT_EQ(r.lower, low == c ? 0u : low) << c;
    // The service path (records) and the table path (ranges) agree.
    for (const auto& t : tests) {
      // The switch is flipped for each routine because it decides which path answers. The loop
      // ends with the service off, and TearDown turns it on again.
      host::set_nls_enabled(true);
      const std::int32_t by_record = t.test(static_cast<char16_t>(c));
      host::set_nls_enabled(false);
      const std::int32_t by_range = t.test(static_cast<char16_t>(c));
      EXPECT_EQ(by_record, by_range) << c << " mask " << std::hex << t.mask;
      // Ties the routine back to the record: one shared bit between its class bits and the mask is
      // enough for a 1.
      EXPECT_EQ(by_record, (r.class_bits & t.mask) != 0 ? 1 : 0);
    }
  }
}

}  // namespace
