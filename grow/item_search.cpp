#include "grow/item_search.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "data/binning.h"
#include "data/row_block.h"
#include "data/score_code.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/util/sort.h"
#include "grow/level_grouping.h"
#include "grow/missing_branch.h"
#include "grow/node_stats.h"
#include "grow/ordered_search.h"
#include "tree/impurity.h"
#include "tree/store.h"

namespace gx::split_item {

std::span<const std::int32_t> Item::bins_in(std::int64_t first, std::int64_t end) const {
  const auto bins = occupied;
  const auto a = std::lower_bound(bins.begin(), bins.end(), first);
  const auto b = std::lower_bound(a, bins.end(), end);
  return bins.subspan(static_cast<std::size_t>(a - bins.begin()), static_cast<std::size_t>(b - a));
}

namespace {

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

// ---- the parts of an item's search ----

// The kind of the item's input: its bins, or its levels in order, or its
// levels in any groups.
enum class InputKind : std::uint8_t { interval, ordinal, nominal };

InputKind input_kind(const ModelContext* model, std::int32_t input) {
  if (model->input_storage[input] == STORAGE_DOUBLE) return InputKind::interval;
  return is_nominal_input(input, model) ? InputKind::nominal : InputKind::ordinal;
}

// Which levels or bins of the input can reach the node: an interval
// input's bins [first, end), a class input's level map (the candidate's
// values); n of them, less the light levels set aside with the missing
// values.
class ItemReach {
 public:
  // False when fewer than two reach it.
  bool find(const ItemCall& call, const Item& item, InputKind kind) {
    const ModelContext* model = call.model;
    const ModelParams& params = model->params;
    if (kind == InputKind::interval) {
      first_ = 0;
      end_ = static_cast<std::int32_t>(item.L - 1);
      const double* stats = model->input_stats + 4 * static_cast<std::int64_t>(item.input);
      if (call.ancestors != nullptr) {
        call.ancestors->bin_range(item.node, first_, end_, stats[0], stats[1], item.input, params.split_once);
      } else {
        ancestor_bin_range(item.node, first_, end_, stats[0], stats[1], item.input, params.split_once);
      }
      n_ = end_ - first_;
      return n_ >= 2;
    }
    map_ = static_cast<std::uint8_t*>(item.candidate->values);
    const std::uint8_t first_level =
        model->input_has_missing != nullptr ? model->input_has_missing[item.input] : 0;
    n_ = levels_reaching_node(std::span<std::uint8_t>(map_, static_cast<std::size_t>(item.L)), item.input,
                              static_cast<std::int32_t>(item.L), item.node, first_level, params.split_once);
    return n_ >= 2;
  }

  std::int32_t first() const { return first_; }
  std::int32_t end() const { return end_; }
  std::int32_t n() const { return n_; }
  std::uint8_t* map() const { return map_; }

  // A light nominal level travels with the missing values.
  void set_aside(std::int64_t level) {
    map_[level] = LEVEL_MAP_MISSING_CHILD;
    --n_;
  }

 private:
  std::int32_t first_ = 0;  // interval input: the bins [first, end)
  std::int32_t end_ = 0;
  std::uint8_t* map_ = nullptr;  // class input: the level map
  std::int32_t n_ = 0;
};

// How the item is searched: its score code and method, and the form of the
// rows handed to the grouping routines.
struct SearchChoice {
  std::int32_t code = SCORE_ENTROPY;
  std::uint32_t method = SEARCH_ORDERED;
  RowForm form = RowForm::level_counts;
  std::int32_t cells = 0;

  bool moment_rows() const { return form != RowForm::level_counts; }
  std::size_t row_width() const { return static_cast<std::size_t>(cells) + 1; }
};

// The rows the grouping routines read, in key order, in the first half of
// the level-row buffer (the second half serves the sort of the ordered
// nominal rows); or, for an interval input whose bins the ordered search
// reads where they lie, none.
class LevelRows {
 public:
  // False when the buffers are too short.
  bool build(const ItemCall& call, const Item& item, InputKind kind, const SearchChoice& choice,
             ItemReach& reach) {
    // A marked interval input's rows are its occupied bins of the range,
    // three at the least: as many rows as the node has, at the most.
    const bool interval = kind == InputKind::interval;
    if (interval && item.marked) range_bins_ = item.bins_in(reach.first(), reach.end());
    width_ = choice.row_width();
    const std::int64_t needed = interval && item.marked
                                    ? std::max<std::int64_t>(static_cast<std::int64_t>(range_bins_.size()), 3)
                                    : item.L;
    const std::size_t room = static_cast<std::size_t>(needed) * width_;
    const bool fits = call.buffers.level_rows.size() >= 2 * room && call.buffers.work_rows.size() >= room;
    GX_EXPECT(fits);
    if (!fits) return false;
    rows_ = call.buffers.level_rows.data();
    spare_ = rows_ + room;
    if (interval) {
      build_bins(item, choice, reach);
    } else {
      build_levels(call.model->params, item, kind, choice, reach);
    }
    return true;
  }

  double* row(std::int32_t r) const { return rows_ + static_cast<std::size_t>(r) * width_; }
  std::span<const double> used(std::int32_t n) const { return {rows_, static_cast<std::size_t>(n) * width_}; }
  // Levels set aside for having no rows.
  std::int32_t empty_levels() const { return empty_levels_; }

  // The ordered search of a nominal input under FastCHAID takes the rows by
  // ascending weight of the event level.
  void sort(std::int32_t n, std::int32_t cells, std::int32_t event_level) {
    LevelRowOrder order{cells, event_level};
    void* array = rows_;
    void* scratch = spare_;
    merge_sort_stable(&array, &scratch, n, static_cast<std::int64_t>(width_ * sizeof(double)),
                      &compare_level_rows, &order);
    rows_ = static_cast<double*>(array);
  }

  // The cells the ordered search reads: the node table's own entries of the
  // bins [first, end), or the rows built.
  OrderedCells ordered_cells(const Item& item, std::int32_t first) const {
    if (!in_place_) return {rows_ + 1, static_cast<std::int64_t>(width_), 1};
    const TableView& t = item.view;
    if (t.moments) return {t.table + (t.base + first) * 4, 4, 1};
    return {t.table + t.base + first, 1, t.plane};
  }
  // The rows the ordered search reads: the occupied bins alone of a
  // compressed item, else the n that reach the node.
  std::int32_t ordered_count(std::int32_t n) const {
    return compressed_ ? static_cast<std::int32_t>(range_bins_.size()) : n;
  }
  // Whether the ordered search cannot cut: a compressed item with one
  // occupied bin of the range or none, whose every cut (the empty bins
  // made up to three included) leaves a branch of no weight, which the
  // search never takes.
  bool no_cut() const { return compressed_ && occupied_ < 2; }
  // Cut positions among the rows read as positions among the range's bins:
  // a cut after an occupied bin is the cut after that bin of the range.
  void cuts_to_range(std::span<std::int32_t> cuts, std::int32_t first) const {
    if (!compressed_) return;
    for (std::int32_t& cut : cuts) cut = range_bins_[static_cast<std::size_t>(cut)] - first;
  }

 private:
  void build_bins(const Item& item, const SearchChoice& choice, const ItemReach& reach) {
    // The ordered search reads the bins' cells where they lie; only levels
    // read as numbers need rows of their own.
    // A marked item's occupied bins alone: every other bin's row is 0
    // (numbered levels' moment rows hold the level count in their count
    // cell, which no ordered search reads).
    in_place_ = choice.form != RowForm::numbered_levels && item.view.rows_of == nullptr;
    compressed_ = item.marked;
    if (compressed_) {
      in_place_ = false;
      occupied_ = range_bins_.size();
      // The exhaustive enumeration runs from three rows on: with fewer
      // occupied bins, rows of empty ones make up three, as there are in
      // the range.
      if (choice.method == SEARCH_EXHAUSTIVE && range_bins_.size() < 3 && reach.n() >= 3) {
        pad_range_bins(reach.first(), reach.end());
      }
      for (std::size_t r = 0; r < range_bins_.size(); ++r) {
        write_row(item.view, choice.form, range_bins_[r], static_cast<double>(range_bins_[r]),
                  row(static_cast<std::int32_t>(r)));
      }
      return;
    }
    if (!in_place_) write_range_rows(item.view, choice.form, reach.first(), reach.n(), rows_, width_);
  }

  void build_levels(const ModelParams& params, const Item& item, InputKind kind, const SearchChoice& choice,
                    ItemReach& reach) {
    // A merging search under a test never merges a level without rows at
    // the node (no statistic compares it with another): kept, it would be a
    // branch of its own, too light to be taken, and the input could never
    // split here. Such a level goes with the missing values instead, as a
    // light level does; it still counts among the levels of the test's
    // Bonferroni adjustment.
    const bool nominal = kind == InputKind::nominal;
    const bool empty_aside = nominal && choice.method == SEARCH_MERGING && score_is_test(choice.code);
    const std::uint8_t* map = reach.map();
    std::int32_t r = 0;
    for (std::int64_t l = 0; l + 1 < item.L; ++l) {
      if (map[l] == LEVEL_MAP_NO_CHILD) continue;
      double* out = row(r);
      write_row(item.view, choice.form, l, static_cast<double>(l), out);
      const double weight = cells_weight(out + 1, choice.cells, choice.moment_rows());
      const bool empty = empty_aside && !(weight > 0.0);
      if (nominal && (weight < params.min_level_count || empty)) {
        reach.set_aside(l);
        if (empty && !(weight < params.min_level_count)) ++empty_levels_;
        continue;
      }
      ++r;
    }
    GX_EXPECT(r == reach.n());
  }

  // The first bins of the range up to three, every occupied one among them.
  // Once the occupied bins left fill the rest, the walk leaps to the next of
  // them: its cost follows the occupied bins, not the range.
  void pad_range_bins(std::int32_t first, std::int32_t end) {
    std::size_t count = 0;
    std::size_t next = 0;  // the next occupied bin
    for (std::int32_t b = first; b < end && count < padded_.size(); ++b) {
      const bool occupied = next < range_bins_.size() && range_bins_[next] == b;
      if (occupied) ++next;
      if (occupied || count + (range_bins_.size() - next) < padded_.size()) {
        padded_[count++] = b;
      } else {
        b = range_bins_[next] - 1;  // every bin before the next occupied one passes
      }
    }
    range_bins_ = {padded_.data(), count};
  }

  double* rows_ = nullptr;
  double* spare_ = nullptr;
  std::size_t width_ = 0;
  bool in_place_ = false;  // the ordered search reads the node table itself
  // A marked item's occupied bins of [first, end); compressed, the ordered
  // search reads their rows alone.
  std::span<const std::int32_t> range_bins_ = {};
  std::array<std::int32_t, 3> padded_{};
  bool compressed_ = false;
  std::size_t occupied_ = 0;  // occupied bins of the range (compressed)
  std::int32_t empty_levels_ = 0;
};

// The branches a split may have: the branch limit, less one kept for the
// missing values under policy 1 where the node has any.
struct BranchBudget {
  std::int32_t branches = 0;
  bool missing_present = false;
};

// How the value groups of a split are read: runs of rows between cut
// positions, or the groups of the nominal grouping's map.
enum class GroupForm : std::uint8_t { runs, grouped };

// The candidate's branch table: a row of `cells` sums per value branch,
// then the missing-value row, summed from the item's entries by the level
// map or the runs of bins between cut positions; and the level map's
// branch labels of the missing values.
class BranchRows {
 public:
  BranchRows(const Item& item, const ItemReach& reach, InputKind kind, std::span<const std::int32_t> cuts_at)
      : item_(item), reach_(reach), sums_(item.candidate->branch_sums), cuts_at_(cuts_at),
        interval_(kind == InputKind::interval) {}

  double* branch_row(std::int32_t b) const {
    return sums_ + static_cast<std::int64_t>(b) * item_.view.cells;
  }

  double branch_weight(std::int32_t b) const {
    return cells_weight(branch_row(b), item_.view.cells, item_.view.moments);
  }

  // Rows 0 to B of the branch table: cleared, then the present values in
  // their branches.
  void fill_present_rows(std::int32_t cuts, std::int32_t B) {
    std::fill_n(sums_,
                static_cast<std::size_t>(B + 1) * static_cast<std::size_t>(item_.view.cells), 0.0);
    add_present_values(cuts);
  }

  // After the missing-value row went into branch j (a policy that adds
  // it): that branch's row again, as the exact sums of its own levels and
  // the missing ones, so that it is the row of those rows whichever input
  // parts them. Before the missing levels are relabelled (they are B).
  void exact_joined_row(std::int32_t j, std::int32_t B, std::int32_t missing_policy) {
    if (!exact() || j >= B || missing_policy == MISSING_LARGEST_UNCHANGED ||
        missing_policy == MISSING_OWN_BRANCH) {
      return;
    }
    if (interval_input()) {
      const std::int64_t first = bin_first() + group_start(j);
      const std::int64_t end = bin_first() + group_end(j, B - 1);
      exact_row(branch_row(j), [&](auto add) {
        add(first, end);
        add(item_.L - 1, item_.L);
      });
      return;
    }
    exact_level_rows(j, j + 1, [&](std::int64_t l) { return map()[l] == j || map()[l] == B ? j : -1; });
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
    if (interval_input()) {
      if (exact()) {
        exact_row(missing, [&](auto add) { add(item_.L - 1, item_.L); });
      } else {
        item_.view.add_to(item_.L - 1, missing);
      }
      return;
    }
    for (std::int64_t l = 0; l < item_.L; ++l) {
      if (map()[l] != LEVEL_MAP_MISSING_CHILD) continue;
      map()[l] = static_cast<std::uint8_t>(B);
      if (!exact()) item_.view.add_to(l, missing);
    }
    if (exact()) exact_level_rows(B, B + 1, [&](std::int64_t l) { return map()[l] == B ? B : -1; });
  }

  void relabel_missing_levels(std::uint8_t from, std::uint8_t to) {
    if (interval_input()) return;
    for (std::int64_t l = 0; l < item_.L; ++l) {
      if (map()[l] == from) map()[l] = to;
    }
  }

  // SC: how the levels or bins spread over the branches, in bits.
  double count_split_information(std::int32_t cuts, std::int32_t B) const {
    std::int32_t counts[kGreatestBranchLimit + 2] = {};
    double total = 0.0;
    if (interval_input()) {
      for (std::int32_t g = 0; g <= cuts; ++g) counts[g] = group_end(g, cuts) - group_start(g);
      total = static_cast<double>(n());
      if (!(total > 0.0)) return 1.0;
      return entropy_of_counts(std::span<const std::int32_t>(counts, static_cast<std::size_t>(cuts + 1)), total);
    }
    for (std::int64_t l = 0; l + 1 < item_.L; ++l) {
      if (map()[l] < B) ++counts[map()[l]];
    }
    for (std::int32_t b = 0; b < B; ++b) total += counts[b];
    if (!(total > 0.0)) return 1.0;
    return entropy_of_counts(std::span<const std::int32_t>(counts, static_cast<std::size_t>(B)), total);
  }

 private:
  // The rows [a, b) of value group g of an ordered search with v cuts.
  std::int32_t group_start(std::int32_t g) const {
    return g == 0 ? 0 : cuts_at_[static_cast<std::size_t>(g - 1)] + 1;
  }

  std::int32_t group_end(std::int32_t g, std::int32_t cuts) const {
    return g == cuts ? n() : cuts_at_[static_cast<std::size_t>(g)] + 1;
  }

  void add_present_values(std::int32_t cuts) {
    if (interval_input()) {
      // Each branch is a run of bins.
      for (std::int32_t g = 0; g <= cuts; ++g) {
        const std::int64_t first = bin_first() + group_start(g);
        const std::int64_t count = group_end(g, cuts) - group_start(g);
        if (exact()) {
          exact_row(branch_row(g), [&](auto add) { add(first, first + count); });
        } else if (item_.marked) {
          sum_bins(item_.bins_in(first, first + count), branch_row(g));
        } else {
          sum_entries(item_.view, first, count, branch_row(g));
        }
      }
      return;
    }
    if (exact()) {
      exact_level_rows(0, cuts + 1, [&](std::int64_t l) {
        return l + 1 < item_.L && map()[l] < LEVEL_MAP_MISSING_CHILD ? map()[l] : -1;
      });
      return;
    }
    for (std::int64_t l = 0; l + 1 < item_.L; ++l) {
      if (map()[l] < LEVEL_MAP_MISSING_CHILD) item_.view.add_to(l, branch_row(map()[l]));
    }
  }

  bool exact() const { return item_.view.exact != nullptr; }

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
  // A marked item's occupied bins of the runs are found once for every cell.
  template <typename Runs>
  void exact_row(double* row, Runs runs) const {
    const TableView& t = item_.view;
    if (item_.marked) {
      std::array<std::span<const std::int32_t>, 2> bins{};  // no row has more runs
      std::size_t used = 0;
      runs([&](std::int64_t first, std::int64_t end) {
        GX_EXPECT(used < bins.size());
        if (used < bins.size()) bins[used++] = item_.bins_in(first, end);
      });
      for (std::int32_t k = 0; k < t.cells; ++k) {
        const TableView::ExactColumn column = t.exact_column(k);
        FixedWord sum = 0;
        for (std::size_t u = 0; u < used; ++u) {
          for (const std::int32_t l : bins[u]) sum += column.of(t.entry(l));
        }
        row[k] = t.exact_value(sum, k);
      }
      return;
    }
    for (std::int32_t k = 0; k < t.cells; ++k) {
      const TableView::ExactColumn column = t.exact_column(k);
      FixedWord sum = 0;
      runs([&](std::int64_t first, std::int64_t end) {
        for (std::int64_t l = first; l < end; ++l) sum += column.of(t.entry(l));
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
      const TableView::ExactColumn column = t.exact_column(k);
      for (std::int64_t l = 0; l < item_.L; ++l) {
        const std::int64_t r = row_of(l) - first_row;
        if (r >= 0 && r < rows) sums[r] += column.of(t.entry(l));
      }
      for (std::int32_t r = 0; r < rows; ++r) branch_row(first_row + r)[k] = t.exact_value(sums[r], k);
    }
  }

  bool interval_input() const { return interval_; }
  std::int32_t n() const { return reach_.n(); }
  std::int32_t bin_first() const { return reach_.first(); }
  std::uint8_t* map() const { return reach_.map(); }

  const Item& item_;
  const ItemReach& reach_;
  double* sums_;
  std::span<const std::int32_t> cuts_at_;
  bool interval_;
};

// ---- the search of one item ----

class ItemSearch {
 public:
  ItemSearch(const ItemCall& call, const Item& item)
      : call_(call), model_(call.model), params_(call.model->params), item_(item), cand_(*item.candidate),
        kind_(input_kind(call.model, item.input)),
        table_(item, reach_, kind_, call.buffers.cut_positions) {}

  // The value of the item's best split, or the missing value.
  double run() {
    if (!reach_.find(call_, item_, kind_) || !choose()) return kMissing;
    if (!rows_.build(call_, item_, kind_, choice_, reach_)) return kMissing;
    reserve_missing_branch();
    std::int32_t cuts = search();
    if (cuts < 1) {
      if (!budget_.missing_present) return kMissing;
      cuts = 0;  // the missing-only split
    }
    realise(cuts);
    return value(cuts);
  }

 private:
  bool interval_input() const { return kind_ == InputKind::interval; }
  bool nominal() const { return kind_ == InputKind::nominal; }
  std::int32_t n() const { return reach_.n(); }
  std::int32_t bin_first() const { return reach_.first(); }
  std::uint8_t* map() const { return reach_.map(); }

  // The score code, the row form and the method of the search; false
  // when the code does not fit the target.
  bool choose() {
    const Scoring scoring = scoring_for(model_, model_->tree_criterion[slot_tree(model_, item_.slot)], nominal());
    choice_.code = scoring.code;
    if (!code_fits_target()) return false;
    choice_.form = is_interval_target(model_)
                       ? RowForm::moments
                       : (call_.numbered && score_reads_moments(choice_.code) ? RowForm::numbered_levels
                                                                              : RowForm::level_counts);
    choice_.cells = row_cells(choice_.form, item_.view.cells);
    choice_.method = choose_search_method(scoring.method, nominal() ? GroupingShape::nominal : GroupingShape::ordered,
                                          reach_.n(), call_.branch_limit, choice_.cells, params_.exhaustive_limit,
                                          params_.merge_limit);
    return true;
  }

  // A refused score code never reaches a search; a model built another way
  // with a code that reads the wrong rows gets no split rather than a
  // misread table.
  bool code_fits_target() const {
    const bool moments = score_reads_moments(choice_.code);
    if (is_interval_target(model_)) return moments;
    return !moments || call_.numbered;
  }

  // The branch limit; policy 1 keeps a branch of it for the missing values
  // when the node has any.
  void reserve_missing_branch() {
    budget_.branches = call_.branch_limit;
    if (params_.missing_policy != MISSING_OWN_BRANCH) return;
    bool present = false;
    if (interval_input()) {
      present = item_.view.has_weight(item_.L - 1);
    } else if (n() > 0) {
      for (std::int64_t l = 0; l < item_.L && !present; ++l) {
        present = map()[l] == LEVEL_MAP_MISSING_CHILD && item_.view.has_weight(l);
      }
    }
    if (present) {
      --budget_.branches;
      budget_.missing_present = true;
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
      for (std::int32_t k = 0; k < 3; ++k) pooled[k] += table_.branch_row(b)[k];
    }
    if (!(pooled[0] > 0.0)) return false;
    double variance = kMissing;
    node_mean_variance(pooled, 1, 4, nullptr, &variance, kMissing, 1);
    if (!is_no_value(variance) && !(variance < params_.min_impurity)) return true;
    if (!(budget_.branches > 1 && budget_.missing_present)) return false;
    if (cuts > 0) {
      cuts = 0;
      B = 1;
      realise(0);
      table_.fill_present_rows(0, B);
    }
    return true;
  }

  // The grouping: the number of cuts v (below 1: no value split).
  std::int32_t search() {
    if (budget_.branches < 2 || n() < 2) return 0;
    if (choice_.code == SCORE_FAST_CHAID && nominal()) rows_.sort(n(), choice_.cells, model_->event_level);
    if (nominal() && (choice_.method == SEARCH_EXHAUSTIVE || choice_.method == SEARCH_MERGING)) {
      groups_ = GroupForm::grouped;
      const auto limit = static_cast<std::uint8_t>(std::min(budget_.branches, n()));
      const SearchBuffers& b = call_.buffers;
      const std::int32_t groups = group_levels(*model_, n(), choice_.cells, rows_.used(n()), b.work_rows, b.group_map,
                                               limit, choice_.method, choice_.code, b.radix, b.group_level_counts);
      return groups - 1;
    }
    if (rows_.no_cut()) return 0;
    const std::int32_t max_cuts = std::min(budget_.branches - 1, n() - 1);
    const bool fits = call_.buffers.cut_positions.size() >= static_cast<std::size_t>(max_cuts);
    GX_EXPECT(fits);
    if (!fits) return 0;
    const std::int32_t cuts =
        group_ordered_cells(params_.min_branch_weight, rows_.ordered_count(n()), choice_.cells,
                            rows_.ordered_cells(item_, bin_first()), call_.buffers.work_rows.data(),
                            call_.buffers.cut_positions.data(), max_cuts, params_.distance_threshold,
                            static_cast<std::int32_t>(choice_.method), choice_.code);
    rows_.cuts_to_range(call_.buffers.cut_positions.first(static_cast<std::size_t>(std::max(cuts, 0))), bin_first());
    return cuts;
  }

  // Cut points or level map of a split with v cuts (0: the missing-only
  // split, every kept level in branch 0).
  void realise(std::int32_t cuts) {
    if (interval_input()) {
      auto* points = static_cast<double*>(cand_.values);
      const double* stats = model_->input_stats + 4 * static_cast<std::int64_t>(item_.input);
      for (std::int32_t j = 0; j < cuts; ++j) {
        const std::int64_t k = bin_first() + call_.buffers.cut_positions[static_cast<std::size_t>(j)] + 1;
        points[j] = bin_lower_edge(k, stats[0], stats[1], static_cast<std::uint32_t>(item_.L));
      }
      cand_.value_count = cuts;
      return;
    }
    if (cuts == 0) {
      for (std::int32_t r = 0; r < n(); ++r) map()[static_cast<std::int64_t>(rows_.row(r)[0])] = 0;
      return;
    }
    if (groups_ == GroupForm::grouped) {
      for (std::int32_t r = 0; r < n(); ++r) {
        map()[static_cast<std::int64_t>(rows_.row(r)[0])] = call_.buffers.group_map[static_cast<std::size_t>(r)];
      }
      return;
    }
    std::int32_t g = 0;
    for (std::int32_t r = 0; r < n(); ++r) {
      map()[static_cast<std::int64_t>(rows_.row(r)[0])] = static_cast<std::uint8_t>(g);
      if (g < cuts && r == call_.buffers.cut_positions[static_cast<std::size_t>(g)]) ++g;
    }
  }

  // The branch table, the missing-value placement, the weight rules and the
  // value of a split with v cuts.
  double value(std::int32_t cuts) {
    const std::int32_t C = item_.view.cells;
    std::int32_t B = cuts + 1;
    table_.fill_present_rows(cuts, B);
    if (!impurity_gate(cuts, B)) return kMissing;
    if (!is_interval_target(model_) && table_.present_target_levels(B) < 2) return kMissing;
    if (table_.total_weight(B) < params_.min_branch_weight) return kMissing;
    table_.add_missing_row(B);

    const bool fits = call_.buffers.test_scratch.size() >= static_cast<std::size_t>(std::max(C, 4));
    GX_EXPECT(fits);
    if (!fits) return kMissing;
    assign_missing_row(cand_.branch_sums, C, B + 1, &cand_.missing_branch,
                       is_interval_target(model_) ? 1 : 0, params_.missing_criterion,
                       params_.missing_policy, call_.buffers.test_scratch);
    const bool joined = cand_.missing_branch < B;
    if (joined) {
      table_.exact_joined_row(cand_.missing_branch, B, params_.missing_policy);
      table_.relabel_missing_levels(static_cast<std::uint8_t>(B), cand_.missing_branch);
    } else {
      ++B;
    }
    cand_.last_branch = static_cast<std::uint8_t>(B - 1);
    for (std::int32_t b = 0; b < B; ++b) {
      if (!(table_.branch_weight(b) >= params_.min_branch_weight)) return kMissing;
    }

    BranchScoring scoring;
    scoring.criterion = model_->tree_criterion[slot_tree(model_, item_.slot)];
    scoring.interval_target = is_interval_target(model_);
    scoring.cells = C;
    scoring.branches = B;
    // The weight of the branches themselves: under policy 0 the missing
    // values stay out of every branch, and so out of the shares.
    scoring.weight = table_.total_weight(B);
    scoring.bonferroni = {params_.bonferroni, n() + rows_.empty_levels(), static_cast<std::uint8_t>(nominal() ? 1 : 0),
                          static_cast<std::uint8_t>(joined ? 1 : 0)};
    scoring.count_flag = call_.count_flag;
    scoring.sir_weight = params_.sir_weight;
    scoring.class_argument = model_->event_level;
    if (scoring.criterion == CRITERION_SIR) {
      scoring.count_split_information = table_.count_split_information(cuts, B);
    }
    const double result = score_branch_table(scoring, cand_.branch_sums, call_.buffers.test_scratch.data(),
                                             cand_.branch_levels, cand_.branch_means);
    if (interval_input()) {
      cand_.kind = SPLIT_INTERVAL;
    } else {
      cand_.kind = SPLIT_NOMINAL;
      cand_.value_count = static_cast<std::int32_t>(item_.L);
    }
    return is_no_value(result) ? kMissing : result;
  }

  const ItemCall& call_;
  ModelContext* model_;
  const ModelParams& params_;
  const Item& item_;
  SplitCandidate& cand_;
  const InputKind kind_;
  ItemReach reach_;
  SearchChoice choice_;
  LevelRows rows_;
  BranchBudget budget_;
  GroupForm groups_ = GroupForm::runs;
  BranchRows table_;
};

}  // namespace

double search_item(const ItemCall& call, const Item& item) { return ItemSearch(call, item).run(); }

}  // namespace gx::split_item
