// The merge of the workers' node tables: the ranges the workers share out,
// the choice between merging on one worker and on all, and tables that stay
// bit for bit those of the serial merge, worker 0's plus worker 1's plus
// worker 2's ..., whatever the worker count. The weights are not dyadic, so
// that sums formed in any other order would differ in their last bits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pass_fixture.h"

namespace node_stats_test {
namespace {

TEST(MergeRanges, PiecesOfWholeLinesCoverTheTableInWorkerOrder) {
  for (std::int64_t size : {0, 1, 7, 8, 9, 63, 100, 16384, 100003}) {
    for (std::int32_t workers = 1; workers <= 9; ++workers) {
      SCOPED_TRACE("size " + std::to_string(size) + ", workers " + std::to_string(workers));
      std::int64_t next = 0;
      for (std::int32_t w = 0; w < workers; ++w) {
        const gx::CellRange r = gx::merge_range(size, workers, w);
        EXPECT_EQ(r.first, next) << "worker " << w;
        EXPECT_GE(r.end, r.first) << "worker " << w;
        EXPECT_LE(r.end, size) << "worker " << w;
        if (r.end > r.first && r.end < size) {
          EXPECT_EQ(r.end % gx::kMergeAlign, 0) << "worker " << w << " ends inside a line";
        }
        next = r.end;
      }
      EXPECT_EQ(next, size);
    }
  }
}

TEST(MergeRanges, OnlyLargeMergesAreShared) {
  EXPECT_FALSE(gx::merges_in_parallel(1 << 24, 1));
  EXPECT_FALSE(gx::merges_in_parallel(gx::kParallelMergeAdds / 7 - 1, 8));
  EXPECT_TRUE(gx::merges_in_parallel(gx::kParallelMergeAdds / 7 + 1, 8));
  EXPECT_FALSE(gx::merges_in_parallel(gx::kParallelMergeAdds - 1, 2));
  EXPECT_TRUE(gx::merges_in_parallel(gx::kParallelMergeAdds, 2));
}

// Inputs wide enough for the shared merge even on two workers: three 16-bit
// inputs of 1500 levels, a byte input, and a binned interval input.
constexpr std::int32_t kBins = 9;
std::vector<InputSpec> wide_inputs() {
  return {{gx::STORAGE_UINT16, 1501},
          {gx::STORAGE_UINT16, 1501},
          {gx::STORAGE_UINT16, 1501},
          {gx::STORAGE_BYTE, 41},
          {gx::STORAGE_DOUBLE, 0}};
}

std::vector<SourceRow> random_rows(std::int32_t count, bool interval, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::int32_t levels[] = {1500, 1500, 1500, 40};
  std::vector<SourceRow> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    SourceRow row;
    row.chain = interval ? 0 : static_cast<std::int32_t>(gen() % 3);
    row.target = unit(gen) * 10.0 - 3.0;
    row.weight = 0.1 + unit(gen);
    row.worker = static_cast<std::int32_t>(gen() % 64);
    for (std::int32_t q = 0; q < 5; ++q) {
      gx::PackedValue v{};
      v.missing = unit(gen) < 0.1 ? 1 : 0;
      if (q < 4) {
        // Few levels per input, so that many rows share a cell.
        v.level = static_cast<std::int32_t>(gen() % 7) * (levels[q] / 7);
      } else {
        v.number = unit(gen) * 8.0;
      }
      row.values.push_back(v);
    }
    const gx::PackedValue& split = row.values[3];
    row.branch = {0, static_cast<std::uint8_t>(split.missing ? 255 : split.level % 4)};
    rows.push_back(row);
  }
  return rows;
}

struct Tables {
  std::vector<std::vector<double>> slot;  // per slot, S x C x n numbers
};

Tables copy_tables(PassModel& pm, std::int32_t w) {
  const std::int64_t SC = pm.total_level_rows() * pm.cells();
  return {{std::vector<double>(pm.table(w, 0), pm.table(w, 0) + SC),
           std::vector<double>(pm.table(w, 1), pm.table(w, 1) + SC * 4)}};
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every case's slots: a leaf in slot 0, a node split on the byte input in
// slot 1; the cells past the tables hold -99.
void set_up(PassModel& pm, const std::vector<SourceRow>& rows) {
  pm.set_stats(4, 0.0, 8.0);
  pm.make_leaf_slot(0);
  pm.make_split_slot(1, 4);
  pm.write_rows(rows);
  pm.make_tables(-99.0);
}

class SharedMerge : public ::testing::TestWithParam<std::tuple<bool, std::int32_t>> {};

// Per worker count: the pass, whose merge is shared, against the serial fold
// of the workers' own tables in worker order. Worker 0's own table comes from
// a second pass in which the other workers hold no rows.
TEST_P(SharedMerge, TablesAreTheSerialMergesBitForBit) {
  const auto [interval, workers] = GetParam();
  const auto rows = random_rows(6000, interval, interval ? 5u : 9u);
  PassModel pm(workers, interval, true, wide_inputs(), 3, kBins, 211, 2);
  ASSERT_TRUE(pm.started());
  ASSERT_EQ(pm.worker_count(), workers);
  set_up(pm, rows);
  const std::int64_t SC = pm.total_level_rows() * pm.cells();
  ASSERT_TRUE(gx::merges_in_parallel(SC * 5, workers)) << "the merge must be shared here";

  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  const Tables merged = copy_tables(pm, 0);
  std::vector<Tables> own(static_cast<std::size_t>(workers));
  for (std::int32_t w = 1; w < workers; ++w) own[w] = copy_tables(pm, w);

  // Worker 0's own table: the same pass with every other worker's chains
  // put aside (their empty tables add +0.0, which keeps every bit).
  gx::RowBlock*** chains = pm.model().training_blocks;
  std::vector<gx::RowBlock**> kept(chains, chains + workers);
  for (std::int32_t w = 1; w < workers; ++w) chains[w] = nullptr;
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  for (std::int32_t w = 1; w < workers; ++w) chains[w] = kept[static_cast<std::size_t>(w)];
  own[0] = copy_tables(pm, 0);

  bool order_matters = false;
  for (std::size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    std::vector<double> serial = own[0].slot[s];
    std::vector<double> reversed(serial.size(), 0.0);
    for (std::int32_t w = 1; w < workers; ++w) {
      const auto& part = own[static_cast<std::size_t>(w)].slot[s];
      for (std::size_t i = 0; i < serial.size(); ++i) serial[i] += part[i];
    }
    for (std::int32_t w = workers - 1; w >= 0; --w) {
      const auto& part = own[static_cast<std::size_t>(w)].slot[s];
      for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] += part[i];
    }
    EXPECT_TRUE(same_bits(merged.slot[s], serial));
    order_matters = order_matters || !same_bits(reversed, serial);
  }
  // The case can tell orders apart: summed the other way round, some cell
  // has other bits.
  EXPECT_TRUE(order_matters || workers < 3);
  // Nothing past the slots' tables was written.
  EXPECT_EQ(pm.table(0, 0)[SC], -99.0);
  EXPECT_EQ(pm.table(0, 1)[SC * 4], -99.0);
}

INSTANTIATE_TEST_SUITE_P(Workers, SharedMerge,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(2, 3, 5, 8, 11)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Interval" : "Class") +
                                  std::to_string(std::get<1>(info.param)) + "Workers";
                         });

// The workers share out each other's rows (a worker that is done takes
// pieces of the others'), yet every worker's table must be the sum of its own
// rows in its own order. The reference for worker w: a pass on one worker
// over w's rows alone, in the same order.
class SharedGather : public ::testing::TestWithParam<std::tuple<bool, std::int32_t>> {};

Tables own_rows_alone(const std::vector<SourceRow>& rows, bool interval, std::int32_t workers,
                      std::int32_t w) {
  std::vector<SourceRow> mine;
  for (const SourceRow& row : rows) {
    if (row.worker % workers == w) {
      mine.push_back(row);
      mine.back().worker = 0;
    }
  }
  PassModel one(1, interval, true, wide_inputs(), 3, kBins, 211, 2);
  EXPECT_TRUE(one.started());
  set_up(one, mine);
  EXPECT_EQ(one.run(gx::NodeStatsMode::split_search), GX_OK);
  return copy_tables(one, 0);
}

TEST_P(SharedGather, EveryTableHoldsItsOwnRowsInTheirOrderBitForBit) {
  const auto [interval, workers] = GetParam();
  const auto rows = random_rows(6000, interval, interval ? 7u : 3u);
  std::vector<Tables> alone;
  for (std::int32_t w = 0; w < workers; ++w) alone.push_back(own_rows_alone(rows, interval, workers, w));

  PassModel pm(workers, interval, true, wide_inputs(), 3, kBins, 211, 2);
  ASSERT_TRUE(pm.started());
  set_up(pm, rows);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
    const Tables merged = copy_tables(pm, 0);
    for (std::size_t s = 0; s < 2; ++s) {
      std::vector<double> serial = alone[0].slot[s];
      for (std::int32_t w = 1; w < workers; ++w) {
        const auto& part = alone[static_cast<std::size_t>(w)].slot[s];
        for (std::size_t i = 0; i < serial.size(); ++i) serial[i] += part[i];
        EXPECT_TRUE(same_bits(copy_tables(pm, w).slot[s], part)) << "worker " << w << ", slot " << s;
      }
      EXPECT_TRUE(same_bits(merged.slot[s], serial)) << "slot " << s;
    }
  }

  // One worker holds every row there is: the others, with nothing of their
  // own, take its pieces; its table is still its rows in their order.
  gx::RowBlock*** chains = pm.model().training_blocks;
  const std::int32_t last = workers - 1;
  std::vector<gx::RowBlock**> kept(chains, chains + workers);
  for (std::int32_t w = 0; w < last; ++w) chains[w] = nullptr;
  ASSERT_EQ(pm.run(gx::NodeStatsMode::split_search), GX_OK);
  for (std::int32_t w = 0; w < last; ++w) chains[w] = kept[static_cast<std::size_t>(w)];
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_TRUE(same_bits(copy_tables(pm, last).slot[s], alone[static_cast<std::size_t>(last)].slot[s]))
        << "slot " << s;
    // Worker 0 held nothing: its table is the last worker's plus zeros.
    EXPECT_TRUE(same_bits(copy_tables(pm, 0).slot[s], alone[static_cast<std::size_t>(last)].slot[s]))
        << "slot " << s;
  }
  const std::int64_t SC = pm.total_level_rows() * pm.cells();
  EXPECT_EQ(pm.table(last, 0)[SC], -99.0);
  EXPECT_EQ(pm.table(last, 1)[SC * 4], -99.0);
}

INSTANTIATE_TEST_SUITE_P(Workers, SharedGather,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(2, 3, 8)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Interval" : "Class") +
                                  std::to_string(std::get<1>(info.param)) + "Workers";
                         });

}  // namespace
}  // namespace node_stats_test
