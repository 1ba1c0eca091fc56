// The variable dictionary: create, add, find, remove, destroy, finalise.
#include "data/dictionary.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text.h"

namespace gx {
namespace {

constexpr std::uint32_t kWorkPoolFlags = 0x80000000u;

// ---- the list ----

void append_node(VariableDictionary* d, VariableNode* node) {
  // The old tail is still needed here, so both links are set before the tail moves on. In an empty
  // list the tail is null, and the node becomes the head as well.
  node->prev = d->tail;
  node->next = nullptr;
  if (d->tail != nullptr) {
    d->tail->next = node;
  } else {
    d->head = node;
  }
  d->tail = node;
  ++d->node_count;
}

void recompute_last_column(VariableDictionary* d) {
  VariableNode* best = nullptr;
  for (VariableNode* n = d->head; n != nullptr; n = n->next) {
    // The strict comparison keeps the earliest node among equal offsets: with 8, 24, 24 the second
    // node is chosen. dict_add compares the same way, so both settle on the same node.
    if (best == nullptr || n->row_offset > best->row_offset) best = n;
  }
  d->last_column = best;
}

// Unlinks a node, keeps the count and the last column current, and returns
// the node to the pool.
void drop_node(VariableDictionary* d, VariableNode* node) {
  // A null neighbour marks an end of the list, so the head or the tail moves instead. Dropping a
  // sole node leaves both null.
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    d->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    d->tail = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
  --d->node_count;
  // The new last column is searched for after the unlinking, or the same node could be picked
  // again. The walk over the whole list is needed only when the dropped node held that place.
  if (d->last_column == node) recompute_last_column(d);
  // The texts and extra bytes lie in the node's own block and go with it. An index key that still
  // borrows this node's name must not be compared after this.
  d->pool->free(d->pool, node);
}

// ---- sizes of a template ----

bool text_ok(const char16_t* text, std::int64_t length) {
  // A null text passes only with length 0; a negative length fails whatever the pointer.
  return length >= 0 && (length == 0 || text != nullptr);
}

// Bytes of a node block: the fixed part, the three texts and the extra
// bytes; false when a length is negative or the sum overflows.
bool node_bytes(const VariableNode& t, std::uint64_t* out) {
  // The signs are checked before the casts below, where a length of -1 would turn into a huge
  // count.
  if (!text_ok(t.name, t.name_length) || !text_ok(t.format, t.format_length) ||
      !text_ok(t.label, t.label_length) || t.extra_length < 0 ||
      (t.extra_length > 0 && t.extra == nullptr)) {
    return false;
  }
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t units = 0;
  for (std::int64_t len : {t.name_length, t.format_length, t.label_length}) {
    const auto u = static_cast<std::uint64_t>(len);
    // Comparing with what is left below the limit keeps the running sum at most INT64_MAX.
    if (u > kLimit - units) return false;
    units += u;
  }
  if (units > (kLimit - sizeof(VariableNode) - static_cast<std::uint64_t>(t.extra_length)) / 2) {
    return false;
  }
  *out = sizeof(VariableNode) + 2 * units + static_cast<std::uint64_t>(t.extra_length);
  // Where size_t is narrower than 64 bits, a size that does not fit changes in the round trip and
  // is refused. A name of 3 units, a label of 5 and 4 extra bytes need 2 * 8 + 4 = 20 bytes beyond
  // the struct.
  return static_cast<std::uint64_t>(static_cast<std::size_t>(*out)) == *out;
}

// Copies `bytes` behind `at` and returns where the next text goes.
template <typename T>
std::uint8_t* place(std::uint8_t* at, const T* source, std::uint64_t bytes, const T** field) {
  // An empty text takes no room and its field becomes null, so the node does not keep the
  // template's pointer.
  if (bytes == 0) {
    *field = nullptr;
    return at;
  }
  std::memcpy(at, source, static_cast<std::size_t>(bytes));
  *field = reinterpret_cast<const T*>(at);
  return at + bytes;
}

// Copies a template into one zero-filled block. The byte count must come from node_bytes for the
// same template, since the room is not checked again here. The list links are not copied and stay
// null until append_node sets them.
VariableNode* make_node(VariableDictionary* d, const VariableNode& t, std::uint64_t bytes) {
  auto* node = static_cast<VariableNode*>(
      d->pool->alloc(d->pool, static_cast<std::size_t>(bytes), ALLOC_ZERO));
  if (node == nullptr) return nullptr;
  auto* at = reinterpret_cast<std::uint8_t*>(node + 1);
  // The two-byte texts go first: each takes an even number of bytes, so the next stays aligned,
  // and the extra bytes, whose count may be odd, come last. With lengths 3, 0 and 5 the label
  // starts 6 bytes after the struct and the extra bytes 16 after it.
  at = place(at, t.name, 2 * static_cast<std::uint64_t>(t.name_length), &node->name);
  at = place(at, t.format, 2 * static_cast<std::uint64_t>(t.format_length), &node->format);
  at = place(at, t.label, 2 * static_cast<std::uint64_t>(t.label_length), &node->label);
  place(at, t.extra, static_cast<std::uint64_t>(t.extra_length), &node->extra);
  node->name_length = t.name_length;
  node->format_length = t.format_length;
  node->label_length = t.label_length;
  node->extra_length = t.extra_length;
  node->type = t.type;
  node->host_a = t.host_a;
  node->host_b = t.host_b;
  node->format_width = t.format_width;
  node->index = t.index;
  node->format_decimals = t.format_decimals;
  node->list_code = t.list_code;
  node->level_kind = t.level_kind;
  node->data_type = t.data_type;
  node->host_d = t.host_d;
  node->host_c = t.host_c;
  node->width = t.width;
  node->length = t.length;
  node->flags = t.flags;
  node->row_offset = t.row_offset;
  node->host_f = t.host_f;
  node->host_e = t.host_e;
  return node;
}

// ---- the index ----

IndexKey key_for(const char16_t* name, std::int64_t length, std::int32_t index, std::int32_t mode,
                 std::uint8_t order) {
  // The key borrows the name, so the text must outlive the key. In this file the order is 0 for
  // keys of the index tree and 1 for keys of the name tree.
  IndexKey k{};
  k.name = name;
  k.name_length = length;
  k.index = index;
  k.match_mode = mode;
  k.order = order;
  return k;
}

// Gives the node of the lowest occupied role. Null means that no role is held, which is how
// dict_remove learns that a pair has become empty.
VariableNode* first_occupied(const IndexEntry* e) {
  for (VariableNode* n : e->roles) {
    if (n != nullptr) return n;
  }
  return nullptr;
}

// Both keys of a pair borrow their name from a node, so when that node goes they are pointed at
// one that stays. Only the pointer changes; the key's length and index are left alone.
void set_pair_name(IndexEntry* e, const VariableNode* holder) {
  e->key.name = holder->name;
  e->partner->key.name = holder->name;
}

// Roles are used directly as subscripts of an entry's role slots, so the public methods check them
// here first.
bool role_ok(std::uint32_t role) { return role < static_cast<std::uint32_t>(INDEX_ROLE_SLOTS); }

// Equal lengths are required first, so compare_wide gets one length that holds for both texts and
// a prefix is no match: x differs from x1.
bool same_name(const IndexKey& k, const char16_t* name, std::int64_t length) {
  return k.name_length == length && compare_wide(k.name, name, length) == 0;
}

// The node that a matching entry gives: its lowest role, or the role asked.
VariableNode* pick(const IndexEntry* e, bool by_role, std::uint32_t role) {
  return by_role ? e->roles[role] : first_occupied(e);
}

// Walks the entries of one name (name tree) or one index (index tree) in
// key order from the first, and returns the first that gives a node.
VariableNode* scan(IndexTree* tree, const IndexKey& start, bool name_first, bool by_role,
                   std::uint32_t role) {
  void* successor = nullptr;
  auto* e = static_cast<IndexEntry*>(tree->find_neighbours(tree, &start, nullptr, &successor));
  // The start key need not be in the tree. Without an exact match the walk begins at the successor
  // reported by the same call.
  if (e == nullptr) e = static_cast<IndexEntry*>(successor);
  for (; e != nullptr; e = index_successor(e)) {
    const bool same = name_first ? same_name(e->key, start.name, start.name_length)
                                 : e->key.index == start.index;
    // Entries of one name or one index lie side by side, so the first that differs ends the group.
    if (!same) return nullptr;
    // An entry without the wanted role does not end the search. If a name has index 3 with role 1
    // only and index 5 with role 0, a search for role 0 passes the first and gives the second.
    if (VariableNode* n = pick(e, by_role, role)) return n;
  }
  return nullptr;
}

}  // namespace

// Builds the dictionary in the given pool or in one made here. The struct is zero-filled, so the
// list, counts and role arrays start empty, and the caller's handle stays null until the index
// exists too.
std::int32_t dict_create(MemoryPool* pool, VariableDictionary** out) {
  if (out == nullptr) return DICT_FAILED;
  *out = nullptr;
  KernelServices* k = kernel();
  const bool own = pool == nullptr;
  if (own) {
    PoolAttributes attributes{};
    attributes.flags = kWorkPoolFlags;
    pool = k->create_pool(&attributes, nullptr, "WORKPOOL");
    if (pool == nullptr) return DICT_FAILED;
  }
  auto* d = static_cast<VariableDictionary*>(
      pool->alloc(pool, sizeof(VariableDictionary), ALLOC_ZERO));
  if (d != nullptr) {
    d->pool = pool;
    d->owns_pool = own ? 1 : 0;
    d->add = dict_add;
    d->find = dict_find;
    d->remove = dict_remove;
    d->destroy = dict_destroy;
    d->finalise = dict_finalise;
    d->dict_index = dict_index_build(d, pool);
    if (d->dict_index == nullptr) {
      pool->free(pool, d);
      d = nullptr;
    }
  }
  // A failed allocation and a failed index both end here. A pool made above is destroyed, while a
  // caller's pool is left standing.
  if (d == nullptr) {
    if (own) pool->destroy(pool);
    return DICT_FAILED;
  }
  *out = d;
  return 0;
}

// Appends a copy of the template to the list and enters it in both trees. There is one pair of
// entries for each name and index, with a slot for each role. A node already in that slot is
// dropped, or stays in the list alone when DICT_KEEP_DUPLICATES is set.
VariableNode* dict_add(VariableDictionary* d, const VariableNode* t) {
  std::uint64_t bytes = 0;
  if (d == nullptr || t == nullptr || !role_ok(t->type) || !node_bytes(*t, &bytes)) {
    return nullptr;
  }
  DictIndex* index = d->dict_index;
  VariableNode* node = make_node(d, *t, bytes);
  if (node == nullptr) return nullptr;
  IndexPair pair{};
  // The pair is secured before the list is touched, so a failure has just the new node to give
  // back.
  if (index != nullptr && !dict_index_take_pair(index, &pair)) {
    d->pool->free(d->pool, node);
    return nullptr;
  }

  // This comes before an older node may be dropped: drop_node can then recompute the last column
  // from a list that already holds the new node.
  if (d->last_column == nullptr || d->last_column->row_offset < node->row_offset) {
    d->last_column = node;
  }
  append_node(d, node);
  if (index == nullptr) return node;

  pair.index_entry->key = key_for(node->name, node->name_length, node->index, INDEX_MATCH_WHOLE, 0);
  pair.name_entry->key = key_for(node->name, node->name_length, node->index, INDEX_MATCH_WHOLE, 1);
  IndexTree* it = index->index_tree;
  // The entry that insert returns tells a new key from a known one: the entry passed in, or
  // another that already holds the key.
  auto* held = static_cast<IndexEntry*>(it->insert(it, pair.index_entry));
  if (held == pair.index_entry) {
    IndexTree* nt = index->name_tree;
    nt->insert(nt, pair.name_entry);
    dict_index_commit_pair(index, pair);
    for (IndexEntry* e : {pair.index_entry, pair.name_entry}) {
      // The slots are emptied before the shared assignment below fills one, since leftovers would
      // read as nodes of other roles.
      std::memset(e->roles, 0, sizeof e->roles);
    }
    pair.index_entry->partner = pair.name_entry;
    pair.name_entry->partner = pair.index_entry;
  } else {
    // The name and index are already known, so the spare pair goes back and the node joins the
    // pair in the trees.
    dict_index_return_pair(index, pair);
    VariableNode* older = held->roles[node->type];
    if (older != nullptr && (d->flags & DICT_KEEP_DUPLICATES) == 0) {
      drop_node(d, older);
      // The held keys may borrow the name of the node just freed, so they move to the new copy
      // before a tree comparison can read them.
      set_pair_name(held, node);
    }
  }
  held->roles[node->type] = node;
  // Both entries of a pair carry the same slots, so a search through either tree gives the same
  // node.
  held->partner->roles[node->type] = node;
  return node;
}

// An exact search looks up one entry; the other modes scan a group in the name tree or the index
// tree. Modes with a role want the template's role, the rest take the lowest occupied one. The
// node returned still belongs to the dictionary.
VariableNode* dict_find(VariableDictionary* d, const VariableNode* t, std::int32_t mode) {
  if (d == nullptr || t == nullptr || d->dict_index == nullptr || mode < 0 || mode > 4) {
    return nullptr;
  }
  const bool by_role = mode == DICT_FIND_NAME_ROLE || mode == DICT_FIND_EXACT ||
                       mode == DICT_FIND_INDEX_ROLE;
  if (by_role && !role_ok(t->type)) return nullptr;
  // This test and the next rely on the numeric order of the modes: by name first, then exact, then
  // by index.
  const bool name_first = mode <= DICT_FIND_NAME_ROLE;
  if ((mode <= DICT_FIND_EXACT) && !text_ok(t->name, t->name_length)) return nullptr;
  DictIndex* index = d->dict_index;
  if (mode == DICT_FIND_EXACT) {
    const IndexKey key = key_for(t->name, t->name_length, t->index, INDEX_MATCH_WHOLE, 0);
    IndexTree* it = index->index_tree;
    auto* e = static_cast<IndexEntry*>(it->find(it, &key));
    // The entry may exist for other roles while this slot is empty, which also gives null.
    return e == nullptr ? nullptr : e->roles[t->type];
  }
  // The whole key from the smallest member of the group: the entries of
  // that name (or index) then follow in key order.
  const IndexKey start =
      name_first ? key_for(t->name, t->name_length, INT32_MIN, INDEX_MATCH_WHOLE, 1)
                 : key_for(u"", 0, t->index, INDEX_MATCH_WHOLE, 0);
  return scan(name_first ? index->name_tree : index->index_tree, start, name_first, by_role,
              t->type);
}

// Takes the node of one name, index and role out of both trees and the list. The trees are settled
// first, because their keys may borrow the name that drop_node frees.
void dict_remove(VariableDictionary* d, const VariableNode* t) {
  if (d == nullptr || t == nullptr || d->dict_index == nullptr || !role_ok(t->type) ||
      !text_ok(t->name, t->name_length)) {
    return;
  }
  DictIndex* index = d->dict_index;
  IndexTree* it = index->index_tree;
  const IndexKey key = key_for(t->name, t->name_length, t->index, INDEX_MATCH_WHOLE, 0);
  auto* e = static_cast<IndexEntry*>(it->find(it, &key));
  if (e == nullptr || e->roles[t->type] == nullptr) return;
  VariableNode* node = e->roles[t->type];
  IndexEntry* partner = e->partner;
  e->roles[t->type] = nullptr;
  partner->roles[t->type] = nullptr;
  // Other roles may still use the pair. It then stays in both trees, with its keys moved to a
  // remaining node's name.
  if (VariableNode* holder = first_occupied(e)) {
    set_pair_name(e, holder);
  } else {
    IndexTree* nt = index->name_tree;
    // Each tree needs a key of its own order, built from texts that are still alive here. The pair
    // goes back to the index after both trees have let go of it.
    const IndexKey by_index = key_for(node->name, node->name_length, node->index, INDEX_MATCH_WHOLE, 0);
    const IndexKey by_name = key_for(node->name, node->name_length, node->index, INDEX_MATCH_WHOLE, 1);
    it->remove(it, &by_index);
    nt->remove(nt, &by_name);
    dict_index_free_pair(index, e, partner);
  }
  drop_node(d, node);
}

void dict_destroy(VariableDictionary** handle, std::int32_t free_nodes) {
  if (handle == nullptr || *handle == nullptr) return;
  VariableDictionary* d = *handle;
  // The dictionary itself lies in this pool, so the pointer is saved before anything is released.
  MemoryPool* pool = d->pool;
  if (d->dict_index != nullptr) {
    dict_index_release(d->dict_index);
    // Destroying an owned pool takes the index block with it, so the block is returned singly only
    // to a caller's pool.
    if (!d->owns_pool) pool->free(pool, d->dict_index);
    d->dict_index = nullptr;
  }
  if (d->owns_pool) {
    pool->destroy(pool);
  } else {
    if (free_nodes != 0) {
      for (VariableNode* n = d->head; n != nullptr;) {
        VariableNode* next = n->next;
        pool->free(pool, n);
        n = next;
      }
    }
    // One block holds all arrays of roles 0 and 1. It starts at role 0's array, or at role 1's
    // when role 0 has none; the other arrays carved from it point inside and must not be freed.
    pool->free(pool, d->role0_nodes != nullptr ? d->role0_nodes : d->role1_nodes);
    for (VariableNode** a : {d->role6_nodes, d->role10_nodes, d->role7_nodes, d->role9_nodes,
                             d->role8_nodes, d->role11_nodes}) {
      pool->free(pool, a);
    }
    pool->free(pool, d);
  }
  *handle = nullptr;
}

namespace {

// Holds what one walk over the list learns. The arrays are subscripted by the role itself, so
// their low slots stay unused.
struct RoleCounts {
  std::int32_t r0_class = 0, r0_interval = 0, r1_class = 0, r1_interval = 0;
  std::int32_t single[6] = {};  // roles 2..5 use slots 2..5
  VariableNode* single_node[6] = {};
  std::int32_t many[12] = {};  // roles 6..11
};

// Counts the list by role; false on a second node of a single-node role.
bool count_roles(const VariableDictionary* d, RoleCounts* c) {
  for (VariableNode* n = d->head; n != nullptr; n = n->next) {
    const std::uint32_t role = n->type;
    // A node of role 0 or 1 with another level kind is left out of the counts, and so is a role
    // above 11. dict_finalise passes over the same nodes when it fills the arrays.
    if (role <= 1) {
      const bool first = role == 0;
      if (n->level_kind == LEVEL_KIND_CLASS) {
        ++(first ? c->r0_class : c->r1_class);
      } else if (n->level_kind == LEVEL_KIND_INTERVAL) {
        ++(first ? c->r0_interval : c->r1_interval);
      }
    } else if (role <= 5) {
      if (++c->single[role] > 1) return false;
      c->single_node[role] = n;
    } else if (role <= 11) {
      ++c->many[role];
    }
  }
  return true;
}

// A zero-filled array of `count` nodes; none for a count of 0, and *failed
// set when the pool gives nothing.
VariableNode** alloc_array(MemoryPool* pool, std::int64_t count, bool* failed) {
  if (count <= 0) return nullptr;
  VariableNode** a = pool_array<VariableNode*>(pool, count, ALLOC_ZERO);
  if (a == nullptr) *failed = true;
  return a;
}

constexpr std::uint32_t kManyRoles[] = {6, 10, 7, 9, 8, 11};

// Callers pass roles 6 to 11 only, so the default case stands for 11.
VariableNode*** many_field(VariableDictionary* d, std::uint32_t role) {
  switch (role) {
    case 6: return &d->role6_nodes;
    case 7: return &d->role7_nodes;
    case 8: return &d->role8_nodes;
    case 9: return &d->role9_nodes;
    case 10: return &d->role10_nodes;
    default: return &d->role11_nodes;
  }
}

}  // namespace

// Counts first, then allocates, then fills the arrays in a second walk, so each array keeps the
// order of the list. After a success further calls return 0 at once.
std::int32_t dict_finalise(VariableDictionary* d) {
  if (d == nullptr) return DICT_FAILED;
  if (d->finalised) return 0;
  RoleCounts c;
  if (!count_roles(d, &c)) return DICT_FAILED;

  // Everything is allocated before anything is changed, so that a failure
  // leaves the dictionary as it was and a retry counts afresh.
  MemoryPool* pool = d->pool;
  const std::int64_t r0 = std::int64_t{c.r0_class} + c.r0_interval;
  const std::int64_t r1 = std::int64_t{c.r1_class} + c.r1_interval;
  bool failed = false;
  // A counted node of role 0 or 1 stands in three arrays: by role, by role and kind, and by kind.
  // With 2 class and 1 interval node of role 0 and 1 class node of role 1, the block has 3 * (3 +
  // 1) = 12 slots.
  VariableNode** block = alloc_array(pool, 3 * (r0 + r1), &failed);
  VariableNode** many[12] = {};
  for (std::uint32_t role : kManyRoles) many[role] = alloc_array(pool, c.many[role], &failed);
  if (failed) {
    pool->free(pool, block);
    for (VariableNode** a : many) pool->free(pool, a);
    return DICT_FAILED;
  }

  // The start of the earlier block is read before the carving below overwrites both fields.
  pool->free(pool, d->role0_nodes != nullptr ? d->role0_nodes : d->role1_nodes);
  for (std::uint32_t role : kManyRoles) {
    VariableNode*** field = many_field(d, role);
    pool->free(pool, *field);
    *field = many[role];
  }

  d->role0_class_count = c.r0_class;
  d->role0_interval_count = c.r0_interval;
  d->role1_class_count = c.r1_class;
  d->role1_interval_count = c.r1_interval;
  d->role0_count = c.r0_class + c.r0_interval;
  d->role1_count = c.r1_class + c.r1_interval;
  d->class_count = c.r0_class + c.r1_class;
  d->interval_count = c.r0_interval + c.r1_interval;
  d->role2_count = c.single[2];
  d->role3_count = c.single[3];
  d->role4_count = c.single[4];
  d->role5_count = c.single[5];
  d->role2_node = c.single_node[2];
  d->role3_node = c.single_node[3];
  d->role4_node = c.single_node[4];
  d->role5_node = c.single_node[5];
  d->role6_count = c.many[6];
  d->role7_count = c.many[7];
  d->role8_count = c.many[8];
  d->role9_count = c.many[9];
  d->role10_count = c.many[10];
  d->role11_count = c.many[11];

  // Carve the block: each array only when its count is at least 1.
  VariableNode** at = block;
  // The eight counts use up the block exactly; the 12 slots of the example go out as 3, 1, 1, 2,
  // 0, 1, 1 and 3. Roles 0 and 1 are carved first, because the block is later freed through them.
  auto carve = [&at](std::int32_t count) -> VariableNode** {
    if (count < 1) return nullptr;
    VariableNode** a = at;
    at += count;
    return a;
  };
  d->role0_nodes = carve(d->role0_count);
  d->role1_nodes = carve(d->role1_count);
  d->role0_interval_nodes = carve(d->role0_interval_count);
  d->role0_class_nodes = carve(d->role0_class_count);
  d->role1_interval_nodes = carve(d->role1_interval_count);
  d->role1_class_nodes = carve(d->role1_class_count);
  d->interval_nodes = carve(d->interval_count);
  d->class_nodes = carve(d->class_count);

  std::int32_t fill[12] = {};
  std::int32_t n0 = 0, n1 = 0, n0i = 0, n0c = 0, n1i = 0, n1c = 0, ni = 0, nc = 0;
  for (VariableNode* n = d->head; n != nullptr; n = n->next) {
    const std::uint32_t role = n->type;
    if (role <= 1) {
      const bool is_class = n->level_kind == LEVEL_KIND_CLASS;
      // This test must agree with count_roles: a node that was not counted there would be written
      // past the end of an array.
      if (!is_class && n->level_kind != LEVEL_KIND_INTERVAL) continue;
      if (role == 0) {
        d->role0_nodes[n0++] = n;
        if (is_class) {
          d->role0_class_nodes[n0c++] = n;
        } else {
          d->role0_interval_nodes[n0i++] = n;
        }
      } else {
        d->role1_nodes[n1++] = n;
        if (is_class) {
          d->role1_class_nodes[n1c++] = n;
        } else {
          d->role1_interval_nodes[n1i++] = n;
        }
      }
      if (is_class) {
        d->class_nodes[nc++] = n;
      } else {
        d->interval_nodes[ni++] = n;
      }
    } else if (role >= 6 && role <= 11) {
      (*many_field(d, role))[fill[role]++] = n;
    }
  }
  d->finalised = 1;
  return 0;
}

}  // namespace gx
