// Names of per-level columns: the short names built from a prefix, a level
// number and a level text, and the P_ and V_ names the name server forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "frame/util/text_buffer.h"
#include "host/host.h"
#include "platform/nls.h"
#include "tables/level_names.h"
#include "tables/status_ids.h"

namespace {

// A class variable with its level record, as the data component gives it.
class Levels {
 public:
  // The record and node keep raw pointers into this object's own strings and vectors, so a Levels
  // object must stay where it was built and must outlive each use of node().
  Levels(std::u16string name, std::vector<std::string> texts, std::int32_t width = 8)
      : name_(std::move(name)), texts_(std::move(texts)) {
    // Texts are blank-padded to the fixed width, and longer ones are cut: "first level" becomes
    // "first le" at width 8. This must come before the entries are taken, since a resize can move
    // the characters that c_str() points to.
    for (auto& t : texts_) t.resize(static_cast<std::size_t>(width), ' ');
    for (const auto& t : texts_) entries_.push_back({t.c_str()});
    for (std::size_t i = 0; i < texts_.size(); ++i) values_.push_back(static_cast<std::int64_t>(i));
    record_.level_count = static_cast<std::int32_t>(texts_.size());
    record_.formatted_width = width;
    record_.level_values = values_.data();
    record_.levels = entries_.data();
    node_.level_kind = gx::LEVEL_KIND_CLASS;
    node_.name = name_.data();
    node_.name_length = static_cast<std::int64_t>(name_.size());
    node_.length = static_cast<std::uint64_t>(width);
    node_.formatted_width = width;
    node_.level_record = &record_;
  }
  gx::VariableNode* node() { return &node_; }

 private:
  std::u16string name_;
  std::vector<std::string> texts_;
  std::vector<gx::LevelEntry> entries_;
  std::vector<std::int64_t> values_;
  gx::LevelRecord record_{};
  gx::VariableNode node_{};
};

class LevelNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    NlsService* nls = host::services()->nls;
    transcoder_ = nls->transcoder(nls, 0, 0, 0);
    PoolAttributes attributes{};
    // The pool's name matters: the allocation faults in the probability tests are armed for
    // "wrkPool".
    pool_ = host::services()->create_pool(&attributes, nullptr, "wrkPool");
    // The host's log of naming runs outlives a test, and a later check expects exactly one run.
    host::clear_naming_runs();
  }
  void TearDown() override {
    transcoder_->release(transcoder_);
    // Leaked blocks have to be counted while the pool still exists, and after the transcoder has
    // been released.
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0);
    pool_->destroy(pool_);
    // These settings belong to the host and not to the fixture, so they are put back even when a
    // test stopped early.
    host::set_naming_mode(host::NamingMode::Normal);
    host::set_component_missing("vqfelip", false);
  }

  struct Named {
    GxStatus status;
    std::u16string text;
    std::uint8_t flag;
  };
  Named name(gx::VariableNode* v, std::int32_t level, std::int32_t kind, std::uint8_t response,
             std::uint8_t number_flag, std::int64_t capacity = 64, std::uint8_t flag = 0) {
    // One unit more than the stated capacity is allocated and filled with '#'. The last unit acts
    // as a guard: if it changes, the function wrote past its limit.
    std::vector<char16_t> buffer(static_cast<std::size_t>(capacity) + 1, u'#');
    std::int64_t position = 0;
    const GxStatus s = gx::append_level_column_name(v, level, kind, response, transcoder_,
                                                    buffer.data(), &position, capacity, &flag,
                                                    number_flag);
    EXPECT_EQ(buffer[static_cast<std::size_t>(capacity)], u'#') << "written past the capacity";
    // The position that the call advanced is the text's length, so nothing here relies on a
    // terminator. The flag is this function's own copy, updated through its address.
    return {s, std::u16string(buffer.data(), static_cast<std::size_t>(position)), flag};
  }

  Transcoder* transcoder_ = nullptr;
  MemoryPool* pool_ = nullptr;
};

TEST_F(LevelNamesTest, ShortNames) {
  Levels y(u"y", {"l0", "l1", "l2", "A b-c", "e"});
  struct Case {
    std::int32_t level, kind;
    std::uint8_t response, number_flag;
    std::u16string expected;
  };
  // The number flag adds one to the printed level, so level 3 gives T3 or T4 with the same text.
  // Spaces and hyphens turn into underscores, and so does the sign of -1, which gives T_1. Level 9
  // is past the five texts and prints MISSING, and the response flag replaces number and text
  // altogether.
  const Case cases[] = {
      {0, gx::LEVEL_PREFIX_PREDICTED, 0, 1, u"Predicted1"},
      {2, gx::LEVEL_PREFIX_SELECTED, 0, 0, u"Selected2"},
      {3, gx::LEVEL_PREFIX_TARGET, 0, 0, u"T3_A_b_c"},
      {3, gx::LEVEL_PREFIX_TARGET, 0, 1, u"T4_A_b_c"},
      {4, gx::LEVEL_PREFIX_EVENT, 0, 0, u"E4_e"},
      {1, 7, 0, 0, u"T1_l1"},
      {0, gx::LEVEL_PREFIX_VALIDATION, 1, 1, u"VResponse"},
      {9, gx::LEVEL_PREFIX_VALIDATION, 0, 0, u"V9_MISSING"},
      {-1, gx::LEVEL_PREFIX_TARGET, 0, 0, u"T_1_MISSING"},
  };
  for (const Case& c : cases) {
    const Named n = name(y.node(), c.level, c.kind, c.response, c.number_flag);
    EXPECT_EQ(n.status, 0u);
    EXPECT_EQ(n.text, c.expected);
    EXPECT_EQ(n.flag, 0);
  }
}

TEST_F(LevelNamesTest, TooSmallACapacity) {
  Levels y(u"y", {"first level"});
  Named n = name(y.node(), 0, gx::LEVEL_PREFIX_PREDICTED, 0, 1, 4);
  EXPECT_EQ(n.status, gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(n.flag, 1);
  EXPECT_EQ(n.text, u"Pred");
  // The prefix fits, the level text does not: what fits stays, sanitized.
  n = name(y.node(), 0, gx::LEVEL_PREFIX_TARGET, 0, 0, 6);
  // "T0_" takes three of the six units, which leaves room for "fir".
  EXPECT_EQ(n.status, gx::TEXT_BUFFER_FULL);
  EXPECT_EQ(n.text, u"T0_fir");
  // A flag already set stops the name after its prefix.
  n = name(y.node(), 0, gx::LEVEL_PREFIX_TARGET, 0, 0, 64, 1);
  EXPECT_EQ(n.status, 0u);
  // The status is 0 although the name is incomplete, so a caller has to look at the flag as well.
  EXPECT_EQ(n.text, u"T");
}

// ---- probability names ----

struct Names {
  std::vector<char16_t> p_names, p_labels, v_names, v_labels;
  std::vector<std::int32_t> p_name_lengths, p_label_lengths, v_name_lengths, v_label_lengths;
  gx::LevelNameBuffers p{}, v{};
  // All names share one flat buffer in which slot k starts at k x capacity. The label slots are
  // 256 units wide and have to agree with the label_capacity that request() sets.
  Names(std::int32_t levels, std::int32_t name_capacity) {
    const auto n = static_cast<std::size_t>(levels);
    p_names.resize(n * static_cast<std::size_t>(name_capacity));
    v_names.resize(n * static_cast<std::size_t>(name_capacity));
    p_labels.resize(n * 256);
    v_labels.resize(n * 256);
    p_name_lengths.resize(n);
    p_label_lengths.resize(n);
    v_name_lengths.resize(n);
    v_label_lengths.resize(n);
    p = {p_names.data(), p_name_lengths.data(), p_labels.data(), p_label_lengths.data()};
    v = {v_names.data(), v_name_lengths.data(), v_labels.data(), v_label_lengths.data()};
  }
  // The capacity passed here must be the one the buffer was laid out with, otherwise k x capacity
  // lands in the wrong slot.
  static std::u16string at(const std::vector<char16_t>& b, const std::vector<std::int32_t>& n,
                           std::size_t k, std::size_t capacity) {
    return std::u16string(b.data() + k * capacity, static_cast<std::size_t>(n[k]));
  }
};

class ProbabilityNamesTest : public LevelNamesTest {
 protected:
  gx::ProbabilityNameRequest request(gx::VariableNode* target, std::int32_t levels, Names& n,
                                     bool interval = false, std::int32_t name_capacity = 32) {
    gx::ProbabilityNameRequest r{};
    r.level_count = levels;
    r.target = target;
    r.p = n.p;
    // The request points at n.v, and both buffer sets point into the vectors of n, so n must live
    // until the names have been read.
    r.v = &n.v;
    r.name_capacity = name_capacity;
    r.label_capacity = 256;
    r.first_level_kept = 1;
    r.interval_target = interval ? 1 : 0;
    r.pool = pool_;
    r.transcoder = transcoder_;
    return r;
  }
};

TEST_F(ProbabilityNamesTest, ClassAndIntervalTargets) {
  Levels y(u"Sex", {"", "Female", "Male"});
  // Two slots serve three level texts, because the first text is left out below.
  Names n(2, 32);
  gx::ProbabilityNameRequest r = request(y.node(), 2, n);
  r.first_level_kept = 0;  // model level 0 is the variable's level 1
  ASSERT_EQ(gx::make_probability_names(r), 0u);
  EXPECT_EQ(Names::at(n.p_names, n.p_name_lengths, 0, 32), u"P_SexFemale");
  EXPECT_EQ(Names::at(n.p_names, n.p_name_lengths, 1, 32), u"P_SexMale");
  EXPECT_EQ(Names::at(n.v_names, n.v_name_lengths, 1, 32), u"V_SexMale");
  EXPECT_EQ(Names::at(n.p_labels, n.p_label_lengths, 0, 256), u"Predicted: Sex=Female");
  EXPECT_EQ(Names::at(n.v_labels, n.v_label_lengths, 0, 256),
            u"Predicted from Validation: Sex=Female");
  const auto runs = host::naming_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].had_level_texts);
  EXPECT_EQ(runs[0].level_count, 2);
  // The width of 8 is the padded width that Levels gives its texts by default.
  EXPECT_EQ(runs[0].level_width, 8);

  gx::VariableNode height{};
  std::u16string h = u"Height";
  height.name = h.data();
  height.name_length = 6;
  // A level count of -1 still produces one name, so one slot is needed. The null v below asks for
  // no validation names.
  Names m(1, 32);
  r = request(&height, -1, m, true);
  r.v = nullptr;
  ASSERT_EQ(gx::make_probability_names(r), 0u);
  EXPECT_EQ(Names::at(m.p_names, m.p_name_lengths, 0, 32), u"P_Height");
  EXPECT_FALSE(host::naming_runs().back().had_level_texts) << "an interval target passes no texts";
  EXPECT_EQ(host::live_naming_jobs(), 0);
}

TEST_F(ProbabilityNamesTest, EveryFailureReleasesTheServerAndTheJob) {
  Levels y(u"y", {"no", "yes"});
  Levels narrow(u"y", {"no", "yes"});
  narrow.node()->formatted_width = 2;  // "yes" does not fit the server's 2 units
  gx::VariableNode no_record{};
  no_record.level_kind = gx::LEVEL_KIND_CLASS;
  struct Case {
    const char* what;
    gx::VariableNode* target;
    std::int32_t levels;
    std::int32_t name_capacity;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set_up)();
    GxStatus status;
  };
  const Case cases[] = {
      {"no level record", &no_record, 2, 32, [] {}, gx::ST_NO_LEVEL_TEXTS},
      {"no levels", y.node(), 0, 32, [] {}, gx::ST_NO_LEVELS_TO_NAME},
      {"no server", y.node(), 2, 32, [] { host::set_component_missing("vqfelip", true); },
       GX_OUT_OF_MEMORY},
      {"no open operation", y.node(), 2, 32,
       [] { host::set_naming_mode(host::NamingMode::NoOpen); }, gx::ST_NO_NAMING_JOB},
      {"no job", y.node(), 2, 32, [] { host::set_naming_mode(host::NamingMode::NoJob); },
       gx::ST_NO_NAMING_JOB},
      {"level text too long", narrow.node(), 2, 32, [] {}, gx::TEXT_BUFFER_FULL},
      {"name refused", y.node(), 2, 4, [] {}, gx::ST_OUTPUT_NAME_REFUSED},
  };
  // Components may be alive before the loop starts, so leaks are measured against this count and
  // not against zero.
  const std::int64_t components = host::live_counts().components;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up();
    // The buffers have 32 units per name even in the case that states a capacity of 4, so the
    // refusal comes from the stated number.
    Names n(2, 32);
    EXPECT_EQ(gx::make_probability_names(request(c.target, c.levels, n, false, c.name_capacity)),
              c.status);
    EXPECT_EQ(host::live_naming_jobs(), 0);
    EXPECT_EQ(host::live_counts().components, components);
    // The host is reset after each case; a mode left on would decide the outcome of the cases that
    // follow.
    host::set_naming_mode(host::NamingMode::Normal);
    host::set_component_missing("vqfelip", false);
  }
  // A pool failure at any allocation: out of memory, nothing kept.
  for (std::int64_t k = 1; k <= 3; ++k) {
    Names n(2, 32);
    host::faults().alloc.arm(k, "wrkPool");
    EXPECT_EQ(gx::make_probability_names(request(y.node(), 2, n)), GX_OUT_OF_MEMORY);
    host::reset_faults();
    EXPECT_EQ(host::live_naming_jobs(), 0);
  }
}

}  // namespace
