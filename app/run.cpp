// gxgrove run: load a CSV file, make a local engine instance over it, prepare
// the inputs, create a model, grow (and, when asked, prune) its trees through
// the method table, and print a short account of the trees (the growth
// history's last rows, or the summary rows of the pruned trees) and the
// IF/THEN/ELSE outline of the model's chosen tree; with --out, also write
// every result as files (app/results.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/code_text.h"
#include "app/phase_times.h"
#include "app/results.h"
#include "app/run_settings.h"
#include "app/session.h"
#include "host/result_files.h"
#include "host/table_writer.h"
#include "platform/model_params.h"
#include "platform/sinks.h"

namespace app {
namespace {

constexpr const char* kRunUsage =
    "usage: gxgrove run FILE --target NAME [--inputs NAME[,NAME...]] [settings]\n"
    "\n"
    "Loads a CSV file as describe does (describe --help; without --inputs every\n"
    "column but the target is an input), prepares the inputs,\n"
    "creates a model and grows its trees on the workers: one tree per criterion.\n"
    "Without --prune the trees are not pruned: prints per tree its leaves and\n"
    "the training statistics of the growth history's last row. With --prune\n"
    "every tree is pruned to its final subtree: prints per tree the final\n"
    "subtree's leaves and training statistics. Then the IF/THEN/ELSE outline of\n"
    "the model's chosen tree (by --choose; the first tree without it) and the\n"
    "engine's messages.\n"
    "\n"
    "settings (default in brackets):\n"
    "  --class NAME[,...]        read these columns as class variables\n"
    "  --interval NAME[,...]     read these columns as interval variables\n"
    "  --freq NAME               the frequency variable: a numeric column whose\n"
    "                            value counts each row that many times; a row whose\n"
    "                            value is missing or not above 0 is not used [none]\n"
    "  --workers N               worker threads, 0 for the processor count [0]\n"
    "  --grid N                  work on a grid of N ranks on this machine, started\n"
    "                            with mpirun (--workers: the workers of each rank)\n"
    "  --criterion NAME[,...]    entropy, gini, igr, sir, fastchaid, chisquare, chaid\n"
    "                            (class target); chaid, variance, ftest (interval\n"
    "                            target) [entropy, or variance for an interval target]\n"
    "  --max-branches N          children of a split, 2 to 50 [2]\n"
    "  --max-depth N             greatest depth of a leaf, 1 to 150 [6; none when\n"
    "                            --leaves is given]\n"
    "  --leaves N                most leaves of a tree, 2 or more; 0 for no limit\n"
    "                            [0]; not together with --max-depth\n"
    "  --min-branch-weight W     least training weight of a child, 0 or more [1]\n"
    "  --bins N                  bins of an interval input, 2 to 65536 [10]\n"
    "  --significance P          significance level of the p-value criteria,\n"
    "                            above 0 and at most 1 [0.2]\n"
    "  --seed N                  seed of the random choices [7]\n"
    "  --surrogates N            most surrogate rules of a split: rules on other\n"
    "                            inputs that route a row whose split value is\n"
    "                            missing; at most the inputs less one are kept [0]\n"
    "  --reduce-mode MODE        with --grid, how the ranks' node tables meet at the\n"
    "                            root: whole (0) always whole, whole-below-6000 (1)\n"
    "                            or whole-below-20000 (2) whole below that many\n"
    "                            inputs, else by ranges of inputs dealt over the\n"
    "                            ranks, ranges (3) always by ranges [whole]\n"
    "  --prune METHOD            pessimistic, or by a metric: gini, entropy, lift,\n"
    "                            ase, misc, rss, error [none: not pruned]\n"
    "  --measure NAME            assessment measure of a metric method: none, gini,\n"
    "                            entropy, lift, ase, misc, leaves, rss, error, method\n"
    "                            [none]\n"
    "  --operator N              stop operator of the measure, 0 to 7 [0]\n"
    "  --prune-value V           the prune value: the confidence of pessimistic\n"
    "                            pruning (above 0, at most 1), else the stop test's\n"
    "                            value [0.25]\n"
    "  --choose STATISTIC        choose the model's tree among the trees by a\n"
    "                            statistic, the smallest (lift: the largest) over\n"
    "                            the test, else validation, else training rows:\n"
    "                            leaves, entropy, lift, ase, misc, gini, rss\n"
    "                            [none: the first tree]\n"
    "  --validation F            share of the rows drawn for validation, 0 or\n"
    "                            above 0 and below 0.9 [0]\n"
    "  --test F                  share of the rows drawn for testing, 0 or above 0\n"
    "                            and below 0.9 [0]\n"
    "  --role NAME               the rows' data roles from a numeric column: 0\n"
    "                            training, 1 validation, 2 test; a row of any other\n"
    "                            value, or none, is not used; not together with\n"
    "                            --validation or --test [none: every row trains]\n"
    "  --out DIR                 write every result into DIR, made when missing:\n"
    "                            the result tables (tables/NN-name.csv, each with\n"
    "                            its description tables/NN-name.json), the node\n"
    "                            rules (rules.txt), the outline (outline.txt), the\n"
    "                            scoring code (score.code) and the file's rows\n"
    "                            scored by the model (scored.csv); each file is\n"
    "                            replaced only when it is complete, and never where\n"
    "                            DIR holds something else by its name\n"
    "  --tables, --code, --score write only these results: the tables, the three\n"
    "                            code files, the scored rows [all of them]\n"
    "  --times                   after the work, tell on stderr each phase's wall\n"
    "                            time (csv, instance, prepare, create, grow, report,\n"
    "                            tables, code, scored, rest), the total and the\n"
    "                            peak memory\n"
    "cross-validation (a model of one tree; made before growth, so that the value\n"
    "a search chooses prunes the tree; a search's rows are the tables 17 and 18,\n"
    "an assessment's row table 19 with, for a class target, the fold trees'\n"
    "summed confusion matrix, table 27):\n";

// The result-table operation (code 9) of the method table.
using OutputResultTable = GxStatus (*)(EngineMethods*, std::int32_t, std::int32_t,
                                       const ResultSink*, const std::int32_t*, ResultTableInfo*);

// Per tree the last row of a sequence table: the growth history's (the
// trees as grown) or the summary table's (the final subtrees).
bool print_trees(EngineMethods* methods, std::int32_t model_id, bool pruned) {
  host::RecordingTableWriter writer;
  const auto output = reinterpret_cast<OutputResultTable>(methods->output_result_table);
  ResultTableInfo info{};
  const GxStatus status = output(methods, model_id, pruned ? TABLE_SEQUENCE_SUMMARY : TABLE_SEQUENCE,
                                 writer.sink(), nullptr, &info);
  if (status != GX_OK || writer.tables().empty()) {
    std::fprintf(stderr, "gxgrove run: the %s could not be read: %s\n",
                 pruned ? "summary of the pruned trees" : "growth history", status_text(status).c_str());
    return false;
  }
  const host::RecordedTable& t = writer.last();
  const std::int32_t tree = t.column(u"TreeNum");
  const std::int32_t passes = t.column(u"Iteration");
  // Whether a statistic is shown: the tree number is the row's label, and
  // the final-subtree mark means nothing before pruning.
  const std::int32_t final_mark = t.column(u"FinalSubtree");
  auto shown = [&](std::size_t c) {
    const auto col = static_cast<std::int32_t>(c);
    return col != tree && col != final_mark && t.columns[c].type == gx::COLUMN_TYPE_DOUBLE;
  };
  // The last row of every tree (rows go pass by pass), by tree number.
  std::vector<std::pair<long long, std::size_t>> last;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    // The summary table has no tree number: one row per tree, in order.
    const long long fallback = pruned ? static_cast<long long>(r) + 1 : 1;
    const long long n = tree >= 0 ? static_cast<long long>(t.number(r, tree)) : fallback;
    auto at = std::find_if(last.begin(), last.end(), [n](const auto& e) { return e.first == n; });
    if (at == last.end()) {
      last.emplace_back(n, r);
    } else {
      at->second = r;
    }
  }
  std::printf(pruned ? "trees pruned (final subtrees): %zu\n" : "trees grown (not pruned): %zu\n",
              last.size());
  std::printf("%-6s", "Tree");
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    if (!shown(c)) continue;
    std::printf(" %14s", host::narrow(t.columns[c].name).c_str());
  }
  std::printf("\n");
  for (const auto& [n, row] : last) {
    std::printf("%-6lld", n);
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      if (!shown(c)) continue;
      const auto col = static_cast<std::int32_t>(c);
      const double v = t.number(row, col);
      std::printf(" %14s", col == passes ? std::to_string(static_cast<long long>(v)).c_str()
                                         : host::format_double(v, 8).c_str());
    }
    std::printf("\n");
  }
  return true;
}

// Which tree the model chose, as the result-table operation tells it for
// the chosen tree's selector: its number as the tree table shows it (from
// 1), the number of trees and the tree's split criterion. Empty when the
// operation fails.
std::string chosen_tree_title(EngineMethods* methods, std::int32_t model_id, bool pruned) {
  host::RecordingTableWriter writer;
  const auto output = reinterpret_cast<OutputResultTable>(methods->output_result_table);
  ResultTableInfo info{};
  const std::int32_t chosen = TREE_SELECT_CHOSEN;
  const GxStatus status = output(methods, model_id, pruned ? TABLE_SEQUENCE_SUMMARY : TABLE_SEQUENCE,
                                 writer.sink(), &chosen, &info);
  if (status != GX_OK) {
    std::fprintf(stderr, "gxgrove run: the model's chosen tree could not be read: %s\n",
                 status_text(status).c_str());
    return {};
  }
  std::string criterion(criterion_name(info.chosen_criterion));
  if (criterion.empty()) criterion = "criterion " + std::to_string(info.chosen_criterion);
  return "outline of tree " + std::to_string(info.chosen_tree + 1) + " of " +
         std::to_string(info.tree_count) + " (" + criterion + "), the model's chosen tree";
}

// The outline of the model's chosen tree on the terminal.
bool print_outline(EngineMethods* methods, std::int32_t model_id, const Settings& s) {
  const std::string title = chosen_tree_title(methods, model_id, s.prune != 0);
  if (title.empty()) return false;
  host::CodeText outline(host::CodeLineRules::Rules);
  GxStatus status = generate_text(methods, model_id, CODE_IF_THEN_ELSE, outline);
  if (status != GX_OK) {
    std::fprintf(stderr, "gxgrove run: the outline could not be made: %s\n",
                 status_text(status).c_str());
    return false;
  }
  const std::string outline_text = outline.utf8();
  std::printf("\n%s\n%s", title.c_str(), outline_text.c_str());
  return true;
}

int grow(EngineMethods* methods, const InstanceFacts& facts, const Settings& s) {
  const std::vector<gx::VariableNode>& nodes = facts.nodes;
  const bool interval = nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  using Prepare = GxStatus (*)(EngineMethods*);
  using Create = GxStatus (*)(EngineMethods*, std::int32_t*, const gx::ModelParams*);
  using Grow = GxStatus (*)(EngineMethods*, std::int32_t);
  PhaseTimes& times = phase_times();
  GxStatus status = reinterpret_cast<Prepare>(methods->prepare_inputs)(methods);
  times.mark("prepare");
  const char* step = "prepare inputs";
  std::int32_t model_id = -1;
  std::vector<std::int32_t> inputs;
  gx::ModelParams params = model_params(s, nodes, inputs, interval);
  params.role_source = facts.role_source;
  if (status == GX_OK) {
    step = "create model";
    status = reinterpret_cast<Create>(methods->create_model)(methods, &model_id, &params);
    times.mark("create");
  }
  // Cross-validation comes first, so that the value a search chooses
  // prunes the model's tree.
  double cv_value = s.prune_value;
  if (status == GX_OK && s.cv.folds > 0) {
    step = "cross-validation";
    status = cross_validate_model(methods, model_id, s, cv_value);
    times.mark("cv");
  }
  if (status == GX_OK) {
    step = s.prune != 0 ? "grow and prune" : "grow";
    status = reinterpret_cast<Grow>(methods->grow_and_prune)(methods, model_id);
    times.mark(s.prune != 0 ? "grow and prune" : "grow");
  }
  if (status != GX_OK) {
    std::fprintf(stderr, "gxgrove run: %s failed: %s\n", step, status_text(status).c_str());
    print_messages(methods);
    return 1;
  }
  if (s.cv.folds > 0) {
    std::printf("cross-validation on %d folds: %s prune value %s\n\n", s.cv.folds,
                cv_searches(s) ? "chosen" : "judged", host::format_double(cv_value, 17).c_str());
  }
  ResultChoice results;
  results.dir = s.out_dir;
  results.cv_steps = s.cv.folds > 0 && cv_searches(s);
  results.cv_summary = s.cv.folds > 0 && (!cv_searches(s) || s.cv.assess);
  if (s.only_tables || s.only_code || s.only_score) {
    results.tables = s.only_tables;
    results.code = s.only_code;
    results.score = s.only_score;
  }
  bool done = print_trees(methods, model_id, s.prune != 0) && print_outline(methods, model_id, s);
  times.mark("report");
  done = done && write_results(methods, model_id, nodes, results);
  print_messages(methods);
  return done ? 0 : 1;
}

}  // namespace

int run_run(int argc, char** argv) {
  Settings settings;
  InstanceCommand command;
  command.name = "run";
  static const std::string usage = kRunUsage + cross_validation_usage("none");
  command.usage = usage.c_str();
  command.interval_target = true;
  command.all_inputs_by_default = true;
  // Without a pruning method the instance keeps the trees as grown.
  command.instance_options = [&settings]() -> std::uint64_t { return settings.prune == 0 ? 4 : 0; };
  // Only the scored rows read the file's rows a second time.
  command.rows_read_once = [&settings] {
    const bool picked = settings.only_tables || settings.only_code || settings.only_score;
    return settings.out_dir.empty() || (picked && !settings.only_score);
  };
  command.option = [&settings](const std::string& arg, const std::function<bool(std::string&)>& value,
                               std::string& error) { return take_setting(settings, arg, value, error); };
  command.takes_role = true;
  command.conflict = [&settings](const InstanceRequest& request) { return settings_conflict(settings, request); };
  command.act = [&settings](EngineMethods* methods, const InstanceFacts& facts) {
    return grow(methods, facts, settings);
  };
  return run_instance_command(argc, argv, command);
}

}  // namespace app
