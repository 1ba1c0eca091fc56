#include "app/names.h"

#include <algorithm>
#include <numeric>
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
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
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
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, position
  for (std::size_t i = 0; i < names.size(); ++i) ranked.emplace_back(edit_distance(name, names[i]), i);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string list;
  for (std::size_t k = 0; k < ranked.size() && k < count; ++k) {
    list += (list.empty() ? "" : ", ") + listed_name(names[ranked[k].second]);
  }
  return list;
}

}  // namespace app
