/*
 * Turns training input into the form a fit reads: each constructor first settles how many pairs
 * there are, then hands that count to an encoder that numbers the labels. The encoders index
 * labels without checking bounds, so the count must be settled first. classes_of repeats the
 * numbering on a smaller scale, from the set's class ids to positions in a node's own list, so it
 * must run before drop_class_ids empties them.
 */
#include "learner/training_set.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/interruption.h"
#include "common/tuning.h"

namespace kavro {

namespace {

std::size_t checked_pair_count(std::size_t n_rows, std::size_t n_labels) {
  const std::size_t n_pairs = std::min(n_rows, n_labels);
  if (n_pairs == 0) {
    throw InvalidTrainingDataError("Invalid training data: no training pairs (x or y is empty)");
  }
  return n_pairs;
}

}  // namespace

TrainingSet::TrainingSet(RowMatrix rows, std::span<const std::int32_t> labels)
    : in_matrix_(true), matrix_(std::move(rows)) {
  // Surplus rows stay in the matrix; size() counts class_of_row_, which gets one element per pair.
  const std::size_t n_pairs = checked_pair_count(matrix_.n_rows(), labels.size());
  common_length_ = matrix_.n_columns();
  encode(labels, n_pairs);
}

TrainingSet::TrainingSet(std::vector<std::vector<float>> rows, std::span<const std::int32_t> labels)
    : in_matrix_(false), ragged_(std::move(rows)) {
  const std::size_t n_pairs = checked_pair_count(ragged_.size(), labels.size());
  // Cutting the surplus first keeps a dropped row from affecting the common length: rows of
  // lengths 3, 3, 5 with two labels share length 3. At least one pair exists here, so front() is
  // valid.
  ragged_.resize(n_pairs);
  common_length_ = ragged_.front().size();
  for (const std::vector<float>& row : ragged_) {
    if (row.size() != *common_length_) {
      common_length_.reset();
      break;
    }
  }
  encode(labels, n_pairs);
}

TrainingSet::TrainingSet(RowMatrix rows, LargeVector<std::size_t> row_of_key, std::span<const std::int32_t> labels,
                         std::size_t n_label_ids)
    : in_matrix_(true), matrix_(std::move(rows)), row_of_key_(std::move(row_of_key)) {
  // With row_of_key_ the labels are indexed by row, not by key, so their number does not limit the
  // pairs; passing the same size twice leaves only the check for emptiness. Every row named must
  // have a label.
  const std::size_t n_pairs = row_of_key_.empty() ? checked_pair_count(matrix_.n_rows(), labels.size())
                                                  : checked_pair_count(row_of_key_.size(), row_of_key_.size());
  common_length_ = matrix_.n_columns();
  encode_ids(labels, n_label_ids, n_pairs);
}

void TrainingSet::encode_ids(std::span<const std::int32_t> labels, std::size_t n_label_ids, std::size_t n_pairs) {
  const auto label_of_key = [&](std::size_t k) { return labels[row_of_key_.empty() ? k : row_of_key_[k]]; };
  // A table of the ids is the hash's map without its hashing, where the ids
  // are few beside the rows.
  constexpr std::uint32_t kUnseen = ~std::uint32_t{0};
  // With 100 pairs, up to 1224 ids use the table.
  const bool by_table = n_label_ids <= 2 * n_pairs + 1024;
  std::vector<std::uint32_t> class_of_id(by_table ? n_label_ids : 0, kUnseen);
  std::unordered_map<std::int32_t, std::uint32_t> class_of_label;
  class_of_row_.resize(n_pairs);
  for (std::size_t i = 0; i < n_pairs; ++i) {
    const std::int32_t label = label_of_key(i);
    std::uint32_t* slot;
    // A label outside the table falls back to the map. Both draw the next id from label_of_class_,
    // so the numbering stays dense across them.
    if (by_table && label >= 0 && static_cast<std::size_t>(label) < n_label_ids) {
      slot = &class_of_id[static_cast<std::size_t>(label)];
    } else {
      slot = &class_of_label.try_emplace(label, kUnseen).first->second;
    }
    if (*slot == kUnseen) {
      *slot = static_cast<std::uint32_t>(label_of_class_.size());
      label_of_class_.push_back(label);
    }
    class_of_row_[i] = *slot;
    if (closes_run(i, tuning::kRowsPerCheck)) interruption_point(tuning::kRowsPerCheck);
  }
}

void TrainingSet::encode(std::span<const std::int32_t> labels, std::size_t n_pairs) {
  class_of_row_.resize(n_pairs);
  std::unordered_map<std::int32_t, std::uint32_t> class_of_label;
  for (std::size_t i = 0; i < n_pairs; ++i) {
    // Labels 7, 3, 7 become ids 0, 1, 0, with label_of_class_ holding 7, 3.
    const auto [slot, inserted] =
        class_of_label.try_emplace(labels[i], static_cast<std::uint32_t>(label_of_class_.size()));
    if (inserted) label_of_class_.push_back(labels[i]);
    class_of_row_[i] = slot->second;
    if (closes_run(i, tuning::kRowsPerCheck)) interruption_point(tuning::kRowsPerCheck);
  }
}

SetClasses classes_of(RowSet set) {
  SetClasses result;
  result.class_of_position.reserve(set.size());
  std::unordered_map<std::uint32_t, std::uint32_t> index_of_class;
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::uint32_t class_id = set.class_of(k);
    const auto [slot, inserted] =
        index_of_class.try_emplace(class_id, static_cast<std::uint32_t>(result.class_ids.size()));
    if (inserted) {
      result.class_ids.push_back(class_id);
      result.totals.push_back(0);
    }
    // Counts samples, not weights: class ids 5, 2, 5 give class_ids 5, 2, totals 2, 1 and
    // positions 0, 1, 0.
    ++result.totals[slot->second];
    result.class_of_position.push_back(slot->second);
  }
  return result;
}

}  // namespace kavro
