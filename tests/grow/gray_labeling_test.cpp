// The Gray-code stepping of the exhaustive grouping: one label changes by
// one per call, every labeling is visited exactly once, and with the
// search's radix every partition of the rows into at most h groups occurs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grouping_support.h"
#include "grow/level_grouping.h"

namespace gx {
namespace {

using grouping_test::search_radix;

// Labelings kept in sets as strings of bytes (g++ 12 warns falsely on sets
// of byte vectors).
std::string key(const std::vector<std::uint8_t>& labels) {
  return std::string(labels.begin(), labels.end());
}

struct Walk {
  std::int64_t visited = 0;  // the first labeling included
  bool one_label_by_one = true;
  bool each_once = true;
  bool previous_reported = true;
  bool end_unchanged = true;
  std::set<std::string> seen;
};

Walk walk_all(std::vector<std::uint8_t> labels, const std::vector<std::uint8_t>& radix) {
  Walk w;
  std::uint8_t direction = 0;
  std::uint8_t previous = 0;
  w.seen.insert(key(labels));
  w.visited = 1;
  for (;;) {
    const std::vector<std::uint8_t> before = labels;
    const std::uint8_t direction_before = direction;
    const std::int32_t p = next_gray_labeling(labels, radix, direction, previous);
    if (p < 0) {
      w.end_unchanged = labels == before && direction == direction_before;
      break;
    }
    int changed = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] != before[i]) {
        ++changed;
        if (static_cast<std::int32_t>(i) != p || std::abs(labels[i] - before[i]) != 1) {
          w.one_label_by_one = false;
        }
      }
    }
    if (changed != 1) w.one_label_by_one = false;
    if (previous != before[static_cast<std::size_t>(p)]) w.previous_reported = false;
    if (!w.seen.insert(key(labels)).second) w.each_once = false;
    ++w.visited;
    if (w.visited > 200000) break;  // a broken stepper must not spin
  }
  return w;
}

TEST(GrayLabeling, VisitsEveryLabelingOnceOverRandomRadices) {
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> positions(1, 7);
  std::uniform_int_distribution<int> radix_value(1, 5);
  for (int trial = 0; trial < 300; ++trial) {
    const int m = positions(rng);
    std::vector<std::uint8_t> radix;
    std::int64_t product = 1;
    for (int i = 0; i < m; ++i) {
      radix.push_back(static_cast<std::uint8_t>(radix_value(rng)));
      product *= radix.back();
    }
    const Walk w = walk_all(std::vector<std::uint8_t>(static_cast<std::size_t>(m), 0), radix);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " m " << m);
    EXPECT_TRUE(w.one_label_by_one);
    EXPECT_TRUE(w.each_once);
    EXPECT_TRUE(w.previous_reported);
    EXPECT_TRUE(w.end_unchanged);
    EXPECT_EQ(w.visited, product);
    for (const auto& labels : w.seen) {
      for (int i = 0; i < m; ++i) ASSERT_LT(static_cast<std::uint8_t>(labels[i]), radix[i]);
    }
  }
}

TEST(GrayLabeling, NoPositionsOrAllRadixOneEndAtOnce) {
  std::vector<std::uint8_t> none;
  std::vector<std::uint8_t> radix_none;
  std::uint8_t direction = 0;
  std::uint8_t previous = 9;
  EXPECT_EQ(next_gray_labeling(none, radix_none, direction, previous), -1);
  std::vector<std::uint8_t> labels(4, 0);
  const std::vector<std::uint8_t> ones(4, 1);
  EXPECT_EQ(next_gray_labeling(labels, ones, direction, previous), -1);
  EXPECT_EQ(labels, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(direction, 0);
  EXPECT_EQ(previous, 9);
}

// Restricted growth strings of length n with at most h distinct values:
// one per partition of n items into at most h groups.
void restricted_growth(int n, int h, std::vector<std::uint8_t>& s, int max_used,
                       std::set<std::string>& out) {
  if (static_cast<int>(s.size()) == n) {
    out.insert(key(s));
    return;
  }
  for (int v = 0; v <= std::min(max_used + 1, h - 1); ++v) {
    s.push_back(static_cast<std::uint8_t>(v));
    restricted_growth(n, h, s, std::max(max_used, v), out);
    s.pop_back();
  }
}

// A labeling's partition written as a restricted growth string (groups
// renumbered by first occurrence).
std::vector<std::uint8_t> canonical(const std::vector<std::uint8_t>& labels) {
  std::map<std::uint8_t, std::uint8_t> rename;
  std::vector<std::uint8_t> out;
  for (std::uint8_t l : labels) {
    auto [it, fresh] = rename.try_emplace(l, static_cast<std::uint8_t>(rename.size()));
    (void)fresh;
    out.push_back(it->second);
  }
  return out;
}

TEST(GrayLabeling, SearchRadixCoversEveryPartition) {
  for (int n = 2; n <= 7; ++n) {
    for (int h = 2; h <= 5; ++h) {
      SCOPED_TRACE(testing::Message() << "n " << n << " h " << h);
      const std::vector<std::uint8_t> radix = search_radix(n, h);
      // The stepper walks n - 1 positions; the last row stays in group 0.
      const std::vector<std::uint8_t> positions(radix.begin(), radix.end() - 1);
      const Walk w = walk_all(std::vector<std::uint8_t>(positions.size(), 0), positions);
      std::int64_t product = 1;
      for (int k = 2; k <= n; ++k) product *= std::min(h, k);
      EXPECT_EQ(w.visited, product);
      std::set<std::string> partitions;
      for (const std::string& seen : w.seen) {
        std::vector<std::uint8_t> labels(seen.begin(), seen.end());
        labels.push_back(0);
        partitions.insert(key(canonical(labels)));
      }
      std::set<std::string> expected;
      std::vector<std::uint8_t> s;
      restricted_growth(n, std::min(h, n), s, -1, expected);
      EXPECT_EQ(partitions, expected);
    }
  }
  // Three levels with a limit of 3: six labelings.
  EXPECT_EQ(walk_all({0, 0}, {3, 2}).visited, 6);
}

}  // namespace
}  // namespace gx
