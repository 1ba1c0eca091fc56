// The link between the grid root and its client: a connected Unix-domain
// stream socket that never leaves the machine. The side that starts a grid
// listens in a private directory, accepts one connection from a process of
// its own user and removes the socket; the root connects to it. Every
// transfer moves exactly the bytes asked for or fails; reads convert by
// the layout description, which is the identity here, since every process
// of a grid runs on this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/grid.h"

namespace host {

// Whether a layout description describes exactly `bytes` bytes: a record
// layout must walk to that size, a plain buffer must hold whole items of
// its kind; no description (raw bytes) fits any count.
bool descriptor_fits(const TypeDescriptor* descriptor, std::int64_t bytes);

// The connection's own operations, or GX_TRANSFER_FAILED without one: what
// GridComm.recv_from_client / send_to_client and FamilyServices.receive do.
GxStatus link_receive(ClientConnection* connection, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor);
GxStatus link_send(ClientConnection* connection, const void* buffer, std::int64_t bytes);

// A client link over a connected stream socket; owns the socket.
class SocketLink : public ClientConnection {
 public:
  explicit SocketLink(int fd);
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  int fd() const { return fd_; }
  // Closes the socket; later transfers fail.
  void close();

 private:
  int fd_;
};

// The two ends of a connected socket pair, for a link inside one process;
// both null when the pair cannot be made.
std::pair<std::unique_ptr<SocketLink>, std::unique_ptr<SocketLink>> socket_link_pair();

// A link whose reads take a fixed run of bytes in order and fail once it is
// used up (nothing of a read that runs past the end is given); what it
// sends is kept. Once shut down, every transfer fails.
class MemoryLink : public ClientConnection {
 public:
  explicit MemoryLink(std::span<const std::uint8_t> input);

  const std::vector<std::uint8_t>& sent() const { return sent_; }
  std::size_t consumed() const { return position_; }
  bool was_shut_down() const { return shut_down_; }

 private:
  static void do_shut_down(ClientConnection* self);
  static GxStatus do_send(ClientConnection* self, const void* buffer, std::int64_t bytes);
  static GxStatus do_receive(ClientConnection* self, void* buffer, std::int64_t bytes,
                             const TypeDescriptor* descriptor);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::vector<std::uint8_t> sent_;
  bool shut_down_ = false;
};

// The listening side of a link.
class LinkListener {
 public:
  // Makes a private directory (mode 0700) under $TMPDIR or /tmp and
  // listens on a socket in it; null, with the reason, when it cannot.
  static std::unique_ptr<LinkListener> open(std::string* error);
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }

  // Waits at most timeout_ms for a connection from a process of this user
  // (connections of other users are closed unanswered), then removes the
  // socket and its directory and stops listening: nobody else can connect.
  // Null, with the reason, on time-out or failure.
  std::unique_ptr<SocketLink> accept(int timeout_ms, std::string* error);

 private:
  LinkListener(int fd, std::string directory, std::string path);
  void remove();

  int fd_;
  std::string directory_;
  std::string path_;
  bool removed_ = false;
};

// Connects to a listener's socket; the listener must belong to this user.
// Null, with the reason, when it cannot.
std::unique_ptr<SocketLink> connect_link(const std::string& path, std::string* error);

}  // namespace host
