// The commands a grid client sends to the grid, the client's proxies that
// send them and the grid processes' handlers that serve them.
#pragma once

#include <cstdint>

#include "frame/engine_instance.h"
#include "platform/model_params.h"
#include "platform/sinks.h"
#include "platform/versioned_records.h"

namespace gx {

enum GridCommand : std::int32_t {
  GRID_CMD_PREPARE_INPUTS = 0,
  GRID_CMD_CREATE_MODEL = 1,
  GRID_CMD_GROW_AND_PRUNE = 2,
  GRID_CMD_DELETE_MODEL = 3,
  GRID_CMD_RELEASE_MODELS = 4,
  GRID_CMD_CROSS_VALIDATE = 5,
  GRID_CMD_GENERATE_CODE = 6,
  GRID_CMD_MODEL_EXISTS = 7,
  GRID_CMD_SCORE_TO_TABLE = 8,
  GRID_CMD_OUTPUT_RESULT_TABLE = 9,
  GRID_CMD_FETCH_MESSAGES = 10,
  GRID_CMD_STOP = 10000,
};
inline constexpr std::int32_t kGridCommandCount = 11;

// ---- the client's proxies (the method table of a client instance) ----
GxStatus client_prepare_inputs(EngineMethods* handle);
GxStatus client_create_model(EngineMethods* handle, std::int32_t* model_id,
                             const ModelParams* params);
GxStatus client_grow_and_prune(EngineMethods* handle, std::int32_t model_id);
GxStatus client_delete_model(EngineMethods* handle, std::int32_t model_id);
GxStatus client_release_models(EngineMethods* handle);
GxStatus client_cross_validate(EngineMethods* handle, const CrossValidationRequest* request,
                               CrossValidationResult* result);
GxStatus client_generate_code(EngineMethods* handle, std::int32_t model_id,
                              std::int32_t code_kind, CodeWriter writer, void* writer_data);
GxStatus client_model_exists(EngineMethods* handle, std::int32_t model_id);
GxStatus client_score_to_table(EngineMethods* handle, std::int32_t model_id);
GxStatus client_fetch_messages(EngineMethods* handle, std::int32_t* length,
                               const char16_t** text);
// Writes one result table of a model through the caller's table writer: the
// grid root writes it, the client replays it into the writer.
GxStatus client_output_result_table(EngineMethods* handle, std::int32_t model_id,
                                    std::int32_t table_id, const ResultSink* writer,
                                    const std::int32_t* tree_selector, ResultTableInfo* info);

// The grid processes' handler of a result table: the root writes it to the
// client, every process joins the agreement of the status.
GxStatus node_output_result_table(std::int32_t code, EngineMethods* handle);
// The grid processes' handler of generated code: the root streams it to the
// client, every process joins the agreement of the status.
GxStatus node_generate_code(std::int32_t code, EngineMethods* handle);

// Fills the method table of a client with the proxies.
void fill_client_proxies(EngineMethods* methods);
// Fills the handler table of a grid process, in command-code order.
void fill_node_handlers(EngineInstance* instance);

}  // namespace gx
