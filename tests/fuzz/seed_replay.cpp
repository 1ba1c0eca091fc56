// Runs a fuzz target's entry point once over each seed file, as the fuzzer
// runs its corpus before it mutates anything, but without the fuzzer: so
// every build's test suite replays the committed seeds.
//   replay_TARGET PATH...   (a directory: every file in it, by name)
// A check of the target that fails ends the process (a trap); the seed it
// was reading is the last one named on stderr. A path that holds no seed
// fails too, so that a moved corpus is not passed over in silence.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> seeds_of(const std::filesystem::path& path) {
  if (!std::filesystem::is_directory(path)) return {path};
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::filesystem::path> seeds = seeds_of(argv[i]);
    if (seeds.empty()) {
      std::fprintf(stderr, "%s: no seed files\n", argv[i]);
      return 1;
    }
    for (const std::filesystem::path& seed : seeds) {
      std::ifstream in(seed, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", seed.c_str());
        return 1;
      }
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // A copy of exactly the seed's size (never a null pointer), as the
      // fuzzer hands it over.
      const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), input.get());
      std::fprintf(stderr, "%s\n", seed.c_str());
      LLVMFuzzerTestOneInput(input.get(), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no seeds given\n");
    return 1;
  }
  std::fprintf(stderr, "%zu seeds replayed\n", replayed);
  return 0;
}
