// A grid process's read of a data file: it reads only its share of the rows
// (the rows worker_rows(rows, rank, size) gives it, as when every process
// read the whole file), and the processes agree on what the whole file
// holds (host/csv/share_facts.h). The processes count the file's blocks
// between them to find where each share starts; a column that another share
// found to hold text is read again as text. Every process makes the same
// exchanges in the same order whatever fails on it, so that a failure on
// one ends the read on all, none waiting.
#pragma once

#include "host/csv.h"
#include "host/family.h"
#include "host/file_digest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The processes' exchange: each gives its bytes and gets every process's,
// in rank order.
class ShareExchange {
 public:
  virtual ~ShareExchange() = default;
  virtual int rank() const = 0;
  virtual int size() const = 0;
  virtual std::vector<std::string> all_gather(std::string_view mine) = 0;
};

struct ShareRequest {
  std::string path;
  // Columns (named as the reader's `columns` names them) whose distinct
  // numbers the processes agree on: the numeric columns that may be read as
  // class variables.
  std::vector<std::string> value_columns;
  // The same by the columns' indexes (a role column's, whose data roles
  // the processes tell their client).
  std::vector<std::size_t> value_indexes;
  std::int32_t workers = 1;
  // The columns by whose values the processes count the rows a model
  // leaves out (host/csv/row_reasons.h), -1 for none: nothing is counted
  // without a target.
  std::int32_t tally_target = -1;
  std::int32_t tally_weight = -1;
  std::int32_t tally_role = -1;
  // The digest of the file the processes are to read (host/file_digest.h):
  // a file that differs is refused.
  std::optional<FileDigest> digest;
};

// Reads this process's share into `table` and the file's facts into
// `share`, and the file's digest as the processes counted it into
// `*counted` when given. False on every process when any fails: `error`
// says what went wrong on this one, and is empty when another failed.
bool read_share(const ShareRequest& request, ShareExchange& exchange, CsvTable& table, DataShare& share,
                std::string& error, FileDigest* counted = nullptr);

// The header of a CSV file alone (the columns, none of them read, and no
// rows): the program that is a grid's client reads no more of a file whose
// rows its ranks read. False with the error of a read of the whole file
// when the header cannot be read.
bool read_csv_header(const std::string& path, CsvTable& table, CsvError& error);

}  // namespace host
