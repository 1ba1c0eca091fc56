// Shared set-up of the code-generator tests: the host kernel, a builder of
// inputs and trees, and ways to run a condition and read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codegen/condition.h"
#include "codegen/node_rules.h"
#include "frame/util/kernel_ref.h"
#include "host/host.h"
#include "tests/support/tree_builder.h"
#include "tree/walk.h"

namespace codegen_test {

// A journal that formats numbers as the host does and answers every
// catalogue text with "#" and the id in hex, so a test sees which text was
// asked for.
struct IdJournal : Journal {
  IdJournal() {
    post_status = nullptr;
    print = nullptr;
    format_text = [](Journal*, const char16_t* format, std::int64_t length, char16_t* buffer,
                     std::int64_t capacity, std::int64_t* out_length, va_list args) {
      return host::write_text(host::format_wide(format, length, args), buffer, capacity,
                              out_length);
    };
    message_text = [](Journal*, GxStatus id, char16_t* buffer, std::int64_t capacity,
                      std::int64_t* out_length, va_list) {
      char text[16];
      std::snprintf(text, sizeof text, "#%08x", id);
      return host::write_text(host::widen(text), buffer, capacity, out_length);
    };
    close = nullptr;
  }
};

class CodegenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gx::set_kernel(host::services());
    host::set_nls_enabled(true);
    host::reset_faults();
    transcoder_ = host::services()->host_environment->default_transcoder;
  }
  void TearDown() override { host::reset_faults(); }

  struct Text {
    GxStatus status;
    std::u16string text;  // what the buffer holds after the call
  };
  // Runs the condition into a buffer of the capacity that starts with the
  // caller's text `head`.
  Text render(const gx::TreeNode* node, std::uint8_t child, gx::ConditionRequest request,
              const std::u16string& head = u"", std::int64_t capacity = 4096) {
    std::vector<char16_t> buffer(static_cast<std::size_t>(capacity) + 1, u'#');
    std::copy(head.begin(), head.end(), buffer.begin());
    std::int64_t position = static_cast<std::int64_t>(head.size());
    std::uint8_t flag = 0;
    request.buffer = buffer.data();
    request.position = &position;
    request.capacity = capacity;
    request.truncated = &flag;
    const GxStatus status = gx::write_path_condition(node, child, request);
    EXPECT_EQ(buffer[static_cast<std::size_t>(capacity)], u'#') << "written past the buffer";
    return {status, std::u16string(buffer.data(), static_cast<std::size_t>(position))};
  }
  Journal* id_journal() { return &id_journal_; }

  // A node-rules context over the builder's inputs and target and the
  // writer; no kept edge pieces.
  gx::NodeRulesContext rules_context(CodeWriter writer, void* writer_data,
                                     std::uint8_t first_level_kept = 1) {
    gx::NodeRulesContext context{};
    context.inputs = b_.inputs();
    context.target = b_.target();
    context.code_kind = CODE_NODE_RULES;
    context.writer = writer;
    context.writer_data = writer_data;
    context.transcoder = transcoder_;
    context.first_level_kept = first_level_kept;
    return context;
  }
  // The node rules of every leaf of the tree, in registry order, straight
  // through write_node_rules; the first failure.
  static GxStatus leaf_rules(gx::TreeNode* root, gx::NodeRulesContext& context) {
    gx::for_each_leaf(root, &context, [](gx::TreeNode* leaf, void* data) {
      return gx::write_node_rules(leaf, static_cast<gx::NodeRulesContext*>(data));
    });
    return context.status;
  }

  support::TreeBuilder b_;
  Transcoder* transcoder_ = nullptr;
  IdJournal id_journal_;
};

}  // namespace codegen_test
