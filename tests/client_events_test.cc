// The client's event log (--events): scripted transfers with exact drop and
// flip lists on either side, and every line of the log checked against
// them and against the rules of the format (docs/events.md).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pdu.h"
#include "testutil.h"

namespace {

using vxtest::ClientBin;
using vxtest::Process;
using vxtest::ServerProcess;
using vxtest::TempDir;

const int kTransferLimitMs = 60000;

// One line of the log: a flat JSON object of numbers and strings, kept as
// text ("" strings lose their quotes).
typedef std::map<std::string, std::string> Line;

// Parses one flat object; false when the line is not one.
bool ParseLine(const std::string &text, Line *out) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && text[i] == ' ') i++;
  };
  skip();
  if (i >= text.size() || text[i++] != '{') return false;
  for (;;) {
    skip();
    if (i < text.size() && text[i] == '}') return i + 1 == text.size();
    if (i >= text.size() || text[i++] != '"') return false;
    size_t end = text.find('"', i);
    if (end == std::string::npos) return false;
    std::string key = text.substr(i, end - i);
    i = end + 1;
    skip();
    if (i >= text.size() || text[i++] != ':') return false;
    skip();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      end = text.find('"', i + 1);
      if (end == std::string::npos) return false;
      value = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t start = i;
      while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
                                 text[i] == '-' || text[i] == '+')) {
        i++;
      }
      if (i == start) return false;
      value = text.substr(start, i - start);
    }
    if (out->count(key) != 0) return false;
    (*out)[key] = value;
    skip();
    if (i < text.size() && text[i] == ',') {
      i++;
      continue;
    }
    if (i < text.size() && text[i] == '}') return i + 1 == text.size();
    return false;
  }
}

uint64_t Num(const Line &l, const std::string &key) {
  auto it = l.find(key);
  return it == l.end() ? UINT64_MAX : strtoull(it->second.c_str(), nullptr, 10);
}
std::string Str(const Line &l, const std::string &key) {
  auto it = l.find(key);
  return it == l.end() ? "" : it->second;
}

std::vector<Line> ReadLog(const std::string &path) {
  std::vector<Line> lines;
  std::stringstream in(vxtest::ReadFile(path));
  std::string text;
  while (std::getline(in, text)) {
    Line l;
    EXPECT_TRUE(ParseLine(text, &l)) << "not a flat JSON object: " << text;
    lines.push_back(l);
  }
  return lines;
}

struct EventCase {
  const char *name;
  const char *clientDrop;  // MSG# lists of the client's and the server's library
  const char *clientFlip;
  const char *serverDrop;
  // What the client's log must show: the fate of each listed client MSG#
  // (every other send is "sent"), and the data PDUs that must be resent on
  // the server's word.
  std::map<uint32_t, std::string> fates;
  std::set<uint32_t> resentOnSrej;
  // The server's replies the client never sees: the server numbers its
  // replies 0, 1, 2, ... in the order of its MSG# 1, 2, 3, ...
  std::set<uint32_t> lostReplies;
};

void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

// Ten PDUs of 1000 bytes, window 4. The client's MSG# 1 is the file-name
// request and MSG# 2..5 are data PDUs 0..3, sent before any reply can
// arrive; the server child's MSG# 1 is its answer to the request, with
// sequence number 0, and MSG# k its reply numbered k-1.
const size_t kFileSize = 10000;
const int kWindow = 4;
const int kBuffer = 1000;
const uint32_t kPdus = 10;

std::vector<EventCase> Cases() {
  return {
      {"NoFaults", "", "", "", {}, {}, {}},
      {"ClientDropsData1", "3", "", "", {{3, "dropped"}}, {1}, {}},
      {"ClientDropsData0And2", "2,4", "", "", {{2, "dropped"}, {4, "dropped"}}, {0, 2}, {}},
      {"ClientGarblesData2", "", "4", "", {{4, "corrupted"}}, {2}, {}},
      {"ServerDropsTwoReplies", "", "", "2,5", {}, {}, {1, 4}},
      {"BothSidesDrop", "3", "", "3", {{3, "dropped"}}, {}, {2}},
  };
}

class ClientEventsTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(ClientEventsTest, LogMatchesTheScript) {
  const EventCase &c = GetParam();
  TempDir dir;
  std::string data(kFileSize, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  vxtest::WriteFile(dir.file("in.bin"), data);
  std::vector<std::string> serverEnv;
  if (c.serverDrop[0] != '\0')
    serverEnv.push_back(std::string("VORNEX_OVERRIDE_ERR_DROP=") + c.serverDrop);
  ServerProcess server(dir.path(), "0", serverEnv);
  ASSERT_NE(0, server.port()) << server.proc().Stderr();
  std::vector<std::string> clientEnv;
  if (c.clientDrop[0] != '\0')
    clientEnv.push_back(std::string("VORNEX_OVERRIDE_ERR_DROP=") + c.clientDrop);
  if (c.clientFlip[0] != '\0')
    clientEnv.push_back(std::string("VORNEX_OVERRIDE_ERR_FLIP=") + c.clientFlip);
  Process client({ClientBin(), "-w", std::to_string(kWindow), "-b", std::to_string(kBuffer),
                  "--events", dir.file("ev.jsonl"), dir.file("in.bin"), "127.0.0.1",
                  std::to_string(server.port()), "out.bin"},
                 dir.path(), clientEnv);
  ASSERT_EQ(0, client.Wait(kTransferLimitMs)) << client.Stderr();
  EXPECT_EQ(data, vxtest::ReadFile(dir.file("out.bin")));

  std::vector<Line> log = ReadLog(dir.file("ev.jsonl"));
  ASSERT_GE(log.size(), 2u);
  const Line &head = log[0];
  EXPECT_EQ("1", Str(head, "vornex_events"));
  EXPECT_EQ("client", Str(head, "program"));
  EXPECT_EQ("monotonic", Str(head, "clock"));
  EXPECT_EQ("us", Str(head, "unit"));
  EXPECT_EQ(static_cast<uint64_t>(kWindow), Num(head, "window"));
  EXPECT_EQ(static_cast<uint64_t>(kBuffer), Num(head, "buffer"));
  EXPECT_EQ(kFileSize, Num(head, "bytes"));
  EXPECT_EQ(static_cast<uint64_t>(kPdus), Num(head, "pdus"));
  EXPECT_EQ("bbr", Str(head, "cc"));

  const std::map<uint64_t, std::string> kNames = {{FLAG_DATA, "DATA"},
                                                  {FLAG_RESENT, "RESENT"},
                                                  {FLAG_RR, "RR"},
                                                  {FLAG_SREJ, "SREJ"},
                                                  {FLAG_TIMEOUT_RESENT, "TIMEOUT_RESENT"},
                                                  {FLAG_FNAME, "FNAME"},
                                                  {FLAG_FNAME_RESP, "FNAME_RESP"},
                                                  {FLAG_EOF, "EOF"},
                                                  {FLAG_EOF_ACK, "EOF_ACK"}};
  const std::set<std::string> kKeys = {"t", "dir",  "msg", "seq",  "flag",     "name", "len",
                                       "n", "fate", "why", "copy", "delay_us", "byte", "cwnd"};
  uint64_t lastT = Num(head, "t");
  uint64_t nextMsg = 1;
  std::map<uint32_t, std::string> fates;  // every send not "sent"
  std::vector<uint32_t> firstSends;       // data PDUs in order of first sending
  std::set<uint32_t> srejsHeard;          // SREJ numbers received so far
  std::set<uint32_t> resentOnSrej;
  std::set<uint32_t> resentAny;
  std::set<uint32_t> lostData;  // data PDUs whose first sending did not arrive intact
  int requests = 0;
  std::set<uint32_t> replies;  // sequence numbers of the server's replies received
  for (size_t i = 1; i < log.size(); i++) {
    const Line &l = log[i];
    SCOPED_TRACE("line " + std::to_string(i + 1));
    for (const auto &kv : l) EXPECT_EQ(1u, kKeys.count(kv.first)) << "unknown key " << kv.first;
    uint64_t t = Num(l, "t");
    EXPECT_GE(t, lastT);
    lastT = t;
    uint64_t flag = Num(l, "flag");
    ASSERT_EQ(1u, kNames.count(flag)) << "flag " << flag;
    EXPECT_EQ(kNames.at(flag), Str(l, "name"));
    uint64_t seq = Num(l, "seq");
    uint64_t len = Num(l, "len");
    if (Str(l, "dir") == "c2s") {
      // Every datagram the client sent is there, numbered as the library did.
      EXPECT_EQ(nextMsg, Num(l, "msg"));
      nextMsg++;
      std::string fate = Str(l, "fate");
      if (fate != "sent") fates[static_cast<uint32_t>(Num(l, "msg"))] = fate;
      EXPECT_EQ(fate == "corrupted", l.count("byte") == 1);
      if (fate == "corrupted") {
        EXPECT_LT(Num(l, "byte"), len);
      }
      if (fate != "sent" && flag == FLAG_DATA) lostData.insert(static_cast<uint32_t>(seq));
      if (flag == FLAG_FNAME) {
        requests++;
        EXPECT_EQ(static_cast<uint64_t>(kHeaderLen + kReqNameOffset + 7), len);  // "out.bin"
        EXPECT_EQ(requests > 1 ? "timeout" : "", Str(l, "why"));
        EXPECT_EQ(0u, l.count("cwnd"));  // before the data phase
      } else if (flag == FLAG_DATA) {
        EXPECT_EQ(0u, l.count("why"));
        // The congestion window it went out under, within the granted one.
        EXPECT_GE(Num(l, "cwnd"), 1u);
        EXPECT_LE(Num(l, "cwnd"), static_cast<uint64_t>(kWindow));
        firstSends.push_back(static_cast<uint32_t>(seq));
        EXPECT_EQ(static_cast<uint64_t>(kHeaderLen + kBuffer), len);  // 10000 bytes: all full
      } else if (flag == FLAG_RESENT && len == static_cast<uint64_t>(kHeaderLen)) {
        EXPECT_EQ("probe", Str(l, "why"));
      } else if (flag == FLAG_RESENT) {
        std::string why = Str(l, "why");
        EXPECT_TRUE(why == "srej" || why == "rr" || why == "rr_gap") << why;
        EXPECT_LT(seq, kPdus);
        resentAny.insert(static_cast<uint32_t>(seq));
        if (why == "srej") {
          EXPECT_EQ(1u, srejsHeard.count(static_cast<uint32_t>(seq))) << "resent before its SREJ";
          resentOnSrej.insert(static_cast<uint32_t>(seq));
        }
      } else if (flag == FLAG_TIMEOUT_RESENT) {
        EXPECT_EQ("timeout", Str(l, "why"));
        resentAny.insert(static_cast<uint32_t>(seq));
      } else if (flag == FLAG_EOF) {
        EXPECT_EQ(static_cast<uint64_t>(kPdus), seq);
      } else if (flag == FLAG_EOF_ACK) {
        EXPECT_EQ(static_cast<uint64_t>(kPdus + 1), seq);
      } else {
        ADD_FAILURE() << "the client sent flag " << flag;
      }
    } else {
      EXPECT_EQ("s2c", Str(l, "dir"));
      EXPECT_EQ(0u, l.count("msg"));
      EXPECT_EQ("received", Str(l, "fate"));  // nothing is garbled on the way back
      EXPECT_EQ(0u, replies.count(static_cast<uint32_t>(seq))) << "reply " << seq << " twice";
      replies.insert(static_cast<uint32_t>(seq));
      if (flag == FLAG_RR || flag == FLAG_SREJ) {
        EXPECT_EQ(static_cast<uint64_t>(kHeaderLen + 4), len);
        EXPECT_LE(Num(l, "n"), static_cast<uint64_t>(kPdus));
        if (flag == FLAG_SREJ) srejsHeard.insert(static_cast<uint32_t>(Num(l, "n")));
      } else {
        EXPECT_EQ(0u, l.count("n"));
      }
    }
  }
  EXPECT_EQ(c.fates, fates);
  for (uint32_t seq : c.resentOnSrej) EXPECT_EQ(1u, resentOnSrej.count(seq)) << "PDU " << seq;
  if (c.resentOnSrej.empty()) {
    EXPECT_TRUE(resentOnSrej.empty());
  }
  for (uint32_t seq : lostData) EXPECT_EQ(1u, resentAny.count(seq)) << "PDU " << seq;
  std::vector<uint32_t> inOrder;
  for (uint32_t i = 0; i < kPdus; i++) inOrder.push_back(i);
  EXPECT_EQ(inOrder, firstSends);
  EXPECT_EQ(1, requests);
  // Every reply up to the last one received came, but for the dropped ones.
  ASSERT_FALSE(replies.empty());
  std::set<uint32_t> wantReplies;
  for (uint32_t seq = 0; seq <= *replies.rbegin(); seq++) {
    if (c.lostReplies.count(seq) == 0) wantReplies.insert(seq);
  }
  EXPECT_EQ(wantReplies, replies);
  // The handshake closes the log: the server's acknowledgement of the EOF
  // comes before ours.
  size_t eof = 0, ackIn = 0, ackOut = 0;
  for (size_t i = 1; i < log.size(); i++) {
    uint64_t flag = Num(log[i], "flag");
    if (flag == FLAG_EOF && eof == 0) eof = i;
    if (flag == FLAG_EOF_ACK && Str(log[i], "dir") == "s2c" && ackIn == 0) ackIn = i;
    if (flag == FLAG_EOF_ACK && Str(log[i], "dir") == "c2s" && ackOut == 0) ackOut = i;
  }
  EXPECT_GT(eof, 0u);
  EXPECT_GT(ackIn, eof);
  EXPECT_GT(ackOut, ackIn);
}

INSTANTIATE_TEST_SUITE_P(Scripted, ClientEventsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EventCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(ClientEvents, UnwritableLogIsABadCommandLine) {
  TempDir dir;
  vxtest::WriteFile(dir.file("in.bin"), "x");
  Process client({ClientBin(), "--events", dir.file("no/such/folder/ev.jsonl"), dir.file("in.bin"),
                  "127.0.0.1", "9"},
                 dir.path());
  EXPECT_EQ(2, client.Wait(10000));
  EXPECT_NE(std::string::npos, client.Stderr().find("cannot write the event log"));
}

}  // namespace
