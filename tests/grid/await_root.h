// Waiting for a grid's root to connect to the test that started the grid.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/client_link.h"
#include "spawn.h"

namespace grid_test {

// Asks the listener again while the grid runs, until `limit_ms` have
// passed; a grid that ended is not waited for. Null when no root came.
inline std::unique_ptr<host::SocketLink> await_root(host::LinkListener& listener, Child& grid,
                                                    int limit_ms, std::string* error) {
  std::unique_ptr<host::SocketLink> link;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (link == nullptr && grid.running() && std::chrono::steady_clock::now() < deadline) {
    link = listener.accept(200, error);
  }
  return link;
}

}  // namespace grid_test
