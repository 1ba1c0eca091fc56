// The dictionary blob: round trips, odd alignments, a foreign byte order,
// and malformed blobs.
#include <algorithm>
#include <cstring>
#include <vector>

#include "data/dict_blob.h"
#include "dict_support.h"
#include "host/representation.h"

namespace {

using dict_test::name_of;
using dict_test::Template;

// Each test builds a dictionary in `d_`, turns it into bytes with `write()`, changes those bytes
// where needed and passes them to `read()`. `pool_` serves the blobs alone; the dictionary has a
// pool of its own, because it is created with a null pool.
class Blob : public dict_test::KernelTest {
 protected:
  void SetUp() override {
    // The base must run first: it installs the kernel services that `create_pool` and
    // `dict_create` rely on, and takes the live counts before this fixture allocates anything.
    KernelTest::SetUp();
    PoolAttributes attributes{};
    pool_ = host::services()->create_pool(&attributes, nullptr, "blob test pool");
    ASSERT_EQ(gx::dict_create(nullptr, &d_), 0);
  }
  void TearDown() override {
    // The dictionary and the pool must both be gone before the base compares the live counts, or
    // they would be reported as leaks.
    gx::dict_destroy(&d_, 0);
    pool_->destroy(pool_);
    KernelTest::TearDown();
  }
  // The blob's bytes, copied out of the pool.
  std::vector<std::uint8_t> write() {
    std::int64_t length = -1;
    void* blob = gx::dict_to_blob(d_, &length, pool_);
    // A fatal assertion only compiles in a function returning void, so the failure is recorded
    // here and an empty vector returned, which keeps the null pointer out of the copy below.
    EXPECT_NE(blob, nullptr);
    if (blob == nullptr) return {};
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(blob),
                                    static_cast<const std::uint8_t*>(blob) + length);
    pool_->free(pool_, blob);
    return bytes;
  }
  // Reads from a fresh heap copy of exactly the bytes, so that reading past
  // them is seen by AddressSanitizer.
  static gx::VariableDictionary* read(const std::vector<std::uint8_t>& bytes) {
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return gx::dict_from_blob(copy.get(), static_cast<std::int64_t>(bytes.size()));
  }
  MemoryPool* pool_ = nullptr;
  gx::VariableDictionary* d_ = nullptr;
};

// Copies through `memcpy` because the offsets may be odd, where a cast pointer would be
// misaligned. `T` sets how many bytes are overwritten, so callers name it explicitly; `b` must
// already hold `at + sizeof v` bytes.
template <typename T>
void poke(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T>
T peek(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Pins the header that the other tests patch by offset: the descriptor at 0, the total length as
// 64 bits at 24, the node count at 32 and the bytes per text unit at 36. With no nodes the total
// is the header alone, 44.
TEST_F(Blob, EmptyDictionaryIs44BytesAndReadsBackEmptyAndFinalised) {
  const auto bytes = write();
  ASSERT_EQ(bytes.size(), 44u);
  const auto local = host::local_representation();
  EXPECT_TRUE(std::equal(local.begin(), local.end(), bytes.begin()));
  EXPECT_EQ(peek<std::int64_t>(bytes, 24), 44);
  EXPECT_EQ(peek<std::int32_t>(bytes, 32), 0);
  EXPECT_EQ(peek<std::int32_t>(bytes, 36), 2);
  gx::VariableDictionary* back = read(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->node_count, 0);
  EXPECT_EQ(back->finalised, 1);
  EXPECT_EQ(back->owns_pool, 1);
  gx::dict_destroy(&back, 0);
}

// Nodes whose odd text and extra lengths put later records at odd offsets.
void fill_odd(gx::VariableDictionary* d) {
  Template a(u"alpha", 3, 0, gx::LEVEL_KIND_CLASS);
  a.format = u"$F";
  a.label = u"The alpha";
  a.extra = {9, 8, 7};
  // The texts were assigned after construction, so the node still has the old pointers and lengths
  // until it is synced.
  a.sync();
  a.node.data_type = gx::COLUMN_TYPE_CHAR16;
  a.node.list_code = 1073;
  a.node.host_a = 0xa;
  a.node.host_b = 0xb;
  a.node.host_c = 0xc;
  a.node.host_d = 0xd;
  a.node.host_e = 0xe;
  a.node.host_f = 0xf;
  a.node.flags = 0x900;
  // One past what 32 bits hold, plus 5: the blob keeps the low half, so the width comes back as 5.
  a.node.width = (std::uint64_t{1} << 32) + 5;
  // The top bit of a 32-bit value: it is sign-extended on reading and comes back as
  // 0xFFFFFFFF80000000.
  a.node.length = 0x80000000u;
  a.node.format_width = 6;
  a.node.format_decimals = 1;
  a.node.row_offset = 40;
  // A negative index and a single extra byte. This record takes 80 + 2 + 1 = 83 bytes, so the
  // third one starts at 159 + 83 = 242, which is no multiple of four.
  Template b(u"b", -4, 6, gx::LEVEL_KIND_INTERVAL);
  b.extra = {1};
  b.sync();
  // The greatest index, with a name of units that are not ordinary text. Under a byte swap 0xFFFF
  // looks the same but 0x0001 becomes 0x0100, so a name left unswapped would show.
  Template c(u"\xFFFF\x0001", 0x7fffffff, 3, gx::LEVEL_KIND_INTERVAL);
  for (const Template* t : {&a, &b, &c}) ASSERT_NE(gx::dict_add(d, t->get()), nullptr);
}

TEST_F(Blob, OddLengthsRoundTripAndTheBlobMayGoAfterReading) {
  fill_odd(d_);
  std::int64_t length = 0;
  auto* blob = static_cast<std::uint8_t*>(gx::dict_to_blob(d_, &length, pool_));
  ASSERT_NE(blob, nullptr);
  // The header, then for each node 80 fixed bytes, two per text unit and the extra bytes: 44 + 115
  // + 83 + 84 = 326. No padding is added between records.
  EXPECT_EQ(length, 44 + (80 + 2 * (5 + 2 + 9) + 3) + (80 + 2 * 1 + 1) + (80 + 2 * 2));
  gx::VariableDictionary* back = gx::dict_from_blob(blob, length);
  // Overwritten before it is freed, so that a text still pointing into the blob would compare as
  // 0xEE bytes instead of passing by luck.
  std::memset(blob, 0xEE, static_cast<std::size_t>(length));
  pool_->free(pool_, blob);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->node_count, 3);
  EXPECT_EQ(back->finalised, 1);
  const gx::VariableNode* a = back->head;
  EXPECT_EQ(name_of(a), u"alpha");
  EXPECT_EQ(std::u16string(a->format, 2), u"$F");
  EXPECT_EQ(std::u16string(a->label, 9), u"The alpha");
  ASSERT_EQ(a->extra_length, 3);
  EXPECT_EQ(a->extra[0], 9);
  EXPECT_EQ(a->data_type, gx::COLUMN_TYPE_CHAR16);
  EXPECT_EQ(a->list_code, 1073u);
  EXPECT_EQ(a->host_a, 0xau);
  EXPECT_EQ(a->host_b, 0xbu);
  // `host_c` and `host_d` were set to 0xc and 0xd but are not carried by the blob; their
  // neighbours are.
  EXPECT_EQ(a->host_c, 0u);
  EXPECT_EQ(a->host_d, 0u);
  EXPECT_EQ(a->host_e, 0xeu);
  EXPECT_EQ(a->host_f, 0xfu);
  EXPECT_EQ(a->flags, 0x900u);
  EXPECT_EQ(a->width, 5u);
  EXPECT_EQ(a->length, 0xFFFFFFFF80000000ull);
  EXPECT_EQ(a->format_width, 6u);
  EXPECT_EQ(a->format_decimals, 1u);
  EXPECT_EQ(a->row_offset, 40);
  EXPECT_EQ(a->level_record, nullptr);
  EXPECT_EQ(a->list_position, 0);
  const gx::VariableNode* c = back->tail;
  EXPECT_EQ(name_of(c), u"\xFFFF\x0001");
  EXPECT_EQ(c->index, 0x7fffffff);
  // The reader finalises what it has read, so the role pointers and counts are already filled in
  // without a call to `dict_finalise`.
  EXPECT_EQ(back->role3_node, c);
  EXPECT_EQ(back->role6_count, 1);
  // Mode 2 matches name, index and role together. Finding the second node right after the head
  // also shows that list order is kept.
  EXPECT_EQ(gx::dict_find(back, Template(u"b", -4, 6).get(), 2), a->next);
  dict_test::check_index(back);
  gx::dict_destroy(&back, 0);
}

TEST_F(Blob, KeptDuplicatesAllComeBack) {
  // The extra bit 0x40 shows that the whole flags word travels, not just the duplicates bit.
  d_->flags = gx::DICT_KEEP_DUPLICATES | 0x40;
  for (int i = 0; i < 3; ++i) gx::dict_add(d_, Template(u"same", 1, 0).get());
  ASSERT_EQ(d_->node_count, 3);
  gx::VariableDictionary* back = read(write());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->node_count, 3);
  EXPECT_EQ(back->flags, gx::DICT_KEEP_DUPLICATES | 0x40);
  gx::dict_destroy(&back, 0);

  // Without the flag in the dictionary, the read still keeps every record.
  d_->flags = 0x40;
  // The three nodes are still in `d_`; only the flag that let them in is cleared. An ordinary add
  // would have replaced each by the next, so the reader must keep duplicates while loading and
  // then restore the stored flags.
  gx::VariableDictionary* again = read(write());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->node_count, 3);
  EXPECT_EQ(again->flags, 0x40u);
  gx::dict_destroy(&again, 0);
}

// Adding both nodes works and the blob is written; the reader gives null because finalising allows
// a single node of role 3.
TEST_F(Blob, TwoRoleThreeNodesGiveNone) {
  gx::dict_add(d_, Template(u"p", 1, 3).get());
  gx::dict_add(d_, Template(u"q", 2, 3).get());
  EXPECT_EQ(read(write()), nullptr);
}

// The blob of a process of the other byte order: every field swapped per
// its type code, headed by that process's descriptor.
std::vector<std::uint8_t> to_foreign(std::vector<std::uint8_t> b) {
  // Reverses the bytes of `count` neighbouring units in place, each `unit` bytes wide.
  auto swap = [&](std::size_t at, std::size_t unit, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::reverse(b.begin() + static_cast<std::ptrdiff_t>(at + i * unit),
                   b.begin() + static_cast<std::ptrdiff_t>(at + (i + 1) * unit));
    }
  };
  const auto foreign = host::foreign_representation();
  // Read while still in native order. The count and the lengths must be taken before their own
  // bytes are swapped, or the walk would use reversed numbers.
  const std::int32_t count = peek<std::int32_t>(b, 32);
  std::size_t at = 44;
  for (std::int32_t n = 0; n < count; ++n) {
    // Text units of the name, format and label, whose lengths sit at 24, 28 and 68 in the record.
    // For the first node of `fill_odd` that is 5 + 2 + 9 = 16.
    const auto units = static_cast<std::size_t>(peek<std::int32_t>(b, at + 24) +
                                                peek<std::int32_t>(b, at + 28) +
                                                peek<std::int32_t>(b, at + 68));
    const auto extra = static_cast<std::size_t>(peek<std::int32_t>(b, at + 52));
    // The fixed part is swapped as twenty 4-byte fields and the texts as 2-byte units. The extra
    // bytes have no byte order and are only stepped over.
    swap(at, 4, 20);
    swap(at + 80, 2, units);
    at += 80 + 2 * units + extra;
  }
  swap(24, 8, 1);
  swap(32, 4, 3);
  std::copy(foreign.begin(), foreign.end(), b.begin());
  return b;
}

TEST_F(Blob, ForeignByteOrderReadsBackEqual) {
  fill_odd(d_);
  d_->flags = 0x12345678;
  const auto native = write();
  const auto foreign = to_foreign(native);
  // Guards the test itself: if the conversion changed nothing, the read below would prove nothing.
  ASSERT_NE(foreign, native);
  gx::VariableDictionary* back = read(foreign);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->flags, 0x12345678u);
  ASSERT_EQ(back->node_count, 3);
  // Written again, it gives the native blob byte for byte.
  gx::VariableDictionary* keep = d_;
  // `write()` works on `d_`, so the read dictionary takes its place for one call. The original
  // must be put back, since TearDown destroys whatever `d_` points at.
  d_ = back;
  EXPECT_EQ(write(), native);
  d_ = keep;
  gx::dict_destroy(&back, 0);
}

TEST_F(Blob, MalformedBlobsGiveNone) {
  fill_odd(d_);
  const auto good = write();
  // 44 + 80 + 32 + 3 = 159: an odd offset, so the patches below also land on misaligned fields.
  const std::size_t second = 44 + 80 + 2 * 16 + 3;  // the second record
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Each case starts from an untouched copy of the good blob, so one change is tested at a time.
  auto with = [&](const char* what, auto change) {
    auto b = good;
    change(b);
    cases.push_back({what, std::move(b)});
  };
  // The stored total is cut along with the bytes here and in the next case. Otherwise the mismatch
  // between the two would be refused first and the cut itself never tested.
  with("cut in the header", [](auto& b) { b.resize(40); poke<std::int64_t>(b, 24, 40); });
  with("cut in a record", [&](auto& b) { b.resize(second + 40); poke<std::int64_t>(b, 24, static_cast<std::int64_t>(second + 40)); });
  with("total above the bytes", [&](auto& b) { poke<std::int64_t>(b, 24, static_cast<std::int64_t>(good.size() + 1)); });
  with("total below the bytes", [&](auto& b) { poke<std::int64_t>(b, 24, static_cast<std::int64_t>(good.size() - 1)); });
  with("total zero", [](auto& b) { poke<std::int64_t>(b, 24, 0); });
  with("negative node count", [](auto& b) { poke<std::int32_t>(b, 32, -1); });
  with("node count too large", [](auto& b) { poke<std::int32_t>(b, 32, 4); });
  // This count times the 80 fixed bytes does not fit in 32 bits, so a size check done in that
  // width could wrap and let it through.
  with("node count huge", [](auto& b) { poke<std::int32_t>(b, 32, 0x7fffffff); });
  // Two records are read and the third one's 84 bytes are left over, which must be refused too.
  with("node count short", [](auto& b) { poke<std::int32_t>(b, 32, 2); });
  with("negative name length", [&](auto& b) { poke<std::int32_t>(b, second + 24, -1); });
  // Doubled to bytes this length exceeds the 32-bit range; the extra length below is near the same
  // limit without doubling.
  with("huge name length", [&](auto& b) { poke<std::int32_t>(b, second + 24, 0x7fffffff); });
  with("negative extra length", [&](auto& b) { poke<std::int32_t>(b, second + 52, -2); });
  with("huge extra length", [&](auto& b) { poke<std::int32_t>(b, second + 52, 0x7ffffff0); });
  with("negative label length", [&](auto& b) { poke<std::int32_t>(b, 44 + 68, INT32_MIN); });
  with("unit width 1", [](auto& b) { poke<std::int32_t>(b, 36, 1); });
  with("unit width 4", [](auto& b) { poke<std::int32_t>(b, 36, 4); });
  with("unit width 0", [](auto& b) { poke<std::int32_t>(b, 36, 0); });
  with("role beyond the slots", [&](auto& b) { poke<std::uint32_t>(b, second + 8, 31); });
  with("unknown representation", [](auto& b) { b[0] = 'Z'; });
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.bytes), nullptr) << c.what;
  }
  // A blob with unit width 4 is refused in the foreign form too: the
  // converter cannot make two-byte units of it.
  auto foreign = to_foreign(good);
  std::int32_t four = 4;
  // The width must be stored in the foreign order, like the rest of this blob, to be read as 4
  // after conversion.
  std::reverse(reinterpret_cast<std::uint8_t*>(&four), reinterpret_cast<std::uint8_t*>(&four) + 4);
  poke<std::int32_t>(foreign, 36, four);
  EXPECT_EQ(read(foreign), nullptr);
  // Fewer bytes than a header, and no blob.
  EXPECT_EQ(gx::dict_from_blob(good.data(), 43), nullptr);
  EXPECT_EQ(gx::dict_from_blob(nullptr, 44), nullptr);
  // The good one still reads.
  gx::VariableDictionary* back = read(good);
  ASSERT_NE(back, nullptr);
  gx::dict_destroy(&back, 0);
}

TEST_F(Blob, WriterRefusesMissingArgumentsAndFailingPools) {
  EXPECT_EQ(gx::dict_to_blob(nullptr, nullptr, pool_), nullptr);
  EXPECT_EQ(gx::dict_to_blob(d_, nullptr, nullptr), nullptr);
  fill_odd(d_);
  // Fails the first allocation, then the second and so on. Once `n` exceeds the number of
  // allocations the writer makes, nothing trips, the blob must be good and the loop ends.
  for (int n = 1; n < 10; ++n) {
    host::faults().alloc.arm(n);
    void* blob = gx::dict_to_blob(d_, nullptr, pool_);
    // The call count must be read before `reset_faults()`, which clears the injected fault for the
    // next round.
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      ASSERT_NE(blob, nullptr);
      pool_->free(pool_, blob);
      break;
    }
    EXPECT_EQ(blob, nullptr);
  }
  host::set_component_missing("vqbir", true);
  EXPECT_EQ(gx::dict_to_blob(d_, nullptr, pool_), nullptr);
  host::reset_faults();
  // Reading with a pool that fails at the Nth allocation.
  const auto bytes = write();
  for (int n = 1; n < 40; ++n) {
    host::faults().alloc.arm(n);
    gx::VariableDictionary* back = read(bytes);
    const bool tripped = host::faults().alloc.calls() >= n;
    host::reset_faults();
    if (!tripped) {
      ASSERT_NE(back, nullptr);
      gx::dict_destroy(&back, 0);
      break;
    }
    // What a failed read had already allocated is checked in TearDown, where the live counts must
    // match those from the start.
    EXPECT_EQ(back, nullptr) << n;
  }
}

}  // namespace
