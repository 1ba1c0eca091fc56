// Interval binning: the bin-code rule, the code widths, which inputs get
// codes, and the task over every block of a worker.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/binning.h"
#include "rows_fixture.h"

namespace {

using gx::PackedValue;
using gx::RowBlock;
using rows_test::ModelSetup;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CodeCase {
  double x, m, M;
  std::uint32_t bins;
  std::uint32_t code;
};

const CodeCase kCodeCases[] = {
      // Ten bins over [0, 10] (B = 11).
      {0.0, 0, 10, 11, 0},
      {4.99, 0, 10, 11, 4},
      {5.0, 0, 10, 11, 5},
      {10.0, 0, 10, 11, 9},  // the largest value joins the last bin
      {gx::kMissing, 0, 10, 11, 10},
      {gx::missing_value_for(u'B'), 0, 10, 11, 10},
      // Not produced by a consistent load, but never an undefined conversion:
      {kNaN, 0, 10, 11, 10},
      {kInf, 0, 10, 11, 9},
      {-kInf, 0, 10, 11, 0},
      {-3.0, 0, 10, 11, 0},
      {1e300, 0, 10, 11, 9},
      // The difference is divided by the range before the product; these
      // values fall one bin lower or higher under other operation orders.
      // Reference: Python floats, math.floor((B-1)*((x-m)/(M-m))).
      {0x1.9999999999998p-3, -1.0, 2.0, 11, 3},
      {0x1.6666666666666p+0, -1.0, 2.0, 11, 7},
      {-0x1.999999999999ap-2, -1.0, 2.0, 11, 1},
      {0x1.ae147ae147ae0p-3, 0.0, 0.7, 11, 3},
      {0x1.1eb851eb851ebp-4, 0.0, 0.7, 11, 0},
      {0x1.5c28f5c28f5c2p-2, 0.1, 0.7, 11, 3},
      {0x1.28f5c28f5c28fp-1, 0.1, 0.7, 11, 8},
      // Two codes: one bin of values and the missing bin.
      {7.0, 0, 10, 2, 0},
      {gx::kMissing, 0, 10, 2, 1},
  };

TEST(BinCode, Table) {
  for (const CodeCase& c : kCodeCases) {
    EXPECT_EQ(gx::bin_code(c.x, c.m, c.M, c.bins), c.code)
        << "x " << c.x << " over [" << c.m << ", " << c.M << "] B " << c.bins;
  }
}

TEST(BinCode, WidthByCount) {
  EXPECT_EQ(gx::bin_width_for(0), 0);
  EXPECT_EQ(gx::bin_width_for(1), 0);  // no bin of values: refused
  EXPECT_EQ(gx::bin_width_for(2), 1);
  EXPECT_EQ(gx::bin_width_for(254), 1);  // 253 user bins
  EXPECT_EQ(gx::bin_width_for(255), 2);  // 254 user bins
  EXPECT_EQ(gx::bin_width_for(65534), 2);
  EXPECT_EQ(gx::bin_width_for(65535), 3);
  EXPECT_EQ(gx::bin_width_for(0xFFFFFFFEu), 3);
  EXPECT_EQ(gx::bin_width_for(0xFFFFFFFFu), 0);
}

TEST(BinCode, RangeUsable) {
  EXPECT_TRUE(gx::bin_range_usable(0, 1));
  EXPECT_TRUE(gx::bin_range_usable(-std::numeric_limits<double>::max(), 0));
  EXPECT_FALSE(gx::bin_range_usable(3, 3));
  EXPECT_FALSE(gx::bin_range_usable(4, 3));
  EXPECT_FALSE(gx::bin_range_usable(gx::kMissing, 3));
  EXPECT_FALSE(gx::bin_range_usable(0, gx::kMissing));
  EXPECT_FALSE(gx::bin_range_usable(-kInf, 3));
  EXPECT_FALSE(gx::bin_range_usable(0, kInf));
  EXPECT_FALSE(gx::bin_range_usable(kNaN, 3));
  EXPECT_FALSE(gx::bin_range_usable(0, kNaN));
}

// The task writes the same codes as the rule, value by value, in each code
// width (the byte and 16-bit paths run their own loop).
TEST(BinCode, TaskAgreesWithRule) {
  for (const CodeCase& c : kCodeCases) {
    for (std::int32_t extra : {0, 300, 70000}) {  // widths 1, 2 and 3
      const std::uint32_t bins = c.bins + static_cast<std::uint32_t>(extra);
      SCOPED_TRACE("x " + std::to_string(c.x) + " B " + std::to_string(bins));
      ModelSetup setup;
      setup.set_inputs({gx::STORAGE_DOUBLE});
      std::vector<double> stats = {c.m, c.M, 0.0, 0.0};
      setup.model.input_stats = stats.data();
      setup.model.params.bins = static_cast<std::int32_t>(bins);
      setup.model.params.rows_per_block = 1;
      setup.model.chains_per_worker = 1;
      RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 1);
      ASSERT_NE(block, nullptr);
      RowBlock* chain[2] = {block, nullptr};
      RowBlock** per_worker[1] = {chain};
      setup.model.training_blocks = per_worker;
      PackedValue v{};
      v.number = c.x;
      gx::write_row(block, setup.storage, 1.0, false, 0.0, {&v, 1});
      ASSERT_EQ(gx::bin_interval_inputs_task(&setup.worker, &setup.model), GX_OK);
      EXPECT_EQ(gx::bin_code_at(block, 0, 0), gx::bin_code(c.x, c.m, c.M, bins));
      if (extra == 0) {
        EXPECT_EQ(gx::bin_code_at(block, 0, 0), c.code);
      }
      gx::free_row_block(&setup.worker, block);
    }
  }
}

// A model of one worker with blocks made and filled by hand.
class BinTask : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override {
    for (RowBlock**** role : {&setup_.model.training_blocks, &setup_.model.validation_blocks,
                              &setup_.model.test_blocks}) {
      gx::free_role_blocks(&setup_.instance, role, setup_.model.chains_per_worker);
    }
    EXPECT_EQ(host::pool_stats(setup_.pool).live_blocks, 0);
    host::reset_faults();
  }

  // Inputs, their stats (m, M per input), B and the chains.
  void make_model(std::vector<std::uint32_t> codes, std::vector<std::pair<double, double>> ranges,
                  std::int32_t bins, std::int32_t chains, std::int32_t capacity) {
    setup_.set_inputs(std::move(codes));
    stats_.assign(4 * ranges.size(), 0.0);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      stats_[4 * i] = ranges[i].first;
      stats_[4 * i + 1] = ranges[i].second;
    }
    unusable_.assign(ranges.size(), 0);
    setup_.model.input_stats = stats_.data();
    setup_.model.input_unusable = unusable_.data();
    setup_.model.params.bins = bins;
    setup_.model.params.rows_per_block = capacity;
    setup_.model.chains_per_worker = chains;
  }

  RowBlock** add_role(RowBlock**** role) {
    *role = static_cast<RowBlock***>(setup_.instance_pool->alloc(
        setup_.instance_pool, sizeof(RowBlock**), ALLOC_ZERO));
    (*role)[0] = gx::alloc_chain_array(&setup_.worker, setup_.model.chains_per_worker);
    return (*role)[0];
  }

  // Appends a block to a chain entry (the entry keeps the last block).
  RowBlock* append_block(RowBlock** entry, std::uint8_t kind) {
    RowBlock* block = gx::alloc_row_block(&setup_.worker, &setup_.model, kind);
    EXPECT_NE(block, nullptr);
    if (*entry != nullptr) {
      (*entry)->next = block;
      block->prev = *entry;
    }
    *entry = block;
    return block;
  }

  void write(RowBlock* block, std::vector<double> numbers, double target = 0.0) {
    std::vector<PackedValue> row(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      row[i].number = numbers[i];
      row[i].level = std::isfinite(numbers[i]) ? static_cast<std::int32_t>(numbers[i]) : 0;
      row[i].missing = gx::is_missing(numbers[i]) ? 1 : 0;
    }
    gx::write_row(block, setup_.storage, 1.0, setup_.instance.params.interval_target != 0, target,
                  row);
  }

  GxStatus run() { return gx::bin_interval_inputs_task(&setup_.worker, &setup_.model); }

  ModelSetup setup_;
  std::vector<double> stats_;
  std::vector<std::uint8_t> unusable_;
};

TEST_F(BinTask, TenBinsOverZeroToTen) {
  make_model({gx::STORAGE_DOUBLE}, {{0.0, 10.0}}, 11, 1, 8);
  RowBlock** chains = add_role(&setup_.model.training_blocks);
  RowBlock* block = append_block(&chains[0], 1);
  for (double x : {0.0, 4.99, 5.0, 10.0, gx::kMissing}) {
    write(block, {x});
  }
  ASSERT_EQ(run(), GX_OK);
  EXPECT_EQ(block->bin_width, 1);
  ASSERT_NE(block->bin_columns, nullptr);
  ASSERT_NE(block->bin_columns[0], nullptr);
  const std::uint32_t expected[] = {0, 4, 5, 9, 10};
  for (std::int32_t r = 0; r < 5; ++r) {
    EXPECT_EQ(gx::bin_code_at(block, 0, r), expected[r]) << r;
  }
}

// 253 user bins take one byte per code, 254 two bytes; 65534 four.
TEST_F(BinTask, CodeWidthFollowsBinCount) {
  struct WidthCase {
    std::int32_t bins;
    std::int32_t width;
  };
  for (const WidthCase c : {WidthCase{254, 1}, WidthCase{255, 2}, WidthCase{65535, 3}}) {
    SCOPED_TRACE(c.bins);
    ModelSetup setup;
    setup.set_inputs({gx::STORAGE_DOUBLE});
    std::vector<double> stats = {0.0, 1.0, 0.0, 0.0};
    setup.model.input_stats = stats.data();
    setup.model.params.bins = c.bins;
    setup.model.params.rows_per_block = 4;
    setup.model.chains_per_worker = 1;
    RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 1);
    ASSERT_NE(block, nullptr);
    RowBlock* chain[2] = {block, nullptr};
    RowBlock** per_worker[1] = {chain};
    setup.model.training_blocks = per_worker;
    for (double x : {0.0, 0.5, 1.0, gx::kMissing}) {
      PackedValue v{};
      v.number = x;
      v.missing = gx::is_missing(x) ? 1 : 0;
      gx::write_row(block, setup.storage, 1.0, false, 0.0, {&v, 1});
    }
    ASSERT_EQ(gx::bin_interval_inputs_task(&setup.worker, &setup.model), GX_OK);
    EXPECT_EQ(block->bin_width, c.width);
    const auto b = static_cast<std::uint32_t>(c.bins);
    const std::uint32_t expected[] = {0, (b - 1) / 2, b - 2, b - 1};
    for (std::int32_t r = 0; r < 4; ++r) {
      EXPECT_EQ(gx::bin_code_at(block, 0, r), expected[r]) << r;
    }
    gx::free_row_block(&setup.worker, block);
    EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
  }
}

// A block without missing rows never holds the missing code B - 1: up to
// B = 257 (256 bins of values) its codes take one byte, half the memory of
// the 16-bit codes a block with missing rows of the same model takes. The
// pool's live bytes hold it so: a column of codes costs its capacity in
// bytes, not twice that.
TEST_F(BinTask, BlocksWithoutMissingTakeByteCodesUpTo256Bins) {
  EXPECT_EQ(gx::block_bin_width(254, true), 1);
  EXPECT_EQ(gx::block_bin_width(255, true), 2);
  EXPECT_EQ(gx::block_bin_width(257, true), 2);
  EXPECT_EQ(gx::block_bin_width(255, false), 1);
  EXPECT_EQ(gx::block_bin_width(257, false), 1);  // codes 0 .. 255
  EXPECT_EQ(gx::block_bin_width(258, false), 2);  // code 256 needs two bytes
  EXPECT_EQ(gx::block_bin_width(70000, false), 3);
  EXPECT_EQ(gx::block_bin_width(1, false), 0);
  constexpr std::int32_t kCapacity = 1000;
  struct Case {
    std::int32_t bins;
    std::uint8_t kind;
    std::int32_t width;
  };
  for (const Case c : {Case{257, 0, 1}, Case{257, 1, 2}, Case{258, 0, 2}, Case{254, 0, 1}}) {
    SCOPED_TRACE("B " + std::to_string(c.bins) + " kind " + std::to_string(c.kind));
    ModelSetup setup;
    setup.set_inputs({gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE});
    std::vector<double> stats = {0.0, 1.0, 0.0, 0.0, -5.0, 5.0, 0.0, 0.0};
    setup.model.input_stats = stats.data();
    setup.model.params.bins = c.bins;
    setup.model.params.rows_per_block = kCapacity;
    setup.model.chains_per_worker = 1;
    RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, c.kind);
    ASSERT_NE(block, nullptr);
    RowBlock* chain[2] = {block, nullptr};
    RowBlock** per_worker[1] = {chain};
    setup.model.training_blocks = per_worker;
    // Every value code from the lowest to the highest, both ends included.
    std::vector<double> xs = {0.0, 1.0, 0.5, std::nextafter(1.0, 0.0)};
    for (std::int32_t k = 1; k + 1 < c.bins; ++k) {
      xs.push_back(gx::bin_lower_edge(k, 0.0, 1.0, static_cast<std::uint32_t>(c.bins)));
    }
    for (const double x : xs) {
      PackedValue v[2]{};
      v[0].number = x;
      v[1].number = 10.0 * x - 5.0;
      gx::write_row(block, setup.storage, 1.0, false, 0.0, {v, 2});
    }
    const std::int64_t before = host::pool_stats(setup.pool).live_bytes;
    ASSERT_EQ(gx::bin_interval_inputs_task(&setup.worker, &setup.model), GX_OK);
    const std::int64_t codes = host::pool_stats(setup.pool).live_bytes - before -
                               static_cast<std::int64_t>(2 * sizeof(std::uint8_t*));
    EXPECT_EQ(block->bin_width, c.width);
    EXPECT_EQ(codes, 2 * kCapacity * static_cast<std::int64_t>(gx::bin_code_bytes(c.width)));
    const auto bins = static_cast<std::uint32_t>(c.bins);
    for (std::int32_t r = 0; r < block->row_count; ++r) {
      const auto x = xs[static_cast<std::size_t>(r)];
      ASSERT_EQ(gx::bin_code_at(block, 0, r), gx::bin_code(x, 0.0, 1.0, bins)) << x;
      ASSERT_EQ(gx::bin_code_at(block, 1, r), gx::bin_code(10.0 * x - 5.0, -5.0, 5.0, bins)) << x;
    }
    EXPECT_EQ(gx::bin_code_at(block, 0, 1), bins - 2);  // the highest value code
    gx::free_row_block(&setup.worker, block);
    EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
  }
}

TEST_F(BinTask, RefusedBinCounts) {
  make_model({gx::STORAGE_DOUBLE}, {{0.0, 10.0}}, -1, 1, 8);  // 0xFFFFFFFF
  RowBlock** chains = add_role(&setup_.model.training_blocks);
  RowBlock* block = append_block(&chains[0], 0);
  EXPECT_EQ(run(), gx::ST_BAD_BIN_COUNT);
  for (std::int32_t bins : {0, 1}) {  // host bin counts -1 and 0
    setup_.model.params.bins = bins;
    EXPECT_EQ(run(), gx::ST_BAD_BIN_COUNT) << bins;
  }
  EXPECT_EQ(block->bin_width, 0);
  EXPECT_EQ(block->bin_columns, nullptr);
}

// Only interval inputs with a proper finite range get codes; the columns of
// a block lie in input order in one allocation; an interval target's column
// comes first and has none.
TEST_F(BinTask, WhichInputsAreBinned) {
  setup_.set_interval_target(true);
  make_model({gx::STORAGE_DOUBLE, gx::STORAGE_BYTE, gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE,
              gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE},
             {{0, 4},                    // binned
              {0, 0},                    // class input
              {3, 3},                    // equal bounds
              {0, kInf},                 // infinite bound
              {kNaN, 2},                 // NaN bound
              {gx::kMissing, gx::kMissing},  // no value
              {0, 8},                    // marked unusable below
              {-2, 2}},                  // binned
             11, 1, 6);
  unusable_[6] = 1;
  RowBlock** chains = add_role(&setup_.model.training_blocks);
  RowBlock* block = append_block(&chains[0], 0);
  write(block, {1, 3, 3, 1, 1, 1, 1, -2}, 42.0);
  write(block, {4, 2, 3, 2, 2, 2, 2, 2}, 43.0);
  ASSERT_EQ(run(), GX_OK);
  ASSERT_NE(block->bin_columns, nullptr);
  const bool binned[9] = {false, true, false, false, false, false, false, false, true};
  for (int c = 0; c < 9; ++c) {
    EXPECT_EQ(block->bin_columns[c] != nullptr, binned[c]) << "column " << c;
  }
  EXPECT_EQ(block->bin_columns[8] - block->bin_columns[1], 6);  // capacity bytes apart
  EXPECT_EQ(gx::bin_code_at(block, 1, 0), 2u);
  EXPECT_EQ(gx::bin_code_at(block, 1, 1), 9u);
  EXPECT_EQ(gx::bin_code_at(block, 8, 0), 0u);
  EXPECT_EQ(gx::bin_code_at(block, 8, 1), 9u);
  EXPECT_FALSE(gx::input_is_binned(&setup_.model, 3));
}

// Every block of every chain and role, empty ones too, found from the
// chain entries (which may hold the last block of a chain).
TEST_F(BinTask, EveryBlockOfEveryChainAndRole) {
  make_model({gx::STORAGE_TWO_LEVELS, gx::STORAGE_DOUBLE}, {{0, 0}, {0, 10}}, 11, 2, 2);
  RowBlock** training = add_role(&setup_.model.training_blocks);
  RowBlock** validation = add_role(&setup_.model.validation_blocks);
  std::vector<RowBlock*> all;
  all.push_back(append_block(&training[0], 0));
  all.push_back(append_block(&training[0], 0));
  all.push_back(append_block(&training[0], 1));
  all.push_back(append_block(&training[1], 0));  // empty
  all.push_back(append_block(&validation[0], 0));
  all.push_back(append_block(&validation[1], 1));
  write(all[0], {1, 0});
  write(all[0], {0, 10});
  write(all[1], {1, 5});
  write(all[2], {1, gx::kMissing});
  write(all[4], {0, 9.5});
  write(all[5], {1, 1});
  ASSERT_EQ(run(), GX_OK);
  for (std::size_t b = 0; b < all.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(all[b]->bin_width, 1);
    ASSERT_NE(all[b]->bin_columns, nullptr);
    EXPECT_EQ(all[b]->bin_columns[0], nullptr);
    EXPECT_NE(all[b]->bin_columns[1], nullptr);
  }
  EXPECT_EQ(gx::bin_code_at(all[0], 1, 0), 0u);
  EXPECT_EQ(gx::bin_code_at(all[0], 1, 1), 9u);
  EXPECT_EQ(gx::bin_code_at(all[1], 1, 0), 5u);
  EXPECT_EQ(gx::bin_code_at(all[2], 1, 0), 10u);
  EXPECT_EQ(gx::bin_code_at(all[4], 1, 0), 9u);
  EXPECT_EQ(gx::bin_code_at(all[5], 1, 0), 1u);
}

// An allocation failure ends the task; blocks before keep their codes, the
// failing block and later ones have none; freeing leaves nothing behind.
TEST_F(BinTask, AllocationFailureAtEachStep) {
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    ModelSetup setup("failing bins pool");
    setup.set_inputs({gx::STORAGE_DOUBLE});
    std::vector<double> stats = {0.0, 1.0, 0.0, 0.0};
    setup.model.input_stats = stats.data();
    setup.model.params.bins = 11;
    setup.model.params.rows_per_block = 4;
    setup.model.chains_per_worker = 1;
    RowBlock* first = gx::alloc_row_block(&setup.worker, &setup.model, 0);
    RowBlock* second = gx::alloc_row_block(&setup.worker, &setup.model, 0);
    ASSERT_NE(second, nullptr);
    first->next = second;
    second->prev = first;
    RowBlock* chain[2] = {first, nullptr};
    RowBlock** per_worker[1] = {chain};
    setup.model.training_blocks = per_worker;
    host::faults().alloc.arm(nth, "failing bins pool");
    const GxStatus status = gx::bin_interval_inputs_task(&setup.worker, &setup.model);
    host::reset_faults();
    EXPECT_EQ(status, GX_OUT_OF_MEMORY);
    const bool first_done = nth > 2;
    EXPECT_EQ(first->bin_columns != nullptr, first_done);
    EXPECT_EQ(first->bin_width, first_done ? 1 : 0);
    EXPECT_EQ(second->bin_columns, nullptr);
    EXPECT_EQ(second->bin_width, 0);
    gx::free_block_list(&setup.worker, first);
    EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
  }
}

}  // namespace
