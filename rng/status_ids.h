// The status ids the random streams (rng/) answers, each under a comment
// that quotes its catalogue text. A new id gets its text in
// host/catalogue_table.inc too; a test holds the two together.
#pragma once

#include "platform/status_ids.h"

namespace gx {

// ---- method selection ----

// "The random-number method name is not known; the default method is used."
inline constexpr GxStatus RNG_UNKNOWN_METHOD = 0x8c7fe80bu;

// "The random-number method cannot run on this processor; the default method is used."
inline constexpr GxStatus RNG_METHOD_UNAVAILABLE = 0x8c7fe80cu;

// "A seed was given to a random-number method that takes none."
inline constexpr GxStatus RNG_SEED_NOT_TAKEN = 0x8c7fe80du;

// "A key was given to a random-number method that takes none."
inline constexpr GxStatus RNG_KEY_NOT_TAKEN = 0x8c7fe80fu;

// "The random-number key is out of range."
inline constexpr GxStatus RNG_KEY_RANGE = 0x8c7fe810u;

// ---- messages of the selection (their arguments as in the catalogue) ----

// "The seed %.17g is ignored: the random-number method %S takes no seed."
inline constexpr GxStatus RNG_MSG_SEED_IGNORED = 0x8c7fe817u;

// "The seed %.17g was changed to fit the largest seed %llu of the random-number method %S: the
// seed used is %llu (0x%llX)."
inline constexpr GxStatus RNG_MSG_SEED_CHANGED = 0x8c7fe818u;

// "The seed %.17g mapped with the limit %llu gives %.17g, which is out of range."
inline constexpr GxStatus RNG_MSG_SEED_MAPPING = 0x8c7fe819u;

// "The key %.17g is ignored: the random-number method %S takes no key."
inline constexpr GxStatus RNG_MSG_KEY_IGNORED = 0x8c7fe81au;

// "The key %.17g is not valid: keys must be whole numbers from 0 to %llu for the random-number
// method %S."
inline constexpr GxStatus RNG_MSG_KEY_INVALID = 0x8c7fe81bu;

// "The key %llu is larger than %llu, the largest key of the random-number method %S."
inline constexpr GxStatus RNG_MSG_KEY_TOO_LARGE = 0x8c7fe81cu;

// "Random numbers come from %hs."
inline constexpr GxStatus RNG_MSG_METHOD = 0x8c7fe828u;

// "Random numbers come from %hs with the seed %llu (0x%llX)."
inline constexpr GxStatus RNG_MSG_METHOD_SEED = 0x8c7fe829u;

// "Random numbers come from %hs with the seed %llu (0x%llX) and the key %llu (0x%llX)."
inline constexpr GxStatus RNG_MSG_METHOD_SEED_KEY = 0x8c7fe82au;

// "Installed the random-number method %hs."
inline constexpr GxStatus RNG_MSG_FILLER = 0x8c7fe851u;

// "The random-number method %hs keeps %lld bytes of state."
inline constexpr GxStatus RNG_MSG_STATE_SIZE = 0x8c7fe852u;

// ---- option readers ----

// "The value '%.*S' of the option %.*S is not a whole number from %lli to %lli; the default is
// used."
inline constexpr GxStatus RNG_OPTION_NOT_NUMBER = 0x8c7fe8c8u;

// "The value '%.*S' of the option %.*S is not one of its keywords; the default is used."
inline constexpr GxStatus RNG_OPTION_NOT_KEYWORD = 0x8c7fe8c9u;

// "The message limit set by the option %.*S is reached; no more messages of this kind are
// written."
inline constexpr GxStatus RNG_OPTION_LAST_USE = 0x8c7fe8cau;

}  // namespace gx
