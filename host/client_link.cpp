/*
 * Moves bytes between a grid root and its client, over a Unix-domain socket or from and to memory.
 * Each link type fills the function pointers of its ClientConnection base; link_send and
 * link_receive call through them, and the functions cast the connection back to their own type. A
 * socket link comes from a socket pair, from a listener that accepts one peer, or from connecting
 * to a listener's path, and the last two check the peer's user before handing the link out.
 * Arguments are checked before any byte moves, and every transfer failure is reported as
 * GX_TRANSFER_FAILED.
 */
#include "host/client_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/internal.h"
#include "platform/versioned_records.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it has to run before clean-up calls such as close, which may
// overwrite it.
std::string describe_errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Whole transfers: short counts and interrupted calls continue; an error,
// a reset or the end of the stream before the last byte is a failure.
bool write_fully(int fd, const unsigned char* data, std::size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process.
    const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A short count moves the window on: of 10 bytes with 4 taken, the next call offers the
    // remaining 6.
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_fully(int fd, unsigned char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::recv(fd, data, count, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // The loop never asks for zero bytes, so a zero here can only be the end of the stream.
    if (n == 0) {
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// A null buffer is accepted only for an empty transfer. Negative counts have to be refused here,
// because the callers then cast to an unsigned size, where -1 would become a huge count.
bool send_arguments_valid(const void* buffer, std::int64_t bytes) {
  return bytes >= 0 && (bytes == 0 || buffer != nullptr);
}

bool receive_arguments_valid(const void* buffer, std::int64_t bytes,
                             const TypeDescriptor* descriptor) {
  return bytes >= 0 && (bytes == 0 || buffer != nullptr) && descriptor_fits(descriptor, bytes);
}

GxStatus socket_send(ClientConnection* self, const void* buffer, std::int64_t bytes) {
  auto* link = static_cast<SocketLink*>(self);
  // The tests run left to right, so the count is cast only once it is known to be valid. A failure
  // may come after part of the bytes went out.
  if (!send_arguments_valid(buffer, bytes) || link->fd() < 0 ||
      faults().link_send.should_fail("socket") ||
      !write_fully(link->fd(), static_cast<const unsigned char*>(buffer),
                   static_cast<std::size_t>(bytes))) {
    return GX_TRANSFER_FAILED;
  }
  return GX_OK;
}

GxStatus socket_receive(ClientConnection* self, void* buffer, std::int64_t bytes,
                        const TypeDescriptor* descriptor) {
  auto* link = static_cast<SocketLink*>(self);
  // A layout that does not match the count fails before anything is read, which leaves the stream
  // where it was.
  if (!receive_arguments_valid(buffer, bytes, descriptor) || link->fd() < 0 ||
      faults().link_receive.should_fail("socket") ||
      !read_fully(link->fd(), static_cast<unsigned char*>(buffer),
                  static_cast<std::size_t>(bytes))) {
    return GX_TRANSFER_FAILED;
  }
  // Every process of a grid runs on this machine: the bytes are already in
  // this process's representation.
  return GX_OK;
}

// The uid of the process at the other end of a connected socket.
bool peer_is_this_user(int fd) {
  // The kernel supplies these credentials, not the peer. If they cannot be read, the peer counts
  // as another user.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         length == sizeof credentials && credentials.uid == ::geteuid();
}

bool fill_address(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the copy below includes the terminating zero:
  // with Linux's 108 bytes the longest path is 107 characters.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A private directory for the socket: under $TMPDIR when its socket path
// fits, else under /tmp.
std::string make_private_directory(std::string* error) {
  constexpr const char* kName = "/gxgrove-link-XXXXXX";
  constexpr std::size_t kSocketName = sizeof("/link");
  std::string base = "/tmp";
  // A relative TMPDIR is passed over, as the socket path would then depend on the working
  // directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
    const std::string candidate = tmp;
    // kSocketName counts the terminating zero, so equality still fits. With 108 bytes in sun_path,
    // 20 for the name and 6 for the socket, a base of up to 82 characters is taken.
    if (candidate.size() + std::strlen(kName) + kSocketName <= sizeof(sockaddr_un{}.sun_path)) {
      base = candidate;
    }
  }
  std::string pattern = base + kName;
  // mkdtemp replaces the X's in place, so from here on pattern names the real directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = describe_errno("cannot make the link directory");
    return {};
  }
  struct stat info {};
  // chmod sets the mode whatever the umask left of it, and lstat looks at the entry itself instead
  // of following a symbolic link.
  if (::chmod(pattern.c_str(), 0700) != 0 || ::lstat(pattern.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700 || info.st_uid != ::geteuid()) {
    *error = "the link directory is not private";
    ::rmdir(pattern.c_str());
    return {};
  }
  return pattern;
}

}  // namespace

bool descriptor_fits(const TypeDescriptor* descriptor, std::int64_t bytes) {
  if (descriptor == nullptr) {
    return true;
  }
  if (descriptor[0].kind == WIRE_BEGIN) {
    return gx::wire_record_bytes(descriptor) == bytes;
  }
  const std::int32_t width = gx::wire_item_width(descriptor[0].kind);
  // The width test comes before the modulo and keeps it from dividing by zero. For a kind 8 bytes
  // wide, 24 bytes fit and 20 do not; zero bytes fit.
  return descriptor[0].count == 0 && width > 0 && bytes % width == 0;
}

GxStatus link_receive(ClientConnection* connection, void* buffer, std::int64_t bytes,
                      const TypeDescriptor* descriptor) {
  if (connection == nullptr || connection->receive == nullptr) {
    return GX_TRANSFER_FAILED;
  }
  return connection->receive(connection, buffer, bytes, descriptor);
}

GxStatus link_send(ClientConnection* connection, const void* buffer, std::int64_t bytes) {
  if (connection == nullptr || connection->send == nullptr) {
    return GX_TRANSFER_FAILED;
  }
  return connection->send(connection, buffer, bytes);
}

// ---- SocketLink ----

// The peer's reads and writes fail at once; so do ours. The descriptor
// stays open until close().
static void socket_shut_down(ClientConnection* self) {
  auto* link = static_cast<SocketLink*>(self);
  // Shutting down without closing keeps the descriptor number taken, so a transfer still under way
  // cannot end up on an unrelated file that was given the same number.
  if (link->fd() >= 0) {
    ::shutdown(link->fd(), SHUT_RDWR);
  }
}

// The link owns fd from here on and closes it when destroyed.
SocketLink::SocketLink(int fd)
    : ClientConnection{socket_send, socket_receive, socket_shut_down}, fd_(fd) {}

SocketLink::~SocketLink() { close(); }

void SocketLink::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The -1 makes a repeated close do nothing and is what the transfer functions test to refuse
    // work.
    fd_ = -1;
  }
}

std::pair<std::unique_ptr<SocketLink>, std::unique_ptr<SocketLink>> socket_link_pair() {
  int fds[2];
  // Close-on-exec keeps a started program from inheriting an end; a stray copy would hold the
  // stream open and hide its end from the peer.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return {};
  }
  return {std::make_unique<SocketLink>(fds[0]), std::make_unique<SocketLink>(fds[1])};
}

// ---- MemoryLink ----

MemoryLink::MemoryLink(std::span<const std::uint8_t> input)
    : ClientConnection{do_send, do_receive, do_shut_down}, input_(input) {}

void MemoryLink::do_shut_down(ClientConnection* self) {
  static_cast<MemoryLink*>(self)->shut_down_ = true;
}

GxStatus MemoryLink::do_send(ClientConnection* self, const void* buffer, std::int64_t bytes) {
  auto* link = static_cast<MemoryLink*>(self);
  if (link->shut_down_ || !send_arguments_valid(buffer, bytes) ||
      faults().link_send.should_fail("memory")) {
    return GX_TRANSFER_FAILED;
  }
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  // Appends, so sent_ holds all sends run together without boundaries.
  link->sent_.insert(link->sent_.end(), data, data + bytes);
  return GX_OK;
}

GxStatus MemoryLink::do_receive(ClientConnection* self, void* buffer, std::int64_t bytes,
                                const TypeDescriptor* descriptor) {
  auto* link = static_cast<MemoryLink*>(self);
  if (link->shut_down_ || !receive_arguments_valid(buffer, bytes, descriptor) ||
      faults().link_receive.should_fail("memory")) {
    return GX_TRANSFER_FAILED;
  }
  // input_ is a view, not a copy: the bytes have to outlive the link.
  const std::size_t left = link->input_.size() - link->position_;
  if (static_cast<std::uint64_t>(bytes) > left) {
    // A read past the end uses up the rest. With 10 bytes and position 8, a read of 4 fails,
    // leaves the buffer untouched and sets the position to 10, so later non-empty reads fail too.
    link->position_ = link->input_.size();
    return GX_TRANSFER_FAILED;
  }
  // An empty read may come with a null buffer, which memcpy does not allow even for zero bytes.
  if (bytes > 0) {
    std::memcpy(buffer, link->input_.data() + link->position_, static_cast<std::size_t>(bytes));
  }
  link->position_ += static_cast<std::size_t>(bytes);
  return GX_OK;
}

// ---- LinkListener ----

LinkListener::LinkListener(int fd, std::string directory, std::string path)
    : fd_(fd), directory_(std::move(directory)), path_(std::move(path)) {}

LinkListener::~LinkListener() { remove(); }

// Runs from accept and again from the destructor; fd_ and removed_ make the second run do nothing.
// The socket is unlinked first because rmdir only removes an empty directory.
void LinkListener::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!removed_) {
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
    removed_ = true;
  }
}

std::unique_ptr<LinkListener> LinkListener::open(std::string* error) {
  std::string directory = make_private_directory(error);
  if (directory.empty()) {
    return nullptr;
  }
  std::string path = directory + "/link";
  sockaddr_un address;
  const bool fits = fill_address(path, &address);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each step is tried only if the ones before it worked. Until the listener object exists, this
  // function has to undo the socket and the directory itself.
  if (!fits || fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    *error = describe_errno("cannot listen on the link socket");
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<LinkListener>(
      new LinkListener(fd, std::move(directory), std::move(path)));
}

std::unique_ptr<SocketLink> LinkListener::accept(int timeout_ms, std::string* error) {
  // The deadline is fixed once, so interruptions and refused peers do not lengthen the wait: with
  // 500 ms allowed and 200 gone, the next poll gets at most 300.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // This also keeps a negative time from poll, which would take it as no limit.
    if (left <= 0) {
      *error = "no connection came in time";
      return nullptr;
    }
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      *error = describe_errno("waiting for the connection failed");
      return nullptr;
    }
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (ready <= 0) {
      continue;
    }
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // The client may give up between poll and accept; another may still come.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      *error = describe_errno("accepting the connection failed");
      return nullptr;
    }
    if (!peer_is_this_user(connection)) {
      ::close(connection);  // another user's process: never served
      continue;
    }
    // The accepted connection has its own descriptor and outlives the listening socket and its
    // path. A later accept on this listener finds fd_ at -1 and fails at once.
    remove();
    return std::make_unique<SocketLink>(connection);
  }
  *error = "the listener is closed";
  return nullptr;
}

std::unique_ptr<SocketLink> connect_link(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!fill_address(path, &address)) {
    *error = "the socket path is empty or too long";
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = describe_errno("cannot make a socket");
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = describe_errno(("cannot connect to " + path).c_str());
    ::close(fd);
    return nullptr;
  }
  // Checked before the link is handed out, so nothing is sent to another user's listener.
  if (!peer_is_this_user(fd)) {
    *error = "the socket " + path + " belongs to another user";
    ::close(fd);
    return nullptr;
  }
  // Ownership of fd passes to the link here; the failure paths above close it themselves.
  return std::make_unique<SocketLink>(fd);
}

}  // namespace host
