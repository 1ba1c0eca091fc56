// A fixture of ranked leaf lists and their index: leaves of two-level
// training and validation counts (others, events), twigs over them, their
// collapses, and the walk's lift that the index must give to the last bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tree/ranked.h"
#include "tree/ranked_index.h"

namespace ranked_fixture {

using gx::DataRole;
using gx::RankedIndex;
using gx::RankedKey;
using gx::TreeNode;

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

class RankedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "ranked index test");
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override { pool_->destroy(pool_); }

  // A leaf of two-level training and validation counts (others, events).
  TreeNode* leaf(std::int32_t key, std::array<double, 2> train, std::array<double, 2> valid) {
    sums_.push_back(train);
    nodes_.emplace_back();
    TreeNode* n = &nodes_.back();
    n->is_leaf = 1;
    n->registry_index = key;
    n->train_sums = sums_.back().data();
    sums_.push_back(valid);
    n->valid_sums = sums_.back().data();
    return n;
  }

  // A split node over the leaves and its rows in one role, child by child.
  TreeNode* twig(const std::vector<TreeNode*>& children, DataRole role, std::vector<double>* rows) {
    child_lists_.emplace_back(children);
    nodes_.emplace_back();
    TreeNode* n = &nodes_.back();
    n->child_count = static_cast<std::uint8_t>(children.size());
    n->children = child_lists_.back().data();
    rows->clear();
    for (const TreeNode* c : children) {
      const double* row = role == DataRole::ROLE_VALIDATION ? c->valid_sums : c->train_sums;
      rows->insert(rows->end(), row, row + 2);
    }
    return n;
  }

  // The twig collapsed in the list and its index: its children out (their
  // places into `removed`, their weights into `weights`), their merged leaf
  // in under a fresh key.
  TreeNode* collapse(const TreeNode* twig, RankedIndex& index, TreeNode** head,
                     std::int32_t* next_key, std::vector<RankedKey>* removed,
                     std::vector<double>* weights) {
    std::array<double, 2> train{}, valid{};
    for (std::uint32_t c = 0; c < twig->child_count; ++c) {
      TreeNode* child = twig->children[c];
      for (int j = 0; j < 2; ++j) {
        train[static_cast<std::size_t>(j)] += child->train_sums[j];
        valid[static_cast<std::size_t>(j)] += child->valid_sums[j];
      }
      removed->push_back(index.key_of_leaf(child));
      weights->push_back(index.weight_of_leaf(child));
      index.erase(child);
      gx::unlink_ranked_leaf(child, head);
    }
    TreeNode* merged = leaf((*next_key)++, train, valid);
    TreeNode* after = nullptr;
    EXPECT_TRUE(index.insert(merged, &after));
    gx::link_ranked_leaf_after(merged, head, after);
    return merged;
  }

  // A twig kept through collapses, with its item and its last value.
  struct Kept {
    TreeNode* twig;
    std::vector<double> rows;
    RankedIndex::TwigItem item;
    double value = 0.0;
    gx::RankedReading reading;
  };

  // Twigs over the leaves shuffled, of two to 1 + `spread` leaves each.
  std::vector<Kept> kept_twigs(std::vector<TreeNode*> leaves, std::mt19937& rng, unsigned spread,
                               DataRole role) {
    std::shuffle(leaves.begin(), leaves.end(), rng);
    std::vector<Kept> twigs;
    for (std::size_t i = 0; i < leaves.size();) {
      const std::size_t k = std::min<std::size_t>(2 + rng() % spread, leaves.size() - i);
      if (k < 2) break;
      Kept t;
      t.twig = twig({leaves.begin() + static_cast<std::ptrdiff_t>(i),
                     leaves.begin() + static_cast<std::ptrdiff_t>(i + k)},
                    role, &t.rows);
      twigs.push_back(t);
      i += k;
    }
    return twigs;
  }

  // A random list of 40 to 199 leaves from `head` (keys from `next_key`)
  // and its twigs, keyed in turn, their children linked to them, one in
  // eight with rows that are not its children's sums; the role they are
  // valued in. Kinds (0 to 2): validation counts with leaves of no weight
  // (rate 0, ahead of most items), validation counts of events everywhere
  // (rates that do not follow the list's order), or training counts
  // (rates that do).
  DataRole random_twigs(int kind, std::mt19937& rng, TreeNode** head, std::int32_t* next_key,
                        std::vector<Kept>* twigs) {
    const DataRole role = kind < 2 ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
    auto count = [&](int most) { return static_cast<double>(rng() % static_cast<unsigned>(most)); };
    std::vector<TreeNode*> leaves;
    const int n = 40 + static_cast<int>(rng() % 160);
    for (int i = 0; i < n; ++i) {
      const bool pure = rng() % 3 != 0;
      const double events = 1 + count(6);
      const std::array<double, 2> train{pure ? 0.0 : count(6), events};
      const std::array<double, 2> valid =
          kind == 0 ? std::array<double, 2>{count(4), rng() % 4 == 0 ? 0.0 : count(4)}
                    : std::array<double, 2>{count(4), 1 + count(4)};
      leaves.push_back(leaf((*next_key)++, train, valid));
      gx::insert_leaf_by_event_share(leaves.back(), head, 2, 1);
    }
    *twigs = kept_twigs(leaves, rng, 3, role);
    for (std::size_t k = 0; k < twigs->size(); ++k) {
      Kept& t = (*twigs)[k];
      t.twig->registry_index = static_cast<std::int32_t>(k);
      for (std::uint32_t c = 0; c < t.twig->child_count; ++c) t.twig->children[c]->parent = t.twig;
      if (rng() % 8 == 0) t.rows[rng() % t.rows.size()] += 1.0;
    }
    return role;
  }

  // The list's total weight in the role.
  static double total_weight(const TreeNode* head, DataRole role) {
    double total = 0;
    for (const TreeNode* p = head; p != nullptr; p = p->next_ranked) {
      const double* row = role == DataRole::ROLE_VALIDATION ? p->valid_sums : p->train_sums;
      total += row[0] + row[1];
    }
    return total;
  }

  // The walk's lift with the twig collapsed.
  static double walked(const TreeNode* twig, const std::vector<double>& rows, const TreeNode* head,
                       double depth, DataRole role) {
    const double* items[1] = {rows.data()};
    const std::int32_t item_rows[1] = {static_cast<std::int32_t>(twig->child_count)};
    return gx::lift_at_depth(items, item_rows, 1, twig->children, twig->child_count, head, 2, 1,
                             depth, role);
  }

  MemoryPool* pool_ = nullptr;
  std::deque<TreeNode> nodes_;
  std::deque<std::array<double, 2>> sums_;
  std::deque<std::vector<TreeNode*>> child_lists_;
};

}  // namespace ranked_fixture
