// The stable merge sort against std::stable_sort, and its comparators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "frame/util/missing.h"
#include "frame/util/sort.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sorts n records of `size` bytes both ways and compares the bytes.
void expect_same_as_stable_sort(const Bytes& input, std::int32_t n, std::int64_t size,
                                gx::CompareRoutine compare, void* data) {
  const auto s = static_cast<std::size_t>(size);
  // Indices are sorted in place of records, because the record size is known only at run time.
  // Equal records keep ascending indices, which is the stable order the merge sort has to match.
  std::vector<std::size_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare(&input[a * s], &input[b * s], data) < 0;
  });
  Bytes expected;
  for (std::size_t i : order) {
    expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(i * s),
                    input.begin() + static_cast<std::ptrdiff_t>((i + 1) * s));
  }

  Bytes array = input;
  // The extra byte gives the scratch buffer an address of its own even when n is 0 and the input
  // is empty.
  Bytes scratch(input.size() + 1);
  void* a = array.data();
  void* b = scratch.data();
  gx::merge_sort_stable(&a, &b, n, size, compare, data);
  // The sort swaps the two pointers as it goes, so the result may end in either buffer. Afterwards
  // a must point to the sorted records and b to the other buffer; a caller that reads its original
  // array could see an earlier pass.
  ASSERT_TRUE((a == array.data() && b == scratch.data()) ||
              (a == scratch.data() && b == array.data()));
  const Bytes sorted(static_cast<unsigned char*>(a), static_cast<unsigned char*>(a) + input.size());
  ASSERT_EQ(sorted, expected) << "n=" << n << " size=" << size;
}

// Compares the leading 32-bit integers shifted right by *data bits, so the
// low bits can carry the input position.
std::int32_t compare_shifted(const void* a, const void* b, void* data) {
  // With a shift of 16, the head (3 << 16) | 5 = 196613 compares as 3, and the 5 stays in the
  // bytes without affecting the order. The heads are read with memcpy because the records are
  // plain bytes with no promised alignment.
  const int shift = *static_cast<int*>(data);
  std::int32_t x = 0, y = 0;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  x >>= shift;
  y >>= shift;
  return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(MergeSortStable, MatchesStableSortOverEveryLeftoverCase) {
  std::mt19937 rng(20240611);
  for (std::int64_t size : {4, 8, 16, 24}) {
    for (std::int32_t n = 0; n <= 70; ++n) {
      for (int trial = 0; trial < 4; ++trial) {
        const auto s = static_cast<std::size_t>(size);
        Bytes input(static_cast<std::size_t>(n) * s);
        // Few distinct keys make many ties: two keys in the first trial, five in the others. Ties
        // are what tell a stable sort from an unstable one.
        std::uniform_int_distribution<std::int32_t> key(0, trial == 0 ? 1 : 4);
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::int32_t i = 0; i < n; ++i) {
          unsigned char* rec = &input[static_cast<std::size_t>(i) * s];
          for (std::size_t k = 0; k < s; ++k) {
            // Random filler in the whole record shows whether the bytes behind the key move along
            // with it.
            rec[k] = static_cast<unsigned char>(byte(rng));
          }
          std::int32_t head = key(rng);
          if (size == 4) {
            // Positions stay below 70, so they never reach the key bits above bit 15.
            head = (head << 16) | i;  // the position rides in the low bits
          }
          std::memcpy(rec, &head, 4);
          if (size >= 8) {
            // Larger records carry their position behind the key, so two records with equal keys
            // still differ in their bytes and a swapped tie fails the comparison.
            std::memcpy(rec + 4, &i, 4);
          }
        }
        int shift = size == 4 ? 16 : 0;
        expect_same_as_stable_sort(input, n, size, compare_shifted, &shift);
      }
    }
  }
}

TEST(MergeSortStable, DoubleComparatorsMatchStableSortWithMissingValues) {
  std::mt19937 rng(7);
  // The two missing values compare equal but differ in their bits, so even bare 8-byte records can
  // show a tie out of order. The repeated 0.5 adds ties that the position tells apart in larger
  // records.
  const double pool[] = {0.5, -1.0, 2.0, gx::kMissing, gx::missing_value_for(u'A'), 0.5, 3.25};
  std::uniform_int_distribution<int> pick(0, 6);
  for (std::int64_t size : {8, 16, 24}) {
    for (std::int32_t n = 0; n <= 70; ++n) {
      const auto s = static_cast<std::size_t>(size);
      Bytes input(static_cast<std::size_t>(n) * s, 0);
      for (std::int32_t i = 0; i < n; ++i) {
        const double v = pool[pick(rng)];
        std::memcpy(&input[static_cast<std::size_t>(i) * s], &v, 8);
        if (size > 8) {
          std::memcpy(&input[static_cast<std::size_t>(i) * s + 8], &i, 4);
        }
      }
      expect_same_as_stable_sort(input, n, size, gx::compare_double_desc, nullptr);
      expect_same_as_stable_sort(input, n, size, gx::compare_double_asc, nullptr);
    }
  }
}

// The score must come first, because the double comparators read the start of the record. The tag
// names the input record, and the pad fills the struct to 16 bytes.
struct Scored {
  double score;
  char tag;
  char pad[7];
};

// Reads the tags in their current order. Callers pass the pointer the sort left in a, not their
// own array.
std::string tags(const void* records, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += static_cast<const Scored*>(records)[i].tag;
  }
  return out;
}

TEST(MergeSortStable, EqualScoresKeepInputOrder) {
  Scored in[3] = {{0.5, 'a', {}}, {0.7, 'b', {}}, {0.5, 'c', {}}};
  Scored scratch[3];
  void* a = in;
  void* b = scratch;
  gx::merge_sort_stable(&a, &b, 3, sizeof(Scored), gx::compare_double_desc, nullptr);
  // b has the highest score and leads; a and c tie at 0.5 and stay in input order.
  EXPECT_EQ(tags(a, 3), "bac");
}

TEST(MergeSortStable, TieAcrossRunsTakesTheLeftRecordFirst) {
  // Left run {5a, 5b}, right run {5c}: a stable merge gives a, b, c.
  Scored in[3] = {{5, 'a', {}}, {5, 'b', {}}, {5, 'c', {}}};
  Scored scratch[3];
  void* a = in;
  void* b = scratch;
  gx::merge_sort_stable(&a, &b, 3, sizeof(Scored), gx::compare_double_desc, nullptr);
  EXPECT_EQ(tags(a, 3), "abc");
}

TEST(MergeSortStable, MissingValuesLastDescendingFirstAscending) {
  const double m = gx::kMissing;
  Scored in[5] = {{m, 'm', {}}, {1, 'x', {}}, {gx::missing_value_for(u'_'), 'u', {}},
                  {3, 'y', {}}, {2, 'z', {}}};
  Scored copy[5];
  // The copy is taken before the first sort, since merging overwrites both the input and the
  // scratch buffer.
  std::memcpy(copy, in, sizeof in);
  Scored scratch[5];
  void* a = in;
  void* b = scratch;
  gx::merge_sort_stable(&a, &b, 5, sizeof(Scored), gx::compare_double_desc, nullptr);
  // The missing m and u tie, so they follow 3, 2, 1 in input order. Ascending order puts the same
  // pair in front, still m before u.
  EXPECT_EQ(tags(a, 5), "yzxmu");
  // Both pointers are set again because the first sort may have swapped them.
  a = copy;
  b = scratch;
  gx::merge_sort_stable(&a, &b, 5, sizeof(Scored), gx::compare_double_asc, nullptr);
  EXPECT_EQ(tags(a, 5), "muxzy");
}

TEST(MergeSortStable, SmallCountsAndReferences) {
  std::int32_t values[2] = {5, 1};
  std::int32_t scratch[2] = {0, 0};
  void* a = values;
  void* b = scratch;
  // With no record or one there is nothing to merge, so no pass runs and the pointers stay
  // unswapped.
  for (std::int32_t n : {0, 1}) {
    gx::merge_sort_stable(&a, &b, n, 4, gx::compare_int_asc, nullptr);
    EXPECT_EQ(a, values);
    EXPECT_EQ(b, scratch);
  }
  gx::merge_sort_stable(&a, &b, 2, 0, gx::compare_int_asc, nullptr);  // size 0: nothing
  EXPECT_EQ(a, values);
  EXPECT_EQ(values[0], 5);

  gx::merge_sort_stable(&a, &b, 2, 4, gx::compare_int_asc, nullptr);
  EXPECT_EQ(a, scratch);  // one pass: the result lies in the scratch buffer
  EXPECT_EQ(b, values);
  EXPECT_EQ(scratch[0], 1);
  EXPECT_EQ(scratch[1], 5);
}

TEST(MergeSortStable, OddCountCopiesTheLoneRecord) {
  std::int32_t values[5] = {4, 3, 2, 1, 0};
  std::int32_t scratch[5] = {};
  void* a = values;
  void* b = scratch;
  // Runs grow from 1 to 2 to 4 records: {3,4} {1,2} {0}, then {1,2,3,4} {0}, then all five. The
  // last record has no partner in the first two passes, yet it must be copied across each time,
  // because the next pass reads from the other buffer.
  gx::merge_sort_stable(&a, &b, 5, 4, gx::compare_int_asc, nullptr);
  const auto* sorted = static_cast<std::int32_t*>(a);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sorted[i], i);
  }
  EXPECT_EQ(a, scratch);  // three passes end in the scratch buffer
}

TEST(Comparators, Signs) {
  const double one = 1.0, two = 2.0, miss = gx::kMissing, miss2 = gx::missing_value_for(u'Z');
  EXPECT_GT(gx::compare_double_desc(&one, &two, nullptr), 0);
  EXPECT_LT(gx::compare_double_desc(&two, &one, nullptr), 0);
  EXPECT_EQ(gx::compare_double_desc(&one, &one, nullptr), 0);
  // Both comparators rank a missing value below the number, so it comes last in descending order
  // and first in ascending order. Two different missing values compare as 0, which leaves their
  // order to the sort's stability.
  EXPECT_GT(gx::compare_double_desc(&miss, &one, nullptr), 0);
  EXPECT_EQ(gx::compare_double_desc(&miss, &miss2, nullptr), 0);
  EXPECT_LT(gx::compare_double_asc(&one, &two, nullptr), 0);
  EXPECT_LT(gx::compare_double_asc(&miss, &one, nullptr), 0);
  EXPECT_EQ(gx::compare_double_asc(&miss2, &miss, nullptr), 0);
  const std::int32_t lo = -7, hi = 3;
  EXPECT_LT(gx::compare_int_asc(&lo, &hi, nullptr), 0);
  EXPECT_GT(gx::compare_int_asc(&hi, &lo, nullptr), 0);
  EXPECT_EQ(gx::compare_int_asc(&hi, &hi, nullptr), 0);
}

}  // namespace
