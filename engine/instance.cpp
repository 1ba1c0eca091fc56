// Creating, describing and destroying an engine instance.
#include "engine/instance.h"

#include <cstring>
#include <string_view>

#include "codegen/generate.h"
#include "codegen/score_table.h"
#include "data/create_model.h"
#include "data/dictionary.h"
#include "data/levelization.h"
#include "data/model.h"
#include "data/prepare.h"
#include "engine/grid_commands.h"
#include "engine/handshake.h"
#include "engine/model_list.h"
#include "engine/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/grid_role.h"
#include "frame/phase_log.h"
#include "frame/messages.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text_buffer.h"
#include "frame/worker_pool.h"
#include "prune/cross_validate.h"
#include "platform/variable_node.h"
#include "tables/result_table.h"

namespace gx {
namespace {

constexpr std::int32_t kProtocolLevel = 4;
constexpr std::int32_t kDefaultReduceFactor = 2;
// Counted in char16_t units, so the buffer takes 8192 bytes.
constexpr std::int64_t kMessageCapacity = 4096;
constexpr std::uint64_t kOwnJournalBytes = 1024000;
constexpr std::uint32_t kCreationFlags = 0x300;
// More numbered variables than this is not a request but a fault.
constexpr std::int32_t kMaxNumbered = 1 << 20;

constexpr std::u16string_view kFamilyName = u"vqgxs";
constexpr std::u16string_view kDataName = u"vqwob";
constexpr std::u16string_view kModelName = u"GX3 Levelization Model";
constexpr std::u16string_view kUnableToFind = u"Unable to find variable ";

// The variable lists in the order they are resolved, with the status that a
// variable of the list that cannot be found fails with.
struct ListStep {
  // Index into the `variable_lists` of the parameters.
  int list;
  GxStatus failure;
};
// List 3 is absent because build_dictionary resolves it later, after the frequency variable.
constexpr ListStep kListOrder[] = {
    {0, ST_FIRST_LIST_VARIABLE_MISSING},
    {1, ST_SECOND_LIST_VARIABLE_MISSING},
    {2, ST_THIRD_LIST_VARIABLE_MISSING},
    {4, ST_FIFTH_LIST_VARIABLE_MISSING}};
constexpr ListStep kFourthList = {3, ST_FOURTH_LIST_VARIABLE_MISSING};

void* load_by_name(std::u16string_view name, Journal* journal) {
  return kernel()->load_component(name.data(), static_cast<std::int64_t>(name.size()), journal);
}

// Expects the component to begin with a ComponentHeader, as the pointer comes without a type. Null
// is accepted so that tear_down can pass components that were never loaded.
void release_component(void* component) {
  if (component != nullptr) {
    static_cast<ComponentHeader*>(component)->release(component);
  }
}

// Codes 1, 3 and 4 have values of their own; any other code, 0 and 2 included, gives 1073.
std::uint32_t first_list_code(std::int32_t code) {
  switch (code) {
    case 1:
      return 73;
    case 3:
      return 77;
    case 4:
      return 1077;
    default:
      return 1073;
  }
}

void append_message(EngineInstance* instance, const char16_t* text, std::int64_t length) {
  append_text(text, length, instance->message_text, &instance->message_length,
              instance->message_capacity, nullptr);
}

// ---- creation steps: each returns its status ----

GxStatus make_message_buffer(EngineInstance* instance) {
  // The buffer comes from the instance's pool and goes with it, so nothing frees it separately.
  MemoryPool* pool = instance->pool;
  instance->message_text = static_cast<char16_t*>(
      pool->alloc(pool, static_cast<std::size_t>(kMessageCapacity) * sizeof(char16_t), 0));
  if (instance->message_text == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  instance->message_length = 0;
  instance->message_capacity = kMessageCapacity;
  instance->last_status = GX_OK;
  return GX_OK;
}

// Leaves `out` untouched when there is no family component, so callers rely on the value it held
// before; in a new instance that is zero or null.
template <typename T>
void family_value(EngineInstance* instance, std::int32_t id, T* out) {
  if (instance->family != nullptr) {
    instance->family->get_value(instance->family, id, out);
  }
}

// Must run before make_own_journal, which passes on the locale context read here.
GxStatus set_up_locale(EngineInstance* instance) {
  family_value(instance, FAMILY_VALUE_LOCALE_ID, &instance->locale_id);
  family_value(instance, FAMILY_VALUE_LOCALE_CONTEXT, &instance->locale_context);
  NlsService* nls = kernel()->nls;
  if (nls == nullptr) {
    return ST_NO_LOCALE_SERVICES;
  }
  instance->locale = nls->transcoder(nls, instance->locale_id, 0, 0);
  return instance->locale != nullptr ? GX_OK : ST_NO_LOCALE_SERVICES;
}

GxStatus make_own_journal(EngineInstance* instance) {
  JournalAttributes attributes{};
  attributes.buffer_size = kOwnJournalBytes;
  attributes.locale_context = instance->locale_context;
  instance->journal = kernel()->create_journal(&attributes, "VQGX3JNL");
  if (instance->journal == nullptr) {
    return ST_NO_OWN_JOURNAL;
  }
  // Makes tear_down close this journal; one that came from the host or the family stays open.
  instance->own_journal = 1;
  return GX_OK;
}

// The local form of the level exchange and version check: both sides speak
// this release's level, and the host may refuse the pairing.
GxStatus check_versions(EngineInstance* instance, EngineInterface* interface_) {
  family_value(instance, FAMILY_VALUE_PEER_INFO_NODE_SIDE, instance->client_peer_info);
  // One process stands for both sides, so the grid's info is a copy of the client's.
  std::memcpy(instance->node_peer_info, instance->client_peer_info,
              sizeof instance->node_peer_info);
  instance->client_level = kProtocolLevel;
  instance->node_level = kProtocolLevel;
  instance->client_word = 0;
  instance->node_word = 0;
  if (interface_ == nullptr || interface_->peer_check == nullptr) {
    return GX_OK;
  }
  const PeerVersion client{instance->client_level, instance->client_word};
  const PeerVersion grid{instance->node_level, instance->node_word};
  return interface_->peer_check(&client, &grid, 0, 1) != 0 ? ST_PEER_REFUSED : GX_OK;
}

// Hands back the status it was given, so that resolve_list can report and fail in one statement.
// The text stays in the message buffer until report_failure prints it, with a space at the end to
// part it from anything appended later.
GxStatus unable_to_find(EngineInstance* instance, const VariableNode* node, GxStatus status) {
  append_message(instance, kUnableToFind.data(), static_cast<std::int64_t>(kUnableToFind.size()));
  append_one_line(instance, node->name, node->name_length);
  append_message(instance, u" ", 1);
  return status;
}

// Resolves every node of one host list into the dictionary.
GxStatus resolve_list(EngineInstance* instance, VariableLookup* lookup, const ListStep& step) {
  // Turns the nodes of one list into dictionary entries and stops at the first that neither the
  // dictionary nor the lookup knows. Entries added before that stay in the dictionary, which
  // tear_down destroys as a whole.
  VariableDictionary* dict = instance->dictionary;
  auto* node = static_cast<VariableNode*>(instance->params.variable_lists[step.list]);
  for (; node != nullptr; node = node->next) {
    VariableNode* entry = dict->find(dict, node, 3);
    if (entry != nullptr) {
      // A variable named in two lists keeps one entry, and the later list decides its kind and
      // type. The order of the lists is therefore part of the result.
      entry->level_kind = node->level_kind;
      entry->type = node->type;
    } else {
      const auto* record = static_cast<const VariableNode*>(lookup->find(lookup, node, 3));
      if (record == nullptr) {
        return unable_to_find(instance, node, step.failure);
      }
      // The entry is made from the host's node; the lookup record only proves that the variable
      // exists and supplies its index.
      entry = dict->add(dict, node);
      if (entry == nullptr) {
        return GX_OUT_OF_MEMORY;
      }
      // The grid processes find numbered variables by this index, so it has to be the lookup's and
      // not whatever the host's node held.
      entry->index = record->index;
    }
    if (step.list == 0) {
      // Applies to entries found and entries added alike, so a variable shared with another list
      // still gets the code if it is in list 0.
      entry->list_code = first_list_code(instance->params.first_list_code);
    }
  }
  return GX_OK;
}

// The key carries an index and nothing else, all other fields being zero. Returns null when the
// lookup has no such variable.
const VariableNode* lookup_by_index(VariableLookup* lookup, std::int32_t index) {
  VariableNode key{};
  key.index = index;
  return static_cast<const VariableNode*>(lookup->find(lookup, &key, 3));
}

GxStatus resolve_frequency(EngineInstance* instance, VariableLookup* lookup) {
  // A negative index means that no frequency variable was asked for; 0 is a real index.
  if (instance->params.frequency_index < 0) {
    return GX_OK;
  }
  const VariableNode* record = lookup_by_index(lookup, instance->params.frequency_index);
  if (record == nullptr) {
    return ST_NO_FREQUENCY;
  }
  VariableNode copy = *record;
  return instance->dictionary->add(instance->dictionary, &copy) != nullptr ? GX_OK
                                                                          : GX_OUT_OF_MEMORY;
}

// Fills one slot for each id, in the order of the ids, and sets the count only at the end. Until
// then the instance shows 0 numbered variables, whatever has been allocated.
GxStatus resolve_numbered(EngineInstance* instance, VariableLookup* lookup) {
  const std::int32_t count = instance->params.numbered_count;
  if (count <= 0) {
    return GX_OK;
  }
  // Checked before the allocation, so that a wild count does not become a huge request: 1048576
  // ids are accepted, one more is refused.
  if (count > kMaxNumbered || instance->params.numbered_ids == nullptr) {
    return ST_NO_NUMBERED;
  }
  MemoryPool* pool = instance->pool;
  instance->numbered_variables = static_cast<VariableNode**>(
      pool->alloc(pool, static_cast<std::size_t>(count) * sizeof(VariableNode*), ALLOC_ZERO));
  if (instance->numbered_variables == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  VariableDictionary* dict = instance->dictionary;
  for (std::int32_t i = 0; i < count; ++i) {
    const VariableNode* record = lookup_by_index(lookup, instance->params.numbered_ids[i]);
    VariableNode* entry = nullptr;
    if (record != nullptr) {
      VariableNode copy = *record;
      // The copied links point to neighbours in the lookup's own data and must not be carried into
      // the dictionary.
      copy.next = nullptr;
      copy.prev = nullptr;
      // Only a class variable that no earlier step brought in becomes a result column. One already
      // in the dictionary, from a list or from a repeated id, keeps the type of its record here.
      if (dict->find(dict, &copy, 3) == nullptr && copy.level_kind == LEVEL_KIND_CLASS) {
        copy.type = ROLE_RESULT_COLUMN;
      }
      entry = dict->add(dict, &copy);
      if (entry == nullptr) {
        return GX_OUT_OF_MEMORY;
      }
    }
    // Reached with null only when the lookup lacks the id, as a failed add has returned already.
    // The slots are cleared so that no partial list is left.
    if (entry == nullptr) {
      std::memset(instance->numbered_variables, 0,
                  static_cast<std::size_t>(count) * sizeof(VariableNode*));
      return ST_NO_NUMBERED;
    }
    instance->numbered_variables[i] = entry;
  }
  instance->numbered_variable_count = count;
  return GX_OK;
}

// Fills the dictionary in a fixed order: the lists of kListOrder, the frequency variable, the
// fourth list, the numbered ids. Both the grid client and a local instance build it here, while
// the grid processes receive theirs.
GxStatus build_dictionary(EngineInstance* instance, const InstanceParams* params) {
  // A shallow copy: the lists and ids still belong to the caller and must stay valid while they
  // are read below.
  std::memcpy(&instance->params, params, sizeof(InstanceParams));
  // Grid reductions cut their pieces at this factor times 8192 values; a
  // factor below 1 counts as 2.
  instance->reduce_chunk =
      params->reduce_factor < 1 ? kDefaultReduceFactor : params->reduce_factor;
  if (dict_create(nullptr, &instance->dictionary) != 0 || instance->dictionary == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  FamilyServices* family = instance->family;
  if (family == nullptr) {
    return ST_NO_VARIABLES;
  }
  family->select_service(family, 1, 0, nullptr);
  VariableLookup* lookup = nullptr;
  family->get_value(family, FAMILY_VALUE_VARIABLE_LOOKUP, &lookup);
  if (lookup == nullptr) {
    return ST_NO_VARIABLES;
  }
  for (const ListStep& step : kListOrder) {
    if (const GxStatus s = resolve_list(instance, lookup, step); s != GX_OK) {
      return s;
    }
  }
  if (const GxStatus s = resolve_frequency(instance, lookup); s != GX_OK) {
    return s;
  }
  // Coming after the other lists, this one overrides the kind and type of any variable it shares
  // with them.
  if (const GxStatus s = resolve_list(instance, lookup, kFourthList); s != GX_OK) {
    return s;
  }
  if (const GxStatus s = resolve_numbered(instance, lookup); s != GX_OK) {
    return s;
  }
  // Done last so that the flags reach every entry, whichever step added it.
  for (VariableNode* v = instance->dictionary->head; v != nullptr; v = v->next) {
    v->flags |= kCreationFlags;
  }
  // An empty dictionary is a failure, so a host must name at least one variable.
  return instance->dictionary->node_count > 0 ? GX_OK : ST_NO_VARIABLES;
}

// Starts from the local functions and then adapts the table to the role. The table lies in the
// instance's pool and lives as long as the instance.
GxStatus make_method_table(EngineInstance* instance, EngineInterface* interface_, GridRole role) {
  MemoryPool* pool = instance->pool;
  auto* methods = static_cast<EngineMethods*>(pool->alloc(pool, sizeof(EngineMethods), ALLOC_ZERO));
  if (methods == nullptr) {
    return GX_OUT_OF_MEMORY;
  }
  methods->instance = instance;
  methods->destroy_engine_instance = destroy_engine_instance;
  methods->get_instance_info = get_instance_info;
  methods->prepare_inputs = prepare_inputs;
  methods->create_model = create_model;
  methods->grow_and_prune = grow_and_prune;
  methods->delete_model = delete_model;
  methods->release_models = release_models;
  methods->generate_code = generate_code;
  methods->model_exists = model_exists;
  methods->output_result_table = output_result_table;
  methods->score_to_table = score_to_table;
  methods->fetch_messages = fetch_messages;
  methods->cross_validate = cross_validate;  // code 5
  // The client's proxies are filled in after the local functions, so an entry they set replaces
  // the local one. The node handlers get the instance instead, at a time when its `method_table`
  // is still null.
  if (role == GridRole::Client) {
    fill_client_proxies(methods);
  } else if (role != GridRole::Local) {
    fill_node_handlers(instance);
  }
  methods->interface_ = interface_;
  // Set last: tear_down takes a non-null table as the sign that there may be trees and models to
  // release.
  instance->method_table = methods;
  return GX_OK;
}

// The levelization model borrows the instance's dictionary, and the data
// component opens the instance's data source over it.
GxStatus open_data_source(EngineInstance* instance) {
  LevelizationModel* model = nullptr;
  if (levelization_model_create(nullptr, &model, kModelName.data(),
                                static_cast<std::int64_t>(kModelName.size())) != 0 ||
      model == nullptr) {
    // Creation goes on without a data source; the model fails only for
    // want of memory, which the operations that need the source report.
    instance->data_source_lack = GX_OUT_OF_MEMORY;
    return GX_OK;
  }
  // Borrowed, not owned, so the dictionary has to outlive the model; tear_down releases the model
  // first.
  levelization_model_borrow(model, instance->dictionary);
  instance->levelization = model;
  instance->data_service = static_cast<DataService*>(load_by_name(kDataName, instance->journal));
  // A missing data component does not fail the creation; `data_source` simply stays null.
  if (instance->data_service == nullptr) {
    return GX_OK;
  }
  // One option bit switches two fields together: the request kind, and the mode from 0 to 32.
  const bool alternate = instance_option_bit(instance, 3) != 0;
  DataSourceRequest request{};
  request.kind = alternate ? DATA_REQUEST_KIND_ALT : DATA_REQUEST_KIND;
  // Needs the final worker count, so both build paths start the workers before they come here.
  request.worker_count = instance->worker_count;
  request.limit = 0x7fffffff;
  request.mode = alternate ? 32 : 0;
  request.levelization_model = model;
  request.family = instance->family;
  GxStatus status = GX_OK;
  instance->data_source =
      instance->data_service->open(instance->data_service, &request, instance->journal, &status);
  return status;
}

// Releases everything the instance holds, in the order of destroy; safe on
// an instance that was only partly built.
void tear_down(EngineInstance* instance) {
  // release_models expects a method table, so a temporary one on the stack that holds just the
  // instance stands in for the real one.
  if (instance->method_table != nullptr) {
    EngineMethods handle{};
    handle.instance = instance;
    drop_trees_with_their_pools(instance);
    release_models(&handle);
  }
  release_component(instance->timing);
  instance->timing = nullptr;
  if (instance->phase_log != nullptr) {
    instance->pool->free(instance->pool, instance->phase_log);
    instance->phase_log = nullptr;
  }
  // Workers stop before the data source and the dictionary go, so that none is left running over
  // them.
  if (instance->workers != nullptr) {
    stop_workers(instance);
  }
  if (instance->data_source != nullptr) {
    instance->data_source->close(&instance->data_source);
    instance->data_source = nullptr;
  }
  // Goes before the dictionary, which it borrows.
  if (instance->levelization != nullptr) {
    levelization_model_release(&instance->levelization);
  }
  release_component(instance->data_service);
  instance->data_service = nullptr;
  if (instance->dictionary != nullptr) {
    instance->dictionary->destroy(&instance->dictionary, 0);
  }
  release_component(instance->family);
  instance->family = nullptr;
  if (instance->locale != nullptr) {
    instance->locale->release(instance->locale);
    instance->locale = nullptr;
  }
  if (instance->own_journal != 0 && instance->journal != nullptr) {
    instance->journal->close(instance->journal);
  }
  instance->journal = nullptr;
  // The instance itself lies in this pool, so the pointer is taken out first and nothing may touch
  // the instance after the destroy.
  MemoryPool* pool = instance->pool;
  pool->destroy(pool);
}

// Posts up to three entries: the status, the text collected in the message buffer, and the general
// creation failure. It has to run before tear_down, since the text lies in the instance's pool.
// Without a journal from the caller nothing is reported.
void report_failure(Journal* journal, const EngineInstance* instance, GxStatus status) {
  if (journal == nullptr) {
    return;
  }
  if (status != GX_OK) {
    jnl_post_status(journal, SEVERITY_ERROR, status);
  }
  if (instance != nullptr && instance->message_text != nullptr && instance->message_length > 0) {
    // The length is passed as the precision, so the text needs no terminator.
    jnl_print(journal, SEVERITY_ERROR, u"%.*S", 4, static_cast<int>(instance->message_length),
              instance->message_text);
  }
  jnl_post_status(journal, SEVERITY_ERROR, GX_CREATE_FAILED);
}

// The journal and the locale; the instance's own journal when it has none.
GxStatus set_up_journal(EngineInstance* instance, Journal* journal) {
  // The caller's journal comes first, then the family's, then one of the instance's own. The last
  // has to wait for the locale, so a failed locale can leave the instance with no journal at all.
  instance->journal = journal;
  if (instance->journal == nullptr) {
    family_value(instance, FAMILY_VALUE_JOURNAL, &instance->journal);
  }
  instance->own_journal = 0;
  GxStatus s = set_up_locale(instance);
  if (s == GX_OK && instance->journal == nullptr) s = make_own_journal(instance);
  return s;
}

InstanceMode mode_of(GridRole role) {
  switch (role) {
    case GridRole::Client: return MODE_GRID_CLIENT;
    case GridRole::Root: return MODE_GRID_ROOT;
    case GridRole::Node: return MODE_GRID_NODE;
    default: return MODE_LOCAL;
  }
}

GxStatus build_local(EngineInstance* instance, EngineInterface* interface_,
                     const InstanceParams* params, Journal* journal) {
  // Each step runs only if those before it succeeded. With no peer to keep in step, a failure can
  // return at once and leave the cleaning up to create_engine_instance.
  GxStatus s = set_up_journal(instance, journal);
  if (s == GX_OK) s = check_versions(instance, interface_);
  if (s == GX_OK) s = build_dictionary(instance, params);
  if (s == GX_OK) s = make_method_table(instance, interface_, GridRole::Local);
  if (s == GX_OK) s = start_workers(instance);
  if (s != GX_OK) return s;
  instance->mode = MODE_LOCAL;
  instance->variable_count = instance->dictionary->node_count;
  if (instance->variable_count > 0 && (s = open_data_source(instance)) != GX_OK) return s;
  return log_phase_time(instance, PHASE_IDLE);
}

// A client or a grid process: every step of the handshake runs in lock
// step with the other side whatever failed on this one, so that all sides
// end the creation alike. A client starts no workers: the grid does the
// work, and its worker count is the root's.
GxStatus build_on_grid(EngineInstance* instance, EngineInterface* interface_,
                       const InstanceParams* params, Journal* journal, GridRole role,
                       GxStatus s) {
  // `s` may already hold a failure from build. The local steps are then skipped, but the calls of
  // the handshake still run.
  if (s == GX_OK) s = set_up_journal(instance, journal);
  const GxStatus versions = handshake_versions(instance, interface_, role);
  // The version step's result counts only when nothing failed earlier, so the first cause is the
  // one reported.
  if (s == GX_OK) s = versions;
  // Only the client has the host's lists; the grid processes rebuild the dictionary from the
  // client's blob in the next step.
  if (s == GX_OK && role == GridRole::Client) s = build_dictionary(instance, params);
  // When some side was not ready the creation ends here, without worker count or closing step. A
  // side with no failure of its own still has to return one.
  if (!handshake_parameters(instance, role, &s)) {
    return s != GX_OK ? s : ST_FAILED_ON_GRID;
  }
  if (s == GX_OK) s = make_method_table(instance, interface_, role);
  if (s == GX_OK && role != GridRole::Client) s = start_workers(instance);
  instance->mode = mode_of(role);
  // Placed after start_workers so that the root sends the count as it stands with its workers
  // started. It runs even if `s` has failed, because the client is waiting.
  handshake_worker_count(instance, role, &s);
  instance->variable_count =
      instance->dictionary != nullptr ? instance->dictionary->node_count : 0;
  if (s == GX_OK && role != GridRole::Client && instance->variable_count > 0) {
    s = open_data_source(instance);
  }
  if (s == GX_OK) s = log_phase_time(instance, PHASE_IDLE);
  // May turn a success into a failure when another side failed, so `s` is final only after this
  // call.
  handshake_close(instance, role, &s);
  return s;
}

GxStatus build(EngineInstance* instance, EngineInterface* interface_, const InstanceParams* params,
               Journal* journal) {
  // A family that cannot be loaded is not reported here: the value helpers skip null, and
  // build_dictionary later fails with ST_NO_VARIABLES.
  instance->family = static_cast<FamilyServices*>(load_by_name(kFamilyName, journal));
  GxStatus s = log_phase_time(instance, PHASE_CREATE_START);
  if (s == GX_OK) s = make_message_buffer(instance);
  // These two are set ahead of the full parameters, so that grid_role, which is given only the
  // instance, finds them there.
  instance->params.connection = params->connection;
  instance->params.grid_rank = params->grid_rank;
  if (params->grid_rank >= 0 && grid_comm() == nullptr) {
    return s != GX_OK ? s : GX_TRANSFER_FAILED;  // a grid process without the grid
  }
  const GridRole role = grid_role(instance);
  if (role == GridRole::Local) {
    // A local instance stops at an earlier failure, while a grid role takes it along in `s`, since
    // its peers expect the handshake.
    return s != GX_OK ? s : build_local(instance, interface_, params, journal);
  }
  return build_on_grid(instance, interface_, params, journal, role, s);
}

}  // namespace

EngineMethods* create_engine_instance(EngineInterface* interface_, const InstanceParams* params,
                                      Journal* journal) {
  const PoolAttributes attributes{POOL_FLAGS_OWNED_TREE, 0, {}};
  MemoryPool* pool = kernel()->create_pool(&attributes, nullptr, "wrkPool");
  EngineInstance* instance = nullptr;
  if (pool != nullptr) {
    // Zeroed memory is what lets tear_down run after a failure at any step: what was never made is
    // null and gets skipped.
    instance = static_cast<EngineInstance*>(pool->alloc(pool, sizeof(EngineInstance), ALLOC_ZERO));
    if (instance == nullptr) {
      pool->destroy(pool);
    }
  }
  if (instance == nullptr) {
    report_failure(journal, nullptr, GX_OUT_OF_MEMORY);
    return nullptr;
  }
  instance->pool = pool;
  const GxStatus status = params == nullptr ? ST_NO_VARIABLES
                                            : build(instance, interface_, params, journal);
  if (status != GX_OK) {
    // The report reads the message text from the pool that tear_down destroys, so this order
    // matters.
    report_failure(journal, instance, status);
    tear_down(instance);
    return nullptr;
  }
  return instance->method_table;
}

// Accepts null and a handle already cleared, so a second call through the same handle does
// nothing. Other copies of the table pointer are dead afterwards, because the table lies in the
// destroyed pool.
GxStatus destroy_engine_instance(EngineMethods** handle) {
  if (handle == nullptr || *handle == nullptr) {
    return GX_OK;
  }
  EngineInstance* instance = (*handle)->instance;
  *handle = nullptr;
  tear_down(instance);
  return GX_OK;
}

// Only id 0 has a value, the worker count; any other id has size 0 and succeeds without copying. A
// caller can ask for the size with a null buffer, get 4, and call again with that much room.
GxStatus get_instance_info(EngineMethods* self, std::int32_t id, void* buffer,
                           std::int64_t* length) {
  const std::int32_t workers = self->instance->worker_count;
  const std::int64_t size = id == 0 ? static_cast<std::int64_t>(sizeof workers) : 0;
  // With no length to check against, the buffer is taken to have room for the whole value.
  if (length == nullptr) {
    if (buffer != nullptr && size > 0) {
      std::memcpy(buffer, &workers, sizeof workers);
    }
    return GX_OK;
  }
  // Read before the needed size overwrites it. With room 2 for id 0, `*length` becomes 4 and the
  // call fails, so the caller knows what to provide.
  const std::int64_t room = *length;
  *length = size;
  if (buffer == nullptr) {
    return GX_OK;
  }
  if (room < size) {
    return GX_BUFFER_TOO_SMALL;  // nothing copied
  }
  if (size > 0) {
    std::memcpy(buffer, &workers, sizeof workers);
  }
  return GX_OK;
}

}  // namespace gx
