#include "parallelsort.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "locks.h"

namespace qon_solver::detail {

namespace {

constexpr size_t kParallelThreshold = size_t(1) << 15;
constexpr unsigned kMaxThreads = 8;
// Below this a comparison sort is as quick as setting up the buckets.
constexpr size_t kBucketThreshold = 256;
// Elements per column group: a group and its scratch copy stay in a core's own cache, and the
// scatter into groups writes to few enough places at once to stream through memory.
constexpr size_t kGroupTarget = 4096;
constexpr size_t kMaxGroups = size_t(1) << 13;
// A group above this size (a few very long columns) is sorted by comparison, so the scratch of a
// thread stays small whatever the distribution.
constexpr size_t kScratchLimit = size_t(1) << 16;
constexpr size_t kInsertionLimit = 24;
// Pieces of the list and runs of groups per thread of a parallel compress.
constexpr size_t kPiecesPerThread = 8;
constexpr int kMaxDigitBits = 12;

bool keyLess(const MatrixElement& a, const MatrixElement& b) { return a.key() < b.key(); }

uint32_t rowOf(int64_t key) { return static_cast<uint32_t>(static_cast<uint64_t>(key)); }
uint32_t colOf(int64_t key) { return static_cast<uint32_t>(static_cast<uint64_t>(key) >> 32); }

/// Runs job(k) for k = 0 .. count - 1, job 0 on the calling thread and the others on helper
/// threads, and waits for all of them. When a helper cannot be started (the process has no thread
/// to spare), the calling thread runs that job and the ones after it itself.
template <typename Job>
void runJobs(size_t count, const Job& job) {
  if (count == 0) return;
  std::vector<std::future<void>> helpers;
  size_t k = 1;
  try {
    helpers.reserve(count);
    for (; k < count; ++k) helpers.push_back(std::async(std::launch::async, [&job, k] { job(k); }));
  } catch (...) {
    // Left to this thread below.
  }
  job(0);
  for (; k < count; ++k) job(k);
  for (auto& h : helpers) h.get();
}

/// Runs work(t) for t = 0 .. threads - 1 as one team meeting at sync (made for `threads`), t = 0
/// on the calling thread. A helper that cannot be started leaves the team before the first
/// meeting, so the others do not wait for it; the team claims its work piece by piece, so they
/// also do its share.
template <typename Work>
void onThreads(unsigned threads, std::barrier<>& sync, const Work& work) {
  std::vector<std::future<void>> helpers;
  unsigned started = 1;
  try {
    helpers.reserve(threads);
    for (; started < threads; ++started)
      helpers.push_back(std::async(std::launch::async, [&work, t = started] { work(t); }));
  } catch (...) {
    // The team is smaller.
  }
  for (unsigned t = started; t < threads; ++t) sync.arrive_and_drop();
  work(0);
  for (auto& h : helpers) h.get();
}

/// Sums runs of equal keys of the sorted src into dst (which may be src itself).
size_t mergeRuns(const MatrixElement* src, size_t count, MatrixElement* dst, double minMagnitude) {
  size_t out = 0;
  for (size_t i = 0; i < count;) {
    const int64_t key = src[i].key();
    double sum = src[i].value();
    size_t j = i + 1;
    for (; j < count && src[j].key() == key; ++j) sum += src[j].value();
    // Cancelled and NaN sums are dropped (NaN fails the comparison).
    if (std::fabs(sum) >= minMagnitude) dst[out++] = MatrixElement(src[i].index(), sum);
    i = j;
  }
  return out;
}

/// Raw memory for elements (the passes write every slot before reading it).
struct Block {
  void* data = nullptr;
  size_t bytes = 0;
};

constexpr size_t kHugePage = size_t(2) << 20;

Block allocateBlock(size_t bytes) {
  Block b;
#ifdef MADV_HUGEPAGE
  if (bytes >= 4 * kHugePage) {
    // Huge pages: faulting in fresh 4 KiB pages costs about as much as all the bucketing.
    b.bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    b.data = std::aligned_alloc(kHugePage, b.bytes);
    if (!b.data) throw std::bad_alloc();
    madvise(b.data, b.bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages still work
    return b;
  }
#endif
  b.bytes = bytes;
  b.data = std::malloc(bytes);
  if (!b.data) throw std::bad_alloc();
  return b;
}

/// One large work buffer (8 MiB and more) kept from one compression to the next. A solver loop
/// compresses lists of about the same size again and again; reusing the buffer spares faulting in
/// fresh pages at every call (where page faults are slow, in a virtual machine, that alone took
/// longer than the bucketing). Any list under an eighth of the kept buffer's size releases it, so
/// a single large list does not pin its memory once the work has moved on to smaller ones.
class SpareBlock {
 public:
  static constexpr size_t kMinBytes = size_t(8) << 20;

  /// The kept buffer when it fits bytes, else a new one (the kept one released when too large).
  static Block take(size_t bytes) {
    Block spare;
    {
      std::lock_guard<std::mutex> lock(mutex());
      std::swap(spare, slot());
    }
    if (spare.data && spare.bytes >= bytes && spare.bytes / 8 <= bytes) return spare;
    std::free(spare.data);
    return allocateBlock(bytes);
  }
  static void give(Block b) {
    if (b.bytes >= kMinBytes) {
      std::lock_guard<std::mutex> lock(mutex());
      if (!slot().data || slot().bytes < b.bytes) std::swap(b, slot());
    }
    std::free(b.data);
  }

 private:
  static std::mutex& mutex() { return spareBlockMutex(); }
  // Never destroyed: a compression on a pool thread may still take or give the block while
  // exit() runs static destructors.
  static Block& slot() {
    static Block& s = *new Block;
    return s;
  }
};

/// Work storage for count elements, the spare block when it fits.
class ElementBuffer {
 public:
  explicit ElementBuffer(size_t count) {
    m_block = SpareBlock::take(std::max<size_t>(count, 1) * sizeof(MatrixElement));
    data = static_cast<MatrixElement*>(m_block.data);
  }
  ~ElementBuffer() { SpareBlock::give(m_block); }
  ElementBuffer(const ElementBuffer&) = delete;
  ElementBuffer& operator=(const ElementBuffer&) = delete;
  MatrixElement* data = nullptr;

 private:
  Block m_block;
};

/// Columns are cut into groups of 2^shift consecutive columns; within a group an element's place
/// is given by (column offset, row), a key of `bits` bits.
struct Grouping {
  int shift = 0;
  size_t groups = 1;
  int rowBits = 0;
  int bits = 0;

  Grouping(size_t count, uint32_t m, uint32_t n) {
    const size_t target = std::clamp<size_t>(count / kGroupTarget, 1, kMaxGroups);
    while (((n - 1) >> shift) + 1 > target) ++shift;
    groups = ((n - 1) >> shift) + 1;
    rowBits = static_cast<int>(std::bit_width(m - 1));
    bits = shift + rowBits;
  }
  size_t group(int64_t key) const { return colOf(key) >> shift; }
  uint64_t localKey(int64_t key) const {
    const uint64_t offset = colOf(key) & ((uint32_t(1) << shift) - 1);
    return (offset << rowBits) | rowOf(key);
  }
};

/// Per-thread scratch for sorting one group.
struct GroupScratch {
  std::vector<MatrixElement> elements;
  std::vector<uint32_t> histogram;
};

/// Stable sort of one group by key; returns where the sorted elements are (data or the scratch).
const MatrixElement* sortGroup(MatrixElement* data, size_t count, GroupScratch& scratch, const Grouping& g) {
  if (count <= kInsertionLimit) {
    for (size_t i = 1; i < count; ++i) {
      const MatrixElement e = data[i];
      size_t j = i;
      for (; j > 0 && data[j - 1].key() > e.key(); --j) data[j] = data[j - 1];
      data[j] = e;
    }
    return data;
  }
  if (count > scratch.elements.size() || g.bits == 0) {
    std::stable_sort(data, data + count, keyLess);
    return data;
  }
  // Least significant digit first; every pass is a stable counting sort.
  const int digitLimit = std::clamp(static_cast<int>(std::bit_width(count)) - 1, 4, kMaxDigitBits);
  const int passes = (g.bits + digitLimit - 1) / digitLimit;
  const int digitBits = (g.bits + passes - 1) / passes;
  const size_t radix = size_t(1) << digitBits;
  const uint64_t mask = radix - 1;
  scratch.histogram.assign(radix * static_cast<size_t>(passes), 0);
  uint32_t* hist = scratch.histogram.data();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = g.localKey(data[i].key());
    for (int p = 0; p < passes; ++p) ++hist[p * radix + ((key >> (p * digitBits)) & mask)];
  }
  MatrixElement* src = data;
  MatrixElement* dst = scratch.elements.data();
  for (int p = 0; p < passes; ++p) {
    uint32_t* h = hist + p * radix;
    const int shift = p * digitBits;
    if (h[(g.localKey(src[0].key()) >> shift) & mask] == count) continue;  // one digit value only
    uint32_t sum = 0;
    for (size_t d = 0; d < radix; ++d) {
      const uint32_t c = h[d];
      h[d] = sum;
      sum += c;
    }
    for (size_t i = 0; i < count; ++i) dst[h[(g.localKey(src[i].key()) >> shift) & mask]++] = src[i];
    std::swap(src, dst);
  }
  return src;
}

bool inRange(const MatrixElement& e, uint32_t m, uint32_t n) {
  return rowOf(e.key()) < m && colOf(e.key()) < n;
}

/// True when the list is already sorted with distinct keys and nothing would be dropped.
bool alreadyCompressed(const MatrixElement* first, size_t count, double minMagnitude) {
  for (size_t i = 0; i < count; ++i) {
    if (!(std::fabs(first[i].value()) >= minMagnitude)) return false;
    if (i > 0 && first[i - 1].key() >= first[i].key()) return false;
  }
  return true;
}

size_t sortThenMerge(MatrixElement* first, size_t count, unsigned threads, double minMagnitude) {
  sortByKey(first, count, threads);
  return mergeRuns(first, count, first, minMagnitude);
}

}  // namespace

unsigned sortThreads(size_t count) {
  if (count < kParallelThreshold) return 1;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::min(hw, kMaxThreads);
}

void sortByKey(MatrixElement* first, size_t count, unsigned threads) {
  if (count < 2) return;
  if (threads <= 1 || count < 2 * size_t(threads)) {
    std::stable_sort(first, first + count, keyLess);
    return;
  }
  // Chunk boundaries; chunk k is [bounds[k], bounds[k + 1]).
  std::vector<size_t> bounds(threads + 1);
  for (unsigned k = 0; k <= threads; ++k) bounds[k] = count * k / threads;

  runJobs(threads, [first, &bounds](size_t k) { std::stable_sort(first + bounds[k], first + bounds[k + 1], keyLess); });

  // Pairwise merges of neighbouring runs, each round into the other buffer. std::merge takes
  // equal keys from the left run first, which keeps the result stable.
  std::vector<MatrixElement> buffer(count);
  MatrixElement* src = first;
  MatrixElement* dst = buffer.data();
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    runJobs((runs + 1) / 2, [src, dst, runs, &bounds](size_t pair) {
      const size_t r = 2 * pair, lo = bounds[r];
      if (r + 1 < runs)
        std::merge(src + lo, src + bounds[r + 1], src + bounds[r + 1], src + bounds[r + 2], dst + lo, keyLess);
      else
        std::copy(src + lo, src + bounds[r + 1], dst + lo);  // the last run has no partner
    });
    std::vector<size_t> next;
    next.reserve(runs / 2 + 2);
    for (size_t r = 0; r < runs; r += 2) next.push_back(bounds[r]);
    next.push_back(count);
    bounds.swap(next);
    std::swap(src, dst);
  }
  if (src != first) std::copy(src, src + count, first);
}

size_t sortAndSum(MatrixElement* first, size_t count, int32_t m, int32_t n, unsigned threads, double minMagnitude) {
  if (count == 0) return 0;
  if (alreadyCompressed(first, count, minMagnitude)) return count;
  if (count < kBucketThreshold || m <= 0 || n <= 0) return sortThenMerge(first, count, threads, minMagnitude);
  const uint32_t um = static_cast<uint32_t>(m), un = static_cast<uint32_t>(n);
  const Grouping g(count, um, un);
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count / kGroupTarget) + 1));

  // The list is cut into pieces and the groups into runs of about equal element counts, several
  // per thread: threads take the next piece or run as they come free, so one thread that the
  // machine delays holds up little. The serial case has one piece and one run.
  const size_t pieces = threads == 1 ? 1 : std::min<size_t>(size_t(threads) * kPiecesPerThread, count / 1024);
  const size_t runs = threads == 1 ? 1 : size_t(threads) * kPiecesPerThread;
  std::vector<size_t> piece(pieces + 1);
  for (size_t p = 0; p <= pieces; ++p) piece[p] = count * p / pieces;
  std::vector<size_t> place(pieces * g.groups, 0);
  std::vector<char> outside(pieces, 0);
  std::vector<size_t> start(g.groups + 1), firstGroup(runs + 1), kept(g.groups, 0), target(g.groups + 1, 0);
  std::optional<ElementBuffer> grouped;
  std::vector<GroupScratch> scratch(threads);
  MatrixElement* B = nullptr;

  auto countPiece = [&](size_t p) {
    size_t* h = place.data() + p * g.groups;
    for (size_t i = piece[p]; i < piece[p + 1]; ++i) {
      if (!inRange(first[i], um, un)) {
        outside[p] = 1;
        return;
      }
      ++h[g.group(first[i].key())];
    }
  };
  // Between the passes, on one thread: the groups' places, the runs, the work storage. False
  // when the list goes to the comparison sort instead.
  auto layOut = [&]() {
    if (std::find(outside.begin(), outside.end(), 1) != outside.end()) return false;
    // Group k starts at start[k]; piece p writes its elements of group k from place[p][k] on,
    // after those of the earlier pieces, so the scatter is stable.
    size_t running = 0, largest = 0;
    for (size_t k = 0; k < g.groups; ++k) {
      start[k] = running;
      for (size_t p = 0; p < pieces; ++p) {
        const size_t c = place[p * g.groups + k];
        place[p * g.groups + k] = running;
        running += c;
      }
      largest = std::max(largest, running - start[k]);
    }
    start[g.groups] = running;
    // A few columns holding most of the list: one comparison sort on all threads does better.
    if (largest > kScratchLimit && largest > count / 4) return false;
    for (size_t r = 0; r < runs; ++r)
      firstGroup[r] = static_cast<size_t>(std::lower_bound(start.begin(), start.end() - 1, count * r / runs) -
                                          start.begin());
    firstGroup[runs] = g.groups;
    grouped.emplace(count);
    B = grouped->data;
    for (auto& sc : scratch) sc.elements.resize(std::min(largest, kScratchLimit));
    return true;
  };
  auto scatterPiece = [&](size_t p) {
    size_t* at = place.data() + p * g.groups;
    for (size_t i = piece[p]; i < piece[p + 1]; ++i) B[at[g.group(first[i].key())]++] = first[i];
  };

  if (threads == 1) {
    countPiece(0);
    if (!layOut()) return sortThenMerge(first, count, 1, minMagnitude);
    scatterPiece(0);
    // Each sorted group is merged straight into its final place in the list.
    size_t out = 0;
    for (size_t k = 0; k < g.groups; ++k) {
      const size_t size = start[k + 1] - start[k];
      if (size == 0) continue;
      const MatrixElement* sorted = sortGroup(B + start[k], size, scratch[0], g);
      out += mergeRuns(sorted, size, first + out, minMagnitude);
    }
    return out;
  }

  // One team of threads for all passes, meeting at a barrier between them; thread 0 does the
  // serial steps. Nothing a pass does can throw, except the allocations of layOut.
  std::barrier<> sync(static_cast<std::ptrdiff_t>(threads));
  std::atomic<size_t> nextCount{0}, nextScatter{0}, nextSort{0}, nextCopy{0};
  bool bucketed = true;
  std::exception_ptr failure;
  onThreads(threads, sync, [&](unsigned t) {
    for (size_t p; (p = nextCount.fetch_add(1)) < pieces;) countPiece(p);
    sync.arrive_and_wait();
    if (t == 0) {
      try {
        bucketed = layOut();
      } catch (...) {
        failure = std::current_exception();
        bucketed = false;
      }
    }
    sync.arrive_and_wait();
    if (!bucketed) return;
    for (size_t p; (p = nextScatter.fetch_add(1)) < pieces;) scatterPiece(p);
    sync.arrive_and_wait();
    // Each group sorted and merged into the front of its own slot.
    for (size_t r; (r = nextSort.fetch_add(1)) < runs;)
      for (size_t k = firstGroup[r]; k < firstGroup[r + 1]; ++k) {
        const size_t size = start[k + 1] - start[k];
        if (size == 0) continue;
        const MatrixElement* sorted = sortGroup(B + start[k], size, scratch[t], g);
        kept[k] = mergeRuns(sorted, size, B + start[k], minMagnitude);
      }
    sync.arrive_and_wait();
    if (t == 0)
      for (size_t k = 0; k < g.groups; ++k) target[k + 1] = target[k] + kept[k];
    sync.arrive_and_wait();
    // The merged groups, one after the other, back into the list.
    for (size_t r; (r = nextCopy.fetch_add(1)) < runs;)
      for (size_t k = firstGroup[r]; k < firstGroup[r + 1]; ++k)
        std::copy(B + start[k], B + start[k] + kept[k], first + target[k]);
  });
  if (failure) std::rethrow_exception(failure);
  if (!bucketed) return sortThenMerge(first, count, threads, minMagnitude);
  return target[g.groups];
}

}  // namespace qon_solver::detail
