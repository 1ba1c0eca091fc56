// Number texts kept for a call: a kept text is the host's text of the same
// value at the same width, whatever else passed through the table.
#include "codegen/number_texts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codegen/code_line.h"
#include "frame/util/missing.h"
#include "tests/codegen/codegen_fixture.h"

namespace {

class NumberTextsTest : public codegen_test::CodegenTest {
 protected:
  static std::u16string host_text(double value, std::int32_t width) {
    char16_t buffer[64];
    gx::CodeLine line(buffer, 64);
    line.number(value, width);
    return std::u16string(line.view());
  }
};

TEST_F(NumberTextsTest, KeptTextsAreTheHostsOwn) {
  // Values that share slots, signed zeros, the missing value, a text longer
  // than a slot, and many more values than slots.
  std::vector<double> values = {0.0, -0.0, 1.0, 0.5, 1.0 / 3.0, -2.25, 1e300, -1e-300,
                                gx::kMissing, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 3000; ++i) values.push_back(i % 41 + 1.0 / (i % 7 + 1));
  MemoryPool* pool = b_.tree()->tree->pool;
  gx::NumberTexts kept;
  kept.make(pool);
  char16_t buffer[4096];
  for (int pass = 0; pass < 2; ++pass) {
    for (const double v : values) {
      for (const std::int32_t width : {4, 6, 8, 16}) {
        gx::CodeLine line(buffer, 4096);
        line.text(u"x = ").number(v, width, &kept);
        EXPECT_EQ(std::u16string(line.view()), u"x = " + host_text(v, width))
            << v << " width " << width;
      }
    }
  }
  // A kept text is used only where it fits; a line too short fails as the
  // host's text does.
  gx::CodeLine wide(buffer, 4096);
  wide.number(123456.5, 8, &kept);
  ASSERT_FALSE(kept.find(123456.5, 8).empty());
  gx::CodeLine narrow(buffer, 3);
  gx::CodeLine plain(buffer + 100, 3);
  EXPECT_EQ(narrow.number(123456.5, 8, &kept).send(nullptr, nullptr, 0),
            plain.number(123456.5, 8).send(nullptr, nullptr, 0));
}

TEST_F(NumberTextsTest, WithoutATableEveryTextIsTheHosts) {
  // No pool, or a pool that fails: nothing is kept, and the texts are the
  // host's all the same; the table goes back to its pool.
  MemoryPool* pool = b_.tree()->tree->pool;
  const auto blocks = host::pool_stats(pool).live_blocks;
  for (const bool failing : {false, true}) {
    gx::NumberTexts kept;
    if (failing) {
      host::faults().alloc.arm(1, "regtree pool");
      kept.make(pool);
      host::reset_faults();
    } else {
      kept.make(nullptr);
    }
    char16_t buffer[64];
    for (int pass = 0; pass < 2; ++pass) {
      gx::CodeLine line(buffer, 64);
      line.number(0.75, 4, &kept);
      EXPECT_EQ(std::u16string(line.view()), host_text(0.75, 4));
      EXPECT_EQ(kept.find(0.75, 4).data(), nullptr);
    }
    EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
  }
  {
    gx::NumberTexts kept;
    kept.make(pool);
    EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks + 1);
  }
  EXPECT_EQ(host::pool_stats(pool).live_blocks, blocks);
}

}  // namespace
