// gxgrove score: runs the scoring code a run wrote (score.code) on the rows
// of a CSV file, as our kernel runs programs in its language, and writes
// the rows with the code's new variables. The rows are scored on worker
// threads, a block of rows each, and written in the file's order.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/names.h"
#include "app/phase_times.h"
#include "app/results.h"
#include "app/session.h"
#include "host/csv.h"
#include "host/csv/reader.h"
#include "host/csv/record_fields.h"
#include "host/csv/record_index.h"
#include "host/csv/sources.h"
#include "host/csv_writer.h"
#include "host/host.h"
#include "host/result_files.h"
#include "host/result_folder.h"
#include "host/scoring_program.h"

namespace app {
namespace {

constexpr const char* kScoreUsage =
    "usage: gxgrove score CODE FILE --out OUT.csv [--workers N]\n"
    "\n"
    "Runs scoring code (the score.code that gxgrove run --out writes) on every\n"
    "row of the CSV file FILE (read as describe reads it) and writes OUT.csv: the\n"
    "file's columns, each field as it stands in the file (its value after CSV\n"
    "unquoting, blanks kept, quoted where CSV needs it), then the code's new\n"
    "variables (_Node_, _Leaf_, _WARN_, the P_ values and, when the model had\n"
    "validation rows, the V_ values), one row per row of the file, in its order.\n"
    "The file needs every column the code reads (names ignore case), numbers\n"
    "where the code compares numbers; a column the code reads as text keeps each\n"
    "cell's own text. The code keeps as many characters of a text as the widest\n"
    "training level has, and names the levels of every branch but the one of the\n"
    "missing values: a text it cuts (\"Neither hand\" read as Neither) or names in\n"
    "none of its conditions and training never saw (by the texts the code lists\n"
    "after its end) is scored as the code scores it, and one note per column\n"
    "says how many rows hold such a text, and the first. A column of the file\n"
    "named like a new variable is replaced by it, and a note names it. OUT.csv is\n"
    "written under a temporary name and renamed when complete; its folder is made\n"
    "when missing.\n"
    "\n"
    "  --out OUT.csv    the file of scored rows (not FILE or CODE themselves, nor a\n"
    "                   file by a result's name in a folder of gxgrove run's results,\n"
    "                   such as its scored.csv: new_scored.csv there is fine)\n"
    "  --workers N      worker threads, 0 for the processors the program may run\n"
    "                   on, at most 1024 [0]\n"
    "  --times          after the work, tell on stderr each phase's wall time (code,\n"
    "                   csv, score: the rows scored and written), the total and the\n"
    "                   peak memory\n";

// Bytes of scoring code the program reads at most.
constexpr std::uintmax_t kMaxCodeBytes = std::uintmax_t{256} << 20;
// Bytes of row layout a worker's block of rows holds at most.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::int64_t kMaxBlockRows = 16384;

struct Request {
  std::string code;
  std::string file;
  std::string out;
  std::int32_t workers = 0;
  bool times = false;
};

int refused(const std::string& message) { return refuse("score", message); }

// Reads the request's arguments; false with the exit status in `rc`.
bool parse_request(int argc, char** argv, Request& r, int& rc) {
  std::vector<std::string> files;
  GivenOptions given;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const std::string again = given.again(arg); !again.empty()) {
      rc = refused(again);
      return false;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        rc = refused(arg + " needs a value");
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kScoreUsage, stdout);
      rc = 0;
      return false;
    }
    if (arg == "--out") {
      if (!value(r.out)) return false;
    } else if (arg == "--times") {
      r.times = true;
    } else if (arg == "--workers") {
      std::string v;
      if (!value(v)) return false;
      if (std::string why; !read_worker_count(v, r.workers, why)) {
        rc = refused(why);
        return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      rc = refused(unknown_option(kScoreUsage, arg));
      return false;
    } else if (const std::string_view option = split_from(argv[i]); !option.empty()) {
      rc = refused(std::string(option) + " takes no value");
      return false;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2 || r.out.empty()) {
    rc = refused(files.size() > 2 ? "more than two files given: the code and the rows"
                                  : "the code, the file of rows and --out are required");
    return false;
  }
  r.code = files[0];
  r.file = files[1];
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The folder and the name of OUT; false with the refusal.
bool out_place(const Request& r, std::string& dir, std::string& name, std::string& why) {
  const std::filesystem::path out(r.out);
  name = out.filename().string();
  dir = out.has_parent_path() ? host::directory_name(out.parent_path().string()) : ".";
  if (name.empty() || name == "." || name == "..") {
    why = "--out names a folder, not a file: " + r.out;
    return false;
  }
  if (same_file(r.out, r.file) || same_file(r.out, r.code)) {
    why = "--out names the file " + r.out + " that is read";
    return false;
  }
  // A run's results are its own: a file by one of their names beside them
  // would make their manifest false, or be removed by the next run.
  if (const std::string folder = result_folder_of(r.out); !folder.empty()) {
    why = "--out: " + r.out + " is a result file of the run whose results " + folder +
          " holds: give the scored rows another name, or another folder";
    return false;
  }
  struct stat st {};
  if (::lstat(r.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "--out names a folder, not a file: " + r.out
                              : "--out: " + r.out + " exists and is not a regular file";
    return false;
  }
  return host::can_make_result_directory(dir, why) || (why = "--out: " + why, false);
}

// The code file as one text: line ends are blanks (no token spans a line).
bool read_code(const std::string& path, std::u16string& code, std::string& why) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    why = path + ": cannot open the file";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    why = path + ": is not a file of scoring code";
    return false;
  }
  if (std::filesystem::file_size(path, ec) > kMaxCodeBytes) {
    why = path + ": is larger than the 256 MiB a file of scoring code may hold";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) {
    why = path + ": cannot be read";
    return false;
  }
  std::string text = bytes.str();
  if (text.find('\0') != std::string::npos) {
    why = path + ": holds a NUL byte: it is no text of scoring code";
    return false;
  }
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  code = host::widen(text);
  return true;
}

// Where each input of the program finds its value in the file.
struct InputColumn {
  const host::CsvColumn* column;
  std::vector<host::ScoreValue> texts;  // a text column's distinct texts, then the blank
};

// The column of the file behind every input; false with the refusal (no
// such column, or text where the code reads numbers).
bool match_inputs(const host::ScoringProgram& program, const host::CsvTable& table,
                  const std::string& file, std::vector<InputColumn>& inputs, std::string& why) {
  for (const host::ScoringProgram::Input& input : program.inputs()) {
    const std::string name = host::narrow(input.name);
    std::string refusal;
    const std::ptrdiff_t at = match_name(table.header, name, refusal);
    if (at < 0) {
      why = file + ": the code reads " + name + ", but " + refusal + host::semicolon_hint(table.header);
      return false;
    }
    const host::CsvColumn* column = table.find(table.header[static_cast<std::size_t>(at)]);
    if (column == nullptr) {
      why = file + ": the column " + name + " was not read";
      return false;
    }
    if (input.kind == host::ScoreKind::Number && !column->numeric) {
      why = file + ": the code compares " + name + " as a number, but the column holds text";
      if (column->text_reason) {
        why += " (line " + std::to_string(column->text_reason->line) + ": " +
               column->text_reason->describe() + ")";
      }
      return false;
    }
    InputColumn in{column, {}};
    if (!column->numeric) {
      for (std::int32_t t = 0; t < column->distinct_count(); ++t) {
        in.texts.push_back(host::ScoreValue::of(host::widen(column->distinct_view(t))));
      }
      in.texts.push_back(host::ScoreValue::of(std::u16string()));
    }
    inputs.push_back(std::move(in));
  }
  return true;
}

// A text of the file as a note shows it: in double quotes, a quote in it
// doubled and a control character written as an escape, so that the note
// stays one line.
std::string shown_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return shown_name(out + "\"");
}

// Per text input, one note when some rows hold a text that the code cannot
// tell from another: one it cuts to the characters it keeps (a new
// "Neither hand" read as the level "Neither"), or one that none of its
// conditions names and training never saw (without the code's list of the
// texts seen in training, also a level the code sends where missing values
// go): the count of such rows, and the first.
void note_unknown_texts(const host::ScoringProgram& program, const std::vector<InputColumn>& inputs,
                        const std::string& file, std::int64_t rows) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const host::CsvColumn& column = *inputs[i].column;
    if (column.numeric) continue;
    const std::vector<host::ScoringProgram::TextRead> reads = program.text_reads(i);
    if (reads.empty()) continue;
    // Per distinct text: 1 cut, 2 named nowhere (3 both), 0 neither.
    std::vector<std::uint8_t> fates(static_cast<std::size_t>(column.distinct_count()), 0);
    for (std::int32_t t = 0; t < column.distinct_count(); ++t) {
      const std::string_view text = column.distinct_view(t);
      if (text.find_first_not_of(' ') == std::string_view::npos) continue;  // missing
      const auto fate = host::ScoringProgram::text_fate(reads, host::widen(text));
      // A training text that goes with the missing values is no news.
      const bool unnamed = !fate.named && !fate.trained;
      fates[static_cast<std::size_t>(t)] = static_cast<std::uint8_t>((fate.cut ? 1 : 0) | (unnamed ? 2 : 0));
    }
    std::int64_t cut = 0, unnamed = 0, first = -1;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int32_t code = column.code(r);
      const std::uint8_t fate = code < 0 ? 0 : fates[static_cast<std::size_t>(code)];
      if (fate == 0) continue;
      if (first < 0) first = r;
      cut += fate & 1;
      unnamed += (fate & 1) == 0 ? 1 : 0;
    }
    if (first < 0) continue;
    std::int32_t kept = 0;  // the fewest characters a variable keeps
    for (const auto& read : reads) {
      if (read.kept > 0 && (kept == 0 || read.kept < kept)) kept = read.kept;
    }
    const std::string& name = column.name;
    const std::string cut_to = "cuts to its " + std::to_string(kept) + " characters";
    // The code names no level that goes with the missing values at every
    // split: where it does not list the texts seen in training (code of an
    // earlier run), such a training level is told with the texts never seen.
    const bool known = std::all_of(reads.begin(), reads.end(), [](const auto& read) { return read.training_known; });
    const std::string nowhere = "names in none of its conditions";
    const std::string which =
        known ? "never seen in training" : "never seen in training, or a level that goes with the missing values";
    std::string what;
    if (unnamed == 0) {
      what = "that the code " + cut_to + ", scored as the text it is cut to";
    } else if (cut == 0) {
      what = "that the code " + nowhere + " (" + which + "), which goes down the branch of the missing values at " +
             "every split on " + name;
    } else {
      what = "that the code " + cut_to + " (" + std::to_string(cut) + ") or " + nowhere + " (" +
             std::to_string(unnamed) + "; " + which + "): it is scored as the text it is cut to, or goes down the " +
             "branch of the missing values";
    }
    std::fprintf(stderr, "gxgrove score: note: %s: %s a text of %s %s (first: %s, row %lld)\n", file.c_str(),
                 counted(cut + unnamed, "row holds", "rows hold").c_str(), shown_name(name).c_str(), what.c_str(),
                 shown_text(column.text(first)).c_str(), static_cast<long long>(first + 1));
  }
}

// The layout of an output row: the fields of the file that no new variable
// replaces, each as it stands in the file, then the new variables, cells of
// a row of their own.
struct RowLayout {
  std::vector<host::CsvCell> cells;     // the new variables
  std::size_t width = 0;                // bytes of their row
  std::vector<std::uint8_t> copied;     // per field of the file: copied to the output
  std::vector<std::uint8_t> unchecked;  // per field: not read, so not yet seen to be UTF-8
  std::vector<std::string> replaced;    // the file's columns that new variables replace
  std::size_t copies = 0;               // fields copied
  bool any_unchecked = false;
};

RowLayout row_layout(const host::ScoringProgram& program, const host::CsvTable& table) {
  RowLayout layout;
  for (const std::string& name : table.header) {
    const bool replaced = std::any_of(program.outputs().begin(), program.outputs().end(),
                                      [&](const auto& o) { return same_name(host::narrow(o.name), name); });
    if (replaced) layout.replaced.push_back(name);
    layout.copied.push_back(replaced ? 0 : 1);
    layout.unchecked.push_back(table.find(name) == nullptr ? 1 : 0);
    layout.copies += replaced ? 0 : 1;
    layout.any_unchecked = layout.any_unchecked || layout.unchecked.back() != 0;
  }
  for (const host::ScoringProgram::Output& o : program.outputs()) {
    const std::size_t width = o.text ? 2 * static_cast<std::size_t>(std::max(o.length, 1)) : 8;
    layout.cells.push_back({o.name, o.text ? gx::COLUMN_TYPE_CHAR16 : gx::COLUMN_TYPE_DOUBLE, layout.width, width});
    layout.width += width;
    // A program's numbers are its leaves' few values.
    layout.cells.back().repeats = !o.text;
  }
  return layout;
}

// The header of the output: the copied names, then the new variables'.
std::string output_header(const RowLayout& layout, const host::CsvTable& table, const host::CsvWriter& writer) {
  std::string header;
  for (std::size_t i = 0; i < table.header.size(); ++i) {
    if (layout.copied[i] == 0) continue;
    const std::string_view name = table.header[i];
    const std::size_t at = header.size();
    header.resize(at + host::csv::field_bytes_bound(name) + 1);
    char* end = host::csv::write_field(header.data() + at, name, false);
    *end++ = ',';
    header.resize(static_cast<std::size_t>(end - header.data()));
  }
  writer.append_header(header);
  return header;
}

// The file the rows are read from, and where its records start: the copied
// fields are read from it again as the rows are written.
struct RowSource {
  host::csv::ByteSource& bytes;
  host::csv::RecordIndex index;
  std::string name;                 // the file's, for messages
  const std::vector<std::string>* header = nullptr;
};

// Why scoring stopped: a row the code cannot score, a file that is no longer
// what was read (or a field of it that is not UTF-8), memory or a write.
enum class Failure { None, Row, File, Other };

// The text of a block of scored rows: its first `used` bytes.
struct BlockText {
  std::string bytes;
  std::size_t used = 0;
  std::string_view view() const { return {bytes.data(), used}; }
  // Room for n more bytes at the end of what is used: the bytes keep their
  // size from block to block and grow (by doubling) when a record might
  // not fit, so a byte is cleared when the bytes first reach it.
  char* room(std::size_t n) {
    if (bytes.size() - used < n) bytes.resize(std::max(used + n, 2 * bytes.size()));
    return bytes.data() + used;
  }
  void advance(const char* end) { used = static_cast<std::size_t>(end - bytes.data()); }
};

// One worker's scoring: the program's work area, the inputs' values, a
// block of rows and its text.
class Scorer {
 public:
  Scorer(const host::ScoringProgram& program, const std::vector<InputColumn>& inputs,
         const RowLayout& layout, const host::CsvWriter& writer, RowSource& source)
      : program_(program), inputs_(inputs), layout_(layout), writer_(writer), source_(source), work_(program),
        numbers_(inputs.size()), values_(inputs.size(), nullptr), records_(source.bytes) {}

  // Scores rows [first, end) into `text`; false with the reason and its kind.
  bool score(std::int64_t first, std::int64_t end, BlockText& text, std::string& why, Failure& kind) {
    rows_.resize(static_cast<std::size_t>(end - first) * layout_.width);
    kind = Failure::Row;
    for (std::int64_t r = first; r < end; ++r) {
      std::uint8_t* row = rows_.data() + static_cast<std::size_t>(r - first) * layout_.width;
      set_inputs(r);
      if (!program_.run(values_, work_, why)) {
        why = "row " + std::to_string(r + 1) + ": " + why;
        return false;
      }
      fill(row);
    }
    kind = Failure::File;
    host::csv::RecordStart start;
    if (!source_.index.start(source_.bytes, first + 1, start)) return changed(why);
    host::csv::RecordFields& records = records_;
    records.start_at(start.offset, start.line);
    const std::size_t bound = writer_.max_record_bytes() + 1;
    // Where every field is copied, a plain record is copied whole.
    const bool whole = layout_.copies == layout_.copied.size();
    text.used = 0;
    for (std::int64_t r = first; r < end; ++r) {
      host::csv::RecordFields::Record record;
      if (!records.next(record, fields_, !whole)) return changed(why);
      if (record.plain && whole) {
        if (host::csv::count_byte(record.text.data(), record.text.size(), ',') + 1 !=
            static_cast<std::int64_t>(layout_.copied.size())) {
          return changed(why);
        }
        if (layout_.any_unchecked && host::csv::invalid_utf8_at(record.text) != std::string_view::npos) {
          host::csv::split_plain(record.text, fields_);
          if (not_utf8(record.line, why)) return false;
        }
        char* at = text.room(record.text.size() + 1);
        if (!record.text.empty()) std::memcpy(at, record.text.data(), record.text.size());
        at += record.text.size();
        *at++ = ',';
        text.advance(at);
      } else {
        if (fields_.size() != layout_.copied.size()) return changed(why);
        if (layout_.any_unchecked && not_utf8(record.line, why)) return false;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (layout_.copied[i] == 0) continue;
          const host::csv::RecordField& f = fields_[i];
          char* at = text.room(host::csv::field_bytes_bound(f.value) + 1);
          if (copied++ > 0) *at++ = ',';
          text.advance(host::csv::write_field(at, f.value, f.quoted));
        }
        if (copied > 0) {
          char* at = text.room(1);
          *at++ = ',';
          text.advance(at);
        }
      }
      const std::uint8_t* row = rows_.data() + static_cast<std::size_t>(r - first) * layout_.width;
      text.advance(writer_.write_row(row, text.room(bound), &number_texts_));
    }
    return true;
  }

 private:
  // Whether a field of fields_ that the reader did not read is not UTF-8
  // text: `why` then says which.
  bool not_utf8(std::int64_t line, std::string& why) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (layout_.unchecked[i] != 0 && host::csv::invalid_utf8_at(fields_[i].value) != std::string_view::npos) {
        why = source_.name + ":" + std::to_string(line) + ": " +
              host::csv::not_utf8_message((*source_.header)[i], fields_[i].value);
        return true;
      }
    }
    return false;
  }

  bool changed(std::string& why) const {
    why = source_.name + ": the file changed while it was read";
    return false;
  }

  void set_inputs(std::int64_t r) {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      const host::CsvColumn& c = *inputs_[i].column;
      if (c.numeric) {
        numbers_[i].number = c.number(r);
        values_[i] = &numbers_[i];
      } else {
        const std::int32_t code = c.code(r);
        values_[i] = &inputs_[i].texts[code < 0 ? inputs_[i].texts.size() - 1 : static_cast<std::size_t>(code)];
      }
    }
  }

  void fill(std::uint8_t* row) const {
    for (std::size_t o = 0; o < layout_.cells.size(); ++o) {
      const host::ScoreValue& v = work_.output(o);
      const host::CsvCell& cell = layout_.cells[o];
      std::uint8_t* at = row + cell.offset;
      if (cell.type == gx::COLUMN_TYPE_DOUBLE) {
        const double number = v.text ? host::score_missing_value() : v.number;
        std::memcpy(at, &number, 8);
        continue;
      }
      const std::size_t units = cell.width / 2;
      for (std::size_t u = 0; u < units; ++u) {
        const char16_t unit = v.text && u < v.chars.size() ? v.chars[u] : u' ';
        std::memcpy(at + 2 * u, &unit, 2);
      }
    }
  }

  const host::ScoringProgram& program_;
  const std::vector<InputColumn>& inputs_;
  const RowLayout& layout_;
  const host::CsvWriter& writer_;
  RowSource& source_;
  host::ScoringProgram::Work work_;
  std::vector<host::ScoreValue> numbers_;  // per input: its number, when it is one
  std::vector<const host::ScoreValue*> values_;
  std::vector<std::uint8_t> rows_;
  host::csv::RecordFields records_;  // its window's memory serves block after block
  std::vector<host::csv::RecordField> fields_;
  host::CsvNumberTexts number_texts_;
};

// The blocks of rows in flight between the scoring workers and the writer:
// a ring of texts, a block's slot free again once the writer has written it.
class BlockRing {
 public:
  BlockRing(std::int64_t blocks, std::int64_t slots)
      : blocks_(blocks), texts_(static_cast<std::size_t>(slots)), done_(static_cast<std::size_t>(slots), 0) {}

  // The next block to score and its slot; false when none is left or the
  // work stopped. Waits while the ring is full.
  bool take(std::int64_t& block, BlockText*& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return stopped_ || next_ >= blocks_ || next_ < written_ + slots(); });
    if (stopped_ || next_ >= blocks_) return false;
    block = next_++;
    text = &texts_[slot(block)];
    return true;
  }
  void scored(std::int64_t block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[slot(block)] = 1;
    }
    ready_.notify_one();
  }
  // The next block in the rows' order once it is scored, or null when the
  // work stopped.
  const BlockText* next_scored() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || done_[slot(written_)] != 0; });
    return stopped_ ? nullptr : &texts_[slot(written_)];
  }
  void written() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[slot(written_)] = 0;
      ++written_;
    }
    freed_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    freed_.notify_all();
    ready_.notify_all();
  }

 private:
  std::int64_t slots() const { return static_cast<std::int64_t>(texts_.size()); }
  std::size_t slot(std::int64_t block) const { return static_cast<std::size_t>(block % slots()); }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable ready_;
  const std::int64_t blocks_;
  std::vector<BlockText> texts_;
  std::vector<std::uint8_t> done_;
  std::int64_t next_ = 0;
  std::int64_t written_ = 0;
  bool stopped_ = false;
};

// Scores every row on `workers` threads, a block at a time, while this
// thread writes the blocks' text in the rows' order; empty, or what went
// wrong (and its kind in `failed`).
std::string score_rows(const host::ScoringProgram& program, const std::vector<InputColumn>& inputs,
                       const RowLayout& layout, const host::CsvTable& table, RowSource& source,
                       std::int32_t workers, host::ResultFile& out, Failure& failed) {
  const std::int64_t rows = table.rows;
  const host::CsvWriter writer(layout.cells);
  if (!out.write(output_header(layout, table, writer))) return out.error();
  // A block's rows take about kBlockBytes of text, as the file's records go.
  const std::int64_t record_bytes = source.bytes.size() / (rows + 1) + static_cast<std::int64_t>(layout.width);
  const std::int64_t block_rows = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(kBlockBytes) / std::max<std::int64_t>(record_bytes, 1), 64, kMaxBlockRows);
  const std::int64_t blocks = (rows + block_rows - 1) / block_rows;
  workers = static_cast<std::int32_t>(std::clamp<std::int64_t>(workers, 1, std::max<std::int64_t>(blocks, 1)));
  BlockRing ring(blocks, 3 * static_cast<std::int64_t>(workers));
  std::mutex failure_mutex;
  std::string failure;
  auto stop_with = [&](const std::string& why, Failure kind) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failure.empty()) {
      failure = why;
      failed = kind;
    }
    ring.stop();
  };
  auto score_blocks = [&] {
    Scorer scorer(program, inputs, layout, writer, source);
    std::int64_t block = 0;
    BlockText* text = nullptr;
    while (ring.take(block, text)) {
      const std::int64_t first = block * block_rows;
      std::string why;
      Failure kind = Failure::Other;
      if (host::interrupted()) why = "interrupted";
      if (!why.empty() || !scorer.score(first, std::min(first + block_rows, rows), *text, why, kind)) {
        stop_with(why, kind);
        return;
      }
      ring.scored(block);
    }
  };
  // Memory that runs out stops the work; it never leaves the thread.
  auto work = [&] {
    try {
      score_blocks();
    } catch (const std::bad_alloc&) {
      host::note_out_of_memory();
      stop_with("out of memory", Failure::Other);
    }
  };
  // As many workers as the system starts; without one the rows cannot be
  // scored.
  std::vector<host::OwnThread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  for (std::int32_t w = 0; w < workers; ++w) {
    host::OwnThread thread;
    if (!host::start_thread(thread, "score worker", work)) break;
    threads.push_back(std::move(thread));
  }
  if (threads.empty()) {
    host::note_out_of_memory();
    return "no thread could be started to score the rows";
  }
  std::string error;
  for (std::int64_t b = 0; b < blocks; ++b) {
    const BlockText* text = ring.next_scored();
    if (text == nullptr) break;
    if (!out.write(text->view())) {
      error = out.error();
      ring.stop();
      break;
    }
    ring.written();
  }
  for (host::OwnThread& t : threads) t.join();
  if (!failure.empty()) return failure;
  return error;
}

// Where the records of the file start, counted on `workers` threads; false
// when the file cannot be read again or no longer holds the rows read.
bool index_records(RowSource& source, std::int64_t rows, std::int32_t workers) {
  std::vector<host::csv::BlockCounts> counts;
  return host::csv::count_blocks(source.bytes, 0, host::csv::index_block_count(source.bytes.size()), workers,
                                 counts) &&
         source.index.build(source.bytes, counts) && source.index.records() == rows + 1;
}

// One note naming the columns of the file that new variables replace.
void note_replaced(const RowLayout& layout, const std::string& file) {
  if (layout.replaced.empty()) return;
  std::string names;
  for (const std::string& name : layout.replaced) names += (names.empty() ? "" : ", ") + listed_name(name);
  const bool one = layout.replaced.size() == 1;
  std::fprintf(stderr, "gxgrove score: note: %s: %s %s %s replaced by the new %s\n", file.c_str(),
               one ? "the column" : "the columns", names.c_str(), one ? "is" : "are",
               one ? "variable of its name" : "variables of their names");
}

}  // namespace

int run_score(int argc, char** argv) {
  Request r;
  int rc = 0;
  PhaseTimes& times = phase_times();
  times.start(false);
  if (!parse_request(argc, argv, r, rc)) return rc;
  times.start(r.times);
  std::string dir, name, why;
  if (!out_place(r, dir, name, why)) return refused(why);
  std::u16string code;
  if (!read_code(r.code, code, why)) return refused(why);
  const host::ScoringProgram program(code);
  if (!program.error().empty()) {
    return refused(r.code + ": not scoring code this program can run: " + program.error());
  }
  if (program.outputs().empty()) return refused(r.code + ": the code sets no variable");
  times.mark("code");
  host::CsvReadOptions options = csv_read_options(r.workers);
  // Only the columns the code reads are read as values: every other field
  // is copied from the file as it stands there.
  for (const auto& input : program.inputs()) {
    options.columns.push_back(host::narrow(input.name));
    if (input.kind == host::ScoreKind::Text) options.text_columns.push_back(host::narrow(input.name));
  }
  host::CsvTable table;
  host::CsvError error;
  int fd = -1;
  std::int64_t size = 0;
  if (!host::csv::open_regular_file(r.file, fd, size, error)) return csv_failed("score", error);
  host::csv::FileSource file(fd, size);
  if (!host::csv::read_csv_source(file, r.file, options, table, error)) return csv_failed("score", error);
  times.mark("csv");
  std::vector<InputColumn> inputs;
  if (!match_inputs(program, table, r.file, inputs, why)) return refused(why);
  RowSource source{file, {}, r.file, &table.header};
  if (!index_records(source, table.rows, worker_count(r.workers))) {
    std::fprintf(stderr, "gxgrove score: %s: the file changed while it was read\n", r.file.c_str());
    return 2;
  }
  const RowLayout layout = row_layout(program, table);
  if (!host::make_result_directory(dir, why)) return refused("--out: " + why);
  // What runs killed outright left in the folder.
  host::remove_stale_temporaries(dir, {name});
  // A stop by a signal tells what OUT holds.
  std::error_code exists_error;
  OutputFolder::set_last_outcome(std::filesystem::exists(r.out, exists_error)
                                     ? "; " + r.out + " is as it was"
                                     : "; nothing was written to " + r.out);
  host::ResultFile out;
  if (const std::string error = out.open(dir, name); !error.empty()) {
    std::fprintf(stderr, "gxgrove score: %s\n", error.c_str());
    return 1;
  }
  Failure failed = Failure::Other;
  const std::string failure =
      score_rows(program, inputs, layout, table, source, worker_count(r.workers), out, failed);
  if (!failure.empty()) {
    out.discard();
    if (failed == Failure::Row) return refused(r.file + ": " + failure);
    if (failed == Failure::File) {
      std::fprintf(stderr, "gxgrove score: %s\n", shown_name(failure).c_str());
      return 2;
    }
    std::fprintf(stderr, "gxgrove score: %s could not be written: %s\n", r.out.c_str(), failure.c_str());
    return 1;
  }
  if (const std::string error = out.commit(); !error.empty()) {
    std::fprintf(stderr, "gxgrove score: %s\n", error.c_str());
    return 1;
  }
  OutputFolder::set_last_outcome("; " + r.out + " is complete");
  times.mark("score");
  note_replaced(layout, r.file);
  note_unknown_texts(program, inputs, r.file, table.rows);
  times.tell();
  std::string names;
  for (const auto& o : program.outputs()) names += (names.empty() ? "" : ", ") + host::narrow(o.name);
  std::printf("scored %s of %s: %s (new variables %s)\n", counted(table.rows, "row", "rows").c_str(),
              r.file.c_str(), out.path().c_str(), names.c_str());
  return 0;
}

}  // namespace app
