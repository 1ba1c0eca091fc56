#include "app/training_levels.h"

#include <algorithm>

#include "app/names.h"
#include "host/data_service.h"
#include "host/host.h"
#include "host/scoring_program.h"

namespace app {
namespace {

constexpr std::string_view kBanner = "******          TEXTS OF THE INPUTS IN TRAINING          ******;\n";
// A line of the list ends once it is this long.
constexpr std::size_t kLineBytes = 72;

// A text as a literal of the language: between quotes, quotes doubled; one
// with a semicolon or a control character as the hex literal of its bytes,
// so that the comment ends where the language ends it and stays one text.
std::string literal_of(std::string_view text) {
  const bool hex = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ';' || u < 0x20 || u == 0x7f;
  });
  std::string out = "'";
  if (hex) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
    return out + "'x";
  }
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The texts the run's data set holds for the input (its missing texts
// aside); false when it holds none.
bool texts_of(const gx::VariableNode& node, std::vector<std::string>& texts) {
  gx::VariableNode alone = node;
  alone.next = nullptr;
  host::SourceDescription description;
  if (!host::describe_data_set(&alone, description) || description.variables.empty()) return false;
  const host::DescribedVariable& v = description.variables[0];
  for (std::size_t k = v.missing > 0 ? 1 : 0; k < v.levels.size(); ++k) texts.push_back(v.levels[k].text);
  return true;
}

}  // namespace

std::string training_levels_comment(std::string_view code, const std::vector<gx::VariableNode>& nodes) {
  std::string text(code);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  const host::ScoringProgram program(host::widen(text));
  if (!program.error().empty()) return {};
  std::string block;
  for (const host::ScoringProgram::Input& input : program.inputs()) {
    if (input.kind != host::ScoreKind::Text) continue;
    const std::string name = host::narrow(input.name);
    const auto node = std::find_if(nodes.begin() + (nodes.empty() ? 0 : 1), nodes.end(), [&](const gx::VariableNode& n) {
      return n.level_kind == gx::LEVEL_KIND_CLASS &&
             same_name(host::narrow(std::u16string_view(n.name, static_cast<std::size_t>(n.name_length))), name);
    });
    std::vector<std::string> texts;
    if (node == nodes.end() || !texts_of(*node, texts)) continue;
    std::string name_literal = "'";
    for (const char c : name) name_literal += c == '\'' ? std::string("''") : std::string(1, c);
    if (texts.empty()) continue;
    std::string line = "* TRAINING LEVELS " + name_literal + "'n =";
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::string literal = literal_of(texts[k]) + (k + 1 < texts.size() ? "," : ";");
      if (k > 0 && line.size() + 1 + literal.size() > kLineBytes) {
        block += line + "\n";
        line = " ";
      }
      line += " " + literal;
    }
    block += line + "\n";
  }
  return block.empty() ? block : std::string(kBanner) + block;
}

}  // namespace app
