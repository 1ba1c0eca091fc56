// An evaluator for the part of the kernel's language that scoring code is
// written in, so that a test can run a generated program on rows and
// compare what it assigns with what the engine computes.
//
// The program is the writer's pieces joined without separators; statements
// end at ";" outside quotes. Understood statements:
//   * comment;                      LABEL name = 'literal';
//   LENGTH name $w;                 DROP name;
//   name = ' ';  name = number;  name = .;
//   name = LEFT(TRIM(PUT(var, fmt)));   name = PUT(var, fmt);
//   %ZQNORMIP(name);
//   IF cond THEN DO;  ELSE IF cond THEN DO;  ELSE DO;  END;
// Conditions: MISSING(v), NOT, AND, OR, parentheses, v >= number,
// v < number, v IN ('a', 'b') ('' for a quote); NOT binds before AND, AND
// before OR; AND and OR go left to right and stop once the result is known.
//
// Meanings: a number is missing when its top 16 bits are set, a text when
// it is blank. PUT(x, $w.) is x; PUT(x, BEST12.) is the level text the
// test's data source gives the number (blank for a missing one). LEFT(TRIM())
// and %ZQNORMIP strip blanks; a LENGTH $w variable keeps w characters;
// comparisons ignore trailing blanks. A comparison that meets a missing
// value is an error: every comparison must be guarded. Anything else is an
// error too, so a program that parses is also well formed.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace evaluator {

// The bits are tested because a NaN compares unequal to everything, itself included. An ordinary
// quiet NaN such as 0x7ff8000000000000 has 0x7ff8 on top, so it does not count as missing.
inline bool missing_number(double x) { return (std::bit_cast<std::uint64_t>(x) >> 48) == 0xffffu; }
inline double missing_value() { return std::bit_cast<double>(0xffffd10000000000ull); }

// The flag text decides which of the other two members holds the value. An empty string is missing
// as well as a blank one, since neither has a character other than ' '.
struct Value {
  bool text = false;
  double number = 0.0;
  std::u16string chars;

  static Value of(double x) { return {false, x, {}}; }
  static Value of(std::u16string s) { return {true, 0.0, std::move(s)}; }
  bool missing() const {
    return text ? chars.find_first_not_of(u' ') == std::u16string::npos : missing_number(number);
  }
};

struct Failure {
  std::string what;
};

// The level text of a number that a numeric class input has.
using NumberText = std::function<std::u16string(const std::u16string& variable, double value)>;

// Construction does all the parsing: split() cuts the source and turns each piece into a
// Statement, then block() nests the flat list into Nodes. run() walks those Nodes with a fresh Env
// per call, so one Program can be run on many rows.
class Program {
 public:
  // Parses the program; error() is empty when it is well formed.
  Program(std::u16string_view source, NumberText number_text)
      : number_text_(std::move(number_text)) {
    // Syntax errors are kept rather than thrown, and the first one ends the parsing. A caller has
    // to look at error() before run(), which refuses a program that has one.
    try {
      split(source);
      std::size_t at = 0;
      body_ = block(at, false);
      if (at != statements_.size()) fail("statement after the program's end");
    } catch (const Failure& f) {
      error_ = f.what;
    }
  }

  const std::string& error() const { return error_; }
  // Comments and blank statements are not counted, while END and ELSE are counted as statements of
  // their own.
  std::size_t statement_count() const { return statements_.size(); }

  // Runs the program on one row (inputs by name). The variables it set, by
  // name; a Failure for a comparison that meets a missing value or a name
  // that is not known.
  std::map<std::u16string, Value> run(const std::map<std::u16string, Value>& row) const {
    if (!error_.empty()) throw Failure{"program not well formed: " + error_};
    // vars starts empty, so the result holds just what the program stored, under upper-cased
    // names. An input appears there only if the program assigned to it.
    Env env{row, {}, {}};
    execute(body_, env);
    return env.vars;
  }

 private:
  // ---- tokens ----
  enum Kind { IDENT, NUMBER, STRING, SYMBOL, DOLLAR };
  // Identifiers keep their source spelling here; the folding of case happens in Cursor::is_word()
  // and in the variable lookups. For a NUMBER, text is the source spelling and number the parsed
  // value.
  struct Token {
    Kind kind;
    std::u16string text;  // identifier upper-cased for keywords kept as is
    double number = 0.0;
  };

  // Used for messages, where a '?' in place of a non-ASCII character does no harm, and for
  // numbers, whose characters are all ASCII by the time they get here.
  static std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
  }
  // Being noreturn lets functions such as lookup() end in a call to it without a return statement.
  [[noreturn]] static void fail(const std::string& what) { throw Failure{what}; }

  static bool ident_start(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
  }
  static bool ident_part(char16_t c) { return ident_start(c) || (c >= u'0' && c <= u'9'); }
  static bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

  // Only ' ' separates tokens; a tab or line feed outside a comment ends in the "unexpected
  // character" failure.
  static std::vector<Token> tokens(std::u16string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
      const char16_t c = s[i];
      if (c == u' ') {
        ++i;
      } else if (ident_start(c)) {
        std::size_t j = i;
        while (j < s.size() && ident_part(s[j])) ++j;
        out.push_back({IDENT, std::u16string(s.substr(i, j - i))});
        i = j;
      } else if (digit(c) || (c == u'-' && i + 1 < s.size() && (digit(s[i + 1]) || s[i + 1] == u'.')) ||
                 (c == u'.' && i + 1 < s.size() && digit(s[i + 1]))) {
        std::size_t j = i + 1;
        // A sign continues the number only right after an exponent letter: 1e-5 is one token,
        // while 1-5 gives 1 and then -5.
        while (j < s.size() && (digit(s[j]) || s[j] == u'.' || s[j] == u'e' || s[j] == u'E' ||
                                ((s[j] == u'+' || s[j] == u'-') && (s[j - 1] == u'e' || s[j - 1] == u'E')))) {
          ++j;
        }
        const std::string n = narrow(s.substr(i, j - i));
        double v = 0.0;
        const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
        // The scan above is looser than the number syntax, so the whole run must be consumed. For
        // 1.2.3 from_chars stops at the second dot and the token is refused, as is a value out of
        // range for a double.
        if (r.ec != std::errc() || r.ptr != n.data() + n.size()) fail("bad number " + n);
        out.push_back({NUMBER, std::u16string(s.substr(i, j - i)), v});
        i = j;
      } else if (c == u'\'') {
        std::u16string lit;
        std::size_t j = i + 1;
        for (;;) {
          if (j >= s.size()) fail("unclosed literal");
          if (s[j] == u'\'') {
            // A doubled quote stands for one quote and does not end the literal: 'it''s' becomes
            // it's.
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
        out.push_back({STRING, lit});
        i = j + 1;
      } else if (c == u'$') {
        std::size_t j = i + 1;
        while (j < s.size() && (ident_part(s[j]) || s[j] == u'.')) ++j;
        out.push_back({DOLLAR, std::u16string(s.substr(i, j - i))});
        i = j;
      } else if (c == u'>' && i + 1 < s.size() && s[i + 1] == u'=') {
        out.push_back({SYMBOL, u">="});
        i += 2;
      } else if (c == u'(' || c == u')' || c == u',' || c == u'=' || c == u'<' || c == u'.' ||
                 c == u'%') {
        out.push_back({SYMBOL, std::u16string(1, c)});
        ++i;
      } else {
        fail("unexpected character " + std::to_string(static_cast<int>(c)));
      }
    }
    return out;
  }

  // ---- statements ----
  enum StatementKind { S_LABEL, S_LENGTH, S_DROP, S_ASSIGN, S_NORMALIZE, S_IF, S_ELSE_IF, S_ELSE, S_END };
  struct Cond;
  using CondPtr = std::shared_ptr<Cond>;
  // A node of a condition tree. AND and OR use a and b, NOT uses a alone, and the leaves use var
  // with number or levels. Trees are held by shared pointers, so copying a Statement into a Node
  // shares its condition instead of cloning it.
  struct Cond {
    enum { MISSING, NOT, AND, OR, GE, LT, IN } op;
    std::u16string var;
    double number = 0.0;
    std::vector<std::u16string> levels;
    CondPtr a, b;
  };
  // kind tells which fields count: cond belongs to IF and ELSE IF, length to LENGTH, and source,
  // number, from and format to an assignment.
  struct Statement {
    StatementKind kind;
    std::u16string target;
    // Assignment: what is assigned.
    enum { BLANK, NUMBER_VALUE, MISSING_VALUE, PUT, PUT_TRIMMED } source = BLANK;
    double number = 0.0;
    std::u16string from;
    std::u16string format;
    CondPtr cond;
    std::int32_t length = 0;
  };
  struct Node {
    Statement s;
    std::vector<Node> body;           // IF: its block
    // The IF comes first and its ELSE IFs follow in source order; execute() relies on that order,
    // because the first true condition wins.
    std::vector<std::pair<CondPtr, std::vector<Node>>> branches;  // IF chain
    std::vector<Node> otherwise;
    bool has_else = false;
  };

  void split(std::u16string_view source) {
    std::u16string current;
    bool quoted = false;
    for (char16_t c : source) {
      // Toggling is enough even for doubled quotes: the two flips cancel out, so the ';' in
      // 'a;''b' stays inside the literal. tokens() does the real decoding later.
      if (c == u'\'') quoted = !quoted;
      if (c == u';' && !quoted) {
        add_statement(current);
        current.clear();
        continue;
      }
      current += c;
    }
    if (quoted) fail("unclosed literal at the end");
    // A last statement without its ';' ends up here, so it is reported instead of being dropped.
    if (current.find_first_not_of(u' ') != std::u16string::npos) fail("text after the last statement");
  }

  // Folds ASCII letters only; other characters pass unchanged.
  static std::u16string upper(std::u16string s) {
    for (char16_t& c : s) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return s;
  }

  // A reading position over the tokens of one statement. It refers to the vector without owning
  // it, so the tokens must outlive it. The is_ tests answer false at the end, whereas peek(),
  // word(), symbol() and ident() fail there, so a parser need not check for the end before calling
  // them.
  struct Cursor {
    const std::vector<Token>& t;
    std::size_t i = 0;
    bool done() const { return i >= t.size(); }
    const Token& peek() const {
      if (done()) fail("statement ends early");
      return t[i];
    }
    bool is_word(const char16_t* w) const {
      return !done() && t[i].kind == IDENT && upper(t[i].text) == w;
    }
    bool is_symbol(const char16_t* s) const {
      return !done() && t[i].kind == SYMBOL && t[i].text == s;
    }
    void word(const char16_t* w) {
      if (!is_word(w)) fail("expected " + narrow(w));
      ++i;
    }
    void symbol(const char16_t* s) {
      if (!is_symbol(s)) fail("expected " + narrow(s));
      ++i;
    }
    std::u16string ident() {
      if (done() || t[i].kind != IDENT) fail("expected a name");
      return t[i++].text;
    }
    void end() const {
      if (!done()) fail("unexpected " + narrow(t[i].text));
    }
  };

  // Parses one statement, chosen by its first word. A variable called LENGTH or END, for example,
  // can therefore not be the target of an assignment.
  void add_statement(std::u16string text) {
    const std::size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos) return;  // blank lines
    // This has to come before tokens(), because a comment may hold characters the tokenizer
    // refuses.
    if (text[first] == u'*') return;           // a comment
    const std::vector<Token> t = tokens(text);
    Cursor c{t};
    Statement s{};
    if (c.is_word(u"LABEL")) {
      c.word(u"LABEL");
      s.kind = S_LABEL;
      s.target = c.ident();
      c.symbol(u"=");
      // The label is checked for its form but its text is not kept.
      if (c.done() || c.peek().kind != STRING) fail("a label is one literal");
      ++c.i;
    } else if (c.is_word(u"LENGTH")) {
      c.word(u"LENGTH");
      s.kind = S_LENGTH;
      s.target = c.ident();
      if (c.done() || c.peek().kind != DOLLAR) fail("LENGTH without $w");
      s.length = width_of(c.peek().text, false);
      ++c.i;
    } else if (c.is_word(u"DROP")) {
      c.word(u"DROP");
      s.kind = S_DROP;
      s.target = c.ident();
    } else if (c.is_symbol(u"%")) {
      c.symbol(u"%");
      c.word(u"ZQNORMIP");
      c.symbol(u"(");
      s.kind = S_NORMALIZE;
      s.target = c.ident();
      c.symbol(u")");
    } else if (c.is_word(u"IF")) {
      c.word(u"IF");
      s.kind = S_IF;
      s.cond = or_expr(c);
      c.word(u"THEN");
      c.word(u"DO");
    } else if (c.is_word(u"ELSE")) {
      c.word(u"ELSE");
      if (c.is_word(u"DO")) {
        c.word(u"DO");
        s.kind = S_ELSE;
      } else {
        c.word(u"IF");
        s.kind = S_ELSE_IF;
        s.cond = or_expr(c);
        c.word(u"THEN");
        c.word(u"DO");
      }
    } else if (c.is_word(u"END")) {
      c.word(u"END");
      s.kind = S_END;
    } else {
      s.kind = S_ASSIGN;
      s.target = c.ident();
      c.symbol(u"=");
      assignment(c, s);
    }
    // Leftover tokens are an error. This catches pieces joined without a ';' between them, as in
    // "x = 1 y = 2".
    c.end();
    statements_.push_back(std::move(s));
  }

  // "$w" or "$w." (with the dot when it is a format).
  static std::int32_t width_of(const std::u16string& dollar, bool format) {
    std::u16string digits = dollar.substr(1);
    if (format) {
      if (digits.empty() || digits.back() != u'.') fail("a $ format ends with '.'");
      digits.pop_back();
    }
    if (digits.empty() || digits.size() > 5) fail("bad width");
    std::int32_t w = 0;
    for (char16_t d : digits) {
      if (!digit(d)) fail("bad width");
      w = w * 10 + (d - u'0');
    }
    if (w < 1) fail("width below 1");
    return w;
  }

  void assignment(Cursor& c, Statement& s) {
    const Token& t = c.peek();
    if (t.kind == STRING) {
      // Exactly one blank is accepted; the empty literal '' is refused.
      if (t.text != u" ") fail("only ' ' is assigned as text");
      s.source = Statement::BLANK;
      ++c.i;
    } else if (t.kind == NUMBER) {
      s.source = Statement::NUMBER_VALUE;
      s.number = t.number;
      ++c.i;
    } else if (c.is_symbol(u".")) {
      s.source = Statement::MISSING_VALUE;
      ++c.i;
    } else if (c.is_word(u"LEFT")) {
      c.word(u"LEFT");
      c.symbol(u"(");
      c.word(u"TRIM");
      c.symbol(u"(");
      put(c, s);
      c.symbol(u")");
      c.symbol(u")");
      s.source = Statement::PUT_TRIMMED;
    } else {
      put(c, s);
      s.source = Statement::PUT;
    }
  }

  // Fills from and format and leaves source to the caller, which knows whether LEFT(TRIM()) was
  // around it.
  void put(Cursor& c, Statement& s) {
    c.word(u"PUT");
    c.symbol(u"(");
    s.from = c.ident();
    c.symbol(u",");
    if (c.peek().kind == DOLLAR) {
      s.format = c.peek().text;
      // Called for its checks alone; the width is discarded, as running the PUT does not cut the
      // text.
      width_of(s.format, true);
      ++c.i;
    } else {
      s.format = upper(c.ident());
      if (s.format != u"BEST12") fail("unknown format " + narrow(s.format));
      c.symbol(u".");
      s.format += u".";
    }
    c.symbol(u")");
  }

  // ---- conditions ----
  CondPtr or_expr(Cursor& c) {
    CondPtr left = and_expr(c);
    while (c.is_word(u"OR")) {
      c.word(u"OR");
      left = std::make_shared<Cond>(Cond{Cond::OR, {}, 0.0, {}, left, and_expr(c)});
    }
    return left;
  }
  CondPtr and_expr(Cursor& c) {
    CondPtr left = not_expr(c);
    while (c.is_word(u"AND")) {
      c.word(u"AND");
      left = std::make_shared<Cond>(Cond{Cond::AND, {}, 0.0, {}, left, not_expr(c)});
    }
    return left;
  }
  // The operand is a whole primary, comparison included: NOT x < 5 negates the comparison. In NOT
  // MISSING(x) AND x >= 1 the NOT covers only MISSING(x). The recursion also admits NOT NOT.
  CondPtr not_expr(Cursor& c) {
    if (c.is_word(u"NOT")) {
      c.word(u"NOT");
      return std::make_shared<Cond>(Cond{Cond::NOT, {}, 0.0, {}, not_expr(c), nullptr});
    }
    return primary(c);
  }
  CondPtr primary(Cursor& c) {
    if (c.is_symbol(u"(")) {
      c.symbol(u"(");
      CondPtr inner = or_expr(c);
      c.symbol(u")");
      return inner;
    }
    if (c.is_word(u"MISSING")) {
      c.word(u"MISSING");
      c.symbol(u"(");
      auto m = std::make_shared<Cond>(Cond{Cond::MISSING, c.ident(), 0.0, {}, nullptr, nullptr});
      c.symbol(u")");
      return m;
    }
    const std::u16string var = c.ident();
    if (c.is_symbol(u">=") || c.is_symbol(u"<")) {
      const bool ge = c.peek().text == u">=";
      ++c.i;
      if (c.peek().kind != NUMBER) fail("a comparison needs a number");
      const double x = c.peek().number;
      ++c.i;
      return std::make_shared<Cond>(Cond{ge ? Cond::GE : Cond::LT, var, x, {}, nullptr, nullptr});
    }
    c.word(u"IN");
    c.symbol(u"(");
    auto in = std::make_shared<Cond>(Cond{Cond::IN, var, 0.0, {}, nullptr, nullptr});
    // At least one literal is required, and a comma must be followed by another. The loop leaves
    // the ')' unread for the symbol() call after it.
    for (;;) {
      if (c.peek().kind != STRING) fail("IN lists literals");
      in->levels.push_back(c.peek().text);
      ++c.i;
      if (c.is_symbol(u")")) break;
      c.symbol(u",");
    }
    c.symbol(u")");
    return in;
  }

  // ---- blocks ----
  std::vector<Node> block(std::size_t& at, bool inside) {
    std::vector<Node> nodes;
    while (at < statements_.size()) {
      const Statement& s = statements_[at];
      if (s.kind == S_END) {
        if (!inside) fail("END without DO");
        ++at;
        return nodes;
      }
      // An ELSE directly after a chain is consumed by the code below, so one seen here follows
      // something else, such as an assignment or another ELSE.
      if (s.kind == S_ELSE || s.kind == S_ELSE_IF) fail("ELSE without IF");
      if (s.kind != S_IF) {
        nodes.push_back({s, {}, {}, {}, false});
        ++at;
        continue;
      }
      Node chain{s, {}, {}, {}, false};
      ++at;
      chain.branches.push_back({s.cond, block(at, true)});
      while (at < statements_.size() && statements_[at].kind == S_ELSE_IF) {
        CondPtr cond = statements_[at].cond;
        ++at;
        chain.branches.push_back({cond, block(at, true)});
      }
      if (at < statements_.size() && statements_[at].kind == S_ELSE) {
        ++at;
        chain.otherwise = block(at, true);
        chain.has_else = true;
      }
      nodes.push_back(std::move(chain));
    }
    if (inside) fail("DO without END");
    return nodes;
  }

  // ---- running ----
  struct Env {
    const std::map<std::u16string, Value>& row;
    std::map<std::u16string, Value> vars;
    std::map<std::u16string, std::int32_t> lengths;
  };

  static std::u16string strip(std::u16string s) {
    const auto a = s.find_first_not_of(u' ');
    // Needed before the subtraction below, which has no valid positions when the text is all
    // blanks. For "  a b " the positions are 2 and 4, so substr(2, 3) gives "a b".
    if (a == std::u16string::npos) return {};
    const auto b = s.find_last_not_of(u' ');
    return s.substr(a, b - a + 1);
  }
  static std::u16string trailing_stripped(const std::u16string& s) {
    const auto b = s.find_last_not_of(u' ');
    return b == std::u16string::npos ? std::u16string() : s.substr(0, b + 1);
  }

  static const Value& lookup(const Env& env, const std::u16string& name) {
    const std::u16string key = upper(name);
    if (auto v = env.vars.find(key); v != env.vars.end()) return v->second;
    // The row's keys come in the caller's own case, so a direct find() would miss x when the
    // program says X; each key is folded and compared instead.
    for (const auto& [n, v] : env.row) {
      if (upper(n) == key) return v;
    }
    fail("unknown variable " + narrow(name));
  }

  void store(Env& env, const std::u16string& name, Value v) const {
    const std::u16string key = upper(name);
    if (v.text) {
      // A length affects only stores made after its LENGTH statement has run. With length 3, abcd
      // is stored as abc; a shorter text is not padded, and numbers are left alone.
      if (auto l = env.lengths.find(key); l != env.lengths.end() &&
                                          v.chars.size() > static_cast<std::size_t>(l->second)) {
        v.chars.resize(static_cast<std::size_t>(l->second));
      }
    }
    env.vars[key] = std::move(v);
  }

  bool test(const CondPtr& c, const Env& env) const {
    switch (c->op) {
      case Cond::MISSING:
        return lookup(env, c->var).missing();
      case Cond::NOT:
        return !test(c->a, env);
      case Cond::AND:
        // Stopping at the left side is what makes guards work: in NOT MISSING(x) AND x >= 1 a
        // missing x never reaches the comparison, which would throw.
        return test(c->a, env) && test(c->b, env);
      case Cond::OR:
        return test(c->a, env) || test(c->b, env);
      case Cond::GE:
      case Cond::LT: {
        const Value& v = lookup(env, c->var);
        if (v.text) fail("a number comparison of a text " + narrow(c->var));
        // Without this a missing value, being a NaN, would quietly make both >= and < false and
        // hide the absent guard.
        if (v.missing()) fail("unguarded comparison of " + narrow(c->var));
        return c->op == Cond::GE ? v.number >= c->number : v.number < c->number;
      }
      case Cond::IN: {
        const Value& v = lookup(env, c->var);
        if (!v.text) fail("IN of a number " + narrow(c->var));
        if (v.missing()) fail("unguarded IN of " + narrow(c->var));
        // Trailing blanks are removed on both sides, so 'a ' matches 'a'. Leading blanks and case
        // still count.
        const std::u16string mine = trailing_stripped(v.chars);
        for (const auto& level : c->levels) {
          if (trailing_stripped(level) == mine) return true;
        }
        return false;
      }
    }
    return false;
  }

  void execute(const std::vector<Node>& nodes, Env& env) const {
    for (const Node& n : nodes) {
      const Statement& s = n.s;
      switch (s.kind) {
        case S_LABEL:
        // Neither has an effect on a run, so a dropped variable still appears in the result.
        case S_DROP:
          break;
        case S_LENGTH:
          env.lengths[upper(s.target)] = s.length;
          break;
        case S_NORMALIZE:
          // strip() works on a copy, so the value found may be the one being replaced. When the
          // name is an input, the stripped text goes to vars and the row stays as it was.
          store(env, s.target, Value::of(strip(lookup(env, s.target).chars)));
          break;
        case S_ASSIGN:
          assign(s, env);
          break;
        case S_IF: {
          bool taken = false;
          for (const auto& [cond, body] : n.branches) {
            if (test(cond, env)) {
              execute(body, env);
              taken = true;
              // Later conditions are not even evaluated, so an unguarded comparison in them raises
              // no failure on this row.
              break;
            }
          }
          if (!taken && n.has_else) execute(n.otherwise, env);
          break;
        }
        default:
          // ELSE, ELSE IF and END are used up by block() and do not become nodes.
          fail("misplaced statement");
      }
    }
  }

  void assign(const Statement& s, Env& env) const {
    switch (s.source) {
      case Statement::BLANK:
        store(env, s.target, Value::of(std::u16string(u" ")));
        return;
      case Statement::NUMBER_VALUE:
        store(env, s.target, Value::of(s.number));
        return;
      case Statement::MISSING_VALUE:
        store(env, s.target, Value::of(missing_value()));
        return;
      default:
        break;
    }
    // The text is copied out before store() runs, so x = PUT(x, $8.) may read and replace the same
    // variable.
    const Value& from = lookup(env, s.from);
    std::u16string text;
    if (s.format[0] == u'$') {
      if (!from.text) fail("$ format of a number " + narrow(s.from));
      text = from.chars;
    } else if (from.text) {
      fail("BEST12. of a text " + narrow(s.from));
    } else if (!from.missing()) {
      text = number_text_(s.from, from.number);
    }
    if (s.source == Statement::PUT_TRIMMED) text = strip(text);
    store(env, s.target, Value::of(text));
  }

  NumberText number_text_;
  std::vector<Statement> statements_;
  std::vector<Node> body_;
  // Holds the first parse failure; empty means the program can be run.
  std::string error_;
};

}  // namespace evaluator
