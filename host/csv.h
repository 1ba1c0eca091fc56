// A CSV reader: a header row, then rows of fields (quoted fields with doubled
// quotes and line breaks, CRLF or LF, a UTF-8 byte-order mark skipped).
// Empty fields and "." are missing. Read once into typed columns: a column is
// numeric when every non-missing field is a finite number, else fixed-width,
// blank-padded 8-bit text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct CsvColumn {
  std::string name;
  bool numeric = true;
  std::vector<double> numbers;  // numeric columns; missing as the missing value
  std::size_t width = 0;        // text columns: the longest byte length (at least 1)
  std::vector<char> text;       // text columns: rows x width, blank-padded
  std::vector<std::uint8_t> missing;
  std::int64_t missing_count = 0;

  std::string_view text_at(std::int64_t row) const {
    return {text.data() + static_cast<std::size_t>(row) * width, width};
  }
};

struct CsvTable {
  std::vector<CsvColumn> columns;
  std::int64_t rows = 0;
  const CsvColumn* find(std::string_view name) const;
};

struct CsvError {
  std::string message;  // names the file, the line and the column where known
};

inline constexpr std::size_t kCsvMaxField = 32 * 1024;

// Both return false with the error filled when the input cannot be read.
bool parse_csv(std::string_view text, std::string_view source_name, CsvTable& table,
               CsvError& error);
bool read_csv_file(const std::string& path, CsvTable& table, CsvError& error);

}  // namespace host
