// The model state of a growth pass (grow/grow_pass.cpp) that worker 0
// makes when the task starts and frees when it ends: the search ranges,
// the best values, the split candidates with their arrays and the change
// pairs of the growth history (what the exchange keeps beside them it
// makes itself; the split order, the split planner).
#pragma once

#include <cstdint>

#include "data/model.h"
#include "grow/pass_shape.h"

namespace gx {

struct SplitCandidate;

class PassModelState {
 public:
  PassModelState(ModelContext* model, const PassShape& shape, MemoryPool* pool)
      : model_(model), shape_(shape), pool_(pool) {}
  PassModelState(const PassModelState&) = delete;
  PassModelState& operator=(const PassModelState&) = delete;
  ~PassModelState() { release(); }

  // The model's pass fields are null when it is not made (nothing has been
  // made yet when worker 0 sets them so).
  void clear() const;
  GxStatus make();
  void release();

 private:
  bool make_candidate_arrays(SplitCandidate* const* candidates, std::int64_t slots, std::int64_t per_slot);

  ModelContext* model_;
  const PassShape& shape_;
  MemoryPool* pool_;
  bool made_ = false;
};

}  // namespace gx
