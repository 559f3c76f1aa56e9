// The proxy's pure parts: its table of clients (eviction order, the hash
// index against a model under churn) and its address rules (which targets
// would reach the proxy's own socket) and the runs of datagrams one
// segmented send carries.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "proxy/endpoint.h"
#include "proxy/flowtable.h"
#include "proxy/segments.h"

namespace {

// `host` (IPv4 or IPv6 text) and `port` as a socket address.
sockaddr_storage Addr(const std::string &host, uint16_t port) {
  // Zeroing first leaves the fields not set below, such as the IPv6 flow label and scope, at 0.
  sockaddr_storage a{};
  sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&a);
  sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr), 1) << host;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
  }
  return a;
}

TEST(FlowTable, EvictsTheFlowIdleLongest) {
  FlowTable t(4, 1);
  const sockaddr_storage a = Addr("127.0.0.1", 1001), b = Addr("127.0.0.1", 1002),
                         c = Addr("::1", 1003), d = Addr("10.0.0.4", 1001),
                         e = Addr("127.0.0.1", 1005);
  // The rising times make a the idlest and fill all four slots. Insert must then refuse rather
  // than evict on its own: making room is the caller's job, through Oldest and Remove.
  uint32_t ia = t.Insert(a, 1), ib = t.Insert(b, 2), ic = t.Insert(c, 3), id = t.Insert(d, 4);
  ASSERT_TRUE(t.full());
  EXPECT_EQ(t.Insert(e, 5), FlowTable::kNone) << "a full table took a fifth flow";
  EXPECT_EQ(t.Oldest(), ia);
  t.Touch(ia, 6);  // order now b c d a
  EXPECT_EQ(t.Oldest(), ib);
  t.Remove(t.Oldest());
  EXPECT_EQ(t.Find(b), FlowTable::kNone);
  uint32_t ie = t.Insert(e, 7);  // c d a e
  EXPECT_EQ(ie, ib) << "the evicted flow's index is handed out again";
  t.Touch(ic, 8);  // d a e c
  std::vector<uint32_t> order;
  // Draining from the oldest end exposes the whole recency order, and Oldest must give kNone once
  // the table is empty.
  while (t.Oldest() != FlowTable::kNone) {
    order.push_back(t.Oldest());
    t.Remove(t.Oldest());
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{id, ia, ie, ic}));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.Find(a), FlowTable::kNone);
}

// Random inserts, touches and removals against a map, on a tight table (long
// probe runs, many holes closed) and a roomy one.
TEST(FlowTable, MatchesAModelUnderChurn) {
  for (uint32_t capacity : {3u, 8u, 300u}) {
    SCOPED_TRACE(capacity);
    FlowTable t(capacity, 0x5eed + capacity);
    std::map<std::pair<int, int>, uint32_t> model;  // (host, port) -> index
    // Index to the time of its last insert or touch. Its keys are exactly the live indices, so
    // each change to the model must be made here too.
    std::map<uint32_t, uint64_t> last;
    auto key = [](int host, int port) {
      char text[32];
      if (host % 2 == 0) {
        snprintf(text, sizeof text, "127.0.%d.%d", host / 256, host % 256);
      } else {
        snprintf(text, sizeof text, "fd00::%x", host);
      }
      return Addr(text, static_cast<uint16_t>(port));
    };
    // The start is fixed and not zero, since a xorshift would stay at zero for ever. Every run and
    // every capacity draws from the same sequence.
    uint32_t x = 12345;
    for (uint64_t now = 1; now <= 20000; now++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Seven hosts times 3 * capacity + 5 ports: at capacity 3 that is 98 possible clients for 3
      // slots, so the small table is soon full and keeps evicting.
      int host = static_cast<int>(x % 7), port = static_cast<int>((x >> 8) % (3 * capacity + 5));
      sockaddr_storage k = key(host, port);
      auto it = model.find({host, port});
      uint32_t found = t.Find(k);
      ASSERT_EQ(found == FlowTable::kNone, it == model.end()) << "step " << now;
      if (it != model.end()) {
        ASSERT_EQ(found, it->second);
        ASSERT_TRUE(SameEndpoint(t.Client(found), k));
        // The top four bits give 0 to 15, of which 0, 3, 6, 9, 12 and 15 remove the flow: 6 hits
        // in 16. The others refresh it.
        if ((x >> 28) % 3 == 0) {
          t.Remove(found);
          model.erase(it);
          last.erase(found);
        } else {
          t.Touch(found, now);
          last[found] = now;
        }
      } else {
        if (t.full()) {
          // The oldest by the model is the one the table offers.
          uint32_t oldest = last.begin()->first;
          // Each step stamps at most one flow with its own `now`, so no two times are equal and
          // the oldest is unambiguous.
          for (const auto &l : last) {
            if (l.second < last[oldest]) oldest = l.first;
          }
          ASSERT_EQ(t.Oldest(), oldest);
          // The model is keyed by endpoint, so the evicted index has to be searched for by value.
          // The loop must stop at the erase, which invalidates m.
          for (auto m = model.begin(); m != model.end(); ++m) {
            if (m->second == oldest) {
              model.erase(m);
              break;
            }
          }
          t.Remove(oldest);
          last.erase(oldest);
        }
        uint32_t f = t.Insert(k, now);
        ASSERT_NE(f, FlowTable::kNone);
        ASSERT_LT(f, capacity);
        // `last` still holds every live index here, so a hit would mean two clients sharing one
        // slot.
        ASSERT_EQ(last.count(f), 0u) << "index " << f << " handed out twice";
        model[{host, port}] = f;
        last[f] = now;
      }
      ASSERT_EQ(t.size(), model.size());
    }
  }
}

TEST(Endpoint, MappedAddressesAndHashes) {
  // The ports differ on purpose: SameHost ignores them, while SameEndpoint below must not.
  EXPECT_TRUE(SameHost(Addr("127.0.0.1", 1), Addr("::ffff:127.0.0.1", 2)));
  EXPECT_FALSE(SameHost(Addr("127.0.0.1", 1), Addr("127.0.0.2", 1)));
  EXPECT_FALSE(SameEndpoint(Addr("127.0.0.1", 1), Addr("127.0.0.1", 2)));
  EXPECT_TRUE(SameEndpoint(Addr("::1", 7), Addr("::1", 7)));
  // The flow label is no part of the endpoint.
  sockaddr_storage labelled = Addr("::1", 7);
  reinterpret_cast<sockaddr_in6 *>(&labelled)->sin6_flowinfo = htonl(0x12345);
  EXPECT_EQ(HashEndpoint(labelled, 9), HashEndpoint(Addr("::1", 7), 9));
  EXPECT_NE(HashEndpoint(Addr("::1", 7), 9), HashEndpoint(Addr("::1", 8), 9));
}

struct SelfCase {
  const char *listen;
  const char *target;
  bool targetIsLocal;  // what binding to the target's address would show
  // The answer expected when both ports are equal; with different ports the test expects false for
  // every row.
  bool reaches;
};

TEST(Endpoint, TargetsThatReachTheListener) {
  const SelfCase cases[] = {
      {"::", "127.0.0.1", true, true},
      {"::", "::1", true, true},
      {"::", "::ffff:127.0.0.1", true, true},
      {"::", "0.0.0.0", false, true},
      {"::", "::", false, true},
      {"::", "192.0.2.7", true, true},  // an address of this host
      {"::", "192.0.2.7", false, false},
      {"0.0.0.0", "127.0.0.1", true, true},
      {"0.0.0.0", "::1", true, false},  // an IPv4 socket hears no IPv6
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.0.0.1", "0.0.0.0", false, true},
      {"127.0.0.1", "::ffff:127.0.0.1", true, true},
      {"127.0.0.1", "127.0.0.2", true, false},
      {"::1", "::", false, true},
      {"::1", "127.0.0.1", true, false},
  };
  for (const SelfCase &c : cases) {
    EXPECT_EQ(ReachesListener(Addr(c.listen, 9000), Addr(c.target, 9000), c.targetIsLocal),
              c.reaches)
        << c.listen << " <- " << c.target;
    EXPECT_FALSE(ReachesListener(Addr(c.listen, 9000), Addr(c.target, 9001), true))
        << "another port: " << c.listen << " <- " << c.target;
  }
}

}  // namespace

struct RunCase {
  const char *name;
  std::vector<size_t> sizes;
  std::vector<int> dest;  // an index into two addresses, per datagram
  unsigned maxSegments;
  size_t maxBytes;
  // Run lengths in order; they add up to the number of datagrams.
  std::vector<unsigned> counts;  // the runs expected
};

TEST(SegmentRuns, SplitWhereOneSendCannotCarryOn) {
  // For the byte limit, 1000 + 1000 fits in 2500 but a third would make 3000, hence runs of 2 and
  // 1. A shorter datagram may only close a run, so 100, 40, 100, 100 splits after the 40.
  const RunCase cases[] = {
      {"equal datagrams", {100, 100, 100}, {0, 0, 0}, 64, 65507, {3}},
      {"a shorter last one", {100, 100, 40}, {0, 0, 0}, 64, 65507, {3}},
      {"nothing after a shorter one", {100, 40, 100, 100}, {0, 0, 0, 0}, 64, 65507, {2, 2}},
      {"a longer one starts a run", {100, 200, 200}, {0, 0, 0}, 64, 65507, {1, 2}},
      {"another destination", {100, 100, 100, 100}, {0, 0, 1, 1}, 64, 65507, {2, 2}},
      {"an empty datagram alone", {100, 0, 0, 100}, {0, 0, 0, 0}, 64, 65507, {1, 1, 1, 1}},
      {"the segment limit", {10, 10, 10, 10, 10}, {0, 0, 0, 0, 0}, 2, 65507, {2, 2, 1}},
      {"the byte limit", {1000, 1000, 1000}, {0, 0, 0}, 64, 2500, {2, 1}},
      {"one datagram", {1400}, {0}, 64, 65507, {1}},
  };
  // Same host, different ports: a port change alone must end a run.
  const sockaddr_storage to[2] = {Addr("127.0.0.1", 1001), Addr("127.0.0.1", 1002)};
  for (const RunCase &c : cases) {
    const unsigned n = static_cast<unsigned>(c.sizes.size());
    std::vector<iovec> iov(n);
    std::vector<sockaddr_storage> dest(n);
    for (unsigned i = 0; i < n; i++) {
      // No payload is supplied: the split has to come from lengths and destinations alone.
      iov[i].iov_base = nullptr;
      iov[i].iov_len = c.sizes[i];
      dest[i] = to[c.dest[i]];
    }
    // Room for n runs, the worst case, reached when every datagram goes alone as in the empty
    // datagram row.
    std::vector<unsigned> first(n), count(n);
    unsigned runs = SegmentRuns(iov.data(), dest.data(), n, c.maxSegments, c.maxBytes, first.data(),
                                count.data());
    std::vector<unsigned> got(count.begin(), count.begin() + runs);
    EXPECT_EQ(got, c.counts) << c.name;
    // Runs must follow one another without gap or overlap: counts 2, 2, 1 need firsts 0, 2, 4.
    unsigned next = 0;
    for (unsigned r = 0; r < runs; r++) {
      EXPECT_EQ(first[r], next) << c.name << ", run " << r;
      next += count[r];
    }
  }
}
