// Our kernel runs programs in its language: the part of it that scoring code
// is written in. A program is parsed once into statements whose variables
// are numbered; running it on a row then looks nothing up by name, so that
// many threads can score rows with one program, each with a work area of
// its own.
//
// The program is the code text (line ends are not significant); statements
// end at ";" outside quotes. Understood statements:
//   * comment;                      LABEL name = 'literal';
//   LENGTH name $w;                 DROP name;
//   name = 'literal';  name = number;  name = .;
//   name = LEFT(TRIM(PUT(var, fmt)));   name = PUT(var, fmt);
//   %ZQNORMIP(name);
//   IF cond THEN DO;  ELSE IF cond THEN DO;  ELSE DO;  END;
// A comment "* TRAINING LEVELS name = 'text', ...;" lists the texts an
// input held in training (one with a semicolon or a control character as
// the hex literal of its UTF-8 bytes, 'E282AC'x), which text_reads tells.
// MISSING is the function where "(" follows it, else a variable's name.
// A name is an identifier or a name literal: 'Wr.Hnd'n (quotes inside
// doubled). Names ignore the case of ASCII letters. Conditions: MISSING(v),
// NOT, AND, OR, parentheses, v >= number, v < number, v IN ('a', 'b'); NOT
// binds before AND, AND before OR; AND and OR go left to right and stop
// once the result is known. Formats: $w. (a text) and BEST12. (a number).
//
// Meanings: a number is missing when its top 16 bits are set, a text when
// it is blank. PUT(x, $w.) is x; PUT(x, BEST12.) is the number's level text
// (the host's 12-character form, blank for a missing number). LEFT(TRIM())
// and %ZQNORMIP strip blanks; a LENGTH $w variable keeps w characters;
// comparisons ignore trailing blanks. A comparison that meets a missing
// value is an error (every comparison must be guarded), and so is a
// variable read before the program sets it. Anything else the grammar does
// not hold is an error too, so a program that parses is also well formed.
//
// The variables a program reads and never sets are its inputs, each with
// the kind its uses ask (a number, a text, or either); the variables it sets
// and does not drop are its outputs, the labelled ones first in the order of
// their labels.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline bool score_missing(double x) { return (std::bit_cast<std::uint64_t>(x) >> 48) == 0xffffu; }
inline double score_missing_value() { return std::bit_cast<double>(0xffffd10000000000ull); }

// A value of the language: a number, or a text.
struct ScoreValue {
  bool text = false;
  double number = 0.0;
  std::u16string chars;

  static ScoreValue of(double x) { return {false, x, {}}; }
  static ScoreValue of(std::u16string s) { return {true, 0.0, std::move(s)}; }
  bool missing() const {
    return text ? chars.find_first_not_of(u' ') == std::u16string::npos : score_missing(number);
  }
};

// Why a row could not be scored (a program that parses never fails on a
// row whose values have the kinds its inputs ask, other than by an
// unguarded comparison).
struct ScoreFailure {
  std::string what;
};

// The text PUT(x, BEST12.) gives the number x of the variable.
using ScoreNumberText = std::function<std::u16string(const std::u16string& variable, double value)>;

// The kind of value an input of the program must hold.
enum class ScoreKind { Any, Number, Text };

class ScoringProgram {
 public:
  struct Input {
    std::u16string name;  // as the program first spells it
    ScoreKind kind = ScoreKind::Any;
  };
  struct Output {
    std::u16string name;  // as the program first spells it
    bool text = false;    // set to texts (else to numbers)
    std::int32_t length = 0;  // a text's LENGTH, or its longest literal
  };

  // How the program reads the texts of a text input: per variable that it
  // sets from the input by PUT(input, $w.) (or the input itself where a
  // condition compares it), the characters the variable keeps and the
  // texts its IN conditions compare it with. A variable that no condition
  // compares is left out.
  struct TextRead {
    std::int32_t kept = -1;  // its LENGTH; -1: every character
    bool trimmed = false;    // LEFT(TRIM()): blanks at either end dropped first
    std::vector<std::u16string> named;  // sorted, without trailing blanks
    // Whether the code lists the texts the input held in training, and what
    // the variable keeps of each (sorted).
    bool training_known = false;
    std::vector<std::u16string> trained;
  };
  // What the program makes of a text of the input: whether it is cut (it
  // holds more characters than a variable keeps), and whether every
  // variable's conditions name what it keeps of it.
  struct TextFate {
    bool cut = false;
    bool named = true;
    bool trained = false;  // every variable keeps of it what it keeps of a training text
  };
  std::vector<TextRead> text_reads(std::size_t input) const;
  static TextFate text_fate(std::span<const TextRead> reads, std::u16string_view text);
  // What a variable that reads so keeps of a text, trailing blanks dropped;
  // `cut` set when it keeps fewer characters than the text has.
  static std::u16string kept_form(const TextRead& read, std::u16string_view text, bool& cut);

  // Parses the program; error() is empty when it is well formed. Without
  // `number_text` BEST12. writes the host's 12-character form.
  explicit ScoringProgram(std::u16string_view source, ScoreNumberText number_text = {});
  ~ScoringProgram();
  ScoringProgram(ScoringProgram&&) noexcept;
  ScoringProgram& operator=(ScoringProgram&&) noexcept;

  const std::string& error() const { return error_; }
  std::size_t statement_count() const { return statement_count_; }
  const std::vector<Input>& inputs() const { return inputs_; }
  const std::vector<Output>& outputs() const { return outputs_; }

  // What one thread needs to run the program, made once and used for every
  // row that thread scores.
  class Work {
   public:
    explicit Work(const ScoringProgram& program);
    // The outputs of the last row run, by position of outputs(); a number
    // or text the row did not set is missing.
    const ScoreValue& output(std::size_t i) const;

   private:
    friend class ScoringProgram;
    std::vector<ScoreValue> values;    // per variable the program sets
    std::vector<std::uint8_t> set;     // per such variable: set in this row
    std::vector<std::int32_t> lengths;  // per such variable: its LENGTH, or -1
    std::span<const ScoreValue* const> row;
    const ScoringProgram* program = nullptr;
  };

  // Runs the program on one row: `row` holds a value for each input, by
  // position of inputs(). False with `why` set when the row fails.
  bool run(std::span<const ScoreValue* const> row, Work& work, std::string& why) const;

  // The same by name, for tests: every variable the program set, by its
  // upper-case name; ScoreFailure for a failing row, a name that is not
  // given, or a program that is not well formed.
  std::map<std::u16string, ScoreValue> run(const std::map<std::u16string, ScoreValue>& row) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::size_t statement_count_ = 0;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
};

}  // namespace host
