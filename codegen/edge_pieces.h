// The pieces of tree edges' condition texts, kept for one call of the code
// writers. The node rules list, for every leaf, the condition of each edge
// above it, so the condition of an edge with n leaves below would be made n
// times; it is made once, its pieces and modes recorded, and handed to the
// writer again from the record.
//
// The record of an edge is a run of units: per piece its mode, its length
// in two units (low half first) and its text. Records live in blocks of the
// tree's pool; an edge whose record cannot be kept (no memory, or the call's
// bound on kept units reached) is written anew each time, with the same
// pieces.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/kernel.h"
#include "platform/sinks.h"

namespace gx {

class EdgePieces {
 public:
  // For the edges into nodes numbered 0 .. node_count - 1.
  EdgePieces(MemoryPool* pool, std::int64_t node_count) : pool_(pool), node_count_(node_count) {}
  ~EdgePieces();
  EdgePieces(const EdgePieces&) = delete;
  EdgePieces& operator=(const EdgePieces&) = delete;

  // The record of the edge into `node` by its number: a view without data
  // when it has none yet; `refused` is set when it was tried and cannot be
  // kept, or the number's slot is another node's (a number not given by
  // this call's numbering).
  std::u16string_view kept(const void* node, std::int32_t number, bool* refused) const {
    *refused = number < 0 || number >= node_count_ || no_slots_;
    if (*refused || slots_ == nullptr) return {};
    const Slot& slot = slots_[number];
    if ((slot.node != nullptr && slot.node != node) || slot.units < 0) {
      *refused = true;
      return {};
    }
    return slot.at == nullptr ? std::u16string_view{}
                              : std::u16string_view(slot.at, static_cast<std::size_t>(slot.units));
  }

  // Records what is written through recorder() / recorder_data() from now
  // on for the edge into `node`, leaving out the first `skip` pieces.
  void begin(const void* node, std::int32_t number, std::int32_t skip);
  static CodeWriter recorder() { return &record; }
  void* recorder_data() { return this; }
  // Ends the recording: with `tail` added as the last piece in `tail_mode`
  // when `ok`; the record, or a view without data when it is not kept (the
  // edge is then refused).
  std::u16string_view finish(bool ok, std::u16string_view tail, std::int32_t tail_mode);

  // Hands a record's pieces to the writer in order: 0, or the writer's
  // first nonzero result (no piece after it).
  static GxStatus replay(std::u16string_view record, CodeWriter writer, void* writer_data) {
    const char16_t* at = record.data();
    const char16_t* end = at + record.size();
    while (end - at >= kPieceHead) {
      const std::int32_t mode = at[0];
      const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(at[1]) |
                                                    (static_cast<std::uint32_t>(at[2]) << 16));
      at += kPieceHead;
      if (const std::int32_t result = writer(at, length, writer_data, mode); result != 0) {
        return static_cast<GxStatus>(result);
      }
      at += length;
    }
    return GX_OK;
  }

 private:
  // A piece's mode and its length in two units.
  static constexpr std::int64_t kPieceHead = 3;
  struct Slot {
    const void* node;    // the node whose edge the slot holds; null: none
    const char16_t* at;  // null: not recorded
    std::int32_t units;  // -1: refused
  };
  struct Block;

  static std::int32_t record(const char16_t* text, std::int32_t length, void* data,
                             std::int32_t mode);
  void add(std::u16string_view text, std::int32_t mode);
  bool room(std::int64_t units);
  bool make_slots();

  MemoryPool* pool_;
  std::int64_t node_count_;
  Slot* slots_ = nullptr;
  bool no_slots_ = false;  // the slots could not be made: every edge is refused
  Block* blocks_ = nullptr;  // newest first
  char16_t* units_ = nullptr;  // the newest block's units
  std::int64_t size_ = 0;      // of the newest block
  std::int64_t used_ = 0;
  std::int64_t kept_total_ = 0;
  // The recording under way.
  std::int32_t number_ = -1;
  const void* node_ = nullptr;
  std::int64_t start_ = 0;  // where its record begins in the newest block
  std::int32_t skip_ = 0;
  bool failed_ = false;
};

}  // namespace gx
