#include "app/run_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <string_view>

#include "app/grid_launch.h"
#include "app/names.h"
#include "app/results.h"
#include "host/data_service.h"
#include "host/host.h"
#include "host/result_files.h"
#include "host/table_writer.h"
#include "platform/sinks.h"

namespace app {
namespace {

struct Criterion {
  std::string_view name;
  std::int32_t bit;
};
constexpr Criterion kCriteria[] = {{"entropy", 1},    {"gini", 2},   {"fastchaid", 4},
                                   {"igr", 8},        {"sir", 16},   {"chisquare", 32},
                                   {"chaid", 64},     {"variance", 128}, {"ftest", 256}};

// Pruning methods and assessment measures by name, with their codes.
struct Measure {
  std::string_view name;
  std::int32_t code;
};
constexpr Measure kMeasures[] = {{"none", 0},   {"pessimistic", 1}, {"gini", 2},
                                 {"entropy", 3}, {"lift", 4},        {"ase", 5},
                                 {"misc", 6},    {"leaves", 7},      {"method", 7},
                                 {"rss", 8},     {"error", 9}};

// How the ranks' node tables meet at the grid's root, by name or number:
// always whole, whole below 6000 or 20000 inputs (else by input ranges),
// never whole (by input ranges).
constexpr Measure kReduceModes[] = {{"whole", 0}, {"whole-below-6000", 1}, {"whole-below-20000", 2},
                                    {"ranges", 3}};

// The statistics that choose the model's tree, by their statistic numbers.
constexpr Measure kChoices[] = {{"leaves", 2}, {"entropy", 3}, {"lift", 4}, {"ase", 5},
                                {"misc", 6},   {"gini", 7},    {"rss", 10}};

// Where the rows whose split value is missing go, by name or number.
constexpr Measure kMissingPolicies[] = {{"aside", 0}, {"own", 1}, {"largest", 2}, {"best", 3},
                                        {"nearest", 4}};

// The measures by which --missing best judges a branch (statistic numbers).
constexpr Measure kMissingMeasures[] = {{"entropy", 3}, {"ase", 5}, {"misc", 6}, {"gini", 7},
                                        {"rss", 10}};
constexpr std::int32_t kMissingMeasureDefault = 5;

// How the levels of a class input are grouped into branches.
constexpr Measure kSearchMethods[] = {{"exhaustive", 0}, {"merging", 1}, {"ordered", 2},
                                      {"automatic", -1}};

// A named value of a table, also by its number when `numbers` is set.
// Named values, here and in every table of names below, ignore case
// (same_name): --criterion Gini is --criterion gini.
const Measure* named(std::span<const Measure> table, const std::string& text, bool numbers) {
  for (const Measure& m : table) {
    if (same_name(m.name, text) || (numbers && text == std::to_string(m.code))) return &m;
  }
  return nullptr;
}

std::string names_of(std::span<const Measure> table) {
  std::string list;
  for (const Measure& m : table) list += (list.empty() ? "" : ", ") + std::string(m.name);
  return list;
}

// The code of a method (`method`) or a measure by name; false when unknown
// or not one of its kind.
bool parse_measure(const std::string& text, bool method, std::int32_t& code) {
  for (const Measure& m : kMeasures) {
    if (!same_name(m.name, text)) continue;
    const bool allowed = method ? m.code != 0 && m.code != 7 : m.code != 1;
    if (allowed) code = m.code;
    return allowed;
  }
  return false;
}

bool whole_number(const std::string& text, long long low, long long high, long long& out) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || n < low || n > high) return false;
  out = n;
  return true;
}

bool real_number(const std::string& text, double& out) {
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(d)) return false;
  out = d;
  return true;
}

bool parse_criteria(const std::string& text, std::int32_t& bits) {
  bits = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = std::string_view(text).substr(start, comma - start);
    bool known = false;
    for (const Criterion& c : kCriteria) {
      if (same_name(c.name, name)) {
        bits |= c.bit;
        known = true;
      }
    }
    if (!known) return false;
    start = comma + 1;
  }
  return bits != 0;
}

// A count of 1 to 999 equal steps, or a step that is not 0 and leads
// from FIRST towards LAST in fewer than 1000 steps: the engine refuses
// other grids too, but the program names the setting.
bool parse_search(const std::string& text, CrossValidationItem& item, std::string& why) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::size_t second = text.find_first_of(":/", colon + 1);
  if (second == std::string::npos) return false;
  if (!real_number(text.substr(0, colon), item.first) ||
      !real_number(text.substr(colon + 1, second - colon - 1), item.last)) {
    return false;
  }
  const std::string rest = text.substr(second + 1);
  if (text[second] == '/') {
    long long count = 0;
    if (!whole_number(rest, 1, 999, count)) {
      why = "the step count must be a whole number from 1 to 999";
      return false;
    }
    item.step = 0.0;
    item.step_count = static_cast<std::int32_t>(count);
    return true;
  }
  if (!real_number(rest, item.step) || item.step == 0.0) {
    why = "the step must be a number other than 0";
    return false;
  }
  item.step_count = 0;
  const double range = item.last - item.first;
  if (range != 0.0 && (range > 0.0) != (item.step > 0.0)) {
    why = "the step leads away from LAST";
    return false;
  }
  if (!(std::fabs(range / item.step) < 1000.0)) {
    why = "more than 1000 candidates";
    return false;
  }
  return true;
}

}  // namespace

std::string cross_validation_usage(const char* folds_default) {
  return std::string(
    "  --folds N                 cross-validate the pruning on N random folds, 2 to\n"
    "                            1000: per fold a tree grows and is pruned on the\n"
    "                            other folds' training rows and is judged on the\n"
    "                            fold's own [") + folds_default + "]\n" +
    "  --search FIRST:LAST:STEP  search the prune value: judge every candidate from\n"
    "                            FIRST to LAST by STEP (the last may pass LAST by\n"
    "                            less than a step) and choose the one of the\n"
    "                            smallest mean average squared error\n"
    "  --search FIRST:LAST/COUNT the same over COUNT equal steps (COUNT + 1\n"
    "                            candidates); at most 1000 candidates in all [none:\n"
    "                            judge the prune value]. With --prune error the\n"
    "                            candidates come from the tree: the search is always\n"
    "                            made and --search is not given\n"
    "  --assess                  after a search, also judge the chosen value\n"
    "A row's fold follows from --seed and its place in the file alone: the same\n"
    "command draws the same folds at any --workers and --grid.\n";
}

bool take_setting(Settings& s, const std::string& arg, const std::function<bool(std::string&)>& value,
                  std::string& error) {
  // The settings that are switches.
  constexpr std::pair<std::string_view, bool Settings::*> kSwitches[] = {
      {"--tables", &Settings::only_tables}, {"--code", &Settings::only_code},
      {"--score", &Settings::only_score},   {"--data-dump", &Settings::data_dump},
      {"--bonferroni", &Settings::bonferroni}, {"--split-once", &Settings::split_once}};
  for (const auto& [name, member] : kSwitches) {
    if (arg == name) {
      s.*member = true;
      return true;
    }
  }
  auto whole = [&](long long low, long long high, std::int32_t& out, const char* range) {
    std::string v;
    long long n = 0;
    if (!value(v)) return;
    if (!whole_number(v, low, high, n)) {
      error = arg + " needs " + range;
      return;
    }
    out = static_cast<std::int32_t>(n);
  };
  auto real = [&](double& out, bool (*ok)(double), const char* range) {
    std::string v;
    double d = 0.0;
    if (!value(v)) return;
    if (!real_number(v, d) || !ok(d)) {
      error = arg + " needs " + range;
      return;
    }
    out = d;
  };
  if (arg == "--criterion") {
    std::string v;
    if (value(v) && !parse_criteria(v, s.criteria)) {
      error = "--criterion: unknown criterion in '" + v + "'";
    }
  } else if (arg == "--max-branches") {
    whole(2, 50, s.max_branches, "a count from 2 to 50");
  } else if (arg == "--max-depth") {
    whole(1, 150, s.max_depth, "a depth from 1 to 150");
  } else if (arg == "--leaves") {
    whole(0, 1 << 30, s.leaves, "0 or a count of 2 or more");
    if (error.empty() && s.leaves == 1) error = "--leaves needs 0 or a count of 2 or more";
  } else if (arg == "--bins") {
    whole(2, 65536, s.bins, "a count from 2 to 65536");
  } else if (arg == "--min-branch-weight") {
    real(s.min_branch_weight, [](double d) { return d >= 0.0; }, "a weight of 0 or more");
  } else if (arg == "--significance") {
    real(s.significance, [](double d) { return d > 0.0 && d <= 1.0; }, "a level above 0 and at most 1");
  } else if (arg == "--prune" || arg == "--measure") {
    const bool method = arg == "--prune";
    std::string v;
    if (value(v) && !parse_measure(v, method, method ? s.prune : s.measure)) {
      error = arg + ": unknown " + (method ? "method" : "measure") + " '" + v + "'";
    }
  } else if (arg == "--choose") {
    std::string v;
    if (value(v)) {
      const auto* c = std::find_if(std::begin(kChoices), std::end(kChoices),
                                   [&](const Measure& m) { return same_name(m.name, v); });
      if (c == std::end(kChoices)) {
        error = "--choose: unknown statistic '" + v + "'";
      } else {
        s.choose = c->code;
      }
    }
  } else if (arg == "--operator") {
    whole(0, 7, s.stop_operator, "an operator from 0 to 7");
    s.stop_test_given = true;
  } else if (arg == "--prune-value") {
    real(s.prune_value, [](double) { return true; }, "a number");
    s.stop_test_given = true;
  } else if (arg == "--out") {
    // Made once the model is there: a refused request leaves nothing.
    std::string why;
    if (value(s.out_dir)) {
      s.out_dir = host::directory_name(s.out_dir);
      if (!host::can_make_result_directory(s.out_dir, why)) error = "--out: " + why;
    }
  } else if (arg == "--validation" || arg == "--test") {
    real(arg == "--test" ? s.test : s.validation, [](double d) { return d >= 0.0 && d < 0.9; },
         "a share of 0, or above 0 and below 0.9");
    if (error.empty() && s.validation + s.test >= 1.0) {
      error = "--validation and --test together need less than 1";
    }
  } else if (arg == "--missing" || arg == "--missing-measure" || arg == "--search-method") {
    const bool policy = arg == "--missing";
    const std::span<const Measure> table = policy ? std::span<const Measure>(kMissingPolicies)
                                           : arg == "--missing-measure" ? std::span<const Measure>(kMissingMeasures)
                                                                        : std::span<const Measure>(kSearchMethods);
    std::string v;
    if (value(v)) {
      const Measure* m = named(table, v, policy);
      if (m == nullptr) {
        error = arg + " needs one of " + names_of(table) + (policy ? " (or 0 to 4)" : "");
      } else if (policy) {
        s.missing_policy = m->code;
      } else if (arg == "--missing-measure") {
        s.missing_measure = m->code;
      } else {
        s.search_method = m->code;
      }
    }
  } else if (arg == "--min-level-count") {
    real(s.min_level_count, [](double d) { return d >= 0.0; }, "a weight of 0 or more");
  } else if (arg == "--ordinal") {
    std::string v;
    if (value(v)) {
      std::vector<std::string> names;
      if (std::string why; !split_names(v, names, why)) {
        error = "--ordinal: " + why;
      } else if (names.empty()) {
        error = "--ordinal needs at least one name";
      }
      for (std::string& name : names) s.ordinal.push_back(std::move(name));
    }
  } else if (arg == "--event") {
    if (value(s.event) && s.event.empty()) error = "--event needs a level";
  } else if (arg == "--exhaustive-limit" || arg == "--merge-limit") {
    whole(0, 2147483647LL, arg == "--merge-limit" ? s.merge_limit : s.exhaustive_limit,
          "a cost of 0 or more");
    s.limits_given = true;
  } else if (arg == "--folds") {
    whole(2, 1000, s.cv.folds, "a count of folds from 2 to 1000");
    // A cross-validation judges a pruning: without --prune (before or
    // after), the one gxgrove cv takes.
    if (s.prune == 0) s.prune = kPruneByTargetKind;
  } else if (arg == "--search") {
    std::string v;
    std::string why;
    if (value(v) && !parse_search(v, s.cv.item, why)) {
      error = "--search needs FIRST:LAST:STEP or FIRST:LAST/COUNT" + (why.empty() ? "" : ": " + why);
    }
    s.cv.search = true;
  } else if (arg == "--assess") {
    s.cv.assess = true;
  } else if (arg == "--surrogates") {
    whole(0, 2147483647LL, s.surrogates, "a count of 0 or more");
  } else if (arg == "--reduce-mode") {
    std::string v;
    if (value(v)) {
      const auto* m = std::find_if(std::begin(kReduceModes), std::end(kReduceModes), [&](const Measure& r) {
        return same_name(r.name, v) || (v.size() == 1 && v[0] == static_cast<char>('0' + r.code));
      });
      if (m == std::end(kReduceModes)) {
        error = "--reduce-mode needs whole (0), whole-below-6000 (1), whole-below-20000 (2) or ranges (3)";
      } else {
        s.reduce_mode = m->code;
      }
    }
  } else if (arg == "--seed") {
    std::string v;
    long long n = 0;
    if (value(v) && !whole_number(v, 0, 2147483647LL, n)) {
      error = "--seed needs a whole number from 0 to 2147483647";
    }
    s.seed = static_cast<std::int32_t>(n);
  } else {
    return false;
  }
  return true;
}

namespace {

// Whether --ordinal names the input.
bool names_ordinal(const Settings& s, std::string_view name) {
  return std::any_of(s.ordinal.begin(), s.ordinal.end(),
                     [&](const std::string& n) { return same_name(n, name); });
}

}  // namespace

// The statistics the growth history keeps: the leaf count, and Entropy,
// ASE, misclassification rate and Gini (class target) or ASE and RSS
// (interval target); and lift (its code as a pruning method, a measure, a
// choice and a statistic alike) whenever a run prunes or chooses by it.
constexpr std::uint64_t kClassMetrics = (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7);
constexpr std::uint64_t kIntervalMetrics = (1u << 2) | (1u << 5) | (1u << 10);
constexpr std::int32_t kLiftCode = 4;

double least_impurity(double target_range) {
  // The root of the share scales the range first: the square overflows
  // only where the range alone is near the largest double.
  const double scaled = std::sqrt(kLeastVarianceShare) * target_range;
  const double least = scaled * scaled;
  if (!(target_range > 0.0) || !std::isfinite(least)) return std::numeric_limits<double>::max();
  return least;
}

namespace {

// A level's text as the model takes an event level: its first
// kEventLevelBytes bytes, blanks after a shorter text.
std::string event_bytes(const std::string& level) {
  std::string bytes = level.substr(0, kEventLevelBytes);
  bytes.resize(kEventLevelBytes, ' ');
  return bytes;
}

}  // namespace

gx::ModelParams model_params(const Settings& s, const std::vector<gx::VariableNode>& nodes,
                             ModelArrays& arrays, bool interval, double target_range) {
  gx::ModelParams p{};
  arrays.inputs.clear();
  arrays.ordinal.clear();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    arrays.inputs.push_back(nodes[i].index);
    const std::string name = host::narrow(
        std::u16string_view(nodes[i].name, static_cast<std::size_t>(nodes[i].name_length)));
    arrays.ordinal.push_back(names_ordinal(s, name) ? 1 : 0);
  }
  p.target_index = nodes[0].index;
  if (!s.event.empty()) {
    arrays.event = event_bytes(s.event);
    p.event_level = arrays.event.data();
    p.event_level_length = static_cast<std::int32_t>(arrays.event.size());
  }
  p.partition_index = -1;
  p.input_count = static_cast<std::int32_t>(arrays.inputs.size());
  p.input_ids = arrays.inputs.data();
  p.ordinal_inputs = s.ordinal.empty() ? nullptr : arrays.ordinal.data();
  p.criteria = s.criteria != 0 ? s.criteria : (interval ? 128 : 1);
  p.max_branches = s.max_branches;
  p.max_depth = s.max_depth > 0 ? s.max_depth : (s.leaves > 0 ? -1 : 6);
  p.leaf_limit = s.leaves > 0 ? s.leaves : -1;
  p.min_branch_weight = s.min_branch_weight;
  p.bins = s.bins;
  p.significance = s.significance;
  p.seed = s.seed;
  p.validation_fraction = s.validation;
  p.test_fraction = s.test;
  // The least measure is the engine's best-subtree mode, which pruning by
  // RSS runs: its twigs come in the order of ASE's (an RSS is the ASE
  // times the rows' total weight).
  p.pruning_method = s.least_measure ? kPruneByRss : s.prune;
  p.assessment_measure = s.measure;
  p.stop_operator = s.stop_operator;
  p.prune_value = s.prune_value;
  p.best_tree_criterion = s.choose;
  // The final trees' summary (by data role) is kept pruned or not: it is
  // what the program prints. A pruned run keeps its pruning sequence
  // (tables 3 and 6).
  p.keep_summary = 1;
  p.keep_prune_sequence = s.prune != 0 ? 1 : 0;
  // A fixed threshold would stop a target in small units from splitting at
  // all; the engine reads it for an interval target only.
  p.min_impurity = interval ? least_impurity(target_range) : 1e-8;
  p.lift_depth = 0.1;
  p.bonferroni = s.bonferroni ? 1 : 0;
  p.missing_policy = s.missing_policy;
  p.missing_criterion = s.missing_measure != 0 ? s.missing_measure : kMissingMeasureDefault;
  p.min_level_count = s.min_level_count;
  p.split_once = s.split_once ? 1 : 0;
  p.score_code = -1;
  p.search_method = s.search_method;
  p.exhaustive_limit = s.exhaustive_limit;
  p.merge_limit = s.merge_limit;
  p.keep_growth_history = 1;
  p.max_surrogates = s.surrogates;
  p.reduce_mode = std::max(s.reduce_mode, 0);
  p.metrics = interval ? kIntervalMetrics : kClassMetrics;
  // Lift reads the leaves ranked by their event share: the model keeps the
  // ranked leaf lists only when it keeps the lift metric.
  if (!interval && (s.prune == kLiftCode || s.measure == kLiftCode || s.choose == kLiftCode)) {
    p.metrics |= std::uint64_t{1} << kLiftCode;
  }
  return p;
}

namespace {

// The engine's messages, one a line, each ending with its line end; empty
// when it has none.
std::string engine_messages(EngineMethods* methods) {
  std::string lines = engine_message_text(methods, false);
  if (lines.empty()) return {};
  if (!lines.ends_with('\n')) lines += '\n';
  return lines;
}

// Statuses by which the engine refuses what the user asked for, not fails
// at it: a random-number method chosen by option that cannot draw, and the
// data create model refuses, naming the variable (weights too small, too
// far apart or too large, an interval target's numbers too large or too
// small, an input's too far apart).
constexpr GxStatus kRefusals[] = {gx::ST_RANDOM_METHOD_NEEDS_KEY, gx::ST_INPUT_RANGE_OVERFLOW,
                                  gx::ST_WEIGHT_SUM_OVERFLOW, gx::ST_TARGET_SUM_OVERFLOW,
                                  gx::ST_TARGET_TOO_SMALL, gx::ST_WEIGHT_RANGE, gx::ST_EVENT_NOT_A_LEVEL};
bool refuses_request(GxStatus status) {
  return std::find(std::begin(kRefusals), std::end(kRefusals), status) != std::end(kRefusals);
}

}  // namespace

void print_messages(EngineMethods* methods) {
  const std::string lines = engine_messages(methods);
  // The engine's warnings go to stderr, the other messages under "messages".
  std::string notes;
  for (std::size_t start = 0, at = 0; start < lines.size(); ++at) {
    const std::size_t end = lines.find('\n', start) + 1;
    const std::string_view line = std::string_view(lines).substr(start, end - start);
    if (passed_over_message(at)) {
      // told already: a table skipped
    } else if (line.starts_with("WARNING: ")) {
      std::fprintf(stderr, "gxgrove: %.*s", static_cast<int>(line.size()), line.data());
    } else {
      notes += line;
    }
    start = end;
  }
  if (!notes.empty()) std::printf("\nmessages\n%s", notes.c_str());
}

namespace {

// The most levels a class target may have.
constexpr std::int64_t kMaxTargetLevels = 512;

// How many levels the instance's data source gave the class target (its
// missing values aside); -1 when unknown: a grid's client has no source,
// its ranks read the rows.
std::int64_t target_levels(const std::string& name) {
  host::SourceDescription d;
  if (!host::describe_open_source(d)) return -1;
  for (const host::DescribedVariable& v : d.variables) {
    if (v.name != name) continue;
    // The missing level comes first when the column has missing values.
    return static_cast<std::int64_t>(v.levels.size()) - (v.missing > 0 && !v.levels.empty() ? 1 : 0);
  }
  return -1;
}

// The failure's text, with the limit (and the count found, where this
// program can tell it) when the target has too many levels.
std::string failure_text(EngineMethods* methods, GxStatus status, const gx::VariableNode* target) {
  std::string text = engine_status_text(methods, status);
  const std::string too_many = host::narrow(host::catalogue_format(gx::ST_TOO_MANY_TARGET_LEVELS));
  if (target == nullptr || too_many.empty() || !text.ends_with(too_many)) return text;
  const std::string name =
      host::narrow(std::u16string_view(target->name, static_cast<std::size_t>(target->name_length)));
  const std::int64_t found = target_levels(name);
  const std::string limit = "a class target may have at most " + std::to_string(kMaxTargetLevels) + ".";
  if (found < 0) return text + " A" + limit.substr(1);
  return text + " " + name + " has " + std::to_string(found) + " levels; " + limit;
}

}  // namespace

std::string memory_needs(const char* step, const InstanceFacts& facts) {
  try {
    const gx::VariableNode& target = facts.nodes[0];
    std::string kind = "an interval target";
    if (target.level_kind == gx::LEVEL_KIND_CLASS) {
      kind = "a class target";
      gx::VariableNode alone = target;
      alone.next = nullptr;
      host::SourceDescription d;
      if (host::describe_data_set(&alone, d) && !d.variables.empty()) {
        const host::DescribedVariable& v = d.variables[0];
        // The missing level comes first when the column has missing values.
        const auto levels = static_cast<std::int64_t>(v.levels.size()) - (v.missing > 0 && !v.levels.empty() ? 1 : 0);
        kind += " of " + counted(levels, "level", "levels");
      }
    }
    const auto inputs = static_cast<std::int64_t>(facts.nodes.size()) - 1;
    return std::string(step) + ": " + counted(inputs, "input", "inputs") + ", " + kind + ", " +
           counted(facts.workers, "worker", "workers") +
           (GridLaunch::active() != nullptr ? " a rank" : "") +
           "; fewer workers (--workers) or fewer inputs (--exclude) need less memory";
  } catch (const std::bad_alloc&) {
    return step;
  }
}

int engine_failed(const char* command, const char* step, EngineMethods* methods, GxStatus status,
                  const gx::VariableNode* target) {
  // Memory that ran out is said once, at the program's end (main.cpp).
  if (status == GX_OUT_OF_MEMORY) {
    host::note_out_of_memory(step);
    return 1;
  }
  // A grid answers that the operation failed on it, with the failure's
  // own line among its messages.
  if (status == gx::ST_FAILED_ON_GRID) {
    for (const GxStatus refusal : kRefusals) {
      if (!engine_line(methods, refusal).empty()) status = refusal;
    }
  }
  if (refuses_request(status)) {
    // The engine's own message names what it refused.
    const std::string line = engine_line(methods, status);
    return refuse(command, line.empty() ? status_text(status) : line);
  }
  std::fprintf(stderr, "gxgrove %s: %s failed: %s\n", command, step,
               shown_name(failure_text(methods, status, target)).c_str());
  print_messages(methods);
  return 1;
}

std::string settings_conflict(const Settings& s, const InstanceRequest& request) {
  // A leaf limit grows the best leaves first, to any depth.
  if (s.max_depth > 0 && s.leaves > 0) {
    return "--max-depth and --leaves are not given together: a tree grows either to a depth or to a "
           "count of leaves";
  }
  // A local instance has one set of node tables: nothing meets.
  if (s.reduce_mode >= 0 && !request.on_grid) {
    return "--reduce-mode needs --grid: it says how the ranks' node tables meet";
  }
  if (request.role && (s.validation > 0.0 || s.test > 0.0)) {
    return "--validation and --test draw the roles that --role reads from a column: give one or the other";
  }
  if (s.data_dump && (s.only_code || s.only_score) && !s.only_tables) {
    return "--data-dump adds table 24 to the tables: give --tables too, or neither --code nor --score";
  }
  if (s.measure != kMeasureByMethod && s.prune == 0) {
    return "--measure judges the subtrees of a pruning: give --prune too";
  }
  if (s.stop_operator == 7 && s.measure != 7) {
    return "--operator 7 stops at every subtree and needs --measure method";
  }
  if (s.missing_measure != 0 && s.missing_policy != 3) {
    return "--missing-measure says how --missing best judges a branch: give --missing best too";
  }
  if (s.missing_policy == 1 && s.surrogates > 0) {
    return "--missing own gives missing values a branch of their own, where --surrogates has nothing "
           "to do: give one or the other";
  }
  if (s.limits_given && s.search_method != -1) {
    return "--exhaustive-limit and --merge-limit bound --search-method automatic, not " +
           std::string(named(kSearchMethods, std::to_string(s.search_method), true)->name);
  }
  constexpr std::int32_t kTestCriteria = 4 | 32 | 64 | 256;  // fastchaid, chisquare, chaid, ftest
  if (s.bonferroni && (s.criteria & kTestCriteria) == 0) {
    return "--bonferroni adjusts the p-values of the criteria chisquare, fastchaid, chaid and "
           "ftest: give one of them with --criterion";
  }
  const bool cv = s.cv.folds > 0;
  if ((s.cv.search || s.cv.assess) && !cv) return "--search and --assess need --folds";
  if (!cv) return {};
  if ((s.criteria & (s.criteria - 1)) != 0) {
    return "--folds needs a model of one tree: one criterion";
  }
  return {};
}

bool judged_on_validation(const Settings& s, std::int32_t role_source) {
  return s.validation > 0.0 || (role_source & 2) != 0;
}

void settle_defaults(Settings& s, bool interval, bool validation) {
  if (s.prune == kPruneByTargetKind) s.prune = interval ? kPruneByError : 1;
  const bool measure_given = s.measure != kMeasureByMethod;
  // A metric pruning judges its subtrees by its own metric (the codes of
  // the methods are those of their measures); pessimistic pruning by none.
  if (s.measure == kMeasureByMethod) s.measure = s.prune == 1 ? 0 : s.prune;
  // On validation rows a pruning by ASE or misclassification keeps the
  // subtree of the least measure: the stop test's scale, the grown tree's
  // average gain per leaf over its root, is 0 for a tree that overfits them,
  // and then the grown tree stays. Not with a stop test or measure the user
  // gave, nor when --folds judges the prune value, which only the stop test
  // reads. (Entropy and Gini of the validation counts only fall as leaves
  // are added: their least is the grown tree.)
  s.least_measure = validation && !measure_given && !s.stop_test_given && s.cv.folds == 0 &&
                    (s.prune == kPruneByAse || s.prune == kPruneByMisclassification);
}

namespace {

std::string_view measure_name(std::int32_t code) {
  for (const Measure& m : kMeasures) {
    if (m.code == code) return m.name;
  }
  return {};
}

// What an interval target cannot have, as a refusal; empty when nothing.
std::string interval_conflict(const Settings& s) {
  constexpr std::int32_t kIntervalCriteria = 64 | 128 | 256;
  for (const Criterion& c : kCriteria) {
    if ((s.criteria & c.bit) != 0 && (c.bit & kIntervalCriteria) == 0) {
      return "--criterion " + std::string(c.name) +
             " needs a class target: an interval target grows by chaid, variance or ftest";
    }
  }
  // Statistics that only a class target has.
  auto class_only = [](std::int32_t code) { return code == 2 || code == 3 || code == 4 || code == 6; };
  if (s.prune == 1 || class_only(s.prune)) {
    return "--prune " + std::string(measure_name(s.prune)) +
           " needs a class target: an interval target is pruned by ase, rss or error";
  }
  if (class_only(s.measure)) {
    return "--measure " + std::string(measure_name(s.measure)) +
           " needs a class target: an interval target is judged by ase, rss, error, leaves or method";
  }
  if (s.measure == kPruneByError && s.prune != kPruneByError) {
    return "--measure error is the measure of --prune error";
  }
  for (const Measure& c : kChoices) {
    if (c.code == s.choose && (c.code == 3 || c.code == 4 || c.code == 6 || c.code == 7)) {
      return "--choose " + std::string(c.name) +
             " needs a class target: an interval target's trees are chosen by leaves, ase or rss";
    }
  }
  for (const Measure& m : kMissingMeasures) {
    if (m.code == s.missing_measure && m.code != 5 && m.code != 10) {
      return "--missing-measure " + std::string(m.name) +
             " needs a class target: an interval target's branches are judged by ase or rss";
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> target_levels(const gx::VariableNode& target) {
  std::vector<std::string> levels;
  gx::VariableNode alone = target;
  alone.next = nullptr;
  host::SourceDescription description;
  if (host::describe_data_set(&alone, description) && !description.variables.empty()) {
    const host::DescribedVariable& v = description.variables[0];
    // A missing level is not among the model's (its rows are not used).
    for (std::size_t k = v.missing > 0 ? 1 : 0; k < v.levels.size(); ++k) levels.push_back(v.levels[k].text);
  }
  return levels;
}

std::string event_conflict(const Settings& s, const gx::VariableNode& target) {
  if (s.event.empty() || target.level_kind != gx::LEVEL_KIND_CLASS) return {};
  const std::vector<std::string> levels = target_levels(target);
  if (levels.empty()) return {};
  if (std::find(levels.begin(), levels.end(), s.event) != levels.end()) {
    // The model tells its levels apart by their first bytes.
    for (const std::string& level : levels) {
      if (level != s.event && event_bytes(level) == event_bytes(s.event)) {
        return "--event: the levels " + s.event + " and " + level + " agree in their first " +
               std::to_string(kEventLevelBytes) + " bytes, which name the event level";
      }
    }
    return {};
  }
  std::string list;
  for (std::size_t k = 0; k < levels.size() && k < 10; ++k) list += (k > 0 ? ", " : "") + levels[k];
  if (levels.size() > 10) list += ", ...";
  return "--event: " + s.event + " is not a level of the target " +
         host::narrow(std::u16string_view(target.name, static_cast<std::size_t>(target.name_length))) +
         " (its levels: " + list + ")";
}

void print_event_level(EngineMethods* methods, std::int32_t model_id) {
  host::RecordingTableWriter writer;
  ResultTableInfo info{};
  const std::int32_t chosen = TREE_SELECT_CHOSEN;
  if (methods->output_result_table(methods, model_id, TABLE_MODEL_INFO, writer.sink(), &chosen, &info) != GX_OK ||
      writer.tables().empty()) {
    return;
  }
  const host::RecordedPair* event = writer.last().pair(u"_kvp_event_level_");
  if (event == nullptr) return;
  std::printf("event level: %s (ROC, sensitivity and lift count its rows as events; --event chooses it)\n\n",
              shown_name(host::narrow(event->text)).c_str());
}

std::string model_conflict(const Settings& s, const std::vector<gx::VariableNode>& nodes) {
  const bool interval = !nodes.empty() && nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  if (interval && !s.event.empty()) {
    return "--event names the event level of a class target; the target is an interval target (--class "
           "makes a target of numbers a class target)";
  }
  if (interval) {
    if (std::string why = interval_conflict(s); !why.empty()) return why;
  } else if ((s.criteria & (128 | 256)) != 0) {
    return std::string("--criterion ") + ((s.criteria & 128) != 0 ? "variance" : "ftest") +
           " needs an interval target";
  }
  if (s.cv.folds > 0 && s.cv.search && s.prune == kPruneByError) {
    return "--search is not given with pruning by error (--prune error, the default of cv for an "
           "interval target): its candidates come from the tree";
  }
  if (s.prune == 1 && s.measure != 0) {
    return "--measure judges the subtrees of a pruning by a metric: pessimistic pruning takes none" +
           std::string(s.cv.folds > 0 ? " (the default of --folds for a class target)" : "");
  }
  if (s.prune == 1 && !(s.prune_value > 0.0 && s.prune_value <= 1.0)) {
    return "--prune-value of pessimistic pruning is a confidence above 0 and at most 1";
  }
  for (const std::string& name : s.ordinal) {
    const auto input = std::find_if(nodes.begin() + (nodes.empty() ? 0 : 1), nodes.end(), [&](const gx::VariableNode& v) {
      return same_name(host::narrow(std::u16string_view(v.name, static_cast<std::size_t>(v.name_length))), name);
    });
    if (input == nodes.end()) return "--ordinal: " + name + " is not an input";
    if (input->level_kind != gx::LEVEL_KIND_CLASS) {
      return "--ordinal: " + name + " is an interval input; give --class " + name +
             " too to make its values ordered levels";
    }
  }
  return {};
}

std::string_view criterion_name(std::int32_t bit) {
  for (const Criterion& c : kCriteria) {
    if (c.bit == bit) return c.name;
  }
  return {};
}

bool cv_searches(const Settings& s) { return s.cv.search || s.prune == kPruneByError; }

GxStatus cross_validate_model(EngineMethods* methods, std::int32_t model_id, const Settings& s,
                              double& chosen) {
  const bool search = cv_searches(s);
  CrossValidationItem item = s.cv.item;
  CrossValidationRequest request{};
  request.model_id = model_id;
  request.fold_count = s.cv.folds;
  request.fold_method = 1;  // random folds
  request.flags = search ? 1 : 0;
  request.item_count = search ? 1 : 0;
  request.items = search ? &item : nullptr;
  request.assess_after_search = s.cv.assess ? 1 : 0;
  chosen = s.prune_value;
  CrossValidationResult result{};
  result.values = &chosen;
  return methods->cross_validate(methods, &request, &result);
}

std::string search_tie_line(EngineMethods* methods, std::int32_t model_id) {
  host::RecordingTableWriter writer;
  if (methods->output_result_table(methods, model_id, TABLE_CV_RESULTS, writer.sink(), nullptr,
                                   nullptr) != GX_OK ||
      writer.tables().empty()) {
    return {};
  }
  const host::RecordedTable& t = writer.last();
  const std::int32_t ase = t.column(u"ASEAverage");
  if (ase < 0 || t.rows.size() < 2) return {};
  const double first = t.number(0, ase);
  for (std::size_t r = 1; r < t.rows.size(); ++r) {
    // Alike but for the rounding of sums taken in another order.
    const double v = t.number(r, ase);
    if (!(std::fabs(v - first) <= 1e-12 * std::max(std::fabs(v), std::fabs(first)))) return {};
  }
  return "all " + std::to_string(t.rows.size()) +
         " candidates were judged alike (mean average squared error " + host::format_double(first, 8) +
         "): the first is chosen";
}

}  // namespace app
