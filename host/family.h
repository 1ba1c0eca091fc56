// The family services component "vqgxs" of our host: values by id and a
// variable lookup over the data set the program has loaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/csv.h"
#include "host/csv/row_reasons.h"
#include "platform/components.h"

namespace host {

// The data set whose columns the variable lookup resolves (and the data
// component delivers); null forgets it. `role_column`: the index of the
// column that gives each row its data role (the data source's row roles:
// 0 training, 1 validation, 2 test, any other value or none skips the
// row); -1 for none.
void set_data_set(std::shared_ptr<const CsvTable> table, std::int32_t role_column = -1);
std::shared_ptr<const CsvTable> data_set();
// A grid process's data set may hold only its share of the file's rows,
// with the whole file's facts (host/csv/share_read.h): the share's first row
// in the file, the file's rows, and per column of the table the file's
// distinct numbers (the bits of number_key, sorted; for the numeric columns
// the processes agreed on, else empty; a numeric column whose numbers were
// not agreed on cannot be a class variable) and the statistics of its
// numbers (min, max, mean, standard deviation; numeric columns).
struct DataShare {
  std::int64_t first_row = 0;
  std::int64_t file_rows = 0;
  std::vector<std::vector<std::uint64_t>> numbers;
  std::vector<bool> numbers_agreed;  // per column: `numbers` holds the file's
  std::vector<std::array<double, 4>> stats;
  // Per column: every number of the file is its smallest or its largest.
  std::vector<bool> bounds_only;
  // The file's rows a model leaves out, and those it keeps, when the
  // processes were asked to count them (ShareRequest's tally columns).
  bool tallied = false;
  RowReasons rows_left_out;
};
// The data set as a share of the file's rows (set after set_data_set, which
// forgets it).
void set_data_set_share(std::shared_ptr<const DataShare> share);
std::shared_ptr<const DataShare> data_set_share();
// The same for a data set whose rows the engine reads once (a run that
// scores nothing): a data source opened over it gives the memory of a
// worker's rows back to the system as the worker moves past them, so that
// the rows are not held twice (here and in the engine's row blocks) while
// they are packed. Such a source delivers each row once; a second pass
// finds no rows and a status (data_service.h).
void set_data_set_read_once(std::shared_ptr<CsvTable> table, std::int32_t role_column = -1);
// The table when the data set is read once, else null.
std::shared_ptr<CsvTable> data_set_read_once();
std::int32_t data_set_role_column();

// Knobs for tests: the journal the component offers (value 9; null by
// default) and whether it offers a variable lookup at all.
void set_family_journal(Journal* journal);
void set_family_lookup_enabled(bool enabled);

// Values 50 (the client as the grid sees it) and 51 (the grid as the client
// sees it): (7, 1) each, the version words of this release, unless a test
// plays an older peer.
struct PeerInfo {
  std::int32_t major;
  std::int32_t minor;
  std::int64_t packed() const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(major)) << 32 |
                                     static_cast<std::uint32_t>(minor));
  }
  static PeerInfo unpack(std::int64_t v) {
    return PeerInfo{static_cast<std::int32_t>(static_cast<std::uint64_t>(v) >> 32),
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
  }
};
void set_peer_info(std::int32_t value_id, PeerInfo info);

// Grid initialisation: a knob that makes it fail, and the place in the grid
// the last one gave this process (rank -1 before any).
void set_family_grid_init_fails(bool fails);
struct GridPosition {
  std::int32_t rank;
  std::int32_t size;
};
GridPosition grid_position();
void forget_grid_position();

}  // namespace host
