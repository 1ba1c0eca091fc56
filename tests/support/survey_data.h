// The survey data of examples/survey.csv as a test gives it to an instance:
// the data set the family and data components read, and one variable-list
// node per column, in file order (a text column is a class variable, a
// numeric column an interval one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/csv.h"
#include "host/host.h"
#include "platform/variable_node.h"

namespace test_support {

struct SurveyData {
  std::shared_ptr<host::CsvTable> table = std::make_shared<host::CsvTable>();
  std::vector<std::u16string> names;
  std::vector<gx::VariableNode> nodes;  // chained through `next`: the first variable list

  // Reads the file; false with the reason when it cannot.
  bool load(std::string* error = nullptr) {
    host::CsvError e;
    if (!host::read_csv_file(GX_SOURCE_DIR "/examples/survey.csv", *table, e)) {
      if (error != nullptr) *error = e.message;
      return false;
    }
    for (const auto& c : table->columns) names.push_back(host::widen(c.name));
    nodes.assign(names.size(), gx::VariableNode{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      nodes[i].name = names[i].data();
      nodes[i].name_length = static_cast<std::int64_t>(names[i].size());
      nodes[i].level_kind = table->columns[i].numeric ? 0 : 1;
      nodes[i].index = -1;
      nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
    }
    return true;
  }

  // The position of the column of that name, or -1.
  std::int32_t column(std::string_view name) const {
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      if (table->columns[i].name == name) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
};

}  // namespace test_support
