// GX_EXPECT: a promise that a caller or an earlier pass keeps. Debug builds
// stop at once (a trap, no message: the module has no road out but the
// kernel's service table) when it is broken; release builds trust it and do
// not evaluate the condition.
#pragma once

#ifndef NDEBUG
#define GX_EXPECT(cond)            \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)
#else
#define GX_EXPECT(cond) ((void)sizeof(!(cond)))
#endif
