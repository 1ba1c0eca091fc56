// Stream initialisation, method selection, the library's messages and the
// automatic seeds.
#include <cmath>
#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#include "frame/util/missing.h"
#include "platform/nls.h"
#include "rng/hash.h"
#include "rng/mt.h"
#include "rng/options.h"
#include "rng_test_support.h"

namespace {

using rngtest::OpenStream;
using rngtest::posts_of;
using rngtest::records;

// Opens random streams from a method name, a seed and a key and checks the installed table, the
// seed, the status, the numbers drawn and the messages posted. Options go into the host's store
// first, because the default method, the message filter and a debug seed are taken from there. A
// bad name, seed or key still yields a working stream, with the trouble shown in its status or in
// a post. The tests of automatic seeds go through the option, replaced hardware steps and the
// clock; the globals behind those steps outlive a test and must be set before use.
class StreamTest : public rngtest::RngTest {};

// Errors alone pass by default, so tests that expect a warning or a note call this before they
// open the stream.
void set_messages(const char16_t* value) { host::option_set_text("OSENV.ZUL_RNG_MESSAGES", value); }

TEST_F(StreamTest, SeedValueAloneGivesTheHybridWithThatSeed) {
  // With everything let through, an absent post below means that the library raised none, not that
  // the filter held it back.
  set_messages(u"ALL");
  gx::RngStream s{};
  s.seed_value = 12345;
  EXPECT_EQ(gx::rng_stream_open(&s), 0);
  EXPECT_STREQ(s.method_table->name, "MTHYBRID");
  EXPECT_EQ(std::u16string(s.method_name), u"MTHYBRID");
  // The table lies inside the stream, and method_table and requested_name point into it, so a
  // plain copy of an open stream would still point at the first one.
  EXPECT_EQ(s.method_table, &s.inline_table);
  EXPECT_EQ(s.requested_name, s.inline_table.name);
  EXPECT_EQ(s.magic, 123456789u);
  EXPECT_EQ(s.seed, 12345u);
  EXPECT_EQ(s.seed_in_use, 12345u);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(s.ready, 1);
  EXPECT_EQ(s.state_bytes, 2500u);
  EXPECT_EQ(s.uniform, s.inline_table.uniform);
  EXPECT_EQ(s.seed_hash, gx::fmix32(12345));
  // No method note for a stream that asked for no method.
  EXPECT_TRUE(posts_of(gx::RNG_MSG_METHOD_SEED).empty());
  EXPECT_TRUE(posts_of(gx::RNG_MSG_SEED_CHANGED).empty());
}

TEST_F(StreamTest, NonIntegralSeedIsMappedWithAWarning) {
  set_messages(u"WARN");
  // 2.5 is 0.625 times 2^2 and lands on 2^30, within the 32-bit limit that the post carries in
  // args[1].
  OpenStream s(2.5);
  EXPECT_EQ(s.stream.seed, 1073741824u);
  EXPECT_EQ(s.stream.status, 0u);
  const auto posts = posts_of(gx::RNG_MSG_SEED_CHANGED);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].severity, SEVERITY_WARNING);
  ASSERT_EQ(posts[0].args.size(), 5u);
  EXPECT_EQ(posts[0].args[0].d, 2.5);
  EXPECT_EQ(posts[0].args[1].u, 0xffffffffu);
  EXPECT_EQ(posts[0].args[2].text, u"MTHYBRID");
  EXPECT_EQ(posts[0].args[3].u, 1073741824u);

  // 2^40 given as a double maps through its mantissa 0.5 to 1.
  OpenStream big(0x1p40);
  EXPECT_EQ(big.stream.seed, 1u);
  // Given as the integer seed it is applied truncated, without a message.
  host::clear_journal(rngtest::default_journal());
  gx::RngStream direct{};
  // The shift binds tighter than the or, so this is 2^40 + 77, whose low 32 bits are 77. The
  // stream must then draw the same number as a state seeded with 77.
  direct.seed = std::uint64_t{1} << 40 | 77;
  gx::rng_stream_open(&direct);
  EXPECT_TRUE(posts_of(gx::RNG_MSG_SEED_CHANGED).empty());
  gx::MtState expected{};
  gx::mthybrid_seed32(&expected, 77);
  EXPECT_EQ(direct.uniform(direct.state), gx::mt_uniform(&expected));
}

TEST_F(StreamTest, SeedsThatAskForAnAutomaticSeed) {
  // A fixed automatic seed makes the replacement recognisable: a stream that ends up with 42 has
  // taken this path.
  host::option_set_double("vqsor.RNGSEED", 42);
  for (double seed : {0.0, -3.0, gx::kMissing, -HUGE_VAL}) {
    OpenStream s(seed);
    EXPECT_EQ(s.stream.seed, 42u) << seed;
    EXPECT_EQ(s.stream.status, 0u);
    // Sixteen top bits all set would be a NaN, and none may remain in seed_value once the stream
    // has its seed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s.stream.seed_value) >> 48 == 0xffff, false);
  }
  // NaN and infinity cannot be mapped: an error message, then an automatic seed.
  set_messages(u"ERROR");
  // Only positive infinity belongs here; the negative one counts as a request for an automatic
  // seed, as -3 does.
  for (double seed : {std::nan(""), HUGE_VAL}) {
    host::clear_journal(rngtest::default_journal());
    OpenStream s(seed);
    EXPECT_EQ(s.stream.seed, 42u);
    EXPECT_EQ(posts_of(gx::RNG_MSG_SEED_MAPPING).size(), 1u);
    EXPECT_EQ(s.stream.ready, 1);
  }
}

TEST_F(StreamTest, ReinitialisingKeepsTheMethodAndRepeatsTheSequence) {
  set_messages(u"NOTES");
  OpenStream s(777, "MT1998");
  EXPECT_EQ(posts_of(gx::RNG_MSG_METHOD_SEED).size(), 1u);
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) {
    first.push_back(s.stream.slots.normal(&s.stream));
  }
  // Seeds again from what the stream holds and keeps its method. The exact comparison below would
  // fail if the stream went on from its old position.
  EXPECT_EQ(gx::rng_stream_init(&s.stream), 0u);
  EXPECT_STREQ(s.stream.method_table->name, "MT1998");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.stream.slots.normal(&s.stream), first[i]);
  }
  EXPECT_EQ(posts_of(gx::RNG_MSG_METHOD_SEED).size(), 1u);
}

// A stand-in method with a key flag only: key and subkey are packed.
std::uint32_t g_packed_key = 0;
// Keeps the value that rng_stream_init hands to key32, so that the test can see how key and subkey
// were combined.
std::int32_t record_key(void*, std::uint32_t key) {
  g_packed_key = key;
  return 0;
}
std::uint64_t stand_in_size() { return 8; }

TEST_F(StreamTest, PackedKeyIsLimitedButStillApplied) {
  set_messages(u"ERROR");
  gx::RngStream s{};
  // The table is filled by hand and init is called instead of open, since the method is already in
  // place. The flags offer a 32-bit key and no separate subkey, so both have to share one number.
  gx::rng_fill_identity(&s.inline_table, "STANDIN", nullptr, gx::RNG_KEY32 | gx::RNG_SEED32);
  s.inline_table.word_bits = 32;
  s.inline_table.max_seed = 0xffffffffu;
  s.inline_table.max_key = 0xffffffffu;
  s.inline_table.seed32 = gx::return_zero<std::int32_t, void*, std::uint32_t>;
  s.inline_table.key32 = record_key;
  s.inline_table.state_size = stand_in_size;
  s.method_table = &s.inline_table;
  s.requested_name = s.inline_table.name;
  s.seed = 5;
  s.key = 1024;
  s.subkey = 3;
  EXPECT_EQ(gx::rng_stream_init(&s), gx::RNG_KEY_RANGE);
  // 1024 times 2^21 is 2^31, and with subkey 3 the packed key is 2147483651. The key is over its
  // limit of 1023, yet the packed value still fits 32 bits and is passed on unchanged.
  EXPECT_EQ(g_packed_key, static_cast<std::uint32_t>((std::uint64_t{1024} << 21) | 3));
  const auto posts = posts_of(gx::RNG_MSG_KEY_TOO_LARGE);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].args[0].u, 1024u);
  EXPECT_EQ(posts[0].args[1].u, 1023u);

  s.key = 1023;
  EXPECT_EQ(gx::rng_stream_init(&s), 0u);
  EXPECT_EQ(g_packed_key, (1023u << 21) | 3u);
}

// A subkey wider than its bits would reach the key's bits: (1, 0) and
// (0, 2^21) are one stream. It is reported like a key too large for its
// bits, and applied all the same, so that no stream changes.
TEST_F(StreamTest, PackedSubkeyTooWideIsReportedAndStillApplied) {
  set_messages(u"ERROR");
  struct Case {
    const char* method;
    std::uint64_t key, subkey;
    GxStatus status;
    std::uint64_t limit;  // 0: nothing posted
  };
  // The rows sit on both sides of the limit: 2^21 - 1 = 2097151 is the widest subkey for PCG32I
  // and 2^43 - 1 for PCG64I, and one more is reported.
  const Case cases[] = {
      {"PCG32I", 0, (1u << 21) - 1, 0, 0},
      {"PCG32I", 0, 1u << 21, gx::RNG_KEY_RANGE, (1u << 21) - 1},
      {"PCG32I", 1, 0, 0, 0},
      {"PCG64I", 0, (std::uint64_t{1} << 43) - 1, 0, 0},
      {"PCG64I", 0, std::uint64_t{1} << 43, gx::RNG_KEY_RANGE, (std::uint64_t{1} << 43) - 1},
      {"SUBKEY32", 1, std::uint64_t{1} << 40, gx::RNG_KEY_RANGE, (1u << 21) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.subkey));
    host::clear_journal(rngtest::default_journal());
    gx::RngStream s{};
    s.seed_value = 9;
    s.key = c.key;
    s.subkey = c.subkey;
    s.requested_name = c.method;
    // Open returns 0 even for a key out of range, so a caller has to look at the stream's status.
    EXPECT_EQ(gx::rng_stream_open(&s), 0);
    EXPECT_EQ(s.status, c.status);
    const auto posts = posts_of(gx::RNG_MSG_KEY_TOO_LARGE);
    ASSERT_EQ(posts.size(), c.limit != 0 ? 1u : 0u);
    if (c.limit != 0) {
      EXPECT_EQ(posts[0].args[0].u, c.subkey);
      EXPECT_EQ(posts[0].args[1].u, c.limit);
    }
  }
  // The stream is the one the packed value selects, as before.
  gx::RngStream wide{};
  wide.seed_value = 9;
  // Key 0 with subkey 2^21 packs to 2097152, the same as key 1 with subkey 0, so both streams must
  // step alike.
  wide.subkey = 1u << 21;
  wide.requested_name = "PCG32I";
  gx::rng_stream_open(&wide);
  gx::RngStream keyed{};
  keyed.seed_value = 9;
  keyed.key = 1;
  keyed.requested_name = "PCG32I";
  gx::rng_stream_open(&keyed);
  EXPECT_EQ(keyed.status, 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(wide.method_table->next32(wide.state), keyed.method_table->next32(keyed.state));
  }
}

TEST_F(StreamTest, BadKeyValuesGiveAStatusAndAUsableStream) {
  set_messages(u"ERROR");
  for (double key : {-1.0, 2.5, 0x1p33, std::nan("")}) {
    host::clear_journal(rngtest::default_journal());
    gx::RngStream s{};
    s.seed_value = 3;
    s.key_value = key;
    EXPECT_EQ(gx::rng_stream_open(&s), 0) << key;
    EXPECT_EQ(s.status, gx::RNG_KEY_RANGE) << key;
    EXPECT_EQ(posts_of(gx::RNG_MSG_KEY_INVALID).size(), 1u) << key;
    const double u = s.slots.uniform(&s);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  gx::RngStream missing{};
  missing.key_value = gx::kMissing;
  gx::rng_stream_open(&missing);
  // A missing key means no key: it is turned into 0 without an error, unlike the NaN in the loop
  // above.
  EXPECT_EQ(missing.key_value, 0.0);
  EXPECT_EQ(missing.status, 0u);
}

struct SelectCase {
  const char* name;       // requested name, or null
  const char16_t* option; // "OSENV.ZUL_RNG_METHOD", or null
  const char* installed;
  GxStatus status;
};

TEST_F(StreamTest, MethodSelection) {
  // A requested name is matched without regard to case and surrounding blanks, and it wins over
  // the option; a blank name counts as none and lets the option decide. The option's text ignores
  // case too but not blanks, so u"MTHYBRID " is unknown. The rows that fail install MTHYBRID and
  // say so in the status.
  const SelectCase cases[] = {
      {" MTHYBRID  ", nullptr, "MTHYBRID", 0},
      {"mt2002", nullptr, "MT32", 0},
      {"Mt1998", nullptr, "MT1998", 0},
      {"MT32", nullptr, "MT32", 0},
      {"MT19937", nullptr, "MTHYBRID", gx::RNG_UNKNOWN_METHOD},
      {"ABC", nullptr, "MTHYBRID", gx::RNG_UNKNOWN_METHOD},
      {"MTHYBRIDMTHYBRID", nullptr, "MTHYBRID", gx::RNG_UNKNOWN_METHOD},
      {"   ", nullptr, "MTHYBRID", 0},
      {"   ", u"mt1998", "MT1998", 0},
      {nullptr, u"MT32", "MT32", 0},
      {nullptr, u"MTHYBRID ", "MTHYBRID", gx::RNG_UNKNOWN_METHOD},
      {nullptr, u"", "MTHYBRID", 0},
      {nullptr, nullptr, "MTHYBRID", 0},
      {"MT32", u"MT1998", "MT32", 0},
      {"mt", nullptr, "MT64", 0},
      {"ThreeFry", nullptr, "FRY4X64", 0},
      {" tf2 ", nullptr, "FRY2X64", 0},
      {nullptr, u"pcg", "PCG64I", 0},
      // The further generator modules.
      {"XORGENS", nullptr, "XORGENS", 0},
      {"xor64", nullptr, "XOR64", 0},
      {"Xor128", nullptr, "XOR128", 0},
      {"XOR1024", nullptr, "XOR1024", 0},
      {" xor4096", nullptr, "XOR4096", 0},
      {"subkey32", nullptr, "SUBKEY32", 0},
      {"SUBKEY64", nullptr, "SUBKEY64", 0},
      {"RanUni", nullptr, "RANUNI", 0},
      {nullptr, u"mh3", "MH3", 0},
      // The fixture has no hardware random instruction: the hardware names
      // fall back to the default method.
      {"HARD", nullptr, "MTHYBRID", gx::RNG_METHOD_UNAVAILABLE},
      {"RDRAND", nullptr, "MTHYBRID", gx::RNG_METHOD_UNAVAILABLE},
      {"hardware", nullptr, "MTHYBRID", gx::RNG_METHOD_UNAVAILABLE},
      {"TRNG", nullptr, "MTHYBRID", gx::RNG_METHOD_UNAVAILABLE},
  };
  for (const SelectCase& c : cases) {
    // An option set by an earlier row would otherwise choose the method for rows that set none.
    rngtest::reset_environment();
    if (c.option != nullptr) {
      host::option_set_text("OSENV.ZUL_RNG_METHOD", c.option);
    }
    gx::RngMethodTable table{};
    // The length -1 marks a terminated name, and flags of 0 a byte string rather than UTF-16.
    EXPECT_EQ(gx::rng_select_method(c.name, -1, &table, 0), c.status)
        << (c.name ? c.name : "(null)");
    EXPECT_STREQ(table.name, c.installed) << (c.name ? c.name : "(null)");
    // The same through a stream.
    gx::RngStream s{};
    s.seed_value = 1;
    s.requested_name = c.name;
    gx::rng_stream_open(&s);
    EXPECT_EQ(s.status, c.status);
    EXPECT_STREQ(s.method_table->name, c.installed);
  }
  // A UTF-16 name, and a null table.
  gx::RngMethodTable table{};
  EXPECT_EQ(gx::rng_select_method(u"mt1998", -1, &table, gx::RNG_STREAM_WIDE_NAME), 0u);
  EXPECT_STREQ(table.name, "MT1998");
  EXPECT_EQ(gx::rng_select_method("MT32", -1, nullptr, 0), 0u);
}

// What a stream opened without a name gets, as the engine checks it before
// drawing: the method installed, whether it steps by a key alone (one
// number on every draw without one), and the option's text when it names
// no method.
TEST_F(StreamTest, MethodCheckOfTheOption) {
  struct Case {
    const char16_t* option;  // null: not set
    GxStatus status;
    const char* installed;
    bool needs_key;
    std::u16string asked;
  };
  // HARDWARE is a known name that cannot be served here, so its status differs from that of BOGUS,
  // though both end at MTHYBRID. The row with a trailing blank shows that the text is reported as
  // it was set, blank included.
  const Case cases[] = {
      {nullptr, 0, "MTHYBRID", false, u""},
      {u"SUBKEY32", 0, "SUBKEY32", true, u"SUBKEY32"},
      {u"subkey64", 0, "SUBKEY64", true, u"subkey64"},
      {u"FRY2X32", 0, "FRY2X32", false, u"FRY2X32"},  // keyed, but draws without a key
      {u"BOGUS", gx::RNG_UNKNOWN_METHOD, "MTHYBRID", false, u"BOGUS"},
      {u"SUBKEY32 ", gx::RNG_UNKNOWN_METHOD, "MTHYBRID", false, u"SUBKEY32 "},
      {u"HARDWARE", gx::RNG_METHOD_UNAVAILABLE, "MTHYBRID", false, u"HARDWARE"},
  };
  for (const Case& c : cases) {
    rngtest::reset_environment();
    if (c.option != nullptr) host::option_set_text("OSENV.ZUL_RNG_METHOD", c.option);
    SCOPED_TRACE(host::narrow(c.asked));
    gx::RngMethodCheck check;
    gx::rng_check_method(&check);
    EXPECT_EQ(check.status, c.status);
    EXPECT_STREQ(check.name, c.installed);
    EXPECT_EQ(check.needs_key, c.needs_key);
    EXPECT_EQ(std::u16string(check.asked, static_cast<std::size_t>(check.asked_length)), c.asked);
  }
  // The subtract-with-key methods do give one number forever without a key.
  for (const char* name : {"SUBKEY32", "SUBKEY64"}) {
    rngtest::reset_environment();
    gx::RngStream s{};
    s.seed_value = 5;
    s.requested_name = name;
    gx::rng_stream_open(&s);
    const double first = s.slots.uniform(&s);
    EXPECT_EQ(s.slots.uniform(&s), first) << name;
  }
}

// Every accepted name, with the module it installs.
struct NamedMethod {
  const char* name;
  const char* installed;
};
constexpr NamedMethod kAllNames[] = {
    {"FRY2X32", "FRY2X32"},      {"FRY2X64", "FRY2X64"},      {"FRY4X64", "FRY4X64"},
    {"HARD", "RDRAND"},          {"HARDWARE", "RDRAND"},      {"MH3", "MH3"},
    {"MT", "MT64"},              {"MT1998", "MT1998"},        {"MT2002", "MT32"},
    {"MT32", "MT32"},            {"MT64", "MT64"},            {"MTHYBRID", "MTHYBRID"},
    {"PCG", "PCG64I"},           {"PCG32I", "PCG32I"},        {"PCG64I", "PCG64I"},
    {"RANUNI", "RANUNI"},        {"RDRAND", "RDRAND"},        {"SUBKEY32", "SUBKEY32"},
    {"SUBKEY64", "SUBKEY64"},    {"TF", "FRY4X64"},           {"TF2", "FRY2X64"},
    {"TF4", "FRY4X64"},          {"THREEFRY", "FRY4X64"},     {"THREEFRY2X32", "FRY2X32"},
    {"THREEFRY2X64", "FRY2X64"}, {"THREEFRY4X64", "FRY4X64"}, {"TRNG", "RDRAND"},
    {"XOR64", "XOR64"},          {"XOR128", "XOR128"},        {"XOR1024", "XOR1024"},
    {"XOR4096", "XOR4096"},      {"XORGENS", "XORGENS"},
};
// Stops the build when a row is added or lost without this count being changed.
static_assert(std::size(kAllNames) == 32);

TEST_F(StreamTest, EveryNameInstallsItsOwnModule) {
  // The hardware names need both passes: RDRAND is installed with the instruction, MTHYBRID
  // without it. Each pass tries 32 names in three spellings, which makes 96 selections.
  for (const bool instruction : {false, true}) {
    host::set_cpu_random(instruction ? host::CpuRandom::Present : host::CpuRandom::Absent);
    for (const NamedMethod& m : kAllNames) {
      std::string lower = m.name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const std::string& name : {std::string(m.name), lower, "  " + lower + " "}) {
        SCOPED_TRACE(name);
        const bool hardware = std::string(m.installed) == "RDRAND";
        const bool fallback = hardware && !instruction;
        gx::RngMethodTable table{};
        EXPECT_EQ(gx::rng_select_method(name.c_str(), -1, &table, 0),
                  fallback ? gx::RNG_METHOD_UNAVAILABLE : 0u);
        EXPECT_STREQ(table.name, fallback ? "MTHYBRID" : m.installed);
      }
    }
  }
}

TEST_F(StreamTest, FailingTranscoderCountsAsNoName) {
  struct Failing : Transcoder {};
  static Failing failing;
  // Writes no text and returns an error, so the requested MT1998 cannot be read as a name.
  failing.transcode = [](Transcoder*, const void*, std::int64_t, char16_t*, std::int64_t,
                         std::int64_t*, std::int64_t) -> GxStatus { return 0x803fc0ddu; };
  HostEnvironment* env = host::services()->host_environment;
  Transcoder* saved = env->default_transcoder;
  env->default_transcoder = &failing;
  host::option_set_text("OSENV.ZUL_RNG_METHOD", u"MT32");
  gx::RngMethodTable table{};
  // The failed conversion leaves the status at 0 and the option's MT32 is taken; the trouble shows
  // only in the post checked below.
  EXPECT_EQ(gx::rng_select_method("MT1998", -1, &table, 0), 0u);
  // Restored before the checks, because the host environment is shared with the tests that follow.
  env->default_transcoder = saved;
  EXPECT_STREQ(table.name, "MT32");
  EXPECT_EQ(posts_of(0x803fc0ddu).size(), 1u);
}

TEST_F(StreamTest, FillerContract) {
  gx::RngMethodTable table;
  // Filled with 0xab so that a slot the filler skips shows as garbage; the null checks below then
  // prove that it writes the unused slots too.
  std::memset(static_cast<void*>(&table), 0xab, sizeof table);
  gx::rng_install_mt1998(&table, 0);
  EXPECT_EQ(table.name_capacity, 16);
  EXPECT_EQ(table.description_capacity, 64);
  EXPECT_EQ(table.flags, 0x28afu);
  EXPECT_STREQ(table.description, "1998 32-bit Mersenne Twister");
  EXPECT_EQ(std::u16string(table.wide_name), u"MT1998");
  // 624 words of 4 bytes are 2496 bytes, or 19968 bits; the full state_size() is four bytes more.
  EXPECT_EQ(table.settable_state_bytes, 2496u);
  EXPECT_EQ(table.settable_state_bits, 19968);
  EXPECT_EQ(table.max_seed, 0xffffffffu);
  EXPECT_EQ(table.uniform, gx::mt_uniform);
  EXPECT_EQ(table.seek32, nullptr);
  EXPECT_EQ(table.unused_slot, nullptr);
  EXPECT_EQ(table.uniform64_open, nullptr);
  EXPECT_EQ(table.state_size(), 2500u);
  EXPECT_EQ((gx::return_zero<std::int32_t, void*, double>(nullptr, 1.0)), 0);
}

TEST_F(StreamTest, MessagesFollowTheSeverityAndLimitOptions) {
  // By default only errors.
  EXPECT_EQ(gx::rng_message(SEVERITY_NOTE, gx::RNG_MSG_METHOD, "x"), 0u);
  // A message held back by the filter returns 0 as well, so only the journal tells whether it was
  // posted.
  EXPECT_EQ(gx::rng_message(SEVERITY_WARNING, gx::RNG_MSG_METHOD, "x"), 0u);
  EXPECT_EQ(gx::rng_message(SEVERITY_ERROR, gx::RNG_MSG_METHOD, "x"), 0u);
  auto posts = posts_of(gx::RNG_MSG_METHOD);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].severity, SEVERITY_ERROR);

  // "notes": notes and warnings too, severity 1 not.
  rngtest::reset_environment();
  set_messages(u"notes");
  gx::rng_message(SEVERITY_INFO, gx::RNG_MSG_FILLER, "one");
  gx::rng_message(SEVERITY_NOTE, gx::RNG_MSG_FILLER, "two");
  gx::rng_message(SEVERITY_WARNING, gx::RNG_MSG_FILLER, "three");
  posts = posts_of(gx::RNG_MSG_FILLER);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].args[0].text, u"two");
  EXPECT_EQ(posts[1].severity, SEVERITY_WARNING);

  // SEVERITY "NOTE" lifts severity 1 to a note.
  host::option_set_text("OSENV.ZUL_RNG_SEVERITY", u"NOTE");
  // The option was changed between two messages and already applies here, so its value is not
  // fixed at first use. Posts add up in the journal, which makes this the third.
  gx::rng_message(SEVERITY_INFO, gx::RNG_MSG_FILLER, "four");
  posts = posts_of(gx::RNG_MSG_FILLER);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].severity, SEVERITY_NOTE);
  EXPECT_EQ(posts[2].args[0].text, u"four");
}

TEST_F(StreamTest, HundredAndOneNotesThenSilence) {
  set_messages(u"NOTES");
  // No limit is set, and the result fits a count that starts at 100 and still lets 0 through: 100
  // down to 0 are 101 notes, and the other 49 are dropped.
  for (int i = 0; i < 150; ++i) {
    gx::rng_message(SEVERITY_NOTE, gx::RNG_MSG_METHOD, "n");
  }
  EXPECT_EQ(posts_of(gx::RNG_MSG_METHOD).size(), 101u);
  EXPECT_EQ(posts_of(gx::RNG_OPTION_LAST_USE).size(), 1u);
  // Errors have their own count.
  gx::rng_message(SEVERITY_ERROR, gx::RNG_MSG_METHOD, "e");
  EXPECT_EQ(posts_of(gx::RNG_MSG_METHOD).size(), 102u);
}

TEST_F(StreamTest, NoJournalMeansSilenceAndWorkingStreams) {
  host::services()->default_journal = nullptr;
  set_messages(u"ALL");
  EXPECT_EQ(gx::rng_message(SEVERITY_ERROR, gx::RNG_MSG_METHOD, "x"), 0u);
  // Seed and name would each cause a message. Without a journal the results stay the same: 2.5
  // maps to 2^30, and the unknown name is reported in the status.
  OpenStream s(2.5, "ABC");
  EXPECT_EQ(s.stream.status, gx::RNG_UNKNOWN_METHOD);
  EXPECT_EQ(s.stream.seed, 1073741824u);
  const double u = s.stream.slots.uniform(&s.stream);
  EXPECT_GT(u, 0.0);
  EXPECT_LT(u, 1.0);
}

TEST_F(StreamTest, NullStreams) {
  EXPECT_EQ(gx::rng_stream_init(nullptr), GX_NULL_ARGUMENT);
  EXPECT_EQ(gx::rng_apply_seed(nullptr), GX_NULL_ARGUMENT);
  // Open has a plain result of its own, 1 for failure, where the other two give a status code.
  EXPECT_EQ(gx::rng_stream_open(nullptr), 1);
}

// ---- automatic seeds ----

std::uint64_t g_hw64 = 0;
std::uint32_t g_hw32 = 0;
// Shared by all four step functions and not cleared by them, so a test sets it to 0 before it
// counts.
int g_hw_calls = 0;
// A step returns 1 when it delivered a number and 0 when it did not; the library tries again on 0.
std::int32_t step64(std::uint64_t* v) {
  ++g_hw_calls;
  *v = g_hw64;
  return 1;
}
std::int32_t step32(std::uint32_t* v) {
  ++g_hw_calls;
  *v = g_hw32;
  return 1;
}
std::int32_t failing64(std::uint64_t* v) {
  ++g_hw_calls;
  *v = 0;
  return 0;
}
std::int32_t failing32(std::uint32_t* v) {
  ++g_hw_calls;
  *v = 0;
  return 0;
}

TEST_F(StreamTest, DebugSeedOptionWins) {
  // Taken ahead of the clock, the source left over here because the fixture has no hardware
  // instruction.
  host::option_set_double("vqsor.RNGSEED", 42);
  EXPECT_EQ(gx::rng_auto_seed64(), 42u);
  EXPECT_EQ(gx::rng_auto_seed32(), 42u);
  // Outside [1, 2^64) the option counts as unset.
  host::set_fixed_clock(1000, 0, 1);
  // Two values below 1, the first value past the range and a NaN. The clock seed that takes over
  // must not be 0 and must stay below 2^31.
  for (double bad : {-5.0, 0.5, 0x1p64, std::nan("")}) {
    host::option_set_double("vqsor.RNGSEED", bad);
    const std::uint32_t s = gx::rng_auto_seed32();
    EXPECT_NE(s, 0u);
    EXPECT_LT(s, 0x80000000u);
  }
}

TEST_F(StreamTest, HardwareDrawsAndTheirBound) {
  host::set_cpu_random(host::CpuRandom::Present);
  EXPECT_EQ(gx::rdrand_supported(), 1);
  gx::rng_set_hardware_steps(step32, step64);
  // Neighbouring draws with different results: 2049 becomes 1, while 2048 is passed on unchanged.
  g_hw64 = 2049;
  EXPECT_EQ(gx::rng_auto_seed64(), 1u);
  g_hw64 = 2048;
  EXPECT_EQ(gx::rng_auto_seed64(), 2048u);
  g_hw32 = 0xffffffffu;  // low 31 bits 2^31 - 1 become 1
  EXPECT_EQ(gx::rng_auto_seed32(), 1u);
  g_hw32 = 0x80000000u;  // low 31 bits 0 become 1
  EXPECT_EQ(gx::rng_auto_seed32(), 1u);
  g_hw32 = 0x80000005u;
  EXPECT_EQ(gx::rng_auto_seed32(), 5u);

  // A step that always fails: ten tries, then the clock.
  gx::rng_set_hardware_steps(failing32, failing64);
  host::set_fixed_clock(5000, 0, 3);
  g_hw_calls = 0;
  const std::uint64_t s64 = gx::rng_auto_seed64();
  EXPECT_EQ(g_hw_calls, gx::kHardwareTries);
  EXPECT_NE(s64, 0u);
  // The counter still holds the 64-bit tries, so it is cleared before the 32-bit ones are counted.
  g_hw_calls = 0;
  EXPECT_NE(gx::rng_auto_seed32(), 0u);
  EXPECT_EQ(g_hw_calls, gx::kHardwareTries);

  // An invalid record, or no bit 30: the hardware is not asked.
  for (auto mode : {host::CpuRandom::Absent, host::CpuRandom::InvalidRecord}) {
    host::set_cpu_random(mode);
    EXPECT_EQ(gx::rdrand_supported(), 0);
    // Steps that would succeed are put back, so a count of 0 proves that the support check comes
    // first.
    gx::rng_set_hardware_steps(step32, step64);
    g_hw_calls = 0;
    gx::rng_auto_seed64();
    EXPECT_EQ(g_hw_calls, 0);
  }
}

TEST_F(StreamTest, ClockSeedsFollowTheClock) {
  host::set_fixed_clock(1700000000, 0, 10);
  const std::uint64_t a = gx::rng_auto_seed64();
  // Each reading moves the fixed clock on by 10 microseconds, so it is set anew to repeat the same
  // readings.
  host::set_fixed_clock(1700000000, 0, 10);
  EXPECT_EQ(gx::rng_auto_seed64(), a);  // the same clock readings, the same seed
  EXPECT_LT(a, std::uint64_t{1} << 53);
  host::set_fixed_clock(1700000001, 0, 10);
  EXPECT_NE(gx::rng_auto_seed64(), a);

  // Expected 32-bit seed from the published rule on the two readings.
  host::set_fixed_clock(1700000000, 0, 10);
  const double t0 = 1700000000.0;
  const double t1 = 1700000000.0 + 10e-6;
  // Doubles near 1.7e9 lie 2^-22 apart, so t1 - t0 is 42 such steps, about 1.0014e-5 and not 1e-5.
  // The difference has to be taken from the readings, as here, for the seed to match. x is then
  // about 1.7e14.
  const double x = t1 * 1.0000000000000009 / (t1 - t0);
  // A quotient this large is first reduced modulo 2^32; the mask then clears the top bit, which
  // keeps the seed below 2^31.
  const auto expected =
      static_cast<std::uint32_t>(static_cast<std::int64_t>(std::fmod(x, 0x1p32))) & 0x7fffffffu;
  EXPECT_EQ(gx::rng_auto_seed32(), expected == 0 ? 1u : expected);
}

TEST_F(StreamTest, FrozenClockEndsItsPolling) {
  // A step of 0 gives the same reading for ever, so waiting for a later one has to end by itself,
  // and a seed other than 0 is still expected.
  host::set_fixed_clock(1234, 0, 0);
  const std::uint32_t s = gx::rng_clock_seed32();
  EXPECT_NE(s, 0u);
  EXPECT_EQ(gx::rng_clock(), 1234.0);
}

}  // namespace
