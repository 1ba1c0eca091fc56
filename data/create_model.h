// Create model (operation 1): checks a ModelParams record, builds the model,
// loads every worker's rows into row blocks by data role, bins the interval
// inputs, makes one root per tree and links the model at the head of the
// instance's model list.
#pragma once

#include <cstdint>

#include "data/model.h"
#include "frame/engine_instance.h"

namespace gx {

inline constexpr GxStatus ST_MISSING_POLICY = 0x867fd80au;
inline constexpr GxStatus ST_NO_CRITERION = 0x867fd803u;
inline constexpr GxStatus ST_NO_TARGET = 0x867fd804u;
inline constexpr GxStatus ST_NO_INPUT_NODE = 0x867fd805u;
inline constexpr GxStatus ST_TOO_MANY_TARGET_LEVELS = 0x867fd811u;
inline constexpr GxStatus ST_NO_TARGET_LEVELS = 0x867fd812u;
inline constexpr GxStatus ST_ONE_USED_TARGET_LEVEL = 0x867fd813u;
inline constexpr GxStatus ST_NO_INPUTS = 0x867fd823u;
inline constexpr GxStatus ST_NO_PARTITION = 0x867fd82au;
inline constexpr GxStatus ST_EVENT_NOT_A_LEVEL = 0x867fd837u;
inline constexpr GxStatus ST_NO_TRAINING_ROWS = 0x867fd84cu;
inline constexpr GxStatus ST_EVENT_NO_RECORD = 0x867fd84du;
inline constexpr GxStatus ST_VALIDATION_NOT_A_LEVEL = 0x867fd850u;
inline constexpr GxStatus ST_TRAINING_NOT_A_LEVEL = 0x867fd851u;
inline constexpr GxStatus ST_VALIDATION_WITHOUT_TRAINING = 0x867fd852u;
inline constexpr GxStatus ST_VALIDATION_IS_TRAINING = 0x867fd853u;
inline constexpr GxStatus ST_BAD_WEIGHT_NOTE = 0x867fd860u;
inline constexpr GxStatus ST_EMPTY_VALIDATION_NOTE = 0x867fd861u;
inline constexpr GxStatus ST_EMPTY_TEST_NOTE = 0x867fd862u;
inline constexpr GxStatus ST_EVENT_FOR_INTERVAL = 0x867fd86eu;
inline constexpr GxStatus ST_NO_VALIDATION_LEVEL = 0x867fd871u;
inline constexpr GxStatus ST_TEST_IS_VALIDATION = 0x867fd872u;
inline constexpr GxStatus ST_TEST_IS_TRAINING = 0x867fd873u;
inline constexpr GxStatus ST_TEST_WITHOUT_TRAINING = 0x867fd874u;
inline constexpr GxStatus ST_TEST_NOT_A_LEVEL = 0x867fd875u;
inline constexpr GxStatus ST_CRITERION_INTERVAL = 0x867fd878u;
inline constexpr GxStatus ST_CRITERION_CLASS = 0x867fd879u;
inline constexpr GxStatus ST_PRUNING_INTERVAL = 0x867fd87au;
inline constexpr GxStatus ST_METRICS_INTERVAL = 0x867fd87cu;
inline constexpr GxStatus ST_BEST_TREE_INTERVAL = 0x867fd87du;
inline constexpr GxStatus ST_NEGATIVE_IMPURITY = 0x867fd87eu;
inline constexpr GxStatus ST_LIFT_ABOVE_ONE = 0x867fd87fu;
inline constexpr GxStatus ST_LIFT_NOT_POSITIVE = 0x867fd880u;
inline constexpr GxStatus ST_DEPTH_AND_LEAVES = 0x867fd888u;
inline constexpr GxStatus ST_SURROGATES_POLICY = 0x867fd889u;
inline constexpr GxStatus ST_SURROGATES_LOWERED = 0x867fd88du;
inline constexpr GxStatus ST_SURROGATES_NONE = 0x867fd88eu;
inline constexpr GxStatus ST_ONE_TARGET_LEVEL = 0x867fd894u;
inline constexpr GxStatus ST_PRUNE_CONFIDENCE = 0x867fd8abu;
// A create model before a successful prepare inputs.
inline constexpr GxStatus ST_INPUTS_NOT_PREPARED = 0x867fd8cau;
// ModelParams.rows_per_block above kMaxRowsPerBlock.
inline constexpr GxStatus ST_BLOCK_TOO_LARGE = 0x867fd8cbu;
// ModelParams.bins below 1: no bin would hold a value. (A count of
// INT32_MAX gives ST_BAD_BIN_COUNT: the bin of missing values would not fit.)
inline constexpr GxStatus ST_TOO_FEW_BINS = 0x867fd8cdu;

inline constexpr GxStatus PHASE_CREATE_CHECKS = 0x867fdde0u;
inline constexpr GxStatus PHASE_CREATE_LOAD = 0x867fdde1u;
inline constexpr GxStatus PHASE_CREATE_MERGE = 0x867fdde2u;

// Formatted levels are compared over this many bytes, blank padded.
inline constexpr std::int32_t kFormattedLevelBytes = 32;
// Largest number of target levels a model takes.
inline constexpr std::int32_t kMaxTargetLevels = 513;

// Operation 1 of the method table. On success the id is written and the
// model heads the instance's model list; on failure nothing is left behind.
// A record with a refused policy, input count, bin count or block size is
// refused before anything is allocated.
GxStatus create_model(EngineMethods* handle, std::int32_t* model_id, const ModelParams* params);

// The index of the level whose formatted text, blank padded to 32 bytes,
// equals the text byte for byte; -1 when none does, when the text is not
// exactly 32 bytes long, or without a record.
std::int32_t find_formatted_level(const char* text, std::int32_t length, const void* level_record,
                                  std::int32_t level_count);

// The depth limit create model sets for an automatic (negative) depth.
std::int32_t automatic_depth(std::int32_t max_branches);

}  // namespace gx
