// The status ids shared with the kernel and its family of components, each
// with the meaning of its catalogue text (host/catalogue_table.inc holds the
// texts). A status is a 32-bit id; 0 is success.
#pragma once

#include <cstdint>

extern "C" {

using GxStatus = std::uint32_t;

// Success.
inline constexpr GxStatus GX_OK = 0;

// "Out of memory."
inline constexpr GxStatus GX_OUT_OF_MEMORY = 0x843fe801u;

// "A required component or service is not available."
inline constexpr GxStatus GX_COMPONENT_MISSING = 0x843fe802u;

// "A worker task was aborted."
inline constexpr GxStatus GX_TASK_ABORTED = 0x843fe809u;

// "The engine instance could not be created."
inline constexpr GxStatus GX_CREATE_FAILED = 0x843fe80au;

// "A transfer between grid processes failed."
inline constexpr GxStatus GX_TRANSFER_FAILED = 0x843fe80bu;

// "A required argument is missing."
inline constexpr GxStatus GX_NULL_ARGUMENT = 0x803fc002u;

// "There is no task or message owner for this request."
inline constexpr GxStatus GX_NO_OWNER = 0x803fc009u;

// "The text was truncated to fit its buffer."
inline constexpr GxStatus GX_TEXT_CUT = 0x803fc0c9u;

// "The output table cannot be written."
// The family services could not write the rows of an output table where
// the program sent them.
inline constexpr GxStatus GX_OUTPUT_WRITE_FAILED = 0x803fc0d2u;

// "The columns of the output table do not fit its rows."
// An output column of an unknown type or width, at an offset other than
// the layout's, or rows that are not whole rows of the table.
inline constexpr GxStatus GX_OUTPUT_LAYOUT_REFUSED = 0x803fc0d3u;

// "The option holds a value of another type."
inline constexpr GxStatus OPTION_WRONG_TYPE = 0x803fc264u;

// "The buffer is too small for the requested information."
inline constexpr GxStatus GX_BUFFER_TOO_SMALL = 0x803fc268u;

// "The option is not set."
inline constexpr GxStatus OPTION_NOT_FOUND = 0x803fc26au;

// "The national-language service is not available."
inline constexpr GxStatus GX_NO_NLS = 0x803fc32bu;

}  // extern "C"

// Statuses of the engine that the program acts on: it names them from here,
// since it includes platform/ and host/ only.
namespace gx {

// ---- a grid's answer ----

// "The operation failed on the grid."
// What the client learns of any failure on the grid; the text waits in the
// root's message buffer.
inline constexpr GxStatus ST_FAILED_ON_GRID = 0x867fd893u;

// ---- generate code: what scoring code cannot express ----
// The program writes no score.code then, and goes on.

// "Scoring code cannot use the name %.*S: a variable's name must be free of
// control characters and shorter than a line, a format's name an
// identifier, and a class input's formatted width at least 1."
// A variable name that no name literal can hold (empty, a control
// character, longer than half a line), a format or output name that is no
// identifier of at most 32 units (a format may start with "$"), or a class
// input whose formatted width is below 1. Nothing is written; the journal
// names the variable.
inline constexpr GxStatus ST_CODE_NAME_UNUSABLE = 0x867fd8f0u;

// "A level of the variable %.*S holds a control character and cannot be
// written in scoring code."
// A level that a line break or another control character would split in
// the generated program, where it could never match.
inline constexpr GxStatus ST_CODE_LEVEL_CONTROL = 0x867fd8f1u;

// "A cut point of a split on the variable %.*S is missing."
inline constexpr GxStatus ST_CODE_CUT_MISSING = 0x867fd8f2u;

// ---- create model and cross-validation: a request refused ----

// "The target variable has too many levels."
// Create model's refusal of a class target of more levels than it takes;
// the program adds the limit and the count it found to the text.
inline constexpr GxStatus ST_TOO_MANY_TARGET_LEVELS = 0x867fd811u;

// "The event level is not a level of the target variable."
// Create model's refusal of an event level (ModelParams.event_level) that
// no level of the target's formatted texts begins with.
inline constexpr GxStatus ST_EVENT_NOT_A_LEVEL = 0x867fd837u;

// "The random-number method %hs gives the same number on every draw unless it is given a key,
// and the engine gives none: choose another method (option OSENV.ZUL_RNG_METHOD) to draw the
// data roles or the folds."
// The method the option names steps by the stream's key (SUBKEY32, SUBKEY64)
// and the engine would draw from it: refused before any row is read.
inline constexpr GxStatus ST_RANDOM_METHOD_NEEDS_KEY = 0x867fd8d5u;

// ---- create model: data the statistics cannot carry, refused by name ----

// "The weights of the frequency variable %.*S add up to more than the largest number (about
// 1.8e308); the model is not made."
// A role's weight sum is not finite.
inline constexpr GxStatus ST_WEIGHT_SUM_OVERFLOW = 0x867fd8d7u;

// "The weights of the frequency variable %.*S lie outside the sizes the model's statistics carry:
// the smallest is %g and they add up to %g; weights are taken from 1e-150 up, adding up to at most
// 1e150 and to at most 2^52 (about 4.5e15) times the smallest, the smallest keeping 40 bits in sums
// on the largest's scale; the model is not made."
// Past these, statistics of the weights (shares of rows far lighter than a
// node's total, squares of sums, exact sums of the lightest weights) are
// not numbers a double carries.
inline constexpr GxStatus ST_WEIGHT_RANGE = 0x867fd8deu;

// "The values of the target variable %.*S are too large: their largest size is %g, the sizes of
// their weighted values add up to %g and those values times the target to %g; an interval target
// is taken while these are at most 1e150, 1e150 and 1e300; the model is not made."
// Past these, a node's weighted sums, their squares or its variance would
// not be finite, whatever cancels at the root.
inline constexpr GxStatus ST_TARGET_SUM_OVERFLOW = 0x867fd8d8u;

// "The values of the target variable %.*S are too small: their largest size is %g and the lightest
// weight %g; an interval target is taken while the lightest weight times that size is at least
// 1e-150 and times its square at least 1e-270 (without weights: a largest size of at least
// 1e-135); the model is not made."
// Below these, the squares that the statistics take would lose their bits
// among the numbers below the normal doubles (or be 0), and the tree would
// follow the rounding instead of the data.
inline constexpr GxStatus ST_TARGET_TOO_SMALL = 0x867fd8dau;

// "The values of the interval input %.*S lie further apart than the largest number (about
// 1.8e308) and cannot be binned; the model is not made."
// The input's largest value less its smallest is not finite.
inline constexpr GxStatus ST_INPUT_RANGE_OVERFLOW = 0x867fd8d3u;

}  // namespace gx
