// The reader's entries beside the public ones: a read of text held in
// memory in which every field takes the general road (no shortcut for
// fields that are plain numbers), so that tests can hold the shortcut to
// the general reading's results, messages and refusals.
#pragma once

#include "host/csv.h"

#include <string_view>

namespace host::csv {

bool parse_csv_general(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
                       CsvTable& table, CsvError& error);

}  // namespace host::csv
