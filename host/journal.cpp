// Journals: every post and print is kept, and optionally echoed to stderr.
#include <cstdio>

#include "host/internal.h"

namespace host {
namespace {

// Turns posts and prints into records and appends them to a vector, which one mutex per journal
// guards together with the echo flag. The post and print callbacks format their text first and
// take the mutex only in keep; the functions that read, clear or switch echo take the same one.
// The two text callbacks write into the caller's buffer and record nothing. Journals are counted
// from creation to close, except the default one.
struct HostJournal : Journal {
  std::mutex mutex;
  std::string name;
  std::vector<JournalRecord> records;
  bool echo = false;
  bool own = true;  // closed through Journal.close
};

// Unchecked downcast: the journal must have come from make_journal.
HostJournal* as_journal(Journal* j) { return static_cast<HostJournal*>(j); }

const char* severity_word(std::int32_t severity) {
  switch (severity) {
    case SEVERITY_INFO:
      return "INFO: ";
    case SEVERITY_NOTE:
      return "NOTE: ";
    case SEVERITY_WARNING:
      return "WARNING: ";
    case SEVERITY_ERROR:
      return "ERROR: ";
    default:
      return "";
  }
}

void keep(HostJournal* j, JournalRecord record) {
  // Held across both the echo and the append, so one journal's lines reach stderr in the order of
  // its records.
  std::lock_guard<std::mutex> lock(j->mutex);
  if (j->echo) {
    // Has to come before the append, which moves the text out of the record. A warning with text
    // "low" prints as "WARNING: low"; an unknown severity prints without a prefix.
    std::fprintf(stderr, "%s%s\n", severity_word(record.severity), narrow(record.text).c_str());
  }
  j->records.push_back(std::move(record));
}

GxStatus journal_post_status(Journal* self, std::int32_t severity, GxStatus status,
                             va_list args) {
  return guard_memory(GX_OUT_OF_MEMORY, [&]() -> GxStatus {
    std::u16string text = catalogue_text(status, args);
    std::vector<PostArgument> arguments;
    // A status whose catalogue format is empty is still recorded, with an empty argument list.
    if (const std::u16string format(catalogue_format(status)); !format.empty()) {
      arguments = format_arguments(format.c_str(), static_cast<std::int64_t>(format.size()), args);
    }
    keep(as_journal(self),
         {JournalRecord::Kind::Post, severity, status, std::move(text), std::move(arguments)});
    return GX_OK;
  });
}

GxStatus journal_print(Journal* self, std::int32_t severity, const char16_t* format,
                       std::int64_t format_length, va_list args) {
  return guard_memory(GX_OUT_OF_MEMORY, [&]() -> GxStatus {
    // A print carries status 0 and no arguments; only its finished text is kept.
    keep(as_journal(self),
         {JournalRecord::Kind::Print, severity, 0, format_wide(format, format_length, args), {}});
    return GX_OK;
  });
}

GxStatus journal_format_text(Journal*, const char16_t* format, std::int64_t format_length,
                             char16_t* buffer, std::int64_t capacity, std::int64_t* out_length,
                             va_list args) {
  return write_text(format_wide(format, format_length, args), buffer, capacity, out_length);
}

GxStatus journal_message_text(Journal*, GxStatus id, char16_t* buffer, std::int64_t capacity,
                              std::int64_t* out_length, va_list args) {
  return write_catalogue_text(id, buffer, capacity, out_length, args);
}

void journal_close(Journal* self) {
  // Must not be given the default journal: default_journal() would go on returning the deleted
  // object, and the count would drop for a journal it never included.
  delete as_journal(self);
  --detail::counters().journals;
}

HostJournal* make_journal(std::string_view name, bool echo) {
  auto* j = new HostJournal;
  j->post_status = journal_post_status;
  j->print = journal_print;
  j->format_text = journal_format_text;
  j->message_text = journal_message_text;
  j->close = journal_close;
  j->name = std::string(name);
  j->echo = echo;
  ++detail::counters().journals;
  return j;
}

}  // namespace

Journal* create_recording_journal(std::string_view name, bool echo) {
  return make_journal(name, echo);
}

std::vector<JournalRecord> journal_records(Journal* journal) {
  HostJournal* j = as_journal(journal);
  std::lock_guard<std::mutex> lock(j->mutex);
  // Returns a copy made while the lock is held, so the caller can read it while other threads go
  // on posting.
  return j->records;
}

void clear_journal(Journal* journal) {
  HostJournal* j = as_journal(journal);
  std::lock_guard<std::mutex> lock(j->mutex);
  j->records.clear();
}

void set_journal_echo(Journal* journal, bool echo) {
  HostJournal* j = as_journal(journal);
  std::lock_guard<std::mutex> lock(j->mutex);
  // Set under the mutex because keep reads it there; records already kept are not echoed
  // afterwards.
  j->echo = echo;
}

namespace detail {

Journal* create_journal(const JournalAttributes*, const char* name) {
  // A null name is replaced by an empty one here and below, since a string view cannot be built
  // from a null pointer.
  if (faults().journal_create.should_fail(name == nullptr ? "" : name)) {
    return nullptr;
  }
  return make_journal(name == nullptr ? "" : name, false);
}

Journal* default_journal() {
  // Lives as long as the process.
  static Journal* journal = [] {
    HostJournal* j = make_journal("default", false);
    // Cancels the increment in make_journal, for a net change of zero. The static initializer runs
    // once even when several threads arrive together.
    --counters().journals;  // not counted among the objects callers release
    return j;
  }();
  return journal;
}

}  // namespace detail
}  // namespace host
