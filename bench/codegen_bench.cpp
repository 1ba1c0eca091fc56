// Node rules and the IF/THEN/ELSE outline of a tree of 10^4 leaves (depth
// 14, nominal splits on inputs of 50 levels) into a writer that only counts
// units, against appending the same text to a std::u16string in 4096-unit
// pieces. Compare the units_per_s of each BM_Write with the BM_Append of the
// same text (its first two arguments), and with BM_Pieces, the writer
// calls of the same pieces without making them; BM_Ratio gives the ratio
// of the two rates measured side by side.
//
// Two trees: "masked" sends one level to each child and masks the other 48
// (the outline then writes three branch lines per split: each child, and
// the masked levels); "lists" sends 25 levels to each child, so every
// condition of the node rules, and every branch line of the outline, is a
// level list.
//
// A third tree, "scoring", is written as scoring code: 10^4 leaves, splits
// on 50 class inputs in turn, 25 levels to each child, and two nominal
// surrogate rules on other inputs per split.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired_timing.h"
#include "codegen/generate.h"
#include "host/host.h"
#include "tests/support/tree_builder.h"

namespace {

constexpr std::int32_t kLeaves = 10000;
constexpr std::int32_t kDepth = 14;
constexpr std::int32_t kLevels = 50;

enum TreeShape : std::int64_t { kMasked = 0, kLists = 1, kScoring = 2 };
constexpr std::int32_t kScoringInputs = 50;

struct BenchModel {
  explicit BenchModel(TreeShape shape) {
    std::vector<std::string> levels;
    for (int i = 0; i < kLevels; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "level_%02d", i);
      levels.push_back(text);
    }
    const int inputs = shape == kScoring ? kScoringInputs : kDepth;
    for (int d = 0; d < inputs; ++d) {
      char name[16];
      std::snprintf(name, sizeof name, "Input_%02d", d);
      b.class_input(std::u16string(name, name + std::char_traits<char>::length(name)), levels);
    }
    b.class_target(u"Response", {"yes", "no"});
    std::vector<std::uint8_t> map(kLevels, gx::LEVEL_MAP_NO_CHILD);
    for (int i = 0; i < kLevels; ++i) {
      if (shape != kMasked) {
        map[static_cast<std::size_t>(i)] = i < kLevels / 2 ? 0 : 1;
      }
    }
    if (shape == kMasked) {
      map[3] = 0;
      map[17] = 1;
    }
    // Split breadth-first: a complete tree to depth 13, then leaves of
    // depth 13 split until there are 10^4 leaves.
    gx::TreeNode* root = b.tree(gx::TARGET_KIND_CLASS, 2);
    std::deque<std::pair<gx::TreeNode*, std::int32_t>> queue = {{root, 0}};
    std::int32_t leaves = 1;
    std::vector<std::uint8_t> reversed(map.rbegin(), map.rend());
    while (leaves < kLeaves && !queue.empty()) {
      auto [leaf, depth] = queue.front();
      queue.pop_front();
      const std::int32_t input = shape == kScoring ? leaves % kScoringInputs : depth;
      gx::TreeNode* split = b.split_nominal(leaf, input, 2, map);
      if (shape == kScoring) {
        split->missing_child = 1;
        b.nominal_surrogate(split, (input + 1) % kScoringInputs, reversed);
        b.nominal_surrogate(split, (input + 2) % kScoringInputs, map);
      }
      queue.push_back({split->children[0], depth + 1});
      queue.push_back({split->children[1], depth + 1});
      ++leaves;
    }
    gx::for_each_leaf(root->tree->root, this, [](gx::TreeNode* leaf, void* data) {
      auto* self = static_cast<BenchModel*>(data);
      std::uniform_int_distribution<int> c(0, 40);
      const double yes = c(self->rng);
      const double no = c(self->rng);
      self->b.counts(leaf, {yes, no});
      leaf->predicted_level = yes >= no ? 0 : 1;
      return 0;
    });
    tree = root->tree;
  }

  GxStatus write(std::int32_t kind, CodeWriter writer, void* data) {
    gx::CodeRequest r;
    r.trees = {&tree, 1};
    r.inputs = b.inputs();
    r.target = b.target();
    r.code_kind = kind;
    r.writer = writer;
    r.writer_data = data;
    r.transcoder = host::services()->host_environment->default_transcoder;
    return gx::generate_model_code(r);
  }

  support::TreeBuilder b;
  gx::TreeHeader* tree = nullptr;
  std::mt19937 rng{11};
};

BenchModel& model(TreeShape shape) {
  static BenchModel masked(kMasked);
  static BenchModel lists(kLists);
  static BenchModel scoring(kScoring);
  return shape == kMasked ? masked : shape == kLists ? lists : scoring;
}

// Units and pieces handed over.
struct Count {
  std::int64_t units = 0;
  std::int64_t pieces = 0;
};

std::int32_t count_units(const char16_t*, std::int32_t length, void* data, std::int32_t) {
  auto* count = static_cast<Count*>(data);
  count->units += length;
  ++count->pieces;
  return 0;
}

std::int32_t keep_text(const char16_t* text, std::int32_t length, void* data, std::int32_t) {
  static_cast<std::u16string*>(data)->append(text, static_cast<std::size_t>(length));
  return 0;
}

void BM_Write(benchmark::State& state) {
  const auto shape = static_cast<TreeShape>(state.range(0));
  const auto kind = static_cast<std::int32_t>(state.range(1));
  BenchModel& m = model(shape);
  Count count;
  for (auto _ : state) {
    count = {};
    if (m.write(kind, count_units, &count) != GX_OK) state.SkipWithError("write failed");
  }
  state.counters["units"] = static_cast<double>(count.units);
  // The writer is called once per piece, whatever its length.
  state.counters["pieces"] = static_cast<double>(count.pieces);
  state.counters["units_per_s"] = benchmark::Counter(
      static_cast<double>(count.units) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// A new string per pass, as a caller that collects the text would make;
// with range(2) set, one string whose room is kept from pass to pass (the
// bound of a plain copy).
void BM_Append(benchmark::State& state) {
  const auto shape = static_cast<TreeShape>(state.range(0));
  const auto kind = static_cast<std::int32_t>(state.range(1));
  const bool keep_room = state.range(2) != 0;
  std::u16string text;
  model(shape).write(kind, keep_text, &text);
  std::u16string kept;
  if (keep_room) kept = text;  // its pages are touched before the timing
  for (auto _ : state) {
    std::u16string fresh;
    std::u16string& out = keep_room ? kept : fresh;
    out.clear();
    for (std::size_t at = 0; at < text.size(); at += 4096) {
      out.append(text, at, 4096);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["units"] = static_cast<double>(text.size());
  state.counters["units_per_s"] = benchmark::Counter(
      static_cast<double>(text.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// The writer calls alone: the same pieces, recorded once, handed to the
// counting writer one call each. What the text costs apart from making it:
// the floor of BM_Write at the same arguments.
struct Recorded {
  std::u16string text;  // every piece, joined
  std::vector<std::pair<std::int32_t, std::int32_t>> pieces;  // length, mode
};

std::int32_t record_piece(const char16_t* text, std::int32_t length, void* data,
                          std::int32_t mode) {
  auto* r = static_cast<Recorded*>(data);
  r->text.append(text, static_cast<std::size_t>(length));
  r->pieces.emplace_back(length, mode);
  return 0;
}

void BM_Pieces(benchmark::State& state) {
  const auto shape = static_cast<TreeShape>(state.range(0));
  const auto kind = static_cast<std::int32_t>(state.range(1));
  Recorded recorded;
  model(shape).write(kind, record_piece, &recorded);
  CodeWriter writer = count_units;
  benchmark::DoNotOptimize(writer);
  Count count;
  for (auto _ : state) {
    count = {};
    const char16_t* at = recorded.text.data();
    for (const auto& [length, mode] : recorded.pieces) {
      writer(at, length, &count, mode);
      at += length;
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["units"] = static_cast<double>(count.units);
  state.counters["pieces"] = static_cast<double>(count.pieces);
  state.counters["units_per_s"] = benchmark::Counter(
      static_cast<double>(count.units) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// The target's ratio in one run: the writer and the append of the same text
// in alternating passes, the fastest pass of each kept (paired_timing.h),
// so a burst of load on the shared machine hits both or neither.
// rate_ratio is units/s of the writer over units/s of the append; with
// range(2) set the append goes into a string whose room is kept, else into
// a new string each pass.
void BM_Ratio(benchmark::State& state) {
  const auto shape = static_cast<TreeShape>(state.range(0));
  const auto kind = static_cast<std::int32_t>(state.range(1));
  const bool keep_room = state.range(2) != 0;
  BenchModel& m = model(shape);
  std::u16string text;
  m.write(kind, keep_text, &text);
  std::u16string kept = text;
  Count count;
  bool failed = false;
  gx::bench::paired(
      state, 1,
      [&] {
        count = {};
        failed = failed || m.write(kind, count_units, &count) != GX_OK;
      },
      [&] {
        std::u16string fresh;
        std::u16string& out = keep_room ? kept : fresh;
        out.clear();
        for (std::size_t at = 0; at < text.size(); at += 4096) out.append(text, at, 4096);
        benchmark::DoNotOptimize(out.data());
      });
  if (failed || count.units != static_cast<std::int64_t>(text.size())) {
    state.SkipWithError("write failed");
  }
  state.counters["units"] = static_cast<double>(text.size());
}

// {tree shape, code kind}: node rules of both trees, the outline of the
// masked one, scoring code of the scoring one.
void shapes(benchmark::internal::Benchmark* b) {
  b->Args({kMasked, CODE_NODE_RULES})->Args({kLists, CODE_NODE_RULES});
  b->Args({kMasked, CODE_IF_THEN_ELSE})->Args({kLists, CODE_IF_THEN_ELSE});
  b->Args({kScoring, CODE_SCORING});
  b->Unit(benchmark::kMillisecond);
}
void appends(benchmark::internal::Benchmark* b) {
  for (const std::int64_t keep_room : {0, 1}) {
    b->Args({kMasked, CODE_NODE_RULES, keep_room})->Args({kLists, CODE_NODE_RULES, keep_room});
    b->Args({kMasked, CODE_IF_THEN_ELSE, keep_room})->Args({kLists, CODE_IF_THEN_ELSE, keep_room});
    b->Args({kScoring, CODE_SCORING, keep_room});
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Write)->Apply(shapes);
BENCHMARK(BM_Pieces)->Apply(shapes);
BENCHMARK(BM_Append)->Apply(appends);
// Every shape against the kept room; against a new string only the two
// shorter texts (for the 40M-unit texts a new string takes seconds a pass
// on this machine, page faults rather than copying).
void ratios(benchmark::internal::Benchmark* b) {
  b->Args({kMasked, CODE_NODE_RULES, 1})->Args({kLists, CODE_NODE_RULES, 1});
  b->Args({kMasked, CODE_IF_THEN_ELSE, 1})->Args({kLists, CODE_IF_THEN_ELSE, 1});
  b->Args({kScoring, CODE_SCORING, 1});
  b->Args({kMasked, CODE_NODE_RULES, 0})->Args({kScoring, CODE_SCORING, 0});
  b->Unit(benchmark::kMillisecond)->Iterations(20);
}
BENCHMARK(BM_Ratio)->Apply(ratios);

}  // namespace
