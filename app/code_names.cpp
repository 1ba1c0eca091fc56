/*
 * Compares column names with the variable names that scoring code sets, and words the refusal or
 * note that results. Before a model exists, the names are built from the target and its level
 * texts; once one is grown, they are read from the columns of its node table. Both sets of names
 * go through one collision check, which stops at the first offending node. The note on levels
 * works the other way: it rebuilds the name each level would make alone and compares it with the
 * name in the table.
 */
#include "app/code_names.h"

#include <algorithm>

#include "app/names.h"
#include "host/host.h"
#include "host/table_writer.h"
#include "platform/sinks.h"

namespace app {
namespace {

// Empty text is refused here, so "_RT__5" does not pass as having two numbers.
bool digits(std::u16string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// _RT_{input}_{width}: the code's variable of an input's formatted value.
bool temporary_name(std::u16string_view name) {
  if (name.size() < 4 || !same_name(host::narrow(name.substr(0, 4)), "_RT_")) return false;
  name.remove_prefix(4);
  const auto gap = name.find(u'_');
  // For "_RT_3_12" the rest is "3_12", which splits into "3" and "12". "_RT_3_1_2" fails, because
  // everything after the first gap must be digits.
  return gap != std::u16string_view::npos && digits(name.substr(0, gap)) && digits(name.substr(gap + 1));
}

// The columns of the node table of the model's chosen tree (its rows are
// passed over unkept: only the names and labels are looked at); false when
// it cannot be read.
bool read_node_table(EngineMethods* methods, std::int32_t model_id, host::RecordingTableWriter& writer) {
  ResultTableInfo info{};
  const std::int32_t chosen = TREE_SELECT_CHOSEN;
  writer.mutable_sink()->write = [](const void*, const std::int32_t*, std::int32_t, std::int32_t, std::int32_t,
                                    void*) -> GxStatus { return GX_OK; };
  // Callers go straight on to writer.last(), so success also requires that a table was recorded.
  return methods->output_result_table(methods, model_id, TABLE_NODES, writer.sink(), &chosen, &info) == GX_OK &&
         !writer.tables().empty();
}

}  // namespace

std::vector<std::u16string> code_variable_names(std::u16string_view target,
                                                std::span<const std::u16string> levels,
                                                bool interval, bool validation) {
  std::vector<std::u16string> names = {u"_Node_", u"_Leaf_", u"_WARN_"};
  const std::vector<std::u16string> predictions = host::prediction_names(target, levels, interval);
  names.insert(names.end(), predictions.begin(), predictions.end());
  if (validation) {
    // The loop runs over the predictions, not the growing list, so _Node_, _Leaf_ and _WARN_ get
    // no V_ twin. Dropping the two characters of "P_" turns P_ya into V_ya.
    for (const std::u16string& p : predictions) names.push_back(u"V_" + p.substr(2));
  }
  return names;
}

std::string code_name_collision(std::span<const gx::VariableNode> nodes,
                                std::span<const std::u16string> names) {
  // Position decides the wording: node 0 must be the target, since only inputs can be left out.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string column =
        host::narrow(std::u16string_view(nodes[i].name, static_cast<std::size_t>(nodes[i].name_length)));
    const char* role = i == 0 ? "the target" : "the input";
    const char* remedy = i == 0 ? "rename the column" : "rename the column or leave it out of --inputs";
    for (const std::u16string& name : names) {
      if (same_name(column, host::narrow(name))) {
        return std::string(role) + " " + column + " has the name of the variable " + host::narrow(name) +
               " that the scoring code sets (names ignore case): " + remedy;
      }
    }
    // Tested even when `names` is empty, so grown_name_collision also refuses an input called
    // _RT_1_2.
    if (temporary_name(host::widen(column))) {
      return std::string(role) + " " + column +
             " has the form of the names the scoring code gives its own variables (_RT_ and two numbers): " +
             remedy;
    }
  }
  return {};
}

std::string grown_name_collision(EngineMethods* methods, std::int32_t model_id,
                                 std::span<const gx::VariableNode> nodes) {
  host::RecordingTableWriter writer;
  // An unreadable table gives the same empty answer as no collision.
  if (!read_node_table(methods, model_id, writer)) return {};
  std::vector<std::u16string> names;
  for (const std::u16string& name : writer.last().column_names()) {
    if (name.starts_with(u"P_") || name.starts_with(u"V_")) names.push_back(name);
  }
  return code_name_collision(nodes, names);
}

std::string colliding_names_note(EngineMethods* methods, std::int32_t model_id, std::u16string_view target) {
  host::RecordingTableWriter writer;
  if (!read_node_table(methods, model_id, writer)) return {};
  // Per P_ column its level, from its label "Predicted: target=level", and
  // the name the level alone would make.
  const std::u16string prefix = u"Predicted: " + std::u16string(target) + u"=";
  struct Named {
    std::u16string name, level, plain;
  };
  std::vector<Named> named;
  for (const host::RecordedColumn& c : writer.last().columns) {
    if (!c.name.starts_with(u"P_") || !c.label.starts_with(prefix)) continue;
    const std::u16string level = c.label.substr(prefix.size());
    // Passing one level at a time leaves it nothing to clash with, so the name comes back without
    // a number.
    const std::vector<std::u16string> alone = host::prediction_names(target, {&level, 1}, false);
    named.push_back({c.name, level, alone.empty() ? std::u16string() : alone[0]});
  }
  std::string line;
  // With P_ya_b and P_ya_b_2 both plain P_ya_b, the second differs from its plain name, which
  // marks the whole group. The first is therefore listed too, although its own name is unchanged.
  for (const Named& n : named) {
    // A name a level does not make alone: every level of its plain name.
    const bool collides = std::any_of(named.begin(), named.end(), [&](const Named& m) {
      return m.plain == n.plain && !same_name(host::narrow(m.name), host::narrow(m.plain));
    });
    if (!collides) continue;
    std::string level = "\"";
    // A quote inside a level is doubled, so that a"b shows as "a""b" and its end stays clear.
    for (const char c : host::narrow(n.level)) level += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += (line.empty() ? "" : ", ") + host::narrow(n.name) + " is " + host::narrow(target) + "=" + level + "\"";
  }
  return line.empty() ? line : "note: levels of " + host::narrow(target) + " make the same name, told apart by a number: " + line;
}

}  // namespace app
