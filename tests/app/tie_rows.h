// A data set whose tree ties between inputs, for the program tests: X1 (an
// interval input, ten values k + 0.5) and X2 (a class input whose ten
// levels are the same k under names that sort in another order) part the
// rows alike, so that wherever one splits the other gives the same
// partition through other cells; the target Y follows k and the class
// input G, in tenths (which no binary fraction holds exactly), with
// weights W in tenths too; Z is a number that parts the rows otherwise.
#pragma once

#include <string>

namespace program_test {

// The rows as CSV text; the target scaled by 10^exponent (written as its
// decimal digits with that exponent, so that every scale reads the value
// nearest the same decimal).
inline std::string tie_rows_csv(int exponent = 0) {
  static const char* const kLevels[10] = {"m", "c", "x", "b", "p", "f", "t", "a", "k", "h"};
  std::string text = "Z,X2,X1,G,Y,W\n";
  for (int i = 0; i < 400; ++i) {
    const int k = (i * 7) % 10;
    const char g = "uvw"[(i * 11) % 3];
    // Y in tenths: 100 + 23 k, 41 more for G = u, and 0 to 10 of noise.
    const int tenths = 100 + 23 * k + (g == 'u' ? 41 : 0) + (i * 37) % 11;
    const int z = (i * 53) % 97;
    text += std::to_string(z / 10) + "." + std::to_string(z % 10) + "," + kLevels[k] + "," +
            std::to_string(k) + ".5," + g + "," + std::to_string(tenths / 10) + "." +
            std::to_string(tenths % 10) + "e" + std::to_string(exponent) + ",0." +
            std::to_string(5 + (i * 13) % 7) + "\n";
  }
  return text;
}

// The run of that data set: the target, the inputs in the order given.
inline std::string tie_run_settings(const std::string& inputs) {
  return " --target Y --inputs " + inputs + " --freq W --max-depth 5";
}

}  // namespace program_test
