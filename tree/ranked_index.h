// The ranked leaf list of one tree held a second time as a balanced search
// tree in the list's order, so that a leaf's place, and the event rate at a
// depth of weight, are found in log time rather than by a walk along the
// list. Each entry holds its leaf's event weight and weight in one data role
// (the role's sums, else the training sums, as the walks read them) and the
// sums over its subtree.
//
// The rates it gives are the walks' own to the last bit, since it gives
// them only where every sum a walk makes is exact in any order: every count
// cell of every leaf it ever held a whole number of at least 0, and their
// total at most 2^53 (`exact`). Elsewhere the callers walk.
//
// Entries are kept by leaf key; arrays from a kernel pool. The searches
// keep what they found until the list changes, so one index serves one
// thread at a time, its readers too.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "tree/metrics.h"
#include "tree/store.h"

namespace gx {

// A place in the order of the list: a leaf's training event share and key,
// or the end (after every leaf).
struct RankedKey {
  double share = 0.0;
  std::int32_t key = -1;
  bool end = true;
};

// Whether a is before b in the list's order (the end is after every leaf).
bool ranked_key_before(const RankedKey& a, const RankedKey& b);

// What a twig's rate read of the list: the place the walk ends at (the
// leaf that reaches the depth, or the leaf before which the item went when
// the item reached it; the end where the depth is not reached), the leaf
// before which the item went (the end: after the last), the item's rate,
// and which of the item and the anchor came first.
struct RankedReading {
  enum Kind : std::uint8_t { NotReached, ItemAfter, ItemReaches, ItemBefore };
  RankedKey anchor;
  RankedKey place;
  double item_rate = 0.0;
  Kind kind = NotReached;
  // Where the rate is RankedIndex::behind_rate's for a piece (the sums of
  // the twig's children after the anchor, its item where every child is):
  // the piece's event weight and weight.
  bool split = false;
  double behind_event = 0.0;
  double behind_weight = 0.0;
};

// A collapse seen by the list: leaves out (their places) and the leaf that
// merges them in (its place and rate), or no leaf in.
struct RankedChange {
  const RankedKey* removed = nullptr;
  std::int32_t removed_count = 0;
  RankedKey inserted;  // the end: none
  double inserted_rate = 0.0;
  const double* removed_weight = nullptr;  // the leaves' weights in the index's role, or null
};

// Whether a twig's rate is as it was after a collapse of other leaves than
// the twig's children (the leaf in weighs and counts what the leaves out
// did). It is where every leaf changed lies after the anchor (the walk
// ends before any of them, and the item's place, at or before the anchor,
// is still the first leaf of a rate at most its own); where every leaf
// changed lies before the anchor (the pieces ahead of it weigh and count
// as they did, the merged leaf being its children's sum), the item keeps
// its side of the anchor (no leaf of a rate at most its own comes in ahead
// of it where it came after or reached the depth; the leaf it went before
// stays where it went ahead); where the item went before the anchor, the
// leaves out weigh nothing on the side of the anchor that the leaf in does
// not go to, and neither the anchor nor the item's place goes (the pieces
// ahead of the anchor weigh and count as they did, and the first leaf of a
// rate at most the item's is at or before its place); or where the depth
// was not reached (the total is as it was).
bool reading_holds(const RankedReading& reading, const RankedChange& change);

class RankedIndex {
 public:
  explicit RankedIndex(MemoryPool* pool) : pool_(pool) {}
  RankedIndex(const RankedIndex&) = delete;
  RankedIndex& operator=(const RankedIndex&) = delete;
  ~RankedIndex();

  // Every leaf of the list that starts at `head`, valued in `role`. False
  // without memory (the index is then not usable).
  bool build(const TreeNode* head, std::int32_t cells, std::int32_t event_level, DataRole role);

  // Whether the index follows its list (it stops when memory runs out).
  bool usable() const { return usable_; }
  // Whether it gives rates (see above).
  bool exact() const { return usable_ && exact_; }
  DataRole role() const { return role_; }

  // Takes the leaf in at its place and tells the leaf it follows (null: it
  // goes first). False without memory: the index is then not usable.
  bool insert(TreeNode* leaf, TreeNode** after);
  // Takes the leaf out (a leaf it does not hold: nothing).
  void erase(const TreeNode* leaf);

  // The held leaf that a leaf not held goes right after in the list (null:
  // it goes first).
  TreeNode* place_of(const TreeNode* leaf) const;

  // The first place changed by insert or erase since the last call, if
  // any; the record of changes starts afresh.
  bool take_first_change(RankedKey* out);

  // event_rate_at_depth over the list (missing for a depth of 0 or below).
  // Only where `exact`.
  double rate(double depth) const;

  // What the rate of a twig reads of it: its rows (one per child, in the
  // index's role) summed as the walk sums them into one item, and the place
  // of its first child in the list.
  struct TwigItem {
    static constexpr std::int32_t kKept = 4;
    double event = 0.0;
    double weight = 0.0;
    RankedKey first_child;
    RankedKey last_child;  // the end: no child held
    // The entries of its children that the index holds, each once (their
    // count; -1 where there are more than kKept, and the twig is read).
    std::int32_t held[kKept] = {};
    std::int32_t held_count = -1;
    bool all_held = false;  // every child of the twig is held
  };
  TwigItem twig_item(const TreeNode* twig, const double* rows) const;

  // lift_at_depth over the list with the twig's children left out and its
  // rows merged in as one item, and what it read. Only where `exact`, for
  // a twig whose children are leaves.
  double twig_rate(const TreeNode* twig, const double* rows, double depth, RankedReading* reading);

  // The same rate from the twig's item alone, where its children lie after
  // every place the walk reads (many twigs share an item, and so the rate):
  // false where they do not, and the twig's own rate is needed.
  bool shared_twig_rate(const TwigItem& item, double depth, double* rate, RankedReading* reading);
  // The twig's own rate from its item (what twig_rate gives without
  // looking for a shared one).
  double own_twig_rate(const TreeNode* twig, const TwigItem& item, double depth,
                       RankedReading* reading);

  // The list's walk with a piece (event weight and weight) put ahead of
  // every entry: false where it does not reach the depth at an entry past
  // the piece, else that entry (`anchor`) and the rate there. A twig whose
  // children after the anchor are that piece, its item going at or before
  // the anchor, has this rate as its own to the last bit: the walk with
  // the twig collapsed passes the same sums up to the anchor and reaches
  // the depth there, whatever else its children and rows are.
  bool behind_rate(double event, double weight, double depth, RankedKey* anchor,
                   double* rate) const;

  // The place where the list's own walk reaches the depth (the end where
  // it does not), and the least rate of the entries up to and including a
  // place (+inf for none).
  RankedKey reach(double depth) const;
  double least_rate_through(const RankedKey& place) const;

  // Where a twig lies against the place `reach` gives, from its item:
  // every child held,
  // its item their sums, and children and item on one side of the place
  // with none of them at it (After: every child after the place and the
  // item's rate below `least`, the least rate through it; Ahead: every
  // child ahead of it and the item's place, `witness`, at or before it).
  // Such a twig's rate is then the list's own at the depth, to the last
  // bit: the walk passes the same sums up to the place and reaches the
  // depth there.
  enum class Side : std::uint8_t { Across, After, Ahead };
  Side twig_side(const TwigItem& item, const RankedKey& place, double least,
                 RankedKey* witness) const;

  // Calls `visit` with each held leaf of a place after `after` (or at it,
  // `with_after`) and at or before `through`, in the list's order.
  void leaves_between(const RankedKey& after, bool with_after, const RankedKey& through,
                      void (*visit)(const TreeNode* leaf, void* data), void* data) const;

  // A leaf's place in the order and its rate in the index's role.
  RankedKey key_of_leaf(const TreeNode* leaf) const;
  double rate_of_leaf(const TreeNode* leaf) const;
  double weight_of_leaf(const TreeNode* leaf) const;

 private:
  struct Entry {
    TreeNode* leaf;
    double share;  // training event share: the order
    double event;  // in the role
    double weight;
    double rate;   // event / weight, 0 without weight
    double sum_event;
    double sum_weight;
    double min_rate;
    std::int32_t left;
    std::int32_t right;
    std::uint32_t priority;
    std::uint8_t held;
  };

  // Entries the walk passes over (a twig's children).
  struct LeftOut {
    static constexpr std::int32_t kMost = 256;
    const std::int32_t* entries = nullptr;
    std::int32_t count = 0;
  };

  // The sums the walk reads of a piece.
  struct Piece {
    double event = 0.0;
    double weight = 0.0;
  };

  // The rate with an item merged in and no leaf left out, for one item and
  // depth, while the list stays as it was (`generation`).
  struct ItemRate {
    double event;
    double weight;
    double depth;
    double rate;
    RankedReading reading;
    std::uint64_t generation;
  };

  // What first_reaching without entries left out found for an offset and
  // depth, and the sums ahead of an entry, while the list stays as it was
  // (`generation`): the twigs valued after a collapse ask the same.
  struct Reach {
    double offset;
    double depth;
    std::int32_t entry;
    Piece sums;
    std::uint64_t generation;
  };
  struct Ahead {
    Piece sums;
    std::uint64_t generation;
  };

  bool room_for(std::int32_t key);
  std::int32_t held_leaf(const TreeNode* leaf) const;
  bool before(std::int32_t a, std::int32_t b) const;
  RankedKey key_of(std::int32_t e) const;
  void note_change(std::int32_t e);
  void pull(std::int32_t e);
  void split(std::int32_t node, std::int32_t e, std::int32_t* less, std::int32_t* more);
  std::int32_t merge(std::int32_t a, std::int32_t b);
  std::int32_t erase_from(std::int32_t node, std::int32_t e);
  std::int32_t first_at_most(std::int32_t node, double rate) const;
  std::int32_t first_at_most_after(std::int32_t node, double rate, std::int32_t after) const;
  std::int32_t first_reaching(double offset, double depth, Piece* before) const;
  std::int32_t find_first_reaching(double offset, double depth, Piece* before) const;
  std::int32_t first_reaching(const LeftOut& out, double offset, double depth, Piece* sums) const;
  Piece left_out_before(const LeftOut& out, std::int32_t e, bool with) const;
  Piece total_left_out(const LeftOut& out) const;
  static bool is_left_out(const LeftOut& out, std::int32_t e);
  std::int32_t held_children(const TreeNode* twig, std::int32_t* list) const;
  Piece sums_before(std::int32_t e) const;
  Piece find_sums_before(std::int32_t e) const;
  double rate_with_item(const Piece& item, double depth, RankedReading* reading,
                        const LeftOut& out) const;
  const ItemRate& item_rate(const Piece& item, double depth);
  bool split_twig_rate(const TwigItem& item, double depth, double* rate, RankedReading* reading);
  double rate_behind(std::int32_t anchor, const Piece& ahead, const Piece& behind,
                     double depth) const;
  Piece value_of(const TreeNode* leaf) const;
  bool key_at_or_before(std::int32_t e, const RankedKey& k) const;
  void visit_between(std::int32_t node, const RankedKey& after, bool with_after,
                     const RankedKey& through, void (*visit)(const TreeNode*, void*),
                     void* data) const;
  bool exact_value(const double* row, std::int32_t rows);

  MemoryPool* pool_;
  Entry* entries_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t root_ = -1;
  std::int32_t cells_ = 0;
  std::int32_t event_level_ = -1;
  DataRole role_ = DataRole::ROLE_TRAINING;
  bool usable_ = false;
  bool exact_ = false;
  double cell_total_ = 0.0;  // the cells taken in, while exact
  bool changed_ = false;
  RankedKey first_change_;
  ItemRate* item_rates_ = nullptr;  // kItemRates, by a hash of the item
  ItemRate* last_item_rate_ = nullptr;  // the slot last asked
  std::uint64_t generation_ = 1;    // counts the changes of the list
  Reach* reaches_ = nullptr;        // kReaches, by a hash of offset and depth
  Ahead* aheads_ = nullptr;         // per entry (capacity_)
};

}  // namespace gx
