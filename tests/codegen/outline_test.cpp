// The IF/THEN/ELSE outline of a tree.
#include "codegen/outline.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "codegen/status_ids.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"

namespace {

using support::RecordingWriter;

class OutlineTest : public codegen_test::CodegenTest {
 protected:
  void SetUp() override {
    CodegenTest::SetUp();
    age_ = b_.interval_input(u"Age");
    color_ = b_.class_input(u"Color", {"red", "green", "blue"});
    b_.class_target(u"Species", {"setosa", "versicolor", "virginica"});
  }
  GxStatus outline(const gx::TreeNode* root, RecordingWriter& w, std::uint8_t first_kept = 1,
                   std::span<const std::uint8_t> first_level_missing = {}) {
    return gx::write_if_then_else_text(root, b_.inputs(), b_.target(), w.writer(), w.data(),
                                       transcoder_, first_kept, nullptr, first_level_missing);
  }
  static std::vector<std::u16string> texts(const RecordingWriter& w) {
    std::vector<std::u16string> out;
    for (const auto& p : w.pieces) {
      EXPECT_EQ(p.mode, WRITE_TEXT);
      out.push_back(p.text);
    }
    return out;
  }
  std::int32_t age_ = 0;
  std::int32_t color_ = 0;
};

TEST_F(OutlineTest, Example) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* age = b_.split_interval(root, age_, {30});
  gx::TreeNode* color = b_.split_nominal(b_.child(age, 0), color_, 2, {0, 1, 0});
  b_.child(color, 0)->predicted_level = 0;
  b_.child(color, 1)->predicted_level = 1;
  b_.child(age, 1)->predicted_level = 2;
  RecordingWriter w;
  ASSERT_EQ(outline(age, w), GX_OK);
  // red and blue lead to child 0: one branch, its subtree once; the value
  // 30 itself goes to the upper child, hence "<".
  const std::vector<std::u16string> expected = {
      u"IF Age < 30 THEN ",
      u"    IF Color = red, blue THEN ",
      u"        Species = setosa",
      u"    ELSE",
      u"        Species = versicolor",
      u"ELSE",
      u"    Species = virginica",
  };
  EXPECT_EQ(texts(w), expected);
}

// Level texts "L0000", "L0001", ... of a class input with n levels.
std::vector<std::string> numbered_levels(std::int32_t n, const char* prefix = "L") {
  std::vector<std::string> out;
  for (std::int32_t l = 0; l < n; ++l) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%04d", prefix, l);
    out.emplace_back(text);
  }
  return out;
}

// A level list past the line's room goes on in further lines indented like
// its branch line: every line within the limit, each but the last ending
// in a comma, the levels in order and each once.
TEST_F(OutlineTest, ALongLevelListGoesOnInFurtherLines) {
  const std::vector<std::string> levels = numbered_levels(1500, "level");
  const std::int32_t id = b_.class_input(u"Id", levels);
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* age = b_.split_interval(root, age_, {30});
  std::vector<std::uint8_t> map;
  for (std::size_t l = 0; l < levels.size(); ++l) map.push_back(static_cast<std::uint8_t>(l % 2));
  b_.split_nominal(b_.child(age, 1), id, 2, map);
  RecordingWriter w;
  ASSERT_EQ(outline(age, w), GX_OK);
  const std::vector<std::u16string> lines = texts(w);
  for (const std::u16string& line : lines) EXPECT_LE(line.size(), 4096u);
  // IF Age, its leaf, ELSE, then the first branch of Id over lines.
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[2], u"ELSE");
  const std::u16string head = u"    IF Id = ";
  ASSERT_EQ(lines[3].substr(0, head.size()), head);
  std::u16string listed = lines[3].substr(head.size());
  std::size_t k = 4;
  for (; !listed.ends_with(u" THEN "); ++k) {
    ASSERT_LT(k, lines.size());
    EXPECT_TRUE(listed.ends_with(u",")) << k;
    ASSERT_EQ(lines[k].substr(0, 4), u"    ") << k;
    ASSERT_NE(lines[k][4], u' ') << k;
    listed += u" " + lines[k].substr(4);
  }
  EXPECT_GE(k, 6u) << "750 levels of 9 characters take three lines at least";
  std::u16string expected;
  for (std::size_t l = 0; l < levels.size(); l += 2) {
    expected += (l == 0 ? u"" : u", ") + host::widen(levels[l]);
  }
  EXPECT_EQ(listed, expected + u" THEN ");
  ASSERT_EQ(lines.size(), k + 3);
  EXPECT_EQ(lines[k], u"        Species = setosa");
  EXPECT_EQ(lines[k + 1], u"    ELSE");
}

// The outline of a tree grown on one 2000-level input to depth 3, each
// split sending half of the levels that reach it to each child: one branch
// line per node but the root, one line per leaf and one masked line per
// split below the root. Before the levels were grouped, every level wrote
// its subtree again (about 10^6 lines here).
TEST_F(OutlineTest, TheOutlineGrowsWithTheTreeNotWithTheLevels) {
  constexpr std::int32_t kLevels = 2000;
  const std::int32_t id = b_.class_input(u"Id", numbered_levels(kLevels));
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  // Each leaf with the low bits that the levels reaching it share.
  std::vector<std::pair<gx::TreeNode*, std::int32_t>> leaves = {{root, 0}};
  std::int32_t nodes = 1;
  for (std::int32_t depth = 0; depth < 3; ++depth) {
    std::vector<std::pair<gx::TreeNode*, std::int32_t>> next;
    for (const auto& [leaf, bits] : leaves) {
      std::vector<std::uint8_t> map;
      for (std::int32_t l = 0; l < kLevels; ++l) {
        const bool reaches = (l & ((1 << depth) - 1)) == bits;
        map.push_back(reaches ? static_cast<std::uint8_t>((l >> depth) & 1) : 255);
      }
      gx::TreeNode* split = b_.split_nominal(leaf, id, 2, map);
      ASSERT_NE(split, nullptr);
      next.emplace_back(b_.child(split, 0), bits);
      next.emplace_back(b_.child(split, 1), bits | (1 << depth));
      nodes += 2;
    }
    leaves = next;
  }
  RecordingWriter w;
  ASSERT_EQ(outline(root->tree->root, w), GX_OK);
  const std::int32_t splits = nodes - static_cast<std::int32_t>(leaves.size());
  std::int32_t branch_or_leaf = 0, masked = 0, continued = 0;
  for (const std::u16string& line : texts(w)) {
    EXPECT_LE(line.size(), 4096u);
    const std::u16string text = line.substr(line.find_first_not_of(u' '));
    if (text.starts_with(u"IF ") || text.starts_with(u"ELSE") || text.starts_with(u"Species")) {
      ++branch_or_leaf;
      masked += text.ends_with(u"[Masked]") ? 1 : 0;
    } else {
      ++continued;  // a level list's further line
    }
  }
  EXPECT_EQ(masked, splits - 1);
  EXPECT_EQ(branch_or_leaf, (nodes - 1) + static_cast<std::int32_t>(leaves.size()) + masked);
  EXPECT_GT(continued, 0);
  EXPECT_LT(continued, 2 * (nodes - 1));
}

TEST_F(OutlineTest, SingleLeafAndDroppedFirstLevel) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  root->predicted_level = 1;
  RecordingWriter w;
  ASSERT_EQ(outline(root, w, 0), GX_OK);
  EXPECT_EQ(texts(w), std::vector<std::u16string>{u"Species = virginica"});
  RecordingWriter none;
  EXPECT_EQ(outline(nullptr, none), GX_OK);
  EXPECT_TRUE(none.pieces.empty());
}

TEST_F(OutlineTest, IndentationStopsAtTheTenthLevel) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* node = root;
  for (int depth = 0; depth < 12; ++depth) {
    node = b_.child(b_.split_interval(node, age_, {static_cast<double>(depth)}), 0);
  }
  RecordingWriter w;
  ASSERT_EQ(outline(root->tree->root, w), GX_OK);
  // The chain's first branch lines, then its leaf, then the ELSE lines back
  // up; every line's indentation is 4 blanks a level, at most 40.
  const auto lines = texts(w);
  ASSERT_EQ(lines.size(), 12u + 1 + 2 * 12);
  for (int depth = 0; depth <= 12; ++depth) {
    const std::size_t blanks = static_cast<std::size_t>(4 * std::min(depth, 10));
    const std::u16string& line = lines[static_cast<std::size_t>(depth)];
    EXPECT_EQ(line.find_first_not_of(u' '), blanks) << depth;
  }
  EXPECT_EQ(lines[12], std::u16string(40, u' ') + u"Species = setosa");
  EXPECT_EQ(lines[13], std::u16string(40, u' ') + u"ELSE");
  EXPECT_EQ(lines.back(), u"    Species = setosa");
}

TEST_F(OutlineTest, MaskedLevelsAndTheMissingValueChild) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split = b_.split_nominal(root, color_, 2, {255, 254, 0}, 1);
  b_.child(split, 0)->predicted_level = 0;
  b_.child(split, 1)->predicted_level = 2;
  RecordingWriter w;
  ASSERT_EQ(outline(split, w), GX_OK);
  // Children in order (blue to child 0, green by the missing-value child to
  // child 1, which takes the missing values too), then the masked levels as
  // the last branch.
  const std::vector<std::u16string> expected = {
      u"IF Color = blue THEN ",
      u"    Species = setosa",
      u"ELSE IF Color = green or MISSING THEN ",
      u"    Species = virginica",
      u"ELSE [Masked]",
  };
  EXPECT_EQ(texts(w), expected);
  // A map shorter than the level list: the levels past it go to no child;
  // child 0 takes no level and has no branch.
  gx::TreeNode* short_map = b_.split_nominal(b_.tree(gx::TARGET_KIND_CLASS, 3), color_, 2, {1});
  RecordingWriter s;
  ASSERT_EQ(outline(short_map, s), GX_OK);
  const std::vector<std::u16string> expected_short = {
      u"IF Color = red THEN ", u"    Species = setosa", u"ELSE [Masked]"};
  EXPECT_EQ(texts(s), expected_short);
}

// Every branch line has one reading: a level that is not a plain word
// (a comma, a quote, a parenthesis, a blank at either end, empty, or one
// of the outline's own words) is quoted with its quotes doubled; the branch
// that takes the missing values says so; the input's level of missing
// values (level 0, marked) goes with them, never among the masked levels.
TEST_F(OutlineTest, QuotedLevelsAndTheMissingValueBranch) {
  const std::int32_t lev = b_.class_input(
      u"Lev", {"", "a, b", "a,b", "THEN", "[Masked]", "MISSING", "it's", "x then y", "(x)",
               "plain", "North East", "-1", "caf\xc3\xa9", "zz"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split =
      b_.split_nominal(root, lev, 2, {255, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 255}, 1);
  gx::TreeNode* age = b_.split_interval(b_.child(split, 0), age_, {30}, false, 0);
  b_.child(age, 0)->predicted_level = 0;
  b_.child(age, 1)->predicted_level = 1;
  // Color: child 2 takes the missing values and no level.
  gx::TreeNode* color = b_.split_nominal(b_.child(split, 1), color_, 3, {0, 255, 1}, 2);
  for (std::int32_t c = 0; c < 3; ++c) b_.child(color, c)->predicted_level = 2;
  std::vector<std::uint8_t> first_level_missing(b_.inputs().size(), 0);
  first_level_missing[static_cast<std::size_t>(lev)] = 1;
  RecordingWriter w;
  ASSERT_EQ(outline(split, w, 1, first_level_missing), GX_OK);
  const std::vector<std::u16string> expected = {
      u"IF Lev = 'a, b', 'a,b', 'THEN', '[Masked]', 'MISSING', 'it''s', 'x then y', '(x)' THEN ",
      u"    IF Age < 30 or MISSING THEN ",
      u"        Species = setosa",
      u"    ELSE",
      u"        Species = versicolor",
      u"ELSE IF Lev = plain, North East, -1, caf\u00e9 or MISSING THEN ",
      u"    IF Color = red THEN ",
      u"        Species = virginica",
      u"    ELSE IF Color = blue THEN ",
      u"        Species = virginica",
      u"    ELSE IF MISSING(Color) THEN ",
      u"        Species = virginica",
      u"    ELSE [Masked]",
      u"ELSE [Masked]",
  };
  EXPECT_EQ(texts(w), expected);
}

// The readable form of a level: the text itself for a plain word, else
// the text quoted with its quotes doubled.
TEST(PlainWord, WhatNeedsQuotes) {
  const struct {
    std::u16string text;
    bool plain;
  } cases[] = {
      {u"a", true},           {u"North East", true}, {u"-1", true},
      {u"caf\u00e9", true},   {u"R on L", true},     {u"x-y_z.1", true},
      {u"", false},           {u" a", false},        {u"a ", false},
      {u"a, b", false},       {u"a,b", false},       {u"it's", false},
      {u"say \"hi\"", false}, {u"(x)", false},       {u"THEN", false},
      {u"then", false},       {u"x Then y", false},  {u"[Masked]", false},
      {u"[masked]", false},   {u"MISSING", false},   {u"or", false},
      {u"=", false},          {u"<=", false},        {u"a\tb", false},
      {u"\ta", false},        {u"a = b", false},     {u"ELSEWHERE", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gx::is_plain_word(c.text), c.plain) << host::narrow(c.text);
  }
}

// The one quoting rule of levels and variables: a plain word as it is;
// any other text quoted, its quotes and backslashes doubled and its
// control characters escaped, so that the form holds no line break; a
// form that does not fit keeps what fit and says so.
TEST(PlainWord, ReadableForms) {
  const struct {
    std::u16string text;
    std::u16string form;
  } cases[] = {
      {u"plain", u"plain"},
      {u"a\\b", u"a\\b"},
      {u"visits, last yr", u"'visits, last yr'"},
      {u"say \"hi\"", u"'say \"hi\"'"},
      {u"it's", u"'it''s'"},
      {u"age ", u"'age '"},
      {u" age", u"' age'"},
      {u"lwt < 120", u"'lwt < 120'"},
      {u"THEN", u"'THEN'"},
      {u"", u"''"},
      {u"two\nlines", u"'two\\nlines'"},
      {u"a\r\n, b\\n", u"'a\\r\\n, b\\\\n'"},
      {u"tab\there", u"'tab\\there'"},
      {u"bell\x07", u"'bell\\x07'"},
      {u"next\u0085line", u"'next\\x85line'"},
      {u"para\u2029graph", u"'para\\u2029graph'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::narrow(c.text));
    std::u16string buffer(64, u'#');
    std::int64_t position = 0;
    std::uint8_t truncated = 0;
    EXPECT_EQ(gx::append_readable(c.text, buffer.data(), &position, 64, &truncated), GX_OK);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(position)), c.form);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(c.form.find_first_of(u"\n\r\u0085\u2028\u2029"), std::u16string::npos);
  }
  std::u16string small(6, u'#');
  std::int64_t position = 0;
  std::uint8_t truncated = 0;
  EXPECT_EQ(gx::append_readable(u"it's long", small.data(), &position, 6, &truncated), gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(small, u"'it''s");
  EXPECT_EQ(truncated, 1);
}

// Variables whose names are no plain words are quoted as levels are, in
// every branch line and leaf line; a level that holds a line break stays
// on its line.
TEST_F(OutlineTest, NamesThatAreNoPlainWordsAreQuoted) {
  const std::int32_t weight = b_.interval_input(u"lwt < 120");
  const std::int32_t visits = b_.class_input(u"visits, last yr", {"none", "two\nor more"});
  b_.class_target(u"THEN", {"x", "y"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, weight, {114}, false, 1);
  b_.split_nominal(b_.child(split, 0), visits, 2, {1, 0}, 0);
  RecordingWriter w;
  ASSERT_EQ(outline(split, w), GX_OK);
  const std::vector<std::u16string> expected = {
      u"IF 'lwt < 120' < 114 THEN ",
      u"    IF 'visits, last yr' = 'two\\nor more' or MISSING THEN ",
      u"        'THEN' = x",
      u"    ELSE",
      u"        'THEN' = x",
      u"ELSE or MISSING",
      u"    'THEN' = x",
  };
  EXPECT_EQ(texts(w), expected);
}

TEST_F(OutlineTest, LabelsBeforeNames) {
  const std::int32_t rank = b_.interval_input(u"Rank", u"Rank in class");
  const std::int32_t kind = b_.class_input(u"Kind", {"a", "b"}, u"Kind of thing");
  b_.class_target(u"Species", {"x", "y"}, u"The species");
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, rank, {2.5});
  b_.split_nominal(b_.child(split, 1), kind, 2, {1, 0});
  RecordingWriter w;
  ASSERT_EQ(outline(split, w), GX_OK);
  const std::vector<std::u16string> expected = {
      u"IF 'Rank in class' < 2.5 THEN ",
      u"    The species = x",
      u"ELSE",
      u"    IF 'Kind of thing' = b THEN ",
      u"        The species = x",
      u"    ELSE",
      u"        The species = x",
  };
  EXPECT_EQ(texts(w), expected);
}

TEST_F(OutlineTest, IntervalTargetLeavesAndBranchesWithoutACut) {
  b_.interval_target(u"Price");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  gx::TreeNode* split = b_.split_interval(root, age_, {30}, true);  // a separate missing child
  b_.child(split, 0)->predicted_mean = 1.5;
  b_.child(split, 1)->predicted_mean = 2.25;
  b_.child(split, 2)->predicted_mean = gx::kMissing;
  gx::TreeNode* bare = b_.split_interval(b_.tree(gx::TARGET_KIND_INTERVAL, 4), age_, {}, true);
  host::clear_number_requests();
  RecordingWriter w;
  ASSERT_EQ(outline(split, w), GX_OK);
  ASSERT_EQ(outline(bare, w), GX_OK);
  // The last branch, the separate missing-value child, says that it takes
  // the missing values.
  const std::vector<std::u16string> expected = {
      u"IF Age < 30 THEN ",
      u"    1.5",
      u"ELSE IF NOT MISSING(Age) THEN ",
      u"    2.25",
      u"ELSE or MISSING",
      u"    MISSING",
      u"IF NOT MISSING(Age) THEN ",
      u"    0",
      u"ELSE or MISSING",
      u"    0",
  };
  EXPECT_EQ(texts(w), expected);
  // Cuts and means in full; a missing mean as the host writes it.
  for (const host::NumberRequest& n : host::number_requests()) {
    EXPECT_EQ(n.width, gx::is_missing(n.value) ? 8 : gx::kExactNumberWidth) << n.value;
  }
}

TEST_F(OutlineTest, ALineOverTheBufferStopsTheOutline) {
  const std::int32_t wide = b_.interval_input(std::u16string(5000, u'W'));
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  b_.split_interval(b_.child(split, 0), wide, {1});
  RecordingWriter w;
  EXPECT_EQ(outline(split, w), gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(texts(w), std::vector<std::u16string>{u"IF Age < 30 THEN "});
}

TEST_F(OutlineTest, AWriterStopEndsTheOutline) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* age = b_.split_interval(root, age_, {30});
  b_.split_nominal(b_.child(age, 0), color_, 2, {0, 1, 0});
  RecordingWriter all;
  ASSERT_EQ(outline(age, all), GX_OK);
  ASSERT_EQ(all.calls, 7);
  for (std::int64_t n = 1; n <= 7; ++n) {
    RecordingWriter w;
    w.refuse_at(n, 0x51);
    EXPECT_EQ(outline(age, w), 0x51u);
    EXPECT_EQ(w.calls, n);
  }
}

TEST_F(OutlineTest, NominalSplitWithoutLevelRecord) {
  const std::int32_t plain = b_.class_input_without_record(u"Plain");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  b_.split_nominal(b_.child(split, 1), plain, 2, {0, 1});
  RecordingWriter w;
  EXPECT_EQ(outline(split, w), gx::ST_NO_LEVEL_TEXTS);
  EXPECT_EQ(w.pieces.size(), 3u);  // the lines before the split
}

TEST_F(OutlineTest, ADeepChainNeedsNoDeepStack) {
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* node = root;
  constexpr int kDepth = 5000;
  for (int depth = 0; depth < kDepth; ++depth) {
    gx::TreeNode* split = b_.split_interval(node, age_, {static_cast<double>(depth)});
    ASSERT_NE(split, nullptr);
    node = b_.child(split, depth % 2);
  }
  RecordingWriter w;
  ASSERT_EQ(outline(root->tree->root, w), GX_OK);
  EXPECT_EQ(w.pieces.size(), static_cast<std::size_t>(3 * kDepth + 1));
  // A failing pool for the walk's frames past its own room is reported.
  host::faults().alloc.arm(1, "regtree pool");
  RecordingWriter failing;
  EXPECT_EQ(outline(root->tree->root, failing), GX_OUT_OF_MEMORY);
}

}  // namespace
