// The fillers of the generator modules: what each writes into a table, the
// slots it leaves empty, and the two diagnostic messages.
#include <set>
#include <string>

#include "gen_support.h"

namespace {

using gentest::Module;

class FillerTest : public rngtest::RngTest {};

constexpr std::uint64_t k32 = 0xffffffffu;
constexpr std::uint64_t k64 = ~std::uint64_t{0};

// Slot positions in table order.
enum Slot {
  // Positions count pointers from state_size, which is slot 0. Adding or moving a function pointer
  // in the table shifts these numbers, and the expected empty slots with them.
  kSeek32 = 12,
  kSeek64 = 13,
  kUniformLegacy = 17,
  kUnused = 19,
  kFirst32 = 20,
  kLast32 = 24,
  kFirst53 = 25,
  kLastFull = 35,
  kSlots = 36,
};

// Decides which uniform slots a module fills. Wide leaves 20 to 24 empty, Narrow and Ranuni leave
// 25 to 35 empty, and Hardware fills both ranges. Ranuni is also the one kind with the legacy
// slot.
enum class Kind { Wide, Narrow, Ranuni, Hardware };

// Starts from the slots that are empty by default and gives back the one seek slot a module has; a
// seek of -1 matches nothing and erases nothing. FRY2X64, Wide with seek 13, ends with 12, 17, 19
// and 20 to 24 empty.
std::set<int> empty_slots(Kind kind, int seek) {
  std::set<int> out = {kSeek32, kSeek64, kUnused};
  out.erase(seek);
  if (kind != Kind::Ranuni) {
    out.insert(kUniformLegacy);
  }
  if (kind == Kind::Wide) {
    for (int i = kFirst32; i <= kLast32; ++i) out.insert(i);
  }
  if (kind == Kind::Narrow || kind == Kind::Ranuni) {
    for (int i = kFirst53; i <= kLastFull; ++i) out.insert(i);
  }
  return out;
}

// The expected table contents for one module. A max_key of 0 means that it takes no key, and this
// is how the key test below picks its rows.
struct Row {
  gx::RngFiller filler;
  const char* name;
  const char16_t* wide_name;
  const char* description;  // null: none
  std::uint64_t flags;
  std::uint64_t settable_bytes;
  std::int32_t word_bits;
  std::uint64_t max_seed;
  std::uint64_t max_key;
  std::uint64_t state_bytes;
  Kind kind;
  int seek = -1;  // the seek slot the module fills, if any
};

// Settable bytes and state bytes are separate figures: XOR1024 accepts 128 bytes but keeps 136,
// and XORGENS accepts none while keeping 528. A new module needs a row here to be covered by any
// test in this group.
const Row kRows[] = {
    {gx::rng_install_xor64, "XOR64", u"XOR64", "64-bit XORSHIFT64*", 0x1017, 8, 64, k64, 0, 8,
     Kind::Wide},
    {gx::rng_install_xor128, "XOR128", u"XOR128", "64-bit XORSHIFT128+", 0x1017, 16, 64, k64, 0,
     16, Kind::Wide},
    {gx::rng_install_xor1024, "XOR1024", u"XOR1024", "64-bit XORSHIFT1024*", 0x1017, 128, 64, k64,
     0, 136, Kind::Wide},
    {gx::rng_install_xor4096, "XOR4096", u"XOR4096", "64-bit XORSHIFT4096*", 0x1017, 512, 64, k64,
     0, 520, Kind::Wide},
    {gx::rng_install_xorgens, "XORGENS", u"XORGENS", "64-bit XORGENS*", 0x1013, 0, 64, k64, 0, 528,
     Kind::Wide},
    {gx::rng_install_rdrand, "RDRAND", u"RDRAND", "Intel RDRAND", 0x3801, 0, 0, 0, 0, 0,
     Kind::Hardware},
    {gx::rng_install_subkey32, "SUBKEY32", u"SUBKEY32", "32-bit Subtract Key", 0x82f, 4, 32, k32,
     k32, 8, Kind::Narrow},
    {gx::rng_install_subkey64, "SUBKEY64", u"SUBKEY64", "64-bit Subtract Key", 0x1057, 8, 64, k64,
     k64, 16, Kind::Wide},
    {gx::rng_install_ranuni, "RANUNI", u"RANUNI", nullptr, 0x80a, 0, 31, k32, 0, 4, Kind::Ranuni},
    {gx::rng_install_mh3, "MH3", u"MH3", "64-bit Murmur Hash 3", 0x1017, 8, 64, k64, 0, 8,
     Kind::Wide},
    {gx::rng_install_pcg32i, "PCG32I", u"PCG32I", "32-bit PCG32i", 0x82f, 4, 32, k32,
     0x7fffffffu, 8, Kind::Narrow},
    {gx::rng_install_pcg64i, "PCG64I", u"PCG64I", "64-bit PCG64i", 0x1057, 8, 64, k64,
     0x7fffffffffffffffull, 16, Kind::Wide},
    {gx::rng_install_mt64, "MT64", u"MT64", "64-bit Mersenne Twister", 0x1157, 2496, 64, k64, k64,
     2504, Kind::Wide},
    {gx::rng_install_threefry2x64, "FRY2X64", u"FRY2X64", "64-bit Random123 2x64-bit Threefry",
     0x1557, 16, 64, k64, k64, 56, Kind::Wide, kSeek64},
    {gx::rng_install_threefry2x32, "FRY2X32", u"FRY2X32", "32-bit Random123 2x32-bit Threefry",
     0xaaf, 8, 32, k32, k32, 28, Kind::Narrow, kSeek32},
    {gx::rng_install_threefry4x64, "FRY4X64", u"FRY4X64", "64-bit Random123 4x64-bit Threefry",
     0x1557, 32, 64, k64, k64, 104, Kind::Wide, kSeek64},
};

// Reads the pointer at position i as raw bytes, counting from state_size. This relies on the
// function pointers lying next to each other and having the size of void*; copying bytes avoids
// naming each member's type.
const void* slot(const gx::RngMethodTable& t, int i) {
  const void* p = nullptr;
  std::memcpy(&p, reinterpret_cast<const unsigned char*>(&t) + offsetof(gx::RngMethodTable,
                                                                         state_size) +
                      sizeof(void*) * static_cast<std::size_t>(i),
              sizeof p);
  return p;
}

TEST_F(FillerTest, EachFillerWritesItsTable) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    gx::RngMethodTable t;
    // Fills the table with a non-zero pattern first, so a field or slot the filler fails to clear
    // shows up instead of passing as zero.
    std::memset(static_cast<void*>(&t), 0xab, sizeof t);
    r.filler(&t, ~std::uint64_t{0});
    EXPECT_EQ(t.name_capacity, 16);
    EXPECT_EQ(t.description_capacity, 64);
    EXPECT_STREQ(t.name, r.name);
    EXPECT_EQ(std::u16string(t.wide_name), r.wide_name);
    // The cleared table supplies every terminating zero.
    for (std::size_t i = std::strlen(r.name); i < sizeof t.name; ++i) {
      EXPECT_EQ(t.name[i], 0);
      EXPECT_EQ(t.wide_name[i], 0);
    }
    // RANUNI has no description, and building a string from a null pointer is undefined, so the
    // null becomes an empty string. The loop below then expects all of the description field to be
    // zero.
    const std::string description = r.description != nullptr ? r.description : "";
    EXPECT_EQ(std::string(t.description), description);
    for (std::size_t i = description.size(); i < sizeof t.description; ++i) {
      EXPECT_EQ(t.description[i], 0);
    }
    EXPECT_EQ(t.flags, r.flags);
    EXPECT_EQ((t.flags & gx::RNG_HAS_DESCRIPTION) != 0, r.description != nullptr);
    EXPECT_EQ(t.settable_state_bytes, r.settable_bytes);
    // For XOR4096, 512 bytes give 4096 bits.
    EXPECT_EQ(t.settable_state_bits, static_cast<std::int32_t>(8 * r.settable_bytes));
    EXPECT_EQ(t.word_bits, r.word_bits);
    EXPECT_EQ(t.max_seed, r.max_seed);
    EXPECT_EQ(t.max_key, r.max_key);
    EXPECT_EQ(t.state_size(), r.state_bytes);
    // The state must fit the area a stream reserves for it.
    EXPECT_LE(r.state_bytes, gx::RNG_STATE_AREA_BYTES);

    if (r.kind == Kind::Narrow || r.kind == Kind::Ranuni) {
      // The general uniform entries must be the same functions as the variants of the module's
      // width. The other branch also covers the hardware module, whose word size is given as 0.
      EXPECT_EQ(t.uniform, t.uniform32_open);
      EXPECT_EQ(t.uniform_raw, t.uniform32_plain);
    } else {
      EXPECT_EQ(t.uniform, t.uniform64_open);
      EXPECT_EQ(t.uniform_raw, t.uniform64_even);
    }
    const std::set<int> empty = empty_slots(r.kind, r.seek);
    for (int i = 0; i < kSlots; ++i) {
      // Tests both directions: a slot filled by mistake fails just as a missing one does.
      EXPECT_EQ(slot(t, i) == nullptr, empty.count(i) == 1) << "slot " << i;
    }
  }
}

TEST_F(FillerTest, ModulesWithoutKeysAnswerZeroAndKeepTheirState) {
  for (const Row& r : kRows) {
    if (r.max_key != 0) {
      continue;
    }
    SCOPED_TRACE(r.name);
    Module m(r.filler);
    // Seeds first so that a module with a state holds something that a stray key call could alter.
    // The copy taken next keeps those bytes for the comparison.
    m.table.seed64(m.area(), 99);
    const Module before = m;
    EXPECT_EQ(m.table.key32(m.area(), 5), 0);
    EXPECT_EQ(m.table.key64(m.area(), 5), 0);
    EXPECT_EQ(m.table.key_double(m.area(), 5.0), 0);
    EXPECT_EQ(m.table.subkey32(m.area(), 5), 0);
    EXPECT_EQ(m.table.subkey64(m.area(), 5), 0);
    // Compares the whole state array and not only the bytes the module uses, so a write past its
    // own state is noticed too.
    EXPECT_EQ(std::memcmp(m.state, before.state, sizeof m.state), 0);
  }
}

TEST_F(FillerTest, FillerAndStateSizeMessages) {
  // Neither message is posted at the default threshold, so it has to be opened before any filler
  // runs.
  host::option_set_text("OSENV.ZUL_RNG_MESSAGES", u"ALL");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row, so that the count of exactly one message belongs to this module alone.
    host::clear_journal(rngtest::default_journal());
    gx::RngMethodTable t{};
    r.filler(&t, 0);
    auto posts = rngtest::posts_of(gx::RNG_MSG_FILLER);
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].args.size(), 1u);
    // The filler message shows the description and falls back to the name for RANUNI, while the
    // state-size message further down carries the name for every module.
    const char* note = r.description != nullptr ? r.description : r.name;
    EXPECT_EQ(host::narrow(posts[0].args[0].text), note);
    EXPECT_EQ(host::narrow(posts[0].text),
              std::string("Installed the random-number method ") + note + ".");

    // Called for its message alone; the size it returns is checked through the second argument of
    // the post.
    t.state_size();
    posts = rngtest::posts_of(gx::RNG_MSG_STATE_SIZE);
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].args.size(), 2u);
    EXPECT_EQ(host::narrow(posts[0].args[0].text), r.name);
    EXPECT_EQ(posts[0].args[1].i, static_cast<std::int64_t>(r.state_bytes));
  }
  // Under the default threshold neither is posted.
  rngtest::reset_environment();
  gx::RngMethodTable t{};
  gx::rng_install_xor64(&t, 0);
  t.state_size();
  // The loop's last module left messages behind, so an empty record also depends on the reset
  // above having removed them.
  EXPECT_TRUE(rngtest::records().empty());
}

// Has no expectations: the test passes if every filler returns from a null table without crashing.
TEST_F(FillerTest, NullTableIsIgnored) {
  for (const Row& r : kRows) {
    r.filler(nullptr, 0);
  }
}

}  // namespace
