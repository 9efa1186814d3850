/*
 * Checks the byte buffer and the pointer list through their contents and through their raw fields,
 * such as capacity, read position and slots. Bytes enter a buffer by set or append and leave by
 * read_byte, while unread_text looks at what remains without consuming it. A list slot holds a
 * copy when the append gives a size and the caller's own pointer when the size is 0. Buffers end
 * in os_buf_free and lists in os_list_destroy, so a leak checker sees any storage left behind.
 */
#include "platform/os_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the unread bytes, so the result stays valid when a later append moves the storage. A null
// answer becomes an empty string.
std::string unread_text(OsBuffer* b) {
  uint32_t n = 0;
  const uint8_t* p = os_buf_unread(b, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Growth adds no slack: capacity goes 0, 5, 6 along with the length.
TEST(OsBuffer, EmptyBufferGrowsToExactlyWhatIsAppended) {
  OsBuffer* b = os_buf_new(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->length, 0u);
  ASSERT_EQ(os_buf_append(b, "hello", 5), 1);
  EXPECT_EQ(b->capacity, 5u);
  EXPECT_EQ(b->length, 5u);
  ASSERT_EQ(os_buf_append(b, "!", 1), 1);
  EXPECT_EQ(b->capacity, 6u);
  EXPECT_EQ(unread_text(b), "hello!");
  os_buf_free(b);
}

TEST(OsBuffer, MadeWithASizeHoldsThatManyBytesAndSetKeepsTheStorage) {
  OsBuffer b;
  os_buf_init(&b, 8);
  EXPECT_EQ(b.heap, 0u);
  // The size given counts as content from the start: length is 8, not 0.
  EXPECT_EQ(b.length, 8u);
  EXPECT_EQ(b.capacity, 8u);
  uint8_t* storage = b.data;
  ASSERT_EQ(os_buf_set(&b, "abc", 3), 1);
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.data, storage);
  // Ten bytes exceed the capacity of 8, so this set has to grow the storage, to exactly 10.
  ASSERT_EQ(os_buf_set(&b, "0123456789", 10), 1);
  EXPECT_EQ(b.capacity, 10u);
  EXPECT_EQ(unread_text(&b), "0123456789");
  os_buf_free(&b);
  // The struct belongs to the caller (heap is 0), so its fields can still be read after the free.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity + b.length + b.read_pos, 0u);
}

TEST(OsBuffer, AppendWithoutSourceReservesBytes) {
  OsBuffer b;
  os_buf_init(&b, 0);
  ASSERT_EQ(os_buf_append(&b, "ab", 2), 1);
  ASSERT_EQ(os_buf_append(&b, nullptr, 10), 1);
  uint32_t n = 0;
  // Fetched after the append, since growing may move the storage. The first 2 bytes are "ab"; the
  // 10 reserved ones follow at p + 2 and are filled before they are read.
  uint8_t* p = os_buf_unread(&b, &n);
  EXPECT_EQ(n, 12u);
  std::memcpy(p + 2, "0123456789", 10);
  EXPECT_EQ(unread_text(&b), "ab0123456789");
  os_buf_free(&b);
}

TEST(OsBuffer, AppendDropsTheConsumedFront) {
  OsBuffer b;
  os_buf_init(&b, 0);
  ASSERT_EQ(os_buf_append(&b, "abcdef", 6), 1);
  uint8_t c = 0;
  ASSERT_EQ(os_buf_read_byte(&b, &c), 1);
  EXPECT_EQ(c, 'a');
  // A null destination discards the byte but still moves the read position.
  ASSERT_EQ(os_buf_read_byte(&b, nullptr), 1);
  uint8_t* storage = b.data;
  ASSERT_EQ(os_buf_append(&b, "gh", 2), 1);  // fits once the two read bytes go
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.capacity, 6u);
  EXPECT_EQ(b.length, 6u);
  EXPECT_EQ(b.read_pos, 0u);
  EXPECT_EQ(unread_text(&b), "cdefgh");

  // No room left: new storage of exactly unread + n, the read bytes dropped.
  ASSERT_EQ(os_buf_read_byte(&b, nullptr), 1);
  // One more read leaves 5 unread bytes, and 5 + 3 = 8 no longer fits the capacity of 6.
  ASSERT_EQ(os_buf_append(&b, "ijk", 3), 1);
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(unread_text(&b), "defghijk");
  os_buf_free(&b);
}

TEST(OsBuffer, ReadByteStopsAtTheEndAndAbsentBufferAnswersNothing) {
  OsBuffer b;
  os_buf_init(&b, 0);
  ASSERT_EQ(os_buf_append(&b, "x", 1), 1);
  EXPECT_EQ(os_buf_read_byte(&b, nullptr), 1);
  EXPECT_EQ(os_buf_read_byte(&b, nullptr), 0);
  os_buf_free(&b);

  EXPECT_EQ(os_buf_set(nullptr, "a", 1), 0);
  EXPECT_EQ(os_buf_append(nullptr, "a", 1), 0);
  EXPECT_EQ(os_buf_read_byte(nullptr, nullptr), 0);
  uint32_t n = 9;
  EXPECT_EQ(os_buf_unread(nullptr, &n), nullptr);
  os_buf_free(nullptr);
}

// The second argument of os_list_new is the growth step, with 0 for a fixed size. An append
// answers the index of the new slot, or -1 when the list is full and may not grow.
TEST(OsList, FixedListRefusesAndGrowingListGrowsByItsStep) {
  int a = 1, b = 2, c = 3;
  OsList* fixed = os_list_new(2, 0);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(os_list_append(fixed, &a, 0), 0);
  EXPECT_EQ(os_list_append(fixed, &b, 0), 1);
  EXPECT_EQ(os_list_append(fixed, &c, 0), -1);
  EXPECT_EQ(os_list_count(fixed), 2u);
  os_list_destroy(&fixed);
  EXPECT_EQ(fixed, nullptr);

  OsList* growing = os_list_new(2, 4);
  EXPECT_EQ(os_list_append(growing, &a, 0), 0);
  EXPECT_EQ(os_list_append(growing, &b, 0), 1);
  EXPECT_EQ(os_list_append(growing, &c, 0), 2);
  // The third append finds 2 slots in use and adds one step: 2 + 4 = 6.
  EXPECT_EQ(growing->capacity, 6u);
  EXPECT_EQ(os_list_get(growing, 2, nullptr), &c);
  for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(growing->items[i].ptr, nullptr);
  os_list_destroy(&growing);
}

TEST(OsList, OwnedCopiesAndBorrowedPointers) {
  OsList* list = os_list_new(1, 1);
  char text[] = "owned";
  // sizeof counts the terminator, 6 bytes in all, which the string comparison below relies on.
  ASSERT_EQ(os_list_append(list, text, sizeof text), 0);
  int borrowed = 7;
  ASSERT_EQ(os_list_append(list, &borrowed, 0), 1);
  text[0] = 'X';  // the list keeps its own copy
  uint32_t size = 0;
  EXPECT_STREQ(static_cast<char*>(os_list_get(list, 0, &size)), "owned");
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(os_list_get(list, 1, &size), &borrowed);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(os_list_get(list, 2, nullptr), nullptr);
  os_list_destroy(&list);  // frees the copy; ASan would report a leak
}

TEST(OsList, RemoveMovesTheRestDownAndZeroesTheLastSlot) {
  int v[3] = {10, 20, 30};
  OsList* list = os_list_new(3, 0);
  // Passing a size makes these owned copies, so the removal below also has a block to free.
  for (int& x : v) ASSERT_GE(os_list_append(list, &x, sizeof x), 0);
  ASSERT_EQ(os_list_remove(list, 0), 1);
  EXPECT_EQ(os_list_count(list), 2u);
  EXPECT_EQ(*static_cast<int*>(os_list_get(list, 0, nullptr)), 20);
  EXPECT_EQ(*static_cast<int*>(os_list_get(list, 1, nullptr)), 30);
  // Reads the slot array directly, past the count of 2, to see that no stale pointer remains there
  // to be freed twice.
  EXPECT_EQ(list->items[2].ptr, nullptr);
  EXPECT_EQ(list->items[2].size, 0u);
  // Index 2 equals the count after the removal, so it is already out of range.
  EXPECT_EQ(os_list_remove(list, 2), 0);
  EXPECT_EQ(os_list_remove(list, 99), 0);
  os_list_clear(list);
  EXPECT_EQ(os_list_count(list), 0u);
  os_list_destroy(&list);
}

TEST(OsList, FindByPointerOrByKeyBytes) {
  struct Rec {
    uint32_t id;
    char name[8];
  };
  Rec r0{1, "alpha"}, r1{2, "beta"}, r2{3, "alpha"};
  OsList* list = os_list_new(4, 0);
  ASSERT_EQ(os_list_append(list, &r0, 0), 0);
  ASSERT_EQ(os_list_append(list, nullptr, 0), 1);  // an empty slot never matches a key
  ASSERT_EQ(os_list_append(list, &r1, 0), 2);
  ASSERT_EQ(os_list_append(list, &r2, 0), 3);

  struct Case {
    // With len 0 the key is compared with the stored pointer itself; otherwise len bytes are
    // compared at offset within the item. The 6 for "alpha" takes in its terminator, so a longer
    // name starting the same way would not match.
    const void* key;
    uint32_t len;
    uint32_t offset;
    // First index looked at; a start past the end, such as 9 in a list of 4, finds nothing.
    uint32_t start;
    int32_t expected;
  };
  const Case cases[] = {
      {&r1, 0, 0, 0, 2},                       // pointer identity
      {nullptr, 0, 0, 0, 1},                   // the empty slot by identity
      {"alpha", 6, offsetof(Rec, name), 0, 0},
      {"alpha", 6, offsetof(Rec, name), 1, 3},  // start index skips item 0
      {"gamma", 6, offsetof(Rec, name), 0, -1},
      {&r2.id, 4, 0, 0, 3},
      {"alpha", 6, offsetof(Rec, name), 9, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os_list_find(list, c.key, c.len, c.offset, c.start), c.expected)
        << "start " << c.start << " len " << c.len;
  os_list_destroy(&list);
}

}  // namespace
