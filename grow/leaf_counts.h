// The counts a leaf keeps for its own split.
//
// Where every row counts 1, a node's table is the sum of its children's: a
// pass that splits a node whose counts were kept when it became a leaf
// counts the rows of every child but the largest, and the largest child's
// cells are the node's less the others' (plus the rows that reached no
// child, which the pass takes back out of that child's cells). Sums of ones
// are exact, so the cells have the same bits as when every row is counted.
// So are a model's fixed-point sums (frame/util/fixed_sum.h: interval
// targets, fractional weights), which are kept and derived alike.
//
// A kept table holds one 32-bit count per cell of a leaf's table (class k,
// input position p, level or bin c at k x S + M(p) + c), or where the
// model's sums are exact one fixed-point number per number of the table
// (interval targets: the four moments of entry M(p) + c at 4 (M(p) + c)),
// whose sums are exact as well, in pieces of
// kKeptPiece counts from the instance pool: small blocks, which the pool
// takes one by one from the system allocator, where a large block would be
// cut from a chunk of huge pages that a kept table could hold on to long
// after every other block in it is gone. Tables are made for the children of the node a pass splits, when
// those children may be split in turn (above the last depth whose children
// still get a table), filled by the split search as it merges their cells,
// dropped when a leaf turns out not to be splittable, and taken up when the
// leaf is split (its table is then used again for a later leaf). All
// changes are made in serial parts; the workers read them between meetings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "grow/derived_child.h"
#include "platform/engine.h"
#include "platform/kernel.h"

namespace gx {

struct ModelContext;
struct SplitChoice;
struct TreeNode;

// Counts per piece of a kept table (a fixed-point number takes the room of
// four).
inline constexpr std::int64_t kKeptPiece = 3072;

// The counts all kept tables together may hold (64 MiB), fixed-point
// numbers at four counts each.
inline constexpr std::int64_t kKeptCellsLimit = std::int64_t{16} << 20;

// A kept table: its pieces in order.
using KeptTable = std::int32_t* const*;

// Calls f(cells, done, n) for the runs of cells [first, first + count) of
// a kept table, piece by piece: `cells` the run's first, `done` the cells
// of the range before it, `n` its length. A table's cells are 32-bit
// counts, or where the model's sums are exact fixed-point numbers
// (Cell = FixedCell, each four counts' room: a piece holds whole ones).
template <typename Cell = std::int32_t, typename F>
void for_kept_run(KeptTable table, std::int64_t first, std::int64_t count, F f) {
  static_assert(sizeof(Cell) % sizeof(std::int32_t) == 0 &&
                kKeptPiece % (sizeof(Cell) / sizeof(std::int32_t)) == 0);
  constexpr std::int64_t per_piece = kKeptPiece / (sizeof(Cell) / sizeof(std::int32_t));
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t at = first + done;
    const std::int64_t n = std::min(count - done, per_piece - at % per_piece);
    f(reinterpret_cast<Cell*>(table[at / per_piece]) + at % per_piece, done, n);
    done += n;
  }
}

// What the split search of one slot does with kept counts this pass.
struct SlotKeptCounts {
  // The counts of the node split last as a leaf, from which the cells of
  // child `derived` are made; null (and derived none) when every child is
  // counted.
  KeptTable parent = nullptr;
  DerivedChild derived;
  // Per child of the node (the leaf itself for a leaf), where its merged
  // counts are kept, or null; the array null when none are.
  const KeptTable* children = nullptr;
};

// The kept counts of every open leaf and, per tree slot, of the pass.
class LeafCounts {
 public:
  LeafCounts() = default;
  LeafCounts(const LeafCounts&) = delete;
  LeafCounts& operator=(const LeafCounts&) = delete;
  ~LeafCounts() { release(); }

  // Per slot its table's room in counts (S x C, four times that for
  // fixed-point numbers), and the child slots per node.
  // The tables made hold at most `limit_cells` counts in all: past that a
  // leaf keeps none and its split counts every child, as without kept
  // counts, so that a deep tree over many inputs and classes cannot spend
  // unbounded memory on them.
  bool make(MemoryPool* pool, std::span<const std::int64_t> table_cells, std::int64_t slots,
            std::int64_t limit_cells = kKeptCellsLimit);
  void release();
  bool made() const { return pool_ != nullptr; }

  // ---- serial parts ----

  // The pass's node of slot t is the split of `leaf` by `choice` (`split`
  // the new node, or null when the split failed): the counts the leaf kept
  // (in any slot whose tables are as large as slot t's) become the slot's
  // parent counts, and the child whose cells are derived is the largest by
  // the choice's child sums (`cells` a child; with `moments`, an interval
  // target's, by the first: the weight). Whatever the slot held from the
  // pass before is released.
  void take_parent(std::int32_t t, const TreeNode* leaf, const TreeNode* split,
                   const SplitChoice& choice, std::int64_t cells, bool moments = false);
  // The slot's parent counts are not used (the tree is done, or the pass
  // counts every child).
  void drop_parent(std::int32_t t);
  // Makes kept tables for the children of the slot's node (the node itself
  // when it is a leaf) that may be split in turn, while the limit allows;
  // false when memory runs short (the children made so far keep theirs).
  // With `weights` (per child its first training sum, every `stride`
  // numbers), a child whose weight is below `fewest` gets none either: its
  // rows are counted whole when it is split.
  bool keep_children(std::int32_t t, const TreeNode* node, std::int32_t max_depth,
                     const double* weights = nullptr, std::int64_t stride = 0, double fewest = 0.0);
  // Releases the kept counts of a leaf that will not be split.
  void drop_leaf(const TreeNode* leaf);

  // ---- read by the workers between meetings ----

  // The slot's use in this pass's search; with `derive` false the parent
  // counts are left out (the pass counted every child).
  SlotKeptCounts slot(std::int32_t t, bool derive) const;
  // The child whose cells are derived this pass, or none.
  DerivedChild derived(std::int32_t t) const { return derived_ != nullptr ? derived_[t] : DerivedChild{}; }

  // For tests and measurements: the leaves holding kept counts.
  std::int64_t kept_count() const { return kept_; }
  // The counts the tables made hold, spare ones included.
  std::int64_t made_cells() const { return made_cells_; }

 private:
  // A table as made: its piece pointers, then room for the link of a
  // spare table.
  using Table = std::int32_t**;
  struct Kept {
    const TreeNode* leaf;
    Table counts;
    std::int64_t slot;
  };
  Table take(const TreeNode* leaf, std::int64_t& slot);
  bool add(const TreeNode* leaf, std::int64_t slot, Table counts);
  std::int64_t pieces(std::int64_t t) const;
  Table fresh(std::int64_t t);
  void free_table(std::int64_t t, Table table);
  void recycle(std::int64_t t, Table table);
  Table unlink_spare(std::int64_t t);
  bool may_make(std::int64_t t) const;

  MemoryPool* pool_ = nullptr;
  std::int64_t trees_ = 0;
  std::int64_t slots_ = 0;
  std::int64_t* cells_ = nullptr;          // per slot S x C
  Table* parents_ = nullptr;               // per slot
  DerivedChild* derived_ = nullptr;        // per slot
  Table* children_ = nullptr;              // per slot, `slots_` entries
  Table* spare_ = nullptr;                 // per slot, the first spare table
  std::int64_t* spare_of_ = nullptr;       // per slot, the slot whose spares it shares
  Kept* kept_leaves_ = nullptr;
  std::int64_t kept_ = 0;
  std::int64_t capacity_ = 0;
  std::int64_t limit_cells_ = 0;
  std::int64_t made_cells_ = 0;
};

}  // namespace gx
