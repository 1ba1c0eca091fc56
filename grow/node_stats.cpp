#include "grow/node_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "frame/util/expect.h"
#include "grow/block_pieces.h"
#include "grow/grid_exchange.h"
#include "grow/node_kernels.h"
#include "grow/node_rows.h"
#include "tree/ranked.h"
#include "tree/store.h"

namespace gx {
namespace {

// Rows whose branch bytes are looked at together; the active-row list of a
// chunk lives on the stack.
constexpr std::int64_t kChunkRows = 2048;

bool interval_target(const ModelContext* model) { return model->target_level_count < 0; }

// How a call reads its pass record: as the caller gave it, or as the
// workers that count the rows they route read it (a split-search pass whose
// search merges the tables).
enum class PassReading : std::uint8_t { as_given, counted_as_routed };

struct GatherKernel;

// What every step of one call shares: the model, the caller's pass record
// (never changed) and what the call makes of it: only listed rows of a
// split-search pass may leave a child out or be left to the search, the
// search merges in split-search mode only, and counts only where it merges.
struct PassArgs {
  ModelContext* model;
  const NodeStatsPass& pass;
  PassReading reading;
  // The kernel that adds the rows of a run into the cells, chosen once a
  // pass (gather_kernel).
  const GatherKernel* kernel;

  NodeStatsMode mode() const {
    return reading == PassReading::counted_as_routed ? NodeStatsMode::split_search : pass.mode;
  }
  bool split_search() const { return mode() == NodeStatsMode::split_search; }
  bool search_merges() const {
    return split_search() && (reading == PassReading::counted_as_routed || pass.search_merges);
  }
  bool listed() const { return !pass.row_keys.empty(); }
  // The child of the slot whose rows this call leaves out (n the node's
  // branches), or none.
  DerivedChild derived(std::int32_t slot, std::int64_t n) const {
    if (!split_search() || !listed() || pass.derived.empty()) return {};
    return pass.derived[slot].within(n);
  }
  // Whether the split search counts the slot's rows itself.
  bool by_search(std::int32_t slot) const {
    return split_search() && listed() && search_merges() && !pass.by_search.empty() &&
           pass.by_search[slot] != 0;
  }
};

// The owner's listed rows of the slot, when the call and the owner have lists.
const NodeRowLists* lists_of(const PassArgs& a, const WorkerRecord* owner) {
  return a.listed() ? owner->node_rows : nullptr;
}

std::span<const std::uint32_t> slot_entries(const PassArgs& a, const NodeRowLists& lists,
                                            std::int32_t slot) {
  return node_row_entries(lists, slot_tree(a.model, slot), a.pass.row_keys[slot]);
}

std::int32_t slot_done(const PassArgs& a, std::int32_t slot) {
  return !a.pass.slot_done.empty() ? a.pass.slot_done[slot] : 0;
}

SlotUse use_of(const PassArgs& a, std::int32_t slot) {
  const NodeStatsPass& pass = a.pass;
  SlotUse use = slot_use(a.model, !pass.slot_nodes.empty() ? pass.slot_nodes[slot] : nullptr,
                         slot_done(a, slot), a.mode());
  use.by_search = use.table_built && a.by_search(slot);
  return use;
}

// Whether this call counts the slot's rows into the workers' tables.
bool counted_here(const SlotUse& use) { return use.table_built && !use.by_search; }

// The layout of a slot's table in use.
NodeTableLayout layout_of(const PassArgs& a, std::int32_t slot, const SlotUse& use) {
  return node_table_layout(a.model, a.pass.slot_level_rows[slot], use.branches);
}

// Numbers of a slot's table in use: S x C x n.
std::int64_t table_size(const PassArgs& a, std::int32_t slot, const SlotUse& use) {
  return layout_of(a, slot, use).size();
}

// ---- how one input's codes are read in one block ----

enum class CodeSource : std::uint8_t {
  Int32,
  Int32Mapped,
  Uint16,
  Uint16Mapped,
  Byte,
  ByteMapped,
  Bit1,
  Bit2,
  Bit2Mapped,
  Bin8,
  Bin16,
  Bin32,
  Computed,
  ComputedMissing,
  Unreadable,
};

struct InputSource {
  CodeSource kind;
  const std::uint8_t* data;
  std::uint32_t last;  // L - 1
  BinScale scale;
};

InputSource level_source(const RowBlock* block, std::int32_t column, std::uint32_t code,
                         std::uint32_t last) {
  InputSource s{CodeSource::Unreadable, block->column_starts[column], last, {}};
  const bool with_missing = block->missing_kind != BLOCK_WITHOUT_MISSING;
  switch (column_format(code, block->missing_kind)) {
    case ColumnFormat::Int32: s.kind = with_missing ? CodeSource::Int32Mapped : CodeSource::Int32; break;
    case ColumnFormat::Uint16:
      s.kind = with_missing ? CodeSource::Uint16Mapped : CodeSource::Uint16;
      break;
    case ColumnFormat::Byte: s.kind = with_missing ? CodeSource::ByteMapped : CodeSource::Byte; break;
    case ColumnFormat::Bits1: s.kind = CodeSource::Bit1; break;
    case ColumnFormat::Bits2: s.kind = with_missing ? CodeSource::Bit2Mapped : CodeSource::Bit2; break;
    case ColumnFormat::Double:
    case ColumnFormat::Invalid: break;
  }
  return s;
}

InputSource interval_source(const ModelContext* model, const RowBlock* block,
                            std::int32_t column, std::int32_t input, std::int64_t bins) {
  const bool with_missing = block->missing_kind != BLOCK_WITHOUT_MISSING;
  const std::uint8_t* bin_column =
      block->bin_width != 0 && block->bin_columns != nullptr ? block->bin_columns[column] : nullptr;
  if (bin_column != nullptr) {
    switch (block->bin_width) {
      case 1: return {CodeSource::Bin8, bin_column, 0, {}};
      case 2: return {CodeSource::Bin16, bin_column, 0, {}};
      case 3: return {CodeSource::Bin32, bin_column, 0, {}};
      default: break;
    }
  }
  const double* stats = model->input_stats != nullptr ? model->input_stats + 4 * input : nullptr;
  const double lo = stats != nullptr ? stats[0] : 0.0;
  const double hi = stats != nullptr ? stats[1] : 0.0;
  return {with_missing ? CodeSource::ComputedMissing : CodeSource::Computed,
          block->column_starts[column], 0, bin_scale(lo, hi, bins)};
}

// ---- the code readers ----

// Calls f with the reader of the input's codes, once per input and run
// of rows; nothing for an unreadable column.
template <typename F>
void with_codes(const InputSource& s, F&& f) {
  using namespace node_codes;
  switch (s.kind) {
    case CodeSource::Int32: f(Int32Codes<false>{s.data, s.last}); break;
    case CodeSource::Int32Mapped: f(Int32Codes<true>{s.data, s.last}); break;
    case CodeSource::Uint16: f(Uint16Codes<false>{s.data, s.last}); break;
    case CodeSource::Uint16Mapped: f(Uint16Codes<true>{s.data, s.last}); break;
    case CodeSource::Byte: f(ByteCodes<false>{s.data, s.last}); break;
    case CodeSource::ByteMapped: f(ByteCodes<true>{s.data, s.last}); break;
    case CodeSource::Bit1: f(Bit1Codes{s.data, s.last}); break;
    case CodeSource::Bit2: f(Bit2Codes<false>{s.data, s.last}); break;
    case CodeSource::Bit2Mapped: f(Bit2Codes<true>{s.data, s.last}); break;
    case CodeSource::Bin8: f(BinCodes<std::uint8_t>{s.data}); break;
    case CodeSource::Bin16: f(BinCodes<std::uint16_t>{s.data}); break;
    case CodeSource::Bin32: f(BinCodes<std::int32_t>{s.data}); break;
    case CodeSource::Computed: f(ComputedBins<false>{s.data, s.scale}); break;
    case CodeSource::ComputedMissing: f(ComputedBins<true>{s.data, s.scale}); break;
    case CodeSource::Unreadable: break;
  }
}

// A reader of codes whose values go through a map: the level row of the
// table a code's rows land in.
template <typename Codes>
struct MappedCodes {
  Codes codes;
  const std::int32_t* rows;
  std::uint32_t operator()(std::int64_t r) const { return static_cast<std::uint32_t>(rows[codes(r)]); }
};

// Calls f with the reader of the input's codes, through `map` when there is
// one (rows added only: nothing is taken out of a mapped table).
template <typename F>
void with_row_codes(const InputSource& s, const std::int32_t* map, F&& f) {
  if (map == nullptr) {
    with_codes(s, f);
    return;
  }
  with_codes(s, [&](auto codes) { f(MappedCodes<decltype(codes)>{codes, map}); });
}

// The rows of [r0, r1) whose branch byte is not kRowNotInNode, in order,
// into `active`; returns their count. Eight bytes of rows outside the node
// are passed over at once: deep in a tree most rows of a block are.
std::int64_t list_active_rows(const std::uint8_t* branches, std::int64_t r0, std::int64_t r1,
                              std::int32_t* active) {
  static_assert(kRowNotInNode == 0xff);
  std::int64_t count = 0;
  std::int64_t r = r0;
  while (r < r1) {
    if (r + 8 <= r1) {
      std::uint64_t eight;
      std::memcpy(&eight, branches + r, sizeof eight);
      if (eight == ~std::uint64_t{0}) {
        r += 8;
        continue;
      }
    }
    const std::int64_t end = std::min(r1, r + 8);
    for (; r < end; ++r) {
      active[count] = static_cast<std::int32_t>(r);
      count += branches[r] != kRowNotInNode ? 1 : 0;
    }
  }
  return count;
}

// ---- where the rows of a call land ----

// A range of input positions.
struct PositionRange {
  std::int64_t first;
  std::int64_t end;
};

// A range of chains [first, end) of a worker's rows.
struct ChainRange {
  std::int64_t first;
  std::int64_t end;
  bool holds(std::int64_t k) const { return k >= first && k < end; }
};

// Where the rows of a call land: a slot's node table of one worker (every
// input position), or the table of a run of input positions alone that the
// split search counts itself, laid out as a node table of those positions.
struct CellTarget {
  double* table;
  FixedCell* fixed;  // the fixed-point form, where the model's sums are exact
  NodeTableLayout layout;
  std::int64_t M0;   // the level rows before its first position
  // Null, or the marks of the positions' codes (OccupiedCodes, level rows
  // counted from M0, positions from `first`): the call marks the codes its
  // rows have (whatever their branch), and adds nothing.
  const OccupiedCodes* occupied;
  // Where the positions' codes are mapped to level rows of their own
  // (PositionTable.places), the positions' first, else null.
  const PositionPlaces* places = nullptr;
  std::int64_t first = 0;
};

// Where position p's cells lie in the target: its level rows M and L, and
// the map of its codes to them (null: a code is its level row).
struct Placement {
  std::int64_t M;
  std::int64_t L;
  const std::int32_t* map;
};

Placement place(const CellTarget& to, std::int64_t p, std::int64_t M, std::int64_t L) {
  if (to.places == nullptr) return {M - to.M0, L, nullptr};
  const auto i = static_cast<std::size_t>(p - to.first);
  return {to.places->before[i], to.places->level_rows[i], to.places->maps[i]};
}

// A worker's table of the slot, for a node of n branches.
CellTarget worker_target(const PassArgs& a, const WorkerRecord* into, std::int32_t slot, std::int64_t n) {
  return {into->node_tables != nullptr ? into->node_tables[slot] : nullptr,
          into->fixed_tables != nullptr ? into->fixed_tables[slot] : nullptr,
          node_table_layout(a.model, a.pass.slot_level_rows[slot], n), 0, nullptr};
}

// One slot of a call: where its rows land and which of them, the same for
// every run of its rows.
struct SlotGather {
  const PassArgs* args;
  std::int32_t slot;
  CellTarget to;
  PositionRange positions;
  ChainRange chains;
  // The child whose rows are left out: the rows that reached no child are
  // taken out of its cells instead (none outside split-search passes of
  // listed rows).
  DerivedChild derived;
  // The worker whose table `to` is, or null (a table of the search alone).
  const WorkerRecord* into;
};

// The slot's rows of owner `into`'s chains, at the positions of the range,
// into that worker's table.
SlotGather worker_gather(const PassArgs& a, std::int32_t slot, const SlotUse& use,
                         const WorkerRecord* into, PositionRange positions, ChainRange chains) {
  return {&a, slot, worker_target(a, into, slot, use.branches), positions, chains,
          a.derived(slot, use.branches), into};
}

// A run of a block's rows of one slot, every one a row of the node: its
// chain k is the plane of a class target's table the rows land in.
template <typename Rows>
struct RowRun {
  const RowBlock* block;
  std::int64_t chain;
  Rows rows;
};

// Calls visit(p, M(p), L, source) for each input position p of the slot's
// range whose input is read in this block (set-aside and unusable inputs
// are passed over, M still counting their level rows).
template <typename Visit>
void for_each_input_source(const SlotGather& g, const RowBlock* block, Visit visit) {
  const ModelContext* model = g.args->model;
  const std::int32_t first_input_column = interval_target(model) ? 1 : 0;
  const std::int64_t positions = std::min(slot_positions(model), g.positions.end);
  std::int64_t before = 0;  // M(p)
  for (std::int64_t p = 0; p < positions; ++p) {
    const std::int32_t input = input_at_position(model, g.slot, p);
    const std::int64_t L = input_level_rows(model, input);
    const std::int64_t M = before;
    before += L;
    if (p < g.positions.first) continue;
    if (model->input_unusable != nullptr && model->input_unusable[input] != 0) continue;
    if (L < 1) continue;
    const std::int32_t column = input + first_input_column;
    const std::uint32_t code = model->input_storage[input];
    visit(p, M, L,
          code == STORAGE_DOUBLE
              ? interval_source(model, block, column, input, L)
              : level_source(block, column, code, static_cast<std::uint32_t>(L - 1)));
  }
  const std::span<const std::int64_t> totals = g.args->pass.slot_level_rows;
  GX_EXPECT(g.positions.end < slot_positions(model) || totals.empty() || before == totals[g.slot]);
}

// What a block's rows bring to a slot's table: the slot's tree's branch
// bytes and weights (null: every row weighs 1), and the interval target's
// values.
struct SlotRows {
  const std::uint8_t* branches;
  const double* weights;
  const double* targets;
};

SlotRows slot_rows(const SlotGather& g, const RowBlock* block) {
  const std::int32_t tree = slot_tree(g.args->model, g.slot);
  return {block->branches[tree], slot_weights(block, tree),
          interval_target(g.args->model) ? reinterpret_cast<const double*>(block->column_starts[0])
                                         : nullptr};
}

// ---- the gathering kernels ----
//
// The sums a pass makes are one of a few forms, known once the pass begins:
// the kernel of that form is chosen then (gather_kernel), a template
// instance per form and kind of row run, and called once per run of rows.

// The form of the sums the rows of a pass go into.
enum class CellSums : std::uint8_t {
  marks,                  // none: the codes the rows have are marked
  counts,                 // class target: a row's weight in its level's cell
  moments,                // interval target: a row's four moments
  fixed_counts,           // exact sums (fixed point): a row's weight
  fixed_moments,          // exact sums of an interval target, rows weighing one
  fixed_weighed_moments,  // the same with the weight lane
};

constexpr bool fixed_point(CellSums sums) {
  return sums == CellSums::fixed_counts || sums == CellSums::fixed_moments ||
         sums == CellSums::fixed_weighed_moments;
}

// The form of a model's sums in a worker's table or the search's own.
CellSums cell_sums(const ModelContext* model) {
  const bool interval = interval_target(model);
  if (model->fixed_scale.exact == 0) return interval ? CellSums::moments : CellSums::counts;
  if (!interval) return CellSums::fixed_counts;
  return model->fixed_scale.rows_weigh_one == 0 ? CellSums::fixed_weighed_moments : CellSums::fixed_moments;
}

// What a kernel does with a row: adds it into its branch's cells, or
// takes it back out of the derived child's cells (rows that count 1 or
// whose sums are exact, whose branch byte names no child).
enum class CellStep : std::uint8_t { Add, TakeOut };

// The first number of the cells a kernel gets for position p of plane k
// (M and L where the target places it): the position's, or where rows are
// taken out, those of the derived child alone.
template <CellStep Step>
std::int64_t kernel_start(const SlotGather& g, std::int64_t k, const Placement& where) {
  if constexpr (Step == CellStep::TakeOut) {
    return g.to.layout.branch_start(k, where.M, g.derived.index(), where.L);
  } else {
    return g.to.layout.position_start(k, where.M);
  }
}

// The codes the rows have at a position whose bits (and list of codes)
// start at `at`: a code's first row sets its bit and lists it.
template <typename Rows>
void mark_occupied(const InputSource& source, Rows rows, const OccupiedCodes& marks, std::int64_t at,
                   std::int64_t& listed) {
  with_codes(source, [&](auto codes) {
    rows.for_each([&](std::int64_t r) {
      const auto code = static_cast<std::int64_t>(codes(r));
      const std::int64_t bit = at + code;
      const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
      if ((marks.bits[bit >> 6] & mask) != 0) return;
      marks.bits[bit >> 6] |= mask;
      marks.codes[at + listed++] = static_cast<std::int32_t>(code);
    });
  });
}

template <typename Rows>
void mark_run(const SlotGather& g, const RowRun<Rows>& run) {
  const CellTarget& to = g.to;
  for_each_input_source(g, run.block, [&](std::int64_t p, std::int64_t M, std::int64_t, const InputSource& source) {
    mark_occupied(source, run.rows, *to.occupied, M - to.M0, to.occupied->counts[p - to.first]);
  });
}

// The rows of a run into the doubles of the table, every input of the
// slot's range: a class target's counts or an interval target's moments,
// weighed or not. Only rows that count 1 are taken out.
template <bool Interval, bool Weighted, CellStep Step, typename Rows>
void add_plain_run(const SlotGather& g, const RowRun<Rows>& run, const SlotRows& v) {
  if constexpr (Step == CellStep::TakeOut && (Interval || Weighted)) {
    return;
  } else {
    for_each_input_source(g, run.block, [&](std::int64_t p, std::int64_t M, std::int64_t L,
                                            const InputSource& source) {
      const Placement where = place(g.to, p, M, L);
      double* cells = g.to.table + kernel_start<Step>(g, run.chain, where);
      const auto kernel = [&](auto codes) {
        if constexpr (Step == CellStep::TakeOut) {
          take_out_count_cells(codes, cells, run.rows);
        } else if constexpr (Interval) {
          add_moment_cells<Weighted>(v.branches, codes, v.weights, v.targets, where.L, cells, run.rows);
        } else {
          add_count_cells<Weighted>(v.branches, codes, v.weights, where.L, cells, run.rows);
        }
      };
      if constexpr (Step == CellStep::TakeOut) {
        GX_EXPECT(where.map == nullptr);
        with_codes(source, kernel);
      } else {
        with_row_codes(source, where.map, kernel);
      }
    });
  }
}

template <CellSums Sums, CellStep Step, typename Rows>
void plain_run(const SlotGather& g, const RowRun<Rows>& run) {
  constexpr bool interval = Sums == CellSums::moments;
  const SlotRows v = slot_rows(g, run.block);
  if (v.weights != nullptr) {
    add_plain_run<interval, true, Step>(g, run, v);
  } else {
    add_plain_run<interval, false, Step>(g, run, v);
  }
}

// Rows whose fixed-point values are worked out together, once for every
// input (on the stack: 48 bytes a row).
constexpr std::int64_t kFixedRunRows = kFixedKernelRows;

// The rows of a run into the worker's fixed-point table (a model whose
// sums are exact): each part of the run's values once, then every input.
template <CellSums Sums, CellStep Step, typename Rows>
void fixed_run(const SlotGather& g, const RowRun<Rows>& run) {
  constexpr bool moments = Sums != CellSums::fixed_counts;
  constexpr bool weight_lane = Sums == CellSums::fixed_weighed_moments;
  using Value = std::conditional_t<moments, FixedMoments, FixedWord>;
  const FixedScale& scale = g.args->model->fixed_scale;
  const SlotRows v = slot_rows(g, run.block);
  GX_EXPECT(g.to.fixed != nullptr);
  Value values[kFixedRunRows];
  for (std::int64_t at = 0; at < run.rows.size(); at += kFixedRunRows) {
    const Rows part = run.rows.part(at, kFixedRunRows);
    part.for_each_indexed([&](std::int64_t i, std::int64_t r) {
      const double w = v.weights != nullptr ? v.weights[r] : 1.0;
      if constexpr (moments) {
        values[i] = fixed_moments(scale, w, v.targets[r]);
      } else {
        values[i] = fixed_weight(scale, w);
      }
    });
    for_each_input_source(g, run.block, [&](std::int64_t p, std::int64_t M, std::int64_t L,
                                            const InputSource& source) {
      const Placement where = place(g.to, p, M, L);
      FixedCell* cells = g.to.fixed + kernel_start<Step>(g, run.chain, where);
      GX_EXPECT(where.map == nullptr || Step == CellStep::Add);
      with_row_codes(source, where.map, [&](auto codes) {
        if constexpr (Step == CellStep::TakeOut && moments) {
          take_out_fixed_moment_cells<weight_lane>(codes, values, cells, part);
        } else if constexpr (Step == CellStep::TakeOut) {
          take_out_fixed_count_cells(codes, values, cells, part);
        } else if constexpr (moments) {
          add_fixed_moment_cells<weight_lane>(v.branches, codes, values, where.L, cells, part);
        } else {
          add_fixed_count_cells(v.branches, codes, values, where.L, cells, part);
        }
      });
    });
  }
}

// The kernel of one form of the sums for one kind of row run.
template <CellSums Sums, CellStep Step, typename Rows>
void gather_run(const SlotGather& g, const RowRun<Rows>& run) {
  if constexpr (Sums == CellSums::marks) {
    mark_run(g, run);
  } else if constexpr (fixed_point(Sums)) {
    fixed_run<Sums, Step>(g, run);
  } else {
    plain_run<Sums, Step>(g, run);
  }
}

// The gathering kernel of a pass: per kind of row run the instance of the
// pass's form of the sums.
struct GatherKernel {
  void (*add_dense)(const SlotGather&, const RowRun<DenseRows>&);
  void (*add_listed)(const SlotGather&, const RowRun<ListedRows>&);
  // Listed rows that reached no child, out of the derived child's cells.
  void (*take_out)(const SlotGather&, const RowRun<ListedRows>&);
};

template <CellSums Sums>
constexpr GatherKernel kGatherKernel{&gather_run<Sums, CellStep::Add, DenseRows>,
                                     &gather_run<Sums, CellStep::Add, ListedRows>,
                                     &gather_run<Sums, CellStep::TakeOut, ListedRows>};

const GatherKernel* gather_kernel(CellSums sums) {
  switch (sums) {
    case CellSums::marks: return &kGatherKernel<CellSums::marks>;
    case CellSums::counts: return &kGatherKernel<CellSums::counts>;
    case CellSums::moments: return &kGatherKernel<CellSums::moments>;
    case CellSums::fixed_counts: return &kGatherKernel<CellSums::fixed_counts>;
    case CellSums::fixed_moments: return &kGatherKernel<CellSums::fixed_moments>;
    case CellSums::fixed_weighed_moments: return &kGatherKernel<CellSums::fixed_weighed_moments>;
  }
  return &kGatherKernel<CellSums::counts>;
}

// The pass as a call reads it, its kernel chosen from the model's sums.
PassArgs pass_args(ModelContext* model, const NodeStatsPass& pass,
                   PassReading reading = PassReading::as_given) {
  return {model, pass, reading, gather_kernel(cell_sums(model))};
}

// ---- gathering a slot's rows ----

// Active rows (branch byte not kRowNotInNode) as the kernels take them: a
// whole run of consecutive rows, else the list.
void gather_active(const SlotGather& g, const RowBlock* block, std::int64_t chain,
                   std::span<const std::int32_t> active) {
  if (active.empty()) return;
  const auto count = static_cast<std::int64_t>(active.size());
  for (const std::int32_t r : active) {
    GX_EXPECT(block->branches[slot_tree(g.args->model, g.slot)][r] < g.to.layout.branches);
  }
  if (active.back() - active.front() == count - 1) {
    g.args->kernel->add_dense(g, {block, chain, DenseRows{active.front(), active.back() + 1}});
  } else {
    g.args->kernel->add_listed(g, {block, chain, ListedRows{active.data(), count}});
  }
}

// One block's rows of one slot, chain k, into the slot's table: the rows of
// the node found by their branch bytes.
void gather_block(const SlotGather& g, const RowBlock* block, std::int64_t chain) {
  const std::uint8_t* branches = block->branches[slot_tree(g.args->model, g.slot)];
  const std::int64_t rows = block->row_count;
  std::int32_t active[kChunkRows];
  for (std::int64_t r0 = 0; r0 < rows; r0 += kChunkRows) {
    const std::int64_t r1 = std::min(rows, r0 + kChunkRows);
    const std::int64_t count = list_active_rows(branches, r0, r1, active);
    gather_active(g, block, chain, {active, static_cast<std::size_t>(count)});
  }
}

// Calls f(first, count, b) for each run of the slot's table that holds
// branch b's cells of one input position (and class).
template <typename F>
void for_each_branch_run(const PassArgs& a, std::int32_t slot, const SlotUse& use, F f) {
  const ModelContext* model = a.model;
  const NodeTableLayout layout = layout_of(a, slot, use);
  for (std::int64_t k = 0; k < layout.planes(); ++k) {
    std::int64_t M = 0;
    for (std::int64_t p = 0; p < slot_positions(model); ++p) {
      const std::int64_t L = input_level_rows(model, input_at_position(model, slot, p));
      for (std::int64_t b = 0; b < layout.branches; ++b) {
        f(layout.branch_start(k, M, b, L), L * layout.entry(), b);
      }
      M += L;
    }
  }
}

// Which fixed-point cells of a slot's table a clearing touches.
enum class BranchCells : std::uint8_t { derived_child, other_children };

// Clears the worker's fixed-point cells of the slot: those of the derived
// child alone, or those of every other child.
void clear_fixed_branches(const PassArgs& a, const WorkerRecord* worker, std::int32_t slot,
                          const SlotUse& use, DerivedChild derived, BranchCells which) {
  FixedCell* table = worker->fixed_tables[slot];
  const bool derived_only = which == BranchCells::derived_child;
  for_each_branch_run(a, slot, use, [&](std::int64_t first, std::int64_t count, std::int64_t b) {
    if (derived.is(b) == derived_only) std::memset(static_cast<void*>(table + first), 0, count * sizeof(FixedCell));
  });
}

// Before the first rows taken out of the derived child's fixed-point cells
// of a worker's table in a pass, those cells are cleared (clear_worker_tables
// left them). Only the worker itself adds into its tables.
void take_out_first(const SlotGather& g) {
  const WorkerRecord* into = g.into;
  if (g.args->model->fixed_scale.exact == 0 || into->fixed_taken_out == nullptr ||
      into->fixed_taken_out[g.slot] != 0) {
    return;
  }
  into->fixed_taken_out[g.slot] = 1;
  clear_fixed_branches(*g.args, into, g.slot, use_of(*g.args, g.slot), g.derived, BranchCells::derived_child);
}

// The rows of a run whose branch byte names a child, in order, into
// `active`.
std::span<const std::int32_t> node_rows_of(const std::uint8_t* branches, std::span<const std::int32_t> rows,
                                           std::int32_t* active) {
  std::size_t count = 0;
  for (const std::int32_t r : rows) {
    active[count] = r;
    count += branches[r] != kRowNotInNode ? 1 : 0;
  }
  return {active, count};
}

// The listed rows of one slot (entries of one owner's lists) of the slot's
// chains into its target. With a derived child (rows that count 1 or sums
// that are exact, every listed row one of the node's; the target a
// worker's table, that of `into`), that child's rows are not counted: its
// cells are made from the node's kept counts, and the rows that reached no
// child are taken out of them here.
void gather_listed(const SlotGather& g, const NodeRowLists& lists, std::span<const std::uint32_t> entries) {
  std::int32_t active[kRowRunLength];
  std::int32_t lost[kRowRunLength];
  for_each_row_run(lists, entries, [&](const RowBlock* block, std::int64_t k,
                                       std::span<const std::int32_t> rows) {
    if (!g.chains.holds(k)) return;
    const std::uint8_t* branches = block->branches[slot_tree(g.args->model, g.slot)];
    if (g.derived.none()) {
      gather_active(g, block, k, node_rows_of(branches, rows, active));
      return;
    }
    const auto skipped = static_cast<std::uint8_t>(g.derived.index());
    std::size_t count = 0;
    std::int64_t lost_count = 0;
    for (const std::int32_t r : rows) {
      const std::uint8_t b = branches[r];
      active[count] = r;
      count += b != kRowNotInNode && b != skipped ? 1 : 0;
      lost[lost_count] = r;
      lost_count += b == kRowNotInNode ? 1 : 0;
    }
    gather_active(g, block, k, {active, count});
    if (lost_count > 0) {
      take_out_first(g);
      g.args->kernel->take_out(g, {block, k, ListedRows{lost, lost_count}});
    }
  });
}


// Where every row of a worker counts 1 (a class target without weights),
// its rows are shared out by blocks rather than by the cell pieces below:
// piece k * G + g holds the blocks j of chain k with j % G == g, every input
// at once, and whoever takes it adds the rows into its own tables. Each
// cell of the merged table is then a sum of ones whatever tables its rows
// went through, so the totals have the same bits; a block's branch bytes
// are read once, and the pieces are small enough that the workers finish
// close together.
constexpr std::int64_t kBlockPiecesPerWorker = 8;

// The rows of the worker's lists that this call counts (an upper bound:
// rows of a split node that reached no child are among them); -1 without
// lists.
std::int64_t listed_rows(const PassArgs& a, const WorkerRecord* worker) {
  const NodeRowLists* lists = lists_of(a, worker);
  if (lists == nullptr) return -1;
  std::int64_t rows = 0;
  for (std::int32_t slot = 0; slot < pass_slot_count(a.model); ++slot) {
    if (counted_here(use_of(a, slot))) rows += static_cast<std::int64_t>(slot_entries(a, *lists, slot).size());
  }
  return rows;
}

// The pieces a worker with lists offers: each slot's entries in
// kBlockPiecesPerWorker parts, or none when they are too few to share.
std::int64_t listed_piece_count(const PassArgs& a, const WorkerRecord* worker) {
  return listed_rows(a, worker) < kMinSharedRows ? 0 : kBlockPiecesPerWorker;
}

// How the worker's rows are shared out this pass: kept when too few to be
// worth a claim (as for the block pieces), in pieces of whole blocks where
// any worker's tables may take them, else in the cell pieces below.
void choose_row_sharing(const PassArgs& a, WorkerRecord* worker) {
  const ModelContext* model = a.model;
  RowBlock* const* chains =
      model->training_blocks == nullptr ? nullptr : model->training_blocks[worker->index];
  const std::int64_t blocks = listed_rows(a, worker) >= 0
                                  ? listed_piece_count(a, worker)
                                  : block_piece_count(model, chains, kBlockPiecesPerWorker);
  worker->gather_pieces = 0;
  if (blocks == 0) {
    worker->row_sharing = RowSharing::kept;
  } else if (worker_rows_shared(model, worker->index)) {
    worker->row_sharing = RowSharing::by_blocks;
    worker->gather_pieces = static_cast<std::int32_t>(blocks);
  } else {
    worker->row_sharing = RowSharing::by_cells;
  }
}

// Clears this worker's own tables, and tells the others how its rows are
// shared out this pass (they read it after the meeting that follows).
void clear_worker_tables(const PassArgs& a, WorkerRecord* worker) {
  const ModelContext* model = a.model;
  choose_row_sharing(a, worker);
  for (std::int32_t slot = 0; slot < pass_slot_count(a.model); ++slot) {
    const SlotUse use = use_of(a, slot);
    if (!counted_here(use)) continue;
    const auto size = static_cast<std::size_t>(table_size(a, slot, use));
    if (size == 0) continue;
    // A model with fixed-point sums fills those alone; worker 0's node
    // table receives the merged sums as doubles before anything reads it.
    if (model->fixed_scale.exact != 0) {
      const DerivedChild derived = a.derived(slot, use.branches);
      if (!derived.none() && worker->fixed_taken_out != nullptr) {
        worker->fixed_taken_out[slot] = 0;
        clear_fixed_branches(a, worker, slot, use, derived, BranchCells::other_children);
      } else {
        std::memset(static_cast<void*>(worker->fixed_tables[slot]), 0, size * sizeof(FixedCell));
      }
    } else {
      std::memset(worker->node_tables[slot], 0, size * sizeof(double));
    }
  }
}

// The rows of `owner`'s chains, at the input positions of `range`, into the
// owner's tables.
void gather_rows(const PassArgs& a, const WorkerRecord* owner, ChainRange chains, PositionRange range) {
  ModelContext* model = a.model;
  if (const NodeRowLists* lists = lists_of(a, owner); lists != nullptr) {
    for (std::int32_t slot = 0; slot < pass_slot_count(model); ++slot) {
      const SlotUse use = use_of(a, slot);
      if (!counted_here(use)) continue;
      gather_listed(worker_gather(a, slot, use, owner, range, chains), *lists, slot_entries(a, *lists, slot));
    }
    return;
  }
  if (model->training_blocks == nullptr || model->training_blocks[owner->index] == nullptr) return;
  RowBlock** blocks = model->training_blocks[owner->index];
  const bool interval = interval_target(model);
  const std::int32_t slots = pass_slot_count(model);
  for (std::int64_t k = chains.first; k < chains.end; ++k) {
    GX_EXPECT(interval || k < slot_cells_per_entry(model));
    for (const RowBlock* block = blocks[k]; block != nullptr; block = block->next) {
      for (std::int32_t slot = 0; slot < slots; ++slot) {
        if (slot_tree(model, slot) >= block->tree_count) continue;
        const SlotUse use = use_of(a, slot);
        if (!counted_here(use)) continue;
        gather_block(worker_gather(a, slot, use, owner, range, chains), block, k);
      }
    }
  }
}

// Every chain of a worker.
ChainRange every_chain(const ModelContext* model) { return {0, model->chains_per_worker}; }


// ---- sharing the rows out ----
//
// A worker's rows split into pieces whose sums land in cells that no other
// piece touches: by chain (a class target's chain k fills only level k's part
// of the table) and by range of input positions. Each cell of a worker's
// table still takes its rows in the same order (chain, block, row), whoever
// adds them, so the tables are the same bit for bit as when every worker
// adds its own rows; but a worker that finishes early takes pieces of the
// workers still busy, which a late thread on a crowded machine needs.

// Pieces per worker: enough for a late worker's share to be taken over, few
// enough that the branch bytes of a block are not scanned too often.
constexpr std::int64_t kPiecesPerWorker = 4;

struct Pieces {
  std::int64_t chain_units;  // a class target: one per chain; interval: one for all
  std::int64_t groups;       // ranges of input positions
  std::int64_t count() const { return chain_units * groups; }
};

Pieces pieces_of(const ModelContext* model) {
  const std::int64_t chains = std::max<std::int64_t>(model->chains_per_worker, 0);
  const std::int64_t units = interval_target(model) ? 1 : std::max<std::int64_t>(chains, 1);
  const std::int64_t positions = std::max<std::int64_t>(slot_positions(model), 1);
  const std::int64_t groups =
      std::clamp<std::int64_t>((kPiecesPerWorker + units - 1) / units, 1, positions);
  return {units, groups};
}

void gather_piece(const PassArgs& a, const WorkerRecord* owner, const Pieces& pieces,
                  std::int64_t piece) {
  const std::int64_t unit = piece / pieces.groups;
  const std::int64_t group = piece % pieces.groups;
  const std::int64_t positions = slot_positions(a.model);
  const PositionRange range{positions * group / pieces.groups,
                            positions * (group + 1) / pieces.groups};
  if (interval_target(a.model)) {
    gather_rows(a, owner, every_chain(a.model), range);
  } else {
    gather_rows(a, owner, {unit, std::min<std::int64_t>(unit + 1, a.model->chains_per_worker)}, range);
  }
}

// Part `part` of `parts` of the owner's listed rows of every slot, every
// input position, into the tables of `self`.
void gather_listed_part(const PassArgs& a, const NodeRowLists& lists, const WorkerRecord* self,
                        std::int64_t parts, std::int64_t part) {
  const ModelContext* model = a.model;
  const PositionRange every_position{0, slot_positions(model)};
  for (std::int32_t slot = 0; slot < pass_slot_count(model); ++slot) {
    const SlotUse use = use_of(a, slot);
    if (!counted_here(use)) continue;
    gather_listed(worker_gather(a, slot, use, self, every_position, every_chain(model)), lists,
                  entry_part(slot_entries(a, lists, slot), parts, part));
  }
}

void gather_block_piece(const PassArgs& a, const WorkerRecord* owner, const WorkerRecord* self,
                        std::int64_t piece) {
  const ModelContext* model = a.model;
  const PositionRange every_position{0, slot_positions(model)};
  if (const NodeRowLists* lists = lists_of(a, owner); lists != nullptr) {
    gather_listed_part(a, *lists, self, owner->gather_pieces, piece);
    return;
  }
  for_each_piece_block(model, model->training_blocks[owner->index], owner->gather_pieces, piece,
                       [&](const RowBlock* block, std::int64_t k) {
                         for (std::int32_t slot = 0; slot < pass_slot_count(model); ++slot) {
                           if (slot_tree(model, slot) >= block->tree_count) continue;
                           const SlotUse use = use_of(a, slot);
                           if (!counted_here(use)) continue;
                           gather_block(worker_gather(a, slot, use, self, every_position, every_chain(model)),
                                        block, k);
                         }
                       });
}

// Takes pieces, this worker's own first, then the others' in turn, until
// none is left; rows a worker keeps, only that worker counts.
void gather_shared(const PassArgs& a, const EngineInstance* instance, std::int32_t index) {
  const Pieces pieces = pieces_of(a.model);
  const PositionRange every_position{0, slot_positions(a.model)};
  const std::int32_t workers = instance->worker_count;
  const WorkerRecord* self = &instance->workers[index];
  for (std::int32_t i = 0; i < workers; ++i) {
    WorkerRecord* owner = &instance->workers[(index + i) % workers];
    switch (owner->row_sharing) {
      case RowSharing::kept:
        if (owner == self) gather_rows(a, owner, every_chain(a.model), every_position);
        break;
      case RowSharing::by_cells:
        for (std::int64_t piece; (piece = claim_piece(owner->gather_claims, pieces.count())) >= 0;) {
          gather_piece(a, owner, pieces, piece);
        }
        break;
      case RowSharing::by_blocks:
        for (std::int64_t piece; (piece = claim_piece(owner->gather_claims, owner->gather_pieces)) >= 0;) {
          gather_block_piece(a, owner, self, piece);
        }
        break;
    }
  }
}

GxStatus clear_claims(EngineInstance* instance, GxStatus status) {
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    std::atomic_ref<std::int32_t>(instance->workers[w].gather_claims)
        .store(0, std::memory_order_relaxed);
  }
  return status;
}

// ---- the merge ----

// Numbers of one slot's table that the merge adds in from the other workers.
std::int64_t merge_size(const PassArgs& a, const EngineInstance* instance, std::int32_t slot) {
  if (instance->worker_count <= 1) return 0;
  const SlotUse use = use_of(a, slot);
  return counted_here(use) ? table_size(a, slot, use) : 0;
}

// Whether this call merges in parallel: all workers decide alike, from the
// same arguments.
bool parallel_merge(const PassArgs& a, const EngineInstance* instance) {
  if (instance->worker_count <= 1 || a.model->barrier == nullptr) return false;
  std::int64_t numbers = 0;
  for (std::int32_t slot = 0; slot < pass_slot_count(a.model); ++slot) {
    numbers += merge_size(a, instance, slot);
  }
  return merges_in_parallel(numbers, instance->worker_count);
}

// This worker's range of every slot's table; where the process holds
// every row also made doubles (elsewhere the sums are not whole before the
// exchange has summed them over the processes).
template <PassExchange Exchange>
void merge_share(const Exchange& exchange, const PassArgs& a, const EngineInstance* instance,
                 std::int32_t index) {
  for (std::int32_t slot = 0; slot < pass_slot_count(a.model); ++slot) {
    const std::int64_t size = merge_size(a, instance, slot);
    if (size <= 0) continue;
    const CellRange range = merge_range(size, instance->worker_count, index);
    merge_worker_tables(instance, a.model, slot, range);
    if (exchange.holds_every_row()) fixed_tables_to_doubles(instance, a.model, slot, range);
  }
}

// ---- the serial part ----

}  // namespace

void predict_leaf(TreeNode* leaf, const double* sums, std::int64_t cells, bool interval) {
  if (interval) {
    const double w = sums != nullptr ? sums[0] : 0.0;
    leaf->predicted_mean = w > 0.0 ? sums[1] / w : kMissing;
    return;
  }
  std::int32_t best = 0;
  double largest = 0.0;
  for (std::int64_t i = 0; sums != nullptr && i < cells; ++i) {
    if (sums[i] > largest) {
      largest = sums[i];
      best = static_cast<std::int32_t>(i);
    }
  }
  leaf->predicted_level = best;
}

namespace {

bool ranks_leaves(const PassArgs& a) {
  return a.split_search() && a.model->leaf_lists != nullptr;
}

// The leaves that the slot's prediction gives, in its order.
template <class Fn>
void for_each_predicted_leaf(const PassArgs& a, std::int32_t slot, Fn fn) {
  TreeNode* node = a.pass.slot_nodes[slot];
  if (node->is_leaf != 0) {
    fn(node);
    return;
  }
  for (std::int64_t c = 0; c < node->child_count; ++c) {
    TreeNode* child = node->children != nullptr ? node->children[c] : nullptr;
    if (child != nullptr && child->is_leaf != 0) fn(child);
  }
}

// The new leaves of the pass's slots of tree t in the tree's ranked list.
// Where the list is in its order and every share is a number, one sorted
// merge gives what inserting them one after another in slot order gives
// (an insertion walks the list each time); elsewhere they go in so.
void rank_tree_leaves(const PassArgs& a, std::int32_t t) {
  ModelContext* model = a.model;
  const auto cells = static_cast<std::int32_t>(slot_cells_per_entry(model));
  TreeNode** head = &model->leaf_lists[t];
  const auto each_leaf = [&](auto fn) {
    for (std::int32_t slot = 0; slot < pass_slot_count(model); ++slot) {
      if (slot_tree(model, slot) == t && use_of(a, slot).visited) for_each_predicted_leaf(a, slot, fn);
    }
  };
  bool numbers = true;
  std::int64_t leaves = 0;
  each_leaf([&](TreeNode* leaf) {
    numbers = numbers && !std::isnan(event_share(leaf->train_sums, cells, model->event_level,
                                                 nullptr, nullptr));
    ++leaves;
  });
  if (leaves == 0) return;
  if (!numbers || !ranked_list_in_order(*head, cells, model->event_level)) {
    each_leaf([&](TreeNode* leaf) { insert_leaf_by_event_share(leaf, head, cells, model->event_level); });
    return;
  }
  // Out of the list and chained, each once (a chained leaf's prev_ranked
  // points at itself until the merge).
  TreeNode* first = nullptr;
  TreeNode* last = nullptr;
  std::int64_t count = 0;
  each_leaf([&](TreeNode* leaf) {
    if (leaf->prev_ranked == leaf) return;
    unlink_ranked_leaf(leaf, head);
    leaf->prev_ranked = leaf;
    (last != nullptr ? last->next_ranked : first) = leaf;
    last = leaf;
    ++count;
  });
  for (TreeNode* p = first; p != nullptr; p = p->next_ranked) p->prev_ranked = nullptr;
  merge_ranked_leaves(first, count, head, cells, model->event_level);
}

void rank_new_leaves(const PassArgs& a) {
  if (!ranks_leaves(a)) return;
  for (std::int32_t t = 0; t < a.model->tree_count; ++t) rank_tree_leaves(a, t);
}

void predict_slot(const PassArgs& a, std::int32_t slot) {
  TreeNode* node = a.pass.slot_nodes[slot];
  const std::int64_t C = slot_cells_per_entry(a.model);
  const bool interval = interval_target(a.model);
  if (node->is_leaf != 0) {
    predict_leaf(node, node->train_sums, C, interval);
    return;
  }
  for (std::int64_t c = 0; c < node->child_count; ++c) {
    TreeNode* child = node->children != nullptr ? node->children[c] : nullptr;
    if (child == nullptr) continue;
    child->train_sums = node->train_sums != nullptr ? node->train_sums + C * c : nullptr;
    predict_leaf(child, child->train_sums, C, interval);
  }
}

// A visited slot's table as the exchange takes it.
NodeTable node_table(const PassArgs& a, std::int32_t slot, const SlotUse& use) {
  return {slot,
          use.table_built,
          use.table_built ? table_size(a, slot, use) : 0,
          a.pass.slot_level_rows[slot],
          use.branches,
          a.mode() == NodeStatsMode::surrogates};
}

// The serial part for every slot in slot order, on the worker that the
// barrier let through: merge the workers' tables (unless they merged them
// together), predict the new leaves on the process that decides, and hand
// the tables to the exchange, which sums them over the processes and sets
// the search ranges.
template <PassExchange Exchange>
GxStatus serial_part(Exchange& exchange, const PassArgs& a, EngineInstance* instance, bool merged) {
  ModelContext* model = a.model;
  if (const GxStatus ready = exchange.sums_ready(); ready != GX_OK) return ready;
  GxStatus status = 0;
  for (std::int32_t slot = 0; slot < pass_slot_count(model); ++slot) {
    const SlotUse use = use_of(a, slot);
    if (!use.visited) continue;
    const NodeTable table = node_table(a, slot, use);
    if (counted_here(use) && !merged) {
      if (instance->worker_count > 1) merge_worker_tables(instance, model, slot, {0, table.size});
      if (exchange.holds_every_row()) fixed_tables_to_doubles(instance, model, slot, {0, table.size});
    }
    if (exchange.decides()) predict_slot(a, slot);
    status = exchange.sum_node_table(status, table);
  }
  if (exchange.decides()) rank_new_leaves(a);
  return status;
}

}  // namespace

// ---- the pieces ----

std::int64_t slot_positions(const ModelContext* model) {
  return model->tree_input != nullptr ? 1 : std::max<std::int64_t>(model->params.input_count, 0);
}

std::int32_t input_at_position(const ModelContext* model, std::int32_t slot, std::int64_t p) {
  return model->tree_input != nullptr ? model->tree_input[slot_tree(model, slot)]
                                      : static_cast<std::int32_t>(p);
}

std::int32_t pass_slot_count(const ModelContext* model) {
  return model->pass_slot_trees != nullptr ? model->pass_slot_count : model->tree_count;
}

std::int32_t slot_tree(const ModelContext* model, std::int32_t slot) {
  return model->pass_slot_trees != nullptr ? model->pass_slot_trees[slot] : slot;
}

std::int64_t input_level_rows(const ModelContext* model, std::int32_t input) {
  if (model->input_storage[input] == STORAGE_DOUBLE) return model->params.bins;
  return model->input_levels[input];
}

std::int64_t level_rows_between(const ModelContext* model, std::int32_t slot, std::int64_t first, std::int64_t end) {
  std::int64_t S = 0;
  for (std::int64_t p = first; p < end; ++p) S += input_level_rows(model, input_at_position(model, slot, p));
  return S;
}

std::int64_t slot_cells_per_entry(const ModelContext* model) {
  return interval_target(model) ? 4 : std::max<std::int64_t>(model->cells_per_entry, 0);
}

NodeTableLayout node_table_layout(const ModelContext* model, std::int64_t level_rows,
                                  std::int64_t branches) {
  return {level_rows, branches, slot_cells_per_entry(model), interval_target(model)};
}

void set_search_range(ModelContext* model, std::int32_t slot, std::int64_t first,
                      std::int64_t end) {
  if (model->search_ranges == nullptr) return;
  model->search_ranges[2 * slot] = static_cast<std::int32_t>(first);
  model->search_ranges[2 * slot + 1] = static_cast<std::int32_t>(end);
}

SlotUse slot_use(const ModelContext* model, const TreeNode* node, std::int32_t done,
                 NodeStatsMode mode) {
  if (done != 0 || node == nullptr) return {false, false, 0};
  const bool leaf = node->is_leaf != 0;
  if (mode == NodeStatsMode::surrogates) {
    if (leaf) return {false, false, 0};
    return {true, true, node->child_count};
  }
  if (leaf) return {true, true, 1};
  const std::int64_t n = node->child_count;
  GX_EXPECT(n <= static_cast<std::int64_t>(model->params.max_branches) + 1);
  const std::int32_t limit = model->params.max_depth;
  const bool at_limit =
      limit >= 0 && static_cast<std::int64_t>(node->depth) >= static_cast<std::int64_t>(limit) - 1;
  return {true, !at_limit, n};
}

const double* slot_weights(const RowBlock* block, std::int32_t slot) {
  if (block->fold_arrays != nullptr && block->fold_arrays[slot].train_weight != nullptr) {
    return block->fold_arrays[slot].train_weight;
  }
  return block->weights;
}

bool worker_rows_tallied(const ModelContext* model, std::int32_t worker) {
  if (interval_target(model) || model->training_blocks == nullptr) return false;
  RowBlock** chains = model->training_blocks[worker];
  if (chains == nullptr) return false;
  for (std::int64_t k = 0; k < model->chains_per_worker; ++k) {
    for (const RowBlock* block = chains[k]; block != nullptr; block = block->next) {
      for (std::int32_t slot = 0; slot < model->tree_count && slot < block->tree_count; ++slot) {
        if (slot_weights(block, slot) != nullptr) return false;
      }
    }
  }
  return true;
}

bool worker_rows_shared(const ModelContext* model, std::int32_t worker) {
  return model->fixed_scale.exact != 0 || worker_rows_tallied(model, worker);
}

CellRange merge_range(std::int64_t size, std::int32_t workers, std::int32_t index) {
  if (workers <= 1) return {0, size};
  // Whole cache lines per worker, so that no two workers write one line.
  const std::int64_t share = (size + workers - 1) / workers;
  const std::int64_t piece = (share + kMergeAlign - 1) / kMergeAlign * kMergeAlign;
  const std::int64_t first = std::min(size, piece * index);
  return {first, std::min(size, first + piece)};
}

bool merges_in_parallel(std::int64_t numbers, std::int32_t workers) {
  return workers > 1 && numbers * (workers - 1) >= kParallelMergeAdds;
}

void merge_worker_tables(const EngineInstance* instance, const ModelContext* model,
                         std::int32_t slot, CellRange range) {
  if (instance->worker_count <= 1 || range.end <= range.first) return;
  const std::int64_t count = range.end - range.first;
  if (model->fixed_scale.exact != 0) {
    add_fixed_tables(instance->workers[0].fixed_tables[slot] + range.first, instance->worker_count - 1,
                     [&](std::int64_t w) { return instance->workers[w + 1].fixed_tables[slot] + range.first; },
                     count);
    return;
  }
  double* total = instance->workers[0].node_tables[slot] + range.first;
  for (std::int32_t w = 1; w < instance->worker_count; ++w) {
    const double* part = instance->workers[w].node_tables[slot] + range.first;
    for (std::int64_t i = 0; i < count; ++i) total[i] += part[i];
  }
}

void fixed_tables_to_doubles(const EngineInstance* instance, const ModelContext* model,
                             std::int32_t slot, CellRange range) {
  if (model->fixed_scale.exact == 0 || range.end <= range.first) return;
  const WorkerRecord& first = instance->workers[0];
  fixed_to_doubles(model->fixed_scale, interval_target(model), first.fixed_tables[slot] + range.first,
                   range.end - range.first, first.node_tables[slot] + range.first, range.first);
}

namespace {

// The pass; with `cleared` every worker's tables and claims are ready, so
// the first meeting is not needed.
template <PassExchange Exchange>
GxStatus gather(Exchange& exchange, const PassArgs& args, WorkerRecord* worker, bool cleared) {
  ModelContext* model = args.model;
  EngineInstance* instance = worker->instance;
  Springsem* barrier = model->barrier;
  if (!cleared) clear_worker_tables(args, worker);
  const PositionRange every_position{0, slot_positions(model)};
  if (barrier == nullptr) {
    gather_rows(args, worker, every_chain(model), every_position);
    return serial_part(exchange, args, instance, false);
  }
  GxStatus status = 0;
  if (instance->worker_count > 1) {
    // Every table is cleared and every claim count reset once all have met;
    // then the workers share out the rows.
    if (!cleared) {
      status = springsem_meet(barrier, status,
                              [instance](GxStatus s) { return clear_claims(instance, s); });
    }
    gather_shared(args, instance, worker->index);
  } else {
    gather_rows(args, worker, every_chain(model), every_position);
  }
  const bool parallel = !args.search_merges() && parallel_merge(args, instance);
  if (parallel) {
    // Every table is filled once all have met; then each worker adds one
    // range of every table across all workers.
    springsem_arrive(barrier, nullptr, 1, &status);
    merge_share(exchange, args, instance, worker->index);
  }
  std::uint8_t last = 0;
  springsem_arrive(barrier, &last, 0, &status);
  if (last == 0) {
    return status;
  }
  status = serial_part(exchange, args, instance, parallel || args.search_merges());
  springsem_arrive(barrier, nullptr, 1, &status);
  return status;
}

}  // namespace

template <PassExchange Exchange>
GxStatus gather_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                            const NodeStatsPass& pass) {
  return gather(exchange, pass_args(model, pass), worker, false);
}

void clear_node_tables(WorkerRecord* worker, ModelContext* model, const NodeStatsPass& pass) {
  clear_worker_tables(pass_args(model, pass), worker);
}

void reset_node_claims(EngineInstance* instance) { clear_claims(instance, GX_OK); }

template <PassExchange Exchange>
GxStatus gather_cleared_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                                    const NodeStatsPass& pass) {
  return gather(exchange, pass_args(model, pass), worker, true);
}

namespace {

// The owners' rows of the slot's node at positions [first, end) into the
// target, in the owners' order.
void walk_owner_rows(const ModelContext* model, std::int32_t slot, std::span<const OwnerRows> owners,
                     std::int64_t first, std::int64_t end, const CellTarget& to) {
  // No slot arrays: only the model, the slot's tree and the positions are
  // read (the model is not changed).
  const NodeStatsPass none{};
  PassArgs a = pass_args(const_cast<ModelContext*>(model), none, PassReading::counted_as_routed);
  if (to.occupied != nullptr) a.kernel = gather_kernel(CellSums::marks);
  const SlotGather g{&a, slot, to, {first, end}, every_chain(model), DerivedChild{}, nullptr};
  for (const OwnerRows& owner : owners) {
    if (owner.lists == nullptr || owner.entries.empty()) continue;
    gather_listed(g, *owner.lists, owner.entries);
  }
}

}  // namespace

void count_position_rows(const ModelContext* model, std::int32_t slot, std::int64_t branches,
                         std::span<const OwnerRows> owners, std::int64_t first, std::int64_t end,
                         const PositionTable& table) {
  const std::int64_t before = level_rows_between(model, slot, 0, first);  // M(first)
  walk_owner_rows(model, slot, owners, first, end,
                  {table.cells, table.fixed, node_table_layout(model, table.level_rows, branches), before,
                   nullptr, table.places, first});
}

void mark_position_rows(const ModelContext* model, std::int32_t slot, std::int64_t branches,
                        std::span<const OwnerRows> owners, std::int64_t first, std::int64_t end,
                        const OccupiedCodes& marks) {
  const std::int64_t before = level_rows_between(model, slot, 0, first);
  walk_owner_rows(model, slot, owners, first, end,
                  {nullptr, nullptr, node_table_layout(model, 0, branches), before, &marks, nullptr, first});
}

void count_listed_part(WorkerRecord* worker, ModelContext* model, const NodeStatsPass& pass,
                       const WorkerRecord* owner, std::int64_t parts, std::int64_t part) {
  const PassArgs a = pass_args(model, pass, PassReading::counted_as_routed);
  if (const NodeRowLists* lists = lists_of(a, owner); lists != nullptr) {
    gather_listed_part(a, *lists, worker, parts, part);
  }
}

template <PassExchange Exchange>
GxStatus finish_counted_node_tables(Exchange& exchange, WorkerRecord* worker, ModelContext* model,
                                    const NodeStatsPass& pass) {
  clear_claims(worker->instance, GX_OK);
  return serial_part(exchange, pass_args(model, pass, PassReading::counted_as_routed), worker->instance, true);
}

// The node statistics are made for each form of the exchange.
template GxStatus gather_node_tables(LocalExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);
template GxStatus gather_node_tables(GridExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);
template GxStatus gather_cleared_node_tables(LocalExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);
template GxStatus gather_cleared_node_tables(GridExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);
template GxStatus finish_counted_node_tables(LocalExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);
template GxStatus finish_counted_node_tables(GridExchange&, WorkerRecord*, ModelContext*, const NodeStatsPass&);

}  // namespace gx
