// The survey data scored into a CSV file: a model over examples/survey.csv
// whose chosen tree the test splits by hand, scored with 1, 3 and 8
// workers. The files are byte for byte the same and hold the file's rows in
// its order.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/score_table.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "engine/instance.h"
#include "frame/util/missing.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "host/output_table.h"
#include "host/table_writer.h"
#include "tests/support/memory_engine.h"
#include "tests/support/node_counts.h"
#include "tests/support/survey_data.h"
#include "tables/result_table.h"
#include "tree/store.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using gx::VariableNode;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScoreSurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
    std::string error;
    ASSERT_TRUE(survey_.load(&error)) << error;
    host::set_data_set(survey_.table);
    engine_ = vqgx3(host::services(), nullptr);
    ASSERT_NE(engine_, nullptr);
    dir_ = std::filesystem::temp_directory_path() /
           ("score_survey_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    engine_->destroy_engine_interface(engine_);
    host::set_data_set(nullptr);
    host::set_output_writer(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::int32_t column(const std::string& name) const { return survey_.column(name); }

  // Scores the survey with the workers into a file; returns its path.
  std::string score_with(std::int32_t workers) {
    InstanceParams params = test_support::MemoryEngine::local_params(workers);
    params.variable_lists[0] = survey_.nodes.data();
    EngineMethods* methods = gx::create_engine_instance(engine_, &params, nullptr);
    EXPECT_NE(methods, nullptr);
    if (methods == nullptr) return {};
    EXPECT_EQ(gx::prepare_inputs(methods), GX_OK);
    const std::vector<std::int32_t> inputs = {column("Wr.Hnd"), column("Pulse"), column("Exer")};
    gx::ModelParams p = test_support::MemoryEngine::model_params(column("Sex"), inputs);
    std::int32_t id = -1;
    EXPECT_EQ(gx::create_model(methods, &id, &p), GX_OK);
    gx::ModelContext* model = gx::find_model(methods->instance, id);
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return {};
    // Wr.Hnd below 18.5 or missing: one leaf; else Exer "Freq" against the rest.
    gx::TreeNode* root = model->trees[model->chosen_tree]->root;
    const double cut[] = {18.5};
    gx::TreeNode* split = gx::split_leaf_interval(root, {}, 0, 0, cut);
    split->missing_child = 0;
    const std::uint8_t exer[] = {0, 1, 1};  // levels Freq, None, Some
    gx::TreeNode* right = gx::split_leaf_nominal(split->children[1], {}, 2, 2, exer);
    right->missing_child = 1;
    test_support::set_child_counts(model, split, {{80.0, 12.0}, {39.0, 105.0}});
    test_support::set_child_counts(model, right, {{9.0, 40.0}, {30.0, 65.0}});
    const std::string path = (dir_ / ("scored_" + std::to_string(workers) + ".csv")).string();
    host::set_output_writer(host::csv_file_output(path));
    const ModelOp score = methods->score_to_table;
    EXPECT_EQ(score(methods, id), GX_OK);
    methods->destroy_engine_instance(&methods);
    return path;
  }

  test_support::SurveyData survey_;
  const std::shared_ptr<host::CsvTable>& table_ = survey_.table;
  EngineInterface* engine_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(ScoreSurveyTest, AnyWorkerCountWritesTheSameFileInTheFilesOrder) {
  const std::string one = read_file(score_with(1));
  ASSERT_FALSE(one.empty());
  for (const std::int32_t workers : {3, 8}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(read_file(score_with(workers)), one);
  }
  // 237 rows after the header, each ended by CRLF.
  std::size_t lines = 0;
  for (std::size_t at = one.find("\r\n"); at != std::string::npos; at = one.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 238u);
  EXPECT_EQ(one.substr(0, one.find("\r\n")), "Sex,_Node_,_Leaf_,P_SexFemale,P_SexMale");
  // Read back: the target column is the source's, row by row.
  host::CsvTable scored;
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(one, "scored.csv", scored, error)) << error.message;
  ASSERT_EQ(scored.rows, 237);
  const host::CsvColumn* sex = scored.find("Sex");
  const host::CsvColumn& source = table_->columns[static_cast<std::size_t>(column("Sex"))];
  ASSERT_NE(sex, nullptr);
  for (std::int64_t r = 0; r < 237; ++r) {
    EXPECT_EQ(sex->text(r), source.text(r)) << "row " << r;
    EXPECT_EQ(sex->is_missing(r), source.is_missing(r)) << "row " << r;
  }
  // The predictions follow the hand-made tree.
  const host::CsvColumn* female = scored.find("P_SexFemale");
  const host::CsvColumn* leaf = scored.find("_Leaf_");
  const host::CsvColumn& wr = table_->columns[static_cast<std::size_t>(column("Wr.Hnd"))];
  ASSERT_NE(female, nullptr);
  ASSERT_NE(leaf, nullptr);
  for (std::int64_t r = 0; r < 237; ++r) {
    if (wr.is_missing(r) || wr.number(r) < 18.5) {
      EXPECT_EQ(leaf->number(r), 0.0) << r;
      EXPECT_EQ(female->number(r), 80.0 * (1.0 / 92.0)) << r;
    } else {
      EXPECT_NE(leaf->number(r), 0.0) << r;
    }
  }
}

// A pruned interval tree (Height by variance, pruned to three leaves on
// validation rows, so that some of its leaves are collapsed nodes): every
// scored row's P_Height is the PREDICTEDVALUE of its node in the node
// table, and that is the mean Height of the training rows in the leaf.
TEST_F(ScoreSurveyTest, APrunedIntervalTreeScoresTheNodeTablesMeans) {
  InstanceParams params = test_support::MemoryEngine::local_params(3);
  params.variable_lists[0] = survey_.nodes.data();
  params.interval_target = 1;
  EngineMethods* methods = gx::create_engine_instance(engine_, &params, nullptr);
  ASSERT_NE(methods, nullptr);
  ASSERT_EQ(gx::prepare_inputs(methods), GX_OK);
  const std::vector<std::int32_t> inputs = {column("Sex"), column("Wr.Hnd"), column("Pulse"),
                                            column("Exer"), column("Age")};
  gx::ModelParams p = test_support::MemoryEngine::model_params(column("Height"), inputs);
  p.criteria = 128;  // Variance
  p.metrics = (1u << 2) | (1u << 5) | (1u << 10);
  p.max_depth = 3;
  p.validation_fraction = 0.3;
  p.pruning_method = 5;  // ASE
  p.assessment_measure = 7;  // the leaf count
  p.stop_operator = 1;
  p.prune_value = 3;
  std::int32_t id = -1;
  ASSERT_EQ(gx::create_model(methods, &id, &p), GX_OK);
  ASSERT_EQ(methods->grow_and_prune(methods, id), GX_OK);
  host::RecordingTableWriter nodes;
  ASSERT_EQ(gx::output_result_table(methods, id, 0, nodes.sink(), nullptr, nullptr), GX_OK);
  const std::string path = (dir_ / "pruned_height.csv").string();
  host::set_output_writer(host::csv_file_output(path));
  ASSERT_EQ(methods->score_to_table(methods, id), GX_OK);
  methods->destroy_engine_instance(&methods);

  const host::RecordedTable& t = nodes.last();
  std::map<double, double> predicted;  // node id: predicted value, of the leaves
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    if (gx::is_missing(t.number(r, t.column(u"LEAF")))) continue;
    predicted[t.number(r, t.column(u"ID"))] = t.number(r, t.column(u"PREDICTEDVALUE"));
  }
  ASSERT_EQ(predicted.size(), 3u);
  host::CsvTable scored;
  host::CsvError error;
  ASSERT_TRUE(host::parse_csv(read_file(path), "scored.csv", scored, error)) << error.message;
  const host::CsvColumn* node = scored.find("_Node_");
  const host::CsvColumn* mean = scored.find("P_Height");
  const host::CsvColumn& height = table_->columns[static_cast<std::size_t>(column("Height"))];
  ASSERT_NE(node, nullptr);
  ASSERT_NE(mean, nullptr);
  std::map<double, std::pair<double, double>> rows;  // node id: Height sum and count
  for (std::int64_t r = 0; r < scored.rows; ++r) {
    ASSERT_EQ(predicted.count(node->number(r)), 1u) << r;
    EXPECT_EQ(mean->number(r), predicted[node->number(r)]) << r;
    if (!height.is_missing(r)) {
      rows[node->number(r)].first += height.number(r);
      rows[node->number(r)].second += 1.0;
    }
  }
  // The leaves' means lie among their rows' Heights (training rows are 70%
  // of them): about 165 to 180, nowhere near 2.
  for (const auto& [id_number, value] : predicted) {
    const auto& [sum, count] = rows[id_number];
    ASSERT_GT(count, 0.0);
    EXPECT_NEAR(value, sum / count, 5.0) << "node " << id_number;
  }
}

}  // namespace
