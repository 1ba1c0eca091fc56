// Versioned records: the layouts against the published offsets, the size
// table, the conversions between protocol levels, the one-time level note,
// and sending and receiving over a socket pair as client and as root.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/status_ids.h"
#include "frame/grid_ref.h"
#include "frame/status_ids.h"
#include "frame/versioned_record.h"
#include "host/client_link.h"
#include "host/host.h"
#include "platform/versioned_records.h"

namespace {

using gx::record_layout;
using gx::record_size;

// ---- layouts ----

struct Placed {
  std::int32_t offset;
  std::uint8_t kind;
  bool operator==(const Placed&) const = default;
};

// The kind is widened to int because a std::uint8_t would print as a character in a failed vector
// comparison.
std::ostream& operator<<(std::ostream& os, const Placed& p) {
  return os << "{" << p.offset << ", kind " << int(p.kind) << "}";
}

// `n` fields of one kind, `step` bytes apart from `first`.
void run(std::vector<Placed>& out, std::int32_t first, std::int32_t step, int n,
         std::uint8_t kind) {
  // For example, first 16, step 8 and n 5 give offsets 16, 24, 32, 40 and 48. A single field
  // passes step 0, which is then unused.
  for (int i = 0; i < n; ++i) out.push_back({first + i * step, kind});
}

// The published layouts at the current level: every field's offset and kind.
std::vector<Placed> instance_params_fields() {
  // Runs of the same kind are split where a level ends: 72 and 76 are the last fields of level 0,
  // and 80 starts what level 1 added. The last double sits at 224 + 9 * 8 = 296, so the record
  // ends at 304.
  std::vector<Placed> f;
  run(f, 0, 0, 1, WIRE_POINTER);
  run(f, 8, 0, 1, WIRE_INT32);
  run(f, 16, 8, 5, WIRE_POINTER);
  run(f, 56, 4, 2, WIRE_INT32);
  run(f, 64, 0, 1, WIRE_POINTER);
  run(f, 72, 4, 2, WIRE_INT32);
  run(f, 80, 4, 2, WIRE_INT32);
  run(f, 88, 4, 2, WIRE_STRING);
  run(f, 96, 4, 3, WIRE_INT32);
  run(f, 108, 4, 9, WIRE_INT32);
  run(f, 144, 0, 1, WIRE_INT64);
  run(f, 152, 8, 9, WIRE_INT64);
  run(f, 224, 8, 10, WIRE_DOUBLE);
  return f;
}

std::vector<Placed> model_params_fields() {
  // Level 0 ends with the int32 at 264, and the fields from 268 on came with level 1. The last
  // double sits at 504 + 9 * 8 = 576, which gives the size of 584. Holes such as 420 to 424 are
  // alignment padding and have no entry.
  std::vector<Placed> f;
  run(f, 0, 8, 8, WIRE_POINTER);
  run(f, 64, 4, 6, WIRE_INT32);
  run(f, 88, 0, 1, WIRE_POINTER);
  run(f, 96, 4, 2, WIRE_INT32);
  run(f, 104, 8, 3, WIRE_DOUBLE);
  run(f, 128, 4, 2, WIRE_INT32);
  run(f, 136, 0, 1, WIRE_POINTER);
  run(f, 144, 0, 1, WIRE_INT32);
  run(f, 152, 0, 1, WIRE_POINTER);
  run(f, 160, 4, 4, WIRE_INT32);
  run(f, 176, 0, 1, WIRE_DOUBLE);
  run(f, 184, 0, 1, WIRE_INT64);
  run(f, 192, 0, 1, WIRE_BYTE);
  run(f, 200, 0, 1, WIRE_POINTER);
  run(f, 208, 0, 1, WIRE_INT32);
  run(f, 216, 8, 2, WIRE_DOUBLE);
  run(f, 232, 4, 5, WIRE_INT32);
  run(f, 256, 0, 1, WIRE_DOUBLE);
  run(f, 264, 0, 1, WIRE_INT32);
  run(f, 268, 4, 2, WIRE_STRING);
  run(f, 276, 4, 2, WIRE_INT32);
  run(f, 284, 0, 1, WIRE_STRING);
  run(f, 288, 4, 2, WIRE_INT32);
  run(f, 296, 8, 2, WIRE_DOUBLE);
  run(f, 312, 4, 2, WIRE_INT32);
  run(f, 320, 0, 1, WIRE_UTF16);
  run(f, 328, 8, 2, WIRE_POINTER);
  run(f, 344, 0, 1, WIRE_DOUBLE);
  run(f, 352, 0, 1, WIRE_POINTER);
  run(f, 360, 0, 1, WIRE_INT32);
  run(f, 368, 0, 1, WIRE_POINTER);
  run(f, 376, 4, 11, WIRE_INT32);
  run(f, 424, 8, 10, WIRE_INT64);
  run(f, 504, 8, 10, WIRE_DOUBLE);
  return f;
}

// Derives an older level's fields by cutting the current list at an offset. The cut is exclusive:
// with end 268 the field at 264 stays and the one at 268 goes.
std::vector<Placed> fields_before(std::vector<Placed> all, std::int32_t end) {
  std::erase_if(all, [end](const Placed& p) { return p.offset >= end; });
  return all;
}

// The size is stated apart from the fields because it includes tail padding, which the last
// field's offset and width do not show.
struct LayoutCase {
  const char* name;
  std::int32_t type;
  std::int32_t level;
  std::vector<Placed> fields;
  std::int64_t size;
};

std::vector<LayoutCase> layout_cases() {
  // Eight int32 fields at 0 to 28. Cutting at 12 leaves three for level 1, cutting at 24 leaves
  // six for level 2, and level 3 has them all.
  std::vector<Placed> rti;
  run(rti, 0, 4, 8, WIRE_INT32);
  // Several sizes are rounded up to eight-byte alignment. ModelParams at level 0 has its last
  // int32 end at 268 and takes 272 bytes, and CrossValidationRequest has its last one end at 44
  // and takes 48.
  return {
      {"InstanceParams level 0", 0, 0, fields_before(instance_params_fields(), 80), 80},
      {"InstanceParams level 1", 0, 1, instance_params_fields(), 304},
      {"InstanceParams level 4", 0, 4, instance_params_fields(), 304},
      {"ModelParams level 0", 1, 0, fields_before(model_params_fields(), 268), 272},
      {"ModelParams level 3", 1, 3, model_params_fields(), 584},
      {"ModelParams level 4", 1, 4, model_params_fields(), 584},
      {"TreeSelection level 1", 2, 1, {{0, WIRE_INT32}, {4, WIRE_INT32}}, 8},
      {"ResultTableInfo level 1", 3, 1, fields_before(rti, 12), 12},
      {"ResultTableInfo level 2", 3, 2, fields_before(rti, 24), 24},
      {"ResultTableInfo level 3", 3, 3, rti, 32},
      {"ResultTableInfo level 4", 3, 4, rti, 32},
      {"CrossValidationRequest level 3", 4, 3,
       {{0, WIRE_INT32},
        {8, WIRE_INT64},
        {16, WIRE_INT32},
        {24, WIRE_POINTER},
        {32, WIRE_WORD4},
        {36, WIRE_WORD1},
        {40, WIRE_INT32}},
       48},
      {"CrossValidationResult level 4", 5, 4, {{0, WIRE_INT32}, {8, WIRE_POINTER}}, 16},
      {"CrossValidationItem level 3", 6, 3,
       {{0, WIRE_DOUBLE}, {8, WIRE_DOUBLE}, {16, WIRE_DOUBLE}, {24, WIRE_WORD4}},
       32},
  };
}

TEST(RecordLayouts, WalkGivesThePublishedOffsetsAndSizes) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    // The null check is an ASSERT because the walk below needs a description, and a missing one
    // should end the test.
    const TypeDescriptor* d = record_layout(c.type, c.level);
    ASSERT_NE(d, nullptr);
    std::vector<Placed> walked;
    // One walk yields both results: the visitor collects the fields in order, and the return value
    // is the padded size, which must also agree with the separate size table.
    const std::int64_t size =
        gx::wire_walk(d, [&](const gx::WireField& f) { walked.push_back({f.offset, f.kind}); });
    EXPECT_EQ(walked, c.fields);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(size, record_size(c.type, c.level));
  }
}

TEST(RecordLayouts, OnlyThePublishedFieldsCarryTheFlagOrACount) {
  struct Marked {
    std::int32_t type, offset;
    std::uint8_t count;
  };
  // Type, offset and count of the fields that differ from the default. The entry for type 1 at 320
  // has three two-byte units, which end at 326, before the pointer at 328.
  const Marked marked[] = {{0, 88, 1},  {0, 92, 1}, {1, 268, 1}, {1, 272, 1}, {1, 284, 1},
                           {1, 320, 3}, {4, 8, 1},  {4, 32, 1},  {4, 36, 1},  {6, 24, 1}};
  // The current level is enough here, since it contains the fields of the earlier ones.
  for (std::int32_t type = 0; type < gx::RECORD_TYPE_COUNT; ++type) {
    gx::wire_walk(record_layout(type, 4), [&](const gx::WireField& w) {
      const Marked* m = nullptr;
      for (const Marked& c : marked) {
        if (c.type == type && c.offset == w.offset) m = &c;
      }
      // A field absent from the list must have no flag and a count of 1, so a flag set on the
      // wrong field fails as surely as one left out.
      EXPECT_EQ(w.flags, m != nullptr ? WIRE_FLAG_40 : 0) << type << " at " << w.offset;
      EXPECT_EQ(w.count, m != nullptr ? m->count : 1) << type << " at " << w.offset;
    });
  }
}

TEST(RecordLayouts, MalformedDescriptionsDoNotWalk) {
  // Each description breaks one rule of the format: a begin entry first, known kinds, nonzero
  // counts, and an all-zero entry after the end entry. Apart from its one error the shape is
  // valid, so -1 can be put down to that rule.
  const TypeDescriptor no_begin[] = {{1, 0, 0, WIRE_INT32}, {0, 0, 0, WIRE_END}, {}};
  const TypeDescriptor bad_kind[] = {
      {0, 0, 0, WIRE_BEGIN}, {1, 0, 0, 77}, {0, 0, 0, WIRE_END}, {}};
  const TypeDescriptor zero_count[] = {
      {0, 0, 0, WIRE_BEGIN}, {0, 0, 0, WIRE_INT32}, {0, 0, 0, WIRE_END}, {}};
  const TypeDescriptor no_terminator[] = {
      {0, 0, 0, WIRE_BEGIN}, {1, 0, 0, WIRE_INT32}, {0, 0, 0, WIRE_END}, {1, 0, 0, WIRE_INT32}};
  // No end entry at all, so the walk has to stop at its own limit. The four extra entries keep the
  // array readable a little past that limit.
  std::vector<TypeDescriptor> endless(gx::kWireMaxEntries + 4, TypeDescriptor{1, 0, 0, WIRE_BYTE});
  endless[0] = {0, 0, 0, WIRE_BEGIN};
  for (const TypeDescriptor* d :
       {no_begin, bad_kind, zero_count, no_terminator, static_cast<const TypeDescriptor*>(endless.data())}) {
    EXPECT_EQ(gx::wire_record_bytes(d), -1);
  }
  EXPECT_EQ(gx::wire_record_bytes(nullptr), -1);
}

TEST(RecordSizes, PublishedTableAndZeroOutside) {
  // Rows are types 0 to 6 and columns are levels 0 to 4. A zero inside the table means that the
  // type does not exist at that level, such as TreeSelection at level 0.
  const std::int32_t published[7][5] = {{80, 304, 304, 304, 304}, {272, 584, 584, 584, 584},
                                        {0, 8, 8, 8, 8},          {0, 12, 24, 32, 32},
                                        {0, 0, 0, 48, 48},        {0, 0, 0, 16, 16},
                                        {0, 0, 0, 32, 32}};
  // Both loops go one step past the table on each side, to show that an index out of range yields
  // 0 and is not used for a lookup.
  for (std::int32_t type = -1; type <= 7; ++type) {
    for (std::int32_t level = -1; level <= 5; ++level) {
      const bool inside = type >= 0 && type <= 6 && level >= 0 && level <= 4;
      EXPECT_EQ(record_size(type, level), inside ? published[type][level] : 0)
          << "type " << type << " level " << level;
      // Layout and size must agree on which pairs exist; otherwise a caller could hold a
      // description without a size, or the reverse.
      EXPECT_EQ(record_layout(type, level) != nullptr, record_size(type, level) != 0);
    }
  }
}

// ---- an instance that talks to the other side of a link ----

class Side {
 public:
  // role: "client", "root" or "node"; peer_level: the other side's level.
  // A client needs a connection to be one; without a link it gets one that
  // carries nothing.
  Side(const char* role, std::int32_t peer_level, ClientConnection* connection) {
    // Static, so the address stays valid for whichever Side points at it.
    static ClientConnection unlinked{};
    // Sized once and not resized, because the instance keeps a raw pointer to the buffer. The
    // capacity given below must match this length.
    messages_.assign(4096, u'\0');
    instance_.journal = journal();
    instance_.message_text = messages_.data();
    instance_.message_capacity = 4096;
    instance_.params.connection = connection;
    const std::string r = role;
    // The two level fields swap meaning with the role: a client puts the peer's level in
    // node_level and its own in client_level, and the grid side does the opposite.
    if (r == "client") {
      instance_.params.grid_rank = -1;
      if (connection == nullptr) instance_.params.connection = &unlinked;
      instance_.client_level = gx::PROTOCOL_LEVEL_CURRENT;
      instance_.node_level = peer_level;
      family_ = static_cast<FamilyServices*>(host::services()->load_component(u"vqgxs", 5, nullptr));
      instance_.family = family_;
    } else {
      // The communicator must be set before a root is built, as its rank is read here. A "node"
      // gets rank 1, so a test that wants one has to place the root at another rank.
      instance_.params.grid_rank = r == "root" ? gx::grid_comm()->root_rank : 1;
      instance_.node_level = gx::PROTOCOL_LEVEL_CURRENT;
      instance_.client_level = peer_level;
    }
  }
  ~Side() {
    // Releases the pointer kept in family_ and not the instance's, so the reference is given back
    // even after drop_family().
    if (family_ != nullptr) {
      family_->header.release(family_);
    }
  }
  EngineInstance* get() { return &instance_; }
  std::u16string messages() const {
    // Built from the recorded length, so the zeros that fill the rest of the buffer do not become
    // part of the text.
    return {messages_.data(), static_cast<std::size_t>(instance_.message_length)};
  }
  void drop_family() { instance_.family = nullptr; }

 private:
  static Journal* journal() {
    // Created on first use and shared by the Sides of all tests in this program, so its records
    // add up across tests. Assertions on text use each Side's own message buffer.
    static Journal* j = host::create_recording_journal("records test");
    return j;
  }
  EngineInstance instance_{};
  std::vector<char16_t> messages_;
  FamilyServices* family_ = nullptr;
};

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::services();
    host::reset_faults();
    // Needed before a test builds a root Side, whose constructor reads the root's rank from the
    // communicator.
    gx::set_grid_comm(host::local_grid());
  }
  void TearDown() override {
    // A test may have installed a communicator of its own that lives on its stack, so the pointer
    // is not left behind.
    gx::set_grid_comm(nullptr);
    host::reset_faults();
  }
};

// ---- conversions ----

template <typename T>
T get(const std::vector<unsigned char>& r, std::size_t offset) {
  // Copied with memcpy because the record is a plain byte buffer: a cast pointer would break
  // aliasing rules and could be misaligned. The caller must keep offset + sizeof(T) inside the
  // buffer.
  T v;
  std::memcpy(&v, r.data() + offset, sizeof v);
  return v;
}
template <typename T>
void put(std::vector<unsigned char>& r, std::size_t offset, T v) {
  // Callers name T explicitly, since it decides how many bytes are written. A literal 3 stored as
  // a double would overwrite the next int32 as well.
  std::memcpy(r.data() + offset, &v, sizeof v);
}

// A current-level record of a type: zero, except InstanceParams 92 and 96,
// which hold -1 (no frequency variable), and ModelParams 100, which holds 2.
std::vector<unsigned char> blank(std::int32_t type) {
  // The buffer has the largest record's size whatever the type, so one allocation serves the types
  // and levels used here.
  std::vector<unsigned char> r(gx::kRecordMaxSize, 0);
  if (type == gx::RECORD_INSTANCE_PARAMS) {
    put<std::int32_t>(r, 92, -1);
    put<std::int32_t>(r, 96, -1);
  } else if (type == gx::RECORD_MODEL_PARAMS) {
    put<std::int32_t>(r, 100, 2);
  }
  return r;
}

// The two refusals differ in cause: the first is for a known type whose level or contents cannot
// be carried, the second for a type number outside 0 to 6.
constexpr GxStatus kRefused = gx::ST_RECORD_NOT_EXPRESSIBLE;
constexpr GxStatus kUnknownType = gx::ST_RECORD_TYPE_UNKNOWN;

// One conversion from the current level down. setup changes a blank record, and check sees both
// the source and an output prefilled with 0xee. The role is part of the case because a client and
// the root can get different answers for the same record.
struct DownCase {
  const char* name;
  const char* role;
  std::int32_t type;
  std::int32_t level;
  void (*setup)(std::vector<unsigned char>&);
  std::int32_t skip_check;
  GxStatus want;
  void (*check)(const std::vector<unsigned char>& source, const std::vector<unsigned char>& out);
};

void nothing(std::vector<unsigned char>&) {}
void no_check(const std::vector<unsigned char>&, const std::vector<unsigned char>&) {}

// Neighbouring cases bracket a limit: stop operator 6 is refused at levels 0 and 1 and passes at
// 2, while 5 passes even at 0. Having a layout is not enough to convert, as TreeSelection and
// ResultTableInfo are refused at level 1 although both have one there.
const DownCase kDownCases[] = {
    {"frequency index 3 to level 0", "root", 0, 0,
     [](auto& r) { put<std::int32_t>(r, 92, 3); }, 0, kRefused, no_check},
    {"frequency index -1 to level 0 copies 80 bytes", "root", 0, 0,
     [](auto& r) {
       put<std::int32_t>(r, 8, 7);
       // The last field inside the 80 bytes, so the comparison covers the record up to its edge.
       put<std::int32_t>(r, 76, 3);
     },
     0, GX_OK,
     [](const auto& src, const auto& out) {
       EXPECT_EQ(std::memcmp(src.data(), out.data(), 80), 0);
       EXPECT_EQ(out[80], 0xee) << "nothing written past the level's size";
     }},
    {"96 other than -1 to level 0", "root", 0, 0, [](auto& r) { put<std::int32_t>(r, 96, 0); },
     0, kRefused, no_check},
    {"80, 84 and 100 are exempt at level 0", "root", 0, 0,
     [](auto& r) {
       // These three lie past level 0's 80 bytes and are dropped without a refusal, unlike 104 in
       // the next case.
       put<std::int32_t>(r, 80, 5);
       put<std::int32_t>(r, 84, 6);
       put<std::int32_t>(r, 100, 7);
     },
     0, GX_OK, no_check},
    {"a nonzero reduce factor to level 0", "root", 0, 0,
     [](auto& r) { put<std::int32_t>(r, 104, 1); }, 0, kRefused, no_check},
    {"a nonzero last double to level 0", "root", 0, 0,
     [](auto& r) { put<double>(r, 296, 0.5); }, 0, kRefused, no_check},
    {"a nonzero last double, check skipped", "root", 0, 0,
     [](auto& r) { put<double>(r, 296, 0.5); }, 1, GX_OK, no_check},
    {"InstanceParams to level 1 keep everything", "client", 0, 1,
     [](auto& r) { put<double>(r, 296, 0.5); }, 0, GX_OK,
     [](const auto& src, const auto& out) { EXPECT_EQ(std::memcmp(src.data(), out.data(), 304), 0); }},
    {"stop operator 6 to level 0", "root", 1, 0, [](auto& r) { put<std::int32_t>(r, 172, 6); }, 0,
     kRefused, no_check},
    {"stop operator 6 to level 1", "root", 1, 1, [](auto& r) { put<std::int32_t>(r, 172, 6); }, 0,
     kRefused, no_check},
    {"stop operator 6 to level 2", "root", 1, 2, [](auto& r) { put<std::int32_t>(r, 172, 6); }, 0,
     GX_OK, no_check},
    {"stop operator 5 to level 0", "root", 1, 0, [](auto& r) { put<std::int32_t>(r, 172, 5); }, 0,
     GX_OK, no_check},
    {"a client's missing policy 1 to level 0", "client", 1, 0,
     [](auto& r) { put<std::int32_t>(r, 100, 1); }, 0, kRefused, no_check},
    {"a client's missing policy 2 goes to level 0 as 0", "client", 1, 0, nothing, 0, GX_OK,
     [](const auto&, const auto& out) { EXPECT_EQ(get<std::int32_t>(out, 100), 0); }},
    {"the root's missing policy 1 to level 0", "root", 1, 0,
     [](auto& r) { put<std::int32_t>(r, 100, 1); }, 0, GX_OK, no_check},
    {"newer metric and criterion bits cleared at level 0", "root", 1, 0,
     [](auto& r) {
       // All bits are set so that the check shows exactly which ones the conversion clears.
       put<std::uint64_t>(r, 184, ~0ULL);
       put<std::int32_t>(r, 96, 0x1ff);
     },
     0, GX_OK,
     [](const auto&, const auto& out) {
       // Bits 15 to 18 are lost and the remaining 60 survive. In the int32 below, 0x1ff becomes
       // 0x1f, which drops bits 5 to 8.
       EXPECT_EQ(get<std::uint64_t>(out, 184), ~0ULL & ~(0xfULL << 15));
       EXPECT_EQ(get<std::int32_t>(out, 96), 0x1f);
     }},
    {"newer bits kept at level 1", "root", 1, 1,
     [](auto& r) {
       put<std::uint64_t>(r, 184, ~0ULL);
       put<std::int32_t>(r, 96, 0x1ff);
     },
     0, GX_OK,
     [](const auto&, const auto& out) {
       // The same input as at level 0, now unchanged: the masks belong to level 0 alone.
       EXPECT_EQ(get<std::uint64_t>(out, 184), ~0ULL);
       EXPECT_EQ(get<std::int32_t>(out, 96), 0x1ff);
     }},
    {"fields a level-0 peer supplies may be set", "root", 1, 0,
     [](auto& r) {
       // These are fields that the up conversion from level 0 fills with values of its own, so
       // what is set here is lost and yet not refused.
       put<std::int32_t>(r, 284, 20);
       put<std::int32_t>(r, 288, 9);
       put<double>(r, 296, 0.01);
       put<double>(r, 304, 0.5);
       put<std::int32_t>(r, 312, 3);
       put<std::uint64_t>(r, 328, 1);
     },
     0, GX_OK, no_check},
    {"rows per block to level 0", "root", 1, 0, [](auto& r) { put<std::int32_t>(r, 272, 100); }, 0,
     kRefused, no_check},
    {"per-input trees to level 0", "root", 1, 0, [](auto& r) { r[268] = 1; }, 0, kRefused,
     no_check},
    {"per-input trees, check skipped, do not reach level 0", "root", 1, 0,
     [](auto& r) { r[268] = 1; }, 1, GX_OK,
     [](const auto&, const auto& out) { EXPECT_EQ(get<std::int32_t>(out, 268), 0); }},
    {"level 4 copies whole, pointers too", "root", 1, 4,
     [](auto& r) {
       // An address stands in for a real pointer. It is compared as bytes, which shows that the
       // copy neither clears nor follows it. The other two values are one that levels 0 and 1
       // refuse and the record's last double.
       put<const void*>(r, 88, &r);
       put<std::int32_t>(r, 172, 6);
       put<double>(r, 576, 2.5);
     },
     0, GX_OK,
     [](const auto& src, const auto& out) { EXPECT_EQ(std::memcmp(src.data(), out.data(), 584), 0); }},
    {"ResultTableInfo to level 1", "root", 3, 1, nothing, 0, kRefused, no_check},
    {"ResultTableInfo to level 2", "root", 3, 2, [](auto& r) { put<std::int32_t>(r, 20, 1); }, 0,
     GX_OK,
     [](const auto&, const auto& out) {
       // 20 is the last field of level 2. Byte 24 is the first past its size and must still hold
       // the fill value.
       EXPECT_EQ(get<std::int32_t>(out, 20), 1);
       EXPECT_EQ(out[24], 0xee);
     }},
    {"ResultTableInfo depth to level 2", "root", 3, 2,
     [](auto& r) { put<std::int32_t>(r, 28, 4); }, 0, kRefused, no_check},
    {"TreeSelection to level 0", "client", 2, 0, nothing, 0, kRefused, no_check},
    {"TreeSelection to level 1", "client", 2, 1, nothing, 0, kRefused, no_check},
    {"TreeSelection to level 2", "client", 2, 2, [](auto& r) { put<std::int32_t>(r, 0, -2); }, 0,
     GX_OK, [](const auto&, const auto& out) { EXPECT_EQ(get<std::int32_t>(out, 0), -2); }},
    {"CrossValidationRequest to level 2", "client", 4, 2, nothing, 0, kRefused, no_check},
    {"CrossValidationResult to level 2", "root", 5, 2, nothing, 0, kRefused, no_check},
    {"CrossValidationItem to level 3", "client", 6, 3, nothing, 0, GX_OK, no_check},
    {"type 7 to level 3", "root", 7, 3, nothing, 0, kUnknownType, no_check},
    {"type -1 to level 0", "root", -1, 0, nothing, 0, kUnknownType, no_check},
    {"type 7 to level 4 copies nothing", "root", 7, 4, nothing, 0, GX_OK,
     [](const auto&, const auto& out) { EXPECT_EQ(out[0], 0xee); }},
    {"level 5", "root", 1, 5, nothing, 0, kRefused, no_check},
    {"level -1", "root", 1, -1, nothing, 0, kRefused, no_check},
};

TEST_F(RecordsTest, DownConversion) {
  for (const DownCase& c : kDownCases) {
    SCOPED_TRACE(c.name);
    // The Side's peer level matches the level converted to, as it would on a real link.
    Side side(c.role, c.level, nullptr);
    std::vector<unsigned char> source = blank(c.type);
    c.setup(source);
    // The 0xee fill tells bytes that were written from bytes left alone; a zero fill could not,
    // since blank records are mostly zero.
    std::vector<unsigned char> out(gx::kRecordMaxSize, 0xee);
    EXPECT_EQ(gx::downconvert_record(side.get(), c.level, c.type, source.data(), out.data(),
                                     c.skip_check),
              c.want);
    // Runs whatever the status was, so a case can also state what a call that copies nothing
    // leaves behind.
    c.check(source, out);
  }
}

// One conversion from a peer's level up to the current one. The source is filled with 0x0b, so an
// int32 that was copied reads 0x0b0b0b0b and another value was supplied by the conversion.
struct UpCase {
  const char* name;
  std::int32_t type;
  std::int32_t level;
  GxStatus want;
  void (*check)(const std::vector<unsigned char>& out);
};

const UpCase kUpCases[] = {
    {"InstanceParams from level 0", 0, 0, GX_OK,
     [](const auto& out) {
       // The last field that the peer sent. From 80 on the values are supplied, and the -1 at 92
       // and 96 matches what blank() uses for the absent variable.
       EXPECT_EQ(get<std::int32_t>(out, 76), 0x0b0b0b0b);
       EXPECT_EQ(get<std::int32_t>(out, 80), 0);
       EXPECT_EQ(get<std::int32_t>(out, 92), -1);
       EXPECT_EQ(get<std::int32_t>(out, 96), -1);
       EXPECT_EQ(get<std::int32_t>(out, 100), 0);
       EXPECT_EQ(get<double>(out, 296), 0.0);
     }},
    {"ModelParams from level 0", 1, 0, GX_OK,
     [](const auto& out) {
       EXPECT_EQ(get<std::int32_t>(out, 264), 0x0b0b0b0b);
       // Bytes 268 to 271 do arrive in the peer's 272 bytes, but level 0 has no field there, so
       // they must not come through as 0x0b0b0b0b.
       EXPECT_EQ(get<std::int32_t>(out, 268), 0) << "the peer's padding is no field";
       EXPECT_EQ(get<std::int32_t>(out, 272), 0);
       // From here on come the defaults for settings that a level-0 peer cannot express. They are
       // not all zero, so clearing the tail of the record would not be enough.
       EXPECT_EQ(get<std::int32_t>(out, 284), -1);
       EXPECT_EQ(get<std::int32_t>(out, 288), 50);
       EXPECT_EQ(get<double>(out, 296), 1e-8);
       EXPECT_EQ(get<double>(out, 304), 0.1);
       EXPECT_EQ(get<std::int32_t>(out, 312), 5);
       EXPECT_EQ(get<std::int32_t>(out, 316), 0);
       EXPECT_EQ(get<std::uint64_t>(out, 328), 0u);
       EXPECT_EQ(get<double>(out, 576), 0.0);
     }},
    {"ModelParams from level 1 are whole", 1, 1, GX_OK,
     [](const auto& out) { EXPECT_EQ(get<std::int32_t>(out, 284), 0x0b0b0b0b); }},
    {"ResultTableInfo from level 2", 3, 2, GX_OK,
     [](const auto& out) {
       // The last field of level 2 is copied, and the two that level 3 added become zero.
       EXPECT_EQ(get<std::int32_t>(out, 20), 0x0b0b0b0b);
       EXPECT_EQ(get<std::int32_t>(out, 24), 0);
       EXPECT_EQ(get<std::int32_t>(out, 28), 0);
     }},
    {"ResultTableInfo from level 1", 3, 1, kRefused, [](const auto& out) { EXPECT_EQ(out[0], 0xee); }},
    {"CrossValidationItem from level 2", 6, 2, kRefused, [](const auto&) {}},
    {"TreeSelection from level 1", 2, 1, kRefused, [](const auto&) {}},
    {"type 7 from level 0", 7, 0, kUnknownType, [](const auto&) {}},
    {"level 5", 0, 5, kRefused, [](const auto&) {}},
};

TEST_F(RecordsTest, UpConversion) {
  for (const UpCase& c : kUpCases) {
    SCOPED_TRACE(c.name);
    Side side("root", c.level, nullptr);
    const std::vector<unsigned char> source(gx::kRecordMaxSize, 0x0b);
    // A refused conversion must leave this fill in place, as the ResultTableInfo case from level 1
    // checks.
    std::vector<unsigned char> out(gx::kRecordMaxSize, 0xee);
    EXPECT_EQ(gx::upconvert_record(side.get(), c.level, c.type, source.data(), out.data()), c.want);
    c.check(out);
  }
}

TEST_F(RecordsTest, FrequencyIndexRoundTripThroughLevel0) {
  Side client("client", 0, nullptr);
  Side root("root", 0, nullptr);
  std::vector<unsigned char> params = blank(gx::RECORD_INSTANCE_PARAMS);
  // Lies inside the 80 bytes that cross, so it has to travel.
  put<std::int32_t>(params, 56, 3);
  std::vector<unsigned char> wire(gx::kRecordMaxSize, 0);
  std::vector<unsigned char> back(gx::kRecordMaxSize, 0xee);
  ASSERT_EQ(gx::downconvert_record(client.get(), 0, 0, params.data(), wire.data(), 0), GX_OK);
  ASSERT_EQ(gx::upconvert_record(root.get(), 0, 0, wire.data(), back.data()), GX_OK);
  // Comparing all 304 bytes covers the part that did not cross. The -1 at 92 and 96 can come back
  // only if the up conversion puts it there, because the wire buffer holds zeros past byte 80.
  EXPECT_EQ(std::memcmp(params.data(), back.data(), 304), 0);
}

// ---- the level note ----

TEST_F(RecordsTest, LevelNoteOnceAfterTheFirstConversionBetweenUnlikeLevels) {
  // The peer is at level 1 and the instance at the current level, so the two differ and a note is
  // due.
  Side side("root", 1, nullptr);
  const std::u16string note = std::u16string(host::catalogue_format(gx::NOTE_PROTOCOL_LEVELS_DIFFER)) + u"\n";
  ASSERT_FALSE(note.empty());
  std::vector<unsigned char> record = blank(gx::RECORD_MODEL_PARAMS);
  std::vector<unsigned char> out(gx::kRecordMaxSize);

  // The refusal comes first to show that the note depends on a conversion that succeeded, not on
  // an attempt.
  put<std::int32_t>(record, 172, 6);  // refused: no note
  EXPECT_EQ(gx::downconvert_record(side.get(), 1, 1, record.data(), out.data(), 0), kRefused);
  EXPECT_EQ(side.get()->level_note_given, 0);
  EXPECT_EQ(side.messages(), u"");

  put<std::int32_t>(record, 172, 0);
  EXPECT_EQ(gx::downconvert_record(side.get(), 1, 1, record.data(), out.data(), 0), GX_OK);
  EXPECT_EQ(side.get()->level_note_given, 1);
  EXPECT_EQ(side.messages(), note);
  // The opposite direction on the same instance: one flag covers both, so the text stays as it
  // was.
  EXPECT_EQ(gx::upconvert_record(side.get(), 1, 1, out.data(), record.data()), GX_OK);
  EXPECT_EQ(side.messages(), note) << "once per instance";
}

TEST_F(RecordsTest, NoLevelNoteAtTheCurrentLevelOrBetweenEqualLevels) {
  // The instance's levels differ, but the calls below name level 4, where nothing needs
  // converting, so no note is given.
  Side current("root", 1, nullptr);
  std::vector<unsigned char> record = blank(gx::RECORD_MODEL_PARAMS);
  std::vector<unsigned char> out(gx::kRecordMaxSize);
  EXPECT_EQ(gx::downconvert_record(current.get(), 4, 1, record.data(), out.data(), 0), GX_OK);
  EXPECT_EQ(gx::upconvert_record(current.get(), 4, 1, out.data(), record.data()), GX_OK);
  EXPECT_EQ(current.get()->level_note_given, 0);

  Side equal("root", 2, nullptr);
  // Puts both sides at level 2. The record is still converted, yet without a difference between
  // the sides there is nothing to report.
  equal.get()->node_level = 2;
  EXPECT_EQ(gx::downconvert_record(equal.get(), 2, 1, record.data(), out.data(), 0), GX_OK);
  EXPECT_EQ(equal.get()->level_note_given, 0);
  EXPECT_EQ(equal.messages(), u"");
}

TEST_F(RecordsTest, LevelNoteIsGivenEvenWhenItsTextCannotBeMade) {
  Side side("root", 0, nullptr);
  // Without a journal no text can be made. The flag must be set all the same, so that later
  // conversions do not try again.
  side.get()->journal = nullptr;
  std::vector<unsigned char> record = blank(gx::RECORD_TREE_SELECTION);
  std::vector<unsigned char> out(gx::kRecordMaxSize);
  EXPECT_EQ(gx::upconvert_record(side.get(), 2, 2, record.data(), out.data()), GX_OK);
  EXPECT_EQ(side.get()->level_note_given, 1);
  EXPECT_EQ(side.messages(), u"");
}

// ---- over a socket pair ----

// Bytes waiting on a socket, read without waiting.
std::vector<unsigned char> drain(int fd) {
  // Returns an empty vector both when nothing is waiting and when the peer has closed; callers
  // cannot tell the two apart.
  std::vector<unsigned char> all;
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    all.insert(all.end(), chunk, chunk + n);
  }
  return all;
}

void write_raw(int fd, const void* data, std::size_t n) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a signal that would end the
  // program. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(::send(fd, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

struct Pair {
  // Owns both ends, while a Side holds a raw pointer to one, so the Pair is declared before the
  // Sides that use it.
  Pair() {
    auto p = host::socket_link_pair();
    a = std::move(p.first);
    b = std::move(p.second);
  }
  std::unique_ptr<host::SocketLink> a, b;
};

TEST_F(RecordsTest, ClientToRootAtLevels0_1_4) {
  // The three levels take different paths: 0 sends a bare record, 1 puts a status in front of a
  // converted one, and 4 puts it in front of a plain copy.
  for (const std::int32_t level : {0, 1, 4}) {
    SCOPED_TRACE(level);
    Pair link;
    Side client("client", level, link.a.get());
    Side root("root", level, link.b.get());
    std::vector<unsigned char> params = blank(gx::RECORD_MODEL_PARAMS);
    // The three values set here sit below offset 268, inside what level 0 carries, so they must
    // arrive at each of the levels.
    put<std::int32_t>(params, 64, 12);
    put<double>(params, 120, 0.05);
    put<std::int32_t>(params, 264, 1);
    std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
    // Sending finishes before receiving starts, on one thread, so what is sent must fit in the
    // socket's buffer.
    ASSERT_EQ(gx::send_versioned_record(client.get(), 1, params.data(), work.data()), GX_OK);
    ASSERT_EQ(gx::receive_versioned_record(root.get(), 1, dest.data(), work.data()), GX_OK);
    EXPECT_EQ(get<std::int32_t>(dest, 64), 12);
    EXPECT_EQ(get<double>(dest, 120), 0.05);
    EXPECT_EQ(get<std::int32_t>(dest, 264), 1);
    // At level 0 the client's policy 2 is sent as 0. On the next line, 50 is the receiver's
    // default for a field that level 0 lacks, while at the other levels the blank record's 0
    // travels as it is.
    EXPECT_EQ(get<std::int32_t>(dest, 100), level == 0 ? 0 : 2);
    EXPECT_EQ(get<std::int32_t>(dest, 288), level == 0 ? 50 : 0);
    // Leftover bytes would be taken for the start of the next record and put the stream out of
    // step.
    EXPECT_EQ(drain(link.b->fd()).size(), 0u) << "every byte sent was read";
  }
}

TEST_F(RecordsTest, RootToClientAtLevels0_1_4) {
  for (const std::int32_t level : {0, 1, 4}) {
    SCOPED_TRACE(level);
    Pair link;
    Side client("client", level, link.a.get());
    Side root("root", level, link.b.get());
    std::vector<unsigned char> params = blank(gx::RECORD_INSTANCE_PARAMS);
    put<std::int32_t>(params, 56, 6);
    // Offset 224 is past level 0's 80 bytes and could not arrive there, so at that level it stays
    // zero and the comparison of the whole record can hold.
    if (level > 0) put<double>(params, 224, 1.5);
    std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
    ASSERT_EQ(gx::send_versioned_record(root.get(), 0, params.data(), work.data()), GX_OK);
    ASSERT_EQ(gx::receive_versioned_record(client.get(), 0, dest.data(), work.data()), GX_OK);
    EXPECT_EQ(std::memcmp(params.data(), dest.data(), 304), 0);
  }
}

TEST_F(RecordsTest, WhatCrossesTheWire) {
  // The number of bytes a send puts on the link. Above level 0 an eight-byte status goes first, so
  // ModelParams takes 8 + 584 = 592 bytes at level 1 but a bare 272 at level 0.
  struct Wire {
    std::int32_t level;
    std::int32_t type;
    std::size_t bytes;
    bool envelope;
  };
  // ResultTableInfo shows the refusals: at level 1 the status goes out alone, 8 bytes, and at
  // level 0 there is no envelope to carry it, so nothing is sent.
  const Wire cases[] = {{0, 1, 272, false}, {1, 1, 8 + 584, true}, {4, 1, 8 + 584, true},
                        {0, 0, 80, false},  {1, 3, 8, true},       {2, 3, 8 + 24, true},
                        {0, 3, 0, false}};
  for (const Wire& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " type " << c.type);
    Pair link;
    Side client("client", c.level, link.a.get());
    std::vector<unsigned char> record = blank(c.type);
    std::vector<unsigned char> work(gx::kRecordMaxSize);
    const GxStatus status = gx::send_versioned_record(client.get(), c.type, record.data(), work.data());
    const std::vector<unsigned char> sent = drain(link.b->fd());
    // An ASSERT because the envelope is read from these bytes next, which needs at least eight of
    // them.
    ASSERT_EQ(sent.size(), c.bytes);
    if (c.envelope) {
      // The peer gets the same status that the sender's own call returned, widened to 64 bits.
      EXPECT_EQ(get<std::int64_t>(sent, 0), gx_status_wide(status));
    }
  }
}

TEST_F(RecordsTest, ARefusalTravelsAsTheStatusAndNoRecordFollows) {
  Pair link;
  Side client("client", 1, link.a.get());
  Side root("root", 1, link.b.get());
  std::vector<unsigned char> info = blank(gx::RECORD_RESULT_TABLE_INFO);
  std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
  // The sender fails locally and still writes the envelope, so the receiver below ends with the
  // same status instead of waiting for a record.
  EXPECT_EQ(gx::send_versioned_record(root.get(), 3, info.data(), work.data()), kRefused);
  EXPECT_EQ(gx::receive_versioned_record(client.get(), 3, dest.data(), work.data()), kRefused);
  EXPECT_EQ(dest[0], 0xee);
}

TEST_F(RecordsTest, NonzeroEnvelopeIsReturnedAndTheRecordIsNotRead) {
  Pair link;
  Side root("root", 3, link.b.get());
  const std::int64_t status = gx_status_wide(gx::ST_MODEL_NOT_FOUND);
  write_raw(link.a->fd(), &status, sizeof status);
  // 48 bytes is the full size of type 4 at level 3. A receiver that read on by mistake would find
  // a complete record, so the drain at the end is what proves that it stopped.
  const std::vector<unsigned char> behind(48, 0x5a);
  write_raw(link.a->fd(), behind.data(), behind.size());
  std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
  EXPECT_EQ(gx::receive_versioned_record(root.get(), 4, dest.data(), work.data()), gx::ST_MODEL_NOT_FOUND);
  EXPECT_EQ(dest[0], 0xee);
  EXPECT_EQ(drain(link.b->fd()), behind);
}

TEST_F(RecordsTest, AnEnvelopeWithoutAStatusInItsLowBitsIsAFailedTransfer) {
  Pair link;
  Side root("root", 4, link.b.get());
  // The low 32 bits are zero although the value is not. It is neither OK nor a usable status, and
  // taking the low half alone would pass it as success.
  const std::int64_t status = std::int64_t{1} << 32;
  write_raw(link.a->fd(), &status, sizeof status);
  std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
  EXPECT_EQ(gx::receive_versioned_record(root.get(), 2, dest.data(), work.data()),
            GX_TRANSFER_FAILED);
  EXPECT_EQ(dest[0], 0xee);
}

TEST_F(RecordsTest, AShortRecordFailsAndLeavesTheDestination) {
  Pair link;
  Side root("root", 4, link.b.get());
  const std::int64_t ok = 0;
  write_raw(link.a->fd(), &ok, sizeof ok);
  // 20 of the 48 bytes that type 4 needs at level 4.
  const unsigned char part[20] = {1, 2, 3};
  write_raw(link.a->fd(), part, sizeof part);
  // Closing ends the receiver's wait for the other 28 bytes; with the link open it would block.
  link.a->close();
  std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize, 0xee);
  EXPECT_EQ(gx::receive_versioned_record(root.get(), 4, dest.data(), work.data()),
            GX_TRANSFER_FAILED);
  // The partial bytes must not show up in the caller's record.
  EXPECT_EQ(dest[0], 0xee);
}

TEST_F(RecordsTest, AFailedSendIsATransferFailure) {
  {
    Pair link;
    Side client("client", 4, link.a.get());
    // A peer that has really closed; the loop below uses injected faults instead, to choose which
    // of the two sends fails.
    link.b->close();
    std::vector<unsigned char> record = blank(gx::RECORD_CV_ITEM), work(gx::kRecordMaxSize);
    EXPECT_EQ(gx::send_versioned_record(client.get(), 6, record.data(), work.data()),
              GX_TRANSFER_FAILED);
  }
  for (const std::int64_t nth : {1, 2}) {  // the envelope, then the record
    SCOPED_TRACE(nth);
    Pair link;
    Side root("root", 4, link.b.get());
    // With nth 1 the status envelope fails, and with 2 it goes out and the record behind it fails.
    // Both must give the same result.
    host::faults().link_send.arm(nth, "socket");
    std::vector<unsigned char> record = blank(gx::RECORD_CV_RESULT), work(gx::kRecordMaxSize);
    EXPECT_EQ(gx::send_versioned_record(root.get(), 5, record.data(), work.data()),
              GX_TRANSFER_FAILED);
    // Disarmed before the next round, so that no injected fault is left for later sends.
    host::faults().link_send.disarm();
  }
}

TEST_F(RecordsTest, AClientWithoutFamilyServicesCannotReceive) {
  Pair link;
  Side client("client", 4, link.a.get());
  // Takes the services from the instance alone; the Side still holds its reference and releases it
  // at the end.
  client.drop_family();
  const std::int64_t ok = 0;
  // An OK envelope is waiting, so the failure cannot come from an error status sent by the peer.
  write_raw(link.b->fd(), &ok, sizeof ok);
  std::vector<unsigned char> work(gx::kRecordMaxSize), dest(gx::kRecordMaxSize);
  EXPECT_EQ(gx::receive_versioned_record(client.get(), 5, dest.data(), work.data()),
            GX_TRANSFER_FAILED);
}

TEST_F(RecordsTest, ANodeNeitherSendsNorReads) {
  // A copy, so that moving the root does not alter the host's shared communicator. It is declared
  // first and so outlives the Side and the link.
  GridComm three = *host::local_grid();
  // The "node" Side has rank 1; with the root at 2 it is neither root nor client.
  three.root_rank = 2;
  gx::set_grid_comm(&three);
  Pair link;
  Side node("node", 4, link.b.get());
  // An error status is left waiting on purpose: a node that read it would return it instead of
  // GX_OK.
  const std::int64_t pending = gx_status_wide(gx::ST_MODEL_NOT_FOUND);
  write_raw(link.a->fd(), &pending, sizeof pending);
  std::vector<unsigned char> record = blank(gx::RECORD_MODEL_PARAMS), work(gx::kRecordMaxSize);
  EXPECT_EQ(gx::send_versioned_record(node.get(), 1, record.data(), work.data()), GX_OK);
  EXPECT_EQ(gx::receive_versioned_record(node.get(), 1, record.data(), work.data()), GX_OK);
  EXPECT_TRUE(drain(link.a->fd()).empty());
  // The eight bytes are still unread, which together with the empty drain above shows that the
  // node did not touch the link in either direction.
  EXPECT_EQ(drain(link.b->fd()).size(), sizeof pending);
}

}  // namespace
