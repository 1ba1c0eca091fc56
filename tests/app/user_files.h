// Small files as users bring them, for the program tests: exported from R
// or pandas, with a 0/1 target, or with a target no tree can be grown on.
#pragma once

#include <string>
#include <vector>

namespace user_files {

// A housing file as R's write.csv writes it: `medv` (the price) follows
// `rm`, `crim` has NA and null cells, `town` is a text column that holds
// NA as one of its texts. `medv_cell` is the text of medv's cell on line 18
// (the 17th row).
inline std::string housing(const std::string& medv_cell) {
  std::string text = "\"crim\",\"rm\",\"town\",\"medv\"\n";
  for (int i = 0; i < 60; ++i) {
    const double rm = 4.0 + (i * 7 % 40) / 10.0;
    const std::string crim = i == 5 ? "NA" : i == 40 ? "null" : std::to_string(0.01 * (i % 13));
    const std::string town = i % 4 == 0 ? "\"NA\"" : i % 4 == 1 ? "\"Boston\"" : "\"Cambridge\"";
    const std::string medv = i == 16 ? medv_cell : std::to_string(10 + 4 * rm + (i % 3));
    text += crim + "," + std::to_string(rm) + "," + town + "," + medv + "\n";
  }
  return text;
}

// A target `low` of the numbers 0 to values - 1 (0 and 1 for two), with an
// age and a text input.
inline std::string birth_weights(int values) {
  std::string text = "low,age,smoke\n";
  for (int i = 0; i < 90; ++i) {
    const int low = values == 2 ? (i % 3 == 0 ? 1 : 0) : i % values;
    text += std::to_string(low) + "," + std::to_string(18 + i % 20) + "," + "ny"[i % 2] + "\n";
  }
  return text;
}

// The texts L0, L1, ...
inline std::vector<std::string> levels(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("L" + std::to_string(i));
  return out;
}

// A target `y` whose rows take the cells in turn, and an input `x`.
inline std::string target_of(const std::vector<std::string>& cells, int rows) {
  std::string text = "y,x\n";
  for (int i = 0; i < rows; ++i) {
    text += cells[static_cast<std::size_t>(i) % cells.size()] + "," + std::to_string(i % 2) + "\n";
  }
  return text;
}

}  // namespace user_files
