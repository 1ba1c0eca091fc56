// Generated output column names: prefixes over the base name, catalogue
// labels with their arguments, and buffers never written past their room.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdarg>
#include <optional>
#include <string>
#include <vector>

#include "data/output_names.h"
#include "data/status_ids.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"

namespace {

// What the label formatting was asked for.
struct LabelCall {
  GxStatus id = 0;
  // Stays empty unless the message takes a number, so a missing argument differs from a passed 0.
  std::optional<double> number;
  // Remains -1 when no text argument was read, as for the warnings label.
  std::int32_t length = -1;
  std::u16string text;
};

// The catalogue service is a plain function with no place for test state, so what it sees is kept
// in globals that SetUp clears.
LabelCall g_last_call;
std::int32_t g_calls = 0;
KernelServices g_recording{};

// Records the arguments of a label message, then lets the host's catalogue
// write the text.
GxStatus recording_catalogue(const MessageOwnerRecord* owner, GxStatus id, char16_t* buffer,
                             std::int64_t capacity, std::int64_t* out_length, va_list args) {
  ++g_calls;
  g_last_call = LabelCall{};
  g_last_call.id = id;
  va_list copy;
  // The arguments are read from a copy because reading advances a va_list; the original must still
  // stand at its first argument when it is handed on below.
  va_copy(copy, args);
  // These two messages are the confidence labels of kinds 37 and 38. Their double comes before the
  // length and the text, and reading the arguments in another order or type is undefined
  // behaviour.
  if (id == 0x87ffc026u || id == 0x87ffc027u) {
    g_last_call.number = va_arg(copy, double);
  }
  if (id != gx::MSG_WARNINGS_LABEL) {
    g_last_call.length = va_arg(copy, int);
    const auto* text = va_arg(copy, const char16_t*);
    // Copied by length, so the text needs no terminator, and the record stays valid after the
    // caller's buffer is gone.
    g_last_call.text.assign(text, static_cast<std::size_t>(g_last_call.length));
  }
  va_end(copy);
  return host::services()->catalogue_text(owner, id, buffer, capacity, out_length, args);
}

// A message context is a host object whose first word is its service table.
struct RecordingOwner {
  KernelServices* services;
};

class OutputNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global kernel keeps the host's own table; only the owner points to the recording one. A
    // label call is therefore counted only if it goes through the owner's services.
    gx::set_kernel(host::services());
    // The whole table is copied first and one entry replaced afterwards, so the other services
    // still work through the owner.
    g_recording = *host::services();
    g_recording.catalogue_text = recording_catalogue;
    owner_.services = &g_recording;
    g_calls = 0;
    g_last_call = LabelCall{};
  }

  RecordingOwner owner_{};
};

struct NameCase {
  const char* what;
  std::int32_t kind;
  std::u16string base;  // empty: no base name given
  double confidence;
  std::int32_t result;
  std::u16string name;  // expected; for a failure the buffer stays untouched
  GxStatus label_id;    // 0 with label_text empty: no label call
  std::u16string label_text;
  std::optional<double> number;
  bool overflow;
};

TEST_F(OutputNames, Table) {
  const std::u16string target = u"Sales";
  // The prefix overwrites the first units of the base name, which must have left room for it:
  // "GRP_" over "ABCDSales" gives "GRP_Sales", and "AB" is too short. Label ids run with the kind,
  // 0x87ffc001 plus 9 giving 0x87ffc00a, except for kinds 39 and 50. Confidence is passed as a
  // percentage, so 0.95 becomes 95; values outside 0 to 1 are still formatted but raise the
  // overflow flag.
  const NameCase cases[] = {
      {"predicted probability", 9, u"X_Sales", 0, 0, u"P_Sales", 0x87ffc00au,
       u"Predicted: Sales", std::nullopt, false},
      {"group", 41, u"ABCDSales", 0, 0, u"GRP_Sales", 0x87ffc02au, u"Group: Sales", std::nullopt,
       false},
      {"value", 40, u"__Sales", 0, 0, u"V_Sales", 0x87ffc029u, u"Predicted from Validation: Sales",
       std::nullopt, false},
      {"warnings ignore the base name", 39, u"Whatever", 0, 0, u"_WARN_", gx::MSG_WARNINGS_LABEL,
       u"Warnings", std::nullopt, false},
      {"warnings without a base name", 39, u"", 0, 0, u"_WARN_", gx::MSG_WARNINGS_LABEL, u"Warnings",
       std::nullopt, false},
      {"lower confidence 0.95", 37, u"....Sales", 0.95, 0, u"PLC_Sales", 0x87ffc026u, u"",
       95.0, false},
      {"lower confidence 1.5", 37, u"....Sales", 1.5, 0, u"PLC_Sales", 0x87ffc026u, u"", 150.0,
       true},
      {"upper confidence below 0", 38, u"....Sales", -0.1, 0, u"PUC_Sales", 0x87ffc027u, u"",
       -10.0, true},
      {"upper confidence 1 is in range", 38, u"....Sales", 1.0, 0, u"PUC_Sales", 0x87ffc027u,
       u"", 100.0, false},
      {"no prefix (kind 0)", 0, u"Sales", 0, 0, u"Sales", gx::MSG_OUTPUT_LABEL_FIRST, u"Output: Sales",
       std::nullopt, false},
      {"last kind: name unchanged, message 0", 50, u"Sales", 0, 0, u"Sales", 0u, u"",
       std::nullopt, false},
      {"kind 51", 51, u"X_Sales", 0, 1, u"", 0, u"", std::nullopt, false},
      {"negative kind", -1, u"X_Sales", 0, 1, u"", 0, u"", std::nullopt, false},
      {"base shorter than its prefix", 41, u"AB", 0, 1, u"", 0, u"", std::nullopt, false},
      {"base exactly the prefix", 41, u"ABCD", 0, 0, u"GRP_", 0x87ffc02au, u"Group: Sales",
       std::nullopt, false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls = 0;
    const std::u16string sentinel(16, u'#');
    std::u16string name_buffer = sentinel;
    std::u16string label_buffer(64, u'#');
    gx::WideText base{c.base.data(), static_cast<std::int32_t>(c.base.size())};
    gx::WideText target_text{target.data(), static_cast<std::int32_t>(target.size())};
    gx::WideBuffer name{name_buffer.data(), static_cast<std::int32_t>(name_buffer.size())};
    gx::WideBuffer label{label_buffer.data(), static_cast<std::int32_t>(label_buffer.size())};
    // Cleared for each row, since the flag raised by the 1.5 row would otherwise still be set in
    // the rows after it.
    std::feclearexcept(FE_ALL_EXCEPT);
    // An empty base stands for no base name at all, so a null pointer is passed rather than a text
    // of length 0.
    const std::int32_t result = gx::make_output_name(&owner_, c.kind, c.base.empty() ? nullptr : &base,
                                                     &target_text, &name, &label, c.confidence);
    // Read right after the call, before other code can touch the floating-point flags.
    const bool overflow = std::fetestexcept(FE_OVERFLOW) != 0;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(overflow, c.overflow);
    // A refused row must have no partial effect: the name buffer is untouched and the catalogue
    // was not asked.
    if (c.result != 0) {
      EXPECT_EQ(name_buffer, sentinel);
      EXPECT_EQ(g_calls, 0);
      continue;
    }
    // The length field goes in as the room, 16 units here, and comes back as the units written.
    ASSERT_EQ(name.length, static_cast<std::int32_t>(c.name.size()));
    EXPECT_EQ(name_buffer.substr(0, c.name.size()), c.name);
    // The units behind the name keep their filler, so no terminator is written either.
    EXPECT_EQ(name_buffer.substr(c.name.size()), sentinel.substr(c.name.size()));
    ASSERT_EQ(g_calls, 1);
    EXPECT_EQ(g_last_call.id, c.label_id);
    // The warnings label takes no target text, although one is offered to it here too.
    if (c.kind != 39) {
      EXPECT_EQ(g_last_call.length, 5);
      EXPECT_EQ(g_last_call.text, target);
    }
    EXPECT_EQ(g_last_call.number, c.number);
    // Rows with an empty label_text leave the wording unchecked and rely on the recorded id and
    // arguments.
    if (!c.label_text.empty()) {
      EXPECT_EQ(label_buffer.substr(0, static_cast<std::size_t>(label.length)), c.label_text);
    }
  }
}

// Kind 39 needs both outputs.
TEST_F(OutputNames, WarningsNeedNameAndLabel) {
  std::u16string name_buffer(8, u'#');
  std::u16string label_buffer(16, u'#');
  gx::WideBuffer name{name_buffer.data(), 8};
  gx::WideBuffer label{label_buffer.data(), 16};
  EXPECT_EQ(gx::make_output_name(&owner_, 39, nullptr, nullptr, &name, nullptr), 1);
  EXPECT_EQ(gx::make_output_name(&owner_, 39, nullptr, nullptr, nullptr, &label), 1);
  // The buffer really has 8 units but claims 5, so a write beyond the stated room would show up in
  // the comparison below instead of running out of bounds.
  gx::WideBuffer small{name_buffer.data(), 5};  // "_WARN_" needs 6 units
  EXPECT_EQ(gx::make_output_name(&owner_, 39, nullptr, nullptr, &small, &label), 1);
  EXPECT_EQ(name_buffer, std::u16string(8, u'#'));
  EXPECT_EQ(g_calls, 0);
}

// Only what is asked for is made.
TEST_F(OutputNames, NameOnlyAndLabelOnly) {
  const std::u16string base_text = u"X_Sales";
  const std::u16string target_text = u"Sales";
  gx::WideText base{base_text.data(), 7};
  gx::WideText target{target_text.data(), 5};
  // Exactly as long as the result: 7 units are enough because no room for a terminator is needed.
  std::u16string name_buffer(7, u'#');
  gx::WideBuffer name{name_buffer.data(), 7};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, &base, &target, &name, nullptr), 0);
  EXPECT_EQ(name_buffer, u"P_Sales");
  EXPECT_EQ(g_calls, 0);

  std::u16string label_buffer(32, u'#');
  gx::WideBuffer label{label_buffer.data(), 32};
  // The base name matters to the name alone, so a label can be made without one.
  EXPECT_EQ(gx::make_output_name(&owner_, 9, nullptr, &target, nullptr, &label), 0);
  EXPECT_EQ(label_buffer.substr(0, static_cast<std::size_t>(label.length)), u"Predicted: Sales");
  EXPECT_EQ(g_calls, 1);
}

// The buffers' room bounds every write: a name buffer shorter than the base
// name fails untouched; a label that does not fit fails without overrun.
// Exactly sized heap buffers let AddressSanitizer see a stray unit.
TEST_F(OutputNames, NeverWritesPastCapacity) {
  const std::u16string base_text = u"X_Sales";
  const std::u16string target_text = u"Sales";
  gx::WideText base{base_text.data(), 7};
  gx::WideText target{target_text.data(), 5};

  std::vector<char16_t> short_name(6, u'#');
  // The needed room is that of the base name, 7 units, since the prefix replaces units and does
  // not lengthen it.
  gx::WideBuffer name{short_name.data(), 6};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, &base, nullptr, &name, nullptr), 1);
  EXPECT_EQ(std::u16string(short_name.begin(), short_name.end()), u"######");

  std::vector<char16_t> exact_name(7, u'#');
  gx::WideBuffer exact{exact_name.data(), 7};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, &base, nullptr, &exact, nullptr), 0);
  EXPECT_EQ(std::u16string(exact_name.begin(), exact_name.end()), u"P_Sales");

  std::vector<char16_t> short_label(8, u'#');  // "Predicted: Sales" needs 16
  gx::WideBuffer label{short_label.data(), 8};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, nullptr, &target, nullptr, &label), 1);

  // A negative room is refused, not taken as a large unsigned size.
  gx::WideBuffer negative{exact_name.data(), -1};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, &base, nullptr, &negative, nullptr), 1);
  // A null text that claims 4 units is refused. The name buffer passed with it is the one that
  // just succeeded, so the base is the sole cause.
  gx::WideText bad_base{nullptr, 4};
  EXPECT_EQ(gx::make_output_name(&owner_, 9, &bad_base, nullptr, &exact, nullptr), 1);
}

TEST(OutputNamePrefixes, KindsAndLabelIds) {
  EXPECT_EQ(gx::output_prefix(2), u"T_");
  // An empty prefix does not mark a bad kind: 12 lies within the range and has none, 50 is the
  // last kind, and 51 is past the end.
  EXPECT_EQ(gx::output_prefix(12), u"");
  EXPECT_EQ(gx::output_prefix(36), u"ROI_");
  EXPECT_EQ(gx::output_prefix(43), u"AOV16_");
  EXPECT_EQ(gx::output_prefix(49), u"NUM_");
  EXPECT_EQ(gx::output_prefix(50), u"");
  EXPECT_EQ(gx::output_prefix(51), u"");
  EXPECT_EQ(gx::output_label_id(0), gx::MSG_OUTPUT_LABEL_FIRST);
  // The same step as in the table above: 0x87ffc001 plus 49 is 0x87ffc032. Kind 50 leaves the
  // sequence and gives 0.
  EXPECT_EQ(gx::output_label_id(49), 0x87ffc032u);
  EXPECT_EQ(gx::output_label_id(50), 0u);
}

}  // namespace
