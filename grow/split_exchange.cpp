/*
 * Moves splits between processes and keeps the buffers that hold them. GridCalls wraps each grid
 * call and remembers the first failure, so callers can chain calls and read the outcome once at
 * the end. One path is point to point: the owner sends a head, the root checks it, allocates a
 * SplitChoice and answers ready, and only then does the payload flow. The other is a broadcast in
 * which the root sends a key and head that tell the receivers how many payload items follow. Both
 * sides of each path must issue the same calls in the same order, with counts derived from the
 * same head and model.
 */
#include "grow/split_exchange.h"

#include <algorithm>
#include <cstring>

#include "data/row_block.h"
#include "frame/util/pool_alloc.h"
#include "frame/worker_pool.h"
#include "grow/node_stats.h"
#include "grow/split_search.h"
#include "grow/status_ids.h"
#include "tree/store.h"

namespace gx {
namespace {

// A negative level count marks an interval target. This test decides whether a split's predictions
// are doubles (means) or 32-bit level numbers, so sender and receiver must get the same answer
// from their models.
bool interval_target(const ModelContext* model) { return model->target_level_count < 0; }

MemoryPool* instance_pool_of(const ModelContext* model) { return model->instance->pool; }

// Equals the default kind of SplitHead, so a default-built head already says that there is no
// candidate.
constexpr std::int32_t kNoCandidate = -1;

}  // namespace

// ---- the calls ----

bool GridCalls::took(std::int32_t rc) {
  if (rc == 0) return true;
  // Later failures do not replace the first, and a later success does not clear it: once set,
  // failure() stays set for the life of the object.
  if (failure_ == GX_OK) failure_ = GX_TRANSFER_FAILED;
  return false;
}

bool GridCalls::bcast(void* data, std::int32_t count, GridHandle type) {
  return took(grid_->bcast(data, count, type, grid_->root_rank, comm_));
}

bool GridCalls::send(const void* data, std::int32_t count, GridHandle type, std::int32_t to) {
  // Every message carries tag 0, so only the order of the calls pairs a send with its receive.
  // Adding or moving a send needs the same change at the matching recv.
  return took(grid_->send(data, count, type, to, 0, comm_));
}

bool GridCalls::recv(void* data, std::int32_t count, GridHandle type, std::int32_t from) {
  return took(grid_->recv(data, count, type, from, 0, comm_, nullptr));
}

bool GridCalls::reduce_to_root(double* data, std::int32_t count) {
  // On the root the in-place marker stands in the send position and data is the receive buffer, so
  // the root's own values take part in the sum and are overwritten by it. Elsewhere data is only
  // read and keeps the local values.
  const bool own = is_root();
  return took(grid_->reduce(own ? grid_->in_place : data, own ? data : nullptr, count,
                            grid_->type_double, grid_->op_sum, grid_->root_rank, comm_));
}

bool GridCalls::reduce_to_root(std::int64_t* data, std::int32_t count) {
  const bool own = is_root();
  return took(grid_->reduce(own ? grid_->in_place : data, own ? data : nullptr, count,
                            grid_->type_int64, grid_->op_sum, grid_->root_rank, comm_));
}

bool GridCalls::gatherv(const double* data, std::int32_t count, double* into,
                        const std::int32_t* counts, const std::int32_t* displacements) {
  return took(grid_->gatherv(data, count, grid_->type_double, into, counts, displacements,
                             grid_->type_double, grid_->root_rank, comm_));
}

// ---- heads and payloads ----

bool split_head_fits(const ModelContext* model, const SplitHead& head, std::int64_t slots) {
  const std::int32_t input = head.input;
  // Must come first, because input indexes the model's storage and level tables further down.
  if (input < 0 || input >= model->params.input_count) return false;
  const std::int64_t children = static_cast<std::int64_t>(head.last_child) + 1;
  // A last child of 0 would be a split with one child and is refused. The missing-value child must
  // name an existing child: with last child 2 it may be 0, 1 or 2.
  if (head.last_child < 1 || children > slots || head.missing_child > head.last_child) return false;
  const bool interval_input = model->input_storage[input] == STORAGE_DOUBLE;
  switch (head.kind) {
    // For example, with last child 3 a value count of 3 fits with the missing-value child anywhere
    // from 0 to 3, while a count of 2 fits only when the missing-value child is 3.
    case SPLIT_INTERVAL:
      // One less than the last child: the last is a missing-value child of
      // its own (with no cut point, the split of missing values from the
      // rest).
      return interval_input &&
             (head.value_count == head.last_child ||
              (head.value_count + 1 == head.last_child && head.missing_child == head.last_child));
    case SPLIT_ORDINAL:
      return !interval_input && head.value_count == head.last_child;
    // The count is capped as the sender caps it: an input with 300 level rows must arrive as 255.
    // A count of 255 therefore does not prove that the row numbers agree; candidate_fits compares
    // them in full.
    case SPLIT_NOMINAL:
      return !interval_input &&
             head.value_count == std::min<std::int64_t>(input_level_rows(model, input), 255);
    default:
      return false;
  }
}

std::int64_t split_value_bytes(const ModelContext* model, const SplitHead& head) {
  switch (head.kind) {
    // Sized by the last child and not by the value count, so a split whose last child holds only
    // missing values still carries last_child doubles, although it has one value fewer.
    case SPLIT_INTERVAL: return static_cast<std::int64_t>(head.last_child) * 8;
    case SPLIT_ORDINAL: return static_cast<std::int64_t>(head.last_child) * 4;
    case SPLIT_NOMINAL:
      // This may run on a head that has not been checked, as in receive_split, so the input is
      // tested before it is used as an index.
      if (head.input < 0 || head.input >= model->params.input_count) return 0;
      return input_level_rows(model, head.input);
    default: return 0;
  }
}

std::int64_t split_receive_value_bytes(const ModelContext* model) {
  // The floor is the largest interval split: last child 255 gives 255 * 8 = 2040 bytes, which also
  // covers an ordinal split's 1020. Only an input with more than 2040 level rows raises the
  // result.
  std::int64_t most = (kSplitReceiveEntries - 1) * 8;
  for (std::int32_t i = 0; i < model->params.input_count; ++i) {
    most = std::max(most, input_level_rows(model, i));
  }
  return most;
}

bool split_payload_fits(const ModelContext* model, const SplitHead& head,
                        const std::int32_t* child_levels, const void* values) {
  const std::int32_t children = head.last_child + 1;
  // Means of an interval target have no range to check, and child_levels is not read then, so it
  // may be null.
  if (!interval_target(model)) {
    // For a class target the cells per entry serve as the number of target levels.
    const std::int64_t levels = slot_cells_per_entry(model);
    for (std::int32_t c = 0; c < children; ++c) {
      if (child_levels[c] < 0 || child_levels[c] >= levels) return false;
    }
  }
  if (head.kind == SPLIT_NOMINAL) {
    const auto* map = static_cast<const std::uint8_t*>(values);
    // The map's length comes from the model's level rows, not from the head's byte count, which
    // stops at 255.
    const std::int64_t L = split_value_bytes(model, head);
    for (std::int64_t l = 0; l < L; ++l) {
      // With 3 children the bytes 0, 1 and 2 pass, as do the two marker values; a 3 fails the
      // whole payload.
      if (map[l] >= children && map[l] != LEVEL_MAP_MISSING_CHILD && map[l] != LEVEL_MAP_NO_CHILD) {
        return false;
      }
    }
  }
  return true;
}

SplitHead candidate_head(const SplitCandidate& candidate) {
  SplitHead head;
  head.kind = candidate.kind;
  head.last_child = candidate.last_branch;
  head.missing_child = candidate.missing_branch;
  // Clamping keeps a large count from wrapping: 256 becomes 255, where a plain cast would give 0
  // and hide the mismatch.
  head.value_count = static_cast<std::uint8_t>(std::clamp<std::int32_t>(candidate.value_count, 0, 255));
  head.input = candidate.input;
  return head;
}

bool candidate_fits(const ModelContext* model, const SplitCandidate& candidate, std::int64_t slots) {
  if (!split_head_fits(model, candidate_head(candidate), slots)) return false;
  if (candidate.kind == SPLIT_NOMINAL) {
    // The clamped head has already matched here, but 300 and 400 rows both clamp to 255, so the
    // full count is compared as well.
    return candidate.value_count == input_level_rows(model, candidate.input);
  }
  // Without this, a count of 300 with last child 255 would pass, since the head shows it as 255.
  return candidate.value_count <= 255;
}

// ---- choice records ----

bool make_choice_arrays(ModelContext* model, const SplitHead& head, SplitChoice& record) {
  // The record must come in without arrays: the pointers are overwritten, not released. Exactly
  // one of child_means and child_levels is set, and other functions here tell the target's type by
  // which one is not null. The record's input and worth are left as they are.
  MemoryPool* pool = instance_pool_of(model);
  const std::int64_t children = static_cast<std::int64_t>(head.last_child) + 1;
  const std::int64_t bytes = split_value_bytes(model, head);
  // At least one byte is requested, so an empty value list is not mistaken for a failed allocation
  // by the null test below.
  record.values = pool_array<std::uint8_t>(pool, std::max<std::int64_t>(bytes, 1), 0);
  record.child_sums = pool_array<double>(pool, children * slot_cells_per_entry(model), 0);
  if (interval_target(model)) {
    record.child_means = pool_array<double>(pool, children, 0);
  } else {
    record.child_levels = pool_array<std::int32_t>(pool, children, 0);
  }
  if (record.values == nullptr || record.child_sums == nullptr ||
      (record.child_means == nullptr && record.child_levels == nullptr)) {
    drop_choice_arrays(model, record);
    return false;
  }
  record.kind = head.kind;
  record.last_child = head.last_child;
  record.missing_child = head.missing_child;
  record.value_count = head.value_count;
  return true;
}

void drop_choice_arrays(ModelContext* model, SplitChoice& record) {
  MemoryPool* pool = instance_pool_of(model);
  for (void* block : {record.values, static_cast<void*>(record.child_sums),
                      static_cast<void*>(record.child_means), static_cast<void*>(record.child_levels)}) {
    pool_release(pool, block);
  }
  // Cleared so that a second drop cannot release the same blocks again. That does happen: when
  // make_choice_arrays fails it drops the record, and receive_candidate then drops it once more.
  record.values = nullptr;
  record.child_sums = nullptr;
  record.child_means = nullptr;
  record.child_levels = nullptr;
  record.kind = kNoCandidate;
  record.last_child = 0;
}

GxStatus copy_candidate(ModelContext* model, const SplitCandidate& candidate, SplitChoice& record) {
  // The candidate must have passed candidate_fits for this model. The sizes copied below come from
  // the head and the model, not from the candidate's own value count, so a shorter map would be
  // read past its end.
  const SplitHead head = candidate_head(candidate);
  if (!make_choice_arrays(model, head, record)) return GX_OUT_OF_MEMORY;
  const std::int64_t children = static_cast<std::int64_t>(head.last_child) + 1;
  const std::int64_t cells = slot_cells_per_entry(model);
  std::memcpy(record.child_sums, candidate.branch_sums,
              static_cast<std::size_t>(children * cells) * sizeof(double));
  if (record.child_means != nullptr) {
    std::memcpy(record.child_means, candidate.branch_means, static_cast<std::size_t>(children) * sizeof(double));
  } else {
    std::memcpy(record.child_levels, candidate.branch_levels,
                static_cast<std::size_t>(children) * sizeof(std::int32_t));
  }
  const std::int64_t bytes = split_value_bytes(model, head);
  if (bytes > 0) std::memcpy(record.values, candidate.values, static_cast<std::size_t>(bytes));
  return GX_OK;
}

// ---- the candidate transfer ----

namespace {

// The payload's calls, in order: predictions, per-child sums, values.
template <typename Move>
bool move_payload(GridCalls& calls, const ModelContext* model, const SplitHead& head, void* levels_or_means,
                  double* sums, void* values, Move move) {
  // Owner and root both run this function, one with a sending move and one with a receiving move,
  // which keeps order, counts and types paired. With last child 3, an interval split on an
  // interval target moves 4 means, then 4 times the cells per entry in sums, then 24 / 8 = 3
  // values. The first move that fails ends the sequence.
  GridComm* g = calls.table();
  const std::int32_t children = head.last_child + 1;
  const bool means = interval_target(model);
  if (!move(levels_or_means, children, means ? g->type_double : g->type_int)) return false;
  if (!move(sums, static_cast<std::int32_t>(children * slot_cells_per_entry(model)), g->type_double)) {
    return false;
  }
  const std::int64_t bytes = split_value_bytes(model, head);
  switch (head.kind) {
    case SPLIT_INTERVAL: return move(values, static_cast<std::int32_t>(bytes / 8), g->type_double);
    case SPLIT_ORDINAL: return move(values, static_cast<std::int32_t>(bytes / 4), g->type_int);
    default: return move(values, static_cast<std::int32_t>(bytes), g->type_byte);
  }
}

}  // namespace

GxStatus send_candidate(GridCalls& calls, const ModelContext* model, const SplitCandidate* candidate,
                        bool neutral) {
  GridComm* g = calls.table();
  const std::int32_t root = calls.root();
  // Even with nothing to offer, the owner sends all four fields, because the root always expects
  // them. The default head's kind of -1 makes the root answer 0, and no payload follows.
  SplitHead head = candidate != nullptr ? candidate_head(*candidate) : SplitHead{};
  if (neutral || candidate == nullptr) head = SplitHead{};
  bool ok = calls.send(&head.kind, 1, g->type_int, root) &&
            calls.send(&head.last_child, 1, g->type_byte, root) &&
            calls.send(&head.missing_child, 1, g->type_byte, root) &&
            calls.send(&head.value_count, 1, g->type_byte, root);
  // Starts at 0 so that a failed receive cannot be taken for the root's consent.
  std::int32_t ready = 0;
  ok = ok && calls.recv(&ready, 1, g->type_int, root);
  if (ok && ready == 1 && !neutral && candidate != nullptr) {
    void* predictions = interval_target(model) ? static_cast<void*>(candidate->branch_means)
                                               : static_cast<void*>(candidate->branch_levels);
    // The result can be dropped, since a failed send is already kept in calls and comes back
    // through failure() below.
    move_payload(calls, model, head, predictions, candidate->branch_sums, candidate->values,
                 [&](void* data, std::int32_t count, GridHandle type) {
                   return calls.send(data, count, type, root);
                 });
  }
  return calls.failure();
}

GxStatus receive_candidate(GridCalls& calls, ModelContext* model, std::int32_t owner,
                           std::int64_t slots, SplitChoice& record) {
  GridComm* g = calls.table();
  SplitHead head;
  // The input is not among the fields sent: the caller must have set record.input to the input
  // this child's winning split uses, and the head is checked against that.
  head.input = record.input;
  if (!(calls.recv(&head.kind, 1, g->type_int, owner) &&
        calls.recv(&head.last_child, 1, g->type_byte, owner) &&
        calls.recv(&head.missing_child, 1, g->type_byte, owner) &&
        calls.recv(&head.value_count, 1, g->type_byte, owner))) {
    drop_choice_arrays(model, record);
    return calls.failure();
  }
  GxStatus status = GX_OK;
  std::int32_t ready = 0;
  // Tested before the fit check, which would refuse kind -1 and turn a plain absence of a
  // candidate into an error.
  if (head.kind == kNoCandidate) {
    record.worth = kMissing;  // the owner has nothing for this child
  } else if (!split_head_fits(model, head, slots)) {
    status = ST_PEER_SPLIT_UNFIT;
  } else if (!make_choice_arrays(model, head, record)) {
    status = GX_OUT_OF_MEMORY;
  } else {
    ready = 1;
  }
  // The answer goes out even when the head is refused or memory is short, because the owner is
  // waiting for it; returning early would leave it blocked. A refusal is 0, and the owner then
  // sends no payload.
  if (!calls.send(&ready, 1, g->type_int, owner) || ready == 0) {
    drop_choice_arrays(model, record);
    // The local reason wins over a transfer failure. For an owner without a candidate status is
    // still GX_OK, so the result is whatever calls has kept.
    return status != GX_OK ? status : calls.failure();
  }
  void* predictions = record.child_means != nullptr ? static_cast<void*>(record.child_means)
                                                    : static_cast<void*>(record.child_levels);
  const bool arrived = move_payload(calls, model, head, predictions, record.child_sums, record.values,
                                    [&](void* data, std::int32_t count, GridHandle type) {
                                      return calls.recv(data, count, type, owner);
                                    });
  if (!arrived) {
    drop_choice_arrays(model, record);
    return calls.failure();
  }
  // The level map and class predictions can be checked only once they have arrived, so the arrays
  // already filled are given back when they do not fit.
  if (!split_payload_fits(model, head, record.child_levels, record.values)) {
    drop_choice_arrays(model, record);
    return ST_PEER_SPLIT_UNFIT;
  }
  return GX_OK;
}

// ---- the split broadcast ----

namespace {

// The key and the head of a split travel in one broadcast of four ints: the
// key, the kind, the input, and the three byte fields of the head packed
// into the fourth, so that every field reads back within its range.
constexpr std::int32_t kSplitWords = 4;

void pack_split(std::int32_t key, const SplitHead& head, std::int32_t (&words)[kSplitWords]) {
  words[0] = key;
  words[1] = head.kind;
  words[2] = head.input;
  // Each byte is widened to unsigned before shifting, so the fields cannot overlap or disturb a
  // sign. Last child 3, missing-value child 3 and value count 2 give 3 + 768 + 131072 = 131843.
  words[3] = static_cast<std::int32_t>(std::uint32_t{head.last_child} |
                                       std::uint32_t{head.missing_child} << 8 |
                                       std::uint32_t{head.value_count} << 16);
}

SplitHead unpack_split(const std::int32_t (&words)[kSplitWords]) {
  const auto bytes = static_cast<std::uint32_t>(words[3]);
  SplitHead head;
  head.kind = words[1];
  head.input = words[2];
  // Undoes the packing: 131843 gives 3 from the low byte, 3 from the next and 2 from the third.
  // The top byte is ignored.
  head.last_child = static_cast<std::uint8_t>(bytes & 0xffu);
  head.missing_child = static_cast<std::uint8_t>(bytes >> 8 & 0xffu);
  head.value_count = static_cast<std::uint8_t>(bytes >> 16 & 0xffu);
  return head;
}

}  // namespace

void send_split(GridCalls& calls, const ModelContext* model, std::int32_t key,
                const SplitChoice& record) {
  GridComm* g = calls.table();
  // For a negative key the record is not read at all, so any record will do to close a tree.
  const SplitHead head = key < 0 ? SplitHead{}
                                 : SplitHead{record.kind, record.last_child, record.missing_child,
                                             record.value_count, record.input};
  std::int32_t words[kSplitWords];
  pack_split(key, head, words);
  // The head must go first, since the receivers work out the payload's counts from it. A negative
  // key ends the exchange here, and receive_split stops at the same point. Failures are not
  // returned; the caller finds them in calls.failure().
  if (!calls.bcast(words, kSplitWords, g->type_int) || key < 0) return;
  const std::int32_t children = head.last_child + 1;
  const bool sent = record.child_means != nullptr
                        ? calls.bcast(record.child_means, children, g->type_double)
                        : calls.bcast(record.child_levels, children, g->type_int);
  if (!sent) return;
  // Unlike the candidate transfer, the per-child sums are not sent.
  const std::int64_t bytes = split_value_bytes(model, head);
  switch (head.kind) {
    case SPLIT_INTERVAL: calls.bcast(record.values, static_cast<std::int32_t>(bytes / 8), g->type_double); break;
    case SPLIT_ORDINAL: calls.bcast(record.values, static_cast<std::int32_t>(bytes / 4), g->type_int); break;
    default: calls.bcast(record.values, static_cast<std::int32_t>(bytes), g->type_byte); break;
  }
}

bool receive_split(GridCalls& calls, const ModelContext* model, ReceivedSplit& split) {
  GridComm* g = calls.table();
  std::int32_t words[kSplitWords] = {-1, -1, -1, 0};
  if (!calls.bcast(words, kSplitWords, g->type_int)) return false;
  split.key = words[0];
  // The head and buffers are left untouched for a negative key, so the caller must look at the key
  // before using them.
  if (split.key < 0) return true;
  split.head = unpack_split(words);
  const SplitHead& head = split.head;
  // Whatever the head says, the counts below fit the buffers: a last child
  // is a byte, and no input has more level rows than the value buffer.
  const std::int32_t children = head.last_child + 1;
  // A broadcast needs every process to take part, so the payload is taken even for a head that
  // does not suit the model. A true result says only that the calls went through; fit is a
  // separate question for split_head_fits and split_payload_fits.
  const bool got = interval_target(model) ? calls.bcast(split.means.data(), children, g->type_double)
                                          : calls.bcast(split.levels.data(), children, g->type_int);
  if (!got) return false;
  // Changes nothing when the buffer has split_receive_value_bytes bytes; the count then equals the
  // root's, as the broadcast requires.
  const std::int64_t bytes = std::min<std::int64_t>(split_value_bytes(model, head),
                                                    static_cast<std::int64_t>(split.values.size()));
  switch (head.kind) {
    case SPLIT_INTERVAL: return calls.bcast(split.values.data(), static_cast<std::int32_t>(bytes / 8), g->type_double);
    case SPLIT_ORDINAL: return calls.bcast(split.values.data(), static_cast<std::int32_t>(bytes / 4), g->type_int);
    default: return calls.bcast(split.values.data(), static_cast<std::int32_t>(bytes), g->type_byte);
  }
}

}  // namespace gx
