// The load task through create model: counts, weights and chains worked out
// by hand for small fixtures, roles, bad cells and column errors.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>

#include "data/create_model.h"
#include "data/load_rows.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "model_fixture.h"
#include "tree/store.h"

namespace model_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class LoadTest : public ModelFixture {
 protected:
  // y class (level 0 the missing level when `missing_level`), a class, x
  // interval, w the weight, p the partition.
  void build(bool missing_level, std::uint64_t options = 0, std::int32_t workers = 2) {
    make_instance({{"y", 1, true}, {"a", 1, true}, {"x", 0, false}, {"w", 0, false},
                   {"p", 1, true}},
                  workers, false, /*frequency_index=*/3, options);
    missing_level_ = missing_level;
    if (missing_level) {
      mem_->set_class_levels(node("y"), {"", "no", "yes"});
    } else {
      mem_->set_class_levels(node("y"), {"no", "yes"});
    }
    mem_->set_class_levels(node("a"), {"p", "q"});
    mem_->set_interval_stats(node("x"), 0, 10, 5, 1);
    mem_->set_interval_stats(node("w"), 0, 10, 5, 1);
    mem_->set_class_levels(node("p"), {"TRAIN", "VALID", "TEST", "OTHER"});
    ASSERT_EQ(prepare(), 0);
    input_ids_ = {node("a")->index, node("x")->index};
  }
  // A target cell; level 0 is blank (missing) when the target has a missing level.
  Cell y(std::int32_t level) {
    if (missing_level_) return level == 0 ? blank("y") : text("y", level, level == 1 ? "no" : "yes");
    return text("y", level, level == 0 ? "no" : "yes");
  }
  bool missing_level_ = false;
  Cell a(std::int32_t level) { return text("a", level, level ? "q" : "p"); }
  Cell p(std::int32_t level) { return text("p", level, "P"); }
  void row(std::int32_t worker, Cell target, Cell in_a, double x, double w,
           std::int32_t part = 0, std::int32_t role = 0) {
    mem_->add_row(worker, {target, in_a, Cell::num(x), Cell::num(w), p(part)}, role);
  }
  gx::ModelContext* model() { return instance_->models; }
  static std::int32_t chain_rows(const gx::RowBlock* b, std::int32_t* blocks) {
    std::int32_t rows = 0;
    *blocks = 0;
    for (; b != nullptr; b = b->next, ++*blocks) rows += b->row_count;
    return rows;
  }
};

// Weights whose statistics a double cannot carry refuse the model by the
// frequency variable's name: a sum past the largest double (two rows of
// 1e308), a sum more than 2^52 times the smallest weight (a row's share of
// a node would then be below a unit in the last place of 1, and statistics
// taken as 1 less the shares would lose it), or a sum past 1e150 (squares
// of sums would not be finite). Survey weights from 1e-4 to 1e6, and large
// or small ones of one size, are modelled, their sums exact.
TEST_F(LoadTest, WeightsTheStatisticsCannotCarryAreRefusedByName) {
  struct Case {
    double first;
    double second;
    GxStatus status;
  };
  // The refusal tells the smallest weight and the sum (%g), and the range.
  auto too_far = [](double smallest, double sum) {
    char values[96];
    const int n = std::snprintf(values, sizeof values, "the smallest is %g and they add up to %g", smallest, sum);
    return u"The weights of the frequency variable w lie outside the sizes the model's statistics "
           u"carry: " +
           std::u16string(values, values + n) +
           u"; weights are taken from 1e-150 up, adding up to at most 1e150 and to at most 2^52 "
           u"(about 4.5e15) times the smallest, the smallest keeping 40 bits in sums on the largest's "
           u"scale; the model is not made.\n";
  };
  const Case cases[] = {
      {1.0, 1.0, GX_OK},
      {1e12, 1.0, GX_OK},
      {1e6, 1e-4, GX_OK},
      {0x1p52 - 2.0, 1.0, GX_OK},  // the sum 2^52 times the smallest
      {0x1p52 - 1.0, 1.0, gx::ST_WEIGHT_RANGE},
      {1e308, 1e308, gx::ST_WEIGHT_SUM_OVERFLOW},
      {1e50, 1.0, gx::ST_WEIGHT_RANGE},
      {1e140, 1.0, gx::ST_WEIGHT_RANGE},
      {1e154, 1.0, gx::ST_WEIGHT_RANGE},
      {1e200, 1.0, gx::ST_WEIGHT_RANGE},
      {1e300, 1.0, gx::ST_WEIGHT_RANGE},
      {1e-300, 1.0, gx::ST_WEIGHT_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    build(false);
    row(0, y(0), a(0), 1.0, c.first);
    row(1, y(1), a(1), 3.0, c.second);
    row(1, y(0), a(1), 2.0, 1.0);
    instance_->message_length = 0;
    std::int32_t id = -7;
    EXPECT_EQ(create(base_params(), &id), c.status);
    const std::u16string messages(instance_->message_text,
                                  static_cast<std::size_t>(instance_->message_length));
    if (c.status == GX_OK) {
      EXPECT_DOUBLE_EQ(model()->weight_sums[0], c.first + c.second + 1.0);
      continue;
    }
    EXPECT_EQ(id, -7);
    EXPECT_EQ(model(), nullptr);
    if (c.status == gx::ST_WEIGHT_RANGE) {
      EXPECT_EQ(messages, too_far(std::min(c.first, c.second), c.first + c.second + 1.0));
    } else {
      EXPECT_EQ(messages,
                u"The weights of the frequency variable w add up to more than the largest number "
                u"(about 1.8e308); the model is not made.\n");
    }
  }
  // Of one size, the weights are modelled from 1e-150 up while they add up
  // to at most 1e150; their sum is exact.
  for (const double w : {1e-300, 1e-151, 1e-150, 0.001, 1e140, 1e152}) {
    SCOPED_TRACE(w);
    build(false);
    row(0, y(0), a(0), 1.0, w);
    row(1, y(1), a(1), 3.0, w);
    row(1, y(0), a(1), 2.0, w);
    std::int32_t id = -7;
    const bool taken = w >= 1e-150 && w < 1e150;
    EXPECT_EQ(create(base_params(), &id), taken ? GX_OK : gx::ST_WEIGHT_RANGE);
    if (taken) {
      EXPECT_EQ(model()->weight_sums[0], static_cast<double>(3.0L * static_cast<long double>(w)));
    }
  }
}

// The exact sums keep at least 40 bits of the lightest weight on the
// largest's scale, whose grid is the finer the fewer rows the model has:
// over 4096 rows a weight below 2^47 beside rows of 0.5 is modelled, one of
// 2^47 (its scale a power of two higher) is refused, though its share
// would be far from the statistics' bound.
TEST_F(LoadTest, TheLightestWeightKeepsFortyBitsOfItsExactSums) {
  for (const double heavy : {0x1p47 - 1.0, 0x1p47}) {
    SCOPED_TRACE(heavy);
    build(false);
    for (int i = 0; i < 4095; ++i) row(i % 2, y(i % 2), a((i / 2) % 2), static_cast<double>(i % 5), 0.5);
    row(0, y(0), a(0), 1.0, heavy);
    std::int32_t id = -7;
    EXPECT_EQ(create(base_params(), &id), heavy < 0x1p47 ? GX_OK : gx::ST_WEIGHT_RANGE);
    if (heavy < 0x1p47) {
      EXPECT_EQ(model()->weight_sums[0], heavy + 2047.5);
    }
  }
}

TEST_F(LoadTest, MissingTargetRowsCountsWeightsAndChains) {
  build(true);
  row(0, y(1), a(0), 1.0, 2.0);               // packed, chain "no"
  row(0, y(2), a(1), 3.0, 1.0);               // packed, chain "yes"
  row(0, y(0), a(0), 2.0, 1.0);               // missing target: packed into chain 0
  row(0, y(1), a(1), gx::kMissing, 1.0);      // missing input: block with missing
  row(0, y(2), a(0), 5.0, 0.0);               // zero weight: counted, not packed
  row(0, y(0), a(0), 6.0, gx::kMissing);      // missing target and weight: not packed
  row(1, y(1), a(1), 4.0, 3.0);               // worker 1: packed
  std::int32_t id = -1;
  ASSERT_EQ(create(base_params(), &id), 0);
  const gx::ModelContext* m = model();
  // Before chain 0 left: 5 packed rows of weight 8; chain 0 held one row of
  // weight 1, so 4 and 7 remain (the unpacked missing target stays out).
  EXPECT_EQ(m->counts[0], 4);
  EXPECT_DOUBLE_EQ(m->weight_sums[0], 7.0);
  EXPECT_EQ(m->counts[3], 3);
  EXPECT_EQ(m->counts[4], 2);
  EXPECT_DOUBLE_EQ(m->weight_sums[3], 2.0);
  EXPECT_EQ(m->counts[7], 2);
  EXPECT_EQ(m->missing_target_rows, 2);
  EXPECT_EQ(m->bad_weight_rows, 2);
  EXPECT_EQ(m->target_level_count, 2);
  EXPECT_EQ(m->chains_per_worker, 2);
  EXPECT_EQ(m->first_level_kept, 0);
  EXPECT_EQ(instance_->workers[1].load_counts[0], 4);  // totals on every worker
  // x over the packed rows 1, 3, 2, 4 (chain 0's row included).
  EXPECT_EQ(m->input_stats[4 + 0], 1.0);
  EXPECT_EQ(m->input_stats[4 + 1], 4.0);
  EXPECT_EQ(m->input_stats[4 + 2], 10.0);
  EXPECT_EQ(m->input_stats[4 + 3], 30.0);
  EXPECT_EQ(m->input_has_missing[1], 1);
  EXPECT_EQ(m->input_has_missing[0], 0);
  // Worker 0: "no" = one block without missing, then one with missing.
  std::int32_t blocks = 0;
  const gx::RowBlock* no = m->training_blocks[0][0];
  EXPECT_EQ(chain_rows(no, &blocks), 2);
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(no->missing_kind, gx::BLOCK_WITHOUT_MISSING);
  EXPECT_EQ(no->next->missing_kind, gx::BLOCK_WITH_MISSING);
  EXPECT_EQ(no->weights[0], 2.0);
  EXPECT_EQ(gx::packed_column(no, 1, gx::STORAGE_DOUBLE).number_at(0), 1.0);
  EXPECT_TRUE(gx::packed_column(no->next, 1, gx::STORAGE_DOUBLE).missing_at(0));
  EXPECT_EQ(gx::packed_column(no->next, 0, gx::STORAGE_TWO_LEVELS).level_at(0), 1);
  EXPECT_EQ(chain_rows(m->training_blocks[0][1], &blocks), 1);
  EXPECT_EQ(blocks, 1);  // its empty block with missing was freed
  EXPECT_EQ(m->training_blocks[0][2], nullptr);
  EXPECT_EQ(m->training_blocks[0][3], nullptr);
  // Worker 1 had no missing row: one block per chain, "yes" empty.
  EXPECT_EQ(chain_rows(m->training_blocks[1][0], &blocks), 1);
  EXPECT_EQ(chain_rows(m->training_blocks[1][1], &blocks), 0);
  EXPECT_EQ(blocks, 1);
}

TEST_F(LoadTest, OptionBitZeroPacksNoRowWithMissing) {
  build(true, /*options=*/1);
  row(0, y(1), a(0), 1.0, 1.0);
  row(0, y(0), a(0), 2.0, 1.0);
  row(0, y(2), a(1), gx::kMissing, 1.0);
  row(0, y(2), a(1), kNaN, 1.0);  // NaN is missing
  std::int32_t id = -1;
  ASSERT_EQ(create(base_params(), &id), 0);
  const gx::ModelContext* m = model();
  EXPECT_EQ(m->counts[0], 1);
  EXPECT_EQ(m->counts[3], 3);
  EXPECT_EQ(m->counts[4], 1);
  std::int32_t blocks = 0;
  EXPECT_EQ(chain_rows(m->training_blocks[0][1], &blocks), 0);
  EXPECT_EQ(blocks, 1);
  EXPECT_EQ(m->input_stats[4 + 1], 1.0);  // NaN never reached the statistics
}

TEST_F(LoadTest, InfiniteBoundMakesAnIntervalInputUnusable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double first, second;
    bool unusable;
    double lo, hi;
  };
  const Case cases[] = {
      {"finite", 1.0, 3.0, false, 1.0, 3.0},
      {"+inf", 1.0, kInf, true, 1.0, kInf},
      {"-inf", -kInf, 3.0, true, -kInf, 3.0},
      {"both", -kInf, kInf, true, -kInf, kInf},
      // A NaN is missing: the bounds come from the other rows.
      {"NaN", kNaN, 3.0, false, 2.0, 3.0},
  };
  for (const Case& c : cases) {
    build(false);
    row(0, y(0), a(0), c.first, 1.0);
    row(0, y(1), a(1), 2.0, 1.0);
    row(1, y(1), a(0), c.second, 1.0);
    std::int32_t id = -1;
    ASSERT_EQ(create(base_params(), &id), 0) << c.what;
    const gx::ModelContext* m = model();
    EXPECT_EQ(m->counts[0], 3) << c.what;
    EXPECT_EQ(m->input_unusable[1], c.unusable ? 1 : 0) << c.what;
    EXPECT_EQ(m->input_unusable[0], 0) << c.what;
    EXPECT_EQ(m->input_stats[4 + 0], c.lo) << c.what;
    EXPECT_EQ(m->input_stats[4 + 1], c.hi) << c.what;
    // Every block keeps its rows; x gets bin codes only when usable.
    for (std::int32_t w = 0; w < 2; ++w) {
      for (std::int32_t k = 0; k < m->chains_per_worker; ++k) {
        for (const gx::RowBlock* b = m->training_blocks[w][k]; b != nullptr; b = b->next) {
          ASSERT_NE(b->bin_columns, nullptr) << c.what;
          EXPECT_EQ(b->bin_columns[1] != nullptr, !c.unusable) << c.what;
          EXPECT_EQ(b->bin_columns[0], nullptr) << c.what;  // a class input
        }
      }
    }
    // The value itself is packed as it came.
    const gx::RowBlock* first = m->training_blocks[0][0];
    if (!std::isnan(c.first)) {
      EXPECT_EQ(gx::packed_column(first, 1, gx::STORAGE_DOUBLE).number_at(0), c.first) << c.what;
    }
    methods_->destroy_engine_instance(&methods_);
  }
}

TEST_F(LoadTest, TargetWithoutMissingKeepsItsFirstChain) {
  build(false);
  row(0, y(0), a(0), 1.0, 1.0);
  row(0, y(1), a(1), 2.0, 1.0);
  std::int32_t id = -1;
  gx::ModelParams params = base_params();
  const std::string yes = padded("yes");
  params.event_level = yes.data();
  params.event_level_length = 32;
  ASSERT_EQ(create(params, &id), 0);
  EXPECT_EQ(model()->first_level_kept, 1);
  EXPECT_EQ(model()->target_level_count, 2);
  EXPECT_EQ(model()->event_level, 1);
  EXPECT_EQ(model()->counts[0], 2);
}

// Few rows: a worker's share is split over its chains' first blocks, and a
// chain that outgrows its first block gets a link of what is left of the
// share; the rows keep their order along the chain. A worker given more
// rows than its share (a source that deals them otherwise) gets links of
// the model's capacity past it.
TEST_F(LoadTest, FirstBlocksShareTheWorkersRowsOverItsChains) {
  build(false);
  const double no_rows[] = {1.0, 2.0, 3.0, 4.0, 5.0};
  for (const double x : no_rows) row(0, y(0), a(0), x, 1.0);
  row(0, y(1), a(1), 9.0, 1.0);
  for (int k = 0; k < 4; ++k) row(1, y(0), a(0), 20.0 + k, 1.0);
  row(1, y(0), a(0), gx::kMissing, 1.0);
  for (int k = 0; k < 3; ++k) row(1, y(0), a(0), 30.0 + k, 1.0);
  std::int32_t id = -1;
  ASSERT_EQ(create(base_params(), &id), 0);
  const gx::ModelContext* m = model();
  ASSERT_EQ(m->chains_per_worker, 2);
  // 14 rows over 2 workers: a share of 7, a first block of 4 a chain.
  const gx::RowBlock* no = m->training_blocks[0][0];
  ASSERT_NE(no, nullptr);
  EXPECT_EQ(no->capacity, 4);
  EXPECT_EQ(no->row_count, 4);
  ASSERT_NE(no->next, nullptr);
  EXPECT_EQ(no->next->capacity, 3);  // 7 less the 4 packed
  EXPECT_EQ(no->next->row_count, 1);
  EXPECT_EQ(no->next->next, nullptr);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(gx::packed_column(no, 1, gx::STORAGE_DOUBLE).number_at(r), no_rows[r]) << r;
  }
  EXPECT_EQ(gx::packed_column(no->next, 1, gx::STORAGE_DOUBLE).number_at(0), 5.0);
  const gx::RowBlock* yes = m->training_blocks[0][1];
  EXPECT_EQ(yes->capacity, 4);
  EXPECT_EQ(yes->row_count, 1);
  // Worker 1's 8 rows pass its share: the links after it take the model's
  // capacity; the row with a missing value follows the others.
  std::int32_t blocks = 0;
  EXPECT_EQ(chain_rows(m->training_blocks[1][0], &blocks), 8);
  const gx::RowBlock* one = m->training_blocks[1][0];
  EXPECT_EQ(one->capacity, 4);
  ASSERT_NE(one->next, nullptr);
  EXPECT_EQ(one->next->capacity, 2);  // 7 less the 5 packed (one with a missing value)
  ASSERT_NE(one->next->next, nullptr);
  EXPECT_EQ(one->next->next->capacity, gx::kDefaultRowsPerBlock);
  EXPECT_EQ(one->next->next->missing_kind, gx::BLOCK_WITHOUT_MISSING);
  EXPECT_EQ(gx::packed_column(one->next->next, 1, gx::STORAGE_DOUBLE).number_at(0), 32.0);
}

TEST_F(LoadTest, BadCellsAndMissingColumns) {
  struct Case {
    const char* what;
    std::vector<Cell> cells;
    GxStatus status;
  };
  build(false);
  const std::vector<Case> cases = {
      {"input level 2 of 2", {y(0), a(2), Cell::num(1), Cell::num(1), p(0)}, gx::ST_BAD_LEVEL_INDEX},
      {"input level 70000", {y(0), a(70000), Cell::num(1), Cell::num(1), p(0)}, gx::ST_BAD_LEVEL_INDEX},
      // A text cell with a negative level index is missing, not bad.
      {"input level -1 of text", {y(0), a(-1), Cell::num(1), Cell::num(1), p(0)}, GX_OK},
      {"target level 5", {text("y", 5, "zz"), a(0), Cell::num(1), Cell::num(1), p(0)}, gx::ST_BAD_LEVEL_INDEX},
  };
  for (const Case& c : cases) {
    build(false);
    mem_->add_row(0, c.cells);
    std::int32_t id = -1;
    EXPECT_EQ(create(base_params(), &id), c.status) << c.what;
    EXPECT_EQ(instance_->models == nullptr, c.status != GX_OK) << c.what;
    methods_->destroy_engine_instance(&methods_);
  }
  struct Columns {
    std::vector<std::string> names;
    GxStatus status;
  };
  const std::vector<Columns> layouts = {{{"y", "x", "w", "p"}, gx::ST_INPUT_COLUMN_MISSING},
                                        {{"a", "x", "w", "p"}, gx::ST_TARGET_COLUMN_MISSING},
                                        {{"y", "a", "x", "p"}, gx::ST_WEIGHT_COLUMN_MISSING}};
  for (const Columns& l : layouts) {
    build(false);
    std::vector<const gx::VariableNode*> cols;
    std::vector<Cell> cells;
    for (const auto& n : l.names) {
      cols.push_back(node(n));
      cells.push_back(n == "y" ? y(0) : (n == "a" ? a(0) : (n == "p" ? p(0) : Cell::num(1))));
    }
    mem_->set_columns(cols);
    mem_->add_row(0, cells);
    std::int32_t id = -1;
    EXPECT_EQ(create(base_params(), &id), l.status) << l.names[0] << l.names[1];
    methods_->destroy_engine_instance(&methods_);
  }
  build(false);
  gx::ModelParams params = base_params();
  params.partition_index = node("p")->index;
  const std::string train = padded("TRAIN"), valid = padded("VALID");
  params.training_level = train.data();
  params.training_level_length = 32;
  params.validation_level = valid.data();
  params.validation_level_length = 32;
  mem_->add_row(0, {y(0), a(0), Cell::num(1), Cell::num(1), p(9)});
  std::int32_t id = -1;
  EXPECT_EQ(create(params, &id), gx::ST_BAD_LEVEL_INDEX) << "partition level 9 of 4";
}

TEST_F(LoadTest, PartitionLevelsGiveRoles) {
  build(false);
  gx::ModelParams params = base_params();
  params.partition_index = node("p")->index;
  const std::string train = padded("TRAIN"), valid = padded("VALID"), test = padded("TEST");
  params.training_level = train.data();
  params.training_level_length = 32;
  params.validation_level = valid.data();
  params.validation_level_length = 32;
  params.test_level = test.data();
  params.test_level_length = 32;
  row(0, y(0), a(0), 1, 1, 0);
  row(0, y(1), a(0), 1, 2, 1);
  row(1, y(1), a(0), 1, 4, 2);
  row(1, y(1), a(0), 1, 8, 3);  // a level no role names: validation
  row(1, y(1), a(0), 1, 16, 0);
  mem_->add_row(0, {y(0), a(0), Cell::num(1), Cell::num(1), Cell::lvl(-1)});  // skipped
  std::int32_t id = -1;
  ASSERT_EQ(create(params, &id), 0);
  const gx::ModelContext* m = model();
  EXPECT_EQ(m->counts[0], 2);
  EXPECT_EQ(m->counts[1], 2);
  EXPECT_EQ(m->counts[2], 1);
  EXPECT_DOUBLE_EQ(m->weight_sums[0], 17);
  EXPECT_DOUBLE_EQ(m->weight_sums[1], 10);
  EXPECT_DOUBLE_EQ(m->weight_sums[2], 4);
  ASSERT_NE(m->validation_blocks, nullptr);
  ASSERT_NE(m->test_blocks, nullptr);
  EXPECT_DOUBLE_EQ(m->lift_depth_weights[0], 0.1 * 17);
  EXPECT_DOUBLE_EQ(m->lift_depth_weights[1], 0.1 * 4);
  EXPECT_DOUBLE_EQ(m->lift_depth_weights[2], 0.1 * 10);
  EXPECT_NE(m->trees[0]->root, nullptr);
}

TEST_F(LoadTest, EmptyValidationRoleIsDroppedWithANote) {
  build(false);
  gx::ModelParams params = base_params();
  params.role_source = 2 | 4;  // the source gives roles; validation and test asked for
  row(0, y(0), a(0), 1, 1, 0, 0);
  row(0, y(1), a(1), 2, 1, 0, 2);
  row(1, y(1), a(1), 2, 1, 0, 7);  // no role: skipped
  const std::int64_t before = instance_->message_length;
  std::int32_t id = -1;
  ASSERT_EQ(create(params, &id), 0);
  const gx::ModelContext* m = model();
  EXPECT_EQ(m->validation_blocks, nullptr);
  ASSERT_NE(m->test_blocks, nullptr);
  EXPECT_EQ(m->counts[0], 1);
  EXPECT_EQ(m->counts[2], 1);
  EXPECT_GT(instance_->message_length, before);
  mem_->drop_row_role();
  EXPECT_EQ(create(params, &id), gx::ST_NO_TRAINING_ROWS);
}

TEST_F(LoadTest, NoTrainingRows) {
  build(false);
  std::int32_t id = -1;
  EXPECT_EQ(create(base_params(), &id), gx::ST_NO_TRAINING_ROWS);
  EXPECT_EQ(instance_->models, nullptr);
}

TEST(LoadRoles, DrawsGiveRoles) {
  struct Case {
    double u, v, t;
    std::int32_t role;
  };
  const Case cases[] = {{0.25, 0.3, 0.2, gx::ROLE_VALIDATION}, {0.45, 0.3, 0.2, gx::ROLE_TEST},
                        {0.5, 0.3, 0.2, gx::ROLE_TRAINING},    {0.2, 0.3, 0.0, gx::ROLE_VALIDATION},
                        {0.4, 0.3, 0.0, gx::ROLE_TRAINING},    {0.1, 0.0, 0.2, gx::ROLE_TEST},
                        {0.3, 0.0, 0.2, gx::ROLE_TRAINING},    {0.5, 0.95, 0.2, gx::ROLE_VALIDATION}};
  for (const Case& c : cases) EXPECT_EQ(gx::role_for_draw(c.u, c.v, c.t), c.role) << c.u;
}

TEST(LoadRoles, StreamSeeds) {
  EXPECT_EQ(gx::role_stream_seed(7, -1, 2, 0), 7.0);
  EXPECT_EQ(gx::role_stream_seed(7, -1, 2, 1), 8.0);
  EXPECT_EQ(gx::role_stream_seed(7, 2, 4, 1), 16.0);
}

}  // namespace
}  // namespace model_test
