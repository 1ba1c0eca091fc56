#include "host/csv/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace host::csv {
namespace {

constexpr std::int64_t kWorkingMemoryBase = std::int64_t{64} << 20;
constexpr std::int64_t kWorkingMemoryPerWorker = std::int64_t{16} << 20;

std::int64_t read_number_file(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  return ec == std::errc() ? v : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

void* allocate(std::size_t bytes, bool huge) {
  if (!huge) return std::malloc(std::max<std::size_t>(bytes, 1));
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

namespace {
std::size_t mapped_size(std::size_t bytes) {
  const std::size_t unit = bytes >= kHugePage ? kHugePage : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(bytes, 1) + unit - 1) / unit * unit;
}
}  // namespace

void* map_pages(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (bytes >= kHugePage) ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void unmap_pages(void* pages, std::size_t bytes) {
  if (pages != nullptr) ::munmap(pages, mapped_size(bytes));
}

std::int64_t column_memory_limit(const CsvReadOptions& o) {
  if (o.memory_limit >= 0) return o.memory_limit;
  const std::int64_t working = kWorkingMemoryBase + kWorkingMemoryPerWorker * std::max(o.workers, 1);
  return std::max<std::int64_t>(available_memory() - working, 0);
}

std::string memory_message(const MemoryBudget& budget) {
  const std::int64_t limit = budget.limit();
  const std::string amount =
      limit >= (1 << 20) ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return "the columns need more than the " + amount + " of memory available to them";
}

}  // namespace host::csv

namespace host {

std::int64_t available_memory() {
  std::int64_t avail = std::numeric_limits<std::int64_t>::max();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      avail = kib * 1024;
      break;
    }
  }
  // The process's memory limit (cgroup v2), less what the group uses now.
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    const std::int64_t max = csv::read_number_file(dir + "/memory.max");
    const std::int64_t current = csv::read_number_file(dir + "/memory.current");
    if (max != std::numeric_limits<std::int64_t>::max() && current != std::numeric_limits<std::int64_t>::max()) {
      avail = std::min(avail, std::max<std::int64_t>(max - current, 0));
    }
  }
  return avail;
}

}  // namespace host
