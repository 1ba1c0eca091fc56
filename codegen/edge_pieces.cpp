/*
 * Keeps the pieces written for a tree edge so that they can be handed out again from memory. begin
 * opens a recording, record takes each piece as a CodeWriter would and passes it to add, and
 * finish closes the run and files it under the node's number. add and room grow the run at the end
 * of the newest block. One recording is open at a time, and a failure inside it shows only in what
 * finish returns.
 */
#include "codegen/edge_pieces.h"

#include <algorithm>
#include <cstring>

#include "frame/util/pool_alloc.h"

namespace gx {
namespace {

// Units of a block of records, unless one record needs more.
constexpr std::int64_t kBlockUnits = std::int64_t{1} << 16;
// The most units the records of one call keep (32 MiB); edges beyond it are
// written anew each time.
constexpr std::int64_t kMaxKeptUnits = std::int64_t{1} << 24;

}  // namespace

struct EdgePieces::Block {
  Block* next;
  // The units follow.
  char16_t* units() { return reinterpret_cast<char16_t*>(this + 1); }
};

EdgePieces::~EdgePieces() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    pool_release(pool_, blocks_);
    blocks_ = next;
  }
  pool_release(pool_, slots_);
}

// Made at the first recording and zero filled, so that each slot reads as not recorded rather than
// refused. A failed allocation is remembered and not tried again.
bool EdgePieces::make_slots() {
  if (slots_ == nullptr && !no_slots_) {
    slots_ = pool_array<Slot>(pool_, node_count_, ALLOC_ZERO);
    no_slots_ = slots_ == nullptr;
  }
  return slots_ != nullptr;
}

void EdgePieces::begin(const void* node, std::int32_t number, std::int32_t skip) {
  failed_ = number < 0 || number >= node_count_ || !make_slots();
  number_ = failed_ ? -1 : number;
  node_ = node;
  start_ = used_;
  skip_ = skip;
}

std::int32_t EdgePieces::record(const char16_t* text, std::int32_t length, void* data,
                                std::int32_t mode) {
  auto* self = static_cast<EdgePieces*>(data);
  if (self->skip_ > 0) {
    --self->skip_;
  } else {
    self->add({text, static_cast<std::size_t>(std::max(length, 0))}, mode);
  }
  return 0;
}

void EdgePieces::add(std::u16string_view text, std::int32_t mode) {
  if (failed_ || !room(kPieceHead + static_cast<std::int64_t>(text.size()))) {
    failed_ = true;
    return;
  }
  char16_t* out = units_ + used_;
  const auto length = static_cast<std::uint32_t>(text.size());
  out[0] = static_cast<char16_t>(mode);
  // A length of 70000 (0x11170) becomes 0x1170 here and 1 in the next unit; replay joins the two.
  out[1] = static_cast<char16_t>(length & 0xffffu);
  out[2] = static_cast<char16_t>(length >> 16);
  if (!text.empty()) std::memcpy(out + kPieceHead, text.data(), text.size() * sizeof(char16_t));
  used_ += kPieceHead + static_cast<std::int64_t>(text.size());
}

// Room for `units` more in the newest block; a record under way moves to a
// new block whole, since a record is one run of units.
bool EdgePieces::room(std::int64_t units) {
  const std::int64_t recorded = used_ - start_;
  if (kept_total_ + recorded + units > kMaxKeptUnits) return false;
  if (units_ != nullptr && used_ + units <= size_) return true;
  const std::int64_t size = std::max(kBlockUnits, 2 * (recorded + units));
  const std::int64_t bytes = static_cast<std::int64_t>(sizeof(Block)) +
                             size * static_cast<std::int64_t>(sizeof(char16_t));
  auto* block = reinterpret_cast<Block*>(pool_array<std::byte>(pool_, bytes, 0));
  if (block == nullptr) return false;
  // Older blocks stay where they are, since slots point into them; only the open record is copied.
  block->next = blocks_;
  blocks_ = block;
  if (recorded > 0) {
    std::memcpy(block->units(), units_ + start_,
                static_cast<std::size_t>(recorded) * sizeof(char16_t));
  }
  units_ = block->units();
  size_ = size;
  start_ = 0;
  used_ = recorded;
  return true;
}

std::u16string_view EdgePieces::finish(bool ok, std::u16string_view tail,
                                       std::int32_t tail_mode) {
  // begin leaves -1 for a number out of range or missing slots, so no slot is touched.
  if (number_ < 0) return {};
  if (ok) add(tail, tail_mode);
  Slot& slot = slots_[number_];
  number_ = -1;
  if (!ok || failed_) {
    // The units of an abandoned run go to the next record, and the -1 marks the slot as refused.
    used_ = start_;
    slot = {node_, nullptr, -1};
    return {};
  }
  const std::int64_t units = used_ - start_;
  kept_total_ += units;
  slot = {node_, units_ + start_, static_cast<std::int32_t>(units)};
  return {slot.at, static_cast<std::size_t>(units)};
}

}  // namespace gx
