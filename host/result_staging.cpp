#include "host/result_staging.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "host/host.h"

namespace host {

int force_to_disk(int fd, const std::string& name, bool directory) {
  if (faults().result_sync.should_fail(name.c_str())) return EIO;
  return (directory ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
}

Staging::~Staging() { stop_thread(); }

std::string Staging::name_in_set(std::string_view dir, const std::string& name) const {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const std::string_view path = path_;
  if (path.empty() || !dir.starts_with(path)) return {};
  if (dir.size() == path.size()) return name;
  // One level down: "/SUB".
  const std::string_view sub = dir.substr(path.size());
  if (sub.size() < 2 || sub[0] != '/' || sub.find('/', 1) != std::string_view::npos) return {};
  return std::string(sub.substr(1)) + "/" + name;
}

void Staging::keep_digest(const std::string& name, const FileDigest& digest) {
  std::lock_guard<std::mutex> lock(digests_mutex_);
  digests_[name] = digest;
}

void Staging::sync_ahead(const std::string& name, int fd, bool complete) {
  try {
    Item item{name, complete, UniqueFd(::dup(fd))};
    if (!item.fd.valid()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    outcomes_.try_emplace(name);  // now: recording it later allocates nothing
    const auto pending = pending_.insert(name);
    try {
      queue_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      pending_.erase(pending);
      throw;
    }
    if (running_) {
      lock.unlock();
      work_.notify_one();
      return;
    }
    running_ = start_thread(worker_, "result sync", [this] { serve(); });
    if (!running_) drop_queue();
  } catch (const std::bad_alloc&) {
    // the commit forces the file itself
  }
}

void Staging::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopped, and nothing is left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Through the fault point by the file's name in the folder, as the
    // commit's own sync of it would.
    const int error = force_to_disk(item.fd.get(), item.name, false);
    item.fd.reset();
    lock.lock();
    record(item, error);
    pending_.erase(pending_.find(item.name));
    done_.notify_all();
  }
}

void Staging::stop_thread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // It leaves once the queue is empty.
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = running_ = false;
}

// A failure of a part stays with the file: the system reports a failed
// write back once, to the first sync that asks.
void Staging::record(const Item& item, int error) {
  const auto it = outcomes_.find(item.name);
  if (it == outcomes_.end()) return;
  if (it->second.error == 0) it->second.error = error;
  if (item.complete) it->second.complete = true;
}

void Staging::drop_queue() {
  for (const Item& item : queue_) pending_.erase(pending_.find(item.name));
  queue_.clear();
  done_.notify_all();
}

void Staging::begin(std::string path) {
  clear();
  path_ = std::move(path);
}

std::map<std::string, FileDigest> Staging::take_digests() {
  std::lock_guard<std::mutex> lock(digests_mutex_);
  return std::exchange(digests_, {});
}

std::map<std::string, int> Staging::take_syncs() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_.empty(); });
  std::map<std::string, int> taken;
  for (const auto& [name, outcome] : outcomes_) {
    if (outcome.complete || outcome.error != 0) taken.emplace(name, outcome.error);
  }
  outcomes_.clear();
  return taken;
}

void Staging::clear() {
  {
    std::lock_guard<std::mutex> lock(digests_mutex_);
    digests_.clear();
  }
  stop_thread();
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.clear();
}

}  // namespace host
