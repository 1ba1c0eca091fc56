/*
 * Builds a small engine over rows held in memory, shapes a tree by hand and runs the score
 * operation into a recording table. The calls go in order: SetUp, make, create, a split, score,
 * then the readers of the result. make fills delivered_ and rows_made_, which the later steps
 * index by Column and by worker. Each score call retakes reads_before_, so scored_reads refers to
 * the latest one.
 */
#include "score_fixture.h"

#include <cstring>

#include "data/create_model.h"
#include "data/prepare.h"
#include "platform/engine.h"
#include "tests/support/node_counts.h"

namespace score_test {

void ScoreFixture::SetUp() {
  host::reset_faults();
  host::set_naming_mode(host::NamingMode::Normal);
  output_ = std::make_shared<host::RecordingOutput>();
  host::set_output_writer(output_);
  ASSERT_TRUE(engine_.start());
}

// The writer, faults and naming mode belong to the host, not to the fixture, so they are put back
// lest they carry over into the next test.
void ScoreFixture::TearDown() {
  engine_.stop();
  host::set_output_writer(nullptr);
  host::reset_faults();
  host::set_naming_mode(host::NamingMode::Normal);
}

void ScoreFixture::make(const std::vector<std::int32_t>& rows, std::uint64_t options,
                        bool validation, const std::string& target_name) {
  const auto workers = static_cast<std::int32_t>(rows.size());
  InstanceParams params = test_support::MemoryEngine::local_params(workers);
  params.options = options;
  // Static because params carries a pointer to the array, which thus stays valid after make
  // returns.
  static const std::int32_t numbered[] = {kN1, kN2};
  params.numbered_count = 2;
  params.numbered_ids = numbered;
  ASSERT_TRUE(engine_.open({{target_name, 1, true},
                            {"x", 0, false},
                            {"c", 1, true},
                            {"id", 0, false},
                            {"n1", 0, false},
                            {"n2", 0, false}},
                           params));
  ASSERT_EQ(engine_.instance->worker_count, workers);
  host::MemorySource& mem = *engine_.source;
  mem.set_class_levels(engine_.node(target_name), {"no", "yes"});
  mem.set_interval_stats(engine_.node("x"), 0, 1e6, 1, 1);
  mem.set_class_levels(engine_.node("c"), {"a", "b", "c"});
  for (const char* name : {"id", "n1", "n2"}) mem.set_interval_stats(engine_.node(name), 0, 1, 0, 1);
  mem.set_view({engine_.node("id"), engine_.node("n1")});
  delivered_.clear();
  // The order must be that of Column, because add_row, create and hide_column index delivered_ by
  // it; the target comes first whatever its name.
  for (const char* name : {target_name.c_str(), "x", "c", "id", "n1", "n2"}) {
    delivered_.push_back(engine_.node(name));
  }
  rows_made_.assign(rows.size(), 0);
  for (std::int32_t w = 0; w < workers; ++w) {
    for (std::int32_t r = 0; r < rows[static_cast<std::size_t>(w)]; ++r) {
      RowSpec spec;
      // Rows 0, 3, 6 get "yes". c alternates between levels 0 and 1, so level 2 comes only from
      // rows a test adds. With validation on, rows 3, 7, 11 take role 1.
      spec.y = r % 3 == 0 ? 1 : 0;
      spec.c = r % 2;
      spec.role = validation && r % 4 == 3 ? 1 : 0;
      add_row(w, spec);
    }
  }
  // The split helpers name an input by its position here: 0 for x, 1 for c.
  inputs_ = {engine_.node("x")->index, engine_.node("c")->index};
}

void ScoreFixture::add_row(std::int32_t w, const RowSpec& spec) {
  // Row 5 of worker 2 gets 2005; identities stay distinct while each worker has at most 1000 rows.
  const double identity = 1000.0 * w + static_cast<double>(rows_made_[static_cast<std::size_t>(w)]++);
  auto text = [&](Column c, const std::string& value, std::int32_t level) {
    Cell cell;
    cell.is_text = true;
    cell.level = level;
    cell.text = value;
    cell.text.resize(static_cast<std::size_t>(delivered_[c]->width), ' ');
    return cell;
  };
  static const char* const kLevels[] = {"a", "b", "c"};
  // n1 and n2 are offset from the identity, so worker 1's row 2 carries 1002, 1002.25 and 1002.5
  // and a value shows its column.
  engine_.source->add_row(w,
                          {text(kY, spec.y == 0 ? "no" : "yes", spec.y),
                           spec.x_missing ? Cell::flagged() : Cell::num(identity),
                           text(kC, kLevels[spec.c % 3], spec.c), Cell::num(identity),
                           Cell::num(identity + 0.25),
                           spec.n2_missing ? Cell::flagged() : Cell::num(identity + 0.5)},
                          spec.role, spec.status);
}

GxStatus ScoreFixture::create() {
  if (const GxStatus s = gx::prepare_inputs(engine_.methods); s != GX_OK) return s;
  gx::ModelParams p = test_support::MemoryEngine::model_params(delivered_[kY]->index, inputs_);
  // Rows take their role from the source: 1 is validation (dropped when
  // no row has it).
  p.role_source = 3;
  return gx::create_model(engine_.methods, &model_id_, &p);
}

gx::ModelContext* ScoreFixture::model() const { return gx::find_model(engine_.instance, model_id_); }

gx::TreeNode* ScoreFixture::root() const { return model()->trees[model()->chosen_tree]->root; }

void ScoreFixture::split_on_x(double cut) {
  const double cuts[] = {cut};
  gx::TreeNode* split = gx::split_leaf_interval(root(), {}, 0, 0, cuts);
  ASSERT_NE(split, nullptr);
  split->missing_child = 0;
  // These counts are set, not tallied from the rows: "no" gets 1/4 in child 0 and 2/4 in child 1,
  // so a probability tells the leaf.
  test_support::set_child_counts(model(), split, {{1.0, 3.0}, {2.0, 2.0}});
}

void ScoreFixture::split_on_c(const std::vector<std::uint8_t>& level_map) {
  gx::TreeNode* split = gx::split_leaf_nominal(root(), {}, 1, 3, level_map);
  ASSERT_NE(split, nullptr);
  split->missing_child = 2;
  test_support::set_child_counts(model(), split, {{1.0, 1.0}, {2.0, 1.0}, {3.0, 1.0}});
}

GxStatus ScoreFixture::score() { return score(model_id_); }

GxStatus ScoreFixture::score(std::int32_t id) {
  // The source's read counters run on across calls, so the values before this one are kept for
  // scored_reads to subtract.
  reads_before_.clear();
  for (std::int32_t w = 0; w < engine_.instance->worker_count; ++w) {
    reads_before_.push_back(engine_.source->rows_read(w));
  }
  ModelOp fn = engine_.methods->score_to_table;
  return fn(engine_.methods, id);
}

std::vector<double> ScoreFixture::written_ids() const {
  std::vector<double> ids;
  const std::int32_t column = output_->column(u"id");
  for (std::size_t r = 0; r < output_->rows.size(); ++r) {
    ids.push_back(output_->number(r, static_cast<std::size_t>(column)));
  }
  return ids;
}

std::int64_t ScoreFixture::scored_reads(std::int32_t w) const {
  return engine_.source->rows_read(w) - reads_before_.at(static_cast<std::size_t>(w));
}

// Hands the source a changed copy of the column list. delivered_ itself stays as it was, so
// add_row still finds the widths, and the altered node lives in hidden_ so that the pointer
// outlasts this call.
void ScoreFixture::hide_column(Column c) {
  hidden_[c] = *delivered_[c];
  hidden_[c].type = 11;
  hidden_[c].index = -99;
  std::vector<const gx::VariableNode*> columns = delivered_;
  columns[c] = &hidden_[c];
  engine_.source->set_columns(columns);
}

}  // namespace score_test
