// Column names as the program matches what a user types against a file's
// header. The kernel's variable names ignore the case of ASCII letters; a
// name given is the column spelled exactly so, else the one column that
// differs from it in case alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/name_index.h"

namespace app {

// The names of a list such as `a, b,"visits, last yr"`, read as CSV reads
// a record: split at the commas outside quotes; a name in double quotes
// (a quote in it doubled) is the text between them, commas, quotes and
// blanks at its ends included. Blanks around each name are trimmed and
// empty names not quoted dropped. False, with `why`, for a quote left open
// or text after a closing quote.
bool split_names(std::string_view text, std::vector<std::string>& names, std::string& why);

// One name as an option of a single name gives it: in double quotes as a
// CSV field quotes it (a quote in it doubled), else as it is. False, with
// `why`, as split_names.
bool one_name(std::string_view text, std::string& name, std::string& why);

// Edits (insert, delete, replace; case aside) that make a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);
// The same where it is at most `limit`; else limit + 1 (found without
// counting past the limit). `work`, when given, grows by the letters
// compared.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit,
                                 std::size_t* work = nullptr);

// Whether the two names are the same but for the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// The position in `names` of the one `name` means, or -1; `refusal` says
// why there is none: no name like it (with the nearest names), or several
// names that differ from it in case alone.
std::ptrdiff_t match_name(std::span<const std::string> names, std::string_view name,
                          std::string& refusal);

// A list of names (a file's header, whose names are unique) indexed so that
// each match costs the name's bytes, whatever the list's length; the list
// stays where it is while the matcher serves.
class NameMatcher {
 public:
  explicit NameMatcher(std::span<const std::string> names) : names_(names), index_(names) {}
  // As match_name.
  std::ptrdiff_t match(std::string_view name, std::string& refusal) const;
  // The position of the name spelled exactly so, or -1.
  std::ptrdiff_t exact(std::string_view name) const {
    const std::size_t at = index_.exact(name);
    return at == host::NameIndex<char>::npos ? -1 : static_cast<std::ptrdiff_t>(at);
  }

 private:
  std::span<const std::string> names_;
  host::NameIndex<char> index_;
};

// A name, a level or a whole message as one line shows it: each control
// character (C0 and C1 controls, DEL, the line and paragraph separators)
// written as the outline writes it, \n, \r, \t, else \xHH or \uHHHH; the
// rest as it is, so that a text without them shows unchanged.
std::string shown_name(std::string_view text);

// A name as a list shows it, the way a list option takes it: as it is, or
// in double quotes (a quote in it doubled) when it holds a comma or a
// quote, or blanks at its ends, or is empty; control characters as
// shown_name writes them.
std::string listed_name(std::string_view name);

// Up to `count` names of the list nearest to `name` (fewest edits, case
// aside), nearest first, as "a, b, c" (each as listed_name shows it).
std::string nearest_names(std::span<const std::string> names, std::string_view name,
                          std::size_t count = 3);

}  // namespace app
