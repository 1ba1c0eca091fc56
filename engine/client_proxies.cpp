// The operations of a grid client: each sends its command and arguments to
// the grid root and reads the answer. A client whose link broke answers
// GX_TRANSFER_FAILED at once.
#include <cstring>

#include "engine/grid_commands.h"
#include "engine/model_strings.h"
#include "engine/status_ids.h"
#include "frame/grid_limits.h"
#include "frame/grid_link.h"
#include "frame/versioned_record.h"

namespace gx {
namespace {

// Sends the code and the model id (when given), then reads the status.
GxStatus plain_command(EngineMethods* handle, GridCommand code, const std::int32_t* model_id) {
  // The variable s carries faults of the link and answer carries the root's own status. Each step
  // runs only while s is GX_OK, so after a failed send no status is awaited, and a link fault
  // takes precedence over the answer.
  EngineInstance* instance = handle->instance;
  GxStatus s = link_send_int(instance, code);
  if (s == GX_OK && model_id != nullptr) s = link_send_int(instance, *model_id);
  GxStatus answer = GX_OK;
  if (s == GX_OK) s = link_receive_status(instance, &answer);
  return s != GX_OK ? s : answer;
}

// ---- create model ----

// A byte string of the parameters: its pointer and its count.

// The parameters as sent: a string or array travels exactly when its count
// is positive and its pointer set; otherwise both are cleared. A count
// beyond what the grid takes refuses the request before anything is sent.
GxStatus model_params_for_grid(const ModelParams& params, std::int32_t level, ModelParams* sent) {
  *sent = params;
  // The size of the parameter record as this grid's level knows it. A string whose count field
  // starts at or past that size does not exist for the grid: with a 192-byte record, a count at
  // offset 200 would be cleared below.
  const std::int32_t record_bytes = record_size(RECORD_MODEL_PARAMS, level);
  for (const ModelString& f : kModelStrings) {
    const auto* pointer = model_field<const char*>(params, f.pointer);
    const auto count = model_field<std::int32_t>(params, f.count);
    // Clearing pointer and count together keeps the record and the bytes that follow it in
    // agreement, because send_model_arrays goes by the count in the sent copy.
    if (f.count >= static_cast<std::size_t>(record_bytes) || count <= 0 || pointer == nullptr) {
      set_model_field<const char*>(sent, f.pointer, nullptr);
      set_model_field<std::int32_t>(sent, f.count, 0);
    } else if (count > kLinkStringBytes) {
      return ST_RECORD_NOT_EXPRESSIBLE;
    }
  }
  if (params.input_count <= 0 || params.input_ids == nullptr) {
    sent->input_count = 0;
    sent->input_ids = nullptr;
  } else if (params.input_count > kLinkItems) {
    return ST_RECORD_NOT_EXPRESSIBLE;
  }
  // The null pointer is what tells send_model_arrays to leave this array out, so it must be
  // cleared both for older grids and when no inputs travel.
  if (level < PROTOCOL_LEVEL_CURRENT || sent->input_count == 0) {
    sent->ordinal_inputs = nullptr;
  }
  return GX_OK;
}

// Expects the copy made by model_params_for_grid, in which a positive count implies a set pointer.
// The strings go in table order, then the input ids at 4 bytes each, then the ordinal flags at one
// byte each: 10 inputs make 40 bytes and then 10.
GxStatus send_model_arrays(EngineInstance* instance, const ModelParams& sent) {
  GxStatus s = GX_OK;
  for (const ModelString& f : kModelStrings) {
    const auto count = model_field<std::int32_t>(sent, f.count);
    if (s == GX_OK && count > 0) {
      s = link_send(instance, model_field<const char*>(sent, f.pointer), count);
    }
  }
  if (s == GX_OK && sent.input_count > 0) {
    s = link_send(instance, sent.input_ids, sent.input_count * std::int64_t{4});
  }
  if (s == GX_OK && sent.ordinal_inputs != nullptr) {
    s = link_send(instance, sent.ordinal_inputs, sent.input_count);
  }
  return s;
}

// ---- fetch messages ----

// Makes room in the message buffer for `more` units; false when it cannot.
bool room_for(EngineInstance* instance, std::int64_t more) {
  // Counted in UTF-16 units, with 16 to spare, while realloc takes bytes. A held length of 100 and
  // 50 more want 166 units, so 332 bytes are requested and the capacity becomes 166.
  const std::int64_t wanted = instance->message_length + more + 16;
  if (wanted <= instance->message_capacity) return true;
  MemoryPool* pool = instance->pool;
  auto* grown = static_cast<char16_t*>(
      pool->realloc(pool, instance->message_text, static_cast<std::size_t>(wanted) * 2));
  // On failure the instance's pointer and capacity stay as they were, so the messages already held
  // can still be handed out.
  if (grown == nullptr) return false;
  instance->message_text = grown;
  instance->message_capacity = wanted;
  return true;
}

}  // namespace

GxStatus client_prepare_inputs(EngineMethods* handle) {
  return plain_command(handle, GRID_CMD_PREPARE_INPUTS, nullptr);
}

GxStatus client_grow_and_prune(EngineMethods* handle, std::int32_t model_id) {
  return plain_command(handle, GRID_CMD_GROW_AND_PRUNE, &model_id);
}

GxStatus client_delete_model(EngineMethods* handle, std::int32_t model_id) {
  return plain_command(handle, GRID_CMD_DELETE_MODEL, &model_id);
}

GxStatus client_release_models(EngineMethods* handle) {
  return plain_command(handle, GRID_CMD_RELEASE_MODELS, nullptr);
}

// The root's answer to the question comes back as the status itself; there is no separate result.
GxStatus client_model_exists(EngineMethods* handle, std::int32_t model_id) {
  return plain_command(handle, GRID_CMD_MODEL_EXISTS, &model_id);
}

GxStatus client_create_model(EngineMethods* handle, std::int32_t* model_id,
                             const ModelParams* params) {
  EngineInstance* instance = handle->instance;
  const std::int32_t level = instance->node_level;
  ModelParams sent{};
  if (params == nullptr) return ST_RECORD_NOT_EXPRESSIBLE;
  // Count limits are checked before the command code goes out, so a refusal here leaves nothing
  // half sent on the link.
  if (const GxStatus s = model_params_for_grid(*params, level, &sent); s != GX_OK) return s;
  unsigned char work[kRecordMaxSize];
  if (level == 0) {
    // A level-0 grid takes no status ahead of the record: test it first.
    const GxStatus s = downconvert_record(instance, 0, RECORD_MODEL_PARAMS, &sent, work, 0);
    if (s != GX_OK) return s;
  }
  GxStatus s = link_send_int(instance, GRID_CMD_CREATE_MODEL);
  if (s != GX_OK) return s;
  // The record's status is kept apart from s. When the record is refused, s stays GX_OK: the
  // arrays are skipped but the id and the status are still read, which leaves the link ready for
  // the next command.
  const GxStatus record = send_versioned_record(instance, RECORD_MODEL_PARAMS, &sent, work);
  if (record == GX_OK) s = send_model_arrays(instance, sent);
  // The root answers with the model id and the status also when it refused
  // the record.
  std::int32_t id = 0;
  GxStatus answer = GX_OK;
  if (s == GX_OK) s = link_receive_int(instance, &id);
  if (s == GX_OK) s = link_receive_status(instance, &answer);
  // The id is stored once both answers have arrived, even if the root's status is a refusal, so
  // callers must go by the returned status.
  if (s == GX_OK && model_id != nullptr) *model_id = id;
  if (record != GX_OK) return record;
  return s != GX_OK ? s : answer;
}

GxStatus client_cross_validate(EngineMethods* handle, const CrossValidationRequest* request,
                               CrossValidationResult* result) {
  EngineInstance* instance = handle->instance;
  if (instance->node_level <= 2) return ST_NO_GRID_CROSS_VALIDATION;
  if (request == nullptr || result == nullptr) return ST_RECORD_NOT_EXPRESSIBLE;
  const std::int32_t items = request->item_count;
  // A count of zero or less needs no items array and skips the item exchange below.
  if (items > 0 && (request->items == nullptr || items > kLinkItems)) {
    return ST_RECORD_NOT_EXPRESSIBLE;
  }
  unsigned char work[kRecordMaxSize];
  GxStatus s = link_send_int(instance, GRID_CMD_CROSS_VALIDATE);
  if (s != GX_OK) return s;
  if ((s = send_versioned_record(instance, RECORD_CV_REQUEST, request, work)) != GX_OK) return s;
  GxStatus answer = GX_OK;
  // With items, the root answers the request record before any item is sent, and a refusal ends
  // the exchange there. The status after the loop is a second one; without items it is the only
  // one.
  if (items > 0) {
    if ((s = link_receive_status(instance, &answer)) != GX_OK) return s;
    if (answer != GX_OK) return answer;
    for (std::int32_t i = 0; i < items; ++i) {
      s = send_versioned_record(instance, RECORD_CV_ITEM, &request->items[i], work);
      if (s != GX_OK) return s;
    }
  }
  if ((s = link_receive_status(instance, &answer)) != GX_OK) return s;
  if (answer != GX_OK) return answer;
  // The record's values are the grid's address: the values themselves
  // follow, into the caller's room.
  CrossValidationResult received{};
  if ((s = receive_versioned_record(instance, RECORD_CV_RESULT, &received, work)) != GX_OK) {
    return s;
  }
  // Just this word is copied, so result->values keeps the caller's pointer.
  result->word0 = received.word0;
  // Values follow only at the current level, 8 bytes for each item: 20 items make 160 bytes. If
  // the caller gave no room they are still read off the link, or the next command would take them
  // for its answer.
  if (instance->node_level >= PROTOCOL_LEVEL_CURRENT && items > 0) {
    double* values = result->values;
    s = values != nullptr ? link_receive(instance, values, items * std::int64_t{8}, kWireDouble)
                          : link_discard(instance, items * std::int64_t{8});
  }
  return s;
}

// GX_OK here says that the command and the model id went out; this call reads no status back.
GxStatus client_score_to_table(EngineMethods* handle, std::int32_t model_id) {
  EngineInstance* instance = handle->instance;
  GxStatus s = link_send_int(instance, GRID_CMD_SCORE_TO_TABLE);
  if (s == GX_OK) s = link_send_int(instance, model_id);
  return s;
}

GxStatus client_fetch_messages(EngineMethods* handle, std::int32_t* length,
                               const char16_t** text) {
  EngineInstance* instance = handle->instance;
  GxStatus s = link_send_int(instance, GRID_CMD_FETCH_MESSAGES);
  std::int32_t incoming = 0;
  if (s == GX_OK) s = link_receive_int(instance, &incoming);
  if (s == GX_OK) {
    // Above level 0 the root is told by a ready flag whether to send the text. A level-0 grid gets
    // no flag and its text follows regardless.
    const bool flagged = instance->node_level > 0;
    const bool acceptable = incoming >= 0 && incoming <= kLinkFetchUnits;
    if (!flagged && !acceptable) {
      break_link(instance);  // nothing can refuse the text that follows
      s = GX_TRANSFER_FAILED;
    } else {
      // Room is requested only for an acceptable, nonzero length; an empty fetch counts as ready
      // without touching the buffer.
      const std::int32_t ready = acceptable && (incoming == 0 || room_for(instance, incoming)) ? 1 : 0;
      if (flagged) s = link_send_int(instance, ready);
      if (s == GX_OK && incoming > 0) {
        if (ready == 1) {
          // New text is appended to what is held, and the length moves only after the whole text
          // has arrived. With 100 units held and 40 incoming, 80 bytes land at unit 100 and the
          // length becomes 140.
          s = link_receive(instance, instance->message_text + instance->message_length,
                           incoming * std::int64_t{2}, kWireUtf16);
          if (s == GX_OK) instance->message_length += incoming;
        } else if (!flagged) {
          // No room, yet a level-0 root sends anyway: the text is read and dropped so that the
          // status after it can be found.
          s = link_discard(instance, incoming * std::int64_t{2});
        }
      }
    }
  }
  GxStatus last = GX_OK;
  if (s == GX_OK) s = link_receive_status(instance, &last);
  if (s == GX_OK) instance->last_status = last;
  // Both outputs are set even on failure and describe what is held so far. The text pointer leads
  // into the instance's own buffer, which a later fetch may move when room_for grows it.
  if (length != nullptr) *length = static_cast<std::int32_t>(instance->message_length);
  if (text != nullptr) *text = instance->message_text;
  return s != GX_OK ? s : last;
}

// Sets just the slots named here; any other slot of the table keeps what it held.
void fill_client_proxies(EngineMethods* methods) {
  methods->prepare_inputs = client_prepare_inputs;
  methods->create_model = client_create_model;
  methods->grow_and_prune = client_grow_and_prune;
  methods->delete_model = client_delete_model;
  methods->release_models = client_release_models;
  methods->generate_code = client_generate_code;
  methods->model_exists = client_model_exists;
  methods->cross_validate = client_cross_validate;
  methods->score_to_table = client_score_to_table;
  methods->output_result_table = client_output_result_table;
  methods->fetch_messages = client_fetch_messages;
}

}  // namespace gx
