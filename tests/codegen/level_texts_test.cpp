// The level texts made once per call of the code writers: each form equals
// the text made one level at a time, a failed allocation leaves nothing,
// and every writer gives the same pieces with the table as without it.
#include "codegen/level_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/generate.h"
#include "codegen/outline.h"
#include "codegen/scoring_code.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"

namespace {

using support::RecordingWriter;

// A request for one kind of text of the builder's trees, into the writer.
gx::CodeRequest code_request(const std::vector<gx::TreeHeader*>& trees, support::TreeBuilder& b,
                             Transcoder* transcoder, RecordingWriter& w, std::int32_t kind,
                             std::uint8_t kept = 1) {
  gx::CodeRequest r;
  r.trees = trees;
  r.inputs = b.inputs();
  r.target = b.target();
  r.code_kind = kind;
  r.writer = w.writer();
  r.writer_data = w.data();
  r.transcoder = transcoder;
  r.first_level_kept = kept;
  return r;
}

class LevelTextsTest : public codegen_test::CodegenTest {
 protected:
  // Levels with a quote, trailing blanks, a non-ASCII letter, only quotes
  // and no text at all; an interval input between two class inputs.
  void SetUp() override {
    CodegenTest::SetUp();
    color_ = b_.class_input(u"Color", {"red", "it's", "b c   ", "caf\xc3\xa9", "''", ""});
    age_ = b_.interval_input(u"Age");
    shade_ = b_.class_input(u"Shade", {"dark", "O'Neil's", "light"});
    b_.class_target(u"Response", {"yes", "n'o", "maybe"});
  }

  std::u16string made_one_by_one(const gx::VariableNode* v, std::int32_t level, char quote) {
    char16_t text[1200];
    std::int64_t length = 0;
    gx::append_level_text_escaped(v, level, transcoder_, text, &length, 1200, nullptr, quote);
    return {text, static_cast<std::size_t>(length)};
  }

  // A tree over both class inputs and Age, with surrogate rules that list
  // levels too.
  gx::TreeNode* tree() {
    gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 3);
    gx::TreeNode* split = b_.split_nominal(root, color_, 2, {0, 1, 1, 0, 1, 0}, 1);
    b_.nominal_surrogate(split, shade_, {1, 0, 1});
    gx::TreeNode* left = b_.split_nominal(split->children[0], shade_, 3, {2, 1, 0}, 0);
    b_.nominal_surrogate(left, color_, {0, 1, 2, 0, 1, 2});
    b_.split_interval(split->children[1], age_, {30.5});
    gx::TreeNode* top = split->tree->root;
    gx::for_each_leaf(top, this, [](gx::TreeNode* leaf, void* data) {
      auto* self = static_cast<LevelTextsTest*>(data);
      self->b_.counts(leaf, {3, 1, 2});
      leaf->predicted_level = 2;  // with first_level_kept 0 past the last level
      return 0;
    });
    return top;
  }

  std::int32_t color_ = 0, age_ = 0, shade_ = 0;
};

TEST_F(LevelTextsTest, FormsEqualTheTextsMadeOneByOne) {
  gx::TreeNode* root = b_.tree();
  gx::LevelTexts texts;
  ASSERT_EQ(texts.make(root->tree->pool, b_.inputs(), b_.target(), transcoder_), GX_OK);
  const std::int32_t target = static_cast<std::int32_t>(b_.inputs().size());
  EXPECT_EQ(texts.target_slot(), target);
  for (const std::int32_t slot : {color_, shade_, target}) {
    const gx::VariableNode* v = slot == target ? b_.target() : b_.input(slot);
    const auto* record = static_cast<const gx::LevelRecord*>(v->level_record);
    for (std::int32_t level = 0; level < record->level_count; ++level) {
      SCOPED_TRACE(std::to_string(slot) + "/" + std::to_string(level));
      ASSERT_NE(texts.plain(slot, level).data(), nullptr);
      EXPECT_EQ(texts.plain(slot, level), made_one_by_one(v, level, 0));
      const std::u16string escaped = made_one_by_one(v, level, '\'');
      EXPECT_EQ(texts.escaped(slot, level), escaped);
      EXPECT_EQ(texts.quoted(slot, level), u"'" + escaped + u"'");
    }
  }
  EXPECT_EQ(texts.plain(color_, 2), u"b c");
  EXPECT_EQ(texts.quoted(shade_, 1), u"'O''Neil''s'");
  EXPECT_EQ(texts.quoted(color_, 5), u"''");
  // A run of neighbouring levels in the code style's list form: the quoted
  // forms joined by commas, none outside the run.
  const gx::LevelTexts::Row colors = texts.row(color_);
  EXPECT_EQ(colors.quoted_run(1, 1), u"'it''s'");
  EXPECT_EQ(colors.quoted_run(0, 2), u"'red','it''s','b c'");
  EXPECT_EQ(colors.quoted_run(3, 5), u"'caf\u00e9','''''',''");
  EXPECT_EQ(colors.quoted_run(2, 1).data(), nullptr);
  EXPECT_EQ(colors.quoted_run(-1, 0).data(), nullptr);
  EXPECT_EQ(colors.quoted_run(4, 6).data(), nullptr);
  EXPECT_EQ(texts.row(age_).quoted_run(0, 0).data(), nullptr);
  // What the table does not hold: an interval input, levels and slots
  // outside it.
  EXPECT_EQ(texts.plain(age_, 0).data(), nullptr);
  EXPECT_EQ(texts.quoted(color_, -1).data(), nullptr);
  EXPECT_EQ(texts.quoted(color_, 6).data(), nullptr);
  EXPECT_EQ(texts.plain(target, 3).data(), nullptr);
  EXPECT_EQ(texts.plain(-1, 0).data(), nullptr);
  EXPECT_EQ(texts.plain(target + 1, 0).data(), nullptr);
  // An empty table answers nothing.
  gx::LevelTexts empty;
  EXPECT_EQ(empty.quoted(color_, 0).data(), nullptr);
  EXPECT_EQ(empty.make(nullptr, b_.inputs(), b_.target(), transcoder_), GX_OK);
  EXPECT_EQ(empty.quoted(color_, 0).data(), nullptr);
}

TEST_F(LevelTextsTest, FailedAllocationLeavesNothing) {
  gx::TreeNode* root = b_.tree();
  MemoryPool* pool = root->tree->pool;
  const auto blocks = host::pool_stats(pool).live_blocks;
  bool made = false;
  for (std::int64_t n = 1; !made && n < 20; ++n) {
    SCOPED_TRACE(n);
    gx::LevelTexts texts;
    host::faults().alloc.arm(n, "regtree pool");
    const GxStatus s = texts.make(pool, b_.inputs(), b_.target(), transcoder_);
    host::reset_faults();
    made = s == GX_OK;
    if (!made) {
      EXPECT_EQ(s, GX_OUT_OF_MEMORY);
      EXPECT_EQ(texts.quoted(color_, 0).data(), nullptr);
      EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
    } else {
      EXPECT_EQ(texts.quoted(color_, 1), u"'it''s'");
    }
  }
  EXPECT_TRUE(made);
  EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
}

// Node rules, the outline and scoring code: generate_model_code (which
// makes the table) and the writers called without one hand over the same
// pieces in the same modes, with the target's levels as kept and shifted
// (the last leaf level then has no text of its own: "MISSING").
TEST_F(LevelTextsTest, WritersGiveTheSamePiecesWithAndWithoutTheTable) {
  gx::TreeNode* root = tree();
  std::vector<gx::TreeHeader*> trees{root->tree};
  for (const std::uint8_t kept : {1, 0}) {
    SCOPED_TRACE(kept);
    auto request = [&](RecordingWriter& w, std::int32_t kind) {
      return code_request(trees, b_, transcoder_, w, kind, kept);
    };
    for (const std::int32_t kind : {CODE_NODE_RULES, CODE_IF_THEN_ELSE, CODE_SCORING}) {
      SCOPED_TRACE(kind);
      // Scoring code names a variable per tree cell: the three cells need
      // the target's three levels as kept.
      if (kind == CODE_SCORING && kept == 0) continue;
      RecordingWriter with_table;
      ASSERT_EQ(gx::generate_model_code(request(with_table, kind)), GX_OK);
      RecordingWriter without;
      const gx::CodeRequest r = request(without, kind);
      if (kind == CODE_NODE_RULES) {
        gx::NodeRulesContext context = rules_context(r.writer, r.writer_data, kept);
        ASSERT_EQ(leaf_rules(root, context), GX_OK);
      } else if (kind == CODE_IF_THEN_ELSE) {
        ASSERT_EQ(gx::write_if_then_else_text(root, r.inputs, r.target, r.writer, r.writer_data,
                                              r.transcoder, kept),
                  GX_OK);
      } else {
        ASSERT_EQ(gx::write_scoring_code(r), GX_OK);
      }
      ASSERT_FALSE(with_table.pieces.empty());
      EXPECT_EQ(with_table.pieces, without.pieces) << host::narrow(with_table.joined());
    }
  }
}

// Variables whose names are no plain words, and a level with a line
// break: the table holds each name's readable form, and the node rules
// and the outline, made with the table and without it, give the same
// pieces, every line of them one line, each name quoted as a level is.
class ReadableNamesTest : public codegen_test::CodegenTest {};

TEST_F(ReadableNamesTest, NamesAndLevelsThatAreNoPlainWordsReadOneWay) {
  const std::int32_t weight = b_.interval_input(u"lwt < 120");
  const std::int32_t visits = b_.class_input(u"visits, \"last\" yr ", {"none", "two\nor more", "single"});
  b_.class_target(u"THEN", {"x\ry", "plain"});
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_CLASS, 2);
  gx::TreeNode* split = b_.split_interval(root, weight, {114}, false, 1);
  gx::TreeNode* below = b_.split_nominal(b_.child(split, 0), visits, 2, {1, 0, 0}, 0);
  for (gx::TreeNode* leaf : {b_.child(below, 0), b_.child(below, 1), b_.child(split, 1)}) b_.counts(leaf, {1, 3});
  gx::TreeNode* top = split->tree->root;
  gx::LevelTexts texts;
  ASSERT_EQ(texts.make(top->tree->pool, b_.inputs(), b_.target(), transcoder_), GX_OK);
  EXPECT_EQ(texts.name(weight), u"'lwt < 120'");
  EXPECT_EQ(texts.name(visits), u"'visits, \"last\" yr '");
  EXPECT_EQ(texts.name(texts.target_slot()), u"'THEN'");
  EXPECT_EQ(texts.readable(visits, 1), u"'two\\nor more'");
  EXPECT_EQ(texts.readable(visits, 2), u"single");
  EXPECT_EQ(texts.readable(texts.target_slot(), 0), u"'x\\ry'");
  EXPECT_EQ(texts.name(-1).data(), nullptr);
  std::vector<gx::TreeHeader*> trees{top->tree};
  for (const std::int32_t kind : {CODE_NODE_RULES, CODE_IF_THEN_ELSE}) {
    SCOPED_TRACE(kind);
    RecordingWriter with_table;
    const gx::CodeRequest r = code_request(trees, b_, transcoder_, with_table, kind);
    ASSERT_EQ(gx::generate_model_code(r), GX_OK);
    RecordingWriter without;
    if (kind == CODE_NODE_RULES) {
      gx::NodeRulesContext context = rules_context(without.writer(), without.data());
      ASSERT_EQ(leaf_rules(top, context), GX_OK);
    } else {
      ASSERT_EQ(gx::write_if_then_else_text(top, r.inputs, r.target, without.writer(), without.data(),
                                            transcoder_, 1),
                GX_OK);
    }
    EXPECT_EQ(with_table.pieces, without.pieces) << host::narrow(with_table.joined());
    const std::u16string all = with_table.joined();
    EXPECT_EQ(all.find_first_of(u"\n\r"), std::u16string::npos) << host::narrow(all);
    const std::vector<std::u16string> lines = with_table.lines();
    const std::u16string wanted =
        kind == CODE_NODE_RULES
            ? u"(MISSING('visits, \"last\" yr ') OR ('visits, \"last\" yr ' IS ONE OF 'two\\nor more', single))"
            : u"    IF 'visits, \"last\" yr ' = 'two\\nor more', single or MISSING THEN ";
    EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << host::narrow(all);
  }
}

}  // namespace
