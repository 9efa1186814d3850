/*
 * Exercises the byte cursor through its read, skip and status calls. Correct reads consume bytes
 * in sequence, while one read past the end leaves the cursor failed for good.
 */
#include <gtest/gtest.h>

#include "core/byte_cursor.h"

namespace {

TEST(ByteCursor, DecodesBothByteOrders) {
  const uint8_t bytes[] = {0xA5, 0x55, 0xFF, 0x00, 0x12, 0x34, 0x80};
  ByteCursor c = byte_cursor_make(bytes);
  uint32_t u32;
  uint16_t u16;
  uint8_t u8;
  ASSERT_TRUE(byte_cursor_u32le(c, &u32));
  // Least significant byte first: A5 55 FF 00 becomes 0x00FF55A5.
  EXPECT_EQ(u32, 0x00FF55A5u);
  ASSERT_TRUE(byte_cursor_u16be(c, &u16));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(byte_cursor_u8(c, &u8));
  EXPECT_EQ(u8, 0x80);
  EXPECT_TRUE(byte_cursor_at_end(c));
  EXPECT_TRUE(byte_cursor_ok(c));
}

TEST(ByteCursor, ShortReadIsAStatusAndSticks) {
  const uint8_t bytes[] = {1, 2, 3};
  ByteCursor c = byte_cursor_make(bytes);
  uint32_t u32 = 99;
  EXPECT_FALSE(byte_cursor_u32le(c, &u32));
  // The preset 99 shows that a failed read writes zero instead of leaving the output untouched.
  EXPECT_EQ(u32, 0u);
  EXPECT_FALSE(byte_cursor_ok(c));
  // Once failed, even reads that would fit answer false: a run of reads is
  // checked once at its end.
  uint8_t u8 = 7;
  EXPECT_FALSE(byte_cursor_u8(c, &u8));
  EXPECT_EQ(u8, 0);
  EXPECT_EQ(byte_cursor_left(c), 0u);

  ByteCursor d = byte_cursor_make(bytes);
  std::span<const uint8_t> view;
  EXPECT_FALSE(byte_cursor_bytes(d, 4, &view));
  EXPECT_TRUE(view.empty());
  EXPECT_FALSE(byte_cursor_skip(d, 1));
}

TEST(ByteCursor, HugeLengthDoesNotWrap) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  ByteCursor c = byte_cursor_make(bytes);
  ASSERT_TRUE(byte_cursor_skip(c, 2));
  // A plain sum would wrap: 2 + SIZE_MAX is 1, which looks in range for four bytes.
  EXPECT_FALSE(byte_cursor_skip(c, SIZE_MAX));
  EXPECT_FALSE(byte_cursor_ok(c));
}

}  // namespace
