// The commands that work on a CSV file through a local engine instance:
// reading the file and the request, making the instance over the target and
// the inputs; and gxgrove describe, which reports what the instance received.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/command_line.h"
#include "app/grid_launch.h"
#include "app/names.h"
#include "app/phase_times.h"
#include "app/session.h"
#include "app/target_check.h"
#include "host/csv.h"
#include "host/csv/few_rows.h"
#include "host/csv/share_read.h"
#include "host/csv/share_summary.h"
#include "host/data_service.h"
#include "host/family.h"
#include "platform/variable_node.h"

namespace app {
namespace {

constexpr const char* kDescribeUsage =
    "usage: gxgrove describe FILE --target NAME [--inputs NAME[,NAME...] | --exclude NAME[,...]]\n"
    "                        [--class NAME[,...]] [--interval NAME[,...]] [--freq NAME]\n"
    "                        [--workers N] [--grid N]\n"
    "\n"
    "Loads a CSV file (header row; empty or blank fields and '.' are missing), creates\n"
    "a local engine instance over the target and the inputs (without --inputs every\n"
    "column but the target and those --exclude names), and prints what the\n"
    "instance received: rows, workers, rows per worker, and per variable its role,\n"
    "kind, type, missing count and levels or statistics. A column is numeric when\n"
    "every value reads as a number (inf, -inf and nan read as missing, counted,\n"
    "and so do the unquoted words NA, N/A, NULL and null, as R and pandas write a\n"
    "missing value), else text (where those words, unquoted, are missing values too;\n"
    "a text NA is written quoted, \"NA\"). Text columns are\n"
    "class variables and numeric columns interval variables unless --class or\n"
    "--interval (naming the target or inputs) says otherwise. A name finds the\n"
    "column spelled so, else the one alike but for case (two such columns are\n"
    "never variables together); a name that holds a comma, a quote or blanks at\n"
    "its ends is given in double quotes, as CSV quotes a field (--inputs\n"
    "'\"visits, last yr\",age'). The file is read on the workers.\n"
    "With --freq NAME the numeric column NAME is the frequency variable: each row\n"
    "counts as many times as its value says (a row whose value is missing or not\n"
    "above 0 is counted aside and not used); it is neither the target nor an input.\n"
    "With --grid N the instance is a grid of N ranks on this machine, started with\n"
    "mpirun (--workers then counts the workers of each rank). --workers 0 (the\n"
    "default) takes the processors the program may run on (taskset, a cpuset);\n"
    "a count above them is kept as asked, up to 1024. With --times each\n"
    "phase's wall time and the peak memory go to stderr after the work.\n";

struct Options {
  std::string file;
  std::string target;
  std::vector<std::string> inputs;
  std::vector<std::string> exclude;  // columns that are no inputs, when --inputs names none
  std::vector<std::string> as_class;
  std::vector<std::string> as_interval;
  std::string freq;  // the frequency variable's column; empty: none
  std::string role;  // the column of the rows' data roles; empty: none
  std::int32_t workers = 0;
  int grid = 0;  // ranks of a grid; 0 for a local instance
  bool times = false;  // tell the phases' times on stderr
  bool inputs_by_default = false;  // every other column of the file
};

int usage_error(const InstanceCommand& command, const std::string& message) {
  return refuse(command.name, message);
}

// The names of a list option's value; false, with the refusal, when it
// names none (an empty --inputs would mean every column) or cannot be read.
bool take_names(const InstanceCommand& command, const std::string& option, const std::string& value,
                std::vector<std::string>& names, int& rc) {
  std::vector<std::string> given;
  if (std::string why; !split_names(value, given, why)) {
    rc = usage_error(command, option + ": " + why);
    return false;
  }
  if (given.empty()) {
    rc = usage_error(command, option + " needs at least one name");
    return false;
  }
  names.insert(names.end(), given.begin(), given.end());
  return true;
}

// The name of a single-name option's value; false, with the refusal, when
// it cannot be read.
bool take_name(const InstanceCommand& command, const std::string& option, const std::string& value,
               std::string& name, int& rc) {
  if (std::string why; !one_name(value, name, why)) {
    rc = usage_error(command, option + ": " + why);
    return false;
  }
  return true;
}

bool parse_options(const InstanceCommand& command, int argc, char** argv, Options& o, int& rc) {
  auto usage_error = [&](const std::string& message) { return app::usage_error(command, message); };
  GivenOptions given;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const std::string again = given.again(arg); !again.empty()) {
      rc = usage_error(again);
      return false;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        rc = usage_error(arg + " needs a value");
        return false;
      }
      out = argv[++i];
      return true;
    };
    bool value_missing = false;
    const std::function<bool(std::string&)> take_value = [&](std::string& out) {
      value_missing = !value(out);
      return !value_missing;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(command.usage, stdout);
      rc = 0;
      return false;
    } else if (arg == "--target") {
      if (!value(v) || !take_name(command, arg, v, o.target, rc)) return false;
    } else if (arg == "--inputs") {
      if (!value(v) || !take_names(command, arg, v, o.inputs, rc)) return false;
    } else if (arg == "--exclude") {
      if (!value(v) || !take_names(command, arg, v, o.exclude, rc)) return false;
    } else if (arg == "--class") {
      if (!value(v) || !take_names(command, arg, v, o.as_class, rc)) return false;
    } else if (arg == "--interval") {
      if (!value(v) || !take_names(command, arg, v, o.as_interval, rc)) return false;
    } else if (arg == "--freq") {
      if (!value(v) || !take_name(command, arg, v, o.freq, rc)) return false;
    } else if (arg == "--role" && command.takes_role) {
      if (!value(v) || !take_name(command, arg, v, o.role, rc)) return false;
    } else if (arg == "--workers") {
      if (!value(v)) return false;
      if (std::string why; !read_worker_count(v, o.workers, why)) {
        rc = usage_error(why);
        return false;
      }
    } else if (arg == "--times") {
      o.times = true;
    } else if (arg == "--grid") {
      if (!value(v)) return false;
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      o.grid = end == v.c_str() || *end != '\0' || n < 1 || n > kMaxGridRanks ? -1 : static_cast<int>(n);
    } else if (command.option && command.option(arg, take_value, v)) {
      if (value_missing) return false;
      if (!v.empty()) {
        rc = usage_error(v);
        return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      rc = usage_error(unknown_option(command.usage, arg));
      return false;
    } else if (const std::string_view option = split_from(argv[i]); !option.empty()) {
      rc = usage_error(std::string(option) + " takes no value");
      return false;
    } else if (o.file.empty()) {
      o.file = arg;
    } else {
      rc = usage_error("more than one file given");
      return false;
    }
  }
  if (!o.inputs.empty() && !o.exclude.empty()) {
    rc = usage_error("--inputs and --exclude: give one of them (--exclude leaves columns out of every column)");
    return false;
  }
  if (o.file.empty() || o.target.empty() || (o.inputs.empty() && !command.all_inputs_by_default)) {
    rc = usage_error(command.all_inputs_by_default ? "a file and --target are required"
                                                   : "a file, --target and --inputs are required");
    return false;
  }
  return true;
}

using Names = host::NameIndex<char>;

bool names_one_of(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name); });
}

// What the list names twice (names ignore case): "names a twice", or the
// two spellings that differ in case alone; empty when nothing. The first
// name met again decides, with the first of the names it meets.
std::string given_twice(const std::vector<std::string>& names) {
  Names seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t j = seen.alike(names[i]).first;
    if (j == Names::npos) {
      seen.add(names[i], i);
    } else if (names[i] == names[j]) {
      return "names " + names[i] + " twice";
    } else {
      return "names " + names[j] + " and " + names[i] +
             ", which differ in case alone: variable names ignore case, so both name one variable";
    }
  }
  return {};
}

// The columns read, found by name as spelled.
class ColumnFinder {
 public:
  explicit ColumnFinder(const host::CsvTable& table) : table_(table) {
    for (std::size_t j = 0; j < table.columns.size(); ++j) index_.add(table.columns[j].name, j);
  }
  const host::CsvColumn* find(std::string_view name) const {
    const std::size_t at = index_.exact(name);
    return at == Names::npos ? nullptr : &table_.columns[at];
  }

 private:
  const host::CsvTable& table_;
  Names index_;
};

const host::CsvColumn* find_column(const host::CsvTable& table, std::string_view name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The index among the columns read of the numeric column an option names,
// in *index; else why the option is refused (no such column, or text where
// `holds` was wanted).
std::string numeric_column_index(const host::CsvTable& table, const char* option,
                                 const std::string& name, const char* holds,
                                 std::int32_t* index) {
  const host::CsvColumn* c = find_column(table, name);
  if (c == nullptr) return std::string(option) + ": the file has no column " + name;
  if (!c->numeric) return std::string(option) + ": column " + name + " holds text, not " + holds;
  *index = static_cast<std::int32_t>(c - table.columns.data());
  return {};
}

// Every name of the request spelled as the file's header spells it; false
// with the refusal when a name is no column's.
bool resolve_names(const std::vector<std::string>& header, Options& o, std::string& refusal) {
  const NameMatcher matcher(header);
  auto resolve = [&](const char* option, std::string& name) {
    if (name.empty()) return true;
    std::string why;
    const std::ptrdiff_t at = matcher.match(name, why);
    if (at < 0) {
      refusal = std::string(option) + ": " + why + host::semicolon_hint(header);
      return false;
    }
    name = header[static_cast<std::size_t>(at)];
    return true;
  };
  if (!resolve("--target", o.target) || !resolve("--freq", o.freq) || !resolve("--role", o.role)) {
    return false;
  }
  for (const auto& [option, list] : {std::pair{"--inputs", &o.inputs}, std::pair{"--exclude", &o.exclude},
                                     std::pair{"--class", &o.as_class}, std::pair{"--interval", &o.as_interval}}) {
    for (std::string& name : *list) {
      if (!resolve(option, name)) return false;
    }
  }
  return true;
}

// With the inputs named and spelled as the header spells them, the refusal
// of a name --class or --interval gives that is neither the target nor an
// input exactly (a column alike but for case is another); empty for none.
std::string unlisted_kind_name(const Options& o) {
  if (o.inputs.empty()) return {};
  const Names inputs_index(o.inputs);
  for (const auto* list : {&o.as_class, &o.as_interval}) {
    for (const std::string& name : *list) {
      if (name != o.target && inputs_index.exact(name) == Names::npos) {
        return std::string(list == &o.as_class ? "--class" : "--interval") + ": " + name +
               " is neither the target nor an input";
      }
    }
  }
  return {};
}

// With --exclude (its names in `excluded`), the refusal of a list that
// leaves no input, or of a name --class or --interval gives that it leaves
// out; empty for none.
std::string exclude_refusal(const Options& o, const Names& excluded, bool no_inputs) {
  if (o.exclude.empty()) return {};
  if (no_inputs) return "--exclude leaves no column to be an input";
  for (const auto* list : {&o.as_class, &o.as_interval}) {
    for (const std::string& name : *list) {
      if (excluded.exact(name) == Names::npos) continue;
      return std::string(list == &o.as_class ? "--class" : "--interval") + ": " + name + " is left out by --exclude";
    }
  }
  return {};
}

// The refusal of two columns a request uses whose names differ in case alone.
std::string case_clash_refusal(std::string_view first, std::string_view second, bool inputs_by_default) {
  return "the columns " + std::string(first) + " and " + std::string(second) +
         " differ in case alone, which variable names ignore: leave one of them out" +
         (inputs_by_default ? " with --exclude" : "");
}

// A name's bytes hashed with the case of ASCII letters folded: names alike
// but for case hash alike.
std::uint64_t folded_hash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const char c : name) {
    h ^= static_cast<unsigned char>(Names::fold(c));
    h *= 1099511628211ull;
  }
  return h;
}

// The first of `count` names (name_of(i)) alike but for case to one before
// it, with the first such one, as the refusal naming them; empty for none.
// Only names whose folded hash another shares are looked at (no other name
// is alike to any), so a header of many names costs a hash each.
template <typename NameOf>
std::string first_case_clash(std::size_t count, const NameOf& name_of, bool inputs_by_default) {
  std::vector<std::uint64_t> shared;
  {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) hashes.push_back(folded_hash(name_of(i)));
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t k = 1; k < hashes.size(); ++k) {
      if (hashes[k] == hashes[k - 1] && (shared.empty() || shared.back() != hashes[k])) shared.push_back(hashes[k]);
    }
  }
  if (shared.empty()) return {};
  // The first name alike but for case to one before it decides, with the
  // first such one: every spelling before it is the first of its kind.
  Names seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = name_of(i);
    if (!std::binary_search(shared.begin(), shared.end(), folded_hash(name))) continue;
    const std::size_t j = seen.alike(name).first;
    if (j == Names::npos) {
      seen.add(name, i);
    } else if (name != name_of(j)) {
      return case_clash_refusal(name_of(j), name, inputs_by_default);
    }
  }
  return {};
}

// Two columns of the request whose names differ in case alone, which the
// kernel's variable names cannot tell apart: the refusal naming them, or
// empty.
std::string case_clash(const Options& o) {
  std::vector<std::string> used{o.target};
  used.insert(used.end(), o.inputs.begin(), o.inputs.end());
  for (const std::string* extra : {&o.freq, &o.role}) {
    if (!extra->empty()) used.push_back(*extra);
  }
  return first_case_clash(
      used.size(), [&used](std::size_t i) { return std::string_view(used[i]); }, o.inputs_by_default);
}

// Checks of the request that need no file; 0 when it passes.
int check_request(const InstanceCommand& command, const Options& o) {
  auto usage_error = [&](const std::string& message) { return app::usage_error(command, message); };
  for (const auto& [option, list] : {std::pair{"--inputs", &o.inputs}, std::pair{"--exclude", &o.exclude},
                                     std::pair{"--class", &o.as_class}, std::pair{"--interval", &o.as_interval}}) {
    if (const std::string twice = given_twice(*list); !twice.empty()) {
      return usage_error(std::string(option) + " " + twice);
    }
  }
  if (names_one_of(o.inputs, o.target)) {
    return usage_error("the target " + o.target + " is also among the inputs");
  }
  if (names_one_of(o.exclude, o.target)) {
    return usage_error("--exclude: the target " + o.target + " is not an input to leave out");
  }
  // The frequency variable and the role column are neither the target nor
  // inputs, nor each other.
  for (const auto& [option, name, what] : {std::tuple{"--freq", &o.freq, "the frequency variable"},
                                           std::tuple{"--role", &o.role, "the role column"}}) {
    if (!name->empty() && (same_name(*name, o.target) || names_one_of(o.inputs, *name) ||
                           names_one_of(o.as_class, *name) || names_one_of(o.as_interval, *name))) {
      return usage_error(std::string(option) + ": " + *name +
                         " is the target, an input or named by --class or --interval; " + what +
                         " is none of them");
    }
  }
  if (!o.role.empty() && same_name(o.role, o.freq)) {
    return usage_error("--freq and --role both name " + o.role);
  }
  std::vector<std::string> named{o.target};
  named.insert(named.end(), o.inputs.begin(), o.inputs.end());
  const Names named_index(named);
  // With the inputs by default, any column of the file may be named.
  for (const auto* list : {&o.as_class, &o.as_interval}) {
    if (o.inputs.empty()) break;
    const char* option = list == &o.as_class ? "--class" : "--interval";
    for (const auto& name : *list) {
      if (named_index.alike(name).count == 0) {
        return usage_error(std::string(option) + ": " + name + " is neither the target nor an input");
      }
    }
  }
  const Names interval_index(o.as_interval);
  for (const auto& name : o.as_class) {
    if (interval_index.alike(name).count > 0) {
      return usage_error("--class and --interval both name " + name);
    }
  }
  return 0;
}

// The reader's options for the request: a local instance reads only the
// columns it names.
host::CsvReadOptions read_options(const Options& o) {
  host::CsvReadOptions r = csv_read_options(o.workers);
  // Without inputs named, every column is read; a grid's ranks read every
  // column, so the client does too (a variable's index is its column's
  // position).
  if (!o.inputs.empty() && o.grid == 0) {
    r.columns = {o.target};
    r.columns.insert(r.columns.end(), o.inputs.begin(), o.inputs.end());
    for (const std::string* extra : {&o.freq, &o.role}) {
      if (!extra->empty()) r.columns.push_back(*extra);
    }
  }
  return r;
}

// One line for the cells that numeric columns read otherwise than they
// are written (`count` of each column), `what`, per column how many.
void report_cells(const char* command, const std::string& file, const host::CsvTable& table,
                  std::int64_t host::CsvColumn::*count, const char* what) {
  std::string counts;
  for (const auto& c : table.columns) {
    if (c.*count == 0) continue;
    counts += (counts.empty() ? "" : ", ") + shown_name(c.name) + " " + std::to_string(c.*count);
  }
  if (counts.empty()) return;
  std::fprintf(stderr, "gxgrove %s: note: %s: %s: %s\n", command, file.c_str(), what, counts.c_str());
}

void report_non_finite(const char* command, const std::string& file, const host::CsvTable& table) {
  report_cells(command, file, table, &host::CsvColumn::non_finite_count,
               "cells of inf, -inf or nan read as missing");
  report_cells(command, file, table, &host::CsvColumn::too_small_count,
               "numbers too small for a double (below about 4.9e-324 in size) read as 0");
}

// One line per column whose words of missing values (NA, null, as R and
// pandas write a missing value, unquoted) were read as missing cells, but
// `skip`'s (a target whose missing rows another note counts).
void report_missing_words(const char* command, const std::string& file, const host::CsvTable& table,
                          const std::string& skip) {
  for (const auto& c : table.columns) {
    if (c.missing_word_count == 0 || c.name == skip) continue;
    std::fprintf(stderr, "gxgrove %s: note: %s: column %s: %s of %s read as missing\n", command, file.c_str(),
                 shown_name(c.name).c_str(), counted(c.missing_word_count, "cell", "cells").c_str(),
                 host::missing_word_list(c.missing_words).c_str());
  }
}

// Says which columns hold text although numbers were expected of them:
// those that met a number before their first text, or a number too large
// or not finite, and those whose cells are numbers but for a few (more
// than half of their values), wherever their first text lies. The line
// names the first cell that is no number. `rows`: the file's.
void report_text_columns(const char* command, const std::string& file, const host::CsvTable& table,
                         std::int64_t rows) {
  for (const auto& c : table.columns) {
    if (c.numeric || !c.text_reason) continue;
    const host::CsvTextReason& why = *c.text_reason;
    const bool mostly_numbers = 2 * c.number_cells > rows - c.missing_count;
    if (!why.after_numbers && why.kind == host::CsvTextReason::Kind::NotANumber && !mostly_numbers) continue;
    std::fprintf(stderr, "gxgrove %s: note: %s:%lld: column %s is read as text: %s\n", command, file.c_str(),
                 static_cast<long long>(why.line), shown_name(c.name).c_str(), shown_name(why.describe()).c_str());
  }
}

// The longest level text the engine takes, in bytes (a character of a text
// that is not ASCII takes two to four of them).
constexpr std::size_t kMaxLevelBytes = 200;

// The first row (1-based) of a text column whose text is longer than
// `bytes`; 0 when the column's cells are not at hand (on a grid whose
// program read the header alone) or none is.
std::int64_t first_row_longer(const host::CsvColumn& c, std::size_t bytes) {
  for (std::int64_t r = 0; r < c.rows(); ++r) {
    if (c.text(r).size() > bytes) return r + 1;
  }
  return 0;
}

// What a refusal of an input adds: how to leave it out.
std::string leave_out_hint(bool inputs_by_default) {
  return inputs_by_default ? " (leave it out with --inputs)" : "";
}

// The refusal of an input whose `rows` cells are all missing.
std::string empty_input_refusal(const std::string& name, std::int64_t rows, const std::string& leave_out) {
  return "the input " + name + " has no values: each of its " + counted(rows, "cell", "cells") +
         " is empty or missing" + leave_out;
}

// The refusal of a column with a text of `bytes` bytes, longer than a level
// may be, in `row` (1-based; 0 when not known).
std::string long_text_refusal(const std::string& name, bool target, std::size_t bytes, std::int64_t row,
                              const std::string& leave_out) {
  return std::string(target ? "the target " : "the input ") + name + " holds a text of " + std::to_string(bytes) +
         " bytes" + (row > 0 ? " in row " + std::to_string(row) : std::string()) + ": a level may be at most " +
         std::to_string(kMaxLevelBytes) + " bytes long" + (target ? "" : leave_out);
}

// The refusal of a column the request uses (the target or an input) that
// no model can take: a text longer than a level may be, or for a command
// that grows trees (`growing`) an input whose cells are all missing, which
// no split can use; empty when every one is taken. `rows`: the file's.
std::string column_refusal(const Options& o, const host::CsvTable& table, std::int64_t rows, bool growing) {
  const std::string leave_out = leave_out_hint(o.inputs_by_default);
  std::vector<std::string> used{o.target};
  used.insert(used.end(), o.inputs.begin(), o.inputs.end());
  const ColumnFinder columns(table);
  for (const std::string& name : used) {
    const host::CsvColumn* c = columns.find(name);
    if (c == nullptr) continue;
    const bool target = name == o.target;
    if (growing && !target && rows > 0 && c->missing_count >= rows) return empty_input_refusal(name, rows, leave_out);
    if (c->numeric || c->width <= kMaxLevelBytes) continue;
    const std::int64_t row = first_row_longer(*c, kMaxLevelBytes);
    return long_text_refusal(name, target, row > 0 ? c->text(row - 1).size() : c->width, row, leave_out);
  }
  return {};
}

// A class input of this many levels or more, and at least half as many
// as it has values, looks like no class: it is told.
constexpr std::int64_t kManyLevels = 50;

// One line per text input whose levels are nearly as many as its values (a
// level for every row or two): an identifier, a date or free text, which
// splits the rows by their names and sends every new value down the
// missing values' branch when scored. It stays an input. `summary`: what a
// grid's ranks agreed on, when the program read the header alone.
void report_identifier_inputs(const char* command, const Options& o, const host::CsvTable& table,
                              std::int64_t rows, const host::FileSummary* summary) {
  const ColumnFinder columns(table);
  for (const std::string& name : o.inputs) {
    const host::CsvColumn* c = columns.find(name);
    if (c == nullptr || c->numeric) continue;
    std::int64_t levels = c->distinct_count();
    if (summary != nullptr) {
      const auto j = static_cast<std::size_t>(c - table.columns.data());
      levels = j < summary->columns.size() ? summary->columns[j].levels : -1;
    }
    const std::int64_t values = rows - c->missing_count;
    if (levels < kManyLevels || 2 * levels < values) continue;
    std::fprintf(stderr,
                 "gxgrove %s: note: %s: the input %s has %lld levels in %s: an identifier, a date or free "
                 "text? It stays an input, whose every new text goes with the missing values when scored\n",
                 command, o.file.c_str(), shown_name(name).c_str(), static_cast<long long>(levels),
                 counted(values, "value", "values").c_str());
  }
}

// The refusal of a target no tree can be grown on (app/target_check.h), or
// empty with the note on it, if any, in `note`; `summary`: what a grid's
// ranks agreed on, when the program read the header alone.
std::string check_target(const Options& o, const host::CsvTable& table, const host::FileSummary* summary,
                         std::string& note) {
  const auto names = [&o](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), o.target) != list.end();
  };
  const bool named_class = names(o.as_class);
  const bool named_interval = names(o.as_interval);
  const host::CsvColumn* c = find_column(table, o.target);
  const bool as_class = !named_interval && (named_class || c == nullptr || !c->numeric);
  const TargetFacts target = target_facts(table, o.target, summary, as_class);
  note = two_value_note(target, as_class);
  return target_refusal(target, as_class, named_class || named_interval);
}

// A file of no row or of one row, which no tree grows on, refused from its
// header's names and its row's cells alone (host/csv/few_rows.h), before
// the reading below makes a record per column (a wide file of one row
// would take many times its size for them): the reader's refusal, or the
// first of the checks that follow the reading below, in their order, as
// they make them; so too a request whose names those checks refuse, in a
// file of more rows that the reader reads whole (on a grid, whose program
// reads the header alone, what the names refuse comes first, before any
// row is read). A request this cannot tell as they would (a name spelled
// otherwise than the header spells it) is left to them, as a file of more
// rows is: -1.
int refuse_few_rows(const InstanceCommand& command, const Options& o) {
  using host::csv::FewRows;
  using host::csv::FewRowsRead;
  FewRows file;
  host::CsvError error;
  const FewRowsRead read = host::csv::read_few_rows(o.file, read_options(o), file, error);
  if (read == FewRowsRead::Left) return -1;
  if (read == FewRowsRead::Failed && o.grid == 0) return csv_failed(command.name, error);
  for (const auto* list : {&o.inputs, &o.exclude, &o.as_class, &o.as_interval}) {
    for (const std::string& name : *list) {
      if (file.find(name) == FewRows::npos) return -1;
    }
  }
  for (const std::string* name : {&o.target, &o.freq, &o.role}) {
    if (!name->empty() && file.find(*name) == FewRows::npos) return -1;
  }
  const bool many_rows = read == FewRowsRead::Read && file.rows() > 1;
  // What the names refuse: locally, a file of more rows is read whole first.
  const auto refuse_names = [&](const std::string& why) {
    if (many_rows && o.grid == 0) {
      FewRows whole;
      host::CsvError unused;
      if (host::csv::read_few_rows(o.file, read_options(o), whole, unused, true) != FewRowsRead::Read) return -1;
    }
    return usage_error(command, why);
  };
  if (const std::string unlisted = unlisted_kind_name(o); !unlisted.empty()) return refuse_names(unlisted);
  // The columns used: the target, then the inputs (those named, else every
  // column but the target, the frequency and role columns and those
  // --exclude leaves out).
  const bool by_default = o.inputs.empty();
  std::vector<std::uint32_t> used{static_cast<std::uint32_t>(file.find(o.target))};
  if (by_default) {
    const Names excluded(o.exclude);
    used.reserve(file.columns());
    for (std::size_t j = 0; j < file.columns(); ++j) {
      const std::string_view name = file.name(j);
      if (name != o.target && name != o.freq && name != o.role && excluded.exact(name) == Names::npos) {
        used.push_back(static_cast<std::uint32_t>(j));
      }
    }
    if (const std::string refused = exclude_refusal(o, excluded, used.size() == 1); !refused.empty()) {
      return refuse_names(refused);
    }
  } else {
    for (const std::string& name : o.inputs) used.push_back(static_cast<std::uint32_t>(file.find(name)));
  }
  // Names alike but for case, found as case_clash finds them.
  std::vector<std::string_view> extras;
  for (const std::string* extra : {&o.freq, &o.role}) {
    if (!extra->empty()) extras.push_back(*extra);
  }
  const auto used_name = [&](std::size_t i) {
    return i < used.size() ? file.name(used[i]) : extras[i - used.size()];
  };
  if (const std::string clash = first_case_clash(used.size() + extras.size(), used_name, by_default);
      !clash.empty()) {
    return refuse_names(clash);
  }
  if (used.size() == 1) return refuse_names(no_inputs_refusal(o.target));
  // On a grid, what the rows refuse comes after what the names refuse.
  if (read == FewRowsRead::Failed) return csv_failed(command.name, error);
  if (many_rows) return -1;
  const std::string leave_out = leave_out_hint(by_default);
  for (std::size_t k = 0; k < used.size(); ++k) {
    const std::uint32_t cell = file.cell(used[k]);
    const bool target = k == 0;
    if (!target && cell == FewRows::kMissing) {
      return usage_error(command, empty_input_refusal(std::string(file.name(used[k])), 1, leave_out));
    }
    if (cell < FewRows::kMissing && cell > kMaxLevelBytes) {
      return usage_error(command, long_text_refusal(std::string(file.name(used[k])), target, cell, 1, leave_out));
    }
  }
  // The target's one cell: one value or none. (A text column of one row
  // holds no number, so it is never one read as text for a few cells.)
  const auto names = [&o](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), o.target) != list.end();
  };
  const std::uint32_t cell = file.cell(used[0]);
  TargetFacts target;
  target.name = o.target;
  target.numeric = cell >= FewRows::kMissing;
  target.rows = file.rows();
  target.missing = cell == FewRows::kMissing ? 1 : 0;
  target.number_cells = cell == FewRows::kNumber ? 1 : 0;
  const bool as_class = !names(o.as_interval) && (names(o.as_class) || !target.numeric);
  const std::string why = target_refusal(target, as_class, names(o.as_class) || names(o.as_interval));
  return why.empty() ? -1 : usage_error(command, why);
}

// A file the grid's ranks could not read: the program's own read of it tells
// why as a local run does, or else the ranks' reason.
int refuse_unread_file(const char* command, const Options& o, const std::string& why) {
  host::CsvTable whole;
  host::CsvError error;
  if (!host::read_csv_file(o.file, read_options(o), whole, error)) {
    return csv_failed(command, error);
  }
  if (!why.empty()) {
    std::fprintf(stderr, "gxgrove %s: %s\n", command, shown_name(why).c_str());
  } else {
    std::fprintf(stderr, "gxgrove %s: a rank of the grid could not read its share of %s\n", command,
                 o.file.c_str());
  }
  return 2;
}

// The position of a column in the header; -1 for none.
std::int32_t header_index(const std::vector<std::string>& header, const std::string& name) {
  const auto at = std::find(header.begin(), header.end(), name);
  return name.empty() || at == header.end() ? -1 : static_cast<std::int32_t>(at - header.begin());
}

const char* kind_word(std::uint32_t kind) { return kind == 1 ? "class" : "interval"; }

// A numeric column's smallest and largest number: from its cells, or on a
// grid whose program read the header alone from what the ranks agreed on
// (`summary`). Both 0 for a text column or one without numbers (or a
// missing value from the ranks).
struct NumberBounds {
  double low = 0.0;
  double high = 0.0;
};

NumberBounds number_bounds(const host::CsvTable& table, const std::string& name,
                           const host::FileSummary* summary) {
  const host::CsvColumn* c = find_column(table, name);
  if (c == nullptr || !c->numeric) return {};
  double low = 0.0;
  double high = 0.0;
  if (summary != nullptr) {
    const auto j = static_cast<std::size_t>(c - table.columns.data());
    if (j >= summary->columns.size()) return {};
    low = summary->columns[j].low;
    high = summary->columns[j].high;
  } else {
    bool any = false;
    for (std::int64_t r = 0; r < c->rows(); ++r) {
      if (c->is_missing(r)) continue;
      const double v = c->number(r);
      low = any ? std::min(low, v) : v;
      high = any ? std::max(high, v) : v;
      any = true;
    }
  }
  return {low, high};
}

// The range of the numbers (the largest less the smallest); 0 without two
// distinct numbers.
double number_range(const NumberBounds& b) {
  const double range = b.high - b.low;
  return range > 0.0 ? range : 0.0;  // a missing bound gives a NaN here
}

// An interval target whose numbers are all 0 although some were written as
// numbers too small for a double (read as 0) would grow one leaf of a
// target the file does not hold: refused, naming it. Empty when taken.
std::string too_small_target(const host::CsvTable& table, const std::string& name,
                             const NumberBounds& b) {
  const host::CsvColumn* c = find_column(table, name);
  if (c == nullptr || !c->numeric || c->too_small_count == 0 || b.low != 0.0 || b.high != 0.0) return {};
  return "the values of the target variable " + name + " are too small: " + std::to_string(c->too_small_count) +
         " of them lie below the smallest double (about 4.9e-324 in size) and read as 0, and the others "
         "are 0; an interval target is taken while its largest size is at least 1e-135";
}

// A variable's role in the instance by name: the target comes first, the
// frequency variable (when there is one) last, the inputs between.
const char* role_name(std::size_t variable, std::size_t count, bool frequency) {
  if (variable == 0) return "target";
  return frequency && variable + 1 == count ? "frequency" : "input";
}

// On a grid the rows are dealt over the ranks: one line tells the grid in
// place of the workers and their rows.
void print_description(const host::SourceDescription& d, std::int32_t workers, int ranks,
                       bool frequency) {
  std::printf("rows            %lld\n", static_cast<long long>(d.rows));
  if (ranks > 0) {
    std::printf("grid            %s, %s each\n\n", counted(ranks, "rank", "ranks").c_str(),
                counted(workers, "worker", "workers").c_str());
  } else {
    std::printf("workers         %d\n", workers);
    std::printf("rows per worker");
    for (auto n : d.rows_per_worker) {
      std::printf(" %lld", static_cast<long long>(n));
    }
    std::printf("\n\n");
  }
  for (std::size_t i = 0; i < d.variables.size(); ++i) {
    const host::DescribedVariable& v = d.variables[i];
    std::printf("%-16s %-9s %-8s %-6s missing %lld", shown_name(v.name).c_str(),
                role_name(i, d.variables.size(), frequency), kind_word(v.level_kind),
                v.data_type == 1 ? "number" : "text",
                static_cast<long long>(v.missing));
    if (v.non_finite > 0) {
      std::printf(" (%lld of them inf, -inf or nan)", static_cast<long long>(v.non_finite));
    }
    std::printf("\n");
    if (v.level_kind == 1) {
      for (const auto& level : v.levels) {
        std::printf("    %-24s %lld\n", level.text.empty() ? "(missing)" : shown_name(level.text).c_str(),
                    static_cast<long long>(level.rows));
      }
    } else {
      std::printf("    min %s  max %s  mean %s  std dev %s\n",
                  host::format_double(v.stats[0], 12).c_str(),
                  host::format_double(v.stats[1], 12).c_str(),
                  host::format_double(v.stats[2], 12).c_str(),
                  host::format_double(v.stats[3], 12).c_str());
    }
  }
}

}  // namespace

int run_instance_command(int argc, char** argv, const InstanceCommand& command) {
  PhaseTimes& times = phase_times();
  times.start(false);
  Options o;
  int rc = 0;
  if (!parse_options(command, argc, argv, o, rc)) {
    return rc;
  }
  times.start(o.times);
  if (const int bad = check_request(command, o); bad != 0) {
    return bad;
  }
  if (const int bad = check_grid_request(command.name, o.grid); bad != 0) {
    return bad;
  }
  auto usage_error = [&](const std::string& message) { return app::usage_error(command, message); };
  if (command.conflict) {
    if (const std::string conflict = command.conflict(InstanceRequest{o.grid > 0, !o.role.empty()});
        !conflict.empty()) {
      return usage_error(conflict);
    }
  }
  // A folder that cannot take the results is refused before the file is
  // read, not after the work.
  if (command.take_output) {
    if (const int refused = command.take_output(o.file); refused != 0) return refused;
  }
  // A file of fewer than two rows grows no tree, and a request its names
  // refuse none: refused before the columns are read.
  if (command.interval_target) {
    if (const int refused = refuse_few_rows(command, o); refused >= 0) return refused;
  }
  // On a grid this program is the client: the ranks do the work, each
  // reading its share of the file's rows. The program reads the header
  // alone and takes what the file holds from the grid's root; a command
  // that reads the whole file itself starts the grid first (without a role
  // column, whose index is known once the file is read), so that the ranks
  // load the file while this program reads it.
  const bool header_only = o.grid > 0 && !command.whole_file_on_grid;
  std::unique_ptr<GridLaunch> grid;
  if (o.grid > 0 && !header_only && o.role.empty()) {
    grid = std::make_unique<GridLaunch>(command.name, o.grid);
    grid->launch(o.file, {}, o.as_class);
  }
  auto table = std::make_shared<host::CsvTable>();
  host::CsvError error;
  if (!(header_only ? host::read_csv_header(o.file, *table, error)
                    : host::read_csv_file(o.file, read_options(o), *table, error))) {
    return csv_failed(command.name, error);
  }
  times.mark("csv");
  if (std::string refusal; !resolve_names(table->header, o, refusal)) return usage_error(refusal);
  if (const std::string unlisted = unlisted_kind_name(o); !unlisted.empty()) return usage_error(unlisted);
  if (o.inputs.empty()) {
    o.inputs_by_default = true;
    // Spelled as the header spells them by now.
    const Names excluded(o.exclude);
    for (const auto& name : table->header) {
      if (name != o.target && name != o.freq && name != o.role && excluded.exact(name) == Names::npos) {
        o.inputs.push_back(name);
      }
    }
    if (const std::string refused = exclude_refusal(o, excluded, o.inputs.empty()); !refused.empty()) {
      return usage_error(refused);
    }
  }
  if (const std::string clash = case_clash(o); !clash.empty()) return usage_error(clash);
  if (command.interval_target && o.inputs.empty()) return usage_error(no_inputs_refusal(o.target));
  bool connected = false;
  if (header_only) {
    grid = std::make_unique<GridLaunch>(command.name, o.grid);
    // A command that grows trees has the ranks count the rows it leaves out.
    RankColumns columns{header_index(table->header, o.role)};
    if (command.interval_target) {
      columns.target = header_index(table->header, o.target);
      columns.weight = header_index(table->header, o.freq);
    }
    grid->launch(o.file, columns, o.as_class, command.rows_read_once && command.rows_read_once());
    times.mark("grid start");
    if (const int started = grid->connect(); started != 0) return started;
    connected = true;
    if (!grid->summary().ok) return refuse_unread_file(command.name, o, grid->summary().error);
    host::summary_table(grid->summary(), *table);
    times.mark("grid read");
  }
  // The target of a command that grows trees: a target the data cannot
  // give a tree is refused before the engine is made, and so is an interval
  // target too small in size for its squares (before the notes, which would
  // tell the same numbers).
  const std::int64_t file_rows = header_only ? grid->summary().rows : table->rows;
  if (const std::string refused = column_refusal(o, *table, file_rows, command.interval_target);
      !refused.empty()) {
    return usage_error(refused);
  }
  std::string target_note;
  const NumberBounds target_bounds =
      number_bounds(*table, o.target, header_only ? &grid->summary() : nullptr);
  if (command.interval_target) {
    const std::string why = check_target(o, *table, header_only ? &grid->summary() : nullptr, target_note);
    if (!why.empty()) return usage_error(why);
  }
  if (command.interval_target &&
      std::find(o.as_class.begin(), o.as_class.end(), o.target) == o.as_class.end()) {
    const std::string refused = too_small_target(*table, o.target, target_bounds);
    if (!refused.empty()) return usage_error(refused);
  }
  report_text_columns(command.name, o.file, *table, file_rows);
  report_non_finite(command.name, o.file, *table);
  report_identifier_inputs(command.name, o, *table, file_rows, header_only ? &grid->summary() : nullptr);
  // A command that grows trees counts the rows of a missing target in its
  // note of the rows left out.
  report_missing_words(command.name, o.file, *table, command.interval_target ? o.target : std::string());
  // The frequency variable's index: its column's position among the columns
  // read.
  std::int32_t frequency_index = -1;
  if (!o.freq.empty()) {
    const std::string refused =
        numeric_column_index(*table, "--freq", o.freq, "counts", &frequency_index);
    if (!refused.empty()) return usage_error(refused);
  }
  // The role column's index, and the roles its rows hold: 0 training, 1
  // validation, 2 test; any other value skips its row.
  std::int32_t role_index = -1;
  std::int32_t role_source = 0;
  if (!o.role.empty()) {
    const std::string refused = numeric_column_index(
        *table, "--role", o.role, "roles (0 training, 1 validation, 2 test)", &role_index);
    if (!refused.empty()) return usage_error(refused);
    const host::CsvColumn* c = &table->columns[static_cast<std::size_t>(role_index)];
    // On a grid the ranks tell which roles the column holds.
    role_source = header_only ? grid->summary().role_source : 1;
    for (std::int64_t r = 0; r < c->rows() && role_source != host::kEveryRole; ++r) {
      if (c->is_missing(r)) continue;
      const double role = c->number(r);
      if (role == 0.0) role_source |= host::kSomeRowTrains;
      if (role == 1.0) role_source |= 2;
      if (role == 2.0) role_source |= 4;
    }
    if (command.interval_target && (role_source & host::kSomeRowTrains) == 0) {
      return usage_error(no_training_role_refusal(o.role));
    }
    role_source &= ~host::kSomeRowTrains;  // the engine's bits alone
  }
  // The rows the model will leave out, counted where the table holds them.
  RowTally tally;
  if (!header_only) {
    const host::CsvColumn* target = find_column(*table, o.target);
    tally = tally_rows(*table, target != nullptr ? static_cast<std::int32_t>(target - table->columns.data()) : -1,
                       frequency_index, role_index);
  } else if (command.interval_target && grid->summary().tallied) {
    tally = counted_tally(grid->summary().rows, grid->summary().rows_left_out, frequency_index >= 0);
  } else if (command.interval_target) {
    const TargetFacts target = target_facts(*table, o.target, &grid->summary(), false);
    tally = bounded_tally(target.rows, target.missing, frequency_index < 0 && role_index < 0);
  }
  // Before the rows go to the engine (a run that scores nothing hands them
  // over as it packs them).
  const double target_range = number_range(target_bounds);
  const ColumnFinder columns(*table);
  for (const auto& name : o.as_interval) {
    const host::CsvColumn* c = columns.find(name);
    if (c != nullptr && !c->numeric) {
      return usage_error("--interval: column " + name + " holds text");
    }
  }
  // The first list: the target, then the inputs, all with role 0.
  std::vector<std::string> names{o.target};
  names.insert(names.end(), o.inputs.begin(), o.inputs.end());
  std::vector<std::u16string> wide;
  for (const auto& n : names) {
    wide.push_back(host::widen(n));
  }
  std::vector<gx::VariableNode> nodes(names.size());
  const Names class_index(o.as_class);
  const Names interval_index(o.as_interval);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const host::CsvColumn* c = columns.find(names[i]);
    bool is_class = c == nullptr || !c->numeric;
    // The names are spelled as the header spells them by now.
    if (class_index.exact(names[i]) != Names::npos) is_class = true;
    if (interval_index.exact(names[i]) != Names::npos) is_class = false;
    nodes[i].name = wide[i].data();
    nodes[i].name_length = static_cast<std::int64_t>(wide[i].size());
    nodes[i].level_kind = is_class ? gx::LEVEL_KIND_CLASS : gx::LEVEL_KIND_INTERVAL;
    nodes[i].type = gx::ROLE_INPUT;
    nodes[i].index = -1;
    nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
  }
  // The frequency variable as the instance holds it (its index resolves it).
  const std::u16string frequency_name = host::widen(o.freq);
  gx::VariableNode frequency{};
  frequency.name = frequency_name.data();
  frequency.name_length = static_cast<std::int64_t>(frequency_name.size());
  frequency.level_kind = gx::LEVEL_KIND_INTERVAL;
  frequency.data_type = gx::COLUMN_TYPE_DOUBLE;  // a numeric column, checked above
  frequency.type = gx::ROLE_INPUT;
  frequency.index = frequency_index;
  if (o.grid == 0 && command.rows_read_once && command.rows_read_once()) {
    host::set_data_set_read_once(table, role_index);
  } else {
    host::set_data_set(table, role_index);
  }

  EngineSession session;
  if (!session.open()) {
    host::set_data_set(nullptr);
    return 1;
  }
  if (o.grid > 0 && grid == nullptr) {
    grid = std::make_unique<GridLaunch>(command.name, o.grid);
    grid->launch(o.file, {role_index}, o.as_class);
  }
  if (grid != nullptr && !connected) {
    const int started = grid->connect();
    if (started != 0 || !grid->summary().ok) {
      host::set_data_set(nullptr);
      return started != 0 ? started : refuse_unread_file(command.name, o, grid->summary().error);
    }
  }
  if (grid != nullptr) grid->go_on();
  InstanceParams params{};
  params.grid_rank = -1;
  params.frequency_index = frequency_index;
  params.requested_workers = grid != nullptr ? GridLaunch::workers_per_rank(o.grid, o.workers) : o.workers;
  params.connection = grid != nullptr ? grid->link() : nullptr;
  params.variable_lists[0] = nodes.data();
  if (command.interval_target && nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL) params.interval_target = 1;
  if (command.instance_options) params.options = command.instance_options();
  EngineMethods* methods =
      session.engine()->create_engine_instance(session.engine(), &params, session.journal());
  if (methods == nullptr) {
    // Memory that ran out is the one line, with what the instance grows with.
    bool out_of_memory = false;
    for (const host::JournalRecord& r : host::journal_records(session.journal())) {
      out_of_memory = out_of_memory || r.status == GX_OUT_OF_MEMORY;
    }
    if (out_of_memory) {
      host::note_out_of_memory("creating the engine instance: " +
                               counted(static_cast<std::int64_t>(o.inputs.size()), "input", "inputs") +
                               "; fewer workers (--workers) or fewer inputs (--exclude) need less memory");
    } else {
      session.print_journal();
    }
    host::set_data_set(nullptr);
    const int ended = grid != nullptr ? grid->finish(true) : 0;
    return ended != 0 ? ended : 1;
  }
  times.mark("instance");
  std::int32_t workers = 0;
  std::int64_t length = sizeof workers;
  methods->get_instance_info(methods, 0, &workers, &length);
  rc = command.act(methods, InstanceFacts{nodes, workers, frequency_index >= 0 ? &frequency : nullptr,
                                          role_source, target_range, target_note, tally});
  if (methods != nullptr) methods->destroy_engine_instance(&methods);
  host::set_data_set(nullptr);
  // A grid that ended abnormally outranks what the work returned.
  const int ended = grid != nullptr ? grid->finish() : 0;
  times.tell();
  return ended != 0 ? ended : rc;
}

int run_describe(int argc, char** argv) {
  InstanceCommand command;
  command.name = "describe";
  command.usage = kDescribeUsage;
  // Without --inputs every column but the target is an input, as in run.
  command.all_inputs_by_default = true;
  // The description's levels and statistics are the whole file's.
  command.whole_file_on_grid = true;
  command.act = [](EngineMethods*, const InstanceFacts& facts) {
    // A grid's client opens no source: the data set it loaded tells what
    // every rank's source was given, the frequency variable after the
    // first list as the instance adds it.
    host::SourceDescription description;
    const GridLaunch* grid = GridLaunch::active();
    std::vector<gx::VariableNode> described = facts.nodes;
    if (facts.frequency != nullptr) described.push_back(*facts.frequency);
    for (std::size_t i = 0; i < described.size(); ++i) {
      described[i].next = i + 1 < described.size() ? &described[i + 1] : nullptr;
    }
    if (grid != nullptr ? host::describe_data_set(described.data(), description)
                        : host::describe_open_source(description)) {
      print_description(description, facts.workers, grid != nullptr ? grid->ranks() : 0,
                        facts.frequency != nullptr);
    }
    return 0;
  };
  return run_instance_command(argc, argv, command);
}

}  // namespace app
