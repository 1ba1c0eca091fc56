// Bounded text buffers: plain and formatted appends, variable and level
// texts, catalogue texts and base-62 ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "frame/util/status_ids.h"
#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "host/host.h"
#include "platform/status_ids.h"

namespace {

// A buffer with its position, capacity and flag.
struct Buffer {
  // One unit more than the capacity is allocated and filled with '#'. A write that overruns by one
  // lands in owned memory and shows up as a changed marker at index capacity. The start is stored
  // unchecked, so tests can pass -1 or a value past the end.
  explicit Buffer(std::int64_t capacity_units, std::int64_t start = 0)
      : units(static_cast<std::size_t>(capacity_units) + 1, u'#'),
        position(start),
        capacity(capacity_units) {}
  // from must not be above position: a negative difference would turn into a huge length in the
  // cast to size_t.
  std::u16string text(std::int64_t from = 0) const {
    return std::u16string(units.data() + from, static_cast<std::size_t>(position - from));
  }
  std::vector<char16_t> units;
  // Index of the next unit to write. The append calls take its address and move it on by what they
  // wrote, so several calls on one Buffer join their texts.
  std::int64_t position;
  std::int64_t capacity;
  std::uint8_t flag = 0;
};

class TextBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::set_nls_enabled(true);
    host::reset_faults();
    // MissingNumbersAppendMissingByThePlainRule expects an empty request list without clearing it
    // itself, so requests left by an earlier test must go here.
    host::clear_number_requests();
    // Borrowed from the host; the fixture does not release it.
    transcoder_ = host::services()->host_environment->default_transcoder;
  }
  // Some tests switch the service off and return without switching it on again, so it is restored
  // here for whatever runs next.
  void TearDown() override { host::set_nls_enabled(true); }

  // A class variable whose levels are fixed-width 8-bit texts.
  struct ClassVariable {
    // Builds a chain of raw pointers: node to record, record to entries and values, entries to the
    // bytes in storage. They point into this object, so a copy would still refer to the original,
    // and storage must not change once the constructor is done.
    explicit ClassVariable(std::vector<std::string> texts, std::int32_t width,
                           std::uint64_t length, bool with_values = true)
        : storage(std::move(texts)) {
      for (auto& t : storage) {
        // Brings the text to exactly width bytes, padding short ones with NUL. This has to come
        // before data() is taken, because resizing may move the bytes.
        t.resize(static_cast<std::size_t>(width), '\0');
        entries.push_back({t.data()});
        // size() is read before the push, so the values are 0, 1, 2 and so on, equal to the
        // level's index.
        values.push_back(static_cast<std::int64_t>(values.size()));
      }
      // Filled after the loop because push_back may reallocate entries and values, which would
      // leave earlier data() pointers dangling.
      record = {static_cast<std::int32_t>(storage.size()), width,
                with_values ? values.data() : nullptr, entries.data()};
      std::memset(&node, 0, sizeof node);
      node.level_kind = gx::LEVEL_KIND_CLASS;
      // Kept separately from the record's width, so that a test can make the two differ.
      node.length = length;
      node.level_record = &record;
    }
    std::vector<std::string> storage;
    std::vector<gx::LevelEntry> entries;
    std::vector<std::int64_t> values;
    gx::LevelRecord record{};
    gx::VariableNode node{};
  };

  Transcoder* transcoder_ = nullptr;
};

TEST_F(TextBuffer, PlainAppendCutsAtTheCapacity) {
  const std::u16string ten = u"0123456789";
  // Six units are free between 4090 and 4096, so ten digits are cut to "012345" and the call
  // reports a full buffer although it wrote something.
  Buffer b(4096, 4090);
  EXPECT_EQ(gx::append_text(ten.data(), 10, b.units.data(), &b.position, b.capacity, &b.flag),
            gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(b.position, 4096);
  EXPECT_EQ(b.flag, 1);
  EXPECT_EQ(b.text(4090), u"012345");
  EXPECT_EQ(b.units[4096], u'#');  // nothing past the capacity

  // Bad input: null text, length 0 or below, position at or past the capacity.
  struct Case {
    const char16_t* text;
    std::int64_t length;
    std::int64_t start;
    GxStatus status;
  } cases[] = {
      {nullptr, 5, 0, 0u}, {u"abc", 0, 0, 0u}, {u"abc", -4, 0, 0u},
      {u"abc", 3, 8, gx::TEXT_BUFFER_FULL}, {u"abc", 3, 9, gx::TEXT_BUFFER_FULL},
      {u"abc", 3, -1, gx::TEXT_BUFFER_FULL},
  };
  // A null text or a length of 0 or below is a successful no-op, while a bad position is reported
  // as full. With capacity 8 and start 9 a write would fall outside the vector's nine units, so
  // the position has to be checked before the copy. The null flag pointer must be accepted on
  // these paths too.
  for (const auto& c : cases) {
    Buffer small(8, c.start);
    EXPECT_EQ(gx::append_text(c.text, c.length, small.units.data(), &small.position,
                              small.capacity, nullptr),
              c.status);
    EXPECT_EQ(small.position, c.start);
    EXPECT_EQ(small.units[0], u'#');
  }
  // The flag is only ever set by the plain rule.
  Buffer fits(8);
  // Preset to 1 so that a call which cleared the flag on success would be noticed. Formatted
  // appends do clear it, as FormattedAppendsCutAndWriteTheFlag shows.
  fits.flag = 1;
  EXPECT_EQ(gx::append_text(u"ab", 2, fits.units.data(), &fits.position, fits.capacity, &fits.flag),
            0u);
  EXPECT_EQ(fits.flag, 1);
}

TEST_F(TextBuffer, NumberWidthsAreClampedOnTheWayToTheFormatter) {
  // The width is held within 1 to 16: 40 is asked for as 16, 0 and -5 as 1, and 8 passes
  // unchanged.
  const struct {
    std::int32_t width;
    std::int32_t asked;
  } cases[] = {{40, 16}, {0, 1}, {-5, 1}, {16, 16}, {8, 8}};
  for (const auto& c : cases) {
    // Emptied per row so that a size of exactly 1 proves one formatter call for one append.
    host::clear_number_requests();
    Buffer b(64);
    EXPECT_EQ(gx::append_number_text(1.25, b.units.data(), &b.position, b.capacity, &b.flag,
                                     c.width),
              0u);
    const auto requests = host::number_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].width, c.asked) << c.width;
    EXPECT_EQ(requests[0].value, 1.25);
    EXPECT_GT(b.position, 0);
  }
  host::clear_number_requests();
  Buffer b(64);
  // The 8 variant takes no width and asks for 8. The integer reaches the formatter as the double
  // 12345.0.
  EXPECT_EQ(gx::append_integer_text8(12345, b.units.data(), &b.position, b.capacity, &b.flag), 0u);
  ASSERT_EQ(host::number_requests().size(), 1u);
  EXPECT_EQ(host::number_requests()[0].width, 8);
  EXPECT_EQ(host::number_requests()[0].value, 12345.0);
}

TEST_F(TextBuffer, FormattedAppendsCutAndWriteTheFlag) {
  Buffer b(4);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  b.flag = 1;
  EXPECT_EQ(gx::append_integer_text(42, b.units.data(), &b.position, b.capacity, &b.flag), 0u);
  EXPECT_EQ(b.text(), u"42");
  EXPECT_EQ(b.flag, 0);  // written with 0 when the piece fits
  // Position is 2 of 4, so two units of "-123" fit and the buffer ends as "42-1".
  EXPECT_EQ(gx::append_integer_text(-123, b.units.data(), &b.position, b.capacity, &b.flag),
            gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(b.text(), u"42-1");
  EXPECT_EQ(b.flag, 1);

  // Without the national-language service nothing is appended and the
  // formatter's failure is not reported.
  host::set_nls_enabled(false);
  Buffer none(8);
  EXPECT_EQ(gx::append_number_text8(2.0, none.units.data(), &none.position, none.capacity,
                                    &none.flag),
            0u);
  EXPECT_EQ(none.position, 0);
}

TEST_F(TextBuffer, MissingNumbersAppendMissingByThePlainRule) {
  // The plain missing value and two special ones give the same text; the character behind a
  // special value does not appear in it.
  for (double missing : {gx::kMissing, gx::missing_value_for(u'_'), gx::missing_value_for(u'K')}) {
    Buffer b(10);
    // Neither 0 nor 1, so a write of either value would be seen.
    b.flag = 5;
    EXPECT_EQ(gx::append_number_text(missing, b.units.data(), &b.position, b.capacity, &b.flag, 8),
              0u);
    EXPECT_EQ(b.text(), u"MISSING");
    EXPECT_EQ(b.flag, 5);  // left alone when it fits
    // "MISSING" took 7 of the 10 units, so the second one is cut to "MIS". The formatted variant
    // follows the same rule as the plain one here and ignores precision and conversion for a
    // missing number.
    EXPECT_EQ(gx::append_formatted_number(missing, 0, 0, 0, 2, u'f', nullptr, b.units.data(),
                                          &b.position, b.capacity, &b.flag),
              gx::TEXT_BUFFER_FULL);
    EXPECT_EQ(b.text(), u"MISSINGMIS");
    EXPECT_EQ(b.flag, 1);
  }
  // Missing values are handled before the number formatter is reached.
  EXPECT_TRUE(host::number_requests().empty());
}

TEST_F(TextBuffer, FormattedNumberPrecisionAndFlags) {
  Journal* journal = host::create_recording_journal("format");
  // A negative precision means up to that many decimals: with -2, 2.5 gives "2.50" but the whole
  // number 3.0 gives "3". A positive precision is applied as it stands. The zero flag fills to the
  // width, so 2.5 with width 6 and precision 2 becomes "002.50". Rows with a null journal show
  // that it is optional.
  const struct {
    double number;
    std::uint8_t plus, zero;
    std::int32_t width, precision;
    char16_t conversion;
    Journal* journal;
    const char16_t* expected;
  } cases[] = {
      {2.5, 0, 0, 0, -2, u'f', journal, u"2.50"},
      {3.0, 0, 0, 0, -2, u'f', journal, u"3"},
      {-3.0, 0, 0, 0, -2, u'f', nullptr, u"-3"},
      {2.5, 1, 0, 0, 1, u'f', nullptr, u"+2.5"},
      {2.5, 0, 1, 6, 2, u'f', journal, u"002.50"},
      {1234.5, 0, 0, 0, 2, u'e', journal, u"1.23e+03"},
      {0.1 + 0.2, 0, 0, 0, -3, u'f', journal, u"0.300"},
  };
  for (const auto& c : cases) {
    Buffer b(64);
    EXPECT_EQ(gx::append_formatted_number(c.number, c.plus, c.zero, c.width, c.precision,
                                          c.conversion, c.journal, b.units.data(), &b.position,
                                          b.capacity, &b.flag),
              0u);
    EXPECT_EQ(b.text(), std::u16string(c.expected)) << c.number;
  }
  // The rows share one journal, so it is closed once, after the last call that received it.
  journal->close(journal);
}

TEST_F(TextBuffer, MessageTextUsesTheRemainingRoom) {
  // Starting at 2 shows that the message is placed at the position and not at the start of the
  // buffer.
  Buffer b(64, 2);
  EXPECT_EQ(gx::append_message_text(nullptr, GX_OUT_OF_MEMORY, b.units.data(), &b.position, b.capacity,
                                    &b.flag),
            0u);
  EXPECT_EQ(b.text(2), u"Out of memory.");
  EXPECT_EQ(b.flag, 0);

  // Six units are free for a message of 14. The status is GX_TEXT_CUT, not the TEXT_BUFFER_FULL of
  // the other appends, so callers that test for one code must know which routine they called.
  Buffer cut(10, 4);
  const GxStatus status = gx::append_message_text(nullptr, GX_OUT_OF_MEMORY, cut.units.data(),
                                                  &cut.position, cut.capacity, &cut.flag);
  EXPECT_EQ(status, GX_TEXT_CUT);
  EXPECT_EQ(cut.flag, 1);
  // Just the upper bound is fixed; how many units of the cut message are kept is left open.
  EXPECT_LE(cut.position, 10);
  EXPECT_EQ(cut.units[10], u'#');

  // With no room at all the call must still fail and set the flag, and the position must stay put.
  Buffer full(4, 4);
  EXPECT_NE(gx::append_message_text(nullptr, GX_OUT_OF_MEMORY, full.units.data(), &full.position,
                                    full.capacity, &full.flag),
            0u);
  EXPECT_EQ(full.position, 4);
  EXPECT_EQ(full.flag, 1);
}

TEST_F(TextBuffer, VariableNameAndLabel) {
  // Value-initialised, so the label is null and the first append falls back to the name.
  gx::VariableNode node{};
  const std::u16string name = u"Age", label = u"Owner's age";
  node.name = name.data();
  node.name_length = 3;
  Buffer b(64);
  EXPECT_EQ(gx::append_var_label_or_name(&node, b.units.data(), &b.position, b.capacity, &b.flag),
            0u);
  EXPECT_EQ(b.text(), u"Age");
  node.label = label.data();
  node.label_length = static_cast<std::int64_t>(label.size());
  EXPECT_EQ(gx::append_var_label_or_name(&node, b.units.data(), &b.position, b.capacity, &b.flag),
            0u);
  // The quote character given is doubled inside the text: "Owner's age" becomes "Owner''s age".
  EXPECT_EQ(gx::append_var_label_or_name_escaped(&node, b.units.data(), &b.position, b.capacity,
                                                 &b.flag, u'\''),
            0u);
  // Takes the name even though a label is now set.
  EXPECT_EQ(gx::append_var_name(&node, b.units.data(), &b.position, b.capacity, &b.flag), 0u);
  EXPECT_EQ(b.text(), u"AgeOwner's ageOwner''s ageAge");
}

TEST_F(TextBuffer, LevelTexts) {
  // The third text needs an explicit length of 3, since a plain literal would end at its NUL.
  // Width 6 then pads the texts with further NULs.
  ClassVariable v({"low", "a'b", std::string("x\0y", 3), "  "}, 6, 6);
  // An inner NUL comes out as a blank ("x y"), the padding at the end is dropped, and a text of
  // blanks becomes empty. Quote 0 means no doubling. Indexes -1 and 4 lie outside the four levels
  // and give "MISSING" with status 0.
  const struct {
    std::int32_t level;
    char quote;
    const char16_t* expected;
  } cases[] = {
      {0, 0, u"low"},    {1, 0, u"a'b"},   {1, '\'', u"a''b"}, {2, 0, u"x y"},
      {3, 0, u""},       {-1, 0, u"MISSING"}, {4, 0, u"MISSING"},
  };
  for (const auto& c : cases) {
    Buffer b(64);
    b.flag = 3;
    EXPECT_EQ(gx::append_level_text_escaped(&v.node, c.level, transcoder_, b.units.data(),
                                            &b.position, b.capacity, &b.flag, c.quote),
              0u);
    EXPECT_EQ(b.text(), std::u16string(c.expected)) << c.level;
    EXPECT_EQ(b.flag, 3);
  }
  // The smaller of the variable's text width and the record's width counts.
  v.node.length = 2;
  Buffer narrow(64);
  EXPECT_EQ(gx::append_level_text(&v.node, 0, transcoder_, narrow.units.data(), &narrow.position,
                                  narrow.capacity, nullptr),
            0u);
  EXPECT_EQ(narrow.text(), u"lo");

  // Without level values the index is appended as an integer.
  ClassVariable plain({"low"}, 4, 4, false);
  // Index 7 is outside the single level, yet it gives "7" and not "MISSING": with a null values
  // pointer the index is printed without a range check.
  Buffer b(64);
  EXPECT_EQ(gx::append_level_text(&plain.node, 7, transcoder_, b.units.data(), &b.position,
                                  b.capacity, &b.flag),
            0u);
  EXPECT_EQ(b.text(), u"7");
  // Nor is an interval variable's record read as levels.
  gx::IntervalLevelRecord stats{{1.0, 2.0, 3.0, 4.0}};
  gx::VariableNode interval{};
  interval.level_kind = gx::LEVEL_KIND_INTERVAL;
  interval.length = 8;
  interval.level_record = &stats;
  EXPECT_EQ(gx::append_level_text(&interval, 3, transcoder_, b.units.data(), &b.position,
                                   b.capacity, &b.flag),
            0u);
  // The same buffer is still in use, so this is the earlier "7" followed by the interval's "3".
  EXPECT_EQ(b.text(), u"73");

  // The node's length is still 2 from the narrow case, hence "lo" behind the id, a blank and a
  // hyphen.
  Buffer ids(64);
  EXPECT_EQ(gx::append_level_id_and_text(&v.node, 0, transcoder_, ids.units.data(), &ids.position,
                                         ids.capacity, nullptr),
            0u);
  EXPECT_EQ(ids.text(), u"0 -lo");
}

TEST_F(TextBuffer, LevelTextStaysInsideItsLocalText) {
  // A width far above 512, and a text made of quotes only: the 8-bit text
  // stops at 512 bytes and the UTF-16 text at 256 units.
  ClassVariable wide({std::string(1000, 'w'), std::string(1000, '\'')}, 1000, 1000);
  // Even 1000 quotes doubled to 2000 would fit this capacity, so the 256 units seen come from the
  // local limit. That cut is silent: the status stays 0.
  Buffer b(2000);
  EXPECT_EQ(gx::append_level_text(&wide.node, 0, transcoder_, b.units.data(), &b.position,
                                  b.capacity, &b.flag),
            0u);
  EXPECT_EQ(b.text(), std::u16string(256, u'w'));
  Buffer q(2000);
  EXPECT_EQ(gx::append_level_text_escaped(&wide.node, 1, transcoder_, q.units.data(),
                                          &q.position, q.capacity, &q.flag, '\''),
            0u);
  EXPECT_EQ(q.text(), std::u16string(256, u'\''));
  // Without a transcoder the bytes are taken one by one.
  Buffer raw(2000);
  EXPECT_EQ(gx::append_level_text(&wide.node, 0, nullptr, raw.units.data(), &raw.position,
                                  raw.capacity, nullptr),
            0u);
  EXPECT_EQ(raw.text(), std::u16string(256, u'w'));
}

TEST_F(TextBuffer, Base62) {
  // Digits run 0-9, then A-Z, then a-z. So 61 is "z", 3843 = 61 * 62 + 61 is "zz", and 3844 = 62 *
  // 62 is "100".
  const struct {
    std::int32_t id;
    const char16_t* text;
  } cases[] = {
      {0, u"0"},       {9, u"9"},   {10, u"A"},    {35, u"Z"},        {36, u"a"},
      {61, u"z"},      {62, u"10"}, {3843, u"zz"}, {3844, u"100"},
      {2147483647, u"2LKcb1"},       {-1, u"4gfFC3"},  // unsigned 4294967295
  };
  for (const auto& c : cases) {
    char16_t buffer[16];
    // Length is purely an output here: it starts at -1 and must end as the text's length.
    // append_base62_id_at below instead continues from the position it is given.
    std::int64_t length = -1;
    EXPECT_EQ(gx::append_base62_id(c.id, buffer, &length, 16, transcoder_), 0u);
    EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), std::u16string(c.text))
        << c.id;
    // The text for -1 stands for 4294967295, which is above the largest 32-bit signed value, so it
    // cannot be read back.
    if (c.id >= 0) {
      std::int32_t value = -1;
      EXPECT_EQ(gx::parse_base62_id(c.text, gx::wide_length(c.text), &value, transcoder_), 0u);
      EXPECT_EQ(value, c.id);
    }
  }
  char16_t small[2];
  std::int64_t length = 0;
  // Three digits into two units are cut, yet the status is 0; the _at variant reports the same
  // situation as full.
  EXPECT_EQ(gx::append_base62_id(3844, small, &length, 2, transcoder_), 0u);
  EXPECT_EQ(length, 2);  // cut at the capacity

  // "100" fills units 1 to 3, leaving one unit. The next id, "10", is cut to its first digit,
  // which gives "1001".
  Buffer b(5, 1);
  EXPECT_EQ(gx::append_base62_id_at(3844, transcoder_, b.units.data(), &b.position, b.capacity,
                                    &b.flag),
            0u);
  EXPECT_EQ(b.text(1), u"100");
  EXPECT_EQ(gx::append_base62_id_at(62, transcoder_, b.units.data(), &b.position, b.capacity,
                                    &b.flag),
            gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(b.text(1), u"1001");
  EXPECT_EQ(b.flag, 1);
}

TEST_F(TextBuffer, ParseBase62RejectsNonDigitsAndOverflow) {
  // Serves both as the start value, to show that the output is written even for an empty text, and
  // as the mark for rows whose value is not checked.
  constexpr std::int32_t kAny = -99;
  // Units are read from last to first, which explains the partial values: "1:" stops at once with
  // 0, while "_z" has already read z as 61. Codes above 'z' give status 1, other non-digits and
  // overflow give 2. "2LKcb2" is one above 2147483647. Leading zeros do not count as overflow,
  // however long the text.
  const struct {
    const char16_t* text;
    GxStatus status;
    std::int32_t value;  // the value read so far
  } cases[] = {
      {u"", 0u, 0},        {u"zz", 0u, 3843},  {u"{1", 1u, 1},  {u"~", 1u, 0},
      {u"\u00e9", 1u, 0},  {u"1:", 2u, 0},      {u"@1", 2u, 1},  {u"[", 2u, 0},
      {u"_z", 2u, 61},     {u"`", 2u, 0},       {u" 1", 2u, 1},  {u"-1", 2u, 1},
      {u"2LKcb1", 0u, 2147483647}, {u"2LKcb2", 2u, kAny}, {u"zzzzzzzz", 2u, kAny},
      {u"0000000000002", 0u, 2},
  };
  for (const auto& c : cases) {
    std::int32_t value = kAny;
    EXPECT_EQ(gx::parse_base62_id(c.text, gx::wide_length(c.text), &value, transcoder_), c.status)
        << host::narrow(c.text);
    if (c.value != kAny) {
      EXPECT_EQ(value, c.value) << host::narrow(c.text);
    }
  }
}

}  // namespace
