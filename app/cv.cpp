// gxgrove cv: load a CSV file, create a model as gxgrove run does, and
// cross-validate its pruning: the fold-wise assessment of its prune value,
// or the search of the prune value over a grid of candidates (or, for
// pruning by error, over the critical values of the tree's subtree
// sequence). Prints the rows as CSV and the value judged or chosen.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/results.h"
#include "app/run_settings.h"
#include "app/session.h"
#include "host/csv_writer.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/sinks.h"

namespace app {
namespace {

const std::string& cv_usage() {
  static const std::string usage =
      "usage: gxgrove cv FILE --target NAME [--inputs NAME[,NAME...]] [settings]\n"
      "\n"
      "Loads a CSV file as describe does (describe --help; without --inputs every\n"
      "column but the target is an input), prepares the inputs and creates a model\n"
      "of one tree with the settings of gxgrove run (run --help; not --out,\n"
      "--tables, --code, --score or more than one criterion), then cross-validates\n"
      "its pruning. Without --search the model's prune value is judged: prints the\n"
      "summary row. With it every candidate value is judged and the one of the\n"
      "smallest mean average squared error is chosen (the earlier on a tie):\n"
      "prints a row per candidate, then with --assess the summary row of the\n"
      "chosen value. The rows are CSV with a header; then the value judged or\n"
      "chosen. gxgrove run --folds does the same and writes the rows as files.\n"
      "\n"
      "settings of cv (default in brackets):\n"
      "  --prune METHOD            as for run (run --help), but ase and misc stop by\n"
      "                            --operator also on validation rows: the folds\n"
      "                            judge the prune value of that stop test\n"
      "                            [pessimistic for a class target, error for an\n"
      "                            interval target]\n" +
      cross_validation_usage("10");
  return usage;
}

// A recorded table as CSV on stdout.
void print_csv(const host::RecordedTable& t) {
  std::vector<host::CsvCell> cells;
  for (const host::RecordedColumn& c : t.columns) {
    host::CsvCell cell;
    cell.name = c.name;
    cell.type = c.type;
    cell.offset = static_cast<std::size_t>(c.offset);
    cell.width = static_cast<std::size_t>(c.width);
    cells.push_back(std::move(cell));
  }
  const host::CsvWriter writer(std::move(cells));
  std::string text;
  writer.append_header(text);
  for (const auto& row : t.rows) {
    if (row.size() < static_cast<std::size_t>(t.row_size) || !writer.fits(row.size())) continue;
    writer.append_row(row.data(), text);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A cross-validation table of the model as CSV.
bool print_table(EngineMethods* methods, std::int32_t model_id, std::int32_t table_id) {
  host::RecordingTableWriter writer;
  ResultTableInfo info{};
  const GxStatus status =
      methods->output_result_table(methods, model_id, table_id, writer.sink(), nullptr, &info);
  if (status != GX_OK || writer.tables().empty()) {
    std::fprintf(stderr, "gxgrove cv: the rows could not be read: %s\n",
                 failed_status_text(methods, status, "reading the rows").c_str());
    return false;
  }
  print_csv(writer.last());
  return true;
}

int cross_validate(EngineMethods* methods, const InstanceFacts& facts, Settings& s) {
  const std::vector<gx::VariableNode>& nodes = facts.nodes;
  const bool interval = nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  settle_defaults(s, interval, judged_on_validation(s, facts.role_source));
  if (const std::string why = model_conflict(s, nodes); !why.empty()) return refuse("cv", why);
  GxStatus status = methods->prepare_inputs(methods);
  const char* step = "prepare inputs";
  std::int32_t model_id = -1;
  ModelArrays arrays;
  gx::ModelParams params = model_params(s, nodes, arrays, interval, facts.target_range);
  params.role_source = facts.role_source;
  if (status == GX_OK) {
    step = "create model";
    status = methods->create_model(methods, &model_id, &params);
  }
  double chosen = s.prune_value;
  if (status == GX_OK) {
    step = "cross-validation";
    status = cross_validate_model(methods, model_id, s, chosen);
  }
  if (status != GX_OK) return engine_failed("cv", step, methods, status, &nodes[0]);
  const bool search = cv_searches(s);
  bool printed = true;
  if (search) printed = print_table(methods, model_id, TABLE_CV_RESULTS);
  if (printed && (!search || s.cv.assess)) {
    if (search) std::printf("\n");
    printed = print_table(methods, model_id, TABLE_CV_SUMMARY);
  }
  if (printed) {
    std::printf("\n%s prune value: %s\n", search ? "chosen" : "judged",
                host::format_double(chosen, 17).c_str());
    if (const std::string tie = search ? search_tie_line(methods, model_id) : std::string(); !tie.empty()) {
      std::printf("%s\n", tie.c_str());
    }
  }
  print_messages(methods);
  return printed ? 0 : 1;
}

}  // namespace

int run_cv(int argc, char** argv) {
  Settings settings;
  settings.prune = kPruneByTargetKind;
  settings.cv.folds = 10;
  InstanceCommand command;
  command.name = "cv";
  command.usage = cv_usage().c_str();
  command.interval_target = true;
  command.all_inputs_by_default = true;
  // Every column of the row tables, not the short form of the tables.
  command.instance_options = []() -> std::uint64_t { return std::uint64_t{1} << 7; };
  command.option = [&settings](const std::string& arg, const std::function<bool(std::string&)>& value,
                               std::string& error) {
    if (arg == "--out" || arg == "--tables" || arg == "--code" || arg == "--score" ||
        arg == "--data-dump") {
      error = arg + " is not a setting of cv (gxgrove run --folds writes files)";
      return true;
    }
    return take_setting(settings, arg, value, error);
  };
  command.takes_role = true;
  command.conflict = [&settings](const InstanceRequest& request) { return settings_conflict(settings, request); };
  command.act = [&settings](EngineMethods* methods, const InstanceFacts& facts) {
    return cross_validate(methods, facts, settings);
  };
  return run_instance_command(argc, argv, command);
}

}  // namespace app
