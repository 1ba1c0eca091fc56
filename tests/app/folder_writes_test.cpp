// The results of one grown model written as the program writes them (the
// whole set beside the folder's earlier one, then swapped in), with each
// file's write failing in turn as on a full disk: every failure leaves the
// earlier folder byte for byte as it was, and the set written without one
// replaces it whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/result_folder.h"
#include "tests/support/folder_files.h"
#include "tests/support/grown_model.h"

namespace {

namespace fs = std::filesystem;

using gx::test::read_file;
using gx::test::snapshot;

TEST(FolderWrites, AWriteThatFailsAtAnyFileKeepsTheEarlierSet) {
  const fs::path dir = fs::temp_directory_path() / ("gxgrove_folder_writes_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path data = dir / "rows.csv";
  {
    std::ofstream f(data);
    f << "y,a,b,c\n";
    std::mt19937 g(5);
    for (int i = 0; i < 400; ++i) {
      const int a = static_cast<int>(g() % 100);
      f << (a + static_cast<int>(g() % 30) > 60 ? "p" : "q") << "," << a << "," << g() % 7 << "," << "uvw"[g() % 3]
        << "\n";
    }
  }
  gx::test::GrownModel model(data.string(), 2);
  ASSERT_TRUE(model.grown());
  const fs::path out = dir / "out";
  ASSERT_TRUE(model.write(out, false, true));
  std::ofstream(out / "notes.txt") << "mine\n";
  // The earlier set: the files the manifest names, each the later set's
  // too (and the manifest).
  std::vector<std::string> files = {host::kManifestFile};
  {
    std::istringstream manifest(read_file(out / host::kManifestFile));
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) files.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_GT(files.size(), 30u);
  const std::map<std::string, std::string> before = snapshot(out);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    host::faults().result_write.arm(1, fs::path(file).filename().string());
    EXPECT_FALSE(model.write(out, false, true));
    EXPECT_EQ(host::faults().result_write.calls(), 1);
    host::reset_faults();
    EXPECT_EQ(snapshot(out), before);
  }
  ASSERT_TRUE(model.write(out, false, true));
  std::map<std::string, std::string> after = snapshot(out);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after["notes.txt"], "mine\n");
  std::vector<host::ManifestEntry> entries;
  const std::set<std::string> names(files.begin() + 1, files.end());
  ASSERT_TRUE(host::parse_manifest(after[host::kManifestFile], names, entries));
  ASSERT_EQ(entries.size(), names.size());
  for (const host::ManifestEntry& e : entries) EXPECT_EQ(e.digest, host::digest_bytes(after[e.name])) << e.name;
  fs::remove_all(dir);
}

}  // namespace
