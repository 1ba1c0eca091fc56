// The grid runner under mpirun refuses a start it cannot serve: a message
// from the root on stderr and a nonzero exit of every rank.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runner/rank.h"
#include "spawn.h"

namespace {

constexpr int kLimitMs = 120000;

// A socket that exists but where nobody listens: connecting is refused.
struct DeafSocket {
  DeafSocket() {
    char name[] = "/tmp/gxgrove-deaf-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    directory = name;
    path = directory + "/link";
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~DeafSocket() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
  }
  std::string directory, path;
  int fd = -1;
};

TEST(GridRunner, RefusesAStartItCannotServe) {
  DeafSocket deaf;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* told;
  };
  const Case cases[] = {
      {"no socket path", {}, runner::kExitUsage, "usage: gxgrove-rank"},
      {"two socket paths", {"/tmp/a", "/tmp/b"}, runner::kExitUsage, "usage: gxgrove-rank"},
      {"unreachable path", {"/nonexistent-gxgrove/link"}, runner::kExitNoClient,
       "cannot connect to /nonexistent-gxgrove/link"},
      {"refused connection", {deaf.path}, runner::kExitNoClient, "cannot connect to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grid_test::Child child(grid_test::grid_of_three(GX_RANK_PROGRAM, c.args));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(kLimitMs), c.status) << child.output();
    EXPECT_NE(child.output().find(c.told), std::string::npos) << child.output();
  }
}

}  // namespace
