// The generated text of a model as lines: node rules and the IF/THEN/ELSE
// outline come from the engine in pieces (platform/sinks.h), and the
// program makes the lines; result files are written whole or not at all.
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine.h"
#include "platform/status_ids.h"

namespace app {

// A CodeWriter that makes lines of the pieces of node rules and the
// outline: a new line before a mode-0 or mode-3 piece when the line is not
// empty, and a line end after every mode-0 piece. Joined without the line
// ends it gives back the pieces exactly.
class CodeLines {
 public:
  static std::int32_t write(const char16_t* text, std::int32_t length, void* data,
                            std::int32_t mode);
  void* data() { return this; }
  // The text as UTF-8, its last line ended; an unpaired UTF-16 unit
  // becomes U+FFFD.
  std::string utf8() const;

 private:
  std::u16string text_;
  bool line_open_ = false;
};

// Generates the code kind of the model through the method table's code 6.
GxStatus generate_lines(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                        CodeLines& lines);

// Whether `dir` names an existing directory; else the reason.
bool result_directory(const std::string& dir, std::string& why);

// Writes `text` to the file `name` in the directory: a new file under a
// temporary name (never an existing one, no symbolic link followed),
// renamed over `name` once it is complete. A `name` that exists as anything
// but a regular file is left alone and refused. Empty, or what went wrong.
std::string write_result_file(const std::string& dir, const std::string& name,
                              const std::string& text);

}  // namespace app
