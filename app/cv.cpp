// gxgrove cv: load a CSV file, create a model as gxgrove run does, and
// cross-validate its pruning: the fold-wise assessment of its prune value,
// or the search of the prune value over a grid of candidates (or, for
// pruning by error, over the critical values of the tree's subtree
// sequence). Prints the rows a user reads (per fold or per candidate: the
// leaves and the errors), aligned, and the value judged or chosen; gxgrove
// run --folds --out writes the rows as tables.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/results.h"
#include "app/run_settings.h"
#include "app/session.h"
#include "app/statistic_text.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/sinks.h"

namespace app {
namespace {

const std::string& cv_usage() {
  static const std::string usage =
      "usage: gxgrove cv FILE --target NAME [--inputs NAME[,NAME...] | --exclude NAME[,...]]\n"
      "                   [settings]\n"
      "\n"
      "Loads a CSV file as describe does (describe --help; without --inputs every\n"
      "column but the target is an input), prepares the inputs and creates a model\n"
      "of one tree with the settings of gxgrove run (run --help; not --out,\n"
      "--tables, --code, --score or more than one criterion), then cross-validates\n"
      "its pruning. Without --search the model's prune value is judged: prints a\n"
      "row per fold (the leaves of the fold's tree, its average squared error\n"
      "and, for a class target, its misclassification rate on the fold's own\n"
      "rows) and their means. With it every candidate value is judged and the one\n"
      "of the smallest mean average squared error is chosen (the earlier on a\n"
      "tie): prints a row per candidate (its means over the folds, the chosen one\n"
      "marked), then with --assess the rows per fold of the chosen value. Then\n"
      "the value judged or chosen. gxgrove run --folds does the same, and with\n"
      "--out writes the rows, with their spread over the folds (least, greatest,\n"
      "standard error), as tables (17-cv-best-steps, 18-cv-results,\n"
      "19-cv-summary).\n"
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

// A cross-validation table of the model; false with a line on stderr.
bool read_table(EngineMethods* methods, std::int32_t model_id, std::int32_t table_id,
                host::RecordingTableWriter& writer) {
  ResultTableInfo info{};
  const GxStatus status =
      methods->output_result_table(methods, model_id, table_id, writer.sink(), nullptr, &info);
  if (status != GX_OK || writer.tables().empty()) {
    std::fprintf(stderr, "gxgrove cv: the rows could not be read: %s\n",
                 failed_status_text(methods, status, "reading the rows").c_str());
    return false;
  }
  return true;
}

// A cell of a table's row by column name, as the terminal shows it ("."
// where the table has no such column).
std::string cell(const host::RecordedTable& t, std::size_t row, const std::u16string& name) {
  const std::int32_t column = t.column(name);
  return column < 0 ? "." : statistic_text(t.number(row, column));
}

// The mean over the folds of their trees' leaves, from a row's per-fold
// columns (the table's own leaf column is the floor of their median).
std::string mean_leaves(const host::RecordedTable& t, std::size_t row, std::int32_t folds) {
  double sum = 0.0;
  std::int32_t n = 0;
  for (std::int32_t k = 1; k <= folds; ++k) {
    const std::int32_t column = t.column(u"NumLeaves" + host::widen(std::to_string(k)));
    if (column < 0) continue;
    const double v = t.number(row, column);
    if ((std::bit_cast<std::uint64_t>(v) >> 48) == 0xffffu) continue;  // missing
    sum += v;
    ++n;
  }
  return n == 0 ? "." : statistic_text(sum / n);
}

// The error columns a user reads: the average squared error, and for a
// class target the misclassification rate.
std::vector<const char*> error_titles(bool interval) {
  if (interval) return {"ASE"};
  return {"ASE", "MiscRate"};
}

// The assessment of one prune value (its summary row): per fold the leaves
// of the fold's tree and its errors on the fold's own rows, then their
// means.
void print_folds(const host::RecordedTable& t, std::int32_t folds, bool interval) {
  std::printf("%-6s %14s", "Fold", "Leaves");
  for (const char* title : error_titles(interval)) std::printf(" %14s", title);
  std::printf("\n");
  if (t.rows.empty()) return;
  for (std::int32_t k = 1; k <= folds; ++k) {
    const std::u16string n = host::widen(std::to_string(k));
    std::printf("%-6d %14s %14s", k, cell(t, 0, u"NumLeaves" + n).c_str(), cell(t, 0, u"AvgSqErr" + n).c_str());
    if (!interval) std::printf(" %14s", cell(t, 0, u"MiscRate" + n).c_str());
    std::printf("\n");
  }
  std::printf("%-6s %14s %14s", "mean", mean_leaves(t, 0, folds).c_str(), cell(t, 0, u"ASEAverage").c_str());
  if (!interval) std::printf(" %14s", cell(t, 0, u"MiscAverage").c_str());
  std::printf("\n");
}

// A search: per candidate its prune value, the mean leaves and errors over
// the folds, the chosen one marked.
void print_candidates(const host::RecordedTable& t, std::int32_t folds, bool interval) {
  std::printf("%-6s %14s %14s", "Step", "PruneValue", "Leaves");
  for (const char* title : error_titles(interval)) std::printf(" %14s", title);
  std::printf("\n");
  const std::int32_t selected = t.column(u"Selected");
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    std::printf("%-6s %14s %14s %14s", cell(t, r, u"Step").c_str(), cell(t, r, u"PruningParameter").c_str(),
                mean_leaves(t, r, folds).c_str(), cell(t, r, u"ASEAverage").c_str());
    if (!interval) std::printf(" %14s", cell(t, r, u"MiscAverage").c_str());
    std::printf("%s\n", selected >= 0 && t.number(r, selected) == 1.0 ? "  chosen" : "");
  }
}

int cross_validate(EngineMethods* methods, const InstanceFacts& facts, Settings& s) {
  const std::vector<gx::VariableNode>& nodes = facts.nodes;
  const bool interval = nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  settle_defaults(s, interval, judged_on_validation(s, facts.role_source));
  if (const std::string why = model_conflict(s, nodes); !why.empty()) return refuse("cv", why);
  if (const std::string why = event_conflict(s, nodes[0]); !why.empty()) return refuse("cv", why);
  const bool drawn = s.validation > 0.0 || s.test > 0.0;
  if (const std::string why = too_many_folds(facts.rows, s.cv.folds, drawn); !why.empty()) {
    return refuse("cv", why);
  }
  GxStatus status = methods->prepare_inputs(methods);
  const char* step = "prepare inputs";
  std::int32_t model_id = -1;
  ModelArrays arrays;
  gx::ModelParams params = model_params(s, nodes, arrays, interval, facts.target_range);
  params.role_source = facts.role_source;
  if (status == GX_OK) {
    step = "create model";
    status = methods->create_model(methods, &model_id, &params);
    if (status == GX_OK) {
      tell_target_note("cv", facts);
      tell_row_notes("cv", facts.rows, s.min_branch_weight, drawn);
    }
  }
  double chosen = s.prune_value;
  if (status == GX_OK) {
    step = "cross-validation";
    status = cross_validate_model(methods, model_id, s, chosen);
  }
  if (status == GX_OUT_OF_MEMORY) host::note_out_of_memory(memory_needs(step, facts));
  if (status != GX_OK) return engine_failed("cv", step, methods, status, &nodes[0]);
  if (!interval) print_event_level(methods, model_id);
  const bool search = cv_searches(s);
  bool printed = true;
  if (search) {
    host::RecordingTableWriter steps;
    printed = read_table(methods, model_id, TABLE_CV_RESULTS, steps);
    if (printed) print_candidates(steps.last(), s.cv.folds, interval);
  }
  if (printed && (!search || s.cv.assess)) {
    host::RecordingTableWriter summary;
    printed = read_table(methods, model_id, TABLE_CV_SUMMARY, summary);
    if (printed) {
      if (search) std::printf("\nthe chosen value on each fold:\n");
      print_folds(summary.last(), s.cv.folds, interval);
    }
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
