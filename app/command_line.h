// The command line as users type it: `--name=value` is taken as `--name
// value` for every option, as most command-line programs take it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The arguments with each `--name=value` split into `--name` and `value`
// (the split values live as long as the program). A null ends the list, as
// argv is ended.
std::vector<char*> split_option_values(int argc, char** argv);

// The option whose `=value` the argument was, when split_option_values
// split it off (the same pointer); empty otherwise. A parser that meets
// such a value where no option takes one refuses it by this name.
std::string_view split_from(const char* arg);

// The refusal of an option no command takes: "unknown option --max-dept
// (did you mean --max-depth?)", the suggestion the nearest of the options
// the command's usage text names, when it is near enough to be meant.
std::string unknown_option(std::string_view usage, std::string_view arg);

}  // namespace app
