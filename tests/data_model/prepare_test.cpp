// Prepare inputs: storage codes by level count, the level-value table's
// width, the width limit of formatted levels, and the release of models.
#include <cfenv>
#include <cstring>
#include <limits>

#include "data/create_model.h"
#include "data/missing_overflow.h"
#include "data/model.h"
#include "data/prepare.h"
#include "engine/model_list.h"
#include "frame/phase_log.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "model_fixture.h"

namespace model_test {
namespace {

// Each test starts from four variables: y and a with two class levels, b with three, and x with
// interval statistics. A test alters the records behind these nodes, calls prepare() and reads the
// tables left on instance_. The level counts set here feed literals further down, such as the
// total of 7 and the offset 4 of b, so they must change together.
class PrepareTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    make_instance({{"y", 1, true}, {"a", 1, true}, {"x", 0, false}, {"b", 1, false}});
    mem_->set_class_levels(node("y"), {"no", "yes"});
    mem_->set_class_levels(node("a"), {"p", "q"});
    mem_->set_interval_stats(node("x"), 0, 10, 5, 1);
    mem_->set_class_levels(node("b"), {"1", "2", "3"});
  }
  // Storage codes are indexed by list_position, which spans class and interval variables alike,
  // while level_counts and level_offsets go by kind_position. Mixing the two reads another
  // variable's entry.
  std::uint32_t code_of(const std::string& name) {
    return instance_->storage_codes[node(name)->list_position];
  }
};

TEST_F(PrepareTest, StorageCodeByLevelCount) {
  struct Case {
    std::int32_t levels;
    std::uint32_t code;
    GxStatus status;
  };
  // Both sides of each threshold are listed: 254 levels still give code 3 and 255 give 2; 65534
  // give 2 and 65535 give 1. Code 7 covers one and two levels and is also expected when the count
  // is zero or negative and the status is an error.
  const Case cases[] = {{0, 7, gx::ST_NO_LEVELS}, {-3, 7, gx::ST_NO_LEVELS}, {1, 7, 0},
                        {2, 7, 0},  {3, 5, 0},  {4, 6, 0}, {5, 3, 0}, {254, 3, 0},
                        {255, 2, 0}, {65534, 2, 0}, {65535, 1, 0}, {1 << 20, 1, 0}};
  for (const Case& c : cases) {
    // The same instance is prepared again for each row, so the refusals in the first two rows must
    // not stop the later ones from succeeding.
    mem_->set_level_count(node("b"), c.levels);
    EXPECT_EQ(prepare(), c.status) << c.levels;
    EXPECT_EQ(code_of("b"), c.code) << c.levels;
    if (c.status == 0) {
      EXPECT_EQ(instance_->level_counts[node("b")->kind_position], c.levels);
    }
  }
}

TEST_F(PrepareTest, TablesOfAPreparedInstance) {
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(code_of("y"), gx::STORAGE_TWO_LEVELS);
  EXPECT_EQ(code_of("x"), gx::STORAGE_DOUBLE);
  EXPECT_EQ(code_of("b"), gx::STORAGE_THREE_LEVELS);
  // The sum holds however y, a and b are split between the two counters.
  EXPECT_EQ(instance_->class_count + instance_->class_flagged_count, 3);
  EXPECT_EQ(instance_->interval_count, 1);
  // 2 levels of y, 2 of a and 3 of b.
  EXPECT_EQ(instance_->level_total, 7);
  // Offsets by class position: y 0, a 2, b 4; values in level order.
  EXPECT_EQ(instance_->level_offsets[node("b")->kind_position], 4);
  ASSERT_NE(instance_->level_values, nullptr);
  EXPECT_EQ(instance_->level_values_wide, nullptr);
  // Index 5 is b's offset 4 plus 1, so this is the second level of b.
  EXPECT_EQ(instance_->level_values[5], 1);
  // Four statistics are stored per interval variable; slot 1 holds the upper bound, 10 for x.
  EXPECT_EQ(instance_->interval_stats[4 * node("x")->kind_position + 1], 10.0);
  EXPECT_EQ(instance_->reduce_chunk, 2);
}

TEST_F(PrepareTest, WideLevelValuesMakeDoubles) {
  struct Case {
    std::int64_t value;
    bool wide;
  };
  // The rows sit on either side of the signed 32-bit limits. 0x100000000 would become 0 if cut to
  // 32 bits, so the range has to be tested on the 64-bit value.
  const Case cases[] = {{0x7FFFFFFF, false},       {-0x80000000LL, false},
                        {0x80000000LL, true},      {-0x80000000LL - 1, true},
                        {0x100000000LL, true}};
  for (const Case& c : cases) {
    // One value out of range, here the last level of b, is enough to turn the whole table into
    // doubles.
    mem_->set_class_levels(node("b"), {"1", "2", "3"}, 32, {0, 1, c.value});
    ASSERT_EQ(prepare(), 0);
    const std::int32_t at = instance_->level_offsets[node("b")->kind_position] + 2;
    if (c.wide) {
      // The first wide row follows narrow ones on the same instance, so the narrow table of the
      // earlier prepare must be gone as well.
      ASSERT_NE(instance_->level_values_wide, nullptr);
      EXPECT_EQ(instance_->level_values, nullptr);
      EXPECT_EQ(instance_->level_values_wide[at], static_cast<double>(c.value));
    } else {
      ASSERT_NE(instance_->level_values, nullptr);
      EXPECT_EQ(instance_->level_values_wide, nullptr);
      EXPECT_EQ(instance_->level_values[at], static_cast<std::int32_t>(c.value));
    }
  }
}

TEST_F(PrepareTest, FormattedWidthAboveTwoHundredOnlyWhenBothAre) {
  struct Case {
    std::int32_t width;
    std::uint64_t length;
    GxStatus status;
  };
  // The limit is exclusive and needs both numbers above it: 200 with 200 passes, and so does 201
  // with 8.
  const Case cases[] = {{201, 8, 0}, {8, 201, 0}, {200, 200, 0}, {201, 201, gx::ST_LEVEL_TOO_WIDE}};
  for (const Case& c : cases) {
    mem_->set_class_levels(node("b"), {"1", "2", "3"}, c.width);
    node("b")->length = c.length;
    EXPECT_EQ(prepare(), c.status) << c.width << " " << c.length;
  }
  // No phase opens with the status id.
  for (std::int32_t i = 0; i < instance_->phase_count; ++i) {
    EXPECT_NE(instance_->phase_log[i].phase_id, gx_status_wide(gx::ST_LEVEL_TOO_WIDE));
  }
}

TEST_F(PrepareTest, LevelTotalBeyondThirtyTwoBitsIsRefused) {
  // The records carry counts only: a refused total must be found before any
  // table of that size is asked for.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t y, a, b;
    GxStatus status;
  };
  const Case cases[] = {
      {2, 2, 65535, GX_OK},                   // 65539 levels
      {2, 2, kMax, gx::ST_TOO_MANY_LEVELS},   // 2^31 + 3
      {kMax, kMax, 2, gx::ST_TOO_MANY_LEVELS},  // 2^32: 0 in 32 bits
      {kMax, kMax, 7, gx::ST_TOO_MANY_LEVELS},  // 2^32 + 5: 5 in 32 bits
  };
  for (const Case& c : cases) {
    mem_->set_level_count(node("y"), c.y);
    mem_->set_level_count(node("a"), c.a);
    mem_->set_level_count(node("b"), c.b);
    // The mark is reset before the live bytes are read; otherwise the peak of an earlier row would
    // count against this one.
    host::reset_pool_high_water();
    const std::int64_t before = host::pool_bytes().live;
    EXPECT_EQ(prepare(), c.status) << c.y << " " << c.a << " " << c.b;
    EXPECT_LT(host::pool_bytes().high_water - before, std::int64_t{1} << 20) << c.b;
    if (c.status != GX_OK) {
      // The accepted row runs first, so a refusal must also clear the flag and the tables which
      // that success left behind.
      EXPECT_EQ(instance_->inputs_prepared, 0);
      EXPECT_EQ(instance_->level_values, nullptr);
      EXPECT_EQ(instance_->level_values_wide, nullptr);
      input_ids_ = {node("a")->index};
      // An arbitrary start value shows that a refused create leaves the caller's id alone.
      std::int32_t id = -5;
      EXPECT_EQ(create(base_params(), &id), gx::ST_INPUTS_NOT_PREPARED);
      EXPECT_EQ(id, -5);
    } else {
      // Summed in 32 bits, which is fine for 65539 but would overflow for the refused rows.
      EXPECT_EQ(instance_->level_total, c.y + c.a + c.b);
    }
  }
}

TEST_F(PrepareTest, MissingRecordsAndViewStatus) {
  node("x")->level_record = nullptr;
  EXPECT_EQ(prepare(), gx::ST_NO_LEVEL_RECORD);
  // Gives x a record again, so the next failure can come from a alone.
  mem_->set_interval_stats(node("x"), 0, 1, 0, 0);
  node("a")->level_record = nullptr;
  EXPECT_EQ(prepare(), gx::ST_NO_LEVEL_RECORD);
  mem_->set_class_levels(node("a"), {"p", "q"});
  mem_->set_view({}, 0x12345);
  // The status of the view comes back unchanged.
  EXPECT_EQ(prepare(), 0x12345u);
}

// An instance made without its data source because memory ran out: the
// preparation says so, not that a variable has no levels.
TEST_F(PrepareTest, ASourceLostForWantOfMemoryIsOutOfMemory) {
  // Kept aside and put back at the end. The checks in between are EXPECTs, since a failing ASSERT
  // would return before the source is restored.
  DataSource* source = instance_->data_source;
  instance_->data_source = nullptr;
  instance_->data_source_lack = GX_OUT_OF_MEMORY;
  EXPECT_EQ(prepare(), GX_OUT_OF_MEMORY);
  EXPECT_EQ(instance_->inputs_prepared, 0);
  // A source that was never wanted leaves the tables to the records.
  instance_->data_source_lack = 0;
  EXPECT_EQ(prepare(), 0);
  instance_->data_source = source;
}

TEST_F(PrepareTest, CreateBeforeASuccessfulPrepareIsRefused) {
  input_ids_ = {node("a")->index};
  std::int32_t id = -5;
  EXPECT_EQ(create(base_params(), &id), gx::ST_INPUTS_NOT_PREPARED);
  // A failed prepare must leave create refused, just like no prepare at all.
  node("x")->level_record = nullptr;
  EXPECT_EQ(prepare(), gx::ST_NO_LEVEL_RECORD);
  EXPECT_EQ(create(base_params(), &id), gx::ST_INPUTS_NOT_PREPARED);
  EXPECT_EQ(id, -5);
}

TEST(MissingOverflow, RaisesOverflowAndGivesTheMissingValue) {
  // Exception flags are sticky, so an overflow raised earlier would make the check below pass by
  // itself.
  std::feclearexcept(FE_ALL_EXCEPT);
  const double v = gx::signal_missing_overflow(0.0);
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // This pattern has all exponent bits set and a nonzero fraction, so it is a NaN and compares
  // unequal even to itself; only the bits can be compared.
  EXPECT_EQ(bits, 0xffffd10000000000ull);
}

TEST(FindFormattedLevel, ThirtyTwoBytesBlankPadded) {
  // The second text ends at its NUL, so the bytes after it must not take part. The third has 42
  // characters, of which the first 32 decide the match.
  const char* texts[] = {"TRAIN", "VALID\0junk", "averyveryveryveryverylongleveltextbeyond32"};
  gx::LevelEntry entries[3] = {{texts[0]}, {texts[1]}, {texts[2]}};
  gx::LevelRecord record{3, 40, nullptr, entries};
  const std::string train = ModelFixture::padded("TRAIN");
  EXPECT_EQ(gx::find_formatted_level(train.data(), 32, &record, 3), 0);
  EXPECT_EQ(gx::find_formatted_level(ModelFixture::padded("VALID").data(), 32, &record, 3), 1);
  EXPECT_EQ(gx::find_formatted_level("averyveryveryveryverylongleveltextbeyond32", 32, &record, 3), 2);
  // A key of 31 or 5 bytes finds nothing even though its text agrees: the caller has to pad to 32.
  EXPECT_EQ(gx::find_formatted_level(train.data(), 31, &record, 3), -1);
  EXPECT_EQ(gx::find_formatted_level("TRAIN", 5, &record, 3), -1);
  EXPECT_EQ(gx::find_formatted_level(train.data(), 32, nullptr, 3), -1);
  EXPECT_EQ(gx::find_formatted_level(train.data(), 32, &record, 0), -1);
  // The formatted width bounds the compared bytes.
  record.formatted_width = 3;
  // With a width of 3 the entry "TRAIN" counts as "TRA" followed by blanks.
  EXPECT_EQ(gx::find_formatted_level(ModelFixture::padded("TRA").data(), 32, &record, 3), 0);
}

}  // namespace
}  // namespace model_test
