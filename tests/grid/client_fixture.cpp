/*
 * Builds a one-process grid with a client on it for the grid command tests, through a fixture, a
 * client whose transfers are counted, and a sweep that repeats a call while the link closes at a
 * later transfer each time. All three add a model-exists stub to the caller's stubs. Stubs are set
 * before the grid starts, and the client is destroyed before the grid is stopped.
 */
#include "client_fixture.h"

#include "engine/grid_commands.h"

namespace grid_test {
namespace {

std::vector<SlotStub> with_exists(std::vector<SlotStub> stubs) {
  stubs.push_back({9, reinterpret_cast<void*>(stub_exists)});  // model exists
  return stubs;
}

}  // namespace

void ClientFixture::TearDown() {
  if (client_ != nullptr) {
    client_->destroy_engine_instance(&client_);
    EXPECT_EQ(grid_.stop(), 0);
  }
}

void ClientFixture::start_with(std::vector<SlotStub> stubs) {
  grid_.set_stubs(with_exists(std::move(stubs)));
  grid_.start();
  client_ = grid_.create_client(nullptr);
  ASSERT_NE(client_, nullptr);
}

void ClientFixture::expect_in_step() {
  EXPECT_EQ(gx::client_model_exists(client_, kKnownModel), kFound);
  EXPECT_EQ(gx::client_model_exists(client_, kKnownModel + 1), kNotFound);
}

// The fetch returns the whole text with its total length, so the length held beforehand marks
// where the new part starts: 10 before and 25 after gives the last 15 units.
std::u16string ClientFixture::fetch_new(GxStatus* last) {
  const std::int64_t before = client_->instance->message_length;
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  const GxStatus s = gx::client_fetch_messages(client_, &length, &text);
  if (last != nullptr) *last = s;
  return std::u16string(text + before, static_cast<std::size_t>(length - before));
}

CountedClient::CountedClient(std::vector<SlotStub> stubs) : counting_(grid_.client_end(), 0) {
  grid_.set_stubs(with_exists(std::move(stubs)));
  grid_.start();
  client_ = grid_.create_client(nullptr, &counting_);
  EXPECT_NE(client_, nullptr);
}

CountedClient::~CountedClient() {
  if (client_ != nullptr) {
    client_->destroy_engine_instance(&client_);
    EXPECT_EQ(grid_.stop(), 0);
  }
}

void expect_every_departure_ends_both_sides(const std::vector<SlotStub>& stubs,
                                            const std::function<GxStatus(EngineMethods*)>& call) {
  int created = 0, done = 0;
  {
    CountedClient counted(stubs);
    ASSERT_NE(counted.client(), nullptr);
    created = counted.transfers();
    EXPECT_EQ(call(counted.client()), GX_OK);
    done = counted.transfers();
  }
  // Transfers up to `created` belong to making the client, so the sweep starts one later. A call
  // of ten transfers or fewer fails here, so the sweep can't pass by covering almost nothing.
  ASSERT_GT(done, created + 10);
  for (int n = created + 1; n <= done; ++n) {
    SCOPED_TRACE("gone at transfer " + std::to_string(n));
    OneProcessGrid grid;
    grid.set_stubs(with_exists(stubs));
    ClosingLink closing(grid.client_end(), n);
    grid.start();
    EngineMethods* client = grid.create_client(nullptr, &closing);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(call(client), GX_OK);
    client->destroy_engine_instance(&client);
    // A client that left gives 3 here, where an orderly stop gives 0.
    EXPECT_EQ(grid.finish(), 3);
  }
}

}  // namespace grid_test
