// A scripted grid for the pruning tests: as the root it records every
// broadcast; as another process it answers each broadcast from the
// recording. Steps of the recording read back as PruneSteps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/grid_ref.h"
#include "prune/prune_steps.h"
#include "stats_fixture.h"

namespace prune_test {

inline char type_int_tag = 0, type_double_tag = 0, comm_tag = 0;

struct Script {
  bool root = true;
  std::vector<std::int32_t> ints;
  std::vector<double> doubles;
  std::size_t next_int = 0, next_double = 0;
  std::int32_t calls = 0;
};
inline Script script;

// Records the values as the root; fills them from the recording otherwise
// (1 when the recording runs out).
template <typename T>
std::int32_t play(T* values, std::int32_t count, std::vector<T>& recording, std::size_t& next) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (script.root) {
      recording.push_back(values[i]);
    } else {
      if (next >= recording.size()) return 1;
      values[i] = recording[next++];
    }
  }
  return 0;
}

inline std::int32_t script_bcast(void* buffer, std::int32_t count, GridHandle type, std::int32_t,
                                 GridHandle) {
  ++script.calls;
  if (type == &type_double_tag) {
    return play(static_cast<double*>(buffer), count, script.doubles, script.next_double);
  }
  return play(static_cast<std::int32_t*>(buffer), count, script.ints, script.next_int);
}

inline GridComm scripted_grid() {
  GridComm grid{};
  grid.root_rank = 1;
  grid.type_int = &type_int_tag;
  grid.type_double = &type_double_tag;
  grid.comm_world = &comm_tag;
  grid.bcast = script_bcast;
  return grid;
}

inline std::vector<gx::PruneStep> steps_of(const std::vector<std::int32_t>& ints) {
  std::vector<gx::PruneStep> out;
  for (std::size_t i = 0; i + 2 < ints.size(); i += 3) out.push_back({ints[i], ints[i + 1], ints[i + 2]});
  return out;
}

inline bool is_end(const gx::PruneStep& s) { return s.tree == -1 && s.node == -1 && s.level == -1; }

// The scripted grid installed for the object's lifetime, with a fresh
// recording.
class GridScript {
 public:
  GridScript() {
    script = Script{};
    grid_ = scripted_grid();
    gx::set_grid_comm(&grid_);
  }
  ~GridScript() { gx::set_grid_comm(nullptr); }
  GridScript(const GridScript&) = delete;
  GridScript& operator=(const GridScript&) = delete;

  // The model as the root (rank 1) or as another process (rank 0).
  static void as_rank(StatsModel& m, std::int32_t rank) {
    m.model().instance->params.grid_rank = rank;
    script.root = rank == 1;
  }

 private:
  GridComm grid_{};
};

}  // namespace prune_test
