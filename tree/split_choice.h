// The grower's record of the best split found for a leaf. The records of
// one node's children form one array of max_branches + 1 records, made by
// the grower from the instance pool; the node whose children they describe
// owns the array (its `split_choice` points at its start), and each child
// leaf's `split_choice` points at its own record inside it. A root leaf
// that has not been split yet owns an array whose first record is its own.
// Every pointer field is a block of the same pool that the record owns.
#pragma once

#include <cstdint>

namespace gx {

struct SplitChoice {
  std::int32_t leaf_key;        // registry index of the leaf the choice belongs to
  std::int32_t input_position;  // position of the best candidate's input in the tree's inputs
  std::int32_t input;           // the best candidate's input
  std::int32_t reserved0;
  double worth;            // the best candidate's value; the missing value: no candidate
  double displaced_worth;  // the value the best one replaced; missing while the first stands
  std::int32_t owner_rank;     // the grid process holding the candidate's details
  std::uint8_t flag;           // 0 when made
  std::uint8_t last_child;     // child count of the split minus 1
  std::uint8_t missing_child;  // the child that receives missing values
  std::uint8_t value_count;    // cut points (interval) or level-map entries (nominal)
  std::int32_t kind;           // SplitKind; -1 when the child has no candidate
  std::int32_t reserved1;
  void* values;         // interval: cut points; ordinal: boundaries; nominal: level map
  std::int32_t* child_levels;  // class target: predicted level of each child, or null
  double* child_means;         // interval target: predicted mean of each child, or null
  double* child_sums;          // per-child training sums, (last_child + 1) x cells
};

}  // namespace gx
