// Routing by the rows' codes (an interval input's bin codes, a class
// input's levels) against routing by their values. Trees are grown over
// data made to be hard for codes: interval values on, just below and just
// above the bin edges and at the range's ends, missing cells in every form
// a source delivers, two- to nine-level inputs in every packing, ordinal
// and nominal. Then every split of every tree routes every training block
// both ways, with the node's rows spread through the block, over every row
// and over the listed rows of the node alone: node ids, branch bytes and the
// child counts must be the same, bit for bit; and the fixed-point child
// counts of exact sums must be those of a plain recount.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/binning.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "frame/springsem.h"
#include "frame/util/fixed_sum.h"
#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "grow/block_route.h"
#include "grow/grow_pass.h"
#include "grow/node_stats.h"
#include "grow/row_route.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

using Cell = host::MemorySource::Cell;

// Inputs: two interval inputs (one on the bin edges, one spread), then
// class inputs of 2, 3, 4, 7 and 9 levels.
constexpr std::int32_t kClassLevels[] = {2, 3, 4, 7, 9};
constexpr std::int32_t kClassInputs = 5;
constexpr std::int32_t kInputs = 2 + kClassInputs;

struct RouteCase {
  const char* name;
  bool interval_target;
  std::int32_t bins;
  std::int32_t max_branches;
  std::int32_t surrogates;
  std::int32_t workers;
  bool weighted;
  bool ordinal;  // the 3- and 7-level inputs ordinal (else every class input nominal)
};
// A case prints as its name in the test listings, not as its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

void collect_splits(gx::TreeNode* n, std::vector<gx::TreeNode*>& out) {
  if (n->is_leaf != 0) return;
  out.push_back(n);
  for (std::uint32_t c = 0; c < n->child_count; ++c) collect_splits(n->children[c], out);
}

class CodeRouteTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    host::reset_faults();
    host::option_set_int("host.cpucount", 8);
  }
  void TearDown() override {
    engine_.close();
    engine_.stop();
  }

  // Grows the case's trees; null when a step fails.
  gx::ModelContext* grow(const RouteCase& c) {
    std::vector<test_support::Column> columns = {{"y", c.interval_target ? 0u : 1u},
                                                 {"xe", 0},
                                                 {"xs", 0}};
    for (std::int32_t q = 0; q < kClassInputs; ++q) columns.push_back({"c" + std::to_string(q), 1});
    columns.push_back({"w", 0, false, c.weighted});
    InstanceParams params = test_support::MemoryEngine::local_params(c.workers);
    params.interval_target = c.interval_target ? 1 : 0;
    if (!engine_.open(columns, params)) return nullptr;
    host::MemorySource& mem = *engine_.source;
    if (c.interval_target) {
      mem.set_interval_stats(engine_.node("y"), 0.0, 40.0, 10.0, 5.0);
    } else {
      mem.set_class_levels(engine_.node("y"), {"n", "m", "y"});
    }
    mem.set_interval_stats(engine_.node("xe"), 0.0, 10.0, 5.0, 3.0);
    mem.set_interval_stats(engine_.node("xs"), 0.0, 1.0, 0.5, 0.3);
    for (std::int32_t q = 0; q < kClassInputs; ++q) {
      std::vector<std::string> texts;
      for (std::int32_t k = 0; k < kClassLevels[q]; ++k) texts.push_back("L" + std::to_string(k));
      mem.set_class_levels(engine_.node("c" + std::to_string(q)), texts);
    }
    mem.set_interval_stats(engine_.node("w"), 1.0, 3.0, 2.0, 1.0);
    if (gx::prepare_inputs(engine_.methods) != GX_OK) return nullptr;
    add_rows(c);
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 1; i <= kInputs; ++i) ids.push_back(engine_.node(columns[i].name)->index);
    ids_ = ids;
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids_);
    p.criteria = c.interval_target ? 128 : (1 | 2 | 8);
    p.bins = c.bins;
    p.max_branches = c.max_branches;
    p.max_depth = 6;
    p.min_branch_weight = 1.0;
    p.exhaustive_limit = 100000;
    p.merge_limit = 100000;
    p.max_surrogates = c.surrogates;
    ordinal_.assign(kInputs, 0);
    if (c.ordinal) ordinal_[2 + 1] = ordinal_[2 + 3] = 1;
    p.ordinal_inputs = ordinal_.data();
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) return nullptr;
    gx::ModelContext* m = engine_.instance->models;
    if (gx::post_barrier_task(m->instance, m->barrier, gx::grow_trees_task, m) != GX_OK) {
      return nullptr;
    }
    return m;
  }

  // Rows over a fixed pseudo-random sequence. xe: the edges of the case's
  // bins over [0, 10], the doubles just beside them, the ends of the range
  // and a few values between; the target follows xe, xs and two class
  // inputs, with some noise.
  void add_rows(const RouteCase& c) {
    std::uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return (state >> 16) & 0x7fffu;
    };
    // The model's B counts the missing values' bin too.
    const auto bins = static_cast<std::uint32_t>(c.bins) + 1;
    std::vector<double> edge_values = {0.0, 10.0, 2.5, 7.25};
    for (std::uint32_t k = 1; k + 1 < bins; ++k) {
      const double e = gx::bin_lower_edge(k, 0.0, 10.0, bins);
      edge_values.insert(edge_values.end(),
                         {e, std::nextafter(e, -HUGE_VAL), std::nextafter(e, HUGE_VAL),
                          static_cast<double>(k) * 10.0 / static_cast<double>(bins - 1)});
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The forms of a missing number a source delivers.
    const Cell missing_numbers[] = {Cell::flagged(), Cell::num(gx::kMissing), Cell::num(nan)};
    const std::int32_t rows = 900;
    std::vector<Cell> cells(kInputs + 2);
    for (std::int32_t i = 0; i < rows; ++i) {
      // The range's ends come first, so that every case bins over [0, 10].
      const double xe = i < 2 ? (i == 0 ? 0.0 : 10.0) : edge_values[next() % edge_values.size()];
      const double xs = static_cast<double>(next()) / 32768.0;
      std::int32_t level[kClassInputs];
      for (std::int32_t q = 0; q < kClassInputs; ++q) {
        level[q] = static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(kClassLevels[q]));
      }
      std::int32_t y = (xe >= 5.0 ? 1 : 0) + (level[3] >= 4 ? 1 : 0);
      if (xs < 0.3 && level[4] % 3 == 0) y = 2 - y;
      if (next() % 9 == 0) y = static_cast<std::int32_t>(next() % 3);
      const double v = xe * 2.0 + (level[2] == 1 ? 8.0 : 0.0) + static_cast<double>(next() % 8) / 8.0;
      cells[0] = c.interval_target ? Cell::num(v) : Cell::lvl(y, y);
      const bool edge_missing = i >= 2 && next() % 11 == 0;
      cells[1] = edge_missing ? missing_numbers[next() % 3] : Cell::num(xe);
      cells[2] = next() % 13 == 0 ? missing_numbers[next() % 3] : Cell::num(xs);
      for (std::int32_t q = 0; q < kClassInputs; ++q) {
        cells[static_cast<std::size_t>(3 + q)] =
            next() % 10 == 0 ? Cell::flagged() : Cell::lvl(level[q], level[q]);
      }
      cells[kInputs + 1] = Cell::num(static_cast<double>(1 + next() % 3));
      engine_.source->add_row(i % c.workers, cells);
    }
  }

  // A binary tree over 11 bins, and an interval split of it with one cut;
  // both null when growth fails or has none.
  void grow_one_cut_split(gx::ModelContext*& m, const gx::TreeNode*& split) {
    split = nullptr;
    m = grow(RouteCase{"edges", false, 11, 2, 0, 1, false, false});
    if (m == nullptr) return;
    std::vector<gx::TreeNode*> splits;
    collect_splits(m->trees[0]->root, splits);
    for (const gx::TreeNode* n : splits) {
      if (n->split_kind == gx::SPLIT_INTERVAL && n->value_count == 1) split = n;
    }
  }

  // The split of grow_one_cut_split with the range of its input.
  struct CutSplit {
    gx::ModelContext* m = nullptr;
    const gx::TreeNode* grown = nullptr;
    double lo = 0.0;
    double hi = 0.0;
  };
  CutSplit one_cut_split() {
    CutSplit c;
    grow_one_cut_split(c.m, c.grown);
    if (c.grown == nullptr) return c;
    c.lo = c.m->input_stats[4 * c.grown->split_input];
    c.hi = c.m->input_stats[4 * c.grown->split_input + 1];
    return c;
  }

  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
  std::vector<std::uint8_t> ordinal_;
};

// A training block with its chain (a class target's level).
struct ChainBlock {
  gx::RowBlock* block;
  std::int64_t chain;
};

std::vector<ChainBlock> all_training_blocks(const gx::ModelContext* m) {
  std::vector<ChainBlock> out;
  const bool interval_target = m->target_level_count < 0;
  for (std::int32_t w = 0; w < m->instance->worker_count; ++w) {
    for (std::int64_t k = 0; k < m->chains_per_worker; ++k) {
      for (gx::RowBlock* b = m->training_blocks[w][k]; b != nullptr; b = b->next) {
        out.push_back({b, interval_target ? 0 : k});
      }
    }
  }
  return out;
}

// How often the comparison met what it must cover.
struct Coverage {
  std::int64_t bin_splits = 0;
  std::int64_t compared_splits = 0;  // bin routes with their cut codes compared
  std::int64_t level_splits = 0;
  std::int64_t value_splits = 0;
  std::int64_t rows_on_cuts = 0;  // rows whose value equals a cut point
  std::int64_t missing_rows = 0;
  std::int64_t byte_code_blocks = 0;  // blocks routed over 1-byte bin codes
  std::int64_t wide_code_blocks = 0;  // over 2-byte ones
};

// One split routed over one block both ways, the node's rows being those
// the pseudo-random `share` picks (1: every row); the results compared.
void compare_block(const gx::ModelContext* m, const gx::TreeNode* node, const gx::CodeRoute& route,
                   bool waits, gx::RowBlock* block, std::int32_t t, std::int64_t chain,
                   std::uint32_t share, Coverage& seen) {
  const bool interval_target = m->target_level_count < 0;
  const std::int32_t input = node->split_input;
  const std::int32_t column = input + (interval_target ? 1 : 0);
  std::vector<gx::PackedColumn> views(static_cast<std::size_t>(m->params.input_count));
  gx::row_columns_of(block, {m->input_storage, views.size()}, interval_target, views);
  const gx::RowColumns columns{views};
  const std::int32_t rows = block->row_count;
  const std::int32_t key = 7777;
  const std::int64_t cells = interval_target ? 4 : m->cells_per_entry;
  const auto slots = static_cast<std::size_t>(node->child_count);
  struct Run {
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> branches;
    std::vector<double> table;
  };
  auto run = [&](const gx::CodeRoute* r, gx::BinCodes codes, bool listed = false) {
    Run out{std::vector<std::int32_t>(static_cast<std::size_t>(rows)),
            std::vector<std::uint8_t>(static_cast<std::size_t>(rows), 0),
            std::vector<double>(slots * static_cast<std::size_t>(cells), 0.5)};
    std::uint32_t state = 99;
    for (std::int32_t i = 0; i < rows; ++i) {
      state = state * 1664525u + 1013904223u;
      out.ids[static_cast<std::size_t>(i)] = (state >> 16) % share == 0 ? key : key + 1;
    }
    const gx::BlockRows b{gx::slot_weights(block, t),
                          interval_target ? reinterpret_cast<const double*>(block->column_starts[0])
                                          : nullptr,
                          out.table.data(), cells, out.ids.data(), out.branches.data(), chain};
    if (listed) {
      std::vector<std::int32_t> in_node;
      for (std::int32_t i = 0; i < rows; ++i) {
        if (out.ids[static_cast<std::size_t>(i)] == key) in_node.push_back(i);
      }
      gx::route_listed_rows(node, columns, waits, in_node, b, r, codes);
      // The rows of other nodes are not looked at: their bytes stay as
      // they were, where the sweep marks them kRowNotInNode.
      for (std::int32_t i = 0; i < rows; ++i) {
        if (out.ids[static_cast<std::size_t>(i)] == key + 1) {
          out.branches[static_cast<std::size_t>(i)] = gx::kRowNotInNode;
        }
      }
    } else {
      gx::route_block_rows(node, key, columns, waits, rows, b, r, codes);
    }
    return out;
  };
  const Run by_value = run(nullptr, {});
  // A bin route by its compared cut codes, and by its table alone.
  gx::CodeRoute table_only = route;
  table_only.compared_cuts = 0;
  const gx::BinCodes codes = gx::block_bin_codes(block, column);
  if (route.source == gx::CodeRoute::Source::Bins && codes.data != nullptr) {
    ++(codes.bytes == 1 ? seen.byte_code_blocks : seen.wide_code_blocks);
  }
  // Each form also over the listed rows of the node alone.
  for (const gx::CodeRoute* r : std::vector<const gx::CodeRoute*>{nullptr, &route, &table_only}) {
    for (bool listed : {false, true}) {
      if (r == nullptr && !listed) continue;
      SCOPED_TRACE(listed ? "listed rows" : "every row");
      const Run by_code = run(r, r != nullptr ? codes : gx::BinCodes{}, listed);
      ASSERT_EQ(by_code.ids, by_value.ids);
      ASSERT_EQ(by_code.branches, by_value.branches);
      for (std::size_t i = 0; i < by_value.table.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(by_code.table[i]),
                  std::bit_cast<std::uint64_t>(by_value.table[i]))
            << "cell " << i;
      }
    }
  }
  // Each routed row against the one-row rule the value route rests on.
  for (std::int32_t r = 0; r < rows; ++r) {
    const auto i = static_cast<std::size_t>(r);
    if (by_value.branches[i] == gx::kRowNotInNode) continue;
    const gx::TreeNode* child = gx::route_row_by_split(node, columns, r);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(by_value.ids[i], child->registry_index);
    ASSERT_EQ(by_value.branches[i], child->child_index);
  }
  for (std::int32_t r = 0; r < rows; ++r) {
    if (columns.missing(input, r)) {
      ++seen.missing_rows;
      continue;
    }
    if (node->split_kind != gx::SPLIT_INTERVAL) continue;
    const double x = views[static_cast<std::size_t>(input)].number_at(r);
    for (double cut : gx::interval_cuts(node)) seen.rows_on_cuts += x == cut ? 1 : 0;
  }
}

TEST_P(CodeRouteTest, CodesRouteEveryRowAsItsValue) {
  const RouteCase& c = GetParam();
  gx::ModelContext* m = grow(c);
  ASSERT_NE(m, nullptr);
  const std::vector<ChainBlock> blocks = all_training_blocks(m);
  ASSERT_FALSE(blocks.empty());
  for (const ChainBlock& b : blocks) ASSERT_EQ(b.block->weights != nullptr, c.weighted);
  Coverage seen;
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    std::vector<gx::TreeNode*> splits;
    collect_splits(m->trees[t]->root, splits);
    ASSERT_GT(splits.size(), 2u) << "tree " << t;
    for (const gx::TreeNode* node : splits) {
      for (bool waits : {false, true}) {
        gx::CodeRoute route{};
        gx::plan_code_route(node, m, waits, route);
        switch (route.source) {
          case gx::CodeRoute::Source::Bins:
            ++seen.bin_splits;
            seen.compared_splits += route.compared_cuts > 0 ? 1 : 0;
            break;
          case gx::CodeRoute::Source::Levels: ++seen.level_splits; break;
          case gx::CodeRoute::Source::None: ++seen.value_splits; break;
        }
        for (const ChainBlock& b : blocks) {
          // Every row, one in three (swept), one in forty (row by row).
          for (std::uint32_t share : {1u, 3u, 40u}) {
            compare_block(m, node, route, waits, b.block, t, b.chain, share, seen);
            if (HasFatalFailure()) {
              ADD_FAILURE() << "tree " << t << " node " << node->registry_index << " kind "
                            << node->split_kind << " input " << node->split_input;
              return;
            }
          }
        }
      }
    }
  }
  // The comparison met every kind of code and the hard rows; bin routes
  // without a table (more than 256 value codes) only in the compared form.
  // Up to 256 bins of values the blocks without missing rows hold 1-byte
  // codes, and from 254 the others 2-byte ones: one model routes both.
  const std::int32_t model_bins = c.bins + 1;
  EXPECT_GT(seen.bin_splits, 0);
  EXPECT_GT(seen.compared_splits, 0);
  if (model_bins > 257) {
    EXPECT_EQ(seen.compared_splits, seen.bin_splits);
  }
  EXPECT_EQ(seen.byte_code_blocks > 0, model_bins <= 257);
  EXPECT_EQ(seen.wide_code_blocks > 0, model_bins >= 255);
  EXPECT_GT(seen.level_splits, 0);
  EXPECT_GT(seen.rows_on_cuts, 0);
  EXPECT_GT(seen.missing_rows, 0);
}

// Where a model's sums are exact the rows go into a fixed-point child table
// instead: whichever form routes them (by value or by code, every row of
// the block or the listed rows of the node), each routed row adds its
// weight once, in its child's row and its chain's cell (a class target),
// or its moments (an interval target), as a plain recount from the branch
// bytes does; the table of doubles stays untouched. Weights in quarters
// stand in for the block's own.
TEST_P(CodeRouteTest, ExactSumsCountEachRoutedRowOnceInItsCell) {
  const RouteCase& c = GetParam();
  gx::ModelContext* m = grow(c);
  ASSERT_NE(m, nullptr);
  const gx::FixedScale scale = gx::make_fixed_scale(true, 2.0, 40.0, 900);
  const std::int64_t cells = c.interval_target ? 4 : m->cells_per_entry;
  const std::int32_t key = 7777;
  std::int64_t routed = 0;
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    std::vector<gx::TreeNode*> splits;
    collect_splits(m->trees[t]->root, splits);
    for (const gx::TreeNode* node : splits) {
      gx::CodeRoute route{};
      gx::plan_code_route(node, m, false, route);
      const auto size = static_cast<std::size_t>(node->child_count * cells);
      for (const ChainBlock& cb : all_training_blocks(m)) {
        const std::int32_t rows = cb.block->row_count;
        std::vector<gx::PackedColumn> views(static_cast<std::size_t>(m->params.input_count));
        gx::row_columns_of(cb.block, {m->input_storage, views.size()}, c.interval_target, views);
        std::vector<double> weights;
        for (std::int32_t i = 0; i < rows; ++i) weights.push_back(0.25 * (1 + i % 7));
        const double* targets =
            c.interval_target ? reinterpret_cast<const double*>(cb.block->column_starts[0]) : nullptr;
        const gx::BinCodes codes = gx::block_bin_codes(cb.block, node->split_input + (c.interval_target ? 1 : 0));
        for (const gx::CodeRoute* r : std::vector<const gx::CodeRoute*>{nullptr, &route}) {
          for (bool listed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "node " << node->registry_index << (r ? " by code" : " by value")
                                            << (listed ? ", listed rows" : ", every row"));
            // Every third row is the node's.
            std::vector<std::int32_t> ids, in_node;
            for (std::int32_t i = 0; i < rows; ++i) {
              ids.push_back(i % 3 == 0 ? key : key + 1);
              if (i % 3 == 0) in_node.push_back(i);
            }
            std::vector<std::uint8_t> branches(static_cast<std::size_t>(rows), 0);
            std::vector<double> plain(size, 0.0);
            std::vector<gx::FixedCell> table(size, gx::FixedCell{0, 0});
            const gx::BlockRows b{weights.data(), targets, plain.data(), cells, ids.data(), branches.data(),
                                  cb.chain, table.data(), &scale};
            if (listed) {
              gx::route_listed_rows(node, gx::RowColumns{views}, false, in_node, b, r, r ? codes : gx::BinCodes{});
            } else {
              gx::route_block_rows(node, key, gx::RowColumns{views}, false, rows, b, r, r ? codes : gx::BinCodes{});
            }
            std::vector<gx::FixedCell> want(size, gx::FixedCell{0, 0});
            for (const std::int32_t i : in_node) {
              const std::uint8_t child = branches[static_cast<std::size_t>(i)];
              if (child == gx::kRowNotInNode) continue;
              ++routed;
              gx::FixedCell* row = want.data() + child * cells;
              if (c.interval_target) {
                gx::add_fixed_moments<true>(row, gx::fixed_moments(scale, weights[i], targets[i]));
              } else {
                gx::add_fixed(row[cb.chain], gx::fixed_weight(scale, weights[i]));
              }
            }
            for (std::size_t k = 0; k < size; ++k) {
              ASSERT_TRUE(table[k].lo == want[k].lo && table[k].hi == want[k].hi) << "cell " << k;
              ASSERT_EQ(plain[k], 0.0) << "cell " << k;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(routed, 0);
}

// A cut point that is not the lowest value of its bin splits the bin's
// values: such a split keeps the value route.
TEST_F(CodeRouteTest, CutInsideABinKeepsTheValueRoute) {
  gx::ModelContext* m = nullptr;
  const gx::TreeNode* grown = nullptr;
  grow_one_cut_split(m, grown);
  ASSERT_NE(grown, nullptr);
  const double cut = static_cast<const double*>(grown->split_values)[0];
  struct Probe {
    double cut;
    gx::CodeRoute::Source source;
  };
  const Probe probes[] = {
      {cut, gx::CodeRoute::Source::Bins},
      {std::nextafter(cut, HUGE_VAL), gx::CodeRoute::Source::None},
      {std::nextafter(cut, -HUGE_VAL), gx::CodeRoute::Source::None},
      {m->input_stats[4 * grown->split_input], gx::CodeRoute::Source::None},  // the range's low end
      {std::numeric_limits<double>::infinity(), gx::CodeRoute::Source::None},
      {gx::kMissing, gx::CodeRoute::Source::None},
  };
  for (const Probe& p : probes) {
    gx::TreeNode node = *grown;
    double value = p.cut;
    node.split_values = &value;
    gx::CodeRoute route{};
    gx::plan_code_route(&node, m, false, route);
    EXPECT_EQ(route.source, p.source) << p.cut;
  }
}

// A route over more than 256 value codes has no table: a split is routed
// by its codes only with at most kMaxCompared ascending cut codes, each a
// bin's lowest value; up to 256 value codes (B = 257) more cuts, or cuts
// out of order, go through the table, which 1-byte codes use.
TEST_F(CodeRouteTest, TwoByteCodesAreComparedOrRoutedByValue) {
  const auto [m, grown, lo, hi] = one_cut_split();
  ASSERT_NE(grown, nullptr);
  struct Probe {
    std::int32_t bins;
    std::int32_t cuts;
    bool descending;
    gx::CodeRoute::Source source;
    std::uint8_t compared;
    bool table;
  };
  const Probe probes[] = {
      {300, 2, false, gx::CodeRoute::Source::Bins, 2, false},
      {300, 7, false, gx::CodeRoute::Source::Bins, 7, false},
      {300, 8, false, gx::CodeRoute::Source::None, 0, false},
      {300, 2, true, gx::CodeRoute::Source::None, 0, false},
      {258, 8, false, gx::CodeRoute::Source::None, 0, false},
      {257, 8, false, gx::CodeRoute::Source::Bins, 0, true},
      {257, 2, true, gx::CodeRoute::Source::Bins, 0, true},
      {257, 2, false, gx::CodeRoute::Source::Bins, 2, false},
      {200, 8, false, gx::CodeRoute::Source::Bins, 0, true},
      {200, 2, true, gx::CodeRoute::Source::Bins, 0, true},
  };
  const std::int32_t bins = m->params.bins;
  for (const Probe& p : probes) {
    m->params.bins = p.bins;
    std::vector<double> cuts;
    for (std::int32_t j = 0; j < p.cuts; ++j) {
      const std::int64_t k = p.descending ? 40 - 10 * j : 10 + 10 * j;
      cuts.push_back(gx::bin_lower_edge(k, lo, hi, static_cast<std::uint32_t>(p.bins)));
    }
    gx::TreeNode node = *grown;
    node.split_values = cuts.data();
    node.value_count = p.cuts;
    gx::CodeRoute route{};
    gx::plan_code_route(&node, m, false, route);
    EXPECT_EQ(route.source, p.source) << p.bins << " bins, " << p.cuts << " cuts";
    if (route.source == gx::CodeRoute::Source::Bins) {
      EXPECT_EQ(route.compared_cuts, p.compared) << p.bins << " bins, " << p.cuts << " cuts";
      EXPECT_EQ(route.table, p.table) << p.bins << " bins, " << p.cuts << " cuts";
    }
  }
  m->params.bins = bins;
}

// A bin route gives each value code the child that the value route gives
// the values of its bin (its lowest value and the value just below the
// next bin), by its compared form (at most kMaxCompared ascending cuts) or
// by its table (more cuts, or cuts out of order), and leaves the codes from
// the missing code up to the value route.
TEST_F(CodeRouteTest, EachCodeGoesToTheChildOfItsBinsValues) {
  const auto [m, grown, lo, hi] = one_cut_split();
  ASSERT_NE(grown, nullptr);
  struct Probe {
    std::int32_t bins;
    std::vector<std::int64_t> cut_codes;  // each cut the lowest value of its bin
    bool table;
  };
  const Probe probes[] = {
      {11, {5}, false},
      {11, {1, 9}, false},
      {11, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {64, {3, 4, 17, 30, 31, 32, 50, 61, 62}, true},
      {200, {20, 10}, true},  // out of order: searched code by code
      {256, {1, 40, 41, 100, 200, 253, 254}, false},
      {257, {2, 7, 9, 30, 31, 32, 33, 34, 35, 60, 90, 120, 121, 200, 254, 255}, true},
  };
  const std::int32_t bins = m->params.bins;
  for (const Probe& p : probes) {
    m->params.bins = p.bins;
    const auto B = static_cast<std::uint32_t>(p.bins);
    std::vector<double> cuts;
    for (const std::int64_t k : p.cut_codes) cuts.push_back(gx::bin_lower_edge(k, lo, hi, B));
    // Every slot its own child, with a key apart from its index.
    std::vector<gx::TreeNode> kids(cuts.size() + 1);
    std::vector<gx::TreeNode*> kid_ptrs;
    for (std::size_t s = 0; s < kids.size(); ++s) {
      kids[s].registry_index = static_cast<std::int32_t>(1000 + 7 * s);
      kids[s].child_index = static_cast<std::uint8_t>(s);
      kid_ptrs.push_back(&kids[s]);
    }
    gx::TreeNode node = *grown;
    node.split_values = cuts.data();
    node.value_count = static_cast<std::int32_t>(cuts.size());
    node.children = kid_ptrs.data();
    node.child_count = static_cast<std::uint8_t>(kids.size());
    gx::CodeRoute route{};
    gx::plan_code_route(&node, m, false, route);
    ASSERT_EQ(route.source, gx::CodeRoute::Source::Bins) << p.bins << " bins";
    ASSERT_EQ(route.table, p.table) << p.bins << " bins";
    ASSERT_EQ(route.compared_cuts, p.table ? 0u : cuts.size()) << p.bins << " bins";
    // The route's child of a code, and whether it decides the code.
    const auto routed = [&route](std::uint32_t c, std::int32_t& id, std::uint8_t& branch) {
      if (route.table) {
        id = route.ids[c];
        branch = route.branches[c];
        return route.decided[c] != 0;
      }
      std::uint32_t slot = 0;
      for (std::uint32_t j = 0; j < route.compared_cuts; ++j) slot += c >= route.cut_codes[j] ? 1u : 0u;
      id = route.slot_ids[slot];
      branch = route.slot_branches[slot];
      return c < route.missing_code;
    };
    for (std::uint32_t c = 0; c + 1 < B; ++c) {
      const double low = gx::bin_lower_edge(c, lo, hi, B);
      const double values[] = {c == 0 ? lo : low, std::nextafter(gx::bin_lower_edge(c + 1, lo, hi, B), -HUGE_VAL)};
      std::int32_t id = -1;
      std::uint8_t branch = 0;
      ASSERT_TRUE(routed(c, id, branch)) << p.bins << " bins, code " << c;
      for (const double x : values) {
        ASSERT_EQ(gx::bin_code(x, lo, hi, B), c) << "code " << c;
        const gx::TreeNode* want = gx::child_for_interval(&node, x, -1);
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(id, want->registry_index) << p.bins << " bins, code " << c;
        EXPECT_EQ(branch, want->child_index) << p.bins << " bins, code " << c;
      }
    }
    std::int32_t id = -1;
    std::uint8_t branch = 0;
    for (std::uint32_t c = B - 1; c < (route.table ? route.decided.size() : B); ++c) {
      EXPECT_FALSE(routed(c, id, branch)) << p.bins << " bins, code " << c;
    }
  }
  m->params.bins = bins;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeRouteTest,
    ::testing::Values(RouteCase{"binary_class", false, 11, 2, 0, 1, false, true},
                      RouteCase{"wide_class_weighted", false, 16, 4, 0, 3, true, false},
                      RouteCase{"surrogates_class", false, 11, 3, 2, 2, false, true},
                      RouteCase{"interval_target", true, 11, 3, 0, 1, false, true},
                      RouteCase{"interval_target_surrogates_weighted", true, 7, 2, 3, 3, true, false},
                      RouteCase{"many_bins", false, 200, 3, 0, 2, false, true},
                      RouteCase{"byte_codes_without_missing_wide_with", false, 256, 3, 0, 2, false,
                                true},
                      RouteCase{"byte_codes_without_missing_surrogates_weighted", true, 256, 4, 2,
                                3, true, false},
                      RouteCase{"two_byte_bins", false, 300, 3, 0, 1, false, false},
                      RouteCase{"two_byte_bins_interval_target_surrogates_weighted", true, 300, 2,
                                2, 2, true, false},
                      RouteCase{"two_byte_bins_wide_class", false, 1000, 4, 0, 3, false, true}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
