// The split search over node tables made by hand: the dealing of work
// items, which items are searched, the modes of a model, the rows and the
// missing values, the methods, and the split values against formulas
// written out here.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "data/binning.h"
#include "data/score_code.h"
#include "frame/util/sort.h"
#include "grow/level_grouping.h"
#include "grow/ordered_search.h"
#include "grow/split_search.h"
#include "grow/split_tests.h"
#include "search_fixture.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace search_test {
namespace {

using gx::CRITERION_CHAID;
using gx::CRITERION_CHI_SQUARE;
using gx::CRITERION_ENTROPY;
using gx::CRITERION_F_TEST;
using gx::CRITERION_FAST_CHAID;
using gx::CRITERION_GINI;
using gx::CRITERION_IGR;
using gx::CRITERION_SIR;
using gx::CRITERION_VARIANCE;
using gx::kMissing;


double log2(double x) { return std::log(x) / std::log(2.0); }

// ---- textbook formulas over branch tables of level counts ----

using Table = std::vector<std::vector<double>>;

double row_total(const std::vector<double>& r) {
  double s = 0.0;
  for (double v : r) s += v;
  return s;
}
std::vector<double> column_totals(const Table& t) {
  std::vector<double> n(t[0].size(), 0.0);
  for (const auto& r : t) {
    for (std::size_t k = 0; k < r.size(); ++k) n[k] += r[k];
  }
  return n;
}
double gini_of(const std::vector<double>& counts) {
  const double w = row_total(counts);
  double s = 1.0;
  for (double c : counts) s -= (c / w) * (c / w);
  return s;
}
double entropy_of(const std::vector<double>& counts) {
  const double w = row_total(counts);
  double h = 0.0;
  for (double c : counts) {
    if (c > 0) h -= (c / w) * log2(c / w);
  }
  return h;
}
double gini_decrease(const Table& t) {
  const std::vector<double> n = column_totals(t);
  const double w = row_total(n);
  double gc = 0.0;
  for (const auto& r : t) gc += row_total(r) / w * gini_of(r);
  return gini_of(n) - gc;
}
double information_gain(const Table& t) {
  const std::vector<double> n = column_totals(t);
  const double w = row_total(n);
  double hc = 0.0;
  for (const auto& r : t) hc += row_total(r) / w * entropy_of(r);
  return entropy_of(n) - hc;
}
double split_information(const Table& t) {
  std::vector<double> weights;
  for (const auto& r : t) weights.push_back(row_total(r));
  return entropy_of(weights);
}
std::vector<double> flat(const Table& t) {
  std::vector<double> f;
  for (const auto& r : t) f.insert(f.end(), r.begin(), r.end());
  return f;
}

// Moment rows of weighted values per branch.
struct Values {
  std::vector<double> y, w;
};
std::vector<double> moments(const Values& v) {
  double a = 0, b = 0, c = 0;
  for (std::size_t i = 0; i < v.y.size(); ++i) {
    a += v.w[i];
    b += v.w[i] * v.y[i];
    c += v.w[i] * v.y[i] * v.y[i];
  }
  return {a, b, c, static_cast<double>(v.y.size())};
}
double weighted_variance(const Values& v) {
  double w = 0, mean = 0, ss = 0;
  for (std::size_t i = 0; i < v.y.size(); ++i) {
    w += v.w[i];
    mean += v.w[i] * v.y[i];
  }
  mean /= w;
  for (std::size_t i = 0; i < v.y.size(); ++i) ss += v.w[i] * (v.y[i] - mean) * (v.y[i] - mean);
  return ss / w;
}

// ---- dealing ----

// Three workers, slots of 2 and 3 children over 4 positions: worker 1
// takes items 1, 4, 7, 10, 13, 16, 19, counted slot by slot, position by
// position, child by child; the done slot 0 still advances the count.
TEST(SplitSearchDealing, ItemsByCounterModuloWorkers) {
  SearchModel m({class_input(3), class_input(3), class_input(3), class_input(3)}, 2, 5,
                {CRITERION_GINI, CRITERION_GINI});
  m.params().max_branches = 3;
  m.use_node(0, SearchModel::split_nominal(m.root(0), 3, 2, {0, 1, 1}));
  m.use_node(1, SearchModel::split_nominal(m.root(1), 3, 3, {0, 1, 2}));
  m.prepare(3);
  m.done()[0] = 1;
  m.run_worker(1);
  const std::set<std::int64_t> mine[2] = {{1, 4, 7}, {10 - 8, 13 - 8, 16 - 8, 19 - 8}};
  for (std::int32_t s = 0; s < 2; ++s) {
    const std::vector<double>& best = m.best_array(s);
    const std::int64_t items = 4 * m.child_counts()[static_cast<std::size_t>(s)];
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(best.size()); ++x) {
      SCOPED_TRACE(testing::Message() << "slot " << s << " x " << x);
      if (mine[s].count(x) != 0) {
        EXPECT_TRUE(no_split(best[static_cast<std::size_t>(x)]));  // searched; no weight
      } else {
        EXPECT_EQ(best[static_cast<std::size_t>(x)], SearchModel::kSentinel);
      }
      if (x >= items) {
        EXPECT_EQ(best[static_cast<std::size_t>(x)], SearchModel::kSentinel);
      }
    }
  }
}

// Random integer weights into every entry of every slot.
void fill_random(SearchModel& m, std::uint32_t seed, double empty_share = 0.2) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::int32_t s = 0; s < m.model().tree_count; ++s) {
    const std::int32_t o = m.child_counts()[static_cast<std::size_t>(s)];
    for (std::int64_t p = 0; p < m.positions(); ++p) {
      const std::int64_t L = m.level_rows(m.input_at(s, p));
      for (std::int32_t c = 0; c < o; ++c) {
        for (std::int64_t l = 0; l < L; ++l) {
          if (unit(gen) < empty_share) continue;
          if (m.interval_target()) {
            const auto rows = static_cast<std::int32_t>(gen() % 4);
            for (std::int32_t r = 0; r < rows; ++r) {
              m.add_value(s, p, c, l, static_cast<double>(gen() % 41) / 4.0 - 3.0,
                          static_cast<double>(1 + gen() % 3));
            }
          } else {
            for (std::int32_t k = 0; k < m.cells(); ++k) {
              m.cell(s, p, c, l, k) = static_cast<double>(gen() % 6);
            }
          }
        }
      }
    }
  }
}

// A class-target model of two slots over four inputs of every kind: slot
// 0 the root leaf, slot 1 a three-way split on the nominal input.
std::unique_ptr<SearchModel> mixed_model(std::vector<std::uint32_t> criteria, std::int32_t target) {
  auto m = std::make_unique<SearchModel>(
      std::vector<InputDef>{class_input(6), interval_input(-2.0, 5.0), class_input(5, true),
                            class_input(4)},
      target, 9, std::move(criteria));
  m->params().max_branches = 4;
  m->use_node(1, SearchModel::split_nominal(m->root(1), 0, 3, {0, 1, 2, 0, 1, 2}));
  return m;
}

// Every item is searched by exactly one worker, for 1 to 5 workers.
TEST(SplitSearchDealing, EveryItemOnce) {
  for (std::int32_t workers = 1; workers <= 5; ++workers) {
    SCOPED_TRACE(workers);
    auto m = mixed_model({CRITERION_GINI, CRITERION_CHI_SQUARE}, 3);
    m->prepare(workers);
    fill_random(*m, 7);
    std::vector<std::vector<int>> searched(2);
    for (std::int32_t s = 0; s < 2; ++s) searched[static_cast<std::size_t>(s)].assign(m->best_array(s).size(), 0);
    for (std::int32_t w = 0; w < workers; ++w) {
      m->reset_results();
      m->run_worker(w);
      for (std::int32_t s = 0; s < 2; ++s) {
        const auto& best = m->best_array(s);
        for (std::size_t x = 0; x < best.size(); ++x) {
          searched[static_cast<std::size_t>(s)][x] += best[x] != SearchModel::kSentinel ? 1 : 0;
        }
      }
    }
    for (std::int32_t s = 0; s < 2; ++s) {
      const std::int64_t items = m->positions() * m->child_counts()[static_cast<std::size_t>(s)];
      for (std::size_t x = 0; x < searched[static_cast<std::size_t>(s)].size(); ++x) {
        EXPECT_EQ(searched[static_cast<std::size_t>(s)][x], static_cast<std::int64_t>(x) < items ? 1 : 0)
            << "slot " << s << " x " << x;
      }
    }
  }
}

// The results of every item, bit for bit.
struct Snapshot {
  std::vector<std::uint64_t> values;
  std::vector<std::vector<std::uint8_t>> candidates;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(SearchModel& m) {
  Snapshot out;
  for (std::int32_t s = 0; s < m.model().tree_count; ++s) {
    const std::int32_t o = m.child_counts()[static_cast<std::size_t>(s)];
    for (std::int64_t p = 0; p < m.positions(); ++p) {
      for (std::int32_t c = 0; c < o; ++c) {
        const double v = m.best(s, p, c);
        out.values.push_back(std::bit_cast<std::uint64_t>(v));
        if (no_split(v)) continue;
        const gx::SplitCandidate& cand = m.candidate(s, p, c);
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(cand.kind), cand.last_branch,
                                           cand.missing_branch};
        const auto* values = static_cast<const std::uint8_t*>(cand.values);
        const std::size_t value_bytes = static_cast<std::size_t>(cand.value_count) *
                                        (cand.kind == gx::SPLIT_INTERVAL ? sizeof(double) : 1);
        bytes.insert(bytes.end(), values, values + value_bytes);
        const auto* sums = reinterpret_cast<const std::uint8_t*>(cand.branch_sums);
        bytes.insert(bytes.end(), sums,
                     sums + (cand.last_branch + 1) * static_cast<std::size_t>(m.cells()) * sizeof(double));
        out.candidates.push_back(bytes);
      }
    }
  }
  return out;
}

TEST(SplitSearchDealing, BitIdenticalForOneThreeAndEightWorkers) {
  for (const std::int32_t target : {3, -1}) {
    SCOPED_TRACE(target);
    const std::vector<std::uint32_t> criteria =
        target < 0 ? std::vector<std::uint32_t>{CRITERION_VARIANCE, CRITERION_F_TEST}
                   : std::vector<std::uint32_t>{CRITERION_GINI, CRITERION_ENTROPY, CRITERION_CHAID};
    std::vector<Snapshot> runs;
    for (const std::int32_t workers : {1, 3, 8}) {
      auto m = mixed_model(criteria, target);
      m->prepare(workers);
      fill_random(*m, 11);
      m->run();
      runs.push_back(snapshot(*m));
    }
    std::int64_t splits = 0;
    for (const std::uint64_t v : runs[0].values) splits += gx::is_missing(std::bit_cast<double>(v)) ? 0 : 1;
    EXPECT_GT(splits, 10);
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
  }
}

// ---- which items are searched ----

// A small class model: input 0 nominal (3 levels), input 1 interval over
// [0, 4] in 4 bins, every level and bin of every child holding a clear
// signal, so that every searched item has a split.
std::unique_ptr<SearchModel> signal_model(std::uint32_t criterion = CRITERION_GINI) {
  auto m = std::make_unique<SearchModel>(
      std::vector<InputDef>{class_input(4), interval_input(0.0, 4.0)}, 2, 5,
      std::vector<std::uint32_t>{criterion});
  return m;
}
void fill_signal(SearchModel& m, std::int32_t slot = 0) {
  const std::int32_t o = m.child_counts()[static_cast<std::size_t>(slot)];
  for (std::int32_t c = 0; c < o; ++c) {
    for (std::int64_t l = 0; l < 3; ++l) m.set_counts(slot, 0, c, l, {l == 1 ? 1.0 : 9.0, l == 1 ? 9.0 : 1.0});
    for (std::int64_t l = 0; l < 4; ++l) m.set_counts(slot, 1, c, l, {l < 2 ? 8.0 : 2.0, l < 2 ? 2.0 : 8.0});
  }
}

TEST(SplitSearchEligibility, DepthDoneAndUnusable) {
  struct Case {
    const char* what;
    std::int32_t max_depth;
    bool split;  // the slot's node is a split of the root (depth 0)
    bool done;
    std::int32_t unusable;  // input, or -1
    bool searched[2];
  };
  const Case cases[] = {
      {"root leaf, no limit", -1, false, false, -1, {true, true}},
      {"root leaf, depth limit 0", 0, false, false, -1, {true, true}},
      {"children at the depth limit", 1, true, false, -1, {false, false}},
      {"children below the limit", 2, true, false, -1, {true, true}},
      {"done tree", -1, false, true, -1, {false, false}},
      {"unusable interval input", -1, false, false, 1, {true, false}},
      {"unusable class input", -1, true, false, 0, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = signal_model();
    m->params().max_depth = c.max_depth;
    if (c.split) m->use_node(0, SearchModel::split_nominal(m->root(0), 5, 2, {0, 1}));
    m->prepare();
    if (c.unusable >= 0) m->set_unusable(c.unusable);
    m->done()[0] = c.done ? 1 : 0;
    fill_signal(*m);
    m->run();
    for (std::int32_t p = 0; p < 2; ++p) {
      for (std::int32_t child = 0; child < m->child_counts()[0]; ++child) {
        EXPECT_EQ(!no_split(m->best(0, p, child)), c.searched[p]) << "input " << p << " child " << child;
        EXPECT_NE(m->best(0, p, child), SearchModel::kSentinel);
      }
    }
  }
}

// One tree per input, a search range that starts past 0, and the option
// bit that makes the F test count observations.
TEST(SplitSearchModes, PerInputTreesMatchTheSharedTree) {
  const std::vector<InputDef> inputs = {class_input(5), interval_input(1.0, 3.0), class_input(4, true)};
  SearchModel shared(inputs, 2, 6, {CRITERION_GINI, CRITERION_ENTROPY});
  SearchModel per_input(inputs, 2, 6, {CRITERION_GINI, CRITERION_ENTROPY}, true);
  ASSERT_EQ(per_input.model().tree_count, 6);
  shared.prepare();
  per_input.prepare();
  fill_random(shared, 3, 0.0);
  // Slot s of the per-input model holds the input s / 2 of criterion s % 2.
  for (std::int32_t s = 0; s < 6; ++s) {
    const std::int32_t input = s / 2;
    for (std::int64_t l = 0; l < shared.level_rows(input); ++l) {
      for (std::int32_t k = 0; k < 2; ++k) {
        per_input.cell(s, 0, 0, l, k) = shared.cell(s % 2, input, 0, l, k);
      }
    }
  }
  shared.run();
  per_input.run();
  for (std::int32_t s = 0; s < 6; ++s) {
    SCOPED_TRACE(s);
    const double want = shared.best(s % 2, s / 2, 0);
    ASSERT_FALSE(no_split(want));
    EXPECT_EQ(per_input.best(s, 0, 0), want);
    EXPECT_EQ(per_input.candidate(s).input, s / 2);
    EXPECT_EQ(per_input.candidate(s).last_branch, shared.candidate(s % 2, s / 2, 0).last_branch);
  }
}

TEST(SplitSearchModes, SearchRangePastZero) {
  auto full = mixed_model({CRITERION_GINI, CRITERION_GINI}, 3);
  auto part = mixed_model({CRITERION_GINI, CRITERION_GINI}, 3);
  for (auto* m : {full.get(), part.get()}) {
    m->prepare(3);
    fill_random(*m, 5, 0.0);
  }
  part->range(0, 0) = 2;
  part->range(0, 1) = 4;
  full->run();
  part->run();
  for (std::int64_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    if (p < 2) {
      EXPECT_EQ(part->best(0, p, 0), SearchModel::kSentinel);
    } else {
      EXPECT_FALSE(no_split(full->best(0, p, 0)));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(part->best(0, p, 0)),
                std::bit_cast<std::uint64_t>(full->best(0, p, 0)));
    }
  }
  // Slot 1 (three children): the absolute position gives x = p x 3 + c.
  part->range(1, 0) = 3;
  part->range(1, 1) = 4;
  part->reset_results();
  part->run();
  for (std::int32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(part->best(1, 3, c)),
              std::bit_cast<std::uint64_t>(full->best(1, 3, c)));
  }
  for (std::int64_t x = 0; x < 9; ++x) EXPECT_EQ(part->best_array(1)[static_cast<std::size_t>(x)], SearchModel::kSentinel);
}

TEST(SplitSearchModes, FTestCountsObservationsByOptionBit8) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted);
    SearchModel m({class_input(4)}, -1, 5, {CRITERION_F_TEST});
    m.prepare();
    m.instance().params.options = counted ? (1ull << 8) : 0;
    m.params().bonferroni = 1;
    // Weights 3 per row, so that counts and weights differ.
    for (int r = 0; r < 4; ++r) {
      m.add_value(0, 0, 0, 0, 1.0 + r, 3.0);
      m.add_value(0, 0, 0, 1, 2.0 + 0.5 * r, 3.0);
      m.add_value(0, 0, 0, 2, 6.0 + r, 3.0);
    }
    m.run();
    const gx::SplitCandidate& c = m.candidate(0);
    ASSERT_FALSE(no_split(m.best(0)));
    const std::int32_t B = c.last_branch + 1;
    std::vector<double> scratch(4);
    const double want = gx::ftest_log_p(c.branch_sums, 4, B, scratch.data(),
                                        {1, 3, 1, static_cast<std::uint8_t>(c.missing_branch < B ? 1 : 0)},
                                        counted ? 1 : 0);
    EXPECT_EQ(m.best(0), want);
    const double other = gx::ftest_log_p(c.branch_sums, 4, B, scratch.data(),
                                         {1, 3, 1, 1}, counted ? 0 : 1);
    EXPECT_NE(m.best(0), other);
  }
}

// ---- interval inputs: cut points on bin edges ----

// The search's cut point is the lower edge of the bin that opens the upper
// branch; a split at it gives each child exactly the bins of its branch.
TEST(SplitSearchBins, CutsAreBinEdgesAndChildrenKeepTheirBins) {
  struct Case {
    double lo, hi;
    std::int32_t host_bins;
  };
  const Case cases[] = {{0.0, 0.7, 4}, {0.0, 0.1, 10}, {-3.3, 17.9, 7}, {0.1, 0.3, 40}};
  for (const Case& c : cases) {
    const std::int32_t B = c.host_bins + 1;
    for (std::int64_t k = 1; k + 2 <= B; ++k) {
      SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << B << " k " << k);
      SearchModel m({interval_input(c.lo, c.hi)}, 2, B, {CRITERION_GINI});
      m.prepare();
      for (std::int64_t bin = 0; bin + 1 < B; ++bin) m.set_counts(0, 0, 0, bin, {bin < k ? 5.0 : 0.0, bin < k ? 0.0 : 5.0});
      m.run();
      ASSERT_FALSE(no_split(m.best(0)));
      const double edge = gx::bin_lower_edge(k, c.lo, c.hi, static_cast<std::uint32_t>(B));
      ASSERT_EQ(m.cuts(0), std::vector<double>{edge});
      // The next pass: the children of that split.
      gx::TreeNode* node = SearchModel::split_interval(m.root(0), 0, m.cuts(0), false);
      for (std::int32_t child = 0; child < 2; ++child) {
        std::int32_t first = 0, end = B - 1;
        gx::ancestor_bin_range(node->children[child], first, end, c.lo, c.hi, 0, 0);
        EXPECT_EQ(first, child == 0 ? 0 : k);
        EXPECT_EQ(end, child == 0 ? k : B - 1);
      }
    }
  }
  // Ten bins over [0, 0.1]: 0.01 has bin 0 and now stays below the cut.
  SearchModel m({interval_input(0.0, 0.1)}, 2, 11, {CRITERION_GINI});
  m.prepare();
  for (std::int64_t bin = 0; bin < 10; ++bin) m.set_counts(0, 0, 0, bin, {bin < 1 ? 5.0 : 0.0, bin < 1 ? 0.0 : 5.0});
  m.run();
  gx::TreeNode* node = SearchModel::split_interval(m.root(0), 0, m.cuts(0), false);
  EXPECT_EQ(gx::child_for_interval(node, 0.01, -1)->child_index, 0);
}

// ---- rows and missing values ----

// A nominal level lighter than the least level count joins the missing
// values and leaves the Bonferroni count; an ordinal one stays a row.
TEST(SplitSearchRows, LightLevelsAndTheTestsArguments) {
  for (const bool ordinal : {false, true}) {
    for (const std::uint32_t criterion : {CRITERION_CHI_SQUARE, CRITERION_FAST_CHAID, CRITERION_CHAID}) {
      SCOPED_TRACE(testing::Message() << "ordinal " << ordinal << " criterion " << criterion);
      SearchModel m({class_input(6, ordinal)}, 2, 5, {criterion});
      m.params().min_level_count = 2.0;
      m.params().bonferroni = 1;
      m.prepare();
      m.set_counts(0, 0, 0, 0, {10, 0});
      m.set_counts(0, 0, 0, 1, {0, 10});
      m.set_counts(0, 0, 0, 2, {9, 1});
      m.set_counts(0, 0, 0, 3, {1, 0.5});  // 1.5: light
      m.set_counts(0, 0, 0, 4, {1, 9});
      m.set_counts(0, 0, 0, 5, {3, 3});  // missing values
      m.run();
      ASSERT_FALSE(no_split(m.best(0)));
      const gx::SplitCandidate& c = m.candidate(0);
      const std::int32_t B = c.last_branch + 1;
      const std::vector<std::uint8_t> map = m.level_map(0);
      ASSERT_EQ(map.size(), 6u);
      EXPECT_EQ(map[5], c.missing_branch);
      const bool joined = c.missing_branch < B;
      EXPECT_TRUE(joined);  // policy 2
      if (ordinal) {
        // Level 3 is a row like the others: its branch lies between those of levels 2 and 4.
        EXPECT_LE(map[2], map[3]);
        EXPECT_LE(map[3], map[4]);
      } else {
        EXPECT_EQ(map[3], c.missing_branch);
      }
      std::vector<double> scratch(2);
      const gx::BonferroniArgs args{1, ordinal ? 5 : 4, static_cast<std::uint8_t>(ordinal ? 0 : 1), 1};
      EXPECT_EQ(m.best(0), gx::chisq_log_p(c.branch_sums, 2, B, scratch.data(), args));
      // The branch table holds every present row and the missing values once.
      const std::vector<double> all = column_totals(
          [&] { Table t; for (std::int32_t b = 0; b < B; ++b) t.push_back(m.branch(0, 0, 0, b)); return t; }());
      EXPECT_EQ(all, (std::vector<double>{24, 23.5}));
    }
  }
}

// A level without rows at the node: CHAID's merging never merges it (no
// test compares an empty row), so kept it would stay a branch of its own,
// too light to be taken, and the input would never split the node. It goes
// with the missing values instead, as a light level does, and still counts
// among the levels of the Bonferroni adjustment. Exhaustive search (chi-
// square) keeps it as a row.
TEST(SplitSearchRows, AnEmptyLevelGoesWithTheMissingValuesUnderChaid) {
  for (const std::uint32_t criterion : {CRITERION_CHAID, CRITERION_CHI_SQUARE}) {
    SCOPED_TRACE(criterion);
    SearchModel m({class_input(6)}, 2, 5, {criterion});
    m.params().bonferroni = 1;
    m.params().max_branches = 2;
    m.prepare();
    m.set_counts(0, 0, 0, 0, {10, 1});
    m.set_counts(0, 0, 0, 1, {9, 2});
    m.set_counts(0, 0, 0, 2, {1, 12});
    m.set_counts(0, 0, 0, 3, {2, 10});
    m.set_counts(0, 0, 0, 4, {0, 0});  // no rows here
    m.set_counts(0, 0, 0, 5, {0, 0});  // no missing values
    m.run();
    ASSERT_FALSE(no_split(m.best(0)));
    const gx::SplitCandidate& c = m.candidate(0);
    const std::int32_t B = c.last_branch + 1;
    const std::vector<std::uint8_t> map = m.level_map(0);
    EXPECT_EQ(map[0], map[1]);
    EXPECT_EQ(map[2], map[3]);
    EXPECT_NE(map[0], map[2]);
    if (criterion == CRITERION_CHAID) {
      EXPECT_EQ(map[4], c.missing_branch);
    }
    std::vector<double> scratch(2);
    const std::uint8_t joined = c.missing_branch < B ? 1 : 0;
    const gx::BonferroniArgs args{1, 5, 1, joined};
    EXPECT_EQ(m.best(0), gx::chisq_log_p(c.branch_sums, 2, B, scratch.data(), args));
  }
}

// Policy 1 with missing values and two branches: no value split is tried;
// the split is the present values against the missing values.
TEST(SplitSearchRows, PolicyOneWithTwoBranchesSplitsPresentFromMissing) {
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(interval);
    SearchModel m({interval ? interval_input(0.0, 3.0) : class_input(4)}, 2, 4, {CRITERION_GINI});
    m.params().missing_policy = 1;
    m.prepare();
    m.set_counts(0, 0, 0, 0, {5, 1});
    m.set_counts(0, 0, 0, 1, {1, 5});
    m.set_counts(0, 0, 0, 2, {3, 3});
    m.set_counts(0, 0, 0, 3, {4, 0});  // missing
    m.run();
    ASSERT_FALSE(no_split(m.best(0)));
    const gx::SplitCandidate& c = m.candidate(0);
    EXPECT_EQ(c.last_branch, 1);
    EXPECT_EQ(c.missing_branch, 1);
    if (interval) {
      EXPECT_EQ(c.kind, gx::SPLIT_INTERVAL);
      EXPECT_EQ(c.value_count, 0);
    } else {
      EXPECT_EQ(m.level_map(0), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    }
    EXPECT_EQ(m.branch(0, 0, 0, 0), (std::vector<double>{9, 9}));
    EXPECT_EQ(m.branch(0, 0, 0, 1), (std::vector<double>{4, 0}));
    EXPECT_NEAR(m.best(0), gini_decrease({{9, 9}, {4, 0}}), 1e-15);
  }
}

// last_branch: v when the missing values join a branch, v + 1 when they
// take one of their own.
TEST(SplitSearchRows, LastBranchCountsTheMissingBranch) {
  for (const std::int32_t policy : {2, 1}) {
    SCOPED_TRACE(policy);
    SearchModel m({class_input(4)}, 2, 4, {CRITERION_GINI});
    m.params().missing_policy = policy;
    // Two value branches either way: policy 1 keeps one of three for the
    // missing values.
    m.params().max_branches = policy == 1 ? 3 : 2;
    m.prepare();
    m.set_counts(0, 0, 0, 0, {9, 1});
    m.set_counts(0, 0, 0, 1, {1, 9});
    m.set_counts(0, 0, 0, 2, {8, 2});
    m.set_counts(0, 0, 0, 3, {2, 2});
    m.run();
    ASSERT_FALSE(no_split(m.best(0)));
    const gx::SplitCandidate& c = m.candidate(0);
    const std::vector<std::uint8_t> map = m.level_map(0);
    const std::int32_t v = *std::max_element(map.begin(), map.begin() + 3);  // value groups less one
    EXPECT_EQ(v, 1);
    EXPECT_EQ(c.last_branch, policy == 1 ? v + 1 : v);
    EXPECT_EQ(map[3], c.missing_branch);
    // Policy 2: the heavier branch, the one of levels 0 and 2.
    EXPECT_EQ(c.missing_branch, policy == 1 ? v + 1 : map[0]);
  }
}

// Interval target below the least impurity: no split; under policy 1 with
// missing values and three branches or more, the missing-only split.
TEST(SplitSearchRows, ImpurityGateOfAnIntervalTarget) {
  struct Case {
    const char* what;
    std::int32_t policy, max_branches;
    bool missing_rows;
    double spread;  // of the present values
    bool split;
    std::int32_t value_count;
  };
  const Case cases[] = {
      {"constant target", 2, 3, true, 0.0, false, 0},
      {"constant target, policy 1, three branches", 1, 3, true, 0.0, true, 0},
      {"constant target, policy 1, two branches", 1, 2, true, 0.0, false, 0},
      {"constant target, policy 1, no missing values", 1, 3, false, 0.0, false, 0},
      {"varied target", 2, 3, true, 2.0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchModel m({interval_input(0.0, 3.0)}, -1, 4, {CRITERION_VARIANCE});
    m.params().missing_policy = c.policy;
    m.params().max_branches = c.max_branches;
    m.params().min_impurity = 0.5;
    m.prepare();
    for (std::int64_t bin = 0; bin < 3; ++bin) {
      m.add_value(0, 0, 0, bin, 1.0 + (bin == 2 ? c.spread : 0.0), 4.0);
    }
    if (c.missing_rows) m.add_value(0, 0, 0, 3, 9.0, 2.0);
    m.run();
    EXPECT_EQ(!no_split(m.best(0)), c.split);
    if (c.split) {
      EXPECT_EQ(m.candidate(0).value_count, c.value_count);
    }
  }
}

// A numbered-level target under score code 5 groups moment rows with
// y = the level index: here the best cut by the target's spread differs
// from the best cut by its level counts.
TEST(SplitSearchRows, NumberedLevelsGroupMomentRows) {
  const std::vector<std::vector<double>> weights = {{10, 0, 0}, {0, 0, 10}, {5, 0, 5}, {0, 10, 0}};
  std::vector<double> moment_rows, count_rows;
  for (std::size_t l = 0; l < weights.size(); ++l) {
    const auto& w = weights[l];
    moment_rows.insert(moment_rows.end(), {static_cast<double>(l), w[0] + w[1] + w[2],
                                           w[1] + 2 * w[2], w[1] + 4 * w[2], 3.0});
    count_rows.insert(count_rows.end(), {static_cast<double>(l), w[0], w[1], w[2]});
  }
  std::vector<double> running(moment_rows.size());
  std::int32_t by_moments = -1, by_counts = -1;
  ASSERT_EQ(gx::group_ordered_levels(0.0, 4, 4, moment_rows.data(), running.data(), &by_moments, 1, 0.0, 0, gx::SCORE_SSE), 1);
  ASSERT_EQ(gx::group_ordered_levels(0.0, 4, 3, count_rows.data(), running.data(), &by_counts, 1, 0.0, 0, gx::SCORE_GINI), 1);
  ASSERT_NE(by_moments, by_counts);

  SearchModel m({class_input(5, true)}, 3, 5, {CRITERION_GINI});
  m.instance().params.numbered_levels = 1;
  m.params().score_code = gx::SCORE_SSE;
  m.prepare();
  for (std::int64_t l = 0; l < 4; ++l) m.set_counts(0, 0, 0, l, weights[static_cast<std::size_t>(l)]);
  m.run();
  ASSERT_FALSE(no_split(m.best(0)));
  const std::vector<std::uint8_t> map = m.level_map(0);
  for (std::int32_t l = 0; l < 4; ++l) EXPECT_EQ(map[static_cast<std::size_t>(l)], l <= by_moments ? 0 : 1) << l;
  // The branch table keeps the node table's form: three level counts.
  Table t = {m.branch(0, 0, 0, 0), m.branch(0, 0, 0, 1)};
  EXPECT_EQ(t[0], (std::vector<double>{10, 0, 0}));
  EXPECT_NEAR(m.best(0), gini_decrease(t), 1e-15);
}

// ---- methods ----

// CHAID merges the levels of a nominal input (groups need not be
// neighbours) and divides ordered rows; FastCHAID orders nominal rows by
// their event weight first and keeps ordinal rows in level order.
TEST(SplitSearchMethods, ChaidMergesAndFastChaidSorts) {
  const std::vector<std::vector<double>> counts = {{2, 8}, {9, 1}, {5, 5}, {8, 2}, {1, 9}};
  for (const bool ordinal : {false, true}) {
    for (const std::uint32_t criterion : {CRITERION_CHAID, CRITERION_FAST_CHAID}) {
      SCOPED_TRACE(testing::Message() << "ordinal " << ordinal << " criterion " << criterion);
      SearchModel m({class_input(6, ordinal)}, 2, 5, {criterion});
      m.model().event_level = 1;
      m.params().max_branches = 3;
      m.params().distance_threshold = 0.0;
      m.prepare();
      std::vector<double> rows;
      for (std::size_t l = 0; l < counts.size(); ++l) {
        m.set_counts(0, 0, 0, static_cast<std::int64_t>(l), counts[l]);
        rows.insert(rows.end(), {static_cast<double>(l), counts[l][0], counts[l][1]});
      }
      m.run();
      ASSERT_FALSE(no_split(m.best(0)));
      const std::vector<std::uint8_t> map = m.level_map(0);
      std::vector<std::uint8_t> want(6, 0);
      std::vector<double> work(rows.size() + 3);
      if (criterion == CRITERION_CHAID && !ordinal) {
        std::vector<std::uint8_t> groups(10), radix(5);
        std::vector<std::int32_t> level_counts(3);
        const std::int32_t g = gx::group_levels(m.model(), 5, 2, rows, work, groups, 3, gx::SEARCH_MERGING,
                                                gx::SCORE_CHI_SQUARE, radix, level_counts);
        ASSERT_GE(g, 2);
        for (std::size_t l = 0; l < 5; ++l) want[l] = groups[l];
        // Levels 1 and 3 (mostly level 0) share a group without level 2 between them.
        EXPECT_EQ(map[1], map[3]);
        EXPECT_NE(map[1], map[2]);
      } else {
        std::vector<double> sorted = rows;
        if (criterion == CRITERION_FAST_CHAID && !ordinal) {
          std::vector<double> spare(rows.size());
          void* a = sorted.data();
          void* b = spare.data();
          gx::LevelRowOrder order{2, 1};
          gx::merge_sort_stable(&a, &b, 5, 3 * sizeof(double), &gx::compare_level_rows, &order);
          sorted.assign(static_cast<double*>(a), static_cast<double*>(a) + rows.size());
          EXPECT_EQ(sorted[0], 1.0);  // the level of least event weight first
        }
        const std::int32_t code = criterion == CRITERION_CHAID ? gx::SCORE_CHI_SQUARE : gx::SCORE_FAST_CHAID;
        std::vector<std::int32_t> cuts(4, -1);
        const std::int32_t v = gx::group_ordered_levels(0.0, 5, 2, sorted.data(), work.data(), cuts.data(), 2, 0.0,
                                                        gx::SEARCH_ORDERED, code);
        ASSERT_GE(v, 1);
        std::int32_t g = 0;
        for (std::int32_t r = 0; r < 5; ++r) {
          want[static_cast<std::size_t>(sorted[static_cast<std::size_t>(3 * r)])] = static_cast<std::uint8_t>(g);
          if (g < v && r == cuts[static_cast<std::size_t>(g)]) ++g;
        }
      }
      want[5] = map[5];
      EXPECT_EQ(map, want);
    }
  }
}

// A fixed method whose work passes what the largest limit allows falls
// back (exhaustive to merging to ordered) instead of running for days;
// CHAID's merging of 2000 levels into 50 groups too.
TEST(SplitSearchMethods, FixedMethodsEndInBoundedTime) {
  struct Case {
    const char* what;
    bool interval;
    std::int32_t levels;
    std::uint32_t criterion;
    std::int32_t method;
  };
  const Case cases[] = {
      {"253 bins, forced exhaustive, 50 branches", true, 254, CRITERION_GINI, 0},
      {"200 levels, forced exhaustive, 50 branches", false, 201, CRITERION_GINI, 0},
      {"2000 levels, forced merging, 50 branches", false, 2001, CRITERION_GINI, 1},
      {"2000 levels under CHAID", false, 2001, CRITERION_CHAID, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchModel m({c.interval ? interval_input(0.0, 1.0) : class_input(c.levels)}, 2, c.levels,
                  {c.criterion});
    m.params().max_branches = 50;
    m.params().search_method = c.method;
    m.params().exhaustive_limit = 1000000;
    m.params().merge_limit = 1000000;
    m.prepare();
    std::mt19937 gen(9);
    for (std::int64_t l = 0; l + 1 < c.levels; ++l) {
      m.set_counts(0, 0, 0, l, {static_cast<double>(1 + gen() % 20), static_cast<double>(1 + gen() % 20)});
    }
    const auto start = std::chrono::steady_clock::now();
    m.run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(no_split(m.best(0)));
    EXPECT_LT(seconds, 60.0);  // a guard against a search that never ends, not a timing
  }
}

// Pearson's chi-square of a two-group split of binary level rows.
double two_group_chisq(const std::vector<std::vector<double>>& counts,
                       const std::vector<bool>& in_first) {
  double n[2][2] = {};
  for (std::size_t l = 0; l < counts.size(); ++l) {
    for (int k = 0; k < 2; ++k) n[in_first[l] ? 0 : 1][k] += counts[l][static_cast<std::size_t>(k)];
  }
  const double total = n[0][0] + n[0][1] + n[1][0] + n[1][1];
  double chisq = 0.0;
  for (int g = 0; g < 2; ++g) {
    for (int k = 0; k < 2; ++k) {
      const double expected = (n[g][0] + n[g][1]) * (n[0][k] + n[1][k]) / total;
      chisq += (n[g][k] - expected) * (n[g][k] - expected) / expected;
    }
  }
  return chisq;
}

// CHAID merges the levels of a nominal input whatever the model's merge
// limit: 30 levels, half of them leaning to each target level in no order
// of their indexes, at the program's limits (5000) and two branches, whose
// merging costs 2 x C(30, 3) = 8120. The grouping found is the best
// two-group split, which for a two-level target lies among the splits of
// the levels sorted by their event share (an oracle by enumeration); the
// ordered search in level order would cut far from it.
TEST(SplitSearchMethods, ChaidMergesThirtyLevelsAtTheProgramsLimits) {
  constexpr std::int32_t kLevels = 30;
  SearchModel m({class_input(kLevels + 1)}, 2, 5, {CRITERION_CHAID});
  m.params().max_branches = 2;
  m.params().exhaustive_limit = 5000;
  m.params().merge_limit = 5000;
  m.params().search_method = -1;
  m.prepare();
  std::vector<std::vector<double>> counts;
  for (std::int32_t l = 0; l < kLevels; ++l) {
    const bool leans = (l * 7) % kLevels < kLevels / 2;
    counts.push_back(leans ? std::vector<double>{4.0 + l % 4, 21.0 + l % 6}
                           : std::vector<double>{22.0 + l % 5, 5.0 + l % 3});
    m.set_counts(0, 0, 0, l, counts.back());
  }
  m.run();
  ASSERT_FALSE(no_split(m.best(0)));
  const std::vector<std::uint8_t> map = m.level_map(0);
  std::vector<bool> found(kLevels);
  for (std::int32_t l = 0; l < kLevels; ++l) {
    ASSERT_LT(map[static_cast<std::size_t>(l)], 2) << l;
    found[static_cast<std::size_t>(l)] = map[static_cast<std::size_t>(l)] == map[0];
  }
  // The oracle: every cut of the levels sorted by event share.
  std::vector<std::int32_t> by_share(kLevels);
  for (std::int32_t l = 0; l < kLevels; ++l) by_share[static_cast<std::size_t>(l)] = l;
  const auto share = [&](std::int32_t l) {
    const std::vector<double>& c = counts[static_cast<std::size_t>(l)];
    return c[1] / (c[0] + c[1]);
  };
  std::stable_sort(by_share.begin(), by_share.end(),
                   [&](std::int32_t a, std::int32_t b) { return share(a) < share(b); });
  double best = -1.0;
  std::vector<bool> oracle;
  for (std::int32_t cut = 1; cut < kLevels; ++cut) {
    std::vector<bool> first(kLevels, false);
    for (std::int32_t r = 0; r < cut; ++r) first[static_cast<std::size_t>(by_share[static_cast<std::size_t>(r)])] = true;
    const double chisq = two_group_chisq(counts, first);
    if (chisq > best) {
      best = chisq;
      oracle = first;
    }
  }
  if (!oracle[0]) oracle.flip();  // the group of level 0 first, as in `found`
  EXPECT_EQ(found, oracle);
  EXPECT_EQ(std::count(found.begin(), found.end(), true), kLevels / 2);
  EXPECT_NEAR(two_group_chisq(counts, found), best, 1e-9 * best);
}

// A class input of 300 levels records its whole level map.
TEST(SplitSearchMethods, LevelMapOfThreeHundredLevels) {
  SearchModel m({class_input(301)}, 2, 5, {CRITERION_GINI});
  m.prepare();
  for (std::int64_t l = 0; l < 300; ++l) m.set_counts(0, 0, 0, l, {l < 100 ? 9.0 : 1.0, l < 100 ? 1.0 : 9.0});
  m.run();
  ASSERT_FALSE(no_split(m.best(0)));
  EXPECT_EQ(m.candidate(0).value_count, 301);
  const std::vector<std::uint8_t> map = m.level_map(0);
  ASSERT_EQ(map.size(), 301u);
  for (std::int64_t l = 0; l < 300; ++l) EXPECT_EQ(map[static_cast<std::size_t>(l)], map[l < 100 ? 0 : 299]) << l;
  EXPECT_NE(map[0], map[299]);
  EXPECT_EQ(map[300], m.candidate(0).missing_branch);
}

// ---- values ----

struct ScoreCase {
  const char* what;
  std::uint32_t criterion;
  double sir_weight;
  double count_information;
};

// Level-count branch tables against the textbook formulas; the impurity
// criteria write each branch's predicted level, the tests write nothing.
TEST(SplitSearchValues, ClassTargetTables) {
  const Table t = {{8, 2}, {1, 9}, {3, 3}};
  const std::vector<double> table = flat(t);
  const double W = 26.0;
  const double gain = information_gain(t);
  const double si = split_information(t);
  const double sc = 1.5;
  const double log_b = log2(3.0);
  auto sir = [&](double w) { return gain / (w * si / log_b + log_b * (1.0 - w) / sc); };
  std::vector<double> scratch(4);
  const gx::BonferroniArgs args{1, 5, 1, 1};
  struct Case {
    const char* what;
    std::uint32_t criterion;
    double sir_weight;
    double want;
    bool writes_levels;
  };
  const Case cases[] = {
      {"Gini", CRITERION_GINI, 0, gini_decrease(t), true},
      {"Entropy", CRITERION_ENTROPY, 0, gain, true},
      {"IGR", CRITERION_IGR, 0, gain / si, true},
      {"an unknown bit scores as IGR", 1u << 12, 0, gain / si, true},
      {"SIR, w = 0", CRITERION_SIR, 0.0, sir(0.0), true},
      {"SIR, w = 0.5", CRITERION_SIR, 0.5, sir(0.5), true},
      {"SIR, w = 1", CRITERION_SIR, 1.0, sir(1.0), true},
      {"Chi-Square", CRITERION_CHI_SQUARE, 0, gx::chisq_log_p(table.data(), 2, 3, scratch.data(), args), false},
      {"FastCHAID", CRITERION_FAST_CHAID, 0, gx::chisq_log_p(table.data(), 2, 3, scratch.data(), args), false},
      {"CHAID", CRITERION_CHAID, 0, gx::chisq_log_p(table.data(), 2, 3, scratch.data(), args), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gx::BranchScoring s;
    s.criterion = c.criterion;
    s.cells = 2;
    s.branches = 3;
    s.weight = W;
    s.bonferroni = args;
    s.sir_weight = c.sir_weight;
    s.count_split_information = sc;
    std::vector<std::int32_t> levels(4, -5);
    std::vector<double> means(4, -5.0);
    const double got = gx::score_branch_table(s, table.data(), scratch.data(), levels.data(), means.data());
    EXPECT_NEAR(got, c.want, 1e-13 * std::max(1.0, std::fabs(c.want)));
    EXPECT_EQ(levels, c.writes_levels ? (std::vector<std::int32_t>{0, 1, 0, -5})
                                      : (std::vector<std::int32_t>(4, -5)));
    EXPECT_EQ(means, std::vector<double>(4, -5.0));
  }
}

// Moment-row branch tables: Variance against the pooled and per-branch
// variances, F-Test and CHAID against the F test.
TEST(SplitSearchValues, IntervalTargetTables) {
  const std::vector<Values> branches = {{{1, 2, 3}, {1, 2, 1}}, {{7, 9}, {3, 1}}, {{4, 4, 6}, {1, 1, 2}}};
  std::vector<double> table;
  Values pooled;
  double W = 0.0, within = 0.0;
  for (const Values& v : branches) {
    const std::vector<double> m = moments(v);
    table.insert(table.end(), m.begin(), m.end());
    pooled.y.insert(pooled.y.end(), v.y.begin(), v.y.end());
    pooled.w.insert(pooled.w.end(), v.w.begin(), v.w.end());
    W += m[0];
  }
  for (const Values& v : branches) within += moments(v)[0] / W * weighted_variance(v);
  std::vector<double> scratch(4);
  const gx::BonferroniArgs args{1, 4, 0, 0};
  for (const std::uint32_t criterion : {CRITERION_VARIANCE, CRITERION_F_TEST, CRITERION_CHAID}) {
    for (const std::uint8_t counted : {0, 1}) {
      SCOPED_TRACE(testing::Message() << criterion << " " << int{counted});
      gx::BranchScoring s;
      s.criterion = criterion;
      s.interval_target = true;
      s.cells = 4;
      s.branches = 3;
      s.weight = W;
      s.bonferroni = args;
      s.count_flag = counted;
      std::vector<double> means(4, -5.0);
      const double got = gx::score_branch_table(s, table.data(), scratch.data(), nullptr, means.data());
      if (criterion == CRITERION_VARIANCE) {
        EXPECT_NEAR(got, weighted_variance(pooled) - within, 1e-13);
        EXPECT_DOUBLE_EQ(means[0], (1 + 4 + 3) / 4.0);
        EXPECT_DOUBLE_EQ(means[1], (21 + 9) / 4.0);
        EXPECT_DOUBLE_EQ(means[2], (4 + 4 + 12) / 4.0);
        EXPECT_EQ(means[3], -5.0);
      } else {
        EXPECT_EQ(got, gx::ftest_log_p(table.data(), 4, 3, scratch.data(), args, counted));
        EXPECT_EQ(means, std::vector<double>(4, -5.0));
      }
    }
  }
}

// What gives no split: a table without weight under the impurity criteria,
// all weight in one branch under IGR and SIR, SIR's count split
// information of 0, a denominator that is not a number. A table lighter
// than 1 scores as the same table in a larger unit of weight.
TEST(SplitSearchValues, NoSplitCases) {
  std::vector<double> scratch(4);
  std::vector<std::int32_t> levels(4);
  auto score = [&](std::uint32_t criterion, const Table& t, double sc = 1.0, double w = 0.5) {
    gx::BranchScoring s;
    s.criterion = criterion;
    s.cells = 2;
    s.branches = static_cast<std::int32_t>(t.size());
    s.weight = row_total(column_totals(t));
    s.sir_weight = w;
    s.count_split_information = sc;
    const std::vector<double> table = flat(t);
    return gx::score_branch_table(s, table.data(), scratch.data(), levels.data(), nullptr);
  };
  const Table light = {{0.25, 0.25}, {0.125, 0.25}};
  const Table heavy = {{2, 2}, {1, 2}};  // 8 times as heavy
  const Table empty = {{0, 0}, {0, 0}};
  for (const std::uint32_t c : {CRITERION_GINI, CRITERION_ENTROPY, CRITERION_IGR, CRITERION_SIR}) {
    EXPECT_FALSE(no_split(score(c, light))) << c;
    EXPECT_EQ(score(c, light), score(c, heavy)) << c;
    EXPECT_TRUE(no_split(score(c, empty))) << c;
  }
  const Table one_branch = {{5, 5}, {0, 0}};
  EXPECT_TRUE(no_split(score(CRITERION_IGR, one_branch)));
  EXPECT_TRUE(no_split(score(CRITERION_SIR, one_branch, 1.0, 1.0)));
  const Table fine = {{5, 1}, {1, 5}};
  for (const double w : {0.0, 0.5, 1.0}) {
    EXPECT_TRUE(no_split(score(CRITERION_SIR, fine, 0.0, w))) << w;
    EXPECT_FALSE(no_split(score(CRITERION_SIR, fine, 1.0, w))) << w;
  }
  EXPECT_TRUE(no_split(score(CRITERION_SIR, fine, 1.0, std::nan(""))));
  EXPECT_TRUE(no_split(score(CRITERION_SIR, fine, 1e-320, 0.5)));  // D infinite
}

// Through the search: a node, a group or a branch lighter than the least
// branch weight gives no split; exactly the least weight passes.
TEST(SplitSearchValues, LeastBranchWeightIsInclusive) {
  for (const double least : {5.0, std::nextafter(5.0, 6.0)}) {
    SearchModel m({class_input(3)}, 2, 5, {CRITERION_GINI});
    m.params().min_branch_weight = least;
    m.prepare();
    m.set_counts(0, 0, 0, 0, {3, 2});
    m.set_counts(0, 0, 0, 1, {1, 4});
    m.run();
    EXPECT_EQ(no_split(m.best(0)), least > 5.0) << least;
  }
  // A node lighter than 1 splits by an impurity criterion as the same node
  // in a larger unit of weight does.
  double best[2] = {0.0, 0.0};
  for (const double unit : {0.0625, 1.0}) {
    SearchModel m({class_input(3)}, 2, 5, {CRITERION_ENTROPY});
    m.prepare();
    m.set_counts(0, 0, 0, 0, {3 * unit, 1 * unit});
    m.set_counts(0, 0, 0, 1, {1 * unit, 4 * unit});
    m.run();
    best[unit < 1.0 ? 0 : 1] = m.best(0);
  }
  EXPECT_FALSE(no_split(best[0]));
  EXPECT_EQ(best[0], best[1]);
}

// Under policy 0 the missing values stay out of every branch, and so out
// of the shares: the split is worth what it is worth on the present rows.
// (Counting the missing weight in the total but in no branch, a split of
// an input with half its weight missing would gain 0.875 - 0.24 = 0.635
// Gini here, more than a perfect split of a complete input, 0.5.)
TEST(SplitSearchValues, PolicyZeroScoresThePresentWeight) {
  const Table present = {{12, 8}, {8, 12}};
  for (const std::uint32_t criterion : {CRITERION_GINI, CRITERION_ENTROPY}) {
    SCOPED_TRACE(criterion);
    SearchModel m({class_input(3)}, 2, 5, {criterion});
    m.params().missing_policy = 0;
    m.prepare();
    m.set_counts(0, 0, 0, 0, present[0]);
    m.set_counts(0, 0, 0, 1, present[1]);
    m.set_counts(0, 0, 0, 2, {20, 20});  // missing
    m.run();
    ASSERT_FALSE(no_split(m.best(0)));
    const double want =
        criterion == CRITERION_GINI ? gini_decrease(present) : information_gain(present);
    EXPECT_NEAR(m.best(0), want, 1e-15);
    // The missing values go to the largest branch (the later of equals),
    // and the table is left as it was.
    EXPECT_EQ(m.candidate(0).missing_branch, 1);
    const std::vector<std::uint8_t> map = m.level_map(0);
    EXPECT_EQ(m.branch(0, 0, 0, map[0]), present[0]);
    EXPECT_EQ(m.branch(0, 0, 0, map[1]), present[1]);
  }
}

// SIR of a missing-only split: every level or bin in one branch gives a
// count split information of 0, which is no split for any w; IGR scores it.
TEST(SplitSearchValues, SirOfAMissingOnlySplit) {
  for (const bool interval : {false, true}) {
    for (const double w : {0.0, 0.5, 1.0}) {
      for (const std::uint32_t criterion : {CRITERION_SIR, CRITERION_IGR}) {
        SCOPED_TRACE(testing::Message() << interval << " " << w << " " << criterion);
        SearchModel m({interval ? interval_input(0.0, 2.0) : class_input(3)}, 2, 3, {criterion});
        m.params().missing_policy = 1;
        m.params().sir_weight = w;
        m.prepare();
        m.set_counts(0, 0, 0, 0, {5, 1});
        m.set_counts(0, 0, 0, 1, {1, 5});
        m.set_counts(0, 0, 0, 2, {0, 6});  // missing
        m.run();
        EXPECT_EQ(no_split(m.best(0)), criterion == CRITERION_SIR);
      }
    }
  }
}

// A global score code that does not fit the target gives no split (create
// model refuses such a model; one made another way is not misread).
TEST(SplitSearchValues, ScoreCodeThatDoesNotFitTheTarget) {
  struct Case {
    std::int32_t target;
    std::int32_t code;
    bool split;
  };
  const Case cases[] = {{2, 5, false}, {2, 6, false}, {2, 1, true}, {2, 3, true},
                        {-1, 1, false}, {-1, 4, false}, {-1, 5, true}, {-1, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.code);
    SearchModel m({class_input(4)}, c.target, 5, {c.target < 0 ? CRITERION_VARIANCE : CRITERION_GINI});
    m.params().score_code = c.code;
    m.prepare();
    for (std::int64_t l = 0; l < 3; ++l) {
      if (c.target < 0) {
        m.add_value(0, 0, 0, l, 3.0 * static_cast<double>(l), 2.0);
        m.add_value(0, 0, 0, l, 3.0 * static_cast<double>(l) + 1.0, 2.0);
      } else {
        m.set_counts(0, 0, 0, l, {l == 0 ? 8.0 : 1.0, l == 0 ? 1.0 : 8.0});
      }
    }
    m.run();
    EXPECT_EQ(!no_split(m.best(0)), c.split);
  }
}

}  // namespace
}  // namespace search_test
