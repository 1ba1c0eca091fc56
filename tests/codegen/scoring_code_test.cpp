// Scoring code: golden programs, the edge cases of its sections, rows run
// through the evaluator against routes worked out by hand, and every
// failure with what it leaves behind.
#include "codegen/scoring_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codegen/status_ids.h"
#include "frame/util/status_ids.h"
#include "tests/codegen/codegen_fixture.h"
#include "host/scoring_program.h"
#include "tests/support/code_writer.h"

namespace {

using support::RecordingWriter;
using Value = host::ScoreValue;
using Row = std::map<std::u16string, Value>;

// Closes the header and the trailer as a statement without leading blanks. assignment_section()
// compares whole statements with it, so it must match the 64 asterisks and the semicolon exactly.
const std::u16string kStars = std::u16string(64, u'*') + u";";

// A case builds a tree through b(), hands its root to use() and calls write(), which fills a
// request from the members and runs the generator into a RecordingWriter. The recorded text is
// then read in two ways: statements() and assignment_section() cut it up for comparison, and
// program() gives it to the evaluator so that rows can be sent through it. Cases that keep a
// builder of their own start from request() and replace its trees, inputs and target.
class ScoringCodeTest : public codegen_test::CodegenTest {
 public:
  void SetUp() override {
    // The base class is set up first and torn down last, so the journal lives entirely inside the
    // lifetime of what the base fixture provides.
    CodegenTest::SetUp();
    journal_ = host::create_recording_journal("scoring code");
  }
  void TearDown() override {
    // The journal is closed through its own function pointer, which takes the journal itself as
    // argument.
    journal_->close(journal_);
    // The naming mode belongs to the host, not to the fixture, so a mode set by a failure case
    // would carry over into the next test if it were not put back here.
    host::set_naming_mode(host::NamingMode::Normal);
    CodegenTest::TearDown();
  }

  // Inputs and target come from b(), but the trees come from trees_, so use() must have been
  // called with a root of the same builder. Otherwise the input indices in the tree would be
  // looked up in the wrong list.
  gx::CodeRequest request(RecordingWriter& w) {
    gx::CodeRequest r;
    r.trees = trees_;
    r.inputs = b().inputs();
    r.target = b().target();
    r.code_kind = CODE_SCORING;
    r.writer = w.writer();
    r.writer_data = w.data();
    r.transcoder = transcoder_;
    // The journal travels in the locale field. Failures leave their records there, and the tests
    // of refused names read them back.
    r.locale = journal_;
    r.tree_inputs = tree_inputs_;
    return r;
  }
  // The adjustment runs after the defaults are filled in, so a case changes just the fields it is
  // about, such as normalize or the group fields. An empty function is skipped.
  GxStatus write(RecordingWriter& w, const std::function<void(gx::CodeRequest&)>& adjust = {}) {
    gx::CodeRequest r = request(w);
    if (adjust) adjust(r);
    return gx::generate_model_code(r);
  }
  // Replaces the whole list by the one tree that owns the root. Group cases assign trees_ directly
  // because they need several.
  void use(gx::TreeNode* root) { trees_ = {root->tree}; }

  // The program text cut into its statements, each with its leading blanks.
  static std::vector<std::u16string> statements(const RecordingWriter& w) {
    // A semicolon ends a statement only outside quotes. A doubled quote inside a literal flips the
    // flag twice and so leaves it as it was: in 'a''b;c' the semicolon stays within the literal.
    std::vector<std::u16string> out;
    std::u16string current;
    bool quoted = false;
    for (char16_t c : w.joined()) {
      current += c;
      if (c == u'\'') quoted = !quoted;
      if (c == u';' && !quoted) {
        out.push_back(current);
        current.clear();
      }
    }
    // Text left after the last semicolon becomes an entry of its own, so an unfinished last
    // statement makes a golden comparison fail instead of vanishing.
    if (!current.empty()) out.push_back(current);
    return out;
  }
  // The statements between the banner of the node assignment and the trailer.
  static std::vector<std::u16string> assignment_section(const RecordingWriter& w) {
    // The row of stars also occurs in the header, before the banner, and is passed over there
    // because inside is still false. The first one after the banner belongs to the trailer and
    // ends the section. Without the banner the result is empty.
    const auto all = statements(w);
    std::vector<std::u16string> out;
    bool inside = false;
    for (const auto& s : all) {
      if (s.find(u"ASSIGN OBSERVATION TO NODE") != std::u16string::npos) {
        inside = true;
        continue;
      }
      if (inside && s == kStars) break;
      if (inside) out.push_back(s);
    }
    return out;
  }

  // The callback turns a number into the text that a PUT of the program yields. It ignores the
  // format it is given and cuts off the fraction, so it suits whole-number levels such as 1 and 2,
  // not values like 1.5.
  host::ScoringProgram program(const RecordingWriter& w) {
    return host::ScoringProgram(w.joined(), [](const std::u16string&, double x) {
      return host::widen(std::to_string(static_cast<long long>(x)));
    });
  }

  // Age (interval) and Color (class: red, green, blue); Age < 30 splits
  // again on Color (red and blue, green), and Age >= 30 or missing is a leaf.
  void small_class_tree(bool inner_missing_last = false) {
    // Inputs are numbered in the order they are added: Age is 0 and Color is 1, which is why the
    // formatted value of Color is called _RT_1_5, with 5 for the width of "green". Adding an input
    // before these two would change the golden text.
    support::TreeBuilder& t = b();
    age_ = t.interval_input(u"Age");
    color_ = t.class_input(u"Color", {"red", "green", "blue"});
    t.class_target(u"Response", {"yes", "no"});
    gx::TreeNode* root = t.tree();
    // The last argument names child 1 as the one that takes missing values, which turns its block
    // into the plain ELSE of the program.
    gx::TreeNode* split = t.split_interval(root, age_, {30}, false, 1);
    // The map holds a child for each level in order: red 0, green 1, blue 0. With -1 no child
    // takes a missing Color, so both branches get a condition of their own; with 1 the green
    // branch becomes the ELSE.
    gx::TreeNode* inner = t.split_nominal(t.child(split, 0), color_, 2, {0, 1, 0},
                                          inner_missing_last ? 1 : -1);
    t.counts(t.child(inner, 0), {3, 1});
    // Counts of zero leave nothing to divide by, so the predicted values of this leaf are written
    // as a missing value.
    t.counts(t.child(inner, 1), {0, 0});
    t.counts(t.child(split, 1), {1, 2});
    use(root);
  }

  // The builder the helpers use: the fixture's, or a fresh one of a case.
  support::TreeBuilder& b() { return builder_ != nullptr ? *builder_ : b_; }
  // Borrowed, not owned: it points to a local of the running case. It has to go back to null
  // before that local is destroyed, because write() and small_class_tree() reach the builder
  // through it.
  support::TreeBuilder* builder_ = nullptr;

  // Made in SetUp and closed in TearDown, so each test starts with a journal of its own.
  Journal* journal_ = nullptr;
  // The headers belong to the builder that made them; the list holds just the pointers.
  std::vector<gx::TreeHeader*> trees_;
  // Left empty, the program assigns nodes and leaves. With an input index for each tree it assigns
  // group variables instead, as the GRP_ case of the status table shows.
  std::vector<std::int32_t> tree_inputs_;
  std::int32_t age_ = 0;
  std::int32_t color_ = 0;
};

// ---- golden programs ----

TEST_F(ScoringCodeTest, GoldenClassTree) {
  small_class_tree();
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  // Nodes are numbered level by level: root 0, the Age branches 1 and 2, the Color branches 3 and
  // 4. Leaves are counted in the order of those numbers, so node 2 is leaf 0 although its block
  // stands last. The predictions are shares of the counts: {3, 1} gives 0.75 and 0.25, {1, 2}
  // gives a third and two thirds, {0, 0} gives ".".
  const std::vector<std::u16string> expected = {
      kStars,
      u"******          GX TREE (GXGROVE) SCORING CODE           ******;",
      kStars,
      u" ******              LABELS FOR NEW VARIABLES              ******;",
      u"LABEL _Node_ = 'Node';",
      u"LABEL _Leaf_ = 'Leaf';",
      u"LABEL _WARN_ = 'Warnings';",
      u"LABEL P_Responseyes = 'Predicted: Response=yes';",
      u"LABEL P_Responseno = 'Predicted: Response=no';",
      u" _WARN_ = ' ';",
      u" ******      TEMPORARY VARIABLES FOR FORMATTED VALUES      ******;",
      u"LENGTH _RT_1_5 $5;",
      u"_RT_1_5 = ' ';",
      u"DROP _RT_1_5;",
      u"_RT_1_5 = LEFT(TRIM(PUT(Color, $5.)));",
      u" ******             ASSIGN OBSERVATION TO NODE             ******;",
      u"IF NOT MISSING(Age) AND ((Age < 30)) THEN DO;",
      u"  IF NOT MISSING(Color) AND (_RT_1_5 IN ('red','blue') )   THEN DO;",
      u"    _Node_ = 3;",
      u"    _Leaf_ = 1;",
      u"    P_Responseyes = 0.75;",
      u"    P_Responseno = 0.25;",
      u"  END;",
      u"  ELSE IF NOT MISSING(Color) AND (_RT_1_5 IN ('green') )   THEN DO;",
      u"    _Node_ = 4;",
      u"    _Leaf_ = 2;",
      u"    P_Responseyes = .;",
      u"    P_Responseno = .;",
      u"  END;",
      u"END;",
      u"ELSE DO;",
      u"  _Node_ = 2;",
      u"  _Leaf_ = 0;",
      u"  P_Responseyes = 0.3333333333333333;",
      u"  P_Responseno = 0.6666666666666666;",
      u"END;",
      kStars,
      u"******       END OF GX TREE (GXGROVE) SCORING CODE       ******;",
      kStars,
  };
  // The whole list is compared, so an extra, lost or moved statement fails as well as a changed
  // one. The single blank in front of some banners is the blank-line piece, which joins the
  // statement after it.
  EXPECT_EQ(statements(w), expected);
  // Blank lines are one-blank pieces of their own; labels are three pieces.
  const auto& p = w.pieces;
  // Pieces 0 to 2 are the three lines of the header, so the first blank line is piece 3.
  EXPECT_EQ(p[3], (support::Piece{u" ", WRITE_TEXT}));
  // The labels of _Node_, _Leaf_ and _WARN_ do not match here, since a piece must equal "LABEL "
  // as a whole. The first hit is therefore the label of P_Responseyes, and the two pieces behind
  // it are its name and its text.
  const auto label = std::find(p.begin(), p.end(), support::Piece{u"LABEL ", WRITE_TEXT});
  ASSERT_NE(label, p.end());
  EXPECT_EQ(label[1], (support::Piece{u"P_Responseyes", WRITE_NAME}));
  EXPECT_EQ(label[2], (support::Piece{u" = 'Predicted: Response=yes';", WRITE_NEAR_NAME}));
}

// Covers what an interval target changes: one P_ variable named after the target itself, holding a
// mean, and no variable per level.
TEST_F(ScoringCodeTest, GoldenIntervalTree) {
  const std::int32_t x = b_.interval_input(u"X");
  b_.interval_target(u"Y");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  // The flag gives missing values a branch of their own, so a single cut makes three children. The
  // third is written as ELSE DO, behind the two conditions on X.
  gx::TreeNode* split = b_.split_interval(root, x, {0.5}, true);
  // The mean is the second sum divided by the first: 3 / 2 is 1.5 and -2 / 4 is -0.5. A first sum
  // of 0 leads to "." in the third leaf.
  b_.counts(b_.child(split, 0), {2, 3, 5, 2});    // mean 1.5
  b_.counts(b_.child(split, 1), {4, -2, 1, 4});   // mean -0.5
  b_.counts(b_.child(split, 2), {0, 0, 0, 0});    // no weight: no mean
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const std::vector<std::u16string> expected = {
      kStars,
      u"******          GX TREE (GXGROVE) SCORING CODE           ******;",
      kStars,
      u" ******              LABELS FOR NEW VARIABLES              ******;",
      u"LABEL _Node_ = 'Node';",
      u"LABEL _Leaf_ = 'Leaf';",
      u"LABEL _WARN_ = 'Warnings';",
      u"LABEL P_Y = 'Predicted: Y';",
      u" _WARN_ = ' ';",
      u" ******      TEMPORARY VARIABLES FOR FORMATTED VALUES      ******;",
      u" ******             ASSIGN OBSERVATION TO NODE             ******;",
      u"IF NOT MISSING(X) AND ((X < 0.5)) THEN DO;",
      u"  _Node_ = 1;",
      u"  _Leaf_ = 0;",
      u"  P_Y = 1.5;",
      u"END;",
      u"ELSE IF NOT MISSING(X) AND ((X >= 0.5)) THEN DO;",
      u"  _Node_ = 2;",
      u"  _Leaf_ = 1;",
      u"  P_Y = -0.5;",
      u"END;",
      u"ELSE DO;",
      u"  _Node_ = 3;",
      u"  _Leaf_ = 2;",
      u"  P_Y = .;",
      u"END;",
      kStars,
      u"******       END OF GX TREE (GXGROVE) SCORING CODE       ******;",
      kStars,
  };
  EXPECT_EQ(statements(w), expected);
}

// A predicted value is written in full, the shortest text that reads back
// as the very double the engine scores with, whatever its unit: a mean in
// small units keeps every digit (at the width 8 of the other texts it
// would read 2.25e-06), and so does a large one.
TEST_F(ScoringCodeTest, PredictedValuesAreWrittenInFull) {
  const std::int32_t x = b_.interval_input(u"X");
  b_.interval_target(u"Y");
  gx::TreeNode* root = b_.tree(gx::TARGET_KIND_INTERVAL, 4);
  gx::TreeNode* split = b_.split_interval(root, x, {0.5});
  const double small = 2.2532806324110678e-06;
  const double large = -123456789.01234567;
  // With a first sum of 1 the mean is the given number itself. No division rounds it, so the text
  // can be checked against the literal digit for digit.
  b_.counts(b_.child(split, 0), {1, small, small * small, 1});
  b_.counts(b_.child(split, 1), {1, large, large * large, 1});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const std::vector<std::u16string> all = statements(w);
  // The two leading blanks belong to the statement, because each leaf stands inside one IF block.
  for (const std::u16string_view line : {u"  P_Y = 2.2532806324110678e-06;", u"  P_Y = -123456789.01234567;"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << host::narrow(line);
  }
}

// The node assignment of a root whose first branch splits again into two
// leaves and whose last branch, the missing-value child, is a leaf.
TEST_F(ScoringCodeTest, NodeAssignmentExample) {
  // Both forms of the inner split are run, since the last inner branch ends in a condition or in a
  // plain ELSE depending on whether it takes missing values.
  for (const bool inner_missing_last : {false, true}) {
    SCOPED_TRACE(inner_missing_last);
    support::TreeBuilder fresh;
    // From here small_class_tree() builds into the fresh builder, and write() takes its inputs and
    // target from there too. A second tree in the fixture's builder would add Age and Color again
    // under new indices.
    builder_ = &fresh;
    small_class_tree(inner_missing_last);
    RecordingWriter w;
    ASSERT_EQ(write(w), GX_OK);
    // The local builder dies at the end of this pass, so the pointer is cleared once the text has
    // been recorded.
    builder_ = nullptr;
    std::vector<std::u16string> shape;
    for (const auto& s : assignment_section(w)) {
      const auto blanks = s.find_first_not_of(u' ');
      // Keeps the indentation and the first seven characters, enough to tell "ELSE IF" from "ELSE
      // DO" without repeating names and numbers. "    P_Responseyes = 0.75;" becomes "
      // P_Respo", and a short line such as "  END;" stays whole.
      shape.push_back(s.substr(0, blanks) + s.substr(blanks, 7));
    }
    // The two forms differ in the eighth line alone; order, nesting and indentation are the same.
    const std::vector<std::u16string> expected = {
        u"IF NOT ",     u"  IF NOT ",  u"    _Node_ ", u"    _Leaf_ ",
        u"    P_Respo", u"    P_Respo", u"  END;",
        inner_missing_last ? u"  ELSE DO" : u"  ELSE IF",
        u"    _Node_ ", u"    _Leaf_ ", u"    P_Respo", u"    P_Respo",
        u"  END;",      u"END;",        u"ELSE DO",     u"  _Node_ ",
        u"  _Leaf_ ",   u"  P_Respo",   u"  P_Respo",   u"END;",
    };
    EXPECT_EQ(shape, expected);
  }
}

// ---- rows through the evaluator, routes worked out by hand ----

TEST_F(ScoringCodeTest, RowsReachTheLeavesOfTheirValues) {
  small_class_tree();
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const auto p = program(w);
  // The text must parse before a row is run; otherwise the checks below would say nothing about
  // routing.
  ASSERT_EQ(p.error(), "");
  const double m = host::score_missing_value();
  struct Case {
    double age;
    std::u16string color;
    double node;  // -1: no block assigns the row
  };
  // Age 30 is not below the cut and goes to node 2, as a missing Age does. At 80 the Color is not
  // looked at, so a blank one does no harm. At 25 the Color decides: "blue " matches after
  // trimming, while an empty text and "pink" match neither inner branch. The outer ELSE does not
  // catch those two, because the outer IF was already true.
  const std::vector<Case> cases = {
      {25, u"red", 3},  {25, u"blue ", 3}, {29.999, u"green", 4}, {30, u"red", 2},
      {m, u"red", 2},   {80, u"   ", 2},   {25, u"", -1},          {25, u"pink", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::narrow(c.color) + " " + std::to_string(c.age));
    const auto out = p.run({{u"Age", Value::of(c.age)}, {u"Color", Value::of(c.color)}});
    if (c.node < 0) {
      // The evaluator returns variables under upper-case names, whatever their case in the text,
      // and leaves out a variable that no statement assigned.
      EXPECT_EQ(out.count(u"_NODE_"), 0u);
      continue;
    }
    ASSERT_EQ(out.count(u"_NODE_"), 1u);
    EXPECT_EQ(out.at(u"_NODE_").number, c.node);
  }
}

// Cut points whose shortest text is longer than 16 characters move no row:
// a value equal to the cut goes to the upper child, the next lower double
// to the lower one.
TEST_F(ScoringCodeTest, CutPointsKeepEveryDigit) {
  // The values mix thirds, a long decimal, a very small number and a large negative one, so both
  // plain and exponent notation have to read back exactly.
  for (const double cut : {1.0 / 3.0, 2.0 / 3.0, 123456789.123456789, 0.1, 1e-300, -2.5e17}) {
    SCOPED_TRACE(cut);
    support::TreeBuilder builder;
    const std::int32_t x = builder.interval_input(u"X");
    builder.class_target(u"T", {"a", "b"});
    gx::TreeNode* root = builder.tree();
    builder.split_interval(root, x, {cut});
    std::vector<gx::TreeHeader*> trees{root->tree};
    RecordingWriter w;
    // request() fills in the fixture's trees, inputs and target; all three are replaced together,
    // so that the indices in the tree fit the inputs of this builder.
    gx::CodeRequest r = request(w);
    r.trees = trees;
    r.inputs = builder.inputs();
    r.target = builder.target();
    ASSERT_EQ(gx::generate_model_code(r), GX_OK);
    const auto p = program(w);
    ASSERT_EQ(p.error(), "");
    // The two neighbouring doubles catch an error in either direction. A cut written too high
    // would send the cut itself to leaf 0, and one written too low would let its lower neighbour
    // into leaf 1.
    const double below = std::nextafter(cut, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(p.run({{u"X", Value::of(cut)}}).at(u"_LEAF_").number, 1);
    EXPECT_EQ(p.run({{u"X", Value::of(below)}}).at(u"_LEAF_").number, 0);
  }
}

// A surrogate without cut points sends every present value to child 0,
// whatever its slot map names (routing reads no map without cuts).
TEST_F(ScoringCodeTest, SurrogateWithoutCutPoints) {
  const std::int32_t x = b_.interval_input(u"X");
  const std::int32_t y = b_.interval_input(u"Y");
  b_.class_target(u"T", {"a", "b"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* split = b_.split_interval(root, x, {1.0}, false, 1);
  // The cut list is empty and the map names child 1, so a program that followed the map would send
  // a row with a present Y to leaf 1 instead of leaf 0.
  b_.interval_surrogate(split, y, {}, {1});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  const double m = host::score_missing_value();
  // With X missing the surrogate decides: Y present gives child 0, Y missing falls through to the
  // missing-value child 1. In the third row X is present and 0 is below 1, so Y plays no part.
  EXPECT_EQ(p.run({{u"X", Value::of(m)}, {u"Y", Value::of(7.0)}}).at(u"_LEAF_").number, 0);
  EXPECT_EQ(p.run({{u"X", Value::of(m)}, {u"Y", Value::of(m)}}).at(u"_LEAF_").number, 1);
  EXPECT_EQ(p.run({{u"X", Value::of(0.0)}, {u"Y", Value::of(m)}}).at(u"_LEAF_").number, 0);
}

// ---- the edge cases of the sections ----

TEST_F(ScoringCodeTest, MissingValueChildFirstComesLastAsElse) {
  age_ = b_.interval_input(u"Age");
  b_.class_target(u"R", {"y", "n"});
  gx::TreeNode* root = b_.tree();
  // Here child 0 takes the missing values, so the branch that becomes ELSE is not the last one in
  // the tree.
  b_.split_interval(root, age_, {30}, false, 0);
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const auto section = assignment_section(w);
  EXPECT_EQ(section[0], u"IF NOT MISSING(Age) AND ((Age >= 30)) THEN DO;");
  // Only the order of writing changes, not the numbers: the block written first is still node 2,
  // the second child. The condition Age < 30 appears nowhere, because ELSE takes those rows
  // together with the missing ones.
  EXPECT_EQ(section[1], u"  _Node_ = 2;");
  const auto else_do = std::find(section.begin(), section.end(), u"ELSE DO;");
  ASSERT_NE(else_do, section.end());
  EXPECT_EQ(else_do[1], u"  _Node_ = 1;");
}

// Each level indents by two blanks until 20 is reached; deeper lines stay there while the nesting
// of the blocks goes on.
TEST_F(ScoringCodeTest, DeepTreesIndentAtMostTwentyBlanks) {
  const std::int32_t x = b_.interval_input(u"X");
  b_.class_target(u"R", {"y", "n"});
  gx::TreeNode* root = b_.tree();
  gx::TreeNode* node = root;
  // The upper child is split each time, at 0, 1, 2 and so on to 13. That makes a chain of 14
  // splits with 15 leaves, in which the split at depth d creates nodes 2d + 1 and 2d + 2.
  for (int depth = 0; depth < 14; ++depth) {
    node = b_.child(b_.split_interval(node, x, {static_cast<double>(depth)}), 1);
  }
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const auto section = assignment_section(w);
  std::size_t deepest = 0;
  for (const auto& s : section) deepest = std::max(deepest, s.find_first_not_of(u' '));
  EXPECT_EQ(deepest, 20u);
  // The IF of depth 10 and the lines in its block at 20, its END and ELSE at 18.
  const std::u16string if10 = std::u16string(20, u' ') + u"IF NOT MISSING(X) AND ((X < 10))";
  const auto at = std::find_if(section.begin(), section.end(),
                               [&](const std::u16string& s) { return s.starts_with(if10); });
  ASSERT_NE(at, section.end());
  EXPECT_EQ(at[1], std::u16string(20, u' ') + u"_Node_ = 21;");
  // The search starts at the IF just found, since the same END text may also occur elsewhere in
  // the section. This split has no child for missing values, so an ELSE IF follows and not an ELSE
  // DO.
  const auto end18 = std::find(at, section.end(), std::u16string(18, u' ') + u"END;");
  ASSERT_NE(end18, section.end());
  EXPECT_TRUE(end18[1].starts_with(std::u16string(18, u' ') + u"ELSE IF")) << host::narrow(end18[1]);
  // The program still runs.
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  // 100 passes all 14 cuts and ends in the last leaf, 14; -1 is below the first cut and stops in
  // leaf 0.
  EXPECT_EQ(p.run({{u"X", Value::of(100.0)}}).at(u"_LEAF_").number, 14);
  EXPECT_EQ(p.run({{u"X", Value::of(-1.0)}}).at(u"_LEAF_").number, 0);
}

// Runs the same tree without and with validation sums, so the V_ variables can be put down to the
// sums alone.
TEST_F(ScoringCodeTest, ValidationCountsMakeVVariables) {
  small_class_tree();
  RecordingWriter without;
  ASSERT_EQ(write(without), GX_OK);
  EXPECT_EQ(without.joined().find(u"V_"), std::u16string::npos);

  // The arrays are locals that the tree merely points to. The leaf with {1, 3} is child 1 of the
  // root, reached by Age 40, and its shares are 0.25 and 0.75.
  double root_valid[2] = {4, 4};
  trees_[0]->root->valid_sums = root_valid;
  double leaf_valid[2] = {1, 3};
  gx::TreeNode* leaf = b_.child(trees_[0]->root, 1);
  leaf->valid_sums = leaf_valid;
  RecordingWriter with;
  ASSERT_EQ(write(with), GX_OK);
  const auto all = statements(with);
  EXPECT_NE(std::find(all.begin(), all.end(),
                      u"LABEL V_Responseyes = 'Predicted from Validation: Response=yes';"),
            all.end());
  const auto p = program(with);
  ASSERT_EQ(p.error(), "");
  const auto out = p.run({{u"Age", Value::of(40.0)}, {u"Color", Value::of(u"red")}});
  EXPECT_EQ(out.at(u"V_RESPONSEYES").number, 0.25);
  EXPECT_EQ(out.at(u"V_RESPONSENO").number, 0.75);
  // A leaf without validation counts gets ".".
  const auto other = p.run({{u"Age", Value::of(20.0)}, {u"Color", Value::of(u"red")}});
  EXPECT_TRUE(host::score_missing(other.at(u"V_RESPONSEYES").number));
  // The tree outlives these arrays, as the fixture's builder is destroyed after the test body, so
  // the pointers are taken out again.
  trees_[0]->root->valid_sums = nullptr;
  leaf->valid_sums = nullptr;
}

// A root that is never split is both node 0 and leaf 0. Its assignments stand bare, with no IF, no
// END and no indentation.
TEST_F(ScoringCodeTest, SingleLeafTree) {
  b_.interval_input(u"Age");
  b_.class_target(u"R", {"y", "n"});
  gx::TreeNode* root = b_.tree();
  b_.counts(root, {1, 1});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  EXPECT_EQ(assignment_section(w),
            (std::vector<std::u16string>{u"_Node_ = 0;", u"_Leaf_ = 0;", u"P_Ry = 0.5;",
                                         u"P_Rn = 0.5;"}));
  // The indentation of a P_ line is an empty piece of its own.
  const auto& p = w.pieces;
  const auto label = std::find(p.begin(), p.end(), support::Piece{u"P_Ry", WRITE_NAME});
  ASSERT_NE(label, p.end());
  // The first piece with this name belongs to the LABEL statement. Searching on from behind it
  // finds the assignment, whose neighbours are checked next.
  const auto name = std::find(label + 1, p.end(), support::Piece{u"P_Ry", WRITE_NAME});
  ASSERT_NE(name, p.end());
  EXPECT_EQ(name[-1], (support::Piece{u"", WRITE_TEXT}));
  EXPECT_EQ(name[1], (support::Piece{u" = 0.5;", WRITE_NEAR_NAME}));
}

// A formatted value is made for a class input that the tree splits on. Group mode differs: there
// each class input gets one, split on or not.
TEST_F(ScoringCodeTest, UnusedClassInputsGetNoFormattedValue) {
  small_class_tree();
  // This input gets index 2, after Age and Color, so its variable would begin with _RT_2_.
  b_.class_input(u"Unused", {"a"});
  const std::int32_t numeric_class = b_.class_input(u"Code", {"1", "2"});
  b_.input(numeric_class)->data_type = gx::COLUMN_TYPE_DOUBLE;
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  EXPECT_EQ(w.joined().find(u"Unused"), std::u16string::npos);
  EXPECT_EQ(w.joined().find(u"_RT_2_"), std::u16string::npos);
  EXPECT_EQ(w.joined().find(u"_RT_0_"), std::u16string::npos) << "Age is no class input";
}

// Checks how the format of an input appears in PUT, first through whole programs and then through
// has_default_format() alone.
TEST_F(ScoringCodeTest, FormatsOfTheFormattedValues) {
  struct Case {
    std::uint32_t data_type;
    std::u16string format;
    std::uint32_t width;
    std::uint32_t decimals;
    std::u16string put;
  };
  // An empty format, or the default name of its type, is written as BEST12. for numbers and as "$"
  // with the formatted width, here 5, for text. Other names are kept with their own width and
  // decimals, and a zero is left out: "best" gives "best.", 10 and 2 give "COMMA10.2". The
  // comparison heeds case, so "best" is not the default.
  const std::vector<Case> cases = {
      {gx::COLUMN_TYPE_DOUBLE, u"BEST", 0, 0, u"BEST12."},
      {gx::COLUMN_TYPE_DOUBLE, u"", 0, 0, u"BEST12."},
      {gx::COLUMN_TYPE_CHAR8, u"$", 0, 0, u"$5."},
      {gx::COLUMN_TYPE_CHAR8, u"", 0, 0, u"$5."},
      {gx::COLUMN_TYPE_DOUBLE, u"best", 0, 0, u"best."},
      {gx::COLUMN_TYPE_DOUBLE, u"COMMA", 10, 2, u"COMMA10.2"},
      {gx::COLUMN_TYPE_CHAR8, u"$UPCASE", 8, 0, u"$UPCASE8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::narrow(c.put));
    support::TreeBuilder builder;
    const std::int32_t color = builder.class_input(u"Color", {"red", "green", "blue"});
    gx::VariableNode* v = builder.input(color);
    v->data_type = c.data_type;
    // The format is a pointer with a separate length, and no format is a null pointer. The text
    // belongs to the case list, which outlives the generator call.
    v->format = c.format.empty() ? nullptr : c.format.data();
    v->format_length = static_cast<std::int64_t>(c.format.size());
    v->format_width = c.width;
    v->format_decimals = c.decimals;
    builder.class_target(u"T", {"a", "b"});
    gx::TreeNode* root = builder.tree();
    builder.split_nominal(root, color, 2, {0, 1, 0});
    std::vector<gx::TreeHeader*> trees{root->tree};
    // With normalize set, the LEFT(TRIM(...)) around PUT gives way to a macro call on the
    // variable, which must be the very next statement. Without it that call must not follow.
    for (const bool normalize : {false, true}) {
      RecordingWriter w;
      gx::CodeRequest r = request(w);
      r.trees = trees;
      r.inputs = builder.inputs();
      r.target = builder.target();
      r.normalize = normalize ? 1 : 0;
      ASSERT_EQ(gx::generate_model_code(r), GX_OK);
      const auto all = statements(w);
      // The name stays _RT_0_5 in each case: it is built from the input's index and formatted
      // width, which these cases leave alone, not from the width of the format.
      const std::u16string line = normalize
                                      ? u"_RT_0_5 = PUT(Color, " + c.put + u");"
                                      : u"_RT_0_5 = LEFT(TRIM(PUT(Color, " + c.put + u")));";
      const auto at = std::find(all.begin(), all.end(), line);
      ASSERT_NE(at, all.end()) << host::narrow(w.joined());
      EXPECT_EQ(at[1] == u"%ZQNORMIP(_RT_0_5);", normalize);
    }
  }
  struct Default {
    std::uint32_t data_type;
    std::u16string format;
    bool expected;
  };
  // The name must match exactly and fit the data type: "$" is the default for text but not for a
  // number, and the reverse holds for "BEST". A width inside the name, as in "$8" or "BEST12",
  // makes it a different name, because widths have fields of their own.
  for (const Default& d : std::vector<Default>{{gx::COLUMN_TYPE_DOUBLE, u"BEST", true},
                                               {gx::COLUMN_TYPE_DOUBLE, u"best", false},
                                               {gx::COLUMN_TYPE_DOUBLE, u"$", false},
                                               {gx::COLUMN_TYPE_CHAR8, u"$", true},
                                               {gx::COLUMN_TYPE_CHAR8, u"BEST", false},
                                               {gx::COLUMN_TYPE_CHAR8, u"$8", false},
                                               {gx::COLUMN_TYPE_DOUBLE, u"BEST12", false},
                                               {gx::COLUMN_TYPE_DOUBLE, u"", true}}) {
    gx::VariableNode v{};
    v.data_type = d.data_type;
    v.format = d.format.empty() ? nullptr : d.format.data();
    v.format_length = static_cast<std::int64_t>(d.format.size());
    EXPECT_EQ(gx::has_default_format(&v), d.expected) << host::narrow(d.format);
  }
}

// Comparing whole statements shows that each label text is opened and closed by one pair of
// quotes: a stray quote would make statements() run past the semicolon.
TEST_F(ScoringCodeTest, LabelsOfTheCatalogueAreOneLiteralEach) {
  small_class_tree();
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  for (const char16_t* label : {u"LABEL _Node_ = 'Node';", u"LABEL _Leaf_ = 'Leaf';",
                                u"LABEL _WARN_ = 'Warnings';"}) {
    const auto all = statements(w);
    EXPECT_NE(std::find(all.begin(), all.end(), label), all.end()) << host::narrow(label);
  }
}

// One tree is chosen for each input, and the program numbers the branch a row falls into rather
// than a node or leaf.
TEST_F(ScoringCodeTest, GroupMode) {
  age_ = b_.interval_input(u"Age");
  color_ = b_.class_input(u"Color", {"red", "green", "blue"});
  b_.class_input(u"Other", {"x"});
  b_.class_target(u"Response", {"yes", "no"});
  gx::TreeNode* t0 = b_.tree();
  b_.split_interval(t0, age_, {30, 50});
  gx::TreeNode* t1 = b_.tree();
  b_.split_nominal(t1, color_, 2, {1, 0, 1});
  gx::TreeNode* t2 = b_.tree();  // Other's tree: a single leaf
  gx::TreeNode* t3 = b_.tree();  // a second tree of Age, not chosen
  trees_ = {t0->tree, t1->tree, t2->tree, t3->tree};
  // The first list gives the input of each tree, the second the tree chosen for each group. Trees
  // 0 and 3 both belong to Age; the choice of 0 keeps tree 3 out of the program.
  std::vector<std::int32_t> tree_inputs = {0, 1, 2, 0};
  std::vector<std::int32_t> chosen = {0, 1, 2};
  RecordingWriter w;
  ASSERT_EQ(write(w, [&](gx::CodeRequest& r) {
              r.tree_inputs = tree_inputs;
              r.chosen_per_group = chosen;
              r.group_count = 3;
            }),
            GX_OK);
  const auto all = statements(w);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::u16string& s) {
                            return s.find(u"_Node_") != std::u16string::npos ||
                                   s.find(u"_Leaf_") != std::u16string::npos;
                          }),
            0);
  EXPECT_NE(std::find(all.begin(), all.end(), u"LABEL GRP_Age = 'Group: Age';"), all.end());
  // Every class input has its formatted value, Other too.
  EXPECT_NE(std::find(all.begin(), all.end(), u"LENGTH _RT_2_1 $1;"), all.end());
  const auto section = assignment_section(w);
  // A group value is the child's position plus one. The map {1, 0, 1} puts green in child 0, so
  // green gives 1 while red and blue give 2; a tree without a split gives 1 to each row. Nothing
  // is indented here: the blank before the second and third group comes from the blank line
  // between groups.
  const std::vector<std::u16string> expected = {
      u"IF NOT MISSING(Age) AND ((Age < 30)) THEN DO;",
      u"GRP_Age = 1;",
      u"END;",
      u"ELSE IF NOT MISSING(Age) AND ((Age >= 30 AND Age < 50)) THEN DO;",
      u"GRP_Age = 2;",
      u"END;",
      u"ELSE IF NOT MISSING(Age) AND ((Age >= 50)) THEN DO;",
      u"GRP_Age = 3;",
      u"END;",
      u" IF NOT MISSING(Color) AND (_RT_1_5 IN ('green') ) THEN DO;",
      u"GRP_Color = 1;",
      u"END;",
      u"ELSE IF NOT MISSING(Color) AND (_RT_1_5 IN ('red','blue') ) THEN DO;",
      u"GRP_Color = 2;",
      u"END;",
      u" GRP_Other = 1;",
  };
  // The section may go on after the group assignments, so its length is checked first and then
  // just this beginning is compared.
  ASSERT_GE(section.size(), expected.size());
  EXPECT_EQ(std::vector<std::u16string>(section.begin(), section.begin() + expected.size()),
            expected);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  // 50 equals the second cut and so belongs to the upper child, the third group. Blue lies in
  // child 1, hence 2.
  const auto out = p.run({{u"Age", Value::of(50.0)},
                          {u"Color", Value::of(u"blue")},
                          {u"Other", Value::of(u"x")}});
  EXPECT_EQ(out.at(u"GRP_AGE").number, 3);
  EXPECT_EQ(out.at(u"GRP_COLOR").number, 2);
  EXPECT_EQ(out.at(u"GRP_OTHER").number, 1);

  // A group prefix replaces the first three units; a short one is filled with "_".
  RecordingWriter prefixed;
  ASSERT_EQ(write(prefixed, [&](gx::CodeRequest& r) {
              r.tree_inputs = tree_inputs;
              r.chosen_per_group = chosen;
              r.group_count = 3;
              r.group_prefix = u"Q";
            }),
            GX_OK);
  // "Q" is filled up to "Q__", and the rest of the name, "_Age", follows, which makes three
  // underscores in a row.
  EXPECT_NE(prefixed.joined().find(u"Q___Age = 1;"), std::u16string::npos);

  // A chosen tree outside the model's trees.
  std::vector<std::int32_t> bad = {0, 4, 2};
  RecordingWriter none;
  EXPECT_EQ(write(none, [&](gx::CodeRequest& r) {
              r.tree_inputs = tree_inputs;
              r.chosen_per_group = bad;
              r.group_count = 3;
            }),
            gx::ST_TREE_INDEX_RANGE);
  EXPECT_TRUE(none.pieces.empty());
}

// Conditions with long names, level lists and surrogate chains at line
// length 128: every line break runs, and the program still routes rows.
TEST_F(ScoringCodeTest, NormalisedLinesBreakAndStillRun) {
  // 32 units is the longest name that still stands as a plain identifier; a longer one would be
  // written as a name literal.
  const std::u16string long_name = u"A_rather_long_input_name_of_32_u";
  ASSERT_EQ(long_name.size(), 32u);
  const std::int32_t x = b_.interval_input(long_name);
  std::vector<std::string> levels;
  for (int i = 0; i < 40; ++i) levels.push_back("level number " + std::to_string(i));
  const std::int32_t c = b_.class_input(u"Many", levels);
  const std::int32_t y = b_.interval_input(u"Y_also_with_a_long_name_here");
  b_.class_target(u"T", {"a", "b"});
  gx::TreeNode* root = b_.tree();
  std::vector<std::uint8_t> map(40);
  // Even level numbers go to child 0 and odd ones to child 1, so each branch lists 20 long texts,
  // far more than one line holds.
  for (int i = 0; i < 40; ++i) map[i] = static_cast<std::uint8_t>(i % 2);
  gx::TreeNode* split = b_.split_nominal(root, c, 2, map, 1);
  // Two cuts make three slots, mapped to children 0, 1 and 0, so the middle range alone leads to
  // child 1. The second surrogate has an empty map: below its cut means child 0, otherwise child
  // 1.
  b_.interval_surrogate(split, x, {1.0 / 3.0, 2.0 / 3.0}, {0, 1, 0});
  b_.interval_surrogate(split, y, {123456789.123456789}, {});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w, [](gx::CodeRequest& r) { r.normalize = 1; }), GX_OK);
  // The limit holds for each piece handed to the writer, not just for the conditions.
  for (const auto& piece : w.pieces) {
    EXPECT_LE(piece.text.size(), 128u) << host::narrow(piece.text);
  }
  EXPECT_GT(std::count_if(w.pieces.begin(), w.pieces.end(),
                          [](const support::Piece& p) { return p.mode == WRITE_CONDITION_START; }),
            3);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  // An empty text for Many counts as missing, which is what lets the surrogates decide. The first
  // one is asked first, and the second only gets its turn when the first input is missing too.
  auto route = [&](const std::u16string& many, double xv, double yv) {
    return p.run({{long_name, Value::of(xv)},
                  {u"Many", Value::of(many)},
                  {u"Y_also_with_a_long_name_here", Value::of(yv)}})
        .at(u"_LEAF_")
        .number;
  };
  const double m = host::score_missing_value();
  EXPECT_EQ(route(u"level number 7", m, m), 1);
  EXPECT_EQ(route(u"level number 8", m, m), 0);
  EXPECT_EQ(route(u"", 0.5, m), 1);       // the first surrogate: slot 1 -> child 1
  EXPECT_EQ(route(u"", 2.0 / 3.0, m), 0);  // slot 2 -> child 0
  // The value equals the cut, which has more digits than a short text would keep, so this row also
  // shows that a line break has not damaged the number.
  EXPECT_EQ(route(u"", m, 123456789.123456789), 1);
  EXPECT_EQ(route(u"", m, 5.0), 0);
  EXPECT_EQ(route(u"", m, m), 1);  // no surrogate: the missing-value child
}

// ---- names and texts the program cannot take ----

TEST_F(ScoringCodeTest, UnusableNamesAreRefusedBeforeAnyText) {
  // Each case spoils one thing in an otherwise usable tree and names the text that the journal
  // record must contain, so that a user can find the input or format concerned.
  struct Case {
    const char* what;
    std::function<void(support::TreeBuilder&, gx::TreeNode*)> set_up;
    GxStatus status;
    std::u16string named;
  };
  const std::vector<Case> cases = {
      {"input name with a tab",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         b.split_interval(root, b.interval_input(u"Wr\tHnd"), {1});
       },
       gx::ST_CODE_NAME_UNUSABLE, u"Wr\tHnd"},
      {"surrogate input name longer than half a line",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         gx::TreeNode* s = b.split_interval(root, b.interval_input(u"ok"), {1});
         b.interval_surrogate(s, b.interval_input(std::u16string(2100, u'a')), {1}, {});
       },
       gx::ST_CODE_NAME_UNUSABLE, std::u16string(2100, u'a')},
      {"format with a quote",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         const std::int32_t c = b.class_input(u"C", {"a", "b"});
         // The input keeps a bare pointer to this text, and the generator reads it after the
         // lambda has returned, so the string has to be static.
         static const std::u16string format = u"X'Y";
         b.input(c)->format = format.data();
         b.input(c)->format_length = 3;
         b.split_nominal(root, c, 2, {0, 1});
       },
       gx::ST_CODE_NAME_UNUSABLE, u"X'Y"},
      {"formatted width 0",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         const std::int32_t c = b.class_input(u"C", {"a", "b"});
         b.input(c)->formatted_width = 0;
         b.split_nominal(root, c, 2, {0, 1});
       },
       gx::ST_CODE_NAME_UNUSABLE, u"C"},
      {"level with a line break",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         b.split_nominal(root, b.class_input(u"C", {"a\nb", "c"}), 2, {0, 1});
       },
       gx::ST_CODE_LEVEL_CONTROL, u"C"},
      {"missing cut point",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         b.split_interval(root, b.interval_input(u"Z"), {host::score_missing_value()});
       },
       gx::ST_CODE_CUT_MISSING, u"Z"},
      {"missing cut of a surrogate",
       [](support::TreeBuilder& b, gx::TreeNode* root) {
         gx::TreeNode* s = b.split_interval(root, b.interval_input(u"ok"), {1});
         b.interval_surrogate(s, b.interval_input(u"S"), {host::score_missing_value()}, {});
       },
       gx::ST_CODE_CUT_MISSING, u"S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::TreeBuilder builder;
    builder.class_target(u"T", {"a", "b"});
    gx::TreeNode* root = builder.tree();
    c.set_up(builder, root);
    std::vector<gx::TreeHeader*> trees{root->tree};
    // The journal is shared by the cases of this test. Clearing it makes the count of exactly one
    // record below refer to this case.
    host::clear_journal(journal_);
    RecordingWriter w;
    gx::CodeRequest r = request(w);
    r.trees = trees;
    r.inputs = builder.inputs();
    r.target = builder.target();
    EXPECT_EQ(gx::generate_model_code(r), c.status);
    // Names, levels and cuts are checked before the first piece goes out, so a refusal never
    // leaves the caller with half a program.
    EXPECT_TRUE(w.pieces.empty());
    const auto records = host::journal_records(journal_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, c.status);
    EXPECT_NE(records[0].text.find(c.named), std::u16string::npos) << host::narrow(records[0].text);
    EXPECT_EQ(host::live_naming_jobs(), 0);
  }
  // A level with a control character that the tree lists nowhere is no
  // obstacle, and a label's control characters become blanks.
  support::TreeBuilder builder;
  builder.class_target(u"T", {"a\tb", "c"});
  gx::TreeNode* root = builder.tree();
  // The entry 254 leaves the first level out of both children, so its line break never has to be
  // written into a condition.
  builder.split_nominal(root, builder.class_input(u"C", {"a\nb", "c", "d"}), 2, {254, 0, 1});
  std::vector<gx::TreeHeader*> trees{root->tree};
  RecordingWriter w;
  gx::CodeRequest r = request(w);
  r.trees = trees;
  r.inputs = builder.inputs();
  r.target = builder.target();
  ASSERT_EQ(gx::generate_model_code(r), GX_OK);
  EXPECT_NE(w.joined().find(u"'Predicted: T=a b'"), std::u16string::npos);
  EXPECT_EQ(program(w).error(), "");
}

// A name that is no identifier stands in the program as a name literal
// (quotes doubled inside), in the formatted value, the conditions and the
// missing-value tests alike, and the program reads rows by those names.
TEST_F(ScoringCodeTest, NamesThatAreNoIdentifiersAreNameLiterals) {
  const std::int32_t x = b_.interval_input(u"Wr.Hnd");
  const std::int32_t c = b_.class_input(u"it's a class", {"p", "q"});
  const std::int32_t y = b_.interval_input(u"1st try");
  const std::int32_t z = b_.interval_input(std::u16string(40, u'z'));
  b_.class_target(u"T", {"a", "b"});
  gx::TreeNode* root = b_.tree();
  // Child 1 takes the rows for which neither the split nor its surrogate has a value. The split,
  // the surrogate and the inner split each use a differently awkward name, so the literals turn up
  // in each kind of condition.
  gx::TreeNode* split = b_.split_interval(root, x, {18.5}, false, 1);
  b_.interval_surrogate(split, y, {2.0}, {});
  gx::TreeNode* inner = b_.split_nominal(split->children[0], c, 2, {0, 1});
  b_.interval_surrogate(inner, z, {0.0}, {});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  const std::u16string text = w.joined();
  for (const std::u16string_view literal : {u"'Wr.Hnd'n", u"'it''s a class'n", u"'1st try'n"}) {
    EXPECT_NE(text.find(literal), std::u16string::npos) << host::narrow(literal);
  }
  EXPECT_NE(text.find(u"PUT('it''s a class'n, $1.)"), std::u16string::npos) << host::narrow(text);
  EXPECT_NE(text.find(u"MISSING('Wr.Hnd'n)"), std::u16string::npos) << host::narrow(text);
  // An identifier of more than 32 units is no name of the language either.
  EXPECT_NE(text.find(u"MISSING('" + std::u16string(40, u'z') + u"'n)"), std::u16string::npos);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  std::vector<std::u16string> inputs;
  for (const auto& input : p.inputs()) inputs.push_back(input.name);
  // The evaluator lists inputs under their plain names, with the doubled quote read back as one.
  // The class input comes first because its PUT stands ahead of the node assignment.
  EXPECT_EQ(inputs, (std::vector<std::u16string>{u"it's a class", u"Wr.Hnd", u"1st try", std::u16string(40, u'z')}));
  const double m = host::score_missing_value();
  auto leaf = [&](double xv, const std::u16string& cv, double yv) {
    return p.run({{u"Wr.Hnd", Value::of(xv)},
                  {u"IT'S A CLASS", Value::of(cv)},
                  {u"1st try", Value::of(yv)},
                  {std::u16string(40, u'z'), Value::of(m)}})
        .at(u"_LEAF_")
        .number;
  };
  // The three leaves are kept by number and compared with each other, so the rows below can be
  // checked without relying on how leaves are counted.
  const double pq[] = {leaf(10.0, u"p", m), leaf(10.0, u"q", m), leaf(20.0, u"p", m)};
  EXPECT_NE(pq[0], pq[1]);
  EXPECT_NE(pq[1], pq[2]);
  EXPECT_EQ(leaf(m, u"q", 1.0), pq[1]);  // the surrogate on '1st try'n sends it below the cut
  // 3 is not below the surrogate's cut of 2, so the row takes child 1 and the class value q no
  // longer matters.
  EXPECT_EQ(leaf(m, u"q", 3.0), pq[2]);
  EXPECT_EQ(leaf(m, u"p", m), pq[2]);    // neither: the missing-value child
}

// A quote would end its literal early if it were written once. The text is checked for the label,
// and the rows show that the levels in the conditions still match their original spelling.
TEST_F(ScoringCodeTest, QuotesInLevelsAndLabelsAreDoubled) {
  const std::int32_t c = b_.class_input(u"C", {"it's", "o'k", "plain"});
  b_.class_target(u"T", {"a'b", "c"});
  gx::TreeNode* root = b_.tree();
  // Both levels with a quote go to child 0, so they stand side by side in one IN list, where an
  // unbalanced quote would swallow the comma between them.
  b_.split_nominal(root, c, 2, {0, 0, 1});
  use(root);
  RecordingWriter w;
  ASSERT_EQ(write(w), GX_OK);
  EXPECT_NE(w.joined().find(u"'Predicted: T=a''b'"), std::u16string::npos);
  const auto p = program(w);
  ASSERT_EQ(p.error(), "");
  EXPECT_EQ(p.run({{u"C", Value::of(u"it's")}}).at(u"_LEAF_").number, 0);
  EXPECT_EQ(p.run({{u"C", Value::of(u"o'k")}}).at(u"_LEAF_").number, 0);
  EXPECT_EQ(p.run({{u"C", Value::of(u"plain")}}).at(u"_LEAF_").number, 1);
}

// ---- failures ----

TEST_F(ScoringCodeTest, StatusTable) {
  // Each set_up gets the running test itself, because it has to reach the members and helpers of
  // the fixture.
  struct Case {
    const char* what;
    std::function<void(ScoringCodeTest&)> set_up;
    GxStatus status;
  };
  const std::vector<Case> cases = {
      {"class target without level record",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         // The target is replaced after the tree is built, so the splits and counts stay intact
         // and only the level texts are absent.
         t.b().class_target_without_record(u"Response");
       },
       gx::ST_NO_LEVEL_TEXTS},
      {"no name server",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         host::set_component_missing("vqfelip", true);
       },
       gx::ST_NO_NAME_SERVER},
      {"name server without open",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         host::set_naming_mode(host::NamingMode::NoOpen);
       },
       gx::ST_NO_NAMING_JOB},
      {"name server without a job",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         host::set_naming_mode(host::NamingMode::NoJob);
       },
       gx::ST_NO_NAMING_JOB},
      {"P_ name that cannot be made",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         host::set_naming_mode(host::NamingMode::EmptySlots);
       },
       gx::ST_OUTPUT_NAME_REFUSED},
      {"GRP_ name that cannot be made",
       [](ScoringCodeTest& t) {
         t.small_class_tree();
         // The same tree is listed twice, since group mode wants an input index for each tree. The
         // naming mode equals that of the case before; the different status comes from the tree
         // inputs alone.
         t.trees_.push_back(t.trees_[0]);  // a tree per input
         t.tree_inputs_ = {0, 1};
         host::set_naming_mode(host::NamingMode::EmptySlots);
       },
       gx::ST_GROUP_NAME_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::TreeBuilder fresh;
    builder_ = &fresh;
    // Both kinds of host state are put back before the set-up, so a fault from the previous case
    // cannot decide the status of this one.
    host::reset_faults();
    host::set_naming_mode(host::NamingMode::Normal);
    c.set_up(*this);
    // The counts are taken after the set-up, as building the tree takes blocks as well. What is
    // compared below is then the balance of the failing call alone.
    const auto before = host::live_counts();
    RecordingWriter w;
    EXPECT_EQ(write(w), c.status);
    EXPECT_TRUE(w.pieces.empty());
    EXPECT_EQ(host::live_naming_jobs(), 0);
    EXPECT_EQ(host::live_counts().components, before.components);
    EXPECT_EQ(host::live_counts().blocks, before.blocks);
    builder_ = nullptr;
    // Left filled, this list would switch a following case to group mode.
    tree_inputs_.clear();
  }
  host::reset_faults();
}

// A writer that refuses its Nth piece and a tree pool that fails its Nth
// allocation, for every N: the status comes back, the job and the server
// are released and the pool holds no block of the call.
TEST_F(ScoringCodeTest, EveryRefusalAndEveryAllocationFailure) {
  small_class_tree();
  // Validation sums on the root add the V_ variables to the program, so their pieces are refused
  // in turn too.
  double root_valid[2] = {1, 1};
  trees_[0]->root->valid_sums = root_valid;
  RecordingWriter full;
  ASSERT_EQ(write(full, [](gx::CodeRequest& r) { r.normalize = 1; }), GX_OK);
  // The complete run supplies the number of pieces, which bounds the first loop, and the number of
  // live blocks that each failing call must return to.
  const auto pieces = static_cast<std::int64_t>(full.pieces.size());
  const auto blocks = host::pool_stats(trees_[0]->pool).live_blocks;
  for (std::int64_t n = 1; n <= pieces; ++n) {
    RecordingWriter w;
    w.refuse_at(n, 0x5107);
    // The writer's own status has to come back unchanged, not replaced by one of the generator's.
    EXPECT_EQ(write(w, [](gx::CodeRequest& r) { r.normalize = 1; }), 0x5107u) << n;
    // The writer is not called again after it has refused: refusing piece 3 means exactly three
    // calls.
    EXPECT_EQ(w.calls, n);
    EXPECT_EQ(host::live_naming_jobs(), 0);
    EXPECT_EQ(host::pool_stats(trees_[0]->pool).live_blocks, blocks) << n;
  }
  const auto components = host::live_counts().components;
  bool succeeded = false;
  // The loop moves the failure one allocation further each time until a call gets through
  // untouched, so each allocation of the call has failed once by then. The limit of 100 merely
  // keeps the loop finite.
  for (std::int64_t n = 1; !succeeded && n < 100; ++n) {
    host::faults().alloc.arm(n, "regtree pool");
    RecordingWriter w;
    const GxStatus s = write(w);
    // The fault is cleared straight after the call, so it cannot strike an allocation made outside
    // the generator.
    host::reset_faults();
    succeeded = s == GX_OK;
    if (!succeeded) {
      EXPECT_EQ(s, GX_OUT_OF_MEMORY) << n;
      // Memory is taken before anything is written, so a shortage shows up with no output at all.
      EXPECT_TRUE(w.pieces.empty()) << n;
    }
    EXPECT_EQ(host::live_naming_jobs(), 0);
    EXPECT_EQ(host::live_counts().components, components);
    EXPECT_EQ(host::pool_stats(trees_[0]->pool).live_blocks, blocks) << n;
  }
  // Without this check the loop could stop at its limit with later allocations untried.
  EXPECT_TRUE(succeeded);
  trees_[0]->root->valid_sums = nullptr;
}

// The tables of a call are taken once: a tree of 256 leaves takes no more
// blocks from its pool than a tree of 2, and the pool holds none after.
TEST_F(ScoringCodeTest, AllocationsDoNotGrowWithTheLeaves) {
  std::vector<std::int64_t> taken;
  for (const int leaves : {2, 256}) {
    support::TreeBuilder builder;
    const std::int32_t x = builder.interval_input(u"X");
    const std::int32_t c = builder.class_input(u"C", {"a", "b", "c"});
    builder.class_target(u"T", {"a", "b"});
    gx::TreeNode* root = builder.tree();
    std::vector<gx::TreeNode*> open = {root};
    // A split replaces one leaf by two, so leaves - 1 splits are needed: one for 2 leaves, 255 for
    // 256.
    for (int made = 1; made < leaves; ++made) {
      // Taking the oldest open leaf grows the tree level by level; 256 leaves make it eight levels
      // deep.
      gx::TreeNode* leaf = open.front();
      open.erase(open.begin());
      // Odd steps split on the class input and even ones on the number, and each split gets a
      // surrogate, so the large tree exercises both kinds of condition many times over.
      gx::TreeNode* split = made % 2 == 0 ? builder.split_interval(leaf, x, {double(made)})
                                          : builder.split_nominal(leaf, c, 2, {0, 1, 0}, 1);
      builder.interval_surrogate(split, x, {0.5}, {});
      open.push_back(split->children[0]);
      open.push_back(split->children[1]);
    }
    std::vector<gx::TreeHeader*> trees{root->tree};
    RecordingWriter w;
    gx::CodeRequest r = request(w);
    r.trees = trees;
    r.inputs = builder.inputs();
    r.target = builder.target();
    // Numbering is done ahead of the first snapshot and the writer is called directly, so the
    // difference counts the blocks of write_scoring_code() alone.
    ASSERT_EQ(gx::number_tree_nodes(root), GX_OK);
    const auto before = host::pool_stats(root->tree->pool);
    ASSERT_EQ(gx::write_scoring_code(r), GX_OK);
    const auto after = host::pool_stats(root->tree->pool);
    taken.push_back(after.allocations - before.allocations);
    EXPECT_EQ(after.live_blocks, before.live_blocks);
  }
  EXPECT_EQ(taken[0], taken[1]);
}

// Each emitter reports a missing node with a status of its own kind, which tells where it
// happened. The visitors return a plain 32-bit integer, hence the casts; the condition writer
// returns the status itself.
TEST_F(ScoringCodeTest, EmittersWithoutANode) {
  gx::ScoringCodeState state;
  EXPECT_EQ(gx::emit_branch_visitor(nullptr, 0, &state), std::int32_t(gx::ST_NO_NODE_BRANCH));
  EXPECT_EQ(gx::emit_end_block(nullptr, &state), std::int32_t(gx::ST_NO_NODE_BRANCH));
  EXPECT_EQ(gx::emit_branch_switch(nullptr, 1, &state),
            std::int32_t(gx::ST_NO_NODE_BRANCH_SWITCH));
  EXPECT_EQ(gx::emit_id_assignment(nullptr, &state), std::int32_t(gx::ST_NO_NODE_ID_ASSIGNMENT));
  EXPECT_EQ(gx::emit_leaf_assignments(nullptr, &state),
            std::int32_t(gx::ST_NO_NODE_LEAF_ASSIGNMENTS));
  EXPECT_EQ(gx::emit_else_if_then_do(nullptr, 0, state, 0, false), gx::ST_NO_NODE_CONDITION);
}

// An IF line whose " THEN DO;" does not fit behind its condition.
TEST_F(ScoringCodeTest, ThenDoThatDoesNotFit) {
  small_class_tree();
  gx::TreeNode* root = trees_[0]->root;
  // The array is larger than the capacity announced below, so it is the capacity and not the array
  // that sets the limit.
  char16_t line[32];
  char16_t blanks[32];
  std::fill(std::begin(blanks), std::end(blanks), u' ');
  RecordingWriter w;
  gx::ScoringCodeState state;
  state.inputs = b_.inputs();
  state.writer = w.writer();
  state.writer_data = w.data();
  state.transcoder = transcoder_;
  state.indentation = blanks;
  state.indentation_capacity = 32;
  state.line = line;
  // 10 blanks and the 9 characters of " THEN DO;" make 19, more than the 16 allowed, so the two
  // cannot share a line.
  state.line_capacity = 16;
  // The indentation of 10 stands in the line after the condition's last
  // hand-over, and " THEN DO;" does not fit behind it: the line goes out,
  // then " THEN DO;" alone.
  ASSERT_EQ(gx::emit_else_if_then_do(root, 0, state, 10, false), GX_OK);
  ASSERT_GE(w.pieces.size(), 2u);
  EXPECT_EQ(w.pieces.back(), (support::Piece{u" THEN DO;", WRITE_TEXT}));
  // The piece before the last is the line that had to go out early; it keeps the mode of text that
  // continues behind a name.
  EXPECT_EQ(w.pieces[w.pieces.size() - 2].mode, WRITE_NEAR_NAME);
  // A line shorter than " THEN DO;" cannot end an IF.
  state.line_capacity = 8;
  EXPECT_EQ(gx::emit_else_if_then_do(root, 0, state, 0, false), gx::TEXT_BUFFER_FULL);
}

}  // namespace
