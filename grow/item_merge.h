// The item merge of the split search: where the workers' node tables are
// not merged before the search, each item first makes its own cells whole
// in worker 0's table (grow/split_search.h, ItemMerge::by_item).
#pragma once

#include <cstdint>

#include "grow/leaf_counts.h"
#include "grow/search_table.h"

namespace gx::split_item {

// Where an item's cells lie in its slot's node table: the view (whose base
// is offset x children + child x L), the input's level rows L, the slot's
// level rows before the item's position and in all, and the child.
struct ItemPlace {
  std::int32_t slot;
  TableView view;
  std::int64_t L;
  std::int64_t offset;
  std::int64_t level_rows;  // T
  std::int64_t children;    // o
  std::int32_t child;
};

// Whether an item's child has cells of its own counted, or has them made
// from its node's kept counts and its siblings' cells (grow/leaf_counts.h).
enum class ChildCells : std::uint8_t { counted, derived };

// Adds the item's cells of workers 1 to n - 1 into worker 0's table, in
// worker order (a derived child whose fixed-point cells the workers
// cleared only as they took rows out of them: the cells of those workers
// alone); a derived child's cells then made from the kept counts, the
// cells kept where `kept` keeps the child's, and fixed-point sums made
// doubles for the search. A derived child's siblings must be merged first.
void merge_item(const EngineInstance* instance, const ModelContext* model, const ItemPlace& item,
                const SlotKeptCounts& kept, ChildCells cells);

}  // namespace gx::split_item
