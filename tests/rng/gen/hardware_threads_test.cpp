// Streams of the hardware module drawing on four threads at once, each
// asking for the instruction the first time at the same moment.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gen_support.h"

namespace {

std::atomic<std::uint64_t> g_counter{0};

std::int32_t counting32(std::uint32_t* value) {
  *value = static_cast<std::uint32_t>(g_counter.fetch_add(1) + 1);
  return 1;
}
std::int32_t counting64(std::uint64_t* value) {
  *value = (g_counter.fetch_add(1) + 1) << 20;
  return 1;
}

class HardwareThreadsTest : public rngtest::RngTest {};

TEST_F(HardwareThreadsTest, FourThreadsDrawAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 20000;
  host::set_cpu_random(host::CpuRandom::Present);
  gx::rng_set_hardware_steps(counting32, counting64);
  std::vector<std::unique_ptr<rngtest::OpenStream>> streams;
  for (int t = 0; t < kThreads; ++t) {
    streams.push_back(std::make_unique<rngtest::OpenStream>(0, "RDRAND"));
    ASSERT_STREQ(streams.back()->stream.method_table->name, "RDRAND");
  }
  // Forget the kept answer: the threads all ask for it at once.
  gx::rng_set_hardware_steps(counting32, counting64);
  g_counter = 0;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gx::RngStream& s = streams[static_cast<std::size_t>(t)]->stream;
      for (int i = 0; i < kDraws; ++i) {
        const double u = s.uniform(s.state);
        const double v = s.method_table->uniform32_open(s.state);
        if (!(u > 0.0 && u < 1.0 && v > 0.0 && v < 1.0)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(g_counter.load(), static_cast<std::uint64_t>(2 * kThreads * kDraws));
}

}  // namespace
