// The model state of a growth pass (grow/grow_pass.cpp) that worker 0
// makes when the task starts and frees when it ends: the search ranges,
// the best values, the split candidates with their arrays and the change
// pairs of the growth history (what the exchange keeps beside them it
// makes itself; the split order, the split planner).
#pragma once

#include <cstdint>

#include "data/model.h"
#include "grow/pass_plan.h"
#include "grow/pass_slots.h"

namespace gx {

struct SplitCandidate;

// What the model state holds beside the candidates, as their owners answer:
// per input position a child map of the candidates where the router's rows
// wait for surrogate rules; the growth history's change pairs and leaf sums
// where the planner writes the history.
enum class CandidateMaps : std::uint8_t { none, per_position };
enum class HistoryState : std::uint8_t { none, kept };

class PassModelState {
 public:
  PassModelState(ModelContext* model, const PassPlan& plan, const PassSlots& slots, MemoryPool* pool)
      : model_(model), plan_(plan), slots_(slots), pool_(pool) {}
  PassModelState(const PassModelState&) = delete;
  PassModelState& operator=(const PassModelState&) = delete;
  ~PassModelState() { release(); }

  // The model's pass fields are null when it is not made (nothing has been
  // made yet when worker 0 sets them so).
  void clear() const;
  GxStatus make(CandidateMaps maps, HistoryState history);
  void release();

 private:
  bool make_candidate_arrays(SplitCandidate* const* candidates, std::int64_t per_slot, CandidateMaps maps);

  ModelContext* model_;
  const PassPlan& plan_;
  const PassSlots& slots_;
  MemoryPool* pool_;
  bool made_ = false;
};

}  // namespace gx
