#include "grow/split_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "data/binning.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/sort.h"
#include "frame/worker_pool.h"
#include "grow/level_grouping.h"
#include "grow/missing_branch.h"
#include "grow/node_stats.h"
#include "grow/ordered_search.h"
#include "grow/search_counts.h"
#include "tree/impurity.h"
#include "tree/store.h"

namespace gx {
namespace {

// The branch limit's range after create model; a byte holds every count
// derived from it.
constexpr std::int32_t kLeastBranchLimit = 2;
constexpr std::int32_t kGreatestBranchLimit = 50;

// Below this a denominator of the information criteria gives no split.
constexpr double kLeastDenominator = 1e-9;

bool is_interval_target(const ModelContext* model) { return model->target_level_count < 0; }

double log2_of(double x) { return impurity_detail::log2_exact_inline(x); }

// -sum over the counts m > 0 of (m / N) log2(m / N).
template <typename Count>
double entropy_of_counts(std::span<const Count> counts, double total) {
  double sum = 0.0;
  for (const Count m : counts) {
    if (m > 0) {
      const double share = static_cast<double>(m) / total;
      sum += share * log2_of(share);
    }
  }
  return 0.0 - sum;
}

// ---- the node table of one item ----

// Where an item's entries lie in its slot's node table: entry (level l,
// cell k) of a class target at k x plane + base + l, of an interval target
// at (base + l) x 4 + k.
struct TableView {
  const double* table = nullptr;
  std::int64_t plane = 0;  // T x o
  std::int64_t base = 0;   // off(i) x o + c x L(i)
  std::int32_t cells = 0;  // cells per entry: K, or 4
  bool moments = false;    // interval target
  // The same entries as fixed-point sums where the model's sums are exact
  // (ModelContext.fixed_scale), else null: a candidate's branch rows are
  // summed from these, so that two splits that part the rows alike have
  // the same rows, bit for bit, whichever input parts them.
  const FixedCell* exact = nullptr;
  const FixedScale* scale = nullptr;
  // Where the entries are those of the levels that rows have alone (a
  // table the split search counted, grow/search_counts.h): each level's
  // entry, entry 0 (all zeros) for a level without rows. Null: a level is
  // its entry.
  const std::int32_t* rows_of = nullptr;

  std::int64_t entry(std::int64_t level) const { return rows_of != nullptr ? rows_of[level] : level; }
  double cell(std::int64_t level, std::int32_t k) const {
    const std::int64_t e = entry(level);
    return moments ? table[(base + e) * 4 + k] : table[k * plane + base + e];
  }
  // Adds the entry's cells into a row of `cells` doubles.
  void add_to(std::int64_t level, double* row) const {
    for (std::int32_t k = 0; k < cells; ++k) row[k] += cell(level, k);
  }
  double weight(std::int64_t level) const {
    if (moments) return cell(level, 0);
    double w = 0.0;
    for (std::int32_t k = 0; k < cells; ++k) w += cell(level, k);
    return w;
  }
  // The entry's cell as a fixed-point sum (exact set), and the double a
  // sum of such cells stands for.
  // (Rows that all weigh 1 read their weight from the row count.)
  FixedWord exact_cell(std::int64_t level, std::int32_t k) const {
    std::int64_t at = 0;
    read_lane(*scale, moments, fixed_lane(moments, k), at);
    const std::int64_t e = entry(level);
    return fixed_of(moments ? exact[(base + e) * 4 + k + at] : exact[k * plane + base + e]);
  }
  double exact_value(FixedWord sum, std::int32_t k) const {
    std::int64_t at = 0;
    return fixed_value(*scale, read_lane(*scale, moments, fixed_lane(moments, k), at), sum);
  }
  // Positive weight in some target plane (class) or in the weight cell.
  bool has_weight(std::int64_t level) const {
    if (moments) return cell(level, 0) > 0.0;
    for (std::int32_t k = 0; k < cells; ++k) {
      if (cell(level, k) > 0.0) return true;
    }
    return false;
  }
};

// How the rows handed to the grouping routines are formed.
enum class RowForm : std::uint8_t {
  level_counts,     // class target: K weights
  moments,          // interval target: the four moment cells
  numbered_levels,  // class target read as numbers: four moment cells, y = level index
};

std::int32_t row_cells(RowForm form, std::int32_t entry_cells) {
  return form == RowForm::level_counts ? entry_cells : 4;
}

// Writes one row: the key, then the cells of the entry in the row form.
void write_row(const TableView& t, RowForm form, std::int64_t level, double key, double* row) {
  row[0] = key;
  double* cells = row + 1;
  switch (form) {
    case RowForm::level_counts:
    case RowForm::moments:
      for (std::int32_t k = 0; k < t.cells; ++k) cells[k] = t.cell(level, k);
      return;
    case RowForm::numbered_levels: {
      double w = 0.0, s = 0.0, q = 0.0;
      for (std::int32_t k = 0; k < t.cells; ++k) {
        const double wk = t.cell(level, k);
        const double y = static_cast<double>(k);
        w += wk;
        s += wk * y;
        q += wk * y * y;
      }
      cells[0] = w;
      cells[1] = s;
      cells[2] = q;
      cells[3] = static_cast<double>(t.cells);
      return;
    }
  }
}

// The weight of a row's cells: the first cell of a moment row, else the
// sum of the cells.
// The sum of `count` values `stride` apart, in four interleaved partial
// sums so that the additions do not wait on one another; the order is
// fixed, so the sum is the same bits wherever it is formed.
double run_sum(const double* p, std::int64_t count, std::int64_t stride) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += p[i * stride];
    s1 += p[(i + 1) * stride];
    s2 += p[(i + 2) * stride];
    s3 += p[(i + 3) * stride];
  }
  for (; i < count; ++i) s0 += p[i * stride];
  return (s0 + s1) + (s2 + s3);
}

// The sums of the cells of the entries [a, a + count) into out (`cells`
// doubles), in a fixed order: moment entries (their four cells side by
// side) in two interleaved partial sums, level counts (one plane per cell)
// by run_sum.
void sum_entries(const TableView& t, std::int64_t a, std::int64_t count, double* out) {
  if (t.moments) {
    const double* p = t.table + (t.base + a) * 4;
    double even[4] = {0.0, 0.0, 0.0, 0.0};
    double odd[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t r = 0;
    for (; r + 2 <= count; r += 2) {
      for (std::int32_t k = 0; k < 4; ++k) {
        even[k] += p[r * 4 + k];
        odd[k] += p[r * 4 + 4 + k];
      }
    }
    if (r < count) {
      for (std::int32_t k = 0; k < 4; ++k) even[k] += p[r * 4 + k];
    }
    for (std::int32_t k = 0; k < 4; ++k) out[k] = even[k] + odd[k];
    return;
  }
  for (std::int32_t k = 0; k < t.cells; ++k) out[k] = run_sum(t.table + k * t.plane + t.base + a, count, 1);
}

// Rows of the levels first, first + 1, ... from one level-count plane per
// cell; kCells > 0 fixes the cell count so that the copy of a row unrolls.
template <std::int32_t kCells>
void copy_plane_rows(const double* src, std::int64_t plane, std::int32_t cells, std::int64_t first,
                     std::int64_t count, double* rows, std::int64_t width) {
  const std::int32_t n = kCells > 0 ? kCells : cells;
  for (std::int64_t r = 0; r < count; ++r) {
    double* row = rows + r * width;
    row[0] = static_cast<double>(first + r);
    for (std::int32_t k = 0; k < n; ++k) row[1 + k] = src[k * plane + r];
  }
}

// The rows of the levels [first, first + count), keys the level indexes,
// each cell copied column by column.
void write_range_rows(const TableView& t, RowForm form, std::int64_t first, std::int64_t count,
                      double* rows, std::size_t width) {
  if (form == RowForm::numbered_levels || t.rows_of != nullptr) {
    for (std::int64_t r = 0; r < count; ++r) {
      write_row(t, form, first + r, static_cast<double>(first + r), rows + r * static_cast<std::int64_t>(width));
    }
    return;
  }
  const auto w = static_cast<std::int64_t>(width);
  if (t.moments) {
    // The four moments of an entry lie together.
    const double* src = t.table + (t.base + first) * 4;
    for (std::int64_t r = 0; r < count; ++r) {
      double* row = rows + r * w;
      row[0] = static_cast<double>(first + r);
      std::memcpy(row + 1, src + r * 4, 4 * sizeof(double));
    }
    return;
  }
  const double* src = t.table + t.base + first;
  switch (t.cells) {
    case 2: return copy_plane_rows<2>(src, t.plane, 2, first, count, rows, w);
    case 3: return copy_plane_rows<3>(src, t.plane, 3, first, count, rows, w);
    default: return copy_plane_rows<0>(src, t.plane, t.cells, first, count, rows, w);
  }
}

double cells_weight(const double* cells, std::int32_t count, bool moment_row) {
  if (moment_row) return cells[0];
  double w = 0.0;
  for (std::int32_t k = 0; k < count; ++k) w += cells[k];
  return w;
}

// ---- the score code and method of a tree ----

struct Scoring {
  std::int32_t code;
  std::uint32_t method;  // the requested method; above SEARCH_ORDERED: by the limits
};

Scoring scoring_for(const ModelContext* model, std::uint32_t criterion, bool nominal) {
  const auto global = static_cast<std::uint32_t>(model->params.score_code);
  const auto requested = static_cast<std::uint32_t>(model->params.search_method);
  if (global <= SCORE_LAST) {
    const auto code = global == SCORE_FAST_CHAID_GLOBAL ? static_cast<std::int32_t>(SCORE_FAST_CHAID)
                                                        : static_cast<std::int32_t>(global);
    return {code, code == SCORE_FAST_CHAID ? static_cast<std::uint32_t>(SEARCH_ORDERED) : requested};
  }
  switch (criterion) {
    case CRITERION_GINI:
      return {SCORE_GINI, requested};
    case CRITERION_FAST_CHAID:
      return {SCORE_FAST_CHAID, SEARCH_ORDERED};
    case CRITERION_CHI_SQUARE:
      return {SCORE_CHI_SQUARE, requested};
    case CRITERION_CHAID:
      return {is_interval_target(model) ? SCORE_F_TEST : SCORE_CHI_SQUARE,
              nominal ? static_cast<std::uint32_t>(SEARCH_MERGING)
                      : static_cast<std::uint32_t>(SEARCH_ORDERED)};
    case CRITERION_F_TEST:
      return {SCORE_F_TEST, requested};
    case CRITERION_VARIANCE:
      return {SCORE_SSE, requested};
    default:
      return {SCORE_ENTROPY, requested};
  }
}

// ---- one work item ----

// What every item of one call shares.
struct CallContext {
  EngineInstance* instance;
  ModelContext* model;
  std::span<double> work_rows;
  std::span<double> test_scratch;
  std::span<double> level_rows;
  std::span<std::int32_t> cut_positions;
  std::span<std::uint8_t> radix;
  std::span<std::uint8_t> group_map;
  std::span<std::int32_t> group_level_counts;
  std::int32_t branch_limit;  // b before any reservation
  bool numbered;              // the class target's levels are numbers
  std::uint8_t count_flag;    // the F test counts observations
  AncestorStops* ancestors;   // this worker's, or null: each search walks
};

// One (slot, position, child) item with its place in the node table.
struct Item {
  std::int32_t slot;
  std::int32_t input;
  const TreeNode* node;  // the node searched
  TableView view;
  std::int64_t L;
  SplitCandidate* candidate;
  // Where the split search counted the node's rows itself and marked the
  // level rows they land in: those level rows (codes, ascending; every
  // other entry of the view is 0), so that an interval input's search and
  // sums read only them. Not `marked`: every level row is read.
  bool marked = false;
  std::span<const std::int32_t> occupied = {};
};

class ItemSearch {
 public:
  ItemSearch(const CallContext& call, const Item& item)
      : call_(call), model_(call.model), params_(call.model->params), item_(item),
        cand_(*item.candidate) {}

  // The value of the item's best split, or the missing value.
  double run() {
    interval_input_ = model_->input_storage[item_.input] == STORAGE_DOUBLE;
    nominal_ = !interval_input_ && is_nominal_input(item_.input, model_);
    if (!reach()) return kMissing;
    const Scoring scoring =
        scoring_for(model_, model_->tree_criterion[slot_tree(model_, item_.slot)], nominal_);
    code_ = scoring.code;
    if (!code_fits_target()) return kMissing;
    form_ = is_interval_target(model_)
                ? RowForm::moments
                : (call_.numbered && score_reads_moments(code_) ? RowForm::numbered_levels
                                                                : RowForm::level_counts);
    cells_ = row_cells(form_, item_.view.cells);
    method_ = choose_search_method(scoring.method,
                                   nominal_ ? GroupingShape::nominal : GroupingShape::ordered, n_,
                                   call_.branch_limit, cells_, params_.exhaustive_limit,
                                   params_.merge_limit);
    if (!build_rows()) return kMissing;
    branches_ = call_.branch_limit;
    reserve_missing_branch();
    std::int32_t cuts = search();
    if (cuts < 1) {
      if (!missing_present_) return kMissing;
      cuts = 0;  // the missing-only split
    }
    realise(cuts);
    return value(cuts);
  }

 private:
  // Which levels or bins can reach the node; n.
  bool reach() {
    if (interval_input_) {
      first_ = 0;
      end_ = static_cast<std::int32_t>(item_.L - 1);
      const double* stats = model_->input_stats + 4 * static_cast<std::int64_t>(item_.input);
      if (call_.ancestors != nullptr) {
        call_.ancestors->bin_range(item_.node, first_, end_, stats[0], stats[1], item_.input,
                                   params_.split_once);
      } else {
        ancestor_bin_range(item_.node, first_, end_, stats[0], stats[1], item_.input,
                           params_.split_once);
      }
      n_ = end_ - first_;
      if (item_.marked) range_bins_ = bins_in(first_, end_);
      return n_ >= 2;
    }
    map_ = static_cast<std::uint8_t*>(cand_.values);
    const std::uint8_t first_level =
        model_->input_has_missing != nullptr ? model_->input_has_missing[item_.input] : 0;
    n_ = levels_reaching_node(std::span<std::uint8_t>(map_, static_cast<std::size_t>(item_.L)),
                              item_.input, static_cast<std::int32_t>(item_.L), item_.node,
                              first_level, params_.split_once);
    return n_ >= 2;
  }

  // A refused score code never reaches a search; a model built another way
  // with a code that reads the wrong rows gets no split rather than a
  // misread table.
  bool code_fits_target() const {
    const bool moments = score_reads_moments(code_);
    if (is_interval_target(model_)) return moments;
    return !moments || call_.numbered;
  }

  bool moment_rows() const { return form_ != RowForm::level_counts; }
  std::size_t row_width() const { return static_cast<std::size_t>(cells_) + 1; }
  double* row(std::int32_t r) const { return rows_ + static_cast<std::size_t>(r) * row_width(); }

  // The rows, in key order, into the first half of the level-row buffer.
  bool build_rows() {
    // A marked interval input's rows are its occupied bins of the range,
    // three at the least: as many rows as the node has, at the most.
    const std::int64_t needed = interval_input_ && item_.marked
                                    ? std::max<std::int64_t>(static_cast<std::int64_t>(range_bins_.size()), 3)
                                    : item_.L;
    const std::size_t room = static_cast<std::size_t>(needed) * row_width();
    const bool fits = call_.level_rows.size() >= 2 * room && call_.work_rows.size() >= room;
    GX_EXPECT(fits);
    if (!fits) return false;
    rows_ = call_.level_rows.data();
    spare_ = rows_ + room;
    std::int32_t r = 0;
    if (interval_input_) {
      // The ordered search reads the bins' cells where they lie; only levels
      // read as numbers need rows of their own.
      // A marked item's occupied bins alone: every other bin's row is 0
      // (numbered levels' moment rows hold the level count in their count
      // cell, which no ordered search reads).
      in_place_ = form_ != RowForm::numbered_levels && item_.view.rows_of == nullptr;
      compressed_ = item_.marked;
      if (compressed_) {
        in_place_ = false;
        // The exhaustive enumeration runs from three rows on: with fewer
        // occupied bins, rows of empty ones make up three, as there are in
        // the range.
        if (method_ == SEARCH_EXHAUSTIVE && range_bins_.size() < 3 && n_ >= 3) pad_range_bins();
        for (std::size_t r = 0; r < range_bins_.size(); ++r) {
          write_row(item_.view, form_, range_bins_[r], static_cast<double>(range_bins_[r]),
                    row(static_cast<std::int32_t>(r)));
        }
        return true;
      }
      if (!in_place_) write_range_rows(item_.view, form_, first_, n_, rows_, row_width());
      return true;
    }
    // A merging search under a test never merges a level without rows at
    // the node (no statistic compares it with another): kept, it would be a
    // branch of its own, too light to be taken, and the input could never
    // split here. Such a level goes with the missing values instead, as a
    // light level does; it still counts among the levels of the test's
    // Bonferroni adjustment.
    const bool empty_aside = nominal_ && method_ == SEARCH_MERGING && score_is_test(code_);
    for (std::int64_t l = 0; l + 1 < item_.L; ++l) {
      if (map_[l] == LEVEL_MAP_NO_CHILD) continue;
      double* out = row(r);
      write_row(item_.view, form_, l, static_cast<double>(l), out);
      const double weight = cells_weight(out + 1, cells_, moment_rows());
      const bool empty = empty_aside && !(weight > 0.0);
      if (nominal_ && (weight < params_.min_level_count || empty)) {
        // A light nominal level travels with the missing values.
        map_[l] = LEVEL_MAP_MISSING_CHILD;
        --n_;
        if (empty && !(weight < params_.min_level_count)) ++empty_levels_;
        continue;
      }
      ++r;
    }
    GX_EXPECT(r == n_);
    return true;
  }

  // Policy 1 keeps a branch for the missing values when the node has any.
  void reserve_missing_branch() {
    if (params_.missing_policy != MISSING_OWN_BRANCH) return;
    bool present = false;
    if (interval_input_) {
      present = item_.view.has_weight(item_.L - 1);
    } else if (n_ > 0) {
      for (std::int64_t l = 0; l < item_.L && !present; ++l) {
        present = map_[l] == LEVEL_MAP_MISSING_CHILD && item_.view.has_weight(l);
      }
    }
    if (present) {
      --branches_;
      missing_present_ = true;
    }
  }

  // Interval targets: no value split below the least impurity. The gate
  // reads the weighted moments of the present rows, which the value
  // branches of the candidate hold between them: a value split whose rows
  // fail it becomes the missing-only split (under policy 1, with missing
  // values and a branch to spare) or no split. False for no split.
  bool impurity_gate(std::int32_t& cuts, std::int32_t& B) {
    if (!is_interval_target(model_)) return true;
    double pooled[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::int32_t b = 0; b < B; ++b) {
      for (std::int32_t k = 0; k < 3; ++k) pooled[k] += branch_row(b)[k];
    }
    if (!(pooled[0] > 0.0)) return false;
    double variance = kMissing;
    node_mean_variance(pooled, 1, 4, nullptr, &variance, kMissing, 1);
    if (!is_no_value(variance) && !(variance < params_.min_impurity)) return true;
    if (!(branches_ > 1 && missing_present_)) return false;
    if (cuts > 0) {
      cuts = 0;
      B = 1;
      realise(0);
      fill_present_rows(0, B);
    }
    return true;
  }

  // The grouping: the number of cuts v (below 1: no value split).
  std::int32_t search() {
    if (branches_ < 2 || n_ < 2) return 0;
    if (code_ == SCORE_FAST_CHAID && nominal_) sort_rows();
    if (nominal_ && (method_ == SEARCH_EXHAUSTIVE || method_ == SEARCH_MERGING)) {
      grouped_ = true;
      const auto limit = static_cast<std::uint8_t>(std::min(branches_, n_));
      const std::size_t used = static_cast<std::size_t>(n_) * row_width();
      const std::int32_t groups = group_levels(
          *model_, n_, cells_, std::span<const double>(rows_, used), call_.work_rows,
          call_.group_map, limit, method_, code_, call_.radix, call_.group_level_counts);
      return groups - 1;
    }
    const std::int32_t max_cuts = std::min(branches_ - 1, n_ - 1);
    const bool fits = call_.cut_positions.size() >= static_cast<std::size_t>(max_cuts);
    GX_EXPECT(fits);
    if (!fits) return 0;
    const auto rows = compressed_ ? static_cast<std::int32_t>(range_bins_.size()) : n_;
    const std::int32_t cuts =
        group_ordered_cells(params_.min_branch_weight, rows, cells_, ordered_cells(),
                            call_.work_rows.data(), call_.cut_positions.data(), max_cuts,
                            params_.distance_threshold, static_cast<std::int32_t>(method_), code_);
    // A cut after an occupied bin is the cut after that bin of the range.
    for (std::int32_t j = 0; compressed_ && j < cuts; ++j) {
      std::int32_t& cut = call_.cut_positions[static_cast<std::size_t>(j)];
      cut = range_bins_[static_cast<std::size_t>(cut)] - first_;
    }
    return cuts;
  }

  // The cells the ordered search reads: the node table's own entries of the
  // bins [first, end), or the rows built.
  OrderedCells ordered_cells() const {
    if (!in_place_) return {rows_ + 1, static_cast<std::int64_t>(row_width()), 1};
    const TableView& t = item_.view;
    if (t.moments) return {t.table + (t.base + first_) * 4, 4, 1};
    return {t.table + t.base + first_, 1, t.plane};
  }

  // The ordered search of a nominal input under FastCHAID takes the rows by
  // ascending weight of the event level.
  void sort_rows() {
    LevelRowOrder order{cells_, model_->event_level};
    void* array = rows_;
    void* scratch = spare_;
    merge_sort_stable(&array, &scratch, n_,
                      static_cast<std::int64_t>(row_width() * sizeof(double)),
                      &compare_level_rows, &order);
    rows_ = static_cast<double*>(array);
  }

  // The rows [a, b) of value group g of an ordered search with v cuts.
  std::int32_t group_start(std::int32_t g) const {
    return g == 0 ? 0 : call_.cut_positions[static_cast<std::size_t>(g - 1)] + 1;
  }
  std::int32_t group_end(std::int32_t g, std::int32_t cuts) const {
    return g == cuts ? n_ : call_.cut_positions[static_cast<std::size_t>(g)] + 1;
  }

  // Cut points or level map of a split with v cuts (0: the missing-only
  // split, every kept level in branch 0).
  void realise(std::int32_t cuts) {
    if (interval_input_) {
      auto* points = static_cast<double*>(cand_.values);
      const double* stats = model_->input_stats + 4 * static_cast<std::int64_t>(item_.input);
      for (std::int32_t j = 0; j < cuts; ++j) {
        const std::int64_t k = first_ + call_.cut_positions[static_cast<std::size_t>(j)] + 1;
        points[j] = bin_lower_edge(k, stats[0], stats[1], static_cast<std::uint32_t>(item_.L));
      }
      cand_.value_count = cuts;
      return;
    }
    if (cuts == 0) {
      for (std::int32_t r = 0; r < n_; ++r) map_[static_cast<std::int64_t>(row(r)[0])] = 0;
      return;
    }
    if (grouped_) {
      for (std::int32_t r = 0; r < n_; ++r) {
        map_[static_cast<std::int64_t>(row(r)[0])] = call_.group_map[static_cast<std::size_t>(r)];
      }
      return;
    }
    std::int32_t g = 0;
    for (std::int32_t r = 0; r < n_; ++r) {
      map_[static_cast<std::int64_t>(row(r)[0])] = static_cast<std::uint8_t>(g);
      if (g < cuts && r == call_.cut_positions[static_cast<std::size_t>(g)]) ++g;
    }
  }

  double* branch_row(std::int32_t b) const {
    return cand_.branch_sums + static_cast<std::int64_t>(b) * item_.view.cells;
  }
  double branch_weight(std::int32_t b) const {
    return cells_weight(branch_row(b), item_.view.cells, item_.view.moments);
  }

  // The branch table, the missing-value placement, the weight rules and the
  // value of a split with v cuts.
  double value(std::int32_t cuts) {
    const std::int32_t C = item_.view.cells;
    std::int32_t B = cuts + 1;
    fill_present_rows(cuts, B);
    if (!impurity_gate(cuts, B)) return kMissing;
    if (!is_interval_target(model_) && present_target_levels(B) < 2) return kMissing;
    if (total_weight(B) < params_.min_branch_weight) return kMissing;
    add_missing_row(B);

    const bool fits = call_.test_scratch.size() >= static_cast<std::size_t>(std::max(C, 4));
    GX_EXPECT(fits);
    if (!fits) return kMissing;
    assign_missing_row(cand_.branch_sums, C, B + 1, &cand_.missing_branch,
                       is_interval_target(model_) ? 1 : 0, params_.missing_criterion,
                       params_.missing_policy, call_.test_scratch);
    const bool joined = cand_.missing_branch < B;
    if (joined) {
      exact_joined_row(cand_.missing_branch, B);
      relabel_missing_levels(static_cast<std::uint8_t>(B), cand_.missing_branch);
    } else {
      ++B;
    }
    cand_.last_branch = static_cast<std::uint8_t>(B - 1);
    for (std::int32_t b = 0; b < B; ++b) {
      if (!(branch_weight(b) >= params_.min_branch_weight)) return kMissing;
    }

    BranchScoring scoring;
    scoring.criterion = model_->tree_criterion[slot_tree(model_, item_.slot)];
    scoring.interval_target = is_interval_target(model_);
    scoring.cells = C;
    scoring.branches = B;
    // The weight of the branches themselves: under policy 0 the missing
    // values stay out of every branch, and so out of the shares.
    scoring.weight = total_weight(B);
    scoring.bonferroni = {params_.bonferroni, n_ + empty_levels_, static_cast<std::uint8_t>(nominal_ ? 1 : 0),
                          static_cast<std::uint8_t>(joined ? 1 : 0)};
    scoring.count_flag = call_.count_flag;
    scoring.sir_weight = params_.sir_weight;
    scoring.class_argument = model_->event_level;
    if (scoring.criterion == CRITERION_SIR) {
      scoring.count_split_information = count_split_information(cuts, B);
    }
    const double result = score_branch_table(scoring, cand_.branch_sums, call_.test_scratch.data(),
                                             cand_.branch_levels, cand_.branch_means);
    if (interval_input_) {
      cand_.kind = SPLIT_INTERVAL;
    } else {
      cand_.kind = SPLIT_NOMINAL;
      cand_.value_count = static_cast<std::int32_t>(item_.L);
    }
    return is_no_value(result) ? kMissing : result;
  }

  // Rows 0 to B of the branch table: cleared, then the present values in
  // their branches.
  void fill_present_rows(std::int32_t cuts, std::int32_t B) {
    std::fill_n(cand_.branch_sums,
                static_cast<std::size_t>(B + 1) * static_cast<std::size_t>(item_.view.cells), 0.0);
    add_present_values(cuts);
  }

  void add_present_values(std::int32_t cuts) {
    if (interval_input_) {
      // Each branch is a run of bins.
      for (std::int32_t g = 0; g <= cuts; ++g) {
        const std::int64_t first = first_ + group_start(g);
        const std::int64_t count = group_end(g, cuts) - group_start(g);
        if (exact()) {
          exact_row(branch_row(g), [&](auto add) { add(first, first + count); });
        } else if (item_.marked) {
          sum_bins(bins_in(first, first + count), branch_row(g));
        } else {
          sum_entries(item_.view, first, count, branch_row(g));
        }
      }
      return;
    }
    if (exact()) {
      exact_level_rows(0, cuts + 1, [&](std::int64_t l) {
        return l + 1 < item_.L && map_[l] < LEVEL_MAP_MISSING_CHILD ? map_[l] : -1;
      });
      return;
    }
    for (std::int64_t l = 0; l + 1 < item_.L; ++l) {
      if (map_[l] < LEVEL_MAP_MISSING_CHILD) item_.view.add_to(l, branch_row(map_[l]));
    }
  }

  bool exact() const { return item_.view.exact != nullptr; }

  // The occupied bins of [first, end) (a marked item).
  std::span<const std::int32_t> bins_in(std::int64_t first, std::int64_t end) const {
    const auto bins = item_.occupied;
    const auto a = std::lower_bound(bins.begin(), bins.end(), first);
    const auto b = std::lower_bound(a, bins.end(), end);
    return bins.subspan(static_cast<std::size_t>(a - bins.begin()), static_cast<std::size_t>(b - a));
  }

  // The first bins of the range up to three, every occupied one among them.
  void pad_range_bins() {
    std::size_t count = 0;
    std::size_t next = 0;  // the next occupied bin
    for (std::int32_t b = first_; b < end_ && count < padded_.size(); ++b) {
      const bool occupied = next < range_bins_.size() && range_bins_[next] == b;
      if (occupied) ++next;
      if (occupied || count + (range_bins_.size() - next) < padded_.size()) padded_[count++] = b;
    }
    range_bins_ = {padded_.data(), count};
  }

  // The sums of the bins' entries into out: those of every bin of their
  // range, where the others are 0 and the sums are whole numbers (the only
  // plain sums of a marked item).
  void sum_bins(std::span<const std::int32_t> bins, double* out) const {
    const TableView& t = item_.view;
    for (std::int32_t k = 0; k < t.cells; ++k) {
      double sum = 0.0;
      for (const std::int32_t l : bins) sum += t.cell(l, k);
      out[k] = sum;
    }
  }

  // A row's cells, each the exact sum of the entries of the runs that
  // runs(add) hands to add(first, end), rounded once.
  template <typename Runs>
  void exact_row(double* row, Runs runs) const {
    const TableView& t = item_.view;
    for (std::int32_t k = 0; k < t.cells; ++k) {
      FixedWord sum = 0;
      runs([&](std::int64_t first, std::int64_t end) {
        if (item_.marked) {
          for (const std::int32_t l : bins_in(first, end)) sum += t.exact_cell(l, k);
          return;
        }
        for (std::int64_t l = first; l < end; ++l) sum += t.exact_cell(l, k);
      });
      row[k] = t.exact_value(sum, k);
    }
  }

  // Rows [first_row, end_row) of the branch table, each the exact sums of
  // the levels l whose row_of(l) names it, in one pass over the levels.
  template <typename RowOf>
  void exact_level_rows(std::int32_t first_row, std::int32_t end_row, RowOf row_of) const {
    const TableView& t = item_.view;
    FixedWord sums[kGreatestBranchLimit + 2];
    const std::int32_t rows = std::min(end_row - first_row, kGreatestBranchLimit + 2);
    for (std::int32_t k = 0; k < t.cells; ++k) {
      std::fill_n(sums, rows, FixedWord{0});
      for (std::int64_t l = 0; l < item_.L; ++l) {
        const std::int64_t r = row_of(l) - first_row;
        if (r >= 0 && r < rows) sums[r] += t.exact_cell(l, k);
      }
      for (std::int32_t r = 0; r < rows; ++r) branch_row(first_row + r)[k] = t.exact_value(sums[r], k);
    }
  }

  // After the missing-value row went into branch j (a policy that adds
  // it): that branch's row again, as the exact sums of its own levels and
  // the missing ones, so that it is the row of those rows whichever input
  // parts them. Before the missing levels are relabelled (they are B).
  void exact_joined_row(std::int32_t j, std::int32_t B) {
    if (!exact() || j >= B || params_.missing_policy == MISSING_LARGEST_UNCHANGED ||
        params_.missing_policy == MISSING_OWN_BRANCH) {
      return;
    }
    if (interval_input_) {
      const std::int64_t first = first_ + group_start(j);
      const std::int64_t end = first_ + group_end(j, B - 1);
      exact_row(branch_row(j), [&](auto add) {
        add(first, end);
        add(item_.L - 1, item_.L);
      });
      return;
    }
    exact_level_rows(j, j + 1, [&](std::int64_t l) { return map_[l] == j || map_[l] == B ? j : -1; });
  }

  std::int32_t present_target_levels(std::int32_t B) const {
    std::int32_t present = 0;
    for (std::int32_t k = 0; k < item_.view.cells; ++k) {
      double column = 0.0;
      for (std::int32_t b = 0; b < B; ++b) column += branch_row(b)[k];
      if (column > 0.0) ++present;
    }
    return present;
  }

  double total_weight(std::int32_t B) const {
    double w = 0.0;
    for (std::int32_t b = 0; b < B; ++b) w += branch_weight(b);
    return w;
  }

  // The missing values (and the light levels set aside) into row B.
  void add_missing_row(std::int32_t B) {
    double* missing = branch_row(B);
    if (interval_input_) {
      if (exact()) {
        exact_row(missing, [&](auto add) { add(item_.L - 1, item_.L); });
      } else {
        item_.view.add_to(item_.L - 1, missing);
      }
      return;
    }
    for (std::int64_t l = 0; l < item_.L; ++l) {
      if (map_[l] != LEVEL_MAP_MISSING_CHILD) continue;
      map_[l] = static_cast<std::uint8_t>(B);
      if (!exact()) item_.view.add_to(l, missing);
    }
    if (exact()) exact_level_rows(B, B + 1, [&](std::int64_t l) { return map_[l] == B ? B : -1; });
  }

  void relabel_missing_levels(std::uint8_t from, std::uint8_t to) {
    if (interval_input_) return;
    for (std::int64_t l = 0; l < item_.L; ++l) {
      if (map_[l] == from) map_[l] = to;
    }
  }

  // SC: how the levels or bins spread over the branches, in bits.
  double count_split_information(std::int32_t cuts, std::int32_t B) const {
    std::int32_t counts[kGreatestBranchLimit + 2] = {};
    double total = 0.0;
    if (interval_input_) {
      for (std::int32_t g = 0; g <= cuts; ++g) counts[g] = group_end(g, cuts) - group_start(g);
      total = static_cast<double>(n_);
      if (!(total > 0.0)) return 1.0;
      return entropy_of_counts(std::span<const std::int32_t>(counts, static_cast<std::size_t>(cuts + 1)), total);
    }
    for (std::int64_t l = 0; l + 1 < item_.L; ++l) {
      if (map_[l] < B) ++counts[map_[l]];
    }
    for (std::int32_t b = 0; b < B; ++b) total += counts[b];
    if (!(total > 0.0)) return 1.0;
    return entropy_of_counts(std::span<const std::int32_t>(counts, static_cast<std::size_t>(B)), total);
  }

  const CallContext& call_;
  ModelContext* model_;
  const ModelParams& params_;
  const Item& item_;
  SplitCandidate& cand_;

  bool interval_input_ = false;
  bool nominal_ = false;
  std::int32_t first_ = 0;  // interval input: the bins [first, end)
  std::int32_t end_ = 0;
  std::uint8_t* map_ = nullptr;  // class input: the level map
  std::int32_t n_ = 0;
  std::int32_t empty_levels_ = 0;  // set aside for having no rows (build_rows)
  std::int32_t code_ = SCORE_ENTROPY;
  std::uint32_t method_ = SEARCH_ORDERED;
  RowForm form_ = RowForm::level_counts;
  std::int32_t cells_ = 0;
  double* rows_ = nullptr;
  double* spare_ = nullptr;
  std::int32_t branches_ = 0;
  bool missing_present_ = false;
  bool grouped_ = false;
  bool in_place_ = false;  // the ordered search reads the node table itself
  // A marked item's occupied bins of [first, end); with compressed_ the
  // ordered search reads their rows alone.
  std::span<const std::int32_t> range_bins_ = {};
  std::array<std::int32_t, 3> padded_{};
  bool compressed_ = false;
};

// ---- the items of a call ----

// The node an item searches: the slot's node when it is a leaf, else its
// child.
const TreeNode* item_node(const TreeNode* slot_node, std::int32_t child) {
  if (slot_node->is_leaf != 0) return slot_node;
  if (slot_node->children == nullptr || child >= slot_node->child_count) return nullptr;
  return slot_node->children[child];
}

bool too_deep(const ModelContext* model, const TreeNode* slot_node) {
  const std::int32_t limit = model->params.max_depth;
  return limit >= 0 && slot_node->is_leaf == 0 &&
         static_cast<std::int64_t>(slot_node->depth) >= static_cast<std::int64_t>(limit) - 1;
}

}  // namespace

// ---- the pieces ----

bool is_ordinal_input(std::int32_t input, const ModelContext* model) {
  return model->input_storage[input] != STORAGE_DOUBLE && model->params.ordinal_inputs != nullptr &&
         model->params.ordinal_inputs[input] != 0;
}

bool is_nominal_input(std::int32_t input, const ModelContext* model) {
  return model->input_storage[input] != STORAGE_DOUBLE && !is_ordinal_input(input, model);
}

std::int32_t levels_reaching_node(std::span<std::uint8_t> level_map, std::int32_t input,
                                  std::int32_t L, const TreeNode* node,
                                  std::uint8_t first_level_flag, std::int32_t split_once) {
  if (L < 2 || level_map.size() < static_cast<std::size_t>(L)) return 0;
  const auto count = static_cast<std::size_t>(L);
  std::fill_n(level_map.begin(), count, std::uint8_t{0});
  if (first_level_flag != 0) level_map[0] = LEVEL_MAP_NO_CHILD;
  level_map[count - 1] = LEVEL_MAP_MISSING_CHILD;
  const TreeNode* child = node;
  for (const TreeNode* a = node != nullptr ? node->parent : nullptr; a != nullptr;
       child = a, a = a->parent) {
    if (a->split_input != input || a->split_kind != SPLIT_NOMINAL) continue;
    if (split_once != 0) return 0;
    const std::span<const std::uint8_t> map = nominal_map(a);
    for (std::size_t l = 0; l + 1 < count; ++l) {
      if (l >= map.size() || map[l] != child->child_index) level_map[l] = LEVEL_MAP_NO_CHILD;
    }
  }
  std::int32_t n = 0;
  for (std::size_t l = 0; l + 1 < count; ++l) n += level_map[l] != LEVEL_MAP_NO_CHILD ? 1 : 0;
  return n;
}

namespace {

// Whether an ancestor on the input (of interval kind), reached from
// `child`, leaves the walk going: one without cut points on whose first
// child the path lies (every other ancestor ends it).
bool passes_ancestor(const TreeNode* a, const TreeNode* child, std::int32_t split_once) {
  return split_once == 0 && child->child_index <= 0 && interval_cuts(a).empty();
}

// The range an ancestor on the input that ends the walk leaves, reached
// from `child`; `bins` is the starting range's bins of values.
void bound_by_ancestor(const TreeNode* a, const TreeNode* child, std::int32_t& first, std::int32_t& end,
                       double minimum, double maximum, std::uint32_t bins, std::int32_t split_once) {
  if (split_once != 0) {
    first = end = -1;
    return;
  }
  const std::span<const double> cuts = interval_cuts(a);
  const auto V = static_cast<std::int64_t>(cuts.size());
  const std::int64_t j = child->child_index;
  if (j > V) {
    end = first;  // the missing-value child of the ancestor
    return;
  }
  // The nearest ancestor with cut points bounds both sides.
  if (j > 0) {
    first = static_cast<std::int32_t>(bin_code(cuts[static_cast<std::size_t>(j - 1)], minimum, maximum, bins));
  }
  if (j < V) {
    end = static_cast<std::int32_t>(bin_code(cuts[static_cast<std::size_t>(j)], minimum, maximum, bins));
  }
  if (end < first) end = first;
}

bool on_interval_input(const TreeNode* a, std::int32_t input) {
  return a->split_input == input && a->split_kind == SPLIT_INTERVAL;
}

}  // namespace

void ancestor_bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end,
                        double minimum, double maximum, std::int32_t input,
                        std::int32_t split_once) {
  // The starting range holds every bin of values; the bin of missing
  // values comes after it.
  const auto bins = static_cast<std::uint32_t>(end - first + 1);
  const TreeNode* child = node;
  for (const TreeNode* a = node != nullptr ? node->parent : nullptr; a != nullptr;
       child = a, a = a->parent) {
    if (!on_interval_input(a, input) || passes_ancestor(a, child, split_once)) continue;
    bound_by_ancestor(a, child, first, end, minimum, maximum, bins, split_once);
    return;
  }
  if (end < first) end = first;
}

void AncestorStops::bin_range(const TreeNode* node, std::int32_t& first, std::int32_t& end,
                              double minimum, double maximum, std::int32_t input,
                              std::int32_t split_once) {
  const auto K = static_cast<std::int64_t>(room_.size() / 2);
  const TreeNode* parent = node != nullptr ? node->parent : nullptr;
  if (parent == nullptr || input < 0 || input >= K) {
    ancestor_bin_range(node, first, end, minimum, maximum, input, split_once);
    return;
  }
  const auto bins = static_cast<std::uint32_t>(end - first + 1);
  // The parent itself is the one ancestor whose child on the path differs
  // between the node and its siblings.
  if (on_interval_input(parent, input) && !passes_ancestor(parent, node, split_once)) {
    bound_by_ancestor(parent, node, first, end, minimum, maximum, bins, split_once);
    return;
  }
  if (parent != parent_ || split_once != split_once_) find(parent, split_once);
  const auto i = static_cast<std::size_t>(input);
  if (room_[2 * i] != nullptr) {
    bound_by_ancestor(room_[2 * i], room_[2 * i + 1], first, end, minimum, maximum, bins, split_once);
  } else if (end < first) {
    end = first;
  }
}

void AncestorStops::find(const TreeNode* parent, std::int32_t split_once) {
  const auto K = static_cast<std::int64_t>(room_.size() / 2);
  std::fill(room_.begin(), room_.end(), nullptr);
  parent_ = parent;
  split_once_ = split_once;
  std::int64_t found = 0;
  const TreeNode* child = parent;
  for (const TreeNode* a = parent->parent; a != nullptr && found < wanted_; child = a, a = a->parent) {
    const std::int32_t input = a->split_input;
    if (a->split_kind != SPLIT_INTERVAL || input < 0 || input >= K) continue;
    const auto i = static_cast<std::size_t>(input);
    if (room_[2 * i] != nullptr || passes_ancestor(a, child, split_once)) continue;
    room_[2 * i] = a;
    room_[2 * i + 1] = child;
    ++found;
  }
}

double binomial(std::int32_t n, std::int32_t k) {
  if (k < 1) return 1.0;
  double value = 1.0;
  for (std::int32_t i = 1; i <= k; ++i) {
    value = value * static_cast<double>(static_cast<std::int64_t>(n) - k + i) / static_cast<double>(i);
  }
  return value;
}

std::int32_t compare_level_rows(const void* a, const void* b, void* order) {
  const auto* o = static_cast<const LevelRowOrder*>(order);
  const double* x = static_cast<const double*>(a) + 1;
  const double* y = static_cast<const double*>(b) + 1;
  const std::int32_t sort = o->sort_cell;
  if (sort < 0 || sort >= o->cells) return 0;
  const auto sign = [](double d) { return d < 0.0 ? -1 : (d > 0.0 ? 1 : 0); };
  const double first = x[sort] - y[sort];
  if (is_no_value(first)) return 0;
  if (first != 0.0) return sign(first);
  for (std::int32_t k = 0; k < o->cells; ++k) {
    if (k == sort) continue;
    const std::int32_t s = sign(x[k] - y[k]);  // a difference that is not a number decides nothing
    if (s != 0) return s;
  }
  return 0;
}

std::uint32_t choose_search_method(std::uint32_t requested, GroupingShape shape, std::int32_t n,
                                   std::int32_t branches, std::int32_t cells,
                                   std::int32_t exhaustive_limit, std::int32_t merge_limit) {
  const bool automatic = requested > SEARCH_ORDERED;
  // The limits choose for the automatic method alone: a fixed method (the
  // model's own, or CHAID's merging) is used as asked. Only a grouping past
  // what the largest limit could allow falls back as the automatic one
  // does: exhaustive grouping grows with a product over the levels, merging
  // with their cube, and past that bound either would run for days.
  if (!automatic) exhaustive_limit = merge_limit = std::numeric_limits<std::int32_t>::max();
  const double C = static_cast<double>(cells);
  const double E = static_cast<double>(exhaustive_limit);
  const double M = static_cast<double>(merge_limit);
  const bool try_exhaustive = automatic || requested == SEARCH_EXHAUSTIVE;
  if (shape == GroupingShape::ordered) {
    if (try_exhaustive) {
      double S = 0.0;
      for (std::int32_t k = 1; k < branches && S <= M; ++k) S += k * binomial(n, k);
      if (S * C <= M) return SEARCH_EXHAUSTIVE;
    }
    return requested == SEARCH_MERGING ? static_cast<std::uint32_t>(SEARCH_MERGING)
                                       : static_cast<std::uint32_t>(SEARCH_ORDERED);
  }
  if (try_exhaustive) {
    double P = 2.0;
    for (std::int32_t k = 3; k <= n && P <= E; ++k) P *= std::min(branches, k);
    if (P * C <= E) return SEARCH_EXHAUSTIVE;
  }
  if (requested != SEARCH_ORDERED) {
    double S = 0.0;
    for (std::int32_t k = branches; k < n && S <= M; ++k) {
      S += static_cast<double>(k) * static_cast<double>(k - 1) / 2.0;
    }
    if (S * C <= M) return SEARCH_MERGING;
  }
  return SEARCH_ORDERED;
}

double score_branch_table(const BranchScoring& s, const double* table, double* scratch,
                          std::int32_t* branch_levels, double* branch_means) {
  const std::uint32_t criterion =
      s.criterion == CRITERION_CHAID
          ? (s.interval_target ? static_cast<std::uint32_t>(CRITERION_F_TEST)
                               : static_cast<std::uint32_t>(CRITERION_CHI_SQUARE))
          : s.criterion;
  const std::int32_t C = s.cells;
  const std::int32_t B = s.branches;
  const double W = s.weight;
  switch (criterion) {
    case CRITERION_CHI_SQUARE:
    case CRITERION_FAST_CHAID:
      return chisq_log_p(table, C, B, scratch, s.bonferroni);
    case CRITERION_F_TEST:
      return ftest_log_p(table, C, B, scratch, s.bonferroni, s.count_flag);
    case CRITERION_GINI: {
      double squares = 0.0;
      for (std::int32_t k = 0; k < C; ++k) {
        double column = 0.0;
        for (std::int32_t b = 0; b < B; ++b) column += table[b * C + k];
        squares += column * column;
      }
      const double g0 = W > 0.0 ? 1.0 - squares / (W * W) : 0.0;
      const double gc = sum_rows_metric(table, nullptr, C, B, nullptr, W, &count_table_gini,
                                        nullptr, branch_levels, nullptr, 0, nullptr, 0,
                                        s.class_argument, 0, nullptr);
      return is_missing(gc) ? kMissing : g0 - gc;
    }
    case CRITERION_VARIANCE: {
      const double v0 = leaf_interval_variance(table, nullptr, C, B, nullptr, W, kMissing, 1);
      if (is_missing(v0)) return kMissing;
      const double vc = sum_rows_metric(table, nullptr, C, B, nullptr, W, nullptr,
                                        &leaf_interval_variance, nullptr, branch_means, 0,
                                        nullptr, 0, s.class_argument, 1, nullptr);
      return is_missing(vc) ? kMissing : v0 - vc;
    }
    default:
      break;
  }
  // Entropy, IGR, SIR and any other bit: the entropy gain over a denominator.
  double D = 1.0;
  if (criterion != CRITERION_ENTROPY) {
    if (!(W > 0.0)) return kMissing;
    double SI = 0.0;
    for (std::int32_t b = 0; b < B; ++b) {
      const double wb = cells_weight(table + b * C, C, s.interval_target);
      if (wb > 0.0) SI -= (wb / W) * log2_of(wb / W);
    }
    D = SI;
    if (criterion == CRITERION_SIR) {
      // A split that leaves every level or bin in one branch has SC = 0:
      // the count term would be infinite, or 0/0 with w = 1.
      const double SC = s.count_split_information;
      if (!(SC > 0.0)) return kMissing;
      const double logB = log2_of(static_cast<double>(B));
      const double w = s.sir_weight;
      D = w * SI / logB + logB * (1.0 - w) / SC;
    }
  }
  if (!std::isfinite(D) || D < kLeastDenominator) return kMissing;
  double h0 = 0.0;
  if (W > 0.0) {
    double sum = 0.0;
    for (std::int32_t k = 0; k < C; ++k) {
      double column = 0.0;
      for (std::int32_t b = 0; b < B; ++b) column += table[b * C + k];
      if (column > 0.0) sum += column * log2_of(column / W);
    }
    h0 = -(1.0 / W) * sum;
  }
  const double hc = sum_rows_metric(table, nullptr, C, B, nullptr, W, &count_table_entropy,
                                    nullptr, branch_levels, nullptr, 0, nullptr, 0,
                                    s.class_argument, 0, nullptr);
  if (is_missing(hc)) return kMissing;
  return (h0 - hc) / D;
}

namespace {

// One run of an item's numbers: where it lies in the slot's table and in a
// kept table. An interval target's item is one run of L entries of four
// moments; a class target's one run of L cells per class.
struct ItemRun {
  std::int64_t first;
  std::int64_t kept;
  std::int64_t count;
};

std::int32_t item_runs(const TableView& view) { return view.moments ? 1 : view.cells; }

// Run k of the item whose cells start at `base` (off(i) x o + c x L(i)), at
// level row `offset` of a table of T level rows.
ItemRun item_run(const TableView& view, std::int64_t base, std::int64_t L, std::int64_t offset,
                 std::int64_t level_rows, std::int32_t k) {
  if (view.moments) return {base * 4, offset * 4, L * 4};
  return {k * view.plane + base, k * level_rows + offset, L};
}

// Adds the item's cells of workers 1 to n - 1 into worker 0's table, in
// worker order: the cells the merge of whole tables would give them (their
// fixed-point sums where the model's are exact, made doubles by
// item_to_doubles).
void merge_item_cells(const EngineInstance* instance, const ModelContext* model,
                      std::int32_t slot, const TableView& view, std::int64_t L) {
  for (std::int32_t k = 0; k < item_runs(view); ++k) {
    const ItemRun run = item_run(view, view.base, L, 0, 0, k);
    merge_worker_tables(instance, model, slot, {run.first, run.first + run.count});
  }
}

// The same for the derived child's item where the workers cleared its
// fixed-point cells only as they took rows out of them
// (WorkerRecord.fixed_taken_out): the cells of those workers alone, in
// worker order; none, zero.
void merge_taken_out_cells(const EngineInstance* instance, std::int32_t slot, const TableView& view,
                           std::int64_t L) {
  const WorkerRecord& first = instance->workers[0];
  for (std::int32_t k = 0; k < item_runs(view); ++k) {
    const ItemRun run = item_run(view, view.base, L, 0, 0, k);
    FixedCell* total = first.fixed_tables[slot] + run.first;
    if (first.fixed_taken_out[slot] == 0) std::fill_n(total, run.count, FixedCell{});
    for (std::int32_t w = 1; w < instance->worker_count; ++w) {
      const WorkerRecord& other = instance->workers[w];
      if (other.fixed_taken_out[slot] != 0) add_fixed_cells(total, other.fixed_tables[slot] + run.first, run.count);
    }
  }
}

void item_to_doubles(const EngineInstance* instance, const ModelContext* model, std::int32_t slot,
                     const TableView& view, std::int64_t L) {
  for (std::int32_t k = 0; k < item_runs(view); ++k) {
    const ItemRun run = item_run(view, view.base, L, 0, 0, k);
    fixed_tables_to_doubles(instance, model, slot, {run.first, run.first + run.count});
  }
}

// A kept table's cells: 32-bit counts beside double cells, fixed-point
// numbers beside fixed-point ones.
void add_kept(double& cell, std::int32_t kept) { cell += kept; }
void add_kept(FixedCell& cell, const FixedCell& kept) { add_fixed(cell, fixed_of(kept)); }
void take_cell(double& cell, double other) { cell -= other; }
void take_cell(FixedCell& cell, const FixedCell& other) { sub_fixed(cell, fixed_of(other)); }
void keep_cell(std::int32_t& kept, double cell) { kept = static_cast<std::int32_t>(cell); }
void keep_cell(FixedCell& kept, const FixedCell& cell) { kept = cell; }

template <typename Cell>
using KeptCell = std::conditional_t<std::is_same_v<Cell, double>, std::int32_t, FixedCell>;

// The cells of item (position, child `view`'s child) of the derived child:
// worker 0's cells (already holding every worker's rows taken out of it)
// plus the node's kept counts less the other children's merged cells.
// Every number is a whole count or a fixed-point sum, so the order of the
// sums does not matter.
template <typename Cell>
void derive_item_cells(Cell* total, const TableView& view, std::int64_t L, std::int64_t offset,
                       std::int64_t level_rows, std::int64_t children, std::int32_t derived,
                       KeptTable parent) {
  for (std::int32_t k = 0; k < item_runs(view); ++k) {
    const ItemRun run = item_run(view, view.base, L, offset, level_rows, k);
    Cell* cells = total + run.first;
    for_kept_run<KeptCell<Cell>>(parent, run.kept, run.count,
                                 [&](const KeptCell<Cell>* kept, std::int64_t done, std::int64_t n) {
                                   for (std::int64_t i = 0; i < n; ++i) add_kept(cells[done + i], kept[i]);
                                 });
    for (std::int64_t c = 0; c < children; ++c) {
      if (c == derived) continue;
      const Cell* other = total + item_run(view, offset * children + c * L, L, offset, level_rows, k).first;
      for (std::int64_t i = 0; i < run.count; ++i) take_cell(cells[i], other[i]);
    }
  }
}

// Keeps the item's merged cells as the child's counts (whole counts that
// fit 32 bits: sums of ones of at most 2^31 - 1 rows; or fixed-point sums).
template <typename Cell>
void keep_item_cells(const Cell* table, const TableView& view, std::int64_t L, std::int64_t offset,
                     std::int64_t level_rows, KeptTable kept) {
  for (std::int32_t k = 0; k < item_runs(view); ++k) {
    const ItemRun run = item_run(view, view.base, L, offset, level_rows, k);
    const Cell* cells = table + run.first;
    for_kept_run<KeptCell<Cell>>(kept, run.kept, run.count,
                                 [&](KeptCell<Cell>* out, std::int64_t done, std::int64_t n) {
                                   for (std::int64_t i = 0; i < n; ++i) keep_cell(out[i], cells[done + i]);
                                 });
  }
}

// The item's cells once merged: the derived child's made from the kept
// counts, the cells kept where the child keeps them, and fixed-point sums
// made doubles for the search.
void finish_item_cells(const EngineInstance* instance, const ModelContext* model, std::int32_t slot,
                       const TableView& view, std::int64_t L, std::int64_t offset,
                       std::int64_t level_rows, std::int64_t children, std::int32_t c,
                       const SlotKeptCounts& kept, bool derives) {
  const WorkerRecord& first = instance->workers[0];
  FixedCell* exact = view.exact != nullptr ? first.fixed_tables[slot] : nullptr;
  if (derives && kept.derived.is(c)) {
    if (exact != nullptr) {
      derive_item_cells(exact, view, L, offset, level_rows, children, c, kept.parent);
    } else {
      derive_item_cells(first.node_tables[slot], view, L, offset, level_rows, children, c, kept.parent);
    }
  }
  if (kept.children != nullptr && kept.children[c] != nullptr) {
    if (exact != nullptr) {
      keep_item_cells<FixedCell>(exact, view, L, offset, level_rows, kept.children[c]);
    } else {
      keep_item_cells(view.table, view, L, offset, level_rows, kept.children[c]);
    }
  }
  item_to_doubles(instance, model, slot, view, L);
}

}  // namespace

namespace {

// One slot of a call, as its work is shared out in units: an item, or
// where the slot derives a child, every item of an input position.
struct SlotPlan {
  std::int64_t children = 0;  // o
  std::int64_t first = 0;     // input positions [first, end) held here
  std::int64_t end = 0;
  std::int64_t level_rows = 0;  // T
  SlotKeptCounts kept;
  bool derives = false;
  // Counted by the search (grow/search_counts.h): the positions of a unit,
  // 0 otherwise.
  std::int64_t run = 0;
  std::int64_t items() const { return (end - first) * children; }
  std::int64_t units() const {
    if (run > 0) return (end - first + run - 1) / run;
    return derives ? end - first : items();
  }
};

SlotPlan plan_slot(const ModelContext* model, std::int32_t s, std::int64_t children,
                   bool merge_items, std::span<const SlotKeptCounts> kept,
                   const SearchCounts* counts) {
  const std::int64_t positions = slot_positions(model);
  SlotPlan plan;
  plan.children = children;
  plan.first = std::clamp<std::int64_t>(model->search_ranges[2 * s], 0, positions);
  plan.end = std::clamp<std::int64_t>(model->search_ranges[2 * s + 1], plan.first, positions);
  plan.level_rows = level_rows_between(model, s, 0, positions);
  // Kept counts are whole counts of a class target, or fixed-point sums.
  if (merge_items && (!is_interval_target(model) || model->fixed_scale.exact != 0) &&
      static_cast<std::size_t>(s) < kept.size()) {
    plan.kept = kept[static_cast<std::size_t>(s)];
  }
  plan.derives = plan.kept.parent != nullptr && !plan.kept.derived.within(children).none() && children >= 2;
  if (merge_items && counts != nullptr && counts->counts(s)) {
    plan.kept = {};
    plan.derives = false;
    plan.run = std::max<std::int64_t>(counts->run_length(), 1);
  }
  return plan;
}

// The items of a run of positions of a slot that the search counts itself:
// every worker's rows of the node into this worker's position table, each
// (position, child) searched in it, the table emptied again.
void search_counted_run(const CallContext& call, SearchCounts& counts, std::int32_t s,
                        const SlotPlan& plan, std::int64_t local, const TreeNode* slot_node,
                        bool slot_done) {
  ModelContext* model = call.model;
  const std::int64_t o = plan.children;
  const std::int64_t first = plan.first + local * plan.run;
  const std::int64_t end = std::min(plan.end, first + plan.run);
  double* best = slot_best_values(model, s);
  SplitCandidate* candidates = slot_candidates(model, s);
  for (std::int64_t x = first * o; x < end * o; ++x) best[x] = kMissing;
  if (slot_done || too_deep(model, slot_node)) return;
  const CountedRun run = counts.count_run(call.instance, model, s, o, first, end);
  const bool moments = is_interval_target(model);
  for (std::int64_t p = first; p < run.end; ++p) {
    const std::int32_t input = input_at_position(model, s, p);
    const std::int64_t L = input_level_rows(model, input);
    const CountedPosition at = counts.position(model, run, p);
    for (std::int32_t c = 0; c < o; ++c) {
      if (model->input_unusable != nullptr && model->input_unusable[input] != 0) break;
      const TreeNode* node = item_node(slot_node, c);
      if (node == nullptr) continue;
      SplitCandidate& candidate = candidates[p * o + c];
      candidate.input = input;
      const NodeTableLayout layout = node_table_layout(model, run.table.level_rows, o);
      const TableView view{run.table.cells,   layout.plane_entries(),
                           layout.branch_entry(at.before, c, at.level_rows),
                           static_cast<std::int32_t>(slot_cells_per_entry(model)), moments,
                           run.table.fixed,   &model->fixed_scale,
                           at.map};
      const Item it{s, input, node, view, L, &candidate, run.marked, at.codes};
      best[p * o + c] = ItemSearch(call, it).run();
    }
  }
  counts.clear_run(model, run, o);
}

// Where a worker is in one slot: the level rows before a position, found
// position by position as the worker's units come in ascending order.
struct SlotCursor {
  std::int64_t offset = 0;
  std::int64_t position = 0;
  std::int64_t offset_of(const ModelContext* model, std::int32_t s, std::int64_t p) {
    for (; position < p; ++position) offset += input_level_rows(model, input_at_position(model, s, position));
    return offset;
  }
};

}  // namespace

void search_node_splits(WorkerRecord* worker, EngineInstance* instance, ModelContext* model,
                        std::span<const std::uint8_t> child_counts,
                        std::span<TreeNode* const> nodes, std::span<double> work_rows,
                        std::span<double> test_scratch, std::span<double> level_rows,
                        std::span<std::int32_t> cut_positions, std::span<std::uint8_t> radix,
                        std::span<std::uint8_t> group_map,
                        std::span<std::int32_t> group_level_counts,
                        std::span<const std::int32_t> done, bool merge_items,
                        std::span<const SlotKeptCounts> kept, std::int64_t* claims,
                        SearchCounts* counts, std::span<const TreeNode*> ancestor_room) {
  const std::int32_t slots = pass_slot_count(model);
  // The walks end once every interval input has its ancestor.
  std::int64_t interval_inputs = 0;
  for (std::size_t i = 0; 2 * i + 1 < ancestor_room.size() && i < static_cast<std::size_t>(std::max(model->params.input_count, 0)); ++i) {
    interval_inputs += model->input_storage[i] == STORAGE_DOUBLE ? 1 : 0;
  }
  AncestorStops ancestors(ancestor_room, interval_inputs);
  const auto per_slot = static_cast<std::size_t>(std::max(slots, 0));
  GX_EXPECT(child_counts.size() >= per_slot && nodes.size() >= per_slot && done.size() >= per_slot);
  if (child_counts.size() < per_slot || nodes.size() < per_slot || done.size() < per_slot) return;
  const std::int64_t workers = std::max(instance->worker_count, 1);
  const CallContext call{instance,
                         model,
                         work_rows,
                         test_scratch,
                         level_rows,
                         cut_positions,
                         radix,
                         group_map,
                         group_level_counts,
                         std::clamp(model->params.max_branches, kLeastBranchLimit,
                                    kGreatestBranchLimit),
                         !is_interval_target(model) && instance->params.numbered_levels != 0,
                         static_cast<std::uint8_t>(instance_option_bit(instance, 8)),
                         &ancestors};
  // The units of every slot in turn: this worker's are every workers-th
  // from its index, or, with `claims`, whichever it claims next (ascending
  // either way).
  const auto next_unit = [&](std::int64_t unit) {
    if (claims == nullptr) return unit < 0 ? static_cast<std::int64_t>(worker->index) : unit + workers;
    return std::atomic_ref<std::int64_t>(*claims).fetch_add(1, std::memory_order_relaxed);
  };
  std::int32_t s = -1;
  std::int64_t slot_end = 0;  // the units of slots [0, s]
  SlotPlan plan;
  SlotCursor cursor;
  for (std::int64_t unit = next_unit(-1);; unit = next_unit(unit)) {
    while (unit >= slot_end && s + 1 < slots) {
      ++s;
      plan = plan_slot(model, s, child_counts[static_cast<std::size_t>(s)], merge_items, kept, counts);
      slot_end += plan.units();
      cursor = SlotCursor{};
    }
    if (unit >= slot_end) return;
    const std::int64_t local = unit - (slot_end - plan.units());
    const std::int64_t o = plan.children;
    const TreeNode* slot_node = nodes[static_cast<std::size_t>(s)];
    const bool slot_done = done[static_cast<std::size_t>(s)] != 0 || slot_node == nullptr;
    if (plan.run > 0) {
      search_counted_run(call, *counts, s, plan, local, slot_node, slot_done);
      continue;
    }
    double* best = slot_best_values(model, s);
    SplitCandidate* candidates = slot_candidates(model, s);
    const double* table = instance->workers[0].node_tables != nullptr
                              ? instance->workers[0].node_tables[s]
                              : nullptr;
    // Deriving, a unit is every item of a position, the derived child last:
    // its cells are made from the others', merged just before.
    const std::int64_t first_item = plan.derives ? local * o : local;
    const std::int64_t end_item = plan.derives ? first_item + o : first_item + 1;
    for (std::int64_t item = first_item; item < end_item; ++item) {
      const std::int64_t p = plan.first + item / o;
      auto c = static_cast<std::int32_t>(item % o);
      if (plan.derives) {
        // Children in order with the derived one moved to the end.
        const std::int32_t derived = plan.kept.derived.index();
        c = c >= derived ? (c + 1 < o ? c + 1 : derived) : c;
      }
      const std::int64_t x = p * o + c;
      best[x] = kMissing;
      if (slot_done || too_deep(model, slot_node) || table == nullptr) continue;
      const std::int64_t offset = cursor.offset_of(model, s, p);
      const std::int32_t input = input_at_position(model, s, p);
      if (model->input_unusable != nullptr && model->input_unusable[input] != 0) continue;
      const TreeNode* node = item_node(slot_node, c);
      if (node == nullptr) continue;
      SplitCandidate& candidate = candidates[x];
      candidate.input = input;
      const std::int64_t L = input_level_rows(model, input);
      const std::int64_t T = plan.level_rows;
      const bool moments = is_interval_target(model);
      const FixedCell* exact = model->fixed_scale.exact != 0 && instance->workers[0].fixed_tables != nullptr
                                   ? instance->workers[0].fixed_tables[s]
                                   : nullptr;
      const NodeTableLayout layout = node_table_layout(model, T, o);
      const TableView view{table, layout.plane_entries(), layout.branch_entry(offset, c, L),
                           static_cast<std::int32_t>(slot_cells_per_entry(model)), moments,
                           exact, &model->fixed_scale};
      if (merge_items) {
        if (plan.derives && plan.kept.derived.is(c) && exact != nullptr &&
            instance->workers[0].fixed_taken_out != nullptr) {
          merge_taken_out_cells(instance, s, view, L);
        } else {
          merge_item_cells(instance, model, s, view, L);
        }
        finish_item_cells(instance, model, s, view, L, offset, T, o, c, plan.kept, plan.derives);
      }
      const Item it{s, input, node, view, L, &candidate};
      best[x] = ItemSearch(call, it).run();
    }
  }
}

}  // namespace gx
