// Text, case and class routines; missing values.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <limits>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "frame/util/text.h"
#include "host/host.h"

namespace {

// Missing values are NaN bit patterns, and a NaN compares unequal even to itself, so tests must
// compare the bits.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
// The text routines take signed 64-bit lengths, while size() is unsigned.
std::int64_t len(const std::u16string& s) { return static_cast<std::int64_t>(s.size()); }

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests below read and change the NLS service through host::services(), so the library has to
    // be bound to that same object first.
    gx::set_kernel(host::services());
    host::set_nls_enabled(true);
  }
  // Several tests end with the service disabled; later ones must not inherit that.
  void TearDown() override { host::set_nls_enabled(true); }
};

TEST(Missing, SpecialValuesByCharacter) {
  // Letters count down from 0xbe in the third byte, ignoring case: A is be, b is bd, and Z, 25
  // further on, is be - 19 = a5 in hex. '_' and '-' share d2. The other characters listed, among
  // them '@' and '[' on either side of the capitals, fall back to d1.
  const struct {
    char16_t c;
    std::uint64_t expected;
  } cases[] = {
      {u'c', 0xffffbc0000000000ull}, {u'C', 0xffffbc0000000000ull},
      {u'A', 0xffffbe0000000000ull}, {u'b', 0xffffbd0000000000ull},
      {u'Z', 0xffffa50000000000ull}, {u'z', 0xffffa50000000000ull},
      {u'.', 0xffffd10000000000ull}, {u'#', 0xffffd10000000000ull},
      {u'-', 0xffffd20000000000ull}, {u'_', 0xffffd20000000000ull},
      {u'@', 0xffffd10000000000ull}, {u'[', 0xffffd10000000000ull},
      {0xe9, 0xffffd10000000000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(gx::missing_value_for(c.c)), c.expected) << static_cast<int>(c.c);
    EXPECT_TRUE(gx::is_missing(gx::missing_value_for(c.c)));
  }
  // The missing value sits at index 2, so a count of 2 must not find it and a count of 3 must.
  const double some[] = {1.0, 2.0, gx::missing_value_for(u'Q')};
  EXPECT_EQ(gx::any_missing(some, 2), 0);
  EXPECT_EQ(gx::any_missing(some, 3), 1);
  EXPECT_EQ(gx::any_missing(nullptr, 3), 0);
  EXPECT_FALSE(gx::is_missing(std::bit_cast<double>(0x7ff8000000000000ull)));  // a NaN
}

// is_no_value is the wider test: it accepts missing values and ordinary NaNs, while is_missing
// rejects the result of 0/0.
TEST(Missing, NoValueIsMissingOrAnyNaN) {
  const double zero = 0.0;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(gx::is_no_value(gx::kMissing));
  EXPECT_TRUE(gx::is_no_value(gx::missing_value_for(u'Q')));
  EXPECT_TRUE(gx::is_no_value(zero / zero));
  EXPECT_TRUE(gx::is_no_value(inf - inf));
  EXPECT_TRUE(gx::is_no_value(std::bit_cast<double>(0x7ff8000000000001ull)));
  // The smallest NaN payload with the sign bit set, one bit away from minus infinity, which has to
  // count as a value.
  EXPECT_TRUE(gx::is_no_value(std::bit_cast<double>(0xfff0000000000001ull)));
  EXPECT_FALSE(gx::is_missing(zero / zero));
  // Infinities share the all-ones exponent with NaNs but have a zero mantissa, so testing the
  // exponent alone would wrongly reject them.
  for (double v : {0.0, -0.0, 1.0, -1e308, 4.9e-324, inf, -inf}) {
    EXPECT_FALSE(gx::is_no_value(v)) << v;
  }
  // Holds is_no_value and kMissing to being usable at compile time.
  static_assert(gx::is_no_value(gx::kMissing) && !gx::is_no_value(2.0));
}

TEST(Text, TrimmedLengthModes) {
  // Mode 0 strips plain blanks and stops at the no-break space, so the length stays 5. Modes 1 and
  // 2 strip that as well and reach 2.
  const std::u16string text = u"ab  \u00a0";
  EXPECT_EQ(gx::trimmed_length(text.data(), len(text), 0), 5);
  EXPECT_EQ(gx::trimmed_length(text.data(), len(text), 2), 2);
  EXPECT_EQ(gx::trimmed_length(text.data(), len(text), 1), 2);
  const std::u16string tabs = u"x\t\u0085 ";
  EXPECT_EQ(gx::trimmed_length(tabs.data(), len(tabs), 1), 1);  // 9-13 and 133 count
  EXPECT_EQ(gx::trimmed_length(tabs.data(), len(tabs), 2), 3);  // separators only
  // A text of blanks trims to 0 without running off the front, and a null pointer gives 0 whatever
  // length is passed.
  const std::u16string spaces = u"   ";
  EXPECT_EQ(gx::trimmed_length(spaces.data(), len(spaces), 0), 0);
  EXPECT_EQ(gx::trimmed_length(nullptr, 4, 0), 0);
}

TEST(Text, FindAndCompare) {
  unsigned char bytes[20];
  std::memset(bytes, 7, sizeof bytes);
  EXPECT_EQ(gx::find_byte_not(bytes, 20, 7), -1);
  // Index 17 of 20 lies past two blocks of 8 or one of 16, so a search that works in blocks must
  // also get its tail right.
  bytes[17] = 8;
  EXPECT_EQ(gx::find_byte_not(bytes, 20, 7), 17);
  EXPECT_EQ(gx::find_byte_not(bytes, 0, 7), -1);
  EXPECT_EQ(gx::find_byte_not(nullptr, 20, 7), -1);
  EXPECT_EQ(gx::find_byte(bytes, 20, 8), 17);
  EXPECT_EQ(gx::find_byte(bytes, 17, 8), -1);
  EXPECT_EQ(gx::all_bytes_equal(bytes, 17, 7), 1);
  EXPECT_EQ(gx::all_bytes_equal(bytes, 18, 7), 0);
  // An empty range counts as equal to whatever byte is asked for.
  EXPECT_EQ(gx::all_bytes_equal(bytes, 0, 9), 1);

  // The second units are 0x0100 and 0x00ff. Comparing their bytes in little-endian memory order
  // would see 00 against ff and give the wrong sign.
  const std::u16string hi = u"\u00ff\u0100";
  const std::u16string lo = u"\u00ff\u00ff";
  EXPECT_EQ(gx::compare_wide(hi.data(), lo.data(), 2), 1);
  EXPECT_EQ(gx::compare_wide(lo.data(), hi.data(), 2), -1);
  const std::u16string high = u"\uffff";
  const std::u16string a = u"a";
  EXPECT_EQ(gx::compare_wide(a.data(), high.data(), 1), -1);  // unsigned units
  // 200 would be negative as a signed char and sort below 100, so the comparison has to be
  // unsigned.
  const unsigned char b1[] = {1, 200}, b2[] = {1, 100};
  EXPECT_EQ(gx::compare_bytes(b1, b2, 2), 1);
  EXPECT_EQ(gx::compare_bytes(b1, b2, 1), 0);

  const std::u16string text = u"aab";
  EXPECT_EQ(gx::find_wide_not(text.data(), 3, u'a'), 2);
  EXPECT_EQ(gx::find_wide_not(text.data(), 2, u'a'), -1);
  EXPECT_EQ(gx::all_wide_equal(text.data(), 2, u'a'), 1);
  const std::u16string set = u"ab";
  // Returns the index of the first unit outside the set: in "abacd" that is the c at 3. A text
  // made up of set members gives -1.
  EXPECT_EQ(gx::span_not_in_set(u"abacd", 5, set.data(), 2), 3);
  EXPECT_EQ(gx::span_not_in_set(u"abba", 4, set.data(), 2), -1);
  EXPECT_EQ(gx::wide_equal(u"abc", 3, u"abc", 3), 1);
  EXPECT_EQ(gx::wide_equal(u"abc", 3, u"abd", 3), 0);
  EXPECT_EQ(gx::wide_equal(u"abc", 3, u"ab", 2), 0);
  // Two units are compared, so the differing third one is not reached.
  EXPECT_EQ(gx::wide_equal_prefix(u"abc", u"abd", 2), 1);
  EXPECT_EQ(gx::min_int(-3, 2), -3);
}

TEST(Text, LengthsCopiesFills) {
  EXPECT_EQ(gx::narrow_length("abc"), 3);
  EXPECT_EQ(gx::narrow_length(nullptr), 0);
  EXPECT_EQ(gx::wide_length(u"abcd"), 4);
  EXPECT_EQ(gx::wide_length(nullptr), 0);
  char16_t w[8] = {u'x', u'x', u'x'};
  // A null source leaves an empty, terminated text instead of the old content.
  gx::copy_wide(w, nullptr);
  EXPECT_EQ(w[0], 0);
  gx::copy_wide(w, u"hey");
  EXPECT_EQ(std::u16string(w), u"hey");
  gx::copy_wide(nullptr, u"hey");  // nothing
  char n[8] = "zzz";
  gx::copy_narrow(n, nullptr);
  EXPECT_EQ(n[0], 0);
  gx::copy_narrow(n, "Ab1z");
  gx::narrow_upper_in_place(n);
  EXPECT_STREQ(n, "AB1Z");
  // Just the first two units are lowered, so the final Z stays a capital.
  gx::narrow_lower_in_place_n(n, 2);
  EXPECT_STREQ(n, "ab1Z");
  gx::fill_wide(w, u'-', 3);
  EXPECT_EQ(std::u16string(w, 3), u"---");
  // A count of 0 must leave the dash from the previous fill.
  gx::fill_wide(w, u'+', 0);
  EXPECT_EQ(w[0], u'-');
  char buf[6] = "abcde";
  // Source and target overlap by two bytes. A plain forward byte copy would reread its own output
  // and give "aaaae"; the right result is "aabce".
  gx::move_bytes(buf + 1, buf, 3);
  EXPECT_STREQ(buf, "aabce");
}

TEST(Text, EqualNocaseAndPadded) {
  EXPECT_EQ(gx::wide_equal_nocase(u"Size", 4, u"SIZE", 4), 1);
  EXPECT_EQ(gx::wide_equal_nocase(u"Size", 4, u"Sizes", 5), 0);
  EXPECT_EQ(gx::wide_equal_nocase(u"\u00c9t\u00e9", 3, u"\u00e9T\u00c9", 3), 1);

  // 2 or -2 means the texts differ beyond case, 1 or -1 that they differ in case alone, and 0 that
  // they are equal. The shorter text counts as padded with blanks. A real difference outranks an
  // earlier case difference: "aB" against "Ac" gives -2 for b before c. Between pure case
  // differences the first decides, so "Ab" against "aB" gives -1.
  const struct {
    const char16_t* a;
    const char16_t* b;
    std::int32_t expected;
  } cases[] = {
      {u"ab", u"AB  ", 1},  {u"ab", u"ac", -2}, {u"ab", u"ab ", 0},  {u"AB", u"ab", -1},
      {u"ab", u"abc", -2},  {u"abc", u"ab", 2}, {u"aB", u"Ac", -2},  {u"ab  ", u"ab", 0},
      {u"", u"", 0},        {u"Ab", u"aB", -1}, {u"ab x", u"AB", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gx::compare_padded_nocase(c.a, gx::wide_length(c.a), c.b, gx::wide_length(c.b)),
              c.expected)
        << std::string(host::narrow(c.a)) << " / " << host::narrow(c.b);
  }
}

TEST_F(TextTest, UpperInPlaceSendsOnlyCodesAbove127ToTheService) {
  std::u16string text = u"z\u00e9\u0101";
  gx::wide_upper_in_place(text.data(), len(text));
  EXPECT_EQ(text, u"Z\u00c9\u0100");

  // With the service disabled every code goes to the built-in tables.
  host::set_nls_enabled(false);
  std::u16string again = u"z\u00e9\u0101\u03c9";
  gx::wide_upper_in_place(again.data(), len(again));
  EXPECT_EQ(again, u"Z\u00c9\u0100\u03a9");
  // Lowering the result must bring back the original text, omega included.
  gx::wide_lower_in_place(again.data(), len(again));
  EXPECT_EQ(again, u"z\u00e9\u0101\u03c9");
}

TEST_F(TextTest, UpperInPlaceAsksTheServiceForEAcute) {
  // A service whose upper-case operation marks what it was asked.
  NlsService* real = host::services()->nls;
  NlsService spy = *real;
  // Static because a lambda stored in a plain function pointer cannot capture a local. It is reset
  // on the next line since a static keeps its value when the test is repeated in one process.
  static int calls;
  calls = 0;
  spy.to_upper_char = [](NlsService*, char16_t c) -> char16_t {
    ++calls;
    return static_cast<char16_t>(c == 0xe9 ? u'#' : c);
  };
  // The spy lives on this stack frame, so the real service must be put back before the test
  // returns or the host would keep a dangling pointer.
  host::services()->nls = &spy;
  std::u16string text = u"z\u00e9";
  gx::wide_upper_in_place(text.data(), len(text));
  host::services()->nls = real;
  EXPECT_EQ(text, u"Z#");
  EXPECT_EQ(calls, 1);  // 'z' went through the table
}

TEST_F(TextTest, FirstClassQueryAbove127LoadsTheClassComponentOnce) {
  host::reset_class_component();
  // Loads are counted over the whole process, so the test works with the difference from this
  // value.
  const std::int64_t before = host::component_loads("vqhatemo");
  EXPECT_EQ(gx::wide_is_alpha(u'a'), 1);  // below 128: the built-in record
  EXPECT_EQ(host::component_loads("vqhatemo"), before);
  EXPECT_EQ(gx::wide_is_alpha(0xe9), 1);
  EXPECT_EQ(host::component_loads("vqhatemo"), before + 1);
  EXPECT_NE(host::services()->nls->class_component, nullptr);
  EXPECT_EQ(gx::wide_is_upper(0xc9), 1);
  EXPECT_EQ(gx::wide_is_lower(0xe9), 1);
  // The upper and lower queries are answered from the component already stored, so the count has
  // not moved.
  EXPECT_EQ(host::component_loads("vqhatemo"), before + 1);

  // Without the component the built-in ranges answer.
  host::reset_class_component();
  host::set_component_missing("vqhatemo", true);
  EXPECT_EQ(gx::wide_is_alpha(0xe9), 1);
  EXPECT_EQ(gx::wide_is_punct(0xe9), 0);
  // This fixture's SetUp does not reset faults, so the missing component has to be undone here.
  host::reset_faults();
}

TEST_F(TextTest, RacingFirstQueriesStoreOneComponent) {
  // One round may happen to run without a collision, so the race is repeated from a freshly reset
  // state.
  for (int round = 0; round < 20; ++round) {
    host::reset_class_component();
    const std::int64_t live = host::live_counts().components;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> alpha{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Holds the threads back until go is set, so that their first queries fall close together.
        while (!go.load()) {
        }
        alpha += gx::wide_is_alpha(0xe9);
      });
    }
    go = true;
    // Joining first matters: component counts are settled once no thread can still be loading or
    // releasing.
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(alpha.load(), 8);
    EXPECT_NE(host::services()->nls->class_component, nullptr);
    // Every load but the stored one was released again.
    EXPECT_EQ(host::live_counts().components, live + 1);
    host::reset_class_component();
    // Dropping the stored component brings the count back to the start, which shows that no copy
    // leaked.
    EXPECT_EQ(host::live_counts().components, live);
  }
}

TEST_F(TextTest, ClassTestsWithAndWithoutService) {
  // The same answers are required from the service's records and from the built-in ranges.
  for (bool enabled : {true, false}) {
    host::set_nls_enabled(enabled);
    EXPECT_EQ(gx::wide_is_digit(u'7'), 1);
    EXPECT_EQ(gx::wide_is_digit(u'a'), 0);
    EXPECT_EQ(gx::wide_is_xdigit(u'f'), 1);
    EXPECT_EQ(gx::wide_is_xdigit(u'g'), 0);
    EXPECT_EQ(gx::wide_is_xdigit(0xff26), 1);  // full-width F
    // 0xff47 is the full-width g, just past the last full-width hex letter.
    EXPECT_EQ(gx::wide_is_xdigit(0xff47), 0);
    // '$', '+' and '^' are symbols in Unicode, not punctuation, unlike the C library's ispunct.
    // '_' is connector punctuation and does count.
    EXPECT_EQ(gx::wide_is_punct(u'$'), 0);
    EXPECT_EQ(gx::wide_is_punct(u'+'), 0);
    EXPECT_EQ(gx::wide_is_punct(u'^'), 0);
    EXPECT_EQ(gx::wide_is_punct(u'!'), 1);
    EXPECT_EQ(gx::wide_is_punct(u'_'), 1);
    EXPECT_EQ(gx::wide_is_print(u' '), 1);
    EXPECT_EQ(gx::wide_is_graph(u' '), 0);
    EXPECT_EQ(gx::wide_is_cntrl(u'\t'), 1);
    EXPECT_EQ(gx::wide_is_alnum(u'Q'), 1);
    EXPECT_EQ(gx::wide_is_alnum(u'5'), 1);
    EXPECT_EQ(gx::wide_is_alnum(u'-'), 0);
  }
  host::set_nls_enabled(false);
  EXPECT_EQ(gx::wide_is_alnum(0x0663), 1);  // arabic-indic three: from the digit ranges
  EXPECT_EQ(gx::wide_is_alpha(0x4e00), 1);
  EXPECT_EQ(gx::wide_is_upper(0x0391), 1);
  EXPECT_EQ(gx::wide_is_lower(0x0391), 0);
}

TEST(Text, WhiteSpaceIsTheElevenRanges) {
  int count = 0;
  // The counter is 32 bits wide because a char16_t would wrap at 0xffff and the loop would not
  // end.
  for (std::uint32_t c = 0; c <= 0xffff; ++c) {
    count += gx::wide_is_space(static_cast<char16_t>(c));
  }
  // The total is 25. The terms above 1 are the runs 9-13, 8192-8202 and 8232-8233; the rest are
  // single codes.
  EXPECT_EQ(count, 5 + 1 + 1 + 1 + 1 + 11 + 2 + 1 + 1 + 1);
  for (char16_t c : {u'\t', u'\r', u' ', char16_t{133}, char16_t{160}, char16_t{5760},
                     char16_t{8202}, char16_t{8233}, char16_t{8239}, char16_t{8287},
                     char16_t{12288}}) {
    EXPECT_EQ(gx::wide_is_space(c), 1) << static_cast<int>(c);
  }
  // 8203 and 14 are the codes just behind two of the runs and catch an upper bound that is one too
  // high.
  EXPECT_EQ(gx::wide_is_space(8203), 0);
  EXPECT_EQ(gx::wide_is_space(14), 0);
}

}  // namespace
