// gxgrove: the command-line program that plays the kernel for a user. It sets
// up our host, loads the engine module by name, hands over the service table
// and drives the engine.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/engine.h"
#include "host/host.h"

namespace {

constexpr const char* kUsage =
    "usage: gxgrove <command> [options]\n"
    "\n"
    "commands:\n"
    "  version     load the engine module, print its versions and check that an\n"
    "              engine interface can be created and destroyed\n"
    "  help        show this text\n";

struct LoadedModule {
  host::ModuleEntries* entries = nullptr;
  ~LoadedModule() {
    if (entries != nullptr) {
      entries->header.release(entries);
    }
  }
};

host::ModuleEntries* load_module(KernelServices* services) {
  const std::u16string_view name = u"vqgx3";
  return static_cast<host::ModuleEntries*>(services->load_component(
      name.data(), static_cast<std::int64_t>(name.size()), services->default_journal));
}

int print_failures(Journal* journal) {
  for (const auto& r : host::journal_records(journal)) {
    std::fprintf(stderr, "gxgrove: %s\n", host::narrow(r.text).c_str());
  }
  return 1;
}

int run_version() {
  KernelServices* services = host::services();
  LoadedModule module;
  module.entries = load_module(services);
  if (module.entries == nullptr) {
    std::fprintf(stderr, "gxgrove: cannot load the engine module (%s)\n",
                 host::module_path().c_str());
    return 1;
  }
  std::uint64_t version = 0, revision = 0;
  module.entries->vqextver(services, &version, &revision);
  std::printf("module          %s\n", host::module_path().c_str());
  std::printf("extension       %llu.%llu\n", static_cast<unsigned long long>(version),
              static_cast<unsigned long long>(revision));

  VersionRecord record{};
  module.entries->vqvercn1(&record);
  std::printf("release         %s\n", reinterpret_cast<const char*>(record.words[0]));
  std::printf("build date      %s\n", reinterpret_cast<const char*>(record.words[16]));

  Journal* journal = host::create_recording_journal("gxgrove");
  auto* engine = static_cast<EngineInterface*>(module.entries->vqgx3(services, journal));
  if (engine == nullptr) {
    const int rc = print_failures(journal);
    journal->close(journal);
    return rc;
  }
  std::uint64_t v[3] = {}, r[3] = {};
  engine->get_interface_version(engine, &v[0], &v[1], &v[2]);
  engine->get_interface_revision(engine, &r[0], &r[1], &r[2]);
  std::printf("interface       %llu.%llu.%llu (revision %llu.%llu.%llu)\n",
              static_cast<unsigned long long>(v[0]), static_cast<unsigned long long>(v[1]),
              static_cast<unsigned long long>(v[2]), static_cast<unsigned long long>(r[0]),
              static_cast<unsigned long long>(r[1]), static_cast<unsigned long long>(r[2]));
  engine->destroy_engine_interface(engine);
  journal->close(journal);
  std::printf("engine interface created and destroyed: ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "help";
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return argc > 1 ? 0 : 2;
  }
  if (command == "version" || command == "--version") {
    return run_version();
  }
  std::fprintf(stderr, "gxgrove: unknown command '%s'\n\n%s", argv[1], kUsage);
  return 2;
}
