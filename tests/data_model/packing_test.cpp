// Rows packed from the host's own data source over a CSV table: the short
// path of rows whose inputs are all numbers packs them as the general path
// does, and the bin codes (written while packing by the ranges the source's
// statistics give, or by the binning task when those are not the merged
// ones) are the codes of the binning rule over the merged ranges; over 1, 3
// and 8 workers, missing cells, weights, data roles and interval targets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/binning.h"
#include "data/create_model.h"
#include "data/model.h"
#include "data/prepare.h"
#include "data/row_block.h"
#include "engine/instance.h"
#include "engine/model_list.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "tests/support/memory_engine.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

constexpr int kNumbers = 5;
constexpr std::int64_t kRows = 9000;  // more than two 4096-row blocks of a column

struct Case {
  const char* what;
  bool missing = false;        // missing number cells
  bool weights = false;        // a frequency column, some weights 0
  bool roles = false;          // validation and test rows drawn
  bool interval_target = false;
  bool extreme_skipped = false;  // the largest x0 lies in a row that is not packed
};

// The table: x0 .. x4 numbers, t a text column of two levels (never
// missing), w a weight, y the target (0/1, or a number).
std::string make_csv(const Case& c) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  std::string text;
  for (int i = 0; i < kNumbers; ++i) text += "x" + std::to_string(i) + ",";
  text += "t,w,y\n";
  char number[40];
  for (std::int64_t r = 0; r < kRows; ++r) {
    const bool zero_weight = c.weights && r % 7 == 3;
    for (int i = 0; i < kNumbers; ++i) {
      if (c.missing && (rng() % 11) == 0) {
        text += ",";
        continue;
      }
      double v = u(rng);
      if (c.extreme_skipped && i == 0 && r == 4003) v = 1000.0;  // weight 0 below
      std::snprintf(number, sizeof number, "%.9g,", v);
      text += number;
    }
    text += (rng() & 1u) != 0 ? "alpha," : "beta,";
    text += zero_weight || (c.extreme_skipped && r == 4003) ? "0," : "2,";
    if (c.interval_target) {
      std::snprintf(number, sizeof number, "%.6g\n", u(rng));
      text += number;
    } else {
      text += (rng() & 1u) != 0 ? "1\n" : "0\n";
    }
  }
  return text;
}

// A model made over the table through the host's data source.
class Packed {
 public:
  Packed(const Case& c, std::int32_t workers, bool with_text) {
    host::CsvError error;
    if (!host::parse_csv(make_csv(c), "packing", *table_, error)) ADD_FAILURE() << error.message;
    for (const auto& column : table_->columns) names_.push_back(host::widen(column.name));
    nodes_.assign(names_.size(), gx::VariableNode{});
    for (std::size_t i = 0; i < names_.size(); ++i) {
      nodes_[i].name = names_[i].data();
      nodes_[i].name_length = static_cast<std::int64_t>(names_[i].size());
      const bool target = table_->columns[i].name == "y";
      nodes_[i].level_kind = (table_->columns[i].numeric && !(target && !c.interval_target)) ? 0 : 1;
      nodes_[i].index = -1;
      nodes_[i].next = i + 1 < names_.size() ? &nodes_[i + 1] : nullptr;
    }
    gx::set_kernel(host::services());
    host::set_data_set(table_);
    engine_ = vqgx3(host::services(), nullptr);
    InstanceParams params = test_support::MemoryEngine::local_params(workers);
    params.variable_lists[0] = nodes_.data();
    params.interval_target = c.interval_target ? 1 : 0;
    if (c.weights || c.extreme_skipped) params.frequency_index = column("w");
    methods_ = gx::create_engine_instance(engine_, &params, nullptr);
    EXPECT_NE(methods_, nullptr);
    if (methods_ == nullptr) return;
    EXPECT_EQ(gx::prepare_inputs(methods_), GX_OK);
    for (int i = 0; i < kNumbers; ++i) inputs_.push_back(node("x" + std::to_string(i)).index);
    if (with_text) inputs_.push_back(node("t").index);
    gx::ModelParams p = test_support::MemoryEngine::model_params(node("y").index, inputs_);
    p.bins = 20;
    p.rows_per_block = 97;  // many blocks, and a last one partly filled
    if (c.interval_target) p.criteria = 256;  // F-Test
    if (c.roles) {
      p.validation_fraction = 0.3;
      p.test_fraction = 0.2;
    }
    EXPECT_EQ(gx::create_model(methods_, &id_, &p), GX_OK);
    model_ = gx::find_model(methods_->instance, id_);
    EXPECT_NE(model_, nullptr);
  }
  ~Packed() {
    if (methods_ != nullptr) methods_->destroy_engine_instance(&methods_);
    engine_->destroy_engine_interface(engine_);
    host::set_data_set(nullptr);
  }
  const gx::ModelContext* model() const { return model_; }
  std::int32_t workers() const { return methods_->instance->worker_count; }

 private:
  std::int32_t column(const std::string& name) const {
    for (std::size_t i = 0; i < table_->columns.size(); ++i) {
      if (table_->columns[i].name == name) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
  const gx::VariableNode& node(const std::string& name) const {
    return nodes_[static_cast<std::size_t>(column(name))];
  }

  std::shared_ptr<host::CsvTable> table_ = std::make_shared<host::CsvTable>();
  std::vector<std::u16string> names_;
  std::vector<gx::VariableNode> nodes_;
  std::vector<std::int32_t> inputs_;
  EngineInterface* engine_ = nullptr;
  EngineMethods* methods_ = nullptr;
  std::int32_t id_ = -1;
  gx::ModelContext* model_ = nullptr;
};

// The binning rule over the merged range, written out: missing values take
// B - 1, any other value min(B - 2, floor((B - 1) ((x - m) / (M - m)))).
std::uint32_t rule_code(double x, double m, double M, std::uint32_t bins) {
  if (gx::is_missing(x)) return bins - 1;
  const double p = std::floor(static_cast<double>(bins - 1) * ((x - m) / (M - m)));
  return static_cast<std::uint32_t>(std::min(std::max(p, 0.0), static_cast<double>(bins - 2)));
}

// Calls f(role, chain, block) for every block of worker w, in chain order.
template <typename F>
void each_block(const gx::ModelContext* m, std::int32_t w, F&& f) {
  gx::RowBlock** const* roles[3] = {m->training_blocks, m->validation_blocks, m->test_blocks};
  for (int r = 0; r < 3; ++r) {
    if (roles[r] == nullptr) continue;
    for (std::int32_t k = 0; k < m->chains_per_worker; ++k) {
      for (const gx::RowBlock* b = roles[r][w][k]; b != nullptr; b = b->next) f(r, k, b);
    }
  }
}

const Case kCases[] = {
    {"numbers", false, false, false, false, false},
    {"missing cells", true, false, false, false, false},
    {"weights", true, true, false, false, false},
    {"roles", true, false, true, false, false},
    {"interval target", true, false, false, true, false},
    {"the largest value in a row not packed", false, false, false, false, true},
};

// Every block's codes are the rule's over the merged ranges, those of the
// rows packed (a row left out may hold a larger value).
TEST(Packing, BinCodesFollowTheRuleOverTheMergedRanges) {
  for (const Case& c : kCases) {
    for (const std::int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      Packed packed(c, workers, false);
      const gx::ModelContext* m = packed.model();
      ASSERT_NE(m, nullptr);
      const auto bins = static_cast<std::uint32_t>(m->params.bins);
      const std::int32_t first = c.interval_target ? 1 : 0;
      std::int64_t rows = 0;
      for (std::int32_t w = 0; w < packed.workers(); ++w) {
        each_block(m, w, [&](int, std::int32_t, const gx::RowBlock* b) {
          ASSERT_EQ(b->bin_width, gx::block_bin_width(bins, b->missing_kind != 0));
          for (std::int32_t i = 0; i < kNumbers; ++i) {
            const double lo = m->input_stats[4 * i];
            const double hi = m->input_stats[4 * i + 1];
            ASSERT_TRUE(gx::input_is_binned(m, i));
            const gx::PackedColumn x = gx::packed_column(b, first + i, gx::STORAGE_DOUBLE);
            for (std::int32_t row = 0; row < b->row_count; ++row) {
              ASSERT_EQ(gx::bin_code_at(b, first + i, row), rule_code(x.number_at(row), lo, hi, bins))
                  << "input " << i << " value " << x.number_at(row);
            }
          }
          rows += b->row_count;
        });
      }
      EXPECT_GT(rows, kRows / 2);
      if (c.extreme_skipped) {
        EXPECT_LT(m->input_stats[1], 1000.0);  // the ranges are the packed rows'
      }
    }
  }
}

// Rows of number inputs take the short path; with a text input beside them
// they take the general one. Both pack every row into the same worker,
// role, chain and block, with the same weights, numbers and codes.
TEST(Packing, NumberRowsPackAsTheGeneralPathPacksThem) {
  for (const Case& c : kCases) {
    for (const std::int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      Packed numbers(c, workers, false);
      Packed general(c, workers, true);
      const gx::ModelContext* a = numbers.model();
      const gx::ModelContext* b = general.model();
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      for (int s = 0; s < 4 * kNumbers; ++s) ASSERT_EQ(a->input_stats[s], b->input_stats[s]) << s;
      for (int k = 0; k < 13; ++k) ASSERT_EQ(a->counts[k], b->counts[k]) << k;
      const std::int32_t first = c.interval_target ? 1 : 0;
      for (std::int32_t w = 0; w < numbers.workers(); ++w) {
        std::vector<const gx::RowBlock*> left, right;
        each_block(a, w, [&](int, std::int32_t, const gx::RowBlock* x) { left.push_back(x); });
        each_block(b, w, [&](int, std::int32_t, const gx::RowBlock* x) { right.push_back(x); });
        ASSERT_EQ(left.size(), right.size());
        for (std::size_t k = 0; k < left.size(); ++k) {
          const gx::RowBlock* x = left[k];
          const gx::RowBlock* y = right[k];
          ASSERT_EQ(x->row_count, y->row_count);
          ASSERT_EQ(x->missing_kind, y->missing_kind);
          ASSERT_EQ(x->bin_width, y->bin_width);
          for (std::int32_t row = 0; row < x->row_count; ++row) {
            if (x->weights != nullptr) {
              ASSERT_EQ(x->weights[row], y->weights[row]);
            }
            for (std::int32_t c2 = 0; c2 < first + kNumbers; ++c2) {
              const gx::PackedColumn p = gx::packed_column(x, c2, gx::STORAGE_DOUBLE);
              const gx::PackedColumn q = gx::packed_column(y, c2, gx::STORAGE_DOUBLE);
              ASSERT_EQ(std::bit_cast<std::uint64_t>(p.number_at(row)),
                        std::bit_cast<std::uint64_t>(q.number_at(row)));
              if (c2 >= first) {
                ASSERT_EQ(gx::bin_code_at(x, c2, row), gx::bin_code_at(y, c2, row));
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
