/*
 * Builds a column's name by laying a fixed prefix over the start of a base name, and its label by
 * formatting a catalogue message around the target's text. The warnings kind takes a path of its
 * own, with a fixed name and neither base nor target. For the other kinds the inputs of the name
 * are checked first, then the label is made, and the name is written last, so a failed label
 * leaves the name buffer untouched.
 */
#include "data/output_names.h"

#include <cstring>

#include "data/missing_overflow.h"
#include "frame/util/kernel_calls.h"

namespace gx {
namespace {

// Indexed by kind, so moving an entry changes the prefix of other kinds. Kinds 0, 1, 12 and 50
// have none.
constexpr std::u16string_view kPrefixes[51] = {
    u"",      u"",     u"T_",    u"M_",   u"IM_",   u"S_",    u"SP_",   u"R_",     u"E_",
    u"P_",    u"I_",   u"F_",    u"",     u"RS_",   u"RT_",   u"RD_",   u"RDS_",   u"RDT_",
    u"RP_",   u"RPS_", u"RPT_",  u"RA_",  u"RAS_",  u"RAT_",  u"A_",    u"B_",     u"C_",
    u"D_",    u"U_",   u"EL_",   u"BL_",  u"CL_",   u"EP_",   u"BP_",   u"CP_",    u"IC_",
    u"ROI_",  u"PLC_", u"PUC_",  u"_WARN_", u"V_",  u"GRP_",  u"WOE_",  u"AOV16_", u"G_",
    u"GI_",   u"Q_",   u"BIN_",  u"SCR_", u"NUM_",  u"",
};

constexpr std::int32_t kWarningsKind = static_cast<std::int32_t>(OutputNameKind::Warnings);

// A null pointer is accepted only with length 0.
bool valid_text(const WideText* t) {
  return t->length >= 0 && (t->length == 0 || t->text != nullptr);
}

bool valid_buffer(const WideBuffer* b) {
  return b->length >= 0 && (b->length == 0 || b->text != nullptr);
}

// Writes the catalogue label into the buffer's room; false on failure.
template <typename... Args>
bool make_label(void* context, GxStatus id, WideBuffer* label, Args... args) {
  std::int64_t written = 0;
  if (format_catalog_message(context, id, label->text, label->length, &written, args...) !=
      GX_OK) {
    return false;
  }
  // Set only on success; until then the field still holds the capacity.
  label->length = static_cast<std::int32_t>(written);
  return true;
}

}  // namespace

std::u16string_view output_prefix(std::int32_t kind) {
  if (kind < 0 || kind > 50) {
    return {};
  }
  return kPrefixes[kind];
}

std::int32_t make_output_name(void* message_context, std::int32_t kind, const WideText* base,
                              const WideText* target, WideBuffer* name, WideBuffer* label,
                              double confidence) {
  // The cast turns a negative kind into a large number (-1 becomes 4294967295), so one test
  // rejects both ends.
  if (static_cast<std::uint32_t>(kind) > 50u) {
    return 1;
  }
  const std::u16string_view prefix = output_prefix(kind);
  if (kind == kWarningsKind) {
    if (name == nullptr || label == nullptr || !valid_buffer(name) || !valid_buffer(label) ||
        static_cast<std::size_t>(name->length) < prefix.size()) {
      return 1;
    }
    std::memcpy(name->text, prefix.data(), prefix.size() * sizeof(char16_t));
    name->length = static_cast<std::int32_t>(prefix.size());
    return make_label(message_context, MSG_WARNINGS_LABEL, label) ? 0 : 1;
  }

  // A missing base or name skips the name, and a missing target or label skips the label; with
  // both skipped the result is still 0.
  const bool with_name = base != nullptr && name != nullptr;
  if (with_name) {
    // The base name's first units are a placeholder as long as the prefix,
    // and the whole base name must fit the name buffer.
    if (!valid_text(base) || !valid_buffer(name) || base->length > name->length ||
        static_cast<std::size_t>(base->length) < prefix.size()) {
      return 1;
    }
  }
  if (target != nullptr && label != nullptr) {
    if (!valid_text(target) || !valid_buffer(label)) {
      return 1;
    }
    const GxStatus id = output_label_id(kind);
    bool made = false;
    if (kind == static_cast<std::int32_t>(OutputNameKind::LowerConfidence) ||
        kind == static_cast<std::int32_t>(OutputNameKind::UpperConfidence)) {
      // Written as a negation so that NaN, which fails both comparisons, is caught too. Only the
      // raised condition matters; the returned value is dropped.
      if (!(confidence >= 0.0 && confidence <= 1.0)) {
        signal_missing_overflow(0.0);
      }
      // These two kinds pass the confidence ahead of the target, as a percentage: 0.95 becomes 95.
      made = make_label(message_context, id, label, confidence * 100.0, target->length,
                        target->text);
    } else {
      made = make_label(message_context, id, label, target->length, target->text);
    }
    if (!made) {
      return 1;
    }
  }
  if (with_name) {
    if (base->length > 0) {
      // memmove allows the base and the name to share memory. The prefix must follow this copy,
      // which would otherwise overwrite it: base "xxAge" with "P_" ends as "P_Age".
      std::memmove(name->text, base->text, static_cast<std::size_t>(base->length) * sizeof(char16_t));
    }
    if (!prefix.empty()) {
      std::memcpy(name->text, prefix.data(), prefix.size() * sizeof(char16_t));
    }
    // The prefix replaces units instead of adding any, so the length is the base's, 5 in that
    // example.
    name->length = base->length;
  }
  return 0;
}

}  // namespace gx
