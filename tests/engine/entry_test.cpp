// The exported entry points and the engine interface.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/engine_instance.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"

extern "C" {
int vqextent(KernelServices*);
int vqextver(KernelServices*, std::uint64_t*, std::uint64_t*);
EngineInterface* vqgx3(KernelServices*, Journal*);
void vqvercn1(VersionRecord*);
}

namespace {

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Armed faults are global state, so they are cleared before and after each test; one left over
    // would strike in an unrelated test.
    host::reset_faults();
    journal_ = host::create_recording_journal("entry test");
  }
  void TearDown() override {
    journal_->close(journal_);
    host::reset_faults();
  }
  Journal* journal_ = nullptr;
};

TEST_F(EntryTest, HandOverWritesFullWordsAndReplacesTable) {
  // Starting with all bits set reveals a callee that writes just the low 32 bits, as the upper
  // half would stay set.
  std::uint64_t version = ~0ull, revision = ~0ull;
  EXPECT_EQ(vqextver(host::services(), &version, &revision), 0);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(revision, 1u);

  EXPECT_EQ(gx::kernel(), host::services());

  // A second hand-over replaces the table.
  KernelServices other = *host::services();
  EXPECT_EQ(vqextent(&other), 0);
  EXPECT_EQ(gx::kernel(), &other);
  // The host's table is put back because the kernel pointer would otherwise outlive the local copy
  // it refers to.
  EXPECT_EQ(vqextent(host::services()), 0);
  EXPECT_EQ(gx::kernel(), host::services());
}

TEST_F(EntryTest, InterfaceSlotsAndVersionQueries) {
  EngineInterface* engine = vqgx3(host::services(), journal_);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->empty0, nullptr);
  EXPECT_EQ(engine->empty5, nullptr);
  EXPECT_EQ(engine->empty8, nullptr);
  EXPECT_EQ(engine->peer_check, nullptr);
  ASSERT_NE(engine->pool, nullptr);
  EXPECT_NE(engine->create_engine_instance, nullptr);

  // Version and revision are asked for with three words each, again preset to all ones so that a
  // partial write shows.
  std::uint64_t w[3] = {~0ull, ~0ull, ~0ull};
  EXPECT_EQ(engine->get_interface_version(engine, &w[0], &w[1], &w[2]), 0u);
  EXPECT_EQ(w[0], 7u);
  EXPECT_EQ(w[1], 1u);
  EXPECT_EQ(w[2], 1u);
  std::uint64_t r[3] = {~0ull, ~0ull, ~0ull};
  EXPECT_EQ(engine->get_interface_revision(engine, &r[0], &r[1], &r[2]), 0u);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], 0u);

  // Counts are compared as differences, since the host and the journal hold pools and blocks of
  // their own.
  const auto before = host::live_counts();
  EXPECT_EQ(engine->destroy_engine_interface(engine), 0u);
  const auto after = host::live_counts();
  EXPECT_EQ(after.pools, before.pools - 1);
  EXPECT_EQ(after.blocks, before.blocks - 1);  // the record went with its pool
  EXPECT_TRUE(host::journal_records(journal_).empty());
}

TEST_F(EntryTest, FailedPoolPostsOutOfMemoryOnlyToAGivenJournal) {
  host::faults().pool_create.arm(1);
  EXPECT_EQ(vqgx3(host::services(), journal_), nullptr);
  const auto records = host::journal_records(journal_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, GX_OUT_OF_MEMORY);
  EXPECT_EQ(records[0].severity, SEVERITY_ERROR);

  // Both journals are emptied so that the checks below see just what the second call posts.
  host::clear_journal(journal_);
  host::clear_journal(host::services()->default_journal);
  host::faults().pool_create.arm(1);
  // Without a journal the failure is reported by the null result alone; it must not fall back to
  // the default journal.
  EXPECT_EQ(vqgx3(host::services(), nullptr), nullptr);
  EXPECT_TRUE(host::journal_records(journal_).empty());
  EXPECT_TRUE(host::journal_records(host::services()->default_journal).empty());
}

TEST_F(EntryTest, FailedRecordDestroysItsPool) {
  const auto before = host::live_counts();
  // The pool is created and the first allocation then fails, so the entry point has to destroy the
  // pool again before it returns null. The equal pool counts check that.
  host::faults().alloc.arm(1);
  EXPECT_EQ(vqgx3(host::services(), journal_), nullptr);
  EXPECT_EQ(host::live_counts().pools, before.pools);
  const auto records = host::journal_records(journal_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, GX_OUT_OF_MEMORY);
}

TEST_F(EntryTest, VersionRecordHasSeventeenWordsThenZeros) {
  VersionRecord record;
  // The filler makes a word that the call leaves untouched differ from zero, so the loop below
  // proves that the tail is really written.
  std::memset(&record, 0xAB, sizeof record);
  vqvercn1(&record);
  for (int i = 17; i < VERSION_RECORD_WORDS; ++i) {
    EXPECT_EQ(record.words[i], 0u) << "word " << i;
  }
  // These words hold the addresses of C strings, so the helper suits just the indexes that carry
  // text; word 3, for one, is a plain number.
  auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(record.words[i])); };
  EXPECT_EQ(text(2), "");
  EXPECT_GT(record.words[3], 1700000000u);  // build time in seconds since 1970
  EXPECT_EQ(text(4), "vqgxstat");
  EXPECT_EQ(text(5).size(), 5u);
  EXPECT_EQ(text(6), "vqgxstat");
  EXPECT_EQ(text(7).size(), 20u);
  EXPECT_EQ(text(9), "version");
  EXPECT_EQ(text(10), "::");
  EXPECT_EQ(text(12).size(), 65u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text(12).rfind("ZUL_VERSION_HOTFIX_NUMBER=", 0), 0u);
  EXPECT_EQ(text(14).size(), 65u);
}

TEST(InstanceRecord, OptionBitIsTakenModulo64) {
  EngineInstance instance{};
  EXPECT_EQ(instance.mode, MODE_NONE);
  EXPECT_EQ(instance.method_table, nullptr);
  EXPECT_EQ(instance.next_model_id, 0);
  instance.params.options = 1u << 3;
  // Bit 67 wraps to 67 - 64 = 3, the bit that is set, so it gives the same answer as asking for 3.
  EXPECT_EQ(gx::instance_option_bit(&instance, 67), 1);
  EXPECT_EQ(gx::instance_option_bit(&instance, 3), 1);
  EXPECT_EQ(gx::instance_option_bit(&instance, 4), 0);
}

}  // namespace
