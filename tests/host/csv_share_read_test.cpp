// Processes that each read their share of a file's rows and agree on the
// whole file's facts (host/csv/share_read.h), played by threads: each share
// holds what a whole-file read gives its rows, with the whole file's kinds,
// texts, counts and reasons; a process whose read fails ends the read on
// all. The merge of the shares' facts alone, and their bytes, without
// threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/csv.h"
#include "host/csv/share_facts.h"
#include "host/csv/share_read.h"
#include "host/csv/share_summary.h"
#include "host/data_levels.h"
#include "host/data_service.h"
#include "host/file_digest.h"

namespace {

// The threads' meeting place: each all_gather waits for every thread.
class Meeting {
 public:
  explicit Meeting(int n) : sync_(n), slots_(static_cast<std::size_t>(n)) {}
  std::vector<std::string> gather(int rank, std::string_view mine) {
    slots_[static_cast<std::size_t>(rank)] = std::string(mine);
    sync_.arrive_and_wait();
    std::vector<std::string> all = slots_;
    sync_.arrive_and_wait();
    return all;
  }

 private:
  std::barrier<> sync_;
  std::vector<std::string> slots_;
};

// `refused`: the exchange that gives every process nothing, as one whose
// bytes together do not fit a message does (0 for none).
class ThreadExchange final : public host::ShareExchange {
 public:
  ThreadExchange(Meeting& meeting, int rank, int size, int refused = 0)
      : meeting_(meeting), rank_(rank), size_(size), refused_(refused) {}
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  std::vector<std::string> all_gather(std::string_view mine) override {
    std::vector<std::string> all = meeting_.gather(rank_, mine);
    return ++calls_ == refused_ ? std::vector<std::string>{} : all;
  }

 private:
  Meeting& meeting_;
  int rank_;
  int size_;
  int refused_;
  int calls_ = 0;
};

struct Result {
  bool ok = false;
  host::CsvTable table;
  host::DataShare share;
  std::string error;
  host::FileDigest counted;
};

// Every process's read of the file at `paths[rank]`.
// `tally`: the target's, the weights' and the roles' columns by which the
// processes count the rows a model leaves out.
std::vector<Result> read_shares(const std::vector<std::string>& paths, std::vector<std::string> value_columns = {},
                                std::optional<host::FileDigest> digest = std::nullopt, int refused = 0,
                                std::vector<std::size_t> value_indexes = {},
                                std::array<std::int32_t, 3> tally = {-1, -1, -1}) {
  const int n = static_cast<int>(paths.size());
  Meeting meeting(n);
  std::vector<Result> results(paths.size());
  std::vector<std::thread> threads;
  for (int r = 0; r < n; ++r) {
    threads.emplace_back([&, r] {
      ThreadExchange exchange(meeting, r, n, refused);
      host::ShareRequest request;
      request.path = paths[static_cast<std::size_t>(r)];
      request.value_columns = value_columns;
      request.value_indexes = value_indexes;
      request.workers = 2;
      request.digest = digest;
      request.tally_target = tally[0];
      request.tally_weight = tally[1];
      request.tally_role = tally[2];
      Result& out = results[static_cast<std::size_t>(r)];
      out.ok = host::read_share(request, exchange, out.table, out.share, out.error, &out.counted);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

class TempFile {
 public:
  explicit TempFile(const std::string& text)
      : path_((std::filesystem::temp_directory_path() /
               ("gx_share_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".csv"))
                  .string()) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

host::CsvTable whole_file(const std::string& path) {
  host::CsvTable table;
  host::CsvError error;
  EXPECT_TRUE(host::read_csv_file(path, table, error)) << error.message;
  return table;
}

// A file whose shares differ: `late` holds numbers but in the last rows,
// `level` a text only the first rows hold (and NA, missing among texts), `k`
// a number only the first rows hold, `x` inf, NA, null and missing cells
// here and there, `note` quoted line breaks, `flag` the numbers 0 and 1.
std::string varied_file(int rows) {
  std::string text = "id,late,level,k,x,note,flag\n";
  for (int i = 0; i < rows; ++i) {
    text += std::to_string(i) + ",";
    text += i == rows - 3 ? "n/a" : (i % 5 == 0 ? "" : std::to_string(i % 7));
    text += ",";
    text += i < 4 ? "first" : (i % 31 == 5 ? "NA" : (i % 3 == 0 ? "b" : (i % 3 == 1 ? "a" : "")));
    text += ",";
    text += i == 1 ? "99" : std::to_string(i % 2);
    text += ",";
    text += i % 11 == 4    ? "inf"
            : i % 13 == 6  ? "."
            : i % 17 == 8  ? "NA"
            : i % 17 == 5  ? "-1e-400"
            : i % 29 == 10 ? " null "
                           : std::to_string(i * 0.25 - 3);
    text += ",";
    text += i % 4 == 2 ? "\"two\nlines\"" : "plain";
    text += ",";
    text += i % 3 == 1 ? "1" : "0";
    text += i % 2 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// A column's kind, width, counts and reason as a whole-file read gives them.
void expect_same_facts(const host::CsvColumn& got, const host::CsvColumn& whole) {
  EXPECT_EQ(got.numeric, whole.numeric);
  EXPECT_EQ(got.width, whole.width);
  EXPECT_EQ(got.missing_count, whole.missing_count);
  EXPECT_EQ(got.non_finite_count, whole.non_finite_count);
  EXPECT_EQ(got.missing_word_count, whole.missing_word_count);
  EXPECT_EQ(got.missing_words, whole.missing_words);
  EXPECT_EQ(got.number_cells, whole.number_cells);
  EXPECT_EQ(got.too_small_count, whole.too_small_count);
  ASSERT_EQ(got.text_reason.has_value(), whole.text_reason.has_value());
  if (whole.text_reason) {
    EXPECT_EQ(got.text_reason->line, whole.text_reason->line);
    EXPECT_EQ(got.text_reason->value, whole.text_reason->value);
    EXPECT_EQ(got.text_reason->after_numbers, whole.text_reason->after_numbers);
    EXPECT_EQ(got.text_reason->describe(), whole.text_reason->describe());
  }
}

void expect_like_whole_file(const host::CsvTable& whole, const Result& r, int rank, int size) {
  ASSERT_TRUE(r.ok) << r.error;
  std::int64_t first = 0, end = 0;
  host::worker_rows(whole.rows, rank, size, first, end);
  EXPECT_EQ(r.share.first_row, first);
  EXPECT_EQ(r.share.file_rows, whole.rows);
  ASSERT_EQ(r.table.rows, end - first);
  ASSERT_EQ(r.table.columns.size(), whole.columns.size());
  for (std::size_t j = 0; j < whole.columns.size(); ++j) {
    const host::CsvColumn& w = whole.columns[j];
    const host::CsvColumn& s = r.table.columns[j];
    SCOPED_TRACE(w.name);
    expect_same_facts(s, w);
    ASSERT_EQ(s.distinct_count(), w.distinct_count());
    for (std::int32_t i = 0; i < w.distinct_count(); ++i) EXPECT_EQ(s.distinct_view(i), w.distinct_view(i));
    for (std::int64_t i = 0; i < r.table.rows; ++i) {
      if (w.numeric) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(s.number(i)), std::bit_cast<std::uint64_t>(w.number(first + i)));
      } else {
        EXPECT_EQ(s.code(i), w.code(first + i)) << "row " << first + i;
      }
    }
    if (w.numeric) {
      host::ColumnStats stats;
      host::build_stats(w, stats);
      EXPECT_EQ(r.share.stats[j][0], stats.record.stats[0]);
      EXPECT_EQ(r.share.stats[j][1], stats.record.stats[1]);
      // The shares' sums are added in another order than the whole file's:
      // they may differ by a rounding a row.
      const double relative =
          std::max(1e-12, static_cast<double>(whole.rows) * std::numeric_limits<double>::epsilon());
      EXPECT_NEAR(r.share.stats[j][2], stats.record.stats[2], relative * std::fabs(stats.record.stats[1]));
      EXPECT_NEAR(r.share.stats[j][3], stats.record.stats[3], relative * std::fabs(stats.record.stats[3]));
    }
  }
}

TEST(CsvShareRead, EveryProcessHoldsWhatTheWholeFileGivesItsRows) {
  const TempFile file(varied_file(3000));
  const host::CsvTable whole = whole_file(file.path());
  ASSERT_FALSE(whole.columns[1].numeric);  // text in the last share alone
  ASSERT_TRUE(whole.columns[1].text_reason->after_numbers);
  // Its numbers read as text, counted; NA and null are missing numbers in x
  // (counted apart), and NA a missing text in level.
  EXPECT_EQ(whole.columns[1].number_cells, 3000 - 600 - 1);
  ASSERT_TRUE(whole.columns[4].numeric);
  EXPECT_EQ(whole.columns[4].missing_words, 1u | 8u);  // NA and null
  EXPECT_GT(whole.columns[4].missing_word_count, 0);
  // A bare NA among the texts of level is a missing value too.
  std::int64_t level_words = 0;
  for (int i = 4; i < 3000; ++i) level_words += i % 31 == 5 ? 1 : 0;
  EXPECT_EQ(whole.columns[2].missing_word_count, level_words);
  EXPECT_EQ(whole.columns[2].missing_words, 1u);
  EXPECT_TRUE(whole.columns[2].is_missing(5));
  for (int size : {1, 2, 3, 5}) {
    SCOPED_TRACE(size);
    const std::vector<Result> results = read_shares(std::vector<std::string>(static_cast<std::size_t>(size), file.path()), {"K"});
    for (int r = 0; r < size; ++r) expect_like_whole_file(whole, results[static_cast<std::size_t>(r)], r, size);
    // The numeric column read as a class variable has the file's levels in
    // every share, though only the first holds 99.
    host::ColumnLevels file_levels;
    host::build_levels(whole.columns[3], file_levels);
    for (const Result& r : results) {
      host::ColumnLevels levels;
      host::build_levels(r.table.columns[3], levels, r.share.numbers[3]);
      ASSERT_EQ(levels.level_count(), file_levels.level_count());
      for (std::int32_t i = 0; i < levels.level_count(); ++i) EXPECT_EQ(levels.text(i), file_levels.text(i));
      EXPECT_EQ(levels.values, file_levels.values);
      EXPECT_TRUE(r.share.numbers[0].empty());  // not asked for
    }
  }
}

// Shares large enough that their cells lie in a table's arena (each of
// more than 2^17 rows): a column read again as text gives its texts to the
// share's own column.
TEST(CsvShareRead, LargeSharesReadAColumnAgainAsText) {
  const TempFile file(varied_file(280000));
  const host::CsvTable whole = whole_file(file.path());
  ASSERT_NE(whole.arena, nullptr);
  const std::vector<Result> results = read_shares({file.path(), file.path()});
  ASSERT_NE(results[0].table.arena, nullptr);
  for (int r = 0; r < 2; ++r) expect_like_whole_file(whole, results[static_cast<std::size_t>(r)], r, 2);
}

TEST(CsvShareRead, MoreProcessesThanRows) {
  const TempFile file("a,b\n1,x\n2,y\n");
  const host::CsvTable whole = whole_file(file.path());
  const std::vector<Result> results = read_shares(std::vector<std::string>(4, file.path()));
  for (int r = 0; r < 4; ++r) expect_like_whole_file(whole, results[static_cast<std::size_t>(r)], r, 4);
}

TEST(CsvShareRead, AFailureOnOneProcessEndsTheReadOnAll) {
  const TempFile good(varied_file(200));
  // A record with a field too few, in the last share: its line is the file's.
  std::string text = varied_file(200);
  text += "7,1,a,1\n";
  const TempFile bad(text);
  const TempFile header_only("a,b\n");
  host::CsvTable table;
  host::CsvError whole;
  ASSERT_FALSE(host::read_csv_file(bad.path(), table, whole));
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    int failing;  // the process that fails; -1: every one
    std::string error;
  };
  const Case cases[] = {
      {"a file one process cannot open", {good.path(), "/nonexistent/gx.csv", good.path()}, 1,
       "/nonexistent/gx.csv: cannot open the file (No such file or directory)"},
      {"a record that breaks the file in the last share", {bad.path(), bad.path(), bad.path()}, 2, whole.message},
      // Every process finds the file without rows and says so.
      {"no rows", {header_only.path(), header_only.path()}, -1,
       header_only.path() + ": the file has a header but no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Result> results = read_shares(c.paths);
    for (std::size_t r = 0; r < results.size(); ++r) {
      EXPECT_FALSE(results[r].ok);
      if (static_cast<int>(r) == c.failing || c.failing < 0) {
        EXPECT_EQ(results[r].error, c.error);
      } else {
        EXPECT_EQ(results[r].error, "") << "process " << r;
      }
    }
  }
}

// The processes take the file's digest together as they count its blocks:
// another file is refused on every one, and each says so.
TEST(CsvShareRead, AFileThatIsNotTheClientsIsRefused) {
  const std::string text = varied_file(300);
  const TempFile file(text);
  const std::vector<Result> same = read_shares({file.path(), file.path()}, {}, host::digest_bytes(text));
  EXPECT_TRUE(same[0].ok && same[1].ok);
  const std::vector<Result> other = read_shares({file.path(), file.path()}, {}, host::digest_bytes(text + "\n"));
  EXPECT_FALSE(other[0].ok || other[1].ok);
  for (const Result& r : other) {
    EXPECT_EQ(r.error, file.path() + " is not the file the client loaded (its size or checksum differs)");
  }
}

// An exchange that cannot carry the processes' bytes ends the read on
// every one, whichever exchange it is.
TEST(CsvShareRead, AnExchangeThatCarriesNothingEndsTheReadOnAll) {
  const TempFile file(varied_file(300));
  for (int refused : {1, 2, 3}) {
    SCOPED_TRACE(refused);
    const std::vector<Result> results = read_shares({file.path(), file.path(), file.path()}, {}, std::nullopt, refused);
    for (const Result& r : results) EXPECT_FALSE(r.ok);
  }
  const std::vector<Result> last = read_shares({file.path(), file.path()}, {}, std::nullopt, 3);
  EXPECT_EQ(last[0].error, file.path() + ": the processes' facts of the file could not be exchanged");
}

// The merge alone: shares in file order, each with its own texts.
TEST(ShareFacts, TheMergeTakesTheFirstReasonAndTheUnionOfTexts) {
  auto text_column = [](std::vector<std::string> texts, std::optional<host::CsvTextReason> reason,
                        std::uint64_t width) {
    host::ShareColumn c;
    c.numeric = false;
    c.texts = std::move(texts);
    c.reason = std::move(reason);
    c.width = width;
    c.missing = 1;
    return c;
  };
  host::CsvTextReason late{12, "n/a", host::CsvTextReason::Kind::NotANumber, false};
  host::CsvTextReason later{40, "x", host::CsvTextReason::Kind::NotANumber, true};
  std::vector<host::ShareFacts> shares(3);
  for (auto& s : shares) s.ok = true;
  shares[0].rows = 5;
  shares[1].rows = 4;
  shares[2].rows = 6;
  // Share 0 read the column as numbers (then again as text, with no reason).
  shares[0].columns = {text_column({"1", "2"}, std::nullopt, 1)};
  shares[0].columns[0].numbers = 3;
  shares[1].columns = {text_column({"2", "n/a"}, late, 3)};
  shares[2].columns = {text_column({"1", "x", "zz"}, later, 2)};
  host::Agreement a;
  std::string error;
  ASSERT_TRUE(host::agree_shares(shares, a, error)) << error;
  EXPECT_EQ(a.rows, 15);
  EXPECT_EQ(a.first_rows, (std::vector<std::int64_t>{0, 5, 9}));
  const host::AgreedColumn& c = a.columns[0];
  EXPECT_FALSE(c.numeric);
  EXPECT_EQ(c.width, 3u);
  EXPECT_EQ(c.missing, 3);
  EXPECT_EQ(c.texts, (std::vector<std::string>{"1", "2", "n/a", "x", "zz"}));
  EXPECT_EQ(c.maps[0], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(c.maps[1], (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(c.maps[2], (std::vector<std::uint32_t>{0, 3, 4}));
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->line, 12);
  EXPECT_TRUE(c.reason->after_numbers);  // the first share held numbers
  EXPECT_FALSE(a.tallied);
  // The rows each share counted add up; a share that did not count leaves
  // the file uncounted.
  for (std::size_t i = 0; i < shares.size(); ++i) {
    shares[i].tallied = true;
    shares[i].reasons.role_missing = static_cast<std::int64_t>(i);
    shares[i].reasons.weight_zero = 1;
    shares[i].reasons.kept = 2;
    shares[i].reasons.training = 1;
    shares[i].reasons.kept_weight = 0.5 * static_cast<double>(i + 1);
  }
  ASSERT_TRUE(host::agree_shares(shares, a, error)) << error;
  EXPECT_TRUE(a.tallied);
  EXPECT_EQ(a.reasons.role_missing, 3);
  EXPECT_EQ(a.reasons.weight_zero, 3);
  EXPECT_EQ(a.reasons.kept, 6);
  EXPECT_EQ(a.reasons.training, 3);
  EXPECT_EQ(a.reasons.kept_weight, 3.0);
  shares[1].tallied = false;
  ASSERT_TRUE(host::agree_shares(shares, a, error)) << error;
  EXPECT_FALSE(a.tallied);
  shares[1].tallied = true;
  // A share that failed, and shares that disagree on a column's kind.
  shares[1].ok = false;
  EXPECT_FALSE(host::agree_shares(shares, a, error));
  EXPECT_EQ(error, "process 1 could not read its share of the rows");
  shares[1].ok = true;
  shares[2].columns[0].numeric = true;
  EXPECT_FALSE(host::agree_shares(shares, a, error));
}

TEST(ShareFacts, BytesThatLieAreRefused) {
  host::ShareFacts facts;
  facts.ok = true;
  facts.rows = 5;
  host::ShareColumn c;
  c.numeric = false;
  c.texts = {"a", "ccc"};  // the only 2 among the numbers: the count of texts
  c.reason = host::CsvTextReason{3, "bbb", host::CsvTextReason::Kind::TooLarge, true};
  facts.columns = {c, host::ShareColumn{}};
  facts.columns[1].values = {1, 2, 3};
  facts.tallied = true;
  facts.reasons.weight_missing = 1;
  facts.reasons.kept = 4;
  facts.reasons.training = 3;
  facts.reasons.kept_weight = 4.5;
  facts.reasons.training_weight = 3.5;
  const std::string bytes = host::encode_share(facts);
  host::ShareFacts back;
  ASSERT_TRUE(host::decode_share(bytes, back));
  EXPECT_EQ(host::encode_share(back), bytes);
  // Every shorter prefix, and a text count that the bytes cannot hold.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(host::decode_share(bytes.substr(0, n), back)) << n;
  std::string lying = bytes;
  const std::size_t texts_at = lying.find(std::string("\x02\0\0\0\0\0\0\0", 8));
  ASSERT_NE(texts_at, std::string::npos);
  lying[texts_at + 7] = '\x7f';
  EXPECT_FALSE(host::decode_share(lying, back));
  EXPECT_FALSE(host::decode_share(bytes + "x", back));
  // Counts of rows the share does not hold.
  for (auto change : {+[](host::RowReasons& r) { r.role_other = -1; }, +[](host::RowReasons& r) { r.kept = 5; },
                      +[](host::RowReasons& r) { r.training = 5; }}) {
    host::ShareFacts changed = facts;
    change(changed.reasons);
    EXPECT_FALSE(host::decode_share(host::encode_share(changed), back));
  }
}

// The summary a grid's root tells its client: from any rank's share, the
// whole file's header, columns' facts, rows, digest and the roles a role
// column holds, as a read of the whole file gives them; unchanged through
// its bytes.
TEST(ShareSummary, EveryRankTellsWhatTheWholeFileHolds) {
  const TempFile file(varied_file(3000));
  const host::CsvTable whole = whole_file(file.path());
  host::FileDigest digest;
  std::string error;
  ASSERT_TRUE(host::digest_file(file.path(), digest, error)) << error;
  struct Case {
    std::int32_t role;
    std::int32_t role_source;  // as the rows of the whole file give it
  };
  // k holds 0, 1 and 99; id every count, 0, 1 and 2 among them (a 0 is a
  // training row, host::kSomeRowTrains).
  for (const Case& c : {Case{-1, 0}, Case{3, 1 | 2 | host::kSomeRowTrains}, Case{0, host::kEveryRole}}) {
    for (int size : {1, 3}) {
      SCOPED_TRACE("role " + std::to_string(c.role) + ", " + std::to_string(size) + " ranks");
      const std::vector<Result> results =
          read_shares(std::vector<std::string>(static_cast<std::size_t>(size), file.path()), {}, std::nullopt, 0,
                      c.role >= 0 ? std::vector<std::size_t>{static_cast<std::size_t>(c.role)} : std::vector<std::size_t>{});
      for (const Result& r : results) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.counted, digest);
        const host::FileSummary summary = host::summarize_share(r.table, r.share, r.counted, c.role);
        host::FileSummary back;
        ASSERT_TRUE(host::decode_summary(host::encode_summary(summary), back));
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.digest, digest);
        EXPECT_EQ(back.rows, whole.rows);
        EXPECT_EQ(back.role_source, c.role_source);
        host::CsvTable told;
        host::summary_table(back, told);
        EXPECT_EQ(told.header, whole.header);
        ASSERT_EQ(told.columns.size(), whole.columns.size());
        for (std::size_t j = 0; j < whole.columns.size(); ++j) {
          const host::CsvColumn& w = whole.columns[j];
          const host::CsvColumn& t = told.columns[j];
          SCOPED_TRACE(w.name);
          EXPECT_EQ(t.name, w.name);
          expect_same_facts(t, w);
          // A numeric column's range, for what the program derives from it.
          std::int64_t numbers = 0;
          double low = 0.0, high = 0.0;
          for (std::int64_t row = 0; w.numeric && row < w.rows(); ++row) {
            if (w.is_missing(row)) continue;
            low = numbers == 0 ? w.number(row) : std::min(low, w.number(row));
            high = numbers == 0 ? w.number(row) : std::max(high, w.number(row));
            ++numbers;
          }
          if (numbers > 0) {
            EXPECT_EQ(back.columns[j].low, low);
            EXPECT_EQ(back.columns[j].high, high);
          }
          // Only flag's numbers are its bounds (0 and 1); the levels are
          // known of a text column and of the role column, whose numbers
          // the ranks agreed on.
          EXPECT_EQ(back.columns[j].bounds_only, w.name == "flag");
          host::ColumnLevels levels;
          host::build_levels(w, levels);
          const std::int64_t count = levels.level_count() - (levels.has_missing_level ? 1 : 0);
          const bool known = !w.numeric || static_cast<std::int32_t>(j) == c.role;
          EXPECT_EQ(back.columns[j].levels, known ? count : -1);
          EXPECT_EQ(back.columns[j].only_level, "");
        }
      }
    }
  }
}

// A summary whose bytes lie in any count or length is refused, whatever
// it announces; nothing is read past the bytes (the sanitizer build
// checks), nor sized by a count they cannot hold.
TEST(ShareSummary, BytesThatLieAreRefused) {
  host::FileSummary summary;
  summary.ok = true;
  summary.rows = 10;
  summary.digest = {1234, 0xfeedu};
  summary.role_source = 3;
  summary.columns = {{"name", false, 5, 2, 0, 0, host::CsvTextReason{4, "x y", host::CsvTextReason::Kind::NotANumber, true}},
                     {"n", true, 8, 3, 1, 2, std::nullopt}};
  summary.columns[0].levels = 1;
  summary.columns[0].only_level = "yes";
  summary.columns[0].number_cells = 6;
  summary.columns[1].missing_words = 2;
  summary.columns[1].words = 9;
  summary.columns[1].number_cells = 7;
  summary.tallied = true;
  summary.rows_left_out = {1, 1, 1, 1, 1, 1, 2, 2.5, 3, 3.5};
  const std::string bytes = host::encode_summary(summary);
  host::FileSummary back;
  ASSERT_TRUE(host::decode_summary(bytes, back));
  EXPECT_EQ(host::encode_summary(back), bytes);
  EXPECT_EQ(back.columns[1].too_small, 2);
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(host::decode_summary(bytes.substr(0, n), back)) << n;
  EXPECT_FALSE(host::decode_summary(bytes + "x", back));
  struct Lie {
    const char* what;
    void (*change)(host::FileSummary&);
  };
  const Lie lies[] = {
      {"rows below 0", [](host::FileSummary& s) { s.rows = -1; }},
      {"role bits beyond the four", [](host::FileSummary& s) { s.role_source = 16; }},
      {"more missing than rows", [](host::FileSummary& s) { s.columns[1].missing = 11; }},
      {"more non-finite than missing", [](host::FileSummary& s) { s.columns[1].non_finite = 4; }},
      {"more missing words than missing", [](host::FileSummary& s) { s.columns[1].missing_words = 3; }},
      {"a word beyond the words", [](host::FileSummary& s) { s.columns[1].words = 16; }},
      {"more numbers than values", [](host::FileSummary& s) { s.columns[1].number_cells = 8; }},
      {"levels below -1", [](host::FileSummary& s) { s.columns[0].levels = -2; }},
      {"more levels than rows", [](host::FileSummary& s) { s.columns[0].levels = 11; }},
      {"a level longer than a field",
       [](host::FileSummary& s) { s.columns[0].only_level.assign(host::kCsvMaxField + 1, 'x'); }},
      {"too small below 0", [](host::FileSummary& s) { s.columns[1].too_small = -1; }},
      {"more too small than rows", [](host::FileSummary& s) { s.columns[1].too_small = 11; }},
      {"a number's width not 8", [](host::FileSummary& s) { s.columns[1].width = 9; }},
      {"a text of no width", [](host::FileSummary& s) { s.columns[0].width = 0; }},
      {"a text wider than a field", [](host::FileSummary& s) { s.columns[0].width = host::kCsvMaxField + 1; }},
      {"a column of no name", [](host::FileSummary& s) { s.columns[0].name.clear(); }},
      {"a reason at line 0", [](host::FileSummary& s) { s.columns[0].reason->line = 0; }},
      {"rows left out below 0", [](host::FileSummary& s) { s.rows_left_out.weight_zero = -1; }},
      {"more rows counted than rows", [](host::FileSummary& s) { s.rows_left_out.kept = 5; }},
      {"more training rows than kept", [](host::FileSummary& s) { s.rows_left_out.training = 4; }},
      {"a weight that is no number",
       [](host::FileSummary& s) { s.rows_left_out.kept_weight = std::numeric_limits<double>::quiet_NaN(); }},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    host::FileSummary changed = summary;
    lie.change(changed);
    EXPECT_FALSE(host::decode_summary(host::encode_summary(changed), back));
  }
  // Counts and lengths the bytes cannot hold: the column count, the first
  // name's length, the error's length.
  const std::size_t columns_at = 1 + 8 + 0 + 8 + 8 + 8 + 4 + 1 + 10 * 8;
  for (const std::size_t at : {columns_at, columns_at + 8, std::size_t{1}}) {
    SCOPED_TRACE(at);
    std::string lying = bytes;
    std::uint64_t huge = ~std::uint64_t{0} >> 1;
    std::memcpy(lying.data() + at, &huge, sizeof huge);
    EXPECT_FALSE(host::decode_summary(lying, back));
  }
}

// The rows a model leaves out, counted by each rank on its share, are the
// whole file's: by a text target with missing cells and NA, by weights
// negative, 0 and missing, by roles other than 0, 1 and 2. A weight column
// of text counts nothing (a model cannot take it).
TEST(ShareSummary, TheRanksCountTheRowsAModelLeavesOutAsTheWholeFile) {
  const TempFile file(varied_file(3000));
  const host::CsvTable whole = whole_file(file.path());
  // Columns: 0 id, 1 late (text), 2 level, 3 k (0, 1, 99), 4 x, 6 flag.
  const std::array<std::int32_t, 3> cases[] = {{2, -1, -1}, {2, 4, 3}, {4, -1, 6}, {4, 4, 3}, {2, 1, -1}};
  for (const auto& c : cases) {
    host::RowReasons expected;
    const bool counted = host::count_row_reasons(whole, c[0], c[1], c[2], expected);
    EXPECT_EQ(counted, c[1] != 1);
    if (counted) {
      EXPECT_EQ(expected.counted(), whole.rows);
    }
    for (int size : {1, 3}) {
      SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + ", " +
                   std::to_string(size) + " ranks");
      const std::vector<Result> results =
          read_shares(std::vector<std::string>(static_cast<std::size_t>(size), file.path()), {}, std::nullopt, 0,
                      {}, c);
      for (const Result& r : results) {
        ASSERT_TRUE(r.ok) << r.error;
        host::FileSummary back;
        ASSERT_TRUE(host::decode_summary(host::encode_summary(host::summarize_share(r.table, r.share, r.counted, c[2])),
                                         back));
        ASSERT_EQ(back.tallied, counted);
        if (!counted) continue;
        const host::RowReasons& got = back.rows_left_out;
        EXPECT_EQ(got.role_missing, expected.role_missing);
        EXPECT_EQ(got.role_other, expected.role_other);
        EXPECT_EQ(got.weight_missing, expected.weight_missing);
        EXPECT_EQ(got.weight_zero, expected.weight_zero);
        EXPECT_EQ(got.weight_negative, expected.weight_negative);
        EXPECT_EQ(got.target_missing, expected.target_missing);
        EXPECT_EQ(got.kept, expected.kept);
        EXPECT_EQ(got.training, expected.training);
        // Weights in quarters: their sums are exact in any order.
        EXPECT_EQ(got.kept_weight, expected.kept_weight);
        EXPECT_EQ(got.training_weight, expected.training_weight);
      }
    }
  }
}

TEST(ShareSummary, TheHeadAnnouncesABodyOfAKnownLength) {
  host::FileSummary summary;
  summary.error = "why";
  const std::string message = host::frame_summary(summary);
  std::array<std::uint8_t, host::kSummaryHeadBytes> head{};
  std::memcpy(head.data(), message.data(), head.size());
  std::uint64_t length = 0;
  ASSERT_TRUE(host::summary_body_length(head, length));
  ASSERT_EQ(length, message.size() - head.size());
  host::FileSummary back;
  ASSERT_TRUE(host::decode_summary(std::string_view(message).substr(head.size()), back));
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.error, "why");
  // Another mark, or a length beyond the largest summary.
  std::array<std::uint8_t, host::kSummaryHeadBytes> bad = head;
  bad[0] ^= 1;
  EXPECT_FALSE(host::summary_body_length(bad, length));
  bad = head;
  const std::uint64_t too_long = host::kMaxSummaryBytes + 1;
  std::memcpy(bad.data() + 4, &too_long, sizeof too_long);
  EXPECT_FALSE(host::summary_body_length(bad, length));
}

// The program that is a grid's client reads a file's header alone: the
// names a whole read gives, or the whole read's message.
TEST(CsvHeader, TheHeaderAloneIsTheWholeReadsHeader) {
  const std::string wide_name(100 * 1024, 'w');
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"LF", "a,b,c\n1,2,3\n"},
      {"CRLF", "a,b\r\n1,2\r\n"},
      {"a lone CR", "a,b\r1,2\r"},
      {"a byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n"},
      {"a quoted name with a line break", "\"two\nlines\",b\n1,2\n"},
      {"a header alone, no line end", "a,b"},
      {"a header longer than the first read", wide_name + ",b\n1,2\n"},
      {"a CRLF across the first read", std::string(64 * 1024 - 1, 'x') + "\r\n1\n"},
      {"a blank first line", "\na,b\n1,2\n"},
      {"an empty file", ""},
      {"a duplicate name", "a,a\n1,2\n"},
      {"a nameless column", "a,,c\n1,2,3\n"},
      {"a malformed row (the header reads)", "a,b\n1,\"2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile file(c.text);
    host::CsvTable whole, header;
    host::CsvError whole_error, header_error;
    const bool whole_ok = host::read_csv_file(file.path(), whole, whole_error);
    const bool header_ok = host::read_csv_header(file.path(), header, header_error);
    if (header_ok) {
      EXPECT_EQ(header.header, whole_ok ? whole.header : header.header);
      EXPECT_EQ(header.rows, 0);
      EXPECT_TRUE(header.columns.empty());
    } else {
      EXPECT_FALSE(whole_ok);
      EXPECT_EQ(header_error.message, whole_error.message);
    }
  }
  // A header that reads names the columns; a missing file is told.
  host::CsvTable table;
  host::CsvError error;
  EXPECT_FALSE(host::read_csv_header("/nonexistent/gx.csv", table, error));
  EXPECT_NE(error.message.find("/nonexistent/gx.csv"), std::string::npos);
}

}  // namespace
