#include "app/names.h"

#include <algorithm>
#include <string>

#include "platform/text_escape.h"

namespace app {
namespace {

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Edits (insert, delete, replace; case aside) that make a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  return edit_distance_within(a, b, std::max(a.size(), b.size()));
}

std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit, std::size_t* work) {
  const std::size_t over = limit + 1;
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return over;
  // A prefix or a suffix the two share takes no edit.
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && fold(a[same]) == fold(b[same])) ++same;
  a.remove_prefix(same);
  b.remove_prefix(same);
  while (!a.empty() && !b.empty() && fold(a.back()) == fold(b.back())) {
    a.remove_suffix(1);
    b.remove_suffix(1);
    ++same;
  }
  if (work != nullptr) *work += same + a.size() * std::min(b.size(), 2 * limit + 1);
  // Only the cells within `limit` of the diagonal can lead to a distance
  // within it; those outside count as over the limit.
  std::vector<std::size_t> row(b.size() + 1, over);
  for (std::size_t j = 0; j <= std::min(b.size(), limit); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const std::size_t from = i > limit ? i - limit : 1;
    const std::size_t to = std::min(b.size(), i + limit);
    std::size_t diagonal = row[from - 1];
    row[from - 1] = from == 1 && i <= limit ? i : over;
    std::size_t least = row[from - 1];
    for (std::size_t j = from; j <= to; ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({std::min(above, over - 1) + 1, row[j - 1] + 1,
                         diagonal + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1)});
      row[j] = std::min(row[j], over);
      diagonal = above;
      least = std::min(least, row[j]);
    }
    if (to < b.size()) row[to + 1] = over;
    if (least > limit) return over;
  }
  return std::min(row[b.size()], over);
}

namespace {

// Reads the field at the start of `text` (blanks before it skipped) up to
// the comma that ends it or the end; `text` is left after that comma, or
// empty. `quoted`: the field was in quotes.
bool next_field(std::string_view& text, std::string& field, bool& quoted, std::string& why) {
  const std::string_view whole = text;
  const auto first = text.find_first_not_of(" \t");
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
  quoted = !text.empty() && text.front() == '"';
  if (!quoted) {
    const auto comma = text.find(',');
    field = std::string(trimmed(text.substr(0, comma)));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    return true;
  }
  field.clear();
  std::size_t at = 1;
  for (;; ++at) {
    if (at >= text.size()) {
      why = "the quote opened in " + std::string(whole) + " is not closed";
      return false;
    }
    if (text[at] != '"') {
      field += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == '"') {
      field += '"';
      ++at;
    } else {
      break;
    }
  }
  text.remove_prefix(at + 1);
  const auto after = text.find_first_not_of(" \t");
  if (after != std::string_view::npos && text[after] != ',') {
    why = "a name in quotes is followed by " + std::string(text.substr(after)) +
          " (a quote in a quoted name is doubled)";
    return false;
  }
  text.remove_prefix(after == std::string_view::npos ? text.size() : after + 1);
  return true;
}

}  // namespace

bool split_names(std::string_view text, std::vector<std::string>& names, std::string& why) {
  names.clear();
  while (!text.empty()) {
    std::string field;
    bool quoted = false;
    if (!next_field(text, field, quoted, why)) return false;
    if (quoted || !field.empty()) names.push_back(std::move(field));
  }
  return true;
}

bool one_name(std::string_view text, std::string& name, std::string& why) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos || text[first] != '"') {
    name = std::string(text);
    return true;
  }
  std::string_view rest = text;
  bool quoted = false;
  if (!next_field(rest, name, quoted, why)) return false;
  if (text[text.find_last_not_of(" \t")] != '"') {
    why = "one name is given here, not a list: " + std::string(text);
    return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::ptrdiff_t match_name(std::span<const std::string> names, std::string_view name,
                          std::string& refusal) {
  return NameMatcher(names).match(name, refusal);
}

std::ptrdiff_t NameMatcher::match(std::string_view name, std::string& refusal) const {
  if (const std::ptrdiff_t at = exact(name); at >= 0) return at;
  const host::NameIndex<char>::Alike alike = index_.alike(name);
  if (alike.count == 1) return static_cast<std::ptrdiff_t>(alike.first);
  if (alike.count > 1) {
    // A header of many names alike gets a line of its first few.
    constexpr std::size_t kListed = 8;
    std::string listed;
    std::size_t shown = 0;
    for (std::size_t i = alike.first; i < names_.size() && shown < kListed; ++i) {
      if (!same_name(names_[i], name)) continue;
      listed += (listed.empty() ? "" : ", ") + listed_name(names_[i]);
      ++shown;
    }
    if (alike.count > shown) listed += " and " + std::to_string(alike.count - shown) + " more";
    refusal = std::string(name) + " could be any of " + listed + ", which differ in case alone";
    return -1;
  }
  refusal = "the file has no column " + std::string(name);
  if (!names_.empty()) refusal += " (nearest: " + nearest_names(names_, name) + ")";
  return -1;
}

std::string shown_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char16_t piece[6];
  const auto escape = [&](char16_t unit) {
    for (const char16_t c : gx::shown_unit(unit, piece)) out += static_cast<char>(c);  // ASCII
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (b < 0x80 && gx::control_unit(b)) {
      escape(b);
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // a C1 control in UTF-8
      escape(static_cast<char16_t>(next(1)));
      ++i;
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
      escape(next(2) == 0xA8 ? char16_t{0x2028} : char16_t{0x2029});
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string listed_name(std::string_view name) {
  const bool plain = !name.empty() && name.find_first_of(",\"") == std::string_view::npos &&
                     name.front() != ' ' && name.back() != ' ' && name.front() != '\t' && name.back() != '\t';
  if (plain) return shown_name(name);
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return shown_name(quoted + "\"");
}

std::string nearest_names(std::span<const std::string> names, std::string_view name,
                          std::size_t count) {
  // The nearest so far (distance, position), nearest first; a later name
  // takes a place only when it is nearer than the last of them, so each
  // distance is counted only as far as that. The cells counted are capped,
  // so that a header of very many long names answers at once: past the
  // cap, the nearest among the names looked at.
  constexpr std::size_t kMostCells = std::size_t{1} << 28;
  std::vector<std::pair<std::size_t, std::size_t>> nearest;
  std::size_t cells = 0;
  for (std::size_t i = 0; i < names.size() && count > 0 && cells < kMostCells; ++i) {
    const bool full = nearest.size() == count;
    if (full && nearest.back().first == 0) break;
    const std::size_t limit = full ? nearest.back().first - 1 : std::max(name.size(), names[i].size());
    const std::size_t distance = edit_distance_within(name, names[i], limit, &cells);
    ++cells;
    if (distance > limit) continue;
    if (full) nearest.pop_back();
    const auto at = std::upper_bound(nearest.begin(), nearest.end(), distance,
                                     [](std::size_t d, const auto& e) { return d < e.first; });
    nearest.insert(at, {distance, i});
  }
  std::string list;
  for (const auto& [distance, position] : nearest) {
    list += (list.empty() ? "" : ", ") + listed_name(names[position]);
  }
  return list;
}

}  // namespace app
