// The generated text of a model through the method table: the engine's
// pieces become lines in host::CodeText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/code_text.h"
#include "platform/engine.h"
#include "platform/status_ids.h"

namespace app {

// Generates the code kind of the model through the method table's code 6.
GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                       host::CodeText& text);

// The first lines of a text made by the outline's line rules (those of
// host::CodeText), and how many lines the whole text has: the lines past
// the kept ones are counted, not kept. Once it holds the kept lines it
// answers CODE_WRITER_FULL (the outline then hands over the further lines
// empty) and goes on counting whatever pieces it is given.
class TextHead {
 public:
  explicit TextHead(std::size_t kept_lines) : kept_(kept_lines) {}

  static std::int32_t write(const char16_t* text, std::int32_t length, void* data, std::int32_t mode);
  // At least the first `kept_lines` lines of the text (all of a shorter
  // one), as host::CodeText::utf8 gives them.
  std::string utf8() const { return head_.utf8(); }
  // The lines of the whole text, its last line counted whether it is
  // ended or not.
  std::size_t lines() const { return ended_ + (open_ ? 1 : 0); }

 private:
  host::CodeText head_{host::CodeLineRules::Rules};
  std::size_t kept_;
  std::size_t ended_ = 0;  // line breaks so far, those inside a piece too
  bool open_ = false;
};

// The outline rules' text through the method table, its head kept.
GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind, TextHead& text);

}  // namespace app
