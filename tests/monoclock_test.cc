// The shared monotonic clock: each unit read between two readings of
// CLOCK_MONOTONIC itself.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "util/monoclock.h"

namespace {

uint64_t SystemNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(MonoClock, EachUnitLiesBetweenTwoReadingsOfTheSystemClock) {
  for (int i = 0; i < 100; i++) {
    uint64_t before = SystemNs();
    uint64_t ns = MonoNs();
    uint64_t us = MonoUs();
    uint64_t ms = MonoMs();
    uint64_t after = SystemNs();
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
    EXPECT_LE(before / 1000, us);
    EXPECT_LE(us, after / 1000);
    EXPECT_LE(before / 1000000, ms);
    EXPECT_LE(ms, after / 1000000);
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(us / 1000, ms);
  }
}

}  // namespace
