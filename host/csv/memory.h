// Memory: the reader's allocations and the budget of the columns. The cells
// of large tables and the workers' read buffers take huge pages where the
// system lends them. Everything the columns hold (their cells and their
// texts) is taken from one budget, by default what the machine has available
// less the reader's working memory; a read that would go beyond it stops
// with a message that says how much was available, instead of running the
// machine out of memory.
#pragma once

#include "host/csv.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace host::csv {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Tables of this many rows or more take huge pages.
inline constexpr std::int64_t kHugePageRows = std::int64_t{1} << 17;

// Uninitialised memory; in huge pages when asked (and the system lends them).
void* allocate(std::size_t bytes, bool huge);

// A worker's read buffer: uninitialised, in huge pages.
class Bytes {
 public:
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // At least n bytes; the contents are not kept.
  void reserve(std::size_t n) {
    if (n <= size_) return;
    data_.reset(static_cast<char*>(allocate(n, n >= kHugePage)));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = n;
  }
  void swap(Bytes& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  std::unique_ptr<char[], FreeDeleter> data_;
  std::size_t size_ = 0;
};

// The bytes the columns may still take, shared by every worker.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t limit) : limit_(limit) {}
  bool take(std::int64_t bytes) {
    const std::int64_t now = used_.fetch_add(bytes) + bytes;
    if (now > limit_) {
      used_.fetch_sub(bytes);
      return false;
    }
    return true;
  }
  std::int64_t limit() const { return limit_; }

 private:
  std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
};

// The bytes the columns of a read with these options may take.
std::int64_t column_memory_limit(const CsvReadOptions& options);

// The error of a read that went beyond the budget.
std::string memory_message(const MemoryBudget& budget);

}  // namespace host::csv
