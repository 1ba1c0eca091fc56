#include "tree/ranked_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "tree/ranked.h"

namespace gx {
namespace {

// Whole numbers up to this total add exactly in any order.
constexpr double kExactTotal = 9007199254740992.0;  // 2^53
// Slots of the item rates kept (a power of two).
constexpr std::int32_t kItemRates = 4096;
// Slots of the depth searches kept (a power of two).
constexpr std::int32_t kReaches = 1024;

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A scramble of 64 bits in which every bit moves every other.
std::uint64_t scramble(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A fixed scramble of the key: the balance of the search tree.
std::uint32_t priority_of(std::int32_t key) {
  return static_cast<std::uint32_t>(scramble(static_cast<std::uint32_t>(key)));
}

// The slot of a cache of `slots` (a power of two) for the values' bits.
// Small whole numbers differ only in their high bits; the scramble spreads
// them over every slot.
std::size_t slot_of(std::initializer_list<double> values, std::int32_t slots) {
  std::uint64_t h = 0;
  for (const double v : values) h = scramble(h ^ std::bit_cast<std::uint64_t>(v));
  return static_cast<std::size_t>(h & static_cast<std::uint64_t>(slots - 1));
}

double share_of(double event, double weight) { return weight > 0.0 ? event / weight : 0.0; }

}  // namespace

bool ranked_key_before(const RankedKey& a, const RankedKey& b) {
  if (a.end) return false;
  if (b.end) return true;
  return ranks_before(a.share, a.key, b.share, b.key);
}

namespace {

// Whether the collapse leaves the sums ahead of the reading's anchor as
// they were, and the anchor and the item's place in the list: the leaves
// out weigh nothing on the side the leaf in does not go to.
bool balanced_ahead(const RankedReading& reading, const RankedChange& change) {
  const bool in_ahead = !change.inserted.end && ranked_key_before(change.inserted, reading.anchor);
  for (std::int32_t i = 0; i < change.removed_count; ++i) {
    const RankedKey& out = change.removed[i];
    if (out.key == reading.anchor.key || (!reading.place.end && out.key == reading.place.key)) {
      return false;
    }
    if (ranked_key_before(out, reading.anchor) != in_ahead && change.removed_weight[i] != 0.0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool reading_holds(const RankedReading& reading, const RankedChange& change) {
  if (reading.kind == RankedReading::NotReached) return true;
  const auto behind = [&](const RankedKey& k) { return ranked_key_before(reading.anchor, k); };
  bool all_behind = change.inserted.end || behind(change.inserted);
  for (std::int32_t i = 0; all_behind && i < change.removed_count; ++i) {
    all_behind = behind(change.removed[i]);
  }
  if (all_behind) return true;
  if (reading.kind == RankedReading::ItemBefore && change.removed_weight != nullptr &&
      balanced_ahead(reading, change)) {
    return true;
  }
  const auto ahead = [&](const RankedKey& k) { return ranked_key_before(k, reading.anchor); };
  for (std::int32_t i = 0; i < change.removed_count; ++i) {
    if (!ahead(change.removed[i])) return false;
    if (reading.kind == RankedReading::ItemBefore && !reading.place.end &&
        change.removed[i].key == reading.place.key) {
      return false;
    }
  }
  if (change.inserted.end) return true;
  if (!ahead(change.inserted)) return false;
  return reading.kind == RankedReading::ItemBefore || !(change.inserted_rate <= reading.item_rate);
}

RankedIndex::~RankedIndex() {
  pool_release(pool_, entries_);
  pool_release(pool_, item_rates_);
  pool_release(pool_, reaches_);
  pool_release(pool_, aheads_);
}

bool RankedIndex::room_for(std::int32_t key) {
  if (key < 0) return false;
  if (key < capacity_) return true;
  std::int64_t capacity = std::max<std::int64_t>(capacity_, 64);
  while (capacity <= key) capacity *= 2;
  auto* entries = pool_array<Entry>(pool_, capacity, ALLOC_ZERO);
  auto* aheads = pool_array<Ahead>(pool_, capacity, ALLOC_ZERO);
  if (entries == nullptr || aheads == nullptr) {
    pool_release(pool_, entries);
    pool_release(pool_, aheads);
    return false;
  }
  if (capacity_ > 0) std::copy_n(entries_, capacity_, entries);
  pool_release(pool_, entries_);
  pool_release(pool_, aheads_);
  entries_ = entries;
  aheads_ = aheads;
  capacity_ = static_cast<std::int32_t>(capacity);
  return true;
}

bool RankedIndex::before(std::int32_t a, std::int32_t b) const {
  return ranks_before(entries_[a].share, a, entries_[b].share, b);
}

RankedKey RankedIndex::key_of(std::int32_t e) const {
  if (e < 0) return RankedKey{};
  return RankedKey{entries_[e].share, e, false};
}

void RankedIndex::note_change(std::int32_t e) {
  ++generation_;
  const RankedKey k = key_of(e);
  if (!changed_ || ranked_key_before(k, first_change_)) first_change_ = k;
  changed_ = true;
}

bool RankedIndex::take_first_change(RankedKey* out) {
  const bool changed = changed_;
  if (changed) *out = first_change_;
  changed_ = false;
  first_change_ = RankedKey{};
  return changed;
}

void RankedIndex::pull(std::int32_t e) {
  Entry& n = entries_[e];
  n.sum_event = n.event;
  n.sum_weight = n.weight;
  n.min_rate = n.rate;
  for (const std::int32_t c : {n.left, n.right}) {
    if (c < 0) continue;
    n.sum_event += entries_[c].sum_event;
    n.sum_weight += entries_[c].sum_weight;
    n.min_rate = std::min(n.min_rate, entries_[c].min_rate);
  }
}

// The subtree at `node` cut into the entries before e and those after it.
void RankedIndex::split(std::int32_t node, std::int32_t e, std::int32_t* less, std::int32_t* more) {
  if (node < 0) {
    *less = *more = -1;
    return;
  }
  if (before(node, e)) {
    split(entries_[node].right, e, &entries_[node].right, more);
    *less = node;
  } else {
    split(entries_[node].left, e, less, &entries_[node].left);
    *more = node;
  }
  pull(node);
}

std::int32_t RankedIndex::merge(std::int32_t a, std::int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  if (entries_[a].priority >= entries_[b].priority) {
    entries_[a].right = merge(entries_[a].right, b);
    pull(a);
    return a;
  }
  entries_[b].left = merge(a, entries_[b].left);
  pull(b);
  return b;
}

RankedIndex::Piece RankedIndex::value_of(const TreeNode* leaf) const {
  Piece p;
  const double* row = measured_sums(leaf, role_);
  if (row == nullptr || cells_ < 1) return p;
  const bool event_in_row = event_level_ >= 0 && event_level_ < cells_;
  if (event_in_row) p.event += row[event_level_];
  for (std::int32_t j = 0; j < cells_; ++j) p.weight += row[j];
  return p;
}

bool RankedIndex::exact_value(const double* row, std::int32_t rows) {
  if (row == nullptr) return true;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(rows) * cells_; ++i) {
    const double v = row[i];
    if (!(v >= 0.0) || v != std::floor(v) || v > kExactTotal) return false;
    cell_total_ += v;
  }
  return cell_total_ <= kExactTotal;
}

bool RankedIndex::build(const TreeNode* head, std::int32_t cells, std::int32_t event_level,
                        DataRole role) {
  usable_ = false;
  if (item_rates_ == nullptr) {
    item_rates_ = pool_array<ItemRate>(pool_, kItemRates, ALLOC_ZERO);
    if (item_rates_ == nullptr) return false;
  }
  if (reaches_ == nullptr) {
    reaches_ = pool_array<Reach>(pool_, kReaches, ALLOC_ZERO);
    if (reaches_ == nullptr) return false;
  }
  ++generation_;
  cells_ = cells;
  event_level_ = event_level;
  role_ = role;
  root_ = -1;
  usable_ = true;
  exact_ = true;
  cell_total_ = 0.0;
  changed_ = false;
  for (std::int32_t i = 0; i < capacity_; ++i) entries_[i].held = 0;
  for (const TreeNode* p = head; p != nullptr; p = p->next_ranked) {
    TreeNode* after = nullptr;
    if (!insert(const_cast<TreeNode*>(p), &after)) return false;
  }
  changed_ = false;
  return true;
}

bool RankedIndex::insert(TreeNode* leaf, TreeNode** after) {
  *after = nullptr;
  if (!usable_) return false;
  const std::int32_t e = leaf->registry_index;
  if (!room_for(e) || entries_[e].held != 0) {
    usable_ = false;
    return false;
  }
  const Piece v = value_of(leaf);
  if (exact_) exact_ = exact_value(measured_sums(leaf, role_), 1);
  Entry& n = entries_[e];
  n = Entry{};
  n.leaf = leaf;
  n.share = event_share(leaf->train_sums, cells_, event_level_, nullptr, nullptr);
  n.event = v.event;
  n.weight = v.weight;
  n.rate = share_of(v.event, v.weight);
  n.left = n.right = -1;
  n.priority = priority_of(e);
  n.held = 1;
  pull(e);
  std::int32_t less = -1;
  std::int32_t more = -1;
  split(root_, e, &less, &more);
  for (std::int32_t q = less; q >= 0; q = entries_[q].right) {
    if (entries_[q].right < 0) *after = entries_[q].leaf;
  }
  root_ = merge(merge(less, e), more);
  note_change(e);
  return true;
}

TreeNode* RankedIndex::place_of(const TreeNode* leaf) const {
  const double share = event_share(leaf->train_sums, cells_, event_level_, nullptr, nullptr);
  const std::int32_t key = leaf->registry_index;
  TreeNode* after = nullptr;
  for (std::int32_t node = root_; node >= 0;) {
    const Entry& n = entries_[node];
    if (ranks_before(n.share, node, share, key)) {
      after = n.leaf;
      node = n.right;
    } else {
      node = n.left;
    }
  }
  return after;
}

std::int32_t RankedIndex::erase_from(std::int32_t node, std::int32_t e) {
  if (node < 0) return -1;
  if (node == e) return merge(entries_[node].left, entries_[node].right);
  if (before(e, node)) {
    entries_[node].left = erase_from(entries_[node].left, e);
  } else {
    entries_[node].right = erase_from(entries_[node].right, e);
  }
  pull(node);
  return node;
}

void RankedIndex::erase(const TreeNode* leaf) {
  const std::int32_t e = leaf->registry_index;
  if (!usable_ || e < 0 || e >= capacity_ || entries_[e].held == 0 || entries_[e].leaf != leaf) {
    return;
  }
  note_change(e);
  root_ = erase_from(root_, e);
  if (exact_) {
    const double* row = measured_sums(leaf, role_);
    for (std::int32_t j = 0; row != nullptr && j < cells_; ++j) cell_total_ -= row[j];
  }
  entries_[e].held = 0;
}

// The first entry of the subtree whose rate is at most `rate`, or -1.
std::int32_t RankedIndex::first_at_most(std::int32_t node, double rate) const {
  if (node < 0 || !(entries_[node].min_rate <= rate)) return -1;
  const std::int32_t left = first_at_most(entries_[node].left, rate);
  if (left >= 0) return left;
  if (entries_[node].rate <= rate) return node;
  return first_at_most(entries_[node].right, rate);
}

// The first entry of the subtree after entry `after` whose rate is at most
// `rate`, or -1.
std::int32_t RankedIndex::first_at_most_after(std::int32_t node, double rate,
                                              std::int32_t after) const {
  if (node < 0 || !(entries_[node].min_rate <= rate)) return -1;
  if (!before(after, node)) return first_at_most_after(entries_[node].right, rate, after);
  const std::int32_t left = first_at_most_after(entries_[node].left, rate, after);
  if (left >= 0) return left;
  if (entries_[node].rate <= rate) return node;
  return first_at_most(entries_[node].right, rate);
}

// The first entry where `offset` plus the weight up to and including it
// reaches the depth (-1: none), with the sums of the entries before it.
std::int32_t RankedIndex::first_reaching(double offset, double depth, Piece* sums) const {
  if (reaches_ == nullptr) return find_first_reaching(offset, depth, sums);
  Reach& slot = reaches_[slot_of({offset, depth}, kReaches)];
  if (slot.generation != generation_ || !same_bits(slot.offset, offset) ||
      !same_bits(slot.depth, depth)) {
    slot.offset = offset;
    slot.depth = depth;
    slot.generation = generation_;
    slot.entry = find_first_reaching(offset, depth, &slot.sums);
  }
  *sums = slot.sums;
  return slot.entry;
}

std::int32_t RankedIndex::find_first_reaching(double offset, double depth, Piece* sums) const {
  double passed = offset;
  double events = 0.0;
  std::int32_t node = root_;
  while (node >= 0) {
    const Entry& n = entries_[node];
    const double left_weight = n.left >= 0 ? entries_[n.left].sum_weight : 0.0;
    if (passed + left_weight >= depth) {
      node = n.left;
      continue;
    }
    passed += left_weight;
    events += n.left >= 0 ? entries_[n.left].sum_event : 0.0;
    if (passed + n.weight >= depth) {
      *sums = Piece{events, passed - offset};
      return node;
    }
    passed += n.weight;
    events += n.event;
    node = n.right;
  }
  *sums = Piece{events, passed - offset};
  return -1;
}

// The sums of the entries before e.
RankedIndex::Piece RankedIndex::sums_before(std::int32_t e) const {
  Ahead& a = aheads_[e];
  if (a.generation != generation_) {
    a.sums = find_sums_before(e);
    a.generation = generation_;
  }
  return a.sums;
}

RankedIndex::Piece RankedIndex::find_sums_before(std::int32_t e) const {
  Piece s;
  std::int32_t node = root_;
  while (node >= 0) {
    const Entry& n = entries_[node];
    if (node == e || before(e, node)) {
      if (node == e && n.left >= 0) {
        s.event += entries_[n.left].sum_event;
        s.weight += entries_[n.left].sum_weight;
      }
      if (node == e) break;
      node = n.left;
      continue;
    }
    if (n.left >= 0) {
      s.event += entries_[n.left].sum_event;
      s.weight += entries_[n.left].sum_weight;
    }
    s.event += n.event;
    s.weight += n.weight;
    node = n.right;
  }
  return s;
}

double RankedIndex::rate(double depth) const {
  if (!(depth > 0.0)) return kMissing;
  Piece sums;
  const std::int32_t last = first_reaching(0.0, depth, &sums);
  DepthWalk walk{depth, sums.weight, sums.event};
  if (last >= 0) walk.take(entries_[last].event, entries_[last].weight);
  return walk.rate();
}

// The sums of the left-out entries before e (and e itself, `with`).
RankedIndex::Piece RankedIndex::left_out_before(const LeftOut& out, std::int32_t e,
                                                bool with) const {
  Piece s;
  for (std::int32_t i = 0; i < out.count; ++i) {
    const std::int32_t x = out.entries[i];
    if (before(x, e) || (with && x == e)) {
      s.event += entries_[x].event;
      s.weight += entries_[x].weight;
    }
  }
  return s;
}

bool RankedIndex::is_left_out(const LeftOut& out, std::int32_t e) {
  for (std::int32_t i = 0; i < out.count; ++i) {
    if (out.entries[i] == e) return true;
  }
  return false;
}

// The first entry that is not left out where `offset` plus the weight up to
// and including it (left-out entries not counted) reaches the depth, with
// the sums of the entries before it that are not left out. The weight left
// out up to an entry only grows along the list, so the search starts as if
// none were and moves on by what it finds left out before its answer.
std::int32_t RankedIndex::first_reaching(const LeftOut& out, double offset, double depth,
                                         Piece* sums) const {
  double taken = 0.0;
  for (std::int32_t i = 0; i <= out.count; ++i) {
    Piece all;
    const std::int32_t last = first_reaching(offset - taken, depth, &all);
    const Piece gone = last >= 0 ? left_out_before(out, last, true) : Piece{};
    if (last < 0 || gone.weight == taken) {
      const Piece strictly = last >= 0 ? left_out_before(out, last, false) : total_left_out(out);
      *sums = Piece{all.event - strictly.event, all.weight - strictly.weight};
      return last;
    }
    taken = gone.weight;
  }
  return -1;
}

RankedIndex::Piece RankedIndex::total_left_out(const LeftOut& out) const {
  Piece s;
  for (std::int32_t i = 0; i < out.count; ++i) {
    s.event += entries_[out.entries[i]].event;
    s.weight += entries_[out.entries[i]].weight;
  }
  return s;
}

// The walk over the entries but the left-out ones, with the item merged in
// before the first leaf whose rate is at most its own (each leaf before
// that one has a greater rate; without one, after the last).
double RankedIndex::rate_with_item(const Piece& item, double depth, RankedReading* reading,
                                   const LeftOut& out) const {
  const double item_rate = share_of(item.event, item.weight);
  std::int32_t place = first_at_most(root_, item_rate);
  while (place >= 0 && is_left_out(out, place)) {
    place = first_at_most_after(root_, item_rate, place);
  }
  *reading = RankedReading{};
  reading->place = key_of(place);
  reading->item_rate = item_rate;
  Piece ahead;
  if (place >= 0) {
    const Piece all = sums_before(place);
    const Piece gone = left_out_before(out, place, false);
    ahead = Piece{all.event - gone.event, all.weight - gone.weight};
  } else if (root_ >= 0) {
    const Piece gone = total_left_out(out);
    ahead = Piece{entries_[root_].sum_event - gone.event, entries_[root_].sum_weight - gone.weight};
  }
  Piece sums;
  std::int32_t last = first_reaching(out, 0.0, depth, &sums);
  DepthWalk walk{depth};
  if (last >= 0 && (place < 0 || before(last, place))) {
    // Reached among the leaves ahead of the item.
    walk.passed = sums.weight;
    walk.events = sums.event;
    walk.take(entries_[last].event, entries_[last].weight);
    reading->anchor = key_of(last);
    reading->kind = RankedReading::ItemAfter;
  } else if (ahead.weight + item.weight >= depth) {
    walk.passed = ahead.weight;
    walk.events = ahead.event;
    walk.take(item.event, item.weight);
    reading->anchor = key_of(place);
    reading->kind = RankedReading::ItemReaches;
  } else {
    // Past the item: the weight up to a leaf counts the item's too.
    last = first_reaching(out, item.weight, depth, &sums);
    walk.passed = sums.weight + item.weight;
    walk.events = sums.event + item.event;
    if (last >= 0) {
      walk.take(entries_[last].event, entries_[last].weight);
      reading->anchor = key_of(last);
      reading->kind = RankedReading::ItemBefore;
    }
  }
  return walk.rate();
}

const RankedIndex::ItemRate& RankedIndex::item_rate(const Piece& item, double depth) {
  const auto holds = [&](const ItemRate* slot) {
    return slot->generation == generation_ && same_bits(slot->event, item.event) &&
           same_bits(slot->weight, item.weight) && same_bits(slot->depth, depth);
  };
  // A twig's own rate asks again for the item its shared rate just asked.
  if (last_item_rate_ != nullptr && holds(last_item_rate_)) return *last_item_rate_;
  ItemRate& slot = item_rates_[slot_of({item.event, item.weight, depth}, kItemRates)];
  last_item_rate_ = &slot;
  if (!holds(&slot)) {
    slot.event = item.event;
    slot.weight = item.weight;
    slot.depth = depth;
    slot.generation = generation_;
    slot.rate = rate_with_item(item, depth, &slot.reading, LeftOut{});
  }
  return slot;
}

RankedIndex::TwigItem RankedIndex::twig_item(const TreeNode* twig, const double* rows) const {
  TwigItem item;
  const auto k = static_cast<std::int32_t>(twig->child_count);
  const bool event_in_row = event_level_ >= 0 && event_level_ < cells_;
  for (std::int32_t r = 0; rows != nullptr && r < k; ++r) {
    const double* row = rows + static_cast<std::int64_t>(r) * cells_;
    if (event_in_row) item.event += row[event_level_];
    for (std::int32_t j = 0; j < cells_; ++j) item.weight += row[j];
  }
  for (std::int32_t c = 0; c < k; ++c) {
    const std::int32_t e = held_leaf(twig->children[c]);
    if (e < 0) continue;
    if (ranked_key_before(key_of(e), item.first_child)) item.first_child = key_of(e);
    if (item.last_child.end || ranked_key_before(item.last_child, key_of(e))) {
      item.last_child = key_of(e);
    }
  }
  std::int32_t list[LeftOut::kMost];
  const std::int32_t held = held_children(twig, list);
  if (held <= TwigItem::kKept) {
    std::copy_n(list, held, item.held);
    item.held_count = held;
  }
  item.all_held = held == k;
  return item;
}

// The twig's children that the index holds, each once (at most
// LeftOut::kMost), into `list`; their count.
std::int32_t RankedIndex::held_children(const TreeNode* twig, std::int32_t* list) const {
  LeftOut out;
  out.entries = list;
  const auto k = static_cast<std::int32_t>(twig->child_count);
  for (std::int32_t c = 0; c < k; ++c) {
    const std::int32_t e = held_leaf(twig->children[c]);
    if (e >= 0 && !is_left_out(out, e) && out.count < LeftOut::kMost) list[out.count++] = e;
  }
  return out.count;
}

std::int32_t RankedIndex::held_leaf(const TreeNode* leaf) const {
  const std::int32_t e = leaf->registry_index;
  return e >= 0 && e < capacity_ && entries_[e].held != 0 && entries_[e].leaf == leaf ? e : -1;
}

bool RankedIndex::shared_twig_rate(const TwigItem& item, double depth, double* rate,
                                   RankedReading* reading) {
  *reading = RankedReading{};
  if (!(depth > 0.0)) {
    *rate = kMissing;
    return true;
  }
  const ItemRate& shared = item_rate(Piece{item.event, item.weight}, depth);
  if (!ranked_key_before(shared.reading.anchor, item.first_child)) return false;
  *rate = shared.rate;
  *reading = shared.reading;
  if (reading->kind == RankedReading::ItemBefore) {
    // Every child lies after the anchor, and the item goes at or before
    // it: the rate is behind_rate's with the item as the piece.
    reading->split = true;
    reading->behind_event = item.event;
    reading->behind_weight = item.weight;
  }
  return true;
}

double RankedIndex::twig_rate(const TreeNode* twig, const double* rows, double depth,
                              RankedReading* reading) {
  const TwigItem item = twig_item(twig, rows);
  double rate = kMissing;
  if (shared_twig_rate(item, depth, &rate, reading)) return rate;
  return own_twig_rate(twig, item, depth, reading);
}

double RankedIndex::own_twig_rate(const TreeNode* twig, const TwigItem& item, double depth,
                                  RankedReading* reading) {
  *reading = RankedReading{};
  if (!(depth > 0.0)) return kMissing;
  double rate = kMissing;
  if (split_twig_rate(item, depth, &rate, reading)) return rate;
  // The children left out (each once): kept with the item while it was
  // valued (they stay leaves of the list while the twig is a twig).
  LeftOut out;
  std::int32_t list[LeftOut::kMost];
  if (item.held_count >= 0) {
    out.entries = item.held;
    out.count = item.held_count;
  } else {
    out.entries = list;
    out.count = held_children(twig, list);
  }
  return rate_with_item(Piece{item.event, item.weight}, depth, reading, out);
}

// The rate of a twig whose item goes before the place the walk ends at,
// from the sums of the tree's own list. Where the item is its kept
// children's sums, the children lie on both sides of an anchor A and none
// is A, the list with the twig collapsed holds ahead of A what the list
// holds ahead of it, less the children ahead and plus the item: the
// list's own sums ahead of A and those of the children after A. Every sum
// is exact, so those are the walk's numbers to the last bit; A is then
// the first entry the list reaches the depth at with the weight of the
// children after it ahead of it (nothing ahead of A reaches it, the item
// included, as long as that weight and the list's ahead of A stay short of
// the depth). The search starts with no child after A; each child found
// after it adds weight ahead, which moves A only toward the head of the
// list and so keeps every child found after it there: it ends within the
// children's count. False where any of it does not hold (the item is not
// its children's sums, its place is one of them or after A, or the depth
// is reached before A): the walk's own search answers then.
bool RankedIndex::split_twig_rate(const TwigItem& item, double depth, double* rate,
                                  RankedReading* reading) {
  const std::int32_t k = item.held_count;
  if (k < 1 || k > TwigItem::kKept) return false;
  // The children in the list's order.
  std::int32_t children[TwigItem::kKept];
  for (std::int32_t i = 0; i < k && i < TwigItem::kKept; ++i) {
    std::int32_t j = i;
    for (; j > 0 && before(item.held[i], children[j - 1]); --j) children[j] = children[j - 1];
    children[j] = item.held[i];
  }
  Piece all;
  for (std::int32_t i = 0; i < k; ++i) {
    all.event += entries_[children[i]].event;
    all.weight += entries_[children[i]].weight;
  }
  if (!same_bits(all.event, item.event) || !same_bits(all.weight, item.weight)) return false;
  // The place the item goes (before the first entry of a rate at most its
  // own), which is not one of its children.
  const RankedKey place = item_rate(Piece{item.event, item.weight}, depth).reading.place;
  if (place.end) return false;
  for (std::int32_t i = 0; i < k; ++i) {
    if (children[i] == place.key) return false;
  }
  std::int32_t after = k;  // children[after..k) lie after the anchor
  Piece behind;            // their sums
  for (std::int32_t round = 0; round <= k; ++round) {
    Piece ahead;
    const std::int32_t anchor = first_reaching(behind.weight, depth, &ahead);
    if (anchor < 0 || !(behind.weight + ahead.weight < depth)) return false;
    std::int32_t first_after = k;
    // A child at the anchor counts as after it: it weighs (the anchor
    // does), so its weight ahead moves the anchor ahead of it.
    for (std::int32_t i = k - 1; i >= 0 && !before(children[i], anchor); --i) first_after = i;
    if (first_after < after) {
      for (std::int32_t i = first_after; i < after; ++i) {
        behind.event += entries_[children[i]].event;
        behind.weight += entries_[children[i]].weight;
      }
      after = first_after;
      continue;
    }
    if (before(anchor, place.key)) return false;
    *reading = RankedReading{};
    reading->anchor = key_of(anchor);
    reading->place = place;
    reading->item_rate = share_of(item.event, item.weight);
    reading->kind = RankedReading::ItemBefore;
    reading->split = true;
    reading->behind_event = behind.event;
    reading->behind_weight = behind.weight;
    *rate = rate_behind(anchor, ahead, behind, depth);
    return true;
  }
  return false;
}

double RankedIndex::rate_behind(std::int32_t anchor, const Piece& ahead, const Piece& behind,
                                double depth) const {
  DepthWalk walk{depth, ahead.weight + behind.weight, ahead.event + behind.event};
  walk.take(entries_[anchor].event, entries_[anchor].weight);
  return walk.rate();
}

bool RankedIndex::behind_rate(double event, double weight, double depth, RankedKey* anchor,
                              double* rate) const {
  if (!exact() || !(depth > 0.0)) return false;
  Piece ahead;
  const std::int32_t at = first_reaching(weight, depth, &ahead);
  if (at < 0 || !(weight + ahead.weight < depth)) return false;
  *anchor = key_of(at);
  *rate = rate_behind(at, ahead, Piece{event, weight}, depth);
  return true;
}

RankedKey RankedIndex::reach(double depth) const {
  if (!(depth > 0.0)) return RankedKey{};
  Piece sums;
  return key_of(first_reaching(0.0, depth, &sums));
}

bool RankedIndex::key_at_or_before(std::int32_t e, const RankedKey& k) const {
  return !ranked_key_before(k, key_of(e));
}

double RankedIndex::least_rate_through(const RankedKey& place) const {
  double least = std::numeric_limits<double>::infinity();
  for (std::int32_t node = root_; node >= 0;) {
    const Entry& n = entries_[node];
    if (!key_at_or_before(node, place)) {
      node = n.left;
      continue;
    }
    if (n.left >= 0) least = std::min(least, entries_[n.left].min_rate);
    least = std::min(least, n.rate);
    node = n.right;
  }
  return least;
}

RankedIndex::Side RankedIndex::twig_side(const TwigItem& item, const RankedKey& place,
                                         double least, RankedKey* witness) const {
  *witness = RankedKey{};
  const std::int32_t k = item.held_count;
  if (!exact() || place.end || k < 1 || !item.all_held || !(item.weight > 0.0)) {
    return Side::Across;
  }
  // Every child after the place, or every child ahead of it, from the
  // first and the last child alone.
  const double rate = share_of(item.event, item.weight);
  const bool after = ranked_key_before(place, item.first_child) && rate < least;
  const bool ahead = !item.last_child.end && ranked_key_before(item.last_child, place);
  if (!after && !ahead) return Side::Across;
  Piece all;
  for (std::int32_t i = 0; i < k; ++i) {
    all.event += entries_[item.held[i]].event;
    all.weight += entries_[item.held[i]].weight;
  }
  if (!same_bits(all.event, item.event) || !same_bits(all.weight, item.weight)) {
    return Side::Across;
  }
  if (after) return Side::After;
  // The item's place: the first entry of a rate at most its own that is
  // not one of its children.
  const LeftOut out{item.held, k};
  std::int32_t at = first_at_most(root_, rate);
  while (at >= 0 && is_left_out(out, at)) at = first_at_most_after(root_, rate, at);
  if (at < 0 || !key_at_or_before(at, place)) return Side::Across;
  *witness = key_of(at);
  return Side::Ahead;
}

void RankedIndex::leaves_between(const RankedKey& after, bool with_after, const RankedKey& through,
                                 void (*visit)(const TreeNode* leaf, void* data),
                                 void* data) const {
  visit_between(root_, after, with_after, through, visit, data);
}

void RankedIndex::visit_between(std::int32_t node, const RankedKey& after, bool with_after,
                                const RankedKey& through,
                                void (*visit)(const TreeNode*, void*), void* data) const {
  if (node < 0) return;
  const RankedKey k = key_of(node);
  const bool past_after = with_after ? !ranked_key_before(k, after) : ranked_key_before(after, k);
  const bool within = !ranked_key_before(through, k);
  if (past_after) visit_between(entries_[node].left, after, with_after, through, visit, data);
  if (past_after && within) visit(entries_[node].leaf, data);
  if (within) visit_between(entries_[node].right, after, with_after, through, visit, data);
}

RankedKey RankedIndex::key_of_leaf(const TreeNode* leaf) const {
  return RankedKey{event_share(leaf->train_sums, cells_, event_level_, nullptr, nullptr),
                   leaf->registry_index, false};
}

double RankedIndex::weight_of_leaf(const TreeNode* leaf) const { return value_of(leaf).weight; }

double RankedIndex::rate_of_leaf(const TreeNode* leaf) const {
  const Piece v = value_of(leaf);
  return share_of(v.event, v.weight);
}

}  // namespace gx
