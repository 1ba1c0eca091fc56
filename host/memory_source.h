// An in-memory data source for tests: the test gives the variables their
// level records, lays out the columns and writes every worker's rows cell by
// cell (bad cells too: out-of-range levels, NaN, missing flags, blanks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/components.h"
#include "platform/variable_node.h"

namespace host {

class MemorySource {
 public:
  // One written cell. A text cell points at `text`; any other at `number`.
  struct Cell {
    double number = 0.0;
    std::int32_t level = -1;
    std::uint8_t missing = 0;
    bool is_text = false;
    std::string text;

    static Cell num(double v) { return Cell{v, -1, 0, false, {}}; }
    static Cell lvl(std::int32_t level, double v = 0.0) { return Cell{v, level, 0, false, {}}; }
    static Cell flagged() { return Cell{0.0, -1, 1, false, {}}; }
  };

  explicit MemorySource(std::int32_t workers);
  ~MemorySource();
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  // The record the engine calls; closing it only detaches it.
  DataSource* source();

  // A class variable's level record: the texts are blank padded to `width`
  // bytes; values default to 0, 1, 2, ...
  void set_class_levels(gx::VariableNode* node, const std::vector<std::string>& texts,
                        std::int32_t width = 32, std::vector<std::int64_t> values = {});
  // A class variable's level record with only a count (no texts, no values).
  void set_level_count(gx::VariableNode* node, std::int32_t count, std::int32_t width = 8);
  void set_interval_stats(gx::VariableNode* node, double lo, double hi, double mean, double sd);

  // The columns of every row, in order.
  void set_columns(const std::vector<const gx::VariableNode*>& nodes);
  // Appends a row for a worker; `role` is what row_role answers for it, and
  // `status` what next_block reports with it.
  void add_row(std::int32_t worker, std::vector<Cell> cells, std::int32_t role = 0,
               std::int32_t status = 0);
  // After a worker's last row, next_block answers no row with this status
  // (-1, the end of the rows, unless set).
  void end_rows_with(std::int32_t worker, std::int32_t status);
  // Forgets every worker's rows (and the status after them).
  void clear_rows();
  // The rows next_block has handed a worker so far.
  std::int64_t rows_read(std::int32_t worker) const;

  // The data view's variables (open_view), and the status open_view gives.
  void set_view(const std::vector<gx::VariableNode*>& nodes, std::int32_t status = 0);
  // Drop the row_role operation (every row then skipped by role_source).
  void drop_row_role();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host
