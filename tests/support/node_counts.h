// Count arrays put on a hand-split tree of a model as growth lays them out:
// the split node owns one array from the instance pool, a row of
// `cells_per_entry` numbers per child, and each leaf child borrows its row.
// The model's release frees the array with the model's trees.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "data/model.h"
#include "frame/engine_instance.h"
#include "frame/util/pool_alloc.h"
#include "tree/store.h"

namespace test_support {

// `rows` holds one row per child of `split`, each `cells_per_entry` long.
inline void set_child_counts(gx::ModelContext* model, gx::TreeNode* split,
                             const std::vector<std::vector<double>>& rows,
                             double* gx::TreeNode::*role = &gx::TreeNode::train_sums) {
  const auto cells = static_cast<std::size_t>(model->cells_per_entry);
  ASSERT_EQ(rows.size(), split->child_count);
  ASSERT_EQ(split->*role, nullptr);
  double* array = gx::pool_array<double>(model->instance->pool,
                                         static_cast<std::int64_t>(rows.size() * cells), 0);
  ASSERT_NE(array, nullptr);
  split->*role = array;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    ASSERT_EQ(rows[j].size(), cells);
    std::memcpy(array + j * cells, rows[j].data(), cells * sizeof(double));
    gx::TreeNode* child = split->children[j];
    if (child->is_leaf != 0) child->*role = array + j * cells;
  }
}

}  // namespace test_support
