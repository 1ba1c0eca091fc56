// The engine instance: one engine's state, made by instance creation and
// read by every operation of its method table.
#pragma once

#include <cstdint>

#include "platform/components.h"
#include "platform/engine.h"
#include "platform/grid.h"
#include "platform/kernel.h"
#include "platform/nls.h"
#include "platform/timing.h"

// Records of the module's own subsystems that the instance refers to.
namespace gx {
struct WorkerRecord;
struct VariableDictionary;
struct VariableNode;
struct LevelizationModel;
struct ModelContext;
struct StopProbe;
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
  std::uint8_t link_broken;  // the client link failed: no more traffic on it
  std::uint8_t reserved_flags[5];
  DataService* data_service;
  DataSource* data_source;
  gx::LevelizationModel* levelization;
  // Why creation went on without a data source: 0 where it was not wanted
  // or its component is absent, GX_OUT_OF_MEMORY where its levelization
  // model could not be made. The operations that need the source say it.
  GxStatus data_source_lack;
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
  std::int64_t message_sent;  // grid root: units of the buffer already fetched by the client
  GxStatus last_status;
  // The failing status whose text, with its arguments, the operation put in
  // the message buffer itself; the grid's root then adds none for it.
  GxStatus message_status;
  gx::VariableNode** numbered_variables;
  gx::VariableNode* frequency_variable;
  PhaseEntry* phase_log;
  std::int32_t phase_count;
  std::int32_t phase_capacity;
  TimingService* timing;
  // For tests: called at every look for the stop (frame/stop_watch.h); null
  // otherwise.
  gx::StopProbe* stop_probe;
};

}  // extern "C"

namespace gx {

// That bit of the instance's option word; bit numbers are taken modulo 64.
inline int instance_option_bit(const EngineInstance* instance, unsigned bit) {
  return static_cast<int>((instance->params.options >> (bit % 64u)) & 1u);
}

}  // namespace gx
