// Programs in the kernel's language as our kernel runs them: what a program
// reads and sets, each statement and condition on rows of values, name
// literals, the errors of a program that is not well formed and of a row
// that fails, and one program run by many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/scoring_program.h"

namespace {

using host::ScoreValue;

const double kMissing = host::score_missing_value();

// A program of every statement: a name literal input, a class input put
// through its formatted value, labels, a dropped temporary, a LENGTH that
// cuts, and an IF chain with ELSE IF and ELSE.
const std::u16string kProgram =
    u"* a comment; "
    u"LABEL _Leaf_ = 'Leaf'; LABEL P_yes = 'Predicted: y=yes'; "
    u"LENGTH _RT_0_3 $3; _RT_0_3 = ' '; DROP _RT_0_3; "
    u"_RT_0_3 = LEFT(TRIM(PUT(Colour, $8.))); "
    u"LENGTH code $2; code = 'abc'; "
    u"IF NOT MISSING('Wr.Hnd'n) AND ('Wr.Hnd'n >= 18.5) THEN DO; "
    u"  IF NOT MISSING(Colour) AND (_RT_0_3 IN ('red','gre')) THEN DO; _Leaf_ = 0; P_yes = 0.25; END; "
    u"  ELSE DO; _Leaf_ = 1; P_yes = .; END; "
    u"END; "
    u"ELSE IF MISSING('Wr.Hnd'n) OR NOT MISSING(N) AND (N < 2) THEN DO; _Leaf_ = 2; P_yes = 1E-3; END; "
    u"ELSE DO; _Leaf_ = 3; P_yes = 1; END;";

std::map<std::u16string, ScoreValue> row(double hand, const std::u16string& colour, double n) {
  return {{u"WR.HND", ScoreValue::of(hand)}, {u"colour", ScoreValue::of(colour)}, {u"N", ScoreValue::of(n)}};
}

TEST(ScoringProgram, TellsWhatItReadsAndSets) {
  const host::ScoringProgram p(kProgram);
  ASSERT_EQ(p.error(), "");
  std::vector<std::pair<std::u16string, host::ScoreKind>> inputs;
  for (const auto& input : p.inputs()) inputs.emplace_back(input.name, input.kind);
  EXPECT_EQ(inputs, (std::vector<std::pair<std::u16string, host::ScoreKind>>{
                        {u"Colour", host::ScoreKind::Text},
                        {u"Wr.Hnd", host::ScoreKind::Number},
                        {u"N", host::ScoreKind::Number}}));
  std::vector<std::u16string> outputs;
  for (const auto& output : p.outputs()) outputs.push_back(output.name);
  // The labelled first, in their order; the dropped temporary not at all.
  EXPECT_EQ(outputs, (std::vector<std::u16string>{u"_Leaf_", u"P_yes", u"code"}));
  EXPECT_TRUE(p.outputs()[2].text);
  EXPECT_EQ(p.outputs()[2].length, 2);
  EXPECT_EQ(p.statement_count(), 26u);  // the comment is none
}

TEST(ScoringProgram, RunsEveryStatementOnARow) {
  const host::ScoringProgram p(kProgram);
  ASSERT_EQ(p.error(), "");
  struct Case {
    double hand;
    std::u16string colour;
    double n;
    double leaf;
    double p_yes;  // NaN: missing
  };
  const Case cases[] = {
      {18.5, u"  red  ", 5, 0, 0.25},  // the cut belongs above; LEFT(TRIM()) strips
      {20, u"green", 5, 0, 0.25},      // LENGTH $3 keeps "gre"
      {20, u"blue", 5, 1, NAN},
      {20, u"", 5, 1, NAN},            // a blank text is missing
      {kMissing, u"red", 9, 2, 1e-3},
      {3, u"red", 1, 2, 1e-3},         // NOT binds before AND, AND before OR
      {3, u"red", 2, 3, 1},
      {3, u"red", kMissing, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::narrow(c.colour) + " " + std::to_string(c.hand));
    const auto out = p.run(row(c.hand, c.colour, c.n));
    EXPECT_EQ(out.at(u"_LEAF_").number, c.leaf);
    if (std::isnan(c.p_yes)) {
      EXPECT_TRUE(host::score_missing(out.at(u"P_YES").number));
    } else {
      EXPECT_EQ(out.at(u"P_YES").number, c.p_yes);
    }
    EXPECT_EQ(out.at(u"CODE").chars, u"ab");
    EXPECT_EQ(out.count(u"_RT_0_3"), 1u);  // set, though dropped from the outputs
  }
}

// PUT(x, BEST12.) writes the host's 12-character form of the number unless
// the caller says otherwise; quotes in literals and name literals are
// doubled; a long IN list finds its levels as a short one does.
TEST(ScoringProgram, NumbersAsTextsQuotesAndLongLists) {
  std::u16string levels;
  for (int i = 0; i < 40; ++i) levels += (i == 0 ? u"'" : u",'") + host::widen(host::format_double(i * 0.5, 12)) + u"'";
  const std::u16string text = u"LENGTH t $12; t = LEFT(TRIM(PUT('it''s'n, BEST12.))); "
                              u"IF NOT MISSING(t) AND (t IN (" + levels + u")) THEN DO; hit = 1; END; "
                              u"ELSE DO; hit = 0; END;";
  const host::ScoringProgram p(text);
  ASSERT_EQ(p.error(), "");
  ASSERT_EQ(p.inputs().size(), 1u);
  EXPECT_EQ(p.inputs()[0].name, u"it's");
  EXPECT_EQ(p.run({{u"it's", ScoreValue::of(7.5)}}).at(u"HIT").number, 1);
  EXPECT_EQ(p.run({{u"it's", ScoreValue::of(7.25)}}).at(u"HIT").number, 0);
  EXPECT_EQ(p.run({{u"it's", ScoreValue::of(kMissing)}}).at(u"T").chars, u"");
  const host::ScoringProgram own(text, [](const std::u16string& name, double) { return name + u"!"; });
  EXPECT_EQ(own.run({{u"IT'S", ScoreValue::of(1.0)}}).at(u"T").chars, u"it's!");
}

// A program that is not well formed says which statement, and where in it;
// nothing of it runs.
TEST(ScoringProgram, ErrorsNameTheStatement) {
  struct Case {
    std::u16string text;
    std::string error;
  };
  const Case cases[] = {
      {u"x = 'open;", "unclosed literal at the end"},
      {u"x = 1; END;", "END without DO"},
      {u"IF MISSING(a) THEN DO; x = 1;", "DO without END"},
      {u"x = 1; ELSE DO; END;", "ELSE without IF"},
      {u"x = PUT(a, DATE9.);", "statement 1 (x = PUT(a, DATE9.)): unknown format DATE9"},
      {u"x = 1; y = 2 3;", "statement 2 (y = 2 3): unexpected 3"},
      {u"IF a >= 1 AND a IN ('p') THEN DO; END;", "the variable a is used as a number and as a text"},
      {u"x = 'a'; IF x >= 1 THEN DO; END;", "the text x is compared as a number"},
      {u"x = ''n;", "an empty name literal"},
      {u"x = 1; y", "text after the last statement"},
      {u"x = a # b;", "unexpected character 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::narrow(c.text));
    const host::ScoringProgram p(c.text);
    EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    EXPECT_THROW(p.run({}), host::ScoreFailure);
  }
}

// A program nested deeper than the reader and a row's run go (one call a
// level) is refused, never run into the thread's stack: DO blocks, NOT,
// parentheses and a chain of AND; a tree's code as deep as the bound runs.
TEST(ScoringProgram, NestingIsBoundedAndCodeWithinTheBoundRuns) {
  const auto repeat = [](std::u16string_view text, int n, std::u16string_view between = u"") {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += std::u16string(i == 0 ? u"" : between) + std::u16string(text);
    return out;
  };
  const auto nested_blocks = [&](int n) {
    return u"x = 1; " + repeat(u"IF NOT MISSING(a) AND (a >= 0) THEN DO; ", n) + u"x = 2; " + repeat(u"END; ", n);
  };
  struct Case {
    std::u16string text;
    std::string error;
  };
  const Case cases[] = {
      {nested_blocks(2001), "DO blocks nested deeper than 2000"},
      {u"x = 1; IF " + repeat(u"NOT ", 2001) + u"MISSING(a) THEN DO; x = 2; END;", "a condition nested deeper than 2000"},
      {u"x = 1; IF " + repeat(u"(", 2001) + u"MISSING(a)" + repeat(u")", 2001) + u" THEN DO; x = 2; END;",
       "a condition nested deeper than 2000"},
      {u"x = 1; IF " + repeat(u"MISSING(a)", 2001, u" AND ") + u" THEN DO; x = 2; END;",
       "a condition nested deeper than 2000"},
      {u"x = 1; IF " + repeat(u"(", 200000) + u"MISSING(a)" + repeat(u")", 200000) + u" THEN DO; x = 2; END;",
       "a condition nested deeper than 2000"},
  };
  for (const Case& c : cases) {
    const host::ScoringProgram p(c.text);
    EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
  }
  const host::ScoringProgram deep(nested_blocks(2000));
  ASSERT_EQ(deep.error(), "");
  EXPECT_EQ(deep.run({{u"a", ScoreValue::of(1.0)}}).at(u"X").number, 2.0);
  EXPECT_EQ(deep.run({{u"a", ScoreValue::of(-1.0)}}).at(u"X").number, 1.0);
}

// A row fails on an unguarded comparison of a missing value, a value of the
// wrong kind and a variable read before it is set; the row form tells why.
TEST(ScoringProgram, ARowFailsWithItsReason) {
  const host::ScoringProgram p(u"IF a >= 1 THEN DO; x = 1; END; ELSE DO; y = PUT(t, $4.); END; z = PUT(y, $4.);");
  ASSERT_EQ(p.error(), "");
  host::ScoringProgram::Work work(p);
  const ScoreValue missing = ScoreValue::of(kMissing), two = ScoreValue::of(2.0), word = ScoreValue::of(u"ab");
  std::string why;
  const std::vector<const ScoreValue*> unguarded = {&missing, &word};
  EXPECT_FALSE(p.run(unguarded, work, why));
  EXPECT_EQ(why, "an unguarded comparison of a");
  const std::vector<const ScoreValue*> set_late = {&two, &word};
  EXPECT_FALSE(p.run(set_late, work, why));
  EXPECT_EQ(why, "the variable y is read before it is set");
  const std::vector<const ScoreValue*> wrong = {&word, &word};
  EXPECT_FALSE(p.run(wrong, work, why));
  EXPECT_EQ(why, "a number comparison of the text a");
  const std::vector<const ScoreValue*> short_row = {&two};
  EXPECT_FALSE(p.run(short_row, work, why));
  EXPECT_THROW(p.run({{u"a", two}}), host::ScoreFailure);  // t is not given
}

// One program, many threads, each with its own work area: every thread
// gets what one thread gets.
TEST(ScoringProgram, ManyThreadsRunOneProgram) {
  const host::ScoringProgram p(kProgram);
  ASSERT_EQ(p.error(), "");
  const std::u16string colours[] = {u"red", u"green", u"blue", u""};
  auto leaf_of = [&](int i, host::ScoringProgram::Work& work) {
    const ScoreValue hand = ScoreValue::of(i % 7 == 0 ? kMissing : 10.0 + i % 20);
    const ScoreValue colour = ScoreValue::of(colours[i % 4]);
    const ScoreValue n = ScoreValue::of(static_cast<double>(i % 3));
    const std::vector<const ScoreValue*> values = {&colour, &hand, &n};
    std::string why;
    EXPECT_TRUE(p.run(values, work, why)) << why;
    return work.output(0).number;
  };
  constexpr int kRows = 20000;
  std::vector<double> alone(kRows);
  host::ScoringProgram::Work work(p);
  for (int i = 0; i < kRows; ++i) alone[static_cast<std::size_t>(i)] = leaf_of(i, work);
  std::vector<double> shared(kRows);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      host::ScoringProgram::Work mine(p);
      for (int i = t; i < kRows; i += 4) shared[static_cast<std::size_t>(i)] = leaf_of(i, mine);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared, alone);
}

// What a program makes of the texts of a text input, for the notes of
// gxgrove score: the variable Colour is put into keeps 3 characters of it,
// its blanks at the ends dropped first, and its conditions name red and
// gre; a longer text is cut (to a named text or not), and a text that no
// condition names is told as such. An input compared as it is reads whole.
TEST(ScoringProgram, TellsWhichTextsItCutsOrNamesNowhere) {
  const host::ScoringProgram p(kProgram);
  ASSERT_EQ(p.error(), "");
  const std::vector<host::ScoringProgram::TextRead> reads = p.text_reads(0);  // Colour
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].kept, 3);
  EXPECT_TRUE(reads[0].trimmed);
  EXPECT_EQ(reads[0].named, (std::vector<std::u16string>{u"gre", u"red"}));
  const struct {
    std::u16string text;
    bool cut;
    bool named;
  } cases[] = {
      {u"red", false, true}, {u"gre", false, true},  {u"green", true, true}, {u"  red  ", false, true},
      {u"blue", true, false}, {u"bl", false, false}, {u"Red", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::narrow(c.text));
    const host::ScoringProgram::TextFate fate = host::ScoringProgram::text_fate(reads, c.text);
    EXPECT_EQ(fate.cut, c.cut);
    EXPECT_EQ(fate.named, c.named);
  }
  EXPECT_TRUE(p.text_reads(1).empty());   // a number
  EXPECT_TRUE(p.text_reads(99).empty());  // no such input
  const host::ScoringProgram whole(
      u"LENGTH a $2; a = PUT(x, $4.); IF NOT MISSING(x) AND (x IN ('long', 'x')) THEN DO; y = 1; END; "
      u"IF a IN ('lo') THEN DO; y = 2; END;");
  ASSERT_EQ(whole.error(), "");
  const auto both = whole.text_reads(0);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kept, -1);
  EXPECT_EQ(both[1].kept, 2);
  EXPECT_FALSE(both[1].trimmed);
  const auto long_fate = host::ScoringProgram::text_fate(both, u"long");
  EXPECT_TRUE(long_fate.cut);
  EXPECT_TRUE(long_fate.named);
  EXPECT_FALSE(host::ScoringProgram::text_fate(both, u"lot").named);
  EXPECT_FALSE(host::ScoringProgram::text_fate(both, u"x").named);
}

// The comment that lists an input's training texts: the texts it names
// (a hex literal for one with a semicolon) are the trained ones, what the
// variable keeps of them; a comment that does not read so is a comment
// alone, and code without the list knows no training texts.
TEST(ScoringProgram, ReadsTheTextsTrainingSaw) {
  const std::u16string code = kProgram + u" * TRAINING LEVELS 'colour'n = 'red', 'green ', '613B62'x, 'it''s';"
                                         u" * TRAINING LEVELS N = 'x' 'y'; * training levels of Colour;";
  const host::ScoringProgram p(code);
  ASSERT_EQ(p.error(), "");
  const auto reads = p.text_reads(0);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].training_known);
  EXPECT_EQ(reads[0].trained, (std::vector<std::u16string>{u"a;b", u"gre", u"it'", u"red"}));
  const struct {
    std::u16string text;
    bool trained;
  } cases[] = {{u"red", true}, {u"green", true}, {u" a;b", true}, {u"it's", true}, {u"blue", false}, {u"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(host::narrow(c.text));
    EXPECT_EQ(host::ScoringProgram::text_fate(reads, c.text).trained, c.trained);
  }
  const host::ScoringProgram bare(kProgram);
  ASSERT_FALSE(bare.text_reads(0).empty());
  EXPECT_FALSE(bare.text_reads(0)[0].training_known);
  EXPECT_FALSE(host::ScoringProgram::text_fate(bare.text_reads(0), u"red").trained);
}

// Words of the language as names: MISSING is the function only where "("
// follows it; a variable named like a word that joins conditions is a name
// literal. Another %-call than %ZQNORMIP is a macro call, not scoring code.
TEST(ScoringProgram, WordsOfTheLanguageAsNames) {
  const host::ScoringProgram p(
      u"IF NOT MISSING(Missing) AND ((Missing >= 2)) AND NOT MISSING('not'n) AND ('not'n < 5) THEN DO; y = 1; END; "
      u"ELSE DO; y = 0; END;");
  ASSERT_EQ(p.error(), "");
  ASSERT_EQ(p.inputs().size(), 2u);
  EXPECT_EQ(p.inputs()[0].name, u"Missing");
  EXPECT_EQ(p.inputs()[1].name, u"not");
  const auto out = p.run({{u"MISSING", ScoreValue::of(3.0)}, {u"NOT", ScoreValue::of(1.0)}});
  EXPECT_EQ(out.at(u"Y").number, 1.0);
  const host::ScoringProgram macro(u"y = 1; %let x = 2;");
  EXPECT_EQ(macro.error(), "statement 2 (%let x = 2): %let calls a macro, and a macro is not scoring code this "
                           "program runs");
}

}  // namespace
