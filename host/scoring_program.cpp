/*
 * Reads the text of a scoring program once into statements, conditions and nested blocks, then
 * runs the blocks on one row of inputs at a time. The text is cut at semicolons, each piece
 * becomes tokens and then a Statement, the flat list is folded into a tree of Nodes, and last the
 * variables are divided into inputs and work slots. A row keeps what it sets in a Work, so a run
 * leaves the parsed program as it was. Failures travel as ScoreFailure: the constructor stores the
 * text, and the two run methods return it or throw it.
 */
#include "host/scoring_program.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "host/host.h"

namespace host {
namespace {

[[noreturn]] void fail(const std::string& what) { throw ScoreFailure{what}; }

// The deepest nesting of DO blocks, and of a condition's NOT, AND, OR and
// parentheses, that a program may have: a program is read, and a row runs,
// one call a level deeper, on a thread's stack. A tree's own code nests as
// deep as the tree (a tree grown without a depth limit may grow deep).
constexpr std::size_t kMaxNesting = 2000;

std::string narrow_name(std::u16string_view s) { return narrow(s); }

// The key under which names and keywords compare: only a to z are raised, so Score and SCORE are
// one name, while a letter outside ASCII matches only its own spelling.
std::u16string folded(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// ASCII letters only: a name that holds any other letter has to be written as a name literal,
// 'text'n.
bool ident_start(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool ident_part(char16_t c) { return ident_start(c) || digit(c); }

// The result views the characters of the argument, which must outlive it; a text of blanks alone
// gives an empty view.
std::u16string_view without_trailing_blanks(std::u16string_view s) {
  const auto b = s.find_last_not_of(u' ');
  return b == std::u16string_view::npos ? std::u16string_view() : s.substr(0, b + 1);
}

// ---- tokens ----

enum class Tok { Name, Number, String, Symbol, Dollar };

struct Token {
  Tok kind;
  std::u16string text;  // a name as spelled (a name literal without its quotes)
  // Holds a value for Tok::Number only.
  double number = 0.0;
  bool literal = false;  // a name literal: never a keyword
};

// Cuts one statement into tokens and throws ScoreFailure at the first character that starts none.
// There is no arithmetic in the language, so a minus directly before a digit or a point belongs to
// the number: x<-5 gives the name x, the symbol < and the number -5.
std::vector<Token> tokens_of(std::u16string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c == u' ') {
      ++i;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < s.size() && ident_part(s[j])) ++j;
      out.push_back({Tok::Name, std::u16string(s.substr(i, j - i))});
      i = j;
    } else if (digit(c) || (c == u'-' && i + 1 < s.size() && (digit(s[i + 1]) || s[i + 1] == u'.')) ||
               (c == u'.' && i + 1 < s.size() && digit(s[i + 1]))) {
      // Takes every character a number might hold, a sign only right after an e, and leaves the
      // judgement to from_chars. So 1e-5 is one token, and 1.2.3 is taken whole and then refused
      // because from_chars stops at the second point.
      std::size_t j = i + 1;
      while (j < s.size() &&
             (digit(s[j]) || s[j] == u'.' || s[j] == u'e' || s[j] == u'E' ||
              ((s[j] == u'+' || s[j] == u'-') && (s[j - 1] == u'e' || s[j - 1] == u'E')))) {
        ++j;
      }
      const std::string n = narrow(s.substr(i, j - i));
      double v = 0.0;
      const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
      // Both tests are needed: from_chars reports success when it has read only a leading part, as
      // the 5 of 5e.
      if (r.ec != std::errc() || r.ptr != n.data() + n.size()) fail("bad number " + n);
      out.push_back({Tok::Number, std::u16string(s.substr(i, j - i)), v});
      i = j;
    } else if (c == u'\'') {
      std::u16string lit;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) fail("unclosed literal");
        if (s[j] == u'\'') {
          // A doubled quote stands for one quote inside the literal: 'it''s' gives it's.
          if (j + 1 < s.size() && s[j + 1] == u'\'') {
            lit += u'\'';
            j += 2;
            continue;
          }
          break;
        }
        if (s[j] < 0x20) fail("control character in a literal");
        lit += s[j++];
      }
      i = j + 1;
      // 'text'n is a name literal.
      if (i < s.size() && (s[i] == u'n' || s[i] == u'N') && (i + 1 >= s.size() || !ident_part(s[i + 1]))) {
        if (lit.empty()) fail("an empty name literal");
        out.push_back({Tok::Name, std::move(lit), 0.0, true});
        ++i;
      } else {
        out.push_back({Tok::String, std::move(lit)});
      }
    } else if (c == u'$') {
      std::size_t j = i + 1;
      while (j < s.size() && (ident_part(s[j]) || s[j] == u'.')) ++j;
      // The dot stays in the token, so that width_of can tell a format ($8.) from a length ($8).
      out.push_back({Tok::Dollar, std::u16string(s.substr(i, j - i))});
      i = j;
    } else if (c == u'>' && i + 1 < s.size() && s[i + 1] == u'=') {
      out.push_back({Tok::Symbol, u">="});
      i += 2;
    } else if (c == u'(' || c == u')' || c == u',' || c == u'=' || c == u'<' || c == u'.' || c == u'%') {
      // A point that starts no number arrives here: the missing value in x = . and the point that
      // ends BEST12.
      out.push_back({Tok::Symbol, std::u16string(1, c)});
      ++i;
    } else {
      fail("unexpected character " + std::to_string(static_cast<int>(c)));
    }
  }
  return out;
}

// "$w" or "$w." (with the dot when it is a format).
std::int32_t width_of(const std::u16string& dollar, bool format) {
  std::u16string digits = dollar.substr(1);
  if (format) {
    if (digits.empty() || digits.back() != u'.') fail("a $ format ends with '.'");
    digits.pop_back();
  }
  // At most five digits, so the sum below stays at or under 99999 and cannot overflow.
  if (digits.empty() || digits.size() > 5) fail("bad width");
  std::int32_t w = 0;
  for (char16_t d : digits) {
    // This also refuses a LENGTH written with a dot, since only a format has its dot taken off
    // above.
    if (!digit(d)) fail("bad width");
    w = w * 10 + (d - u'0');
  }
  if (w < 1) fail("width below 1");
  return w;
}

}  // namespace

// ---- the parsed program ----

struct ScoringProgram::Impl {
  enum class StatementKind { Label, Length, Drop, Assign, Normalize, If, ElseIf, Else, End };
  enum class Source { Literal, Number, Missing, Put, PutTrimmed };
  enum class CondOp { Missing, Not, And, Or, Ge, Lt, In };

  // One node of a condition. Operands are indexes into conds and are added before the node that
  // joins them, so an operand's index is below its parent's and a walk down the tree ends.
  struct Cond {
    CondOp op;
    std::int32_t var = -1;
    double number = 0.0;
    std::vector<std::u16string> levels;  // without trailing blanks
    // The views point into the strings of levels. Moving a Cond keeps those strings where they
    // are; a copy would view the strings of the Cond it was copied from, so do not copy one whose
    // set is filled.
    std::unordered_set<std::u16string_view> level_set;  // of `levels`, for a long list
    std::int32_t a = -1, b = -1;  // operands (conditions)
    std::int32_t depth = 1;       // of the condition's tree, which a row's test walks
  };
  // A flat record for all kinds of statement; indexes that a kind does not use stay -1, which
  // first_uses relies on when it walks each statement's cond.
  struct Statement {
    StatementKind kind;
    std::int32_t var = -1;  // the variable set, labelled, dropped, ...
    Source source = Source::Literal;
    double number = 0.0;
    std::u16string literal;
    std::int32_t from = -1;    // PUT's variable
    bool text_format = false;  // PUT(x, $w.); else BEST12.
    std::int32_t cond = -1;
    std::int32_t length = 0;
  };
  // A plain statement has only its index here. For an IF chain, statement is the index of the IF,
  // and each branch pairs a condition's index with the block that runs when it holds.
  struct Node {
    std::int32_t statement = -1;
    std::vector<std::pair<std::int32_t, std::vector<Node>>> branches;  // an IF chain
    std::vector<Node> otherwise;
    bool has_else = false;
  };
  struct Variable {
    std::u16string name;  // first spelling
    bool assigned = false;
    bool dropped = false;
    bool labelled = false;
    // What the reads of the variable ask for, gathered by need(). It stays Any when the variable
    // is used in MISSING() alone.
    ScoreKind kind = ScoreKind::Any;
    std::int32_t slot = -1;   // among the variables the program sets
    std::int32_t input = -1;  // among the inputs
    // From LENGTH, or -1 when none was given, in which case a run cuts nothing.
    std::int32_t length = -1;
    // The longest literal assigned, which gives the output its length when there is no LENGTH.
    std::int32_t literal_length = 0;
    bool text = false;  // set to texts
  };

  // Writes the text of a BEST12. from the source variable's name and its number; when it is empty,
  // assign uses format_double with 12.
  ScoreNumberText number_text;
  std::vector<Statement> statements;
  std::vector<Cond> conds;
  std::vector<Node> body;
  std::vector<Variable> variables;
  std::unordered_map<std::u16string, std::int32_t> by_name;  // folded name
  std::vector<std::int32_t> label_order;   // variables in the order of their labels
  std::vector<std::int32_t> assign_order;  // variables in the order first set
  std::vector<std::int32_t> output_vars;   // the outputs' variables
  std::int32_t program_slots = 0;
  // Per folded input name: the texts that the training held, from the
  // comments that list them (without trailing blanks).
  std::unordered_map<std::u16string, std::vector<std::u16string>> trained;

  // Finds the variable by its folded name or adds it with the spelling met first. It returns an
  // index because a new name may move the whole vector: do not hold a Variable reference across a
  // call.
  std::int32_t variable(const std::u16string& name) {
    const std::u16string key = folded(name);
    const auto it = by_name.find(key);
    if (it != by_name.end()) return it->second;
    const auto id = static_cast<std::int32_t>(variables.size());
    variables.push_back({name});
    by_name.emplace(key, id);
    return id;
  }

  // Notes how a read uses the variable. The first use that is not Any fixes the kind and a later
  // one must agree, so x >= 5 in one condition and x IN ('A') in another fail the program.
  void need(std::int32_t var, ScoreKind kind) {
    ScoreKind& k = variables[static_cast<std::size_t>(var)].kind;
    if (k == ScoreKind::Any) {
      k = kind;
    } else if (kind != ScoreKind::Any && kind != k) {
      fail("the variable " + narrow_name(variables[static_cast<std::size_t>(var)].name) +
           " is used as a number and as a text");
    }
  }

  // ---- statements ----

  struct Cursor {
    // A reference: the token vector must outlive the cursor, as the local one in add_statement
    // does.
    const std::vector<Token>& t;
    std::size_t i = 0;
    std::size_t depth = 0;  // of NOT and parentheses around the token read
    bool done() const { return i >= t.size(); }
    const Token& peek() const {
      if (done()) fail("statement ends early");
      return t[i];
    }
    // A name literal never matches, so a variable spelled like a keyword can still be named, as in
    // 'IF'n.
    bool is_word(std::u16string_view w) const {
      return !done() && t[i].kind == Tok::Name && !t[i].literal && folded(t[i].text) == w;
    }
    bool is_symbol(std::u16string_view s) const { return !done() && t[i].kind == Tok::Symbol && t[i].text == s; }
    void word(std::u16string_view w) {
      if (!is_word(w)) fail("expected " + narrow(w));
      ++i;
    }
    void symbol(std::u16string_view s) {
      if (!is_symbol(s)) fail("expected " + narrow(s));
      ++i;
    }
    const std::u16string& name() {
      if (done() || t[i].kind != Tok::Name) fail("expected a name");
      return t[i++].text;
    }
    void end() const {
      if (!done()) fail("unexpected " + narrow(t[i].text));
    }
  };

  // Cuts the source at the semicolons outside quotes. A doubled quote inside a literal flips the
  // state twice and so leaves it unchanged.
  void split(std::u16string_view source) {
    std::u16string current;
    bool quoted = false;
    std::size_t count = 0;
    for (char16_t c : source) {
      if (c == u'\'') quoted = !quoted;
      if (c == u';' && !quoted) {
        // Counts every semicolon, those of comments and blank pieces too, so the number in a
        // message is the place in the source and not an index into statements.
        ++count;
        try {
          add_statement(current);
        } catch (const ScoreFailure& f) {
          // Where: the statement's number and its first characters.
          const auto first = current.find_first_not_of(u' ');
          const std::u16string_view text =
              first == std::u16string::npos ? std::u16string_view() : std::u16string_view(current).substr(first, 40);
          fail("statement " + std::to_string(count) + " (" + narrow(text) + "): " + f.what);
        }
        current.clear();
        continue;
      }
      current += c;
    }
    if (quoted) fail("unclosed literal at the end");
    if (current.find_first_not_of(u' ') != std::u16string::npos) fail("text after the last statement");
  }

  // Reads one piece between semicolons. The facts of LABEL, LENGTH and DROP go straight into the
  // variable, while the other kinds act when a row runs; blank pieces and comments add no
  // statement.
  void add_statement(std::u16string_view text) {
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) return;  // blank lines
    if (text[first] == u'*') {  // a comment; perhaps one of texts seen in training
      training_levels(text.substr(first + 1));
      return;
    }
    const std::vector<Token> t = tokens_of(text);
    Cursor c{t};
    Statement s{};
    // The first word decides the kind before any assignment is considered, so a variable named
    // like one of these keywords can be assigned only through a name literal.
    if (c.is_word(u"LABEL")) {
      c.word(u"LABEL");
      s.kind = StatementKind::Label;
      s.var = variable(c.name());
      c.symbol(u"=");
      if (c.done() || c.peek().kind != Tok::String) fail("a label is one literal");
      ++c.i;
      Variable& v = variables[static_cast<std::size_t>(s.var)];
      // Only the first label places the variable in the order of the outputs; a later one does not
      // move it.
      if (!v.labelled) label_order.push_back(s.var);
      v.labelled = true;
    } else if (c.is_word(u"LENGTH")) {
      c.word(u"LENGTH");
      s.kind = StatementKind::Length;
      s.var = variable(c.name());
      if (c.done() || c.peek().kind != Tok::Dollar) fail("LENGTH without $w");
      s.length = width_of(c.peek().text, false);
      ++c.i;
      variables[static_cast<std::size_t>(s.var)].length = s.length;
    } else if (c.is_word(u"DROP")) {
      c.word(u"DROP");
      s.kind = StatementKind::Drop;
      s.var = variable(c.name());
      variables[static_cast<std::size_t>(s.var)].dropped = true;
    } else if (c.is_symbol(u"%")) {
      c.symbol(u"%");
      if (!c.is_word(u"ZQNORMIP")) {
        const std::u16string called = c.done() || c.peek().kind != Tok::Name ? std::u16string() : c.peek().text;
        fail("%" + narrow(called) + " calls a macro, and a macro is not scoring code this program runs");
      }
      c.word(u"ZQNORMIP");
      c.symbol(u"(");
      s.kind = StatementKind::Normalize;
      s.var = variable(c.name());
      c.symbol(u")");
      set_by(s.var, true, 0);
    } else if (c.is_word(u"IF")) {
      c.word(u"IF");
      s.kind = StatementKind::If;
      s.cond = or_expr(c);
      c.word(u"THEN");
      c.word(u"DO");
    } else if (c.is_word(u"ELSE")) {
      c.word(u"ELSE");
      if (c.is_word(u"DO")) {
        c.word(u"DO");
        s.kind = StatementKind::Else;
      } else {
        c.word(u"IF");
        s.kind = StatementKind::ElseIf;
        s.cond = or_expr(c);
        c.word(u"THEN");
        c.word(u"DO");
      }
    } else if (c.is_word(u"END")) {
      c.word(u"END");
      s.kind = StatementKind::End;
    } else {
      s.kind = StatementKind::Assign;
      s.var = variable(c.name());
      c.symbol(u"=");
      assignment(c, s);
    }
    // Nothing may follow a complete statement: an assignment put after THEN DO without a semicolon
    // between them fails here.
    c.end();
    statements.push_back(std::move(s));
  }

  // A comment "* TRAINING LEVELS name = 'text', 'text', ...;" lists the
  // texts an input held in training (a text with a semicolon or a control
  // character as the hex literal of its UTF-8 bytes, 'E282AC'x). Any other
  // comment, or one that does not read so, is a comment alone.
  void training_levels(std::u16string_view text) {
    std::vector<Token> t;
    try {
      t = tokens_of(text);
    } catch (const ScoreFailure&) {
      return;
    }
    auto word = [&](std::size_t i, std::u16string_view w) {
      return i < t.size() && t[i].kind == Tok::Name && !t[i].literal && folded(t[i].text) == w;
    };
    // The shortest list has five tokens: the two words, the name, the equals sign and one text.
    if (!word(0, u"TRAINING") || !word(1, u"LEVELS") || t.size() < 5 || t[2].kind != Tok::Name ||
        t[3].kind != Tok::Symbol || t[3].text != u"=") {
      return;
    }
    std::vector<std::u16string> levels;
    for (std::size_t i = 4;;) {
      if (i >= t.size() || t[i].kind != Tok::String) return;
      std::u16string level = t[i].text;
      // A text followed by the word X holds hexadecimal digits: '4A'x becomes the byte 74, and
      // widen turns the bytes into the text J.
      if (word(i + 1, u"X")) {
        std::string bytes;
        if (!from_hex(level, bytes)) return;
        level = widen(bytes);
        ++i;
      }
      levels.emplace_back(without_trailing_blanks(level));
      if (i + 1 >= t.size()) break;
      if (t[i + 1].kind != Tok::Symbol || t[i + 1].text != u",") return;
      i += 2;  // past the comma to the next level
    }
    // Reached only when the whole list read well, so a malformed comment adds nothing. Several
    // comments for one input add up. The name is not passed to variable(), so a comment alone
    // creates no variable and no input.
    std::vector<std::u16string>& known = trained[folded(t[2].text)];
    known.insert(known.end(), levels.begin(), levels.end());
  }
  // Each pair of digits makes one byte, in either case of letter: 4A is 4 * 16 + 10 = 74. On
  // failure bytes may hold the pairs read so far, and the caller drops them.
  static bool from_hex(std::u16string_view hex, std::string& bytes) {
    auto value = [](char16_t c) {
      return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = value(hex[i]), low = value(hex[i + 1]);
      if (high < 0 || low < 0) return false;
      bytes += static_cast<char>(high * 16 + low);
    }
    return true;
  }

  // Records that the program sets the variable, which makes it a work slot instead of an input
  // wherever the assignment stands. A variable holds numbers or texts throughout the program,
  // never both.
  void set_by(std::int32_t var, bool text, std::int32_t literal_length) {
    Variable& v = variables[static_cast<std::size_t>(var)];
    if (!v.assigned) assign_order.push_back(var);
    if (v.assigned && v.text != text) fail("the variable " + narrow_name(v.name) + " is set to a number and a text");
    v.assigned = true;
    v.text = text;
    v.literal_length = std::max(v.literal_length, literal_length);
  }

  // Accepts the right sides the language knows: a literal, a number, a single point for missing, a
  // PUT, or a PUT inside LEFT(TRIM()). An expression or a plain copy of another variable ends in
  // put() and fails there.
  void assignment(Cursor& c, Statement& s) {
    const Token& t = c.peek();
    if (t.kind == Tok::String) {
      s.source = Source::Literal;
      s.literal = t.text;
      ++c.i;
      set_by(s.var, true, static_cast<std::int32_t>(s.literal.size()));
    } else if (t.kind == Tok::Number) {
      s.source = Source::Number;
      s.number = t.number;
      ++c.i;
      set_by(s.var, false, 0);
    } else if (c.is_symbol(u".")) {
      s.source = Source::Missing;
      ++c.i;
      set_by(s.var, false, 0);
    } else if (c.is_word(u"LEFT")) {
      c.word(u"LEFT");
      c.symbol(u"(");
      c.word(u"TRIM");
      c.symbol(u"(");
      put(c, s);
      c.symbol(u")");
      c.symbol(u")");
      s.source = Source::PutTrimmed;
    } else {
      put(c, s);
      s.source = Source::Put;
    }
  }

  // Reads PUT(variable, format) for both forms. The format tells what the source must be, a text
  // for $w. and a number for BEST12., while the target is a text either way.
  void put(Cursor& c, Statement& s) {
    c.word(u"PUT");
    c.symbol(u"(");
    s.from = variable(c.name());
    c.symbol(u",");
    if (c.peek().kind == Tok::Dollar) {
      width_of(c.peek().text, true);
      s.text_format = true;
      ++c.i;
    } else {
      if (c.peek().kind != Tok::Name || folded(c.peek().text) != u"BEST12") {
        fail("unknown format " + narrow(c.peek().text));
      }
      ++c.i;
      c.symbol(u".");
      s.text_format = false;
    }
    c.symbol(u")");
    need(s.from, s.text_format ? ScoreKind::Text : ScoreKind::Number);
    set_by(s.var, true, 0);
  }

  // ---- conditions ----

  std::int32_t add_cond(Cond cond) {
    // A leaf has depth 1 and a join is one deeper than its deeper operand. Chains lean left, so a
    // OR b OR c has depth 3, and a chain of 2001 operands is refused even without parentheses,
    // because test() would recurse that far.
    for (const std::int32_t operand : {cond.a, cond.b}) {
      if (operand >= 0) cond.depth = std::max(cond.depth, conds[static_cast<std::size_t>(operand)].depth + 1);
    }
    if (static_cast<std::size_t>(cond.depth) > kMaxNesting) fail("a condition nested deeper than " + std::to_string(kMaxNesting));
    conds.push_back(std::move(cond));
    return static_cast<std::int32_t>(conds.size() - 1);
  }
  // A run of operands joined by one operator word, read left to right.
  template <std::int32_t (Impl::*Operand)(Cursor&)>
  std::int32_t joined(Cursor& c, std::u16string_view op_word, CondOp op) {
    std::int32_t left = (this->*Operand)(c);
    while (c.is_word(op_word)) {
      c.word(op_word);
      const std::int32_t right = (this->*Operand)(c);
      // The join so far becomes the left operand of the next one, so test() meets the operands in
      // the order written, which guards such as NOT MISSING(x) AND x >= 5 need.
      left = add_cond({op, -1, 0.0, {}, {}, left, right});
    }
    return left;
  }
  // The calls set the precedence: OR joins AND runs, AND joins NOT terms, so a OR NOT b AND c
  // reads as a OR ((NOT b) AND c).
  std::int32_t or_expr(Cursor& c) { return joined<&Impl::and_expr>(c, u"OR", CondOp::Or); }
  std::int32_t and_expr(Cursor& c) { return joined<&Impl::not_expr>(c, u"AND", CondOp::And); }
  // Each NOT and each parenthesis reads what it holds one call deeper.
  void deeper(Cursor& c) {
    // Guards the parser's own stack. The depth kept in add_cond is known only after the operands
    // have been read, too late for a long row of opening parentheses.
    if (++c.depth > kMaxNesting) fail("a condition nested deeper than " + std::to_string(kMaxNesting));
  }
  std::int32_t not_expr(Cursor& c) {
    if (c.is_word(u"NOT")) {
      c.word(u"NOT");
      deeper(c);
      const std::int32_t inner = not_expr(c);
      --c.depth;
      return add_cond({CondOp::Not, -1, 0.0, {}, {}, inner, -1});
    }
    return primary(c);
  }
  // Reads a parenthesis, a MISSING() test, a comparison or an IN list. In a comparison the
  // variable stands on the left and a plain number on the right; no other form is accepted.
  std::int32_t primary(Cursor& c) {
    if (c.is_symbol(u"(")) {
      c.symbol(u"(");
      deeper(c);
      const std::int32_t inner = or_expr(c);
      --c.depth;
      c.symbol(u")");
      return inner;
    }
    // MISSING( is the function; MISSING alone is a variable of that name.
    if (c.is_word(u"MISSING") && c.i + 1 < c.t.size() && c.t[c.i + 1].kind == Tok::Symbol &&
        c.t[c.i + 1].text == u"(") {
      c.word(u"MISSING");
      c.symbol(u"(");
      const std::int32_t var = variable(c.name());
      c.symbol(u")");
      return add_cond({CondOp::Missing, var});
    }
    const std::int32_t var = variable(c.name());
    if (c.is_symbol(u">=") || c.is_symbol(u"<")) {
      const bool ge = c.peek().text == u">=";
      ++c.i;
      if (c.peek().kind != Tok::Number) fail("a comparison needs a number");
      const double x = c.peek().number;
      ++c.i;
      need(var, ScoreKind::Number);
      return add_cond({ge ? CondOp::Ge : CondOp::Lt, var, x});
    }
    c.word(u"IN");
    c.symbol(u"(");
    Cond in{CondOp::In, var};
    for (;;) {
      if (c.peek().kind != Tok::String) fail("IN lists literals");
      in.levels.emplace_back(without_trailing_blanks(c.peek().text));
      ++c.i;
      if (c.is_symbol(u")")) break;
      c.symbol(u",");
    }
    c.symbol(u")");
    need(var, ScoreKind::Text);
    const std::int32_t id = add_cond(std::move(in));
    // The set views the levels where they stay, in the condition's own list.
    Cond& kept = conds[static_cast<std::size_t>(id)];
    // Lists of up to 8 texts are searched one by one in test(). The set is filled only after
    // add_cond has put the condition in conds, since views taken from the local one before its
    // move would rest on a detail of that move.
    if (kept.levels.size() > 8) kept.level_set.insert(kept.levels.begin(), kept.levels.end());
    return id;
  }

  // ---- blocks ----

  std::vector<Node> block(std::size_t& at, bool inside, std::size_t depth = 0) {
    if (depth > kMaxNesting) fail("DO blocks nested deeper than " + std::to_string(kMaxNesting));
    std::vector<Node> nodes;
    while (at < statements.size()) {
      const Statement& s = statements[at];
      if (s.kind == StatementKind::End) {
        if (!inside) fail("END without DO");
        ++at;
        return nodes;
      }
      if (s.kind == StatementKind::Else || s.kind == StatementKind::ElseIf) fail("ELSE without IF");
      if (s.kind != StatementKind::If) {
        nodes.push_back({static_cast<std::int32_t>(at), {}, {}, false});
        ++at;
        continue;
      }
      Node chain{static_cast<std::int32_t>(at), {}, {}, false};
      ++at;
      chain.branches.emplace_back(s.cond, block(at, true, depth + 1));
      // The branches of a chain are read in this loop at one depth, so a long run of ELSE IF does
      // not count as nesting; only a DO inside a branch does.
      while (at < statements.size() && statements[at].kind == StatementKind::ElseIf) {
        const std::int32_t cond = statements[at].cond;
        ++at;
        chain.branches.emplace_back(cond, block(at, true, depth + 1));
      }
      if (at < statements.size() && statements[at].kind == StatementKind::Else) {
        ++at;
        chain.otherwise = block(at, true, depth + 1);
        chain.has_else = true;
      }
      nodes.push_back(std::move(chain));
    }
    if (inside) fail("DO without END");
    return nodes;
  }

  // Numbers the variables: those the program sets get work slots, the
  // others are inputs; the outputs are the set ones not dropped.
  void number_variables(std::vector<Input>& inputs, std::vector<Output>& outputs) {
    // Slots come first: the loop over the inputs below takes only variables that no statement
    // sets. The kinds can be checked only now, as a read may stand before the assignment in the
    // text.
    for (std::size_t id = 0; id < variables.size(); ++id) {
      Variable& v = variables[id];
      if (v.assigned) {
        v.slot = program_slots++;
        // A text variable may be read as a text only.
        if (v.kind == ScoreKind::Number && v.text) fail("the text " + narrow_name(v.name) + " is compared as a number");
        if (v.kind == ScoreKind::Text && !v.text) fail("the number " + narrow_name(v.name) + " is read as a text");
      }
    }
    // Inputs in the order of their first use.
    for (const std::int32_t id : first_uses()) {
      Variable& v = variables[static_cast<std::size_t>(id)];
      if (v.assigned || v.input >= 0) continue;
      v.input = static_cast<std::int32_t>(inputs.size());
      inputs.push_back({v.name, v.kind});
    }
    // Labelled outputs come first in the order of their labels, then the rest in the order first
    // set; the search keeps a variable found in both lists from appearing twice. Without a LENGTH,
    // literals 'NO' and 'YES' give a length of 3.
    auto add_output = [&](std::int32_t id) {
      const Variable& v = variables[static_cast<std::size_t>(id)];
      if (!v.assigned || v.dropped) return;
      if (std::find(output_vars.begin(), output_vars.end(), id) != output_vars.end()) return;
      output_vars.push_back(id);
      outputs.push_back({v.name, v.text, v.length > 0 ? v.length : std::max(v.literal_length, 1)});
    };
    for (const std::int32_t id : label_order) add_output(id);
    for (const std::int32_t id : assign_order) add_output(id);
  }

  // The variables the statements read, in order (those a LABEL, LENGTH or
  // DROP names too, which are read by none).
  std::vector<std::int32_t> first_uses() const {
    std::vector<std::int32_t> order;
    std::vector<std::uint8_t> seen(variables.size(), 0);
    auto note = [&](std::int32_t id) {
      if (id >= 0 && seen[static_cast<std::size_t>(id)] == 0) {
        seen[static_cast<std::size_t>(id)] = 1;
        order.push_back(id);
      }
    };
    std::function<void(std::int32_t)> walk = [&](std::int32_t c) {
      if (c < 0) return;
      const Cond& cond = conds[static_cast<std::size_t>(c)];
      note(cond.var);
      walk(cond.a);
      walk(cond.b);
    };
    for (const Statement& s : statements) {
      if (s.kind == StatementKind::Assign) note(s.from);
      if (s.kind == StatementKind::Normalize) note(s.var);
      walk(s.cond);
    }
    return order;
  }

  // ---- running ----

  // Per variable where a row finds it: its input, or its work slot (-1:
  // none), apart from the variables' other facts, so that a row's reads
  // touch two small arrays.
  std::vector<std::int32_t> var_input;
  std::vector<std::int32_t> var_slot;

  // Copies what number_variables settled, so it has to run after that and once only, as it
  // appends.
  void index_variables() {
    for (const Variable& v : variables) {
      var_input.push_back(v.input);
      var_slot.push_back(v.slot);
    }
  }

  // A variable has an input or a slot, not both. One that the program sets is therefore never
  // looked up in the row, and reading it before this row has set it throws, even when an earlier
  // row left a value in the slot.
  const ScoreValue& read(std::int32_t id, const Work& w) const {
    const std::int32_t input = var_input[static_cast<std::size_t>(id)];
    if (input >= 0) return *w.row[static_cast<std::size_t>(input)];
    const std::int32_t slot = var_slot[static_cast<std::size_t>(id)];
    if (slot < 0 || w.set[static_cast<std::size_t>(slot)] == 0) {
      fail("the variable " + narrow_name(variables[static_cast<std::size_t>(id)].name) +
           " is read before it is set");
    }
    return w.values[static_cast<std::size_t>(slot)];
  }

  // Marks the slot as set for this row. The value returned may still be an earlier row's, kept so
  // that its buffer can be used again.
  ScoreValue& slot_of(std::int32_t id, Work& w) const {
    const auto slot = static_cast<std::size_t>(var_slot[static_cast<std::size_t>(id)]);
    w.set[slot] = 1;
    return w.values[slot];
  }

  // Cuts a text to its LENGTH and never pads it; -1 leaves it whole.
  static void keep_length(ScoreValue& v, std::int32_t length) {
    if (length > 0 && v.chars.size() > static_cast<std::size_t>(length)) v.chars.resize(static_cast<std::size_t>(length));
  }

  // Drops the blanks at both ends and keeps those inside. The blank text is handled first, since
  // the last erase needs a character that is not a blank.
  static void strip(std::u16string& s) {
    const auto b = s.find_last_not_of(u' ');
    if (b == std::u16string::npos) {
      s.clear();
      return;
    }
    s.erase(b + 1);
    s.erase(0, s.find_first_not_of(u' '));
  }

  // Evaluates a condition for the row, recursing once per level of its tree, which add_cond has
  // bounded.
  bool test(std::int32_t c, const Work& w) const {
    const Cond& cond = conds[static_cast<std::size_t>(c)];
    switch (cond.op) {
      case CondOp::Missing:
        return read(cond.var, w).missing();
      case CondOp::Not:
        return !test(cond.a, w);
      case CondOp::And:
        // The right side is not evaluated when the left decides. With x missing, NOT MISSING(x)
        // AND x >= 5 is false, while x >= 5 AND NOT MISSING(x) throws at the comparison.
        return test(cond.a, w) && test(cond.b, w);
      case CondOp::Or:
        return test(cond.a, w) || test(cond.b, w);
      case CondOp::Ge:
      case CondOp::Lt: {
        const ScoreValue& v = read(cond.var, w);
        // The parser checked the kinds among the program's own uses; this checks the value the
        // caller put in the row.
        if (v.text) fail("a number comparison of the text " + narrow_name(variables[static_cast<std::size_t>(cond.var)].name));
        if (v.missing()) fail("an unguarded comparison of " + narrow_name(variables[static_cast<std::size_t>(cond.var)].name));
        return cond.op == CondOp::Ge ? v.number >= cond.number : v.number < cond.number;
      }
      case CondOp::In: {
        const ScoreValue& v = read(cond.var, w);
        if (!v.text) fail("IN of the number " + narrow_name(variables[static_cast<std::size_t>(cond.var)].name));
        if (v.missing()) fail("an unguarded IN of " + narrow_name(variables[static_cast<std::size_t>(cond.var)].name));
        // The levels were stored without trailing blanks, so the value must lose its own: 'AB  '
        // matches 'AB'. Leading blanks still count.
        const std::u16string_view mine = without_trailing_blanks(v.chars);
        if (!cond.level_set.empty()) return cond.level_set.count(mine) != 0;
        return std::any_of(cond.levels.begin(), cond.levels.end(),
                           [&](const std::u16string& level) { return level == mine; });
      }
    }
    return false;
  }

  // Runs the nodes in order and calls itself for the block of the branch taken, so its depth
  // follows the nesting that block() limits.
  void execute(const std::vector<Node>& nodes, Work& w) const {
    for (const Node& n : nodes) {
      const Statement& s = statements[static_cast<std::size_t>(n.statement)];
      switch (s.kind) {
        case StatementKind::Label:
        case StatementKind::Drop:
        case StatementKind::Length:
          // Nothing to do for a row: the parser stored these facts in the variable, so a LENGTH
          // holds for the whole program, even for assignments written above it.
          break;
        case StatementKind::Normalize: {
          ScoreValue& v = slot_of(s.var, w);
          strip(v.chars);
          break;
        }
        case StatementKind::Assign:
          assign(s, w);
          break;
        case StatementKind::If: {
          bool taken = false;
          for (const auto& [cond, body] : n.branches) {
            if (test(cond, w)) {
              execute(body, w);
              taken = true;
              // Later conditions of the chain are not tested once one holds, so a read in them
              // that would fail does no harm to this row.
              break;
            }
          }
          if (!taken && n.has_else) execute(n.otherwise, w);
          break;
        }
        default:
          fail("misplaced statement");
      }
    }
  }

  void assign(const Statement& s, Work& w) const {
    const std::int32_t length = variables[static_cast<std::size_t>(s.var)].length;
    switch (s.source) {
      case Source::Literal: {
        ScoreValue& v = slot_of(s.var, w);
        v.text = true;
        v.chars = s.literal;
        keep_length(v, length);
        return;
      }
      case Source::Number:
      case Source::Missing: {
        ScoreValue& v = slot_of(s.var, w);
        v.text = false;
        v.number = s.source == Source::Number ? s.number : score_missing_value();
        return;
      }
      default:
        break;
    }
    // The source is read before slot_of marks the target as set. In the other order, x = PUT(x,
    // $8.) with x not yet set would pass as a read of a set variable.
    const ScoreValue& from = read(s.from, w);
    const std::u16string& name = variables[static_cast<std::size_t>(s.from)].name;
    if (s.text_format && !from.text) fail("a $ format of the number " + narrow_name(name));
    if (!s.text_format && from.text) fail("BEST12. of the text " + narrow_name(name));
    ScoreValue& v = slot_of(s.var, w);
    // The text goes into the slot's own buffer, which rows reuse; a
    // variable put into itself keeps its text.
    if (s.text_format) {
      if (&v != &from) v.chars.assign(from.chars);
    } else if (from.missing()) {
      v.chars.clear();
    } else {
      v.chars = number_text ? number_text(name, from.number) : widen(format_double(from.number, 12));
    }
    v.text = true;
    // Blanks go before the cut: with LENGTH 2, the text '  ABC' becomes 'AB', where cutting first
    // would leave nothing. kept_form follows the same order and has to change together with this.
    if (s.source == Source::PutTrimmed) strip(v.chars);
    keep_length(v, length);
  }
};

ScoringProgram::ScoringProgram(std::u16string_view source, ScoreNumberText number_text)
    : impl_(std::make_unique<Impl>()) {
  impl_->number_text = std::move(number_text);
  try {
    // The steps depend on each other: block() needs all statements, number_variables all uses of
    // each variable, and index_variables the finished numbers. The first failure ends them and is
    // kept in error_, which run() checks before it touches a row.
    impl_->split(source);
    std::size_t at = 0;
    impl_->body = impl_->block(at, false);
    if (at != impl_->statements.size()) fail("statement after the program's end");
    impl_->number_variables(inputs_, outputs_);
    impl_->index_variables();
  } catch (const ScoreFailure& f) {
    error_ = f.what;
  }
  // Set after a failure as well, when it counts the statements read up to then. Comments and blank
  // pieces are not in it.
  statement_count_ = impl_->statements.size();
}

// Lists the ways the program compares one input's texts: the input itself, and each variable that
// a $ PUT fills from it. If y = PUT(x, $8.) has LENGTH 3 and only y stands in an IN list, x gives
// one entry with kept 3 and the texts of that list. An unknown index or a program with an error
// gives none.
std::vector<ScoringProgram::TextRead> ScoringProgram::text_reads(std::size_t input) const {
  std::vector<TextRead> reads;
  if (!error_.empty() || input >= inputs_.size()) return reads;
  const Impl& impl = *impl_;
  std::int32_t from = -1;
  for (std::size_t id = 0; id < impl.variables.size(); ++id) {
    if (impl.variables[id].input == static_cast<std::int32_t>(input)) from = static_cast<std::int32_t>(id);
  }
  // Per variable read (the input itself first) the texts its conditions name.
  std::vector<std::int32_t> vars{from};
  std::vector<TextRead> made{TextRead{}};
  for (const Impl::Statement& st : impl.statements) {
    if (st.kind != Impl::StatementKind::Assign || st.from != from || !st.text_format) continue;
    TextRead read;
    read.kept = impl.variables[static_cast<std::size_t>(st.var)].length;
    read.trimmed = st.source == Impl::Source::PutTrimmed;
    vars.push_back(st.var);
    made.push_back(std::move(read));
  }
  std::vector<std::uint8_t> compared(vars.size(), 0);
  for (const Impl::Cond& cond : impl.conds) {
    if (cond.op != Impl::CondOp::In) continue;
    for (std::size_t k = 0; k < vars.size(); ++k) {
      if (vars[k] != cond.var) continue;
      // Only variables that stand in some IN list are returned; one that is merely copied says
      // nothing about which texts are known.
      compared[k] = 1;
      made[k].named.insert(made[k].named.end(), cond.levels.begin(), cond.levels.end());
    }
  }
  for (std::size_t k = 0; k < vars.size(); ++k) {
    if (compared[k] == 0) continue;
    std::vector<std::u16string>& named = made[k].named;
    // Sorted because text_fate searches with binary_search; the same holds for the trained texts
    // below.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    if (const auto known = impl.trained.find(folded(inputs_[input].name)); known != impl.trained.end()) {
      made[k].training_known = true;
      for (const std::u16string& level : known->second) {
        bool cut = false;
        // The training texts go through the same trimming and cutting as a row's text, so that
        // both are compared in the form the program sees. The cut flag is of no interest here.
        made[k].trained.emplace_back(kept_form(made[k], level, cut));
      }
      std::sort(made[k].trained.begin(), made[k].trained.end());
    }
    reads.push_back(std::move(made[k]));
  }
  return reads;
}

// The form in which a read sees a text, without trailing blanks. With trimmed set and kept 3, '
// ABCD ' becomes 'ABC' and cut turns true. 'ABC   ' with kept 3 is not a cut, because only blanks
// are lost. cut is never set back to false, so a caller can gather it over several reads.
std::u16string ScoringProgram::kept_form(const TextRead& read, std::u16string_view text, bool& cut) {
  std::u16string kept(text);
  if (read.trimmed) Impl::strip(kept);
  const std::u16string_view whole = without_trailing_blanks(kept);
  if (read.kept > 0 && whole.size() > static_cast<std::size_t>(read.kept)) {
    cut = true;
    return std::u16string(without_trailing_blanks(whole.substr(0, static_cast<std::size_t>(read.kept))));
  }
  return std::u16string(whole);
}

// Judges a text over all the reads of an input: each one must name it for named to survive, and
// each must have it among its training texts for trained. With no reads at all, trained is false.
ScoringProgram::TextFate ScoringProgram::text_fate(std::span<const TextRead> reads, std::u16string_view text) {
  TextFate fate;
  fate.trained = !reads.empty();
  for (const TextRead& read : reads) {
    const std::u16string seen = kept_form(read, text, fate.cut);
    if (!std::binary_search(read.named.begin(), read.named.end(), seen)) fate.named = false;
    if (!read.training_known || !std::binary_search(read.trained.begin(), read.trained.end(), seen)) {
      fate.trained = false;
    }
  }
  return fate;
}

// Defined here, where Impl is complete, as the unique_ptr that owns it needs for deleting; the
// moves below follow the same rule.
ScoringProgram::~ScoringProgram() = default;
ScoringProgram::ScoringProgram(ScoringProgram&&) noexcept = default;
ScoringProgram& ScoringProgram::operator=(ScoringProgram&&) noexcept = default;

// Keeps a pointer to the program, which output() follows: the program must outlive the Work and
// not be moved meanwhile. The slots are sized for this program, so a Work does not fit another
// one.
ScoringProgram::Work::Work(const ScoringProgram& program) : program(&program) {
  const Impl& impl = *program.impl_;
  values.resize(static_cast<std::size_t>(impl.program_slots));
  set.assign(values.size(), 0);
  lengths.assign(values.size(), -1);
  for (const Impl::Variable& v : impl.variables) {
    if (v.slot >= 0) lengths[static_cast<std::size_t>(v.slot)] = v.length;
  }
}

// An output that the row's path never set reads as a blank text or a missing number, not as a
// failure. The reference may point into the Work, where the next run overwrites the value.
const ScoreValue& ScoringProgram::Work::output(std::size_t i) const {
  static const ScoreValue kMissingNumber = ScoreValue::of(score_missing_value());
  static const ScoreValue kBlank = ScoreValue::of(std::u16string());
  const Impl& impl = *program->impl_;
  const Impl::Variable& v = impl.variables[static_cast<std::size_t>(impl.output_vars[i])];
  const auto slot = static_cast<std::size_t>(v.slot);
  if (set[slot] == 0) return v.text ? kBlank : kMissingNumber;
  return values[slot];
}

// The row holds one pointer per input, in the order of inputs_. On false, why tells the reason,
// and the Work may hold what was set before the failure, so its outputs should not be used.
bool ScoringProgram::run(std::span<const ScoreValue* const> row, Work& work, std::string& why) const {
  if (!error_.empty()) {
    why = "the program is not well formed: " + error_;
    return false;
  }
  if (row.size() != inputs_.size()) {
    why = "a row of " + std::to_string(row.size()) + " values for " + std::to_string(inputs_.size()) + " inputs";
    return false;
  }
  // Clearing the flags is enough to forget the last row; the values stay, and with them the
  // buffers of their texts.
  std::fill(work.set.begin(), work.set.end(), 0);
  work.row = row;
  try {
    impl_->execute(impl_->body, work);
  } catch (const ScoreFailure& f) {
    why = f.what;
    return false;
  }
  return true;
}

// The form by name, which throws where the other one returns false. It returns every variable the
// row set, dropped ones too, under folded names; one that was not set is left out.
std::map<std::u16string, ScoreValue> ScoringProgram::run(const std::map<std::u16string, ScoreValue>& row) const {
  if (!error_.empty()) throw ScoreFailure{"program not well formed: " + error_};
  std::vector<const ScoreValue*> values;
  for (const Input& input : inputs_) {
    const ScoreValue* found = nullptr;
    for (const auto& [name, value] : row) {
      // Names match without regard to case. The search goes on after a match, so of two keys that
      // differ only in case the later one in the map's order counts.
      if (folded(name) == folded(input.name)) found = &value;
    }
    if (found == nullptr) throw ScoreFailure{"unknown variable " + narrow_name(input.name)};
    values.push_back(found);
  }
  Work work(*this);
  std::string why;
  if (!run(values, work, why)) throw ScoreFailure{why};
  std::map<std::u16string, ScoreValue> out;
  for (const Impl::Variable& v : impl_->variables) {
    if (v.slot >= 0 && work.set[static_cast<std::size_t>(v.slot)] != 0) {
      out[folded(v.name)] = work.values[static_cast<std::size_t>(v.slot)];
    }
  }
  return out;
}

}  // namespace host
