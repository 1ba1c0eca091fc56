// The numbers file of tools/make_csv_bench_data.py, made by the benchmarks
// that run without it: a 0/1 target y (1 in about 3 rows of 10) and 28
// numbers x1..x28 of 9 significant digits, normal with scales 10^-3 to 10^3.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace gx::bench {

inline void write_numbers_csv(const std::string& path, int rows) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::ofstream out(path, std::ios::binary);
  out << "y";
  for (int k = 1; k <= 28; ++k) out << ",x" << k;
  out << "\n";
  char buf[64];
  for (int r = 0; r < rows; ++r) {
    std::string line = gen() % 10 < 3 ? "1" : "0";
    for (int k = 0; k < 28; ++k) {
      const double scale = std::pow(10.0, k % 7 - 3);
      std::snprintf(buf, sizeof buf, ",%.9g", normal(gen) * scale);
      line += buf;
    }
    out << line << "\n";
  }
}

}  // namespace gx::bench
