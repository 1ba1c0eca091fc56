// The split search at the root of the 14 weather rows of Quinlan (1986),
// "Induction of Decision Trees", Machine Learning 1: 81-106, Table 1, typed
// in below, against the figures the paper prints: the information gains
// of the four inputs at the root (outlook 0.246, temperature 0.029,
// humidity 0.151, windy 0.048 bits) and the gain ratio of outlook's
// three-way split (0.246 / 1.578 = 0.156). The paper works from entropies
// rounded to three digits and prints the gains cut to three digits
// (outlook's gain is 0.2467, humidity's 0.1518), so a value matches a
// printed one when it lies in [printed, printed + 0.001).
//
// Nominal inputs, at most three branches, exhaustive grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "data/model.h"
#include "data/score_code.h"
#include "grow/split_search.h"
#include "search_fixture.h"

namespace search_test {
namespace {

using gx::CRITERION_ENTROPY;
using gx::CRITERION_IGR;

// Table 1: outlook (sunny 0, overcast 1, rain 2), temperature (hot 0,
// mild 1, cool 2), humidity (high 0, normal 1), windy (false 0, true 1),
// class (N 0, P 1).
constexpr std::int32_t kInputs = 4;
struct WeatherRow {
  std::int32_t value[kInputs];
  std::int32_t play;
};
constexpr WeatherRow kRows[14] = {
    {{0, 0, 0, 0}, 0}, {{0, 0, 0, 1}, 0}, {{1, 0, 0, 0}, 1}, {{2, 1, 0, 0}, 1},
    {{2, 2, 1, 0}, 1}, {{2, 2, 1, 1}, 0}, {{1, 2, 1, 1}, 1}, {{0, 1, 0, 0}, 0},
    {{0, 2, 1, 0}, 1}, {{2, 1, 1, 0}, 1}, {{0, 1, 1, 1}, 1}, {{1, 1, 0, 1}, 1},
    {{1, 0, 1, 0}, 1}, {{2, 1, 0, 1}, 0},
};
constexpr std::int32_t kLevels[kInputs] = {3, 3, 2, 2};
// The paper's gains at the root, in bits.
constexpr double kPrintedGain[kInputs] = {0.246, 0.029, 0.151, 0.048};
constexpr double kPrintedOutlookGainRatio = 0.156;

// Class counts (N, P) of each level of an input.
std::vector<std::vector<double>> level_counts(std::int32_t input) {
  std::vector<std::vector<double>> counts(static_cast<std::size_t>(kLevels[input]),
                                          std::vector<double>(2, 0.0));
  for (const WeatherRow& r : kRows) {
    counts[static_cast<std::size_t>(r.value[input])][static_cast<std::size_t>(r.play)] += 1.0;
  }
  return counts;
}

double bits_of(const std::vector<double>& counts) {
  double w = 0.0;
  for (double c : counts) w += c;
  double h = 0.0;
  for (double c : counts) {
    if (c > 0.0) h -= c / w * std::log2(c / w);
  }
  return h;
}

// Gain and split information of a grouping of the input's levels (group
// of each level), from the textbook formulas.
struct Grouping {
  double gain = 0.0;
  double split_information = 0.0;
};
Grouping grouping_of(std::int32_t input, const std::vector<std::int32_t>& group) {
  const auto counts = level_counts(input);
  std::int32_t groups = 0;
  for (std::int32_t g : group) groups = std::max(groups, g + 1);
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(groups), std::vector<double>(2, 0.0));
  std::vector<double> all(2, 0.0);
  for (std::size_t l = 0; l < counts.size(); ++l) {
    for (std::size_t k = 0; k < 2; ++k) {
      rows[static_cast<std::size_t>(group[l])][k] += counts[l][k];
      all[k] += counts[l][k];
    }
  }
  const double n = all[0] + all[1];
  Grouping out;
  std::vector<double> sizes;
  double expected = 0.0;
  for (const auto& r : rows) {
    expected += (r[0] + r[1]) / n * bits_of(r);
    sizes.push_back(r[0] + r[1]);
  }
  out.gain = bits_of(all) - expected;
  out.split_information = bits_of(sizes);
  return out;
}

bool matches_print(double value, double printed) {
  return value >= printed && value < printed + 0.001;
}

// The root of one tree per criterion over the four inputs, searched.
class WeatherRoot : public ::testing::Test {
 protected:
  WeatherRoot()
      : m_({class_input(kLevels[0] + 1), class_input(kLevels[1] + 1), class_input(kLevels[2] + 1),
            class_input(kLevels[3] + 1)},
           2, 5, {CRITERION_ENTROPY, CRITERION_IGR}) {
    m_.params().max_branches = 3;
    m_.params().search_method = gx::SEARCH_EXHAUSTIVE;
    m_.params().min_branch_weight = 1.0;
    m_.prepare();
    for (std::int32_t slot = 0; slot < 2; ++slot) {
      for (std::int32_t p = 0; p < kInputs; ++p) {
        const auto counts = level_counts(p);
        for (std::size_t l = 0; l < counts.size(); ++l) {
          m_.set_counts(slot, p, 0, static_cast<std::int64_t>(l), counts[l]);
        }
      }
    }
    m_.run();
  }

  // The branches of the input's levels in the chosen split of the slot.
  std::vector<std::uint8_t> branches(std::int32_t slot, std::int32_t input) {
    std::vector<std::uint8_t> map = m_.level_map(slot, input);
    map.resize(static_cast<std::size_t>(kLevels[input]));
    return map;
  }

  SearchModel m_;
};

TEST_F(WeatherRoot, TableOneHasNinePlayAndFiveDontPlayRows) {
  double play = 0.0;
  for (const WeatherRow& r : kRows) play += r.play;
  EXPECT_EQ(play, 9.0);
  // I(9, 5) = 0.940 bits, as the paper computes it.
  EXPECT_NEAR(bits_of({5.0, 9.0}), 0.940, 0.0005);
}

TEST_F(WeatherRoot, EntropyWorthsAreThePrintedGains) {
  for (std::int32_t p = 0; p < kInputs; ++p) {
    SCOPED_TRACE(testing::Message() << "input " << p);
    const double worth = m_.best(0, p);
    ASSERT_FALSE(no_split(worth));
    // Every level in a branch of its own: the paper's split on the input.
    const std::vector<std::uint8_t> map = branches(0, p);
    EXPECT_EQ(std::set<std::uint8_t>(map.begin(), map.end()).size(),
              static_cast<std::size_t>(kLevels[p]));
    std::vector<std::int32_t> own(static_cast<std::size_t>(kLevels[p]));
    for (std::int32_t l = 0; l < kLevels[p]; ++l) own[static_cast<std::size_t>(l)] = l;
    EXPECT_NEAR(worth, grouping_of(p, own).gain, 1e-12);
    EXPECT_TRUE(matches_print(worth, kPrintedGain[p])) << worth << " against " << kPrintedGain[p];
  }
  // Outlook has the highest gain and is the paper's root.
  for (std::int32_t p = 1; p < kInputs; ++p) EXPECT_GT(m_.best(0, 0), m_.best(0, p));
}

TEST_F(WeatherRoot, OutlookThreeWayGainRatioIsThePrintedOne) {
  // The three-way split's table scored by the search's IGR: the paper's
  // 0.246 / 1.578.
  const auto counts = level_counts(0);
  std::vector<double> table;
  for (const auto& row : counts) table.insert(table.end(), row.begin(), row.end());
  gx::BranchScoring s;
  s.criterion = CRITERION_IGR;
  s.cells = 2;
  s.branches = 3;
  s.weight = 14.0;
  std::vector<double> scratch(4);
  std::vector<std::int32_t> levels(4);
  std::vector<double> means(4);
  const double ratio = gx::score_branch_table(s, table.data(), scratch.data(), levels.data(), means.data());
  const Grouping own = grouping_of(0, {0, 1, 2});
  EXPECT_NEAR(ratio, own.gain / own.split_information, 1e-12);
  EXPECT_NEAR(own.split_information, 1.578, 0.001);  // 1.5774
  EXPECT_TRUE(matches_print(ratio, kPrintedOutlookGainRatio)) << ratio;
}

TEST_F(WeatherRoot, IgrValuesAreTheRatiosOfTheEntropyGroupings) {
  // Under IGR the levels are grouped by their entropy, as under Entropy,
  // and the grouping's gain is divided by its split information: outlook
  // keeps its three-way split and the paper's gain ratio, not the two-way
  // grouping of the best ratio (overcast against sunny and rain,
  // 0.226 / 0.863 = 0.262).
  for (std::int32_t p = 0; p < kInputs; ++p) {
    SCOPED_TRACE(testing::Message() << "input " << p);
    EXPECT_EQ(branches(1, p), branches(0, p));
    std::vector<std::int32_t> own(static_cast<std::size_t>(kLevels[p]));
    for (std::int32_t l = 0; l < kLevels[p]; ++l) own[static_cast<std::size_t>(l)] = l;
    const Grouping g = grouping_of(p, own);
    EXPECT_NEAR(m_.best(1, p), g.gain / g.split_information, 1e-12);
  }
  EXPECT_TRUE(matches_print(m_.best(1, 0), kPrintedOutlookGainRatio)) << m_.best(1, 0);
  const Grouping two = grouping_of(0, {0, 1, 0});
  EXPECT_GT(two.gain / two.split_information, m_.best(1, 0) + 0.1);
}

}  // namespace
}  // namespace search_test
