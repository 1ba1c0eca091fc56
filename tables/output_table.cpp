// The table builder's entry. The node tables and the table families it
// spreads to are not written yet: every such table answers that the service
// behind it is missing, and the caller's writer receives only its close.
#include "tables/table_context.h"

namespace gx {

GxStatus write_output_table(TreeNode* const*, const std::int32_t*, std::int32_t,
                            const std::int32_t*, std::int32_t, VariableNode* const*, std::int32_t,
                            const VariableNode*, std::int32_t, const ResultSink*,
                            const TableContext*) {
  return GX_COMPONENT_MISSING;
}

}  // namespace gx
