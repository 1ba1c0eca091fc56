// The holdout pass against a peer: scikit-learn's trees (the fixture that
// tools/holdout_fixture.py writes) rebuilt in the tree store, the same rows
// loaded by role through create model, and every node's validation and test
// statistics compared with the peer's decision paths; bit for bit the same
// for every worker count and as a one-process grid.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data/model.h"
#include "frame/grid_ref.h"
#include "frame/springsem.h"
#include "frame/worker_pool.h"
#include "host/host.h"
#include "prune/holdout.h"
#include "tests/data_model/model_fixture.h"
#include "tree/store.h"

namespace prune_test {
namespace {

using model_test::Cell;

struct FixtureRow {
  std::int32_t role;
  double weight;
  std::int32_t level;
  double y;
  double x[3];
};

struct FixtureNode {
  std::int32_t id, parent, side, input;
  double threshold;
  std::vector<double> valid, test;
};

struct FixtureModel {
  bool interval = false;
  std::int32_t cells = 0;
  std::vector<FixtureNode> nodes;
};

struct Fixture {
  std::vector<FixtureRow> rows;
  FixtureModel models[2];  // class, interval
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prune/data/holdout.txt");
    EXPECT_TRUE(in.good());
    std::string line;
    FixtureModel* model = nullptr;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string tag;
      s >> tag;
      if (tag == "row") {
        FixtureRow r{};
        s >> r.role >> r.weight >> r.level >> r.y >> r.x[0] >> r.x[1] >> r.x[2];
        out.rows.push_back(r);
      } else if (tag == "model") {
        std::string target;
        s >> target;
        model = &out.models[target == "class" ? 0 : 1];
        model->interval = target != "class";
        s >> model->cells;
      } else if (tag == "node") {
        FixtureNode n{};
        s >> n.id >> n.parent >> n.side >> n.input >> n.threshold;
        model->nodes.push_back(n);
      } else if (tag == "valid" || tag == "test") {
        std::int32_t id = 0;
        s >> id;
        auto& into = tag == "valid" ? model->nodes[id].valid : model->nodes[id].test;
        into.assign(static_cast<std::size_t>(model->cells), 0.0);
        for (double& v : into) s >> v;
      }
    }
    return out;
  }();
  return f;
}

class HoldoutPeerTest : public model_test::ModelFixture {
 protected:
  void TearDown() override {
    gx::set_grid_comm(nullptr);
    ModelFixture::TearDown();
  }

  // An instance over the fixture's rows (row i on worker i mod W) and a
  // model of one tree over x0, x1, x2 with validation and test roles.
  gx::ModelContext* load(bool interval, std::int32_t workers) {
    make_instance({{"y", interval ? 0u : 1u, !interval},
                   {"x0", 0, false},
                   {"x1", 0, false},
                   {"x2", 0, false},
                   {"w", 0, false}},
                  workers, interval, /*frequency_index=*/4);
    if (interval) {
      mem_->set_interval_stats(node("y"), -8, 16, 3, 2);
    } else {
      mem_->set_class_levels(node("y"), {"a", "b", "c"}, 8);
    }
    for (const char* x : {"x0", "x1", "x2"}) mem_->set_interval_stats(node(x), 0, 4, 2, 1);
    mem_->set_interval_stats(node("w"), 1, 3, 2, 1);
    EXPECT_EQ(prepare(), 0u);
    input_ids_ = {node("x0")->index, node("x1")->index, node("x2")->index};
    const char* names[3] = {"a", "b", "c"};
    const auto& rows = fixture().rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const FixtureRow& r = rows[i];
      const Cell target = interval ? Cell::num(r.y) : text("y", r.level, names[r.level]);
      mem_->add_row(static_cast<std::int32_t>(i % static_cast<std::size_t>(workers)),
                    {target, Cell::num(r.x[0]), Cell::num(r.x[1]), Cell::num(r.x[2]),
                     Cell::num(r.weight)},
                    r.role);
    }
    gx::ModelParams params = base_params();
    if (interval) {
      params.criteria = 256;
      params.metrics = 1u << 5;
    }
    params.role_source = 2 | 4;
    std::int32_t id = -1;
    EXPECT_EQ(create(params, &id), 0u);
    return instance_->models;
  }

  // The peer's tree in the store: node i of the fixture as nodes[i].
  std::vector<gx::TreeNode*> build(gx::ModelContext* model, const FixtureModel& f) {
    std::vector<gx::TreeNode*> nodes(f.nodes.size(), nullptr);
    nodes[0] = model->trees[0]->root;
    for (const FixtureNode& n : f.nodes) {
      if (n.parent >= 0) {
        const gx::TreeNode* parent = nodes[static_cast<std::size_t>(n.parent)];
        nodes[static_cast<std::size_t>(n.id)] = parent->children[n.side];
      }
      if (n.input < 0) continue;
      gx::TreeNode* split = gx::split_leaf_interval(nodes[static_cast<std::size_t>(n.id)], {},
                                                    n.input, 0, std::vector<double>{n.threshold});
      EXPECT_NE(split, nullptr);
      nodes[static_cast<std::size_t>(n.id)] = split;
    }
    model->trees[0] = nodes[0]->tree;
    return nodes;
  }

  // Every node's validation and test arrays, in fixture order.
  static std::vector<double> all_sums(const std::vector<gx::TreeNode*>& nodes, std::int32_t cells) {
    std::vector<double> out;
    for (const gx::TreeNode* n : nodes) {
      const std::int64_t rows = n->is_leaf != 0 ? 1 : n->child_count;
      for (const double* a : {n->valid_sums, n->test_sums}) {
        out.insert(out.end(), a, a + rows * cells);
      }
    }
    return out;
  }

  static void expect_peer(const std::vector<gx::TreeNode*>& nodes, const FixtureModel& f) {
    const std::int64_t C = f.cells;
    for (const FixtureNode& n : f.nodes) {
      const gx::TreeNode* ours = nodes[static_cast<std::size_t>(n.id)];
      if (n.parent < 0) {
        // The root's entries add up to its totals.
        for (std::int64_t c = 0; c < C; ++c) {
          EXPECT_EQ(ours->valid_sums[c] + ours->valid_sums[C + c], n.valid[c]) << "root";
          EXPECT_EQ(ours->test_sums[c] + ours->test_sums[C + c], n.test[c]) << "root";
        }
        continue;
      }
      const gx::TreeNode* parent = nodes[static_cast<std::size_t>(n.parent)];
      const std::vector<double> valid(parent->valid_sums + n.side * C,
                                      parent->valid_sums + (n.side + 1) * C);
      const std::vector<double> test(parent->test_sums + n.side * C,
                                     parent->test_sums + (n.side + 1) * C);
      EXPECT_EQ(valid, n.valid) << "node " << n.id;
      EXPECT_EQ(test, n.test) << "node " << n.id;
      if (ours->is_leaf != 0) {
        EXPECT_EQ(std::vector<double>(ours->valid_sums, ours->valid_sums + C), n.valid);
      }
    }
  }

  // The pass over the peer's tree with W workers (as a one-process grid
  // when asked); returns every node's sums.
  std::vector<double> run(bool interval, std::int32_t workers, bool grid) {
    const FixtureModel& f = fixture().models[interval ? 1 : 0];
    gx::ModelContext* model = load(interval, workers);
    if (model == nullptr) return {};
    EXPECT_EQ(model->cells_per_entry, f.cells);
    const std::vector<gx::TreeNode*> nodes = build(model, f);
    EXPECT_EQ(gx::alloc_holdout_arrays(model), GX_OK);
    if (grid) {
      instance_->params.grid_rank = 0;
      gx::set_grid_comm(host::local_grid());
    }
    EXPECT_EQ(gx::post_barrier_task(instance_, model->barrier, gx::holdout_stats_task, model),
              GX_OK);
    instance_->params.grid_rank = -1;
    gx::set_grid_comm(nullptr);
    for (std::int32_t w = 0; w < workers; ++w) {
      EXPECT_EQ(instance_->workers[w].holdout_scratch, nullptr);
    }
    expect_peer(nodes, f);
    return all_sums(nodes, f.cells);
  }

  // Against the peer with 1 worker, then bit for bit the same with 3 and 8
  // workers and as a one-process grid.
  void expect_peer_for_every_worker_count(bool interval) {
    const std::vector<double> one = run(interval, 1, false);
    ASSERT_FALSE(one.empty());
    const struct {
      std::int32_t workers;
      bool grid;
    } runs[] = {{3, false}, {8, false}, {1, true}};
    for (const auto& r : runs) {
      const std::vector<double> other = run(interval, r.workers, r.grid);
      ASSERT_EQ(other.size(), one.size());
      EXPECT_EQ(std::memcmp(other.data(), one.data(), one.size() * sizeof(double)), 0)
          << r.workers << " workers" << (r.grid ? " as a grid" : "");
    }
  }
};

TEST_F(HoldoutPeerTest, ClassTreeAgainstPeerForEveryWorkerCount) {
  expect_peer_for_every_worker_count(false);
}

TEST_F(HoldoutPeerTest, IntervalTreeAgainstPeerForEveryWorkerCount) {
  expect_peer_for_every_worker_count(true);
}

// Releasing the model frees everything its trees' nodes hold in the
// instance pool: holdout arrays, training arrays, surrogate rules.
TEST_F(HoldoutPeerTest, FreeingTheModelReleasesTheNodesStatistics) {
  gx::ModelContext* warm = load(false, 3);
  ASSERT_NE(warm, nullptr);
  gx::unlink_model(instance_, warm);
  gx::free_model_context(instance_, warm);
  const std::int64_t before = host::pool_stats(instance_->pool).live_blocks;

  gx::ModelContext* model = nullptr;
  {
    // A second model over the same instance: no new instance, same rows.
    gx::ModelParams params = base_params();
    params.role_source = 2 | 4;
    std::int32_t id = -1;
    ASSERT_EQ(create(params, &id), 0u);
    model = instance_->models;
  }
  const std::vector<gx::TreeNode*> nodes = build(model, fixture().models[0]);
  MemoryPool* pool = instance_->pool;
  gx::TreeNode* root = nodes[0];
  root->train_sums = static_cast<double*>(pool->alloc(pool, 2 * 3 * sizeof(double), ALLOC_ZERO));
  root->children[0]->train_sums = root->train_sums;
  root->children[1]->train_sums = root->train_sums + 3;
  root->surrogates = static_cast<gx::SurrogateRule*>(
      pool->alloc(pool, sizeof(gx::SurrogateRule), ALLOC_ZERO));
  root->surrogates[0].kind = gx::SPLIT_INTERVAL;
  root->surrogates[0].value_count = 1;
  root->surrogates[0].values = pool->alloc(pool, sizeof(double), ALLOC_ZERO);
  root->surrogate_count = 1;
  ASSERT_EQ(gx::alloc_holdout_arrays(model), GX_OK);
  ASSERT_EQ(gx::post_barrier_task(instance_, model->barrier, gx::holdout_stats_task, model), GX_OK);
  gx::unlink_model(instance_, model);
  gx::free_model_context(instance_, model);
  EXPECT_EQ(host::pool_stats(instance_->pool).live_blocks, before);
}

}  // namespace
}  // namespace prune_test
