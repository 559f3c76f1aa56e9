// The table of finished transfers: what it matches, how long it keeps an
// entry, and which entry it gives up when full.

#include "finished.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct in6_addr Addr(const char *text) {
  struct in6_addr a;
  // inet_pton returns 1 only for a valid address text. EXPECT is used because the ASSERT macros
  // return without a value and do not compile in a function that returns one.
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1);
  return a;
}

class FinishedTest : public ::testing::Test {
 protected:
  void SetUp() override { finished_init(&table_); }
  bool Has(const char *addr, in_port_t port, const char *name, int64_t nowMs) {
    struct in6_addr a = Addr(addr);
    // The table takes ports in network byte order, so both helpers convert and the tests can use
    // plain numbers.
    return finished_contains(&table_, &a, htons(port), name, nowMs);
  }
  void Add(const char *addr, in_port_t port, const char *name, int64_t nowMs) {
    struct in6_addr a = Addr(addr);
    finished_add(&table_, &a, htons(port), name, nowMs);
  }
  finishedTable table_;
};

TEST_F(FinishedTest, MatchesAddressPortAndNameWhileKept) {
  const int64_t t = 1000;
  Add("::ffff:127.0.0.1", 5000, "dir/file", t);
  // The rows below each change one part of this entry or the time of asking. An entry is still
  // found at kFinishedKeepMs - 1 after it was added and gone at kFinishedKeepMs. A shorter and a
  // longer name must both fail, so a prefix is no match.
  struct Case {
    const char *addr;
    in_port_t port;
    const char *name;
    int64_t at;
    bool want;
  } cases[] = {
      {"::ffff:127.0.0.1", 5000, "dir/file", t, true},
      {"::ffff:127.0.0.1", 5000, "dir/file", t + kFinishedKeepMs - 1, true},
      {"::ffff:127.0.0.1", 5000, "dir/file", t + kFinishedKeepMs, false},
      {"::ffff:127.0.0.1", 5001, "dir/file", t, false},
      {"::ffff:127.0.0.2", 5000, "dir/file", t, false},
      {"::1", 5000, "dir/file", t, false},
      {"::ffff:127.0.0.1", 5000, "dir/fil", t, false},
      {"::ffff:127.0.0.1", 5000, "dir/file2", t, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.addr) + " " + std::to_string(k.port) + " " + k.name + " " +
                 std::to_string(k.at));
    EXPECT_EQ(Has(k.addr, k.port, k.name, k.at), k.want);
  }
}

TEST_F(FinishedTest, FullTableForgetsTheOldest) {
  // Ports count from 1 and times rise with them, so port 1 is the oldest entry.
  for (int i = 0; i < kFinishedEntries; i++)
    Add("::1", static_cast<in_port_t>(i + 1), "f", 100 + i);
  Add("::1", 60000, "f", 100 + kFinishedEntries);
  EXPECT_FALSE(Has("::1", 1, "f", 100 + kFinishedEntries));
  // Port 2 was added at 101 and is asked for at 100 + kFinishedEntries, an age of kFinishedEntries
  // - 1. The test therefore needs kFinishedEntries to be smaller than kFinishedKeepMs, or entries
  // would be missing through age and not through a full table.
  for (int i = 1; i < kFinishedEntries; i++) {
    ASSERT_TRUE(Has("::1", static_cast<in_port_t>(i + 1), "f", 100 + kFinishedEntries)) << i;
  }
  EXPECT_TRUE(Has("::1", 60000, "f", 100 + kFinishedEntries));
}

}  // namespace
