/*
 * Scores each input of a tree by walking its split nodes and adding amounts into the caller's
 * vector. The kind picks the amount: one per split, one per surrogate rule, or the drop in squared
 * error from a node to its children. For the error kinds the children's rows of sums serve twice,
 * added up to stand for the node before the split and taken row by row for the split result. An
 * ImportancePass carries the kind, the output span and the tree's table shape through the walk's
 * untyped data pointer. The output is zeroed before the walk, and the square root is taken only
 * after it, once the gains are summed.
 */
#include "tree/importance.h"

#include <algorithm>
#include <cmath>

#include "frame/util/missing.h"
#include "tree/impurity.h"
#include "tree/walk.h"

namespace gx {
namespace {

struct ImportancePass {
  ImportanceKind kind;
  std::span<double> out;
  std::int32_t cells;
  std::int32_t target_kind;
};

// Drops the amount when the input is negative or past the end of the vector, so callers need not
// check indexes.
void add_to(std::span<double> out, std::int32_t input, double amount) {
  if (input >= 0 && static_cast<std::size_t>(input) < out.size()) {
    out[static_cast<std::size_t>(input)] += amount;
  }
}

double column_total(const double* rows, std::int32_t count, std::int32_t cells, std::int32_t j) {
  double sum = 0.0;
  for (std::int32_t r = 0; r < count; ++r) {
    sum += rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(cells) +
                static_cast<std::size_t>(j)];
  }
  return sum;
}

// The node's squared error before the split, on Q's rows with the
// proportions of P's: R times (sum a^2 / A^2 + 1 - 2 sum a r / (A R)).
double class_node_error(const double* p, const double* q, std::int32_t rows,
                        std::int32_t cells) {
  double a_total = 0.0;
  double r_total = 0.0;
  double a_squares = 0.0;
  double cross = 0.0;
  for (std::int32_t j = 0; j < cells; ++j) {
    const double a = column_total(p, rows, cells, j);
    const double r = column_total(q, rows, cells, j);
    a_total += a;
    r_total += r;
    a_squares += a * a;
    cross += a * r;
  }
  if (!(a_total > 0.0 && r_total > 0.0)) {
    return 0.0;
  }
  // With P totals {3, 1} and Q totals {2, 2}: 4 * (10/16 + 1 - 2*8/16) = 2.5.
  return r_total *
         (a_squares / (a_total * a_total) + 1.0 - 2.0 * cross / (a_total * r_total));
}

// The same for moment rows: Q's squared error about P's mean (validation) or
// about its own mean (training, where P and Q are the same rows).
double interval_node_error(const double* p, const double* q, std::int32_t rows,
                           std::int32_t cells, bool validation) {
  const double w = column_total(q, rows, cells, 0);
  const double s1 = column_total(q, rows, cells, 1);
  const double s2 = column_total(q, rows, cells, 2);
  if (!(w > 0.0)) {
    return kMissing;
  }
  // Stays missing in training, and in validation when P has no weight; the error is then taken
  // about Q's own mean.
  double m = kMissing;
  if (validation) {
    const double pw = column_total(p, rows, cells, 0);
    if (pw > 0.0) {
      m = column_total(p, rows, cells, 1) / pw;
    }
  }
  const double c = s1 / w;
  if (is_missing(m)) {
    return w * (s2 / w - c * c);
  }
  // Expands the sum of w(x - m)^2, so the moments suffice: values 2 and 4 with m = 5 give 2 * (25
  // + 10 - 30) = 10.
  return w * (m * m + s2 / w - 2.0 * m * c);
}

// The children's summed error: every child row's RSS with weight 1.
double children_error(const double* p, const double* q, std::int32_t rows, std::int32_t cells,
                      const TreeNode* node, bool interval) {
  // A single weight of 1 is reused for every row, replacing the default share of row weight over
  // total, which would give an average instead of a sum.
  const double one = 1.0;
  double total = 0.0;
  return sum_rows_metric(p, q, cells, rows, &total, 0.0, interval ? nullptr : &leaf_class_rss,
                         interval ? &leaf_interval_rss : nullptr, nullptr, nullptr, 0, &one, 1,
                         node->event_level, interval ? 1 : 0, nullptr);
}

void add_gain(const ImportancePass& pass, const TreeNode* node) {
  const bool validation = pass.kind == IMPORTANCE_VALIDATION;
  const double* p = node->train_sums;
  const double* q = validation ? node->valid_sums : p;
  const std::int32_t rows = node->child_count;
  const bool interval = pass.target_kind == TARGET_KIND_INTERVAL;
  // Interval rows need three cells because the moments are read from columns 0 to 2.
  if (p == nullptr || q == nullptr || rows < 1 || pass.cells < (interval ? 3 : 1)) {
    return;
  }
  const double f = children_error(p, q, rows, pass.cells, node, interval);
  const double e = interval ? interval_node_error(p, q, rows, pass.cells, validation)
                            : class_node_error(p, q, rows, pass.cells);
  if (is_missing(f) || is_missing(e)) {
    return;
  }
  const double gain = e - f;
  // Validation rows can fit the children's training predictions worse than the node's, so a gain
  // may be negative; such splits add nothing. The negated test also rejects NaN.
  if (!(gain > 0.0)) {
    return;
  }
  add_to(pass.out, node->split_input, gain);
  for (std::int32_t i = 0; i < node->surrogate_count && node->surrogates != nullptr; ++i) {
    // A gain of 8 with agreement 0.75 credits 6 to the surrogate's input, on top of the full 8 for
    // the split input.
    add_to(pass.out, node->surrogates[i].input, gain * node->surrogates[i].agreement);
  }
}

std::int32_t importance_visitor(TreeNode* node, void* data) {
  const auto& pass = *static_cast<const ImportancePass*>(data);
  switch (pass.kind) {
    case IMPORTANCE_TRAINING:
    case IMPORTANCE_VALIDATION:
      add_gain(pass, node);
      break;
    case IMPORTANCE_SURROGATE_COUNT:
      // Counts rules, not nodes: two surrogates on the same input in one node add 2.
      for (std::int32_t i = 0; i < node->surrogate_count && node->surrogates != nullptr; ++i) {
        add_to(pass.out, node->surrogates[i].input, 1.0);
      }
      break;
    default:
      add_to(pass.out, node->split_input, 1.0);
      break;
  }
  return 0;
}

}  // namespace

void tree_importance(const TreeNode* node, ImportanceKind kind, std::span<double> out) {
  // Comes before the early return so that a null node or a missing tree or root still leaves
  // zeros.
  std::fill(out.begin(), out.end(), 0.0);
  if (out.empty() || node == nullptr || node->tree == nullptr || node->tree->root == nullptr) {
    return;
  }
  const ImportancePass pass{kind, out, node->tree->cells, node->tree->target_kind};
  for_each_split_node(const_cast<TreeNode*>(node), const_cast<ImportancePass*>(&pass),
                      importance_visitor);
  if (kind == IMPORTANCE_TRAINING || kind == IMPORTANCE_VALIDATION) {
    for (double& v : out) {
      if (v > 0.0) {
        // Roots the sum, not each gain: gains of 9 and 16 give 5, not 7.
        v = std::sqrt(v);
      }
    }
  }
}

}  // namespace gx
