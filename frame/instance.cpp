#include "frame/instance.h"

#include "frame/util/journal.h"

namespace gx {

// Instances are not built yet: creation reports the failure the kernel
// expects from a creation that could not complete.
EngineMethods* create_engine_instance(EngineInterface*, const InstanceParams*, Journal* journal) {
  if (journal != nullptr) {
    jnl_post_status(journal, SEVERITY_ERROR, GX_CREATE_FAILED);
  }
  return nullptr;
}

}  // namespace gx
