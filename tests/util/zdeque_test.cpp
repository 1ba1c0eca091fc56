// The typed deque in both forms: orders, kinds, byte strings, blocks, clear,
// destroy and out-of-memory behaviour.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "frame/util/kernel_ref.h"
#include "frame/util/zdeque.h"
#include "host/host.h"

namespace {

using gx::ZDequeOps;
using gx::ZDequeStatus;

// The stack flag picks both the constructor in make() and the end the pop helpers use. The two
// must agree, because a table holds null for the pops of the other form.
struct Form {
  const char* name;
  bool stack;
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const Form& c, std::ostream* os) { *os << c.name; }

class ZDequeTest : public ::testing::TestWithParam<Form> {
 protected:
  // The kernel is set before make(), which takes its memory from it. Faults are reset first so
  // that one left armed by an earlier test cannot fail the creation.
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
    ops_ = make();
    ASSERT_NE(ops_, nullptr);
  }
  // Runs even when SetUp failed and ops_ is still null, which zdeque_destroy accepts.
  void TearDown() override {
    gx::zdeque_destroy(&ops_);
    host::reset_faults();
  }
  ZDequeOps* make() const {
    return GetParam().stack ? gx::zdeque_create_stack(nullptr) : gx::zdeque_create_queue(nullptr);
  }
  // The form's own pops.
  void* pop_pointer(ZDequeStatus* s) {
    // Pushes go in at the front, so popping the front gives the newest item and popping the back
    // the oldest. Only the chosen branch reads its function pointer; the other one is null.
    return GetParam().stack ? ops_->pop_front_pointer(ops_, s) : ops_->pop_back_pointer(ops_, s);
  }
  void* pop_data(ZDequeStatus* s) {
    return GetParam().stack ? ops_->pop_front_data(ops_, s) : ops_->pop_back_data(ops_, s);
  }
  double pop_double(ZDequeStatus* s) {
    return GetParam().stack ? ops_->pop_front_double(ops_, s) : ops_->pop_back_double(ops_, s);
  }
  // Returns the number of bytes written, or 0 with the reason in the status.
  std::int32_t pop_bytes(void* buffer, std::int32_t capacity, ZDequeStatus* s) {
    return GetParam().stack ? ops_->pop_front_bytes(ops_, buffer, capacity, s)
                            : ops_->pop_back_bytes(ops_, buffer, capacity, s);
  }
  ZDequeOps* ops_ = nullptr;
};

TEST_P(ZDequeTest, TableCarriesOnlyTheFormsPops) {
  const bool stack = GetParam().stack;
  EXPECT_EQ(ops_->pop_front_pointer != nullptr, stack);
  EXPECT_EQ(ops_->pop_front_bytes != nullptr, stack);
  EXPECT_EQ(ops_->pop_back_pointer != nullptr, !stack);
  EXPECT_EQ(ops_->pop_back_double != nullptr, !stack);
  EXPECT_NE(ops_->state, nullptr);
}

TEST_P(ZDequeTest, StackIsLastInFirstOutQueueFirstInFirstOut) {
  int a = 0, b = 0, c = 0;
  for (int* p : {&a, &b, &c}) {
    ASSERT_EQ(ops_->push_pointer(ops_, p), gx::ZDEQUE_OK);
  }
  const std::array<void*, 3> expected =
      GetParam().stack ? std::array<void*, 3>{&c, &b, &a} : std::array<void*, 3>{&a, &b, &c};
  for (void* want : expected) {
    // Starts at a value other than the expected one, so OK can only come from the pop itself.
    ZDequeStatus s = gx::ZDEQUE_NO_OBJECT;
    EXPECT_EQ(pop_pointer(&s), want);
    EXPECT_EQ(s, gx::ZDEQUE_OK);
  }
  ZDequeStatus s = gx::ZDEQUE_OK;
  EXPECT_EQ(pop_pointer(&s), nullptr);
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);
}

// A null result alone does not mean failure: a stored null and an empty deque differ only in the
// status, which is why it is checked here.
TEST_P(ZDequeTest, NullPointerIsAValue) {
  ASSERT_EQ(ops_->push_pointer(ops_, nullptr), gx::ZDEQUE_OK);
  ZDequeStatus s = gx::ZDEQUE_EMPTY;
  EXPECT_EQ(pop_pointer(&s), nullptr);
  EXPECT_EQ(s, gx::ZDEQUE_OK);
}

// A pop of the wrong kind must report the mismatch without consuming anything, so 2.5 is still
// there after three refused pops.
TEST_P(ZDequeTest, WrongKindLeavesTheItem) {
  ASSERT_EQ(ops_->push_double(ops_, 2.5), gx::ZDEQUE_OK);
  ZDequeStatus s = gx::ZDEQUE_OK;
  EXPECT_EQ(pop_pointer(&s), nullptr);
  EXPECT_EQ(s, gx::ZDEQUE_WRONG_KIND);
  EXPECT_EQ(pop_data(&s), nullptr);
  EXPECT_EQ(s, gx::ZDEQUE_WRONG_KIND);
  char buffer[8];
  EXPECT_EQ(pop_bytes(buffer, 8, &s), 0);
  EXPECT_EQ(s, gx::ZDEQUE_WRONG_KIND);
  EXPECT_EQ(pop_double(&s), 2.5);
  EXPECT_EQ(s, gx::ZDEQUE_OK);

  // Pointer and data items hold the same thing; the kind picks the pop.
  int x = 0;
  ASSERT_EQ(ops_->push_data(ops_, &x), gx::ZDEQUE_OK);
  EXPECT_EQ(pop_pointer(&s), nullptr);
  EXPECT_EQ(s, gx::ZDEQUE_WRONG_KIND);
  EXPECT_EQ(pop_data(&s), &x);
  EXPECT_EQ(s, gx::ZDEQUE_OK);
}

TEST_P(ZDequeTest, ByteStrings) {
  const char nine[] = "123456789";
  // The default slot holds 8 bytes, so lengths 9 and -1 are refused and store nothing. The EMPTY
  // after the single successful pop below confirms it.
  EXPECT_EQ(ops_->push_bytes(ops_, nine, 9), gx::ZDEQUE_WRONG_KIND);
  EXPECT_EQ(ops_->push_bytes(ops_, nine, -1), gx::ZDEQUE_WRONG_KIND);
  ASSERT_EQ(ops_->push_bytes(ops_, nine, 8), gx::ZDEQUE_OK);

  char small[4] = {};
  ZDequeStatus s = gx::ZDEQUE_OK;
  // A buffer that is too short leaves the item in place, so the caller can retry with a larger
  // one, as the 16-byte pop below does.
  EXPECT_EQ(pop_bytes(small, 4, &s), 0);
  EXPECT_EQ(s, gx::ZDEQUE_BUFFER_SHORT);
  EXPECT_EQ(pop_bytes(nullptr, 100, &s), 0);  // no buffer counts as no room
  EXPECT_EQ(s, gx::ZDEQUE_BUFFER_SHORT);

  char out[16] = {};
  EXPECT_EQ(pop_bytes(out, 16, &s), 8);
  EXPECT_EQ(s, gx::ZDEQUE_OK);
  EXPECT_EQ(std::memcmp(out, nine, 8), 0);
  EXPECT_EQ(pop_bytes(out, 16, &s), 0);
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);

  // Slots are recycled: many pushes and pops keep their contents apart.
  for (int round = 0; round < 3; ++round) {
    for (std::int32_t i = 0; i < 2000; ++i) {
      ASSERT_EQ(ops_->push_bytes(ops_, &i, sizeof i), gx::ZDEQUE_OK);
    }
    for (std::int32_t i = 0; i < 2000; ++i) {
      std::int32_t v = -1;
      ASSERT_EQ(pop_bytes(&v, sizeof v, &s), 4);
      // All 2000 values are in the deque before the first pop, so the stack gives 1999 first and
      // the queue gives 0.
      EXPECT_EQ(v, GetParam().stack ? 1999 - i : i);
    }
  }
  // At most 2000 slots are in use at once, which takes two blocks. The count stays at 2 after
  // three rounds only if popped slots are reused; without reuse the 6000 pushes would need more
  // blocks.
  EXPECT_EQ(host::pool_stats(ops_->state->bytes_pool).allocations, 2);
}

// Items come in blocks of 1024 by default, and a block is allocated only when no free item is
// left.
TEST_P(ZDequeTest, SecondItemBlockOnlyAtThe1025thItem) {
  MemoryPool* items = ops_->state->item_pool;
  EXPECT_EQ(host::pool_stats(items).name, "zdequeItemkPool");
  EXPECT_EQ(host::pool_stats(ops_->state->bytes_pool).name, "zdequeBytesPool");
  EXPECT_EQ(host::pool_stats(ops_->state->pool).name, "zdequePool");
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(ops_->push_double(ops_, i), gx::ZDEQUE_OK);
  }
  EXPECT_EQ(host::pool_stats(items).allocations, 1);
  ASSERT_EQ(ops_->push_double(ops_, 1024), gx::ZDEQUE_OK);
  EXPECT_EQ(host::pool_stats(items).allocations, 2);

  ZDequeStatus s = gx::ZDEQUE_OK;
  for (int i = 0; i < 1025; ++i) {
    pop_double(&s);
    ASSERT_EQ(s, gx::ZDEQUE_OK);
  }
  pop_double(&s);
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);
  // Refilling to the same size must draw on the items freed by the drain, so the allocation count
  // does not move.
  for (int i = 0; i < 1025; ++i) {
    ASSERT_EQ(ops_->push_double(ops_, i), gx::ZDEQUE_OK);
  }
  EXPECT_EQ(host::pool_stats(items).allocations, 2);
}

// Clears a mix of kinds, so both an item and a byte slot are given back, then checks that the
// emptied deque takes a new item.
TEST_P(ZDequeTest, ClearEmptiesAndPushesStillWork) {
  ASSERT_EQ(ops_->push_double(ops_, 1.0), gx::ZDEQUE_OK);
  ASSERT_EQ(ops_->push_bytes(ops_, "ab", 2), gx::ZDEQUE_OK);
  ops_->clear(ops_);
  ZDequeStatus s = gx::ZDEQUE_OK;
  pop_double(&s);
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);
  ASSERT_EQ(ops_->push_double(ops_, 7.0), gx::ZDEQUE_OK);
  EXPECT_EQ(pop_double(&s), 7.0);
  EXPECT_EQ(s, gx::ZDEQUE_OK);
}

TEST_P(ZDequeTest, DestroyClearsReferenceAndReleasesPools) {
  // The fixture's own deque is alive in both snapshots, so any difference comes from the second
  // deque alone.
  const auto before = host::live_counts();
  ZDequeOps* other = make();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->push_bytes(other, "x", 1), gx::ZDEQUE_OK);
  // Takes the address of the caller's pointer and sets it to null, which is what makes the
  // repeated destroy below harmless.
  other->destroy(&other);
  EXPECT_EQ(other, nullptr);
  gx::zdeque_destroy(&other);  // a second destroy does nothing
  gx::zdeque_destroy(nullptr);
  const auto after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools);
  EXPECT_EQ(after.blocks, before.blocks);
}

TEST_P(ZDequeTest, PushWithoutMemoryLeavesTheDequeAsItWas) {
  // Fills the first item block exactly, so that the next push has to allocate and meets the armed
  // fault.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(ops_->push_double(ops_, i), gx::ZDEQUE_OK);
  }
  host::faults().alloc.arm(1, "zdequeItemkPool");
  EXPECT_EQ(ops_->push_double(ops_, -1.0), gx::ZDEQUE_NO_MEMORY);
  host::reset_faults();
  ZDequeStatus s = gx::ZDEQUE_OK;
  int popped = 0;
  while (true) {
    const double v = pop_double(&s);
    if (s != gx::ZDEQUE_OK) {
      break;
    }
    // The value of the refused push must not turn up among the 1024 stored ones.
    EXPECT_NE(v, -1.0);
    ++popped;
  }
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);
  EXPECT_EQ(popped, 1024);

  // A bytes push whose slot block cannot be had gives its item back.
  host::faults().alloc.arm(1, "zdequeBytesPool");
  EXPECT_EQ(ops_->push_bytes(ops_, "ab", 2), gx::ZDEQUE_NO_MEMORY);
  host::reset_faults();
  // A byte item left linked by the failed push would make this pop answer WRONG_KIND instead of
  // EMPTY.
  pop_double(&s);
  EXPECT_EQ(s, gx::ZDEQUE_EMPTY);
  ASSERT_EQ(ops_->push_bytes(ops_, "ab", 2), gx::ZDEQUE_OK);
}

// The last argument names each instance after its form, so listings end in stack or queue instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Forms, ZDequeTest,
                         ::testing::Values(Form{"stack", true}, Form{"queue", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The functions are called directly rather than through the table, since a null table has no
// entries to call and those of the empty one are null.
TEST(ZDequeNoObject, NullTableOrStateAnswersMinusTwo) {
  ZDequeOps empty{};  // a table without state
  for (ZDequeOps* ops : {static_cast<ZDequeOps*>(nullptr), &empty}) {
    EXPECT_EQ(gx::zdeque_push_pointer(ops, nullptr), gx::ZDEQUE_NO_OBJECT);
    EXPECT_EQ(gx::zdeque_push_double(ops, 1.0), gx::ZDEQUE_NO_OBJECT);
    EXPECT_EQ(gx::zdeque_push_bytes(ops, "a", 1), gx::ZDEQUE_NO_OBJECT);
    EXPECT_EQ(gx::zdeque_push_back_data(ops, nullptr), gx::ZDEQUE_NO_OBJECT);
    ZDequeStatus s = gx::ZDEQUE_OK;
    EXPECT_EQ(gx::zdeque_pop_front_pointer(ops, &s), nullptr);
    EXPECT_EQ(s, gx::ZDEQUE_NO_OBJECT);
    s = gx::ZDEQUE_OK;
    EXPECT_EQ(gx::zdeque_pop_back_double(ops, &s), 0.0);
    EXPECT_EQ(s, gx::ZDEQUE_NO_OBJECT);
    s = gx::ZDEQUE_EMPTY;
    char buffer[8];
    // Unlike the other pops, the bytes pop reports a missing object through its return value and
    // does not touch the status. Presetting EMPTY makes that visible.
    EXPECT_EQ(gx::zdeque_pop_back_bytes(ops, buffer, 8, &s), gx::ZDEQUE_NO_OBJECT);
    EXPECT_EQ(s, gx::ZDEQUE_EMPTY);  // left alone
    gx::zdeque_clear(ops);
  }
  // The empty table is a local variable that no create call made. Destroy must neither free it nor
  // clear the pointer to it.
  ZDequeOps* table = &empty;
  gx::zdeque_destroy(&table);
  EXPECT_EQ(table, &empty);
}

TEST(ZDequeCreate, FailureLeavesNothingBehind) {
  gx::set_kernel(host::services());
  // Creation makes three pools. Failing each in turn checks that the ones already made are
  // released again.
  for (const char* pool : {"zdequePool", "zdequeItemkPool", "zdequeBytesPool"}) {
    host::reset_faults();
    const auto before = host::live_counts();
    host::faults().pool_create.arm(1, pool);
    EXPECT_EQ(gx::zdeque_create_queue(nullptr), nullptr) << pool;
    const auto after = host::live_counts();
    EXPECT_EQ(after.pools, before.pools) << pool;
    EXPECT_EQ(after.blocks, before.blocks) << pool;
  }
  // Creation also takes two allocations from zdequePool, and failing either one must undo the
  // whole creation.
  for (int nth : {1, 2}) {
    host::reset_faults();
    const auto before = host::live_counts();
    host::faults().alloc.arm(nth, "zdequePool");
    EXPECT_EQ(gx::zdeque_create_stack(nullptr), nullptr) << nth;
    EXPECT_EQ(host::live_counts().pools, before.pools);
  }
  // Leaves no fault armed for the tests that run after this one.
  host::reset_faults();
}

TEST(ZDequeCreate, ConfigurationAndPushBack) {
  gx::set_kernel(host::services());
  // Gives 4 items per block, a slot size of 3 and 2 slots per block. Five pushes therefore need
  // two item blocks.
  const gx::ZDequeConfig config{4, 3, 2};  // slot size raised to 8
  ZDequeOps* ops = gx::zdeque_create_queue(&config);
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->state->items_per_block, 4);
  EXPECT_EQ(ops->state->slot_size, 8);
  EXPECT_EQ(ops->state->slots_per_block, 2);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ops->push_double(ops, i), gx::ZDEQUE_OK);
  }
  EXPECT_EQ(host::pool_stats(ops->state->item_pool).allocations, 2);
  // A push at the tail is the next one the queue gives back.
  ASSERT_EQ(gx::zdeque_push_back_double(ops, 99.0), gx::ZDEQUE_OK);
  ZDequeStatus s = gx::ZDEQUE_EMPTY;
  // The queue pops at the back, so 99 comes out before the older 0. The status is checked after
  // the second pop because 0.0 is also what a failed pop returns.
  EXPECT_EQ(ops->pop_back_double(ops, &s), 99.0);
  EXPECT_EQ(ops->pop_back_double(ops, &s), 0.0);
  EXPECT_EQ(s, gx::ZDEQUE_OK);
  ops->destroy(&ops);
  EXPECT_EQ(ops, nullptr);
}

}  // namespace
