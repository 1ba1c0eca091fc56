// The national-language service's character-class encoding: one bit per
// Unicode general category, plus two marks that are not categories (the
// white-space controls 9 to 13, and cased letters). A class query passes a
// mask of these bits to NlsService.char_class.
#pragma once

#include <cstdint>

// One bit per general category.
inline constexpr std::uint32_t CC_UPPERCASE_LETTER = 1u << 0;       // Lu
inline constexpr std::uint32_t CC_LOWERCASE_LETTER = 1u << 1;       // Ll
inline constexpr std::uint32_t CC_TITLECASE_LETTER = 1u << 2;       // Lt
inline constexpr std::uint32_t CC_NONSPACING_MARK = 1u << 3;        // Mn
inline constexpr std::uint32_t CC_SPACING_MARK = 1u << 4;           // Mc
inline constexpr std::uint32_t CC_ENCLOSING_MARK = 1u << 5;         // Me
inline constexpr std::uint32_t CC_DECIMAL_NUMBER = 1u << 6;         // Nd
inline constexpr std::uint32_t CC_LETTER_NUMBER = 1u << 7;          // Nl
inline constexpr std::uint32_t CC_OTHER_NUMBER = 1u << 8;           // No
inline constexpr std::uint32_t CC_SPACE_SEPARATOR = 1u << 9;        // Zs
inline constexpr std::uint32_t CC_LINE_SEPARATOR = 1u << 10;        // Zl
inline constexpr std::uint32_t CC_WHITE_SPACE_CONTROL = 1u << 11;   // mark: codes 9 to 13
inline constexpr std::uint32_t CC_CONTROL = 1u << 12;               // Cc
inline constexpr std::uint32_t CC_PARAGRAPH_SEPARATOR = 1u << 13;   // Zp
inline constexpr std::uint32_t CC_FORMAT = 1u << 14;                // Cf
inline constexpr std::uint32_t CC_PRIVATE_USE = 1u << 15;           // Co
inline constexpr std::uint32_t CC_UNASSIGNED = 1u << 16;            // Cn
inline constexpr std::uint32_t CC_MODIFIER_LETTER = 1u << 17;       // Lm
inline constexpr std::uint32_t CC_OTHER_LETTER = 1u << 18;          // Lo
inline constexpr std::uint32_t CC_CONNECTOR_PUNCTUATION = 1u << 19; // Pc
inline constexpr std::uint32_t CC_DASH_PUNCTUATION = 1u << 20;      // Pd
inline constexpr std::uint32_t CC_OPEN_PUNCTUATION = 1u << 21;      // Ps
inline constexpr std::uint32_t CC_CLOSE_PUNCTUATION = 1u << 22;     // Pe
inline constexpr std::uint32_t CC_INITIAL_PUNCTUATION = 1u << 23;   // Pi
inline constexpr std::uint32_t CC_FINAL_PUNCTUATION = 1u << 24;     // Pf
inline constexpr std::uint32_t CC_OTHER_PUNCTUATION = 1u << 25;     // Po
inline constexpr std::uint32_t CC_MATH_SYMBOL = 1u << 26;           // Sm
inline constexpr std::uint32_t CC_CURRENCY_SYMBOL = 1u << 27;       // Sc
inline constexpr std::uint32_t CC_MODIFIER_SYMBOL = 1u << 28;       // Sk
inline constexpr std::uint32_t CC_OTHER_SYMBOL = 1u << 29;          // So
inline constexpr std::uint32_t CC_CASED_LETTER = 1u << 30;          // mark: Lu, Ll, Lt
inline constexpr std::uint32_t CC_SURROGATE = 1u << 31;             // Cs

// The masks of the class tests.
inline constexpr std::uint32_t CC_MASK_DIGIT = 0x40u;
inline constexpr std::uint32_t CC_MASK_LOWER = 0x2u;
inline constexpr std::uint32_t CC_MASK_UPPER = 0x1u;
inline constexpr std::uint32_t CC_MASK_ALPHA = 0x60007u;
inline constexpr std::uint32_t CC_MASK_ALNUM = 0x60047u;
inline constexpr std::uint32_t CC_MASK_PRINT = 0x3ffe03ffu;
inline constexpr std::uint32_t CC_MASK_PUNCT = 0x3f80000u;
inline constexpr std::uint32_t CC_MASK_GRAPH = 0xfffe81ffu;
inline constexpr std::uint32_t CC_MASK_CONTROL = 0x3c00u;

static_assert(CC_MASK_ALPHA == (CC_UPPERCASE_LETTER | CC_LOWERCASE_LETTER | CC_TITLECASE_LETTER |
                             CC_MODIFIER_LETTER | CC_OTHER_LETTER));
static_assert(CC_MASK_ALNUM == (CC_MASK_ALPHA | CC_DECIMAL_NUMBER));
static_assert(CC_MASK_PUNCT == (CC_CONNECTOR_PUNCTUATION | CC_DASH_PUNCTUATION | CC_OPEN_PUNCTUATION |
                             CC_CLOSE_PUNCTUATION | CC_INITIAL_PUNCTUATION | CC_FINAL_PUNCTUATION |
                             CC_OTHER_PUNCTUATION));
static_assert(CC_MASK_CONTROL ==
              (CC_LINE_SEPARATOR | CC_WHITE_SPACE_CONTROL | CC_CONTROL | CC_PARAGRAPH_SEPARATOR));

// The class bits of a character of the given category bit: the category,
// the cased mark for Lu, Ll and Lt, and the white-space mark for 9 to 13.
constexpr std::uint32_t cc_class_bits_of(std::uint32_t category_bit, std::uint32_t code) {
  std::uint32_t bits = category_bit;
  if ((category_bit & (CC_UPPERCASE_LETTER | CC_LOWERCASE_LETTER | CC_TITLECASE_LETTER)) != 0) {
    bits |= CC_CASED_LETTER;
  }
  if (code >= 9 && code <= 13) {
    bits |= CC_WHITE_SPACE_CONTROL;
  }
  return bits;
}
