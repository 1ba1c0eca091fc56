// The data component "vqwob" of our host: it opens the instance's data source
// over the data set the program loaded, builds every variable's level record
// and deals the rows to the workers in contiguous ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/variable_node.h"

namespace host {

// What the most recently opened data source handed to the engine.
struct DescribedLevel {
  std::string text;  // formatted, trimmed
  std::int64_t rows;
};
struct DescribedVariable {
  std::string name;
  std::uint32_t role = 0;
  std::uint32_t level_kind = 0;  // 1 class, 0 interval
  std::uint32_t data_type = 0;   // 1 number, 0 text
  std::int64_t missing = 0;
  std::int64_t non_finite = 0;  // of the missing: cells of inf, -inf or nan
  std::vector<DescribedLevel> levels;  // class variables
  double stats[4] = {0, 0, 0, 0};      // interval variables: min, max, mean, sd
};
struct SourceDescription {
  std::int64_t rows = 0;
  std::int32_t workers = 0;
  // Over a data set read once (family.h): the bytes of delivered rows given
  // back to the system so far.
  bool read_once = false;
  std::int64_t given_back = 0;
  std::vector<std::int64_t> rows_per_worker;
  std::vector<DescribedVariable> variables;
};
// False when no source is open.
bool describe_open_source(SourceDescription& out);

// The last pass over the rows of the most recently opened source begins
// (the scored rows of a run): from now on the source gives each worker's
// rows back to the system as the worker moves past them, as a source over
// a data set read once does (family.h), so that what the pass makes does
// not come on top of the rows. Every row is delivered once more, each
// worker's from its first. The data set's table must be the program's own,
// read by nothing after this pass. False when no source is open or it
// reads a grid's share.
bool give_back_rows_as_read();

// What a source over the whole data set would report of the variables
// (their indexes, level kinds and roles as the nodes hold them), made
// without a source: a grid's client has none, its ranks read the rows. No
// workers are told. False when a variable names no column of the data set.
bool describe_data_set(const gx::VariableNode* first, SourceDescription& out);

// The row range [first, end) of worker w of W over N rows.
inline void worker_rows(std::int64_t rows, std::int32_t worker, std::int32_t workers,
                        std::int64_t& first, std::int64_t& end) {
  first = rows * worker / workers;
  end = rows * (worker + 1) / workers;
}

}  // namespace host
