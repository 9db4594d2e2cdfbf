#pragma once

#include <cstdint>
#include <vector>

#include "tree/sample.h"

namespace kavro {

// The labels that occur most often in `labels`, in ascending order, when the
// highest count is at least 2; empty when no label occurs twice.
std::vector<std::int32_t> modes(std::vector<std::int32_t> labels);

// The label of a leaf over the non-empty, labelled set `dataset`: the smallest of
// its most frequent labels, or the first sample's label when no label repeats.
std::int32_t leaf_label(SampleSet dataset);

}  // namespace kavro
