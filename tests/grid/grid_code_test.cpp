// Generated code written on a one-process grid's root and handed piece by
// piece to the client's writer: a client of this level takes the pieces in
// batches, an older one piece by piece; either way the writer receives
// every piece with its mode, in order, its refusal reaches the client as its
// status, bad input from the root breaks the link, and the stream stays in
// step, which a model-exists after each call shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/grid_commands.h"
#include "frame/grid_limits.h"
#include "host/client_link.h"
#include "client_fixture.h"
#include "one_process_grid.h"
#include "tests/support/code_writer.h"

namespace {

using grid_test::OneProcessGrid;
using grid_test::Script;
using namespace grid_test;

constexpr int kGenerate = 8;  // a slot of EngineMethods
constexpr std::int32_t kBatchPieces = gx::kLinkCodeBatchPieces;
constexpr std::int32_t kBatchUnits = gx::kLinkCodeBatchUnits;
constexpr std::int32_t kLine = static_cast<std::int32_t>(gx::kLinkCodeUnits);

// The pieces the stub writes: their lengths, in order; piece i has mode
// i % 4 and units that tell the piece and their place.
std::vector<std::int32_t> g_lengths;

std::u16string piece_text(std::size_t i, std::int32_t length) {
  std::u16string text(static_cast<std::size_t>(length), u' ');
  for (std::size_t k = 0; k < text.size(); ++k) {
    text[k] = static_cast<char16_t>(u'a' + (i * 7 + k) % 26);
  }
  return text;
}

support::Piece piece(std::size_t i) {
  return {piece_text(i, g_lengths[i]), static_cast<std::int32_t>(i % 4)};
}

// Writes the pieces; a refusal of the writer ends the operation with it.
GxStatus stub_generate(EngineMethods*, std::int32_t, std::int32_t, CodeWriter writer, void* data) {
  for (std::size_t i = 0; i < g_lengths.size(); ++i) {
    const support::Piece p = piece(i);
    const std::int32_t r = writer(p.text.data(), static_cast<std::int32_t>(p.text.size()), data, p.mode);
    if (r != 0) return static_cast<GxStatus>(r);
  }
  return GX_OK;
}

std::vector<support::Piece> all_pieces() {
  std::vector<support::Piece> out;
  for (std::size_t i = 0; i < g_lengths.size(); ++i) out.push_back(piece(i));
  return out;
}

// `count` pieces of `length` units each.
std::vector<std::int32_t> same(std::int32_t count, std::int32_t length) {
  return std::vector<std::int32_t>(static_cast<std::size_t>(count), length);
}

// 10,000 pieces of 0 to 96 units.
std::vector<std::int32_t> mixed() {
  std::vector<std::int32_t> lengths;
  for (std::int32_t i = 0; i < 10000; ++i) lengths.push_back(i % 97);
  return lengths;
}

std::vector<std::int32_t> plus(std::vector<std::int32_t> lengths, std::int32_t more) {
  lengths.push_back(more);
  return lengths;
}

const std::vector<SlotStub> kStubs = {{kGenerate, reinterpret_cast<void*>(stub_generate)}};

class GridCode : public grid_test::ClientFixture {
 protected:
  void SetUp() override { g_lengths.clear(); }
  void start() { start_with(kStubs); }
};

// ---- the pieces in batches ----

struct StreamCase {
  const char* what;
  std::vector<std::int32_t> (*lengths)();
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.what; }

class GridCodeStreams : public GridCode, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(GridCodeStreams, TheWriterGetsEveryPieceWithItsModeInOrder) {
  start();
  g_lengths = GetParam().lengths();
  support::RecordingWriter writer;
  EXPECT_EQ(gx::client_generate_code(client_, 3, 2, writer.writer(), writer.data()), GX_OK);
  EXPECT_EQ(writer.pieces, all_pieces());
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GridCodeStreams,
    ::testing::Values(
        StreamCase{"NoPiece", [] { return std::vector<std::int32_t>{}; }},
        StreamCase{"OneEmptyPiece", [] { return same(1, 0); }},
        StreamCase{"OneLongestLine", [] { return same(1, kLine); }},
        StreamCase{"TheMostPiecesOfABatch", [] { return same(kBatchPieces, 3); }},
        StreamCase{"OnePieceMore", [] { return same(kBatchPieces + 1, 3); }},
        StreamCase{"TheMostUnitsOfABatch", [] { return same(kBatchUnits / kLine, kLine); }},
        StreamCase{"OneUnitMore", [] { return plus(same(kBatchUnits / kLine, kLine), 1); }},
        StreamCase{"ManyPiecesOfManyLengths", mixed}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.what); });

TEST(GridCodeLink, ABatchCostsTheClientFourTransfersWhateverItsPieces) {
  CountedClient counted(kStubs);
  ASSERT_NE(counted.client(), nullptr);
  auto transfers_for = [&](std::int32_t pieces) {
    g_lengths = same(pieces, 5);
    const int before = counted.transfers();
    support::RecordingWriter writer;
    EXPECT_EQ(gx::client_generate_code(counted.client(), 3, 2, writer.writer(), writer.data()),
              GX_OK);
    EXPECT_EQ(writer.pieces.size(), static_cast<std::size_t>(pieces));
    return counted.transfers() - before;
  };
  const int one = transfers_for(kBatchPieces);
  // The head, the lengths and modes, the text and the answer.
  EXPECT_EQ(transfers_for(3 * kBatchPieces), one + 8);
  EXPECT_LT(one, 12);
}

// The writer refusing a piece: the refusal is the client's status, the
// pieces before it were written, the root's buffer gains its text, and the
// stream stays in step, whether the root learns it before or after it sent
// the next batch or the end.
class GridCodeRefusals : public GridCode, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(GridCodeRefusals, ReachTheClientAndKeepTheStreamInStep) {
  const std::int64_t at = GetParam();
  start();
  g_lengths = same(2 * kBatchPieces + 5, 2);
  support::RecordingWriter writer;
  writer.refuse_at(at, 0x7e57);
  EXPECT_EQ(gx::client_generate_code(client_, 3, 2, writer.writer(), writer.data()), 0x7e57u);
  ASSERT_EQ(writer.pieces.size(), static_cast<std::size_t>(at - 1));
  for (std::size_t i = 0; i < writer.pieces.size(); i += 1000) EXPECT_EQ(writer.pieces[i], piece(i));
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(Pieces, GridCodeRefusals,
                         ::testing::Values(1, kBatchPieces, kBatchPieces + 1,
                                           2 * kBatchPieces + 5),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           return "RefusedAtPiece" + std::to_string(info.param);
                         });

// A client that goes away at any transfer of a stream of three batches: its
// call ends with a failure, and the root's loop ends at the next command it
// cannot read.
TEST(GridCodeClientGoesAway, AtAnyTransferOfABatchedStreamBothSidesEnd) {
  g_lengths = same(2 * kBatchPieces + 5, 2);
  expect_every_departure_ends_both_sides(
      kStubs, [](EngineMethods* client) {
        support::RecordingWriter writer;
        return gx::client_generate_code(client, 3, 2, writer.writer(), writer.data());
      });
}

// ---- an older client, scripted: its bytes are fixed ----

TEST_F(GridCode, ALevel3ClientGetsThePiecesOneByOneWithoutModesOrEmptyPieces) {
  start();
  g_lengths = {4, 0, 2};
  OneProcessGrid::root()->instance->client_level = 3;
  host::SocketLink* link = grid_.client_end();
  const Script command = Script().i32(6).i32(3).i32(2);
  ASSERT_EQ(link->send(link, command.bytes.data(), static_cast<std::int64_t>(command.bytes.size())),
            GX_OK);
  auto i32 = [&] {
    std::int32_t v = 0;
    EXPECT_EQ(link->receive(link, &v, 4, nullptr), GX_OK);
    return v;
  };
  const std::int64_t zero = 0;
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_EQ(i32(), g_lengths[i]);
    std::u16string text(static_cast<std::size_t>(g_lengths[i]), u' ');
    EXPECT_EQ(link->receive(link, text.data(), 2 * g_lengths[i], nullptr), GX_OK);
    EXPECT_EQ(text, piece_text(i, g_lengths[i]));
    ASSERT_EQ(link->send(link, &zero, 8), GX_OK);
  }
  EXPECT_EQ(i32(), 0);  // the end marker
  std::int64_t status = -1;
  EXPECT_EQ(link->receive(link, &status, 8, nullptr), GX_OK);
  EXPECT_EQ(status, 0);
  OneProcessGrid::root()->instance->client_level = 4;
  expect_in_step();
}

// ---- a scripted grid root sends bad batches: each breaks the link ----

struct BadBatch {
  const char* what;
  Script (*replies)();
};

void PrintTo(const BadBatch& c, std::ostream* out) { *out << c.what; }

// A batch of the given pieces' lengths (modes 0), with the head's units.
Script batch(const std::vector<std::int32_t>& lengths, std::int32_t units) {
  Script s;
  s.i32(static_cast<std::int32_t>(lengths.size())).i32(units);
  for (std::int32_t l : lengths) s.i32(l);
  for (std::size_t i = 0; i < lengths.size(); ++i) s.i32(0);
  return s;
}

const BadBatch kBadBatches[] = {
    {"NoPieces", [] { return Script().i32(0).i32(0); }},
    {"NegativePieces", [] { return Script().i32(-2).i32(0); }},
    {"EndWithUnits", [] { return Script().i32(-1).i32(4); }},
    {"MorePiecesThanABatchHolds", [] { return Script().i32(kBatchPieces + 1).i32(0); }},
    {"MoreUnitsThanABatchHolds", [] { return Script().i32(1).i32(kBatchUnits + 1); }},
    {"NegativeUnits", [] { return Script().i32(1).i32(-1); }},
    {"LengthsThatDoNotAddUp", [] { return batch({2, 3}, 4); }},
    {"APieceLongerThanALine", [] { return batch({kLine + 1}, kLine + 1); }},
    {"ANegativeLength", [] { return batch({5, -1}, 4); }},
};

class GridCodeBadBatches : public ::testing::TestWithParam<BadBatch> {};

TEST_P(GridCodeBadBatches, BreakTheLinkAndWriteNothing) {
  OneProcessGrid grid;
  Script replies;
  replies.i32(4).i32(0).i32(0).i32(1).i32(3).i32(1);  // the handshake at level 4
  const Script tail = GetParam().replies();
  replies.raw(tail.bytes.data(), tail.bytes.size());
  replies.raw(std::u16string(8, u'x').data(), 16);  // text that must not be written
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  support::RecordingWriter writer;
  EXPECT_EQ(gx::client_generate_code(client, 1, 1, writer.writer(), writer.data()),
            GX_TRANSFER_FAILED);
  EXPECT_TRUE(link.was_shut_down());
  EXPECT_EQ(writer.calls, 0);
  client->destroy_engine_instance(&client);
}

INSTANTIATE_TEST_SUITE_P(Cases, GridCodeBadBatches, ::testing::ValuesIn(kBadBatches),
                         [](const ::testing::TestParamInfo<BadBatch>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
