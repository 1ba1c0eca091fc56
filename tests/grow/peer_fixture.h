// Readers of the peer fixtures in tests/grow/data/ (written by
// tools/grow_peer_fixtures.py): whitespace-separated words, one record a
// line, '#' lines skipped. A missing file or a malformed word fails the
// test that reads it, naming the file and the line.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace grow_peer {

inline std::string data_path(const std::string& name) {
  return std::string(GX_SOURCE_DIR) + "/tests/grow/data/" + name;
}

// One record: its words after the tag, read in order.
class Record {
 public:
  Record(std::string where, std::vector<std::string> words)
      : where_(std::move(where)), words_(std::move(words)) {}

  double real() {
    const std::string w = word();
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    if (w.empty() || end == nullptr || *end != '\0') fail("not a number: '" + w + "'");
    return v;
  }
  std::int64_t integer() {
    const std::string w = word();
    char* end = nullptr;
    const long long v = std::strtoll(w.c_str(), &end, 10);
    if (w.empty() || end == nullptr || *end != '\0') fail("not an integer: '" + w + "'");
    return v;
  }
  // An integer in [lo, hi]; lo on a malformed word.
  std::int64_t count(std::int64_t lo, std::int64_t hi) {
    const std::int64_t v = integer();
    if (v < lo || v > hi) {
      fail("out of range: " + std::to_string(v));
      return lo;
    }
    return v;
  }
  std::string word_text() { return word(); }
  bool at_end() const { return next_ >= words_.size(); }
  std::vector<double> reals(std::int64_t n) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < n && ok_; ++i) out.push_back(real());
    return out;
  }
  // Fails unless every word was read.
  bool done() {
    if (next_ != words_.size()) fail("trailing words");
    return ok_;
  }
  bool ok() const { return ok_; }
  const std::string& where() const { return where_; }

 private:
  std::string word() {
    if (next_ >= words_.size()) {
      fail("too few words");
      return {};
    }
    return words_[next_++];
  }
  void fail(const std::string& why) {
    if (ok_) ADD_FAILURE() << where_ << ": " << why;
    ok_ = false;
  }

  std::string where_;
  std::vector<std::string> words_;
  std::size_t next_ = 0;
  bool ok_ = true;
};

// The records of `name` whose first word is `tag` (every record when `tag`
// is empty, its first word kept); fails the test when the file cannot be
// read or holds none.
inline std::vector<Record> records(const std::string& name, const std::string& tag) {
  std::ifstream in(data_path(name));
  std::vector<Record> out;
  if (!in) {
    ADD_FAILURE() << "cannot read fixture " << data_path(name);
    return out;
  }
  std::string line;
  for (std::int64_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!tag.empty() && first != tag) continue;
    std::vector<std::string> rest;
    if (tag.empty()) rest.push_back(first);
    for (std::string w; words >> w;) rest.push_back(w);
    out.emplace_back(name + ":" + std::to_string(number), std::move(rest));
  }
  if (out.empty()) ADD_FAILURE() << "fixture " << name << " holds no '" << tag << "' record";
  return out;
}

// |got - want| within `rel` of |want| (exactly equal when want is 0).
inline ::testing::AssertionResult near_relative(double got, double want, double rel) {
  if (got == want || std::fabs(got - want) <= rel * std::fabs(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got << ", peer " << want << " (relative "
                                       << std::fabs(got - want) / std::fabs(want) << ")";
}

}  // namespace grow_peer
