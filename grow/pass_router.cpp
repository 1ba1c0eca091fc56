#include "grow/pass_router.h"

#include <algorithm>
#include <atomic>

#include "data/row_block.h"
#include "grow/block_pieces.h"
#include "grow/node_rows.h"
#include "grow/node_stats.h"

namespace gx {
namespace {

// Pieces of a worker's rows for the shared routing: enough that a worker on
// a slower processor hands the end of its share to the others, few enough
// that a piece's walk along its chain costs nothing next to its routing.
constexpr std::int64_t kRoutePiecesPerWorker = 8;

}  // namespace

bool PassRouter::make(MemoryPool* pool) {
  return routes_.make(pool, plan_.node_slots) && columns_.make(pool, std::max(model_->params.input_count, 1));
}

// ---- the form ----

WorkerRows PassRouter::worker_rows() const {
  if (!every_worker_listed()) return WorkerRows::some_swept;
  return every_worker_shares_lists() ? WorkerRows::all_listed_shared : WorkerRows::all_listed;
}

// Whether the model's passes may count rows as they route them: where
// every row counts 1 (or the sums are exact) on a local process with lists
// and without surrogate rules (plan_pass), each worker counts the rows it
// routes into its node tables as soon as it has routed them, so that the
// pass needs no meeting between the routing and the node statistics.
bool PassRouter::every_worker_shares_lists() const {
  for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
    if (instance_->workers[w].node_rows == nullptr || !worker_rows_shared(model_, w)) return false;
  }
  return true;
}

PassRouting PassRouter::form(std::int32_t pass) const {
  if (pass == 0) return PassRouting::route_then_gather;
  if (plan_.routing == PassRouting::count_as_routed && !nodes_.all_keyed()) return PassRouting::route_then_gather;
  return plan_.routing;
}

bool PassRouter::every_worker_listed() const {
  for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
    if (instance_->workers[w].node_rows != nullptr) continue;
    RowBlock** chains = model_->training_blocks != nullptr ? model_->training_blocks[w] : nullptr;
    for (std::int64_t k = 0; chains != nullptr && k < model_->chains_per_worker; ++k) {
      if (chains[k] != nullptr) return false;
    }
  }
  return true;
}

GxStatus PassRouter::split_listed_rows() {
  const std::atomic_ref<std::int32_t> claims(instance_->workers[0].split_claims);
  GxStatus status = GX_OK;
  for (std::int32_t w; (w = claims.fetch_add(1, std::memory_order_relaxed)) < instance_->worker_count;) {
    NodeRowLists* lists = instance_->workers[w].node_rows;
    for (std::int32_t s = 0; lists != nullptr && s < plan_.node_slots; ++s) {
      const TreeNode* node = nodes_.chosen[s];
      if (nodes_.done[SlotIndex{s}] != 0 || nodes_.keys[s] < 0 || node == nullptr || node->is_leaf != 0) continue;
      if (!split_node_rows(*lists, index_of(nodes_.tree_of(SlotIndex{s})), nodes_.keys[s], node)) {
        status = GX_OUT_OF_MEMORY;
      }
    }
  }
  return status;
}

// ---- routing shared out ----
//
// Where every row counts 1 (a class target without weights), or the
// model's sums are exact, a worker's rows are routed in pieces that any
// worker may take: its own first, then the others' in turn, so that a
// worker on a slower processor does not hold the pass up. The routing of a
// row does not depend on who routes it, and each child count is a sum of
// ones (or of fixed-point numbers) whatever worker's table it lands in, so
// the trees are the same bit for bit.

void PassRouter::offer_pieces() {
  const bool shared = instance_->worker_count > 1 && model_->barrier != nullptr &&
                      worker_rows_shared(model_, worker_->index);
  worker_->route_pieces =
      shared ? static_cast<std::int32_t>(block_piece_count(
                   model_, model_->training_blocks[worker_->index], kRoutePiecesPerWorker))
             : 0;
}

void PassRouter::reset_claims() {
  for (std::int32_t w = 0; w < instance_->worker_count; ++w) {
    std::atomic_ref<std::int32_t>(instance_->workers[w].route_claims).store(0, std::memory_order_relaxed);
  }
  std::atomic_ref<std::int64_t>(instance_->workers[0].search_claims).store(0, std::memory_order_relaxed);
  std::atomic_ref<std::int32_t>(instance_->workers[0].split_claims).store(0, std::memory_order_relaxed);
}

void PassRouter::route_shared_pieces() {
  const std::int32_t workers = instance_->worker_count;
  for (std::int32_t i = 0; i < workers; ++i) {
    WorkerRecord* owner = &instance_->workers[(worker_->index + i) % workers];
    const std::int64_t pieces = owner->route_pieces;
    for (std::int64_t piece; (piece = claim_piece(owner->route_claims, pieces)) >= 0;) {
      route_piece(owner->index, pieces, piece);
    }
  }
}

inline void PassRouter::route_piece(std::int32_t owner, std::int64_t pieces, std::int64_t piece) {
  const WorkerRecord* record = &instance_->workers[owner];
  for_each_piece_block(model_, model_->training_blocks[owner], pieces, piece,
                       [&](const RowBlock* block, std::int64_t k) {
                         for (std::int32_t t = 0; t < plan_.trees && t < block->tree_count; ++t) {
                           const SlotIndex s = PassNodes::one_split_slot(TreeIndex{t});
                           if (nodes_.done[s] == 0 && !listed(record, t)) route_block(block, t, k);
                         }
                       });
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
    if (nodes_.done[SlotIndex{s}] == 0 && listed(record, s)) route_listed(*record->node_rows, s, pieces, piece);
  }
}

// ---- routing ----

// Per slot its child count this pass, this worker's child count rows
// cleared, and the split's code route, once per pass for all the rows.
void PassRouter::plan_routes() {
  for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
    const std::int64_t n = nodes_.plan_children(SlotIndex{s});
    slots_.clear_child_rows(SlotIndex{s}, n);
    // The split's code route, once per pass for all the worker's blocks.
    routes_[s].source = CodeRoute::Source::None;
    if (n > 0 && nodes_.keys[s] >= 0) plan_code_route(nodes_.chosen[s], model_, rows_wait_for_rules(), routes_[s]);
  }
}

void PassRouter::route_rows() {
  plan_routes();
  if (worker_->route_pieces == 0) {
    // A sweep routes only before a tree's first split, when slot t is
    // tree t (a pass of several splits per tree reads lists).
    for_each_block_tree([&](const RowBlock* block, std::int32_t t, std::int64_t chain) {
      if (nodes_.done[PassNodes::one_split_slot(TreeIndex{t})] == 0 && !listed(worker_, t)) {
        route_block(block, t, chain);
      }
    });
    for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
      if (nodes_.done[SlotIndex{s}] == 0 && listed(worker_, s)) route_listed(*worker_->node_rows, s, 1, 0);
    }
  }
  route_shared_pieces();
}

void PassRouter::route_and_count(const NodeStatsPass& pass) {
  plan_routes();
  const std::int32_t workers = instance_->worker_count;
  const auto part = [&](const WorkerRecord* owner, std::int64_t parts, std::int64_t at) {
    for (std::int32_t s = 0; s < plan_.node_slots; ++s) {
      if (nodes_.done[SlotIndex{s}] == 0) route_listed(*owner->node_rows, s, parts, at);
    }
    count_listed_part(worker_, model_, pass, owner, parts, at);
  };
  for (std::int32_t i = 0; i < workers; ++i) {
    WorkerRecord* owner = &instance_->workers[(worker_->index + i) % workers];
    const std::int64_t pieces = owner->route_pieces;
    if (pieces == 0) {
      if (owner == worker_) part(owner, 1, 0);
      continue;
    }
    for (std::int64_t piece; (piece = claim_piece(owner->route_claims, pieces)) >= 0;) part(owner, pieces, piece);
  }
}

// Part `part` of `parts` of slot s's rows of the node split last, from an
// owner's lists.
inline void PassRouter::route_listed(const NodeRowLists& lists, std::int32_t s, std::int64_t parts,
                              std::int64_t part) {
  const auto entries =
      entry_part(node_row_entries(lists, index_of(nodes_.tree_of(SlotIndex{s})), nodes_.keys[s]), parts, part);
  for_each_row_run(lists, entries, [&](const RowBlock* block, std::int64_t k, std::span<const std::int32_t> rows) {
    route_block(block, s, count_chain(k), &rows);
  });
}

// Routes slot s's rows of the block: with `listed` those rows (rows of the
// node split last), else every row (a row of another node gets branch byte
// kRowNotInNode).
inline void PassRouter::route_block(const RowBlock* block, std::int32_t s, std::int64_t chain,
                             const std::span<const std::int32_t>* listed) {
  const BlockRows b = block_rows(block, s, chain);
  std::int32_t* ids = b.ids;
  std::uint8_t* branches = b.branches;
  const std::int32_t rows = block->row_count;
  const TreeNode* node = nodes_.chosen[s];
  if (nodes_.keys[s] < 0) {
    const std::int32_t root = node->registry_index;
    for (std::int32_t r = 0; r < rows; ++r) {
      ids[r] = root;
      branches[r] = 0;
      count_block_row(b, 0, r);
    }
    return;
  }
  const std::int32_t input = node->split_input;
  PackedColumn* views = columns_.get();
  if (input < 0 || input >= model_->params.input_count) {
    if (listed == nullptr) {
      std::fill_n(branches, rows, kRowNotInNode);
    } else {
      for (const std::int32_t r : *listed) branches[r] = kRowNotInNode;
    }
    return;
  }
  const std::int32_t column = input_column(input);
  views[input] = packed_column(block, column, model_->input_storage[input]);
  const RowColumns columns{{views, static_cast<std::size_t>(model_->params.input_count)}};
  // With surrogate rules asked for, a row whose split value is missing
  // waits for the node's rules (second routing).
  if (listed != nullptr) {
    route_listed_rows(node, columns, rows_wait_for_rules(), *listed, b, &routes_[s], block_bin_codes(block, column));
    return;
  }
  route_block_rows(node, nodes_.keys[s], columns, rows_wait_for_rules(), rows, b, &routes_[s],
                   block_bin_codes(block, column));
}

// Slot s's rows of the block (of the slot's tree), counted into the slot's
// child counts.
inline BlockRows PassRouter::block_rows(const RowBlock* block, std::int32_t s, std::int64_t chain) const {
  const std::int32_t tree = index_of(nodes_.tree_of(SlotIndex{s}));
  return {slot_weights(block, tree),
          slots_.interval() ? reinterpret_cast<const double*>(block->column_starts[0]) : nullptr,
          slots_.child_rows(s), plan_.cells, block->node_ids[tree], block->branches[tree], chain,
          slots_.fixed_child_rows(s), &model_->fixed_scale};
}

// ---- the second routing ----

void PassRouter::route_waiting_rows(std::span<TreeNode* const> rule_nodes) {
  const NodeRowLists* lists = worker_->node_rows;
  for_each_block_tree([&](const RowBlock* block, std::int32_t t, std::int64_t chain) {
    if (rule_nodes[t] != nullptr && !listed(worker_, t)) route_waiting_block(rule_nodes[t], block, t, chain);
  });
  for (std::int32_t t = 0; t < plan_.trees; ++t) {
    if (rule_nodes[t] == nullptr || !listed(worker_, t)) continue;
    for_each_row_run(*lists, node_row_entries(*lists, t, nodes_.keys[t]),
                     [&](const RowBlock* block, std::int64_t k, std::span<const std::int32_t> rows) {
                       route_waiting_block(rule_nodes[t], block, t, count_chain(k), rows);
                     });
  }
}

// Calls visit(block, tree, chain) for every training block of this worker
// and every tree slot the block holds rows of.
template <typename Visit>
void PassRouter::for_each_block_tree(Visit visit) {
  if (model_->training_blocks == nullptr) return;
  RowBlock** chains = model_->training_blocks[worker_->index];
  if (chains == nullptr) return;
  for (std::int64_t k = 0; k < model_->chains_per_worker; ++k) {
    for (const RowBlock* block = chains[k]; block != nullptr; block = block->next) {
      for (std::int32_t t = 0; t < plan_.trees && t < block->tree_count; ++t) {
        visit(block, t, count_chain(k));
      }
    }
  }
}

// The waiting rows of the block: among `listed` when given, else among all
// its rows.
inline void PassRouter::route_waiting_block(const TreeNode* node, const RowBlock* block, std::int32_t t,
                                     std::int64_t chain, std::span<const std::int32_t> listed) {
  PackedColumn* views = columns_.get();
  const std::int32_t inputs = model_->params.input_count;
  const auto view = [&](std::int32_t input) {
    if (input >= 0 && input < inputs) {
      views[input] = packed_column(block, input_column(input), model_->input_storage[input]);
    }
  };
  view(node->split_input);
  for (std::int32_t r = 0; node->surrogates != nullptr && r < node->surrogate_count; ++r) {
    view(node->surrogates[r].input);
  }
  const RowColumns columns{{views, static_cast<std::size_t>(inputs)}};
  const BlockRows b = block_rows(block, t, chain);
  const std::int32_t key = nodes_.keys[t];
  const auto route = [&](std::int32_t r) {
    if (b.ids[r] != key || b.branches[r] != kRowNotInNode) return;
    const TreeNode* child = route_row_child(node, columns, r);
    if (child == nullptr) {
      b.ids[r] = kNoChildNodeId;
      return;
    }
    b.ids[r] = child->registry_index;
    b.branches[r] = child->child_index;
    count_block_row(b, child->child_index, r);
  };
  if (!listed.empty()) {
    for (const std::int32_t r : listed) route(r);
    return;
  }
  for (std::int32_t r = 0; r < block->row_count; ++r) route(r);
}

}  // namespace gx
