// The grid side of the growth pass's merges and split meeting: the calls of
// the message-passing service with their failures kept, and what crosses
// between processes for a split (the winning candidate of a child, handed
// from the process that found it to the root, and the split the root
// applied, broadcast to the others), with the receiver's checks.
//
// A split crosses as a head (kind, last child, missing-value child, value
// count, input) and a payload (per-child predictions, per-child sums for a
// candidate, and the values: a nominal split's level map of one byte per
// level row of its input, an ordinal split's last-child boundaries, an
// interval split's last-child doubles, cut points first). Every field a
// peer sends is checked before it sizes or indexes anything: a head or
// payload that does not fit the model is ST_PEER_SPLIT_UNFIT.
#pragma once

#include <cstdint>
#include <span>

#include "data/model.h"
#include "platform/grid.h"
#include "platform/kernel.h"
#include "tree/split_choice.h"

namespace gx {

struct SplitCandidate;

// The calls of one process, rooted at the grid root over one communicator.
// A call that reports failure records GX_TRANSFER_FAILED (the first failure
// is kept) and returns false.
class GridCalls {
 public:
  GridCalls(GridComm* grid, GridHandle comm, std::int32_t rank)
      : grid_(grid), comm_(comm), rank_(rank) {}

  bool is_root() const { return rank_ == grid_->root_rank; }
  std::int32_t rank() const { return rank_; }
  std::int32_t root() const { return grid_->root_rank; }
  GxStatus failure() const { return failure_; }

  bool bcast(void* data, std::int32_t count, GridHandle type);
  bool bcast_i32(std::int32_t& value) { return bcast(&value, 1, grid_->type_int); }
  bool bcast_byte(std::uint8_t& value) { return bcast(&value, 1, grid_->type_byte); }
  bool send(const void* data, std::int32_t count, GridHandle type, std::int32_t to);
  bool recv(void* data, std::int32_t count, GridHandle type, std::int32_t from);
  // Sums `count` doubles onto the root: in place there, sent from elsewhere.
  bool reduce_to_root(double* data, std::int32_t count);
  bool reduce_to_root(std::int64_t* data, std::int32_t count);
  // The root's gather of every process's `count` doubles into `into` by
  // the counts and displacements (read on the root only).
  bool gatherv(const double* data, std::int32_t count, double* into, const std::int32_t* counts,
               const std::int32_t* displacements);

  GridComm* table() const { return grid_; }

 private:
  bool took(std::int32_t rc);

  GridComm* grid_;
  GridHandle comm_;
  std::int32_t rank_;
  GxStatus failure_ = GX_OK;
};

// The shape of a split as it crosses the grid.
struct SplitHead {
  std::int32_t kind = -1;
  std::uint8_t last_child = 0;
  std::uint8_t missing_child = 0;
  std::uint8_t value_count = 0;
  std::int32_t input = -1;
};

// Whether a head fits this model: a split kind whose input's coding suits
// it (interval splits on interval inputs, the others on class inputs), at
// least two and at most `slots` children, a missing-value child among
// them, and the value count its kind asks (nominal: the input's level rows
// as a byte; ordinal: the last child; interval: the last child, or one
// less with a missing-value child of its own).
bool split_head_fits(const ModelContext* model, const SplitHead& head, std::int64_t slots);

// Bytes of a split's values by its head: nominal the input's level rows
// (none for an input outside the model), ordinal last child i32, interval
// last child doubles, another kind none. For any head this is what the
// sender sends, and at most split_receive_value_bytes.
std::int64_t split_value_bytes(const ModelContext* model, const SplitHead& head);

// Whether a payload fits a head that fits: class predictions name target
// levels, and a level map's bytes name a child (or are 254 or 255).
bool split_payload_fits(const ModelContext* model, const SplitHead& head,
                        const std::int32_t* child_levels, const void* values);

// A candidate's head, and whether the candidate is one a split of this
// model can be made from (its value count in full, not as a byte).
SplitHead candidate_head(const SplitCandidate& candidate);
bool candidate_fits(const ModelContext* model, const SplitCandidate& candidate, std::int64_t slots);

// Gives a choice record the arrays of a head (predictions, per-child sums
// and values, from the instance pool); false when one cannot be had (what
// was taken goes back, and the record is left without arrays).
bool make_choice_arrays(ModelContext* model, const SplitHead& head, SplitChoice& record);
// Gives back a record's arrays; it is left without a candidate (kind -1).
void drop_choice_arrays(ModelContext* model, SplitChoice& record);

// Copies a candidate that fits into a choice record: head, predictions,
// per-child sums and values. GX_OUT_OF_MEMORY when its arrays cannot be
// had (the record is then without a candidate).
GxStatus copy_candidate(ModelContext* model, const SplitCandidate& candidate, SplitChoice& record);

// The candidate transfer of one child between the root and the process
// that holds the winner. The owner sends the head of `candidate` (or, when
// `neutral`, a head of kind -1: no candidate) and, when the root is ready,
// the payload. The root receives the head into `record`, checks it,
// answers ready when it fits and its arrays can be had, and receives and
// checks the payload. A head of kind -1 leaves the record without a
// candidate; a failure (a head or payload that does not fit, memory, a
// call) leaves it without one too and is returned.
GxStatus send_candidate(GridCalls& calls, const ModelContext* model, const SplitCandidate* candidate,
                        bool neutral);
GxStatus receive_candidate(GridCalls& calls, ModelContext* model, std::int32_t owner,
                           std::int64_t slots, SplitChoice& record);

// The split broadcast of one tree from the root: the key (-1: the tree is
// done) with the record's head in one broadcast and, for a key not
// negative, its predictions and values.
void send_split(GridCalls& calls, const ModelContext* model, std::int32_t key,
                const SplitChoice& record);

// What another process receives of one tree's split: the key and the
// head, and for a key not negative the predictions and values, taken into buffers
// large enough for any head (predictions: 256 entries of 8 bytes; values:
// split_receive_value_bytes). Returns false when a call failed.
struct ReceivedSplit {
  std::int32_t key = -1;
  SplitHead head;
  std::span<double> means;         // interval target, 256 entries
  std::span<std::int32_t> levels;  // class target, 256 entries
  std::span<std::uint8_t> values;
};
inline constexpr std::int64_t kSplitReceiveEntries = 256;
std::int64_t split_receive_value_bytes(const ModelContext* model);
bool receive_split(GridCalls& calls, const ModelContext* model, ReceivedSplit& split);

}  // namespace gx
