// Grids of three ranks of the grid runner under mpirun, each in its node
// loop, with this test as their client: every rank leaves with the result
// the loop owes, and the client's instance talks to the root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "await_root.h"
#include "data/status_ids.h"
#include "engine/grid_commands.h"
#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "host/client_link.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/status_ids.h"
#include "platform/variable_node.h"
#include "spawn.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

constexpr int kLimitMs = 120000;
constexpr const char* kData =
    "colour,size,weight\n"
    "red,1,2.5\n"
    "blue,2,\n"
    ",3,4\n"
    "red,2,1\n"
    "green,,7.25\n"
    "blue,4,3\n";

// The data set, in a file every rank reads and in this process's family
// services (the client resolves its variables there).
struct DataFile {
  DataFile() {
    char name[] = "/tmp/gxgrove-grid-data-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    if (fd >= 0) {
      const std::string text = kData;
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    EXPECT_TRUE(host::parse_csv(kData, "grid.csv", *table, error)) << error.message;
    host::set_data_set(table);
  }
  ~DataFile() {
    host::set_data_set(nullptr);
    std::remove(path.c_str());
  }
  std::string path;
};

// A grid of three runners whose root connected to this test.
struct Grid {
  explicit Grid(std::vector<std::string> options) {
    gx::set_kernel(host::services());
    std::string error;
    listener = host::LinkListener::open(&error);
    EXPECT_NE(listener, nullptr) << error;
    if (listener == nullptr) return;
    // Each rank reads its share of the rows: the numeric class variable
    // size needs the ranks to agree on its numbers.
    options.insert(options.begin(), {"--data=" + data.path, "--class-column=size"});
    options.push_back(listener->path());
    child = std::make_unique<grid_test::Child>(grid_test::grid_of_three(GX_RANK_PROGRAM, options));
    EXPECT_TRUE(child->started());
    link = grid_test::await_root(*listener, *child, kLimitMs, &error);
  }
  ~Grid() {
    if (client != nullptr) client->destroy_engine_instance(&client);
    if (engine != nullptr) engine->destroy_engine_interface(engine);
  }
  EngineMethods* create_client() {
    engine = vqgx3(host::services(), nullptr);
    names = {u"colour", u"size", u"weight"};
    nodes.assign(3, gx::VariableNode{});
    for (std::size_t i = 0; i < 3; ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
      nodes[i].level_kind = i < 2 ? 1 : 0;
      nodes[i].index = -1;
      nodes[i].next = i + 1 < 3 ? &nodes[i + 1] : nullptr;
    }
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.requested_workers = 2;
    params.variable_lists[0] = nodes.data();
    params.connection = link.get();
    client = gx::create_engine_instance(engine, &params, nullptr);
    return client;
  }
  // The code as the client's kernel sends it.
  void send_code(std::int32_t code) { link->send(link.get(), &code, sizeof code); }
  // The ranks' exit and what they told.
  int end() {
    const int status = child->wait(kLimitMs);
    output = child->output();
    return status;
  }
  bool told(int rank, int result) const {
    const std::string line = "rank " + std::to_string(rank) + " ends with result " +
                             std::to_string(result);
    return output.find(line) != std::string::npos;
  }
  bool told_any() const { return output.find("ends with result") != std::string::npos; }

  DataFile data;
  std::unique_ptr<host::LinkListener> listener;
  std::unique_ptr<grid_test::Child> child;
  std::unique_ptr<host::SocketLink> link;
  EngineInterface* engine = nullptr;
  EngineMethods* client = nullptr;
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  std::string output;
};

TEST(GridNodeLoop, CreateThenStopEndsEveryRankWell) {
  Grid grid({});
  ASSERT_NE(grid.link, nullptr) << grid.child->output();
  ASSERT_NE(grid.create_client(), nullptr) << grid.child->output();
  EXPECT_EQ(grid.client->instance->worker_count, 2);
  EXPECT_EQ(gx::client_model_exists(grid.client, 1), gx::ST_MODEL_NOT_FOUND);
  // Deleting a model none has fails on every rank: the client learns that
  // the grid failed, and the text waits at the root.
  EXPECT_EQ(gx::client_delete_model(grid.client, 1), gx::ST_FAILED_ON_GRID);
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  EXPECT_EQ(gx::client_fetch_messages(grid.client, &length, &text), GX_OK);
  EXPECT_EQ(std::u16string(text, length),
            std::u16string(host::catalogue_format(gx::ST_MODEL_NOT_FOUND)) + u"\n");
  grid.client->destroy_engine_instance(&grid.client);
  grid.send_code(10000);
  EXPECT_EQ(grid.end(), 0) << grid.output;
  EXPECT_FALSE(grid.told_any()) << grid.output;
}

TEST(GridNodeLoop, ACodeOutsideTheProtocolEndsTheRootOnAnError) {
  for (const std::int32_t code : {11, -1}) {
    SCOPED_TRACE(code);
    Grid grid({});
    ASSERT_NE(grid.link, nullptr) << grid.child->output();
    ASSERT_NE(grid.create_client(), nullptr) << grid.child->output();
    grid.send_code(code);
    EXPECT_NE(grid.end(), 0);
    EXPECT_TRUE(grid.told(2, 3)) << grid.output;
    EXPECT_FALSE(grid.told(0, 3) || grid.told(1, 3)) << grid.output;
  }
}

TEST(GridNodeLoop, FamilyServicesMissingOnOneRankEndEveryRank) {
  Grid grid({"--no-family-on-rank=1"});
  ASSERT_NE(grid.link, nullptr) << grid.child->output();
  EXPECT_EQ(grid.create_client(), nullptr);
  EXPECT_NE(grid.end(), 0);
  for (int rank = 0; rank < 3; ++rank) EXPECT_TRUE(grid.told(rank, 1)) << grid.output;
}

}  // namespace
