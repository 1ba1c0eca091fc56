#include "app/run_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/results.h"
#include "host/host.h"
#include "host/result_files.h"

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

// The code of a method (`method`) or a measure by name; false when unknown
// or not one of its kind.
bool parse_measure(const std::string& text, bool method, std::int32_t& code) {
  for (const Measure& m : kMeasures) {
    if (m.name != text) continue;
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
      if (c.name == name) {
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
    "The folds are drawn by the worker threads, each from a stream of its own: a\n"
    "run repeats for the same data, --seed and --workers; another worker count\n"
    "gives other folds.\n";
}

bool take_setting(Settings& s, const std::string& arg, const std::function<bool(std::string&)>& value,
                  std::string& error) {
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
                                   [&](const Measure& m) { return m.name == v; });
      if (c == std::end(kChoices)) {
        error = "--choose: unknown statistic '" + v + "'";
      } else {
        s.choose = c->code;
      }
    }
  } else if (arg == "--operator") {
    whole(0, 7, s.stop_operator, "an operator from 0 to 7");
  } else if (arg == "--prune-value") {
    real(s.prune_value, [](double) { return true; }, "a number");
  } else if (arg == "--out") {
    std::string why;
    if (value(s.out_dir) && !host::make_result_directory(s.out_dir, why)) error = "--out: " + why;
  } else if (arg == "--validation" || arg == "--test") {
    real(arg == "--test" ? s.test : s.validation, [](double d) { return d >= 0.0 && d < 0.9; },
         "a share of 0, or above 0 and below 0.9");
    if (error.empty() && s.validation + s.test >= 1.0) {
      error = "--validation and --test together need less than 1";
    }
  } else if (arg == "--tables") {
    s.only_tables = true;
  } else if (arg == "--code") {
    s.only_code = true;
  } else if (arg == "--score") {
    s.only_score = true;
  } else if (arg == "--folds") {
    whole(2, 1000, s.cv.folds, "a count of folds from 2 to 1000");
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
        return r.name == v || (v.size() == 1 && v[0] == static_cast<char>('0' + r.code));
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

// The statistics the growth history keeps: the leaf count, and Entropy,
// ASE, misclassification rate and Gini (class target) or ASE and RSS
// (interval target).
constexpr std::uint64_t kClassMetrics = (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7);
constexpr std::uint64_t kIntervalMetrics = (1u << 2) | (1u << 5) | (1u << 10);

gx::ModelParams model_params(const Settings& s, const std::vector<gx::VariableNode>& nodes,
                         std::vector<std::int32_t>& inputs, bool interval) {
  gx::ModelParams p{};
  for (std::size_t i = 1; i < nodes.size(); ++i) inputs.push_back(nodes[i].index);
  p.target_index = nodes[0].index;
  p.partition_index = -1;
  p.input_count = static_cast<std::int32_t>(inputs.size());
  p.input_ids = inputs.data();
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
  p.pruning_method = s.prune;
  p.assessment_measure = s.measure;
  p.stop_operator = s.stop_operator;
  p.prune_value = s.prune_value;
  p.best_tree_criterion = s.choose;
  // A pruned run keeps its pruning sequence and summary (tables 3 and 6).
  p.keep_summary = s.prune != 0 ? 1 : 0;
  p.keep_prune_sequence = p.keep_summary;
  p.min_impurity = 1e-8;
  p.lift_depth = 0.1;
  p.missing_criterion = 5;
  p.score_code = -1;
  p.search_method = -1;
  p.exhaustive_limit = 5000;
  p.merge_limit = 5000;
  p.keep_growth_history = 1;
  p.max_surrogates = s.surrogates;
  p.reduce_mode = std::max(s.reduce_mode, 0);
  p.metrics = interval ? kIntervalMetrics : kClassMetrics;
  return p;
}

void print_messages(EngineMethods* methods) {
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  const auto fetch = reinterpret_cast<GxStatus (*)(EngineMethods*, std::int32_t*, const char16_t**)>(
      methods->fetch_messages);
  if (fetch(methods, &length, &text) == GX_OK && text != nullptr && length > 0) {
    // One message a line; each ends with its line end.
    std::string lines = host::narrow(std::u16string_view(text, static_cast<std::size_t>(length)));
    if (!lines.ends_with('\n')) lines += '\n';
    std::printf("\nmessages\n%s", lines.c_str());
  }
}

std::string settings_conflict(const Settings& s, const InstanceRequest& request) {
  // A local instance has one set of node tables: nothing meets.
  if (s.reduce_mode >= 0 && !request.on_grid) {
    return "--reduce-mode needs --grid: it says how the ranks' node tables meet";
  }
  if (request.role && (s.validation > 0.0 || s.test > 0.0)) {
    return "--validation and --test draw the roles that --role reads from a column: give one or the other";
  }
  const bool cv = s.cv.folds > 0;
  if ((s.cv.search || s.cv.assess) && !cv) return "--search and --assess need --folds";
  if (!cv) return {};
  if (s.cv.search && s.prune == kPruneByError) {
    return "--search is not given with --prune error: the candidates come from the tree";
  }
  if ((s.criteria & (s.criteria - 1)) != 0) {
    return "--folds needs a model of one tree: one criterion";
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
  using CrossValidate = GxStatus (*)(EngineMethods*, const CrossValidationRequest*,
                                     CrossValidationResult*);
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
  return reinterpret_cast<CrossValidate>(methods->cross_validate)(methods, &request, &result);
}

}  // namespace app
