// The rule for records in use, without Python: which marks meet, that a refused call marks nothing,
// that marking never waits, and that a call whose marks cannot be stored leaves no mark behind.
#include "ombrixzel_pc_sdk/recordsinuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

namespace {

std::atomic<bool> g_failAllocations{false};

}  // namespace

// Lets a test make the next allocations fail. The replacements pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  if (g_failAllocations.load()) throw std::bad_alloc();
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kvuse::CallUse;
using kvuse::Mode;
using kvuse::RecordInUse;

struct Record {
  char bytes[32];
};

// Marks what a call asked for, as the module's wrappers do: requests first, then the CallUse.
std::optional<CallUse>& call(std::optional<CallUse>& slot, std::initializer_list<kvuse::Use> uses) {
  for (const kvuse::Use& u : uses)
    kvuse::request(reinterpret_cast<const void*>(u.begin), u.end - u.begin, u.mode);
  slot.emplace();
  return slot;
}

kvuse::Use use(const void* record, size_t bytes, Mode mode) {
  const auto begin = reinterpret_cast<uintptr_t>(record);
  return {begin, begin + bytes, mode};
}

TEST(RecordsInUse, ACallMeetsOnlyTheMarksItConflictsWith) {
  Record a{}, b{};
  struct Case {
    const char* name;
    kvuse::Use held;
    kvuse::Use asked;
    bool refused;
  };
  const Case cases[] = {
      {"reads share", use(&a, sizeof a, Mode::Read), use(&a, sizeof a, Mode::Read), false},
      {"a change meets a read", use(&a, sizeof a, Mode::Read), use(&a, sizeof a, Mode::Change), true},
      {"a read meets a change", use(&a, sizeof a, Mode::Change), use(&a, sizeof a, Mode::Read), true},
      {"changes meet", use(&a, sizeof a, Mode::Change), use(&a, sizeof a, Mode::Change), true},
      {"another record is free", use(&a, sizeof a, Mode::Change), use(&b, sizeof b, Mode::Change), false},
      {"a member meets its record", use(&a, sizeof a, Mode::Change), use(&a.bytes[8], 8, Mode::Read), true},
      {"a record meets its member", use(&a.bytes[8], 8, Mode::Change), use(&a, sizeof a, Mode::Read), true},
      {"neighbouring bytes are free", use(&a.bytes[0], 8, Mode::Change), use(&a.bytes[8], 8, Mode::Change), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CallUse> holder, asker;
    call(holder, {c.held});
    if (c.refused) {
      EXPECT_THROW(call(asker, {c.asked}), RecordInUse);
      EXPECT_FALSE(asker.has_value());
    } else {
      EXPECT_NO_THROW(call(asker, {c.asked}));
    }
  }
  EXPECT_EQ(kvuse::g_calls, nullptr);
}

TEST(RecordsInUse, ARefusedCallMarksNothingAndAReturnedCallFreesItsRecords) {
  Record a{}, b{};
  std::optional<CallUse> reader, both, writer;
  call(reader, {use(&a, sizeof a, Mode::Read)});
  // b is free, a is not: nothing of the call is marked, so b stays free.
  EXPECT_THROW(call(both, {use(&b, sizeof b, Mode::Change), use(&a, sizeof a, Mode::Change)}), RecordInUse);
  EXPECT_FALSE(CallUse::used(&b, sizeof b));
  // One call may ask for a record twice (a += a): its own marks never refuse it.
  std::optional<CallUse> self;
  EXPECT_NO_THROW(call(self, {use(&b, sizeof b, Mode::Change), use(&b, sizeof b, Mode::Read)}));
  self.reset();
  reader.reset();
  EXPECT_NO_THROW(call(writer, {use(&a, sizeof a, Mode::Change)}));
  EXPECT_TRUE(CallUse::changing(&a, sizeof a));
  writer.reset();
  EXPECT_FALSE(CallUse::used(&a, sizeof a));
}

TEST(RecordsInUse, CallsReturningInAnyOrderLeaveTheOthersMarked) {
  Record r[3] = {};
  std::optional<CallUse> calls[3];
  for (int i = 0; i < 3; ++i) call(calls[i], {use(&r[i], sizeof r[i], Mode::Change)});
  for (int order : {1, 0, 2}) {
    calls[order].reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CallUse::used(&r[i], sizeof r[i]), calls[i].has_value()) << order << i;
  }
}

TEST(RecordsInUse, ACallWhoseMarksCannotBeStoredLeavesNoMark) {
  // More records than a call keeps inline: their store is allocated, and that may fail.
  Record r[10] = {};
  for (Record& x : r) kvuse::request(&x, sizeof x, Mode::Change);
  g_failAllocations = true;
  std::optional<CallUse> failed;
  EXPECT_THROW(failed.emplace(), std::bad_alloc);
  g_failAllocations = false;
  for (Record& x : r) EXPECT_FALSE(CallUse::used(&x, sizeof x));
  // Nothing stays asked for either: the next call marks only its own record.
  std::optional<CallUse> next;
  call(next, {use(&r[0], sizeof r[0], Mode::Read)});
  EXPECT_FALSE(CallUse::used(&r[1], sizeof r[1]));
  EXPECT_TRUE(CallUse::used(&r[0], sizeof r[0]));
}

TEST(RecordsInUse, TooManyRecordsInOneCallAreRefusedWithoutAMark) {
  Record r[kvuse::Pending::kMost + 1] = {};
  for (Record& x : r) kvuse::request(&x, sizeof x, Mode::Read);
  std::optional<CallUse> c;
  EXPECT_THROW(c.emplace(), std::length_error);
  EXPECT_EQ(kvuse::g_calls, nullptr);
  EXPECT_EQ(kvuse::g_pending.count, 0u);
}

}  // namespace
