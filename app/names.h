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

namespace app {

// The names of a list such as "a, b,c": split at the commas, the blanks
// around each name trimmed, empty names dropped.
std::vector<std::string> split_names(std::string_view text);

// Whether the two names are the same but for the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// The position in `names` of the one `name` means, or -1; `refusal` says
// why there is none: no name like it (with the nearest names), or several
// names that differ from it in case alone.
std::ptrdiff_t match_name(std::span<const std::string> names, std::string_view name,
                          std::string& refusal);

// Up to `count` names of the list nearest to `name` (fewest edits, case
// aside), nearest first, as "a, b, c".
std::string nearest_names(std::span<const std::string> names, std::string_view name,
                          std::size_t count = 3);

}  // namespace app
