// vqfelip: the name server. A run forms, for every level it is asked about,
// a base name (two placeholder units, then the target's name and the level's
// text made into an identifier, at most 32 units) and a label part ("name"
// for an interval target, "name=level" for a class level). The prefix of an
// output kind is later written over the placeholder units. Group mode gives
// the group's base name: four placeholder units and the input's name. Every
// unit of a base name that is not a letter, a digit or "_" becomes "_", and
// a base name the job has handed out before (case aside) gets a number on
// its end, so the names of one job are distinct identifiers.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/internal.h"
#include "platform/naming.h"

namespace host {
namespace {

constexpr std::size_t kBaseNameUnits = 32;

std::mutex g_naming_mutex;
NamingMode g_naming_mode = NamingMode::Normal;
std::vector<NamingRun> g_runs;
std::atomic<std::int64_t> g_live_jobs{0};

bool identifier_unit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

std::u16string identifier(std::u16string_view placeholder, std::u16string_view text) {
  std::u16string out(placeholder);
  for (char16_t c : text) {
    if (out.size() >= kBaseNameUnits) break;
    out.push_back(identifier_unit(c) ? c : u'_');
  }
  return out;
}

// The program that reads the names does not tell upper from lower case.
std::u16string folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// The base names handed out by one job, distinct case aside.
class BaseNames {
 public:
  // A base name none handed out before has: a number goes on the end (the
  // name cut to make room) until it is new.
  std::u16string unique(const std::u16string& name) {
    std::u16string candidate = name;
    for (int n = 2; names_.count(folded(candidate)) != 0; ++n) {
      const std::u16string number = u"_" + widen(std::to_string(n));
      candidate = name.substr(0, kBaseNameUnits - number.size()) + number;
    }
    names_.insert(folded(candidate));
    return candidate;
  }

 private:
  std::set<std::u16string> names_;  // folded
};

// The base name of a target's level: "P_", then the target's name and the
// level's text made into an identifier.
std::u16string level_base_name(std::u16string_view target, std::u16string_view level) {
  std::u16string text(target);
  text += level;
  return identifier(u"P_", text);
}

struct HostJob : NamingJob {
  NamingParameters block{};
  // The texts handed out by the runs; each lives as long as the job.
  std::vector<std::unique_ptr<NamingText>> records;
  std::vector<std::unique_ptr<std::u16string>> texts;
  BaseNames names;

  const NamingText* hand_out(std::u16string text) {
    texts.push_back(std::make_unique<std::u16string>(std::move(text)));
    auto record = std::make_unique<NamingText>();
    record->text = texts.back()->data();
    record->length = static_cast<std::int32_t>(texts.back()->size());
    records.push_back(std::move(record));
    return records.back().get();
  }

  const NamingText* unique_name(const std::u16string& name) { return hand_out(names.unique(name)); }
};

std::u16string_view text_of(const NamingText* record) {
  if (record == nullptr || record->text == nullptr || record->length <= 0) return {};
  return {record->text, static_cast<std::size_t>(record->length)};
}

// Level text k of the block: its W units without trailing blanks and zeros.
std::u16string_view level_text(const NamingParameters& p, std::int32_t k) {
  if (p.level_texts == nullptr || p.level_width <= 0) return {};
  std::u16string_view t(p.level_texts + static_cast<std::size_t>(k) * p.level_width,
                        static_cast<std::size_t>(p.level_width));
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\0')) t.remove_suffix(1);
  return t;
}

GxStatus run_job(NamingJob* self, std::int64_t) {
  auto* job = static_cast<HostJob*>(self);
  const NamingParameters& p = job->block;
  const std::u16string_view base = text_of(p.base);
  NamingRun seen;
  seen.base = std::u16string(base);
  seen.level_count = p.level_count;
  seen.level_width = p.level_width;
  seen.had_level_texts = p.level_texts != nullptr;
  bool fill = true;
  {
    std::lock_guard<std::mutex> lock(g_naming_mutex);
    fill = g_naming_mode != NamingMode::EmptySlots;
  }
  // An interval target (no level texts) counts as one level.
  const std::int32_t levels = p.level_texts != nullptr ? std::max(p.level_count, 0) : 1;
  const bool wants_names = p.base_names != nullptr || p.single != nullptr;
  for (std::int32_t k = 0; fill && k < levels; ++k) {
    std::u16string part(base);
    std::u16string_view level;
    if (p.level_texts != nullptr) {
      level = level_text(p, k);
      part += u"=";
      part += level;
    }
    if (wants_names) {
      const NamingText* name = job->unique_name(level_base_name(base, level));
      if (p.base_names != nullptr) p.base_names[k] = name;
      if (k == 0 && p.single != nullptr) *p.single = name;
    }
    if (p.level_parts != nullptr) p.level_parts[k] = job->hand_out(part);
  }
  if (fill && p.group_base_name != nullptr) {
    *p.group_base_name = job->unique_name(identifier(u"GRP_", base));
  }
  std::lock_guard<std::mutex> lock(g_naming_mutex);
  g_runs.push_back(std::move(seen));
  return GX_OK;
}

void destroy_job(NamingJob** job_ref) {
  if (job_ref == nullptr || *job_ref == nullptr) return;
  delete static_cast<HostJob*>(*job_ref);
  *job_ref = nullptr;
  --g_live_jobs;
}

constexpr NamingJobOps kJobOps = {destroy_job, nullptr, nullptr, run_job};

NamingJob* open_naming(NameService*, const NamingRequest* request) {
  {
    std::lock_guard<std::mutex> lock(g_naming_mutex);
    if (g_naming_mode == NamingMode::NoJob || request == nullptr) return nullptr;
  }
  auto* job = new HostJob;
  job->reserved0 = nullptr;
  job->parameters = &job->block;
  job->ops = &kJobOps;
  ++g_live_jobs;
  return job;
}

void release_naming(void* self) {
  delete static_cast<NameService*>(self);
  --detail::counters().components;
}

}  // namespace

namespace detail {
void* make_name_service(Journal*) {
  auto* service = new NameService{};
  service->header = {nullptr, nullptr, release_naming};
  std::lock_guard<std::mutex> lock(g_naming_mutex);
  service->open_naming = g_naming_mode == NamingMode::NoOpen ? nullptr : open_naming;
  return service;
}
}  // namespace detail

void set_naming_mode(NamingMode mode) {
  std::lock_guard<std::mutex> lock(g_naming_mutex);
  g_naming_mode = mode;
}

std::vector<NamingRun> naming_runs() {
  std::lock_guard<std::mutex> lock(g_naming_mutex);
  return g_runs;
}

void clear_naming_runs() {
  std::lock_guard<std::mutex> lock(g_naming_mutex);
  g_runs.clear();
}

std::int64_t live_naming_jobs() { return g_live_jobs.load(); }

std::vector<std::u16string> prediction_names(std::u16string_view target,
                                             std::span<const std::u16string> levels, bool interval) {
  BaseNames names;
  std::vector<std::u16string> out;
  if (interval) {
    out.push_back(names.unique(level_base_name(target, {})));
    return out;
  }
  for (const std::u16string& level : levels) {
    std::u16string_view text(level);
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    out.push_back(names.unique(level_base_name(target, text)));
  }
  return out;
}

}  // namespace host
