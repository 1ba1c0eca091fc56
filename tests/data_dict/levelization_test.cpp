// The levelization model: effect codes, comparison, design codes, the merge
// of set-members, finalise's tables and positions, count by kind, removal,
// teardown; and a small data-delivery caller that follows the contract.
#include <vector>

#include "data/levelization.h"
#include "dict_support.h"

namespace {

using dict_test::Template;
using gx::LevelizationModel;
using gx::ModelEffect;
using gx::VariableNode;

constexpr std::uint32_t kClass = gx::LEVEL_KIND_CLASS;
constexpr std::uint32_t kInterval = gx::LEVEL_KIND_INTERVAL;

// Gives each test a model in a pool of its own: the create call gets no pool, so the model makes
// one and also owns a dictionary. Tests build effects from nodes of that dictionary.
class Model : public dict_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(gx::levelization_model_create(nullptr, &m_, u"GX3 Levelization Model", 22), 0);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    gx::levelization_model_release(&m_);
    EXPECT_EQ(m_, nullptr);
    KernelTest::TearDown();
  }
  // Kind comes before role here, while Template takes the role first. The node belongs to the
  // model's dictionary, so it must not be used after the model is released.
  VariableNode* var(const char16_t* name, std::int32_t index, std::uint32_t kind,
                    std::uint32_t role = 0) {
    return gx::dict_add(m_->dictionary, Template(name, index, role, kind).get());
  }
  ModelEffect* effect(std::vector<VariableNode*> members, std::int32_t leading) {
    return gx::model_add_effect(m_, u"e", 1, members.data(),
                                static_cast<std::int32_t>(members.size()), leading);
  }
  LevelizationModel* m_ = nullptr;
};

TEST_F(Model, CreateSetsSlotsOwnDictionaryAndBytes) {
  EXPECT_EQ(m_->owns_pool, 1);
  EXPECT_EQ(m_->dictionary_borrowed, 0);
  EXPECT_EQ(m_->option_byte, 1);
  ASSERT_NE(m_->dictionary, nullptr);
  EXPECT_EQ(m_->dictionary->pool, m_->pool);
  EXPECT_EQ(m_->add_effect, &gx::model_add_effect);
  EXPECT_EQ(m_->remove_effect, &gx::model_remove_effect);
  EXPECT_EQ(m_->count_by_kind, &gx::model_count_by_kind);
}

// Only members of role 0 or 11 with a class or interval level kind are counted. The code then
// follows from the two counts, and for several classes alone from whether all of them are leading.
TEST_F(Model, EffectCodesFromMemberCounts) {
  VariableNode* c1 = var(u"c1", 1, kClass);
  VariableNode* c2 = var(u"c2", 2, kClass);
  VariableNode* i1 = var(u"i1", 3, kInterval);
  VariableNode* i2 = var(u"i2", 4, kInterval);
  VariableNode* r11 = var(u"r11", 5, kInterval, 11);
  VariableNode* r6 = var(u"r6", 6, kClass, 6);
  VariableNode* odd = var(u"odd", 7, 2);
  struct Case {
    std::vector<VariableNode*> members;
    std::int32_t leading;
    std::int32_t code;
    std::int32_t classes, intervals;
  };
  const Case cases[] = {
      {{}, 0, 6, 0, 0},
      {{r6, odd}, 0, 6, 0, 0},  // neither role 0/11 nor level kind 0/1
      {{c1}, 0, 7, 1, 0},
      {{c1, c2}, 2, 8, 2, 0},
      {{c1, c2}, 1, 9, 2, 0},
      {{i1}, 0, 10, 0, 1},
      {{i1, r11}, 0, 11, 0, 2},
      {{i1, c1}, 1, 12, 1, 1},
      {{i1, c1, c2}, 1, 13, 2, 1},
  };
  for (const Case& c : cases) {
    ModelEffect* e = effect(c.members, c.leading);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code) << c.code;
    EXPECT_EQ(e->class_count, c.classes) << c.code;
    EXPECT_EQ(e->interval_count, c.intervals) << c.code;
    // Capacity is the length of the given list, counted or not: {r6, odd} has capacity 2 with both
    // counts 0.
    EXPECT_EQ(e->capacity, static_cast<std::int32_t>(c.members.size()));
    // One array holds both parts, the classes first, so the interval part starts right after the
    // last class.
    if (c.classes > 0) {
      EXPECT_EQ(e->class_members, e->members);
    }
    if (c.intervals > 0) {
      EXPECT_EQ(e->interval_members, e->members + c.classes);
    }
  }
  // Class members first in list order, interval members after them.
  ModelEffect* mixed = effect({i1, c2, i2, c1}, 0);
  EXPECT_EQ(mixed->members[0], c2);
  EXPECT_EQ(mixed->members[1], c1);
  EXPECT_EQ(mixed->members[2], i1);
  EXPECT_EQ(mixed->members[3], i2);
  ASSERT_NE(mixed->class_spare, nullptr);
  EXPECT_EQ(mixed->class_spare, mixed->class_positions + 2);
}

TEST_F(Model, InterceptAndNamedEffects) {
  ModelEffect* intercept = gx::model_add_effect(m_, nullptr, 0, nullptr, 0, 0);
  ASSERT_NE(intercept, nullptr);
  EXPECT_EQ(std::u16string(intercept->name), u"Intercept");
  EXPECT_EQ(intercept->name_length, 9);
  EXPECT_EQ(intercept->code, 6);
  ModelEffect* named = gx::model_add_effect(m_, u"only name", 9, nullptr, 0, 0);
  EXPECT_EQ(std::u16string(named->name), u"only name");
  EXPECT_EQ(named->capacity, 0);
  ModelEffect* slots = gx::model_add_named_effect(m_, u"slots", 5, 2, 1);
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots->capacity, 2);
  EXPECT_EQ(slots->leading_count, 1);
  VariableNode* v = var(u"v", 1, kClass);
  // Positions run from 0 to capacity - 1, here 0 and 1. A refused call returns 1 and leaves
  // put_count alone, so these five calls count as one.
  EXPECT_EQ(gx::model_put_member(slots, v, 1), 0);
  EXPECT_EQ(gx::model_put_member(slots, v, 1), 1);   // occupied
  EXPECT_EQ(gx::model_put_member(slots, v, 2), 1);   // beyond the capacity
  EXPECT_EQ(gx::model_put_member(slots, v, -1), 1);
  EXPECT_EQ(gx::model_put_member(slots, nullptr, 0), 1);
  EXPECT_EQ(slots->put_count, 1);
  // Putting a member only stores it; the class count stays 0 even though v is a class variable.
  EXPECT_EQ(slots->class_count, 0);
  EXPECT_EQ(m_->effect_count, 3);
  // Find by identity, then by name.
  ModelEffect record{};
  // A local record that is not in the model's list serves as a search key through its name and
  // length. With length 4 the key is "slot", which is not equal to "slots", and length 0 finds
  // nothing.
  record.name = u"slots";
  record.name_length = 5;
  EXPECT_EQ(gx::model_find_effect(m_, &record), slots);
  EXPECT_EQ(gx::model_find_effect(m_, named), named);
  record.name_length = 4;
  EXPECT_EQ(gx::model_find_effect(m_, &record), nullptr);
  record.name_length = 0;
  EXPECT_EQ(gx::model_find_effect(m_, &record), nullptr);
}

TEST_F(Model, CompareEffects) {
  VariableNode* a = var(u"a", 1, kClass);
  VariableNode* b = var(u"b", 2, kClass);
  VariableNode* x = var(u"x", 3, kInterval);
  VariableNode* y = var(u"y", 4, kInterval);
  ModelEffect* ax = effect({a, x}, 1);
  ModelEffect* abx = effect({b, a, x}, 1);
  ModelEffect* aby = effect({a, b, y}, 1);
  ModelEffect* bx = effect({b, x}, 1);
  ModelEffect* ax2 = effect({x, a}, 0);
  // The result tells how the member sets relate: -1 when the first is contained in the second, 1
  // for the reverse, 0 for equal sets and 999 when neither contains the other.
  EXPECT_EQ(gx::model_compare_effects(ax, abx), -1);
  EXPECT_EQ(gx::model_compare_effects(abx, ax), 1);
  // Order and leading count do not matter: {a, x} with one leading and {x, a} with none are equal.
  EXPECT_EQ(gx::model_compare_effects(ax, ax2), 0);
  EXPECT_EQ(gx::model_compare_effects(ax, aby), 999);
  EXPECT_EQ(gx::model_compare_effects(ax, bx), 999);
}

TEST_F(Model, SetMembersFirstFillThenMergeInPartOrder) {
  VariableNode* a = var(u"a", 1, kClass);
  VariableNode* b = var(u"b", 2, kClass);
  VariableNode* c = var(u"c", 3, kClass);
  VariableNode* x = var(u"x", 4, kInterval);
  VariableNode* y = var(u"y", 5, kInterval);
  VariableNode* r6 = var(u"r6", 6, kClass, 6);
  ModelEffect* e = gx::model_add_named_effect(m_, u"e", 1, 0, 0);
  // First filling: only role 0/11 members count.
  std::vector<VariableNode*> first = {b, x, r6, a};
  // r6 is dropped, leaving classes b and a and interval x. One entry is leading, which makes b the
  // leading class and a the one other class.
  ASSERT_EQ(gx::model_set_effect_members(m_, e, first.data(), 4, 1), e);
  EXPECT_EQ(e->class_count, 2);
  EXPECT_EQ(e->interval_count, 1);
  EXPECT_EQ(e->other_count, 1);
  EXPECT_EQ(e->code, 13);
  EXPECT_EQ(e->members[0], b);
  EXPECT_EQ(e->members[1], a);
  EXPECT_EQ(e->members[2], x);
  // Merge: leading part = list's first n, then old leading (b);
  // other class part = list's later class entries, then old others (a);
  // interval part = list's non-class entries from the first, then old (x).
  std::vector<VariableNode*> more = {c, y, a, b, x};
  // Leading is c, y, b. Of the later entries a is new to the class part and b is already leading,
  // so a is the only other class. The interval part is y, x, with the old x not repeated. That
  // makes 3 + 1 + 2 = 6 slots, two of them for y.
  ASSERT_EQ(gx::model_set_effect_members(m_, e, more.data(), 5, 2), e);
  const std::vector<VariableNode*> want = {c, y, b, a, y, x};
  ASSERT_EQ(e->capacity, 6);
  EXPECT_EQ(std::vector<VariableNode*>(e->members, e->members + 6), want);
  EXPECT_EQ(e->leading_count, 3);
  EXPECT_EQ(e->other_count, 1);
  EXPECT_EQ(e->class_count, 4);
  EXPECT_EQ(e->interval_count, 2);
  EXPECT_EQ(e->interval_members, e->members + 4);
  EXPECT_EQ(e->code, 13);
  ASSERT_NE(e->interval_positions, nullptr);
  // The leading y also counts as a class member: four distinct class
  // members against a class table of three, so finalise refuses.
  EXPECT_EQ(gx::model_finalise(m_), 1);
  // Once finalised the members stay as they are.
  m_->finalised = 1;
  ASSERT_EQ(gx::model_set_effect_members(m_, e, first.data(), 4, 0), e);
  EXPECT_EQ(e->capacity, 6);
}

TEST_F(Model, MergeWithLeadingIntervalsStaysInsideItsArray) {
  // Leading entries that are interval variables join both the leading and
  // the interval part, so the merged array can outgrow old capacity + list.
  VariableNode* a = var(u"a", 1, kClass);
  VariableNode* x = var(u"x", 2, kInterval);
  VariableNode* y = var(u"y", 3, kInterval);
  std::vector<VariableNode*> one = {a};
  ModelEffect* e = gx::model_add_effect(m_, u"e", 1, one.data(), 1, 1);
  std::vector<VariableNode*> list = {x, y};
  ASSERT_EQ(gx::model_set_effect_members(m_, e, list.data(), 2, 2), e);
  // Old capacity 1 plus two list entries would be 3, while the merged parts need 3 leading and 2
  // interval slots.
  EXPECT_EQ(e->capacity, 5);  // x y a | | x y
  EXPECT_EQ(e->leading_count, 3);
  EXPECT_EQ(e->interval_count, 2);
}

TEST_F(Model, DesignCodes) {
  // Builds every case in a fresh model, since the design code covers all effects of a model and
  // finalising closes it to changes.
  auto run = [&](auto build, int want, const char* what) {
    LevelizationModel* m = nullptr;
    ASSERT_EQ(gx::levelization_model_create(nullptr, &m, nullptr, 0), 0);
    build(m);
    ASSERT_EQ(gx::model_finalise(m), 0) << what;
    EXPECT_EQ(m->design_code, want) << what;
    gx::levelization_model_release(&m);
  };
  auto add = [](LevelizationModel* m, const char16_t* n, std::int32_t i, std::uint32_t kind) {
    return gx::dict_add(m->dictionary, Template(n, i, 0, kind).get());
  };
  auto eff = [](LevelizationModel* m, std::vector<VariableNode*> v) {
    gx::model_add_effect(m, nullptr, 0, v.data(), static_cast<std::int32_t>(v.size()), 0);
  };
  run([](LevelizationModel*) {}, 1, "no effects");
  // In these cases codes 2, 3 and 4 belong to effects of one variable each, with or without an
  // intercept; once an effect has two variables the codes are 5, 6 or 7.
  run([&](LevelizationModel* m) { eff(m, {add(m, u"i", 1, kInterval)}); gx::model_add_effect(m, nullptr, 0, nullptr, 0, 0); }, 3, "intervals and intercept");
  run([&](LevelizationModel* m) { eff(m, {add(m, u"c", 1, kClass)}); gx::model_add_effect(m, nullptr, 0, nullptr, 0, 0); }, 2, "classes and intercept");
  run([&](LevelizationModel* m) { eff(m, {add(m, u"c", 1, kClass)}); eff(m, {add(m, u"i", 2, kInterval)}); }, 4, "one of each");
  run([&](LevelizationModel* m) { eff(m, {add(m, u"c", 1, kClass), add(m, u"i", 2, kInterval)}); }, 7, "mixed effect");
  run([&](LevelizationModel* m) { eff(m, {add(m, u"i", 1, kInterval), add(m, u"j", 2, kInterval)}); }, 6, "intervals only");
  run([&](LevelizationModel* m) { eff(m, {add(m, u"c", 1, kClass), add(m, u"d", 2, kClass)}); }, 5, "classes only");
  // Same shape as the case above with code 5, but with role 11 instead of role 0: such members
  // count for an effect's own code, not for the design code.
  run([&](LevelizationModel* m) {
    VariableNode* v = gx::dict_add(m->dictionary, Template(u"r", 1, 11, kClass).get());
    eff(m, {v, gx::dict_add(m->dictionary, Template(u"s", 2, 11, kClass).get())});
  }, 1, "role-11 members only");
}

TEST_F(Model, FinaliseTablesSortedDistinctWithPositions) {
  VariableNode* c9 = var(u"c9", 9, kClass);
  VariableNode* c2 = var(u"c2", 2, kClass);
  VariableNode* c5 = var(u"c5", 5, kClass);
  VariableNode* i7 = var(u"i7", 7, kInterval);
  VariableNode* i3 = var(u"i3", 3, kInterval);
  VariableNode* twin = var(u"twin", 5, kClass);  // same index as c5
  var(u"r1", 20, kClass, 1);                     // widens the class table
  ModelEffect* e1 = effect({c9, i7, c2}, 0);
  ModelEffect* e2 = effect({c5, c2, i3, i7, twin}, 0);
  ASSERT_EQ(gx::model_finalise(m_), 0);
  EXPECT_EQ(m_->finalised, 1);
  EXPECT_EQ(m_->interval_slots, 2);
  // Room for the class variables c9, c2, c5, twin and r1, though only three distinct class indexes
  // come up in the effects.
  EXPECT_EQ(m_->class_slots, 5);
  EXPECT_EQ(m_->interval_members[0], i3);
  EXPECT_EQ(m_->interval_members[1], i7);
  EXPECT_EQ(m_->class_members[0], c2);
  EXPECT_EQ(m_->class_members[1], c5);
  EXPECT_EQ(m_->class_members[2], c9);
  EXPECT_EQ(m_->class_members[3], nullptr);
  // e1: c9 c2 | i7
  EXPECT_EQ(e1->class_positions[0], 2);
  // A position is the member's slot in the model's sorted table: c9 comes after c2 and c5 and so
  // has position 2, while c2 has 0.
  EXPECT_EQ(e1->class_positions[1], 0);
  EXPECT_EQ(e1->interval_positions[0], 1);
  // e2: c5 c2 twin | i3 i7; the twin shares c5's index and is absent.
  EXPECT_EQ(e2->class_positions[0], 1);
  EXPECT_EQ(e2->class_positions[1], 0);
  // Of the two members with index 5 the one listed first keeps the slot; -1 marks the other.
  EXPECT_EQ(e2->class_positions[2], -1);
  EXPECT_EQ(e2->interval_positions[0], 0);
  EXPECT_EQ(e2->interval_positions[1], 1);
  // Finalised: no more removal; finalise again is a no-op.
  EXPECT_EQ(gx::model_remove_effect(m_, e1, 1), 1);
  EXPECT_EQ(gx::model_finalise(m_), 0);
}

TEST_F(Model, MoreDistinctMembersThanRoomFailsFinalise) {
  // Role-11 members are not in the counts that size the tables.
  VariableNode* i = var(u"i", 1, kInterval);
  VariableNode* r = var(u"r", 2, kInterval, 11);
  // Only i gives room in the interval table, one slot, but i and r are two distinct members, so
  // finalise has to refuse.
  effect({i, r}, 0);
  EXPECT_EQ(gx::model_finalise(m_), 1);
  EXPECT_EQ(m_->finalised, 0);
}

TEST_F(Model, RemoveEffects) {
  ModelEffect* only = gx::model_add_effect(m_, u"one", 3, nullptr, 0, 0);
  // A null effect is nothing to remove and counts as success; a null model is a failure.
  EXPECT_EQ(gx::model_remove_effect(m_, nullptr, 1), 0);
  EXPECT_EQ(gx::model_remove_effect(nullptr, only, 1), 1);
  EXPECT_EQ(gx::model_remove_effect(m_, only, 1), 0);
  EXPECT_EQ(m_->head, nullptr);
  EXPECT_EQ(m_->tail, nullptr);
  EXPECT_EQ(m_->effect_count, 0);
  ModelEffect* a = gx::model_add_effect(m_, u"a", 1, nullptr, 0, 0);
  ModelEffect* b = gx::model_add_effect(m_, u"b", 1, nullptr, 0, 0);
  EXPECT_EQ(m_->head, a);
  // By name, through a record that is not in the list.
  ModelEffect record{};
  record.name = u"b";
  record.name_length = 1;
  EXPECT_EQ(gx::model_remove_effect(m_, &record, 0), 0);
  // Removing the last entry must move tail back to a, or the next append would hang off an
  // unlinked effect.
  EXPECT_EQ(m_->tail, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(gx::model_remove_effect(m_, &record, 0), 1);
  gx::model_remove_effect(m_, a, 1);
  // b was unlinked without being freed: it goes with the pool.
  (void)b;
}

TEST_F(Model, MainEffectsAndCountByKind) {
  // It is the dictionary that must be finalised first; dict_finalise below is enough for the
  // second call to succeed.
  EXPECT_EQ(gx::model_add_main_effects(m_), 1);  // not finalised
  gx::VariableDictionary* d = m_->dictionary;
  Template w1(u"w1", 1, 6), w2(u"w2", 2, 6), w3(u"w3", 3, 6);
  w1.node.data_type = gx::COLUMN_TYPE_CHAR8;
  w1.node.width = 16;
  w1.node.length = 10;
  w2.node.data_type = gx::COLUMN_TYPE_DOUBLE;
  w2.node.width = 8;
  w2.node.length = 12;
  w3.node.data_type = gx::COLUMN_TYPE_CHAR16;
  w3.node.width = 40;
  w3.node.length = 20;
  for (const Template* t : {&w1, &w2, &w3}) gx::dict_add(d, t->get());
  EXPECT_EQ(gx::model_count_by_kind(m_, 3), 0);  // the role arrays come with finalise
  ASSERT_EQ(gx::dict_finalise(d), 0);
  // Kind 3 adds up the widths, 16 + 8 + 40 = 64. Kinds 4, 5 and 6 give the lengths of the char8,
  // double and char16 variables: 10, 12 and 20. The other kinds tried give 0.
  const std::int32_t want[] = {0, 0, 0, 64, 10, 12, 20, 0};
  for (std::int32_t kind = 0; kind < 8; ++kind) {
    EXPECT_EQ(gx::model_count_by_kind(m_, kind), want[kind]) << kind;
  }
  ASSERT_EQ(gx::model_add_main_effects(m_), 0);
  EXPECT_EQ(m_->effect_count, 3);
  for (ModelEffect* e = m_->head; e != nullptr; e = e->next) {
    EXPECT_EQ(e->capacity, 1);
    EXPECT_EQ(e->put_count, 1);
    // As after model_put_member, the member shows in put_count while the class count and the code
    // stay 0.
    EXPECT_EQ(e->class_count, 0);
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(std::u16string(e->name), dict_test::name_of(e->members[0]));
  }
}

TEST_F(Model, FailingPoolsGiveFailureValues) {
  const std::int64_t pools = host::live_counts().pools;
  // Fails the nth allocation for n = 1, 2, 3 and so on, so each allocation in create gets its
  // turn. The loop ends at the first run that makes fewer than n allocations and therefore meets
  // no fault.
  for (int n = 1; n < 30; ++n) {
    host::faults().alloc.arm(n);
    LevelizationModel* m = reinterpret_cast<LevelizationModel*>(1);
    const std::int32_t rc = gx::levelization_model_create(nullptr, &m, nullptr, 0);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      gx::levelization_model_release(&m);
      break;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(m, nullptr);
    // As many live pools as before: a create that fails halfway must give its own pool back.
    EXPECT_EQ(host::live_counts().pools, pools);
  }
  VariableNode* c = var(u"c", 1, kClass);
  VariableNode* i = var(u"i", 2, kInterval);
  for (int n = 1; n < 30; ++n) {
    host::faults().alloc.arm(n, "WORKPOOL");
    ModelEffect* e = effect({c, i}, 1);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    // The first attempt that meets no fault leaves one effect with c and i in the model; the table
    // checks at the end rely on it.
    if (!tripped) break;
    EXPECT_EQ(e, nullptr);
  }
  ASSERT_EQ(gx::dict_finalise(m_->dictionary), 0);
  // finalise needs this component and fails without it; the reset makes it available again for the
  // loop.
  host::set_component_missing("vqzoni", true);
  EXPECT_EQ(gx::model_finalise(m_), 1);
  host::reset_faults();
  for (int n = 1; n < 30; ++n) {
    host::faults().alloc.arm(n);
    const std::int32_t rc = gx::model_finalise(m_);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      EXPECT_EQ(rc, 0);
      break;
    }
    EXPECT_EQ(rc, 1) << n;
    // A failed finalise leaves the flag at 0, which lets the next round retry on the same model.
    EXPECT_EQ(m_->finalised, 0) << n;
  }
  EXPECT_EQ(m_->finalised, 1);
  EXPECT_EQ(m_->class_members[0], c);
  EXPECT_EQ(m_->interval_members[0], i);
}

// The members are gathered in the host's ordered trees, which take memory
// per entry: an entry they find no memory for is a failed finalise (the
// engine's out of memory), never an exception through the model's frames;
// a retry with memory finalises.
TEST_F(Model, AMemberTreeWithoutMemoryFailsFinalise) {
  VariableNode* c = var(u"c", 1, kClass);
  VariableNode* i = var(u"i", 2, kInterval);
  VariableNode* j = var(u"j", 3, kInterval);
  effect({c, i, j}, 0);
  for (int n = 1; n < 10; ++n) {
    SCOPED_TRACE(n);
    host::faults().tree_insert.arm(n);
    const std::int32_t rc = gx::model_finalise(m_);
    const bool tripped = host::faults().tree_insert.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      EXPECT_EQ(rc, 0);
      break;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(m_->finalised, 0);
  }
  ASSERT_EQ(m_->finalised, 1);
  EXPECT_EQ(m_->class_members[0], c);
  EXPECT_EQ(m_->interval_members[1], j);
}

TEST_F(Model, TeardownDestroysOnlyAnOwnDictionary) {
  gx::VariableDictionary* instance_dict = nullptr;
  ASSERT_EQ(gx::dict_create(nullptr, &instance_dict), 0);
  gx::levelization_model_borrow(m_, instance_dict);
  EXPECT_EQ(m_->dictionary_borrowed, 1);
  EXPECT_EQ(m_->dictionary, instance_dict);
  gx::levelization_model_release(&m_);
  // The instance's dictionary is still whole.
  EXPECT_NE(gx::dict_add(instance_dict, Template(u"still", 1, 0).get()), nullptr);
  gx::dict_destroy(&instance_dict, 0);

  // A model in a caller's pool gives every block back.
  PoolAttributes attributes{};
  MemoryPool* pool = host::services()->create_pool(&attributes, nullptr, "caller pool");
  LevelizationModel* m = nullptr;
  ASSERT_EQ(gx::levelization_model_create(pool, &m, nullptr, 0), 0);
  EXPECT_EQ(m->owns_pool, 0);
  VariableNode* v = gx::dict_add(m->dictionary, Template(u"v", 1, 0, kClass).get());
  gx::model_add_effect(m, nullptr, 0, &v, 1, 0);
  ASSERT_EQ(gx::model_finalise(m), 0);
  gx::levelization_model_release(&m);
  // The pool outlives the model here, so release cannot leave blocks for the pool's destruction to
  // clear up.
  EXPECT_EQ(host::pool_stats(pool).live_blocks, 0);
  pool->destroy(pool);
}

// ---- a data-delivery caller that follows the contract ----

struct DeliveredLevels {
  // Nodes keep raw pointers to these records, so this object must live for as long as any
  // level_record is read.
  std::vector<gx::LevelRecord> classes;
  std::vector<gx::IntervalLevelRecord> intervals;
};

// What a data-delivery component does with the model it is handed.
std::int32_t deliver(LevelizationModel* m, DeliveredLevels& levels) {
  gx::VariableDictionary* d = m->dictionary;
  // Finalising the dictionary comes first, because role0_nodes and role0_count, used in the next
  // step, come with it.
  if (gx::dict_finalise(d) != 0) return 1;                                   // (1)
  for (std::int32_t i = 0; i < d->role0_count; ++i) {                        // (2)
    if (m->add_effect(m, nullptr, 0, &d->role0_nodes[i], 1, 1) == nullptr) return 1;
  }
  if (m->finalise(m) != 0) return 1;                                         // (3)
  // Reserving for all nodes keeps push_back from moving the records; a move would leave earlier
  // level_record pointers dangling.
  levels.classes.reserve(static_cast<std::size_t>(d->node_count));
  levels.intervals.reserve(static_cast<std::size_t>(d->node_count));
  for (VariableNode* v = d->head; v != nullptr; v = v->next) {               // (4)
    // The loop covers all nodes, even a weight of role 6 that has no effect; any kind but class
    // gets an interval record.
    if (v->level_kind == kClass) {
      levels.classes.push_back({3, 8, nullptr, nullptr});
      v->level_record = &levels.classes.back();
      v->formatted_width = 8;
    } else {
      levels.intervals.push_back({{1.0, 2.0, 3.0, 4.0}});
      v->level_record = &levels.intervals.back();
    }
  }
  return 0;
}

TEST_F(Model, DataDeliveryContract) {
  gx::VariableDictionary* instance_dict = nullptr;
  ASSERT_EQ(gx::dict_create(nullptr, &instance_dict), 0);
  gx::dict_add(instance_dict, Template(u"target", 4, 0, kClass).get());
  gx::dict_add(instance_dict, Template(u"x", 2, 0, kInterval).get());
  gx::dict_add(instance_dict, Template(u"y", 3, 0, kClass).get());
  Template weight(u"w", 9, 6, kInterval);
  weight.node.width = 8;
  gx::dict_add(instance_dict, weight.get());
  gx::levelization_model_borrow(m_, instance_dict);

  DeliveredLevels levels;
  ASSERT_EQ(deliver(m_, levels), 0);
  // target, x and y give one effect each; w has role 6 and gives none. Single classes beside a
  // single interval make design code 4.
  EXPECT_EQ(m_->effect_count, 3);
  EXPECT_EQ(m_->design_code, 4);
  EXPECT_EQ(m_->class_members[0]->index, 3);
  EXPECT_EQ(m_->class_members[1]->index, 4);
  EXPECT_EQ(m_->interval_members[0]->index, 2);
  // The width of w, the only role 6 variable.
  EXPECT_EQ(m_->count_by_kind(m_, 3), 8);                                    // (5)
  for (VariableNode* v = instance_dict->head; v != nullptr; v = v->next) {
    EXPECT_NE(v->level_record, nullptr);
  }
  // The cast holds only if the head is a class node, as an interval node has an
  // IntervalLevelRecord behind the same untyped pointer.
  EXPECT_EQ(static_cast<gx::LevelRecord*>(instance_dict->head->level_record)->level_count, 3);
  gx::levelization_model_release(&m_);
  gx::dict_destroy(&instance_dict, 0);
}

}  // namespace
