#pragma once

// Every tuning constant of the model and the learner, with the reason for its
// value. None of them changes a result: trees, labels and errors are the same
// whatever they are set to; they trade speed against memory and the latency of
// a stop request. The binding keeps its own (when a call lets go of the
// interpreter lock, how often it looks for signals).

#include <cstddef>

namespace kavro::tuning {

// --- The worker pool ---

// Below this many elementary steps (entries or rows touched) a loop runs on the
// calling thread: handing it to the pool would cost more than it saves.
inline constexpr std::size_t kParallelGrain = std::size_t{1} << 14;

// A node whose samples times features fall below this is grown, with its whole
// subtree, as one task beside the subtrees of other such nodes. Its own search
// and partition would barely use the pool (a loop goes parallel from
// kParallelGrain steps, and a few units do not keep several threads busy),
// while a subtree of this size is tens of microseconds of work at least, worth
// a task's scheduling.
inline constexpr std::size_t kSubtreeWork = 4 * kParallelGrain;

// --- Interruption ---

// Steps of work between two readings of the clock, which decides whether the
// caller's hook is due: reading it costs tens of nanoseconds, too much for
// every small node.
inline constexpr std::size_t kStepsPerClockRead = std::size_t{1} << 14;

// Rows (or labels) that a set-up loop passes over between two check points:
// with the usual few to few dozen features this is tens of thousands of steps,
// tens of microseconds, and checking costs nothing measurable beside it.
inline constexpr std::size_t kRowsPerCheck = 4096;

// Check-point steps per row that predict walks: a walk touches one node per level.
inline constexpr std::size_t kStepsPerRow = 32;

// --- The presort and the sweep ---

// Entries per block of one pass of the presort, and the most blocks: a block
// is one unit on the pool with its own counters (3 x 2048), so a few per
// thread balance the load while their counters stay few.
inline constexpr std::size_t kSortBlockEntries = std::size_t{1} << 15;
inline constexpr std::size_t kMaxSortBlocks = 8;

// Below this many entries a comparison sort wins: the radix sort clears,
// counts and sums its 3 x 2048 counters whatever the size, work that about a
// thousand entries' n log n comparisons (some 10,000) only begin to outweigh.
inline constexpr std::size_t kRadixSortFrom = 1024;

// Bits of one radix digit: three passes cover the 32 bits (11 + 11 + 10), and
// a pass's 2048 counters (16 KiB) stay in the first-level cache while every
// entry bumps one of them. Bytes would take four passes over the entries;
// 16-bit digits two passes, but with 512 KiB of counters that miss the cache
// on every entry.
inline constexpr int kRadixDigitBits = 11;

// --- Giving memory back while a tree grows ---

// While the top of the tree grows on the calling thread, completed positions
// of the sorted entries go back in steps of at least this many bytes of one
// feature's entries, and in at most kReleaseSteps steps: a system call per
// feature per step.
inline constexpr std::size_t kReleaseStepBytes = std::size_t{64} << 10;
inline constexpr std::size_t kReleaseSteps = 16;

// Positions per chunk once subtrees grow as tasks, each chunk given back by the
// thread that completes the last subtree in it: the training set's size over
// kReleaseChunksPerSet, rounded down to a power of two, and at least
// kReleaseChunk. Each chunk costs a system call per feature, and on a virtual
// machine each call interrupts the other threads of the process to flush their
// address translations, some 30 microseconds each here. With 32 chunks those
// calls took 40 of the 50 ms that the subtrees of a 500,000 x 20 fit at depth
// 8 grow in. Fewer, larger chunks hold the tags longer while the subtrees'
// nodes grow: with 4 to 7 the extra peak of an unlimited fit of 50,000 x 16
// with 2 threads rose from 1.17 to 1.31 x its input; 16 to 31 chunks keep it
// at 1.16 and halve the calls. 2,048 positions are two 4 KiB
// pages of one feature's 4-byte tags. Each feature's tags start on a page, so
// a chunk is whole pages with 4 KiB pages; with larger pages the release
// rounds inward, and gives back less.
inline constexpr std::size_t kReleaseChunk = 2048;
inline constexpr std::size_t kReleaseChunksPerSet = 16;

// --- Prediction ---

// Rows of one unit of a pooled predict: enough that handing out a unit (a
// microsecond or so) costs little beside its walks, few enough that blocks
// spread evenly and the calling thread reaches a check point every few tens of
// microseconds. A batch goes to the pool from kParallelGrain / kStepsPerRow rows.
inline constexpr std::size_t kPredictBlockRows = 256;

// Copying the tree into its packed form costs a few nanoseconds a node,
// walking a row through a large tree hundreds: the copy pays from one row per
// this many nodes.
inline constexpr std::size_t kNodesPerRowForPackedCopy = 16;

// Rows the packed walk takes side by side: enough loads in flight to hide most
// of a wait for memory, few enough that every lane's state stays in registers
// or the first-level cache.
inline constexpr std::size_t kPackedWalkLanes = 16;

// --- Large buffers ---

// Blocks of this many bytes or more are mapped from the kernel and unmapped
// when freed (smaller ones come from malloc: mapping them would cost more
// system calls than they are worth).
inline constexpr std::size_t kMapThreshold = std::size_t{256} << 10;
// Blocks of this size or more are aligned to it and offered for transparent
// huge pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The presort's arrays (the tags, the value copy, the side marks) take huge
// pages from this size on. Below it they keep small pages, which hold no more
// than is used (a block's last huge page would be faulted in whole, up to 2 MiB
// more, a large part of a small set's memory). Above it the few MiB lost are
// little beside the block, and small pages cost far more: the radix passes
// and the partition write or read all over tens of MiB, and with 4 KiB pages
// nearly every access misses the address translation cache.
inline constexpr std::size_t kHugePagesFrom = std::size_t{64} << 20;

}  // namespace kavro::tuning
