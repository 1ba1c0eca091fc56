// The one sort of the module: a stable bottom-up merge sort of fixed-size
// records that merges back and forth between the caller's array and a
// scratch array of the same size, so it never allocates. Comes with the
// comparison routines the callers use.
#pragma once

#include <cstdint>

namespace gx {

// Negative when a goes before b, positive when b goes before a, 0 for a tie.
using CompareRoutine = std::int32_t (*)(const void* a, const void* b, void* data);

// Sorts n records of element_size bytes. On return *array names the buffer
// holding the sorted records and *scratch the other one (the two may have
// been exchanged). n <= 1 or element_size <= 0 changes nothing.
void merge_sort_stable(void** array, void** scratch, std::int32_t n, std::int64_t element_size,
                       CompareRoutine compare, void* data);

// By the double at the start of each record, larger first, missing values
// after every number; the data is not used.
std::int32_t compare_double_desc(const void* a, const void* b, void* data);
// Smaller first, missing values before every number.
std::int32_t compare_double_asc(const void* a, const void* b, void* data);
// By the 32-bit integer at the start of each record, smaller first.
std::int32_t compare_int_asc(const void* a, const void* b, void* data);

}  // namespace gx
