// The pieces of the split search that need no node table: which levels and
// bins still reach a node, the lower edges of bins against the binning
// rule, the method chosen by the cost limits, the binomial coefficient and
// the order of level rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/binning.h"
#include "data/score_code.h"
#include "frame/util/sort.h"
#include "grow/split_search.h"
#include "search_fixture.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace search_test {
namespace {

using gx::LEVEL_MAP_MISSING_CHILD;
using gx::LEVEL_MAP_NO_CHILD;

constexpr std::uint8_t X = LEVEL_MAP_NO_CHILD;
constexpr std::uint8_t M = LEVEL_MAP_MISSING_CHILD;

// A tree of its own for the reach tests: the store needs a pool per tree.
class OwnTree {
 public:
  OwnTree() {
    gx::set_kernel(host::services());
    root_ = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 0, 0);
  }
  ~OwnTree() {
    if (root_ != nullptr) gx::free_tree(&root_);
  }
  OwnTree(const OwnTree&) = delete;
  OwnTree& operator=(const OwnTree&) = delete;
  gx::TreeNode* root() { return gx::tree_root(root_); }

 private:
  gx::TreeNode* root_ = nullptr;
};

std::vector<std::uint8_t> reach(const gx::TreeNode* node, std::int32_t input, std::int32_t L,
                                std::uint8_t first_level, std::int32_t split_once,
                                std::int32_t* n) {
  std::vector<std::uint8_t> map(static_cast<std::size_t>(L), 0x77);
  *n = gx::levels_reaching_node(map, input, L, node, first_level, split_once);
  return map;
}

// Levels below ancestors on the same input, in one table.
TEST(LevelsReachingNode, AncestorsOnTheInput) {
  OwnTree tree;
  // The root splits input 0 (six levels and the missing level) three ways:
  // levels 0, 3 to child 0; 1, 4 to child 1; level 2 to the missing-value
  // child by its code (254), level 5 to no child, the missing level to
  // child 2.
  gx::TreeNode* root = SearchModel::split_nominal(tree.root(), 0, 3, {0, 1, M, 0, 1, X, 2});
  // Child 0 splits input 1, then its child 1 splits input 0 again: level 0
  // to child 0, level 3 to child 1.
  gx::TreeNode* mid = SearchModel::split_nominal(root->children[0], 1, 2, {0, 1, 1});
  gx::TreeNode* low = SearchModel::split_nominal(mid->children[1], 0, 2, {0, X, X, 1, X, X, 1});
  root = gx::tree_root(low);
  mid = root->children[0];
  ASSERT_NE(low, nullptr);

  struct Case {
    const char* what;
    const gx::TreeNode* node;
    std::int32_t input;
    std::int32_t L;
    std::uint8_t first_level;
    std::int32_t split_once;
    std::vector<std::uint8_t> map;
    std::int32_t n;
  };
  const Case cases[] = {
      {"root leaf: every level", nullptr, 0, 7, 0, 0, {0, 0, 0, 0, 0, 0, M}, 6},
      {"child 0 of the root", root->children[0], 0, 7, 0, 0, {0, X, X, 0, X, X, M}, 2},
      {"child 1 of the root", root->children[1], 0, 7, 0, 0, {X, 0, X, X, 0, X, M}, 2},
      {"the child of the missing level", root->children[2], 0, 7, 0, 0, {X, X, X, X, X, X, M}, 0},
      {"another input", root->children[0], 1, 3, 0, 0, {0, 0, M}, 2},
      {"two ancestors, below the nearer's child 1", low->children[1], 0, 7, 0, 0,
       {X, X, X, 0, X, X, M}, 1},
      {"two ancestors, below the nearer's child 0", low->children[0], 0, 7, 0, 0,
       {0, X, X, X, X, X, M}, 1},
      {"an ancestor on another input passes", mid->children[0], 0, 7, 0, 0,
       {0, X, X, 0, X, X, M}, 2},
      {"split once", root->children[0], 0, 7, 0, 1, {}, 0},
      {"split once, another input", root->children[0], 1, 3, 0, 1, {0, 0, M}, 2},
      {"first-level flag", root->children[0], 0, 7, 1, 0, {X, X, X, 0, X, X, M}, 1},
      {"first-level flag at the root", nullptr, 2, 4, 1, 0, {X, 0, 0, M}, 2},
      {"L = 1: the missing level only", nullptr, 2, 1, 0, 0, {0x77}, 0},
      {"L = 2: one level", nullptr, 2, 2, 0, 0, {0, M}, 1},
  };
  OwnTree bare;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int32_t n = -1;
    const gx::TreeNode* node = c.node != nullptr ? c.node : bare.root();
    const std::vector<std::uint8_t> map = reach(node, c.input, c.L, c.first_level, c.split_once, &n);
    EXPECT_EQ(n, c.n);
    if (!c.map.empty()) {
      EXPECT_EQ(map, c.map);
    }
  }
  // A map shorter than L is not written.
  std::vector<std::uint8_t> short_map(3, 0x77);
  EXPECT_EQ(gx::levels_reaching_node(short_map, 0, 7, bare.root(), 0, 0), 0);
  EXPECT_EQ(short_map, std::vector<std::uint8_t>(3, 0x77));
}

struct Range {
  std::int32_t first, end;
  bool operator==(const Range&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << "[" << r.first << ", " << r.end << ")";
}

Range bin_range(const gx::TreeNode* node, double lo, double hi, std::int32_t bins,
                std::int32_t input = 0, std::int32_t split_once = 0) {
  Range r{0, bins - 1};
  gx::ancestor_bin_range(node, r.first, r.end, lo, hi, input, split_once);
  return r;
}

// Bins below ancestors on the same interval input: 10 bins of width 1 over
// [0, 10] (B = 11), cut points on bin edges.
TEST(AncestorBinRange, FirstMiddleLastAndMissingChildren) {
  OwnTree tree;
  constexpr std::int32_t B = 11;
  auto edge = [](std::int64_t k) { return gx::bin_lower_edge(k, 0.0, 10.0, B); };
  // Root: cuts at bins 3 and 7, a missing-value child of its own (3).
  gx::TreeNode* root = SearchModel::split_interval(tree.root(), 0, {edge(3), edge(7)}, true);
  // Child 1 ([3, 7)) splits input 1, then its child 0 splits input 0 with
  // no cut point (a missing-only split), then its child 0 cuts at bin 5.
  gx::TreeNode* other = SearchModel::split_interval(root->children[1], 1, {0.5}, false);
  gx::TreeNode* empty = SearchModel::split_interval(other->children[0], 0, {}, true);
  gx::TreeNode* inner = SearchModel::split_interval(empty->children[0], 0, {edge(5)}, false);
  root = gx::tree_root(inner);
  other = root->children[1];
  empty = other->children[0];

  struct Case {
    const char* what;
    const gx::TreeNode* node;
    std::int32_t split_once;
    Range range;
  };
  const Case cases[] = {
      {"first child", root->children[0], 0, {0, 3}},
      {"middle child", root->children[1], 0, {3, 7}},
      {"last child", root->children[2], 0, {7, 10}},
      {"missing-value child", root->children[3], 0, {0, 0}},
      {"below another input", other->children[1], 0, {3, 7}},
      {"past an ancestor without cut points", empty->children[0], 0, {3, 7}},
      {"below a missing-only split's missing child", empty->children[1], 0, {0, 0}},
      // The nearest ancestor with cut points decides both sides and ends the
      // walk: the root's cut on the side it leaves open does not narrow it
      // (those bins hold no rows here; they count as bins).
      {"nearer cut above, open below", inner->children[0], 0, {0, 5}},
      {"nearer cut below, open above", inner->children[1], 0, {5, 10}},
      {"split once", root->children[1], 1, {-1, -1}},
      {"split once, two levels down", inner->children[0], 1, {-1, -1}},
  };
  std::vector<const gx::TreeNode*> room(2 * 2);
  gx::AncestorStops stops(room, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bin_range(c.node, 0.0, 10.0, B, 0, c.split_once), c.range);
    Range kept{0, B - 1};
    stops.bin_range(c.node, kept.first, kept.end, 0.0, 10.0, 0, c.split_once);
    EXPECT_EQ(kept, c.range);
  }
  // Another input, and the root leaf, keep every bin.
  EXPECT_EQ(bin_range(root->children[1], 0.0, 10.0, B, 1), (Range{0, 10}));
  OwnTree bare;
  EXPECT_EQ(bin_range(bare.root(), 0.0, 10.0, B), (Range{0, 10}));
}

// The stops of one walk per node give what a walk per node and input gives,
// bit for bit, on random trees: splits on three interval inputs (some
// without cut points, some with a missing-value child), one on a level
// input, and an input no node splits; every node of the tree, its children
// asked in turn as a search asks them and then in a shuffled order, and
// each parent's children in turn on every input, with and without
// split_once, and an input past the stops' room.
TEST(AncestorBinRange, StopsOfOneWalkGiveWhatEachWalkGives) {
  constexpr std::int32_t B = 11;
  constexpr std::int32_t kInputs = 5;  // input 3: levels; input 4: never split
  auto edge = [](std::int64_t k) { return gx::bin_lower_edge(k, 0.0, 10.0, B); };
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    OwnTree tree;
    std::uint32_t state = seed * 2654435761u;
    auto next = [&](std::uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    std::vector<gx::TreeNode*> leaves{tree.root()};
    for (int s = 0; s < 120 && !leaves.empty(); ++s) {
      const std::size_t at = next(static_cast<std::uint32_t>(leaves.size()));
      gx::TreeNode* leaf = leaves[at];
      leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(at));
      const auto input = static_cast<std::int32_t>(next(4));
      gx::TreeNode* node = nullptr;
      if (input == 3) {
        node = SearchModel::split_nominal(leaf, 3, 2, {0, 1, 0, 1});
      } else {
        std::vector<double> cuts;
        for (std::int64_t k = 1 + next(3); k < B - 1 && next(3) != 0; k += 1 + next(4)) cuts.push_back(edge(k));
        node = SearchModel::split_interval(leaf, input, cuts, next(3) == 0);
      }
      if (node == nullptr) return;
      for (std::uint32_t c = 0; c < node->child_count; ++c) leaves.push_back(node->children[c]);
    }
    std::vector<const gx::TreeNode*> nodes;
    std::vector<const gx::TreeNode*> open{gx::tree_root(tree.root())};
    while (!open.empty()) {
      const gx::TreeNode* n = open.back();
      open.pop_back();
      nodes.push_back(n);
      for (std::uint32_t c = 0; n->is_leaf == 0 && c < n->child_count; ++c) open.push_back(n->children[c]);
    }
    std::vector<const gx::TreeNode*> shuffled = nodes;
    for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[next(static_cast<std::uint32_t>(i))]);
    std::vector<const gx::TreeNode*> room(2 * (kInputs - 1));  // input 4 is past it
    gx::AncestorStops stops(room, 3);  // inputs 0 to 2 are of interval kind
    std::int64_t bounded = 0;
    for (const auto* order : {&nodes, &shuffled}) {
      for (const gx::TreeNode* node : *order) {
        for (std::int32_t split_once = 0; split_once < 2; ++split_once) {
          for (std::int32_t input = 0; input < kInputs; ++input) {
            const Range walked = bin_range(node, 0.0, 10.0, B, input, split_once);
            Range kept{0, B - 1};
            stops.bin_range(node, kept.first, kept.end, 0.0, 10.0, input, split_once);
            ASSERT_EQ(kept, walked) << "input " << input << " split_once " << split_once;
            bounded += walked != Range{0, B - 1} ? 1 : 0;
          }
        }
      }
    }
    // As the search asks: a parent's children in turn on each input.
    for (const gx::TreeNode* parent : shuffled) {
      for (std::int32_t split_once = 0; parent->is_leaf == 0 && split_once < 2; ++split_once) {
        for (std::int32_t input = 0; input < kInputs; ++input) {
          for (std::uint32_t c = 0; c < parent->child_count; ++c) {
            const gx::TreeNode* node = parent->children[c];
            // Each child asked over two spans of values: a range kept from
            // the other would be wrong.
            for (const double hi : {10.0, 20.0}) {
              Range kept{0, B - 1};
              stops.bin_range(node, kept.first, kept.end, 0.0, hi, input, split_once);
              ASSERT_EQ(kept, bin_range(node, 0.0, hi, B, input, split_once))
                  << "input " << input << " split_once " << split_once << " child " << c << " hi " << hi;
            }
          }
        }
      }
    }
    EXPECT_GT(bounded, 0);
  }
}

// The lower edge of every bin against the binning rule, on ranges where
// m + k (M - m) / (B - 1) misses the edge.
TEST(BinLowerEdge, LeastValueOfEveryBin) {
  struct Case {
    double lo, hi;
    std::int32_t host_bins;
  };
  const Case cases[] = {{0.0, 0.7, 4},        {0.0, 0.1, 10},       {-3.3, 17.9, 7},
                        {0.1, 0.3, 253},      {-1e-300, 1e-300, 9}, {1e16, 1e16 + 64, 100},
                        {-5.0, -1.0, 3},      {1.0, 1.0 + 1e-15, 50}, {0.0, 1.0, 1}};
  for (const Case& c : cases) {
    const auto B = static_cast<std::uint32_t>(c.host_bins + 1);
    for (std::int64_t k = 1; k + 2 <= B; ++k) {
      SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << B << " k " << k);
      const double edge = gx::bin_lower_edge(k, c.lo, c.hi, B);
      EXPECT_GE(gx::bin_code(edge, c.lo, c.hi, B), k);
      const double below = std::nextafter(edge, -std::numeric_limits<double>::infinity());
      EXPECT_LT(gx::bin_code(below, c.lo, c.hi, B), k);
      EXPECT_GT(edge, c.lo);
      EXPECT_LE(edge, c.hi);
    }
    EXPECT_EQ(gx::bin_lower_edge(0, c.lo, c.hi, B), c.lo);
    EXPECT_EQ(gx::bin_lower_edge(B - 1, c.lo, c.hi, B), c.hi);
  }
  // The cut after bin 2 of four bins over [0, 0.7]: the plain formula gives
  // 0.5249999999999999, whose bin is 2; the edge of bin 3 is 0.525.
  EXPECT_EQ(0.0 + 3 * (0.7 / 4), 0.5249999999999999);
  EXPECT_EQ(gx::bin_code(0.5249999999999999, 0.0, 0.7, 5), 2u);
  EXPECT_EQ(gx::bin_lower_edge(3, 0.0, 0.7, 5), 0.525);
  // Ten bins over [0, 0.1]: 0.01 lies in bin 0, so the edge of bin 1 is above it.
  EXPECT_EQ(gx::bin_code(0.01, 0.0, 0.1, 11), 0u);
  EXPECT_GT(gx::bin_lower_edge(1, 0.0, 0.1, 11), 0.01);
}

// Binning, cut points, bin ranges and routing agree: a split at the lower
// edge of bin k gives its children the bins [0, k) and [k, B - 1), and
// every value, routed by the cut point, lands in the child whose range
// holds its bin.
TEST(BinLowerEdge, RangesAndRoutingAgreeWithBinning) {
  struct Case {
    double lo, hi;
    std::int32_t host_bins;
  };
  const Case cases[] = {{0.0, 0.7, 4}, {0.0, 0.1, 10}, {-3.3, 17.9, 7}, {0.1, 0.3, 253},
                        {2.5, 1e6, 33}};
  for (const Case& c : cases) {
    const std::int32_t B = c.host_bins + 1;
    const double width = (c.hi - c.lo) / (B - 1);
    for (std::int64_t k = 1; k + 2 <= B; ++k) {
      SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << B << " k " << k);
      OwnTree tree;
      const double cut = gx::bin_lower_edge(k, c.lo, c.hi, static_cast<std::uint32_t>(B));
      gx::TreeNode* node = SearchModel::split_interval(tree.root(), 0, {cut}, false);
      const Range below = bin_range(node->children[0], c.lo, c.hi, B);
      const Range above = bin_range(node->children[1], c.lo, c.hi, B);
      EXPECT_EQ(below, (Range{0, static_cast<std::int32_t>(k)}));
      EXPECT_EQ(above, (Range{static_cast<std::int32_t>(k), B - 1}));
      const double plain = c.lo + static_cast<double>(k) * width;
      for (const double x : {cut, std::nextafter(cut, -1e300), std::nextafter(cut, 1e300), plain,
                             std::nextafter(plain, -1e300), std::nextafter(plain, 1e300), c.lo,
                             c.hi}) {
        const auto code = static_cast<std::int32_t>(gx::bin_code(x, c.lo, c.hi, static_cast<std::uint32_t>(B)));
        const gx::TreeNode* child = gx::child_for_interval(node, x, -1);
        ASSERT_NE(child, nullptr);
        const Range r = child->child_index == 0 ? below : above;
        EXPECT_TRUE(code >= r.first && code < r.end) << x << " bin " << code;
      }
    }
  }
}

TEST(Binomial, Coefficients) {
  EXPECT_EQ(gx::binomial(5, 0), 1.0);
  EXPECT_EQ(gx::binomial(5, -3), 1.0);
  EXPECT_EQ(gx::binomial(5, 1), 5.0);
  EXPECT_EQ(gx::binomial(5, 2), 10.0);
  EXPECT_EQ(gx::binomial(52, 5), 2598960.0);
  EXPECT_EQ(gx::binomial(4, 6), 0.0);
  EXPECT_NEAR(gx::binomial(1000, 500) / 2.702882409454366e299, 1.0, 1e-12);
  EXPECT_TRUE(std::isinf(gx::binomial(2000000000, 49)));
}

// The automatic method by the limits; a fixed method as asked, whatever the
// limits, unless its work passes what the largest 32-bit limit allows; and
// limits of any sign.
TEST(ChooseSearchMethod, LimitsDecide) {
  using gx::GroupingShape;
  constexpr std::uint32_t EX = gx::SEARCH_EXHAUSTIVE, ME = gx::SEARCH_MERGING,
                          OR = gx::SEARCH_ORDERED, AU = gx::SEARCH_AUTOMATIC;
  constexpr std::int32_t kMax = 2147483647;
  struct Case {
    const char* what;
    std::uint32_t requested;
    GroupingShape shape;
    std::int32_t n, b, cells, E, M;
    std::uint32_t method;
  };
  const GroupingShape NOM = GroupingShape::nominal, ORD = GroupingShape::ordered;
  const Case cases[] = {
      // Nominal, n = 6, b = 3, 2 cells: P = 162, S = 19.
      {"nominal exhaustive at E = 324", AU, NOM, 6, 3, 2, 324, 0, EX},
      {"nominal merging at M = 38", AU, NOM, 6, 3, 2, 323, 38, ME},
      {"nominal ordered below both", AU, NOM, 6, 3, 2, 323, 37, OR},
      {"any larger value is automatic", 0xFFFFFFFFu, NOM, 6, 3, 2, 324, 0, EX},
      // Ordinal, n = 5, b = 3, 2 cells: S = 25.
      {"ordered exhaustive at M = 50", AU, ORD, 5, 3, 2, 0, 50, EX},
      {"ordered below M", AU, ORD, 5, 3, 2, 1000000, 49, OR},
      // Two levels: P = 2, S = 0.
      {"two levels", AU, NOM, 2, 2, 2, 4, -1, EX},
      {"negative limits", AU, NOM, 2, 2, 2, -1, -1, OR},
      {"b >= n merges at M = 0", AU, NOM, 3, 5, 2, 0, 0, ME},
      // CHAID on 30 levels, two cells, two branches: S = C(30, 3) = 4060, so
      // S x C = 8120 passes the program's limit 5000. The automatic method
      // keeps to it; CHAID's fixed merging does not.
      {"automatic, 30 levels at M = 5000", AU, NOM, 30, 2, 2, 5000, 5000, OR},
      {"CHAID's merging of 30 levels at M = 5000", ME, NOM, 30, 2, 2, 5000, 5000, ME},
      // Fixed methods over the model's limits are used as asked.
      {"fixed exhaustive over E", EX, NOM, 6, 3, 2, 323, 37, EX},
      {"fixed exhaustive within E", EX, NOM, 6, 3, 2, 324, 0, EX},
      {"fixed merging over M", ME, NOM, 6, 3, 2, 0, 0, ME},
      {"fixed merging is never exhaustive", ME, NOM, 6, 3, 2, kMax, kMax, ME},
      {"fixed ordered", OR, NOM, 6, 3, 2, kMax, kMax, OR},
      {"fixed exhaustive cuts over M", EX, ORD, 5, 3, 2, 0, 0, EX},
      {"fixed merging of ordered rows", ME, ORD, 5, 3, 2, 0, 0, ME},
      // Past the largest limit they fall back. 200 levels into 50 groups: P
      // is beyond any limit, S x C = 2 (C(200, 3) - C(50, 3)) is not.
      {"200 levels, 50 groups", EX, NOM, 200, 50, 2, 0, 0, ME},
      {"253 bins, 50 groups", EX, ORD, 253, 50, 2, 0, 0, OR},
      // Merging 1500 levels into 2: S x C = 2 C(1500, 3) = 1.12e9 is within
      // 2^31 - 1; 2000 levels (2.66e9) and 65,535 levels are not.
      {"1500 levels merged", ME, NOM, 1500, 2, 2, 0, 0, ME},
      {"2000 levels merged", ME, NOM, 2000, 2, 2, kMax, kMax, OR},
      {"65535 levels merged", ME, NOM, 65535, 50, 2, 1000000, 1000000, OR},
      {"overflowing binomial", AU, ORD, 2000000000, 50, 2, 0, kMax, OR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gx::choose_search_method(c.requested, c.shape, c.n, c.b, c.cells, c.E, c.M), c.method)
        << c.what;
  }
}

// Rows of three cells: a key, then the weights of target levels 0 to 2.
std::int32_t order(const std::vector<double>& a, const std::vector<double>& b, std::int32_t sort) {
  gx::LevelRowOrder o{3, sort};
  return gx::compare_level_rows(a.data(), b.data(), &o);
}

TEST(CompareLevelRows, SortCellFirstThenTheOthersInOrder) {
  EXPECT_EQ(order({0, 1, 5, 0}, {1, 2, 0, 0}, 0), -1);
  EXPECT_EQ(order({0, 2, 0, 0}, {1, 1, 5, 0}, 0), 1);
  // Sort cell 1: cells 0 then 2 break ties.
  EXPECT_EQ(order({0, 3, 4, 9}, {1, 2, 4, 0}, 1), 1);
  EXPECT_EQ(order({0, 3, 4, 0}, {1, 3, 4, 1}, 1), -1);
  // Keys are not compared; equal cells are a tie.
  EXPECT_EQ(order({7, 3, 4, 1}, {1, 3, 4, 1}, 1), 0);
  // A sort cell difference without a number is a tie; elsewhere it decides nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(order({0, nan, 1, 0}, {1, 1, 2, 0}, 0), 0);
  EXPECT_EQ(order({0, 1, nan, 0}, {1, 1, 2, 5}, 0), -1);
  // A sort cell outside the cells orders nothing.
  EXPECT_EQ(order({0, 1, 0, 0}, {1, 2, 0, 0}, 3), 0);
}

TEST(CompareLevelRows, StableSortByEventWeight) {
  // Event level 1; keys 0 to 5.
  std::vector<double> rows = {0, 4, 2, 0,  //
                              1, 1, 2, 0,  //
                              2, 0, 5, 0,  //
                              3, 3, 2, 0,  //
                              4, 1, 2, 0,  //
                              5, 9, 0, 0};
  std::vector<double> spare(rows.size());
  void* array = rows.data();
  void* scratch = spare.data();
  gx::LevelRowOrder o{3, 1};
  gx::merge_sort_stable(&array, &scratch, 6, 4 * sizeof(double), &gx::compare_level_rows, &o);
  const auto* sorted = static_cast<const double*>(array);
  std::vector<double> keys;
  for (int r = 0; r < 6; ++r) keys.push_back(sorted[4 * r]);
  // Event weights 0 (key 5), 2 (keys 1, 4 equal: kept in order; then 3,
  // then 0 by level 0), 5 (key 2).
  EXPECT_EQ(keys, (std::vector<double>{5, 1, 4, 3, 0, 2}));
}

}  // namespace
}  // namespace search_test
