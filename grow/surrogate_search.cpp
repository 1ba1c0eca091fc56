#include "grow/surrogate_search.h"

#include <algorithm>

#include "data/binning.h"
#include "data/row_block.h"
#include "frame/util/expect.h"
#include "frame/util/missing.h"
#include "frame/worker_pool.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"

namespace gx {
namespace {

bool is_interval_target(const ModelContext* model) { return model->target_level_count < 0; }

// The node table entries of one (slot, input position): entry (child b,
// level l) weighs the sum of its cells (class target) or its weight cell
// (interval target).
struct InputTable {
  const double* table = nullptr;
  std::int64_t plane = 0;  // S x n: one target level's block (class target)
  std::int64_t base = 0;   // M(p) x n
  std::int64_t L = 0;
  std::int32_t cells = 0;
  bool moments = false;

  double weight(std::int64_t child, std::int64_t level) const {
    const std::int64_t e = base + child * L + level;
    if (moments) return table[e * 4];
    double w = 0.0;
    for (std::int32_t k = 0; k < cells; ++k) w += table[k * plane + e];
    return w;
  }
};

// The weight of the node the item's rules are scored against: the sum of
// the children's training weights. Missing (no rule for any input) when a
// class target's level weighs exactly 0 at the node, when an interval
// target's node weighs 0, or when the node has no sums.
double node_weight(const ModelContext* model, const TreeNode* node, std::int64_t n) {
  const double* sums = node->train_sums;
  if (sums == nullptr) return kMissing;
  const auto C = slot_cells_per_entry(model);
  if (is_interval_target(model)) {
    double N = 0.0;
    for (std::int64_t b = 0; b < n; ++b) N += sums[b * C];
    return N == 0.0 ? kMissing : N;
  }
  double N = 0.0;
  for (std::int64_t k = 0; k < C; ++k) {
    double level = 0.0;
    for (std::int64_t b = 0; b < n; ++b) level += sums[b * C + k];
    if (level == 0.0) return kMissing;
    N += level;
  }
  return N;
}

// The first child with the largest weight in a row of n weights; child 0
// and weight 0 when none is positive.
struct Heaviest {
  std::int32_t child = 0;
  double weight = 0.0;
};
Heaviest heaviest(const double* w, std::int64_t n) {
  Heaviest h;
  for (std::int64_t b = 0; b < n; ++b) {
    if (w[b] > h.weight) {
      h.weight = w[b];
      h.child = static_cast<std::int32_t>(b);
    }
  }
  return h;
}

// One item's search over the worker's scratch.
class SurrogateItem {
 public:
  struct Scratch {
    std::span<double> totals;
    std::span<double> rows;
    std::span<std::int32_t> cuts;
    std::span<std::uint8_t> children;
  };

  SurrogateItem(const ModelContext* model, const TreeNode* node, std::int64_t n,
                const InputTable& table, std::int32_t input, double node_weight,
                const Scratch& scratch, SplitCandidate& candidate)
      : model_(model), node_(node), n_(n), table_(table), input_(input), N_(node_weight),
        scratch_(scratch), cand_(candidate) {}

  // The agreement of the input's rule, or the missing value.
  double run() {
    interval_ = model_->input_storage[input_] == STORAGE_DOUBLE;
    if (!usable_rows()) return kMissing;
    if (U_ < n_) return kMissing;
    if (!fits()) return kMissing;
    build_rows();
    const double agreeing = interval_ || is_ordinal_input(input_, model_) ? ordered_rule()
                                                                           : nominal_rule();
    if (is_no_value(agreeing) || is_no_value(N_)) return kMissing;
    const double agreement = N_ < 0.0 ? 0.0 : agreeing / N_;
    cand_.agreement = agreement;
    return agreement;
  }

 private:
  // The usable levels (class input, listed in the child bytes) or the bin
  // range (interval input); U.
  bool usable_rows() {
    const auto L = static_cast<std::int32_t>(table_.L);
    if (interval_) {
      first_ = 0;
      std::int32_t end = L - 1;
      const double* stats = model_->input_stats + 4 * static_cast<std::int64_t>(input_);
      ancestor_bin_range(node_, first_, end, stats[0], stats[1], input_, model_->params.split_once);
      U_ = std::max(end - first_, 0);
      return true;
    }
    map_ = static_cast<std::uint8_t*>(cand_.values);
    const std::uint8_t first_level =
        model_->input_has_missing != nullptr ? model_->input_has_missing[input_] : 0;
    U_ = levels_reaching_node(std::span<std::uint8_t>(map_, static_cast<std::size_t>(L)), input_,
                              L, node_, first_level, model_->params.split_once);
    return true;
  }

  bool fits() const {
    const auto U = static_cast<std::size_t>(U_);
    const auto n = static_cast<std::size_t>(n_);
    const bool ok = scratch_.rows.size() >= U * n && scratch_.totals.size() >= (U + 1) * n &&
                    scratch_.cuts.size() >= n && scratch_.children.size() >= std::max(U, n) &&
                    (!interval_ || cand_.remap != nullptr);
    GX_EXPECT(ok);
    return ok;
  }

  // Row r (a usable level or bin, ascending) holds one weight per child;
  // running-totals row r + 1 the sums over rows 0 .. r. A class input's
  // level of row r is found again by walking the map's usable entries.
  void build_rows() {
    double* rows = scratch_.rows.data();
    double* totals = scratch_.totals.data();
    std::fill_n(totals, n_, 0.0);
    std::int64_t r = 0;
    for (std::int64_t l = 0; l < table_.L && r < U_; ++l) {
      std::int64_t level = l;
      if (interval_) {
        level = first_ + l;
      } else if (l + 1 == table_.L || map_[l] != 0) {
        continue;
      }
      for (std::int64_t b = 0; b < n_; ++b) {
        const double w = table_.weight(b, level);
        rows[r * n_ + b] = w;
        totals[(r + 1) * n_ + b] = totals[r * n_ + b] + w;
      }
      ++r;
    }
    GX_EXPECT(r == U_);
  }

  // The weight of child b over rows [a, e].
  double part(std::int64_t a, std::int64_t e, std::int64_t b) const {
    const double* totals = scratch_.totals.data();
    return totals[(e + 1) * n_ + b] - totals[a * n_ + b];
  }
  Heaviest heaviest_in(std::int64_t a, std::int64_t e) const {
    Heaviest h;
    for (std::int64_t b = 0; b < n_; ++b) {
      const double w = part(a, e, b);
      if (w > h.weight) {
        h.weight = w;
        h.child = static_cast<std::int32_t>(b);
      }
    }
    return h;
  }

  // Each usable level to its heaviest child; at least two children used.
  double nominal_rule() {
    std::uint8_t* child = scratch_.children.data();
    const double* rows = scratch_.rows.data();
    std::int32_t first_child = -1;
    bool two = false;
    double agreeing = 0.0;
    for (std::int64_t r = 0; r < U_; ++r) {
      const Heaviest h = heaviest(rows + r * n_, n_);
      child[r] = static_cast<std::uint8_t>(h.child);
      agreeing += rows[r * n_ + h.child];
      if (first_child < 0) first_child = h.child;
      two = two || h.child != first_child;
    }
    if (!two) return kMissing;
    std::int64_t r = 0;
    for (std::int64_t l = 0; l + 1 < table_.L; ++l) {
      if (map_[l] == 0) map_[l] = child[r++];
    }
    cand_.kind = SPLIT_NOMINAL;
    cand_.value_count = static_cast<std::int32_t>(table_.L);
    return agreeing;
  }

  // The greedy division into at most n intervals. Interval i runs from row
  // start(i) to row end(i); its child is child[i].
  std::int64_t start(std::int64_t i) const { return i == 0 ? 0 : scratch_.cuts[static_cast<std::size_t>(i - 1)] + 1; }
  std::int64_t end(std::int64_t i, std::int64_t m) const {
    return i + 1 == m ? U_ - 1 : scratch_.cuts[static_cast<std::size_t>(i)];
  }

  double ordered_rule() {
    std::int32_t* cuts = scratch_.cuts.data();
    std::uint8_t* child = scratch_.children.data();
    std::int64_t m = 1;
    child[0] = static_cast<std::uint8_t>(heaviest_in(0, U_ - 1).child);
    while (m < n_) {
      double best_gain = 0.0;
      std::int64_t best_i = -1;
      std::int64_t best_cut = 0;
      Heaviest best_left, best_right;
      for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t a = start(i);
        const std::int64_t e = end(i, m);
        if (e <= a) continue;
        double top = 0.0;
        std::int64_t cut = -1;
        Heaviest left, right;
        for (std::int64_t c = a; c < e; ++c) {
          const Heaviest l = heaviest_in(a, c);
          const Heaviest r = heaviest_in(c + 1, e);
          if (l.weight + r.weight > top) {
            top = l.weight + r.weight;
            cut = c;
            left = l;
            right = r;
          }
        }
        if (cut < 0) continue;
        const double gain = top - part(a, e, child[i]);
        if (gain > best_gain) {
          best_gain = gain;
          best_i = i;
          best_cut = cut;
          best_left = left;
          best_right = right;
        }
      }
      if (best_i < 0) break;
      // Interval best_i becomes two: cuts and children from it move one
      // place back.
      for (std::int64_t j = m - 1; j > best_i; --j) child[j + 1] = child[j];
      for (std::int64_t j = m - 2; j >= best_i; --j) cuts[j + 1] = cuts[j];
      cuts[best_i] = static_cast<std::int32_t>(best_cut);
      child[best_i] = static_cast<std::uint8_t>(best_left.child);
      child[best_i + 1] = static_cast<std::uint8_t>(best_right.child);
      ++m;
    }
    if (m < 2) return kMissing;
    double agreeing = 0.0;
    for (std::int64_t i = 0; i < m; ++i) agreeing += part(start(i), end(i, m), child[i]);
    if (interval_) {
      write_interval_rule(m);
    } else {
      write_ordinal_rule(m);
    }
    return agreeing;
  }

  // Cut point i at the lower edge of the bin after interval i's last, the
  // same edge the bin codes use, so the rule routes exactly the bins it
  // was scored on.
  void write_interval_rule(std::int64_t m) {
    auto* points = static_cast<double*>(cand_.values);
    const double* stats = model_->input_stats + 4 * static_cast<std::int64_t>(input_);
    for (std::int64_t i = 0; i + 1 < m; ++i) {
      points[i] = bin_lower_edge(first_ + scratch_.cuts[static_cast<std::size_t>(i)] + 1, stats[0],
                                 stats[1], static_cast<std::uint32_t>(table_.L));
    }
    // One byte per child of the node: the slots beyond the last interval
    // take child 0, so that every byte names a child.
    for (std::int64_t i = 0; i < n_; ++i) {
      cand_.remap[i] = i < m ? scratch_.children[static_cast<std::size_t>(i)] : std::uint8_t{0};
    }
    cand_.kind = SPLIT_INTERVAL;
    cand_.value_count = static_cast<std::int32_t>(m - 1);
  }

  // Every usable level takes its interval's child in the level map.
  void write_ordinal_rule(std::int64_t m) {
    std::int64_t r = 0;
    std::int64_t i = 0;
    for (std::int64_t l = 0; l + 1 < table_.L; ++l) {
      if (map_[l] != 0) continue;
      while (i + 1 < m && r > end(i, m)) ++i;
      map_[l] = scratch_.children[static_cast<std::size_t>(i)];
      ++r;
    }
    cand_.kind = SPLIT_NOMINAL;
    cand_.value_count = static_cast<std::int32_t>(table_.L);
  }

  const ModelContext* model_;
  const TreeNode* node_;
  std::int64_t n_;
  InputTable table_;
  std::int32_t input_;
  double N_;
  Scratch scratch_;
  SplitCandidate& cand_;
  bool interval_ = false;
  std::uint8_t* map_ = nullptr;
  std::int32_t first_ = 0;
  std::int64_t U_ = 0;
};

}  // namespace

std::int64_t position_of_input(const ModelContext* model, std::int32_t slot, std::int32_t input) {
  if (model->tree_input != nullptr) return model->tree_input[slot] == input ? 0 : -1;
  return input >= 0 && input < model->params.input_count ? input : -1;
}

void search_surrogates(WorkerRecord* worker, EngineInstance* instance, ModelContext* model,
                       std::span<const std::uint8_t> child_counts,
                       std::span<TreeNode* const> split_nodes, std::span<double> running_totals,
                       std::span<double> level_rows, std::span<std::int32_t> cut_positions,
                       std::span<std::uint8_t> child_bytes) {
  const std::int32_t slots = std::max(model->tree_count, 0);
  const auto per_slot = static_cast<std::size_t>(slots);
  GX_EXPECT(child_counts.size() >= per_slot && split_nodes.size() >= per_slot);
  if (child_counts.size() < per_slot || split_nodes.size() < per_slot) return;
  const std::int64_t workers = std::max(instance->worker_count, 1);
  const std::int64_t me = worker->index;
  const std::int64_t positions = slot_positions(model);
  const std::int64_t C = slot_cells_per_entry(model);
  const SurrogateItem::Scratch scratch{running_totals, level_rows, cut_positions, child_bytes};
  for (std::int32_t s = 0; s < slots; ++s) {
    // The first item of the slot that is this worker's.
    const std::int64_t first_item = static_cast<std::int64_t>(s) * positions;
    const std::int64_t skip = ((me - first_item) % workers + workers) % workers;
    if (skip >= positions) continue;
    const TreeNode* node = split_nodes[static_cast<std::size_t>(s)];
    const std::int64_t n = child_counts[static_cast<std::size_t>(s)];
    double* best = slot_best_values(model, s);
    SplitCandidate* candidates = slot_candidates(model, s);
    for (std::int64_t p = skip; p < positions; p += workers) best[p] = kMissing;
    const double* table = instance->workers[0].node_tables != nullptr
                              ? instance->workers[0].node_tables[s]
                              : nullptr;
    if (node == nullptr || node->is_leaf != 0 || table == nullptr || n < 2 ||
        n != node->child_count) {
      continue;
    }
    const double N = node_weight(model, node, n);
    const std::int64_t S = level_rows_between(model, s, 0, positions);
    std::int64_t before = 0;  // M(p)
    std::int64_t before_position = 0;
    for (std::int64_t p = skip; p < positions; p += workers) {
      for (; before_position < p; ++before_position) {
        before += input_level_rows(model, input_at_position(model, s, before_position));
      }
      const std::int32_t input = input_at_position(model, s, p);
      if (input == node->split_input) continue;
      if (model->input_unusable != nullptr && model->input_unusable[input] != 0) continue;
      SplitCandidate& candidate = candidates[p];
      candidate.input = input;
      if (is_no_value(N)) continue;
      const InputTable view{table, S * n, before * n, input_level_rows(model, input),
                            static_cast<std::int32_t>(C), is_interval_target(model)};
      best[p] = SurrogateItem(model, node, n, view, input, N, scratch, candidate).run();
    }
  }
}

std::int32_t rank_surrogate_inputs(const ModelContext* model, std::int32_t slot,
                                   std::span<const double> values,
                                   std::span<SurrogateRule> rules) {
  const auto room = static_cast<std::int32_t>(rules.size());
  std::int32_t count = 0;
  for (std::size_t p = 0; p < values.size(); ++p) {
    const double v = values[p];
    if (is_no_value(v)) continue;
    std::int32_t j = 0;
    while (j < count && !(rules[static_cast<std::size_t>(j)].rank_value < v)) ++j;
    if (j >= room) continue;
    if (count < room) ++count;
    for (std::int32_t k = count - 1; k > j; --k) {
      rules[static_cast<std::size_t>(k)] = rules[static_cast<std::size_t>(k - 1)];
    }
    SurrogateRule& rule = rules[static_cast<std::size_t>(j)];
    rule = SurrogateRule{};
    rule.input = input_at_position(model, slot, static_cast<std::int64_t>(p));
    rule.rank_value = v;
  }
  return count;
}

}  // namespace gx
