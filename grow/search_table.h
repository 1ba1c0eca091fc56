// The node table of one split-search item as the search reads it, and the
// level rows it builds from it (grow/item_search.h, grow/item_merge.h).
// The split search's own: nothing else reads its tables this way.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "data/model.h"
#include "frame/util/fixed_sum.h"
#include "tree/impurity.h"

namespace gx::split_item {

// The branch limit's range after create model; a byte holds every count
// derived from it.
inline constexpr std::int32_t kLeastBranchLimit = 2;
inline constexpr std::int32_t kGreatestBranchLimit = 50;

inline bool is_interval_target(const ModelContext* model) { return model->target_level_count < 0; }

inline double log2_of(double x) { return impurity_detail::log2_exact_inline(x); }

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
  // Cell k of every entry as fixed-point sums (exact set): entry e's at
  // `first` + e x `step` (of level l: entry(l)); and the double a sum of
  // such cells stands for. (Rows that all weigh 1 read their weight from
  // the row count.)
  struct ExactColumn {
    const FixedCell* first;
    std::int64_t step;
    FixedWord of(std::int64_t e) const { return fixed_of(first[e * step]); }
  };
  ExactColumn exact_column(std::int32_t k) const {
    std::int64_t at = 0;
    read_lane(*scale, moments, fixed_lane(moments, k), at);
    if (moments) return {exact + base * 4 + k + at, 4};
    return {exact + k * plane + base, 1};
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

inline std::int32_t row_cells(RowForm form, std::int32_t entry_cells) {
  return form == RowForm::level_counts ? entry_cells : 4;
}

// Writes one row: the key, then the cells of the entry in the row form.
inline void write_row(const TableView& t, RowForm form, std::int64_t level, double key, double* row) {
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

// The sum of `count` values `stride` apart, in four interleaved partial
// sums so that the additions do not wait on one another; the order is
// fixed, so the sum is the same bits wherever it is formed.
inline double run_sum(const double* p, std::int64_t count, std::int64_t stride) {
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
inline void sum_entries(const TableView& t, std::int64_t a, std::int64_t count, double* out) {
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
inline void write_range_rows(const TableView& t, RowForm form, std::int64_t first, std::int64_t count,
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

// The weight of a row's cells: the first cell of a moment row, else the
// sum of the cells.
inline double cells_weight(const double* cells, std::int32_t count, bool moment_row) {
  if (moment_row) return cells[0];
  double w = 0.0;
  for (std::int32_t k = 0; k < count; ++k) w += cells[k];
  return w;
}

}  // namespace gx::split_item
