// Sums of doubles whose bits do not depend on the order of the additions.
//
// A model's sums of weights, weighted targets and weighted squared targets
// are added by whichever worker holds a row, merged in worker order and
// summed over a grid in the message-passing service's order: in doubles,
// the last bits (and so which of two equal splits wins) would follow the
// worker count and the grid's layout. Instead every value is turned into a
// fixed-point integer on one grid for the whole model, and integers add
// exactly in any order; a sum is rounded to a double once, when it is read.
//
// The grid: a model's weights lie below 2^weight_exp and its targets' sizes
// below 2^target_exp (FixedScale), so a weight scaled by 2^-weight_exp, a
// weighted target by 2^-(weight_exp + target_exp) and a weighted squared
// target by 2^-(weight_exp + 2 target_exp) are all below 1; each is then
// counted in units of 2^-grid_bits (truncated toward zero) as a 128-bit
// two's complement integer. grid_bits = kFixedTopBits less the bits of the
// row count: a sum of every row of the model stays below 2^kFixedTopBits,
// which leaves room for the grid's sums (fixed_to_sum_limbs). A sum's error
// is at most one unit per row: 2^-72 of the largest value a row can add for
// models of up to 2^28 rows, far below a double's own rounding.
// Scaling by powers of two is exact, so the values added are the bits of
// the doubles w, w y and (w y) y that plain sums would add.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace gx {

__extension__ typedef unsigned __int128 FixedWord;  // arithmetic modulo 2^128
__extension__ typedef __int128 FixedSigned;

// One fixed-point number as it lies in tables: two 64-bit words, low first,
// so that a table needs no more than the alignment of a double.
struct FixedCell {
  std::uint64_t lo;
  std::uint64_t hi;
};
static_assert(sizeof(FixedCell) == 16);

inline FixedWord fixed_of(const FixedCell& c) {
  return (static_cast<FixedWord>(c.hi) << 64) | c.lo;
}
inline void set_fixed(FixedCell& c, FixedWord v) {
  c.lo = static_cast<std::uint64_t>(v);
  c.hi = static_cast<std::uint64_t>(v >> 64);
}
inline void add_fixed(FixedCell& c, FixedWord v) { set_fixed(c, fixed_of(c) + v); }
inline void sub_fixed(FixedCell& c, FixedWord v) { set_fixed(c, fixed_of(c) - v); }

// Every model sum stays below 2^kFixedTopBits.
inline constexpr std::int32_t kFixedTopBits = 100;
// The grid's sums carry each number as two 64-bit integers: its low
// kFixedLimbBits bits and the rest, so that up to kFixedMaxRanks processes'
// low parts add without overflow.
inline constexpr std::int32_t kFixedLimbBits = 37;
inline constexpr std::int32_t kFixedMaxRanks = 1 << 26;
static_assert((static_cast<std::uint64_t>(kFixedMaxRanks) << kFixedLimbBits) <= (std::uint64_t{1} << 63));
static_assert(kFixedTopBits - kFixedLimbBits <= 63);

// What a model's fixed-point sums are counted in. `exact` 0: the model adds
// plain doubles (a class target whose rows count whole numbers: their sums
// are exact in doubles already).
// With `rows_weigh_one` every row of the model weighs 1 (no weights, no
// folds): an interval target's weight lane is then not counted, its row
// count stands for it.
struct FixedScale {
  std::int32_t exact;
  std::int32_t weight_exp;
  std::int32_t target_exp;
  std::int32_t grid_bits;
  double weight_unit;  // 2^-weight_exp
  double target_unit;  // 2^-target_exp
  std::int32_t rows_weigh_one;
  std::int32_t reserved;
  // Per lane (weight, target, square) the factor 2^(lane exponent -
  // grid_bits) that turns a sum into the double it stands for; 0 where
  // that power lies outside the doubles' normal range (then scaled by
  // ldexp).
  double lane_factor[3];
  double lane_high[3];  // lane_factor 2^63 (0 likewise)
  // 2^grid_bits, 2^(grid_bits - 63) and 2^(63 - grid_bits): to_fixed's
  // steps.
  double grid_unit;
  double high_unit;
  double high_step;
};

// The lanes of a count entry: a class target's cells are all weights; an
// interval target's four moments are the weight, the weighted target, the
// weighted squared target and the row count (counted in whole units, in the
// low word alone).
enum class FixedLane : std::uint8_t { weight, target, square, rows };

// 2^e for e within the doubles' normal exponents, else 0.
inline double power_of_two(std::int32_t e) {
  if (e < -1022 || e > 1023) return 0.0;
  return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// The smallest e with |x| < 2^e (0 for 0); x finite.
inline std::int32_t fixed_exponent(double x) {
  x = std::fabs(x);
  if (!(x > 0.0)) return 0;
  int e = 0;
  std::frexp(x, &e);  // x = m 2^e, 1/2 <= m < 1
  return e;
}

// The scale of a model whose weights lie at most at max_weight (1 without
// weights), whose targets' sizes at most at max_target (0 for a class
// target) and which holds `rows` rows in all.
inline FixedScale make_fixed_scale(bool exact, double max_weight, double max_target,
                                   std::int64_t rows, bool rows_weigh_one = false) {
  FixedScale s{};
  s.exact = exact ? 1 : 0;
  s.rows_weigh_one = rows_weigh_one ? 1 : 0;
  // Sizes below 2^-1020 scale as if they were that size: 2^1020 is the
  // largest unit a double holds, and such values lie below the grid anyway.
  s.weight_exp = std::max(fixed_exponent(max_weight), -1020);
  s.target_exp = std::max(fixed_exponent(max_target), -1020);
  const auto bits = static_cast<std::int32_t>(std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 1))));
  s.grid_bits = kFixedTopBits - bits;
  s.weight_unit = std::ldexp(1.0, -s.weight_exp);
  s.target_unit = std::ldexp(1.0, -s.target_exp);
  for (std::int32_t lane = 0; lane < 3; ++lane) {
    const std::int32_t e = s.weight_exp + lane * s.target_exp - s.grid_bits;
    s.lane_factor[lane] = power_of_two(e);
    s.lane_high[lane] = s.lane_factor[lane] != 0.0 ? power_of_two(e + 63) : 0.0;
  }
  s.grid_unit = power_of_two(s.grid_bits);
  s.high_unit = power_of_two(s.grid_bits - 63);
  s.high_step = power_of_two(63 - s.grid_bits);
  return s;
}

// Every weight of a model keeps at least this many significant bits on its
// scale's grid (weights far lighter than the largest lose their low bits to
// the truncation): a sum of such weights is within 2^-(kFixedWeightBits - 1)
// of itself, about 1.8e-12.
inline constexpr std::int32_t kFixedWeightBits = 40;

// Whether weights from `smallest` up keep kFixedWeightBits bits on the
// scale's grid: the smallest is at least 2^(kFixedWeightBits - 1) of its
// units. How far apart a model's weights may lie thus follows its row
// count: about 2^(99 - kFixedWeightBits - bits of the rows) (5.5e11 for 10^6
// rows, 3.4e10 for 10^7).
inline bool fixed_weights_fit(const FixedScale& s, double smallest) {
  return smallest >= std::ldexp(1.0, s.weight_exp - s.grid_bits + kFixedWeightBits - 1);
}

// trunc(x 2^grid_bits) as a two's complement number, for |x| < 1 (every
// value is scaled below 1 first); NaN and infinities never come. The part
// from bit 63 up is x's truncation on a grid 2^63 times as coarse; what is
// left of x (exactly: it is x's low bits) gives the rest. Each step is a
// double's own truncation to an integer.
inline FixedWord to_fixed(double x, const FixedScale& s) {
  const auto high = static_cast<std::int64_t>(x * s.high_unit);
  const double rest = x - static_cast<double>(high) * s.high_step;
  const auto low = static_cast<std::int64_t>(rest * s.grid_unit);
  return (static_cast<FixedWord>(static_cast<FixedSigned>(high)) << 63) +
         static_cast<FixedWord>(static_cast<FixedSigned>(low));
}

// A number's size as its bits from 63 up and below, with its sign: the
// high part converts to a double exactly where the number is below 2^116,
// the low part rounded to 53 bits at most.
struct FixedParts {
  double high;
  double low;
  bool negative;
};
inline FixedParts fixed_parts(FixedWord v) {
  const bool negative = static_cast<FixedSigned>(v) < 0;
  const FixedWord m = negative ? 0 - v : v;
  return {static_cast<double>(static_cast<std::int64_t>(m >> 63)),
          static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(m) &
                                                        ((std::uint64_t{1} << 63) - 1))),
          negative};
}

// A double for a two's complement number: within about an ulp of it, and
// the same double for the same number wherever it is made.
inline double fixed_to_double(FixedWord v) {
  const FixedParts p = fixed_parts(v);
  const double d = p.high * 0x1p63 + p.low;
  return p.negative ? -d : d;
}

// The fixed-point values one row adds to an interval target's moments.
struct FixedMoments {
  FixedWord weight;
  FixedWord target;
  FixedWord square;
};

// (Without the weight lane, where every row weighs 1, its value is left 0.)
inline FixedMoments fixed_moments(const FixedScale& s, double weight, double target) {
  const double w = weight * s.weight_unit;
  const double y = target * s.target_unit;
  const double wy = w * y;
  return {s.rows_weigh_one != 0 ? FixedWord{0} : to_fixed(w, s), to_fixed(wy, s), to_fixed(wy * y, s)};
}

inline FixedWord fixed_weight(const FixedScale& s, double weight) {
  return to_fixed(weight * s.weight_unit, s);
}

// One whole row into the rows lane (its low word: a count never passes it).
inline void add_fixed_row(FixedCell& c) { ++c.lo; }

// A row's moments into the four lanes of an interval target's cell; the
// weight lane only where rows do not all weigh 1.
template <bool WeightLane>
inline void add_fixed_moments(FixedCell* m, const FixedMoments& v) {
  if constexpr (WeightLane) add_fixed(m[0], v.weight);
  add_fixed(m[1], v.target);
  add_fixed(m[2], v.square);
  add_fixed_row(m[3]);
}
// The same row's moments taken back out.
template <bool WeightLane>
inline void sub_fixed_moments(FixedCell* m, const FixedMoments& v) {
  if constexpr (WeightLane) sub_fixed(m[0], v.weight);
  sub_fixed(m[1], v.target);
  sub_fixed(m[2], v.square);
  sub_fixed(m[3], 1);
}
inline void add_fixed_moments(FixedCell* m, const FixedMoments& v, bool weight_lane) {
  weight_lane ? add_fixed_moments<true>(m, v) : add_fixed_moments<false>(m, v);
}

// The double a fixed-point sum of one lane stands for.
inline double fixed_value(const FixedScale& s, FixedLane lane, FixedWord v) {
  if (lane == FixedLane::rows) return fixed_to_double(v);
  const auto k = static_cast<std::int32_t>(lane);
  if (s.lane_factor[k] != 0.0) {
    // Both products exact: one rounding.
    const FixedParts p = fixed_parts(v);
    const double d = p.high * s.lane_high[k] + p.low * s.lane_factor[k];
    return p.negative ? -d : d;
  }
  return std::ldexp(fixed_to_double(v), s.weight_exp + k * s.target_exp - s.grid_bits);
}

// The lane of number i of a count table: an interval target's entries are
// four moments side by side, a class target's are all weights.
inline FixedLane fixed_lane(bool moments, std::int64_t i) {
  return moments ? static_cast<FixedLane>(i & 3) : FixedLane::weight;
}

// Where a number is read from: with rows that all weigh 1 an interval
// target's weight is its row count (the cell's lane 3, `rows_at` numbers
// on).
inline FixedLane read_lane(const FixedScale& s, bool moments, FixedLane lane, std::int64_t& rows_at) {
  rows_at = 0;
  if (moments && lane == FixedLane::weight && s.rows_weigh_one != 0) {
    rows_at = 3;
    return FixedLane::rows;
  }
  return lane;
}

// Every number of cells [0, count) into doubles at `out`, the first of them
// number `first_index` of its table (whole entries of an interval target).
inline void fixed_to_doubles(const FixedScale& s, bool moments, const FixedCell* cells,
                             std::int64_t count, double* out, std::int64_t first_index = 0) {
  if (!moments) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = fixed_value(s, FixedLane::weight, fixed_of(cells[i]));
    return;
  }
  if (first_index % 4 == 0 && count % 4 == 0) {
    // Whole entries; an entry of no rows holds nothing.
    for (std::int64_t i = 0; i < count; i += 4) {
      if (cells[i + 3].lo == 0 && cells[i + 3].hi == 0) {
        std::fill_n(out + i, 4, 0.0);
        continue;
      }
      const double rows = static_cast<double>(static_cast<std::int64_t>(cells[i + 3].lo));
      out[i] = s.rows_weigh_one != 0 ? rows : fixed_value(s, FixedLane::weight, fixed_of(cells[i]));
      out[i + 1] = fixed_value(s, FixedLane::target, fixed_of(cells[i + 1]));
      out[i + 2] = fixed_value(s, FixedLane::square, fixed_of(cells[i + 2]));
      out[i + 3] = rows;
    }
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t at = 0;
    const FixedLane lane = read_lane(s, moments, fixed_lane(moments, first_index + i), at);
    out[i] = fixed_value(s, lane, fixed_of(cells[i + at]));
  }
}

// Adds `count` cells of `from` into `into`.
inline void add_fixed_cells(FixedCell* into, const FixedCell* from, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) add_fixed(into[i], fixed_of(from[i]));
}

// Adds `count` cells of each table of `from` into `into`: what
// add_fixed_cells of each in turn gives, with every cell of `into` read and
// written once, for up to kFixedTablesAtOnce tables at a time.
inline constexpr std::size_t kFixedTablesAtOnce = 8;
template <typename TableOf>
void add_fixed_tables(FixedCell* into, std::int64_t tables, TableOf table_of, std::int64_t count) {
  for (std::int64_t first = 0; first < tables; first += kFixedTablesAtOnce) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(tables - first, kFixedTablesAtOnce));
    const FixedCell* from[kFixedTablesAtOnce];
    for (std::size_t t = 0; t < n; ++t) from[t] = table_of(first + static_cast<std::int64_t>(t));
    for (std::int64_t i = 0; i < count; ++i) {
      FixedWord sum = fixed_of(into[i]);
      for (std::size_t t = 0; t < n; ++t) sum += fixed_of(from[t][i]);
      set_fixed(into[i], sum);
    }
  }
}

// A number as the grid sums it, in place: its low kFixedLimbBits bits and
// the rest (signed), each a 64-bit integer; summing both words of every
// process's numbers as 64-bit integers and joining them again gives the
// exact sum (fixed_from_sum_limbs).
inline void fixed_to_sum_limbs(FixedCell* cells, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const auto v = static_cast<FixedSigned>(fixed_of(cells[i]));
    cells[i].lo = static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << kFixedLimbBits) - 1);
    cells[i].hi = static_cast<std::uint64_t>(static_cast<std::int64_t>(v >> kFixedLimbBits));
  }
}
inline void fixed_from_sum_limbs(FixedCell* cells, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const auto high = static_cast<FixedSigned>(static_cast<std::int64_t>(cells[i].hi));
    const FixedWord v = (static_cast<FixedWord>(high) << kFixedLimbBits) + cells[i].lo;
    set_fixed(cells[i], v);
  }
}

}  // namespace gx
