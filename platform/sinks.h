// The caller's callbacks through which results leave the engine.
#pragma once

#include <cstddef>

#include "platform/kernel.h"

// The record that describes a variable and a result column.
namespace gx {
struct VariableNode;
}  // namespace gx

extern "C" {

// Receives one piece of generated text: `length` UTF-16 units (possibly 0),
// valid only during the call and not terminated, with the data the caller
// gave beside the writer and the piece's mode. A nonzero result stops the
// generation and becomes its result. What the writer makes of the pieces
// (joining them into lines, line ends) is its own affair.
using CodeWriter = std::int32_t (*)(const char16_t* text, std::int32_t length, void* data,
                                    std::int32_t mode);

// A writer's result that asks for no more text: the writer keeps nothing
// more of it and only counts its lines. The outline (CODE_IF_THEN_ELSE)
// then hands over each further line as an empty piece of mode 0 without
// making its text, so that a writer that shows the first lines of a long
// outline pays for those alone; every other kind takes it as any nonzero
// result, a stop.
inline constexpr std::int32_t CODE_WRITER_FULL = 0x46554C4C;

// What a piece is.
enum CodeWriteMode : std::int32_t {
  WRITE_TEXT = 0,             // a whole line, or a line buffer handed over because it is full
  WRITE_NAME = 1,             // one variable text alone (name, label or its stand-in)
  WRITE_NEAR_NAME = 2,        // the text gathered next to a variable text
  WRITE_CONDITION_START = 3,  // the text ahead of a condition; an empty piece where a long
                              // level list goes on in a new line
};

// The kind of text the generate-code operation writes; every value other
// than 1 and 2 asks for scoring code.
enum CodeKind : std::int32_t {
  CODE_NODE_RULES = 1,
  CODE_IF_THEN_ELSE = 2,
  CODE_SCORING = 3,
};

// The operation in the slot of command code 6 of the instance's method
// table (platform/engine.h): the model written as text of the kind
// (CodeKind) through the caller's writer.
struct EngineMethods;
using GenerateCodeFn = GxStatus (*)(EngineMethods* self, std::int32_t model_id,
                                    std::int32_t code_kind, CodeWriter writer, void* writer_data);

// Units of one line buffer. No piece is longer, except in scoring code a
// single variable text or quoted level longer than its line, which goes whole.
inline constexpr std::int32_t CODE_LINE_MAX = 4096;

// The caller's id of a result table.
enum OutputTableType : std::int32_t {
  TABLE_NODES = 0,
  TABLE_IMPORTANCE_BY_KIND = 1,
  TABLE_SEQUENCE_SHORT = 2,
  TABLE_SEQUENCE_VALID_SHORT = 3,
  TABLE_IMPORTANCE = 4,
  TABLE_SEQUENCE = 5,
  TABLE_SEQUENCE_VALID = 6,
  TABLE_NODES_ALT = 7,
  TABLE_SEQUENCE_SUMMARY = 8,
  TABLE_LEAF_RULES = 9,
  TABLE_LEAF_RULES_ALT = 10,
  TABLE_NODES_LONG = 11,
  TABLE_MODEL_INFO = 12,
  TABLE_MODEL_COUNTS = 13,
  TABLE_TIMING = 14,
  TABLE_PATHS = 15,
  TABLE_MODEL_KEYS = 16,
  TABLE_CV_BEST_STEPS = 17,
  TABLE_CV_RESULTS = 18,
  TABLE_CV_SUMMARY = 19,
  TABLE_ROC = 20,
  TABLE_CONFUSION_TRAIN = 21,
  TABLE_CONFUSION_VALID = 22,
  TABLE_CONFUSION_TEST = 23,
  TABLE_DATA_DUMP = 24,
  TABLE_CONFUSION_MERGED = 25,
  TABLE_OBS_COUNTS = 26,
  TABLE_CONFUSION_STORED = 27,
};

// One key/value pair that describes a result table's model; the caller's
// table writer receives these records with a table's definition.
inline constexpr std::int32_t KVP_TEXT = 0;
inline constexpr std::int32_t KVP_NUMBER = 1;

struct KvpPair {
  const char16_t* key;
  std::int32_t key_length;  // UTF-16 units
  std::int32_t kind;        // KVP_TEXT or KVP_NUMBER
  const char16_t* text;     // text pairs
  std::int32_t text_length;
  std::int32_t reserved;
  double number;  // number pairs
};
static_assert(sizeof(KvpPair) == 40);
static_assert(offsetof(KvpPair, key_length) == 8);
static_assert(offsetof(KvpPair, kind) == 12);
static_assert(offsetof(KvpPair, text) == 16);
static_assert(offsetof(KvpPair, text_length) == 24);
static_assert(offsetof(KvpPair, number) == 32);

// One stage of the result-table chain; the caller's table writer has the
// same shape. Each operation comes with its own context. The order of calls
// is define once, write any number of times, close once; a nonzero status
// stops the table. What define receives (column descriptions, ids, pairs)
// lives only until define returns, a row only until its write returns.
struct ResultSink {
  // columns: `column_count` result-column descriptions (VariableNode
  // records); column_ids: one 32-bit id per column, or null.
  GxStatus (*define)(std::int32_t column_count, const gx::VariableNode* const* columns,
                     const std::int32_t* column_ids, std::int32_t table_id, void* context,
                     const KvpPair* pairs, std::int32_t pair_count);
  void* define_context;
  // `row_count` rows of `row_size` bytes one after the other; offsets: the
  // byte offset of every column's cell in a row.
  GxStatus (*write)(const void* rows, const std::int32_t* offsets, std::int32_t row_size,
                    std::int32_t row_count, std::int32_t table_id, void* context);
  void* write_context;
  GxStatus (*close)(std::int32_t table_id, void* context);
  void* close_context;
};
static_assert(sizeof(ResultSink) == 6 * sizeof(void*));

// What the result-table operation tells about the model it wrote a table of
// (eight 32-bit words; word 0 is not written).
struct ResultTableInfo {
  std::int32_t reserved0;
  std::int32_t tree_count;        // written only for the chosen tree's selector (-1)
  std::int32_t chosen_tree;       // likewise
  std::int32_t chosen_criterion;  // likewise: the chosen tree's split criterion bit
  std::int32_t target_levels;     // -1 for an interval target
  std::int32_t has_validation;    // 1 when the validation weight is above 0
  std::int32_t has_test;          // 1 when the test weight is above 0
  std::int32_t chosen_depth;      // the greatest leaf depth of the chosen tree
};
static_assert(sizeof(ResultTableInfo) == 32);

// The tree selector of the result-table operation: -1 the chosen tree, -2
// every tree, else a tree's index.
inline constexpr std::int32_t TREE_SELECT_CHOSEN = -1;
inline constexpr std::int32_t TREE_SELECT_ALL = -2;

struct EngineMethods;

// Operation 9 of the method table (`EngineMethods.output_result_table`):
// writes one result table (table id 0 to 27) of a model through the caller's
// table writer. The selector and the information record may be null.
using OutputResultTableOp = GxStatus (*)(EngineMethods* handle, std::int32_t model_id,
                                         std::int32_t table_id, const ResultSink* writer,
                                         const std::int32_t* tree_selector,
                                         ResultTableInfo* info);

}  // extern "C"
