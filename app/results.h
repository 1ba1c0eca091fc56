// Every result of a grown model as files in one directory: the result
// tables (tables/NN-name.csv with tables/NN-name.json), the node rules
// (rules.txt), the outline (outline.txt), the scoring code (score.code) and
// the rows of the data scored by the model (scored.csv).
#pragma once

#include <cstdint>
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
};

// Writes the chosen results of the model; a table or a code kind the model
// cannot have is skipped with one line saying so. False, with the reason
// on stderr, when any other result fails (files of this run already
// complete stay; the failed one leaves nothing).
bool write_results(EngineMethods* methods, std::int32_t model_id,
                   const std::vector<gx::VariableNode>& nodes, const ResultChoice& choice);

// The status as "0x........ catalogue text".
std::string status_text(GxStatus status);

}  // namespace app
