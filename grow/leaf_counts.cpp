#include "grow/leaf_counts.h"

#include <algorithm>
#include <cstring>

#include "frame/util/pool_alloc.h"
#include "tree/split_choice.h"
#include "tree/store.h"

namespace gx {

bool LeafCounts::make(MemoryPool* pool, std::span<const std::int64_t> table_cells,
                      std::int64_t slots, std::int64_t limit_cells) {
  release();
  const auto trees = static_cast<std::int64_t>(table_cells.size());
  if (pool == nullptr || trees < 1 || slots < 1) return false;
  pool_ = pool;
  trees_ = trees;
  slots_ = slots;
  cells_ = pool_array<std::int64_t>(pool, trees, 0);
  parents_ = pool_array<Table>(pool, trees, ALLOC_ZERO);
  derived_ = pool_array<DerivedChild>(pool, trees, 0);
  children_ = pool_array<Table>(pool, trees * slots, ALLOC_ZERO);
  spare_ = pool_array<Table>(pool, trees, ALLOC_ZERO);
  spare_of_ = pool_array<std::int64_t>(pool, trees, 0);
  if (cells_ == nullptr || parents_ == nullptr || derived_ == nullptr || children_ == nullptr ||
      spare_ == nullptr || spare_of_ == nullptr) {
    release();
    return false;
  }
  std::copy(table_cells.begin(), table_cells.end(), cells_);
  // Slots of one size in a row share their spare tables (where a pass
  // splits several leaves of a tree every slot's tables are of one size):
  // a table recycled by one slot serves the next leaf of any of them, and
  // the tables made are as many as are kept at once, not as many as the
  // slots that ever kept one.
  for (std::int64_t t = 0; t < trees; ++t) {
    spare_of_[t] = t > 0 && cells_[t] == cells_[t - 1] ? spare_of_[t - 1] : t;
  }
  std::fill_n(derived_, trees, DerivedChild{});
  limit_cells_ = limit_cells;
  return true;
}

void LeafCounts::release() {
  if (pool_ == nullptr) return;
  for (std::int64_t i = 0; i < kept_; ++i) free_table(kept_leaves_[i].slot, kept_leaves_[i].counts);
  for (std::int64_t t = 0; parents_ != nullptr && t < trees_; ++t) free_table(t, parents_[t]);
  for (std::int64_t t = 0; spare_ != nullptr && t < trees_; ++t) {
    while (spare_[t] != nullptr) free_table(t, unlink_spare(t));
  }
  for (void* block : {static_cast<void*>(kept_leaves_), static_cast<void*>(cells_),
                      static_cast<void*>(parents_), static_cast<void*>(derived_),
                      static_cast<void*>(children_), static_cast<void*>(spare_),
                      static_cast<void*>(spare_of_)}) {
    pool_release(pool_, block);
  }
  pool_ = nullptr;
  trees_ = slots_ = kept_ = capacity_ = limit_cells_ = made_cells_ = 0;
  cells_ = nullptr;
  parents_ = nullptr;
  derived_ = nullptr;
  children_ = nullptr;
  spare_ = nullptr;
  spare_of_ = nullptr;
  kept_leaves_ = nullptr;
}

// Tables are recycled per size of slot rather than handed back, so that
// the allocator's memory does not spread as tables come and go every pass.
// A spare table holds the next spare after its piece pointers.
LeafCounts::Table LeafCounts::unlink_spare(std::int64_t t) {
  Table& first = spare_[spare_of_[t]];
  Table table = first;
  if (table != nullptr) std::memcpy(&first, table + pieces(t), sizeof(Table));
  return table;
}

void LeafCounts::recycle(std::int64_t t, Table table) {
  if (table == nullptr) return;
  Table& first = spare_[spare_of_[t]];
  std::memcpy(table + pieces(t), &first, sizeof(Table));
  first = table;
}

std::int64_t LeafCounts::pieces(std::int64_t t) const {
  return std::max<std::int64_t>((cells_[t] + kKeptPiece - 1) / kKeptPiece, 1);
}

void LeafCounts::free_table(std::int64_t t, Table table) {
  if (table == nullptr) return;
  for (std::int64_t i = 0; i < pieces(t); ++i) pool_release(pool_, table[i]);
  pool_release(pool_, table);
  made_cells_ -= cells_[t];
}

// A spare table, or room under the limit for a new one.
bool LeafCounts::may_make(std::int64_t t) const {
  return spare_[spare_of_[t]] != nullptr || cells_[t] <= limit_cells_ - made_cells_;
}

LeafCounts::Table LeafCounts::fresh(std::int64_t t) {
  if (Table table = unlink_spare(t); table != nullptr) return table;
  // The piece pointers and the spare link (a pointer as well).
  static_assert(sizeof(Table) == sizeof(std::int32_t*));
  const std::int64_t n = pieces(t);
  Table table = pool_array<std::int32_t*>(pool_, n + 1, ALLOC_ZERO);
  if (table == nullptr) return nullptr;
  made_cells_ += cells_[t];  // given back by free_table, as a table half made is
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t count = std::clamp<std::int64_t>(cells_[t] - i * kKeptPiece, 1, kKeptPiece);
    table[i] = pool_array<std::int32_t>(pool_, count, 0);
    if (table[i] == nullptr) {
      free_table(t, table);
      return nullptr;
    }
  }
  return table;
}

LeafCounts::Table LeafCounts::take(const TreeNode* leaf, std::int64_t& slot) {
  for (std::int64_t i = 0; i < kept_; ++i) {
    if (kept_leaves_[i].leaf != leaf) continue;
    Table counts = kept_leaves_[i].counts;
    slot = kept_leaves_[i].slot;
    kept_leaves_[i] = kept_leaves_[--kept_];
    return counts;
  }
  return nullptr;
}

bool LeafCounts::add(const TreeNode* leaf, std::int64_t slot, Table counts) {
  if (kept_ == capacity_) {
    const std::int64_t grown = std::max<std::int64_t>(16, 2 * capacity_);
    Kept* more = pool_array<Kept>(pool_, grown, 0);
    if (more == nullptr) return false;
    if (kept_ > 0) std::memcpy(more, kept_leaves_, static_cast<std::size_t>(kept_) * sizeof(Kept));
    pool_release(pool_, kept_leaves_);
    kept_leaves_ = more;
    capacity_ = grown;
  }
  kept_leaves_[kept_++] = {leaf, counts, slot};
  return true;
}

void LeafCounts::drop_parent(std::int32_t t) {
  if (pool_ == nullptr || t < 0 || t >= trees_) return;
  recycle(t, parents_[t]);
  parents_[t] = nullptr;
  derived_[t] = DerivedChild{};
}

void LeafCounts::take_parent(std::int32_t t, const TreeNode* leaf, const TreeNode* split,
                             const SplitChoice& choice, std::int64_t cells, bool moments) {
  if (pool_ == nullptr || t < 0 || t >= trees_) return;
  drop_parent(t);
  std::int64_t slot = t;
  Table counts = take(leaf, slot);
  if (counts == nullptr) return;
  // A table made in another slot serves when it is as large (slots that
  // take the nodes of any tree are made alike); another tree's table does
  // not fit this split.
  if (slot != t && cells_[slot] != cells_[t]) {
    recycle(slot, counts);
    return;
  }
  // Every child must be there: the search derives one child's cells from
  // the cells of all the others, merged just before.
  const std::int64_t n = split != nullptr ? split->child_count : 0;
  bool whole = split != nullptr && split->is_leaf == 0 && split->children != nullptr && n >= 2 &&
               n <= slots_ && n == static_cast<std::int64_t>(choice.last_child) + 1;
  for (std::int64_t c = 0; whole && c < n; ++c) whole = split->children[c] != nullptr;
  if (!whole) {
    recycle(t, counts);
    return;
  }
  // The largest child by the choice's sums is the one not counted; any
  // child would give the same cells, the largest saves the most rows.
  std::int32_t largest = 0;
  double most = -1.0;
  for (std::int64_t c = 0; c < n; ++c) {
    double rows = 0.0;
    const std::int64_t weighed = moments ? std::min<std::int64_t>(cells, 1) : cells;
    for (std::int64_t k = 0; choice.child_sums != nullptr && k < weighed; ++k) {
      rows += choice.child_sums[c * cells + k];
    }
    if (rows > most) {
      most = rows;
      largest = static_cast<std::int32_t>(c);
    }
  }
  parents_[t] = counts;
  derived_[t] = DerivedChild::at(largest);
}

bool LeafCounts::keep_children(std::int32_t t, const TreeNode* node, std::int32_t max_depth,
                               const double* weights, std::int64_t stride, double fewest) {
  if (pool_ == nullptr || t < 0 || t >= trees_) return true;
  Table* children = children_ + t * slots_;
  std::fill_n(children, slots_, nullptr);
  if (node == nullptr) return true;
  const std::int64_t n = node->is_leaf != 0 ? 1 : node->child_count;
  for (std::int64_t c = 0; c < n && c < slots_; ++c) {
    const TreeNode* leaf = node->is_leaf != 0 ? node : node->children[c];
    // A leaf at the last depth but one is split into children at the
    // limit, which get no table: its counts would never be read.
    if (leaf == nullptr || (max_depth >= 0 && static_cast<std::int64_t>(leaf->depth) >=
                                                  static_cast<std::int64_t>(max_depth) - 1)) {
      continue;
    }
    if (weights != nullptr && weights[c * stride] < fewest) continue;
    if (!may_make(t)) continue;  // counted whole when split
    Table counts = fresh(t);
    if (counts == nullptr) return false;
    if (!add(leaf, t, counts)) {
      recycle(t, counts);
      return false;
    }
    children[c] = counts;
  }
  return true;
}

void LeafCounts::drop_leaf(const TreeNode* leaf) {
  if (pool_ == nullptr) return;
  std::int64_t slot = 0;
  Table counts = take(leaf, slot);
  if (counts == nullptr) return;
  std::replace(children_, children_ + trees_ * slots_, counts, static_cast<Table>(nullptr));
  recycle(slot, counts);
}

SlotKeptCounts LeafCounts::slot(std::int32_t t, bool derive) const {
  if (pool_ == nullptr || t < 0 || t >= trees_) return {};
  SlotKeptCounts s;
  if (derive && parents_[t] != nullptr && !derived_[t].none()) {
    s.parent = parents_[t];
    s.derived = derived_[t];
  }
  s.children = children_ + t * slots_;
  return s;
}

}  // namespace gx
