#include "host/csv/share_read.h"

#include "host/csv/column_builder.h"
#include "host/csv/record_index.h"
#include "host/csv/share_facts.h"
#include "host/csv/share_wire.h"
#include "host/csv/sources.h"
#include "host/data_service.h"

#include <algorithm>
#include <optional>

namespace host {
namespace {

using csv::WireReader;
using csv::WireWriter;

// One process's status and the words that travel with it; `error` is the
// process's own failure.
struct Step {
  bool ok = true;
  std::string error;
  void fail(std::string why) {
    if (ok) error = std::move(why);
    ok = false;
  }
};

// Every process's status after an exchange of statuses and payloads:
// false when any failed. A payload that is no status fails too.
bool all_ok(ShareExchange& exchange, const Step& mine, std::string_view payload,
            std::vector<std::string>& payloads) {
  WireWriter w;
  w.flag(mine.ok);
  w.text(payload);
  const std::vector<std::string> all = exchange.all_gather(w.take());
  payloads.clear();
  bool ok = static_cast<int>(all.size()) == exchange.size();
  for (const std::string& bytes : all) {
    WireReader r(bytes);
    bool good = false;
    std::string p;
    ok = ok && r.flag(good) && r.text(p) && r.done() && good;
    payloads.push_back(std::move(p));
  }
  return ok;
}

// The blocks process `rank` of `size` counts.
void my_blocks(std::int64_t blocks, int rank, int size, std::int64_t& first, std::int64_t& end) {
  worker_rows(blocks, rank, size, first, end);
}

// The file's record index from every process's counts of its blocks.
bool join_counts(const std::vector<std::string>& payloads, std::int64_t size, int processes,
                 std::vector<csv::BlockCounts>& blocks) {
  const std::int64_t total = csv::index_block_count(size);
  blocks.clear();
  for (int p = 0; p < processes; ++p) {
    WireReader r(payloads[static_cast<std::size_t>(p)]);
    std::int64_t their_size = 0;
    std::uint64_t n = 0;
    std::int64_t first = 0, end = 0;
    my_blocks(total, p, processes, first, end);
    if (!r.get(their_size) || their_size != size || !r.count(n, 32) ||
        static_cast<std::int64_t>(n) != end - first) {
      return false;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      csv::BlockCounts c;
      if (!r.get(c.quotes) || !r.get(c.line_ends) || !r.get(c.ends_outside) || !r.get(c.digest)) return false;
      blocks.push_back(c);
    }
    if (!r.done()) return false;
  }
  return true;
}

// The columns of `table` whose distinct numbers the request asks for.
std::vector<std::size_t> value_columns(const CsvTable& table, const ShareRequest& request) {
  std::vector<std::size_t> out;
  std::vector<bool> wanted = named_columns(request.value_columns, table.header);
  wanted.resize(std::max(wanted.size(), table.columns.size()), false);
  for (const std::size_t j : request.value_indexes) {
    if (j < wanted.size()) wanted[j] = true;
  }
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    if (wanted[j]) out.push_back(j);
  }
  return out;
}

// The columns of the share read as numbers that another share found to
// hold text are read again as text.
bool read_again_as_text(const std::string& path, const CsvReadOptions& options, const std::vector<bool>& text,
                        CsvTable& table, std::string& error) {
  CsvReadOptions again = options;
  std::vector<std::size_t> which;
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    if (text[j] && table.columns[j].numeric) {
      which.push_back(j);
      again.columns.push_back(table.columns[j].name);
    }
  }
  if (which.empty()) return true;
  again.text_columns = again.columns;
  CsvTable texts;
  CsvError read_error;
  if (!read_csv_file(path, again, texts, read_error)) {
    error = read_error.message;
    return false;
  }
  if (texts.columns.size() != which.size() || texts.rows != table.rows) {
    error = path + ": the file changed while it was read";
    return false;
  }
  for (std::size_t k = 0; k < which.size(); ++k) CsvColumnBuilder::take_texts(table.columns[which[k]], texts.columns[k]);
  return true;
}

}  // namespace

bool read_share(const ShareRequest& request, ShareExchange& exchange, CsvTable& table, DataShare& share,
                std::string& error, FileDigest* counted) {
  const int rank = exchange.rank();
  const int processes = exchange.size();
  error.clear();
  table = CsvTable{};
  share = DataShare{};
  std::vector<std::string> payloads;

  // 1. Each process counts its run of the file's blocks.
  Step step;
  int fd = -1;
  std::int64_t size = 0;
  CsvError open_error;
  std::optional<csv::FileSource> file;
  if (csv::open_regular_file(request.path, fd, size, open_error)) {
    file.emplace(fd, size);
  } else {
    step.fail(open_error.message);
  }
  std::vector<csv::BlockCounts> counts;
  std::int64_t first_block = 0, end_block = 0;
  my_blocks(csv::index_block_count(size), rank, processes, first_block, end_block);
  if (step.ok && !csv::count_blocks(*file, first_block, end_block, request.workers, counts)) {
    step.fail(request.path + ": cannot read the file");
  }
  WireWriter w;
  w.put(size);
  w.put(static_cast<std::uint64_t>(counts.size()));
  for (const csv::BlockCounts& c : counts) {
    w.put(c.quotes);
    w.put(c.line_ends);
    w.put(c.ends_outside);
    w.put(c.digest);
  }
  std::vector<csv::BlockCounts> blocks;
  if (!all_ok(exchange, step, w.take(), payloads) || !join_counts(payloads, size, processes, blocks)) {
    error = step.error;
    return false;
  }
  // The blocks' sums make the file's: every process sees the same, and
  // says so.
  std::vector<std::uint64_t> sums;
  for (const csv::BlockCounts& c : blocks) sums.push_back(c.digest);
  const FileDigest digest = join_block_digests(static_cast<std::uint64_t>(size), sums);
  if (counted != nullptr) *counted = digest;
  if (request.digest) {
    if (!(digest == *request.digest)) {
      error = request.path + " is not the file the client loaded (its size or checksum differs)";
      return false;
    }
  }

  // 2. Each reads its rows; the processes tell each other which columns
  // they found to hold text.
  csv::RecordIndex index;
  CsvReadOptions options;
  options.workers = request.workers;
  std::int64_t first_row = 0, end_row = 0;
  if (!index.build(*file, blocks)) {
    step.fail(request.path + ": the file changed while it was read");
  } else if (index.records() <= 1) {
    // No rows: the whole file's read tells why.
    CsvError read_error;
    if (!read_csv_file(request.path, options, table, read_error)) step.fail(read_error.message);
    else step.fail(request.path + ": the file has no rows");
  } else {
    worker_rows(index.records() - 1, rank, processes, first_row, end_row);
    options.range.emplace();
    CsvError read_error;
    if (!index.row_range(*file, first_row, end_row, *options.range)) {
      step.fail(request.path + ": the file changed while it was read");
    } else if (!read_csv_file(request.path, options, table, read_error)) {
      step.fail(read_error.message);
    }
  }
  file.reset();
  WireWriter kinds;
  kinds.put(static_cast<std::uint64_t>(table.columns.size()));
  for (const CsvColumn& c : table.columns) kinds.flag(!c.numeric);
  if (!all_ok(exchange, step, kinds.take(), payloads)) {
    error = step.error;
    return false;
  }
  std::vector<bool> text(table.columns.size(), false);
  for (const std::string& p : payloads) {
    WireReader r(p);
    std::uint64_t n = 0;
    if (!r.get(n) || n != table.columns.size()) {
      step.fail(request.path + ": the processes read different columns");
      break;
    }
    for (std::size_t j = 0; j < text.size(); ++j) {
      bool t = false;
      if (!r.flag(t)) step.fail(request.path + ": the processes read different columns");
      text[j] = text[j] || t;
    }
  }

  // 3. The columns text elsewhere are read again as text here; then the
  // processes agree on the whole file's facts.
  std::vector<std::int64_t> numbers(table.columns.size(), 0);
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    const CsvColumn& c = table.columns[j];
    numbers[j] = c.numeric ? c.rows() - c.missing_count : 0;
  }
  if (step.ok && !read_again_as_text(request.path, options, text, table, error)) step.fail(error);
  ShareFacts facts;
  if (step.ok) {
    facts = share_facts(table, value_columns(table, request), request.workers);
    for (std::size_t j = 0; j < numbers.size(); ++j) facts.columns[j].numbers = numbers[j];
    // Counted once every column is of the whole file's kind.
    facts.tallied = request.tally_target >= 0 &&
                    count_row_reasons(table, request.tally_target, request.tally_weight, request.tally_role,
                                      facts.reasons);
  }
  facts.ok = step.ok;
  const std::vector<std::string> all = exchange.all_gather(encode_share(facts));
  std::vector<ShareFacts> shares(all.size());
  bool decoded = static_cast<int>(all.size()) == processes;
  for (std::size_t p = 0; p < all.size() && decoded; ++p) decoded = decode_share(all[p], shares[p]);
  Agreement agreement;
  std::string why;
  if (!decoded) {
    error = step.ok ? request.path + ": the processes' facts of the file could not be exchanged" : step.error;
    return false;
  }
  if (!agree_shares(shares, agreement, why)) {
    // A process that failed said why; the others only end their read.
    error = !step.ok ? step.error : why.starts_with("process ") ? std::string() : request.path + ": " + why;
    return false;
  }
  std::int64_t want_first = 0, want_end = 0;
  worker_rows(agreement.rows, rank, processes, want_first, want_end);
  if (agreement.first_rows[static_cast<std::size_t>(rank)] != want_first || table.rows != want_end - want_first) {
    error = request.path + ": the shares of the rows do not fit together";
    return false;
  }
  apply_agreement(agreement, static_cast<std::size_t>(rank), table);
  share.first_row = want_first;
  share.file_rows = agreement.rows;
  share.tallied = agreement.tallied;
  share.rows_left_out = agreement.reasons;
  share.numbers.resize(table.columns.size());
  share.numbers_agreed.assign(table.columns.size(), false);
  for (const std::size_t j : value_columns(table, request)) share.numbers_agreed[j] = true;
  share.stats.resize(table.columns.size());
  share.bounds_only.resize(table.columns.size());
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    share.bounds_only[j] = agreement.columns[j].moments.bounds_only;
    share.numbers[j] = std::move(agreement.columns[j].values);
    double stats[4];
    agreement.columns[j].moments.record(stats);
    std::copy(stats, stats + 4, share.stats[j].begin());
  }
  return true;
}

}  // namespace host

namespace host {
namespace {

// Where the header record of a file ends (past its line end), by a scan of
// its first bytes as the reader's: the first line end outside quotes, after
// a byte-order mark. -1 when the first 16 MiB hold none, or on a failed read.
std::int64_t header_end(csv::FileSource& file) {
  constexpr std::size_t kMost = std::size_t{16} << 20;
  std::string bytes;
  bool inside = false;
  std::size_t scanned = 0;
  for (std::size_t want = 64 * 1024; scanned < kMost; want *= 2) {
    const std::size_t have = bytes.size();
    const std::size_t more =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), file.size())) - have;
    if (more == 0) return -1;
    bytes.resize(have + more);
    if (file.read(static_cast<std::int64_t>(have), bytes.data() + have, more) != static_cast<std::int64_t>(more)) {
      return -1;
    }
    if (scanned == 0 && bytes.starts_with("\xEF\xBB\xBF")) scanned = 3;
    for (; scanned < bytes.size(); ++scanned) {
      const char c = bytes[scanned];
      if (c == '"') inside = !inside;
      if (inside || (c != '\n' && c != '\r')) continue;
      // A CR at the end of what was read may start a CRLF: read on.
      if (c == '\r' && scanned + 1 == bytes.size() && bytes.size() < static_cast<std::size_t>(file.size())) break;
      const bool crlf = c == '\r' && scanned + 1 < bytes.size() && bytes[scanned + 1] == '\n';
      return static_cast<std::int64_t>(scanned + (crlf ? 2 : 1));
    }
  }
  return -1;
}

}  // namespace

bool read_csv_header(const std::string& path, CsvTable& table, CsvError& error) {
  int fd = -1;
  std::int64_t size = 0;
  if (!csv::open_regular_file(path, fd, size, error)) return false;
  std::int64_t head = -1;
  {
    csv::FileSource file(fd, size);
    head = header_end(file);
  }
  // A header alone that reads well is the header; anything else is told as
  // a read of the whole file tells it.
  CsvReadOptions options;
  if (head > 0) {
    options.range = CsvRowRange{head, head, head, 2};
    CsvError ignored;
    if (read_csv_file(path, options, table, ignored) && table.rows == 0 && !table.header.empty()) {
      table.columns.clear();
      return true;
    }
  }
  table = CsvTable{};
  return read_csv_file(path, CsvReadOptions{}, table, error);
}

}  // namespace host
