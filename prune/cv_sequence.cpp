/*
 * Builds one block of metric values per tree out of results already stored on the model. The
 * metric mask decides both which values appear and where, since each goes to its rank among the
 * set bits. The leaf count and the two error rates are read from one summary, so every tree's
 * block repeats them, while sensitivity and specificity are worked out tree by tree.
 */
#include "prune/cv_sequence.h"

#include <cstring>

#include "frame/util/missing.h"
#include "tree/confusion.h"
#include "tree/metrics.h"

namespace gx {
namespace {

// Indexes into a row laid out as in cv_rows.h: they must stay equal to CV_COL_LEAVES_FLOOR,
// CV_COL_ASE and CV_COL_MISC, that is the rounded-down median leaf count and the means of the two
// error measures.
constexpr std::int32_t kSummaryLeaves = 4;
constexpr std::int32_t kSummaryAse = 11;
constexpr std::int32_t kSummaryMisc = 18;

}  // namespace

// For mask 1011 (binary) and bit 3, bits 0 and 1 are set below it, so the position is 2. The bound
// of 64 keeps the shift within the width of the mask.
std::int32_t cross_validation_position(std::uint64_t mask, std::int32_t bit) {
  std::int32_t below = 0;
  for (std::int32_t b = 0; b < bit && b < 64; ++b) below += static_cast<std::int32_t>((mask >> b) & 1u);
  return below;
}

GxStatus cross_validation_sequence_blocks(ModelContext* model, double** out) {
  *out = nullptr;
  MemoryPool* pool = model->instance->pool;
  const std::int64_t trees = model->tree_count > 0 ? model->tree_count : 0;
  const std::int64_t block = 2 * static_cast<std::int64_t>(model->metric_columns > 0 ? model->metric_columns : 0);
  // At least one double is requested, so a model without trees or metric columns still yields an
  // array the caller can free.
  const std::int64_t count = trees * block > 0 ? trees * block : 1;
  auto* values = static_cast<double*>(
      pool->alloc(pool, static_cast<std::size_t>(count) * sizeof(double), ALLOC_ZERO));
  if (values == nullptr) return GX_OUT_OF_MEMORY;
  const std::uint64_t mask = model->params.metrics & ((std::uint64_t{1} << kMetricCount) - 1);
  const double unset = missing_value_for(u'_');
  const double* summary = model->cv_summary;
  for (std::int64_t t = 0; t < trees && block > 0; ++t) {
    double* row = values + t * block;
    double sensitivity = kMissing;
    double specificity = kMissing;
    const bool matrix = model->stored_confusion != nullptr && model->trees != nullptr &&
                        model->trees[t] != nullptr;
    // One call yields both values, so it is made once per tree, and only when the mask asks for
    // either.
    if (matrix && (mask & (metric_bit(AssessmentMetric::METRIC_SENSITIVITY) |
                           metric_bit(AssessmentMetric::METRIC_SPECIFICITY))) != 0) {
      const GxStatus s = confusion_sensitivity_specificity(
          model->trees[t]->root, model->event_level, &sensitivity, &specificity,
          DataRole::ROLE_TRAINING, model->stored_confusion);
      if (s != GX_OK) {
        pool->free(pool, values);
        return s;
      }
    }
    for (std::int32_t bit = 0; bit < kMetricCount; ++bit) {
      if (((mask >> bit) & 1u) == 0) continue;
      const std::int32_t at = cross_validation_position(mask, bit);
      // Positions rise with the bit, so once one falls outside the block all later ones would too.
      // With 2 metric columns the block holds 4 values and a fifth set bit ends the loop.
      if (at >= block) break;
      double v = unset;
      switch (static_cast<AssessmentMetric>(bit)) {
        case AssessmentMetric::METRIC_NUM_LEAVES:
          if (summary != nullptr) v = summary[kSummaryLeaves];
          break;
        case AssessmentMetric::METRIC_ASE:
          if (summary != nullptr) v = summary[kSummaryAse];
          break;
        case AssessmentMetric::METRIC_MISC_RATE:
          if (summary != nullptr) v = summary[kSummaryMisc];
          break;
        case AssessmentMetric::METRIC_SENSITIVITY:
          v = matrix ? sensitivity : kMissing;
          break;
        case AssessmentMetric::METRIC_SPECIFICITY:
          v = matrix ? specificity : kMissing;
          break;
        default:
          break;
      }
      row[at] = v;
    }
  }
  *out = values;
  return GX_OK;
}

}  // namespace gx
