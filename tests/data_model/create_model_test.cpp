// Create model: refused requests leave nothing behind, and the values the
// model derives from an accepted one.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "data/binning.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "engine/model_list.h"
#include "frame/phase_log.h"
#include "host/host.h"
#include "model_fixture.h"
#include "tree/store.h"

namespace model_test {
namespace {

// Sends parameter records through create and compares the status, the id, the instance's model
// list and its message text with what each record should give. The tests call build first: it
// declares five variables, prepares the instance, notes the input ids and adds eight rows. Most
// then take the fixture's ready-made parameters, change a few fields and read the resulting model
// through head. Tables of cases share one instance where the target stays the same, so ids, models
// and messages carry over from case to case unless a test resets or rebuilds them.
class CreateModelTest : public ModelFixture {
 protected:
  // `x_far`: x takes -1.7e308 and 1.7e308 in turn (a range past the
  // largest double) instead of 0 to 7.
  void build(bool interval = false, std::int32_t target_levels = 2, double target_scale = 1.0,
             bool x_far = false, bool both_signs = false) {
    // For an interval target the y column holds numbers; otherwise it holds levels. Later checks
    // depend on the order in which the five variables are declared, for example where the
    // partition variable p is requested as index 4.
    make_instance({{"y", interval ? 0u : 1u, !interval},
                   {"a", 1, true},
                   {"x", 0, false},
                   {"b", 1, false},
                   {"p", 1, true}},
                  2, interval);
    if (interval) {
      mem_->set_interval_stats(node("y"), 0, 9, 4, 1);
    } else {
      // resize cuts the list to target_levels, so 2 leaves no and yes, and 3 keeps maybe as well.
      // A larger count would add empty level names.
      std::vector<std::string> levels = {"no", "yes", "maybe"};
      levels.resize(static_cast<std::size_t>(target_levels));
      mem_->set_class_levels(node("y"), levels);
    }
    mem_->set_class_levels(node("a"), {"p", "q"});
    mem_->set_interval_stats(node("x"), 0, 10, 5, 1);
    mem_->set_class_levels(node("b"), {"1", "2", "3", "4", "5"});
    mem_->set_class_levels(node("p"), {"TRAIN", "VALID", "TEST"});
    // A failed ASSERT in this helper returns from build alone, not from the test that called it.
    // The test would then go on without rows or input ids, so look at this failure first when
    // several are reported.
    ASSERT_EQ(prepare(), 0);
    // This order fixes the input positions used in the checks below: 0 is a, 1 is x and 2 is b.
    // These positions are not the node indexes stored here.
    input_ids_ = {node("a")->index, node("x")->index, node("b")->index};
    for (std::int32_t r = 0; r < 8; ++r) {
      const std::int32_t level = r % target_levels;
      // Odd rows turn negative, so with a scale of 1 the target runs 0, -1, 2, -3, 4, -5, 6, -7.
      // Its sum is -4, while the sizes still add up to 28.
      const double sign = both_signs && r % 2 != 0 ? -1.0 : 1.0;
      Cell target = interval ? Cell::num(sign * r * target_scale) : text("y", level, level == 0 ? "no" : "yes");
      // The two extremes follow the same odd and even pattern as the first add_row argument. Each
      // of those two groups therefore holds a single constant x, and the huge range appears once
      // the groups are taken together.
      const double x = x_far ? (r % 2 != 0 ? 1.7e308 : -1.7e308) : r;
      mem_->add_row(r % 2, {target, text("a", r % 2, r % 2 ? "q" : "p"), Cell::num(x),
                             Cell::lvl(r % 5, r % 5 + 1), text("p", r % 3, "TRAIN")});
    }
  }
  // Starts from the class parameters and replaces the two fields that depend on the kind of
  // target. IntervalTargetRefusals first has this record accepted, so the refusals after it come
  // from the fields it changes.
  gx::ModelParams interval_params() {
    gx::ModelParams p = base_params();
    p.criteria = 256;  // F-Test
    p.metrics = 1u << 5;
    return p;
  }
  // A new model goes to the front of the list, so right after a successful create this is the
  // model just made. It is null while the instance has no model. The pointer must not be kept
  // across prepare, which releases the models.
  gx::ModelContext* head() { return instance_->models; }
};

// One unchanged request is accepted first. That shows the base parameters are valid and gives the
// list a model whose place must not change, so each refusal below can be put down to the case's
// own change.
TEST_F(CreateModelTest, RefusedRequestsLeaveNothingBehind) {
  build();
  std::int32_t first = -1;
  ASSERT_EQ(create(base_params(), &first), 0);
  const gx::ModelContext* list = instance_->models;
  const std::int32_t next_id = instance_->next_model_id;
  // Taken after the first model exists, so that its own blocks, pools, events and locks belong to
  // the baseline.
  const host::LiveCounts live = host::live_counts();
  const std::string train = padded("TRAIN");
  const std::string valid = padded("VALID");
  const std::string test = padded("TEST");
  const std::string short_event(31, 'n');
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, which is why the level
    // texts arrive as arguments. Their order is training, validation, test and the text that
    // matches no level.
    void (*change)(gx::ModelParams&, const std::string*, const std::string*, const std::string*,
                   const std::string*);
    GxStatus status;
  };
  using P = gx::ModelParams;
  using S = const std::string*;
  // Each entry makes one request invalid and names the exact status expected, so an entry that
  // breaks two rules would also test which check comes first. Criteria 1 | 128 shows that one
  // unsuitable criterion is enough for a refusal even beside a suitable one. Criteria 1 << 9 shows
  // that bits above 8 do not count as a criterion.
  const Case cases[] = {
      {"policy 5", [](P& p, S, S, S, S) { p.missing_policy = 5; }, gx::ST_MISSING_POLICY},
      {"policy -1", [](P& p, S, S, S, S) { p.missing_policy = -1; }, gx::ST_MISSING_POLICY},
      {"no inputs", [](P& p, S, S, S, S) { p.input_count = 0; }, gx::ST_NO_INPUTS},
      {"no criterion", [](P& p, S, S, S, S) { p.criteria = 0; }, gx::ST_NO_CRITERION},
      {"only bits above 8", [](P& p, S, S, S, S) { p.criteria = 1 << 9; }, gx::ST_NO_CRITERION},
      {"class with F-Test", [](P& p, S, S, S, S) { p.criteria = 256; }, gx::ST_CRITERION_CLASS},
      {"class with Variance", [](P& p, S, S, S, S) { p.criteria = 1 | 128; }, gx::ST_CRITERION_CLASS},
      {"pessimistic at 0", [](P& p, S, S, S, S) { p.pruning_method = 1; p.prune_value = 0; },
       gx::ST_PRUNE_CONFIDENCE},
      {"pessimistic at 1.5", [](P& p, S, S, S, S) { p.pruning_method = 1; p.prune_value = 1.5; },
       gx::ST_PRUNE_CONFIDENCE},
      {"event of 31 bytes",
       [](P& p, S, S, S, S e) { p.event_level = e->data(); p.event_level_length = 31; },
       gx::ST_EVENT_NOT_A_LEVEL},
      {"negative impurity", [](P& p, S, S, S, S) { p.min_impurity = -1e-9; }, gx::ST_NEGATIVE_IMPURITY},
      {"unknown target", [](P& p, S, S, S, S) { p.target_index = 999; }, gx::ST_NO_TARGET},
      {"unknown input", [](P& p, S, S, S, S) { p.input_count = 3; static const std::int32_t ids[3] = {1, 2, 77}; p.input_ids = ids; },
       gx::ST_NO_INPUT_NODE},
      {"unknown partition", [](P& p, S, S, S, S) { p.partition_index = 99; }, gx::ST_NO_PARTITION},
      {"training = validation",
       [](P& p, S t, S, S, S) {
         // The record takes a bare pointer and a length, so the padded strings are locals of the
         // test that outlive the create call. Passing the same pointer twice gives two roles the
         // same level.
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.validation_level = t->data(); p.validation_level_length = 32;
       },
       gx::ST_VALIDATION_IS_TRAINING},
      {"training = validation with a test level",
       [](P& p, S t, S, S x, S) {
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.validation_level = t->data(); p.validation_level_length = 32;
         p.test_level = x->data(); p.test_level_length = 32;
       },
       gx::ST_VALIDATION_IS_TRAINING},
      {"training = test",
       [](P& p, S t, S v, S, S) {
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.validation_level = v->data(); p.validation_level_length = 32;
         p.test_level = t->data(); p.test_level_length = 32;
       },
       gx::ST_TEST_IS_TRAINING},
      {"validation = test",
       [](P& p, S t, S v, S, S) {
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.validation_level = v->data(); p.validation_level_length = 32;
         p.test_level = v->data(); p.test_level_length = 32;
       },
       gx::ST_TEST_IS_VALIDATION},
      {"training and test only",
       [](P& p, S t, S, S x, S) {
         // Leaves the validation level unset while giving a test level, which is refused: a test
         // level needs a validation level beside it.
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.test_level = x->data(); p.test_level_length = 32;
       },
       gx::ST_NO_VALIDATION_LEVEL},
      {"validation not a level",
       [](P& p, S t, S, S, S e) {
         p.partition_index = 4; p.training_level = t->data(); p.training_level_length = 32;
         p.validation_level = e->data(); p.validation_level_length = 32;
       },
       gx::ST_VALIDATION_NOT_A_LEVEL},
      {"depth and leaf limit", [](P& p, S, S, S, S) { p.max_depth = 5; p.leaf_limit = 10; },
       gx::ST_DEPTH_AND_LEAVES},
      {"surrogates with policy 1", [](P& p, S, S, S, S) { p.max_surrogates = 1; p.missing_policy = 1; },
       gx::ST_SURROGATES_POLICY},
      {"lift depth 0", [](P& p, S, S, S, S) { p.lift_depth = 0; }, gx::ST_LIFT_NOT_POSITIVE},
      {"lift depth 1.5", [](P& p, S, S, S, S) { p.lift_depth = 1.5; }, gx::ST_LIFT_ABOVE_ONE},
      {"no bins", [](P& p, S, S, S, S) { p.bins = 0; }, gx::ST_TOO_FEW_BINS},
      {"bins -5", [](P& p, S, S, S, S) { p.bins = -5; }, gx::ST_TOO_FEW_BINS},
      {"bins INT32_MIN", [](P& p, S, S, S, S) { p.bins = std::numeric_limits<std::int32_t>::min(); },
       gx::ST_TOO_FEW_BINS},
      {"bins INT32_MAX", [](P& p, S, S, S, S) { p.bins = std::numeric_limits<std::int32_t>::max(); },
       gx::ST_BAD_BIN_COUNT},
      {"huge blocks", [](P& p, S, S, S, S) { p.rows_per_block = gx::kMaxRowsPerBlock + 1; },
       gx::ST_BLOCK_TOO_LARGE},
      {"class with score code 5", [](P& p, S, S, S, S) { p.score_code = 5; },
       gx::ST_SCORE_CODE_TARGET},
  };
  const std::string event = padded("nope");
  for (const Case& c : cases) {
    gx::ModelParams p = base_params();
    // The event case gets the 31-byte text. The other cases get the padded nope, which the
    // validation case uses as a text that is not among the levels of p.
    c.change(p, &train, &valid, &test, c.status == gx::ST_EVENT_NOT_A_LEVEL ? &short_event : &event);
    // The value -7 is a marker: if it is still there after the call, create did not write an id
    // for a refused request.
    std::int32_t id = -7;
    EXPECT_EQ(create(p, &id), c.status) << c.what;
    EXPECT_EQ(id, -7) << c.what;
    EXPECT_EQ(instance_->models, list) << c.what;
    // A refused request must not use up an id, so the next accepted model still gets the number
    // after the last one.
    EXPECT_EQ(instance_->next_model_id, next_id) << c.what;
    const host::LiveCounts now = host::live_counts();
    // The baseline stays the same for the whole loop, so something leaked by one case also fails
    // the cases after it. The first name reported is the one to look into.
    EXPECT_EQ(now.blocks, live.blocks) << c.what;
    EXPECT_EQ(now.pools, live.pools) << c.what;
    EXPECT_EQ(now.events, live.events) << c.what;
    EXPECT_EQ(now.locks, live.locks) << c.what;
  }
}

TEST_F(CreateModelTest, RecordSizesAreRefusedBeforeAnyAllocation) {
  build();
  struct Case {
    const char* what;
    std::int32_t rows_per_block, bins;
    GxStatus status;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The row counts start just past the cap and go up to the largest int32, and the bin counts sit
  // at both ends of the range. A count of INT32_MAX bins cannot be taken because the model adds
  // one more for missing values.
  const Case cases[] = {
      {"one row above the cap", gx::kMaxRowsPerBlock + 1, 10, gx::ST_BLOCK_TOO_LARGE},
      {"INT32_MAX rows", kMax, 10, gx::ST_BLOCK_TOO_LARGE},
      {"no bins", 100, 0, gx::ST_TOO_FEW_BINS},
      {"INT32_MAX bins", 100, kMax, gx::ST_BAD_BIN_COUNT},
  };
  for (const Case& c : cases) {
    gx::ModelParams p = base_params();
    p.rows_per_block = c.rows_per_block;
    p.bins = c.bins;
    // Every allocation from here on fails: a check that came after one
    // would answer out of memory instead.
    host::faults().alloc.arm(1, {}, /*sticky=*/true);
    std::int32_t id = -7;
    EXPECT_EQ(create(p, &id), c.status) << c.what;
    // The count of allocation calls must be zero, which proves the order of the checks even if a
    // failed allocation happened to give the same status. These are EXPECTs so that the loop
    // reaches disarm; an ASSERT would leave the test with the fault still armed.
    EXPECT_EQ(host::faults().alloc.calls(), 0) << c.what;
    host::faults().alloc.disarm();
    EXPECT_EQ(id, -7) << c.what;
  }
}

TEST_F(CreateModelTest, BinOfMissingValuesAdded) {
  build();
  struct Case {
    std::int32_t host, model;
  };
  // The last pair is the largest count that can be asked for: INT32_MAX - 1 plus the extra bin is
  // exactly INT32_MAX. One more is refused with ST_BAD_BIN_COUNT, as the refusal tests check.
  const Case cases[] = {{1, 2}, {10, 11}, {253, 254}, {254, 255},
                        {std::numeric_limits<std::int32_t>::max() - 1,
                         std::numeric_limits<std::int32_t>::max()}};
  for (const Case& c : cases) {
    gx::ModelParams p = base_params();
    p.bins = c.host;
    std::int32_t id = -1;
    ASSERT_EQ(create(p, &id), 0) << c.host;
    EXPECT_EQ(head()->params.bins, c.model);
    // The extra bin is added to the model's own copy. If it were added to the caller's record, a
    // second create with that record would ask for one bin too many.
    EXPECT_EQ(p.bins, c.host);
  }
}

TEST_F(CreateModelTest, IntervalTargetRefusals) {
  build(true);
  std::int32_t id = -1;
  ASSERT_EQ(create(interval_params(), &id), 0);
  struct Case {
    std::int32_t criteria;
    std::uint64_t metrics;
    std::int32_t best;
    std::int32_t pruning, measure;
    GxStatus status;
  };
  // Each refused row has one value that does not suit an interval target, and the remaining fields
  // are acceptable. The last row is the counterpart: criteria 64 and 128 together, with pruning 9
  // and measure 3, are taken. Criterion 128 is the one a class target refuses.
  const Case cases[] = {{1, 1u << 5, 0, 0, 0, gx::ST_CRITERION_INTERVAL},
                        {256, 1u << 4, 0, 0, 0, gx::ST_METRICS_INTERVAL},
                        {256, 1ull << 19, 0, 0, 0, gx::ST_METRICS_INTERVAL},
                        {256, 0, 3, 0, 0, gx::ST_BEST_TREE_INTERVAL},
                        {256, 0, 0, 1, 0, gx::ST_PRUNING_INTERVAL},
                        {256, 0, 0, 5, 2, gx::ST_PRUNING_INTERVAL},
                        {64 | 128, 0, 0, 9, 3, 0}};
  for (const Case& c : cases) {
    gx::ModelParams p = interval_params();
    p.criteria = c.criteria;
    p.metrics = c.metrics;
    p.best_tree_criterion = c.best;
    p.pruning_method = c.pruning;
    p.assessment_measure = c.measure;
    EXPECT_EQ(create(p, &id), c.status) << c.criteria << " " << c.metrics;
  }
  gx::ModelParams p = interval_params();
  // The text no is a real level when y is a class target. The status here therefore shows that the
  // refusal is about the kind of target and not about an unknown level.
  const std::string event = padded("no");
  p.event_level = event.data();
  p.event_level_length = 32;
  EXPECT_EQ(create(p, &id), gx::ST_EVENT_FOR_INTERVAL);
}

// A score code for every tree must be one the split search can read the
// target with: level counts for codes 0 to 4, numbers for 5 and 6 (an
// interval target, or a class target whose level indexes are numbers).
// Codes above 6 (and negative ones, read as unsigned) choose per tree.
TEST_F(CreateModelTest, ScoreCodeMustFitTheTarget) {
  struct Case {
    bool interval;
    bool numbered;
    std::int32_t code;
    GxStatus status;
  };
  // Read as unsigned, -1 becomes 4294967295, which lies above 6 and so falls in the group that
  // chooses per tree. Code 7 is the first of that group. The numbered rows show that a class
  // target with numbered levels takes codes 5 and 6 and still takes code 1.
  const Case cases[] = {
      {false, false, 0, 0}, {false, false, 3, 0}, {false, false, 4, 0},
      {false, false, 5, gx::ST_SCORE_CODE_TARGET}, {false, false, 6, gx::ST_SCORE_CODE_TARGET},
      {false, false, 7, 0}, {false, false, -1, 0},
      {false, true, 5, 0}, {false, true, 6, 0}, {false, true, 1, 0},
      {true, false, 0, gx::ST_SCORE_CODE_TARGET}, {true, false, 2, gx::ST_SCORE_CODE_TARGET},
      {true, false, 4, gx::ST_SCORE_CODE_TARGET}, {true, false, 5, 0}, {true, false, 6, 0},
      {true, false, 7, 0}, {true, false, -1, 0},
  };
  for (const bool interval : {false, true}) {
    build(interval);
    for (const Case& c : cases) {
      if (c.interval != interval) continue;
      // Set for each case because the cases of a pass share one instance. It is changed after
      // prepare, so create has to read the flag at the time of the call.
      instance_->params.numbered_levels = c.numbered ? 1 : 0;
      gx::ModelParams p = interval ? interval_params() : base_params();
      p.score_code = c.code;
      std::int32_t id = -7;
      EXPECT_EQ(create(p, &id), c.status) << interval << " " << c.numbered << " " << c.code;
    }
    instance_->params.numbered_levels = 0;
  }
}

TEST_F(CreateModelTest, AutomaticDepthAndBranchLimit) {
  build();
  struct Case {
    std::int32_t branches, per_input, clamped, depth;
  };
  // The depths fit the smallest d for which branches to the power d reaches 1024: 3^6 = 729 is too
  // small and 3^7 = 2187 is enough, so 3 branches give 7. The limit is brought into 2 to 50 before
  // the depth is derived, since 1 to any power stays 1. With per-input trees the depth is 1.
  const Case cases[] = {{2, 0, 2, 10}, {3, 0, 3, 7}, {4, 0, 4, 5}, {50, 0, 50, 2},
                        {1, 0, 2, 10}, {60, 0, 50, 2}, {3, 1, 3, 1}};
  for (const Case& c : cases) {
    gx::ModelParams p = base_params();
    p.max_branches = c.branches;
    p.per_input_trees = c.per_input;
    std::int32_t id = -1;
    ASSERT_EQ(create(p, &id), 0);
    EXPECT_EQ(head()->params.max_branches, c.clamped);
    EXPECT_EQ(head()->params.max_depth, c.depth) << c.branches;
    EXPECT_EQ(p.max_branches, c.branches);  // the host's record is not changed
    // The base parameters ask for 10 bins, and the model adds the one for missing values.
    EXPECT_EQ(head()->params.bins, 11);
  }
  EXPECT_EQ(gx::automatic_depth(2), 10);
  EXPECT_EQ(gx::automatic_depth(50), 2);
}

TEST_F(CreateModelTest, PerInputTreesInCriterionOrder) {
  build();
  gx::ModelParams p = base_params();
  // Two criterion bits and three inputs give 3 x 2 = 6 trees. The trees of one input stand
  // together, with the lower criterion bit first: tree 3 belongs to input 1 and uses criterion 32.
  p.criteria = 1 | 32;
  p.per_input_trees = 0x100 | 1;  // only the first byte counts
  std::int32_t id = -1;
  ASSERT_EQ(create(p, &id), 0);
  const gx::ModelContext* m = head();
  ASSERT_EQ(m->tree_count, 6);
  // These are positions in the list of input ids, not node indexes.
  const std::int32_t inputs[] = {0, 0, 1, 1, 2, 2};
  const std::uint32_t criteria[] = {1, 32, 1, 32, 1, 32};
  for (int s = 0; s < 6; ++s) {
    EXPECT_EQ(m->tree_input[s], inputs[s]);
    EXPECT_EQ(m->tree_criterion[s], criteria[s]);
    ASSERT_NE(m->trees[s], nullptr);
    EXPECT_EQ(m->trees[s]->input, inputs[s]);
    EXPECT_EQ(m->trees[s]->cells, 2);
  }
  EXPECT_NE(m->group_choice, nullptr);
  p.per_input_trees = 0x100;  // low byte 0: one tree per criterion
  ASSERT_EQ(create(p, &id), 0);
  EXPECT_EQ(head()->tree_count, 2);
  // Without per-input trees there is no input array at all, so code that reads tree_input has to
  // test it for null first.
  EXPECT_EQ(head()->tree_input, nullptr);
}

TEST_F(CreateModelTest, SurrogateLimitLoweredWithANote) {
  build();
  gx::ModelParams p = base_params();
  p.max_surrogates = 5;
  // Building the instance may already have written messages, so the test looks for growth and not
  // for a particular length.
  const std::int64_t before = instance_->message_length;
  std::int32_t id = -1;
  ASSERT_EQ(create(p, &id), 0);
  EXPECT_EQ(head()->params.max_surrogates, 2);
  ASSERT_GT(instance_->message_length, before);
  EXPECT_EQ(head()->trees[0]->max_surrogates, 2);
}

// The rows draw their roles from each worker's stream, seeded and never
// keyed: a method that steps by a key would give every row the same draw,
// so create model refuses it before reading a row and names it; a method
// name the selection does not know runs the default with a warning.
TEST_F(CreateModelTest, TheRandomMethodOfTheRoles) {
  build();
  struct Case {
    std::u16string method;
    double validation;
    double test;
    GxStatus status;
    std::u16string message;  // what the messages hold afterwards
  };
  // The tail shared by both refusals. The name in front of it is the method's own spelling, so
  // subkey64 is reported as SUBKEY64.
  const std::u16string keyed =
      u" gives the same number on every draw unless it is given a key, and the engine gives "
      u"none: choose another method (option OSENV.ZUL_RNG_METHOD) to draw the data roles or "
      u"the folds.\n";
  // A test fraction alone is enough to need draws, as the second case shows. With both fractions
  // at 0 a keyed method is accepted without a message, but an unknown name is still warned about.
  // The trailing blank in 'MT32 ' makes it unknown, while a difference in letter case does not.
  const Case cases[] = {
      {u"SUBKEY32", 0.3, 0.0, gx::ST_RANDOM_METHOD_NEEDS_KEY,
       u"The random-number method SUBKEY32" + keyed},
      {u"subkey64", 0.0, 0.2, gx::ST_RANDOM_METHOD_NEEDS_KEY,
       u"The random-number method SUBKEY64" + keyed},
      {u"SUBKEY32", 0.0, 0.0, GX_OK, u""},  // nothing is drawn
      {u"FRY4X64", 0.3, 0.0, GX_OK, u""},    // takes a key, draws without one
      {u"BOGUS", 0.3, 0.0, GX_OK,
       u"WARNING: The random-number method name 'BOGUS' is not known; the default method "
       u"MTHYBRID is used.\n"},
      {u"MT32 ", 0.0, 0.0, GX_OK,
       u"WARNING: The random-number method name 'MT32 ' is not known; the default method "
       u"MTHYBRID is used.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::narrow(c.method));
    host::option_set_text("OSENV.ZUL_RNG_METHOD", c.method);
    // The cases share one instance and its messages, so the text is emptied first; otherwise the
    // exact comparison below would also see the previous case's warning.
    instance_->message_length = 0;
    instance_->message_status = GX_OK;
    // Read again for each case, because the accepted cases before it have put new models at the
    // front.
    const gx::ModelContext* list = instance_->models;
    gx::ModelParams p = base_params();
    p.validation_fraction = c.validation;
    p.test_fraction = c.test;
    std::int32_t id = -7;
    EXPECT_EQ(create(p, &id), c.status);
    EXPECT_EQ(std::u16string(instance_->message_text,
                             static_cast<std::size_t>(instance_->message_length)),
              c.message);
    if (c.status != GX_OK) {
      EXPECT_EQ(id, -7);
      EXPECT_EQ(instance_->models, list);
      EXPECT_EQ(instance_->message_status, c.status);
    }
  }
  // The option is set through the host and not through the instance, so it is put back here to
  // keep the last method name from reaching later tests.
  host::option_set_text("OSENV.ZUL_RNG_METHOD", u"");
}

// An interval target of values 0 to 7 (of one sign, or of both: 0, -1, 2,
// -3, ...) times a scale. Refused by name, before any table could show inf,
// 0 or a missing value, with the sizes found: values past 1e150 in size,
// sizes of the weighted values adding up to more than 1e150 (the square of
// such a sum, which the statistics take in a node, would not be finite;
// with both signs the root's sum cancels, a node's need not), or w y y to
// more than 1e300; values so small that their squares (about 1e-278 at
// 7e-140) would lose their bits among the numbers below the normal doubles.
TEST_F(CreateModelTest, TargetSizesTheStatisticsCannotCarryAreRefusedByName) {
  struct Case {
    double scale;
    bool both_signs;
    GxStatus status;
    const char16_t* sizes;
  };
  const std::u16string large = u"The values of the target variable y are too large: ";
  const std::u16string large_end =
      u"; an interval target is taken while these are at most 1e150, 1e150 and 1e300; the model is not "
      u"made.\n";
  const std::u16string small = u"The values of the target variable y are too small: ";
  const std::u16string small_end =
      u"; an interval target is taken while the lightest weight times that size is at least 1e-150 and "
      u"times its square at least 1e-270 (without weights: a largest size of at least 1e-135); the model "
      u"is not made.\n";
  // With values 0 to 7 the sizes add up to 28 and the squares to 140. At scale 1e149 that gives
  // 2.8e150 and 1.4e300, both over their limits although the largest value, 7e149, is under its
  // own. Scale 1e148 stays below all three. At 1e160 the squares would reach 1.4e322, which a
  // double cannot hold, so the message says inf. At 1e-130 the largest square is 4.9e-259, still
  // above 1e-270.
  for (const Case& c : {
           Case{1e140, false, GX_OK, u""},
           Case{1e148, true, GX_OK, u""},
           Case{1e-130, false, GX_OK, u""},
           Case{1e149, false, gx::ST_TARGET_SUM_OVERFLOW,
                u"their largest size is 7e+149, the sizes of their weighted values add up to 2.8e+150 and "
                u"those values times the target to 1.4e+300"},
           Case{1e149, true, gx::ST_TARGET_SUM_OVERFLOW,
                u"their largest size is 7e+149, the sizes of their weighted values add up to 2.8e+150 and "
                u"those values times the target to 1.4e+300"},
           Case{1e160, false, gx::ST_TARGET_SUM_OVERFLOW,
                u"their largest size is 7e+160, the sizes of their weighted values add up to 2.8e+161 and "
                u"those values times the target to inf"},
           Case{1e-140, false, gx::ST_TARGET_TOO_SMALL, u"their largest size is 7e-140 and the lightest weight 1"},
           Case{1e-320, true, gx::ST_TARGET_TOO_SMALL, nullptr},  // a subnormal size, as %g gives it
       }) {
    SCOPED_TRACE(testing::Message() << c.scale << (c.both_signs ? " both signs" : ""));
    // Builds a new instance for each scale, so a refused case can expect an empty model list.
    build(true, 2, c.scale, false, c.both_signs);
    instance_->message_length = 0;
    std::int32_t id = -7;
    EXPECT_EQ(create(interval_params(), &id), c.status);
    const std::u16string messages(instance_->message_text,
                                  static_cast<std::size_t>(instance_->message_length));
    if (c.status == GX_OK) {
      // An accepted target near the limits must pass without a warning as well.
      EXPECT_EQ(messages, u"");
      continue;
    }
    EXPECT_EQ(id, -7);
    EXPECT_EQ(head(), nullptr);
    EXPECT_EQ(instance_->message_status, c.status);
    const bool too_large = c.status == gx::ST_TARGET_SUM_OVERFLOW;
    std::u16string sizes = c.sizes != nullptr ? c.sizes : u"";
    if (c.sizes == nullptr) {
      char text[64];
      // A scale of 1e-320 is itself rounded to the few bits a subnormal has, so 7 times it does
      // not print as 7e-320. The expected text is worked out from the same product that build
      // stores in the last row.
      const int n = std::snprintf(text, sizeof text, "their largest size is %g and the lightest weight 1", 7 * c.scale);
      sizes.assign(text, text + n);
    }
    EXPECT_EQ(messages, (too_large ? large : small) + sizes + (too_large ? large_end : small_end));
  }
}

// An interval input whose values lie further apart than the largest double
// cannot be binned (every value would fall in bin 0 and the input would
// never split): the model is refused by the input's name.
TEST_F(CreateModelTest, AnInputRangePastTheLargestNumberIsRefusedByName) {
  // Both values of x are finite, but their difference of 3.4e308 is not. The interval statistics
  // that build declares for x are the same as in the accepted cases, so the refusal has to come
  // from the values in the rows.
  build(false, 2, 1.0, true);
  instance_->message_length = 0;
  std::int32_t id = -7;
  EXPECT_EQ(create(base_params(), &id), gx::ST_INPUT_RANGE_OVERFLOW);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(head(), nullptr);
  EXPECT_EQ(std::u16string(instance_->message_text,
                           static_cast<std::size_t>(instance_->message_length)),
            u"The values of the interval input x lie further apart than the largest number "
            u"(about 1.8e308) and cannot be binned; the model is not made.\n");
}

TEST_F(CreateModelTest, MetricMaskByTargetLevels) {
  for (std::int32_t levels : {2, 3}) {
    build(false, levels);
    gx::ModelParams p = base_params();
    // Bits 19 to 21 are kept for a two-level target and dropped without a refusal for three
    // levels. Bits 0 to 2 and bit 15 are added without being asked for. The masks come to 0x388017
    // for two levels and 0x8017 for three.
    p.metrics = (1ull << 19) | (1ull << 20) | (1ull << 21) | (1ull << 4);
    std::int32_t id = -1;
    ASSERT_EQ(create(p, &id), 0);
    const std::uint64_t kept = levels > 2 ? 0 : (7ull << 19);
    EXPECT_EQ(head()->params.metrics, kept | (1ull << 4) | 7u | (1ull << 15)) << levels;
    EXPECT_EQ(head()->target_level_count, levels);
    EXPECT_NE(head()->leaf_lists, nullptr);  // Lift keeps ranked leaf lists
    // The instance is destroyed before the next pass builds one with another level count, and
    // clearing the pointer leaves no handle to the destroyed one.
    methods_->destroy_engine_instance(&methods_);
    methods_ = nullptr;
  }
}

TEST_F(CreateModelTest, SignificanceLogAndCopiedArrays) {
  build();
  gx::ModelParams p = base_params();
  std::uint8_t ordinal[3] = {0, 1, 0};
  p.ordinal_inputs = ordinal;
  std::int32_t id = -1;
  ASSERT_EQ(create(p, &id), 0);
  const gx::ModelContext* m = head();
  // The model stores the natural logarithm of the requested significance, so code that reads it
  // must compare it with logarithms and not with plain probabilities.
  EXPECT_DOUBLE_EQ(m->params.significance, std::log(0.2));
  EXPECT_NE(m->params.input_ids, input_ids_.data());
  ASSERT_NE(m->params.ordinal_inputs, ordinal);
  // Changing the caller's array after create shows that the model holds its own copy of the
  // contents: its entry for x must still be 1.
  ordinal[1] = 0;
  EXPECT_EQ(m->params.ordinal_inputs[1], 1);
  // Level inputs count one more than their declared levels: a has 2 and gives 3, b has 5 and gives
  // 6. The interval input x has no levels and is marked with -1.
  EXPECT_EQ(m->input_levels[0], 3);
  EXPECT_EQ(m->input_levels[1], -1);
  EXPECT_EQ(m->input_levels[2], 6);
  EXPECT_EQ(m->input_storage[2], gx::STORAGE_BYTE);
}

// What the result tables print with: the path table written, per-level
// values with four decimals, cut points with six when they have a fraction,
// weights with two.
TEST_F(CreateModelTest, TableParameterDefaults) {
  build();
  std::int32_t id = -1;
  ASSERT_EQ(create(base_params(), &id), 0);
  // A negative entry still gives the number of decimals by its size, and the sign asks for them
  // when the number has a fraction: -6 stands for up to six.
  const std::int32_t* t = head()->table_parameters;
  EXPECT_EQ(t[gx::TABLE_PARAM_PATH_MODE], 1);
  EXPECT_EQ(t[gx::TABLE_PARAM_VALUE_DECIMALS], 4);
  EXPECT_EQ(t[gx::TABLE_PARAM_CONDITION_DECIMALS], -6);
  EXPECT_EQ(t[gx::TABLE_PARAM_COUNT_DECIMALS], -2);
}

TEST_F(CreateModelTest, ModelListKeepsBackLinksAndPrepareReleases) {
  build();
  std::int32_t a = -1, b = -1, c = -1;
  ASSERT_EQ(create(base_params(), &a), 0);
  ASSERT_EQ(create(base_params(), &b), 0);
  EXPECT_EQ(b, a + 1);
  // The newer model b is at the front and a follows it, so a's back link must lead to b. Deleting
  // a, the last in the list, must then clear b's next link.
  ASSERT_EQ(instance_->models->next->prev, instance_->models);
  ASSERT_EQ(gx::delete_model(methods_, a), 0);  // the older one
  ASSERT_NE(instance_->models, nullptr);
  EXPECT_EQ(instance_->models->model_id, b);
  EXPECT_EQ(instance_->models->next, nullptr);
  ASSERT_EQ(create(base_params(), &c), 0);
  // Preparing again releases the models but does not restart the numbering. The model made before
  // this call took b + 1, so the one made after it gets b + 2, and an id from before prepare
  // cannot come to mean a new model.
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(instance_->models, nullptr);
  ASSERT_EQ(create(base_params(), &c), 0);
  EXPECT_EQ(c, b + 2);
}

}  // namespace
}  // namespace model_test
