// The outline handed to a writer that keeps only its first lines: past them
// every line comes as an empty piece, unmade, and the count of all pieces
// is the count of the whole text's lines, whatever the tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codegen/level_texts.h"
#include "codegen/outline.h"
#include "codegen/status_ids.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"

namespace {

using support::RecordingWriter;

// Keeps the first `kept` lines, then answers CODE_WRITER_FULL to every
// piece; optionally refuses its nth piece with a result of its own.
struct HeadWriter {
  std::size_t kept = 0;
  std::int64_t refuse_at = 0;
  std::vector<std::u16string> lines;  // what it kept
  std::size_t counted = 0;            // pieces past the kept lines
  std::size_t counted_text = 0;       // units in pieces after it answered full
  std::int64_t calls = 0;
  bool full = false;

  static std::int32_t write(const char16_t* text, std::int32_t length, void* data, std::int32_t mode) {
    auto& self = *static_cast<HeadWriter*>(data);
    EXPECT_EQ(mode, WRITE_TEXT);
    if (++self.calls == self.refuse_at) return 0x51;
    if (self.lines.size() < self.kept) {
      self.lines.emplace_back(text, static_cast<std::size_t>(length));
    } else {
      ++self.counted;
      if (self.full) self.counted_text += static_cast<std::size_t>(length);
    }
    self.full = self.lines.size() >= self.kept;
    return self.full ? CODE_WRITER_FULL : 0;
  }
  std::size_t total() const { return lines.size() + counted; }
};

class OutlineCountTest : public codegen_test::CodegenTest {
 protected:
  // The outline of the tree through the writer, with the call's table of
  // level texts and names (as the generate-code operation gives it) or
  // without.
  GxStatus outline(const gx::TreeNode* root, CodeWriter writer, void* data, bool table,
                   std::uint8_t first_kept = 1) {
    gx::LevelTexts texts;
    if (table) {
      EXPECT_EQ(texts.make(root->tree->pool, b_.inputs(), b_.target(), transcoder_), GX_OK);
    }
    made_before_ = host::number_requests().size();
    return gx::write_if_then_else_text(root, b_.inputs(), b_.target(), writer, data, transcoder_, first_kept,
                                       table ? &texts : nullptr, first_level_missing_);
  }

  // The whole text against the head of every length around its ends and
  // the line limit of the terminal: the same status, the same first lines,
  // the same count; past the head no text handed over and, with the table,
  // no number formatted.
  // `unmade` says that every line past the head surely fits (no name near
  // the buffer's size): then with the table no number is formatted past
  // the first line (the one the writer answers first) for a head of none.
  void expect_counted_alike(const gx::TreeNode* root, GxStatus expected = GX_OK, bool unmade = true) {
    for (const bool table : {true, false}) {
      SCOPED_TRACE(table ? "with the table" : "without the table");
      RecordingWriter whole;
      host::clear_number_requests();
      ASSERT_EQ(outline(root, whole.writer(), whole.data(), table), expected);
      const std::vector<std::u16string> lines = whole.lines();
      ASSERT_EQ(lines.size(), whole.pieces.size());
      const std::size_t n = lines.size();
      std::vector<std::size_t> heads{0, 1, 2, 39, 40, 41, 59, 60, 61, n / 2, n - 1, n, n + 1};
      for (const std::size_t kept : heads) {
        if (kept > n + 1) continue;
        SCOPED_TRACE(testing::Message() << "kept " << kept << " of " << n);
        HeadWriter head;
        head.kept = kept;
        host::clear_number_requests();
        EXPECT_EQ(outline(root, &HeadWriter::write, &head, table), expected);
        EXPECT_EQ(head.total(), n);
        ASSERT_EQ(head.lines.size(), std::min(kept, n));
        for (std::size_t i = 0; i < head.lines.size(); ++i) EXPECT_EQ(head.lines[i], lines[i]) << i;
        EXPECT_EQ(head.counted_text, 0u);
        if (table && unmade && kept == 0) {
          EXPECT_LE(host::number_requests().size(), made_before_ + 1);
        }
      }
    }
  }

  std::vector<std::uint8_t> first_level_missing_;
  std::size_t made_before_ = 0;  // numbers formatted before the outline
};

TEST_F(OutlineCountTest, TreesOfOneLeaf) {
  b_.interval_input(u"Age");
  b_.class_target(u"Species", {"setosa", "versicolor"});
  gx::TreeNode* leaf = b_.tree(gx::TARGET_KIND_CLASS, 2);
  leaf->predicted_level = 1;
  expect_counted_alike(leaf);
  b_.interval_target(u"Price");
  gx::TreeNode* mean = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  mean->predicted_mean = 2.25;
  expect_counted_alike(mean);
}

// Random trees of interval and class inputs: splits with and without a
// separate missing-value child, branches without a cut, class splits with
// masked levels, a missing-value child no level leads to, the input's level
// of missing values, and level lists longer than a line; names and levels
// that are no plain words, in UTF-8; a label; class and interval targets.
TEST_F(OutlineCountTest, RandomTreesOfEverySplitKind) {
  const std::int32_t age = b_.interval_input(u"Age");
  const std::int32_t price = b_.interval_input(u"Pr\u00e9cio \u20ac", u"Price in \u20ac");
  const std::int32_t color = b_.class_input(u"Color", {"red", "green", "blue", "caf\xc3\xa9", "a, b", "THEN"});
  std::vector<std::string> many;
  for (int l = 0; l < 1200; ++l) many.push_back("\xe2\x82\xac level " + std::to_string(l));
  const std::int32_t id = b_.class_input(u"Id \u00e9", many);
  first_level_missing_.assign(b_.inputs().size(), 0);
  first_level_missing_[static_cast<std::size_t>(color)] = 1;
  std::mt19937 random(84);
  auto draw = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (const bool interval : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << (interval ? "interval" : "class") << " target, tree " << round);
      if (interval) {
        b_.interval_target(u"Yield \u00e9");
      } else {
        b_.class_target(u"Species", {"setosa", "vers icolor", "\xe2\x82\xac"}, u"The species");
      }
      gx::TreeNode* root = b_.tree(interval ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS, 3);
      std::vector<gx::TreeNode*> leaves{root};
      const int splits = round < 2 ? 8 + 10 * round : 150;
      for (int s = 0; s < splits && !leaves.empty(); ++s) {
        const std::size_t at = static_cast<std::size_t>(draw(static_cast<int>(leaves.size())));
        gx::TreeNode* leaf = leaves[at];
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(at));
        gx::TreeNode* split = nullptr;
        switch (draw(4)) {
          case 0:
            split = b_.split_interval(leaf, age, {draw(100) * 0.37 - 10});
            break;
          case 1:
            split = draw(3) == 0 ? b_.split_interval(leaf, price, {}, true)
                                 : b_.split_interval(leaf, price, {1.5, 1e10 / (1 + draw(7))}, draw(2) == 0,
                                                     draw(2) == 0 ? draw(3) : -1);
            break;
          case 2: {
            std::vector<std::uint8_t> map;
            for (int l = 0; l < 6; ++l) map.push_back(static_cast<std::uint8_t>(draw(4) == 0 ? 255 : draw(3)));
            split = b_.split_nominal(leaf, color, 3, map, draw(2) == 0 ? draw(3) : -1);
            break;
          }
          default: {
            std::vector<std::uint8_t> map;
            for (std::size_t l = 0; l < many.size(); ++l) map.push_back(static_cast<std::uint8_t>(draw(2)));
            split = b_.split_nominal(leaf, id, 2, map);
            break;
          }
        }
        ASSERT_NE(split, nullptr);
        for (std::uint32_t c = 0; c < split->child_count; ++c) {
          gx::TreeNode* child = b_.child(split, static_cast<std::int32_t>(c));
          child->predicted_level = draw(3);
          child->predicted_mean = draw(5) == 0 ? gx::kMissing : draw(1000) / 7.0 - 50;
          leaves.push_back(child);
        }
      }
      expect_counted_alike(root->tree->root);  // the first split took the root's place
    }
  }
}

// A target whose first level is dropped (the leaves' levels read one
// further on): the texts move, the count does not.
TEST_F(OutlineCountTest, DroppedFirstLevel) {
  const std::int32_t age = b_.interval_input(u"Age");
  b_.class_target(u"Species", {"setosa", "versicolor", "virginica"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
  gx::TreeNode* split = b_.split_interval(root, age, {30, 40});
  for (std::int32_t c = 0; c < 3; ++c) b_.child(split, c)->predicted_level = c % 2;
  for (const std::size_t kept : {0u, 1u, 4u}) {
    RecordingWriter whole;
    ASSERT_EQ(outline(split, whole.writer(), whole.data(), true, 0), GX_OK);
    HeadWriter head;
    head.kept = kept;
    ASSERT_EQ(outline(split, &HeadWriter::write, &head, true, 0), GX_OK);
    EXPECT_EQ(head.total(), whole.pieces.size());
  }
}

// A line past the buffer fails alike whether its text would be kept or
// only counted: the lines before it counted, nothing after it. Names near
// the limit that still fit are counted as the made lines are.
TEST_F(OutlineCountTest, ALineOverTheBufferFailsAlikePastTheHead) {
  const std::int32_t age = b_.interval_input(u"Age");
  const std::int32_t near = b_.interval_input(std::u16string(4000, u'N'));
  const std::int32_t wide = b_.interval_input(std::u16string(5000, u'W'));
  b_.class_target(u"Species", {"setosa", "versicolor"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, age, {30});
  gx::TreeNode* fits = b_.split_interval(b_.child(split, 0), near, {1});
  b_.child(fits, 0)->predicted_level = 0;
  b_.child(fits, 1)->predicted_level = 0;
  b_.split_interval(b_.child(split, 1), wide, {1});
  expect_counted_alike(split, gx::TEXT_BUFFER_FULL, false);
  // A leaf whose level and the target's name pass the buffer together
  // (3,100 units and a level of control characters, each escaped in 4,
  // over 1,000 units), after one whose do not ("setosa").
  b_.class_target(std::u16string(3100, u'T'), {"setosa", std::string(500, '\x01')});
  gx::TreeNode* leaves = b_.split_interval(b_.tree(gx::TARGET_KIND_CLASS, 2), age, {30});
  b_.child(leaves, 0)->predicted_level = 0;
  b_.child(leaves, 1)->predicted_level = 1;
  expect_counted_alike(leaves, gx::TEXT_BUFFER_FULL, false);
}

// A refusal of the writer past the head stops the outline with its result
// at once, as before the head.
TEST_F(OutlineCountTest, AWriterStopPastTheHeadEndsTheOutline) {
  const std::int32_t age = b_.interval_input(u"Age");
  b_.class_target(u"Species", {"setosa", "versicolor"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* node = root;
  for (int depth = 0; depth < 20; ++depth) node = b_.child(b_.split_interval(node, age, {1.0 * depth}), 1);
  for (const std::int64_t n : {1, 2, 5, 30, 61}) {
    HeadWriter head;
    head.kept = 2;
    head.refuse_at = n;
    EXPECT_EQ(outline(root->tree->root, &HeadWriter::write, &head, true), 0x51u);
    EXPECT_EQ(head.calls, n);
  }
}

}  // namespace
