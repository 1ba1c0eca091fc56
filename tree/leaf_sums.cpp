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
  const std::int64_t numbers = static_cast<std::int64_t>(capacity) * kLeafSumSlots;
  auto* prefixes = s.walk_order ? pool_array<double>(s.pool, numbers, 0) : nullptr;
  if (shares == nullptr || counted == nullptr || (s.walk_order && prefixes == nullptr)) {
    pool_release(s.pool, shares);
    pool_release(s.pool, counted);
    pool_release(s.pool, prefixes);
    return false;
  }
  if (s.capacity > 0) {
    std::copy_n(s.shares, static_cast<std::int64_t>(s.capacity) * kLeafSumSlots, shares);
    std::copy_n(s.counted, s.capacity, counted);
    if (prefixes != nullptr) std::copy_n(s.prefixes, static_cast<std::int64_t>(s.capacity) * kLeafSumSlots, prefixes);
  }
  pool_release(s.pool, s.shares);
  pool_release(s.pool, s.counted);
  pool_release(s.pool, s.prefixes);
  s.shares = shares;
  s.counted = counted;
  s.prefixes = prefixes;
  s.capacity = capacity;
  return true;
}

// A leaf counted or dropped at `key`: the walk's sums change from it on.
void note_changed_key(LeafSums& s, std::int32_t key) {
  s.stale_from = std::min(s.stale_from, key);
  s.keys_used = std::max(s.keys_used, key + 1);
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
    pool_release(sums.pool, sums.prefixes);
  }
  sums.shares = nullptr;
  sums.counted = nullptr;
  sums.prefixes = nullptr;
  sums.capacity = 0;
}

bool leaf_sums_follow_walk(const LeafSums& sums) { return sums.context.total_weight > 0.0; }

bool recount_leaf_sums(LeafSums& sums, TreeNode* root) {
  for (ExactSum& s : sums.sums) s.clear();
  if (sums.capacity > 0) std::fill_n(sums.counted, sums.capacity, std::uint8_t{0});
  sums.stale_from = 0;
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
  if (sums.walk_order) note_changed_key(sums, key);
  return true;
}

void drop_leaf_from_sums(LeafSums& sums, std::int32_t key) {
  if (key < 0 || key >= sums.capacity || sums.counted[key] == 0) return;
  const double* shares = sums.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
  for (std::int32_t i = 0; i < sums.slot_count; ++i) sums.sums[i].sub(shares[i]);
  sums.counted[key] = 0;
  if (sums.walk_order) note_changed_key(sums, key);
}

void write_leaf_sums(const LeafSums& sums, double* row) {
  for (std::int32_t i = 0; i < sums.slot_count; ++i) row[sums.slots[i]] = sums.sums[i].value();
}

bool keep_walk_order(LeafSums& sums) {
  sums.walk_order = true;
  sums.stale_from = 0;
  sums.keys_used = 0;
  if (sums.capacity > 0 && sums.prefixes == nullptr) {
    sums.prefixes = pool_array<double>(sums.pool, static_cast<std::int64_t>(sums.capacity) * kLeafSumSlots, 0);
    if (sums.prefixes == nullptr) return false;
  }
  return true;
}

void write_walk_sums(LeafSums& sums, double* row) {
  const std::int32_t n = sums.slot_count;
  double running[kLeafSumSlots] = {};
  const std::int32_t from = std::max(sums.stale_from, 0);
  if (from > 0 && from <= sums.keys_used) {
    std::copy_n(sums.prefixes + static_cast<std::int64_t>(from - 1) * kLeafSumSlots, n, running);
  }
  // Every slot's prefix is stored (a copy of constant size), the ones not
  // kept as they stood.
  for (std::int32_t key = from; key < sums.keys_used; ++key) {
    double* prefix = sums.prefixes + static_cast<std::int64_t>(key) * kLeafSumSlots;
    if (sums.counted[key] != 0) {
      const double* shares = sums.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
      for (std::int32_t i = 0; i < n; ++i) running[i] += shares[i];
    }
    std::copy_n(running, kLeafSumSlots, prefix);
  }
  sums.stale_from = std::max(sums.keys_used, from);
  if (sums.keys_used > 0) {
    std::copy_n(sums.prefixes + static_cast<std::int64_t>(sums.keys_used - 1) * kLeafSumSlots, n, running);
  }
  for (std::int32_t i = 0; i < n; ++i) row[sums.slots[i]] = running[i];
}

}  // namespace gx
