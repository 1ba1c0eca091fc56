// The child of a split node whose cells a pass makes from the node's kept
// counts (grow/leaf_counts.h) rather than from its rows: the node
// statistics leave its rows out, and the split search makes its cells as
// the node's less its siblings'. A slot has one such child, or none.
#pragma once

#include <cstdint>

#include "frame/util/expect.h"

namespace gx {

class DerivedChild {
 public:
  // None: every child of the node is counted.
  constexpr DerivedChild() = default;

  // Child `index` of a node; none for a negative index.
  static constexpr DerivedChild at(std::int32_t index) {
    DerivedChild d;
    d.number_ = index >= 0 ? index + 1 : 0;
    return d;
  }

  constexpr bool none() const { return number_ == 0; }
  // The child of a node of `children` children: none when out of range.
  constexpr DerivedChild within(std::int64_t children) const {
    return !none() && index() < children ? *this : DerivedChild{};
  }
  constexpr bool is(std::int64_t child) const { return !none() && child == index(); }
  constexpr std::int32_t index() const {
    GX_EXPECT(!none());
    return number_ - 1;
  }

  friend constexpr bool operator==(DerivedChild, DerivedChild) = default;

 private:
  // The child's index plus 1; 0 (as pool memory is made) is none.
  std::int32_t number_ = 0;
};

}  // namespace gx
