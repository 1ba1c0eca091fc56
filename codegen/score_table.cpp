#include "codegen/score_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "codegen/default_format.h"
#include "codegen/score_row.h"
#include "data/dictionary.h"
#include "data/model.h"
#include "data/output_names.h"
#include "frame/grid_ref.h"
#include "frame/phase_log.h"
#include "frame/springsem.h"
#include "frame/util/kernel_calls.h"
#include "frame/util/kernel_ref.h"
#include "frame/util/pool_alloc.h"
#include "frame/util/text_buffer.h"
#include "frame/worker_pool.h"
#include "platform/naming.h"
#include "tree/store.h"
#include "tree/walk.h"

namespace gx {
namespace {

constexpr std::u16string_view kNameServer = u"vqfelip";
constexpr std::u16string_view kNodeName = u"_Node_";
constexpr std::u16string_view kLeafName = u"_Leaf_";
constexpr std::int32_t kNameUnits = 32;
constexpr std::int32_t kLabelUnits = 256;
constexpr std::int32_t kPredictedKind = static_cast<std::int32_t>(OutputNameKind::PredictedProbability);
constexpr std::int32_t kValidationKind = static_cast<std::int32_t>(OutputNameKind::Value);
constexpr std::int32_t kEndOfRows = -1;
constexpr std::int64_t kCellAlign = 8;
// Batches in the ring of the worker whose turn comes first.
constexpr std::int64_t kRingBatches = 2;
// Bytes of output rows that the workers score ahead of their turns, all
// together.
constexpr std::int64_t kAheadBytes = std::int64_t{64} << 20;
// More units than this in one level text is a fault of the grid root.
constexpr std::int64_t kMaxLevelUnits = 1 << 16;

// The message owner of every catalogue text: the instance's locale context.
void* message_owner(const EngineInstance* instance) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(instance->locale_context));
}

GxStatus wait_event(Event* event) {
  return wait_for_handles(kernel()->current_task(), 1, &event, nullptr, 1, -1);
}

std::int64_t cell_span(std::uint64_t width) {
  return static_cast<std::int64_t>((width + kCellAlign - 1) / kCellAlign * kCellAlign);
}

// ---- the grid ----

struct GridSide {
  GridComm* comm = nullptr;
  GridHandle handle = nullptr;
  bool on = false;
  bool root = true;  // the grid root, or a process without a grid
};

GridSide grid_side(const EngineInstance* instance) {
  GridSide g;
  g.on = instance->params.grid_rank >= 0;
  if (!g.on) return g;
  g.comm = grid_comm();
  g.handle = instance->communicator;
  g.root = g.comm != nullptr && instance->params.grid_rank == g.comm->root_rank;
  return g;
}

// Every process takes the same branch: the minimum of the sign-extended
// statuses of all processes.
GxStatus agree(const GridSide& g, GxStatus status) {
  if (!g.on) return status;
  auto value = static_cast<std::int32_t>(status);
  if (g.comm->allreduce(g.comm->in_place, &value, 1, g.comm->type_int, g.comm->op_min,
                        g.handle) != 0) {
    return status != GX_OK ? status : GX_TRANSFER_FAILED;
  }
  return static_cast<GxStatus>(value);
}

GxStatus broadcast(const GridSide& g, void* data, std::int64_t count, GridHandle type) {
  if (count > std::numeric_limits<std::int32_t>::max()) return GX_TRANSFER_FAILED;
  return g.comm->bcast(data, static_cast<std::int32_t>(count), type, g.comm->root_rank,
                       g.handle) == 0
             ? GX_OK
             : GX_TRANSFER_FAILED;
}

// ---- the shape of the output rows ----

struct OutputShape {
  std::int32_t carried = 0;
  std::int32_t numbered = 0;
  std::int32_t predictions = 0;  // n
  bool validation = false;
  std::int32_t values() const { return 1 + carried + numbered; }
  std::int32_t columns() const { return values() + 2 + predictions * (validation ? 2 : 1); }
};

OutputShape output_shape(const EngineInstance* instance, const ModelContext* model) {
  OutputShape shape;
  shape.carried = model->other_variables != nullptr ? model->other_variable_count : 0;
  for (std::int32_t k = 0; model->numbered_absent != nullptr &&
                           instance->numbered_variables != nullptr &&
                           k < instance->numbered_variable_count;
       ++k) {
    if (model->numbered_absent[k] != 0) ++shape.numbered;
  }
  shape.predictions = model->target_level_count >= 0 ? model->target_level_count : 1;
  shape.validation = model->validation_blocks != nullptr;
  return shape;
}

// The numbered variables the output copies, in order.
template <typename Fn>
void for_each_numbered(const EngineInstance* instance, const ModelContext* model, Fn fn) {
  for (std::int32_t k = 0; model->numbered_absent != nullptr &&
                           instance->numbered_variables != nullptr &&
                           k < instance->numbered_variable_count;
       ++k) {
    if (model->numbered_absent[k] != 0) fn(instance->numbered_variables[k]);
  }
}

TreeNode* chosen_root(const ModelContext* model) {
  const std::int32_t t = model->chosen_tree;
  if (model->trees == nullptr || t < 0 || t >= model->tree_count || model->trees[t] == nullptr) {
    return nullptr;
  }
  return model->trees[t]->root;
}

// ---- the end of the output and the hand-over (workers) ----

GxStatus load_status(ModelContext* model) {
  return std::atomic_ref<GxStatus>(model->write_status).load();
}
void store_status(ModelContext* model, GxStatus status) {
  std::atomic_ref<GxStatus>(model->write_status).store(status);
}

// Posts the empty batch once per call, unless a write has failed: the
// calling thread's loop then ends.
void end_output(ModelContext* model) {
  if (std::atomic_ref<std::uint32_t>(model->output_ended).exchange(1) != 0) return;
  if (load_status(model) != GX_OK) return;
  Event* free_event = model->buffer_free;
  wait_event(free_event);  // a failed wait still posts the end: nothing else would
  const GxStatus written = free_event->read(free_event);
  free_event->reset(free_event);
  if (written != GX_OK) {
    store_status(model, written);  // the calling thread has left its loop
    return;
  }
  model->ready_count = 0;
  model->rows_ready->post(model->rows_ready, 0);
}

// Where each worker's rows wait in the fill buffer: a ring of its own.
// Worker 0's turn comes first and its ring holds two batches, so that it
// goes on scoring while a batch is written. Every other worker's ring
// holds its share of the rows, so that it can score all of them ahead of
// its turn, within kAheadBytes for all workers together, and never less
// than two batches.
struct RingPlan {
  std::int64_t first = 0;  // rows of worker 0's ring
  std::int64_t other = 0;  // rows of every other worker's ring

  std::int64_t rows(std::int32_t worker) const { return worker == 0 ? first : other; }
  std::int64_t start(std::int32_t worker) const {
    return worker == 0 ? 0 : first + other * (worker - 1);
  }
};

RingPlan ring_plan(const EngineInstance* instance, const ModelContext* model) {
  const std::int64_t batch = std::max(model->rows_per_batch, 1);
  const std::int64_t least = kRingBatches * batch;
  const std::int64_t workers = std::max(instance->worker_count, 1);
  const std::int64_t width = std::max(model->output_row_width, 1);
  RingPlan plan{least, least};
  DataSource* source = instance->data_source;
  if (workers == 1 || source == nullptr || source->row_count == nullptr) return plan;
  const std::int64_t rows = source->row_count(source);
  const std::int64_t share = rows > 0 ? rows / workers + 1 : 0;
  const std::int64_t ahead = std::min(share, kAheadBytes / ((workers - 1) * width));
  plan.other = std::max(least, (ahead + batch - 1) / batch * batch);
  return plan;
}

// One worker's part of the task. Its rows go into its ring, a part of the
// fill buffer: before its turn as many as the ring holds, in its turn the
// rest, batch by batch. In its turn it hands the ring's rows over in
// batches; a failure met while scoring ahead is kept until then, so that
// the rows before it are written after the earlier workers' rows and the
// later workers' rows are never written, as if the rows had been scored
// in turns alone.
class ScoreWorker {
 public:
  ScoreWorker(WorkerRecord* worker, ModelContext* model)
      : worker_(worker), model_(model), instance_(model->instance) {}
  ~ScoreWorker() {
    // A task abandoned by an abort (the kernel unwinds it) still ends the
    // output (once for all workers), so that the calling thread stops
    // waiting for rows; later aborts are ignored while it does.
    if (!completed_) {
      if (worker_->jump_buffer != nullptr) worker_->jump_buffer->armed = 0;
      end_output(model_);
    }
    pool_release(worker_->work_pool, block_);
  }
  ScoreWorker(const ScoreWorker&) = delete;
  ScoreWorker& operator=(const ScoreWorker&) = delete;

  // The column map, what the rows are scored with and the worker's ring.
  GxStatus set_up() {
    const OutputShape shape = output_shape(instance_, model_);
    const std::int32_t inputs = model_->params.input_count;
    const std::int32_t values = shape.values();
    // Inputs' and values' columns, the carried and numbered keys, the value types.
    const std::int64_t entries = static_cast<std::int64_t>(inputs) + 3LL * values;
    block_ = pool_array<std::int32_t>(worker_->work_pool, entries, 0);
    if (block_ == nullptr) return GX_OUT_OF_MEMORY;
    std::int32_t* at = block_;
    auto take = [&at](std::int32_t n) {
      std::span<std::int32_t> s(at, static_cast<std::size_t>(n));
      at += n;
      return s;
    };
    map_inputs_ = take(inputs);
    map_values_ = take(values);
    std::span<std::int32_t> keys = take(values);
    auto* types = reinterpret_cast<std::uint32_t*>(at);
    keys[0] = model_->params.target_index;
    for (std::int32_t j = 0; j < shape.carried; ++j) keys[1 + j] = model_->other_variables[j]->index;
    std::int32_t next = 1 + shape.carried;
    for_each_numbered(instance_, model_, [&](const VariableNode* v) { keys[next++] = v->index; });
    for (std::int32_t k = 0; k < values; ++k) types[k] = model_->output_columns[k]->data_type;
    keys_.inputs = {model_->params.input_ids, static_cast<std::size_t>(inputs)};
    keys_.target = keys[0];
    keys_.carried = keys.subspan(1, static_cast<std::size_t>(shape.carried));
    keys_.numbered = keys.subspan(1 + static_cast<std::size_t>(shape.carried));
    keys_.input_storage = {model_->input_storage, static_cast<std::size_t>(inputs)};
    keys_.value_types = {types, static_cast<std::size_t>(values)};
    layout_ = score_row_layout(
        *model_, chosen_root(model_),
        {model_->output_columns, static_cast<std::size_t>(model_->output_column_count)}, values,
        shape.validation ? 1 : 0, static_cast<std::uint8_t>(instance_option_bit(instance_, 0)));
    width_ = model_->output_row_width;
    batch_ = model_->rows_per_batch;
    const RingPlan plan = ring_plan(instance_, model_);
    capacity_ = plan.rows(worker_->index);
    ring_ = model_->fill_buffer + plan.start(worker_->index) * width_;
    return GX_OK;
  }

  // Before the worker's turn: as many of its rows as the ring holds.
  void score_ahead() { score_until(capacity_); }

  // The worker's turn: the rows scored ahead in one batch (the writer
  // takes large blocks best), then the rest, batch by batch.
  GxStatus score_rows() {
    if (!hand_over_scored(std::numeric_limits<std::int32_t>::max())) return status_;
    while (!ended_ && pending_ == GX_OK) {
      if (capacity_ - end_ < batch_) {
        // The ring starts again at its first row. Only the batch handed
        // over last may still be written (each hand-over waits for the
        // write before); the ring's first batch must wait for it only
        // when it overlaps.
        if (last_start_ < batch_ && !settle()) return status_;
        begin_ = end_ = 0;
      }
      score_until(end_ + batch_);
      if (!hand_over_scored(batch_)) return status_;
    }
    fail(pending_);
    return status_;
  }

  GxStatus status() const { return status_; }
  // The task ran to its end: nothing is left to the destructor but the map.
  void complete() { completed_ = true; }
  void fail(GxStatus s) {
    if (status_ == GX_OK) status_ = s;
  }

 private:
  // Scores the next rows into the ring up to row `limit` of the ring; the
  // end of the rows, or a failure (kept until the worker's turn), stops it.
  void score_until(std::int64_t limit) {
    DataSource* source = instance_->data_source;
    if (source == nullptr) ended_ = true;
    while (!ended_ && pending_ == GX_OK && end_ < limit) {
      std::int32_t count = 0;
      std::int32_t delivered = 0;
      const void* row =
          source->next_block(source, 0, received_++, worker_->index, &count, &delivered, 0);
      if (row == nullptr || delivered == kEndOfRows) {
        // No row and a real failure is that failure, not the end of the rows.
        if (row == nullptr && delivered != 0 && delivered != kEndOfRows) {
          pending_ = static_cast<GxStatus>(delivered);
        }
        ended_ = true;
        break;
      }
      const std::span<const DataCell> cells(static_cast<const DataCell*>(row),
                                            static_cast<std::size_t>(std::max(count, 0)));
      if (!score(cells)) break;
      if (delivered != 0) pending_ = static_cast<GxStatus>(delivered);  // the row counts all the same
    }
  }

  bool score(std::span<const DataCell> cells) {
    if (map_.last < 0) {
      std::int32_t last = -1;
      if (const GxStatus s = map_score_columns(keys_, cells, map_inputs_, map_values_, &last);
          s != GX_OK) {
        pending_ = s;
        return false;
      }
      map_ = {map_inputs_, map_values_, last};
    }
    if (const GxStatus s = score_one_row(layout_, map_, cells, ring_ + end_ * width_); s != GX_OK) {
      pending_ = s;
      return false;
    }
    ++end_;
    return true;
  }

  // The ring's rows not yet handed over, at most `most` rows a batch.
  bool hand_over_scored(std::int64_t most) {
    while (begin_ < end_) {
      const std::int64_t rows = std::min(most, end_ - begin_);
      if (!hand_over(rows)) return false;
      begin_ += rows;
    }
    return true;
  }

  // A batch of the ring to the calling thread, once the batch before is
  // written; a failed write stops the worker instead.
  bool hand_over(std::int64_t rows) {
    Event* free_event = model_->buffer_free;
    if (const GxStatus waited = wait_event(free_event); waited != GX_OK) {
      fail(waited);
      return false;
    }
    const GxStatus written = free_event->read(free_event);
    free_event->reset(free_event);
    store_status(model_, written);
    if (written != GX_OK) {
      fail(written);
      return false;
    }
    model_->ready_count = static_cast<std::int32_t>(rows);
    model_->write_buffer = ring_ + begin_ * width_;
    last_start_ = begin_;
    model_->rows_ready->post(model_->rows_ready, 0);
    return true;
  }

  // Waits until the batch handed over last is written (the event stays
  // set for the next hand-over); false when that write failed.
  bool settle() {
    Event* free_event = model_->buffer_free;
    if (const GxStatus waited = wait_event(free_event); waited != GX_OK) {
      fail(waited);
      return false;
    }
    const GxStatus written = free_event->read(free_event);
    if (written != GX_OK) {
      fail(written);
      return false;
    }
    return true;
  }

  WorkerRecord* worker_;
  ModelContext* model_;
  EngineInstance* instance_;
  std::int32_t* block_ = nullptr;
  std::span<std::int32_t> map_inputs_;
  std::span<std::int32_t> map_values_;
  ScoreColumnKeys keys_;
  ScoreRowLayout layout_;
  ScoreRowMap map_;
  std::uint8_t* ring_ = nullptr;
  std::int64_t width_ = 0;
  std::int64_t batch_ = 0;
  std::int64_t capacity_ = 0;  // rows of the ring
  std::int64_t begin_ = 0;     // the first ring row not handed over
  std::int64_t end_ = 0;       // the ring row after the last scored
  std::int64_t received_ = 0;  // rows asked of the data source
  std::int64_t last_start_ = 0;  // the ring row where the batch handed over last starts
  bool ended_ = false;         // the data source has no more rows
  GxStatus pending_ = GX_OK;   // what stopped the scoring, told in the worker's turn
  GxStatus status_ = GX_OK;
  bool completed_ = false;
};

// ---- broadcast of the count arrays ----

struct BroadcastWalk {
  EngineInstance* instance;
  ModelContext* model;
  GridSide grid;
  GxStatus status;
};

std::int32_t broadcast_one(TreeNode* node, void* data) {
  auto* walk = static_cast<BroadcastWalk*>(data);
  const std::int64_t k = node->is_leaf != 0 ? 1 : node->child_count;
  const std::int64_t count = k * walk->model->cells_per_entry;
  GxStatus s = walk->status;
  if (s == GX_OK && node->train_sums == nullptr && count > 0) {
    // A node without an array takes its row of its parent's array (a leaf
    // under a split, as growth lays them out) or an array of its own from
    // the instance pool; the model's release frees what a node owns.
    const TreeNode* parent = node->parent;
    if (k == 1 && parent != nullptr && parent->train_sums != nullptr &&
        node->child_index < parent->child_count && parent->children[node->child_index] == node) {
      node->train_sums = parent->train_sums + walk->model->cells_per_entry * node->child_index;
    } else {
      node->train_sums = pool_array<double>(walk->instance->pool, count, ALLOC_ZERO);
      if (node->train_sums == nullptr) s = GX_OUT_OF_MEMORY;
    }
  }
  s = agree(walk->grid, s);
  if (s == GX_OK && count > 0) s = broadcast(walk->grid, node->train_sums, count, walk->grid.comm->type_double);
  walk->status = s;
  return s != GX_OK ? 1 : 0;
}

std::int32_t broadcast_split(TreeNode* node, std::int32_t, void* data) {
  return broadcast_one(node, data);
}

// ---- the calling thread ----

// Everything one call makes, released on every path.
class ScoreCall {
 public:
  ScoreCall(EngineInstance* instance, ModelContext* model)
      : instance_(instance), model_(model), grid_(grid_side(instance)),
        shape_(output_shape(instance, model)) {}
  ~ScoreCall() { release(); }
  ScoreCall(const ScoreCall&) = delete;
  ScoreCall& operator=(const ScoreCall&) = delete;

  // The name server and the phase entry; 0, or the phase's status.
  GxStatus start();
  GxStatus run();

 private:
  MemoryPool* pool() const { return instance_->pool; }

  GxStatus number_trees();
  GxStatus check_target();
  GxStatus make_name_buffers();
  GxStatus share_level_texts();
  GxStatus open_naming_job();
  void run_naming_job();
  GxStatus begin_columns();
  GxStatus add_value_columns();
  GxStatus add_number_column(const char16_t* name, std::int64_t name_length,
                             const char16_t* label, std::int64_t label_length);
  GxStatus add_marker_column(std::u16string_view name, GxStatus label_id);
  GxStatus add_column(VariableNode& column);
  GxStatus add_prediction_columns(std::int32_t kind);
  GxStatus open_output();
  GxStatus make_buffers();
  GxStatus make_events();
  GxStatus write_batches();
  void stop_workers_with(GxStatus status);
  GxStatus close_output();
  void release();

  EngineInstance* instance_;
  ModelContext* model_;
  GridSide grid_;
  OutputShape shape_;
  std::int32_t level_width_ = 1;  // w
  NameService* service_ = nullptr;
  NamingJob* job_ = nullptr;
  char16_t* level_texts_ = nullptr;
  const NamingText** base_names_ = nullptr;
  const NamingText** level_parts_ = nullptr;
  char16_t* names_ = nullptr;
  char16_t* labels_ = nullptr;
  std::int32_t position_ = 0;
  std::int64_t offset_ = 0;
  OutputTableRequest request_{};
  bool output_open_ = false;
  bool workers_posted_ = false;
};

// Numbers every tree breadth-first; on a grid, sends each tree's counts
// from the root.
GxStatus ScoreCall::number_trees() {
  GxStatus s = GX_OK;
  for (std::int32_t t = 0; t < model_->tree_count; ++t) {
    TreeNode* root = model_->trees != nullptr && model_->trees[t] != nullptr
                         ? model_->trees[t]->root
                         : nullptr;
    if (s == GX_OK) s = root != nullptr ? number_tree_nodes(root) : ST_NO_TREES;
    if (grid_.on) s = broadcast_node_values(instance_, model_, root, s);
    if (s != GX_OK) break;
  }
  if (s == GX_OK && (model_->chosen_tree < 0 || model_->chosen_tree >= model_->tree_count)) {
    s = ST_TREE_INDEX_RANGE;
  }
  if (s == GX_OK && chosen_root(model_) == nullptr) s = ST_NO_TREES;
  return s;
}

GxStatus ScoreCall::check_target() {
  if (model_->target_level_count < 0 || !grid_.root) return GX_OK;
  const VariableNode* target = model_->target_node;
  if (target == nullptr || target->level_record == nullptr) return ST_TARGET_NO_LEVEL_TEXTS;
  const auto* record = static_cast<const LevelRecord*>(target->level_record);
  const std::int32_t expected =
      model_->target_level_count + (model_->first_level_kept == 0 ? 1 : 0);
  return record->level_count == expected ? GX_OK : ST_TARGET_LEVELS_DIFFER;
}

GxStatus ScoreCall::make_name_buffers() {
  const std::int64_t n = shape_.predictions;
  if (model_->target_level_count >= 0) {
    level_width_ = std::max(model_->target_node->formatted_width, 1);
    level_texts_ = pool_array<char16_t>(pool(), n * level_width_, ALLOC_ZERO);
    if (level_texts_ == nullptr) return GX_OUT_OF_MEMORY;
  }
  base_names_ = pool_array<const NamingText*>(pool(), n, ALLOC_ZERO);
  level_parts_ = pool_array<const NamingText*>(pool(), n, ALLOC_ZERO);
  names_ = pool_array<char16_t>(pool(), n * kNameUnits, ALLOC_ZERO);
  labels_ = pool_array<char16_t>(pool(), n * kLabelUnits, ALLOC_ZERO);
  const bool made = base_names_ != nullptr && level_parts_ != nullptr && names_ != nullptr &&
                    labels_ != nullptr;
  return made ? GX_OK : GX_OUT_OF_MEMORY;
}

// The target's level texts, w units each; on a grid the root's go to every
// process.
GxStatus ScoreCall::share_level_texts() {
  if (model_->target_level_count < 0) return GX_OK;
  const std::int32_t n = shape_.predictions;
  const std::int32_t first = model_->first_level_kept == 0 ? 1 : 0;
  if (grid_.root) {
    for (std::int32_t k = 0; k < n; ++k) {
      std::int64_t position = 0;
      append_level_text(model_->target_node, k + first, instance_->locale,
                        level_texts_ + static_cast<std::int64_t>(k) * level_width_, &position,
                        level_width_, nullptr);
    }
  }
  if (!grid_.on) return GX_OK;
  std::int32_t units = n * level_width_;
  if (broadcast(grid_, &units, 1, grid_.comm->type_int) != GX_OK) return GX_TRANSFER_FAILED;
  if (!grid_.root && units != n * level_width_) {
    // The root's texts are w units each: take its width.
    if (units <= 0 || units % n != 0 || units / n > kMaxLevelUnits) return GX_TRANSFER_FAILED;
    char16_t* texts = pool_array<char16_t>(pool(), units, ALLOC_ZERO);
    if (texts == nullptr) return GX_OUT_OF_MEMORY;
    pool_release(pool(), level_texts_);
    level_texts_ = texts;
    level_width_ = units / n;
  }
  return broadcast(grid_, level_texts_, 2LL * units, grid_.comm->type_byte);
}

GxStatus ScoreCall::open_naming_job() {
  if (service_->open_naming == nullptr) return ST_NO_NAMING_JOB;
  NamingRequest request{};
  request.text_option = instance_->params.text_option;
  request.one = 1;
  request.locale_id = instance_->locale_id;
  job_ = service_->open_naming(service_, &request);
  return job_ != nullptr && job_->parameters != nullptr && job_->ops != nullptr ? GX_OK
                                                                                : ST_NO_NAMING_JOB;
}

void ScoreCall::run_naming_job() {
  const VariableNode* target = model_->target_node;
  const NamingText base{target->name, static_cast<std::int32_t>(target->name_length), 0};
  const NamingText* single = nullptr;
  const NamingText* single_unread = nullptr;
  NamingParameters& block = *job_->parameters;
  block = NamingParameters{};
  block.base = &base;
  block.level_parts = level_parts_;
  block.single = &single;
  block.single_unread = &single_unread;
  block.base_names = base_names_;
  block.flag_one = 1;
  block.value_three = 3;
  if (model_->target_level_count >= 0) {
    block.level_texts = level_texts_;
    block.level_count = shape_.predictions;
    block.level_width = level_width_;
  }
  job_->ops->run(job_, 0);
  // The run's texts belong to the job; the block must not keep our locals.
  block.base = nullptr;
  block.single = nullptr;
  block.single_unread = nullptr;
}

GxStatus ScoreCall::begin_columns() {
  model_->output_columns = pool_array<VariableNode*>(pool(), shape_.columns(), ALLOC_ZERO);
  if (model_->output_columns == nullptr) return GX_OUT_OF_MEMORY;
  if (dict_create(nullptr, &model_->output_dictionary) != 0) return GX_OUT_OF_MEMORY;
  return GX_OK;
}

// The column takes the next position and the next offset; the dictionary
// copies it with its texts.
GxStatus ScoreCall::add_column(VariableNode& column) {
  column.type = ROLE_RESULT_COLUMN;
  column.index = position_;
  const std::int64_t end = offset_ + cell_span(column.width);
  if (column.width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
      end > std::numeric_limits<std::int32_t>::max()) {
    return GX_OUTPUT_LAYOUT_REFUSED;
  }
  column.row_offset = static_cast<std::int32_t>(offset_);
  VariableDictionary* dict = model_->output_dictionary;
  VariableNode* added = dict->add(dict, &column);
  if (added == nullptr) return GX_OUT_OF_MEMORY;
  added->formatted_width = column.formatted_width;  // a run field: add leaves it clear
  model_->output_columns[position_++] = added;
  model_->output_column_count = position_;
  offset_ = end;
  return GX_OK;
}

// The target, the carried variables and the numbered ones, as the
// variables are.
GxStatus ScoreCall::add_value_columns() {
  auto copy = [this](const VariableNode* v) {
    VariableNode column{};
    column.data_type = v->data_type;
    column.level_kind = v->level_kind;
    column.name = v->name;
    column.name_length = v->name_length;
    if (!has_default_format(v)) {
      column.format = v->format;
      column.format_length = v->format_length;
    }
    column.label = v->label;
    column.label_length = v->label_length;
    column.width = v->width;
    column.formatted_width = v->formatted_width;
    return add_column(column);
  };
  GxStatus s = copy(model_->target_node);
  for (std::int32_t j = 0; s == GX_OK && j < shape_.carried; ++j) {
    s = copy(model_->other_variables[j]);
  }
  for_each_numbered(instance_, model_, [&](const VariableNode* v) {
    if (s == GX_OK) s = copy(v);
  });
  return s;
}

GxStatus ScoreCall::add_number_column(const char16_t* name, std::int64_t name_length,
                                      const char16_t* label, std::int64_t label_length) {
  VariableNode column{};
  column.data_type = COLUMN_TYPE_DOUBLE;
  column.name = name;
  column.name_length = name_length;
  column.label = label;
  column.label_length = label_length;
  column.width = 8;
  return add_column(column);
}

// _Node_ or _Leaf_: a number column labelled from the catalogue.
GxStatus ScoreCall::add_marker_column(std::u16string_view name, GxStatus label_id) {
  char16_t name_units[kNameUnits];
  char16_t label_units[kLabelUnits];
  std::int64_t name_length = 0;
  std::int64_t label_length = 0;
  append_text(name.data(), static_cast<std::int64_t>(name.size()), name_units, &name_length,
              kNameUnits, nullptr);
  append_message_text(message_owner(instance_), label_id, label_units, &label_length,
                      kLabelUnits, nullptr);
  return add_number_column(name_units, name_length, label_units, label_length);
}

// One P_ (kind 9) or V_ (kind 40) column per level, named from the name
// server's base names and labelled with its level parts.
GxStatus ScoreCall::add_prediction_columns(std::int32_t kind) {
  for (std::int32_t k = 0; k < shape_.predictions; ++k) {
    const NamingText* base = base_names_[k];
    const NamingText* part = level_parts_[k];
    if (base == nullptr || part == nullptr) return ST_OUTPUT_NAME_REFUSED;
    const WideText base_text{base->text, base->length};
    const WideText part_text{part->text, part->length};
    WideBuffer name{names_ + static_cast<std::int64_t>(k) * kNameUnits, kNameUnits};
    WideBuffer label{labels_ + static_cast<std::int64_t>(k) * kLabelUnits, kLabelUnits};
    if (make_output_name(message_owner(instance_), kind, &base_text, &part_text, &name, &label) !=
        0) {
      return ST_OUTPUT_NAME_REFUSED;
    }
    if (const GxStatus s = add_number_column(name.text, name.length, label.text, label.length);
        s != GX_OK) {
      return s;
    }
  }
  return GX_OK;
}

// The family services open the table for the columns; their row width
// must be the layout's.
GxStatus ScoreCall::open_output() {
  FamilyServices* family = instance_->family;
  if (family == nullptr || family->select_service == nullptr || family->put_value == nullptr ||
      family->write_rows == nullptr) {
    return GX_COMPONENT_MISSING;
  }
  request_ = OutputTableRequest{};
  request_.column_dictionary = model_->output_dictionary;
  output_open_ = true;  // closed on every path from here on
  GxStatus s = family->select_service(family, SERVICE_OUTPUT_TABLE_KIND,
                                      SERVICE_OUTPUT_TABLE_OPTION, &request_);
  if (s != GX_OK) return s;
  void* address = &request_;
  s = family->put_value(family, FAMILY_VALUE_OUTPUT_TABLE, &address);
  if (s != GX_OK) return s;
  model_->output_row_width = request_.row_width;
  model_->rows_per_batch = kScoreRowsPerBatch;
  return request_.row_width == offset_ && offset_ > 0 ? GX_OK : ST_OUTPUT_WIDTH_DIFFERS;
}

// The workers' rings, one allocation; every row handed over is written
// whole by the scoring, so the memory is not cleared first.
GxStatus ScoreCall::make_buffers() {
  const RingPlan plan = ring_plan(instance_, model_);
  const std::int32_t workers = std::max(instance_->worker_count, 1);
  const std::int64_t bytes = (plan.start(workers - 1) + plan.rows(workers - 1)) * model_->output_row_width;
  model_->fill_buffer = pool_array<std::uint8_t>(pool(), bytes, 0);
  model_->write_buffer = nullptr;
  return model_->fill_buffer != nullptr ? GX_OK : GX_OUT_OF_MEMORY;
}

GxStatus ScoreCall::make_events() {
  EventAttributes attributes{};
  KernelServices* services = kernel();
  model_->rows_ready = services->create_event(&attributes, instance_->journal, nullptr);
  attributes.initially_set = 1;
  model_->buffer_free = services->create_event(&attributes, instance_->journal, nullptr);
  return model_->rows_ready != nullptr && model_->buffer_free != nullptr ? GX_OK
                                                                         : GX_OUT_OF_MEMORY;
}

// Writes every batch the workers hand over until the empty one; then
// collects the workers. The first failed write (or wait) is the status.
GxStatus ScoreCall::write_batches() {
  FamilyServices* family = instance_->family;
  Event* ready = model_->rows_ready;
  Event* free_event = model_->buffer_free;
  GxStatus failure = GX_OK;
  for (;;) {
    if (const GxStatus waited = wait_event(ready); waited != GX_OK) {
      // No batch can be taken: the workers stop at their next hand-over.
      free_event->post(free_event, waited);
      failure = waited;
      break;
    }
    ready->reset(ready);
    const std::int32_t count = model_->ready_count;
    if (count <= 0) break;
    const GxStatus written = family->write_rows(
        family, model_->write_buffer, static_cast<std::int64_t>(count) * model_->output_row_width);
    free_event->post(free_event, written);
    if (written != GX_OK) {
      failure = written;
      break;
    }
  }
  const GxStatus workers = wait_workers(instance_, 1, 0);
  workers_posted_ = false;
  return failure != GX_OK ? failure : workers;
}

// The workers run but no batch will be written: each stops at its next
// hand-over with the status.
void ScoreCall::stop_workers_with(GxStatus status) {
  if (!workers_posted_) return;
  model_->buffer_free->post(model_->buffer_free, status);
  wait_workers(instance_, 1, 0);
  workers_posted_ = false;
}

GxStatus ScoreCall::close_output() {
  if (!output_open_) return GX_OK;
  output_open_ = false;
  FamilyServices* family = instance_->family;
  return family->write_rows(family, nullptr, 0);
}

GxStatus ScoreCall::start() {
  service_ = static_cast<NameService*>(kernel()->load_component(
      kNameServer.data(), static_cast<std::int64_t>(kNameServer.size()), nullptr));
  const GxStatus s = log_phase_time(instance_, PHASE_SCORE_DATA);
  if (s != GX_OK) return s;
  return grid_.on && grid_.comm == nullptr ? GX_TRANSFER_FAILED : GX_OK;
}

GxStatus ScoreCall::run() {
  GxStatus s = agree(grid_, number_trees());
  if (s == GX_OK) s = agree(grid_, check_target());
  if (s == GX_OK) s = agree(grid_, make_name_buffers());
  if (s != GX_OK) return s;
  const GxStatus shared = share_level_texts();
  s = agree(grid_, shared != GX_OK ? shared : (service_ != nullptr ? GX_OK : ST_NO_NAME_SERVER));
  if (s == GX_OK) s = agree(grid_, open_naming_job());
  if (s != GX_OK) return s;
  run_naming_job();
  s = agree(grid_, begin_columns());
  if (s == GX_OK) {
    s = add_value_columns();
    if (s == GX_OK) s = add_marker_column(kNodeName, MSG_NODE_LABEL);
    if (s == GX_OK) s = add_marker_column(kLeafName, MSG_LEAF_LABEL);
    if (s == GX_OK) s = add_prediction_columns(kPredictedKind);
    s = agree(grid_, s);
  }
  if (s == GX_OK) {
    s = agree(grid_, shape_.validation ? add_prediction_columns(kValidationKind) : GX_OK);
  }
  if (s == GX_OK) s = agree(grid_, open_output());
  if (s == GX_OK) s = agree(grid_, make_buffers());
  if (s == GX_OK) s = agree(grid_, make_events());
  if (s != GX_OK) return s;
  springsem_reset(model_->barrier);
  model_->ready_count = 0;
  model_->write_status = GX_OK;
  model_->output_ended = 0;
  s = post_worker_task(instance_, WORKER_RUN_TASK, score_rows_task, 0, model_, nullptr);
  workers_posted_ = s == GX_OK;
  s = agree(grid_, s);
  if (s != GX_OK) {
    stop_workers_with(s);
    return s;
  }
  s = write_batches();
  const GxStatus closed = close_output();
  return agree(grid_, s != GX_OK ? s : closed);
}

void ScoreCall::release() {
  stop_workers_with(GX_TASK_ABORTED);
  close_output();
  for (Event** e : {&model_->rows_ready, &model_->buffer_free}) {
    if (*e != nullptr) (*e)->destroy(*e);
    *e = nullptr;
  }
  MemoryPool* p = pool();
  pool_release(p, model_->fill_buffer);  // the write buffer points into it
  pool_release(p, model_->output_columns);
  pool_release(p, names_);
  pool_release(p, labels_);
  pool_release(p, level_texts_);
  pool_release(p, base_names_);
  pool_release(p, level_parts_);
  model_->fill_buffer = nullptr;
  model_->write_buffer = nullptr;
  model_->output_columns = nullptr;
  model_->output_column_count = 0;
  names_ = labels_ = level_texts_ = nullptr;
  base_names_ = level_parts_ = nullptr;
  if (job_ != nullptr) job_->ops->destroy(&job_);
  job_ = nullptr;
  if (service_ != nullptr) service_->header.release(service_);
  service_ = nullptr;
  if (model_->output_dictionary != nullptr) {
    model_->output_dictionary->destroy(&model_->output_dictionary, 1);
  }
  model_->output_dictionary = nullptr;
}

}  // namespace

GxStatus broadcast_node_values(EngineInstance* instance, ModelContext* model, TreeNode* node,
                               GxStatus pending) {
  BroadcastWalk walk{instance, model, grid_side(instance), pending};
  if (!walk.grid.on) return pending;
  if (walk.grid.comm == nullptr) return GX_TRANSFER_FAILED;
  if (node == nullptr) {
    // Nothing to send: the processes still agree on the status.
    return agree(walk.grid, pending != GX_OK ? pending : ST_NO_TREES);
  }
  TreeVisitor visitor{};
  visitor.pre = broadcast_split;
  visitor.pre_data = &walk;
  visitor.leaf = broadcast_one;
  visitor.leaf_data = &walk;
  walk_tree(node, &visitor, WALK_PLAIN);
  return walk.status;
}

GxStatus score_rows_task(WorkerRecord* worker, void* context) {
  auto* model = static_cast<ModelContext*>(context);
  ScoreWorker w(worker, model);
  GxStatus status = w.set_up();
  springsem_arrive(model->barrier, nullptr, 1, &status);
  if (status == GX_OK) {
    const std::int32_t workers = model->instance->worker_count;
    for (std::int32_t turn = 0; turn < workers; ++turn) {
      // Every later worker scores ahead while worker 0 has its turn.
      if (turn == worker->index) {
        w.score_rows();
      } else if (turn == 0) {
        w.score_ahead();
      }
      status = w.status();
      springsem_arrive(model->barrier, nullptr, 1, &status);
      if (status != GX_OK) break;
    }
  }
  if (worker->index == 0) end_output(model);
  w.complete();
  return w.status() != GX_OK ? w.status() : status;
}

GxStatus score_to_table(EngineMethods* handle, std::int32_t model_id) {
  if (handle == nullptr || handle->instance == nullptr) return GX_NULL_ARGUMENT;
  EngineInstance* instance = handle->instance;
  ModelContext* model = find_model(instance, model_id);
  if (model == nullptr) {
    instance->last_status = ST_MODEL_NOT_FOUND;
    return ST_MODEL_NOT_FOUND;
  }
  GxStatus s = GX_OK;
  {
    ScoreCall call(instance, model);
    s = call.start();
    if (s == GX_OK) s = call.run();
  }
  if (s == GX_OK) s = log_phase_time(instance, PHASE_IDLE);
  if (s != GX_OK) instance->last_status = s;
  return s;
}

}  // namespace gx
