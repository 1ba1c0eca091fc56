// What the grid command tests share: a fixture with a client of a
// one-process grid, a client whose link counts its transfers, and the sweep
// of a client that goes away at each transfer of a command.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "one_process_grid.h"

namespace grid_test {

class ClientFixture : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts the root with the stubs and the model-exists stub, and makes the
  // client.
  void start_with(std::vector<SlotStub> stubs);
  // The stream is still in step: a model-exists answers right.
  void expect_in_step();
  // Every text the root holds that the client has not fetched yet.
  std::u16string fetch_new(GxStatus* last = nullptr);

  OneProcessGrid grid_;
  EngineMethods* client_ = nullptr;
};

// A one-process grid with the stubs (and the model-exists stub) and a
// client over a link that counts the client's transfers.
class CountedClient {
 public:
  explicit CountedClient(std::vector<SlotStub> stubs);
  ~CountedClient();
  CountedClient(const CountedClient&) = delete;
  CountedClient& operator=(const CountedClient&) = delete;

  EngineMethods* client() const { return client_; }
  int transfers() const { return counting_.transfers(); }

 private:
  OneProcessGrid grid_;
  ClosingLink counting_;
  EngineMethods* client_ = nullptr;
};

// A client that goes away at each transfer of `call` in turn (on a fresh
// grid each time, its socket closed at that transfer): the call fails, and
// the root's loop ends at the next command it cannot read. `call` succeeds
// on a link that stays.
void expect_every_departure_ends_both_sides(const std::vector<SlotStub>& stubs,
                                            const std::function<GxStatus(EngineMethods*)>& call);

}  // namespace grid_test
