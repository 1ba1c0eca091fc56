// The module's entry records: what the kernel and the program that loads the
// module see of it. The four exported entry points hand out the engine
// interface and the version record; the interface creates instances, each
// reached through its method table. Every record here is read by position on
// the other side of the edge: slots keep their places (an unused slot stays
// as an empty word), new slots go at the end, and every offset is pinned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/grid.h"
#include "platform/kernel.h"
#include "platform/sinks.h"

namespace gx {
struct ModelParams;
}  // namespace gx

extern "C" {

struct CrossValidationRequest;
struct CrossValidationResult;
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
static_assert(offsetof(InstanceParams, connection) == 0);
static_assert(offsetof(InstanceParams, reserved72) == 72);
static_assert(offsetof(InstanceParams, reserved80) == 80);
static_assert(offsetof(InstanceParams, reserved88) == 88);
static_assert(offsetof(InstanceParams, reserved96) == 96);
static_assert(offsetof(InstanceParams, reserved100) == 100);
static_assert(offsetof(InstanceParams, interval_target) == 108);
static_assert(offsetof(InstanceParams, numbered_levels) == 112);
static_assert(offsetof(InstanceParams, text_option) == 116);
static_assert(offsetof(InstanceParams, reserved120) == 120);
static_assert(offsetof(InstanceParams, reserved152) == 152);

// The module's own record of an instance; opaque on this side of the edge.
struct EngineInstance;

// The operations of the method table, by what they take beside the table.
// An operation on the instance alone: prepare inputs (code 0), release
// models (code 4).
using HandleOp = GxStatus (*)(EngineMethods* self);
// An operation on one model: grow and prune (code 2), delete model (code 3),
// model exists (code 7), and score to table (code 8: every row of the
// instance's data scored by the model's chosen tree into an output table of
// the family services).
using ModelOp = GxStatus (*)(EngineMethods* self, std::int32_t model_id);
// Create model (code 1): the new model's id back.
using CreateModelOp = GxStatus (*)(EngineMethods* self, std::int32_t* model_id,
                                   const gx::ModelParams* params);
// Cross-validate (code 5).
using CrossValidateOp = GxStatus (*)(EngineMethods* self, const CrossValidationRequest* request,
                                     CrossValidationResult* result);
// Fetch messages (code 10): the instance's messages as one UTF-16 text.
using FetchMessagesOp = GxStatus (*)(EngineMethods* self, std::int32_t* length,
                                     const char16_t** text);
// Generate code (code 6) and output result table (code 9): GenerateCodeFn
// and OutputResultTableOp (platform/sinks.h).

// Sixteen pointer-sized slots: the instance, destroy, get-info, the
// operations for command codes 0, 1, 2, 3, 4, 6, 7, 5, 8, 9, 10, the
// interface that made the instance, and one empty slot.
struct EngineMethods {
  EngineInstance* instance;
  GxStatus (*destroy_engine_instance)(EngineMethods** handle);
  GxStatus (*get_instance_info)(EngineMethods* self, std::int32_t id, void* buffer,
                                std::int64_t* length);
  HandleOp prepare_inputs;                  // code 0
  CreateModelOp create_model;               // code 1
  ModelOp grow_and_prune;                   // code 2
  ModelOp delete_model;                     // code 3
  HandleOp release_models;                  // code 4
  GenerateCodeFn generate_code;             // code 6
  ModelOp model_exists;                     // code 7
  CrossValidateOp cross_validate;           // code 5
  ModelOp score_to_table;                   // code 8
  OutputResultTableOp output_result_table;  // code 9
  FetchMessagesOp fetch_messages;           // code 10
  EngineInterface* interface_;
  void* empty15;
};
static_assert(sizeof(EngineMethods) == 16 * sizeof(void*));
static_assert(sizeof(HandleOp) == sizeof(void*) && sizeof(ModelOp) == sizeof(void*) &&
              sizeof(CreateModelOp) == sizeof(void*) && sizeof(CrossValidateOp) == sizeof(void*) &&
              sizeof(FetchMessagesOp) == sizeof(void*) && sizeof(GenerateCodeFn) == sizeof(void*) &&
              sizeof(OutputResultTableOp) == sizeof(void*));
static_assert(offsetof(EngineMethods, destroy_engine_instance) == 1 * sizeof(void*));
static_assert(offsetof(EngineMethods, get_instance_info) == 2 * sizeof(void*));
static_assert(offsetof(EngineMethods, prepare_inputs) == 3 * sizeof(void*));
static_assert(offsetof(EngineMethods, create_model) == 4 * sizeof(void*));
static_assert(offsetof(EngineMethods, grow_and_prune) == 5 * sizeof(void*));
static_assert(offsetof(EngineMethods, delete_model) == 6 * sizeof(void*));
static_assert(offsetof(EngineMethods, release_models) == 7 * sizeof(void*));
static_assert(offsetof(EngineMethods, generate_code) == 8 * sizeof(void*));
static_assert(offsetof(EngineMethods, model_exists) == 9 * sizeof(void*));
static_assert(offsetof(EngineMethods, cross_validate) == 10 * sizeof(void*));
static_assert(offsetof(EngineMethods, score_to_table) == 11 * sizeof(void*));
static_assert(offsetof(EngineMethods, output_result_table) == 12 * sizeof(void*));
static_assert(offsetof(EngineMethods, fetch_messages) == 13 * sizeof(void*));
static_assert(offsetof(EngineMethods, interface_) == 14 * sizeof(void*));
static_assert(offsetof(EngineMethods, empty15) == 15 * sizeof(void*));

// The component the kernel hands out under the module's own name: the
// component header and the module's four entry points.
struct ModuleComponentEntries {
  ComponentHeader header;
  int (*vqextent)(KernelServices*);
  int (*vqextver)(KernelServices*, std::uint64_t*, std::uint64_t*);
  void* (*vqgx3)(KernelServices*, Journal*);
  void (*vqvercn1)(void*);
};
static_assert(offsetof(ModuleComponentEntries, vqgx3) == 5 * sizeof(void*));

}  // extern "C"
