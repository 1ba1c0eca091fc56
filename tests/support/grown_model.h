// A model grown once over a CSV file with the program's default settings
// (the first column the class target, every other column an input: a text
// column a class input, a number column an interval one), whose results
// are then written as `gxgrove run --out` writes them, again and again: for
// the tests and benchmarks of the result writers. Its user compiles the
// program's result sources (app/results.cpp and those it needs) and links
// the engine (gxcore) and the host.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/results.h"
#include "app/run_settings.h"
#include "frame/util/kernel_ref.h"
#include "host/csv.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/engine.h"
#include "platform/model_params.h"
#include "platform/variable_node.h"

extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace gx::test {

class GrownModel {
 public:
  GrownModel(const std::string& csv, std::int32_t workers) {
    gx::set_kernel(host::services());
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    if (!host::read_csv_file(csv, *table, error)) return;
    host::set_data_set(table);
    for (const std::string& name : table->header) names_.push_back(host::widen(name));
    nodes_.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      nodes_[i].name = names_[i].data();
      nodes_[i].name_length = static_cast<std::int64_t>(names_[i].size());
      const bool numeric = table->columns[i].numeric;
      nodes_[i].level_kind = i == 0 || !numeric ? gx::LEVEL_KIND_CLASS : gx::LEVEL_KIND_INTERVAL;
      nodes_[i].type = gx::ROLE_INPUT;
      nodes_[i].index = -1;
      nodes_[i].next = i + 1 < names_.size() ? &nodes_[i + 1] : nullptr;
    }
    journal_ = host::create_recording_journal("grown_model");
    engine_ = vqgx3(host::services(), journal_);
    InstanceParams params{};
    params.grid_rank = -1;
    params.frequency_index = -1;
    params.requested_workers = workers;
    params.variable_lists[0] = nodes_.data();
    params.options = 4;  // the trees as grown, as gxgrove run keeps them without pruning
    methods_ = engine_->create_engine_instance(engine_, &params, journal_);
    if (methods_ == nullptr) return;
    app::Settings settings;
    app::settle_defaults(settings, false, false);
    app::ModelArrays arrays;
    const gx::ModelParams p = app::model_params(settings, nodes_, arrays, false, 0.0);
    grown_ = methods_->prepare_inputs(methods_) == GX_OK && methods_->create_model(methods_, &model_id_, &p) == GX_OK &&
             methods_->grow_and_prune(methods_, model_id_) == GX_OK;
  }
  ~GrownModel() {
    if (methods_ != nullptr) methods_->destroy_engine_instance(&methods_);
    if (engine_ != nullptr) engine_->destroy_engine_interface(engine_);
    if (journal_ != nullptr) journal_->close(journal_);
    host::set_data_set(nullptr);
  }
  GrownModel(const GrownModel&) = delete;
  GrownModel& operator=(const GrownModel&) = delete;

  bool grown() const { return grown_; }

  // Every result into `dir` (with the data dump or without), the program's
  // lines about them kept off the caller's output. `whole`: as the program
  // writes them, the whole set beside the folder's earlier one and then
  // swapped in (app::OutputFolder); else straight into the folder, each
  // file renamed over its earlier one as it completes.
  bool write(const std::filesystem::path& dir, bool data_dump, bool whole) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    app::ResultChoice choice;
    choice.dir = dir.string();
    choice.data_dump = data_dump;
    choice.last_pass = false;  // written again and again
    app::WrittenFiles written;
    bool done = false;
    if (whole) {
      app::OutputFolder folder("run");
      if (folder.take(dir.string()) == 0) {
        choice.shown = choice.dir;
        done = folder.stage(choice) && app::write_results(methods_, model_id_, nodes_, choice, written) &&
               folder.commit(written);
      }
    } else {
      done = app::write_results(methods_, model_id_, nodes_, choice, written);
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return done;
  }

 private:
  std::vector<std::u16string> names_;
  std::vector<gx::VariableNode> nodes_;
  Journal* journal_ = nullptr;
  EngineInterface* engine_ = nullptr;
  EngineMethods* methods_ = nullptr;
  std::int32_t model_id_ = -1;
  bool grown_ = false;
};

}  // namespace gx::test
