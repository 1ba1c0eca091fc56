// The importance tables: table 4, one row per tree and input that the tree
// uses, sorted by importance within the tree; table 1, one row per tree and
// kind of importance with a column per input (or, for a model of one tree
// per input, one row per tree).
#include <algorithm>
#include <cmath>
#include <span>

#include "frame/util/sort.h"
#include "frame/util/text.h"
#include "tables/pool_memory.h"
#include "codegen/variable_text.h"
#include "tables/tree_tables.h"
#include "tree/importance.h"

namespace gx {

namespace {

// -1 when a is larger, 1 when b is; a difference that is not a number (a
// missing value on either side) ties.
std::int32_t larger_first(double a, double b) {
  const double d = a - b;
  if (d > 0.0) return -1;
  if (d < 0.0) return 1;
  return 0;
}

}  // namespace

// Orders rows by validation importance, then training importance, then split count, each with the
// larger first, and last by name. Without validation data every row holds 0 there, so training
// importance decides.
std::int32_t compare_importance_rows(const ImportanceRow& a, const ImportanceRow& b) {
  if (const std::int32_t c = larger_first(a.validation, b.validation); c != 0) return c;
  if (const std::int32_t c = larger_first(a.training, b.training); c != 0) return c;
  if (const std::int32_t c = larger_first(a.split_count, b.split_count); c != 0) return c;
  // Negative lengths count as 0, so compare_wide is only called with a positive number of units.
  const std::int32_t shorter = std::min(std::max(a.name_length, 0), std::max(b.name_length, 0));
  if (shorter > 0) {
    if (const std::int32_t c = compare_wide(a.name, b.name, shorter); c != 0) return c < 0 ? -1 : 1;
  }
  // One name begins the other: the longer comes first.
  if (a.name_length > b.name_length) return -1;
  // With equal beginnings, X10 sorts before X1.
  if (a.name_length < b.name_length) return 1;
  return 0;
}

namespace {

// Gives the comparison the untyped signature that merge_sort_stable calls; the context argument is
// not needed.
std::int32_t compare_rows(const void* a, const void* b, void*) {
  return compare_importance_rows(*static_cast<const ImportanceRow*>(a),
                                 *static_cast<const ImportanceRow*>(b));
}

std::u16string_view label_of(const VariableNode* v) {
  // A missing variable, a null label and an empty label all give an empty view, which is how the
  // callers recognize an input without a label.
  if (v == nullptr || v->label == nullptr || v->label_length <= 0) return {};
  return {v->label, static_cast<std::size_t>(v->label_length)};
}

// A text column of 2 x max(2, min(limit, longest)) bytes, up to 8.
std::int64_t text_width(std::int64_t longest, std::int64_t limit) {
  // Two bytes per unit, rounded up to a multiple of 8. A longest text of 5 units needs 10 bytes
  // and gets 16; an empty one counts as 2 units and gets 8.
  const std::int64_t units = std::max<std::int64_t>(2, std::min(limit, longest));
  return (2 * units + 7) / 8 * 8;
}

// The four importance vectors of one tree, over the inputs.
struct ImportanceVectors {
  // pool and count must stay the first two members, since both table classes initialize them by
  // position. The struct owns its four arrays, so a copy would release them a second time.
  MemoryPool* pool;
  std::int64_t count;
  double* split = nullptr;
  double* training = nullptr;
  double* validation = nullptr;
  double* surrogate = nullptr;

  ~ImportanceVectors() {
    pool_release(pool, split);
    pool_release(pool, training);
    pool_release(pool, validation);
    pool_release(pool, surrogate);
  }
  GxStatus allocate() {
    split = pool_array<double>(pool, count);
    training = pool_array<double>(pool, count);
    validation = pool_array<double>(pool, count);
    surrogate = pool_array<double>(pool, count);
    // When only some of the arrays could be made, the destructor still releases them.
    return split && training && validation && surrogate ? GX_OK : GX_OUT_OF_MEMORY;
  }
  std::span<double> span(double* v) const { return {v, static_cast<std::size_t>(count)}; }
  // Refills the vectors for one tree. They are shared by all trees, so a tree's rows have to be
  // written before the next call. Surrogate counts and validation importances are computed only on
  // request.
  void compute(const TreeNode* tree, bool surrogates, bool with_validation) {
    if (surrogates) tree_importance(tree, IMPORTANCE_SURROGATE_COUNT, span(surrogate));
    tree_importance(tree, IMPORTANCE_SPLIT_COUNT, span(split));
    tree_importance(tree, IMPORTANCE_TRAINING, span(training));
    if (with_validation) tree_importance(tree, IMPORTANCE_VALIDATION, span(validation));
  }
  double at(const double* v, std::int32_t i) const {
    // An index outside the inputs reads as 0, so a tree without a valid input of its own needs no
    // special case.
    return i >= 0 && i < count ? v[i] : 0.0;
  }
};

bool any_surrogates(const TableCall& call) {
  // One tree that allows surrogates is enough to switch the surrogate output on for the whole
  // table.
  return std::any_of(call.trees.begin(), call.trees.end(),
                     [](const TreeNode* t) { return t->tree->max_surrogates > 0; });
}

// The largest importance that a tree gives its own input, over all trees.
double own_input_maximum(const TableCall& call, ImportanceVectors& v, ImportanceKind kind,
                         bool only_with_validation) {
  // Starting at 0 keeps the result from being negative, and a value that is not a number leaves m
  // as it is, because the comparison in max is then false. Callers test for above 0 before they
  // divide.
  double m = 0.0;
  for (std::size_t k = 0; k < call.trees.size(); ++k) {
    const TreeNode* tree = call.trees[k];
    if (only_with_validation && tree->valid_sums == nullptr) continue;
    // The caller's vectors serve as scratch space here, so whatever they held for a tree is lost
    // and must be computed again.
    double* out = kind == IMPORTANCE_TRAINING ? v.training : v.validation;
    tree_importance(tree, kind, v.span(out));
    m = std::max(m, v.at(out, call.tree_inputs[k]));
  }
  return m;
}

// ---- table 4 ----

class ImportanceTable {
 public:
  explicit ImportanceTable(const TableCall& call)
      : call_(call),
        pool_(call.pool()),
        layout_(pool_),
        vectors_{pool_, static_cast<std::int64_t>(call.inputs.size())},
        surrogates_(any_surrogates(call)),
        validation_(call.trees[0]->valid_sums != nullptr),
        own_inputs_(call.tree_inputs != nullptr) {
    // One labelled input is enough to add the VariableLabel column; inputs without a label then
    // leave their cell empty.
    for (const VariableNode* v : call.inputs) labels_ = labels_ || !label_of(v).empty();
  }
  ~ImportanceTable() { pool_release(pool_, rows_); }

  // Writes the table tree by tree: compute fills the vectors, candidates turns them into sorted
  // rows, and write_row drops the inputs the tree does not use. Memory is obtained before define,
  // so running out of it does not leave an opened table behind.
  GxStatus run() {
    if (const GxStatus s = describe(); s != GX_OK) return s;
    const std::int64_t n = vectors_.count;
    if (vectors_.allocate() != GX_OK ||
        (rows_ = pool_array<ImportanceRow>(pool_, 2 * n)) == nullptr) {
      return GX_OUT_OF_MEMORY;
    }
    if (const GxStatus s = layout_.define(call_.sink, TABLE_IMPORTANCE); s != GX_OK) return s;
    // The divisors of the relative importances, o for training and p for validation. With own
    // inputs they are maxima over all trees and are fixed here; otherwise candidates sets them
    // afresh for each tree.
    double o = 0.0;
    double p = 0.0;
    if (own_inputs_) {
      o = own_input_maximum(call_, vectors_, IMPORTANCE_TRAINING, false);
      if (validation_) p = own_input_maximum(call_, vectors_, IMPORTANCE_VALIDATION, false);
    }
    for (std::size_t k = 0; k < call_.trees.size(); ++k) {
      vectors_.compute(call_.trees[k], surrogates_, validation_);
      const ImportanceRow* rows = candidates(static_cast<std::int32_t>(k), o, p);
      for (std::int32_t r = 0; r < candidate_count_; ++r) {
        if (const GxStatus s = write_row(rows[r], o, p); s != GX_OK) return s;
      }
    }
    return call_.sink->close(TABLE_IMPORTANCE, call_.sink->close_context);
  }

 private:
  GxStatus describe() {
    // The text columns are made as wide as the longest name and label among the inputs, so these
    // have to be measured before the columns are described.
    std::int64_t longest_name = 0;
    std::int64_t longest_label = 0;
    for (const VariableNode* v : call_.inputs) {
      longest_name = std::max<std::int64_t>(longest_name, variable_name(v).size());
      longest_label = std::max<std::int64_t>(longest_label, label_of(v).size());
    }
    // criterion_width counts 2-byte units, while the layout wants bytes.
    const std::int64_t criterion_bytes = 2 * static_cast<std::int64_t>(call_.context->criterion_width);
    struct Spec {
      std::u16string_view name;
      GxStatus label;
      std::int64_t width;  // 0: a number
      bool present;
    };
    // The position in this list is the number that put and write_row use for a column, so a new
    // entry in the middle shifts their constants, and column_ needs room for it.
    const Spec specs[] = {
        {u"TreeNum", 0x867fd9fcu, 0, true},
        {u"Criterion", 0x867fd9fdu, criterion_bytes, true},
        {u"Variable", 0x867fda12u, text_width(longest_name, kColumnNameUnits), true},
        {u"RelativeImportance", 0x867fda14u, 0, true},
        {u"SSEImportance", 0x867fda13u, 0, true},
        {u"Count", 0x867fda22u, 0, true},
        {u"VariableLabel", 0x867fda26u, text_width(longest_label, kColumnLabelUnits), labels_},
        {u"NumSurrogates", 0x867fda27u, 0, surrogates_},
        {u"ValidRelImport", 0x867fda16u, 0, validation_},
        {u"ValidSSEImport", 0x867fda15u, 0, validation_},
        {u"ImportanceRatio", 0x867fda28u, 0, validation_},
    };
    std::int32_t count = 0;
    // The layout has to know the number of columns before the first one is described, hence a
    // separate pass for counting.
    for (const Spec& s : specs) count += s.present ? 1 : 0;
    if (const GxStatus s = layout_.reserve(count); s != GX_OK) return s;
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(specs)); ++i) {
      const Spec& s = specs[i];
      // Maps a list position to the real column, or to -1 when it is absent. With validation but
      // no labels or surrogates, positions 0 to 5 keep their numbers, 6 and 7 become -1, and 8 to
      // 10 become columns 6 to 8.
      column_[i] = -1;
      if (!s.present) continue;
      const GxStatus st =
          describe_column(layout_, k, s.name, s.label, s.width, call_.context->locale_context);
      if (st != GX_OK) return st;
      column_[i] = k++;
    }
    return layout_.finish();
  }

  // Builds the rows of one tree and returns them in output order, setting candidate_count_ for the
  // loop in run. It reads the vectors, so compute must have run for the same tree. Each row only
  // points to its name, which must stay in place until the row is written.
  const ImportanceRow* candidates(std::int32_t tree, double& o, double& p) {
    const auto row_of = [&](std::int32_t i) {
      const std::u16string_view name = variable_name(call_.input(i));
      return ImportanceRow{tree,
                           i,
                           validation_ ? vectors_.at(vectors_.validation, i) : 0.0,
                           vectors_.at(vectors_.training, i),
                           vectors_.at(vectors_.split, i),
                           name.data(),
                           static_cast<std::int32_t>(name.size())};
    };
    // The tree's own input is its only row, so there is nothing to sort, and o and p keep the
    // maxima that run took over all trees.
    if (own_inputs_) {
      rows_[0] = row_of(call_.tree_inputs[tree]);
      candidate_count_ = 1;
      return rows_;
    }
    // Here the maxima belong to the single tree: training importances of 8 and 2 give o = 8 and
    // later the relative values 1 and 0.25.
    o = 0.0;
    p = 0.0;
    candidate_count_ = static_cast<std::int32_t>(vectors_.count);
    for (std::int32_t i = 0; i < candidate_count_; ++i) {
      rows_[i] = row_of(i);
      o = std::max(o, rows_[i].training);
      if (validation_) p = std::max(p, rows_[i].validation);
    }
    void* order = rows_;
    void* scratch = rows_ + candidate_count_;
    merge_sort_stable(&order, &scratch, candidate_count_, sizeof(ImportanceRow), compare_rows,
                      nullptr);
    // The sort gets both pointers by address, so the sorted rows are taken from order and not
    // assumed to lie at rows_.
    return static_cast<const ImportanceRow*>(order);
  }

  void put(std::int32_t spec, double value) {
    // Takes a position in the list of describe, not a column number. Values for absent columns are
    // dropped, which lets write_row put them without asking.
    if (column_[spec] >= 0) layout_.put_number(column_[spec], value);
  }

  GxStatus write_row(const ImportanceRow& r, double o, double p) {
    const double surrogate_count = surrogates_ ? vectors_.at(vectors_.surrogate, r.input) : 0.0;
    // An input counts as used when it splits a node or, if surrogates are reported, stands in as
    // one. With 0 splits and 2 surrogates c is 2, and the row is written with a Count of 0.
    const double c = std::trunc(r.split_count) + (surrogates_ ? std::trunc(surrogate_count) : 0.0);
    // Written as a negation so that a count that is not a number skips the row too. Skipping is no
    // error, so the table goes on.
    if (!(c > 0.0)) return GX_OK;
    const double dash = missing_value_for(u'_');
    layout_.clear_row();
    put(0, r.tree + 1);
    layout_.put_text(column_[1], call_.criterion(r.tree));
    layout_.put_text(column_[2], r.name, r.name_length);
    if (column_[6] >= 0) layout_.put_text(column_[6], label_of(call_.input(r.input)));
    // When no input has a positive importance there is nothing to divide by, and the cell gets the
    // special missing value.
    const double relative = o > 0.0 ? r.training / o : dash;
    put(3, relative);
    put(4, r.training);
    put(5, r.split_count);
    put(7, surrogate_count);
    if (validation_) {
      const double valid_relative = p > 0.0 ? r.validation / p : dash;
      put(8, valid_relative);
      put(9, r.validation);
      // The ratio needs both relative values and a training value that is not close to 0, which
      // would blow it up. Relative values of 0.5 on validation and 0.25 on training give a ratio
      // of 2.
      const bool ratio = !is_missing(valid_relative) && !is_missing(relative) && relative > 0.0001;
      put(10, ratio ? valid_relative / relative : dash);
    }
    return layout_.write_row(call_.sink, TABLE_IMPORTANCE);
  }

  const TableCall& call_;
  MemoryPool* pool_;
  // layout_ and vectors_ are built from pool_, so pool_ has to stay declared above them.
  TableLayout layout_;
  ImportanceVectors vectors_;
  bool surrogates_;
  bool validation_;
  bool own_inputs_;
  bool labels_ = false;
  // One entry per position in the list of describe.
  std::int32_t column_[11] = {};
  ImportanceRow* rows_ = nullptr;
  std::int32_t candidate_count_ = 0;
};

// ---- table 1 ----

enum TransposedColumn : std::int32_t {
  // These values are column numbers and also index the fixed list in describe, so the two orders
  // must agree.
  T_TREE_NUM,
  T_CRITERION,
  // start_row fills the four observation columns by counting up from this one, so they must stay
  // adjacent and in the order of observation_summary.
  T_OBS_MISSING,
  T_OBS_USED,
  T_OBS_VALID,
  T_OBS_TARGET_MISSING,
  T_FIRST_FREE,  // ITYPE, or _VARNAME_ with own inputs
};

class TransposedTable {
 public:
  explicit TransposedTable(const TableCall& call)
      : call_(call),
        pool_(call.pool()),
        layout_(pool_),
        vectors_{pool_, static_cast<std::int64_t>(call.inputs.size())},
        own_inputs_(call.tree_inputs != nullptr),
        surrogates_(any_surrogates(call)) {}

  // The model decides the shape of the rows: own_input_rows writes one per tree, kind_rows one per
  // tree and kind. describe makes the same choice for the columns, so the two must change
  // together.
  GxStatus run() {
    if (const GxStatus s = describe(); s != GX_OK) return s;
    if (vectors_.allocate() != GX_OK) return GX_OUT_OF_MEMORY;
    if (const GxStatus s = layout_.define(call_.sink, TABLE_IMPORTANCE_BY_KIND); s != GX_OK) {
      return s;
    }
    const GxStatus s = own_inputs_ ? own_input_rows() : kind_rows();
    if (s != GX_OK) return s;
    return call_.sink->close(TABLE_IMPORTANCE_BY_KIND, call_.sink->close_context);
  }

 private:
  GxStatus describe() {
    const bool valid = call_.trees[0]->valid_sums != nullptr;
    // With own inputs there are the 6 leading columns, the variable's name and 2 training values,
    // which makes 9, or 11 with 2 validation values. Otherwise ITYPE and one column per input
    // follow the 6, so 3 inputs make 10 columns.
    const std::int32_t count =
        own_inputs_ ? (valid ? 11 : 9) : T_FIRST_FREE + 1 + static_cast<std::int32_t>(vectors_.count);
    if (const GxStatus s = layout_.reserve(count); s != GX_OK) return s;
    struct Spec {
      std::u16string_view name;
      GxStatus label;
      std::int64_t width;
    };
    const std::int64_t criterion_bytes = 2 * static_cast<std::int64_t>(call_.context->criterion_width);
    // Widths are in bytes, 0 meaning a number. The 24 bytes of ITYPE hold 12 units, enough for
    // NSURROGATES, the longest kind, with 11.
    const Spec fixed[] = {
        {u"_TREENUM_", 0x867fdafcu, 0},    {u"_CRITERION_", 0x867fdafdu, criterion_bytes},
        {u"_OBSMISS_", 0x867fdaffu, 0},    {u"_OBSUSED_", 0x867fdb00u, 0},
        {u"_OBSVALID_", 0x867fdb01u, 0},   {u"_OBSTMISS_", 0x867fdb02u, 0},
        {u"ITYPE", 0x867fdb03u, 24},       {u"_VARNAME_", 0x867fdb12u, 64},
        {u"_SSEIMPORT_", 0x867fdb13u, 0},  {u"_SSERIMPORT_", 0x867fdb14u, 0},
        {u"_VSSEIMPORT_", 0x867fdb15u, 0}, {u"_VSSERIMPORT_", 0x867fdb16u, 0},
    };
    void* locale = call_.context->locale_context;
    for (std::int32_t k = 0; k < count; ++k) {
      if (!own_inputs_ && k > T_FIRST_FREE) {
        // Column 7 is input 0, the offset that kind_row uses again when it writes the values.
        const VariableNode* input = call_.input(k - T_FIRST_FREE - 1);
        layout_.set_number_column(k);
        layout_.append_name(k, variable_name(input));
        layout_.append_label(k, label_of(input));
        continue;
      }
      // Own inputs have no ITYPE column, so from column 6 on the list is read one entry further:
      // column 6 takes _VARNAME_ and column 10 takes _VSSERIMPORT_.
      const Spec& s = fixed[k < T_FIRST_FREE || !own_inputs_ ? k : k + 1];
      if (const GxStatus st = describe_column(layout_, k, s.name, s.label, s.width, locale);
          st != GX_OK) {
        return st;
      }
    }
    return layout_.finish();
  }

  // A zeroed row of tree k with its number, criterion and observations.
  void start_row(std::int32_t k) {
    layout_.clear_row();
    layout_.put_number(T_TREE_NUM, k + 1);
    layout_.put_text(T_CRITERION, call_.criterion(k));
    // The summary belongs to the whole call, so each tree repeats the same four numbers, or four
    // missing values when there is none.
    const double* summary = call_.context->observation_summary;
    for (std::int32_t i = 0; i < 4; ++i) {
      layout_.put_number(T_OBS_MISSING + i, summary != nullptr ? summary[i] : kMissing);
    }
  }

  // A row of one kind: ITYPE and the vector, divided by its largest entry
  // when asked (every input missing when that is not above 0).
  GxStatus kind_row(std::int32_t k, std::u16string_view type, const double* v, bool relative) {
    start_row(k);
    layout_.put_text(T_FIRST_FREE, type);
    // Found before any cell is written, since every value is divided by it. A vector of 4, 1 and 0
    // becomes 1, 0.25 and 0.
    double m = 0.0;
    if (relative) {
      for (std::int64_t i = 0; i < vectors_.count; ++i) m = std::max(m, v[i]);
    }
    for (std::int64_t i = 0; i < vectors_.count; ++i) {
      const double value = !relative ? v[i] : (m > 0.0 ? v[i] / m : kMissing);
      layout_.put_number(T_FIRST_FREE + 1 + static_cast<std::int32_t>(i), value);
    }
    return layout_.write_row(call_.sink, TABLE_IMPORTANCE_BY_KIND);
  }

  GxStatus kind_rows() {
    const auto trees = static_cast<std::int32_t>(call_.trees.size());
    // Writes one kind for every tree before the next kind begins. When a relative type is named,
    // its row follows directly, while the vector still holds the same tree's values. Two trees
    // thus give SSE, Import, SSE, Import.
    const auto each_tree = [&](ImportanceKind kind, std::u16string_view type, double* v,
                               std::u16string_view relative_type) -> GxStatus {
      for (std::int32_t k = 0; k < trees; ++k) {
        tree_importance(call_.trees[static_cast<std::size_t>(k)], kind, vectors_.span(v));
        if (const GxStatus s = kind_row(k, type, v, false); s != GX_OK) return s;
        if (!relative_type.empty()) {
          if (const GxStatus s = kind_row(k, relative_type, v, true); s != GX_OK) return s;
        }
      }
      return GX_OK;
    };
    if (const GxStatus s = each_tree(IMPORTANCE_SPLIT_COUNT, u"COUNT", vectors_.split, {});
        s != GX_OK) {
      return s;
    }
    if (surrogates_) {
      const GxStatus s = each_tree(IMPORTANCE_SURROGATE_COUNT, u"NSURROGATES", vectors_.surrogate, {});
      if (s != GX_OK) return s;
    }
    if (const GxStatus s = each_tree(IMPORTANCE_TRAINING, u"SSE", vectors_.training, u"Import");
        s != GX_OK) {
      return s;
    }
    // The first tree alone decides whether the validation rows are written, for all trees.
    if (call_.first_root()->valid_sums == nullptr) return GX_OK;
    return each_tree(IMPORTANCE_VALIDATION, u"VSSE", vectors_.validation, u"VImport");
  }

  GxStatus own_input_rows() {
    // Both maxima are taken before the first row because every tree is divided by them. They
    // overwrite the vectors, so the loop computes each tree's importances again.
    const double l = own_input_maximum(call_, vectors_, IMPORTANCE_TRAINING, false);
    // Trees without validation sums are passed over here, just as the loop below computes no
    // validation values for them.
    const double m = own_input_maximum(call_, vectors_, IMPORTANCE_VALIDATION, true);
    for (std::size_t k = 0; k < call_.trees.size(); ++k) {
      const TreeNode* tree = call_.trees[k];
      const std::int32_t own = call_.tree_inputs[k];
      start_row(static_cast<std::int32_t>(k));
      layout_.put_text(T_FIRST_FREE, variable_name(call_.input(own)));
      tree_importance(tree, IMPORTANCE_TRAINING, vectors_.span(vectors_.training));
      const double training = vectors_.at(vectors_.training, own);
      layout_.put_number(T_FIRST_FREE + 1, training);
      layout_.put_number(T_FIRST_FREE + 2, l > 0.0 ? training / l : kMissing);
      // The validation columns exist only if the first tree has validation sums: 9 columns fail
      // this test and 11 pass. A tree without such sums keeps what clear_row left in those two
      // cells.
      if (tree->valid_sums != nullptr && layout_.column_count() > T_FIRST_FREE + 3) {
        tree_importance(tree, IMPORTANCE_VALIDATION, vectors_.span(vectors_.validation));
        const double validation = vectors_.at(vectors_.validation, own);
        layout_.put_number(T_FIRST_FREE + 3, validation);
        layout_.put_number(T_FIRST_FREE + 4, m > 0.0 ? validation / m : kMissing);
      }
      if (const GxStatus s = layout_.write_row(call_.sink, TABLE_IMPORTANCE_BY_KIND); s != GX_OK) {
        return s;
      }
    }
    return GX_OK;
  }

  // Held by reference, so the table must not outlive the call; the writers below keep it on the
  // stack for a single run.
  const TableCall& call_;
  MemoryPool* pool_;
  TableLayout layout_;
  ImportanceVectors vectors_;
  bool own_inputs_;
  bool surrogates_;
};

}  // namespace

GxStatus write_importance_table(const TableCall& call) {
  ImportanceTable table(call);
  return table.run();
}

GxStatus write_importance_table_transposed(const TableCall& call) {
  TransposedTable table(call);
  return table.run();
}

}  // namespace gx
