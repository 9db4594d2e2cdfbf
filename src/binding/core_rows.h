#pragma once

// Rows and work for the package module's functions, as the class takes them:
// a float32 array read where it is, anything else converted; the work done
// without the interpreter lock once it is large enough to pay for it.

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "binding/allow_threads.h"
#include "binding/array_rows.h"
#include "binding/buffer_view.h"
#include "binding/convert.h"
#include "binding/signal_check.h"
#include "common/errors.h"
#include "common/interruption.h"

namespace kavro::binding::core {

// What a call's memory is for, in a MemoryError (a fixed array: it is made
// when memory has just run out).
using Purpose = std::array<char, 96>;

inline std::size_t n_rows_of(const ConvertedRows& rows) noexcept {
  return std::visit(
      [](const auto& converted) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(converted)>, RowMatrix>) {
          return converted.n_rows();
        } else {
          return converted.size();
        }
      },
      rows);
}

// The rows of `x`. A float32 array is read where it is: `view` holds its
// buffer until the caller releases it with the lock held, so its memory stays
// put while the call runs without the lock. Anything else is converted.
template <typename PurposeOf>
ConvertedRows rows_of(PyObject* x, BufferView& view, PurposeOf purpose) {
  if (std::optional<RowMatrix> in_place = array_rows_in_place(x, view)) return std::move(*in_place);
  return with_memory_purpose([&] { return convert_rows(x); }, purpose);
}

// Runs `work` with the lock let go when `large` (for little work, letting
// the lock go and taking it back costs more than the work), always under the
// signal check, so that Ctrl-C stops it.
template <typename Work>
decltype(auto) run_work(bool large, Work&& work) {
  const InterruptScope scope(signal_interrupt_check());
  if (!large) return std::forward<Work>(work)();
  const AllowThreads unlocked;
  return std::forward<Work>(work)();
}

// The least rows (or nodes) for which a call lets other threads run during
// its work: about a tenth of a millisecond of it, as the class's calls.
inline constexpr std::size_t kGrowRowsWithoutLock = 128;
inline constexpr std::size_t kRowsWithoutLock = 512;
inline constexpr std::size_t kNodesWithoutLock = 4096;

}  // namespace kavro::binding::core
