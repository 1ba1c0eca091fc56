// The growth pass as a grid process: as a one-process grid it grows the
// same trees as a local instance; over a recording grid, as the root of
// three ranks or as another rank with the root's broadcasts scripted, it
// makes the pass's messages in order, takes a better candidate from the
// process that found it, applies the root's splits, refuses every peer
// value that does not fit with a clear status, and leaves every exchange
// at the same call as the other processes whatever fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/grid_ref.h"
#include "frame/util/missing.h"
#include "grow/grow_pass.h"
#include "grow/node_stats.h"
#include "grow/pass_plan.h"
#include "grow/status_ids.h"
#include "tests/support/grow_harness.h"
#include "tests/support/recording_grid.h"

namespace grow_test {
namespace {

using grid_test::GridCall;
using grid_test::GridOp;
using grid_test::RecordingGrid;

constexpr std::int32_t kRoot = 2;  // the root of three ranks

// A table case: a sound script with one change.
template <typename Script>
struct BadCase {
  const char* what;
  Script script;
};
template <typename Script, typename Change>
BadCase<Script> bad(const char* what, Change change) {
  Script s;
  change(s);
  return {what, s};
}

// What a tree holds that every process shares: shape, keys, kinds, inputs,
// split values and missing-value children (no sums, no choices: those stay
// on the root). Not the leaves' predictions: the other processes keep the
// ones broadcast with the split, which are the candidate's (rows missing
// the split input left out), while the root makes its own again from the
// summed counts of the leaves.
void dump_shared(const gx::TreeNode* n, std::vector<std::uint64_t>& out) {
  out.insert(out.end(), {n->is_leaf, static_cast<std::uint64_t>(n->registry_index),
                         static_cast<std::uint64_t>(n->depth)});
  if (n->is_leaf != 0) return;
  dump_split(n, out);
  for (std::uint32_t c = 0; c < n->child_count; ++c) dump_shared(n->children[c], out);
}

std::vector<std::uint64_t> shared_trees(const gx::ModelContext* m) {
  std::vector<std::uint64_t> out;
  for (std::int32_t t = 0; t < m->tree_count; ++t) dump_shared(root_of(m, t), out);
  return out;
}

bool holds_no_sums(const gx::TreeNode* n) {
  if (n->train_sums != nullptr || n->split_choice != nullptr) return false;
  for (std::uint32_t c = 0; n->is_leaf == 0 && c < n->child_count; ++c) {
    if (!holds_no_sums(n->children[c])) return false;
  }
  return true;
}

// ---- a one-process grid ----

// The trees of a local growth and of the same growth as rank 0 of a
// one-process grid, with reduce_all set and clear, are the same bit for
// bit (sums, choices and predictions included).
TEST(GrowGrid, OneProcessGridGrowsTheSameTreesAsALocalInstance) {
  for (const bool interval : {false, true}) {
    for (const std::int32_t workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << (interval ? "interval" : "class") << " target, "
                                      << workers << " workers");
      GrowCase c;
      c.workers = workers;
      c.interval = interval;
      c.criteria = interval ? (128 | 256) : (1 | 2 | 32);
      c.max_depth = 5;
      c.history = true;
      const auto rows = make_rows(500, 3);
      GrowHarness local;
      gx::ModelContext* m = local.create(c, rows);
      ASSERT_NE(m, nullptr) << std::hex << local.status;
      ASSERT_EQ(local.grow(m), GX_OK);
      const auto want = dump_trees(m);
      ASSERT_GT(want.size(), 40u);
      for (const std::uint8_t reduce_all : {0, 1}) {
        GrowHarness h;
        gx::ModelContext* g = h.create(c, rows);
        ASSERT_NE(g, nullptr);
        g->reduce_all = reduce_all;
        OnGrid on(h.instance(), host::local_grid(), host::local_grid()->comm_world, 0);
        ASSERT_EQ(h.grow(g), GX_OK);
        EXPECT_EQ(dump_trees(g), want) << "reduce_all " << int{reduce_all};
        for (std::int32_t t = 0; t < g->tree_count; ++t) expect_sums_add_up(g, t);
      }
    }
  }
}

// ---- the root of three ranks over a recording grid ----

// A class-target case small enough to read its messages.
GrowCase grid_case() {
  GrowCase c;
  c.workers = 2;
  c.max_depth = 3;
  return c;
}

// The growth task, through the probed task where a probe is given.
GxStatus grow_probed(GrowHarness& h, gx::ModelContext* m, const gx::GrowProbe* probe) {
  if (probe == nullptr) return h.grow(m);
  gx::ProbedGrowth growth{m, probe};
  return gx::post_barrier_task(h.instance(), m->barrier, gx::grow_trees_probed_task, &growth);
}

// The other ranks' slices of every gather: no candidate.
bool others_have_nothing(const GridCall& call, std::uint8_t* buffer, std::size_t bytes) {
  if (call.op != GridOp::gatherv) return false;
  std::vector<double> none(bytes / sizeof(double), gx::kMissing);
  std::memcpy(buffer, none.data(), bytes);
  return true;
}

struct RootRun {
  GxStatus status = GX_OK;
  std::vector<GridCall> calls;
  std::vector<std::uint64_t> trees;
};

// Grows the case as the root of three ranks whose other ranks find no
// candidate, the node tables dealt out by input positions (reduce_all
// clear); `setup` may script more or change the model first.
RootRun run_as_root(const GrowCase& c, const std::vector<SourceRow>& rows,
                    const std::function<void(RecordingGrid&, gx::ModelContext*)>& setup = {},
                    const gx::GrowProbe* probe = nullptr) {
  RootRun out;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return out;
  m->reduce_all = 0;
  RecordingGrid grid(kRoot, kRoot);
  grid.respond = others_have_nothing;
  if (setup) setup(grid, m);
  {
    OnGrid on(h.instance(), grid.table(), grid.other_comm(), kRoot);
    out.status = grow_probed(h, m, probe);
  }
  out.calls = grid.calls();
  out.trees = shared_trees(m);
  return out;
}

// Reads a recorded run pass by pass and checks the order of the messages.
class MessageReader {
 public:
  MessageReader(const std::vector<GridCall>& calls, GridHandle comm, std::int64_t cells)
      : calls_(calls), comm_(comm), cells_(cells) {}

  bool at_end() const { return at_ == calls_.size(); }
  const GridCall& next() {
    EXPECT_LT(at_, calls_.size());
    const GridCall& c = calls_[std::min(at_, calls_.size() - 1)];
    EXPECT_EQ(c.comm, comm_) << "call " << at_;
    ++at_;
    return c;
  }
  bool next_is(GridOp op, const char* type, std::int32_t count = -1) const {
    if (at_ >= calls_.size()) return false;
    const GridCall& c = calls_[at_];
    return c.op == op && c.type == type && (count < 0 || c.count == count);
  }
  void expect(GridOp op, const char* type, std::int32_t count, const char* what) {
    const GridCall& c = next();
    EXPECT_EQ(c.op, op) << what << " at call " << at_ - 1;
    EXPECT_EQ(c.type, type) << what << " at call " << at_ - 1;
    if (count >= 0) {
      EXPECT_EQ(c.count, count) << what << " at call " << at_ - 1;
    }
  }
  // A status combine (message 1).
  void combine(const char* what) {
    const GridCall& c = next();
    EXPECT_TRUE(c.op == GridOp::allreduce && c.type == "int64" && c.reduce_op == "min" && c.count == 1)
        << what << " at call " << at_ - 1;
  }
  std::int64_t cells() const { return cells_; }
  std::size_t position() const { return at_; }

 private:
  const std::vector<GridCall>& calls_;
  GridHandle comm_;
  std::int64_t cells_;
  std::size_t at_ = 0;
};

// Every pass: per tree not done a combine and the reduce of its child
// counts (n x C); the node statistics' reduces; per tree not done the
// gather of the root's block (one position of three: n values, counts n
// per rank at n, 2n); the choice status; per tree and child {owner,
// input}; per tree its key with the head in one broadcast and, for a
// split, its predictions and values; a closing combine.
TEST(GrowGrid, TheRootMakesThePassMessagesInOrderTreeByTree) {
  const GrowCase c = grid_case();
  const RootRun run = run_as_root(c, make_rows(300));
  ASSERT_EQ(run.status, GX_OK);
  ASSERT_FALSE(run.calls.empty());
  const GridHandle comm = run.calls.front().comm;
  MessageReader r(run.calls, comm, 3);
  r.combine("setup status");
  std::int32_t active = 2;  // both trees grow at first
  std::int32_t passes = 0;
  while (!r.at_end() && active > 0) {
    ++passes;
    std::vector<std::int32_t> n;
    for (std::int32_t t = 0; t < active; ++t) {
      r.combine("first merge status");
      const GridCall& reduce = r.next();
      EXPECT_EQ(reduce.op, GridOp::reduce);
      EXPECT_EQ(reduce.root, kRoot);
      EXPECT_EQ(reduce.reduce_op, "sum");
      EXPECT_EQ(reduce.count % r.cells(), 0);
      n.push_back(static_cast<std::int32_t>(reduce.count / r.cells()));
    }
    while (r.next_is(GridOp::reduce, "double")) r.next();
    for (std::int32_t t = 0; t < active; ++t) {
      const GridCall& g = r.next();
      ASSERT_EQ(g.op, GridOp::gatherv) << "pass " << passes;
      EXPECT_EQ(g.count, n[t]);
      EXPECT_EQ(g.counts, (std::vector<std::int32_t>{n[t], n[t], n[t]}));
      EXPECT_EQ(g.displacements, (std::vector<std::int32_t>{0, n[t], 2 * n[t]}));
    }
    r.expect(GridOp::bcast, "int64", 1, "choice status");
    for (std::int32_t t = 0; t < active; ++t) {
      for (std::int32_t child = 0; child < n[t]; ++child) {
        const GridCall& h = r.next();
        EXPECT_TRUE(h.op == GridOp::bcast && h.type == "int" && h.count == 2);
        const auto owner_input = RecordingGrid::values<std::int32_t>(h);
        // Only the root found candidates.
        EXPECT_TRUE(owner_input[0] == kRoot || owner_input[0] == -1);
      }
    }
    std::int32_t still = 0;
    for (std::int32_t t = 0; t < active; ++t) {
      const GridCall& key = r.next();
      ASSERT_TRUE(key.op == GridOp::bcast && key.type == "int" && key.count == 4);
      if (RecordingGrid::values<std::int32_t>(key)[0] < 0) continue;
      ++still;
      r.expect(GridOp::bcast, "int", -1, "predictions");
      r.next();  // the values, typed by kind
    }
    r.combine("closing status");
    active = still;
  }
  EXPECT_TRUE(r.at_end()) << "calls left after pass " << passes;
  EXPECT_GT(passes, 2);
  EXPECT_EQ(active, 0);  // the last pass found no leaf to split in either tree
}

// With reduce_all set every position is searched on the root: no gather,
// no owner broadcast, no point-to-point message; the trees are the same as
// a local growth's with the other ranks holding nothing.
TEST(GrowGrid, WithReduceAllTheRootNeitherGathersNorAnnouncesOwners) {
  const RootRun run = run_as_root(grid_case(), make_rows(300), [](RecordingGrid&, gx::ModelContext* m) {
    m->reduce_all = 1;
  });
  ASSERT_EQ(run.status, GX_OK);
  std::int32_t statuses = 0;
  for (std::size_t i = 0; i < run.calls.size(); ++i) {
    const GridCall& c = run.calls[i];
    EXPECT_NE(c.op, GridOp::gatherv);
    EXPECT_NE(c.op, GridOp::send);
    EXPECT_NE(c.op, GridOp::recv);
    if (c.op == GridOp::bcast && c.type == "int64") {
      // The choice status is followed by the first tree's key and head.
      ++statuses;
      ASSERT_LT(i + 1, run.calls.size());
      EXPECT_EQ(run.calls[i + 1].count, 4);
    }
  }
  EXPECT_GT(statuses, 2);
  GrowHarness h;
  gx::ModelContext* m = h.create(grid_case(), make_rows(300));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(h.grow(m), GX_OK);
  EXPECT_EQ(run.trees, shared_trees(m));
}

// ---- a candidate handed over by rank 0 ----

struct OwnerScript {
  std::int32_t kind = gx::SPLIT_NOMINAL;
  std::uint8_t last_child = 1;
  std::uint8_t missing_child = 0;
  std::int32_t value_count = -1;  // -1: the level rows of a
  std::vector<std::int32_t> levels = {2, 0};
  std::vector<std::uint8_t> map;  // empty: level r to child r % 2
  bool header_only = false;       // the root answers not ready
};

constexpr std::int32_t kInputA = 0;  // position 0: rank 0's block

// One tree (Gini), leaf limit 2: one split. Rank 0 reports, for input a at
// the root leaf, a worth no other input reaches, and hands its candidate
// over field by field as scripted.
RootRun run_with_owner(const OwnerScript& s) {
  GrowCase c = grid_case();
  c.criteria = 2;
  c.max_depth = -1;
  c.leaf_limit = 2;
  return run_as_root(c, make_rows(300), [&](RecordingGrid& g, gx::ModelContext* m) {
    const std::int64_t L = gx::input_level_rows(m, kInputA);
    const std::int64_t C = m->cells_per_entry;
    g.script<double>(GridOp::gatherv, {1.0e6, gx::kMissing});  // ranks 0 and 1, one child
    g.script<std::int32_t>(GridOp::recv, {s.kind});
    g.script<std::uint8_t>(GridOp::recv, {s.last_child});
    g.script<std::uint8_t>(GridOp::recv, {s.missing_child});
    g.script<std::uint8_t>(GridOp::recv,
                           {static_cast<std::uint8_t>(s.value_count < 0 ? L : s.value_count)});
    if (s.header_only) return;
    const std::int64_t children = s.last_child + 1;
    std::vector<double> sums;
    for (std::int64_t i = 0; i < children * C; ++i) sums.push_back(static_cast<double>(10 + i));
    std::vector<std::uint8_t> map = s.map;
    for (std::int64_t l = static_cast<std::int64_t>(map.size()); l < L; ++l) {
      map.push_back(static_cast<std::uint8_t>(l % 2));
    }
    g.script(GridOp::recv, s.levels);
    g.script(GridOp::recv, sums);
    g.script(GridOp::recv, map);
  });
}

const GridCall* find_call(const std::vector<GridCall>& calls, GridOp op, std::size_t nth = 0) {
  for (const GridCall& c : calls) {
    if (c.op == op && nth-- == 0) return &c;
  }
  return nullptr;
}

TEST(GrowGrid, ABetterCandidateOfRankZeroIsHandedOverAndApplied) {
  GrowCase c = grid_case();
  c.criteria = 2;
  c.max_depth = -1;
  c.leaf_limit = 2;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, make_rows(300));
  ASSERT_NE(m, nullptr);
  m->reduce_all = 0;
  const std::int64_t L = gx::input_level_rows(m, kInputA);
  const std::int64_t C = m->cells_per_entry;
  std::vector<double> sums;
  std::vector<std::uint8_t> map;
  for (std::int64_t i = 0; i < 2 * C; ++i) sums.push_back(static_cast<double>(10 + i));
  for (std::int64_t l = 0; l < L; ++l) map.push_back(static_cast<std::uint8_t>(l % 2));
  RecordingGrid grid(kRoot, kRoot);
  grid.respond = others_have_nothing;
  grid.script<double>(GridOp::gatherv, {1.0e6, gx::kMissing});
  grid.script<std::int32_t>(GridOp::recv, {gx::SPLIT_NOMINAL});
  grid.script<std::uint8_t>(GridOp::recv, {1});
  grid.script<std::uint8_t>(GridOp::recv, {1});
  grid.script<std::uint8_t>(GridOp::recv, {static_cast<std::uint8_t>(L)});
  grid.script<std::int32_t>(GridOp::recv, {2, 0});
  grid.script(GridOp::recv, sums);
  grid.script(GridOp::recv, map);
  {
    OnGrid on(h.instance(), grid.table(), grid.other_comm(), kRoot);
    ASSERT_EQ(h.grow(m), GX_OK);
  }
  EXPECT_TRUE(grid.script_used_up());
  // The owner broadcast names rank 0 and input a; the root answered ready.
  const GridCall* owner = find_call(grid.calls(), GridOp::bcast, 1);  // after the choice status
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(RecordingGrid::values<std::int32_t>(*owner), (std::vector<std::int32_t>{0, kInputA}));
  const GridCall* ready = find_call(grid.calls(), GridOp::send);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->root, 0);
  EXPECT_EQ(RecordingGrid::values<std::int32_t>(*ready), std::vector<std::int32_t>{1});
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(find_call(grid.calls(), GridOp::recv, i)->root, 0);
  // The split applied is the one handed over, field by field.
  gx::TreeNode* root = root_of(m, 0);
  ASSERT_EQ(root->is_leaf, 0);
  EXPECT_EQ(root->split_kind, gx::SPLIT_NOMINAL);
  EXPECT_EQ(root->split_input, kInputA);
  EXPECT_EQ(root->child_count, 2u);
  EXPECT_EQ(root->missing_child, 1);
  const auto applied = gx::nominal_map(root);
  EXPECT_EQ(std::vector<std::uint8_t>(applied.begin(), applied.end()), map);
  const gx::SplitChoice& choice = root->split_choice[0];
  EXPECT_EQ(choice.owner_rank, 0);
  EXPECT_EQ(choice.worth, 1.0e6);
  EXPECT_EQ(std::vector<double>(choice.child_sums, choice.child_sums + 2 * C), sums);
  EXPECT_EQ(std::vector<std::int32_t>(choice.child_levels, choice.child_levels + 2),
            (std::vector<std::int32_t>{2, 0}));
  // And the same split went to the other ranks: the key of the root leaf
  // with the kind, the input and the last child, missing child and value
  // count packed as bytes; then the predictions and the map.
  const GridCall* key = find_call(grid.calls(), GridOp::bcast, 2);
  ASSERT_NE(key, nullptr);
  const auto words = RecordingGrid::values<std::int32_t>(*key);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_GE(words[0], 0);
  EXPECT_EQ(words[1], gx::SPLIT_NOMINAL);
  EXPECT_EQ(words[2], kInputA);
  EXPECT_EQ(words[3], 1 | 1 << 8 | static_cast<std::int32_t>(L) << 16);
  EXPECT_EQ(RecordingGrid::values<std::int32_t>(*find_call(grid.calls(), GridOp::bcast, 3)),
            (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(find_call(grid.calls(), GridOp::bcast, 4)->sent, map);
}

// Every field of the owner's candidate that does not fit the model is
// refused with a clear status: nothing is split, no payload is read past
// a refused head, the root broadcasts no split and one status combine
// closes the meeting.
TEST(GrowGrid, EachBadFieldOfTheOwnersCandidateIsRefused) {
  const std::vector<BadCase<OwnerScript>> cases = {
      bad<OwnerScript>("unknown kind", [](OwnerScript& s) { s.kind = 7; s.header_only = true; }),
      bad<OwnerScript>("interval kind on a class input", [](OwnerScript& s) { s.kind = gx::SPLIT_INTERVAL; s.value_count = 1; s.header_only = true; }),
      bad<OwnerScript>("one child", [](OwnerScript& s) { s.last_child = 0; s.header_only = true; }),
      bad<OwnerScript>("more children than slots", [](OwnerScript& s) { s.last_child = 4; s.header_only = true; }),
      bad<OwnerScript>("missing child past the last", [](OwnerScript& s) { s.missing_child = 2; s.header_only = true; }),
      bad<OwnerScript>("value count not the level rows", [](OwnerScript& s) { s.value_count = 2; s.header_only = true; }),
      bad<OwnerScript>("prediction past the target levels", [](OwnerScript& s) { s.levels = {3, 0}; }),
      bad<OwnerScript>("negative prediction", [](OwnerScript& s) { s.levels = {0, -1}; }),
      bad<OwnerScript>("map byte naming no child", [](OwnerScript& s) { s.map = {0, 2}; }),
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const RootRun run = run_with_owner(k.script);
    EXPECT_EQ(run.status, gx::ST_PEER_SPLIT_UNFIT);
    ASSERT_GE(run.calls.size(), 3u);
    // The ready answer: 0 for a refused head.
    const GridCall* ready = find_call(run.calls, GridOp::send);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(*ready)[0], k.script.header_only ? 0 : 1);
    // Then the key -1 and the closing combine carrying the failure.
    const GridCall& key = run.calls[run.calls.size() - 2];
    EXPECT_EQ(key.op, GridOp::bcast);
    EXPECT_EQ(RecordingGrid::values<std::int32_t>(key), (std::vector<std::int32_t>{-1, -1, -1, 0}));
    const GridCall& last = run.calls.back();
    EXPECT_EQ(last.op, GridOp::allreduce);
    EXPECT_EQ(RecordingGrid::values<std::int64_t>(last),
              std::vector<std::int64_t>{static_cast<std::int32_t>(gx::ST_PEER_SPLIT_UNFIT)});
  }
  // The same script with every field sound splits.
  EXPECT_EQ(run_with_owner(OwnerScript{}).status, GX_OK);
}

// An owner with nothing to hand over (kind -1) leaves the child without a
// candidate: no failure, and the root does not split by it.
TEST(GrowGrid, AnOwnerWithoutACandidateLeavesTheChildWithout) {
  OwnerScript s;
  s.kind = -1;
  s.header_only = true;
  const RootRun run = run_with_owner(s);
  EXPECT_EQ(run.status, GX_OK);
  const GridCall* ready = find_call(run.calls, GridOp::send);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(RecordingGrid::values<std::int32_t>(*ready)[0], 0);
}

// ---- another rank, the root's broadcasts scripted ----

// The payloads of the root's broadcasts, in order.
std::vector<std::vector<std::uint8_t>> broadcasts_of(const std::vector<GridCall>& calls) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const GridCall& c : calls) {
    if (c.op == GridOp::bcast) out.push_back(c.sent);
  }
  return out;
}

struct PeerRun {
  GxStatus status = GX_OK;
  std::vector<GridCall> calls;
  std::vector<std::uint64_t> trees;
  bool no_sums = false;
  bool script_used_up = false;
};

PeerRun run_as_peer(const GrowCase& c, const std::vector<SourceRow>& rows,
                    const std::vector<std::vector<std::uint8_t>>& broadcasts, const gx::GrowProbe* probe = nullptr) {
  PeerRun out;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return out;
  m->reduce_all = 0;
  RecordingGrid grid(0, kRoot);
  for (const auto& b : broadcasts) grid.script_bytes(GridOp::bcast, b);
  {
    OnGrid on(h.instance(), grid.table(), grid.other_comm(), 0);
    out.status = grow_probed(h, m, probe);
  }
  out.calls = grid.calls();
  out.trees = shared_trees(m);
  out.no_sums = true;
  for (std::int32_t t = 0; t < m->tree_count; ++t) out.no_sums = out.no_sums && holds_no_sums(root_of(m, t));
  out.script_used_up = grid.script_used_up();
  return out;
}

struct CallShape {
  GridOp op;
  std::string type;
  std::int32_t count;
  std::int32_t root;
  bool operator==(const CallShape&) const = default;
};

std::vector<CallShape> shapes(const std::vector<GridCall>& calls, std::size_t first = 0,
                              std::size_t end = SIZE_MAX) {
  std::vector<CallShape> out;
  for (std::size_t i = first; i < std::min(end, calls.size()); ++i) {
    const GridCall& c = calls[i];
    out.push_back({c.op, c.type, c.op == GridOp::gatherv ? 0 : c.count, c.root});
  }
  return out;
}

TEST(GrowGrid, AnotherRankAppliesTheRootsSplitsAndMakesTheSameCalls) {
  for (const bool interval : {false, true}) {
    SCOPED_TRACE(interval ? "interval target" : "class target");
    GrowCase c = grid_case();
    c.interval = interval;
    c.criteria = interval ? 128 : (1 | 2);
    const auto rows = make_rows(300, 9);
    const RootRun root = run_as_root(c, rows);
    ASSERT_EQ(root.status, GX_OK);
    const PeerRun peer = run_as_peer(c, rows, broadcasts_of(root.calls));
    ASSERT_EQ(peer.status, GX_OK);
    EXPECT_TRUE(peer.script_used_up);
    EXPECT_EQ(shapes(peer.calls), shapes(root.calls));
    EXPECT_EQ(peer.trees, root.trees);
    EXPECT_TRUE(peer.no_sums);
  }
}

// The plans of a grid's processes, as the probe reports them: the root
// decides the splits and writes the history pass by pass; another rank
// follows and writes none. Neither splits several leaves a pass, counts
// by the search, keeps counts or counts as it routes (only a process that
// holds every row does), and every worker of a process plans alike.
void record_plan(void* context, std::int32_t worker, const gx::PassPlan& plan) {
  static_cast<std::vector<gx::PassPlan>*>(context)->at(static_cast<std::size_t>(worker)) = plan;
}

TEST(GrowGrid, TheRootAndAnotherRankPlanTheirPartOfTheGrowth) {
  GrowCase c = grid_case();
  c.history = true;
  const auto rows = make_rows(300, 9);
  std::vector<gx::PassPlan> root_plans(static_cast<std::size_t>(c.workers));
  gx::GrowProbe root_probe{nullptr, &root_plans};
  root_probe.plan = &record_plan;
  const RootRun root = run_as_root(c, rows, {}, &root_probe);
  ASSERT_EQ(root.status, GX_OK);
  std::vector<gx::PassPlan> peer_plans(static_cast<std::size_t>(c.workers));
  gx::GrowProbe peer_probe{nullptr, &peer_plans};
  peer_probe.plan = &record_plan;
  ASSERT_EQ(run_as_peer(c, rows, broadcasts_of(root.calls), &peer_probe).status, GX_OK);
  struct Want {
    const char* who;
    const std::vector<gx::PassPlan>& plans;
    gx::PassProcess process;
    gx::PassHistory history;
  };
  for (const Want& w : {Want{"root", root_plans, gx::PassProcess::grid_root, gx::PassHistory::live},
                        Want{"peer", peer_plans, gx::PassProcess::grid_peer, gx::PassHistory::none}}) {
    for (std::size_t k = 0; k < w.plans.size(); ++k) {
      SCOPED_TRACE(std::string(w.who) + " worker " + std::to_string(k));
      const gx::PassPlan& plan = w.plans[k];
      EXPECT_EQ(plan.process, w.process);
      EXPECT_EQ(plan.history, w.history);
      EXPECT_EQ(plan.splits, gx::PassSplits::one_per_tree);
      EXPECT_EQ(plan.routing, gx::PassRouting::route_then_gather);
      EXPECT_EQ(plan.counting, gx::PassCounting::in_tables);
      EXPECT_EQ(plan.tables, gx::PassTables::per_slot);
      EXPECT_EQ(plan.kept, gx::PassKept::none);
      EXPECT_EQ(plan.node_slots, plan.trees);
      EXPECT_EQ(plan.table_slots, plan.node_slots);
    }
  }
}

// Index of the first key broadcast (with its head, 4 int) in a root run's
// broadcasts: after the choice status (int64) and the owner broadcasts (2
// int).
std::size_t first_key(const std::vector<GridCall>& calls) {
  std::size_t b = 0;
  bool after_status = false;
  for (const GridCall& c : calls) {
    if (c.op != GridOp::bcast) continue;
    if (c.type == "int64") after_status = true;
    if (after_status && c.type == "int" && c.count == 4) return b;
    ++b;
  }
  return SIZE_MAX;
}

TEST(GrowGrid, AKeyNotInTheTreeStopsTheSplitsAndEveryRankLeavesTogether) {
  const GrowCase c = grid_case();
  const auto rows = make_rows(300, 9);
  const RootRun root = run_as_root(c, rows);
  ASSERT_EQ(root.status, GX_OK);
  auto broadcasts = broadcasts_of(root.calls);
  const std::size_t key = first_key(root.calls);
  ASSERT_LT(key, broadcasts.size());
  const std::int32_t absent = 999;
  std::memcpy(broadcasts[key].data(), &absent, sizeof absent);
  const PeerRun peer = run_as_peer(c, rows, broadcasts);
  EXPECT_EQ(peer.status, gx::ST_LEAF_KEY_NOT_FOUND);
  // The same calls as the root up to the closing combine of the pass,
  // which carries the failure; then the task ends.
  ASSERT_FALSE(peer.calls.empty());
  const GridCall& last = peer.calls.back();
  EXPECT_EQ(last.op, GridOp::allreduce);
  EXPECT_EQ(RecordingGrid::values<std::int64_t>(last),
            std::vector<std::int64_t>{static_cast<std::int32_t>(gx::ST_LEAF_KEY_NOT_FOUND)});
  EXPECT_EQ(shapes(peer.calls), shapes(root.calls, 0, peer.calls.size()));
}

// A split whose head or payload does not fit the model is refused with a
// clear status before anything is sized or written by it: the leaf stays
// a leaf, the rank still takes every broadcast of the meeting and leaves
// at the closing combine.
TEST(GrowGrid, EachBadFieldOfABroadcastSplitIsRefused) {
  GrowCase c = grid_case();
  c.criteria = 2;
  const auto rows = make_rows(300, 9);
  GrowHarness probe;
  gx::ModelContext* pm = probe.create(c, rows);
  ASSERT_NE(pm, nullptr);
  const std::int64_t L = gx::input_level_rows(pm, kInputA);
  const RootRun root = run_as_root(c, rows);
  ASSERT_EQ(root.status, GX_OK);
  const auto broadcasts = broadcasts_of(root.calls);
  const std::size_t key = first_key(root.calls);
  ASSERT_LT(key + 2, broadcasts.size());

  struct Split {
    std::int32_t kind = gx::SPLIT_NOMINAL;
    std::uint8_t last_child = 1;
    std::int32_t input = kInputA;
    std::uint8_t missing_child = 0;
    std::int32_t value_count = -1;  // -1: L
    std::vector<std::int32_t> levels = {0, 1};
    std::vector<std::uint8_t> map;  // empty: level r to child r % 2
  };
  auto bytes_of = [](const auto& v) {
    std::vector<std::uint8_t> out(v.size() * sizeof(v[0]));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  // The root's broadcasts with the first split replaced by `s` (sizes as
  // the root would send them for that head).
  auto script_with = [&](const Split& s) {
    std::vector<std::vector<std::uint8_t>> out(broadcasts.begin(), broadcasts.begin() + key);
    std::int32_t leaf = 0;
    std::memcpy(&leaf, broadcasts[key].data(), sizeof leaf);
    const auto value_count = static_cast<std::uint8_t>(s.value_count < 0 ? L : s.value_count);
    out.push_back(bytes_of(std::vector<std::int32_t>{
        leaf, s.kind, s.input, s.last_child | s.missing_child << 8 | value_count << 16}));
    std::vector<std::int32_t> levels = s.levels;
    levels.resize(static_cast<std::size_t>(s.last_child) + 1, 0);
    out.push_back(bytes_of(levels));
    std::vector<std::uint8_t> values;
    if (s.kind == gx::SPLIT_NOMINAL) {
      values = s.map;
      const std::int64_t rows_of_input = s.input >= 0 && s.input < 3 ? gx::input_level_rows(pm, s.input) : 0;
      for (std::int64_t l = static_cast<std::int64_t>(values.size()); l < rows_of_input; ++l) {
        values.push_back(static_cast<std::uint8_t>(l % 2));
      }
      values.resize(static_cast<std::size_t>(rows_of_input));
    } else if (s.kind == gx::SPLIT_INTERVAL) {
      values.assign(static_cast<std::size_t>(s.last_child) * 8, 0);
    } else if (s.kind == gx::SPLIT_ORDINAL) {
      values.assign(static_cast<std::size_t>(s.last_child) * 4, 0);
    }
    out.push_back(values);
    // The rest of the meeting: the other trees' splits are in the root's
    // broadcasts after its first split (one tree here).
    return out;
  };
  const std::vector<BadCase<Split>> cases = {
      bad<Split>("unknown kind", [](Split& s) { s.kind = 5; }),
      bad<Split>("ordinal split of a nominal count", [](Split& s) { s.kind = gx::SPLIT_ORDINAL; }),
      bad<Split>("one child", [](Split& s) { s.last_child = 0; }),
      bad<Split>("more children than slots", [](Split& s) { s.last_child = 200; }),
      bad<Split>("missing child past the last", [](Split& s) { s.missing_child = 3; }),
      bad<Split>("value count not the level rows", [](Split& s) { s.value_count = 1; }),
      bad<Split>("input outside the model", [](Split& s) { s.input = 99; }),
      bad<Split>("negative input", [](Split& s) { s.input = -4; }),
      bad<Split>("interval split of a class input", [](Split& s) { s.kind = gx::SPLIT_INTERVAL; s.value_count = 1; }),
      bad<Split>("prediction past the target levels", [](Split& s) { s.levels = {0, 3}; }),
      bad<Split>("map byte naming no child", [](Split& s) { s.map = {1, 7}; }),
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const PeerRun peer = run_as_peer(c, rows, script_with(k.script));
    EXPECT_EQ(peer.status, gx::ST_PEER_SPLIT_UNFIT);
    ASSERT_FALSE(peer.calls.empty());
    EXPECT_EQ(peer.calls.back().op, GridOp::allreduce);
    EXPECT_EQ(RecordingGrid::values<std::int64_t>(peer.calls.back()),
              std::vector<std::int64_t>{static_cast<std::int32_t>(gx::ST_PEER_SPLIT_UNFIT)});
    EXPECT_TRUE(peer.script_used_up);
  }
  // The same replacement, sound, is applied: the rank goes on to the next
  // pass, where a scripted failure of the root's choices ends it.
  auto sound = script_with(Split{});
  sound.push_back(bytes_of(std::vector<std::int64_t>{static_cast<std::int32_t>(GX_OUT_OF_MEMORY)}));
  const PeerRun applied = run_as_peer(c, rows, sound);
  EXPECT_EQ(applied.status, GX_OUT_OF_MEMORY);
  EXPECT_TRUE(applied.script_used_up);
}

// ---- failures ----

// Each allocation fails once in turn on the root of three ranks: the
// failure reaches the other ranks through a status exchange (a combine, or
// the choice status), which is the last call the root makes; the trees are
// whole and the pools as they were.
TEST(GrowGrid, EachAllocationFailingOnTheRootEndsAtAStatusExchange) {
  GrowCase c = grid_case();
  c.max_depth = 2;
  RecordingGrid* current = nullptr;
  std::unique_ptr<RecordingGrid> grid;
  std::unique_ptr<OnGrid> on;
  const std::int64_t failed = grow_failing_each_allocation(
      c, make_rows(120),
      [&](const gx::ModelContext*, const EngineInstance*) {
        ASSERT_NE(current, nullptr);
        ASSERT_FALSE(current->calls().empty());
        const GridCall& last = current->calls().back();
        const bool exchange = (last.op == GridOp::allreduce && last.type == "int64") ||
                              (last.op == GridOp::bcast && last.type == "int64");
        EXPECT_TRUE(exchange) << "last call " << grid_test::op_name(last.op) << " " << last.type;
        on.reset();
        grid.reset();
        current = nullptr;
      },
      [&](gx::ModelContext*, EngineInstance* instance) {
        grid = std::make_unique<RecordingGrid>(kRoot, kRoot);
        grid->respond = others_have_nothing;
        current = grid.get();
        on = std::make_unique<OnGrid>(instance, grid->table(), grid->other_comm(), kRoot);
      });
  EXPECT_GT(failed, 20);
}


// The same on another rank, the root's broadcasts scripted from a sound
// run: its calls are the root's up to its last, which carries its failure
// to the others in a status combine.
TEST(GrowGrid, EachAllocationFailingOnAnotherRankEndsAtAStatusCombine) {
  GrowCase c = grid_case();
  c.max_depth = 2;
  const auto rows = make_rows(120);
  const RootRun root = run_as_root(c, rows);
  ASSERT_EQ(root.status, GX_OK);
  const auto broadcasts = broadcasts_of(root.calls);
  std::unique_ptr<RecordingGrid> grid;
  std::unique_ptr<OnGrid> on;
  const std::int64_t failed = grow_failing_each_allocation(
      c, rows,
      [&](const gx::ModelContext*, const EngineInstance*) {
        ASSERT_NE(grid, nullptr);
        const auto& calls = grid->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, GridOp::allreduce);
        EXPECT_EQ(shapes(calls), shapes(root.calls, 0, calls.size()));
        on.reset();
        grid.reset();
      },
      [&](gx::ModelContext* m, EngineInstance* instance) {
        m->reduce_all = 0;
        grid = std::make_unique<RecordingGrid>(0, kRoot);
        for (const auto& b : broadcasts) grid->script_bytes(GridOp::bcast, b);
        on = std::make_unique<OnGrid>(instance, grid->table(), grid->other_comm(), 0);
      });
  EXPECT_GT(failed, 5);
}

// ---- a failure or an abort at a chosen meeting ----

// The indexes of a run's status combines (message 1).
std::vector<std::size_t> status_combines(const std::vector<GridCall>& calls) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const GridCall& c = calls[i];
    if (c.op == GridOp::allreduce && c.type == "int64" && c.reduce_op == "min" && c.count == 1) {
      out.push_back(i);
    }
  }
  return out;
}

// A tree as far as grown: every child links back to its parent at the
// next depth, the leaf count holds, and a split node that has its training
// sums (the children of the last split get theirs at the next merge) adds
// up to its row in its parent. With surrogate rules the rows of the last
// split that wait for its rules are counted only at the second merge, so a
// task that ends between the two merges leaves that node without them.
void expect_tree_whole(const gx::ModelContext* m, gx::TreeNode* root) {
  const bool sums_whole = m->params.max_surrogates == 0;
  const std::int64_t C = m->cells_per_entry;
  EXPECT_EQ(static_cast<std::int32_t>(leaves_of(root).size()), gx::tree_leaf_count(root));
  std::vector<gx::TreeNode*> stack = {root};
  while (!stack.empty()) {
    gx::TreeNode* n = stack.back();
    stack.pop_back();
    if (n->is_leaf != 0) continue;
    const gx::TreeNode* parent = n->parent;
    if (sums_whole && n->train_sums != nullptr && parent != nullptr && parent->train_sums != nullptr) {
      for (std::int64_t k = 0; k < C; ++k) {
        double sum = 0.0;
        for (std::int64_t r = 0; r < n->child_count; ++r) sum += n->train_sums[r * C + k];
        EXPECT_EQ(sum, parent->train_sums[n->child_index * C + k]);
      }
    }
    for (std::uint32_t c = 0; c < n->child_count; ++c) {
      gx::TreeNode* child = n->children[c];
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(child->parent, n);
      EXPECT_EQ(child->child_index, c);
      EXPECT_EQ(child->depth, n->depth + 1);
      stack.push_back(child);
    }
  }
}

// Sees each call of a run with its index; may abort the workers or script
// the call's answer.
using CallHook = std::function<void(RecordingGrid&, EngineInstance*, std::size_t)>;

struct HookedRun {
  GxStatus status = GX_OK;
  std::vector<GridCall> calls;
};

// Grows the case as `rank` of a grid whose root is `root`: on the root the
// other ranks find nothing; on another rank `broadcasts` are the root's.
// Waiters at the barrier block at once (no spinning), so that an abort
// reaches every worker at its next wait. Whatever the end, the work pools
// hold what they held, the task's fields are clear and every tree is
// whole as far as grown.
HookedRun run_hooked(const GrowCase& c, const std::vector<SourceRow>& rows, std::int32_t rank,
                     std::int32_t root, const std::vector<std::vector<std::uint8_t>>& broadcasts,
                     const CallHook& hook) {
  HookedRun out;
  GrowHarness h;
  gx::ModelContext* m = h.create(c, rows);
  EXPECT_NE(m, nullptr) << std::hex << h.status;
  if (m == nullptr) return out;
  m->reduce_all = 0;
  if (m->barrier != nullptr) {
    m->barrier->spin_ceiling = 0;
    m->barrier->spin_budget.store(0);
  }
  const auto before = work_pool_blocks(h.instance());
  RecordingGrid grid(rank, root);
  if (rank == root) grid.respond = others_have_nothing;
  for (const auto& b : broadcasts) grid.script_bytes(GridOp::bcast, b);
  EngineInstance* instance = h.instance();
  if (hook) grid.on_call = [&](std::size_t i, const GridCall&) { hook(grid, instance, i); };
  {
    OnGrid on(instance, grid.table(), grid.other_comm(), rank);
    out.status = h.grow(m);
  }
  grid.on_call = nullptr;
  out.calls = grid.calls();
  EXPECT_EQ(work_pool_blocks(instance), before);
  expect_task_state_clear(m, instance);
  for (std::int32_t t = 0; t < m->tree_count; ++t) expect_tree_whole(m, root_of(m, t));
  return out;
}

// Aborts every worker of the instance (as the kernel does on an interrupt).
void abort_workers(EngineInstance* instance) {
  std::vector<Task*> tasks;
  for (std::int32_t w = 0; w < instance->worker_count; ++w) {
    tasks.push_back(host::task_of(instance->workers[w].thread));
  }
  host::abort_tasks(tasks, 7);
}

// The calls of a run that ended early are the first calls of the whole run.
void expect_first_calls_of(const std::vector<GridCall>& part, const std::vector<GridCall>& whole) {
  ASSERT_LE(part.size(), whole.size());
  EXPECT_EQ(shapes(part), shapes(whole, 0, part.size()));
}

struct GridPlace {
  const char* what;
  std::int32_t rank;
  std::int32_t root;
  std::int32_t surrogates;
};

// Root of three (with and without surrogate rules), another rank of three,
// and a one-process grid.
const GridPlace kPlaces[] = {
    {"root of three", kRoot, kRoot, 0},
    {"root of three with surrogate rules", kRoot, kRoot, 1},
    {"rank 0 of three", 0, kRoot, 0},
    {"one-process grid", 0, 0, 0},
};

// What a place needs: its case, and on another rank the root's broadcasts.
struct PlaceRun {
  GrowCase c;
  std::vector<std::vector<std::uint8_t>> broadcasts;
  HookedRun sound;
};

PlaceRun sound_run(const GridPlace& place, const std::vector<SourceRow>& rows) {
  PlaceRun p;
  p.c = grid_case();
  p.c.max_surrogates = place.surrogates;
  if (place.rank != place.root) {
    const HookedRun root = run_hooked(p.c, rows, place.root, place.root, {}, {});
    EXPECT_EQ(root.status, GX_OK);
    p.broadcasts = broadcasts_of(root.calls);
  }
  p.sound = run_hooked(p.c, rows, place.rank, place.root, p.broadcasts, {});
  EXPECT_EQ(p.sound.status, GX_OK);
  return p;
}

// Another process failing at any status combine of the task: this process
// leaves there with that status, having made exactly the sound run's calls
// up to that combine.
TEST(GrowGrid, AFailureOfAnotherProcessAtAnyStatusCombineEndsTheTaskThere) {
  const auto rows = make_rows(300, 9);
  const std::int64_t failed = static_cast<std::int32_t>(GX_OUT_OF_MEMORY);
  for (const GridPlace& place : kPlaces) {
    if (place.rank == place.root && place.root == 0) continue;  // no other process
    SCOPED_TRACE(place.what);
    const PlaceRun p = sound_run(place, rows);
    const auto combines = status_combines(p.sound.calls);
    ASSERT_GT(combines.size(), 6u);
    for (const std::size_t at : combines) {
      SCOPED_TRACE(testing::Message() << "combine at call " << at);
      const HookedRun run = run_hooked(
          p.c, rows, place.rank, place.root, p.broadcasts,
          [&](RecordingGrid& g, EngineInstance*, std::size_t i) {
            if (i != at) return;
            std::vector<std::uint8_t> bytes(sizeof failed);
            std::memcpy(bytes.data(), &failed, sizeof failed);
            g.script_first(GridOp::allreduce, bytes);
          });
      EXPECT_EQ(run.status, GX_OUT_OF_MEMORY);
      EXPECT_EQ(run.calls.size(), at + 1);
      expect_first_calls_of(run.calls, p.sound.calls);
    }
  }
}

// The kernel aborting every worker of this process during any exchange of
// the task: the task ends with the abort status, nothing hangs, the calls
// made are the sound run's first calls, at least to the one the abort came
// in (the meeting's serial part goes on to its end), and the model is
// whole.
TEST(GrowGrid, AnAbortAtAnyMeetingEndsTheTaskWithACleanState) {
  const auto rows = make_rows(300, 9);
  for (const GridPlace& place : kPlaces) {
    SCOPED_TRACE(place.what);
    const PlaceRun p = sound_run(place, rows);
    ASSERT_GT(p.sound.calls.size(), 20u);
    // Every call of the setup and the first pass, then every seventh.
    for (std::size_t at = 0; at < p.sound.calls.size(); at += at < 48 ? 1 : 7) {
      SCOPED_TRACE(testing::Message() << "abort at call " << at);
      const HookedRun run = run_hooked(p.c, rows, place.rank, place.root, p.broadcasts,
                                       [&](RecordingGrid&, EngineInstance* instance, std::size_t i) {
                                         if (i == at) abort_workers(instance);
                                       });
      EXPECT_EQ(run.status, GX_TASK_ABORTED);
      EXPECT_GT(run.calls.size(), at);
      expect_first_calls_of(run.calls, p.sound.calls);
    }
  }
}

}  // namespace
}  // namespace grow_test
