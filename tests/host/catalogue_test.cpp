// The message catalogue: lookups, the generic text of an unknown id, texts
// with arguments, the bound on the written length, and the shape of every
// entry of the system's id families.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/status_ids.h"
#include "data/status_ids.h"
#include "engine/status_ids.h"
#include "host/host.h"
#include "platform/status_ids.h"
#include "rng/status_ids.h"
#include "tables/status_ids.h"

namespace {

struct Written {
  GxStatus status;
  std::int64_t length;
  std::u16string text;  // the units written, at most the capacity
};

// Formats the catalogue text of id into a buffer of the given capacity. The
// buffer has spare units behind the capacity that must stay untouched.
Written write_text(GxStatus id, std::int64_t capacity, ...) {
  constexpr char16_t kGuard = u'#';
  std::vector<char16_t> buffer(static_cast<std::size_t>(capacity) + 8, kGuard);
  Written w{};
  w.length = -1;
  va_list args;
  va_start(args, capacity);
  w.status = host::write_catalogue_text(id, buffer.data(), capacity, &w.length, args);
  va_end(args);
  for (std::size_t i = static_cast<std::size_t>(capacity); i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "unit " << i << " behind the capacity was written";
  }
  if (w.length >= 0 && w.length <= capacity) {
    w.text.assign(buffer.data(), static_cast<std::size_t>(w.length));
  }
  return w;
}

std::string catalogue(GxStatus id) { return host::narrow(host::catalogue_format(id)); }

TEST(Catalogue, KnownIdsGiveTheirTexts) {
  struct Case {
    GxStatus id;
    const char* text;
  };
  const Case cases[] = {
      {GX_OUT_OF_MEMORY, "Out of memory."},
      {GX_TEXT_CUT, "The text was truncated to fit its buffer."},
      {gx::ST_MODEL_NOT_FOUND, "No model has the given identifier."},
      {gx::ST_NO_VALIDATION_LEVEL, "The partition variable has no level for the validation role."},
      {0x867fd9f6u, "Node ID"},
      {gx::PHASE_CREATE_CHECKS, "Create model"},
      {gx::MSG_WARNINGS_LABEL, "Warnings"},
      {gx::RNG_KEY_RANGE, "The random-number key is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(catalogue(c.id), c.text);
    const Written w = write_text(c.id, 256);
    EXPECT_EQ(w.status, GX_OK);
    EXPECT_EQ(host::narrow(w.text), c.text);
    EXPECT_EQ(w.length, static_cast<std::int64_t>(std::string_view(c.text).size()));
  }
}

TEST(Catalogue, UnknownIdGivesAGenericTextNamingTheId) {
  host::clear_catalogue_misses();
  write_text(GX_OUT_OF_MEMORY, 256);
  EXPECT_TRUE(host::catalogue_misses().empty()) << "a known id is no miss";
  for (const GxStatus id : {0x867fd800u, 0x867fdfffu, 0x12345678u, 0u}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(host::catalogue_format(id).empty());
    const Written w = write_text(id, 256);
    EXPECT_EQ(w.status, GX_OK);
    char expected[48];
    std::snprintf(expected, sizeof expected, "Message 0x%08X.", id);
    EXPECT_EQ(host::narrow(w.text), expected);
  }
  EXPECT_EQ(host::catalogue_misses(),
            (std::vector<GxStatus>{0x867fd800u, 0x867fdfffu, 0x12345678u, 0u}));
  host::clear_catalogue_misses();
  EXPECT_TRUE(host::catalogue_misses().empty());
}

TEST(Catalogue, ArgumentsAreFormattedIntoTheText) {
  const char16_t* sales = u"Sales";
  EXPECT_EQ(host::narrow(write_text(0x87ffc00au, 256, 5, sales).text), "Predicted: Sales");
  // The length bounds the name: a text need not be terminated.
  EXPECT_EQ(host::narrow(write_text(0x87ffc02au, 256, 3, sales).text), "Group: Sal");
  EXPECT_EQ(host::narrow(write_text(0x867fda42u, 256, 7).text), "Number of Leaves in Fold 7");
  EXPECT_EQ(host::narrow(
                write_text(gx::ST_BAD_WEIGHT_NOTE, 256, static_cast<long long>(5000000000LL)).text),
            "5000000000 observations with a missing or non-positive weight were not used.");
  EXPECT_EQ(host::narrow(write_text(gx::RNG_MSG_METHOD_SEED, 256, "MTHYBRID", 255ULL, 255ULL).text),
            "Random numbers come from MTHYBRID with the seed 255 (0xFF).");
  EXPECT_EQ(host::narrow(write_text(gx::RNG_MSG_SEED_IGNORED, 256, 42.0, u"RDRAND").text),
            "The seed 42 is ignored: the random-number method RDRAND takes no seed.");
  // A name outside the 7-bit range comes through as UTF-16.
  EXPECT_EQ(write_text(gx::NOTE_GRID_TEXT, 256, 6, u"Zürich").text, u"Grid: Zürich");
}

TEST(Catalogue, WrittenLengthNeverExceedsTheCapacity) {
  const char16_t* name = u"Outcome";
  const std::u16string full = write_text(0x87ffc00au, 256, 7, name).text;
  ASSERT_EQ(host::narrow(full), "Predicted: Outcome");
  const auto n = static_cast<std::int64_t>(full.size());
  for (std::int64_t capacity = 0; capacity <= n + 2; ++capacity) {
    SCOPED_TRACE(capacity);
    const Written w = write_text(0x87ffc00au, capacity, 7, name);
    ASSERT_GE(w.length, 0);
    EXPECT_LE(w.length, capacity);
    if (capacity < n) {
      EXPECT_EQ(w.status, GX_TEXT_CUT);
      EXPECT_EQ(w.length, capacity);
      EXPECT_EQ(w.text, full.substr(0, static_cast<std::size_t>(capacity)));
    } else {
      EXPECT_EQ(w.status, GX_OK);
      EXPECT_EQ(w.text, full);
    }
  }
  // A cut generic text answers the same way.
  const Written generic = write_text(0x867fd800u, 4);
  EXPECT_EQ(generic.status, GX_TEXT_CUT);
  EXPECT_EQ(host::narrow(generic.text), "Mess");
}

GxStatus write_raw(GxStatus id, char16_t* buffer, std::int64_t capacity, std::int64_t* length,
                   ...) {
  va_list args;
  va_start(args, length);
  const GxStatus status = host::write_catalogue_text(id, buffer, capacity, length, args);
  va_end(args);
  return status;
}

TEST(Catalogue, NoRoomOrNoBufferWritesNothing) {
  std::int64_t length = -1;
  EXPECT_EQ(write_raw(GX_OUT_OF_MEMORY, nullptr, 100, &length), GX_TEXT_CUT);
  EXPECT_EQ(length, 0);
  for (const std::int64_t capacity : {std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(capacity);
    char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
    length = -1;
    EXPECT_EQ(write_raw(GX_OUT_OF_MEMORY, buffer, capacity, &length), GX_TEXT_CUT);
    EXPECT_EQ(length, 0);
    for (const char16_t unit : buffer) {
      EXPECT_EQ(unit, u'#');
    }
  }
}

// Checks one conversion at format[i] (just after '%') against what the host's
// formatter understands; returns the index after it, or npos when malformed.
std::size_t conversion_end(std::u16string_view f, std::size_t i) {
  const std::u16string_view flags = u"-+ #0";
  while (i < f.size() && flags.find(f[i]) != std::u16string_view::npos) {
    ++i;
  }
  auto digits_or_star = [&] {
    if (i < f.size() && f[i] == u'*') {
      ++i;
      return;
    }
    while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
      ++i;
    }
  };
  digits_or_star();
  if (i < f.size() && f[i] == u'.') {
    ++i;
    digits_or_star();
  }
  const std::u16string_view lengths = u"hljztL";
  while (i < f.size() && lengths.find(f[i]) != std::u16string_view::npos) {
    ++i;
  }
  const std::u16string_view conversions = u"diuoxXcsSfFeEgGp%";
  if (i >= f.size() || conversions.find(f[i]) == std::u16string_view::npos) {
    return std::u16string_view::npos;  // positional arguments, stray '%', ...
  }
  return i + 1;
}

// Every entry of the system's id families: a text that is not blank, has no
// line breaks, and uses only conversions the formatter supports.
TEST(Catalogue, EveryEntryIsWellFormed) {
  struct Family {
    GxStatus first;
    GxStatus last;
  };
  const Family families[] = {{0x803fc000u, 0x803fcfffu}, {0x843fe800u, 0x843fe8ffu},
                             {0x867fd000u, 0x867fdfffu}, {0x87ffc000u, 0x87ffc0ffu},
                             {0x8c7fe800u, 0x8c7fe8ffu}};
  int entries = 0;
  for (const Family& family : families) {
    for (GxStatus id = family.first; id <= family.last; ++id) {
      const std::u16string_view text = host::catalogue_format(id);
      if (text.empty()) {
        continue;
      }
      ++entries;
      SCOPED_TRACE(host::narrow(text));
      EXPECT_NE(text.find_first_not_of(u' '), std::u16string_view::npos) << std::hex << id;
      EXPECT_EQ(text.find_first_of(u"\r\n\t"), std::u16string_view::npos) << std::hex << id;
      for (std::size_t i = text.find(u'%'); i != std::u16string_view::npos;
           i = text.find(u'%', i)) {
        i = conversion_end(text, i + 1);
        ASSERT_NE(i, std::u16string_view::npos) << std::hex << id;
      }
    }
  }
  EXPECT_GT(entries, 400);
}

TEST(Catalogue, PhaseNamesFitTheTimingTable) {
  // The timing table shows a phase name in a cell of 16 units.
  for (GxStatus id = gx::PHASE_CREATE_START; id <= gx::PHASE_OTHER; ++id) {
    SCOPED_TRACE(id);
    const std::u16string_view name = host::catalogue_format(id);
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 16u);
  }
}

TEST(Catalogue, CodeLabelsCarryTheirOwnQuotes) {
  // Generated code writes these texts unquoted after "LABEL x = ".
  for (const GxStatus id : {gx::MSG_CODE_NODE_LABEL, gx::MSG_CODE_LEAF_LABEL, gx::MSG_CODE_WARN_LABEL}) {
    SCOPED_TRACE(id);
    const std::u16string_view text = host::catalogue_format(id);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.front(), u'\'');
    EXPECT_EQ(text.back(), u'\'');
    EXPECT_EQ(text.substr(1, text.size() - 2).find(u'\''), std::u16string_view::npos);
  }
}

// Every floor lists the ids it answers in its status_ids.h, each under a
// comment that quotes its catalogue text: every id listed there has an entry,
// and the quoted text is the entry's.
TEST(Catalogue, EveryListedStatusIdHasTheTextItsCommentQuotes) {
  namespace fs = std::filesystem;
  const std::regex definition(R"(^inline constexpr GxStatus (\w+) = 0x([0-9a-f]{8})u;$)");
  int listed = 0;
  int headers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(GX_SOURCE_DIR)) {
    const std::string path = entry.path().string();
    if (entry.path().filename() != "status_ids.h" || path.find("/build") != std::string::npos ||
        path.find("/tests/") != std::string::npos) {
      continue;
    }
    ++headers;
    std::ifstream in(entry.path());
    std::string line;
    std::string comment;
    while (std::getline(in, line)) {
      std::smatch m;
      if (line.rfind("// ", 0) == 0) {
        comment += (comment.empty() ? "" : " ") + line.substr(3);
        continue;
      }
      if (std::regex_match(line, m, definition)) {
        ++listed;
        const auto id = static_cast<GxStatus>(std::stoul(m[2].str(), nullptr, 16));
        const std::string text = catalogue(id);
        SCOPED_TRACE(path + ": " + m[1].str());
        EXPECT_FALSE(text.empty()) << "no catalogue entry";
        EXPECT_NE(comment.find('"' + text + '"'), std::string::npos)
            << "the comment does not quote \"" << text << "\": " << comment;
      }
      comment.clear();
    }
  }
  EXPECT_GE(headers, 7);
  EXPECT_GT(listed, 100);
}

}  // namespace
