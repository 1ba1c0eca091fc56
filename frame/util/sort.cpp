/*
 * Sorts fixed-size records by merging sorted runs that double in width with each pass, and
 * supplies comparisons for records that start with a double or a 32-bit integer. The driver runs
 * one pass over the whole array, the pass feeds neighbouring runs to the merge step, and the two
 * buffers then trade roles. Both buffers must hold n records and must not overlap.
 */
#include "frame/util/sort.h"

#include <cstring>

#include "frame/util/missing.h"

namespace gx {
namespace {

using Byte = unsigned char;

// Merges the runs [left, left + left_count) and [right, right + right_count)
// into out. A tie takes the left record only, so records that compare equal
// keep their input order across the two runs.
void merge_runs(const Byte* left, std::int64_t left_count, const Byte* right,
                std::int64_t right_count, Byte* out, std::int64_t size, CompareRoutine compare,
                void* data) {
  const Byte* left_end = left + left_count * size;
  const Byte* right_end = right + right_count * size;
  while (left < left_end && right < right_end) {
    if (compare(left, right, data) <= 0) {
      std::memcpy(out, left, static_cast<std::size_t>(size));
      left += size;
    } else {
      std::memcpy(out, right, static_cast<std::size_t>(size));
      right += size;
    }
    out += size;
  }
  if (left < left_end) {
    std::memcpy(out, left, static_cast<std::size_t>(left_end - left));
  } else if (right < right_end) {
    std::memcpy(out, right, static_cast<std::size_t>(right_end - right));
  }
}

// One pass: merges neighbouring runs of `width` records from source to dest.
void merge_pass(const Byte* source, Byte* dest, std::int64_t n, std::int64_t width,
                std::int64_t size, CompareRoutine compare, void* data) {
  const std::int64_t pair = 2 * width;
  std::int64_t start = 0;
  for (; start + pair <= n; start += pair) {
    const Byte* left = source + start * size;
    merge_runs(left, width, left + width * size, width, dest + start * size, size, compare, data);
  }
  // Less than a full pair remains. With n = 7 and width = 2, start is 4 and rest is 3, so a run of
  // 2 merges with a run of 1. A run without a partner must still be copied, because dest becomes
  // the source of the next pass.
  const std::int64_t rest = n - start;
  if (rest > width) {
    const Byte* left = source + start * size;
    merge_runs(left, width, left + width * size, rest - width, dest + start * size, size, compare,
               data);
  } else if (rest > 0) {
    std::memcpy(dest + start * size, source + start * size, static_cast<std::size_t>(rest * size));
  }
}

constexpr std::int32_t sign_of(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Copies the bytes out, so the record needs no alignment for a double.
double leading_double(const void* record) {
  double value = 0.0;
  std::memcpy(&value, record, sizeof value);
  return value;
}

}  // namespace

void merge_sort_stable(void** array, void** scratch, std::int32_t n, std::int64_t element_size,
                       CompareRoutine compare, void* data) {
  if (array == nullptr || scratch == nullptr || n <= 1 || element_size <= 0 ||
      compare == nullptr) {
    return;
  }
  auto* source = static_cast<Byte*>(*array);
  auto* dest = static_cast<Byte*>(*scratch);
  // For n = 5 the widths are 1, 2 and 4; after three passes the result lies in the caller's
  // scratch buffer, hence the exchanged pointers.
  for (std::int64_t width = 1; width < n; width *= 2) {
    merge_pass(source, dest, n, width, element_size, compare, data);
    Byte* swap = source;
    source = dest;
    dest = swap;
  }
  *array = source;
  *scratch = dest;
}

std::int32_t compare_double_desc(const void* a, const void* b, void*) {
  const double x = leading_double(a);
  const double y = leading_double(b);
  const bool x_missing = is_missing(x);
  const bool y_missing = is_missing(y);
  if (x_missing || y_missing) {
    // One missing value gives 1 or -1; two give 0, so they keep their input order.
    return static_cast<std::int32_t>(x_missing) - static_cast<std::int32_t>(y_missing);
  }
  // Swapped arguments reverse the order: x = 5, y = 3 gives -1, so 5 goes first.
  return sign_of(y, x);
}

std::int32_t compare_double_asc(const void* a, const void* b, void*) {
  const double x = leading_double(a);
  const double y = leading_double(b);
  const bool x_missing = is_missing(x);
  const bool y_missing = is_missing(y);
  if (x_missing || y_missing) {
    return static_cast<std::int32_t>(y_missing) - static_cast<std::int32_t>(x_missing);
  }
  return sign_of(x, y);
}

std::int32_t compare_int_asc(const void* a, const void* b, void*) {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  // Compares instead of subtracting, since the difference of two 32-bit values can overflow.
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace gx
