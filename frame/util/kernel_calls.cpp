#include "frame/util/kernel_calls.h"

#include "frame/kernel_ref.h"

namespace gx {

GxStatus wait_for_handles(void* task, std::int32_t count, Event** events,
                          std::int32_t* out_index, std::uint8_t wait_all,
                          std::int64_t timeout_ms) {
  KernelServices* services = kernel();
  Task* waiter = static_cast<Task*>(task);
  if (waiter == nullptr || task == static_cast<void*>(services)) {
    waiter = services->current_task();
    if (waiter == nullptr) {
      waiter = services->main_task();
    }
    if (waiter == nullptr) {
      return GX_NO_OWNER;
    }
  }
  return waiter->wait(waiter, count, events, out_index, wait_all, timeout_ms);
}

std::uint32_t host_info_word() {
  std::uint32_t word = 0;
  kernel()->system_query(SYSQ_WORD, &word, SYSQ_SEL_DEFAULT);
  return word;
}

}  // namespace gx
