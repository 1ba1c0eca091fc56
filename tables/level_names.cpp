/*
 * Builds the names of per-level result columns in two ways. append_level_column_name composes a
 * short name directly in the caller's buffer from a prefix, a number and a level text, then makes
 * it a plain identifier. make_probability_names hands the target's name and level texts to a
 * naming job and turns the records it gets back into output names and labels. A NamingSession
 * holds the job, the service and the work arrays, so each early return cleans up.
 */
#include "tables/level_names.h"

#include <string_view>

#include "data/output_names.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "platform/naming.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"

namespace gx {
namespace {

constexpr std::u16string_view kNameServer = u"vqfelip";
constexpr std::u16string_view kResponse = u"Response";

std::u16string_view prefix_of(std::int32_t kind) {
  switch (kind) {
    case LEVEL_PREFIX_PREDICTED:
      return u"Predicted";
    case LEVEL_PREFIX_SELECTED:
      return u"Selected";
    case LEVEL_PREFIX_VALIDATION:
      return u"V";
    case LEVEL_PREFIX_EVENT:
      return u"E";
    default:
      return u"T";
  }
}

// Accepts ASCII only: an accented letter is replaced like a blank, and a surrogate pair becomes
// two underscores.
bool identifier_unit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// Replaces unit for unit, so the length and the caller's position stay valid. Text before `from`
// is left alone.
void sanitize(char16_t* buffer, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) {
    if (!identifier_unit(buffer[i])) buffer[i] = u'_';
  }
}

// The parts after the prefix; the flag tells whether anything was cut.
void append_level_parts(const VariableNode* variable, std::int32_t level, std::int32_t kind,
                        std::uint8_t response, Transcoder* transcoder, char16_t* buffer,
                        std::int64_t* position, std::int64_t capacity, std::uint8_t* cut,
                        std::uint8_t number_flag) {
  // There is no level to name in this form, so neither the level nor the variable is read.
  if (response != 0) {
    append_text(kResponse.data(), static_cast<std::int64_t>(kResponse.size()), buffer, position,
                capacity, cut);
    return;
  }
  std::uint8_t piece_cut = 0;
  // Column numbers start at 1 either way: when the first level is kept, variable level 0 gives 1;
  // when it is not, the first one used is variable level 1, which also gives 1.
  append_integer_text(number_flag != 0 ? level + 1 : level, buffer, position, capacity,
                      &piece_cut);
  *cut |= piece_cut;
  // "Predicted" and "Selected" names end at the number. A number that was cut also ends the name
  // here, so no level text follows a partial number.
  if (kind == LEVEL_PREFIX_PREDICTED || kind == LEVEL_PREFIX_SELECTED || *cut != 0) return;
  constexpr char16_t kSeparator = u'_';
  append_text(&kSeparator, 1, buffer, position, capacity, cut);
  append_level_text(variable, level, transcoder, buffer, position, capacity, cut);
}

// What one call of make_probability_names holds until it returns.
struct NamingSession {
  MemoryPool* pool;
  NameService* service = nullptr;
  NamingJob* job = nullptr;
  const NamingText** level_parts = nullptr;
  const NamingText** base_names = nullptr;
  char16_t* level_texts = nullptr;

  // Runs on every return, with members still null for steps not reached. The job is destroyed
  // before the service that opened it.
  ~NamingSession() {
    pool_release(pool, level_texts);
    pool_release(pool, base_names);
    pool_release(pool, level_parts);
    if (job != nullptr) job->ops->destroy(&job);
    if (service != nullptr) service->header.release(service);
  }
};

// Lays the level texts out in fixed slots of `width` units: 3 levels of width 8 fill 24 units,
// with texts at 0, 8 and 16. Slot k holds variable level k when the first level is kept, else k +
// 1.
GxStatus fill_level_texts(const ProbabilityNameRequest& r, NamingSession& s, std::int32_t width) {
  s.level_texts = pool_array<char16_t>(s.pool, static_cast<std::int64_t>(r.level_count) * width);
  if (s.level_texts == nullptr) return GX_OUT_OF_MEMORY;
  const std::int32_t first = r.first_level_kept != 0 ? 0 : 1;
  for (std::int32_t k = 0; k < r.level_count; ++k) {
    std::int64_t position = 0;
    std::uint8_t cut = 0;
    // Position restarts at 0 for each slot with the width as capacity, so a long text is cut at
    // its own slot instead of running into the next.
    append_level_text(r.target, k + first, r.transcoder,
                      s.level_texts + static_cast<std::int64_t>(k) * width, &position, width, &cut);
    if (cut != 0) return TEXT_BUFFER_FULL;
  }
  return GX_OK;
}

WideText wide_of(const NamingText* record) {
  return record == nullptr ? WideText{nullptr, 0} : WideText{record->text, record->length};
}

// The names and labels of one output kind (P_ or V_) for every level.
GxStatus make_names(const ProbabilityNameRequest& r, const NamingSession& s, std::int32_t kind,
                    const LevelNameBuffers& out) {
  for (std::int32_t k = 0; k < r.level_count; ++k) {
    const NamingText* base = s.base_names[r.interval_target != 0 ? 0 : k];
    const NamingText* part = s.level_parts[k];
    // A null entry means the job gave no record for this level, so no name can be made from it.
    if (base == nullptr || part == nullptr) return ST_OUTPUT_NAME_REFUSED;
    const WideText base_text = wide_of(base);
    const WideText part_text = wide_of(part);
    // Slot k starts at k times the capacity: with 32 units per name and 256 per label, level 2
    // writes at 64 and 512. On a refusal the slots before it are already filled, so the output
    // counts only when GX_OK is returned.
    WideBuffer name{out.names + static_cast<std::int64_t>(k) * r.name_capacity, r.name_capacity};
    WideBuffer label{out.labels + static_cast<std::int64_t>(k) * r.label_capacity,
                     r.label_capacity};
    if (make_output_name(r.locale_context, kind, &base_text, &part_text, &name, &label) != 0) {
      return ST_OUTPUT_NAME_REFUSED;
    }
    out.name_lengths[k] = name.length;
    out.label_lengths[k] = label.length;
  }
  return GX_OK;
}

}  // namespace

GxStatus append_level_column_name(const VariableNode* variable, std::int32_t level,
                                  std::int32_t prefix_kind, std::uint8_t response,
                                  Transcoder* transcoder, char16_t* buffer,
                                  std::int64_t* position, std::int64_t capacity,
                                  std::uint8_t* truncated, std::uint8_t number_flag) {
  const std::int64_t start = *position;
  std::uint8_t cut = 0;
  for (char16_t unit : prefix_of(prefix_kind)) {
    if (*position >= capacity) {
      cut = 1;
      break;
    }
    buffer[(*position)++] = unit;
  }
  // A flag already set by an earlier append holds back everything after the prefix, yet the result
  // is still GX_OK unless this prefix itself was cut.
  const bool stop = cut != 0 || (truncated != nullptr && *truncated != 0);
  if (!stop) {
    append_level_parts(variable, level, prefix_kind, response, transcoder, buffer, position,
                       capacity, &cut, number_flag);
  }
  // Covers only what this call wrote, and runs for a cut name too. Level text "New York" under
  // number 1 gives "T1_New_York"; texts that become alike stay apart by their number.
  sanitize(buffer, start, *position);
  if (cut == 0) return GX_OK;
  if (truncated != nullptr) *truncated = 1;
  return TEXT_BUFFER_FULL;
}

GxStatus make_probability_names(const ProbabilityNameRequest& r) {
  const bool interval = r.interval_target != 0;
  if (!interval) {
    if (r.target == nullptr || r.target->level_record == nullptr) return ST_NO_LEVEL_TEXTS;
    if (r.level_count < 1) return ST_NO_LEVELS_TO_NAME;
  }
  // A copy, because an interval target is named as one level whatever count the caller gave.
  ProbabilityNameRequest request = r;
  if (interval) request.level_count = 1;
  const std::int32_t levels = request.level_count;
  NamingSession s{r.pool};
  s.service = static_cast<NameService*>(kernel()->load_component(
      kNameServer.data(), static_cast<std::int64_t>(kNameServer.size()), nullptr));
  if (s.service == nullptr) return GX_OUT_OF_MEMORY;
  s.level_parts = pool_array<const NamingText*>(s.pool, levels);
  s.base_names = pool_array<const NamingText*>(s.pool, levels);
  if (s.level_parts == nullptr || s.base_names == nullptr) return GX_OUT_OF_MEMORY;
  // An interval target may be null, so its width is 0 without reading the target.
  const std::int32_t width =
      interval ? 0 : (r.target->formatted_width > 0 ? r.target->formatted_width : 0);
  if (!interval) {
    if (const GxStatus status = fill_level_texts(request, s, width); status != GX_OK) {
      return status;
    }
  }
  NamingRequest naming{};
  naming.text_option = r.text_option;
  naming.one = 1;
  naming.locale_id = r.locale_id;
  if (s.service->open_naming == nullptr) return ST_NO_NAMING_JOB;
  s.job = s.service->open_naming(s.service, &naming);
  if (s.job == nullptr) return ST_NO_NAMING_JOB;
  // The job's parameters point at this local, so it must stay in scope until the run is over.
  const NamingText base{r.target != nullptr ? r.target->name : nullptr,
                        r.target != nullptr ? static_cast<std::int32_t>(r.target->name_length) : 0,
                        0};
  NamingParameters& block = *s.job->parameters;
  block = NamingParameters{};
  block.base = &base;
  block.level_parts = s.level_parts;
  block.base_names = s.base_names;
  block.flag_one = 1;
  block.value_three = 3;
  if (!interval) {
    block.level_texts = s.level_texts;
    block.level_count = levels;
    block.level_width = width;
  }
  s.job->ops->run(s.job, 0);
  // Kind 9 fills the P_ buffers and 40 the V_ buffers from the same records. They are read while
  // the session is alive; if the V_ names fail, the P_ names have already been written.
  if (const GxStatus status = make_names(request, s, 9, r.p); status != GX_OK) return status;
  if (r.v != nullptr) return make_names(request, s, 40, *r.v);
  return GX_OK;
}

}  // namespace gx
