// Prepare inputs and create model on a grid of three ranks under mpirun
// (two workers each), with this test as the client, against a local
// instance with six workers over the same file: every rank holds the local
// run's level tables, totals, input ranges and tree roots byte for byte,
// and rank r's workers hold the rows (values, weights and bin codes) of
// local workers 2r and 2r + 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/prepare.h"
#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "host/client_link.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/file_digest.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "tests/data_model/model_bytes.h"
#include "tests/grid/await_root.h"
#include "tests/grid/spawn.h"
#include "tests/support/memory_engine.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

constexpr int kLimitMs = 180000;
constexpr int kRanks = 3;
constexpr int kWorkersPerRank = 2;
constexpr int kRows = 600;  // dealt alike over 6 local workers and 3 x 2 grid workers

// Columns by position (a variable's index is its column's position).
enum Column { kTarget, kX1, kX2, kShade, kPart, kWeight, kColumns };
const char* const kNames[kColumns] = {"y", "x1", "x2", "shade", "part", "w"};

// Rows from a fixed recipe: a class target with missing cells, numbers on
// a grid of eighths (x2 missing on rank 0's share only, so that its range
// comes from the other ranks), a text input with blanks, the partition and
// integer weights 0 to 4.
std::string make_data() {
  std::ostringstream out;
  out << "y,x1,x2,shade,part,w\n";
  const char* shades[] = {"red", "green", "blue", "", "grey", "teal"};
  const char* parts[] = {"TRAIN", "TRAIN", "VALID", "TRAIN", "TEST"};
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) & 0xFFFFu;
  };
  for (int i = 0; i < kRows; ++i) {
    const std::uint32_t a = next(), b = next(), c = next();
    const char* y = a % 17 == 0 ? "" : (a % 3 == 0 ? "lo" : (a % 3 == 1 ? "mid" : "hi"));
    out << y << ',' << static_cast<double>(b % 400) / 8.0 - 10.0 << ',';
    if (i >= kRows / kRanks) out << static_cast<double>(c % 97) / 8.0;
    out << ',' << shades[(a / 7) % 6] << ',' << parts[(b / 5) % 5] << ',' << (c / 3) % 5 << '\n';
  }
  return out.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct GridRun {
  GridRun() {
    char name[] = "/tmp/gxgrove-grid-model-XXXXXX";
    if (::mkdtemp(name) != nullptr) dir = name;
    data_path = dir + "/data.csv";
    std::ofstream(data_path) << make_data();
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    EXPECT_TRUE(host::read_csv_file(data_path, *table, error)) << error.message;
    host::set_data_set(table);
    gx::set_kernel(host::services());
    engine = vqgx3(host::services(), nullptr);
    for (int c = 0; c < kColumns; ++c) names.emplace_back(kNames[c], kNames[c] + std::strlen(kNames[c]));
    nodes.assign(kColumns, gx::VariableNode{});
    for (int c = 0; c < kColumns; ++c) {
      nodes[c].name = names[c].data();
      nodes[c].name_length = static_cast<std::int64_t>(names[c].size());
      nodes[c].level_kind = c == kX1 || c == kX2 || c == kWeight ? 0 : 1;
      nodes[c].type = gx::ROLE_INPUT;
      nodes[c].index = -1;
      nodes[c].next = c + 1 < kColumns ? &nodes[c + 1] : nullptr;
    }
  }
  ~GridRun() {
    if (engine != nullptr) engine->destroy_engine_interface(engine);
    host::set_data_set(nullptr);
    std::filesystem::remove_all(dir);
  }
  InstanceParams params(std::int32_t workers, ClientConnection* link) {
    InstanceParams p{};
    p.grid_rank = -1;
    p.frequency_index = kWeight;
    p.requested_workers = workers;
    p.variable_lists[0] = nodes.data();
    p.connection = link;
    return p;
  }
  gx::ModelParams model_params() {
    inputs = {kX1, kX2, kShade};
    gx::ModelParams p = test_support::MemoryEngine::model_params(kTarget, inputs);
    p.bins = 16;
    p.partition_index = kPart;
    p.training_level = train.data();
    p.training_level_length = 32;
    p.validation_level = valid.data();
    p.validation_level_length = 32;
    p.test_level = test.data();
    p.test_level_length = 32;
    p.event_level = event.data();
    p.event_level_length = 32;
    p.criteria = 1 | 2;  // two trees
    p.metrics = 1u << 4;  // lift: ranked leaf lists where the growth is decided
    return p;
  }
  std::string dir, data_path;
  EngineInterface* engine = nullptr;
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  std::vector<std::int32_t> inputs;
  std::string train = padded("TRAIN"), valid = padded("VALID"), test = padded("TEST"),
              event = padded("mid");
  static std::string padded(std::string s) {
    s.resize(32, ' ');
    return s;
  }
};

TEST(GridModel, EveryRankHoldsTheLocalTablesRowsAndRoots) {
  GridRun setup;
  ASSERT_FALSE(setup.dir.empty());

  // The local run over six workers.
  InstanceParams local_params = setup.params(kRanks * kWorkersPerRank, nullptr);
  EngineMethods* local = setup.engine->create_engine_instance(setup.engine, &local_params, nullptr);
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->instance->worker_count, kRanks * kWorkersPerRank);
  ASSERT_EQ(gx::prepare_inputs(local), GX_OK);
  gx::ModelParams params = setup.model_params();
  std::int32_t local_id = -1;
  ASSERT_EQ(gx::create_model(local, &local_id, &params), GX_OK);
  const gx::ModelContext* model = local->instance->models;
  ASSERT_NE(model->validation_blocks, nullptr);
  ASSERT_NE(model->test_blocks, nullptr);
  ASSERT_GT(model->missing_target_rows, 0);
  ASSERT_GT(model->bad_weight_rows, 0);
  ASSERT_NE(model->leaf_lists, nullptr);
  const std::string prepared = model_bytes::prepared_tables(local->instance);
  const std::string totals = model_bytes::model_totals(model);
  std::vector<std::string> rows;
  for (std::int32_t w = 0; w < kRanks * kWorkersPerRank; ++w) {
    rows.push_back(model_bytes::worker_rows(model, w));
  }
  local->destroy_engine_instance(&local);

  // The grid, this test its client.
  std::string error;
  auto listener = host::LinkListener::open(&error);
  ASSERT_NE(listener, nullptr) << error;
  grid_test::Child child(grid_test::grid_of_three(
      GX_MODEL_BYTES_RANK, {"--data=" + setup.data_path, "--out=" + setup.dir, listener->path()}));
  ASSERT_TRUE(child.started());
  auto link = grid_test::await_root(*listener, child, kLimitMs, &error);
  ASSERT_NE(link, nullptr) << error << child.output();
  InstanceParams client_params = setup.params(kWorkersPerRank, link.get());
  EngineMethods* client = gx::create_engine_instance(setup.engine, &client_params, nullptr);
  ASSERT_NE(client, nullptr) << child.output();
  EXPECT_EQ(client->prepare_inputs(client), GX_OK);
  std::int32_t grid_id = -1;
  EXPECT_EQ(client->create_model(client, &grid_id, &params), GX_OK)
      << child.output();
  EXPECT_EQ(grid_id, local_id);
  client->destroy_engine_instance(&client);
  const std::int32_t stop = 10000;
  link->send(link.get(), &stop, sizeof stop);
  ASSERT_EQ(child.wait(kLimitMs), 0) << child.output();

  for (int r = 0; r < kRanks; ++r) {
    SCOPED_TRACE("rank " + std::to_string(r));
    const std::string rank = std::to_string(r);
    EXPECT_TRUE(read_file(setup.dir + "/prepared-" + rank) == prepared);
    EXPECT_TRUE(read_file(setup.dir + "/model-" + rank) == totals);
    for (int w = 0; w < kWorkersPerRank; ++w) {
      EXPECT_TRUE(read_file(setup.dir + "/rows-" + rank + "-" + std::to_string(w)) ==
                  rows[static_cast<std::size_t>(r * kWorkersPerRank + w)])
          << "worker " << w;
    }
  }
}

// A rank told a size and checksum that its file does not have refuses the
// file: the instance's creation fails on every rank, and the client learns.
TEST(GridModel, ARankWhoseFileDiffersFailsTheCreation) {
  GridRun setup;
  ASSERT_FALSE(setup.dir.empty());
  std::string error;
  auto listener = host::LinkListener::open(&error);
  ASSERT_NE(listener, nullptr) << error;
  const std::string data = read_file(setup.data_path);
  const std::string other = host::digest_text(host::digest_bytes(data + "\n"));
  grid_test::Child child(grid_test::grid_of_three(
      GX_RANK_PROGRAM, {"--data=" + setup.data_path, "--data-digest=" + other, listener->path()}));
  ASSERT_TRUE(child.started());
  auto link = grid_test::await_root(*listener, child, kLimitMs, &error);
  ASSERT_NE(link, nullptr) << error << child.output();
  InstanceParams client_params = setup.params(kWorkersPerRank, link.get());
  EngineMethods* client = gx::create_engine_instance(setup.engine, &client_params, nullptr);
  EXPECT_EQ(client, nullptr);
  if (client != nullptr) client->destroy_engine_instance(&client);
  EXPECT_NE(child.wait(kLimitMs), 0);
  const std::string told = child.output();
  for (int r = 0; r < kRanks; ++r) {
    EXPECT_NE(told.find("rank " + std::to_string(r) + ": " + setup.data_path +
                        " is not the file the client loaded"),
              std::string::npos)
        << told;
  }
}

// Each rank holds only its share of the rows: a numeric column is a class
// variable only when the ranks were told to agree on its numbers (the
// program tells them of every --class column); else the creation is
// refused on every rank, not made with each share's own levels.
TEST(GridModel, ANumericClassVariableNeedsTheRanksToAgreeOnItsNumbers) {
  for (const bool told : {false, true}) {
    SCOPED_TRACE(told ? "told" : "not told");
    GridRun setup;
    ASSERT_FALSE(setup.dir.empty());
    setup.nodes[kX1].level_kind = gx::LEVEL_KIND_CLASS;
    std::string error;
    auto listener = host::LinkListener::open(&error);
    ASSERT_NE(listener, nullptr) << error;
    std::vector<std::string> args = {"--data=" + setup.data_path};
    if (told) args.push_back("--class-column=x1");
    args.push_back(listener->path());
    grid_test::Child child(grid_test::grid_of_three(GX_RANK_PROGRAM, args));
    ASSERT_TRUE(child.started());
    auto link = grid_test::await_root(*listener, child, kLimitMs, &error);
    ASSERT_NE(link, nullptr) << error << child.output();
    InstanceParams client_params = setup.params(kWorkersPerRank, link.get());
    EngineMethods* client = gx::create_engine_instance(setup.engine, &client_params, nullptr);
    EXPECT_EQ(client != nullptr, told);
    if (client != nullptr) client->destroy_engine_instance(&client);
    if (told) {
      const std::int32_t stop = 10000;
      link->send(link.get(), &stop, sizeof stop);
      EXPECT_EQ(child.wait(kLimitMs), 0) << child.output();
    } else {
      EXPECT_NE(child.wait(kLimitMs), 0) << child.output();
    }
  }
}

}  // namespace
