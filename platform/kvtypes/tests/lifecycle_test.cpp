// Life cycle of every owning record: construct, copy, assign, swap, destruct twice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvtypes/kvtypes.h"

namespace {

// One traits struct per record: how to fill it, where its storage is, how to compare and swap.
struct MatrixRecord {
  using Type = KvMatrix;
  // Seed 1 gives 3 rows and seed 2 gives 2, so assigning one to the other changes the shape.
  // Values name their place: seed 1, row 2, column 1 is 121.
  static void fill(KvMatrix& m, int seed) {
    KvMatrix fresh(2 + seed % 2, 3);
    for (KvSize r = 0; r < fresh.rows(); ++r)
      for (KvSize c = 0; c < fresh.cols(); ++c) fresh(r, c) = seed * 100 + r * 10 + c;
    m = fresh;
  }
  static const void* storage(const KvMatrix& m) { return m.m_data; }
  static std::string text(const KvMatrix& m) {
    std::string s = std::to_string(m.rows()) + "x" + std::to_string(m.cols()) + ":";
    for (KvSize r = 0; r < m.rows(); ++r)
      for (KvSize c = 0; c < m.cols(); ++c) s += std::to_string(m(r, c)) + ",";
    return s;
  }
  static void swap(KvMatrix& a, KvMatrix& b) { KvMatrix_swap(&a, &b); }
  static void destruct(KvMatrix& m) { KvMatrix_destruct(&m); }
};

struct VectorRecord {
  using Type = KvVector;
  // Odd seeds give four values and even ones three: seed 1 is 10 to 13, seed 2 is 20 to 22.
  static void fill(KvVector& v, int seed) {
    KvVector fresh(3 + seed % 2);
    for (KvSize i = 0; i < fresh.size(); ++i) fresh[i] = seed * 10 + i;
    v = fresh;
  }
  static const void* storage(const KvVector& v) { return v.m_data; }
  static std::string text(const KvVector& v) {
    std::string s = std::to_string(v.size()) + ":";
    for (KvSize i = 0; i < v.size(); ++i) s += std::to_string(v[i]) + ",";
    return s;
  }
  static void swap(KvVector& a, KvVector& b) { KvVector_swap(&a, &b); }
  static void destruct(KvVector& v) { KvVector_destruct(&v); }
};

struct StringRecord {
  using Type = KvString;
  static void fill(KvString& s, int seed) { s = KvString(("text number " + std::to_string(seed)).c_str()); }
  static const void* storage(const KvString& s) { return s.m_data; }
  static std::string text(const KvString& s) { return s.toStdString(); }
  static void swap(KvString& a, KvString& b) { KvArray_swap(&a, &b); }
  static void destruct(KvString& s) { KvArray_destruct(&s); }
};

struct IntArrayRecord {
  using Type = KvIntArray;
  // Grows by push_back from an empty array to 3 + seed items: seed 1 gives 10 to 13.
  static void fill(KvIntArray& a, int seed) {
    KvIntArray fresh;
    for (int i = 0; i < 3 + seed; ++i) fresh.push_back(seed * 10 + i);
    a = fresh;
  }
  static const void* storage(const KvIntArray& a) { return a.m_data; }
  static std::string text(const KvIntArray& a) {
    std::string s;
    for (int v : a) s += std::to_string(v) + ",";
    return s;
  }
  static void swap(KvIntArray& a, KvIntArray& b) { KvArray_swap(&a, &b); }
  static void destruct(KvIntArray& a) { KvArray_destruct(&a); }
};

// Items that own storage themselves: copies must copy the texts, not their pointers.
struct StringArray : KvArrayImpl<KvString, &g_kvStringArrayDescriptor, StringArray> {
  using KvArrayImpl::KvArrayImpl;
};
struct StringArrayRecord {
  using Type = StringArray;
  // Seed 1 gives "item 10" to "item 12"; the temporaries are gone after each push_back, so the
  // array must hold copies of them.
  static void fill(StringArray& a, int seed) {
    StringArray fresh;
    for (int i = 0; i < 2 + seed; ++i) fresh.push_back(KvString(("item " + std::to_string(seed * 10 + i)).c_str()));
    a = fresh;
  }
  // Points at the first item's text rather than the array's block, since a shallow copy would have
  // its own block yet share the texts. An empty array has no first item to look at.
  static const void* storage(const StringArray& a) { return a.size() ? a[0].m_data : nullptr; }
  static std::string text(const StringArray& a) {
    std::string s;
    for (const KvString& item : a) s += item.toStdString() + ",";
    return s;
  }
  static void swap(StringArray& a, StringArray& b) { KvArray_swap(&a, &b); }
  static void destruct(StringArray& a) { KvArray_destruct(&a); }
};

// Each typed test below runs once per record and reaches what differs between them through the
// traits.
template <typename R>
class RecordLifeCycle : public ::testing::Test {};
using Records = ::testing::Types<MatrixRecord, VectorRecord, StringRecord, IntArrayRecord, StringArrayRecord>;
TYPED_TEST_SUITE(RecordLifeCycle, Records);

TYPED_TEST(RecordLifeCycle, CopyOwnsItsStorage) {
  using R = TypeParam;
  // On the heap, so that the source can be destroyed while the copy is still in use.
  auto* original = new typename R::Type();
  R::fill(*original, 1);
  const std::string expected = R::text(*original);
  typename R::Type copy(*original);
  EXPECT_NE(R::storage(copy), R::storage(*original));
  EXPECT_EQ(R::text(copy), expected);
  delete original;  // the copy must survive its source
  EXPECT_EQ(R::text(copy), expected);
}

TYPED_TEST(RecordLifeCycle, AssignReplacesWithoutSharingAndSurvivesSelfAssignment) {
  using R = TypeParam;
  typename R::Type a, b;
  R::fill(a, 1);
  R::fill(b, 2);
  // b already owns contents from seed 2, so the old storage must be replaced or overwritten.
  b = a;
  EXPECT_NE(R::storage(a), R::storage(b));
  EXPECT_EQ(R::text(b), R::text(a));
  const std::string before = R::text(a);
  typename R::Type& alias = a;
  // Through the reference the record is both source and target; releasing the target first would
  // lose the contents.
  a = alias;
  EXPECT_EQ(R::text(a), before);
  // Assigning an empty record empties the target.
  b = typename R::Type();
  // Compared with an empty record's text, because that differs by type: "0x0:" for a matrix,
  // nothing for a string.
  EXPECT_EQ(R::text(b), R::text(typename R::Type()));
}

TYPED_TEST(RecordLifeCycle, SwapExchangesContents) {
  using R = TypeParam;
  typename R::Type a, b, one, two;
  R::fill(a, 1);
  R::fill(b, 2);
  R::fill(one, 1);
  R::fill(two, 2);
  R::swap(a, b);
  EXPECT_EQ(R::text(a), R::text(two));
  EXPECT_EQ(R::text(b), R::text(one));
}

TYPED_TEST(RecordLifeCycle, DestructIsSafeToRepeat) {
  using R = TypeParam;
  typename R::Type a;
  R::fill(a, 3);
  // The first call must clear the pointer, or the second would free the same block again.
  R::destruct(a);
  R::destruct(a);
  EXPECT_EQ(R::storage(a), nullptr);
  EXPECT_EQ(R::text(a), R::text(typename R::Type()));
  R::fill(a, 4);  // an emptied record is usable again; its destructor runs a third destruct
  EXPECT_NE(R::storage(a), nullptr);
}

// Views look at storage owned elsewhere: destroying or emptying them must leave it alone.
TEST(RecordViews, DestroyingViewsLeavesCallerStorageIntact) {
  // These arrays live on the stack, so freeing them through a view would corrupt the program.
  double values[6] = {1, 2, 3, 4, 5, 6};
  int ints[3] = {7, 8, 9};
  {
    // The final 0 is the flags argument: without KVDF_Managed, KvVector_destruct, for example,
    // leaves the data alone.
    KvMatrix m(values, 2, 3, 3, 0);
    KvVector v(values, 6, 0);
    // Two values of v from index 3, so segment[0] is values[3].
    KvVector segment(2, v, 3);
    KvIntArray a(ints, 3, 0);
    segment[0] = 40;
    m(0, 0) = 10;
    EXPECT_EQ(a[2], 9);
    KvMatrix_destruct(&m);
    KvVector_destruct(&v);
    KvArray_destruct(&a);
  }
  // Writes through a view reach the caller's array, and the values stay after the views are gone.
  EXPECT_EQ(values[0], 10);
  EXPECT_EQ(values[3], 40);
  EXPECT_EQ(values[5], 6);
  EXPECT_EQ(ints[2], 9);
}

TEST(RecordViews, ChangingAnArrayViewCopiesTheItemsFirst) {
  int ints[4] = {1, 2, 3, 4};
  KvIntArray view(ints, 4, 0);
  // The erase leaves {2, 3, 4} in a block of the view's own, to which 5 is then added.
  view.erase(0);
  view.push_back(5);
  EXPECT_EQ(ints[0], 1);  // the caller's storage is untouched
  EXPECT_EQ(ints[3], 4);
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[0], 2);
  EXPECT_EQ(view[3], 5);
  EXPECT_NE(view.data(), ints);
}

TEST(RecordViews, StringArrayViewNeverDestroysTheItemsItLooksAt) {
  KvString items[2] = {KvString("left"), KvString("right")};
  {
    StringArray view(items, 2, 0);
    view.erase(0);  // works on copies
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].toStdString(), "right");
  }
  EXPECT_EQ(items[0].toStdString(), "left");
  EXPECT_EQ(items[1].toStdString(), "right");
}

TEST(RecordViews, FixedSizeVectorCopiesKeepTheirOwnStorage) {
  KvVector3 a(1, 2, 3);
  // A KvVector3 points to storage inside itself; copying the pointer would leave b looking into a.
  KvVector3 b(a);
  a[0] = 9;
  EXPECT_EQ(b.data(), b.m_storage);
  EXPECT_EQ(b[0], 1);
  // Equal sizes let the values be copied in place, so b keeps pointing at its own storage.
  b = a;
  EXPECT_EQ(b.data(), b.m_storage);
  EXPECT_EQ(b[0], 9);
}

TEST(KvArrayRecord, ItemsOfAnotherTypeAreRefused) {
  KvIntArray ints(4);
  KvByteArray bytes(2);
  EXPECT_EQ(KvArray_copy(&bytes, &ints), KRV_INVALIDPARAM);
  EXPECT_EQ(KvArray_append(&bytes, &ints), KRV_INVALIDPARAM);
  EXPECT_EQ(bytes.size(), 2u);
}

TEST(KvStringRecord, AssignAndAppendAcceptTextFromTheStringItself) {
  KvString s("abcdef");
  // The source lies inside the string being replaced, so it must be read before that storage is
  // freed or overwritten. "abcdef" from index 2 gives "cde".
  KvString_assign(&s, 4, s.c_str() + 2);  // three characters and the terminator
  EXPECT_EQ(s.toStdString(), "cde");
  s.append(s);
  EXPECT_EQ(s.toStdString(), "cdecde");
  s.append(s.c_str() + 4);
  EXPECT_EQ(s.toStdString(), "cdecdede");
}

TEST(KvStringRecord, SizedConstructionAndHelpers) {
  EXPECT_TRUE(KvString(1, "").empty());
  EXPECT_TRUE(KvString(0, "").empty());
  // The size counts the terminator, so 4 keeps three characters.
  EXPECT_EQ(KvString(4, "abcdef").toStdString(), "abc");
  EXPECT_EQ(KvString(std::string("from std")).toStdString(), "from std");
  EXPECT_EQ(KvString(std::string()).m_size, 0u);
  KvString s("a");
  s.append(static_cast<const char*>(nullptr)).append("").append("bc");
  EXPECT_EQ(s.toStdString(), "abc");
  EXPECT_EQ(s.m_size, 4u);
}

TEST(KvStringRecord, SizedConstructionNeverReadsPastTheText) {
  // Exactly as long as the text: a read beyond it is a heap overflow under the address sanitizer.
  const std::unique_ptr<char[]> ab(new char[3]{'a', 'b', 0});
  // Asking for 100 gives size 3: reading stops at the text's terminator and the size follows what
  // was found.
  const KvString longer(100, ab.get());
  EXPECT_EQ(longer.toStdString(), "ab");
  EXPECT_EQ(longer.m_size, 3u);
  EXPECT_EQ(KvString(3, ab.get()).toStdString(), "ab");
  EXPECT_EQ(KvString(2, ab.get()).toStdString(), "a");
  // Size 0 takes the length from the text itself, unlike 2, which cuts it to one character.
  EXPECT_EQ(KvString(0, ab.get()).toStdString(), "ab");
  const KvString zeros(5, nullptr);  // a null text: four zero characters and the terminator
  EXPECT_EQ(zeros.m_size, 5u);
  EXPECT_EQ(zeros.length(), 4u);
  EXPECT_EQ(zeros.toStdString(), std::string(4, '\0'));
}

TEST(KvStringRecord, ItemOperationsWorkOnTheCharactersBeforeTheTerminator) {
  // A text is its characters before the terminating zero, zero bytes among them included: every
  // operation leaves the terminator last, so length, size and the characters always agree (and a
  // read of the text as a C string ends inside the storage, which the address sanitizer checks).
  struct Case {
    const char* name;
    std::string initial;
    std::function<void(KvString&)> change;
    std::string text;
  };
  // setSize and KvArray_resize differ: setSize(4) turns "ab" into three zero characters, while
  // resizing "abcdef" to 3 keeps "ab". Positions and counts past the end are clipped to the text:
  // insert at 7 appends to "ab", and swapping with index 2, the terminator, does nothing.
  const std::vector<Case> cases = {
      {"push_back on the empty string", "", [](KvString& s) { s.push_back('x'); }, "x"},
      {"push_back appends to the text", "ab", [](KvString& s) { s.push_back('q'); }, "abq"},
      {"push_back of a zero character", "ab", [](KvString& s) { s.push_back(0); }, std::string("ab\0", 3)},
      {"insert at the front of the empty string", "", [](KvString& s) { s.insert('y', 0); }, "y"},
      {"insert past the end appends", "ab", [](KvString& s) { s.insert('y', 7); }, "aby"},
      {"clear, then push_back", "ab", [](KvString& s) { s.clear(); s.push_back('z'); }, "z"},
      {"erase of the terminator erases nothing", "ab", [](KvString& s) { s.erase(2); }, "ab"},
      {"erase beyond the end stops at the text's end", "abcdef", [](KvString& s) { s.erase(2, KvSize(1) << 31); }, "ab"},
      {"erase of everything", "abc", [](KvString& s) { s.erase(0, KvSize_npos); }, ""},
      {"erase keeps characters after a zero byte", std::string("a\0bc", 4), [](KvString& s) { s.erase(3); },
       std::string("a\0b", 3)},
      {"setSize counts the terminator; new characters are zeros", "ab", [](KvString& s) { s.setSize(4); },
       std::string(3, '\0')},
      {"swap never moves the terminator", "ab", [](KvString& s) { s.swap(1, 2); }, "ab"},
      {"swap of two characters", "ab", [](KvString& s) { s.swap(0, 1); }, "ba"},
      {"generic append takes the other's characters", "ab",
       [](KvString& s) { s.KvArrayImpl::append(KvString("cd")); }, "abcd"},
      {"resize to fewer items keeps the terminator", "abcdef", [](KvString& s) { KvArray_resize(&s, 3); }, "ab"},
      {"reverse as an array reverses the characters", "abc", [](KvString& s) { KvArray_reverse(&s); }, "cba"},
      {"append after a zero byte", std::string("a\0b", 3), [](KvString& s) { s.append(KvString("c")); },
       std::string("a\0bc", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvString s;
    // data() of a std::string is followed by a zero, so one extra item brings the terminator
    // along; passing the size keeps zero bytes inside the text.
    KvString_assign(&s, c.initial.size() + 1, c.initial.data());
    c.change(s);
    EXPECT_EQ(s.toStdString(), c.text);
    EXPECT_EQ(s.length(), c.text.size());
    // An empty text may be held as size 0 or as a lone terminator, so its size is not fixed here.
    EXPECT_EQ(s.m_size, c.text.empty() ? s.m_size : c.text.size() + 1);
    EXPECT_EQ(s.empty(), c.text.empty());
    // A C string ends at the first zero byte: "a\0b" reads as "a". Without a zero, find gives npos
    // and substr the whole text.
    EXPECT_EQ(std::string(s.c_str()), c.text.substr(0, c.text.find('\0')));
  }
}

TEST(KvStringRecord, SearchAndComparisonSeeOnlyTheCharacters) {
  const KvString abc("abc");
  EXPECT_EQ(abc.find('c'), 2u);
  EXPECT_EQ(abc.find(0), KvSize_npos);  // the terminator is not a character
  KvString holdsZero;
  KvString_assign(&holdsZero, 4, std::string("a\0b", 3).c_str());
  EXPECT_EQ(holdsZero.find(0), 1u);
  EXPECT_EQ(holdsZero.length(), 3u);
  KvString onlyTerminator(1, nullptr);
  // Resized explicitly, so the check covers a lone terminator whichever way the constructor stores
  // a one-item string.
  KvArray_resize(&onlyTerminator, 1);  // a record of one item: the terminator alone
  ASSERT_EQ(onlyTerminator.m_size, 1u);
  const KvString empty;
  EXPECT_EQ(KvArray_compare(&onlyTerminator, &empty), 0);  // both empty texts
  EXPECT_NE(KvArray_compare(&abc, &holdsZero), 0);
}

TEST(KvStringRecord, UnterminatedViewIsReadWithinItsSize) {
  char bytes[3] = {'x', 'y', 'z'};
  KvString view;
  // Set up by hand as a view: the bytes have no terminator, and flags of 0 mark them as not owned.
  view.m_data = bytes;
  view.m_size = view.m_reserved = 3;
  view.m_flags = 0;
  // The last item is not zero, so all three count as characters.
  EXPECT_EQ(view.length(), 3u);
  KvString copy("<");
  copy.append(view);
  EXPECT_EQ(copy.toStdString(), "<xyz");
}

}  // namespace
