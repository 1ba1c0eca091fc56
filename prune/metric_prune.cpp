#include "prune/metric_prune.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "frame/stop_watch.h"
#include "frame/util/missing.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/scan_best.h"
#include "prune/prune_steps.h"
#include "prune/sequence_rows.h"
#include "prune/status_ids.h"
#include "prune/twig_class.h"
#include "prune/twig_group.h"
#include "tree/metrics.h"
#include "tree/ranked.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

bool interval_model(const ModelContext& model) { return model.target_level_count < 0; }

// The row metrics of a method or measure code for a class target (null for
// none: lift, the leaf count, no measure).
ClassRowMetric class_metric_of(std::int32_t code) {
  switch (code) {
    case PRUNE_GINI: return &count_table_gini;
    case PRUNE_ENTROPY: return &count_table_entropy;
    case PRUNE_ASE: return &leaf_class_ase;
    case PRUNE_MISCLASSIFICATION:
    case PRUNE_ERROR: return &count_table_misclassification;
    case PRUNE_RSS: return &leaf_class_rss;
    default: return nullptr;
  }
}

IntervalRowMetric interval_metric_of(std::int32_t code) {
  switch (code) {
    case PRUNE_ASE: return &leaf_interval_ase;
    case PRUNE_RSS:
    case PRUNE_ERROR: return &leaf_interval_rss;
    default: return nullptr;
  }
}

bool is_rss(ClassRowMetric c, IntervalRowMetric i) {
  return c == &leaf_class_rss || i == &leaf_interval_rss;
}

constexpr std::int32_t column_of(AssessmentMetric metric) { return static_cast<std::int32_t>(metric); }

// The AssessmentMetric column of a measure (the leaf count: by the method).
std::int32_t measure_column(std::int32_t measure, std::int32_t method, bool interval) {
  const std::int32_t error_column = column_of(interval ? AssessmentMetric::METRIC_RSS
                                                       : AssessmentMetric::METRIC_MISC_RATE);
  switch (measure) {
    case PRUNE_GINI: return column_of(AssessmentMetric::METRIC_GINI);
    case PRUNE_ENTROPY: return column_of(AssessmentMetric::METRIC_ENTROPY);
    case PRUNE_LIFT: return column_of(AssessmentMetric::METRIC_LIFT);
    case PRUNE_ASE: return column_of(AssessmentMetric::METRIC_ASE);
    case PRUNE_MISCLASSIFICATION: return column_of(AssessmentMetric::METRIC_MISC_RATE);
    case PRUNE_RSS: return column_of(AssessmentMetric::METRIC_RSS);
    case PRUNE_ERROR: return error_column;
    case PRUNE_LEAVES:
      if (interval) {
        if (method == PRUNE_ASE) return column_of(AssessmentMetric::METRIC_ASE);
        return method == PRUNE_RSS || method == PRUNE_ERROR ? column_of(AssessmentMetric::METRIC_RSS)
                                                            : kNoMeasureColumn;
      }
      return method == PRUNE_ERROR ? error_column : measure_column(method, method, interval);
    default: return kNoMeasureColumn;
  }
}

bool class_only(std::int32_t code) {
  return code == PRUNE_GINI || code == PRUNE_ENTROPY || code == PRUNE_LIFT ||
         code == PRUNE_MISCLASSIFICATION;
}

// The methods that keep the subtree of the smallest measure when they have
// one.
bool keeps_best_subtree(std::int32_t method) { return method == PRUNE_RSS || method == PRUNE_ERROR; }

// Lift as the measure keeps the subtree of the greatest lift over the whole
// sequence (its value is the negated event rate, so the smallest), whatever
// the method: a stop test on the rate lost by one collapse cannot find it,
// since a collapse that loses lift may come before one that gains more.
bool keeps_best_subtree(std::int32_t method, std::int32_t measure) {
  if (measure == PRUNE_LIFT) return true;
  return keeps_best_subtree(method) && measure != PRUNE_NONE && measure != PRUNE_LEAVES;
}

bool is_twig(const TreeNode* node) {
  for (std::uint32_t b = 0; b < node->child_count; ++b) {
    if (node->children[b]->is_leaf == 0) return false;
  }
  return true;
}

TreeNode* root_of(const ModelContext* model, std::int32_t t) {
  return model->trees[t] != nullptr ? model->trees[t]->root : nullptr;
}

std::int32_t widest_split(TreeNode* node, void* data) {
  auto* widest = static_cast<std::int32_t*>(data);
  *widest = std::max(*widest, static_cast<std::int32_t>(node->child_count));
  return 0;
}

}  // namespace

GxStatus resolve_metric_config(const ModelContext& model, MetricConfig* out) {
  const bool interval = interval_model(model);
  std::int32_t method = model.params.pruning_method;
  std::int32_t measure = model.params.assessment_measure;
  if (method == PRUNE_NONE) {
    method = interval ? PRUNE_ASE : PRUNE_ENTROPY;
    measure = PRUNE_NONE;
  }
  bool best_subtree = false;
  if (model.params.stop_operator == STOP_ALWAYS) {
    if (measure != PRUNE_LEAVES) return ST_PRUNE_STOP_RULE;
    measure = PRUNE_NONE;
  } else if (keeps_best_subtree(method, measure)) {
    best_subtree = true;
  }
  if (method < PRUNE_GINI || method > PRUNE_ERROR || method == PRUNE_LEAVES) return ST_PRUNE_METHOD;
  if (interval && class_only(method)) return ST_PRUNE_INTERVAL;
  // A negative code is refused with the codes above the last: it names no
  // measure.
  if (measure < PRUNE_NONE || measure > PRUNE_ERROR || measure == PRUNE_PESSIMISTIC) {
    return ST_PRUNE_MEASURE;
  }
  if (interval && class_only(measure)) return ST_PRUNE_INTERVAL;

  MetricConfig c;
  c.method = method;
  c.measure = measure;
  c.column = measure_column(measure, method, interval);
  const std::int32_t rows_of = measure == PRUNE_ERROR ? method : measure;
  c.row_metric = measure != PRUNE_NONE && measure != PRUNE_LEAVES &&
                 (interval ? interval_metric_of(rows_of) != nullptr
                           : class_metric_of(rows_of) != nullptr);
  c.mode = best_subtree     ? MetricMode::BestSubtree
           : measure == PRUNE_NONE   ? MetricMode::KeepAll
           : measure == PRUNE_LEAVES ? MetricMode::LeafCount
                            : MetricMode::Threshold;
  *out = c;
  return GX_OK;
}

std::int32_t prune_stop_test(const ModelContext* model, std::int32_t tree, double x,
                             std::int32_t /*children*/, double scale) {
  const std::int32_t m = model->params.assessment_measure;
  const std::int32_t o = model->params.stop_operator;
  const double v = model->params.prune_value;
  if (m >= PRUNE_GINI && m <= PRUNE_MISCLASSIFICATION) {
    const double limit = v * scale;
    switch (o) {
      case STOP_MEASURE_AT_LEAST:
      case STOP_AT_LEAST: return x >= limit ? 1 : 0;
      case STOP_BELOW: return x < limit ? 1 : 0;
      case STOP_AT_MOST: return x <= limit ? 1 : 0;
      case STOP_ABOVE: return x > limit ? 1 : 0;
      default: return 1;
    }
  }
  if (m == PRUNE_LEAVES) {
    if (o == STOP_ALWAYS) return 1;
    TreeNode* root = root_of(model, tree);
    const double leaves = root != nullptr ? tree_leaf_count(root) : 0;
    switch (o) {
      case STOP_BELOW: return leaves < v ? 1 : 0;
      case STOP_ABOVE: return leaves > v ? 1 : 0;
      case STOP_AT_LEAST: return leaves >= v ? 1 : 0;
      default: return leaves <= v ? 1 : 0;
    }
  }
  return 1;
}

namespace {

// The values of a twig: the node taken as one leaf (M_node with its weight)
// and the subtree as it stands (M_sub).
struct TwigValues {
  double node = kMissing;
  double node_weight = 0.0;
  double branches = kMissing;
};

// Lift: M_node is 0 when the twig's rows have weight, and M_sub the event
// rate at the lift depth of the tree with the twig collapsed.
TwigValues lift_twig_values(MetricTwigSearch& s, const TreeNode* node,
                            const double* rows, DataRole role) {
  const ModelContext& model = *s.model;
  const std::int32_t cells = model.cells_per_entry;
  const auto k = static_cast<std::int32_t>(node->child_count);
  TwigValues v;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(k) * cells; ++i) {
    v.node_weight += rows[i];
  }
  if (!(v.node_weight > 0.0)) return v;
  v.node = 0.0;
  const double depth = lift_depth_for_role(model.lift_depth_weights, role);
  s.reading = RankedReading{};
  s.indexed = false;
  if (s.index != nullptr && s.index->exact() && s.index->role() == role) {
    s.item = s.index->twig_item(node, rows);
    s.indexed = true;
    s.side = RankedIndex::Side::Across;
    if (s.group_place != nullptr) {
      s.side = s.index->twig_side(s.item, *s.group_place, s.group_least, &s.witness);
      if (s.side != RankedIndex::Side::Across) {
        v.branches = s.group_rate;
        return v;
      }
    }
    if (!s.index->shared_twig_rate(s.item, depth, &v.branches, &s.reading)) {
      v.branches = s.index->own_twig_rate(node, s.item, depth, &s.reading);
    }
    return v;
  }
  const double* items[1] = {rows};
  const std::int32_t item_rows[1] = {k};
  const TreeNode* const* children = node->children;
  v.branches = lift_at_depth(items, item_rows, 1, children, k, s.ranked, cells, model.event_level,
                             depth, role);
  return v;
}

TwigValues row_twig_values(const MetricTwigSearch& s, const TreeNode* node,
                           const double* train, const double* valid) {
  const ModelContext& model = *s.model;
  const std::int32_t cells = model.cells_per_entry;
  const bool interval = interval_model(model);
  const auto k = static_cast<std::int32_t>(node->child_count);
  // The error kernels compare the training rows with the validation rows;
  // the impurity kernels read the counts measured (validation or training).
  const bool compares = interval || s.class_metric == &leaf_class_ase ||
                        s.class_metric == &leaf_class_rss;
  const double* table = compares || valid == nullptr ? train : valid;
  const double* compared = compares ? valid : nullptr;
  TwigValues v;
  if (interval) {
    v.node = s.interval_metric(table, compared, cells, k, &v.node_weight, s.total_weight,
                               kMissing, 1, nullptr);
  } else {
    const std::int32_t p = predicted_class(train, k, cells, nullptr, nullptr, -1);
    v.node = s.class_metric(table, compared, cells, k, &v.node_weight, 0.0, p, 0, nullptr);
  }
  if (is_missing(v.node)) return v;
  const bool sums = s.sum_of_squares;
  v.branches = sum_rows_metric(
      table, compared, cells, k, nullptr, s.total_weight, interval ? nullptr : s.class_metric,
      interval ? s.interval_metric : nullptr, s.levels, s.means, 1, sums ? s.ones : nullptr,
      sums ? k : 0, 0, interval ? 1 : 0, nullptr);
  return v;
}

}  // namespace

namespace {

// What the twig search makes of one node: nothing (no twig, or no value
// without training counts), a twig whose node value is missing or whose
// branches' is (either ends the walk), or a change.
struct TwigJudgement {
  enum Kind : std::uint8_t { None, NoNodeValue, NoBranchValue, Change } kind = None;
  double value = kMissing;  // the change, or the node value where the branches have none
};

TwigJudgement judge_twig(MetricTwigSearch* s, TreeNode* node) {
  TwigJudgement j;
  if (node->is_leaf != 0 || !is_twig(node)) return j;
  const auto k = static_cast<std::int32_t>(node->child_count);
  const double* train = node->train_sums;
  if (train == nullptr || k > s->capacity) return j;  // no value without training counts
  const double* valid = s->validation ? node->valid_sums : nullptr;
  for (std::int32_t j = 0; j < k; ++j) {
    s->levels[j] = node->children[j]->predicted_level;
    s->means[j] = node->children[j]->predicted_mean;
  }
  const TwigValues v =
      s->lift ? lift_twig_values(*s, node, valid != nullptr ? valid : train,
                                 valid != nullptr ? DataRole::ROLE_VALIDATION
                                                  : DataRole::ROLE_TRAINING)
              : row_twig_values(*s, node, train, valid);
  if (is_missing(v.node)) {
    j.kind = TwigJudgement::NoNodeValue;
    return j;
  }
  if (is_missing(v.branches)) {
    j.kind = TwigJudgement::NoBranchValue;
    j.value = v.node;
    return j;
  }
  // A sum of squares is already a total: the change is the difference.
  // Lift's M_node is 0: the change is the rate negated.
  double change = s->lift             ? -v.branches
                  : s->sum_of_squares ? v.node - v.branches
                                      : v.node_weight / s->total_weight * v.node - v.branches;
  if (s->divide && k > 1) change /= static_cast<double>(k - 1);
  j.kind = TwigJudgement::Change;
  j.value = change;
  return j;
}

}  // namespace

std::int32_t metric_twig_visitor(TreeNode* node, void* data) {
  auto* s = static_cast<MetricTwigSearch*>(data);
  if (node->is_leaf != 0) return 2;
  const TwigJudgement j = judge_twig(s, node);
  switch (j.kind) {
    case TwigJudgement::None: return 0;
    case TwigJudgement::NoNodeValue:
      s->best = node;
      s->change = 0.0;
      return 1;
    case TwigJudgement::NoBranchValue:
      s->second = s->best != nullptr ? s->change : s->second;
      s->change = j.value;
      s->best = node;
      return 1;
    case TwigJudgement::Change: break;
  }
  if (s->best == nullptr || is_missing(s->change) || j.value < s->change) {
    if (s->best != nullptr) s->second = s->change;
    s->best = node;
    s->change = j.value;
  }
  return 0;
}

namespace {

// A best subtree saved for later (MetricRun::save_later): the tree as it
// was when the first was saved, with its free lists in the live tree's
// order, and the split keys of the twigs collapsed since, of which the
// first `best` make the best subtree (-1: none saved so).
struct LaterCopy {
  TreeNode* start;
  std::int32_t* keys;
  std::int32_t count;
  std::int32_t capacity;
  std::int32_t best;
  std::int32_t reserved;
};

// The working values of a run, one entry per tree, and the scratch of the
// twig searches.
struct MetricWork {
  MemoryPool* pool = nullptr;
  std::int32_t trees = 0;
  TreeNode** copies = nullptr;
  TreeNode** twigs = nullptr;
  std::uint8_t* finished = nullptr;
  double* changes = nullptr;  // (Change, Change2) per tree
  double* subtree_metric = nullptr;
  double* node_metric = nullptr;
  double* chosen_id = nullptr;
  double* scale = nullptr;  // G
  double* best = nullptr;   // H
  std::int32_t capacity = 0;
  std::int32_t* levels = nullptr;
  double* means = nullptr;
  double* ones = nullptr;
  LaterCopy* later_ = nullptr;  // per tree
};

bool make_work(MemoryPool* pool, ModelContext* model, MetricWork& w) {
  const std::int32_t T = model->tree_count;
  w.pool = pool;
  w.trees = T;
  w.copies = pool_array<TreeNode*>(pool, T, ALLOC_ZERO);
  w.twigs = pool_array<TreeNode*>(pool, T, ALLOC_ZERO);
  w.finished = pool_array<std::uint8_t>(pool, T, ALLOC_ZERO);
  w.changes = pool_array<double>(pool, 2 * static_cast<std::int64_t>(T), ALLOC_ZERO);
  w.subtree_metric = pool_array<double>(pool, T, 0);
  w.node_metric = pool_array<double>(pool, T, 0);
  w.chosen_id = pool_array<double>(pool, T, 0);
  w.scale = pool_array<double>(pool, T, ALLOC_ZERO);
  w.best = pool_array<double>(pool, T, 0);
  std::int32_t widest = 2;
  for (std::int32_t t = 0; t < T; ++t) {
    if (TreeNode* root = root_of(model, t)) for_each_split_node(root, &widest, widest_split);
  }
  w.capacity = widest;
  w.levels = pool_array<std::int32_t>(pool, widest, 0);
  w.means = pool_array<double>(pool, widest, 0);
  w.ones = pool_array<double>(pool, widest, 0);
  w.later_ = pool_array<LaterCopy>(pool, T, ALLOC_ZERO);
  if (w.later_ == nullptr || w.copies == nullptr || w.twigs == nullptr || w.finished == nullptr || w.changes == nullptr ||
      w.subtree_metric == nullptr || w.node_metric == nullptr || w.chosen_id == nullptr ||
      w.scale == nullptr || w.best == nullptr || w.levels == nullptr || w.means == nullptr ||
      w.ones == nullptr) {
    return false;
  }
  for (std::int32_t t = 0; t < T; ++t) {
    w.subtree_metric[t] = w.node_metric[t] = w.chosen_id[t] = w.best[t] = kMissing;
    w.later_[t].best = -1;
  }
  for (std::int32_t j = 0; j < widest; ++j) w.ones[j] = 1.0;
  return true;
}

// The copies of the best subtrees saved for later: each tree's starting
// copy with the collapses that lead to its best subtree, collapsed as the
// run collapsed them (the same keys, sums and predictions), its free lists
// then as a copy's are. A starting copy that no best subtree needs goes.
GxStatus save_later_copies(ModelContext* model, MetricWork& w) {
  GxStatus status = GX_OK;
  for (std::int32_t t = 0; w.later_ != nullptr && t < w.trees; ++t) {
    LaterCopy& later = w.later_[t];
    TreeNode* copy = later.start;
    later.start = nullptr;
    if (copy == nullptr) continue;
    if (later.best < 0 || status != GX_OK) {
      discard_tree_copy(model, copy);
      continue;
    }
    // The copy's leaves join no ranked list (install_tree_copy ranks them
    // afresh), and none of them is in a live one.
    TreeNode** lists = model->leaf_lists;
    model->leaf_lists = nullptr;
    for (std::int32_t i = 0; i < later.best && status == GX_OK; ++i) {
      TreeNode* node = node_by_index(copy->tree->root, 0, later.keys[i]);
      if (node == nullptr || collapse_to_leaf(model, t, node, nullptr, nullptr) == nullptr) {
        status = GX_OUT_OF_MEMORY;
      }
    }
    model->leaf_lists = lists;
    TreeNode* root = copy->tree->root;
    if (status != GX_OK) {
      discard_tree_copy(model, root);
      continue;
    }
    reverse_free_lists(root->tree);
    w.copies[t] = root;
  }
  return status;
}

void free_work(MetricWork& w) {
  for (std::int32_t t = 0; w.later_ != nullptr && t < w.trees; ++t) pool_release(w.pool, w.later_[t].keys);
  pool_release(w.pool, w.later_);
  for (void* block : {static_cast<void*>(w.copies), static_cast<void*>(w.twigs),
                      static_cast<void*>(w.finished), static_cast<void*>(w.changes),
                      static_cast<void*>(w.subtree_metric), static_cast<void*>(w.node_metric),
                      static_cast<void*>(w.chosen_id), static_cast<void*>(w.scale),
                      static_cast<void*>(w.best), static_cast<void*>(w.levels),
                      static_cast<void*>(w.means), static_cast<void*>(w.ones)}) {
    pool_release(w.pool, block);
  }
}

// The twigs of a tree in the order of the twig search's walk (their split
// keys) with what the search makes of each, so that the walk's outcome is
// found in log time: its best, its runner-up and the first twig that ends
// it. A twig keeps its value while it is a twig; a collapse takes one out
// and may make its parent one. A change that is the missing value (which
// any later twig would replace) is left to the walk. Values set between
// searches are put in order once, at the next search (a collapse under
// lift may change the value of nearly every twig).
class TwigOrder {
 public:
  explicit TwigOrder(MemoryPool* pool) : pool_(pool), scan_(pool, true) {}
  TwigOrder(const TwigOrder&) = delete;
  TwigOrder& operator=(const TwigOrder&) = delete;
  ~TwigOrder() { pool_release(pool_, kinds_); }

  bool make(std::int32_t keys) {
    keys_ = std::max(keys, 1);
    kinds_ = pool_array<std::uint8_t>(pool_, keys_, ALLOC_ZERO);
    return kinds_ != nullptr && scan_.make(keys_);
  }

  void put(const TreeNode* node, const TwigJudgement& j) {
    const std::int32_t key = node->registry_index;
    if (key < 0 || key >= keys_) return;
    drop(key);
    if (j.kind == TwigJudgement::None) return;
    kinds_[key] = j.kind;
    if (j.kind == TwigJudgement::Change && is_missing(j.value)) ++missing_changes_;
    scan_.hold_later(key, j.value, j.kind != TwigJudgement::Change);
  }

  void drop(std::int32_t key) {
    if (key < 0 || key >= keys_ || kinds_[key] == TwigJudgement::None) return;
    if (in_group(key)) {
      leave_group(key);
      return;
    }
    if (in_class(key)) {
      leave_class(key);
      return;
    }
    if (kinds_[key] == TwigJudgement::Change && is_missing(scan_.value(key))) --missing_changes_;
    kinds_[key] = TwigJudgement::None;
    scan_.drop_later(key);
  }

  // Twigs that share one value, a number (the group): the scan holds
  // them as one entry, their first key, since a later key of the same
  // value never takes the first one's place and a stop ahead of the first
  // is ahead of them all.
  bool make_group() { return group_.make(pool_, keys_); }
  bool in_group(std::int32_t key) const { return group_.contains(key); }
  std::int32_t group_first() const { return group_.first(); }
  void join_group(std::int32_t key) {
    drop(key);
    if (key < 0 || key >= keys_) return;
    kinds_[key] = TwigJudgement::Change;
    const std::int32_t first = group_.first();
    group_.insert(key);
    if (first >= 0 && first < key) return;
    if (first >= 0) scan_.drop_later(first);
    scan_.hold_later(key, group_value_, false);
  }
  void group_value(double value) {
    group_value_ = value;
    const std::int32_t first = group_.first();
    if (first >= 0) change(first, value);
  }

  // Lift's classes of twigs valued from the list's own sums (each held
  // as one entry like the group: its first member, minus the class's
  // rate).
  void use_classes(LiftClasses* classes) { classes_ = classes; }
  bool in_class(std::int32_t key) const {
    return classes_ != nullptr && classes_->class_of(key) >= 0;
  }
  // The twig into the class of its reading; false where it is not taken
  // in (it is then as it was).
  bool join_class(std::int32_t key, const RankedReading& reading, double rate) {
    if (classes_ == nullptr || key < 0 || key >= keys_) return false;
    drop(key);
    std::int32_t first = -1;
    const std::int32_t c = classes_->join(key, reading, rate, &first);
    if (c < 0) return false;
    kinds_[key] = TwigJudgement::Change;
    if (first >= 0 && first < key) return true;
    if (first >= 0) scan_.drop_later(first);
    scan_.hold_later(key, -classes_->rate(c), false);
    return true;
  }
  // The class's first member takes its new rate.
  void class_revalued(std::int32_t c) { change(classes_->first(c), -classes_->rate(c)); }

  bool made() const { return kinds_ != nullptr; }
  std::int32_t keys() const { return keys_; }
  bool holds_change(std::int32_t key) const { return kinds_[key] == TwigJudgement::Change; }

  // A new change for a twig held with one.
  void change(std::int32_t key, double value) {
    const double held = scan_.value(key);
    if (std::bit_cast<std::uint64_t>(held) == std::bit_cast<std::uint64_t>(value)) return;
    if (is_missing(held)) --missing_changes_;
    if (is_missing(value)) ++missing_changes_;
    scan_.hold_later(key, value, false);
  }
  bool usable() const { return missing_changes_ == 0 && !abandoned_; }
  // The values held may no longer be the search's: the walk decides.
  void abandon() { abandoned_ = true; }

  // What the walk of metric_twig_visitor leaves in the search.
  void search(const TreeHeader* tree, MetricTwigSearch& s) {
    scan_.settle();
    const std::int32_t stop = scan_.first_stop();
    std::int32_t best = -1;
    std::int32_t before = -1;
    scan_.scan(stop >= 0 ? stop : scan_.size(), best, before);
    if (before >= 0) s.second = scan_.value(before);
    if (best >= 0) {
      s.best = tree->split_registry[best];
      s.change = scan_.value(best);
    }
    if (stop < 0) return;
    if (kinds_[stop] == TwigJudgement::NoBranchValue) {
      if (best >= 0) s.second = s.change;
      s.change = scan_.value(stop);
    } else {
      s.change = 0.0;
    }
    s.best = tree->split_registry[stop];
  }

 private:
  void leave_group(std::int32_t key) {
    const std::int32_t first = group_.first();
    group_.erase(key);
    kinds_[key] = TwigJudgement::None;
    if (key != first) return;
    scan_.drop_later(key);
    const std::int32_t next = group_.first();
    if (next >= 0) scan_.hold_later(next, group_value_, false);
  }

  void leave_class(std::int32_t key) {
    const std::int32_t c = classes_->class_of(key);
    const std::int32_t first = classes_->leave(key);
    kinds_[key] = TwigJudgement::None;
    if (key != first) return;
    scan_.drop_later(key);
    if (classes_->live(c)) scan_.hold_later(classes_->first(c), -classes_->rate(c), false);
  }

  MemoryPool* pool_;
  ScanBest scan_;
  KeyBits group_;
  double group_value_ = 0.0;
  LiftClasses* classes_ = nullptr;
  std::int32_t keys_ = 0;
  std::uint8_t* kinds_ = nullptr;
  std::int32_t missing_changes_ = 0;
  bool abandoned_ = false;
};

// The last place of the ranked list that any twig's lift value read.
struct LiftReach {
  RankedKey last;
  bool held;

  void widen(const RankedKey& key) {
    if (!held || ranked_key_before(last, key)) last = key;
    held = true;
  }
};

// A twig's lift item, where the index gave its value, and its side of the
// place the list's walk reaches the depth.
struct LiftItem {
  RankedIndex::TwigItem item;
  bool indexed;
  RankedIndex::Side side;
};

// A twig valued on its own: what its lift value read of the list, and
// whether the index gave it.
struct OwnTwig {
  RankedReading reading;
  bool indexed;
};

// The lift values of one tree's twigs: the group of those on one side of
// the place where the list's walk reaches the depth, which share the list's
// rate, and the rest, each valued on its own.
struct LiftTree {
  LiftGroup group;
  KeyList<OwnTwig> own;
  LiftClasses classes;

  bool make(MemoryPool* pool, std::int32_t keys) {
    return group.make(pool, keys) && own.make(pool, keys) && classes.make(pool, keys);
  }
  void forget(std::int32_t key) {
    own.erase(key);
    group.leave(key);
  }
};

// One run of the loop: the model, its configuration and working values.
class MetricRun {
 public:
  MetricRun(ModelContext* model, const MetricConfig& config, MetricWork& work,
            SubtreeRecord* records)
      : model_(model), c_(config), w_(work), sums_(model, work.pool) {
    validation_ = model->validation_blocks != nullptr;
    role_ = validation_ ? DataRole::ROLE_VALIDATION : DataRole::ROLE_TRAINING;
    recording_ = c_.method == PRUNE_ERROR && model->record_sequence != 0;
    // The records answer for a best-subtree run of method 9 on training
    // rows only: there the prune value is the scale and nothing else.
    const bool answerable = c_.mode == MetricMode::BestSubtree && c_.method == PRUNE_ERROR &&
                            !validation_ && !recording_;
    records_ = answerable ? records : nullptr;
    for (std::int32_t t = 0; records_ != nullptr && t < w_.trees; ++t) {
      records_[t].length = 0;
      records_[t].complete = true;
      records_[t].penalised = keeps_best_subtree(c_.method);
    }
  }

  // Scale, error sequence, the copies taken at the start and row 0.
  GxStatus start(std::int32_t* iteration) {
    if (recording_ && !make_error_sequence()) return GX_OUT_OF_MEMORY;
    if (model_->prune_thresholds != nullptr) {
      for (std::int32_t t = 0; t < w_.trees; ++t) model_->prune_thresholds[t] = kMissing;
    }
    // The error sequence that cross-validation reads keeps the walk's sums.
    if (const GxStatus s = sums_.start(MetricMask{1} << c_.column, role_, recording_); s != GX_OK) {
      return s;
    }
    if (!make_twig_orders()) return GX_OUT_OF_MEMORY;
    const bool best_subtree = c_.mode == MetricMode::BestSubtree;
    for (std::int32_t t = 0; t < w_.trees; ++t) {
      if (!c_.row_metric && !best_subtree) continue;
      if (const GxStatus s = scale_tree(t); s != GX_OK) return s;
    }
    if (c_.mode == MetricMode::KeepAll) {
      for (std::int32_t t = 0; t < w_.trees; ++t) {
        if (!save_copy(t)) return GX_OUT_OF_MEMORY;
      }
    }
    if (best_subtree) {
      *iteration = -1;
      return GX_OK;
    }
    *iteration = 0;
    return append_sequence_row(model_, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &sums_);
  }

  // One iteration; false when the loop ends (every tree finished, or
  // *status not 0).
  bool iterate(std::int32_t* iteration, GxStatus* status) {
    bool open = false;
    for (std::int32_t t = 0; t < w_.trees; ++t) open = open || w_.finished[t] == 0;
    if (!open) return false;
    ++*iteration;
    for (std::int32_t t = 0; t < w_.trees; ++t) {
      *status = step_tree(t, *iteration);
      if (*status != GX_OK) return false;
    }
    const bool row_first = c_.mode == MetricMode::BestSubtree;
    if (row_first) *status = append_row(*iteration);
    if (*status == GX_OK) *status = collapse_twigs();
    if (*status == GX_OK && !row_first) *status = append_row(*iteration);
    return *status == GX_OK;
  }

  bool collapse_failed() const { return collapse_failed_; }

  ~MetricRun() {
    for (std::int32_t t = 0; t < orders_made_; ++t) orders_[t].~TwigOrder();
    pool_release(w_.pool, orders_);
    pool_release(w_.pool, reach_);
    pool_release(w_.pool, removed_);
    pool_release(w_.pool, removed_weight_);
    for (std::int32_t t = 0; lift_items_ != nullptr && t < w_.trees; ++t) {
      pool_release(w_.pool, lift_items_[t]);
    }
    pool_release(w_.pool, lift_items_);
    for (std::int32_t t = 0; t < lift_made_; ++t) lift_[t].~LiftTree();
    pool_release(w_.pool, lift_);
  }
  MetricRun(const MetricRun&) = delete;
  MetricRun& operator=(const MetricRun&) = delete;

 private:
  // The index of tree t's ranked list in the loop's role (the place of a
  // collapsed leaf in log time and, where exact, the lift values without a
  // walk), or null.
  RankedIndex* index_of(std::int32_t t) const { return sums_.ranked(t, role_); }
  const RankedIndex* place_index(std::int32_t t) const {
    const RankedIndex* index = index_of(t);
    return index != nullptr ? index : sums_.ranked(t, DataRole::ROLE_TRAINING);
  }

  bool lift_index_exact(std::int32_t t) const {
    const RankedIndex* index = index_of(t);
    return index != nullptr && index->exact() && reach_ != nullptr;
  }

  // Every tree's twigs in walk order, valued by the method's search. Lift
  // values a twig by the tree's whole ranked list: its twigs are kept so
  // only where the index gives their values, and valued again where a
  // collapse changed the list at or before the last place one of them read.
  bool make_twig_orders() {
    if (w_.trees <= 0) return true;
    if (c_.method == PRUNE_LIFT) {
      lift_items_ = pool_array<LiftItem*>(w_.pool, w_.trees, ALLOC_ZERO);
      reach_ = pool_array<LiftReach>(w_.pool, w_.trees, ALLOC_ZERO);
      removed_ = pool_array<RankedKey>(w_.pool, w_.capacity, 0);
      removed_weight_ = pool_array<double>(w_.pool, w_.capacity, 0);
      lift_ = static_cast<LiftTree*>(
          w_.pool->alloc(w_.pool, sizeof(LiftTree) * static_cast<std::size_t>(w_.trees), 0));
      if (lift_items_ == nullptr || reach_ == nullptr || removed_ == nullptr ||
          removed_weight_ == nullptr || lift_ == nullptr) {
        return false;
      }
      while (lift_made_ < w_.trees) new (&lift_[lift_made_++]) LiftTree();
    }
    orders_ = static_cast<TwigOrder*>(
        w_.pool->alloc(w_.pool, sizeof(TwigOrder) * static_cast<std::size_t>(w_.trees), 0));
    if (orders_ == nullptr) return false;
    while (orders_made_ < w_.trees) {
      const std::int32_t t = orders_made_++;
      TwigOrder* order = new (&orders_[t]) TwigOrder(w_.pool);
      TreeNode* r = root(t);
      if (r == nullptr || (c_.method == PRUNE_LIFT && !lift_index_exact(t))) continue;
      if (!order->make(r->tree->split_count)) return false;
      if (c_.method == PRUNE_LIFT) {
        lift_items_[t] = pool_array<LiftItem>(w_.pool, order->keys(), ALLOC_ZERO);
        if (lift_items_[t] == nullptr || !lift_[t].make(w_.pool, order->keys()) ||
            !order->make_group()) {
          return false;
        }
        order->use_classes(&lift_[t].classes);
        place_lift(t);
      }
      for_each_split_node(r, this, [](TreeNode* node, void* run) {
        static_cast<MetricRun*>(run)->value_twig(node);
        return 0;
      });
    }
    return true;
  }

  TwigOrder* twig_order(std::int32_t t) const {
    return orders_ != nullptr && t >= 0 && t < orders_made_ && orders_[t].made() ? &orders_[t]
                                                                                 : nullptr;
  }

  // The node's place in its tree's twig order, valued as the method's
  // search values it.
  void value_twig(TreeNode* node) {
    const std::int32_t t = tree_of_node(node);
    TwigOrder* order = twig_order(t);
    if (order == nullptr) return;
    MetricTwigSearch s = search(t, c_.method, true);
    const bool lift = s.lift && lift_ != nullptr;
    if (lift && lift_[t].group.grouped()) {
      s.group_place = &lift_[t].group.at();
      s.group_least = lift_[t].group.least();
      s.group_rate = lift_[t].group.rate();
    }
    const TwigJudgement j = judge_twig(&s, node);
    const std::int32_t key = node->registry_index;
    if (!lift || key < 0 || key >= order->keys()) {
      order->put(node, j);
      return;
    }
    lift_[t].forget(key);
    const bool change = j.kind == TwigJudgement::Change;
    lift_items_[t][key] =
        LiftItem{s.item, s.indexed && change, change ? s.side : RankedIndex::Side::Across};
    if (change && s.indexed && s.side != RankedIndex::Side::Across) {
      join_lift_group(t, key, s.side, s.witness);
      return;
    }
    if (change) reach_[t].widen(s.reading.anchor);
    if (change && s.indexed && s.reading.split && order->join_class(key, s.reading, -j.value)) {
      return;
    }
    order->put(node, j);
    if (!change) return;
    lift_[t].own.add(key, OwnTwig{s.reading, s.indexed});
  }

  // The twig into tree t's group, on its side (its item's leaf: witness).
  void join_lift_group(std::int32_t t, std::int32_t key, RankedIndex::Side side,
                       const RankedKey& witness) {
    LiftItem& item = lift_items_[t][key];
    lift_[t].own.erase(key);
    item.side = side;
    if (!lift_[t].group.join(key, side, share_of_item(item.item), witness)) {
      // Without memory for it the twig is valued on its own.
      value_own_lift_twig(t, key);
      return;
    }
    orders_[t].join_group(key);
  }

  static double share_of_item(const RankedIndex::TwigItem& item) {
    return item.weight > 0.0 ? item.event / item.weight : 0.0;
  }

  // The twig valued on its own from its item (its rows and children are
  // as they were).
  void value_own_lift_twig(std::int32_t t, std::int32_t key) {
    RankedIndex* index = index_of(t);
    LiftItem& item = lift_items_[t][key];
    TreeNode* node = model_->trees[t]->split_registry[key];
    const double depth = lift_depth_for_role(model_->lift_depth_weights, role_);
    double rate = kMissing;
    RankedReading reading;
    if (!index->shared_twig_rate(item.item, depth, &rate, &reading)) {
      rate = index->own_twig_rate(node, item.item, depth, &reading);
    }
    item.side = RankedIndex::Side::Across;
    TwigOrder& order = orders_[t];
    reach_[t].widen(reading.anchor);
    if (reading.split && order.join_class(key, reading, rate)) {
      lift_[t].own.erase(key);
      return;
    }
    if (order.holds_change(key) && !order.in_group(key) && !order.in_class(key)) {
      order.change(key, -rate);
    } else {
      order.put(node, TwigJudgement{TwigJudgement::Change, -rate});
    }
    lift_[t].own.add(key, OwnTwig{reading, true});
  }

  // Tree t's place where its list's walk reaches the depth, and whether
  // its twigs are grouped there.
  void place_lift(std::int32_t t) {
    LiftGroup& group = lift_[t].group;
    if (!group.place(*index_of(t), lift_depth_for_role(model_->lift_depth_weights, role_))) return;
    orders_[t].group_value(-group.rate());
    reach_[t].widen(group.at());
  }

  // After a collapse of tree t's list: the place moved, and the twigs of
  // the group that the collapse may have moved off their side valued
  // again.
  void move_lift_place(std::int32_t t, const RankedChange& change) {
    LiftGroup& group = lift_[t].group;
    if (!group.grouped()) return;
    if (group.move(*index_of(t), lift_depth_for_role(model_->lift_depth_weights, role_), change)) {
      orders_[t].group_value(-group.rate());
      reach_[t].widen(group.at());
    }
    TreeNode* const* registry = model_->trees[t]->split_registry;
    for (std::int32_t key = group.take_moved(); key >= 0; key = group.take_moved()) {
      value_twig(registry[key]);
    }
  }

  // After a collapse of tree t's list: each lift class's anchor and rate
  // anew, and the members the collapse may have moved out of their class
  // out of it (valued again by revalue_lift_class_twigs).
  void move_lift_classes(std::int32_t t, const RankedChange& change, const RankedKey& changed) {
    LiftClasses& classes = lift_[t].classes;
    TwigOrder& order = orders_[t];
    classes.move(*index_of(t), lift_depth_for_role(model_->lift_depth_weights, role_), change,
                 changed);
    for (std::int32_t i = 0; i < classes.moved().count(); ++i) order.drop(classes.moved().at(i));
    for (std::int32_t c = 0; c < classes.bound(); ++c) {
      if (!classes.live(c)) continue;
      if (classes.revalued(c)) order.class_revalued(c);
      reach_[t].widen(classes.anchor(c));
    }
  }

  void revalue_lift_class_twigs(std::int32_t t) {
    TreeNode* const* registry = model_->trees[t]->split_registry;
    for (std::int32_t key = lift_[t].classes.take_moved(); key >= 0;
         key = lift_[t].classes.take_moved()) {
      value_twig(registry[key]);
    }
  }

  // Every twig of tree t valued on its own whose value a collapse of its
  // ranked list may have moved valued again: from its item, where the
  // index gave its value (into the group where it now lies on one side of
  // the place), else afresh.
  void revalue_lift_twigs(std::int32_t t, const RankedChange& change) {
    RankedIndex* index = index_of(t);
    LiftTree& lift = lift_[t];
    TreeNode* const* registry = model_->trees[t]->split_registry;
    // From the last to the first: a twig that leaves the list or comes
    // back to its end moves one already seen into its place.
    for (std::int32_t i = lift.own.count() - 1; i >= 0; --i) {
      if (i >= lift.own.count()) continue;
      const std::int32_t key = lift.own.at(i);
      const OwnTwig& own = lift.own.value_at(i);
      if (!own.indexed) {
        value_twig(registry[key]);
        continue;
      }
      if (reading_holds(own.reading, change)) {
        reach_[t].widen(own.reading.anchor);
        continue;
      }
      if (lift.group.grouped()) {
        RankedKey witness;
        const RankedIndex::Side side = index->twig_side(lift_items_[t][key].item, lift.group.at(),
                                                        lift.group.least(), &witness);
        if (side != RankedIndex::Side::Across) {
          join_lift_group(t, key, side, witness);
          continue;
        }
      }
      value_own_lift_twig(t, key);
    }
  }

  // After a collapse in tree t, the twigs whose values may have changed
  // valued again: under lift the twigs whose values the collapse may have
  // moved (none where it changed the list only after the last place any of
  // them read), and the collapsed twig's parent (which may have become a
  // twig).
  void revalue_after_collapse(std::int32_t t, TreeNode* parent, const RankedChange& change) {
    if (c_.method != PRUNE_LIFT) {
      if (parent != nullptr) value_twig(parent);
      return;
    }
    RankedIndex* index = index_of(t);
    if (!lift_index_exact(t)) {
      orders_[t].abandon();
      return;
    }
    RankedKey changed;
    if (index->take_first_change(&changed) && reach_[t].held &&
        !ranked_key_before(reach_[t].last, changed)) {
      reach_[t] = LiftReach{};
      move_lift_classes(t, change, changed);
      move_lift_place(t, change);
      revalue_lift_class_twigs(t);
      revalue_lift_twigs(t, change);
    }
    if (parent != nullptr) value_twig(parent);
  }

  std::int32_t tree_of_node(const TreeNode* node) const {
    for (std::int32_t t = 0; t < w_.trees; ++t) {
      if (model_->trees[t] == node->tree) return t;
    }
    return -1;
  }

  TreeNode* root(std::int32_t t) const { return root_of(model_, t); }

  // W of the loop's data role for tree t.
  double total_weight(std::int32_t t) const {
    return leaf_metric_role(*model_, t, role_).total_weight;
  }

  // The tree's event rate at the loop's lift depth over its ranked leaves,
  // negated: the lift value of the tree as it stands. Missing where the
  // loop's rows hold no event weight: no subtree has a lift there.
  double lift_value(std::int32_t t) const {
    const RankedIndex* index = index_of(t);
    if (is_missing(tree_lift(*model_, t, role_, index))) return kMissing;
    const double depth = lift_depth_for_role(model_->lift_depth_weights, role_);
    if (index != nullptr && index->exact()) return -index->rate(depth);
    const TreeNode* first = model_->leaf_lists != nullptr ? model_->leaf_lists[t] : nullptr;
    return -event_rate_at_depth(first, model_->cells_per_entry, model_->event_level, depth, role_);
  }

  // The measure summed over the tree's leaves, or over the root taken as
  // one leaf. Lift is no sum over leaves: the tree's lift value. As the
  // loop goes the sum over the leaves is the running one; the grown tree's
  // scale (`walk`) is the walk's.
  double measure_sum(std::int32_t t, bool root_alone, bool walk = false) {
    TreeNode* r = root(t);
    if (r == nullptr) return 0.0;
    if (c_.column == static_cast<std::int32_t>(AssessmentMetric::METRIC_LIFT)) {
      return lift_value(t);
    }
    double running = 0.0;
    if (!root_alone && !walk && sums_.measure(t, &running)) return running;
    if (!root_alone && walk && recording_ && sums_.walked_measure(t, &running)) return running;
    const LeafMetricRole measured = leaf_metric_role(*model_, t, role_);
    double sum = 0.0;
    MetricContext context{{model_->cells_per_entry, interval_model(*model_), model_->params.metrics},
                          &sum,
                          measured.total_weight,
                          MetricMask{1} << c_.column,
                          measured.role};
    if (root_alone) {
      add_leaf_metrics(r, &context);
    } else {
      for_each_leaf(r, &context, add_leaf_metrics);
    }
    return sum;
  }

  bool make_error_sequence() {
    MemoryPool* pool = model_->instance->pool;
    pool_release(pool, model_->sequence_errors);
    pool_release(pool, model_->sequence_leaves);
    model_->sequence_errors = nullptr;
    model_->sequence_leaves = nullptr;
    TreeNode* first = w_.trees > 0 ? root(0) : nullptr;
    const std::int32_t length = (first != nullptr ? tree_leaf_count(first) : 0) + 2;
    model_->sequence_errors = pool_array<double>(pool, length, 0);
    model_->sequence_leaves = pool_array<std::int32_t>(pool, length, 0);
    if (model_->sequence_errors == nullptr || model_->sequence_leaves == nullptr) {
      model_->sequence_length = 0;
      return false;
    }
    model_->sequence_length = length;
    for (std::int32_t i = 0; i < length; ++i) {
      model_->sequence_errors[i] = kMissing;
      model_->sequence_leaves[i] = -1;
    }
    return true;
  }

  // The scale G of tree t; a shallow tree's copy is saved here.
  GxStatus scale_tree(std::int32_t t) {
    TreeNode* r = root(t);
    if (r == nullptr) return GX_OK;
    if (c_.row_metric && max_leaf_depth(r) < 2) {
      if (!save_copy(t)) return GX_OUT_OF_MEMORY;
      // Best-subtree mode reads G of every tree; elsewhere a shallow tree
      // has none.
      if (c_.mode != MetricMode::BestSubtree) return GX_OK;
    }
    const std::int32_t leaves = tree_leaf_count(r);
    if (leaves < 2) {
      w_.scale[t] = 1.0;
      if (records_ != nullptr) records_[t].scale = 1.0;
      return GX_OK;
    }
    // Lift judged by the best subtree with another method: no penalty,
    // no scale.
    if (c_.mode == MetricMode::BestSubtree && !keeps_best_subtree(c_.method)) return GX_OK;
    const double v = model_->params.prune_value;
    const double tree_measure = measure_sum(t, false, true);
    if (c_.method == PRUNE_RSS) {
      // A penalty per leaf: lift's negated rate counts by its size.
      w_.scale[t] = std::fabs(tree_measure) * v / leaves;
    } else if (c_.method == PRUNE_ERROR) {
      w_.scale[t] = v;
      if (records_ != nullptr) records_[t].scale_is_value = true;
    } else {
      // The average gain per extra leaf of the grown tree over its root.
      const double root_measure = std::max(measure_sum(t, true), tree_measure);
      w_.scale[t] = (root_measure - tree_measure) / (leaves - 1);
      if (model_->prune_thresholds == nullptr) {
        model_->prune_thresholds = pool_array<double>(model_->instance->pool, w_.trees, 0);
        if (model_->prune_thresholds == nullptr) return GX_OUT_OF_MEMORY;
        for (std::int32_t j = 0; j < w_.trees; ++j) model_->prune_thresholds[j] = kMissing;
      }
      model_->prune_thresholds[t] = w_.scale[t] * v;
    }
    return GX_OK;
  }

  // Saves the tree as it is now (an earlier copy is discarded) and, on a
  // grid, sends the save-copy marker. False without memory.
  bool save_copy(std::int32_t t) {
    discard_tree_copy(model_, w_.copies[t]);
    w_.later_[t].best = -1;
    w_.copies[t] = copy_tree_for_pruning(model_, t);
    if (w_.copies[t] == nullptr) return false;
    broadcast_prune_step(model_, t);
    return true;
  }
  bool save_first_copy(std::int32_t t) {
    return w_.copies[t] != nullptr || w_.later_[t].best >= 0 || save_copy(t);
  }

  // The best subtree so far, saved for later: a copy of the tree as it was
  // when the first one was saved and the collapses since, of which the
  // first `best` give it (save_later_copies makes the copy). A subtree
  // better than the last is found at one iteration after another as the
  // twigs of least change go; a copy of each would cost the tree's size
  // each time.
  bool save_later(std::int32_t t) {
    LaterCopy& later = w_.later_[t];
    discard_tree_copy(model_, w_.copies[t]);
    w_.copies[t] = nullptr;
    if (later.start == nullptr) {
      later.start = copy_tree_for_pruning(model_, t);
      if (later.start == nullptr) return false;
      reverse_free_lists(later.start->tree);
      later.count = 0;
    }
    later.best = later.count;
    broadcast_prune_step(model_, t);
    return true;
  }

  // Notes the twig about to collapse in a tree whose best subtree is saved
  // for later. False without memory.
  bool note_collapse(std::int32_t t, const TreeNode* twig) {
    LaterCopy& later = w_.later_[t];
    if (later.start == nullptr) return true;
    if (later.count == later.capacity) {
      const std::int32_t capacity = std::max(2 * later.capacity, 256);
      auto* keys = pool_array<std::int32_t>(w_.pool, capacity, 0);
      if (keys == nullptr) return false;
      if (later.count > 0) std::copy_n(later.keys, later.count, keys);
      pool_release(w_.pool, later.keys);
      later.keys = keys;
      later.capacity = capacity;
    }
    later.keys[later.count++] = twig->registry_index;
    return true;
  }

  MetricTwigSearch search(std::int32_t t, std::int32_t code, bool method_search) const {
    const bool interval = interval_model(*model_);
    MetricTwigSearch s{};
    s.model = model_;
    s.class_metric = interval ? nullptr : class_metric_of(code);
    s.interval_metric = interval ? interval_metric_of(code) : nullptr;
    s.lift = code == PRUNE_LIFT;
    s.ranked = model_->leaf_lists != nullptr ? model_->leaf_lists[t] : nullptr;
    s.total_weight = total_weight(t);
    s.divide = method_search && c_.method == PRUNE_ERROR;
    // Lift, as method or measure, is measured on the loop's role.
    s.validation = validation_ && (s.lift || (method_search && c_.method != PRUNE_ERROR));
    s.sum_of_squares = is_rss(s.class_metric, s.interval_metric);
    s.capacity = w_.capacity;
    s.levels = w_.levels;
    s.means = w_.means;
    s.ones = w_.ones;
    s.change = kMissing;
    s.second = kMissing;
    s.index = index_of(t);
    s.reading = RankedReading{};
    return s;
  }

  GxStatus step_tree(std::int32_t t, std::int32_t iteration) {
    w_.twigs[t] = nullptr;
    if (w_.finished[t] != 0) {
      w_.subtree_metric[t] = w_.node_metric[t] = w_.chosen_id[t] = kMissing;
      return GX_OK;
    }
    MetricTwigSearch s = search(t, c_.method, true);
    TreeNode* r = root(t);
    TwigOrder* order = twig_order(t);
    if (r != nullptr && order != nullptr && order->usable()) {
      order->search(model_->trees[t], s);
    } else if (r != nullptr) {
      for_each_split_node(r, &s, metric_twig_visitor);
    }
    TreeNode* twig = s.best;
    w_.changes[2 * t] = twig != nullptr ? s.change : kMissing;
    w_.changes[2 * t + 1] = twig != nullptr ? s.second : kMissing;
    const bool best_subtree = c_.mode == MetricMode::BestSubtree;
    if (twig == nullptr) {
      if (!best_subtree) w_.subtree_metric[t] = w_.node_metric[t] = w_.chosen_id[t] = kMissing;
      w_.finished[t] = 1;
    } else {
      w_.node_metric[t] = s.change;
      w_.chosen_id[t] = static_cast<double>(twig->node_number);
    }
    double mc = s.change;
    const bool measure_values = c_.row_metric || c_.measure == PRUNE_LIFT;
    if (twig != nullptr && !interval_model(*model_) && measure_values &&
        c_.measure != c_.method) {
      // The chosen twig valued again by the measure, on training counts.
      MetricTwigSearch again = search(t, c_.measure == PRUNE_ERROR ? c_.method : c_.measure, false);
      metric_twig_visitor(twig, &again);
      mc = again.change;
    }
    GxStatus status = GX_OK;
    if (c_.mode == MetricMode::LeafCount || best_subtree) {
      status = judge_by_leaves(t, twig, mc, iteration);
    } else if (c_.mode == MetricMode::Threshold && twig != nullptr) {
      status = judge_by_threshold(t, twig, mc);
    }
    w_.twigs[t] = twig;
    return status;
  }

  GxStatus judge_by_leaves(std::int32_t t, TreeNode* twig, double mc, std::int32_t iteration) {
    TreeNode* r = root(t);
    const std::int32_t leaves = r != nullptr ? tree_leaf_count(r) : 0;
    // The error sequence that cross-validation reads (recording) keeps the
    // walk's sums: its differences of neighbouring measures would carry a
    // running sum's last bits into its thresholds.
    double measure = measure_sum(t, false, recording_);
    if (records_ != nullptr) note_iteration(records_[t], iteration, measure, leaves, twig);
    if (keeps_best_subtree(c_.method) && !validation_ && !recording_) {
      measure = penalised_measure(measure, leaves, w_.scale[t]);
    }
    w_.subtree_metric[t] = measure;
    if (c_.mode == MetricMode::LeafCount) {
      if (twig != nullptr && prune_stop_test(model_, t, mc, 0, w_.scale[t]) != 0 &&
          !save_first_copy(t)) {
        return GX_OUT_OF_MEMORY;
      }
      return GX_OK;
    }
    if (recording_ && iteration >= 0 && iteration < model_->sequence_length) {
      model_->sequence_errors[iteration] = measure;
      model_->sequence_leaves[iteration] = leaves;
    }
    double& h = w_.best[t];
    // A subtree without a measure is never kept over one that has it; when
    // none has one, the grown tree stays.
    if (is_missing(measure)) return save_first_copy(t) ? GX_OK : GX_OUT_OF_MEMORY;
    if (replaces_best_subtree(h, measure)) {
      h = measure;
      if (!save_later(t)) return GX_OUT_OF_MEMORY;
    }
    return GX_OK;
  }

  static void note_iteration(SubtreeRecord& record, std::int32_t iteration, double measure,
                             std::int32_t leaves, const TreeNode* twig) {
    if (iteration < 0 || iteration >= record.capacity || iteration != record.length) {
      record.complete = false;
      return;
    }
    record.measures[iteration] = measure;
    record.leaves[iteration] = leaves;
    record.twigs[iteration] = twig != nullptr ? twig->registry_index : -1;
    record.length = iteration + 1;
  }

  GxStatus judge_by_threshold(std::int32_t t, TreeNode* twig, double mc) {
    TreeNode* r = root(t);
    if (is_missing(mc) || (r != nullptr && tree_leaf_count(r) <= 1)) {
      return save_first_copy(t) ? GX_OK : GX_OUT_OF_MEMORY;
    }
    const auto k = static_cast<std::int32_t>(twig->child_count);
    bool holds = false;
    if (k <= 1) {
      mc = kMissing;
    } else {
      mc /= static_cast<double>(k - 1);
      holds = prune_stop_test(model_, t, mc, k, w_.scale[t]) != 0;
    }
    w_.subtree_metric[t] = mc;
    if (holds && !save_first_copy(t)) return GX_OUT_OF_MEMORY;
    return GX_OK;
  }

  GxStatus collapse_twigs() {
    for (std::int32_t t = 0; t < w_.trees; ++t) {
      if (w_.twigs[t] == nullptr) continue;
      TreeNode* leaf = nullptr;
      if (!note_collapse(t, w_.twigs[t])) return GX_OUT_OF_MEMORY;
      // The places of the leaves that go, for the lift values they move.
      RankedChange change{removed_, 0, RankedKey{}, 0.0, removed_weight_};
      const RankedIndex* index = index_of(t);
      for (std::uint32_t c = 0; index != nullptr && removed_ != nullptr &&
                                c < w_.twigs[t]->child_count && c < std::uint32_t(w_.capacity);
           ++c) {
        removed_weight_[change.removed_count] = index->weight_of_leaf(w_.twigs[t]->children[c]);
        removed_[change.removed_count++] = index->key_of_leaf(w_.twigs[t]->children[c]);
      }
      sums_.leave(t, w_.twigs[t]);
      const std::int32_t key = w_.twigs[t]->registry_index;
      TreeNode* parent = w_.twigs[t]->parent;
      const GxStatus s = collapse_and_broadcast(model_, w_.twigs[t], &leaf, t, place_index(t));
      w_.twigs[t] = nullptr;
      if (s != GX_OK) {
        collapse_failed_ = true;  // its step went out as the end marker
        return s;
      }
      if (const GxStatus joined = sums_.join(t, leaf); joined != GX_OK) return joined;
      if (TwigOrder* order = twig_order(t)) {
        order->drop(key);
        if (lift_ != nullptr && key >= 0 && key < order->keys()) lift_[t].forget(key);
        change.inserted = RankedKey{};
        if (const RankedIndex* index = index_of(t)) {
          change.inserted = index->key_of_leaf(leaf);
          change.inserted_rate = index->rate_of_leaf(leaf);
        }
        revalue_after_collapse(t, parent, change);
      }
    }
    return GX_OK;
  }

  GxStatus append_row(std::int32_t iteration) {
    return append_sequence_row(model_, iteration, w_.changes, 0, w_.subtree_metric,
                               w_.node_metric, w_.chosen_id, nullptr, &sums_);
  }

  ModelContext* model_;
  MetricConfig c_;
  MetricWork& w_;
  bool validation_ = false;
  bool recording_ = false;
  bool collapse_failed_ = false;
  SubtreeRecord* records_ = nullptr;  // per tree; null: nothing recorded
  DataRole role_ = DataRole::ROLE_TRAINING;
  SequenceLeafSums sums_;
  TwigOrder* orders_ = nullptr;  // per tree; null where the searches walk
  std::int32_t orders_made_ = 0;
  LiftReach* reach_ = nullptr;  // per tree
  RankedKey* removed_ = nullptr;  // the places of a collapsed twig's children
  double* removed_weight_ = nullptr;  // and their weights in the loop's role
  LiftItem** lift_items_ = nullptr;  // per tree and split key, under lift
  LiftTree* lift_ = nullptr;         // per tree, under lift
  std::int32_t lift_made_ = 0;
};

}  // namespace

GxStatus prune_by_metric(EngineInstance* instance, ModelContext* model, std::int32_t* iteration) {
  return prune_by_metric_recorded(instance, model, iteration, nullptr);
}

GxStatus prune_by_metric_recorded(EngineInstance* instance, ModelContext* model,
                                  std::int32_t* iteration, SubtreeRecord* records) {
  MetricConfig config;
  GxStatus status = resolve_metric_config(*model, &config);
  if (status != GX_OK) {
    broadcast_prune_end(model);  // the other processes still leave their loop
    return status;
  }
  MetricWork work;
  bool collapse_failed = false;
  if (!make_work(instance->pool, model, work)) {
    status = GX_OUT_OF_MEMORY;
  } else {
    MetricRun run(model, config, work, records);
    StopWatch stop(instance, StopPhase::Pruning);
    status = run.start(iteration);
    while (status == GX_OK && run.iterate(iteration, &status)) {
      status = stop.look();
    }
    collapse_failed = run.collapse_failed();
  }
  const GxStatus saved = save_later_copies(model, work);
  if (status == GX_OK) status = saved;
  for (std::int32_t t = 0; work.copies != nullptr && t < work.trees; ++t) {
    if (work.copies[t] != nullptr) install_tree_copy(model, t, work.copies[t]);
  }
  free_work(work);
  if (!collapse_failed) broadcast_prune_end(model);
  return status;
}

}  // namespace gx
