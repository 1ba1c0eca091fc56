/*
 * Refuses cross-validation with a constant status; null arguments get the same answer, since none
 * is dereferenced.
 */
#include "engine/unavailable.h"

namespace gx {

GxStatus cross_validate_not_available(EngineMethods*, const CrossValidationRequest*,
                                      CrossValidationResult*) {
  return ST_OPERATION_NOT_AVAILABLE;
}

}  // namespace gx
