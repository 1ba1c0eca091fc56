// The condition text of a tree edge in its three styles, and how it leaves
// through a writer in pieces.
#include "codegen/condition.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "codegen/status_ids.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"
#include "tests/support/tree_builder.h"

namespace {

using gx::CONDITION_CODE;
using gx::CONDITION_RULES;
using gx::CONDITION_TABLE;
using support::Piece;
using support::RecordingWriter;

// The models of the worked texts.
class ConditionTest : public codegen_test::CodegenTest {
 protected:
  // The base SetUp has to run first: it sets the kernel and fills transcoder_, which request()
  // copies into each ConditionRequest. GoogleTest makes a new fixture object for each test, so
  // splits added by one test do not reach the next.
  void SetUp() override {
    CodegenTest::SetUp();
    age_ = b_.interval_input(u"Age");
    color_ = b_.class_input(u"Color", {"red", "green", "blue"});
    income_ = b_.interval_input(u"Income");
    height_ = b_.interval_input(u"Height");

    // Two cuts make three value slots: below 30, from 30 up to but not including 50, and from 50
    // on. The last argument sends missing ages to child 2, so that child's texts are the ones that
    // let a missing Age in.
    age_split_ = b_.split_interval(b_.tree(), age_, {30, 50}, false, 2);
    // The map has one entry per level, in level order: red and blue go to child 0, green to child
    // 1.
    color_split_ = b_.split_nominal(b_.tree(), color_, 2, {0, 1, 0});
    surrogate_split_ = b_.split_interval(b_.tree(), age_, {30}, false, 1);
    // The map gives a child for each slot of the surrogate's own cut: Income below 1000 goes to
    // child 0, the rest to child 1. It decides the rows whose Age is missing.
    b_.interval_surrogate(surrogate_split_, income_, {1000}, {0, 1});
  }

  // The request of a style; with a recording writer when one is given.
  gx::ConditionRequest request(gx::ConditionStyle style, std::int32_t table_id = ~1,
                               RecordingWriter* writer = nullptr) {
    gx::ConditionRequest r;
    // Without a writer the whole text stays in the buffer. With one, finished parts go to the
    // writer and render() returns just what is left, so tests rebuild the full text as w.joined()
    // + t.text.
    if (writer != nullptr) {
      r.writer = writer->writer();
      r.writer_data = writer->data();
    }
    r.style = style;
    // The default ~1 is -2, and the ~3 of many code-style cases is -4; the code style runs with
    // both. Table cases pick a TABLE_ id because the wording depends on it: "= green" for
    // TABLE_PATHS, "green" for TABLE_NODES.
    r.table_id = table_id;
    r.inputs = b_.inputs();
    r.transcoder = transcoder_;
    r.write_variable = 1;
    // The 16 does not cap the digits of a cut in the code style: the read-back test uses the same
    // request, and 1.7976931348623157e308 needs 17 digits to survive.
    r.number_width = style == CONDITION_CODE ? 16 : 8;
    return r;
  }

  // Positions of the inputs in b_.inputs(). The substitutes test indexes a parallel array with
  // color_, so these must stay the values the builder returned.
  std::int32_t age_ = 0, color_ = 0, income_ = 0, height_ = 0;
  gx::TreeNode* age_split_ = nullptr;
  gx::TreeNode* color_split_ = nullptr;
  gx::TreeNode* surrogate_split_ = nullptr;
};

// One edge and its expected text. The name in `what` serves only to identify the row in a failure
// message.
struct Case {
  const char* what;
  int tree;  // 0 Age, 1 Color, 2 Age with the Income surrogate
  std::uint8_t child;
  gx::ConditionStyle style;
  std::int32_t table_id;
  std::u16string text;
};

// Runs without a writer and with room for 4096 units, so each condition is compared as one
// complete string. The rows cover a first, middle and last slot, a one-level and a two-level list,
// and a split with a surrogate.
TEST_F(ConditionTest, WorkedTextsInEveryStyle) {
  const std::vector<Case> cases = {
      {"age 0 rules", 0, 0, CONDITION_RULES, ~1, u"(Age < 30)"},
      {"age 1 rules", 0, 1, CONDITION_RULES, ~1, u"(Age >= 30 AND Age < 50)"},
      {"age 2 rules", 0, 2, CONDITION_RULES, ~1, u"(MISSING(Age) OR (Age >= 50))"},
      {"age 0 table", 0, 0, CONDITION_TABLE, TABLE_NODES_ALT, u"< 30"},
      {"age 1 table", 0, 1, CONDITION_TABLE, TABLE_NODES_ALT, u">= 30 AND < 50"},
      {"age 2 table", 0, 2, CONDITION_TABLE, TABLE_NODES_ALT, u">= 50 or missing"},
      {"age 2 paths", 0, 2, CONDITION_TABLE, TABLE_PATHS, u">= 50 or missing"},
      {"age 0 code", 0, 0, CONDITION_CODE, ~3, u"NOT MISSING(Age) AND ((Age < 30))"},
      {"age 1 code", 0, 1, CONDITION_CODE, ~3,
       u"NOT MISSING(Age) AND ((Age >= 30 AND Age < 50))"},
      {"age 2 code", 0, 2, CONDITION_CODE, ~3,
       u"MISSING(Age) OR NOT MISSING(Age) AND ((Age >= 50))"},
      {"color 0 rules", 1, 0, CONDITION_RULES, ~1, u"(Color IS ONE OF red, blue)"},
      {"color 1 rules", 1, 1, CONDITION_RULES, ~1, u"(Color IS green)"},
      {"color 0 paths", 1, 0, CONDITION_TABLE, TABLE_PATHS, u"= red,blue"},
      {"color 1 paths", 1, 1, CONDITION_TABLE, TABLE_PATHS, u"= green"},
      {"color 0 nodes", 1, 0, CONDITION_TABLE, TABLE_NODES, u"red,blue"},
      {"color 1 nodes", 1, 1, CONDITION_TABLE, TABLE_NODES, u"green"},
      {"color 0 code", 1, 0, CONDITION_CODE, ~3,
       u"NOT MISSING(Color) AND (Color IN ('red','blue') )"},
      {"color 1 code", 1, 1, CONDITION_CODE, ~3,
       u"NOT MISSING(Color) AND (Color IN ('green') )"},
      // The rules and table styles leave surrogate rules out.
      {"surrogate 0 rules", 2, 0, CONDITION_RULES, ~1, u"(Age < 30)"},
      {"surrogate 1 rules", 2, 1, CONDITION_RULES, ~1, u"(MISSING(Age) OR (Age >= 30))"},
      {"surrogate 1 table", 2, 1, CONDITION_TABLE, TABLE_NODES_ALT, u">= 30 or missing"},
      // Without a writer there is no closing hand-over, so no prefix.
      {"surrogate 0 code", 2, 0, CONDITION_CODE, ~3,
       u"NOT MISSING(Age) AND ((Age < 30))"
       u"OR ( MISSING(Age) AND NOT MISSING(Income) AND ((Income < 1000)))"},
      {"surrogate 1 code", 2, 1, CONDITION_CODE, ~3,
       u"MISSING(Age) OR NOT MISSING(Age) AND ((Age >= 30))"
       u"OR ( MISSING(Age) AND NOT MISSING(Income) AND ((Income >= 1000)))"},
  };
  // The order must match the numbering of Case::tree, which indexes this array.
  const gx::TreeNode* trees[] = {age_split_, color_split_, surrogate_split_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Text t = render(trees[c.tree], c.child, request(c.style, c.table_id));
    EXPECT_EQ(t.status, GX_OK);
    EXPECT_EQ(t.text, c.text);
  }
}

// The code style writes a cut point in full: its text reads back as the
// very double, however many digits that takes, so that a program compares
// a row's value with the cut the engine routed it by.
TEST_F(ConditionTest, CodeStyleCutPointsReadBackAsTheSameDouble) {
  // The cuts ascend, as the slots of a split do, and reach from the smallest subnormal, 5e-324, to
  // the largest finite double. 0.1 + 0.2 is 0.30000000000000004, a value that a 15- or 16-digit
  // text would turn into another double.
  const std::vector<double> cuts = {-123456789.01234567, 5e-324, 1e-300, 2.2532806324110678e-06,
                                    0.1 + 0.2,           1.0 / 3.0, 170,   1.7976931348623157e308};
  gx::TreeNode* split = b_.split_interval(b_.tree(), age_, cuts);
  // Child c lies between cuts[c - 1] and cuts[c]. Child 0 and the child above the last cut have
  // one bound only, so the loop leaves them out; each cut is still read at least once.
  for (std::uint8_t child = 1; child < cuts.size(); ++child) {
    const Text t = render(split, child, request(CONDITION_CODE, ~3));
    ASSERT_EQ(t.status, GX_OK);
    // NOT MISSING(Age) AND ((Age >= lower AND Age < upper))
    const std::string text = host::narrow(t.text);
    // Each offset skips the operator and its blank and lands on the first character of the number.
    // The two searches cannot meet, because ">= " holds no "<".
    const std::size_t lower = text.find(">= ") + 3;
    const std::size_t upper = text.find("< ") + 2;
    double read[2] = {};
    const std::size_t at[2] = {lower, upper};
    for (int k = 0; k < 2; ++k) {
      const char* begin = text.data() + at[k];
      // from_chars ignores the locale and stops at the first character that is no part of the
      // number. The check on *end then shows that the whole number was read: a blank follows the
      // lower bound and a parenthesis the upper one.
      const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), read[k]);
      EXPECT_EQ(ec, std::errc()) << text;
      EXPECT_TRUE(*end == ' ' || *end == ')') << text;
    }
    // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read[0]), std::bit_cast<std::uint64_t>(cuts[child - 1])) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read[1]), std::bit_cast<std::uint64_t>(cuts[child])) << text;
  }
}

// With a writer the prefix shows up twice: before the surrogate's OR, and once more after the last
// rule. The same condition without a writer, in the worked texts, has neither.
TEST_F(ConditionTest, SurrogateExampleHandsOverBeforeThePrefix) {
  RecordingWriter w;
  gx::ConditionRequest r = request(CONDITION_CODE, ~3, &w);
  r.prefix = u"  ";
  const Text t = render(surrogate_split_, 0, r);
  ASSERT_EQ(t.status, GX_OK);
  EXPECT_EQ(w.joined() + t.text,
            u"NOT MISSING(Age) AND ((Age < 30))"
            u"  OR ( MISSING(Age) AND NOT MISSING(Income) AND ((Income < 1000)))  ");
  // The split's closing hand-over ends with its last parenthesis; the prefix
  // then starts the surrogate's text.
  bool found = false;
  // Writing i + 1 < size keeps the loop from running on an empty list, where size - 1 would wrap
  // to a huge unsigned number.
  for (std::size_t i = 0; i + 1 < w.pieces.size(); ++i) {
    // The piece begins at " < 30))" rather than "((Age" because the variable name before it went
    // out as a piece of its own.
    if (w.pieces[i].mode == WRITE_NEAR_NAME && w.pieces[i].text == u" < 30))" &&
        w.pieces[i + 1].text.starts_with(u"  OR ( MISSING")) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(t.text, u"  ");  // the prefix after the last rule stays for the caller
}

// All rows run with the id journal, so a text taken from the catalogue appears as its id. That
// shows which message each table asks for: a missing-only child gives 867fdd0c in TABLE_NODES and
// TABLE_PATHS but 867fdd0e in TABLE_NODES_LONG.
TEST_F(ConditionTest, EdgeCasesOfValuesAndLevels) {
  const std::int32_t name = b_.class_input(u"Name", {"it's", "b"});
  const std::int32_t rank = b_.interval_input(u"Rank", u"Rank in class");
  const std::int32_t bare = b_.class_input_without_texts(u"Code", 3);

  // With a separate missing child, n cuts give children 0 to n for values and child n + 1 for
  // missing. One cut makes that child 2; no cuts make it child 1, with child 0 taking every value
  // that is present.
  gx::TreeNode* separate = b_.split_interval(b_.tree(), age_, {30}, true);  // missing child 2
  gx::TreeNode* no_cuts = b_.split_interval(b_.tree(), age_, {}, true);     // children 0, 1
  gx::TreeNode* quoted = b_.split_nominal(b_.tree(), name, 2, {0, 1});
  gx::TreeNode* labelled = b_.split_interval(b_.tree(), rank, {2.5});
  // The map has two entries for three levels, so blue is listed under neither child.
  gx::TreeNode* short_map = b_.split_nominal(b_.tree(), color_, 2, {1, 0});  // blue not mapped
  gx::TreeNode* codes = b_.split_nominal(b_.tree(), color_, 2, {0, 254, 255});
  // The input has three levels but no texts. Levels 0 and 2 map to child 1, which gives "0,2".
  gx::TreeNode* numbered = b_.split_nominal(b_.tree(), bare, 2, {1, 0, 1});
  // Boundaries 3 and 7 act as two cuts, so child 1 covers 3 up to but not including 7.
  gx::TreeNode* ordinal = gx::split_leaf_ordinal(b_.tree(), {}, rank, std::vector<std::int32_t>{3, 7});

  // Holds the node itself instead of an index, since these splits are local to the test.
  struct EdgeCase {
    const char* what;
    const gx::TreeNode* node;
    std::uint8_t child;
    gx::ConditionStyle style;
    std::int32_t table_id;
    std::u16string text;
  };
  const std::vector<EdgeCase> cases = {
      // A separate missing-value child takes no value slot.
      {"separate rules", separate, 2, CONDITION_RULES, ~1, u"MISSING(Age) "},
      {"separate code", separate, 2, CONDITION_CODE, ~3, u"MISSING(Age) "},
      {"separate nodes", separate, 2, CONDITION_TABLE, TABLE_NODES, u"#867fdd0c"},
      {"separate long", separate, 2, CONDITION_TABLE, TABLE_NODES_LONG, u"#867fdd0e"},
      {"separate paths", separate, 2, CONDITION_TABLE, TABLE_PATHS, u"#867fdd0c"},
      {"above the cut", separate, 1, CONDITION_RULES, ~1, u"(Age >= 30)"},
      // A split without values.
      {"no cuts rules", no_cuts, 0, CONDITION_RULES, ~1, u"NOT MISSING(Age)"},
      {"no cuts code", no_cuts, 0, CONDITION_CODE, ~3, u"NOT MISSING(Age) "},
      {"no cuts nodes", no_cuts, 0, CONDITION_TABLE, TABLE_NODES, u"#867fdd10"},
      {"no cuts paths", no_cuts, 0, CONDITION_TABLE, TABLE_PATHS, u"#867fdd0d"},
      {"no cuts missing", no_cuts, 1, CONDITION_RULES, ~1, u"MISSING(Age) "},
      {"no cuts missing table", no_cuts, 1, CONDITION_TABLE, TABLE_NODES_ALT, u"#867fdd0c"},
      // An apostrophe is doubled in every style; the rules quote a level
      // that holds one, so that the level has one reading.
      {"quote rules", quoted, 0, CONDITION_RULES, ~1, u"(Name IS 'it''s')"},
      {"quote paths", quoted, 0, CONDITION_TABLE, TABLE_PATHS, u"= it''s"},
      {"quote code", quoted, 0, CONDITION_CODE, ~3,
       u"NOT MISSING(Name) AND (Name IN ('it''s') )"},
      // Labels before names in rules; names in code.
      {"label rules", labelled, 0, CONDITION_RULES, ~1, u"('Rank in class' < 2.5)"},
      {"label code", labelled, 1, CONDITION_CODE, ~3,
       u"NOT MISSING(Rank) AND ((Rank >= 2.5))"},
      // Only levels below the map's length are read; 254 and 255 list none.
      {"short map", short_map, 0, CONDITION_RULES, ~1, u"(Color IS green)"},
      {"short map other", short_map, 1, CONDITION_RULES, ~1, u"(Color IS red)"},
      {"codes 254 255", codes, 0, CONDITION_RULES, ~1, u"(Color IS red)"},
      // A record without level texts: the level numbers.
      {"numbered", numbered, 1, CONDITION_TABLE, TABLE_NODES, u"0,2"},
      // Ordinal boundaries read as cut points.
      {"ordinal", ordinal, 1, CONDITION_RULES, ~1, u"('Rank in class' >= 3 AND 'Rank in class' < 7)"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    gx::ConditionRequest r = request(c.style, c.table_id);
    // Replaces the texts of the message catalogue with ids. Fixed words of the condition, such as
    // MISSING and IS ONE OF, do not come from it and stay readable in the expected strings.
    r.locale = id_journal();
    const Text t = render(c.node, c.child, r);
    EXPECT_EQ(t.status, GX_OK);
    EXPECT_EQ(t.text, c.text);
  }
}

TEST_F(ConditionTest, TableNotesAndFixedPointNumbers) {
  // One table text with its two settings: whether the note on missing values is written, and how
  // the cuts are formatted.
  struct NoteCase {
    std::int32_t table_id;
    // Null and a pointer to 1 both keep the note; a pointer to 0 drops it. So ">= 50 or missing"
    // becomes ">= 50" only in the third state.
    const std::uint8_t* suffix;
    // Goes into number_width. In TABLE_NODES a 2 writes the cut 30 as "30.00", while -2 writes it
    // as "30": a negative value leaves out the decimals of a whole number.
    std::int32_t decimals;
    std::uint8_t child;
    std::u16string text;
  };
  // The request takes a pointer to the setting, so both values are named variables that live
  // through all the calls below.
  const std::uint8_t off = 0;
  const std::uint8_t on = 1;
  // Missing values go to child 1 here, the middle slot, so its text can carry the note after both
  // bounds. The first cut has a fraction and the second has none, which shows both effects of a
  // negative width in one text.
  gx::TreeNode* fraction = b_.split_interval(b_.tree(), age_, {30.25, 50}, false, 1);
  const std::vector<NoteCase> cases = {
      {TABLE_NODES_ALT, nullptr, 8, 2, u">= 50 or missing"},
      {TABLE_NODES_ALT, &on, 8, 2, u">= 50 or missing"},
      {TABLE_NODES_ALT, &off, 8, 2, u">= 50"},
      {TABLE_NODES, &off, 2, 1, u">= 30.00 AND < 50.00"},
      {TABLE_NODES_LONG, &on, 0, 2, u">= 50 or missing value"},
      {TABLE_NODES, nullptr, -2, 1, u">= 30 AND < 50"},  // no fraction, no decimals
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const NoteCase& c = cases[i];
    gx::ConditionRequest r = request(CONDITION_TABLE, c.table_id);
    r.missing_suffix = c.suffix;
    r.number_width = c.decimals;
    const Text t = render(age_split_, c.child, r);
    EXPECT_EQ(t.status, GX_OK);
    EXPECT_EQ(t.text, c.text);
  }
  gx::ConditionRequest r = request(CONDITION_TABLE, TABLE_NODES);
  r.number_width = -2;
  EXPECT_EQ(render(fraction, 1, r).text, u">= 30.25 AND < 50 or missing");
  // The node tables' default, -6, is no width: table 7 writes its cuts as
  // tables 0 and 11 do (with a width of 1 each would read "*").
  for (const std::int32_t table : {TABLE_NODES, TABLE_NODES_ALT, TABLE_NODES_LONG}) {
    SCOPED_TRACE(table);
    gx::ConditionRequest d = request(CONDITION_TABLE, table);
    d.number_width = -6;
    d.missing_suffix = &off;
    EXPECT_EQ(render(fraction, 1, d).text, u">= 30.250000 AND < 50");
  }
}

TEST_F(ConditionTest, SurrogateRulesTestEveryEarlierInput) {
  // Each surrogate rule first requires that the main input and the inputs of all earlier
  // surrogates are missing, latest first, and then that its own input is present. For Height this
  // gives MISSING(Income) AND MISSING(Age) AND NOT MISSING(Height).
  gx::TreeNode* split = b_.split_interval(b_.tree(), age_, {30}, false, 1);
  b_.interval_surrogate(split, income_, {1000}, {1, 0});     // slot 1 -> child 0
  // Two separate slots lead to child 0, so its text joins them with OR: (Height < 5) OR (Height >=
  // 9). Child 1 has the middle slot and gets one range, Height >= 5 AND Height < 9.
  b_.interval_surrogate(split, height_, {5, 9}, {0, 1, 0});  // slots 0 and 2 -> child 0
  // Child 0 gets no rule from this surrogate, yet the next rule still tests MISSING(Color): a
  // surrogate counts as earlier whether or not it wrote anything for the child.
  b_.nominal_surrogate(split, color_, {1, 1, 1});             // sends nothing to child 0
  // Without cuts there is no comparison to write, so the rule for child 0 ends after NOT
  // MISSING(Income). Child 1 gets nothing from it, and its text stops at the Color rule.
  b_.interval_surrogate(split, income_, {}, {0});              // no cuts: everything to 0
  const Text t = render(split, 0, request(CONDITION_CODE, ~3));
  ASSERT_EQ(t.status, GX_OK);
  EXPECT_EQ(t.text,
            u"NOT MISSING(Age) AND ((Age < 30))"
            u"OR ( MISSING(Age) AND NOT MISSING(Income) AND ((Income >= 1000)))"
            u"OR ( MISSING(Income) AND MISSING(Age) AND NOT MISSING(Height) AND "
            u"((Height < 5) OR (Height >= 9)))"
            u"OR ( MISSING(Color) AND MISSING(Height) AND MISSING(Income) AND MISSING(Age) AND "
            u"NOT MISSING(Income) )");
  // A nominal surrogate lists its levels of the child.
  EXPECT_EQ(render(split, 1, request(CONDITION_CODE, ~3)).text,
            u"MISSING(Age) OR NOT MISSING(Age) AND ((Age >= 30))"
            u"OR ( MISSING(Age) AND NOT MISSING(Income) AND ((Income < 1000)))"
            u"OR ( MISSING(Income) AND MISSING(Age) AND NOT MISSING(Height) AND "
            u"((Height >= 5 AND Height < 9)))"
            u"OR ( MISSING(Height) AND MISSING(Income) AND MISSING(Age) AND "
            u"NOT MISSING(Color) AND (Color IN ('red','green','blue') ))");
}

TEST_F(ConditionTest, SubstitutesStandInForTheVariable) {
  // One entry per input, found by the input's index. An entry left empty means the input keeps its
  // own name, as Age does below.
  std::vector<std::u16string_view> substitutes(b_.inputs().size());
  substitutes[static_cast<std::size_t>(color_)] = u"_F_Color";
  gx::ConditionRequest r = request(CONDITION_CODE, ~3);
  r.substitutes = substitutes;
  // Only the comparison takes the substitute; the test for a missing value still names the
  // original input.
  EXPECT_EQ(render(color_split_, 0, r).text,
            u"NOT MISSING(Color) AND (_F_Color IN ('red','blue') )");
  // The same request can be used again because render() takes it by value and sets the buffer
  // fields in its own copy.
  EXPECT_EQ(render(age_split_, 0, r).text, u"NOT MISSING(Age) AND ((Age < 30))");
  gx::ConditionRequest rules = request(CONDITION_RULES);
  // Without the variable only the operators and bounds remain, still joined by AND inside the
  // parentheses.
  rules.write_variable = 0;
  EXPECT_EQ(render(age_split_, 1, rules).text, u"(>= 30 AND < 50)");
}

// An input with no level record at all is an error in each of the three styles. This differs from
// a record that merely has no texts, which falls back to level numbers.
TEST_F(ConditionTest, NominalInputWithoutLevelRecordFails) {
  const std::int32_t plain = b_.class_input_without_record(u"Plain");
  gx::TreeNode* split = b_.split_nominal(b_.tree(), plain, 2, {0, 1});
  for (const auto style : {CONDITION_RULES, CONDITION_TABLE, CONDITION_CODE}) {
    EXPECT_EQ(render(split, 0, request(style, style == CONDITION_TABLE ? 0 : ~1)).status,
              gx::ST_NO_LEVEL_TEXTS);
  }
}

TEST_F(ConditionTest, TextGoesOnAfterTheCallersText) {
  std::vector<char16_t> buffer(64, u'#');
  const std::u16string head = u"IF ";
  std::copy(head.begin(), head.end(), buffer.begin());
  // The position is both input and output: it starts behind the three units of "IF " and ends
  // behind the condition, at 3 + 10 = 13.
  std::int64_t position = 3;
  gx::ConditionRequest r = request(CONDITION_RULES);
  r.buffer = buffer.data();
  r.position = &position;
  r.capacity = 64;
  ASSERT_EQ(gx::write_path_condition(age_split_, 0, r), GX_OK);
  EXPECT_EQ(std::u16string(buffer.data(), static_cast<std::size_t>(position)), u"IF (Age < 30)");
}

// ---- pieces ----

TEST_F(ConditionTest, FirstPieceIsTheConditionStartEvenWhenEmpty) {
  // The writer learns of a new condition from this first piece, so it must arrive even when the
  // caller had put nothing into the buffer.
  for (const auto style : {CONDITION_RULES, CONDITION_CODE}) {
    RecordingWriter w;
    gx::ConditionRequest r = request(style, ~1, &w);
    render(age_split_, 1, r);
    ASSERT_FALSE(w.pieces.empty());
    EXPECT_EQ(w.pieces[0], (Piece{u"", WRITE_CONDITION_START}));
  }
  RecordingWriter w;
  gx::ConditionRequest r = request(CONDITION_RULES, ~1, &w);
  // Text the caller left in the buffer goes out as the content of the start piece, ahead of the
  // condition and not mixed with it.
  const Text t = render(age_split_, 1, r, u"AND ");
  EXPECT_EQ(w.pieces[0], (Piece{u"AND ", WRITE_CONDITION_START}));
  // Rules: the variable travels alone; the end stays for the caller.
  const std::vector<Piece> expected = {
      {u"AND ", 3}, {u"(", 2}, {u"Age", 1}, {u" >= 30 AND ", 2}, {u"Age", 1}, {u" < 50)", 2}};
  EXPECT_EQ(w.pieces, expected);
  // The last piece, " < 50)", was handed over as well, so the position is back at 0 and nothing is
  // left in the buffer.
  EXPECT_EQ(t.text, u"");
}

// A condition long enough to cross many line lengths: a class input of 700
// levels, most of them sent to child 0, and surrogates in the code style.
class LongCondition : public ConditionTest {
 protected:
  // The levels contain an apostrophe, so each one is doubled and quoted wherever it appears. Of
  // the 700 levels, i = 3, 10, ..., 696 go to child 1: 100 levels, which leaves 600 for child 0.
  void SetUp() override {
    ConditionTest::SetUp();
    std::vector<std::string> levels;
    std::vector<std::uint8_t> map;
    for (int i = 0; i < 700; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "lv'%03d", i);
      levels.push_back(text);
      map.push_back(i % 7 == 3 ? 1 : 0);
    }
    const std::int32_t many = b_.class_input(u"Many", levels);
    split_ = b_.split_nominal(b_.tree(), many, 2, map);
    b_.interval_surrogate(split_, income_, {10, 20, 30}, {0, 1, 0, 0});
    // This surrogate repeats the split's own map, so the code style writes the list of 600 levels
    // a second time.
    b_.nominal_surrogate(split_, many, map);
  }
  gx::TreeNode* split_ = nullptr;
};

// Cutting the text into lines must change nothing but the inserted prefixes. With those removed,
// the pieces and the rest in the buffer must equal the text written in one go, for each style and
// line length.
TEST_F(LongCondition, PiecesJoinToTheTextWithoutAWriter) {
  const std::u16string marker = u"~~";
  for (const auto style : {CONDITION_RULES, CONDITION_CODE}) {
    const std::u16string whole = render(split_, 0, request(style), u"", 1 << 20).text;
    ASSERT_GT(whole.size(), 4096u);
    for (std::int64_t length : {40, 41, 47, 64, 100, 128, 255, 1000, 4095, 4096}) {
      SCOPED_TRACE(testing::Message() << "style " << style << " length " << length);
      RecordingWriter w;
      gx::ConditionRequest r = request(style, ~1, &w);
      r.prefix = marker;
      const Text t = render(split_, 0, r, u"", length);
      ASSERT_EQ(t.status, GX_OK);
      std::u16string joined = w.joined() + t.text;
      // The marker can be removed wherever it is found because no name, level or operator of this
      // condition contains a "~".
      for (auto at = joined.find(marker); at != std::u16string::npos; at = joined.find(marker)) {
        joined.erase(at, marker.size());
      }
      EXPECT_EQ(joined, whole);
      for (const Piece& p : w.pieces) {
        // The bound holds here because each name and level is shorter than the shortest line. A
        // longer token in the code style goes out whole and may exceed it.
        EXPECT_LE(static_cast<std::int64_t>(p.text.size()), length);
      }
      // Only the code style is checked for whole tokens; the rules style may cut one at the
      // capacity.
      if (style == CONDITION_CODE) {
        // No token is cut: every quoted level lies whole in one piece (or
        // in the text left in the buffer).
        std::int64_t quoted = 0;
        std::vector<Piece> all = w.pieces;
        // The text left in the buffer is searched like a piece. Its mode of -1 marks it as not
        // handed over.
        all.push_back({t.text, -1});
        for (const Piece& p : all) {
          for (auto at = p.text.find(u"'lv''"); at != std::u16string::npos;
               at = p.text.find(u"'lv''", at + 1)) {
            // A level such as 'lv''003' has its opening quote at 0, the doubled apostrophe at 3
            // and 4, the digits at 5 to 7 and the closing quote at 8.
            EXPECT_EQ(p.text.substr(at + 8, 1), u"'");
            ++quoted;
          }
        }
        // 600 levels from the split and 600 from the nominal surrogate make 1200.
        EXPECT_EQ(quoted, 2 * (700 - 100));
      }
    }
  }
}

// Level texts taken from the call's table give the pieces of texts made
// one at a time, in every style and line length: short levels and levels
// longer than a line's last 34 units, quotes among them.
TEST_F(LongCondition, TheLevelTableGivesTheSamePieces) {
  std::vector<std::string> levels;
  std::vector<std::uint8_t> map;
  for (int i = 0; i < 300; ++i) {
    // The run of x has 0 to 60 units, changing from level to level, and the number at the end
    // keeps the texts distinct.
    levels.push_back(std::string(static_cast<std::size_t>(i * 7 % 61), 'x') + "'" +
                     std::to_string(i));
    map.push_back(i % 5 == 2 ? 1 : 0);
  }
  const std::int32_t mixed = b_.class_input(u"Mixed", levels);
  gx::TreeNode* split = b_.split_nominal(b_.tree(), mixed, 2, map);
  b_.nominal_surrogate(split, mixed, map);
  gx::LevelTexts table;
  // The table is made from the builder's inputs, so this has to come after Mixed has been added.
  ASSERT_EQ(table.make(split->tree->pool, b_.inputs(), nullptr, transcoder_), GX_OK);
  for (const auto style : {CONDITION_RULES, CONDITION_TABLE, CONDITION_CODE}) {
    for (const std::int64_t length : {40, 41, 47, 64, 100, 128, 1000, 4096, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << "style " << style << " length " << length);
      // The largest length runs without a writer, which also compares the case where the whole
      // text stays in the buffer. Both piece lists are then empty.
      const bool writer = length < (1 << 20);
      RecordingWriter made, kept;
      gx::ConditionRequest r = request(style, ~1, writer ? &made : nullptr);
      r.prefix = u"~~";
      const Text one_by_one = render(split, 0, r, u"", length);
      r = request(style, ~1, writer ? &kept : nullptr);
      r.prefix = u"~~";
      // The only setting that differs between the two calls; any difference in status, text or
      // pieces would come from the table.
      r.level_texts = &table;
      const Text from_table = render(split, 0, r, u"", length);
      EXPECT_EQ(from_table.status, one_by_one.status);
      EXPECT_EQ(from_table.text, one_by_one.text);
      EXPECT_EQ(kept.pieces, made.pieces);
    }
  }
}

// A text that does not fit is cut at exactly the capacity, even inside a token. The position then
// equals the capacity, and the extra unit behind it shows that nothing was written beyond.
TEST_F(LongCondition, WithoutAWriterTheBufferFillsAndTheFlagIsSet) {
  const std::u16string whole = render(split_, 0, request(CONDITION_RULES), u"", 1 << 20).text;
  std::vector<char16_t> buffer(1001, u'#');
  std::int64_t position = 0;
  std::uint8_t flag = 0;
  gx::ConditionRequest r = request(CONDITION_RULES);
  r.buffer = buffer.data();
  r.position = &position;
  r.capacity = 1000;
  r.truncated = &flag;
  EXPECT_EQ(gx::write_path_condition(split_, 0, r), gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(position, 1000);
  EXPECT_EQ(std::u16string(buffer.data(), 1000), whole.substr(0, 1000));
  EXPECT_EQ(buffer[1000], u'#');
}

TEST_F(LongCondition, TinyCapacitiesWriteNothingPastTheBuffer) {
  // The buffer has four units, so the unit at index 0 or 1 exists and can be checked for an
  // overrun.
  for (std::int64_t capacity : {0, 1}) {
    std::vector<char16_t> buffer(4, u'#');
    std::int64_t position = 0;
    std::uint8_t flag = 0;
    gx::ConditionRequest r = request(CONDITION_RULES);
    r.buffer = buffer.data();
    r.position = &position;
    r.capacity = capacity;
    r.truncated = &flag;
    EXPECT_EQ(gx::write_path_condition(split_, 0, r), gx::TEXT_BUFFER_FULL);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(position, capacity);
    EXPECT_EQ(buffer[static_cast<std::size_t>(capacity)], u'#');
  }
  // A position outside the buffer is refused before anything is read.
  std::vector<char16_t> buffer(8, u'#');
  std::int64_t position = 9;
  gx::ConditionRequest r = request(CONDITION_RULES);
  r.buffer = buffer.data();
  r.position = &position;
  r.capacity = 8;
  EXPECT_EQ(gx::write_path_condition(split_, 0, r), gx::TEXT_BUFFER_FULL);
}

// A new line starts with the prefix, so a prefix of 12 units on a line of 10 would leave no
// progress from line to line. The call must give up with TEXT_BUFFER_FULL, and the limit on writer
// calls catches a loop that would hand over prefixes without end.
TEST_F(LongCondition, APrefixLongerThanTheLineStopsWithoutLooping) {
  for (const auto style : {CONDITION_RULES, CONDITION_CODE}) {
    for (std::int64_t length : {0, 1, 10}) {
      RecordingWriter w;
      const std::u16string prefix(12, u' ');
      gx::ConditionRequest r = request(style, ~1, &w);
      r.prefix = prefix;
      EXPECT_EQ(render(split_, 0, r, u"", length).status, gx::TEXT_BUFFER_FULL);
      EXPECT_LT(w.calls, 20);
    }
  }
  // In rules style a prefix that fills the line leaves no room to go on.
  RecordingWriter w;
  const std::u16string prefix(40, u' ');
  gx::ConditionRequest r = request(CONDITION_RULES, ~1, &w);
  r.prefix = prefix;
  EXPECT_EQ(render(split_, 0, r, u"", 40).status, gx::TEXT_BUFFER_FULL);
}

TEST_F(LongCondition, ARefusedPieceEndsTheCall) {
  // A first run without a refusal counts the pieces; the loop then refuses each of them in turn,
  // from the start piece to the last.
  RecordingWriter all;
  gx::ConditionRequest r = request(CONDITION_CODE, ~1, &all);
  r.prefix = u"    ";
  ASSERT_EQ(render(split_, 0, r, u"", 128).status, GX_OK);
  const auto total = static_cast<std::int64_t>(all.pieces.size());
  ASSERT_GT(total, 20);
  for (std::int64_t n = 1; n <= total; ++n) {
    RecordingWriter w;
    // The status differs for each n, so the returned value proves that the refusal of this very
    // piece came back unchanged. The call count shows that the writer was not called again
    // afterwards.
    w.refuse_at(n, 0x1234 + static_cast<std::int32_t>(n));
    r.writer_data = w.data();
    EXPECT_EQ(render(split_, 0, r, u"", 128).status, 0x1234u + static_cast<GxStatus>(n));
    EXPECT_EQ(w.calls, n);
  }
}

TEST_F(ConditionTest, CodeStyleBreaksALevelListWhenTheLineIsNearlyFull) {
  RecordingWriter w;
  gx::ConditionRequest r = request(CONDITION_CODE, ~1, &w);
  // "NOT MISSING(Color) AND (Color IN (" is 34 units: 26 of a line of 60
  // remain before the first level.
  const Text t = render(color_split_, 0, r, u"", 60);
  ASSERT_EQ(t.status, GX_OK);
  const std::vector<Piece> expected = {{u"", 3},        {u"NOT MISSING(", 2}, {u"Color", 1},
                                       {u") AND (", 2}, {u"Color", 1},        {u" IN (", 2},
                                       {u"", 3}};
  // 26 units are fewer than the 34 a level list asks for, so the text so far goes out and an empty
  // start piece opens the new line.
  EXPECT_EQ(w.pieces, expected);
  // The new line has handed nothing over, so the rest stays for the caller.
  EXPECT_EQ(t.text, u"'red','blue') )");
  // With room, no break.
  RecordingWriter wide;
  r.writer_data = wide.data();
  render(color_split_, 0, r, u"", 80);
  // On a line of 80, 80 - 34 = 46 units remain, enough for the list. It stays behind " IN (" in
  // the last mode-2 piece, and no second 3 appears.
  EXPECT_EQ(wide.modes(), (std::vector<std::int32_t>{3, 2, 1, 2, 1, 2}));
}

TEST_F(LongCondition, CodeStyleLevelListLinesUseTheLineLength) {
  for (std::int64_t length : {60, 128, 300}) {
    SCOPED_TRACE(length);
    RecordingWriter w;
    gx::ConditionRequest r = request(CONDITION_CODE, ~1, &w);
    r.prefix = u"  ";
    ASSERT_EQ(render(split_, 0, r, u"", length).status, GX_OK);
    // A line ends after a mode-0 piece and at an empty mode-3 piece (a
    // break in a level list). A break comes once fewer than 34 units remain;
    // a line between two breaks holds only levels and keeps to the length.
    std::int64_t line = 0;
    // Guards the test itself: the checks below run only at breaks, and without a count a text with
    // no breaks would pass.
    std::int64_t breaks = 0;
    bool since_break = false;
    for (const Piece& p : w.pieces) {
      // The opening start piece is empty too but is no break, so it is left out by its address.
      if (p.mode == WRITE_CONDITION_START && p.text.empty() && &p != &w.pieces[0]) {
        // For a length of 60 a break is allowed only once the line is longer than 26 units; an
        // earlier one would waste room.
        EXPECT_GT(line, length - gx::kLevelListRoom);
        if (since_break) {
          EXPECT_LE(line, length);
        }
        line = 0;
        ++breaks;
        since_break = true;
        continue;
      }
      line += static_cast<std::int64_t>(p.text.size());
      if (p.mode == WRITE_TEXT) line = 0;
      // A name or a mode-0 piece means the line no longer holds only levels, so the strict length
      // check is off until the next break.
      if (p.mode == WRITE_TEXT || p.mode == WRITE_NAME) since_break = false;
    }
    EXPECT_GT(breaks, 10);
  }
}

// Both tokens exceed the line of 64: the name has 150 units and the level 102 with its quotes.
// They must reach the writer uncut, since a program could not read half a name or half a literal.
TEST_F(ConditionTest, CodeStyleNeverCutsATokenLongerThanTheLine) {
  const std::u16string long_name(150, u'N');
  const std::int32_t wide = b_.class_input(long_name, {std::string(100, 'x'), "y"});
  gx::TreeNode* split = b_.split_nominal(b_.tree(), wide, 2, {0, 1});
  RecordingWriter w;
  gx::ConditionRequest r = request(CONDITION_CODE, ~1, &w);
  r.prefix = u"  ";
  const Text t = render(split, 0, r, u"", 64);
  ASSERT_EQ(t.status, GX_OK);
  // The name goes whole as a variable text; the quoted level whole in mode 0.
  std::int64_t names = 0;
  bool level_whole = false;
  for (const Piece& p : w.pieces) {
    if (p.text == long_name) {
      EXPECT_EQ(p.mode, WRITE_NAME);
      ++names;
    }
    if (p.text == u"'" + std::u16string(100, u'x') + u"'") {
      EXPECT_EQ(p.mode, WRITE_TEXT);
      level_whole = true;
    }
  }
  // The name occurs once in the missing test and once before IN.
  EXPECT_EQ(names, 2);
  EXPECT_TRUE(level_whole);
  std::u16string joined = w.joined() + t.text;
  // The two blanks after the level are the prefix: the mode-0 piece ended its line, and the
  // closing parentheses start the next one.
  EXPECT_EQ(joined, u"NOT MISSING(" + long_name + u") AND (" + long_name + u" IN ('" +
                        std::u16string(100, u'x') + u"'  ) )");
}

TEST_F(ConditionTest, RulesStyleCutsALongNameAtTheCapacity) {
  const std::u16string long_name(5000, u'N');
  const std::int32_t wide = b_.interval_input(long_name);
  gx::TreeNode* split = b_.split_interval(b_.tree(), wide, {1});
  RecordingWriter w;
  gx::ConditionRequest r = request(CONDITION_RULES, ~1, &w);
  const Text t = render(split, 0, r, u"", 4096);
  ASSERT_EQ(t.status, GX_OK);
  // The pieces are the empty start, "(", the first 4096 units of the name as plain text, the other
  // 904 as the name piece, and " < 1)".
  const std::vector<std::int32_t> modes = {3, 2, 0, 1, 2};
  EXPECT_EQ(w.modes(), modes);
  EXPECT_EQ(w.pieces[2].text.size(), 4096u);
  EXPECT_EQ(w.joined() + t.text, u"(" + long_name + u" < 1)");
}

TEST_F(ConditionTest, OwnBufferHandsOverWhatIsLeft) {
  // Without a buffer of the caller's, the text only reaches the writer.
  RecordingWriter w;
  // Neither buffer nor position is set, so there is no place to leave a rest for the caller. The
  // end of the condition must therefore go to the writer too.
  gx::ConditionRequest r = request(CONDITION_RULES);
  r.write_variable = 0;
  r.writer = w.writer();
  r.writer_data = w.data();
  r.capacity = 4096;
  ASSERT_EQ(gx::write_path_condition(color_split_, 0, r), GX_OK);
  EXPECT_EQ(w.joined(), u"(IS ONE OF red, blue)");
}

// Calls write_path_condition directly, with a buffer made beforehand, because render() would
// create its own buffer and string inside the measured span.
TEST_F(LongCondition, WritesWithoutAllocating) {
  std::vector<char16_t> buffer(1 << 16);
  for (const auto style : {CONDITION_RULES, CONDITION_TABLE, CONDITION_CODE}) {
    RecordingWriter w;
    w.pieces.reserve(4096);
    std::int64_t position = 0;
    gx::ConditionRequest r = request(style, style == CONDITION_TABLE ? TABLE_NODES : ~1);
    // The table style is measured without a writer, so its whole text goes into the buffer.
    r.writer = style == CONDITION_TABLE ? nullptr : w.writer();
    r.writer_data = w.data();
    r.buffer = buffer.data();
    r.position = &position;
    r.capacity = 1 << 16;
    r.number_width = -4;
    // The live count is taken before the high-water mark is reset. If the call took memory from
    // the pool, even briefly, the mark would rise above this count.
    const std::int64_t live = host::pool_bytes().live;
    host::reset_pool_high_water();
    ASSERT_EQ(gx::write_path_condition(split_, 0, r), GX_OK);
    EXPECT_EQ(host::pool_bytes().high_water, live);
  }
}

}  // namespace
