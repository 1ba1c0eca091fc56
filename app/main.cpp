// gxgrove: the command-line program that plays the kernel for a user. It sets
// up our host, loads the engine module by name, hands over the service table
// and drives the engine.
#include <cstdio>
#include <string_view>

#include "app/session.h"

namespace {

constexpr const char* kUsage =
    "usage: gxgrove <command> [options]\n"
    "\n"
    "commands:\n"
    "  describe    load a CSV file, create a local engine instance over it and\n"
    "              report what the instance received (describe --help)\n"
    "  version     load the engine module, print its versions and check that an\n"
    "              engine interface can be created and destroyed\n"
    "  help        show this text\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "help";
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return argc > 1 ? 0 : 2;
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
