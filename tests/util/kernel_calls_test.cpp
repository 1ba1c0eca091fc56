// Journal shims, catalogue and number texts, waits, host queries, log2_exact.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "data/status_ids.h"
#include "frame/util/journal.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "platform/status_ids.h"

namespace {

// Gives each test a known starting point: the library gets the host's service table, faults are
// reset, the number-text service is on and the log of number requests is empty. The tests then
// call the shims and compare status, text and out-parameters with what the host recorded.
class KernelCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::reset_faults();
    host::set_nls_enabled(true);
    host::clear_number_requests();
  }
  // The tests that switch number texts or the main task off leave them off, so they are restored
  // here, where it happens even after a fatal assertion. SetUp does not turn the main task on, so
  // without this a later wait would find none.
  void TearDown() override {
    host::set_nls_enabled(true);
    host::set_main_task_enabled(true);
  }
};

TEST(Log2Exact, PowersOfTwoAreExactOthersWithinOneUlp) {
  EXPECT_EQ(gx::log2_exact(8.0), 3.0);
  EXPECT_EQ(gx::log2_exact(0.25), -2.0);
  EXPECT_EQ(gx::log2_exact(1.0), 0.0);
  // This value lies far below 2^-1022, the smallest normal double, so its exponent field is zero
  // and the answer has to come from the position of its one set bit.
  EXPECT_EQ(gx::log2_exact(0x1p-1074), -1074.0);  // smallest subnormal
  // Published value: log2 3 = 1.5849625007211561815...
  const double log2_3 = 1.5849625007211561815;
  const double got = gx::log2_exact(3.0);
  // The allowance is the gap to the next double above, 2^-52 for values in [1, 2).
  EXPECT_LE(std::fabs(got - log2_3), std::nextafter(log2_3, 2.0) - log2_3);
}

TEST_F(KernelCalls, NumberTextsWithoutServiceLeaveOutLengthAlone) {
  host::set_nls_enabled(false);
  char16_t buffer[16];
  // 77 is a marker: finding it unchanged shows that a failed call writes no length.
  std::int64_t length = 77;
  EXPECT_EQ(gx::format_integer_text(12, buffer, 16, &length), GX_NO_NLS);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(gx::format_number_text(1.5, 8, buffer, 16, &length), GX_NO_NLS);
  EXPECT_EQ(length, 77);
  EXPECT_TRUE(host::number_requests().empty());
}

TEST_F(KernelCalls, NumberTextsReachTheFormatter) {
  char16_t buffer[32];
  std::int64_t length = -1;
  EXPECT_EQ(gx::format_integer_text(-42, buffer, 32, &length), 0u);
  // The string is built from the returned length, so the check covers the length as well as the
  // characters.
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), u"-42");
  // The length pointer may be null when the caller does not need it.
  EXPECT_EQ(gx::format_number_text(2.5, 6, buffer, 32, nullptr), 0u);
  const auto requests = host::number_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].is_integer);
  EXPECT_EQ(requests[0].value, -42.0);
  EXPECT_FALSE(requests[1].is_integer);
  EXPECT_EQ(requests[1].value, 2.5);
  EXPECT_EQ(requests[1].width, 6);
}

TEST_F(KernelCalls, WaitWithoutAnyTaskAnswersNoOwner) {
  host::set_main_task_enabled(false);
  GxStatus status = 0;
  // A fresh std::thread has no task of its own, and the main task is off. The join comes before
  // status is read, so the read cannot race with the write.
  std::thread stranger([&] { status = gx::wait_for_handles(nullptr, 0, nullptr, nullptr, 1, -1); });
  stranger.join();
  EXPECT_EQ(status, GX_NO_OWNER);
  // The service table passed as the task means the same.
  std::thread again([&] {
    status = gx::wait_for_handles(host::services(), 0, nullptr, nullptr, 1, -1);
  });
  again.join();
  EXPECT_EQ(status, GX_NO_OWNER);
}

TEST_F(KernelCalls, WaitUsesTheCallersTask) {
  EventAttributes attributes{};
  // The event starts out set, so the wait can succeed without another thread signalling it.
  attributes.initially_set = 1;
  Event* event = host::services()->create_event(&attributes, nullptr, "ready");
  ASSERT_NE(event, nullptr);
  std::int32_t index = -1;
  EXPECT_EQ(gx::wait_for_handles(nullptr, 1, &event, &index, 1, -1), 0u);
  event->destroy(event);
}

TEST_F(KernelCalls, CatalogueWithoutDefaultOwnerAnswersNoOwner) {
  HostEnvironment* env = host::services()->host_environment;
  void* saved = env->default_message_owner;
  env->default_message_owner = nullptr;
  char16_t buffer[8] = {u'x'};
  std::int64_t length = 5;
  const GxStatus status = gx::format_catalog_message(nullptr, GX_OUT_OF_MEMORY, buffer, 8, &length);
  // The owner is put back before the checks, because the environment belongs to the shared service
  // table and later tests use it.
  env->default_message_owner = saved;
  EXPECT_EQ(status, GX_NO_OWNER);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(length, 5);
}

TEST_F(KernelCalls, CatalogueAndFormatTexts) {
  char16_t buffer[128];
  std::int64_t length = 0;
  // The number travels as a variadic argument, so its type must match what the message expects;
  // hence 12LL and not a plain int.
  EXPECT_EQ(gx::format_catalog_message(nullptr, gx::ST_BAD_WEIGHT_NOTE, buffer, 128, &length, 12LL), 0u);
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)),
            u"12 observations with a missing or non-positive weight were not used.");
  // An owner carries its own service table in its first word.
  KernelServices* owner = host::services();
  EXPECT_EQ(gx::format_catalog_message(&owner, GX_OUT_OF_MEMORY, buffer, 128, &length), 0u);
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), u"Out of memory.");
  // A cut catalogue text reports the kernel's status.
  EXPECT_EQ(gx::format_catalog_message(nullptr, GX_OUT_OF_MEMORY, buffer, 4, &length), GX_TEXT_CUT);

  const std::u16string format = u"%d-%.*S";
  // The arguments are taken in format order: 7 for %d, then 3 as the precision for .*, which cuts
  // "abcdef" to "abc".
  EXPECT_EQ(gx::format_text(nullptr, format.data(), static_cast<std::int64_t>(format.size()),
                            buffer, 128, &length, 7, 3, u"abcdef"),
            0u);
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), u"7-abc");
}

TEST_F(KernelCalls, JournalShimsPassTheArgumentsIntact) {
  Journal* journal = host::create_recording_journal("util test");
  const std::u16string format = u"%.*S";
  const std::u16string text = u"message buffer text";
  // The precision for .* is read as an int, so the size is cast; a 64-bit size_t would not match
  // in a variadic call.
  EXPECT_EQ(gx::jnl_print(journal, 4, format.data(), static_cast<std::int64_t>(format.size()),
                          static_cast<int>(text.size()), text.data()),
            0u);
  EXPECT_EQ(gx::jnl_post_status(journal, 3, gx::ST_BAD_WEIGHT_NOTE, 5LL), 0u);
  const auto records = host::journal_records(journal);
  // Records come back in call order: the print first, the posted status second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, host::JournalRecord::Kind::Print);
  EXPECT_EQ(records[0].severity, 4);
  EXPECT_EQ(records[0].text, text);
  EXPECT_EQ(records[1].status, gx::ST_BAD_WEIGHT_NOTE);
  EXPECT_EQ(records[1].severity, 3);

  char16_t buffer[64];
  std::int64_t length = 0;
  EXPECT_EQ(gx::jnl_format_message(journal, GX_OUT_OF_MEMORY, buffer, 64, &length), 0u);
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), u"Out of memory.");
  const std::u16string f2 = u"<%S>";
  EXPECT_EQ(gx::jnl_format_text(journal, f2.data(), 4, buffer, 64, &length, u"in"), 0u);
  EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(length)), u"<in>");
  journal->close(journal);
}

TEST_F(KernelCalls, HostQueries) {
  // The block starts as zeros, so the 1 in its first word must come from the call.
  std::uint64_t block[25] = {};
  EXPECT_EQ(gx::get_host_info(block), 0u);
  EXPECT_EQ(block[0], 1u);
  EXPECT_EQ(gx::host_info_word(), 0x00070001u);
}

}  // namespace
