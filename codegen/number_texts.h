// The host's number texts kept for one call of the code writers. Leaf
// counts, shares and totals recur from leaf to leaf (a pure leaf gives 1 and
// 0, small counts repeat), and a number's text at a width is the same
// throughout a call, so each recurring one is asked of the host once. A
// small table of the latest values: a value whose slot holds another is
// made again and takes the slot.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gx {

class NumberTexts {
 public:
  // The text kept for the value at the width; a view without data when none.
  std::u16string_view find(double value, std::int32_t width) const {
    const Slot& s = slots_[slot_of(value, width)];
    if (!s.used || s.bits != std::bit_cast<std::uint64_t>(value) || s.width != width) return {};
    return {s.text, static_cast<std::size_t>(s.length)};
  }
  // Keeps the text of the value at the width (a text too long for a slot is
  // not kept).
  void keep(double value, std::int32_t width, std::u16string_view text) {
    if (text.size() > kSlotUnits) return;
    Slot& s = slots_[slot_of(value, width)];
    s.used = true;
    s.bits = std::bit_cast<std::uint64_t>(value);
    s.width = width;
    s.length = static_cast<std::int32_t>(text.size());
    std::copy(text.begin(), text.end(), s.text);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kSlotUnits = 24;
  struct Slot {
    bool used;
    std::uint64_t bits;
    std::int32_t width;
    std::int32_t length;
    char16_t text[kSlotUnits];
  };
  static std::size_t slot_of(double value, std::int32_t width) {
    const std::uint64_t h =
        (std::bit_cast<std::uint64_t>(value) ^ static_cast<std::uint64_t>(width)) *
        0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h >> 56) % kSlots;
  }

  Slot slots_[kSlots]{};
};

}  // namespace gx
