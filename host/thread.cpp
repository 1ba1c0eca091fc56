// The host's threads (as std::thread, with a stack of a size of our own),
// and what each thread of the process reserves of the malloc's memory.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "host/host.h"

namespace host {

// Gives a pthread a single owning object, and caps malloc's arenas when the process has an
// address-space limit. running_ records that id_ names a thread still to be joined or detached: a
// successful start sets it, while join, detach and moving from the object clear it. Destroying or
// assigning over an object while it is set terminates the process.
OwnThread& OwnThread::operator=(OwnThread&& other) noexcept {
  if (running_) std::terminate();
  id_ = other.id_;
  running_ = std::exchange(other.running_, false);
  return *this;
}

OwnThread::~OwnThread() {
  if (running_) std::terminate();
}

bool OwnThread::start_routine(void* (*routine)(void*), void* argument) {
  if (running_) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool made = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                    pthread_create(&id_, &attributes, routine, argument) == 0;
  // Runs whether or not creation succeeded; a thread already created doesn't depend on its
  // attributes object.
  pthread_attr_destroy(&attributes);
  running_ = made;
  return made;
}

void OwnThread::join() {
  if (!running_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  const int error = pthread_join(id_, nullptr);
  // Throwing here leaves running_ set, so the destructor would still terminate.
  if (error != 0) throw std::system_error(error, std::generic_category(), "join");
  running_ = false;
}

void OwnThread::detach() {
  if (!running_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  const int error = pthread_detach(id_);
  if (error != 0) throw std::system_error(error, std::generic_category(), "detach");
  running_ = false;
}

std::size_t malloc_arenas_for_limit(std::uint64_t limit_bytes, unsigned processors) {
  // glibc's reservation of an arena past the first, and its most arenas.
  constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20;
  // hardware_concurrency may report 0, which counts as one processor.
  const std::uint64_t most = std::uint64_t{8} * std::max(processors, 1u);
  // Arenas may reserve an eighth of the limit: 4 GiB gives 8. The floor of 1 keeps a tiny limit
  // from yielding 0, which means no cap: with 4 processors most is 32, so 8 is returned; with one
  // it is 8, so 0.
  const std::uint64_t fit = std::max<std::uint64_t>(limit_bytes / 8 / kArenaBytes, 1);
  return fit >= most ? 0 : static_cast<std::size_t>(fit);
}

void fit_malloc_arenas_to_address_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t arenas = malloc_arenas_for_limit(limit.rlim_cur, std::thread::hardware_concurrency());
  if (arenas > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

}  // namespace host
