// Every result of a grown model as files in one directory: the result
// tables (tables/NN-name.csv with tables/NN-name.json), the node rules
// (rules.txt), the outline (outline.txt), the scoring code (score.code) and
// the rows of the data scored by the model (scored.csv).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/result_folder.h"
#include "platform/engine.h"
#include "platform/variable_node.h"

namespace app {

struct ResultChoice {
  std::string dir;  // empty: no files
  // The folder as messages name it (the folder whose set `dir` stages);
  // empty: `dir`.
  std::string shown;
  // Where `dir` is a result folder's staging folder: its staging, handed to
  // each file written (OutputFolder::stage); else null.
  host::Staging* staging = nullptr;
  bool tables = true;
  bool code = true;
  bool score = true;
  // What cross-validation gave the model: the rows of a search (tables 17
  // and 18), and the summary row of an assessment (table 19) with, for a
  // class target, the fold trees' summed confusion matrix (table 27).
  bool cv_steps = false;
  bool cv_summary = false;
  // The data dump (table 24, a copy of every row) among the tables.
  bool data_dump = false;
  // The scored rows are the last pass over the file's rows: each goes back
  // to the system once scored (false: the rows stay, for a caller that
  // writes the results again).
  bool last_pass = true;
  // Where the "written:" lines go until the files are in place (the
  // folder's set committed); null: printed at once.
  std::vector<std::string>* written_lines = nullptr;
};

// The lines of the engine's messages so far; the lines from `from` to
// `to` (by their places) are passed over when the messages are printed (a
// grid root's reasons for the tables skipped, which a local engine does
// not add); whether the line at `line` is.
std::size_t message_line_count(EngineMethods* methods);
// The engine's messages so far, a line each (the engine writes a control
// character of a name, a level or a text given in them as an escape);
// empty when it has none, or when fetching them answers a failure and not
// `whatever_status`.
std::string engine_message_text(EngineMethods* methods, bool whatever_status);
void pass_over_messages(std::size_t from, std::size_t to);
bool passed_over_message(std::size_t line);

// Prints the "written:" lines of the files now in place.
void tell_written(const std::vector<std::string>& lines);

// The files one run wrote into its result directory, by their names
// relative to it ("tables/00-nodes.csv", "score.code").
using WrittenFiles = std::set<std::string>;

// Writes the chosen results of the model (making the directory when it is
// missing), each file it completes named in `written`; a table or a code
// kind the model cannot have is skipped with one line saying so. False,
// with the reason on stderr, when any other result fails (files of this
// run already complete stay; the failed one leaves nothing).
bool write_results(EngineMethods* methods, std::int32_t model_id,
                   const std::vector<gx::VariableNode>& nodes, const ResultChoice& choice,
                   WrittenFiles& written);

// Every file of the program's result set, by its name in the folder (the
// tables, rules.txt, outline.txt, score.code, scored.csv).
std::set<std::string> result_names();

// The name in the folder `dir` of the result file (or the manifest) that
// the file `path` is (the same file, by its device and inode); empty when
// it is none of them.
std::string result_file_of(const std::string& dir, const std::string& path);

// The result folder of which the path `path` names a result file (a name
// of the set, or the manifest, in a folder that holds a run's results or
// that a run is writing); empty when none.
std::string result_folder_of(const std::string& path);

// The folder of a run's results (--out): taken for the run before the data
// is read, the results written whole beside the earlier ones, and then made
// the folder's set at once (host/result_folder.h). A run that ends any
// other way leaves the earlier set as it was, and says so.
class OutputFolder {
 public:
  explicit OutputFolder(const char* command) : command_(command), folder_(result_names()) {}
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Takes `dir` for this run, whose input is the file `input` (none when
  // empty): 0, or the exit status of the refusal it printed (2: it cannot
  // be made or written, another run holds it, it holds files by the
  // results' names that are not a run's results, or the input is among
  // its results).
  int take(const std::string& dir, const std::string& input = {});
  // What take checks besides: the result kinds this run writes (a link or
  // a folder by one of their names is refused) and the bytes they take at
  // least (the scored rows about the input file's size).
  void expect(bool tables, bool code, bool score, const std::string& input);
  bool taken() const { return folder_.taken(); }
  // Points `choice` at the folder the results are written into (its dir
  // and its staging); false, with a line on stderr, when it cannot be made.
  bool stage(ResultChoice& choice);
  // The files written made the folder's set; false with a line on stderr.
  bool commit(const WrittenFiles& written);
  // The run ended with exit status `code`: an unfinished set is dropped, and
  // unless the request was refused (2: its one line says all) a line says
  // that the folder still holds the earlier run's results.
  void end(int code);
  // The unfinished set of the folder taken last is dropped, as its
  // destructor would (for a program that ends at once).
  static void abandon_active();
  // What the run that ended last left in its folder, for the one line of a
  // run stopped by a signal: "; the earlier results in DIR are kept", ";
  // the results in DIR are complete" (it stopped after the commit), ";
  // nothing was written to DIR"; empty when it took no folder.
  static std::string last_outcome();
  // The same for a command that writes one file (gxgrove score): what it
  // left there.
  static void set_last_outcome(std::string outcome);

 private:
  const char* command_;
  host::ResultFolder folder_;
  bool earlier_ = false;  // the folder held results when it was taken
  // Drops an unfinished set; `say`: says so when the earlier one stays.
  void abandon(bool say);
};

// The status as "0x........ catalogue text"; a place in the text that the
// engine fills with an argument (a name, a count) reads "...": the
// engine's messages hold the text filled.
std::string status_text(GxStatus status);

// The status of a failure as engine_status_text gives it; a status that
// says memory ran out is noted (host::note_out_of_memory) with `where`, for
// the program's end to say so.
std::string failed_status_text(EngineMethods* methods, GxStatus status, const std::string& where);

// The engine's message of the status, its arguments filled (the line of its
// messages that begins as the status's text does before its first
// argument), or empty when its messages hold none.
std::string engine_line(EngineMethods* methods, GxStatus status);

// The status as status_text gives it, with the engine's own message in
// place of the catalogue's text where the messages hold it.
std::string engine_status_text(EngineMethods* methods, GxStatus status);

}  // namespace app
