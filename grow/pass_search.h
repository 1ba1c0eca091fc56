// The split search of a growth pass on one worker: its scratch (the level
// rows, grown when a pass needs more, and the tests' buffers) and, where
// the search may count slots' rows itself (grow/search_counts.h), the
// record of which slots it counts this pass, published through the
// worker's record.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/leaf_counts.h"
#include "grow/pass_nodes.h"
#include "grow/pass_plan.h"
#include "grow/search_counts.h"
#include "grow/split_search.h"

namespace gx {

// The split search's level rows and their running sums (grow/split_search.h):
// as many rows as a pass's searches read at once, grown when a pass needs
// more. Written before they are read, they are not cleared: a search over
// few rows touches only the pages it uses.
class SearchRows {
 public:
  bool fit(MemoryPool* pool, std::int64_t rows, std::int64_t row_cells);
  std::span<double> work() const { return work_.span(); }
  std::span<double> level() const { return level_.span(); }

 private:
  PoolBlock<double> work_;
  PoolBlock<double> level_;
  std::int64_t rows_ = 0;
};

class PassSearch {
 public:
  PassSearch(WorkerRecord* worker, ModelContext* model, const PassPlan& plan, NodeCounting counting)
      : worker_(worker), model_(model), plan_(plan), counting_(counting) {}
  PassSearch(const PassSearch&) = delete;
  PassSearch& operator=(const PassSearch&) = delete;
  ~PassSearch() { worker_->search_counts = nullptr; }

  // The scratch, as the search's driver asks (the cells of a level row may
  // be moment rows of four cells). False when memory runs short.
  bool make(MemoryPool* pool);
  // Once the worker's lists are made: the record of the slots the search
  // counts, where it may count them.
  bool make_counts(MemoryPool* pool);

  // Which slots the search counts this pass (every worker alike), the
  // copies of this worker's rows of them, and the level rows the searches
  // need. False when memory runs short.
  bool plan(const PassNodes& nodes, std::int64_t table_slots);
  const SearchCounts& counts() const { return counts_; }
  // Whether the search counts only the slots of fewer rows than an input's
  // level rows (the plan's counting, which this object owns).
  bool counts_few_rows() const { return plan_.counting == PassCounting::by_search_few_rows; }

  // This worker's share of the pass's searches; `merges` where this
  // process merges the workers' tables item by item (the exchange's
  // holds_every_row).
  void search(const PassNodes& nodes, std::span<const SlotKeptCounts> kept, bool merges);

 private:
  // The split search's record of the pass: the slots, this worker's
  // buffers, how the items are merged and shared, the kept counts.
  SplitSearchPass pass_record(const PassNodes& nodes, std::span<const SlotKeptCounts> kept, bool merges);
  std::int64_t row_cells() const { return std::max<std::int64_t>(plan_.cells, 4) + 1; }

  WorkerRecord* worker_;
  ModelContext* model_;
  const PassPlan& plan_;
  NodeCounting counting_;
  PoolBlock<double> test_scratch_;
  SearchRows rows_;
  PoolBlock<std::int32_t> cut_positions_;
  PoolBlock<std::uint8_t> radix_;
  PoolBlock<std::uint8_t> group_map_;
  PoolBlock<std::int32_t> group_level_counts_;
  PoolBlock<const TreeNode*> ancestor_room_;
  SearchCounts counts_;  // published through the worker's record
};

}  // namespace gx
