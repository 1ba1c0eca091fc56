// The count and dump tables of a model created over the survey data (target
// Sex, no weights) against R's own reading of the same rows
// (tools/export_survey.R wrote tests/tables/data/survey_sex_rows.csv).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/create_model.h"
#include "data/dictionary.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "engine/instance.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "tests/support/survey_data.h"
#include "tables/result_table.h"
#include "tree/store.h"
#include "tests/support/memory_engine.h"

// Compares the engine's result tables for the survey data with numbers obtained another way: R's
// export of the same rows, and an error computed here from the model's own row blocks. Setup runs
// in a fixed order, as each step uses the one before: kernel services and data set, engine
// interface, instance, prepared inputs, model. The tests then have numbered tables written into a
// recording writer and compare its cells. Teardown goes backwards, destroying the instance before
// the interface that made it and clearing the host's data set last.
extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using Tuple = std::vector<std::string>;  // Sex, then the inputs, in file order

// What the R export says. The tuples sit in a multiset because two respondents can give identical
// answers, and a plain set would merge them and hide a lost or doubled row.
struct Reference {
  std::int64_t rows_read = 0;
  std::int64_t rows_used = 0;
  std::vector<std::string> header;
  std::multiset<Tuple> tuples;
};

// A number as R printed it with 17 digits, read back to the same double and
// printed again with 17 digits, so that both sides compare as texts.
std::string number_text(double v) {
  // Missing values must be caught before formatting, so that both sides spell them as R does.
  if (gx::is_missing(v)) return "NA";
  char buffer[40];
  // Seventeen significant digits tell any two doubles apart, so equal texts mean equal values:
  // 17.2 becomes 17.199999999999999 on both sides.
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// Cuts at every comma, with no notion of quotes. Empty cells between commas are kept, but nothing
// follows a final comma: "a,,b" gives three cells and "a," gives one.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  return out;
}

// Reads two comment lines, the header and then one tuple per line, in that order. Failures are
// EXPECTs because gtest's ASSERT macros need a function that returns void.
Reference read_reference() {
  Reference r;
  std::ifstream in(GX_SOURCE_DIR "/tests/tables/data/survey_sex_rows.csv");
  EXPECT_TRUE(in.good());
  std::string line;
  std::getline(in, line);  // R and MASS versions
  std::getline(in, line);
  EXPECT_EQ(std::sscanf(line.c_str(), "# rows read %ld, rows with Sex present %ld", &r.rows_read,
                        &r.rows_used),
            2);
  std::getline(in, line);
  r.header = split(line);
  while (std::getline(in, line)) {
    Tuple t = split(line);
    for (std::size_t k = 0; k < t.size(); ++k) {
      char* end = nullptr;
      const double v = std::strtod(t[k].c_str(), &end);
      // strtod leaves end at the first character it could not use, so only a cell that is a number
      // to its last character is rewritten. "18.5" goes through number_text, while a level such as
      // "Right" stays as it is.
      if (t[k] != "NA" && end != nullptr && *end == '\0') t[k] = number_text(v);
    }
    r.tuples.insert(std::move(t));
  }
  return r;
}

class SurveyTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    // A failed ASSERT here skips the test body, yet gtest still runs TearDown.
    ASSERT_TRUE(survey_.load());
    host::set_data_set(table_);
    engine_ = vqgx3(host::services(), nullptr);
    InstanceParams params = test_support::MemoryEngine::local_params(3);
    params.variable_lists[0] = survey_.nodes.data();
    methods_ = gx::create_engine_instance(engine_, &params, nullptr);
    ASSERT_NE(methods_, nullptr);
    ASSERT_EQ(gx::prepare_inputs(methods_), 0u);
    // Column 0 is the target, so inputs start at 1. Keeping the file order here is what lets the
    // dumped tuples line up with R's cells.
    for (std::size_t i = 1; i < survey_.names.size(); ++i) {
      inputs_.push_back(node(std::string(table_->columns[i].name))->index);
    }
    const gx::ModelParams p = test_support::MemoryEngine::model_params(node("Sex")->index, inputs_);
    ASSERT_EQ(gx::create_model(methods_, &model_id_, &p), 0u);
  }
  void TearDown() override {
    // The instance pointer is null when create_engine_instance failed, and then there is nothing
    // to destroy but the interface.
    if (methods_ != nullptr) methods_->destroy_engine_instance(&methods_);
    engine_->destroy_engine_interface(engine_);
    host::set_data_set(nullptr);
  }
  // Walks the instance's dictionary list, so it works only once the instance exists. The match is
  // exact, over name_length characters. An unknown name records a failure and returns null.
  gx::VariableNode* node(const std::string& name) {
    const std::u16string wide = host::widen(name);
    for (gx::VariableNode* v = methods_->instance->dictionary->head; v != nullptr; v = v->next) {
      if (std::u16string(v->name, static_cast<std::size_t>(v->name_length)) == wide) return v;
    }
    ADD_FAILURE() << "no variable " << name;
    return nullptr;
  }
  // Turns a zero-based level into its text. An index outside the record gives "?", which shows up
  // in the tuple instead of reading past the levels. Texts are read at the full formatted width,
  // so padding is trimmed: "Male  " becomes "Male".
  static std::string level_text(const gx::VariableNode* v, std::int32_t level) {
    const auto* record = static_cast<const gx::LevelRecord*>(v->level_record);
    if (record == nullptr || level < 0 || level >= record->level_count) return "?";
    std::string t(record->levels[level].text, static_cast<std::size_t>(record->formatted_width));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  // Clears the writer before each table, so finish reading one table's cells before writing the
  // next.
  GxStatus write(std::int32_t table_id) {
    writer_.clear();
    return gx::output_result_table(methods_, model_id_, table_id, writer_.sink(), nullptr,
                                   nullptr);
  }

  test_support::SurveyData survey_;
  // A reference into survey_, which must therefore be declared first. It sees the table that
  // load() puts there later.
  std::shared_ptr<host::CsvTable>& table_ = survey_.table;
  std::vector<std::int32_t> inputs_;
  EngineInterface* engine_ = nullptr;
  EngineMethods* methods_ = nullptr;
  std::int32_t model_id_ = -1;
  host::RecordingTableWriter writer_;
};

TEST_F(SurveyTablesTest, CountsAgreeWithR) {
  const Reference r = read_reference();
  ASSERT_EQ(write(26), 0u);
  const host::RecordedTable& t = writer_.last();
  EXPECT_EQ(t.number(0, t.column(u"NObsRead")), static_cast<double>(r.rows_read));
  EXPECT_EQ(t.number(0, t.column(u"NObsUsed")), static_cast<double>(r.rows_used));
  // Pins the export itself: without it, a shortened file and a model over equally few rows could
  // still agree.
  EXPECT_EQ(r.rows_read, 237);
  ASSERT_EQ(write(13), 0u);
  const host::RecordedTable& counts = writer_.last();
  bool found = false;
  for (std::size_t row = 0; row < counts.rows.size(); ++row) {
    if (counts.text(row, 0) == u"Training Observations Used") {
      found = true;
      EXPECT_EQ(counts.number(row, 2), static_cast<double>(r.rows_used));
    }
  }
  // Without this flag a table lacking the labelled row would pass, since the loop would compare
  // nothing.
  EXPECT_TRUE(found);
}

// Every packed row, decoded through the storage code the model chose for
// its input, is one of R's rows with Sex present, and together they are all
// of them.
TEST_F(SurveyTablesTest, DumpHoldsRsRows) {
  const Reference r = read_reference();
  ASSERT_EQ(write(24), 0u);
  const host::RecordedTable& t = writer_.last();
  const gx::ModelContext* model = methods_->instance->models;
  const gx::VariableNode* sex = node("Sex");
  std::set<std::uint32_t> codes;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) codes.insert(model->input_storage[i]);
  EXPECT_TRUE(codes.count(gx::STORAGE_DOUBLE) != 0);
  // Makes sure the data exercise both branches of the decoding below, not only plain doubles.
  EXPECT_GE(codes.size(), 3u) << "the survey's inputs take several storage codes";
  std::multiset<Tuple> dumped;
  for (std::size_t row = 0; row < t.rows.size(); ++row) {
    Tuple tuple;
    const auto level = static_cast<std::int32_t>(t.number(row, t.column(u"_Target_")));
    // When the first level is not kept, packed codes start one later in the level record, so
    // packed 0 is level 1. Inputs below need no such shift.
    tuple.push_back(level_text(sex, level + (model->first_level_kept != 0 ? 0 : 1)));
    for (std::int32_t i = 0; i < model->params.input_count; ++i) {
      const gx::VariableNode* input = model->input_nodes[i];
      // Inputs begin at column 11 in model order, so input 3 is column 14.
      const double v = t.number(row, 11 + i);
      // Tested before anything else, because a missing value must not reach the cast to an integer
      // level.
      if (gx::is_missing(v)) {
        tuple.push_back("NA");
      } else if (model->input_storage[i] == gx::STORAGE_DOUBLE) {
        tuple.push_back(number_text(v));
      } else {
        tuple.push_back(level_text(input, static_cast<std::int32_t>(v)));
      }
    }
    dumped.insert(std::move(tuple));
  }
  EXPECT_EQ(dumped.size(), static_cast<std::size_t>(r.rows_used));
  EXPECT_TRUE(dumped == r.tuples);
  // Show the first difference, if any.
  auto a = dumped.begin();
  // Both multisets iterate in sorted order, so the first unequal pair marks where they part. If
  // one merely runs out early, nothing is printed here and the equality check above reports it.
  auto b = r.tuples.begin();
  for (; a != dumped.end() && b != r.tuples.end(); ++a, ++b) {
    if (*a != *b) {
      std::string x, y;
      for (const auto& c : *a) x += c + ",";
      for (const auto& c : *b) y += c + ",";
      ADD_FAILURE() << "dumped " << x << "\nR      " << y;
      break;
    }
  }
}

// An interval tree of Height pruned to its root, with a test role: the test
// row of table 8 gives the ASE that the test rows' squared deviations from
// the training rows' mean give, those rows read from the model's blocks.
TEST(SurveyIntervalTables, ATreePrunedToItsRootAssessesItsTestRowsByTheTrainingMean) {
  gx::set_kernel(host::services());
  test_support::SurveyData survey;
  ASSERT_TRUE(survey.load());
  host::set_data_set(survey.table);
  EngineInterface* engine = vqgx3(host::services(), nullptr);
  InstanceParams params = test_support::MemoryEngine::local_params(3);
  params.variable_lists[0] = survey.nodes.data();
  params.interval_target = 1;
  EngineMethods* methods = gx::create_engine_instance(engine, &params, nullptr);
  ASSERT_NE(methods, nullptr);
  ASSERT_EQ(gx::prepare_inputs(methods), 0u);
  const std::vector<std::int32_t> inputs = {survey.column("Sex"), survey.column("Wr.Hnd"),
                                            survey.column("Pulse"), survey.column("Age")};
  gx::ModelParams p = test_support::MemoryEngine::model_params(survey.column("Height"), inputs);
  p.criteria = 128;  // Variance
  p.metrics = (1u << 2) | (1u << 5) | (1u << 10);
  p.max_depth = 3;
  p.test_fraction = 0.3;
  p.pruning_method = 5;      // ASE
  p.assessment_measure = 7;  // the leaf count: at most one
  p.stop_operator = 1;
  p.prune_value = 1;
  p.keep_summary = 1;
  std::int32_t id = -1;
  ASSERT_EQ(gx::create_model(methods, &id, &p), 0u);
  ASSERT_EQ(methods->grow_and_prune(methods, id), 0u);
  const gx::ModelContext* model = methods->instance->models;
  // The training mean is the prediction for every test row only while the root is the sole leaf.
  ASSERT_EQ(model->trees[0]->root->is_leaf, 1);

  // The Heights of a role's rows, from its blocks' target column.
  auto heights = [&](gx::RowBlock*** table) {
    std::vector<double> out;
    // Blocks are indexed by worker, then chain, and each chain is a linked list. A null table or a
    // null worker entry simply adds no rows. The target is packed column 0.
    for (std::int32_t w = 0; table != nullptr && w < methods->instance->worker_count; ++w) {
      for (std::int32_t k = 0; table[w] != nullptr && k < model->chains_per_worker; ++k) {
        for (const gx::RowBlock* b = table[w][k]; b != nullptr; b = b->next) {
          const gx::PackedColumn y = gx::packed_column(b, 0, gx::STORAGE_DOUBLE);
          for (std::int32_t i = 0; i < b->row_count; ++i) out.push_back(y.number_at(i));
        }
      }
    }
    return out;
  };
  const std::vector<double> training = heights(model->training_blocks);
  const std::vector<double> test = heights(model->test_blocks);
  // Both sizes are divisors below, so neither role may be empty.
  ASSERT_GT(training.size(), 100u);
  ASSERT_GT(test.size(), 30u);
  double mean = 0.0;
  for (const double y : training) mean += y;
  mean /= static_cast<double>(training.size());
  double squares = 0.0;
  // Training heights 170 and 180 give a mean of 175; test heights 172 and 181 then give (9 + 36) /
  // 2 = 22.5.
  for (const double y : test) squares += (y - mean) * (y - mean);
  const double expected = squares / static_cast<double>(test.size());

  host::RecordingTableWriter writer;
  ASSERT_EQ(gx::output_result_table(methods, id, 8, writer.sink(), nullptr, nullptr), 0u);
  const host::RecordedTable& t = writer.last();
  bool found = false;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    if (t.text(r, t.column(u"DataSet")) != u"Test") continue;
    found = true;
    EXPECT_EQ(t.number(r, t.column(u"NumLeaves")), 1.0);
    // The tolerance is relative, since floating-point sums depend on the order in which rows are
    // added.
    EXPECT_NEAR(t.number(r, t.column(u"ASE")), expected, 1e-9 * expected);
  }
  EXPECT_TRUE(found);
  methods->destroy_engine_instance(&methods);
  engine->destroy_engine_interface(engine);
  host::set_data_set(nullptr);
}

}  // namespace
