// The engine interface, the engine instance and its method table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/components.h"
#include "platform/grid.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/sinks.h"
#include "platform/timing.h"

extern "C" {

struct EngineInterface;
struct EngineMethods;
struct InstanceParams;

using CreateInstanceFn = EngineMethods* (*)(EngineInterface* self, const InstanceParams* params,
                                            Journal* journal);
// A side's protocol level and reserved word, as the host's peer check sees it.
struct PeerVersion {
  std::int32_t level;
  std::int32_t word;
};
// Set by the host when it wants to judge the pairing of versions; nonzero
// refuses it.
using PeerCheckFn = std::int32_t (*)(const PeerVersion* client, const PeerVersion* grid,
                                     std::int32_t verdict, std::int32_t local);

// Twelve pointer-sized slots; the kernel calls them by position, so the empty
// ones keep their places.
struct EngineInterface {
  void* empty0;
  void* empty1;
  void* empty2;
  GxStatus (*get_interface_version)(EngineInterface* self, std::uint64_t* version,
                                    std::uint64_t* revision, std::uint64_t* fix);
  GxStatus (*get_interface_revision)(EngineInterface* self, std::uint64_t* a, std::uint64_t* b,
                                     std::uint64_t* c);
  void* empty5;
  GxStatus (*destroy_engine_interface)(EngineInterface* self);
  void* empty7;
  void* empty8;
  MemoryPool* pool;
  CreateInstanceFn create_engine_instance;
  PeerCheckFn peer_check;
};
static_assert(sizeof(EngineInterface) == 12 * sizeof(void*));
static_assert(offsetof(EngineInterface, get_interface_version) == 3 * sizeof(void*));
static_assert(offsetof(EngineInterface, destroy_engine_interface) == 6 * sizeof(void*));
static_assert(offsetof(EngineInterface, pool) == 9 * sizeof(void*));
static_assert(offsetof(EngineInterface, create_engine_instance) == 10 * sizeof(void*));

inline constexpr int VERSION_RECORD_WORDS = 26;
struct VersionRecord {
  std::uintptr_t words[VERSION_RECORD_WORDS];
};
static_assert(sizeof(VersionRecord) == 26 * sizeof(void*));

enum InstanceMode : std::int32_t {
  MODE_NONE = 0,
  MODE_LOCAL = 1,
  MODE_GRID_NODE = 2,
  MODE_GRID_ROOT = 3,
  MODE_GRID_CLIENT = 4,
};

// The parameters of create-instance, in their wire layout (304 bytes at the
// current protocol level, the first 80 at level 0). Fields without a wire
// offset of their own live in otherwise unused words.
struct InstanceParams {
  ClientConnection* connection;  // 0
  std::int32_t grid_rank;        // 8
  std::int32_t reserved12;
  void* variable_lists[5];           // 16..48
  std::int32_t requested_workers;    // 56
  std::int32_t numbered_count;       // 60
  const std::int32_t* numbered_ids;  // 64
  std::int32_t reserved72;
  std::int32_t first_list_code;  // 76
  std::int32_t reserved80[2];
  std::int32_t reserved88;
  std::int32_t frequency_index;  // 92, -1 none
  std::int32_t reserved96;
  std::int32_t reserved100;
  std::int32_t reduce_factor;    // 104
  std::int32_t interval_target;  // 108
  std::int32_t numbered_levels;  // 112
  std::int32_t text_option;      // 116
  std::int32_t reserved120[6];
  std::uint64_t options;  // 144
  std::int64_t reserved152[9];
  double reserved224[10];
};
static_assert(sizeof(InstanceParams) == 304);
static_assert(offsetof(InstanceParams, grid_rank) == 8);
static_assert(offsetof(InstanceParams, variable_lists) == 16);
static_assert(offsetof(InstanceParams, requested_workers) == 56);
static_assert(offsetof(InstanceParams, numbered_count) == 60);
static_assert(offsetof(InstanceParams, numbered_ids) == 64);
static_assert(offsetof(InstanceParams, first_list_code) == 76);
static_assert(offsetof(InstanceParams, frequency_index) == 92);
static_assert(offsetof(InstanceParams, reduce_factor) == 104);
static_assert(offsetof(InstanceParams, options) == 144);
static_assert(offsetof(InstanceParams, reserved224) == 224);

struct EngineInstance;

// Sixteen pointer-sized slots: the instance, destroy, get-info, the
// operations for command codes 0, 1, 2, 3, 4, 6, 7, 5, 8, 9, 10, the
// interface that made the instance, and one empty slot.
struct EngineMethods {
  EngineInstance* instance;
  GxStatus (*destroy_engine_instance)(EngineMethods** handle);
  GxStatus (*get_instance_info)(EngineMethods* self, std::int32_t id, void* buffer,
                                std::int64_t* length);
  void* prepare_inputs;       // code 0
  void* create_model;         // code 1
  void* grow_and_prune;       // code 2
  void* delete_model;         // code 3
  void* release_models;       // code 4
  void* generate_code;        // code 6
  void* model_exists;         // code 7
  void* cross_validate;       // code 5
  void* score_to_table;       // code 8
  void* output_result_table;  // code 9
  void* fetch_messages;       // code 10
  EngineInterface* interface_;
  void* empty15;
};
static_assert(sizeof(EngineMethods) == 16 * sizeof(void*));
static_assert(offsetof(EngineMethods, prepare_inputs) == 3 * sizeof(void*));
static_assert(offsetof(EngineMethods, cross_validate) == 10 * sizeof(void*));
static_assert(offsetof(EngineMethods, fetch_messages) == 13 * sizeof(void*));
static_assert(offsetof(EngineMethods, interface_) == 14 * sizeof(void*));

}  // extern "C"

// Records of the module's own subsystems that the instance refers to.
namespace gx {
struct WorkerRecord;
struct VariableDictionary;
struct VariableNode;
struct LevelizationModel;
struct ModelContext;
}  // namespace gx

extern "C" {

struct PhaseEntry;

using NodeHandler = GxStatus (*)(std::int32_t code, EngineMethods* handle);

// One engine. Zero-filled when made; creation fills it field by field.
struct EngineInstance {
  std::int32_t worker_count;
  std::int32_t reserved4;
  MemoryPool* pool;
  InstanceParams params;  // connection, grid_rank and options live here
  InstanceMode mode;
  std::int32_t reserved_mode;
  EngineMethods* method_table;
  Journal* journal;
  FamilyServices* family;
  std::int32_t node_peer_info[2];
  std::int32_t client_peer_info[2];
  std::int32_t node_level;
  std::int32_t node_word;
  std::int32_t client_level;
  std::int32_t client_word;
  std::uint8_t level_note_given;
  std::uint8_t own_journal;
  std::uint8_t reserved_flags[6];
  DataService* data_service;
  DataSource* data_source;
  gx::LevelizationModel* levelization;
  void* data_view;
  NodeHandler node_handlers[11];
  Event** done_events;
  gx::WorkerRecord* workers;
  gx::VariableDictionary* dictionary;
  std::int32_t variable_count;
  std::int32_t numbered_variable_count;
  GridHandle communicator;
  // The prepared inputs: remade by every prepare inputs, read by create model.
  std::uint32_t* storage_codes;     // one StorageCode per dictionary variable, list order
  std::int32_t* level_counts;       // one per class variable, by kind position
  std::int32_t* level_offsets;      // one per class variable: first entry in the level values
  std::int32_t* level_values;       // level_total 32-bit values, or null when wide
  double* level_values_wide;        // level_total doubles when a value needs more than 32 bits
  double* interval_stats;           // four per interval variable, by kind position
  std::int32_t class_count;         // class variables without flag 0x800
  std::int32_t class_flagged_count; // class variables with flag 0x800
  std::int32_t interval_count;
  std::int32_t level_total;
  std::uint8_t inputs_prepared;     // the last prepare inputs succeeded
  std::uint8_t reserved_prepared[3];
  std::int32_t input_count;
  std::int32_t reduce_chunk;
  gx::ModelContext* models;
  std::int32_t next_model_id;
  std::int32_t locale_id;
  Transcoder* locale;
  std::uint64_t locale_context;
  char16_t* message_text;
  std::int64_t message_length;
  std::int64_t message_capacity;
  GxStatus last_status;
  std::int32_t reserved_status;
  gx::VariableNode** numbered_variables;
  gx::VariableNode* frequency_variable;
  PhaseEntry* phase_log;
  std::int32_t phase_count;
  std::int32_t phase_capacity;
  TimingService* timing;
};

}  // extern "C"

namespace gx {

// That bit of the instance's option word; bit numbers are taken modulo 64.
inline int instance_option_bit(const EngineInstance* instance, unsigned bit) {
  return static_cast<int>((instance->params.options >> (bit % 64u)) & 1u);
}

}  // namespace gx
