// gxgrove: the command-line program that plays the kernel for a user. It sets
// up our host, loads the engine module by name, hands over the service table
// and drives the engine.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_line.h"
#include "app/grid_launch.h"
#include "app/results.h"
#include "app/session.h"
#include "host/host.h"
#include "host/result_files.h"

namespace {

constexpr const char* kUsage =
    "usage: gxgrove <command> [options]\n"
    "\n"
    "commands:\n"
    "  run         load a CSV file, create a model and grow its trees, and print\n"
    "              a summary of the trees, and write every result (run --help)\n"
    "  cv          load a CSV file, create a model as run does and cross-validate\n"
    "              its pruning: judge its prune value or search for one (cv --help)\n"
    "  score       run the scoring code a run wrote on the rows of a CSV file and\n"
    "              write them with the code's new variables (score --help)\n"
    "  describe    load a CSV file, create a local engine instance over it and\n"
    "              report what the instance received (describe --help)\n"
    "  version     load the engine module, print its file and versions and check\n"
    "              that an engine interface can be created and destroyed\n"
    "  help        show this text; help COMMAND shows the command's\n"
    "\n"
    "options of every command:\n"
    "  --option NAME=VALUE   set a kernel option (for example\n"
    "                        OSENV.ZUL_RNG_METHOD=MT2002): a whole number is stored as\n"
    "                        an integer, another number as a double, anything else as\n"
    "                        text\n"
    "An option's value follows it (--max-depth 3) or is joined to it by an equals\n"
    "sign (--max-depth=3). Named values (criteria, methods, measures, policies,\n"
    "modes) may be written in any case.\n";

constexpr const char* kVersionUsage =
    "usage: gxgrove version\n"
    "\n"
    "Loads the engine module, prints the file it was loaded from and its versions,\n"
    "and checks that an engine interface can be created and destroyed.\n";

// Stores one NAME=VALUE pair in the kernel's option store; false when the
// pair has no name.
// The reason an interrupt gives the aborted tasks.
constexpr std::int32_t kInterruptReason = 2;

// The signals that stop a run: an interrupt (SIGINT, Ctrl-C) and what
// `timeout`, batch schedulers and a closed terminal send (SIGTERM,
// SIGHUP).
struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

const char* signal_name(int number) {
  for (const StopSignal& s : kStopSignals) {
    if (s.number == number) return s.name;
  }
  return "a signal";
}

// The signal that stopped the run (0: none), and stderr as it was before
// the stop muted it.
std::atomic<int> g_stop_signal{0};
int g_stderr = -1;

// A stopping signal is taken by a thread of its own: the signals are
// blocked everywhere else (every thread made later inherits the mask), so
// that the response can take locks. The first makes every result write
// fail and aborts the tasks of the kernel's threads; the program then
// winds down as a failed run does, and says in one line that it stopped:
// the lines of the failures the stop causes on the way are not the user's
// concern, so stdout and stderr go to /dev/null from then on (what was
// printed before is flushed first). A second signal ends the program at
// once.
class InterruptWatch {
 public:
  InterruptWatch() {
    sigemptyset(&signals_);
    for (const StopSignal& s : kStopSignals) sigaddset(&signals_, s.number);
    sigaddset(&signals_, SIGUSR2);  // the watch's own stop
    g_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (pthread_sigmask(SIG_BLOCK, &signals_, nullptr) != 0) return;
    if (!host::start_thread(thread_, "interrupt watch", [this] { watch(); })) {
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    }
  }
  ~InterruptWatch() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void watch() {
    for (;;) {
      int caught = 0;
      if (sigwait(&signals_, &caught) != 0 || caught == SIGUSR2) return;
      if (host::interrupted()) _exit(128 + caught);
      g_stop_signal = caught;
      std::fflush(stdout);
      if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, 1);
        if (g_stderr >= 0) ::dup2(null, 2);
        ::close(null);
      }
      host::set_interrupted();
      host::abort_kernel_threads(kInterruptReason);
      app::GridLaunch::stop_grid();
    }
  }

  sigset_t signals_{};
  host::OwnThread thread_;
};

int run_command(int argc, char** argv);
int run_named_command(int argc, char** argv);

// The command's name in the program's lines ("gxgrove run: ..."), once
// known.
const char* g_command = "gxgrove";

// The one line of a run that memory ran out for, however it ran out.
// (No allocation: memory may have run out.)
void say_out_of_memory() {
  std::fflush(stdout);  // the run's lines before this one
  const std::string_view where = host::out_of_memory_where();
  std::fprintf(stderr, "%s: out of memory%s%.*s%s\n", g_command, where.empty() ? "" : " (",
               static_cast<int>(where.size()), where.data(), where.empty() ? "" : ")");
}

// Memory that ran out where no caller could be told (host::end_out_of_memory):
// an unfinished result set is dropped, the line said; the host then exits 1.
void end_for_memory() {
  try {
    app::OutputFolder::abandon_active();
  } catch (...) {
    // the next run into the folder drops it
  }
  say_out_of_memory();
  std::fflush(nullptr);
}

// An exception no one caught: memory that ran out ends the program as
// above, never with a signal; anything else is a fault and aborts.
void on_terminate() {
  if (const std::exception_ptr e = std::current_exception(); e != nullptr) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      host::end_out_of_memory();
    } catch (const std::system_error& s) {
      if (s.code() == std::errc::resource_unavailable_try_again) host::end_out_of_memory();
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  host::fit_malloc_arenas_to_address_limit();
  std::set_terminate(on_terminate);
  host::set_out_of_memory_end(end_for_memory);
  int code = 0;
  {
    InterruptWatch watch;
    code = run_command(argc, argv);
  }
  if (const int signal = g_stop_signal.load(); signal != 0) {
    // The one line of a stopped run, on stderr as it was.
    std::fflush(stderr);
    if (g_stderr >= 0) ::dup2(g_stderr, 2);
    std::fprintf(stderr, "%s: stopped by %s%s\n", g_command, signal_name(signal),
                 app::OutputFolder::last_outcome().c_str());
    return 128 + signal;
  }
  // Memory that ran out is said in one line, and is a failure (1), never a
  // refusal.
  if (code != 0 && host::memory_ran_out()) {
    say_out_of_memory();
    return 1;
  }
  return code;
}

namespace {

int run_command(int argc_in, char** argv_given) {
  // --name=value is --name value, for every option.
  std::vector<char*> split = app::split_option_values(argc_in, argv_given);
  const int argc = static_cast<int>(split.size()) - 1;
  char** argv_in = split.data();
  // Kernel options come first, wherever they stand; the rest goes to the command.
  std::vector<char*> args;
  std::set<std::string_view> options;  // the names set, each once
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv_in[i];
    if (arg == "--option") {
      if (i + 1 >= argc || !host::option_set_pair(argv_in[i + 1])) {
        std::fprintf(stderr, "gxgrove: --option needs NAME=VALUE\n");
        return 2;
      }
      const std::string_view pair = argv_in[i + 1];
      const std::string_view name = pair.substr(0, pair.find('='));
      if (!options.insert(name).second) {
        std::fprintf(stderr, "gxgrove: --option %.*s is given twice: give it once\n",
                     static_cast<int>(name.size()), name.data());
        return 2;
      }
      // A grid's ranks are told them too.
      app::GridLaunch::pass_option(std::string(pair));
      ++i;
      continue;
    }
    args.push_back(argv_in[i]);
  }
  // A test setting: the host's thread starts fail from the Nth on, as when
  // the system has no room for another thread.
  std::int64_t fail_thread = 0;
  std::int64_t size = sizeof fail_thread;
  if (host::services()->option_get(u"host.failthread", 0, OPTION_TYPE_INT64, &fail_thread, &size) == GX_OK &&
      fail_thread > 0) {
    host::faults().thread_create.arm(fail_thread, {}, true);
  }
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return run_named_command(count, args.data());
}

int run_named_command(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "help";
  for (const char* known : {"run", "cv", "score", "describe", "version"}) {
    if (command == known) {
      static std::string name;
      name = std::string("gxgrove ") + known;
      g_command = name.c_str();
    }
  }
  if (command == "help" || command == "--help" || command == "-h") {
    // "gxgrove help run" is "gxgrove run --help".
    if (command == "help" && argc > 2 && std::string_view(argv[2]) != "help") {
      if (argc > 3) {
        std::fprintf(stderr, "gxgrove: help takes one command (see gxgrove help)\n");
        return 2;
      }
      static char help_option[] = "--help";
      char* asked[] = {argv[0], argv[2], help_option, nullptr};
      return run_named_command(3, asked);
    }
    std::fputs(kUsage, stdout);
    return argc > 1 ? 0 : 2;
  }
  if (command == "run") {
    return app::run_run(argc, argv);
  }
  if (command == "cv") {
    return app::run_cv(argc, argv);
  }
  if (command == "score") {
    return app::run_score(argc, argv);
  }
  if (command == "describe") {
    return app::run_describe(argc, argv);
  }
  if (command == "version" || command == "--version") {
    if (argc > 2 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
      std::fputs(kVersionUsage, stdout);
      return 0;
    }
    return app::run_version();
  }
  std::fprintf(stderr, "gxgrove: unknown command '%s' (see gxgrove help)\n", argv[1]);
  return 2;
}

}  // namespace
