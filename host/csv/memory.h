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

// Pages of their own, mapped from the system and given back to it when
// unmapped, whatever the allocator does with its free memory (a freed
// buffer of huge pages that stayed in an allocator's arena would keep its
// memory in the process while the tree grows); whole huge pages, starting
// on one, past an eighth of kHugePage. Null when the system refuses.
// unmap_pages takes the same byte count.
void* map_pages(std::size_t bytes);
void unmap_pages(void* pages, std::size_t bytes);

// A worker's read buffer: uninitialised, in pages of its own (huge pages
// past an eighth of kHugePage), which go back to the system when it is
// destroyed or grows.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { unmap_pages(data_, size_); }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // At least n bytes; the contents are not kept.
  void reserve(std::size_t n) {
    if (n <= size_) return;
    unmap_pages(data_, size_);
    data_ = nullptr;
    size_ = 0;
    data_ = static_cast<char*>(map_pages(n));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = n;
  }
  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

 private:
  char* data_ = nullptr;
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
