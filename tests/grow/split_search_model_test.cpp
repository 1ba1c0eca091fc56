// The split search over a model made by create model, with node tables
// from the node statistics pass, on worker threads: the results equal
// those over tables recounted by hand from the source rows, and after a
// split at the search's cut point every routed row lands in a child whose
// bin range holds its bin code.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/binning.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "grow/grid_exchange.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"
#include "host/host.h"
#include "host/memory_source.h"
#include "search_buffers.h"
#include "search_fixture.h"
#include "tests/support/memory_engine.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace search_test {
namespace {

using Cell = host::MemorySource::Cell;

// Inputs: a (nominal, 4 levels), o (ordinal, 5 levels), x (interval).
constexpr std::int32_t kInputs = 3;
// Levels that rows can hold, without the row for missing values: the model reports one more for
// each input, 5 for a and 6 for o.
constexpr std::int32_t kLevels[2] = {4, 5};
constexpr std::int32_t kX = 2;

// The level and x fields keep their drawn values even where the missing flag is set, so a reader
// must test the flag first, as create and the hand recount do.
struct SourceRow {
  std::int32_t target = 0;
  std::int32_t level[2] = {0, 0};
  double x = 0.0;
  bool missing[kInputs] = {false, false, false};
};

// One run: the host's bins and the range of x, the policy, the workers.
struct RunCase {
  const char* name;
  // One less than the model's bin count, which adds a last bin for missing values.
  std::int32_t host_bins;
  double lo, hi;
  std::int64_t cut_bin;  // the target turns at this bin of x
  std::int32_t policy;
  std::int32_t workers;
};

// Without this overload gtest would print a failing parameter as raw bytes.
void PrintTo(const RunCase& s, std::ostream* os) { *os << s.name; }

// Rows whose target is mostly 1 from bin cut_bin of x on; x takes the
// points of a fine grid over [lo, hi], the plain bin boundaries
// lo + k (hi - lo) / bins and their neighbouring doubles.
std::vector<SourceRow> make_rows(const RunCase& s, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> xs = {s.lo, s.hi};
  const double width = (s.hi - s.lo) / s.host_bins;
  // Together the list has 2 + (8 n + 1) + 3 (n - 1) = 11 n points for n bins, that is 44, 110 or
  // 77. The 900 rows cycle through it, so each point occurs at least eight times.
  for (std::int32_t j = 0; j <= 8 * s.host_bins; ++j) xs.push_back(s.lo + j * (width / 8));
  for (std::int32_t k = 1; k < s.host_bins; ++k) {
    const double plain = s.lo + k * width;
    // The doubles on either side of a boundary are where rounding could make the bin code and a
    // plain comparison with a cut point disagree.
    xs.insert(xs.end(), {plain, std::nextafter(plain, s.lo), std::nextafter(plain, s.hi)});
  }
  // bin_code takes the count that includes the missing bin, so its boundaries match those of the
  // model made from host_bins.
  const auto B = static_cast<std::uint32_t>(s.host_bins + 1);
  std::vector<SourceRow> rows;
  for (std::int32_t i = 0; i < 900; ++i) {
    SourceRow r;
    r.x = xs[static_cast<std::size_t>(i) % xs.size()];
    const bool high = gx::bin_code(r.x, s.lo, s.hi, B) >= s.cut_bin;
    // At or above the cut bin the target is 1 with chance 0.9. Below it the comparison flips, and
    // the target is 1 with chance 0.1.
    r.target = (unit(gen) < 0.9) == high ? 1 : 0;
    r.level[0] = static_cast<std::int32_t>(gen() % kLevels[0]);
    r.level[1] = static_cast<std::int32_t>(gen() % kLevels[1]);
    // Moving these rows to level 3 leaves level 2 with target 0 alone.
    if (r.target == 1 && r.level[0] == 2) r.level[0] = 3;  // some signal in a
    // The first rows hold the range ends; the others miss values now and then.
    for (std::int32_t q = 0; q < kInputs; ++q) r.missing[q] = i >= static_cast<std::int32_t>(xs.size()) && unit(gen) < 0.1;
    rows.push_back(r);
  }
  return rows;
}

// Memory from std::aligned_alloc must go back through std::free; the default deleter would call
// delete on it.
struct AlignedFree {
  void operator()(double* p) const { std::free(p); }
};

// What every worker of the task does: the node statistics, then its items.
struct PassContext {
  gx::ModelContext* model;
  // This vector, like level_rows, nodes and child_counts, has one entry per tree slot, while
  // scratch has one per worker.
  std::vector<std::int32_t>* done;
  std::vector<std::int64_t>* level_rows;
  std::vector<gx::TreeNode*>* nodes;
  std::vector<std::uint8_t>* child_counts;
  std::vector<SearchScratch>* scratch;
  std::int64_t* claims;  // null: each worker searches its every n-th item
};

// Runs once on each worker. The gather comes first because the search reads the tables it fills,
// and a worker whose gather fails returns its status without searching.
GxStatus pass_task(gx::WorkerRecord* worker, void* context) {
  auto* c = static_cast<PassContext*>(context);
  const GxStatus s = gx::with_pass_exchange(c->model, worker->instance, [&](auto& exchange) {
    return gx::gather_node_tables(exchange, worker, c->model, {*c->done, *c->level_rows, *c->nodes});
  });
  if (s != GX_OK) return s;
  (*c->scratch)[static_cast<std::size_t>(worker->index)].search(
      worker, c->model, *c->child_counts, *c->nodes, *c->done, c->claims);
  return GX_OK;
}

class SearchThroughCreateModel : public ::testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    host::reset_faults();
    host::option_set_int("host.cpucount", 8);
    ASSERT_TRUE(engine_.start());
  }
  void TearDown() override {
    // The instance may be absent here, since an assertion in SetUp or an early return from create
    // can end the test before one is opened.
    if (engine_.instance != nullptr) {
      for (std::int32_t w = 0; w < engine_.instance->worker_count; ++w) {
        // These pointers lead into table_refs_, which belongs to the fixture, so they are cleared
        // before the engine closes.
        engine_.instance->workers[w].node_tables = nullptr;
      }
      // The test owns these arrays, not the instance pool.
      for (gx::ModelContext* m = engine_.instance->models; m != nullptr; m = m->next) {
        m->search_ranges = nullptr;
        m->best_values = nullptr;
        m->split_candidates = nullptr;
      }
    }
    engine_.close();
    engine_.stop();
  }

  gx::VariableNode* node(const std::string& name) { return engine_.node(name); }

  // Prepare inputs and create model over the rows; three trees (Entropy,
  // Gini, Chi-Square) at their roots.
  gx::ModelContext* create(const RunCase& s, const std::vector<SourceRow>& rows) {
    InstanceParams params = test_support::MemoryEngine::local_params(s.workers);
    // This column order, y, a, o, x, is also the order in which the cells of each row are pushed
    // below. The class variables carry 1 and get level names; x carries 0 and gets interval
    // statistics.
    if (!engine_.open({{"y", 1}, {"a", 1}, {"o", 1}, {"x", 0}}, params)) return nullptr;
    host::MemorySource& mem = *engine_.source;
    mem.set_class_levels(node("y"), {"n", "y"});
    mem.set_class_levels(node("a"), {"a0", "a1", "a2", "a3"});
    mem.set_class_levels(node("o"), {"o0", "o1", "o2", "o3", "o4"});
    // The range given here is also present in the data: rows 0 and 1 hold lo and hi and are never
    // marked missing.
    mem.set_interval_stats(node("x"), s.lo, s.hi, 0, 1);
    if (gx::prepare_inputs(engine_.methods) != GX_OK) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SourceRow& r = rows[i];
      std::vector<Cell> cells = {Cell::lvl(r.target, r.target)};
      for (std::int32_t q = 0; q < 2; ++q) {
        // Missing values take two forms: a flagged cell for a class input, and a cell holding
        // kMissing for x.
        cells.push_back(r.missing[q] ? Cell::flagged() : Cell::lvl(r.level[q], r.level[q]));
      }
      cells.push_back(r.missing[kX] ? Cell::lvl(-1, gx::kMissing) : Cell::num(r.x));
      // Rows are dealt in turn, so three workers get 300 each and the node tables have to be
      // combined from all of them.
      mem.add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(s.workers)), cells);
    }
    // The order of the ids fixes the input positions: a is 0, o is 1 and x is 2. kX, kLevels and
    // ordinal_ all rely on it.
    ids_ = {node("a")->index, node("o")->index, node("x")->index};
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y")->index, ids_);
    p.criteria = 1 | 2 | 32;
    p.bins = s.host_bins;
    p.max_branches = 3;
    p.missing_policy = s.policy;
    p.search_method = 3;
    p.score_code = 7;
    p.exhaustive_limit = 1000000;
    p.merge_limit = 1000000;
    p.min_branch_weight = 1.0;
    p.bonferroni = 1;
    p.sir_weight = 0.5;
    p.ordinal_inputs = ordinal_;
    std::int32_t id = -1;
    if (gx::create_model(engine_.methods, &id, &p) != GX_OK) return nullptr;
    // create runs once per test, so the head of the list is the model just made.
    return engine_.instance->models;
  }

  // Node tables per worker and slot; the results and every worker's scratch.
  void allocate(gx::ModelContext* model) {
    EngineInstance* instance = model->instance;
    // Table rows of all inputs together. With 4 host bins this is 5 for a, 6 for o and 5 for x, so
    // S = 16.
    std::int64_t S = 0;
    for (std::int32_t q = 0; q < kInputs; ++q) {
      S += model->input_storage[q] == gx::STORAGE_DOUBLE ? model->params.bins : model->input_levels[q];
    }
    // Sized for max_branches + 1 children rather than the single root, because the second half of
    // the test reuses the same tables for the children of a split, one of which may hold only
    // missing values.
    const std::int64_t room = S * model->cells_per_entry * (model->params.max_branches + 1);
    level_rows_.assign(static_cast<std::size_t>(model->tree_count), S);
    table_refs_.assign(static_cast<std::size_t>(instance->worker_count), {});
    for (std::int32_t w = 0; w < instance->worker_count; ++w) {
      for (std::int32_t s = 0; s < model->tree_count; ++s) {
        // The size is rounded up to a multiple of 64, as aligned_alloc's alignment rule asks: 80
        // bytes become 128, and 1024 stay 1024. The doubles start unset, so nothing may read a
        // table before the gather has filled it.
        auto* t = static_cast<double*>(std::aligned_alloc(64, (static_cast<std::size_t>(room) * 8 + 63) / 64 * 64));
        tables_.emplace_back(t);
        table_refs_[static_cast<std::size_t>(w)].push_back(t);
      }
      // Taken only after the inner vector is complete, since a later push_back could move its
      // storage and leave the worker with a stale pointer.
      instance->workers[w].node_tables = table_refs_[static_cast<std::size_t>(w)].data();
    }
    // Two entries per slot, a first and an end position. The test itself never writes a real
    // range, only this impossible -7.
    ranges_.assign(2 * static_cast<std::size_t>(model->tree_count), -7);
    model->search_ranges = ranges_.data();
    results_.size_for(*model, kInputs);
    scratch_.assign(static_cast<std::size_t>(instance->worker_count), SearchScratch{});
    for (SearchScratch& s : scratch_) s.size_for(*model, false);
    nodes_.clear();
    for (std::int32_t s = 0; s < model->tree_count; ++s) nodes_.push_back(model->trees[s]->root);
    // A root that is still a leaf counts as one child, itself; the count changes once the slot's
    // node is a split.
    child_counts_.assign(static_cast<std::size_t>(model->tree_count), 1);
    done_.assign(static_cast<std::size_t>(model->tree_count), 0);
  }

  // Runs one gather and search on all workers. The context lives in this stack frame and the
  // callers read the results at once, so the posted task must be finished by every worker when the
  // call returns.
  GxStatus pass(gx::ModelContext* model, std::int64_t* claims = nullptr) {
    PassContext c{model, &done_, &level_rows_, &nodes_, &child_counts_, &scratch_, claims};
    return gx::post_barrier_task(model->instance, model->barrier, &pass_task, &c);
  }

  test_support::MemoryEngine engine_;
  std::uint8_t ordinal_[kInputs] = {0, 1, 0};
  std::vector<std::int32_t> ids_;
  // Owns the tables; table_refs_ holds the same pointers again, grouped by worker and ordered by
  // slot.
  std::vector<std::unique_ptr<double, AlignedFree>> tables_;
  std::vector<std::vector<double*>> table_refs_;
  std::vector<std::int64_t> level_rows_;
  std::vector<std::int32_t> ranges_;
  SearchResults results_;
  std::vector<SearchScratch> scratch_;
  std::vector<gx::TreeNode*> nodes_;
  std::vector<std::uint8_t> child_counts_;
  std::vector<std::int32_t> done_;
};

// Every training row's branch byte in a slot, by a callback on its x.
template <typename BranchOf>
void route(gx::ModelContext* model, std::int32_t slot, BranchOf branch_of) {
  EngineInstance* instance = model->instance;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    for (std::int32_t k = 0; k < model->chains_per_worker; ++k) {
      for (gx::RowBlock* b = model->training_blocks[w][k]; b != nullptr; b = b->next) {
        const gx::PackedColumn x = gx::packed_column(b, kX, model->input_storage[kX]);
        for (std::int32_t r = 0; r < b->row_count; ++r) {
          // The callback gets both the value itself and the bin code stored in the block, so that
          // a caller can route by one and check against the other.
          b->branches[slot][r] = branch_of(x.number_at(r), gx::bin_code_at(b, kX, r));
        }
      }
    }
  }
}

TEST_P(SearchThroughCreateModel, SameResultsAsHandTablesAndRoutingAgreesWithBins) {
  const RunCase& run_case = GetParam();
  const std::vector<SourceRow> rows = make_rows(run_case, 17);
  gx::ModelContext* model = create(run_case, rows);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->tree_count, 3);
  ASSERT_EQ(model->params.bins, run_case.host_bins + 1);
  // The ends must match exactly, not nearly, because every bin edge recomputed below is derived
  // from them.
  ASSERT_EQ(model->input_stats[4 * kX], run_case.lo);
  ASSERT_EQ(model->input_stats[4 * kX + 1], run_case.hi);
  ASSERT_EQ(model->target_level_count, 2);
  ASSERT_EQ(model->input_levels[0], kLevels[0] + 1);
  ASSERT_EQ(model->input_levels[1], kLevels[1] + 1);
  ASSERT_EQ(model->input_storage[kX], gx::STORAGE_DOUBLE);
  allocate(model);
  ASSERT_EQ(pass(model), GX_OK);
  // The items claimed one by one by whichever worker is free give the same
  // results as every worker's fixed share, bit for bit.
  std::vector<std::vector<std::uint64_t>> fixed_share(3);
  // The bits are copied out because the next pass writes into the same result arrays. Comparing
  // bits also works for a missing value, which an ordinary floating-point comparison may not treat
  // as equal to itself.
  for (std::int32_t s = 0; s < 3; ++s) {
    for (std::int32_t q = 0; q < kInputs; ++q) {
      fixed_share[static_cast<std::size_t>(s)].push_back(std::bit_cast<std::uint64_t>(
          results_.best(static_cast<std::size_t>(s))[static_cast<std::size_t>(q)]));
    }
  }
  // One counter shared by all workers. With three of them it ends at 12: nine items, then one
  // claim past the end by each worker.
  std::int64_t claims = 0;
  ASSERT_EQ(pass(model, &claims), GX_OK);
  EXPECT_EQ(claims, 3 * kInputs + run_case.workers);  // every item once, then one miss a worker
  for (std::int32_t s = 0; s < 3; ++s) {
    for (std::int32_t q = 0; q < kInputs; ++q) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(
                    results_.best(static_cast<std::size_t>(s))[static_cast<std::size_t>(q)]),
                fixed_share[static_cast<std::size_t>(s)][static_cast<std::size_t>(q)]);
    }
  }

  // The same search over tables recounted from the source rows.
  const std::int32_t B = model->params.bins;
  SearchModel hand({class_input(kLevels[0] + 1), class_input(kLevels[1] + 1, true),
                    interval_input(run_case.lo, run_case.hi)},
                   2, B, {gx::CRITERION_ENTROPY, gx::CRITERION_GINI, gx::CRITERION_CHI_SQUARE});
  // The assignment below replaces the whole parameter block, so the hand model's own pointer to
  // its ordinal flags is saved and put back.
  const std::uint8_t* ordinal = hand.params().ordinal_inputs;
  hand.params() = model->params;
  hand.params().ordinal_inputs = ordinal;
  for (std::int32_t q = 0; q < kInputs; ++q) {
    if (model->input_has_missing[q] != 0) hand.set_has_missing(q);
  }
  hand.prepare();
  for (const SourceRow& r : rows) {
    for (std::int32_t s = 0; s < 3; ++s) {
      for (std::int32_t q = 0; q < kInputs; ++q) {
        // The last row of an input takes the missing values: with L = 5 the levels or bins use
        // rows 0 to 3 and missing goes to row 4.
        const std::int64_t L = hand.level_rows(q);
        const std::int64_t level =
            r.missing[q] ? L - 1
                         : (q == kX ? gx::bin_code(r.x, run_case.lo, run_case.hi, static_cast<std::uint32_t>(B))
                                    : r.level[q]);
        // Each row weighs 1. Whole numbers this small add exactly in doubles, so the order in
        // which workers' rows are summed cannot change a bit, and the results can be compared
        // exactly.
        hand.cell(s, q, 0, level, r.target) += 1.0;
      }
    }
  }
  hand.run();
  std::int32_t splits = 0;
  for (std::int32_t s = 0; s < 3; ++s) {
    for (std::int32_t q = 0; q < kInputs; ++q) {
      SCOPED_TRACE(testing::Message() << "slot " << s << " input " << q);
      const double got = results_.best(static_cast<std::size_t>(s))[static_cast<std::size_t>(q)];
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(hand.best(s, q, 0)));
      // A missing result means no split was found, and then there is no candidate to compare.
      if (gx::is_missing(got)) continue;
      ++splits;
      const gx::SplitCandidate& c = results_.candidates(static_cast<std::size_t>(s))[static_cast<std::size_t>(q)];
      const gx::SplitCandidate& h = hand.candidate(s, q, 0);
      EXPECT_EQ(c.kind, h.kind);
      EXPECT_EQ(c.last_branch, h.last_branch);
      EXPECT_EQ(c.missing_branch, h.missing_branch);
      ASSERT_EQ(c.value_count, h.value_count);
      // Interval values are cut points of 8 bytes each; class values are one branch byte per
      // level. Two cuts compare 16 bytes, a map of 5 levels compares 5.
      const std::size_t bytes = static_cast<std::size_t>(c.value_count) * (c.kind == gx::SPLIT_INTERVAL ? 8 : 1);
      EXPECT_EQ(std::memcmp(c.values, h.values, bytes), 0);
    }
  }
  // At least six of the nine slot and input pairs must split, so that the candidate comparisons
  // above cannot pass by being skipped.
  EXPECT_GE(splits, 6);

  // The Gini tree (slot 1) splits its root at the search's cut points on x.
  const gx::SplitCandidate& best_x = results_.candidates(1)[kX];
  ASSERT_FALSE(gx::is_missing(results_.best(1)[kX]));
  ASSERT_EQ(best_x.kind, gx::SPLIT_INTERVAL);
  ASSERT_GE(best_x.value_count, 1);
  const std::vector<double> cuts(static_cast<const double*>(best_x.values),
                                 static_cast<const double*>(best_x.values) + best_x.value_count);
  for (std::size_t j = 0; j < cuts.size(); ++j) {
    // A cut point must have the code of the bin it opens and equal that bin's lower edge exactly;
    // otherwise rows on the edge would be routed to one side and counted on the other.
    const std::int64_t k = gx::bin_code(cuts[j], run_case.lo, run_case.hi, static_cast<std::uint32_t>(B));
    EXPECT_EQ(cuts[j], gx::bin_lower_edge(k, run_case.lo, run_case.hi, static_cast<std::uint32_t>(B)));
  }
  // Value branches are numbered 0 to value_count. A higher last branch is one for missing values
  // alone: one cut with last_branch 2 gives value branches 0 and 1 and missing branch 2.
  const bool separate = best_x.value_count < best_x.last_branch;
  gx::TreeNode* split = gx::split_leaf_interval(model->trees[1]->root, {}, kX, separate ? 1 : 0, cuts);
  ASSERT_NE(split, nullptr);
  split->missing_child = best_x.missing_branch;
  // The bins the search gave each value branch.
  std::vector<std::int32_t> branch_first = {0}, branch_end;
  for (const double cut : cuts) {
    const auto k = static_cast<std::int32_t>(gx::bin_code(cut, run_case.lo, run_case.hi, static_cast<std::uint32_t>(B)));
    branch_end.push_back(k);
    branch_first.push_back(k);
  }
  // Ranges include their first bin and exclude their end. With B = 5 and a cut at bin 3 the
  // branches hold [0, 3) and [3, 4), and bin 4 is left to the missing values.
  branch_end.push_back(B - 1);
  std::vector<std::int32_t> first(split->child_count), end(split->child_count);
  for (std::int32_t c = 0; c < split->child_count; ++c) {
    // Each child starts from the full range of value bins, and ancestor_bin_range narrows both
    // ends in place.
    first[static_cast<std::size_t>(c)] = 0;
    end[static_cast<std::size_t>(c)] = B - 1;
    gx::ancestor_bin_range(split->children[c], first[static_cast<std::size_t>(c)],
                           end[static_cast<std::size_t>(c)], run_case.lo, run_case.hi, kX, 0);
    if (c <= best_x.value_count) {
      EXPECT_EQ(first[static_cast<std::size_t>(c)], branch_first[static_cast<std::size_t>(c)]) << c;
      EXPECT_EQ(end[static_cast<std::size_t>(c)], branch_end[static_cast<std::size_t>(c)]) << c;
    } else {
      // The child for missing values alone has an empty range, so below all its value bins must be
      // empty.
      EXPECT_EQ(first[static_cast<std::size_t>(c)], end[static_cast<std::size_t>(c)]);
    }
  }
  // Route the rows, count the children, and search them.
  std::int64_t outside = 0, routed = 0;
  // Missing values follow the child set on the split; the others go by comparing x with the cut
  // points. The stored code is then checked against the range of the child reached.
  route(model, 1, [&](double x, std::uint32_t code) {
    const std::uint8_t c = gx::is_missing(x) ? split->missing_child
                                             : gx::child_for_interval(split, x, -1)->child_index;
    if (!gx::is_missing(x)) {
      ++routed;
      const auto b = static_cast<std::int32_t>(code);
      if (b < first[c] || b >= end[c]) ++outside;
    }
    return c;
  });
  // About a tenth of the rows after the first cycle miss x, which leaves some 814 to 821 routed by
  // value. The bound keeps the check on outside from passing over too few rows.
  EXPECT_GT(routed, 700);
  EXPECT_EQ(outside, 0);
  // The slot's node and its child count must change together, since the tables and result
  // positions are laid out by child.
  nodes_[1] = split;
  child_counts_[1] = split->child_count;
  // The other two trees are marked done, so this pass works on the Gini tree alone.
  done_[0] = done_[2] = 1;
  results_.reset();
  ASSERT_EQ(pass(model), GX_OK);
  // Every bin of x outside a child's range is empty in the child's table,
  // and the children's cut points lie inside their ranges.
  const double* table = model->instance->workers[0].node_tables[1];
  const std::int64_t o = split->child_count;
  // Rows of the inputs before x. With 4 host bins off is 11 and T is 16.
  const std::int64_t off = model->input_levels[0] + model->input_levels[1];
  const std::int64_t T = off + B;
  for (std::int32_t c = 0; c < o; ++c) {
    for (std::int64_t bin = 0; bin + 1 < B; ++bin) {
      if (bin >= first[static_cast<std::size_t>(c)] && bin < end[static_cast<std::size_t>(c)]) continue;
      for (std::int32_t k = 0; k < 2; ++k) {
        // The index runs by target level, then input, then child, then bin. With off = 11, B = 5,
        // T = 16 and two children, k = 1, c = 1, bin = 2 gives 32 + 22 + 5 + 2 = 61, inside the 64
        // cells.
        EXPECT_EQ(table[k * T * o + off * o + c * B + bin], 0.0) << "child " << c << " bin " << bin;
      }
    }
    // Results are laid out by input, then child: for x with two children, child 1 is at 2 x 2 + 1
    // = 5.
    const double v = results_.best(1)[static_cast<std::size_t>(kX * o + c)];
    if (gx::is_missing(v)) continue;
    const gx::SplitCandidate& cand = results_.candidates(1)[static_cast<std::size_t>(kX * o + c)];
    for (std::int32_t j = 0; j < cand.value_count; ++j) {
      const auto k = static_cast<std::int32_t>(gx::bin_code(static_cast<const double*>(cand.values)[j], run_case.lo, run_case.hi,
                                                            static_cast<std::uint32_t>(B)));
      // Both bounds are strict because a cut at the first bin or at the end would leave one side
      // without bins. A child over [0, 3) can be cut only at bin 1 or 2.
      EXPECT_GT(k, first[static_cast<std::size_t>(c)]);
      EXPECT_LT(k, end[static_cast<std::size_t>(c)]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SearchThroughCreateModel,
    ::testing::Values(RunCase{"range 0.7 in 4 bins, one worker", 4, 0.0, 0.7, 3, 2, 1},
                      RunCase{"range 0.1 in 10 bins, three workers", 10, 0.0, 0.1, 1, 2, 3},
                      RunCase{"range 0.1 in 10 bins, own missing branch", 10, 0.0, 0.1, 4, 1, 3},
                      RunCase{"negative range in 7 bins, nearest branch", 7, -3.3, 17.9, 5, 4, 2}),
    [](const ::testing::TestParamInfo<RunCase>& info) {
      // Test names may hold only letters, digits and underscores, so "range 0.7 in 4 bins, one
      // worker" becomes "range_0_7_in_4_bins__one_worker". The case names must stay distinct after
      // this replacement.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace search_test
