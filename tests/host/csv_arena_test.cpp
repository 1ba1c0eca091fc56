// The arena of a large table maps the address space its rows need, as the
// rows come: a process under a limit of its address space (ulimit -v) reads
// a file of N bytes in little more than the memory of its cells.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/csv.h"

namespace {

// The pages of [from, from + bytes) that are in memory.
std::size_t resident_pages(const void* from, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(from) + bytes + page - 1) / page * page;
  std::vector<unsigned char> in((high - low) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(low), high - low, in.data()), 0);
  std::size_t n = 0;
  for (const unsigned char c : in) n += c & 1;
  return n;
}

// Groups mapped part by part: every group's blocks lie together, a column
// after the other, no two groups share a cell, and a part comes only when
// a group beyond the mapped ones is asked for.
TEST(CsvArenaParts, GroupsOfEveryPartAreWholeAndApart) {
  host::CsvArena arena(3, 12, 2);
  ASSERT_TRUE(arena.ok());
  EXPECT_EQ(arena.groups(), 2);
  EXPECT_TRUE(arena.grow_to(2));
  EXPECT_EQ(arena.groups(), 2);
  EXPECT_TRUE(arena.grow_to(3));
  EXPECT_EQ(arena.groups(), 3);  // a part of one group at least
  EXPECT_TRUE(arena.grow_to(40));
  EXPECT_EQ(arena.groups(), 40);
  EXPECT_TRUE(arena.grow_to(41));
  EXPECT_EQ(arena.groups(), 45);  // an eighth of the groups so far
  std::set<const std::uint64_t*> starts;
  for (std::int64_t g = 0; g < arena.groups(); ++g) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::uint64_t* block = arena.block(c, g);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
      if (c > 0) {
        EXPECT_EQ(block, arena.block(c - 1, g) + arena.group_rows());
      }
      for (std::int64_t r = 0; r < arena.group_rows(); r += 511) block[r] = static_cast<std::uint64_t>(g * 3 + c);
      starts.insert(block);
    }
  }
  for (std::int64_t g = 0; g < arena.groups(); ++g) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::uint64_t* block = arena.block(c, g);
      for (std::int64_t r = 0; r < arena.group_rows(); r += 511) {
        ASSERT_EQ(block[r], static_cast<std::uint64_t>(g * 3 + c)) << "group " << g << " column " << c;
      }
    }
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(arena.groups() * 3));
}

// A file's arena maps the groups its rows need (what its first rows
// promise, a sixteenth more, and parts as later rows come), not a group
// for every byte a field could take: the 1-byte-a-field bound mapped
// several times the cells of short rows. When the later rows are shorter
// than the first ones the arena grows as they come; every cell reads back,
// and once every group is finished its pages, and only the bytes of its
// groups, have gone back.
TEST(CsvArenaParts, MapsTheGroupsTheRowsNeedAndGrowsAsTheyCome) {
  struct Case {
    const char* what;
    std::int64_t rows;
    std::int64_t long_rows;  // rows at the start with a long note
  };
  const Case cases[] = {
      {"short rows of a few columns", 200000, 0},
      {"rows shorter after the first thousands", 600000, 20000},
  };
  for (const Case& c : cases) {
    std::string text = "n,x,note\n";
    for (std::int64_t r = 0; r < c.rows; ++r) {
      text += std::to_string(r) + "," + std::to_string(r % 97) + ".5,";
      if (r < c.long_rows) text += std::string(20, 'w');
      text += "\n";
    }
    for (const std::int32_t workers : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      host::CsvReadOptions options;
      options.workers = workers;
      host::CsvTable table;
      host::CsvError error;
      ASSERT_TRUE(host::parse_csv(text, "t.csv", options, table, error)) << error.message;
      ASSERT_EQ(table.rows, c.rows);
      ASSERT_NE(table.arena, nullptr);
      host::CsvArena& arena = *table.arena;
      const std::int64_t used = (c.rows + arena.group_rows() - 1) / arena.group_rows();
      EXPECT_EQ(arena.used_groups(), used);
      EXPECT_GE(arena.groups(), used);
      EXPECT_LE(arena.groups(), used + used / 8 + 2);
      // Rows shorter than the first ones came: groups in parts mapped apart.
      std::int64_t parts = 1;
      for (std::int64_t g = 1; g < used; ++g) parts += arena.block(0, g) != arena.block(0, g - 1) + arena.stride();
      EXPECT_EQ(parts > 1, c.long_rows > 0) << parts;
      for (std::int64_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(table.columns[0].number(r), static_cast<double>(r)) << r;
        ASSERT_EQ(table.columns[1].number(r), static_cast<double>(r % 97) + 0.5) << r;
        if (r < c.long_rows) {
          ASSERT_EQ(table.columns[2].text(r), std::string(20, 'w')) << r;
        } else {
          ASSERT_TRUE(table.columns[2].is_missing(r)) << r;
        }
      }
      const std::size_t group_bytes = arena.stride() * 8;
      std::int64_t given = 0;
      for (std::int64_t g = 0; g < used; ++g) given += arena.finish_group(g);
      EXPECT_EQ(given, used * static_cast<std::int64_t>(group_bytes));
      for (std::int64_t g = 0; g < used; ++g) {
        ASSERT_EQ(resident_pages(arena.block(0, g), group_bytes), 0u) << "group " << g;
      }
    }
  }
}

}  // namespace
