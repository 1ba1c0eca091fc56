// What the growth pass allocates for the split search, sized by its rules
// from a model: one worker's scratch, and per tree slot the best values and
// the SplitCandidate records with their arrays. Shared by the tests and the
// benchmark (no test framework here). Every buffer is sized exactly, so
// that AddressSanitizer sees a read past one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/worker_pool.h"
#include "grow/split_search.h"

namespace search_test {

// The level-row counts the sizes follow.
struct LevelExtents {
  std::int64_t any = 1;    // the largest L of an input, bins included
  std::int64_t klass = 1;  // the largest L of a class input
};

inline LevelExtents level_extents(const gx::ModelContext& m) {
  LevelExtents e;
  for (std::int32_t i = 0; i < m.params.input_count; ++i) {
    const bool interval = m.input_storage[i] == gx::STORAGE_DOUBLE;
    const std::int64_t L = interval ? m.params.bins : m.input_levels[i];
    e.any = std::max(e.any, L);
    if (!interval) e.klass = std::max(e.klass, L);
  }
  return e;
}

// The cells of a level row: the cells per entry, or 4 when a numbered-level
// target's rows may be moment rows.
inline std::int64_t row_cells(const gx::ModelContext& m, bool numbered) {
  const std::int64_t C = m.cells_per_entry;
  return numbered && m.target_level_count >= 0 ? std::max<std::int64_t>(C, 4) : C;
}

// One worker's scratch: the search's buffers but the ancestor room.
struct SearchScratch {
  std::vector<double> work_rows;
  std::vector<double> test_scratch;
  std::vector<double> level_rows;
  std::vector<std::int32_t> cut_positions;
  std::vector<std::uint8_t> radix;
  std::vector<std::uint8_t> group_map;
  std::vector<std::int32_t> group_level_counts;

  void size_for(const gx::ModelContext& m, bool numbered) {
    const LevelExtents e = level_extents(m);
    const std::int64_t b = m.params.max_branches;
    const auto rows = static_cast<std::size_t>(e.any * (row_cells(m, numbered) + 1));
    work_rows.assign(rows, 0.0);
    test_scratch.assign(static_cast<std::size_t>(std::max<std::int64_t>(m.cells_per_entry, 4)), 0.0);
    level_rows.assign(2 * rows, 0.0);
    cut_positions.assign(static_cast<std::size_t>(2 * b), 0);
    radix.assign(static_cast<std::size_t>(e.klass), 0);
    group_map.assign(static_cast<std::size_t>(2 * e.any), 0);
    group_level_counts.assign(static_cast<std::size_t>(b), 0);
  }

  void search(gx::WorkerRecord* worker, gx::ModelContext* model, std::span<const std::uint8_t> child_counts,
              std::span<gx::TreeNode* const> nodes, std::span<const std::int32_t> done,
              std::int64_t* claims = nullptr) {
    gx::SplitSearchPass pass{{child_counts, nodes, done},
                             {work_rows, test_scratch, level_rows, cut_positions, radix, group_map,
                              group_level_counts}};
    if (claims != nullptr) pass.share = gx::UnitShare::claimed(*claims);
    gx::search_node_splits(worker, model, pass);
  }
};

// Per slot the best values and the candidates with their arrays; wires
// `ModelContext.best_values` and `ModelContext.split_candidates`.
class SearchResults {
 public:
  static constexpr double kSentinel = -12345.0;

  void size_for(gx::ModelContext& m, std::int64_t positions) {
    const auto slots = static_cast<std::size_t>(m.tree_count);
    const std::int64_t b = m.params.max_branches;
    const std::int64_t C = m.cells_per_entry;
    const bool interval = m.target_level_count < 0;
    const auto per_slot = static_cast<std::size_t>(positions * (b + 1));
    const std::size_t value_bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(level_extents(m).klass, 8 * b));
    best_.assign(slots, std::vector<double>(per_slot, kSentinel));
    candidates_.assign(slots, std::vector<gx::SplitCandidate>(per_slot, gx::SplitCandidate{}));
    best_ptrs_.clear();
    candidate_ptrs_.clear();
    values_.assign(slots * per_slot, std::vector<std::uint8_t>(value_bytes, 0xAB));
    levels_.assign(slots * per_slot, std::vector<std::int32_t>(static_cast<std::size_t>(b + 1), -5));
    means_.assign(slots * per_slot, std::vector<double>(static_cast<std::size_t>(b + 1), -5.0));
    sums_.assign(slots * per_slot, std::vector<double>(static_cast<std::size_t>((b + 2) * C), 0.0));
    remaps_.assign(slots * per_slot, std::vector<std::uint8_t>(static_cast<std::size_t>(b + 1), 0xCD));
    std::size_t r = 0;
    for (std::size_t s = 0; s < slots; ++s) {
      best_ptrs_.push_back(best_[s].data());
      candidate_ptrs_.push_back(candidates_[s].data());
      for (gx::SplitCandidate& c : candidates_[s]) {
        c.values = values_[r].data();
        c.branch_levels = interval ? nullptr : levels_[r].data();
        c.branch_means = interval ? means_[r].data() : nullptr;
        c.branch_sums = sums_[r].data();
        c.remap = remaps_[r].data();
        ++r;
      }
    }
    m.best_values = best_ptrs_.data();
    m.split_candidates = candidate_ptrs_.data();
  }

  void reset() {
    for (auto& b : best_) std::fill(b.begin(), b.end(), kSentinel);
  }
  std::vector<double>& best(std::size_t slot) { return best_[slot]; }
  const std::vector<double>& best(std::size_t slot) const { return best_[slot]; }
  std::vector<gx::SplitCandidate>& candidates(std::size_t slot) { return candidates_[slot]; }

 private:
  std::vector<std::vector<double>> best_;
  std::vector<double*> best_ptrs_;
  std::vector<std::vector<gx::SplitCandidate>> candidates_;
  std::vector<gx::SplitCandidate*> candidate_ptrs_;
  std::vector<std::vector<std::uint8_t>> values_;
  std::vector<std::vector<std::int32_t>> levels_;
  std::vector<std::vector<double>> means_;
  std::vector<std::vector<double>> sums_;
  std::vector<std::vector<std::uint8_t>> remaps_;
};

}  // namespace search_test
