// The generate-code operation through the method table of a real instance:
// a model made by create model over an in-memory source, its tree split by
// hand, its texts from the instance's level records and transcoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/status_ids.h"
#include "host/host.h"
#include "platform/sinks.h"
#include "tests/support/code_writer.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace {

using Cell = host::MemorySource::Cell;

// Each test starts with a running engine, a target y, a nominal input a, an interval input x,
// eight rows and one model made from them. SetUp keeps a fixed order: the levels and statistics
// are set before prepare_inputs, and create_model runs once that has succeeded.
class GenerateCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_faults();
    ASSERT_TRUE(engine_.start());
    ASSERT_TRUE(engine_.open({{"y", 1, true}, {"a", 1, true}, {"x", 0, false}},
                             test_support::MemoryEngine::local_params(2)));
    engine_.source->set_class_levels(engine_.node("y"), {"no", "yes"});
    engine_.source->set_class_levels(engine_.node("a"), {"p", "q"});
    engine_.source->set_interval_stats(engine_.node("x"), 0, 10, 5, 1);
    ASSERT_EQ(gx::prepare_inputs(engine_.methods), GX_OK);
    // Row r takes its y level from r % 2 and its a level from r / 4, so row 5 holds "yes", "q" and
    // 5. Each level of a meets both levels of y twice.
    for (std::int32_t r = 0; r < 8; ++r) {
      engine_.source->add_row(r % 2, {text("y", r % 2, r % 2 ? "yes" : "no"),
                                      text("a", r / 4, r / 4 ? "q" : "p"), Cell::num(r)});
    }
    inputs_ = {engine_.node("a")->index, engine_.node("x")->index};
    const gx::ModelParams params =
        test_support::MemoryEngine::model_params(engine_.node("y")->index, inputs_);
    ASSERT_EQ(gx::create_model(engine_.methods, &model_id_, &params), GX_OK);
  }
  void TearDown() override {
    engine_.stop();
    host::reset_faults();
  }

  // Text is filled with blanks to the width of the variable's node, and a longer value would be
  // cut. The node must exist, so call this only after the engine has opened its variables.
  Cell text(const std::string& var, std::int32_t level, std::string value) {
    Cell c;
    c.is_text = true;
    c.level = level;
    value.resize(static_cast<std::size_t>(engine_.node(var)->width), ' ');
    c.text = value;
    return c;
  }
  GxStatus generate(std::int32_t model_id, std::int32_t kind, support::RecordingWriter& w) {
    GenerateCodeFn op = engine_.methods->generate_code;
    return op(engine_.methods, model_id, kind, w.writer(), w.data());
  }

  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> inputs_;
  std::int32_t model_id_ = -1;
};

TEST_F(GenerateCodeTest, SlotSixWritesTheModelsTree) {
  gx::ModelContext* model = gx::find_model(engine_.instance, model_id_);
  ASSERT_NE(model, nullptr);
  ASSERT_GE(model->tree_count, 1);
  // Input 0 is "a": its first level to child 0, its second to child 1.
  gx::TreeNode* split =
      gx::split_leaf_nominal(model->trees[0]->root, {}, 0, 2, std::vector<std::uint8_t>{0, 1});
  ASSERT_NE(split, nullptr);
  split->missing_child = 0;
  // Level 1 of y is "yes", the text expected after ELSE. Child 0 is left as the split made it and
  // must print level 0, "no".
  split->children[1]->predicted_level = 1;

  support::RecordingWriter outline;
  ASSERT_EQ(generate(model_id_, CODE_IF_THEN_ELSE, outline), GX_OK);
  // Child 0 takes the missing values too, and says so.
  const std::vector<std::u16string> expected = {u"IF a = p or MISSING THEN ", u"    y = no",
                                                u"ELSE", u"    y = yes"};
  EXPECT_EQ(outline.lines(), expected);

  support::RecordingWriter rules;
  ASSERT_EQ(generate(model_id_, CODE_NODE_RULES, rules), GX_OK);
  const auto lines = rules.lines();
  // Only the two conditions are looked up, so the other rule lines may change without failing this
  // test.
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"(MISSING(a) OR (a IS p))"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"(a IS q)"), lines.end());

  support::RecordingWriter none;
  // The fixture makes a single model, so an id 100 higher matches none. The refusal must come
  // before the writer gets its first piece.
  EXPECT_EQ(generate(model_id_ + 100, CODE_NODE_RULES, none), gx::ST_MODEL_NOT_FOUND);
  EXPECT_TRUE(none.pieces.empty());
}

}  // namespace
