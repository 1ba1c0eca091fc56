#include "host/csv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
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

// A field as read: a view into the file's text, or into an unescaped copy
// when a quoted field holds doubled quotes.
struct RawField {
  std::string_view text;
  bool quoted = false;
};

struct Records {
  std::vector<RawField> fields;
  std::vector<std::size_t> starts;  // first field of each record, then the end
  std::vector<std::int64_t> lines;  // the line each record starts on
  std::deque<std::string> unescaped;

  std::size_t count() const { return lines.size(); }
  std::size_t size(std::size_t r) const { return starts[r + 1] - starts[r]; }
  const RawField& at(std::size_t r, std::size_t c) const { return fields[starts[r] + c]; }
};

std::string where(std::string_view source, std::int64_t line) {
  std::ostringstream s;
  s << source << ":" << line;
  return s.str();
}

std::string too_long(std::string_view source, std::int64_t line, std::size_t field) {
  return where(source, line) + ": field " + std::to_string(field) + " is longer than 32 KiB";
}

// Splits the text into records of fields; reports the line a bad quote
// opened on.
bool split_records(std::string_view text, std::string_view source, Records& out,
                   CsvError& error) {
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::int64_t line = 1;
  const std::size_t n = text.size();
  while (i < n) {
    // One record.
    out.starts.push_back(out.fields.size());
    out.lines.push_back(line);
    for (;;) {
      const std::size_t field_number = out.fields.size() - out.starts.back() + 1;
      RawField field;
      if (i < n && text[i] == '"') {
        const std::int64_t opened = line;
        const std::size_t begin = ++i;
        std::string copy;
        bool escaped = false;
        for (;;) {
          if (i >= n) {
            error.message = where(source, opened) + ": unbalanced quote";
            return false;
          }
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              if (!escaped) {
                copy.assign(text.substr(begin, i - begin));
                escaped = true;
              }
              copy.push_back('"');
              i += 2;
              continue;
            }
            break;
          }
          if (c == '\n') {
            ++line;
          }
          if (escaped) {
            copy.push_back(c);
          }
          ++i;
          if ((escaped ? copy.size() : i - begin) > kCsvMaxField) {
            error.message = too_long(source, opened, field_number);
            return false;
          }
        }
        if (escaped) {
          out.unescaped.push_back(std::move(copy));
          field.text = out.unescaped.back();
        } else {
          field.text = text.substr(begin, i - begin);
        }
        field.quoted = true;
        ++i;  // the closing quote
        if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          error.message = where(source, line) + ": text after a closing quote in field " +
                          std::to_string(field_number);
          return false;
        }
      } else {
        const std::size_t begin = i;
        while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
          if (text[i] == '"') {
            error.message = where(source, line) + ": quote inside an unquoted field " +
                            std::to_string(field_number);
            return false;
          }
          ++i;
        }
        if (i - begin > kCsvMaxField) {
          error.message = too_long(source, line, field_number);
          return false;
        }
        field.text = text.substr(begin, i - begin);
      }
      out.fields.push_back(field);
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // The end of the record: a line end or the end of the text.
      if (i < n) {
        i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        ++line;
      }
      break;
    }
  }
  out.starts.push_back(out.fields.size());
  return true;
}

bool is_missing_token(const RawField& f) { return f.text.empty() || (!f.quoted && f.text == "."); }

bool parse_number(std::string_view s, double& value) {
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
  Records records;
  if (!split_records(text, source, records, error)) {
    return false;
  }
  // Empty lines at the end are not records.
  while (records.count() > 0 && records.size(records.count() - 1) == 1 &&
         records.at(records.count() - 1, 0).text.empty() &&
         !records.at(records.count() - 1, 0).quoted) {
    records.lines.pop_back();
    records.starts.pop_back();
    records.fields.pop_back();
    records.starts.back() = records.fields.size();
  }
  const auto& lines = records.lines;
  if (records.count() == 0) {
    error.message = std::string(source) + ": the file is empty";
    return false;
  }
  const std::size_t ncol = records.size(0);
  std::set<std::string, std::less<>> names;
  for (std::size_t c = 0; c < ncol; ++c) {
    const std::string name(records.at(0, c).text);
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
  if (records.count() == 1) {
    error.message = std::string(source) + ": the file has a header but no rows";
    return false;
  }
  for (std::size_t r = 1; r < records.count(); ++r) {
    if (records.size(r) != ncol) {
      error.message = where(source, lines[r]) + ": " + std::to_string(records.size(r)) +
                      " fields, the header has " + std::to_string(ncol);
      return false;
    }
  }
  const auto nrow = static_cast<std::int64_t>(records.count() - 1);
  table.rows = nrow;
  table.columns.assign(ncol, CsvColumn{});
  for (std::size_t c = 0; c < ncol; ++c) {
    CsvColumn& col = table.columns[c];
    col.name = std::string(records.at(0, c).text);
    col.missing.assign(static_cast<std::size_t>(nrow), 0);
    col.numbers.assign(static_cast<std::size_t>(nrow), missing_value());
    for (std::int64_t r = 0; r < nrow; ++r) {
      const RawField& f = records.at(static_cast<std::size_t>(r) + 1, c);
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
          const std::string_view s = records.at(static_cast<std::size_t>(r) + 1, c).text;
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
