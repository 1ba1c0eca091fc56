/*
 * Turns the candidates left by the surrogate search into rules that the split nodes own, and
 * copies them to the other grid processes. One RuleShare object serves one call and carries the
 * status through it, keeping the first failure. The sending pair, make_rules and send_rule, and
 * the receiving pair, receive_rules and receive_rule, mirror each other call by call. A collective
 * call added, moved or skipped on one side needs the same change on the other, or the processes
 * stop matching. The search must have filled the slot's best values and candidates before this
 * runs.
 */
#include "grow/surrogate_rules.h"

#include <algorithm>
#include <cstring>

#include "data/row_block.h"
#include "data/tree_stats.h"
#include "frame/grid_ref.h"
#include "frame/util/expect.h"
#include "frame/util/pool_alloc.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"
#include "grow/surrogate_search.h"
#include "tree/store.h"

namespace gx {
namespace {

// The size follows the kind: 2 values take 16 bytes as interval cut points, 8 as ordinal i32
// values and 2 as nominal bytes. A negative count gives 0 bytes.
std::size_t value_bytes(std::int32_t kind, std::int32_t count) {
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  switch (kind) {
    case SPLIT_INTERVAL: return n * sizeof(double);
    case SPLIT_ORDINAL: return n * sizeof(std::int32_t);
    default: return n;
  }
}

// A nominal rule's values are themselves child bytes, one per level, so only the other two kinds
// need a separate map.
bool has_child_map(std::int32_t kind) { return kind == SPLIT_INTERVAL || kind == SPLIT_ORDINAL; }

// One process's side of the exchange of every node of a pass.
class RuleShare {
 public:
  // A negative grid rank leaves grid_ null and rank_ at -1, which makes every collective helper
  // below a local no-op.
  RuleShare(ModelContext* model, EngineInstance* instance, GxStatus status)
      : model_(model), pool_(instance->pool), status_(status) {
    if (instance->params.grid_rank >= 0) {
      grid_ = grid_comm();
      rank_ = instance->params.grid_rank;
    }
  }

  GxStatus run(std::span<TreeNode* const> nodes) {
    if (instance_on_grid() && (grid_ == nullptr || grid_->bcast == nullptr || grid_->allreduce == nullptr)) {
      return status_ != GX_OK ? status_ : GX_TRANSFER_FAILED;
    }
    // The index t is also the slot number handed to the search's tables, so leaves and null
    // entries are skipped but still counted. The processes must agree on which entries are split
    // nodes, since each such entry costs a round of collective calls.
    for (std::size_t t = 0; t < nodes.size(); ++t) {
      TreeNode* node = nodes[t];
      if (node == nullptr || node->is_leaf != 0) continue;
      const bool go_on = searched() ? make_rules(static_cast<std::int32_t>(t), node)
                                    : receive_rules(node);
      if (!go_on) break;
    }
    return status_;
  }

 private:
  bool instance_on_grid() const { return rank_ >= 0; }
  bool on_grid() const { return grid_ != nullptr && rank_ >= 0; }
  // The root or a local process: it searched and decides.
  bool searched() const { return !on_grid() || rank_ == grid_->root_rank; }

  // A later failure does not overwrite an earlier one, nor the status the caller arrived with.
  void fail(GxStatus s) {
    if (status_ == GX_OK) status_ = s;
  }

  // ---- the collective calls (a failing call ends the exchange) ----

  bool bcast(void* buffer, std::int32_t count, GridHandle type) {
    if (!on_grid()) return true;
    if (grid_->bcast(buffer, count, type, grid_->root_rank, grid_->comm_world) == 0) return true;
    fail(GX_TRANSFER_FAILED);
    return false;
  }
  // The root's value is read and the others' is overwritten, so both sides can call this with
  // their own variable.
  bool bcast_i32(std::int32_t& value) { return !on_grid() || bcast(&value, 1, grid_->type_int); }
  // The failure check: true when every process can go on.
  bool check(std::int32_t failing) {
    // With four processes of which one passes 1, the sum is 1 and all four get false, so they
    // leave the exchange together.
    if (!on_grid()) return failing == 0;
    std::int32_t sum = 0;
    if (grid_->allreduce(&failing, &sum, 1, grid_->type_int, grid_->op_sum, grid_->comm_world) != 0) {
      fail(GX_TRANSFER_FAILED);
      return false;
    }
    return sum == 0;
  }

  // A rule that did not arrive whole gives its arrays back.
  void drop_rule(SurrogateRule& rule) {
    // The reset leaves no pointer to the released arrays in an entry that the node's array still
    // holds.
    pool_release(pool_, rule.values);
    pool_release(pool_, rule.child_map);
    rule = SurrogateRule{};
  }

  // ---- the root or a local process ----

  bool make_rules(std::int32_t slot, TreeNode* node) {
    const std::int32_t room = std::max(model_->params.max_surrogates, 0);
    SurrogateRule* rules = nullptr;
    std::int32_t ready = 0;
    if (status_ == GX_OK && room > 0) {
      rules = pool_array<SurrogateRule>(pool_, room, ALLOC_ZERO);
      if (rules == nullptr) fail(GX_OUT_OF_MEMORY);
      ready = rules != nullptr ? 1 : 0;
    }
    // Sent even when the root has failed or no surrogates are wanted, because the others are
    // already waiting for it.
    if (on_grid() && !bcast_i32(ready)) ready = 0;
    if (ready == 0) {
      pool_release(pool_, rules);
      return false;
    }
    const auto positions = static_cast<std::size_t>(slot_positions(model_));
    // Ranks the inputs by agreement and keeps the best. With room for 2 and agreements 0.7, 0.9
    // and 0.8 by position, 0.9 moves ahead of 0.7, then 0.8 replaces 0.7 and the count is 2. On a
    // tie the earlier position stays ahead.
    std::int32_t count = rank_surrogate_inputs(
        model_, slot, std::span<const double>(slot_best_values(model_, slot), positions),
        std::span<SurrogateRule>(rules, static_cast<std::size_t>(room)));
    if (!bcast_i32(count)) {
      pool_release(pool_, rules);
      return false;
    }
    if (count == 0) {
      // No input imitates this split: the node keeps no rules, and the
      // other nodes of the pass still get theirs.
      pool_release(pool_, rules);
      return true;
    }
    // The root has its array by now and adds 0; a positive sum comes from a process that cannot
    // take the rules.
    if (!check(0)) {
      pool_release(pool_, rules);
      return false;
    }
    // From here the node holds the array, so later failures go through release_surrogate_rules
    // instead of releasing the array directly.
    release_surrogate_rules(model_, node);
    node->surrogates = rules;
    node->surrogate_count = count;
    for (std::int32_t j = 0; j < count; ++j) {
      if (!send_rule(slot, node, rules[j])) {
        // Rule j falls outside the lowered count, so its arrays are given back here first.
        drop_rule(rules[j]);
        node->surrogate_count = j;  // only whole rules stay
        if (j == 0) release_surrogate_rules(model_, node);
        return false;
      }
    }
    return true;
  }

  bool send_rule(std::int32_t slot, TreeNode* node, SurrogateRule& rule) {
    const std::int64_t p = position_of_input(model_, slot, rule.input);
    GX_EXPECT(p >= 0);
    const SplitCandidate& c = slot_candidates(model_, slot)[p < 0 ? 0 : p];
    rule.kind = c.kind;
    rule.value_count = c.value_count;
    rule.agreement = c.agreement;
    std::int32_t head[3] = {rule.kind, rule.value_count, rule.input};
    if (on_grid() && !bcast(head, 3, grid_->type_int)) return false;
    // The copy is made after the header has gone out, and its outcome is sent as ready, so a root
    // short of memory ends the exchange at a call the others are waiting in.
    std::int32_t ready = copy_arrays(node, c, rule) ? 1 : 0;
    if (ready == 0) fail(GX_OUT_OF_MEMORY);
    if (on_grid() && !bcast_i32(ready)) return false;
    if (ready == 0 || !check(0)) return false;
    return send_arrays(node, rule);
  }

  bool copy_arrays(const TreeNode* node, const SplitCandidate& c, SurrogateRule& rule) {
    const std::size_t bytes = value_bytes(rule.kind, rule.value_count);
    rule.values = bytes > 0 ? pool_->alloc(pool_, bytes, 0) : nullptr;
    if (bytes > 0 && rule.values == nullptr) return false;
    if (bytes > 0) std::memcpy(rule.values, c.values, bytes);
    if (!has_child_map(rule.kind)) return true;
    // Sized by the children, not by the cut points: with 3 children and 1 cut point only 2 slots
    // are in use, and the search has set the third to child 0.
    rule.child_map = pool_array<std::uint8_t>(pool_, node->child_count, 0);
    if (rule.child_map == nullptr) return false;
    std::memcpy(rule.child_map, c.remap, node->child_count);
    return true;
  }

  bool send_arrays(const TreeNode* node, SurrogateRule& rule) {
    if (!on_grid()) return true;
    if (has_child_map(rule.kind) && !bcast(rule.child_map, node->child_count, grid_->type_byte)) {
      return false;
    }
    return send_values(rule);
  }

  bool send_values(SurrogateRule& rule) {
    if (rule.value_count < 1) return true;
    switch (rule.kind) {
      case SPLIT_INTERVAL: return bcast(rule.values, rule.value_count, grid_->type_double);
      case SPLIT_ORDINAL: return bcast(rule.values, rule.value_count, grid_->type_int);
      default: return bcast(rule.values, rule.value_count, grid_->type_byte);
    }
  }

  // ---- the other processes ----

  bool receive_rules(TreeNode* node) {
    std::int32_t ready = 0;
    if (!bcast_i32(ready) || ready == 0) return false;
    std::int32_t count = 0;
    if (!bcast_i32(count)) return false;
    // Leaves before the failure check, as the root does for a count of 0.
    if (count == 0) return true;
    std::int32_t failing = status_ != GX_OK ? 1 : 0;
    SurrogateRule* rules = nullptr;
    // The count is checked before it sizes the array. A process that fails here still joins the
    // check below, since the others are in it.
    if (count < 0 || count > std::max(model_->params.max_surrogates, 0)) {
      fail(GX_TRANSFER_FAILED);
      failing = 1;
    } else if (failing == 0) {
      rules = pool_array<SurrogateRule>(pool_, count, ALLOC_ZERO);
      if (rules == nullptr) {
        fail(GX_OUT_OF_MEMORY);
        failing = 1;
      }
    }
    if (!check(failing)) {
      pool_release(pool_, rules);
      return false;
    }
    release_surrogate_rules(model_, node);
    node->surrogates = rules;
    node->surrogate_count = count;
    bool sound = true;
    for (std::int32_t j = 0; j < count; ++j) {
      if (!receive_rule(node, rules[j], sound)) {
        drop_rule(rules[j]);
        node->surrogate_count = j;
        if (!sound || j == 0) release_surrogate_rules(model_, node);
        return false;
      }
    }
    if (!sound) {
      // A byte that names no child: the rules are not kept, and the
      // failure ends the task at the next status combine.
      release_surrogate_rules(model_, node);
      fail(GX_TRANSFER_FAILED);
    }
    return true;
  }

  // The header's kind, value count and input, checked before anything is
  // sized or written by them.
  bool header_fits(const TreeNode* node, const std::int32_t head[3]) const {
    const std::int32_t kind = head[0];
    const std::int32_t count = head[1];
    const std::int32_t input = head[2];
    // The node's own split input is refused, in line with the search, which skips it.
    if (input < 0 || input >= model_->params.input_count || input == node->split_input) return false;
    switch (kind) {
      case SPLIT_INTERVAL:
      case SPLIT_ORDINAL:
        // Intervals number one more than their cut points, so a node with 3 children can take 0 to
        // 2 of them.
        return count >= 0 && count < node->child_count;
      case SPLIT_NOMINAL:
        // The map must have exactly one byte for each level row of the input, the length the
        // search gives its nominal rules.
        return model_->input_storage[input] != STORAGE_DOUBLE &&
               count == input_level_rows(model_, input);
      default:
        return false;
    }
  }

  bool receive_rule(const TreeNode* node, SurrogateRule& rule, bool& sound) {
    std::int32_t head[3] = {0, 0, 0};
    if (!bcast(head, 3, grid_->type_int)) return false;
    std::int32_t ready = 0;
    if (!bcast_i32(ready) || ready == 0) return false;
    std::int32_t failing = 0;
    if (!header_fits(node, head)) {
      fail(GX_TRANSFER_FAILED);
      failing = 1;
    } else {
      // The fields are set only from a header that fits; otherwise the rule stays zeroed and the
      // check below ends the exchange before they are used.
      rule.kind = head[0];
      rule.value_count = head[1];
      rule.input = head[2];
      const std::size_t bytes = value_bytes(rule.kind, rule.value_count);
      if (bytes > 0) rule.values = pool_->alloc(pool_, bytes, 0);
      if (has_child_map(rule.kind)) rule.child_map = pool_array<std::uint8_t>(pool_, node->child_count, 0);
      // When only one of the two arrays was had, the caller's drop_rule gives it back.
      if ((bytes > 0 && rule.values == nullptr) ||
          (has_child_map(rule.kind) && rule.child_map == nullptr)) {
        fail(GX_OUT_OF_MEMORY);
        failing = 1;
      }
    }
    if (!check(failing)) return false;
    if (has_child_map(rule.kind)) {
      if (!bcast(rule.child_map, node->child_count, grid_->type_byte)) return false;
      // A bad byte only clears the flag. Returning here would leave the root alone in the
      // broadcasts that follow, so the node's remaining rules are still received and the verdict
      // falls after the last one.
      for (std::uint32_t i = 0; i < node->child_count; ++i) sound = sound && rule.child_map[i] < node->child_count;
    }
    if (!send_values(rule)) return false;
    if (rule.kind == SPLIT_NOMINAL) {
      const auto* map = static_cast<const std::uint8_t*>(rule.values);
      for (std::int32_t l = 0; l < rule.value_count; ++l) {
        // For a node with 3 children the bytes 0, 1 and 2 pass, as do the two marker values.
        sound = sound && (map[l] < node->child_count || map[l] == LEVEL_MAP_MISSING_CHILD ||
                          map[l] == LEVEL_MAP_NO_CHILD);
      }
    }
    return true;
  }

  ModelContext* model_;
  MemoryPool* pool_;
  GxStatus status_;
  GridComm* grid_ = nullptr;
  std::int32_t rank_ = -1;
};

}  // namespace

// The status passes through one object for all nodes, so a failure at one node makes this process
// count as failing at the next.
GxStatus share_surrogate_rules(ModelContext* model, EngineInstance* instance,
                               std::span<TreeNode* const> nodes, GxStatus status) {
  return RuleShare(model, instance, status).run(nodes);
}

}  // namespace gx
