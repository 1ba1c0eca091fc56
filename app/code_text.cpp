#include "app/code_text.h"

#include <algorithm>

#include "host/result_files.h"
#include "platform/sinks.h"

namespace app {

GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind,
                       host::CodeText& text) {
  return methods->generate_code(methods, model_id, kind, &host::CodeText::write, text.data());
}

GxStatus generate_text(EngineMethods* methods, std::int32_t model_id, std::int32_t kind, TextHead& text) {
  return methods->generate_code(methods, model_id, kind, &TextHead::write, &text);
}

std::int32_t TextHead::write(const char16_t* text, std::int32_t length, void* data, std::int32_t mode) {
  auto& self = *static_cast<TextHead*>(data);
  if (self.ended_ < self.kept_) {
    if (const std::int32_t status = host::CodeText::write(text, length, self.head_.data(), mode); status != 0) {
      return status;
    }
  } else if (host::interrupted()) {
    return static_cast<std::int32_t>(GX_OUTPUT_WRITE_FAILED);
  }
  // The line breaks host::CodeText makes, counted alike: a whole line's
  // piece or a condition's start ends an open line, a whole line's piece
  // ends its own.
  const bool starts_line = mode == WRITE_CONDITION_START || mode == WRITE_TEXT;
  if (starts_line && self.open_) {
    ++self.ended_;
    self.open_ = false;
  }
  if (text != nullptr && length > 0) {
    self.ended_ += static_cast<std::size_t>(std::count(text, text + length, u'\n'));
    self.open_ = true;
  }
  if (mode == WRITE_TEXT) {
    ++self.ended_;
    self.open_ = false;
  }
  // Past the kept lines the text is only counted: the outline then hands
  // over each further line as an empty piece.
  return self.ended_ >= self.kept_ ? CODE_WRITER_FULL : 0;
}

}  // namespace app
