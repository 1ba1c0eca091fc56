// The grid processes' side of each command: the root reads the arguments
// from the client and hands them to every process, every process runs the
// local operation over its own rows, the statuses are agreed and the root
// answers the client.
#include <cstring>

#include "engine/grid_commands.h"
#include "engine/model_strings.h"
#include "engine/node_answer.h"
#include "data/status_ids.h"
#include "engine/status_ids.h"
#include "frame/grid_limits.h"
#include "frame/grid_link.h"
#include "frame/grid_ref.h"
#include "frame/grid_role.h"
#include "frame/messages.h"
#include "frame/versioned_record.h"
#include "prune/cross_validate.h"

namespace gx {
namespace {

bool is_root(const EngineInstance* instance) { return grid_role(instance) == GridRole::Root; }

// The status's catalogue text as a line of the message buffer, unless the
// operation put its own text for it there already (with its arguments).
void append_status_text(EngineInstance* instance, GxStatus status) {
  if (status != instance->message_status) append_status_message(instance, status);
}

}  // namespace

GxStatus agree_and_answer(EngineInstance* instance, GxStatus status, GridCommand code) {
  const GxStatus agreed = grid_agree_status(instance, status);
  if (is_root(instance)) {
    GxStatus answer = agreed;
    const bool passed = code == GRID_CMD_FETCH_MESSAGES ||
                        (code == GRID_CMD_MODEL_EXISTS &&
                         (agreed == ST_MODEL_FOUND || agreed == ST_MODEL_NOT_FOUND));
    if (agreed != GX_OK && !passed) {
      append_status_text(instance, agreed);
      answer = ST_FAILED_ON_GRID;
    }
    link_send_status(instance, answer);
  }
  instance->message_status = GX_OK;
  return agreed;
}

namespace {

// The root reads a 4-byte argument; every process learns it, or the failed
// read's status.
GxStatus receive_int_argument(EngineInstance* instance, std::int32_t* value) {
  GxStatus s = GX_OK;
  if (is_root(instance)) s = link_receive_int(instance, value);
  s = grid_broadcast_status(instance, s);
  if (s == GX_OK) grid_broadcast(instance, value, 1, grid_comm()->type_int);
  return s;
}

// ---- codes 0, 2, 3, 4, 7: the plain pattern ----

GxStatus run_plain(std::int32_t code, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  HandleOp EngineMethods::*plain = nullptr;  // an operation without a model id
  ModelOp EngineMethods::*on_model = nullptr;
  switch (code) {
    case GRID_CMD_PREPARE_INPUTS: plain = &EngineMethods::prepare_inputs; break;
    case GRID_CMD_GROW_AND_PRUNE: on_model = &EngineMethods::grow_and_prune; break;
    case GRID_CMD_DELETE_MODEL: on_model = &EngineMethods::delete_model; break;
    case GRID_CMD_RELEASE_MODELS: plain = &EngineMethods::release_models; break;
    default: on_model = &EngineMethods::model_exists; break;
  }
  std::int32_t model_id = 0;
  if (on_model != nullptr) {
    if (const GxStatus s = receive_int_argument(instance, &model_id); s != GX_OK) return s;
  }
  GxStatus s = OPTION_WRONG_TYPE;  // an empty slot
  if (plain != nullptr && handle->*plain != nullptr) s = (handle->*plain)(handle);
  if (on_model != nullptr && handle->*on_model != nullptr) s = (handle->*on_model)(handle, model_id);
  return agree_and_answer(instance, s, static_cast<GridCommand>(code));
}

// ---- code 1: create model ----


// One array that follows the record: the root reads it (into a block that
// grows with the bytes that arrive, or throws it away once some process
// failed), every process makes room for it, and each receives its own copy.
// Returns the copy, or null with the failure in *status.
void* receive_array(EngineInstance* instance, std::int64_t bytes, const TypeDescriptor* wire,
                    GxStatus* status) {
  MemoryPool* pool = instance->pool;
  void* copy = nullptr;
  GxStatus read = GX_OK;
  if (is_root(instance)) {
    read = link_receive_growing(instance, bytes, wire, *status == GX_OK, &copy, status);
  }
  read = grid_broadcast_status(instance, read);
  if (read == GX_OK && !is_root(instance) && *status == GX_OK) {
    copy = pool->alloc(pool, static_cast<std::size_t>(bytes), 0);
  }
  const std::int32_t room = grid_agree_flag(instance, copy != nullptr ? 1 : 0);
  if (read == GX_OK && room == 1) {
    grid_broadcast(instance, copy, bytes, grid_comm()->type_byte);
    return copy;
  }
  if (copy != nullptr) pool->free(pool, copy);
  if (*status == GX_OK) *status = read != GX_OK ? read : GX_OUT_OF_MEMORY;
  return nullptr;
}

// Every string and array of the parameters as the client sent them, each
// process pointing at its own copies (or null). Counts beyond what the
// grid takes break the link: their bytes follow at once.
GxStatus receive_model_arrays(EngineInstance* instance, ModelParams* params, void** items) {
  const std::int32_t record_bytes = record_size(RECORD_MODEL_PARAMS, instance->client_level);
  GxStatus status = GX_OK;
  for (const ModelString& f : kModelStrings) {
    const auto count = model_field<std::int32_t>(*params, f.count);
    const bool sent = f.count < static_cast<std::size_t>(record_bytes) && count > 0 &&
                      model_field<const char*>(*params, f.pointer) != nullptr;
    set_model_field<const char*>(params, f.pointer, nullptr);
    if (!sent) {
      set_model_field<std::int32_t>(params, f.count, 0);
      continue;
    }
    if (count > kLinkStringBytes) {
      if (is_root(instance)) break_link(instance);
      return GX_TRANSFER_FAILED;
    }
    set_model_field(params, f.pointer,
              static_cast<const char*>(receive_array(instance, count, kWireString, &status)));
  }
  const bool items_sent = params->input_count > 0 && params->input_ids != nullptr;
  const bool ordinal_sent = items_sent && params->ordinal_inputs != nullptr &&
                            instance->client_level >= PROTOCOL_LEVEL_CURRENT;
  params->input_ids = nullptr;
  params->ordinal_inputs = nullptr;
  if (!items_sent) {
    params->input_count = 0;
    return status;
  }
  if (params->input_count > kLinkItems) {
    if (is_root(instance)) break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  *items = receive_array(instance, params->input_count * std::int64_t{4}, kWireInt32, &status);
  params->input_ids = static_cast<const std::int32_t*>(*items);
  if (ordinal_sent) {
    params->ordinal_inputs = static_cast<const std::uint8_t*>(
        receive_array(instance, params->input_count, nullptr, &status));
  }
  return status;
}

GxStatus node_create_model(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  ModelParams params{};
  unsigned char work[kRecordMaxSize];
  GxStatus s = GX_OK;
  if (is_root(instance)) s = receive_versioned_record(instance, RECORD_MODEL_PARAMS, &params, work);
  s = grid_broadcast_status(instance, s);
  void* items = nullptr;
  if (s == GX_OK) {
    grid_broadcast(instance, &params, sizeof params, grid_comm()->type_byte);
    s = receive_model_arrays(instance, &params, &items);
  }
  std::int32_t model_id = 0;
  if (s == GX_OK) {
    s = handle->create_model != nullptr
            ? handle->create_model(handle, &model_id, &params)
            : OPTION_WRONG_TYPE;
  }
  GxStatus sent = GX_OK;
  if (is_root(instance)) sent = link_send_int(instance, model_id);
  sent = grid_broadcast_status(instance, sent);
  if (items != nullptr) instance->pool->free(instance->pool, items);
  return agree_and_answer(instance, s != GX_OK ? s : sent, GRID_CMD_CREATE_MODEL);
}

// ---- code 5: cross-validate, the exchange with the client ----

// The request's items and the result's values, in the instance pool.
struct CrossValidationRoom {
  CrossValidationItem* items = nullptr;
  double* values = nullptr;
};

void free_room(EngineInstance* instance, CrossValidationRoom* room) {
  MemoryPool* pool = instance->pool;
  if (room->items != nullptr) pool->free(pool, room->items);
  if (room->values != nullptr) pool->free(pool, room->values);
  *room = CrossValidationRoom{};
}

// Room for the items and as many result values on every process; the
// client learns the agreed status before it sends the items.
GxStatus make_room(EngineInstance* instance, std::int32_t count, CrossValidationRoom* room) {
  GxStatus s = GX_OK;
  if (count > kLinkItems) {
    s = ST_RECORD_NOT_EXPRESSIBLE;
  } else {
    MemoryPool* pool = instance->pool;
    const auto n = static_cast<std::size_t>(count);
    room->items = static_cast<CrossValidationItem*>(
        pool->alloc(pool, n * sizeof(CrossValidationItem), ALLOC_ZERO));
    room->values = static_cast<double*>(pool->alloc(pool, n * sizeof(double), ALLOC_ZERO));
    if (room->items == nullptr || room->values == nullptr) s = GX_OUT_OF_MEMORY;
  }
  return agree_and_answer(instance, s, GRID_CMD_CROSS_VALIDATE);
}

// The request and its items from the client, known afterwards to every
// process. 0, or the status every process returns with.
GxStatus receive_cross_validation(EngineInstance* instance, CrossValidationRequest* request,
                                  CrossValidationRoom* room) {
  unsigned char work[kRecordMaxSize];
  GxStatus s = GX_OK;
  if (is_root(instance)) s = receive_versioned_record(instance, RECORD_CV_REQUEST, request, work);
  if ((s = grid_broadcast_status(instance, s)) != GX_OK) return s;
  grid_broadcast(instance, request, sizeof *request, grid_comm()->type_byte);
  request->items = nullptr;
  const std::int32_t count = request->item_count;
  if (count <= 0) return GX_OK;
  if ((s = make_room(instance, count, room)) != GX_OK) return s;
  request->items = room->items;
  for (std::int32_t i = 0; i < count; ++i) {
    s = GX_OK;
    if (is_root(instance)) s = receive_versioned_record(instance, RECORD_CV_ITEM, &room->items[i], work);
    if ((s = grid_broadcast_status(instance, s)) != GX_OK) return s;
    grid_broadcast(instance, &room->items[i], sizeof room->items[i], grid_comm()->type_byte);
  }
  return GX_OK;
}

// The agreed status; after a success the result record, and behind it (at
// the current level) its values, one per item: the client keeps its own
// room for them.
GxStatus answer_cross_validation(EngineInstance* instance, GxStatus status,
                                 const CrossValidationRequest& request,
                                 const CrossValidationResult& result) {
  const GxStatus agreed = agree_and_answer(instance, status, GRID_CMD_CROSS_VALIDATE);
  if (agreed != GX_OK || !is_root(instance)) return agreed;
  unsigned char work[kRecordMaxSize];
  GxStatus s = send_versioned_record(instance, RECORD_CV_RESULT, &result, work);
  if (s == GX_OK && instance->client_level >= PROTOCOL_LEVEL_CURRENT && request.item_count > 0) {
    s = link_send(instance, result.values, request.item_count * std::int64_t{8});
  }
  return s;
}

GxStatus node_cross_validate(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  if (instance->client_level <= 2) {
    return ST_MODEL_FOUND;  // such a client never asks
  }
  CrossValidationRequest request{};
  CrossValidationRoom room;
  GxStatus s = receive_cross_validation(instance, &request, &room);
  if (s != GX_OK) {
    free_room(instance, &room);
    return s;
  }
  CrossValidationResult result{};
  result.values = room.values;
  // The root runs the operation; the other processes follow its steps, once
  // they know that the root has the operation to send them.
  s = is_root(instance) && handle->cross_validate == nullptr ? OPTION_WRONG_TYPE : GX_OK;
  s = grid_broadcast_status(instance, s);
  if (s == GX_OK && is_root(instance)) {
    s = handle->cross_validate(handle, &request, &result);
  } else if (s == GX_OK) {
    s = node_cross_validate_steps(handle, &request);
  }
  s = answer_cross_validation(instance, s, request, result);
  free_room(instance, &room);
  return s;
}

// ---- code 8: score, no answer ----

GxStatus node_score_to_table(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  std::int32_t model_id = 0;
  if (const GxStatus s = receive_int_argument(instance, &model_id); s != GX_OK) return s;
  const GxStatus s = handle->score_to_table != nullptr
                         ? handle->score_to_table(handle, model_id)
                         : OPTION_WRONG_TYPE;
  if (s != GX_OK) {
    // Shown at the next fetch: the status, and its text once.
    instance->last_status = s;
    if (is_root(instance)) append_status_text(instance, s);
  }
  return GX_OK;
}

// ---- code 10: fetch messages ----

GxStatus node_fetch_messages(std::int32_t, EngineMethods* handle) {
  EngineInstance* instance = handle->instance;
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  const GxStatus last = handle->fetch_messages != nullptr
                            ? handle->fetch_messages(handle, &length, &text)
                            : OPTION_WRONG_TYPE;
  // Only the text the client has not had yet, at most one fetch's worth.
  std::int64_t unsent = 0;
  if (length < instance->message_sent) instance->message_sent = 0;  // the buffer was emptied
  if (is_root(instance) && text != nullptr) {
    unsent = length - instance->message_sent;
    unsent = unsent < 0 ? 0 : (unsent > kLinkFetchUnits ? kLinkFetchUnits : unsent);
  }
  GxStatus sent = GX_OK;
  if (is_root(instance)) sent = link_send_int(instance, static_cast<std::int32_t>(unsent));
  sent = grid_broadcast_status(instance, sent);
  std::int32_t ready = 1;
  if (instance->client_level > 0) {
    GxStatus read = GX_OK;
    if (is_root(instance) && sent == GX_OK) read = link_receive_int(instance, &ready);
    if (sent != GX_OK || read != GX_OK) ready = 0;
    grid_broadcast(instance, &ready, 1, grid_comm()->type_int);
    if (sent == GX_OK && read != GX_OK) sent = read;
    sent = grid_broadcast_status(instance, sent);
  }
  if (sent == GX_OK && ready == 1 && is_root(instance) && unsent > 0) {
    sent = link_send(instance, text + instance->message_sent, unsent * 2);
    if (sent == GX_OK) instance->message_sent += unsent;
  }
  sent = grid_broadcast_status(instance, sent);
  return agree_and_answer(instance, last != GX_OK ? last : sent, GRID_CMD_FETCH_MESSAGES);
}

}  // namespace

void fill_node_handlers(EngineInstance* instance) {
  NodeHandler* h = instance->node_handlers;
  h[GRID_CMD_PREPARE_INPUTS] = run_plain;
  h[GRID_CMD_CREATE_MODEL] = node_create_model;
  h[GRID_CMD_GROW_AND_PRUNE] = run_plain;
  h[GRID_CMD_DELETE_MODEL] = run_plain;
  h[GRID_CMD_RELEASE_MODELS] = run_plain;
  h[GRID_CMD_CROSS_VALIDATE] = node_cross_validate;
  h[GRID_CMD_GENERATE_CODE] = node_generate_code;
  h[GRID_CMD_MODEL_EXISTS] = run_plain;
  h[GRID_CMD_SCORE_TO_TABLE] = node_score_to_table;
  h[GRID_CMD_OUTPUT_RESULT_TABLE] = node_output_result_table;
  h[GRID_CMD_FETCH_MESSAGES] = node_fetch_messages;
}

}  // namespace gx
