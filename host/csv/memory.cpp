#include "host/csv/memory.h"

#include "host/internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>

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
// More than an eighth of a huge page takes whole huge pages: a huge page
// comes in at one fault, small pages at a fault each, and where faults are
// dear (a virtual machine's) a fault costs as much as zeroing dozens of
// small pages.
std::size_t mapped_size(std::size_t bytes) {
  const std::size_t unit = bytes > kHugePage / 8 ? kHugePage : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(bytes, 1) + unit - 1) / unit * unit;
}
}  // namespace

void* map_pages(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  // Huge pages start on a huge page's boundary: a mapping that starts
  // elsewhere is brought in a small page at a time, a fault each.
  if (size >= kHugePage) return map_huge_aligned(size, kHugePage);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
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

int CsvArena::shift_for(std::size_t columns) {
  // 8 bytes a cell: a group of every column within 2^21 bytes.
  const std::size_t rows = (std::size_t{1} << 18) / std::max<std::size_t>(columns, 1);
  int shift = 12;
  while (shift < 18 && (std::size_t{2} << shift) <= rows) ++shift;
  return shift;
}

CsvArena::CsvArena(std::size_t columns, int shift, std::int64_t groups)
    : columns_(std::max<std::size_t>(columns, 1)), shift_(shift) {
  if (groups > 0) map_part(groups);
}

CsvArena::~CsvArena() {
  for (const Part& part : parts_) ::munmap(part.base, part.bytes);
}

bool CsvArena::map_part(std::int64_t groups) {
  const std::size_t bytes_per_group = group_bytes();
  if (groups <= 0 || static_cast<std::size_t>(groups) > SIZE_MAX / 16 / bytes_per_group) return false;
  const std::size_t bytes = static_cast<std::size_t>(groups) * bytes_per_group;
  const std::size_t mapped = (bytes + csv::kHugePage - 1) / csv::kHugePage * csv::kHugePage;
  try {
    parts_.reserve(parts_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Aligned to a huge page, so that the groups' huge pages are whole.
  void* p = map_huge_aligned(mapped, csv::kHugePage);
  if (p == nullptr) return false;
  const std::size_t first_page = parts_.empty() ? 0 : parts_.back().first_page + parts_.back().bytes / csv::kHugePage;
  parts_.push_back(Part{static_cast<char*>(p), mapped, groups_, groups, first_page});
  groups_ += groups;
  return true;
}

bool CsvArena::grow_to(std::int64_t groups) {
  if (groups <= groups_) return true;
  return map_part(std::max(groups - groups_, std::max<std::int64_t>(groups_ / 8, 1)));
}

const CsvArena::Part& CsvArena::part_of(std::int64_t g) const {
  // The last part whose first group is g or before it.
  const auto after = std::upper_bound(parts_.begin(), parts_.end(), g,
                                      [](std::int64_t group, const Part& part) { return group < part.first_group; });
  return *(after - 1);
}

std::uint64_t* CsvArena::block(std::size_t column, std::int64_t g) const {
  const Part& part = part_of(g);
  return reinterpret_cast<std::uint64_t*>(part.base + static_cast<std::size_t>(g - part.first_group) * group_bytes()) +
         (column << shift_);
}

std::pair<std::size_t, std::size_t> CsvArena::pages_of(std::int64_t g) const {
  const Part& part = part_of(g);
  const std::size_t first = static_cast<std::size_t>(g - part.first_group) * group_bytes();
  return {part.first_page + first / csv::kHugePage, part.first_page + (first + group_bytes() - 1) / csv::kHugePage};
}

void CsvArena::set_rows(std::int64_t rows) {
  used_groups_ = std::min(groups_, (std::max<std::int64_t>(rows, 0) + group_rows() - 1) >> shift_);
  pages_ = used_groups_ == 0 ? 0 : pages_of(used_groups_ - 1).second + 1;
  pending_ = std::make_unique<std::atomic<std::int64_t>[]>(pages_);
  for (std::int64_t g = 0; g < used_groups_; ++g) {
    const auto [first, last] = pages_of(g);
    for (std::size_t p = first; p <= last; ++p) ++pending_[p];
  }
  if (used_groups_ == 0) return;
  // The pages past the last row hold no row: in the last group, each
  // column's pages after its last row, and the rest of the last huge page.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t last = used_groups_ - 1;
  const auto rows_in_last = static_cast<std::size_t>(rows - (last << shift_));
  const std::size_t block_bytes = std::size_t{8} << shift_;
  for (std::size_t c = 0; c < columns_; ++c) {
    const auto from = reinterpret_cast<std::uintptr_t>(block(c, last) + rows_in_last);
    auto to = reinterpret_cast<std::uintptr_t>(block(c, last)) + block_bytes;
    if (c + 1 == columns_) to = (to + csv::kHugePage - 1) / csv::kHugePage * csv::kHugePage;
    const std::uintptr_t low = (from + page - 1) / page * page;
    if (low < to) ::madvise(reinterpret_cast<void*>(low), to - low, MADV_DONTNEED);
  }
}

std::int64_t CsvArena::finish_group(std::int64_t g) {
  // The bytes counted are those of the used groups on the pages given back.
  if (parts_.empty() || g < 0 || g >= used_groups_) return 0;
  const Part& part = part_of(g);
  const std::int64_t used_in_part = std::min(used_groups_, part.first_group + part.groups) - part.first_group;
  const std::size_t used_end = static_cast<std::size_t>(used_in_part) * group_bytes();
  std::int64_t given = 0;
  const auto [first, last] = pages_of(g);
  for (std::size_t p = first; p <= last; ++p) {
    if (pending_[p].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    const std::size_t at = (p - part.first_page) * csv::kHugePage;
    if (::madvise(part.base + at, csv::kHugePage, MADV_DONTNEED) != 0) continue;
    given += static_cast<std::int64_t>(std::min(at + csv::kHugePage, used_end) - at);
  }
  return given;
}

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
