#include "tree/leaf_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "frame/util/pool_alloc.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Per block of the sums kept in walk order.
enum WalkBlockFlags : std::uint8_t {
  WALK_BLOCK_CHANGED = 1,  // a key of it came or went since it was last added
  WALK_BLOCK_TIE = 2,      // an addition of it may have rounded a tie
  WALK_BLOCK_UNEVEN = 4,   // a share of it is not finite
  WALK_BLOCK_NEGATIVE = 8,  // a share of it is negative
};

// Blocks per group: a group whose blocks did not change moves as one.
constexpr std::int32_t kWalkGroup = 64;

std::int32_t walk_blocks(std::int32_t keys) { return keys / kWalkBlock + 1; }
std::int32_t walk_groups(std::int32_t keys) { return walk_blocks(keys) / kWalkGroup + 1; }

// Room for leaf keys [0, keys).
bool fit_keys(LeafSums& s, std::int32_t keys) {
  if (keys <= s.capacity) return true;
  const std::int32_t capacity = std::max({keys, 2 * s.capacity, 64});
  auto* shares = pool_array<double>(s.pool, static_cast<std::int64_t>(capacity) * kLeafSumSlots, 0);
  auto* counted = pool_array<std::uint8_t>(s.pool, capacity, ALLOC_ZERO);
  const std::int64_t numbers = static_cast<std::int64_t>(capacity) * kLeafSumSlots;
  const std::int64_t block_numbers = static_cast<std::int64_t>(walk_blocks(capacity)) * kLeafSumSlots;
  auto* prefixes = s.walk_order ? pool_array<double>(s.pool, numbers, 0) : nullptr;
  auto* offsets = s.walk_order ? pool_array<double>(s.pool, block_numbers, ALLOC_ZERO) : nullptr;
  auto* blocks = s.walk_order ? pool_array<std::uint8_t>(s.pool, walk_blocks(capacity), ALLOC_ZERO) : nullptr;
  const std::int64_t group_numbers = static_cast<std::int64_t>(walk_groups(capacity)) * kLeafSumSlots;
  auto* group_offsets = s.walk_order ? pool_array<double>(s.pool, group_numbers, ALLOC_ZERO) : nullptr;
  auto* groups = s.walk_order ? pool_array<std::uint8_t>(s.pool, walk_groups(capacity), ALLOC_ZERO) : nullptr;
  if (shares == nullptr || counted == nullptr ||
      (s.walk_order && (prefixes == nullptr || offsets == nullptr || blocks == nullptr ||
                        group_offsets == nullptr || groups == nullptr))) {
    for (void* p : {static_cast<void*>(shares), static_cast<void*>(counted), static_cast<void*>(prefixes),
                    static_cast<void*>(offsets), static_cast<void*>(blocks), static_cast<void*>(group_offsets),
                    static_cast<void*>(groups)}) {
      pool_release(s.pool, p);
    }
    return false;
  }
  if (s.capacity > 0) {
    std::copy_n(s.shares, static_cast<std::int64_t>(s.capacity) * kLeafSumSlots, shares);
    std::copy_n(s.counted, s.capacity, counted);
    if (prefixes != nullptr && s.prefixes != nullptr) {
      std::copy_n(s.prefixes, static_cast<std::int64_t>(s.capacity) * kLeafSumSlots, prefixes);
    }
    if (offsets != nullptr && s.offsets != nullptr) {
      std::copy_n(s.offsets, static_cast<std::int64_t>(walk_blocks(s.capacity)) * kLeafSumSlots, offsets);
    }
    if (blocks != nullptr && s.blocks != nullptr) std::copy_n(s.blocks, walk_blocks(s.capacity), blocks);
    if (group_offsets != nullptr && s.group_offsets != nullptr) {
      std::copy_n(s.group_offsets, static_cast<std::int64_t>(walk_groups(s.capacity)) * kLeafSumSlots,
                  group_offsets);
    }
    if (groups != nullptr && s.groups != nullptr) std::copy_n(s.groups, walk_groups(s.capacity), groups);
  }
  pool_release(s.pool, s.shares);
  pool_release(s.pool, s.counted);
  pool_release(s.pool, s.prefixes);
  pool_release(s.pool, s.offsets);
  pool_release(s.pool, s.blocks);
  pool_release(s.pool, s.group_offsets);
  pool_release(s.pool, s.groups);
  s.shares = shares;
  s.counted = counted;
  s.prefixes = prefixes;
  s.offsets = offsets;
  s.blocks = blocks;
  s.group_offsets = group_offsets;
  s.groups = groups;
  s.capacity = capacity;
  return true;
}

// A leaf counted or dropped at `key`: the walk's sums change from it on.
void note_changed_key(LeafSums& s, std::int32_t key) {
  s.stale_from = std::min(s.stale_from, key);
  s.stale_to = std::max(s.stale_to, key + 1);
  s.keys_used = std::max(s.keys_used, key + 1);
  s.blocks[key / kWalkBlock] |= WALK_BLOCK_CHANGED;
  s.groups[key / kWalkBlock / kWalkGroup] |= WALK_BLOCK_CHANGED;
}

std::int32_t count_visited_leaf(TreeNode* leaf, void* data) {
  return count_leaf_in_sums(*static_cast<LeafSums*>(data), leaf) ? 0 : 1;
}

// ---- the walk's sums by blocks ----

constexpr std::uint64_t kExponentBits = 0x7FF0000000000000u;

// The power of two at the bottom of the binade of x (x positive and
// normal).
double binade_floor(double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & kExponentBits);
}

// Whether r = fl(s + x) may have rounded a tie: its error is exactly half
// a unit of r's binade (a block moves only where s and r lie in one
// binade). Sums too small for that unit to be normal count as ties.
bool rounded_a_tie(double s, double x, double r) {
  const double b = r - s;
  const double error = (s - (r - b)) + (x - b);  // exact (two-sum)
  if (error == 0.0) return false;
  const double a = std::fabs(r);
  if (!(a >= 0x1p-900) || !(a < std::numeric_limits<double>::infinity())) return true;
  const double unit = binade_floor(a) * 0x1p-52;
  return std::fabs(error) == 0.5 * unit;
}

bool same_bits(const double* a, const double* b, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The sums of one pass over the blocks: what the walk adds up to before
// the current block, as it stood before the pass (`before`) and as it
// stands now (`now`).
struct WalkCarry {
  double before[kLeafSumSlots];
  double now[kLeafSumSlots];
};

double* prefix_at(const LeafSums& s, std::int32_t key) {
  return s.prefixes + static_cast<std::int64_t>(key) * kLeafSumSlots;
}

double* offset_of(const LeafSums& s, std::int32_t block) {
  return s.offsets + static_cast<std::int64_t>(block) * kLeafSumSlots;
}

double* group_offset_of(const LeafSums& s, std::int32_t group) {
  return s.group_offsets + static_cast<std::int64_t>(group) * kLeafSumSlots;
}

// The walk's sum of slot i up to and including `key` as kept: its entry
// moved by its block's offset, then by its group's.
double kept_prefix(const LeafSums& s, std::int32_t key, std::int32_t i) {
  const std::int32_t b = key / kWalkBlock;
  return (prefix_at(s, key)[i] + offset_of(s, b)[i]) + group_offset_of(s, b / kWalkGroup)[i];
}

// Group g's offset moved into its blocks' (exactly: a group moves only
// while its sums and its blocks' lie in one binade).
void open_group(LeafSums& s, std::int32_t g, std::int32_t blocks) {
  double* offset = group_offset_of(s, g);
  const std::int32_t n = s.slot_count;
  bool moved = false;
  for (std::int32_t i = 0; i < n; ++i) moved = moved || offset[i] != 0.0;
  if (!moved) return;
  for (std::int32_t b = g * kWalkGroup; b < std::min((g + 1) * kWalkGroup, blocks); ++b) {
    double* block = offset_of(s, b);
    for (std::int32_t i = 0; i < n; ++i) block[i] += offset[i];
  }
  std::fill_n(offset, n, 0.0);
}

// Group g's flags from its blocks'.
void close_group(LeafSums& s, std::int32_t g, std::int32_t blocks) {
  std::uint8_t flags = 0;
  for (std::int32_t b = g * kWalkGroup; b < std::min((g + 1) * kWalkGroup, blocks); ++b) flags |= s.blocks[b];
  s.groups[g] = flags;
}

// Block b's keys [first, end) added again from c.now (which then holds its
// last sum); its flags from its additions.
void add_block(LeafSums& s, std::int32_t b, std::int32_t first, std::int32_t end, WalkCarry& c) {
  const std::int32_t n = s.slot_count;
  std::uint8_t flags = 0;
  for (std::int32_t key = first; key < end; ++key) {
    double* prefix = prefix_at(s, key);
    if (s.counted[key] != 0) {
      const double* shares = s.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
      for (std::int32_t i = 0; i < n; ++i) {
        const double x = shares[i];
        const double r = c.now[i] + x;
        if (!std::isfinite(x)) {
          flags |= WALK_BLOCK_UNEVEN;
        } else if (x < 0.0) {
          flags |= WALK_BLOCK_NEGATIVE;
        }
        if (rounded_a_tie(c.now[i], x, r)) flags |= WALK_BLOCK_TIE;
        c.now[i] = r;
      }
    }
    std::copy_n(c.now, n, prefix);
  }
  std::fill_n(offset_of(s, b), n, 0.0);
  s.blocks[b] = flags;
}

// Slot i's move from c.before to c.now where both lie in the binade of the
// sum before (low to high), and at a tie by an even number of its units (a
// tie rounds to the even neighbour: the additions after it round alike only
// then); false otherwise. The move is exact.
struct BinadeMove {
  double moved = 0;
  double low = 0;
  double high = 0;
};
bool move_in_binade(const WalkCarry& c, std::int32_t i, bool tie, BinadeMove& m) {
  const double before = c.before[i];
  if (!(before >= std::numeric_limits<double>::min())) return false;
  m.low = binade_floor(before);
  m.high = 2.0 * m.low;
  const double now = c.now[i];
  if (!(now >= m.low) || !(now < m.high)) return false;
  m.moved = now - before;
  return !tie || (static_cast<std::int64_t>(m.moved / (m.low * 0x1p-52)) & 1) == 0;
}

// Keys up to `last` of a block or group that did not change (its flags
// and offset given) moved by what their start moved, when their sums
// allow: for each slot the sums before and after the move within the
// binade of the sum before them, and a move of an even number of units
// where an addition rounded a tie. With no share below 0 the sums rise
// from that sum to the last one, which bounds them. With one (a block
// only, `first` its first key; a group gives -1) every sum of the block
// lies at least a unit above the binade's bottom before and after the
// move, so that no addition's exact sum falls below it. Then the walk's
// additions round alike, each moved by the same whole number of units: the
// offset takes the move (exactly, as every sum of the keys and their
// entries lie in that binade) and c.now their last sum.
bool move_keys(const LeafSums& s, std::uint8_t flags, double* offset, std::int32_t first, std::int32_t last,
               WalkCarry& c) {
  if ((flags & WALK_BLOCK_UNEVEN) != 0) return false;
  const bool negative = (flags & WALK_BLOCK_NEGATIVE) != 0;
  if (negative && first < 0) return false;
  const bool tie = (flags & WALK_BLOCK_TIE) != 0;
  const std::int32_t n = s.slot_count;
  double moved[kLeafSumSlots];
  double end[kLeafSumSlots];
  double last_before[kLeafSumSlots];
  for (std::int32_t i = 0; i < n; ++i) {
    BinadeMove m;
    if (!move_in_binade(c, i, tie, m)) return false;
    const double high = m.high;
    moved[i] = m.moved;
    last_before[i] = kept_prefix(s, last, i);
    if (!(last_before[i] < high)) return false;
    end[i] = last_before[i] + moved[i];
    if (!(end[i] < high)) return false;
    if (negative) {
      double least = last_before[i];
      double most = last_before[i];
      for (std::int32_t key = first; key < last; ++key) {
        const double sum = kept_prefix(s, key, i);
        least = std::min(least, sum);
        most = std::max(most, sum);
      }
      const double floor = m.low + m.low * 0x1p-52;  // a unit above the binade's bottom
      if (!(least >= floor) || !(least + moved[i] >= floor) || !(most < high) || !(most + moved[i] < high)) {
        return false;
      }
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    offset[i] += moved[i];
    c.before[i] = last_before[i];
    c.now[i] = end[i];
  }
  return true;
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
    pool_release(sums.pool, sums.offsets);
    pool_release(sums.pool, sums.blocks);
    pool_release(sums.pool, sums.group_offsets);
    pool_release(sums.pool, sums.groups);
  }
  sums.shares = nullptr;
  sums.counted = nullptr;
  sums.prefixes = nullptr;
  sums.offsets = nullptr;
  sums.blocks = nullptr;
  sums.group_offsets = nullptr;
  sums.groups = nullptr;
  sums.capacity = 0;
}

bool leaf_sums_follow_walk(const LeafSums& sums) { return sums.context.total_weight > 0.0; }

bool recount_leaf_sums(LeafSums& sums, TreeNode* root) {
  for (ExactSum& s : sums.sums) s.clear();
  if (sums.capacity > 0) std::fill_n(sums.counted, sums.capacity, std::uint8_t{0});
  sums.stale_from = 0;
  sums.keys_written = 0;
  if (root == nullptr) return true;
  return for_each_leaf(root, &sums, count_visited_leaf) == 0;
}

bool count_leaf_in_sums(LeafSums& sums, TreeNode* leaf) {
  const std::int32_t key = leaf->registry_index;
  if (key < 0) return true;
  double row[kMetricCount] = {};
  MetricContext context = sums.context;
  context.slots = row;
  add_leaf_metrics(leaf, &context);
  double shares[kLeafSumSlots] = {};
  for (std::int32_t i = 0; i < sums.slot_count; ++i) shares[i] = row[sums.slots[i]];
  return count_shares_in_sums(sums, key, shares);
}

bool reserve_leaf_keys(LeafSums& sums, std::int32_t keys) { return fit_keys(sums, keys); }

bool count_shares_in_sums(LeafSums& sums, std::int32_t key, const double* shares) {
  if (key < 0) return true;
  if (!fit_keys(sums, key + 1)) return false;
  double* kept = sums.shares + static_cast<std::int64_t>(key) * kLeafSumSlots;
  const bool held = sums.counted[key] != 0;
  for (std::int32_t i = 0; i < sums.slot_count; ++i) {
    if (held) sums.sums[i].sub(kept[i]);
    kept[i] = shares[i];
    sums.sums[i].add(kept[i]);
  }
  sums.counted[key] = 1;
  if (sums.walk_order) note_changed_key(sums, key);
  return true;
}

void ask_for_leaf_key(const LeafSums& sums, std::int32_t key) {
  if (key < 0 || key >= sums.capacity) return;
  const auto at = static_cast<std::int64_t>(key) * kLeafSumSlots;
  __builtin_prefetch(sums.counted + key, 1);
  __builtin_prefetch(sums.shares + at, 1);
  if (sums.prefixes != nullptr) __builtin_prefetch(sums.prefixes + at, 1);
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
  sums.stale_to = 0;
  sums.keys_used = 0;
  sums.keys_written = 0;
  if (sums.capacity > 0 && sums.prefixes == nullptr) {
    const std::int32_t blocks = walk_blocks(sums.capacity);
    sums.prefixes = pool_array<double>(sums.pool, static_cast<std::int64_t>(sums.capacity) * kLeafSumSlots, 0);
    sums.offsets = pool_array<double>(sums.pool, static_cast<std::int64_t>(blocks) * kLeafSumSlots, ALLOC_ZERO);
    sums.blocks = pool_array<std::uint8_t>(sums.pool, blocks, ALLOC_ZERO);
    const std::int32_t groups = walk_groups(sums.capacity);
    sums.group_offsets = pool_array<double>(sums.pool, static_cast<std::int64_t>(groups) * kLeafSumSlots, ALLOC_ZERO);
    sums.groups = pool_array<std::uint8_t>(sums.pool, groups, ALLOC_ZERO);
    if (sums.prefixes == nullptr || sums.offsets == nullptr || sums.blocks == nullptr ||
        sums.group_offsets == nullptr || sums.groups == nullptr) {
      return false;
    }
  }
  return true;
}

namespace {

// What one pass over the walk's sums knows: where they may have changed.
struct WalkPass {
  std::int32_t used;
  std::int32_t written;
  std::int32_t blocks;  // of the used keys
};

// The last key of block b.
std::int32_t last_key(const WalkPass& p, std::int32_t b) {
  return std::min((b + 1) * kWalkBlock, p.used) - 1;
}

// Whether block b is as it was when last added (apart from moves).
bool block_kept(const LeafSums& sums, const WalkPass& p, std::int32_t b) {
  return last_key(p, b) < p.written && (sums.blocks[b] & WALK_BLOCK_CHANGED) == 0;
}

// Blocks from b (kept; c.before and c.now not alike) to before `end` of an
// opened group moved as one where they can: the longest run from b of
// kept blocks whose shares are finite and not below 0 and whose sums lie,
// before and after the move, within the binade of the sum before them
// (they rise through the run, so its last sum bounds them all), moved as
// move_keys moves a block, each by the same move. The first block past
// the run; b where no run of two or more blocks moves, *scanned then past
// the kept blocks looked at (a later try within them would look again).
std::int32_t move_block_run(LeafSums& sums, const WalkPass& p, std::int32_t b, std::int32_t end,
                            WalkCarry& c, std::int32_t* scanned) {
  const std::int32_t n = sums.slot_count;
  std::uint8_t flags = 0;
  std::int32_t run_end = b;
  for (; run_end < end && block_kept(sums, p, run_end); ++run_end) {
    if ((sums.blocks[run_end] & (WALK_BLOCK_UNEVEN | WALK_BLOCK_NEGATIVE)) != 0) break;
    flags |= sums.blocks[run_end];
  }
  *scanned = run_end;
  if (run_end - b < 2) return b;
  double moved[kLeafSumSlots];
  double high[kLeafSumSlots];
  for (std::int32_t i = 0; i < n; ++i) {
    BinadeMove m;
    if (!move_in_binade(c, i, (flags & WALK_BLOCK_TIE) != 0, m)) return b;
    moved[i] = m.moved;
    high[i] = m.high;
  }
  // Whether the run up to and including block `last_block` fits.
  auto fits = [&](std::int32_t last_block) {
    const std::int32_t key = last_key(p, last_block);
    for (std::int32_t i = 0; i < n; ++i) {
      const double last_before = kept_prefix(sums, key, i);
      if (!(last_before < high[i]) || !(last_before + moved[i] < high[i])) return false;
    }
    return true;
  };
  std::int32_t fitting = b - 1;  // the last block known to fit
  std::int32_t failing = run_end;  // the first block known not to
  while (failing - fitting > 1) {
    const std::int32_t mid = fitting + (failing - fitting) / 2;
    if (fits(mid)) {
      fitting = mid;
    } else {
      failing = mid;
    }
  }
  if (fitting - b < 1) return b;
  const std::int32_t key = last_key(p, fitting);
  for (std::int32_t i = 0; i < n; ++i) {
    c.before[i] = kept_prefix(sums, key, i);
    c.now[i] = c.before[i] + moved[i];
  }
  for (std::int32_t k = b; k <= fitting; ++k) {
    double* offset = offset_of(sums, k);
    for (std::int32_t i = 0; i < n; ++i) offset[i] += moved[i];
  }
  return fitting + 1;
}

// Blocks [b, end) of one group, each added again, moved, or passed over
// where nothing before it moved. True when the rest of the sums is as it
// was.
bool pass_blocks(LeafSums& sums, const WalkPass& p, std::int32_t b, std::int32_t end, WalkCarry& c) {
  const std::int32_t n = sums.slot_count;
  std::int32_t runs_from = b;  // no run is tried again before it
  for (; b < end; ++b) {
    const std::int32_t first = b * kWalkBlock;
    const std::int32_t last = std::min(first + kWalkBlock, p.used) - 1;
    const bool kept = last < p.written && (sums.blocks[b] & WALK_BLOCK_CHANGED) == 0;
    if (kept && same_bits(c.before, c.now, n)) {
      // Nothing before it moved: neither did it, nor anything after it
      // that did not change.
      if (first >= sums.stale_to && p.used <= p.written) return true;
      for (std::int32_t i = 0; i < n; ++i) c.before[i] = c.now[i] = kept_prefix(sums, last, i);
      continue;
    }
    if (kept && b >= runs_from) {
      std::int32_t scanned = b;
      const std::int32_t past = move_block_run(sums, p, b, end, c, &scanned);
      if (past > b) {
        b = past - 1;
        continue;
      }
      runs_from = scanned;
    }
    if (kept && move_keys(sums, sums.blocks[b], offset_of(sums, b), first, last, c)) continue;
    double before[kLeafSumSlots];
    for (std::int32_t i = 0; i < n; ++i) before[i] = last < p.written ? kept_prefix(sums, last, i) : 0.0;
    add_block(sums, b, first, last + 1, c);
    std::copy_n(before, n, c.before);
  }
  return false;
}

}  // namespace

void write_walk_sums(LeafSums& sums, double* row) {
  const std::int32_t n = sums.slot_count;
  const std::int32_t used = sums.keys_used;
  const WalkPass p{used, std::min(sums.keys_written, used), (used + kWalkBlock - 1) / kWalkBlock};
  const std::int32_t from = std::min(std::max(sums.stale_from, 0), p.written);
  if (from < used) {
    WalkCarry c{};
    std::int32_t b = from / kWalkBlock;
    for (std::int32_t i = 0; b > 0 && i < n; ++i) {
      c.before[i] = c.now[i] = kept_prefix(sums, b * kWalkBlock - 1, i);
    }
    // The group of the first change is passed block by block; each later
    // one moves as one where it can.
    for (bool opened = true; b < p.blocks;) {
      const std::int32_t g = b / kWalkGroup;
      const std::int32_t end = std::min((g + 1) * kWalkGroup, p.blocks);
      const std::int32_t last = std::min(end * kWalkBlock, used) - 1;
      const bool kept = !opened && last < p.written && (sums.groups[g] & WALK_BLOCK_CHANGED) == 0;
      if (kept && same_bits(c.before, c.now, n)) {
        if (b * kWalkBlock >= sums.stale_to && used <= p.written) break;
        for (std::int32_t i = 0; i < n; ++i) c.before[i] = c.now[i] = kept_prefix(sums, last, i);
        b = end;
        continue;
      }
      if (kept && move_keys(sums, sums.groups[g], group_offset_of(sums, g), -1, last, c)) {
        b = end;
        continue;
      }
      opened = false;
      open_group(sums, g, p.blocks);
      const bool rest_kept = pass_blocks(sums, p, b, end, c);
      close_group(sums, g, p.blocks);
      if (rest_kept) break;
      b = end;
    }
  }
  sums.stale_from = used;
  sums.stale_to = 0;
  sums.keys_written = used;
  for (std::int32_t i = 0; i < n; ++i) row[sums.slots[i]] = used > 0 ? kept_prefix(sums, used - 1, i) : 0.0;
}

}  // namespace gx
