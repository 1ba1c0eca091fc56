// The node table: one row per node of every tree written, in pre-order,
// with the node's place, split, weights, prediction and the target's
// distribution per level, for training and (when the model has any)
// validation rows. Short upper-case names (ids 0 and 7, and every id no
// other writer claims) or long names with level text columns and legend
// rows (id 11).
#include <algorithm>
#include <cstring>

#include "codegen/condition.h"
#include "frame/util/sort.h"
#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "tables/level_names.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"
#include "tables/tree_tables.h"
#include "tree/impurity.h"
#include "tree/metrics.h"

namespace gx {
namespace {

// Turns grown trees into one wide table, with fixed columns first and then one group of columns
// per target level. A NodeTable object first describes and defines the columns, then writes legend
// rows if the long form has a class target, and then walks each tree and emits a row per node.
// Each row first fills a shared array of level values, which the per-level columns, the
// description text and the long table's level texts then read, so that order must hold. The
// enumerators are column positions and must stay in step with the specification array that is
// indexed by them.
enum FixedColumn : std::int32_t {
  C_DEPTH,
  C_WEIGHT,
  C_NODE_ID,
  C_SPLIT_VAR,
  C_SPLIT,
  C_SPLIT_DESCR,
  C_PARENT,
  C_PRED_VALUE,
  C_TREE_NUM,
  C_CRITERION,
  C_LINK_WIDTH,
  C_LEAF_ID,
  C_IN_SPLIT_VAR,
  C_P_PRED,
  C_STR_ID,
  C_IN_SPLIT_VARIABLE,
  C_COUNT_VAL,
  C_COUNT_NAME,
  C_SPACER,
  C_MAP_ID,
  C_MAP_VALUE,
  C_STR_ID_NAME,
  C_PRED_FRAC,
  C_PRED_MAP,
  C_VALID_WT,  // the three validation columns, only with validation sums
  C_PR_V,
  C_P_PR_V,
};
// Equals C_VALID_WT, the first validation column. Without validation sums, index 24 is the first
// level group instead, so each write to a validation column must be guarded.
constexpr std::int32_t kFixedColumns = 24;

// A column of the prediction's type: a level text (class) or a number.
constexpr std::int64_t kPredictionWidth = -1;
// Zero and -1 are markers, told apart from real widths because those are positive byte counts.
constexpr std::int64_t kNumber = 0;

// One fixed column in both spellings; the table id selects the long or the short name and label.
struct FixedSpec {
  std::u16string_view long_name;
  std::u16string_view short_name;
  std::int64_t width;  // bytes of a text column; kNumber, or kPredictionWidth
  GxStatus long_label;
  GxStatus short_label;
};

// Entry k describes column k, so a column added to the enum needs its entry at the same place
// here. The last three entries are read only when the model has validation sums.
constexpr FixedSpec kFixed[kFixedColumns + 3] = {
    {u"Depth", u"DEPTH", kNumber, 0x867fd9f4u, 0x867fdaf3u},
    {u"Weight", u"N", kNumber, 0x867fd9f5u, 0x867fdaf4u},
    {u"NodeID", u"ID", kNumber, 0x867fd9f6u, 0x867fdaf5u},
    {u"SplitVar", u"SPLITVAR", 64, 0x867fd9f7u, 0x867fdaf7u},
    {u"Split", u"DECISION", 2048, 0x867fd9f8u, 0x867fdaf8u},
    {u"SplitDescr", u"ALLTEXT", 1024, 0x867fd9f9u, 0x867fdaf9u},
    {u"ParentID", u"PARENT", kNumber, 0x867fd9fau, 0x867fdafau},
    {u"PredValue", u"PREDICTEDVALUE", kPredictionWidth, 0x867fd9fbu, 0x867fdafbu},
    {u"TreeNum", u"TREENUM", kNumber, 0x867fd9fcu, 0x867fdafcu},
    {u"Criterion", u"CRITERION", 64, 0x867fd9fdu, 0x867fdafdu},
    {u"LinkWidth", u"LINKWIDTH", kNumber, 0x867fd9feu, 0x867fdafeu},
    {u"LeafID", u"LEAF", kNumber, 0x867fda1cu, MSG_LEAF_LABEL},
    {u"IncomingSplitVar", u"INSPLITVAR", 64, 0x867fda2cu, 0x867fdb2bu},
    {u"P_PRED", u"P_PRED", kNumber, 0x867fda31u, 0x867fdb30u},
    {u"STR_ID", u"STR_ID", 10, 0x867fda32u, 0x867fdb31u},
    {u"InSplitVariable", u"InSplitVariable", 64, 0x867fda65u, 0x867fda65u},
    {u"TVCount_Val", u"TVCount_Val", 32, 0x867fda5fu, 0x867fda5fu},
    {u"TVCount_Name", u"TVCount_Name", 32, 0x867fda60u, 0x867fda60u},
    {u"SpacerBlank", u"SpacerBlank", 2, 0x867fda66u, 0x867fda66u},
    {u"MapID", u"MapID", 140, 0x867fda67u, 0x867fda67u},
    {u"MapValue", u"MapValue", 130, 0x867fda68u, 0x867fda68u},
    {u"StrIDName", u"StrIDName", 16, 0x867fda69u, 0x867fda69u},
    {u"PredValueFrac", u"PredValueFrac", 70, 0x867fda6bu, 0x867fda6bu},
    {u"PredValueMap", u"PredValueMap", 20, 0x867fda6au, 0x867fda6au},
    {u"ValidWt", u"Nvalid", kNumber, 0x867fda1eu, 0x867fdb1du},
    {u"PR_V", u"PR_V", kPredictionWidth, 0x867fda33u, 0x867fdb32u},
    {u"P_PR_V", u"P_PR_V", kNumber, 0x867fda34u, 0x867fdb33u},
};

constexpr GxStatus kCountName = 0x867fda63u;
constexpr GxStatus kStrIdName = 0x867fda6cu;
constexpr GxStatus kLevelNumberLabel = 0x867fda61u;
constexpr GxStatus kLevelTextLabel = 0x867fda62u;
constexpr GxStatus kIntervalLevelName = 0x867fda64u;

// Bytes, so a class prediction has room for 40 units.
constexpr std::int64_t kClassPredictionBytes = 80;
constexpr std::int64_t kLevelNumberBytes = 64;
constexpr std::int64_t kLevelTextBytes = 70;
// Must stay half of kLevelTextBytes: whole entries of 35 units are copied into cells of 70 bytes.
constexpr std::int64_t kLevelTextUnits = 35;  // one entry of the level-text area
// Matches the 2048 bytes of the Split column.
constexpr std::int64_t kConditionUnits = 1024;
// Matches the 10 bytes of the STR_ID column.
constexpr std::int64_t kStrIdUnits = 5;

// One level of a node row in the long table, sorted by its training value.
struct LevelEntrySlot {
  // The training value, or missing when the node has no training sums.
  double value;
  // The model level before sorting, which is how the predicted level is still recognised once the
  // slots have moved.
  std::int32_t level;
  std::int32_t reserved;
  std::int64_t text_length;
  // Points into the level-text area, so sorting moves the slots but not the texts.
  const char16_t* text;
};

// Holds the state of one table while it is written. It keeps references to the call and its
// context, so both must outlive it.
class NodeTable {
 public:
  // Whether there are validation columns, and how many cells a sums row has, is read from the
  // first tree and then applied to all trees of the call. The layout is built from pool_, so pool_
  // must stay declared before layout_.
  explicit NodeTable(const TableCall& call)
      : call_(call),
        c_(*call.context),
        pool_(call.pool()),
        layout_(pool_),
        interval_(call.interval_target()),
        levels_(call.level_count()),
        validation_(call.first_root()->valid_sums != nullptr),
        long_(call.table_id == TABLE_NODES_LONG),
        cells_(call.first().cells) {}

  // Also runs after an early failure, when some buffers were never allocated. Their members are
  // then still null, which is why each needs its null initialiser.
  ~NodeTable() {
    pool_release(pool_, p_.names);
    pool_release(pool_, p_.name_lengths);
    pool_release(pool_, p_.labels);
    pool_release(pool_, p_.label_lengths);
    pool_release(pool_, v_.names);
    pool_release(pool_, v_.name_lengths);
    pool_release(pool_, v_.labels);
    pool_release(pool_, v_.label_lengths);
    pool_release(pool_, column_ids_);
    pool_release(pool_, values_);
    pool_release(pool_, level_texts_);
    pool_release(pool_, slots_);
  }

  // The first failing step ends the table, and the sink's close is then not called.
  GxStatus run() {
    if (const GxStatus s = describe(); s != GX_OK) return s;
    // The column ids are null for the short table, which has none.
    if (const GxStatus s = layout_.define(call_.sink, call_.table_id, column_ids_); s != GX_OK) {
      return s;
    }
    // An interval target has no levels to explain, so it gets no legend. The legend rows come
    // before the first node row.
    if (long_ && !interval_) {
      if (const GxStatus s = write_legend(); s != GX_OK) return s;
    }
    for (std::size_t t = 0; t < call_.trees.size(); ++t) {
      // The index is the tree's place in this call. It becomes the tree number, counted from 1,
      // and selects the criterion text.
      const GxStatus s = write_tree(call_.trees[t]->tree->root, static_cast<std::int32_t>(t));
      if (s != GX_OK) return s;
    }
    return call_.sink->close(call_.table_id, call_.sink->close_context);
  }

 private:
  // Members of a level group: training, validation (with V), then in the
  // long table the level number and the level text.
  std::int32_t group_size() const { return 1 + (validation_ ? 1 : 0) + (long_ ? 2 : 0); }
  // With validation in the long table a group has 4 columns, so group 1 starts at 24 + 3 + 4 = 31.
  // In the short table without validation a group is a single column and group 1 is column 25.
  std::int32_t group_start(std::int32_t k) const {
    return kFixedColumns + (validation_ ? 3 : 0) + k * group_size();
  }
  std::int32_t training_column(std::int32_t k) const { return group_start(k); }
  // Meaningful only with validation sums; without them this index belongs to another column.
  std::int32_t validation_column(std::int32_t k) const { return group_start(k) + 1; }
  // Exists only in the long table, as does the text column after it.
  std::int32_t level_number_column(std::int32_t k) const {
    return group_start(k) + (validation_ ? 2 : 1);
  }
  std::int32_t level_text_column(std::int32_t k) const { return level_number_column(k) + 1; }
  void* locale() const { return c_.locale_context; }

  // Each level owns a fixed stretch of the name and label areas, so entry k starts at k times the
  // capacity. If one allocation fails, the others stay in the struct for the destructor to
  // release.
  GxStatus allocate_names(LevelNameBuffers& b) {
    b.names = pool_array<char16_t>(pool_, levels_ * kColumnNameUnits, false);
    b.name_lengths = pool_array<std::int32_t>(pool_, levels_);
    b.labels = pool_array<char16_t>(pool_, levels_ * kColumnLabelUnits, false);
    b.label_lengths = pool_array<std::int32_t>(pool_, levels_);
    const bool ok = b.names != nullptr && b.name_lengths != nullptr && b.labels != nullptr &&
                    b.label_lengths != nullptr;
    return ok ? GX_OK : GX_OUT_OF_MEMORY;
  }

  GxStatus describe() {
    // The start of the group after the last one is the total column count: 3 levels in the long
    // table with validation give 24 + 3 + 3 * 4 = 39.
    const std::int32_t count = group_start(levels_);
    if (const GxStatus s = layout_.reserve(count); s != GX_OK) return s;
    if (const GxStatus s = allocate_names(p_); s != GX_OK) return s;
    if (validation_) {
      if (const GxStatus s = allocate_names(v_); s != GX_OK) return s;
    }
    if (long_ && (column_ids_ = pool_array<std::int32_t>(pool_, count)) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    ProbabilityNameRequest request{};
    request.level_count = levels_;
    request.target = call_.target;
    request.p = p_;
    // Null when there are no validation columns, since v_ then has no buffers.
    request.v = validation_ ? &v_ : nullptr;
    request.name_capacity = static_cast<std::int32_t>(kColumnNameUnits);
    request.label_capacity = static_cast<std::int32_t>(kColumnLabelUnits);
    request.first_level_kept = c_.first_level_kept;
    request.interval_target = interval_ ? 1 : 0;
    request.pool = pool_;
    request.transcoder = c_.transcoder;
    request.locale_id = c_.locale_id;
    request.locale_context = c_.locale_context;
    request.text_option = c_.text_option;
    // Must come before describe_group, which takes the short table's names and labels from these
    // buffers.
    if (const GxStatus s = make_probability_names(request); s != GX_OK) return s;

    const std::int32_t fixed = kFixedColumns + (validation_ ? 3 : 0);
    for (std::int32_t k = 0; k < fixed; ++k) {
      const FixedSpec& f = kFixed[k];
      // The prediction is a mean for an interval target and a level text for a class target, so
      // its column type is settled only here.
      if (f.width == kNumber || (f.width == kPredictionWidth && interval_)) {
        layout_.set_number_column(k);
      } else {
        layout_.set_text_column(k, f.width == kPredictionWidth ? kClassPredictionBytes : f.width);
      }
      const GxStatus s = name_column(layout_, k, long_ ? f.long_name : f.short_name,
                                     long_ ? f.long_label : f.short_label, locale());
      if (s != GX_OK) return s;
    }
    for (std::int32_t k = 0; k < levels_; ++k) {
      if (const GxStatus s = describe_group(k); s != GX_OK) return s;
    }
    if (const GxStatus s = layout_.finish(); s != GX_OK) return s;
    // Training values fill the first half and validation values the second. Both halves are needed
    // even without validation, because the row code always stores both.
    values_ = pool_array<double>(pool_, 2 * static_cast<std::int64_t>(levels_));
    if (values_ == nullptr) return GX_OUT_OF_MEMORY;
    if (long_) {
      level_texts_ = pool_array<char16_t>(pool_, levels_ * kLevelTextUnits, false);
      // The second half is working room for the merge sort.
      slots_ = pool_array<LevelEntrySlot>(pool_, 2 * static_cast<std::int64_t>(levels_));
      if (level_texts_ == nullptr || slots_ == nullptr) return GX_OUT_OF_MEMORY;
    }
    return GX_OK;
  }

  // Adds the columns of level k in the order that the column helpers above compute.
  GxStatus describe_group(std::int32_t k) {
    const auto text_of = [](const LevelNameBuffers& b, bool label, std::int32_t k) {
      const std::int64_t capacity = label ? kColumnLabelUnits : kColumnNameUnits;
      const char16_t* text = (label ? b.labels : b.names) + k * capacity;
      const std::int32_t length = (label ? b.label_lengths : b.name_lengths)[k];
      // A reported length outside the entry is clamped, so the view cannot run into the next
      // level's text.
      return std::u16string_view(text, static_cast<std::size_t>(std::clamp<std::int64_t>(
                                           length, 0, capacity)));
    };
    const auto value_member = [&](std::int32_t column, const LevelNameBuffers& b,
                                  std::u16string_view long_name, std::int32_t id) {
      layout_.set_number_column(column);
      if (long_) {
        layout_.append_name(column, long_name);
        layout_.append_name_integer(column, k);
        // The level number as its label, at most two characters.
        char16_t digits[16];
        std::int64_t n = 0;
        append_integer_text(k, digits, &n, 16, nullptr);
        // Level 7 is labelled "7" and level 123 is labelled "12", while the column name keeps the
        // full number, as in Training123.
        layout_.append_label(column, {digits, static_cast<std::size_t>(std::min<std::int64_t>(n, 2))});
        column_ids_[column] = id;
      } else {
        layout_.append_name(column, text_of(b, false, k));
        layout_.append_label(column, text_of(b, true, k));
      }
    };
    // Ids restart at 1 in each group, so columns of the same role share an id across levels. With
    // validation the ids are 1 to 4; without it the level number gets 2 and the level text 3.
    std::int32_t id = 1;
    value_member(training_column(k), p_, u"Training", id++);
    if (validation_) value_member(validation_column(k), v_, u"Validation", id++);
    if (!long_) return GX_OK;
    const struct {
      std::int32_t column;
      std::u16string_view name;
      std::int64_t width;
      GxStatus label;
    } texts[2] = {{level_number_column(k), u"TVLev_Name", kLevelNumberBytes, kLevelNumberLabel},
                  {level_text_column(k), u"TVLev_Val", kLevelTextBytes, kLevelTextLabel}};
    for (const auto& t : texts) {
      layout_.set_text_column(t.column, t.width);
      layout_.append_name(t.column, t.name);
      layout_.append_name_integer(t.column, k);
      // A label cut to fit is acceptable; any other failure ends the description.
      if (const GxStatus s = layout_.append_label_message(t.column, locale(), t.label);
          !text_ok(s)) {
        return s;
      }
      layout_.append_label_integer(t.column, k);
      column_ids_[t.column] = id++;
    }
    return GX_OK;
  }

  // ---- rows ----

  // Appends into a text cell; the cell's room is its width.
  struct Cell {
    char16_t* text;
    std::int64_t units;
    // Carried from one append to the next, so chained appends join up into one text.
    std::int64_t position = 0;
    std::uint8_t cut = 0;
  };
  // Starts at position 0, so taking the same column twice in a row overwrites its text instead of
  // extending it.
  Cell cell(std::int32_t k) { return {layout_.text_cell(k), layout_.cell_units(k)}; }

  // Takes a model level and converts it, because the variable may have a first level that the
  // model dropped.
  void put_level_text(std::int32_t column, std::int32_t model_level) {
    Cell c = cell(column);
    append_level_text_escaped(call_.target, call_.variable_level(model_level), c_.transcoder,
                              c.text, &c.position, c.units, &c.cut, 0);
  }

  // One row per model level, tying the level numbers used in the node rows to the level texts.
  GxStatus write_legend() {
    for (std::int32_t k = 0; k < levels_; ++k) {
      layout_.clear_row();
      // A legend row describes no node, so each number column is set to missing.
      for (std::int32_t j = 0; j < layout_.column_count(); ++j) {
        if (layout_.column(j)->data_type == COLUMN_TYPE_DOUBLE) layout_.put_number(j, kMissing);
      }
      const std::int32_t level = call_.variable_level(k);
      const bool numeric = call_.target != nullptr && call_.target->data_type == 1;
      Cell pred = cell(C_PRED_VALUE);
      append_level_text(call_.target, level, c_.transcoder, pred.text, &pred.position, pred.units,
                        &pred.cut);
      Cell id = cell(C_MAP_ID);
      // Counted from 1 to agree with the numbers that write_level_texts puts in the node rows.
      append_integer_text(k + 1, id.text, &id.position, id.units, &id.cut);
      // A level "yes" at k = 0 gives MapID "1=yes" and leaves MapValue unfilled. For a numeric
      // target the MapID is just "1", and MapValue holds the variable name, "=" and the level.
      if (!numeric) {
        append_text(u"=", 1, id.text, &id.position, id.units, &id.cut);
        append_level_text(call_.target, level, c_.transcoder, id.text, &id.position, id.units,
                          &id.cut);
      } else {
        Cell value = cell(C_MAP_VALUE);
        append_var_name(call_.target, value.text, &value.position, value.units, &value.cut);
        append_text(u"=", 1, value.text, &value.position, value.units, &value.cut);
        append_level_text(call_.target, level, c_.transcoder, value.text, &value.position,
                          value.units, &value.cut);
      }
      if (const GxStatus s = layout_.write_row(call_.sink, call_.table_id); s != GX_OK) return s;
    }
    return GX_OK;
  }

  // Pre-order over the subtree of `top` without a stack: down the first
  // child, else up to the nearest ancestor with a later child.
  static TreeNode* next_in_preorder(TreeNode* node, const TreeNode* top) {
    // A node marked as a leaf is not entered even if it still has children. Null child entries are
    // skipped.
    if (node->is_leaf == 0 && node->children != nullptr) {
      for (std::int32_t i = 0; i < node->child_count; ++i) {
        if (node->children[i] != nullptr) return node->children[i];
      }
    }
    // Stopping at top keeps the walk inside the subtree even when top has a parent of its own. The
    // climb relies on child_index being the node's place in its parent's array.
    while (node != top && node->parent != nullptr) {
      TreeNode* parent = node->parent;
      for (std::int32_t i = node->child_index + 1; i < parent->child_count; ++i) {
        if (parent->children[i] != nullptr) return parent->children[i];
      }
      node = parent;
    }
    return nullptr;
  }

  GxStatus write_tree(TreeNode* root, std::int32_t position) {
    // Set before the first row because the link widths of the tree's nodes are scaled by it.
    root_weight_ = node_rows_weight(root, root->train_sums, cells_, interval_);
    for (TreeNode* n = root; n != nullptr; n = next_in_preorder(n, root)) {
      if (const GxStatus s = write_node_row(n, root, position); s != GX_OK) return s;
    }
    return GX_OK;
  }

  // For an interval target the answer is the mean and k is ignored. For a class target it is the
  // share of level k: the sums hold one stretch of cells_ values per row, and cell k is added over
  // the rows. Entries 3 and 1 with a node weight of 8 give 0.5.
  double role_value(const TreeNode* n, const double* sums, double weight, std::int32_t k) const {
    if (sums == nullptr) return kMissing;
    const std::int32_t rows = node_row_count(n);
    if (interval_) {
      double w = 0.0;
      const double mean = node_mean_variance(sums, rows, cells_, &w, nullptr, kMissing, 1);
      // A mean without weight is missing, whereas a class share without weight is 0.
      return w > 0.0 ? mean : kMissing;
    }
    // Written as a negation so that a weight that is not a number also ends here and never becomes
    // a divisor.
    if (!(weight > 0.0)) return 0.0;
    double sum = 0.0;
    for (std::int32_t r = 0; r < rows; ++r) sum += sums[static_cast<std::int64_t>(r) * cells_ + k];
    return sum / weight;
  }

  // The variable text of the split input of `split` (label or name).
  std::u16string_view split_input_text(const TreeNode* split, bool label) const {
    const VariableNode* v = call_.input(split->split_input);
    if (v == nullptr) return {};
    // An empty or absent label falls back to the name, and an input without either gives an empty
    // text.
    if (label && v->label != nullptr && v->label_length > 0) {
      return {v->label, static_cast<std::size_t>(v->label_length)};
    }
    if (v->name == nullptr || v->name_length <= 0) return {};
    return {v->name, static_cast<std::size_t>(v->name_length)};
  }

  // Needs a node with a parent: the condition is asked for as the parent's branch number
  // child_index.
  void write_condition(const TreeNode* n) {
    Cell c = cell(C_SPLIT);
    ConditionRequest request;
    request.style = CONDITION_TABLE;
    request.table_id = call_.table_id;
    request.inputs = call_.inputs;
    request.transcoder = c_.transcoder;
    request.buffer = c.text;
    request.position = &c.position;
    // The cell's own room and the condition limit both apply, whichever is smaller.
    request.capacity = std::min(c.units, kConditionUnits);
    request.truncated = &c.cut;
    request.number_width = c_.condition_decimals;
    request.missing_suffix = &c_.missing_suffix;
    write_path_condition(n->parent, n->child_index, request);
    // Done last, at the position where the text stopped, so that the reader can see it is
    // incomplete.
    if (c.cut != 0) mark_cut(c.text, c.position);
  }

  // "name=value " per level and role, ending in "..." when cut.
  void write_description(const TreeNode* n) {
    if (n->train_sums == nullptr) return;
    Cell c = cell(C_SPLIT_DESCR);
    // The validation half is listed only if this node has validation sums, even when the table has
    // validation columns.
    const bool with_validation = validation_ && n->valid_sums != nullptr;
    for (std::int32_t role = 0; role < (with_validation ? 2 : 1); ++role) {
      for (std::int32_t k = 0; k < levels_; ++k) {
        const VariableNode* column = layout_.column(role == 0 ? training_column(k)
                                                              : validation_column(k));
        append_text(column->name, column->name_length, c.text, &c.position, c.units, &c.cut);
        append_text(u"=", 1, c.text, &c.position, c.units, &c.cut);
        // Numbers report their cut in a flag of their own, and either flag ends the text.
        std::uint8_t number_cut = 0;
        append_number_text(values_[role * levels_ + k], c.text, &c.position, c.units, &number_cut,
                           8);
        append_text(u" ", 1, c.text, &c.position, c.units, &c.cut);
        if (c.cut != 0 || number_cut != 0) {
          mark_cut(c.text, c.position);
          return;
        }
      }
    }
  }

  // Missing is shown as a single point, the same in training and validation position.
  void append_value(Cell& c, double value) {
    if (is_missing(value)) {
      append_text(u".", 1, c.text, &c.position, c.units, &c.cut);
    } else {
      append_formatted_number(value, 0, 0, 0, c_.value_decimals, u'f', nullptr, c.text,
                              &c.position, c.units, &c.cut);
    }
  }

  // The long table's level text columns, sorted by training value when
  // asked; the predicted level's texts also go to PredValueMap/Frac.
  void write_level_texts(const TreeNode* n, std::int32_t p) {
    const bool with_validation = validation_ && n->valid_sums != nullptr;
    for (std::int32_t k = 0; k < levels_; ++k) {
      char16_t* text = level_texts_ + k * kLevelTextUnits;
      // The whole 35 units are copied to the cells later, so the rest of the entry must be blank
      // and not hold the text of an earlier row.
      fill_wide(text, u' ', kLevelTextUnits);
      Cell c{text, kLevelTextUnits};
      append_value(c, values_[k]);
      // Gives a pair such as "0.75 / 0.5", training first, or the training value alone.
      if (with_validation) {
        append_text(u" / ", 3, c.text, &c.position, c.units, &c.cut);
        append_value(c, values_[levels_ + k]);
      }
      slots_[k] = {values_[k], k, 0, c.position, text};
    }
    // The sort gets the addresses of both pointers, so the result is read through order afterwards
    // and not through slots_. Without sorting, order still points at the slots in level order.
    void* order = slots_;
    void* scratch = slots_ + levels_;
    if (c_.sort_levels != 0) {
      merge_sort_stable(&order, &scratch, levels_, sizeof(LevelEntrySlot), compare_double_desc,
                        nullptr);
    }
    const auto* sorted = static_cast<const LevelEntrySlot*>(order);
    for (std::int32_t i = 0; i < levels_; ++i) {
      // Here i is the display place and r.level the model level. Training values 0.2, 0.5 and 0.3
      // sorted downward give the level numbers 2, 3, 1. The Training and Validation columns are
      // not reordered.
      const LevelEntrySlot& r = sorted[i];
      Cell name = cell(level_number_column(i));
      if (interval_) {
        append_message_text(locale(), kIntervalLevelName, name.text, &name.position, name.units,
                            &name.cut);
      } else {
        append_integer_text(r.level + 1, name.text, &name.position, name.units, &name.cut);
      }
      layout_.put_text(level_text_column(i), r.text, kLevelTextUnits);
      // Compares the model level, not the display place, so the match holds after sorting too.
      if (!interval_ && r.level == p) {
        layout_.put_text(C_PRED_MAP, name.text, name.position);
        layout_.put_text(C_PRED_FRAC, r.text, kLevelTextUnits);
      }
    }
  }

  // Builds the complete row in the layout and writes it once at the end. The weights come first,
  // then the level values, then the texts that depend on them.
  GxStatus write_node_row(const TreeNode* n, const TreeNode* root, std::int32_t position) {
    layout_.clear_row();
    const std::int32_t rows = node_row_count(n);
    const double w = node_rows_weight(n, n->train_sums, cells_, interval_);
    const double v = node_rows_weight(n, n->valid_sums, cells_, interval_);
    layout_.put_number(C_DEPTH, n->depth);
    layout_.put_number(C_WEIGHT, w);
    layout_.put_number(C_NODE_ID, n->node_number);
    if (n->is_leaf == 0) layout_.put_text(C_SPLIT_VAR, split_input_text(n, true));
    // The top of the walk counts as having no parent, whatever its parent pointer says. It gets a
    // missing parent id and neither a condition nor an incoming split.
    const TreeNode* parent = n != root ? n->parent : nullptr;
    if (parent != nullptr) write_condition(n);
    layout_.put_number(C_PARENT, parent != nullptr ? parent->node_number : kMissing);

    // Predictions and per-level values.
    std::int32_t p = 0;
    // Stays -1 when the node has no validation sums, which makes its validation share 0 further
    // down.
    std::int32_t q = -1;
    if (interval_) {
      values_[0] = role_value(n, n->train_sums, w, 0);
      // The first slot of the validation half; it is filled even without validation columns and is
      // then simply not written.
      values_[levels_] = role_value(n, n->valid_sums, v, 0);
      // A leaf shows the prediction stored in it, while an inner node shows the mean of its
      // training rows.
      const double prediction = n->is_leaf != 0 ? n->predicted_mean : values_[0];
      layout_.put_number(C_PRED_VALUE, prediction);
      if (validation_ && n->valid_sums != nullptr) layout_.put_number(C_PR_V, values_[levels_]);
      // Without sums this column holds 0, although the level column for the same value holds
      // missing.
      layout_.put_number(C_P_PRED, n->train_sums != nullptr ? values_[0] : 0.0);
      if (validation_) layout_.put_number(C_P_PR_V, n->valid_sums != nullptr ? values_[levels_] : 0.0);
    } else {
      for (std::int32_t k = 0; k < levels_; ++k) {
        values_[k] = role_value(n, n->train_sums, w, k);
        values_[levels_ + k] = role_value(n, n->valid_sums, v, k);
      }
      // A leaf keeps its stored decision. An inner node has its class worked out from the training
      // sums.
      p = n->is_leaf != 0 ? n->predicted_level
                          : predicted_class(n->train_sums, rows, cells_, nullptr, nullptr, -1);
      put_level_text(C_PRED_VALUE, p);
      // The range check keeps a prediction outside the levels from reading past values_.
      const bool p_known = n->train_sums != nullptr && p >= 0 && p < levels_;
      layout_.put_number(C_P_PRED, p_known ? values_[p] : 0.0);
      if (validation_ && n->valid_sums != nullptr) {
        // Chosen from the validation sums alone, so it can differ from p. P_PR_V is then the share
        // of this level, not the validation share of the training prediction.
        q = predicted_class(n->valid_sums, rows, cells_, nullptr, nullptr, -1);
        put_level_text(C_PR_V, q);
      }
      if (validation_) {
        layout_.put_number(C_P_PR_V, q >= 0 && q < levels_ ? values_[levels_ + q] : 0.0);
      }
    }
    for (std::int32_t k = 0; k < levels_; ++k) {
      layout_.put_number(training_column(k), values_[k]);
      if (validation_) layout_.put_number(validation_column(k), values_[levels_ + k]);
    }
    // Has to follow the loops above, since it prints values_.
    write_description(n);

    layout_.put_number(C_TREE_NUM, position + 1);
    layout_.put_text(C_CRITERION, call_.criterion(position));
    // The root's link gets the full width of 10. Any other link is scaled by its share of the
    // root's training weight: a branch of weight 30 under a root of 120 gets 10 * 30 / 120 = 2.5.
    double link = 10.0;
    if (parent != nullptr) {
      if (parent->train_sums == nullptr) {
        link = kMissing;
      } else {
        // The parent's sums hold one row per branch, so the child's weight is found at row
        // child_index. An interval row has its weight in cell 0, while a class row has it spread
        // over all its cells.
        const double* row = parent->train_sums + static_cast<std::int64_t>(n->child_index) * cells_;
        double c = row[0];
        if (!interval_) {
          c = 0.0;
          for (std::int32_t k = 0; k < cells_; ++k) c += row[k];
        }
        link = root_weight_ > 0.0 ? 10.0 * c / root_weight_ : 0.0;
      }
    }
    layout_.put_number(C_LINK_WIDTH, link);
    // Runs after the values and the predicted level are known, as it needs both.
    if (long_) write_level_texts(n, p);
    layout_.put_number(C_LEAF_ID, n->is_leaf != 0 ? n->leaf_number : kMissing);
    if (parent != nullptr) {
      layout_.put_text(C_IN_SPLIT_VAR, split_input_text(parent, true));
      layout_.put_text(C_IN_SPLIT_VARIABLE, split_input_text(parent, false));
    }
    std::int64_t id_length = 0;
    append_base62_id(n->node_number, layout_.text_cell(C_STR_ID), &id_length, kStrIdUnits,
                     c_.transcoder);
    Cell count_name = cell(C_COUNT_NAME);
    append_message_text(locale(), kCountName, count_name.text, &count_name.position,
                        count_name.units, &count_name.cut);
    Cell count = cell(C_COUNT_VAL);
    append_formatted_number(w, 0, 0, 0, c_.count_decimals, u'f', nullptr, count.text,
                            &count.position, count.units, &count.cut);
    // The count text becomes a pair such as "120 / 40" only with validation, and the separate
    // weight column exists only then.
    if (validation_) {
      append_text(u" / ", 3, count.text, &count.position, count.units, &count.cut);
      append_formatted_number(v, 0, 0, 0, c_.count_decimals, u'f', nullptr, count.text,
                              &count.position, count.units, &count.cut);
      layout_.put_number(C_VALID_WT, v);
    }
    Cell str_name = cell(C_STR_ID_NAME);
    append_message_text(locale(), kStrIdName, str_name.text, &str_name.position, str_name.units,
                        &str_name.cut);
    return layout_.write_row(call_.sink, call_.table_id);
  }

  const TableCall& call_;
  const TableContext& c_;
  MemoryPool* pool_;
  TableLayout layout_;
  bool interval_;
  std::int32_t levels_;
  bool validation_;
  bool long_;
  // Number of values in one row of a sums array, the step from one branch's row to the next.
  std::int32_t cells_;
  LevelNameBuffers p_{};
  LevelNameBuffers v_{};
  std::int32_t* column_ids_ = nullptr;
  double* values_ = nullptr;  // training values of the row's levels, then validation
  char16_t* level_texts_ = nullptr;
  LevelEntrySlot* slots_ = nullptr;
  // Training weight of the tree being written, renewed by write_tree for each root.
  double root_weight_ = 0.0;
};

}  // namespace

// The call must hold at least one tree with a root, because the constructor already reads the
// first root.
GxStatus write_node_table(const TableCall& call) {
  NodeTable table(call);
  return table.run();
}

}  // namespace gx
