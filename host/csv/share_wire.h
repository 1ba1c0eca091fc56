// The bytes the processes of a grid exchange while they read a file's
// shares: numbers as this machine holds them (the processes of a grid run
// the same program), texts with their length before them. A reader checks
// every length and count against the bytes it has.
#pragma once

#include "host/csv.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace host::csv {

class WireWriter {
 public:
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const char*>(&v);
    bytes_.append(p, sizeof v);
  }
  void flag(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }
  void text(std::string_view s) {
    put(static_cast<std::uint64_t>(s.size()));
    bytes_.append(s);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& v) {
    if (bytes_.size() - at_ < sizeof v) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  bool flag(bool& v) {
    std::uint8_t b = 0;
    if (!get(b) || b > 1) return false;
    v = b != 0;
    return true;
  }
  bool text(std::string& s) {
    std::uint64_t n = 0;
    if (!get(n) || n > bytes_.size() - at_) return false;
    s.assign(bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  // A count of items of at least `item` bytes each that the bytes left can hold.
  bool count(std::uint64_t& n, std::size_t item) {
    return get(n) && n <= (bytes_.size() - at_) / item;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Why a column is text, when it is: a flag, then the line, the kind, whether
// numbers came before and the value.
inline void put_reason(WireWriter& w, const std::optional<CsvTextReason>& reason) {
  w.flag(reason.has_value());
  if (!reason) return;
  w.put(reason->line);
  w.put(static_cast<std::uint8_t>(reason->kind));
  w.flag(reason->after_numbers);
  w.text(reason->value);
}

// False when the bytes hold no reason: a line before the first, an unknown
// kind, a value longer than a field.
inline bool get_reason(WireReader& r, std::optional<CsvTextReason>& out) {
  bool has = false;
  if (!r.flag(has)) return false;
  if (!has) return true;
  CsvTextReason reason;
  std::uint8_t kind = 0;
  if (!r.get(reason.line) || reason.line < 1 || !r.get(kind) ||
      kind > static_cast<std::uint8_t>(CsvTextReason::Kind::TooLarge) || !r.flag(reason.after_numbers) ||
      !r.text(reason.value) || reason.value.size() > kCsvMaxField) {
    return false;
  }
  reason.kind = static_cast<CsvTextReason::Kind>(kind);
  out = std::move(reason);
  return true;
}

}  // namespace host::csv
