// The leaf-rule table (ids 9 and 10: per leaf the interval or levels of the
// last edge into it) and the model key/value table (id 16: the variables
// the model uses, then per leaf its prediction and the rule of its path as
// key/value facts).
#include <algorithm>
#include <cmath>
#include <span>

#include "frame/util/text.h"
#include "frame/util/text_buffer.h"
#include "tables/level_names.h"
#include "tables/pool_memory.h"
#include "tables/status_ids.h"
#include "codegen/variable_text.h"
#include "tables/tree_tables.h"
#include "tree/importance.h"
#include "tree/walk.h"

namespace gx {
namespace {

// Capacity of the VALUE text in UTF-16 units. describe_leaf_rules doubles it for the column width
// in bytes (64), and write_leaf_rule_rows caps the appended level text with it, so both uses must
// change together.
constexpr std::int64_t kValueUnits = 32;


// The levels of a nominal map that the tables read: levels 0 to the input's
// level count - 1 (every level of the map but its last, missing-value, cell
// when the input has no level record), never at or past the map's end.
std::int32_t mapped_levels(const VariableNode* input, std::int32_t map_length) {
  // A map of 5 cells without a level record gives 4 levels. A record that claims 7 levels over the
  // same map is cut to 5, and an empty map without a record turns -1 into 0, so callers can index
  // the map with any i below the result.
  const LevelRecord* record = class_level_record(input);
  const std::int32_t count = record != nullptr ? record->level_count : map_length - 1;
  return std::clamp(count, 0, std::max(map_length, 0));
}

// The cut points of a split node as numbers (ordinal boundaries converted).
double cut_of(const TreeNode* split, std::int32_t i) {
  // split_values is untyped storage, so split_kind alone decides whether the elements are read as
  // 32-bit integers or as doubles. The index is not checked here; callers keep it below cut_count.
  if (split->split_kind == SPLIT_ORDINAL) {
    return static_cast<const std::int32_t*>(split->split_values)[i];
  }
  return static_cast<const double*>(split->split_values)[i];
}
// A node without a value array or with a negative count has no cut points, which makes every bound
// test in the callers fail instead of reading the array.
std::int32_t cut_count(const TreeNode* split) {
  return split->split_values == nullptr ? 0 : std::max(split->value_count, 0);
}

// ---- the leaf-rule table ----

enum LeafRuleColumn : std::int32_t {
  // The enumerators are the column positions, so their order must match the specs array in
  // describe_leaf_rules. R_COLUMNS is the count, not a column.
  R_TREE_NUM,
  R_CRITERION,
  R_VAR_NAME,
  R_LEAF,
  R_LOWER,
  R_UPPER,
  R_VALUE,
  R_MISSING,
  R_COLUMNS,
};

}  // namespace

// What write_leaf_rule_rows needs of the table with each leaf.
struct LeafRuleContext {
  TableLayout* layout;
  const TableCall* call;
  // Printed as TREENUM, and also the index into tree_inputs and the argument for the criterion
  // text.
  std::int32_t tree;  // position in the selection
  std::int32_t table_id;
  GxStatus status;    // of the last write
};

namespace {

// Keeps the writer's status in the context, because the tree walk passes back only a stop flag.
// write_leaf_rule_table reads the real error from there once the walk has ended.
GxStatus write_leaf_rule_row(LeafRuleContext& c) {
  c.status = c.layout->write_row(c.call->sink, c.table_id);
  return c.status;
}

}  // namespace

// Leaf callback of the walk started by write_leaf_rule_table. It describes only the edge from the
// parent to this leaf, not the whole path. An interval or ordinal split gives one row, a nominal
// split one row per level sent to the leaf. A result of 1 stops the walk, with the reason in the
// context's status.
std::int32_t write_leaf_rule_rows(TreeNode* leaf, void* data) {
  auto& c = *static_cast<LeafRuleContext*>(data);
  TableLayout& layout = *c.layout;
  const TableCall& call = *c.call;
  const TreeNode* parent = leaf->parent;
  // Stays -1 when the leaf is the root and the call has no input per tree, so call.input is also
  // asked for index -1.
  std::int32_t input = -1;
  // With tree_inputs the variable belongs to the tree as a whole, so even a tree that was never
  // split can be given its name. Otherwise it is the input the parent splits on.
  if (call.tree_inputs != nullptr) {
    input = call.tree_inputs[c.tree];
  } else if (parent != nullptr) {
    input = parent->split_input;
  }
  const VariableNode* variable = call.input(input);
  const auto start_row = [&] {
    layout.clear_row();
    layout.put_number(R_TREE_NUM, c.tree);
    layout.put_text(R_CRITERION, call.criterion(c.tree));
    layout.put_text(R_VAR_NAME, variable_name(variable));
    layout.put_number(R_LEAF, leaf->leaf_number + 1);
    // Both bounds start as missing and are replaced only where a cut point exists, so a missing
    // LOWER or UPPER stands for an open end.
    layout.put_number(R_LOWER, kMissing);
    layout.put_number(R_UPPER, kMissing);
  };
  start_row();
  // A tree that is a single leaf has no edge to describe, but it still gets one row with its
  // number, criterion and open bounds.
  if (parent == nullptr) return write_leaf_rule_row(c) != GX_OK ? 1 : 0;
  const std::int32_t child = leaf->child_index;
  layout.put_number(R_MISSING, parent->missing_child == child ? 1.0 : 0.0);
  if (parent->split_kind != SPLIT_NOMINAL) {
    const std::int32_t k = cut_count(parent);
    // Child i of k cuts covers the range from cut i-1 up to cut i. With cuts 3 and 7, child 0 gets
    // only UPPER 3, child 1 gets LOWER 3 and UPPER 7, and child 2 gets only LOWER 7. A child past
    // k, such as 3 here, lies outside the ranges and keeps both bounds missing.
    if (child <= k) {
      if (child > 0) layout.put_number(R_LOWER, cut_of(parent, child - 1));
      if (child < k) layout.put_number(R_UPPER, cut_of(parent, child));
    }
    return write_leaf_rule_row(c) != GX_OK ? 1 : 0;
  }
  const std::span<const std::uint8_t> map = nominal_map(parent);
  // The map holds a child index per level, and this limit keeps the loop below off the
  // missing-value cell, which MISSASSIGN already reports.
  const std::int32_t levels = mapped_levels(variable, static_cast<std::int32_t>(map.size()));
  bool matched = false;
  for (std::int32_t i = 0; i < levels; ++i) {
    if (map[static_cast<std::size_t>(i)] != child) continue;
    matched = true;
    std::int64_t position = 0;
    // The row is not started again between levels: the other cells keep what start_row put there,
    // and only VALUE changes. The blanks must come first, or a short level text would leave the
    // tail of a longer one before it.
    fill_wide(layout.text_cell(R_VALUE), u' ', layout.cell_units(R_VALUE));
    append_level_text(variable, i, call.context->transcoder, layout.text_cell(R_VALUE), &position,
                      std::min(layout.cell_units(R_VALUE), kValueUnits), nullptr);
    if (write_leaf_rule_row(c) != GX_OK) return 1;
  }
  // A child that receives no level: one row with a blank value.
  if (!matched) return write_leaf_rule_row(c) != GX_OK ? 1 : 0;
  return 0;
}

namespace {

// Sets up the columns before the table is defined. Column widths are in bytes, so each text width
// is twice its number of UTF-16 units, and a width of 0 makes the column numeric.
GxStatus describe_leaf_rules(TableLayout& layout, const TableCall& call) {
  std::int64_t longest = 0;
  for (const VariableNode* v : call.inputs) {
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(variable_name(v).size()));
  }
  // Names longer than a column name's 32 units are cut.
  const std::int64_t name_units = std::min<std::int64_t>((longest + 7) / 8 * 8, kColumnNameUnits);
  if (const GxStatus s = layout.reserve(R_COLUMNS); s != GX_OK) return s;
  // Changes only the name and label of the leaf number column; the rows are filled the same way in
  // both cases.
  const bool own_inputs = call.tree_inputs != nullptr;
  const struct {
    std::u16string_view name;
    GxStatus label;
    std::int64_t width;  // 0: a number
  } specs[R_COLUMNS] = {
      {u"TREENUM", 0x867fdafcu, 0},
      {u"CRITERION", 0x867fdafdu, 2 * static_cast<std::int64_t>(call.context->criterion_width)},
      {u"VARNAME", 0x867fdb12u, 2 * name_units},
      {own_inputs ? u"GROUP" : u"_Leaf_", own_inputs ? 0x867fdb1cu : MSG_LEAF_LABEL, 0},
      {u"LOWER", 0x867fdb19u, 0},
      {u"UPPER", 0x867fdb1au, 0},
      {u"VALUE", 0x867fdb18u, 2 * kValueUnits},
      {u"MISSASSIGN", 0, 0},
  };
  for (std::int32_t k = 0; k < R_COLUMNS; ++k) {
    const GxStatus s = describe_column(layout, k, specs[k].name, specs[k].label, specs[k].width,
                                       call.context->locale_context);
    if (s != GX_OK) return s;
  }
  return layout.finish();
}

// ---- the model key/value table ----

enum KeyColumn : std::int32_t { K_SEQUENCE, K_ATTRIBUTE, K_KEY, K_VALUE, K_COLUMNS };
// Capacity of VALUE in UTF-16 units. describe gives KEY and VALUE twice this in bytes, and key_row
// limits the filler to it.
constexpr std::int64_t kKeyUnits = 32;

// Tells write_variable_dictionary_rows which ROLE text to print. role_text maps any value other
// than the first two to NODESTAT.
enum DescribedRole : std::int32_t { DESCRIBED_INPUT = 0, DESCRIBED_PREDICTION = 1, DESCRIBED_STATISTIC = 2 };

std::u16string_view role_text(std::int32_t role) {
  switch (role) {
    case DESCRIBED_INPUT: return u"INPUT";
    case DESCRIBED_PREDICTION: return u"PREDICTEDVALUE";
    default: return u"NODESTAT";
  }
}

}  // namespace

// What the key/value rows need of the table.
struct KeyValueRuleContext {
  // The same layout that KeyTable::run used for the dictionary rows, so the leaf rows continue in
  // the table that is already defined.
  TableLayout* layout;
  const TableCall* call;
  const VariableNode* probability_columns;  // the L P_ column descriptions
  std::uint8_t* visited;                    // per input, cleared for every leaf
  // Set back to 1 for each leaf and raised after every group, so the pair of SEQUENCE and
  // ATTRIBUTE identifies a group in the leaf rows.
  std::int32_t group;                       // ATTRIBUTE of the next group
  GxStatus status;                          // of the last write
};

namespace {

// One key/value row: SEQUENCE, ATTRIBUTE, KEY and a VALUE the filler
// appends into its 32 units.
template <typename Fill>
GxStatus key_row(TableLayout& layout, const ResultSink* sink, double sequence, double attribute,
                 std::u16string_view key, Fill fill) {
  // Clearing first matters because all rows share one row buffer, and the filler writes only as
  // many units as its text needs.
  layout.clear_row();
  layout.put_number(K_SEQUENCE, sequence);
  layout.put_number(K_ATTRIBUTE, attribute);
  layout.put_text(K_KEY, key);
  std::int64_t position = 0;
  fill(layout.text_cell(K_VALUE), &position, std::min(layout.cell_units(K_VALUE), kKeyUnits));
  return layout.write_row(sink, TABLE_MODEL_KEYS);
}

GxStatus text_row(TableLayout& layout, const ResultSink* sink, double sequence, double attribute,
                  std::u16string_view key, std::u16string_view value) {
  return key_row(layout, sink, sequence, attribute, key,
                 [&](char16_t* cell, std::int64_t* position, std::int64_t units) {
                   append_text(value.data(), static_cast<std::int64_t>(value.size()), cell,
                               position, units, nullptr);
                 });
}

GxStatus integer_row(TableLayout& layout, const ResultSink* sink, double sequence,
                     double attribute, std::u16string_view key, std::int32_t value) {
  return key_row(layout, sink, sequence, attribute, key,
                 [&](char16_t* cell, std::int64_t* position, std::int64_t units) {
                   format_integer_text(value, cell, units, position);
                 });
}

// True when the variable has no format or only the plain default for its type, BEST for numbers
// and $ for text. Such a variable gets the default FORMAT rows, and a width or decimals stored
// beside the plain format are not printed. A format with length 0 is not absent and gives an empty
// FORMAT value.
bool format_absent(const VariableNode& v) {
  if (v.format == nullptr) return true;
  const std::u16string_view format(v.format, static_cast<std::size_t>(std::max<std::int64_t>(v.format_length, 0)));
  return v.data_type == COLUMN_TYPE_DOUBLE ? format == u"BEST" : format == u"$";
}

}  // namespace

// Writes seven rows per variable, with ATTRIBUTE 1 to 7 for NAME, ROLE, LEVEL, TYPE, FORMAT,
// FORMATL and FORMATD. The caller owns the sequence counter and passes it on from call to call, so
// numbering continues across inputs, target and probability columns. The first failed write ends
// the call with its status.
GxStatus write_variable_dictionary_rows(const VariableNode* const* variables, std::int32_t count,
                                        std::int32_t* sequence, std::int32_t role,
                                        TableLayout& layout, const ResultSink* sink,
                                        const std::int32_t* usage) {
  for (std::int32_t i = 0; i < count; ++i) {
    // A null usage array means that every variable is described. Skipped variables do not advance
    // the counter, so with three inputs of which the second is unused, the numbers are -1 and -2
    // and the next call starts at -3.
    if (usage != nullptr && usage[i] <= 0) continue;
    const VariableNode& v = *variables[i];
    // Variables count downwards from -1 while leaves use their leaf number plus 1, which keeps the
    // two kinds of rows apart in one SEQUENCE column.
    const double s = -(*sequence + 1.0);
    const bool numeric = v.data_type == COLUMN_TYPE_DOUBLE;
    const bool absent = format_absent(v);
    GxStatus status = text_row(layout, sink, s, 1, u"NAME", variable_name(&v));
    if (status == GX_OK) status = text_row(layout, sink, s, 2, u"ROLE", role_text(role));
    if (status == GX_OK) {
      status = text_row(layout, sink, s, 3, u"LEVEL",
                        v.level_kind == LEVEL_KIND_CLASS ? u"NOMINAL" : u"INTERVAL");
    }
    if (status == GX_OK) {
      status = text_row(layout, sink, s, 4, u"TYPE", numeric ? u"DECIMAL" : u"STRING");
    }
    if (status == GX_OK) {
      const std::u16string_view format =
          absent ? (numeric ? u"BEST" : u"$")
                 : std::u16string_view(v.format, static_cast<std::size_t>(std::max<std::int64_t>(v.format_length, 0)));
      status = text_row(layout, sink, s, 5, u"FORMAT", format);
    }
    if (status == GX_OK) {
      if (absent) {
        // Without a format of its own, a numeric variable gets the fixed width 32 and a text
        // variable its formatted width. With a format, a width of 0 or less is written as an empty
        // value, so the FORMATL row is present in every case.
        status = numeric ? text_row(layout, sink, s, 6, u"FORMATL", u"32")
                         : integer_row(layout, sink, s, 6, u"FORMATL", v.formatted_width);
      } else if (v.format_width > 0) {
        status = integer_row(layout, sink, s, 6, u"FORMATL", static_cast<std::int32_t>(v.format_width));
      } else {
        status = text_row(layout, sink, s, 6, u"FORMATL", {});
      }
    }
    if (status == GX_OK) {
      status = !absent && v.format_decimals > 0
                   ? integer_row(layout, sink, s, 7, u"FORMATD",
                                 static_cast<std::int32_t>(v.format_decimals))
                   : text_row(layout, sink, s, 7, u"FORMATD", {});
    }
    if (status != GX_OK) return status;
    ++*sequence;
  }
  return GX_OK;
}

namespace {

// The rows of one leaf: a group per predicted share (the target's group
// after the first), then a group per input on its path.
class LeafFacts {
 public:
  // sequence_ is the leaf number plus 1, so leaf 0 is written as SEQUENCE 1.
  LeafFacts(KeyValueRuleContext& c, const TreeNode* leaf)
      : c_(c), layout_(*c.layout), call_(*c.call), leaf_(leaf), sequence_(leaf->leaf_number + 1.0) {}

  // Climbs from the leaf to the root after the predictions, so inputs appear in order of their
  // nearest split to the leaf. The marks must be cleared first because the array is shared by all
  // leaves.
  GxStatus run() {
    if (const GxStatus s = predictions(); s != GX_OK) return s;
    std::fill(c_.visited, c_.visited + call_.inputs.size(), std::uint8_t{0});
    for (const TreeNode* child = leaf_; child->parent != nullptr; child = child->parent) {
      const TreeNode* split = child->parent;
      const std::int32_t x = split->split_input;
      // A split on an input outside the call's list is passed over, which also keeps the visited
      // array from being indexed out of range.
      if (x < 0 || static_cast<std::size_t>(x) >= call_.inputs.size()) continue;
      // Only the lowest split on an input starts a group. For interval and ordinal inputs, edge
      // itself climbs on to collect the bounds of higher splits, so a second visit would repeat
      // the facts.
      if (c_.visited[x] != 0) continue;
      c_.visited[x] = 1;
      if (const GxStatus s = edge(split, child, x); s != GX_OK) return s;
    }
    return GX_OK;
  }

 private:
  GxStatus row(std::u16string_view key, std::u16string_view value) {
    return text_row(layout_, call_.sink, sequence_, c_.group, key, value);
  }
  // Appends a value as text, because VALUE is a character column; predictions and cut points both
  // go through here.
  GxStatus number_row(std::u16string_view key, double value) {
    return key_row(layout_, call_.sink, sequence_, c_.group, key,
                   [&](char16_t* cell, std::int64_t* position, std::int64_t units) {
                     append_number_text(value, cell, position, units, nullptr, 8);
                   });
  }
  // Uses the escaped form of the level text, unlike the leaf-rule table, which appends the plain
  // form.
  GxStatus level_row(std::u16string_view key, const VariableNode* variable, std::int32_t level) {
    return key_row(layout_, call_.sink, sequence_, c_.group, key,
                   [&](char16_t* cell, std::int64_t* position, std::int64_t units) {
                     append_level_text_escaped(variable, level, call_.context->transcoder, cell,
                                               position, units, nullptr, 0);
                   });
  }
  // A group of (VARIABLE, name), (DECISION, decision) and the rows `more`
  // adds; the group number grows after it.
  template <typename More>
  GxStatus group(std::u16string_view variable, std::u16string_view decision, More more) {
    GxStatus s = row(u"VARIABLE", variable);
    if (s == GX_OK) s = row(u"DECISION", decision);
    if (s == GX_OK) s = more();
    ++c_.group;
    return s;
  }

  // With a two-level target, group 1 is the first share, group 2 the target's own prediction and
  // group 3 the second share, so the facts of the path start at group 4.
  GxStatus predictions() {
    const double* sums = leaf_->train_sums;
    const std::int32_t levels = call_.level_count();
    const bool interval = call_.interval_target();
    double total = 0.0;
    if (!interval && sums != nullptr) {
      // The shares are divided by the sum over the target's levels: sums of 3 and 1 give 0.75 and
      // 0.25. Absent sums or a total that is not positive leave each share missing instead of
      // dividing by zero.
      for (std::int32_t j = 0; j < levels; ++j) total += sums[j];
    }
    for (std::int32_t j = 0; j < levels; ++j) {
      double u = kMissing;
      if (interval) {
        // For an interval target the first sum is the divisor: sums of 4 and 10 give 2.5. A
        // divisor that is not positive leaves the value missing.
        if (sums != nullptr && sums[0] > 0.0) u = sums[1] / sums[0];
      } else if (sums != nullptr && total > 0.0) {
        u = sums[j] / total;
      }
      const VariableNode& column = c_.probability_columns[j];
      GxStatus s = group(variable_name(&column), u"EQ", [&] { return number_row(u"CRITERION1", u); });
      if (s == GX_OK && j == 0) {
        s = group(variable_name(call_.target), u"EQ", [&] {
          if (interval) return number_row(u"CRITERION1", leaf_->predicted_mean);
          return level_row(u"CRITERION1", call_.target, call_.variable_level(leaf_->predicted_level));
        });
      }
      if (s != GX_OK) return s;
    }
    return GX_OK;
  }

  // Whether the path's child of every ancestor from `split` up that splits
  // on x is that ancestor's missing-value child.
  static bool missing_here(const TreeNode* split, const TreeNode* child, std::int32_t x) {
    // Starting at the given split is enough, since run calls edge with the lowest split on x and
    // nothing nearer the leaf splits on it. Child and split move up together, so child is at every
    // step the path's branch out of split.
    for (; split != nullptr; child = split, split = split->parent) {
      if (split->split_input == x && split->missing_child != child->child_index) return false;
    }
    return true;
  }

  // Turns the path's conditions on one input into groups. A nominal split gives one EQ group per
  // level, read from this lowest split alone; other kinds merge the bounds of all splits on x. A
  // group about missing values may follow.
  GxStatus edge(const TreeNode* split, const TreeNode* child, std::int32_t x) {
    const VariableNode* input = call_.input(x);
    const std::u16string_view name = variable_name(input);
    const bool missing = missing_here(split, child, x);
    // Set when only an upper bound was found, so that an LT group is followed by ISMISSING or
    // NOTMISSING in every case.
    bool lower_only_missing_note = false;
    if (split->split_kind == SPLIT_NOMINAL) {
      const std::span<const std::uint8_t> map = nominal_map(split);
      const std::int32_t levels = mapped_levels(input, static_cast<std::int32_t>(map.size()));
      for (std::int32_t i = 0; i < levels; ++i) {
        if (map[static_cast<std::size_t>(i)] != child->child_index) continue;
        const GxStatus s = group(name, u"EQ", [&] { return level_row(u"CRITERION1", input, i); });
        if (s != GX_OK) return s;
      }
    } else {
      double lower = kMissing;
      double upper = kMissing;
      bool has_lower = false;
      bool has_upper = false;
      const TreeNode* c = child;
      // The first bound met on the way up is kept, since a lower split divides the range its
      // ancestors left. If the root sends values below 10 to child 0 and a split under it sends
      // values from 5 up to child 1, the climb finds lower 5 first and then upper 10, written as
      // [RANGE) with 5 and 10.
      for (const TreeNode* a = split; a != nullptr; c = a, a = a->parent) {
        if (a->split_input != x || a->split_kind == SPLIT_NOMINAL) continue;
        const std::int32_t t = c->child_index;
        const std::int32_t k = cut_count(a);
        // A child index past the last cut fails this test and the next one, so such a branch
        // contributes no bound.
        if (!has_lower && t > 0 && t <= k) {
          lower = cut_of(a, t - 1);
          has_lower = true;
        }
        if (!has_upper && t < k) {
          upper = cut_of(a, t);
          has_upper = true;
        }
      }
      GxStatus s = GX_OK;
      if (has_lower && has_upper) {
        s = group(name, u"[RANGE)", [&] {
          GxStatus r = number_row(u"CRITERION1", lower);
          if (r == GX_OK) r = number_row(u"CRITERION2", upper);
          return r;
        });
      } else if (has_upper) {
        s = group(name, u"LT", [&] { return number_row(u"CRITERION1", upper); });
        lower_only_missing_note = true;
      } else if (has_lower) {
        s = group(name, u"GE", [&] { return number_row(u"CRITERION1", lower); });
      } else if (!missing) {
        s = group(name, u"NOTMISSING", [] { return GX_OK; });
      }
      if (s != GX_OK) return s;
    }
    // After EQ, [RANGE) or GE, a group is added only if missing values follow this path too. When
    // no bound was found and missing values do come here, ISMISSING is the only group for the
    // input.
    if (missing || lower_only_missing_note) {
      return group(name, missing ? u"ISMISSING" : u"NOTMISSING", [] { return GX_OK; });
    }
    return GX_OK;
  }

  KeyValueRuleContext& c_;
  TableLayout& layout_;
  const TableCall& call_;
  const TreeNode* leaf_;
  double sequence_;
};

}  // namespace

// Leaf callback for the key/value table. It restarts the group number for the leaf, and returns 1
// to stop the walk with the error kept in the context.
std::int32_t write_node_rule_rows(TreeNode* leaf, void* data) {
  auto& c = *static_cast<KeyValueRuleContext*>(data);
  c.group = 1;
  LeafFacts facts(c, leaf);
  c.status = facts.run();
  return c.status != GX_OK ? 1 : 0;
}

namespace {

// Builds the key/value table for one call and owns the work arrays until it is destroyed. All of
// them come from the call's pool and are released in the destructor, so run can return at any
// point without cleaning up.
class KeyTable {
 public:
  explicit KeyTable(const TableCall& call)
      : call_(call), pool_(call.pool()), layout_(pool_), levels_(call.level_count()) {}
  // Also runs after an allocation in run has failed, when some of these pointers are still null.
  ~KeyTable() {
    pool_release(pool_, usage_);
    pool_release(pool_, counts_);
    pool_release(pool_, surrogates_);
    pool_release(pool_, visited_);
    pool_release(pool_, columns_);
    pool_release(pool_, column_pointers_);
    pool_release(pool_, p_.names);
    pool_release(pool_, p_.name_lengths);
    pool_release(pool_, p_.labels);
    pool_release(pool_, p_.label_lengths);
  }

  // The order matters: the probability names and the columns must be ready before the table is
  // defined, and the dictionary rows come before the leaf rows. Only the first selected tree is
  // used, so the call must hold at least one. The close here is reached only on success; an error
  // is returned without it.
  GxStatus run() {
    const std::int64_t inputs = static_cast<std::int64_t>(call_.inputs.size());
    usage_ = pool_array<std::int32_t>(pool_, inputs);
    counts_ = pool_array<double>(pool_, inputs);
    surrogates_ = pool_array<double>(pool_, inputs);
    visited_ = pool_array<std::uint8_t>(pool_, inputs);
    p_.names = pool_array<char16_t>(pool_, levels_ * kColumnNameUnits, false);
    p_.name_lengths = pool_array<std::int32_t>(pool_, levels_);
    p_.labels = pool_array<char16_t>(pool_, levels_ * kColumnLabelUnits, false);
    p_.label_lengths = pool_array<std::int32_t>(pool_, levels_);
    columns_ = pool_array<VariableNode>(pool_, levels_);
    column_pointers_ = pool_array<const VariableNode*>(pool_, levels_);
    if (!usage_ || !counts_ || !surrogates_ || !visited_ || !p_.names || !p_.name_lengths ||
        !p_.labels || !p_.label_lengths || !columns_ || !column_pointers_) {
      return GX_OUT_OF_MEMORY;
    }
    if (const GxStatus s = probability_columns(); s != GX_OK) return s;
    if (const GxStatus s = describe(); s != GX_OK) return s;
    if (const GxStatus s = layout_.define(call_.sink, TABLE_MODEL_KEYS); s != GX_OK) return s;
    const TreeNode* tree = call_.trees[0];
    tree_importance(tree, IMPORTANCE_SPLIT_COUNT, {counts_, static_cast<std::size_t>(inputs)});
    tree_importance(tree, IMPORTANCE_SURROGATE_COUNT, {surrogates_, static_cast<std::size_t>(inputs)});
    for (std::int64_t i = 0; i < inputs; ++i) {
      // An input counts as used if it serves as a main or a surrogate split, so one with 0 splits
      // and 2 surrogates still gets its dictionary rows, and one with neither gets none.
      usage_[i] = static_cast<std::int32_t>(std::trunc(counts_[i])) +
                  static_cast<std::int32_t>(std::trunc(surrogates_[i]));
    }
    std::int32_t sequence = 0;
    GxStatus s = write_variable_dictionary_rows(call_.inputs.data(), static_cast<std::int32_t>(inputs),
                                                &sequence, DESCRIBED_INPUT, layout_, call_.sink, usage_);
    if (s == GX_OK && call_.target != nullptr) {
      const VariableNode* target = call_.target;
      s = write_variable_dictionary_rows(&target, 1, &sequence, DESCRIBED_PREDICTION, layout_,
                                         call_.sink, nullptr);
    }
    if (s == GX_OK) {
      s = write_variable_dictionary_rows(column_pointers_, levels_, &sequence, DESCRIBED_STATISTIC,
                                         layout_, call_.sink, nullptr);
    }
    if (s != GX_OK) return s;
    KeyValueRuleContext context{&layout_, &call_, columns_, visited_, 1, GX_OK};
    TreeNode* any = call_.trees[0];
    const std::int32_t stopped = for_each_leaf(any, &context, write_node_rule_rows);
    // The callback stops the walk only with an error in the context. A stop while the status is
    // still GX_OK therefore comes from the walk itself and is reported as out of memory.
    if (stopped != 0) return context.status != GX_OK ? context.status : GX_OUT_OF_MEMORY;
    return call_.sink->close(TABLE_MODEL_KEYS, call_.sink->close_context);
  }

 private:
  // Makes the names and labels of the share columns and wraps each in a VariableNode, so that the
  // dictionary writer can treat them like real variables. The nodes point into the name buffers
  // and do not copy, so both must live until the last leaf row is written.
  GxStatus probability_columns() {
    ProbabilityNameRequest request{};
    request.level_count = levels_;
    request.target = call_.target;
    request.p = p_;
    request.name_capacity = static_cast<std::int32_t>(kColumnNameUnits);
    request.label_capacity = static_cast<std::int32_t>(kColumnLabelUnits);
    request.first_level_kept = call_.context->first_level_kept;
    request.interval_target = call_.interval_target() ? 1 : 0;
    request.pool = pool_;
    request.transcoder = call_.context->transcoder;
    request.locale_id = call_.context->locale_id;
    request.locale_context = call_.context->locale_context;
    request.text_option = call_.context->text_option;
    if (const GxStatus s = make_probability_names(request); s != GX_OK) return s;
    for (std::int32_t j = 0; j < levels_; ++j) {
      // Fields not set here are still read by write_variable_dictionary_rows. The format pointer
      // in particular must be null from the allocation for the column to be described as BEST.
      VariableNode& c = columns_[j];
      c.data_type = COLUMN_TYPE_DOUBLE;
      c.type = ROLE_RESULT_COLUMN;
      c.index = j;
      c.width = 8;
      // Names lie in slots of fixed size, so with 32 units per name the one for j = 2 starts at
      // unit 64. The length is clamped to the slot so that a name cannot run into the next one.
      c.name = p_.names + j * kColumnNameUnits;
      c.name_length = std::clamp<std::int64_t>(p_.name_lengths[j], 0, kColumnNameUnits);
      c.label = p_.labels + j * kColumnLabelUnits;
      c.label_length = std::clamp<std::int64_t>(p_.label_lengths[j], 0, kColumnLabelUnits);
      column_pointers_[j] = &c;
    }
    return GX_OK;
  }

  GxStatus describe() {
    if (const GxStatus s = layout_.reserve(K_COLUMNS); s != GX_OK) return s;
    const struct {
      std::u16string_view name;
      GxStatus label;
    } specs[K_COLUMNS] = {{u"SEQUENCE", 0x867fdb3bu},
                          {u"ATTRIBUTE", 0x867fdb3cu},
                          {u"KEY", 0x867fdb3du},
                          {u"VALUE", 0x867fdb3eu}};
    for (std::int32_t k = 0; k < K_COLUMNS; ++k) {
      // The columns before K_KEY are numeric and get width 0; KEY and VALUE are text of 64 bytes.
      const GxStatus s = describe_column(layout_, k, specs[k].name, specs[k].label,
                                         k < K_KEY ? 0 : 2 * kKeyUnits,
                                         call_.context->locale_context);
      if (s != GX_OK) return s;
    }
    return layout_.finish();
  }

  const TableCall& call_;
  // Must stay declared before layout_, whose constructor takes it: members are initialized in
  // declaration order, whatever the initializer list says.
  MemoryPool* pool_;
  TableLayout layout_;
  std::int32_t levels_;
  std::int32_t* usage_ = nullptr;
  double* counts_ = nullptr;
  double* surrogates_ = nullptr;
  std::uint8_t* visited_ = nullptr;
  VariableNode* columns_ = nullptr;
  const VariableNode** column_pointers_ = nullptr;
  LevelNameBuffers p_{};
};

}  // namespace

// Defines the table once and appends the leaves of each selected tree in turn. The table is closed
// here only after every tree succeeded; on an error the status is returned at once.
GxStatus write_leaf_rule_table(const TableCall& call) {
  TableLayout layout(call.pool());
  if (const GxStatus s = describe_leaf_rules(layout, call); s != GX_OK) return s;
  if (const GxStatus s = layout.define(call.sink, call.table_id); s != GX_OK) return s;
  for (std::size_t t = 0; t < call.trees.size(); ++t) {
    // A new context per tree gives the callback the tree's position in the selection, while layout
    // and sink are shared by all trees.
    LeafRuleContext context{&layout, &call, static_cast<std::int32_t>(t), call.table_id, GX_OK};
    TreeVisitor visitor{};
    visitor.leaf = write_leaf_rule_rows;
    visitor.leaf_data = &context;
    if (walk_tree(call.trees[t]->tree->root, &visitor, WALK_PLAIN) != 0) {
      // The callback stores a status before it stops the walk, so a stop with GX_OK means that the
      // walk itself failed.
      return context.status != GX_OK ? context.status : GX_OUT_OF_MEMORY;
    }
  }
  return call.sink->close(call.table_id, call.sink->close_context);
}

GxStatus write_model_key_table(const TableCall& call) {
  KeyTable table(call);
  return table.run();
}

}  // namespace gx
