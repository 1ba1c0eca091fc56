// Reads tests/prob/data/reference.csv (made by tools/prob_reference.py).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gx::test {

// One data line of the CSV. tol is a factor that the test multiplies by a scale, so it is no
// absolute error by itself.
struct ReferenceRow {
    std::string function;
    std::vector<double> inputs;
    double expected = 0.0;
    double tol = 0.0;
    std::string source;
    int line = 0;
};

// A file that can't be opened gives an empty vector and no error, so the caller has to check the
// size.
inline std::vector<ReferenceRow> load_reference() {
    std::vector<ReferenceRow> rows;
    std::ifstream in(std::string(GX_SOURCE_DIR) + "/tests/prob/data/reference.csv");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // n is raised before this skip, so r.line matches the line number an editor shows.
        if (line.empty() || line[0] == '#' || line.rfind("function,", 0) == 0) continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, ',')) cols.push_back(col);
        // The source column must be non-empty and free of commas, otherwise the count isn't five
        // and the row is dropped.
        if (cols.size() != 5) continue;
        ReferenceRow r;
        r.function = cols[0];
        // Inputs share one column, split by semicolons: "2;3;0.5" gives three values.
        std::stringstream is(cols[1]);
        std::string v;
        while (std::getline(is, v, ';')) r.inputs.push_back(std::strtod(v.c_str(), nullptr));  // strtod: subnormals are fine
        r.expected = std::strtod(cols[2].c_str(), nullptr);
        r.tol = std::strtod(cols[3].c_str(), nullptr);
        r.source = cols[4];
        r.line = n;
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace gx::test
