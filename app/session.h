// What every command of the program shares: the host, the loaded module and
// an engine interface.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/row_tally.h"
#include "host/csv.h"
#include "host/host.h"
#include "platform/engine.h"
#include "platform/variable_node.h"

namespace app {

class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Loads the module and makes the engine interface; false with a message
  // on stderr when either fails.
  bool open();
  host::ModuleEntries* module() const { return module_; }
  EngineInterface* engine() const { return engine_; }
  Journal* journal() const { return journal_; }
  // Prints the journal's lines to stderr.
  void print_journal() const;

 private:
  host::ModuleEntries* module_ = nullptr;
  EngineInterface* engine_ = nullptr;
  Journal* journal_ = nullptr;
};

// What a command works on once its instance is made.
struct InstanceFacts {
  // The target, then the inputs, with their indexes.
  const std::vector<gx::VariableNode>& nodes;
  std::int32_t workers;  // of the instance (of each rank on a grid)
  // The frequency variable, with its index; null when none.
  const gx::VariableNode* frequency;
  // The model's ModelParams.role_source: nonzero when a role column gives
  // the rows their data roles (bits 2 and 4: some row is a validation row,
  // a test row).
  std::int32_t role_source;
  // The range of the target's numbers in the file (the largest less the
  // smallest; 0 for a class target or one without two distinct numbers).
  double target_range;
  // A note on the target (app/target_check.h), told once the model is
  // made: a request refused on the way says only what it refused.
  std::string target_note;
  // The rows the model leaves out, and those that can train (not known on
  // a grid, whose program reads the file's header alone).
  RowTally rows;
};

// Tells the note on the target, when there is one.
void tell_target_note(const char* command, const InstanceFacts& facts);

// What the command line asks of the instance, for the command's own checks.
struct InstanceRequest {
  bool on_grid;  // --grid
  bool role;     // --role
};

// A command that reads a CSV file and makes a local engine instance over
// the target (first) and the inputs: FILE --target --inputs [--class]
// [--interval] [--freq] [--role] [--workers] [--grid], and options of its own.
struct InstanceCommand {
  const char* name = "";
  const char* usage = "";
  // The instance is told when its target is an interval variable.
  bool interval_target = false;
  // Without --inputs every column of the file but the target is an input.
  bool all_inputs_by_default = false;
  // The instance's option bits, asked for once the options are read.
  std::function<std::uint64_t()> instance_options;
  // Whether the engine reads the file's rows only once (nothing is scored),
  // asked once the options are read: the rows' memory then goes back to
  // the system as they are packed (on a grid, on every rank).
  std::function<bool()> rows_read_once;
  // An option of the command: false when `arg` is not one of its options;
  // else true, with `error` empty or saying what is wrong. `value(v)` takes
  // the option's value (false, with the usage error printed, when missing).
  std::function<bool(const std::string& arg, const std::function<bool(std::string&)>& value,
                     std::string& error)>
      option;
  // The command takes --role: a column gives the rows their data roles.
  bool takes_role = false;
  // On a grid the command reads the whole file itself (else only its
  // header: the grid's root tells what the file holds).
  bool whole_file_on_grid = false;
  // What the options ask together that cannot be done, as a message naming
  // them; empty when nothing. Asked once the options are read.
  std::function<std::string(const InstanceRequest&)> conflict;
  // Takes what the command writes into, once the request is checked and
  // before the data is read, given the file the command reads: 0, or the
  // exit status of the refusal it printed.
  std::function<int(const std::string& file)> take_output;
  // Works on the instance; the exit code.
  std::function<int(EngineMethods* methods, const InstanceFacts& facts)> act;
};

int run_instance_command(int argc, char** argv, const InstanceCommand& command);

// The options the CSV reader works with: as many threads as the instance
// will have workers (the count asked for when it is positive, else the
// processors the program may run on), and the kernel's test settings
// (host.csvchunk, host.csvmemory).
host::CsvReadOptions csv_read_options(std::int32_t workers);

// The largest --workers a command takes: a count above the processors is
// kept as asked, up to this one.
inline constexpr std::int32_t kMaxWorkers = 1024;

// The worker threads a command uses, by the rule of csv_read_options.
std::int32_t worker_count(std::int32_t asked);

// The value of --workers: false, with the refusal's text in `why`, unless
// it is a whole number from 0 to kMaxWorkers.
bool read_worker_count(const std::string& value, std::int32_t& count, std::string& why);

// Refuses a request: one line on stderr, the command's name, what is wrong
// and where the help is. The exit status of a refused request, 2.
int refuse(const char* command, const std::string& message);

// A CSV file that could not be read: one line naming why and the exit
// status of a refused request (2), or, when memory ran out, the status of
// a failure (1) with the line left to the program's end (main.cpp).
int csv_failed(const char* command, const host::CsvError& error);

// The options a command line has given so far. An option that takes one
// value, or a switch, is given once: a second would silently replace the
// first. The lists that add up (--class, --interval, --ordinal) may come
// again.
class GivenOptions {
 public:
  // The refusal of `arg` when it was given before; empty otherwise.
  std::string again(const std::string& arg);

 private:
  std::set<std::string, std::less<>> given_;
};

// A count with its noun: "1 row", "2 rows".
std::string counted(std::int64_t count, std::string_view one, std::string_view many);

int run_version();
int run_describe(int argc, char** argv);
int run_run(int argc, char** argv);
int run_cv(int argc, char** argv);
int run_score(int argc, char** argv);

}  // namespace app
