// The key/value stage: which "_kvp_" pairs a model's tables carry and what
// they say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/util/missing.h"
#include "host/host.h"
#include "tables/kvp_stage.h"
#include "tables/status_ids.h"
#include "tables_fixture.h"

namespace tables_test {
namespace {

using Keys = std::vector<std::u16string>;

// Each test builds an instance and a model, changes model_ as needed, and then calls
// define_through_stage, which puts a new stage between a one-column table and the recording
// writer. Because the stage is rebuilt on each call, a change to model_ shows up in the next
// recorded table.
class KvpStageTest : public TablesFixture {
 protected:
  // The pairs the caller's writer receives with one definition of a
  // one-column table, after the given pairs of the table's own.
  host::RecordedTable define_through_stage(const std::vector<KvpPair>& own = {}) {
    ResultSink stage;
    // make_kvp_stage fills in the callbacks and contexts of stage, so the define and close calls
    // below work only after it. The stage passes its output on to the sink of writer_.
    gx::KvpStageState* state =
        gx::make_kvp_stage(&stage, instance_->pool, writer_.sink(), model_);
    // This is EXPECT and not ASSERT because gtest's fatal assertions can't be used in a function
    // that returns a value.
    EXPECT_NE(state, nullptr);
    gx::VariableNode column{};
    column.data_type = gx::COLUMN_TYPE_DOUBLE;
    column.name = u"N";
    column.name_length = 1;
    column.width = 8;
    const gx::VariableNode* columns[] = {&column};
    writer_.clear();
    // A table without pairs of its own passes a null pointer and a count of 0, the form a caller
    // with nothing to add would use.
    EXPECT_EQ(stage.define(1, columns, nullptr, 4, stage.define_context,
                           own.empty() ? nullptr : own.data(),
                           static_cast<std::int32_t>(own.size())),
              0u);
    EXPECT_EQ(stage.close(4, stage.close_context), 0u);
    // The state is the context behind both callbacks, so it is released after close and not
    // before.
    gx::release_kvp_stage(&state);
    // The table is returned by value, so a result held by a test survives the writer_.clear() of a
    // later call.
    return writer_.last();
  }
  // Keys keep the order in which the writer received them, so comparing the whole vector checks
  // order and completeness as well as presence.
  static Keys keys(const host::RecordedTable& t) {
    Keys k;
    for (const auto& p : t.pairs) k.push_back(p.key);
    return k;
  }
  // An absent pair records a failure and then yields an empty text, so the test goes on without
  // reading through a null pointer. The key is narrowed for the message, which works because the
  // keys are plain ASCII.
  static std::u16string text(const host::RecordedTable& t, std::u16string_view key) {
    const host::RecordedPair* p = t.pair(key);
    EXPECT_NE(p, nullptr) << std::string(key.begin(), key.end());
    return p != nullptr ? p->text : u"";
  }
  static double number(const host::RecordedTable& t, std::u16string_view key) {
    const host::RecordedPair* p = t.pair(key);
    EXPECT_NE(p, nullptr) << std::string(key.begin(), key.end());
    return p != nullptr ? p->number : 0.0;
  }
};

TEST_F(KvpStageTest, PairsOfATwoLevelModelWithoutHoldoutRows) {
  make_tables_instance();
  add_model();
  // The event level is a zero-based index: 1 selects "yes", while the column name T2_yes counts
  // the same level from one.
  model_->event_level = 1;
  const host::RecordedTable t = define_through_stage();
  EXPECT_EQ(keys(t), (Keys{u"_kvp_n_leaves_", u"_kvp_n_leaves_text_", u"_kvp_first_pred_tlev_",
                           u"_kvp_last_pred_tlev_", u"_kvp_first_selected_tlev_",
                           u"_kvp_last_selected_tlev_", u"_kvp_first_tlev_", u"_kvp_last_tlev_",
                           u"_kvp_auc_", u"_kvp_auc_text_", u"_kvp_prune_value_",
                           u"_kvp_cv_ase_ub_", u"_kvp_cv_min_avg_ase_", u"_kvp_cv_fmed_nleaves_",
                           u"_kvp_event_level_", u"_kvp_target_var_", u"_kvp_cv_misc_ub_",
                           u"_kvp_cv_min_avg_misc_"}));
  EXPECT_EQ(number(t, u"_kvp_n_leaves_"), 2);
  EXPECT_EQ(text(t, u"_kvp_n_leaves_text_"), u"Number of Leaves");
  EXPECT_EQ(text(t, u"_kvp_first_pred_tlev_"), u"Predicted1");
  EXPECT_EQ(text(t, u"_kvp_last_pred_tlev_"), u"Predicted2");
  EXPECT_EQ(text(t, u"_kvp_first_selected_tlev_"), u"Selected1");
  EXPECT_EQ(text(t, u"_kvp_last_tlev_"), u"T2_yes");
  EXPECT_EQ(text(t, u"_kvp_event_level_"), u"yes");
  EXPECT_EQ(text(t, u"_kvp_target_var_"), u"y");
  EXPECT_EQ(number(t, u"_kvp_prune_value_"), 0.25);
  // The cross-validation pairs are in the list above although this model has no such results; the
  // number is then a missing value and the key is not dropped.
  EXPECT_TRUE(gx::is_missing(number(t, u"_kvp_cv_ase_ub_")));
  // Leaves {6 events, 1 other} and {2, 5}: of the 48 (event, other) pairs
  // 30 are ordered right and 16 tie, an area of 38/48.
  EXPECT_DOUBLE_EQ(number(t, u"_kvp_auc_"), 38.0 / 48.0);
}

TEST_F(KvpStageTest, HoldoutRolesAndLevelCountDecidePresence) {
  make_tables_instance(false, 0, {"no", "yes", "maybe"});
  ModelSpec spec;
  spec.levels = 3;
  spec.validation = true;
  spec.test = true;
  add_model(spec);
  const host::RecordedTable t = define_through_stage();
  const Keys k = keys(t);
  for (const char16_t* key : {u"_kvp_first_valid_tlev_", u"_kvp_last_valid_tlev_",
                              u"_kvp_first_test_tlev_", u"_kvp_last_test_tlev_", u"_kvp_vauc_",
                              u"_kvp_vauc_text_", u"_kvp_tauc_", u"_kvp_tauc_text_"}) {
    // A char16_t key can't be streamed as narrow text, so the message shows its length.
    EXPECT_NE(std::find(k.begin(), k.end(), key), k.end()) << std::u16string(key).size();
  }
  EXPECT_EQ(t.pair(u"_kvp_event_level_"), nullptr) << "three levels: no event level";
  EXPECT_EQ(text(t, u"_kvp_first_valid_tlev_"), u"V1_no");
  EXPECT_EQ(text(t, u"_kvp_last_test_tlev_"), u"E3_maybe");
  EXPECT_EQ(text(t, u"_kvp_vauc_text_"), u"Validation Area Under Curve");
}

TEST_F(KvpStageTest, TheMeasureAndItsValue) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  add_model(spec);
  struct Case {
    std::int32_t measure, pruning;
    bool present;
  };
  // The pairs are absent when the measure equals the pruning method (0 and 0, 7 and 7) and present
  // for 7 with 1. final_metric is set in all three cases, so its value can't be what decides.
  for (const Case& c : {Case{0, 0, false}, Case{7, 7, false}, Case{7, 1, true}}) {
    model_->params.assessment_measure = c.measure;
    model_->params.pruning_method = c.pruning;
    model_->final_metric = 0.125;
    const host::RecordedTable t = define_through_stage();
    EXPECT_EQ(t.pair(u"_kvp_metric_value_") != nullptr, c.present) << c.measure;
    EXPECT_EQ(t.pair(u"_kvp_metric_text_") != nullptr, c.present) << c.measure;
  }
  // Pessimistic error (measure 7 standing for pruning method 1) reports the
  // final metric value on the validation rows.
  model_->params.assessment_measure = 7;
  model_->params.pruning_method = 1;
  host::RecordedTable t = define_through_stage();
  EXPECT_EQ(number(t, u"_kvp_metric_value_"), 0.125);
  EXPECT_EQ(text(t, u"_kvp_metric_text_"), u"Validation Pessimistic Error");

  // Measure 9 with validation rows: the misclassification rate of the
  // validation rows, {3, 1} and {1, 2} against predictions 0 and 1: 2 of 7.
  model_->params.assessment_measure = 9;
  t = define_through_stage();
  EXPECT_DOUBLE_EQ(number(t, u"_kvp_metric_value_"), 2.0 / 7.0);
  EXPECT_EQ(text(t, u"_kvp_metric_text_"), u"Validation Misclassification Rate");
  // A reference slope is reported with a computed measure.
  model_->prune_thresholds = pool_array<double>(1);
  model_->prune_thresholds[0] = -0.5;
  t = define_through_stage();
  EXPECT_EQ(number(t, u"_kvp_reference_slope_"), -0.5);
  // The threshold array stays in place, so the slope disappears because of the stop operator
  // alone.
  model_->params.stop_operator = 6;
  t = define_through_stage();
  EXPECT_EQ(t.pair(u"_kvp_reference_slope_"), nullptr);
}

TEST_F(KvpStageTest, MeasureNineOnTestRows) {
  make_tables_instance();
  ModelSpec spec;
  spec.validation = true;
  spec.test = true;
  add_model(spec);
  model_->params.assessment_measure = 9;
  const host::RecordedTable t = define_through_stage();
  // Test rows {2, 1} and {1, 3}: one wrong in each leaf, 2 of 7.
  EXPECT_DOUBLE_EQ(number(t, u"_kvp_metric_value_"), 2.0 / 7.0);
  // The model has validation rows too, and those gave 2/7 in the test before, so it is this text
  // that shows the test rows take precedence.
  EXPECT_EQ(text(t, u"_kvp_metric_text_"), u"Test Misclassification Rate");
}

// An interval target has no ROC curve: its AUCs stay missing and every other
// pair is there; measure 9 with validation rows is the average squared error.
TEST_F(KvpStageTest, IntervalTarget) {
  make_tables_instance(true);
  ModelSpec spec;
  // An interval target is given as -1 levels; its column names then end in "Response" without a
  // level number, and the first and last keys name the same kind of column.
  spec.levels = -1;
  spec.validation = true;
  add_model(spec);
  model_->params.assessment_measure = 9;
  const host::RecordedTable t = define_through_stage();
  EXPECT_TRUE(gx::is_missing(number(t, u"_kvp_auc_")));
  EXPECT_TRUE(gx::is_missing(number(t, u"_kvp_vauc_")));
  EXPECT_EQ(text(t, u"_kvp_first_pred_tlev_"), u"PredictedResponse");
  EXPECT_EQ(text(t, u"_kvp_first_selected_tlev_"), u"TResponse");
  EXPECT_EQ(text(t, u"_kvp_last_valid_tlev_"), u"VResponse");
  // Means 2 and 5; validation squared errors 1 (weight 2) and 5 (weight 3).
  EXPECT_NEAR(number(t, u"_kvp_metric_value_"), 6.0 / 7.0, 1e-12);
  EXPECT_EQ(text(t, u"_kvp_metric_text_"), u"Validation Average Squared Error");
}

TEST_F(KvpStageTest, ATablesOwnPairsComeFirst) {
  make_tables_instance();
  add_model();
  std::u16string key = u"own";
  std::u16string value = u"";
  std::vector<KvpPair> own(1);
  // The pair holds bare pointers into key and value, so both strings must outlive the define call.
  // The value is a valid pointer with length 0.
  own[0] = {key.data(), 3, KVP_TEXT, value.data(), 0, 0, 0.0};
  const host::RecordedTable t = define_through_stage(own);
  ASSERT_FALSE(t.pairs.empty());
  EXPECT_EQ(t.pairs[0].key, u"own");
  EXPECT_EQ(t.pairs[1].key, u"_kvp_n_leaves_");
}

// A blank event level gives an empty text pair, which is copied as such.
TEST_F(KvpStageTest, BlankEventLevel) {
  make_tables_instance(false, 0, {"no", " "});
  add_model();
  model_->event_level = 1;
  const host::RecordedTable t = define_through_stage();
  // text() returns an empty string for an absent pair as well, so presence has to be asserted
  // separately.
  ASSERT_NE(t.pair(u"_kvp_event_level_"), nullptr);
  EXPECT_EQ(text(t, u"_kvp_event_level_"), u"");
}

TEST_F(KvpStageTest, WithoutItsState) {
  // The null fifth argument is the context that define_context fills in normal use. Each entry
  // point answers a null context with a status, and no instance or model is needed to see it.
  EXPECT_EQ(gx::kvp_stage_define(0, nullptr, nullptr, 4, nullptr, nullptr, 0), gx::ST_KVP_NO_STATE);
  EXPECT_EQ(gx::kvp_stage_write(nullptr, nullptr, 0, 0, 4, nullptr), gx::ST_KVP_NO_STATE);
  EXPECT_EQ(gx::kvp_stage_close(4, nullptr), gx::ST_KVP_NO_STATE);
}

}  // namespace
}  // namespace tables_test
