// Sibling components loaded by name: the family services "vqgxs" with its
// variable lookup, and the data-delivery component "vqwob" with its source.
#pragma once

#include <cstddef>

#include "platform/kernel.h"

extern "C" {

// Value ids of FamilyServices.get_value / put_value.
inline constexpr std::int32_t FAMILY_VALUE_VARIABLE_LOOKUP = 1;
inline constexpr std::int32_t FAMILY_VALUE_LOCALE_ID = 8;
inline constexpr std::int32_t FAMILY_VALUE_JOURNAL = 9;
inline constexpr std::int32_t FAMILY_VALUE_OUTPUT_TABLE = 13;
inline constexpr std::int32_t FAMILY_VALUE_LOCALE_CONTEXT = 26;
// Two 32-bit numbers: the client as the grid sees it (read on every side).
inline constexpr std::int32_t FAMILY_VALUE_PEER_INFO_NODE_SIDE = 50;
// Two 32-bit numbers: the grid as the client sees it (read by a client).
inline constexpr std::int32_t FAMILY_VALUE_PEER_INFO_GRID_SIDE = 51;

struct TypeDescriptor;

// The service that select_service opens for scored rows: kind 6, option 10.
inline constexpr std::int32_t SERVICE_OUTPUT_TABLE_KIND = 6;
inline constexpr std::int32_t SERVICE_OUTPUT_TABLE_OPTION = 10;

// What opens an output table: zero-filled, then the dictionary of the output
// columns (VariableNode records: name, data_type, width, row_offset, in the
// order added). The family services write the row width: each column's
// width raised to a multiple of 8 bytes, summed. The family services are
// handed the request with select_service and then, through put_value
// (FAMILY_VALUE_OUTPUT_TABLE), the address of a pointer to it.
struct OutputTableRequest {
  std::uint8_t reserved0[56];
  void* column_dictionary;  // 56: a VariableDictionary
  std::uint8_t reserved64[60];
  std::int32_t row_width;  // 124
  std::uint8_t reserved128[96];
};
static_assert(sizeof(OutputTableRequest) == 224);
static_assert(offsetof(OutputTableRequest, column_dictionary) == 56);
static_assert(offsetof(OutputTableRequest, row_width) == 124);

struct FamilyServices {
  ComponentHeader header;
  // Writes the value of `id` to `out` (pointer-sized or as the id says).
  GxStatus (*get_value)(FamilyServices* self, std::int32_t id, void* out);
  GxStatus (*put_value)(FamilyServices* self, std::int32_t id, const void* value);
  // Receives bytes from the peer and converts them to the local representation.
  GxStatus (*receive)(FamilyServices* self, void* connection, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor);
  // Brings the services up on a grid process; the argument is a GridInit.
  GxStatus (*init_grid)(FamilyServices* self, void* argument);
  GxStatus (*select_service)(FamilyServices* self, std::int32_t kind, std::int32_t option,
                             void* request);
  // Writes scored rows; (null, 0) closes the output.
  GxStatus (*write_rows)(FamilyServices* self, const void* rows, std::int64_t bytes);
};

// Variables are named to the lookup by records of the dictionary's node
// layout (a `VariableNode` template): a host list node carries the name and
// the two attributes `level_kind` and `type`, and the lists of the instance
// parameters chain their nodes through `next`; a key record is zero-filled
// and carries a kind in `type` and the variable's number in `index`.
struct VariableLookup {
  // Resolves a list node by its name, or a key record (no name) by its
  // index; mode 3. A resolved list node gets the variable's `data_type`,
  // `width`, `length` and `index` filled in. Returns the looked-up record
  // (the component's own node describing the column) or null.
  const void* (*find)(VariableLookup* self, void* key, std::int32_t mode);
};

struct DataSource;

// The request that opens the instance's data source.
struct DataSourceRequest {
  std::int32_t kind;           // 0x430, or 0x432
  std::int32_t worker_count;
  std::int32_t limit;          // 0x7fffffff
  std::int32_t mode;           // 0, or 32
  std::uint64_t reserved16;
  void* levelization_model;    // the model the component fills and reads
  FamilyServices* family;
  std::uint64_t reserved40;
};
static_assert(sizeof(DataSourceRequest) == 48);
static_assert(offsetof(DataSourceRequest, levelization_model) == 24);
static_assert(offsetof(DataSourceRequest, family) == 32);

inline constexpr std::int32_t DATA_REQUEST_KIND = 0x430;
inline constexpr std::int32_t DATA_REQUEST_KIND_ALT = 0x432;

// One cell of a delivered row: one per column, 32 bytes.
struct DataCell {
  const void* value;  // the 8-byte number, or the text of a text variable
  std::uint64_t reserved8;
  std::int32_t level;       // level index among the variable's levels; negative: none
  std::uint8_t missing;     // the value is missing
  std::uint8_t reserved21[3];
  const void* variable;     // the column's VariableNode
};
static_assert(sizeof(DataCell) == 32);
static_assert(offsetof(DataCell, level) == 16);
static_assert(offsetof(DataCell, missing) == 20);
static_assert(offsetof(DataCell, variable) == 24);

struct DataService {
  ComponentHeader header;
  DataSource* (*open)(DataService* self, const void* request, Journal* journal,
                      GxStatus* status);
};

// What the data source offers the engine besides rows: the variables of
// the run's view (none so far).
struct DataView {
  std::int32_t variable_count;
  std::int32_t reserved;
  void** variables;  // VariableNode records
};

struct DataSource {
  std::int64_t (*row_count)(DataSource* self);
  // The next row for a worker: an array of 32-byte cells, or null at the end.
  const void* (*next_block)(DataSource* self, std::int64_t reserved, std::int64_t received,
                            std::int32_t worker, std::int32_t* column_count,
                            std::int32_t* status, std::int64_t reserved2);
  std::int32_t (*row_role)(DataSource* self, std::int64_t reserved, std::int32_t worker);
  void* (*open_view)(DataSource* self, std::int32_t* status);
  void (*close)(DataSource** self_ref);
  // The place of the row last delivered to the worker among the data set's
  // rows (0 the first row of the file), the same whatever the worker count
  // or the grid: the key from which a drawn data role and fold follow.
  // Negative when the source cannot tell; absent (null): the draws come
  // from each worker's random stream.
  std::int64_t (*row_place)(DataSource* self, std::int32_t worker);
};

}  // extern "C"
