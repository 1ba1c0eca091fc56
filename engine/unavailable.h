// The answer of an operation slot whose operation does not exist yet.
//
// The kernel calls the method table's slots by position, so no operation
// slot may stay empty: until its operation exists, a slot holds a
// placeholder of the slot's own type, which answers
// ST_OPERATION_NOT_AVAILABLE and does nothing else. An operation that lands
// replaces its slot's line in the method table (engine/instance.cpp).
#pragma once

#include "engine/status_ids.h"
#include "platform/engine.h"
#include "platform/versioned_records.h"

namespace gx {

// The slot of cross-validation (command code 5). The request and the result
// are not read or written; the instance is untouched.
GxStatus cross_validate_not_available(EngineMethods* handle, const CrossValidationRequest* request,
                                      CrossValidationResult* result);

}  // namespace gx
