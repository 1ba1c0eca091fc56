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
  static const std::vector<SumCase> all = {
#include "exact_sum_cases.inc"
  };
  return all;
}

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
  s.sub(std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.value(), -std::numeric_limits<double>::infinity());
  s.sub(-std::numeric_limits<double>::infinity());
  s.add(std::nan(""));
  EXPECT_TRUE(std::isnan(s.value()));
  s.sub(std::nan(""));
  s.add(2.5);
  EXPECT_EQ(s.value(), 2.5);
}

}  // namespace exact_sum_test
