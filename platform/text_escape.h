// How a text is shown on one line: a unit that could end a line or steer a
// terminal is written as an escape. The outline and the node rules show
// names and levels so, and the program's messages show names so.
#pragma once

#include <string_view>

namespace gx {

// A unit that may end a line or steer a terminal: the C0 and C1 controls,
// DEL, and the line and paragraph separators.
constexpr bool control_unit(char16_t c) {
  return c < u' ' || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// A unit as one line shows it: the unit itself, or for a control unit its
// escape (\n, \r, \t, else \xHH, or \uHHHH above 0xFF), held in `piece`.
constexpr std::u16string_view shown_unit(char16_t c, char16_t (&piece)[6]) {
  switch (c) {
    case u'\n':
      return u"\\n";
    case u'\r':
      return u"\\r";
    case u'\t':
      return u"\\t";
    default:
      break;
  }
  if (!control_unit(c)) {
    piece[0] = c;
    return {piece, 1};
  }
  constexpr char16_t kHex[] = u"0123456789ABCDEF";
  const int digits = c <= 0xff ? 2 : 4;
  piece[0] = u'\\';
  piece[1] = digits == 2 ? u'x' : u'u';
  for (int d = 0; d < digits; ++d) piece[2 + d] = kHex[(c >> (4 * (digits - 1 - d))) & 0xf];
  return {piece, static_cast<std::size_t>(2 + digits)};
}

}  // namespace gx
