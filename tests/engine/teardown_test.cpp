// The instance's teardown after a grown model: the trees go with their own
// pools, and what their nodes hold in the instance pool (count arrays of
// every data role, split choices, surrogate rules) goes with that pool,
// whole; nothing is left behind and no block is freed twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model_list.h"
#include "host/host.h"
#include "tests/support/grow_harness.h"
#include "tree/walk.h"

namespace {

using grow_test::GrowCase;
using grow_test::GrowHarness;

struct TeardownCase {
  std::string what;
  GrowCase grow;
};

std::vector<TeardownCase> teardown_cases() {
  std::vector<TeardownCase> cases;
  GrowCase with_everything;
  with_everything.workers = 2;
  with_everything.max_depth = 8;
  with_everything.max_surrogates = 2;
  with_everything.history = true;
  with_everything.role = [](std::size_t i) { return static_cast<std::int32_t>(i % 4 == 1 ? 1 : i % 4 == 3 ? 2 : 0); };
  with_everything.adjust = [](gx::ModelParams& p) { p.role_source = 2 | 4; };  // validation and test rows
  cases.push_back({"class target, surrogates, validation and test rows, growth history", with_everything});
  GrowCase interval;
  interval.workers = 3;
  interval.interval = true;
  interval.criteria = 128;  // variance
  interval.max_depth = 12;
  interval.max_branches = 4;
  cases.push_back({"interval target, four branches", interval});
  return cases;
}

struct NodeHoldings {
  std::int64_t splits = 0;
  std::int64_t with_surrogates = 0;
  std::int64_t with_validation_sums = 0;
};

NodeHoldings holdings(gx::TreeNode* root) {
  NodeHoldings h;
  gx::for_each_split_node(root, &h, [](gx::TreeNode* n, void* d) {
    auto* out = static_cast<NodeHoldings*>(d);
    ++out->splits;
    if (n->surrogate_count > 0) ++out->with_surrogates;
    if (n->valid_sums != nullptr) ++out->with_validation_sums;
    return 0;
  });
  return h;
}

TEST(Teardown, AGrownModelGoesWholeWithItsInstance) {
  for (const TeardownCase& c : teardown_cases()) {
    // Each case twice: the teardown alone, and the trees dropped first by
    // hand (the teardown then finds their slots empty).
    for (const bool dropped_first : {false, true}) {
      SCOPED_TRACE(c.what + (dropped_first ? ", trees dropped first" : ""));
      const host::LiveCounts before = host::live_counts();
      const std::int64_t bytes_before = host::pool_bytes().live;
      {
        GrowHarness harness;
        gx::ModelContext* model = harness.create(c.grow, grow_test::make_rows(600));
        ASSERT_NE(model, nullptr) << harness.status;
        ASSERT_EQ(harness.methods()->grow_and_prune(harness.methods(), model->model_id), GX_OK);
        ASSERT_GT(model->tree_count, 0);
        const NodeHoldings h = holdings(model->trees[0]->root);
        ASSERT_GT(h.splits, 3);
        if (c.grow.max_surrogates > 0) {
          EXPECT_GT(h.with_surrogates, 0);
        }
        if (c.grow.role) {
          EXPECT_GT(h.with_validation_sums, 0);
        }
        if (dropped_first) {
          const std::int64_t pools = host::live_counts().pools;
          gx::drop_trees_with_their_pools(harness.instance());
          EXPECT_EQ(host::live_counts().pools, pools - model->tree_count);
          for (std::int32_t t = 0; t < model->tree_count; ++t) EXPECT_EQ(model->trees[t], nullptr);
        }
      }
      const host::LiveCounts after = host::live_counts();
      EXPECT_EQ(after.pools, before.pools);
      EXPECT_EQ(after.blocks, before.blocks);
      EXPECT_EQ(after.threads, before.threads);
      EXPECT_EQ(host::pool_bytes().live, bytes_before);
    }
  }
}

}  // namespace
