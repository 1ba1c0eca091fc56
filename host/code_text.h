// The generated text of a model as lines of UTF-8: node rules, the
// IF/THEN/ELSE outline and scoring code come from the engine in pieces
// (platform/sinks.h), each with a mode, and the caller's writer makes the
// lines. Joined without the line ends the text gives back the pieces
// exactly.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Where lines end.
//   Rules (node rules and the outline): a new line before a mode-0 or
//   mode-3 piece when the line is not empty, and a line end after every
//   mode-0 piece.
//   Scoring (scoring code): a new line before a mode-3 piece when the line
//   is not empty, and a line end after a piece that ends in ';' and after a
//   piece of one blank.
enum class CodeLineRules { Rules, Scoring };

// A CodeWriter that keeps the text. Once the program is interrupted
// (host/result_files.h) it refuses every piece, which stops the generation.
class CodeText {
 public:
  explicit CodeText(CodeLineRules rules) : rules_(rules) {}

  static std::int32_t write(const char16_t* text, std::int32_t length, void* data,
                            std::int32_t mode);
  void* data() { return this; }
  // The text as UTF-8, its last line ended; an unpaired UTF-16 unit becomes
  // U+FFFD.
  std::string utf8() const;

 private:
  void end_line();

  CodeLineRules rules_;
  std::u16string text_;
  bool line_open_ = false;
};

}  // namespace host
