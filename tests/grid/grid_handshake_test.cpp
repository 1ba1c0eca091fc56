// The handshake of instance creation between a client and a one-process
// grid: a good creation, failures on one side that every side must end
// alike, and clients and grids that speak older protocol levels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/dictionary.h"
#include "engine/grid_commands.h"
#include "engine/instance.h"
#include "engine/status_ids.h"
#include "frame/engine_instance.h"
#include "frame/status_ids.h"
#include "host/client_link.h"
#include "host/family.h"
#include "host/host.h"
#include "one_process_grid.h"
#include "platform/versioned_records.h"

namespace {

using grid_test::ClosingLink;
using grid_test::OneProcessGrid;
using grid_test::Script;

constexpr GxStatus kRefused = gx::ST_PEER_REFUSED;
constexpr int kNoInstance = 4;

TEST(GridHandshake, CreatesClientAndRootAndTearsThemDown) {
  OneProcessGrid grid;
  const std::int32_t numbered[] = {2, 0};
  grid.params().numbered_count = 2;
  grid.params().numbered_ids = numbered;
  grid.start();
  EngineMethods* client = grid.create_client(nullptr);
  ASSERT_NE(client, nullptr);
  EngineInstance* mine = client->instance;
  EXPECT_EQ(mine->mode, MODE_GRID_CLIENT);
  EXPECT_EQ(mine->node_level, 4);
  EXPECT_EQ(mine->workers, nullptr);  // a client starts no workers
  EXPECT_EQ(mine->worker_count, 2);   // the root's count

  // The root's parameters: its own rank and link, no address of the client,
  // the numbered variables resolved in its own dictionary.
  EngineInstance* root = OneProcessGrid::root()->instance;
  EXPECT_EQ(root->mode, MODE_GRID_ROOT);
  EXPECT_EQ(root->params.grid_rank, 0);
  EXPECT_NE(root->params.connection, nullptr);
  EXPECT_NE(root->params.connection, grid.client_end());
  for (void* list : root->params.variable_lists) EXPECT_EQ(list, nullptr);
  EXPECT_EQ(root->params.numbered_ids, nullptr);
  EXPECT_EQ(root->params.requested_workers, 2);
  ASSERT_EQ(root->numbered_variable_count, 2);
  ASSERT_NE(root->numbered_variables, nullptr);
  EXPECT_EQ(root->numbered_variables[0]->index, 2);
  EXPECT_EQ(root->numbered_variables[1]->index, 0);
  EXPECT_EQ(root->variable_count, mine->variable_count);
  EXPECT_NE(root->data_source, nullptr);

  std::int32_t workers = 0;
  EXPECT_EQ(client->get_instance_info(client, 0, &workers, nullptr), GX_OK);
  EXPECT_EQ(workers, 2);
  client->destroy_engine_instance(&client);
  EXPECT_EQ(grid.stop(), 0);
}

std::int32_t refuse(const PeerVersion*, const PeerVersion*, std::int32_t, std::int32_t) {
  return 1;
}

TEST(GridHandshake, AFailureOnEitherSideFailsEverySide) {
  enum class Fault { ClientJournal, EmptyDictionary, RootRebuild, RootWorker, Refusal, RefusalLevel1 };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"the client's journal cannot be made", Fault::ClientJournal},
      {"the client's dictionary is empty", Fault::EmptyDictionary},
      {"the root cannot rebuild the dictionary", Fault::RootRebuild},
      {"the root's worker cannot start", Fault::RootWorker},
      {"the peer check refuses at level 4", Fault::Refusal},
      {"the peer check refuses at level 1", Fault::RefusalLevel1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneProcessGrid grid;
    switch (c.fault) {
      case Fault::EmptyDictionary: grid.params().variable_lists[0] = nullptr; break;
      case Fault::RootRebuild: host::faults().pool_create.arm(1, "BlobPool"); break;
      case Fault::RootWorker: host::faults().thread_create.arm(1); break;
      case Fault::RefusalLevel1:
        host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 1});
        [[fallthrough]];
      case Fault::Refusal: grid.client_interface()->peer_check = refuse; break;
      default: break;
    }
    // The root reports to a journal of the test's: the only journal made
    // here is the client's own.
    if (c.fault == Fault::ClientJournal) host::faults().journal_create.arm(1);
    grid.start();
    Journal* journal = c.fault == Fault::ClientJournal ? nullptr
                                                       : host::create_recording_journal("client");
    EngineMethods* client = grid.create_client(journal);
    EXPECT_EQ(client, nullptr);
    if (client != nullptr) client->destroy_engine_instance(&client);
    EXPECT_EQ(grid.finish(), kNoInstance);
    if (c.fault == Fault::Refusal) {
      const auto posts = host::journal_records(journal);
      ASSERT_FALSE(posts.empty());
      EXPECT_EQ(posts[0].status, kRefused);
      ASSERT_FALSE(OneProcessGrid::root_posts().empty());
      EXPECT_EQ(OneProcessGrid::root_posts()[0], kRefused);
    }
    if (journal != nullptr) journal->close(journal);
  }
}

TEST(GridHandshake, AClientThatClosesItsSocketAtAnyPointFailsBothSides) {
  // The good creation's count of client transfers bounds the sweep.
  int transfers = 0;
  {
    OneProcessGrid grid;
    ClosingLink counting(grid.client_end(), 0);
    grid.start();
    EngineMethods* client = grid.create_client(nullptr, &counting);
    ASSERT_NE(client, nullptr);
    transfers = counting.transfers();
    client->destroy_engine_instance(&client);
    EXPECT_EQ(grid.stop(), 0);
  }
  ASSERT_GT(transfers, 5);
  for (int n = 1; n <= transfers; ++n) {
    SCOPED_TRACE("closed at transfer " + std::to_string(n));
    OneProcessGrid grid;
    ClosingLink closing(grid.client_end(), n);
    grid.start();
    EngineMethods* client = grid.create_client(nullptr, &closing);
    EXPECT_EQ(client, nullptr);
    const int result = grid.finish();
    if (n < transfers) {
      EXPECT_EQ(result, kNoInstance);
    } else {
      // The root may have told its outcome before the client closed: its
      // loop then ends at the first command it cannot read.
      EXPECT_TRUE(result == kNoInstance || result == 3) << result;
    }
  }
}

// Every allocation of a creation, on either side, failing in turn: both
// sides end alike and nothing stays behind (the asan build checks leaks).
TEST(GridHandshake, AnAllocationFailingAnywhereLeavesNothingBehind) {
  std::int64_t allocations = 0;
  {
    OneProcessGrid grid;
    // Armed far beyond any count, the fault point only counts.
    host::faults().alloc.arm(std::int64_t{1} << 40);
    grid.start();
    EngineMethods* client = grid.create_client(nullptr);
    ASSERT_NE(client, nullptr);
    allocations = host::faults().alloc.calls();
    host::faults().alloc.disarm();
    client->destroy_engine_instance(&client);
    EXPECT_EQ(grid.stop(), 0);
  }
  ASSERT_GT(allocations, 10);
  const host::LiveCounts baseline = host::live_counts();
  const std::int64_t stride = allocations > 400 ? allocations / 400 : 1;
  for (std::int64_t n = 1; n <= allocations; n += stride) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    {
      OneProcessGrid grid;
      host::faults().alloc.arm(n);
      grid.start();
      EngineMethods* client = grid.create_client(nullptr);
      host::faults().alloc.disarm();
      if (client != nullptr) {
        client->destroy_engine_instance(&client);
        EXPECT_EQ(grid.stop(), 0);
      } else {
        // The client's kernel closes the link after a failed creation.
        grid.client_end()->shut_down(grid.client_end());
        const int result = grid.finish();
        EXPECT_TRUE(result == kNoInstance || result == 3) << result;
      }
    }
    const host::LiveCounts now = host::live_counts();
    EXPECT_EQ(now.blocks, baseline.blocks);
    EXPECT_EQ(now.pools, baseline.pools);
    EXPECT_EQ(now.threads, baseline.threads);
    EXPECT_EQ(now.components, baseline.components);
  }
}

// ---- older peers, scripted: the root's replies are fixed bytes ----

std::int32_t int_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The client's transfers of a good creation against a grid of `level`
// that answers with the script.
struct ScriptedClient {
  explicit ScriptedClient(const Script& script) : link(script.bytes) {}
  host::MemoryLink link;
  EngineMethods* client = nullptr;
};

TEST(GridHandshakeOlderPeers, ALevel1ClientSkipsTheVersionWords) {
  OneProcessGrid grid;
  host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 1});
  Script replies;
  replies.i32(1)   // the root's level
      .i32(1)      // combined ready flag
      .i32(3)      // worker count
      .i32(1);     // closing flag
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->instance->node_level, 1);
  EXPECT_EQ(client->instance->worker_count, 3);
  const auto& sent = link.sent();
  EXPECT_EQ(int_at(sent, 0), 1);  // the announced level
  EXPECT_EQ(int_at(sent, 4), 1);  // then at once the ready flag: no words, no verdicts
  EXPECT_EQ(link.consumed(), replies.bytes.size());
  client->destroy_engine_instance(&client);
}

TEST(GridHandshakeOlderPeers, AGridWithoutLevelExchangeGetsNothingInTheFirstStep) {
  OneProcessGrid grid;
  host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 0});
  grid.params().reserved96 = -1;  // what a level-0 grid takes for "none"
  Script replies;
  replies.i32(1).i32(3).i32(1);
  // A fetch at level 0: length, text, status; no ready flag is sent.
  replies.i32(2).text(u"hi").i64(0);
  host::MemoryLink link(replies.bytes);
  Journal* journal = host::create_recording_journal("client");
  EngineMethods* client = grid.create_client(journal, &link);
  const auto posts = host::journal_records(journal);
  journal->close(journal);
  ASSERT_NE(client, nullptr) << std::hex << (posts.empty() ? 0u : posts[0].status);
  EXPECT_EQ(client->instance->node_level, 0);
  const auto& sent = link.sent();
  EXPECT_EQ(int_at(sent, 0), 1);  // the ready flag comes first
  // Level 0: the parameters travel as their 80 bytes, no status ahead.
  const std::size_t before_fetch = sent.size();
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  EXPECT_EQ(gx::client_fetch_messages(client, &length, &text), GX_OK);
  // Behind the note that the levels differ, which the conversion added.
  const std::u16string all(text, length);
  EXPECT_EQ(all, std::u16string(host::catalogue_format(gx::NOTE_PROTOCOL_LEVELS_DIFFER)) + u"\nhi");
  EXPECT_EQ(sent.size(), before_fetch + 4);  // only the code
  EXPECT_EQ(int_at(sent, before_fetch), 10);
  client->destroy_engine_instance(&client);
}

TEST(GridHandshakeOlderPeers, ALevel2GridRefusesCrossValidationWithoutTraffic) {
  OneProcessGrid grid;
  Script replies;
  replies.i32(2)   // the root's level
      .i32(0)      // the grid's reserved word
      .i32(0)      // the grid's verdict
      .i32(1)      // combined ready flag
      .i32(3)      // worker count
      .i32(1);     // closing flag
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->instance->node_level, 2);
  const std::size_t sent = link.sent().size();
  CrossValidationRequest request{};
  CrossValidationResult result{};
  EXPECT_EQ(gx::client_cross_validate(client, &request, &result), gx::ST_NO_GRID_CROSS_VALIDATION);
  EXPECT_EQ(link.sent().size(), sent);
  client->destroy_engine_instance(&client);
}

TEST(GridHandshakeOlderPeers, AGridThatAnswersNonsenseBreaksTheLink) {
  OneProcessGrid grid;
  Script replies;
  replies.i32(-3);  // no level
  host::MemoryLink link(replies.bytes);
  EXPECT_EQ(grid.create_client(nullptr, &link), nullptr);
  EXPECT_TRUE(link.was_shut_down());
}

}  // namespace
