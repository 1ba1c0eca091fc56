// The stages in front of the caller's table writer: the buffered stage that
// narrows text columns, the keep- and drop-list filter, and the copies of
// what a define receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/status_ids.h"
#include "tables/sink_chain.h"
#include "tables/status_ids.h"

namespace {

using host::RecordingTableWriter;

// One column of a hand-made table.
struct Col {
  std::u16string name;
  std::uint32_t type;
  std::uint64_t width;
};

// Column descriptions with offsets laid out as the table writers lay them
// out (or packed tightly), and rows built cell by cell.
class HandTable {
 public:
  explicit HandTable(std::vector<Col> cols, bool packed = false) : cols_(std::move(cols)) {
    nodes_.resize(cols_.size());
    std::int32_t at = 0;
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      gx::VariableNode& n = nodes_[k];
      n.data_type = cols_[k].type;
      n.type = gx::ROLE_RESULT_COLUMN;
      n.index = static_cast<std::int32_t>(k);
      n.name = cols_[k].name.data();
      n.name_length = static_cast<std::int64_t>(cols_[k].name.size());
      n.width = cols_[k].width;
      n.row_offset = at;
      offsets_.push_back(at);
      const auto w = static_cast<std::int32_t>(cols_[k].width);
      at += packed ? w : (w + 7) / 8 * 8;
    }
    row_size_ = at;
    for (auto& n : nodes_) pointers_.push_back(&n);
  }
  const gx::VariableNode* const* columns() const { return pointers_.data(); }
  double position_of(std::u16string_view name) const {
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      if (cols_[k].name == name) return static_cast<double>(k);
    }
    return -1.0;
  }
  std::int32_t count() const { return static_cast<std::int32_t>(nodes_.size()); }
  const std::int32_t* offsets() const { return offsets_.data(); }
  std::int32_t row_size() const { return row_size_; }

  // A blank row; then set cells.
  std::vector<std::uint8_t> row() const {
    std::vector<std::uint8_t> r(static_cast<std::size_t>(row_size_), 0);
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      if (cols_[k].type == gx::COLUMN_TYPE_CHAR16) {
        for (std::uint64_t u = 0; u < cols_[k].width / 2; ++u) {
          const char16_t blank = u' ';
          std::memcpy(r.data() + offsets_[k] + 2 * u, &blank, 2);
        }
      } else if (cols_[k].type == gx::COLUMN_TYPE_CHAR8) {
        std::memset(r.data() + offsets_[k], ' ', cols_[k].width);
      }
    }
    return r;
  }
  void set_text(std::vector<std::uint8_t>& r, std::size_t k, std::u16string_view text) const {
    std::memcpy(r.data() + offsets_[k], text.data(), text.size() * 2);
  }
  void set_bytes(std::vector<std::uint8_t>& r, std::size_t k, std::string_view text) const {
    std::memcpy(r.data() + offsets_[k], text.data(), text.size());
  }
  void set_number(std::vector<std::uint8_t>& r, std::size_t k, double v) const {
    std::memcpy(r.data() + offsets_[k], &v, sizeof v);
  }

 private:
  std::vector<Col> cols_;
  std::vector<gx::VariableNode> nodes_;
  std::vector<const gx::VariableNode*> pointers_;
  std::vector<std::int32_t> offsets_;
  std::int32_t row_size_ = 0;
};

class SinkChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    PoolAttributes attributes{};
    attributes.flags = POOL_FLAGS_OWNED_TREE;
    pool_ = host::services()->create_pool(&attributes, nullptr, "wrkPool");
  }
  void TearDown() override {
    EXPECT_EQ(host::pool_stats(pool_).live_blocks, 0) << "the stages left blocks behind";
    pool_->destroy(pool_);
    host::reset_faults();
  }

  gx::BufferedSinkState* buffered(ResultSink* sink) {
    return gx::make_buffered_sink(sink, pool_, writer_.sink());
  }
  static GxStatus define(const ResultSink& s, const HandTable& t, std::int32_t table_id = 5,
                         const KvpPair* pairs = nullptr, std::int32_t pair_count = 0,
                         const std::int32_t* ids = nullptr) {
    return s.define(t.count(), t.columns(), ids, table_id, s.define_context, pairs, pair_count);
  }
  static GxStatus write(const ResultSink& s, const HandTable& t,
                        const std::vector<std::uint8_t>& row, std::int32_t table_id = 5) {
    return s.write(row.data(), t.offsets(), t.row_size(), 1, table_id, s.write_context);
  }
  static GxStatus close(const ResultSink& s, std::int32_t table_id = 5) {
    return s.close(table_id, s.close_context);
  }

  MemoryPool* pool_ = nullptr;
  RecordingTableWriter writer_;
};

// A recording writer told to keep the first or the last rows of a table
// keeps those, whatever the batches the rows come in, and passes the others
// over; two tables each keep their own.
TEST_F(SinkChainTest, RecordingWriterKeepsTheFirstOrTheLastRows) {
  using Kept = RecordingTableWriter::Kept;
  const HandTable t({{u"N", gx::COLUMN_TYPE_DOUBLE, 8}});
  const std::vector<std::int32_t> batches = {3, 1, 5, 0, 2};  // rows 0 .. 10
  struct Case {
    Kept which;
    std::size_t count;
    std::vector<double> kept;
  };
  const Case cases[] = {
      {Kept::All, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {Kept::First, 4, {0, 1, 2, 3}},
      {Kept::First, 1, {0}},
      {Kept::First, 0, {}},
      {Kept::First, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {Kept::Last, 1, {10}},
      {Kept::Last, 4, {7, 8, 9, 10}},
      {Kept::Last, 6, {5, 6, 7, 8, 9, 10}},
      {Kept::Last, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    RecordingTableWriter w;
    w.keep_rows(c.which, c.count);
    const ResultSink& s = *w.sink();
    for (std::int32_t table = 1; table <= 2; ++table) {
      ASSERT_EQ(define(s, t, table), GX_OK);
      double next = 0;
      for (const std::int32_t n : batches) {
        std::vector<std::uint8_t> rows;
        for (std::int32_t i = 0; i < n; ++i) {
          std::vector<std::uint8_t> r = t.row();
          t.set_number(r, 0, next++);
          rows.insert(rows.end(), r.begin(), r.end());
        }
        ASSERT_EQ(s.write(rows.data(), t.offsets(), t.row_size(), n, table, s.write_context), GX_OK);
      }
      ASSERT_EQ(close(s, table), GX_OK);
    }
    ASSERT_EQ(w.tables().size(), 2u);
    for (const host::RecordedTable& recorded : w.tables()) {
      std::vector<double> got;
      for (std::size_t r = 0; r < recorded.rows.size(); ++r) got.push_back(recorded.number(r, 0));
      EXPECT_EQ(got, c.kept) << static_cast<int>(c.which) << " " << c.count << ", table " << recorded.table_id;
    }
  }
}

// A 64-byte UTF-16 column whose texts have at most three letters reaches the
// caller 6 bytes wide; all-blank columns 2 bytes (UTF-16) and 1 byte
// (8-bit); numbers stay 8; cells keep their leading units.
TEST_F(SinkChainTest, TextColumnsAreNarrowedToTheirLongestText) {
  const HandTable t({{u"Name", gx::COLUMN_TYPE_CHAR16, 64},
                     {u"Blank16", gx::COLUMN_TYPE_CHAR16, 64},
                     {u"Blank8", gx::COLUMN_TYPE_CHAR8, 16},
                     {u"Value", gx::COLUMN_TYPE_DOUBLE, 8}});
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(define(sink, t), 0u);
  EXPECT_EQ(writer_.calls(), 0) << "a text table is held until its close";
  const std::u16string texts[] = {u"abc", u"de", u"f g"};
  for (int i = 0; i < 3; ++i) {
    auto r = t.row();
    t.set_text(r, 0, texts[i]);
    t.set_number(r, 3, i + 0.5);
    ASSERT_EQ(write(sink, t, r), 0u);
  }
  EXPECT_EQ(writer_.calls(), 0);
  ASSERT_EQ(close(sink), 0u);
  ASSERT_EQ(writer_.tables().size(), 1u);
  const host::RecordedTable& out = writer_.last();
  ASSERT_EQ(out.columns.size(), 4u);
  EXPECT_EQ(out.columns[0].width, 6u);
  EXPECT_EQ(out.columns[1].width, 2u);
  EXPECT_EQ(out.columns[2].width, 1u);
  EXPECT_EQ(out.columns[3].width, 8u);
  EXPECT_EQ(out.columns[0].offset, 0);
  EXPECT_EQ(out.columns[1].offset, 8);
  EXPECT_EQ(out.columns[2].offset, 16);
  EXPECT_EQ(out.columns[3].offset, 24);
  EXPECT_EQ(out.row_size, 32);
  ASSERT_EQ(out.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.raw_text(i, 0), (texts[i] + u"   ").substr(0, 3));
    EXPECT_EQ(out.number(i, 3), static_cast<double>(i) + 0.5);
  }
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Close), 1);
  gx::release_buffered_sink(&state);
}

// A text table without rows reaches the caller at close with the widths it
// was declared with.
TEST_F(SinkChainTest, TextTableWithoutRowsKeepsItsWidths) {
  const HandTable t({{u"Name", gx::COLUMN_TYPE_CHAR16, 64}, {u"Code", gx::COLUMN_TYPE_CHAR8, 5}});
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  ASSERT_EQ(define(sink, t), 0u);
  ASSERT_EQ(close(sink), 0u);
  const host::RecordedTable& out = writer_.last();
  EXPECT_EQ(out.columns[0].width, 64u);
  EXPECT_EQ(out.columns[1].width, 5u);
  EXPECT_EQ(out.columns[1].offset, 64);
  EXPECT_TRUE(out.rows.empty());
  EXPECT_TRUE(out.closed);
  gx::release_buffered_sink(&state);
}

// An all-numeric table reaches the caller as it is written: the define at
// once and every row at the moment of its write.
TEST_F(SinkChainTest, AllNumericTablePassesRowByRow) {
  const HandTable t({{u"A", gx::COLUMN_TYPE_DOUBLE, 8}, {u"B", gx::COLUMN_TYPE_DOUBLE, 8}});
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  ASSERT_EQ(define(sink, t), 0u);
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Define), 1);
  for (int i = 0; i < 4; ++i) {
    auto r = t.row();
    t.set_number(r, 0, i);
    t.set_number(r, 1, -i);
    ASSERT_EQ(write(sink, t, r), 0u);
    ASSERT_EQ(writer_.last().rows.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(writer_.last().number(static_cast<std::size_t>(i), 1), -i);
  }
  ASSERT_EQ(close(sink), 0u);
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Close), 1);
  gx::release_buffered_sink(&state);
}

// Held rows cross chunk boundaries in order: one chunk holds 2043 rows.
TEST_F(SinkChainTest, ReplayAcrossChunkBoundaries) {
  const HandTable t({{u"Name", gx::COLUMN_TYPE_CHAR16, 16}, {u"N", gx::COLUMN_TYPE_DOUBLE, 8}});
  for (const int rows : {2042, 2043, 2044, 4087}) {
    SCOPED_TRACE(rows);
    writer_.clear();
    ResultSink sink;
    gx::BufferedSinkState* state = buffered(&sink);
    ASSERT_EQ(define(sink, t), 0u);
    for (int i = 0; i < rows; ++i) {
      auto r = t.row();
      t.set_text(r, 0, i % 2 == 0 ? u"even" : u"odd");
      t.set_number(r, 1, i);
      ASSERT_EQ(write(sink, t, r), 0u);
    }
    ASSERT_EQ(close(sink), 0u);
    const host::RecordedTable& out = writer_.last();
    ASSERT_EQ(out.rows.size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(out.columns[0].width, 8u);
    for (int i = 0; i < rows; ++i) {
      ASSERT_EQ(out.number(static_cast<std::size_t>(i), 1), i);
      ASSERT_EQ(out.text(static_cast<std::size_t>(i), 0), i % 2 == 0 ? u"even" : u"odd");
    }
    gx::release_buffered_sink(&state);
  }
}

// Whatever the cells hold and however the row is laid out, every cell
// reaches the caller as its first bytes (as wide as the narrowed column),
// blanks inside and ahead of a text and bytes between cells kept: a held
// row leaves out the trailing blanks of its texts and puts them back.
TEST_F(SinkChainTest, HeldRowsComeBackByteForByte) {
  struct Layout {
    const char* what;
    bool packed;
    std::uint64_t odd_width;  // a UTF-16 cell of an odd width is held whole
  };
  struct Texts {
    std::u16string split;
    std::string code;
    std::u16string odd;
    std::u16string tail;
  };
  using namespace std::string_literals;
  const Texts rows[] = {
      {u"x < 1", "abc", u"a", u"t"},
      {u"  lead and  inner  ", "  b c", u"", u"   "},
      {u"", "", u"   ", u""},
      {std::u16string(20, u'w'), std::string(13, 'z'), u"ab ", u"xyz"},
      {u"a\0b"s, "q\0\0"s, u"\0"s, u" \0"s},
  };
  for (const Layout layout : {Layout{"cells on 8-byte bounds", false, 8}, Layout{"cells packed tightly", true, 8},
                              Layout{"a UTF-16 cell of an odd width", false, 7}}) {
    SCOPED_TRACE(layout.what);
    const std::vector<Col> cols = {{u"Split", gx::COLUMN_TYPE_CHAR16, 48},
                                   {u"Code", gx::COLUMN_TYPE_CHAR8, 13},
                                   {u"N", gx::COLUMN_TYPE_DOUBLE, 8},
                                   {u"Odd16", gx::COLUMN_TYPE_CHAR16, layout.odd_width},
                                   {u"Tail", gx::COLUMN_TYPE_CHAR16, 6}};
    writer_.clear();
    const HandTable t(cols, layout.packed);
    ResultSink sink;
    gx::BufferedSinkState* state = buffered(&sink);
    ASSERT_EQ(define(sink, t), 0u);
    std::vector<std::vector<std::uint8_t>> written;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      auto r = t.row();
      t.set_text(r, 0, rows[i].split);
      t.set_bytes(r, 1, rows[i].code);
      t.set_number(r, 2, -1.5 * static_cast<double>(i));
      t.set_text(r, 3, rows[i].odd);
      t.set_text(r, 4, rows[i].tail);
      if (!layout.packed) r[static_cast<std::size_t>(t.offsets()[1]) + 13] = 0x5a;  // between cells
      written.push_back(r);
      ASSERT_EQ(write(sink, t, r), 0u);
    }
    ASSERT_EQ(close(sink), 0u);
    const host::RecordedTable& out = writer_.last();
    ASSERT_EQ(out.rows.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      for (std::size_t k = 0; k < cols.size(); ++k) {
        const auto bytes = static_cast<std::ptrdiff_t>(std::min(out.columns[k].width, cols[k].width));
        const auto at = out.rows[i].begin() + out.columns[k].offset;
        EXPECT_TRUE(std::equal(at, at + bytes, written[i].begin() + t.offsets()[k]))
            << "row " << i << ", column " << k;
      }
    }
    EXPECT_EQ(out.columns[0].width, 40u);
    EXPECT_EQ(out.columns[1].width, 13u);
    gx::release_buffered_sink(&state);
  }
}

// The statuses of a stage used out of order or inconsistently.
TEST_F(SinkChainTest, OutOfOrderCallsAnswerTheirStatuses) {
  const HandTable t({{u"Name", gx::COLUMN_TYPE_CHAR16, 16}, {u"N", gx::COLUMN_TYPE_DOUBLE, 8}});
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  auto r = t.row();
  EXPECT_EQ(write(sink, t, r), gx::ST_SINK_NOT_DEFINED);
  ASSERT_EQ(define(sink, t), 0u);
  EXPECT_EQ(define(sink, t), gx::ST_SINK_ALREADY_DEFINED);
  ASSERT_EQ(write(sink, t, r), 0u);
  EXPECT_EQ(sink.write(r.data(), t.offsets(), t.row_size() - 8, 1, 5, state), gx::ST_SINK_ROW_SIZE);
  const std::int32_t moved[] = {0, 8};
  EXPECT_EQ(sink.write(r.data(), moved, t.row_size(), 1, 5, state), gx::ST_SINK_OFFSETS);
  ASSERT_EQ(close(sink), 0u);
  EXPECT_EQ(writer_.last().rows.size(), 1u) << "refused writes store nothing";
  EXPECT_EQ(write(sink, t, r), gx::ST_SINK_NOT_DEFINED);
  EXPECT_EQ(close(sink), gx::ST_SINK_ALREADY_CLOSED);
  EXPECT_EQ(sink.define(t.count(), t.columns(), nullptr, 5, nullptr, nullptr, 0),
            gx::ST_SINK_NO_STATE);
  EXPECT_EQ(sink.write(r.data(), t.offsets(), t.row_size(), 1, 5, nullptr), gx::ST_SINK_NO_STATE);
  EXPECT_EQ(sink.close(5, nullptr), gx::ST_SINK_NO_STATE);
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Close), 1);
  gx::release_buffered_sink(&state);
}

// Cells packed tightly cannot be narrowed into a row of the same size: the
// narrowed row would be wider. The caller still gets its one close.
TEST_F(SinkChainTest, NarrowedRowWiderThanWrittenRows) {
  const HandTable t({{u"A", gx::COLUMN_TYPE_CHAR8, 3}, {u"B", gx::COLUMN_TYPE_CHAR8, 3}}, true);
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  ASSERT_EQ(define(sink, t), 0u);
  auto r = t.row();
  t.set_bytes(r, 0, "xyz");
  t.set_bytes(r, 1, "uvw");
  ASSERT_EQ(write(sink, t, r), 0u);
  EXPECT_EQ(close(sink), gx::ST_SINK_NARROW_WIDER);
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Define), 0);
  EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Close), 1);
  gx::release_buffered_sink(&state);
}

// The caller's writer failing at its define, at a replayed row or in a
// pass-through table still gets exactly one close.
TEST_F(SinkChainTest, CallerFailuresStillGetOneClose) {
  const HandTable text({{u"Name", gx::COLUMN_TYPE_CHAR16, 16}});
  const HandTable numbers({{u"N", gx::COLUMN_TYPE_DOUBLE, 8}});
  constexpr GxStatus kRefused = gx::ST_FAILED_ON_GRID;
  struct Case {
    const char* what;
    const HandTable* table;
    std::int64_t fail_at;  // the writer's call that fails
    bool fails_in_define;
  };
  const Case cases[] = {
      {"define of a held table", &text, 1, false},
      {"second replayed row", &text, 3, false},
      {"define of a numeric table", &numbers, 1, true},
      {"second numeric row", &numbers, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writer_.clear();
    writer_.fail_at(c.fail_at, kRefused);
    ResultSink sink;
    gx::BufferedSinkState* state = buffered(&sink);
    const GxStatus defined = define(sink, *c.table);
    EXPECT_EQ(defined, c.fails_in_define ? kRefused : 0u);
    GxStatus status = defined;
    for (int i = 0; status == 0 && i < 3; ++i) status = write(sink, *c.table, c.table->row());
    // What a table writer does after a failure is to stop; the driver then
    // closes whatever is still open.
    if (state->state != gx::SINK_STATE_CLOSED) {
      const GxStatus closed = close(sink);
      if (status == 0) status = closed;
    }
    EXPECT_EQ(status, kRefused);
    EXPECT_EQ(writer_.count(RecordingTableWriter::Call::Close), 1);
    gx::release_buffered_sink(&state);
    writer_.fail_at(0, 0);
  }
}

// A close of a stage that was never defined passes on one close with the
// table id it holds (0).
TEST_F(SinkChainTest, CloseWithoutDefine) {
  ResultSink sink;
  gx::BufferedSinkState* state = buffered(&sink);
  EXPECT_EQ(close(sink, 27), 0u);
  ASSERT_EQ(writer_.events().size(), 1u);
  EXPECT_EQ(writer_.events()[0].call, RecordingTableWriter::Call::Close);
  EXPECT_EQ(writer_.events()[0].table_id, 0);
  EXPECT_EQ(close(sink), gx::ST_SINK_ALREADY_CLOSED);
  gx::release_buffered_sink(&state);
}

// ---- the column filter ----

class FilterTest : public SinkChainTest {
 protected:
  std::vector<std::u16string> kept(const HandTable& t, std::vector<gx::ColumnListEntry> list,
                                   const std::int32_t* ids = nullptr, bool keep = true) {
    list.push_back({});
    writer_.clear();
    ResultSink filter;
    EXPECT_EQ(gx::make_column_filter_sink(&filter, pool_, writer_.sink(),
                                          keep ? list.data() : nullptr,
                                          keep ? nullptr : list.data()),
              0u);
    EXPECT_EQ(define(filter, t, 5, nullptr, 0, ids), 0u);
    auto r = t.row();
    for (std::size_t k = 0; k < static_cast<std::size_t>(t.count()); ++k) {
      t.set_number(r, k, static_cast<double>(k));
    }
    EXPECT_EQ(write(filter, t, r), 0u);
    EXPECT_TRUE(gx::column_filter_defined(&filter));
    EXPECT_EQ(close(filter), 0u);
    EXPECT_FALSE(gx::column_filter_defined(&filter));
    gx::release_column_filter_sink(&filter);
    const host::RecordedTable& out = writer_.last();
    // Every kept cell carries the number of its incoming column.
    for (std::size_t k = 0; k < out.columns.size(); ++k) {
      EXPECT_EQ(out.columns[k].index, static_cast<std::int32_t>(k));
      EXPECT_EQ(out.columns[k].offset, static_cast<std::int32_t>(8 * k));
      EXPECT_EQ(out.number(0, static_cast<std::int32_t>(k)), t.position_of(out.columns[k].name));
    }
    return out.column_names();
  }
  static gx::ColumnListEntry by_name(std::u16string_view n) {
    return {n.data(), static_cast<std::int64_t>(n.size()), 0, 0};
  }
  static gx::ColumnListEntry by_id(std::int32_t id) { return {nullptr, 0, id, 0}; }
};

TEST_F(FilterTest, KeepListsOrderAndMatchColumns) {
  const HandTable t({{u"Alpha", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"beta", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"Gamma", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"BETA", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"Delta", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"Eps", gx::COLUMN_TYPE_DOUBLE, 8}});
  using V = std::vector<std::u16string>;
  // The list's order, case-blind names, a name no column has.
  EXPECT_EQ(kept(t, {by_name(u"GAMMA"), by_name(u"nothing"), by_name(u"alpha")}),
            (V{u"Gamma", u"Alpha"}));
  // Of two equal names the first is taken, a second entry takes the second.
  EXPECT_EQ(kept(t, {by_name(u"Beta")}), (V{u"beta"}));
  EXPECT_EQ(kept(t, {by_name(u"Beta"), by_name(u"beta")}), (V{u"beta", u"BETA"}));
  // Id entries: a run takes every column of its ids in column order; a
  // column with an id is never kept by name.
  const std::int32_t ids[] = {0, 2, 1, 0, 2, 3};
  EXPECT_EQ(kept(t, {by_name(u"Eps"), by_id(2), by_id(1), by_name(u"Alpha"), by_id(3)}, ids),
            (V{u"beta", u"Gamma", u"Delta", u"Alpha", u"Eps"}));
  EXPECT_EQ(kept(t, {by_name(u"Gamma"), by_name(u"Beta")}, ids), (V{u"BETA"}));
  // Without an id array no id entry matches.
  EXPECT_EQ(kept(t, {by_id(1), by_name(u"Delta")}), (V{u"Delta"}));
  // The list ends at its first entry that is neither a name nor an id.
  EXPECT_EQ(kept(t, {by_name(u"Alpha"), by_id(0), by_name(u"Delta")}), (V{u"Alpha"}));
  // A drop list removes what it names.
  EXPECT_EQ(kept(t, {by_name(u"beta"), by_id(3)}, ids, false),
            (V{u"Alpha", u"Gamma", u"Delta"}));
}

TEST_F(FilterTest, CellsFollowTheirColumns) {
  const HandTable t({{u"Text", gx::COLUMN_TYPE_CHAR16, 10},
                     {u"Num", gx::COLUMN_TYPE_DOUBLE, 8},
                     {u"Bytes", gx::COLUMN_TYPE_CHAR8, 3}});
  std::vector<gx::ColumnListEntry> list = {by_name(u"Bytes"), by_name(u"Text"), by_name(u"Num"), {}};
  ResultSink filter;
  ASSERT_EQ(gx::make_column_filter_sink(&filter, pool_, writer_.sink(), list.data(), nullptr), 0u);
  ASSERT_EQ(define(filter, t), 0u);
  auto r = t.row();
  t.set_text(r, 0, u"hello");
  t.set_number(r, 1, 2.5);
  t.set_bytes(r, 2, "xyz");
  ASSERT_EQ(write(filter, t, r), 0u);
  ASSERT_EQ(close(filter), 0u);
  gx::release_column_filter_sink(&filter);
  const host::RecordedTable& out = writer_.last();
  ASSERT_EQ(out.column_names(), (std::vector<std::u16string>{u"Bytes", u"Text", u"Num"}));
  EXPECT_EQ(out.row_size, 8 + 16 + 8);
  EXPECT_EQ(out.text(0, 1), u"hello");
  EXPECT_EQ(out.number(0, 2), 2.5);
  const auto& row = out.rows[0];
  EXPECT_EQ(std::string(row.begin(), row.begin() + 3), "xyz");
}

TEST_F(FilterTest, BothListsAreRefused) {
  std::vector<gx::ColumnListEntry> list = {by_name(u"A"), {}};
  ResultSink filter;
  filter.define_context = &filter;
  EXPECT_EQ(gx::make_column_filter_sink(&filter, pool_, writer_.sink(), list.data(), list.data()),
            gx::ST_FILTER_TWO_LISTS);
  EXPECT_EQ(filter.define, nullptr);
  EXPECT_EQ(filter.define_context, nullptr);
}

// ---- copies ----

TEST_F(SinkChainTest, PairCopies) {
  std::u16string key = u"_kvp_level_";
  std::u16string text = u"abc";
  KvpPair pairs[3] = {};
  pairs[0] = {key.data(), static_cast<std::int32_t>(key.size()), KVP_TEXT, text.data(), 3, 0, 0};
  pairs[1] = {key.data(), static_cast<std::int32_t>(key.size()), KVP_TEXT, nullptr, 0, 0, 0};
  pairs[2] = {key.data(), static_cast<std::int32_t>(key.size()), KVP_NUMBER, nullptr, 0, 0, 2.5};
  KvpPair* copy = nullptr;
  ASSERT_EQ(gx::copy_kvp_pairs(pool_, pairs, 3, &copy), 0u);
  key[0] = u'X';
  text[0] = u'X';
  EXPECT_EQ(std::u16string(copy[0].key, 11), u"_kvp_level_");
  EXPECT_EQ(std::u16string(copy[0].text, 3), u"abc");
  EXPECT_EQ(copy[1].text_length, 0) << "an empty text copies as an empty text";
  EXPECT_NE(copy[1].text, nullptr);
  EXPECT_EQ(copy[2].number, 2.5);
  gx::free_kvp_pairs(pool_, &copy, 3);
  EXPECT_EQ(copy, nullptr);

  // A pair without a key is refused with its own status.
  KvpPair keyless[1] = {};
  keyless[0].kind = KVP_NUMBER;
  EXPECT_EQ(gx::copy_kvp_pairs(pool_, keyless, 1, &copy), gx::ST_PAIR_WITHOUT_KEY);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(gx::copy_kvp_pairs(pool_, nullptr, 4, &copy), 0u);
  EXPECT_EQ(copy, nullptr);

  // A failed allocation leaves nothing behind.
  for (std::int64_t n = 1; n <= 4; ++n) {
    host::faults().alloc.arm(n, "wrkPool");
    EXPECT_EQ(gx::copy_kvp_pairs(pool_, pairs, 3, &copy), GX_OUT_OF_MEMORY);
    EXPECT_EQ(copy, nullptr);
    host::reset_faults();
  }
}

TEST_F(SinkChainTest, DescriptionCopiesPointAtTheirOwnTexts) {
  std::u16string name = u"Value";
  std::u16string format = u"BEST12.";
  std::u16string label = u"The value";
  gx::VariableNode node{};
  node.data_type = gx::COLUMN_TYPE_DOUBLE;
  node.name = name.data();
  node.name_length = 5;
  node.format = format.data();
  node.format_length = 7;
  node.label = label.data();
  node.label_length = 9;
  gx::VariableNode other{};
  node.next = &other;
  const gx::VariableNode* columns[] = {&node};
  gx::VariableNode** copy = nullptr;
  ASSERT_EQ(gx::copy_column_descriptors(pool_, columns, 1, &copy), 0u);
  name.assign(5, u'x');
  format.assign(7, u'x');
  label.assign(9, u'x');
  EXPECT_EQ(std::u16string(copy[0]->name, 5), u"Value");
  EXPECT_EQ(std::u16string(copy[0]->format, 7), u"BEST12.");
  EXPECT_EQ(std::u16string(copy[0]->label, 9), u"The value");
  EXPECT_EQ(copy[0]->next, nullptr);
  gx::free_column_descriptors(pool_, copy, 1);

  gx::VariableNode nameless{};
  const gx::VariableNode* bad[] = {&node, &nameless};
  EXPECT_EQ(gx::copy_column_descriptors(pool_, bad, 2, &copy), gx::ST_COLUMN_MISSING);
  EXPECT_EQ(copy, nullptr);
}

}  // namespace
