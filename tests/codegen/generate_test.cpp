// The generate-code operation over an instance and a model made by hand.
#include "codegen/generate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codegen/status_ids.h"
#include "data/model.h"
#include "data/status_ids.h"
#include "frame/phase_log.h"
#include "frame/util/text_buffer.h"
#include "tests/codegen/codegen_fixture.h"
#include "tests/support/code_writer.h"

namespace {

using support::RecordingWriter;

// An instance and a model made by hand around the builder's inputs and
// trees, with a pool and a journal of their own.
struct HandModel {
  // The instance, the method table and the model point at each other, because generate_code is
  // handed only the method table, a model id and the writer. The model gets id 7, which is also
  // what generate() asks for by default.
  explicit HandModel(Transcoder* transcoder) {
    PoolAttributes attributes{};
    pool = host::services()->create_pool(&attributes, nullptr, "instance pool");
    journal = host::create_recording_journal("generate");
    instance.pool = pool;
    instance.journal = journal;
    instance.locale = transcoder;
    methods.instance = &instance;
    model.instance = &instance;
    model.model_id = 7;
    model.first_level_kept = 1;
    instance.models = &model;

    age = b.interval_input(u"Age");
    color = b.class_input(u"Color", {"red", "green", "blue"});
    model.target_node = b.class_target(u"Response", {"yes", "no"});
    use_inputs();
  }
  // The timing pointer starts out null, so it is released only if a run has set it, and that
  // happens while the instance's pool still exists.
  ~HandModel() {
    if (instance.timing != nullptr) {
      reinterpret_cast<ComponentHeader*>(instance.timing)->release(instance.timing);
    }
    pool->destroy(pool);
    journal->close(journal);
  }
  // A copy would keep pointers into the object it was copied from, and both destructors would
  // destroy the same pool and close the same journal.
  HandModel(const HandModel&) = delete;
  HandModel& operator=(const HandModel&) = delete;

  // The model keeps a raw pointer into the builder's input list and a separate count. Call this
  // again after adding an input, or the model goes on with the old count and perhaps an old
  // address.
  void use_inputs() {
    model.input_nodes = const_cast<gx::VariableNode**>(b.inputs().data());
    model.params.input_count = static_cast<std::int32_t>(b.inputs().size());
  }
  // The list moves into the member first because the model points at its storage, which has to
  // outlive this call. An empty list gives a tree count of 0.
  void set_trees(std::vector<gx::TreeHeader*> list) {
    trees = std::move(list);
    model.trees = trees.data();
    model.tree_count = static_cast<std::int32_t>(trees.size());
  }
  // Two trees: a split on Age, and one that is a single leaf.
  void two_trees() {
    // The chosen tree is not touched here and stays 0, the split on Age, unless a test sets it.
    gx::TreeNode* first = b.tree();
    b.split_interval(first, age, {30});
    gx::TreeNode* second = b.tree();
    set_trees({first->tree, second->tree});
  }
  GxStatus generate(std::int32_t kind, RecordingWriter& w, std::int32_t model_id = 7) {
    return gx::generate_code(&methods, model_id, kind, w.writer(), w.data());
  }
  // Reads the entries in use, up to phase_count, in the order they were logged.
  std::vector<std::int64_t> phases() const {
    std::vector<std::int64_t> ids;
    for (std::int32_t i = 0; i < instance.phase_count; ++i) {
      ids.push_back(instance.phase_log[i].phase_id);
    }
    return ids;
  }

  support::TreeBuilder b;
  MemoryPool* pool = nullptr;
  Journal* journal = nullptr;
  EngineInstance instance{};
  EngineMethods methods{};
  gx::ModelContext model{};
  std::vector<gx::TreeHeader*> trees;
  std::int32_t age = 0;
  std::int32_t color = 0;
};

class GenerateTest : public codegen_test::CodegenTest {
 protected:
  void SetUp() override {
    CodegenTest::SetUp();
    m_ = std::make_unique<HandModel>(transcoder_);
  }
  // Reverse order of SetUp: the model holds the fixture's transcoder and a pool from the host
  // services, so it goes before the base fixture is taken down.
  void TearDown() override {
    m_.reset();
    CodegenTest::TearDown();
  }
  std::unique_ptr<HandModel> m_;
};

TEST_F(GenerateTest, WritesTheChosenTreeAndLogsTheOperation) {
  HandModel& m = *m_;
  m.two_trees();
  // The index counts from 0, so 1 picks the single leaf. A root leaf is node 0 and has no edge
  // above it, hence no condition line.
  m.model.chosen_tree = 1;
  RecordingWriter w;
  ASSERT_EQ(m.generate(CODE_NODE_RULES, w), GX_OK);
  // The chosen tree alone: a single leaf, no banner.
  const std::vector<std::u16string> expected = {
      u"*------------------------------------------------------------*", u"NODE = 0",
      u"*------------------------------------------------------------*",
      u"    PREDICTED VALUE IS yes"};
  EXPECT_EQ(w.lines(), expected);
  // One operation leaves two entries, its own phase and then the return to idle. This is checked
  // before the second run below adds more.
  EXPECT_EQ(m.phases(), (std::vector<std::int64_t>{gx_status_wide(gx::PHASE_GENERATE_CODE),
                                                 gx_status_wide(gx::PHASE_IDLE)}));

  RecordingWriter outline;
  m.model.chosen_tree = 0;
  ASSERT_EQ(m.generate(CODE_IF_THEN_ELSE, outline), GX_OK);
  EXPECT_EQ(outline.lines(),
            (std::vector<std::u16string>{u"IF Age < 30 THEN ", u"    Response = yes",
                                         u"ELSE", u"    Response = yes"}));
}

TEST_F(GenerateTest, OneTreePerInputWritesEveryTree) {
  HandModel& m = *m_;
  m.two_trees();
  // With both arrays set, every tree is written although chosen_tree is still 0. The model holds
  // bare pointers to these vectors, so they must stay alive through both calls.
  std::vector<std::int32_t> tree_input = {0, 1};
  std::vector<std::int32_t> choice = {0, 1};
  m.model.tree_input = tree_input.data();
  m.model.group_choice = choice.data();
  RecordingWriter w;
  ASSERT_EQ(m.generate(CODE_NODE_RULES, w), GX_OK);
  const auto lines = w.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u"TREE 0"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), u"TREE 1"), 1);
  // The outline is of the first tree grown.
  RecordingWriter outline;
  ASSERT_EQ(m.generate(CODE_IF_THEN_ELSE, outline), GX_OK);
  EXPECT_EQ(outline.pieces.front().text, u"IF Age < 30 THEN ");
}

TEST_F(GenerateTest, StatusTable) {
  // The counts show how far a call came: pieces is what the writer accepted, phases is 0 for a
  // call refused before its opening entry and 2 for one that failed later, since the idle entry is
  // logged then too. A kind of -1 marks the row that passes no writer.
  struct Row {
    const char* what;
    std::function<void(HandModel&, RecordingWriter&)> set_up;
    std::int32_t kind;
    std::int32_t model_id;
    GxStatus status;
    std::size_t pieces;
    std::size_t phases;
  };
  const std::vector<Row> rows = {
      {"unknown model", [](HandModel& m, RecordingWriter&) { m.two_trees(); }, CODE_NODE_RULES,
       8, gx::ST_MODEL_NOT_FOUND, 0, 0},
      {"no trees", [](HandModel& m, RecordingWriter&) { m.set_trees({}); }, CODE_NODE_RULES, 7,
       gx::ST_NO_TREES, 0, 2},
      {"chosen tree out of range",
       [](HandModel& m, RecordingWriter&) {
         m.two_trees();
         m.model.chosen_tree = 2;
       },
       CODE_NODE_RULES, 7, gx::ST_NO_TREES, 0, 2},
      {"class target without level record",
       [](HandModel& m, RecordingWriter&) {
         // Both leaves give three banner lines, five condition pieces and one predicted value,
         // which makes 18. Only the second leaf has counts, so only there are level texts needed
         // for the prediction lines, and the call fails at that point.
         m.model.target_node = m.b.class_target_without_record(u"Response");
         gx::TreeNode* root = m.b.tree();
         m.b.counts(m.b.child(m.b.split_interval(root, m.age, {30}), 1), {1, 2});
         m.set_trees({root->tree});
       },
       CODE_NODE_RULES, 7, gx::ST_NO_LEVEL_TEXTS, 2 * (3 + 5 + 1), 2},
      {"outline line over the buffer",
       [](HandModel& m, RecordingWriter&) {
         // The three accepted pieces are the IF line on Age, its result and ELSE. The next line
         // would hold the name of 5000 units and does not fit the buffer.
         const std::int32_t wide = m.b.interval_input(std::u16string(5000, u'W'));
         m.use_inputs();
         gx::TreeNode* root = m.b.tree();
         gx::TreeNode* split = m.b.split_interval(root, m.age, {30});
         m.b.split_interval(m.b.child(split, 1), wide, {1});
         m.set_trees({root->tree});
       },
       CODE_IF_THEN_ELSE, 7, gx::TEXT_BUFFER_FULL, 3, 2},
      {"writer stops",
       [](HandModel& m, RecordingWriter& w) {
         m.two_trees();
         // The second piece is refused, so one is kept, and the writer's own value comes back
         // unchanged as the status.
         w.refuse_at(2, 0x600d);
       },
       CODE_NODE_RULES, 7, 0x600d, 1, 2},
      {"no writer", [](HandModel& m, RecordingWriter&) { m.two_trees(); }, -1, 7,
       GX_NULL_ARGUMENT, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A model for each row, so that trees, inputs and phase entries of one row cannot reach the
    // next.
    HandModel m(transcoder_);
    RecordingWriter w;
    row.set_up(m, w);
    const GxStatus status =
        row.kind == -1 ? gx::generate_code(&m.methods, row.model_id, CODE_NODE_RULES, nullptr,
                                           nullptr)
                       : m.generate(row.kind, w, row.model_id);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(w.pieces.size(), row.pieces);
    EXPECT_EQ(m.phases().size(), row.phases);
  }
}

TEST_F(GenerateTest, ALogThatCannotGrowAfterTheText) {
  HandModel& m = *m_;
  m.two_trees();
  // Room for one entry: the opening phase fits, the closing one must grow.
  m.instance.phase_log =
      static_cast<PhaseEntry*>(m.pool->alloc(m.pool, sizeof(PhaseEntry), 0));
  m.instance.phase_capacity = 1;
  // Armed after the entry block is taken, otherwise that allocation would be the one to fail. The
  // text has already reached the writer when the closing entry fails, so the call reports out of
  // memory with pieces written.
  host::faults().alloc.arm(1, "instance pool");
  RecordingWriter w;
  EXPECT_EQ(m.generate(CODE_NODE_RULES, w), GX_OUT_OF_MEMORY);
  EXPECT_FALSE(w.pieces.empty());
  // A failure of the text stands.
  host::reset_faults();
  // Emptying the log makes its single entry free again, so the closing phase once more needs to
  // grow and fails. The writer's refusal came first and is the status returned.
  m.instance.phase_count = 0;
  host::faults().alloc.arm(1, "instance pool");
  RecordingWriter stop;
  stop.refuse_at(1, 0x77);
  EXPECT_EQ(m.generate(CODE_NODE_RULES, stop), 0x77u);
}

}  // namespace
