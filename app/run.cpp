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
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/code_names.h"
#include "app/code_text.h"
#include "app/grid_launch.h"
#include "app/names.h"
#include "app/phase_times.h"
#include "app/results.h"
#include "app/run_settings.h"
#include "app/session.h"
#include "app/statistic_text.h"
#include "host/data_service.h"
#include "host/result_files.h"
#include "host/table_writer.h"
#include "platform/model_params.h"
#include "platform/sinks.h"

namespace app {
namespace {

constexpr const char* kRunUsage =
    "usage: gxgrove run FILE --target NAME [--inputs NAME[,NAME...] | --exclude NAME[,...]]\n"
    "                   [settings]\n"
    "\n"
    "Loads a CSV file as describe does (describe --help; without --inputs every\n"
    "column but the target is an input), prepares the inputs, creates a model and\n"
    "grows its trees on the workers: one tree per criterion. Without --prune (and\n"
    "--folds) the trees stay as grown; with it every tree is pruned to its final\n"
    "subtree, and a line per tree says how many leaves the pruning removed.\n"
    "Prints per tree its leaves and statistics on the training rows, then on the\n"
    "validation and test rows when the model has them (after --folds without\n"
    "--search, or with --assess: the cross-validation's estimate, row cv); then\n"
    "the IF/THEN/ELSE outline of the model's chosen tree (by --choose; the first\n"
    "tree without it; whole up to 60 lines, else its first 40 lines and where\n"
    "the whole one is, and lines cut at 240 bytes) and the engine's messages.\n"
    "\n"
    "A name in a list may have blanks around it; names ignore case (a column\n"
    "spelled exactly as given comes first). A name that holds a comma, a quote\n"
    "or blanks at its ends is given in double quotes, as CSV quotes a field, a\n"
    "quote in it doubled: --inputs '\"visits, last yr\",age' (--target, --freq and\n"
    "--role, which take one name, take it so or as it is). The outline and the\n"
    "rules show such a name, and a level that is no plain word, between single\n"
    "quotes, a quote in it doubled and a line break written \\n:\n"
    "IF 'lwt < 120' < 114 THEN.\n"
    "A value may be joined to its option (--max-depth=3); named values ignore\n"
    "case (--criterion Gini).\n"
    "\n"
    "The target: a column of numbers grows a regression tree (a note says when it\n"
    "holds two values alone, such as 0 and 1: --class NAME grows a class tree),\n"
    "a column of texts, or one named by --class, a class tree of 2 to 512\n"
    "levels. A target without values, of one level or of more levels, or a\n"
    "column of numbers read as text for a few cells (without --class), is\n"
    "refused before the engine is made.\n"
    "\n"
    "settings (default in brackets):\n"
    "  --class NAME[,...]        read these columns as class variables\n"
    "  --interval NAME[,...]     read these columns as interval variables\n"
    "  --freq NAME               the frequency variable: a numeric column whose\n"
    "                            value counts each row that many times; a row whose\n"
    "                            value is missing or not above 0 is not used [none].\n"
    "                            Weights may be fractions in any unit: each from\n"
    "                            1e-150 up, adding up to at most 1e150 and to at\n"
    "                            most 2^52 times the smallest (else the run is\n"
    "                            refused); the tree and its statistics are the same\n"
    "                            whatever their unit, but --min-branch-weight and\n"
    "                            --min-level-count are weights, and the p-value\n"
    "                            criteria and --prune pessimistic count a weight of\n"
    "                            1 as a row\n"
    "  --workers N               worker threads, 0 for the processors the program\n"
    "                            may run on, at most 1024 [0]\n"
    "  --grid N                  work on a grid of N ranks on this machine, started\n"
    "                            with mpirun (--workers: the workers of each rank)\n"
    "growth:\n"
    "  --criterion NAME[,...]    entropy, gini, igr, sir, fastchaid, chisquare, chaid\n"
    "                            (class target); chaid, variance, ftest (interval\n"
    "                            target) [entropy, or variance for an interval target]\n"
    "                            An interval target's node is split only when the\n"
    "                            variance of its rows is at least 1e-10 times the\n"
    "                            square of the target's range in the file (its\n"
    "                            largest less its smallest number): a threshold in\n"
    "                            the target's own unit, so that the tree is the same\n"
    "                            whatever the unit within the sizes taken: values up\n"
    "                            to 1e150 in size (w |y| adding up to at most 1e150,\n"
    "                            w y y to at most 1e300, w the weight) and a largest\n"
    "                            size from 1e-135 up (with weights: the lightest\n"
    "                            times it at least 1e-150, times its square at least\n"
    "                            1e-270); outside them the run is refused\n"
    "  --max-branches N          children of a split, 2 to 50 [2]\n"
    "  --max-depth N             greatest depth of a leaf, 1 to 150 [6; none when\n"
    "                            --leaves is given]\n"
    "  --leaves N                most leaves of a tree, 2 or more; 0 for no limit\n"
    "                            [0]; not together with --max-depth\n"
    "  --min-branch-weight W     least training weight of a child, 0 or more [1]\n"
    "  --bins N                  bins of an interval input (equal widths from its\n"
    "                            least to its largest value), 2 to 65536 [64]\n"
    "  --significance P          significance level of the p-value criteria,\n"
    "                            above 0 and at most 1 [0.2]\n"
    "  --bonferroni              make the p-values of chisquare, fastchaid, chaid and\n"
    "                            ftest pay for the many ways an input's levels can be\n"
    "                            grouped (Bonferroni adjustment), so that inputs of\n"
    "                            many levels do not win splits by chance alone [off]\n"
    "  --missing POLICY          where rows whose split value is missing go: aside\n"
    "                            (0) judged without them, then with the largest\n"
    "                            branch; own (1) a branch of their own; largest (2)\n"
    "                            the largest branch, judged with them; best (3) the\n"
    "                            branch that makes the split best by --missing-measure;\n"
    "                            nearest (4) the branch whose target values are most\n"
    "                            like theirs (chi-square) [aside]\n"
    "  --missing-measure NAME    with --missing best: ase, rss, entropy, gini, misc\n"
    "                            (the last three for a class target) [ase]\n"
    "  --min-level-count W       a level of a class input that weighs less than W at\n"
    "                            a node goes with the missing values there instead of\n"
    "                            taking part in the split (not for --ordinal inputs)\n"
    "                            [0: every level takes part]\n"
    "  --event LEVEL             the event level of a class target of two levels,\n"
    "                            whose rows ROC, sensitivity and --prune lift count\n"
    "                            as events (its text as the outline shows it: yes,\n"
    "                            1); the run prints it [the first level in sorted\n"
    "                            order: no of no/yes, 0 of 0/1]\n"
    "  --ordinal NAME[,...]      class inputs whose levels are ordered by their\n"
    "                            text, byte by byte (10 comes before 9; a column of\n"
    "                            numbers read as text is ordered so): a branch takes\n"
    "                            neighbouring levels only [none]\n"
    "  --split-once              split on an input at most once on a path from the\n"
    "                            root [no: as often as it helps]\n"
    "  --search-method NAME      how the levels of a class input are grouped into\n"
    "                            branches: exhaustive (every grouping), merging\n"
    "                            (join the most alike levels step by step), ordered\n"
    "                            (neighbours in the levels' order or by event rate),\n"
    "                            automatic (exhaustive while affordable, then\n"
    "                            merging, then ordered) [automatic]\n"
    "  --exhaustive-limit N      with automatic: the largest cost (groupings times\n"
    "                            target levels) an exhaustive search may take [5000]\n"
    "  --merge-limit N           with automatic: the largest cost a merging search,\n"
    "                            or an exhaustive search of ordered levels, may\n"
    "                            take [5000]\n"
    "  --seed N                  seed of the random choices [7]\n"
    "  --surrogates N            most surrogate rules of a split: rules on other\n"
    "                            inputs that route a row whose split value is\n"
    "                            missing; at most the inputs less one are kept [0]\n"
    "  --reduce-mode MODE        with --grid, how the ranks' node tables meet at the\n"
    "                            root: whole (0) always whole, whole-below-6000 (1)\n"
    "                            or whole-below-20000 (2) whole below that many\n"
    "                            inputs, else by ranges of inputs dealt over the\n"
    "                            ranks, ranges (3) always by ranges [whole]\n"
    "pruning and the chosen tree:\n"
    "  --prune METHOD            pessimistic (class target; judged on the validation\n"
    "                            rows when the model has them, else on the training\n"
    "                            rows), or by a metric: gini,\n"
    "                            entropy, lift, misc (class target), ase, rss, error\n"
    "                            [none: not pruned; with --folds pessimistic for a\n"
    "                            class target, error for an interval target]. A\n"
    "                            metric pruning collapses the twigs cheapest first,\n"
    "                            down to the root, and keeps one subtree of that\n"
    "                            sequence: rss and error the subtree of the least\n"
    "                            measure, to which a penalty per leaf is added\n"
    "                            without validation rows (rss: V times the grown\n"
    "                            tree's RSS per leaf; error: V); lift the subtree\n"
    "                            of the greatest lift at the lift depth (ties: the\n"
    "                            smaller); ase and misc judged on validation rows\n"
    "                            the subtree of the least validation measure (the\n"
    "                            twigs in the order of rss, which for ase is its\n"
    "                            own) unless --measure, --operator, --prune-value\n"
    "                            or --folds is given; otherwise, and for gini and\n"
    "                            entropy (whose measures on validation rows only\n"
    "                            fall as leaves are added), the stop test of\n"
    "                            --operator\n"
    "  --measure NAME            the measure that judges the subtrees of a metric\n"
    "                            method: none (keep the trees as grown), gini,\n"
    "                            entropy, lift, misc (class target), ase, rss, error\n"
    "                            (with --prune error), leaves or method (the leaf\n"
    "                            count). rss and error with a method other than rss\n"
    "                            or error keep the trees as grown (their stop test\n"
    "                            always holds) [the method's own: ase with --prune\n"
    "                            ase, ...]\n"
    "  --operator N              the stop test of a metric pruning, 0 to 7. The\n"
    "                            twigs are collapsed cheapest first; the final\n"
    "                            subtree is the tree before the first collapse whose\n"
    "                            cost C (by the measure, per leaf it removes)\n"
    "                            passes the test against V (the prune value) times S\n"
    "                            (the grown tree's average gain per leaf over its\n"
    "                            root, 0 when it does no better than its root):\n"
    "                            1 and 5 C >= V*S, 2 C < V*S, 3 C <= V*S, 4 C > V*S,\n"
    "                            0 and 6 always (the trees stay as grown). With\n"
    "                            --measure leaves it is the first subtree whose leaf\n"
    "                            count L passes: 2 L < V, 4 L > V, 5 L >= V, the\n"
    "                            others L <= V; 7 (with --measure leaves alone)\n"
    "                            keeps the trees as grown. --prune rss and error,\n"
    "                            and the measure lift, keep their subtree whatever\n"
    "                            the operator\n"
    "                            [1: the pruning goes on while a collapse costs\n"
    "                            less than V times the average gain per leaf]\n"
    "  --prune-value V           the prune value: the confidence of pessimistic\n"
    "                            pruning (above 0, at most 1), else the stop test's\n"
    "                            value V, and the penalty's of rss and error [0.25]\n"
    "  --choose STATISTIC        choose the model's tree among the trees by a\n"
    "                            statistic, the smallest (lift: the largest) over\n"
    "                            the test, else validation, else training rows:\n"
    "                            leaves, ase, rss, and for a class target entropy,\n"
    "                            lift, misc, gini [none: the first tree]\n"
    "  --validation F            share of the rows drawn for validation, 0 or\n"
    "                            above 0 and below 0.9 [0]; which rows, see --test\n"
    "  --test F                  share of the rows drawn for testing, 0 or above 0\n"
    "                            and below 0.9 [0]. A row's role follows from\n"
    "                            --seed and its place in the file alone: the same\n"
    "                            rows at any --workers and --grid, on any machine\n"
    "  --role NAME               the rows' data roles from a numeric column: 0\n"
    "                            training, 1 validation, 2 test; a row of any other\n"
    "                            value, or none, is not used; not together with\n"
    "                            --validation or --test [none: every row trains]\n"
    "results:\n"
    "  --out DIR                 write the results into DIR, made when missing:\n"
    "                            the result tables (tables/NN-name.csv, each with\n"
    "                            its description tables/NN-name.json), the node\n"
    "                            rules (rules.txt), the outline (outline.txt), the\n"
    "                            scoring code (score.code, for gxgrove score) and\n"
    "                            the file's rows scored by the model (scored.csv),\n"
    "                            and last manifest.txt (each file's size and\n"
    "                            checksum). DIR then holds this run's files alone:\n"
    "                            those of these names that the earlier run wrote\n"
    "                            (its manifest.txt lists them) and this run does\n"
    "                            not write are removed; other files stay. A file\n"
    "                            of these names that no manifest.txt of gxgrove's\n"
    "                            lists, a manifest.txt of another program, or the\n"
    "                            input file among them is refused before any\n"
    "                            work, and left alone. The new files are\n"
    "                            written whole beside the earlier ones, then take\n"
    "                            their place at once: a run that does not finish\n"
    "                            leaves the earlier ones as they were. One run at a\n"
    "                            time writes into DIR (another is refused), and\n"
    "                            never where DIR holds something else by a name\n"
    "  --tables, --code, --score write only these results: the tables, the three\n"
    "                            code files, the scored rows [all of them]\n"
    "  --data-dump               also write table 24, a copy of every row the model\n"
    "                            used (as large as the file itself) [not written]\n"
    "  --times                   after the work, tell on stderr each phase's wall\n"
    "                            time (csv, grid start, grid read, instance,\n"
    "                            prepare, create, grow, report, tables, code,\n"
    "                            scored, commit, rest), the total and the peak\n"
    "                            memory\n"
    "cross-validation (a model of one tree; made before growth, so that the value\n"
    "a search chooses prunes the tree; a search's rows are the tables 17 and 18,\n"
    "an assessment's row table 19 with, for a class target, the fold trees'\n"
    "summed confusion matrix, table 27):\n";

// A table of the model for one tree selector, with what the operation
// tells of the model; false with a line on stderr naming `what` when it
// fails.
bool read_tree_table(EngineMethods* methods, std::int32_t model_id, std::int32_t table_id,
                     std::int32_t selector, const char* what, host::RecordingTableWriter& writer,
                     ResultTableInfo& info) {
  const OutputResultTableOp output = methods->output_result_table;
  const GxStatus status = output(methods, model_id, table_id, writer.sink(), &selector, &info);
  if (status != GX_OK || writer.tables().empty()) {
    std::fprintf(stderr, "gxgrove run: %s could not be read: %s\n", what,
                 failed_status_text(methods, status, std::string("reading ") + what).c_str());
    return false;
  }
  return true;
}

// The summary table (8) of the model for one tree selector.
bool read_summary(EngineMethods* methods, std::int32_t model_id, std::int32_t selector,
                  host::RecordingTableWriter& writer, ResultTableInfo& info) {
  return read_tree_table(methods, model_id, TABLE_SEQUENCE_SUMMARY, selector,
                         "the summary of the trees", writer, info);
}

// The leaf count in a row of a tree's table; -1 when it has none (the last
// row of an empty table).
std::int64_t leaf_count(const host::RecordedTable& t, std::size_t row) {
  const std::int32_t column = t.column(u"NumLeaves");
  if (column < 0 || row >= t.rows.size()) return -1;
  return static_cast<std::int64_t>(t.number(row, column));
}

// Whether a number of a table is the missing value (its top 16 bits set).
bool is_missing_number(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xffffu; }

// How a pruned tree was judged: by which measure (its code; 0 none),
// on validation rows or training rows, and the prune value of its stop
// test.
struct PruningJudge {
  std::int32_t measure = 0;
  bool interval = false;
  bool validation = false;
  double prune_value = 0.0;
  bool least_measure = false;  // the subtree of the least measure, as settled
};

// The pruning sequence's column of the measure on the judging rows
// ("ValidASE"), with the measure's name; empty for a measure without one.
std::pair<std::u16string, const char*> measure_column(const PruningJudge& judge) {
  std::u16string column;
  const char* name = "";
  switch (judge.measure) {
    case 2: column = u"Gini", name = "Gini"; break;
    case 3: column = u"Entropy", name = "entropy"; break;
    case 4: column = u"Lift", name = "lift"; break;
    case 5: column = u"ASE", name = "ASE"; break;
    case 6: column = u"MiscRate", name = "misclassification"; break;
    case 8: column = u"RSS", name = "RSS"; break;
    case kPruneByError: column = judge.interval ? u"RSS" : u"MiscRate", name = "error"; break;
    default: return {};
  }
  return {judge.validation ? u"Valid" + column : column, name};
}

// What the pruning line adds about how the tree was judged, from its
// pruning sequence; empty when nothing needs telling.
// - The measure has no value on the judging rows (lift, where they hold
//   no rows of the event level): no subtree can be judged by it, and the
//   grown tree is kept.
// - The subtree of the least measure was asked on validation rows that the
//   model did not get.
// - The stop test's scale, the grown tree's average gain per leaf over its
//   root on the judging rows, is 0 when the grown tree does no better than
//   its root there (the reference slope, the scale times the prune value,
//   reads 0): the test then compares every collapse with 0. Not told when
//   the prune value is 0 itself.
std::string pruning_note(EngineMethods* methods, std::int32_t model_id, std::int32_t tree,
                         const PruningJudge& judge) {
  host::RecordingTableWriter writer;
  writer.keep_rows(host::RecordingTableWriter::Kept::First, 1);  // the first subtree's row is read
  ResultTableInfo info{};
  std::int32_t selector = tree;
  if (methods->output_result_table(methods, model_id, TABLE_SEQUENCE_VALID, writer.sink(), &selector,
                                   &info) != GX_OK ||
      writer.tables().empty() || writer.last().rows.empty()) {
    return {};
  }
  const host::RecordedTable& sequence = writer.last();
  const char* rows = judge.validation ? "validation" : "training";
  const auto [column, name] = measure_column(judge);
  const std::int32_t measured = column.empty() ? -1 : sequence.column(column);
  if (measured >= 0 && is_missing_number(sequence.number(0, measured))) {
    return std::string(" (") + name + " has no value on the " + rows + " rows" +
           (judge.measure == 4 ? ", which hold no rows of the event level" : "") +
           ": the grown tree is kept)";
  }
  if (judge.least_measure && !judge.validation) {
    // Asked for validation rows, the model has none (the rows drawn, or
    // those of the role column, have no target): pruning by RSS then adds
    // its penalty per leaf on the training rows.
    return std::string(" (no validation rows: the subtree of the least ") + name +
           " on the training rows with a penalty per leaf)";
  }
  const std::int32_t slope = sequence.column(u"RefSlope");
  if (slope < 0 || judge.prune_value == 0.0 || sequence.number(0, slope) != 0.0) return {};
  return std::string(" (the grown tree does no better than its root on the ") + rows +
         " rows: its average gain per leaf is 0, and the stop test compares each collapse with 0)";
}

// What the pruning of a tree did: "pruned: 54 -> 25 leaves, 29 removed",
// from the last row of its growth history (the tree as grown) and its
// final subtree's leaves, and why the stop test met a scale of 0 where it
// did; empty when the tables cannot be read.
std::string pruned_line(EngineMethods* methods, std::int32_t model_id, std::int32_t tree,
                        std::int32_t trees, std::int64_t final_leaves, const PruningJudge& judge) {
  host::RecordingTableWriter writer;
  writer.keep_rows(host::RecordingTableWriter::Kept::Last, 1);  // the tree as grown, of a row per split
  ResultTableInfo info{};
  if (!read_tree_table(methods, model_id, TABLE_SEQUENCE, tree, "the growth history", writer, info)) {
    return {};
  }
  const host::RecordedTable& history = writer.last();
  const std::int64_t grown = leaf_count(history, history.rows.size() - 1);
  if (grown < 0 || final_leaves < 0) return {};
  std::string line = trees > 1 ? "pruned tree " + std::to_string(tree + 1) + ": " : "pruned: ";
  line += std::to_string(grown) + " -> " + std::to_string(final_leaves) + " leaves, ";
  line += grown == final_leaves ? "nothing removed" : std::to_string(grown - final_leaves) + " removed";
  return line + pruning_note(methods, model_id, tree, judge);
}

// The data sets of a tree's rows in the summary table, in their order:
// training, then validation and test when the model has them, then after a
// cross-validation that judged the prune value the cross-validation's own
// estimate.
std::vector<const char*> summary_data_sets(const ResultTableInfo& info, bool cv_summary) {
  std::vector<const char*> sets{"training"};
  if (info.has_validation != 0) sets.push_back("validation");
  if (info.has_test != 0) sets.push_back("test");
  if (cv_summary) sets.push_back("cv");
  return sets;
}

// Per tree the statistics of its final form (as grown, or its final
// subtree): its training row, then a row per further data set; a pruned
// tree's line says how many leaves its pruning removed, and why where its
// stop test met a scale of 0 or its measure had no value (`judge`, whose
// data role the model tells). `info` gets what the operation tells of the
// model's chosen tree.
bool print_trees(EngineMethods* methods, std::int32_t model_id, bool pruned, bool cv_summary,
                 PruningJudge judge, ResultTableInfo& info) {
  auto chosen = std::make_unique<host::RecordingTableWriter>();
  if (!read_summary(methods, model_id, TREE_SELECT_CHOSEN, *chosen, info)) return false;
  const std::int32_t trees = std::max(info.tree_count, 1);
  std::vector<std::unique_ptr<host::RecordingTableWriter>> summaries;
  for (std::int32_t tree = 0; tree < trees; ++tree) {
    // The chosen tree's summary is the one read already (each read walks
    // the tree's leaves).
    if (tree == info.chosen_tree && chosen != nullptr) {
      summaries.push_back(std::move(chosen));
      continue;
    }
    summaries.push_back(std::make_unique<host::RecordingTableWriter>());
    ResultTableInfo answer{};
    if (!read_summary(methods, model_id, tree, *summaries.back(), answer)) return false;
  }
  std::printf(pruned ? "trees pruned (final subtrees): %d\n" : "trees grown (not pruned): %d\n",
              trees);
  judge.validation = info.has_validation != 0;
  for (std::int32_t tree = 0; pruned && tree < trees; ++tree) {
    // The summary's first row is the final subtree's training row.
    const std::int64_t final_leaves = leaf_count(summaries[static_cast<std::size_t>(tree)]->last(), 0);
    const std::string line = pruned_line(methods, model_id, tree, trees, final_leaves, judge);
    if (line.empty()) return false;
    std::printf("%s\n", line.c_str());
  }
  const std::vector<const char*> sets = summary_data_sets(info, cv_summary);
  for (std::int32_t tree = 0; tree < trees; ++tree) {
    const host::RecordedTable& t = summaries[static_cast<std::size_t>(tree)]->last();
    std::vector<std::int32_t> shown;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      if (t.columns[c].type == gx::COLUMN_TYPE_DOUBLE) shown.push_back(static_cast<std::int32_t>(c));
    }
    if (tree == 0) {
      std::printf("%-6s %-11s", "Tree", "Data");
      for (const std::int32_t c : shown) std::printf(" %14s", host::narrow(t.columns[static_cast<std::size_t>(c)].name).c_str());
      std::printf("\n");
    }
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      std::printf("%-6d %-11s", tree + 1, r < sets.size() ? sets[r] : "?");
      for (const std::int32_t c : shown) std::printf(" %14s", statistic_text(t.number(r, c)).c_str());
      std::printf("\n");
    }
  }
  return true;
}

// Which tree the model chose, as the result-table operation tells it for
// the chosen tree's selector (`info`): its number as the tree table shows
// it (from 1), the number of trees and the tree's split criterion.
std::string chosen_tree_title(const ResultTableInfo& info) {
  std::string criterion(criterion_name(info.chosen_criterion));
  if (criterion.empty()) criterion = "criterion " + std::to_string(info.chosen_criterion);
  return "outline of tree " + std::to_string(info.chosen_tree + 1) + " of " +
         std::to_string(info.tree_count) + " (" + criterion + "), the model's chosen tree";
}

// The outline on the terminal: whole while it is short, else its first
// lines (a line of many levels cut short) and where the whole one is.
constexpr std::size_t kOutlineLines = 60;     // lines of an outline shown whole
constexpr std::size_t kOutlineShown = 40;     // lines shown of a longer one
constexpr std::size_t kOutlineWidth = 240;    // bytes shown of a line

// Where the whole outline is (or which options write it), for the line
// that ends an outline shown in part.
std::string whole_outline_place(const Settings& s) {
  const bool picked = s.only_tables || s.only_code || s.only_score;
  if (s.out_dir.empty()) return "--out DIR writes it whole (DIR/outline.txt)";
  if (picked && !s.only_code) return "--out with --code writes it whole (outline.txt)";
  return "the whole one is in " + s.out_dir + "/outline.txt";
}

// `head` holds the outline's first lines (at least kOutlineLines of them,
// or all), `total` how many lines the whole outline has.
std::string terminal_outline(std::string_view head, std::size_t total, const Settings& s) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head.size() && lines.size() < total;) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    lines.push_back(head.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t shown = std::min(total > kOutlineLines ? kOutlineShown : total, lines.size());
  std::string out;
  bool cut = false;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string_view line = lines[i];
    if (line.size() > kOutlineWidth) {
      // Cut on a character's first byte, not inside a UTF-8 sequence.
      std::size_t at = kOutlineWidth;
      while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0u) == 0x80u) --at;
      line = line.substr(0, at);
      cut = true;
    }
    out.append(line).append(line.size() < lines[i].size() ? " ...\n" : "\n");
  }
  if (shown == total && !cut) return out;
  std::string told = "... (";
  if (shown < total) {
    told += std::to_string(shown) + " of " + std::to_string(total) + " lines shown";
    if (cut) told += ", ";
  }
  if (cut) told += "long lines cut at " + std::to_string(kOutlineWidth) + " bytes";
  return out + told + "; " + whole_outline_place(s) + ")\n";
}

// The outline of the model's chosen tree on the terminal, titled by what the
// summary told of it (`chosen`).
bool print_outline(EngineMethods* methods, std::int32_t model_id, const Settings& s,
                   const ResultTableInfo& chosen) {
  const std::string title = chosen_tree_title(chosen);
  // Only the lines the terminal can show are kept; the rest are counted.
  TextHead outline(kOutlineLines);
  GxStatus status = generate_text(methods, model_id, CODE_IF_THEN_ELSE, outline);
  if (status != GX_OK) {
    std::fprintf(stderr, "gxgrove run: the outline could not be made: %s\n",
                 failed_status_text(methods, status, "making the outline").c_str());
    return false;
  }
  const std::string shown = terminal_outline(outline.utf8(), outline.lines(), s);
  std::printf("\n%s\n%s", title.c_str(), shown.c_str());
  return true;
}

// A target or input named like a variable the scoring code sets, before
// any work. The P_ and V_ names come from the target's levels, which a
// grid's client does not hold: there they are looked at once the trees
// are grown.
std::string code_names_conflict(const InstanceFacts& facts, const Settings& s, bool interval) {
  const gx::VariableNode& target = facts.nodes[0];
  std::vector<std::u16string> levels;
  const bool on_grid = GridLaunch::active() != nullptr;
  if (!interval && !on_grid) {
    for (const std::string& level : target_levels(target)) levels.push_back(host::widen(level));
  }
  const bool validation = judged_on_validation(s, facts.role_source);
  std::vector<std::u16string> names = code_variable_names(
      std::u16string_view(target.name, static_cast<std::size_t>(target.name_length)), levels, interval,
      validation);
  if (on_grid) names.resize(3);  // _Node_, _Leaf_, _WARN_
  return code_name_collision(facts.nodes, names);
}

int grow(EngineMethods* methods, const InstanceFacts& facts, Settings& s, OutputFolder& folder) {
  const std::vector<gx::VariableNode>& nodes = facts.nodes;
  const bool interval = nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  settle_defaults(s, interval, judged_on_validation(s, facts.role_source));
  if (const std::string why = model_conflict(s, nodes); !why.empty()) return refuse("run", why);
  const bool drawn = s.validation > 0.0 || s.test > 0.0;
  if (const std::string why = too_many_folds(facts.rows, s.cv.folds, drawn); !why.empty()) {
    return refuse("run", why);
  }
  if (const std::string why = code_names_conflict(facts, s, interval); !why.empty()) {
    return refuse("run", why);
  }
  if (const std::string why = event_conflict(s, nodes[0]); !why.empty()) return refuse("run", why);
  PhaseTimes& times = phase_times();
  GxStatus status = methods->prepare_inputs(methods);
  times.mark("prepare");
  const char* step = "prepare inputs";
  std::int32_t model_id = -1;
  ModelArrays arrays;
  gx::ModelParams params = model_params(s, nodes, arrays, interval, facts.target_range);
  params.role_source = facts.role_source;
  if (status == GX_OK) {
    step = "create model";
    status = methods->create_model(methods, &model_id, &params);
    times.mark("create");
    if (status == GX_OK) {
      tell_target_note("run", facts);
      tell_row_notes("run", facts.rows, s.min_branch_weight, drawn);
    }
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
    status = methods->grow_and_prune(methods, model_id);
    times.mark(s.prune != 0 ? "grow and prune" : "grow");
  }
  // A run that stops here leaves the folder's earlier results as they
  // were (OutputFolder).
  if (status == GX_OUT_OF_MEMORY) host::note_out_of_memory(memory_needs(step, facts));
  if (status != GX_OK) return engine_failed("run", step, methods, status, &nodes[0]);
  if (GridLaunch::active() != nullptr) {
    if (const std::string why = grown_name_collision(methods, model_id, nodes); !why.empty()) {
      return refuse("run", why);
    }
  }
  if (!interval) {
    const std::string note = colliding_names_note(
        methods, model_id, std::u16string_view(nodes[0].name, static_cast<std::size_t>(nodes[0].name_length)));
    if (!note.empty()) std::printf("%s\n", shown_name(note).c_str());
  }
  if (s.cv.folds > 0) {
    std::printf("cross-validation on %d folds: %s prune value %s\n", s.cv.folds,
                cv_searches(s) ? "chosen" : "judged", host::format_double(cv_value, 17).c_str());
    if (const std::string tie = cv_searches(s) ? search_tie_line(methods, model_id) : std::string();
        !tie.empty()) {
      std::printf("%s\n", tie.c_str());
    }
    std::printf("\n");
  }
  ResultChoice results;
  results.shown = s.out_dir;
  results.cv_steps = s.cv.folds > 0 && cv_searches(s);
  results.cv_summary = s.cv.folds > 0 && (!cv_searches(s) || s.cv.assess);
  results.data_dump = s.data_dump;
  if (s.only_tables || s.only_code || s.only_score) {
    results.tables = s.only_tables;
    results.code = s.only_code;
    results.score = s.only_score;
  }
  if (!interval) print_event_level(methods, model_id);
  const PruningJudge judge{s.measure, interval, false, cv_value, s.least_measure};
  ResultTableInfo chosen{};
  bool done = print_trees(methods, model_id, s.prune != 0, results.cv_summary, judge, chosen) &&
              print_outline(methods, model_id, s, chosen);
  times.mark("report");
  // The results are written whole beside the earlier ones, then made the
  // folder's set at once.
  if (done && folder.taken()) {
    WrittenFiles written;
    std::vector<std::string> lines;
    results.written_lines = &lines;
    done = folder.stage(results) && write_results(methods, model_id, nodes, results, written) &&
           folder.commit(written);
    if (done) tell_written(lines);
    times.mark("commit");
  }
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
  // The folder's earlier results stay as they were unless this run
  // completes: its destructor drops a set left unfinished.
  OutputFolder folder("run");
  command.take_output = [&settings, &folder](const std::string& file) {
    if (settings.out_dir.empty()) return 0;
    const bool picked = settings.only_tables || settings.only_code || settings.only_score;
    folder.expect(!picked || settings.only_tables, !picked || settings.only_code, !picked || settings.only_score,
                  file);
    return folder.take(settings.out_dir, file);
  };
  command.act = [&settings, &folder](EngineMethods* methods, const InstanceFacts& facts) {
    return grow(methods, facts, settings, folder);
  };
  const int code = run_instance_command(argc, argv, command);
  folder.end(code);
  return code;
}

}  // namespace app
