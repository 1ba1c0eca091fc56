// Cross-validation (code 5) through the method table, on grown and pruned
// models of a local instance: the fold-wise assessment, the searches of the
// prune value over a grid and over method 9's critical values, repeatable
// rows, and every refusal and failure leaving the model as it was.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "data/row_block.h"
#include "data/status_ids.h"
#include "engine/grid_commands.h"
#include "frame/util/missing.h"
#include "prune/cv_rows.h"
#include "prune/folds.h"
#include "prune/status_ids.h"
#include "tests/support/grow_harness.h"

namespace prune_test {
namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;
using grow_test::make_rows;

constexpr std::int32_t kSeed = 4321;

GrowCase model_case(std::int32_t workers, std::int32_t method, bool interval = false) {
  GrowCase c;
  c.workers = workers;
  c.interval = interval;
  c.criteria = interval ? 128 : 1;
  c.max_branches = 2;
  c.max_depth = 6;
  c.pruning_method = method;
  c.assessment_measure = method == 9 ? 9 : 0;
  c.adjust = [method](gx::ModelParams& p) {
    p.seed = kSeed;
    p.prune_value = method == 1 ? 0.25 : 0.0;
  };
  return c;
}

struct Request {
  CrossValidationRequest request{};
  CrossValidationItem item{};
  double value = -1.0;
  CrossValidationResult result{};

  Request(std::int32_t model_id, std::int32_t folds) {
    request.model_id = model_id;
    request.fold_count = folds;
    request.fold_method = 1;
    result.values = &value;
  }
  // The search over an item, and the assessment after it.
  void search(const CrossValidationItem& i, bool assess = true) {
    item = i;
    request.flags = 1;
    request.item_count = 1;
    request.items = &item;
    request.assess_after_search = assess ? 1 : 0;
  }
};

// What must not change when an operation fails: the model's tree, its
// place, its blocks' own columns.
struct ModelState {
  std::vector<std::uint64_t> tree;
  std::vector<gx::RowBlock*> blocks;
  std::vector<std::int32_t**> node_ids;
  std::vector<std::uint8_t**> branches;
  double prune_value = 0.0;
  double* cv_summary = nullptr;
};

class CrossValidateTest : public ::testing::Test {
 protected:
  // A created model: its tree is a root, from which every fold tree grows.
  gx::ModelContext* created(const GrowCase& c, std::int32_t rows) {
    gx::ModelContext* m = h_.create(c, make_rows(rows));
    EXPECT_NE(m, nullptr) << std::hex << h_.status;
    return m;
  }
  GxStatus grow_and_prune(std::int32_t id) {
    return h_.methods()->grow_and_prune(h_.methods(), id);
  }
  GxStatus run(Request& r) {
    const CrossValidateOp op = h_.methods()->cross_validate;
    return op(h_.methods(), &r.request, &r.result);
  }
  ModelState state(gx::ModelContext* m) {
    ModelState s;
    s.tree = grow_test::dump_trees(m);
    for (std::int32_t w = 0; w < h_.instance()->worker_count; ++w) {
      gx::RowBlock** chains = m->training_blocks[w];
      for (std::int32_t k = 0; chains != nullptr && k < m->chains_per_worker; ++k) {
        for (gx::RowBlock* b = chains[k]; b != nullptr; b = b->next) {
          s.blocks.push_back(b);
          s.node_ids.push_back(b->node_ids);
          s.branches.push_back(b->branches);
        }
      }
    }
    s.prune_value = m->params.prune_value;
    s.cv_summary = m->cv_summary;
    return s;
  }
  void expect_unchanged(gx::ModelContext* m, const ModelState& before) {
    EXPECT_EQ(gx::find_model(h_.instance(), m->model_id), m);
    EXPECT_EQ(m->tree_count, 1);
    EXPECT_EQ(grow_test::dump_trees(m), before.tree);
    EXPECT_EQ(m->params.prune_value, before.prune_value);
    EXPECT_EQ(m->cv_summary, before.cv_summary);
    for (std::size_t i = 0; i < before.blocks.size(); ++i) {
      const gx::RowBlock* b = before.blocks[i];
      EXPECT_EQ(b->node_ids, before.node_ids[i]);
      EXPECT_EQ(b->branches, before.branches[i]);
      EXPECT_EQ(b->tree_count, 1);
      EXPECT_EQ(b->fold_arrays, nullptr);
    }
  }
  GrowHarness h_;
};

const double* summary(const gx::ModelContext* m) { return m->cv_summary; }

std::vector<std::uint64_t> bits(const double* values, std::int64_t n) {
  std::vector<std::uint64_t> out;
  for (std::int64_t i = 0; i < n; ++i) out.push_back(std::bit_cast<std::uint64_t>(values[i]));
  return out;
}

// The assessment: one row, the folds' leaf counts, measures and the
// confusion matrix of all their rows; the model's tree untouched.
TEST_F(CrossValidateTest, TheAssessmentJudgesTheModelsPruning) {
  gx::ModelContext* m = created(model_case(3, 1), 600);
  ASSERT_NE(m, nullptr);
  const ModelState before = state(m);
  constexpr std::int32_t kF = 5;
  Request r(m->model_id, kF);
  ASSERT_EQ(run(r), GX_OK);
  EXPECT_EQ(r.value, -1.0);  // no search: the result stays as it was
  EXPECT_EQ(grow_test::dump_trees(m), before.tree);
  EXPECT_EQ(m->cv_fold_count, kF);
  EXPECT_EQ(m->params.seed, kSeed + 3);
  ASSERT_NE(summary(m), nullptr);
  const double* row = summary(m);
  for (std::int32_t k = 0; k < 4; ++k) EXPECT_EQ(row[k], 0.0) << k;
  for (std::int32_t i = 0; i < kF; ++i) {
    const double* fold = row + gx::cv_row_width(i);
    EXPECT_GE(fold[0], 1.0) << i;
    EXPECT_GT(fold[1], 0.0) << i;
    EXPECT_LT(fold[1], 1.0) << i;
    EXPECT_GE(fold[2], 0.0) << i;
    EXPECT_LT(fold[2], 1.0) << i;
  }
  EXPECT_FALSE(gx::is_missing(row[gx::CV_COL_ASE]));
  // Every training row is in exactly one fold: the summed matrix holds all
  // of them; its off-diagonal weight is the mean misclassification rate
  // weighted by fold size.
  ASSERT_NE(m->stored_confusion, nullptr);
  const std::int32_t L = m->target_level_count;
  double total = 0.0;
  double wrong = 0.0;
  for (std::int32_t p = 0; p < L; ++p) {
    for (std::int32_t a = 0; a < L; ++a) {
      total += m->stored_confusion[p * L + a];
      if (p != a) wrong += m->stored_confusion[p * L + a];
    }
  }
  EXPECT_EQ(total, static_cast<double>(m->counts[0]));
  EXPECT_GT(wrong, 0.0);
  for (std::size_t i = 0; i < before.blocks.size(); ++i) {
    EXPECT_EQ(before.blocks[i]->node_ids, before.node_ids[i]);
    EXPECT_EQ(before.blocks[i]->tree_count, 1);
  }
  // The model still grows and prunes.
  EXPECT_EQ(grow_and_prune(m->model_id), GX_OK);
}

// An interval target: zeros in the misclassification columns, no matrix.
TEST_F(CrossValidateTest, AnIntervalTargetHasNoMisclassification) {
  gx::ModelContext* m = created(model_case(2, 0, true), 400);
  ASSERT_NE(m, nullptr);
  Request r(m->model_id, 4);
  ASSERT_EQ(run(r), GX_OK);
  const double* row = summary(m);
  ASSERT_NE(row, nullptr);
  for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(row[gx::cv_row_width(i) + 2], 0.0) << i;
  for (std::int32_t k = gx::CV_COL_MISC; k < gx::kCvFixedColumns; ++k) EXPECT_EQ(row[k], 0.0) << k;
  EXPECT_GT(row[gx::CV_COL_ASE], 0.0);
  EXPECT_EQ(m->stored_confusion, nullptr);
}

// The same data, seed and worker count give the same rows to the bit; a
// second run on the model draws other folds.
TEST_F(CrossValidateTest, RowsRepeatForTheSameSeedAndWorkers) {
  auto rows_of = [](GrowHarness& h, gx::ModelContext* m, std::int32_t folds) {
    Request r(m->model_id, folds);
    r.search({0.05, 0.45, 0.2, 0, 0});
    const CrossValidateOp op = h.methods()->cross_validate;
    EXPECT_EQ(op(h.methods(), &r.request, &r.result), GX_OK);
    std::vector<std::uint64_t> out = bits(summary(m), gx::cv_row_width(folds));
    const auto* table = m->prune_value_rows[0];
    const std::vector<std::uint64_t> search = bits(table, m->search_row_counts[0] * gx::cv_row_width(folds));
    out.insert(out.end(), search.begin(), search.end());
    out.push_back(std::bit_cast<std::uint64_t>(r.value));
    return out;
  };
  gx::ModelContext* a = created(model_case(3, 1), 500);
  ASSERT_NE(a, nullptr);
  GrowHarness other;
  gx::ModelContext* b = other.create(model_case(3, 1), make_rows(500));
  ASSERT_NE(b, nullptr);
  const std::vector<std::uint64_t> first = rows_of(h_, a, 4);
  EXPECT_EQ(rows_of(other, b, 4), first);
  EXPECT_NE(rows_of(h_, a, 4), first);
}

// The search over a grid: one row per candidate, the first smallest mean
// ASE marked and given to the model and the result.
TEST_F(CrossValidateTest, TheSearchChoosesTheSmallestMeanAse) {
  gx::ModelContext* m = created(model_case(2, 1), 600);
  ASSERT_NE(m, nullptr);
  const std::vector<std::uint64_t> tree = grow_test::dump_trees(m);
  constexpr std::int32_t kF = 4;
  Request r(m->model_id, kF);
  r.search({0.05, 0.95, 0.15, 0, 0});
  ASSERT_EQ(run(r), GX_OK);
  EXPECT_EQ(grow_test::dump_trees(m), tree);
  ASSERT_EQ(m->search_count, 1);
  const std::int32_t n = m->search_row_counts[0];
  ASSERT_EQ(n, 7);
  const double* table = m->prune_value_rows[0];
  const std::int64_t width = gx::cv_row_width(kF);
  std::int32_t best = -1;
  for (std::int32_t j = 0; j < n; ++j) {
    const double* row = table + j * width;
    EXPECT_EQ(row[gx::CV_COL_INDEX], j);
    EXPECT_NEAR(row[gx::CV_COL_VALUE], 0.05 + 0.15 * j, 1e-12);
    if (best < 0 || row[gx::CV_COL_ASE] < table[best * width + gx::CV_COL_ASE]) best = j;
  }
  ASSERT_GE(best, 0);
  for (std::int32_t j = 0; j < n; ++j) {
    const double mark = table[j * width + gx::CV_COL_CHOSEN];
    if (j == best) {
      EXPECT_EQ(mark, 1.0);
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(mark), std::bit_cast<std::uint64_t>(gx::missing_value_for(u'_')));
    }
  }
  const double* chosen = table + best * width;
  EXPECT_EQ(r.value, chosen[gx::CV_COL_VALUE]);
  EXPECT_EQ(m->params.prune_value, chosen[gx::CV_COL_VALUE]);
  EXPECT_EQ(m->cv_ase, chosen[gx::CV_COL_ASE]);
  EXPECT_EQ(m->cv_ase_upper, chosen[gx::CV_COL_ASE + 3]);
  EXPECT_EQ(m->cv_leaves, chosen[gx::CV_COL_LEAVES_FLOOR]);
  EXPECT_EQ(m->cv_misc, chosen[gx::CV_COL_MISC]);
  EXPECT_EQ(m->cv_misc_upper, chosen[gx::CV_COL_MISC + 3]);
  // The assessment after the search judged the chosen value.
  ASSERT_NE(summary(m), nullptr);
  EXPECT_EQ(m->cv_fold_count, kF);
  // Without the assessment after it, no summary is made.
  gx::ModelContext* other = created(model_case(2, 1), 300);
  ASSERT_NE(other, nullptr);
  Request s(other->model_id, 3);
  s.search({0.1, 0.5, 0.2, 0, 0}, false);
  ASSERT_EQ(run(s), GX_OK);
  EXPECT_EQ(other->cv_summary, nullptr);
  EXPECT_EQ(other->search_row_counts[0], 3);
  EXPECT_EQ(other->cv_fold_count, 3);
}

// Method 9's candidates come from the full-data tree's sequence; larger
// candidates prune the folds' trees harder (fewer leaves), and the penalty
// is not dropped: the candidates do not all give the same trees.
TEST_F(CrossValidateTest, MethodNineSearchesItsCriticalValues) {
  gx::ModelContext* m = created(model_case(2, 9), 800);
  ASSERT_NE(m, nullptr);
  constexpr std::int32_t kF = 4;
  Request r(m->model_id, kF);
  r.search({0, 0, 0, 0, 0});  // not read by method 9
  ASSERT_EQ(run(r), GX_OK);
  const std::int32_t n = m->search_row_counts[0];
  ASSERT_GE(n, 3);
  const double* table = m->prune_value_rows[0];
  const std::int64_t width = gx::cv_row_width(kF);
  EXPECT_EQ(table[gx::CV_COL_VALUE], 0.0);
  for (std::int32_t j = 1; j < n; ++j) {
    EXPECT_GT(table[j * width + gx::CV_COL_VALUE], table[(j - 1) * width + gx::CV_COL_VALUE]) << j;
    EXPECT_LE(table[j * width + gx::CV_COL_LEAVES_MEDIAN], table[(j - 1) * width + gx::CV_COL_LEAVES_MEDIAN])
        << j;
  }
  EXPECT_GT(table[gx::CV_COL_LEAVES_MEDIAN], table[(n - 1) * width + gx::CV_COL_LEAVES_MEDIAN]);
  EXPECT_EQ(table[(n - 1) * width + gx::CV_COL_LEAVES_MAX], 1.0);  // 10000 x the last prunes to the root
}

// Every refusal and failure: its status, and the model back in its place
// with its tree, prune value, results and blocks as they were; a later
// grow and prune succeeds. (A model of two trees: the fold draw's tests.)
TEST_F(CrossValidateTest, EveryFailureGivesTheModelBack) {
  gx::ModelContext* m = created(model_case(2, 1), 300);
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    GxStatus expected;
  };
  const std::int32_t id = m->model_id;
  const Case cases[] = {
      {"fold method 0", [](Request& r) { r.request.fold_method = 0; }, gx::ST_FOLD_METHOD_MISSING},
      {"fold method 2", [](Request& r) { r.request.fold_method = 2; }, gx::ST_FOLD_METHOD_UNKNOWN},
      {"no such model", [id](Request& r) { r.request.model_id = id + 100; }, gx::ST_MODEL_NOT_FOUND},
      {"no folds", [](Request& r) { r.request.fold_count = 0; }, gx::ST_FOLD_COUNT},
      {"too many folds", [](Request& r) { r.request.fold_count = 2000; }, gx::ST_FOLD_COUNT},
      {"more folds than rows", [](Request& r) { r.request.fold_count = 301; },
       gx::ST_FEWER_ROWS_THAN_FOLDS},
      {"items without the search", [](Request& r) { r.request.flags = 2; r.request.item_count = 1; },
       gx::ST_CV_ITEM_COUNT},
      {"search without items", [](Request& r) { r.search({0.1, 0.5, 0.1, 0, 0}); r.request.item_count = 0; },
       gx::ST_CV_ITEM_COUNT},
      {"no result values", [](Request& r) { r.search({0.1, 0.5, 0.1, 0, 0}); r.result.values = nullptr; },
       gx::ST_CV_NO_RESULT},
      {"no step", [](Request& r) { r.search({0.1, 0.5, 0.0, 0, 0}); }, gx::ST_CV_NO_STEP},
      {"NaN", [](Request& r) { r.search({std::nan(""), 0.5, 0.1, 0, 0}); }, gx::ST_CV_ITEM_NOT_FINITE},
      {"negative steps", [](Request& r) { r.search({0.1, 0.5, 0.1, -1, 0}); }, gx::ST_CV_NEGATIVE_STEPS},
      {"step away", [](Request& r) { r.search({0.1, 0.5, -0.1, 0, 0}); }, gx::ST_CV_STEP_SIGN},
      {"too many", [](Request& r) { r.search({0.0, 1.0, 1e-6, 0, 0}); }, gx::ST_CV_TOO_MANY_CANDIDATES},
      {"confidence above 1", [](Request& r) { r.search({0.5, 1.5, 0.5, 0, 0}); }, gx::ST_PRUNE_CONFIDENCE},
      {"confidence 0", [](Request& r) { r.search({0.0, 0.5, 0.5, 0, 0}); }, gx::ST_PRUNE_CONFIDENCE},
      {"no good draw", [](Request& r) { r.request.fold_count = 300; }, gx::ST_FOLD_DRAW_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelState before = state(m);
    const std::int32_t seed = m->params.seed;
    Request r(id, 5);
    c.change(r);
    EXPECT_EQ(run(r), c.expected);
    expect_unchanged(m, before);
    if (c.expected == gx::ST_FOLD_DRAW_FAILED) {
      EXPECT_EQ(m->params.seed, seed + gx::kFoldDrawAttempts * 2);
    }
  }
  EXPECT_EQ(grow_and_prune(id), GX_OK);
}

// Memory running out at any one allocation of the operation: the
// operation fails with the memory status, the model is back as it was.
TEST_F(CrossValidateTest, AFailedAllocationAnywhereGivesTheModelBack) {
  gx::ModelContext* m = created(model_case(2, 1), 80);
  ASSERT_NE(m, nullptr);
  std::int32_t failures = 0;
  for (std::int64_t nth = 1; nth < 100000; ++nth) {
    const ModelState before = state(m);
    Request r(m->model_id, 2);
    r.search({0.2, 0.6, 0.4, 0, 0});
    host::faults().alloc.arm(nth);
    const GxStatus s = run(r);
    host::faults().alloc.disarm();
    if (s == GX_OK) break;
    ++failures;
    SCOPED_TRACE(testing::Message() << "allocation " << nth);
    EXPECT_NE(s, GX_OK);
    EXPECT_EQ(gx::find_model(h_.instance(), m->model_id), m);
    EXPECT_EQ(grow_test::dump_trees(m), before.tree);
    // A search that succeeded before the failure gave the model its value.
    m->params.prune_value = 0.25;
    for (std::size_t i = 0; i < before.blocks.size(); ++i) {
      EXPECT_EQ(before.blocks[i]->node_ids, before.node_ids[i]);
      EXPECT_EQ(before.blocks[i]->tree_count, 1);
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 50);
  EXPECT_EQ(grow_and_prune(m->model_id), GX_OK);
}

// A model grown and pruned before it is cross-validated gives the same rows
// as the same model fresh: every fold tree grows from the root on its own
// rows, not along the model's splits.
TEST_F(CrossValidateTest, AGrownModelIsJudgedLikeAFreshOne) {
  auto summary_of = [](GrowHarness& h, gx::ModelContext* m) {
    Request r(m->model_id, 4);
    const CrossValidateOp op = h.methods()->cross_validate;
    EXPECT_EQ(op(h.methods(), &r.request, &r.result), GX_OK);
    return std::vector<double>(summary(m), summary(m) + gx::cv_row_width(4));
  };
  gx::ModelContext* fresh = created(model_case(2, 1), 500);
  ASSERT_NE(fresh, nullptr);
  GrowHarness other;
  gx::ModelContext* grown = other.create(model_case(2, 1), make_rows(500));
  ASSERT_NE(grown, nullptr);
  ASSERT_EQ(other.methods()->grow_and_prune(other.methods(), grown->model_id),
            GX_OK);
  const std::vector<std::uint64_t> tree = grow_test::dump_trees(grown);
  ASSERT_GT(grow_test::root_of(grown, 0)->child_count, 0u);
  const std::vector<double> expected = summary_of(h_, fresh);
  const std::vector<double> actual = summary_of(other, grown);
  ASSERT_EQ(actual.size(), expected.size());
  // The same trees; their leaves are summed in another order.
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], 1e-12 * std::fabs(expected[k])) << k;
  }
  EXPECT_EQ(grow_test::dump_trees(grown), tree);
}

// A model whose validation rows come from the source's role column judges
// and searches exactly as the same model whose source skips those rows: a
// fold tree never prunes on its own fold, and method 9 keeps its penalty.
TEST_F(CrossValidateTest, ValidationRowsDoNotLeakIntoTheFolds) {
  auto rows_of = [](GrowHarness& h, gx::ModelContext* m, std::int32_t method) {
    Request r(m->model_id, 4);
    if (method == 9) r.search({0, 0, 0, 0, 0});
    const CrossValidateOp op = h.methods()->cross_validate;
    EXPECT_EQ(op(h.methods(), &r.request, &r.result), GX_OK);
    std::vector<std::uint64_t> out = bits(summary(m), gx::cv_row_width(4));
    if (method == 9) {
      const auto* table = m->prune_value_rows[0];
      const std::vector<std::uint64_t> search = bits(table, m->search_row_counts[0] * gx::cv_row_width(4));
      out.insert(out.end(), search.begin(), search.end());
    }
    return out;
  };
  for (const std::int32_t method : {1, 9}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    GrowCase with = model_case(2, method);
    with.role = [](std::size_t i) { return i % 4 == 0 ? 1 : 0; };
    GrowCase without = with;
    without.role = [](std::size_t i) { return i % 4 == 0 ? 3 : 0; };
    auto base = with.adjust;
    with.adjust = [base](gx::ModelParams& p) { base(p); p.role_source = 1 | 2; };
    without.adjust = [base](gx::ModelParams& p) { base(p); p.role_source = 1; };
    GrowHarness a;
    gx::ModelContext* validated = a.create(with, make_rows(600));
    ASSERT_NE(validated, nullptr) << std::hex << a.status;
    ASSERT_NE(validated->validation_blocks, nullptr);
    GrowHarness b;
    gx::ModelContext* skipped = b.create(without, make_rows(600));
    ASSERT_NE(skipped, nullptr) << std::hex << b.status;
    ASSERT_EQ(skipped->validation_blocks, nullptr);
    ASSERT_EQ(validated->counts[0], skipped->counts[0]);
    const std::vector<std::uint64_t> expected = rows_of(b, skipped, method);
    EXPECT_EQ(rows_of(a, validated, method), expected);
    if (method == 9) {
      // Not every candidate gives the same trees.
      const auto* table = skipped->prune_value_rows[0];
      const std::int64_t width = gx::cv_row_width(4);
      const std::int32_t n = skipped->search_row_counts[0];
      EXPECT_NE(table[gx::CV_COL_LEAVES_MEDIAN], table[(n - 1) * width + gx::CV_COL_LEAVES_MEDIAN]);
    }
  }
}

// With each row's fold fixed from an input value, the rows are the same to
// the bit for any worker count: nothing after the draw depends on it.
std::int32_t fold_of_input(const gx::RowBlock* block, std::int32_t row, std::int32_t folds) {
  // The interval input x (the third input) lies on eighths of 0 to 10.
  const double x = gx::packed_column(block, 2, gx::STORAGE_DOUBLE).number_at(row);
  const auto eighths = gx::is_missing(x) ? 0 : static_cast<std::int32_t>(x * 8.0);
  return eighths % folds;
}

// Fold 0 holds one row of weight 1 (every other row weighs 2): its holdout
// weight is exactly 1, and it keeps its measures; only a fold lighter than
// 1 has none.
TEST_F(CrossValidateTest, AFoldOfHoldoutWeightOneKeepsItsValues) {
  struct ChooserGuard {
    ~ChooserGuard() { gx::set_fold_chooser(nullptr); }
  } guard;
  gx::set_fold_chooser([](const gx::RowBlock* block, std::int32_t row, std::int32_t folds) {
    return block->weights[row] == 1.0 ? 0 : 1 + row % (folds - 1);
  });
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(interval ? "interval target" : "class target");
    GrowHarness h;
    GrowCase c = model_case(2, interval ? 0 : 1, interval);
    c.weight = [](std::size_t i) { return i == 7 ? 1.0 : 2.0; };
    gx::ModelContext* m = h.create(c, make_rows(300));
    ASSERT_NE(m, nullptr) << std::hex << h.status;
    Request r(m->model_id, 4);
    const CrossValidateOp op = h.methods()->cross_validate;
    ASSERT_EQ(op(h.methods(), &r.request, &r.result), GX_OK);
    const double* fold = summary(m) + gx::cv_row_width(0);
    EXPECT_GE(fold[0], 1.0);  // the leaves of fold tree 0
    EXPECT_FALSE(gx::is_missing(fold[1]));
    EXPECT_FALSE(gx::is_missing(fold[2]));
    EXPECT_GE(fold[1], 0.0);
  }
}

TEST_F(CrossValidateTest, FixedFoldsGiveTheSameRowsForEveryWorkerCount) {
  gx::set_fold_chooser(fold_of_input);
  std::vector<std::uint64_t> first;
  for (const std::int32_t workers : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    GrowHarness h;
    gx::ModelContext* m = h.create(model_case(workers, 1), make_rows(500));
    ASSERT_NE(m, nullptr);
    Request r(m->model_id, 4);
    r.search({0.1, 0.5, 0.2, 0, 0});
    const CrossValidateOp op = h.methods()->cross_validate;
    ASSERT_EQ(op(h.methods(), &r.request, &r.result), GX_OK);
    std::vector<std::uint64_t> rows = bits(summary(m), gx::cv_row_width(4));
    const auto* table = m->prune_value_rows[0];
    const std::vector<std::uint64_t> search = bits(table, m->search_row_counts[0] * gx::cv_row_width(4));
    rows.insert(rows.end(), search.begin(), search.end());
    if (first.empty()) {
      first = rows;
    } else {
      EXPECT_EQ(rows, first);
    }
  }
  gx::set_fold_chooser(nullptr);
}

// Pruning by error without its measure records no sequence of subtrees:
// the search has no candidates, and the model is given back as it was.
TEST_F(CrossValidateTest, MethodNineWithoutASequenceIsRefused) {
  GrowCase c = model_case(2, 9);
  c.assessment_measure = 0;
  gx::ModelContext* m = created(c, 300);
  ASSERT_NE(m, nullptr);
  const ModelState before = state(m);
  Request r(m->model_id, 4);
  r.search({0, 0, 0, 0, 0});
  EXPECT_EQ(run(r), gx::ST_CV_NO_SEQUENCE);
  expect_unchanged(m, before);
  EXPECT_EQ(m->search_row_counts, nullptr);
  EXPECT_EQ(grow_and_prune(m->model_id), GX_OK);
}

// Rows of fractional weight (the frequency variable) so light that every
// fold weighs less than 1 (300 rows of 1/64) are judged as heavier rows
// over the same folds: every candidate has a mean ASE. For an interval
// target the trees are those of the heavier rows (weights scaled by a power
// of two: the very same bits), with the same mean ASE; a class target's
// pessimistic pruning counts a weight of 1 as a row, and is only judged.
TEST_F(CrossValidateTest, FoldsLighterThanOneAreJudgedAsHeavierOnes) {
  constexpr std::int32_t kRows = 300;
  constexpr std::int32_t kF = 5;
  for (const bool interval : {false, true}) {
    double chosen = -1.0;
    double ase = -1.0;
    for (const double weight : {0.25, 1.0 / 64}) {
      SCOPED_TRACE(testing::Message() << (interval ? "interval" : "class") << " target, weight " << weight);
      GrowCase gc = model_case(2, interval ? 0 : 1, interval);
      gc.weight = [weight](std::size_t) { return weight; };
      // The least branch weight is in the weights' unit: none here.
      gc.adjust = [adjust = gc.adjust](gx::ModelParams& p) {
        adjust(p);
        p.min_branch_weight = 0.0;
      };
      gx::ModelContext* m = created(gc, kRows);
      ASSERT_NE(m, nullptr);
      // The weights arrived through the frequency variable.
      ASSERT_EQ(m->counts[0], kRows);
      ASSERT_NEAR(m->weight_sums[0], kRows * weight, 1e-9);
      Request r(m->model_id, kF);
      r.search({0.1, 0.5, 0.2, 0, 0});
      ASSERT_EQ(run(r), GX_OK);
      EXPECT_FALSE(gx::is_missing(m->cv_ase));
      EXPECT_EQ(r.value, m->params.prune_value);
      if (!interval) continue;
      if (chosen < 0.0) {
        chosen = r.value;
        ase = m->cv_ase;
      } else {
        EXPECT_EQ(r.value, chosen);
        EXPECT_EQ(m->cv_ase, ase);
      }
    }
  }
}

}  // namespace
}  // namespace prune_test
