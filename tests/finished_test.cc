// The table of finished transfers: what it matches, how long it keeps an
// entry, and that when full it refuses rather than forget a young entry.

#include "finished.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
  void SetUp() override { ASSERT_TRUE(finished_init(&table_, kCapacity)); }
  void TearDown() override { finished_free(&table_); }
  bool Has(const char *addr, in_port_t port, const char *name, int64_t nowMs) {
    struct in6_addr a = Addr(addr);
    return finished_contains(&table_, &a, htons(port), name, nowMs);
  }
  bool Add(const char *addr, in_port_t port, const char *name, int64_t nowMs) {
    struct in6_addr a = Addr(addr);
    return finished_add(&table_, &a, htons(port), name, nowMs);
  }
  static constexpr uint32_t kCapacity = 1024;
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

// A full table forgets no entry younger than kFinishedKeepMs: the add is
// refused. Once the oldest has expired there is room again.
TEST_F(FinishedTest, FullTableRefusesRatherThanForget) {
  for (uint32_t i = 0; i < kCapacity; i++) {
    ASSERT_TRUE(Add("::1", static_cast<in_port_t>(i + 1), "f", 100 + i)) << i;
  }
  const int64_t now = 100 + kCapacity;
  EXPECT_FALSE(Add("::1", 60000, "f", now));
  EXPECT_FALSE(Has("::1", 60000, "f", now));
  for (uint32_t i = 0; i < kCapacity; i++) {
    ASSERT_TRUE(Has("::1", static_cast<in_port_t>(i + 1), "f", now)) << i;
  }
  EXPECT_EQ(finished_expire(&table_, now), kCapacity);
  // The first entry (at 100) expires at 100 + kFinishedKeepMs.
  const int64_t later = 100 + kFinishedKeepMs;
  EXPECT_TRUE(Add("::1", 60000, "f", later));
  EXPECT_FALSE(Has("::1", 1, "f", later));
  EXPECT_TRUE(Has("::1", 2, "f", later));
  EXPECT_TRUE(Has("::1", 60000, "f", later));
  EXPECT_FALSE(Add("::1", 60001, "f", later));
}

// Random adds and lookups over many rounds of the ring, against a plain
// list: the same answers, entries unlinked from their chains as they
// expire, and a refusal exactly when every entry is young.
TEST(FinishedModel, AgreesWithAList) {
  const uint32_t kCap = 64;
  finishedTable t;
  ASSERT_TRUE(finished_init(&t, kCap));
  struct Kept {
    in_port_t port;
    std::string name;
    int64_t at;
  };
  std::vector<Kept> model;
  std::mt19937 rng(7);
  struct in6_addr a = Addr("::1");
  int64_t now = 1;
  int refused = 0;
  for (int step = 0; step < 200000; step++) {
    now += static_cast<int64_t>(rng() % 400) + (rng() % 1000 == 0 ? kFinishedKeepMs : 0);
    in_port_t port = static_cast<in_port_t>(rng() % 50);
    std::string name = "n" + std::to_string(rng() % 40);
    size_t live = 0;
    bool want = false;
    for (const Kept &k : model) {
      if (now - k.at >= kFinishedKeepMs) continue;
      live++;
      want = want || (k.port == port && k.name == name);
    }
    ASSERT_EQ(want, finished_contains(&t, &a, port, name.c_str(), now)) << step;
    if (rng() % 2 == 0) {
      bool added = finished_add(&t, &a, port, name.c_str(), now);
      ASSERT_EQ(live < kCap, added) << step;
      if (added) model.push_back(Kept{port, name, now});
      refused += !added;
    }
    if (model.size() > 4 * kCap) model.erase(model.begin(), model.begin() + kCap);
  }
  EXPECT_GT(refused, 0) << "the table was never full";
  finished_free(&t);
}

}  // namespace
