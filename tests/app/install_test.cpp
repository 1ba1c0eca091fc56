// The program installed as a user installs it (cmake --install BUILD
// --prefix P) runs from P with the build folder out of its reach: the
// module is found beside the program, else in the prefix's lib folder, and
// never a module that is not one of those. With the build folder in reach,
// the order of the three places.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::shell;

fs::path test_dir() { return program_test::own_dir("gxgrove_install_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";
const std::string kRun = "run " + kSurvey + " --target Exer --workers 2";

void copy_program(const fs::path& from_bin, const fs::path& to) {
  fs::create_directories(to);
  for (const char* name : {"gxgrove", "gxgrove-rank"}) {
    fs::copy_file(from_bin / name, to / name, fs::copy_options::overwrite_existing);
  }
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What a program of the prefix or of a copied tree does, the build folder
// hidden or not.
struct Case {
  std::string what;
  fs::path program;
  std::string args;
  int code;
  std::string says;  // a line of its output
};

// The first case whose outcome differs, told; empty when all agree.
std::string check(const std::vector<Case>& cases, const std::string& reference) {
  for (const Case& c : cases) {
    const Outcome r = shell(c.program.string() + " " + c.args);
    if (r.code != c.code || r.out.find(c.says) == std::string::npos) {
      return c.what + ": exit " + std::to_string(r.code) + ", wanted " + std::to_string(c.code) + " and '" +
             c.says + "':\n" + r.out;
    }
    if (c.args == kRun && r.out != reference) return c.what + ": the run printed other lines:\n" + r.out;
  }
  return {};
}

TEST(Install, TheInstalledProgramRunsWithoutTheBuildFolder) {
  const fs::path prefix = test_dir() / "prefix";
  fs::remove_all(prefix);
  const Outcome install = shell("\"" GX_CMAKE "\" --install \"" GX_BUILD_DIR "\" --prefix " + prefix.string());
  ASSERT_EQ(install.code, 0) << install.out;
  const fs::path bin = prefix / GX_INSTALL_BINDIR;
  const fs::path module = (prefix / GX_INSTALL_LIBDIR / "libvqgx3.so").lexically_normal();
  ASSERT_TRUE(fs::is_regular_file(bin / "gxgrove"));
  ASSERT_TRUE(fs::is_regular_file(bin / "gxgrove-rank"));
  ASSERT_TRUE(fs::is_regular_file(module));
  const Outcome reference = shell(GX_PROGRAM " " + kRun);
  ASSERT_EQ(reference.code, 0) << reference.out;

  // Copied trees: the program and its module side by side; a module beside
  // the program before one in the lib folder (here a file that is no
  // module); no module at all; a lib folder's file that is no module.
  const fs::path copy = test_dir() / "copy";
  const fs::path beside = test_dir() / "beside";
  const fs::path none = test_dir() / "none";
  const fs::path broken = test_dir() / "broken";
  for (const fs::path& dir : {copy, beside, none, broken}) fs::remove_all(dir);
  copy_program(bin, copy);
  fs::copy_file(module, copy / "libvqgx3.so");
  copy_program(bin, beside / "bin");
  fs::copy_file(module, beside / "bin" / "libvqgx3.so");
  write_file(beside / "lib" / "libvqgx3.so", "not a module\n");
  copy_program(bin, none / "bin");
  copy_program(bin, broken / "bin");
  write_file(broken / "lib" / "libvqgx3.so", "not a module\n");
  const std::string build_module = std::string(GX_BUILD_DIR) + "/libvqgx3.so";
  const std::vector<Case> cases = {
      {"installed: version", bin / "gxgrove", "version", 0, "module          " + module.string() + "\n"},
      {"installed: run", bin / "gxgrove", kRun, 0, "Exer"},
      {"installed: run on a grid of 2", bin / "gxgrove",
       kRun + " --grid 2 --out " + (test_dir() / "grid_out").string(), 0, "written: "},
      {"copied beside its module", copy / "gxgrove", "version", 0,
       "module          " + (copy / "libvqgx3.so").string() + "\n"},
      {"copied beside its module: run", copy / "gxgrove", kRun, 0, "Exer"},
      {"a module beside the program first", beside / "bin" / "gxgrove", "version", 0,
       "module          " + (beside / "bin" / "libvqgx3.so").string() + "\n"},
      {"no module", none / "bin" / "gxgrove", "version", 1,
       "gxgrove: cannot load the engine module: none of " + (none / "bin" / "libvqgx3.so").string() + ", " +
           (none / "lib" / "libvqgx3.so").string() + ", " + build_module + " exists\n"},
      {"a file that is no module", broken / "bin" / "gxgrove", "version", 1,
       "gxgrove: cannot load the engine module (" + (broken / "lib" / "libvqgx3.so").string() + ")\n"},
  };

  // In a mount namespace of its own, the build folder hidden under an empty
  // file system: the programs reach only their own modules.
  const program_test::MountedVerdict verdict = program_test::in_own_mount(GX_BUILD_DIR, MS_RDONLY, "size=64k", [&] {
    if (fs::exists(build_module)) return std::string("the build folder's module is still there");
    return check(cases, reference.out);
  });
  if (verdict.word == '2') {
    // The installed program's own module, with the build folder in reach.
    const Outcome version = shell((bin / "gxgrove").string() + " version");
    EXPECT_EQ(version.code, 0) << version.out;
    EXPECT_NE(version.out.find("module          " + module.string() + "\n"), std::string::npos) << version.out;
    GTEST_SKIP() << "the build folder cannot be hidden here (" << verdict.why << ")";
  }
  EXPECT_EQ(verdict.word, '0') << verdict.why;
}

// Where every place holds a module, the build folder's in reach: a copy of
// the program loads the one beside it first, then its prefix's lib
// folder's, then the build folder's.
TEST(Install, TheModuleIsLookedForBesideTheProgramThenInLibThenInTheBuild) {
  const fs::path program = GX_PROGRAM;
  const fs::path build_module = fs::path(GX_BUILD_DIR) / "libvqgx3.so";
  ASSERT_TRUE(fs::is_regular_file(build_module));
  struct Case {
    const char* name;
    bool beside;  // a module beside the program
    bool lib;     // and one in its prefix's lib folder
  };
  for (const Case& c : {Case{"all", true, true}, Case{"lib", false, true}, Case{"build", false, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = test_dir() / (std::string("order_") + c.name);
    fs::remove_all(prefix);
    fs::create_directories(prefix / "bin");
    fs::copy_file(program, prefix / "bin" / "gxgrove");
    if (c.beside) fs::copy_file(build_module, prefix / "bin" / "libvqgx3.so");
    if (c.lib) {
      fs::create_directories(prefix / "lib");
      fs::copy_file(build_module, prefix / "lib" / "libvqgx3.so");
    }
    const fs::path loaded = c.beside ? prefix / "bin" / "libvqgx3.so"
                            : c.lib  ? prefix / "lib" / "libvqgx3.so"
                                     : build_module;
    const Outcome r = shell((prefix / "bin" / "gxgrove").string() + " version");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("module          " + loaded.string() + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
