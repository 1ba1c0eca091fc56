// Table families not written yet: they answer that the service behind them
// is missing, and the caller's writer receives only the driver's close.
#include "tables/tree_tables.h"

namespace gx {

GxStatus write_leaf_rule_table(const TableCall&) { return GX_COMPONENT_MISSING; }
GxStatus write_path_table(const TableCall&) { return GX_COMPONENT_MISSING; }
GxStatus write_model_key_table(const TableCall&) { return GX_COMPONENT_MISSING; }
GxStatus write_roc_table(const TableCall&) { return GX_COMPONENT_MISSING; }

}  // namespace gx
