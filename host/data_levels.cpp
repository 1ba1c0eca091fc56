#include "host/data_levels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "host/host.h"

namespace host {
namespace {

constexpr std::uint64_t kMissingBits = 0xffffd10000000000ull;
// Numbers of a class variable are told apart by this many characters.
constexpr int kLabelWidth = 12;

double missing_value() { return std::bit_cast<double>(kMissingBits); }

// The label of a number as a level: numbers of one label are one level.
std::string label_of(std::uint64_t key) { return format_double(std::bit_cast<double>(key), kLabelWidth); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Level values: the numbers when every level is a whole number that an
// integer holds, else the level indexes (the missing level is 0).
void set_values(ColumnLevels& out, const std::vector<double>& numbers) {
  const std::int32_t first = out.has_missing_level ? 1 : 0;
  bool integers = true;
  for (double v : numbers) integers = integers && v == std::floor(v) && std::fabs(v) < 9.0e15;
  out.values.assign(static_cast<std::size_t>(first), 0);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    out.values.push_back(integers ? static_cast<std::int64_t>(numbers[i])
                                  : static_cast<std::int64_t>(i) + first);
  }
}

// The level texts blank-padded to the width, each followed by a zero byte.
void pad_levels(ColumnLevels& out, const std::vector<std::string_view>& texts) {
  const auto slot = static_cast<std::size_t>(out.width) + 1;
  out.padded.assign(texts.size() * slot, ' ');
  out.entries.clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    char* level = out.padded.data() + i * slot;
    if (!texts[i].empty()) std::memcpy(level, texts[i].data(), texts[i].size());
    level[slot - 1] = '\0';
    out.entries.push_back({level});
  }
}

void text_levels(const CsvColumn& column, ColumnLevels& out) {
  const std::int32_t first = out.has_missing_level ? 1 : 0;
  const std::int32_t n = column.distinct_count();
  out.width = std::max<std::int32_t>(1, static_cast<std::int32_t>(column.width));
  if (out.width <= kPaddedLevelWidth) {
    std::vector<std::string_view> texts;
    if (out.has_missing_level) texts.emplace_back();
    for (std::int32_t i = 0; i < n; ++i) texts.push_back(column.distinct_view(i));
    pad_levels(out, texts);
  } else {
    if (out.has_missing_level) out.entries.push_back({column.blanks()});
    for (std::int32_t i = 0; i < n; ++i) out.entries.push_back({column.distinct_text(i)});
  }
  out.values.assign(static_cast<std::size_t>(first), 0);
  for (std::int32_t i = 0; i < n; ++i) out.values.push_back(i + first);
  out.counts.assign(out.entries.size(), 0);
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto code = static_cast<std::uint32_t>(cells[i]);
      ++out.counts[code == CsvColumn::kMissingCode ? 0 : code + static_cast<std::uint32_t>(first)];
    }
  });
}

std::uint64_t key_of(double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }

// The last keys seen, each with a value, in front of a map: a column of a
// few distinct numbers (a class target, a flag) finds each row's key here
// without hashing it into the map.
class KeyCache {
 public:
  // The value of a key, or nullptr when it is not here.
  const std::int32_t* find(std::uint64_t key) const {
    const std::size_t s = slot(key);
    return used_[s] && keys_[s] == key ? &values_[s] : nullptr;
  }
  void put(std::uint64_t key, std::int32_t value) {
    const std::size_t s = slot(key);
    keys_[s] = key;
    values_[s] = value;
    used_[s] = true;
  }

 private:
  static constexpr int kBits = 6;
  static std::size_t slot(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  std::array<std::uint64_t, std::size_t{1} << kBits> keys_{};
  std::array<std::int32_t, std::size_t{1} << kBits> values_{};
  std::array<bool, std::size_t{1} << kBits> used_{};
};

void number_levels(const CsvColumn& column, ColumnLevels& out, std::span<const std::uint64_t> file_numbers) {
  const std::int32_t first = out.has_missing_level ? 1 : 0;
  // The distinct numbers (0 and -0 as one), then their labels.
  std::unordered_map<std::uint64_t, std::int32_t> distinct;
  KeyCache seen;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == kMissingBits) continue;
      const std::uint64_t key = key_of(std::bit_cast<double>(cells[i]));
      if (seen.find(key) != nullptr) continue;
      distinct.try_emplace(key, 0);
      seen.put(key, 0);
    }
  });
  for (const std::uint64_t key : file_numbers) distinct.try_emplace(key, 0);
  std::map<std::string, std::vector<std::uint64_t>> by_label;
  for (const auto& [key, level] : distinct) {
    by_label[label_of(key)].push_back(key);
  }
  // The labels in the order of the numbers they read as.
  struct Label {
    double number;
    const std::string* text;
    const std::vector<std::uint64_t>* keys;
  };
  std::vector<Label> labels;
  for (const auto& [text, keys] : by_label) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      v = std::bit_cast<double>(*std::min_element(keys.begin(), keys.end()));
    }
    labels.push_back({v, &text, &keys});
  }
  std::sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) {
    return a.number != b.number ? a.number < b.number : *a.text < *b.text;
  });
  std::vector<std::string_view> texts;
  if (out.has_missing_level) texts.emplace_back(".");
  std::vector<double> numbers;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    texts.emplace_back(*labels[i].text);
    numbers.push_back(labels[i].number);
    for (std::uint64_t key : *labels[i].keys) distinct[key] = static_cast<std::int32_t>(i) + first;
  }
  set_values(out, numbers);
  for (std::string_view t : texts) out.width = std::max(out.width, static_cast<std::int32_t>(t.size()));
  pad_levels(out, texts);
  out.row_level.resize(static_cast<std::size_t>(column.rows()));
  out.counts.assign(out.entries.size(), 0);
  KeyCache levels;
  std::int32_t* row_level = out.row_level.data();
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t level = 0;
      if (cells[i] != kMissingBits) {
        const std::uint64_t key = key_of(std::bit_cast<double>(cells[i]));
        if (const std::int32_t* known = levels.find(key); known != nullptr) {
          level = *known;
        } else {
          level = distinct.at(key);
          levels.put(key, level);
        }
      }
      *row_level++ = level;
      ++out.counts[static_cast<std::size_t>(level)];
    }
  });
}

}  // namespace

std::string_view ColumnLevels::text(std::int32_t level) const {
  const char* t = entries[static_cast<std::size_t>(level)].text;
  return trimmed(std::string_view(t, strnlen(t, static_cast<std::size_t>(width))));
}

std::string number_level_label(double v) { return label_of(key_of(v)); }

std::int64_t number_level_count(std::span<const std::uint64_t> keys) {
  std::set<std::string> labels;
  for (const std::uint64_t key : keys) labels.insert(label_of(key));
  return static_cast<std::int64_t>(labels.size());
}

void build_levels(const CsvColumn& column, ColumnLevels& out, std::span<const std::uint64_t> file_numbers) {
  out = ColumnLevels{};
  out.has_missing_level = column.missing_count > 0;
  out.text_column = !column.numeric;
  if (out.text_column) {
    text_levels(column, out);
  } else {
    number_levels(column, out, file_numbers);
  }
  out.record.level_count = out.level_count();
  out.record.formatted_width = out.width;
  out.record.level_values = out.values.data();
  out.record.levels = out.entries.data();
}

namespace {

// Whether the sum of the values scaled by 2^k, taken in row order, is the
// sum of the values themselves, taken in the same order, times 2^k, bit for
// bit. Scaling by a power of two commutes with every rounding while every
// value, every partial sum and their scaled forms stay normal numbers (or
// zero) and finite. Every value and every partial sum is a whole multiple
// of q = 2^(E - 52), E the exponent of the smallest nonzero |value|, so
// none lies closer to zero than q; and none reaches n times the largest
// |value| (below 2^e) times a little more, which stays finite for
// e <= 959 (n < 2^63). `smallest` is the smallest nonzero |value| (0 when
// all are zero).
bool scaled_sum_commutes(double smallest, int e, int k) {
  if (e > 959) return false;
  if (smallest == 0.0) return true;  // every sum is zero
  int above = 0;                     // smallest lies in [2^(above-1), 2^above)
  std::frexp(smallest, &above);
  const int q = above - 1 - 52;
  return q >= -1022 && q + k >= -1022;
}

}  // namespace

// Values scaled by a power of two (exact), so that neither the sum nor the
// squares overflow and the deviations from the mean do not cancel. The first
// pass takes the range, the count and, where it is the same number (see
// scaled_sum_commutes), the scaled sum too; else a second pass sums the
// scaled values. The last pass sums the deviations.
void build_stats(const CsvColumn& column, ColumnStats& out) {
  out = ColumnStats{};
  constexpr std::uint64_t kMissing = CsvColumn::kMissingBits;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double plain_sum = 0;
  double smallest = std::numeric_limits<double>::infinity();
  std::int64_t n = 0;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == kMissing) continue;
      const double v = std::bit_cast<double>(cells[i]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      plain_sum += v;
      const double a = std::fabs(v);
      if (a != 0.0 && a < smallest) smallest = a;
      ++n;
    }
  });
  out.count = n;
  double* stats = out.record.stats;
  std::fill(stats, stats + 4, missing_value());
  if (n == 0) return;
  stats[0] = lo;
  stats[1] = hi;
  int exponent = 0;
  std::frexp(std::max(std::fabs(lo), std::fabs(hi)), &exponent);
  const int k = std::clamp(-exponent, -1022, 1022);
  const double scale = std::ldexp(1.0, k);
  double sum = 0;
  if (scaled_sum_commutes(std::isinf(smallest) ? 0.0 : smallest, exponent, k)) {
    sum = plain_sum * scale;
  } else {
    column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (cells[i] != kMissing) sum += std::bit_cast<double>(cells[i]) * scale;
      }
    });
  }
  const double mean = sum / static_cast<double>(n);
  // Rounding may carry the mean of equal values an ulp past them.
  stats[2] = std::clamp(mean / scale, lo, hi);
  if (n < 2) return;
  double squares = 0, deviations = 0;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == kMissing) continue;
      const double d = std::bit_cast<double>(cells[i]) * scale - mean;
      squares += d * d;
      deviations += d;
    }
  });
  const double variance =
      (squares - deviations * deviations / static_cast<double>(n)) / static_cast<double>(n - 1);
  stats[3] = std::sqrt(std::max(variance, 0.0)) / scale;
}

}  // namespace host
