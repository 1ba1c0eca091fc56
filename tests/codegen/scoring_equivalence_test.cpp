// Scoring code against the engine's own scoring of the same rows: random
// trees (interval and nominal splits, missing-value children first, in the
// middle and last, separate missing-value children, surrogate rules of both
// kinds with and without a child map, zero-weight leaves) and random rows
// (missing and blank values, values equal to cut points, cut points whose
// shortest text is longer than 16 characters), run through the evaluator
// and through the engine's scorer of output-table rows (score_one_row):
// the split's own rule when its input is present, else the first surrogate
// rule whose input is present, else the missing-value child. Then the
// places where the two differ on purpose, one test each.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codegen/score_row.h"
#include "codegen/scoring_code.h"
#include "codegen/status_ids.h"
#include "codegen/variable_text.h"
#include "frame/util/missing.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "host/scoring_program.h"
#include "tests/support/code_writer.h"

namespace {

using Value = host::ScoreValue;
using support::RecordingWriter;

constexpr double kCuts[] = {1.0 / 3.0, 2.0 / 3.0, 123456789.123456789, 0.1, 1e-300, -4.0, 7.0};

// A model of four inputs (X and Y interval, C a text class input, N a
// numeric class input with integer levels), a class or interval target and
// random trees over them; rows are delivered to the engine as data cells
// and to the program as values by name.
class Equivalence : public codegen_test::CodegenTest {
 protected:
  void make_inputs(bool long_texts) {
    x_ = tb().interval_input(long_texts ? u"X_an_input_with_a_long_name_30" : u"X");
    y_ = tb().interval_input(long_texts ? u"Y_another_long_input_name_here" : u"Y");
    std::vector<std::string> c_levels = {"a", "b c", "it's", "d"};
    if (long_texts) {
      for (int i = 0; i < 30; ++i) c_levels.push_back("a long level text " + std::to_string(i));
    }
    c_ = tb().class_input(long_texts ? u"C_a_class_input_with_long_name" : u"C", c_levels);
    n_ = tb().class_input(u"N", {"1", "2", "3"});
    tb().input(n_)->data_type = gx::COLUMN_TYPE_DOUBLE;
    c_levels_ = c_levels;
    storage_.assign(4, 0);
    storage_[static_cast<std::size_t>(c_)] = 1;
    storage_[static_cast<std::size_t>(n_)] = 1;
    number_column_.data_type = gx::COLUMN_TYPE_DOUBLE;
    number_column_.width = 8;
    text_column_.data_type = gx::COLUMN_TYPE_CHAR8;
    text_column_.width = kTextWidth;
  }

  std::int32_t levels_of(std::int32_t input) const {
    return static_cast<const gx::LevelRecord*>(tb().input(input)->level_record)->level_count;
  }

  // A nominal map over the input's levels into n children, with some
  // levels sent to the missing-value child (254).
  std::vector<std::uint8_t> random_map(std::int32_t input, std::uint8_t n) {
    std::vector<std::uint8_t> map(static_cast<std::size_t>(levels_of(input)));
    std::uniform_int_distribution<int> child(0, n - 1);
    for (auto& m : map) m = static_cast<std::uint8_t>(rng_() % 8 == 0 ? 254 : child(rng_));
    for (std::uint8_t c = 0; c < n && c < map.size(); ++c) map[c] = c;  // every child takes a level
    return map;
  }

  void add_surrogates(gx::TreeNode* split) {
    const int count = static_cast<int>(rng_() % 3);
    const std::uint8_t children = split->child_count;
    for (int s = 0; s < count; ++s) {
      if (rng_() % 2 == 0) {
        const std::int32_t input = rng_() % 2 == 0 ? x_ : y_;
        // Routing reads a slot past the children as no child, so a rule
        // has at most as many slots as the split has children.
        std::vector<double> cuts;
        const int k = static_cast<int>(rng_() % std::min<unsigned>(3, children));
        for (int i = 0; i < k; ++i) cuts.push_back(kCuts[rng_() % std::size(kCuts)]);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<std::uint8_t> slots;
        if (rng_() % 2 == 0) {
          for (std::size_t i = 0; i <= cuts.size(); ++i) {
            slots.push_back(static_cast<std::uint8_t>(rng_() % children));
          }
        }
        tb().interval_surrogate(split, input, cuts, slots);
      } else {
        const std::int32_t input = rng_() % 2 == 0 ? c_ : n_;
        tb().nominal_surrogate(split, input, random_map(input, children));
      }
    }
  }

  void counts(gx::TreeNode* leaf) {
    if (interval_target_) {
      const double w = rng_() % 5 == 0 ? 0.0 : 1.0 + rng_() % 9;
      const double mean = static_cast<double>(rng_() % 1000) / 7.0 - 50.0;
      tb().counts(leaf, {w, w * mean, w * mean * mean, w});
    } else {
      const bool zero = rng_() % 5 == 0;
      tb().counts(leaf, {zero ? 0.0 : double(rng_() % 20), zero ? 0.0 : double(rng_() % 20)});
      if (zero || rng_() % 3 == 0) return;
      keep_.push_back({double(rng_() % 9), double(rng_() % 9)});
      leaf->valid_sums = keep_.back().data();
    }
  }

  void grow(gx::TreeNode* leaf, int depth) {
    if (depth >= 4 || (depth > 0 && rng_() % 3 == 0)) {
      counts(leaf);
      return;
    }
    gx::TreeNode* split = nullptr;
    const int pick = static_cast<int>(rng_() % 4);
    if (pick < 2) {
      std::vector<double> cuts;
      const int k = 1 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < k; ++i) cuts.push_back(kCuts[rng_() % std::size(kCuts)]);
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      const bool separate = rng_() % 3 == 0;
      const auto children = static_cast<int>(cuts.size()) + 1;
      // Missing values: first, in the middle, last, or a child of their own.
      const int where = static_cast<int>(rng_() % 3);
      const int missing = where == 0 ? 0 : where == 1 ? children / 2 : children - 1;
      split = tb().split_interval(leaf, pick == 0 ? x_ : y_, cuts, separate, separate ? -1 : missing);
    } else {
      const std::int32_t input = pick == 2 ? c_ : n_;
      const auto n = static_cast<std::uint8_t>(2 + rng_() % 2);
      split = tb().split_nominal(leaf, input, n, random_map(input, n),
                               static_cast<int>(rng_() % n));
    }
    ASSERT_NE(split, nullptr);
    add_surrogates(split);
    for (std::uint8_t c = 0; c < split->child_count; ++c) grow(split->children[c], depth + 1);
  }

  gx::TreeNode* random_tree() {
    gx::TreeNode* root = interval_target_ ? tb().tree(gx::TARGET_KIND_INTERVAL, 4) : tb().tree();
    grow(root, 0);
    return root->tree->root;  // a split keeps the leaf's record as its last child
  }

  // ---- rows ----

  struct TestRow {
    double x, y, n;
    std::int32_t c;  // level, -1 blank
    std::int32_t c_level_code = -2;  // -2: as c
    std::string c_text;              // when set: the delivered text
  };

  TestRow random_row() {
    auto number = [&]() {
      switch (rng_() % 4) {
        case 0:
          return gx::kMissing;
        case 1:
        case 2:
          return kCuts[rng_() % std::size(kCuts)];
        default:
          return static_cast<double>(rng_() % 2000) / 100.0 - 10.0;
      }
    };
    TestRow r{number(), number(), rng_() % 4 == 0 ? gx::kMissing : 1.0 + rng_() % 3,
              static_cast<std::int32_t>(rng_() % (c_levels_.size() + 1)) - 1};
    return r;
  }

  std::map<std::u16string, Value> program_row(const TestRow& r) const {
    std::u16string c;
    if (!r.c_text.empty()) {
      c = host::widen(r.c_text);
    } else if (r.c >= 0) {
      c = host::widen(c_levels_[static_cast<std::size_t>(r.c)]);
    }
    std::map<std::u16string, Value> row;
    row[std::u16string(gx::variable_name(tb().input(x_)))] = Value::of(r.x);
    row[std::u16string(gx::variable_name(tb().input(y_)))] = Value::of(r.y);
    row[std::u16string(gx::variable_name(tb().input(c_)))] = Value::of(c);
    row[u"N"] = Value::of(r.n);
    return row;
  }

  // ---- the engine's side ----

  // The row as the scorer of output tables receives it: one delivered cell
  // per input, in input order (X and Y numbers, C an 8-bit text with its
  // level, N a number with its level), each with a descriptor.
  struct Delivered {
    double x = 0.0, y = 0.0, n = 0.0;
    std::string c;
    std::vector<DataCell> cells;
  };
  std::unique_ptr<Delivered> deliver(const TestRow& r) const {
    auto d = std::make_unique<Delivered>();
    d->x = r.x;
    d->y = r.y;
    d->n = r.n;
    if (!r.c_text.empty()) {
      d->c = r.c_text;
    } else if (r.c >= 0) {
      d->c = c_levels_[static_cast<std::size_t>(r.c)];
    }
    d->c.resize(kTextWidth, ' ');
    d->cells.resize(4);
    auto number = [&](std::int32_t input, const double* value, std::int32_t level) {
      d->cells[static_cast<std::size_t>(input)] = DataCell{value, 0, level, 0, {}, &number_column_};
    };
    number(x_, &d->x, -1);
    number(y_, &d->y, -1);
    number(n_, &d->n, gx::is_missing(r.n) ? -1 : static_cast<std::int32_t>(r.n) - 1);
    d->cells[static_cast<std::size_t>(c_)] =
        DataCell{d->c.data(), 0, c_code(r), 0, {}, &text_column_};
    return d;
  }
  std::int32_t c_code(const TestRow& r) const { return r.c_level_code != -2 ? r.c_level_code : r.c; }

  // What the engine writes for the row scored by the tree: its status and
  // the cells _Node_, _Leaf_, the P_ values and the V_ values.
  struct Scored {
    GxStatus status;
    std::vector<double> cells;
    double node() const { return cells[0]; }
    double leaf() const { return cells[1]; }
  };
  Scored score(const gx::TreeNode* root, const TestRow& r, bool validation,
               bool unrouted_when_absent = false) const {
    const std::int32_t n = interval_target_ ? 1 : 2;
    gx::ScoreRowLayout layout;
    layout.root = root;
    layout.input_storage = storage_;
    layout.node_offset = 0;
    layout.leaf_offset = 8;
    layout.prediction_offset = 16;
    layout.validation_offset = validation ? 16 + 8 * n : -1;
    layout.prediction_count = n;
    layout.class_target = interval_target_ ? 0 : 1;
    layout.unrouted_when_absent = unrouted_when_absent ? 1 : 0;
    static constexpr std::int32_t kMapInputs[] = {0, 1, 2, 3};
    gx::ScoreRowMap map;
    map.inputs = kMapInputs;
    map.last = 3;
    const auto d = deliver(r);
    std::vector<double> cells(static_cast<std::size_t>(2 + (validation ? 2 * n : n)), -1.0);
    const GxStatus status = gx::score_one_row(layout, map, d->cells,
                                              reinterpret_cast<std::uint8_t*>(cells.data()));
    return {status, cells};
  }

  host::ScoringProgram program(const RecordingWriter& w) const {
    return host::ScoringProgram(w.joined(), [](const std::u16string&, double v) {
      return host::widen(std::to_string(static_cast<long long>(v)));
    });
  }

  // The names of the LABEL statements, in order: the P_ names, then the V_.
  static std::vector<std::u16string> labelled(const RecordingWriter& w) {
    std::vector<std::u16string> names;
    for (std::size_t i = 0; i + 1 < w.pieces.size(); ++i) {
      if (w.pieces[i].text == u"LABEL " && w.pieces[i + 1].mode == WRITE_NAME) {
        std::u16string upper = w.pieces[i + 1].text;
        for (auto& ch : upper) {
          if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
        }
        names.push_back(upper);
      }
    }
    return names;
  }

  gx::CodeRequest request(std::vector<gx::TreeHeader*>& trees, RecordingWriter& w) {
    gx::CodeRequest r;
    r.trees = trees;
    r.inputs = tb().inputs();
    r.target = tb().target();
    r.code_kind = CODE_SCORING;
    r.writer = w.writer();
    r.writer_data = w.data();
    r.transcoder = transcoder_;
    return r;
  }

  // Each model in a builder of its own, freed with the next.
  support::TreeBuilder& tb() const { return *builder_; }
  void fresh_builder() { builder_ = std::make_unique<support::TreeBuilder>(); }
  std::unique_ptr<support::TreeBuilder> builder_ = std::make_unique<support::TreeBuilder>();

  std::mt19937 rng_{20261214};
  bool interval_target_ = false;
  std::int32_t x_ = 0, y_ = 0, c_ = 0, n_ = 0;
  std::vector<std::string> c_levels_;
  std::deque<std::vector<double>> keep_;
  // Per input 0 for an interval input, 1 for a class input.
  std::vector<std::uint32_t> storage_;
  // The delivered columns' descriptors: numbers, and C's text.
  static constexpr std::size_t kTextWidth = 40;
  gx::VariableNode number_column_{};
  gx::VariableNode text_column_{};
};

void expect_same_number(double engine, const Value& code, const std::string& what) {
  ASSERT_FALSE(code.text) << what;
  if (gx::is_missing(engine)) {
    EXPECT_TRUE(host::score_missing(code.number)) << what;
  } else {
    // The code holds the value in full: the same double, bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(engine), std::bit_cast<std::uint64_t>(code.number))
        << what << ": " << engine << " " << code.number;
  }
}

TEST_F(Equivalence, RandomTreesAndRowsSingleTree) {
  int rows_compared = 0;
  for (int model = 0; model < 40; ++model) {
    SCOPED_TRACE("model " + std::to_string(model));
    fresh_builder();
    keep_.clear();
    interval_target_ = model % 4 == 3;
    const bool long_texts = model % 5 == 1;
    make_inputs(long_texts);
    if (interval_target_) {
      tb().interval_target(u"Target");
    } else {
      tb().class_target(u"Response", {"yes", "no"});
    }
    gx::TreeNode* root = random_tree();
    const bool validation = !interval_target_ && model % 2 == 0;
    std::vector<double> root_valid = {1, 1};
    if (validation) root->valid_sums = root_valid.data();
    std::vector<gx::TreeHeader*> trees{root->tree};
    for (const bool normalize : {false, true}) {
      SCOPED_TRACE(normalize ? "normalised" : "plain");
      RecordingWriter w;
      gx::CodeRequest r = request(trees, w);
      r.normalize = normalize ? 1 : 0;
      ASSERT_EQ(gx::generate_model_code(r), GX_OK);
      const auto p = program(w);
      ASSERT_EQ(p.error(), "") << host::narrow(w.joined());
      const auto names = labelled(w);
      const std::int32_t n = interval_target_ ? 1 : 2;
      ASSERT_EQ(names.size(), static_cast<std::size_t>(validation ? 2 * n : n));

      for (int i = 0; i < 60; ++i) {
        const TestRow row = random_row();
        const Scored engine = score(root, row, validation);
        ASSERT_EQ(engine.status, GX_OK);
        const auto got = p.run(program_row(row));
        const std::string what = "row " + std::to_string(i);
        ASSERT_EQ(got.count(u"_NODE_"), 1u) << what;
        EXPECT_EQ(got.at(u"_NODE_").number, engine.node()) << what;
        EXPECT_EQ(got.at(u"_LEAF_").number, engine.leaf()) << what;
        for (std::size_t k = 0; k < names.size(); ++k) {
          ASSERT_EQ(got.count(names[k]), 1u) << what;
          expect_same_number(engine.cells[2 + k], got.at(names[k]),
                             what + " " + host::narrow(names[k]));
        }
        ++rows_compared;
      }
    }
    root->valid_sums = nullptr;
  }
  EXPECT_EQ(rows_compared, 40 * 2 * 60);
}

TEST_F(Equivalence, RandomTreesAndRowsGroupMode) {
  for (int model = 0; model < 20; ++model) {
    SCOPED_TRACE("model " + std::to_string(model));
    fresh_builder();
    keep_.clear();
    make_inputs(model % 3 == 0);
    tb().class_target(u"Response", {"yes", "no"});
    // Two trees per input; the chosen one of each group at random.
    std::vector<gx::TreeHeader*> trees;
    std::vector<std::int32_t> tree_inputs;
    for (std::int32_t input = 0; input < 4; ++input) {
      for (int t = 0; t < 2; ++t) {
        trees.push_back(random_tree()->tree);
        tree_inputs.push_back(input);
      }
    }
    std::vector<std::int32_t> chosen;
    for (std::int32_t input = 0; input < 4; ++input) {
      chosen.push_back(2 * input + static_cast<std::int32_t>(rng_() % 2));
    }
    RecordingWriter w;
    gx::CodeRequest r = request(trees, w);
    r.tree_inputs = tree_inputs;
    r.chosen_per_group = chosen;
    r.group_count = 4;
    r.normalize = model % 2 == 0 ? 1 : 0;
    ASSERT_EQ(gx::generate_model_code(r), GX_OK);
    const auto p = program(w);
    ASSERT_EQ(p.error(), "") << host::narrow(w.joined());
    const auto names = labelled(w);
    ASSERT_EQ(names.size(), 4u);
    for (int i = 0; i < 60; ++i) {
      const TestRow row = random_row();
      const auto got = p.run(program_row(row));
      for (std::int32_t j = 0; j < 4; ++j) {
        const gx::TreeHeader* tree =
            trees[static_cast<std::size_t>(chosen[static_cast<std::size_t>(j)])];
        const Scored engine = score(tree->root, row, false);
        ASSERT_EQ(engine.status, GX_OK);
        ASSERT_EQ(got.count(names[static_cast<std::size_t>(j)]), 1u);
        EXPECT_EQ(got.at(names[static_cast<std::size_t>(j)]).number, engine.leaf() + 1)
            << "row " << i << " group " << j;
      }
    }
  }
}

// ---- the differences kept on purpose ----

class Differences : public Equivalence {
 protected:
  double code_leaf(gx::TreeNode* root, const TestRow& row) {
    std::vector<gx::TreeHeader*> trees{root->tree};
    RecordingWriter w;
    gx::CodeRequest r = request(trees, w);
    EXPECT_EQ(gx::generate_model_code(r), GX_OK);
    const auto p = program(w);
    EXPECT_EQ(p.error(), "");
    return p.run(program_row(row)).at(u"_LEAF_").number;
  }
};

// A level mapped to 255: the engine finds no child and fails the row, the
// program takes the ELSE block.
TEST_F(Differences, LevelMappedToNoChild) {
  make_inputs(false);
  tb().class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = tb().tree();
  root = tb().split_nominal(root, c_, 2, {0, 1, 255, 0}, 1);
  gx::number_tree_nodes(root);
  const TestRow row{0.0, 0.0, 1.0, 2};  // "it's"
  EXPECT_EQ(score(root, row, false).status, gx::ST_NO_BRANCH);
  EXPECT_EQ(code_leaf(root, row), 1);  // the missing-value child, written as ELSE DO
}

// A present text without a level: the engine takes it as absent and asks
// the surrogate; the program finds it in no list and takes the ELSE block.
TEST_F(Differences, TextWithoutALevel) {
  make_inputs(false);
  tb().class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = tb().tree();
  root = tb().split_nominal(root, c_, 2, {0, 0, 0, 0}, 1);
  tb().interval_surrogate(root, x_, {5.0}, {0, 0});
  gx::number_tree_nodes(root);
  TestRow row{1.0, 0.0, 1.0, -1};
  row.c_text = "zz";
  row.c_level_code = -1;
  const Scored engine = score(root, row, false);
  ASSERT_EQ(engine.status, GX_OK);
  EXPECT_EQ(engine.leaf(), 0);  // by the surrogate on X
  EXPECT_EQ(code_leaf(root, row), 1);
}

// Bit 0 of the option word: the engine leaves a row with any absent input
// unrouted (node, leaf and predictions missing), even an input the tree
// never reads; the program routes it as it routes every row, by the
// missing-value child.
TEST_F(Differences, RowWithAnAbsentInputUnderOptionBitZero) {
  make_inputs(false);
  tb().class_target(u"Response", {"yes", "no"});
  gx::TreeNode* root = tb().tree();
  root = tb().split_interval(root, x_, {5.0}, false, 1);
  gx::number_tree_nodes(root);
  const struct {
    const char* what;
    TestRow row;
    double leaf;  // the program's leaf, and the engine's without the bit
  } cases[] = {
      {"the split's input absent", {gx::kMissing, 1.0, 1.0, 0}, 1},
      {"an input the tree never reads absent", {1.0, gx::kMissing, 1.0, 0}, 0},
      {"a blank text", {9.0, 1.0, 1.0, -1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Scored unrouted = score(root, c.row, false, true);
    ASSERT_EQ(unrouted.status, GX_OK);
    for (const double cell : unrouted.cells) EXPECT_TRUE(gx::is_missing(cell));
    const Scored routed = score(root, c.row, false, false);
    ASSERT_EQ(routed.status, GX_OK);
    EXPECT_EQ(routed.leaf(), c.leaf);
    EXPECT_EQ(code_leaf(root, c.row), c.leaf);
  }
  // A row with every input present is scored alike with the bit.
  const Scored whole = score(root, {1.0, 1.0, 1.0, 0}, false, true);
  ASSERT_EQ(whole.status, GX_OK);
  EXPECT_EQ(whole.leaf(), 0);
}

}  // namespace
