// The pass against a plain per-row recount: random rows of every storage
// code that prepare inputs chooses, about 15% missing cells, integer
// weights and targets on a grid of eighths (every sum exact), counted by 1,
// 3 and 8 workers and by one worker as a one-process grid.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

#include "data/prepare.h"
#include "grow/node_rows.h"
#include "pass_fixture.h"

namespace node_stats_test {
namespace {

constexpr std::int32_t kBins = 9;  // B - 1 = 8: value bins are exact for halves
constexpr std::int32_t kSplitInput = 2;

// The inputs: two, three and four levels, a byte and a 16-bit input by level
// count, and two binned interval inputs.
std::vector<InputSpec> recount_inputs() {
  std::vector<InputSpec> inputs;
  for (std::int32_t levels : {2, 3, 4, 10, 300}) {
    inputs.push_back({gx::storage_code_for_levels(levels), levels + 1});
  }
  inputs.push_back({gx::STORAGE_DOUBLE, 0});
  inputs.push_back({gx::STORAGE_DOUBLE, 0});
  return inputs;
}

std::vector<SourceRow> random_rows(std::int32_t count, bool interval, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> level10(0, 9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::int32_t level_counts[] = {2, 3, 4, 10, 300};
  std::vector<SourceRow> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    SourceRow row;
    row.chain = interval ? 0 : static_cast<std::int32_t>(gen() % 3);
    row.target = static_cast<double>(static_cast<int>(gen() % 81) - 40) / 8.0;
    row.weight = static_cast<double>(gen() % 5);
    row.worker = static_cast<std::int32_t>(gen() % 24);
    for (std::int32_t q = 0; q < 7; ++q) {
      gx::PackedValue v{};
      v.missing = unit(gen) < 0.15 ? 1 : 0;
      if (q < 5) {
        v.level = static_cast<std::int32_t>(gen() % static_cast<unsigned>(level_counts[q]));
      } else {
        v.number = static_cast<double>(gen() % 17) / 2.0;  // 0, 0.5, ..., 8
      }
      if (i < 2 && q >= 5) {  // the range ends are present
        v.missing = 0;
        v.number = i == 0 ? 0.0 : 8.0;
      }
      row.values.push_back(v);
    }
    const gx::PackedValue& split = row.values[kSplitInput];
    row.branch = {0, static_cast<std::uint8_t>(split.missing ? 255 : split.level % 3)};
    rows.push_back(row);
  }
  return rows;
}

// floor(8 * (x / 8)) capped at B - 2, exact for halves in [0, 8].
std::int64_t reference_bin(std::int32_t, double x) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(x)), kBins - 2);
}

struct Outcome {
  std::vector<double> leaf;
  std::vector<double> split;
};

// The model's two slots (a root leaf, a root split three ways) and its
// rows, binned.
void fill_model(PassModel& pm, const std::vector<SourceRow>& rows) {
  pm.set_stats(5, 0.0, 8.0);
  pm.set_stats(6, 0.0, 8.0);
  pm.make_leaf_slot(0);
  pm.make_split_slot(1, 3);
  pm.write_rows(rows);
  pm.bin_blocks();
}

// Builds the model, runs the pass, returns worker 0's two tables.
Outcome run_pass(std::int32_t workers, bool interval, bool weighted, bool as_grid,
                 const std::vector<SourceRow>& rows, bool check_recount,
                 std::int32_t rows_per_block = 97) {
  PassModel pm(workers, interval, weighted, recount_inputs(), 3, kBins, rows_per_block, 2);
  EXPECT_TRUE(pm.started());
  EXPECT_EQ(pm.worker_count(), workers);
  fill_model(pm, rows);
  std::int64_t binned = 0;
  pm.for_each_block([&](gx::RowBlock* b) { binned += b->bin_width != 0 ? 1 : 0; });
  EXPECT_GT(binned, 0);
  pm.make_tables(-99.0);
  if (as_grid) {
    gx::set_grid_comm(host::local_grid());
    pm.instance()->params.grid_rank = 0;
    pm.instance()->reduce_chunk = 0;
  }
  EXPECT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);

  const std::int64_t S = pm.total_level_rows();
  const std::int64_t C = pm.cells();
  Outcome out;
  out.leaf.assign(pm.table(0, 0), pm.table(0, 0) + S * C);
  out.split.assign(pm.table(0, 1), pm.table(0, 1) + S * C * 3);
  if (check_recount) {
    const auto want_leaf = recount(pm, rows, 0, 1, reference_bin);
    const auto want_split = recount(pm, rows, 1, 3, reference_bin);
    EXPECT_EQ(out.leaf, want_leaf);
    EXPECT_EQ(out.split, want_split);
    // The room past S x C x n is not touched.
    EXPECT_EQ(pm.table(0, 0)[S * C], -99.0);
    EXPECT_EQ(pm.table(0, 1)[S * C * 3], -99.0);
  }
  EXPECT_EQ(pm.range(0, 0), 0);
  EXPECT_EQ(pm.range(0, 1), 7);
  return out;
}

class Recount : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(Recount, EveryWorkerCountEqualsThePlainRecountBitForBit) {
  const auto [interval, weighted] = GetParam();
  const auto rows = random_rows(3000, interval, interval ? 17u : 5u);
  const Outcome one = run_pass(1, interval, weighted, false, rows, true);
  // The recount is not trivially zero.
  double total = 0.0;
  for (double v : one.split) total += v;
  EXPECT_GT(total, 1000.0);
  for (std::int32_t workers : {3, 8}) {
    SCOPED_TRACE(workers);
    const Outcome many = run_pass(workers, interval, weighted, false, rows, true);
    ASSERT_EQ(many.leaf.size(), one.leaf.size());
    EXPECT_EQ(std::memcmp(many.leaf.data(), one.leaf.data(), one.leaf.size() * 8), 0);
    EXPECT_EQ(std::memcmp(many.split.data(), one.split.data(), one.split.size() * 8), 0);
  }
  {
    // Blocks larger than the pass's active-row chunks.
    SCOPED_TRACE("large blocks");
    const Outcome large = run_pass(1, interval, weighted, false, rows, true, 2600);
    EXPECT_EQ(std::memcmp(large.split.data(), one.split.data(), one.split.size() * 8), 0);
  }
  SCOPED_TRACE("one-process grid");
  const Outcome grid = run_pass(1, interval, weighted, true, rows, true);
  EXPECT_EQ(std::memcmp(grid.split.data(), one.split.data(), one.split.size() * 8), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, Recount,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Interval" : "Class") +
                                  (std::get<1>(info.param) ? "Weighted" : "Unweighted");
                         });

// Every worker's lists of the rows of slot 0 (a leaf) and slot 1 (a split
// node), then its rows counted with child `derived` of slot 1 left out
// (with `clear`, each worker first clears its tables as the growth pass
// does). Any worker may count any owner's rows: worker w counts owner
// (w + 1) mod n's.
void count_without_child(PassModel& pm, std::int32_t derived, bool clear = false) {
  gx::ModelContext& m = pm.model();
  const std::int32_t workers = pm.worker_count();
  std::vector<gx::TreeNode*> nodes = {pm.node(0), pm.node(1)};
  const std::vector<std::int32_t> keys = {nodes[0]->registry_index, nodes[1]->registry_index};
  const std::vector<gx::DerivedChild> skipped = {gx::DerivedChild{}, gx::DerivedChild::at(derived)};
  const std::vector<std::int64_t> totals = pm.level_totals();
  for (std::int32_t w = 0; w < workers; ++w) {
    ASSERT_EQ(gx::make_node_rows(pm.worker(w).work_pool, &m, w, nodes, pm.worker(w).node_rows), GX_OK);
    ASSERT_NE(pm.worker(w).node_rows, nullptr);
  }
  const gx::NodeStatsPass pass{pm.done(), totals, nodes, gx::NodeStatsMode::split_search, keys, true, skipped};
  for (std::int32_t w = 0; clear && w < workers; ++w) gx::clear_node_tables(&pm.worker(w), &m, pass);
  for (std::int32_t w = 0; w < workers; ++w) {
    gx::count_listed_part(&pm.worker(w), &m, pass, &pm.worker((w + 1) % workers), 1, 0);
  }
}

void release_lists(PassModel& pm) {
  for (std::int32_t w = 0; w < pm.worker_count(); ++w) gx::release_node_rows(pm.worker(w).node_rows);
}

// Rows counted from the workers' lists with one child left out: that
// child's cells get only the rows that reached no child (taken out), and
// with the node's own counts added and the other children's taken away
// they are the plain recount of the child; the other children's cells are
// the plain recount. Slot 0 is a root leaf over every row, so its recount
// is the counts the split node (slot 1) kept as a leaf; its rows with a
// missing split value reach no child.
TEST(DerivedChild, CountsOfTheOtherChildrenAndTheNodeGiveItsRecount) {
  const auto rows = random_rows(3000, false, 29u);
  for (std::int32_t workers : {1, 3, 8}) {
    for (std::int32_t derived : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, child " << derived);
      PassModel pm(workers, false, false, recount_inputs(), 3, kBins, 97, 2);
      ASSERT_TRUE(pm.started());
      fill_model(pm, rows);
      pm.make_tables(0.0);
      gx::ModelContext& m = pm.model();
      ASSERT_NO_FATAL_FAILURE(count_without_child(pm, derived));
      const std::int64_t S = pm.total_level_rows();
      const std::int64_t C = pm.cells();
      std::vector<double> leaf(static_cast<std::size_t>(S * C), 0.0);
      std::vector<double> split(static_cast<std::size_t>(S * C * 3), 0.0);
      for (std::int32_t w = 0; w < workers; ++w) {
        for (std::size_t i = 0; i < leaf.size(); ++i) leaf[i] += pm.table(w, 0)[i];
        for (std::size_t i = 0; i < split.size(); ++i) split[i] += pm.table(w, 1)[i];
      }
      const auto want_leaf = recount(pm, rows, 0, 1, reference_bin);
      const auto want_split = recount(pm, rows, 1, 3, reference_bin);
      EXPECT_EQ(leaf, want_leaf);
      double lost = 0.0;
      for (std::int64_t k = 0; k < C; ++k) {
        std::int64_t M = 0;
        for (std::int32_t q = 0; q < m.params.input_count; ++q) {
          const std::int64_t L = pm.level_rows(q);
          for (std::int64_t c = 0; c < L; ++c) {
            double made = leaf[static_cast<std::size_t>(k * S + M + c)];
            for (std::int64_t b = 0; b < 3; ++b) {
              const double cell = split[static_cast<std::size_t>((k * S + M) * 3 + b * L + c)];
              const double want = want_split[static_cast<std::size_t>((k * S + M) * 3 + b * L + c)];
              if (b == derived) {
                made += cell;
                lost -= q == 0 ? cell : 0.0;
              } else {
                made -= cell;
                EXPECT_EQ(cell, want) << "child " << b << " input " << q << " cell " << c;
              }
            }
            EXPECT_EQ(made, want_split[static_cast<std::size_t>((k * S + M) * 3 + derived * L + c)])
                << "input " << q << " cell " << c;
          }
          M += L;
        }
      }
      // Rows with a missing split value reached no child: some were taken out.
      EXPECT_GT(lost, 50.0);
      release_lists(pm);
    }
  }
}

// The same where the model's sums are exact (an interval target, or
// weights of a class target that need not be whole): the workers' fixed-point
// tables, their derived child made in fixed point as the split search makes
// it, then read as doubles, are the plain recount bit for bit (targets in
// eighths and whole weights: every double sum exact too). As the growth
// pass clears them, the derived child's cells are cleared only by a worker
// that takes rows out of them, and only such workers' are merged: tables
// that start as garbage give the same sums.
class DerivedExactChild : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(DerivedExactChild, CountsOfTheOtherChildrenAndTheNodeGiveItsRecount) {
  const bool interval = std::get<0>(GetParam());
  const bool weighted = std::get<1>(GetParam());
  const auto rows = random_rows(3000, interval, 31u);
  for (std::int32_t workers : {1, 3, 8}) {
    for (std::int32_t derived : {0, 2}) {
      for (const bool lazy : {false, true}) {
        SCOPED_TRACE(testing::Message() << workers << " workers, child " << derived << (lazy ? ", lazy" : ""));
        PassModel pm(workers, interval, weighted, recount_inputs(), 3, kBins, 97, 2);
        ASSERT_TRUE(pm.started());
        fill_model(pm, rows);
        pm.make_tables(0.0);
        pm.make_fixed_tables(4.0, 5.0, lazy);
        gx::ModelContext& m = pm.model();
        ASSERT_NE(m.fixed_scale.exact, 0);
        ASSERT_NO_FATAL_FAILURE(count_without_child(pm, derived, lazy));
        const std::int64_t S = pm.total_level_rows();
        const std::int64_t C = pm.cells();
        // Number (lane or class k, entry M + c) of branch b of a table of n
        // branches.
        const auto at = [&](std::int64_t n, std::int64_t k, std::int64_t M, std::int64_t b,
                            std::int64_t L, std::int64_t c) {
          return static_cast<std::size_t>(interval ? (M * n + b * L + c) * 4 + k : (k * S + M) * n + b * L + c);
        };
        std::vector<gx::FixedCell> leaf(static_cast<std::size_t>(S * C), gx::FixedCell{});
        std::vector<gx::FixedCell> split(static_cast<std::size_t>(S * C * 3), gx::FixedCell{});
        std::int32_t taking = 0;
        for (std::int32_t w = 0; w < workers; ++w) {
          gx::add_fixed_cells(leaf.data(), pm.fixed_table(w, 0), S * C);
          const bool took = lazy && pm.worker(w).fixed_taken_out[1] != 0;
          taking += took ? 1 : 0;
          std::int64_t M = 0;
          for (std::int32_t q = 0; q < m.params.input_count; ++q) {
            const std::int64_t L = pm.level_rows(q);
            // An interval target's branch holds its L entries' four lanes in one run.
            for (std::int64_t k = 0; k < (interval ? 1 : C); ++k) {
              for (std::int64_t b = 0; b < 3; ++b) {
                if (lazy && b == derived && !took) continue;
                gx::add_fixed_cells(split.data() + at(3, k, M, b, L, 0), pm.fixed_table(w, 1) + at(3, k, M, b, L, 0),
                                    interval ? L * 4 : L);
              }
            }
            M += L;
          }
        }
        if (lazy) {
          EXPECT_GT(taking, 0);
        }
        std::int64_t taken_out = 0;
        std::int64_t M = 0;
        for (std::int32_t q = 0; q < m.params.input_count; ++q) {
          const std::int64_t L = pm.level_rows(q);
          for (std::int64_t k = 0; k < C; ++k) {
            for (std::int64_t c = 0; c < L; ++c) {
              gx::FixedCell& made = split[at(3, k, M, derived, L, c)];
              taken_out += gx::fixed_of(made) != 0 ? 1 : 0;
              gx::add_fixed(made, gx::fixed_of(leaf[at(1, k, M, 0, L, c)]));
              for (std::int64_t b = 0; b < 3; ++b) {
                if (b != derived) gx::sub_fixed(made, gx::fixed_of(split[at(3, k, M, b, L, c)]));
              }
            }
          }
          M += L;
        }
        // Rows with a missing split value reached no child: some were taken out.
        EXPECT_GT(taken_out, 50);
        std::vector<double> leaf_sums(leaf.size());
        std::vector<double> split_sums(split.size());
        gx::fixed_to_doubles(m.fixed_scale, interval, leaf.data(), S * C, leaf_sums.data());
        gx::fixed_to_doubles(m.fixed_scale, interval, split.data(), S * C * 3, split_sums.data());
        EXPECT_EQ(leaf_sums, recount(pm, rows, 0, 1, reference_bin));
        EXPECT_EQ(split_sums, recount(pm, rows, 1, 3, reference_bin));
        release_lists(pm);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, DerivedExactChild,
                         ::testing::Values(std::make_tuple(true, false), std::make_tuple(true, true),
                                           std::make_tuple(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Interval" : "Class") +
                                  (std::get<1>(info.param) ? "Weighted" : "Unweighted");
                         });

}  // namespace
}  // namespace node_stats_test
