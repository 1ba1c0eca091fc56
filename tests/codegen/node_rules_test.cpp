// Node rules: the block of each leaf, its lines and their pieces.
#include "codegen/node_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/generate.h"
#include "codegen/number_texts.h"
#include "codegen/status_ids.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"
#include "tree/walk.h"

namespace {

using support::Piece;
using support::RecordingWriter;

// Stands above and below the NODE line, so each leaf's block opens with three lines.
const std::u16string kRule = u"*------------------------------------------------------------*";
// Stands above and below a TREE line, so a banner holds it twice.
const std::u16string kTreeRule =
    u"*////////////////////////////////////////////////////////////////";

class NodeRulesTest : public codegen_test::CodegenTest {
 protected:
  // The target is left to each test, because the prediction lines depend on its kind and on
  // whether it has level texts.
  void SetUp() override {
    CodegenTest::SetUp();
    age_ = b_.interval_input(u"Age");
    color_ = b_.class_input(u"Color", {"red", "green", "blue"});
  }

  // Writes the node rules of the trees through generate_model_code.
  GxStatus rules(std::vector<gx::TreeHeader*> trees, RecordingWriter& w,
                 std::vector<std::int32_t> chosen = {}, std::uint8_t first_level_kept = 1,
                 std::int32_t kind = CODE_NODE_RULES) {
    gx::CodeRequest r;
    r.trees = trees;
    r.chosen_per_group = chosen;
    // Zero when no choice is given. The banner test tells apart no choice, one and two.
    r.group_count = static_cast<std::int32_t>(chosen.size());
    r.inputs = b_.inputs();
    r.target = b_.target();
    r.code_kind = kind;
    r.writer = w.writer();
    r.writer_data = w.data();
    r.transcoder = transcoder_;
    r.first_level_kept = first_level_kept;
    return gx::generate_model_code(r);
  }

  std::int32_t age_ = 0;
  std::int32_t color_ = 0;
};

// Calls the leaf writer directly, without generate_model_code, to pin down the exact pieces and
// modes of one block.
TEST_F(NodeRulesTest, ExampleBlock) {
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = b_.tree();
  // Four cuts: the root's five children are nodes 1 to 5, so the children
  // of the first are numbered from 6.
  gx::TreeNode* age = b_.split_interval(root, age_, {30, 40, 50, 60});
  // Levels 0 and 2 of the map go to child 0, so the leaf's condition lists red and blue. This edge
  // is nearest to the leaf and is written before the one on Age.
  gx::TreeNode* color = b_.split_nominal(b_.child(age, 0), color_, 2, {0, 1, 0});
  gx::TreeNode* leaf = b_.child(color, 0);
  leaf->predicted_level = 0;
  b_.counts(leaf, {15, 5});
  // The direct call below does not go through generate_model_code, so the tree has to be numbered
  // here for NODE = 6 to come out.
  ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);

  RecordingWriter w;
  gx::NodeRulesContext context = rules_context(w.writer(), w.data());
  // The result is reported in two places, the return value and the context's status, and both have
  // to be clean.
  ASSERT_EQ(gx::write_node_rules(leaf, &context), 0);
  EXPECT_EQ(context.status, GX_OK);

  // A piece of mode 0 is a whole line here. A condition line comes in five pieces: the joining
  // word, which is empty for the first condition, the bracket, the variable's name on its own, the
  // rest of the condition and an empty piece at the end. The shares divide by the leaf's total, 15
  // of 20 giving 0.75.
  const std::vector<Piece> expected = {
      {kRule, 0},
      {u"NODE = 6", 0},
      {kRule, 0},
      {u"", 3},
      {u"(", 2},
      {u"Color", 1},
      {u" IS ONE OF red, blue)", 2},
      {u"", 1},
      {u"AND ", 3},
      {u"(", 2},
      {u"Age", 1},
      {u" < 30)", 2},
      {u"", 1},
      {u"    PREDICTED VALUE IS yes", 0},
      {u"    PREDICTED yes = 0.75( 15/20)", 0},
      {u"    PREDICTED no = 0.25( 5/20)", 0},
  };
  EXPECT_EQ(w.pieces, expected);
  const std::vector<std::u16string> lines = {kRule,
                                             u"NODE = 6",
                                             kRule,
                                             u"(Color IS ONE OF red, blue)",
                                             u"AND (Age < 30)",
                                             u"    PREDICTED VALUE IS yes",
                                             u"    PREDICTED yes = 0.75( 15/20)",
                                             u"    PREDICTED no = 0.25( 5/20)"};
  EXPECT_EQ(w.lines(), lines);
}

// The rules show a level as the outline does: quoted, with its quotes
// doubled, unless it is a plain word; the target's levels too. The missing
// values' branch reads MISSING(...) OR (...).
TEST_F(NodeRulesTest, LevelsThatAreNoPlainWordAreQuoted) {
  const std::int32_t lev =
      b_.class_input(u"Lev", {"a, b", "a,b", "THEN", "[Masked]", "MISSING", "it's", "plain", "zz"});
  b_.class_target(u"Answer", {"it's", "plain"});
  gx::TreeNode* root = b_.tree();
  // Only zz goes to child 1, so the leaf lists the seven other levels. The last argument sends
  // missing values to child 0 as well, which adds MISSING(Lev); the quotes keep the level whose
  // text is MISSING apart from that.
  gx::TreeNode* split = b_.split_nominal(root, lev, 2, {0, 0, 0, 0, 0, 0, 0, 1}, 0);
  gx::TreeNode* leaf = b_.child(split, 0);
  leaf->predicted_level = 0;
  b_.counts(leaf, {3, 1});
  RecordingWriter w;
  ASSERT_EQ(rules({root->tree}, w), GX_OK);
  const std::vector<std::u16string> lines = w.lines();
  // The first leaf's block alone: three banner lines, one condition, the predicted value and one
  // line for each of the two target levels. The second leaf's block follows and is not compared.
  const std::vector<std::u16string> block(lines.begin(), lines.begin() + 7);
  const std::vector<std::u16string> expected = {
      kRule,
      u"NODE = 1",
      kRule,
      u"(MISSING(Lev) OR (Lev IS ONE OF 'a, b', 'a,b', 'THEN', '[Masked]', 'MISSING', 'it''s', plain))",
      u"    PREDICTED VALUE IS 'it''s'",
      u"    PREDICTED 'it''s' = 0.75( 3/4)",
      u"    PREDICTED plain = 0.25( 1/4)",
  };
  EXPECT_EQ(block, expected);
}

TEST_F(NodeRulesTest, IntervalTargetLeaf) {
  b_.interval_target(u"Price");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  // The first value is the weight, the second the sum and the third the sum of squares: 10/4 = 2.5
  // and 30/4 - 2.5 * 2.5 = 1.25.
  b_.counts(b_.child(split, 1), {4, 10, 30, 4});  // mean 2.5, variance 1.25
  // Forgets earlier number requests, so that the list read below holds those of this one call.
  host::clear_number_requests();
  RecordingWriter w;
  ASSERT_EQ(rules({root->tree}, w), GX_OK);
  // The leaf without counts has no prediction lines.
  const std::vector<std::u16string> expected_lines = {
      kRule,          u"NODE = 1",     kRule, u"(Age < 30)", kRule, u"NODE = 2", kRule,
      u"(Age >= 30)", u"    PREDICTED VALUE IS 2.5", u"    Weight = 4", u"    Variance = 1.25"};
  EXPECT_EQ(w.lines(), expected_lines);
  // The cut and the mean in full (a reader applies them), weight and
  // variance at width 6.
  std::vector<std::pair<double, std::int32_t>> widths;
  for (const host::NumberRequest& n : host::number_requests()) {
    // Integers are passed over. What is left comes in the order of the text: the cut once for each
    // leaf, then mean, weight and variance of the second leaf.
    if (!n.is_integer) widths.push_back({n.value, n.width});
  }
  const std::vector<std::pair<double, std::int32_t>> expected = {
      {30, gx::kExactNumberWidth}, {30, gx::kExactNumberWidth}, {2.5, gx::kExactNumberWidth}, {4, 6}, {1.25, 6}};
  EXPECT_EQ(widths, expected);
}

// With first_level_kept 0 the target's first level has no cell in the tree, so cell i stands for
// level i + 1: a predicted level of 1 reads no, and 0 reads yes.
TEST_F(NodeRulesTest, ZeroWeightAndDroppedFirstLevel) {
  b_.class_target(u"Response", {"dropped", "yes", "no"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  b_.child(split, 0)->predicted_level = 1;
  // Counts that are set but add up to zero still get their lines, with a fixed text in place of
  // the share. A leaf without counts gets no such lines at all.
  b_.counts(b_.child(split, 0), {0, 0});
  b_.child(split, 1)->predicted_level = 0;
  b_.counts(b_.child(split, 1), {3, 1});
  RecordingWriter w;
  ASSERT_EQ(rules({root->tree}, w, {}, 0), GX_OK);
  const auto lines = w.lines();
  const std::vector<std::u16string> expected = {
      kRule, u"NODE = 1", kRule, u"(Age < 30)", u"    PREDICTED VALUE IS no",
      u"    PREDICTED yes = PERCENTAGE NOT AVAILABLE( 0/0)",
      u"    PREDICTED no = PERCENTAGE NOT AVAILABLE( 0/0)",
      kRule, u"NODE = 2", kRule, u"(Age >= 30)", u"    PREDICTED VALUE IS yes",
      u"    PREDICTED yes = 0.75( 3/4)", u"    PREDICTED no = 0.25( 1/4)"};
  EXPECT_EQ(lines, expected);
}

// The tree has six leaves: two below the first child of the root, the second child itself, and
// three below the third child.
TEST_F(NodeRulesTest, BlocksInRegistryOrderWithBreadthFirstNumbers) {
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* a = b_.split_interval(root, age_, {30, 50});
  gx::TreeNode* c = b_.split_nominal(b_.child(a, 2), color_, 2, {0, 1, 1});
  b_.split_interval(b_.child(c, 1), age_, {60});
  b_.split_interval(b_.child(a, 0), age_, {10});
  RecordingWriter w;
  ASSERT_EQ(rules({root->tree}, w), GX_OK);
  std::vector<std::u16string> numbers;
  for (const std::u16string& line : w.lines()) {
    // Drops the seven characters of the prefix and keeps the number.
    if (line.starts_with(u"NODE = ")) numbers.push_back(line.substr(7));
  }
  std::vector<std::u16string> expected;
  // Walked only after rules() has run, because that call is what numbers the nodes. The blocks
  // have to come in the order of this same walk.
  gx::for_each_leaf(root->tree->root, &expected, [](gx::TreeNode* leaf, void* data) {
    const std::string n = std::to_string(leaf->node_number);
    static_cast<std::vector<std::u16string>*>(data)->push_back(std::u16string(n.begin(), n.end()));
    return 0;
  });
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(numbers.size(), 6u);
  // Makes sure the tree can tell the two orders apart: were the numbers ascending in the walk,
  // blocks sorted by number would pass as well. They are compared as integers, since as text 10
  // would come before 9.
  EXPECT_FALSE(std::is_sorted(numbers.begin(), numbers.end(), [](const auto& x, const auto& y) {
    return std::stoi(std::string(x.begin(), x.end())) < std::stoi(std::string(y.begin(), y.end()));
  }));
  // The deepest leaf lists its edges from itself up to the root.
  const auto lines = w.lines();
  const auto at = std::find(lines.begin(), lines.end(), u"(Age >= 60)");
  ASSERT_NE(at, lines.end());
  // Conditions on one input are not merged: Age >= 50 is still listed although Age >= 60 already
  // implies it.
  EXPECT_EQ(*(at + 1), u"AND (Color IS ONE OF green, blue)");
  EXPECT_EQ(*(at + 2), u"AND (Age >= 50)");
}

TEST_F(NodeRulesTest, PerInputTreesGetBannersOnlyForSeveralInputs) {
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* single = b_.tree();  // a root leaf
  gx::TreeNode* other = b_.tree();
  b_.split_interval(other, age_, {30});
  const std::vector<std::u16string> leaf_block = {kRule, u"NODE = 0", kRule,
                                                  u"    PREDICTED VALUE IS yes"};
  {
    RecordingWriter w;
    // Two choices mean two inputs, so each tree gets a banner of four lines, the first a single
    // blank.
    ASSERT_EQ(rules({single->tree, other->tree}, w, {0, 1}), GX_OK);
    const auto lines = w.lines();
    ASSERT_GE(lines.size(), 16u);
    const std::vector<std::u16string> head = {u" ", kTreeRule, u"TREE 0", kTreeRule};
    EXPECT_EQ(std::vector<std::u16string>(lines.begin(), lines.begin() + 4), head);
    EXPECT_EQ(std::vector<std::u16string>(lines.begin() + 4, lines.begin() + 8), leaf_block);
    EXPECT_EQ(lines[10], u"TREE 1");
    for (const Piece& p : w.pieces) {
      if (p.text == u"TREE 1") {
        EXPECT_EQ(p.mode, WRITE_TEXT);
      }
    }
  }
  {
    // One input, two criteria: the trees follow each other without banners.
    RecordingWriter w;
    ASSERT_EQ(rules({single->tree, other->tree}, w, {0}), GX_OK);
    const auto lines = w.lines();
    EXPECT_EQ(std::vector<std::u16string>(lines.begin(), lines.begin() + 4), leaf_block);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kTreeRule), 0);
    // Four lines for the root leaf, which has no condition, and five for each of the two leaves of
    // the other tree.
    EXPECT_EQ(lines.size(), 4u + 2 * 5u);
  }
  {
    // Several trees grown together without per-input choice: banners.
    RecordingWriter w;
    ASSERT_EQ(rules({single->tree, other->tree}, w), GX_OK);
    const auto lines = w.lines();
    // Two trees with two rule lines in each banner.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kTreeRule), 4);
  }
}

TEST_F(NodeRulesTest, LeafHookAndWriterStop) {
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  b_.counts(b_.child(split, 0), {1, 1});
  b_.counts(b_.child(split, 1), {1, 1});
  // Filled in by the hook, which has no captures and reaches this only through the model pointer
  // it is given.
  struct Seen {
    std::int32_t calls = 0;
    std::u16string text;
  } seen;
  gx::CodeRequest r;
  std::vector<gx::TreeHeader*> trees = {root->tree};
  r.trees = trees;
  r.inputs = b_.inputs();
  r.target = b_.target();
  r.transcoder = transcoder_;
  // Not a model at all: the cast works only while the rules pass this pointer on to the hook
  // without reading through it.
  r.model = reinterpret_cast<gx::ModelContext*>(&seen);
  r.leaf_hook = [](gx::TreeNode*, std::int32_t kind, CodeWriter, void*, gx::ModelContext* model,
                   char16_t* buffer, std::int64_t length) -> GxStatus {
    auto* s = reinterpret_cast<Seen*>(model);
    s->text.assign(buffer, static_cast<std::size_t>(length));
    // The first leaf goes on and the second stops the run. The code kind is added to the result to
    // show which one the hook received: 0x4243 means 1.
    return ++s->calls == 2 ? 0x4242u + static_cast<GxStatus>(kind) : GX_OK;
  };
  RecordingWriter w;
  r.writer = w.writer();
  r.writer_data = w.data();
  EXPECT_EQ(gx::generate_model_code(r), 0x4243u);  // the second leaf's hook stops the rules
  EXPECT_EQ(seen.calls, 2);
  // The hook sees the line buffer with its current length, here a prediction line that has been
  // begun but not yet given its level.
  EXPECT_EQ(seen.text, u"    PREDICTED ");

  // A writer that stops: its result, and nothing after it.
  r.leaf_hook = nullptr;
  // Stops at different places in the text. A leaf takes 11 pieces here, three for the banner, five
  // for the condition, one for the value and two for the levels. So 1 is the first rule, 4 the
  // start of the condition, 9 the predicted value and 14 the last banner line of the second leaf.
  for (std::int64_t n : {1, 4, 9, 14}) {
    RecordingWriter stop;
    stop.refuse_at(n, 99);
    r.writer = stop.writer();
    r.writer_data = stop.data();
    EXPECT_EQ(gx::generate_model_code(r), 99u);
    EXPECT_EQ(stop.calls, n);
  }
}

TEST_F(NodeRulesTest, ClassTargetWithoutLevelRecord) {
  b_.class_target_without_record(u"Response");
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, age_, {30});
  // Only the second leaf gets counts, so the first passes whole and the failure is seen to come
  // from the prediction lines, not from a check up front.
  b_.counts(b_.child(split, 1), {2, 1});
  RecordingWriter w;
  EXPECT_EQ(rules({root->tree}, w), gx::ST_NO_LEVEL_TEXTS);
  // The first leaf has no counts; the second fails after its banner, its
  // condition and its predicted value (the level number, without texts).
  const std::vector<std::u16string> expected = {
      kRule, u"NODE = 1", kRule, u"(Age < 30)",  u"    PREDICTED VALUE IS 0",
      kRule, u"NODE = 2", kRule, u"(Age >= 30)", u"    PREDICTED VALUE IS 0"};
  EXPECT_EQ(w.lines(), expected);
}

TEST_F(NodeRulesTest, NumberingFailureIsReported) {
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = b_.tree();
  b_.split_interval(root, age_, {30});
  // Numbering the nodes needs a pool of this name. It runs before any text is made, so its failure
  // leaves the writer untouched.
  host::faults().pool_create.arm(1, "zdequePool");
  RecordingWriter w;
  EXPECT_EQ(rules({root->tree}, w), GX_OUT_OF_MEMORY);
  EXPECT_TRUE(w.pieces.empty());
}

TEST_F(NodeRulesTest, NoTreesAndScoringKind) {
  RecordingWriter w;
  EXPECT_EQ(rules({}, w), gx::ST_NO_TREES);
  // A list that holds only a null tree is answered like an empty one. No target is set yet, so the
  // trees have to be checked without relying on it.
  EXPECT_EQ(rules({nullptr}, w), gx::ST_NO_TREES);
  EXPECT_TRUE(w.pieces.empty());
  // Every kind but the two for readers is scoring code.
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = b_.tree();
  // Neither 0 nor 7 is refused as unknown; both give the same opening line as the scoring kind, 64
  // asterisks and a semicolon.
  for (const std::int32_t kind : {std::int32_t{CODE_SCORING}, 0, 7}) {
    RecordingWriter code;
    EXPECT_EQ(rules({root->tree}, code, {}, 1, kind), GX_OK);
    ASSERT_FALSE(code.pieces.empty());
    EXPECT_EQ(code.pieces.front().text, std::u16string(64, u'*') + u";");
  }
}

}  // namespace
