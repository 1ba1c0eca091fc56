// The measures on trees made by the tree store itself: the ranked list from
// model creation through the first split, and the ROC sweep and confusion
// matrix over the store's live leaves.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "tree/confusion.h"
#include "tree/ranked.h"
#include "tree/roc.h"
#include "tree/store.h"

namespace {

using gx::DataRole;
using gx::TreeNode;

TEST(StoreMeasures, RankedListAcrossTheFirstSplit) {
  gx::set_kernel(host::services());
  TreeNode* root = gx::create_tree(gx::TARGET_KIND_CLASS, -1, 2, 1, 0);
  ASSERT_NE(root, nullptr);
  // Model creation stores the root as the list's head; the first pass of
  // growth takes it out, and the release visitors later unlink every leaf.
  TreeNode* head = root;
  gx::unlink_ranked_leaf(root, &head);
  EXPECT_EQ(head, nullptr);

  const std::array<double, 2> cuts = {1.0, 2.0};
  TreeNode* split = gx::split_leaf_interval(root, {}, 0, 0, cuts);
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(split->child_count, 3);
  std::vector<double> rows = {2, 2, 1, 3, 3, 1};  // shares 0.5, 0.75, 0.25
  split->train_sums = rows.data();
  for (std::uint8_t c = 0; c < 3; ++c) {
    TreeNode* child = split->children[c];
    child->train_sums = rows.data() + 2 * c;
    gx::insert_leaf_by_event_share(child, &head, 2, 1);
  }
  EXPECT_EQ(head, split->children[1]);
  EXPECT_EQ(head->next_ranked, split->children[0]);
  EXPECT_EQ(head->next_ranked->next_ranked, split->children[2]);
  EXPECT_EQ(split->children[2], root);  // the old root record is the last child

  double auc = -1;
  ASSERT_EQ(gx::tree_auc(root, &auc, nullptr, nullptr), GX_OK);
  // Points (1,0), (5/6, 3/6), (3/6, 5/6), (0, 1) with P = 6, N = 6.
  EXPECT_DOUBLE_EQ(auc, (1.0 / 6) * 0.5 * (0.5) + (2.0 / 6) * 0.5 * (0.5 + 5.0 / 6) +
                            (3.0 / 6) * 0.5 * (5.0 / 6 + 1.0));
  double m[4] = {};
  ASSERT_EQ(gx::tree_confusion_matrix(root, m, DataRole::ROLE_TRAINING), GX_OK);
  // Leaf {2,2} and {3,1} predict 0; leaf {1,3} predicts 1.
  EXPECT_EQ(m[0], 5);
  EXPECT_EQ(m[1], 3);
  EXPECT_EQ(m[2], 1);
  EXPECT_EQ(m[3], 3);

  for (std::uint8_t c = 0; c < 3; ++c) gx::unlink_ranked_leaf(split->children[c], &head);
  EXPECT_EQ(head, nullptr);
  gx::free_tree(&root);
}

}  // namespace
