#include "frame/versioned_record.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frame/grid_link.h"
#include "frame/grid_role.h"
#include "frame/messages.h"

namespace gx {
namespace {

using Bytes = unsigned char;

template <typename T>
T read_at(const Bytes* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

template <typename T>
void write_at(Bytes* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

bool type_known(std::int32_t type) { return type >= 0 && type < RECORD_TYPE_COUNT; }

// The lowest level that takes each record type: the tree selection and the
// table information need level 2 although level 1 has a layout for them.
constexpr std::int32_t kLowestLevel[RECORD_TYPE_COUNT] = {0, 0, 2, 2, 3, 3, 3};

// The refusal of a type at a level, or 0 when the level takes it.
GxStatus level_refusal(std::int32_t type, std::int32_t level) {
  if (!type_known(type)) {
    return ST_RECORD_TYPE_UNKNOWN;
  }
  return level < kLowestLevel[type] || record_size(type, level) == 0 ? ST_RECORD_NOT_EXPRESSIBLE
                                                                       : GX_OK;
}

// ---- fields that level 0 treats apart ----

// A field of the current layout by its offset and width.
struct Field {
  std::size_t offset;
  std::size_t bytes;
};

constexpr Field kIpExemptAtLevel0[] = {{offsetof(InstanceParams, reserved80), 8},
                                       {offsetof(InstanceParams, reserved100), 4}};
// Fields that must hold -1 for a level-0 peer, and get -1 from one.
constexpr Field kIpNoneAtLevel0[] = {{offsetof(InstanceParams, frequency_index), 4},
                                     {offsetof(InstanceParams, reserved96), 4}};

// Fields a level-0 peer lacks whose values this side supplies, so any value
// may be sent down.
constexpr Field kMpExemptAtLevel0[] = {
    {offsetof(ModelParams, leaf_limit), 4},        {offsetof(ModelParams, field288), 4},
    {offsetof(ModelParams, min_impurity), 8},      {offsetof(ModelParams, lift_depth), 8},
    {offsetof(ModelParams, missing_criterion), 4}, {offsetof(ModelParams, keep_summary), 8}};

// The four bytes behind the last field of level 0: padding there, a field
// here. They travel inside a level-0 record, so they are tested and cleared
// like a field the peer lacks.
constexpr Field kMpLevel0Padding = {offsetof(ModelParams, per_input_trees), 4};
static_assert(offsetof(ModelParams, per_input_trees) + 4 == 272);

constexpr std::int32_t kClientMissingPolicyAtLevel0 = MISSING_LARGEST_BRANCH;
constexpr std::uint64_t kMetricBitsNewerThanLevel0 = 0xfULL << 15;  // bits 15 to 18
constexpr std::uint32_t kCriteriaBitsNewerThanLevel0 = 0xfU << 5;   // bits 5 to 8

void clear(Bytes* record, Field f) { std::memset(record + f.offset, 0, f.bytes); }

bool all_zero(const Bytes* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](Bytes b) { return b == 0; });
}

// Whether a record of the current level can be expressed at a lower level:
// the bytes the level lacks hold their defaults, and no value the level
// cannot take is set.
bool expressible(const EngineInstance* instance, std::int32_t level, std::int32_t type,
                 const Bytes* record) {
  const auto current = static_cast<std::size_t>(record_size(type, PROTOCOL_LEVEL_CURRENT));
  const auto kept = static_cast<std::size_t>(record_size(type, level));
  Bytes tail[kRecordMaxSize];
  std::memcpy(tail, record, current);
  if (type == RECORD_INSTANCE_PARAMS && level == 0) {
    for (const Field f : kIpExemptAtLevel0) clear(tail, f);
    for (const Field f : kIpNoneAtLevel0) {
      if (read_at<std::int32_t>(tail, f.offset) != -1) {
        return false;
      }
      clear(tail, f);
    }
  }
  if (type == RECORD_MODEL_PARAMS) {
    if (level <= 1 && read_at<std::int32_t>(record, offsetof(ModelParams, stop_operator)) ==
                          STOP_WITHOUT_SLOPE) {
      return false;
    }
    if (level == 0) {
      if (grid_role(instance) == GridRole::Client &&
          read_at<std::int32_t>(record, offsetof(ModelParams, missing_policy)) !=
              kClientMissingPolicyAtLevel0) {
        return false;
      }
      if (!all_zero(record + kMpLevel0Padding.offset, kMpLevel0Padding.bytes)) {
        return false;
      }
      for (const Field f : kMpExemptAtLevel0) clear(tail, f);
    }
  }
  return all_zero(tail + kept, current - kept);
}

void adjust_down_to_level0(std::int32_t type, Bytes* record) {
  if (type != RECORD_MODEL_PARAMS) {
    return;
  }
  const std::size_t metrics = offsetof(ModelParams, metrics);
  const std::size_t criteria = offsetof(ModelParams, criteria);
  write_at(record, metrics, read_at<std::uint64_t>(record, metrics) & ~kMetricBitsNewerThanLevel0);
  write_at(record, criteria,
           read_at<std::uint32_t>(record, criteria) & ~kCriteriaBitsNewerThanLevel0);
  write_at<std::int32_t>(record, offsetof(ModelParams, missing_policy), 0);
  clear(record, kMpLevel0Padding);
}

void defaults_from_level0(std::int32_t type, Bytes* record) {
  if (type == RECORD_INSTANCE_PARAMS) {
    for (const Field f : kIpNoneAtLevel0) write_at<std::int32_t>(record, f.offset, -1);
  } else if (type == RECORD_MODEL_PARAMS) {
    clear(record, kMpLevel0Padding);
    write_at<std::int32_t>(record, offsetof(ModelParams, leaf_limit), -1);
    write_at<std::int32_t>(record, offsetof(ModelParams, field288), 50);
    write_at<double>(record, offsetof(ModelParams, min_impurity), 1e-8);
    write_at<double>(record, offsetof(ModelParams, lift_depth), 0.1);
    write_at<std::int32_t>(record, offsetof(ModelParams, missing_criterion), 5);
  }
}

// ---- the client link ----

// The peer's level as this side sees it.
std::int32_t peer_level(const EngineInstance* instance, GridRole role) {
  return role == GridRole::Client ? instance->node_level : instance->client_level;
}

bool send_bytes(EngineInstance* instance, GridRole, const void* buffer, std::int64_t bytes) {
  return link_send(instance, buffer, bytes) == GX_OK;
}

bool receive_bytes(EngineInstance* instance, GridRole, void* buffer, std::int64_t bytes,
                   const TypeDescriptor* descriptor) {
  return link_receive(instance, buffer, bytes, descriptor) == GX_OK;
}

bool talks_to_client(GridRole role) { return role == GridRole::Client || role == GridRole::Root; }

}  // namespace

void give_level_note(EngineInstance* instance) {
  if (instance->client_level == instance->node_level || instance->level_note_given != 0) {
    return;
  }
  instance->level_note_given = 1;
  append_status_message(instance, NOTE_PROTOCOL_LEVELS_DIFFER);
}

GxStatus downconvert_record(EngineInstance* instance, std::int32_t level, std::int32_t type,
                            const void* source, void* destination, std::int32_t skip_check) {
  if (level == PROTOCOL_LEVEL_CURRENT) {
    std::memmove(destination, source,
                 static_cast<std::size_t>(record_size(type, PROTOCOL_LEVEL_CURRENT)));
    return GX_OK;
  }
  if (const GxStatus refusal = level_refusal(type, level); refusal != GX_OK) {
    return refusal;
  }
  const auto* from = static_cast<const Bytes*>(source);
  auto* to = static_cast<Bytes*>(destination);
  if (skip_check == 0 && !expressible(instance, level, type, from)) {
    return ST_RECORD_NOT_EXPRESSIBLE;
  }
  std::memmove(to, from, static_cast<std::size_t>(record_size(type, level)));
  if (level == 0) {
    adjust_down_to_level0(type, to);
  }
  give_level_note(instance);
  return GX_OK;
}

GxStatus upconvert_record(EngineInstance* instance, std::int32_t level, std::int32_t type,
                          const void* source, void* destination) {
  const auto current = static_cast<std::size_t>(record_size(type, PROTOCOL_LEVEL_CURRENT));
  if (level == PROTOCOL_LEVEL_CURRENT) {
    std::memmove(destination, source, current);
    return GX_OK;
  }
  if (const GxStatus refusal = level_refusal(type, level); refusal != GX_OK) {
    return refusal;
  }
  const auto kept = static_cast<std::size_t>(record_size(type, level));
  auto* to = static_cast<Bytes*>(destination);
  std::memmove(to, source, kept);
  std::memset(to + kept, 0, current - kept);
  if (level == 0) {
    defaults_from_level0(type, to);
  }
  give_level_note(instance);
  return GX_OK;
}

GxStatus send_versioned_record(EngineInstance* instance, std::int32_t type, const void* record,
                               void* work) {
  const GridRole role = grid_role(instance);
  if (!talks_to_client(role)) {
    return GX_OK;
  }
  const std::int32_t peer = peer_level(instance, role);
  // A level-0 peer gets no status, so its callers test the record first.
  const GxStatus status = downconvert_record(instance, peer, type, record, work, peer == 0);
  if (peer > 0) {
    const std::int64_t wide = gx_status_wide(status);
    if (!send_bytes(instance, role, &wide, sizeof wide)) {
      return GX_TRANSFER_FAILED;
    }
  }
  if (status == GX_OK && !send_bytes(instance, role, work, record_size(type, peer))) {
    return GX_TRANSFER_FAILED;
  }
  return status;
}

GxStatus receive_versioned_record(EngineInstance* instance, std::int32_t type,
                                  void* destination, void* work) {
  const GridRole role = grid_role(instance);
  if (!talks_to_client(role)) {
    return GX_OK;
  }
  const std::int32_t peer = peer_level(instance, role);
  std::memset(work, 0, static_cast<std::size_t>(record_size(type, PROTOCOL_LEVEL_CURRENT)));
  if (peer > 0) {
    std::int64_t wide = 0;
    if (!receive_bytes(instance, role, &wide, sizeof wide, kWireInt64)) {
      return GX_TRANSFER_FAILED;
    }
    if (wide != 0) {
      // The peer's status in the low 32 bits; one whose low bits are 0
      // would pass for success while no record follows.
      // A value that is no sign-extended status is unreadable.
      const auto status = static_cast<GxStatus>(static_cast<std::uint64_t>(wide));
      if (status == GX_OK || gx_status_wide(status) != wide) {
        break_link(instance);
        return GX_TRANSFER_FAILED;
      }
      return status;
    }
  }
  const std::int32_t bytes = record_size(type, peer);
  if (bytes > 0 && !receive_bytes(instance, role, work, bytes, record_layout(type, peer))) {
    return GX_TRANSFER_FAILED;
  }
  return upconvert_record(instance, peer, type, work, destination);
}

}  // namespace gx
