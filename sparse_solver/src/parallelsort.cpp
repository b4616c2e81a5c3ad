#include "parallelsort.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace qon_solver::detail {

namespace {

constexpr size_t kParallelThreshold = size_t(1) << 15;
constexpr unsigned kMaxThreads = 8;

bool keyLess(const MatrixElement& a, const MatrixElement& b) { return a.key() < b.key(); }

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

  std::vector<std::future<void>> tasks;
  tasks.reserve(threads);
  for (unsigned k = 0; k < threads; ++k)
    tasks.push_back(std::async(std::launch::async, [first, &bounds, k] {
      std::stable_sort(first + bounds[k], first + bounds[k + 1], keyLess);
    }));
  for (auto& t : tasks) t.get();

  // Pairwise merges of neighbouring runs, each round into the other buffer. std::merge takes
  // equal keys from the left run first, which keeps the result stable.
  std::vector<MatrixElement> buffer(count);
  MatrixElement* src = first;
  MatrixElement* dst = buffer.data();
  while (bounds.size() > 2) {
    std::vector<size_t> next;
    next.reserve(bounds.size() / 2 + 2);
    tasks.clear();
    const size_t runs = bounds.size() - 1;
    for (size_t r = 0; r < runs; r += 2) {
      const size_t lo = bounds[r];
      next.push_back(lo);
      if (r + 1 < runs) {
        const size_t mid = bounds[r + 1], hi = bounds[r + 2];
        tasks.push_back(std::async(std::launch::async, [=] {
          std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, keyLess);
        }));
      } else {
        const size_t hi = bounds[r + 1];
        std::copy(src + lo, src + hi, dst + lo);
      }
    }
    next.push_back(count);
    for (auto& t : tasks) t.get();
    bounds.swap(next);
    std::swap(src, dst);
  }
  if (src != first) std::copy(src, src + count, first);
}

}  // namespace qon_solver::detail
