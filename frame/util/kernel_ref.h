// The process-wide reference to the kernel's service table: empty at load,
// written by the two hand-over entry points, read everywhere else.
#pragma once

#include "platform/kernel.h"

namespace gx {

KernelServices* kernel();
void set_kernel(KernelServices* services);

}  // namespace gx
