#include "host/csv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace host {
namespace {

constexpr std::uint64_t kMissingBits = 0xffffd10000000000ull;

double missing_value() {
  double d;
  std::memcpy(&d, &kMissingBits, sizeof d);
  return d;
}

struct RawField {
  std::string text;
  bool quoted = false;
};

std::string where(std::string_view source, std::int64_t line) {
  std::ostringstream s;
  s << source << ":" << line;
  return s.str();
}

// Splits the text into rows of fields; reports the line a bad quote opened on.
bool split_records(std::string_view text, std::string_view source,
                   std::vector<std::vector<RawField>>& records, std::vector<std::int64_t>& lines,
                   CsvError& error) {
  std::size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    i = 3;
  }
  std::int64_t line = 1;
  std::vector<RawField> record;
  RawField field;
  bool record_open = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    field = RawField{};
  };
  auto end_record = [&](std::int64_t record_line) {
    end_field();
    records.push_back(std::move(record));
    lines.push_back(record_line);
    record.clear();
    record_open = false;
  };
  std::int64_t record_line = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (!record_open) {
      record_line = line;
      record_open = true;
    }
    if (c == '"' && field.text.empty() && !field.quoted) {
      const std::int64_t opened = line;
      field.quoted = true;
      ++i;
      for (;;) {
        if (i >= text.size()) {
          error.message = where(source, opened) + ": unbalanced quote";
          return false;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.text.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') {
          ++line;
        }
        field.text.push_back(text[i++]);
        if (field.text.size() > kCsvMaxField) {
          error.message = where(source, opened) + ": field " + std::to_string(record.size() + 1) +
                          " is longer than 32 KiB";
          return false;
        }
      }
      // After a closing quote only a separator or a line end may follow.
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        error.message = where(source, line) + ": text after a closing quote in field " +
                        std::to_string(record.size() + 1);
        return false;
      }
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      end_record(record_line);
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++line;
      continue;
    }
    if (c == '"') {
      error.message = where(source, line) + ": quote inside an unquoted field " +
                      std::to_string(record.size() + 1);
      return false;
    }
    field.text.push_back(c);
    if (field.text.size() > kCsvMaxField) {
      error.message = where(source, line) + ": field " + std::to_string(record.size() + 1) +
                      " is longer than 32 KiB";
      return false;
    }
    ++i;
  }
  if (record_open) {
    end_record(record_line);
  }
  return true;
}

bool is_missing_token(const RawField& f) { return f.text.empty() || (!f.quoted && f.text == "."); }

bool parse_number(const std::string& s, double& value) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  if (b == e) {
    return false;
  }
  const char* first = s.data() + b;
  if (*first == '+') {
    ++first;
  }
  const auto [end, ec] = std::from_chars(first, s.data() + e, value);
  return ec == std::errc() && end == s.data() + e && std::isfinite(value);
}

}  // namespace

const CsvColumn* CsvTable::find(std::string_view name) const {
  for (const CsvColumn& c : columns) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

bool parse_csv(std::string_view text, std::string_view source, CsvTable& table, CsvError& error) {
  std::vector<std::vector<RawField>> records;
  std::vector<std::int64_t> lines;
  if (!split_records(text, source, records, lines, error)) {
    return false;
  }
  // A last empty line is not a record.
  while (!records.empty() && records.back().size() == 1 && records.back()[0].text.empty() &&
         !records.back()[0].quoted) {
    records.pop_back();
    lines.pop_back();
  }
  if (records.empty()) {
    error.message = std::string(source) + ": the file is empty";
    return false;
  }
  const auto& header = records[0];
  std::set<std::string> names;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string& name = header[c].text;
    if (name.empty()) {
      error.message = where(source, lines[0]) + ": column " + std::to_string(c + 1) +
                      " has no name";
      return false;
    }
    if (!names.insert(name).second) {
      error.message = where(source, lines[0]) + ": duplicate column name '" + name + "'";
      return false;
    }
  }
  if (records.size() == 1) {
    error.message = std::string(source) + ": the file has a header but no rows";
    return false;
  }
  const std::size_t ncol = header.size();
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].size() != ncol) {
      error.message = where(source, lines[r]) + ": " + std::to_string(records[r].size()) +
                      " fields, the header has " + std::to_string(ncol);
      return false;
    }
  }
  const auto nrow = static_cast<std::int64_t>(records.size() - 1);
  table.rows = nrow;
  table.columns.assign(ncol, CsvColumn{});
  for (std::size_t c = 0; c < ncol; ++c) {
    CsvColumn& col = table.columns[c];
    col.name = header[c].text;
    col.missing.assign(static_cast<std::size_t>(nrow), 0);
    col.numbers.assign(static_cast<std::size_t>(nrow), missing_value());
    for (std::int64_t r = 0; r < nrow; ++r) {
      const RawField& f = records[static_cast<std::size_t>(r) + 1][c];
      if (is_missing_token(f)) {
        col.missing[static_cast<std::size_t>(r)] = 1;
        ++col.missing_count;
        continue;
      }
      double v = 0;
      if (col.numeric && parse_number(f.text, v)) {
        col.numbers[static_cast<std::size_t>(r)] = v;
      } else {
        col.numeric = false;
      }
      col.width = std::max(col.width, f.text.size());
    }
    if (!col.numeric) {
      col.numbers.clear();
      col.width = std::max<std::size_t>(col.width, 1);
      col.text.assign(static_cast<std::size_t>(nrow) * col.width, ' ');
      for (std::int64_t r = 0; r < nrow; ++r) {
        if (col.missing[static_cast<std::size_t>(r)] == 0) {
          const std::string& s = records[static_cast<std::size_t>(r) + 1][c].text;
          std::memcpy(col.text.data() + static_cast<std::size_t>(r) * col.width, s.data(),
                      s.size());
        }
      }
    } else {
      col.width = 8;
    }
  }
  return true;
}

bool read_csv_file(const std::string& path, CsvTable& table, CsvError& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error.message = path + ": cannot open the file";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error.message = path + ": cannot read the file";
    return false;
  }
  return parse_csv(buffer.str(), path, table, error);
}

}  // namespace host
