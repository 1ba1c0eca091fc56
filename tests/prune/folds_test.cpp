// The working copy of cross-validation and the fold draw, on created models
// of a local instance: what the copy refuses before it is made, its place in
// the model list, the fold data on the training blocks and their release,
// the per-fold totals against a recount, the spread of the folds, the
// retries and the seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "data/row_block.h"
#include "data/status_ids.h"
#include "prune/cv_copy.h"
#include "prune/folds.h"
#include "prune/status_ids.h"
#include "tests/support/grow_harness.h"

namespace prune_test {
namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;
using grow_test::make_rows;

constexpr std::uint64_t kKeepFolds = std::uint64_t{1} << gx::kKeepFoldColumnBit;

CrossValidationRequest request_for(std::int32_t model_id, std::int32_t folds,
                                   std::int32_t method = 1) {
  CrossValidationRequest r{};
  r.model_id = model_id;
  r.fold_count = folds;
  r.fold_method = method;
  return r;
}

template <typename Visit>
void for_each_training_block(const gx::ModelContext* m, Visit visit) {
  const EngineInstance* instance = m->instance;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    gx::RowBlock** chains = m->training_blocks[w];
    for (std::int32_t k = 0; chains != nullptr && k < m->chains_per_worker; ++k) {
      for (gx::RowBlock* b = chains[k]; b != nullptr; b = b->next) visit(b);
    }
  }
}

// A block's own columns, to see that they come back.
struct OwnColumns {
  gx::RowBlock* block;
  std::int32_t** node_ids;
  std::uint8_t** branches;
};

std::vector<OwnColumns> own_columns(const gx::ModelContext* m) {
  std::vector<OwnColumns> out;
  for_each_training_block(m, [&](gx::RowBlock* b) { out.push_back({b, b->node_ids, b->branches}); });
  return out;
}

void expect_own_columns_back(const std::vector<OwnColumns>& before) {
  for (const OwnColumns& c : before) {
    EXPECT_EQ(c.block->node_ids, c.node_ids);
    EXPECT_EQ(c.block->branches, c.branches);
    EXPECT_EQ(c.block->tree_count, 1);
    EXPECT_EQ(c.block->fold_arrays, nullptr);
    EXPECT_EQ(c.block->saved_node_ids, nullptr);
    EXPECT_EQ(c.block->saved_branches, nullptr);
  }
}

class FoldsTest : public ::testing::Test {
 protected:
  gx::ModelContext* create(std::int32_t rows, std::int32_t workers = 3, std::uint64_t options = 0,
                           std::uint64_t criteria = 1) {
    GrowCase c;
    c.workers = workers;
    c.rows = rows;
    c.options = options;
    c.criteria = criteria;
    c.adjust = [](gx::ModelParams& p) { p.seed = 12345; };
    gx::ModelContext* m = h_.create(c, make_rows(rows));
    EXPECT_NE(m, nullptr) << std::hex << h_.status;
    return m;
  }
  GrowHarness h_;
};

TEST_F(FoldsTest, RefusalsLeaveTheModelListAsItWas) {
  gx::ModelContext* one = create(40);
  ASSERT_NE(one, nullptr);
  struct Case {
    const char* what;
    bool with_request;
    std::int32_t model_id;
    std::int32_t folds;
    std::int32_t method;
    GxStatus expected;
  };
  const Case cases[] = {
      {"no request", false, one->model_id, 5, 1, gx::ST_CV_NO_REQUEST},
      {"fold method 0", true, one->model_id, 5, 0, gx::ST_FOLD_METHOD_MISSING},
      {"no such model", true, one->model_id + 7, 5, 1, gx::ST_MODEL_NOT_FOUND},
      {"no folds", true, one->model_id, 0, 1, gx::ST_FOLD_COUNT},
      {"one fold", true, one->model_id, 1, 1, gx::ST_FOLD_COUNT},
      {"negative folds", true, one->model_id, -4, 1, gx::ST_FOLD_COUNT},
      {"folds above the cap", true, one->model_id, gx::kMaxFolds + 1, 1, gx::ST_FOLD_COUNT},
      {"more folds than rows", true, one->model_id, 41, 1, gx::ST_FEWER_ROWS_THAN_FOLDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrossValidationRequest r = request_for(c.model_id, c.folds, c.method);
    gx::ModelContext* source = nullptr;
    gx::ModelContext* copy = nullptr;
    EXPECT_EQ(gx::make_cross_validation_copy(h_.methods(), c.with_request ? &r : nullptr, &source,
                                             &copy),
              c.expected);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(h_.instance()->models, one);
    EXPECT_EQ(one->next, nullptr);
  }
  // Exactly as many rows as folds is allowed.
  CrossValidationRequest r = request_for(one->model_id, 40);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  gx::remove_cross_validation_copy(h_.instance(), copy);
}

// The folds are drawn from the workers' streams, which the engine seeds and
// never keys: a method that steps by a key would put every row in one fold,
// so the request is refused before the copy is made, naming the method.
TEST_F(FoldsTest, AMethodThatNeedsAKeyIsRefusedBeforeTheDraw) {
  gx::ModelContext* one = create(40);
  ASSERT_NE(one, nullptr);
  for (const std::u16string method : {u"SUBKEY32", u"SubKey64"}) {
    SCOPED_TRACE(host::narrow(method));
    host::option_set_text("OSENV.ZUL_RNG_METHOD", method);
    h_.instance()->message_length = 0;
    CrossValidationRequest r = request_for(one->model_id, 5);
    gx::ModelContext* source = nullptr;
    gx::ModelContext* copy = nullptr;
    EXPECT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy),
              gx::ST_RANDOM_METHOD_NEEDS_KEY);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(h_.instance()->models, one);
    EXPECT_EQ(one->next, nullptr);
    const std::u16string messages(h_.instance()->message_text,
                                  static_cast<std::size_t>(h_.instance()->message_length));
    EXPECT_TRUE(messages.starts_with(u"The random-number method SUBKEY")) << host::narrow(messages);
    EXPECT_NE(messages.find(u"choose another method"), std::u16string::npos);
  }
  // A method that draws without a key is taken.
  host::option_set_text("OSENV.ZUL_RNG_METHOD", u"XOR128");
  CrossValidationRequest r = request_for(one->model_id, 5);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  EXPECT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  gx::remove_cross_validation_copy(h_.instance(), copy);
  host::option_set_text("OSENV.ZUL_RNG_METHOD", u"");
}

TEST_F(FoldsTest, AModelOfTwoTreesIsRefused) {
  gx::ModelContext* two = create(40, 2, 0, 1 | 2);
  ASSERT_NE(two, nullptr);
  CrossValidationRequest r = request_for(two->model_id, 5);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  EXPECT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), gx::ST_CV_TREE_COUNT);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(h_.instance()->models, two);
}

TEST_F(FoldsTest, TheCopyTakesTheModelsPlaceAndGivesItBack) {
  // Three models; the middle one is cross-validated.
  gx::ModelContext* first = create(60);
  ASSERT_NE(first, nullptr);
  std::int32_t id = -1;
  gx::ModelParams p = first->params;
  ASSERT_EQ(gx::create_model(h_.methods(), &id, &p), GX_OK);
  gx::ModelContext* middle = h_.instance()->models;
  ASSERT_EQ(gx::create_model(h_.methods(), &id, &p), GX_OK);
  gx::ModelContext* head = h_.instance()->models;
  ASSERT_EQ(head->next, middle);
  ASSERT_EQ(middle->next, first);

  CrossValidationRequest r = request_for(middle->model_id, 4);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  EXPECT_EQ(source, middle);
  EXPECT_EQ(gx::find_model(h_.instance(), middle->model_id), copy);
  EXPECT_EQ(head->next, copy);
  EXPECT_EQ(first->prev, copy);
  EXPECT_EQ(copy->tree_count, 4);
  EXPECT_EQ(copy->trees, nullptr);
  EXPECT_EQ(copy->source_model, middle);
  EXPECT_EQ(copy->training_blocks, middle->training_blocks);
  EXPECT_EQ(copy->barrier, middle->barrier);
  EXPECT_EQ(copy->validation_blocks, nullptr);
  EXPECT_EQ(copy->test_blocks, nullptr);
  EXPECT_EQ(middle->next, first);  // the source keeps its links
  EXPECT_EQ(middle->prev, head);

  gx::remove_cross_validation_copy(h_.instance(), copy);
  EXPECT_EQ(gx::find_model(h_.instance(), middle->model_id), middle);
  EXPECT_EQ(head->next, middle);
  EXPECT_EQ(first->prev, middle);
  EXPECT_EQ(middle->tree_count, 1);
}

// Each training row is in one fold; every fold record of a row agrees with
// the kept fold column; the totals are a recount of the column.
TEST_F(FoldsTest, TheTotalsAreARecountOfTheFoldColumn) {
  gx::ModelContext* m = create(500, 3, kKeepFolds);
  ASSERT_NE(m, nullptr);
  const std::vector<OwnColumns> before = own_columns(m);
  constexpr std::int32_t kF = 7;
  CrossValidationRequest r = request_for(m->model_id, kF);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  ASSERT_EQ(gx::draw_folds(copy, kF, 1), GX_OK);

  std::vector<std::int64_t> counts(kF, 0);
  std::int64_t rows = 0;
  for_each_training_block(copy, [&](gx::RowBlock* b) {
    ASSERT_EQ(b->tree_count, kF);
    ASSERT_NE(b->fold_column, nullptr);
    ASSERT_NE(b->fold_arrays, nullptr);
    for (std::int32_t row = 0; row < b->row_count; ++row) {
      const std::int32_t f = b->fold_column[row];
      ASSERT_GE(f, 0);
      ASSERT_LT(f, kF);
      ++counts[f];
      ++rows;
      for (std::int32_t i = 0; i < kF; ++i) {
        EXPECT_EQ(b->fold_arrays[i].fold[row], f);
        EXPECT_EQ(b->fold_arrays[i].train_weight[row], f == i ? 0.0 : 1.0);
        EXPECT_EQ(b->fold_arrays[i].holdout_weight[row], f == i ? 1.0 : 0.0);
      }
    }
  });
  EXPECT_EQ(rows, m->counts[0]);
  for (std::int32_t i = 0; i < kF; ++i) {
    EXPECT_EQ(copy->fold_row_counts[i], counts[i]) << i;
    EXPECT_EQ(copy->fold_holdout_weights[i], static_cast<double>(counts[i])) << i;
    EXPECT_EQ(copy->fold_train_weights[i], static_cast<double>(rows - counts[i])) << i;
  }
  gx::release_folds(copy);
  gx::remove_cross_validation_copy(h_.instance(), copy);
  expect_own_columns_back(before);
  // The fold column stays readable after the operation.
  std::vector<std::int64_t> kept(kF, 0);
  for_each_training_block(m, [&](gx::RowBlock* b) {
    ASSERT_NE(b->fold_column, nullptr);
    for (std::int32_t row = 0; row < b->row_count; ++row) ++kept[b->fold_column[row]];
  });
  EXPECT_EQ(kept, counts);
}

// A second cross-validation keeps the first one's folds as the previous
// ones; its own retries do not move them again.
TEST_F(FoldsTest, TheFoldColumnOfThePreviousRunIsKept) {
  gx::ModelContext* m = create(300, 2, kKeepFolds);
  ASSERT_NE(m, nullptr);
  auto run = [&](std::int32_t draws) {
    CrossValidationRequest r = request_for(m->model_id, 5);
    gx::ModelContext* source = nullptr;
    gx::ModelContext* copy = nullptr;
    ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
    for (std::int32_t d = 0; d < draws; ++d) {
      ASSERT_EQ(gx::draw_folds(copy, 5, 1), GX_OK);
      gx::release_folds(copy);
    }
    gx::remove_cross_validation_copy(h_.instance(), copy);
  };
  auto column = [&](bool previous) {
    std::vector<std::int32_t> out;
    for_each_training_block(m, [&](gx::RowBlock* b) {
      const std::int32_t* c = previous ? b->previous_fold_column : b->fold_column;
      ASSERT_NE(c, nullptr);
      out.insert(out.end(), c, c + b->row_count);
    });
    return out;
  };
  run(1);
  const std::vector<std::int32_t> first = column(false);
  run(3);
  EXPECT_EQ(column(true), first);
  EXPECT_NE(column(false), first);
}

// Over 10^5 rows the fold counts of a fixed seed pass a chi-square test of
// equal probabilities at alpha 10^-3 (9 degrees of freedom).
TEST_F(FoldsTest, FoldCountsOfManyRowsAreUniform) {
  constexpr std::int32_t kRows = 100000;
  constexpr std::int32_t kF = 10;
  gx::ModelContext* m = create(kRows, 4);
  ASSERT_NE(m, nullptr);
  CrossValidationRequest r = request_for(m->model_id, kF);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  ASSERT_EQ(gx::draw_folds(copy, kF, 1), GX_OK);
  const double expected = static_cast<double>(m->counts[0]) / kF;
  double chi_square = 0.0;
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < kF; ++i) {
    const double d = static_cast<double>(copy->fold_row_counts[i]) - expected;
    chi_square += d * d / expected;
    total += copy->fold_row_counts[i];
  }
  EXPECT_EQ(total, m->counts[0]);
  EXPECT_LT(chi_square, 27.877);  // the 0.999 quantile of chi-square(9)
  gx::release_folds(copy);
  gx::remove_cross_validation_copy(h_.instance(), copy);
}

// Each draw attempt moves the seed by W x B (B = 1 locally); a second draw
// on the moved seed gives other folds.
TEST_F(FoldsTest, EveryAttemptMovesTheSeed) {
  constexpr std::int32_t kWorkers = 3;
  gx::ModelContext* m = create(200, kWorkers, kKeepFolds);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(gx::fold_seed_step(h_.instance()), kWorkers);
  auto draw = [&] {
    CrossValidationRequest r = request_for(m->model_id, 4);
    gx::ModelContext* source = nullptr;
    gx::ModelContext* copy = nullptr;
    EXPECT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
    EXPECT_EQ(gx::draw_folds(copy, 4, 1), GX_OK);
    std::vector<std::int32_t> folds;
    for_each_training_block(m, [&](gx::RowBlock* b) {
      folds.insert(folds.end(), b->fold_column, b->fold_column + b->row_count);
    });
    gx::release_folds(copy);
    gx::remove_cross_validation_copy(h_.instance(), copy);
    return folds;
  };
  const std::vector<std::int32_t> first = draw();
  EXPECT_EQ(m->params.seed, 12345 + kWorkers);
  const std::vector<std::int32_t> second = draw();
  EXPECT_EQ(m->params.seed, 12345 + 2 * kWorkers);
  EXPECT_NE(first, second);
}

// With as many rows as folds some fold stays empty in every attempt: after
// 30 attempts the draw gives up, the seed has moved 30 times and every block
// has its own columns back.
TEST_F(FoldsTest, ThirtyFutileAttemptsGiveUp) {
  constexpr std::int32_t kWorkers = 2;
  constexpr std::int32_t kF = 20;
  gx::ModelContext* m = create(kF, kWorkers);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->counts[0], kF);
  const std::vector<OwnColumns> before = own_columns(m);
  CrossValidationRequest r = request_for(m->model_id, kF);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  EXPECT_EQ(gx::draw_folds(copy, kF, 1), gx::ST_FOLD_DRAW_FAILED);
  EXPECT_EQ(m->params.seed, 12345 + gx::kFoldDrawAttempts * kWorkers);
  gx::remove_cross_validation_copy(h_.instance(), copy);
  expect_own_columns_back(before);
  for (std::int32_t w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(h_.instance()->workers[w].fold_counts, nullptr);
    EXPECT_EQ(h_.instance()->workers[w].fold_weights, nullptr);
  }
}

// A fold method other than 1 is refused by the draw, which leaves nothing
// behind and does not move the seed.
TEST_F(FoldsTest, AnUnknownFoldMethodIsRefusedByTheDraw) {
  gx::ModelContext* m = create(50, 2);
  ASSERT_NE(m, nullptr);
  const std::vector<OwnColumns> before = own_columns(m);
  CrossValidationRequest r = request_for(m->model_id, 5, 2);
  gx::ModelContext* source = nullptr;
  gx::ModelContext* copy = nullptr;
  ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
  EXPECT_EQ(gx::draw_folds(copy, 5, 2), gx::ST_FOLD_METHOD_UNKNOWN);
  EXPECT_EQ(m->params.seed, 12345);
  gx::remove_cross_validation_copy(h_.instance(), copy);
  expect_own_columns_back(before);
}

// Memory running out at any allocation of the draw leaves every block with
// its own columns (LeakSanitizer checks the rest).
TEST_F(FoldsTest, AFailedAllocationLeavesTheBlocksAsTheyWere) {
  gx::ModelContext* m = create(120, 3, kKeepFolds);
  ASSERT_NE(m, nullptr);
  const std::vector<OwnColumns> before = own_columns(m);
  std::int32_t failures = 0;
  for (std::int64_t nth = 1; nth < 400; ++nth) {
    CrossValidationRequest r = request_for(m->model_id, 3);
    gx::ModelContext* source = nullptr;
    gx::ModelContext* copy = nullptr;
    ASSERT_EQ(gx::make_cross_validation_copy(h_.methods(), &r, &source, &copy), GX_OK);
    host::faults().alloc.arm(nth);
    const GxStatus s = gx::draw_folds(copy, 3, 1);
    host::faults().alloc.disarm();
    if (s == GX_OK) {
      gx::release_folds(copy);
    } else {
      EXPECT_EQ(s, GX_OUT_OF_MEMORY) << nth;
      ++failures;
    }
    gx::remove_cross_validation_copy(h_.instance(), copy);
    expect_own_columns_back(before);
    if (s == GX_OK) break;
  }
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace prune_test
