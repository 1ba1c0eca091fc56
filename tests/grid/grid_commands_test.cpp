// The client's proxies against the root's node loop and handlers on a
// one-process grid: every command keeps both sides in step, which the
// model-exists after each command shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "data/status_ids.h"
#include "engine/grid_commands.h"
#include "engine/status_ids.h"
#include "frame/status_ids.h"
#include "host/host.h"
#include "one_process_grid.h"
#include "prune/status_ids.h"
#include "tests/support/code_writer.h"

namespace {

using grid_test::OneProcessGrid;
using grid_test::SlotStub;
using namespace grid_test;
using gx::ModelParams;


// Slot indexes of EngineMethods.
constexpr int kPrepare = 3, kCreate = 4, kGrow = 5, kDelete = 6, kRelease = 7, kGenerate = 8,
              kScore = 11;

// What the stubs answer and saw. Written on the root's thread while the
// client waits for its answer, read after the answer arrived.
struct Seen {
  // Every stub returns this value, so a test sets it just before the command that should succeed
  // or fail.
  GxStatus answer = GX_OK;
  // The value -1 means that no stub has recorded an id since the last reset. The generating stub
  // stores a mix of id and kind here instead.
  std::int32_t model_id = -1;
  int calls = 0;
  // A shallow copy: its pointers are the ones the stub was handed, so after the command the tests
  // read only its plain fields. Text and arrays are checked through the copies below.
  ModelParams params{};
  std::vector<std::string> strings;
  // Kept beside the strings because a null pointer and an empty text both end up as an empty entry
  // there; only this tells them apart.
  std::vector<bool> string_pointers;
  std::vector<std::int32_t> items;
  std::vector<std::uint8_t> ordinal;
};
// Global because a slot holds a bare function pointer, which leaves the stubs no other way to
// reach the test's state.
Seen g_seen;

GxStatus stub_plain(EngineMethods*) {
  ++g_seen.calls;
  return g_seen.answer;
}
// Serves the grow, delete and score slots alike, since each of them takes just the instance and a
// model id.
GxStatus stub_with_id(EngineMethods*, std::int32_t id) {
  ++g_seen.calls;
  g_seen.model_id = id;
  return g_seen.answer;
}
GxStatus stub_create(EngineMethods*, std::int32_t* id, const ModelParams* p) {
  ++g_seen.calls;
  g_seen.params = *p;
  // The texts travel with explicit lengths and need no terminator, so each is copied by its count.
  const std::pair<const char*, std::int32_t> strings[] = {
      {p->event_level, p->event_level_length},
      {p->training_level, p->training_level_length},
      {p->validation_level, p->validation_level_length},
      {p->test_level, p->test_level_length}};
  g_seen.strings.clear();
  g_seen.string_pointers.clear();
  for (const auto& [text, count] : strings) {
    g_seen.string_pointers.push_back(text != nullptr);
    g_seen.strings.emplace_back(text != nullptr ? std::string(text, count) : std::string());
  }
  // With a null pointer the range runs from null to null plus 0 and is empty, whatever the count
  // says.
  g_seen.items.assign(p->input_ids, p->input_ids + (p->input_ids ? p->input_count : 0));
  g_seen.ordinal.assign(p->ordinal_inputs,
                        p->ordinal_inputs + (p->ordinal_inputs ? p->input_count : 0));
  *id = 42;
  return g_seen.answer;
}
// Three pieces: a name, an empty piece and a line.
GxStatus stub_generate(EngineMethods*, std::int32_t id, std::int32_t kind, CodeWriter writer,
                       void* data) {
  // Packs both arguments into one number: id 3 and kind 2 give 302. The two stay distinguishable
  // as long as the kind is below 100.
  g_seen.model_id = id * 100 + kind;
  // The empty piece is there on purpose: a length of 0 must still reach the client's writer, with
  // its mode, and must not be taken for the end of the stream.
  const std::u16string pieces[] = {u"Name", u"", u"IF x THEN"};
  const std::int32_t modes[] = {WRITE_NAME, WRITE_CONDITION_START, WRITE_TEXT};
  for (int i = 0; i < 3; ++i) {
    const std::int32_t r =
        writer(pieces[i].data(), static_cast<std::int32_t>(pieces[i].size()), data, modes[i]);
    // The first nonzero answer of the writer ends the generation and becomes the stub's own
    // status, so the pieces after it are not offered.
    if (r != 0) return static_cast<GxStatus>(r);
  }
  return g_seen.answer;
}

class GridCommands : public grid_test::ClientFixture {
 protected:
  // The record outlives a single test, so each test begins with a fresh one; otherwise an old
  // count or failing answer would leak into the next.
  void SetUp() override { g_seen = Seen{}; }
  void start(std::vector<SlotStub> stubs) { start_with(std::move(stubs)); }
};

// All cases run against one grid and one client, in table order. A command that left bytes unread
// or unsent would therefore disturb the cases after it as well.
TEST_F(GridCommands, PlainCommandsAnswerTheirStatusAndKeepTheText) {
  struct Case {
    const char* name;
    int slot;
    bool with_id;
    bool empty;  // no operation in the slot
    GxStatus answer;
    // On a failure the client itself learns only kFailedOnGrid; the root's actual status shows
    // through the text fetched afterwards.
    GxStatus client_gets;
    GxStatus text_of;  // 0: no text
  };
  const Case cases[] = {
      {"prepare inputs", kPrepare, false, false, GX_OK, GX_OK, 0},
      {"prepare inputs failing", kPrepare, false, false, kNotFound, kFailedOnGrid, kNotFound},
      {"prepare inputs, empty slot", kPrepare, false, true, GX_OK, kFailedOnGrid, kEmptySlot},
      {"grow and prune", kGrow, true, false, GX_OK, GX_OK, 0},
      {"grow and prune failing", kGrow, true, false, kNotFound, kFailedOnGrid, kNotFound},
      {"delete model", kDelete, true, false, GX_OK, GX_OK, 0},
      {"delete model failing", kDelete, true, false, kNotFound, kFailedOnGrid, kNotFound},
      {"delete model, empty slot", kDelete, true, true, GX_OK, kFailedOnGrid, kEmptySlot},
      {"release models", kRelease, false, false, GX_OK, GX_OK, 0},
      {"release models failing", kRelease, false, false, kNotFound, kFailedOnGrid, kNotFound},
  };
  std::vector<SlotStub> stubs;
  for (const Case& c : cases) {
    stubs.push_back({c.slot, c.with_id ? reinterpret_cast<void*>(stub_with_id)
                                       : reinterpret_cast<void*>(stub_plain)});
  }
  start(stubs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its slot in the root's table before its command.
    auto* slots = reinterpret_cast<void**>(OneProcessGrid::root());
    // The method table is addressed as a plain array of pointers, so the slot constants count
    // pointers from its start. The swap happens between commands, when the previous case has had
    // all its answers.
    slots[c.slot] = c.empty ? nullptr
                            : (c.with_id ? reinterpret_cast<void*>(stub_with_id)
                                         : reinterpret_cast<void*>(stub_plain));
    g_seen.answer = c.answer;
    // Without this reset, the 77 of an earlier case would satisfy the check below even if the id
    // never arrived.
    g_seen.model_id = -1;
    GxStatus s = GX_OK;
    switch (c.slot) {
      case kPrepare: s = gx::client_prepare_inputs(client_); break;
      case kGrow: s = gx::client_grow_and_prune(client_, 77); break;
      case kDelete: s = gx::client_delete_model(client_, 77); break;
      default: s = gx::client_release_models(client_); break;
    }
    EXPECT_EQ(s, c.client_gets);
    // In an empty slot no stub runs, so the id stays at -1 and there is nothing to compare.
    if (c.with_id && !c.empty) {
      EXPECT_EQ(g_seen.model_id, 77);
    }
    // Fetched in every case, also the good ones, so that a text left waiting cannot be mistaken
    // for that of the next case.
    const std::u16string text = fetch_new();
    if (c.text_of != 0) {
      EXPECT_EQ(text, std::u16string(host::catalogue_format(c.text_of)) + u"\n");
    } else {
      EXPECT_EQ(text, u"");
    }
    expect_in_step();
  }
}

TEST_F(GridCommands, CreateModelBringsEveryStringAndArrayIntact) {
  start({{kCreate, reinterpret_cast<void*>(stub_create)}});
  const std::string event(32, 'E');
  const std::string training = "TRAIN";
  const std::int32_t inputs[] = {2, 0, 1};
  const std::uint8_t ordinal[] = {1, 0, 1};
  ModelParams params{};
  params.event_level = event.data();
  params.event_level_length = 32;
  params.training_level = training.data();
  params.training_level_length = 5;
  params.validation_level = "unused";  // a count of 0: nothing travels
  params.validation_level_length = 0;
  params.test_level = nullptr;  // a null pointer with a count: nothing travels
  // The 7 has no text behind it, so the root must see a length of 0 instead, which is checked
  // below.
  params.test_level_length = 7;
  params.input_count = 3;
  params.input_ids = inputs;
  params.ordinal_inputs = ordinal;
  params.keep_growth_history = 1;
  // Starts at a value the stub never gives, so the 42 can only have come from the grid.
  std::int32_t id = -1;
  EXPECT_EQ(gx::client_create_model(client_, &id, &params), GX_OK);
  EXPECT_EQ(id, 42);
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_EQ(g_seen.strings.size(), 4u);
  EXPECT_EQ(g_seen.strings[0], event);
  EXPECT_EQ(g_seen.strings[1], training);
  // The third entry is false although the client's pointer was not null: a length of 0 alone makes
  // the string arrive as a null pointer.
  EXPECT_EQ(g_seen.string_pointers, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(g_seen.params.validation_level_length, 0);
  EXPECT_EQ(g_seen.params.test_level_length, 0);
  EXPECT_EQ(g_seen.items, (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_EQ(g_seen.ordinal, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(g_seen.params.keep_growth_history, 1u);  // a flag, not an address
  expect_in_step();

  // A failing creation still answers the id and the status.
  g_seen.answer = kNotFound;
  EXPECT_EQ(gx::client_create_model(client_, &id, &params), kFailedOnGrid);
  expect_in_step();
}

TEST_F(GridCommands, CreateModelRefusesOversizedStringsBeforeSending) {
  start({{kCreate, reinterpret_cast<void*>(stub_create)}});
  // One character more than 32 KiB, that is 32769.
  const std::string huge(32 * 1024 + 1, 'x');
  ModelParams params{};
  params.event_level = huge.data();
  params.event_level_length = static_cast<std::int32_t>(huge.size());
  std::int32_t id = -1;
  EXPECT_EQ(gx::client_create_model(client_, &id, &params), gx::ST_RECORD_NOT_EXPRESSIBLE);
  // The root's stub never ran, and the model-exists that follows shows that no part of a request
  // was left on the link.
  EXPECT_EQ(g_seen.calls, 0);
  expect_in_step();
}

TEST_F(GridCommands, GenerateCodeDeliversEveryPieceWithItsMode) {
  start({{kGenerate, reinterpret_cast<void*>(stub_generate)}});
  support::RecordingWriter writer;
  EXPECT_EQ(gx::client_generate_code(client_, 3, 2, writer.writer(), writer.data()), GX_OK);
  EXPECT_EQ(g_seen.model_id, 302);
  EXPECT_EQ(writer.pieces, (std::vector<support::Piece>{{u"Name", WRITE_NAME},
                                                        {u"", WRITE_CONDITION_START},
                                                        {u"IF x THEN", WRITE_TEXT}}));
  expect_in_step();

  // A writer that stops at the second piece: its status, and the stream
  // stays in step.
  support::RecordingWriter stopping;
  // The second piece is answered with this status. It is an arbitrary nonzero value, chosen so
  // that it can be recognised when it comes back.
  stopping.refuse_at(2, 0x7e57);
  // The writer's own status comes back here, not the kFailedOnGrid that a failing operation on the
  // root gives.
  EXPECT_EQ(gx::client_generate_code(client_, 3, 2, stopping.writer(), stopping.data()),
            0x7e57u);
  // Only the first piece is recorded; the refused one does not count, and the third was never
  // offered.
  EXPECT_EQ(stopping.pieces.size(), 1u);
  expect_in_step();
}

TEST_F(GridCommands, ScoreAnswersNothingAndItsFailureShowsAtTheNextFetch) {
  start({{kScore, reinterpret_cast<void*>(stub_with_id)}});
  g_seen.answer = kNotFound;
  // The stub fails, yet the client gets GX_OK: the command waits for no answer, so the client
  // cannot know yet.
  EXPECT_EQ(gx::client_score_to_table(client_, 9), GX_OK);
  expect_in_step();  // the next command is read right after the model id
  // This may be read only after the model-exists above. Score sends no answer, so the answer to
  // that later command is what shows that the root is done with the stub.
  EXPECT_EQ(g_seen.model_id, 9);
  GxStatus last = GX_OK;
  EXPECT_EQ(fetch_new(&last), std::u16string(host::catalogue_format(kNotFound)) + u"\n");
  EXPECT_EQ(last, kNotFound);
  // The text came once; the last status stays.
  EXPECT_EQ(fetch_new(&last), u"");
  EXPECT_EQ(last, kNotFound);
}

TEST_F(GridCommands, FetchBringsOnlyNewTextAndAnEmptyBufferGivesLengthZero) {
  start({{kPrepare, reinterpret_cast<void*>(stub_plain)}});
  // Starts at -1 so that the 0 below proves the fetch wrote the length.
  std::int32_t length = -1;
  const char16_t* text = nullptr;
  EXPECT_EQ(gx::client_fetch_messages(client_, &length, &text), GX_OK);
  EXPECT_EQ(length, 0);

  g_seen.answer = kNotFound;
  EXPECT_EQ(gx::client_prepare_inputs(client_), kFailedOnGrid);
  EXPECT_EQ(gx::client_fetch_messages(client_, &length, &text), GX_OK);
  const std::u16string first = std::u16string(host::catalogue_format(kNotFound)) + u"\n";
  // Checked first because the next line builds a string from the pointer and this length.
  ASSERT_EQ(length, static_cast<std::int32_t>(first.size()));
  EXPECT_EQ(std::u16string(text, length), first);

  // The slot still holds its stub; this status merely serves as a second one with a different
  // text.
  g_seen.answer = kEmptySlot;
  EXPECT_EQ(gx::client_prepare_inputs(client_), kFailedOnGrid);
  EXPECT_EQ(gx::client_fetch_messages(client_, &length, &text), GX_OK);
  // The client hands out all the text it has gathered so far, so the second fetch gives the first
  // message followed by the new one.
  const std::u16string both = first + std::u16string(host::catalogue_format(kEmptySlot)) + u"\n";
  EXPECT_EQ(std::u16string(text, length), both);
  expect_in_step();
}

TEST_F(GridCommands, ModelExistsPassesBothAnswersThrough) {
  start({});
  expect_in_step();
  EXPECT_EQ(fetch_new(), u"");  // neither answer adds text
}

// The root's side of a cross-validation: the request and its items arrive
// whole, the result's values come back into the client's own room.
GxStatus stub_cross_validate(EngineMethods*, const CrossValidationRequest* request,
                             CrossValidationResult* result) {
  ++g_seen.calls;
  g_seen.model_id = request->model_id;
  // With an item count of 0 the loop does not touch the items or the values, so either pointer may
  // then be null.
  for (std::int32_t i = 0; i < request->item_count; ++i) {
    const CrossValidationItem& item = request->items[i];
    // Adding four fields makes a misplaced one visible: 1 + 2 + 0.5 + 3 gives 6.5 for the first
    // item, 10 + 20 + 1 + 4 gives 35 for the second.
    result->values[i] = item.first + item.last + item.step + item.step_count;
  }
  // Shows that the result's plain fields come back too, not just the values.
  result->word0 = 7;
  return g_seen.answer;
}

TEST_F(GridCommands, CrossValidateBringsTheItemsAndReturnsTheValues) {
  start({{10, reinterpret_cast<void*>(stub_cross_validate)}});
  CrossValidationItem items[2] = {{1.0, 2.0, 0.5, 3, 0}, {10.0, 20.0, 1.0, 4, 0}};
  CrossValidationRequest request{};
  request.model_id = 6;
  request.item_count = 2;
  request.items = items;
  request.fold_count = 5;
  request.fold_method = 1;
  // Neither expected value is -1, so an entry that was not written back fails the checks.
  double values[2] = {-1, -1};
  CrossValidationResult result{};
  result.values = values;
  EXPECT_EQ(gx::client_cross_validate(client_, &request, &result), GX_OK);
  EXPECT_EQ(g_seen.model_id, 6);
  EXPECT_EQ(result.word0, 7);
  EXPECT_EQ(result.values, values);  // the client's own room
  EXPECT_EQ(values[0], 6.5);
  EXPECT_EQ(values[1], 35.0);
  expect_in_step();

  g_seen.answer = kNotFound;
  EXPECT_EQ(gx::client_cross_validate(client_, &request, &result), kFailedOnGrid);
  expect_in_step();
  // Without items the request alone travels.
  g_seen.answer = GX_OK;
  request.item_count = 0;
  EXPECT_EQ(gx::client_cross_validate(client_, &request, &result), GX_OK);
  expect_in_step();
}

// A cross-validation the root refuses (fold method 0): the client learns
// that the grid failed and the root's text says why. A slot left empty
// answers the empty-slot status the same way.
struct NoOperationCase {
  // Also becomes the last part of the test's name, so it has to consist of letters, digits and
  // underscores.
  const char* what;
  std::vector<SlotStub> stubs;
  // The status whose text waits at the root. The client's own return value is kFailedOnGrid in
  // either case.
  GxStatus root_answer;
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const NoOperationCase& c, std::ostream* os) { *os << c.what; }

class GridCrossValidateWithoutOperation : public GridCommands,
                                          public ::testing::WithParamInterface<NoOperationCase> {};

TEST_P(GridCrossValidateWithoutOperation, AnswersThatTheGridFailedWithTheRootsReason) {
  start(GetParam().stubs);
  CrossValidationItem item{1.0, 2.0, 0.5, 3, 0};
  // Zeroing leaves the fold method at 0, which is what the refused case relies on.
  CrossValidationRequest request{};
  request.item_count = 1;
  request.items = &item;
  double value = 0;
  CrossValidationResult result{};
  result.values = &value;
  EXPECT_EQ(gx::client_cross_validate(client_, &request, &result), kFailedOnGrid);
  // A failed command leaves the client's room at its starting value.
  EXPECT_EQ(value, 0);
  EXPECT_EQ(fetch_new(), std::u16string(host::catalogue_format(GetParam().root_answer)) + u"\n");
  expect_in_step();
  // Without items the request alone travels, with the same answer.
  request.item_count = 0;
  EXPECT_EQ(gx::client_cross_validate(client_, &request, &result), kFailedOnGrid);
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(
    Slots, GridCrossValidateWithoutOperation,
    ::testing::Values(NoOperationCase{"refused", {}, gx::ST_FOLD_METHOD_MISSING},
                      NoOperationCase{"empty", {{10, nullptr}}, kEmptySlot}),
    [](const ::testing::TestParamInfo<NoOperationCase>& info) {
      return std::string(info.param.what);
    });

TEST_F(GridCommands, AMissingHandlerEndsTheLoopAndLaterCommandsFailAtOnce) {
  start({});
  // The model-exists command below runs into this entry. Finding no handler, the root leaves its
  // loop without answering, and the client's wait ends in a failed transfer.
  OneProcessGrid::root()->instance->node_handlers[7] = nullptr;
  EXPECT_EQ(gx::client_model_exists(client_, kKnownModel), GX_TRANSFER_FAILED);
  EXPECT_TRUE(client_->instance->link_broken);
  // This command's own handler is still in place; it fails because the link is already marked as
  // broken.
  EXPECT_EQ(gx::client_prepare_inputs(client_), GX_TRANSFER_FAILED);
  client_->destroy_engine_instance(&client_);
  // The loop's result when a command ends it early, as against the 0 of an ordered stop.
  EXPECT_EQ(grid_.finish(), 3);
}

}  // namespace
