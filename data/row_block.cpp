/*
 * Builds, fills, views and frees the column-packed blocks that hold a model's rows. A block is
 * made with its cursors at the column starts; each written row then stores one value per column at
 * the cursors, moves them on and ends by stepping the shared bit positions and the row count.
 * Readers use a view made from the same storage code and missing kind that chose the layout.
 * Blocks are linked into lists, lists hang in a worker's chain array, and the role tables gather
 * those arrays, so freeing runs from the table down to the blocks.
 */
#include "data/row_block.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "platform/variable_node.h"

namespace gx {
namespace {

// Frees an array of `count` arrays and the outer array.
template <typename T>
void free_per_tree(MemoryPool* pool, T** arrays, std::int32_t count) {
  if (arrays == nullptr) {
    return;
  }
  for (std::int32_t t = 0; t < count; ++t) {
    pool_release(pool, arrays[t]);
  }
  pool->free(pool, arrays);
}

// Makes `count` zero-filled per-tree columns of `bytes` each; false when out
// of memory (what was made stays in the outer array for the caller to free).
template <typename T>
bool alloc_per_tree(MemoryPool* pool, T*** out, std::int32_t count, std::int32_t capacity) {
  *out = pool_array<T*>(pool, static_cast<std::uint64_t>(count), ALLOC_ZERO);
  if (*out == nullptr) {
    return false;
  }
  for (std::int32_t t = 0; t < count; ++t) {
    (*out)[t] = pool_array<T>(pool, static_cast<std::uint64_t>(capacity), ALLOC_ZERO);
    // The outer array is zero-filled, so after a failure here the entries from t on are null, not
    // stray pointers, when free_per_tree walks the full count.
    if ((*out)[t] == nullptr) {
      return false;
    }
  }
  return true;
}

bool has_interval_target(const ModelContext* model) {
  return model->instance != nullptr && model->instance->params.interval_target != 0;
}

// This decides whether a block gets a weights array; the row writer later tests the array itself,
// not the model.
bool has_weights(const ModelContext* model) {
  return model->instance != nullptr && model->instance->frequency_variable != nullptr;
}

// The storage code of value column c of a block (the target column of an
// interval target is a double column).
std::uint32_t column_code(const ModelContext* model, bool target_column, std::int32_t c) {
  if (target_column) {
    if (c == 0) {
      return STORAGE_DOUBLE;
    }
    // The target takes column 0, so the inputs sit one place further on: column 3 reads
    // input_storage[2].
    --c;
  }
  return model->input_storage[c];
}

// Two passes over the columns: the first checks the codes and adds up the sizes, the second cuts
// one allocation into columns in the same order. With 1063 rows and no missing, a double column
// takes 8504 bytes and a two-level column 133, padded to 136; the total is 8640 and the columns
// start at offsets 0 and 8504. After false, the caller frees what was made.
bool make_value_columns(RowBlock* block, const ModelContext* model, bool target_column) {
  MemoryPool* pool = block->pool;
  const std::int32_t columns = block->column_count;
  // Starts and cursors share this allocation, so cursors must not be freed on its own. The zero
  // fill leaves column_starts[0] null until the data exists, which free_row_block relies on.
  block->column_starts = pool_array<std::uint8_t*>(pool, 2 * static_cast<std::uint64_t>(columns),
                                                   ALLOC_ZERO);
  if (block->column_starts == nullptr) {
    return false;
  }
  block->cursors = block->column_starts + columns;
  std::uint64_t total = 0;
  for (std::int32_t c = 0; c < columns; ++c) {
    const ColumnFormat format =
        column_format(column_code(model, target_column, c), block->missing_kind);
    const std::uint64_t bytes = column_bytes(format, block->capacity);
    if (bytes == 0) {
      return false;  // not a storage code
    }
    total += bytes;  // at most 2^31 columns of 2^27 bytes: no overflow
  }
  auto* data = pool_array<std::uint8_t>(pool, total, 0);
  if (data == nullptr) {
    return false;
  }
  std::uint64_t offset = 0;
  for (std::int32_t c = 0; c < columns; ++c) {
    const ColumnFormat format =
        column_format(column_code(model, target_column, c), block->missing_kind);
    block->column_starts[c] = data + offset;
    // A packed column's rows are written into its bytes; the others are
    // written whole, and a block's bytes are touched only by its rows (a
    // block that gets none takes no memory).
    if (format == ColumnFormat::Bits1 || format == ColumnFormat::Bits2) data[offset] = 0;
    // Sizes are multiples of 8, so each column starts at a multiple of 8 from the start of the
    // data. Both passes must use the same formats and capacity, or the columns would overrun the
    // total.
    offset += column_bytes(format, block->capacity);
  }
  return true;
}

}  // namespace

RowBlock* alloc_row_block(WorkerRecord* worker, const ModelContext* model,
                          std::uint8_t missing_kind, std::int32_t most_rows) {
  std::int32_t capacity = block_capacity_for(model->params.rows_per_block);
  // A refused capacity of 0 stays 0 here and fails the check below; a default of 1063 with
  // most_rows 100 gives 100.
  if (most_rows > 0) capacity = std::min(capacity, most_rows);
  const std::int32_t inputs = model->params.input_count;
  const bool target_column = has_interval_target(model);
  // The last condition guards column_count, which is inputs + 1 with an interval target and would
  // overflow at the largest 32-bit count.
  if (capacity < 1 || inputs < 1 || model->tree_count < 0 || model->input_storage == nullptr ||
      (target_column && inputs == std::numeric_limits<std::int32_t>::max())) {
    return nullptr;
  }
  MemoryPool* pool = worker->block_pool;
  auto* block = pool_array<RowBlock>(pool, 1, ALLOC_ZERO);
  if (block == nullptr) {
    return nullptr;
  }
  // The pool and the counts are set before the first array is made, because free_row_block reads
  // them when a later step fails. Fields not reached by then are null from the zero fill.
  block->pool = pool;
  block->missing_kind = missing_kind != 0 ? BLOCK_WITH_MISSING : BLOCK_WITHOUT_MISSING;
  block->capacity = capacity;
  block->column_count = inputs + (target_column ? 1 : 0);
  block->tree_count = model->tree_count;
  block->worker = worker->index;

  bool ok = true;
  if (has_weights(model)) {
    block->weights = pool_array<double>(pool, static_cast<std::uint64_t>(capacity), 0);
    ok = block->weights != nullptr;
  }
  // Without trees both per-tree arrays stay null, which free_per_tree accepts.
  if (ok && block->tree_count > 0) {
    ok = alloc_per_tree(pool, &block->node_ids, block->tree_count, capacity) &&
         alloc_per_tree(pool, &block->branches, block->tree_count, capacity);
  }
  ok = ok && make_value_columns(block, model, target_column);
  if (!ok) {
    free_row_block(worker, block);
    return nullptr;
  }
  // Until this call the cursors are null; no row may be written before it.
  reset_row_block_cursors(block);
  return block;
}

void reset_row_block_cursors(RowBlock* block) {
  for (std::int32_t c = 0; c < block->column_count; ++c) {
    block->cursors[c] = block->column_starts[c];
  }
  block->weight_cursor = block->weights;
  // The bit positions must go back together with the cursors: they tell which bits of the byte
  // under a packed column's cursor belong to the next row. row_count is not reset here.
  block->bit_position = 0;
  block->pair_position = 0;
}

std::int32_t cell_is_missing(const DataCell& cell) {
  if (cell.missing != 0) {
    return 1;
  }
  const auto* variable = static_cast<const VariableNode*>(cell.variable);
  // A cell without a variable is judged as a number.
  if (variable == nullptr || variable->data_type == COLUMN_TYPE_DOUBLE) {
    if (cell.value == nullptr) {
      return 1;
    }
    double v;
    // The value is copied out because the untyped pointer promises neither a double's type nor its
    // alignment.
    std::memcpy(&v, cell.value, sizeof v);
    return (is_missing(v) || std::isnan(v)) ? 1 : 0;
  }
  if (cell.level < 0 || cell.value == nullptr) {
    return 1;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(cell.value);
  if (variable->data_type == COLUMN_TYPE_CHAR16) {
    // The width is in bytes, so a width of 8 is four 16-bit units. With no whole unit the loop
    // does not run and the cell counts as missing.
    const std::uint64_t units = variable->width / 2;
    for (std::uint64_t i = 0; i < units; ++i) {
      char16_t unit;
      std::memcpy(&unit, bytes + 2 * i, sizeof unit);
      if (unit != u' ') {
        return 0;
      }
    }
    return 1;
  }
  // One byte that is not a blank settles it; a width of 0 falls through to missing.
  for (std::uint64_t i = 0; i < variable->width; ++i) {
    if (bytes[i] != 0x20u) {
      return 0;
    }
  }
  return 1;
}

void free_row_block(WorkerRecord* /*worker*/, RowBlock* block) {
  if (block == nullptr) {
    return;
  }
  MemoryPool* pool = block->pool;
  if (block->bin_columns != nullptr) {
    for (std::int32_t c = 0; c < block->column_count; ++c) {
      // The columns with codes share one allocation, which begins at the first entry that is not
      // null. Only that one is freed; the later entries point inside it.
      if (block->bin_columns[c] != nullptr) {
        pool->free(pool, block->bin_columns[c]);  // the shared allocation
        break;
      }
    }
    pool->free(pool, block->bin_columns);
  }
  free_per_tree(pool, block->node_ids, block->tree_count);
  free_per_tree(pool, block->saved_node_ids, block->tree_count);
  if (block->fold_arrays != nullptr) {
    for (std::int32_t t = 0; t < block->tree_count; ++t) {
      pool_release(pool, block->fold_arrays[t].fold);
      pool_release(pool, block->fold_arrays[t].train_weight);
      pool_release(pool, block->fold_arrays[t].holdout_weight);
    }
    pool->free(pool, block->fold_arrays);
  }
  free_per_tree(pool, block->branches, block->tree_count);
  free_per_tree(pool, block->saved_branches, block->tree_count);
  if (block->column_starts != nullptr) {
    // Column 0 starts at offset 0, so its pointer is the allocation behind all the value columns.
    // The cursors cannot be used for this, since they have moved on with the rows.
    pool_release(pool, block->column_starts[0]);
    pool->free(pool, block->column_starts);
  }
  pool_release(pool, block->weights);
  pool_release(pool, block->fold_column);
  pool_release(pool, block->previous_fold_column);
  pool_release(pool, block->row_places);
  // The block goes last, because the steps above still read its fields.
  pool->free(pool, block);
}

RowBlock** alloc_chain_array(WorkerRecord* worker, std::int32_t chain_count) {
  if (chain_count < 1) {
    return nullptr;
  }
  // The zero fill lets free_chain_array pass over entries that never got a block.
  return pool_array<RowBlock*>(worker->block_pool, 2 * static_cast<std::uint64_t>(chain_count),
                               ALLOC_ZERO);
}

void free_block_list(WorkerRecord* worker, RowBlock* block) {
  if (block == nullptr) {
    return;
  }
  while (block->prev != nullptr) {
    block = block->prev;
  }
  while (block != nullptr) {
    // The link is read before the block that holds it is freed.
    RowBlock* next = block->next;
    free_row_block(worker, block);
    block = next;
  }
}

void free_chain_array(WorkerRecord* worker, RowBlock** chains, std::int32_t chain_count) {
  if (chains == nullptr) {
    return;
  }
  // The index is 64-bit because twice a large 32-bit count would overflow. No two entries may lead
  // to the same list: free_block_list goes back to the first block and frees the whole list, so
  // the second entry would free it again.
  for (std::int64_t k = 0; k < 2 * static_cast<std::int64_t>(chain_count); ++k) {
    free_block_list(worker, chains[k]);
    chains[k] = nullptr;
  }
  worker->block_pool->free(worker->block_pool, chains);
}

void free_role_blocks(EngineInstance* instance, RowBlock**** role, std::int32_t chain_count) {
  if (*role == nullptr) {
    return;
  }
  // The chain arrays go back to each worker's block pool first, since the table that holds their
  // addresses is freed to the instance pool afterwards.
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    free_chain_array(&instance->workers[w], (*role)[w], chain_count);
  }
  instance->pool->free(instance->pool, *role);
  *role = nullptr;
}

namespace {

// Stores a value at a column's cursor and returns the advanced cursor. The
// cursor is kept in a local: byte stores may alias any memory, so a cursor
// read back from the block after each store would be reloaded every time.
template <typename T>
std::uint8_t* put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

// The first index is the missing kind, the second the storage code, so the columns must follow the
// code order. Code 6, four levels, gives Bits2 in the first row and Byte in the second. Being
// built at compile time, the table spares the writer a column_format call per value.
constexpr ColumnFormat kFormats[2][kStorageCodeCount] = {
    {column_format(0, 0), column_format(1, 0), column_format(2, 0), column_format(3, 0),
     column_format(4, 0), column_format(5, 0), column_format(6, 0), column_format(7, 0)},
    {column_format(0, 1), column_format(1, 1), column_format(2, 1), column_format(3, 1),
     column_format(4, 1), column_format(5, 1), column_format(6, 1), column_format(7, 1)},
};

// A row's weight and target; the cursors of its inputs.
std::uint8_t** start_row(RowBlock* block, double weight, bool has_target_column, double target) {
  if (block->weights != nullptr) {
    *block->weight_cursor++ = weight;
  }
  std::uint8_t** cursor = block->cursors;
  // The flag must agree with how the block was made. If it did not, every input would land one
  // column off.
  if (has_target_column) {
    *cursor = put(*cursor, target);
    ++cursor;
  }
  return cursor;
}

// The row is written: the bit and pair places of the packed level columns
// move on with it.
void end_row(RowBlock* block) {
  // Both places step for each row, whatever columns the block has: after five rows the bit is 5
  // and the pair is 10 & 7 = 2, the second pair of the second byte.
  block->bit_position = static_cast<std::uint8_t>((block->bit_position + 1) & 7);
  block->pair_position = static_cast<std::uint8_t>((block->pair_position + 2) & 7);
  ++block->row_count;
}

}  // namespace

void write_row(RowBlock* block, std::span<const std::uint32_t> storage, double weight,
               bool has_target_column, double target, std::span<const PackedValue> inputs) {
  std::uint8_t** cursor = start_row(block, weight, has_target_column, target);
  // All packed columns of a row share these places, so they are read once and moved only by
  // end_row, after the last input.
  const std::uint8_t bit = block->bit_position;
  const std::uint8_t pair = block->pair_position;
  const ColumnFormat* formats = kFormats[block->missing_kind != 0 ? 1 : 0];
  const std::size_t count = inputs.size();
  for (std::size_t i = 0; i < count; ++i) {
    const PackedValue in = inputs[i];
    const std::uint32_t code = storage[i];
    const auto level = static_cast<std::uint32_t>(in.level);
    std::uint8_t* at = cursor[i];
    // A code beyond the table is caught before the lookup. Storage needs at least as many entries
    // as inputs, as it is indexed by the same i.
    switch (code < kStorageCodeCount ? formats[code] : ColumnFormat::Invalid) {
      case ColumnFormat::Double: {
        double v = in.number;
        // A number that already carries a missing pattern keeps it, so different kinds of missing
        // stay apart.
        if (in.missing != 0 && !is_missing(v)) {
          v = kMissing;
        }
        at = put(at, v);
        break;
      }
      case ColumnFormat::Int32: at = put(at, in.missing != 0 ? -1 : in.level); break;
      // This code is chosen for at most 65534 levels, so the highest index, 65533, stays clear of
      // the missing code 0xFFFF. Byte works the same way, with 253 below 0xFF.
      case ColumnFormat::Uint16:
        at = put(at, in.missing != 0 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(level));
        break;
      case ColumnFormat::Byte:
        at = put(at, in.missing != 0 ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(level));
        break;
      // This layout has no missing code and the flag is not looked at, so a row with a missing
      // input belongs in a block with missing, where the column is Bits2.
      case ColumnFormat::Bits1:
        *at = static_cast<std::uint8_t>((*at & ~(1u << bit)) | ((level & 1u) << bit));
        // The cursor stays on the byte until its eighth row is in. The bits of rows not yet
        // written mean nothing, so readers must stop at row_count.
        at += bit == 7 ? 1 : 0;
        break;
      case ColumnFormat::Bits2: {
        // Row 6 has pair 4 in byte 1: level 2 clears the bits of 0x30 and sets 0x20. In a
        // four-level column without missing, 3 is an ordinary level.
        const std::uint32_t v = in.missing != 0 ? 3u : (level & 3u);
        *at = static_cast<std::uint8_t>((*at & ~(3u << pair)) | (v << pair));
        at += pair == 6 ? 1 : 0;
        break;
      }
      case ColumnFormat::Invalid: break;
    }
    cursor[i] = at;
  }
  end_row(block);
}

void write_number_row(RowBlock* block, double weight, bool has_target_column, double target,
                      std::span<const double> numbers) {
  std::uint8_t** cursor = start_row(block, weight, has_target_column, target);
  for (const double v : numbers) {
    __builtin_prefetch(*cursor + 256, 1);
    *cursor = put(*cursor, v);
    ++cursor;
  }
  // No column here is bit-packed, but this call still counts the row.
  end_row(block);
}

// The code must be the one the column was written with, since the block does not store it; another
// code would decode the same bytes in a different layout.
PackedColumn packed_column(const RowBlock* block, std::int32_t column, std::uint32_t code) {
  PackedColumn view{};
  view.data = block->column_starts[column];
  view.format = column_format(code, block->missing_kind);
  // A three-level column keeps this true even without missing, as its levels 0 to 2 leave 3
  // unused.
  view.pair_has_missing =
      !(code == STORAGE_FOUR_LEVELS && block->missing_kind == BLOCK_WITHOUT_MISSING);
  return view;
}

}  // namespace gx
