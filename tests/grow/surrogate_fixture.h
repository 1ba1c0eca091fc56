// The surrogate search made by hand: a SearchModel whose slots take the
// surrogate search over their split nodes, with the search's scratch sized
// exactly, the nodes' training sums, results set as a search would leave
// them, and a pool of its own for the rules.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "data/tree_stats.h"
#include "frame/util/missing.h"
#include "grow/surrogate_search.h"
#include "host/host.h"
#include "search_fixture.h"
#include "tree/store.h"

namespace search_test {

// One worker's surrogate scratch, sized exactly as the search asks.
struct SurrogateScratch {
  std::vector<double> totals;
  std::vector<double> rows;
  std::vector<std::int32_t> cuts;
  std::vector<std::uint8_t> children;

  explicit SurrogateScratch(const gx::ModelContext& m) {
    const std::int64_t B = m.params.max_branches + 1;
    const std::int64_t L = level_extents(m).any;
    totals.assign(static_cast<std::size_t>(B * (L + 1)), 0.0);
    rows.assign(static_cast<std::size_t>(B * L), 0.0);
    cuts.assign(static_cast<std::size_t>(B), 0);
    children.assign(static_cast<std::size_t>(std::max(L, B)), 0);
  }
};

// A SearchModel whose slots search surrogate rules of their split nodes.
class SurrogateModel : public SearchModel {
 public:
  using SearchModel::SearchModel;

  // The node's training sums: one row of cells per child.
  void set_train_sums(std::int32_t slot, std::vector<double> sums) {
    sums_.push_back(std::move(sums));
    node(slot)->train_sums = sums_.back().data();
  }
  void run_surrogates(std::int32_t workers = 1) {
    set_workers(workers);
    for (std::int32_t w = 0; w < workers; ++w) run_surrogates_worker(w);
  }
  void run_surrogates_worker(std::int32_t w) {
    SurrogateScratch s(model());
    std::vector<gx::TreeNode*> nodes;
    for (std::int32_t t = 0; t < model().tree_count; ++t) nodes.push_back(node(t));
    gx::search_surrogates(&instance().workers[w], &instance(), &model(), child_counts(), nodes,
                          s.totals, s.rows, s.cuts, s.children);
  }
  // Entry p of the slot's results: the agreement and the rule.
  double agreement(std::int32_t slot, std::int64_t p) { return best_array(slot)[static_cast<std::size_t>(p)]; }
  gx::SplitCandidate& rule(std::int32_t slot, std::int64_t p) {
    return *(&candidate(slot, 0, 0) + p);  // surrogate entries by position
  }
  std::vector<std::uint8_t> map(std::int32_t slot, std::int64_t p) {
    const gx::SplitCandidate& c = rule(slot, p);
    const auto* bytes = static_cast<const std::uint8_t*>(c.values);
    return {bytes, bytes + c.value_count};
  }
  std::vector<double> cut_points(std::int32_t slot, std::int64_t p) {
    const gx::SplitCandidate& c = rule(slot, p);
    const auto* v = static_cast<const double*>(c.values);
    return {v, v + c.value_count};
  }
  std::vector<std::uint8_t> remap(std::int32_t slot, std::int64_t p) {
    const gx::SplitCandidate& c = rule(slot, p);
    return {c.remap, c.remap + c.value_count + 1};
  }

  // ---- the rules' pool (the instance pool) ----

  // Gives the instance a pool of its own for the rules.
  MemoryPool* use_pool() {
    const PoolAttributes attributes{};
    KernelServices* k = host::services();
    pool_ = k->create_pool(&attributes, nullptr, "rules pool");
    instance().pool = pool_;
    return pool_;
  }
  std::int64_t live_blocks() const { return host::pool_stats(pool_).live_blocks; }
  // Frees every slot node's rules.
  void release_rules() {
    for (std::int32_t t = 0; t < model().tree_count; ++t) {
      gx::release_node_rules(&model(), node(t));
    }
  }
  ~SurrogateModel() {
    if (pool_ != nullptr) {
      release_rules();
      pool_->destroy(pool_);
    }
  }

  // Entry p of the slot's results as a search would leave it.
  void set_result(std::int32_t slot, std::int64_t p, double agreement, std::int32_t kind,
                  const std::vector<std::uint8_t>& value_bytes,
                  const std::vector<std::uint8_t>& child_map = {}) {
    best_array(slot)[static_cast<std::size_t>(p)] = agreement;
    gx::SplitCandidate& c = rule(slot, p);
    c.kind = kind;
    c.input = input_at(slot, p);
    c.agreement = agreement;
    const std::size_t width = kind == gx::SPLIT_INTERVAL ? 8 : (kind == gx::SPLIT_ORDINAL ? 4 : 1);
    c.value_count = static_cast<std::int32_t>(value_bytes.size() / width);
    std::copy(value_bytes.begin(), value_bytes.end(), static_cast<std::uint8_t*>(c.values));
    std::copy(child_map.begin(), child_map.end(), c.remap);
  }

 private:
  std::deque<std::vector<double>> sums_;
  MemoryPool* pool_ = nullptr;
};

template <typename T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

inline bool no_rule(double v) { return gx::is_missing(v); }


}  // namespace search_test
