// A CodeWriter that keeps every piece it receives with its mode, and can
// refuse its Nth piece. Shared by the tests of every text the engine
// writes (conditions, node rules, outline, scoring code, tables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sinks.h"

namespace support {

struct Piece {
  std::u16string text;
  std::int32_t mode;
  bool operator==(const Piece&) const = default;
};

class RecordingWriter {
 public:
  // The nth piece (from 1) is refused with the result and not kept; every
  // later piece too. 0 never refuses.
  void refuse_at(std::int64_t n, std::int32_t result = 0x7e57) {
    refuse_at_ = n;
    refusal_ = result;
  }

  CodeWriter writer() const { return &RecordingWriter::write; }
  void* data() { return this; }

  std::vector<Piece> pieces;
  std::int64_t calls = 0;  // refused ones included

  // Every piece's text, in order.
  std::u16string joined() const {
    std::u16string all;
    for (const Piece& p : pieces) all += p.text;
    return all;
  }
  std::vector<std::int32_t> modes() const {
    std::vector<std::int32_t> m;
    for (const Piece& p : pieces) m.push_back(p.mode);
    return m;
  }
  // Lines as a reader sees them: a mode-0 piece is a line of its own, a
  // mode-3 piece starts a line that the mode-1 and mode-2 pieces after it
  // continue.
  std::vector<std::u16string> lines() const {
    std::vector<std::u16string> out;
    std::u16string pending;
    bool open = false;
    for (const Piece& p : pieces) {
      if (p.mode == WRITE_TEXT || p.mode == WRITE_CONDITION_START) {
        if (open) out.push_back(pending);
        pending.clear();
        open = false;
      }
      if (p.mode == WRITE_TEXT) {
        out.push_back(p.text);
      } else {
        pending += p.text;
        open = true;
      }
    }
    if (open) out.push_back(pending);
    return out;
  }

 private:
  static std::int32_t write(const char16_t* text, std::int32_t length, void* data,
                            std::int32_t mode) {
    auto* self = static_cast<RecordingWriter*>(data);
    ++self->calls;
    if (self->refuse_at_ > 0 && self->calls >= self->refuse_at_) return self->refusal_;
    self->pieces.push_back({std::u16string(text, static_cast<std::size_t>(length)), mode});
    return 0;
  }

  std::int64_t refuse_at_ = 0;
  std::int32_t refusal_ = 0;
};

}  // namespace support
