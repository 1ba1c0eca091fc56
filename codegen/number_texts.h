// The host's number texts kept for one call of the code writers. Leaf
// counts, shares and totals recur from leaf to leaf (a pure leaf gives 1 and
// 0, small counts repeat), and a number's text at a width is the same
// throughout a call, so each recurring one is asked of the host once.
//
// The table is one block of the pool, made when the call starts, of a fixed
// size whatever the tree: a value looks at a few slots from its home slot
// and, when all of them hold other values, takes its home slot. Without a
// table (no pool, or no memory) every text is asked of the host, which gives
// the same units.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/util/pool_alloc.h"
#include "platform/kernel.h"

namespace gx {

// The width at which the kernel's number text of any double is the shortest
// text that reads back as the same double (a sign, 17 digits, the point and
// an exponent fit), and the units that text takes at most.
inline constexpr std::int32_t kExactNumberWidth = 32;
inline constexpr std::size_t kExactNumberUnits = 32;

class NumberTexts {
 public:
  NumberTexts() = default;
  ~NumberTexts() { pool_release(pool_, slots_); }
  NumberTexts(const NumberTexts&) = delete;
  NumberTexts& operator=(const NumberTexts&) = delete;

  // Makes the table in the pool; without memory the call goes on without
  // one (every text then comes from the host).
  void make(MemoryPool* pool) {
    if (pool == nullptr || slots_ != nullptr) return;
    slots_ = pool_array<Slot>(pool, kSlots, ALLOC_ZERO);
    pool_ = slots_ != nullptr ? pool : nullptr;
  }

  // The text kept for the value at the width; a view without data when none.
  std::u16string_view find(double value, std::int32_t width) const {
    if (slots_ == nullptr || width <= 0) return {};
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::size_t home = slot_of(bits, width);
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
      const Slot& s = slots_[(home + probe) & (kSlots - 1)];
      if (s.width == 0) return {};  // an empty slot ends the search
      if (s.bits == bits && s.width == width) {
        return {s.text, static_cast<std::size_t>(s.length)};
      }
    }
    return {};
  }
  // Keeps the text of the value at the width (a text too long for a slot is
  // not kept).
  void keep(double value, std::int32_t width, std::u16string_view text) {
    if (slots_ == nullptr || width <= 0 || width > INT16_MAX || text.size() > kSlotUnits) return;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::size_t home = slot_of(bits, width);
    Slot* slot = &slots_[home];
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
      Slot& s = slots_[(home + probe) & (kSlots - 1)];
      if (s.width == 0 || (s.bits == bits && s.width == width)) {
        slot = &s;
        break;
      }
    }
    slot->bits = bits;
    slot->width = static_cast<std::int16_t>(width);
    slot->length = static_cast<std::int16_t>(text.size());
    std::copy(text.begin(), text.end(), slot->text);
  }

 private:
  static constexpr std::size_t kSlots = 4096;  // a power of two
  static constexpr std::size_t kProbes = 8;
  // The host's text at a width of at most 16 is at most 16 units; the
  // shortest text of a double (kExactNumberWidth) at most 24
  // ("-2.2250738585072014e-308").
  static constexpr std::size_t kSlotUnits = 24;
  struct Slot {
    std::uint64_t bits;
    std::int16_t width;  // 0: the slot is empty
    std::int16_t length;
    char16_t text[kSlotUnits];
  };
  static std::size_t slot_of(std::uint64_t bits, std::int32_t width) {
    const std::uint64_t h = (bits ^ static_cast<std::uint64_t>(width)) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h >> 52) & (kSlots - 1);
  }

  MemoryPool* pool_ = nullptr;
  Slot* slots_ = nullptr;
};

}  // namespace gx
