// The CSV writer: number texts that read back to the same double, text
// cells in UTF-8 without their padding, quoting, and a file read back by
// the CSV reader; and the output tables of the family services.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

#include "host/csv.h"
#include "host/csv_writer.h"
#include "host/host.h"
#include "host/output_table.h"
#include "platform/components.h"
#include "platform/dictionary.h"

namespace {

// The exponent bits are all ones and the fraction is not zero, so this is a NaN. It compares
// unequal even to itself, which is why the tests look at the written text or at is_missing and not
// at the value.
constexpr double kMissing = std::bit_cast<double>(0xffffd10000000000ull);

// A row of cells laid out at 8-byte steps.
struct RowMaker {
  // Each cell records where place put it in row, so the two members must grow together; add
  // columns only through the methods below.
  std::vector<host::CsvCell> cells;
  std::vector<std::uint8_t> row;

  // The address is formed after place returns, because place resizes row and may move its bytes.
  void number(std::u16string name, double x) {
    const std::size_t at = place(std::move(name), gx::COLUMN_TYPE_DOUBLE, 8);
    std::memcpy(row.data() + at, &x, sizeof x);
  }
  // The width is in bytes. The text is filled up with spaces, and one longer than the width would
  // be cut without notice.
  void text(std::u16string name, std::string bytes, std::size_t width) {
    const std::size_t at = place(std::move(name), gx::COLUMN_TYPE_CHAR8, width);
    bytes.resize(width, ' ');
    std::memcpy(row.data() + at, bytes.data(), width);
  }
  // The width is in 16-bit units, while the cell stores bytes, hence the doubling. A character
  // outside the basic plane takes two units, so "café" with a space and an emoji is 7 units.
  void wide(std::u16string name, std::u16string units, std::size_t width_units) {
    const std::size_t at = place(std::move(name), gx::COLUMN_TYPE_CHAR16, 2 * width_units);
    units.resize(width_units, u' ');
    std::memcpy(row.data() + at, units.data(), 2 * width_units);
  }
  // Appends a zeroed cell and returns its offset, not a pointer, since the next call may move the
  // buffer. The room taken is rounded up to 8 bytes while the cell keeps its true width: a width
  // of 9 takes (9 + 7) / 8 * 8 = 16 bytes.
  std::size_t place(std::u16string name, std::uint32_t type, std::size_t width) {
    const std::size_t at = row.size();
    cells.push_back({std::move(name), type, at, width});
    row.resize(at + (width + 7) / 8 * 8, 0);
    return at;
  }
  std::string line() const {
    std::string out;
    host::CsvWriter(cells).append_row(row.data(), out);
    return out;
  }
};

std::string number_text(double x) {
  RowMaker m;
  m.number(u"x", x);
  const std::string line = m.line();
  // A row of one column has no comma, so cutting the closing "\r\n" leaves just the number's text.
  return line.substr(0, line.size() - 2);
}

// Every number reads back to the same bits, in the fewest digits that do.
TEST(CsvWriter, NumbersReadBackToTheSameDouble) {
  const double values[] = {0.1,     1.0 / 3.0, 3.0,    -0.0,    1e300,   5e-324,
                           -2.5e-8, 123456.75, 1e21,   1e-7,    std::numeric_limits<double>::max(),
                           2.0 / 3.0 * 1e10};
  for (double x : values) {
    const std::string text = number_text(x);
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    // Comparing bits tells -0.0 from 0.0, which == would accept as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    // strtod must have used the whole text; otherwise a correct number followed by stray
    // characters would pass.
    EXPECT_EQ(*end, '\0') << text;
  }
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(3.0), "3");
  EXPECT_EQ(number_text(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(number_text(5e-324), "5e-324");
  // Missing values, special missing values and other NaNs are empty fields.
  EXPECT_EQ(number_text(kMissing), "");
  EXPECT_EQ(number_text(std::bit_cast<double>(0xffffbe0000000000ull)), "");
  EXPECT_EQ(number_text(std::nan("")), "");
}

// A repeating column written with kept texts gives the bytes of a plain
// write: values that share a slot, values seen again after others took
// their slot, signed zeros, missing values, and many more values than
// slots.
TEST(CsvWriter, KeptNumberTextsAreThePlainTexts) {
  RowMaker m;
  m.number(u"a", 0.0);
  m.number(u"b", 0.0);
  // Only column a may use the kept texts. Both columns get the same value, so each line also sets
  // one way of writing against the other.
  m.cells[0].repeats = true;  // b is written plainly
  const host::CsvWriter writer(m.cells);
  // One object serves every row of both passes, so texts kept for earlier values are still there
  // when later ones arrive.
  host::CsvNumberTexts kept;
  std::vector<double> values = {0.0, -0.0, 1.0 / 3.0, 1e300, -5e-324, kMissing, std::nan(""), 0.5};
  // This gives 1500 distinct values, each coming round three or four times in a pass, with many
  // others in between.
  for (int i = 0; i < 5000; ++i) values.push_back((i % 1500) / 7.0);
  char with[128];
  char without[128];
  // The second pass starts with the texts left by the first, so even the values at the front of
  // the list meet a used store.
  for (int pass = 0; pass < 2; ++pass) {
    for (const double x : values) {
      std::memcpy(m.row.data(), &x, sizeof x);
      std::memcpy(m.row.data() + 8, &x, sizeof x);
      // write_row returns the number of bytes it wrote, and the string is built from that length,
      // not from a terminator.
      const std::string kept_line(with, writer.write_row(m.row.data(), with, &kept));
      const std::string plain_line(without, writer.write_row(m.row.data(), without));
      ASSERT_EQ(kept_line, plain_line) << x;
      const std::size_t comma = plain_line.find(',');
      // The 3 stands for the comma and the closing "\r\n". For "0.5,0.5\r\n" the size is 9 and the
      // comma is at 3, so 9 - 3 - 3 = 3 characters remain for b.
      EXPECT_EQ(plain_line.substr(0, comma), plain_line.substr(comma + 1, plain_line.size() - comma - 3));
    }
  }
}

TEST(CsvWriter, TextsWithoutPaddingAndQuotedWhenTheyMustBe) {
  RowMaker m;
  m.text(u"a", "plain", 9);
  // Leading spaces belong to the text: only the padding at the end is dropped, and they alone do
  // not call for quotes.
  m.text(u"b", "  lead", 8);
  m.text(u"c", "x,y", 4);
  m.text(u"d", "say \"hi\"", 10);
  m.text(u"e", "two\nlines", 9);
  // A cell of nothing but padding becomes an empty field without quotes, seen as ",," in the
  // expected line.
  m.text(u"f", "", 3);
  m.wide(u"g", u"caf\u00e9 \U0001F600", 9);
  m.wide(u"h", u"a\xD800z", 4);  // a lone surrogate
  // The text fills its cell exactly, so there is no padding to stop at. Each inner quote is
  // doubled and the whole is wrapped, giving three quotes on either side of q.
  m.wide(u"i", u"\"q\"", 3);
  // A text a reader would take for a missing value unquoted (NA, null).
  m.text(u"j", "NA", 4);
  m.wide(u"k", u"null", 6);
  // Unlike NA and null above, this text is expected without quotes.
  m.text(u"l", "NAN", 4);
  EXPECT_EQ(m.line(),
            "plain,  lead,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",,"
            "caf\xC3\xA9 \xF0\x9F\x98\x80,a\xEF\xBF\xBDz,\"\"\"q\"\"\",\"NA\",\"null\",NAN\r\n");
  std::string header;
  std::vector<host::CsvCell> named = m.cells;
  named[0].name = u"with,comma";
  named[1].name = u"\u00fcber";
  host::CsvWriter(named).append_header(header);
  // Header names follow the same quoting and UTF-8 rules as cells. The literal is split before
  // "ber" because b and e are hex digits and would be read as part of the \xBC escape.
  EXPECT_EQ(header, "\"with,comma\",\xC3\xBC" "ber,c,d,e,f,g,h,i,j,k,l\r\n");
}

// Only known types that lie inside the row fit.
TEST(CsvWriter, CellsMustFitTheRow) {
  const std::vector<host::CsvCell> good = {{u"x", gx::COLUMN_TYPE_DOUBLE, 0, 8},
                                           {u"t", gx::COLUMN_TYPE_CHAR8, 8, 5},
                                           {u"w", gx::COLUMN_TYPE_CHAR16, 16, 6}};
  // The last cell ends at 16 + 6 = 22, so a row of 24 bytes holds it and one of 21 does not.
  EXPECT_TRUE(host::CsvWriter(good).fits(24));
  EXPECT_FALSE(host::CsvWriter(good).fits(21));
  // Each change works on a fresh copy and is tested against a roomy row of 64 bytes, so a refusal
  // comes from the changed cell and not from a short row.
  auto changed = [&](auto change) {
    std::vector<host::CsvCell> cells = good;
    change(cells);
    return host::CsvWriter(cells).fits(64);
  };
  EXPECT_FALSE(changed([](auto& c) { c[0].width = 4; }));
  EXPECT_FALSE(changed([](auto& c) { c[1].type = 3; }));
  EXPECT_FALSE(changed([](auto& c) { c[1].width = 0; }));
  // One byte cannot hold a 16-bit unit.
  EXPECT_FALSE(changed([](auto& c) { c[2].width = 1; }));
  // Adding the width of 6 to this offset wraps round to 3, which would look well inside the row.
  // The check has to hold without trusting that sum.
  EXPECT_FALSE(changed([](auto& c) { c[2].offset = std::numeric_limits<std::size_t>::max() - 2; }));
}

// A file through the buffer, read back by the CSV reader.
TEST(CsvWriter, AFileReadsBackAsWritten) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("csv_writer_" + std::to_string(::getpid()) + ".csv");
  RowMaker m;
  m.text(u"name", "", 12);
  m.number(u"x", 0.0);
  // The name's 12 bytes are rounded up to 16 and the number takes 8, so a row is 24 bytes and the
  // number sits at offset 16.
  const std::size_t width = m.row.size();
  const std::int64_t rows = 5000;  // more than one buffer's worth
  std::vector<std::uint8_t> all;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::string name = "n" + std::to_string(r) + (r % 7 == 0 ? ",q" : "");
    name.resize(12, ' ');
    // Eighths are exact in binary, so the values can be compared with == after the round trip.
    const double x = r % 11 == 0 ? kMissing : r / 8.0;
    std::memcpy(m.row.data(), name.data(), 12);
    std::memcpy(m.row.data() + 16, &x, 8);
    all.insert(all.end(), m.row.begin(), m.row.end());
  }
  {
    host::CsvFile file{host::CsvWriter(m.cells)};
    ASSERT_TRUE(file.open(path.string()));
    // The rows go in as two calls of unequal size, so the join between them at row 2000 is checked
    // as well.
    ASSERT_TRUE(file.write_rows(all.data(), 2000, width));
    ASSERT_TRUE(file.write_rows(all.data() + 2000 * width, static_cast<std::size_t>(rows) - 2000, width));
    ASSERT_TRUE(file.close());
  }
  host::CsvTable table;
  host::CsvError error;
  ASSERT_TRUE(host::read_csv_file(path.string(), table, error)) << error.message;
  std::filesystem::remove(path);
  ASSERT_EQ(table.rows, rows);
  const host::CsvColumn* name = table.find("name");
  const host::CsvColumn* x = table.find("x");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(x, nullptr);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::string want = "n" + std::to_string(r) + (r % 7 == 0 ? ",q" : "");
    EXPECT_EQ(name->text(r), want);
    EXPECT_EQ(x->is_missing(r), r % 11 == 0);
    if (r % 11 != 0) {
      EXPECT_EQ(x->number(r), r / 8.0);
    }
  }
  // A file that cannot be made.
  host::CsvFile nowhere{host::CsvWriter(m.cells)};
  // The path is an existing directory, which cannot be opened as a file for writing.
  EXPECT_FALSE(nowhere.open(std::filesystem::temp_directory_path().string()));
}

// ---- the output tables of the family services ----

struct Columns {
  std::vector<std::u16string> names = {u"t", u"x", u"w"};
  gx::VariableNode nodes[3] = {};
  gx::VariableDictionary dict{};
  // The nodes point into names and at each other, and dict points at the first node, so a copied
  // object would still refer to the one it came from. Offsets are the earlier widths rounded up to
  // 8: 3 bytes take 8, the number takes 8, and the third column starts at 16.
  Columns() {
    const std::uint32_t types[] = {gx::COLUMN_TYPE_CHAR8, gx::COLUMN_TYPE_DOUBLE,
                                   gx::COLUMN_TYPE_CHAR16};
    const std::uint64_t widths[] = {3, 8, 10};
    const std::int32_t offsets[] = {0, 8, 16};
    for (int i = 0; i < 3; ++i) {
      nodes[i].name = names[static_cast<std::size_t>(i)].data();
      nodes[i].name_length = 1;
      nodes[i].data_type = types[i];
      nodes[i].width = widths[i];
      nodes[i].row_offset = offsets[i];
      nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    }
    dict.head = &nodes[0];
  }
};

class OutputTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<host::RecordingOutput>();
    host::set_output_writer(output_);
    family_ = static_cast<FamilyServices*>(host::services()->load_component(u"vqgxs", 5, nullptr));
    ASSERT_NE(family_, nullptr);
  }
  void TearDown() override {
    // The pointer is null when loading failed or when a test has already released the component.
    if (family_ != nullptr) family_->header.release(family_);
    // The writer is set for the whole process, so it is cleared to keep one test's writer out of
    // the next.
    host::set_output_writer(nullptr);
  }
  // Opening takes two steps on the same request: select the service, then put the request.
  // put_value takes the address of a variable holding the pointer, hence the local. The first
  // status that is not GX_OK is returned.
  GxStatus open(OutputTableRequest& request) {
    const GxStatus s = family_->select_service(family_, SERVICE_OUTPUT_TABLE_KIND,
                                               SERVICE_OUTPUT_TABLE_OPTION, &request);
    if (s != GX_OK) return s;
    void* address = &request;
    return family_->put_value(family_, FAMILY_VALUE_OUTPUT_TABLE, &address);
  }
  std::shared_ptr<host::RecordingOutput> output_;
  FamilyServices* family_ = nullptr;
  Columns columns_;
};

TEST_F(OutputTableTest, OpensWithTheRowWidthAndTakesWholeRows) {
  OutputTableRequest request{};
  request.column_dictionary = &columns_.dict;
  ASSERT_EQ(open(request), GX_OK);
  EXPECT_EQ(request.row_width, 32);  // 8 + 8 + 16
  EXPECT_EQ(output_->opens, 1);
  std::vector<std::uint8_t> rows(64, ' ');
  // The length is in bytes, so 64 is two rows of 32, recorded below as one batch of 2. The next
  // two calls are refused, for a part row and for null rows with a length, and add no batch.
  EXPECT_EQ(family_->write_rows(family_, rows.data(), 64), GX_OK);
  EXPECT_EQ(family_->write_rows(family_, rows.data(), 40), GX_OUTPUT_LAYOUT_REFUSED);
  EXPECT_EQ(family_->write_rows(family_, nullptr, 32), GX_OUTPUT_LAYOUT_REFUSED);
  EXPECT_EQ(output_->batch_sizes, (std::vector<std::int64_t>{2}));
  // Null rows with a length of 0 are the signal to close the table.
  EXPECT_EQ(family_->write_rows(family_, nullptr, 0), GX_OK);
  EXPECT_EQ(output_->closes, 1);
  // A closed table takes no rows; a second close does nothing.
  EXPECT_EQ(family_->write_rows(family_, rows.data(), 32), GX_COMPONENT_MISSING);
  EXPECT_EQ(family_->write_rows(family_, nullptr, 0), GX_OK);
  EXPECT_EQ(output_->closes, 1);
}

TEST_F(OutputTableTest, ColumnsNotLaidOutAsRowsAreRefused) {
  struct Case {
    const char* what;
    void (*change)(Columns&);
  };
  const Case cases[] = {
      {"an offset other than the sum before it", [](Columns& c) { c.nodes[1].row_offset = 4; }},
      {"a number of 4 bytes", [](Columns& c) { c.nodes[1].width = 4; }},
      {"an unknown type", [](Columns& c) { c.nodes[2].data_type = 7; }},
      {"a text of no width", [](Columns& c) { c.nodes[0].width = 0; }},
      {"a width past 32 bits", [](Columns& c) { c.nodes[2].width = 1ull << 40; }},
  };
  for (const Case& c : cases) {
    // A fresh set of columns for every case keeps one fault from hiding another.
    Columns changed;
    c.change(changed);
    OutputTableRequest request{};
    request.column_dictionary = &changed.dict;
    EXPECT_EQ(open(request), GX_OUTPUT_LAYOUT_REFUSED) << c.what;
  }
  // The refusals come before the writer is asked to open anything.
  EXPECT_EQ(output_->opens, 0);
  OutputTableRequest empty{};
  EXPECT_EQ(open(empty), GX_NULL_ARGUMENT);
}

TEST_F(OutputTableTest, ATableLeftOpenIsClosedWithTheComponent) {
  OutputTableRequest request{};
  request.column_dictionary = &columns_.dict;
  ASSERT_EQ(open(request), GX_OK);
  family_->header.release(family_);
  // Cleared so that TearDown does not release the component a second time.
  family_ = nullptr;
  EXPECT_EQ(output_->closes, 1);
}

TEST_F(OutputTableTest, WithoutAWriterNothingOpens) {
  // The component is already loaded by SetUp, so this shows that a writer taken away after loading
  // is missed when a table is opened.
  host::set_output_writer(nullptr);
  OutputTableRequest request{};
  request.column_dictionary = &columns_.dict;
  EXPECT_EQ(open(request), GX_COMPONENT_MISSING);
}

TEST_F(OutputTableTest, ACsvFileOutput) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("output_table_" + std::to_string(::getpid()) + ".csv");
  host::set_output_writer(host::csv_file_output(path.string()));
  OutputTableRequest request{};
  request.column_dictionary = &columns_.dict;
  ASSERT_EQ(open(request), GX_OK);
  std::vector<std::uint8_t> row(32, 0);
  std::memcpy(row.data(), "ab ", 3);
  const double x = 2.5;
  std::memcpy(row.data() + 8, &x, 8);
  const std::u16string w = u"\u00e9t\u00e9 ";
  std::memcpy(row.data() + 16, w.data(), 8);
  // The third column is 10 bytes, from 16 to 26. Its fifth unit is the first space copied here;
  // the other three land in the filler up to 32, which must not reach the file.
  std::memcpy(row.data() + 24, u"    ", 8);
  ASSERT_EQ(family_->write_rows(family_, row.data(), 32), GX_OK);
  // Closing comes before the file is read back, so that all of its text is there.
  ASSERT_EQ(family_->write_rows(family_, nullptr, 0), GX_OK);
  // Binary mode keeps "\r\n" as written on every platform.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "t,x,w\r\nab,2.5,\xC3\xA9t\xC3\xA9\r\n");
  std::filesystem::remove(path);
  // A path that cannot be written.
  host::set_output_writer(host::csv_file_output(std::filesystem::temp_directory_path().string()));
  // The same component opens again after its first table was closed, and the failure shows at
  // opening, before any row is written.
  EXPECT_EQ(open(request), GX_OUTPUT_WRITE_FAILED);
}

}  // namespace
