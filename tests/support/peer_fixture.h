// Reading the peer fixtures: text files that the scripts under tools/ wrote
// from a peer library's output, one record a line whose first word names it
// (a line that starts with '#' says what made the file).
//
// The scikit-learn trees of tools/tree_importance_fixture.py come as a
// "model" record (the target's kind, the cells of a node's statistics, the
// inputs and the node count), then a "node" record per node that starts with
// the node's id, feature (-2 at a leaf), threshold and children (-1 at a
// leaf); what follows on a node record, and the other records, are each
// fixture's own.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// Calls visit(tag, rest) for each record of the fixture at `path` (from the
// root of the source tree), `rest` reading what follows the tag. The test
// fails when the file cannot be read.
template <typename Visit>
void read_peer_records(const std::string& path, Visit visit) {
  std::ifstream in(std::string(GX_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream rest(line);
    std::string tag;
    rest >> tag;
    visit(tag, rest);
  }
}

// The numbers left on a record.
inline std::vector<double> rest_numbers(std::istream& rest) {
  std::vector<double> v;
  for (double x; rest >> x;) v.push_back(x);
  return v;
}

// The models of a fixture of scikit-learn trees, each with `target`,
// `cells`, `inputs` and `nodes` (each node with `feature`, `threshold`,
// `left` and `right`). read_node(model, node, rest) reads what follows the
// head of a node record; read_other(model, tag, rest) any other record, of
// the latest model.
template <typename Model, typename ReadNode, typename ReadOther>
std::vector<Model> read_peer_trees(const std::string& path, ReadNode read_node, ReadOther read_other) {
  std::vector<Model> models;
  read_peer_records(path, [&](const std::string& tag, std::istream& rest) {
    if (tag == "model") {
      Model& m = models.emplace_back();
      std::size_t count = 0;
      rest >> m.target >> m.cells >> m.inputs >> count;
      m.nodes.resize(count);
    } else if (models.empty()) {
      ADD_FAILURE() << path << ": a " << tag << " record before the first model";
    } else if (tag == "node") {
      Model& m = models.back();
      std::size_t id = 0;
      rest >> id;
      auto& n = m.nodes.at(id);
      rest >> n.feature >> n.threshold >> n.left >> n.right;
      read_node(m, n, rest);
    } else {
      read_other(models.back(), tag, rest);
    }
  });
  return models;
}

}  // namespace test_support
