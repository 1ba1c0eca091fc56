#include "runner/smoke.h"

#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/status_ids.h"
#include "platform/status_ids.h"
#include "platform/versioned_records.h"

namespace runner {
namespace {

// One rank's checks; every mismatch is told on stderr.
class Checks {
 public:
  explicit Checks(int rank) : rank_(rank) {}
  void equal(const char* what, std::int64_t got, std::int64_t want) {
    if (got != want) {
      std::fprintf(stderr, "rank %d: %s: got %lld, want %lld\n", rank_, what,
                   static_cast<long long>(got), static_cast<long long>(want));
      ++failures_;
    }
  }
  // The values compared are sums of halves: exact in binary.
  void equal_number(const char* what, double got, double want) {
    if (got != want) {
      std::fprintf(stderr, "rank %d: %s: got %.17g, want %.17g\n", rank_, what, got, want);
      ++failures_;
    }
  }
  bool passed() const { return failures_ == 0; }

 private:
  int rank_;
  int failures_ = 0;
};

constexpr GxStatus kStatusOfRank1 = gx::ST_FAILED_ON_GRID;
constexpr GxStatus kStatusOfRank2 = gx::ST_MODEL_NOT_FOUND;

// The agreement of statuses (MIN on the sign-extended value) and of ok
// flags (MIN on int).
void agreement(const RankSetup& s, GridHandle comm, Checks& checks) {
  const GridComm* g = s.grid;
  std::int64_t status = s.rank == 1 ? gx_status_wide(kStatusOfRank1)
                        : s.rank == 2 ? gx_status_wide(kStatusOfRank2)
                                      : 0;
  g->allreduce(g->in_place, &status, 1, g->type_int64, g->op_min, comm);
  const std::int64_t want = s.size >= 3   ? gx_status_wide(kStatusOfRank2)
                            : s.size == 2 ? gx_status_wide(kStatusOfRank1)
                                          : 0;
  checks.equal("agreed status", status, want);
  std::int32_t ok = s.rank == 1 ? 0 : 1;
  g->allreduce(g->in_place, &ok, 1, g->type_int, g->op_min, comm);
  checks.equal("agreed ok flag", ok, s.size >= 2 ? 0 : 1);
}

// Broadcast from the root, a sum of doubles onto the root, a gather of
// 2, 2, ..., 1 ints onto the root.
void collectives(const RankSetup& s, GridHandle comm, Checks& checks) {
  const GridComm* g = s.grid;
  const int root = g->root_rank;
  const bool is_root = s.rank == root;

  std::int32_t words[4] = {};
  if (is_root) {
    words[0] = 11, words[1] = 22, words[2] = 33, words[3] = 44;
  }
  g->bcast(words, 4, g->type_int, root, comm);
  checks.equal("broadcast word 3", words[3], 44);

  double mine[2] = {s.rank + 0.5, 2.0 * s.rank};
  g->reduce(is_root ? g->in_place : mine, is_root ? mine : nullptr, 2, g->type_double, g->op_sum,
            root, comm);
  if (is_root) {
    double want0 = 0, want1 = 0;
    for (int r = 0; r < s.size; ++r) {
      want0 += r + 0.5;
      want1 += 2.0 * r;
    }
    checks.equal_number("sum 0", mine[0], want0);
    checks.equal_number("sum 1", mine[1], want1);
  }

  std::vector<std::int32_t> counts(static_cast<std::size_t>(s.size), 2);
  counts.back() = 1;
  std::vector<std::int32_t> displacements(counts.size(), 0);
  for (std::size_t r = 1; r < counts.size(); ++r) {
    displacements[r] = displacements[r - 1] + counts[r - 1];
  }
  const std::int32_t own = counts[static_cast<std::size_t>(s.rank)];
  const std::int32_t sent[2] = {10 * s.rank, 10 * s.rank + 1};
  std::vector<std::int32_t> gathered(is_root ? static_cast<std::size_t>(displacements.back() + 1)
                                             : 0);
  g->gatherv(sent, own, g->type_int, is_root ? gathered.data() : nullptr, counts.data(),
             displacements.data(), g->type_int, root, comm);
  if (is_root) {
    for (int r = 0; r < s.size; ++r) {
      for (int i = 0; i < counts[static_cast<std::size_t>(r)]; ++i) {
        checks.equal("gathered",
                     gathered[static_cast<std::size_t>(displacements[static_cast<std::size_t>(r)] + i)],
                     10 * r + i);
      }
    }
  }
}

// Rank 0 sends three doubles to the root with tag 0; the root sends their
// sum back.
void point_to_point(const RankSetup& s, GridHandle comm, Checks& checks) {
  const GridComm* g = s.grid;
  const int root = g->root_rank;
  if (s.size < 2 || (s.rank != 0 && s.rank != root)) {
    return;
  }
  if (s.rank == 0) {
    const double values[3] = {1.25, 2.5, 4.0};
    g->send(values, 3, g->type_double, root, 0, comm);
    double sum = 0;
    g->recv(&sum, 1, g->type_double, root, 0, comm, nullptr);
    checks.equal_number("sum sent back", sum, 7.75);
  } else {
    double values[3] = {};
    g->recv(values, 3, g->type_double, 0, 0, comm, nullptr);
    const double sum = values[0] + values[1] + values[2];
    g->send(&sum, 1, g->type_double, 0, 0, comm);
  }
}

// The root reads the client's code; the read status goes to every rank
// first, then the code, which every rank compares through MIN and MAX.
bool client_exchange(const RankSetup& s, Checks& checks) {
  const GridComm* g = s.grid;
  const int root = g->root_rank;
  std::int32_t code = 0;
  std::int64_t read = 0;
  if (s.rank == root) {
    read = gx_status_wide(g->recv_from_client(s.connection, &code, sizeof code, gx::kWireInt32));
  }
  g->bcast(&read, 1, g->type_int64, root, g->comm_world);
  if (read != 0) {
    return false;
  }
  g->bcast(&code, 1, g->type_int, root, g->comm_world);
  checks.equal("code from the client", code, kSmokeCode);

  std::int64_t status = checks.passed() ? 0 : gx_status_wide(GX_TRANSFER_FAILED);
  g->allreduce(g->in_place, &status, 1, g->type_int64, g->op_min, g->comm_world);
  if (s.rank == root) {
    return g->send_to_client(s.connection, &status, sizeof status) == GX_OK && status == 0;
  }
  return status == 0;
}

}  // namespace

int smoke_routine(const RankSetup& s) {
  Checks checks(s.rank);
  GridComm* g = s.grid;
  GridHandle duplicate = nullptr;
  g->comm_dup(g->comm_world, &duplicate);
  // A worker thread makes the collective calls while the calling thread
  // waits, as a task's serial step does.
  std::thread worker([&] {
    for (GridHandle comm : {g->comm_world, duplicate}) {
      agreement(s, comm, checks);
      collectives(s, comm, checks);
      point_to_point(s, comm, checks);
    }
  });
  worker.join();
  return client_exchange(s, checks) ? 0 : 1;
}

}  // namespace runner
