// What an instance is on the grid, read from its parameters: creation
// fills the parameters first, so the role is known before the mode is set.
#pragma once

#include "frame/engine_instance.h"
#include "frame/grid_ref.h"

namespace gx {

enum class GridRole {
  Local,   // no grid rank, no client connection
  Client,  // no grid rank, a connection to the grid root
  Root,    // the grid process of the highest rank: it holds the connection
  Node,    // every other grid process
};

inline GridRole grid_role(const EngineInstance* instance) {
  const InstanceParams& params = instance->params;
  if (params.grid_rank < 0) {
    return params.connection != nullptr ? GridRole::Client : GridRole::Local;
  }
  const GridComm* grid = grid_comm();
  return grid != nullptr && params.grid_rank == grid->root_rank ? GridRole::Root
                                                                 : GridRole::Node;
}

}  // namespace gx
