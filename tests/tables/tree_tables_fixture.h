// The tables that walk trees, written straight through the table builder
// into a recording writer: hand-made inputs, target and trees, count arrays
// laid out as growth lays them out, and a context like the driver's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/nls.h"
#include "tables/table_context.h"
#include "tests/support/tree_builder.h"

namespace tables_test {

class TreeTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
    host::set_nls_enabled(true);
    transcoder_ = host::services()->host_environment->default_transcoder;
  }
  void TearDown() override { host::reset_faults(); }

  // Leaf arrays by role; every split node's rows are then the sums of its
  // children's, one row per child, and each leaf points at its row.
  using Counts = std::map<gx::TreeNode*, std::vector<double>>;
  void set_counts(gx::TreeNode* root, const Counts& leaves,
                  double* gx::TreeNode::*role = &gx::TreeNode::train_sums) {
    const std::int32_t cells = root->tree->cells;
    fill(root, leaves, role, static_cast<std::size_t>(cells));
  }

  // The context as the driver fills it, criterion "GINI" for every tree.
  gx::TableContext& context(std::int32_t trees = 1) {
    criteria_.assign(static_cast<std::size_t>(std::max(trees, 1)) * gx::kCriterionTextUnits, u' ');
    for (std::int32_t t = 0; t < trees; ++t) {
      const std::u16string name = t == 0 ? u"GINI" : u"Entropy";
      std::copy(name.begin(), name.end(),
                criteria_.begin() + static_cast<std::ptrdiff_t>(t) * gx::kCriterionTextUnits);
    }
    context_ = gx::TableContext{};
    context_.transcoder = transcoder_;
    context_.criterion_texts = criteria_.data();
    context_.criterion_width = gx::kCriterionWidth;
    context_.first_level_kept = 1;
    context_.missing_suffix = 1;
    context_.path_mode = 1;
    context_.value_decimals = 4;
    context_.condition_decimals = 2;
    context_.count_decimals = 0;
    return context_;
  }

  GxStatus write(std::vector<gx::TreeNode*> trees, std::int32_t table_id,
                 const std::vector<std::int32_t>& tree_inputs = {}) {
    if (criteria_.size() < trees.size() * gx::kCriterionTextUnits) {
      context(static_cast<std::int32_t>(trees.size()));
    }
    auto inputs = b_.inputs();
    return gx::write_output_table(trees.data(), tree_inputs.empty() ? nullptr : tree_inputs.data(),
                                  static_cast<std::int32_t>(trees.size()), nullptr, 0,
                                  inputs.data(), static_cast<std::int32_t>(inputs.size()),
                                  b_.target(), table_id, writer_.sink(), &context_);
  }
  const host::RecordedTable& table() const { return writer_.last(); }
  double number(std::size_t row, std::u16string_view column) const {
    const std::int32_t k = table().column(column);
    EXPECT_GE(k, 0) << "no column";
    return k < 0 ? 0.0 : table().number(row, k);
  }
  std::u16string text(std::size_t row, std::u16string_view column) const {
    const std::int32_t k = table().column(column);
    EXPECT_GE(k, 0) << "no column";
    return k < 0 ? u"" : table().text(row, k);
  }

  support::TreeBuilder b_;
  host::RecordingTableWriter writer_;
  Transcoder* transcoder_ = nullptr;
  gx::TableContext context_{};
  std::vector<char16_t> criteria_;

 private:
  // The node's own rows (a leaf's array, or one summed row per child).
  std::vector<double> fill(gx::TreeNode* node, const Counts& leaves,
                           double* gx::TreeNode::*role, std::size_t cells) {
    if (node->is_leaf != 0) {
      const auto it = leaves.find(node);
      if (it == leaves.end()) return std::vector<double>(cells, 0.0);
      if (node->parent == nullptr) node->*role = keep(it->second);
      if (role == &gx::TreeNode::train_sums) predict(node, it->second);
      return it->second;
    }
    std::vector<double> rows;
    for (std::int32_t i = 0; i < node->child_count; ++i) {
      const std::vector<double> child = fill(node->children[i], leaves, role, cells);
      std::vector<double> row(cells, 0.0);
      for (std::size_t j = 0; j < child.size(); ++j) row[j % cells] += child[j];
      rows.insert(rows.end(), row.begin(), row.end());
    }
    double* array = keep(rows);
    node->*role = array;
    for (std::int32_t i = 0; i < node->child_count; ++i) {
      gx::TreeNode* child = node->children[i];
      if (child->is_leaf != 0) child->*role = array + static_cast<std::size_t>(i) * cells;
    }
    return rows;
  }
  // A leaf predicts the first level of its largest count, or its mean.
  static void predict(gx::TreeNode* leaf, const std::vector<double>& sums) {
    if (leaf->tree->target_kind == gx::TARGET_KIND_INTERVAL) {
      leaf->predicted_mean = sums[0] > 0.0 ? sums[1] / sums[0] : 0.0;
      return;
    }
    leaf->predicted_level = static_cast<std::int32_t>(
        std::max_element(sums.begin(), sums.end()) - sums.begin());
  }
  double* keep(const std::vector<double>& values) {
    arrays_.push_back(values);
    if (arrays_.back().empty()) arrays_.back().push_back(0.0);
    return arrays_.back().data();
  }
  std::deque<std::vector<double>> arrays_;
};

inline bool is_missing_value(double v) { return gx::is_missing(v); }

}  // namespace tables_test
