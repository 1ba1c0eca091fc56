// The option readers over our kernel's option store, with the recording
// default journal.
#include "rng/options.h"
#include "rng_test_support.h"

namespace {

using rngtest::posts_of;
using rngtest::printed_lines;

// Checks the option readers by a round trip: the tests put options into the host's store, call the
// gx readers and compare the returned value, what the store now holds and the journal's records.
// Some readers write back, so a second call can differ from the first and the order of calls
// inside a test matters. The fixture empties store and journal before each test.
constexpr char16_t kLimit[] = u"OSENV.ZUL_RNG_NOTE_LIMIT";

class OptionsTest : public rngtest::RngTest {};

std::int64_t stored_int(const char* name) {
  std::int64_t v = 0;
  std::int64_t size = sizeof v;
  const std::u16string wide = host::widen(name);
  EXPECT_EQ(host::services()->option_get(wide.c_str(), 0, OPTION_TYPE_INT64, &v, &size), 0u);
  return v;
}

std::u16string stored_text(const char* name) {
  char16_t buffer[64] = {};
  // Sizes are in bytes: 126 of the 128 are offered, which keeps one unit back for a terminator.
  std::int64_t size = sizeof buffer - 2;
  const std::u16string wide = host::widen(name);
  EXPECT_EQ(host::services()->option_get(wide.c_str(), 0, OPTION_TYPE_TEXT, buffer, &size), 0u);
  return std::u16string(buffer, static_cast<std::size_t>(size / 2));
}

TEST_F(OptionsTest, CountSetToThreeCountsDownAndIsWrittenBack) {
  host::option_set_int("OSENV.ZUL_RNG_NOTE_LIMIT", 3);
  // A count that is set is lowered before it is returned, so 3 gives 2 first, and it stops at -1
  // instead of running on.
  const std::int32_t expected[] = {2, 1, 0, -1, -1};
  for (std::int32_t e : expected) {
    EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), e);
    EXPECT_EQ(stored_int("OSENV.ZUL_RNG_NOTE_LIMIT"), e);
  }
  const auto last = posts_of(gx::RNG_OPTION_LAST_USE);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].severity, SEVERITY_NOTE);
  ASSERT_EQ(last[0].args.size(), 1u);
  EXPECT_EQ(last[0].args[0].text, u"OSENV.ZUL_RNG_NOTE_LIMIT");
}

TEST_F(OptionsTest, AbsentCountStartsAtTheInitialValue) {
  // An absent option differs from one set to 100: the first call returns the initial value itself,
  // and the second is the first to be lowered.
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 100);
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 99);
  EXPECT_EQ(gx::vqnrlimit(nullptr, 0, 7), 7);
}

TEST_F(OptionsTest, CountWrittenAsTextIsReadAndStoredBackAsText) {
  host::option_set_text("OSENV.ZUL_RNG_NOTE_LIMIT", u"3.000");
  // Read as 3, lowered to 2 and stored without the zero fraction. The option keeps its text type,
  // so stored_text can read it.
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 2);
  EXPECT_EQ(stored_text("OSENV.ZUL_RNG_NOTE_LIMIT"), u"2");
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 1);
  EXPECT_TRUE(posts_of(gx::RNG_OPTION_NOT_NUMBER).empty());
}

TEST_F(OptionsTest, TextsThatAreNoNumberTakeOneHundred) {
  struct Case {
    const char16_t* text;
    bool not_number_post;
  };
  // The second text is -2^53, the very lower limit that the post carries in args[2], so the limit
  // itself is refused.
  for (const Case c : {Case{u"12abc", true}, Case{u"-9007199254740992", true},
                       Case{u"", false}}) {
    // The previous case left its written-back count and its posts behind, which would spoil the
    // counts below.
    rngtest::reset_environment();
    host::option_set_text("OSENV.ZUL_RNG_NOTE_LIMIT", c.text);
    // The option exists, so its replacement value 100 is lowered at once; an absent option would
    // give 100 here.
    EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 99) << host::narrow(c.text);
    const auto posts = posts_of(gx::RNG_OPTION_NOT_NUMBER);
    EXPECT_EQ(posts.size(), c.not_number_post ? 1u : 0u) << host::narrow(c.text);
    if (c.not_number_post) {
      ASSERT_EQ(posts[0].args.size(), 4u);
      EXPECT_EQ(posts[0].args[0].text, c.text);
      EXPECT_EQ(posts[0].args[2].i, -9007199254740992LL);
      EXPECT_EQ(posts[0].args[3].i, 9007199254740992LL);
    } else {
      // The empty text is reported as a store failure of the wrong type.
      EXPECT_FALSE(posts_of(OPTION_WRONG_TYPE).empty());
      const auto lines = printed_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "vqNameValueGet failed for OSENV.ZUL_RNG_NOTE_LIMIT in vqnrlget");
    }
  }
}

TEST_F(OptionsTest, NumberSyntax) {
  struct Case {
    const char16_t* text;
    std::int64_t value;
  };
  constexpr std::int64_t bad = gx::kInvalidNumber;
  // Blanks around the number, a plus sign and a fraction of zeros are accepted. Overflow is not
  // symmetric: a text too large is held at 2^53, one too far below zero is invalid.
  for (const Case c : {Case{u"42", 42}, Case{u"  -7  ", -7}, Case{u"+3.000", 3}, Case{u"3.", 3},
                       Case{u"3.5", bad}, Case{u"abc", bad}, Case{u"", bad}, Case{u"-", bad},
                       Case{u"1 2", bad}, Case{u"99999999999999999999", 9007199254740992LL},
                       Case{u"-99999999999999999999", bad}, Case{u"0", 0}}) {
    EXPECT_EQ(gx::parse_wide_number(c.text), c.value) << host::narrow(c.text);
  }
  EXPECT_EQ(gx::wide_trimmed_length(u"ab  ", 4), 2);
  EXPECT_EQ(gx::wide_trimmed_length(u"   ", 3), 0);
}

TEST_F(OptionsTest, KeywordsIgnoreCaseAndTrailingBlanks) {
  constexpr char16_t name[] = u"OSENV.ZUL_RNG_SEVERITY";
  auto look = [&] {
    // Length 0 stands for a terminated name, 7 is the value for no match, and the typed null ends
    // the pairs of keyword and value.
    return gx::vqnrlook(name, 0, 7, u"ERROR", 4, u"WARN", 3, u"NOTE", 2,
                        static_cast<const char16_t*>(nullptr));
  };
  host::option_set_text("OSENV.ZUL_RNG_SEVERITY", u"warn  ");
  EXPECT_EQ(look(), 3);
  EXPECT_TRUE(posts_of(gx::RNG_OPTION_NOT_KEYWORD).empty());

  host::option_set_text("OSENV.ZUL_RNG_SEVERITY", u"WARNED");
  EXPECT_EQ(look(), 7);
  const auto posts = posts_of(gx::RNG_OPTION_NOT_KEYWORD);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].args[0].text, u"WARNED");
  // The unknown keyword is overwritten with an empty text, so the next look returns 7 without
  // posting again.
  EXPECT_EQ(stored_text("OSENV.ZUL_RNG_SEVERITY"), u"");
  EXPECT_EQ(look(), 7);
  EXPECT_EQ(posts_of(gx::RNG_OPTION_NOT_KEYWORD).size(), 1u);

  host::option_remove("OSENV.ZUL_RNG_SEVERITY");
  EXPECT_EQ(look(), 7);
}

TEST_F(OptionsTest, TraceLinesOnlyWithTheDebugOption) {
  char16_t buffer[15];
  EXPECT_EQ(gx::vqnrtget(u"OSENV.ZUL_RNG_METHOD", 20, buffer, 15), 0);
  EXPECT_TRUE(printed_lines().empty());

  // The value 0 still switches tracing on: the option only has to exist.
  host::option_set_int("OSENV.ZUL_VQNR_DEBUG", 0);
  EXPECT_EQ(gx::vqnrtget(u"OSENV.ZUL_RNG_METHOD", 20, buffer, 15), 0);
  auto lines = printed_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vqnrtget(OSENV.ZUL_RNG_METHOD)=''");

  host::option_set_text("OSENV.ZUL_RNG_METHOD", u"MT32");
  EXPECT_EQ(gx::vqnrtget(u"OSENV.ZUL_RNG_METHOD", 20, buffer, 15), 4);
  EXPECT_EQ(printed_lines().back(), "vqnrtget(OSENV.ZUL_RNG_METHOD)='MT32'");

  host::option_set_double("vqsor.RNGSEED", 42.0);
  EXPECT_EQ(gx::vqnrdget(u"vqsor.RNGSEED", 13, 0.0), 42.0);
  char expected[80];
  std::snprintf(expected, sizeof expected, "vqnrdget(vqsor.RNGSEED)=%20g", 42.0);
  EXPECT_EQ(printed_lines().back(), expected);

  host::option_set_int("OSENV.ZUL_RNG_NOTE_LIMIT", 5);
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 4);
  lines = printed_lines();
  // One limit call prints three lines in the order read, store, result. Counting from the end
  // skips the lines of the earlier calls.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "vqnrlget(OSENV.ZUL_RNG_NOTE_LIMIT)=5");
  EXPECT_EQ(lines[lines.size() - 2], "vqnrlset(OSENV.ZUL_RNG_NOTE_LIMIT)=4");
  EXPECT_EQ(lines.back(), "vqnrlimit(OSENV.ZUL_RNG_NOTE_LIMIT)=4");
}

TEST_F(OptionsTest, TextReaderLimitsAndStoreFailures) {
  // The mark u'x' tells an untouched buffer from a terminated one: capacity 0 writes nothing,
  // capacity 1 has room for the terminator alone.
  char16_t buffer[8] = {u'x', u'x'};
  EXPECT_EQ(gx::vqnrtget(u"A", 1, buffer, 0), 0);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(gx::vqnrtget(u"A", 1, buffer, 1), 0);
  EXPECT_EQ(buffer[0], 0);

  // Longer than the size offered: the store's status is reported, the text is empty.
  host::option_set_text("LONG", u"ABCDEFGHIJ");
  buffer[0] = u'x';
  EXPECT_EQ(gx::vqnrtget(u"LONG", 4, buffer, 8), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(posts_of(GX_BUFFER_TOO_SMALL).size(), 1u);
  EXPECT_EQ(printed_lines().back(), "vqNameValueGet failed for LONG in vqnrtget");

  // Exactly capacity - 1 units fit and are terminated.
  host::option_set_text("FITS", u"ABCDEFG");
  EXPECT_EQ(gx::vqnrtget(u"FITS", 0, buffer, 8), 7);
  EXPECT_EQ(std::u16string(buffer), u"ABCDEFG");

  host::option_set_double("D", 2.5);
  // Makes the next store access fail once: the first read falls back to 9.0, the second sees 2.5.
  host::faults().option_store.arm(1);
  EXPECT_EQ(gx::vqnrdget(u"D", 1, 9.0), 9.0);
  EXPECT_EQ(gx::vqnrdget(u"D", 1, 9.0), 2.5);
  EXPECT_EQ(gx::vqnrdget(u"NONE", 4, 9.0), 9.0);
  host::option_set_int("I", 12);
  EXPECT_EQ(gx::vqnrlget(u"I", 1, 3), 12);
  host::option_set_double("I", 12.0);
  EXPECT_EQ(gx::vqnrlget(u"I", 1, 3), 3);  // a double is neither integer nor text
}

TEST_F(OptionsTest, ReadersWorkWithoutAJournal) {
  // With no journal to read, the checks use the return value and the store. TearDown puts the
  // saved journal back.
  host::services()->default_journal = nullptr;
  host::option_set_text("OSENV.ZUL_RNG_NOTE_LIMIT", u"12abc");
  host::option_set_int("OSENV.ZUL_VQNR_DEBUG", 1);
  EXPECT_EQ(gx::vqnrlimit(kLimit, 0, 100), 99);
  EXPECT_EQ(stored_text("OSENV.ZUL_RNG_NOTE_LIMIT"), u"99");
}

}  // namespace
