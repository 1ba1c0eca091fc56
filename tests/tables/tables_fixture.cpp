/*
 * Sets up models whose result tables can be predicted, either by running create model over ten
 * known rows or by filling a model context by hand. For the second way, leaf specs pass through
 * build_tree, which packs all leaves' counts of one role into a single array held by the split and
 * points each leaf at its slice. Trees' arrays and the context come from the instance pool. Call
 * make_tables_instance first, then load_model or add_model, which set model_, and only then
 * write_table, which takes its id from there.
 */
#include "tables_fixture.h"

#include <algorithm>
#include <cstring>

#include "data/model.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "tables/result_table.h"

namespace tables_test {

using model_test::Cell;

namespace {

// Copies the values into pool memory, so the tree does not depend on the caller's vector. The
// memory need not be zeroed, as every element is overwritten.
double* tree_array(MemoryPool* pool, const std::vector<double>& values) {
  auto* out = static_cast<double*>(pool->alloc(pool, sizeof(double) * values.size(), 0));
  std::copy(values.begin(), values.end(), out);
  return out;
}

// The rows of every leaf for one role, each padded to `cells` numbers.
std::vector<double> role_rows(const std::vector<LeafSpec>& leaves, std::int32_t cells,
                              const std::vector<double> LeafSpec::*role) {
  std::vector<double> all;
  for (const LeafSpec& l : leaves) {
    std::vector<double> row = l.*role;
    // Gives every leaf the same stride, which build_tree relies on to find leaf i at i * cells. A
    // short or empty array is filled up with zeros and a longer one is cut.
    row.resize(static_cast<std::size_t>(cells), 0.0);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

// Works from train_sums, which must already be set. Interval sums {4, 8, 20, 4} predict 8 / 4 = 2,
// and zero weight predicts 0. For classes the strict comparison keeps the earliest level on a tie,
// so {3, 3, 1} predicts level 0.
void predict(gx::TreeNode* leaf, std::int32_t cells, bool interval) {
  const double* s = leaf->train_sums;
  if (interval) {
    leaf->predicted_mean = s[0] > 0 ? s[1] / s[0] : 0.0;
    return;
  }
  std::int32_t best = 0;
  for (std::int32_t k = 1; k < cells; ++k) {
    if (s[k] > s[best]) best = k;
  }
  leaf->predicted_level = best;
}

}  // namespace

gx::TreeNode* build_tree(MemoryPool* arrays, std::int32_t cells, std::int32_t target_kind,
                         const std::vector<LeafSpec>& leaves, std::uint32_t input) {
  const bool interval = target_kind == gx::TARGET_KIND_INTERVAL;
  gx::TreeNode* root = gx::create_tree(target_kind, -1, cells, 0, 0);
  const std::vector<double> LeafSpec::*roles[3] = {&LeafSpec::train, &LeafSpec::valid,
                                                    &LeafSpec::test};
  // With a single leaf there is no split to hold rows, so the root carries the arrays itself.
  if (leaves.size() == 1) {
    root->train_sums = tree_array(arrays, role_rows(leaves, cells, roles[0]));
    if (!leaves[0].valid.empty()) root->valid_sums = tree_array(arrays, role_rows(leaves, cells, roles[1]));
    if (!leaves[0].test.empty()) root->test_sums = tree_array(arrays, role_rows(leaves, cells, roles[2]));
    predict(root, cells, interval);
    return root;
  }
  std::vector<double> cuts;
  // One cut fewer than leaves: three leaves give cuts 1 and 2.
  for (std::size_t i = 1; i < leaves.size(); ++i) cuts.push_back(static_cast<double>(i));
  // From here on the tree is reached through the node returned by the split, which is also what
  // the caller gets.
  gx::TreeNode* split = gx::split_leaf_interval(root, {}, static_cast<std::int32_t>(input), 0, cuts);
  double* sums[3] = {};
  for (int r = 0; r < 3; ++r) {
    // Leaf 0 decides for the whole tree whether a holdout role exists. If it has counts and a
    // later leaf has none, that leaf gets a row of zeros. Training is never skipped.
    if (r > 0 && (leaves[0].*roles[r]).empty()) continue;
    sums[r] = tree_array(arrays, role_rows(leaves, cells, roles[r]));
  }
  split->train_sums = sums[0];
  split->valid_sums = sums[1];
  split->test_sums = sums[2];
  for (std::uint8_t i = 0; i < split->child_count; ++i) {
    gx::TreeNode* leaf = split->children[i];
    const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(cells);
    // Leaves share the split's array instead of owning copies, so a change to a leaf's counts also
    // changes the split's row. With two cells, leaf 1 starts at element 2.
    leaf->train_sums = sums[0] + at;
    if (sums[1] != nullptr) leaf->valid_sums = sums[1] + at;
    if (sums[2] != nullptr) leaf->test_sums = sums[2] + at;
    predict(leaf, cells, interval);
  }
  return split;
}

std::vector<LeafSpec> standard_leaves(std::int32_t levels, bool validation, bool test) {
  if (levels < 0) {
    // Interval sums: weight, weighted sum, weighted sum of squares, count.
    LeafSpec a{{4, 8, 20, 4}, {}, {}};
    LeafSpec b{{6, 30, 160, 6}, {}, {}};
    if (validation) {
      a.valid = {2, 5, 13, 2};
      b.valid = {3, 14, 70, 3};
    }
    if (test) {
      a.test = {1, 2, 4, 1};
      b.test = {2, 11, 61, 2};
    }
    return {a, b};
  }
  LeafSpec a, b;
  for (std::int32_t k = 0; k < levels; ++k) {
    // The first leaf peaks at the first level and the second at the last, so their predictions
    // differ. Two levels give {6, 1} and {2, 5}.
    a.train.push_back(k == 0 ? 6.0 : 1.0);
    b.train.push_back(k == levels - 1 ? 5.0 : 2.0);
    if (validation) {
      a.valid.push_back(k == 0 ? 3.0 : 1.0);
      b.valid.push_back(k == levels - 1 ? 2.0 : 1.0);
    }
    if (test) {
      a.test.push_back(k == 0 ? 2.0 : 1.0);
      b.test.push_back(k == levels - 1 ? 3.0 : 1.0);
    }
  }
  return {a, b};
}

void TablesFixture::SetUp() {
  ModelFixture::SetUp();
  // Misses are kept by the host, not the fixture, so those of an earlier test must be dropped.
  host::clear_catalogue_misses();
}

void TablesFixture::TearDown() { ModelFixture::TearDown(); }

void TablesFixture::make_tables_instance(bool interval_target, std::uint64_t options,
                                         std::vector<std::string> target_levels) {
  make_instance({{"y", interval_target ? 0u : 1u, !interval_target}, {"a", 1, true}, {"x", 0, false}},
                2, interval_target, -1, options);
  if (interval_target) {
    mem_->set_interval_stats(node("y"), 0, 9, 4, 1);
  } else {
    mem_->set_class_levels(node("y"), target_levels, 8);
  }
  mem_->set_class_levels(node("a"), {"p", "q"}, 8);
  mem_->set_interval_stats(node("x"), 0, 10, 5, 1);
}

gx::ModelContext* TablesFixture::load_model(bool holdout) {
  EXPECT_EQ(prepare(), 0u);
  const bool interval = instance_->params.interval_target != 0;
  input_ids_ = {node("a")->index, node("x")->index};
  for (std::int32_t r = 0; r < 10; ++r) {
    const std::int32_t level = r % 2;
    // Rows carry only the first two class levels, even when the instance was given more.
    const Cell target = interval ? Cell::num(0.5 * r) : text("y", level, level == 0 ? "no" : "yes");
    // Pairs of rows share a level, so four successive rows cover each combination of y and a
    // before blanks: row 6 has "no", "q" and x = 6.
    const std::int32_t a = (r / 2) % 2;
    const Cell input_a = r == 3 ? blank("a") : text("a", a, a == 0 ? "p" : "q");
    const Cell input_x = r == 5 ? Cell::num(gx::kMissing) : Cell::num(r);
    // With holdout, rows 0, 3, 6 and 9 get role 0, while roles 1 and 2 get three rows each.
    mem_->add_row(r % 2, {target, input_a, input_x}, holdout ? r % 3 : 0);
  }
  gx::ModelParams params = base_params();
  if (interval) {
    params.criteria = 256;
    params.metrics = 1u << 5;
  }
  if (holdout) params.role_source = 2 | 4;
  std::int32_t id = -1;
  EXPECT_EQ(create(params, &id), 0u);
  model_ = instance_->models;
  return model_;
}

gx::ModelContext* TablesFixture::add_model(const ModelSpec& spec) {
  // The memory is zeroed, so fields not set below are zero or null.
  auto* m = pool_array<gx::ModelContext>(1);
  m->instance = instance_;
  const bool interval = spec.levels < 0;
  m->params.max_branches = spec.max_branches;
  m->params.max_depth = -1;
  m->params.leaf_limit = -1;
  m->params.search_method = -1;
  m->params.score_code = -1;
  m->params.metrics = spec.metrics;
  m->params.prune_value = 0.25;
  m->params.input_count = 2;
  m->target_level_count = interval ? -1 : spec.levels;
  // An interval entry holds weight, weighted sum, weighted sum of squares and count; a class entry
  // holds one cell per level.
  m->cells_per_entry = interval ? 4 : spec.levels;
  m->first_level_kept = 1;
  m->target_node = node("y");
  m->tree_count = spec.trees;
  // Twice as many slots as trees; the second half stays null.
  m->trees = pool_array<gx::TreeHeader*>(2 * spec.trees);
  m->tree_criterion = pool_array<std::uint32_t>(spec.trees);
  for (std::int32_t t = 0; t < spec.trees; ++t) {
    // The two choices yield a temporary, whose life the const reference extends to the end of this
    // pass.
    const auto& leaves = static_cast<std::size_t>(t) < spec.tree_leaves.size()
                             ? spec.tree_leaves[static_cast<std::size_t>(t)]
                             : standard_leaves(spec.levels, spec.validation, spec.test);
    gx::TreeNode* root = build_tree(instance_->pool, m->cells_per_entry,
                                    interval ? gx::TARGET_KIND_INTERVAL : gx::TARGET_KIND_CLASS,
                                    leaves);
    m->trees[t] = root->tree;
    m->tree_criterion[t] = interval ? 128u : 1u << (t % 2 == 0 ? 0 : 1);
  }
  m->input_nodes = pool_array<gx::VariableNode*>(2);
  m->input_nodes[0] = node("a");
  m->input_nodes[1] = node("x");
  m->input_storage = pool_array<std::uint32_t>(2);
  m->input_storage[0] = 7;
  m->input_storage[1] = 0;
  m->input_levels = pool_array<std::int32_t>(2);
  m->input_levels[0] = 3;
  m->input_levels[1] = -1;
  m->input_stats = pool_array<double>(8);
  m->chains_per_worker = interval ? 1 : spec.levels;
  // One null entry per worker, meaning no rows. A holdout role that is absent has no table at all.
  m->training_blocks = pool_array<gx::RowBlock**>(instance_->worker_count);
  if (spec.validation) m->validation_blocks = pool_array<gx::RowBlock**>(instance_->worker_count);
  if (spec.test) m->test_blocks = pool_array<gx::RowBlock**>(instance_->worker_count);
  // Matches the standard two-level leaves: 6 + 1 + 2 + 5 = 14 for training, and 7 for each holdout
  // role.
  m->weight_sums[0] = 14;
  m->weight_sums[1] = spec.validation ? 7 : 0;
  m->weight_sums[2] = spec.test ? 7 : 0;
  for (int k = 0; k < 13; ++k) m->counts[k] = 0;
  m->counts[0] = 14;
  m->counts[1] = spec.validation ? 7 : 0;
  m->counts[2] = spec.test ? 7 : 0;
  std::copy(std::begin(gx::kDefaultTableParameters), std::end(gx::kDefaultTableParameters),
            m->table_parameters);
  std::int32_t columns = 0;
  std::int32_t per_role = 0;
  for (std::int32_t bit = 0; bit < 22; ++bit) {
    if (((spec.metrics >> bit) & 1u) == 0) continue;
    // Bits 13 and 14 take one column per branch. The default mask 0x8007 has four bits and gives
    // four columns; adding bit 13 with two branches gives six.
    columns += bit == 13 || bit == 14 ? spec.max_branches : 1;
    // The mask covers bits 3 to 7, 10 and 19 to 21, so metric bits 2, 5 and 10 count two here.
    if (((0x3804f8u >> bit) & 1u) != 0) ++per_role;
  }
  m->metric_columns = columns;
  m->role_metric_count = per_role;
  // Set explicitly, because the pool's zeros would pass for computed results.
  m->final_metric = gx::kMissing;
  m->cv_ase = m->cv_ase_upper = m->cv_misc = m->cv_misc_upper = m->cv_leaves = gx::kMissing;
  gx::link_model_at_head(instance_, m);
  model_ = m;
  return m;
}

// Writes for the model made last, and does not clear writer_ beforehand.
GxStatus TablesFixture::write_table(std::int32_t table_id, const std::int32_t* selector,
                                    ResultTableInfo* info) {
  return gx::output_result_table(methods_, model_->model_id, table_id, writer_.sink(), selector,
                                 info);
}

}  // namespace tables_test
