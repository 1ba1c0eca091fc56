// The one-process message-passing service: one rank that is also the root;
// its client link is the same socket code as on a grid of processes.
#include <gtest/gtest.h>

#include <cstdint>

#include "data/status_ids.h"
#include "host/client_link.h"
#include "host/host.h"
#include "platform/status_ids.h"
#include "platform/versioned_records.h"

namespace {

// With a single rank, every collective operation reduces to copying the caller's data or leaving
// it where it is, and the checks expect exactly that.
TEST(LocalGrid, OneRankThatIsTheRoot) {
  GridComm* g = host::local_grid();
  EXPECT_EQ(g->root_rank, 0);

  std::int32_t words[3] = {1, 2, 3};
  EXPECT_EQ(g->bcast(words, 3, g->type_int, 0, g->comm_world), 0);
  EXPECT_EQ(words[2], 3);

  std::int64_t status = gx_status_wide(gx::ST_MODEL_NOT_FOUND);
  // The in-place marker stands for the input, so the status is both read from and written to the
  // same variable. The minimum over one rank is its own value.
  EXPECT_EQ(g->allreduce(g->in_place, &status, 1, g->type_int64, g->op_min, g->comm_world), 0);
  EXPECT_EQ(status, gx_status_wide(gx::ST_MODEL_NOT_FOUND));

  const double sums[2] = {1.5, 2.5};
  double into[2] = {};
  EXPECT_EQ(g->reduce(sums, into, 2, g->type_double, g->op_sum, 0, g->comm_world), 0);
  EXPECT_EQ(into[1], 2.5);
  double in_place[2] = {4.0, 8.0};
  EXPECT_EQ(g->reduce(g->in_place, in_place, 2, g->type_double, g->op_sum, 0, g->comm_world), 0);
  EXPECT_EQ(in_place[0], 4.0);
  // The count is 1, so only the first element takes part.
  EXPECT_EQ(g->allreduce(sums, into, 1, g->type_double, g->op_max, g->comm_world), 0);
  EXPECT_EQ(into[0], 1.5);

  const std::int32_t mine[2] = {7, 8};
  std::int32_t gathered[4] = {};
  const std::int32_t counts[1] = {2};
  // Displacements count elements, not bytes: the two values land at indexes 1 and 2, and index 0
  // keeps its 0.
  const std::int32_t displacements[1] = {1};
  EXPECT_EQ(g->gatherv(mine, 2, g->type_int, gathered, counts, displacements, g->type_int, 0,
                       g->comm_world),
            0);
  EXPECT_EQ(gathered[0], 0);
  EXPECT_EQ(gathered[1], 7);
  EXPECT_EQ(gathered[2], 8);

  GridHandle first = nullptr, second = nullptr;
  EXPECT_EQ(g->comm_dup(g->comm_world, &first), 0);
  EXPECT_EQ(g->comm_dup(g->comm_world, &second), 0);
  // Each duplicate must be a handle of its own, different from the world and from the other one,
  // and still work for a broadcast.
  EXPECT_NE(first, g->comm_world);
  EXPECT_NE(second, first);
  EXPECT_EQ(g->bcast(words, 3, g->type_int, 0, first), 0);

  EXPECT_NE(g->send(words, 1, g->type_int, 0, 0, g->comm_world), 0) << "no peer";
  EXPECT_NE(g->recv(words, 1, g->type_int, 0, 0, g->comm_world, nullptr), 0);
  // The same call with rank 0 as its root succeeded above; only the root's rank makes it fail.
  EXPECT_NE(g->bcast(words, 1, g->type_int, 1, g->comm_world), 0) << "no rank 1";
}

TEST(LocalGrid, TalksToItsClientOverTheLink) {
  GridComm* g = host::local_grid();
  auto [root_end, client_end] = host::socket_link_pair();
  ASSERT_NE(root_end, nullptr);
  const std::int32_t code = 10000;
  // One thread plays both sides, so each send has to come before its receive: the bytes wait in
  // the socket, while a receive placed first would block for good.
  ASSERT_EQ(client_end->send(client_end.get(), &code, 4), GX_OK);
  std::int32_t got = 0;
  ASSERT_EQ(g->recv_from_client(root_end.get(), &got, 4, gx::kWireInt32), GX_OK);
  EXPECT_EQ(got, 10000);
  // A status crosses the link in its wide form, hence the 8 bytes and the 64-bit wire kind on the
  // client's side.
  const std::int64_t status = gx_status_wide(gx::ST_FAILED_ON_GRID);
  ASSERT_EQ(g->send_to_client(root_end.get(), &status, 8), GX_OK);
  std::int64_t answer = 0;
  ASSERT_EQ(client_end->receive(client_end.get(), &answer, 8, gx::kWireInt64), GX_OK);
  EXPECT_EQ(answer, status);
  EXPECT_EQ(g->recv_from_client(nullptr, &got, 4, gx::kWireInt32), GX_TRANSFER_FAILED);
  EXPECT_EQ(g->send_to_client(nullptr, &status, 8), GX_TRANSFER_FAILED);
}

}  // namespace

namespace {

int fake_extent(KernelServices*) { return 42; }

// The runner's kernel serves "vqgx3" from the module linked into it, never
// from the module file, whose process-wide references nobody set.
TEST(LinkedModule, ServesTheComponentOfTheModule) {
  KernelServices* services = host::services();
  host::ModuleEntries entries{};
  entries.vqextent = fake_extent;
  host::use_linked_module(entries);
  // Taken just before the load, so the difference below is due to this one component.
  const std::int64_t live = host::live_counts().components;
  // The 5 is the length of the name in characters.
  auto* module = static_cast<host::ModuleEntries*>(services->load_component(u"vqgx3", 5, nullptr));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->vqextent, &fake_extent);
  EXPECT_EQ(module->vqextent(services), 42);
  EXPECT_EQ(host::live_counts().components, live + 1);
  // Gives the component back, which brings the live count down again; the pointer must not be used
  // afterwards.
  module->header.release(module);
  EXPECT_EQ(host::live_counts().components, live);
}

}  // namespace
