#include "tree/leaf_label.h"

#include <algorithm>
#include <cstddef>

namespace kavro {

std::vector<std::int32_t> modes(std::vector<std::int32_t> labels) {
  std::sort(labels.begin(), labels.end());
  std::vector<std::int32_t> result;
  std::size_t highest = 1;
  for (std::size_t begin = 0; begin < labels.size();) {
    std::size_t end = begin + 1;
    while (end < labels.size() && labels[end] == labels[begin]) ++end;
    const std::size_t count = end - begin;
    if (count > highest) {
      highest = count;
      result.clear();
    }
    if (count == highest && count >= 2) result.push_back(labels[begin]);
    begin = end;
  }
  return result;
}

std::int32_t leaf_label(SampleSet dataset) {
  std::vector<std::int32_t> labels;
  labels.reserve(dataset.size());
  for (const Sample* sample : dataset) labels.push_back(sample->class_.value());
  const std::vector<std::int32_t> most_frequent = modes(std::move(labels));
  return most_frequent.empty() ? dataset.front()->class_.value() : most_frequent.front();
}

}  // namespace kavro
