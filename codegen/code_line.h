// One line of generated text, assembled in a bounded buffer of the caller
// and handed to the writer whole. The first failed append sticks: a line
// that does not fit its buffer is never handed over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "codegen/copy_units.h"
#include "codegen/level_texts.h"
#include "codegen/number_texts.h"
#include "platform/variable_node.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "platform/nls.h"
#include "platform/sinks.h"

namespace gx {

class CodeLine {
 public:
  CodeLine(char16_t* buffer, std::int64_t capacity) : buffer_(buffer), capacity_(capacity) {}

  CodeLine& text(std::u16string_view piece) {
    // A piece that fits is copied here; the rest goes the checked way.
    if (status_ == GX_OK && position_ >= 0 &&
        static_cast<std::int64_t>(piece.size()) <= capacity_ - position_) {
      copy_units(buffer_ + position_, piece.data(), piece.size());
      position_ += static_cast<std::int64_t>(piece.size());
      return *this;
    }
    if (status_ == GX_OK) {
      keep(append_text(piece.data(), static_cast<std::int64_t>(piece.size()), buffer_,
                       &position_, capacity_, &truncated_));
    }
    return *this;
  }
  CodeLine& integer(std::int32_t value) {
    if (status_ == GX_OK) {
      keep(append_integer_text(value, buffer_, &position_, capacity_, &truncated_));
    }
    return *this;
  }
  // The host's number text in a field of the width ("MISSING" for a missing
  // number).
  CodeLine& number(double value, std::int32_t width) {
    if (status_ == GX_OK) {
      keep(append_number_text(value, buffer_, &position_, capacity_, &truncated_, width));
    }
    return *this;
  }
  // The same, the text taken from (or kept in) the call's number texts
  // when there are some.
  CodeLine& number(double value, std::int32_t width, NumberTexts* texts) {
    if (texts == nullptr || status_ != GX_OK || position_ < 0) return number(value, width);
    const std::u16string_view kept = texts->find(value, width);
    if (kept.data() != nullptr && static_cast<std::int64_t>(kept.size()) <= capacity_ - position_) {
      return text(kept);
    }
    const std::int64_t before = position_;
    number(value, width);
    if (status_ == GX_OK) {
      texts->keep(value, width, {buffer_ + before, static_cast<std::size_t>(position_ - before)});
    }
    return *this;
  }
  // The shortest text that reads back as the same double, so that a
  // program given the text computes with the value itself; taken from (or
  // kept in) the call's number texts when there are some. A missing
  // number has no such text: the caller writes what stands for it.
  CodeLine& exact(double value, NumberTexts* texts = nullptr) {
    if (status_ != GX_OK || position_ < 0) return *this;
    if (texts != nullptr) {
      const std::u16string_view kept = texts->find(value, kExactNumberWidth);
      if (kept.data() != nullptr) return text(kept);
    }
    char16_t piece[kExactNumberUnits];
    std::int64_t length = 0;
    format_number_text(value, kExactNumberWidth, piece, kExactNumberUnits, &length);
    const std::u16string_view made(piece, static_cast<std::size_t>(std::clamp<std::int64_t>(
                                              length, 0, kExactNumberUnits)));
    text(made);
    if (texts != nullptr && status_ == GX_OK) texts->keep(value, kExactNumberWidth, made);
    return *this;
  }
  // A value a reader applies (a cut, a prediction) in a text written for
  // people: the exact text, so that the text and the model agree on every
  // row; a missing number as the host writes it.
  CodeLine& full(double value, NumberTexts* texts = nullptr) {
    return is_missing(value) ? number(value, 8) : exact(value, texts);
  }
  CodeLine& level(const VariableNode* variable, std::int32_t level, Transcoder* transcoder) {
    if (status_ == GX_OK) {
      keep(append_level_text(variable, level, transcoder, buffer_, &position_, capacity_,
                             &truncated_));
    }
    return *this;
  }

  // A text in its readable form (a plain word as it is, else quoted):
  // a variable's label or name.
  CodeLine& readable(std::u16string_view text) {
    if (status_ == GX_OK) keep(append_readable(text, buffer_, &position_, capacity_, &truncated_));
    return *this;
  }

  // The level's readable form (a plain word as it is, else quoted).
  CodeLine& readable_level(const VariableNode* variable, std::int32_t level,
                           Transcoder* transcoder) {
    if (status_ == GX_OK) {
      keep(append_readable_level(variable, level, transcoder, buffer_, &position_, capacity_,
                                 &truncated_));
    }
    return *this;
  }

  // Hands the line over in the mode and empties it: the first failed
  // append, else the writer's result.
  GxStatus send(CodeWriter writer, void* writer_data, std::int32_t mode) {
    const GxStatus status =
        status_ != GX_OK
            ? status_
            : static_cast<GxStatus>(writer(buffer_, static_cast<std::int32_t>(position_),
                                           writer_data, mode));
    clear();
    return status;
  }
  void clear() {
    position_ = 0;
    truncated_ = 0;
    status_ = GX_OK;
  }

  // A place in the line to come back to, and the way back to it: what was
  // appended after the mark, and a failure of those appends, are dropped.
  std::int64_t mark() const { return position_; }
  void rewind(std::int64_t mark) {
    position_ = mark;
    truncated_ = 0;
    status_ = GX_OK;
  }
  GxStatus status() const { return status_; }
  // Units still free in the buffer.
  std::int64_t room() const { return capacity_ - position_; }

  // For routines that append into the buffer themselves.
  char16_t* buffer() { return buffer_; }
  std::int64_t* position() { return &position_; }
  std::int64_t capacity() const { return capacity_; }
  std::uint8_t* truncated() { return &truncated_; }
  std::u16string_view view() const {
    return {buffer_, static_cast<std::size_t>(position_)};
  }

 private:
  void keep(GxStatus status) {
    if (status != GX_OK) status_ = status;
  }

  char16_t* buffer_;
  std::int64_t capacity_;
  std::int64_t position_ = 0;
  std::uint8_t truncated_ = 0;
  GxStatus status_ = GX_OK;
};

}  // namespace gx
