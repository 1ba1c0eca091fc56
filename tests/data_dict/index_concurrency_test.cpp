// The locked key operations: one writer and several readers on one tree.
// Run under ThreadSanitizer; the tree's invariants hold afterwards.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "dict_support.h"

namespace {

constexpr int kKeys = 200;

TEST(IndexTreeLocked, OneWriterSeveralReaders) {
  gx::set_kernel(host::services());
  LockAttributes attributes{};
  Lock* lock = host::services()->create_lock(&attributes, nullptr, "index test lock");
  ASSERT_NE(lock, nullptr);
  // The state starts without a root. The lock travels inside it, and the locked operations get
  // nothing else to lock with.
  IndexTreeState state{nullptr, gx::INDEX_KEY_OFFSET, 0, lock};
  const gx::DictKeyOps* ops = gx::dict_key_ops();

  // Each entry keeps one key for the whole test, so a reader may look at
  // the key of an entry it found after the lock is released.
  static const std::u16string name = u"x";
  // Sized once, so the addresses of the entries linked into the tree do not move.
  std::vector<gx::IndexEntry> entries(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    entries[i] = gx::IndexEntry{};
    entries[i].key.name = name.data();
    entries[i].key.name_length = 1;
    entries[i].key.index = i;
    entries[i].key.match_mode = gx::INDEX_MATCH_WHOLE;
    entries[i].key.order = 0;
  }

  std::atomic<bool> done{false};
  // Holds the indexes now in the tree. Only the writer uses it until the join below, so it needs
  // no lock of its own.
  std::set<int> present;
  std::thread writer([&] {
    std::mt19937 rng(5);
    for (int step = 0; step < 20000; ++step) {
      const int i = static_cast<int>(rng() % kKeys);
      // Insert and remove both hand back the entry itself here, because choosing by present rules
      // out a duplicate insert and the removal of a missing key.
      if (present.count(i) == 0) {
        ASSERT_EQ(ops->insert_locked(&state, &entries[i]), &entries[i]);
        present.insert(i);
      } else {
        ASSERT_EQ(ops->remove_locked(&state, &entries[i].key), &entries[i]);
        present.erase(i);
      }
    }
    done = true;
  });
  std::atomic<long> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!done) {
        gx::IndexKey k{};
        k.name = name.data();
        k.name_length = 1;
        k.index = static_cast<std::int32_t>(rng() % kKeys);
        // In either mode a hit must carry the wanted index, since order 0 compares the index first
        // and all the names are equal.
        k.match_mode = rng() % 2 == 0 ? gx::INDEX_MATCH_WHOLE : 4;
        auto* got = static_cast<gx::IndexEntry*>(ops->find_locked(&state, &k));
        if (got != nullptr) {
          EXPECT_EQ(got->key.index, k.index);
          ++hits;
        }
        void* pred = nullptr;
        void* succ = nullptr;
        ops->find_neighbours_locked(&state, &k, &pred, &succ);
        if (pred != nullptr) {
          // Strictly less: there is one entry per index, so the key's own entry may not show up as
          // its neighbour.
          EXPECT_LT(static_cast<gx::IndexEntry*>(pred)->key.index, k.index);
        }
        if (succ != nullptr) {
          EXPECT_GT(static_cast<gx::IndexEntry*>(succ)->key.index, k.index);
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();

  // The walk needs no lock, as the writer and the readers have been joined.
  const auto order = dict_test::check_tree(state, false);
  ASSERT_EQ(order.size(), present.size());
  auto it = present.begin();
  for (const gx::IndexEntry* e : order) EXPECT_EQ(e->key.index, *it++);
  lock->destroy(lock);
}

}  // namespace
