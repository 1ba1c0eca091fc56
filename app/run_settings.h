// The settings of a model that gxgrove run reads, shared with gxgrove cv,
// which builds the same model: one parser, one set of defaults, and the
// create-model parameters made from them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "platform/engine.h"
#include "platform/model_params.h"
#include "platform/variable_node.h"
#include "platform/versioned_records.h"

namespace app {

// How the prune value is cross-validated: on `folds` random folds, either
// judged as it is or searched over the candidates of `item`.
struct CrossValidationSettings {
  std::int32_t folds = 0;  // 0: no cross-validation
  bool search = false;     // --search given
  CrossValidationItem item{};
  bool assess = false;  // judge the chosen value after the search
};

// The pruning method when it follows the target's kind: pessimistic for a
// class target, error for an interval target. It is the default of a
// cross-validation (gxgrove cv, and gxgrove run with --folds), which judges
// a pruning.
inline constexpr std::int32_t kPruneByTargetKind = -1;
// The measure when none is given: the pruning method's own metric (none
// for pessimistic pruning, which takes no measure).
inline constexpr std::int32_t kMeasureByMethod = -1;
// The bins of an interval input when none are given: equal widths from its
// least to its largest value. On public data sets (tools/bin_count_study.py)
// trees held out the least error from 32 to 64 bins, and 10 were coarse
// for a skewed input; a run over 10^6 rows takes as long at 64 as at 10.
inline constexpr std::int32_t kDefaultBins = 64;
// The stop operator when none is given: a metric pruning stops before the
// first collapse that costs at least the prune value times the tree's
// average gain per leaf (">="); operator 0 would stop before any collapse.
inline constexpr std::int32_t kDefaultStopOperator = 1;

struct Settings {
  std::int32_t criteria = 0;  // 0: by the target's kind
  std::int32_t max_branches = 2;
  std::int32_t max_depth = 0;  // 0: 6, or none with a leaf limit
  std::int32_t leaves = 0;
  double min_branch_weight = 1.0;
  std::int32_t bins = kDefaultBins;
  double significance = 0.2;
  std::int32_t seed = 7;
  std::int32_t prune = 0;  // 0: not pruned
  std::int32_t measure = kMeasureByMethod;
  std::int32_t stop_operator = kDefaultStopOperator;
  double prune_value = 0.25;
  bool stop_test_given = false;  // --operator or --prune-value given
  // Settled: a pruning by ase or misc judged on validation rows keeps the
  // subtree of the least measure (settle_defaults).
  bool least_measure = false;
  std::int32_t choose = 0;  // the statistic that chooses the tree; 0: the first tree
  double validation = 0.0;  // share of the rows drawn for each role
  double test = 0.0;
  std::int32_t surrogates = 0;   // most surrogate rules of a split
  std::int32_t reduce_mode = -1;  // how a grid's node tables meet; -1: not given (whole)
  // The split search.
  bool bonferroni = false;
  std::int32_t missing_policy = 0;
  std::int32_t missing_measure = 0;  // of --missing best; 0: not given (ASE)
  double min_level_count = 0.0;
  std::vector<std::string> ordinal;  // inputs whose levels are ordered
  std::string event;  // the event level of a class target; empty: the first level
  bool split_once = false;
  std::int32_t search_method = -1;  // -1: automatic
  std::int32_t exhaustive_limit = 5000;
  std::int32_t merge_limit = 5000;
  bool limits_given = false;
  std::string out_dir;  // empty: no files
  // The results written with --out; none chosen: all of them.
  bool only_tables = false;
  bool only_code = false;
  bool only_score = false;
  bool data_dump = false;  // table 24 among the tables
  CrossValidationSettings cv;
};

// The code of pruning by error, whose search takes its candidates from
// the tree.
inline constexpr std::int32_t kPruneByError = 9;
// The codes of pruning by ASE, by misclassification and by RSS.
inline constexpr std::int32_t kPruneByAse = 5;
inline constexpr std::int32_t kPruneByMisclassification = 6;
inline constexpr std::int32_t kPruneByRss = 8;

// The levels of a class target as the model has them (its missing level
// aside), read from the local instance's data set; empty on a grid, whose
// client holds no levels.
std::vector<std::string> target_levels(const gx::VariableNode& target);

// The refusal of an --event that names no level of the target; empty when
// it names one or is not given (on a grid, the engine checks it).
std::string event_conflict(const Settings& s, const gx::VariableNode& target);

// Prints the event level of the model's class target of two levels, the
// level whose rows ROC, sensitivity and lift count as events.
void print_event_level(EngineMethods* methods, std::int32_t model_id);

// The help lines of the cross-validation settings, with the default of
// --folds.
std::string cross_validation_usage(const char* folds_default);

// One setting of the command; false when `arg` is none of them, else true
// with `error` empty or saying what is wrong. `value(v)` takes the
// setting's value.
bool take_setting(Settings& s, const std::string& arg, const std::function<bool(std::string&)>& value,
                  std::string& error);

// What the settings ask that no model can give, as a message naming the
// setting; empty when nothing.
std::string settings_conflict(const Settings& s, const InstanceRequest& request);

// Whether the model's subtrees are judged on validation rows: drawn by
// --validation, or read from the role column (`role_source`, the model's
// ModelParams.role_source, bit 1).
bool judged_on_validation(const Settings& s, std::int32_t role_source);

// The settings whose defaults follow the target's kind and the rows that
// judge the subtrees, made definite: the pruning method and measure, and
// whether the pruning keeps the subtree of the least measure.
void settle_defaults(Settings& s, bool interval, bool validation);

// What the settled settings ask that a model of this target and these
// inputs cannot do (a criterion or a pruning method of the other target
// kind, an ordinal input that is not a class input, ...), as a message
// naming the setting; empty when nothing.
std::string model_conflict(const Settings& s, const std::vector<gx::VariableNode>& nodes);

// The arrays the create-model parameters point into.
struct ModelArrays {
  std::vector<std::int32_t> inputs;  // the inputs' variable indexes
  std::vector<std::uint8_t> ordinal;  // per input 1 when its levels are ordered
  std::string event;  // the event level as the model takes it (kEventLevelBytes)
};

// The model takes its event level as the first bytes of a level's text, so
// many, blanks after a shorter one.
inline constexpr std::size_t kEventLevelBytes = 32;

// The least variance of the rows of a node that an interval target splits,
// as a share of the square of the target's range, so that the threshold
// follows the target's unit.
inline constexpr double kLeastVarianceShare = 1e-10;

// The least impurity the engine splits an interval target's node at: the
// share above of the squared range; where the target holds no two distinct
// numbers, the largest double (nothing to split).
double least_impurity(double target_range);

// The create-model parameters of the settled settings over the target
// (nodes[0]) and the inputs (the other nodes), pointing into `arrays`;
// `target_range` the range of the target's numbers in the file.
gx::ModelParams model_params(const Settings& s, const std::vector<gx::VariableNode>& nodes,
                             ModelArrays& arrays, bool interval, double target_range);

// The name of a criterion bit ("entropy"), or empty for none.
std::string_view criterion_name(std::int32_t bit);

// The engine's messages on stdout, when it has any.
void print_messages(EngineMethods* methods);

// After a failed step: a request the engine refuses (a setting it cannot
// carry out) gets its one line and exit 2; any other failure names the
// step and the status, then the engine's messages, and exit 1. With the
// target, a target of too many levels is told with its count and the
// limit.
int engine_failed(const char* command, const char* step, EngineMethods* methods, GxStatus status,
                  const gx::VariableNode* target = nullptr);

// Where memory ran out in a model's step, for the program's one line on it:
// the step, what the model's memory grows with (the inputs, the target's
// levels, the workers) and what to change.
std::string memory_needs(const char* step, const InstanceFacts& facts);

// Whether a cross-validation searches the prune value: asked by --search,
// or always for pruning by error.
bool cv_searches(const Settings& s);

// After a search of the prune value: one line saying that every candidate
// was judged alike (the same mean average squared error, so that the
// first is chosen whatever it is), or empty when they differ.
std::string search_tie_line(EngineMethods* methods, std::int32_t model_id);

// Cross-validates the model's pruning as the settings ask; `chosen` gets
// the value judged or chosen.
GxStatus cross_validate_model(EngineMethods* methods, std::int32_t model_id, const Settings& s,
                              double& chosen);

}  // namespace app
