/*
 * Brings a grid client and the grid processes to one agreed state while an instance is created.
 * The client exchanges messages with the root over the link, and the root passes what it learns to
 * the other grid processes by broadcast. The steps run in order: levels and version words,
 * parameters with the dictionary as a blob, worker count, closing flags. A send on one side needs
 * its receive on the other, so a side that has failed still sends its flag, and it breaks the link
 * where the peer's next message could not be refused.
 */
#include "engine/handshake.h"

#include <algorithm>
#include <cstring>

#include "data/dict_blob.h"
#include "data/dictionary.h"
#include "engine/status_ids.h"
#include "frame/grid_limits.h"
#include "frame/grid_link.h"
#include "frame/util/journal.h"
#include "frame/versioned_record.h"
#include "platform/components.h"
#include "platform/variable_node.h"

namespace gx {
namespace {

// Lets later steps run after a failure without hiding its cause: a status already set wins, and
// passing GX_OK changes nothing.
void keep_first_failure(GxStatus* status, GxStatus s) {
  if (*status == GX_OK) {
    *status = s;
  }
}

// Without a family component `out` keeps what it held. The instance is allocated zeroed, so the
// peer info then reads 0, 0 and the level exchange is skipped.
void peer_info(EngineInstance* instance, std::int32_t id, std::int32_t* out) {
  if (instance->family != nullptr) {
    instance->family->get_value(instance->family, id, out);
  }
}

// ---- levels ----

GxStatus client_levels(EngineInstance* instance) {
  instance->client_level = PROTOCOL_LEVEL_CURRENT;
  peer_info(instance, FAMILY_VALUE_PEER_INFO_GRID_SIDE, instance->node_peer_info);
  const std::int32_t* grid = instance->node_peer_info;
  // The pair 1, 0 skips the exchange, while 1, 1 goes on to it. The root tests its view of the
  // client with the same bounds; if one side skipped and the other did not, a number would be
  // awaited that nobody sends.
  if (grid[0] < 2 && grid[1] < 1) {
    instance->node_level = 0;  // a grid that speaks no level exchange
    return GX_OK;
  }
  // Only a peer of exactly 1, 1 is told level 1; any other is told the current level.
  const std::int32_t announced = grid[0] == 1 && grid[1] == 1 ? 1 : PROTOCOL_LEVEL_CURRENT;
  std::int32_t answer = 0;
  GxStatus s = link_send_int(instance, announced);
  if (s == GX_OK) s = link_receive_int(instance, &answer);
  if (s != GX_OK) return s;
  if (answer < 0) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  // A peer may speak a higher level than this side knows, so the answer is capped; a lower one
  // stands as it is.
  instance->node_level = std::min(answer, PROTOCOL_LEVEL_CURRENT);
  return GX_OK;
}

// Only the root talks to the client. The other processes go straight to the broadcast, so the root
// must reach it on every path, which is why a failure here is carried in `s` and not returned at
// once.
GxStatus grid_levels(EngineInstance* instance, GridRole role) {
  instance->node_level = PROTOCOL_LEVEL_CURRENT;
  GxStatus s = GX_OK;
  if (role == GridRole::Root) {
    const std::int32_t* client = instance->client_peer_info;
    if (client[0] <= 1 && client[1] <= 0) {
      instance->client_level = 0;
    } else {
      std::int32_t announced = 0;
      s = link_receive_int(instance, &announced);
      if (s == GX_OK && announced < 0) {
        break_link(instance);  // no level to answer to
        s = GX_TRANSFER_FAILED;
      }
      if (s == GX_OK) {
        instance->client_level = std::min(announced, PROTOCOL_LEVEL_CURRENT);
        // An announced 1 is answered with 1, anything else with the current level, not with the
        // capped value stored above. The client does its own capping.
        s = link_send_int(instance, announced == 1 ? 1 : PROTOCOL_LEVEL_CURRENT);
      }
      if (s != GX_OK) instance->client_level = 0;
    }
  }
  // Every grid process learns the level and whether the root failed, so all
  // of them leave the version check alike.
  std::int32_t shared[2] = {instance->client_level, s != GX_OK ? 1 : 0};
  grid_broadcast(instance, shared, 2, grid_comm()->type_int);
  instance->client_level = shared[0];
  // The flag, not the local `s`, decides the result, so the root returns the same status as the
  // processes that never touched the link.
  return shared[1] != 0 ? GX_TRANSFER_FAILED : GX_OK;
}

// ---- version check ----

std::int32_t ask_peer_check(EngineInstance* instance, EngineInterface* interface_,
                            std::int32_t verdict) {
  // A host without the hook consents to the pairing; a nonzero result of the hook refuses it.
  if (interface_ == nullptr || interface_->peer_check == nullptr) {
    return 0;
  }
  const PeerVersion client{instance->client_level, instance->client_word};
  const PeerVersion grid{instance->node_level, instance->node_word};
  return interface_->peer_check(&client, &grid, verdict, 0);
}

// One 32-bit value from the client, known afterwards to every process: the
// client sends it and (when `answer` is given) reads the root's answer; the
// root reads it, answers, and broadcasts it with a flag of its failure.
GxStatus exchange_value(EngineInstance* instance, GridRole role, std::int32_t* value,
                        const std::int32_t* answer, std::int32_t* answer_in) {
  if (role == GridRole::Client) {
    GxStatus s = link_send_int(instance, *value);
    if (s == GX_OK && answer_in != nullptr) s = link_receive_int(instance, answer_in);
    return s;
  }
  // Off the root these are placeholders that the broadcast overwrites. If the client sent 7 and
  // the answer went out, the processes end with 0, 7; if the answer failed they end with 1, 7 and
  // fail together, though `*value` is 7 by then.
  std::int32_t pair[2] = {0, *value};
  if (role == GridRole::Root) {
    GxStatus s = link_receive_int(instance, &pair[1]);
    if (s == GX_OK && answer != nullptr) s = link_send_int(instance, *answer);
    pair[0] = s != GX_OK ? 1 : 0;
  }
  grid_broadcast(instance, pair, 2, grid_comm()->type_int);
  *value = pair[1];
  if (pair[0] != 0) {
    break_link(instance);  // the root's side of the link failed
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

// The text of a nonzero verdict of the grid, posted to the client's journal.
// A failing post refuses the pairing with its status.
GxStatus read_grid_note(EngineInstance* instance, std::int32_t grid_verdict,
                        std::int32_t* refusal) {
  std::int32_t length = 0;
  if (const GxStatus s = link_receive_int(instance, &length); s != GX_OK) return s;
  // The length counts UTF-16 units and must fit the array below before anything is read into it. A
  // length of 10 means that 20 bytes follow.
  if (length < 0 || length > kLinkNoteUnits) {
    break_link(instance);
    return GX_TRANSFER_FAILED;
  }
  char16_t text[kLinkNoteUnits];
  if (length > 0) {
    const GxStatus s = link_receive(instance, text, length * std::int64_t{2}, kWireUtf16);
    if (s != GX_OK) return s;
  }
  const std::int32_t severity = grid_verdict < 0 ? SEVERITY_ERROR : 2;
  // With no journal the text is dropped, but it has been taken off the link all the same.
  const GxStatus posted = instance->journal != nullptr
                              ? jnl_post_status(instance->journal, severity, NOTE_GRID_TEXT,
                                                length, text)
                              : GX_OK;
  // A refusal of 1 tells the caller that the post failed while the link still works, so the
  // remaining exchange can go on. The failures above leave it at 0.
  if (posted != GX_OK) {
    *refusal = 1;
    return posted;
  }
  return GX_OK;
}

// Runs four exchanges in a fixed order: word, verdict, refusal, and a second refusal that follows
// the client's reading of the note. Both sides must make them in this order, since nothing on the
// link says which value is which.
GxStatus check_versions(EngineInstance* instance, EngineInterface* interface_, GridRole role) {
  instance->client_word = 0;
  instance->node_word = 0;
  if (instance->client_level < 2 || instance->node_level < 2) {
    // Old peers exchange nothing here; the check may still refuse this side.
    if (interface_ != nullptr && interface_->peer_check != nullptr) {
      // Each process asks its own hook here, whereas below only the client asks. A refusal is not
      // sent from here; it reaches the peer as a ready flag of 0 in the parameters step.
      const PeerVersion client{instance->client_level, 0};
      const PeerVersion grid{instance->node_level, 0};
      if (interface_->peer_check(&client, &grid, 0, 0) != 0) return ST_PEER_REFUSED;
    }
    return GX_OK;
  }
  const std::int32_t zero = 0;
  // Reserved words.
  GxStatus s = exchange_value(instance, role, &instance->client_word, &zero, &instance->node_word);
  // The grid processes hold the same broadcast word, so they leave together.
  if (s == GX_OK && role != GridRole::Client && instance->client_word < 0) {
    break_link(instance);
    s = GX_TRANSFER_FAILED;
  }
  if (s != GX_OK) return s;
  // Verdicts: ours are 0.
  std::int32_t client_verdict = 0;
  std::int32_t grid_verdict = 0;
  s = exchange_value(instance, role, &client_verdict, &zero, &grid_verdict);
  if (s != GX_OK) return s;
  // The grid's verdict is known to the client alone, so on the grid side this depends on the
  // client's verdict only. A client verdict of -1 gives 1 on both sides.
  const std::int32_t negative = client_verdict < 0 || grid_verdict < 0 ? 1 : 0;
  // The grid processes start from 0 and take the client's decision from the next exchange.
  std::int32_t refusal = role == GridRole::Client ? ask_peer_check(instance, interface_, negative)
                                                  : 0;
  if ((s = exchange_value(instance, role, &refusal, nullptr, nullptr)) != GX_OK) return s;
  if (refusal != 0) return ST_PEER_REFUSED;
  GxStatus posted = GX_OK;
  // A root running this code answers 0, so this branch serves a grid that sends another verdict
  // and then its text.
  if (role == GridRole::Client && grid_verdict != 0) {
    // A failed link ends the check here, but a failed post does not: the grid still waits for the
    // second refusal, which now carries 1.
    if ((s = read_grid_note(instance, grid_verdict, &refusal)) != GX_OK && refusal == 0) return s;
    posted = s;
  }
  // Sent with or without a note, because the grid processes expect it in either case.
  if ((s = exchange_value(instance, role, &refusal, nullptr, nullptr)) != GX_OK) return s;
  if (refusal != 0) return posted != GX_OK ? posted : ST_PEER_REFUSED;
  return negative != 0 ? ST_VERSIONS_INCOMPATIBLE : GX_OK;
}

// ---- parameters and dictionary ----

// What the client sends of its parameters: no addresses of its own.
InstanceParams params_for_grid(const InstanceParams& params) {
  // Addresses mean nothing in another process. `numbered_count` is kept, as it tells the root how
  // many ids may follow in a message of their own.
  InstanceParams sent = params;
  sent.connection = nullptr;
  for (void*& list : sent.variable_lists) list = nullptr;
  sent.numbered_ids = nullptr;
  return sent;
}

// Everything that can fail locally is done before the ready flag goes out, because after a 1 the
// root reads record, blob length, blob and ids without a break.
bool client_parameters(EngineInstance* instance, GxStatus* status) {
  unsigned char work[kRecordMaxSize];
  if (*status == GX_OK && instance->node_level < instance->client_level) {
    // A record that the grid's lower level cannot express has to be found out now, while it can
    // still turn the ready flag to 0.
    keep_first_failure(status, downconvert_record(instance, instance->node_level,
                                                  RECORD_INSTANCE_PARAMS, &instance->params,
                                                  work, 0));
  }
  void* blob = nullptr;
  std::int64_t blob_length = 0;
  if (*status == GX_OK) {
    blob = dict_to_blob(instance->dictionary, &blob_length, instance->pool);
    if (blob == nullptr) {
      *status = GX_OUT_OF_MEMORY;
    } else if (blob_length <= 0 || blob_length >= kLinkBlobLimit) {
      *status = ST_RECORD_NOT_EXPRESSIBLE;
    }
  }
  const std::int32_t count = instance->params.numbered_count;
  // Nothing on the link announces the ids, so each side works out from the peer's level and the
  // count whether they follow.
  const bool numbers = instance->node_level >= PROTOCOL_LEVEL_CURRENT && count > 0;
  const std::int32_t ready = *status == GX_OK ? 1 : 0;
  GxStatus s = link_send_int(instance, ready);
  if (s == GX_OK && ready == 1) {
    const InstanceParams sent = params_for_grid(instance->params);
    s = send_versioned_record(instance, RECORD_INSTANCE_PARAMS, &sent, work);
    if (s == GX_OK) s = link_send(instance, &blob_length, sizeof blob_length);
    if (s == GX_OK) s = link_send(instance, blob, blob_length);
    if (s == GX_OK && numbers) {
      // The factor is 64 bits wide so that the product cannot overflow; 3 ids make 12 bytes.
      s = link_send(instance, instance->params.numbered_ids, count * std::int64_t{4});
    }
  }
  if (blob != nullptr) instance->pool->free(instance->pool, blob);
  // A refused record still gets the root's combined flag.
  std::int32_t combined = 0;
  keep_first_failure(status, s);
  // `s` is reused on purpose: the return value depends on whether the combined flag arrived, while
  // an earlier send failure is already kept in `*status`.
  s = link_receive_int(instance, &combined);
  keep_first_failure(status, s);
  if (*status == GX_OK && combined != 1) *status = ST_FAILED_ON_GRID;
  return s == GX_OK && ready == 1 && combined == 1;
}

// What the root reads after a ready client: the record, the blob and the
// numbers, kept when this process is ready, else read and thrown away.
struct Received {
  // A process that reads nothing keeps these defaults, so the sizes broadcast as 0 and the null
  // pointers are skipped when freed.
  InstanceParams params{};
  std::int64_t blob_length = 0;
  void* blob = nullptr;
  std::int32_t number_count = 0;
  std::int32_t* numbers = nullptr;
};

// After an earlier failure no memory is taken and null comes back. The caller may go on with it,
// since its ready flag of 0 keeps the broadcasts into these buffers from running.
void* alloc_or_discard(EngineInstance* instance, std::int64_t bytes, GxStatus* status) {
  void* buffer = nullptr;
  if (*status == GX_OK) {
    buffer = instance->pool->alloc(instance->pool, static_cast<std::size_t>(bytes), 0);
    if (buffer == nullptr) *status = GX_OUT_OF_MEMORY;
  }
  return buffer;
}

// Reads on even when `*status` holds a failure, because a ready client is already sending.
void root_receive(EngineInstance* instance, Received* in, GxStatus* status) {
  unsigned char work[kRecordMaxSize];
  GxStatus s = receive_versioned_record(instance, RECORD_INSTANCE_PARAMS, &in->params, work);
  if (s != GX_OK) {
    keep_first_failure(status, s);
    return;  // the client sends nothing more after a refused record
  }
  std::int64_t length = 0;
  if ((s = link_receive(instance, &length, sizeof length, kWireInt64)) != GX_OK) {
    keep_first_failure(status, s);
    return;
  }
  if (length < static_cast<std::int64_t>(BLOB_HEADER_SIZE) || length >= kLinkBlobLimit) {
    break_link(instance);  // the bytes follow at once: nothing can refuse them
    keep_first_failure(status, GX_TRANSFER_FAILED);
    return;
  }
  // The fourth argument says whether to keep the bytes. They leave the link either way, so the
  // next read starts at the right place.
  s = link_receive_growing(instance, length, nullptr, *status == GX_OK, &in->blob, status);
  if (s != GX_OK) {
    keep_first_failure(status, s);
    return;
  }
  // Set only after a full read; a failed one broadcasts length 0, which the other processes turn
  // down.
  in->blob_length = length;
  const std::int32_t count = in->params.numbered_count;
  if (instance->client_level < PROTOCOL_LEVEL_CURRENT || count <= 0) {
    return;
  }
  // The ids are already on their way and cannot be refused, so too large a count ends the link.
  if (count > kLinkItems) {
    break_link(instance);
    keep_first_failure(status, GX_TRANSFER_FAILED);
    return;
  }
  void* numbers = nullptr;
  keep_first_failure(status, link_receive_growing(instance, count * std::int64_t{4}, kWireInt32,
                                                  *status == GX_OK, &numbers, status));
  in->numbers = static_cast<std::int32_t*>(numbers);
  // The count is set even if the ids could not be kept; `*status` then holds a failure and the
  // ready agreement stops their use.
  in->number_count = count;
}

// The numbered variables by their index in the rebuilt dictionary.
GxStatus resolve_numbered_by_index(EngineInstance* instance, const std::int32_t* numbers,
                                   std::int32_t count) {
  if (count <= 0) return GX_OK;
  MemoryPool* pool = instance->pool;
  // Zeroed so that a null slot after the search means that the number was not found.
  auto* found = static_cast<VariableNode**>(
      pool->alloc(pool, static_cast<std::size_t>(count) * sizeof(VariableNode*), ALLOC_ZERO));
  if (found == nullptr) return GX_OUT_OF_MEMORY;
  for (std::int32_t i = 0; i < count; ++i) {
    // The slots follow the order of the numbers: 5, 2 puts the node of index 5 first. A repeated
    // number yields the same node twice.
    for (VariableNode* v = instance->dictionary->head; v != nullptr; v = v->next) {
      if (v->index == numbers[i]) {
        found[i] = v;
        break;
      }
    }
    if (found[i] == nullptr) {
      pool->free(pool, found);
      return ST_NO_NUMBERED;
    }
  }
  // Stored only when every number was found, so the instance never holds a partly filled list.
  instance->numbered_variables = found;
  instance->numbered_variable_count = count;
  return GX_OK;
}

void free_block(EngineInstance* instance, void* block) {
  if (block != nullptr) instance->pool->free(instance->pool, block);
}

// Broadcasts and agreements need every grid process, so none may leave early on its own failure.
// Only the agreed ready flag, equal everywhere, decides whether the contents follow.
bool grid_parameters(EngineInstance* instance, GridRole role, GxStatus* status) {
  const GridComm* grid = grid_comm();
  Received in;
  std::int32_t client_ready = 0;
  if (role == GridRole::Root) {
    if (const GxStatus s = link_receive_int(instance, &client_ready); s != GX_OK) {
      keep_first_failure(status, s);
      client_ready = 0;
    }
    if (client_ready == 1) {
      root_receive(instance, &in, status);
    } else if (*status == GX_OK) {
      *status = ST_FAILED_ON_GRID;  // the client is not ready
    }
  }
  std::int64_t sizes[2] = {in.blob_length, in.number_count};
  grid_broadcast(instance, sizes, 2, grid->type_int64);
  if (role == GridRole::Node && *status == GX_OK) {
    // A root that failed broadcasts length 0, which lands here and makes this process not ready as
    // well.
    if (sizes[0] < static_cast<std::int64_t>(BLOB_HEADER_SIZE) || sizes[0] >= kLinkBlobLimit ||
        sizes[1] < 0 || sizes[1] > kLinkItems) {
      *status = ST_FAILED_ON_GRID;
    } else {
      in.blob_length = sizes[0];
      in.number_count = static_cast<std::int32_t>(sizes[1]);
      in.blob = alloc_or_discard(instance, in.blob_length, status);
      if (in.number_count > 0) {
        in.numbers = static_cast<std::int32_t*>(
            alloc_or_discard(instance, in.number_count * std::int64_t{4}, status));
      }
    }
  }
  const std::int32_t ready = grid_agree_flag(instance, *status == GX_OK ? 1 : 0);
  if (role == GridRole::Root) {
    link_send_int(instance, ready);  // a failure here shows in the closing step
  }
  if (ready == 1) {
    // The record goes as raw bytes, so the grid processes must share one layout of InstanceParams.
    grid_broadcast(instance, &in.params, sizeof in.params, grid->type_byte);
    grid_broadcast(instance, in.blob, in.blob_length, grid->type_byte);
    if (in.number_count > 0) {
      grid_broadcast(instance, in.numbers, in.number_count, grid->type_int);
    }
    // These two belong to this process and would be lost when the client's record replaces the
    // parameters.
    ClientConnection* connection = instance->params.connection;
    const std::int32_t rank = instance->params.grid_rank;
    instance->params = params_for_grid(in.params);
    instance->params.connection = connection;
    instance->params.grid_rank = rank;
    // Counts the ids that really came. A client below the current level may have 3 in its record
    // but sends no ids, and the count becomes 0.
    instance->params.numbered_count = in.number_count;
    if (grid->comm_dup(grid->comm_world, &instance->communicator) != 0) {
      instance->communicator = nullptr;
      keep_first_failure(status, GX_TRANSFER_FAILED);
    }
    instance->dictionary = dict_from_blob(in.blob, in.blob_length);
    if (instance->dictionary == nullptr) {
      keep_first_failure(status, GX_OUT_OF_MEMORY);
    } else if (*status == GX_OK) {
      *status = resolve_numbered_by_index(instance, in.numbers, in.number_count);
    }
  }
  free_block(instance, in.blob);
  free_block(instance, in.numbers);
  // Stays true if the rebuilding above failed: the sides did agree, and the failure in `*status`
  // is settled by the closing step.
  return ready == 1;
}

}  // namespace

GxStatus handshake_versions(EngineInstance* instance, EngineInterface* interface_,
                            GridRole role) {
  peer_info(instance, FAMILY_VALUE_PEER_INFO_NODE_SIDE, instance->client_peer_info);
  GxStatus s = role == GridRole::Client ? client_levels(instance) : grid_levels(instance, role);
  if (s != GX_OK) {
    // The levels are not agreed: what follows must not wait on the peer.
    if (role == GridRole::Client) break_link(instance);
    return s;
  }
  return check_versions(instance, interface_, role);
}

bool handshake_parameters(EngineInstance* instance, GridRole role, GxStatus* status) {
  return role == GridRole::Client ? client_parameters(instance, status)
                                  : grid_parameters(instance, role, status);
}

// The root sends its count even after a failure, since the client waits for it; other grid
// processes have no part in this.
void handshake_worker_count(EngineInstance* instance, GridRole role, GxStatus* status) {
  if (role == GridRole::Root) {
    keep_first_failure(status, link_send_int(instance, instance->worker_count));
  } else if (role == GridRole::Client) {
    std::int32_t count = 0;
    GxStatus s = link_receive_int(instance, &count);
    // A count out of range is treated as a failed transfer and leaves `worker_count` unchanged.
    if (s == GX_OK && (count < 0 || count > kLinkWorkersMax)) s = GX_TRANSFER_FAILED;
    if (s == GX_OK) instance->worker_count = count;
    keep_first_failure(status, s);
  }
}

void handshake_close(EngineInstance* instance, GridRole role, GxStatus* status) {
  if (role == GridRole::Client) {
    std::int32_t combined = 0;
    GxStatus grid_status = GX_OK;
    GxStatus s = link_send_int(instance, *status == GX_OK ? 1 : 0);
    if (s == GX_OK) s = link_receive_int(instance, &combined);
    // The status follows only a flag other than 1; the root sends it under the same condition.
    if (s == GX_OK && combined != 1) s = link_receive_status(instance, &grid_status);
    keep_first_failure(status, s);
    if (combined != 1) keep_first_failure(status, grid_status != GX_OK ? grid_status
                                                                       : ST_FAILED_ON_GRID);
    return;
  }
  std::int32_t flag = *status == GX_OK ? 1 : 0;
  if (role == GridRole::Root) {
    std::int32_t client_flag = 0;
    if (const GxStatus s = link_receive_int(instance, &client_flag); s != GX_OK) {
      keep_first_failure(status, s);
    }
    // A failed client lowers the flag but not the root's status. If every grid process succeeded,
    // `agreed` is GX_OK and the last line below falls back to ST_FAILED_ON_GRID.
    if (client_flag != 1) flag = 0;
  }
  flag = grid_agree_flag(instance, flag);
  // Run whatever the flag is, as the other processes take part in it too.
  const GxStatus agreed = grid_agree_status(instance, *status);
  if (role == GridRole::Root) {
    // A root whose client cannot hear the outcome leaves the creation failed
    // (its node loop then agrees that no instance was made).
    GxStatus told = link_send_int(instance, flag);
    if (told == GX_OK && flag != 1) told = link_send_status(instance, agreed);
    keep_first_failure(status, told);
  }
  if (flag != 1) keep_first_failure(status, agreed != GX_OK ? agreed : ST_FAILED_ON_GRID);
}

}  // namespace gx
