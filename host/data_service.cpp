// The data component "vqwob": opens the instance's data source over the data
// set the program loaded, following the levelization model's contract, and
// deals the rows to the workers in contiguous ranges.
#include "host/data_service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "host/data_levels.h"
#include "host/family.h"
#include "host/internal.h"
#include "platform/levelization.h"

namespace host {
namespace {

// A variable the data set cannot deliver in the form the engine asked for
// (an unknown column, or a text column read as an interval variable).
constexpr GxStatus kCannotDeliver = 0x803fc0d1u;
constexpr std::int32_t kMaxWorkers = 1 << 16;
constexpr std::int32_t kEndOfRows = -1;
constexpr std::int32_t kSkipRow = -1;  // a row role that is none of the three
// A source over a data set read once gives a worker's rows back in steps of
// this many rows (128 KiB of every column): what every worker holds of
// every column beside its row blocks while they are packed (8 workers x 29
// columns: up to 29 MiB). Each step costs a call per column that makes
// every processor of the process drop its cached page mappings, so the
// step is not made smaller still.
constexpr std::int64_t kGiveBackRows = std::int64_t{1} << 14;

struct Variable {
  gx::VariableNode* node = nullptr;
  const CsvColumn* column = nullptr;
  bool is_class = false;
  ColumnLevels levels;
  ColumnStats stats;
};

struct WorkerState {
  std::vector<DataCell> cells;
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t last = -1;  // the row delivered last; -1 before the first
  std::int64_t kept = 0;   // read once: the rows before this one are given back
  // Rows below this one that follow `last` lie in the same block of every
  // interval column as `last`: their cells step on from the last row's.
  std::int64_t run_end = 0;
};

struct Source : DataSource {
  std::shared_ptr<const CsvTable> table;
  std::shared_ptr<const DataShare> share;  // the table is this share of the file
  std::int32_t workers = 0;
  std::int64_t first_row = 0;  // this process's share of the table's rows
  std::int64_t end_row = 0;
  std::vector<std::unique_ptr<Variable>> variables;
  // Per variable the rows of each block of its column (interval variables;
  // 0 for class variables): a block's cells lie one after the other.
  std::vector<std::int64_t> block_rows;
  const CsvColumn* role = nullptr;  // the rows' data roles; null: every row trains
  std::vector<WorkerState> state;
  DataView view{};
  // Read once: the table, and the columns whose rows go back to the system
  // once delivered (the variables' and the role column).
  std::shared_ptr<CsvTable> read_once;
  std::vector<CsvColumn*> given_columns;
  std::atomic<std::int64_t> given_back{0};
  // Read once, every column of the table delivered and its cells in an
  // arena: the rows go back a group of the arena at a time, once every
  // worker is done with its rows of the group (per group the rows still to
  // deliver).
  CsvArena* arena = nullptr;
  std::int64_t group_mask = 0;
  std::unique_ptr<std::atomic<std::int64_t>[]> group_rows_left;
};

// Read once over an arena: the worker is done with rows [from, to); each
// group whose last rows those were goes back.
std::int64_t finish_group_rows(Source* source, std::int64_t from, std::int64_t to) {
  CsvArena& arena = *source->arena;
  std::int64_t bytes = 0;
  for (std::int64_t g = from >> arena.shift(); from < to; ++g) {
    const std::int64_t end = std::min(to, (g + 1) << arena.shift());
    const std::int64_t rows = end - from;
    if (source->group_rows_left[static_cast<std::size_t>(g)].fetch_sub(rows, std::memory_order_acq_rel) == rows) {
      bytes += arena.finish_group(g);
    }
    from = end;
  }
  return bytes;
}

// Read once: the worker's rows [kept, row) go back to the system. Only
// whole pages go, so a step ends on a page's first row (a column's cells
// start on a page), except the worker's last: else the page that holds the
// step's end would be left out by this step and by the next one, and one
// page of every column would stay for every step.
void give_back_rows(Source* source, WorkerState& w, std::int64_t row) {
  if (source->arena != nullptr) {
    if (row <= w.kept) return;
    const std::int64_t bytes = finish_group_rows(source, w.kept, row);
    w.kept = row;
    source->given_back.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  const auto page_rows = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE)) / 8;
  const std::int64_t to = row >= w.end || page_rows < 1 ? row : row / page_rows * page_rows;
  if (to <= w.kept) return;
  std::int64_t bytes = 0;
  for (CsvColumn* c : source->given_columns) bytes += c->discard_rows(w.kept, to);
  w.kept = to;
  source->given_back.fetch_add(bytes, std::memory_order_relaxed);
}

// Read once: the rows go back by the groups of the table's arena when the
// source delivers every column of the table and all of its rows.
void use_arena(Source& source) {
  CsvTable& table = *source.read_once;
  CsvArena* arena = table.arena.get();
  if (arena == nullptr || arena->used_groups() < 1 || source.given_columns.size() != table.columns.size() ||
      source.first_row != 0 || source.end_row != table.rows) {
    return;
  }
  const auto groups = static_cast<std::size_t>(arena->used_groups());
  source.group_rows_left = std::make_unique<std::atomic<std::int64_t>[]>(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::int64_t first = static_cast<std::int64_t>(g) << arena->shift();
    source.group_rows_left[g] = std::min(arena->group_rows(), table.rows - first);
  }
  source.group_mask = arena->group_rows() - 1;
  source.arena = arena;
}

// Read once: the columns whose rows go back (the variables' and the role
// column's), by the arena's groups when they are all of the table's.
void give_columns_back(Source& source) {
  const CsvTable& table = *source.table;
  for (const auto& v : source.variables) {
    source.given_columns.push_back(&source.read_once->columns[static_cast<std::size_t>(v->node->index)]);
  }
  if (source.role != nullptr) {
    source.given_columns.push_back(&source.read_once->columns[static_cast<std::size_t>(source.role - table.columns.data())]);
  }
  std::sort(source.given_columns.begin(), source.given_columns.end());
  source.given_columns.erase(std::unique(source.given_columns.begin(), source.given_columns.end()),
                             source.given_columns.end());
  use_arena(source);
}

std::mutex g_sources_mutex;
std::vector<Source*> g_sources;  // open sources, newest last

std::int64_t source_row_count(DataSource* self) {
  const auto* source = static_cast<Source*>(self);
  return source->end_row - source->first_row;
}

// The end of the run of rows from `row` on (below `end`) that lie in one
// block of every interval column.
std::int64_t run_end_of(const Source& source, std::int64_t row, std::int64_t end) {
  for (const std::int64_t rows : source.block_rows) {
    if (rows > 0) end = std::min(end, (row / rows + 1) * rows);
  }
  return end;
}

// Per variable the rows of its column's blocks (0 for class variables).
void find_block_rows(Source& source) {
  source.block_rows.assign(source.variables.size(), 0);
  for (std::size_t i = 0; i < source.variables.size(); ++i) {
    const Variable& v = *source.variables[i];
    if (!v.is_class) source.block_rows[i] = v.column->block_rows();
  }
}

const void* source_next_block(DataSource* self, std::int64_t, std::int64_t received,
                              std::int32_t worker, std::int32_t* column_count,
                              std::int32_t* status, std::int64_t) {
  auto* source = static_cast<Source*>(self);
  auto finish = [&](std::int32_t s) -> const void* {
    if (status != nullptr) {
      *status = s;
    }
    return nullptr;
  };
  if (worker < 0 || worker >= source->workers || received < 0) {
    return finish(kEndOfRows);
  }
  WorkerState& w = source->state[static_cast<std::size_t>(worker)];
  const bool once = source->read_once != nullptr;
  if (once && w.first + received < w.kept) {
    return finish(kCannotDeliver);  // given back: each row is delivered once
  }
  if (received >= w.end - w.first) {
    if (once && w.kept < w.end) give_back_rows(source, w, w.end);
    return finish(kEndOfRows);
  }
  const std::int64_t r = w.first + received;
  // The reader is done with every row before this one.
  if (once && (source->arena != nullptr ? (r & source->group_mask) == 0 : r - w.kept >= kGiveBackRows)) {
    give_back_rows(source, w, r);
  }
  // The next row of a run steps every interval cell on by one; any other
  // row finds its cells in the columns and starts a run.
  const bool step = w.last >= 0 && r == w.last + 1 && r < w.run_end;
  if (!step) w.run_end = run_end_of(*source, r, w.end);
  w.last = r;
  DataCell* cell = w.cells.data();
  for (const auto& v : source->variables) {
    const CsvColumn& c = *v->column;
    if (!v->is_class) {
      const auto* value = step ? static_cast<const std::uint64_t*>(cell->value) + 1
                               : static_cast<const std::uint64_t*>(c.cell_address(r));
      cell->value = value;
      cell->level = -1;
      cell->missing = *value == CsvColumn::kMissingBits ? 1 : 0;
      __builtin_prefetch(value + 32);
    } else {
      // A missing class value is a level of its own (level 0): it carries
      // the missing value (a number, or blanks) and a clear flag.
      cell->level = v->levels.level_of(c, r);
      cell->value = c.numeric ? c.cell_address(r) : v->levels.entries[static_cast<std::size_t>(cell->level)].text;
      cell->missing = 0;
    }
    ++cell;
  }
  if (column_count != nullptr) {
    *column_count = static_cast<std::int32_t>(source->variables.size());
  }
  if (status != nullptr) {
    *status = 0;
  }
  return w.cells.data();
}

// A row's role from the role column: 0, 1 or 2 as written; any other
// value, or none, skips the row (-1). Without a role column every row
// trains.
std::int32_t source_row_role(DataSource* self, std::int64_t, std::int32_t worker) {
  const auto* source = static_cast<Source*>(self);
  if (source->role == nullptr) return 0;
  if (worker < 0 || worker >= source->workers) return kSkipRow;
  const std::int64_t r = source->state[static_cast<std::size_t>(worker)].last;
  if (r < 0 || source->role->is_missing(r)) return kSkipRow;
  const double role = source->role->number(r);
  return role == 0.0 || role == 1.0 || role == 2.0 ? static_cast<std::int32_t>(role) : kSkipRow;
}

// The place in the file of the row last delivered to the worker: a grid
// share's rows follow the rows of the ranks before it.
std::int64_t source_row_place(DataSource* self, std::int32_t worker) {
  const auto* source = static_cast<Source*>(self);
  if (worker < 0 || worker >= source->workers) return -1;
  const std::int64_t r = source->state[static_cast<std::size_t>(worker)].last;
  if (r < 0) return -1;
  return r + (source->share != nullptr ? source->share->first_row : 0);
}

void* source_open_view(DataSource* self, std::int32_t* status) {
  if (status != nullptr) {
    *status = 0;
  }
  return &static_cast<Source*>(self)->view;
}

void source_close(DataSource** self_ref) {
  if (self_ref == nullptr || *self_ref == nullptr) {
    return;
  }
  auto* source = static_cast<Source*>(*self_ref);
  {
    std::lock_guard<std::mutex> lock(g_sources_mutex);
    g_sources.erase(std::remove(g_sources.begin(), g_sources.end(), source), g_sources.end());
  }
  // The level records go with the source: the variables must not point at them.
  for (auto& v : source->variables) {
    v->node->level_record = nullptr;
  }
  delete source;
  *self_ref = nullptr;
}

// The component's first duties under the model's contract: the dictionary
// finalised, one effect of the role-0 variables, the model finalised.
GxStatus prepare_model(gx::LevelizationModel* model) {
  gx::VariableDictionary* dict = model->dictionary;
  if (dict == nullptr || dict->finalise(dict) != 0) {
    return GX_OUT_OF_MEMORY;
  }
  if (dict->role0_count > 0 &&
      model->add_effect(model, nullptr, 0, dict->role0_nodes, dict->role0_count, 0) == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  return model->finalise(model) == 0 ? GX_OK : GX_OUT_OF_MEMORY;
}

// Its next duty: every variable's level record, valid until the source
// closes, built on as many threads as the instance has workers.
GxStatus describe_variables(Source* source, gx::VariableDictionary* dict) {
  const CsvTable& table = *source->table;
  for (gx::VariableNode* node = dict->head; node != nullptr; node = node->next) {
    if (node->index < 0 || static_cast<std::size_t>(node->index) >= table.columns.size()) {
      return kCannotDeliver;
    }
    auto v = std::make_unique<Variable>();
    v->node = node;
    v->column = &table.columns[static_cast<std::size_t>(node->index)];
    v->is_class = node->level_kind == gx::LEVEL_KIND_CLASS;
    if (!v->is_class && !v->column->numeric) {
      return kCannotDeliver;
    }
    // A share's numeric class variable needs the whole file's numbers, else
    // its levels would be the share's alone.
    if (v->is_class && v->column->numeric && source->share != nullptr &&
        !source->share->numbers_agreed[static_cast<std::size_t>(node->index)]) {
      return kCannotDeliver;
    }
    source->variables.push_back(std::move(v));
  }
  // A share of the file's rows has the file's numbers and statistics.
  const DataShare* share = source->share.get();
  run_indexed(source->variables.size(), static_cast<std::size_t>(std::max(source->workers, 1)), [&](std::size_t i) {
    Variable& v = *source->variables[i];
    const auto column = static_cast<std::size_t>(v.node->index);
    if (v.is_class) {
      build_levels(*v.column, v.levels,
                   share != nullptr ? std::span<const std::uint64_t>(share->numbers[column])
                                    : std::span<const std::uint64_t>());
    } else if (share != nullptr) {
      std::copy(share->stats[column].begin(), share->stats[column].end(), v.stats.record.stats);
    } else {
      build_stats(*v.column, v.stats);
    }
  });
  for (auto& v : source->variables) {
    if (v->is_class) {
      v->node->level_record = &v->levels.record;
      v->node->formatted_width = v->levels.width;
    } else {
      v->node->level_record = &v->stats.record;
    }
  }
  return GX_OK;
}

DataSource* open_source(const void* request_bytes, GxStatus* status, std::unique_ptr<Source>& source) {
  auto fail = [&](GxStatus s) -> DataSource* {
    if (status != nullptr) {
      *status = s;
    }
    return nullptr;
  };
  const auto* request = static_cast<const DataSourceRequest*>(request_bytes);
  std::shared_ptr<const CsvTable> table = data_set();
  if (request == nullptr || request->levelization_model == nullptr ||
      (request->kind != DATA_REQUEST_KIND && request->kind != DATA_REQUEST_KIND_ALT) ||
      request->worker_count < 1 || request->worker_count > kMaxWorkers) {
    return fail(GX_NULL_ARGUMENT);
  }
  if (table == nullptr) {
    return fail(GX_COMPONENT_MISSING);
  }
  auto* model = static_cast<gx::LevelizationModel*>(request->levelization_model);
  if (const GxStatus s = prepare_model(model); s != GX_OK) {
    return fail(s);
  }
  source = std::make_unique<Source>();
  source->row_count = source_row_count;
  source->next_block = source_next_block;
  source->row_role = source_row_role;
  source->row_place = source_row_place;
  source->open_view = source_open_view;
  source->close = source_close;
  source->table = table;
  source->workers = request->worker_count;
  if (std::shared_ptr<CsvTable> once = data_set_read_once(); once != nullptr && once == table) {
    source->read_once = std::move(once);
  }
  // A grid process keeps its own share of the rows: the table holds the
  // whole file, or only that share with the whole file's facts.
  const GridPosition place = grid_position();
  source->first_row = 0;
  source->end_row = table->rows;
  if (std::shared_ptr<const DataShare> share = data_set_share(); share != nullptr) {
    std::int64_t first = 0, end = 0;
    if (place.rank >= 0 && place.size > 0) worker_rows(share->file_rows, place.rank, place.size, first, end);
    if (place.rank < 0 || share->first_row != first || end - first != table->rows ||
        share->numbers.size() != table->columns.size() || share->numbers_agreed.size() != table->columns.size() ||
        share->stats.size() != table->columns.size()) {
      return fail(kCannotDeliver);  // not this process's share
    }
    source->share = std::move(share);
  } else if (place.rank >= 0 && place.size > 0) {
    worker_rows(table->rows, place.rank, place.size, source->first_row, source->end_row);
  }
  // The role column must hold numbers.
  if (const std::int32_t role = data_set_role_column(); role >= 0) {
    if (static_cast<std::size_t>(role) >= table->columns.size() ||
        !table->columns[static_cast<std::size_t>(role)].numeric) {
      return fail(kCannotDeliver);
    }
    source->role = &table->columns[static_cast<std::size_t>(role)];
  }
  if (const GxStatus s = describe_variables(source.get(), model->dictionary); s != GX_OK) {
    for (auto& v : source->variables) {
      v->node->level_record = nullptr;
    }
    return fail(s);
  }
  if (source->read_once != nullptr) give_columns_back(*source);
  find_block_rows(*source);
  source->state.resize(static_cast<std::size_t>(source->workers));
  for (std::int32_t w = 0; w < source->workers; ++w) {
    WorkerState& state = source->state[static_cast<std::size_t>(w)];
    worker_rows(source->end_row - source->first_row, w, source->workers, state.first, state.end);
    state.first += source->first_row;
    state.end += source->first_row;
    state.kept = state.first;
    state.cells.assign(source->variables.size(), DataCell{});
    for (std::size_t i = 0; i < source->variables.size(); ++i) {
      state.cells[i].variable = source->variables[i]->node;
    }
  }
  if (status != nullptr) {
    *status = GX_OK;
  }
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  g_sources.push_back(source.get());
  return source.release();
}

// Memory that runs out while the source is made fails the open: the
// variables' level records it made are taken back from the dictionary.
DataSource* service_open(DataService*, const void* request_bytes, Journal*, GxStatus* status) {
  std::unique_ptr<Source> source;
  try {
    return open_source(request_bytes, status, source);
  } catch (const std::bad_alloc&) {
    note_out_of_memory();
    if (source != nullptr) {
      for (auto& v : source->variables) v->node->level_record = nullptr;
    }
    if (status != nullptr) *status = GX_OUT_OF_MEMORY;
    return nullptr;
  }
}

void release_service(void* self) {
  delete static_cast<DataService*>(self);
  --detail::counters().components;
}

}  // namespace

namespace detail {
void* make_data_service(Journal*) {
  auto* service = new DataService{};
  service->header = {nullptr, nullptr, release_service};
  service->open = service_open;
  return service;
}
}  // namespace detail

namespace {

// One variable as a description shows it.
DescribedVariable described(const gx::VariableNode& node, const CsvColumn& column,
                            const ColumnLevels* levels, const ColumnStats* stats) {
  DescribedVariable d;
  d.name = narrow(std::u16string_view(node.name, static_cast<std::size_t>(node.name_length)));
  d.role = node.type;
  d.level_kind = node.level_kind;
  d.data_type = node.data_type;
  d.missing = column.missing_count;
  d.non_finite = column.non_finite_count;
  if (levels != nullptr) {
    for (std::int32_t i = 0; i < levels->level_count(); ++i) {
      d.levels.push_back({std::string(levels->text(i)), levels->counts[static_cast<std::size_t>(i)]});
    }
  } else if (stats != nullptr) {
    std::copy(stats->record.stats, stats->record.stats + 4, d.stats);
  }
  return d;
}

}  // namespace

bool give_back_rows_as_read() {
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  if (g_sources.empty()) return false;
  Source& source = *g_sources.back();
  if (source.share != nullptr || source.table == nullptr) return false;
  if (source.read_once != nullptr) return true;
  // The program made the table and hands it over for good here.
  source.read_once = std::const_pointer_cast<CsvTable>(source.table);
  give_columns_back(source);
  for (WorkerState& w : source.state) {
    w.kept = w.first;
    w.last = -1;
    w.run_end = 0;
  }
  return true;
}

bool describe_open_source(SourceDescription& out) {
  std::lock_guard<std::mutex> lock(g_sources_mutex);
  if (g_sources.empty()) {
    return false;
  }
  const Source* source = g_sources.back();
  out = SourceDescription{};
  out.rows = source->end_row - source->first_row;
  out.workers = source->workers;
  out.read_once = source->read_once != nullptr;
  out.given_back = source->given_back.load(std::memory_order_relaxed);
  for (const WorkerState& w : source->state) {
    out.rows_per_worker.push_back(w.end - w.first);
  }
  for (const auto& v : source->variables) {
    out.variables.push_back(described(*v->node, *v->column, v->is_class ? &v->levels : nullptr,
                                      v->is_class ? nullptr : &v->stats));
  }
  return true;
}

bool describe_data_set(const gx::VariableNode* first, SourceDescription& out) {
  const std::shared_ptr<const CsvTable> table = data_set();
  if (table == nullptr) return false;
  out = SourceDescription{};
  out.rows = table->rows;
  for (const gx::VariableNode* node = first; node != nullptr; node = node->next) {
    if (node->index < 0 || static_cast<std::size_t>(node->index) >= table->columns.size()) {
      return false;
    }
    const CsvColumn& column = table->columns[static_cast<std::size_t>(node->index)];
    if (node->level_kind == gx::LEVEL_KIND_CLASS) {
      ColumnLevels levels;
      build_levels(column, levels);
      out.variables.push_back(described(*node, column, &levels, nullptr));
    } else {
      ColumnStats stats;
      build_stats(column, stats);
      out.variables.push_back(described(*node, column, nullptr, &stats));
    }
  }
  return true;
}

}  // namespace host
