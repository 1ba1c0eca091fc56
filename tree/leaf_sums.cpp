#include "tree/leaf_sums.h"

#include <algorithm>

#include "frame/util/pool_alloc.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Room for leaf keys [0, keys).
bool fit_keys(LeafSums& s, std::int32_t keys) {
  if (keys <= s.capacity) return true;
  const std::int32_t capacity = std::max({keys, 2 * s.capacity, 64});
  auto* shares = pool_array<double>(s.pool, static_cast<std::int64_t>(capacity) * kLeafSumSlots, 0);
  auto* counted = pool_array<std::uint8_t>(s.pool, capacity, ALLOC_ZERO);
  if (shares == nullptr || counted == nullptr) {
    pool_release(s.pool, shares);
    pool_release(s.pool, counted);
    return false;
  }
  if (s.capacity > 0) {
    std::copy_n(s.shares, static_cast<std::int64_t>(s.capacity) * kLeafSumSlots, shares);
    std::copy_n(s.counted, s.capacity, counted);
  }
  pool_release(s.pool, s.shares);
  pool_release(s.pool, s.counted);
  s.shares = shares;
  s.counted = counted;
  s.capacity = capacity;
  return true;
}

std::int32_t count_visited_leaf(TreeNode* leaf, void* data) {
  return count_leaf_in_sums(*static_cast<LeafSums*>(data), leaf) ? 0 : 1;
}

}  // namespace

void start_leaf_sums(LeafSums& sums, MemoryPool* pool, const MetricContext& context) {
  sums = LeafSums{};
  sums.pool = pool;
  sums.context = context;
  sums.context.slots = nullptr;
  // add_leaf_metrics numbers a row's slots by the metrics it walks, in bit
  // order (a role other than training walks the per-role ones alone).
  const MetricMask mask = context.mask != 0 ? context.mask : context.model.mask;
  const bool training = context.role == DataRole::ROLE_TRAINING;
  std::int32_t slot = 0;
  for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
    if (((mask >> bit) & 1u) == 0) continue;
    if (!training && metric_defined_per_role(bit) == 0) continue;
    if (((LEAF_ADDITIVE_METRICS >> bit) & 1u) != 0 && sums.slot_count < kLeafSumSlots) {
      sums.slots[sums.slot_count++] = slot;
    }
    ++slot;
  }
}

void release_leaf_sums(LeafSums& sums) {
  if (sums.pool != nullptr) {
    pool_release(sums.pool, sums.shares);
    pool_release(sums.pool, sums.counted);
  }
  sums.shares = nullptr;
  sums.counted = nullptr;
  sums.capacity = 0;
}

bool leaf_sums_follow_walk(const LeafSums& sums) { return sums.context.total_weight > 0.0; }

bool recount_leaf_sums(LeafSums& sums, TreeNode* root) {
  for (ExactSum& s : sums.sums) s.clear();
  if (sums.capacity > 0) std::fill_n(sums.counted, sums.capacity, std::uint8_t{0});
  if (root == nullptr) return true;
  return for_each_leaf(root, &sums, count_visited_leaf) == 0;
}

bool count_leaf_in_sums(LeafSums& sums, TreeNode* leaf) {
  const std::int32_t key = leaf->registry_index;
  if (key < 0) return true;
  if (!fit_keys(sums, key + 1)) return false;
  double row[kMetricCount] = {};
  MetricContext context = sums.context;
  context.slots = row;
  add_leaf_metrics(leaf, &context);
  double* shares = sums.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
  const bool held = sums.counted[key] != 0;
  for (std::int32_t i = 0; i < sums.slot_count; ++i) {
    if (held) sums.sums[i].sub(shares[i]);
    shares[i] = row[sums.slots[i]];
    sums.sums[i].add(shares[i]);
  }
  sums.counted[key] = 1;
  return true;
}

void drop_leaf_from_sums(LeafSums& sums, std::int32_t key) {
  if (key < 0 || key >= sums.capacity || sums.counted[key] == 0) return;
  const double* shares = sums.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
  for (std::int32_t i = 0; i < sums.slot_count; ++i) sums.sums[i].sub(shares[i]);
  sums.counted[key] = 0;
}

void write_leaf_sums(const LeafSums& sums, double* row) {
  for (std::int32_t i = 0; i < sums.slot_count; ++i) row[sums.slots[i]] = sums.sums[i].value();
}

}  // namespace gx
