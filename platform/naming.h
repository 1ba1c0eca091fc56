// Component "vqfelip": the name server that forms the base names and label
// parts of generated prediction columns, one per target level. A caller
// opens a naming job from a request, fills the job's parameter block, runs
// the job, reads the slots the run filled, then destroys the job and
// releases the component.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

extern "C" {

// A text the server reads or hands out: UTF-16 units and their count.
struct NamingText {
  const char16_t* text;
  std::int32_t length;
  std::int32_t reserved;
};
static_assert(sizeof(NamingText) == 16);
static_assert(offsetof(NamingText, length) == 8);

// What a job is opened with; zero-filled, then the three fields.
struct NamingRequest {
  std::uint8_t reserved0[32];
  std::int32_t text_option;  // the instance's text option
  std::int32_t one;          // always 1
  std::int32_t locale_id;
  std::uint8_t reserved44[36];
};
static_assert(sizeof(NamingRequest) == 80);
static_assert(offsetof(NamingRequest, text_option) == 32);
static_assert(offsetof(NamingRequest, one) == 36);
static_assert(offsetof(NamingRequest, locale_id) == 40);

// The parameter block of a job, zeroed by the caller before every run. A
// slot is a pointer-sized place the run writes the address of a NamingText
// into; an array holds one slot per level. The texts a run hands out belong
// to the job and live until it is destroyed.
struct NamingParameters {
  std::uint64_t reserved0;
  const NamingText* base;         // 8: the target's (group mode: the input's) name
  std::uint64_t reserved16;
  const NamingText** level_parts;  // 24: one slot per level: the label part
  std::uint64_t reserved32[2];
  const NamingText** single;       // 48: one slot (an interval target's base name)
  std::uint64_t reserved56;
  const NamingText** single_unread;  // 64: one slot, never read by the engine
  const NamingText** base_names;     // 72: one slot per level: the base name
  std::uint64_t reserved80[3];
  std::uint8_t flag_one;  // 104: 1
  std::uint8_t reserved105[7];
  const char16_t* level_texts;  // 112: class target: L texts of W units
  std::int32_t level_count;     // 120: L
  std::int32_t level_width;     // 124: W
  std::uint64_t reserved128[2];
  std::int32_t value_three;  // 144: 3
  std::int32_t reserved148;
  std::uint64_t reserved152[5];
  const NamingText** group_base_name;  // 192: group mode: the group's base-name slot
  std::uint64_t reserved200[11];
};
static_assert(sizeof(NamingParameters) == 288);
static_assert(offsetof(NamingParameters, base) == 8);
static_assert(offsetof(NamingParameters, level_parts) == 24);
static_assert(offsetof(NamingParameters, single) == 48);
static_assert(offsetof(NamingParameters, single_unread) == 64);
static_assert(offsetof(NamingParameters, base_names) == 72);
static_assert(offsetof(NamingParameters, flag_one) == 104);
static_assert(offsetof(NamingParameters, level_texts) == 112);
static_assert(offsetof(NamingParameters, level_count) == 120);
static_assert(offsetof(NamingParameters, level_width) == 124);
static_assert(offsetof(NamingParameters, value_three) == 144);
static_assert(offsetof(NamingParameters, group_base_name) == 192);

struct NamingJob;

// A job's operations; only slots 0 and 3 are used.
struct NamingJobOps {
  // Destroys the job and clears the caller's reference.
  void (*destroy)(NamingJob** job_ref);
  void* reserved1;
  void* reserved2;
  // Fills the slots the parameter block names; the result is not looked at.
  GxStatus (*run)(NamingJob* self, std::int64_t reserved);
};
static_assert(offsetof(NamingJobOps, run) == 3 * sizeof(void*));

struct NamingJob {
  void* reserved0;
  NamingParameters* parameters;  // 8
  const NamingJobOps* ops;       // 16
};
static_assert(offsetof(NamingJob, parameters) == 8);
static_assert(offsetof(NamingJob, ops) == 16);

struct NameService {
  ComponentHeader header;  // header.release releases the component
  NamingJob* (*open_naming)(NameService* self, const NamingRequest* request);
};
static_assert(offsetof(NameService, open_naming) == 3 * sizeof(void*));

}  // extern "C"
