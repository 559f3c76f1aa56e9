/*
 * Links the checksum code into a test and pins its zero-length result.
 */
#include <gtest/gtest.h>
#include "checksum.h"
TEST(Smoke, Builds) { EXPECT_EQ(0xFFFF, in_cksum("", 0)); }
