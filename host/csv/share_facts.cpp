/*
 * Sums up the columns of one share of a file, carries the sums between processes as bytes, and
 * merges them into the facts of the whole file. The path is share_facts, encode_share,
 * decode_share, agree_shares, apply_agreement: the first two work on a process's own share,
 * decode_share on each share received, and the last writes the merged facts back over the share's
 * table. Shares are handed on in file order, since first rows, joined moments and the text reason
 * depend on it, and a share's place in that order also picks its text map.
 */
#include "host/csv/share_facts.h"

#include "host/csv/column_builder.h"
#include "host/csv/field.h"
#include "host/csv/share_wire.h"
#include "host/internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

namespace host {
namespace {

constexpr std::uint32_t kFactsMark = 0x47584653;  // "GXFS"

// Missing cells are recognised by their exact bits, so the value is made by a bit cast, with no
// arithmetic that could change them.
double missing_value() { return std::bit_cast<double>(CsvColumn::kMissingBits); }

// Takes two passes: the first finds the bounds and the mean, the second sums squared deviations
// from that finished mean. For 1, 2 and 6 the mean is 3 and squares is 4 + 1 + 9 = 14; bounds_only
// is false because 2 is neither bound.
NumberMoments moments_of(const CsvColumn& column) {
  NumberMoments m;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double sum = 0;
  std::int64_t n = 0;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == CsvColumn::kMissingBits) continue;
      const double v = std::bit_cast<double>(cells[i]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
      ++n;
    }
  });
  // With no numbers lo and hi are still infinities, so the default moments go out instead: count 0
  // and zero bounds.
  if (n == 0) return m;
  m.count = n;
  m.min = lo;
  m.max = hi;
  // Rounding can push the quotient just past the bounds: three cells of 0.1 add up to slightly
  // more than 0.3, and a third of that exceeds 0.1. The clamp keeps min <= mean <= max.
  m.mean = std::clamp(sum / static_cast<double>(n), lo, hi);
  double squares = 0;
  bool bounds_only = true;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] == CsvColumn::kMissingBits) continue;
      const double v = std::bit_cast<double>(cells[i]);
      const double d = v - m.mean;
      squares += d * d;
      bounds_only = bounds_only && (v == lo || v == hi);
    }
  });
  m.squares = squares;
  m.bounds_only = bounds_only;
  return m;
}

// What a share's column tells: `values`, its distinct numbers too.
void column_facts(const CsvColumn& column, bool values, ShareColumn& c) {
  c.numeric = column.numeric;
  c.width = column.width;
  c.missing = column.missing_count;
  c.non_finite = column.non_finite_count;
  c.missing_words = column.missing_word_count;
  c.words = column.missing_words;
  c.too_small = column.too_small_count;
  // For a column read again as text this gives 0; read_share then overwrites it with the count
  // taken before that second read, which agree_shares needs for after_numbers.
  c.numbers = column.numeric ? column.rows() - column.missing_count : 0;
  c.number_cells = column.number_cells;
  c.reason = column.text_reason;
  if (!column.numeric) {
    // The texts go out in the order of their indexes in the column, so entry i of the map built in
    // agree_shares is the new index for cells that hold i.
    c.texts.reserve(static_cast<std::size_t>(column.distinct_count()));
    for (std::int32_t i = 0; i < column.distinct_count(); ++i) c.texts.emplace_back(column.distinct_view(i));
    return;
  }
  c.moments = moments_of(column);
  if (!values) return;
  std::unordered_set<std::uint64_t> seen;
  column.for_each_block([&](const std::uint64_t* cells, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cells[i] != CsvColumn::kMissingBits) seen.insert(number_key(std::bit_cast<double>(cells[i])));
    }
  });
  // The set has no order of its own. Sorting is by bit pattern, not by numeric value, so negative
  // numbers come after positive ones; agree_shares sorts the union the same way.
  c.values.assign(seen.begin(), seen.end());
  std::sort(c.values.begin(), c.values.end());
}

}  // namespace

// Joins two parts without their cells. For {1, 3} (mean 2, squares 2) and {8} (mean 8, squares 0),
// delta is 6, the mean 2 + 6 * 1/3 = 4 and squares 2 + 0 + 36 * (2 * 1 / 3) = 26, as a pass over
// 1, 3 and 8 gives.
NumberMoments NumberMoments::joined(const NumberMoments& later) const {
  // An empty part has bounds of 0, which would pull the joined min or max towards 0 if it were
  // merged like the others.
  if (later.count == 0) return *this;
  if (count == 0) return later;
  NumberMoments out;
  out.count = count + later.count;
  out.min = std::min(min, later.min);
  out.max = std::max(max, later.max);
  const double n = static_cast<double>(out.count);
  const double delta = later.mean - mean;
  out.mean = std::clamp(mean + delta * (static_cast<double>(later.count) / n), out.min, out.max);
  // The counts are multiplied as doubles, since their product could overflow a 64-bit integer.
  out.squares = squares + later.squares +
                delta * delta * (static_cast<double>(count) * static_cast<double>(later.count) / n);
  // Each part's numbers are its bounds: together they are the bounds of
  // the whole when each part's bounds are among them.
  auto bound = [&](double v) { return v == out.min || v == out.max; };
  out.bounds_only = bounds_only && later.bounds_only && bound(min) && bound(max) && bound(later.min) &&
                    bound(later.max);
  return out;
}

void NumberMoments::record(double (&stats)[4]) const {
  std::fill(stats, stats + 4, missing_value());
  if (count == 0) return;
  stats[0] = min;
  stats[1] = max;
  stats[2] = mean;
  // A single number has no sample deviation (the divisor would be 0), so that entry stays missing.
  if (count > 1) stats[3] = std::sqrt(std::max(squares, 0.0) / static_cast<double>(count - 1));
}

// -0.0 compares equal to 0.0, so both take the bits of +0; other values keep their own bits.
std::uint64_t number_key(double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); }

// The order of the puts is the format: decode_share reads the same fields in the same order, so a
// change here needs the same change there. Texts and values are both written with their counts for
// either kind of column, one of them possibly empty.
std::string encode_share(const ShareFacts& facts) {
  csv::WireWriter w;
  w.put(kFactsMark);
  w.flag(facts.ok);
  w.put(facts.rows);
  w.flag(facts.tallied);
  if (facts.tallied) put_row_reasons(w, facts.reasons);
  w.put(static_cast<std::uint64_t>(facts.columns.size()));
  for (const ShareColumn& c : facts.columns) {
    w.flag(c.numeric);
    w.put(c.width);
    w.put(c.missing);
    w.put(c.non_finite);
    w.put(c.missing_words);
    w.put(c.words);
    w.put(c.too_small);
    w.put(c.numbers);
    w.put(c.number_cells);
    w.put(c.moments.count);
    for (double v : {c.moments.min, c.moments.max, c.moments.mean, c.moments.squares}) w.put(v);
    w.flag(c.moments.bounds_only);
    csv::put_reason(w, c.reason);
    w.put(static_cast<std::uint64_t>(c.texts.size()));
    for (const std::string& t : c.texts) w.text(t);
    w.put(static_cast<std::uint64_t>(c.values.size()));
    for (std::uint64_t v : c.values) w.put(v);
  }
  return w.take();
}

// On false `facts` may be partly filled and must not be used.
bool decode_share(std::string_view bytes, ShareFacts& facts) {
  facts = ShareFacts{};
  csv::WireReader r(bytes);
  std::uint32_t mark = 0;
  std::uint64_t columns = 0;
  // A column takes at least 101 bytes.
  if (!r.get(mark) || mark != kFactsMark || !r.flag(facts.ok) || !r.get(facts.rows) || facts.rows < 0 ||
      !r.flag(facts.tallied) || (facts.tallied && !get_row_reasons(r, facts.rows, facts.reasons)) ||
      !r.count(columns, 101)) {
    return false;
  }
  facts.columns.resize(static_cast<std::size_t>(columns));
  for (ShareColumn& c : facts.columns) {
    if (!r.flag(c.numeric) || !r.get(c.width) || !r.get(c.missing) || !r.get(c.non_finite) ||
        !r.get(c.missing_words) || !r.get(c.words) || !r.get(c.too_small) || !r.get(c.numbers) ||
        !r.get(c.number_cells) || !r.get(c.moments.count) || !r.get(c.moments.min) || !r.get(c.moments.max) ||
        !r.get(c.moments.mean) || !r.get(c.moments.squares) || !r.flag(c.moments.bounds_only)) {
      return false;
    }
    // Beyond being readable, the numbers must make sense: no negative counts, no width over the
    // field limit, and no bit in words beyond the known missing words.
    if (c.missing < 0 || c.non_finite < 0 || c.missing_words < 0 || c.too_small < 0 || c.numbers < 0 ||
        c.number_cells < 0 || c.moments.count < 0 || c.width > kCsvMaxField ||
        (c.words >> csv::kMissingWordCount) != 0) {
      return false;
    }
    if (!csv::get_reason(r, c.reason)) return false;
    std::uint64_t n = 0;
    if (!r.count(n, 8)) return false;
    c.texts.resize(static_cast<std::size_t>(n));
    for (std::string& t : c.texts) {
      if (!r.text(t) || t.size() > kCsvMaxField) return false;
    }
    if (!r.count(n, 8)) return false;
    c.values.resize(static_cast<std::size_t>(n));
    for (std::uint64_t& v : c.values) {
      if (!r.get(v)) return false;
    }
  }
  // Bytes left over after the last column also make the message invalid.
  return r.done();
}

ShareFacts share_facts(const CsvTable& table, std::span<const std::size_t> value_columns, std::int32_t workers) {
  ShareFacts facts;
  facts.ok = true;
  facts.rows = table.rows;
  // Sized before the threads start, so each writes only its own element and needs no lock.
  facts.columns.resize(table.columns.size());
  // A column at a time on each thread.
  run_indexed(table.columns.size(), static_cast<std::size_t>(std::max(workers, 1)), [&](std::size_t j) {
    column_facts(table.columns[j], std::find(value_columns.begin(), value_columns.end(), j) != value_columns.end(),
                 facts.columns[j]);
  });
  return facts;
}

// On false `out` may hold part of the result. Shares are named in errors by their place in the
// span, which read_share fills by process number.
bool agree_shares(std::span<const ShareFacts> shares, Agreement& out, std::string& error) {
  out = Agreement{};
  if (shares.empty()) {
    error = "no shares";
    return false;
  }
  for (std::size_t s = 0; s < shares.size(); ++s) {
    if (!shares[s].ok) {
      error = "process " + std::to_string(s) + " could not read its share of the rows";
      return false;
    }
    if (shares[s].columns.size() != shares[0].columns.size()) {
      error = "the processes read different columns";
      return false;
    }
    // The total so far is this share's first row: shares of 4, 3 and 5 rows start at 0, 4 and 7.
    // The limit is tested by subtraction because the sum itself could overflow.
    out.first_rows.push_back(out.rows);
    if (shares[s].rows > std::numeric_limits<std::int64_t>::max() - out.rows) {
      error = "the shares hold more rows than a table can";
      return false;
    }
    out.rows += shares[s].rows;
  }
  // Each share's counts are within its rows, so their sums fit.
  out.tallied = std::all_of(shares.begin(), shares.end(), [](const ShareFacts& f) { return f.tallied; });
  for (const ShareFacts& share : shares) {
    if (out.tallied) out.reasons.add(share.reasons);
  }
  out.columns.resize(shares[0].columns.size());
  for (std::size_t j = 0; j < out.columns.size(); ++j) {
    AgreedColumn& a = out.columns[j];
    a.numeric = shares[0].columns[j].numeric;
    a.width = a.numeric ? 8 : 1;
    bool numbers_before = false;
    for (const ShareFacts& share : shares) {
      const ShareColumn& c = share.columns[j];
      // read_share has already read a column again as text where another share found text, so a
      // difference in kind here is an error, not something to convert.
      if (c.numeric != a.numeric) {
        error = "column " + std::to_string(j + 1) + " is text in one share and numbers in another";
        return false;
      }
      a.missing += c.missing;
      a.number_cells += c.number_cells;
      a.missing_words += c.missing_words;
      a.words |= c.words;
      if (a.numeric) {
        a.non_finite += c.non_finite;
        a.too_small += c.too_small;
        a.moments = a.moments.joined(c.moments);
      } else {
        a.width = std::max<std::size_t>(a.width, static_cast<std::size_t>(c.width));
      }
      // The first value of the file that was no number says why.
      if (!a.reason && c.reason) {
        a.reason = c.reason;
        a.reason->after_numbers = a.reason->after_numbers || numbers_before;
      }
      // Updated after the reason is looked at, so only earlier shares count: numbers in share 0
      // and the first text in share 1 set after_numbers.
      numbers_before = numbers_before || c.numbers > 0;
    }
    if (!a.numeric) {
      // The texts: the union, and each share's indexes in it.
      std::vector<std::string_view> all;
      for (const ShareFacts& share : shares) {
        for (const std::string& t : share.columns[j].texts) all.push_back(t);
      }
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      a.texts.assign(all.begin(), all.end());
      // Each text is in the union, so lower_bound finds it exactly. Shares {a, c} and {b, c} give
      // the union {a, b, c} and the maps {0, 2} and {1, 2}.
      for (const ShareFacts& share : shares) {
        std::vector<std::uint32_t>& map = a.maps.emplace_back();
        for (const std::string& t : share.columns[j].texts) {
          map.push_back(static_cast<std::uint32_t>(std::lower_bound(a.texts.begin(), a.texts.end(), t) - a.texts.begin()));
        }
      }
    } else {
      // A column that stayed numeric in all shares has no text to explain.
      a.reason.reset();
      for (const ShareFacts& share : shares) {
        a.values.insert(a.values.end(), share.columns[j].values.begin(), share.columns[j].values.end());
      }
      std::sort(a.values.begin(), a.values.end());
      a.values.erase(std::unique(a.values.begin(), a.values.end()), a.values.end());
    }
  }
  return true;
}

// `table` must be the one whose facts were given as number `share`, since the map translates that
// table's own text indexes. Afterwards the counts are the whole file's while the cells are still
// the share's, so anything worked out from both, as column_facts does, has to come before.
void apply_agreement(const Agreement& agreement, std::size_t share, CsvTable& table) {
  for (std::size_t j = 0; j < table.columns.size() && j < agreement.columns.size(); ++j) {
    const AgreedColumn& a = agreement.columns[j];
    CsvColumn& column = table.columns[j];
    column.numeric = a.numeric;
    column.width = a.width;
    column.missing_count = a.missing;
    column.non_finite_count = a.non_finite;
    column.missing_word_count = a.missing_words;
    column.missing_words = a.words;
    column.number_cells = a.number_cells;
    column.too_small_count = a.too_small;
    column.text_reason = a.reason;
    // Maps exist only for text columns; a numeric column's list is empty and must not be indexed.
    if (!a.numeric) CsvColumnBuilder::replace_texts(column, a.texts, a.maps[share]);
  }
}

}  // namespace host
