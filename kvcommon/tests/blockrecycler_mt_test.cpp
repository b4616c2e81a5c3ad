// The pool's block recycler: the shared list never holds more than its limit, also when a thread
// that ends hands its own blocks back.
#include "../src/threads/blockrecycler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A block size of its own: the pool's entries never come from this recycler.
using Recycler = karvex::detail::BlockRecycler<72>;

void giveAll(std::vector<void*>& blocks) {
  for (void* b : blocks) Recycler::give(b);
  blocks.clear();
}

std::vector<void*> take(long n) {
  std::vector<void*> blocks;
  for (long i = 0; i < n; ++i) blocks.push_back(Recycler::take());
  return blocks;
}

}  // namespace

TEST(BlockRecycler, TheSharedListKeepsItsLimitWhenAThreadHandsItsBlocksBack) {
  const long most = Recycler::kMostShared;
  // Fill the shared list; what does not fit goes back to the allocator.
  std::vector<void*> blocks = take(most + 100);
  giveAll(blocks);
  EXPECT_LE(Recycler::sharedForTesting(), most);
  // A thread takes the whole shared list as its own and uses one block of it; while it still
  // holds the rest, the shared list fills again. Its end then hands back more than fits.
  std::vector<void*> used;
  std::atomic<bool> holding{false}, end{false};
  std::thread holder([&] {
    used = take(1);
    holding = true;
    while (!end.load()) std::this_thread::yield();
  });
  while (!holding.load()) std::this_thread::yield();
  blocks = take(most);
  giveAll(blocks);
  EXPECT_LE(Recycler::sharedForTesting(), most);
  end = true;
  holder.join();
  EXPECT_LE(Recycler::sharedForTesting(), most);
  giveAll(used);
  EXPECT_LE(Recycler::sharedForTesting(), most);
}
