// Option readers of the random library: text, double, integer, count-down
// and keyword readers over the kernel's option store, with a debug trace.
#include "rng/options.h"

#include <cstdarg>
#include <string_view>

#include "frame/util/journal.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"

namespace gx {
namespace {

using namespace std::string_view_literals;

constexpr std::u16string_view kDebugOption = u"OSENV.ZUL_VQNR_DEBUG";
// Integer and keyword texts are cut at 99 units plus the terminator.
constexpr std::int32_t kNumberBufferUnits = 100;
// vqnrlimit passes this as the fallback of vqnrlget to learn that no count could be read.
constexpr std::int64_t kUnreadableCount = -666;

// The print calls must match these formats in number and order of arguments: each %.*S takes an
// int length and then the text.
constexpr std::u16string_view kTextRead = u"%hs(%.*S)='%s'";
constexpr std::u16string_view kIntegerRead = u"%hs(%.*S)=%lli";
constexpr std::u16string_view kDoubleRead = u"%hs(%.*S)=%20g";
constexpr std::u16string_view kCountStoredAsText = u"%hs(%.*S)='%.*S'";
constexpr std::u16string_view kKeywordNoMatch = u"%hs(%.*S) '%.*S' != '%.*S' %i";
constexpr std::u16string_view kKeywordMatch = u"%hs(%.*S) '%.*S' == '%.*S' %i";
constexpr std::u16string_view kKeywordResult = u"%hs(%.*S)=%i '%.*S'";
constexpr std::u16string_view kStoreFailure = u"%s failed for %.*S in %hs";
constexpr std::u16string_view kUnreadableLine =
    u"vqNameValueGet failed for %.*S in %hs. The existing value may not be a VQChar string or "
    u"ZULLONG.";
constexpr const char16_t* kGet = u"vqNameValueGet";
constexpr const char16_t* kSet = u"vqNameValueSet";

// An option name with its length resolved (NUL-terminated when given <= 0).
struct OptionName {
  const char16_t* text;
  std::int64_t length;
  // The journal formats take an int length, so a longer name is capped rather than wrapped.
  int units() const { return length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length); }
};

// A null name becomes empty text, so that trace lines can still print it; callers test the
// original pointer before they ask the store.
OptionName resolve(const char16_t* name, std::int64_t length) {
  if (name == nullptr) {
    return {u"", 0};
  }
  return {name, length > 0 ? length : wide_length(name)};
}

Journal* default_journal() {
  KernelServices* k = kernel();
  return k == nullptr ? nullptr : k->default_journal;
}

// The trace is on when the debug option exists and there is a journal.
bool tracing() {
  // Only the presence of the option counts, not its value. Each check guards the next use, so this
  // also works with no kernel.
  KernelServices* k = kernel();
  if (k == nullptr || k->default_journal == nullptr || k->option_exists == nullptr) {
    return false;
  }
  return k->option_exists(kDebugOption.data(), static_cast<std::int64_t>(kDebugOption.size())) != 0;
}

// Prints a line; a line that could not be printed has its status posted.
template <class... Args>
void print_line(std::int32_t severity, std::u16string_view format, Args... args) {
  Journal* j = default_journal();
  if (j == nullptr) {
    return;
  }
  const GxStatus status =
      jnl_print(j, severity, format.data(), static_cast<std::int64_t>(format.size()), args...);
  // The status goes straight to the journal, not back through print_line, which could repeat the
  // failure without end.
  if (status != GX_OK) {
    jnl_post_status(j, SEVERITY_ERROR, status);
  }
}

template <class... Args>
void post(std::int32_t severity, GxStatus id, Args... args) {
  if (Journal* j = default_journal()) {
    jnl_post_status(j, severity, id, args...);
  }
}

// The store failure line followed by the store's status.
void report_store_failure(const char16_t* call, OptionName name, const char* routine,
                          GxStatus status) {
  print_line(SEVERITY_ERROR, kStoreFailure, call, name.units(), name.text, routine);
  post(SEVERITY_ERROR, status);
}

// An absent option is an ordinary case, so the readers give their fallback or an empty text
// without an error line.
bool store_failed(GxStatus status) { return status != GX_OK && status != OPTION_NOT_FOUND; }

bool is_blank(char16_t c) { return c == u' '; }

// Reads text into buffer; shared by the text, integer and keyword readers.
std::int32_t read_text(OptionName name, bool named, char16_t* buffer, std::int32_t capacity,
                       bool trace) {
  if (capacity <= 0 || buffer == nullptr) {
    return 0;
  }
  // Terminated before the early returns, so the caller has a valid empty string on those paths
  // too.
  buffer[0] = 0;
  if (capacity == 1 || !named) {
    return 0;
  }
  // The callers have tested kernel() for null; it is not tested again here.
  KernelServices* k = kernel();
  std::int32_t result = 0;
  // The store counts bytes, and one unit is kept for the terminator: capacity 100 gives 198 bytes,
  // or 99 units.
  std::int64_t size = 2 * static_cast<std::int64_t>(capacity) - 2;
  const GxStatus status = k->option_get(name.text, name.length, OPTION_TYPE_TEXT, buffer, &size);
  if (status == GX_OK) {
    // The size is turned back into units and held within the buffer, so the terminator below
    // cannot land outside it.
    std::int64_t units = size / 2;
    if (units < 0) {
      units = 0;
    }
    if (units > capacity - 1) {
      units = capacity - 1;
    }
    buffer[units] = 0;
    // Counts to the first zero unit, so a text with one inside comes back shorter than the stored
    // size.
    result = static_cast<std::int32_t>(wide_length(buffer));
  } else {
    buffer[0] = 0;
    if (store_failed(status)) {
      report_store_failure(kGet, name, "vqnrtget", status);
    }
  }
  if (trace) {
    print_line(SEVERITY_INFO, kTextRead, "vqnrtget", name.units(), name.text,
               static_cast<const char16_t*>(buffer));
  }
  return result;
}

// Writes the decimal text of value (at most 20 digits and a sign).
std::int64_t integer_text(std::int64_t value, char16_t* out) {
  char16_t digits[24];
  std::int64_t n = 0;
  // Negating as unsigned gives the magnitude of the smallest int64 too, where a signed negation
  // would overflow.
  std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Runs at least once, so 0 is written as one digit.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::int64_t length = 0;
  if (value < 0) {
    out[length++] = u'-';
  }
  while (n > 0) {
    out[length++] = digits[--n];
  }
  out[length] = 0;
  return length;
}

}  // namespace

// Drops trailing spaces only; tabs and leading spaces stay.
std::int64_t wide_trimmed_length(const char16_t* text, std::int64_t length) {
  if (text == nullptr || length <= 0) {
    return 0;
  }
  while (length > 0 && is_blank(text[length - 1])) {
    --length;
  }
  return length;
}

// Accepts blanks, an optional sign, digits, an optional point followed by zeros, and blanks: "
// +12.00 " gives 12, while "12.5", "12abc" and ".0" give kInvalidNumber.
std::int64_t parse_wide_number(const char16_t* text, std::int64_t length) {
  if (text == nullptr || length <= 0) {
    return kInvalidNumber;
  }
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  std::int64_t i = 0;
  while (i < length && is_blank(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < length && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  double v = 0.0;
  bool saturated = false;
  const std::int64_t first_digit = i;
  while (i < length && text[i] >= u'0' && text[i] <= u'9') {
    if (!saturated) {
      v = v * 10.0 + static_cast<double>(text[i] - u'0');
      // Beyond 2^53 a double skips integers. A positive number stops at 2^53, a negative one is
      // refused; saturated keeps v fixed while the remaining digits are still checked.
      if (v > kLimit) {
        if (negative) {
          return kInvalidNumber;
        }
        saturated = true;
        v = kLimit;
      }
    }
    ++i;
  }
  if (i == first_digit) {
    return kInvalidNumber;
  }
  if (i < length && text[i] == u'.') {
    ++i;
    while (i < length && text[i] == u'0') {
      ++i;
    }
  }
  while (i < length && is_blank(text[i])) {
    ++i;
  }
  if (i != length) {
    return kInvalidNumber;
  }
  const auto result = static_cast<std::int64_t>(v);
  return negative ? -result : result;
}

std::int64_t parse_wide_number(const char16_t* text) {
  return parse_wide_number(text, wide_length(text));
}

std::int32_t vqnrtget(const char16_t* name, std::int64_t name_length, char16_t* buffer,
                      std::int32_t capacity) {
  if (capacity <= 0 || buffer == nullptr) {
    return 0;
  }
  // Without a kernel the caller still gets an empty, terminated string.
  if (kernel() == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  return read_text(resolve(name, name_length), name != nullptr, buffer, capacity, tracing());
}

double vqnrdget(const char16_t* name, std::int64_t name_length, double fallback) {
  KernelServices* k = kernel();
  if (k == nullptr) {
    return fallback;
  }
  const bool trace = tracing();
  const OptionName n = resolve(name, name_length);
  double value = fallback;
  if (name != nullptr) {
    std::int64_t size = sizeof value;
    const GxStatus status = k->option_get(n.text, n.length, OPTION_TYPE_DOUBLE, &value, &size);
    if (status != GX_OK) {
      // The store was given value itself to write to, so the fallback is put back after a failure.
      value = fallback;
      if (store_failed(status)) {
        report_store_failure(kGet, n, "vqnrdget", status);
      }
    }
  }
  if (trace) {
    print_line(SEVERITY_INFO, kDoubleRead, "vqnrdget", n.units(), n.text, value);
  }
  return value;
}

std::int64_t vqnrlget(const char16_t* name, std::int64_t name_length, std::int64_t fallback) {
  KernelServices* k = kernel();
  if (k == nullptr) {
    return fallback;
  }
  const bool trace = tracing();
  const OptionName n = resolve(name, name_length);
  std::int64_t value = fallback;
  if (name != nullptr) {
    std::int64_t size = sizeof value;
    const GxStatus status = k->option_get(n.text, n.length, OPTION_TYPE_INT64, &value, &size);
    // The option may hold its number as text: it is read again as text and parsed, so "42" gives
    // 42. Empty or unparseable text is reported and leaves the fallback.
    if (status == OPTION_WRONG_TYPE) {
      value = fallback;
      if (trace) {
        post(SEVERITY_ERROR, status);
      }
      char16_t text[kNumberBufferUnits];
      const std::int32_t length = read_text(n, true, text, kNumberBufferUnits, trace);
      if (length == 0) {
        report_store_failure(kGet, n, "vqnrlget", status);
      } else {
        const std::int64_t parsed = parse_wide_number(text, length);
        if (parsed == kInvalidNumber) {
          post(SEVERITY_ERROR, RNG_OPTION_NOT_NUMBER, static_cast<int>(length),
               static_cast<const char16_t*>(text), n.units(), n.text, kInvalidNumber,
               -kInvalidNumber);
        } else {
          value = parsed;
        }
      }
    } else if (status != GX_OK) {
      value = fallback;
      if (store_failed(status)) {
        report_store_failure(kGet, n, "vqnrlget", status);
      }
    }
  }
  if (trace) {
    print_line(SEVERITY_INFO, kIntegerRead, "vqnrlget", n.units(), n.text,
               static_cast<long long>(value));
  }
  return value;
}

std::int32_t vqnrlimit(const char16_t* name, std::int64_t name_length, std::int64_t initial) {
  // Caps the result at 2^31 - 1 while the store keeps the 64-bit count.
  auto narrow = [](std::int64_t v) {
    return static_cast<std::int32_t>(v > 0x7fffffff ? 0x7fffffff : v);
  };
  KernelServices* k = kernel();
  if (k == nullptr) {
    return narrow(initial);
  }
  const bool trace = tracing();
  const OptionName n = resolve(name, name_length);
  if (name == nullptr) {
    if (trace) {
      print_line(SEVERITY_INFO, kIntegerRead, "vqnrlimit", n.units(), n.text,
                 static_cast<long long>(initial));
    }
    return narrow(initial);
  }
  // An absent option starts at initial, stored and returned unreduced; each later call gives one
  // less, down to -1. With initial 2 the calls return 2, 1, 0, -1, -1.
  std::int64_t next = initial;
  if (k->option_exists(n.text, n.length) != 0) {
    std::int64_t count = vqnrlget(n.text, n.length, kUnreadableCount);
    if (count == kUnreadableCount) {
      if (trace) {
        print_line(SEVERITY_ERROR, kUnreadableLine, n.units(), n.text, "vqnrlimit");
      }
      // An unreadable count is taken as 100 and reduced like the others, so 99 is stored.
      count = 100;
    }
    if (count == 1) {
      post(SEVERITY_NOTE, RNG_OPTION_LAST_USE, n.units(), n.text);
    }
    // The floor of -1 keeps repeated calls from counting further down.
    next = count - 1 < -1 ? -1 : count - 1;
  }
  if (trace) {
    print_line(SEVERITY_INFO, kIntegerRead, "vqnrlset", n.units(), n.text,
               static_cast<long long>(next));
  }
  GxStatus status =
      k->option_set(n.text, n.length, 1, OPTION_TYPE_INT64, &next, sizeof next, 0, 0);
  if (status == OPTION_WRONG_TYPE) {
    // The option holds text: the count goes back as text.
    char16_t text[24];
    std::int64_t length = 0;
    // The journal formats the number when it can. integer_text steps in when there is no journal,
    // the format fails or the length is outside 0 to 23, so text[length] stays within the 24
    // units.
    if (Journal* j = default_journal()) {
      const std::u16string_view format = u"%lli";
      if (jnl_format_text(j, format.data(), static_cast<std::int64_t>(format.size()), text, 23,
                          &length, static_cast<long long>(next)) != GX_OK ||
          length < 0 || length > 23) {
        length = integer_text(next, text);
      }
    } else {
      length = integer_text(next, text);
    }
    text[length] = 0;
    if (trace) {
      post(SEVERITY_ERROR, status);
      print_line(SEVERITY_INFO, kCountStoredAsText, "vqnrlset", n.units(), n.text,
                 static_cast<int>(length), static_cast<const char16_t*>(text));
    }
    // The size is in bytes and leaves out the terminator: "99" is stored as 4.
    status = k->option_set(n.text, n.length, 1, OPTION_TYPE_TEXT, text, 2 * length, 0, 0);
  }
  // Checks whichever store came last. The count is returned even when it could not be saved.
  if (store_failed(status)) {
    report_store_failure(kSet, n, "vqnrlset", status);
    post(SEVERITY_ERROR, status);
  }
  if (trace) {
    print_line(SEVERITY_INFO, kIntegerRead, "vqnrlimit", n.units(), n.text,
               static_cast<long long>(next));
  }
  return narrow(next);
}

std::int32_t vqnrlook_list(const char16_t* name, std::int64_t name_length,
                           std::int32_t fallback, std::span<const RngKeyword> keywords) {
  KernelServices* k = kernel();
  if (name == nullptr || k == nullptr) {
    return fallback;
  }
  const bool trace = tracing();
  const OptionName n = resolve(name, name_length);
  char16_t text[kNumberBufferUnits];
  const std::int32_t read = read_text(n, true, text, kNumberBufferUnits, trace);
  // Trailing blanks are dropped before the comparison; a text of blanks alone then counts as empty
  // and gives the fallback with no report.
  const std::int64_t length = wide_trimmed_length(text, read);
  std::int32_t result = fallback;
  if (length > 0) {
    // Only the option's text is raised to upper case, so the keywords must be given in upper case
    // to match.
    wide_upper_in_place(text, length);
    bool matched = false;
    for (const RngKeyword& keyword : keywords) {
      // A null text ends the list before the span does.
      if (keyword.text == nullptr) {
        break;
      }
      // Equal lengths are required, so a prefix does not match: "ON" fails against "ONCE". Testing
      // the length first also keeps the comparison inside the keyword.
      const std::int64_t keyword_length = wide_length(keyword.text);
      const bool same =
          keyword_length == length && compare_wide(text, keyword.text, length) == 0;
      if (trace) {
        print_line(SEVERITY_INFO, same ? kKeywordMatch : kKeywordNoMatch, "vqnrlook", n.units(),
                   n.text, static_cast<int>(length), static_cast<const char16_t*>(text),
                   static_cast<int>(keyword_length), keyword.text, keyword.value);
      }
      // With duplicate keywords the first one wins.
      if (same) {
        result = keyword.value;
        matched = true;
        break;
      }
    }
    if (!matched) {
      post(SEVERITY_ERROR, RNG_OPTION_NOT_KEYWORD, static_cast<int>(length),
           static_cast<const char16_t*>(text), n.units(), n.text);
      // Emptied, so the report comes once.
      const GxStatus status = k->option_set(n.text, n.length, 1, OPTION_TYPE_TEXT, u"", 0, 0, 0);
      if (store_failed(status)) {
        report_store_failure(kSet, n, "vqnrtset", status);
        post(SEVERITY_ERROR, status);
      }
    }
  }
  if (trace) {
    print_line(SEVERITY_INFO, kKeywordResult, "vqnrlook", n.units(), n.text, result,
               static_cast<int>(length), static_cast<const char16_t*>(text));
  }
  return result;
}

std::int32_t vqnrlook(const char16_t* name, std::int64_t name_length, std::int32_t fallback,
                      ...) {
  // At most this many keyword pairs are taken from the list.
  constexpr std::size_t kMaxKeywords = 32;
  RngKeyword keywords[kMaxKeywords];
  std::size_t count = 0;
  va_list args;
  va_start(args, fallback);
  // After 32 pairs reading stops, so later pairs are ignored and no closing null is looked for.
  while (count < kMaxKeywords) {
    // The list is pairs of a char16_t pointer and an int32, closed by a null pointer. The closing
    // value must be passed as a pointer, since va_arg reads it as one; a plain 0 would be an int.
    const char16_t* text = va_arg(args, const char16_t*);
    if (text == nullptr) {
      break;
    }
    keywords[count].text = text;
    keywords[count].value = va_arg(args, std::int32_t);
    ++count;
  }
  va_end(args);
  return vqnrlook_list(name, name_length, fallback, std::span<const RngKeyword>(keywords, count));
}

}  // namespace gx
