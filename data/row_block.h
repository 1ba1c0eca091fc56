// Row blocks: a model's rows, column by column, owned by one worker.
//
// Every input column is packed by the input's storage code, so that a
// two-level input takes one bit per row. A row goes into a block without
// missing when none of its inputs and not its target is missing, else into a
// block with missing; some codes are packed differently in the two kinds
// (see column_format). All columns of a block share one allocation.
//
// Memory: the block and all its arrays come from the loading worker's block
// pool and go back to the block's own pool; the chain arrays that head a
// worker's chains come from the same block pool and go back to it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/engine_instance.h"
#include "frame/util/missing.h"
#include "platform/components.h"
#include "platform/kernel.h"

namespace gx {

struct ModelContext;
struct VariableNode;
struct WorkerRecord;
struct FoldArrays;

// The storage code of an input (u32 per input in ModelContext.input_storage).
enum StorageCode : std::uint32_t {
  STORAGE_DOUBLE = 0,        // interval inputs: an 8-byte double
  STORAGE_INT32 = 1,         // 65535 levels or more; -1 missing
  STORAGE_UINT16 = 2,        // 255 to 65534 levels; 0xFFFF missing
  STORAGE_BYTE = 3,          // 5 to 254 levels; 255 missing
  STORAGE_ONE_BIT = 4,       // never chosen; 1 bit, 2 bits with missing
  STORAGE_THREE_LEVELS = 5,  // 2 bits in both kinds; 3 missing
  STORAGE_FOUR_LEVELS = 6,   // 2 bits; a byte with missing (255 missing)
  STORAGE_TWO_LEVELS = 7,    // 1 or 2 levels: 1 bit, 2 bits with missing
};
inline constexpr std::uint32_t kStorageCodeCount = 8;

// `RowBlock.missing_kind`.
inline constexpr std::uint8_t BLOCK_WITHOUT_MISSING = 0;
inline constexpr std::uint8_t BLOCK_WITH_MISSING = 1;

// Rows of a block when `ModelParams.rows_per_block` is 0 or less.
inline constexpr std::int32_t kDefaultRowsPerBlock = 1063;
// Largest capacity a block is made with. Sizes are computed in 64 bits; the
// cap keeps one column (8 bytes a row) below 128 MiB so that a mistyped
// parameter cannot ask for an absurd block per worker, role and chain.
inline constexpr std::int32_t kMaxRowsPerBlock = 1 << 24;

// How a column is laid out in one block kind.
enum class ColumnFormat : std::uint8_t {
  Invalid,  // not a storage code
  Double,   // 8 bytes a row
  Int32,    // 4 bytes a row
  Uint16,   // 2 bytes a row
  Byte,     // 1 byte a row
  Bits1,    // row r in bit r mod 8 of byte r div 8
  Bits2,    // row r in bits 2(r mod 4), 2(r mod 4)+1 of byte r div 4, lower bit first
};

constexpr ColumnFormat column_format(std::uint32_t code, std::uint8_t missing_kind) {
  const bool with_missing = missing_kind != BLOCK_WITHOUT_MISSING;
  switch (code) {
    case STORAGE_DOUBLE: return ColumnFormat::Double;
    case STORAGE_INT32: return ColumnFormat::Int32;
    case STORAGE_UINT16: return ColumnFormat::Uint16;
    case STORAGE_BYTE: return ColumnFormat::Byte;
    case STORAGE_ONE_BIT:
    case STORAGE_TWO_LEVELS: return with_missing ? ColumnFormat::Bits2 : ColumnFormat::Bits1;
    case STORAGE_THREE_LEVELS: return ColumnFormat::Bits2;
    case STORAGE_FOUR_LEVELS: return with_missing ? ColumnFormat::Byte : ColumnFormat::Bits2;
    default: return ColumnFormat::Invalid;
  }
}

// Bytes of one column of `capacity` rows, padded to a multiple of 8; 0 for
// an invalid format or a capacity below 1.
constexpr std::uint64_t column_bytes(ColumnFormat format, std::int64_t capacity) {
  if (capacity < 1) {
    return 0;
  }
  const auto rows = static_cast<std::uint64_t>(capacity);
  std::uint64_t bytes = 0;
  switch (format) {
    case ColumnFormat::Double: bytes = 8 * rows; break;
    case ColumnFormat::Int32: bytes = 4 * rows; break;
    case ColumnFormat::Uint16: bytes = 2 * rows; break;
    case ColumnFormat::Byte: bytes = rows; break;
    case ColumnFormat::Bits1: bytes = (rows + 7) / 8; break;
    case ColumnFormat::Bits2: bytes = (rows + 3) / 4; break;
    case ColumnFormat::Invalid: return 0;
  }
  return (bytes + 7) & ~std::uint64_t{7};
}

// The capacity of the blocks of a model: 1063 for 0 or less; 0 (refused)
// above kMaxRowsPerBlock.
constexpr std::int32_t block_capacity_for(std::int32_t rows_per_block) {
  if (rows_per_block <= 0) {
    return kDefaultRowsPerBlock;
  }
  return rows_per_block > kMaxRowsPerBlock ? 0 : rows_per_block;
}

// One block of up to `capacity` rows.
struct RowBlock {
  MemoryPool* pool;            // the pool the block and all its arrays come from
  std::uint8_t missing_kind;   // 1: every row has a missing input or target
  std::uint8_t reserved_kind[3];
  std::int32_t row_count;
  std::int32_t capacity;
  std::int32_t column_count;   // inputs, plus a leading target column for an interval target
  std::int32_t tree_count;     // per-tree columns
  double* weights;             // capacity doubles, or null without a frequency variable
  std::int32_t** node_ids;     // per tree capacity i32 (zero-filled)
  std::uint8_t** branches;     // per tree capacity bytes (zero-filled); 255: not in the node
  std::uint8_t** column_starts;  // 2 x column_count: starts, then cursors
  std::uint8_t** cursors;        // the second half of column_starts
  double* weight_cursor;
  std::uint8_t bit_position;   // next row's bit in every 1-bit column (0..7)
  std::uint8_t pair_position;  // next row's bit pair in every 2-bit column (0, 2, 4, 6)
  std::uint8_t reserved_positions[6];
  FoldArrays* fold_arrays;     // cross-validation
  std::int32_t** saved_node_ids;
  std::uint8_t** saved_branches;
  std::int32_t* fold_column;
  std::int32_t* previous_fold_column;
  // Training blocks of a source that tells the rows' places: each row's
  // place in the data (DataSource.row_place), from which its folds are
  // drawn; capacity i64, made with the block's first row. Null otherwise.
  std::int64_t* row_places;
  std::int32_t worker;         // index of the worker that made the block
  std::int32_t bin_width;      // 0 none yet, 1 byte, 2 16-bit, 3 32-bit codes
  std::uint8_t** bin_columns;  // per value column, null for columns without codes
  RowBlock* prev;
  RowBlock* next;
};

// The three per-row columns of one fold tree (cross-validation).
struct FoldArrays {
  std::int32_t* fold;
  double* train_weight;
  double* holdout_weight;
};

// ---- the four routines ----

// Makes a block for the worker: every array except the cross-validation and
// bin fields, no rows, cursors at their column starts, null links. Null when
// an allocation fails (everything made is released), when the model's
// capacity is refused (block_capacity_for), or when an input has no valid
// storage code. With `most_rows` above 0 the block holds at most that many
// rows (a worker that will load few rows takes small blocks).
RowBlock* alloc_row_block(WorkerRecord* worker, const ModelContext* model,
                          std::uint8_t missing_kind, std::int32_t most_rows = 0);

// Cursors back to their column starts, bit positions to 0; rows and data stay.
void reset_row_block_cursors(RowBlock* block);

// 1 when a delivered cell is missing: its flag; for a number variable the
// missing bit pattern, and any other NaN (no NaN reaches the statistics or
// the bins); for a text variable a negative level index, no value, or only
// blanks over the variable's width.
std::int32_t cell_is_missing(const DataCell& cell);

// Frees every array of the block and the block itself to the block's own
// pool; null does nothing. The worker is not used.
void free_row_block(WorkerRecord* worker, RowBlock* block);

// ---- chains ----

// A chain array of 2 x chain_count block pointers, zero-filled, from the
// worker's block pool; null when out of memory or the count is below 1.
RowBlock** alloc_chain_array(WorkerRecord* worker, std::int32_t chain_count);

// Frees every block of the list that `block` belongs to (back to its first
// block, then forward).
void free_block_list(WorkerRecord* worker, RowBlock* block);

// Frees the blocks of every entry of a chain array (2 x chain_count entries,
// each heading a list of its own), then the array through the worker's
// block pool. Null does nothing.
void free_chain_array(WorkerRecord* worker, RowBlock** chains, std::int32_t chain_count);

// Frees one role table of a model (per worker a chain array) with the
// workers that made the blocks, then the table through the instance pool,
// and clears the reference.
void free_role_blocks(EngineInstance* instance, RowBlock**** role, std::int32_t chain_count);

// ---- the row writer ----

// One input value of a row, as the load judged it.
struct PackedValue {
  double number;       // interval inputs
  std::int32_t level;  // class inputs: level index
  std::uint8_t missing;
  std::uint8_t reserved[3];
};

// Writes one row at the block's cursors (the block must have room): the
// weight when the block has weights, the target for an interval target
// (`has_target_column`), then each input by its storage code: a missing
// input gets its column's missing code (a missing number keeps a special
// missing pattern, anything else becomes the missing value).
void write_row(RowBlock* block, std::span<const std::uint32_t> storage, double weight,
               bool has_target_column, double target, std::span<const PackedValue> inputs);

// The same for a model whose every input is an interval input (storage
// code STORAGE_DOUBLE in both block kinds): `numbers` holds each input's
// value as packed, the missing value for a missing input.
void write_number_row(RowBlock* block, double weight, bool has_target_column, double target,
                      std::span<const double> numbers);

// ---- the decoder ----

// A read-only view of one packed value column.
struct PackedColumn {
  const std::uint8_t* data;
  ColumnFormat format;
  // The 2-bit code 3 is a missing code (false only for four levels in a
  // block without missing, where 3 is a level).
  bool pair_has_missing;

  // The number at a row (Double columns only).
  double number_at(std::int32_t row) const {
    double v;
    std::memcpy(&v, data + static_cast<std::size_t>(row) * 8, sizeof v);
    return v;
  }

  // The level index at a row, -1 when the row holds the missing code.
  std::int32_t level_at(std::int32_t row) const {
    const auto r = static_cast<std::size_t>(row);
    switch (format) {
      case ColumnFormat::Int32: {
        std::int32_t v;
        std::memcpy(&v, data + r * 4, sizeof v);
        return v < 0 ? -1 : v;
      }
      case ColumnFormat::Uint16: {
        std::uint16_t v;
        std::memcpy(&v, data + r * 2, sizeof v);
        return v == 0xFFFFu ? -1 : static_cast<std::int32_t>(v);
      }
      case ColumnFormat::Byte: return data[r] == 0xFFu ? -1 : data[r];
      case ColumnFormat::Bits1: return (data[r >> 3] >> (r & 7)) & 1;
      case ColumnFormat::Bits2: {
        const std::int32_t v = (data[r >> 2] >> (2 * (r & 3))) & 3;
        return (v == 3 && pair_has_missing) ? -1 : v;
      }
      case ColumnFormat::Double:
      case ColumnFormat::Invalid: return -1;
    }
    return -1;
  }

  // 1 when the row holds its column's missing code.
  bool missing_at(std::int32_t row) const {
    if (format == ColumnFormat::Double) {
      return is_missing(number_at(row));
    }
    return level_at(row) < 0;
  }
};

// The view of a value column: `column` counts the leading target column of
// an interval target. The code is that of the column's input (STORAGE_DOUBLE
// for the target column).
PackedColumn packed_column(const RowBlock* block, std::int32_t column, std::uint32_t code);

// A bin code of a binned column (bin_width 1, 2 or 3).
inline std::uint32_t bin_code_at(const RowBlock* block, std::int32_t column, std::int32_t row) {
  const std::uint8_t* codes = block->bin_columns[column];
  const auto r = static_cast<std::size_t>(row);
  switch (block->bin_width) {
    case 1: return codes[r];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, codes + r * 2, sizeof v);
      return v;
    }
    default: {
      std::uint32_t v;
      std::memcpy(&v, codes + r * 4, sizeof v);
      return v;
    }
  }
}

}  // namespace gx
