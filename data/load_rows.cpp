#include "data/load_rows.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "platform/variable_node.h"
#include "rng/hash.h"
#include "rng/stream.h"

namespace gx {
namespace {

constexpr std::uint32_t kNotAVariable = 11;  // a column that is no variable of the model
constexpr std::int32_t kEndOfRows = -1;

// Where the columns of the model sit in the delivered rows.
struct ColumnMap {
  std::int32_t target = -1;
  std::int32_t partition = -1;
  std::int32_t weight = -1;
  std::int32_t* inputs = nullptr;  // per input; -1 until found
  std::int32_t last = -1;          // the largest position used
  // Per input 1 when it is packed as a number from a number cell (a
  // variable of numbers, or none): its missing test reads the value once.
  std::uint8_t* number_cells = nullptr;
  // Every input is packed as a number from a number cell: rows take the
  // short path (read_numbers, write_number_row, add_number_stats).
  bool all_numbers = false;
};

struct Loader {
  WorkerRecord* worker;
  ModelContext* model;
  EngineInstance* instance;
  const ModelParams& p;
  std::int32_t chains;  // chains per worker and role
  RowBlock** role_chains[3] = {};
  ColumnMap columns;
  PackedValue* values = nullptr;
  double* numbers = nullptr;  // the short path's values, per input
  RngStream* stream = nullptr;
  bool draws = false;
  // The source tells each row's place in the data: its role is drawn from
  // the place and the seed, and a training row keeps its place for the
  // folds, so that neither follows the workers or the grid.
  bool placed = false;
  std::int64_t place = -1;  // the place of the row at hand
  bool interval = false;
  // The worker's share of the rows (0: not known), and the rows it has
  // packed so far.
  std::int32_t share = 0;
  std::int64_t packed = 0;

  MemoryPool* work_pool() const { return worker->work_pool; }
  std::int32_t input_count() const { return p.input_count; }

  RowBlock**** role_table(int r) const {
    return r == 0 ? &model->training_blocks
                  : (r == 1 ? &model->validation_blocks : &model->test_blocks);
  }

  // The worker's statistics arrays, remade for this model.
  GxStatus reset_tallies() {
    MemoryPool* pool = work_pool();
    pool_release(pool, worker->input_stats);
    pool_release(pool, worker->input_has_missing);
    worker->input_stats = nullptr;
    worker->input_has_missing = nullptr;
    worker->load_input_count = 0;
    std::memset(worker->load_counts, 0, sizeof worker->load_counts);
    std::memset(worker->load_weights, 0, sizeof worker->load_weights);
    const auto n = static_cast<std::size_t>(input_count());
    worker->input_stats = static_cast<double*>(pool->alloc(pool, 4 * n * sizeof(double), 0));
    worker->input_has_missing = static_cast<std::uint8_t*>(pool->alloc(pool, n, ALLOC_ZERO));
    if (worker->input_stats == nullptr || worker->input_has_missing == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    worker->load_input_count = input_count();
    for (std::size_t i = 0; i < n; ++i) {
      double* s = worker->input_stats + 4 * i;
      s[0] = s[1] = kMissing;
      s[2] = s[3] = 0.0;
    }
    return GX_OK;
  }

  // The worker's share of the rows: the data source deals its rows over the
  // workers, so a worker's share is its rows over the workers, rounded up;
  // 0 where that is the model's capacity or more.
  std::int32_t share_rows() const {
    DataSource* source = instance->data_source;
    const std::int64_t workers = std::max<std::int64_t>(instance->worker_count, 1);
    if (source == nullptr || source->row_count == nullptr) return 0;
    const std::int64_t rows = source->row_count(source);
    if (rows < 0 || rows > std::int64_t{1} << 40) return 0;
    const std::int64_t share = std::max<std::int64_t>((rows + workers - 1) / workers, 1);
    return share < kMaxRowsPerBlock ? static_cast<std::int32_t>(share) : 0;
  }

  // Setup: one chain array per role, each chain with an empty block of each
  // kind. Where the rows are few, a block of the model's capacity would
  // leave most of itself unused (per input, role, level and kind): a
  // chain's first block holds its part of the worker's share, and the
  // links after it what is left of the share (next_block).
  GxStatus make_chains() {
    share = share_rows();
    const std::int32_t first_rows = share > 0 ? (share + chains - 1) / chains : 0;
    for (int r = 0; r < 3; ++r) {
      RowBlock*** table = *role_table(r);
      if (table == nullptr) continue;
      RowBlock** array = alloc_chain_array(worker, chains);
      if (array == nullptr) return GX_OUT_OF_MEMORY;
      table[worker->index] = array;  // the model owns it from here on
      role_chains[r] = array;
      for (std::int32_t k = 0; k < chains; ++k) {
        array[k] = alloc_row_block(worker, model, BLOCK_WITHOUT_MISSING, first_rows);
        if (array[k] == nullptr) return GX_OUT_OF_MEMORY;
        array[chains + k] = alloc_row_block(worker, model, BLOCK_WITH_MISSING, first_rows);
        if (array[chains + k] == nullptr) return GX_OUT_OF_MEMORY;
      }
    }
    return GX_OK;
  }

  GxStatus open_stream() {
    draws = draws_roles(model);
    const DataSource* source = instance->data_source;
    placed = source != nullptr && source->row_place != nullptr;
    stream->seed_value = role_stream_seed(p.seed, instance->params.grid_rank,
                                          instance->worker_count, worker->index);
    if (rng_stream_open(stream) != 0 && draws) {
      return stream->status != GX_OK ? stream->status : GX_OUT_OF_MEMORY;
    }
    return GX_OK;
  }

  // The input of a cell's variable: the first input of its index not yet
  // matched, found among the inputs in the order of their indexes (`order`,
  // ties by position); -1 for none.
  std::int32_t input_of(const std::int32_t* order, std::int32_t index) const {
    const std::int32_t n = input_count();
    const std::int32_t* ids = p.input_ids;
    const std::int32_t* at =
        std::lower_bound(order, order + n, index, [ids](std::int32_t i, std::int32_t id) { return ids[i] < id; });
    for (; at != order + n && ids[*at] == index; ++at) {
      if (columns.inputs[*at] < 0) return *at;
    }
    return -1;
  }

  // Matches the first row's cells once; the positions serve every row.
  GxStatus match_columns(const DataCell* cells, std::int32_t count) {
    const std::int32_t n = input_count();
    std::fill(columns.inputs, columns.inputs + n, -1);
    // Each cell finds its input by a search: a row of many inputs costs
    // their count times its logarithm, not its square.
    std::int32_t* order = pool_array<std::int32_t>(work_pool(), static_cast<std::uint64_t>(n), 0);
    if (order == nullptr) return GX_OUT_OF_MEMORY;
    for (std::int32_t i = 0; i < n; ++i) order[i] = i;
    const std::int32_t* ids = p.input_ids;
    std::sort(order, order + n,
              [ids](std::int32_t a, std::int32_t b) { return ids[a] != ids[b] ? ids[a] < ids[b] : a < b; });
    const std::int32_t target = p.target_index;
    const VariableNode* part = model->partition_node;
    const VariableNode* freq = instance->frequency_variable;
    for (std::int32_t c = 0; c < count; ++c) {
      const auto* v = static_cast<const VariableNode*>(cells[c].variable);
      if (v == nullptr || v->type == kNotAVariable) continue;
      if (columns.target < 0 && v->index == target) {
        columns.target = c;
      } else if (part != nullptr && columns.partition < 0 && v->index == part->index) {
        columns.partition = c;
      } else if (freq != nullptr && columns.weight < 0 && v->index == freq->index) {
        columns.weight = c;
      } else if (const std::int32_t i = input_of(order, v->index); i >= 0) {
        columns.inputs[i] = c;
      }
    }
    pool_release(work_pool(), order);
    columns.all_numbers = true;
    for (std::int32_t i = 0; i < n; ++i) {
      if (columns.inputs[i] < 0) return ST_INPUT_COLUMN_MISSING;
      columns.last = std::max(columns.last, columns.inputs[i]);
      const auto* v = static_cast<const VariableNode*>(cells[columns.inputs[i]].variable);
      columns.number_cells[i] = model->input_storage[i] == STORAGE_DOUBLE &&
                                (v == nullptr || v->data_type == COLUMN_TYPE_DOUBLE);
      columns.all_numbers = columns.all_numbers && columns.number_cells[i] != 0;
    }
    if (columns.target < 0 || (part != nullptr && columns.partition < 0)) {
      return ST_TARGET_COLUMN_MISSING;
    }
    if (freq != nullptr && columns.weight < 0) return ST_WEIGHT_COLUMN_MISSING;
    columns.last = std::max({columns.last, columns.target, columns.partition, columns.weight});
    return GX_OK;
  }

  static double number_of(const DataCell& cell) {
    double v = kMissing;
    if (cell.value != nullptr) std::memcpy(&v, cell.value, sizeof v);
    return v;
  }

  // The role of a row; ROLE_SKIP when it is not loaded. Sets `bad` for a
  // partition level outside the variable's levels.
  std::int32_t role_of(const DataCell* cells, bool& bad) {
    std::int32_t r = ROLE_TRAINING;
    if (p.role_source != 0) {
      DataSource* source = instance->data_source;
      r = source->row_role != nullptr ? source->row_role(source, 0, worker->index) : -1;
      if (r < 0 || r > 2) return ROLE_SKIP;
    } else if (columns.partition >= 0) {
      const std::int32_t level = cells[columns.partition].level;
      if (level < 0) return ROLE_SKIP;
      if (level >= model->partition_level_count) {
        bad = true;
        return ROLE_SKIP;
      }
      const std::int32_t* named = model->partition_levels;
      r = level == named[0] ? ROLE_TRAINING
                            : (level == named[1] ? ROLE_VALIDATION
                                                 : (level == named[2] ? ROLE_TEST : ROLE_VALIDATION));
    } else if (draws) {
      const double u = placed ? keyed_uniform(static_cast<std::uint32_t>(p.seed), kDrawDataRole,
                                              static_cast<std::uint64_t>(place))
                              : stream->slots.uniform(stream);
      r = role_for_draw(u, p.validation_fraction, p.test_fraction);
    }
    return role_chains[r] != nullptr ? r : ROLE_SKIP;
  }

  // A training row's place beside its values; the block's column of places
  // is made with its first row.
  GxStatus keep_place(RowBlock* block) {
    if (block->row_places == nullptr) {
      block->row_places = pool_array<std::int64_t>(block->pool, std::max(block->capacity, 1), 0);
      if (block->row_places == nullptr) return GX_OUT_OF_MEMORY;
    }
    block->row_places[block->row_count] = place;
    return GX_OK;
  }

  // The next block of a full one: linked after it, made current.
  GxStatus next_block(RowBlock*& current) {
    const std::int64_t left = share - packed;
    const std::int32_t rows = share > 0 && left > 0 ? static_cast<std::int32_t>(left) : 0;
    RowBlock* fresh = alloc_row_block(worker, model, current->missing_kind, rows);
    if (fresh == nullptr) return GX_OUT_OF_MEMORY;
    current->next = fresh;
    fresh->prev = current;
    reset_row_block_cursors(fresh);
    current = fresh;
    return GX_OK;
  }

  // A number cell's value as packed; true when it is missing. This is
  // cell_is_missing of a number cell with the value read once: flagged,
  // absent or any NaN (the missing values among them) is missing, and
  // packs as the missing value.
  static bool read_number_cell(const DataCell& cell, double& out) {
    double v = kMissing;
    const bool missing = cell.missing != 0 || cell.value == nullptr ||
                         (std::memcpy(&v, cell.value, sizeof v), v != v);
    out = missing ? kMissing : v;
    return missing;
  }

  // The inputs of a row into `values`; sets `has_missing` when one is
  // missing.
  GxStatus read_values(const DataCell* cells, bool& has_missing) {
    const std::int32_t n = input_count();
    for (std::int32_t i = 0; i < n; ++i) {
      const DataCell& cell = cells[columns.inputs[i]];
      PackedValue& out = values[i];
      if (columns.number_cells[i] != 0) {
        const bool missing = read_number_cell(cell, out.number);
        out.missing = missing ? 1 : 0;
        out.level = -1;
        if (missing) worker->input_has_missing[i] = 1;
        has_missing = has_missing || missing;
        continue;
      }
      out.missing = static_cast<std::uint8_t>(cell_is_missing(cell) != 0);
      if (model->input_storage[i] == STORAGE_DOUBLE) {
        out.number = out.missing != 0 ? kMissing : number_of(cell);
        out.level = -1;
        if (out.missing != 0) worker->input_has_missing[i] = 1;
      } else {
        out.number = 0.0;
        out.level = cell.level;
        if (out.missing == 0 && (cell.level < 0 || cell.level >= model->input_levels[i] - 1)) {
          return ST_BAD_LEVEL_INDEX;
        }
        if (out.missing != 0 && cell.missing == 0) worker->input_has_missing[i] = 1;
      }
      has_missing = has_missing || out.missing != 0;
    }
    return GX_OK;
  }

  // The short path's inputs: every one a number cell packed as a number.
  // True when one is missing.
  bool read_numbers(const DataCell* cells) {
    const std::int32_t n = input_count();
    const std::int32_t* at = columns.inputs;
    bool any = false;
    for (std::int32_t i = 0; i < n; ++i) {
      if (read_number_cell(cells[at[i]], numbers[i])) {
        worker->input_has_missing[i] = 1;
        any = true;
      }
    }
    return any;
  }

  // A packed value of interval input i into the worker's statistics:
  // smallest, largest, sum and sum of squares.
  void add_to_stats(std::int32_t i, double x) {
    double* s = worker->input_stats + 4 * static_cast<std::int64_t>(i);
    if (is_missing(s[0]) || s[0] > x) s[0] = x;
    if (is_missing(s[1]) || s[1] < x) s[1] = x;
    s[2] += x;
    s[3] += x * x;
  }

  // The short path's statistics: every input is an interval input, and a
  // missing one holds a NaN.
  void add_number_stats() {
    const std::int32_t n = input_count();
    for (std::int32_t i = 0; i < n; ++i) {
      if (numbers[i] == numbers[i]) add_to_stats(i, numbers[i]);
    }
  }

  GxStatus take_row(const DataCell* cells) {
    if (placed) {
      DataSource* source = instance->data_source;
      place = source->row_place(source, worker->index);
      if (place < 0) return GX_NULL_ARGUMENT;  // a source that cannot tell where a row lies
    }
    bool bad = false;
    const std::int32_t r = role_of(cells, bad);
    if (bad) return ST_BAD_LEVEL_INDEX;
    if (r == ROLE_SKIP) return GX_OK;
    std::int64_t* counts = worker->load_counts;
    double* weights = worker->load_weights;
    bool has_missing = false;
    bool keep = true;
    // Weight.
    double w = 1.0;
    if (columns.weight >= 0) {
      const DataCell& cell = cells[columns.weight];
      const bool missing = cell_is_missing(cell) != 0;
      w = number_of(cell);
      if (missing || !(w > 0.0)) {
        ++counts[7 + r];
        w = 1.0;
        keep = false;
        has_missing = has_missing || missing;
      }
    }
    // Inputs.
    if (columns.all_numbers) {
      has_missing = read_numbers(cells) || has_missing;
    } else if (const GxStatus s = read_values(cells, has_missing); s != GX_OK) {
      return s;
    }
    // Target.
    const DataCell& target = cells[columns.target];
    std::int32_t chain = 0;
    double target_value = 0.0;
    if (cell_is_missing(target) != 0) {
      ++counts[4 + r];
      weights[3 + r] += w;
      has_missing = true;
    } else if (interval) {
      chain = 1;
      target_value = number_of(target);
    } else {
      chain = target.level;
      if (chain < 0 || chain >= chains) return ST_BAD_LEVEL_INDEX;
    }
    if (has_missing) {
      ++counts[3];
      if (instance_option_bit(instance, 0) != 0) keep = false;
    }
    if (!keep) return GX_OK;
    // Pack.
    weights[r] += w;
    ++counts[r];
    RowBlock*& current = role_chains[r][has_missing ? chains + chain : chain];
    if (current->row_count >= current->capacity) {
      if (const GxStatus s = next_block(current); s != GX_OK) return s;
    }
    if (placed && r == ROLE_TRAINING) {
      if (const GxStatus s = keep_place(current); s != GX_OK) return s;
    }
    ++packed;
    const std::int32_t n = input_count();
    if (columns.all_numbers) {
      write_number_row(current, w, interval, target_value,
                       std::span<const double>(numbers, static_cast<std::size_t>(n)));
      add_number_stats();
      return GX_OK;
    }
    write_row(current, std::span<const std::uint32_t>(model->input_storage, static_cast<std::size_t>(n)),
              w, interval, target_value, std::span<const PackedValue>(values, static_cast<std::size_t>(n)));
    for (std::int32_t i = 0; i < n; ++i) {
      if (model->input_storage[i] == STORAGE_DOUBLE && values[i].missing == 0) add_to_stats(i, values[i].number);
    }
    return GX_OK;
  }

  GxStatus read_rows() {
    DataSource* source = instance->data_source;
    if (source == nullptr || source->next_block == nullptr) return GX_OK;
    bool matched = false;
    for (std::int64_t received = 0;; ++received) {
      std::int32_t count = 0;
      std::int32_t status = 0;
      const void* row = source->next_block(source, 0, received, worker->index, &count, &status, 0);
      if (row == nullptr || status == kEndOfRows) break;
      const auto* cells = static_cast<const DataCell*>(row);
      if (!matched) {
        if (const GxStatus s = match_columns(cells, count); s != GX_OK) return s;
        matched = true;
      }
      if (count <= columns.last) return ST_INPUT_COLUMN_MISSING;  // a row shorter than the first
      if (const GxStatus s = take_row(cells); s != GX_OK) return s;
    }
    return GX_OK;
  }

  static RowBlock* first_of(RowBlock* block) {
    while (block != nullptr && block->prev != nullptr) block = block->prev;
    return block;
  }

  // End of the rows: the blocks with missing follow those without.
  void close_chains() {
    const bool any_missing = worker->load_counts[3] != 0;
    for (int r = 0; r < 3; ++r) {
      RowBlock** array = role_chains[r];
      if (array == nullptr) continue;
      for (std::int32_t k = 0; k < chains; ++k) {
        RowBlock* current = array[k];
        RowBlock* with_missing = first_of(array[chains + k]);
        array[chains + k] = nullptr;
        const bool several = with_missing != nullptr && with_missing->next != nullptr;
        if (!any_missing || (!several && with_missing != nullptr && with_missing->row_count == 0)) {
          free_block_list(worker, with_missing);
        } else if (with_missing != nullptr) {
          current->next = with_missing;
          with_missing->prev = current;
        }
        array[k] = first_of(current);
      }
    }
  }

  GxStatus run() {
    if (GxStatus s = reset_tallies(); s != GX_OK) return s;
    if (GxStatus s = open_stream(); s != GX_OK) return s;
    if (GxStatus s = make_chains(); s != GX_OK) return s;
    if (GxStatus s = read_rows(); s != GX_OK) return s;
    close_chains();
    return GX_OK;
  }
};

}  // namespace

bool draws_roles(const ModelContext* model) {
  return model->params.role_source == 0 && model->partition_node == nullptr &&
         (model->validation_blocks != nullptr || model->test_blocks != nullptr);
}

GxStatus load_rows_task(WorkerRecord* worker, void* context) {
  auto* model = static_cast<ModelContext*>(context);
  const ModelParams& p = model->params;
  MemoryPool* pool = worker->work_pool;
  const auto n = static_cast<std::size_t>(p.input_count);
  Loader loader{worker, model, model->instance, p, model->chains_per_worker};
  loader.interval = model->instance->params.interval_target != 0;
  loader.columns.inputs =
      static_cast<std::int32_t*>(pool->alloc(pool, n * sizeof(std::int32_t), 0));
  loader.columns.number_cells = static_cast<std::uint8_t*>(pool->alloc(pool, n, ALLOC_ZERO));
  loader.values = static_cast<PackedValue*>(pool->alloc(pool, n * sizeof(PackedValue), ALLOC_ZERO));
  loader.numbers = static_cast<double*>(pool->alloc(pool, n * sizeof(double), ALLOC_ZERO));
  loader.stream = static_cast<RngStream*>(pool->alloc(pool, sizeof(RngStream), ALLOC_ZERO));
  GxStatus status = GX_OUT_OF_MEMORY;
  if (loader.columns.inputs != nullptr && loader.columns.number_cells != nullptr &&
      loader.values != nullptr && loader.numbers != nullptr && loader.stream != nullptr) {
    status = loader.run();
  }
  for (void* block : {static_cast<void*>(loader.columns.inputs),
                      static_cast<void*>(loader.columns.number_cells),
                      static_cast<void*>(loader.values), static_cast<void*>(loader.numbers),
                      static_cast<void*>(loader.stream)}) {
    pool_release(pool, block);
  }
  return status;
}

}  // namespace gx
