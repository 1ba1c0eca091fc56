// A local engine instance over a loaded data set: creation, its failures and
// teardown, get-info, the message buffer and what the data source delivers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/dictionary.h"
#include "data/model.h"
#include "data/status_ids.h"
#include "frame/messages.h"
#include "frame/worker_pool.h"
#include "engine/grid_commands.h"
#include "engine/instance.h"
#include "engine/model_list.h"
#include "engine/status_ids.h"
#include "frame/phase_log.h"
#include "frame/status_ids.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/status_ids.h"
#include "frame/util/text_buffer.h"
#include "frame/worker_pool.h"
#include "grow/node_reduce.h"
#include "host/csv.h"
#include "host/data_service.h"
#include "host/family.h"
#include "host/host.h"
#include "platform/variable_node.h"
#include "prune/cross_validate.h"
#include "prune/status_ids.h"

// C linkage lets the test reach the entry point by its plain name, declared here by hand.
extern "C" EngineInterface* vqgx3(KernelServices*, Journal*);

namespace {

using gx::VariableNode;

// The blank cells matter: one row lacks a colour, one a weight and one a size. Colour therefore
// gets a missing level besides its three texts, and weight has four values left for its
// statistics.
constexpr const char* kData =
    "colour,size,weight\n"
    "red,1,2.5\n"
    "blue,2,\n"
    ",3,4\n"
    "red,2,1\n"
    "green,,7.25\n";

// The host's list nodes: templates of the dictionary's node layout chained
// through `next`.
struct HostList {
  // The names are held here because the nodes only point at their characters.
  std::vector<std::u16string> names;
  std::vector<VariableNode> nodes;

  // Only stores the entry. Its name and next pointers stay null until link() runs, since a later
  // push_back may move the elements of both vectors.
  void add(std::u16string name, std::uint32_t level_kind, std::uint32_t role = 0) {
    names.push_back(std::move(name));
    VariableNode node{};
    node.level_kind = level_kind;
    node.type = role;
    node.index = -1;
    nodes.push_back(node);
  }
  // Sets every pointer afresh on each call, because a grown vector leaves the old ones dangling.
  // Call it after the last add, and keep the list alive and unchanged while the parameters point
  // at its nodes. An empty list gives null.
  VariableNode* link() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : nodes.data();
  }
};

// The default initialiser reads the host's counters, so merely constructing a Live takes a
// snapshot of that moment.
struct Live {
  host::LiveCounts counts = host::live_counts();
  bool operator==(const Live& o) const {
    return counts.pools == o.counts.pools && counts.blocks == o.counts.blocks &&
           counts.events == o.counts.events && counts.locks == o.counts.locks &&
           counts.threads == o.counts.threads && counts.journals == o.counts.journals &&
           counts.components == o.counts.components;
  }
};

std::string describe(const host::LiveCounts& c) {
  return "pools " + std::to_string(c.pools) + " blocks " + std::to_string(c.blocks) +
         " events " + std::to_string(c.events) + " threads " + std::to_string(c.threads) +
         " journals " + std::to_string(c.journals) + " components " +
         std::to_string(c.components);
}

// Every test gets a parsed table set as the host's data set, a recording journal, an engine
// interface and parameters whose first list names all three columns. Tests change params_ or the
// lists, call create() and then read the instance or the journal. An instance that was created
// must be destroyed by the test itself, before TearDown takes the interface away.
class InstanceTest : public ::testing::Test {
 public:
  void SetUp() override {
    host::reset_faults();
    gx::set_kernel(host::services());
    auto table = std::make_shared<host::CsvTable>();
    host::CsvError error;
    ASSERT_TRUE(host::parse_csv(kData, "t.csv", *table, error)) << error.message;
    host::set_data_set(table);
    journal_ = host::create_recording_journal("instance test");
    // The interface gets no journal of its own here; the recording journal is handed over at each
    // create() call instead.
    engine_ = vqgx3(host::services(), nullptr);
    ASSERT_NE(engine_, nullptr);
    // The lists and parameters are reset by hand because FailuresReturnNullReportAndLeakNothing
    // runs SetUp again on the same fixture object, where the changes of the case before would
    // otherwise remain.
    first_ = HostList{};
    for (HostList& l : others_) {
      l = HostList{};
    }
    params_ = InstanceParams{};
    first_.add(u"colour", 1);
    first_.add(u"size", 1);
    first_.add(u"weight", 0);
    params_.grid_rank = -1;
    // With -1 creation goes on without a frequency variable, while an index that matches nothing,
    // such as 99, makes it fail.
    params_.frequency_index = -1;
    params_.requested_workers = 2;
    params_.variable_lists[0] = first_.link();
    // Taken last, so that the journal, the interface and the table are already in the counts and
    // only what a test adds shows as a difference.
    baseline_ = Live{};
  }
  void TearDown() override {
    engine_->destroy_engine_interface(engine_);
    journal_->close(journal_);
    host::set_data_set(nullptr);
    host::reset_faults();
    // One failure case switches this service off for the whole host. Left off, it would make later
    // creations fail too.
    host::set_nls_enabled(true);
  }
  EngineMethods* create(Journal* journal) {
    return gx::create_engine_instance(engine_, &params_, journal);
  }
  // Compares the present counts with those at the end of SetUp. Call it only when no instance is
  // alive, since a live one holds pools and threads of its own.
  void expect_no_leak() {
    const Live now;
    EXPECT_TRUE(now == baseline_) << "now: " << describe(now.counts)
                                  << "\nbefore: " << describe(baseline_.counts);
  }
  std::vector<host::JournalRecord> records() { return host::journal_records(journal_); }

  // Adds a variable to list `list` (0 to 4) and links the list into the
  // parameters.
  void add_to_list(int list, std::u16string name, std::uint32_t level_kind,
                   std::uint32_t role = 0) {
    HostList& l = list == 0 ? first_ : others_[list - 1];
    l.add(std::move(name), level_kind, role);
    // Linked again after every add, because the new entry may have moved the nodes that the
    // parameters pointed at.
    params_.variable_lists[list] = l.link();
  }

  Journal* journal_ = nullptr;
  EngineInterface* engine_ = nullptr;
  HostList first_;
  HostList others_[4];  // the second to fifth lists
  InstanceParams params_{};
  Live baseline_;
};

TEST_F(InstanceTest, CreatesALocalInstanceAndReleasesEverything) {
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr) << (records().empty() ? "" : host::narrow(records()[0].text));
  EngineInstance* instance = methods->instance;
  EXPECT_EQ(instance->mode, MODE_LOCAL);
  EXPECT_EQ(instance->worker_count, 2);
  EXPECT_EQ(methods->interface_, engine_);
  EXPECT_EQ(instance->variable_count, 3);
  ASSERT_NE(instance->data_source, nullptr);
  EXPECT_EQ(instance->phase_count, 2);  // creation's start, then the idle phase
  EXPECT_EQ(instance->phase_log[1].phase_id, gx_status_wide(gx::PHASE_IDLE));

  // Every variable has its flags and its level record.
  int seen = 0;
  for (VariableNode* v = instance->dictionary->head; v != nullptr; v = v->next, ++seen) {
    // Both bits, 0x100 and 0x200, must be set; a test for non-zero would pass with one of them.
    EXPECT_EQ(v->flags & 0x300u, 0x300u);
    // SetUp leaves first_list_code at 0, and 1073 is the list code that goes with it.
    EXPECT_EQ(v->list_code, 1073u);
    ASSERT_NE(v->level_record, nullptr);
  }
  EXPECT_EQ(seen, 3);
  // The checks below count on the dictionary keeping the order of the first list: colour at the
  // head, then size, then weight.
  const VariableNode* colour = instance->dictionary->head;
  const auto* levels = static_cast<const gx::LevelRecord*>(colour->level_record);
  ASSERT_EQ(levels->level_count, 4);  // missing, blue, green, red
  // Level texts are filled with blanks to a common width, here five characters as in "green", so
  // "blue" carries one blank. The length is given because the text need not end in a null.
  EXPECT_EQ(std::string(levels->levels[1].text, 5), "blue ");
  const VariableNode* weight = colour->next->next;
  const auto* stats = static_cast<const gx::IntervalLevelRecord*>(weight->level_record);
  // Smallest value, largest value and mean, with the missing weight left out: 14.75 / 4 = 3.6875.
  // These numbers are exact in binary, so comparing with == is sound.
  EXPECT_EQ(stats->stats[0], 1.0);
  EXPECT_EQ(stats->stats[1], 7.25);
  EXPECT_EQ(stats->stats[2], (2.5 + 4 + 1 + 7.25) / 4);

  // The handle goes in by address and comes back null. The second call has to name the function
  // directly, because there is no method table left to call through, and it must accept the null
  // handle.
  EXPECT_EQ(methods->destroy_engine_instance(&methods), GX_OK);
  EXPECT_EQ(methods, nullptr);
  EXPECT_EQ(gx::destroy_engine_instance(&methods), GX_OK);  // a cleared handle
  EXPECT_TRUE(records().empty());
  expect_no_leak();
}

// Each case spoils one or two things in an otherwise good set-up. Creation must then return null
// and post the cause as its first record and the general creation failure as its last.
TEST_F(InstanceTest, FailuresReturnNullReportAndLeakNothing) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so each one gets the fixture
    // as its argument.
    void (*arrange)(InstanceTest&);
    GxStatus status;
    const char16_t* message = nullptr;  // the message buffer's text, when checked
  };
  const Case cases[] = {
      {"missing first-list variable",
       [](InstanceTest& t) { t.first_.names[1] = u"shoe"; t.params_.variable_lists[0] = t.first_.link(); },
       gx::ST_FIRST_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"no national-language service", [](InstanceTest&) { host::set_nls_enabled(false); },
       gx::ST_NO_LOCALE_SERVICES},
      {"empty lists", [](InstanceTest& t) { t.params_.variable_lists[0] = nullptr; }, gx::ST_NO_VARIABLES},
      {"no family component", [](InstanceTest&) { host::set_component_missing("vqgxs", true); },
       gx::ST_NO_VARIABLES},
      {"no timing component", [](InstanceTest&) { host::set_component_missing("vqmuda", true); },
       GX_COMPONENT_MISSING},
      {"peer check refuses",
       [](InstanceTest& t) {
         t.engine_->peer_check = [](const PeerVersion*, const PeerVersion*, std::int32_t,
                                    std::int32_t local) { return local; };
       },
       gx::ST_PEER_REFUSED},
      {"unknown frequency index", [](InstanceTest& t) { t.params_.frequency_index = 99; },
       gx::ST_NO_FREQUENCY},
      {"missing second-list variable", [](InstanceTest& t) { t.add_to_list(1, u"shoe", 1); },
       gx::ST_SECOND_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"missing third-list variable", [](InstanceTest& t) { t.add_to_list(2, u"shoe", 1); },
       gx::ST_THIRD_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"missing fourth-list variable", [](InstanceTest& t) { t.add_to_list(3, u"shoe", 1); },
       gx::ST_FOURTH_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"missing fifth-list variable", [](InstanceTest& t) { t.add_to_list(4, u"shoe", 1); },
       gx::ST_FIFTH_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      // The lists resolve in the order first, second, third, fifth, the
      // frequency variable, fourth: the earlier one's failure is reported.
      {"fourth and fifth missing",
       [](InstanceTest& t) {
         t.add_to_list(3, u"hat", 1);
         t.add_to_list(4, u"shoe", 1);
       },
       gx::ST_FIFTH_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"fourth and frequency missing",
       [](InstanceTest& t) {
         t.add_to_list(3, u"hat", 1);
         // The frequency variable is resolved before the fourth list, so "hat" is never reported.
         // The message text is left unchecked here.
         t.params_.frequency_index = 99;
       },
       gx::ST_NO_FREQUENCY, nullptr},
      {"second and third missing",
       [](InstanceTest& t) {
         // The third list is filled before the second on purpose: the failure reported must follow
         // the order of resolving, not the order in which the test added the entries.
         t.add_to_list(2, u"hat", 1);
         t.add_to_list(1, u"shoe", 1);
       },
       gx::ST_SECOND_LIST_VARIABLE_MISSING, u"Unable to find variable shoe "},
      {"unknown numbered variable",
       [](InstanceTest& t) {
         // Static because the parameters keep only a pointer, and creation reads the numbers after
         // this lambda has returned. Number 1 is a real column and 42 is not, so one bad number is
         // enough to fail.
         static const std::int32_t ids[] = {1, 42};
         t.params_.numbered_count = 2;
         t.params_.numbered_ids = ids;
       },
       gx::ST_NO_NUMBERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    EXPECT_EQ(create(journal_), nullptr);
    const auto r = records();
    // Two records are the least possible, the cause and the closing creation failure, and the
    // checks on front() and back() rely on that.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.front().status, c.status);
    EXPECT_EQ(r.back().status, GX_CREATE_FAILED);
    for (const auto& record : r) {
      EXPECT_EQ(record.severity, SEVERITY_ERROR);
    }
    if (c.message != nullptr) {
      // The message names the variable of the list that failed.
      ASSERT_EQ(r.size(), 3u);
      // With a message there are exactly three records, and the printed text stands between the
      // cause and the closing failure, at index 1.
      EXPECT_EQ(r[1].kind, host::JournalRecord::Kind::Print);
      EXPECT_EQ(r[1].text, c.message);
    }
    expect_no_leak();
    // A fresh host, engine and baseline for the next case. The order matters: TearDown frees the
    // present objects before SetUp overwrites their pointers, and the last SetUp leaves a valid
    // set for the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(InstanceTest, WithoutAJournalNothingIsPosted) {
  first_.names[0] = u"nothing";
  params_.variable_lists[0] = first_.link();
  // Cleared first, so that a record found afterwards can only come from this creation. It shows
  // that a null journal does not make creation fall back on the host's default one.
  host::clear_journal(host::services()->default_journal);
  EXPECT_EQ(create(nullptr), nullptr);
  EXPECT_TRUE(host::journal_records(host::services()->default_journal).empty());
  EXPECT_TRUE(records().empty());
  expect_no_leak();
}

// Every allocation, event and thread that creation makes, made to fail in
// turn: each gives null, leaks nothing and ends with 0x843fe80a.
TEST_F(InstanceTest, EveryFailingHostObjectFailsCleanly) {
  struct Kind {
    const char* what;
    host::FaultPoint* point;
  };
  const Kind kinds[] = {{"allocation", &host::faults().alloc},
                        {"event", &host::faults().event_create},
                        {"thread", &host::faults().thread_create},
                        {"pool", &host::faults().pool_create}};
  for (const Kind& kind : kinds) {
    int failures = 0;
    // arm(n) makes the n-th call of this kind fail. If creation makes k such calls, n = 1 to k
    // fail one after the other and n = k + 1 succeeds, which ends the loop. The upper bound only
    // keeps a creation that never succeeds from looping on.
    for (std::int64_t n = 1; n < 100000; ++n) {
      host::clear_journal(journal_);
      kind.point->arm(n);
      EngineMethods* methods = create(journal_);
      // Disarmed at once, so that a fault that has not fired yet cannot hit the destruction or the
      // journal reads below.
      kind.point->disarm();
      if (methods != nullptr) {
        methods->destroy_engine_instance(&methods);
        expect_no_leak();
        break;
      }
      ++failures;
      const auto r = records();
      ASSERT_FALSE(r.empty()) << kind.what << " " << n;
      EXPECT_EQ(r.back().status, GX_CREATE_FAILED) << kind.what << " " << n;
      expect_no_leak();
      // Stops at the first bad n. A leak would stay in the counts and make every later round fail
      // as well, hiding where it began.
      if (::testing::Test::HasFailure()) {
        FAIL() << "first failure at " << kind.what << " " << n;
      }
    }
    // At least one failure must have been seen; otherwise a fault point that creation never
    // reaches would pass unnoticed.
    EXPECT_GT(failures, 0) << kind.what;
  }
}

TEST_F(InstanceTest, WorkerCountRule) {
  std::int64_t cpus = 0, size = 8;
  // The processor count comes from the host's option, so the expected values hold on any machine.
  ASSERT_EQ(host::services()->option_get(u"host.cpucount", 0, OPTION_TYPE_INT64, &cpus, &size),
            GX_OK);
  const auto p = static_cast<std::int32_t>(cpus);
  struct Case {
    std::int32_t requested;
    std::int32_t expected;
  };
  // A count above the processors is kept as asked (up to the largest one).
  for (const Case& c : {Case{0, p}, Case{2 * p, 2 * p}, Case{2 * p + 1, 2 * p + 1}, Case{-3, p},
                        Case{gx::kMaxRequestedWorkers + 1, p}}) {
    // With 4 processors, requests of 0, -3 and one above the largest allowed all give 4 workers,
    // while 8 and 9 are kept as asked.
    params_.requested_workers = c.requested;
    EngineMethods* methods = create(journal_);
    ASSERT_NE(methods, nullptr);
    EXPECT_EQ(methods->instance->worker_count, c.expected) << c.requested;
    methods->destroy_engine_instance(&methods);
  }
  // Without the option the processor count is unknown, and a request of 0 must then give a single
  // worker.
  host::option_remove("host.cpucount");
  params_.requested_workers = 0;
  EngineMethods* methods = create(journal_);
  // Done before the assertion, which leaves the test when it fails and would otherwise leave the
  // option missing for later tests.
  host::options_clear();
  ASSERT_NE(methods, nullptr);
  EXPECT_EQ(methods->instance->worker_count, 1);
  methods->destroy_engine_instance(&methods);
  expect_no_leak();
}

TEST_F(InstanceTest, GetInfoOverBufferAndLength) {
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  struct Case {
    std::int32_t id;
    bool buffer;
    std::int64_t length;  // -1: no length
    GxStatus status;
    std::int64_t length_after;
    std::int32_t copied;  // the buffer's value after, 77 when untouched
  };
  // Id 0 has a value of 4 bytes. A length without a buffer asks for the size; a length below 4 is
  // refused, yet still set to 4, and the buffer stays untouched. With no length at all the value
  // is copied unchecked. Id 5 succeeds with length 0 and copies nothing.
  const Case cases[] = {
      {0, false, -1, GX_OK, -1, 77},          {0, true, -1, GX_OK, -1, 2},
      {0, false, 100, GX_OK, 4, 77},          {0, true, 0, GX_BUFFER_TOO_SMALL, 4, 77},
      {0, true, 2, GX_BUFFER_TOO_SMALL, 4, 77}, {0, true, 4, GX_OK, 4, 2},
      {0, true, 8, GX_OK, 4, 2},              {5, true, 8, GX_OK, 0, 77},
      {5, false, 8, GX_OK, 0, 77},
  };
  for (const Case& c : cases) {
    // 77 differs from the value that gets copied, so an untouched buffer can be told from a
    // written one.
    std::int32_t value = 77;
    std::int64_t length = c.length;
    const GxStatus s = methods->get_instance_info(methods, c.id, c.buffer ? &value : nullptr,
                                                  c.length < 0 ? nullptr : &length);
    EXPECT_EQ(s, c.status) << c.id << " " << c.buffer << " " << c.length;
    if (c.length >= 0) {
      EXPECT_EQ(length, c.length_after);
    }
    EXPECT_EQ(value, c.copied);
  }
  methods->destroy_engine_instance(&methods);
}

TEST_F(InstanceTest, MessageBufferKeepsWhatFitsAndFetchReportsIt) {
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  EngineInstance* instance = methods->instance;
  std::u16string filler(4090, u'x');
  std::u16string piece(20, u'y');
  std::uint8_t flag = 0;
  gx::append_text(filler.data(), 4090, instance->message_text, &instance->message_length,
                  instance->message_capacity, &flag);
  // 4090 characters are in and 4096 fit, so this append of 20 keeps its first six and reports a
  // full buffer. The next one finds no room and must leave the length at 4096.
  EXPECT_EQ(gx::append_text(piece.data(), 20, instance->message_text, &instance->message_length,
                            instance->message_capacity, &flag),
            gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(instance->message_length, 4096);
  gx::append_text(piece.data(), 20, instance->message_text, &instance->message_length,
                  instance->message_capacity, &flag);
  EXPECT_EQ(instance->message_length, 4096);
  // Set by hand because fetch returns the instance's last status as its own result, not the
  // outcome of the fetch.
  instance->last_status = gx::ST_MODEL_NOT_FOUND;
  std::int32_t length = 0;
  const char16_t* text = nullptr;
  FetchMessagesOp fetch = methods->fetch_messages;
  EXPECT_EQ(fetch(methods, &length, &text), gx::ST_MODEL_NOT_FOUND);
  EXPECT_EQ(length, 4096);
  // The last eight characters are the final two of the filler and the six that still fitted.
  EXPECT_EQ(std::u16string(text + 4088, 8), u"xxyyyyyy");
  methods->destroy_engine_instance(&methods);
}

// The list code of the first list's entries follows
// InstanceParams.first_list_code; entries of the other lists keep their own.
// A text given to a message (a name, a level, a text a user typed) that
// holds a control character is written as the outline writes it, so that
// the message stays one line: the line breaks, a tab, other C0 and C1
// controls, DEL and the line separator; the rest of the text as it is.
TEST_F(InstanceTest, AStatusMessageIsOneLineWhateverItsArgumentHolds) {
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  EngineInstance* instance = methods->instance;
  const std::u16string name = u"a\nb\r\tc\x07\x85\x7f\u2028\u00e9d";
  ASSERT_TRUE(gx::append_status_message(instance, gx::ST_CODE_LEVEL_CONTROL, static_cast<int>(name.size()), name.data()));
  const std::u16string told(instance->message_text, static_cast<std::size_t>(instance->message_length));
  // Every control becomes visible text, such as a backslash and an n for the line feed. The one
  // real line break left is the message's own, at its end.
  EXPECT_EQ(told,
            u"A level of the variable a\\nb\\r\\tc\\x07\\x85\\x7F\\u2028\u00e9d holds a control character and cannot "
            u"be written in scoring code.\n");
  methods->destroy_engine_instance(&methods);
}

TEST_F(InstanceTest, FirstListCodeMarksOnlyTheFirstListsEntries) {
  // This frees the nodes that variable_lists[0] still points at, so the list must be filled again
  // through add_to_list before create() is called.
  first_ = HostList{};
  add_to_list(0, u"colour", 1);
  add_to_list(0, u"size", 1);
  add_to_list(1, u"weight", 0);
  struct Case {
    std::int32_t code;
    std::uint32_t list_code;
  };
  // Codes 1, 3 and 4 have list codes of their own; the others tried, negative and too large ones
  // included, fall back to 1073.
  for (const Case c : {Case{1, 73}, Case{3, 77}, Case{4, 1077}, Case{0, 1073}, Case{2, 1073},
                       Case{5, 1073}, Case{-1, 1073}}) {
    SCOPED_TRACE(c.code);
    params_.first_list_code = c.code;
    EngineMethods* methods = create(journal_);
    ASSERT_NE(methods, nullptr);
    const VariableNode* colour = methods->instance->dictionary->head;
    ASSERT_NE(colour, nullptr);
    const VariableNode* size = colour->next;
    ASSERT_NE(size, nullptr);
    const VariableNode* weight = size->next;
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(colour->list_code, c.list_code);
    EXPECT_EQ(size->list_code, c.list_code);
    // The second list's template was zeroed by add(), so 0 here means that the first list's code
    // did not spread to it.
    EXPECT_EQ(weight->list_code, 0u);
    methods->destroy_engine_instance(&methods);
  }
  expect_no_leak();
}

// A numbered class variable that no list holds enters the dictionary as a
// result column (role 10); an interval one, or one a list holds, keeps its
// role.
TEST_F(InstanceTest, NumberedClassVariableNewToTheDictionaryBecomesAResultColumn) {
  first_ = HostList{};
  add_to_list(0, u"weight", 0);
  static const std::int32_t kNumbers[] = {0, 1, 2};  // colour (class), size, weight
  params_.numbered_count = 3;
  params_.numbered_ids = kNumbers;
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  EngineInstance* instance = methods->instance;
  ASSERT_EQ(instance->numbered_variable_count, 3);
  VariableNode* const* numbered = instance->numbered_variables;
  ASSERT_NE(numbered[0], nullptr);
  EXPECT_EQ(numbered[0]->index, 0);
  EXPECT_EQ(numbered[0]->type, gx::ROLE_RESULT_COLUMN);
  ASSERT_NE(numbered[1], nullptr);
  EXPECT_EQ(numbered[1]->index, 1);
  // Size holds numbers and is in no list, which makes it the interval case; weight, below, is the
  // one that the first list already holds.
  EXPECT_EQ(numbered[1]->type, 0u);
  ASSERT_NE(numbered[2], nullptr);
  EXPECT_EQ(numbered[2]->index, 2);
  EXPECT_EQ(numbered[2]->type, 0u);
  methods->destroy_engine_instance(&methods);

  // The class variable in the first list already: it keeps its role.
  add_to_list(0, u"colour", 1);
  // Only the first number, 0 for colour, is read now; numbered_ids still points at all three.
  params_.numbered_count = 1;
  methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  ASSERT_NE(methods->instance->numbered_variables[0], nullptr);
  EXPECT_EQ(methods->instance->numbered_variables[0]->index, 0);
  EXPECT_EQ(methods->instance->numbered_variables[0]->type, 0u);
  methods->destroy_engine_instance(&methods);
  expect_no_leak();
}

// Sums over the grid that a created instance makes: the recording grid
// notes the size of every piece.
struct PieceRecorder {
  // Static, because the grid calls a plain function pointer that has no place for an object. The
  // sizes add up over calls, so each case must clear them first.
  static inline std::vector<std::int32_t> pieces;
  static inline int marker = 0;
  // Notes the count, moves no data and returns 0, which the caller takes as success.
  static std::int32_t reduce(const void*, void*, std::int32_t count, GridHandle, GridHandle,
                             std::int32_t, GridHandle) {
    pieces.push_back(count);
    return 0;
  }
};

// InstanceParams.reduce_factor reaches the instance: pieces of a whole-table
// sum hold at most the factor times 8192 values, a factor below 1 counting
// as 2.
TEST_F(InstanceTest, ReduceFactorSetsTheGridPieces) {
  constexpr std::int64_t kTable = 60000;
  struct Case {
    std::int32_t factor;
    std::int32_t chunk;
    std::vector<std::int32_t> pieces;
  };
  // Factor 3 allows 3 * 8192 = 24576 values a piece: two full ones make 49152 and leave 10848 of
  // the 60000. Factor 1 gives seven full pieces and 2656 left over. Factor 8 would allow 65536, so
  // a single piece holds the whole table.
  const Case cases[] = {
      {3, 3, {24576, 24576, 10848}},
      {1, 1, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 2656}},
      {0, 2, {16384, 16384, 16384, 10848}},
      {-5, 2, {16384, 16384, 16384, 10848}},
      {8, 8, {60000}},
  };
  std::vector<double> table(kTable, 1.0);
  double* tables[1] = {table.data()};
  std::int32_t ranges[2] = {-7, -7};
  gx::ModelContext model{};
  model.search_ranges = ranges;
  GridComm grid{};
  grid.root_rank = 1;
  grid.in_place = &PieceRecorder::marker;
  grid.reduce = &PieceRecorder::reduce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    params_.reduce_factor = c.factor;
    EngineMethods* methods = create(journal_);
    ASSERT_NE(methods, nullptr);
    EngineInstance* instance = methods->instance;
    EXPECT_EQ(instance->reduce_chunk, c.chunk);
    instance->workers[0].node_tables = tables;
    PieceRecorder::pieces.clear();
    const gx::GridSide side{&grid, nullptr, 0, grid.root_rank};
    EXPECT_EQ(gx::reduce_whole(side, instance, &model, 0, kTable), GX_OK);
    EXPECT_EQ(PieceRecorder::pieces, c.pieces);
    // The table belongs to the test, so the worker's pointer is taken back before the instance is
    // destroyed.
    instance->workers[0].node_tables = nullptr;
    methods->destroy_engine_instance(&methods);
  }
  expect_no_leak();
}

// Every operation slot holds a routine: the kernel calls them by position.
// Cross-validation (code 5) without a request refuses it and changes
// nothing.
TEST_F(InstanceTest, EveryOperationSlotHoldsItsOperation) {
  EngineMethods* methods = create(journal_);
  ASSERT_NE(methods, nullptr);
  // Written in the order of the slots, so the index printed on a failure tells which one is empty.
  const bool filled[] = {methods->prepare_inputs != nullptr,      methods->create_model != nullptr,
                         methods->grow_and_prune != nullptr,      methods->delete_model != nullptr,
                         methods->release_models != nullptr,      methods->generate_code != nullptr,
                         methods->model_exists != nullptr,        methods->cross_validate != nullptr,
                         methods->score_to_table != nullptr,      methods->output_result_table != nullptr,
                         methods->fetch_messages != nullptr};
  for (std::size_t slot = 0; slot < std::size(filled); ++slot) {
    EXPECT_TRUE(filled[slot]) << "operation slot " << slot;
  }
  ASSERT_EQ(methods->cross_validate, &gx::cross_validate);
  // Zeroed first, so the checks after the call can tell that a refused request wrote nothing into
  // it.
  CrossValidationResult result{};
  const CrossValidateOp cross_validate = methods->cross_validate;
  EXPECT_EQ(cross_validate(methods, nullptr, &result), gx::ST_CV_NO_REQUEST);
  EXPECT_EQ(result.word0, 0);
  EXPECT_EQ(result.values, nullptr);
  EXPECT_EQ(methods->instance->models, nullptr);
  EXPECT_EQ(methods->instance->message_length, 0);
  methods->destroy_engine_instance(&methods);
  expect_no_leak();
}

}  // namespace
