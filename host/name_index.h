// Names found by hash, as the kernel's variable names are matched: the
// spelling given exactly first, else a spelling that differs from it in the
// case of ASCII letters alone. Building the index and each look-up cost
// the bytes of the names, whatever their count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace host {

template <typename Char>
class NameIndex {
 public:
  using View = std::basic_string_view<Char>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The first position of a spelling alike but for case, and how many
  // positions of distinct spellings are alike so.
  struct Alike {
    std::size_t first = npos;
    std::size_t count = 0;
  };

  NameIndex() = default;
  // Every name of `names` at its position; the names stay where they are
  // while the index serves.
  template <typename Names>
  explicit NameIndex(const Names& names) {
    exact_.reserve(names.size());
    folded_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) add(View(names[i]), i);
  }

  // Adds a name; a spelling already there keeps its first position.
  void add(View name, std::size_t position) {
    if (!exact_.emplace(name, position).second) return;
    Alike& a = folded_[name];
    if (a.count++ == 0) a.first = position;
  }

  // The position of the name spelled exactly so; npos for none.
  std::size_t exact(View name) const {
    const auto at = exact_.find(name);
    return at == exact_.end() ? npos : at->second;
  }

  // The spellings alike but for case (the exact one among them).
  Alike alike(View name) const {
    const auto at = folded_.find(name);
    return at == folded_.end() ? Alike{} : at->second;
  }

  // The exact spelling's position, else the first one alike but for case;
  // npos for none.
  std::size_t find(View name) const {
    const std::size_t at = exact(name);
    return at != npos ? at : alike(name).first;
  }

  static constexpr Char fold(Char c) {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - ('a' - 'A')) : c;
  }

  static bool same_but_case(View a, View b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
  }

 private:
  struct FoldHash {
    std::size_t operator()(View name) const {
      std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded units
      for (const Char c : name) {
        h ^= static_cast<std::uint64_t>(fold(c));
        h *= 1099511628211ull;
      }
      return static_cast<std::size_t>(h);
    }
  };
  struct FoldEqual {
    bool operator()(View a, View b) const { return same_but_case(a, b); }
  };

  std::unordered_map<View, std::size_t> exact_;
  std::unordered_map<View, Alike, FoldHash, FoldEqual> folded_;
};

}  // namespace host
