// Rows of one length held as one matrix: the matrix itself, and fit and predict
// from it against the same rows given as separate vectors (the general path),
// node for node and label for label.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tree/decision_tree.h"
#include "common/errors.h"
#include "common/row_matrix.h"

namespace kavro {
namespace {

using testing::fields_of;
using testing::Rng;
using Rows = std::vector<std::vector<float>>;

RowMatrix matrix_of(const Rows& rows, std::size_t n_columns) {
  RowMatrix matrix = RowMatrix::of_width(n_columns);
  for (const std::vector<float>& row : rows) {
    float* out = matrix.append_row();
    for (float value : row) *out++ = value;
  }
  return matrix;
}

TEST(RowMatrix, GrowsFromMallocToMappedBlocksKeepingEveryValue) {
  // 3 columns, 400,000 rows: 4.8 MB, so the block moves from malloc to a
  // mapping and is then remapped several times as it grows.
  RowMatrix matrix = RowMatrix::of_width(3);
  matrix.reserve_rows(10);
  for (std::uint32_t i = 0; i < 400000; ++i) {
    float* row = matrix.append_row();
    for (std::uint32_t c = 0; c < 3; ++c) row[c] = static_cast<float>(i * 3 + c);
  }
  ASSERT_EQ(matrix.n_rows(), 400000u);
  for (std::uint32_t i = 0; i < 400000; i += 997) {
    for (std::uint32_t c = 0; c < 3; ++c) ASSERT_EQ(matrix.row(i)[c], static_cast<float>(i * 3 + c));
  }
  EXPECT_EQ(matrix.to_rows(2), (Rows{{0, 1, 2}, {3, 4, 5}}));
}

TEST(RowMatrix, RowsWithoutColumnsAreCountedOnly) {
  RowMatrix matrix = RowMatrix::of_width(0);
  for (int i = 0; i < 5; ++i) matrix.append_row();
  EXPECT_EQ(matrix.n_rows(), 5u);
  EXPECT_EQ(matrix.to_rows(5), Rows(5));
}

struct Case {
  std::size_t n_rows;
  std::size_t n_columns;
  std::uint64_t n_classes;
  std::uint64_t n_values;  // distinct values per feature: few make ties
  std::uint64_t max_depth;
  std::size_t n_labels;    // pairs are cut at the shorter of rows and labels
};

Rows random_rows(const Case& c, Rng& rng) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f,
                            std::numeric_limits<float>::infinity()};
  Rows rows(c.n_rows, std::vector<float>(c.n_columns));
  for (std::vector<float>& row : rows) {
    for (float& value : row) {
      const std::uint64_t draw = rng.below(c.n_values + 4);
      value = draw < 4 && rng.below(8) == 0 ? specials[draw]
                                            : static_cast<float>(rng.below(c.n_values)) / 7.0f;
    }
  }
  return rows;
}

// Fits both ways and predicts both ways, on the training rows and on fresh ones.
void expect_same_as_vector_rows(const Case& c, std::uint64_t seed) {
  Rng rng(seed);
  const Rows rows = random_rows(c, rng);
  std::vector<std::int32_t> labels(c.n_labels);
  for (std::int32_t& label : labels) label = static_cast<std::int32_t>(rng.below(c.n_classes)) - 1;
  const std::string where = "rows " + std::to_string(c.n_rows) + ", depth " +
                            std::to_string(c.max_depth) + ", seed " + std::to_string(seed);

  DecisionTree from_vectors(c.max_depth);
  DecisionTree from_matrix(c.max_depth);
  std::string vector_failure;
  std::string matrix_failure;
  try {
    from_vectors.fit(rows, labels);
  } catch (const LearnerError& e) {
    vector_failure = e.what();
  }
  try {
    from_matrix.fit(matrix_of(rows, c.n_columns), labels);
  } catch (const LearnerError& e) {
    matrix_failure = e.what();
  }
  ASSERT_EQ(matrix_failure, vector_failure) << where;
  ASSERT_EQ(fields_of(from_matrix), fields_of(from_vectors)) << where;

  for (const Rows& queries : {rows, random_rows(c, rng)}) {
    std::vector<std::int32_t> vector_labels;
    std::vector<std::int32_t> matrix_labels;
    vector_failure.clear();
    matrix_failure.clear();
    try {
      vector_labels = from_vectors.predict(queries);
    } catch (const LearnerError& e) {
      vector_failure = e.what();
    }
    try {
      matrix_labels = from_matrix.predict(matrix_of(queries, c.n_columns));
    } catch (const LearnerError& e) {
      matrix_failure = e.what();
    }
    EXPECT_EQ(matrix_failure, vector_failure) << where;
    EXPECT_EQ(matrix_labels, vector_labels) << where;
  }
}

TEST(RowMatrix, FitAndPredictAsFromVectorRows) {
  const Case cases[] = {
      {1, 1, 2, 3, 0, 1},         // one sample
      {6, 3, 3, 2, 0, 6},         // ties everywhere
      {30, 2, 4, 5, 3, 30},       // depth limit
      {30, 2, 4, 5, 0, 20},       // more rows than labels
      {20, 2, 4, 5, 0, 30},       // more labels than rows
      {0, 3, 2, 5, 0, 5},         // no rows: no training pairs
      {10, 3, 2, 5, 0, 0},        // no labels
      {8, 0, 2, 5, 0, 8},         // rows without values: the general path's error
      {9000, 3, 3, 50, 0, 9000},  // several blocks of rows are sorted in and given back
      // Over 8,192 positions: sorted entries of completed ranges are given back
      // while the tree grows.
      {70000, 2, 5, 300, 0, 70000},
      {70000, 4, 3, 1000, 9, 70000},
  };
  std::uint64_t seed = 1;
  for (const Case& c : cases) expect_same_as_vector_rows(c, seed++);
}

TEST(RowMatrix, PredictNamesTheRowTooShortForItsPath) {
  DecisionTree model(0);
  model.fit(Rows{{1.0f, 5.0f}, {2.0f, 5.0f}, {3.0f, 6.0f}, {4.0f, 6.0f}}, {1, 1, 2, 2});
  try {
    model.predict(matrix_of(Rows(3), 0));
    ADD_FAILURE() << "rows without values cannot be walked";
  } catch (const RowTooShortError& e) {
    EXPECT_STREQ(e.what(), "Row 0 has 0 values, but its path through the tree tests feature 0");
  }
}

}  // namespace
}  // namespace kavro
