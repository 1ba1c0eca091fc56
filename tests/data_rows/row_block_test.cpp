// Row blocks: column sizes, the row writer and the decoder, the routines
// that make and free blocks and chains, and the missing test of a cell.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rows_fixture.h"

namespace {

using gx::ColumnFormat;
using gx::PackedValue;
using gx::RowBlock;
using rows_test::ModelSetup;

// ---- column sizes ----

struct SizeCase {
  std::uint32_t code;
  // Nonzero means the block can hold missing values. The packed formats then need a spare code, so
  // a two-level column goes from 1 to 2 bits a row and a four-level column from 2 bits to a byte.
  std::uint8_t kind;
  std::int32_t capacity;
  // Size of the whole column after rounding up to a multiple of 8.
  std::uint64_t bytes;
};

// The expected sizes take the bits of the rows, round up to bytes, then to eight. For 1063 rows at
// 1 bit that is 132.875, so 133, then 136; at 2 bits it is 265.75, so 266, then 272. Doubles need
// no padding, as 8 * 1063 = 8504 is already a multiple of 8.
TEST(RowBlockColumns, SizesPaddedToEightBytes) {
  const SizeCase cases[] = {
      {gx::STORAGE_TWO_LEVELS, 0, 1063, 136},   // 133 needed
      {gx::STORAGE_TWO_LEVELS, 1, 1063, 272},   // 266 needed
      {gx::STORAGE_THREE_LEVELS, 0, 1063, 272},
      {gx::STORAGE_BYTE, 0, 1063, 1064},
      {gx::STORAGE_FOUR_LEVELS, 1, 1063, 1064},  // a byte column with missing
      {gx::STORAGE_FOUR_LEVELS, 0, 1063, 272},
      {gx::STORAGE_TWO_LEVELS, 0, 64, 8},        // exactly 8
      {gx::STORAGE_TWO_LEVELS, 0, 68, 16},       // 9 needed
      {gx::STORAGE_TWO_LEVELS, 1, 12, 8},        // 3 needed
      {gx::STORAGE_ONE_BIT, 0, 1, 8},
      {gx::STORAGE_ONE_BIT, 1, 1, 8},
      {gx::STORAGE_UINT16, 0, 1063, 2128},
      {gx::STORAGE_INT32, 1, 1063, 4256},
      {gx::STORAGE_DOUBLE, 0, 1063, 8504},
      {gx::STORAGE_DOUBLE, 1, 1, 8},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " kind " + std::to_string(c.kind) +
                 " capacity " + std::to_string(c.capacity));
    // The size depends on code and kind only through the format, so this checks both steps at
    // once: column_format picks the width, column_bytes multiplies and pads.
    EXPECT_EQ(gx::column_bytes(gx::column_format(c.code, c.kind), c.capacity), c.bytes);
  }
  // A code without a format gives Invalid, and Invalid has size 0 even for 10 rows. A size of 0
  // therefore does not prove that the column has no rows.
  EXPECT_EQ(gx::column_format(8, 0), ColumnFormat::Invalid);
  EXPECT_EQ(gx::column_bytes(ColumnFormat::Invalid, 10), 0u);
  EXPECT_EQ(gx::column_bytes(ColumnFormat::Byte, 0), 0u);
}

TEST(RowBlockColumns, CapacityFromParameter) {
  // Zero and negative parameters select the default of 1063 rows. A value above the cap is not
  // clamped to it but yields 0, which alloc_row_block turns into a null block, as a later test
  // shows.
  EXPECT_EQ(gx::block_capacity_for(0), 1063);
  EXPECT_EQ(gx::block_capacity_for(-5), 1063);
  EXPECT_EQ(gx::block_capacity_for(1), 1);
  EXPECT_EQ(gx::block_capacity_for(gx::kMaxRowsPerBlock), gx::kMaxRowsPerBlock);
  EXPECT_EQ(gx::block_capacity_for(gx::kMaxRowsPerBlock + 1), 0);
  EXPECT_EQ(gx::block_capacity_for(std::numeric_limits<std::int32_t>::max()), 0);
}

// A block for a worker of few rows holds those rows: its columns are laid
// out for them, not for the model's capacity; a larger bound keeps the
// model's capacity.
TEST(RowBlockAlloc, FewRowsTakeASmallBlock) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_DOUBLE, gx::STORAGE_BYTE, gx::STORAGE_DOUBLE});
  // Zero selects the default capacity of 1063, the figure that the row bounds below are measured
  // against.
  setup.model.params.rows_per_block = 0;
  struct Case {
    std::int32_t most_rows;
    std::int32_t capacity;
  };
  // The smaller of bound and model capacity wins: 25 stays 25, while 5000 is cut to 1063. A bound
  // of 0 means no bound rather than an empty block, so it gives 1063 too.
  for (const Case c : {Case{25, 25}, Case{1, 1}, Case{1063, 1063}, Case{5000, 1063}, Case{0, 1063}}) {
    RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 0, c.most_rows);
    ASSERT_NE(block, nullptr) << c.most_rows;
    EXPECT_EQ(block->capacity, c.capacity) << c.most_rows;
    const std::ptrdiff_t doubles = 8 * c.capacity;
    // The byte column is padded to eight: 25 rows take (25 + 7) / 8 * 8 = 32 bytes, and 1 row
    // takes 8. The double column before it takes 200 and 8 bytes, with no padding.
    const std::ptrdiff_t bytes = (c.capacity + 7) / 8 * 8;
    EXPECT_EQ(block->column_starts[1] - block->column_starts[0], doubles) << c.most_rows;
    EXPECT_EQ(block->column_starts[2] - block->column_starts[1], bytes) << c.most_rows;
    gx::free_row_block(&setup.worker, block);
  }
}

// Column starts follow the padded sizes, in one allocation.
TEST(RowBlockAlloc, ColumnsLaidOutOneAfterAnother) {
  ModelSetup setup;
  setup.set_interval_target(true);
  setup.set_weights(true);
  setup.set_inputs({gx::STORAGE_TWO_LEVELS, gx::STORAGE_FOUR_LEVELS, gx::STORAGE_BYTE});
  setup.model.params.rows_per_block = 0;
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->capacity, 1063);
  // The interval target takes a column of its own in front of the three inputs.
  EXPECT_EQ(block->column_count, 4);
  EXPECT_EQ(block->tree_count, 2);
  EXPECT_EQ(block->missing_kind, 1);
  EXPECT_EQ(block->pool, setup.pool);
  EXPECT_EQ(block->row_count, 0);
  ASSERT_NE(block->weights, nullptr);
  EXPECT_EQ(block->weight_cursor, block->weights);
  // The cursors are the second half of the array that holds the column starts: entries 0 to 3 are
  // starts and 4 to 7 are cursors. They have no allocation of their own to free.
  EXPECT_EQ(block->cursors, block->column_starts + 4);
  // Column 0 is the target, 1063 doubles or 8504 bytes. The two-level input takes 272 bytes
  // because this block holds missing values, and the four-level input takes 1064 because for the
  // same reason it is stored as bytes.
  const std::ptrdiff_t expected[] = {0, 8504, 8504 + 272, 8504 + 272 + 1064};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(block->column_starts[c] - block->column_starts[0], expected[c]) << c;
    EXPECT_EQ(block->cursors[c], block->column_starts[c]);
  }
  // The packed column's first byte is cleared: its rows are written into it.
  EXPECT_EQ(block->column_starts[1][0], 0);
  // Index 1062 is the last row of the default capacity, so reading it checks that both per-tree
  // arrays reach that far and start at zero.
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(block->node_ids[t][1062], 0);
    EXPECT_EQ(block->branches[t][1062], 0);
  }
  // A new block has no bins and stands in no list; whoever bins or links it fills these fields
  // later, and free_row_block acts on what they hold.
  EXPECT_EQ(block->bin_width, 0);
  EXPECT_EQ(block->bin_columns, nullptr);
  EXPECT_EQ(block->prev, nullptr);
  EXPECT_EQ(block->next, nullptr);
  gx::free_row_block(&setup.worker, block);
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
}

TEST(RowBlockAlloc, RefusesCapacityAboveCapAndBadCodes) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_BYTE});
  // One above the cap makes block_capacity_for return 0, and allocation is then refused.
  setup.model.params.rows_per_block = gx::kMaxRowsPerBlock + 1;
  EXPECT_EQ(gx::alloc_row_block(&setup.worker, &setup.model, 0), nullptr);
  setup.model.params.rows_per_block = 16;
  // The first column is valid and code 9 has no format, so one bad column is enough to refuse the
  // whole block. The live count below shows that nothing taken before the refusal stays behind.
  setup.set_inputs({gx::STORAGE_BYTE, 9});
  EXPECT_EQ(gx::alloc_row_block(&setup.worker, &setup.model, 0), nullptr);
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
}

// Every allocation of a block may fail; each failure leaves nothing behind.
TEST(RowBlockAlloc, EachFailingAllocationReleasesEverything) {
  // The pool gets its own name so that the faults armed below can be aimed at it.
  ModelSetup setup("failing block pool");
  setup.set_interval_target(true);
  setup.set_weights(true);
  setup.set_inputs({gx::STORAGE_DOUBLE, gx::STORAGE_TWO_LEVELS});
  setup.model.params.rows_per_block = 20;
  // block, weights, node-id array + 2 columns, branch array + 2 columns,
  // column starts, values: 10 allocations.
  for (int nth = 1; nth <= 10; ++nth) {
    SCOPED_TRACE(nth);
    // Failing a later allocation each time makes the clean-up start from a different half-built
    // block, from nothing at all up to a block that lacks just its column values.
    host::faults().alloc.arm(nth, "failing block pool");
    EXPECT_EQ(gx::alloc_row_block(&setup.worker, &setup.model, 0), nullptr);
    // Faults are cleared before the next round, so that each round starts counting its allocations
    // afresh.
    host::reset_faults();
    EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
  }
  // With the fault set on an eleventh allocation the block must succeed, which proves that ten is
  // the full count. If alloc_row_block gains an allocation, this part fails and the loop bound
  // above has to grow with it.
  host::faults().alloc.arm(11, "failing block pool");
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  host::reset_faults();
  ASSERT_NE(block, nullptr);
  gx::free_row_block(&setup.worker, block);
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
}

// ---- pack and decode ----

// The levels a code can hold (class inputs).
std::int32_t level_limit(std::uint32_t code) {
  // The result is a count of levels, so the highest one drawn is one less: 253 for a byte column
  // and 65533 for a 16-bit one. That stays clear of 255 and 65535, which stand for missing in
  // those formats.
  switch (code) {
    case gx::STORAGE_INT32: return 1 << 20;
    case gx::STORAGE_UINT16: return 65534;
    case gx::STORAGE_BYTE: return 254;
    case gx::STORAGE_THREE_LEVELS: return 3;
    case gx::STORAGE_FOUR_LEVELS: return 4;
    default: return 2;
  }
}

struct SweepCase {
  bool interval_target;
  bool weights;
};

// "IntervalTargetWeighted": a case's name and its printout.
std::string sweep_name(const SweepCase& c) {
  return std::string(c.interval_target ? "IntervalTarget" : "ClassTarget") + (c.weights ? "Weighted" : "Unweighted");
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// SweepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << sweep_name(c); }

class PackSweep : public ::testing::TestWithParam<SweepCase> {};

// Every code twice, with different neighbours each time, so a write past a
// column's end lands in a column that is decoded afterwards.
const std::vector<std::uint32_t> kSweepCodes = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};

TEST_P(PackSweep, EveryCodeKindAndCapacityDecodesAsWritten) {
  const SweepCase param = GetParam();
  // The fixed seed lets a failing run be repeated. The standard fixes the engine's sequence but
  // not the distributions, so the drawn values may differ between standard libraries.
  std::mt19937 rng(20240611u);
  // The capacities end at different places within a byte. With 1 bit a row, 12 and 68 stop after
  // four bits, 64 fills its last byte and 1063 stops after seven; with 2 bits, 12, 64 and 68 end
  // on a full byte and 1063 leaves one pair free.
  for (std::int32_t capacity : {1, 12, 64, 68, 1063}) {
    for (std::uint8_t kind : {0, 1}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " kind " + std::to_string(kind));
      ModelSetup setup;
      setup.set_interval_target(param.interval_target);
      setup.set_weights(param.weights);
      setup.set_inputs(kSweepCodes);
      setup.model.params.rows_per_block = capacity;
      RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, kind);
      ASSERT_NE(block, nullptr);
      const std::size_t n = kSweepCodes.size();
      std::vector<std::vector<PackedValue>> rows(static_cast<std::size_t>(capacity));
      std::vector<double> weights, targets;
      std::uniform_real_distribution<double> real(-1e6, 1e6);
      std::bernoulli_distribution missing(0.25);
      for (auto& row : rows) {
        row.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          PackedValue& v = row[i];
          const std::uint32_t code = kSweepCodes[i];
          // A block of kind 0 has no code for a missing level, so missing values are drawn for
          // kind 1 alone. Because of the short circuit, kind 0 takes no random number here.
          const bool miss = kind == 1 && missing(rng);
          v.missing = miss ? 1 : 0;
          if (code == gx::STORAGE_DOUBLE) {
            // A special missing value is used rather than the plain one, so that the later
            // comparison of bits also shows whether the writer kept which one it was.
            v.number = miss ? gx::missing_value_for(u'C') : real(rng);
          } else {
            // A level is drawn even when the value is flagged missing. The writer has to let the
            // flag win, since the decoder is expected to return -1 for such a row.
            v.level = std::uniform_int_distribution<std::int32_t>(0, level_limit(code) - 1)(rng);
          }
        }
        weights.push_back(std::uniform_real_distribution<double>(0.5, 9.0)(rng));
        targets.push_back(real(rng));
        // Rows go in through the block's cursors, so the order of calls is the row number. Weight
        // and target are passed in any case, also when the block has no weights array or no target
        // column.
        gx::write_row(block, setup.storage, weights.back(), param.interval_target,
                      targets.back(), row);
      }
      ASSERT_EQ(block->row_count, capacity);
      // With an interval target column 0 is taken, so input i is found in column i + 1.
      const std::int32_t first = param.interval_target ? 1 : 0;
      if (param.interval_target) {
        const gx::PackedColumn target = gx::packed_column(block, 0, gx::STORAGE_DOUBLE);
        for (std::int32_t r = 0; r < capacity; ++r) {
          ASSERT_EQ(target.number_at(r), targets[static_cast<std::size_t>(r)]) << r;
        }
      }
      for (std::int32_t r = 0; r < capacity; ++r) {
        if (param.weights) {
          ASSERT_EQ(block->weights[r], weights[static_cast<std::size_t>(r)]) << r;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t code = kSweepCodes[i];
          const gx::PackedColumn col =
              gx::packed_column(block, first + static_cast<std::int32_t>(i), code);
          const PackedValue& v = rows[static_cast<std::size_t>(r)][i];
          SCOPED_TRACE("row " + std::to_string(r) + " input " + std::to_string(i));
          ASSERT_EQ(col.missing_at(r), v.missing != 0);
          if (code == gx::STORAGE_DOUBLE) {
            // The doubles are compared as bit patterns because missing values are NaNs, which
            // compare unequal even to themselves, and because their payload has to survive too.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(col.number_at(r)),
                      std::bit_cast<std::uint64_t>(v.number));
          } else {
            // A missing level decodes to -1 in whichever format the column uses, so callers need
            // not know the stored code.
            ASSERT_EQ(col.level_at(r), v.missing != 0 ? -1 : v.level);
          }
        }
      }
      // Cursors end at the last byte written (or just after a full byte).
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::int32_t>(first + i);
        const ColumnFormat format = gx::column_format(kSweepCodes[i], kind);
        // The distance the cursor has moved is counted in whole bytes; the place within a packed
        // byte is kept apart, in bit_position and pair_position.
        const std::ptrdiff_t moved = block->cursors[c] - block->column_starts[c];
        std::ptrdiff_t expected = 0;
        switch (format) {
          case ColumnFormat::Double: expected = 8 * capacity; break;
          case ColumnFormat::Int32: expected = 4 * capacity; break;
          case ColumnFormat::Uint16: expected = 2 * capacity; break;
          case ColumnFormat::Byte: expected = capacity; break;
          // The division rounds down on purpose. For 1063 rows the cursor rests on byte 132, which
          // holds the last seven rows; for 64 rows it stands at byte 8, just after the full ones.
          case ColumnFormat::Bits1: expected = capacity / 8; break;
          case ColumnFormat::Bits2: expected = capacity / 4; break;
          case ColumnFormat::Invalid: break;
        }
        EXPECT_EQ(moved, expected) << "column " << c;
      }
      // One bit position and one pair position serve the whole block, since its columns are filled
      // in step, a row at a time. After 1063 rows they are 7 and 2 * 3 = 6, both counted in bits.
      EXPECT_EQ(block->bit_position, capacity % 8);
      EXPECT_EQ(block->pair_position, 2 * (capacity % 4));
      gx::free_row_block(&setup.worker, block);
      EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
    }
  }
}

// The four cases cover both settings of target and weights in combination. GoogleTest wants test
// names that are unique and made of letters and digits, which sweep_name provides.
INSTANTIATE_TEST_SUITE_P(TargetsAndWeights, PackSweep,
                         ::testing::Values(SweepCase{true, true}, SweepCase{false, false},
                                           SweepCase{true, false}, SweepCase{false, true}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return sweep_name(info.param); });

// Capacity 12, block with missing, two levels: row 11 in the top two bits of
// byte 2; rows 0..3 in byte 0, lower bit first.
TEST(RowBlockPacking, TwoLevelsWithMissingBitLayout) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_TWO_LEVELS});
  setup.model.params.rows_per_block = 12;
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  ASSERT_NE(block, nullptr);
  // The -1 is this table's own mark for a missing row; the loop turns it into the flag with level
  // 0.
  const std::int32_t levels[12] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, -1};
  for (std::int32_t level : levels) {
    PackedValue v{};
    v.level = level < 0 ? 0 : level;
    v.missing = level < 0 ? 1 : 0;
    gx::write_row(block, setup.storage, 1.0, false, 0.0, {&v, 1});
  }
  const std::uint8_t* bytes = block->column_starts[0];
  // Row 0 sits in the lowest pair and row 3 in the highest, so the levels 1, 0, 1, 1 read from
  // right to left as 01, 00, 01, 01.
  EXPECT_EQ(bytes[0], 0b01'01'00'01);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2] >> 6, 3);           // row 11: missing code in the top bits
  EXPECT_EQ(bytes[2] & 0x3F, 0b00'00'01);  // rows 8..10
  // Twelve rows of 2 bits fill exactly 24 bits, so the cursor has moved on past byte 2 and stands
  // one after the last byte used.
  EXPECT_EQ(block->cursors[0], bytes + 3);
  gx::free_row_block(&setup.worker, block);
}

// Four levels: 2 bits without missing (3 is a level), a byte with missing.
TEST(RowBlockPacking, FourLevelsByKind) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_FOUR_LEVELS});
  setup.model.params.rows_per_block = 8;
  // The same model yields both blocks; the kind passed here decides the format. In 2 bits the four
  // levels use up the codes 0 to 3, which leaves none for missing.
  RowBlock* plain = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  RowBlock* with_missing = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(with_missing, nullptr);
  PackedValue three{};
  three.level = 3;
  PackedValue gone{};
  gone.missing = 1;
  gx::write_row(plain, setup.storage, 1.0, false, 0.0, {&three, 1});
  gx::write_row(with_missing, setup.storage, 1.0, false, 0.0, {&gone, 1});
  gx::write_row(with_missing, setup.storage, 1.0, false, 0.0, {&three, 1});
  // One row has been written, so only the lowest pair is looked at.
  EXPECT_EQ(plain->column_starts[0][0] & 3, 3);
  EXPECT_EQ(gx::packed_column(plain, 0, gx::STORAGE_FOUR_LEVELS).level_at(0), 3);
  // Missing is stored as 255 in a byte column, which keeps it apart from level 3 in the next row.
  EXPECT_EQ(with_missing->column_starts[0][0], 255);
  EXPECT_EQ(with_missing->column_starts[0][1], 3);
  const gx::PackedColumn col = gx::packed_column(with_missing, 0, gx::STORAGE_FOUR_LEVELS);
  EXPECT_EQ(col.level_at(0), -1);
  EXPECT_EQ(col.level_at(1), 3);
  gx::free_row_block(&setup.worker, plain);
  gx::free_row_block(&setup.worker, with_missing);
}

// Missing codes as written into each format.
TEST(RowBlockPacking, MissingCodes) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_INT32, gx::STORAGE_UINT16, gx::STORAGE_BYTE,
                    gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE});
  setup.model.params.rows_per_block = 4;
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  ASSERT_NE(block, nullptr);
  PackedValue row[5] = {};
  for (PackedValue& v : row) {
    v.missing = 1;
    // A level that must not show up in the stored bytes, because the flag takes precedence over
    // it.
    v.level = 7;
  }
  row[3].number = 2.5;                            // flagged: becomes the missing value
  row[4].number = gx::missing_value_for(u'Z');    // a special missing value stays
  gx::write_row(block, setup.storage, 1.0, false, 0.0, row);
  std::int32_t i32;
  // The bytes are copied out rather than read through a cast pointer, which would break the
  // aliasing rules.
  std::memcpy(&i32, block->column_starts[0], 4);
  EXPECT_EQ(i32, -1);
  std::uint16_t u16;
  std::memcpy(&u16, block->column_starts[1], 2);
  EXPECT_EQ(u16, 0xFFFF);
  EXPECT_EQ(block->column_starts[2][0], 255);
  std::uint64_t bits;
  std::memcpy(&bits, block->column_starts[3], 8);
  EXPECT_EQ(bits, gx::kMissingBits);
  std::memcpy(&bits, block->column_starts[4], 8);
  EXPECT_EQ(bits, std::bit_cast<std::uint64_t>(gx::missing_value_for(u'Z')));
  gx::free_row_block(&setup.worker, block);
}

// Resetting the cursors keeps rows and data.
TEST(RowBlockPacking, ResetCursorsKeepsRows) {
  ModelSetup setup;
  setup.set_weights(true);
  setup.set_inputs({gx::STORAGE_TWO_LEVELS, gx::STORAGE_THREE_LEVELS});
  setup.model.params.rows_per_block = 16;
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  ASSERT_NE(block, nullptr);
  PackedValue row[2] = {};
  row[0].level = 1;
  row[1].level = 2;
  for (int i = 0; i < 5; ++i) {
    gx::write_row(block, setup.storage, 2.0, false, 0.0, row);
  }
  // After five rows the bit position is 5, the pair position 2 and the three-level cursor one byte
  // on, so the reset has something to undo in each of them.
  gx::reset_row_block_cursors(block);
  EXPECT_EQ(block->row_count, 5);
  EXPECT_EQ(block->bit_position, 0);
  EXPECT_EQ(block->pair_position, 0);
  EXPECT_EQ(block->weight_cursor, block->weights);
  EXPECT_EQ(block->cursors[0], block->column_starts[0]);
  EXPECT_EQ(block->cursors[1], block->column_starts[1]);
  // Row 4 is the first pair of the second byte, so reading it back shows that decoding works from
  // the column start and not from the cursor.
  EXPECT_EQ(gx::packed_column(block, 1, gx::STORAGE_THREE_LEVELS).level_at(4), 2);
  gx::free_row_block(&setup.worker, block);
}

// ---- freeing ----

TEST(RowBlockFree, FreesBinColumnsThroughFirstEntryAndNullIsHarmless) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_BYTE, gx::STORAGE_DOUBLE, gx::STORAGE_DOUBLE});
  setup.model.params.rows_per_block = 10;
  gx::free_row_block(&setup.worker, nullptr);
  RowBlock* block = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  ASSERT_NE(block, nullptr);
  const std::int64_t before = host::pool_stats(setup.pool).live_blocks;
  // There is one entry per column, zeroed at first. Entry 0 stays null, as a column without bin
  // codes would have it.
  block->bin_columns = static_cast<std::uint8_t**>(
      setup.pool->alloc(setup.pool, 3 * sizeof(std::uint8_t*), ALLOC_ZERO));
  // The two double columns share one allocation, 2 * 10 rows at one byte a code. Entry 2 points
  // into its middle and must not be freed; the memory goes back through entry 1, the first that is
  // set.
  auto* codes = static_cast<std::uint8_t*>(setup.pool->alloc(setup.pool, 20, 0));
  block->bin_columns[1] = codes;
  block->bin_columns[2] = codes + 10;
  block->bin_width = 1;
  // The two extra allocations are the pointer array and the shared codes. Both have to go with the
  // block, which the zero count below confirms.
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, before + 2);
  gx::free_row_block(&setup.worker, block);
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
}

// Chain arrays come from the block pool and go back to it, with every block
// of every list they head (a list is found from any of its blocks).
TEST(RowBlockFree, ChainArraysAndRoleTablesUseTheBlockPool) {
  ModelSetup setup;
  setup.set_inputs({gx::STORAGE_BYTE});
  setup.model.params.rows_per_block = 4;
  PoolAttributes attributes{};
  // The fixture uses one pool for both roles. A separate work pool here makes it visible if a
  // chain array or a block is taken from the wrong one.
  MemoryPool* work_pool = host::services()->create_pool(&attributes, nullptr, "work pool");
  setup.worker.work_pool = work_pool;

  // An array for two chains has four entries, a plain and a missing one per chain, so chain 1's
  // missing entry is index 2 * 1 + 1 = 3.
  RowBlock** chains = gx::alloc_chain_array(&setup.worker, 2);
  ASSERT_NE(chains, nullptr);
  EXPECT_EQ(gx::alloc_chain_array(&setup.worker, 0), nullptr);
  // Chain 0: three blocks, entry holding the last; chain 1's missing entry
  // holds one block.
  RowBlock* a = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  RowBlock* b = gx::alloc_row_block(&setup.worker, &setup.model, 0);
  RowBlock* c = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  RowBlock* d = gx::alloc_row_block(&setup.worker, &setup.model, 1);
  a->next = b;
  b->prev = a;
  b->next = c;
  c->prev = b;
  // The entry points at the last block, so freeing has to follow prev as well as next; going
  // forward alone would leave the first two blocks live.
  chains[0] = c;
  chains[3] = d;
  EXPECT_EQ(host::pool_stats(work_pool).live_blocks, 0);

  // The role table has one entry per worker, here one, and comes from the instance pool, unlike
  // the arrays and blocks it leads to.
  auto** role = static_cast<RowBlock***>(
      setup.instance_pool->alloc(setup.instance_pool, sizeof(RowBlock**), ALLOC_ZERO));
  role[0] = chains;
  // The table is passed by address so that it can be set to null, which is what makes the repeated
  // call below harmless.
  gx::free_role_blocks(&setup.instance, &role, 2);
  EXPECT_EQ(role, nullptr);
  EXPECT_EQ(host::pool_stats(setup.pool).live_blocks, 0);
  EXPECT_EQ(host::pool_stats(setup.instance_pool).live_blocks, 0);
  gx::free_role_blocks(&setup.instance, &role, 2);  // a second call finds nothing
  work_pool->destroy(work_pool);
}

// ---- cell_is_missing ----

struct CellCase {
  const char* what;
  std::uint32_t data_type;
  // Length of the value in bytes, not characters: three UTF-16 units make 6.
  std::uint64_t width;
  std::vector<std::uint8_t> bytes;  // the value; empty: null pointer
  // A negative level makes a text cell missing but has no such effect on a number.
  std::int32_t level;
  std::uint8_t flag;
  std::int32_t expected;
};

std::vector<std::uint8_t> number_bytes(double v) {
  std::vector<std::uint8_t> out(8);
  // Copying the bytes keeps the exact bit pattern, so the payload of a NaN reaches the tested
  // cell.
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::vector<std::uint8_t> utf16_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

TEST(CellIsMissing, Table) {
  const double quiet_nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A number is missing when it is flagged, has no value or is a NaN of whatever payload; infinity
  // is not. Text is missing when it is flagged, has no value, has a negative level or consists of
  // blanks. In the last case, 0x2020 is made of two bytes 0x20, so UTF-16 text must be compared
  // unit by unit, not byte by byte.
  const std::vector<CellCase> cases = {
      {"number", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(3.5), -1, 0, 0},
      {"number zero", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(0.0), 0, 0, 0},
      {"infinity is a value", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(inf), -1, 0, 0},
      {"missing value", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(gx::kMissing), -1, 0, 1},
      {"special missing .A", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(gx::missing_value_for(u'A')),
       -1, 0, 1},
      {"special missing ._", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(gx::missing_value_for(u'_')),
       -1, 0, 1},
      {"top 16 bits all ones", gx::COLUMN_TYPE_DOUBLE, 8,
       number_bytes(std::bit_cast<double>(0xffff000000000001ull)), -1, 0, 1},
      {"other NaN counts as missing", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(quiet_nan), -1, 0,
       1},
      {"flagged number", gx::COLUMN_TYPE_DOUBLE, 8, number_bytes(1.0), 0, 1, 1},
      {"number without value", gx::COLUMN_TYPE_DOUBLE, 8, {}, 0, 0, 1},
      {"text", gx::COLUMN_TYPE_CHAR8, 4, {'a', ' ', ' ', ' '}, 0, 0, 0},
      {"text blank then letter", gx::COLUMN_TYPE_CHAR8, 4, {' ', ' ', ' ', 'z'}, 2, 0, 0},
      {"text all blanks", gx::COLUMN_TYPE_CHAR8, 4, {' ', ' ', ' ', ' '}, 0, 0, 1},
      {"text level negative", gx::COLUMN_TYPE_CHAR8, 4, {'a', 'b', 'c', 'd'}, -1, 0, 1},
      {"text null value", gx::COLUMN_TYPE_CHAR8, 4, {}, 0, 0, 1},
      {"text flagged", gx::COLUMN_TYPE_CHAR8, 4, {'a', 'b', 'c', 'd'}, 1, 1, 1},
      {"text zero bytes are not blanks", gx::COLUMN_TYPE_CHAR8, 2, {0, 0}, 0, 0, 0},
      {"utf16 text", gx::COLUMN_TYPE_CHAR16, 6, utf16_bytes(u"  x"), 0, 0, 0},
      {"utf16 blanks", gx::COLUMN_TYPE_CHAR16, 6, utf16_bytes(u"   "), 0, 0, 1},
      {"utf16 0x2020 is no blank", gx::COLUMN_TYPE_CHAR16, 2, utf16_bytes(u"\u2020"), 0, 0, 0},
  };
  for (const CellCase& c : cases) {
    gx::VariableNode node{};
    node.data_type = c.data_type;
    node.width = c.width;
    DataCell cell{};
    // The cell borrows the bytes of the case, which outlive the call.
    cell.value = c.bytes.empty() ? nullptr : c.bytes.data();
    cell.level = c.level;
    cell.missing = c.flag;
    cell.variable = &node;
    EXPECT_EQ(gx::cell_is_missing(cell), c.expected) << c.what;
  }
}

}  // namespace
