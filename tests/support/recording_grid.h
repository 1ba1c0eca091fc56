// A recording, scripted message-passing table for tests of grid exchanges.
//
// It plays one rank of a grid: every call is recorded (operation, datatype,
// count, root, communicator, operator, the bytes this rank sent), and what
// the rank receives comes from a script the test gives, in call order:
//   bcast    on a rank other than the root: the next scripted payload;
//   recv     the next scripted payload;
//   allreduce / reduce: the next scripted payload when it is scripted for
//            that operation, else what this rank sent (one process alone);
//   gatherv  at the root: the next scripted payload when there is one, for
//            the other ranks' slices (this rank's own slice is copied).
// When the next scripted payload is not for the call, a `respond` function
// the test sets may answer it (for payloads that depend on what the run
// did so far). A receive without a scripted payload or an answer, a
// payload of another size, or the call a test names in `fail_call` returns
// nonzero (a transport failure). A gatherv at the root also records its
// receive counts and displacements. `on_call` (when set) sees every call as
// it is recorded, on the thread that makes it, before it is answered: a
// test may abort the caller's tasks there, or script the call's answer
// with `script_first`.
// Payloads are raw bytes; `script` takes typed values.
//
// The table's functions take no user data, so one RecordingGrid is current
// at a time (the last one made); it is meant for one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/grid.h"

namespace grid_test {

enum class GridOp { bcast, send, recv, reduce, allreduce, gatherv };

inline const char* op_name(GridOp op) {
  switch (op) {
    case GridOp::bcast: return "bcast";
    case GridOp::send: return "send";
    case GridOp::recv: return "recv";
    case GridOp::reduce: return "reduce";
    case GridOp::allreduce: return "allreduce";
    case GridOp::gatherv: return "gatherv";
  }
  return "?";
}

struct GridCall {
  GridOp op;
  std::string type;  // "byte", "int", "int64", "char", "double" or "?"
  std::int32_t count;
  std::int32_t root;  // -1 for the calls without one
  GridHandle comm;
  std::string reduce_op;            // "sum", "min", "max" or ""
  std::vector<std::uint8_t> sent;   // what this rank contributed
  std::vector<std::int32_t> counts;         // gatherv at the root: per rank
  std::vector<std::int32_t> displacements;  // gatherv at the root: per rank
};

class RecordingGrid {
 public:
  // Plays `rank` of a grid whose root is `root_rank` (ranks 0 .. root).
  RecordingGrid(std::int32_t rank, std::int32_t root_rank) : rank_(rank) {
    current() = this;
    table_.root_rank = root_rank;
    table_.type_byte = &markers_[0];
    table_.type_int = &markers_[1];
    table_.type_int64 = &markers_[2];
    table_.type_char = &markers_[3];
    table_.type_double = &markers_[4];
    table_.comm_world = &markers_[5];
    table_.op_sum = &markers_[6];
    table_.op_min = &markers_[7];
    table_.op_max = &markers_[8];
    table_.in_place = &markers_[9];
    table_.bcast = &RecordingGrid::bcast;
    table_.send = &RecordingGrid::send;
    table_.recv = &RecordingGrid::recv;
    table_.reduce = &RecordingGrid::reduce;
    table_.allreduce = &RecordingGrid::allreduce;
    table_.gatherv = &RecordingGrid::gatherv;
  }
  ~RecordingGrid() {
    if (current() == this) current() = nullptr;
  }
  RecordingGrid(const RecordingGrid&) = delete;
  RecordingGrid& operator=(const RecordingGrid&) = delete;

  GridComm* table() { return &table_; }
  // A communicator other than comm_world (an instance's, say).
  GridHandle other_comm() { return &markers_[10]; }
  std::int32_t rank() const { return rank_; }

  // ---- the script ----

  // The next payload of a receiving call of operation `op`.
  void script_bytes(GridOp op, std::vector<std::uint8_t> bytes) {
    script_.push_back({op, std::move(bytes)});
  }
  template <typename T>
  void script(GridOp op, std::initializer_list<T> values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.begin(), bytes.size());
    script_bytes(op, std::move(bytes));
  }
  template <typename T>
  void script(GridOp op, const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    script_bytes(op, std::move(bytes));
  }
  // A payload answered before every scripted one (the answer of the call
  // being made, from `on_call`).
  void script_first(GridOp op, std::vector<std::uint8_t> bytes) {
    script_.push_front({op, std::move(bytes)});
  }
  bool script_used_up() const { return script_.empty(); }
  std::size_t script_left() const { return script_.size(); }

  // The call with this index (0-based over all calls) reports a failure.
  std::int32_t fail_call = -1;

  // Answers a receiving call (the last one recorded) that has no scripted
  // payload: fills `bytes` bytes (for a gatherv at the root, the other
  // ranks' slices in rank order) and returns true, or returns false.
  std::function<bool(const GridCall& call, std::uint8_t* buffer, std::size_t bytes)> respond;

  // Sees each call with its index as it is recorded.
  std::function<void(std::size_t index, const GridCall& call)> on_call;

  const std::vector<GridCall>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  // The payload of a call, as values of T.
  template <typename T>
  static std::vector<T> values(const GridCall& call) {
    std::vector<T> v(call.sent.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), call.sent.data(), v.size() * sizeof(T));
    return v;
  }

  std::size_t type_size(GridHandle type) const {
    if (type == table_.type_byte || type == table_.type_char) return 1;
    if (type == table_.type_int) return 4;
    if (type == table_.type_int64 || type == table_.type_double) return 8;
    return 0;
  }

 private:
  struct Payload {
    GridOp op;
    std::vector<std::uint8_t> bytes;
  };

  static RecordingGrid*& current() {
    static RecordingGrid* grid = nullptr;
    return grid;
  }

  std::string type_name(GridHandle type) const {
    if (type == table_.type_byte) return "byte";
    if (type == table_.type_int) return "int";
    if (type == table_.type_int64) return "int64";
    if (type == table_.type_char) return "char";
    if (type == table_.type_double) return "double";
    return "?";
  }
  std::string op_text(GridHandle op) const {
    if (op == table_.op_sum) return "sum";
    if (op == table_.op_min) return "min";
    if (op == table_.op_max) return "max";
    return "?";
  }

  // Records the call; false when it is the call to fail.
  bool record(GridOp op, GridHandle type, std::int32_t count, std::int32_t root, GridHandle comm,
              GridHandle reduce_op, const void* sent) {
    GridCall c{op, type_name(type), count, root, comm, reduce_op != nullptr ? op_text(reduce_op) : "", {}};
    const std::size_t bytes = type_size(type) * static_cast<std::size_t>(count < 0 ? 0 : count);
    if (sent != nullptr && bytes > 0) {
      const auto* p = static_cast<const std::uint8_t*>(sent);
      c.sent.assign(p, p + bytes);
    }
    calls_.push_back(std::move(c));
    const std::size_t index = calls_.size() - 1;
    if (on_call) on_call(index, calls_.back());
    return static_cast<std::int32_t>(index) != fail_call;
  }

  // Copies the next payload of `op` into buffer; false when there is none
  // of that size.
  bool take(GridOp op, void* buffer, std::size_t bytes, bool optional) {
    if (script_.empty() || script_.front().op != op) {
      if (!optional && respond && respond(calls_.back(), static_cast<std::uint8_t*>(buffer), bytes)) {
        return true;
      }
      if (!optional) ADD_FAILURE() << "no scripted payload for " << op_name(op) << " (call " << calls_.size() - 1 << ")";
      return false;
    }
    if (script_.front().bytes.size() != bytes) {
      ADD_FAILURE() << "scripted payload of " << script_.front().bytes.size() << " bytes for a "
                    << op_name(op) << " of " << bytes << " bytes";
      return false;
    }
    if (bytes > 0) std::memcpy(buffer, script_.front().bytes.data(), bytes);
    script_.pop_front();
    return true;
  }

  static std::int32_t bcast(void* buffer, std::int32_t count, GridHandle type, std::int32_t root,
                            GridHandle comm) {
    RecordingGrid& g = *current();
    const bool sending = root == g.rank_;
    if (!g.record(GridOp::bcast, type, count, root, comm, nullptr, sending ? buffer : nullptr)) return 1;
    if (sending) return 0;
    return g.take(GridOp::bcast, buffer, g.type_size(type) * static_cast<std::size_t>(count), false) ? 0 : 1;
  }
  static std::int32_t send(const void* buffer, std::int32_t count, GridHandle type,
                           std::int32_t dest, std::int32_t, GridHandle comm) {
    return current()->record(GridOp::send, type, count, dest, comm, nullptr, buffer) ? 0 : 1;
  }
  static std::int32_t recv(void* buffer, std::int32_t count, GridHandle type, std::int32_t source,
                           std::int32_t, GridHandle comm, void*) {
    RecordingGrid& g = *current();
    if (!g.record(GridOp::recv, type, count, source, comm, nullptr, nullptr)) return 1;
    return g.take(GridOp::recv, buffer, g.type_size(type) * static_cast<std::size_t>(count), false) ? 0 : 1;
  }
  // Own contribution, or the scripted result.
  static std::int32_t combine(GridOp op, const void* send_buffer, void* recv_buffer,
                              std::int32_t count, GridHandle type, GridHandle reduce_op,
                              std::int32_t root, GridHandle comm) {
    RecordingGrid& g = *current();
    const bool in_place = send_buffer == g.table_.in_place;
    const void* mine = in_place ? recv_buffer : send_buffer;
    if (!g.record(op, type, count, root, comm, reduce_op, mine)) return 1;
    if (op == GridOp::reduce && root != g.rank_) return 0;
    const std::size_t bytes = g.type_size(type) * static_cast<std::size_t>(count);
    std::vector<std::uint8_t> own(g.calls_.back().sent);
    if (!g.take(op, recv_buffer, bytes, true) && !in_place && bytes > 0) {
      std::memcpy(recv_buffer, own.data(), bytes);
    }
    return 0;
  }
  static std::int32_t reduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                             GridHandle type, GridHandle op, std::int32_t root, GridHandle comm) {
    return combine(GridOp::reduce, send_buffer, recv_buffer, count, type, op, root, comm);
  }
  static std::int32_t allreduce(const void* send_buffer, void* recv_buffer, std::int32_t count,
                                GridHandle type, GridHandle op, GridHandle comm) {
    return combine(GridOp::allreduce, send_buffer, recv_buffer, count, type, op, -1, comm);
  }
  static std::int32_t gatherv(const void* send_buffer, std::int32_t send_count,
                              GridHandle send_type, void* recv_buffer, const std::int32_t* counts,
                              const std::int32_t* displacements, GridHandle recv_type,
                              std::int32_t root, GridHandle comm) {
    RecordingGrid& g = *current();
    if (!g.record(GridOp::gatherv, send_type, send_count, root, comm, nullptr, send_buffer)) return 1;
    if (root != g.rank_) return 0;
    const auto ranks = static_cast<std::size_t>(g.table_.root_rank) + 1;
    g.calls_.back().counts.assign(counts, counts + ranks);
    g.calls_.back().displacements.assign(displacements, displacements + ranks);
    const std::size_t size = g.type_size(recv_type);
    std::size_t total = 0;
    for (std::int32_t r = 0; r <= g.table_.root_rank; ++r) {
      if (r != g.rank_) total += static_cast<std::size_t>(counts[r]) * size;
    }
    // The other ranks' slices, in rank order, from one payload.
    std::vector<std::uint8_t> others(total);
    if (total > 0 && !g.take(GridOp::gatherv, others.data(), total, false)) return 1;
    auto* out = static_cast<std::uint8_t*>(recv_buffer);
    std::size_t at = 0;
    for (std::int32_t r = 0; r <= g.table_.root_rank; ++r) {
      const std::size_t bytes = static_cast<std::size_t>(counts[r]) * size;
      std::uint8_t* slot = out + static_cast<std::size_t>(displacements[r]) * size;
      if (r == g.rank_) {
        if (send_buffer != g.table_.in_place && bytes > 0) std::memcpy(slot, send_buffer, bytes);
      } else if (bytes > 0) {
        std::memcpy(slot, others.data() + at, bytes);
        at += bytes;
      }
    }
    return 0;
  }

  std::int32_t rank_;
  GridComm table_{};
  int markers_[11] = {};
  std::deque<Payload> script_;
  std::vector<GridCall> calls_;
};

}  // namespace grid_test
