// Grids of three smoke ranks under mpirun, with this test as their client:
// every collective the engine uses, from a worker thread, on the world
// communicator and a duplicate, and the client link.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/client_link.h"
#include "platform/versioned_records.h"
#include "runner/smoke.h"
#include "await_root.h"
#include "spawn.h"

namespace {

// Two minutes, given separately to the wait for the root's connection and to the wait for the
// grid's exit, not one budget for a whole test.
constexpr int kLimitMs = 120000;

// A grid of three smoke ranks whose root connected to this test.
struct SmokeGrid {
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed step
  // is only recorded and link stays null. Each test therefore checks link before it uses the grid.
  SmokeGrid() {
    std::string error;
    listener = host::LinkListener::open(&error);
    EXPECT_NE(listener, nullptr) << error;
    if (listener == nullptr) return;
    // The listener has to be open by now, because its path is the ranks' only argument.
    child = std::make_unique<grid_test::Child>(
        grid_test::grid_of_three(GX_SMOKE_PROGRAM, {listener->path()}));
    EXPECT_TRUE(child->started());
    link = grid_test::await_root(*listener, *child, kLimitMs, &error);
    EXPECT_NE(link, nullptr) << error << "\n" << child->output();
  }
  // Members are destroyed in reverse order: the link goes first, then the child, then the
  // listener.
  std::unique_ptr<host::LinkListener> listener;
  std::unique_ptr<grid_test::Child> child;
  std::unique_ptr<host::SocketLink> link;
};

TEST(GridOverMpi, ThreeRanksAgreeAndAnswerTheClient) {
  SmokeGrid grid;
  ASSERT_NE(grid.link, nullptr);
  const std::int32_t code = runner::kSmokeCode;
  ASSERT_EQ(grid.link->send(grid.link.get(), &code, sizeof code), GX_OK);
  // Starts at a value the check below rejects, so an answer that was never written cannot pass as
  // 0.
  std::int64_t status = -1;
  ASSERT_EQ(grid.link->receive(grid.link.get(), &status, sizeof status, gx::kWireInt64), GX_OK)
      << grid.child->output();
  EXPECT_EQ(status, 0) << grid.child->output();
  EXPECT_EQ(grid.child->wait(kLimitMs), 0) << grid.child->output();
}

TEST(GridOverMpi, AnotherCodeIsAFailureOnEveryRank) {
  SmokeGrid grid;
  ASSERT_NE(grid.link, nullptr);
  const std::int32_t code = runner::kSmokeCode + 1;
  ASSERT_EQ(grid.link->send(grid.link.get(), &code, sizeof code), GX_OK);
  std::int64_t status = 0;
  ASSERT_EQ(grid.link->receive(grid.link.get(), &status, sizeof status, gx::kWireInt64), GX_OK);
  EXPECT_EQ(status, gx_status_wide(GX_TRANSFER_FAILED));
  EXPECT_NE(grid.child->wait(kLimitMs), 0);
  EXPECT_NE(grid.child->output().find("code from the client"), std::string::npos)
      << grid.child->output();
}

TEST(GridOverMpi, AClientThatLeavesEndsTheGrid) {
  SmokeGrid grid;
  ASSERT_NE(grid.link, nullptr);
  // Half of the four-byte code the other tests send, so the code stays incomplete.
  const std::uint8_t half[2] = {1, 2};
  ASSERT_EQ(grid.link->send(grid.link.get(), half, 2), GX_OK);
  // Must come before the wait: it drops the client's end while two bytes are still due.
  grid.link.reset();
  const int status = grid.child->wait(kLimitMs);
  EXPECT_NE(status, 0);
  // Checked apart from 0 because -1 is nonzero too and would satisfy the line above.
  EXPECT_NE(status, -1) << "every rank ended by itself\n" << grid.child->output();
}

}  // namespace
