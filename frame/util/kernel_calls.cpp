/*
 * Calls go through the kernel's service table, either the process-wide one or, for text
 * formatting, the one an owner object carries. Number formatting first looks up a formatter and
 * gives up with GX_NO_NLS when there is none. The process-wide table is used unchecked, so
 * set_kernel must have run before any call that needs it.
 */
#include "frame/util/kernel_calls.h"

#include <cmath>
#include <cstdarg>

#include "frame/util/kernel_ref.h"
#include "platform/nls.h"

namespace gx {
namespace {

// An owner is a host object whose first word is its own service table.
KernelServices* services_of(void* owner) {
  return owner == nullptr ? kernel() : *static_cast<KernelServices**>(owner);
}

NumberFormatter* number_formatter() {
  NlsService* nls = kernel()->nls;
  return nls == nullptr ? nullptr : nls->number_formatter(nls);
}

}  // namespace

GxStatus wait_for_handles(void* task, std::int32_t count, Event** events,
                          std::int32_t* out_index, std::uint8_t wait_all,
                          std::int64_t timeout_ms) {
  KernelServices* services = kernel();
  Task* waiter = static_cast<Task*>(task);
  // The service table's own address counts as no task, as null does, so it is never used as a
  // Task.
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

GxStatus format_text(void* owner, const char16_t* format, std::int64_t format_length,
                     char16_t* buffer, std::int64_t capacity, std::int64_t* out_length, ...) {
  const MessageOwnerRecord record{owner, nullptr};
  KernelServices* services = services_of(owner);
  va_list args;
  va_start(args, out_length);
  const GxStatus status =
      services->format_text(&record, format, format_length, buffer, capacity, out_length, 0, args);
  va_end(args);
  return status;
}

GxStatus format_catalog_message(void* owner, GxStatus id, char16_t* buffer,
                                std::int64_t capacity, std::int64_t* out_length, ...) {
  KernelServices* services = services_of(owner);
  MessageOwnerRecord record{owner, nullptr};
  // Only a call without an owner borrows the environment's default one. With no environment the
  // record keeps a null owner and the call still goes ahead; an environment without a default
  // owner ends it here, before va_start, so no va_end is due.
  if (owner == nullptr && services->host_environment != nullptr) {
    record.owner = services->host_environment->default_message_owner;
    if (record.owner == nullptr) {
      return GX_NO_OWNER;
    }
  }
  va_list args;
  va_start(args, out_length);
  const GxStatus status =
      services->catalogue_text(&record, id, buffer, capacity, out_length, args);
  va_end(args);
  return status;
}

GxStatus get_host_info(std::uint64_t block[25]) {
  return kernel()->system_query(SYSQ_HOST_BLOCK, block, SYSQ_SEL_DEFAULT);
}

std::uint32_t host_info_word() {
  // The query's status is dropped, so a query that writes nothing yields 0.
  std::uint32_t word = 0;
  kernel()->system_query(SYSQ_WORD, &word, SYSQ_SEL_DEFAULT);
  return word;
}

GxStatus format_integer_text(std::int32_t value, char16_t* buffer, std::int64_t capacity,
                             std::int64_t* out_length) {
  NumberFormatter* formatter = number_formatter();
  if (formatter == nullptr) {
    return GX_NO_NLS;
  }
  // Starting from 0 gives the caller a defined length even if the formatter fails without setting
  // one. The GX_NO_NLS return above leaves out_length untouched.
  std::int64_t length = 0;
  const GxStatus status = formatter->format_integer(formatter, value, 0, 1, NUMBER_REQUEST_INTEGER,
                                                    buffer, capacity, &length);
  if (out_length != nullptr) {
    *out_length = length;
  }
  return status;
}

GxStatus format_number_text(double value, std::int32_t width, char16_t* buffer,
                            std::int64_t capacity, std::int64_t* out_length) {
  NumberFormatter* formatter = number_formatter();
  if (formatter == nullptr) {
    return GX_NO_NLS;
  }
  std::int64_t length = 0;
  const GxStatus status =
      formatter->format_double(formatter, value, 0, width, 1, buffer, capacity, &length);
  if (out_length != nullptr) {
    *out_length = length;
  }
  return status;
}

double log2_exact(double x) {
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);
  // frexp gives a positive power of two the mantissa 0.5 exactly, so its logarithm is a whole
  // number free of rounding: 8 is 0.5 * 2^4 and gives 3, 0.125 is 0.5 * 2^-2 and gives -3.
  if (mantissa == 0.5) {
    return static_cast<double>(exponent - 1);
  }
  // Other values use ln(x) times 1/ln(2), which may round. Zero also lands here and gives minus
  // infinity; a negative x gives NaN.
  return std::log(x) * 1.4426950408889634;
}

}  // namespace gx
