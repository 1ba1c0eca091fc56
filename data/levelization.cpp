// The levelization model and its effect operations.
#include "data/levelization.h"

#include <cstring>

#include "data/dictionary.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/text.h"
#include "platform/index_tree.h"

namespace gx {
namespace {

constexpr std::uint32_t kWorkPoolFlags = 0x80000000u;
constexpr std::uint32_t kTreeEntryPoolFlags = 0x10000001u;
constexpr std::int32_t kTreeBlockEntries = 20;
constexpr char16_t kIntercept[] = u"Intercept";
constexpr char16_t kIndexTreeComponent[] = u"vqzoni";

void* take(LevelizationModel* m, std::size_t bytes, bool zero) {
  return m->pool->alloc(m->pool, bytes, zero ? ALLOC_ZERO : 0);
}

void give(LevelizationModel* m, void* block) { m->pool->free(m->pool, block); }

// Only variables of role 0 or 11 with one of the two level kinds join an effect's member ranges.
// place_members passes over the rest, null entries included.
bool eligible(const VariableNode* v) {
  return v != nullptr && (v->type == 0 || v->type == 11) &&
         (v->level_kind == LEVEL_KIND_INTERVAL || v->level_kind == LEVEL_KIND_CLASS);
}

// A copy of a name with a terminating 0 unit; null for an empty name. False
// when the copy cannot be made.
bool copy_name(LevelizationModel* m, const char16_t* name, std::int64_t length,
               ModelEffect* e) {
  // An empty name counts as success and leaves the name fields as they were, null and 0 in a fresh
  // effect.
  if (name == nullptr || length <= 0) return true;
  // One more unit is taken for the terminating 0, which name_length does not count: Intercept
  // takes 10 units and has length 9.
  auto* copy = static_cast<char16_t*>(
      take(m, static_cast<std::size_t>(length + 1) * sizeof(char16_t), false));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, static_cast<std::size_t>(length) * sizeof(char16_t));
  copy[length] = 0;
  e->name = copy;
  e->name_length = static_cast<std::int32_t>(length);
  return true;
}

VariableNode** new_members(LevelizationModel* m, std::int64_t slots) {
  // Null for 0 slots is no failure, so callers look at the count before they treat null as one.
  if (slots <= 0) return nullptr;
  return static_cast<VariableNode**>(
      take(m, static_cast<std::size_t>(slots) * sizeof(VariableNode*), true));
}

void append_effect(LevelizationModel* m, ModelEffect* e) {
  e->next = nullptr;
  if (m->tail != nullptr) {
    m->tail->next = e;
  } else {
    m->head = e;
  }
  m->tail = e;
  ++m->effect_count;
}

// class_spare is not freed on its own, since it points into the second half of the class_positions
// block. The fields are cleared so that make_positions can fail partway without leaving a freed
// pointer behind.
void release_positions(LevelizationModel* m, ModelEffect* e) {
  give(m, e->interval_positions);
  give(m, e->interval_spare);
  give(m, e->class_positions);
  e->interval_positions = nullptr;
  e->interval_spare = nullptr;
  e->class_positions = nullptr;
  e->class_spare = nullptr;
}

// Frees what the effect owns; the variables in its member array belong to the dictionary. The list
// is not repaired here, so a caller that keeps the list must unlink the effect first.
void free_effect(LevelizationModel* m, ModelEffect* e) {
  release_positions(m, e);
  give(m, const_cast<char16_t*>(e->name));
  give(m, e->members);
  give(m, e);
}

// Places the eligible members of a list: class members from the start in
// list order, interval members after them.
void place_members(ModelEffect* e, VariableNode* const* list, std::int32_t count) {
  // The first pass counts, so that the second knows where the intervals begin. From interval x,
  // class A and class B the counts are 2 and 1, v starts at 2, and the members become A, B, x. The
  // array must have room for every eligible entry, and repeated entries are kept.
  std::int32_t classes = 0;
  std::int32_t intervals = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (eligible(list[i])) ++(list[i]->level_kind == LEVEL_KIND_CLASS ? classes : intervals);
  }
  std::int32_t c = 0;
  std::int32_t v = classes;
  for (std::int32_t i = 0; i < count; ++i) {
    if (!eligible(list[i])) continue;
    e->members[list[i]->level_kind == LEVEL_KIND_CLASS ? c++ : v++] = list[i];
  }
  e->class_count = classes;
  e->interval_count = intervals;
  // Both ranges are views into the one member array and must be set again whenever that array is
  // replaced.
  e->class_members = classes > 0 ? e->members : nullptr;
  e->interval_members = intervals > 0 ? e->members + classes : nullptr;
}

// Two classes with other_count 0 give EFFECT_LEADING_CLASSES and with other_count 1
// EFFECT_CLASSES, while a single class gives EFFECT_ONE_CLASS whatever other_count says. The
// member counts and other_count must be set before the call.
std::int32_t effect_code(const ModelEffect* e) {
  const std::int32_t c = e->class_count;
  const std::int32_t v = e->interval_count;
  if (c == 0 && v == 0) return EFFECT_EMPTY;
  if (v == 0) {
    if (c == 1) return EFFECT_ONE_CLASS;
    return e->other_count == 0 ? EFFECT_LEADING_CLASSES : EFFECT_CLASSES;
  }
  if (c == 0) return v == 1 ? EFFECT_ONE_INTERVAL : EFFECT_INTERVALS;
  return e->other_count == 0 ? EFFECT_MIXED_LEADING : EFFECT_MIXED;
}

// The position blocks of an effect, made afresh for its member counts.
bool make_positions(LevelizationModel* m, ModelEffect* e) {
  // The earlier blocks were sized for earlier counts, so they go first. After a failure the blocks
  // already made stay in the effect, where the next release_positions finds them.
  release_positions(m, e);
  if (e->interval_count > 0) {
    const auto n = static_cast<std::size_t>(e->interval_count);
    e->interval_positions = static_cast<std::int32_t*>(take(m, n * sizeof(std::int32_t), true));
    e->interval_spare = static_cast<std::uint64_t*>(take(m, n * sizeof(std::uint64_t), true));
    if (e->interval_positions == nullptr || e->interval_spare == nullptr) return false;
  }
  if (e->class_count > 0) {
    const auto n = static_cast<std::size_t>(e->class_count);
    // One block serves two arrays of n numbers: for 3 class members it holds 6, with the positions
    // in the first 3 and class_spare starting at the fourth.
    e->class_positions = static_cast<std::int32_t*>(take(m, 2 * n * sizeof(std::int32_t), true));
    if (e->class_positions == nullptr) return false;
    e->class_spare = e->class_positions + n;
  }
  return true;
}

bool contains(VariableNode* const* begin, std::int64_t count, const VariableNode* v) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (begin[i] == v) return true;
  }
  return false;
}

// Every member of A is a member of B (by identity).
bool subset(VariableNode* const* a, std::int32_t na, VariableNode* const* b, std::int32_t nb) {
  // An empty A passes, and neither order nor repeats in the lists make a difference.
  for (std::int32_t i = 0; i < na; ++i) {
    if (!contains(b, nb, a[i])) return false;
  }
  return true;
}

// ---- finalise's temporary trees ----

// An entry of a temporary tree: the service looks for the key at byte 32.
struct MemberEntry {
  void* service_words[2];
  VariableNode* variable;
  std::uint64_t reserved;
  std::int32_t index;
  std::int32_t pad;
};
// With 8-byte pointers the fields before the key take 16 + 8 + 8 = 32 bytes. open_tree gives the
// service the same offset, so moving a field means changing both.
static_assert(offsetof(MemberEntry, index) == 32);

// Holds the distinct members of one level kind. New entries are cut from the current block, and
// used counts those already taken from it.
struct MemberTree {
  IndexTree* tree;
  MemoryPool* entry_pool;
  MemberEntry* block;
  std::int32_t used;
};

// The caller's pointer is set as soon as the struct exists, so after a failure close_tree can
// still release whichever of the tree and the pool was made.
bool open_tree(LevelizationModel* m, IndexTreeService* service, MemberTree** out) {
  auto* t = static_cast<MemberTree*>(take(m, sizeof(MemberTree), true));
  if (t == nullptr) return false;
  *out = t;
  const IndexTreeCreateRecord record{1, 32, INDEX_KEY_INT32, 1, nullptr};
  t->tree = service->create_tree(service, &record, 0, 0);
  PoolAttributes attributes{};
  attributes.flags = kTreeEntryPoolFlags;
  t->entry_pool = kernel()->create_pool(&attributes, nullptr, nullptr);
  // Starting at the full count although no block exists makes the first enter_member allocate one.
  t->used = kTreeBlockEntries;
  return t->tree != nullptr && t->entry_pool != nullptr;
}

void close_tree(LevelizationModel* m, MemberTree* t) {
  if (t == nullptr) return;
  // The entries lie in entry_pool, not with the tree. The root is therefore cleared under the
  // tree's lock before the tree is released, and the pool then frees all entries at once.
  if (IndexTree* tree = t->tree) {
    Lock* lock = tree->state.lock;
    if (lock != nullptr) lock->acquire(lock, 1, 1);
    tree->state.root = nullptr;
    if (lock != nullptr) lock->release(lock);
    tree->release(tree);
  }
  if (t->entry_pool != nullptr) t->entry_pool->destroy(t->entry_pool);
  give(m, t);
}

bool enter_member(MemberTree* t, VariableNode* v) {
  if (v == nullptr) return true;
  // Members are told apart by variable index alone: a second one with the same index is not
  // entered, and the first keeps its place.
  if (t->tree->find(t->tree, &v->index) != nullptr) return true;
  if (t->used >= kTreeBlockEntries) {
    // A full block is left behind and stays with the pool until close_tree. At 20 entries a block,
    // 45 distinct members use 3 blocks.
    t->block = static_cast<MemberEntry*>(
        t->entry_pool->alloc(t->entry_pool, kTreeBlockEntries * sizeof(MemberEntry), 0));
    if (t->block == nullptr) return false;
    t->used = 0;
  }
  MemberEntry* e = t->block + t->used++;
  e->variable = v;
  e->index = v->index;
  // The search above found no such key, so getting back another entry than the one passed in
  // counts as a failure.
  return t->tree->insert(t->tree, e) == e;
}

// Writes the tree's variables into the table in key order; false when
// there are more distinct members than the table has room for.
bool write_table(MemberTree* t, VariableNode** table, std::int32_t slots) {
  // No tree means that no effect has a member of this kind, and the table keeps its null slots.
  if (t == nullptr) return true;
  std::int32_t at = 0;
  for (void* e = t->tree->first(t->tree); e != nullptr; e = t->tree->next(t->tree, e)) {
    if (at >= slots) return false;
    table[at++] = static_cast<MemberEntry*>(e)->variable;
  }
  return true;
}

// The slot of a variable among the first `slots` of a table sorted by
// ascending variable index, or -1.
std::int32_t position_of(VariableNode* const* table, std::int32_t slots, const VariableNode* v) {
  // A lower-bound search. Null slots count as larger than any index, because write_table fills
  // from the front. With indexes 2, 5, 9 and a null slot, a search for 5 tries slots 2, 1 and 0
  // and ends at 1. The last test compares pointers, so another variable with the same index gives
  // -1.
  std::int32_t lo = 0;
  std::int32_t hi = slots;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (table[mid] == nullptr || table[mid]->index >= v->index) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo < slots && table[lo] == v ? lo : -1;
}

// Turns each member pointer into its slot in the model's table of that kind, so the tables must be
// filled first. A null member, or one that is not in the table, gets -1.
void set_positions(LevelizationModel* m) {
  for (ModelEffect* e = m->head; e != nullptr; e = e->next) {
    for (std::int32_t i = 0; i < e->interval_count && e->interval_positions != nullptr; ++i) {
      const VariableNode* v = e->interval_members[i];
      e->interval_positions[i] =
          v == nullptr ? -1 : position_of(m->interval_members, m->interval_slots, v);
    }
    for (std::int32_t i = 0; i < e->class_count && e->class_positions != nullptr; ++i) {
      const VariableNode* v = e->class_members[i];
      e->class_positions[i] =
          v == nullptr ? -1 : position_of(m->class_members, m->class_slots, v);
    }
  }
}

// Steps that need the index-tree service: the distinct members of each kind
// in ascending variable index.
bool build_member_tables(LevelizationModel* m) {
  auto* service = static_cast<IndexTreeService*>(
      kernel()->load_component(kIndexTreeComponent, 6, nullptr));
  if (service == nullptr) return false;
  MemberTree* intervals = nullptr;
  MemberTree* classes = nullptr;
  // The flag carries the first failure past all later steps, so the trees and the service are
  // given back on one path in either case.
  bool ok = true;
  for (ModelEffect* e = m->head; ok && e != nullptr; e = e->next) {
    // A tree is opened at the first effect with a member of its kind, so a kind that no effect
    // uses needs none.
    if (e->interval_count > 0 && intervals == nullptr) ok = open_tree(m, service, &intervals);
    for (std::int32_t i = 0; ok && i < e->interval_count; ++i) {
      ok = enter_member(intervals, e->interval_members[i]);
    }
    if (ok && e->class_count > 0 && classes == nullptr) ok = open_tree(m, service, &classes);
    for (std::int32_t i = 0; ok && i < e->class_count; ++i) {
      ok = enter_member(classes, e->class_members[i]);
    }
  }
  ok = ok && write_table(intervals, m->interval_members, m->interval_slots) &&
       write_table(classes, m->class_members, m->class_slots);
  if (ok) set_positions(m);
  close_tree(m, intervals);
  close_tree(m, classes);
  // The trees were made by the service, so it is released after them.
  service->header.release(service);
  return ok;
}

// Counts the effects: j with a single class member, k with a single interval member, v with none,
// n in all. Codes 2 to 4 need every effect to be one of these. An empty effect and two single
// intervals give n = 3, k = 2, v = 1 and code 3; with a single class in place of one interval the
// code is 4.
std::int32_t design_code(const LevelizationModel* m) {
  std::int32_t j = 0, k = 0, v = 0, n = 0;
  for (const ModelEffect* e = m->head; e != nullptr; e = e->next) {
    ++n;
    if (e->class_count == 1 && e->interval_count == 0) ++j;
    if (e->interval_count == 1 && e->class_count == 0) ++k;
    if (e->class_count == 0 && e->interval_count == 0) ++v;
  }
  if (n == 0) return 1;
  if (k >= 1 && n == k + v) return 3;
  if (j >= 1 && k == 0 && n == j + v) return 2;
  if (j >= 1 && k >= 1 && n == j + k + v) return 4;
  // Reached when some effect has several members or when all are empty. The level kinds of the
  // role 0 variables then decide, from counts that dict_finalise sets.
  const VariableDictionary* d = m->dictionary;
  const bool has_class = d != nullptr && d->role0_class_count > 0;
  const bool has_interval = d != nullptr && d->role0_interval_count > 0;
  if (has_class && has_interval) return 7;
  if (has_interval) return 6;
  if (has_class) return 5;
  return 1;
}

VariableNode** new_table(LevelizationModel* m, std::int32_t slots, bool* failed) {
  if (slots <= 0) return nullptr;
  VariableNode** t = new_members(m, slots);
  if (t == nullptr) *failed = true;
  return t;
}

}  // namespace

// Sets up an empty model and a dictionary of its own, both in the given pool or in one made here.
// The caller's handle stays null unless both exist.
std::int32_t levelization_model_create(MemoryPool* pool, LevelizationModel** out,
                                       const char16_t* /*name*/, std::int64_t /*name_length*/) {
  if (out == nullptr) return 1;
  *out = nullptr;
  const bool own = pool == nullptr;
  if (own) {
    PoolAttributes attributes{};
    attributes.flags = kWorkPoolFlags;
    pool = kernel()->create_pool(&attributes, nullptr, "WORKPOOL");
    if (pool == nullptr) return 1;
  }
  auto* m = static_cast<LevelizationModel*>(
      pool->alloc(pool, sizeof(LevelizationModel), ALLOC_ZERO));
  if (m != nullptr) {
    m->pool = pool;
    m->owns_pool = own ? 1 : 0;
    m->add_named_effect = model_add_named_effect;
    m->add_main_effects = model_add_main_effects;
    m->put_member = model_put_member;
    m->add_effect = model_add_effect;
    m->finalise = model_finalise;
    m->find_effect = model_find_effect;
    m->compare_effects = model_compare_effects;
    m->set_effect_members = model_set_effect_members;
    m->remove_effect = model_remove_effect;
    m->count_by_kind = model_count_by_kind;
    m->dictionary_borrowed = 0;
    m->option_byte = 1;
    // The pool passed on is never null here, so the dictionary does not count it as its own, and
    // it lasts as long as the model's pool.
    if (dict_create(pool, &m->dictionary) != 0) {
      pool->free(pool, m);
      m = nullptr;
    }
  }
  if (m == nullptr) {
    if (own) pool->destroy(pool);
    return 1;
  }
  *out = m;
  return 0;
}

// Makes an effect with empty member slots for model_put_member to fill. It joins the list last, so
// after a failure it can simply be freed.
ModelEffect* model_add_named_effect(LevelizationModel* m, const char16_t* name,
                                    std::int32_t name_length, std::int32_t capacity,
                                    std::int32_t leading_count) {
  if (m == nullptr || capacity < 0 || name_length < 0) return nullptr;
  auto* e = static_cast<ModelEffect*>(take(m, sizeof(ModelEffect), true));
  if (e == nullptr) return nullptr;
  e->members = new_members(m, capacity);
  if ((capacity > 0 && e->members == nullptr) || !copy_name(m, name, name_length, e)) {
    free_effect(m, e);
    return nullptr;
  }
  e->capacity = capacity;
  e->leading_count = leading_count;
  append_effect(m, e);
  return e;
}

// Adds one effect for each variable of a finalised dictionary, named after it and holding it in
// its single slot. When one cannot be made, the effects added before it stay in the model.
std::int32_t model_add_main_effects(LevelizationModel* m) {
  if (m == nullptr || m->dictionary == nullptr || !m->dictionary->finalised) return 1;
  for (VariableNode* v = m->dictionary->head; v != nullptr; v = v->next) {
    // A name too long for the effect's 32-bit length is dropped, and the effect stays nameless.
    const std::int64_t length = v->name_length > INT32_MAX ? 0 : v->name_length;
    ModelEffect* e =
        model_add_named_effect(m, v->name, static_cast<std::int32_t>(length), 1, 1);
    if (e == nullptr) return 1;
    // The result needs no check: the effect has one slot, just made and empty, and v is not null.
    model_put_member(e, v, 0);
  }
  return 0;
}

std::int32_t model_put_member(ModelEffect* e, VariableNode* v, std::int32_t slot) {
  // A filled slot is not overwritten, so a second variable for slot 0 gives 1. The capacity is
  // tested before the slot is read, because an effect made with capacity 0 has no member array.
  if (e == nullptr || v == nullptr || slot < 0 || slot >= e->capacity ||
      e->members[slot] != nullptr) {
    return 1;
  }
  e->members[slot] = v;
  ++e->put_count;
  return 0;
}

// A list gives an effect with members, a name alone an empty effect of that name, and neither of
// them the effect named Intercept. The leading count matters only with a list.
ModelEffect* model_add_effect(LevelizationModel* m, const char16_t* name, std::int32_t name_length,
                              VariableNode* const* list, std::int32_t count,
                              std::int32_t leading_count) {
  if (m == nullptr || count < 0 || name_length < 0) return nullptr;
  auto* e = static_cast<ModelEffect*>(take(m, sizeof(ModelEffect), true));
  if (e == nullptr) return nullptr;
  bool ok = true;
  if (list != nullptr) {
    e->members = new_members(m, count);
    ok = (count == 0 || e->members != nullptr) && copy_name(m, name, name_length, e);
    e->capacity = count;
    e->leading_count = leading_count;
  } else if (name != nullptr && name_length > 0) {
    ok = copy_name(m, name, name_length, e);
  } else {
    ok = copy_name(m, kIntercept, 9, e);
  }
  if (!ok) {
    free_effect(m, e);
    return nullptr;
  }
  append_effect(m, e);
  if (list != nullptr) {
    place_members(e, list, count);
    // These are the classes beyond the leading ones: 3 class members with a leading count of 1
    // give 2. effect_code reads the number, so it is set first.
    e->other_count = e->class_count - leading_count;
  }
  e->code = effect_code(e);
  return make_positions(m, e) ? e : nullptr;
}

// Gathers the distinct members of the effects into an interval table and a class table, records
// each member's slot and sets the design code. A model without a dictionary gets no tables.
std::int32_t model_finalise(LevelizationModel* m) {
  if (m == nullptr) return 1;
  if (m->finalised) return 0;
  VariableDictionary* d = m->dictionary;
  if (d == nullptr) {
    m->interval_slots = 0;
    m->class_slots = 0;
    m->design_code = design_code(m);
    m->finalised = 1;
    return 0;
  }
  dict_finalise(d);
  // The tables are sized from the dictionary, not from the effects: the intervals of role 0, and
  // the classes of roles 0 and 1.
  const std::int32_t interval_slots = d->role0_interval_count;
  const std::int32_t class_slots = d->class_count;
  bool failed = false;
  VariableNode** interval_table = new_table(m, interval_slots, &failed);
  VariableNode** class_table = new_table(m, class_slots, &failed);
  // Both new tables are in hand before the old ones are replaced; if one is missing, the model
  // keeps the tables it had.
  if (failed) {
    give(m, interval_table);
    give(m, class_table);
    return 1;
  }
  // An earlier attempt that failed further down has left its tables here, and they are freed now.
  give(m, m->interval_members);
  give(m, m->class_members);
  m->interval_members = interval_table;
  m->class_members = class_table;
  m->interval_slots = interval_slots;
  m->class_slots = class_slots;
  if (interval_slots == 0 && class_slots == 0) {
    set_positions(m);  // no table holds anything: every position is -1
  } else if (!build_member_tables(m)) {
    return 1;
  }
  m->design_code = design_code(m);
  // Set last, so that a failed attempt can be repeated. From here on model_remove_effect refuses
  // and model_set_effect_members ignores its list.
  m->finalised = 1;
  return 0;
}

ModelEffect* model_find_effect(LevelizationModel* m, const ModelEffect* record) {
  if (m == nullptr || record == nullptr || m->head == nullptr) return nullptr;
  // Identity is tried first, so an effect that shares its name with an earlier one is still found
  // itself. A record from outside the list serves as a name to look for, and the first effect with
  // that name is given.
  for (ModelEffect* e = m->head; e != nullptr; e = e->next) {
    if (e == record) return e;
  }
  if (record->name_length <= 0 || record->name == nullptr) return nullptr;
  for (ModelEffect* e = m->head; e != nullptr; e = e->next) {
    if (e->name_length == record->name_length &&
        compare_wide(e->name, record->name, record->name_length) == 0) {
      return e;
    }
  }
  return nullptr;
}

// The interval members must be the same on both sides. The class members then decide as sets: 0
// when equal, -1 when a's lie within b's, 1 for the reverse. Class A against classes A and B gives
// -1.
std::int32_t model_compare_effects(const ModelEffect* a, const ModelEffect* b) {
  if (a == nullptr || b == nullptr) return EFFECTS_DIFFERENT;
  if (!subset(a->interval_members, a->interval_count, b->interval_members, b->interval_count) ||
      !subset(b->interval_members, b->interval_count, a->interval_members, a->interval_count)) {
    return EFFECTS_DIFFERENT;
  }
  const bool a_in_b = subset(a->class_members, a->class_count, b->class_members, b->class_count);
  const bool b_in_a = subset(b->class_members, b->class_count, a->class_members, a->class_count);
  if (a_in_b && b_in_a) return 0;
  if (a_in_b) return -1;
  if (b_in_a) return 1;
  return EFFECTS_DIFFERENT;
}

namespace {

// A part of a merged member array under construction. The two class parts
// share one duplicate check (from `checked`), the interval part has its own.
struct Part {
  VariableNode** checked;
  VariableNode** begin;
  std::int32_t size;
  void add(VariableNode* v) {
    // The distance from checked to begin is the length of the parts before this one, so the second
    // class part is also checked against the first. The caller must have reserved the room.
    if (v != nullptr && !contains(checked, (begin - checked) + size, v)) begin[size++] = v;
  }
};

// Merges a list into an effect that already has members.
bool merge_members(LevelizationModel* m, ModelEffect* e, VariableNode* const* list,
                   std::int32_t count, std::int32_t leading) {
  // The new array takes leading entries, other classes and intervals in that order, in each part
  // the list before the old members. Old classes A and B with A leading, old interval x and a list
  // C, A, y with leading 1 give C, A, B, y, x: 3 classes, 2 of them leading, and 2 intervals.
  const std::int32_t n = leading < 0 ? 0 : (leading > count ? count : leading);
  // Room: the old members, the list once, and its first n entries once more,
  // since a leading entry that is no class variable also joins the interval
  // part.
  const std::int64_t room = std::int64_t{e->capacity} + count + n;
  VariableNode** array = new_members(m, room);
  if (array == nullptr) return false;
  // The stored leading count is the caller's number and may lie outside the class members, so it
  // is brought into range before it bounds the loops below.
  const std::int32_t old_leading =
      e->class_members == nullptr
          ? 0
          : (e->leading_count < 0 ? 0
                                  : (e->leading_count > e->class_count ? e->class_count
                                                                       : e->leading_count));
  Part lead{array, array, 0};
  for (std::int32_t i = 0; i < n; ++i) lead.add(list[i]);
  for (std::int32_t i = 0; i < old_leading; ++i) lead.add(e->class_members[i]);
  // Each part begins where the one before ended, so a part must be complete before the next is set
  // up.
  Part other{array, lead.begin + lead.size, 0};
  for (std::int32_t i = n; i < count; ++i) {
    if (list[i] != nullptr && list[i]->level_kind == LEVEL_KIND_CLASS) other.add(list[i]);
  }
  for (std::int32_t i = old_leading; e->class_members != nullptr && i < e->class_count; ++i) {
    other.add(e->class_members[i]);
  }
  Part interval{other.begin + other.size, other.begin + other.size, 0};
  for (std::int32_t i = 0; i < count; ++i) {
    if (list[i] != nullptr && list[i]->level_kind != LEVEL_KIND_CLASS) interval.add(list[i]);
  }
  for (std::int32_t i = 0; e->interval_members != nullptr && i < e->interval_count; ++i) {
    interval.add(e->interval_members[i]);
  }
  // The old array is freed only now, because the old class and interval ranges were read from it
  // until here.
  give(m, e->members);
  e->members = array;
  e->class_count = lead.size + other.size;
  e->leading_count = lead.size;
  e->other_count = other.size;
  e->interval_count = interval.size;
  // This is the number of filled slots, not the room allocated. A later merge takes it as the
  // number of old members.
  e->capacity = e->class_count + e->interval_count;
  e->class_members = e->class_count > 0 ? array : nullptr;
  e->interval_members = interval.size > 0 ? interval.begin : nullptr;
  return true;
}

}  // namespace

ModelEffect* model_set_effect_members(LevelizationModel* m, ModelEffect* e,
                                      VariableNode* const* list, std::int32_t count,
                                      std::int32_t leading) {
  if (m == nullptr || e == nullptr) return nullptr;
  if (list != nullptr && count > 0 && !m->finalised) {
    // Capacity 0 means no members yet, so the list is placed as in model_add_effect, without
    // ineligible variables. Otherwise it is merged with the members already there.
    if (e->capacity == 0) {
      VariableNode** array = new_members(m, count);
      if (array == nullptr) return nullptr;
      give(m, e->members);
      e->members = array;
      e->leading_count = leading;
      e->capacity = count;
      place_members(e, list, count);
      e->other_count = e->class_count - leading;
    } else if (!merge_members(m, e, list, count, leading)) {
      return nullptr;
    }
  }
  e->code = effect_code(e);
  return make_positions(m, e) ? e : nullptr;
}

std::int32_t model_remove_effect(LevelizationModel* m, ModelEffect* effect,
                                 std::int32_t free_effect_flag) {
  if (effect == nullptr) return 0;
  if (m == nullptr || m->finalised) return 1;
  // The argument may be a mere record with a name. From here on the list's own effect is used, so
  // the walk below is sure to meet it.
  ModelEffect* target = model_find_effect(m, effect);
  if (target == nullptr) return 1;
  ModelEffect* before = nullptr;
  for (ModelEffect* e = m->head; e != target; e = e->next) before = e;
  if (before == nullptr) {
    m->head = target->next;
  } else {
    before->next = target->next;
  }
  // When the only effect goes, before is null, and head and tail both end up null.
  if (m->tail == target) m->tail = before;
  --m->effect_count;
  target->next = nullptr;
  // With the flag at 0 the effect lives on outside the list, and releasing the model no longer
  // reaches it except by destroying an owned pool.
  if (free_effect_flag != 0) free_effect(m, target);
  return 0;
}

std::int32_t model_count_by_kind(const LevelizationModel* m, std::int32_t kind) {
  if (m == nullptr || m->dictionary == nullptr) return 0;
  const VariableDictionary* d = m->dictionary;
  // The array is there only after dict_finalise has found role 6 nodes; until then the answer is
  // 0.
  if (d->role6_nodes == nullptr) return 0;
  std::uint32_t sum = 0;  // 32-bit sums wrap
  for (std::int32_t i = 0; i < d->role6_count; ++i) {
    const VariableNode* v = d->role6_nodes[i];
    switch (kind) {
      case COUNT_WIDTHS: sum += static_cast<std::uint32_t>(v->width); break;
      case COUNT_TEXT8_LENGTHS:
        // Only columns of the matching data type add their length: CHAR8 lengths 8 and 20 beside a
        // double column give 28.
        if (v->data_type == COLUMN_TYPE_CHAR8) sum += static_cast<std::uint32_t>(v->length);
        break;
      case COUNT_NUMBER_LENGTHS:
        if (v->data_type == COLUMN_TYPE_DOUBLE) sum += static_cast<std::uint32_t>(v->length);
        break;
      case COUNT_TEXT16_LENGTHS:
        if (v->data_type == COLUMN_TYPE_CHAR16) sum += static_cast<std::uint32_t>(v->length);
        break;
      default: return 0;
    }
  }
  return static_cast<std::int32_t>(sum);
}

void levelization_model_borrow(LevelizationModel* m, VariableDictionary* dictionary) {
  if (m == nullptr) return;
  // The model's own dictionary goes with all its nodes, so no effect may hold one of them by this
  // point. A borrowed dictionary is not destroyed by the model, here or on release.
  if (!m->dictionary_borrowed) dict_destroy(&m->dictionary, 1);
  m->dictionary = dictionary;
  m->dictionary_borrowed = 1;
}

void levelization_model_release(LevelizationModel** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  LevelizationModel* m = *handle;
  // An own dictionary lies in the model's pool, so it must go before that pool does.
  if (m->dictionary != nullptr && !m->dictionary_borrowed) dict_destroy(&m->dictionary, 1);
  if (m->owns_pool) {
    m->pool->destroy(m->pool);
  } else {
    // A caller's pool lives on, so the blocks are returned one by one, with the next effect read
    // before the current one is freed.
    for (ModelEffect* e = m->head; e != nullptr;) {
      ModelEffect* next = e->next;
      free_effect(m, e);
      e = next;
    }
    give(m, m->interval_members);
    give(m, m->class_members);
    give(m, m);
  }
  *handle = nullptr;
}

}  // namespace gx
