// What every command of the program shares: the host, the loaded module and
// an engine interface.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"
#include "platform/engine.h"

namespace app {

class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Loads the module and makes the engine interface; false with a message
  // on stderr when either fails.
  bool open();
  host::ModuleEntries* module() const { return module_; }
  EngineInterface* engine() const { return engine_; }
  Journal* journal() const { return journal_; }
  // Prints the journal's lines to stderr.
  void print_journal() const;

 private:
  host::ModuleEntries* module_ = nullptr;
  EngineInterface* engine_ = nullptr;
  Journal* journal_ = nullptr;
};

int run_version();
int run_describe(int argc, char** argv);

}  // namespace app
