#include "learner_case.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "tree_checks.h"

namespace kavro::fuzz {

using testing::bits;
using testing::ByteReader;
using testing::from_bits;

std::string current_case;

void fail(const std::string& what) {
  std::fprintf(stderr, "\n%s: %s\n%s", kTargetName, what.c_str(), current_case.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Few distinct values, so that ties between candidates are common, and every
// kind of float the ordering of the search must get right: both zeros, both
// infinities, NaNs of either sign and other payloads (a signalling one too),
// subnormals, the extremes, and neighbours that differ in the last bit.
const float kValuePool[32] = {
    0.0f,           1.0f,          2.0f,          3.0f,
    -1.0f,          0.5f,          -0.5f,         7.0f,
    -0.0f,          from_bits(0x7fc00000u),  // NaN
    from_bits(0xffc00000u),                  // -NaN
    from_bits(0x7f800001u),                  // signalling NaN
    from_bits(0x7fc12345u),                  // NaN with a payload
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    from_bits(0x00000001u),  // smallest subnormal
    from_bits(0x80000001u),  // its negative
    from_bits(0x007fffffu),  // largest subnormal
    std::numeric_limits<float>::min(),
    -std::numeric_limits<float>::min(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    from_bits(0x3f800001u),  // just above 1
    from_bits(0x3f7fffffu),  // just below 1
    16777216.0f,    -2.0f,         100.0f,        1e-30f,
    0.1f,           -3.25f,        4.0f,          5.0f,
};

// Labels across the int32 range: a few small ones (repeats make ties and modes)
// and both extremes with their neighbours.
const std::int32_t kLabelPool[16] = {
    0, 1, 2, 3, -1, -2, 4, 7,
    std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(),
    std::numeric_limits<std::int32_t>::min() + 1,
    std::numeric_limits<std::int32_t>::max() - 1,
    1000, -1000, 65536, 5,
};

float decode_value(ByteReader& in) {
  const std::uint8_t b = in.byte();
  if (b >= 0xf0) return from_bits(in.u32());  // any bit pattern
  return kValuePool[b % 32];
}

std::int32_t decode_label(ByteReader& in) {
  const std::uint8_t b = in.byte();
  if (b >= 0xf0) return static_cast<std::int32_t>(in.u32());
  return kLabelPool[b % 16];
}

// A row of `n_features` values, or, where rows are ragged, of the length its
// shape byte gives (0 to 15, or `n_features` when bit 4 is set; its other
// bits are not read).
std::vector<float> decode_row(ByteReader& in, std::size_t n_features, bool ragged) {
  std::size_t length = n_features;
  if (ragged) {
    const std::uint8_t shape = in.byte();
    if ((shape & 0x10) == 0) length = shape & 0x0f;
  }
  std::vector<float> row(length);
  for (float& value : row) value = decode_value(in);
  return row;
}

std::uint64_t decode_depth(ByteReader& in) {
  const std::uint8_t b = in.byte();
  switch (b % 8) {
    case 0: return 0;  // no limit
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4 + (b >> 3) % 29;
    case 5: return std::numeric_limits<std::uint64_t>::max();
    case 6: return (b & 0x08) != 0 ? std::uint64_t{1} << 63
                                   : std::numeric_limits<std::uint64_t>::max() - 1;
    default: return in.u64();
  }
}

}  // namespace

FuzzCase decode(const std::uint8_t* data, std::size_t size) {
  ByteReader in(std::span<const std::uint8_t>(data, size));
  FuzzCase c;
  c.max_depth = decode_depth(in);
  const std::uint8_t flags = in.byte();
  const unsigned pairing = flags & 0x03;
  const bool ragged = (flags & 0x04) != 0;
  const bool large = (flags & 0x08) != 0;
  const std::size_t n_features = (flags >> 4) % 9;

  const std::size_t n_rows = in.byte() % (kMaxRows + 1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    c.x.push_back(decode_row(in, n_features, ragged));
    c.y.push_back(decode_label(in));
  }
  if (pairing == 2) {
    const std::size_t extra = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < extra; ++i) c.y.push_back(decode_label(in));
  } else if (pairing == 3) {
    const std::size_t extra = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < extra; ++i) {
      c.x.push_back(decode_row(in, n_features, ragged));
    }
  }

  const std::uint8_t tiling = in.byte();
  const std::size_t n_pairs = std::min(c.x.size(), c.y.size());
  if (large && n_pairs != 0) {
    // Whole pairs are tiled; rows or labels beyond them would break the period.
    c.x.resize(n_pairs);
    c.y.resize(n_pairs);
    const std::size_t target = (tiling & 1) != 0 ? 2048 : 1024;
    c.copies = (target + n_pairs - 1) / n_pairs;
    for (std::size_t k = 1; k < c.copies; ++k) {
      for (std::size_t i = 0; i < n_pairs; ++i) {
        c.x.push_back(c.x[i]);
        c.y.push_back(c.y[i]);
      }
    }
  }

  const std::size_t n_queries = in.byte() % (kMaxQueries + 1);
  for (std::size_t i = 0; i < n_queries; ++i) {
    c.queries.push_back(decode_row(in, n_features, /*ragged=*/true));
  }
  return c;
}

std::string describe(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  std::string result = text;
  if (value != value || (value == 0.0f && std::signbit(value))) {
    std::snprintf(text, sizeof text, "(0x%08x)", bits(value));
    result += text;
  }
  return result;
}

std::string describe(const std::vector<float>& row) {
  std::string text = "[";
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + describe(row[i]);
  return text + "]";
}

std::string describe(const FuzzCase& c) {
  std::string text = "max_depth " + std::to_string(c.max_depth) + "\n";
  std::size_t shown = std::max(c.x.size(), c.y.size());
  if (c.copies > 1) {
    shown = c.x.size() / c.copies;
    text += std::to_string(c.copies) + " copies of these pairs:\n";
  }
  for (std::size_t i = 0; i < shown; ++i) {
    text += "  x" + std::to_string(i) + " " + (i < c.x.size() ? describe(c.x[i]) : "-") + "  y " +
            (i < c.y.size() ? std::to_string(c.y[i]) : "-") +
            "\n";
  }
  for (const auto& q : c.queries) text += "  query " + describe(q) + "\n";
  return text;
}

std::string describe(const Outcome& o) { return o.ok ? "a result" : "error " + o.error; }

void expect_same_outcome(const Outcome& a, const Outcome& b, const char* what) {
  if (a.ok != b.ok || a.error != b.error) {
    fail(std::string(what) + ": " + describe(a) + " against " + describe(b));
  }
}

}  // namespace kavro::fuzz
