// The grid reduction, seen through a recording message-passing table that
// plays rank r of three (root 2): it records every reduce (offset into the
// table, count, receiving rank, in-place or not) and changes no data.
#include <gtest/gtest.h>

#include <climits>

#include "pass_fixture.h"

namespace node_stats_test {
namespace {

struct ReduceCall {
  std::int64_t offset;  // numbers from the start of worker 0's table
  std::int32_t count;
  std::int32_t receiving;
  bool in_place;
  bool operator==(const ReduceCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReduceCall& c) {
  return os << "{" << c.offset << ", " << c.count << ", to " << c.receiving
            << (c.in_place ? ", in place}" : "}");
}

// The recording table: one instance per test, reached through statics
// because the table's functions take no user data.
struct Recorder {
  static inline std::vector<ReduceCall> calls;
  static inline const double* base = nullptr;
  static inline std::int32_t fail_call = -1;  // index of a call that reports failure
  static inline int in_place_marker = 0;
  static inline int sum_marker = 0;
  static inline int double_marker = 0;
  static inline int comm_marker = 0;

  static std::int32_t reduce(const void* send, void* recv, std::int32_t count, GridHandle type,
                             GridHandle op, std::int32_t root, GridHandle comm) {
    EXPECT_EQ(type, &double_marker);
    EXPECT_EQ(op, &sum_marker);
    EXPECT_EQ(comm, &comm_marker);
    const bool in_place = send == &in_place_marker;
    const auto* data = static_cast<const double*>(in_place ? recv : send);
    if (!in_place) {
      EXPECT_EQ(recv, nullptr);
    }
    calls.push_back({data - base, count, root, in_place});
    const auto index = static_cast<std::int32_t>(calls.size()) - 1;
    return index == fail_call ? 15 : 0;
  }

  static GridComm table() {
    calls.clear();
    fail_call = -1;
    GridComm g{};
    g.root_rank = 2;
    g.type_double = &double_marker;
    g.op_sum = &sum_marker;
    g.in_place = &in_place_marker;
    g.reduce = &Recorder::reduce;
    return g;
  }
};

constexpr std::int32_t kRanks = 3;

// A model of class inputs with the given level rows; bare worker; slot 0 a
// leaf, slot 1 a split node with three children.
struct GridModel {
  GridModel(std::vector<std::int32_t> level_rows, bool interval, std::int32_t rank)
      : pm(0, interval, false, specs(level_rows), 3, 9, 64, 2) {
    pm.make_leaf_slot(0);
    pm.make_split_slot(1, 3);
    pm.make_tables(0.0);
    grid = Recorder::table();
    gx::set_grid_comm(&grid);
    pm.instance()->params.grid_rank = rank;
    pm.instance()->communicator = &Recorder::comm_marker;
    Recorder::base = pm.table(0, 1);
    sums.assign(12, 1.0);
    pm.node(1)->train_sums = sums.data();
    pm.done()[0] = 1;  // only the split slot takes part unless a test says otherwise
  }
  static std::vector<InputSpec> specs(const std::vector<std::int32_t>& level_rows) {
    std::vector<InputSpec> s;
    for (std::int32_t l : level_rows) s.push_back({gx::STORAGE_BYTE, l});
    return s;
  }
  PassModel pm;
  GridComm grid{};
  std::vector<double> sums;
};

// The expected calls of the dealt form: per target level (class) or once,
// per rank, the rank's run of cells.
std::vector<ReduceCall> dealt_calls(const std::vector<std::int32_t>& L, std::int64_t cells,
                                    bool interval, std::int64_t n, std::int32_t own_rank,
                                    const std::vector<std::int64_t>& first,
                                    const std::vector<std::int64_t>& count) {
  std::int64_t S = 0;
  for (auto l : L) S += l;
  std::vector<ReduceCall> want;
  const std::int64_t planes = interval ? 1 : cells;
  for (std::int64_t k = 0; k < planes; ++k) {
    for (std::int32_t r = 0; r < kRanks; ++r) {
      std::int64_t M = 0, span = 0;
      for (std::int64_t p = 0; p < first[r]; ++p) M += L[p];
      for (std::int64_t p = first[r]; p < first[r] + count[r]; ++p) span += L[p];
      const std::int64_t offset = interval ? M * n * 4 : (k * S + M) * n;
      const std::int64_t size = interval ? span * n * 4 : span * n;
      want.push_back({offset, static_cast<std::int32_t>(size), r, r == own_rank});
    }
  }
  return want;
}

struct DealCase {
  std::vector<std::int32_t> level_rows;
  bool interval;
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> count;
};

// "Positions5Interval": a case's name and its printout.
std::string deal_name(const DealCase& c) {
  return "Positions" + std::to_string(c.level_rows.size()) + (c.interval ? "Interval" : "Class");
}
void PrintTo(const DealCase& c, std::ostream* os) { *os << deal_name(c); }

class Dealt : public ::testing::TestWithParam<DealCase> {};

TEST_P(Dealt, EveryRankMakesTheSameCallsAndKeepsItsOwnRange) {
  const DealCase& c = GetParam();
  const std::int64_t n = 3;
  for (std::int32_t rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE(rank);
    GridModel g(c.level_rows, c.interval, rank);
    ASSERT_EQ(g.pm.run(gx::NodeStatsMode::split_search), GX_OK);
    EXPECT_EQ(Recorder::calls,
              dealt_calls(c.level_rows, g.pm.cells(), c.interval, n, rank, c.first, c.count));
    EXPECT_EQ(g.pm.range(1, 0), c.first[rank]);
    EXPECT_EQ(g.pm.range(1, 1), c.first[rank] + c.count[rank]);
    // The done slot keeps its range.
    EXPECT_EQ(g.pm.range(0, 0), -7);
    auto& m = g.pm.model();
    for (std::int32_t r = 0; r < kRanks; ++r) {
      if (rank == 2) {
        EXPECT_EQ(m.gather_counts[r], c.count[r] * n);
        EXPECT_EQ(m.gather_offsets[r], c.first[r] * n);
      } else {
        EXPECT_EQ(m.gather_counts[r], -7);
        EXPECT_EQ(m.gather_offsets[r], -7);
      }
    }
    // Predictions are the root's: the children's arrays are pointed at only there.
    gx::TreeNode* split = g.pm.node(1);
    for (std::int64_t child = 0; child < 3; ++child) {
      EXPECT_EQ(split->children[child]->train_sums,
                rank == 2 ? split->train_sums + g.pm.cells() * child : nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grid, Dealt,
    ::testing::Values(
        // 5 positions: counts 2, 2, 1 from 0, 2, 4.
        DealCase{{3, 4, 5, 11, 3}, false, {0, 2, 4}, {2, 2, 1}},
        DealCase{{3, 4, 5, 11, 3}, true, {0, 2, 4}, {2, 2, 1}},
        // 2 positions: rank 2 is empty yet makes every call with count 0.
        DealCase{{6, 2}, false, {0, 1, 2}, {1, 1, 0}},
        DealCase{{6, 2}, true, {0, 1, 2}, {1, 1, 0}}),
    [](const ::testing::TestParamInfo<DealCase>& info) { return deal_name(info.param); });

TEST(GridDeal, PositionsAreDealtInContiguousBlocks) {
  struct Row {
    std::int64_t positions, rank, ranks, first, count;
  };
  const Row rows[] = {{5, 0, 3, 0, 2}, {5, 1, 3, 2, 2}, {5, 2, 3, 4, 1}, {2, 2, 3, 2, 0},
                      {2, 0, 3, 0, 1}, {0, 0, 3, 0, 0}, {7, 3, 3, 0, 0}, {9, 1, 1, 0, 0},
                      {9, 0, 1, 0, 9}, {1LL << 40, 1, 3, 366503875926LL, 366503875925LL}};
  for (const Row& r : rows) {
    const gx::PositionDeal d = gx::deal_positions(r.positions, r.rank, r.ranks);
    EXPECT_EQ(d.first, r.first) << r.positions << " " << r.rank;
    EXPECT_EQ(d.count, r.count) << r.positions << " " << r.rank;
  }
}

TEST(GridPieces, FactorBelowOneCountsAsTwoAndPiecesFitA32BitCount) {
  EXPECT_EQ(gx::reduce_piece_limit(0), 16384);
  EXPECT_EQ(gx::reduce_piece_limit(-3), 16384);
  EXPECT_EQ(gx::reduce_piece_limit(INT_MIN), 16384);
  EXPECT_EQ(gx::reduce_piece_limit(1), 8192);
  EXPECT_EQ(gx::reduce_piece_limit(5), 40960);
  EXPECT_EQ(gx::reduce_piece_limit(262143), 262143LL * 8192);
  EXPECT_EQ(gx::reduce_piece_limit(262144), INT_MAX);  // 2^31 would not fit
  EXPECT_EQ(gx::reduce_piece_limit(INT_MAX), INT_MAX);
}

// Whole table to the root in pieces: reduce-all, and surrogate mode whatever
// reduce-all says.
struct WholeCase {
  bool reduce_all;
  gx::NodeStatsMode mode;
  std::int32_t chunk;
  bool interval;
};

// "SearchReduceAllChunkMinus4Class": a case's name and its printout.
std::string whole_name(const WholeCase& c) {
  return std::string(c.mode == gx::NodeStatsMode::surrogates ? "Surrogates" : "Search") +
         (c.reduce_all ? "ReduceAll" : "") + "Chunk" + (c.chunk < 0 ? "Minus" : "") +
         std::to_string(c.chunk < 0 ? -c.chunk : c.chunk) + (c.interval ? "Interval" : "Class");
}
void PrintTo(const WholeCase& c, std::ostream* os) { *os << whole_name(c); }

class Whole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(Whole, PiecesCoverTheTableOnTheRootAndOnlyTheRootSearches) {
  const WholeCase& c = GetParam();
  const std::vector<std::int32_t> L = {5000, 3, 7};
  for (std::int32_t rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE(rank);
    GridModel g(L, c.interval, rank);
    g.pm.model().reduce_all = c.reduce_all ? 1 : 0;
    g.pm.instance()->reduce_chunk = c.chunk;
    ASSERT_EQ(g.pm.run(c.mode), GX_OK);
    const std::int64_t size = 5010LL * g.pm.cells() * 3;
    const std::int64_t piece = (c.chunk < 1 ? 2 : c.chunk) * 8192LL;
    std::vector<ReduceCall> want;
    for (std::int64_t at = 0; at < size; at += piece) {
      want.push_back({at, static_cast<std::int32_t>(std::min(piece, size - at)), 2, rank == 2});
    }
    EXPECT_GT(want.size(), 1u);
    EXPECT_EQ(Recorder::calls, want);
    EXPECT_EQ(g.pm.range(1, 0), 0);
    EXPECT_EQ(g.pm.range(1, 1), rank == 2 ? 3 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Grid, Whole,
                         ::testing::Values(WholeCase{true, gx::NodeStatsMode::split_search, 1, false},
                                           WholeCase{true, gx::NodeStatsMode::split_search, 0, true},
                                           WholeCase{true, gx::NodeStatsMode::split_search, -4, false},
                                           WholeCase{false, gx::NodeStatsMode::surrogates, 1, false},
                                           WholeCase{false, gx::NodeStatsMode::surrogates, 2, true}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) { return whole_name(info.param); });

// A slot without a table still gets this rank's block of positions, so
// that the search marks them as without a candidate before the root
// gathers them (a range left from an earlier pass, or none, would send
// stale values).
TEST(GridSlots, ASlotWithoutATableMakesNoCallsAndGetsItsDealtRange) {
  GridModel g({3, 4, 5}, false, 1);
  g.pm.done()[0] = 0;
  g.pm.model().params.max_depth = 1;  // the split node at depth 0 has no table
  ASSERT_EQ(g.pm.run(gx::NodeStatsMode::split_search), GX_OK);
  // Only the leaf slot reduces: 3 planes x 3 ranks, from its own table.
  EXPECT_EQ(Recorder::calls.size(), 9u);
  EXPECT_EQ(g.pm.range(1, 0), 1);
  EXPECT_EQ(g.pm.range(1, 1), 2);
  EXPECT_EQ(g.pm.range(0, 0), 1);
  EXPECT_EQ(g.pm.range(0, 1), 2);
}

TEST(GridFailure, AFailedReduceStillMakesEveryCallAndIsReturned) {
  for (std::int32_t rank = 0; rank < kRanks; ++rank) {
    GridModel g({3, 4, 5, 11, 3}, false, rank);
    Recorder::fail_call = 1;
    EXPECT_EQ(g.pm.run(gx::NodeStatsMode::split_search), GX_TRANSFER_FAILED);
    EXPECT_EQ(Recorder::calls.size(), 9u);
  }
}

TEST(GridFailure, AGridProcessWithoutItsTransportFails) {
  GridModel g({3, 4}, false, 0);
  gx::set_grid_comm(nullptr);
  EXPECT_EQ(g.pm.run(gx::NodeStatsMode::split_search), GX_TRANSFER_FAILED);
}

}  // namespace
}  // namespace node_stats_test
