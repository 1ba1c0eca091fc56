// gxgrove: the command-line program that plays the kernel for a user. It sets
// up our host, loads the engine module by name, hands over the service table
// and drives the engine.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"

namespace {

constexpr const char* kUsage =
    "usage: gxgrove <command> [options]\n"
    "\n"
    "commands:\n"
    "  run         load a CSV file, create a model and grow its trees, and print\n"
    "              a summary of the trees (run --help)\n"
    "  describe    load a CSV file, create a local engine instance over it and\n"
    "              report what the instance received (describe --help)\n"
    "  version     load the engine module, print its versions and check that an\n"
    "              engine interface can be created and destroyed\n"
    "  help        show this text\n"
    "\n"
    "options of every command:\n"
    "  --option NAME=VALUE   set a kernel option (for example\n"
    "                        OSENV.ZUL_RNG_METHOD=MT2002): a whole number is stored as\n"
    "                        an integer, another number as a double, anything else as\n"
    "                        text\n";

// Stores one NAME=VALUE pair in the kernel's option store; false when the
// pair has no name.
bool set_option(std::string_view pair) {
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return false;
  }
  const std::string_view name = pair.substr(0, eq);
  const std::string_view value = pair.substr(eq + 1);
  const char* first = value.data();
  const char* last = value.data() + value.size();
  long long integer = 0;
  if (auto r = std::from_chars(first, last, integer); r.ec == std::errc() && r.ptr == last) {
    host::option_set_int(name, integer);
    return true;
  }
  double number = 0;
  if (auto r = std::from_chars(first, last, number); r.ec == std::errc() && r.ptr == last) {
    host::option_set_double(name, number);
    return true;
  }
  host::option_set_text(name, host::widen(value));
  return true;
}

}  // namespace

int main(int argc, char** argv_in) {
  // Kernel options come first, wherever they stand; the rest goes to the command.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv_in[i];
    if (arg == "--option") {
      if (i + 1 >= argc || !set_option(argv_in[i + 1])) {
        std::fprintf(stderr, "gxgrove: --option needs NAME=VALUE\n");
        return 2;
      }
      ++i;
      continue;
    }
    args.push_back(argv_in[i]);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  char** argv = args.data();
  const std::string_view command = argc > 1 ? argv[1] : "help";
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return argc > 1 ? 0 : 2;
  }
  if (command == "run") {
    return app::run_run(argc, argv);
  }
  if (command == "describe") {
    return app::run_describe(argc, argv);
  }
  if (command == "version" || command == "--version") {
    return app::run_version();
  }
  std::fprintf(stderr, "gxgrove: unknown command '%s'\n\n%s", argv[1], kUsage);
  return 2;
}
