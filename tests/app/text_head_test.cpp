// The outline's head as the terminal gets it: the first lines of the text
// made by the outline's line rules, and the count of all its lines, against
// the whole text those rules make.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/code_text.h"
#include "host/code_text.h"
#include "platform/sinks.h"

namespace {

struct Piece {
  std::u16string text;
  std::int32_t mode;
};

// The first `lines` lines of a text, each with its line break.
std::string head_lines(const std::string& text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines && end < text.size(); ++i) {
    end = std::min(text.find('\n', end), text.size()) + 1;
  }
  return text.substr(0, std::min(end, text.size()));
}

// Pieces of a line, a condition's start continued by its condition, an empty
// whole line, line breaks inside a piece, a text left open at the end, and
// a pair of surrogates split over two pieces: each cut at every kept count.
TEST(TextHead, KeepsTheFirstLinesAndCountsThemAll) {
  std::vector<Piece> pieces;
  for (int i = 0; i < 30; ++i) {
    pieces.push_back({u"IF x < " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)), WRITE_CONDITION_START});
    pieces.push_back({u" THEN", WRITE_NEAR_NAME});
    pieces.push_back({u"    c = 1", WRITE_TEXT});
    if (i % 7 == 0) pieces.push_back({u"", WRITE_TEXT});
    if (i % 5 == 0) pieces.push_back({u"a\nb\n", WRITE_TEXT});
    if (i % 9 == 0) {
      pieces.push_back({std::u16string(1, u'\xD83D'), WRITE_CONDITION_START});
      pieces.push_back({std::u16string(1, u'\xDE00'), WRITE_NAME});
    }
  }
  pieces.push_back({u"ELSE", WRITE_CONDITION_START});
  host::CodeText whole(host::CodeLineRules::Rules);
  for (const Piece& p : pieces) {
    ASSERT_EQ(host::CodeText::write(p.text.data(), static_cast<std::int32_t>(p.text.size()), whole.data(), p.mode), 0);
  }
  const std::string text = whole.utf8();
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{40},
                                 std::size_t{60}, lines - 1, lines, lines + 1}) {
    SCOPED_TRACE(kept);
    app::TextHead head(kept);
    // It asks for no more text once it holds the kept lines, and counts
    // whatever it is still given (a grid's client hands over every piece).
    bool full = false;
    for (const Piece& p : pieces) {
      const std::int32_t answer =
          app::TextHead::write(p.text.data(), static_cast<std::int32_t>(p.text.size()), &head, p.mode);
      ASSERT_EQ(answer, full ? CODE_WRITER_FULL : answer);
      ASSERT_TRUE(answer == 0 || answer == CODE_WRITER_FULL) << answer;
      full = answer == CODE_WRITER_FULL;
    }
    // The text's last line is left open: it ends `lines - 1` lines.
    EXPECT_EQ(full, kept < lines);
    EXPECT_EQ(head.lines(), lines);
    const std::string shown = head.utf8();
    EXPECT_EQ(head_lines(shown, kept), head_lines(text, kept));
    EXPECT_EQ(shown.size() < text.size(), kept < lines);
  }
}

// Past the kept lines each empty whole-line piece, as the outline hands
// them over then, counts one line.
TEST(TextHead, CountsEmptyLinesPastTheKeptOnes) {
  app::TextHead head(2);
  const std::u16string line = u"IF a < 1 THEN ";
  EXPECT_EQ(app::TextHead::write(line.data(), 14, &head, WRITE_TEXT), 0);
  EXPECT_EQ(app::TextHead::write(line.data(), 14, &head, WRITE_TEXT), CODE_WRITER_FULL);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app::TextHead::write(line.data(), 0, &head, WRITE_TEXT), CODE_WRITER_FULL);
  EXPECT_EQ(head.lines(), 7u);
  EXPECT_EQ(head.utf8(), "IF a < 1 THEN \nIF a < 1 THEN \n");
}

// An empty text has no lines; a text without a line break has one.
TEST(TextHead, CountsAnOpenLastLine) {
  app::TextHead empty(60);
  EXPECT_EQ(empty.lines(), 0u);
  EXPECT_EQ(empty.utf8(), "");
  app::TextHead open(60);
  const std::u16string piece = u"IF a";
  ASSERT_EQ(app::TextHead::write(piece.data(), 4, &open, WRITE_CONDITION_START), 0);
  EXPECT_EQ(open.lines(), 1u);
  EXPECT_EQ(open.utf8(), "IF a\n");
}

}  // namespace
