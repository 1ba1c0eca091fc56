// The model-list operations of the method table, and the message buffer's
// read-out.
#pragma once

#include <cstdint>

#include "data/status_ids.h"
#include "engine/status_ids.h"
#include "frame/engine_instance.h"
#include "platform/engine.h"

namespace gx {

// Grow and prune (operation 2): the grow step, then, when it succeeded,
// prune and select on the same model. The status of the first that fails.
GxStatus grow_and_prune(EngineMethods* handle, std::int32_t model_id);

GxStatus delete_model(EngineMethods* handle, std::int32_t model_id);
GxStatus release_models(EngineMethods* handle);
// Before the instance itself goes: each model's trees go with their own
// pools, without a walk over their nodes. What the nodes hold in the
// instance pool (count arrays, split choices, surrogate rules) stays there
// and goes when that pool is destroyed, whole; the models are then released
// as usual, their tree slots empty.
void drop_trees_with_their_pools(EngineInstance* instance);
GxStatus model_exists(EngineMethods* handle, std::int32_t model_id);
GxStatus fetch_messages(EngineMethods* handle, std::int32_t* length, const char16_t** text);

}  // namespace gx
