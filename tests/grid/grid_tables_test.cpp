// Result tables written on a one-process grid's root and replayed into the
// client's table writer: the writer receives what a local call of the same
// table operation gives it, every failure reaches the client as its status,
// and the stream stays in step, which a model-exists after each call shows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "data/dict_blob.h"
#include "data/dictionary.h"
#include "engine/grid_commands.h"
#include "engine/status_ids.h"
#include "frame/grid_limits.h"
#include "frame/status_ids.h"
#include "frame/util/kernel_ref.h"
#include "host/family.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "one_process_grid.h"
#include "platform/status_ids.h"
#include "platform/variable_node.h"
#include "tables/sink_chain.h"
#include "tables/status_ids.h"

namespace {

using grid_test::OneProcessGrid;
using grid_test::Script;
using grid_test::SlotStub;
using namespace grid_test;
using host::RecordingTableWriter;

constexpr GxStatus kNoStoredMatrix = gx::ST_NO_STORED_CONFUSION;
constexpr GxStatus kNotExpressible = gx::ST_RECORD_NOT_EXPRESSIBLE;
constexpr int kTable = 12;  // a slot of EngineMethods

// ---- the table operation the root runs in place of its own ----

// What the stub writes, and what it saw. Set before a call, read after the
// client's answer arrived.
struct TableScript {
  std::int32_t rows = 3;
  bool numbers_only = false;
  bool wide = false;                  // one text column wider than a batch
  bool announce = true;               // define the table at all
  GxStatus before_define = GX_OK;     // returned before anything is written
  GxStatus after_close = GX_OK;       // returned after a good close
  bool through_buffer = false;        // behind the buffered stage of the chain
  ResultTableInfo info{0, 4, 2, 8, 3, 1, 0, 5};
};
TableScript g_script;

struct TableSeen {
  std::int32_t model_id = -1;
  std::int32_t table_id = -1;
  bool has_selector = false;
  std::int32_t selector = 0;
  bool has_info = false;
};
TableSeen g_seen;


// The column records the stub defines; they outlive the call, as the
// operation's own would not need to.
struct Columns {
  Columns() {
    const std::u16string_view names[] = {u"Name", u"Wide", u"Value"};
    const std::u16string_view labels[] = {u"An 8-bit text", u"A UTF-16 text", u"A number"};
    const std::uint32_t types[] = {gx::COLUMN_TYPE_CHAR8, gx::COLUMN_TYPE_CHAR16,
                                   gx::COLUMN_TYPE_DOUBLE};
    const std::uint64_t widths[] = {5, 10, 8};
    std::int32_t offset = 0;
    for (int k = 0; k < 3; ++k) {
      gx::VariableNode& c = nodes[k];
      c = gx::VariableNode{};
      c.data_type = types[k];
      c.type = gx::ROLE_RESULT_COLUMN;
      c.index = k;
      c.name = names[k].data();
      c.name_length = static_cast<std::int64_t>(names[k].size());
      c.label = labels[k].data();
      c.label_length = static_cast<std::int64_t>(labels[k].size());
      c.width = widths[k];
      c.row_offset = offset;
      offsets[k] = offset;
      offset += static_cast<std::int32_t>((widths[k] + 7) / 8 * 8);
      list[k] = &nodes[k];
    }
    row_size = offset;
    for (int k = 0; k < 3; ++k) {
      numbers[k] = nodes[2];
      numbers[k].index = k;
      numbers[k].row_offset = 8 * k;
      number_list[k] = &numbers[k];
      number_offsets[k] = 8 * k;
    }
    wide = nodes[0];
    wide.width = kWideBytes;
    wide_list[0] = &wide;
  }
  // A row of the wide table holds more than a batch's bytes.
  static constexpr std::uint64_t kWideBytes = gx::kLinkBatchBytes + 8;
  gx::VariableNode nodes[3];
  const gx::VariableNode* list[3];
  std::int32_t offsets[3];
  std::int32_t row_size;
  gx::VariableNode numbers[3];
  const gx::VariableNode* number_list[3];
  std::int32_t number_offsets[3];
  gx::VariableNode wide;
  const gx::VariableNode* wide_list[1];
  std::int32_t wide_offsets[1] = {0};
};

const Columns& columns() {
  static const Columns c;
  return c;
}

// Row i of the mixed table: every byte of it says something.
std::vector<std::uint8_t> mixed_row(std::int32_t i) {
  const Columns& c = columns();
  std::vector<std::uint8_t> row(static_cast<std::size_t>(c.row_size), 0);
  const std::string narrow = "ab" + std::to_string(i) + "\xe9z";
  std::memcpy(row.data(), narrow.data(), 5);
  const std::u16string wide = u"\u00e9x" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"  ";
  std::memcpy(row.data() + c.offsets[1], wide.data(), 10);
  const double value = 1.5 * i - 0.25;
  std::memcpy(row.data() + c.offsets[2], &value, 8);
  return row;
}

std::vector<std::uint8_t> number_row(std::int32_t i) {
  std::vector<std::uint8_t> row(24, 0);
  for (int k = 0; k < 3; ++k) {
    const double value = i * 10.0 + k;
    std::memcpy(row.data() + 8 * k, &value, 8);
  }
  return row;
}

// A row of the wide table: bytes that tell the row and their place.
std::vector<std::uint8_t> wide_row(std::int32_t i) {
  std::vector<std::uint8_t> row(Columns::kWideBytes);
  for (std::size_t b = 0; b < row.size(); ++b) {
    row[b] = static_cast<std::uint8_t>('a' + (b * 7 + static_cast<std::size_t>(i)) % 26);
  }
  return row;
}

std::vector<std::uint8_t> script_row(std::int32_t i) {
  if (g_script.wide) return wide_row(i);
  return g_script.numbers_only ? number_row(i) : mixed_row(i);
}

// Writes the scripted table as the operation's chain does: after a failure
// of the writer the table is closed all the same.
GxStatus write_script(std::int32_t model_id, std::int32_t table_id, const ResultSink* sink,
                      const std::int32_t* selector, ResultTableInfo* info) {
  g_seen.model_id = model_id;
  g_seen.table_id = table_id;
  g_seen.has_selector = selector != nullptr;
  g_seen.selector = selector != nullptr ? *selector : 0;
  g_seen.has_info = info != nullptr;
  const TableScript& t = g_script;
  if (t.before_define != GX_OK) return t.before_define;
  if (!t.announce) {
    sink->close(0, sink->close_context);
    return t.after_close;
  }
  const Columns& c = columns();
  const std::u16string_view key1 = u"Target", text1 = u"y", key2 = u"Leaves";
  const KvpPair pairs[] = {
      {key1.data(), 6, KVP_TEXT, text1.data(), 1, 0, 0.0},
      {key2.data(), 6, KVP_NUMBER, nullptr, 0, 0, 12.5},
  };
  const std::int32_t ids[] = {0, 3, 7};
  GxStatus s = t.wide           ? sink->define(1, c.wide_list, nullptr, table_id,
                                               sink->define_context, nullptr, 0)
               : t.numbers_only ? sink->define(3, c.number_list, nullptr, table_id,
                                               sink->define_context, nullptr, 0)
                                : sink->define(3, c.list, ids, table_id, sink->define_context,
                                               pairs, 2);
  const std::int32_t* offsets = t.wide           ? c.wide_offsets
                                : t.numbers_only ? c.number_offsets
                                                 : c.offsets;
  for (std::int32_t i = 0; s == GX_OK && i < t.rows; ++i) {
    const std::vector<std::uint8_t> row = script_row(i);
    s = sink->write(row.data(), offsets, static_cast<std::int32_t>(row.size()), 1, table_id,
                    sink->write_context);
  }
  const GxStatus closed = sink->close(table_id, sink->close_context);
  if (s != GX_OK) return s;
  if (closed != GX_OK) return closed;
  if (info != nullptr) *info = t.info;
  return t.after_close;
}

// The scripted table, behind the chain's buffered stage when asked: the
// stage narrows the text columns and defines the writer only at its close.
GxStatus stub_table(EngineMethods*, std::int32_t model_id, std::int32_t table_id,
                    const ResultSink* sink, const std::int32_t* selector,
                    ResultTableInfo* info) {
  if (!g_script.through_buffer) return write_script(model_id, table_id, sink, selector, info);
  PoolAttributes attributes{};
  MemoryPool* pool = gx::kernel()->create_pool(&attributes, nullptr, "TableTest");
  ResultSink buffered{};
  gx::BufferedSinkState* state = gx::make_buffered_sink(&buffered, pool, sink);
  const GxStatus s = write_script(model_id, table_id, &buffered, selector, info);
  gx::release_buffered_sink(&state);
  pool->destroy(pool);
  return s;
}

// ---- comparing what two writers received ----

void expect_same_columns(const host::RecordedColumn& a, const host::RecordedColumn& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.type_code, b.type_code);
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.offset, b.offset);
}

// The calls a writer received, a run of writes as one: a client of this
// release gets a batch of rows in one write where the operation wrote them
// one by one.
std::vector<RecordingTableWriter::Event> calls_of(const RecordingTableWriter& w) {
  std::vector<RecordingTableWriter::Event> calls;
  for (const RecordingTableWriter::Event& e : w.events()) {
    if (e.call == RecordingTableWriter::Call::Write && !calls.empty() &&
        calls.back().call == RecordingTableWriter::Call::Write) {
      continue;
    }
    calls.push_back(e);
  }
  return calls;
}

void expect_same(const RecordingTableWriter& remote, const RecordingTableWriter& local) {
  const auto remote_calls = calls_of(remote), local_calls = calls_of(local);
  ASSERT_EQ(remote_calls.size(), local_calls.size());
  for (std::size_t e = 0; e < local_calls.size(); ++e) {
    EXPECT_EQ(remote_calls[e].call, local_calls[e].call) << "call " << e;
    EXPECT_EQ(remote_calls[e].table_id, local_calls[e].table_id) << "call " << e;
  }
  ASSERT_EQ(remote.tables().size(), local.tables().size());
  for (std::size_t t = 0; t < local.tables().size(); ++t) {
    const host::RecordedTable& a = remote.tables()[t];
    const host::RecordedTable& b = local.tables()[t];
    EXPECT_EQ(a.table_id, b.table_id);
    ASSERT_EQ(a.columns.size(), b.columns.size());
    for (std::size_t k = 0; k < b.columns.size(); ++k) {
      SCOPED_TRACE(k);
      expect_same_columns(a.columns[k], b.columns[k]);
    }
    EXPECT_EQ(a.column_ids, b.column_ids);
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    for (std::size_t p = 0; p < b.pairs.size(); ++p) {
      EXPECT_EQ(a.pairs[p].key, b.pairs[p].key);
      EXPECT_EQ(a.pairs[p].kind, b.pairs[p].kind);
      EXPECT_EQ(a.pairs[p].text, b.pairs[p].text);
      EXPECT_EQ(a.pairs[p].number, b.pairs[p].number);
    }
    EXPECT_EQ(a.row_size, b.row_size);
    EXPECT_EQ(a.offsets, b.offsets);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.closed, b.closed);
  }
}

class GridTables : public grid_test::ClientFixture {
 protected:
  void SetUp() override {
    g_script = TableScript{};
    g_seen = TableSeen{};
  }
  void start(void* table = reinterpret_cast<void*>(stub_table)) { start_with({{kTable, table}}); }
  // The same stub called locally with a writer failing at the same call.
  GxStatus local_call(RecordingTableWriter& local, std::int32_t table_id,
                      const std::int32_t* selector, ResultTableInfo* info) {
    return stub_table(nullptr, 11, table_id, local.sink(), selector, info);
  }
};

// ---- the replay ----

TEST_F(GridTables, TheClientsWriterReceivesWhatALocalCallGivesIt) {
  start();
  for (const std::int32_t rows : {0, 3}) {
    for (const int form : {0, 1, 2}) {  // mixed, numbers, mixed through the buffer
      SCOPED_TRACE(std::to_string(rows) + " rows, form " + std::to_string(form));
      g_script.rows = rows;
      g_script.numbers_only = form == 1;
      g_script.through_buffer = form == 2;
      RecordingTableWriter remote, local;
      EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, remote.sink(), nullptr, nullptr),
                GX_OK);
      EXPECT_EQ(g_seen.model_id, 11);
      EXPECT_EQ(g_seen.table_id, 13);
      EXPECT_FALSE(g_seen.has_selector);
      EXPECT_FALSE(g_seen.has_info);
      EXPECT_EQ(local_call(local, 13, nullptr, nullptr), GX_OK);
      expect_same(remote, local);
      ASSERT_EQ(remote.tables().size(), 1u);
      EXPECT_EQ(remote.last().rows.size(), static_cast<std::size_t>(rows));
      if (form == 2 && rows > 0) {
        EXPECT_EQ(remote.last().columns[1].width, 6u);  // three units, the blanks cut
        EXPECT_EQ(remote.last().row_size, 24);
      }
      expect_in_step();
    }
  }
}

TEST_F(GridTables, TheSelectorTravelsAndTheInformationComesBack) {
  start();
  RecordingTableWriter remote;
  const std::int32_t selector = -1;
  ResultTableInfo info{};
  info.reserved0 = 99;
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 4, remote.sink(), &selector, &info),
            GX_OK);
  EXPECT_TRUE(g_seen.has_selector);
  EXPECT_EQ(g_seen.selector, -1);
  EXPECT_TRUE(g_seen.has_info);
  const ResultTableInfo& want = g_script.info;
  EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
  expect_in_step();
}

TEST_F(GridTables, ATableAnsweredWithoutADefinitionGivesTheLoneCloseOfALocalCall) {
  start();
  g_script.announce = false;
  RecordingTableWriter remote, local;
  ResultTableInfo info{};
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 20, remote.sink(), nullptr, &info),
            GX_OK);
  EXPECT_EQ(local_call(local, 20, nullptr, nullptr), GX_OK);
  expect_same(remote, local);
  ASSERT_EQ(remote.events().size(), 1u);
  EXPECT_EQ(remote.events()[0].table_id, 0);
  expect_in_step();
}

// ---- failures: each reaches the client as a status, and the next command
// is understood ----

// The writer's call that fails: the first of its kind.
enum class FailOn { Never, Define, FirstWrite, Close };

// The number of that call for a writer that gets `writes` writes.
std::int64_t nth_call(FailOn on, std::int64_t writes) {
  switch (on) {
    case FailOn::Define: return 1;
    case FailOn::FirstWrite: return 2;
    case FailOn::Close: return 2 + writes;
    default: return 0;
  }
}

struct FailureCase {
  const char* what;
  FailOn writer_fails;
  bool numbers_only;
  GxStatus before_define;
  GxStatus after_close;
  bool ask_information;
  void* table;  // the root's operation
  GxStatus client_gets;
  GxStatus root_text;  // the text the root's buffer gains; 0: none
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class GridTableFailures : public GridTables, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GridTableFailures, ReachTheClientAndKeepTheStreamInStep) {
  const FailureCase& c = GetParam();
  start(c.table);
  g_script.numbers_only = c.numbers_only;
  g_script.before_define = c.before_define;
  g_script.after_close = c.after_close;
  RecordingTableWriter remote, local;
  // The three rows reach the client's writer in one batch, a local writer
  // one by one.
  remote.fail_at(nth_call(c.writer_fails, 1), kNotFound);
  local.fail_at(nth_call(c.writer_fails, g_script.rows), kNotFound);
  ResultTableInfo info{};
  ResultTableInfo* asked = c.ask_information ? &info : nullptr;
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, remote.sink(), nullptr, asked),
            c.client_gets);
  if (c.table != nullptr && c.before_define == GX_OK) {
    // The writer saw what a local call shows it, its close after its own
    // failure included.
    ResultTableInfo local_info{};
    local_call(local, 13, nullptr, c.ask_information ? &local_info : nullptr);
    expect_same(remote, local);
  } else {
    EXPECT_TRUE(remote.events().empty());
  }
  const ResultTableInfo untouched{};
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  EXPECT_EQ(fetch_new(), c.root_text != 0 ? std::u16string(host::catalogue_format(c.root_text)) + u"\n"
                                          : std::u16string());
  expect_in_step();
}

void* const kStub = reinterpret_cast<void*>(stub_table);

INSTANTIATE_TEST_SUITE_P(
    Cases, GridTableFailures,
    ::testing::Values(
        FailureCase{"WriterFailsDefine", FailOn::Define, false, GX_OK, GX_OK, true, kStub,
                    kNotFound, kNotFound},
        FailureCase{"WriterFailsTheRows", FailOn::FirstWrite, false, GX_OK, GX_OK, true, kStub,
                    kNotFound, kNotFound},
        FailureCase{"WriterFailsClose", FailOn::Close, false, GX_OK, GX_OK, true, kStub,
                    kNotFound, kNotFound},
        FailureCase{"AllNumericWriterFailsTheRows", FailOn::FirstWrite, true, GX_OK, GX_OK,
                    false, kStub, kNotFound, kNotFound},
        FailureCase{"UnknownModel", FailOn::Never, false, kNotFound, GX_OK, true, kStub,
                    kFailedOnGrid, kNotFound},
        FailureCase{"EmptySlot", FailOn::Never, false, GX_OK, GX_OK, true, nullptr,
                    kFailedOnGrid, kEmptySlot},
        FailureCase{"OperationFailsAfterItsClose", FailOn::Never, false, GX_OK, kNoStoredMatrix,
                    true, kStub, kFailedOnGrid, kNoStoredMatrix}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return std::string(info.param.what);
    });

// A table the operation refuses after its chain exists (table 27 without a
// stored matrix): the chain closes the writer without a definition, and the
// remote sink sends nothing for that close.
GxStatus stub_without_matrix(EngineMethods*, std::int32_t, std::int32_t, const ResultSink* sink,
                             const std::int32_t*, ResultTableInfo*) {
  sink->close(0, sink->close_context);
  return kNoStoredMatrix;
}

TEST_F(GridTables, ATableRefusedAfterItsChainWasMadeFailsWithoutADefinition) {
  start(reinterpret_cast<void*>(stub_without_matrix));
  RecordingTableWriter remote;
  ResultTableInfo info{};
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 27, remote.sink(), nullptr, &info),
            kFailedOnGrid);
  EXPECT_TRUE(remote.events().empty());
  EXPECT_EQ(fetch_new(), std::u16string(host::catalogue_format(kNoStoredMatrix)) + u"\n");
  expect_in_step();
}

TEST_F(GridTables, AWriterWithoutItsOperationsIsRefusedWithoutTraffic) {
  start();
  RecordingTableWriter remote;
  ResultSink broken = *remote.sink();
  broken.close = nullptr;
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, &broken, nullptr, nullptr),
            GX_NULL_ARGUMENT);
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, nullptr, nullptr, nullptr),
            GX_NULL_ARGUMENT);
  expect_in_step();
}

// ---- rows in batches ----

// Rows of the all-number table (24 bytes a row) that one batch holds.
constexpr std::int32_t kBatchRows = static_cast<std::int32_t>(gx::kLinkBatchBytes / 24);

std::int64_t writes_of(const RecordingTableWriter& w) {
  return w.count(RecordingTableWriter::Call::Write);
}

// A table of a form and a row count; the client's writer gets it whole, a
// batch in each write.
enum class Form { Numbers, Mixed, Wide };

struct BatchCase {
  const char* what;
  Form form;
  std::int32_t rows;
  std::int64_t writes;
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.what << ", " << c.rows << " rows"; }

// Rows of the mixed table (32 bytes a row) that one batch holds.
constexpr std::int32_t kMixedBatchRows = static_cast<std::int32_t>(gx::kLinkBatchBytes / 32);

class GridTableBatches : public GridTables, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(GridTableBatches, EveryRowArrivesAndEachBatchIsOneWrite) {
  const BatchCase& c = GetParam();
  start();
  g_script.numbers_only = c.form == Form::Numbers;
  g_script.wide = c.form == Form::Wide;
  g_script.rows = c.rows;
  RecordingTableWriter remote, local;
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, remote.sink(), nullptr, nullptr),
            GX_OK);
  EXPECT_EQ(local_call(local, 13, nullptr, nullptr), GX_OK);
  expect_same(remote, local);
  EXPECT_EQ(writes_of(remote), c.writes);
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GridTableBatches,
    ::testing::Values(BatchCase{"NoRows", Form::Numbers, 0, 0},
                      BatchCase{"OneRow", Form::Numbers, 1, 1},
                      BatchCase{"ARowShortOfABatch", Form::Numbers, kBatchRows - 1, 1},
                      BatchCase{"ABatchExactly", Form::Numbers, kBatchRows, 1},
                      BatchCase{"ARowOverABatch", Form::Numbers, kBatchRows + 1, 2},
                      BatchCase{"ThreeBatches", Form::Numbers, 2 * kBatchRows + 5, 3},
                      BatchCase{"MixedKindsOverThreeBatches", Form::Mixed,
                                2 * kMixedBatchRows + 3, 3},
                      // Each row holds more than a batch's bytes: it travels alone.
                      BatchCase{"RowsLargerThanABatch", Form::Wide, 3, 3}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.what); });

TEST(GridTablesLink, EachBatchCostsTheClientThreeTransfersWhateverItsRows) {
  CountedClient counted({{kTable, reinterpret_cast<void*>(stub_table)}});
  ASSERT_NE(counted.client(), nullptr);
  g_script = TableScript{};
  g_script.numbers_only = true;
  auto transfers_for = [&](std::int32_t rows) {
    g_script.rows = rows;
    const int before = counted.transfers();
    RecordingTableWriter writer;
    EXPECT_EQ(gx::client_output_result_table(counted.client(), 11, 13, writer.sink(), nullptr,
                                             nullptr),
              GX_OK);
    EXPECT_EQ(writer.last().rows.size(), static_cast<std::size_t>(rows));
    return counted.transfers() - before;
  };
  const int one = transfers_for(kBatchRows);
  // The header, the cells (one run of numbers) and the answer.
  EXPECT_EQ(transfers_for(3 * kBatchRows), one + 6);
  EXPECT_LT(one, 20);
}

// The client's writer failing at a batch: the root learns it once it has
// sent the next batch or the end marker; the client reads that and stops.
struct BatchFailure {
  const char* what;
  std::int64_t fails_at;  // the writer's call: define 1, the three batches 2 to 4, close 5
  std::int32_t rows_kept;
};

void PrintTo(const BatchFailure& c, std::ostream* out) {
  *out << "the writer fails at its call " << c.fails_at;
}

class GridTableBatchFailures : public GridTables,
                               public ::testing::WithParamInterface<BatchFailure> {};

TEST_P(GridTableBatchFailures, ReachTheClientAndKeepTheStreamInStep) {
  const BatchFailure& c = GetParam();
  start();
  g_script.numbers_only = true;
  g_script.rows = 2 * kBatchRows + 5;
  RecordingTableWriter remote;
  remote.fail_at(c.fails_at, kNotFound);
  EXPECT_EQ(gx::client_output_result_table(client_, 11, 13, remote.sink(), nullptr, nullptr),
            kNotFound);
  ASSERT_EQ(remote.tables().size(), 1u);
  EXPECT_EQ(remote.last().rows.size(), static_cast<std::size_t>(c.rows_kept));
  for (std::int32_t i = 0; i < c.rows_kept; i += kBatchRows / 3) {
    EXPECT_EQ(remote.last().rows[static_cast<std::size_t>(i)], number_row(i));
  }
  EXPECT_EQ(remote.count(RecordingTableWriter::Call::Close), 1);
  EXPECT_EQ(fetch_new(), std::u16string(host::catalogue_format(kNotFound)) + u"\n");
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GridTableBatchFailures,
    ::testing::Values(BatchFailure{"FirstBatch", 2, 0}, BatchFailure{"SecondBatch", 3, kBatchRows},
                      BatchFailure{"LastBatch", 4, 2 * kBatchRows},
                      BatchFailure{"Close", 5, 2 * kBatchRows + 5}),
    [](const ::testing::TestParamInfo<BatchFailure>& info) {
      return std::string(info.param.what);
    });

// A client that goes away at any transfer of a table of three batches: its
// call ends with a failure, and the root's loop ends at the next command it
// cannot read.
TEST(GridTablesClientGoesAway, AtAnyTransferOfABatchedTableBothSidesEnd) {
  g_script = TableScript{};
  g_script.numbers_only = true;
  g_script.rows = 2 * kBatchRows + 5;
  expect_every_departure_ends_both_sides(
      {{kTable, reinterpret_cast<void*>(stub_table)}}, [](EngineMethods* client) {
        RecordingTableWriter writer;
        return gx::client_output_result_table(client, 11, 13, writer.sink(), nullptr, nullptr);
      });
}

// ---- older clients, scripted: the client's bytes are fixed ----

// The client's end of the link, driven by hand while the root believes the
// client speaks an older level.
class RawClient {
 public:
  // A read that waits long has failed: a root that waits for the client
  // where it should not ends the test instead of hanging it.
  explicit RawClient(host::SocketLink* link) : link_(link) {
    const timeval limit{20, 0};
    ::setsockopt(link->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const Script& script) {
    ASSERT_EQ(link_->send(link_, script.bytes.data(), static_cast<std::int64_t>(script.bytes.size())),
              GX_OK);
  }
  std::vector<std::uint8_t> bytes(std::int64_t n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    EXPECT_EQ(link_->receive(link_, out.data(), n, nullptr), GX_OK);
    return out;
  }
  std::int32_t i32() {
    std::int32_t v = 0;
    EXPECT_EQ(link_->receive(link_, &v, 4, nullptr), GX_OK);
    return v;
  }
  std::int64_t i64() {
    std::int64_t v = 0;
    EXPECT_EQ(link_->receive(link_, &v, 8, nullptr), GX_OK);
    return v;
  }

 private:
  host::SocketLink* link_;
};

// The columns of a received definition: (type, width, offset, name).
struct SeenColumn {
  std::uint32_t type;
  std::uint64_t width;
  std::u16string name;
  bool operator==(const SeenColumn&) const = default;
};

std::vector<SeenColumn> columns_of(const std::vector<std::uint8_t>& blob) {
  std::vector<SeenColumn> out;
  gx::VariableDictionary* d = gx::dict_from_blob(blob.data(), static_cast<std::int64_t>(blob.size()));
  if (d == nullptr) return out;
  for (const gx::VariableNode* n = d->head; n != nullptr; n = n->next) {
    out.push_back({n->data_type, n->width, std::u16string(n->name, static_cast<std::size_t>(n->name_length))});
  }
  gx::dict_destroy(&d, 1);
  return out;
}

// The name of a case by the protocol level it runs at: "Level0".
std::string level_name(const ::testing::TestParamInfo<std::int32_t>& info) {
  return "Level" + std::to_string(info.param);
}

class GridTablesOlderClients : public GridTables,
                               public ::testing::WithParamInterface<std::int32_t> {
 protected:
  // The root takes the client for one of the given level until the end of
  // the exchange.
  void as_level(std::int32_t level) {
    OneProcessGrid::root()->instance->client_level = level;
  }
  void back_to_current() { OneProcessGrid::root()->instance->client_level = 4; }
};

TEST_F(GridTablesOlderClients, ALevel2ClientGetsNoPairsOrIdsAndAnswersOnce) {
  start();
  g_script.rows = 1;
  // Level 2 knows the first six words; the conversion refuses any other
  // word that is not zero.
  g_script.info.has_test = 0;
  g_script.info.chosen_depth = 0;
  as_level(2);
  RawClient c(grid_.client_end());
  c.send(Script().i32(9).i32(11).i32(13).i32(0).i32(1));
  const std::int64_t length = c.i64();
  ASSERT_GT(length, 0);
  const std::vector<SeenColumn> want = {{gx::COLUMN_TYPE_CHAR8, 5, u"Name"},
                                        {gx::COLUMN_TYPE_CHAR16, 10, u"Wide"},
                                        {gx::COLUMN_TYPE_DOUBLE, 8, u"Value"}};
  EXPECT_EQ(columns_of(c.bytes(length)), want);
  c.send(Script().i64(0));  // the one answer to the definition
  EXPECT_EQ(c.i32(), 32);   // a row of the root's layout
  c.send(Script().i64(0));
  const std::vector<std::uint8_t> row = mixed_row(0);
  std::vector<std::uint8_t> cells(row.begin(), row.begin() + 5);
  cells.insert(cells.end(), row.begin() + 8, row.begin() + 18);
  cells.insert(cells.end(), row.begin() + 24, row.begin() + 32);
  EXPECT_EQ(c.bytes(23), cells);
  c.send(Script().i64(0));
  EXPECT_EQ(c.i32(), 0);  // the end marker
  c.send(Script().i64(0));
  EXPECT_EQ(c.i64(), 0);  // the information's status, then its level-2 part
  const std::vector<std::uint8_t> info = c.bytes(24);
  EXPECT_EQ(std::memcmp(info.data(), &g_script.info, 24), 0);
  EXPECT_EQ(c.i64(), 0);  // the final status
  back_to_current();
  expect_in_step();
}

TEST_P(GridTablesOlderClients, BelowLevel2TextIsWidenedAndBlankPadded) {
  const std::int32_t level = GetParam();
  start();
  g_script.rows = 1;
  as_level(level);
  RawClient c(grid_.client_end());
  Script command;
  command.i32(9).i32(11).i32(13);
  if (level > 0) command.i32(0).i32(1);  // no selection; the information asked
  c.send(command);
  const std::int64_t length = c.i64();
  ASSERT_GT(length, 0);
  const std::vector<SeenColumn> want = {{gx::COLUMN_TYPE_CHAR8, 5, u"Name"},
                                        {gx::COLUMN_TYPE_CHAR16, 16, u"Wide"},
                                        {gx::COLUMN_TYPE_DOUBLE, 8, u"Value"}};
  EXPECT_EQ(columns_of(c.bytes(length)), want);
  c.send(Script().i64(0));
  EXPECT_EQ(c.i32(), 32);  // offsets 0, 8 and 24: every one a multiple of 8
  c.send(Script().i64(0));
  const std::vector<std::uint8_t> row = mixed_row(0);
  std::vector<std::uint8_t> cells(row.begin(), row.begin() + 4);  // an even count
  cells.push_back(0x20);
  cells.insert(cells.end(), row.begin() + 8, row.begin() + 18);
  for (int u = 0; u < 3; ++u) cells.insert(cells.end(), {0x20, 0x00});
  cells.insert(cells.end(), row.begin() + 24, row.begin() + 32);
  EXPECT_EQ(c.bytes(29), cells);
  c.send(Script().i64(0));
  EXPECT_EQ(c.i32(), 0);
  c.send(Script().i64(0));
  if (level > 0) {
    // Level 1 has no information record: its refusal alone.
    EXPECT_EQ(c.i64(), gx_status_wide(kNotExpressible));
  }
  EXPECT_EQ(c.i64(), 0);
  EXPECT_EQ(g_seen.has_info, level > 0);
  back_to_current();
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(Levels, GridTablesOlderClients, ::testing::Values(0, 1), level_name);

// The definition of the all-number table as a client above level 2 reads
// it: the columns, no pairs, no column ids; then the answer to it.
void read_number_definition(RawClient& c) {
  const std::int64_t length = c.i64();
  ASSERT_GT(length, 0);
  c.bytes(length);
  c.send(Script().i32(1));  // ready
  EXPECT_EQ(c.i32(), 0);    // no pairs
  EXPECT_EQ(c.i32(), 0);    // no column ids
  c.send(Script().i64(0));
}

TEST_F(GridTablesOlderClients, ALevel3ClientGetsTheRowsOneByOne) {
  start();
  g_script.numbers_only = true;
  g_script.rows = 2;
  as_level(3);
  RawClient c(grid_.client_end());
  c.send(Script().i32(9).i32(11).i32(13).i32(0).i32(0));
  read_number_definition(c);
  for (std::int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(c.i32(), 24);
    c.send(Script().i64(0));
    EXPECT_EQ(c.bytes(24), number_row(i));
    c.send(Script().i64(0));
  }
  EXPECT_EQ(c.i32(), 0);  // the end marker
  c.send(Script().i64(0));
  EXPECT_EQ(c.i64(), 0);  // the final status
  back_to_current();
  expect_in_step();
}

TEST_F(GridTables, AClientOfThisLevelGetsBatchesColumnByColumn) {
  start();
  g_script.numbers_only = true;
  g_script.rows = 2;
  RawClient c(grid_.client_end());
  c.send(Script().i32(9).i32(11).i32(13).i32(0).i32(0));
  read_number_definition(c);
  EXPECT_EQ(c.i32(), 2);   // rows
  EXPECT_EQ(c.i32(), 24);  // the root's row size
  EXPECT_EQ(c.i64(), 48);  // the cells' bytes
  std::vector<std::uint8_t> want;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::int32_t i = 0; i < 2; ++i) {
      const std::vector<std::uint8_t> row = number_row(i);
      want.insert(want.end(), row.begin() + 8 * k, row.begin() + 8 * k + 8);
    }
  }
  EXPECT_EQ(c.bytes(48), want);
  // The end marker comes before the root waits for the batch's answer.
  EXPECT_EQ(c.bytes(16), std::vector<std::uint8_t>(16, 0));
  c.send(Script().i64(0).i64(0));  // the batch's answer, the close's
  EXPECT_EQ(c.i64(), 0);
  expect_in_step();
}

// ---- a scripted grid root sends bad input: each is refused with its
// status, and the client reads what is still due ----

// A blob of result columns (name, type, width, index).
struct BlobColumn {
  std::u16string name;
  std::uint32_t type;
  std::uint64_t width;
  std::int32_t index;
};

std::vector<std::uint8_t> blob_of(const std::vector<BlobColumn>& columns) {
  gx::VariableDictionary* d = nullptr;
  EXPECT_EQ(gx::dict_create(nullptr, &d), 0);
  for (const BlobColumn& c : columns) {
    gx::VariableNode n{};
    n.name = c.name.data();
    n.name_length = static_cast<std::int64_t>(c.name.size());
    n.data_type = c.type;
    n.type = gx::ROLE_RESULT_COLUMN;
    n.width = c.width;
    n.index = c.index;
    EXPECT_NE(gx::dict_add(d, &n), nullptr);
  }
  std::int64_t length = 0;
  void* blob = gx::dict_to_blob(d, &length, d->pool);
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(blob),
                                static_cast<const std::uint8_t*>(blob) + length);
  gx::dict_destroy(&d, 1);
  return out;
}

Script& with_blob(Script& s, const std::vector<std::uint8_t>& blob) {
  return s.i64(static_cast<std::int64_t>(blob.size())).raw(blob.data(), blob.size());
}

// The grid's replies after the handshake; made inside the test, since a
// blob needs the kernel the grid fixture sets up.
using Replies = Script (*)();

struct BadInput {
  const char* what;
  Replies replies;
  GxStatus client_gets;
  bool link_breaks;
  std::int32_t level = 4;  // the grid's, from its answer in the handshake
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

std::vector<std::uint8_t> one_number() {
  return blob_of({{u"Value", gx::COLUMN_TYPE_DOUBLE, 8, 0}});
}
const std::int64_t kFailed = gx_status_wide(kFailedOnGrid);

const BadInput kBadInputs[] = {
    {"NegativeBlobLength", [] { return Script().i64(-1); }, GX_TRANSFER_FAILED, true},
    {"BlobLengthAtTheLimit", [] { return Script().i64(std::int64_t{1} << 31); },
     GX_TRANSFER_FAILED, true},
    {"BlobThatDoesNotParse",
     [] {
       Script s;
       return with_blob(s, std::vector<std::uint8_t>(60, 0x55)).i64(kFailed);
     },
     GX_OUT_OF_MEMORY, false},
    {"NoColumns",
     [] {
       Script s;
       return with_blob(s, blob_of({})).i64(kFailed);
     },
     gx::ST_TABLE_NO_COLUMNS, false},
    {"MissingColumnIndex",
     [] {
       Script s;
       return with_blob(s, blob_of({{u"Value", gx::COLUMN_TYPE_DOUBLE, 8, 5}})).i64(kFailed);
     },
     gx::ST_COLUMN_MISSING, false},
    {"NumberOfAnotherWidth",
     [] {
       Script s;
       return with_blob(s, blob_of({{u"Value", gx::COLUMN_TYPE_DOUBLE, 3, 0}})).i64(kFailed);
     },
     gx::ST_TABLE_REFUSED, false},
    {"NegativePairCount",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(-1).i64(kFailed);
     },
     gx::ST_TABLE_REFUSED, false},
    {"PairCountAboveTheLimit",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(4097).i64(kFailed);
     },
     gx::ST_TABLE_REFUSED, false},
    {"EmptyKey",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(1).i32(0).i64(kFailed);
     },
     gx::ST_PAIR_TEXT_EMPTY, false},
    {"KeyAboveTheLimit",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(1).i32(4097).i64(kFailed);
     },
     gx::ST_TABLE_REFUSED, false},
    {"EmptyText",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(1).i32(1).text(u"k").i32(KVP_TEXT).i32(0).i64(kFailed);
     },
     gx::ST_PAIR_TEXT_EMPTY, false},
    {"IdCountOtherThanTheColumnCount",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(2).i64(kFailed);
     },
     gx::ST_COLUMN_VALUES_COUNT, false},
    {"RowBelowTheLayout",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(4).i64(kFailed);
     },
     gx::ST_ROW_REFUSED, false, 3},
    {"RowAboveTheCap",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32((1 << 24) + 8).i64(kFailed);
     },
     gx::ST_ROW_REFUSED, false, 3},
    // Batches of one number a row (8 bytes): a header nothing can refuse
    // before its cells arrive breaks the link.
    {"BatchOfMoreRowsThanABatchHolds",
     [] {
       Script s;
       const auto rows = static_cast<std::int32_t>(gx::kLinkBatchBytes / 8 + 1);
       return with_blob(s, one_number()).i32(0).i32(0).i32(rows).i32(8).i64(rows * 8);
     },
     gx::ST_ROW_REFUSED, true},
    {"BatchCountAtItsLargest",
     [] {
       Script s;
       const std::int32_t rows = 0x7fffffff;
       return with_blob(s, one_number()).i32(0).i32(0).i32(rows).i32(8).i64(rows * std::int64_t{8});
     },
     gx::ST_ROW_REFUSED, true},
    {"BatchLengthThatLies",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(2).i32(8).i64(24);
     },
     gx::ST_ROW_REFUSED, true},
    {"NegativeBatchCount",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(-1).i32(8).i64(-8);
     },
     gx::ST_ROW_REFUSED, true},
    {"BatchRowBelowTheLayout",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(1).i32(4).i64(8);
     },
     gx::ST_ROW_REFUSED, true},
    {"BatchRowAboveTheCap",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(1).i32((1 << 24) + 8).i64(8);
     },
     gx::ST_ROW_REFUSED, true},
    {"EndMarkerThatCarriesBytes",
     [] {
       Script s;
       return with_blob(s, one_number()).i32(0).i32(0).i32(0).i32(0).i64(8);
     },
     gx::ST_ROW_REFUSED, true},
};

class GridTablesBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(GridTablesBadInput, IsRefusedWithItsStatus) {
  const BadInput& c = GetParam();
  OneProcessGrid grid;
  Script replies;
  replies.i32(c.level).i32(0).i32(0).i32(1).i32(3).i32(1);  // the handshake
  const Script tail = c.replies();
  replies.raw(tail.bytes.data(), tail.bytes.size());
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  RecordingTableWriter writer;
  EXPECT_EQ(gx::client_output_result_table(client, 1, 13, writer.sink(), nullptr, nullptr),
            c.client_gets);
  EXPECT_EQ(link.was_shut_down(), c.link_breaks);
  if (!c.link_breaks) {
    EXPECT_EQ(link.consumed(), replies.bytes.size());  // everything due was read
  }
  // A definition never reached the writer; a refused row closed it.
  const bool row = c.client_gets == gx::ST_ROW_REFUSED;
  EXPECT_EQ(writer.count(RecordingTableWriter::Call::Define), row ? 1 : 0);
  EXPECT_EQ(writer.count(RecordingTableWriter::Call::Close), row ? 1 : 0);
  client->destroy_engine_instance(&client);
}

INSTANTIATE_TEST_SUITE_P(Cases, GridTablesBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                           return std::string(info.param.what);
                         });

// ---- our client before an older grid ----

class GridTablesOlderGrid : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GridTablesOlderGrid, SendsNoFlagsAtLevel0AndTakesTheRefusedInformationAtLevel1) {
  const std::int32_t level = GetParam();
  OneProcessGrid grid;
  Script replies;
  if (level == 1) {
    host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 1});
    replies.i32(1).i32(1).i32(3).i32(1);  // its level, ready, workers, closing
  } else {
    host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 0});
    grid.params().reserved96 = -1;
    replies.i32(1).i32(3).i32(1);
  }
  const double value = -2.5;
  with_blob(replies, one_number()).i32(8).raw(&value, 8).i32(0);
  if (level == 1) replies.i64(gx_status_wide(kNotExpressible));  // no record at level 1
  replies.i64(0);
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->instance->node_level, level);
  const std::size_t before = link.sent().size();
  RecordingTableWriter writer;
  ResultTableInfo info{};
  EXPECT_EQ(gx::client_output_result_table(client, 1, 13, writer.sink(), nullptr, &info),
            level == 1 ? kNotExpressible : GX_OK);
  EXPECT_EQ(link.consumed(), replies.bytes.size());
  // The code, the model id, the table id and, at level 1, the two flags;
  // then the answers to the definition, the row size, the row and the close.
  const std::size_t command = level == 1 ? 20 : 12;
  EXPECT_EQ(link.sent().size(), before + command + 4 * 8);
  ASSERT_EQ(writer.tables().size(), 1u);
  ASSERT_EQ(writer.last().rows.size(), 1u);
  EXPECT_EQ(writer.last().number(0, 0), value);
  EXPECT_TRUE(writer.last().closed);
  client->destroy_engine_instance(&client);
}

INSTANTIATE_TEST_SUITE_P(Levels, GridTablesOlderGrid, ::testing::Values(0, 1), level_name);

TEST(GridTablesOlderGridRefusal, BelowLevel3TheClientsFailureIsItsAnswerToTheDefinition) {
  OneProcessGrid grid;
  host::set_peer_info(FAMILY_VALUE_PEER_INFO_GRID_SIDE, {1, 0});
  grid.params().reserved96 = -1;
  Script replies;
  replies.i32(1).i32(3).i32(1);
  with_blob(replies, blob_of({})).i64(gx_status_wide(kFailedOnGrid));
  host::MemoryLink link(replies.bytes);
  EngineMethods* client = grid.create_client(nullptr, &link);
  ASSERT_NE(client, nullptr);
  const std::size_t before = link.sent().size();
  RecordingTableWriter writer;
  EXPECT_EQ(gx::client_output_result_table(client, 1, 13, writer.sink(), nullptr, nullptr),
            gx::ST_TABLE_NO_COLUMNS);
  EXPECT_EQ(link.consumed(), replies.bytes.size());
  ASSERT_EQ(link.sent().size(), before + 12 + 8);
  std::int64_t answer = 0;
  std::memcpy(&answer, link.sent().data() + before + 12, 8);
  EXPECT_EQ(answer, gx_status_wide(gx::ST_TABLE_NO_COLUMNS));
  EXPECT_TRUE(writer.events().empty());
  client->destroy_engine_instance(&client);
}

}  // namespace
