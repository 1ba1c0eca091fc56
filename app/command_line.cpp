#include "app/command_line.h"

#include <deque>
#include <string>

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

}  // namespace app
