// The order sorted once for many samples: against a plain stable sort, and a
// sample's growth on it against the growth that sorts the sample's own copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "common/row_matrix.h"
#include "common/worker_pool.h"
#include "fixtures.h"
#include "learner/growth.h"
#include "learner/growth_strategies.h"
#include "learner/shared_presort.h"
#include "learner/split_sweep.h"

namespace kavro {
namespace {

using testing::Rng;

// Ties everywhere: a few values per feature, both zeros, infinities and NaNs
// of both signs; the last feature is mostly distinct.
RowMatrix tied_rows(Rng& rng, std::size_t n_rows, std::size_t n_features) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.0f, 0.0f, 1.5f, -2.0f, 3.0f, inf, -inf, nan, -nan, 1.5f};
  RowMatrix rows = RowMatrix::of_width(n_features);
  for (std::size_t r = 0; r < n_rows; ++r) {
    float* row = rows.append_row();
    for (std::size_t f = 0; f + 1 < n_features; ++f) row[f] = values[rng.below(std::size(values))];
    row[n_features - 1] = rng.below(8) == 0 ? nan : static_cast<float>(rng.below(1u << 20)) / 64.0f - 4096.0f;
  }
  return rows;
}

TEST(SharedPresort, OrderIsTheStableSortOfTheValues) {
  Rng rng(20270101);
  for (const std::size_t n_rows : {std::size_t{1}, std::size_t{200}, std::size_t{3000}}) {
    const RowMatrix rows = tied_rows(rng, n_rows, 5);
    for (const int n_threads : {1, 3}) {
      WorkerPool pool(n_threads);
      const SharedPresort presort(rows, pool, 1);
      for (std::size_t f = 0; f < 5; ++f) {
        std::vector<std::uint32_t> expected(n_rows);
        std::iota(expected.begin(), expected.end(), 0u);
        const auto image = [&](std::uint32_t r) { return ordered_bits(rows.row(r)[f]); };
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return image(a) < image(b); });
        const std::span<const std::uint32_t> order = presort.order(f);
        std::size_t n_numbers = 0;
        for (std::size_t p = 0; p < n_rows; ++p) {
          const std::uint32_t row = order[p] & SharedPresort::kRowMask;
          ASSERT_EQ(row, expected[p]) << n_rows << " rows, feature " << f << ", position " << p;
          const bool starts = p == 0 || image(expected[p]) != image(expected[p - 1]);
          ASSERT_EQ((order[p] & SharedPresort::kStartsRun) != 0, starts) << "feature " << f << ", position " << p;
          n_numbers += std::isnan(rows.row(row)[f]) ? 0 : 1;
        }
        EXPECT_EQ(presort.nan_begin(f), n_numbers) << n_rows << " rows, feature " << f;
      }
    }
  }
}

// A sample of some rows with gaps (or every row), as a forest's tree takes
// them: keys in row order, whole weights.
struct Sample {
  LargeVector<std::size_t> row_of_key;
  std::vector<double> weights;
};

Sample sample_of(Rng& rng, std::size_t n_rows, bool every_row) {
  Sample sample;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (!every_row && rng.below(5) < 2) continue;
    sample.row_of_key.push_back(r);
    sample.weights.push_back(static_cast<double>(1 + rng.below(3)));
  }
  return sample;
}

// The tree of `data` grown with tags of type Tag.
template <typename Tag>
std::vector<testing::NodeFields> grown(TrainingSet& data, const GrowthParams& params) {
  const auto coding = BasicPresortedGrowth<Tag>::coding_for(data);
  EXPECT_TRUE(coding.has_value());
  BasicPresortedGrowth<Tag> samples(data, *coding, params);
  NodeArray nodes;
  grow_subtree(nodes, NodeRange{0, samples.size()}, 1, GrowthRules(params), samples);
  return testing::fields_of(nodes);
}

// Every tag a growth reads shows in its tree: run flags in the candidates
// and the feature draw, class ids in the costs, NaN runs in the thresholds.
TEST(SharedPresort, GrowthOnTheSharedOrderIsGrowthOnTheSortedSample) {
  Rng rng(31);
  GrowthParams drawn;
  drawn.max_features = 2;
  drawn.seed = 99;
  const GrowthParams of_class = GrowthParams::of_class(0);  // NaN runs and splits sending nothing left
  for (const std::size_t n_rows : {std::size_t{150}, std::size_t{3000}}) {
    const std::size_t n_features = 4;
    const RowMatrix rows = tied_rows(rng, n_rows, n_features);
    std::vector<std::int32_t> labels(n_rows);
    for (std::int32_t& label : labels) label = static_cast<std::int32_t>(rng.below(3));
    for (const bool every_row : {false, true}) {
      const Sample sample = sample_of(rng, n_rows, every_row);
      const std::size_t n_kept = sample.row_of_key.size();
      WorkerPool pool(2);
      SharedPresort presort(rows, pool, 4);
      for (const GrowthParams& params : {drawn, of_class}) {
        const auto copy = [&] {
          RowMatrix kept = RowMatrix::of_width(n_features);
          std::vector<std::int32_t> kept_labels;
          for (const std::size_t r : sample.row_of_key) {
            std::copy(rows.row(r).begin(), rows.row(r).end(), kept.append_row());
            kept_labels.push_back(labels[r]);
          }
          TrainingSet data(std::move(kept), kept_labels);
          data.set_weights(LargeVector<double>(sample.weights.begin(), sample.weights.end()));
          return data;
        };
        const auto on_presort = [&] {
          TrainingSet data(RowMatrix::borrowed(rows.row(0).data(), n_rows, n_features, n_features), every_row ? LargeVector<std::size_t>() : sample.row_of_key, labels, 3);
          data.set_weights(LargeVector<double>(sample.weights.begin(), sample.weights.end()));
          data.read_presorted(&presort);
          return data;
        };
        TrainingSet sorted_32 = copy(), shared_32 = on_presort(), sorted_64 = copy(), shared_64 = on_presort();
        ASSERT_EQ(shared_32.size(), n_kept);
        const auto expected = grown<std::uint32_t>(sorted_32, params);
        EXPECT_GT(expected.size(), 10u);
        EXPECT_EQ(grown<std::uint32_t>(shared_32, params), expected)
            << n_rows << " rows, every row " << every_row << ", of class " << params.search_leaves;
        EXPECT_EQ(grown<std::uint64_t>(sorted_64, params), expected);
        EXPECT_EQ(grown<std::uint64_t>(shared_64, params), expected)
            << n_rows << " rows, every row " << every_row << ", of class " << params.search_leaves;
      }
    }
  }
}

}  // namespace
}  // namespace kavro
