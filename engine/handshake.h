// The handshake between a grid client and the grid processes while an
// instance is made: the protocol levels, the version check, the parameters
// and the dictionary, the root's worker count and the closing agreement.
// Each step takes the creation's status so far and keeps the sides in step
// whatever failed on either side (see frame/grid_link.h).
#pragma once

#include "frame/engine_instance.h"
#include "frame/grid_role.h"

namespace gx {

// The levels of both sides and the version check. Always run, also after an
// earlier failure on this side; returns this side's status of the two steps.
GxStatus handshake_versions(EngineInstance* instance, EngineInterface* interface_, GridRole role);

// The client's parameters and dictionary reach every grid process, which
// rebuilds the dictionary. Always run. Returns whether every side was ready;
// a failure of this side goes into *status (kept when one is set already).
bool handshake_parameters(EngineInstance* instance, GridRole role, GxStatus* status);

// The root tells the client its worker count (run when the parameters step
// ended ready on every side).
void handshake_worker_count(EngineInstance* instance, GridRole role, GxStatus* status);

// The closing agreement: every side learns whether every side succeeded; a
// side that did not fail itself takes the grid's status.
void handshake_close(EngineInstance* instance, GridRole role, GxStatus* status);

}  // namespace gx
