#include "host/data_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "host/host.h"

namespace host {

void build_levels(const CsvColumn& column, ColumnLevels& out) {
  const auto rows = static_cast<std::size_t>(column.missing.size());
  out = ColumnLevels{};
  out.row_level.assign(rows, 0);
  out.has_missing_level = column.missing_count > 0;
  const std::int32_t first = out.has_missing_level ? 1 : 0;
  std::vector<std::string> raw;
  if (column.numeric) {
    std::map<double, std::int32_t> distinct;
    for (std::size_t r = 0; r < rows; ++r) {
      if (column.missing[r] == 0) {
        distinct.emplace(column.numbers[r], 0);
      }
    }
    bool integers = true;
    std::int32_t k = first;
    for (auto& [v, level] : distinct) {
      level = k++;
      integers = integers && v == std::floor(v) && std::fabs(v) < 9.0e15;
    }
    if (out.has_missing_level) {
      raw.emplace_back(".");
      out.values.push_back(0);
    }
    for (const auto& [v, level] : distinct) {
      raw.push_back(format_double(v, 12));
      out.values.push_back(integers ? static_cast<std::int64_t>(v) : level);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      out.row_level[r] = column.missing[r] != 0 ? 0 : distinct.at(column.numbers[r]);
    }
  } else {
    std::map<std::string_view, std::int32_t> distinct;
    for (std::size_t r = 0; r < rows; ++r) {
      if (column.missing[r] == 0) {
        distinct.emplace(column.text_at(static_cast<std::int64_t>(r)), 0);
      }
    }
    std::int32_t k = first;
    for (auto& [text, level] : distinct) {
      level = k++;
    }
    if (out.has_missing_level) {
      raw.emplace_back("");
      out.values.push_back(0);
    }
    for (const auto& [text, level] : distinct) {
      std::string t(text);
      while (!t.empty() && t.back() == ' ') {
        t.pop_back();
      }
      raw.push_back(t);
      out.values.push_back(level);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      out.row_level[r] =
          column.missing[r] != 0 ? 0 : distinct.at(column.text_at(static_cast<std::int64_t>(r)));
    }
  }
  for (const std::string& t : raw) {
    out.width = std::max<std::int32_t>(out.width, static_cast<std::int32_t>(t.size()));
  }
  out.counts.assign(raw.size(), 0);
  for (std::int32_t level : out.row_level) {
    ++out.counts[static_cast<std::size_t>(level)];
  }
  out.texts.reserve(raw.size());
  for (std::string& t : raw) {
    t.resize(static_cast<std::size_t>(out.width), ' ');
    out.texts.push_back(std::move(t));
  }
  out.entries.resize(out.texts.size());
  for (std::size_t i = 0; i < out.texts.size(); ++i) {
    out.entries[i].text = out.texts[i].c_str();
  }
  out.record.level_count = static_cast<std::int32_t>(out.texts.size());
  out.record.formatted_width = out.width;
  out.record.level_values = out.values.data();
  out.record.levels = out.entries.data();
}

void build_stats(const CsvColumn& column, ColumnStats& out) {
  double lo = 0, hi = 0, sum = 0;
  std::int64_t n = 0;
  for (std::size_t r = 0; r < column.numbers.size(); ++r) {
    if (column.missing[r] != 0) {
      continue;
    }
    const double v = column.numbers[r];
    lo = n == 0 ? v : std::min(lo, v);
    hi = n == 0 ? v : std::max(hi, v);
    sum += v;
    ++n;
  }
  const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  double squares = 0;
  for (std::size_t r = 0; r < column.numbers.size(); ++r) {
    if (column.missing[r] == 0) {
      const double d = column.numbers[r] - mean;
      squares += d * d;
    }
  }
  const double sd = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
  out.record.stats[0] = lo;
  out.record.stats[1] = hi;
  out.record.stats[2] = mean;
  out.record.stats[3] = sd;
}

}  // namespace host
