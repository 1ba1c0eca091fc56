// Helper library: the stable merge sort against std::stable_sort with the
// same comparator, and the typed deque against std::deque.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <random>
#include <variant>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "frame/util/sort.h"
#include "frame/util/zdeque.h"
#include "host/host.h"

namespace {

// The comparator is given only record addresses, so score has to stay first, at offset 0.
struct Record {
  double score;
  std::int64_t id;
};
// Two 8-byte fields leave no padding, and sizeof(Record) is the element width given to the merge
// sort.
static_assert(sizeof(Record) == 16);

constexpr std::int32_t kRecords = 1000000;

// The fixed seed gives both sort benchmarks identical input. Every 97th record, from 0, has a
// missing score, 10310 in all; the rest share 10000 keys, about 99 records per key. The id is the
// input position.
std::vector<Record> make_records() {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> key(0, 9999);  // many ties
  std::vector<Record> records(kRecords);
  for (std::int32_t i = 0; i < kRecords; ++i) {
    records[static_cast<std::size_t>(i)] = {
        i % 97 == 0 ? gx::kMissing : static_cast<double>(key(rng)) / 7.0, i};
  }
  return records;
}

void BM_MergeSortStable(benchmark::State& state) {
  const std::vector<Record> input = make_records();
  std::vector<Record> array(input.size()), scratch(input.size());
  for (auto _ : state) {
    // Restoring the unsorted input is kept off the clock; without it, later passes would sort data
    // already in order.
    state.PauseTiming();
    array = input;
    state.ResumeTiming();
    // The sort takes the addresses of both pointers and may exchange them, so they are set afresh
    // each pass and the result is read through a, not array.
    void* a = array.data();
    void* b = scratch.data();
    gx::merge_sort_stable(&a, &b, kRecords, sizeof(Record), gx::compare_double_desc, nullptr);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MergeSortStable)->Unit(benchmark::kMillisecond);

void BM_StdStableSortSameComparator(benchmark::State& state) {
  const std::vector<Record> input = make_records();
  std::vector<Record> array(input.size());
  // Read through a volatile so the call stays indirect, as in the merge sort.
  gx::CompareRoutine volatile routine = gx::compare_double_desc;
  const gx::CompareRoutine compare = routine;
  for (auto _ : state) {
    state.PauseTiming();
    array = input;
    state.ResumeTiming();
    std::stable_sort(array.begin(), array.end(), [compare](const Record& x, const Record& y) {
      // Turns the three-way result into the strict "comes before" that std::stable_sort needs;
      // ties give false both ways.
      return compare(&x, &y, nullptr) < 0;
    });
    benchmark::DoNotOptimize(array.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StdStableSortSameComparator)->Unit(benchmark::kMillisecond);

// Must stay even: items go in as pointer-double pairs, and both drain loops take them out in
// pairs.
constexpr int kItems = 1000000;

// Pushes and pops a mix of pointers and doubles; every fourth step pops.
void BM_ZDequeMixed(benchmark::State& state) {
  gx::set_kernel(host::services());
  int anchor = 0;
  for (auto _ : state) {
    gx::ZDequeOps* q = gx::zdeque_create_queue(nullptr);
    gx::ZDequeStatus status = gx::ZDEQUE_OK;
    double sum = 0.0;
    for (int i = 0; i < kItems; ++i) {
      if ((i & 1) == 0) {
        q->push_pointer(q, &anchor);
      } else {
        q->push_double(q, i);
      }
      // Four pushes, then two pops: steps 0 to 3 add pointer, 1.0, pointer, 3.0, and the first
      // pointer and 1.0 leave. The queue thus grows by two every four steps, to 500000 items at
      // the end.
      if ((i & 3) == 3) {
        // Oldest first: the queue's tail alternates pointer, double.
        benchmark::DoNotOptimize(q->pop_back_pointer(q, &status));
        sum += q->pop_back_double(q, &status);
      }
    }
    // With whole pairs left, the queue can only run empty at the pointer pop, so its status alone
    // ends the loop.
    while (true) {
      benchmark::DoNotOptimize(q->pop_back_pointer(q, &status));
      if (status != gx::ZDEQUE_OK) {
        break;
      }
      sum += q->pop_back_double(q, &status);
    }
    benchmark::DoNotOptimize(sum);
    q->destroy(&q);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ZDequeMixed)->Unit(benchmark::kMillisecond);

void BM_StdDequeMixed(benchmark::State& state) {
  int anchor = 0;
  using Item = std::variant<void*, double>;
  for (auto _ : state) {
    std::deque<Item> q;
    double sum = 0.0;
    for (int i = 0; i < kItems; ++i) {
      if ((i & 1) == 0) {
        q.emplace_front(static_cast<void*>(&anchor));
      } else {
        q.emplace_front(static_cast<double>(i));
      }
      // std::get throws if the variant holds the other type, so the pops must follow the push
      // order.
      if ((i & 3) == 3) {
        benchmark::DoNotOptimize(std::get<void*>(q.back()));
        q.pop_back();
        sum += std::get<double>(q.back());
        q.pop_back();
      }
    }
    // One emptiness test covers two pops, because the items left are whole pairs.
    while (!q.empty()) {
      benchmark::DoNotOptimize(std::get<void*>(q.back()));
      q.pop_back();
      sum += std::get<double>(q.back());
      q.pop_back();
    }
    benchmark::DoNotOptimize(sum);
  }
  // Counts pushes only; the pops, and the queue's creation and destruction, are in the time but
  // not in the count.
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_StdDequeMixed)->Unit(benchmark::kMillisecond);

}  // namespace
