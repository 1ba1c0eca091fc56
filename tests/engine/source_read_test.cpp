// Workers reading their rows from the instance's data source at once, and
// the survey data as the instance receives it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "data/dictionary.h"
#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/data_service.h"
#include "host/family.h"
#include "host/host.h"
#include "tests/support/survey_data.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using gx::VariableNode;

// A local instance of `workers` workers over the data set, its variables
// described by `nodes`.
EngineMethods* create_local(EngineInterface* engine, VariableNode* nodes, std::int32_t workers) {
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = -1;
  params.requested_workers = workers;
  params.variable_lists[0] = nodes;
  return gx::create_engine_instance(engine, &params, nullptr);
}

// The survey, read once per test.
struct Survey : test_support::SurveyData {
  Survey() { EXPECT_TRUE(load()); }
};

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::set_data_set(survey_.table);
    engine_ = vqgx3(host::services(), nullptr);
  }
  void TearDown() override {
    engine_->destroy_engine_interface(engine_);
    host::set_data_set(nullptr);
  }
  EngineMethods* create(std::int32_t workers) {
    return create_local(engine_, survey_.nodes.data(), workers);
  }
  Survey survey_;
  EngineInterface* engine_ = nullptr;
};

// Every worker reads its rows at once; together they are the file in order,
// each worker one contiguous range; a second read from n = 0 repeats them.
TEST_F(SourceTest, WorkersReadTheirRangesAtOnce) {
  const std::size_t pulse = 5;  // a numeric column with missing values
  for (const std::int32_t workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    EngineMethods* methods = create(workers);
    ASSERT_NE(methods, nullptr);
    DataSource* source = methods->instance->data_source;
    ASSERT_NE(source, nullptr);
    std::vector<std::vector<std::uint64_t>> seen(static_cast<std::size_t>(workers));
    std::vector<std::vector<std::uint64_t>> again(static_cast<std::size_t>(workers));
    auto read_all = [&](std::int32_t w, std::vector<std::uint64_t>& out) {
      for (std::int64_t n = 0;; ++n) {
        std::int32_t columns = 0, status = 0;
        const auto* cells = static_cast<const DataCell*>(
            source->next_block(source, 0, n, w, &columns, &status, 0));
        if (cells == nullptr) {
          EXPECT_EQ(status, -1);
          break;
        }
        EXPECT_EQ(columns, 12);
        std::uint64_t bits;
        std::memcpy(&bits, cells[pulse].value, sizeof bits);
        out.push_back(bits);
      }
    };
    std::vector<std::thread> threads;
    for (std::int32_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        read_all(w, seen[static_cast<std::size_t>(w)]);
        read_all(w, again[static_cast<std::size_t>(w)]);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    std::vector<std::uint64_t> all;
    for (std::int32_t w = 0; w < workers; ++w) {
      const auto& rows = seen[static_cast<std::size_t>(w)];
      EXPECT_EQ(rows, again[static_cast<std::size_t>(w)]);
      const std::int64_t expected = 237LL * (w + 1) / workers - 237LL * w / workers;
      EXPECT_EQ(static_cast<std::int64_t>(rows.size()), expected);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    ASSERT_EQ(all.size(), 237u);
    for (std::size_t r = 0; r < all.size(); ++r) {
      std::uint64_t bits;
      const double pulse_value = survey_.table->columns[pulse].number(static_cast<std::int64_t>(r));
      std::memcpy(&bits, &pulse_value, sizeof bits);
      EXPECT_EQ(all[r], bits) << "row " << r;
    }
    std::int32_t columns = 0, status = 0;
    EXPECT_EQ(source->next_block(source, 0, 0, workers, &columns, &status, 0), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(source->next_block(source, 0, -1, 0, &columns, &status, 0), nullptr);
    EXPECT_EQ(status, -1);
    methods->destroy_engine_instance(&methods);
  }
}

// The levels, their order, the missing counts and the statistics that the
// instance receives agree with R's reading of the same file.
TEST_F(SourceTest, SurveyAgreesWithR) {
  EngineMethods* methods = create(2);
  ASSERT_NE(methods, nullptr);
  std::ifstream in(GX_SOURCE_DIR "/tests/app/data/survey_reference.csv");
  std::map<std::string, std::vector<std::string>> levels;
  std::map<std::string, std::map<std::string, double>> stats;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("column,", 0) == 0) continue;
    const auto a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
    const std::string column = line.substr(0, a), kind = line.substr(a + 1, b - a - 1);
    const std::string value = line.substr(c + 1);
    if (kind == "level") {
      levels[column].push_back(value);
    } else {
      stats[column][kind] = std::stod(value);
    }
  }
  int checked = 0;
  for (VariableNode* v = methods->instance->dictionary->head; v != nullptr; v = v->next) {
    const std::string name = host::narrow(std::u16string_view(v->name, v->name_length));
    SCOPED_TRACE(name);
    ASSERT_NE(v->level_record, nullptr);
    const host::CsvColumn* column = survey_.table->find(name);
    if (v->level_kind == 1) {
      const auto* record = static_cast<const gx::LevelRecord*>(v->level_record);
      const auto& want = levels.at(name);
      const int offset = column->missing_count > 0 ? 1 : 0;  // the missing level is level 0
      ASSERT_EQ(record->level_count, static_cast<std::int32_t>(want.size()) + offset);
      for (std::size_t i = 0; i < want.size(); ++i) {
        std::string text(record->levels[i + offset].text,
                         static_cast<std::size_t>(record->formatted_width));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        EXPECT_EQ(text, want[i]);
      }
    } else {
      const auto* record = static_cast<const gx::IntervalLevelRecord*>(v->level_record);
      const char* names[] = {"min", "max", "mean", "sd"};
      for (int i = 0; i < 4; ++i) {
        const double want = stats.at(name).at(names[i]);
        EXPECT_LE(std::fabs(record->stats[i] - want), 1e-12 * std::fabs(want)) << names[i];
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 12);
  methods->destroy_engine_instance(&methods);
}


// A list of interval variables by name, resolved by the lookup (index -1).
std::vector<VariableNode> interval_nodes(std::span<const std::u16string> names) {
  std::vector<VariableNode> nodes(names.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].name = names[i].data();
    nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
    nodes[i].level_kind = gx::LEVEL_KIND_INTERVAL;
    nodes[i].index = -1;
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  return nodes;
}

// A role column gives each row its data role as the source tells it: 0, 1
// and 2 as written, anything else (another number, a fraction, a missing
// value) skips the row; without one every row trains. A text column as the
// role column fails the source's opening.
TEST(SourceRoles, RowRolesComeFromTheRoleColumn) {
  gx::set_kernel(host::services());
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv("y,x,role,t\n"
                              "1,1,0,a\n2,2,1,b\n3,3,2,a\n4,4,3,b\n5,5,,a\n6,6,0.5,b\n7,7,-1,a\n8,8,2,b\n",
                              "roles.csv", *table, error))
      << error.message;
  const std::u16string names[] = {u"y", u"x"};
  std::vector<VariableNode> nodes = interval_nodes(names);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  // Each worker's rows' roles in turn; with a role column, a worker that
  // has no row yet and a worker the source does not have get -1.
  auto roles_read = [&](std::int32_t workers, bool role_column) {
    EngineMethods* methods = create_local(engine, nodes.data(), workers);
    std::vector<std::int32_t> roles;
    if (methods == nullptr) return roles;
    DataSource* source = methods->instance->data_source;
    for (std::int32_t w = 0; w < workers; ++w) {
      if (role_column) {
        EXPECT_EQ(source->row_role(source, 0, w), -1) << "before a row";
      }
      for (std::int64_t n = 0;; ++n) {
        std::int32_t columns = 0, status = 0;
        if (source->next_block(source, 0, n, w, &columns, &status, 0) == nullptr) break;
        roles.push_back(source->row_role(source, 0, w));
      }
    }
    if (role_column) {
      EXPECT_EQ(source->row_role(source, 0, workers), -1) << "no such worker";
    }
    methods->destroy_engine_instance(&methods);
    return roles;
  };
  host::set_data_set(table, 2);
  const std::vector<std::int32_t> expected = {0, 1, 2, -1, -1, -1, -1, 2};
  EXPECT_EQ(roles_read(1, true), expected);
  EXPECT_EQ(roles_read(3, true), expected);
  host::set_data_set(table);
  EXPECT_EQ(roles_read(2, false), std::vector<std::int32_t>(8, 0));
  host::set_data_set(table, 3);
  EXPECT_TRUE(roles_read(1, true).empty()) << "a text role column";
  host::set_data_set(table, 4);
  EXPECT_TRUE(roles_read(1, true).empty()) << "no such column";
  host::set_data_set(nullptr);
  engine->destroy_engine_interface(engine);
}

// The pages of [from, to) that are resident (mincore).
std::size_t resident_pages(const void* from, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const std::size_t span = reinterpret_cast<std::uintptr_t>(from) + bytes - low;
  std::vector<unsigned char> residency((span + page - 1) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(low), span, residency.data()), 0);
  std::size_t resident = 0;
  for (const unsigned char r : residency) resident += r & 1;
  return resident;
}

// The bytes of the groups of rows of a table's arena that hold its rows.
std::size_t used_arena_bytes(const host::CsvTable& table) {
  return static_cast<std::size_t>(table.arena->used_groups()) * table.arena->stride() * 8;
}

// A data set read once: every worker's rows arrive as they are in the
// file, and their memory goes back to the system as the workers move past
// them, so that a run holds the rows once, not here and in the row blocks
// too. A large table's cells lie in groups of rows of every column, and a
// group goes back (as whole huge pages, one call each) once every worker
// that holds rows of it is done with them; mincore finds none of its pages
// afterwards. A table with a column the source does not deliver gives back
// the delivered columns' pages alone, and the other column keeps its rows.
// A row is delivered once: a second pass finds none and a status that is
// not the end of rows. The same data set read as usual gives nothing back
// and repeats its rows.
// One pass of every worker over its rows, each on a thread of its own: per
// worker the rows whose x differs from `x`, and what asking for its first
// row once more gives (1 a row, else the status).
struct Pass {
  std::vector<std::int64_t> mismatches;
  std::vector<std::int32_t> again;
};

Pass read_every_row(DataSource* source, const std::vector<double>& x, std::int32_t workers) {
  Pass pass{std::vector<std::int64_t>(static_cast<std::size_t>(workers), 0),
            std::vector<std::int32_t>(static_cast<std::size_t>(workers), 0)};
  std::vector<std::thread> threads;
  for (std::int32_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::int64_t first = 0, end = 0;
      host::worker_rows(static_cast<std::int64_t>(x.size()), w, workers, first, end);
      std::int32_t columns = 0, status = 0;
      for (std::int64_t n = 0;; ++n) {
        const auto* cells = static_cast<const DataCell*>(source->next_block(source, 0, n, w, &columns, &status, 0));
        if (cells == nullptr) break;
        double v;
        std::memcpy(&v, cells[1].value, sizeof v);
        if (v != x[static_cast<std::size_t>(first + n)]) ++pass.mismatches[static_cast<std::size_t>(w)];
      }
      const void* again = source->next_block(source, 0, 0, w, &columns, &status, 0);
      pass.again[static_cast<std::size_t>(w)] = again == nullptr ? status : 1;
    });
  }
  for (auto& t : threads) t.join();
  return pass;
}

// A worker's next row steps on from the row before within a block of every
// column; any other row (the first, a row asked for again, one past a gap,
// the first of the next block) is found anew. Every cell holds its row's
// number and missing flag whatever the order of the asks.
TEST(SourceRead, CellsAreTheRowsAskedForInAnyOrder) {
  gx::set_kernel(host::services());
  // Enough rows for the table's arena: a column's blocks lie apart, one
  // group of every column after the other, several per worker.
  constexpr std::int64_t kRows = 150000;
  std::string text = "y,x,z\n";
  for (std::int64_t r = 0; r < kRows; ++r) {
    text += std::to_string(r % 3) + "," + std::to_string(r) + ".5," + (r % 5 == 0 ? "" : std::to_string(-r)) + "\n";
  }
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(text, "order.csv", *table, error)) << error.message;
  ASSERT_NE(table->arena, nullptr);
  host::set_data_set(table);
  const std::u16string names[] = {u"y", u"x", u"z"};
  std::vector<VariableNode> nodes = interval_nodes(names);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  constexpr std::int32_t kWorkers = 3;
  EngineMethods* methods = create_local(engine, nodes.data(), kWorkers);
  ASSERT_NE(methods, nullptr);
  DataSource* source = methods->instance->data_source;
  for (std::int32_t w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    std::int64_t first = 0, end = 0;
    host::worker_rows(kRows, w, kWorkers, first, end);
    const std::int64_t rows = end - first;
    // Forward through every block boundary, back to the start, a row twice,
    // gaps, and a run that ends at the worker's last row.
    std::vector<std::int64_t> asks;
    for (std::int64_t n = 0; n < rows; ++n) asks.push_back(n);
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1}, std::int64_t{2}, rows / 2,
                           rows / 2 + 1, std::int64_t{7}, std::int64_t{8}, rows - 2, rows - 1}) {
      asks.push_back(n);
    }
    for (const std::int64_t n : asks) {
      std::int32_t columns = 0, status = 0;
      const auto* cells = static_cast<const DataCell*>(source->next_block(source, 0, n, w, &columns, &status, 0));
      ASSERT_NE(cells, nullptr) << "n " << n;
      const std::int64_t r = first + n;
      double x = 0, z = 0;
      std::memcpy(&x, cells[1].value, sizeof x);
      std::memcpy(&z, cells[2].value, sizeof z);
      ASSERT_EQ(x, static_cast<double>(r) + 0.5) << "n " << n;
      ASSERT_EQ(cells[1].missing, 0);
      ASSERT_EQ(cells[2].missing, r % 5 == 0 ? 1 : 0) << "n " << n;
      if (r % 5 != 0) {
        ASSERT_EQ(z, static_cast<double>(-r)) << "n " << n;
      }
    }
  }
  methods->destroy_engine_instance(&methods);
  host::set_data_set(nullptr);
  engine->destroy_engine_interface(engine);
}

TEST(SourceReadOnce, RowsGoBackAsTheWorkersPassThem) {
  gx::set_kernel(host::services());
  constexpr std::int64_t kRows = 150000;
  const std::u16string names[] = {u"y", u"x", u"z"};
  std::vector<VariableNode> nodes = interval_nodes(names);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  struct Case {
    const char* name;
    bool once;
    bool extra_column;  // a column that is no variable
  };
  for (const Case& c : {Case{"read once", true, false}, Case{"read once, a column not delivered", true, true},
                        Case{"read as usual", false, false}}) {
    SCOPED_TRACE(c.name);
    std::string text = c.extra_column ? "y,x,z,w\n" : "y,x,z\n";
    for (std::int64_t r = 0; r < kRows; ++r) {
      text += std::to_string(r % 3) + "," + std::to_string(r) + ".25," + (r % 7 == 0 ? "" : "-1.5");
      text += c.extra_column ? "," + std::to_string(r % 11) + "\n" : "\n";
    }
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    ASSERT_TRUE(host::parse_csv(text, "once.csv", *table, error)) << error.message;
    ASSERT_NE(table->arena, nullptr);
    ASSERT_GE(table->arena->used_groups(), 3);  // every worker's range ends inside a group
    std::vector<double> x(kRows);
    for (std::int64_t r = 0; r < kRows; ++r) x[static_cast<std::size_t>(r)] = table->columns[1].number(r);
    if (c.once) {
      host::set_data_set_read_once(table);
    } else {
      host::set_data_set(table);
    }
    constexpr std::int32_t kWorkers = 3;
    EngineMethods* methods = create_local(engine, nodes.data(), kWorkers);
    ASSERT_NE(methods, nullptr);
    const Pass pass = read_every_row(methods->instance->data_source, x, kWorkers);
    for (std::int32_t w = 0; w < kWorkers; ++w) {
      EXPECT_EQ(pass.mismatches[static_cast<std::size_t>(w)], 0) << "worker " << w;
      // 0x803fc0d1: the data set cannot deliver the row again.
      EXPECT_EQ(pass.again[static_cast<std::size_t>(w)], c.once ? static_cast<std::int32_t>(0x803fc0d1u) : 1);
    }
    host::SourceDescription d;
    ASSERT_TRUE(host::describe_open_source(d));
    EXPECT_EQ(d.read_once, c.once);
    const std::int64_t cells = 3 * kRows * 8;
    const void* base = table->columns[0].cell_address(0);
    const std::size_t used = used_arena_bytes(*table);
    if (!c.once) {
      EXPECT_EQ(d.given_back, 0);
      EXPECT_GT(resident_pages(base, used), 0u);
    } else if (!c.extra_column) {
      // Every group of rows, whole: the rows' cells and the room after the
      // last row in the last group.
      EXPECT_GE(d.given_back, cells);
      EXPECT_LE(d.given_back, static_cast<std::int64_t>(used));
      EXPECT_EQ(resident_pages(base, used), 0u);
    } else {
      // Whole pages of the delivered columns only: a few partial pages
      // per worker's range and column stay.
      EXPECT_LE(d.given_back, cells);
      EXPECT_GE(d.given_back, cells * 9 / 10);
      for (std::int64_t r = 0; r < kRows; r += 997) {
        ASSERT_EQ(table->columns[3].number(r), static_cast<double>(r % 11)) << "row " << r;
      }
    }
    methods->destroy_engine_instance(&methods);
    host::set_data_set(nullptr);
  }
  engine->destroy_engine_interface(engine);
}

// A data set read as usual (the rows packed, then scored): the first pass
// keeps every row; once the last pass begins, the rows go back as the
// workers pass them, every row delivered once more with its value, and a
// row asked for after that is refused with a status. Asking again changes
// nothing.
TEST(SourceReadOnce, TheLastPassGivesTheRowsBack) {
  gx::set_kernel(host::services());
  constexpr std::int64_t kRows = 150000;
  constexpr std::int32_t kWorkers = 3;
  std::string text = "y,x,z\n";
  for (std::int64_t r = 0; r < kRows; ++r) {
    text += std::to_string(r % 3) + "," + std::to_string(r) + ".25," + (r % 7 == 0 ? "" : "-1.5") + "\n";
  }
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(text, "twice.csv", *table, error)) << error.message;
  ASSERT_NE(table->arena, nullptr);
  std::vector<double> x(kRows);
  for (std::int64_t r = 0; r < kRows; ++r) x[static_cast<std::size_t>(r)] = table->columns[1].number(r);
  host::set_data_set(table);
  EXPECT_FALSE(host::give_back_rows_as_read());  // no source yet
  const std::u16string names[] = {u"y", u"x", u"z"};
  std::vector<VariableNode> nodes = interval_nodes(names);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  EngineMethods* methods = create_local(engine, nodes.data(), kWorkers);
  ASSERT_NE(methods, nullptr);
  DataSource* source = methods->instance->data_source;
  const void* base = table->columns[0].cell_address(0);
  const std::size_t used = used_arena_bytes(*table);

  const Pass packed = read_every_row(source, x, kWorkers);
  host::SourceDescription d;
  ASSERT_TRUE(host::describe_open_source(d));
  EXPECT_FALSE(d.read_once);
  EXPECT_EQ(d.given_back, 0);
  EXPECT_GT(resident_pages(base, used), 0u);

  ASSERT_TRUE(host::give_back_rows_as_read());
  ASSERT_TRUE(host::give_back_rows_as_read());
  const Pass scored = read_every_row(source, x, kWorkers);
  ASSERT_TRUE(host::describe_open_source(d));
  EXPECT_TRUE(d.read_once);
  EXPECT_GE(d.given_back, 3 * kRows * 8);
  EXPECT_LE(d.given_back, static_cast<std::int64_t>(used));
  EXPECT_EQ(resident_pages(base, used), 0u);
  for (std::int32_t w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(packed.mismatches[static_cast<std::size_t>(w)], 0);
    EXPECT_EQ(packed.again[static_cast<std::size_t>(w)], 1);
    EXPECT_EQ(scored.mismatches[static_cast<std::size_t>(w)], 0);
    EXPECT_EQ(scored.again[static_cast<std::size_t>(w)], static_cast<std::int32_t>(0x803fc0d1u));
  }
  methods->destroy_engine_instance(&methods);
  host::set_data_set(nullptr);
  engine->destroy_engine_interface(engine);
}

// While a worker packs its rows, the groups of rows it has passed go back
// at once: what it holds beside its row blocks is the group it reads and
// the huge pages that group shares with its neighbours, not a growing share
// of the file; and no group goes back before the worker is done with it.
TEST(SourceReadOnce, RowsGoBackWithinAGroupOfTheReader) {
  gx::set_kernel(host::services());
  constexpr std::int64_t kRows = 300000;
  std::string text = "y,x,z\n";
  for (std::int64_t r = 0; r < kRows; ++r) {
    text += std::to_string(r % 3) + "," + std::to_string(r) + ".5,-2\n";
  }
  const std::u16string names[] = {u"y", u"x", u"z"};
  std::vector<VariableNode> nodes = interval_nodes(names);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(text, "step.csv", *table, error)) << error.message;
  ASSERT_NE(table->arena, nullptr);
  const std::int64_t group_rows = table->arena->group_rows();
  const auto group_bytes = static_cast<std::int64_t>(table->arena->stride() * 8);
  constexpr std::int64_t huge = std::int64_t{2} << 20;  // a huge page
  ASSERT_GE(table->arena->used_groups(), 4);
  host::set_data_set_read_once(table);
  EngineMethods* methods = create_local(engine, nodes.data(), 1);
  ASSERT_NE(methods, nullptr);
  DataSource* source = methods->instance->data_source;
  std::int32_t columns = 0, status = 0;
  std::int64_t delivered = 0;
  const auto* base = static_cast<const char*>(table->columns[0].cell_address(0));
  for (; source->next_block(source, 0, delivered, 0, &columns, &status, 0) != nullptr; ++delivered) {
    if (delivered % 1000 != 0) continue;
    host::SourceDescription d;
    ASSERT_TRUE(host::describe_open_source(d));
    // The rows before the one just delivered are done with: the huge pages
    // that hold only their whole groups have gone, and no other page.
    const std::int64_t done = delivered / group_rows * group_bytes;
    ASSERT_EQ(d.given_back, done / huge * huge) << "after " << delivered << " rows";
    if (done >= huge) {
      ASSERT_EQ(resident_pages(base, static_cast<std::size_t>(done / huge * huge)), 0u) << "after " << delivered << " rows";
    }
  }
  EXPECT_EQ(delivered, kRows);
  methods->destroy_engine_instance(&methods);
  host::set_data_set(nullptr);
  engine->destroy_engine_interface(engine);
}

}  // namespace
