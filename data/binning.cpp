/*
 * Turns the double-valued inputs of row blocks into small integer bin codes and finds the value at
 * which a given bin begins. The task entry point checks the bin count, fixes a plan for the model,
 * then walks the worker's own chains of training, validation and test blocks, coding them block by
 * block. A block's codes sit in one allocation that its column pointers share, so they are filled
 * and released together. The edge search is separate: it probes the coding rule itself, so its
 * result agrees with the codes to the last bit.
 */
#include "data/binning.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/worker_pool.h"

namespace gx {
namespace {

// The codes of one column by bin_code's rule, in a form the compiler can
// vectorise: one division per value and selects instead of branches. Codes
// of one or two bytes (B <= 65534) convert through 32 bits.
template <typename Code>
void write_codes(const std::uint8_t* values, std::int32_t rows, double m, double M,
                 std::uint32_t bins, std::uint8_t* out) {
  // Four-byte codes may exceed a signed 32-bit integer, so this path calls bin_code for each value
  // instead of using the int32 arithmetic below.
  if constexpr (sizeof(Code) == 4) {
    for (std::int32_t l = 0; l < rows; ++l) {
      double x;
      std::memcpy(&x, values + static_cast<std::size_t>(l) * sizeof(double), sizeof x);
      const auto code = static_cast<Code>(bin_code(x, m, M, bins));
      std::memcpy(out + static_cast<std::size_t>(l) * sizeof(Code), &code, sizeof code);
    }
  } else {
    const double scale = static_cast<double>(bins - 1);
    const double range = M - m;
    const double top = static_cast<double>(bins - 2);
    const auto top_code = static_cast<std::int32_t>(bins - 2);
    const auto missing_code = static_cast<std::int32_t>(bins - 1);
    for (std::int32_t l = 0; l < rows; ++l) {
      double x;
      std::memcpy(&x, values + static_cast<std::size_t>(l) * sizeof(double), sizeof x);
      // With 5 bins, m = 0 and M = 8, x = 5 gives p = 2.5 and code 2, x = 8 gives p = 4 and is
      // held at code 3, and x = -1 gives code 0. The arithmetic must stay in step with bin_code,
      // which bin_lower_edge searches with.
      const double p = scale * ((x - m) / range);
      // Both bounds are tested before the cast, so an infinite or huge p is never converted to an
      // integer. A NaN fails both tests and gets 0 until the next line replaces it.
      std::int32_t code = p >= top ? top_code : (p > 0.0 ? static_cast<std::int32_t>(p) : 0);
      code = x != x ? missing_code : code;
      const auto narrow = static_cast<Code>(code);
      std::memcpy(out + static_cast<std::size_t>(l) * sizeof(Code), &narrow, sizeof narrow);
    }
  }
}

// Frees a block's codes and pointer table and leaves it as unbinned; does nothing harmful when
// there is no table.
void release_bins(RowBlock* block) {
  MemoryPool* pool = block->pool;
  if (block->bin_columns != nullptr) {
    for (std::int32_t c = 0; c < block->column_count; ++c) {
      // The first non-null entry is the start of the shared allocation, because bin_block hands
      // out columns in ascending order. Later entries point inside it and must not be freed.
      if (block->bin_columns[c] != nullptr) {
        pool->free(pool, block->bin_columns[c]);
        break;
      }
    }
    pool->free(pool, block->bin_columns);
    block->bin_columns = nullptr;
  }
  block->bin_width = 0;
}

struct BinPlan {
  // Counts the code for missing values, the highest one: 5 bins mean codes 0 to 3 for values and 4
  // for missing.
  std::uint32_t bins;
  std::int32_t width;
  std::int32_t binned;        // binned inputs
  std::int32_t first_column;  // 1 with an interval target column
};

GxStatus bin_block(RowBlock* block, const ModelContext* model, const BinPlan& plan) {
  release_bins(block);  // a block is binned once; never leak an earlier set
  MemoryPool* pool = block->pool;
  // The width depends on whether this block can hold missing values, so readers must take it from
  // the block and not from the plan.
  const std::int32_t width = block_bin_width(plan.bins, block->missing_kind != BLOCK_WITHOUT_MISSING);
  block->bin_width = width;
  block->bin_columns = static_cast<std::uint8_t**>(pool->alloc(
      pool, static_cast<std::size_t>(block->column_count) * sizeof(std::uint8_t*), ALLOC_ZERO));
  if (block->bin_columns == nullptr) {
    block->bin_width = 0;
    return GX_OUT_OF_MEMORY;
  }
  // The block keeps a table of null pointers, which tells readers that no column has codes.
  if (plan.binned == 0) {
    return GX_OK;
  }
  // Sized by capacity, not by the current row count; only the first row_count codes are written.
  const std::uint64_t column = static_cast<std::uint64_t>(bin_code_bytes(width)) *
                               static_cast<std::uint64_t>(block->capacity);
  const std::uint64_t total = column * static_cast<std::uint64_t>(plan.binned);
  auto* codes = total <= std::numeric_limits<std::size_t>::max()
                    ? static_cast<std::uint8_t*>(pool->alloc(pool, static_cast<std::size_t>(total), 0))
                    : nullptr;
  if (codes == nullptr) {
    release_bins(block);
    return GX_OUT_OF_MEMORY;
  }
  const std::int32_t inputs = model->params.input_count;
  for (std::int32_t i = 0; i < inputs; ++i) {
    // This must be the same test that counted plan.binned, or the codes would run past the
    // allocation.
    if (!input_is_binned(model, i)) {
      continue;
    }
    const std::int32_t c = plan.first_column + i;
    block->bin_columns[c] = codes;
    const double m = model->input_stats[4 * static_cast<std::size_t>(i)];
    const double M = model->input_stats[4 * static_cast<std::size_t>(i) + 1];
    const std::uint8_t* values = block->column_starts[c];
    switch (width) {
      case 1: write_codes<std::uint8_t>(values, block->row_count, m, M, plan.bins, codes); break;
      case 2: write_codes<std::uint16_t>(values, block->row_count, m, M, plan.bins, codes); break;
      default: write_codes<std::uint32_t>(values, block->row_count, m, M, plan.bins, codes); break;
    }
    codes += column;
  }
  return GX_OK;
}

GxStatus bin_role(WorkerRecord* worker, const ModelContext* model, RowBlock*** role,
                  const BinPlan& plan) {
  if (role == nullptr || role[worker->index] == nullptr) {
    return GX_OK;
  }
  RowBlock** chains = role[worker->index];
  for (std::int32_t k = 0; k < model->chains_per_worker; ++k) {
    RowBlock* block = chains[k];
    // The stored pointer may stand anywhere in its chain, so go back to the head first to reach
    // every block.
    while (block != nullptr && block->prev != nullptr) {
      block = block->prev;
    }
    for (; block != nullptr; block = block->next) {
      const GxStatus status = bin_block(block, model, plan);
      if (status != GX_OK) {
        return status;
      }
    }
  }
  return GX_OK;
}

// Doubles in the order of an integer line: the key grows with the value,
// and -0.0 and 0.0 share key 0.
std::int64_t ordered_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits >= 0 ? bits : -(bits & std::numeric_limits<std::int64_t>::max());
}

// Inverse of ordered_key, except that key 0 always gives 0.0. Negating is safe for its keys, since
// none is the smallest int64.
double from_ordered_key(std::int64_t key) {
  if (key >= 0) return std::bit_cast<double>(key);
  return std::bit_cast<double>((-key) | std::numeric_limits<std::int64_t>::min());
}

}  // namespace

// Returns the smallest double whose code is at least k, given m < M. The closed formula serves
// only as a first guess, since rounding can put it on either side of the edge. With m = 0, M = 8,
// 5 bins and k = 2 the guess is 4, the double just below it has code 1, and 4 is returned.
double bin_lower_edge(std::int64_t k, double m, double M, std::uint32_t bins) {
  if (k < 1) return m;
  if (k > static_cast<std::int64_t>(bins) - 2) return M;
  const auto reaches = [&](std::int64_t key) {
    return static_cast<std::int64_t>(bin_code(from_ordered_key(key), m, M, bins)) >= k;
  };
  // Keys of finite doubles may lie further apart than an int64 holds.
  const auto gap = [](std::int64_t lo, std::int64_t hi) {
    return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  };
  // code(m) = 0 < k and code(M) = B - 2 >= k: the edge lies in (m, M].
  std::int64_t below = ordered_key(m);
  std::int64_t above = ordered_key(M);
  const double start = m + static_cast<double>(k) * ((M - m) / static_cast<double>(bins - 1));
  // From here on, below never reaches k and above always does; the clamp keeps the guess inside
  // that bracket.
  const std::int64_t guess = std::clamp(ordered_key(start), below + 1, above);
  // Gallop from the guess towards the edge: one ulp, then two, four, ...
  const bool guess_reaches = reaches(guess);
  (guess_reaches ? above : below) = guess;
  for (std::uint64_t step = 1; step != 0 && gap(below, above) > 1; step *= 2) {
    // Capping the move at the gap less one keeps the probe strictly between the two ends. The step
    // becomes 0 when doubling overflows, which ends the loop.
    const std::uint64_t room = gap(below, above) - 1;
    const std::uint64_t move = std::min(step, room);
    if (guess_reaches) {
      const auto probe = static_cast<std::int64_t>(static_cast<std::uint64_t>(above) - move);
      if (!reaches(probe)) {
        below = probe;
        break;
      }
      above = probe;
    } else {
      const auto probe = static_cast<std::int64_t>(static_cast<std::uint64_t>(below) + move);
      if (reaches(probe)) {
        above = probe;
        break;
      }
      below = probe;
    }
  }
  // The codes never fall as the value grows: halve the bracket.
  while (gap(below, above) > 1) {
    const auto mid =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(below) + gap(below, above) / 2);
    if (reaches(mid)) {
      above = mid;
    } else {
      below = mid;
    }
  }
  return from_ordered_key(above);
}

bool input_is_binned(const ModelContext* model, std::int32_t input) {
  if (model->input_storage[input] != STORAGE_DOUBLE) {
    return false;
  }
  if (model->input_unusable != nullptr && model->input_unusable[input] != 0) {
    return false;
  }
  // Four statistics are kept per input; the first two are the m and M of the coding rule.
  const double* stats = model->input_stats + 4 * static_cast<std::size_t>(input);
  return bin_range_usable(stats[0], stats[1]);
}

GxStatus bin_interval_inputs_task(WorkerRecord* worker, void* context) {
  const auto* model = static_cast<const ModelContext*>(context);
  BinPlan plan{};
  plan.bins = static_cast<std::uint32_t>(model->params.bins);
  plan.width = bin_width_for(plan.bins);
  if (plan.width == 0) {
    return ST_BAD_BIN_COUNT;
  }
  // An interval target occupies column 0 and shifts input i to column i + 1.
  plan.first_column =
      (model->instance != nullptr && model->instance->params.interval_target != 0) ? 1 : 0;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) {
    plan.binned += input_is_binned(model, i) ? 1 : 0;
  }
  RowBlock*** roles[] = {model->training_blocks, model->validation_blocks, model->test_blocks};
  for (RowBlock*** role : roles) {
    // The first failure ends the task; blocks already binned keep their codes.
    const GxStatus status = bin_role(worker, model, role, plan);
    if (status != GX_OK) {
      return status;
    }
  }
  return GX_OK;
}

}  // namespace gx
