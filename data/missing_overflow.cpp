#include "data/missing_overflow.h"

#include <limits>

#include "frame/util/missing.h"

namespace gx {

double signal_missing_overflow(double /*unused*/) {
  // volatile keeps the product at run time, where it sets the flag.
  volatile double big = std::numeric_limits<double>::max();
  volatile double product = big * 2.0;
  static_cast<void>(product);
  return kMissing;
}

}  // namespace gx
