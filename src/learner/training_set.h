#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/row_matrix.h"

namespace kavro {

class SharedPresort;

// The training data of one fit, encoded once at its entry: the rows paired with
// the labels by position, each label as a dense class id (ids in order of first
// appearance), and the table from class id back to label. Growth, the split
// search and the leaf rule read only this.
class TrainingSet {
 public:
  // Pairs rows and labels by position; the longer sequence's surplus is
  // dropped. Throws InvalidTrainingDataError when there is no pair.
  TrainingSet(RowMatrix rows, std::span<const std::int32_t> labels);
  TrainingSet(std::vector<std::vector<float>> rows, std::span<const std::int32_t> labels);
  // Some of `rows`, read where they are: key k is row row_of_key[k] (the
  // keys in row order for a sample's sweep order to be the shared one's;
  // empty: every row, key k row k). labels[r] is row r's label; labels below
  // n_label_ids (ids) are encoded through a table instead of a hash. Throws
  // InvalidTrainingDataError when no row is taken.
  TrainingSet(RowMatrix rows, LargeVector<std::size_t> row_of_key, std::span<const std::int32_t> labels,
              std::size_t n_label_ids);
  TrainingSet(TrainingSet&&) noexcept = default;
  TrainingSet& operator=(TrainingSet&&) noexcept = default;

  std::size_t size() const noexcept { return class_of_row_.size(); }
  [[gnu::always_inline]] std::span<const float> row(std::size_t i) const noexcept {
    if (!in_matrix_) return ragged_[i];
    return matrix_.row(row_of_key_.empty() ? i : row_of_key_[i]);
  }
  // Per key, its row among the rows given (empty: the key itself).
  std::span<const std::size_t> row_of_key() const noexcept { return row_of_key_; }
  // The order of all the rows given, sorted once for many sets: presorted
  // growth then derives its entries from it instead of sorting, and tells it
  // when done (SharedPresort::done_reading). It must be the order of exactly
  // those rows, and outlive the set's growth.
  void read_presorted(SharedPresort* presort) noexcept { presort_ = presort; }
  SharedPresort* presort() const noexcept { return presort_; }
  // The length every row shares when it is the same for all of them; nullopt
  // for rows of unequal lengths.
  std::optional<std::size_t> common_length() const noexcept { return common_length_; }

  std::uint32_t class_of(std::size_t row) const noexcept { return class_of_row_[row]; }
  std::span<const std::uint32_t> class_ids() const noexcept { return class_of_row_; }
  std::size_t n_classes() const noexcept { return label_of_class_.size(); }
  std::int32_t label_of(std::uint32_t class_id) const noexcept { return label_of_class_[class_id]; }

  // The class ids' memory, for a caller that reads them for the last time
  // and may then use it as working room: no class id is read again.
  std::span<std::uint32_t> class_ids_to_reuse() noexcept { return class_of_row_; }
  // Per row, its weight: finite and non-negative, one per pair (the
  // caller checks). Without them every row weighs 1 and counts stay integers.
  void set_weights(LargeVector<double> weights) noexcept {
    owned_weights_ = std::move(weights);
    weights_ = owned_weights_;
  }
  // The same, read where they are: their owner keeps them alive and
  // unmoved as long as the set is in use.
  void borrow_weights(std::span<const double> weights) noexcept {
    owned_weights_ = {};
    weights_ = weights;
  }
  bool weighted() const noexcept { return !weights_.empty(); }
  // Per row, its real target (regression; finite, one per pair, the caller
  // checks). A regression set's labels are all one class.
  void set_targets(LargeVector<double> targets) noexcept { targets_ = std::move(targets); }
  bool has_targets() const noexcept { return !targets_.empty(); }
  std::span<const double> targets() const noexcept { return targets_; }
  double weight_of(std::size_t row) const noexcept { return weights_.empty() ? 1.0 : weights_[row]; }
  std::span<const double> weights() const noexcept { return weights_; }

  // No class id will be read again (the presorted growth carries them in its
  // tags): frees them. Labels and the table from id to label stay.
  void drop_class_ids() noexcept { class_of_row_ = {}; }

 private:
  void encode(std::span<const std::int32_t> labels, std::size_t n_pairs);
  // Labels known as ids below n_ids, taken through row_of_key_.
  void encode_ids(std::span<const std::int32_t> labels, std::size_t n_ids, std::size_t n_pairs);

  bool in_matrix_;
  RowMatrix matrix_;                       // the rows, when they came as one block
  std::vector<std::vector<float>> ragged_;  // otherwise, one vector per row
  std::optional<std::size_t> common_length_;
  LargeVector<std::uint32_t> class_of_row_;
  std::vector<std::int32_t> label_of_class_;
  LargeVector<double> owned_weights_;
  std::span<const double> weights_;
  LargeVector<double> targets_;
  LargeVector<std::size_t> row_of_key_;
  SharedPresort* presort_ = nullptr;
};

// Some rows of a training set by index, in the order of a node's set.
struct RowSet {
  const TrainingSet* data;
  std::span<const std::size_t> rows;

  std::size_t size() const noexcept { return rows.size(); }
  bool empty() const noexcept { return rows.empty(); }
  std::span<const float> row(std::size_t position) const noexcept { return data->row(rows[position]); }
  std::uint32_t class_of(std::size_t position) const noexcept { return data->class_of(rows[position]); }
};

// A set's own class list: its classes in order of first appearance within the
// set, and per position the index of its sample's class in that list.
struct SetClasses {
  std::vector<std::uint32_t> class_ids;  // the list, as the training set's class ids
  std::vector<std::uint64_t> totals;     // samples per class of the list
  std::vector<std::uint32_t> class_of_position;
};
SetClasses classes_of(RowSet set);

// The two groups of a binary split, as row indices, each in the order of the
// set it came from.
struct SplitGroups {
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
};

}  // namespace kavro
