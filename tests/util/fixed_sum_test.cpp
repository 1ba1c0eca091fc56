// Fixed-point sums (frame/util/fixed_sum.h): a value's fixed-point form
// against its bits taken apart directly, a sum's double against a sum in
// quadruple precision, the same bits in any order and over any split into
// processes' parts, and the scale at the ends of the doubles' range.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "frame/util/fixed_sum.h"

namespace {

__extension__ typedef __float128 Quad;

using gx::FixedCell;
using gx::FixedLane;
using gx::FixedScale;
using gx::FixedSigned;
using gx::FixedWord;

// trunc(x 2^shift) from x's mantissa and exponent, by shifts alone.
FixedWord direct_fixed(double x, std::int32_t shift) {
  int e = 0;
  const double m = std::frexp(std::fabs(x), &e);  // |x| = m 2^e, m in [1/2, 1)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));  // exact
  const std::int32_t k = e - 53 + shift;
  FixedWord v = 0;
  if (k >= 0) {
    v = static_cast<FixedWord>(mantissa) << k;
  } else if (k > -64) {
    v = mantissa >> -k;
  }
  return x < 0 ? 0 - v : v;
}

Quad quad_of(FixedWord v) {
  const auto s = static_cast<FixedSigned>(v);
  const bool negative = s < 0;
  const FixedWord m = negative ? 0 - v : v;
  const Quad q = static_cast<Quad>(static_cast<std::uint64_t>(m >> 64)) * static_cast<Quad>(0x1p64) +
                 static_cast<Quad>(static_cast<std::uint64_t>(m));
  return negative ? -q : q;
}

double ulp(double x) { return std::nextafter(std::fabs(x), std::numeric_limits<double>::infinity()) - std::fabs(x); }

TEST(FixedSum, AValueIsItsTruncationOnTheGrid) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{1} << 30}) {
    const FixedScale s = gx::make_fixed_scale(true, 1.0, 1.0, rows);
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 0x1p-60, -0x1p-60, 0x1p-200, 0.1, -0.1,
                                  std::nextafter(1.0, 0.0), -std::nextafter(1.0, 0.0), 4.9e-324};
    for (int i = 0; i < 2000; ++i) values.push_back(unit(gen) * std::ldexp(1.0, -static_cast<int>(gen() % 80)));
    for (const double x : values) {
      SCOPED_TRACE(x);
      EXPECT_TRUE(gx::to_fixed(x, s) == direct_fixed(x, s.grid_bits));
    }
  }
}

TEST(FixedSum, ADoubleLiesWithinAnUlpOfItsNumber) {
  std::mt19937_64 gen(6);
  for (int i = 0; i < 5000; ++i) {
    // Numbers of up to 100 bits, either sign.
    const int bits = 1 + static_cast<int>(gen() % 100);
    FixedWord v = (static_cast<FixedWord>(gen()) << 64 | gen()) >> (128 - bits);
    if ((gen() & 1) != 0) v = 0 - v;
    const double d = gx::fixed_to_double(v);
    const Quad exact = quad_of(v);
    EXPECT_LE(std::fabs(static_cast<double>(static_cast<Quad>(d) - exact)), ulp(d)) << bits;
  }
  EXPECT_EQ(gx::fixed_to_double(0), 0.0);
  EXPECT_EQ(gx::fixed_to_double(0 - FixedWord{1}), -1.0);
  EXPECT_EQ(gx::fixed_to_double(FixedWord{1} << 99), 0x1p99);
}

// The moments of rows in tenths, summed in a shuffled order, split over
// workers and over processes (as 64-bit limbs), give one set of bits, each
// within an ulp or two of the quadruple-precision sum of the rows' values.
TEST(FixedSum, SumsAreTheSameBitsInAnyOrderAndSplit) {
  constexpr int kRows = 4000;
  std::mt19937_64 gen(7);
  std::vector<double> weights(kRows), targets(kRows);
  double largest_weight = 0.0, largest_target = 0.0;
  for (int i = 0; i < kRows; ++i) {
    weights[i] = static_cast<double>(1 + gen() % 30) / 10.0;
    targets[i] = static_cast<double>(static_cast<int>(gen() % 20001) - 10000) / 10.0;
    largest_weight = std::max(largest_weight, weights[i]);
    largest_target = std::max(largest_target, std::fabs(targets[i]));
  }
  const FixedScale s = gx::make_fixed_scale(true, largest_weight, largest_target, kRows);
  // One entry of four lanes per way of adding.
  auto add_row = [&](FixedCell* m, int i) {
    gx::add_fixed_moments<true>(m, gx::fixed_moments(s, weights[i], targets[i]));
  };
  std::vector<int> order(kRows);
  for (int i = 0; i < kRows; ++i) order[i] = i;
  FixedCell in_order[4] = {};
  for (const int i : order) add_row(in_order, i);
  std::shuffle(order.begin(), order.end(), gen);
  FixedCell shuffled[4] = {};
  for (const int i : order) add_row(shuffled, i);
  // Seven workers' parts merged, then five processes' parts summed as limbs.
  FixedCell workers[7][4] = {};
  for (int i = 0; i < kRows; ++i) add_row(workers[order[i] % 7], i);
  for (int w = 1; w < 7; ++w) gx::add_fixed_cells(workers[0], workers[w], 4);
  // Eleven workers' parts merged in one pass over the first: more tables
  // than are added at once.
  FixedCell eleven[11][4] = {};
  for (int i = 0; i < kRows; ++i) add_row(eleven[order[i] % 11], i);
  gx::add_fixed_tables(eleven[0], 10, [&](std::int64_t w) -> const FixedCell* { return eleven[w + 1]; }, 4);
  FixedCell ranks[5][4] = {};
  for (int i = 0; i < kRows; ++i) add_row(ranks[(i * 13) % 5], i);
  std::int64_t limbs[8] = {};
  for (auto& rank : ranks) {
    gx::fixed_to_sum_limbs(rank, 4);
    const auto* words = reinterpret_cast<const std::int64_t*>(rank);
    for (int k = 0; k < 8; ++k) limbs[k] += words[k];
  }
  FixedCell grid[4];
  std::memcpy(static_cast<void*>(grid), limbs, sizeof grid);
  gx::fixed_from_sum_limbs(grid, 4);
  double sums[5][4];
  const FixedCell* ways[5] = {in_order, shuffled, workers[0], grid, eleven[0]};
  for (int w = 0; w < 5; ++w) gx::fixed_to_doubles(s, true, ways[w], 4, sums[w]);
  for (int w = 1; w < 5; ++w) {
    EXPECT_EQ(std::memcmp(sums[w], sums[0], sizeof sums[0]), 0) << "way " << w;
  }
  Quad exact[3] = {0, 0, 0};
  for (int i = 0; i < kRows; ++i) {
    const double wy = weights[i] * targets[i];
    exact[0] += weights[i];
    exact[1] += wy;
    exact[2] += static_cast<Quad>(wy * targets[i]);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(std::fabs(static_cast<double>(static_cast<Quad>(sums[0][k]) - exact[k])), 2 * ulp(sums[0][k])) << k;
  }
  EXPECT_EQ(sums[0][3], kRows);
}

// Rows that all weigh 1 leave the weight lane alone: the row count reads
// as the weight.
TEST(FixedSum, RowsThatWeighOneReadTheirCountAsTheWeight) {
  const FixedScale s = gx::make_fixed_scale(true, 1.0, 50.0, 100, true);
  FixedCell m[4] = {};
  for (int i = 0; i < 37; ++i) gx::add_fixed_moments<false>(m, gx::fixed_moments(s, 1.0, 0.3 * i));
  EXPECT_TRUE(gx::fixed_of(m[0]) == 0);
  double out[4];
  gx::fixed_to_doubles(s, true, m, 4, out);
  EXPECT_EQ(out[0], 37.0);
  EXPECT_EQ(out[3], 37.0);
  EXPECT_NEAR(out[1], 0.3 * 36 * 37 / 2, 1e-11);
}

// Weights and targets at the ends of the doubles' range: every row's value
// lies below 1 on its scale, and the sums read back near the values.
TEST(FixedSum, TheScaleTakesWeightsAndTargetsOfAnySize) {
  struct Case {
    double weight;
    double target;
  };
  for (const Case c : {Case{1e300, 1e-300}, Case{1e-300, 1e150}, Case{1e154, 1e-5}, Case{0.5, 0.0},
                       Case{3.0, 1e-320}}) {
    SCOPED_TRACE(c.weight);
    const FixedScale s = gx::make_fixed_scale(true, c.weight, c.target, 10);
    EXPECT_LT(c.weight * s.weight_unit, 1.0);
    EXPECT_LT(c.target * s.target_unit, 1.0);
    FixedCell m[4] = {};
    for (int i = 0; i < 10; ++i) gx::add_fixed_moments<true>(m, gx::fixed_moments(s, c.weight, c.target));
    double out[4];
    gx::fixed_to_doubles(s, true, m, 4, out);
    EXPECT_NEAR(out[0], 10 * c.weight, 1e-14 * 10 * c.weight);
    const double wy = 10 * c.weight * c.target;
    if (std::isfinite(wy) && wy > 1e-290) {
      EXPECT_NEAR(out[1], wy, 1e-14 * wy);
    }
    const double wyy = wy * c.target;
    if (std::isfinite(wyy) && wyy > 1e-290) {
      EXPECT_NEAR(out[2], wyy, 1e-14 * wyy);
    }
    EXPECT_EQ(out[3], 10.0);
  }
}

// The square lane in every unit a model takes: weights and targets scaled
// by powers of two (a weight unit 2^a, a target unit 2^b) are counted as the
// same integers on a grid scaled alike, so that every lane, the squares
// too, reads back exactly 2^a, 2^(a + b) and 2^(a + 2b) times the middle
// unit's sums, within a double's rounding of the true sums. The pairs lie at
// the ends of what create model takes (every weight from 1e-150 up, the
// lightest times the target's largest size at least 1e-150 and times its
// square at least 1e-270, the sums of w |y| up to 1e150 and of w y y up to
// 1e300): the grid unit of every lane is a normal double. Below them the
// squares fall among the subnormal numbers and lose their low bits.
TEST(FixedSum, TheSquareLaneReadsBackAlikeInEveryUnitTheModelTakes) {
  constexpr int kRows = 37;
  auto weight = [](int i) { return 1.0 + 0.25 * (i % 3); };
  auto target = [](int i) { return (i - 18) * 1.375 + 0.0625 * (i % 5); };
  auto sums = [&](int a, int b, double (&out)[4]) {
    double largest_weight = 0.0;
    double largest_target = 0.0;
    for (int i = 0; i < kRows; ++i) {
      largest_weight = std::max(largest_weight, std::ldexp(weight(i), a));
      largest_target = std::max(largest_target, std::fabs(std::ldexp(target(i), b)));
    }
    const FixedScale s = gx::make_fixed_scale(true, largest_weight, largest_target, kRows);
    FixedCell m[4] = {};
    for (int i = 0; i < kRows; ++i) {
      gx::add_fixed_moments<true>(m, gx::fixed_moments(s, std::ldexp(weight(i), a), std::ldexp(target(i), b)));
    }
    gx::fixed_to_doubles(s, true, m, 4, out);
    return s;
  };
  long double exact[3] = {0, 0, 0};
  for (int i = 0; i < kRows; ++i) {
    const long double w = weight(i);
    const long double y = target(i);
    exact[0] += w;
    exact[1] += w * y;
    exact[2] += w * y * y;
  }
  double middle[4];
  sums(0, 0, middle);
  for (int lane = 0; lane < 3; ++lane) {
    EXPECT_NEAR(middle[lane], static_cast<double>(exact[lane]), 1e-15 * std::fabs(static_cast<double>(exact[lane])));
  }
  struct Unit {
    int a;
    int b;
  };
  for (const Unit u : {Unit{-498, 0}, Unit{0, -440}, Unit{-200, -200}, Unit{-300, -100}, Unit{400, 0},
                       Unit{0, 440}, Unit{-498, 490}, Unit{100, -130}}) {
    SCOPED_TRACE(testing::Message() << "2^" << u.a << ", 2^" << u.b);
    double out[4];
    const FixedScale s = sums(u.a, u.b, out);
    for (int lane = 0; lane < 3; ++lane) EXPECT_NE(s.lane_factor[lane], 0.0) << lane;
    EXPECT_EQ(out[0], std::ldexp(middle[0], u.a));
    EXPECT_EQ(out[1], std::ldexp(middle[1], u.a + u.b));
    EXPECT_EQ(out[2], std::ldexp(middle[2], u.a + 2 * u.b));
    EXPECT_GE(out[2], std::numeric_limits<double>::min());
    EXPECT_EQ(out[3], kRows);
  }
  // A target 2^-540 (about 1e-162) times smaller: its squares, about 1e-320,
  // keep a few bits alone.
  double small[4];
  const FixedScale s = sums(0, -540, small);
  EXPECT_EQ(s.lane_factor[2], 0.0);
  EXPECT_EQ(small[1], std::ldexp(middle[1], -540));
  EXPECT_LT(small[2], std::numeric_limits<double>::min());
  EXPECT_GT(std::fabs(std::ldexp(small[2], 1080) - middle[2]), 1e-6 * middle[2]);
}

// How far apart a model's weights may lie follows its row count: the
// lightest keeps at least 40 bits on the grid of the largest's scale (the
// grid 2^-(100 - bits of the rows) of the scale 2^20 of 1e6, so at least
// 2^-21 over 10^6 rows). Survey weights from 1e-4 to 1e6 fit up to 2^28
// rows; each kept weight is then within 2^-39 of itself.
TEST(FixedSum, TheLightestWeightKeepsFortyBits) {
  struct Case {
    std::int64_t rows;
    double smallest;
    bool fits;
  };
  const double edge = std::ldexp(1.0, -21);
  for (const Case& c : {Case{1000000, 1e-4, true}, Case{100000000, 1e-4, true},
                        Case{std::int64_t{1} << 28, 1e-4, false}, Case{1000000, edge, true},
                        Case{1000000, std::nextafter(edge, 0.0), false}, Case{3, 1e-11, true}, Case{3, 1e-12, false}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, smallest " << c.smallest);
    const gx::FixedScale s = gx::make_fixed_scale(true, 1e6, 0.0, c.rows);
    EXPECT_EQ(gx::fixed_weights_fit(s, c.smallest), c.fits);
    if (!c.fits) continue;
    const double kept = gx::fixed_value(s, gx::FixedLane::weight, gx::fixed_weight(s, c.smallest));
    EXPECT_LE(c.smallest - kept, std::ldexp(c.smallest, -39));
    EXPECT_LE(kept, c.smallest);
  }
}

// The grid's sum of many processes' numbers through their limbs (each
// process's limbs added as 64-bit integers, the two sums joined) is the
// plain 128-bit sum, bit for bit, not only within a double's rounding:
// low limbs of all ones that carry far into the high one, negative
// numbers, numbers near the top of a model's sums, and mixes of them.
TEST(FixedSum, LimbsSummedOverProcessesJoinToThePlainSum) {
  std::mt19937_64 gen(11);
  const FixedWord low_ones = (FixedWord{1} << gx::kFixedLimbBits) - 1;
  const auto random_below = [&](int bits) { return ((static_cast<FixedWord>(gen()) << 64) | gen()) >> (128 - bits); };
  struct Case {
    const char* what;
    int processes;
    std::function<FixedWord(int)> value;  // process p's number
  };
  const Case cases[] = {
      {"low limbs of all ones", 4096, [&](int) { return low_ones; }},
      {"large numbers with low limbs of all ones", 1000, [&](int) { return random_below(88) | low_ones; }},
      {"minus one", 1000, [&](int) { return FixedWord{0} - 1; }},
      {"either sign", 1000,
       [&](int) {
         const FixedWord v = random_below(1 + static_cast<int>(gen() % 88));
         return (gen() & 1) != 0 ? 0 - v : v;
       }},
      {"negative, the sum positive", 3, [&](int p) { return p == 0 ? FixedWord{1} << 90 : 0 - low_ones; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixedWord plain = 0;
    std::int64_t lo = 0, hi = 0;
    for (int p = 0; p < c.processes; ++p) {
      const FixedWord v = c.value(p);
      plain += v;
      FixedCell cell;
      gx::set_fixed(cell, v);
      gx::fixed_to_sum_limbs(&cell, 1);
      lo += static_cast<std::int64_t>(cell.lo);
      hi += static_cast<std::int64_t>(cell.hi);
    }
    FixedCell joined{static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)};
    gx::fixed_from_sum_limbs(&joined, 1);
    EXPECT_TRUE(gx::fixed_of(joined) == plain);
  }
}

}  // namespace
