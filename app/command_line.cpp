#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>

#include "app/names.h"

namespace app {
namespace {

// An option split from its value: the value's text and the option's name.
struct Split {
  std::string option;
  std::string value;
};

// Never moved once made, so that the pointers handed out stay valid.
std::deque<Split>& splits() {
  static std::deque<Split> all;
  return all;
}

}  // namespace

std::vector<char*> split_option_values(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.find('=');
    // "--name=value" with a name; "-x=..." and "--=..." stay as they are.
    if (i == 0 || !arg.starts_with("--") || equals == std::string_view::npos || equals <= 2) {
      args.push_back(argv[i]);
      continue;
    }
    Split& s = splits().emplace_back(Split{std::string(arg.substr(0, equals)), std::string(arg.substr(equals + 1))});
    args.push_back(s.option.data());
    args.push_back(s.value.data());
  }
  args.push_back(nullptr);
  return args;
}

std::string_view split_from(const char* arg) {
  for (const Split& s : splits()) {
    if (s.value.data() == arg) return s.option;
  }
  return {};
}

std::string unknown_option(std::string_view usage, std::string_view arg) {
  const std::string_view name = arg.substr(0, arg.find('='));
  std::string_view best;
  std::size_t best_edits = 0;
  for (std::size_t at = usage.find("--"); at != std::string_view::npos; at = usage.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) != 0 || usage[end] == '-')) {
      ++end;
    }
    const std::string_view option = usage.substr(at, end - at);
    if (option.size() < 3) continue;
    const std::size_t edits = edit_distance(name, option);
    if (best.empty() || edits < best_edits) {
      best = option;
      best_edits = edits;
    }
    at = end - 2;
  }
  // Near enough: a slip of a key or two, or a third of a long name.
  const std::size_t near = std::max<std::size_t>(2, name.size() / 3);
  std::string refusal = "unknown option " + std::string(arg);
  if (!best.empty() && best_edits > 0 && best_edits <= near) refusal += " (did you mean " + std::string(best) + "?)";
  return refusal;
}

}  // namespace app
