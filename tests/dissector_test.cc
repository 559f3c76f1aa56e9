// The Wireshark dissector (tools/wireshark/vornex.lua), run by tshark over
// captures written by testprogs/pcapwriter from PDUs built with createPDU.
// Skipped when tshark is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "pdu.h"
#include "testutil.h"

namespace {

using vxtest::FilenamePayload;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::TempDir;

const int kTsharkWaitMs = 60000;

// The port given to the dissector's preference, and a pair of ports that
// only the checksum can make it look at.
const int kPrefPort = 47123;
const int kClientPort = 40123;
const int kOtherPort = 45123;

std::string LuaScript() { return std::string(VORNEX_SOURCE_DIR) + "/tools/wireshark/vornex.lua"; }

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  EncodeFixed32BE(reinterpret_cast<uint8_t *>(&s[0]), v);
  return s;
}

// createPDU in a zeroed buffer, so that flag 0 (which leaves the flag byte
// alone) gives a PDU with flag 0.
std::vector<uint8_t> BuildPDU(uint32_t seq, flag_t flag, const std::string &payload) {
  uint8_t buf[kMaxPDU];
  memset(buf, 0, sizeof(buf));
  int n = createPDU(buf, seq, flag, reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data())),
                    static_cast<int>(payload.size()));
  return std::vector<uint8_t>(buf, buf + n);
}

// Corruption helpers.
std::vector<uint8_t> FlipByte(std::vector<uint8_t> pdu, size_t offset) {
  pdu[offset] ^= 0x20;
  return pdu;
}

struct Datagram {
  int srcPort;
  int dstPort;
  std::vector<uint8_t> bytes;
};

std::string Hex(const std::vector<uint8_t> &bytes) {
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::stringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

// Every field of the dissector that -T fields output is checked against.
const std::vector<std::string> kFields = {
    "vornex.seq",    "vornex.checksum",   "vornex.checksum.status",
    "vornex.flags",  "vornex.len",        "vornex.payload.len",
    "vornex.window", "vornex.bufsize",    "vornex.filename",
    "vornex.errno",  "vornex.rr",         "vornex.srej",
    "vornex.data",   "vornex.payload",    "_ws.col.Protocol",
    "_ws.col.Info",  "_ws.expert.message"};

typedef std::map<std::string, std::string> Row;

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tshark_ = FindInPath("tshark");
    if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
  }

  // Writes the datagrams into a capture file; returns its path.
  std::string WriteCapture(const std::vector<Datagram> &datagrams) {
    std::string lines;
    for (const Datagram &d : datagrams) {
      lines +=
          std::to_string(d.srcPort) + " " + std::to_string(d.dstPort) + " " + Hex(d.bytes) + "\n";
    }
    std::string listPath = dir_.file("datagrams.txt");
    vxtest::WriteFile(listPath, lines);
    std::string pcap = dir_.file("capture.pcap");
    Process writer({"/bin/sh", "-c",
                    "exec '" + vxtest::TestProg("pcapwriter") + "' capture.pcap < datagrams.txt"},
                   dir_.path());
    EXPECT_EQ(0, writer.Wait(60000)) << writer.Stderr();
    return pcap;
  }

  // Runs tshark with the dissector loaded and returns its standard output.
  // HOME points into the test's folder, so plugins or preferences of the
  // user running the tests stay out.
  std::string RunTshark(const std::string &pcap, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tshark_, "-n", "-r", pcap, "-X", "lua_script:" + LuaScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process tshark(argv, dir_.path(), {"HOME=" + dir_.path()});
    int status = tshark.Wait(kTsharkWaitMs);
    EXPECT_EQ(0, status) << tshark.Stderr();
    return tshark.Stdout();
  }

  // One row of `fields` per frame of the capture.
  std::vector<Row> Fields(const std::string &pcap, const std::vector<std::string> &fields,
                          const std::vector<std::string> &extraArgs = {}) {
    std::vector<std::string> args = extraArgs;
    args.insert(args.end(), {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a"});
    for (const std::string &field : fields) args.insert(args.end(), {"-e", field});
    std::string out = RunTshark(pcap, args);
    std::vector<Row> rows;
    for (const std::string &line : Split(out, '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> values = Split(line, '|');
      Row row;
      for (size_t i = 0; i < fields.size(); i++) {
        row[fields[i]] = i < values.size() ? values[i] : "";
      }
      rows.push_back(row);
    }
    return rows;
  }

  // One row of the dissector's fields per datagram.
  std::vector<Row> Decode(const std::vector<Datagram> &datagrams,
                          const std::vector<std::string> &extraArgs = {}) {
    std::vector<Row> rows = Fields(WriteCapture(datagrams), kFields, extraArgs);
    EXPECT_EQ(datagrams.size(), rows.size());
    return rows;
  }

  std::string tshark_;
  TempDir dir_;
};

// Expected dissection of one PDU; fields not named must be empty.
struct FlagCase {
  const char *name;
  uint32_t seq;
  flag_t flag;
  std::string payload;
  Row expected;
};

std::vector<FlagCase> FlagCases() {
  return {
      {"setup init",
       0,
       1,
       "",
       {{"vornex.flags", "1"}, {"_ws.col.Info", "SEQ# 0 LEN 7 FLAGS 1 -SETUP Init"}}},
      {"setup response",
       1,
       2,
       "",
       {{"vornex.flags", "2"}, {"_ws.col.Info", "SEQ# 1 LEN 7 FLAGS 2 -SETUP Response"}}},
      {"data",
       26,
       3,
       "hello",
       {{"vornex.flags", "3"},
        {"vornex.payload.len", "5"},
        {"vornex.data", "68656c6c6f"},
        {"_ws.col.Info", "SEQ# 26 LEN 12 FLAGS 3 -Data #: 26"}}},
      {"resent data",
       4,
       4,
       "x",
       {{"vornex.flags", "4"},
        {"vornex.payload.len", "1"},
        {"vornex.data", "78"},
        {"_ws.col.Info", "SEQ# 4 LEN 8 FLAGS 4 -Resent Data #: 4"}}},
      // Known answer: RR 1 asking for data PDU 3 is 00 00 00 01 F7 FE 05 00 00 00 03.
      {"rr",
       1,
       5,
       Be32(3),
       {{"vornex.checksum", "0xf7fe"},
        {"vornex.flags", "5"},
        {"vornex.payload.len", "4"},
        {"vornex.rr", "3"},
        {"_ws.col.Info", "SEQ# 1 LEN 11 FLAGS 5 -RR #: 3"}}},
      {"srej",
       3,
       6,
       Be32(70000),
       {{"vornex.flags", "6"},
        {"vornex.payload.len", "4"},
        {"vornex.srej", "70000"},
        {"_ws.col.Info", "SEQ# 3 LEN 11 FLAGS 6 -SREJ #: 70000"}}},
      {"timeout resent data",
       9,
       7,
       "",
       {{"vornex.flags", "7"}, {"_ws.col.Info", "SEQ# 9 LEN 7 FLAGS 7 -Timeout resent data #: 9"}}},
      {"file-name request",
       0,
       8,
       FilenamePayload(5, 1000, "out.txt"),
       {{"vornex.flags", "8"},
        {"vornex.payload.len", "13"},
        {"vornex.window", "5"},
        {"vornex.bufsize", "1000"},
        {"vornex.filename", "out.txt"},
        {"_ws.col.Info", "SEQ# 0 LEN 20 FLAGS 8 -FNAME request"}}},
      {"file-name request with a closing zero",
       0,
       8,
       FilenamePayload(1, 1400, "a b") + '\0',
       {{"vornex.flags", "8"},
        {"vornex.payload.len", "10"},
        {"vornex.window", "1"},
        {"vornex.bufsize", "1400"},
        {"vornex.filename", "a b"},
        {"_ws.col.Info", "SEQ# 0 LEN 17 FLAGS 8 -FNAME request"}}},
      // Known answer: the success response is 00 00 00 00 F6 FF 09 00 00 00 00.
      {"longest file name with a closing zero",
       0,
       8,
       FilenamePayload(2, 7, std::string(100, 'f')) + '\0',
       {{"vornex.flags", "8"},
        {"vornex.payload.len", "107"},
        {"vornex.window", "2"},
        {"vornex.bufsize", "7"},
        {"vornex.filename", std::string(100, 'f')},
        {"_ws.col.Info", "SEQ# 0 LEN 114 FLAGS 8 -FNAME request"}}},
      {"file-name response",
       0,
       9,
       Be32(0),
       {{"vornex.checksum", "0xf6ff"},
        {"vornex.flags", "9"},
        {"vornex.payload.len", "4"},
        {"vornex.errno", "0"},
        {"_ws.col.Info", "SEQ# 0 LEN 11 FLAGS 9 -FNAME response"}}},
      {"eof",
       12,
       10,
       "",
       {{"vornex.flags", "10"}, {"_ws.col.Info", "SEQ# 12 LEN 7 FLAGS 10 -EOF"}}},
      // Known answer: EOF acknowledgement 2 is 00 00 00 02 F4 FD 0B.
      {"eof acknowledgement",
       2,
       11,
       "",
       {{"vornex.checksum", "0xf4fd"},
        {"vornex.flags", "11"},
        {"_ws.col.Info", "SEQ# 2 LEN 7 FLAGS 11 -EOF ACK"}}},
      {"eof with an ignored payload",
       5,
       10,
       "zz",
       {{"vornex.flags", "10"},
        {"vornex.payload.len", "2"},
        {"vornex.payload", "7a7a"},
        {"_ws.col.Info", "SEQ# 5 LEN 9 FLAGS 10 -EOF"}}},
      {"second data value",
       300,
       16,
       "ab",
       {{"vornex.flags", "16"},
        {"vornex.payload.len", "2"},
        {"vornex.data", "6162"},
        {"_ws.col.Info", "SEQ# 300 LEN 9 FLAGS 16 -Data #: 300"}}},
      {"second resent value",
       301,
       17,
       "",
       {{"vornex.flags", "17"}, {"_ws.col.Info", "SEQ# 301 LEN 7 FLAGS 17 -Resent Data #: 301"}}},
      {"second timeout value",
       4000000000u,
       18,
       "",
       {{"vornex.flags", "18"},
        {"_ws.col.Info", "SEQ# 4000000000 LEN 7 FLAGS 18 -Timeout resent data #: 4000000000"}}},
      {"flag 0 carries data",
       7,
       0,
       "q",
       {{"vornex.flags", "0"},
        {"vornex.payload.len", "1"},
        {"vornex.data", "71"},
        {"_ws.col.Info", "SEQ# 7 LEN 8 FLAGS 0 -User defined"}}},
      {"flag 13 carries data",
       8,
       13,
       "",
       {{"vornex.flags", "13"}, {"_ws.col.Info", "SEQ# 8 LEN 7 FLAGS 13 -User defined"}}},
      {"flag 255 carries data",
       9,
       255,
       "r",
       {{"vornex.flags", "255"},
        {"vornex.payload.len", "1"},
        {"vornex.data", "72"},
        {"_ws.col.Info", "SEQ# 9 LEN 8 FLAGS 255 -User defined"}}},
  };
}

void ExpectRow(const FlagCase &c, const Row &row) {
  Row expected = c.expected;
  expected["vornex.seq"] = std::to_string(c.seq);
  expected["vornex.checksum.status"] = "1";
  expected["_ws.col.Protocol"] = "VORNEX";
  // The PDU's length, as the Info column's LEN shows it, and its payload's.
  expected["vornex.len"] = std::to_string(kHeaderLen + c.payload.size());
  if (expected.count("vornex.payload.len") == 0) expected["vornex.payload.len"] = "0";
  for (const std::string &field : kFields) {
    if (field == "vornex.checksum") {
      // Checked where the case names it; always present.
      EXPECT_FALSE(row.at(field).empty()) << c.name;
      if (expected.count(field) == 0) continue;
    }
    std::string want = expected.count(field) != 0 ? expected.at(field) : "";
    EXPECT_EQ(want, row.at(field)) << c.name << ", field " << field;
  }
}

TEST_F(DissectorTest, DecodesEveryFlagOnThePreferencePort) {
  std::vector<FlagCase> cases = FlagCases();
  std::vector<Datagram> datagrams;
  for (const FlagCase &c : cases) {
    datagrams.push_back({kClientPort, kPrefPort, BuildPDU(c.seq, c.flag, c.payload)});
  }
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort), "-o",
                                             "vornex.heuristic:FALSE"});
  ASSERT_EQ(cases.size(), rows.size());
  for (size_t i = 0; i < cases.size(); i++) ExpectRow(cases[i], rows[i]);
}

TEST_F(DissectorTest, FileNameResponseShowsTheErrorText) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "Error number: Success (0)"},
      {2, "Error number: No such file or directory (2)"},
      {13, "Error number: Permission denied (13)"},
      {9999, "Error number: Unknown (9999)"},
  };
  std::vector<Datagram> datagrams;
  for (const auto &c : cases) {
    datagrams.push_back({kPrefPort, kClientPort, BuildPDU(0, FLAG_FNAME_RESP, Be32(c.first))});
  }
  std::string out =
      RunTshark(WriteCapture(datagrams), {"-o", "vornex.port:" + std::to_string(kPrefPort), "-V"});
  // Frames appear in order; each text must follow the one before it.
  size_t pos = 0;
  for (const auto &c : cases) {
    size_t found = out.find(c.second, pos);
    ASSERT_NE(std::string::npos, found) << c.second << "\n" << out;
    pos = found + c.second.size();
  }
}

// A PDU on the preference port is decoded whatever its checksum says; a bad
// one is marked in the status, the Info column and an expert note.
TEST_F(DissectorTest, BadChecksumIsShownAndNoted) {
  std::vector<uint8_t> good = BuildPDU(1, FLAG_RR, Be32(3));  // checksum F7 FE
  std::vector<Datagram> datagrams = {
      {kClientPort, kPrefPort, FlipByte(good, kChecksumOffset)},
      {kClientPort, kPrefPort, FlipByte(good, kHeaderLen + 3)},
  };
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort)});
  ASSERT_EQ(2u, rows.size());

  // Checksum field hit: the field shows the flipped value, the calculation
  // the original one.
  EXPECT_EQ("0xd7fe", rows[0]["vornex.checksum"]);
  EXPECT_EQ("0", rows[0]["vornex.checksum.status"]);
  EXPECT_EQ("SEQ# 1 LEN 11 FLAGS 5 -RR #: 3 - Corrupted packet", rows[0]["_ws.col.Info"]);
  EXPECT_EQ("Bad checksum 0xd7fe, should be 0xf7fe", rows[0]["_ws.expert.message"]);

  // Payload hit: decoded as it arrived (RR 0x23), still marked bad.
  EXPECT_EQ("0xf7fe", rows[1]["vornex.checksum"]);
  EXPECT_EQ("0", rows[1]["vornex.checksum.status"]);
  EXPECT_EQ("35", rows[1]["vornex.rr"]);
  EXPECT_EQ("SEQ# 1 LEN 11 FLAGS 5 -RR #: 35 - Corrupted packet", rows[1]["_ws.col.Info"]);
  EXPECT_NE(std::string::npos, rows[1]["_ws.expert.message"].find("Bad checksum 0xf7fe"));
}

TEST_F(DissectorTest, MalformedPayloadsGetAnExpertNote) {
  std::vector<Datagram> datagrams = {
      {kClientPort, kPrefPort, {0x00, 0x01, 0x02}},               // shorter than a header
      {kClientPort, kPrefPort, BuildPDU(1, FLAG_RR, "ab")},       // RR without its number
      {kClientPort, kPrefPort, BuildPDU(0, FLAG_FNAME, "abcd")},  // request without a name
      {kClientPort, kPrefPort,
       BuildPDU(0, FLAG_FNAME, FilenamePayload(1, 1, std::string(101, 'n')))},
  };
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort)});
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("", rows[0]["vornex.seq"]);
  EXPECT_EQ("LEN 3 - shorter than a PDU header", rows[0]["_ws.col.Info"]);
  EXPECT_EQ("Datagram shorter than a PDU header", rows[0]["_ws.expert.message"]);
  EXPECT_EQ("", rows[1]["vornex.rr"]);
  EXPECT_EQ("SEQ# 1 LEN 9 FLAGS 5 -RR #: ?", rows[1]["_ws.col.Info"]);
  EXPECT_EQ("RR shorter than 11 bytes", rows[1]["_ws.expert.message"]);
  EXPECT_EQ("", rows[2]["vornex.window"]);
  EXPECT_EQ("File-name request shorter than 14 bytes", rows[2]["_ws.expert.message"]);
  EXPECT_EQ(std::string(101, 'n'), rows[3]["vornex.filename"]);
  EXPECT_EQ("File name of 101 bytes (1 to 100 allowed)", rows[3]["_ws.expert.message"]);
}

// Without the preference, a transfer is recognised by its file-name
// request alone: flag 8, a length that fits one and a valid checksum. A
// valid PDU of any other kind in a conversation not seen starting is not
// taken, nor is an 8-byte datagram of 0xFF bytes (its sum is valid).
TEST_F(DissectorTest, HeuristicTakesOnlyValidFileNameRequests) {
  std::vector<uint8_t> request = BuildPDU(0, FLAG_FNAME, FilenamePayload(8, 1400, "f.bin"));
  std::vector<uint8_t> longest =
      BuildPDU(0, FLAG_FNAME, FilenamePayload(8, 1400, std::string(100, 'n')) + '\0');
  std::vector<uint8_t> tooLong =
      BuildPDU(0, FLAG_FNAME, FilenamePayload(8, 1400, std::string(101, 'n')) + '\0');
  std::vector<uint8_t> allOnes(8, 0xff);
  std::vector<uint8_t> shortOnes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a request", request, true},
      {"a request with the longest name", longest, true},
      {"a request with a garbled name", FlipByte(request, kHeaderLen + kReqNameOffset), false},
      {"a request with a name over 100 bytes", tooLong, false},
      {"a valid data PDU outside a transfer", BuildPDU(2, FLAG_DATA, "data"), false},
      {"a valid RR outside a transfer", BuildPDU(1, FLAG_RR, Be32(3)), false},
      {"a valid EOF outside a transfer", BuildPDU(9, FLAG_EOF, ""), false},
      {"a valid file-name response no request asked for", BuildPDU(0, FLAG_FNAME_RESP, Be32(0)),
       false},
      {"8 bytes of 0xFF", allOnes, false},
      {"6 bytes of 0xFF", shortOnes, false},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'}, false},
  };
  std::vector<Datagram> datagrams;
  for (size_t i = 0; i < cases.size(); i++) {
    int port = kClientPort + 10 * static_cast<int>(i);
    datagrams.push_back({port, port + 1, cases[i].bytes});
  }
  std::vector<Row> rows = Decode(datagrams);
  ASSERT_EQ(cases.size(), rows.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].taken, rows[i]["_ws.col.Protocol"] == "VORNEX") << cases[i].what;
  }
  EXPECT_EQ("SEQ# 0 LEN 18 FLAGS 8 -FNAME request", rows[0]["_ws.col.Info"]);
}

// Installed as a plugin and given with -X lua_script as well (vornex-plot
// with an installed package), the dissector loads without an error and
// decodes each PDU once.
TEST_F(DissectorTest, LoadedTwiceDecodesOnce) {
  std::string plugins = dir_.file(".local/lib/wireshark/plugins");
  Process mkdir({"/bin/mkdir", "-p", plugins}, dir_.path());
  ASSERT_EQ(0, mkdir.Wait(10000));
  vxtest::WriteFile(plugins + "/vornex.lua", vxtest::ReadFile(LuaScript()));
  std::string pcap = WriteCapture(
      {{kClientPort, kOtherPort, BuildPDU(0, FLAG_FNAME, FilenamePayload(8, 1400, "f.bin"))}});
  Process tshark({tshark_, "-n", "-r", pcap, "-X", "lua_script:" + LuaScript(), "-T", "fields",
                  "-e", "vornex.flags"},
                 dir_.path(), {"HOME=" + dir_.path()});
  ASSERT_EQ(0, tshark.Wait(kTsharkWaitMs)) << tshark.Stderr();
  EXPECT_EQ("8\n", tshark.Stdout());
  EXPECT_EQ(std::string::npos, tshark.Stderr().find("Lua")) << tshark.Stderr();
}

TEST_F(DissectorTest, HeuristicCanBeSwitchedOff) {
  std::vector<Datagram> datagrams = {
      {kClientPort, kOtherPort, BuildPDU(0, FLAG_FNAME, FilenamePayload(8, 1400, "f.bin"))}};
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.heuristic:FALSE"});
  ASSERT_EQ(1u, rows.size());
  EXPECT_NE("VORNEX", rows[0]["_ws.col.Protocol"]);
}

// From the file-name response on, the conversation between the child's port
// and the client's is followed, in both modes: its PDUs are decoded, garbled
// ones too (marked), while the same datagrams elsewhere are not. A response
// from another address, or to another client port, starts nothing.
struct FollowMode {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const FollowMode &m, std::ostream *os) { *os << m.name; }

class FollowTest : public DissectorTest, public ::testing::WithParamInterface<FollowMode> {};

TEST_P(FollowTest, TransferIsFollowedToTheChildsPort) {
  const int kChildPort = kOtherPort + 1;
  const int kStranger = kClientPort + 50;
  std::vector<uint8_t> request = BuildPDU(0, FLAG_FNAME, FilenamePayload(4, 1400, "f.bin"));
  std::vector<uint8_t> garbledData = FlipByte(BuildPDU(0, FLAG_DATA, "abc"), kHeaderLen + 1);
  std::vector<Datagram> datagrams = {
      // Before the request: a response lookalike to the client's port.
      {kChildPort, kClientPort, BuildPDU(0, FLAG_FNAME_RESP, Be32(0))},
      {kClientPort, kPrefPort, request},
      {kStranger, kClientPort + 1, BuildPDU(0, FLAG_FNAME_RESP, Be32(0))},
      {kChildPort, kClientPort, BuildPDU(0, FLAG_FNAME_RESP, Be32(0))},
      {kClientPort, kChildPort, BuildPDU(0, FLAG_DATA, "abc")},
      {kClientPort, kChildPort, garbledData},
      {kChildPort, kClientPort, BuildPDU(1, FLAG_RR, Be32(1))},
      {kClientPort, kChildPort, BuildPDU(1, FLAG_EOF, "")},
      {kChildPort, kClientPort, BuildPDU(2, FLAG_EOF_ACK, "")},
      // The same garbled PDU between other ports.
      {kStranger, kChildPort + 5, garbledData},
  };
  std::vector<Row> rows = Decode(datagrams, GetParam().args);
  ASSERT_EQ(datagrams.size(), rows.size());
  const bool decoded[] = {false, true, false, true, true, true, true, true, true, false};
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(decoded[i], rows[i]["_ws.col.Protocol"] == "VORNEX") << "datagram " << i;
  }
  EXPECT_EQ("SEQ# 0 LEN 11 FLAGS 9 -FNAME response", rows[3]["_ws.col.Info"]);
  EXPECT_EQ("0", rows[5]["vornex.checksum.status"]);
  EXPECT_EQ("SEQ# 0 LEN 10 FLAGS 3 -Data #: 0 - Corrupted packet", rows[5]["_ws.col.Info"]);
  EXPECT_EQ("SEQ# 1 LEN 7 FLAGS 10 -EOF", rows[7]["_ws.col.Info"]);
  EXPECT_EQ("SEQ# 2 LEN 7 FLAGS 11 -EOF ACK", rows[8]["_ws.col.Info"]);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FollowTest,
    ::testing::Values(FollowMode{"PortPreference",
                                 {"-o", "vornex.port:" + std::to_string(kPrefPort), "-o",
                                  "vornex.heuristic:FALSE"}},
                      FollowMode{"Heuristic", {}}),
    [](const ::testing::TestParamInfo<FollowMode> &i) { return std::string(i.param.name); });

TEST_F(DissectorTest, DecodeAsChoosesThePort) {
  std::vector<Datagram> datagrams = {
      {kClientPort, kOtherPort, FlipByte(BuildPDU(5, FLAG_SREJ, Be32(4)), kChecksumOffset + 1)},
  };
  std::vector<Row> plain = Decode(datagrams);
  ASSERT_EQ(1u, plain.size());
  EXPECT_NE("VORNEX", plain[0]["_ws.col.Protocol"]);

  std::vector<Row> decoded =
      Decode(datagrams, {"-d", "udp.port==" + std::to_string(kOtherPort) + ",vornex"});
  ASSERT_EQ(1u, decoded.size());
  EXPECT_EQ("5", decoded[0]["vornex.seq"]);
  EXPECT_EQ("4", decoded[0]["vornex.srej"]);
  EXPECT_EQ("0", decoded[0]["vornex.checksum.status"]);
}

// pcapwriter's sample transfer, found by the checksum alone: every frame is
// a PDU, every trace label shows up, and only the garbled PDU is bad.
TEST_F(DissectorTest, SampleTransferDecodesInFull) {
  Process writer({vxtest::TestProg("pcapwriter"), "sample.pcap", "--sample"}, dir_.path());
  ASSERT_EQ(0, writer.Wait(10000)) << writer.Stderr();
  // The server's port is 50000; the two set-up PDUs before the request are
  // decoded on it, the rest is followed from the request.
  std::string out =
      RunTshark(dir_.file("sample.pcap"),
                {"-o", "vornex.port:50000", "-o", "vornex.heuristic:FALSE", "-T", "fields", "-E",
                 "separator=|", "-e", "vornex.checksum.status", "-e", "_ws.col.Info"});
  std::vector<std::string> lines;
  for (const std::string &line : Split(out, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(18u, lines.size()) << out;
  int bad = 0;
  for (const std::string &line : lines) {
    EXPECT_EQ(0u, line.find(line[0] == '0' ? "0|SEQ# " : "1|SEQ# ")) << line;
    if (line[0] == '0') {
      bad++;
      EXPECT_NE(std::string::npos, line.find(" - Corrupted packet")) << line;
    }
  }
  EXPECT_EQ(1, bad);
  for (const char *label :
       {"-SETUP Init", "-SETUP Response", "-Data #: ", "-Resent Data #: ", "-RR #: ", "-SREJ #: ",
        "-Timeout resent data #: ", "-FNAME request", "-FNAME response", "-EOF", "-EOF ACK"}) {
    EXPECT_NE(std::string::npos, out.find(label)) << label;
  }
  EXPECT_EQ(std::string::npos, out.find("User defined")) << out;

  // By the heuristic alone, everything from the request on.
  std::vector<Row> rows = Fields(dir_.file("sample.pcap"), {"_ws.col.Protocol"});
  ASSERT_EQ(18u, rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(i >= 2, rows[i]["_ws.col.Protocol"] == "VORNEX") << "frame " << i;
  }
}

// ---- Random datagrams ----

// A random datagram of 7 to maxLen bytes; with `validSum`, its checksum
// field is set so that the checksum over it is valid.
std::vector<uint8_t> RandomDatagram(std::mt19937 *rng, size_t maxLen, bool validSum) {
  std::uniform_int_distribution<size_t> lenDist(kHeaderLen, maxLen);
  std::vector<uint8_t> d(lenDist(*rng));
  for (uint8_t &b : d) b = static_cast<uint8_t>((*rng)() & 0xff);
  if (validSum) {
    d[kChecksumOffset] = 0;
    d[kChecksumOffset + 1] = 0;
    uint16_t sum = in_cksum(d.data(), static_cast<int32_t>(d.size()));
    memcpy(&d[kChecksumOffset], &sum, 2);
  }
  return d;
}

// The heuristic's false positives. A random datagram passes the checksum
// with probability 2^-16, so random datagrams whose checksum was made
// valid measure what the heuristic adds on top of it: only the ones that
// happen to carry flag 8 with a length of 14 to 114 bytes may be taken
// (of 7 to 200 bytes: expected 1/256 * 101/194 of them, 20 in 10000), where
// a checksum-only heuristic took every one. Plain random datagrams are not
// taken at all.
// docs/wireshark.md gives the rates measured this way.
TEST_F(DissectorTest, HeuristicFalsePositivesOnRandomDatagrams) {
  const int kCount = 10000;
  const size_t kMaxLen = 200;
  std::mt19937 rng(20261216);
  std::vector<Datagram> valid;
  std::vector<Datagram> plain;
  for (int i = 0; i < kCount; i++) {
    int port = 1024 + 2 * (i % 30000);
    valid.push_back({port, port + 1, RandomDatagram(&rng, kMaxLen, true)});
    plain.push_back({port, port + 1, RandomDatagram(&rng, kMaxLen, false)});
  }
  std::vector<Row> rows = Decode(valid);
  ASSERT_EQ(valid.size(), rows.size());
  int taken = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i]["_ws.col.Protocol"] != "VORNEX") continue;
    taken++;
    EXPECT_EQ("8", rows[i]["vornex.flags"]);
    EXPECT_GE(valid[i].bytes.size(), 14u);
    EXPECT_LE(valid[i].bytes.size(), 114u);
  }
  std::cout << "[ measured ] " << taken << " of " << kCount
            << " random datagrams with a valid checksum taken\n";
  EXPECT_LE(taken, 45);

  rows = Decode(plain);
  ASSERT_EQ(plain.size(), rows.size());
  int plainTaken = 0;
  for (Row &r : rows) plainTaken += r["_ws.col.Protocol"] == "VORNEX" ? 1 : 0;
  EXPECT_EQ(0, plainTaken);
}

// A relay's own capture: the real client sends through vornex-proxy, which
// garbles some of what it forwards and writes it with --pcap: requests from
// its socket to the server, replies from its port to the client. The
// heuristic follows both legs: with two passes every frame is decoded, the
// garbled ones marked bad, and every data PDU is there intact at least once;
// with one, all but the file-name response (it comes before the requests to
// the child that show where the transfer went).
const char kRelayScript[] = R"(
set -e
mkdir -p "$DIR/srv"
cd "$DIR/srv"
"$BIN/server" -q 0 > "$DIR/server.out" 2> "$DIR/server.err" &
srv=$!
trap 'kill $srv $proxy 2>/dev/null || true' EXIT
for i in $(seq 1 200); do grep -q "Port #" "$DIR/server.out" && break; sleep 0.05; done
port=$(sed -n 's/.*Port #: *\([0-9]*\).*/\1/p' "$DIR/server.out")
"$BIN/proxy/vornex-proxy" -q --corrupt 5% -s 3 --pcap "$DIR/relay.pcap" 0 127.0.0.1 "$port" \
  > "$DIR/proxy.out" 2> "$DIR/proxy.err" &
proxy=$!
for i in $(seq 1 200); do grep -q "Port #" "$DIR/proxy.out" && break; sleep 0.05; done
relay=$(sed -n 's/.*Port #: *\([0-9]*\).*/\1/p' "$DIR/proxy.out")
"$BIN/client/client" -q -w 8 "$DIR/in.bin" 127.0.0.1 "$relay" out.bin
sleep 0.3
kill -INT $proxy
wait $proxy
)";

TEST_F(DissectorTest, RelayCaptureDecodesBothLegs) {
  if (!vxtest::FileExists(vxtest::BinDir() + "/proxy/vornex-proxy")) {
    GTEST_SKIP() << "vornex-proxy is not built";
  }
  const size_t kSize = 60000;
  std::mt19937 rng(11);
  std::string data(kSize, '\0');
  for (char &ch : data) ch = static_cast<char>(rng() & 0xff);
  vxtest::WriteFile(dir_.file("in.bin"), data);
  Process relay({"/bin/sh", "-c", kRelayScript}, dir_.path(),
                {"DIR=" + dir_.path(), "BIN=" + vxtest::BinDir()});
  ASSERT_EQ(0, relay.Wait(60000)) << relay.Stdout() << relay.Stderr();
  ASSERT_EQ(data, vxtest::ReadFile(dir_.file("srv/out.bin")));

  const std::vector<std::string> fields = {"udp.srcport", "udp.dstport",  "_ws.col.Protocol",
                                           "vornex.seq",  "vornex.flags", "vornex.checksum.status"};
  std::vector<Row> onePass = Fields(dir_.file("relay.pcap"), fields);
  std::vector<Row> rows = Fields(dir_.file("relay.pcap"), fields, {"-2"});
  ASSERT_EQ(rows.size(), onePass.size());
  std::vector<size_t> missed;
  for (size_t i = 0; i < onePass.size(); i++) {
    if (onePass[i]["_ws.col.Protocol"] != "VORNEX") missed.push_back(i);
  }
  ASSERT_EQ(1u, missed.size());
  EXPECT_EQ(std::to_string(FLAG_FNAME_RESP), rows[missed[0]]["vornex.flags"]);
  const size_t pdus = (kSize + kMaxPayload - 1) / kMaxPayload;
  ASSERT_GT(rows.size(), pdus + 4);
  size_t decoded = 0;
  int bad = 0;
  std::set<std::pair<int, int>> conversations;
  std::set<uint32_t> dataSeen;
  for (Row &r : rows) {
    if (r["_ws.col.Protocol"] != "VORNEX") continue;
    decoded++;
    int a = std::stoi(r["udp.srcport"]);
    int b = std::stoi(r["udp.dstport"]);
    conversations.insert({std::min(a, b), std::max(a, b)});
    if (r["vornex.checksum.status"] == "0") {
      bad++;
      continue;
    }
    int flag = std::stoi(r["vornex.flags"]);
    if (flag == FLAG_DATA || flag == FLAG_RESENT || flag == FLAG_TIMEOUT_RESENT) {
      dataSeen.insert(static_cast<uint32_t>(std::stoul(r["vornex.seq"])));
    }
  }
  std::cout << "[ measured ] " << decoded << " of " << rows.size()
            << " frames decoded in two passes, " << rows.size() - missed.size() << " in one; "
            << bad << " garbled\n";
  EXPECT_EQ(rows.size(), decoded);
  EXPECT_GT(bad, 0);
  // The relay's socket with the server's port and with the child's, and
  // the relay's port with the client.
  EXPECT_EQ(3u, conversations.size());
  EXPECT_EQ(pdus, dataSeen.size());
}

// ---- A real transfer ----

// Captures a transfer of the real client to the real server, both at error
// rate 0.1, on the loopback of a network namespace of its own (so nothing
// else is in the capture). Writes cap.pcapng, port (the server's) and
// in.bin into DIR.
const char kCaptureScript[] = R"(
set -e
ip link set lo up
dumpcap -q -i lo -f udp -w "$DIR/cap.pcapng" 2>"$DIR/dumpcap.err" &
cap=$!
for i in $(seq 1 200); do grep -q Capturing "$DIR/dumpcap.err" && break; sleep 0.05; done
sleep 0.3
mkdir -p "$DIR/srv"
cd "$DIR/srv"
"$BIN/server" 0.1 > "$DIR/server.out" 2> "$DIR/server.err" &
srv=$!
for i in $(seq 1 200); do grep -q "Port #" "$DIR/server.out" && break; sleep 0.05; done
port=$(sed -n 's/.*Port #: *\([0-9]*\).*/\1/p' "$DIR/server.out")
echo "$port" > "$DIR/port"
status=0
"$BIN/client/client" -q -e 0.1 -w 8 "$DIR/in.bin" 127.0.0.1 "$port" out.bin || status=$?
sleep 0.3
kill $srv
kill -INT $cap
wait $cap || true
exit $status
)";

class RealTransferTest : public DissectorTest {
 protected:
  void SetUp() override {
    DissectorTest::SetUp();
    if (IsSkipped()) return;
    for (const char *tool : {"dumpcap", "unshare", "ip"}) {
      if (FindInPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    Process probe({FindInPath("unshare"), "-n", "true"}, dir_.path());
    if (probe.Wait(10000) != 0) GTEST_SKIP() << "no network namespace here (needs root)";

    const size_t kSize = 60000;
    std::mt19937 rng(7);
    std::string data(kSize, '\0');
    for (char &ch : data) ch = static_cast<char>(rng() & 0xff);
    vxtest::WriteFile(dir_.file("in.bin"), data);
    pdus_ = (kSize + kMaxPayload - 1) / kMaxPayload;
    Process capture({FindInPath("unshare"), "-n", "sh", "-c", kCaptureScript}, dir_.path(),
                    {"DIR=" + dir_.path(), "BIN=" + vxtest::BinDir()});
    ASSERT_EQ(0, capture.Wait(60000)) << capture.Stdout() << capture.Stderr();
    ASSERT_EQ(data, vxtest::ReadFile(dir_.file("srv/out.bin")));
    port_ = vxtest::ReadFile(dir_.file("port"));
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
    ASSERT_FALSE(port_.empty());
    pcap_ = dir_.file("cap.pcapng");
  }

  std::vector<std::string> PortPreference() const {
    return {"-o", "vornex.port:" + port_, "-o", "vornex.heuristic:FALSE"};
  }

  const std::vector<std::string> kCaptureFields = {
      "udp.srcport",      "udp.dstport",        "udp.length",
      "_ws.col.Protocol", "vornex.seq",         "vornex.flags",
      "vornex.len",       "vornex.payload.len", "vornex.checksum.status",
      "_ws.col.Info"};

  size_t pdus_ = 0;
  std::string port_;
  std::string pcap_;
};

// With the server's port as preference and the heuristic off, every
// datagram of the transfer is decoded, from the request through the child's
// port to the last EOF acknowledgement; lengths agree between the fields,
// the Info column and UDP; every data PDU shows up intact at least once.
TEST_F(RealTransferTest, PortPreferenceFollowsTheWholeTransfer) {
  std::vector<Row> rows = Fields(pcap_, kCaptureFields, PortPreference());
  ASSERT_GT(rows.size(), pdus_ + 4);
  EXPECT_EQ("8", rows[0]["vornex.flags"]);
  EXPECT_EQ(port_, rows[0]["udp.dstport"]);
  std::string childPort;
  std::set<uint32_t> dataSeen;
  std::set<std::string> labels;
  for (size_t i = 0; i < rows.size(); i++) {
    Row &r = rows[i];
    ASSERT_EQ("VORNEX", r["_ws.col.Protocol"]) << "frame " << i << ": " << r["_ws.col.Info"];
    int len = std::stoi(r["vornex.len"]);
    EXPECT_EQ(std::stoi(r["udp.length"]) - 8, len) << i;
    EXPECT_EQ(len - kHeaderLen, std::stoi(r["vornex.payload.len"])) << i;
    EXPECT_NE(std::string::npos, r["_ws.col.Info"].find(" LEN " + std::to_string(len) + " "))
        << r["_ws.col.Info"];
    bool bad = r["vornex.checksum.status"] == "0";
    EXPECT_TRUE(bad || r["vornex.checksum.status"] == "1") << i;
    EXPECT_EQ(bad, r["_ws.col.Info"].find(" - Corrupted packet") != std::string::npos) << i;
    int flag = std::stoi(r["vornex.flags"]);
    if (flag == FLAG_FNAME_RESP && childPort.empty()) childPort = r["udp.srcport"];
    if (!bad && (flag == FLAG_DATA || flag == FLAG_RESENT || flag == FLAG_TIMEOUT_RESENT) &&
        len > kHeaderLen) {
      dataSeen.insert(static_cast<uint32_t>(std::stoul(r["vornex.seq"])));
    }
    std::string info = r["_ws.col.Info"];
    labels.insert(info.substr(info.find(" -") + 2, info.find(" #") - info.find(" -") - 2));
  }
  EXPECT_FALSE(childPort.empty());
  EXPECT_NE(port_, childPort) << "the answer comes from the child's own port";
  EXPECT_EQ(pdus_, dataSeen.size());
  for (const char *label : {"FNAME request", "FNAME response", "Data", "RR", "EOF", "EOF ACK"}) {
    EXPECT_EQ(1u, labels.count(label)) << label;
  }
}

// The heuristic alone finds the same transfer, frame for frame; neither
// mode nor Decode As: nothing.
TEST_F(RealTransferTest, HeuristicFindsTheSameTransfer) {
  std::vector<Row> byPort = Fields(pcap_, kCaptureFields, PortPreference());
  std::vector<Row> byHeuristic = Fields(pcap_, kCaptureFields);
  ASSERT_EQ(byPort.size(), byHeuristic.size());
  for (size_t i = 0; i < byPort.size(); i++) {
    EXPECT_EQ(byPort[i]["_ws.col.Info"], byHeuristic[i]["_ws.col.Info"]) << i;
  }
  std::vector<Row> neither = Fields(pcap_, kCaptureFields, {"-o", "vornex.heuristic:FALSE"});
  for (Row &r : neither) EXPECT_NE("VORNEX", r["_ws.col.Protocol"]) << r["_ws.col.Info"];
}

// Cut to 60 bytes a frame (18 bytes of PDU), the capture still decodes in
// full with the port preference: the lengths are the real ones, and every
// PDU longer than what was kept has its checksum "unverified", not bad.
TEST_F(RealTransferTest, TruncatedCaptureShowsChecksumsUnverified) {
  std::string editcap = FindInPath("editcap");
  if (editcap.empty()) GTEST_SKIP() << "editcap is not installed";
  std::string cut = dir_.file("cut.pcapng");
  Process shorten({editcap, "-s", "60", pcap_, cut}, dir_.path());
  ASSERT_EQ(0, shorten.Wait(30000)) << shorten.Stderr();
  std::vector<Row> full = Fields(pcap_, kCaptureFields, PortPreference());
  std::vector<Row> rows = Fields(cut, kCaptureFields, PortPreference());
  ASSERT_EQ(full.size(), rows.size());
  int unverified = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    Row &r = rows[i];
    ASSERT_EQ("VORNEX", r["_ws.col.Protocol"]) << i;
    EXPECT_EQ(full[i]["vornex.len"], r["vornex.len"]) << i;
    if (std::stoi(r["vornex.len"]) > 18) {
      EXPECT_EQ("2", r["vornex.checksum.status"]) << i;
      EXPECT_EQ(std::string::npos, r["_ws.col.Info"].find("Corrupted")) << r["_ws.col.Info"];
      unverified++;
    } else {
      EXPECT_EQ(full[i]["vornex.checksum.status"], r["vornex.checksum.status"]) << i;
    }
  }
  EXPECT_GE(static_cast<size_t>(unverified), pdus_);
}

}  // namespace
