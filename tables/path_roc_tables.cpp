// The path table (id 15: per node the nodes of its path from the root, each
// with its condition, weights and per-level values) and the ROC table (id
// 20: the points of the first tree's ROC curves per data role).
#include <algorithm>

#include "codegen/condition.h"
#include "data/model.h"
#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "frame/util/zdeque.h"
#include "tables/level_names.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"
#include "codegen/variable_text.h"
#include "tables/tree_tables.h"
#include "tree/impurity.h"
#include "tree/metrics.h"
#include "tree/roc.h"

namespace gx {
namespace {

// The columns before P_FIRST_LEVEL are the same for each model. P_FIRST_LEVEL is both their count
// and the index where the columns that depend on the target's levels begin, so a new fixed column
// belongs before it and needs its entry in the fixed array of describe at the same place.
enum PathColumn : std::int32_t {
  P_ID,
  P_STRING_ID,
  P_PATH,
  P_TREE_NUM,
  P_CRITERION,
  P_CONTROL,
  P_WEIGHT,
  P_FIRST_LEVEL,
};

constexpr GxStatus kRootPathText = 0x867fda3bu;
constexpr GxStatus kIntervalValueLabel = 0x867fda3au;
// Counted in char16_t units. describe doubles it, since column widths are given in bytes: 64 units
// make a width of 128.
constexpr std::int64_t kPathUnits = 64;
constexpr std::int64_t kStringIdUnits = 5;
constexpr std::int32_t kPathNumberWidth = 6;
// A node weight below this is treated as no weight, so share gives a missing value instead of
// dividing by it.
constexpr double kSmallestWeight = 1e-16;

// An empty deque has no case of its own and falls to the default, so a caller for whom empty is a
// normal end must test for it first, as run does.
GxStatus stack_status(ZDequeStatus s) {
  switch (s) {
    case ZDEQUE_OK: return GX_OK;
    case ZDEQUE_NO_MEMORY: return ST_PATH_STACK_MEMORY;
    case ZDEQUE_WRONG_KIND: return ST_PATH_STACK_KIND;
    case ZDEQUE_BUFFER_SHORT: return ST_PATH_ITEM_SIZE;
    default: return ST_NO_PATH_STACK;
  }
}


}  // namespace

// The state handed through the void pointer of write_path_rows. One context serves one tree:
// first_path starts true for each, and status carries the real error, because the row function
// itself returns only 0 or 1. The stack is borrowed from PathTable, which destroys it.
struct PathRowContext {
  const TableCall* call;
  TableLayout* layout;
  std::int32_t levels;  // L
  bool interval;
  bool validation;  // V
  std::int32_t tree;  // position in the selection
  ZDequeOps* stack;
  bool first_path;
  GxStatus status;
};

namespace {

class PathRows {
 public:
  explicit PathRows(PathRowContext& c)
      : c_(c), call_(*c.call), layout_(*c.layout), cells_(call_.first().cells) {}

  // Column of level k's training ("T"), selected mark and validation value.
  std::int32_t training_column(std::int32_t k) const {
    // For a class target with 3 levels the training values take columns 7, 9 and 11, the selected
    // marks 8, 10 and 12, the validation weight 13 and the validation values 14 to 16. An interval
    // target has one training column, 7, whatever k is, and no marks, so the validation weight
    // moves to 8. describe uses the same functions, which keeps headings and cells in step.
    return P_FIRST_LEVEL + (c_.interval ? 0 : 2 * k);
  }
  std::int32_t selected_column(std::int32_t k) const { return P_FIRST_LEVEL + 2 * k + 1; }
  std::int32_t valid_weight_column() const {
    return P_FIRST_LEVEL + (c_.interval ? 1 : 2 * c_.levels);
  }
  std::int32_t validation_column(std::int32_t k) const { return valid_weight_column() + 1 + k; }

  // Writes the rows of the path that ends at p. The node is pushed first and its ancestors after
  // it, so popping yields the root first and p last. Returns 0 to go on with the next node, or 1
  // to stop, with the reason in the context's status.
  std::int32_t run(TreeNode* p) {
    const std::int32_t mode = call_.context->path_mode;
    // An inner node is passed over without clearing first_path, so the first leaf still counts as
    // the first path.
    if (mode == PATH_LEAVES && p->is_leaf == 0) return 0;
    ZDequeOps* stack = c_.stack;
    if (stack == nullptr || stack->state == nullptr) return fail(ST_NO_PATH_STACK);
    // One stack serves all nodes of the tree, so what a stopped or earlier path left behind must
    // go first.
    stack->clear(stack);
    ZDequeStatus pushed = stack->push_pointer(stack, p);
    if (mode != PATH_NODE_ALONE) {
      for (TreeNode* a = p->parent; a != nullptr && pushed == ZDEQUE_OK; a = a->parent) {
        pushed = stack->push_pointer(stack, a);
      }
    }
    if (pushed != ZDEQUE_OK) return fail(stack_status(pushed));
    GxStatus condition = GX_OK;
    std::uint8_t cut = 0;
    for (;;) {
      ZDequeStatus popped = ZDEQUE_OK;
      auto* r = static_cast<TreeNode*>(stack->pop_front_pointer(stack, &popped));
      // Empty is the regular end of the path and is tested before the other statuses, which stop
      // the table.
      if (popped == ZDEQUE_EMPTY) break;
      if (popped != ZDEQUE_OK || r == nullptr) return fail(stack_status(popped));
      // cut and condition are set afresh for each row, so after the loop they describe the last
      // row, the one of p itself. A failed condition on an ancestor's row is thereby passed over.
      cut = 0;
      condition = write_row(p, r, &cut);
      if (c_.status != GX_OK) return 1;
    }
    c_.first_path = false;
    // The end node's own condition failing for another reason than its
    // length ends the node.
    if (p->parent != nullptr && condition != GX_OK && cut == 0) return fail(condition);
    return 0;
  }

 private:
  // Only for use as a return value: the 1 stops the walk, and write_tree then reads the status
  // from the context.
  std::int32_t fail(GxStatus s) {
    c_.status = s;
    return 1;
  }

  // Builds the text of the step that leads into r: the parent's split variable, a blank, then the
  // condition of r's branch. All three parts share position, which moves on with each append, and
  // units bounds them to the smaller of the cell and kPathUnits.
  GxStatus write_path(const TreeNode* r, std::uint8_t* cut) {
    char16_t* cell = layout_.text_cell(P_PATH);
    const std::int64_t units = std::min(layout_.cell_units(P_PATH), kPathUnits);
    std::int64_t position = 0;
    // The root has no split above it, so its cell holds a fixed message and no condition can fail.
    if (r->parent == nullptr) {
      append_message_text(call_.context->locale_context, kRootPathText, cell, &position, units,
                          nullptr);
      return GX_OK;
    }
    append_text(variable_name(call_.input(r->parent->split_input)).data(),
                static_cast<std::int64_t>(variable_name(call_.input(r->parent->split_input)).size()),
                cell, &position, units, cut);
    // A name that ends exactly at the cell's end leaves no room for the blank, which is then not
    // tried.
    if (position < units) append_text(u" ", 1, cell, &position, units, cut);
    GxStatus status = GX_OK;
    // After a name that was cut there is nothing left to fill, so the condition is not asked for
    // and the status stays GX_OK.
    if (*cut == 0) {
      ConditionRequest request;
      request.style = CONDITION_TABLE;
      request.table_id = TABLE_PATHS;
      request.inputs = call_.inputs;
      request.transcoder = call_.context->transcoder;
      request.buffer = cell;
      request.position = &position;
      request.capacity = units;
      request.truncated = cut;
      request.number_width = kPathNumberWidth;
      status = write_path_condition(r->parent, r->child_index, request);
    }
    // position is the end of the text written, so the dots replace its last units and do not
    // lengthen it.
    if (*cut != 0) mark_cut(cell, position);
    return status;
  }

  // p names the path and r is the step on it: the id columns repeat p's number on each row of the
  // path, while the text, weights and values belong to r. Two results leave separately: a failed
  // sink write goes to the context's status, and the return value is the status of the condition
  // text.
  GxStatus write_row(const TreeNode* p, const TreeNode* r, std::uint8_t* cut) {
    layout_.clear_row();
    layout_.put_number(P_ID, p->node_number);
    std::int64_t id_length = 0;
    append_base62_id(p->node_number, layout_.text_cell(P_STRING_ID), &id_length, kStringIdUnits,
                     call_.context->transcoder);
    const GxStatus condition = write_path(r, cut);
    layout_.put_number(P_TREE_NUM, c_.tree);
    layout_.put_text(P_CRITERION, call_.criterion(c_.tree));
    // Marks the root's row of each path after the first, which shows where a new path begins. The
    // first path of a tree stays without the mark.
    if (r->parent == nullptr && !c_.first_path) layout_.put_text(P_CONTROL, u"1");
    const std::int32_t rows = node_row_count(r);
    const double w = node_rows_weight(r, r->train_sums, cells_, c_.interval);
    const double v = node_rows_weight(r, r->valid_sums, cells_, c_.interval);
    layout_.put_number(P_WEIGHT, w);
    if (c_.validation) layout_.put_number(valid_weight_column(), v);
    if (c_.interval) {
      // A leaf carries its prediction; for an inner node the mean is worked out from the training
      // sums.
      double t = r->predicted_mean;
      if (r->is_leaf == 0) t = node_mean_variance(r->train_sums, rows, cells_, nullptr, nullptr, kMissing, 1);
      layout_.put_number(training_column(0), t);
      if (c_.validation) {
        double sum = 0.0;
        double weight = 0.0;
        // Each row of sums holds a weight in cell 0 and a weighted sum in cell 1. Rows (2, 10) and
        // (3, 5) give 15 / 5 = 3. Without validation sums the loop does not run and the cell is
        // missing.
        for (std::int32_t i = 0; r->valid_sums != nullptr && i < rows; ++i) {
          weight += r->valid_sums[static_cast<std::int64_t>(i) * cells_];
          sum += r->valid_sums[static_cast<std::int64_t>(i) * cells_ + 1];
        }
        layout_.put_number(validation_column(0),
                           r->valid_sums != nullptr && weight > 0.0 ? sum / weight : kMissing);
      }
    } else {
      // As with the mean, a leaf has its level stored and an inner node gets it from the training
      // sums.
      const std::int32_t predicted =
          r->is_leaf != 0 ? r->predicted_level
                          : predicted_class(r->train_sums, rows, cells_, nullptr, nullptr, -1);
      for (std::int32_t k = 0; k < c_.levels; ++k) {
        layout_.put_number(training_column(k), share(r, r->train_sums, w, k));
        // The star stands only in the row of the path's end node, at its predicted level; the
        // ancestors' rows carry none.
        if (r == p && k == predicted) layout_.text_cell(selected_column(k))[0] = u'*';
        if (c_.validation) layout_.put_number(validation_column(k), share(r, r->valid_sums, v, k));
      }
    }
    if (const GxStatus s = layout_.write_row(call_.sink, TABLE_PATHS); s != GX_OK) c_.status = s;
    return condition;
  }

  // The part of the node's weight that falls on level k: the level's cell is summed over the
  // node's rows and divided by weight. Cells 3 and 5 with a weight of 20 give 0.4. Null sums and a
  // missing or tiny weight give a missing value, not 0.
  double share(const TreeNode* r, const double* sums, double weight, std::int32_t k) const {
    if (sums == nullptr || is_missing(weight) || weight < kSmallestWeight) return kMissing;
    double sum = 0.0;
    for (std::int32_t i = 0; i < node_row_count(r); ++i) {
      sum += sums[static_cast<std::int64_t>(i) * cells_ + k];
    }
    return sum / weight;
  }

  PathRowContext& c_;
  const TableCall& call_;
  TableLayout& layout_;
  std::int32_t cells_;
};

}  // namespace

// data must be a PathRowContext whose stack is set. A result other than 0 means stop, and the
// context's status then says why.
std::int32_t write_path_rows(TreeNode* node, void* data) {
  PathRows rows(*static_cast<PathRowContext*>(data));
  return rows.run(node);
}

namespace {

// Describes the columns once, then walks each tree with its own stack and queue while a single
// layout serves all rows. The pool is shared with the layout and is not owned here.
class PathTable {
 public:
  explicit PathTable(const TableCall& call)
      : call_(call),
        pool_(call.pool()),
        layout_(pool_),
        levels_(call.level_count()),
        interval_(call.interval_target()),
        validation_(call.first_root()->valid_sums != nullptr) {}
  ~PathTable() {
    pool_release(pool_, column_ids_);
    if (stack_ != nullptr) zdeque_destroy(&stack_);
    if (queue_ != nullptr) zdeque_destroy(&queue_);
  }

  // With PATH_NONE the sink is neither defined nor closed. Otherwise define must precede the rows,
  // and close is reached only when each tree succeeded; after an error the table is left open for
  // the caller to close.
  GxStatus run() {
    if (call_.context->path_mode == PATH_NONE) return GX_OK;
    if (const GxStatus s = describe(); s != GX_OK) return s;
    if (const GxStatus s = layout_.define(call_.sink, TABLE_PATHS, column_ids_); s != GX_OK) {
      return s;
    }
    for (std::size_t t = 0; t < call_.trees.size(); ++t) {
      if (const GxStatus s = write_tree(static_cast<std::int32_t>(t)); s != GX_OK) return s;
    }
    return call_.sink->close(TABLE_PATHS, call_.sink->close_context);
  }

 private:
  // Visits the nodes from the root down through a queue, so a node's rows come before those of its
  // children. Both deques are destroyed before the return, whether or not the walk succeeded.
  GxStatus write_tree(std::int32_t t) {
    PathRowContext context{&call_, &layout_, levels_, interval_, validation_, t,
                           nullptr, true, GX_OK};
    stack_ = zdeque_create_stack(nullptr);
    if (stack_ == nullptr) return GX_OUT_OF_MEMORY;
    context.stack = stack_;
    queue_ = zdeque_create_queue(nullptr);
    GxStatus status = queue_ == nullptr ? GX_OUT_OF_MEMORY : GX_OK;
    if (status == GX_OK && queue_->push_pointer(queue_, call_.trees[static_cast<std::size_t>(t)]->tree->root) != ZDEQUE_OK) {
      status = GX_OUT_OF_MEMORY;
    }
    while (status == GX_OK) {
      ZDequeStatus popped = ZDEQUE_OK;
      auto* node = static_cast<TreeNode*>(queue_->pop_back_pointer(queue_, &popped));
      if (popped == ZDEQUE_EMPTY) break;
      // An unexpected queue status is reported as lack of memory, the same as a failed push.
      if (popped != ZDEQUE_OK || node == nullptr) {
        status = GX_OUT_OF_MEMORY;
        break;
      }
      if (write_path_rows(node, &context) != 0) {
        status = context.status;
        break;
      }
      // Children are queued only for inner nodes, and empty child slots are skipped because a null
      // popped above would end the table with an error.
      for (std::int32_t i = 0; node->is_leaf == 0 && i < node->child_count; ++i) {
        if (node->children[i] != nullptr &&
            queue_->push_pointer(queue_, node->children[i]) != ZDEQUE_OK) {
          status = GX_OUT_OF_MEMORY;
          break;
        }
      }
    }
    zdeque_destroy(&stack_);
    if (queue_ != nullptr) zdeque_destroy(&queue_);
    return status;
  }

  // Sets name, id and label of one level column. With a label id the message becomes the label;
  // with 0 the label is the level's own text, except for a selected mark, which gets none.
  GxStatus name_level(std::int32_t k, std::int32_t column, std::int32_t prefix, GxStatus label,
                      std::int32_t id) {
    const TableContext& c = *call_.context;
    char16_t name[kColumnNameUnits];
    std::int64_t length = 0;
    append_level_column_name(call_.target, call_.variable_level(k), prefix, interval_ ? 1 : 0,
                             c.transcoder, name, &length, kColumnNameUnits, nullptr,
                             c.first_level_kept);
    layout_.append_name(column, {name, static_cast<std::size_t>(length)});
    // The name depends on the level's text, so a fixed list can't hold it. The id is shared by all
    // columns of one family, which lets a keep list such as kPathKeep pick them.
    column_ids_[column] = id;
    if (label != 0) {
      const GxStatus s = layout_.append_label_message(column, c.locale_context, label);
      return text_ok(s) ? GX_OK : s;
    }
    if (prefix == LEVEL_PREFIX_SELECTED) return GX_OK;
    char16_t text[kColumnLabelUnits];
    length = 0;
    append_level_text_escaped(call_.target, call_.variable_level(k), c.transcoder, text, &length,
                              kColumnLabelUnits, nullptr, 0);
    layout_.append_label(column, {text, static_cast<std::size_t>(length)});
    return GX_OK;
  }

  GxStatus describe() {
    // Only the column arithmetic of PathRows is used here, so the null stack and tree 0 are never
    // read.
    PathRowContext shape{&call_, &layout_, levels_, interval_, validation_, 0, nullptr, true, GX_OK};
    PathRows columns(shape);
    const std::int32_t training = interval_ ? 1 : 2 * levels_;
    // A class target with 3 levels and validation data gives 7 + 6 + 4 = 17 columns; without
    // validation data, 13.
    const std::int32_t count = P_FIRST_LEVEL + training + (validation_ ? 1 + levels_ : 0);
    if (const GxStatus s = layout_.reserve(count); s != GX_OK) return s;
    // Zero-filled, so the fixed columns and the validation weight keep id 0 and can be selected
    // only by name.
    if ((column_ids_ = pool_array<std::int32_t>(pool_, count)) == nullptr) return GX_OUT_OF_MEMORY;
    const struct {
      std::u16string_view name;
      GxStatus label;
      std::int64_t width;  // 0: a number
    } fixed[P_FIRST_LEVEL] = {
        {u"ID", 0x867fda35u, 0},
        {u"StringID", 0x867fda39u, 2 * kStringIdUnits},
        {u"Path", 0x867fda36u, 2 * kPathUnits},
        {u"TreeNum", 0x867fd9fcu, 0},
        {u"Criterion", 0x867fd9fdu, 2 * static_cast<std::int64_t>(call_.context->criterion_width)},
        {u"Control", 0, 2},
        {u"Weight", 0x867fdb37u, 0},
    };
    void* locale = call_.context->locale_context;
    for (std::int32_t k = 0; k < P_FIRST_LEVEL; ++k) {
      const GxStatus s =
          describe_column(layout_, k, fixed[k].name, fixed[k].label, fixed[k].width, locale);
      if (s != GX_OK) return s;
    }
    for (std::int32_t k = 0; k < levels_; ++k) {
      const std::int32_t t = columns.training_column(k);
      layout_.set_number_column(t);
      GxStatus s = name_level(k, t, LEVEL_PREFIX_TARGET, interval_ ? kIntervalValueLabel : 0,
                              interval_ ? 1 : 2);
      if (s == GX_OK && !interval_) {
        layout_.set_text_column(columns.selected_column(k), 8);
        s = name_level(k, columns.selected_column(k), LEVEL_PREFIX_SELECTED, 0, 3);
      }
      if (s != GX_OK) return s;
    }
    if (validation_) {
      const std::int32_t w = columns.valid_weight_column();
      layout_.set_number_column(w);
      if (const GxStatus s = name_column(layout_, w, u"VWeight", 0x867fdb38u, locale); s != GX_OK) {
        return s;
      }
      for (std::int32_t k = 0; k < levels_; ++k) {
        const std::int32_t v = columns.validation_column(k);
        layout_.set_number_column(v);
        const GxStatus s = name_level(k, v, LEVEL_PREFIX_VALIDATION,
                                      interval_ ? kIntervalValueLabel : 0, interval_ ? 4 : 5);
        if (s != GX_OK) return s;
      }
    }
    return layout_.finish();
  }

  const TableCall& call_;
  MemoryPool* pool_;
  TableLayout layout_;
  std::int32_t levels_;
  bool interval_;
  bool validation_;
  std::int32_t* column_ids_ = nullptr;
  ZDequeOps* stack_ = nullptr;
  ZDequeOps* queue_ = nullptr;
};

// ---- ROC ----

class RocColumns {
 public:
  // Holds the curve arrays that compute_roc_curves hands out and gives them back with the tree
  // they came from, so each early return of write_roc_table releases them.
  explicit RocColumns(const TreeNode* tree) : tree_(tree) {}
  ~RocColumns() {
    if (columns != nullptr) release_roc_columns(tree_, columns);
  }
  double** columns = nullptr;

 private:
  const TreeNode* tree_;
};

}  // namespace

GxStatus write_path_table(const TableCall& call) {
  PathTable table(call);
  return table.run();
}

// The first tree alone is shown. The curves are computed before the layout exists because their
// number n decides the columns; points.columns is indexed by column, then by point.
GxStatus write_roc_table(const TableCall& call) {
  if (call.interval_target()) return GX_ROC_NEEDS_CLASS;
  TreeNode* root = call.first_root();
  RocColumns points(root);
  std::int32_t n = 0;
  std::int32_t count = 0;
  double auc[3] = {};
  if (const GxStatus s =
          compute_roc_curves(root, &points.columns, &n, &count, &auc[0], &auc[1], &auc[2]);
      s != GX_OK) {
    return s;
  }
  // specs has six entries, and a larger n would read past its end.
  if (n > 6) return ST_TOO_MANY_ROC_COLUMNS;
  // The second area is missing when there is no validation curve. The third and fourth columns
  // then carry the _E names, which otherwise belong to the fifth and sixth.
  const bool validation = !is_missing(auc[1]);
  const struct {
    std::u16string_view name;
    GxStatus label;
  } specs[6] = {
      {u"Specificity", 0x867fda5bu},
      {u"Sensitivity", 0x867fda58u},
      {validation ? u"Specificity_V" : u"Specificity_E", validation ? 0x867fda5cu : 0x867fda5du},
      {validation ? u"Sensitivity_V" : u"Sensitivity_E", validation ? 0x867fda59u : 0x867fda5au},
      {u"Specificity_E", 0x867fda5du},
      {u"Sensitivity_E", 0x867fda5au},
  };
  TableLayout layout(call.pool());
  if (const GxStatus s = layout.reserve(n); s != GX_OK) return s;
  for (std::int32_t k = 0; k < n; ++k) {
    const GxStatus s =
        describe_column(layout, k, specs[k].name, specs[k].label, 0, call.context->locale_context);
    if (s != GX_OK) return s;
  }
  if (const GxStatus s = layout.finish(); s != GX_OK) return s;
  if (const GxStatus s = layout.define(call.sink, TABLE_ROC); s != GX_OK) return s;
  // With a count of 0 the table is still defined and closed, just without rows.
  for (std::int32_t b = 0; b < count; ++b) {
    layout.clear_row();
    for (std::int32_t k = 0; k < n; ++k) layout.put_number(k, points.columns[k][b]);
    if (const GxStatus s = layout.write_row(call.sink, TABLE_ROC); s != GX_OK) return s;
  }
  return call.sink->close(TABLE_ROC, call.sink->close_context);
}

}  // namespace gx
