#include "grow/block_route.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "data/binning.h"
#include "data/model.h"

namespace gx {
namespace {

// The rows that went into a child (branch byte not kRowNotInNode) counted
// into the fixed-point child table, a run at a time: the run's weights and
// targets are read first, so that the reads of rows scattered over the
// block overlap instead of each waiting behind the additions before it
// (fixed-point sums are the same in any order).
// One row of weight w and target y (an interval target's; unread for a
// class target) into child row c of the fixed-point child table.
inline void add_fixed_child_row(const BlockRows& b, std::int64_t c, double w, double y) {
  FixedCell* row = b.fixed + c * b.cells;
  if (b.targets == nullptr) {
    add_fixed(row[b.chain], fixed_weight(*b.scale, w));
    return;
  }
  add_fixed_moments(row, fixed_moments(*b.scale, w, y), b.scale->rows_weigh_one == 0);
}

void count_fixed_rows(const BlockRows& b, std::span<const std::int32_t> rows) {
  constexpr std::size_t kRun = 256;
  std::array<double, kRun> weights;
  std::array<double, kRun> targets;
  for (std::size_t at = 0; at < rows.size(); at += kRun) {
    const std::span<const std::int32_t> run = rows.subspan(at, std::min(kRun, rows.size() - at));
    for (std::size_t i = 0; i < run.size(); ++i) {
      weights[i] = b.weights != nullptr ? b.weights[run[i]] : 1.0;
      targets[i] = b.targets != nullptr ? b.targets[run[i]] : 0.0;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint8_t c = b.branches[run[i]];
      if (c != kRowNotInNode) add_fixed_child_row(b, c, weights[i], targets[i]);
    }
  }
}

// One row of the node by the node's own split, whatever its kind: the
// rule every path comes back to. Counted unless `counted_later`.
inline void route_one(const TreeNode* node, const RowColumns& columns, std::int32_t r,
                      const BlockRows& b, bool counted_later = false) {
  const TreeNode* child = route_row_by_split(node, columns, r);
  if (child == nullptr) {
    b.ids[r] = kNoChildNodeId;
    b.branches[r] = kRowNotInNode;
    return;
  }
  b.ids[r] = child->registry_index;
  b.branches[r] = child->child_index;
  if (!counted_later) count_block_row(b, child->child_index, r);
}

// Marks the block's rows in one sweep without branches: branch byte 0 for a
// row of the node (its node id is the key), kRowNotInNode for any other.
void mark_node_rows(const std::int32_t* ids, std::uint8_t* branches, std::int32_t rows,
                    std::int32_t key) {
  for (std::int32_t r = 0; r < rows; ++r) branches[r] = ids[r] == key ? 0 : kRowNotInNode;
}

// Calls visit(r) for every row that mark_node_rows marked 0, in order: the
// bytes are read eight at a time, and the rows of the node among them found
// from the bytes' high bits (every byte is 0 or 255), so that rows outside
// the node cost next to nothing (deep in a tree nearly every row is). visit
// may rewrite the byte of its own row.
template <typename Visit>
void for_each_marked_row(const std::uint8_t* branches, std::int32_t rows, Visit visit) {
  static_assert(kRowNotInNode == 0xff);
  static_assert(std::endian::native == std::endian::little);
  std::int32_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, branches + r, sizeof eight);
    // Little-endian order: byte i is row r + i.
    std::uint64_t marked = ~eight & 0x8080808080808080ull;
    while (marked != 0) {
      visit(r + (__builtin_ctzll(marked) >> 3));
      marked &= marked - 1;
    }
  }
  for (; r < rows; ++r) {
    if (branches[r] == 0) visit(r);
  }
}

// Rows per branch byte of a block: one counting run per child when the
// children are few (each run compares bytes, no chain of increments).
void count_branches(const std::uint8_t* branches, std::int32_t rows, std::uint32_t children,
                    std::array<std::int64_t, 256>& tally) {
  if (children <= 8) {
    for (std::uint32_t c = 0; c < children; ++c) {
      std::int64_t n = 0;
      for (std::int32_t r = 0; r < rows; ++r) n += branches[r] == c ? 1 : 0;
      tally[c] = n;
    }
    return;
  }
  for (std::int32_t r = 0; r < rows; ++r) ++tally[branches[r]];
}

// Routes the rows of the node: marks them, then step(r) for each, which
// gives the row its id and branch byte and counts it unless `tallied`.
// With `tallied` (an unweighted class target) the rows are counted per
// child from the branch bytes afterwards and added once per block (sums of
// ones below 2^53 are exact, so the table gets the same bits as from one
// addition per row, without a chain of additions into one cell).
template <typename Step>
void route_node_rows(std::int32_t key, std::int32_t rows, std::uint32_t children, bool tallied,
                     const BlockRows& b, Step step) {
  mark_node_rows(b.ids, b.branches, rows, key);
  // The first rows of the node, for counting a block with few of them.
  std::array<std::int32_t, 128> seen;
  std::int32_t found = 0;
  for_each_marked_row(b.branches, rows, [&](std::int32_t r) {
    if (found < static_cast<std::int32_t>(seen.size())) seen[static_cast<std::size_t>(found)] = r;
    ++found;
    step(r);
  });
  if (!tallied || found == 0) return;
  // The rows of child c are those whose byte is c: those seen when they are
  // all there are, else every row of the block (each got its byte above).
  std::array<std::int64_t, 256> tally{};
  if (found <= static_cast<std::int32_t>(seen.size())) {
    for (std::int32_t i = 0; i < found; ++i) ++tally[b.branches[seen[static_cast<std::size_t>(i)]]];
  } else {
    count_branches(b.branches, rows, children, tally);
  }
  for (std::uint32_t c = 0; c < children; ++c) {
    if (tally[c] != 0) b.table[c * b.cells + b.chain] += static_cast<double>(tally[c]);
  }
}

bool is_tallied(const BlockRows& b) { return b.weights == nullptr && b.targets == nullptr; }

// Per cut slot (0 .. k) of an interval split its child's id and branch
// byte, read once per block; a slot without a child sends the row nowhere.
struct SlotChildren {
  std::array<std::int32_t, 256> ids{};
  std::array<std::uint8_t, 256> branches{};
  explicit SlotChildren(const TreeNode* node) {
    const auto k = static_cast<std::uint32_t>(node->value_count);
    for (std::uint32_t s = 0; s <= k && s < 256; ++s) {
      const TreeNode* child = s < node->child_count ? node->children[s] : nullptr;
      ids[s] = child != nullptr ? child->registry_index : kNoChildNodeId;
      branches[s] = child != nullptr ? child->child_index : kRowNotInNode;
    }
  }
};

// Cut points over a number column, the most common split of growth: the
// node's cuts, children and their ids are read once per block, not once
// per row, and only the node's rows are decoded. An unordered value
// (missing, or another NaN) takes the general path.
void route_by_cuts(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                   const PackedColumn& column, bool waits, std::int32_t rows, const BlockRows& b) {
  const auto* cuts = static_cast<const double*>(node->split_values);
  const auto k = static_cast<std::uint32_t>(node->value_count);
  const std::uint32_t children = node->child_count;
  const SlotChildren slots(node);
  const auto& slot_id = slots.ids;
  const auto& slot_branch = slots.branches;
  const bool tallied = is_tallied(b);
  route_node_rows(key, rows, children, tallied, b, [&](std::int32_t r) {
    const double x = column.number_at(r);
    if (!(x == x)) [[unlikely]] {
      if (waits && is_missing(x)) {
        b.branches[r] = kRowNotInNode;
      } else {
        route_one(node, columns, r, b, tallied);
      }
      return;
    }
    const std::uint32_t s = lookup_detail::slot_of(cuts, k, x);
    b.ids[r] = slot_id[s];
    b.branches[r] = slot_branch[s];
    if (!tallied && slot_branch[s] != kRowNotInNode) count_block_row(b, slot_branch[s], r);
  });
}

// What a sweep over a block's codes leaves: whether rows are undecided
// (node id the key, byte kRowNotInNode: codes the table does not decide),
// and, when it counted them, the rows it sent to each slot.
struct Swept {
  bool undecided = false;
  bool counted = false;
  std::array<std::int32_t, CodeRoute::kMaxCompared + 1> slot_rows{};
};

// Routes a block's rows by their codes in one sweep without branches: a
// row of the node (its node id is the key) takes its code's child, unless
// its code is one the table does not decide; any other row gets
// kRowNotInNode. Nothing is counted.
template <typename CodeOf>
Swept sweep_by_table(const CodeRoute& route, std::int32_t key, std::int32_t rows,
                     const BlockRows& b, CodeOf code_of) {
  std::int32_t* __restrict ids = b.ids;
  std::uint8_t* __restrict branches = b.branches;
  std::int32_t undecided = 0;
  // Masks rather than branches: the outcomes follow the data, no pattern.
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::int32_t id = ids[r];
    const std::uint8_t code = code_of(r);
    const std::int32_t in = -static_cast<std::int32_t>(id == key);
    const std::int32_t take = in & -static_cast<std::int32_t>(route.decided[code]);
    branches[r] = static_cast<std::uint8_t>((route.branches[code] & take) | (kRowNotInNode & ~take));
    ids[r] = (route.ids[code] & take) | (id & ~take);
    undecided |= in & ~take;
  }
  Swept out;
  out.undecided = undecided != 0;
  return out;
}

// A bin code of row r: 1 or 2 bytes (the column may sit at any address).
template <typename Code>
inline std::int32_t code_at(const std::uint8_t* codes, std::int32_t r) {
  Code v;
  std::memcpy(&v, codes + static_cast<std::size_t>(r) * sizeof(Code), sizeof v);
  return static_cast<std::int32_t>(v);
}

// The same sweep over bin codes by K ascending cut codes instead of the
// table: the slot's child is picked by one comparison per cut, which the
// compiler turns into vector selects, and the rows of each slot are
// counted on the way (the rows at or above each cut).
template <std::uint32_t K, typename Code>
Swept sweep_by_cut_codes(const CodeRoute& route, std::int32_t key, std::int32_t rows,
                         const BlockRows& b, const std::uint8_t* codes) {
  std::int32_t cut[K];
  std::int32_t slot_id[K + 1];
  std::int32_t slot_branch[K + 1];
  for (std::uint32_t j = 0; j <= K; ++j) {
    if (j < K) cut[j] = route.cut_codes[j];
    slot_id[j] = route.slot_ids[j];
    slot_branch[j] = route.slot_branches[j];
  }
  const std::int32_t missing = route.missing_code;
  std::int32_t* __restrict ids = b.ids;
  std::uint8_t* __restrict branches = b.branches;
  const std::uint8_t* __restrict in_codes = codes;
  std::int32_t undecided = 0;
  std::int32_t taken = 0;
  std::int32_t above[K] = {};
  // Masks rather than branches: the outcomes follow the data, no pattern.
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::int32_t id = ids[r];
    const std::int32_t code = code_at<Code>(in_codes, r);
    const std::int32_t in = -static_cast<std::int32_t>(id == key);
    const std::int32_t take = in & -static_cast<std::int32_t>(code < missing);
    std::int32_t to = slot_id[0];
    std::int32_t branch = slot_branch[0];
    for (std::uint32_t j = 0; j < K; ++j) {
      const std::int32_t up = -static_cast<std::int32_t>(code >= cut[j]);
      to ^= (to ^ slot_id[j + 1]) & up;
      branch ^= (branch ^ slot_branch[j + 1]) & up;
      above[j] -= up & take;
    }
    branches[r] = static_cast<std::uint8_t>((branch & take) | (kRowNotInNode & ~take));
    ids[r] = (to & take) | (id & ~take);
    undecided |= in & ~take;
    taken -= take;
  }
  Swept out;
  out.undecided = undecided != 0;
  out.counted = true;
  for (std::uint32_t s = 0; s <= K; ++s) {
    const std::int32_t at_or_above = s == 0 ? taken : above[s - 1];
    out.slot_rows[s] = at_or_above - (s < K ? above[s] : 0);
  }
  return out;
}

template <typename Code>
Swept sweep_by_compared(const CodeRoute& route, std::int32_t key, std::int32_t rows,
                        const BlockRows& b, const std::uint8_t* codes) {
  switch (route.compared_cuts) {
    case 1: return sweep_by_cut_codes<1, Code>(route, key, rows, b, codes);
    case 2: return sweep_by_cut_codes<2, Code>(route, key, rows, b, codes);
    case 3: return sweep_by_cut_codes<3, Code>(route, key, rows, b, codes);
    case 4: return sweep_by_cut_codes<4, Code>(route, key, rows, b, codes);
    case 5: return sweep_by_cut_codes<5, Code>(route, key, rows, b, codes);
    case 6: return sweep_by_cut_codes<6, Code>(route, key, rows, b, codes);
    default: return sweep_by_cut_codes<7, Code>(route, key, rows, b, codes);
  }
}

// A bin route over the block's codes: compared where the route has cut
// codes (the only form of 2-byte codes), else by the table (1-byte codes).
Swept sweep_by_bins(const CodeRoute& route, std::int32_t key, std::int32_t rows,
                    const BlockRows& b, BinCodes codes) {
  const std::uint8_t* data = codes.data;
  if (route.compared_cuts == 0) {
    return sweep_by_table(route, key, rows, b, [data](std::int32_t r) { return data[r]; });
  }
  return codes.bytes == 2 ? sweep_by_compared<std::uint16_t>(route, key, rows, b, data)
                          : sweep_by_compared<std::uint8_t>(route, key, rows, b, data);
}

// After a sweep: the rows it left undecided by value, or waiting for the
// surrogate rules when their value is missing; and every row routed
// counted. Rows with a weight or a target are counted in row order (the
// order of the value route, so that the sums get the same bits). Counts of
// an unweighted class target are sums of ones below 2^53, exact in any
// order: one addition per child and block gives the bits of one per row.
void finish_swept_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                       bool waits, std::int32_t rows, const BlockRows& b, const CodeRoute& route,
                       const Swept& swept) {
  const std::int32_t input = node->split_input;
  const bool tallied = is_tallied(b);
  // Undecided rows are counted one by one only when the sweep counted the
  // others.
  const bool count_undecided = tallied && swept.counted;
  for (std::int32_t r = 0; swept.undecided && r < rows; ++r) {
    if (b.ids[r] != key || b.branches[r] != kRowNotInNode) continue;
    if (waits && columns.missing(input, r)) continue;
    route_one(node, columns, r, b, !count_undecided);
  }
  if (!tallied) {
    for (std::int32_t r = 0; r < rows; ++r) {
      if (b.branches[r] != kRowNotInNode) count_block_row(b, b.branches[r], r);
    }
    return;
  }
  std::array<std::int64_t, 256> tally{};
  if (swept.counted) {
    for (std::uint32_t s = 0; s <= route.compared_cuts; ++s) tally[route.slot_branches[s]] += swept.slot_rows[s];
  } else {
    count_branches(b.branches, rows, node->child_count, tally);
  }
  for (std::uint32_t c = 0; c < node->child_count; ++c) {
    if (tally[c] != 0) b.table[c * b.cells + b.chain] += static_cast<double>(tally[c]);
  }
}

// One row of the node: by decide(r, id, branch), or by value where its
// code does not decide; with `waits` a row whose split value is missing
// waits for the surrogate rules. Counted here unless `tallied`.
template <typename Decide>
inline void route_decided(const TreeNode* node, const RowColumns& columns, bool waits,
                          bool tallied, std::int32_t r, const BlockRows& b, Decide& decide) {
  std::int32_t id = 0;
  std::uint8_t branch = 0;
  if (decide(r, id, branch)) [[likely]] {
    b.ids[r] = id;
    b.branches[r] = branch;
    if (!tallied && branch != kRowNotInNode) count_block_row(b, branch, r);
  } else if (waits && columns.missing(node->split_input, r)) {
    b.branches[r] = kRowNotInNode;
  } else {
    route_one(node, columns, r, b, tallied);
  }
}

// The rows of the node by their codes, one by one after marking them: for
// a block where the node has few rows, whose other rows' node ids are
// then left untouched (a sweep rewrites every id). decide(r, id, branch)
// gives a row's child by its code, or false for a code that does not
// decide (such rows go by value).
template <typename Decide>
void route_marked(const TreeNode* node, std::int32_t key, const RowColumns& columns, bool waits,
                  std::int32_t rows, const BlockRows& b, Decide decide) {
  const bool tallied = is_tallied(b);
  route_node_rows(key, rows, node->child_count, tallied, b, [&](std::int32_t r) {
    route_decided(node, columns, waits, tallied, r, b, decide);
  });
}

// The listed rows of the node (rows of one block, ascending), one by one:
// decide(r, id, branch) gives a row's child by its code, or false where the
// code does not decide (such rows go by value). Counted as route_node_rows
// counts.
template <typename Decide>
void route_listed(const TreeNode* node, const RowColumns& columns, bool waits,
                  std::span<const std::int32_t> rows, const BlockRows& b, Decide decide) {
  const bool tallied = is_tallied(b);
  // Fixed-point sums are counted after the routing, in runs.
  const bool counted_later = tallied || b.fixed != nullptr;
  for (const std::int32_t r : rows) route_decided(node, columns, waits, counted_later, r, b, decide);
  if (b.fixed != nullptr) {
    count_fixed_rows(b, rows);
    return;
  }
  if (!tallied) return;
  std::array<std::int64_t, 256> tally{};
  for (const std::int32_t r : rows) ++tally[b.branches[r]];
  for (std::uint32_t c = 0; c < node->child_count; ++c) {
    if (tally[c] != 0) b.table[c * b.cells + b.chain] += static_cast<double>(tally[c]);
  }
}

// The decision by the route's table over 1-byte codes.
template <typename CodeOf>
auto by_code_table(const CodeRoute& route, CodeOf code_of) {
  return [&route, code_of](std::int32_t r, std::int32_t& id, std::uint8_t& branch) {
    const std::uint8_t code = code_of(r);
    id = route.ids[code];
    branch = route.branches[code];
    return route.decided[code] != 0;
  };
}

// The decision by the compared cut codes (codes of a route without its
// table): the slot is the number of cut codes at or below the code; codes
// from the missing code up go by value.
template <typename Code>
auto by_cut_codes(const CodeRoute& route, const std::uint8_t* codes) {
  return [&route, codes](std::int32_t r, std::int32_t& id, std::uint8_t& branch) {
    const std::int32_t code = code_at<Code>(codes, r);
    std::uint32_t slot = 0;
    for (std::uint32_t j = 0; j < route.compared_cuts; ++j) slot += code >= route.cut_codes[j] ? 1u : 0u;
    id = route.slot_ids[slot];
    branch = route.slot_branches[slot];
    return code < route.missing_code;
  };
}

// Whether a block is worth a sweep: at least one row in 16 of its first
// rows is the node's. Either way the rows get the same children; a sweep
// costs the same for every row, the marked route for the node's rows.
bool dense_block(const std::int32_t* ids, std::int32_t rows, std::int32_t key) {
  const std::int32_t sample = std::min(rows, 128);
  std::int32_t in = 0;
  for (std::int32_t r = 0; r < sample; ++r) in += ids[r] == key ? 1 : 0;
  return in * 16 >= sample && in > 0;
}

// The level readers of the code route: a row's level + 1 (0 missing), for
// the column formats of at most 255 levels; false for the others.
template <typename Use>
bool with_level_codes(const PackedColumn& column, Use use) {
  const std::uint8_t* data = column.data;
  switch (column.format) {
    case ColumnFormat::Byte:
      // 255, the missing code, wraps to 0.
      use([data](std::int32_t r) { return static_cast<std::uint8_t>(data[r] + 1); });
      return true;
    case ColumnFormat::Bits1:
      use([data](std::int32_t r) {
        return static_cast<std::uint8_t>(((data[r >> 3] >> (r & 7)) & 1) + 1);
      });
      return true;
    case ColumnFormat::Bits2: {
      const bool has_missing = column.pair_has_missing;
      use([data, has_missing](std::int32_t r) {
        const auto v = static_cast<std::uint8_t>((data[r >> 2] >> (2 * (r & 3))) & 3);
        return static_cast<std::uint8_t>(v == 3 && has_missing ? 0 : v + 1);
      });
      return true;
    }
    default:
      return false;
  }
}

// The table entry of a code whose rows all go to `child` (null: nowhere).
void take_child(CodeRoute& route, std::size_t code, const TreeNode* child) {
  route.ids[code] = child != nullptr ? child->registry_index : kNoChildNodeId;
  route.branches[code] = child != nullptr ? child->child_index : kRowNotInNode;
  route.decided[code] = 1;
}

// The table of a bin route: per code below B - 1 the child of its slot,
// the number of cut codes at or below it; the codes from B - 1 up are not
// decided. The codes never fall as the cuts grow, so a slot's codes are a
// run from one cut code to the next, filled whole: a node of few rows costs
// k + 1 runs, not a search per code. Cut codes out of order (which no
// ascending cut points give) are searched code by code.
void fill_bin_table(const TreeNode* node, std::span<const std::uint32_t> cut_codes, std::uint32_t bins,
                    CodeRoute& route) {
  const auto k = static_cast<std::uint32_t>(cut_codes.size());
  const std::uint32_t values = bins - 1;
  if (!std::is_sorted(cut_codes.begin(), cut_codes.end())) {
    for (std::uint32_t c = 0; c < values; ++c) {
      take_child(route, c, lookup_detail::child_at(node, lookup_detail::slot_of(cut_codes.data(), k, c)));
    }
  } else {
    std::uint32_t from = 0;
    for (std::uint32_t s = 0; s <= k; ++s) {
      const std::uint32_t to = s < k ? std::min(cut_codes[s], values) : values;
      if (to <= from) continue;
      const TreeNode* child = lookup_detail::child_at(node, s);
      std::fill(route.ids.begin() + from, route.ids.begin() + to,
                child != nullptr ? child->registry_index : kNoChildNodeId);
      std::fill(route.branches.begin() + from, route.branches.begin() + to,
                child != nullptr ? child->child_index : kRowNotInNode);
      from = to;
    }
    std::fill(route.decided.begin(), route.decided.begin() + values, std::uint8_t{1});
  }
  std::fill(route.decided.begin() + values, route.decided.end(), std::uint8_t{0});
}

// An interval split whose every cut point is the lowest value of its bin:
// per bin code below B - 1 the child of the cut codes' slot. The slot is
// found by the value route's own search over the cut codes in place of the
// cut points: each comparison (cut at or below the value) has the same
// outcome, so the slot is the same. At most kMaxCompared ascending cuts
// take the compared form, which codes of either width go by; more, where
// the value codes all fit a byte (B up to 257), the table, which 1-byte
// codes go by; others are routed by value.
bool plan_bin_route(const TreeNode* node, const ModelContext* model, CodeRoute& route) {
  const std::int32_t input = node->split_input;
  const auto bins = static_cast<std::uint32_t>(model->params.bins);
  const std::int32_t width = model->params.bins < 2 ? 0 : bin_width_for(bins);
  if ((width != 1 && width != 2) || model->input_storage[input] != STORAGE_DOUBLE ||
      !input_is_binned(model, input)) {
    return false;
  }
  const bool table = bins <= 257;
  const auto k = static_cast<std::uint32_t>(node->value_count);
  if (node->value_count < 1 || k > 255 || node->split_values == nullptr) return false;
  if (!table && k > CodeRoute::kMaxCompared) return false;
  const double m = model->input_stats[4 * static_cast<std::size_t>(input)];
  const double M = model->input_stats[4 * static_cast<std::size_t>(input) + 1];
  const auto* cuts = static_cast<const double*>(node->split_values);
  std::array<std::uint32_t, 255> cut_codes;  // the first k are read
  for (std::uint32_t j = 0; j < k; ++j) {
    // The codes never fall as the value grows, so a cut is its bin's lowest
    // value when the double below it has a lower code. Code 0 cannot hold a
    // cut (values below m share it), nor the missing code B - 1.
    const double cut = cuts[j];
    const std::uint32_t code = bin_code(cut, m, M, bins);
    if (code < 1 || code > bins - 2) return false;
    if (bin_code(std::nextafter(cut, -HUGE_VAL), m, M, bins) >= code) return false;
    cut_codes[j] = code;
  }
  // With few ascending cut codes the slot is the number of them at or
  // below the code, as the table has it.
  bool ascending = k <= CodeRoute::kMaxCompared;
  for (std::uint32_t j = 1; ascending && j < k; ++j) ascending = cut_codes[j - 1] < cut_codes[j];
  if (!table && !ascending) return false;
  // A route with the compared form takes no table: a slot's few cut codes
  // decide as its table would, and the table's 256 entries per split cost
  // more than the rows of a deep tree's nodes.
  route.table = table && !ascending;
  route.compared_cuts = ascending ? static_cast<std::uint8_t>(k) : 0;
  route.missing_code = static_cast<std::uint16_t>(bins - 1);
  for (std::uint32_t s = 0; ascending && s <= k; ++s) {
    const TreeNode* child = lookup_detail::child_at(node, s);
    if (s < k) route.cut_codes[s] = static_cast<std::uint16_t>(cut_codes[s]);
    route.slot_ids[s] = child != nullptr ? child->registry_index : kNoChildNodeId;
    route.slot_branches[s] = child != nullptr ? child->child_index : kRowNotInNode;
  }
  if (!route.table) return true;
  fill_bin_table(node, std::span<const std::uint32_t>(cut_codes.data(), k), bins, route);
  return true;
}

// A class split: per level + 1 the child the value route gives the level.
void plan_level_route(const TreeNode* node, bool waits, CodeRoute& route) {
  for (std::size_t code = 0; code < route.decided.size(); ++code) {
    const auto level = static_cast<std::int32_t>(code) - 1;
    const TreeNode* child = node->split_kind == SPLIT_ORDINAL
                                ? child_for_ordinal(node, level + 1, -1)
                                : child_for_nominal(node, level, -1);
    take_child(route, code, child);
  }
  if (waits) route.decided[0] = 0;
}

}  // namespace

void plan_code_route(const TreeNode* node, const ModelContext* model, bool waits,
                     CodeRoute& route) {
  route.source = CodeRoute::Source::None;
  route.table = false;
  route.compared_cuts = 0;
  if (node == nullptr || node->is_leaf != 0 || node->children == nullptr ||
      node->child_count < 1) {
    return;
  }
  const std::int32_t input = node->split_input;
  if (input < 0 || input >= model->params.input_count) return;
  switch (node->split_kind) {
    case SPLIT_INTERVAL:
      if (plan_bin_route(node, model, route)) route.source = CodeRoute::Source::Bins;
      return;
    case SPLIT_ORDINAL:
    case SPLIT_NOMINAL:
      if (model->input_storage[input] == STORAGE_DOUBLE) return;
      plan_level_route(node, waits, route);
      route.table = true;
      route.source = CodeRoute::Source::Levels;
      return;
    default:
      return;
  }
}

BinCodes block_bin_codes(const RowBlock* block, std::int32_t column) {
  if ((block->bin_width != 1 && block->bin_width != 2) || block->bin_columns == nullptr || column < 0 ||
      column >= block->column_count || block->bin_columns[column] == nullptr) {
    return {};
  }
  return {block->bin_columns[column], static_cast<std::uint8_t>(block->bin_width)};
}

void route_block_rows(const TreeNode* node, std::int32_t key, const RowColumns& columns,
                      bool waits, std::int32_t rows, const BlockRows& b, const CodeRoute* route,
                      BinCodes bin_codes) {
  const std::int32_t input = node->split_input;
  const bool known = input >= 0 && static_cast<std::size_t>(input) < columns.inputs.size();
  if (route != nullptr && known) {
    const bool dense = dense_block(b.ids, rows, key);
    // 1-byte codes go by the table or the compared form, 2-byte codes only
    // by the compared form; without the form they need, by value.
    const bool by_table = bin_codes.bytes == 1 && route->table;
    const bool compared = route->compared_cuts > 0;
    const std::uint8_t* codes = bin_codes.data;
    if (route->source == CodeRoute::Source::Bins && codes != nullptr &&
        (by_table || ((bin_codes.bytes == 1 || bin_codes.bytes == 2) && compared))) {
      if (dense) {
        const Swept swept = sweep_by_bins(*route, key, rows, b, bin_codes);
        finish_swept_rows(node, key, columns, waits, rows, b, *route, swept);
      } else if (by_table) {
        route_marked(node, key, columns, waits, rows, b,
                     by_code_table(*route, [codes](std::int32_t r) { return codes[r]; }));
      } else if (bin_codes.bytes == 2) {
        route_marked(node, key, columns, waits, rows, b, by_cut_codes<std::uint16_t>(*route, codes));
      } else {
        route_marked(node, key, columns, waits, rows, b, by_cut_codes<std::uint8_t>(*route, codes));
      }
      return;
    }
    if (route->source == CodeRoute::Source::Levels &&
        with_level_codes(columns.inputs[static_cast<std::size_t>(input)], [&](auto code_of) {
          if (dense) {
            const Swept swept = sweep_by_table(*route, key, rows, b, code_of);
            finish_swept_rows(node, key, columns, waits, rows, b, *route, swept);
          } else {
            route_marked(node, key, columns, waits, rows, b, by_code_table(*route, code_of));
          }
        })) {
      return;
    }
  }
  if (known && node->split_kind == SPLIT_INTERVAL && node->value_count > 0 &&
      node->value_count < 256 &&
      node->split_values != nullptr && node->children != nullptr &&
      columns.inputs[static_cast<std::size_t>(input)].format == ColumnFormat::Double) {
    route_by_cuts(node, key, columns, columns.inputs[static_cast<std::size_t>(input)], waits, rows, b);
    return;
  }
  const bool tallied = is_tallied(b);
  route_node_rows(key, rows, node->child_count, tallied, b, [&](std::int32_t r) {
    if (waits && columns.missing(input, r)) {
      b.branches[r] = kRowNotInNode;
      return;
    }
    route_one(node, columns, r, b, tallied);
  });
}

void route_listed_rows(const TreeNode* node, const RowColumns& columns, bool waits,
                       std::span<const std::int32_t> rows, const BlockRows& b,
                       const CodeRoute* route, BinCodes bin_codes) {
  const std::int32_t input = node->split_input;
  const bool known = input >= 0 && static_cast<std::size_t>(input) < columns.inputs.size();
  const auto by_value = [&](std::int32_t, std::int32_t&, std::uint8_t&) { return false; };
  if (route != nullptr && known) {
    const std::uint8_t* codes = bin_codes.data;
    if (route->source == CodeRoute::Source::Bins && codes != nullptr) {
      if (bin_codes.bytes == 1 && route->table) {
        route_listed(node, columns, waits, rows, b,
                     by_code_table(*route, [codes](std::int32_t r) { return codes[r]; }));
        return;
      }
      if (route->compared_cuts > 0 && (bin_codes.bytes == 1 || bin_codes.bytes == 2)) {
        if (bin_codes.bytes == 2) {
          route_listed(node, columns, waits, rows, b, by_cut_codes<std::uint16_t>(*route, codes));
        } else {
          route_listed(node, columns, waits, rows, b, by_cut_codes<std::uint8_t>(*route, codes));
        }
        return;
      }
    }
    if (route->source == CodeRoute::Source::Levels &&
        with_level_codes(columns.inputs[static_cast<std::size_t>(input)], [&](auto code_of) {
          route_listed(node, columns, waits, rows, b, by_code_table(*route, code_of));
        })) {
      return;
    }
  }
  if (known && node->split_kind == SPLIT_INTERVAL && node->value_count > 0 &&
      node->value_count < 256 && node->split_values != nullptr && node->children != nullptr &&
      columns.inputs[static_cast<std::size_t>(input)].format == ColumnFormat::Double) {
    const PackedColumn& column = columns.inputs[static_cast<std::size_t>(input)];
    const SlotChildren slots(node);
    const auto* cuts = static_cast<const double*>(node->split_values);
    const auto k = static_cast<std::uint32_t>(node->value_count);
    route_listed(node, columns, waits, rows, b,
                 [&](std::int32_t r, std::int32_t& id, std::uint8_t& branch) {
                   const double x = column.number_at(r);
                   if (!(x == x)) [[unlikely]] return false;
                   const std::uint32_t s = lookup_detail::slot_of(cuts, k, x);
                   id = slots.ids[s];
                   branch = slots.branches[s];
                   return true;
                 });
    return;
  }
  route_listed(node, columns, waits, rows, b, by_value);
}

void count_fixed_row(const BlockRows& b, std::int64_t c, std::int32_t r) {
  add_fixed_child_row(b, c, b.weights != nullptr ? b.weights[r] : 1.0,
                      b.targets != nullptr ? b.targets[r] : 0.0);
}

}  // namespace gx
