// The reader's entries beside the public ones: a read of text held in
// memory in which every field takes the general road (no shortcut for
// fields that are plain numbers), so that tests can hold the shortcut to
// the general reading's results, messages and refusals; and a read of any
// source of bytes, so that tests can hold a read back.
#pragma once

#include "host/csv.h"
#include "host/csv/sources.h"

#include <string_view>

namespace host::csv {

bool parse_csv_general(std::string_view text, std::string_view source_name, const CsvReadOptions& options,
                       CsvTable& table, CsvError& error);

bool read_csv_source(ByteSource& source, std::string_view source_name, const CsvReadOptions& options,
                     CsvTable& table, CsvError& error);

}  // namespace host::csv
