// Numbers of the statistics as the program prints them on the terminal.
#pragma once

#include <string>

namespace app {

// A statistic in at most 8 characters of digits; the missing value (top 16
// bits set) as the kernel writes it, ".".
std::string statistic_text(double v);

}  // namespace app
