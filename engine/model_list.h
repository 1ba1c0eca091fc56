// The model-list operations of the method table, and the message buffer's
// read-out.
#pragma once

#include <cstdint>

#include "data/status_ids.h"
#include "engine/status_ids.h"
#include "platform/engine.h"

namespace gx {

// Grow and prune (operation 2): the grow step, then, when it succeeded,
// prune and select on the same model. The status of the first that fails.
GxStatus grow_and_prune(EngineMethods* handle, std::int32_t model_id);

GxStatus delete_model(EngineMethods* handle, std::int32_t model_id);
GxStatus release_models(EngineMethods* handle);
GxStatus model_exists(EngineMethods* handle, std::int32_t model_id);
GxStatus fetch_messages(EngineMethods* handle, std::int32_t* length, const char16_t** text);

}  // namespace gx
