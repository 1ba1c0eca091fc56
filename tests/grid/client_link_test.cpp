// The client link: whole transfers over a socket pair whatever the peer
// does, the layout check of reads, the private listener, and the in-memory
// link.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/client_link.h"
#include "host/host.h"
#include "platform/versioned_records.h"

namespace {

using host::SocketLink;

// Two connected ends: what one sends, the other receives. Either can be closed or reset alone to
// play a peer that went away.
struct Pair {
  Pair() {
    auto p = host::socket_link_pair();
    a = std::move(p.first);
    b = std::move(p.second);
  }
  std::unique_ptr<SocketLink> a, b;
};

// Repeatable bytes from a linear congruential step, so a test can compare contents without storing
// them. Seed 1 gives x = 0x41c67ea6, whose bits 16 to 23 make the first byte 0xc6. Different seeds
// keep the two directions of a test apart.
std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  unsigned x = seed;
  for (auto& c : v) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

// Writes straight to the socket, past the link's own send, so a test decides which bytes arrive
// and when. It expects one send call to take everything, which suits the small inputs used here.
void write_raw(int fd, const void* data, std::size_t n) {
  ASSERT_EQ(::send(fd, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

// Counts the unread bytes by taking them off the socket, so a second call would not see them
// again. MSG_DONTWAIT makes an empty socket end the loop instead of blocking it.
std::size_t pending(int fd) {
  unsigned char chunk[4096];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Armed faults live in the host and not in a link, so they are cleared on both sides of a test;
// one left over would fail a transfer in the next test.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_faults(); }
  void TearDown() override { host::reset_faults(); }
};

// ---- transfers ----

TEST_F(LinkTest, APeerWritingOneByteAtATime) {
  Pair link;
  const std::vector<unsigned char> sent = pattern(64, 1);
  // The pauses make it likely that the reader finds less than it asked for, so a single receive
  // call has to gather the 64 bytes from many short reads.
  std::thread writer([&] {
    for (unsigned char c : sent) {
      write_raw(link.b->fd(), &c, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<unsigned char> got(64);
  EXPECT_EQ(link.a->receive(link.a.get(), got.data(), 64, gx::kWireInt64), GX_OK);
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST_F(LinkTest, SixtyFourMebibytesEachWayAtOnce) {
  constexpr std::size_t kBytes = 64u << 20;
  Pair link;
  const std::vector<unsigned char> to_b = pattern(kBytes, 2), to_a = pattern(kBytes, 3);
  std::vector<unsigned char> at_a(kBytes), at_b(kBytes);
  // The statuses start at 1, which is not GX_OK, so a thread that never stored its result would
  // show as a failure.
  GxStatus sent_ab = 1, sent_ba = 1, got_b = 1;
  // Both directions run at once, with a reader for each. 64 MiB is far more than a socket normally
  // buffers, so a sender has to wait until its peer reads; sending first and reading afterwards on
  // one thread would hang.
  std::thread ab([&] { sent_ab = link.a->send(link.a.get(), to_b.data(), kBytes); });
  std::thread ba([&] { sent_ba = link.b->send(link.b.get(), to_a.data(), kBytes); });
  std::thread reader_b([&] { got_b = link.b->receive(link.b.get(), at_b.data(), kBytes, nullptr); });
  EXPECT_EQ(link.a->receive(link.a.get(), at_a.data(), kBytes, gx::kWireDouble), GX_OK);
  ab.join();
  ba.join();
  reader_b.join();
  EXPECT_EQ(sent_ab, GX_OK);
  EXPECT_EQ(sent_ba, GX_OK);
  EXPECT_EQ(got_b, GX_OK);
  EXPECT_TRUE(at_a == to_a);
  EXPECT_TRUE(at_b == to_b);
}

TEST_F(LinkTest, EndOfStreamMidMessageFails) {
  Pair link;
  const unsigned char three[3] = {1, 2, 3};
  // Three of the eight bytes arrive before the close, so the read has begun when the stream ends.
  // That must be reported as a failure, not as a short success.
  write_raw(link.b->fd(), three, 3);
  link.b->close();
  std::int64_t value = 0;
  EXPECT_EQ(link.a->receive(link.a.get(), &value, 8, gx::kWireInt64), GX_TRANSFER_FAILED);
  EXPECT_EQ(link.a->receive(link.a.get(), &value, 8, gx::kWireInt64), GX_TRANSFER_FAILED)
      << "and stays failed";
}

TEST_F(LinkTest, SendingToAClosedPeerFailsWithoutASignal) {
  Pair link;
  link.b.reset();
  const std::vector<unsigned char> data = pattern(1 << 20, 4);
  // Without MSG_NOSIGNAL the process would die of SIGPIPE here.
  EXPECT_EQ(link.a->send(link.a.get(), data.data(), static_cast<std::int64_t>(data.size())),
            GX_TRANSFER_FAILED);
}

std::atomic<int> g_signals{0};
// Runs in signal context, so it does nothing beyond an atomic increment.
void count_signal(int) { g_signals.fetch_add(1); }

TEST_F(LinkTest, ASignalDuringAReadDoesNotEndIt) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the blocked read sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  Pair link;
  std::atomic<bool> reading{false};
  GxStatus status = 1;
  std::int64_t value = 0;
  std::thread reader([&] {
    reading = true;
    status = link.a->receive(link.a.get(), &value, 8, gx::kWireInt64);
  });
  while (!reading) std::this_thread::yield();
  // `reading` is set just before the receive, so the first signal may come before the thread
  // blocks. Signals are therefore repeated 5 ms apart, until three were handled or 20 were sent.
  const int before = g_signals.load();
  for (int i = 0; i < 20 && g_signals.load() < before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  const std::int64_t sent = 0x1122334455667788;
  // The value is written after the signals, so the read can't have completed before they came.
  write_raw(link.b->fd(), &sent, sizeof sent);
  reader.join();
  // The old handler returns after the join, when no more signals are sent to the reader.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(g_signals.load(), before + 1);
  EXPECT_EQ(status, GX_OK);
  EXPECT_EQ(value, sent);
}

TEST_F(LinkTest, ReadsMustMatchTheirDescription) {
  struct Case {
    const char* name;
    const TypeDescriptor* descriptor;
    std::int64_t bytes;
    bool fits;
  };
  // Sizes are checked against the descriptor: a record must match its layout exactly, while plain
  // items need a whole number of them. 12 bytes are three int32 items, but 6 are one and a half.
  // Character data and a null descriptor accept the odd lengths tried here.
  const Case cases[] = {
      {"record of its own size", gx::record_layout(gx::RECORD_CV_REQUEST, 4), 48, true},
      {"record shorter than its layout", gx::record_layout(gx::RECORD_CV_REQUEST, 4), 44, false},
      {"record longer than its layout", gx::record_layout(gx::RECORD_MODEL_PARAMS, 0), 584, false},
      {"whole int32 items", gx::kWireInt32, 12, true},
      {"a part of an int32", gx::kWireInt32, 6, false},
      {"UTF-16 units", gx::kWireUtf16, 6, true},
      {"half a UTF-16 unit", gx::kWireUtf16, 7, false},
      {"character data of any length", gx::kWireString, 7, true},
      {"raw bytes", nullptr, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair link;
    const std::vector<unsigned char> sent = pattern(static_cast<std::size_t>(c.bytes), 5);
    // The bytes are all there even in the cases that must fail, so a refusal comes from the
    // description and not from missing input.
    write_raw(link.b->fd(), sent.data(), sent.size());
    std::vector<unsigned char> got(sent.size());
    EXPECT_EQ(link.a->receive(link.a.get(), got.data(), c.bytes, c.descriptor),
              c.fits ? GX_OK : GX_TRANSFER_FAILED);
    EXPECT_EQ(pending(link.a->fd()), c.fits ? 0 : sent.size()) << "a refused read takes nothing";
  }
}

TEST_F(LinkTest, BadArgumentsAndFaultsFail) {
  Pair link;
  std::int32_t word = 0;
  EXPECT_EQ(link.a->receive(link.a.get(), nullptr, 4, gx::kWireInt32), GX_TRANSFER_FAILED);
  EXPECT_EQ(link.a->receive(link.a.get(), &word, -4, gx::kWireInt32), GX_TRANSFER_FAILED);
  EXPECT_EQ(link.a->send(link.a.get(), nullptr, 4), GX_TRANSFER_FAILED);
  EXPECT_EQ(link.a->send(link.a.get(), &word, -1), GX_TRANSFER_FAILED);
  // A null buffer is accepted when there is nothing to send; with a length of 4 it was refused
  // above.
  EXPECT_EQ(link.a->send(link.a.get(), nullptr, 0), GX_OK);

  // Arming with 1 fails the next transfer and lets the one after it through, which shows that an
  // injected fault does not break the link for good.
  host::faults().link_send.arm(1, "socket");
  EXPECT_EQ(link.a->send(link.a.get(), &word, 4), GX_TRANSFER_FAILED);
  EXPECT_EQ(link.a->send(link.a.get(), &word, 4), GX_OK);
  host::faults().link_receive.arm(1, "socket");
  EXPECT_EQ(link.b->receive(link.b.get(), &word, 4, gx::kWireInt32), GX_TRANSFER_FAILED);
  // This takes the 4 bytes of the send that succeeded, so the faulted receive must have left them
  // in the socket.
  EXPECT_EQ(link.b->receive(link.b.get(), &word, 4, gx::kWireInt32), GX_OK);

  EXPECT_EQ(host::link_send(nullptr, &word, 4), GX_TRANSFER_FAILED);
  EXPECT_EQ(host::link_receive(nullptr, &word, 4, nullptr), GX_TRANSFER_FAILED);
}

// ---- the in-memory link ----

TEST_F(LinkTest, MemoryLinkReadsInOrderAndFailsPastItsEnd) {
  // Ten bytes hold two little-endian words, 1 and 2, and two bytes over. The third read wants
  // four, so it fails and leaves `word` as it was; a read of zero bytes still succeeds there.
  const std::uint8_t input[] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};
  host::MemoryLink link(input);
  std::int32_t word = 0;
  ASSERT_EQ(link.receive(&link, &word, 4, gx::kWireInt32), GX_OK);
  EXPECT_EQ(word, 1);
  ASSERT_EQ(link.receive(&link, &word, 4, gx::kWireInt32), GX_OK);
  EXPECT_EQ(word, 2);
  EXPECT_EQ(link.receive(&link, &word, 4, gx::kWireInt32), GX_TRANSFER_FAILED);
  EXPECT_EQ(word, 2) << "nothing of a read past the end is given";
  EXPECT_EQ(link.receive(&link, &word, 0, gx::kWireInt32), GX_OK);
  EXPECT_EQ(link.send(&link, input, 3), GX_OK);
  EXPECT_EQ(link.sent(), std::vector<std::uint8_t>({1, 0, 0}));
}

// ---- the listener ----

TEST_F(LinkTest, ListenerIsPrivateAndServesOneConnection) {
  std::string error;
  auto listener = host::LinkListener::open(&error);
  ASSERT_NE(listener, nullptr) << error;
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link in place of the directory or the socket
  // would not pass.
  ASSERT_EQ(::lstat(listener->directory().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(listener->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  std::unique_ptr<SocketLink> far;
  // accept blocks this thread, so the connection is made from another. `far` is looked at after
  // the join, when that thread no longer writes it.
  std::thread connector([&] {
    std::string e;
    far = host::connect_link(listener->path(), &e);
  });
  auto near = listener->accept(10000, &error);
  connector.join();
  ASSERT_NE(near, nullptr) << error;
  ASSERT_NE(far, nullptr);
  EXPECT_NE(::lstat(listener->path().c_str(), &info), 0) << "the socket is gone";
  EXPECT_NE(::lstat(listener->directory().c_str(), &info), 0) << "the directory is gone";
  EXPECT_EQ(host::connect_link(listener->path(), &error), nullptr) << "no second connection";

  // The accepted connection still carries data after the socket's path and directory have been
  // removed.
  const std::int32_t code = 77;
  ASSERT_EQ(far->send(far.get(), &code, 4), GX_OK);
  std::int32_t got = 0;
  ASSERT_EQ(near->receive(near.get(), &got, 4, gx::kWireInt32), GX_OK);
  EXPECT_EQ(got, 77);
}

TEST_F(LinkTest, ListenerTimesOutAndCleansUp) {
  std::string error;
  std::string directory;
  {
    auto listener = host::LinkListener::open(&error);
    ASSERT_NE(listener, nullptr) << error;
    // The path is copied because the listener is destroyed at the end of this block, and the
    // directory is looked up after that.
    directory = listener->directory();
    EXPECT_EQ(listener->accept(50, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  struct stat info {};
  EXPECT_NE(::lstat(directory.c_str(), &info), 0);
}

TEST_F(LinkTest, ConnectingWhereNobodyListensFails) {
  std::string error;
  EXPECT_EQ(host::connect_link("/nonexistent-gxgrove/link", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent-gxgrove/link"), std::string::npos) << error;
  // 200 characters are more than a Unix socket address can hold, so this path and the empty one
  // must be refused rather than cut short.
  EXPECT_EQ(host::connect_link(std::string(200, 'x'), &error), nullptr);
  EXPECT_EQ(host::connect_link("", &error), nullptr);
}

// A process of another user that reaches the socket is closed unanswered;
// the listener goes on waiting for its own user's connection. Needs root
// to act as another user.
TEST_F(LinkTest, AnotherUsersConnectionIsNotServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  std::string error;
  auto listener = host::LinkListener::open(&error);
  ASSERT_NE(listener, nullptr) << error;
  ASSERT_EQ(::chmod(listener->directory().c_str(), 0711), 0);  // let the stranger reach it
  ASSERT_EQ(::chmod(listener->path().c_str(), 0777), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // Exit code 2 marks a failed switch, 1 a connection that was not refused as expected, and 0
    // the refusal. `_exit` skips destructors, so the child does not remove the listener's
    // directory.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string e;
    auto link = host::connect_link(listener->path(), &e);
    // It reached the socket; the listener is root's, so the stranger's own
    // check refuses it too.
    ::_exit(link == nullptr && e.find("another user") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  // The child has ended before accept is called, so its connection attempt is already behind it
  // and accept has to turn it away rather than race with it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(listener->accept(200, &error), nullptr) << "the stranger was not served";

  // The same listener is used again, so having turned one connection away must not have closed it
  // or removed its socket.
  std::unique_ptr<SocketLink> own;
  std::thread connector([&] {
    std::string e;
    own = host::connect_link(listener->path(), &e);
  });
  EXPECT_NE(listener->accept(10000, &error), nullptr) << error;
  connector.join();
  EXPECT_NE(own, nullptr);
}

}  // namespace
