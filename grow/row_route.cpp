#include "grow/row_route.h"

namespace gx {

void row_columns_of(const RowBlock* block, std::span<const std::uint32_t> storage,
                    bool interval_target, std::span<PackedColumn> out) {
  const std::int32_t first = interval_target ? 1 : 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t column = static_cast<std::int64_t>(i) + first;
    // A column the block does not have reads as missing in every row.
    out[i] = i < storage.size() && column < block->column_count
                 ? packed_column(block, static_cast<std::int32_t>(column), storage[i])
                 : PackedColumn{nullptr, ColumnFormat::Invalid, true};
  }
}

}  // namespace gx
