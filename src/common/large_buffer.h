#pragma once

// Memory for the learner's large working arrays (the converted rows, the sorted
// feature entries and their scratch). Blocks of kMapThreshold bytes or more are
// mapped from the kernel and unmapped when freed, so that they go back to the
// system at once: blocks freed into the C allocator stay in the process (and
// raise its threshold for mapping later blocks), and a program that trains once
// would keep hundreds of megabytes it no longer uses. Blocks of 2 MiB or more
// are aligned to 2 MiB and offered for transparent huge pages, so that touching
// a few hundred megabytes costs hundreds of page faults rather than tens of
// thousands. Smaller blocks come from malloc: mapping them would cost more
// system calls than they are worth.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/tuning.h"

namespace kavro {

namespace large_memory {

inline constexpr std::size_t kMapThreshold = tuning::kMapThreshold;
inline constexpr std::size_t kHugePage = tuning::kHugePage;

// A block of `bytes` (never null; throws OutOfMemoryError, which says how
// many bytes could not be had).
void* allocate(std::size_t bytes);
// Frees a block that allocate or reallocate gave for `bytes`.
void deallocate(void* block, std::size_t bytes) noexcept;
// Moves a block to `new_bytes`, keeping its first min(old, new) bytes; a mapped
// block is moved by remapping its pages, not by copying them. On failure throws
// OutOfMemoryError and the old block is untouched.
void* reallocate(void* block, std::size_t old_bytes, std::size_t new_bytes);
// Gives the whole pages within bytes [begin, end) of a block back to the
// system; they read as zeros afterwards. Nothing happens for a block from
// malloc. The caller must never read those bytes again.
void release(void* block, std::size_t bytes, std::size_t begin, std::size_t end) noexcept;
// Faults in the pages that bytes [begin, end) of a mapped block of `bytes`
// meet, for memory about to be written: one system call instead of a page
// fault per page, each of which costs microseconds on a virtual machine.
// Nothing happens for a block from malloc, nor where the kernel does not
// offer it.
void populate(void* block, std::size_t bytes, std::size_t begin, std::size_t end) noexcept;
// Whether pages of a mapped block not yet touched may come as huge pages (the
// default for blocks of kHugePage bytes or more). Nothing happens for smaller
// blocks.
void advise_huge_pages(void* block, std::size_t bytes, bool huge) noexcept;

}  // namespace large_memory

// A std::allocator for large working arrays. Elements that resize() or a
// count constructor adds are default-initialised: a trivial type's are
// unwritten, not zeroed.
template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() noexcept = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw OutOfMemoryError(static_cast<double>(n) * sizeof(T));
    }
    return static_cast<T*>(large_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    large_memory::deallocate(block, n * sizeof(T));
  }
  // Default-initialises: resize() leaves new elements of a trivial type
  // unwritten, so their pages stay untouched until the elements are written,
  // and a working array takes memory only as fast as it is filled.
  template <typename U>
  void construct(U* element) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(element)) U;
  }

  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

// Gives back the whole pages of elements [begin, end) of `v`: they must not be
// read again (they read as zeros). The vector keeps its size.
template <typename T>
void release_elements(LargeVector<T>& v, std::size_t begin, std::size_t end) noexcept {
  large_memory::release(v.data(), v.capacity() * sizeof(T), begin * sizeof(T), end * sizeof(T));
}

template <typename T>
void populate(LargeVector<T>& v) noexcept {
  large_memory::populate(v.data(), v.capacity() * sizeof(T), 0, v.capacity() * sizeof(T));
}

template <typename T>
void advise_huge_pages(LargeVector<T>& v, bool huge) noexcept {
  large_memory::advise_huge_pages(v.data(), v.capacity() * sizeof(T), huge);
}

// A growable array of trivially copyable elements whose growth remaps pages
// instead of copying them, so that growing to its final size never holds two
// copies of it. Elements beyond those written are unspecified.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() noexcept = default;
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { free(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw OutOfMemoryError(static_cast<double>(n) * sizeof(T));
    }
    data_ = static_cast<T*>(data_ == nullptr
                                ? large_memory::allocate(n * sizeof(T))
                                : large_memory::reallocate(data_, capacity_ * sizeof(T),
                                                           n * sizeof(T)));
    capacity_ = n;
  }
  // Grows by `n` elements (capacity at least doubling when it must grow) and
  // returns the first new one, unwritten.
  T* extend(std::size_t n) {
    if (n > capacity_ - size_) {
      if (n > static_cast<std::size_t>(-1) / sizeof(T) - size_) {
        throw OutOfMemoryError((static_cast<double>(size_) + static_cast<double>(n)) * sizeof(T));
      }
      const std::size_t wanted = size_ + n;
      const std::size_t doubled = capacity_ > static_cast<std::size_t>(-1) / sizeof(T) / 2
                                      ? wanted
                                      : 2 * capacity_;
      reserve(doubled > wanted ? doubled : wanted);
    }
    T* const first = data_ + size_;
    size_ += n;
    return first;
  }
  // See release_elements.
  void release(std::size_t begin, std::size_t end) noexcept {
    if (data_ != nullptr) {
      large_memory::release(data_, capacity_ * sizeof(T), begin * sizeof(T), end * sizeof(T));
    }
  }

 private:
  void free() noexcept {
    if (data_ != nullptr) large_memory::deallocate(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kavro
