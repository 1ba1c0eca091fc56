// The host's threads (as std::thread, with a stack of a size of our own),
// and what each thread of the process reserves of the malloc's memory.
#include <malloc.h>
#include <pthread.h>

#include <exception>
#include <system_error>

#include "host/host.h"

namespace host {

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
  pthread_attr_destroy(&attributes);
  running_ = made;
  return made;
}

void OwnThread::join() {
  if (!running_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  const int error = pthread_join(id_, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "join");
  running_ = false;
}

void OwnThread::detach() {
  if (!running_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  const int error = pthread_detach(id_);
  if (error != 0) throw std::system_error(error, std::generic_category(), "detach");
  running_ = false;
}

void use_one_malloc_arena() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace host
