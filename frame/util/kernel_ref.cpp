#include "frame/util/kernel_ref.h"

namespace gx {
namespace {
// Zero-initialised: no code runs at load time.
constinit KernelServices* g_kernel = nullptr;
}  // namespace

KernelServices* kernel() { return g_kernel; }

// The kernel hands the table over before it calls anything else, so no lock.
// Handing over the table in use again writes nothing: workers of an instance
// may be reading it.
void set_kernel(KernelServices* services) {
  if (g_kernel != services) g_kernel = services;
}

}  // namespace gx
