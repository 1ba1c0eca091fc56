// Running leaf sums: through splits and collapses they read what a fresh
// walk over the leaves adds (to its last bits), and nothing of the leaves
// taken out stays behind.
#include "tree/leaf_sums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/metrics.h"
#include "tree/store.h"
#include "tree/walk.h"
#include "tests/support/malloc_pool.h"

namespace leaf_sums_test {

using test_support::MallocPool;

constexpr std::int32_t kCells = 3;
constexpr gx::MetricMask kMask = gx::metric_bit(gx::AssessmentMetric::METRIC_NUM_LEAVES) |
                                 gx::metric_bit(gx::AssessmentMetric::METRIC_ENTROPY) |
                                 gx::metric_bit(gx::AssessmentMetric::METRIC_ASE) |
                                 gx::metric_bit(gx::AssessmentMetric::METRIC_MISC_RATE) |
                                 gx::metric_bit(gx::AssessmentMetric::METRIC_GINI);

// A class tree of three levels whose leaves get counts of their own.
class Grown {
 public:
  explicit Grown(std::uint32_t seed) : rng_(seed), root_(make_root()) { give_counts(root_); }
  ~Grown() { gx::free_tree(&root_); }
  gx::TreeNode* root() const { return root_->tree->root; }

  // Counts of whole rows (pure ones now and then) and the prediction.
  void give_counts(gx::TreeNode* leaf) {
    auto& c = counts_.emplace_back(std::make_unique<double[]>(kCells));
    const bool pure = rng_() % 3 == 0;
    for (std::int32_t j = 0; j < kCells; ++j) {
      c[j] = pure && j != 0 ? 0.0 : static_cast<double>(1 + rng_() % 40);
    }
    leaf->train_sums = c.get();
    leaf->predicted_level = static_cast<std::int32_t>(rng_() % kCells);
  }

  gx::TreeNode* some_leaf() {
    std::vector<gx::TreeNode*> leaves;
    gx::for_each_leaf(root(), &leaves, [](gx::TreeNode* leaf, void* data) {
      static_cast<std::vector<gx::TreeNode*>*>(data)->push_back(leaf);
      return 0;
    });
    return leaves[rng_() % leaves.size()];
  }

  // A twig of the tree (a split node whose children are leaves), or null.
  gx::TreeNode* some_twig() {
    std::vector<gx::TreeNode*> twigs;
    gx::for_each_split_node(root(), &twigs, [](gx::TreeNode* node, void* data) {
      for (std::uint32_t c = 0; c < node->child_count; ++c) {
        if (node->children[c]->is_leaf == 0) return 0;
      }
      static_cast<std::vector<gx::TreeNode*>*>(data)->push_back(node);
      return 0;
    });
    return twigs.empty() ? nullptr : twigs[rng_() % twigs.size()];
  }

  std::mt19937& rng() { return rng_; }

 private:
  static gx::TreeNode* make_root() {
    gx::set_kernel(host::services());
    return gx::create_tree(gx::TARGET_KIND_CLASS, -1, kCells, 0, 0);
  }

  std::mt19937 rng_;
  gx::TreeNode* root_;
  std::vector<std::unique_ptr<double[]>> counts_;
};

gx::MetricContext context(double total) {
  return {{kCells, false, kMask}, nullptr, total, 0, gx::DataRole::ROLE_TRAINING};
}

// The fresh walk's row.
std::vector<double> walked(gx::TreeNode* root, double total) {
  std::vector<double> row(gx::kMetricCount, 0.0);
  gx::MetricContext c = context(total);
  c.slots = row.data();
  gx::for_each_leaf(root, &c, gx::add_leaf_metrics);
  return row;
}

// One change of the tree, told to the sums: a twig collapsed (when
// `collapse` and the tree has one), else a leaf split in two or three.
void change_tree(Grown& tree, gx::LeafSums& sums, bool collapse) {
  gx::TreeNode* twig = collapse ? tree.some_twig() : nullptr;
  if (twig != nullptr) {
    for (std::uint32_t c = 0; c < twig->child_count; ++c) {
      gx::drop_leaf_from_sums(sums, twig->children[c]->registry_index);
    }
    gx::TreeNode* leaf = gx::replace_subtree_with_leaf(twig);
    ASSERT_NE(leaf, nullptr);
    tree.give_counts(leaf);
    ASSERT_TRUE(gx::count_leaf_in_sums(sums, leaf));
    return;
  }
  gx::TreeNode* split = gx::split_leaf(tree.some_leaf(), static_cast<std::uint8_t>(2 + tree.rng()() % 2), {});
  ASSERT_NE(split, nullptr);
  for (std::uint32_t c = 0; c < split->child_count; ++c) {
    tree.give_counts(split->children[c]);
    ASSERT_TRUE(gx::count_leaf_in_sums(sums, split->children[c]));
  }
}

// 400 changes of a grown tree, the sums read after each (kept in walk
// order: after every first, second or third, as the seed says) against a
// fresh walk: running sums within their last bits, sums kept in walk order
// to the last bit. In walk order the last hundred changes collapse only,
// down to the root (splits give leaves new keys at the end, collapses take
// keys out and give them again).
void follow_changes(std::uint32_t seed, bool walk_order) {
  Grown tree(seed);
  MallocPool pool;
  gx::LeafSums sums{};
  const double total = walk_order ? 4999.0 : 5000.0;
  gx::start_leaf_sums(sums, &pool.table, context(total));
  ASSERT_EQ(sums.slot_count, 4);  // entropy, ASE, misclassification, Gini
  ASSERT_TRUE(!walk_order || gx::keep_walk_order(sums));
  ASSERT_TRUE(gx::recount_leaf_sums(sums, tree.root()));
  for (int step = 0; step < 400; ++step) {
    const bool collapsing = walk_order && step > 300;
    if (!collapsing || tree.some_twig() != nullptr) {
      ASSERT_NO_FATAL_FAILURE(change_tree(tree, sums, step % 3 == 2 || collapsing));
    }
    if (walk_order && step % (1 + seed % 3) != 0) continue;
    std::vector<double> kept(gx::kMetricCount, -1.0);
    if (walk_order) {
      gx::write_walk_sums(sums, kept.data());
    } else {
      gx::write_leaf_sums(sums, kept.data());
    }
    const std::vector<double> fresh = walked(tree.root(), total);
    for (std::int32_t i = 0; i < sums.slot_count; ++i) {
      const std::int32_t slot = sums.slots[i];
      if (walk_order) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(kept[slot]), std::bit_cast<std::uint64_t>(fresh[slot]))
            << "step " << step << ", slot " << slot;
      } else {
        ASSERT_NEAR(kept[slot], fresh[slot], 1e-13 * std::fabs(fresh[slot])) << "step " << step;
      }
    }
  }
  gx::release_leaf_sums(sums);
}

TEST(LeafSums, FollowSplitsAndCollapsesAsAFreshWalkAddsThem) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_NO_FATAL_FAILURE(follow_changes(seed, false));
  }
}

TEST(LeafSums, InWalkOrderReadAsTheWalkToTheLastBit) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_NO_FATAL_FAILURE(follow_changes(seed, true));
  }
}

TEST(LeafSums, ATreeOfPureLeavesSumsToNothingWhateverItHadBefore) {
  Grown tree(9);
  MallocPool pool;
  gx::LeafSums sums{};
  gx::start_leaf_sums(sums, &pool.table, context(1000.0));
  ASSERT_TRUE(gx::recount_leaf_sums(sums, tree.root()));
  gx::TreeNode* split = gx::split_leaf(tree.root(), 3, {});
  ASSERT_NE(split, nullptr);
  static double pure[3][kCells] = {{7, 0, 0}, {0, 3, 0}, {0, 0, 11}};
  for (std::uint32_t c = 0; c < 3; ++c) {
    split->children[c]->train_sums = pure[c];
    split->children[c]->predicted_level = static_cast<std::int32_t>(c);
    ASSERT_TRUE(gx::count_leaf_in_sums(sums, split->children[c]));
  }
  std::vector<double> running(gx::kMetricCount, -1.0);
  gx::write_leaf_sums(sums, running.data());
  for (std::int32_t i = 0; i < sums.slot_count; ++i) EXPECT_EQ(running[sums.slots[i]], 0.0);
  gx::release_leaf_sums(sums);
}

// Shares given directly, kept in walk order against a left-to-right sum of
// the keys counted, in key order, to the last bit: 20,000 keys (several
// groups of blocks) that come and go (a few per read), in families of
// shares that decide whether a block or a group of the sums may move by
// what came before it instead of being added again. Ties: sums in [2^53, 2^54) (a unit of 2) with odd shares
// here and there, whose additions round a tie, and the first key's share
// changed by 2 (an odd number of units), which rounds them the other way.
struct ShareFamily {
  const char* name;
  double (*share)(std::mt19937_64& rng, std::int32_t key);
};

double uniform(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

const ShareFamily kFamilies[] = {
    {"magnitudes over many binades",
     [](std::mt19937_64& rng, std::int32_t) { return std::ldexp(1.0 + uniform(rng), static_cast<int>(rng() % 40) - 30); }},
    {"ties",
     [](std::mt19937_64& rng, std::int32_t key) {
       if (key == 0) return 0x1p53 + 2.0 * static_cast<double>(rng() % 8);
       return static_cast<double>(2 * (rng() % 5) + (rng() % 16 == 0 ? 1 : 0));
     }},
    {"large shares of both signs, zeros and an infinity",
     [](std::mt19937_64& rng, std::int32_t) {
       const std::uint64_t pick = rng() % 400;
       if (pick < 40) return (pick % 2 == 0 ? -1.0 : 1.0) * (500.0 + 1000.0 * uniform(rng));
       if (pick == 40) return 0.0;
       if (pick == 41 && rng() % 20 == 0) return std::numeric_limits<double>::infinity();
       return uniform(rng);
     }},
    {"a rise and fall into a coarser binade within each block",
     [](std::mt19937_64& rng, std::int32_t key) {
       if (key == 0) return 512.0 + 512.0 * uniform(rng);
       if (key % gx::kWalkBlock == 1) return 4096.0;
       if (key % gx::kWalkBlock == 2) return -4096.0;
       return 1e-3 * uniform(rng);
     }},
    {"subnormal and tiny shares",
     [](std::mt19937_64& rng, std::int32_t) { return std::ldexp(uniform(rng), -1020 - static_cast<int>(rng() % 40)); }},
    {"equal shares", [](std::mt19937_64&, std::int32_t) { return 0.1; }},
    {"tiny negative shares among positive ones, as a difference of moments leaves them",
     [](std::mt19937_64& rng, std::int32_t key) {
       if (key == 0) return 2.0 + uniform(rng);
       if (rng() % 6 == 0) return -std::ldexp(uniform(rng), -50 - static_cast<int>(rng() % 8));
       return rng() % 3 == 0 ? 0.0 : 1e-3 * uniform(rng);
     }},
    {"negative shares that take the sums down a binade and back",
     [](std::mt19937_64& rng, std::int32_t key) {
       if (key == 0) return 1024.0 + 8.0 * uniform(rng);
       if (key % gx::kWalkBlock == 5) return -(1.0 + uniform(rng));
       if (key % gx::kWalkBlock == 9) return 1.0 + uniform(rng);
       return rng() % 4 == 0 ? -0x1p-40 : 1e-4 * uniform(rng);
     }},
};

TEST(LeafSums, SharesInWalkOrderReadAsALeftToRightSum) {
  for (const ShareFamily& family : kFamilies) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(family.name) + ", seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      MallocPool pool;
      gx::LeafSums sums{};
      gx::start_leaf_sums(sums, &pool.table, context(1000.0));
      ASSERT_TRUE(gx::keep_walk_order(sums));
      const std::int32_t n = sums.slot_count;
      std::vector<std::vector<double>> shares;  // per key; empty: not counted
      auto count = [&](std::int32_t key) {
        if (key >= static_cast<std::int32_t>(shares.size())) shares.resize(key + 1);
        shares[key].assign(n, 0.0);
        for (double& x : shares[key]) x = family.share(rng, key);
        ASSERT_TRUE(gx::count_shares_in_sums(sums, key, shares[key].data()));
      };
      for (std::int32_t key = 0; key < 20000; ++key) {
        if (key == 0 || rng() % 5 != 0) {
          ASSERT_NO_FATAL_FAILURE(count(key));
        }
      }
      for (int step = 0; step < 300; ++step) {
        for (std::uint64_t change = 1 + rng() % 4; change > 0; --change) {
          const auto keys = static_cast<std::int32_t>(shares.size());
          const std::uint64_t what = rng() % 16;
          if (what == 0) {
            ASSERT_NO_FATAL_FAILURE(count(0));
          } else if (what == 1) {
            ASSERT_NO_FATAL_FAILURE(count(keys + static_cast<std::int32_t>(rng() % 100)));
          } else if (what < 9) {
            const auto key = static_cast<std::int32_t>(rng() % keys);
            gx::drop_leaf_from_sums(sums, key);
            shares[key].clear();
          } else {
            ASSERT_NO_FATAL_FAILURE(count(static_cast<std::int32_t>(rng() % keys)));
          }
        }
        if (rng() % 3 == 0) continue;
        std::vector<double> expected(n, 0.0);
        for (const std::vector<double>& key : shares) {
          for (std::int32_t i = 0; i < n && !key.empty(); ++i) expected[i] += key[i];
        }
        std::vector<double> row(gx::kMetricCount, -1.0);
        gx::write_walk_sums(sums, row.data());
        for (std::int32_t i = 0; i < n; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(row[sums.slots[i]]), std::bit_cast<std::uint64_t>(expected[i]))
              << "step " << step << ", slot " << i << ": " << row[sums.slots[i]] << " against " << expected[i];
        }
      }
      gx::release_leaf_sums(sums);
    }
  }
}

}  // namespace leaf_sums_test
