// Writes outputs of the authors' pcg32i and pcg64i, computed by Debian's
// libpcg-cpp-dev (its pcg32_once_insecure and pcg64_once_insecure, seeded
// with an initial state and a stream selector), for the PCG module tests.
//   g++ -std=c++17 -O2 -o /tmp/pcg tools/rng_pcg_fixture.cpp
//   /tmp/pcg > tests/rng/data/pcg_lib.txt
// One line per case: the generator, the initial state, the stream selector
// and the first 1000 outputs, all decimal.
#include <pcg_random.hpp>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kOutputs = 1000;

template <class Engine, class Word>
void write_case(const char* name, Word initstate, Word initseq) {
  Engine rng(initstate, initseq);
  std::printf("%s %llu %llu", name, static_cast<unsigned long long>(initstate),
              static_cast<unsigned long long>(initseq));
  for (int i = 0; i < kOutputs; ++i) {
    std::printf(" %llu", static_cast<unsigned long long>(rng()));
  }
  std::printf("\n");
}

}  // namespace

int main() {
  // The authors' demonstration seeds; stream 0 (no key); the seeds that
  // make the first state word 0; the largest stream a packed key reaches.
  write_case<pcg32_once_insecure, std::uint32_t>("pcg32i", 42u, 54u);
  write_case<pcg32_once_insecure, std::uint32_t>("pcg32i", 42u, 0u);
  write_case<pcg32_once_insecure, std::uint32_t>("pcg32i", 0xffffffffu, 0u);
  write_case<pcg32_once_insecure, std::uint32_t>("pcg32i", 42u, 0x7fffffffu);
  write_case<pcg64_once_insecure, std::uint64_t>("pcg64i", 42u, 54u);
  write_case<pcg64_once_insecure, std::uint64_t>("pcg64i", 42u, 0u);
  write_case<pcg64_once_insecure, std::uint64_t>("pcg64i", ~std::uint64_t{0}, 0u);
  write_case<pcg64_once_insecure, std::uint64_t>("pcg64i", 42u, 0x7fffffffffffffffull);
  return 0;
}
