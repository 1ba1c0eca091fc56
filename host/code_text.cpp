/*
 * Gathers the engine's text pieces in one UTF-16 buffer: write picks the line breaks from each
 * piece's mode and content, and utf8 converts the whole on request.
 */
#include "host/code_text.h"

#include "host/internal.h"

#include "host/host.h"
#include "host/result_files.h"
#include "platform/sinks.h"
#include "platform/status_ids.h"

namespace host {

void CodeText::end_line() {
  text_.push_back(u'\n');
  line_open_ = false;
}

std::int32_t CodeText::write(const char16_t* text, std::int32_t length, void* data,
                             std::int32_t mode) {
  return guard_memory(static_cast<std::int32_t>(GX_OUT_OF_MEMORY), [&]() -> std::int32_t {
    auto& self = *static_cast<CodeText*>(data);
    if (interrupted()) return static_cast<std::int32_t>(GX_OUTPUT_WRITE_FAILED);
    const bool scoring = self.rules_ == CodeLineRules::Scoring;
    const bool starts_line =
        mode == WRITE_CONDITION_START || (!scoring && mode == WRITE_TEXT);
    if (starts_line && self.line_open_) self.end_line();
    const std::u16string_view piece =
        text != nullptr && length > 0 ? std::u16string_view(text, static_cast<std::size_t>(length))
                                      : std::u16string_view();
    // An empty piece opens no line, yet under Rules an empty WRITE_TEXT piece still reaches
    // end_line below and leaves a blank line.
    if (!piece.empty()) {
      self.text_.append(piece);
      self.line_open_ = true;
    }
    // Under Scoring, "x=1;" followed by " " gives "x=1;\n \n".
    const bool ends_line = scoring ? (!piece.empty() && piece.back() == u';') || piece == u" "
                                   : mode == WRITE_TEXT;
    if (ends_line) self.end_line();
    return 0;
});
}

std::string CodeText::utf8() const {
  if (!line_open_) return utf8_replacing(text_);
  // The closing line end goes into a temporary copy, so text_ and line_open_ stay as they were and
  // writing can continue.
  return utf8_replacing(text_ + u'\n');
}

}  // namespace host
