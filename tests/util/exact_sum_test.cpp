/*
 * Checks that gx::ExactSum gives the correctly rounded sum whatever the order of the values, the
 * values taken out again or the split into parts. The first two tests and the parts test run over
 * one shared table of value lists with known sums. Results are mostly compared bit by bit, so an
 * error in the last place fails. Infinities, NaN and sums beyond the range of a double are checked
 * with values written out in the tests.
 */
#include "frame/util/exact_sum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace exact_sum_test {

struct SumCase {
  std::vector<double> values;
  double sum;
};

// Values and their correctly rounded sum, from tools/exact_sum_fixture.py.
const std::vector<SumCase>& cases() {
  // Built on the first call and shared by the tests afterwards.
  static const std::vector<SumCase> all = {
#include "exact_sum_cases.inc"
  };
  return all;
}

// Comparing bits tells 0.0 from -0.0, which == does not.
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(ExactSum, ReadsTheCorrectlyRoundedSumOfItsValues) {
  for (const SumCase& c : cases()) {
    gx::ExactSum forward;
    gx::ExactSum backward;
    for (double v : c.values) forward.add(v);
    for (auto it = c.values.rbegin(); it != c.values.rend(); ++it) backward.add(*it);
    EXPECT_EQ(bits_of(forward.value()), bits_of(c.sum)) << c.values.size() << " values";
    EXPECT_EQ(bits_of(backward.value()), bits_of(c.sum));
  }
}

TEST(ExactSum, ValuesTakenOutLeaveNoTrace) {
  for (const SumCase& c : cases()) {
    gx::ExactSum s;
    for (double v : c.values) s.add(v);
    // The product may be rounded, but the loop below computes the same product again, so what is
    // taken out is exactly what was put in.
    for (double v : c.values) s.add(v * 0.375);
    for (double v : c.values) s.sub(v * 0.375);
    EXPECT_EQ(bits_of(s.value()), bits_of(c.sum));
    for (double v : c.values) s.sub(v);
    EXPECT_EQ(bits_of(s.value()), bits_of(0.0));
  }
}

TEST(ExactSum, NegativeSumsAndSpecialValues) {
  gx::ExactSum s;
  s.add(-0x1p-1074);
  EXPECT_EQ(s.value(), -0x1p-1074);
  s.add(-std::numeric_limits<double>::max());
  s.add(-std::numeric_limits<double>::max());
  EXPECT_EQ(s.value(), -std::numeric_limits<double>::infinity());  // beyond the doubles
  s.clear();
  s.add(std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.value(), std::numeric_limits<double>::infinity());
  s.add(-std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(s.value()));
  // Infinities can be taken out again: with the positive one gone, the NaN of the mixed pair turns
  // back into the negative infinity that is left.
  s.sub(std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.value(), -std::numeric_limits<double>::infinity());
  s.sub(-std::numeric_limits<double>::infinity());
  s.add(std::nan(""));
  EXPECT_TRUE(std::isnan(s.value()));
  s.sub(std::nan(""));
  s.add(2.5);
  EXPECT_EQ(s.value(), 2.5);
}

// The values dealt round-robin into 1, 2, 3 and 7 parts (as workers or
// processes hold them), each part's sum taken whole (add) and through its
// pieces summed as integers (as over a grid): the fixture's sum each time,
// negative parts and parts of values taken out again included.
TEST(ExactSum, PartsAddUpWholeAndThroughTheirPieces) {
  for (const SumCase& c : cases()) {
    for (std::size_t parts : {1u, 2u, 3u, 7u}) {
      std::vector<gx::ExactSum> part(parts);
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        part[i % parts].add(c.values[i]);
        // Each value's extra share goes into one part and out of another, so single parts may be
        // far from the sum while the total is unchanged. With three parts, value 0 touches parts
        // 0, 1 and 2.
        part[(i + 1) % parts].add(-0.75 * c.values[i]);
        part[(i + 2) % parts].sub(-0.75 * c.values[i]);
      }
      gx::ExactSum whole;
      std::vector<std::int64_t> pieces(gx::ExactSum::kPieces, 0);
      for (const gx::ExactSum& p : part) {
        whole.add(p);
        std::vector<std::int64_t> own(gx::ExactSum::kPieces);
        p.to_pieces(own.data());
        // Plain integer addition piece by piece; from_pieces must accept these totals although no
        // single sum produced them.
        for (std::int32_t k = 0; k < gx::ExactSum::kPieces; ++k) pieces[k] += own[k];
      }
      gx::ExactSum gathered;
      gathered.from_pieces(pieces.data());
      EXPECT_EQ(bits_of(whole.value()), bits_of(c.sum)) << c.values.size() << " values, " << parts << " parts";
      EXPECT_EQ(bits_of(gathered.value()), bits_of(c.sum)) << c.values.size() << " values, " << parts << " parts";
    }
  }
  gx::ExactSum up;
  gx::ExactSum lost;
  up.add(std::numeric_limits<double>::infinity());
  lost.add(std::nan(""));
  std::vector<std::int64_t> pieces(gx::ExactSum::kPieces), other(gx::ExactSum::kPieces);
  up.to_pieces(pieces.data());
  lost.to_pieces(other.data());
  // An infinity and a NaN must survive the integer addition too, and together read as NaN, as they
  // do through add below.
  for (std::int32_t k = 0; k < gx::ExactSum::kPieces; ++k) pieces[k] += other[k];
  gx::ExactSum gathered;
  gathered.from_pieces(pieces.data());
  EXPECT_TRUE(std::isnan(gathered.value()));
  up.add(lost);
  EXPECT_TRUE(std::isnan(up.value()));
}

}  // namespace exact_sum_test
