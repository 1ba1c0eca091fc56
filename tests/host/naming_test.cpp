// The name server vqfelip: the base names it forms are identifiers of at
// most 32 units behind their placeholder, distinct within a job (case
// aside), whatever the target's name and level texts hold.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/naming.h"

namespace {

// Accepts 1 to 32 units of ASCII letters, digits and underscores, with no digit in front. A blank,
// a dot, a quote or an accented letter makes it false, and so does an empty name.
bool identifier(std::u16string_view s) {
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  if (s.empty() || s.size() > 32 || !letter(s[0])) return false;
  for (char16_t c : s) {
    if (!letter(c) && !digit(c)) return false;
  }
  return true;
}

std::u16string text(const NamingText* t) {
  return t == nullptr ? std::u16string(u"<none>") : std::u16string(t->text, static_cast<std::size_t>(t->length));
}

// Folds ASCII letters only, on its own copy. Inserting the folded names into a set makes "Wr_Hnd"
// and "wr_hnd" count as duplicates.
std::u16string folded(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

// Each test gets its own service and job. A test clears the job's parameter block, points it at
// its inputs and output slots, calls run, then reads the slots.
class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and the naming mode are set outside the fixture, so a value left by an earlier test
    // must be cleared before the service is loaded.
    host::reset_faults();
    host::set_naming_mode(host::NamingMode::Normal);
    service_ = static_cast<NameService*>(
        host::services()->load_component(u"vqfelip", 7, nullptr));
    ASSERT_NE(service_, nullptr);
    NamingRequest request{};
    request.one = 1;
    job_ = service_->open_naming(service_, &request);
    ASSERT_NE(job_, nullptr);
  }
  void TearDown() override {
    // The job goes before the service that opened it. destroy takes the address of the pointer
    // because it also sets it to null.
    job_->ops->destroy(&job_);
    EXPECT_EQ(job_, nullptr);
    service_->header.release(service_);
  }
  NameService* service_ = nullptr;
  NamingJob* job_ = nullptr;
};

TEST_F(NamingTest, ClassLevelsGiveDistinctIdentifiers) {
  const std::u16string target = u"Wr.Hnd target";
  // Levels of 12 units: blanks, quotes, non-ASCII letters, and texts that
  // differ only where the rule makes them alike.
  const std::vector<std::u16string> levels = {
      u"a b         ", u"a_b         ", u"it's       ", u"\u00e9t\u00e9        ",
      u"A B         ", u"x;y         ", u"            "};
  const std::int32_t width = 12;
  std::u16string packed;
  // Every level takes exactly 12 units, cut or blank-padded, so level k starts at unit 12 * k and
  // the seven levels fill 84 units.
  for (const auto& l : levels) packed += l.substr(0, width) + std::u16string(width - std::min<std::size_t>(l.size(), width), u' ');
  const NamingText base{target.data(), static_cast<std::int32_t>(target.size()), 0};
  // One slot per level for the names and one for the label parts, all null until the run fills
  // them.
  std::vector<const NamingText*> names(levels.size()), parts(levels.size());
  NamingParameters& p = *job_->parameters;
  p = NamingParameters{};
  p.base = &base;
  p.base_names = names.data();
  p.level_parts = parts.data();
  p.flag_one = 1;
  p.value_three = 3;
  p.level_texts = packed.data();
  p.level_count = static_cast<std::int32_t>(levels.size());
  p.level_width = width;
  job_->ops->run(job_, 0);
  std::set<std::u16string> seen;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const std::u16string name = text(names[k]);
    SCOPED_TRACE(host::narrow(name));
    EXPECT_TRUE(identifier(name));
    EXPECT_TRUE(name.starts_with(u"P_"));
    EXPECT_TRUE(seen.insert(folded(name)).second) << "not distinct";
  }
  // The names a program foresees before any work are the job's.
  const std::vector<std::u16string> foreseen = host::prediction_names(target, levels, false);
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(foreseen.size(), levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) EXPECT_EQ(foreseen[k], text(names[k]));
  // The label part keeps the level's raw text.
  EXPECT_EQ(text(parts[2]), u"Wr.Hnd target=it's");
  // The blanks that padded the level are gone from the part, while its accented letters stay.
  EXPECT_EQ(text(parts[3]), u"Wr.Hnd target=\u00e9t\u00e9");
}

// The target's 40 units already exceed the 32 allowed, so a plain cut would lose both level texts
// and leave two equal names.
TEST_F(NamingTest, LongNamesAreCutAndStayDistinct) {
  const std::u16string target(40, u'T');
  const std::vector<std::u16string> levels = {u"aaaa", u"aaab"};  // alike once cut
  std::u16string packed = levels[0] + levels[1];
  const NamingText base{target.data(), 40, 0};
  std::vector<const NamingText*> names(2), parts(2);
  NamingParameters& p = *job_->parameters;
  p = NamingParameters{};
  p.base = &base;
  p.base_names = names.data();
  p.level_parts = parts.data();
  p.level_texts = packed.data();
  p.level_count = 2;
  p.level_width = 4;
  job_->ops->run(job_, 0);
  EXPECT_EQ(text(names[0]).size(), 32u);
  EXPECT_TRUE(identifier(text(names[1])));
  EXPECT_NE(text(names[0]), text(names[1]));
  // The foreseen names must match here too, including whatever keeps the two cut names apart.
  EXPECT_EQ(host::prediction_names(target, levels, false),
            (std::vector<std::u16string>{text(names[0]), text(names[1])}));
}

// An interval target has no levels: the level count stays 0 from the reset, yet the first element
// of both arrays is filled.
TEST_F(NamingTest, IntervalTargetFillsBothSlots) {
  const std::u16string target = u"Y";
  const NamingText base{target.data(), 1, 0};
  const NamingText* single = nullptr;
  std::vector<const NamingText*> names(1), parts(1);
  NamingParameters& p = *job_->parameters;
  p = NamingParameters{};
  p.base = &base;
  p.single = &single;
  p.base_names = names.data();
  p.level_parts = parts.data();
  job_->ops->run(job_, 0);
  ASSERT_NE(single, nullptr);
  // Compares pointers, not texts: both slots must refer to the same name object.
  EXPECT_EQ(single, names[0]);
  EXPECT_EQ(text(single), u"P_Y");
  EXPECT_EQ(text(parts[0]), u"Y");
  EXPECT_EQ(host::prediction_names(target, {}, true), std::vector<std::u16string>{u"P_Y"});
}

// All three inputs become WR_HND once blanks and dots turn into underscores and case is folded, so
// distinct names require the job to remember those of its earlier runs.
TEST_F(NamingTest, GroupNamesAcrossRunsOfOneJob) {
  std::vector<std::u16string> inputs = {u"Wr Hnd", u"Wr.Hnd", u"wr_hnd"};
  std::set<std::u16string> seen;
  for (const auto& input : inputs) {
    const NamingText base{input.data(), static_cast<std::int32_t>(input.size()), 0};
    const NamingText* group = nullptr;
    const NamingText* part = nullptr;
    NamingParameters& p = *job_->parameters;
    // The block still holds addresses of the previous pass's locals, which no longer exist, so it
    // is cleared before being filled again.
    p = NamingParameters{};
    p.base = &base;
    p.group_base_name = &group;
    p.level_parts = &part;
    job_->ops->run(job_, 0);
    const std::u16string name = text(group);
    EXPECT_TRUE(name.starts_with(u"GRP_")) << host::narrow(name);
    EXPECT_TRUE(identifier(name)) << host::narrow(name);
    EXPECT_TRUE(seen.insert(folded(name)).second) << host::narrow(name);
  }
}

}  // namespace
