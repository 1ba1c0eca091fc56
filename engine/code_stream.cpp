// Command 6: generated code for a grid client. The root runs the operation
// with a writer of its own in place of the caller's; its pieces go to the
// client, which hands each to the caller's writer and answers.
//
// A client of this release (level 4 on both sides) takes the pieces in
// batches: a head of two ints (the pieces, the units of their text), the
// pieces' lengths and modes as ints, then their text, so that each part is
// read with its kind's description. The root does not wait for the answer
// to a batch before it sends the next one: it reads the answer to each
// batch after it has sent the next batch or the end marker (a head of -1
// pieces and 0 units). A client whose answer was the writer's refusal reads
// the one head still due (and the rest of a batch) and stops; the root
// sends nothing more once it has read such an answer. Older clients get no
// modes and no empty pieces, and answer every piece: its length, its units,
// then the answer; the end marker is a length of 0.
#include <algorithm>
#include <cstring>

#include "engine/grid_commands.h"
#include "engine/node_answer.h"
#include "frame/grid_limits.h"
#include "frame/grid_link.h"
#include "frame/grid_role.h"
#include "frame/util/pool_alloc.h"

namespace gx {
namespace {

// The head of a batch; {-1, 0} ends the stream.
struct CodeBatchHead {
  std::int32_t pieces;
  std::int32_t units;
};
static_assert(sizeof(CodeBatchHead) == 8);
constexpr CodeBatchHead kCodeEnd{-1, 0};

bool is_code_end(const CodeBatchHead& h) { return h.pieces == kCodeEnd.pieces && h.units == kCodeEnd.units; }

// Whether a head keeps the limits both sides share.
bool head_fits(const CodeBatchHead& h) {
  return h.pieces >= 1 && h.pieces <= kLinkCodeBatchPieces && h.units >= 0 &&
         h.units <= kLinkCodeBatchUnits;
}

// Whether the pieces' lengths keep the limit of a piece and add up to the
// head's units.
bool lengths_fit(const CodeBatchHead& h, const std::int32_t* lengths) {
  std::int64_t units = 0;
  for (std::int32_t i = 0; i < h.pieces; ++i) {
    if (lengths[i] < 0 || lengths[i] > kLinkCodeUnits) return false;
    units += lengths[i];
  }
  return units == h.units;
}

// Bytes of a batch after its head.
std::int64_t batch_bytes(const CodeBatchHead& h) {
  return std::int64_t{h.pieces} * 8 + std::int64_t{h.units} * 2;
}

// ============================== the root ==============================

// The root's writer and what it holds of a batch: the head and the pieces'
// lengths and modes in `words` ({pieces, units, lengths..., modes...}, the
// modes moved down to follow the lengths when a batch goes), their text in
// `units`.
struct CodeStream {
  EngineInstance* instance = nullptr;
  bool batched = false;
  std::int32_t* words = nullptr;
  char16_t* text = nullptr;
  std::int32_t pieces = 0;
  std::int32_t units = 0;
  bool unanswered = false;  // a batch went out whose answer is still due
  bool ended = false;       // the client's writer refused: nothing more goes
  GxStatus failure = GX_OK;

  MemoryPool* pool() const { return instance->pool; }
  std::int32_t* lengths() const { return words + 2; }
  std::int32_t* modes() const { return words + 2 + kLinkCodeBatchPieces; }
  ~CodeStream() {
    pool_release(instance->pool, words);
    pool_release(instance->pool, text);
  }
  GxStatus end(GxStatus status) {
    ended = true;
    if (failure == GX_OK) failure = status;
    return status;
  }
};

// Reads the answer to the batch before, when one is due.
GxStatus read_answer(CodeStream* c) {
  if (!c->unanswered) return GX_OK;
  c->unanswered = false;
  GxStatus answer = GX_OK;
  if (const GxStatus s = link_receive_status(c->instance, &answer); s != GX_OK) return c->end(s);
  return answer != GX_OK ? c->end(answer) : GX_OK;
}

// The pieces held, as one batch; then the answer to the batch before.
GxStatus send_batch(CodeStream* c) {
  const std::int32_t n = c->pieces;
  c->words[0] = n;
  c->words[1] = c->units;
  std::memmove(c->lengths() + n, c->modes(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
  GxStatus s = link_send(c->instance, c->words, (2 + 2 * std::int64_t{n}) * 4);
  if (s == GX_OK && c->units > 0) s = link_send(c->instance, c->text, std::int64_t{c->units} * 2);
  if (s != GX_OK) return c->end(s);
  c->pieces = 0;
  c->units = 0;
  const GxStatus answered = read_answer(c);
  c->unanswered = answered == GX_OK;
  return answered;
}

// One piece into the batch; a full batch goes first.
GxStatus hold_piece(CodeStream* c, const char16_t* text, std::int32_t length, std::int32_t mode) {
  if (c->ended) return c->failure;
  // Longer than any piece a client takes: the generation stops, the stream
  // ends as usual.
  if (length > kLinkCodeUnits) return GX_TRANSFER_FAILED;
  if (c->pieces == kLinkCodeBatchPieces || c->units + length > kLinkCodeBatchUnits) {
    if (const GxStatus s = send_batch(c); s != GX_OK) return s;
  }
  c->lengths()[c->pieces] = length;
  c->modes()[c->pieces] = mode;
  if (length > 0) std::memcpy(c->text + c->units, text, static_cast<std::size_t>(length) * 2);
  ++c->pieces;
  c->units += length;
  return GX_OK;
}

// The end of the stream: the pieces still held, the end marker, and the
// answer to the last batch.
GxStatus end_stream(CodeStream* c) {
  if (c->ended) return c->failure;
  if (c->pieces > 0) {
    if (const GxStatus s = send_batch(c); s != GX_OK) return s;
  }
  if (const GxStatus s = link_send(c->instance, &kCodeEnd, sizeof kCodeEnd); s != GX_OK) {
    return c->end(s);
  }
  return read_answer(c);
}

// The piece with its answer, for an older client: an empty piece does not go.
GxStatus send_piece(EngineInstance* instance, const char16_t* text, std::int32_t length) {
  if (length == 0) return GX_OK;
  GxStatus s = link_send_int(instance, length);
  if (s == GX_OK) s = link_send(instance, text, length * std::int64_t{2});
  GxStatus answer = GX_OK;
  if (s == GX_OK) s = link_receive_status(instance, &answer);
  return s != GX_OK ? s : answer;
}

// The root's writer: each piece goes to the client, in a batch or alone.
std::int32_t send_line_to_client(const char16_t* text, std::int32_t length, void* data,
                                 std::int32_t mode) {
  auto* c = static_cast<CodeStream*>(data);
  if (length < 0) return 0;
  const GxStatus s = c->batched ? hold_piece(c, text, length, mode)
                                : send_piece(c->instance, text, length);
  return static_cast<std::int32_t>(s);
}

// ============================== the client ==============================

// What the client holds of a batch: the lengths and modes, and the text.
struct CodeReplay {
  EngineInstance* instance;
  CodeWriter writer;
  void* writer_data;
  std::int32_t* words = nullptr;
  char16_t* text = nullptr;
  GxStatus stopped = GX_OK;  // the writer's refusal

  ~CodeReplay() {
    pool_release(instance->pool, words);
    pool_release(instance->pool, text);
  }
};

// The writer's answer as the client's: a writer that keeps no more text
// (CODE_WRITER_FULL) still counts lines, so it goes on getting every
// piece whole (the root makes the text all the same).
GxStatus writer_answer(std::int32_t result) {
  return result == CODE_WRITER_FULL ? GX_OK : static_cast<GxStatus>(result);
}

// The pieces of one batch whose head fits, each to the writer until it
// refuses. A batch whose lengths do not add up to its head breaks the link.
GxStatus replay_batch(CodeReplay& r, const CodeBatchHead& head) {
  EngineInstance* instance = r.instance;
  std::int32_t* lengths = r.words;
  std::int32_t* modes = r.words + head.pieces;
  GxStatus s = link_receive(instance, r.words, std::int64_t{head.pieces} * 8, kWireInt32);
  if (s != GX_OK) return s;
  if (!lengths_fit(head, lengths)) {
    break_link(instance);  // the text follows at once, of a length nothing here can trust
    return GX_TRANSFER_FAILED;
  }
  if (head.units > 0) s = link_receive(instance, r.text, std::int64_t{head.units} * 2, kWireUtf16);
  if (s != GX_OK) return s;
  const char16_t* at = r.text;
  for (std::int32_t i = 0; i < head.pieces && r.stopped == GX_OK; ++i) {
    if (r.writer != nullptr) {
      r.stopped = writer_answer(r.writer(at, lengths[i], r.writer_data, modes[i]));
    }
    at += lengths[i];
  }
  return GX_OK;
}

// Reads a head; a head that is neither the end nor keeps the limits breaks
// the link.
GxStatus receive_head(EngineInstance* instance, CodeBatchHead* head) {
  if (const GxStatus s = link_receive(instance, head, sizeof *head, kWireInt32); s != GX_OK) {
    return s;
  }
  if (!is_code_end(*head) && !head_fits(*head)) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

GxStatus replay_batches(CodeReplay& r) {
  EngineInstance* instance = r.instance;
  r.words = pool_array<std::int32_t>(instance->pool, 2 * std::int64_t{kLinkCodeBatchPieces}, 0);
  r.text = pool_array<char16_t>(instance->pool, kLinkCodeBatchUnits, 0);
  if (r.words == nullptr || r.text == nullptr) r.stopped = GX_OUT_OF_MEMORY;
  for (;;) {
    CodeBatchHead head{};
    if (const GxStatus s = receive_head(instance, &head); s != GX_OK || is_code_end(head)) {
      return s;
    }
    // Without room the batch is read and thrown away.
    const GxStatus s = r.stopped == GX_OK ? replay_batch(r, head)
                                          : link_discard(instance, batch_bytes(head));
    if (s != GX_OK) return s;
    if (const GxStatus a = link_send_status(instance, r.stopped); a != GX_OK) return a;
    if (r.stopped != GX_OK) {
      // The root sends one more head: the end, or a batch it made before
      // it read the answer.
      if (const GxStatus h = receive_head(instance, &head); h != GX_OK || is_code_end(head)) {
        return h;
      }
      return link_discard(instance, batch_bytes(head));
    }
  }
}

// One piece of an older root: its length and its units (text, mode 0). A
// length beyond one line breaks the link.
struct CodePiece {
  std::int32_t length = 0;
  bool last = false;
};

GxStatus receive_piece(EngineInstance* instance, char16_t* text, CodePiece* piece) {
  if (const GxStatus s = link_receive_int(instance, &piece->length); s != GX_OK) return s;
  if (piece->length <= 0) {
    piece->last = true;
    return GX_OK;
  }
  if (piece->length > kLinkCodeUnits) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  return link_receive(instance, text, piece->length * std::int64_t{2}, kWireUtf16);
}

// Once the writer stops, later pieces are answered with its status,
// unwritten, until the end marker.
GxStatus replay_pieces(CodeReplay& r) {
  char16_t text[kLinkCodeUnits];
  for (;;) {
    CodePiece piece;
    if (const GxStatus s = receive_piece(r.instance, text, &piece); s != GX_OK || piece.last) {
      return s;
    }
    if (r.stopped == GX_OK && r.writer != nullptr) {
      r.stopped = writer_answer(r.writer(text, piece.length, r.writer_data, WRITE_TEXT));
    }
    if (const GxStatus s = link_send_status(r.instance, r.stopped); s != GX_OK) return s;
  }
}

// Batches between a root and a client both of this release.
bool batched(std::int32_t level) { return level >= PROTOCOL_LEVEL_CURRENT; }

}  // namespace

GxStatus client_generate_code(EngineMethods* handle, std::int32_t model_id,
                              std::int32_t code_kind, CodeWriter writer, void* writer_data) {
  EngineInstance* instance = handle->instance;
  GxStatus s = link_send_int(instance, GRID_CMD_GENERATE_CODE);
  if (s == GX_OK) s = link_send_int(instance, model_id);
  if (s == GX_OK) s = link_send_int(instance, code_kind);
  CodeReplay replay{instance, writer, writer_data};
  if (s == GX_OK) s = batched(instance->node_level) ? replay_batches(replay) : replay_pieces(replay);
  GxStatus answer = GX_OK;
  if (s == GX_OK) s = link_receive_status(instance, &answer);
  if (replay.stopped != GX_OK) return replay.stopped;
  return s != GX_OK ? s : answer;
}

GxStatus node_generate_code(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  GxStatus s = GX_OK;
  if (grid_role(instance) == GridRole::Root) {
    std::int32_t model_id = 0;
    std::int32_t code_kind = 0;
    s = link_receive_int(instance, &model_id);
    if (s == GX_OK) s = link_receive_int(instance, &code_kind);
    if (s == GX_OK) {
      CodeStream stream;
      stream.instance = instance;
      stream.batched = batched(instance->client_level);
      if (stream.batched) {
        MemoryPool* pool = instance->pool;
        stream.words = pool_array<std::int32_t>(pool, 2 + 2 * std::int64_t{kLinkCodeBatchPieces}, 0);
        stream.text = pool_array<char16_t>(pool, kLinkCodeBatchUnits, 0);
        // Without room nothing is generated; the stream still ends.
        if (stream.words == nullptr || stream.text == nullptr) s = GX_OUT_OF_MEMORY;
      }
      if (s == GX_OK) {
        s = handle->generate_code != nullptr
                ? handle->generate_code(handle, model_id, code_kind, send_line_to_client, &stream)
                : OPTION_WRONG_TYPE;
      }
      const GxStatus marked = stream.batched ? end_stream(&stream) : link_send_int(instance, 0);
      if (s == GX_OK) s = marked;
    }
  }
  return agree_and_answer(instance, s, GRID_CMD_GENERATE_CODE);
}

}  // namespace gx
