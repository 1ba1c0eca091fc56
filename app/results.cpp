#include "app/results.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/code_text.h"
#include "app/training_levels.h"
#include "app/grid_launch.h"
#include "app/names.h"
#include "app/phase_times.h"
#include "app/session.h"
#include "host/code_text.h"
#include "host/data_service.h"
#include "host/host.h"
#include "host/output_table.h"
#include "host/result_files.h"
#include "host/table_files.h"
#include "platform/sinks.h"

namespace app {
namespace {

constexpr std::int32_t kTableCount = 28;
constexpr const char* kTablesDir = "tables";
constexpr const char* kScoredFile = "scored.csv";

struct CodeFile {
  std::int32_t code;
  host::CodeLineRules rules;
  const char* file;
};
constexpr CodeFile kCodeFiles[] = {{CODE_NODE_RULES, host::CodeLineRules::Rules, "rules.txt"},
                                   {CODE_IF_THEN_ELSE, host::CodeLineRules::Rules, "outline.txt"},
                                   {CODE_SCORING, host::CodeLineRules::Scoring, "score.code"}};

std::string in_tables(const std::string& file) { return std::string(kTablesDir) + "/" + file; }

// The folder as messages name it.
const std::string& shown_dir(const ResultChoice& choice) {
  return choice.shown.empty() ? choice.dir : choice.shown;
}

// A "written:" line, at once or once the files are in place.
void told_written(const ResultChoice& choice, const std::string& what) {
  if (choice.written_lines != nullptr) {
    choice.written_lines->push_back(what);
  } else {
    std::printf("written: %s\n", what.c_str());
  }
}

// Whether cross-validation left the model without the table.
bool cv_table_absent(std::int32_t id, const ResultChoice& choice) {
  switch (id) {
    case TABLE_CV_BEST_STEPS:
    case TABLE_CV_RESULTS:
      return !choice.cv_steps;
    case TABLE_CV_SUMMARY:
    case TABLE_CONFUSION_STORED:
      return !choice.cv_summary;
    default:
      return false;
  }
}

// Whether the model cannot have the table: its failure is then a skip, not
// an error.
bool table_absent(std::int32_t id, const ResultTableInfo& info, bool interval,
                  const ResultChoice& choice) {
  const bool per_level = id == TABLE_ROC || id == TABLE_CONFUSION_TRAIN ||
                         id == TABLE_CONFUSION_VALID || id == TABLE_CONFUSION_TEST ||
                         id == TABLE_CONFUSION_MERGED || id == TABLE_CONFUSION_STORED;
  return (per_level && interval) || cv_table_absent(id, choice) ||
         (id == TABLE_CONFUSION_VALID && info.has_validation == 0) ||
         (id == TABLE_CONFUSION_TEST && info.has_test == 0);
}

bool write_tables(EngineMethods* methods, std::int32_t model_id, bool interval,
                  const ResultChoice& choice, WrittenFiles& written) {
  const std::string dir = choice.dir + "/" + kTablesDir;
  if (const std::string error = host::make_result_subdirectory(choice.dir, kTablesDir);
      !error.empty()) {
    std::fprintf(stderr, "gxgrove run: %s\n", error.c_str());
    return false;
  }
  const OutputResultTableOp output = methods->output_result_table;
  // What the model has (validation and test rows) comes with the chosen
  // tree's first table.
  ResultTableInfo info{};
  info.has_validation = info.has_test = 1;
  std::size_t files = 0;
  std::string skipped;  // the tables the model cannot have, by their stems
  std::size_t skipped_count = 0;
  for (std::int32_t id = 0; id < kTableCount; ++id) {
    if (id == TABLE_DATA_DUMP && !choice.data_dump) continue;
    host::TableFiles tables(dir, choice.staging);
    ResultTableInfo answer{};
    const std::int32_t chosen = TREE_SELECT_CHOSEN;
    // A grid's root adds its reason for a table it cannot make to the
    // messages, where a local engine adds none: a table skipped is told in
    // the one line below alone, as locally.
    const bool on_grid = GridLaunch::active() != nullptr;
    const std::size_t messages_before = on_grid ? message_line_count(methods) : 0;
    const GxStatus status = output(methods, model_id, id, tables.sink(), &chosen, &answer);
    if (status == GX_OK) {
      for (const std::string& file : tables.written()) written.insert(in_tables(file));
      info = answer;
      files += tables.written().size();
      continue;
    }
    // A table that failed after its writer closed it (the operation, or the
    // grid's link, failed on the way) is not left as if it were complete.
    for (const std::string& file : tables.written()) {
      std::error_code ignored;
      std::filesystem::remove(dir + "/" + file, ignored);
    }
    const std::string name = std::string(kTablesDir) + "/" + host::table_file_stem(id);
    if (!host::interrupted() && tables.error().empty() && status != GX_OUT_OF_MEMORY &&
        table_absent(id, info, interval, choice)) {
      skipped += (skipped.empty() ? "" : ", ") + host::table_file_stem(id);
      ++skipped_count;
      if (on_grid) pass_over_messages(messages_before, message_line_count(methods));
      continue;
    }
    std::fprintf(stderr, "gxgrove run: the table %s could not be written: %s%s%s\n", name.c_str(),
                 failed_status_text(methods, status, "writing " + name).c_str(), tables.error().empty() ? "" : " ",
                 tables.error().c_str());
    return false;
  }
  // One line for the tables the model cannot have (cross-validation tables
  // the run did not make, per-level tables of an interval target, tables
  // of validation or test rows it has not).
  if (skipped_count > 0) {
    std::printf("skipped %s this model cannot have: %s\n",
                counted(static_cast<std::int64_t>(skipped_count), "table", "tables").c_str(), skipped.c_str());
  }
  told_written(choice, counted(static_cast<std::int64_t>(files), "table file", "table files") + " in " +
                          shown_dir(choice) + "/" + kTablesDir);
  return true;
}

// The generate-code operation's refusals of a model that scoring code
// cannot express: a name that no name literal holds, a level with a control
// character, a missing cut point; and the grid's answer for a failed
// operation, whose reason the messages hold. The program goes on without
// score.code then.
bool code_refused(GxStatus status) {
  return status == gx::ST_CODE_NAME_UNUSABLE || status == gx::ST_CODE_LEVEL_CONTROL ||
         status == gx::ST_CODE_CUT_MISSING || status == gx::ST_FAILED_ON_GRID;
}

bool write_code(EngineMethods* methods, std::int32_t model_id, const std::vector<gx::VariableNode>& nodes,
                const ResultChoice& choice, WrittenFiles& written) {
  for (const CodeFile& kind : kCodeFiles) {
    host::CodeText text(kind.rules);
    const GxStatus status = generate_text(methods, model_id, kind.code, text);
    if (status != GX_OK) {
      if (kind.code == CODE_SCORING && !host::interrupted() && code_refused(status)) {
        // The engine's own line names the variable; without it, the messages do.
        const bool named = !engine_line(methods, status).empty();
        std::printf("skipped %s: %s%s\n", kind.file, engine_status_text(methods, status).c_str(),
                    named ? "" : " (the messages name the variable)");
        return true;
      }
      std::fprintf(stderr, "gxgrove run: %s could not be made: %s\n", kind.file,
                   failed_status_text(methods, status, std::string("making ") + kind.file).c_str());
      return false;
    }
    std::string bytes = text.utf8();
    // What the training saw follows the scoring code, as comments.
    if (kind.code == CODE_SCORING) bytes += training_levels_comment(bytes, nodes);
    if (const std::string error = host::write_result_file(choice.dir, kind.file, bytes, choice.staging);
        !error.empty()) {
      std::fprintf(stderr, "gxgrove run: %s\n", error.c_str());
      return false;
    }
    written.insert(kind.file);
    told_written(choice, shown_dir(choice) + "/" + kind.file);
  }
  return true;
}

bool write_scored(EngineMethods* methods, std::int32_t model_id, const ResultChoice& choice,
                  WrittenFiles& written) {
  constexpr const char* kFile = kScoredFile;
  if (const GridLaunch* grid = GridLaunch::active(); grid != nullptr) {
    // On a grid each rank writes its rows; they are joined in rank order.
    // The grid answers the scoring at the next exchange: fetching the
    // messages returns its status once every rank has closed its part.
    GxStatus status = methods->score_to_table(methods, model_id);
    if (status == GX_OK) {
      std::int32_t length = 0;
      const char16_t* text = nullptr;
      status = methods->fetch_messages(methods, &length, &text);
    }
    const std::string error = status != GX_OK ? failed_status_text(methods, status, "scoring the rows")
                                              : grid->join_scored_rows(choice.dir, kFile, choice.staging);
    if (!error.empty()) {
      std::fprintf(stderr, "gxgrove run: %s could not be written: %s\n", kFile, error.c_str());
      return false;
    }
    written.insert(kFile);
    told_written(choice, shown_dir(choice) + "/" + kFile);
    return true;
  }
  // The scored rows are the last pass over the file's rows: each goes back
  // to the system once scored, so that the scored rows (and the workers'
  // rows scored ahead of their turns) do not come on top of them.
  if (choice.last_pass) host::give_back_rows_as_read();
  auto scored = std::make_shared<host::ScoredRowsFile>(choice.dir, kFile, true, choice.staging);
  host::set_output_writer(scored);
  const GxStatus status = methods->score_to_table(methods, model_id);
  host::set_output_writer(nullptr);
  std::string error;
  if (status != GX_OK) {
    scored->discard();
    error = failed_status_text(methods, status, "scoring the rows");
    if (!scored->error().empty()) error += " " + scored->error();
  } else {
    error = scored->commit();
  }
  if (!error.empty()) {
    std::fprintf(stderr, "gxgrove run: %s could not be written: %s\n", kFile, error.c_str());
    return false;
  }
  written.insert(kFile);
  told_written(choice, shown_dir(choice) + "/" + kFile);
  return true;
}

// The catalogue text with every conversion ("%d", "%.*S", ...) read as
// "..." and "%%" as "%".
std::string without_arguments(std::u16string_view format) {
  std::u16string text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%' || i + 1 >= format.size()) {
      text += format[i];
      continue;
    }
    if (format[i + 1] == u'%') {
      text += u'%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && std::u16string_view(u"-+ #0123456789.*hlLqjzt").find(format[j]) !=
                                    std::u16string_view::npos) {
      ++j;
    }
    text += u"...";
    i = j;  // the conversion letter
  }
  return host::narrow(text);
}

// Arms `point` (for every call from the first, for the name the option
// gives) when the option is set.
void arm_by_option(const char16_t* option, host::FaultPoint& point) {
  char16_t name[256];
  std::int64_t size = sizeof name;
  if (host::services()->option_get(option, 0, OPTION_TYPE_TEXT, name, &size) == GX_OK && size > 0 &&
      size <= static_cast<std::int64_t>(sizeof name)) {
    const std::u16string_view file(name, static_cast<std::size_t>(size) / sizeof(char16_t));
    point.arm(1, host::narrow(file), true);
  }
}

}  // namespace

namespace {
// The message lines (by their place among the engine's messages) that the
// printout passes over: a grid root's reasons for the tables skipped.
std::set<std::size_t> g_passed_over;
}  // namespace

std::string engine_message_text(EngineMethods* methods, bool whatever_status) {
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  const GxStatus status = methods->fetch_messages(methods, &length, &text);
  if ((status != GX_OK && !whatever_status) || text == nullptr || length <= 0) return {};
  return host::narrow(std::u16string_view(text, static_cast<std::size_t>(length)));
}

std::size_t message_line_count(EngineMethods* methods) {
  const std::string all = engine_message_text(methods, false);
  if (all.empty()) return 0;
  const auto lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  return lines + (all.back() != '\n' ? 1 : 0);
}

void pass_over_messages(std::size_t from, std::size_t to) {
  for (std::size_t line = from; line < to; ++line) g_passed_over.insert(line);
}

bool passed_over_message(std::size_t line) { return g_passed_over.contains(line); }

void tell_written(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::printf("written: %s\n", line.c_str());
}

std::string status_text(GxStatus status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", status);
  const std::u16string_view format = host::catalogue_format(status);
  return format.empty() ? std::string(hex) : std::string(hex) + " " + without_arguments(format);
}

std::string failed_status_text(EngineMethods* methods, GxStatus status, const std::string& where) {
  if (status == GX_OUT_OF_MEMORY) host::note_out_of_memory(where);
  return engine_status_text(methods, status);
}

std::string engine_line(EngineMethods* methods, GxStatus status) {
  const std::string format = host::narrow(host::catalogue_format(status));
  const std::string lead = format.substr(0, format.find('%'));
  if (lead.empty()) return {};
  const std::string lines = engine_message_text(methods, true);  // the messages, whatever the last status
  if (lines.empty()) return {};
  // A grid answers every failure with one status; the root's reason for it
  // is the last line it added to the messages (its warnings aside).
  const bool on_grid = status == gx::ST_FAILED_ON_GRID;
  std::string found;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const std::string_view line = std::string_view(lines).substr(start, end - start);
    if (on_grid ? !line.empty() && !line.starts_with("WARNING: ") : line.starts_with(lead)) {
      found = line;
      if (!on_grid) break;
    }
    start = end + 1;
  }
  return found;
}

std::string engine_status_text(EngineMethods* methods, GxStatus status) {
  const std::string line = engine_line(methods, status);
  if (line.empty()) return status_text(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", status);
  return std::string(hex) + " " + line;
}

bool write_results(EngineMethods* methods, std::int32_t model_id,
                   const std::vector<gx::VariableNode>& nodes, const ResultChoice& choice,
                   WrittenFiles& written) {
  if (choice.dir.empty()) return true;
  if (std::string why; !host::make_result_directory(choice.dir, why)) {
    std::fprintf(stderr, "gxgrove run: --out: %s\n", why.c_str());
    return false;
  }
  // Test settings: the writes of the result file of this name fail as on
  // a full disk; forcing the file (or directory) of this name in the folder
  // to the disk fails.
  arm_by_option(u"host.failwrite", host::faults().result_write);
  arm_by_option(u"host.failsync", host::faults().result_sync);
  const bool interval = !nodes.empty() && nodes[0].level_kind == gx::LEVEL_KIND_INTERVAL;
  PhaseTimes& times = phase_times();
  if (choice.tables && !write_tables(methods, model_id, interval, choice, written)) return false;
  times.mark("tables");
  if (choice.code && !write_code(methods, model_id, nodes, choice, written)) return false;
  times.mark("code");
  if (choice.score && !write_scored(methods, model_id, choice, written)) return false;
  times.mark("scored");
  // Every text the run needed is in the catalogue: an id it lacks would
  // have been written as a generic text.
  for (const GxStatus id : host::catalogue_misses()) {
    std::fprintf(stderr, "gxgrove run: the catalogue has no text for 0x%08x\n", id);
  }
  return true;
}

std::set<std::string> result_names() {
  std::set<std::string> names;
  for (std::int32_t id = 0; id < kTableCount; ++id) {
    const std::string stem = host::table_file_stem(id);
    names.insert(in_tables(stem + ".csv"));
    names.insert(in_tables(stem + ".json"));
  }
  for (const CodeFile& kind : kCodeFiles) names.emplace(kind.file);
  names.emplace(kScoredFile);
  return names;
}

namespace {
// The folder a run has taken, for a program that must end at once.
std::atomic<OutputFolder*> g_active{nullptr};
// What the last run that ended left in its folder (OutputFolder::end).
std::string g_last_outcome;
}  // namespace

std::string OutputFolder::last_outcome() { return g_last_outcome; }
void OutputFolder::set_last_outcome(std::string outcome) { g_last_outcome = std::move(outcome); }

OutputFolder::~OutputFolder() {
  OutputFolder* self = this;
  g_active.compare_exchange_strong(self, nullptr);
  abandon(false);
}

void OutputFolder::end(int code) {
  if (folder_.taken()) {
    const std::string& dir = folder_.dir();
    g_last_outcome = folder_.committed() ? "; the results in " + dir + " are complete"
                     : earlier_          ? "; the earlier results in " + dir + " are kept"
                                         : "; nothing was written to " + dir;
  }
  // A run stopped by a signal says so in a line of its own (main.cpp).
  abandon((code != 2 || host::memory_ran_out()) && !host::interrupted());
}

void OutputFolder::abandon(bool say) {
  if (!folder_.taken() || folder_.committed()) return;
  folder_.abandon();
  if (say && earlier_) {
    std::fprintf(stderr, "gxgrove %s: note: %s still holds the earlier run's results, as they were\n", command_,
                 folder_.dir().c_str());
    earlier_ = false;
  }
}

void OutputFolder::abandon_active() {
  if (OutputFolder* folder = g_active.exchange(nullptr); folder != nullptr) folder->abandon(true);
}

std::string result_file_of(const std::string& dir, const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return {};
  std::set<std::string> names = result_names();
  names.insert(host::kManifestFile);
  for (const std::string& name : names) {
    struct stat there {};
    if (::stat((dir + "/" + name).c_str(), &there) == 0 && there.st_dev == file.st_dev &&
        there.st_ino == file.st_ino) {
      return name;
    }
  }
  return {};
}

std::string result_folder_of(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec || !whole.has_filename()) return {};
  const std::set<std::string> names = result_names();
  const std::filesystem::path folder = whole.parent_path();
  // The file by its name in its folder, or in the folder above
  // (tables/00-nodes.csv).
  const std::pair<std::filesystem::path, std::string> places[] = {
      {folder, whole.filename().string()},
      {folder.parent_path(), (folder.filename() / whole.filename()).generic_string()}};
  for (const auto& [at, name] : places) {
    if ((names.contains(name) || name == host::kManifestFile) && host::is_result_folder(at.string(), names)) {
      return at.string();
    }
  }
  return {};
}

void OutputFolder::expect(bool tables, bool code, bool score, const std::string& input) {
  std::set<std::string> names;
  for (const std::string& name : result_names()) {
    const bool table = name.starts_with(std::string(kTablesDir) + "/");
    if (table ? tables : (name == kScoredFile ? score : code)) names.insert(name);
  }
  std::error_code ignored;
  const std::uintmax_t size = score && !input.empty() ? std::filesystem::file_size(input, ignored) : 0;
  folder_.expect(std::move(names), size == static_cast<std::uintmax_t>(-1) ? 0 : size);
}

int OutputFolder::take(const std::string& dir, const std::string& input) {
  if (const std::string name = result_file_of(dir, input); !name.empty()) {
    return refuse(command_, "--out: " + dir + " holds the input file " + input + " as its result file " + name +
                                ", which this run's results replace: give another --out, or read a copy of the file");
  }
  const std::string why = folder_.take(dir);
  if (!why.empty()) return refuse(command_, "--out: " + why);
  earlier_ = folder_.holds_results();
  g_active = this;
  return 0;
}

bool OutputFolder::stage(ResultChoice& choice) {
  std::string error;
  std::string path = folder_.staging(error);
  if (path.empty()) {
    std::fprintf(stderr, "gxgrove %s: %s\n", command_, error.c_str());
    return false;
  }
  choice.dir = std::move(path);
  choice.staging = folder_.staged();
  return true;
}

bool OutputFolder::commit(const WrittenFiles& written) {
  const std::string error = folder_.commit(written);
  if (error.empty()) return true;
  if (folder_.placed()) {
    std::fprintf(stderr, "gxgrove %s: the results are in place in %s but may not be on the disk: %s\n", command_,
                 folder_.dir().c_str(), error.c_str());
  } else if (folder_.committed()) {
    std::fprintf(stderr, "gxgrove %s: the results could not all be put in place: %s; the next run into %s "
                 "completes it\n", command_, error.c_str(), folder_.dir().c_str());
  } else {
    std::fprintf(stderr, "gxgrove %s: the results could not be put in place: %s\n", command_, error.c_str());
  }
  return false;
}

}  // namespace app
