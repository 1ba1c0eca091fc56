// The national-language service: transcoders, case, classes, number texts.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstring>
#include <cwctype>

#include "host/internal.h"
#include "platform/char_class.h"

namespace host {
namespace {

// ---- transcoders: locale id 1 reads Latin-1, every other id UTF-8 ----

struct HostTranscoder : Transcoder {
  bool latin1 = false;
};

// Capacity and result are in bytes, the work in two-byte units. Five Latin-1 bytes with a capacity
// of 7 give room for 3 units: 6 bytes are reported with GX_TEXT_CUT. The reported size is what was
// written, not what the whole text needs, so a null buffer reports 0.
GxStatus transcode(Transcoder* self, const void* text, std::int64_t length, char16_t* buffer,
                   std::int64_t capacity_bytes, std::int64_t* out_bytes, std::int64_t) {
  // A null text is accepted when its length is 0. On this error the output size is not written.
  if (length < 0 || capacity_bytes < 0 || (length > 0 && text == nullptr)) {
    return GX_NULL_ARGUMENT;
  }
  const std::string_view in(static_cast<const char*>(text), static_cast<std::size_t>(length));
  const auto room = buffer == nullptr ? 0 : static_cast<std::size_t>(capacity_bytes / 2);
  std::size_t needed = in.size();
  if (static_cast<HostTranscoder*>(self)->latin1) {
    for (std::size_t i = 0; i < std::min(room, needed); ++i) {
      // Going through unsigned char keeps byte 0xE9 as 0x00E9; a signed char would be extended to
      // 0xFFE9.
      buffer[i] = static_cast<unsigned char>(in[i]);
    }
  } else {
    // The result is taken as the units the whole text needs, so it may exceed the room and is
    // capped below.
    needed = widen_into(in, buffer, room);
  }
  const std::size_t units = std::min(room, needed);
  if (out_bytes != nullptr) {
    *out_bytes = static_cast<std::int64_t>(units) * 2;
  }
  return needed > room ? GX_TEXT_CUT : GX_OK;
}

// Deleted as the type make_transcoder created, since the caller holds only the base pointer.
void release_transcoder(Transcoder* self) { delete static_cast<HostTranscoder*>(self); }

HostTranscoder* make_transcoder(bool latin1) {
  auto* t = new HostTranscoder;
  t->transcode = transcode;
  t->release = release_transcoder;
  t->latin1 = latin1;
  return t;
}

Transcoder* nls_transcoder(NlsService*, std::int32_t locale_id, std::int64_t, std::int64_t) {
  return make_transcoder(locale_id == 1);
}

// Created once and kept for the whole process, so case and class answers do not depend on
// setlocale. Without C.UTF-8 the plain C locale serves.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

char16_t nls_upper(NlsService*, char16_t c) {
  const wint_t u = towupper_l(static_cast<wint_t>(c), utf8_locale());
  // A mapping that does not fit one UTF-16 unit is dropped and the character returned unchanged.
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

char16_t nls_lower(NlsService*, char16_t c) {
  const wint_t l = towlower_l(static_cast<wint_t>(c), utf8_locale());
  return l <= 0xFFFF ? static_cast<char16_t>(l) : c;
}

// Class bits of the kernel's encoding, from the C library's classification.
std::uint32_t class_bits(char16_t c) {
  const locale_t loc = utf8_locale();
  const auto w = static_cast<wint_t>(c);
  std::uint32_t bits = 0;
  if (iswupper_l(w, loc)) bits |= CC_UPPERCASE_LETTER | CC_CASED_LETTER;
  if (iswlower_l(w, loc)) bits |= CC_LOWERCASE_LETTER | CC_CASED_LETTER;
  if (iswdigit_l(w, loc)) bits |= CC_DECIMAL_NUMBER;
  // Blanks are listed by value because iswspace would also accept tabs and line ends, which get
  // their own bit below.
  if (c == u' ' || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A)) {
    bits |= CC_SPACE_SEPARATOR;
  }
  // Classes can overlap: a tab gets this bit and the control bit as well.
  if (c >= 9 && c <= 13) bits |= CC_WHITE_SPACE_CONTROL;
  if (iswcntrl_l(w, loc)) bits |= CC_CONTROL;
  // iswpunct accepts every printable character that is neither alphanumeric nor a space, so
  // symbols such as "+" get this bit too.
  if (iswpunct_l(w, loc)) bits |= CC_OTHER_PUNCTUATION;
  return bits;
}

std::uint32_t nls_char_class(NlsService*, char16_t c, std::uint32_t mask) {
  return class_bits(c) & mask;
}

// ---- number texts ----

// The first requests are kept for tests to read. Once the list is full a
// request takes neither the lock nor memory: writers format numbers by the
// hundred thousand.
constexpr std::size_t kRequestsKept = 100000;
std::mutex g_requests_mutex;
std::vector<NumberRequest> g_requests;
// Mirrors the size of g_requests so that a full list can be noticed without the lock.
std::atomic<std::size_t> g_requests_count{0};

void record(double value, std::int32_t width, bool is_integer) {
  // Relaxed order is enough because this is only a shortcut: a stale count costs one lock, and the
  // size is checked again under it. That second check keeps threads racing for the last place
  // within the limit.
  if (g_requests_count.load(std::memory_order_relaxed) >= kRequestsKept) return;
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  if (g_requests.size() < kRequestsKept) {
    g_requests.push_back({value, width, is_integer});
    g_requests_count.store(g_requests.size(), std::memory_order_relaxed);
  }
}

// An ASCII text by the rule of write_text.
GxStatus write_ascii(std::string_view text, char16_t* buffer, std::int64_t capacity,
                     std::int64_t* out_length) {
  // Capacity counts UTF-16 units here, not bytes as in transcode, and a negative one means no
  // room.
  const std::int64_t room = capacity < 0 ? 0 : capacity;
  const auto size = static_cast<std::int64_t>(text.size());
  const std::int64_t n = buffer == nullptr ? 0 : std::min(size, room);
  for (std::int64_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  if (out_length != nullptr) *out_length = n;
  // "-42" with capacity 2 writes "-4", reports length 2 and gives GX_TEXT_CUT. An empty text is
  // GX_OK even without a buffer. No terminator is written.
  return size > room || buffer == nullptr ? (size == 0 ? GX_OK : GX_TEXT_CUT) : GX_OK;
}

GxStatus format_integer(NumberFormatter*, std::int32_t value, std::int32_t, std::int32_t,
                        std::uint32_t, char16_t* buffer, std::int64_t capacity,
                        std::int64_t* out_length) {
  record(value, 0, true);
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room.
  char text[16];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return write_ascii({text, static_cast<std::size_t>(end - text)}, buffer, capacity, out_length);
}

GxStatus format_double_op(NumberFormatter*, double value, std::int32_t, std::int32_t width,
                          std::int32_t, char16_t* buffer, std::int64_t capacity,
                          std::int64_t* out_length) {
  record(value, width, false);
  char text[kDoubleTextBytes];
  return write_ascii({text, format_double_into(value, width, text)}, buffer, capacity,
                     out_length);
}

// The formatter keeps no state of its own, so one object serves every caller.
NumberFormatter g_formatter{format_integer, format_double_op};

NumberFormatter* nls_number_formatter(NlsService*) { return &g_formatter; }

std::atomic<bool> g_nls_enabled{true};

}  // namespace

namespace detail {

NlsService* nls_service() {
  static NlsService service{nls_transcoder, nls_upper,  nls_lower, nls_char_class,
                            nls_number_formatter, nullptr, nullptr};
  return &service;
}

// The anchor only lends its address as a non-null owner. The environment and its UTF-8 transcoder
// are made on the first call and shared from then on.
HostEnvironment* host_environment() {
  static int default_owner_anchor = 0;
  static HostEnvironment env{&default_owner_anchor, make_transcoder(false)};
  return &env;
}

}  // namespace detail

// Only the pointer in the service table changes; the service itself is static, so a pointer
// fetched earlier stays valid.
void set_nls_enabled(bool enabled) {
  g_nls_enabled = enabled;
  services()->nls = enabled ? detail::nls_service() : nullptr;
}

void reset_class_component() {
  NlsService* service = detail::nls_service();
  void* component = service->class_component;
  // The slot is emptied before the release, so nothing can find the component there while it is
  // being destroyed.
  service->class_component = nullptr;
  if (component != nullptr) {
    static_cast<ComponentHeader*>(component)->release(component);
  }
}

// Returns a copy made under the lock, so numbers formatted later do not alter it.
std::vector<NumberRequest> number_requests() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  return g_requests;
}

void clear_number_requests() {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  g_requests.clear();
  // Reset together with the list; otherwise a list that had once filled up would never record
  // again.
  g_requests_count.store(0, std::memory_order_relaxed);
}

}  // namespace host
