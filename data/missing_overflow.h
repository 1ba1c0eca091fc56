// Signals a value out of range the way the processor does: the overflow
// condition is raised and the missing value stands in for the result.
#pragma once

namespace gx {

// Raises the floating-point overflow condition by multiplying two finite
// numbers whose product exceeds the largest double; returns the missing
// value (0xffffd10000000000). The argument is not used.
double signal_missing_overflow(double unused);

}  // namespace gx
