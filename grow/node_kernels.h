// The row kernels of the node statistics pass: the readers of one packed
// column's codes (levels, or bins of an interval input), the row sets a
// kernel visits, and the kernels that add a row's weight (class target) or
// moments (interval target) into a table's cells. Pure functions of their
// arguments: no model, no workers, no grid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/util/expect.h"
#include "frame/util/fixed_sum.h"
#include "frame/util/missing.h"

namespace gx {

// Branch byte of a row that is not in the slot's node.
inline constexpr std::uint8_t kRowNotInNode = 255;

// A bin computed from the value, for blocks that carry no bin codes:
// x * s + o truncated, capped at B - 2, then raised to 0; a usable range
// needs max > min with a finite scale. Unusable ranges and NaN give bin 0.
struct BinScale {
  double scale;
  double offset;
  double limit;            // B - 1 as a double
  std::uint32_t top;       // B - 2, raised to 0
  std::uint32_t missing;   // B - 1
  bool usable;
};
BinScale bin_scale(double min, double max, std::int64_t bins);
inline std::uint32_t computed_bin(double x, const BinScale& s) {
  if (!s.usable) return 0;
  const double t = x * s.scale + s.offset;
  if (t != t) return 0;  // never converted to an integer
  if (t >= s.limit) return s.top;
  if (t < 1.0) return 0;
  return static_cast<std::uint32_t>(t);  // 1 <= t < B - 1
}

// ---- code readers: the level (or bin) row of each row of one column ----
namespace node_codes {

template <typename T>
inline T load(const std::uint8_t* data, std::int64_t row) {
  T v;
  std::memcpy(&v, data + row * static_cast<std::int64_t>(sizeof(T)), sizeof v);
  return v;
}

// 32-bit levels; mapped: negative (-1) is the missing row.
template <bool Mapped>
struct Int32Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::int32_t v = load<std::int32_t>(data, r);
    if constexpr (Mapped) {
      if (v < 0) return last;
    }
    return static_cast<std::uint32_t>(v);
  }
};

// 16-bit levels; mapped: 0xFFFF is the missing row.
template <bool Mapped>
struct Uint16Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = load<std::uint16_t>(data, r);
    if constexpr (Mapped) {
      if (v == 0xFFFFu) return last;
    }
    return v;
  }
};

// Byte levels; mapped: 255 is the missing row.
template <bool Mapped>
struct ByteCodes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = data[r];
    if constexpr (Mapped) {
      if (v == 0xFFu) return last;
    }
    return v;
  }
};

// One bit per row: row r in bit r mod 8 of byte r div 8 (shifts, no division).
struct Bit1Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    return (static_cast<std::uint32_t>(data[r >> 3]) >> (r & 7)) & 1u;
  }
};

// Two bits per row, lower bit first; mapped: 3 is the missing row.
template <bool Mapped>
struct Bit2Codes {
  const std::uint8_t* data;
  std::uint32_t last;
  std::uint32_t operator()(std::int64_t r) const {
    const std::uint32_t v = (static_cast<std::uint32_t>(data[r >> 2]) >> ((r & 3) << 1)) & 3u;
    if constexpr (Mapped) {
      if (v == 3u) return last;
    }
    return v;
  }
};

// Bin codes of a binned interval input, used as they are.
template <typename T>
struct BinCodes {
  const std::uint8_t* data;
  std::uint32_t operator()(std::int64_t r) const {
    return static_cast<std::uint32_t>(load<T>(data, r));
  }
};

// Bins computed from the values; with missing: a missing value is bin B - 1.
template <bool WithMissing>
struct ComputedBins {
  const std::uint8_t* data;
  BinScale scale;
  std::uint32_t operator()(std::int64_t r) const {
    const double x = load<double>(data, r);
    if constexpr (WithMissing) {
      if (is_missing(x)) return scale.missing;
    }
    return computed_bin(x, scale);
  }
};

}  // namespace node_codes

// ---- the rows a kernel visits ----

// Every row of [begin, end); all of them lie in the node.
struct DenseRows {
  std::int64_t begin;
  std::int64_t end;
  template <typename F>
  void for_each(F&& f) const {
    for (std::int64_t r = begin; r < end; ++r) f(r);
  }
  // f(i, r) for the i-th row r.
  template <typename F>
  void for_each_indexed(F&& f) const {
    for (std::int64_t r = begin; r < end; ++r) f(r - begin, r);
  }
  std::int64_t size() const { return end - begin; }
  // Rows [at, at + count) of these (fewer at the end).
  DenseRows part(std::int64_t at, std::int64_t count) const {
    return {begin + at, std::min(end, begin + at + count)};
  }
};

// The rows named by a list (rows whose branch byte is not 255).
struct ListedRows {
  const std::int32_t* rows;
  std::int64_t count;
  template <typename F>
  void for_each(F&& f) const {
    for (std::int64_t i = 0; i < count; ++i) f(static_cast<std::int64_t>(rows[i]));
  }
  template <typename F>
  void for_each_indexed(F&& f) const {
    for (std::int64_t i = 0; i < count; ++i) f(i, static_cast<std::int64_t>(rows[i]));
  }
  std::int64_t size() const { return count; }
  ListedRows part(std::int64_t at, std::int64_t n) const {
    return {rows + at, std::min(count - at, n)};
  }
};

// ---- the row kernels ----
//
// `cells` is the first cell of the input's block; every visited row adds to
// cell b * L + c (class) or to the four moments at (b * L + c) * 4
// (interval). The rows passed are only rows of the node (branch byte not
// 255). Without weights every row weighs 1. The mapped forms are these
// kernels with a mapped code reader: the missing code of the column lands
// in the input's last level row L - 1.

template <bool Weighted, typename Codes, typename Rows>
inline void add_count_cells(const std::uint8_t* branches, Codes codes, const double* weights,
                            std::int64_t level_rows, double* cells, Rows rows) {
  rows.for_each([&](std::int64_t r) {
    const std::int64_t cell = static_cast<std::int64_t>(branches[r]) * level_rows + codes(r);
    if constexpr (Weighted) {
      cells[cell] += weights[r];
    } else {
      cells[cell] += 1.0;
    }
  });
}

// Takes every visited row (each counting 1) back out of cell c of `cells`:
// the caller points `cells` at the branch the rows are taken from.
template <typename Codes, typename Rows>
inline void take_out_count_cells(Codes codes, double* cells, Rows rows) {
  rows.for_each([&](std::int64_t r) { cells[codes(r)] -= 1.0; });
}

template <bool Weighted, typename Codes, typename Rows>
inline void add_moment_cells(const std::uint8_t* branches, Codes codes, const double* weights,
                             const double* targets, std::int64_t level_rows, double* cells,
                             Rows rows) {
  rows.for_each([&](std::int64_t r) {
    const std::int64_t cell = static_cast<std::int64_t>(branches[r]) * level_rows + codes(r);
    double* m = cells + cell * 4;
    const double y = targets[r];
    if constexpr (Weighted) {
      const double w = weights[r];
      m[0] += w;
      m[1] += w * y;
      m[2] += w * y * y;
    } else {
      m[0] += 1.0;
      m[1] += y;
      m[2] += y * y;
    }
    m[3] += 1.0;
  });
}

// The same sums as fixed-point numbers (frame/util/fixed_sum.h), exact in
// any order: the i-th visited row adds `values[i]`, worked out once for
// every input of a run of at most kFixedKernelRows rows. Listed rows lie
// scattered over their block: their cells are found first and added to
// after, so that the reads of their codes overlap rather than wait on the
// additions; consecutive rows are read in one pass.
inline constexpr std::int64_t kFixedKernelRows = 2048;

template <typename Rows, typename Codes, typename Add>
inline void for_each_fixed_cell(const std::uint8_t* branches, Codes codes,
                                std::int64_t level_rows, Rows rows, Add add) {
  GX_EXPECT(rows.size() <= kFixedKernelRows);
  const auto cell = [&](std::int64_t r) {
    return static_cast<std::int64_t>(branches[r]) * level_rows + codes(r);
  };
  if constexpr (std::is_same_v<Rows, DenseRows>) {
    rows.for_each_indexed([&](std::int64_t i, std::int64_t r) { add(i, cell(r)); });
  } else {
    std::int64_t at[kFixedKernelRows];
    rows.for_each_indexed([&](std::int64_t i, std::int64_t r) { at[i] = cell(r); });
    for (std::int64_t i = 0; i < rows.size(); ++i) add(i, at[i]);
  }
}

template <typename Codes, typename Rows>
inline void add_fixed_count_cells(const std::uint8_t* branches, Codes codes,
                                  const FixedWord* values, std::int64_t level_rows,
                                  FixedCell* cells, Rows rows) {
  for_each_fixed_cell(branches, codes, level_rows, rows,
                      [&](std::int64_t i, std::int64_t c) { add_fixed(cells[c], values[i]); });
}

// Takes every visited row's value back out of cell c of `cells` (rows that
// reached no child, taken out of the child whose cells are derived: the
// caller points `cells` at its branch).
template <typename Codes, typename Rows>
inline void take_out_fixed_count_cells(Codes codes, const FixedWord* values, FixedCell* cells,
                                       Rows rows) {
  rows.for_each_indexed([&](std::int64_t i, std::int64_t r) { sub_fixed(cells[codes(r)], values[i]); });
}

template <bool WeightLane, typename Codes, typename Rows>
inline void take_out_fixed_moment_cells(Codes codes, const FixedMoments* values, FixedCell* cells,
                                        Rows rows) {
  rows.for_each_indexed([&](std::int64_t i, std::int64_t r) {
    sub_fixed_moments<WeightLane>(cells + static_cast<std::int64_t>(codes(r)) * 4, values[i]);
  });
}

// Without WeightLane (every row weighs 1) the weight lane is left alone:
// the row count stands for it.
template <bool WeightLane, typename Codes, typename Rows>
inline void add_fixed_moment_cells(const std::uint8_t* branches, Codes codes,
                                   const FixedMoments* values, std::int64_t level_rows,
                                   FixedCell* cells, Rows rows) {
  for_each_fixed_cell(branches, codes, level_rows, rows, [&](std::int64_t i, std::int64_t c) {
    add_fixed_moments<WeightLane>(cells + c * 4, values[i]);
  });
}

}  // namespace gx
