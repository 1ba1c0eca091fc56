// Method selection by name or option, the shared part of every filler, and
// the library's messages under its severity and count-limit options.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "frame/util/journal.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"
#include "platform/nls.h"
#include "rng/generators.h"
#include "rng/mt.h"
#include "rng/options.h"
#include "rng/stream.h"

namespace gx {
namespace {

constexpr std::u16string_view kMethodOption = u"OSENV.ZUL_RNG_METHOD";
constexpr std::u16string_view kSeverityOption = u"OSENV.ZUL_RNG_SEVERITY";
constexpr std::u16string_view kMessagesOption = u"OSENV.ZUL_RNG_MESSAGES";
constexpr std::u16string_view kNoteLimitOption = u"OSENV.ZUL_RNG_NOTE_LIMIT";
constexpr std::u16string_view kErrorLimitOption = u"OSENV.ZUL_RNG_ERROR_LIMIT";
// Includes the terminator, so an option text of at most 14 characters is read; the longest known
// names, such as THREEFRY2X32, have 12.
constexpr std::int32_t kMethodOptionCapacity = 15;
// The starting count handed to vqnrlimit, separately for the note and the error limit.
constexpr std::int64_t kLimitStart = 100;

constexpr RngKeyword kSeverityKeywords[] = {
    {u"ERROR", 4}, {u"ERRORS", 4},   {u"WARN", 3}, {u"WARNING", 3}, {u"WARNINGS", 3},
    {u"NOTE", 2},  {u"NOTES", 2},    {u"YES", 2},  {u"INFO", 1},    {u"ALL", 0},
};
// These values are thresholds: a message passes when its severity is at least the value. NO and
// NONE give 9, above the 4 of ERROR, so they silence errors of that level as well.
constexpr RngKeyword kMessageKeywords[] = {
    {u"NO", 9},       {u"NONE", 9},  {u"ERROR", 4}, {u"ERRORS", 4}, {u"WARN", 3},
    {u"WARNING", 3},  {u"WARNINGS", 3}, {u"NOTE", 2}, {u"NOTES", 2}, {u"YES", 2},
    {u"INFO", 1},     {u"ALL", 0},
};

// Every name the selection knows, with the filler it installs.
struct MethodName {
  // The filler is taken by reference, so that an entry without one does
  // not compile.
  constexpr MethodName(std::u16string_view method, void (&install)(RngMethodTable*, std::uint64_t))
      : name(method), filler(&install) {}
  std::u16string_view name;
  RngFiller filler;
};
// Several names may share a filler, as MT and MT64 do. A name with a new first letter also needs a
// case in rng_find_filler, or the lookup refuses it before reaching this table.
constexpr MethodName kMethodNames[] = {
    {u"FRY2X32", rng_install_threefry2x32},
    {u"FRY2X64", rng_install_threefry2x64},
    {u"FRY4X64", rng_install_threefry4x64},
    {u"HARD", rng_install_rdrand},
    {u"HARDWARE", rng_install_rdrand},
    {u"MH3", rng_install_mh3},
    {u"MT", rng_install_mt64},
    {u"MT1998", rng_install_mt1998},
    {u"MT2002", rng_install_mt32},
    {u"MT32", rng_install_mt32},
    {u"MT64", rng_install_mt64},
    {u"MTHYBRID", rng_install_mthybrid},
    {u"PCG", rng_install_pcg64i},
    {u"PCG32I", rng_install_pcg32i},
    {u"PCG64I", rng_install_pcg64i},
    {u"RANUNI", rng_install_ranuni},
    {u"RDRAND", rng_install_rdrand},
    {u"SUBKEY32", rng_install_subkey32},
    {u"SUBKEY64", rng_install_subkey64},
    {u"TF", rng_install_threefry4x64},
    {u"TF2", rng_install_threefry2x64},
    {u"TF4", rng_install_threefry4x64},
    {u"THREEFRY", rng_install_threefry4x64},
    {u"THREEFRY2X32", rng_install_threefry2x32},
    {u"THREEFRY2X64", rng_install_threefry2x64},
    {u"THREEFRY4X64", rng_install_threefry4x64},
    {u"TRNG", rng_install_rdrand},
    {u"XOR64", rng_install_xor64},
    {u"XOR128", rng_install_xor128},
    {u"XOR1024", rng_install_xor1024},
    {u"XOR4096", rng_install_xor4096},
    {u"XORGENS", rng_install_xorgens},
};
// Adding or removing a name has to be matched here.
static_assert(std::size(kMethodNames) == 32);

// Maps ASCII letters only; other characters pass unchanged.
constexpr char16_t upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// Passes the status through, so that the caller gets a usable table together with the reason why
// the requested method was not taken.
GxStatus install_default(RngMethodTable* table, std::uint64_t flags, GxStatus status) {
  rng_install_mthybrid(table, flags);
  return status;
}

bool is_hardware_method(const RngMethodTable* table) {
  constexpr char kName[] = "RDRAND";
  // sizeof counts the terminator, so a longer name that merely begins with these letters does not
  // match.
  for (std::size_t i = 0; i < sizeof kName; ++i) {
    if (table->name[i] != kName[i]) {
      return false;
    }
  }
  return true;
}

// The last part of the selection: installs the method named in wide_name,
// or the default with a message when the name is unknown or the processor
// cannot run the method.
GxStatus dispatch(RngMethodTable* table, std::int64_t length, std::uint64_t flags) {
  char16_t name[RNG_NAME_CAPACITY];
  std::memcpy(name, table->wide_name, sizeof name);
  if (length >= RNG_NAME_CAPACITY) {
    return install_default(table, flags, RNG_UNKNOWN_METHOD);
  }
  const RngFiller filler = rng_find_filler(name, length);
  if (filler == nullptr) {
    return install_default(table, flags, RNG_UNKNOWN_METHOD);
  }
  filler(table, flags);
  // Checked after the install because the table then carries the method's own name, whichever
  // alias was asked for, such as HARD or TRNG. On failure the default's filler runs over the same
  // table.
  if (is_hardware_method(table) && rdrand_supported() == 0) {
    return install_default(table, flags, RNG_METHOD_UNAVAILABLE);
  }
  return GX_OK;
}

}  // namespace

RngFiller rng_find_filler(const char16_t* name, std::int64_t length) {
  if (name == nullptr || length <= 0) {
    return nullptr;
  }
  // Refuses a name by its first letter, in either case, before the table is scanned.
  switch (upper(name[0])) {
    case u'F':
    case u'H':
    case u'M':
    case u'P':
    case u'R':
    case u'S':
    case u'T':
    case u'X':
      break;
    default:
      return nullptr;
  }
  for (const MethodName& m : kMethodNames) {
    if (wide_equal_nocase(m.name.data(), static_cast<std::int64_t>(m.name.size()), name,
                          length) != 0) {
      return m.filler;
    }
  }
  return nullptr;
}

void rng_check_method(RngMethodCheck* out) {
  *out = RngMethodCheck{};
  RngMethodTable table{};
  // Runs the real selection without a name on a scratch table, so the option or the default
  // decides exactly as it would for a stream. The length is not looked at when the name is null.
  out->status = rng_select_method(nullptr, -1, &table, 0);
  std::memcpy(out->name, table.name, sizeof out->name);
  out->name[RNG_NAME_CAPACITY - 1] = 0;
  // The subtract-with-key methods step by the key alone.
  const std::string_view installed(out->name);
  out->needs_key = installed == "SUBKEY32" || installed == "SUBKEY64";
  // Reads the option's text again, so that the caller can compare what was asked for with what was
  // installed.
  const std::int32_t read =
      vqnrtget(kMethodOption.data(), static_cast<std::int64_t>(kMethodOption.size()), out->asked,
               kMethodOptionCapacity);
  out->asked_length = std::clamp(read, 0, kMethodOptionCapacity - 1);
}

// A filler has to call this before setting its own fields, since the whole table is cleared first.
// For the same reason neither name nor description may point into the table.
void rng_fill_identity(RngMethodTable* table, const char* name, const char* description,
                       std::uint64_t flags) {
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  table->name_capacity = RNG_NAME_CAPACITY;
  table->description_capacity = RNG_DESCRIPTION_CAPACITY;
  table->flags |= flags;
  // Stops one short of the capacity; the cleared table supplies the terminator.
  for (std::int32_t i = 0; name != nullptr && name[i] != 0 && i < RNG_NAME_CAPACITY - 1; ++i) {
    table->name[i] = name[i];
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    table->wide_name[i] = static_cast<unsigned char>(name[i]);
  }
  for (std::int32_t i = 0;
       description != nullptr && description[i] != 0 && i < RNG_DESCRIPTION_CAPACITY - 1; ++i) {
    table->description[i] = description[i];
  }
  rng_message(SEVERITY_INFO, RNG_MSG_FILLER, description != nullptr ? description : name);
}

// Returns the number of UTF-16 units written, at most length, and 0 on any failure. No terminator
// is added; rng_select_method does that.
std::int64_t rng_to_wide_name(const char* text, char16_t* buffer, std::int64_t length) {
  KernelServices* k = kernel();
  if (text == nullptr || buffer == nullptr || length <= 0 || k == nullptr ||
      k->host_environment == nullptr || k->host_environment->default_transcoder == nullptr) {
    return 0;
  }
  Transcoder* t = k->host_environment->default_transcoder;
  std::int64_t out_bytes = 0;
  // The buffer must hold length units: the transcoder is offered two bytes of room for each input
  // byte.
  const GxStatus status = t->transcode(t, text, length, buffer, 2 * length, &out_bytes, 0);
  if (status != GX_OK) {
    if (k->default_journal != nullptr) {
      jnl_post_status(k->default_journal, SEVERITY_ERROR, status);
    }
    return 0;
  }
  if (out_bytes < 0) {
    return 0;
  }
  const std::int64_t units = out_bytes / 2;
  return units > length ? length : units;
}

// Tries the given name, then the option, then the default. A name that is null, blank or not
// convertible falls through to the option, while one that is too long or unknown installs the
// default and returns RNG_UNKNOWN_METHOD. A null table is accepted and nothing is done.
GxStatus rng_select_method(const void* name, std::int64_t length, RngMethodTable* table,
                           std::uint64_t stream_flags) {
  if (table == nullptr) {
    return GX_OK;
  }
  // The flag tells how the untyped name is read: as UTF-16 units or as bytes. The length counts in
  // the same unit, and a negative one means terminated text.
  const bool wide = (stream_flags & RNG_STREAM_WIDE_NAME) != 0;
  std::int64_t copied = 0;
  if (name != nullptr) {
    const auto* w = static_cast<const char16_t*>(name);
    const auto* n = static_cast<const char*>(name);
    if (length < 0) {
      length = wide ? wide_length(w) : narrow_length(n);
    }
    auto at = [&](std::int64_t i) -> char16_t {
      return wide ? w[i] : static_cast<char16_t>(static_cast<unsigned char>(n[i]));
    };
    while (length > 0 && at(length - 1) == u' ') {
      --length;
    }
    std::int64_t first = 0;
    while (first < length && at(first) == u' ') {
      ++first;
    }
    if (first < length) {
      // One unit stays reserved for the terminator, which also keeps the write at
      // wide_name[copied] inside the array.
      if (length - first >= RNG_NAME_CAPACITY) {
        return install_default(table, stream_flags, RNG_UNKNOWN_METHOD);
      }
      if (wide) {
        copied = length - first;
        std::memcpy(table->wide_name, w + first, static_cast<std::size_t>(copied) * 2);
      } else {
        // A failed conversion gives 0, which the test below treats like an absent name.
        copied = rng_to_wide_name(n + first, table->wide_name, length - first);
      }
      table->wide_name[copied] = 0;
    }
  }
  if (copied == 0) {
    const std::int32_t read =
        vqnrtget(kMethodOption.data(), static_cast<std::int64_t>(kMethodOption.size()),
                 table->wide_name, kMethodOptionCapacity);
    if (read <= 0) {
      return install_default(table, stream_flags, GX_OK);
    }
    copied = read;
  }
  return dispatch(table, copied, stream_flags);
}

// A message passes the severity remap, the threshold and the count limit in that order. GX_OK also
// means that it was dropped; another status comes only from a failed post.
GxStatus rng_message(std::int32_t severity, GxStatus code, ...) {
  KernelServices* k = kernel();
  if (k == nullptr || k->default_journal == nullptr) {
    return GX_OK;
  }
  Journal* journal = k->default_journal;
  // Only severities below NOTE can be remapped by the option; with no usable keyword they stay as
  // they are.
  if (severity < SEVERITY_NOTE) {
    severity = vqnrlook_list(kSeverityOption.data(),
                             static_cast<std::int64_t>(kSeverityOption.size()), severity,
                             kSeverityKeywords);
  }
  // The default threshold is ERROR, so the message from rng_fill_identity is normally dropped.
  // With the option set to ALL the threshold is 0, and the message goes on to be posted as a note.
  const std::int32_t threshold =
      vqnrlook_list(kMessagesOption.data(), static_cast<std::int64_t>(kMessagesOption.size()),
                    SEVERITY_ERROR, kMessageKeywords);
  if (severity < threshold) {
    return GX_OK;
  }
  // Notes and errors count down separately, so a flood of notes cannot use up the allowance for
  // errors.
  const std::u16string_view limit = severity <= SEVERITY_NOTE ? kNoteLimitOption : kErrorLimitOption;
  if (severity <= SEVERITY_NOTE) {
    severity = SEVERITY_NOTE;
  }
  // Each call uses up one count, so this comes after the threshold test: messages dropped there
  // cost nothing.
  if (vqnrlimit(limit.data(), static_cast<std::int64_t>(limit.size()), kLimitStart) < 0) {
    return GX_OK;
  }
  va_list args;
  va_start(args, code);
  const GxStatus status = journal->post_status(journal, severity, code, args);
  va_end(args);
  if (status != GX_OK) {
    // The failure is posted directly, not through rng_message, so it is neither filtered nor
    // counted and cannot recurse.
    jnl_post_status(journal, SEVERITY_ERROR, status);
    return status;
  }
  return GX_OK;
}

}  // namespace gx
