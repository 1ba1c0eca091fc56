// A run's result folder as a user meets it: a run that does not finish, for
// any reason, leaves the earlier run's files exactly as they were and says
// so; two runs into one folder never mix (the second is refused); a folder
// that cannot be written is refused before the data is read; a full disk
// keeps the earlier set; memory that runs out, and threads that cannot
// start, end in one line and exit 1, never a signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/file_digest.h"
#include "program.h"
#include "tests/support/folder_files.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;
using program_test::run;
using program_test::shell;

fs::path test_dir() { return program_test::own_dir("gxgrove_folder_test_"); }
[[maybe_unused]] const bool kRemoveTestDir = program_test::remove_at_end(test_dir());

const std::string kSurvey = GX_SOURCE_DIR "/examples/survey.csv";
// The system's python3 where there is one (a version manager's shim costs
// more than the check).
const std::string kCheck = std::string(::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                           " " GX_SOURCE_DIR "/tools/check_results.py ";

using gx::test::read_file;
using gx::test::snapshot;

std::string last_line(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Whether the folder's manifest names its result files, each with its size
// and checksum (tools/check_results.py checks the same, and more).
bool manifest_matches(const fs::path& dir) {
  std::istringstream manifest(read_file(dir / "manifest.txt"));
  std::string line;
  if (!std::getline(manifest, line) || !line.starts_with("# gxgrove results")) return false;
  int files = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string size, sum, name;
    fields >> size >> sum >> name;
    host::FileDigest digest;
    std::string error;
    if (!host::digest_file((dir / name).string(), digest, error) ||
        host::digest_text(digest) != size + ":" + sum) {
      return false;
    }
    ++files;
  }
  return files > 0;
}

// A file of `rows` rows: a class target y, numbers a and b, a text c.
std::string rows_file(const std::string& name, int rows) {
  const fs::path path = test_dir() / name;
  if (fs::exists(path)) return path.string();
  std::ofstream f(path);
  f << "y,a,b,c\n";
  std::mt19937 g(11);
  for (int i = 0; i < rows; ++i) {
    const int a = static_cast<int>(g() % 1000);
    f << (a + static_cast<int>(g() % 300) > 600 ? "p" : "q") << "," << a / 10.0 << "," << g() % 7 << ","
      << "uvw"[g() % 3] << "\n";
  }
  return path.string();
}

// The folder `dir` holding an earlier run (the survey, cross-validated, so
// that its set has tables a later run lacks) and a file of the user's own
// beside the results and in tables/.
void earlier_run(const fs::path& dir, const std::string& extra = "") {
  fs::remove_all(dir);
  const Outcome r = run("run " + kSurvey + " --target Exer --workers 2 --prune pessimistic --folds 3" + extra +
                        " --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.out;
  std::ofstream(dir / "notes.txt") << "mine\n";
  std::ofstream(dir / "tables" / "mine.csv") << "mine\n";
}

// A run that fails for any reason after the folder was taken (the engine,
// a write, a sync, memory that runs out, a refusal) leaves the earlier folder byte
// for byte as it was, and says so.
TEST(Folder, ARunThatDoesNotFinishLeavesTheEarlierFolderAsItWas) {
  const std::string one_level = (test_dir() / "one_level.csv").string();
  std::ofstream(one_level) << "y,x\na,1\na,2\na,3\n";
  // A class target of one level more than a model takes.
  const std::string many_levels = (test_dir() / "many_levels.csv").string();
  {
    std::ofstream f(many_levels);
    f << "y,x\n";
    for (int i = 0; i < 513; ++i) f << "L" << i << "," << i % 2 << "\n";
  }
  // An interval target whose sum of squares passes the largest double.
  const std::string overflowing = (test_dir() / "overflowing.csv").string();
  {
    std::ofstream f(overflowing);
    f << "y,x\n";
    for (int i = 0; i < 40; ++i) f << (i % 2 != 0 ? "1e308" : "-1e308") << "," << i % 3 << "\n";
  }
  struct Case {
    const char* what;
    std::string command;
    int code;
    std::string says;
  };
  const std::string survey = "run " + kSurvey + " --target Exer --workers 2";
  std::vector<Case> cases = {
      // The user's data, refused before the engine is made.
      {"a target of one level", "run " + one_level + " --target y --class y", 2, "the target y has one level"},
      {"a target of too many levels", "run " + many_levels + " --target y", 2,
       "a class target may have at most 512"},
      // Refused by the target's name once its sums are known: the model is never begun.
      {"an overflowing target", "run " + overflowing + " --target y", 2, "too large"},
      {"more folds than rows", survey + " --folds 300", 2, "--folds 300: only 237 rows can train"},
      {"settings that do not go together", survey + " --leaves 5 --max-depth 3", 2, "not given together"},
      {"a write failure", survey + " --option host.failwrite=score.code", 1, "No space left on device"},
      {"the manifest's write failure", survey + " --option host.failwrite=manifest.txt", 1, "No space left"},
      {"a sync that fails", survey + " --option host.failsync=scored.csv", 1,
       "scored.csv to the disk: Input/output error"},
      {"a refusal", survey + " --inputs Shoe", 2, "the file has no column Shoe"},
      {"the columns beyond their memory", survey + " --option host.csvmemory=1000", 1, "out of memory"},
  };
#ifndef GX_SANITIZED
  // Memory that runs out under the system's own limit, somewhere after the
  // folder is taken (reading the file, making the engine instance, ...).
  cases.push_back({"out of memory under a limit",
                   "(ulimit -v 16384; exec " GX_PROGRAM " run " + kSurvey + " --target Exer --workers 2 --out DIR)", 1,
                   "out of memory"});
#endif
  const fs::path dir = test_dir() / "kept";
  earlier_run(dir);
  const std::map<std::string, std::string> before = snapshot(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string command = c.command;
    const Outcome r = command.starts_with("(") ? shell(command.replace(command.find("DIR"), 3, dir.string()))
                                               : run(c.command + " --out " + dir.string());
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // A refusal is one line (the request was never begun); a failure says
    // that the folder still holds the earlier run's results.
    const std::string note = "gxgrove run: note: " + dir.string() + " still holds the earlier run's results, as they were\n";
    EXPECT_EQ(r.out.find(note) != std::string::npos, c.code != 2) << r.out;
    if (c.code == 2) {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    if (c.says == "out of memory") {
      EXPECT_TRUE(last_line(r.out).starts_with("gxgrove run: out of memory")) << r.out;
    }
    EXPECT_EQ(snapshot(dir), before);
  }
}

// Two runs into one folder at once: the second is refused at once, in one
// line naming the folder, and the first writes its set whole.
TEST(Folder, TwoRunsAtOnceNeverMix) {
  const fs::path dir = test_dir() / "shared";
  const std::string data = rows_file("many.csv", 20000);
  const fs::path lock = dir / ".gxgrove.lock";
  // Whether a process holds the folder's lock (asked without taking it).
  auto held = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove_all(dir);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(GX_PROGRAM, GX_PROGRAM, "run", data.c_str(), "--target", "y", "--workers", "2", "--out", dir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The first run holds the folder: it is stopped there while the second
    // starts.
    int status = 0;
    bool ended = false;
    while (!held() && !(ended = ::waitpid(first, &status, WNOHANG) == first)) ::usleep(200);
    if (ended) continue;  // it ended before it could be seen holding the folder
    ::kill(first, SIGSTOP);
    const bool stopped_holding = held();
    Outcome second;
    if (stopped_holding) second = run("run " + kSurvey + " --target Exer --out " + dir.string());
    ::kill(first, SIGCONT);
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    if (!stopped_holding) continue;  // it let go just before it stopped
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(second.code, 2) << second.out;
    EXPECT_EQ(second.out, "gxgrove run: --out: '" + dir.string() + "' is in use by another run (" + dir.string() +
                              "/.gxgrove.lock) (see gxgrove run --help)\n");
    const Outcome check = shell(kCheck + dir.string());
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("20000 scored rows"), std::string::npos) << check.out;
    EXPECT_FALSE(fs::exists(lock));
    return;
  }
  FAIL() << "the first run was never seen holding the folder";
}

// The names of the files a folder's manifest lists.
std::vector<std::string> manifest_names(const fs::path& dir) {
  std::istringstream manifest(read_file(dir / "manifest.txt"));
  std::vector<std::string> names;
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) names.push_back(line.substr(line.rfind(' ') + 1));
  return names;
}

// The wall time of the phases before the results are written, from the
// line --times prints.
double seconds_before_writing(const std::string& out) {
  const std::size_t at = out.find("times: ");
  const std::size_t end = out.find(" tables ", at);
  double sum = 0;
  std::istringstream phases(out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
  for (std::string phase; std::getline(phases, phase, ',');) {
    const std::size_t s = phase.rfind(" s");
    const std::size_t space = phase.rfind(' ', s - 1);
    if (s != std::string::npos && space != std::string::npos) sum += std::atof(phase.c_str() + space + 1);
  }
  return sum;
}

// A run killed outright (SIGKILL) at moments spread over it, from before its
// first file to after its last: the folder then holds one whole run (its
// manifest matches every file: the earlier run's set as it was, or the new
// one), or a swap the next run into the folder completes before anything
// else (here a run refused for a file that is not there); the user's own
// file is untouched and nothing of the killed run stays. A few moments in
// the suite; GX_KILL_MOMENTS=N for more.
TEST(Folder, ARunKilledAtAnyMomentLeavesOneWholeRun) {
  const char* asked = std::getenv("GX_KILL_MOMENTS");
  const int moments = std::max(asked != nullptr ? std::atoi(asked) : 4, 2);
  const std::string data = rows_file("killed.csv", 8000);
  const fs::path dir = test_dir() / "killed";
  const fs::path pristine = test_dir() / "killed_earlier";
  const fs::path reference = test_dir() / "killed_reference";
  fs::remove_all(dir);
  fs::remove_all(pristine);
  fs::remove_all(reference);
  const std::string earlier_settings = " --target y --workers 2 --prune pessimistic --folds 3 --tables --out ";
  ASSERT_EQ(run("run " + data + earlier_settings + pristine.string()).code, 0);
  std::ofstream(pristine / "notes.txt") << "mine\n";
  const std::map<std::string, std::string> earlier = snapshot(pristine);
  const std::vector<std::string> earlier_names = manifest_names(pristine);
  const std::vector<std::string> later_args = {GX_PROGRAM, "run", data, "--target", "y", "--workers", "2",
                                               "--max-depth", "5", "--out", dir.string()};
  // The new run once whole: how long its writing takes (the phases after
  // the report).
  const auto start = std::chrono::steady_clock::now();
  const Outcome whole = run("run " + data + " --target y --workers 2 --max-depth 5 --times --out " + reference.string());
  const double length = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(whole.code, 0) << whole.out;
  const std::vector<std::string> later_names = manifest_names(reference);
  const double writing = std::max(length - std::min(seconds_before_writing(whole.out), length), 1e-3);
  int kept_earlier = 0, completed = 0, whole_later = 0;
  for (int m = 0; m < moments; ++m) {
    // The first at once, before any file; the rest from the moment the new
    // set's folder appears to past the writing's end.
    const double after = m == 0 ? 0.0 : 1.3 * writing * (m - 1) / std::max(moments - 2, 1);
    SCOPED_TRACE(m == 0 ? std::string("killed at once") : "killed " + std::to_string(after) + " s into the writing");
    fs::remove_all(dir);
    fs::copy(pristine, dir, fs::copy_options::recursive);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const std::string& a : later_args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(GX_PROGRAM, argv.data());
      ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    if (m > 0) {
      while (!fs::exists(dir / ".gxgrove-new") && !(ended = ::waitpid(child, &status, WNOHANG) == child)) {
        ::usleep(50);
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
    }
    ::kill(child, SIGKILL);
    if (!ended) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const bool swapping = fs::exists(dir / ".gxgrove-new" / "manifest.txt");
    // Between two whole runs, the one in place is whole now.
    if (!swapping) {
      EXPECT_TRUE(manifest_matches(dir));
    }
    const Outcome next = run("run " + (test_dir() / "not-there.csv").string() + " --target y --out " + dir.string());
    EXPECT_EQ(next.code, 2) << next.out;
    const Outcome check = shell(kCheck + dir.string());
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(read_file(dir / "notes.txt"), "mine\n");
    const std::vector<std::string> names = manifest_names(dir);
    if (names == earlier_names) {
      EXPECT_EQ(snapshot(dir), earlier);
      ++kept_earlier;
    } else {
      EXPECT_EQ(names, later_names);
      ++(swapping ? completed : whole_later);
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
  std::printf("%d moments: %d left the earlier run, %d a swap the next run completed, %d the new run\n", moments,
              kept_earlier, completed, whole_later);
}

// A folder under /proc or /sys is refused before the data is read (the
// file named is not even there), in one line, with exit 2.
TEST(Folder, AFolderThatCannotBeWrittenIsRefusedBeforeTheData) {
  for (const std::string out : {"/proc/gx-nope/out", "/sys/gx-nope", "/proc/self/gx-nope"}) {
    const Outcome r = run("run " + (test_dir() / "no-such-file.csv").string() + " --target y --out " + out);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.out.starts_with("gxgrove run: --out: '" + out + "' cannot be made: ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

// A disk that fills while the new set is written: the earlier set survives.
// Where this process may mount a small file system of its own (a tmpfs in
// a mount namespace of its own); elsewhere tests/app/folder_writes_test.cpp
// fails each file's write in turn.
TEST(Folder, AFullDiskKeepsTheEarlierSet) {
  const fs::path mount_point = test_dir() / "small";
  fs::create_directories(mount_point);
  const program_test::MountedVerdict verdict = program_test::in_own_mount(mount_point, 0, "size=320k", [&] {
    const fs::path dir = mount_point / "out";
    const Outcome first = run("run " + kSurvey + " --target Exer --workers 2 --max-depth 2 --tables --out " +
                              dir.string());
    if (first.code != 0) return "the first run failed: " + first.out;
    const std::map<std::string, std::string> before = snapshot(dir);
    const Outcome second = run("run " + kSurvey + " --target Exer --workers 2 --data-dump --out " + dir.string());
    if (second.code != 1 || second.out.find("No space left on device") == std::string::npos) {
      return "the second run did not fill the disk: " + second.out;
    }
    if (snapshot(dir) != before) return std::string("the earlier set changed");
    if (shell(kCheck + dir.string()).code != 0) return std::string("the earlier set does not hold together");
    return std::string();
  });
  if (verdict.word == '2') GTEST_SKIP() << "no tmpfs may be mounted here (" << verdict.why << ")";
  EXPECT_EQ(verdict.word, '0') << verdict.why;
}

// Under every memory limit a run ends with exit 0 and a whole set, or with
// exit 1 and one line that says memory ran out (and the folder as it was),
// never with a signal.
TEST(Folder, EveryMemoryLimitEndsCleanly) {
#ifdef GX_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit a limit on the address space";
#else
  const std::string data = rows_file("limits.csv", 30000);
  const fs::path dir = test_dir() / "limits";
  for (const int mib : {12, 24, 40, 64, 128, 256}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    fs::remove_all(dir);
    const Outcome r = shell("ulimit -v " + std::to_string(mib * 1024) + "; exec " GX_PROGRAM " run " + data +
                            " --target y --workers 3 --out " + dir.string());
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code << "\n" << r.out;
    if (r.code == 1) {
      EXPECT_TRUE(last_line(r.out).starts_with("gxgrove run: out of memory")) << r.out;
      EXPECT_FALSE(fs::exists(dir / "manifest.txt"));
    } else {
      EXPECT_TRUE(manifest_matches(dir));
    }
  }
#endif
}

// Each thread start of the host made to fail from the first on (as when
// the system has no room for another): a run and a scoring either end as
// without the failure, with fewer threads, or with exit 1 and the one line
// that says memory ran out; never a crash or a hang.
TEST(Folder, ThreadsThatCannotStartEndCleanly) {
  const fs::path dir = test_dir() / "threads";
  fs::remove_all(dir);
  const std::string settings = " --target Exer --workers 2 --max-depth 3 --out " + dir.string();
  ASSERT_EQ(run("run " + kSurvey + settings).code, 0);
  const std::string scored = read_file(dir / "scored.csv");
  const std::string code = (test_dir() / "threads.code").string();
  fs::copy_file(dir / "score.code", code, fs::copy_options::overwrite_existing);
  const std::string rescored = (test_dir() / "rescored.csv").string();
  ASSERT_EQ(run("score " + code + " " + kSurvey + " --workers 2 --out " + rescored).code, 0);
  const std::string rescored_text = read_file(rescored);
  for (const int first : {1, 2, 4, 7}) {
    SCOPED_TRACE("thread starts fail from the " + std::to_string(first) + "th");
    const std::string fail = " --option host.failthread=" + std::to_string(first);
    const Outcome r = run("run " + kSurvey + settings + fail);
    ASSERT_TRUE(r.code == 0 || r.code == 1) << r.code << "\n" << r.out;
    if (r.code == 0) {
      EXPECT_EQ(read_file(dir / "scored.csv"), scored);
    } else {
      EXPECT_TRUE(last_line(r.out).starts_with("gxgrove run: out of memory")) << r.out;
    }
    EXPECT_TRUE(manifest_matches(dir));
    const Outcome s = run("score " + code + " " + kSurvey + " --workers 2 --out " + rescored + fail);
    ASSERT_TRUE(s.code == 0 || s.code == 1) << s.code << "\n" << s.out;
    if (s.code == 0) {
      EXPECT_EQ(read_file(rescored), rescored_text);
    } else {
      EXPECT_TRUE(last_line(s.out).starts_with("gxgrove score: out of memory")) << s.out;
    }
  }
}

}  // namespace
