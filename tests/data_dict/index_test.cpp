// The threaded AVL key operations against std::map, with the tree
// invariants checked after every step.
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "dict_support.h"

namespace {

using dict_test::check_tree;
using dict_test::key_name;

// Names over a small alphabet so that equal names with other indexes and
// prefixes (two units against three) are frequent; 0xFFFF checks that
// units compare unsigned.
const std::u16string& name_at(std::size_t i) {
  // Keys store a pointer into these strings, not a string of their own, so the table is static and
  // stays put for the whole run.
  static const std::vector<std::u16string> names = {
      u"a", u"b", u"\xFFFF", u"aa", u"ab", u"ba", u"bb", u"a\xFFFF", u"aaa", u"aab",
      u"aba", u"abb", u"baa", u"bab", u"bba", u"bbb"};
  return names[i % names.size()];
}

// Entries owned by the test; a tree state as the component holds it.
class Arena {
 public:
  explicit Arena(std::size_t n) : entries_(new gx::IndexEntry[n]()), size_(n) {}
  gx::IndexEntry* at(std::size_t i) { return &entries_[i]; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<gx::IndexEntry[]> entries_;
  std::size_t size_;
};

// The key borrows the text of name, so the string must outlive the key and any tree entry the key
// is copied into.
gx::IndexKey make_key(const std::u16string& name, std::int32_t index, std::int32_t mode,
                      bool name_first) {
  gx::IndexKey k{};
  k.name = name.empty() ? nullptr : name.data();
  k.name_length = static_cast<std::int64_t>(name.size());
  k.index = index;
  k.match_mode = mode;
  k.order = name_first ? 1 : 0;
  return k;
}

// The last member is the lock; null is enough here because these tests call only the plain
// operations.
IndexTreeState empty_state() { return IndexTreeState{nullptr, gx::INDEX_KEY_OFFSET, 0, nullptr}; }

using RefKey = std::pair<std::u16string, std::int32_t>;

// Orders the reference map as the tree must order its entries. With name_first, ("a", 2) comes
// before ("b", -1); without it the indexes are compared first and the order turns round.
struct RefLess {
  bool name_first;
  bool operator()(const RefKey& a, const RefKey& b) const {
    if (name_first) return a < b;
    return std::make_pair(a.second, a.first) < std::make_pair(b.second, b.first);
  }
};

class RandomisedIndex : public ::testing::TestWithParam<bool> {};

TEST_P(RandomisedIndex, AgreesWithMapAndKeepsInvariants) {
  const bool name_first = GetParam();
  std::mt19937 rng(name_first ? 20240611u : 777u);
  Arena arena(4096);
  // Entries that are not in the tree. Sixteen names times five indexes give at most 80 keys at
  // once, so 4096 entries never run out.
  std::vector<gx::IndexEntry*> free_entries;
  for (std::size_t i = 0; i < arena.size(); ++i) free_entries.push_back(arena.at(i));
  std::map<RefKey, gx::IndexEntry*, RefLess> ref(RefLess{name_first});
  IndexTreeState state = empty_state();

  for (int step = 0; step < 30000; ++step) {
    const std::u16string& name = name_at(rng() % 16);
    // The cast to a signed type comes before the subtraction, which gives -2 to 2, so negative
    // indexes are ordered too.
    const std::int32_t index = static_cast<std::int32_t>(rng() % 5) - 2;
    const RefKey rk{name, index};
    const int op = static_cast<int>(rng() % 10);
    if (op < 4) {  // insert
      // The entry is taken off the list only once the tree has accepted it. After a duplicate it
      // stays there, and a later insert overwrites its key.
      gx::IndexEntry* e = free_entries.back();
      e->key = make_key(name, index, gx::INDEX_MATCH_WHOLE, name_first);
      void* got = gx::index_insert(&state, e);
      auto it = ref.find(rk);
      if (it == ref.end()) {
        ASSERT_EQ(got, e) << "step " << step;
        free_entries.pop_back();
        ref.emplace(rk, e);
      } else {
        ASSERT_EQ(got, it->second) << "step " << step;
      }
    } else if (op < 6) {  // find, whole key or leading part
      // 2 asks for the whole key, 0 for the leading part: the name with name_first, otherwise the
      // index.
      const std::int32_t mode = rng() % 2 == 0 ? 2 : 0;
      const gx::IndexKey k = make_key(name, index, mode, name_first);
      auto* got = static_cast<gx::IndexEntry*>(gx::index_find(&state, &k));
      if (mode == 2) {
        auto it = ref.find(rk);
        ASSERT_EQ(got, it == ref.end() ? nullptr : it->second) << "step " << step;
      } else {
        bool any = false;
        for (const auto& [key, entry] : ref) {
          any = any || (name_first ? key.first == name : key.second == index);
        }
        // Several entries can share the leading part and the tree may return any of them, so only
        // existence and the leading part are checked.
        ASSERT_EQ(got != nullptr, any) << "step " << step;
        if (got != nullptr) {
          if (name_first) {
            ASSERT_EQ(key_name(got->key), name);
          } else {
            ASSERT_EQ(got->key.index, index);
          }
        }
      }
    } else if (op < 8) {  // find with neighbours
      const gx::IndexKey k = make_key(name, index, gx::INDEX_MATCH_WHOLE, name_first);
      // A non-null mark that is no entry's address: a neighbour left unwritten fails the
      // comparison even when null is expected.
      void* pred = reinterpret_cast<void*>(1);
      void* succ = reinterpret_cast<void*>(1);
      void* got = gx::index_find_neighbours(&state, &k, &pred, &succ);
      // lower_bound gives the first key not less than rk. The entry before it is the predecessor
      // whether or not rk is present; the successor is lower itself for an absent key and the one
      // after it for a present key.
      auto lower = ref.lower_bound(rk);
      const bool found = lower != ref.end() && lower->first == rk;
      ASSERT_EQ(got, found ? lower->second : nullptr) << "step " << step;
      void* want_pred = lower == ref.begin() ? nullptr : std::prev(lower)->second;
      auto after = found ? std::next(lower) : lower;
      void* want_succ = after == ref.end() ? nullptr : after->second;
      ASSERT_EQ(pred, want_pred) << "step " << step;
      ASSERT_EQ(succ, want_succ) << "step " << step;
    } else {  // remove
      const gx::IndexKey k = make_key(name, index, gx::INDEX_MATCH_WHOLE, name_first);
      auto* got = static_cast<gx::IndexEntry*>(gx::index_remove(&state, &k));
      auto it = ref.find(rk);
      if (it == ref.end()) {
        ASSERT_EQ(got, nullptr) << "step " << step;
      } else {
        ASSERT_EQ(got, it->second) << "step " << step;
        // The links must be back at zero, as the entry returns to the free list and is the next
        // one handed out.
        ASSERT_EQ(got->left, 0u);
        ASSERT_EQ(got->right, 0u);
        free_entries.push_back(got);
        ref.erase(it);
      }
    }
    const auto order = check_tree(state, name_first);
    ASSERT_EQ(order.size(), ref.size()) << "step " << step;
    std::size_t i = 0;
    for (const auto& [key, entry] : ref) ASSERT_EQ(order[i++], entry) << "step " << step;
    // Failures recorded inside check_tree do not leave this body by themselves; stopping here
    // avoids repeating them for the remaining steps.
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, RandomisedIndex, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NameFirst" : "IndexFirst"; });

// Builds an index-first tree of the given indexes (inserted in order).
struct SmallTree {
  Arena arena{64};
  IndexTreeState state = empty_state();
  const std::u16string v = u"v";
  gx::IndexEntry* add(std::int32_t index) {
    gx::IndexEntry* e = arena.at(used++);
    e->key = make_key(v, index, gx::INDEX_MATCH_WHOLE, false);
    EXPECT_EQ(gx::index_insert(&state, e), e);
    return e;
  }
  void* remove(std::int32_t index) {
    const gx::IndexKey k = make_key(v, index, gx::INDEX_MATCH_WHOLE, false);
    return gx::index_remove(&state, &k);
  }
  std::size_t used = 0;
};

TEST(IndexTree, TwoChildrenRemoveThroughTheTallerSideOrThePredecessor) {
  struct Case {
    std::vector<std::int32_t> inserts;
    std::int32_t removed;
    std::int32_t new_root;
  };
  const Case cases[] = {
      {{2, 1, 3}, 2, 1},           // equal heights: the predecessor
      {{2, 1, 3, 4}, 2, 3},        // right taller: the successor
      {{3, 2, 4, 1}, 3, 2},        // left taller: the predecessor
      {{4, 2, 6, 1, 3, 5, 7}, 4, 3},  // deeper predecessor, equal heights
  };
  for (const Case& c : cases) {
    SmallTree t;
    std::map<std::int32_t, gx::IndexEntry*> by_index;
    for (std::int32_t i : c.inserts) by_index[i] = t.add(i);
    // None of the insert orders causes a rotation, so the first index is still the root when it is
    // removed.
    ASSERT_EQ(t.state.root, by_index[c.inserts[0]]);
    EXPECT_EQ(t.remove(c.removed), by_index[c.removed]);
    // For {4, 2, 6, 1, 3, 5, 7} both sides of 4 have height 2, so the largest entry on the left,
    // 3, moves up from below 2.
    EXPECT_EQ(t.state.root, by_index[c.new_root]) << "removing " << c.removed;
    EXPECT_EQ(check_tree(t.state, false).size(), c.inserts.size() - 1);
  }
}

TEST(IndexTree, OnlyEntryLeavesEmptyTreeAndMissingKeyChangesNothing) {
  SmallTree t;
  gx::IndexEntry* e = t.add(5);
  EXPECT_EQ(t.remove(6), nullptr);
  EXPECT_EQ(t.state.root, e);
  EXPECT_EQ(t.remove(5), e);
  EXPECT_EQ(t.state.root, nullptr);
  EXPECT_EQ(t.remove(5), nullptr);
}

TEST(IndexTree, NeighboursOfKeyBelowAllAndOfEmptyTree) {
  SmallTree t;
  const std::u16string v = u"v";
  const gx::IndexKey low = make_key(v, -100, gx::INDEX_MATCH_WHOLE, false);
  void* pred = &t;
  void* succ = &t;
  EXPECT_EQ(gx::index_find_neighbours(&t.state, &low, &pred, &succ), nullptr);
  EXPECT_EQ(pred, nullptr);
  EXPECT_EQ(succ, nullptr);
  gx::IndexEntry* first = t.add(1);
  t.add(2);
  t.add(3);
  EXPECT_EQ(gx::index_find_neighbours(&t.state, &low, &pred, &succ), nullptr);
  EXPECT_EQ(pred, nullptr);
  // After 1, 2, 3 the tree has rotated to root 2, so the successor of -100 is found at the left
  // child.
  EXPECT_EQ(succ, first);
  // Either out value may be absent.
  EXPECT_EQ(gx::index_find_neighbours(&t.state, &low, nullptr, nullptr), nullptr);
}

TEST(IndexTree, NameFirstLeadingMatchNeedsEqualLengthAndOrdersByIndex) {
  Arena arena(8);
  IndexTreeState state = empty_state();
  const std::u16string abc = u"abc", ab = u"ab";
  gx::IndexEntry* long_name = arena.at(0);
  long_name->key = make_key(abc, 1, gx::INDEX_MATCH_WHOLE, true);
  ASSERT_EQ(gx::index_insert(&state, long_name), long_name);
  // Mode 0 compares the name only, but "ab" with length 2 is not equal to "abc" with length 3: a
  // prefix is no match.
  const gx::IndexKey two_units = make_key(ab, 1, 0, true);
  EXPECT_EQ(gx::index_find(&state, &two_units), nullptr);

  gx::IndexEntry* same_name_low = arena.at(1);
  // The names are equal, so the index decides: -7 sorts before 1, which an unsigned comparison
  // would reverse.
  same_name_low->key = make_key(abc, -7, gx::INDEX_MATCH_WHOLE, true);
  ASSERT_EQ(gx::index_insert(&state, same_name_low), same_name_low);
  const auto order = check_tree(state, true);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], same_name_low);
  EXPECT_EQ(order[1], long_name);
}

TEST(IndexTree, KeyOpsTableIsInSlotOrder) {
  const gx::DictKeyOps* ops = gx::dict_key_ops();
  // The plain and locked variants are called with the same arguments, so two swapped slots could
  // go unnoticed by the compiler.
  EXPECT_EQ(ops->insert, &gx::index_insert);
  EXPECT_EQ(ops->find, &gx::index_find);
  EXPECT_EQ(ops->find_neighbours, &gx::index_find_neighbours);
  EXPECT_EQ(ops->remove, &gx::index_remove);
  EXPECT_EQ(ops->insert_locked, &gx::index_insert_locked);
  EXPECT_EQ(ops->find_locked, &gx::index_find_locked);
  EXPECT_EQ(ops->find_neighbours_locked, &gx::index_find_neighbours_locked);
  EXPECT_EQ(ops->remove_locked, &gx::index_remove_locked);
}

}  // namespace
