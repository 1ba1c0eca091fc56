// The smoke routine of the grid runner: every collective the engine uses,
// on the world communicator and on a duplicate, from a second thread of
// each rank as a worker makes them; tag-0 point-to-point between rank 0 and
// the root; then the root reads a 4-byte code from the client, every rank
// agrees on it and the root answers with an 8-byte status (0 when every
// rank saw what it should).
#pragma once

#include "runner/rank.h"

namespace runner {

// The code the client sends and the status it gets back when every check
// held.
inline constexpr int kSmokeCode = 4242;

int smoke_routine(const RankSetup& setup);

}  // namespace runner
