/*
 * Pins the version numbers at 1, 2 and 1, and the text at "1.2.1".
 */
#include <gtest/gtest.h>

#include "core/system/version.h"

TEST(Version, TextIsFormedFromTheThreeNumbers) {
  int major = 0, minor = 0, patch = 0;
  sys_version_numbers(&major, &minor, &patch);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(patch, 1);
  EXPECT_STREQ(sys_version_text(), "1.2.1");
}
