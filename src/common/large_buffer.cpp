/*
 * Hands out raw memory blocks from one of two sources, chosen by size alone: malloc below
 * kMapThreshold, private anonymous mappings from there up. Nothing is stored beside a block, so
 * the byte count passed to the later calls decides which source it is taken to come from and how
 * long its mapping is; it must be the count last given to allocate or reallocate. Failing to get
 * memory throws OutOfMemoryError, while the calls that only advise on pages ignore failure.
 */
#include "common/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/errors.h"

namespace kavro::large_memory {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long reported = sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

// A sum past the top of size_t wraps to a small result, which map and reallocate detect as a
// length below the bytes asked for.
std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept {
  return (bytes + unit - 1) / unit * unit;
}

bool is_mapped(std::size_t bytes) noexcept { return bytes >= kMapThreshold; }

// The length of the mapping that holds a mapped block of `bytes`.
std::size_t mapping_length(std::size_t bytes) noexcept {
  // With 4 KiB pages, 300,000 bytes map as 303,104 (74 pages), while 3 MiB maps as 4 MiB.
  return round_up(bytes, bytes >= kHugePage ? kHugePage : page_size());
}

void* map(std::size_t bytes) {
  const std::size_t length = mapping_length(bytes);
  if (length < bytes) throw OutOfMemoryError(static_cast<double>(bytes));  // rounding overflowed
  if (length < kHugePage) {
    void* const block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw OutOfMemoryError(static_cast<double>(bytes));
    return block;
  }
  // Over-map by one huge page, then unmap the unaligned head and the tail.
  if (length + kHugePage < length) throw OutOfMemoryError(static_cast<double>(bytes));
  void* const region =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw OutOfMemoryError(static_cast<double>(bytes));
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  // For a 4 MiB length and a region starting 0.5 MiB past a boundary, 1.5 MiB goes from the head
  // and 0.5 MiB from the tail.
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(region, aligned - start);
  const std::uintptr_t tail = aligned + length;
  const std::uintptr_t region_end = start + length + kHugePage;
  if (region_end > tail) munmap(reinterpret_cast<void*>(tail), region_end - tail);
  void* const block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // advice only: failure changes nothing
  return block;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (is_mapped(bytes)) return map(bytes);
  // malloc(0) may return null, which would pass for a lack of memory.
  void* const block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw OutOfMemoryError(static_cast<double>(bytes));
  return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (is_mapped(bytes)) {
    munmap(block, mapping_length(bytes));
  } else {
    std::free(block);
  }
}

void* reallocate(void* block, std::size_t old_bytes, std::size_t new_bytes) {
  if (is_mapped(old_bytes) && is_mapped(new_bytes)) {
    const std::size_t new_length = mapping_length(new_bytes);
    if (new_length < new_bytes) throw OutOfMemoryError(static_cast<double>(new_bytes));
    void* const moved = mremap(block, mapping_length(old_bytes), new_length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw OutOfMemoryError(static_cast<double>(new_bytes));
    // Growth may have just carried the block past kHugePage, so the advice is given again; this
    // also undoes an earlier opt-out through advise_huge_pages.
    if (new_length >= kHugePage) madvise(moved, new_length, MADV_HUGEPAGE);
    return moved;
  }
  // At least one size is below the threshold here. Allocating before freeing leaves the old block
  // intact if this throws.
  void* const moved = allocate(new_bytes);
  std::memcpy(moved, block, old_bytes < new_bytes ? old_bytes : new_bytes);
  deallocate(block, old_bytes);
  return moved;
}

void release(void* block, std::size_t bytes, std::size_t begin, std::size_t end) noexcept {
  if (block == nullptr || !is_mapped(bytes)) return;
  if (end > bytes) end = bytes;
  // Rounds inward, since a page shared with bytes outside the range must keep them: with 4 KiB
  // pages, [5000, 20000) gives back [8192, 16384).
  const std::size_t first = round_up(begin, page_size());
  const std::size_t last = end / page_size() * page_size();
  if (last <= first) return;
  madvise(static_cast<char*>(block) + first, last - first, MADV_DONTNEED);
}

void populate(void* block, std::size_t bytes, std::size_t begin, std::size_t end) noexcept {
#if defined(MADV_POPULATE_WRITE)
  if (block == nullptr || !is_mapped(bytes)) return;
  // The block's own pages only: the mapping may run on to a huge-page boundary.
  if (end > bytes) end = bytes;
  // Rounds outward, unlike release, because populating keeps what pages hold: [5000, 20000)
  // becomes [4096, 20480).
  const std::size_t first = begin / page_size() * page_size();
  const std::size_t last = round_up(end, page_size());
  if (last <= first) return;
  // Advice only: on kernels without it, or short of memory, the pages fault
  // in one by one as they are written, as they would have anyway.
  madvise(static_cast<char*>(block) + first, last - first, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
  (void)begin;
  (void)end;
#endif
}

void advise_huge_pages(void* block, std::size_t bytes, bool huge) noexcept {
  if (block == nullptr || bytes < kHugePage) return;
  madvise(block, mapping_length(bytes), huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

}  // namespace kavro::large_memory
