// The message catalogue: from status id to its text.
#include <algorithm>
#include <iterator>

#include "host/internal.h"

namespace host {
namespace {

struct CatalogueEntry {
  GxStatus id;
  std::u16string_view text;
};

constexpr CatalogueEntry kCatalogue[] = {
#include "host/catalogue_table.inc"
};

// The binary search in catalogue_format relies on ascending ids, so a misplaced or repeated entry
// stops the build. Comparing with >= catches equal neighbours too.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i - 1].id >= kCatalogue[i].id) {
      return false;
    }
  }
  return true;
}
static_assert(sorted_and_unique(), "catalogue ids must be ascending and unique");

// Held by every function here that touches g_missed.
std::mutex g_miss_mutex;
std::vector<GxStatus> g_missed;

void count_miss(GxStatus id) {
  std::lock_guard<std::mutex> lock(g_miss_mutex);
  g_missed.push_back(id);
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads add misses.
std::vector<GxStatus> catalogue_misses() {
  std::lock_guard<std::mutex> lock(g_miss_mutex);
  return g_missed;
}

void clear_catalogue_misses() {
  std::lock_guard<std::mutex> lock(g_miss_mutex);
  g_missed.clear();
}

// lower_bound stops at the first id not below the one asked for, hence the equality test. With ids
// 10, 20 and 30, asking for 15 lands on 20 and gives an empty view; 40 lands on the end, which is
// tested before it is read.
std::u16string_view catalogue_format(GxStatus id) {
  const auto* end = std::end(kCatalogue);
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, id,
                                    [](const CatalogueEntry& e, GxStatus v) { return e.id < v; });
  return it != end && it->id == id ? it->text : std::u16string_view{};
}

// An id without an entry, or with an empty text, is recorded as a miss and shown by number, its
// arguments unread: 0x1F gives "Message 0x0000001F.".
std::u16string catalogue_text(GxStatus id, va_list args) {
  const std::u16string_view format = catalogue_format(id);
  if (format.empty()) {
    count_miss(id);
    char buf[48];
    std::snprintf(buf, sizeof buf, "Message 0x%08X.", id);
    return widen(buf);
  }
  // A view need not end in a zero; the copy's c_str() does.
  const std::u16string f(format);
  return format_wide(f.c_str(), static_cast<std::int64_t>(f.size()), args);
}

GxStatus write_catalogue_text(GxStatus id, char16_t* buffer, std::int64_t capacity,
                              std::int64_t* out_length, va_list args) {
  return write_text(catalogue_text(id, args), buffer, capacity, out_length);
}

}  // namespace host
