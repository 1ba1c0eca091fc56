// Shared helpers of the dictionary tests: templates with owned texts and an
// invariant checker for the threaded AVL trees of the index.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/dict_index.h"
#include "data/dictionary.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"

namespace dict_test {

// A template node whose texts live in the object.
struct Template {
  std::u16string name, format, label;
  std::vector<std::uint8_t> extra;
  gx::VariableNode node{};

  Template(std::u16string n, std::int32_t index, std::uint32_t role = 0,
           std::uint32_t kind = gx::LEVEL_KIND_CLASS)
      : name(std::move(n)) {
    node.index = index;
    node.type = role;
    node.level_kind = kind;
    sync();
  }
  // The copied node still points at the texts of `o`, so it is synced to the copies. Short strings
  // are usually stored inside the string object, so even a move would not keep their addresses.
  Template(const Template& o) : name(o.name), format(o.format), label(o.label), extra(o.extra), node(o.node) {
    sync();
  }
  Template& operator=(const Template&) = delete;
  // Points the node at the owned texts.
  void sync() {
    node.name = name.empty() ? nullptr : name.data();
    node.name_length = static_cast<std::int64_t>(name.size());
    node.format = format.empty() ? nullptr : format.data();
    node.format_length = static_cast<std::int64_t>(format.size());
    node.label = label.empty() ? nullptr : label.data();
    node.label_length = static_cast<std::int64_t>(label.size());
    node.extra = extra.empty() ? nullptr : extra.data();
    node.extra_length = static_cast<std::int32_t>(extra.size());
  }
  const gx::VariableNode* get() const { return &node; }
};

// Uses the stored length and not a terminator, so names with unusual units come out whole. A null
// node or name gives an empty string.
inline std::u16string name_of(const gx::VariableNode* n) {
  return n == nullptr || n->name == nullptr
             ? std::u16string()
             : std::u16string(n->name, static_cast<std::size_t>(n->name_length));
}

inline std::u16string key_name(const gx::IndexKey& k) {
  return k.name_length == 0 ? std::u16string()
                            : std::u16string(k.name, static_cast<std::size_t>(k.name_length));
}

// Reference order of two keys of one tree (whole keys).
inline int reference_compare(const gx::IndexKey& a, const gx::IndexKey& b, bool name_first) {
  const auto na = key_name(a), nb = key_name(b);
  auto cmp_name = [&] {
    if (na == nb) return 0;  // std::u16string compares units as unsigned char16_t
    return na < nb ? -1 : 1;
  };
  auto cmp_index = [&] { return a.index == b.index ? 0 : (a.index < b.index ? -1 : 1); };
  if (name_first) {
    const int c = cmp_name();
    return c != 0 ? c : cmp_index();
  }
  const int c = cmp_index();
  return c != 0 ? c : cmp_name();
}

// Checks every invariant of a threaded AVL tree; returns its entries in
// order (empty and a failure recorded when a check fails).
inline int check_subtree(const gx::IndexEntry* e, std::vector<const gx::IndexEntry*>& out,
                         bool& ok) {
  if (!ok) return 0;
  // A thread takes the place of a missing child and leads to a neighbour in key order. It must not
  // be descended into, or the walk would leave the subtree; that side has height 0.
  const bool lt = gx::link_is_thread(e->left), rt = gx::link_is_thread(e->right);
  const bool ltag = gx::link_has_tag(e->left), rtag = gx::link_has_tag(e->right);
  if (ltag && rtag) {
    ADD_FAILURE() << "both balance tags set";
    ok = false;
    return 0;
  }
  const int hl = lt ? 0 : check_subtree(gx::link_target(e->left), out, ok);
  out.push_back(e);
  const int hr = rt ? 0 : check_subtree(gx::link_target(e->right), out, ok);
  if (!ok) return 0;
  const int expect_lean = hl > hr ? 0 : (hr > hl ? 1 : -1);
  // The balance is kept in the link tags: left tag for even, right tag for a higher right side,
  // neither for a higher left side. A leaf has heights 0 and 0, so it must carry the left tag.
  const int lean = ltag ? 0 : (rtag ? 1 : -1);
  if (hl - hr > 1 || hr - hl > 1 || lean != expect_lean) {
    ADD_FAILURE() << "heights " << hl << "/" << hr << " with tag side " << lean;
    ok = false;
  }
  return 1 + (hl > hr ? hl : hr);
}

inline std::vector<const gx::IndexEntry*> check_tree(const IndexTreeState& state,
                                                     bool name_first) {
  std::vector<const gx::IndexEntry*> order;
  bool ok = true;
  // An empty tree has a null root and passes with an empty list.
  if (state.root != nullptr) check_subtree(static_cast<const gx::IndexEntry*>(state.root), order, ok);
  for (std::size_t i = 0; ok && i < order.size(); ++i) {
    const gx::IndexEntry* e = order[i];
    // Equal keys fail as well: duplicates of a node share one entry and do not get a second key.
    if (i > 0 && reference_compare(order[i - 1]->key, e->key, name_first) >= 0) {
      ADD_FAILURE() << "keys not strictly ascending at " << i;
      ok = false;
    }
    // The in-order list gives the neighbours each thread has to reach. The first entry has no
    // predecessor and the last no successor, so their outer threads must lead to null.
    const gx::IndexEntry* pred = i > 0 ? order[i - 1] : nullptr;
    const gx::IndexEntry* succ = i + 1 < order.size() ? order[i + 1] : nullptr;
    if (gx::link_is_thread(e->left) && gx::link_target(e->left) != pred) {
      ADD_FAILURE() << "left thread at " << i << " misses the predecessor";
      ok = false;
    }
    if (gx::link_is_thread(e->right) && gx::link_target(e->right) != succ) {
      ADD_FAILURE() << "right thread at " << i << " misses the successor";
      ok = false;
    }
    // `key.order` is nonzero in entries of the name tree and zero in those of the index tree.
    if ((e->key.order != 0) != name_first) {
      ADD_FAILURE() << "entry of the other order in the tree";
      ok = false;
    }
  }
  if (!ok) order.clear();
  return order;
}

// The dictionary's index: both trees valid, partners paired, same nodes.
inline void check_index(const gx::VariableDictionary* d) {
  const gx::DictIndex* ix = d->dict_index;
  ASSERT_NE(ix, nullptr);
  const auto names = check_tree(ix->name_tree->state, true);
  const auto indexes = check_tree(ix->index_tree->state, false);
  // With equal sizes and partners that point back at each other, no two entries can share a
  // partner.
  ASSERT_EQ(names.size(), indexes.size());
  for (const gx::IndexEntry* e : indexes) {
    const gx::IndexEntry* p = e->partner;
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->partner, e);
    // Compares pointers, not texts: both keys must refer to the very same name storage.
    EXPECT_EQ(p->key.name, e->key.name);
    EXPECT_EQ(p->key.index, e->key.index);
    bool any = false;
    for (int r = 0; r < gx::INDEX_ROLE_SLOTS; ++r) {
      EXPECT_EQ(e->roles[r], p->roles[r]);
      any = any || e->roles[r] != nullptr;
      // Nodes are filed under the key they carry themselves, so a node in the wrong entry shows up
      // here.
      if (e->roles[r] != nullptr) {
        EXPECT_EQ(e->roles[r]->index, e->key.index);
        EXPECT_EQ(name_of(e->roles[r]), key_name(e->key));
      }
    }
    EXPECT_TRUE(any) << "an entry without nodes stays in the tree";
  }
}

// Base of the fixtures: it compares the live pools, blocks and components before and after each
// test. A derived fixture calls this SetUp first and this TearDown last, so that its own resources
// fall inside the measured span.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
    before_ = host::live_counts();
  }
  void TearDown() override {
    // An injected fault left over from a test that stopped early must not reach the next one.
    host::reset_faults();
    const auto after = host::live_counts();
    EXPECT_EQ(after.pools, before_.pools) << "pools leaked";
    EXPECT_EQ(after.blocks, before_.blocks) << "blocks leaked";
    EXPECT_EQ(after.components, before_.components) << "components leaked";
  }
  host::LiveCounts before_{};
};

}  // namespace dict_test
