// A local engine instance over an in-memory source, a model whose chosen
// tree the test splits by hand, and a recording output table: what the
// scoring tests run the operation of command code 8 on.
//
// The variables: y (class target, text "no"/"yes"), x (interval input), c
// (class input, text "a"/"b"/"c"), id (a number the data view carries), n1
// (numbered and in the view) and n2 (numbered, not in the view). A row's x
// and id are its identity: 1000 x worker + row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codegen/score_table.h"
#include "data/model.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "host/output_table.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"

namespace score_test {

using Cell = host::MemorySource::Cell;

// Columns of the instance, in the order the source delivers them.
enum Column : std::size_t { kY = 0, kX = 1, kC = 2, kId = 3, kN1 = 4, kN2 = 5, kColumnCount = 6 };

struct RowSpec {
  std::int32_t y = 0;  // target level (0 "no", 1 "yes")
  std::int32_t c = 0;  // level of c
  std::int32_t role = 0;
  std::int32_t status = 0;
  bool x_missing = false;   // x delivered as missing (the identity stays in id)
  bool n2_missing = false;  // n2 delivered as missing
};

class ScoreFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The instance, with `rows[w]` rows for worker w; `validation` gives
  // every fourth row the validation role.
  void make(const std::vector<std::int32_t>& rows, std::uint64_t options = 0,
            bool validation = false, const std::string& target_name = "y");
  // Appends a row to worker w (its identity is the worker's row count).
  void add_row(std::int32_t w, const RowSpec& spec);
  // Prepare inputs and create model (inputs x and c); the model's id.
  GxStatus create();
  gx::ModelContext* model() const;
  gx::TreeNode* root() const;
  // The chosen tree split by hand: on x at the cut, each child a leaf with
  // counts {1, 3} and {2, 2}.
  void split_on_x(double cut);
  // Split on c by the level map (three children; the third takes missing
  // values).
  void split_on_c(const std::vector<std::uint8_t>& level_map);
  GxStatus score();
  GxStatus score(std::int32_t id);

  // What the output holds: the identities of the written rows, in order.
  std::vector<double> written_ids() const;
  // Replaces the delivered column with one of no variable's key (and type
  // 11, which the map ignores).
  void hide_column(Column c);
  // The rows the source handed worker w in the last score call.
  std::int64_t scored_reads(std::int32_t w) const;

  test_support::MemoryEngine engine_;
  std::shared_ptr<host::RecordingOutput> output_;
  std::int32_t model_id_ = -1;
  std::vector<std::int32_t> inputs_;
  std::vector<std::int64_t> rows_made_;
  gx::VariableNode hidden_[kColumnCount] = {};
  std::vector<const gx::VariableNode*> delivered_;
  std::vector<std::int64_t> reads_before_;
};

}  // namespace score_test
