// The search of one (slot, input position, child) item of the split search
// (grow/split_search.h): which levels or bins reach the child, their rows,
// the grouping, and the candidate split with its branch table and value.
#pragma once

#include <cstdint>
#include <span>

#include "grow/search_table.h"
#include "grow/split_search.h"

namespace gx::split_item {

// What every item of one call shares.
struct ItemCall {
  EngineInstance* instance;
  ModelContext* model;
  SearchBuffers buffers;
  std::int32_t branch_limit;  // b before any reservation
  bool numbered;              // the class target's levels are numbers
  std::uint8_t count_flag;    // the F test counts observations
  AncestorStops* ancestors;   // this worker's, or null: each search walks
};

// One (slot, position, child) item with its place in the node table.
struct Item {
  std::int32_t slot;
  std::int32_t input;
  const TreeNode* node;  // the node searched
  TableView view;
  std::int64_t L;
  SplitCandidate* candidate;
  // Where the split search counted the node's rows itself and marked the
  // level rows they land in: those level rows (codes, ascending; every
  // other entry of the view is 0), so that an interval input's search and
  // sums read only them. Not `marked`: every level row is read.
  bool marked = false;
  std::span<const std::int32_t> occupied = {};

  // The occupied bins of [first, end) (a marked item).
  std::span<const std::int32_t> bins_in(std::int64_t first, std::int64_t end) const;
};

// Searches the item: the value of its best split (written to its
// candidate), or the missing value.
double search_item(const ItemCall& call, const Item& item);

}  // namespace gx::split_item
