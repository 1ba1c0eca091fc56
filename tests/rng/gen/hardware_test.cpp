// The hardware random module with scripted instruction steps, without the
// instruction, with an instruction that never delivers, and (where the
// processor has it) with the real one.
#include <deque>

#include "gen_support.h"
#include "rng/gen/frame.h"

namespace {

using gentest::Module;

// What the scripted instruction delivers, and how often it was executed.
std::deque<std::uint64_t> g_words;
// The counters and the script are globals because the instruction steps receive only the address
// of the result and have no state pointer to carry them.
int g_steps32 = 0;
int g_steps64 = 0;
// While set, each step reports failure and leaves the script untouched.
bool g_fail = false;

std::uint64_t take() {
  // Calling front on an empty deque is undefined, so an overdraw is reported as a test failure and
  // answered with 0, and the test runs on.
  if (g_words.empty()) {
    ADD_FAILURE() << "the script ran out of words";
    return 0;
  }
  const std::uint64_t w = g_words.front();
  g_words.pop_front();
  return w;
}
// The return value says whether a word was delivered, 1 for yes and 0 for no. The value alone
// cannot tell, since 0 is also a possible random word.
std::int32_t scripted32(std::uint32_t* value) {
  // Counts failed executions too, which the test of the retry limit depends on.
  ++g_steps32;
  *value = g_fail ? 0 : static_cast<std::uint32_t>(take());
  return g_fail ? 0 : 1;
}
std::int32_t scripted64(std::uint64_t* value) {
  ++g_steps64;
  *value = g_fail ? 0 : take();
  return g_fail ? 0 : 1;
}

class HardwareTest : public rngtest::RngTest {
 protected:
  // The globals outlive each test, so words or a failure flag left by one would otherwise reach
  // the next.
  void SetUp() override {
    RngTest::SetUp();
    g_words.clear();
    g_steps32 = 0;
    g_steps64 = 0;
    g_fail = false;
  }
  // The host's processor mode, then the module's kept answer forgotten.
  static void use(host::CpuRandom mode) {
    // The mode has to be set first. Setting the steps drops the module's kept answer, and the next
    // draw then asks the host again and finds the new mode.
    host::set_cpu_random(mode);
    gx::rng_set_hardware_steps(scripted32, scripted64);
  }
};

// The same words through a listed step, for the expected values.
struct Listed {
  // Words are removed as they are drawn, so the number used is the script's length less what
  // remains. There is no check for an empty list, so a script must be long enough for every
  // conversion.
  std::deque<std::uint64_t> words;
};
std::uint64_t listed64(void* state) {
  auto* l = static_cast<Listed*>(state);
  const std::uint64_t w = l->words.front();
  l->words.pop_front();
  return w;
}
std::uint32_t listed32(void* state) { return static_cast<std::uint32_t>(listed64(state)); }

struct SlotCase {
  const char* what;
  // A pointer to a member of the method table, so one loop can call every slot through any
  // module's table.
  gx::RngUniformFn gx::RngMethodTable::*slot;
  gx::RngUniformFn expected;
  // Tells which of the two step counters must move; the other has to stay at 0.
  bool narrow;
};

const SlotCase kSlots[] = {
    {"uniform", &gx::RngMethodTable::uniform, gx::uniform64_open<listed64>, false},
    {"uniform_raw", &gx::RngMethodTable::uniform_raw, gx::uniform64_even<listed64>, false},
    {"32 open", &gx::RngMethodTable::uniform32_open, gx::uniform32_open<listed32>, true},
    {"32 odd", &gx::RngMethodTable::uniform32_odd, gx::uniform32_odd<listed32>, true},
    {"32 plus1", &gx::RngMethodTable::uniform32_plus1, gx::uniform32_plus1<listed32>, true},
    {"32 plain", &gx::RngMethodTable::uniform32_plain, gx::uniform32_plain<listed32>, true},
    {"32 even", &gx::RngMethodTable::uniform32_even, gx::uniform32_even<listed32>, true},
    {"53 open", &gx::RngMethodTable::uniform53_open, gx::uniform53_open<listed64>, false},
    {"53 odd", &gx::RngMethodTable::uniform53_odd, gx::uniform53_odd<listed64>, false},
    {"53 plus1", &gx::RngMethodTable::uniform53_plus1, gx::uniform53_plus1<listed64>, false},
    {"53 plain", &gx::RngMethodTable::uniform53_plain, gx::uniform53_plain<listed64>, false},
    {"53 even", &gx::RngMethodTable::uniform53_even, gx::uniform53_even<listed64>, false},
    {"64 open", &gx::RngMethodTable::uniform64_open, gx::uniform64_open<listed64>, false},
    {"64 odd", &gx::RngMethodTable::uniform64_odd, gx::uniform64_odd<listed64>, false},
    {"64 plus1", &gx::RngMethodTable::uniform64_plus1, gx::uniform64_plus1<listed64>, false},
    {"64 plain", &gx::RngMethodTable::uniform64_plain, gx::uniform64_plain<listed64>, false},
    {"64 even", &gx::RngMethodTable::uniform64_even, gx::uniform64_even<listed64>, false},
    {"full precision", &gx::RngMethodTable::uniform_full_precision,
     gx::uniform_full_precision<listed64>, false},
};

// Each slot must give what the plain conversion template gives for the same words, and must use up
// equally many of them.
TEST_F(HardwareTest, ScriptedWordsReachEverySlot) {
  use(host::CpuRandom::Present);
  Module m(gx::rng_install_rdrand);
  // The leading 0 makes the open forms draw again. The next word, 0x7ff, has its top 53 bits
  // clear, so the 53-bit open form skips it too, while the 64-bit and 32-bit ones accept it.
  const std::deque<std::uint64_t> script = {0, 0x00000000000007ffull, 0x123456789abcdef1ull,
                                            ~std::uint64_t{0}, 0x80000000ffffffffull};
  for (const SlotCase& c : kSlots) {
    g_words = script;
    Listed l{script};
    g_steps32 = g_steps64 = 0;
    // The two sides read separate copies of the script, so the order in which they are evaluated
    // does not matter.
    EXPECT_EQ((m.table.*c.slot)(m.area()), c.expected(&l)) << c.what;
    const std::size_t used = script.size() - l.words.size();
    EXPECT_EQ(g_words.size(), l.words.size()) << c.what;
    // One execution per word drawn: a step that succeeds must not be repeated.
    EXPECT_EQ(c.narrow ? g_steps32 : g_steps64, static_cast<int>(used)) << c.what;
    EXPECT_EQ(c.narrow ? g_steps64 : g_steps32, 0) << c.what;
  }
  g_words = {0xfedcba9876543210ull, 0x0123456789abcdefull};
  EXPECT_EQ(m.next64(), 0xfedcba9876543210ull);
  // The 32-bit step takes a whole script entry and keeps its low half, so this draw uses the
  // second word.
  EXPECT_EQ(m.next32(), 0x89abcdefu);
  // A zero draw is a draw like any other.
  g_words = {0};
  EXPECT_EQ(m.next64(), 0u);
}

TEST_F(HardwareTest, WithoutTheInstructionEverySlotReturnsItsValueForZero) {
  use(host::CpuRandom::Absent);
  Module m(gx::rng_install_rdrand);
  // These are the conversions of the word 0. The odd forms give half a unit, 2^-33 for 32 bits,
  // the plus1 forms one unit, 2^-32, and the open forms end at 0 once their redraws run out.
  const struct {
    gx::RngUniformFn gx::RngMethodTable::*slot;
    double value;
  } cases[] = {
      {&gx::RngMethodTable::uniform32_open, 0.0},
      {&gx::RngMethodTable::uniform53_open, 0.0},
      {&gx::RngMethodTable::uniform64_open, 0.0},
      {&gx::RngMethodTable::uniform, 0.0},
      {&gx::RngMethodTable::uniform32_odd, 0x1p-33},
      {&gx::RngMethodTable::uniform32_plus1, 0x1p-32},
      {&gx::RngMethodTable::uniform32_plain, 0.0},
      {&gx::RngMethodTable::uniform32_even, 0.0},
      {&gx::RngMethodTable::uniform53_odd, 0x1p-53},
      {&gx::RngMethodTable::uniform53_plus1, 0x1p-53},
      {&gx::RngMethodTable::uniform53_plain, 0.0},
      {&gx::RngMethodTable::uniform53_even, 0.0},
      {&gx::RngMethodTable::uniform64_odd, 0x1p-64},
      {&gx::RngMethodTable::uniform64_plus1, 0x1p-64},
      {&gx::RngMethodTable::uniform64_plain, 0.0},
      {&gx::RngMethodTable::uniform64_even, 0.0},
      {&gx::RngMethodTable::uniform_raw, 0.0},
      {&gx::RngMethodTable::uniform_full_precision, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((m.table.*c.slot)(m.area()), c.value);
  }
  EXPECT_EQ(m.next32(), 0u);
  EXPECT_EQ(m.next64(), 0u);
  // The instruction was never executed.
  EXPECT_EQ(g_steps32 + g_steps64, 0);

  // An instruction that never delivers: each draw gives up after its tries
  // with 0, and every slot still returns the same values.
  use(host::CpuRandom::Present);
  // The steps now run but report failure each time, so the expected values stay those of a zero
  // word although the path to them differs.
  g_fail = true;
  for (const auto& c : cases) {
    EXPECT_EQ((m.table.*c.slot)(m.area()), c.value);
  }
  EXPECT_EQ(m.table.uniform64_open(m.area()), 0.0);
  g_steps64 = 0;
  m.table.uniform64_open(m.area());
  // The two limits multiply: each of the kOpenDraws redraws sees 0 only after kHardwareTries
  // failed executions.
  EXPECT_EQ(g_steps64, gx::kOpenDraws * gx::kHardwareTries);
}

TEST_F(HardwareTest, TheAnswerIsKeptUntilTheStepsAreSetAgain) {
  use(host::CpuRandom::Present);
  Module m(gx::rng_install_rdrand);
  g_words = {5};
  EXPECT_EQ(m.next64(), 5u);
  // The processor does not change under a running process: the module keeps
  // its first answer.
  host::set_cpu_random(host::CpuRandom::Absent);
  // The host already says Absent, yet the 6 is delivered, which shows that the module did not ask
  // again.
  g_words = {6};
  EXPECT_EQ(m.next64(), 6u);
  // Until the steps are set again.
  gx::rng_set_hardware_steps(scripted32, scripted64);
  // The script is empty by now, so an executed step would report a failure from take. The 0 has to
  // come from the module's new answer.
  EXPECT_EQ(m.next64(), 0u);
  EXPECT_EQ(gx::rdrand_supported(), 0);
}

TEST_F(HardwareTest, NoStateNoSeedNoKey) {
  use(host::CpuRandom::Present);
  Module m(gx::rng_install_rdrand);
  // A size of 0 means there is nothing to save or restore, and the seeding, key and loading calls
  // below all return 0.
  EXPECT_EQ(m.table.state_size(), 0u);
  const unsigned char bytes[8] = {1};
  EXPECT_EQ(m.table.seed32(m.area(), 5), 0);
  EXPECT_EQ(m.table.seed64(m.area(), 5), 0);
  EXPECT_EQ(m.table.seed_double(m.area(), 5.0), 0);
  EXPECT_EQ(m.table.key64(m.area(), 5), 0);
  EXPECT_EQ(m.table.set_state_bytes(m.area(), bytes, 8, 0), 0);
  m.table.dump_state64(m.area(), 10);
  // Other modules print the omission notice for a negative limit, but here even that must not
  // appear.
  m.table.dump_state32(m.area(), -1);
  EXPECT_TRUE(rngtest::printed_lines().empty());
  for (unsigned char b : m.state) {
    // ASSERT stops at the first changed byte and so avoids one message for every byte of the area.
    ASSERT_EQ(b, 0);
  }
  EXPECT_EQ(g_steps32 + g_steps64, 0);
}

// Without the instruction the selection reports RNG_METHOD_UNAVAILABLE but still fills the table,
// with MTHYBRID as the replacement. A caller that looks only at the table's name would miss the
// status.
TEST_F(HardwareTest, SelectionKeepsTheModuleOnlyWithTheInstruction) {
  for (const char* name : {"HARD", "RDRAND", "hardware", "TRNG"}) {
    use(host::CpuRandom::Present);
    gx::RngMethodTable t{};
    EXPECT_EQ(gx::rng_select_method(name, -1, &t, 0), 0u) << name;
    EXPECT_STREQ(t.name, "RDRAND");
    use(host::CpuRandom::Absent);
    EXPECT_EQ(gx::rng_select_method(name, -1, &t, 0), gx::RNG_METHOD_UNAVAILABLE) << name;
    EXPECT_STREQ(t.name, "MTHYBRID");
  }
}

TEST_F(HardwareTest, TheRealInstructionIgnoresSeeds) {
  host::set_cpu_random(host::CpuRandom::Real);
  gx::rng_set_hardware_steps(nullptr, nullptr);
  if (gx::rdrand_supported() == 0) {
    GTEST_SKIP() << "this processor has no hardware random instruction";
  }
  // Both streams get the seed 5. A seeded generator would give two equal sequences, so a
  // difference shows that the seed had no effect.
  rngtest::OpenStream a(5, "RDRAND");
  rngtest::OpenStream b(5, "RDRAND");
  ASSERT_STREQ(a.stream.method_table->name, "RDRAND");
  // Opening the stream goes through although the seed is not used; the status is where a caller
  // can learn of it.
  EXPECT_EQ(a.stream.status, gx::RNG_SEED_NOT_TAKEN);
  int equal = 0;
  for (int i = 0; i < 8; ++i) {
    const double u = a.stream.uniform(a.stream.state);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    equal += u == b.stream.uniform(b.stream.state) ? 1 : 0;
  }
  // Single matches are tolerated, since independent draws may coincide. Only eight out of eight
  // would mean that the streams are the same.
  EXPECT_LT(equal, 8);
}

}  // namespace
