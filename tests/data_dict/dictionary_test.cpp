// The variable dictionary: add, find modes, remove, finalise, destroy, and
// pools that fail at the Nth allocation.
#include <string>
#include <vector>

#include "dict_support.h"

namespace {

using dict_test::check_index;
using dict_test::name_of;
using dict_test::Template;

// Gives each test an empty dictionary that owns its pool, since it is created with a null one. A
// test may leave nodes behind: destroying the dictionary has to return them, and the base fixture
// checks that it did.
class Dictionary : public dict_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(gx::dict_create(nullptr, &d_), 0);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    gx::dict_destroy(&d_, 0);
    // Destroy clears the caller's pointer, so a stale dictionary cannot be used by mistake.
    EXPECT_EQ(d_, nullptr);
    KernelTest::TearDown();
  }
  gx::VariableNode* add(const Template& t) { return gx::dict_add(d_, t.get()); }
  // Follows the `next` links from the head, so the result shows the list order and not the order
  // of the index trees.
  std::vector<gx::VariableNode*> list() const {
    std::vector<gx::VariableNode*> out;
    for (gx::VariableNode* n = d_->head; n != nullptr; n = n->next) out.push_back(n);
    return out;
  }
  gx::VariableDictionary* d_ = nullptr;
};

TEST_F(Dictionary, CreateInstallsOperationsAndOwnsItsPool) {
  EXPECT_EQ(d_->add, &gx::dict_add);
  EXPECT_EQ(d_->find, &gx::dict_find);
  EXPECT_EQ(d_->remove, &gx::dict_remove);
  EXPECT_EQ(d_->destroy, &gx::dict_destroy);
  EXPECT_EQ(d_->finalise, &gx::dict_finalise);
  EXPECT_EQ(d_->owns_pool, 1);
  EXPECT_EQ(host::pool_stats(d_->pool).name, "WORKPOOL");
  EXPECT_EQ(host::pool_stats(d_->dict_index->entry_pool).name, "vqVarNodePool");
  EXPECT_EQ(d_->dict_index->dictionary, d_);
}

TEST_F(Dictionary, AddCopiesFieldsAndTextsButNotLinksOrRunFields) {
  Template t(u"income", 7, 0, gx::LEVEL_KIND_INTERVAL);
  t.format = u"BEST";
  t.label = u"Yearly income";
  t.extra = {1, 2, 3};
  t.sync();
  t.node.data_type = gx::COLUMN_TYPE_DOUBLE;
  t.node.list_code = 73;
  t.node.host_a = 11;
  t.node.host_b = 12;
  t.node.host_c = 13;
  t.node.host_d = 14;
  t.node.host_e = 15;
  t.node.host_f = 16;
  t.node.flags = 0x300;
  t.node.width = 8;
  t.node.length = 12;
  t.node.format_width = 10;
  t.node.format_decimals = 2;
  t.node.row_offset = 24;
  // These three belong to a node's place in its own dictionary and must not be taken over. The
  // values are deliberately not null or zero, so a plain copy of the struct would be noticed.
  t.node.list_position = 99;
  t.node.level_record = &t;
  t.node.next = reinterpret_cast<gx::VariableNode*>(&t);
  gx::VariableNode* n = add(t);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(name_of(n), u"income");
  EXPECT_EQ(std::u16string(n->format, 4), u"BEST");
  EXPECT_EQ(std::u16string(n->label, 13), u"Yearly income");
  ASSERT_NE(n->extra, nullptr);
  EXPECT_EQ(n->extra[2], 3);
  // The texts sit behind the fixed part, in order, without gaps.
  const auto* base = reinterpret_cast<const char*>(n);
  EXPECT_EQ(reinterpret_cast<const char*>(n->name), base + 256);
  EXPECT_EQ(reinterpret_cast<const char*>(n->format), base + 256 + 12);
  EXPECT_EQ(reinterpret_cast<const char*>(n->label), base + 256 + 20);
  EXPECT_EQ(reinterpret_cast<const char*>(n->extra), base + 256 + 46);
  EXPECT_EQ(n->host_c, 13u);
  EXPECT_EQ(n->host_f, 16u);
  EXPECT_EQ(n->row_offset, 24);
  EXPECT_EQ(n->width, 8u);
  EXPECT_EQ(n->format_decimals, 2u);
  EXPECT_EQ(n->list_position, 0);
  EXPECT_EQ(n->level_record, nullptr);
  EXPECT_EQ(n->next, nullptr);
  EXPECT_EQ(d_->node_count, 1);
  EXPECT_EQ(d_->head, n);
  EXPECT_EQ(d_->tail, n);
  check_index(d_);
}

// The names "ag", "age" and "agex" are prefixes of one another, and index 2 is shared by two
// names, so a search that stops too early or compares only part of a key finds the wrong node.
TEST_F(Dictionary, FindModesOverSharedNamesIndexesAndRoles) {
  gx::VariableNode* a0 = add(Template(u"age", 1, 0));
  gx::VariableNode* a6 = add(Template(u"age", 1, 6));
  gx::VariableNode* a2 = add(Template(u"age", 2, 7));
  gx::VariableNode* b = add(Template(u"agex", 2, 0));
  gx::VariableNode* c = add(Template(u"ag", 3, 11));
  check_index(d_);
  struct Case {
    const char* what;
    std::u16string name;
    std::int32_t index;
    std::uint32_t role;
    std::int32_t mode;
    gx::VariableNode* want;
  };
  // Mode 0 goes by name, 1 by name and role, 2 by name, index and role, 3 by index and role, 4 by
  // index. Fields a mode does not use hold misleading values such as 99 or "zzz", which must not
  // affect the result.
  const Case cases[] = {
      {"name, lowest role", u"age", 99, 9, 0, a0},
      {"name of three units is not a prefix match", u"ag", 0, 0, 0, c},
      {"name unknown", u"a", 1, 0, 0, nullptr},
      {"name and role", u"age", 0, 6, 1, a6},
      {"name and role on the other index", u"age", 0, 7, 1, a2},
      {"name and role absent", u"age", 0, 5, 1, nullptr},
      {"exact", u"age", 1, 6, 2, a6},
      {"exact other index", u"age", 2, 7, 2, a2},
      {"exact wrong role", u"age", 2, 0, 2, nullptr},
      {"index and role, first name", u"zzz", 2, 7, 3, a2},
      {"index and role, second name", u"zzz", 2, 0, 3, b},
      {"index and role absent", u"zzz", 3, 0, 3, nullptr},
      {"index, lowest role", u"", 1, 30, 4, a0},
      {"index unknown", u"", 4, 0, 4, nullptr},
      {"mode above 4", u"age", 1, 0, 5, nullptr},
      {"negative mode", u"age", 1, 0, -1, nullptr},
      {"role beyond the slots", u"age", 1, 30, 2, nullptr},
  };
  for (const Case& k : cases) {
    // Built anew for each case, so the node points at texts that live through the call.
    const Template t(k.name, k.index, k.role);
    EXPECT_EQ(gx::dict_find(d_, t.get(), k.mode), k.want) << k.what;
  }
}

TEST_F(Dictionary, SameIdentityReplacesUnlessDuplicatesAreKept) {
  gx::VariableNode* first = add(Template(u"x", 1, 0));
  gx::VariableNode* other = add(Template(u"y", 2, 0));
  gx::VariableNode* second = add(Template(u"x", 1, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(d_->node_count, 2);
  // The new node does not take the old one's position: the old one is unlinked and the new one
  // goes to the tail, behind `other`.
  EXPECT_EQ(list(), (std::vector<gx::VariableNode*>{other, second}));
  EXPECT_EQ(gx::dict_find(d_, Template(u"x", 1, 0).get(), 2), second);
  (void)first;
  check_index(d_);

  d_->flags |= gx::DICT_KEEP_DUPLICATES;
  gx::VariableNode* third = add(Template(u"x", 1, 0));
  EXPECT_EQ(d_->node_count, 3);
  EXPECT_EQ(list(), (std::vector<gx::VariableNode*>{other, second, third}));
  // With duplicates kept, all stay in the list, but the index has one slot per role and gives the
  // latest.
  EXPECT_EQ(gx::dict_find(d_, Template(u"x", 1, 0).get(), 2), third);
  check_index(d_);
}

TEST_F(Dictionary, RemovingOneRoleKeepsTheOtherFindableByName) {
  add(Template(u"v", 4, 0));
  gx::VariableNode* keep = add(Template(u"v", 4, 8));
  gx::dict_remove(d_, Template(u"v", 4, 0).get());
  EXPECT_EQ(d_->node_count, 1);
  // Role 0 is asked for and no longer exists; mode 0 then gives the lowest role that is left, here
  // 8.
  EXPECT_EQ(gx::dict_find(d_, Template(u"v", 0, 0).get(), 0), keep);
  // The index entries now point at the remaining node's name.
  EXPECT_EQ(d_->dict_index->name_tree->state.root != nullptr, true);
  // Names are stored inside the node's own block, so a key that still used the removed node's name
  // would refer to a block no longer in the dictionary. With one key in the tree, the root is that
  // entry.
  EXPECT_EQ(static_cast<gx::IndexEntry*>(d_->dict_index->index_tree->state.root)->key.name,
            keep->name);
  check_index(d_);
  gx::dict_remove(d_, Template(u"v", 4, 8).get());
  EXPECT_EQ(d_->node_count, 0);
  EXPECT_EQ(d_->head, nullptr);
  EXPECT_EQ(d_->dict_index->name_tree->state.root, nullptr);
  EXPECT_EQ(d_->dict_index->index_tree->state.root, nullptr);
  // Removing what is not there changes nothing.
  gx::dict_remove(d_, Template(u"v", 4, 8).get());
  gx::dict_remove(d_, nullptr);
  EXPECT_EQ(d_->node_count, 0);
  // Freed entries are taken again from the free list.
  gx::IndexEntry* head = d_->dict_index->free_entries;
  ASSERT_NE(head, nullptr);
  const std::int32_t used = d_->dict_index->index_used;
  add(Template(u"w", 1, 0));
  // The one freed pair is just what this add needs: the free list is empty again and no fresh
  // entry was taken from the block.
  EXPECT_EQ(d_->dict_index->index_used, used);
  EXPECT_EQ(d_->dict_index->free_entries, nullptr);
  check_index(d_);
}

// Offsets 16, 16 and 8: the tie goes to the node added first. When that one is removed, the last
// column has to be worked out again from the rest, which gives `b`.
TEST_F(Dictionary, LastColumnIsFirstOfGreatestRowOffset) {
  Template a(u"a", 1, 10), b(u"b", 2, 10), c(u"c", 3, 10);
  a.node.row_offset = 16;
  b.node.row_offset = 16;
  c.node.row_offset = 8;
  gx::VariableNode* na = add(a);
  gx::VariableNode* nb = add(b);
  add(c);
  EXPECT_EQ(d_->last_column, na);
  gx::dict_remove(d_, a.get());
  EXPECT_EQ(d_->last_column, nb);
}

TEST_F(Dictionary, BadTemplatesAddNothing) {
  Template negative(u"n", 1, 0);
  negative.node.name_length = -1;
  Template huge(u"h", 1, 0);
  // In bytes this is INT64_MAX - 1, which still fits, but adding the 256 fixed bytes overflows.
  // The label pointer is set so that the length, not a missing text, is the reason for refusal.
  huge.node.label_length = INT64_MAX / 2;
  huge.node.label = huge.name.data();
  Template no_text(u"t", 1, 0);
  // Set after the constructor has synced, so the wrong length stays in the node.
  no_text.node.format_length = 3;  // with no text behind it
  Template bad_extra(u"e", 1, 0);
  bad_extra.node.extra_length = -4;
  Template role(u"r", 1, 30);
  for (const Template* t : {&negative, &huge, &no_text, &bad_extra, &role}) {
    EXPECT_EQ(gx::dict_add(d_, t->get()), nullptr);
  }
  EXPECT_EQ(gx::dict_add(d_, nullptr), nullptr);
  EXPECT_EQ(d_->node_count, 0);
  // Counting blocks shows that the refused adds did not leave a half-built node in the pool.
  EXPECT_EQ(host::pool_stats(d_->pool).live_blocks, 2);  // the record and the index record
}

TEST_F(Dictionary, FinaliseCountsByRoleAndKindInListOrder) {
  // Each variable's position is also its index and its place in `n`, so `n[4]` below is "c0b".
  // Kind 1 is counted as class and 0 as interval; "odd" has neither.
  const struct {
    std::u16string name;
    std::uint32_t role, kind;
  } vars[] = {{u"c0", 0, 1}, {u"i0", 0, 0}, {u"c1", 1, 1}, {u"i1", 1, 0}, {u"c0b", 0, 1},
              {u"odd", 0, 2}, {u"t2", 2, 0}, {u"t3", 3, 0}, {u"t4", 4, 1}, {u"t5", 5, 0},
              {u"s6", 6, 0},  {u"s7", 7, 0}, {u"s8", 8, 0}, {u"s9", 9, 0}, {u"s10", 10, 0},
              {u"s11", 11, 0}, {u"s6b", 6, 1}, {u"x12", 12, 0}};
  std::vector<gx::VariableNode*> n;
  std::int32_t index = 0;
  for (const auto& v : vars) n.push_back(add(Template(v.name, index++, v.role, v.kind)));
  ASSERT_EQ(gx::dict_finalise(d_), 0);
  EXPECT_EQ(d_->finalised, 1);
  // "c0" and "c0b" are the class nodes of role 0 and "i0" is its interval node. "odd" has role 0
  // too but is left out, so the role count is 3 and not 4.
  EXPECT_EQ(d_->role0_class_count, 2);
  EXPECT_EQ(d_->role0_interval_count, 1);
  EXPECT_EQ(d_->role1_class_count, 1);
  EXPECT_EQ(d_->role1_interval_count, 1);
  EXPECT_EQ(d_->role0_count, 3);
  EXPECT_EQ(d_->role1_count, 2);
  // These totals cover roles 0 and 1 only: "c0", "c1" and "c0b" are class, "i0" and "i1" interval.
  EXPECT_EQ(d_->class_count, 3);
  EXPECT_EQ(d_->interval_count, 2);
  // For role 6 the level kind does not matter: "s6" is interval and "s6b" class, and both count.
  EXPECT_EQ(d_->role6_count, 2);
  EXPECT_EQ(d_->role11_count, 1);
  EXPECT_EQ(d_->node_count, 18);
  EXPECT_EQ(d_->role2_node, n[6]);
  EXPECT_EQ(d_->role3_node, n[7]);
  EXPECT_EQ(d_->role4_node, n[8]);
  EXPECT_EQ(d_->role5_node, n[9]);
  EXPECT_EQ(d_->role0_nodes[0], n[0]);
  EXPECT_EQ(d_->role0_nodes[1], n[1]);
  EXPECT_EQ(d_->role0_nodes[2], n[4]);
  EXPECT_EQ(d_->role0_class_nodes[1], n[4]);
  EXPECT_EQ(d_->class_nodes[0], n[0]);
  EXPECT_EQ(d_->class_nodes[1], n[2]);
  // The combined array follows the list, so the role 1 node "c1" stands between the two of role 0
  // instead of after them.
  EXPECT_EQ(d_->class_nodes[2], n[4]);
  EXPECT_EQ(d_->interval_nodes[0], n[1]);
  EXPECT_EQ(d_->interval_nodes[1], n[3]);
  EXPECT_EQ(d_->role6_nodes[1], n[16]);
  EXPECT_EQ(d_->role10_nodes[0], n[14]);
  EXPECT_EQ(d_->role11_nodes[0], n[15]);
  // A role-0 node of another level kind is in no array, yet findable.
  EXPECT_EQ(gx::dict_find(d_, Template(u"odd", 5, 0).get(), 2), n[5]);
  // Finalise counts once.
  EXPECT_EQ(gx::dict_finalise(d_), 0);
  // A second call returns success without counting again; otherwise this would be 6.
  EXPECT_EQ(d_->role0_count, 3);
}

TEST_F(Dictionary, EmptyFinalisesWithNothingAndSecondSingleRoleFails) {
  ASSERT_EQ(gx::dict_finalise(d_), 0);
  // With no nodes for an array, none is allocated and its pointer stays null.
  EXPECT_EQ(d_->role0_nodes, nullptr);
  EXPECT_EQ(d_->class_nodes, nullptr);
  EXPECT_EQ(d_->role6_nodes, nullptr);
  EXPECT_EQ(d_->node_count, 0);

  gx::VariableDictionary* two = nullptr;
  ASSERT_EQ(gx::dict_create(nullptr, &two), 0);
  gx::dict_add(two, Template(u"p", 1, 3).get());
  gx::dict_add(two, Template(u"q", 2, 3).get());
  EXPECT_EQ(gx::dict_finalise(two), -1);
  EXPECT_EQ(two->finalised, 0);
  // The first node of role 3 was valid when it was met, but the failure must take back that
  // pointer as well.
  EXPECT_EQ(two->role3_node, nullptr);
  gx::dict_destroy(&two, 1);
}

TEST_F(Dictionary, ThousandAndOnePairsTakeASecondBlockForEachTree) {
  MemoryPool* entries = d_->dict_index->entry_pool;
  // One block for each of the two trees is taken when the dictionary is created.
  EXPECT_EQ(host::pool_stats(entries).allocations, 2);
  // The names are all the same, so the name tree can tell the entries apart only by index.
  // Ascending keys also make the trees rebalance as they grow.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(add(Template(u"v", i, 0)), nullptr);
  EXPECT_EQ(host::pool_stats(entries).allocations, 2);
  ASSERT_NE(add(Template(u"v", 1000, 0)), nullptr);
  // The first block of each tree holds 1000 entries, so the 1001st node takes one more for both: 2
  // + 2 = 4.
  EXPECT_EQ(host::pool_stats(entries).allocations, 4);
  check_index(d_);
}

TEST_F(Dictionary, NoNewEntryBlockMeansNoNodeAndNothingChanged) {
  // Fills the first blocks exactly, so that the next add has to ask for new ones.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(add(Template(u"v", i, 0)), nullptr);
  const std::int64_t blocks = host::pool_stats(d_->pool).live_blocks;
  gx::VariableNode* tail = d_->tail;
  // Naming the pool limits the fault to entry blocks; allocations from the dictionary's own pool
  // still work.
  host::faults().alloc.arm(1, "vqVarNodePool");
  EXPECT_EQ(add(Template(u"v", 1000, 0)), nullptr);
  EXPECT_EQ(d_->node_count, 1000);
  EXPECT_EQ(d_->tail, tail);
  // Any block taken for the node itself must have been given back when its entries could not be
  // had.
  EXPECT_EQ(host::pool_stats(d_->pool).live_blocks, blocks);
  EXPECT_EQ(gx::dict_find(d_, Template(u"v", 1000, 0).get(), 3), nullptr);
  host::reset_faults();
  // The failed attempt must leave the index usable: the same add works once memory is available.
  EXPECT_NE(add(Template(u"v", 1000, 0)), nullptr);
  check_index(d_);
}

TEST_F(Dictionary, DestroyWithACallersPoolReturnsEveryBlock) {
  PoolAttributes attributes{};
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "caller pool");
  gx::VariableDictionary* d = nullptr;
  ASSERT_EQ(gx::dict_create(pool, &d), 0);
  // The pool belongs to the caller, so destroy has to free block by block and leave the pool
  // standing.
  EXPECT_EQ(d->owns_pool, 0);
  gx::dict_add(d, Template(u"a", 1, 0).get());
  gx::dict_add(d, Template(u"b", 2, 6).get());
  ASSERT_EQ(gx::dict_finalise(d), 0);
  gx::dict_destroy(&d, 1);
  EXPECT_EQ(d, nullptr);
  // Checked before the pool is destroyed, because destroying it would hide blocks that were not
  // returned.
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 0);
  pool->destroy(pool);
}

// ---- pools failing at the Nth allocation ----

using FailingPools = dict_test::KernelTest;

TEST_F(FailingPools, CreateFailsCleanlyAtEveryStep) {
  int failures = 0;
  for (int n = 1; n < 50; ++n) {
    host::faults().alloc.arm(n);
    // Starts as a bogus non-null value, so the check below proves that a failed create writes null
    // and does not just leave the pointer alone.
    gx::VariableDictionary* d = reinterpret_cast<gx::VariableDictionary*>(1);
    const std::int32_t rc = gx::dict_create(nullptr, &d);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      ASSERT_EQ(rc, 0);
      gx::dict_destroy(&d, 0);
      break;
    }
    ++failures;
    EXPECT_EQ(rc, -1) << n;
    EXPECT_EQ(d, nullptr) << n;
    EXPECT_EQ(host::live_counts().pools, before_.pools) << n;
    EXPECT_EQ(host::live_counts().blocks, before_.blocks) << n;
  }
  // Allocations 1 to 4 each failed once; with `n` at 5 nothing tripped and the loop ended. A new
  // allocation in `dict_create` changes this number.
  EXPECT_EQ(failures, 4);  // record, index record, two entry blocks
  // Creating a dictionary makes two pools, its own and the one for index entries, so the third
  // fault is never reached and that create succeeds.
  for (int n = 1; n <= 3; ++n) {
    host::faults().pool_create.arm(n);
    gx::VariableDictionary* d = nullptr;
    const std::int32_t rc = gx::dict_create(nullptr, &d);
    host::reset_faults();
    if (n <= 2) {
      EXPECT_EQ(rc, -1) << n;
      EXPECT_EQ(d, nullptr);
    } else {
      gx::dict_destroy(&d, 0);
    }
  }
  // Create also fails when a component it needs cannot be had, and again leaves no dictionary.
  host::set_component_missing("vqzoni", true);
  gx::VariableDictionary* d = nullptr;
  EXPECT_EQ(gx::dict_create(nullptr, &d), -1);
  EXPECT_EQ(d, nullptr);
  host::reset_faults();
}

// The fault stays armed across one add and one finalise, so as `n` grows it moves from the
// allocations of the first into those of the second. Both must undo their partial work.
TEST_F(FailingPools, AddAndFinaliseFailWithNothingChanged) {
  for (int n = 1; n < 40; ++n) {
    gx::VariableDictionary* d = nullptr;
    ASSERT_EQ(gx::dict_create(nullptr, &d), 0);
    // Even `i` gives role 0 and odd `i` gives roles 7, 9 and 11. That makes three nodes of role 0,
    // the number the retry below has to find.
    for (int i = 0; i < 6; ++i) {
      ASSERT_NE(gx::dict_add(d, Template(u"v" + std::u16string(1, u'a' + i), i,
                                         static_cast<std::uint32_t>(i % 2 == 0 ? 0 : 6 + i))
                                    .get()),
                nullptr);
    }
    const std::int64_t blocks = host::live_counts().blocks;
    host::faults().alloc.arm(n);
    gx::VariableNode* added = gx::dict_add(d, Template(u"new", 50, 1).get());
    if (added == nullptr) {
      EXPECT_EQ(d->node_count, 6);
      EXPECT_EQ(host::live_counts().blocks, blocks);
    }
    const std::int32_t rc = gx::dict_finalise(d);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    // Neither call reached the failing allocation, so both must have succeeded and there are no
    // further steps to try.
    if (!tripped) {
      ASSERT_NE(added, nullptr);
      ASSERT_EQ(rc, 0);
      gx::dict_destroy(&d, 0);
      break;
    }
    if (rc != 0) {
      EXPECT_EQ(d->finalised, 0);
      EXPECT_EQ(d->role0_count, 0);
      EXPECT_EQ(d->role0_nodes, nullptr);
      // A retry counts afresh.
      ASSERT_EQ(gx::dict_finalise(d), 0);
      EXPECT_EQ(d->role0_count, 3);
      // The added node has role 1 and is there only if the fault did not hit the add.
      EXPECT_EQ(d->role1_count, added == nullptr ? 0 : 1);
    }
    dict_test::check_index(d);
    gx::dict_destroy(&d, 0);
  }
}

}  // namespace
