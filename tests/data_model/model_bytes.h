// The bytes of what prepare inputs and create model leave behind, written
// the same way on every process of a grid and on a local instance, so that
// they can be compared byte for byte: the prepared tables of the instance,
// the model's totals, input tables and tree roots, and one worker's rows
// (per role and chain, each row's weight, values and bin codes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "data/model.h"
#include "data/row_block.h"
#include "frame/engine_instance.h"
#include "tree/store.h"

namespace model_bytes {

// Appends raw object bytes to one string, so the width of every entry is that of the argument's
// type. A put of an int32 adds 4 bytes and one of an int64 adds 8, which means that changing a
// field's type changes the output even where its value stays the same.
class Bytes {
 public:
  template <typename T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  // Writes the count and a presence byte ahead of the elements, so a null array differs from an
  // empty one. A null array with count 3 gives the count, then 0 and no elements.
  template <typename T>
  void put_array(const T* values, std::int64_t count) {
    put(count);
    put(static_cast<std::uint8_t>(values != nullptr));
    // A negative count has to stop here, since the cast to size_t below would turn it into a huge
    // length.
    if (values == nullptr || count <= 0) return;
    out_.append(reinterpret_cast<const char*>(values),
                static_cast<std::size_t>(count) * sizeof(T));
  }
  // Moves the string out, so this is the last call on a Bytes object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

inline std::string prepared_tables(const EngineInstance* in) {
  Bytes b;
  // The per-class arrays run over both counts together: with 3 and 1, level_counts and
  // level_offsets have 4 entries each. The level values are sized by level_total instead.
  const std::int64_t classes = in->class_count + in->class_flagged_count;
  b.put(in->class_count);
  b.put(in->class_flagged_count);
  b.put(in->interval_count);
  b.put(in->level_total);
  b.put(in->reduce_chunk);
  b.put_array(in->storage_codes, in->variable_count);
  b.put_array(in->level_counts, classes);
  b.put_array(in->level_offsets, classes);
  b.put_array(in->level_values, in->level_total);
  b.put_array(in->level_values_wide, in->level_total);
  b.put_array(in->interval_stats, 4 * static_cast<std::int64_t>(in->interval_count));
  return b.take();
}

// What every process holds alike: the model's fields, input tables and
// the tree roots as created.
inline std::string model_totals(const gx::ModelContext* m) {
  Bytes b;
  const gx::ModelParams& p = m->params;
  const std::int64_t n = p.input_count;
  b.put(m->model_id);
  b.put(m->tree_count);
  b.put_array(m->tree_criterion, m->tree_count);
  b.put_array(m->tree_input, m->tree_count);
  b.put(m->target_level_count);
  b.put(m->cells_per_entry);
  b.put(m->chains_per_worker);
  b.put(m->event_level);
  b.put(m->partition_level_count);
  b.put(m->partition_levels);
  b.put(m->counts);
  b.put(m->missing_target_rows);
  b.put(m->bad_weight_rows);
  b.put(m->other_rows);
  b.put(m->weight_sums);
  b.put(m->first_level_kept);
  b.put(m->reduce_all);
  b.put(m->lift_depth_weights);
  b.put(m->metric_count);
  b.put(m->metric_columns);
  b.put(m->role_metric_count);
  b.put(p.bins);
  b.put(p.max_depth);
  b.put(p.max_branches);
  b.put(p.max_surrogates);
  b.put(p.metrics);
  b.put(p.significance);
  // Only the presence of the block tables goes in, because the pointer values would differ from
  // one process to the next.
  b.put(static_cast<std::uint8_t>(m->validation_blocks != nullptr));
  b.put(static_cast<std::uint8_t>(m->test_blocks != nullptr));
  b.put_array(m->input_levels, n);
  // Each input has four consecutive numbers, the first two being the low and high end of its
  // range, so input 2 starts at index 8.
  b.put_array(m->input_stats, 4 * n);
  b.put_array(m->input_storage, n);
  b.put_array(m->input_unusable, n);
  b.put_array(m->input_has_missing, n);
  // Trees are followed through pointers, so their fields are put one at a time. Nothing below the
  // root is visited, and its sums count only as there or not.
  for (std::int32_t t = 0; t < m->tree_count; ++t) {
    const gx::TreeHeader* h = m->trees[t];
    const gx::TreeNode* root = h->root;
    b.put(h->target_kind);
    b.put(h->input);
    b.put(h->cells);
    b.put(h->event_level);
    b.put(h->max_surrogates);
    b.put(h->leaves_in_use);
    b.put(h->splits_in_use);
    b.put(root->is_leaf);
    b.put(root->registry_index);
    b.put(root->depth);
    b.put(root->child_count);
    b.put(static_cast<std::uint8_t>(root->valid_sums != nullptr));
    b.put(static_cast<std::uint8_t>(root->test_sums != nullptr));
  }
  return b.take();
}

// Writes a block's header fields, then its rows one after another: the weight, then for each
// column the value followed by its bin code. Going through packed_column and bin_code_at keeps the
// block's memory layout out of the bytes.
inline void put_block_rows(Bytes& b, const gx::ModelContext* m, const gx::RowBlock* block) {
  // A negative target_level_count means that column 0 holds the target and the inputs start at
  // column 1.
  const bool target_column = m->target_level_count < 0;
  b.put(block->missing_kind);
  b.put(block->row_count);
  b.put(block->column_count);
  b.put(block->bin_width);
  for (std::int32_t row = 0; row < block->row_count; ++row) {
    // A block without weights writes 1.0 for each row, the same bytes as a block whose stored
    // weights are all 1.
    b.put(block->weights != nullptr ? block->weights[row] : 1.0);
    for (std::int32_t c = 0; c < block->column_count; ++c) {
      const std::int32_t input = target_column ? c - 1 : c;
      // With a target column, c = 0 gives input -1, which has no entry in input_storage and is
      // read as a double; c = 3 gives input 2.
      const std::uint32_t code = input < 0 ? gx::STORAGE_DOUBLE : m->input_storage[input];
      const gx::PackedColumn column = gx::packed_column(block, c, code);
      if (code == gx::STORAGE_DOUBLE) {
        b.put(column.number_at(row));
      } else {
        b.put(column.level_at(row));
      }
      // The column table is tested before it is indexed, as a block may have no codes at all or
      // lack them for a single column.
      const bool binned = block->bin_width != 0 && block->bin_columns != nullptr &&
                          block->bin_columns[c] != nullptr;
      // Both branches have type int64, so a column without codes still takes 8 bytes per row, and
      // its -1 cannot be mistaken for an unsigned code.
      b.put(binned ? static_cast<std::int64_t>(gx::bin_code_at(block, c, row)) : -1);
    }
  }
}

// Worker w's rows of every role, chain by chain, block by block.
inline std::string worker_rows(const gx::ModelContext* m, std::int32_t w) {
  Bytes b;
  gx::RowBlock** const* roles[3] = {m->training_blocks, m->validation_blocks, m->test_blocks};
  for (gx::RowBlock** const* role : roles) {
    // The flag keeps an absent role apart from one whose chains are all empty.
    b.put(static_cast<std::uint8_t>(role != nullptr));
    if (role == nullptr) continue;
    gx::RowBlock** chains = role[w];
    for (std::int32_t k = 0; k < m->chains_per_worker; ++k) {
      // The chain number is written even for an empty chain, so a row that moves to another chain
      // changes the bytes.
      b.put(k);
      for (const gx::RowBlock* block = chains[k]; block != nullptr; block = block->next) {
        put_block_rows(b, m, block);
      }
    }
  }
  return b.take();
}

}  // namespace model_bytes
