// One row scored by hand-made trees: which child a split sends it to (by
// its own value, by the surrogate rules in order, else to the missing-value
// child), and the cells of its output row.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "codegen/score_row.h"
#include "data/model.h"
#include "data/row_block.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/host.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace {

using gx::TreeNode;
using gx::VariableNode;

// The model's inputs and where the row delivers them.
enum Input : std::int32_t { kText = 0, kCoded = 1, kX = 2, kZ = 3, kW = 4, kInputs = 5 };

// One delivered row: the target, the five inputs, a carried text and a
// numbered number, each cell with its descriptor.
class Row {
 public:
  Row() {
    descriptors_[0] = text_node(5);                    // target, 8-bit text
    descriptors_[1 + kText] = text_node(4);            // class input delivered as text
    descriptors_[1 + kCoded] = number_node();          // class input delivered as a number
    descriptors_[1 + kX] = number_node();
    descriptors_[1 + kZ] = number_node();
    descriptors_[1 + kW] = number_node();
    descriptors_[6] = wide_node(6);                    // carried, UTF-16 text
    descriptors_[7] = number_node();                   // numbered
    for (std::size_t c = 0; c < kColumns; ++c) cells_[c].variable = &descriptors_[c];
    set_text(0, "yes", 1);
    set_text(1 + kText, "b", 1);
    set_number(1 + kCoded, 7.0, 0);
    for (int c : {1 + kX, 1 + kZ, 1 + kW}) set_number(c, 1.0);
    set_wide(6, u"abc");
    set_number(7, 42.0);
  }
  static constexpr std::size_t kColumns = 8;

  void set_text(std::size_t c, const std::string& text, std::int32_t level) {
    std::string& held = texts_.emplace_back(text);
    held.resize(descriptors_[c].width, ' ');
    cells_[c] = DataCell{held.data(), 0, level, 0, {}, &descriptors_[c]};
  }
  void set_wide(std::size_t c, const std::u16string& text) {
    std::u16string& held = wides_.emplace_back(text);
    held.resize(descriptors_[c].width / 2, u' ');
    cells_[c] = DataCell{held.data(), 0, -1, 0, {}, &descriptors_[c]};
  }
  void set_number(std::size_t c, double x, std::int32_t level = -1) {
    const double& held = numbers_.emplace_back(x);
    cells_[c] = DataCell{&held, 0, level, 0, {}, &descriptors_[c]};
  }
  void flag_missing(std::size_t c) { cells_[c].missing = 1; }
  void set_level(std::size_t c, std::int32_t level) { cells_[c].level = level; }
  // Input setters by model input.
  void text_level(std::int32_t level) { set_text(1 + kText, "b", level); }
  void blank_text() { set_text(1 + kText, "", 0); }
  void coded(std::int32_t level) { set_number(1 + kCoded, 7.0, level); }
  void number(Input i, double x) { set_number(1 + static_cast<std::size_t>(i), x); }
  void absent(Input i) { flag_missing(1 + static_cast<std::size_t>(i)); }

  std::span<const DataCell> cells() const { return {cells_, kColumns}; }
  const VariableNode& descriptor(std::size_t c) const { return descriptors_[c]; }
  VariableNode& descriptor(std::size_t c) { return descriptors_[c]; }

 private:
  static VariableNode text_node(std::uint64_t width) {
    VariableNode v{};
    v.data_type = gx::COLUMN_TYPE_CHAR8;
    v.width = width;
    return v;
  }
  static VariableNode wide_node(std::uint64_t units) {
    VariableNode v{};
    v.data_type = gx::COLUMN_TYPE_CHAR16;
    v.width = 2 * units;
    return v;
  }
  static VariableNode number_node() {
    VariableNode v{};
    v.data_type = gx::COLUMN_TYPE_DOUBLE;
    v.width = 8;
    return v;
  }
  VariableNode descriptors_[kColumns];
  DataCell cells_[kColumns];
  std::deque<std::string> texts_;
  std::deque<std::u16string> wides_;
  std::deque<double> numbers_;
};

// The output columns: target (text 5), carried (UTF-16, 6 units), numbered,
// _Node_, _Leaf_, P_ x2, V_ x2.
struct Columns {
  Columns() {
    std::int32_t offset = 0;
    auto add = [&](std::uint32_t type, std::uint64_t width) {
      VariableNode v{};
      v.data_type = type;
      v.width = width;
      v.row_offset = offset;
      offset += static_cast<std::int32_t>((width + 7) / 8 * 8);
      nodes.push_back(v);
    };
    add(gx::COLUMN_TYPE_CHAR8, 5);
    add(gx::COLUMN_TYPE_CHAR16, 12);
    add(gx::COLUMN_TYPE_DOUBLE, 8);
    for (int k = 0; k < 6; ++k) add(gx::COLUMN_TYPE_DOUBLE, 8);
    width = offset;
    for (VariableNode& v : nodes) pointers.push_back(&v);
  }
  std::vector<VariableNode> nodes;
  std::vector<const VariableNode*> pointers;
  std::int32_t width = 0;
};

class ScoreRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    storage_ = {3, 3, 0, 0, 0};  // two class inputs (byte storage), three interval
    map_inputs_ = {1 + kText, 1 + kCoded, 1 + kX, 1 + kZ, 1 + kW};
    map_values_ = {0, 6, 7};
    model_.input_storage = storage_.data();
    model_.params.input_count = kInputs;
    model_.target_level_count = 2;
  }
  void TearDown() override {
    for (TreeNode*& root : trees_) {
      clear_surrogates(root);
      gx::free_tree(&root);
    }
  }
  TreeNode* tree(std::int32_t kind = gx::TARGET_KIND_CLASS, std::int32_t cells = 2) {
    TreeNode* root = gx::create_tree(kind, -1, cells, 0, 4);
    trees_.push_back(root);
    return root;
  }
  static void clear_surrogates(TreeNode* any) {
    gx::for_each_split_node(any, nullptr, [](TreeNode* n, void*) {
      n->surrogates = nullptr;
      n->surrogate_count = 0;
      return 0;
    });
  }
  gx::ScoreRowLayout layout(const TreeNode* root, bool validation = false,
                            bool unrouted = false) {
    return gx::score_row_layout(model_, root, columns_.pointers, 3, validation ? 1 : 0,
                                unrouted ? 1 : 0);
  }
  gx::ScoreRowMap map() const {
    return {map_inputs_, map_values_, static_cast<std::int32_t>(Row::kColumns) - 1};
  }
  std::vector<std::uint8_t> score(const gx::ScoreRowLayout& l, const Row& row,
                                  GxStatus* status) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(columns_.width), 0xEE);
    *status = gx::score_one_row(l, map(), row.cells(), out.data());
    return out;
  }
  double number_at(const std::vector<std::uint8_t>& out, std::size_t column) const {
    double x;
    std::memcpy(&x, out.data() + columns_.nodes[column].row_offset, sizeof x);
    return x;
  }

  gx::ModelContext model_{};
  std::vector<std::uint32_t> storage_;
  std::vector<std::int32_t> map_inputs_;
  std::vector<std::int32_t> map_values_;
  Columns columns_;
  std::vector<TreeNode*> trees_;
};

// The class split on the text input: three children, the last taking
// missing values; level map {0, 1, 254, 255}; four surrogate rules: the
// coded class input {1, 254, 255, 0}, x cut at {10, 20} through the slot
// map {2, 0, 1}, z cut at {5} without a map, w without cut points.
struct ClassTree {
  TreeNode* split = nullptr;
  const std::uint8_t map[4] = {0, 1, 254, 255};
  std::uint8_t coded_map[4] = {1, 254, 255, 0};
  double x_cuts[2] = {10.0, 20.0};
  std::uint8_t x_slots[3] = {2, 0, 1};
  double z_cuts[1] = {5.0};
  gx::SurrogateRule rules[4] = {};

  explicit ClassTree(TreeNode* root) {
    split = gx::split_leaf_nominal(root, {}, kText, 3, map);
    split->missing_child = 2;
    rules[0] = {kCoded, gx::SPLIT_NOMINAL, 4, 0, coded_map, nullptr, 0.9, 0.9};
    rules[1] = {kX, gx::SPLIT_INTERVAL, 2, 0, x_cuts, x_slots, 0.8, 0.8};
    rules[2] = {kZ, gx::SPLIT_INTERVAL, 1, 0, z_cuts, nullptr, 0.7, 0.7};
    rules[3] = {kW, gx::SPLIT_INTERVAL, 0, 0, nullptr, nullptr, 0.6, 0.6};
    split->surrogates = rules;
    split->surrogate_count = 4;
    gx::number_tree_nodes(split);
  }
};

struct RouteCase {
  const char* what;
  void (*set)(Row&);
  int child;  // -1: no child
};

TEST_F(ScoreRowTest, ClassSplitAndItsSurrogateRules) {
  ClassTree t(tree());
  const std::vector<RouteCase> cases = {
      {"level 0", [](Row& r) { r.text_level(0); }, 0},
      {"level 1", [](Row& r) { r.text_level(1); }, 1},
      {"254: the missing-value child", [](Row& r) { r.text_level(2); }, 2},
      {"255: no child", [](Row& r) { r.text_level(3); }, -1},
      {"a level past the map: no level of the model", [](Row& r) { r.text_level(7); }, 2},
      {"a text with a negative level is absent: the coded rule decides",
       [](Row& r) { r.text_level(-1); r.coded(0); }, 1},
      {"flagged absent: the coded rule's 254",
       [](Row& r) { r.absent(kText); r.coded(1); }, 2},
      {"flagged absent: the coded rule's 255",
       [](Row& r) { r.absent(kText); r.coded(2); }, -1},
      {"the coded rule's level past its map",
       [](Row& r) { r.absent(kText); r.coded(9); }, 2},
      {"a present number with a negative level: the rule's missing-value child",
       [](Row& r) { r.absent(kText); r.coded(-1); }, 2},
      {"all-blank text is absent: the coded rule decides",
       [](Row& r) { r.blank_text(); r.coded(3); }, 0},
      {"coded absent: x between the cuts through the slot map",
       [](Row& r) { r.absent(kText); r.absent(kCoded); r.number(kX, 15.0); }, 0},
      {"x equal to a cut takes the slot above",
       [](Row& r) { r.absent(kText); r.absent(kCoded); r.number(kX, 20.0); }, 1},
      {"x below the cuts",
       [](Row& r) { r.absent(kText); r.absent(kCoded); r.number(kX, -3.0); }, 2},
      {"x as the missing value is absent: z decides, at its cut",
       [](Row& r) {
         r.absent(kText);
         r.absent(kCoded);
         r.number(kX, gx::kMissing);
         r.number(kZ, 5.0);
       },
       1},
      {"z below its cut: slot 0 is child 0",
       [](Row& r) { r.absent(kText); r.absent(kCoded); r.absent(kX); r.number(kZ, 4.0); }, 0},
      {"a rule without cut points sends to child 0",
       [](Row& r) {
         for (Input i : {kText, kCoded, kX, kZ}) r.absent(i);
         r.number(kW, 123.0);
       },
       0},
      {"nothing present: the missing-value child",
       [](Row& r) {
         for (Input i : {kText, kCoded, kX, kZ, kW}) r.absent(i);
       },
       2},
  };
  const gx::ScoreRowLayout l = layout(t.split);
  for (const RouteCase& c : cases) {
    Row row;
    c.set(row);
    const TreeNode* leaf = gx::route_row(l, map(), row.cells().data());
    const TreeNode* want = c.child < 0 ? nullptr : t.split->children[c.child];
    EXPECT_EQ(leaf, want) << c.what;
    GxStatus status = 0;
    const auto out = score(l, row, &status);
    EXPECT_EQ(status, c.child < 0 ? gx::ST_NO_BRANCH : GX_OK) << c.what;
    if (c.child >= 0) {
      EXPECT_EQ(number_at(out, 3), want->node_number) << c.what;
      EXPECT_EQ(number_at(out, 4), want->leaf_number) << c.what;
    }
  }
}

// A class split on an input delivered as numbers: a present number whose
// level is negative goes to the missing-value child, surrogates untried.
TEST_F(ScoreRowTest, PresentNumberWithoutLevelSkipsTheSurrogates) {
  TreeNode* root = tree();
  const std::uint8_t level_map[] = {0, 1};
  TreeNode* split = gx::split_leaf_nominal(root, {}, kCoded, 3, level_map);
  split->missing_child = 2;
  double cuts[] = {0.0};
  gx::SurrogateRule rule = {kX, gx::SPLIT_INTERVAL, 1, 0, cuts, nullptr, 1.0, 1.0};
  split->surrogates = &rule;
  split->surrogate_count = 1;
  const gx::ScoreRowLayout l = layout(split);
  Row row;
  row.coded(-1);
  row.number(kX, 5.0);  // the rule would send it to child 1
  EXPECT_EQ(gx::route_row(l, map(), row.cells().data()), split->children[2]);
  row.absent(kCoded);  // absent: now the rule decides
  EXPECT_EQ(gx::route_row(l, map(), row.cells().data()), split->children[1]);
  row.number(kX, -5.0);
  EXPECT_EQ(gx::route_row(l, map(), row.cells().data()), split->children[0]);
}

// An interval split goes by the node's own cuts, a value equal to a cut to
// the upper child, through two levels of the tree.
TEST_F(ScoreRowTest, IntervalSplitsDownToTheLeaf) {
  TreeNode* root = tree();
  const double cuts[] = {1.5, 4.0};
  TreeNode* split = gx::split_leaf_interval(root, {}, kX, 1, cuts);  // child 3 takes missing
  const double inner[] = {0.0};
  TreeNode* second = gx::split_leaf_interval(split->children[2], {}, kZ, 0, inner);
  second->missing_child = 0;
  gx::number_tree_nodes(split);
  const gx::ScoreRowLayout l = layout(split);
  struct Case {
    double x;
    double z;
    const TreeNode* leaf;
  };
  const Case cases[] = {{1.0, 0, split->children[0]},
                        {1.5, 0, split->children[1]},
                        {3.9, 0, split->children[1]},
                        {4.0, -1.0, second->children[0]},
                        {4.0, 0.0, second->children[1]},
                        {1e300, gx::kMissing, second->children[0]},
                        {gx::kMissing, 0, split->children[3]}};
  for (const Case& c : cases) {
    Row row;
    row.number(kX, c.x);
    row.number(kZ, c.z);
    const TreeNode* leaf = gx::route_row(l, map(), row.cells().data());
    EXPECT_EQ(leaf, c.leaf) << c.x << " " << c.z;
    GxStatus status = 1;
    const auto out = score(l, row, &status);
    ASSERT_EQ(status, GX_OK);
    EXPECT_EQ(number_at(out, 3), c.leaf->node_number);
    EXPECT_EQ(number_at(out, 4), c.leaf->leaf_number);
  }
}

// The cells of the row's own values: a text blank-filled and copied no
// further than the narrower width; UTF-16 filler in units of blanks; a
// number without a value missing.
TEST_F(ScoreRowTest, ValueCellsAreCopiedWithinBothWidths) {
  TreeNode* root = tree();
  const gx::ScoreRowLayout l = layout(root);
  Row row;
  row.descriptor(0).width = 3;  // the delivered target is narrower than its column
  row.set_text(0, "abc", 0);
  row.flag_missing(7);
  GxStatus status = 1;
  const auto out = score(l, row, &status);
  ASSERT_EQ(status, GX_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 8), "abc     ");
  std::u16string wide(8, u'?');
  std::memcpy(wide.data(), out.data() + 8, 16);
  EXPECT_EQ(wide, u"abc     ");
  EXPECT_TRUE(gx::is_missing(number_at(out, 2)));
  // A wider delivered value is cut to the column.
  row.descriptor(0).width = 12;
  row.set_text(0, "abcdefghijkl", 0);
  const auto wider = score(l, row, &status);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wider.data()), 8), "abcde   ");
  // A row shorter than the map asks for is refused.
  EXPECT_EQ(gx::score_one_row(l, map(), row.cells().first(7), std::vector<std::uint8_t>(80).data()),
            gx::ST_INPUT_COLUMN_MISSING);
}

// Shares of a class leaf: each count over their sum; all missing at a sum
// of 0 and without counts. V_ cells only with validation blocks.
TEST_F(ScoreRowTest, ClassSharesAndValidationCells) {
  TreeNode* root = tree();
  const double cuts[] = {0.0};
  TreeNode* split = gx::split_leaf_interval(root, {}, kX, 0, cuts);
  double counts[] = {1.0, 3.0};
  double zeros[] = {0.0, 0.0};
  double valid[] = {2.0, 2.0};
  split->children[0]->train_sums = zeros;
  split->children[1]->train_sums = counts;
  split->children[1]->valid_sums = valid;
  const gx::ScoreRowLayout with_v = layout(split, true);
  Row row;
  row.number(kX, 1.0);
  GxStatus status = 1;
  auto out = score(with_v, row, &status);
  ASSERT_EQ(status, GX_OK);
  EXPECT_EQ(number_at(out, 5), 1.0 * (1.0 / 4.0));
  EXPECT_EQ(number_at(out, 6), 3.0 * (1.0 / 4.0));
  EXPECT_EQ(number_at(out, 7), 0.5);
  EXPECT_EQ(number_at(out, 8), 0.5);
  // Without validation the V_ bytes are not touched.
  const gx::ScoreRowLayout without_v = layout(split, false);
  out = score(without_v, row, &status);
  EXPECT_EQ(out[static_cast<std::size_t>(columns_.nodes[7].row_offset)], 0xEE);
  // The other leaf: zero counts, no validation counts.
  row.number(kX, -1.0);
  out = score(with_v, row, &status);
  for (std::size_t c = 5; c < 9; ++c) EXPECT_TRUE(gx::is_missing(number_at(out, c))) << c;
  split->children[0]->train_sums = nullptr;
  split->children[1]->train_sums = nullptr;
  split->children[1]->valid_sums = nullptr;
}

// An interval target's P_ cell: the weighted sum over the sum of weights,
// missing without weight.
TEST_F(ScoreRowTest, IntervalMeanIsMissingWithoutWeight) {
  model_.target_level_count = -1;
  TreeNode* root = tree(gx::TARGET_KIND_INTERVAL, 4);
  const double cuts[] = {0.0};
  TreeNode* split = gx::split_leaf_interval(root, {}, kX, 0, cuts);
  double weighted[] = {4.0, 10.0, 30.0, 3.0};
  double empty[] = {0.0, 0.0, 0.0, 0.0};
  split->children[1]->train_sums = weighted;
  split->children[0]->train_sums = empty;
  const gx::ScoreRowLayout l = layout(split, true);
  EXPECT_EQ(l.prediction_count, 1);
  Row row;
  GxStatus status = 1;
  auto out = score(l, row, &status);
  EXPECT_EQ(number_at(out, 5), 2.5);
  EXPECT_TRUE(gx::is_missing(number_at(out, 6)));  // the V_ cell: no validation counts
  row.number(kX, -2.0);
  out = score(l, row, &status);
  EXPECT_TRUE(gx::is_missing(number_at(out, 5)));
  split->children[0]->train_sums = nullptr;
  split->children[1]->train_sums = nullptr;
}

// With the option set, a row with an absent input is not routed: its node,
// leaf and prediction cells are missing, its own values written; a row
// with every input present is routed as ever.
TEST_F(ScoreRowTest, AbsentInputLeavesTheRowUnrouted) {
  ClassTree t(tree());
  const gx::ScoreRowLayout l = layout(t.split, true, true);
  Row row;
  row.text_level(3);  // would reach no child
  row.absent(kW);     // an input the tree never reads
  GxStatus status = 1;
  const auto out = score(l, row, &status);
  ASSERT_EQ(status, GX_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 3), "yes");
  EXPECT_EQ(number_at(out, 2), 42.0);
  for (std::size_t c = 3; c < 9; ++c) EXPECT_TRUE(gx::is_missing(number_at(out, c))) << c;
  Row present;
  present.text_level(1);
  score(l, present, &status);
  EXPECT_EQ(status, GX_OK);
  present.text_level(3);
  score(l, present, &status);
  EXPECT_EQ(status, gx::ST_NO_BRANCH);
}

// The column map of a first row: numbered variables first, then the
// target, then the inputs; the carried variables by key; type checks.
TEST_F(ScoreRowTest, ColumnMapTakesEachColumnOnce) {
  Row row;
  // Keys (VariableNode.index) of the eight columns.
  const std::int32_t index[] = {10, 20, 21, 22, 23, 24, 30, 40};
  for (std::size_t c = 0; c < Row::kColumns; ++c) row.descriptor(c).index = index[c];
  const std::vector<std::int32_t> inputs = {20, 21, 22, 23, 24};
  const std::vector<std::int32_t> carried = {30};
  const std::vector<std::int32_t> numbered = {40};
  const std::vector<std::uint32_t> types = {gx::COLUMN_TYPE_CHAR8, gx::COLUMN_TYPE_CHAR16,
                                            gx::COLUMN_TYPE_DOUBLE};
  gx::ScoreColumnKeys keys;
  keys.inputs = inputs;
  keys.target = 10;
  keys.carried = carried;
  keys.numbered = numbered;
  keys.input_storage = storage_;
  keys.value_types = types;
  std::vector<std::int32_t> in(5), values(3);
  std::int32_t last = -1;
  ASSERT_EQ(gx::map_score_columns(keys, row.cells(), in, values, &last), GX_OK);
  EXPECT_EQ(in, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 6, 7}));
  EXPECT_EQ(last, 7);
  struct Case {
    const char* what;
    void (*change)(Row&);
    GxStatus status;
  };
  const Case cases[] = {
      {"type 11 takes no part", [](Row& r) { r.descriptor(7).type = 11; },
       gx::ST_NUMBERED_COLUMN_MISSING},
      {"no input column", [](Row& r) { r.descriptor(3).index = 99; }, gx::ST_INPUT_COLUMN_MISSING},
      {"no carried column", [](Row& r) { r.descriptor(6).index = 99; }, gx::ST_INPUT_COLUMN_MISSING},
      {"no target column", [](Row& r) { r.descriptor(0).index = 99; }, gx::ST_TARGET_COLUMN_MISSING},
      {"an unknown data type", [](Row& r) { r.descriptor(2).data_type = 3; },
       gx::ST_DELIVERED_TYPE_UNFIT},
      {"an interval input as text",
       [](Row& r) {
         r.descriptor(3).data_type = gx::COLUMN_TYPE_CHAR8;
         r.descriptor(3).width = 2;
       },
       gx::ST_DELIVERED_TYPE_UNFIT},
      {"a copied value in another type", [](Row& r) { r.descriptor(7).data_type = 0; },
       gx::ST_DELIVERED_TYPE_UNFIT},
  };
  for (const Case& c : cases) {
    Row changed;
    for (std::size_t k = 0; k < Row::kColumns; ++k) changed.descriptor(k).index = index[k];
    c.change(changed);
    EXPECT_EQ(gx::map_score_columns(keys, changed.cells(), in, values, &last), c.status) << c.what;
  }
  // A column whose key is both a numbered variable's and an input's goes to
  // the numbered variable; a second column of that key to the input.
  Row twice;
  for (std::size_t k = 0; k < Row::kColumns; ++k) twice.descriptor(k).index = index[k];
  twice.descriptor(7).index = 22;  // the numbered variable is input x
  const std::vector<std::int32_t> numbered_x = {22};
  keys.numbered = numbered_x;
  ASSERT_EQ(gx::map_score_columns(keys, twice.cells(), in, values, &last), GX_OK);
  EXPECT_EQ(values[2], 3);
  EXPECT_EQ(in[2], 7);
}

}  // namespace
