// A grid client and a one-process grid in one test program: the client's
// instance on the test's thread, the root in its node loop on a thread of
// its own, joined by a socket pair. The module is the one linked into the
// test; the root's instance can get stub operations in chosen slots of its
// method table, and the root's creation reports to a recording journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/status_ids.h"
#include "engine/status_ids.h"
#include "host/client_link.h"
#include "platform/engine.h"
#include "platform/status_ids.h"
#include "platform/variable_node.h"

namespace grid_test {

// The answers the tests' commands give, and a model-exists stub that knows
// one model: a command that left the stream in step is followed by a
// model-exists that answers right.
inline constexpr GxStatus kNotFound = gx::ST_MODEL_NOT_FOUND;
inline constexpr GxStatus kFound = gx::ST_MODEL_FOUND;
inline constexpr GxStatus kFailedOnGrid = gx::ST_FAILED_ON_GRID;
inline constexpr GxStatus kEmptySlot = OPTION_WRONG_TYPE;
inline constexpr std::int32_t kKnownModel = 5;
GxStatus stub_exists(EngineMethods* handle, std::int32_t model_id);

// Bytes a scripted peer sends, built in order.
class Script {
 public:
  Script& i32(std::int32_t v) { return raw(&v, 4); }
  Script& i64(std::int64_t v) { return raw(&v, 8); }
  Script& text(std::u16string_view t) { return raw(t.data(), t.size() * 2); }
  Script& raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

// Host list nodes: templates of the dictionary's node layout chained
// through `next`.
struct HostList {
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;
  void add(std::u16string name, std::uint32_t level_kind);
  void* link();
};

// What the root's instance gets in place of its own operations: a slot
// index of EngineMethods (3 to 13) and the stub, or null for an empty slot.
struct SlotStub {
  int slot;
  void* operation;
};

// A client link that fails its nth transfer (from 1; 0 never), shutting the
// socket down first, as a client that closes its socket at that point.
class ClosingLink : public ClientConnection {
 public:
  ClosingLink(host::SocketLink* inner, int fail_at);
  int transfers() const { return transfers_; }

 private:
  static GxStatus do_send(ClientConnection* self, const void* buffer, std::int64_t bytes);
  static GxStatus do_receive(ClientConnection* self, void* buffer, std::int64_t bytes,
                             const TypeDescriptor* descriptor);
  static void do_shut_down(ClientConnection* self);
  bool next_fails();
  host::SocketLink* inner_;
  int fail_at_;
  int transfers_ = 0;
};

class OneProcessGrid {
 public:
  // Sets up the kernel, the one-process grid, the linked module and a small
  // data set; every test starts from here.
  OneProcessGrid();
  ~OneProcessGrid();

  // The root's stubs; set before start().
  void set_stubs(std::vector<SlotStub> stubs);
  // Starts the root's node loop on its own thread.
  void start();
  // The root's loop result once it ended (the client's stop, or its failure);
  // closes the root's end of the link.
  int finish();
  // Sends the stop code the client's kernel sends on closing, then finishes.
  int stop();

  // The client's instance over the client end (or `link` when given).
  EngineMethods* create_client(Journal* journal, ClientConnection* link = nullptr);
  InstanceParams& params() { return params_; }
  HostList& first_list() { return first_; }
  EngineInterface* client_interface() { return interface_; }
  host::SocketLink* client_end() { return client_end_.get(); }
  // The root's instance while its loop runs: waits (bounded) for its
  // creation to return; null before and after.
  static EngineMethods* root();
  // What the root's creation posted to its journal.
  static std::vector<GxStatus> root_posts();

 private:
  std::unique_ptr<host::SocketLink> client_end_;
  std::unique_ptr<host::SocketLink> root_end_;
  std::thread root_thread_;
  std::atomic<int> root_result_{-1};
  EngineInterface* interface_ = nullptr;
  HostList first_;
  InstanceParams params_{};
};

}  // namespace grid_test
