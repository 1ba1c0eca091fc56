// Creating and destroying engine instances.
#pragma once

#include "frame/engine_instance.h"

namespace gx {

// Makes an engine instance for an interface, destroys it through the address of the caller's
// handle, and reads information about it by id.
EngineMethods* create_engine_instance(EngineInterface* interface_, const InstanceParams* params,
                                      Journal* journal);
GxStatus destroy_engine_instance(EngineMethods** handle);
GxStatus get_instance_info(EngineMethods* self, std::int32_t id, void* buffer,
                           std::int64_t* length);

}  // namespace gx
