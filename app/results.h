// Every result of a grown model as files in one directory: the result
// tables (tables/NN-name.csv with tables/NN-name.json), the node rules
// (rules.txt), the outline (outline.txt), the scoring code (score.code) and
// the rows of the data scored by the model (scored.csv).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "platform/variable_node.h"

namespace app {

struct ResultChoice {
  std::string dir;  // empty: no files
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
};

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

// A result directory holds one run: removes from `dir` every file of the
// program's own names (the tables, rules.txt, outline.txt, score.code,
// scored.csv) that is not in `written`, and tables/ when that leaves it
// empty. Other names, and anything by these names that is not a regular
// file, stay. False, with a line on stderr, when a removal fails.
bool remove_earlier_results(const std::string& dir, const WrittenFiles& written);

// The status as "0x........ catalogue text"; a place in the text that the
// engine fills with an argument (a name, a count) reads "...": the
// engine's messages hold the text filled.
std::string status_text(GxStatus status);

// The engine's message of the status, its arguments filled (the line of its
// messages that begins as the status's text does before its first
// argument), or empty when its messages hold none.
std::string engine_line(EngineMethods* methods, GxStatus status);

// The status as status_text gives it, with the engine's own message in
// place of the catalogue's text where the messages hold it.
std::string engine_status_text(EngineMethods* methods, GxStatus status);

}  // namespace app
