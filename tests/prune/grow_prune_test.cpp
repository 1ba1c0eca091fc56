// Grow and prune through the method table (code 2) on trees grown from a
// created model: pessimistic pruning of the grown trees against a plain
// reference run of the same rule over a second growth of the same rows, the
// marks and rows it leaves, and the keep-as-grown option.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/status_ids.h"
#include "frame/util/missing.h"
#include "grow/sequence_layout.h"
#include "platform/versioned_records.h"
#include "prune/pessimistic.h"
#include "prune/sequence_rows.h"
#include "tests/support/grow_harness.h"
#include "tests/support/memory_engine.h"
#include "tree/impurity.h"
#include "tree/metrics.h"
#include "tree/walk.h"

namespace prune_test {
namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;
using grow_test::make_rows;
using gx::AssessmentMetric;

GxStatus call_code_2(EngineMethods* methods, std::int32_t model_id) {
  return methods->grow_and_prune(methods, model_id);
}

std::int32_t collect(gx::TreeNode* node, void* out) {
  static_cast<std::vector<gx::TreeNode*>*>(out)->push_back(node);
  return 0;
}

std::vector<gx::TreeNode*> split_nodes(gx::TreeNode* any) {
  std::vector<gx::TreeNode*> out;
  gx::for_each_split_node(any, &out, collect);
  return out;
}

std::vector<gx::TreeNode*> leaves(gx::TreeNode* any) {
  std::vector<gx::TreeNode*> out;
  gx::for_each_leaf(any, &out, collect);
  return out;
}

// One tree of the reference run: the grown tree's counts, read once, and a
// plain loop that, every iteration, values every twig afresh.
struct ReferenceNode {
  std::int32_t registry = 0;
  std::int32_t number = 0;
  std::int32_t parent = -1;
  std::vector<std::int32_t> children;
  std::vector<double> rows;  // training counts, one row per child (a leaf: one row)
  std::int32_t predicted = 0;
  bool leaf = false;
  double subtree_error = 0.0;
};

struct ReferenceRun {
  std::vector<std::int32_t> chosen_numbers;  // node number collapsed per iteration
  std::set<std::int32_t> final_splits;       // registry indexes of the final tree's split nodes
};

ReferenceRun reference_pessimistic(gx::TreeNode* root, std::int32_t cells, double cf) {
  std::vector<ReferenceNode> nodes;
  std::map<const gx::TreeNode*, std::int32_t> at;
  std::vector<gx::TreeNode*> order = split_nodes(root);
  const std::vector<gx::TreeNode*> grown_leaves = leaves(root);
  order.insert(order.end(), grown_leaves.begin(), grown_leaves.end());
  for (gx::TreeNode* n : order) {
    at[n] = static_cast<std::int32_t>(nodes.size());
    ReferenceNode r;
    r.registry = n->registry_index;
    r.number = n->node_number;
    r.leaf = n->is_leaf != 0;
    r.predicted = n->predicted_level;
    const std::int64_t row_count = r.leaf ? 1 : n->child_count;
    r.rows.assign(n->train_sums, n->train_sums + row_count * cells);
    nodes.push_back(r);
  }
  for (gx::TreeNode* n : order) {
    if (n->parent != nullptr) nodes[at[n]].parent = at[n->parent];
    for (std::uint32_t b = 0; !nodes[at[n]].leaf && b < n->child_count; ++b) {
      nodes[at[n]].children.push_back(at[n->children[b]]);
    }
  }
  auto add_up = [&](std::int32_t from, double v) {
    for (std::int32_t up = nodes[from].parent; up >= 0; up = nodes[up].parent) nodes[up].subtree_error += v;
  };
  // The leaves' errors, in leaf order, into their ancestors.
  for (gx::TreeNode* leaf : grown_leaves) {
    const ReferenceNode& r = nodes[at[leaf]];
    double n = 0.0;
    for (double v : r.rows) n += v;
    add_up(at[leaf], gx::pessimistic_error(n, n - r.rows[r.predicted], cf));
  }
  ReferenceRun run;
  bool copied = false;
  auto remember_splits = [&] {
    run.final_splits.clear();
    for (const ReferenceNode& r : nodes) {
      bool inside = !r.leaf;
      for (std::int32_t up = r.parent; inside && up >= 0; up = nodes[up].parent) inside = !nodes[up].leaf;
      if (inside) run.final_splits.insert(r.registry);
    }
  };
  for (;;) {
    // Twigs in registry order; a strictly smaller increase wins.
    std::int32_t best = -1;
    double best_increase = 0.0;
    std::vector<std::int32_t> by_registry;
    for (std::size_t i = 0; i < nodes.size(); ++i) by_registry.push_back(static_cast<std::int32_t>(i));
    std::sort(by_registry.begin(), by_registry.end(),
              [&](std::int32_t a, std::int32_t b) { return nodes[a].registry < nodes[b].registry; });
    for (std::int32_t i : by_registry) {
      ReferenceNode& r = nodes[i];
      if (r.leaf) continue;
      bool twig = true;
      bool live = true;
      for (std::int32_t c : r.children) twig = twig && nodes[c].leaf;
      for (std::int32_t up = r.parent; up >= 0; up = nodes[up].parent) live = live && !nodes[up].leaf;
      if (!twig || !live) continue;
      const auto k = static_cast<std::int32_t>(r.children.size());
      const std::int32_t d = gx::predicted_class(r.rows.data(), k, cells, nullptr, nullptr, -1);
      double n = 0.0, correct = 0.0;
      for (std::int32_t j = 0; j < k; ++j) {
        for (std::int32_t c = 0; c < cells; ++c) n += r.rows[j * cells + c];
        correct += r.rows[j * cells + d];
      }
      const double increase = gx::pessimistic_error(n, n - correct, cf) - r.subtree_error;
      if (best < 0 || increase < best_increase) {
        best = i;
        best_increase = increase;
      }
    }
    if (best < 0) break;
    if (!copied && best_increase > 0.0) {
      copied = true;
      remember_splits();
    }
    run.chosen_numbers.push_back(nodes[best].number);
    nodes[best].leaf = true;
    add_up(best, best_increase);
  }
  if (!copied) run.final_splits.clear();
  return run;
}

// The pruning sequence's columns this test reads (with the ones every
// model keeps).
constexpr std::uint64_t bit_of(AssessmentMetric m) {
  return std::uint64_t{1} << static_cast<std::int32_t>(m);
}
constexpr std::uint64_t kSequenceMetrics =
    bit_of(AssessmentMetric::METRIC_NUM_LEAVES) | bit_of(AssessmentMetric::METRIC_MISC_RATE) |
    bit_of(AssessmentMetric::METRIC_NODE_METRIC) | bit_of(AssessmentMetric::METRIC_CHOSEN_NODE_ID);

double sequence_cell(const gx::ModelContext* m, std::int64_t row, std::int32_t t, AssessmentMetric c) {
  const gx::SequenceLayout layout = gx::sequence_layout_of(*m, false);
  const std::int64_t col = gx::sequence_column(layout, static_cast<std::int32_t>(c), gx::DataRole::ROLE_TRAINING);
  EXPECT_GE(col, 0) << "column " << static_cast<int>(c);
  const std::int64_t width = gx::sequence_block_width(*m, false);
  return m->prune_sequence.values[(row * m->tree_count + t) * width + col];
}

GrowCase pessimistic_case(std::int32_t workers, std::int32_t branches) {
  GrowCase c;
  c.workers = workers;
  c.criteria = 1 | 2 | 8;  // Entropy, Gini and the gain ratio: three trees
  c.max_branches = branches;
  c.max_depth = 6;
  c.prune_sequence = true;
  c.summary = true;
  c.metrics = kSequenceMetrics;
  c.pruning_method = 1;
  return c;
}

// The same rows grown twice: by the growth task alone (the reference) and
// by code 2.
struct TwoGrowths {
  GrowHarness grown;
  GrowHarness coded;
  gx::ModelContext* reference = nullptr;
  gx::ModelContext* model = nullptr;
};
void grow_twice(const GrowCase& c, const std::vector<grow_test::SourceRow>& rows, TwoGrowths& g) {
  g.reference = g.grown.create(c, rows);
  ASSERT_NE(g.reference, nullptr) << std::hex << g.grown.status;
  ASSERT_EQ(g.grown.grow(g.reference), GX_OK);
  g.model = g.coded.create(c, rows);
  ASSERT_NE(g.model, nullptr) << std::hex << g.coded.status;
  ASSERT_EQ(call_code_2(g.coded.methods(), g.model->model_id), GX_OK);
}

// Every tree grown by code 2 is pruned by the pessimistic rule exactly as a
// plain run of the rule prunes the same grown tree: the same node collapsed
// in every iteration, the same final subtree; the rows, marks, summary rows
// and the ranked leaf lists follow.
TEST(GrowAndPrune, PessimisticPruningOfGrownTrees) {
  for (const auto& [workers, branches, seed] : {std::tuple{1, 2, 1u}, std::tuple{3, 3, 5u}, std::tuple{2, 4, 9u}}) {
    SCOPED_TRACE(testing::Message() << "workers " << workers << ", branches " << branches);
    const GrowCase c = pessimistic_case(workers, branches);
    TwoGrowths g;
    grow_twice(c, make_rows(600, seed), g);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    gx::ModelContext* reference = g.reference;
    gx::ModelContext* m = g.model;

    const std::int32_t T = m->tree_count;
    ASSERT_EQ(T, 3);
    std::int64_t most_iterations = 0;
    bool some_pruned = false;
    for (std::int32_t t = 0; t < T; ++t) {
      SCOPED_TRACE(testing::Message() << "tree " << t);
      gx::TreeNode* grown_root = grow_test::root_of(reference, t);
      ASSERT_EQ(gx::number_tree_nodes(grown_root), GX_OK);
      const std::int32_t grown_leaves = gx::tree_leaf_count(grown_root);
      ASSERT_GT(grown_leaves, 4) << "the rows should grow a tree worth pruning";
      const ReferenceRun expected = reference_pessimistic(grown_root, reference->cells_per_entry, 0.25);

      // The final tree: the reference's split nodes, nothing else.
      gx::TreeNode* root = grow_test::root_of(m, t);
      std::set<std::int32_t> splits;
      for (gx::TreeNode* n : split_nodes(root)) splits.insert(n->registry_index);
      EXPECT_EQ(splits, expected.final_splits);
      const std::int32_t final_leaves = gx::tree_leaf_count(root);
      some_pruned = some_pruned || final_leaves < grown_leaves;

      // Row i + 1 collapsed the node the reference collapsed in iteration i;
      // the rows go down to the root, one leaf fewer or more per step.
      ASSERT_GE(m->prune_sequence.row_count, static_cast<std::int64_t>(expected.chosen_numbers.size()) + 1);
      EXPECT_EQ(sequence_cell(m, 0, t, AssessmentMetric::METRIC_NUM_LEAVES), grown_leaves);
      for (std::size_t i = 0; i < expected.chosen_numbers.size(); ++i) {
        EXPECT_EQ(sequence_cell(m, static_cast<std::int64_t>(i) + 1, t, AssessmentMetric::METRIC_CHOSEN_NODE_ID),
                  expected.chosen_numbers[i])
            << "iteration " << i + 1;
      }
      const auto last = static_cast<std::int64_t>(expected.chosen_numbers.size());
      EXPECT_EQ(sequence_cell(m, last, t, AssessmentMetric::METRIC_NUM_LEAVES), 1.0);
      most_iterations = std::max(most_iterations, last);

      // Marks: exactly the rows with the final tree's leaf count.
      for (std::int64_t r = 0; r < m->prune_sequence.row_count; ++r) {
        const double n = sequence_cell(m, r, t, AssessmentMetric::METRIC_NUM_LEAVES);
        EXPECT_EQ(sequence_cell(m, r, t, AssessmentMetric::METRIC_FINAL_SUBTREE),
                  n == final_leaves ? t + 1.0 : 0.0)
            << "row " << r;
      }

      // The ranked leaf list holds the final tree's leaves, each once.
      if (m->leaf_lists != nullptr) {
        std::set<const gx::TreeNode*> listed;
        for (gx::TreeNode* l = m->leaf_lists[t]; l != nullptr; l = l->next_ranked) {
          EXPECT_TRUE(listed.insert(l).second);
        }
        const std::vector<gx::TreeNode*> final_leaf_nodes = leaves(root);
        EXPECT_EQ(listed, std::set<const gx::TreeNode*>(final_leaf_nodes.begin(), final_leaf_nodes.end()));
      }
    }
    EXPECT_TRUE(some_pruned) << "no tree lost a leaf: the case shows nothing";
    // One row per iteration, the last iteration's row with every tree a leaf.
    EXPECT_EQ(m->prune_sequence.row_count, most_iterations + 1);
    ASSERT_EQ(m->summary_sequence.row_count, 1);
    EXPECT_GE(m->chosen_tree, 0);
    EXPECT_LT(m->chosen_tree, T);
  }
}

// With the keep-as-grown option code 2 leaves the trees as grown, writes no
// pruning row, yet writes the summary row and chooses a tree.
TEST(GrowAndPrune, KeepAsGrownOption) {
  GrowCase c = pessimistic_case(2, 3);
  c.options = 4;
  TwoGrowths g;
  grow_twice(c, make_rows(400), g);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  gx::ModelContext* reference = g.reference;
  gx::ModelContext* m = g.model;
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    EXPECT_EQ(gx::tree_leaf_count(grow_test::root_of(m, t)),
              gx::tree_leaf_count(grow_test::root_of(reference, t)));
  }
  EXPECT_EQ(m->prune_sequence.row_count, 0);
  EXPECT_EQ(m->summary_sequence.row_count, 1);
}

// What a final tree keeps of its grown form (split choices are growth's
// and do not survive pruning): per node in registry order its form, key,
// prediction and training rows.
std::vector<double> final_shape(gx::TreeNode* root) {
  std::vector<double> out;
  std::vector<gx::TreeNode*> nodes = split_nodes(root);
  const std::vector<gx::TreeNode*> leaf_nodes = leaves(root);
  nodes.insert(nodes.end(), leaf_nodes.begin(), leaf_nodes.end());
  const std::int32_t cells = root->tree->cells;
  for (gx::TreeNode* n : nodes) {
    out.insert(out.end(), {static_cast<double>(n->is_leaf), static_cast<double>(n->registry_index),
                           static_cast<double>(n->predicted_level), n->predicted_mean});
    const std::int32_t rows = n->is_leaf != 0 ? 1 : static_cast<std::int32_t>(n->child_count);
    if (n->train_sums != nullptr) out.insert(out.end(), n->train_sums, n->train_sums + rows * cells);
  }
  return out;
}

// The default pruning method (0) prunes by a metric without a measure:
// every final tree is the grown tree, node for node, while the pruning
// sequence goes down to the roots; lift likewise. Method 9 with measure 9
// keeps a subtree of each grown tree, for a class and an interval target.
TEST(GrowAndPrune, MetricPruningOfGrownTrees) {
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(testing::Message() << "interval " << interval);
    GrowCase c = pessimistic_case(2, 3);
    c.interval = interval;
    c.criteria = interval ? 128 : (1 | 2);
    c.metrics = interval ? bit_of(AssessmentMetric::METRIC_NUM_LEAVES) : kSequenceMetrics;
    c.pruning_method = 0;
    TwoGrowths g;
    grow_twice(c, make_rows(500), g);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (std::int32_t t = 0; t < g.model->tree_count; ++t) {
      EXPECT_EQ(final_shape(grow_test::root_of(g.model, t)), final_shape(grow_test::root_of(g.reference, t)))
          << "tree " << t;
    }
    const std::int64_t last = g.model->prune_sequence.row_count - 1;
    ASSERT_GT(last, 0);
    for (std::int32_t t = 0; t < g.model->tree_count; ++t) {
      EXPECT_EQ(sequence_cell(g.model, last, t, AssessmentMetric::METRIC_NUM_LEAVES), 1.0);
    }

    if (!interval) {
      // Lift without a measure: the sequence of the grown trees goes down
      // to their roots along their ranked leaf lists.
      c.pruning_method = 4;
      TwoGrowths l;
      grow_twice(c, make_rows(500), l);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      const std::int64_t lift_last = l.model->prune_sequence.row_count - 1;
      ASSERT_GT(lift_last, 0);
      for (std::int32_t t = 0; t < l.model->tree_count; ++t) {
        EXPECT_EQ(final_shape(grow_test::root_of(l.model, t)), final_shape(grow_test::root_of(l.reference, t)))
            << "tree " << t;
        EXPECT_EQ(sequence_cell(l.model, lift_last, t, AssessmentMetric::METRIC_NUM_LEAVES), 1.0);
      }
    }

    c.pruning_method = 9;
    c.assessment_measure = 9;
    TwoGrowths h;
    grow_twice(c, make_rows(500), h);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (std::int32_t t = 0; t < h.model->tree_count; ++t) {
      std::set<std::int32_t> grown;
      for (gx::TreeNode* n : split_nodes(grow_test::root_of(h.reference, t))) grown.insert(n->registry_index);
      for (gx::TreeNode* n : split_nodes(grow_test::root_of(h.model, t))) {
        EXPECT_TRUE(grown.count(n->registry_index) == 1) << "tree " << t;
      }
    }
  }
}

// ---- a pruned interval tree against rpart ----

// tests/prune/data/anova_steps.txt (tools/prune_anova_peer.R): how the tree
// is grown, the root's deviance, and for each cp the leaves (row count and
// mean) of rpart's tree pruned at that cp.
struct AnovaPeer {
  std::int32_t top = 0;
  std::int32_t depth = 0;
  double bucket = 0.0;
  double root_deviance = 0.0;
  std::vector<double> table_cp;
  struct Pruned {
    double cp = 0.0;
    std::vector<std::pair<double, double>> leaves;  // (rows, mean), sorted
  };
  std::vector<Pruned> pruned;
};

AnovaPeer read_anova_peer() {
  AnovaPeer f;
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/anova_steps.txt");
  EXPECT_TRUE(in.good());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "grow") {
      words >> f.top >> f.depth >> f.bucket;
    } else if (kind == "root_deviance") {
      words >> f.root_deviance;
    } else if (kind == "cp") {
      double cp = 0.0;
      words >> cp;
      f.table_cp.push_back(cp);
    } else if (kind == "prune") {
      AnovaPeer::Pruned p;
      std::size_t count = 0;
      words >> p.cp >> count;
      for (double n = 0.0, mean = 0.0; words >> n >> mean;) p.leaves.emplace_back(n, mean);
      EXPECT_EQ(p.leaves.size(), count) << line;
      std::sort(p.leaves.begin(), p.leaves.end());
      f.pruned.push_back(p);
    }
  }
  return f;
}

// The rows of tests/prune/data/anova_steps.csv: x1, x2, x3, y (w is 1).
struct AnovaRows {
  std::vector<std::array<double, 3>> x;
  std::vector<double> y;
};

AnovaRows read_anova_rows() {
  AnovaRows d;
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/anova_steps.csv");
  std::string line;
  EXPECT_TRUE(std::getline(in, line) && line == "x1,x2,x3,y,w") << line;
  while (std::getline(in, line)) {
    std::array<double, 5> v{};
    std::istringstream cells(line);
    for (double& cell : v) {
      std::string text;
      std::getline(cells, text, ',');
      cell = std::stod(text);
    }
    d.x.push_back({v[0], v[1], v[2]});
    d.y.push_back(v[3]);
  }
  return d;
}

// A Variance model of the rows made the way rpart grew its tree (every value
// a bin of its own, binary splits, the depth limit, the least rows of a
// leaf), pruned by error (method 9, measure 9) with the prune value.
class AnovaModel {
 public:
  AnovaModel(const AnovaRows& d, const AnovaPeer& f, double prune_value, std::int32_t workers) {
    InstanceParams params = test_support::MemoryEngine::local_params(workers);
    params.interval_target = 1;
    if (!engine_.open({{"y", 0}, {"x1", 0}, {"x2", 0}, {"x3", 0}}, params)) {
      ADD_FAILURE() << "open";
      return;
    }
    host::MemorySource& mem = *engine_.source;
    mem.set_interval_stats(engine_.node("y"), *std::min_element(d.y.begin(), d.y.end()),
                           *std::max_element(d.y.begin(), d.y.end()), 0.0, 1.0);
    for (const char* x : {"x1", "x2", "x3"}) {
      mem.set_interval_stats(engine_.node(x), 0.0, static_cast<double>(f.top), 0.0, 1.0);
    }
    EXPECT_EQ(gx::prepare_inputs(engine_.methods), GX_OK);
    using Cell = host::MemorySource::Cell;
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      mem.add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(workers)),
                  {Cell::num(d.y[i]), Cell::num(d.x[i][0]), Cell::num(d.x[i][1]), Cell::num(d.x[i][2])});
    }
    ids_ = {engine_.node("x1")->index, engine_.node("x2")->index, engine_.node("x3")->index};
    gx::ModelParams p = test_support::MemoryEngine::model_params(engine_.node("y")->index, ids_);
    p.criteria = 128;  // Variance
    p.bins = f.top + 1;
    p.max_depth = f.depth;
    p.min_branch_weight = f.bucket;
    p.pruning_method = 9;
    p.assessment_measure = 9;
    p.prune_value = prune_value;
    EXPECT_EQ(gx::create_model(engine_.methods, &id_, &p), GX_OK);
  }
  ~AnovaModel() {
    engine_.close();
    engine_.stop();
  }
  AnovaModel(const AnovaModel&) = delete;
  AnovaModel& operator=(const AnovaModel&) = delete;

  EngineMethods* methods() { return engine_.methods; }
  std::int32_t id() const { return id_; }
  gx::ModelContext* model() { return engine_.instance->models; }
  // The final tree's leaves as (rows, mean), sorted.
  std::vector<std::pair<double, double>> leaves_and_means() {
    std::vector<std::pair<double, double>> out;
    if (model() == nullptr) return out;
    for (gx::TreeNode* leaf : leaves(model()->trees[0]->root)) {
      out.emplace_back(leaf->train_sums[0], leaf->predicted_mean);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  test_support::MemoryEngine engine_;
  std::vector<std::int32_t> ids_;
  std::int32_t id_ = -1;
};

std::vector<std::pair<double, double>> engine_leaves(const AnovaRows& d, const AnovaPeer& f,
                                                     double prune_value, std::int32_t workers) {
  AnovaModel m(d, f, prune_value, workers);
  EXPECT_EQ(call_code_2(m.methods(), m.id()), GX_OK);
  return m.leaves_and_means();
}

// End to end against rpart (method "anova", cost-complexity pruning) on a
// noisy step function: at prune value cp x S (S the root's deviance) the
// engine's final tree has the leaves of rpart's tree pruned at cp, each
// with rpart's row count and mean; so every subtree of the sequence, by
// leaf count, down to the root (a prune value above the largest CP), whose
// mean is that of all rows. The leaves that pruning collapsed take their
// means from their summed rows.
TEST(GrowAndPrune, APrunedIntervalTreeHasRpartsLeavesAndMeans) {
  const AnovaPeer f = read_anova_peer();
  const AnovaRows d = read_anova_rows();
  ASSERT_GE(f.pruned.size(), 5u);
  ASSERT_EQ(d.y.size(), 300u);
  for (const std::int32_t workers : {1, 3}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    for (const AnovaPeer::Pruned& p : f.pruned) {
      SCOPED_TRACE(testing::Message() << "cp " << p.cp);
      const std::vector<std::pair<double, double>> ours =
          engine_leaves(d, f, p.cp * f.root_deviance, workers);
      ASSERT_EQ(ours.size(), p.leaves.size());
      for (std::size_t k = 0; k < ours.size(); ++k) {
        EXPECT_EQ(ours[k].first, p.leaves[k].first) << k;
        EXPECT_DOUBLE_EQ(ours[k].second, p.leaves[k].second) << k;
      }
    }
    double sum = 0.0;
    for (const double y : d.y) sum += y;
    const std::vector<std::pair<double, double>> root =
        engine_leaves(d, f, 2.0 * f.table_cp.front() * f.root_deviance, workers);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].first, 300.0);
    EXPECT_DOUBLE_EQ(root[0].second, sum / 300.0);
  }
}

// On the same noisy step function pruning helps: cross-validation of the
// prune value by error over 10 folds (what `gxgrove cv --prune error
// --measure error --folds 10` asks) chooses a value above 0, and the tree
// pruned with it has fewer leaves than the grown tree's 12.
TEST(GrowAndPrune, CrossValidationOfAnIntervalTargetChoosesAValueThatPrunes) {
  const AnovaPeer f = read_anova_peer();
  const AnovaRows d = read_anova_rows();
  AnovaModel m(d, f, 0.0, 3);
  ASSERT_NE(m.model(), nullptr);
  CrossValidationRequest request{};
  CrossValidationItem item{};
  double value = -1.0;
  CrossValidationResult result{};
  result.values = &value;
  request.model_id = m.id();
  request.fold_count = 10;
  request.fold_method = 1;
  request.flags = 1;  // search the prune value (method 9: its critical values)
  request.item_count = 1;
  request.items = &item;
  ASSERT_EQ(m.methods()->cross_validate(m.methods(), &request, &result), GX_OK);
  EXPECT_GT(value, 0.0);
  EXPECT_EQ(m.model()->params.prune_value, value);
  ASSERT_EQ(call_code_2(m.methods(), m.id()), GX_OK);
  EXPECT_LT(m.leaves_and_means().size(), 12u);
  EXPECT_GT(m.leaves_and_means().size(), 1u);
  EXPECT_EQ(engine_leaves(d, f, 0.0, 3).size(), 12u);
}

// A failing grow step ends code 2 before pruning: its status, and the model
// keeps unpruned roots.
TEST(GrowAndPrune, UnknownModelEndsBeforePruning) {
  GrowHarness h;
  gx::ModelContext* m = h.create(pessimistic_case(1, 2), make_rows(100));
  ASSERT_NE(m, nullptr) << std::hex << h.status;
  EXPECT_EQ(call_code_2(h.methods(), m->model_id + 5), gx::ST_MODEL_NOT_FOUND);
  EXPECT_EQ(m->prune_sequence.row_count, 0);
}

}  // namespace
}  // namespace prune_test
