#include "platform/secret.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kelto::platform {
namespace {

// Memory the test owns: buffers are handed out from it and never returned, so what a secret leaves in
// a buffer it has given back can still be read.
struct Arena {
  alignas(16) std::array<char, 4096> bytes{};
  std::size_t used = 0;

  bool holds(std::string_view text) const {
    return std::string_view(bytes.data(), bytes.size()).find(text) != std::string_view::npos;
  }
  bool clean() const {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  }
};

template <class T>
struct ArenaAllocator {
  using value_type = T;

  explicit ArenaAllocator(Arena* a) : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(std::size_t n) {
    const std::size_t size = (n * sizeof(T) + 15) / 16 * 16;
    if (arena->used + size > arena->bytes.size()) throw std::bad_alloc();
    T* p = reinterpret_cast<T*>(arena->bytes.data() + arena->used);
    arena->used += size;
    return p;
  }
  void deallocate(T*, std::size_t) {}

  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena == b.arena; }

  Arena* arena;
};

using Tested = BasicSecret<ArenaAllocator<char>>;

// Longer than any text kept inside the string object itself, so it lives in the arena.
const std::string kFirst(64, 'F');
const std::string kSecond(80, 'S');

TEST(Secret, WipesItsBufferWhenDroppedOrReplaced) {
  Arena arena;
  const ArenaAllocator<char> alloc(&arena);
  {
    Tested a(kFirst, alloc);
    ASSERT_TRUE(arena.holds(kFirst));
    Tested copy(a);
    Tested moved(std::move(copy));
    EXPECT_EQ(moved, kFirst);
    a = Tested(kSecond, alloc);  // move assignment over a text of its own
    EXPECT_EQ(a.view(), kSecond);
    moved = a;  // copy assignment over a text of its own
    EXPECT_EQ(moved.view(), kSecond);
    EXPECT_FALSE(arena.holds(kFirst)) << "a replaced text stays behind";
  }
  EXPECT_TRUE(arena.clean()) << "a dropped secret left bytes behind";
}

TEST(Secret, WipeClearsTheWholeBufferShortOrLong) {
  for (const std::string_view text : {std::string_view("pw"), std::string_view(kFirst)}) {
    std::string s(text);
    const char* buffer = s.data();
    const std::size_t capacity = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buffer) << "the buffer stays with the text";
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; })) << text.size();
  }
}

TEST(Secret, TakesAStringsBufferAndWipesWhatAShortOneLeaves) {
  std::string shortText = "abc";
  const char* left = shortText.data();
  const Secret s(std::move(shortText));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(std::all_of(left, left + shortText.capacity(), [](char c) { return c == 0; }));

  std::string longText = kFirst;
  const char* buffer = longText.data();
  const Secret taken(std::move(longText));
  EXPECT_EQ(taken.view().data(), buffer) << "a long text is taken over, not copied";
}

}  // namespace
}  // namespace kelto::platform
