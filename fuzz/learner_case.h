#pragma once

// What the learner's fuzz targets share: the decoding of input bytes into a
// training set and query rows, its description for reports, and the outcome of
// a call (a result or a learner error). A broken promise aborts through fail(),
// so that libFuzzer keeps the input as a crash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/errors.h"

namespace kavro::fuzz {

using Rows = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;

constexpr std::size_t kMaxRows = 64;
constexpr std::size_t kMaxQueries = 16;

struct FuzzCase {
  std::uint64_t max_depth = 0;
  Rows x;
  Labels y;
  Rows queries;
  // Above 1: x and y are this many copies of their first x.size() / copies
  // pairs (the period), enough rows for the search to sort by radix and, with
  // several features, to spread them over the pool.
  std::size_t copies = 1;
};

// Layout: depth byte (and 8 more for a raw depth); flags byte (bits 0-1: x and y
// of equal length, or 1-4 extra labels, or 1-4 extra rows; bit 2: ragged rows,
// each led by a shape byte; bit 3: tiled to 1024 or more pairs; bits 4-7:
// features per row, mod 9); row count byte (mod 65); per row its values then its
// label; the extra labels or rows; the tiling byte (bit 0: 2048 pairs rather
// than 1024); query count byte (mod 17) and query rows, each led by a shape
// byte. A value byte below 0xf0 picks from a pool of awkward floats, and from
// 0xf0 up is followed by 4 bytes of a raw float; labels likewise.
FuzzCase decode(const std::uint8_t* data, std::size_t size);

std::string describe(float value);
std::string describe(const std::vector<float>& row);
std::string describe(const FuzzCase& c);

// The name the reports of this target start with, and the case being run,
// printed with any failure so that a report can be read without decoding the
// crash file by hand.
extern const char* const kTargetName;
extern std::string current_case;

[[noreturn]] void fail(const std::string& what);

// What a call came to: a result, or a learner error of some type and message.
struct Outcome {
  bool ok = true;
  std::string error;  // "<type>: <message>" when !ok
};

// Runs `call`; anything thrown but a LearnerError is a failure.
template <typename Call>
Outcome outcome_of(const char* what, Call&& call) {
  try {
    call();
    return {};
  } catch (const LearnerError& e) {
    return {false, std::string(typeid(e).name()) + ": " + e.what()};
  } catch (const std::exception& e) {
    fail(std::string(what) + " threw " + typeid(e).name() + ", not a LearnerError: " + e.what());
  } catch (...) {
    fail(std::string(what) + " threw something that is not a std::exception");
  }
}

std::string describe(const Outcome& o);
void expect_same_outcome(const Outcome& a, const Outcome& b, const char* what);

}  // namespace kavro::fuzz
